// Decompressor: finds blocks by their start sequence, reads block headers and walks
// the segments of a block, decoding or skipping their data.
#include "libvelt/decompressor.h"

#include <cmath>
#include <cstdint>

#include "libvelt/archive/format.h"

namespace libvelt {

namespace {

// Rolling hashes that recognise the locator tag followed by the magic "vLT". Every
// multiplier is a multiple of 4, so after 16 bytes a hash no longer depends on its
// starting value: the hash of the last 16 bytes read.
constexpr uint32_t kMultipliers[4] = {12, 20, 28, 44};

// The values the hashes take just after a block start, from any starting value.
constexpr uint32_t blockStartHash(int k) {
  uint32_t h = 0;
  for (const uint8_t byte : format::kLocatorTag) h = h * kMultipliers[k] + byte;
  for (const uint8_t byte : format::kMagic) h = h * kMultipliers[k] + byte;
  return h;
}
constexpr uint32_t kTarget[4] = {blockStartHash(0), blockStartHash(1), blockStartHash(2),
                                 blockStartHash(3)};

// Starting values: in the bits that still count three bytes later, the hashes of the
// locator tag alone, so a block whose magic comes first needs no tag.
constexpr uint32_t kInitial[4] = {0x3D49B113, 0x29EB7F93, 0x2614BE13, 0x3828EB13};

// Reads a name or comment up to its 0 byte.
void readText(Reader* in, Writer* out) {
  for (;;) {
    const int c = in->get();
    if (c < 0) error("unexpected EOF");
    if (c == format::kTextEnd) return;
    if (out != nullptr) out->put(c);
  }
}

}  // namespace

Decompressor::Decompressor() : decoder(&hcomp) {}

bool Decompressor::locateBlock(double* memory) {
  Reader* in = decoder.in;
  uint32_t h[4] = {kInitial[0], kInitial[1], kInitial[2], kInitial[3]};
  for (;;) {
    const int c = in->get();
    if (c < 0) return false;
    for (int k = 0; k < 4; ++k) h[k] = h[k] * kMultipliers[k] + static_cast<uint32_t>(c);
    if (h[0] == kTarget[0] && h[1] == kTarget[1] && h[2] == kTarget[2] && h[3] == kTarget[3])
      break;
  }
  const int level = in->get();
  if (level != format::kLevelModelled && level != format::kLevelStored) error("unsupported VELT level");
  if (in->get() != format::kTypeVeltl) error("unsupported VELTL type");
  hcomp.readHeader(in);
  if (level == format::kLevelModelled && hcomp.header[6] == 0) error("VELT level 1 requires at least 1 component");
  const double estimate = memoryEstimate(hcomp);
  if (memory != nullptr) *memory = estimate;
  if (memoryLimit != 0 && estimate > static_cast<double>(memoryLimit))
    error("model needs more memory than the limit");
  state = ExpectName;
  decodeState = DecodeFirst;
  return true;
}

double memoryEstimate(const VeltlMachine& hcomp) {
  const Array<uint8_t>& h = hcomp.header;
  if (h.size <= 6) return 0;
  const auto pow2 = [](int bits) { return std::ldexp(1.0, bits); };
  double total = pow2(h[2] + 2) + pow2(h[3]) + pow2(h[4] + 2) + pow2(h[5]) + le16(&h[0]) + 300;
  int i = 7;
  for (int k = 0; k < h[6] && i < hcomp.compEnd; ++k) {
    const int type = h[i];
    if (componentLength[type] < 1) break;
    total += componentMemory(&h[i]);
    i += componentLength[type];
  }
  return total;
}

bool Decompressor::readSegmentName(Writer* name) {
  const int c = decoder.in->get();
  if (c == format::kSegmentStart) {
    readText(decoder.in, name);
    state = ExpectComment;
    return true;
  }
  if (c == format::kBlockEnd) {
    state = SeekBlock;
    return false;
  }
  error("missing segment or end of block");
}

void Decompressor::readSegmentComment(Writer* comment) {
  state = InData;
  readText(decoder.in, comment);
  if (decoder.in->get() != format::kReserved) error("missing reserved byte");
}

bool Decompressor::decompressBytes(int n) {
  // The model and the post-processor carry their state from segment to segment; once
  // a segment of the block has been skipped they have missed its data, and decoding
  // on would produce garbage.
  if (decodeState == DecodeSkipped) error("cannot decode a segment after a skipped one in its block");
  if (decodeState == DecodeFirst) {
    decoder.init();
    postProcessor.init(hcomp.header[4], hcomp.header[5]);
    decodeState = DecodeNext;
  }
  while (!postProcessor.ready()) postProcessor.feed(decoder.decompressByte());
  while (n != 0) {
    const int c = decoder.decompressByte();
    postProcessor.feed(c);
    if (c < 0) {
      state = AtSegmentEnd;
      return false;
    }
    if (n > 0) --n;
  }
  return true;
}

void Decompressor::readSegmentTrailer(uint8_t* digest) {
  int c;
  if (state == InData) {
    // Bytes decoded before the skip still belong to this segment: deliver them now,
    // or they would reach the output with the next segment's.
    postProcessor.pcomp.flush();
    c = decoder.skipSegment();
    decodeState = DecodeSkipped;
  } else if (state == AtSegmentEnd) {
    c = decoder.in->get();
  } else {
    state = ExpectName;
    error("missing end of segment marker");
  }
  state = ExpectName;
  if (c == format::kEndWithoutDigest) {
    if (digest != nullptr) digest[0] = 0;
  } else if (c == format::kEndWithDigest) {
    // A digest cut short by the end of the input keeps 255s and fails to verify.
    if (digest != nullptr) digest[0] = 1;
    for (int i = 1; i <= format::kDigestSize; ++i) {
      const int byte = decoder.in->get();
      if (digest != nullptr) digest[i] = static_cast<uint8_t>(byte);
    }
  } else {
    error("missing end of segment marker");
  }
}

void decompressAll(Reader* in, Writer* out) {
  Decompressor d;
  d.attachInput(in);
  d.attachOutput(out);
  while (d.locateBlock()) {
    while (d.readSegmentName()) {
      d.readSegmentComment();
      d.decompressBytes(-1);
      d.readSegmentTrailer();
    }
  }
}

}  // namespace libvelt
