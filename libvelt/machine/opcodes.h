// VELTL instruction-set facts: named opcodes and the rules for an instruction's
// length, its jump target and the opcodes without a meaning. The interpreter, the
// assembler, the code generator and the tool's listings all read them from here.
#ifndef LIBVELT_MACHINE_OPCODES_H
#define LIBVELT_MACHINE_OPCODES_H

#include <cstdint>

namespace libvelt::veltl {

// Opcode 8t + k for t < 7 acts on a, b, c, d, *b, *c, *d (k: 0 exchange with a, 1 ++,
// 2 --, 3 !, 4 =0, 7 with an operand byte); 64 + 8t + s assigns source s (a, b, c, d,
// *b, *c, *d, the operand N) to target t; 128 + 8g + s applies operation g to a.
enum Opcode : int {
  kError = 0,
  kJt = 39,
  kJf = 47,
  kStoreR = 55,  // r=a N
  kHalt = 56,
  kOut = 57,
  kHash = 59,
  kHashd = 60,
  kJmp = 63,
  kFirstAssignment = 64,
  kFirstOperation = 128,
  kFirstComparison = 216,  // ==, <, > in three rows of eight
  kLastComparison = 239,
  kLj = 255,
};

// "error" and every opcode without a meaning: executing one is an error.
constexpr bool isUndefined(int op) {
  if (op >= 120 && op <= 127) return true;
  if (op >= 240 && op <= 254) return true;
  if (op >= 64) return false;
  if (op == kError || op == 58 || op == 61 || op == 62) return true;
  const int k = op & 7;
  return op < 56 && (k == 5 || k == 6);
}

constexpr bool isComparison(int op) { return op >= kFirstComparison && op <= kLastComparison; }
constexpr bool isConditionalJump(int op) { return op == kJt || op == kJf; }
// "jt", "jf" and "jmp": a signed operand byte counted from the next instruction.
constexpr bool isRelativeJump(int op) { return op == kJt || op == kJf || op == kJmp; }

// Bytes of the instruction: "lj" carries two operand bytes, every opcode 8n + 7 one.
constexpr int instructionLength(int op) {
  if (op == kLj) return 3;
  return (op & 7) == 7 ? 2 : 1;
}

// Whether execution can continue with the next instruction.
constexpr bool fallsThrough(int op) {
  return !(isUndefined(op) || op == kHalt || op == kJmp || op == kLj);
}

// "jt", "jf", "jmp", "lj" and "halt" (which restarts at 0) name a next instruction.
constexpr bool hasTarget(int op) { return isRelativeJump(op) || op == kLj || op == kHalt; }

// The target of the relative jump at offset at, with operand byte operand.
constexpr int relativeTarget(int at, uint8_t operand) {
  return at + 2 + static_cast<int8_t>(operand);
}
// The target of "lj": its two operand bytes, low first, from the program start.
constexpr int longTarget(uint8_t low, uint8_t high) { return low + 256 * high; }

}  // namespace libvelt::veltl

#endif
