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
  coding = ByteCoding{};  // nothing fetched ahead for a new block
  predictor.init();
  if (!predictor.hasComponents()) {
    low = 0;
    buffer.resize(kChunkSize);
  }
}

void Encoder::compressByte(int c, int next) {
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
  const bool generated = predictor.runsGenerated();
  if (predictor.codesBytes(generated)) {
    const uint8_t byte = static_cast<uint8_t>(c);
    compressWholeBytes(&byte, 1, next);
    return;
  }
  encodeBit(0, 0);  // the segment goes on
  int p = predictor.predictWith(generated);
  for (int i = 7; i >= 0; --i) {
    const int bit = (c >> i) & 1;
    encodeBit(bit, 2 * p + 1);
    p = predictor.updateThenPredictWith(generated, bit);
  }
}

void Encoder::compressBytes(const uint8_t* p, int n, int next) {
  if (!predictor.hasComponents() || !predictor.codesBytes(predictor.runsGenerated())) {
    for (int i = 0; i < n; ++i) compressByte(p[i], i + 1 < n ? p[i + 1] : next);
    return;
  }
  // The tests of the block's kind and the engine once for all n.
  compressWholeBytes(p, n, next);
}

void Encoder::compressWholeBytes(const uint8_t* p, int n, int next) {
  coding.low = low;
  coding.high = high;
  for (int done = 0; done < n;) {
    coding.emitted = 0;
    done += predictor.encodeBytes(coding, p + done, n - done, next);
    out->write(reinterpret_cast<const char*>(coding.out), static_cast<int>(coding.emitted));
  }
  low = coding.low;
  high = coding.high;
}

}  // namespace libvelt
