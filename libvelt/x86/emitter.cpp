/*
 * Turns typed instruction calls into x86-64 machine code bytes, appended at pos. Most instructions
 * pass through shared templates that write the operand-size prefix, the REX byte, the opcode and
 * then the ModRM operand, in that order. Memory operands whose base register has a known value are
 * folded to absolute addresses, so the REX and ModRM steps must see the same known values; the
 * methods that drop a value do so after encoding. Jumps to labels are written with a zero
 * displacement, which is filled in at once for a bound label and otherwise when bind() reaches it.
 */
#include "libvelt/x86/emitter.h"

#include <cstdint>

#include "libvelt/foundation.h"

namespace libvelt::x86 {

namespace {

// spl, bpl, sil and dil exist only with a REX prefix (without one, 4..7 mean ah..bh).
bool needsByteRex(Reg r) { return r.bits == 8 && r.id >= 4 && r.id < 8; }
// Lets the templates below take a register or a memory operand alike; a memory operand is
// addressed through full registers, so it never needs the extra prefix.
bool needsByteRex(const Mem&) { return false; }

// Register 0 (al, ax, eax, rax) has immediate forms without a ModRM byte.
bool isAccumulator(Reg r) { return r.id == 0; }

// The two-bit SIB scale field is the base-2 logarithm of the scale; a scale of 1, like any value
// not listed, gives 0.
int scaleBits(int scale) {
  switch (scale) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return 0;
  }
}

// Whether v survives being stored in one byte that the processor sign-extends.
bool fitsInt8(int32_t v) { return v >= -128 && v <= 127; }

// The REX and ModRM helpers only look at a register's number, so an SSE register
// travels through them as a general register of the same number.
Reg asReg(Xmm x) { return Reg{x.id, 32}; }

}  // namespace

// Pads with no-ops until pos is a multiple of a. Row k-1 of the table is a single no-op of k
// bytes, so the padding runs as few instructions.
void Emitter::alignTo(int a) {
  static const uint8_t kNops[8][8] = {{0x90},
                                      {0x66, 0x90},
                                      {0x0F, 0x1F, 0x00},
                                      {0x0F, 0x1F, 0x40, 0x00},
                                      {0x0F, 0x1F, 0x44, 0x00, 0x00},
                                      {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
                                      {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
                                      {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}};
  // The outer remainder makes the padding 0 when pos is already aligned. With a = 16 and pos = 5,
  // n is 11, written as an 8-byte and a 3-byte no-op.
  for (int n = (a - pos % a) % a; n > 0;) {
    const int k = n < 8 ? n : 8;
    for (int j = 0; j < k; ++j) byte(kNops[k - 1][j]);
    n -= k;
  }
}

// Multi-byte values go out lowest byte first, as x86 expects for immediates and displacements.
void Emitter::u16(uint32_t v) {
  byte(v & 255);
  byte((v >> 8) & 255);
}

void Emitter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) byte((v >> (8 * i)) & 255);
}

void Emitter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) byte(static_cast<int>((v >> (8 * i)) & 255));
}

// Overwrites a byte already emitted without moving pos. Positions outside the buffer are ignored.
void Emitter::patch8(int at, int v) {
  if (at >= 0 && at < capacity) buffer[at] = static_cast<uint8_t>(v);
}

void Emitter::patch32(int at, uint32_t v) {
  for (int i = 0; i < 4; ++i) patch8(at + i, static_cast<int>((v >> (8 * i)) & 255));
}

// REX is 0x40 plus W (8), R (4, the high bit of regField) and B (1, the high bit of rm). A bare
// 0x40 changes nothing except which byte registers 4..7 name, so it is written only for byteRegs.
// Example: w set, regField 9 and rm 1 give 0x4C.
void Emitter::rex(bool w, int regField, Reg rm, bool byteRegs) {
  const int v = 0x40 | (w ? 8 : 0) | ((regField >> 3) & 1) << 2 | ((rm.id >> 3) & 1);
  if (v != 0x40 || byteRegs) byte(v);
}

// Replaces a base register whose value is known by that value, leaving an absolute address; an
// index register stays. With a base known to hold 0x1000, disp 8 becomes the absolute address
// 0x1008. Operands that are already absolute or have an unknown base come back unchanged.
Mem Emitter::folded(const Mem& m) {
  if (m.absolute || (knownMask >> m.base.id & 1) == 0) return m;
  // Added in 64 bits so that the range test sees the true sum rather than a wrapped one. An
  // address out of range is still encoded, and knownOutOfRange records it.
  const int64_t address = static_cast<int64_t>(knownValue[m.base.id]) + m.disp;
  // The displacement is sign-extended: the address must lie in 0..2^31-1.
  if (address < 0 || address > INT32_MAX) knownOutOfRange = true;
  Mem a = m;
  a.absolute = true;
  a.disp = static_cast<int32_t>(static_cast<uint32_t>(address));
  return a;
}

