// Recognising a block start (the locator tag followed by the magic) inside other data.
//
// A writer that is killed outright leaves a block without its end, and a later append
// puts a new block, tag first, right after the cut. The reader watches every byte it
// reads inside a block for the 16 bytes of tag and magic: meeting them there means the
// block before is incomplete and a new one begins. A complete block holds those bytes
// by accident with a chance of about 2^-104 per position for the 13 random-looking
// bytes of the tag alone (2^-128 with the magic), far below any other cause of
// failure, so the rule never cuts a good block in practice.
#ifndef LIBVELT_ARCHIVE_BLOCK_START_H
#define LIBVELT_ARCHIVE_BLOCK_START_H

#include <cstddef>
#include <cstdint>

#include "libvelt/archive/format.h"

namespace libvelt {

class BlockStartMatcher {
public:
  static constexpr int kLength = format::kLocatorTagSize + format::kMagicSize;

  // Feeds one byte 0..255; true when it completes a block start.
  bool see(int c) {
    // The tag's first byte occurs nowhere else in the pattern, so after a mismatch the
    // only partial match left is that byte itself.
    state = c == kPattern[state] ? state + 1 : (c == kPattern[0] ? 1 : 0);
    if (state < kLength) return false;
    state = 0;
    return true;
  }

  // Feeds n bytes; returns the index just past the first block start they complete
  // (which may have begun in earlier bytes), or -1. Skips through the bytes by the last
  // byte of each 16-byte window, so scanning stored data looks at few of them.
  std::ptrdiff_t scan(const uint8_t* p, size_t n);

  // Bytes of a block start matched so far: a nonzero count means the bytes just read
  // may be the beginning of one.
  int matched() const { return state; }
  void reset() { state = 0; }

private:
  static constexpr uint8_t kPattern[kLength] = {
      format::kLocatorTag[0], format::kLocatorTag[1], format::kLocatorTag[2], format::kLocatorTag[3],
      format::kLocatorTag[4], format::kLocatorTag[5], format::kLocatorTag[6], format::kLocatorTag[7],
      format::kLocatorTag[8], format::kLocatorTag[9], format::kLocatorTag[10], format::kLocatorTag[11],
      format::kLocatorTag[12], format::kMagic[0], format::kMagic[1], format::kMagic[2]};

  int state = 0;
  friend constexpr bool tagFirstByteIsUnique();
};

constexpr bool tagFirstByteIsUnique() {
  for (int i = 1; i < BlockStartMatcher::kLength; ++i)
    if (BlockStartMatcher::kPattern[i] == BlockStartMatcher::kPattern[0]) return false;
  return true;
}
static_assert(tagFirstByteIsUnique(), "the mismatch rule of see() needs a tag whose first byte is unique");

}  // namespace libvelt

#endif
