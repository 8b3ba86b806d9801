// Decompressor: finds blocks by their start sequence, reads block headers and walks
// the segments of a block, decoding or skipping their data.
#include "libvelt/archive/decompressor_impl.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace

Decompressor::Impl::Impl() : decoder(&hcomp) {}

bool Decompressor::Impl::locateBlock(double* memory) {
  decoder.endReplay();
  // A block start met inside the previous block has been read already.
  if (!decoder.blockStartSeen && !findBlockStart()) return false;
  decoder.resetBlockStart();
  state = ExpectName;
  decodeState = DecodeFirst;
  if (!readBlockHeader()) {
    // Another block starts inside this one's header: this block has no segments.
    hcomp.clear();
    if (memory != nullptr) *memory = 0;
    return true;
  }
  const double estimate = memoryEstimate(hcomp);
  if (memory != nullptr) *memory = estimate;
  if (memoryLimit != 0 && estimate > static_cast<double>(memoryLimit))
    error("model needs more memory than the limit");
  return true;
}

bool Decompressor::Impl::findBlockStart() {
  Reader* in = decoder.in;
  uint32_t h[4] = {kInitial[0], kInitial[1], kInitial[2], kInitial[3]};
  for (;;) {
    const int c = in->get();
    if (c < 0) return false;
    for (int k = 0; k < 4; ++k) h[k] = h[k] * kMultipliers[k] + static_cast<uint32_t>(c);
    if (h[0] == kTarget[0] && h[1] == kTarget[1] && h[2] == kTarget[2] && h[3] == kTarget[3])
      return true;
  }
}

