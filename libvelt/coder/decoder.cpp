// Decoder: arithmetic decoding of one bit at a time, and reading stored chunks.
#include "libvelt/coder.h"

#include <exception>
#include <utility>

#include "libvelt/archive/format.h"

namespace libvelt {

using format::kChunkSize;

Decoder::Decoder(VeltlMachine* machine) : predictor(machine), buffer(kChunkSize) {
  coding.source = this;
  coding.fetch = &fetchCoded;
}

// Generated code calls this for each byte of coded data. Nothing may be thrown through
// that code: a failure of the input is kept for decompressByte to throw.
int32_t VELT_MS_ABI Decoder::fetchCoded(void* source) {
  Decoder& d = *static_cast<Decoder*>(source);
  int c;
  try {
    c = d.in->get();
  } catch (...) {
    d.fetchFailure = std::current_exception();
    return -1;
  }
  if (c < 0) return -1;
  if (d.blockStart.see(c)) {
    d.blockStartSeen = true;
    return c | 0x100;
  }
  return c;
}

int RereadReader::read(char* buf, int n) {
  int got = 0;
  for (; got < n && at < bytes.size(); ++got) buf[got] = static_cast<char>(bytes[at++]);
  return got < n ? got + rest->read(buf + got, n - got) : got;
}

bool Decoder::readWord(uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4 && !blockStartSeen; ++i) {
    const int c = readByte();
    if (c < 0) return false;
    value = (value << 8) | static_cast<uint32_t>(c);
  }
  return true;
}

bool Decoder::blockStartFollows() {
  while (!blockStartSeen && blockStart.matched() > 0) {
    if (readByte() < 0) break;
  }
  return blockStartSeen;
}

bool Decoder::blockStartAhead() {
  uint8_t ahead[BlockStartMatcher::kLength];
  size_t n = 0;
  while (!blockStartSeen && blockStart.matched() > 0 && n < sizeof ahead) {
    const int c = in->get();
    if (c < 0) break;
    ahead[n++] = static_cast<uint8_t>(c);
    watch(c);
  }
  if (blockStartSeen) return true;
  // No block start began before these bytes; one may begin among them, which reading
  // them once more from a fresh match finds.
  blockStart.reset();
  replayLater(ahead, n);
  return false;
}

void Decoder::replayLater(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (in == &replay) {
    // Bytes still waiting from earlier come after these.
    replay.bytes.erase(replay.bytes.begin(), replay.bytes.begin() + static_cast<std::ptrdiff_t>(replay.at));
    replay.bytes.insert(replay.bytes.begin(), p, p + n);
  } else {
    replay.bytes.assign(p, p + n);
    replay.rest = in;
    in = &replay;
  }
  replay.at = 0;
}

bool Decoder::chunkEndsWell() {
  uint8_t next[5];
  size_t n = 0;
  uint32_t length = 0;
  for (; n < 4; ++n) {
    const int c = in->get();
    if (c < 0) break;
    next[n] = static_cast<uint8_t>(c);
    length = (length << 8) | static_cast<uint32_t>(c);
  }
  bool well = n == 4 && length >= 1 && length <= kChunkSize;
  if (n == 4 && length == 0) {
    const int c = in->get();
    if (c >= 0) next[n++] = static_cast<uint8_t>(c);
    well = c == format::kEndWithDigest || c == format::kEndWithoutDigest;
  }
  replayLater(next, n);  // read once more as the framing they are
  return well;
}

uint32_t Decoder::cutAtBlockStart(uint32_t count, bool chunkComplete) {
  const std::ptrdiff_t end = blockStart.scan(buffer.data, count);
  if (end < 0) return count;
  // Stored bytes are the segment's own: a file may hold an archive. The chunk was cut
  // by the block start only if its end is not followed by a chunk length or the
  // trailer, as an intact chunk is.
  if (chunkComplete && chunkEndsWell()) {
    blockStart.reset();  // the framing after a chunk starts with a zero byte
    return count;
  }
  blockStartSeen = true;
  replayLater(buffer.data + end, count - static_cast<uint32_t>(end));
  const std::ptrdiff_t tagStart = end - BlockStartMatcher::kLength;
  return tagStart > 0 ? static_cast<uint32_t>(tagStart) : 0;
}

void Decoder::init() {
  // A segment cut short by a block start may have ended inside a byte.
  predictor.partialByte = 1;
  predictor.nibbleSlot = 1;
  predictor.init();
  if (predictor.hasComponents()) {
    low = 1;
    high = 0xFFFFFFFF;
    codeValue = 0;
  } else {
    low = high = codeValue = 0;
  }
}

