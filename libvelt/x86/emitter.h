// A small x86-64 instruction emitter for the code generators.
//
// Bytes go into a caller-owned buffer of fixed capacity. A byte is stored only when
// its offset lies below the capacity, but the position always advances, so a
// generator can run once over a buffer that is too small, learn the size it needs
// and run again into a buffer of exactly that size.
//
// Operands follow assembler order (destination first). Registers carry their width;
// memory operands carry theirs where the instruction has no register to tell it.
// Encodings are those a standard assembler picks, with the few deliberate choices
// noted at the helpers (forced 32-bit immediates and displacements, C1 for shifts).
#ifndef LIBVELT_X86_EMITTER_H
#define LIBVELT_X86_EMITTER_H

#include <cstdint>
#include <vector>

namespace libvelt::x86 {

// A general-purpose register: number 0..15 and width in bits (8, 16, 32, 64).
struct Reg {
  uint8_t id;
  uint8_t bits;
  constexpr Reg withBits(int newBits) const { return Reg{id, static_cast<uint8_t>(newBits)}; }
  constexpr bool operator==(const Reg&) const = default;
};

inline constexpr Reg rax{0, 64}, rcx{1, 64}, rdx{2, 64}, rbx{3, 64}, rsp{4, 64}, rbp{5, 64},
    rsi{6, 64}, rdi{7, 64}, r8{8, 64}, r9{9, 64}, r10{10, 64}, r11{11, 64}, r12{12, 64},
    r13{13, 64}, r14{14, 64}, r15{15, 64};
inline constexpr Reg eax{0, 32}, ecx{1, 32}, edx{2, 32}, ebx{3, 32}, esp{4, 32}, ebp{5, 32},
    esi{6, 32}, edi{7, 32}, r8d{8, 32}, r9d{9, 32}, r10d{10, 32}, r11d{11, 32}, r12d{12, 32},
    r13d{13, 32}, r14d{14, 32}, r15d{15, 32};
inline constexpr Reg ax{0, 16}, cx{1, 16}, dx{2, 16}, bx{3, 16}, si{6, 16}, di{7, 16};
// Low bytes; spl..dil need a REX prefix, which the emitter adds (ah..bh are never used).
inline constexpr Reg al{0, 8}, cl{1, 8}, dl{2, 8}, bl{3, 8}, spl{4, 8}, bpl{5, 8}, sil{6, 8},
    dil{7, 8}, r8b{8, 8}, r9b{9, 8}, r10b{10, 8}, r11b{11, 8}, r12b{12, 8}, r13b{13, 8},
    r14b{14, 8}, r15b{15, 8};

// An SSE register xmm0..xmm15.
struct Xmm {
  uint8_t id;
  constexpr bool operator==(const Xmm&) const = default;
};

inline constexpr Xmm xmm0{0}, xmm1{1}, xmm2{2}, xmm3{3}, xmm4{4}, xmm5{5}, xmm6{6}, xmm7{7},
    xmm8{8}, xmm9{9}, xmm10{10}, xmm11{11}, xmm12{12}, xmm13{13}, xmm14{14}, xmm15{15};

// The same registers as 256-bit AVX registers ymm0..ymm15.
struct Ymm {
  uint8_t id;
  constexpr bool operator==(const Ymm&) const = default;
};

inline constexpr Ymm ymm0{0}, ymm1{1}, ymm2{2}, ymm3{3}, ymm4{4}, ymm5{5}, ymm6{6}, ymm7{7},
    ymm8{8};

// Condition codes, numbered as in the jcc/setcc/cmovcc opcodes.
enum class Cond : uint8_t {
  O = 0, NO = 1, B = 2, AE = 3, E = 4, NE = 5, BE = 6, A = 7,
  S = 8, NS = 9, P = 10, NP = 11, L = 12, GE = 13, LE = 14, G = 15
};

// A memory operand [base + index*scale + disp]. bits is the access width (0 when a
// register operand gives it). The displacement takes the shortest form unless
// forceDisp32 is set; rbp/r13 bases get a zero disp8 and rsp/r12 bases a SIB byte,
// as the encoding requires.
struct Mem {
  Reg base;
  Reg index;
  bool hasIndex = false;
  uint8_t scale = 1;  // 1, 2, 4 or 8
  int32_t disp = 0;
  uint8_t bits = 0;
  bool forceDisp32 = false;
  bool absolute = false;  // no base: [index*scale + disp32], disp the address itself
  // The same operand with a 32-bit displacement even where 8 bits would do.
  constexpr Mem disp32() const {
    Mem m = *this;
    m.forceDisp32 = true;
    return m;
  }
};

constexpr Mem ptr(int bits, Reg base, int32_t disp = 0) {
  return Mem{base, rax, false, 1, disp, static_cast<uint8_t>(bits), false};
}
constexpr Mem ptr(int bits, Reg base, Reg index, int scale, int32_t disp = 0) {
  return Mem{base, index, true, static_cast<uint8_t>(scale), disp, static_cast<uint8_t>(bits),
             false};
}
constexpr Mem bytePtr(Reg base, int32_t disp = 0) { return ptr(8, base, disp); }
constexpr Mem bytePtr(Reg base, Reg index, int scale = 1, int32_t disp = 0) {
  return ptr(8, base, index, scale, disp);
}
constexpr Mem wordPtr(Reg base, int32_t disp = 0) { return ptr(16, base, disp); }
constexpr Mem wordPtr(Reg base, Reg index, int scale = 1, int32_t disp = 0) {
  return ptr(16, base, index, scale, disp);
}
constexpr Mem dwordPtr(Reg base, int32_t disp = 0) { return ptr(32, base, disp); }
constexpr Mem dwordPtr(Reg base, Reg index, int scale = 1, int32_t disp = 0) {
  return ptr(32, base, index, scale, disp);
}
constexpr Mem qwordPtr(Reg base, int32_t disp = 0) { return ptr(64, base, disp); }
constexpr Mem qwordPtr(Reg base, Reg index, int scale = 1, int32_t disp = 0) {
  return ptr(64, base, index, scale, disp);
}

// The eight classic arithmetic operations; the value is the /digit of 80..83 and
// selects the opcode row 00..3F.
enum class AluOp : uint8_t { Add = 0, Or = 1, Adc = 2, Sbb = 3, And = 4, Sub = 5, Xor = 6, Cmp = 7 };

// A place in the code that jumps may name before it is known. Binding the label fixes
// it at the emitter's position and fills in the displacements of the jumps already
// made to it; a jump to a bound label gets its displacement at once. A label belongs
// to the emitter that made it.
struct Label {
  int id = -1;
};

class Emitter {
public:
  Emitter(uint8_t* buffer, int capacity, int pos = 0)
      : buffer(buffer), capacity(capacity), pos(pos) {}

