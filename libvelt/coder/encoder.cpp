// Encoder: arithmetic coding of one bit at a time, and stored chunks for blocks
// without components.
#include "libvelt/coder.h"

#include "libvelt/archive/format.h"

namespace libvelt {

using format::kChunkSize;

Encoder::Encoder(VeltlMachine* machine) : predictor(machine) {}

void Encoder::init() {
  low = 1;
  high = 0xFFFFFFFF;
  predictor.init();
  if (!predictor.hasComponents()) {
    low = 0;
    buffer.resize(kChunkSize);
  }
}

void Encoder::encodeBit(int bit, int p16) {
  const uint32_t range = high - low;
  const uint32_t mid =
      low + static_cast<uint32_t>((static_cast<uint64_t>(range) * static_cast<uint32_t>(p16)) >> 16);
  // Without a branch: the coded bits are what the model finds hard to predict, so a
  // branch on them would often be mispredicted.
  const uint32_t one = 0u - static_cast<uint32_t>(bit & 1);
  high = (mid & one) | (high & ~one);
  low = ((mid + 1) & ~one) | (low & one);
  // Emit the top byte while high and low agree on it. low never becomes 0, which
  // keeps runs of zero bytes in the output shorter than four.
  while ((high ^ low) < 0x1000000u) {
    out->put(static_cast<int>(high >> 24));
    high = (high << 8) | 255;
    low <<= 8;
    if (low == 0) low = 1;
  }
}

void Encoder::compressByte(int c) {
  if (!predictor.hasComponents()) {
    // Stored mode: low counts the bytes waiting in buffer.
    if (low > 0 && (c < 0 || low == kChunkSize)) {
      out->put(static_cast<int>(low >> 24));
      out->put(static_cast<int>(low >> 16));
      out->put(static_cast<int>(low >> 8));
      out->put(static_cast<int>(low));
      out->write(reinterpret_cast<const char*>(buffer.data), static_cast<int>(low));
      low = 0;
    }
    if (c >= 0) buffer[low++] = static_cast<uint8_t>(c);
    return;
  }
  if (c < 0) {
    // The end flag: high = low, so exactly the four bytes of low are written.
    encodeBit(1, 0);
    return;
  }
  encodeBit(0, 0);  // the segment goes on
  const bool generated = predictor.runsGenerated();
  int p = predictor.predictWith(generated);
  for (int i = 7; i >= 0; --i) {
    const int bit = (c >> i) & 1;
    encodeBit(bit, 2 * p + 1);
    p = predictor.updateThenPredictWith(generated, bit);
  }
}

}  // namespace libvelt
