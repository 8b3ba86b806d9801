// Reversible transform of x86 call and jump targets (opcodes E8 and E9 followed by a
// 32-bit relative displacement). Code calls the same few functions from many places;
// relative displacements to one target differ at every call site, absolute targets do
// not, so turning them absolute gives a context model repeated byte strings to find.
//
// The transform works on a stream, one byte at a time, and its inverse has exactly the
// same shape, so that a small VELTL program (configs/exe.cfg) can undo it:
//  - after an E8 or E9 byte the next four bytes are taken as one little-endian value x;
//    the opcode byte itself is passed on unchanged and scanning resumes after the four;
//  - only x in [-2^24, 2^24) (top byte 00 or FF) is changed, to
//    ((x + p + 2^24) mod 2^25) - 2^24, with p the number of input bytes up to and
//    including the fourth byte; this maps the range onto itself, so the inverse can
//    test the same condition on the changed value and subtract p instead;
//  - an opcode byte with fewer than four bytes after it at the end is left as it is.
#ifndef VELT_PREPROC_CALL_TRANSFORM_H
#define VELT_PREPROC_CALL_TRANSFORM_H

#include <cstdint>
#include <cstdio>

class CallTransform {
public:
  explicit CallTransform(bool decode, std::FILE* out) : decode(decode), out(out) {}

  void put(uint8_t c) {
    ++position;
    if (pending == 0) {
      std::putc(c, out);
      if ((c | 1) == 0xE9) pending = 4;
      return;
    }
    value = (value >> 8) | (static_cast<uint32_t>(c) << 24);
    if (--pending > 0) return;
    if (((value + kHalfRange) >> 25) == 0) {
      const uint32_t p = static_cast<uint32_t>(position);
      const uint32_t shifted = decode ? value - p : value + p;
      value = ((shifted + kHalfRange) & 0x1FFFFFFu) - kHalfRange;
    }
    for (int i = 0; i < 4; ++i) std::putc(static_cast<int>((value >> (8 * i)) & 255), out);
    value = 0;
  }

  // End of input: the bytes collected after a final opcode pass through unchanged.
  void finish() {
    if (pending == 0) return;
    for (int i = pending; i < 4; ++i) std::putc(static_cast<int>((value >> (8 * i)) & 255), out);
    pending = 0;
    value = 0;
  }

private:
  static constexpr uint32_t kHalfRange = 1u << 24;

  bool decode;
  std::FILE* out;
  uint64_t position = 0;  // input bytes seen
  int pending = 0;        // displacement bytes still expected after an opcode
  uint32_t value = 0;     // displacement bytes collected, the latest in the top byte
};

#endif