// Works on the folded operand, as modRm() does: once the base is gone its high bit must not be set
// here, or the prefix would not match the address bytes that follow. X (2) carries the high bit of
// the index.
void Emitter::rex(bool w, int regField, const Mem& mem, bool byteRegs) {
  const Mem rm = folded(mem);
  const int x = rm.hasIndex ? (rm.index.id >> 3) & 1 : 0;
  const int b = rm.absolute ? 0 : (rm.base.id >> 3) & 1;
  const int v = 0x40 | (w ? 8 : 0) | ((regField >> 3) & 1) << 2 | x << 1 | b;
  if (v != 0x40 || byteRegs) byte(v);
}

// Mod 11 selects a register operand; the high bits of both numbers travel in the REX byte.
void Emitter::modRm(int regField, Reg rm) { byte(0xC0 | (regField & 7) << 3 | (rm.id & 7)); }

void Emitter::modRm(int regField, const Mem& mem) {
  const Mem m = folded(mem);
  if (m.absolute) {
    // SIB with base 101 and mod 00: no base register, a 32-bit displacement.
    byte((regField & 7) << 3 | 4);
    // Index 100 without REX.X means no index register.
    const int index = m.hasIndex ? (m.index.id & 7) : 4;
    byte(scaleBits(m.scale) << 6 | index << 3 | 5);
    u32(static_cast<uint32_t>(m.disp));
    return;
  }
  // Only the low three bits count here, so r12 and r13 share the special cases of rsp and rbp. For
  // example, [r13] is coded with mod 01 and a zero displacement byte.
  const int base = m.base.id & 7;
  int mod;
  // Keeps the four-byte field even for a small or zero displacement, so the length does not depend
  // on its value.
  if (m.forceDisp32)
    mod = 2;
  else if (m.disp == 0 && base != 5)  // rbp/r13 with mod 00 would mean rip/disp32
    mod = 0;
  else if (fitsInt8(m.disp))
    mod = 1;
  else
    mod = 2;
  const int reg = (regField & 7) << 3;
  if (!m.hasIndex && base != 4) {
    byte(mod << 6 | reg | base);
  } else {
    // rsp/r12 as a base can only be expressed through a SIB byte; index 100 = none.
    byte(mod << 6 | reg | 4);
    const int index = m.hasIndex ? (m.index.id & 7) : 4;
    byte(scaleBits(m.scale) << 6 | index << 3 | base);
  }
  if (mod == 1)
    byte(m.disp & 255);
  else if (mod == 2)
    u32(static_cast<uint32_t>(m.disp));
}

// Writes the prefixes and tells whether the byte form of the opcode is wanted. The 0x66 prefix
// must come first, because a REX byte counts only directly before the opcode.
template <typename Rm>
bool Emitter::sizedPrefix(int bits, int regField, const Rm& rm, bool regIsByteReg) {
  if (bits == 16) byte(0x66);
  // regField is either a register or an opcode digit. Only a byte register numbered 4..7 calls for
  // the bare REX, so callers passing a digit set regIsByteReg to false.
  const bool byteRex =
      bits == 8 && ((regIsByteReg && regField >= 4 && regField < 8) || needsByteRex(rm));
  rex(bits == 64, regField, rm, byteRex);
  return bits == 8;
}

// The common shape of one-byte opcodes: opcode is the 16/32/64-bit form and the byte form is one
// less, as with 0x89 and 0x88.
template <typename Rm>
void Emitter::sized(int bits, int opcode, int regField, const Rm& rm, bool regIsByteReg) {
  const bool byteForm = sizedPrefix(bits, regField, rm, regIsByteReg);
  byte(byteForm ? opcode - 1 : opcode);
  modRm(regField, rm);
}

void Emitter::mov(Reg dst, Reg src) {
  // Uses the store form, so src sits in the register field and dst in the ModRM operand.
  sized(dst.bits, 0x89, src.id, dst, true);
  forget(dst);
}
void Emitter::mov(Reg dst, const Mem& src) {
  sized(dst.bits, 0x8B, dst.id, src, true);
  // Dropped only after encoding, since the address in src may use dst as its base and still fold
  // with the old value.
  forget(dst);
}
void Emitter::mov(const Mem& dst, Reg src) { sized(src.bits, 0x89, src.id, dst, true); }

