// The listings of l that read a block's contents: VELTL byte code as instruction
// names, and the records of vOR segments.
#include "tool/listing.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "libvelt/machine.h"
#include "libvelt/machine/opcodes.h"

namespace {

// Little-endian readers that advance the pointer past the value.
int32_t take4(const uint8_t*& p) {
  // The caller must have checked that 4 bytes remain. The shifts are unsigned, since a top byte of
  // 0x80 or more would not fit a signed int; bytes 2C 01 00 00 give 300.
  const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  p += 4;
  return static_cast<int32_t>(v);
}

int64_t take8(const uint8_t*& p) {
  // The cast stops sign extension: a low word of FFFFFFFF comes back as -1 and would otherwise
  // fill the high half too.
  const uint64_t lo = static_cast<uint32_t>(take4(p));
  const uint64_t hi = static_cast<uint32_t>(take4(p));
  return static_cast<int64_t>(lo | (hi << 32));
}

// The decimal number at the start of text, wrapping like 32-bit arithmetic.
int32_t decimalAt(const std::string& text, size_t from) {
  // Stops at the first character that is not a digit, so "-12x" gives -12; text without digits, or
  // ending before from, gives 0.
  size_t i = from;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(negative ? 0 - value : value);
}

// Prints the values as runs: 1 2 3 4 7 as " 1-4 7".
void printRuns(const std::vector<int32_t>& values) {
  const size_t n = values.size();
  bool afterDash = false;
  for (size_t k = 0; k < n; ++k) {
    const int64_t v = values[k];
    // A value is left out when both neighbours continue its run. In 1 2 3 4 7, one dash replaces 2
    // and 3, and 4 follows it without a space; a pair such as 5 6 has no inside and prints in
    // full. The 64-bit sums avoid overflow at the int32_t limits.
    const bool inside = k > 0 && k + 1 < n && v == int64_t{values[k - 1]} + 1 &&
                        v == int64_t{values[k + 1]} - 1;
    if (inside) {
      if (!afterDash) std::printf("-");
      afterDash = true;
    } else {
      std::printf(afterDash ? "%d" : " %d", values[k]);
      afterDash = false;
    }
  }
}

void listSizes(const uint8_t* p, const uint8_t* end) {
  if (end - p < 8) return;
  std::printf("  csize = %1.0f\n", static_cast<double>(take8(p)));
}

void listHashes(const std::string& name, const uint8_t* p, const uint8_t* end) {
  if (end - p < 4) return;
  std::printf("  bsize = %d\n", take4(p));
  // The first record's number is the decimal text after the kind letter at index 17; later records
  // count up from it.
  uint32_t n = static_cast<uint32_t>(decimalAt(name, 18));
  for (; end - p >= 24; ++n) {
    std::printf("%10d ", static_cast<int32_t>(n));
    for (int i = 0; i < 20; ++i) std::printf("%02x", *p++);
    std::printf(" %10d\n", take4(p));
  }
}

void listIndex(const uint8_t* p, const uint8_t* end) {
  // The smallest record is an 8-byte value and the NUL of an empty text.
  while (end - p >= 9) {
    const int64_t value = take8(p);
    const uint8_t* text = p;
    while (p < end && *p != 0) ++p;
    std::printf("  %14.0f %.*s", static_cast<double>(value), static_cast<int>(p - text),
                reinterpret_cast<const char*>(text));
    if (p < end) ++p;  // the NUL
    // A record with value 0 ends after its text; no counts follow.
    if (value == 0) {
      std::printf("\n");
      continue;
    }
    std::printf(" ");
    if (end - p < 4) return;
    const int32_t na = take4(p);
    // na comes from the contents, so end bounds the loop as well, and a negative count prints
    // nothing.
    for (int32_t i = 0; i < na && p < end; ++i) std::printf("%02x", *p++);
    if (end - p < 4) return;
    const int32_t ni = take4(p);
    if (ni <= 0 || end - p < 4) {
      std::printf("\n");
      continue;
    }
    std::vector<int32_t> values;
    for (int32_t i = 0; i < ni && end - p >= 4; ++i) values.push_back(take4(p));
    printRuns(values);
    std::printf("\n");
  }
}

}  // namespace

bool isVorSegment(const std::string& name, const std::string& comment) {
  static const std::string kMark(" vOR\x01");
  return comment.size() > 4 && comment.size() >= kMark.size() &&
         comment.compare(comment.size() - kMark.size(), kMark.size(), kMark) == 0 &&
         name.size() == 28 && name.compare(0, 3, "vOR") == 0 &&
         (name[17] == 'c' || name[17] == 'h' || name[17] == 'i');
}

void listVorContents(const std::string& name, const std::string& contents) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(contents.data());
  const uint8_t* end = p + contents.size();
  switch (name.size() > 17 ? name[17] : 0) {
    case 'c': listSizes(p, end); break;
    case 'h': listHashes(name, p, end); break;
    case 'i': listIndex(p, end); break;
    default: break;
  }
}

void printProgram(std::string program) {
  using namespace libvelt::veltl;
  // Taken before the padding, which must not be listed; s is taken after it, as append may move
  // the data.
  const int64_t length = static_cast<int64_t>(program.size());
  program.append(2, '\0');  // operands read past the end are 0
  const uint8_t* s = reinterpret_cast<const uint8_t*>(program.data());
  const auto jumpTarget = [&](int64_t i) { return relativeTarget(static_cast<int>(i), s[i + 1]); };
  const auto longOperand = [&](int64_t i) { return longTarget(s[i + 1], s[i + 2]); };

  // Jump targets are collected in a pass of their own, because a backward jump comes after the
  // instruction it marks. The mask folds a target below 0 into the table: -3 marks entry 65533.
  std::vector<bool> target(65536);
  for (int64_t i = 0; i < length; i += instructionLength(s[i])) {
    const int op = s[i];
    if (isRelativeJump(op))
      target[static_cast<uint64_t>(jumpTarget(i)) & 0xFFFF] = true;
    else if (op == kLj)
      target[static_cast<uint64_t>(longOperand(i))] = true;
  }

  int count = 0;
  for (int64_t i = 0; i < length;) {
    if (target[static_cast<uint64_t>(i) & 0xFFFF]) {
      if (count != 0) std::printf("\n");
      std::printf(" (%d)", static_cast<int>(i));
      count = 0;
    }
    const int op = s[i];
    std::printf(" %s", libvelt::opcodeNames[op]);
    if (op == kLj)
      std::printf(" %d", longOperand(i));
    else if (isRelativeJump(op))
      std::printf(" %d (to %d)", static_cast<int8_t>(s[i + 1]), jumpTarget(i));
    else if (instructionLength(op) == 2)
      std::printf(" %d", s[i + 1]);
    i += instructionLength(op);
    // count holds the instructions on the current line, so the ninth ends it, as does the
    // program's last.
    if (++count > 8 || i >= length) {
      std::printf("\n");
      count = 0;
    }
  }
}
