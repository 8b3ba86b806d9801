// The AVX2 instructions of the emitter: VEX encodings of the packed-integer forms
// that the predictor's AVX2 tier uses.
#include "libvelt/x86/emitter.h"

namespace libvelt::x86 {

namespace {

// The REX-like extension bits a VEX prefix carries, inverted in the prefix itself.
struct Extension {
  // x is bit 3 of the index register's number and b is bit 3 of the base's or r/m register's, so
  // each is set for registers 8 to 15.
  bool x, b;
};
Extension extension(Reg rm) { return {false, (rm.id & 8) != 0}; }
Extension extension(const Mem& m) {
  // Both guards matter because index and base keep some register id even when the operand has
  // none, and a leftover id of 8 or more would set a bit for a register that is not encoded.
  return {m.hasIndex && (m.index.id & 8) != 0, !m.absolute && (m.base.id & 8) != 0};
}

// Lets a vector register take the register path of vex as its r/m operand; the prefix uses only
// the id, so the width given here does not affect it.
Reg asReg(uint8_t id) { return Reg{id, 32}; }

}  // namespace

// Emits everything except a trailing immediate, which the caller appends afterwards. For example,
// vpaddd ymm1, ymm2, ymm3 gives C5 ED FE CB, and vpmulld on the same registers, being in map 2,
// gives C4 E2 6D 40 CB.
template <typename Rm>
void Emitter::vex(int map, int pp, bool l256, int regField, int vvvv, int opcode, const Rm& rm,
                  bool w) {
  // A known base is folded first, because once it has become a displacement its high bit must not
  // reach the prefix.
  const Extension ext = extension(folded(rm));
  const int r = (regField & 8) ? 0 : 0x80;
  // vvvv is stored inverted, so passing 0 for an instruction without a second source yields the
  // 1111 that the encoding demands there.
  const int tail = (~vvvv & 15) << 3 | (l256 ? 4 : 0) | pp;
  // The short prefix has room for R but not for X, B, W or a map number, so a high register in r/m
  // forces C4 while one in regField does not.
  if (map == 1 && !ext.x && !ext.b && !w) {
    byte(0xC5);
    byte(r | tail);
  } else {
    byte(0xC4);
    byte(r | (ext.x ? 0 : 0x40) | (ext.b ? 0 : 0x20) | map);
    byte((w ? 0x80 : 0) | tail);
  }
  byte(opcode);
  modRm(regField, rm);
}

void Emitter::vmovdqu(Ymm dst, const Mem& src) { vex(1, 2, true, dst.id, 0, 0x6F, src); }
void Emitter::vmovdqu(const Mem& dst, Ymm src) { vex(1, 2, true, src.id, 0, 0x7F, dst); }
void Emitter::vmovdqu(Xmm dst, const Mem& src) { vex(1, 2, false, dst.id, 0, 0x6F, src); }
void Emitter::vmovdqu(const Mem& dst, Xmm src) { vex(1, 2, false, src.id, 0, 0x7F, dst); }
void Emitter::vpaddd(Ymm dst, Ymm a, Ymm b) { vex(1, 1, true, dst.id, a.id, 0xFE, asReg(b.id)); }
void Emitter::vpaddd(Ymm dst, Ymm a, const Mem& b) { vex(1, 1, true, dst.id, a.id, 0xFE, b); }
void Emitter::vpaddd(Xmm dst, Xmm a, Xmm b) { vex(1, 1, false, dst.id, a.id, 0xFE, asReg(b.id)); }
void Emitter::vpand(Ymm dst, Ymm a, const Mem& b) { vex(1, 1, true, dst.id, a.id, 0xDB, b); }
void Emitter::vpmulld(Ymm dst, Ymm a, Ymm b) { vex(2, 1, true, dst.id, a.id, 0x40, asReg(b.id)); }
void Emitter::vpmulld(Ymm dst, Ymm a, const Mem& b) { vex(2, 1, true, dst.id, a.id, 0x40, b); }
void Emitter::vpminsd(Ymm dst, Ymm a, Ymm b) { vex(2, 1, true, dst.id, a.id, 0x39, asReg(b.id)); }
void Emitter::vpmaxsd(Ymm dst, Ymm a, Ymm b) { vex(2, 1, true, dst.id, a.id, 0x3D, asReg(b.id)); }
// The reg field holds the opcode digit 4, so the destination moves to vvvv and the source to r/m.
void Emitter::vpsrad(Ymm dst, Ymm src, uint8_t count) {
  vex(1, 1, true, 4, dst.id, 0x72, asReg(src.id));
  byte(count);
}
void Emitter::vpblendd(Ymm dst, Ymm a, Ymm b, uint8_t mask) {
  vex(3, 1, true, dst.id, a.id, 0x02, asReg(b.id));
  byte(mask);
}
void Emitter::vpbroadcastd(Ymm dst, const Mem& src) { vex(2, 1, true, dst.id, 0, 0x58, src); }
void Emitter::vpbroadcastd(Ymm dst, Xmm src) { vex(2, 1, true, dst.id, 0, 0x58, asReg(src.id)); }
void Emitter::vmovd(Xmm dst, Reg src) { vex(1, 1, false, dst.id, 0, 0x6E, src); }
// The store direction: the vector register sits in the reg field and the general register, though
// the destination, in r/m.
void Emitter::vmovd(Reg dst, Xmm src) { vex(1, 1, false, src.id, 0, 0x7E, dst); }
void Emitter::vextracti128(Xmm dst, Ymm src, uint8_t half) {
  vex(3, 1, true, src.id, 0, 0x39, asReg(dst.id));
  byte(half);
}
void Emitter::vpshufd(Xmm dst, Xmm src, uint8_t order) {
  vex(1, 1, false, dst.id, 0, 0x70, asReg(src.id));
  byte(order);
}
void Emitter::vmovd(Xmm dst, const Mem& src) { vex(1, 1, false, dst.id, 0, 0x6E, src); }
// The load needs pp 2, since opcode 7E with pp 1 is the vmovd store above.
void Emitter::vmovq(Xmm dst, const Mem& src) { vex(1, 2, false, dst.id, 0, 0x7E, src); }
void Emitter::vmovq(const Mem& dst, Xmm src) { vex(1, 1, false, src.id, 0, 0xD6, dst); }
void Emitter::vpinsrd(Xmm dst, Xmm a, Reg src, uint8_t lane) {
  vex(3, 1, false, dst.id, a.id, 0x22, src);
  byte(lane);
}
void Emitter::vpinsrd(Xmm dst, Xmm a, const Mem& src, uint8_t lane) {
  vex(3, 1, false, dst.id, a.id, 0x22, src);
  byte(lane);
}
void Emitter::vpxor(Xmm dst, Xmm a, Xmm b) { vex(1, 1, false, dst.id, a.id, 0xEF, asReg(b.id)); }
void Emitter::vpblendd(Ymm dst, Ymm a, const Mem& b, uint8_t mask) {
  vex(3, 1, true, dst.id, a.id, 0x02, b);
  byte(mask);
}
void Emitter::vinserti128(Ymm dst, Ymm a, Xmm src, uint8_t half) {
  vex(3, 1, true, dst.id, a.id, 0x38, asReg(src.id));
  byte(half);
}
void Emitter::vpsrad(Xmm dst, Xmm src, uint8_t count) {
  vex(1, 1, false, 4, dst.id, 0x72, asReg(src.id));
  byte(count);
}
void Emitter::vpminsd(Xmm dst, Xmm a, Xmm b) { vex(2, 1, false, dst.id, a.id, 0x39, asReg(b.id)); }
void Emitter::vpmaxsd(Xmm dst, Xmm a, Xmm b) { vex(2, 1, false, dst.id, a.id, 0x3D, asReg(b.id)); }
void Emitter::vpackusdw(Xmm dst, Xmm a, Xmm b) { vex(2, 1, false, dst.id, a.id, 0x2B, asReg(b.id)); }
void Emitter::vpextrw(const Mem& dst, Xmm src, uint8_t lane) {
  vex(3, 1, false, src.id, 0, 0x15, dst);
  byte(lane);
}
void Emitter::vpinsrq(Xmm dst, Xmm a, const Mem& src, uint8_t lane) {
  // W is all that separates this from vpinsrd, which shares opcode 22.
  vex(3, 1, false, dst.id, a.id, 0x22, src, true);
  byte(lane);
}
void Emitter::vpextrq(const Mem& dst, Xmm src, uint8_t lane) {
  vex(3, 1, false, src.id, 0, 0x16, dst, true);
  byte(lane);
}
void Emitter::vpmovzxdq(Ymm dst, Xmm src) { vex(2, 1, true, dst.id, 0, 0x35, asReg(src.id)); }
void Emitter::vpmovzxdq(Ymm dst, const Mem& src) { vex(2, 1, true, dst.id, 0, 0x35, src); }
// Two bits of order pick the source of each dword, so 0x4E swaps the two quadwords within each
// half.
void Emitter::vpshufd(Ymm dst, Ymm src, uint8_t order) {
  vex(1, 1, true, dst.id, 0, 0x70, asReg(src.id));
  byte(order);
}
// Computes a - b, so the operands cannot be swapped as in vpaddd.
void Emitter::vpsubd(Ymm dst, Ymm a, Ymm b) { vex(1, 1, true, dst.id, a.id, 0xFA, asReg(b.id)); }

}  // namespace libvelt::x86