// Even a 64-bit store takes a four-byte immediate, which the processor sign-extends.
void Emitter::mov(const Mem& dst, int32_t imm) {
  sized(dst.bits, 0xC7, 0, dst, false);
  const uint32_t v = static_cast<uint32_t>(imm);
  if (dst.bits == 8)
    byte(v & 255);
  else if (dst.bits == 16)
    u16(v);
  else
    u32(v);
}

// The register number is part of the opcode, so there is no ModRM byte. The immediate has the full
// width of dst, eight bytes for a 64-bit register.
void Emitter::movImm(Reg dst, uint64_t imm) {
  if (dst.bits == 16) byte(0x66);
  rex(dst.bits == 64, 0, dst, needsByteRex(dst));
  byte((dst.bits == 8 ? 0xB0 : 0xB8) + (dst.id & 7));
  switch (dst.bits) {
    case 8: byte(static_cast<int>(imm & 255)); break;
    case 16: u16(static_cast<uint32_t>(imm)); break;
    case 32: u32(static_cast<uint32_t>(imm)); break;
    default: u64(imm); break;
  }
  forget(dst);
}

// Instructions with the 0x0F escape byte. Only src can be a byte operand here, as in movzx from
// sil, so only it is asked about the bare REX.
template <typename Rm>
void Emitter::twoByte(int bits, int opcode2, Reg dst, const Rm& src) {
  if (bits == 16) byte(0x66);
  rex(bits == 64, dst.id, src, needsByteRex(src));
  byte(0x0F);
  byte(opcode2);
  modRm(dst.id, src);
}

// The opcode follows the width of the source, 8 bits or else 16, while the prefixes follow the
// width of dst.
void Emitter::movzx(Reg dst, Reg src) { twoByte(dst.bits, src.bits == 8 ? 0xB6 : 0xB7, dst, src); }
void Emitter::movzx(Reg dst, const Mem& src) {
  twoByte(dst.bits, src.bits == 8 ? 0xB6 : 0xB7, dst, src);
}
void Emitter::movsx(Reg dst, Reg src) { twoByte(dst.bits, src.bits == 8 ? 0xBE : 0xBF, dst, src); }
void Emitter::movsx(Reg dst, const Mem& src) {
  twoByte(dst.bits, src.bits == 8 ? 0xBE : 0xBF, dst, src);
}

// REX.W makes opcode 0x63 extend a 32-bit source to 64 bits.
void Emitter::movsxd(Reg dst64, const Mem& src) {
  rex(true, dst64.id, src);
  byte(0x63);
  modRm(dst64.id, src);
}

// The bit number goes in the register field and the tested value in the ModRM operand, hence the
// swapped arguments.
void Emitter::bt(Reg base, Reg bit) { twoByte(base.bits, 0xA3, bit, base); }

void Emitter::lea(Reg dst, const Mem& src) {
  if (dst.bits == 16) byte(0x66);
  rex(dst.bits == 64, dst.id, src);
  byte(0x8D);
  modRm(dst.id, src);
  forget(dst);
}

void Emitter::xchg(Reg dst, Reg src) { sized(dst.bits, 0x87, src.id, dst, true); }
void Emitter::xchg(const Mem& dst, Reg src) { sized(src.bits, 0x87, src.id, dst, true); }

// The value of op selects a block of eight opcodes: +1 has the register as source, +3 has it as
// destination. A value of 5 gives 0x29 here, or 0x28 for bytes.
void Emitter::alu(AluOp op, Reg dst, Reg src) {
  sized(dst.bits, static_cast<int>(op) * 8 + 1, src.id, dst, true);
}
void Emitter::alu(AluOp op, Reg dst, const Mem& src) {
  sized(dst.bits, static_cast<int>(op) * 8 + 3, dst.id, src, true);
}
void Emitter::alu(AluOp op, const Mem& dst, Reg src) {
  sized(src.bits, static_cast<int>(op) * 8 + 1, src.id, dst, true);
}

