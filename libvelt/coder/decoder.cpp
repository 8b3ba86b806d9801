// Decoder: arithmetic decoding of one bit at a time, and reading stored chunks.
#include "libvelt/coder.h"

#include "libvelt/archive/format.h"

namespace libvelt {

using format::kChunkSize;

namespace {

// Reads a 4-byte big-endian value; false if the input ends first.
bool readLength(Reader* in, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = in->get();
    if (c < 0) return false;
    value = (value << 8) | static_cast<uint32_t>(c);
  }
  return true;
}

}  // namespace

Decoder::Decoder(VeltlMachine* machine) : predictor(machine), buffer(kChunkSize) {}

void Decoder::init() {
  predictor.init();
  if (predictor.hasComponents()) {
    low = 1;
    high = 0xFFFFFFFF;
    codeValue = 0;
  } else {
    low = high = codeValue = 0;
  }
}

int Decoder::decodeBit(int p16) {
  if (codeValue < low || codeValue > high) error("archive corrupted");
  const uint32_t range = high - low;
  const uint32_t mid =
      low + static_cast<uint32_t>((static_cast<uint64_t>(range) * static_cast<uint32_t>(p16)) >> 16);
  int bit;
  if (codeValue <= mid) {
    bit = 1;
    high = mid;
  } else {
    bit = 0;
    low = mid + 1;
  }
  while ((high ^ low) < 0x1000000u) {
    high = (high << 8) | 255;
    low <<= 8;
    if (low == 0) low = 1;
    const int c = in->get();
    if (c < 0) error("unexpected end of file");
    codeValue = (codeValue << 8) | static_cast<uint32_t>(c);
  }
  return bit;
}

int Decoder::decompressByte() {
  if (!predictor.hasComponents()) {
    if (low == high) {
      loadChunk();
      if (low == high) return -1;
    }
    return buffer[low++];
  }
  if (codeValue == 0) {
    if (!readLength(in, codeValue)) error("unexpected end of file");
  }
  if (decodeBit(0)) {
    // The end flag: normalisation has shifted in the four zero bytes of the trailer.
    if (codeValue != 0) error("decoding end of stream");
    return -1;
  }
  uint32_t c = 1;
  while (c < 256) {
    const int bit = decodeBit(2 * predictor.predict() + 1);
    predictor.update(bit);
    c = 2 * c + static_cast<uint32_t>(bit);
  }
  return static_cast<int>(c - 256);
}

void Decoder::loadChunk() {
  if (codeValue == 0) {
    if (!readLength(in, codeValue)) error("unexpected end of input");
  }
  const uint32_t n = codeValue < kChunkSize ? codeValue : kChunkSize;
  const int got = n == 0 ? 0 : in->read(reinterpret_cast<char*>(buffer.data), static_cast<int>(n));
  const uint32_t count = got > 0 ? static_cast<uint32_t>(got) : 0;
  codeValue -= count;
  high = count;
  low = 0;
}

int Decoder::skipSegment() {
  if (predictor.hasComponents()) {
    // Coded data holds at most three zero bytes in a row, so the first run of four
    // zero bytes is the trailer.
    int c = 0;
    while (codeValue == 0) {
      c = in->get();
      if (c < 0) return -1;
      codeValue = static_cast<uint32_t>(c);
    }
    while (codeValue != 0) {
      c = in->get();
      if (c < 0) return -1;
      codeValue = (codeValue << 8) | static_cast<uint32_t>(c);
    }
    do {
      c = in->get();
    } while (c == 0);
    return c;
  }
  // Stored mode: follow the chunk lengths.
  low = high = 0;
  for (;;) {
    while (codeValue > 0) {
      const uint32_t n = codeValue < kChunkSize ? codeValue : kChunkSize;
      const int got = in->read(reinterpret_cast<char*>(buffer.data), static_cast<int>(n));
      if (got < static_cast<int>(n)) {
        codeValue = 0;
        return -1;
      }
      codeValue -= n;
    }
    if (!readLength(in, codeValue)) {
      codeValue = 0;
      return -1;
    }
    if (codeValue == 0) return in->get();
  }
}

}  // namespace libvelt
