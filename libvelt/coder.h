// Arithmetic coder for single bits driven by the predictor, and stored mode.
#ifndef LIBVELT_CODER_H
#define LIBVELT_CODER_H

#include <cstdint>

#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/predictor.h"

namespace libvelt {

class Encoder {
public:
  explicit Encoder(VeltlMachine* machine);
  void init();
  void encodeBit(int bit, int p16);
  // c = 0..255 codes a byte; c = -1 ends the segment's data.
  void compressByte(int c);

  Writer* out = nullptr;
  uint32_t low = 1, high = 0xFFFFFFFF;
  Predictor predictor;
  Array<uint8_t> buffer;
};

class Decoder {
public:
  explicit Decoder(VeltlMachine* machine);
  void init();
  int decodeBit(int p16);
  // The next byte 0..255, or -1 at the end of the segment's data.
  int decompressByte();
  void loadChunk();
  // Skips the segment's data without decoding; returns the byte after it, or -1.
  int skipSegment();

  Reader* in = nullptr;
  uint32_t low = 1, high = 0xFFFFFFFF;
  uint32_t codeValue = 0;
  Predictor predictor;
  Array<uint8_t> buffer;
};

}  // namespace libvelt

#endif