// Picks the shortest encoding unless force32 asks for a length that does not depend on the value.
// The same op value serves as the opcode digit and as the opcode block of the accumulator forms.
template <typename Rm>
void Emitter::aluImmediate(AluOp op, int bits, const Rm& dst, int32_t imm, bool force32,
                           bool isAcc) {
  const int digit = static_cast<int>(op);
  const uint32_t v = static_cast<uint32_t>(imm);
  if (bits == 8) {
    if (isAcc) {
      byte(digit * 8 + 4);
    } else {
      sized(8, 0x81, digit, dst, false);  // byte form 80 /digit ib
    }
    byte(v & 255);
    return;
  }
  // Opcode 0x83 sign-extends its one byte, so it suits -128..127. It is tried before the
  // accumulator form because it is shorter for 32 and 64 bits.
  if (!force32 && fitsInt8(imm)) {
    sized(bits, 0x83, digit, dst, false);
    byte(v & 255);
    return;
  }
  if (isAcc) {
    if (bits == 16) byte(0x66);
    rex(bits == 64, 0, dst);
    byte(digit * 8 + 5);
  } else {
    sized(bits, 0x81, digit, dst, false);
  }
  if (bits == 16)
    u16(v);
  else
    u32(v);
}

void Emitter::alu(AluOp op, Reg dst, int32_t imm) {
  aluImmediate(op, dst.bits, dst, imm, false, isAccumulator(dst));
}
void Emitter::alu(AluOp op, const Mem& dst, int32_t imm) {
  aluImmediate(op, dst.bits, dst, imm, false, false);
}
// For 32- and 64-bit operands the immediate takes four bytes even if it is small, so it can be
// replaced later without changing the layout.
void Emitter::aluImm32(AluOp op, Reg dst, uint32_t imm) {
  aluImmediate(op, dst.bits, dst, static_cast<int32_t>(imm), true, isAccumulator(dst));
}
void Emitter::aluImm32(AluOp op, const Mem& dst, uint32_t imm) {
  aluImmediate(op, dst.bits, dst, static_cast<int32_t>(imm), true, false);
}

void Emitter::test(Reg a, Reg b) { sized(a.bits, 0x85, b.id, a, true); }
void Emitter::test(const Mem& a, Reg b) { sized(b.bits, 0x85, b.id, a, true); }

// Unlike the arithmetic group, test has no sign-extended byte immediate, so a small imm still
// takes the operand's width, up to four bytes.
void Emitter::test(Reg a, uint32_t imm) {
  if (isAccumulator(a)) {
    if (a.bits == 16) byte(0x66);
    rex(a.bits == 64, 0, a);
    byte(a.bits == 8 ? 0xA8 : 0xA9);
  } else {
    sized(a.bits, 0xF7, 0, a, false);
  }
  if (a.bits == 8)
    byte(imm & 255);
  else if (a.bits == 16)
    u16(imm);
  else
    u32(imm);
}

// These one-operand instructions share opcodes; the digit in the register field selects the
// operation: 0xFF with 0 or 1 for inc and dec, 0xF7 with 2 or 3 for not and neg.
void Emitter::inc(Reg r) { sized(r.bits, 0xFF, 0, r, false); }
void Emitter::inc(const Mem& m) { sized(m.bits, 0xFF, 0, m, false); }
void Emitter::dec(Reg r) { sized(r.bits, 0xFF, 1, r, false); }
void Emitter::dec(const Mem& m) { sized(m.bits, 0xFF, 1, m, false); }
void Emitter::not_(Reg r) { sized(r.bits, 0xF7, 2, r, false); }
void Emitter::not_(const Mem& m) { sized(m.bits, 0xF7, 2, m, false); }
void Emitter::neg(Reg r) { sized(r.bits, 0xF7, 3, r, false); }
void Emitter::neg(const Mem& m) { sized(m.bits, 0xF7, 3, m, false); }

void Emitter::imul(Reg dst, Reg src) { twoByte(dst.bits, 0xAF, dst, src); }
void Emitter::imul(Reg dst, const Mem& src) { twoByte(dst.bits, 0xAF, dst, src); }

// Three-operand form: dst = src * imm, with src left unchanged. One immediate byte is enough for
// -128..127.
void Emitter::imul(Reg dst, Reg src, int32_t imm) {
  if (!fitsInt8(imm)) return imulImm32(dst, src, static_cast<uint32_t>(imm));
  if (dst.bits == 16) byte(0x66);
  rex(dst.bits == 64, dst.id, src);
  byte(0x6B);
  modRm(dst.id, src);
  byte(imm & 255);
}