  uint8_t* buffer;
  int capacity;
  int pos;

  // --- Raw output (store below capacity, always advance) -------------------------
  void byte(int v) {
    if (pos >= 0 && pos < capacity) buffer[pos] = static_cast<uint8_t>(v);
    ++pos;
  }
  // Multi-byte no-ops up to the next multiple of a (a power of two up to 64).
  void alignTo(int a);
  void u16(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  // Overwrite bytes already emitted (each byte only if it lies below the capacity).
  void patch8(int at, int v);
  void patch32(int at, uint32_t v);

  // --- Known base registers ----------------------------------------------------
  // A base register whose value is known when the code is generated, below 2^31, need
  // not be loaded: from know() on, memory operands based on it are encoded without a
  // base, with the value in their 32-bit displacement ([index*scale + disp32]), until
  // mov, movImm, lea or pop write the register (other writes must call forget first).
  // The register itself is never loaded, so no instruction may read it as a value
  // meanwhile. An operand whose address falls outside 0..2^31-1 sets knownOutOfRange.
  void know(Reg r, uint64_t value) {
    knownMask |= 1u << r.id;
    knownValue[r.id] = value;
  }
  void forget(Reg r) { knownMask &= ~(1u << r.id); }
  // What is known at one point, for code emitted twice from there (two forms of one
  // sequence, each reached by its own jump).
  struct Known {
    uint32_t mask;
    uint64_t value[16];
  };
  Known known() const {
    Known k{knownMask, {}};
    for (int r = 0; r < 16; ++r) k.value[r] = knownValue[r];
    return k;
  }
  void setKnown(const Known& k) {
    knownMask = k.mask;
    for (int r = 0; r < 16; ++r) knownValue[r] = k.value[r];
  }
  bool knownOutOfRange = false;

  // --- Encoding primitives, shared with other instruction families ---------------
  // REX prefix for an instruction whose ModRM reg field holds regField (0..15) and
  // whose r/m operand is rm. byteRegs forces a REX so that spl..dil are addressed;
  // nothing is emitted when no bit is needed.
  void rex(bool w, int regField, Reg rm, bool byteRegs = false);
  void rex(bool w, int regField, const Mem& rm, bool byteRegs = false);
  // ModRM (+ SIB + displacement) for a register or memory r/m operand.
  void modRm(int regField, Reg rm);
  void modRm(int regField, const Mem& rm);

  // --- Moves ----------------------------------------------------------------------
  void mov(Reg dst, Reg src);             // 89 /r (88 for bytes)
  void mov(Reg dst, const Mem& src);      // 8B /r (8A)
  void mov(const Mem& dst, Reg src);      // 89 /r (88)
  void mov(const Mem& dst, int32_t imm);  // C7 /0 id, C6 /0 ib, 66 C7 /0 iw by dst width
  // mov r, imm: B8+r id for 32 bits (zero-extends), REX.W B8+r io (10 bytes) for 64,
  // B0+r ib for bytes.
  void movImm(Reg dst, uint64_t imm);
  void movzx(Reg dst, Reg src);           // 0F B6 / 0F B7 by source width
  void movzx(Reg dst, const Mem& src);
  void movsx(Reg dst, Reg src);           // 0F BE / 0F BF
  void movsx(Reg dst, const Mem& src);
  void movsxd(Reg dst64, const Mem& src);  // REX.W 63 /r: a dword sign-extended to 64 bits
  void lea(Reg dst, const Mem& src);      // 8D /r
  void xchg(Reg dst, Reg src);            // 87 /r (86), never the 90+r short form
  void xchg(const Mem& dst, Reg src);

  // --- Arithmetic and logic -------------------------------------------------------
  void alu(AluOp op, Reg dst, Reg src);          // 01-row (r/m, r)
  void alu(AluOp op, Reg dst, const Mem& src);   // 03-row (r, r/m)
  void alu(AluOp op, const Mem& dst, Reg src);   // 01-row
  // Immediate with the shortest encoding: 83 /op ib when imm fits a signed byte,
  // else 81 /op id (or the short accumulator form op*8+5 for eax/rax); bytes use
  // 80 /op ib (or op*8+4 for al).
  void alu(AluOp op, Reg dst, int32_t imm);
  void alu(AluOp op, const Mem& dst, int32_t imm);
  // Immediate always in the 32-bit form, even where a byte would fit.
  void aluImm32(AluOp op, Reg dst, uint32_t imm);
  void aluImm32(AluOp op, const Mem& dst, uint32_t imm);

  void add(Reg d, Reg s) { alu(AluOp::Add, d, s); }
  void add(Reg d, const Mem& s) { alu(AluOp::Add, d, s); }
  void add(const Mem& d, Reg s) { alu(AluOp::Add, d, s); }
  void add(Reg d, int32_t imm) { alu(AluOp::Add, d, imm); }
  void add(const Mem& d, int32_t imm) { alu(AluOp::Add, d, imm); }
  void adc(Reg d, Reg s) { alu(AluOp::Adc, d, s); }
  void adc(const Mem& d, Reg s) { alu(AluOp::Adc, d, s); }
  void adc(Reg d, int32_t imm) { alu(AluOp::Adc, d, imm); }
  void sbb(Reg d, Reg s) { alu(AluOp::Sbb, d, s); }
  void sbb(Reg d, int32_t imm) { alu(AluOp::Sbb, d, imm); }
  void and_(Reg d, Reg s) { alu(AluOp::And, d, s); }
  void and_(Reg d, const Mem& s) { alu(AluOp::And, d, s); }
  void and_(Reg d, int32_t imm) { alu(AluOp::And, d, imm); }
  void sub(Reg d, Reg s) { alu(AluOp::Sub, d, s); }
  void sub(Reg d, const Mem& s) { alu(AluOp::Sub, d, s); }
  void sub(Reg d, int32_t imm) { alu(AluOp::Sub, d, imm); }
  void xor_(Reg d, Reg s) { alu(AluOp::Xor, d, s); }
  void xor_(Reg d, const Mem& s) { alu(AluOp::Xor, d, s); }
  void xor_(Reg d, int32_t imm) { alu(AluOp::Xor, d, imm); }
  void cmp(Reg d, Reg s) { alu(AluOp::Cmp, d, s); }
  void cmp(Reg d, const Mem& s) { alu(AluOp::Cmp, d, s); }
  void cmp(const Mem& d, Reg s) { alu(AluOp::Cmp, d, s); }
  void cmp(Reg d, int32_t imm) { alu(AluOp::Cmp, d, imm); }
  void cmp(const Mem& d, int32_t imm) { alu(AluOp::Cmp, d, imm); }

  void test(Reg a, Reg b);                // 85 /r (84)
  void test(const Mem& a, Reg b);
  void test(Reg a, uint32_t imm);
  void bt(Reg base, Reg bit);             // 0F A3 /r: CF = bit 'bit' of base         // F7 /0 id (A9 for eax, F6 /0 ib for bytes)

  // Unary group: inc FF /0, dec FF /1, not F7 /2, neg F7 /3 (FE/F6 for bytes).
  void inc(Reg r);
  void inc(const Mem& m);
  void dec(Reg r);
  void dec(const Mem& m);
  void not_(Reg r);
  void not_(const Mem& m);
  void neg(Reg r);
  void neg(const Mem& m);

  // Multiplication and division.
  void imul(Reg dst, Reg src);                       // 0F AF /r
  void imul(Reg dst, const Mem& src);
  void imul(Reg dst, Reg src, int32_t imm);          // 6B /r ib when imm fits a byte, else 69 /r id
  void imul(Reg dst, const Mem& src, int32_t imm);
  void imulImm32(Reg dst, Reg src, uint32_t imm);    // always 69 /r id
  void div(Reg src);                                 // F7 /6: unsigned edx:eax / src
  void div(const Mem& src);

  // Shifts: by cl (D3 /digit) or by an 8-bit count, always C1 /digit ib (also for a
  // count of 1, so the instruction length does not depend on the count).
  void shl(Reg r) { shiftCl(4, r); }
  void shr(Reg r) { shiftCl(5, r); }
  void sar(Reg r) { shiftCl(7, r); }
  void shl(Reg r, uint8_t count) { shiftImm(4, r, count); }
  void shr(Reg r, uint8_t count) { shiftImm(5, r, count); }
  void sar(Reg r, uint8_t count) { shiftImm(7, r, count); }

  // Conditionals.
  void setcc(Cond cc, Reg r8);                       // 0F 90+cc /0
  void setcc(Cond cc, const Mem& m);
  void cmovcc(Cond cc, Reg dst, Reg src);            // 0F 40+cc /r
  void cmovcc(Cond cc, Reg dst, const Mem& src);

  // Control flow. Each jump or call with a displacement returns the offset of that
  // displacement, for patch8/patch32. The *To forms take a target offset in the
  // buffer and compute the displacement from the end of the instruction.
  int jcc8(Cond cc, int8_t rel);                     // 70+cc cb
  int jcc32(Cond cc, int32_t rel);                   // 0F 80+cc cd
  int jmp8(int8_t rel);                              // EB cb
  int jmp32(int32_t rel);                            // E9 cd
  int call32(int32_t rel);                           // E8 cd
  int jmp8To(int target) { return jmp8(static_cast<int8_t>(target - (pos + 2))); }
  int jmp32To(int target) { return jmp32(target - (pos + 5)); }
  int call32To(int target) { return call32(target - (pos + 5)); }
  // The same jumps to a label. A short jump whose label ends up out of reach fails
  // with "Cannot code x86 short jump".
  int jcc8(Cond cc, Label target);
  int jcc32(Cond cc, Label target);
  int jmp8(Label target);
  int jmp32(Label target);
  Label newLabel();
  void bind(Label label);
  // The number of jumps still waiting for their label; 0 once the code is complete.
  int unresolvedJumps() const { return unresolved; }
  void call(Reg r64);                                // FF /2
  void push(Reg r64);                                // 50+r
  void pop(Reg r64);                                 // 58+r
  void ret() { byte(0xC3); }

  // --- SSE2: the packed-integer forms the predictor's mixer needs ---------------
  // Unaligned 128-bit moves: F3 0F 6F /r (load, or register copy) and F3 0F 7F /r (store).
  void movdqu(Xmm dst, const Mem& src);
  void movdqu(Xmm dst, Xmm src);
  void movdqu(const Mem& dst, Xmm src);
  void movd(Reg dst, Xmm src);                       // 66 0F 7E /r: the low 32 bits
  void movd(Xmm dst, Reg src);                       // 66 0F 6E /r: zero-extends
  // Packed integer arithmetic, 66 0F op /r with a register or memory source.
  void packssdw(Xmm dst, Xmm src);                   // 6B: dwords to words, signed saturation
  void packssdw(Xmm dst, const Mem& src);
  void pcmpeqd(Xmm dst, Xmm src);                    // 76: all ones where dwords are equal
  void pand(Xmm dst, Xmm src);                       // DB
  void pand(Xmm dst, const Mem& src);
  void pmaddwd(Xmm dst, Xmm src);                    // F5: word products, summed in pairs
  void pmaddwd(Xmm dst, const Mem& src);
  void paddd(Xmm dst, Xmm src);                      // FE
  void paddd(Xmm dst, const Mem& src);
  void psrad(Xmm dst, uint8_t count);                // 66 0F 72 /4 ib: dwords, arithmetic
  void psrldq(Xmm dst, uint8_t count);               // 66 0F 73 /3 ib: whole register, bytes

  // --- AVX2: three-operand VEX forms for the predictor's second code tier --------
  // The 2-byte C5 prefix where it can express the operands, else C4. Operand order as
  // in the assembler: destination, first source (VEX.vvvv), second source (ModRM r/m).
  void vmovdqu(Ymm dst, const Mem& src);             // VEX.256.F3.0F 6F /r
  void vmovdqu(const Mem& dst, Ymm src);             // VEX.256.F3.0F 7F /r
  void vmovdqu(Xmm dst, const Mem& src);             // VEX.128.F3.0F 6F /r
  void vmovdqu(const Mem& dst, Xmm src);             // VEX.128.F3.0F 7F /r
  void vpaddd(Ymm dst, Ymm a, Ymm b);                // VEX.256.66.0F FE /r
  void vpaddd(Ymm dst, Ymm a, const Mem& b);
  void vpaddd(Xmm dst, Xmm a, Xmm b);                // VEX.128.66.0F FE /r
  void vpand(Ymm dst, Ymm a, const Mem& b);          // VEX.256.66.0F DB /r
  void vpmulld(Ymm dst, Ymm a, Ymm b);               // VEX.256.66.0F38 40 /r: low 32 bits
  void vpmulld(Ymm dst, Ymm a, const Mem& b);
  void vpminsd(Ymm dst, Ymm a, Ymm b);               // VEX.256.66.0F38 39 /r: signed
  void vpmaxsd(Ymm dst, Ymm a, Ymm b);               // VEX.256.66.0F38 3D /r: signed
  void vpsrad(Ymm dst, Ymm src, uint8_t count);      // VEX.256.66.0F 72 /4 ib
  // Dword i of dst from b where bit i of mask is set, else from a.
  void vpblendd(Ymm dst, Ymm a, Ymm b, uint8_t mask);   // VEX.256.66.0F3A.W0 02 /r ib
  void vpbroadcastd(Ymm dst, const Mem& src);        // VEX.256.66.0F38.W0 58 /r
  void vpbroadcastd(Ymm dst, Xmm src);
  void vmovd(Xmm dst, Reg src);                      // VEX.128.66.0F.W0 6E /r
  void vmovd(Reg dst, Xmm src);                      // VEX.128.66.0F.W0 7E /r
  void vextracti128(Xmm dst, Ymm src, uint8_t half); // VEX.256.66.0F3A.W0 39 /r ib
  void vpshufd(Xmm dst, Xmm src, uint8_t order);     // VEX.128.66.0F 70 /r ib
  void vmovd(Xmm dst, const Mem& src);               // VEX.128.66.0F.W0 6E /r
  // Replaces dword lane of a, the rest kept (the upper 128 bits of dst are zeroed).
  void vpinsrd(Xmm dst, Xmm a, Reg src, uint8_t lane);         // VEX.128.66.0F3A.W0 22 /r ib
  void vpinsrd(Xmm dst, Xmm a, const Mem& src, uint8_t lane);
  void vinserti128(Ymm dst, Ymm a, Xmm src, uint8_t half);     // VEX.256.66.0F3A.W0 38 /r ib
  void vpxor(Xmm dst, Xmm a, Xmm b);                           // VEX.128.66.0F EF /r (zeroes ymm's upper half)
  void vpblendd(Ymm dst, Ymm a, const Mem& b, uint8_t mask);    // VEX.256.66.0F3A.W0 02 /r ib
  // 128-bit forms (VEX.128 clears bits 128..255 of the destination).
  void vmovq(Xmm dst, const Mem& src);               // VEX.128.F3.0F 7E /r: 64 bits, zero-extended
  void vmovq(const Mem& dst, Xmm src);               // VEX.128.66.0F D6 /r
  void vpsrad(Xmm dst, Xmm src, uint8_t count);      // VEX.128.66.0F 72 /4 ib
  void vpminsd(Xmm dst, Xmm a, Xmm b);               // VEX.128.66.0F38 39 /r
  void vpmaxsd(Xmm dst, Xmm a, Xmm b);               // VEX.128.66.0F38 3D /r
  // Signed dwords to unsigned words with saturation: each clamped to 0..65535.
  void vpackusdw(Xmm dst, Xmm a, Xmm b);             // VEX.128.66.0F38 2B /r
  void vpextrw(const Mem& dst, Xmm src, uint8_t lane);  // VEX.128.66.0F3A 15 /r ib
  // Quadword lanes of an xmm register from and to memory (the insert zeroes bits 128..255).
  void vpinsrq(Xmm dst, Xmm a, const Mem& src, uint8_t lane);  // VEX.128.66.0F3A.W1 22 /r ib
  void vpextrq(const Mem& dst, Xmm src, uint8_t lane);         // VEX.128.66.0F3A.W1 16 /r ib
  // The four dwords of src (register or 128 bits of memory) zero-extended to quadwords.
  void vpmovzxdq(Ymm dst, Xmm src);                  // VEX.256.66.0F38 35 /r
  void vpmovzxdq(Ymm dst, const Mem& src);
  void vpshufd(Ymm dst, Ymm src, uint8_t order);     // VEX.256.66.0F 70 /r ib: in each half
  void vpsubd(Ymm dst, Ymm a, Ymm b);                // VEX.256.66.0F FA /r
  // prefetcht0 m8 (0F 18 /1): a hint to bring the line into every cache level.
  void prefetcht0(const Mem& m) {
    rex(false, 1, m);
    byte(0x0F);
    byte(0x18);
    modRm(1, m);
  }
  // Clears the upper halves, so that SSE code after the tier pays no transition.
  void vzeroupper() {
    byte(0xC5);
    byte(0xF8);
    byte(0x77);
  }

private:
  struct LabelState {
    int pos = -1;       // -1 while unbound
    int firstUse = -1;  // the jumps waiting for it, a list through uses
  };
  struct LabelUse {
    int at;     // the displacement's offset
    int width;  // 1 or 4 bytes
    int next;
  };
  std::vector<LabelState> labels;
  std::vector<LabelUse> uses;
  int unresolved = 0;
  uint32_t knownMask = 0;  // bit r: register r holds knownValue[r]
  uint64_t knownValue[16] = {};
  // m with a known base folded into its displacement.
  Mem folded(const Mem& m);
  Reg folded(Reg r) const { return r; }
  void refer(Label target, int at, int width);
  void setDisplacement(int at, int width, int target);

  // Appends a 32-bit displacement; returns its position for later patching.
  int rel32(int32_t rel);
  // Operand-size prefix and REX for a width-generic instruction; returns whether the
  // byte form of the opcode (one less in the classic rows) is wanted.
  template <typename Rm>
  bool sizedPrefix(int bits, int regField, const Rm& rm, bool regIsByteReg);
  template <typename Rm>
  void sized(int bits, int opcode, int regField, const Rm& rm, bool regIsByteReg);
  template <typename Rm>
  void aluImmediate(AluOp op, int bits, const Rm& dst, int32_t imm, bool force32, bool isAcc);
  template <typename Rm>
  void twoByte(int bits, int opcode2, Reg dst, const Rm& src);
  void shiftCl(int digit, Reg r);
  void shiftImm(int digit, Reg r, uint8_t count);
  // prefix [REX] 0F op ModRM: the mandatory prefix must come before any REX byte.
  template <typename Rm>
  void sse(int prefix, int opcode, int regField, const Rm& rm);
  void sseShift(int opcode, int digit, Xmm dst, uint8_t count);
  // VEX prefix, opcode and ModRM. map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 = none,
  // 1 = 66, 2 = F3, 3 = F2.
  // w: VEX.W (the quadword forms), which needs the 3-byte prefix.
  template <typename Rm>
  void vex(int map, int pp, bool l256, int regField, int vvvv, int opcode, const Rm& rm,
           bool w = false);
};

}  // namespace libvelt::x86

#endif