int Decoder::decompressByte() {
  if (!predictor.hasComponents()) {
    if (low == high) {
      loadChunk();
      if (low == high) return -1;
    }
    return buffer[low++];
  }
  if (blockStartSeen) return -1;
  if (codeValue == 0) {
    if (!readWord(codeValue)) error("unexpected end of file");
    if (blockStartSeen) return -1;
  }
  if (decodeBit(0)) {
    // The end flag: normalisation has shifted in the four zero bytes of the trailer.
    if (codeValue != 0 && !blockStartFollows()) error("decoding end of stream");
    return -1;
  }
  if (blockStartSeen) return -1;
  const bool generated = predictor.runsGenerated();
  if (predictor.codesBytes(generated)) {
    coding.low = low;
    coding.high = high;
    coding.codeValue = codeValue;
    const int c = predictor.decodeByte(coding);
    low = coding.low;
    high = coding.high;
    codeValue = coding.codeValue;
    return c >= 0 ? c : failedByte(c);
  }
  uint32_t c = 1;
  int p = predictor.predictWith(generated);
  while (c < 256) {
    const int bit = decodeBit(2 * p + 1);
    // The bytes of a block start are no coded data: stop before the model learns them.
    if (blockStartSeen) return -1;
    p = predictor.updateThenPredictWith(generated, bit);
    c = 2 * c + static_cast<uint32_t>(bit);
  }
  return static_cast<int>(c - 256);
}

int Decoder::failedByte(int c) {
  if (fetchFailure) std::rethrow_exception(std::exchange(fetchFailure, nullptr));
  if (c == Predictor::kByteInputEnd) error("unexpected end of file");
  if (c == Predictor::kByteCorrupted) error("archive corrupted");
  return -1;  // a block start: the segment's data ends
}

bool Decoder::decompressBytes(uint8_t* out, int limit, int& count) {
  while (count < limit) {
    if (predictor.hasComponents() && !blockStartSeen && codeValue != 0 &&
        predictor.codesBytes(predictor.runsGenerated())) {
      // Whole bytes with the coder's state in coding throughout. Each starts with the
      // end flag, which decodeBit(0) decodes as 0 by adding 1 to low where the code
      // value is above low; that, while it needs no input, is done here, and the rest
      // (the end, input, an error) below, byte by byte.
      coding.low = low;
      coding.high = high;
      coding.codeValue = codeValue;
      int c = 0;
      if (count < limit && coding.codeValue > coding.low && coding.codeValue <= coding.high &&
          ((coding.low + 1) ^ coding.high) >= 0x1000000u) {
        ++coding.low;
        c = predictor.decodeBytes(coding, out, limit, count);
      }
      low = coding.low;
      high = coding.high;
      codeValue = coding.codeValue;
      if (c < 0) {
        failedByte(c);  // throws, or the data ends at a block start
        return false;
      }
      if (count == limit) return true;
    }
    const int c = decompressByte();
    if (c < 0) return false;
    out[count++] = static_cast<uint8_t>(c);
  }
  return true;
}

void Decoder::loadChunk() {
  low = high = 0;
  if (blockStartSeen) return;
  if (codeValue == 0) {
    if (!readWord(codeValue)) error("unexpected end of input");
    if (blockStartSeen) return;
  }
  const uint32_t n = codeValue < kChunkSize ? codeValue : kChunkSize;
  const int got = n == 0 ? 0 : in->read(reinterpret_cast<char*>(buffer.data), static_cast<int>(n));
  const uint32_t count = got > 0 ? static_cast<uint32_t>(got) : 0;
  const bool complete = count == codeValue;
  codeValue -= count;
  high = cutAtBlockStart(count, complete);
}

int Decoder::skipSegment() {
  if (predictor.hasComponents()) {
    // Coded data holds at most three zero bytes in a row, so the first run of four
    // zero bytes is the trailer.
    if (blockStartSeen) return kBlockStart;
    int c = 0;
    while (codeValue == 0) {
      c = readByte();
      if (c < 0) return -1;
      codeValue = static_cast<uint32_t>(c);
    }
    while (codeValue != 0) {
      if (blockStartSeen) return kBlockStart;
      c = readByte();
      if (c < 0) return -1;
      codeValue = (codeValue << 8) | static_cast<uint32_t>(c);
    }
    do {
      c = readByte();
    } while (c == 0);
    return blockStartSeen ? kBlockStart : c;
  }
  // Stored mode: follow the chunk lengths.
  low = high = 0;
  for (;;) {
    if (blockStartSeen) {
      codeValue = 0;
      return kBlockStart;
    }
    while (codeValue > 0) {
      const uint32_t n = codeValue < kChunkSize ? codeValue : kChunkSize;
      const int got = in->read(reinterpret_cast<char*>(buffer.data), static_cast<int>(n));
      const uint32_t count = got > 0 ? static_cast<uint32_t>(got) : 0;
      cutAtBlockStart(count, count == codeValue);
      if (blockStartSeen) {
        codeValue = 0;
        return kBlockStart;
      }
      if (count < n) {
        codeValue = 0;
        return -1;
      }
      codeValue -= n;
    }
    if (!readWord(codeValue)) {
      codeValue = 0;
      return blockStartSeen ? kBlockStart : -1;
    }
    if (codeValue == 0) {
      const int c = readByte();
      return blockStartSeen ? kBlockStart : c;
    }
  }
}

}  // namespace libvelt