void Emitter::imul(Reg dst, const Mem& src, int32_t imm) {
  if (dst.bits == 16) byte(0x66);
  rex(dst.bits == 64, dst.id, src);
  const bool small = fitsInt8(imm);
  byte(small ? 0x6B : 0x69);
  modRm(dst.id, src);
  if (small)
    byte(imm & 255);
  else
    u32(static_cast<uint32_t>(imm));
}

void Emitter::imulImm32(Reg dst, Reg src, uint32_t imm) {
  if (dst.bits == 16) byte(0x66);
  rex(dst.bits == 64, dst.id, src);
  byte(0x69);
  modRm(dst.id, src);
  u32(imm);
}

// Unsigned division with an implicit dividend: for a 32-bit src, edx:eax is divided, leaving the
// quotient in eax and the remainder in edx. The high half must therefore be set up beforehand.
void Emitter::div(Reg src) { sized(src.bits, 0xF7, 6, src, false); }
void Emitter::div(const Mem& src) { sized(src.bits, 0xF7, 6, src, false); }

// The digit chooses the kind of shift or rotate; the count comes from cl.
void Emitter::shiftCl(int digit, Reg r) { sized(r.bits, 0xD3, digit, r, false); }
void Emitter::shiftImm(int digit, Reg r, uint8_t count) {
  sized(r.bits, 0xC1, digit, r, false);
  byte(count);
}

// Writes a single byte, 0 or 1; the upper bits of the full register keep their old content.
void Emitter::setcc(Cond cc, Reg r8) {
  rex(false, 0, r8, needsByteRex(r8));
  byte(0x0F);
  byte(0x90 + static_cast<int>(cc));
  modRm(0, r8);
}

void Emitter::setcc(Cond cc, const Mem& m) {
  rex(false, 0, m);
  byte(0x0F);
  byte(0x90 + static_cast<int>(cc));
  modRm(0, m);
}

void Emitter::cmovcc(Cond cc, Reg dst, Reg src) {
  twoByte(dst.bits, 0x40 + static_cast<int>(cc), dst, src);
}
void Emitter::cmovcc(Cond cc, Reg dst, const Mem& src) {
  twoByte(dst.bits, 0x40 + static_cast<int>(cc), dst, src);
}

// Returns the position of the displacement rather than of the opcode, which is what patch8() and
// refer() take. The other jump and call emitters do the same.
int Emitter::jcc8(Cond cc, int8_t rel) {
  byte(0x70 + static_cast<int>(cc));
  const int at = pos;
  byte(rel);
  return at;
}

int Emitter::rel32(int32_t rel) {
  const int at = pos;
  u32(static_cast<uint32_t>(rel));
  return at;
}

int Emitter::jcc32(Cond cc, int32_t rel) {
  byte(0x0F);
  byte(0x80 + static_cast<int>(cc));
  return rel32(rel);
}

int Emitter::jmp8(int8_t rel) {
  byte(0xEB);
  const int at = pos;
  byte(rel);
  return at;
}

int Emitter::jmp32(int32_t rel) {
  byte(0xE9);
  return rel32(rel);
}

int Emitter::call32(int32_t rel) {
  byte(0xE8);
  return rel32(rel);
}

// A label is an index into labels, and it may be used by jumps before bind() gives it a position.
Label Emitter::newLabel() {
  labels.push_back(LabelState{});
  return Label{static_cast<int>(labels.size() - 1)};
}

void Emitter::setDisplacement(int at, int width, int target) {
  // Displacements count from the end of the field, which is also the end of the instruction. A
  // one-byte field at 11 aimed at 30 gets 30 - 12 = 18.
  const int disp = target - (at + width);
  if (width == 1) {
    if (!fitsInt8(disp)) error("Cannot code x86 short jump");
    patch8(at, disp);
  } else {
    patch32(at, static_cast<uint32_t>(disp));
  }
}

void Emitter::refer(Label target, int at, int width) {
  LabelState& label = labels[static_cast<size_t>(target.id)];
  // A bound label lies at or behind the jump, so the displacement is already known.
  if (label.pos >= 0) return setDisplacement(at, width, label.pos);
  // Pending uses of a label form a list threaded through uses by index, newest first; firstUse is
  // its head.
  uses.push_back(LabelUse{at, width, label.firstUse});
  label.firstUse = static_cast<int>(uses.size() - 1);
  ++unresolved;
}