bool Decompressor::Impl::readBlockHeader() {
  const int level = decoder.readByte();
  if (level != format::kLevelModelled && level != format::kLevelStored) {
    if (decoder.blockStartFollows()) return false;
    error("unsupported VELT level");
  }
  if (decoder.readByte() != format::kTypeVeltl) {
    if (decoder.blockStartFollows()) return false;
    error("unsupported VELTL type");
  }
  // The header's bytes are read and watched before they are parsed, so that a block
  // start among them is not taken for a malformed header.
  RereadReader header;
  header.rest = decoder.in;
  for (uint32_t i = 0, length = 2; i < length; ++i) {
    const int c = decoder.readByte();
    if (c < 0) break;
    if (decoder.blockStartSeen) return false;
    header.bytes.push_back(static_cast<uint8_t>(c));
    if (i == 1) length += le16(header.bytes.data());
  }
  // A header ends with its 0 END byte, which no block start holds: one that ends in the
  // beginning of a block start is cut short by it, or broken. What is read to tell the
  // two apart is parsed as the header's continuation.
  while (decoder.blockStart.matched() > 0) {
    const int c = decoder.readByte();
    if (c < 0) break;
    if (decoder.blockStartSeen) return false;
    header.bytes.push_back(static_cast<uint8_t>(c));
  }
  hcomp.readHeader(&header);
  if (level == format::kLevelModelled && hcomp.header[6] == 0) error("VELT level 1 requires at least 1 component");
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

bool Decompressor::Impl::readText(Writer* out) {
  text.clear();
  for (;;) {
    const int c = decoder.readByte();
    if (c < 0) error("unexpected EOF");
    if (decoder.blockStartSeen) return false;
    if (c == format::kTextEnd) break;
    text += static_cast<char>(c);
  }
  if (out != nullptr && !text.empty()) out->write(text.data(), static_cast<int>(text.size()));
  return true;
}

bool Decompressor::Impl::readSegmentName(Writer* name) {
  decoder.endReplay();
  if (!decoder.blockStartSeen) {
    const int c = decoder.readByte();
    if (c == format::kSegmentStart) {
      if (readText(name)) {
        state = ExpectComment;
        return true;
      }
    } else if (c != format::kBlockEnd && !decoder.blockStartFollows()) {
      error("missing segment or end of block");
    }
  }
  state = SeekBlock;
  return false;
}

void Decompressor::Impl::readSegmentComment(Writer* comment) {
  state = InData;
  hcomp.startSegment();
  postProcessor.pcomp.startSegment();
  if (decoder.blockStartSeen || !readText(comment)) return;
  if (decoder.readByte() != format::kReserved && !decoder.blockStartFollows()) error("missing reserved byte");
}

bool Decompressor::Impl::decompressBytes(int n) {
  // The model and the post-processor carry their state from segment to segment; once
  // a segment of the block has been skipped they have missed its data, and decoding
  // on would produce garbage.
  if (decodeState == DecodeSkipped) error("cannot decode a segment after a skipped one in its block");
  if (decoder.blockStartSeen) return false;
  decoder.endReplay();
  if (decodeState == DecodeFirst) {
    decoder.init();
    postProcessor.init(hcomp.header[4], hcomp.header[5]);
    decodeState = DecodeNext;
  }
  while (!postProcessor.ready()) {
    const int c = decoder.decompressByte();
    if (c < 0 && decoder.blockStartSeen) return false;
    postProcessor.feed(c);
  }
  if (postProcessor.state == PostProcessor::PassThrough) return passBytesThrough(n);
  while (n != 0) {
    const int c = decoder.decompressByte();
    if (c < 0) {
      // Cut short by a block start: what was decoded is delivered, but the segment has
      // no end for the post-processor to see.
      if (decoder.blockStartSeen) {
        postProcessor.pcomp.flush();
        return false;
      }
      postProcessor.feed(c);
      state = AtSegmentEnd;
      return false;
    }
    postProcessor.feed(c);
    if (n > 0) --n;
  }
  return true;
}

// Without a post-processing program the bytes are decoded straight into the output
// buffer that pass-through would copy them to one by one.
bool Decompressor::Impl::passBytesThrough(int n) {
  VeltlMachine& out = postProcessor.pcomp;
  while (n != 0) {
    const int room = VeltlMachine::kOutBufferSize - out.outCount;
    const int limit = out.outCount + (n > 0 && n < room ? n : room);
    const int before = out.outCount;
    const bool more = decoder.decompressBytes(out.outBuffer.data, limit, out.outCount);
    if (n > 0) n -= out.outCount - before;
    if (out.outCount == VeltlMachine::kOutBufferSize) out.flush();
    if (!more) {
      // The same ends as byte by byte: cut short by a block start, or the segment's end.
      out.flush();
      if (!decoder.blockStartSeen) state = AtSegmentEnd;
      return false;
    }
  }
  return true;
}

void Decompressor::Impl::readSegmentTrailer(uint8_t* digest) {
  if (decoder.blockStartSeen) {
    if (digest != nullptr) digest[0] = 0;
    state = ExpectName;
    return;
  }
  int c;
  if (state == InData) {
    // Bytes decoded before the skip still belong to this segment: deliver them now,
    // or they would reach the output with the next segment's.
    postProcessor.pcomp.flush();
    c = decoder.skipSegment();
    decodeState = DecodeSkipped;
  } else if (state == AtSegmentEnd) {
    c = decoder.readByte();
  } else {
    state = ExpectName;
    error("missing end of segment marker");
  }
  state = ExpectName;
  if (digest != nullptr) digest[0] = 0;
  if (c == format::kEndWithoutDigest || decoder.blockStartSeen) return;
  if (c == format::kEndWithDigest) {
    // A digest cut short by the end of the input keeps 255s and fails to verify.
    if (digest != nullptr) digest[0] = 1;
    for (int i = 1; i <= format::kDigestSize; ++i) {
      const int byte = decoder.readByte();
      if (decoder.blockStartSeen) {
        if (digest != nullptr) digest[0] = 0;
        return;
      }
      if (digest != nullptr) digest[i] = static_cast<uint8_t>(byte);
    }
    if (decoder.blockStartAhead() && digest != nullptr) digest[0] = 0;
  } else if (!decoder.blockStartFollows()) {
    error("missing end of segment marker");
  }
}

// The public class hands every call to its implementation.
Decompressor::Decompressor() : impl_(std::make_unique<Impl>()) {}
Decompressor::~Decompressor() = default;
void Decompressor::attachInput(Reader* in) {
  impl_->decoder.in = in;
  impl_->decoder.resetBlockStart();
}
void Decompressor::attachOutput(Writer* out) { impl_->postProcessor.pcomp.output = out; }
void Decompressor::attachDigest(Sha1* digest) { impl_->postProcessor.pcomp.sha1 = digest; }
void Decompressor::setMemoryLimit(uint64_t bytes) { impl_->memoryLimit = bytes; }
void Decompressor::setStepLimit(const StepLimit& limit) { impl_->setStepLimit(limit); }
bool Decompressor::locateBlock(double* memory) { return impl_->locateBlock(memory); }
bool Decompressor::readSegmentName(Writer* name) { return impl_->readSegmentName(name); }
void Decompressor::readSegmentComment(Writer* comment) { impl_->readSegmentComment(comment); }
bool Decompressor::decompressBytes(int n) { return impl_->decompressBytes(n); }
void Decompressor::readSegmentTrailer(uint8_t* digest) { impl_->readSegmentTrailer(digest); }
bool Decompressor::blockIncomplete() const { return impl_->decoder.blockStartSeen; }
size_t Decompressor::readAhead() const { return impl_->decoder.readAhead(); }
const VeltlMachine& Decompressor::hcompMachine() const { return impl_->hcomp; }
const VeltlMachine& Decompressor::pcompMachine() const { return impl_->postProcessor.pcomp; }
Predictor& Decompressor::predictor() { return impl_->decoder.predictor; }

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
