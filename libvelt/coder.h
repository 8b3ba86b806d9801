// Arithmetic coder for single bits driven by the predictor, and stored mode.
#ifndef LIBVELT_CODER_H
#define LIBVELT_CODER_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "libvelt/archive/block_start.h"
#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/predictor.h"

namespace libvelt {

class Encoder {
public:
  explicit Encoder(VeltlMachine* machine);
  void init();
  void encodeBit(int bit, int p16);
  // c = 0..255 codes a byte; c = -1 ends the segment's data. next, where the caller
  // knows it, is the byte to come after c (else -1): its first lines are then fetched
  // while c is coded.
  void compressByte(int c, int next = -1);
  // Codes the n bytes at p as compressByte does one by one; next is the byte to come
  // after them where the caller knows it (else -1).
  void compressBytes(const uint8_t* p, int n, int next);

  Writer* out = nullptr;
  uint32_t low = 1, high = 0xFFFFFFFF;
  Predictor predictor;
  Array<uint8_t> buffer;

private:
  // Bytes of a block with components, each with its end flag first, through the
  // predictor's whole-byte coding.
  void compressWholeBytes(const uint8_t* p, int n, int next);
  ByteCoding coding;  // where the predictor codes whole bytes
};

// Serves bytes that were read past a block start once more, then the rest of the input.
class RereadReader : public Reader {
public:
  int get() override { return at < bytes.size() ? bytes[at++] : rest->get(); }
  int read(char* buf, int n) override;
  size_t pending() const { return bytes.size() - at; }

  std::vector<uint8_t> bytes;
  size_t at = 0;
  Reader* rest = nullptr;
};

// Decodes a segment's data. Every byte it reads is also watched for the start of
// another block (libvelt/archive/block_start.h): once one has been read, blockStartSeen
// is set and the data ends (decompressByte returns -1, skipSegment kBlockStart).
class Decoder {
public:
  // What skipSegment returns when it met a block start.
  static constexpr int kBlockStart = -2;

  explicit Decoder(VeltlMachine* machine);
  void init();
  int decodeBit(int p16);
  // The next byte 0..255, or -1 at the end of the segment's data.
  int decompressByte();
  // Decodes bytes into out[count] on, counting them in count, until count reaches
  // limit (true) or the segment's data ends (false). An error leaves count at the bytes
  // decoded before it.
  bool decompressBytes(uint8_t* out, int limit, int& count);
  void loadChunk();
  // Skips the segment's data without decoding; returns the byte after it, -1 at the end
  // of the input, or kBlockStart.
  int skipSegment();

  // Reads one byte of a block's framing (-1 at the end of the input), watched.
  int readByte() {
    const int c = in->get();
    if (c >= 0) watch(c);
    return c;
  }
  void watch(int c) {
    if (blockStart.see(c)) blockStartSeen = true;
  }
  // After a byte that does not fit the block's layout: reads on while the bytes can
  // still be a block start; true once one is complete, false when the layout is just
  // broken.
  bool blockStartFollows();
  // After bytes of the block's own that may end in the beginning of a block start (a
  // digest): reads on to tell. True at a block start; otherwise the bytes read are
  // kept to be read once more, and false.
  bool blockStartAhead();
  // Forgets a block start read earlier and starts watching afresh, at a new block.
  void resetBlockStart() {
    blockStart.reset();
    blockStartSeen = false;
  }
  // Bytes of the next block taken from the input already: a block start that was read
  // and the bytes after it waiting to be read once more. The input's own position is
  // this far past the end of the current block.
  size_t readAhead() const {
    return (in == &replay ? replay.pending() : 0) + (blockStartSeen ? BlockStartMatcher::kLength : 0);
  }
  // Returns to reading the input directly once the replayed bytes are used up.
  void endReplay() {
    if (in == &replay && replay.pending() == 0) in = replay.rest;
  }

  Reader* in = nullptr;
  uint32_t low = 1, high = 0xFFFFFFFF;
  uint32_t codeValue = 0;
  Predictor predictor;
  Array<uint8_t> buffer;
  BlockStartMatcher blockStart;
  bool blockStartSeen = false;

  // The generated code's calls out while it decodes whole bytes: hcomp's run and the
  // next coded byte (fetchCoded, with this decoder as its source). Open so that a
  // test can put a function in front of each.
  ByteCoding& byteCoding() { return coding; }
  static int32_t VELT_MS_ABI fetchCoded(void* source);

private:
  // Reads a 4-byte big-endian value, watched; false if the input ends first. Stops
  // early at a block start.
  bool readWord(uint32_t& value);
  // Keeps n bytes to be read again before the rest of the input.
  void replayLater(const uint8_t* p, size_t n);
  // Watches the count bytes of stored data just read into buffer (chunkComplete: up to
  // the chunk's end). At a block start that cuts the chunk short it keeps the bytes
  // after it for reading again and returns how many bytes before the tag belong to the
  // segment; otherwise it returns count.
  uint32_t cutAtBlockStart(uint32_t count, bool chunkComplete);
  // Whether a chunk length or the trailer follows; the bytes looked at are read again.
  bool chunkEndsWell();
  RereadReader replay;
  // Where the predictor decodes whole bytes: the next coded byte comes from fetchCoded,
  // and a failure to read it waits in fetchFailure.
  ByteCoding coding;
  std::exception_ptr fetchFailure;
  // What decompressByte does where the predictor's decodeByte returned c < 0: throws
  // the failure, or returns -1 at a block start.
  int failedByte(int c);
};

// In the header so that the coding loops inline it.
inline void Encoder::encodeBit(int bit, int p16) {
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

inline int Decoder::decodeBit(int p16) {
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
    // The bytes after a block start belong to the new block: read no further.
    if (blockStart.see(c)) {
      blockStartSeen = true;
      break;
    }
  }
  return bit;
}

}  // namespace libvelt

#endif