// Fixes the label at the current position and fills in the jumps waiting for it. Jumps emitted
// later are resolved directly by refer().
void Emitter::bind(Label l) {
  LabelState& label = labels[static_cast<size_t>(l.id)];
  label.pos = pos;
  for (int u = label.firstUse; u >= 0; u = uses[static_cast<size_t>(u)].next) {
    const LabelUse& use = uses[static_cast<size_t>(u)];
    setDisplacement(use.at, use.width, pos);
    --unresolved;
  }
  // Empties the list, so its entries cannot be patched or counted a second time.
  label.firstUse = -1;
}

int Emitter::jcc8(Cond cc, Label target) {
  // Emitted with a placeholder first, because refer() needs the position of the field.
  const int at = jcc8(cc, 0);
  refer(target, at, 1);
  return at;
}

int Emitter::jcc32(Cond cc, Label target) {
  const int at = jcc32(cc, 0);
  refer(target, at, 4);
  return at;
}

int Emitter::jmp8(Label target) {
  const int at = jmp8(0);
  refer(target, at, 1);
  return at;
}

int Emitter::jmp32(Label target) {
  const int at = jmp32(0);
  refer(target, at, 4);
  return at;
}

void Emitter::call(Reg r64) {
  // An indirect near call is 64 bits wide by default, so W stays clear; REX appears only for
  // r8..r15.
  rex(false, 2, r64);
  byte(0xFF);
  modRm(2, r64);
}

void Emitter::push(Reg r64) {
  // 0x41 is REX with only B set, which reaches r8..r15. Push and pop are 64-bit without W.
  if (r64.id >= 8) byte(0x41);
  byte(0x50 + (r64.id & 7));
}

void Emitter::pop(Reg r64) {
  if (r64.id >= 8) byte(0x41);
  byte(0x58 + (r64.id & 7));
  forget(r64);
}

// For these instructions the prefix is part of the opcode and must stand before REX; after it, REX
// would be ignored.
template <typename Rm>
void Emitter::sse(int prefix, int opcode, int regField, const Rm& rm) {
  byte(prefix);
  rex(false, regField, rm);
  byte(0x0F);
  byte(opcode);
  modRm(regField, rm);
}

// Shifts by a constant hold the operation digit in the register field and the shifted register in
// the ModRM operand.
void Emitter::sseShift(int opcode, int digit, Xmm dst, uint8_t count) {
  sse(0x66, opcode, digit, asReg(dst));
  byte(count);
}

void Emitter::movdqu(Xmm dst, const Mem& src) { sse(0xF3, 0x6F, dst.id, src); }
void Emitter::movdqu(Xmm dst, Xmm src) { sse(0xF3, 0x6F, dst.id, asReg(src)); }
// The store has its own opcode, since the SSE register stays in the register field whichever way
// the data moves.
void Emitter::movdqu(const Mem& dst, Xmm src) { sse(0xF3, 0x7F, src.id, dst); }
// W is left clear by sse(), so 32 bits are moved. Again the SSE register takes the register field,
// here as the source.
void Emitter::movd(Reg dst, Xmm src) { sse(0x66, 0x7E, src.id, dst); }
void Emitter::movd(Xmm dst, Reg src) { sse(0x66, 0x6E, dst.id, src); }

void Emitter::packssdw(Xmm dst, Xmm src) { sse(0x66, 0x6B, dst.id, asReg(src)); }
void Emitter::packssdw(Xmm dst, const Mem& src) { sse(0x66, 0x6B, dst.id, src); }
void Emitter::pcmpeqd(Xmm dst, Xmm src) { sse(0x66, 0x76, dst.id, asReg(src)); }
void Emitter::pand(Xmm dst, Xmm src) { sse(0x66, 0xDB, dst.id, asReg(src)); }
void Emitter::pand(Xmm dst, const Mem& src) { sse(0x66, 0xDB, dst.id, src); }
void Emitter::pmaddwd(Xmm dst, Xmm src) { sse(0x66, 0xF5, dst.id, asReg(src)); }
void Emitter::pmaddwd(Xmm dst, const Mem& src) { sse(0x66, 0xF5, dst.id, src); }
void Emitter::paddd(Xmm dst, Xmm src) { sse(0x66, 0xFE, dst.id, asReg(src)); }
void Emitter::paddd(Xmm dst, const Mem& src) { sse(0x66, 0xFE, dst.id, src); }

void Emitter::psrad(Xmm dst, uint8_t count) { sseShift(0x72, 4, dst, count); }
// Shifts the whole 128-bit register right by count bytes, whereas psrad counts bits within each
// 32-bit lane.
void Emitter::psrldq(Xmm dst, uint8_t count) { sseShift(0x73, 3, dst, count); }

}  // namespace libvelt::x86
