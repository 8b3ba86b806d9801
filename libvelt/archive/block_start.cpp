// Finding a block start in a buffer of bytes.
#include "libvelt/archive/block_start.h"

#include <array>
#include <cstring>

namespace libvelt {

namespace {

// How far a window of kLength bytes may move on, by its last byte, without passing over
// the start of a block start: the distance of that byte's last place in the pattern
// (its final byte left out) from the pattern's end.
constexpr std::array<uint8_t, 256> shiftTable(const uint8_t* pattern) {
  std::array<uint8_t, 256> shift{};
  for (auto& s : shift) s = BlockStartMatcher::kLength;
  for (int i = 0; i < BlockStartMatcher::kLength - 1; ++i)
    shift[pattern[i]] = static_cast<uint8_t>(BlockStartMatcher::kLength - 1 - i);
  return shift;
}

}  // namespace

std::ptrdiff_t BlockStartMatcher::scan(const uint8_t* p, size_t n) {
  constexpr size_t kLast = kLength - 1;
  static constexpr std::array<uint8_t, 256> kShift = shiftTable(kPattern);
  size_t i = 0;
  // A block start begun in earlier bytes.
  while (state > 0 && i < n)
    if (see(p[i++])) return static_cast<std::ptrdiff_t>(i);
  // Whole windows, skipping by their last byte: most bytes are never looked at.
  for (; i + kLength <= n; i += kShift[p[i + kLast]])
    if (p[i + kLast] == kPattern[kLast] && std::memcmp(p + i, kPattern, kLast) == 0)
      return static_cast<std::ptrdiff_t>(i + kLength);
  // No block start begins before i; the bytes from there on may begin one.
  for (; i < n; ++i)
    if (see(p[i])) return static_cast<std::ptrdiff_t>(i + 1);
  return -1;
}

}  // namespace libvelt
