#include "libvelt/x86/sse.h"

namespace libvelt::x86 {

namespace {

// The emitter's REX and ModRM helpers only look at a register's number, so an SSE
// register travels through them as a general register of the same number.
Reg asReg(Xmm x) { return Reg{x.id, 32}; }

// prefix [REX] 0F op ModRM: the mandatory prefix must come before any REX byte.
template <typename Rm>
void op(Emitter& e, int prefix, int opcode, int regField, const Rm& rm) {
  e.byte(prefix);
  e.rex(false, regField, rm);
  e.byte(0x0F);
  e.byte(opcode);
  e.modRm(regField, rm);
}

void shiftImm(Emitter& e, int opcode, int digit, Xmm dst, uint8_t count) {
  op(e, 0x66, opcode, digit, asReg(dst));
  e.byte(count);
}

}  // namespace

void movdqu(Emitter& e, Xmm dst, const Mem& src) { op(e, 0xF3, 0x6F, dst.id, src); }
void movdqu(Emitter& e, Xmm dst, Xmm src) { op(e, 0xF3, 0x6F, dst.id, asReg(src)); }
void movdqu(Emitter& e, const Mem& dst, Xmm src) { op(e, 0xF3, 0x7F, src.id, dst); }
void movd(Emitter& e, Reg dst, Xmm src) { op(e, 0x66, 0x7E, src.id, dst); }
void movd(Emitter& e, Xmm dst, Reg src) { op(e, 0x66, 0x6E, dst.id, src); }

void packssdw(Emitter& e, Xmm dst, Xmm src) { op(e, 0x66, 0x6B, dst.id, asReg(src)); }
void packssdw(Emitter& e, Xmm dst, const Mem& src) { op(e, 0x66, 0x6B, dst.id, src); }
void pcmpeqd(Emitter& e, Xmm dst, Xmm src) { op(e, 0x66, 0x76, dst.id, asReg(src)); }
void pand(Emitter& e, Xmm dst, Xmm src) { op(e, 0x66, 0xDB, dst.id, asReg(src)); }
void pand(Emitter& e, Xmm dst, const Mem& src) { op(e, 0x66, 0xDB, dst.id, src); }
void pmaddwd(Emitter& e, Xmm dst, Xmm src) { op(e, 0x66, 0xF5, dst.id, asReg(src)); }
void pmaddwd(Emitter& e, Xmm dst, const Mem& src) { op(e, 0x66, 0xF5, dst.id, src); }
void paddd(Emitter& e, Xmm dst, Xmm src) { op(e, 0x66, 0xFE, dst.id, asReg(src)); }
void paddd(Emitter& e, Xmm dst, const Mem& src) { op(e, 0x66, 0xFE, dst.id, src); }

void psrad(Emitter& e, Xmm dst, uint8_t count) { shiftImm(e, 0x72, 4, dst, count); }
void psrldq(Emitter& e, Xmm dst, uint8_t count) { shiftImm(e, 0x73, 3, dst, count); }

}  // namespace libvelt::x86
