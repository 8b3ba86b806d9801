// SSE2 instructions for the code generators, emitted beside the integer helpers of
// the emitter. Only the packed-integer forms the predictor's mixer needs are here.
#ifndef LIBVELT_X86_SSE_H
#define LIBVELT_X86_SSE_H

#include <cstdint>

#include "libvelt/x86/emitter.h"

namespace libvelt::x86 {

// An SSE register xmm0..xmm15.
struct Xmm {
  uint8_t id;
  constexpr bool operator==(const Xmm&) const = default;
};

inline constexpr Xmm xmm0{0}, xmm1{1}, xmm2{2}, xmm3{3}, xmm4{4}, xmm5{5}, xmm6{6}, xmm7{7},
    xmm8{8}, xmm9{9}, xmm10{10}, xmm11{11}, xmm12{12}, xmm13{13}, xmm14{14}, xmm15{15};

// Unaligned 128-bit moves: F3 0F 6F /r (load, or register copy) and F3 0F 7F /r (store).
void movdqu(Emitter& e, Xmm dst, const Mem& src);
void movdqu(Emitter& e, Xmm dst, Xmm src);
void movdqu(Emitter& e, const Mem& dst, Xmm src);
// movd r32, xmm: the low 32 bits of src (66 0F 7E /r).
void movd(Emitter& e, Reg dst, Xmm src);
// movd xmm, r32: zero-extends into the whole register (66 0F 6E /r).
void movd(Emitter& e, Xmm dst, Reg src);

// Packed integer arithmetic, 66 0F op /r with a register or memory source.
void packssdw(Emitter& e, Xmm dst, Xmm src);  // 6B: dwords to words with signed saturation
void packssdw(Emitter& e, Xmm dst, const Mem& src);
void pcmpeqd(Emitter& e, Xmm dst, Xmm src);   // 76: all ones where dwords are equal
void pand(Emitter& e, Xmm dst, Xmm src);      // DB
void pand(Emitter& e, Xmm dst, const Mem& src);
void pmaddwd(Emitter& e, Xmm dst, Xmm src);   // F5: word products, summed in pairs to dwords
void pmaddwd(Emitter& e, Xmm dst, const Mem& src);
void paddd(Emitter& e, Xmm dst, Xmm src);     // FE
void paddd(Emitter& e, Xmm dst, const Mem& src);

// Shifts by an immediate count.
void psrad(Emitter& e, Xmm dst, uint8_t count);   // 66 0F 72 /4 ib: dwords, arithmetic
void psrldq(Emitter& e, Xmm dst, uint8_t count);  // 66 0F 73 /3 ib: whole register, bytes

}  // namespace libvelt::x86

#endif
