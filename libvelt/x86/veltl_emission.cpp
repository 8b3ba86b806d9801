// The x86-64 code of each VELTL instruction and the fixed regions of the generated
// function.
#include <initializer_list>

#include "libvelt/foundation.h"
#include "libvelt/x86/veltl_translation.h"

namespace libvelt::x86 {

namespace {

// VELTL registers a, b, c, d.
constexpr Reg kVeltlReg[4] = {edx, esi, edi, ebp};
constexpr Reg kA = edx;
constexpr Reg kF = bl;
constexpr Reg kHBase = r12, kOutBase = r13, kRBase = r14, kMBase = r15;

using namespace veltl;

// Sources of the assignment and operation rows: a, b, c, d, *b, *c, *d, N.
enum Source { kSrcA, kSrcB, kSrcC, kSrcD, kSrcStarB, kSrcStarC, kSrcStarD, kSrcN };

class InstructionEmitter {
public:
  InstructionEmitter(Emitter& e, const VeltlContext& context)
      : e(e), masks(context.masks), context(context) {}

  // and r, mask: the byte form while the mask is below 128, else the 32-bit form,
  // so a mask of all ones keeps its 32-bit immediate.
  void andMask(Reg r, uint32_t mask) {
    if (mask < 128)
      e.and_(r, static_cast<int32_t>(mask));
    else
      e.aluImm32(AluOp::And, r, mask);
  }

  // eax = masked index of *b / *c (reg = esi / edi); the value is byte [r15 + rax].
  void loadByteIndex(Reg reg) {
    e.mov(eax, reg);
    andMask(eax, masks.m);
  }
  Mem byteSource() const { return bytePtr(kMBase, rax); }
  // eax = masked index of *d; the value is dword [r12 + rax*4].
  void loadWordIndex() {
    e.mov(eax, ebp);
    andMask(eax, masks.h);
  }
  Mem wordSource() const { return dwordPtr(kHBase, rax, 4); }

  // rcx = address of *b / *c, or of *d.
  void addressByte(Reg reg) {
    e.mov(ecx, reg);
    andMask(ecx, masks.m);
    e.lea(rcx, ptr(0, kMBase, rcx, 1));
  }
  void addressWord() {
    e.mov(ecx, ebp);
    andMask(ecx, masks.h);
    e.lea(rcx, ptr(0, kHBase, rcx, 4));
  }

  // Returns an error code 0 through the exit sequence.
  void fail() { emitVeltlFail(e, context.regions); }

  void emit(const VeltlProgram& p, int i, int entry) {
    const int op = p.at(i);
    const int n = p.at(i + 1);
    if (isUndefined(op)) return fail();
    if (hasTarget(op) && op != kHalt) {
      const int to = veltlTarget(p, i);
      target = context.labels[to];
      if (context.steps.stepsLeft != 0 && to <= i) stepCost = i - to + 1;
    }
    if (op < kFirstAssignment) return emitGroup0(op, n, entry);
    if (op < kFirstOperation) return emitAssignment((op - kFirstAssignment) >> 3, op & 7, n);
    if (op <= kLastComparison) return emitOperation((op - kFirstOperation) >> 3, op & 7, n, entry);
    if (op == kLj) return emitJump();
    fail();
  }

  // Subtracts cost from the step count; leaves when it would go below zero.
  void countSteps(int cost) {
    *context.steps.counted = true;
    e.movImm(rax, context.steps.stepsLeft);
    e.alu(AluOp::Sub, qwordPtr(rax), cost);
    e.jcc32(Cond::B, context.steps.limitReached);
  }

private:
  Emitter& e;
  const VeltlMasks& masks;
  const VeltlContext& context;
  Label target;       // of a jump instruction
  int stepCost = 0;   // steps a taken jump counts: nonzero for a counted backward jump

  // "jmp" and "lj": a backward one counts its steps on the way.
  void emitJump() {
    if (stepCost != 0) countSteps(stepCost);
    e.jmp32(target);
  }

  void emitGroup0(int op, int n, int entry) {
    const int t = op >> 3, k = op & 7;
    if (t < 4) {
      const Reg r = kVeltlReg[t];
      switch (k) {
        case 0: e.xchg(r, kA); return;
        case 1: e.inc(r); return;
        case 2: e.dec(r); return;
        case 3: e.not_(r); return;
        case 4: e.xor_(r, r); return;
        default: e.mov(r, dwordPtr(kRBase, 4 * n).disp32()); return;  // X=r N
      }
    }
    if (t < 7) {
      if (k == 7) return t == 6 ? e.mov(dwordPtr(kRBase, 4 * n).disp32(), kA)  // r=a N
                                : emitConditionalJump(op, entry);
      const bool word = t == 6;
      if (word)
        addressWord();
      else
        addressByte(kVeltlReg[t - 3]);
      const Mem target = word ? dwordPtr(rcx) : bytePtr(rcx);
      switch (k) {
        case 0: e.xchg(target, word ? kA : dl); return;
        case 1: e.inc(target); return;
        case 2: e.dec(target); return;
        case 3: e.not_(target); return;
        default:
          e.xor_(eax, eax);
          e.mov(target, word ? eax : al);
          return;
      }
    }
    switch (op) {
      case kHalt:
        e.movImm(eax, kVeltlHalted);
        e.jmp32To(context.regions.exit);
        return;
      case kOut: e.call32To(context.regions.outputRoutine); return;
      case kHash:
        loadByteIndex(esi);
        e.movzx(eax, byteSource());
        e.lea(eax, ptr(0, rax, rdx, 1, 512));
        e.imul(edx, eax, 773);
        return;
      case kHashd:
        addressWord();
        e.mov(eax, dwordPtr(rcx));
        e.lea(eax, ptr(0, rax, rdx, 1, 512));
        e.imul(eax, eax, 773);
        e.mov(dwordPtr(rcx), eax);
        return;
      default: emitJump(); return;  // jmp N
    }
  }

  void emitConditionalJump(int op, int entry) {
    const int kind = entry >> 2;
    const bool jt = op == kJt;
    static constexpr Cond kTaken[4] = {Cond::NE, Cond::E, Cond::B, Cond::A};
    static constexpr Cond kNotTaken[4] = {Cond::E, Cond::NE, Cond::AE, Cond::BE};
    const Cond jump = jt ? kTaken[kind] : kNotTaken[kind];  // kind 0 tests f itself
    if (kind == 0) e.test(kF, kF);
    if (stepCost == 0) {
      e.jcc32(jump, target);
      return;
    }
    // Counting: the opposite condition skips the count and the jump.
    const Label notTaken = e.newLabel();
    e.jcc8(jt ? kNotTaken[kind] : kTaken[kind], notTaken);
    emitJump();
    e.bind(notTaken);
  }

  void emitAssignment(int t, int s, int n) {
    if (t < 4) {
      const Reg r = kVeltlReg[t];
      if (s < 4) return e.mov(r, kVeltlReg[s]);
      if (s < 6) {
        loadByteIndex(kVeltlReg[s - 3]);
        return e.movzx(r, byteSource());
      }
      if (s == 6) {
        loadWordIndex();
        return e.mov(r, wordSource());
      }
      return e.movImm(r, static_cast<uint32_t>(n));
    }
    const bool word = t == 6;
    auto address = [&] {
      if (word)
        addressWord();
      else
        addressByte(kVeltlReg[t - 3]);
    };
    const Mem target = word ? dwordPtr(rcx) : bytePtr(rcx);
    if (s < 4) {
      address();
      if (word) return e.mov(target, kVeltlReg[s]);
      if (s == kSrcA) return e.mov(target, dl);
      e.mov(eax, kVeltlReg[s]);
      return e.mov(target, al);
    }
    if (s == kSrcN) {
      address();
      return e.mov(target, n);
    }
    // A memory source is read before the target address is formed.
    if (s < 6) {
      loadByteIndex(kVeltlReg[s - 3]);
      e.movzx(eax, byteSource());
    } else {
      loadWordIndex();
      e.mov(eax, wordSource());
    }
    address();
    e.mov(target, word ? eax : al);
  }

  // An operand of the operations on a: a register or a memory source.
  struct Operand {
    bool isMem;
    Reg reg;
    Mem mem;
  };

  Operand loadSource(int s) {
    if (s < 4) return {false, kVeltlReg[s], {}};
    if (s < 6) {
      loadByteIndex(kVeltlReg[s - 3]);
      e.movzx(eax, byteSource());
      return {false, eax, {}};
    }
    loadWordIndex();
    return {true, eax, wordSource()};
  }

  void alu(AluOp op, const Operand& src) {
    if (src.isMem)
      e.alu(op, kA, src.mem);
    else
      e.alu(op, kA, src.reg);
  }

  void movFrom(Reg dst, const Operand& src) {
    if (src.isMem)
      e.mov(dst, src.mem);
    else
      e.mov(dst, src.reg);
  }

  void emitDivision(bool quotient) {
    const Label done = e.newLabel();
    e.test(ecx, ecx);
    e.cmovcc(Cond::E, kA, ecx);  // a zero divisor leaves a = 0 ...
    e.jcc8(Cond::E, done);       // ... and skips the division
    e.mov(eax, kA);
    e.xor_(edx, edx);
    e.div(ecx);
    if (quotient) e.mov(kA, eax);
    e.bind(done);
  }

  void emitOperation(int g, int s, int n, int entry) {
    static constexpr AluOp kAlu[9] = {AluOp::Add, AluOp::Sub, AluOp::Add, AluOp::Add, AluOp::Add,
                                      AluOp::And, AluOp::And, AluOp::Or,  AluOp::Xor};
    enum { kAdd, kSub, kMul, kDiv, kMod, kAnd, kAndNot, kOr, kXor, kShl, kShr, kEq, kLt, kGt };
    if (s == kSrcN) {
      switch (g) {
        case kMul: e.imul(kA, kA, n); return;
        case kDiv:
        case kMod:
          e.movImm(ecx, static_cast<uint32_t>(n));
          return emitDivision(g == kDiv);
        case kAndNot: e.and_(kA, static_cast<int32_t>(~static_cast<uint32_t>(n))); return;
        case kShl: e.shl(kA, static_cast<uint8_t>(n)); return;
        case kShr: e.shr(kA, static_cast<uint8_t>(n)); return;
        case kEq:
        case kLt:
        case kGt:
          e.aluImm32(AluOp::Cmp, kA, static_cast<uint32_t>(n));
          return emitSetFlag(g - kEq + 1, entry);
        default: e.alu(kAlu[g], kA, n); return;
      }
    }
    const Operand src = loadSource(s);
    switch (g) {
      case kMul:
        if (src.isMem)
          e.imul(kA, src.mem);
        else
          e.imul(kA, src.reg);
        return;
      case kDiv:
      case kMod:
        movFrom(ecx, src);
        return emitDivision(g == kDiv);
      case kAndNot:
        if (src.isMem || src.reg != eax) movFrom(eax, src);
        e.not_(eax);
        e.and_(kA, eax);
        return;
      case kShl:
      case kShr:
        movFrom(ecx, src);
        if (g == kShl)
          e.shl(kA);
        else
          e.shr(kA);
        return;
      case kEq:
      case kLt:
      case kGt:
        alu(AluOp::Cmp, src);
        return emitSetFlag(g - kEq + 1, entry);
      default: alu(kAlu[g], src); return;
    }
  }

  // Stores the comparison's result in f unless no later instruction reads it.
  void emitSetFlag(int kind, int entry) {
    if ((entry >> 2) != 0) return;
    static constexpr Cond kSet[4] = {Cond::E, Cond::E, Cond::B, Cond::A};
    e.setcc(kSet[kind], kF);
  }
};

}  // namespace

void emitVeltlInstruction(Emitter& e, const VeltlProgram& p, int i, int entry,
                          const VeltlContext& context) {
  InstructionEmitter(e, context).emit(p, i, entry);
}

VeltlRegions emitVeltlFixedRegions(Emitter& e, const VeltlAddresses& x) {
  VeltlRegions regions;
  const Label entry = e.newLabel();
  e.jmp32(entry);

  regions.exit = e.pos;
  // Exit: store the VELTL registers and f, restore the caller's registers.
  const uint64_t fields[5] = {x.a, x.b, x.c, x.d, x.f};
  const Reg state[5] = {edx, esi, edi, ebp, ebx};
  for (int i = 0; i < 5; ++i) {
    e.movImm(rcx, fields[i]);
    e.mov(dwordPtr(rcx), state[i]);
  }
  e.add(rsp, 56);
  for (Reg r : {r15, r14, r13, r12, rbp, rbx, rdi, rsi}) e.pop(r);
  e.ret();

  // Output routine: outBuffer[outCount++] = low byte of a; flush when full.
  regions.outputRoutine = e.pos;
  const Label flush = e.newLabel();
  e.movImm(rax, x.outBuffer);
  e.movImm(r10, x.outCount);
  e.mov(ecx, dwordPtr(r10));
  e.mov(bytePtr(rax, rcx), dl);
  e.inc(ecx);
  e.mov(dwordPtr(r10), ecx);
  e.aluImm32(AluOp::Cmp, ecx, x.outBufferSize);
  e.jcc8(Cond::E, flush);
  e.ret();
  // Flush path: the callee's home area below the four saved registers.
  e.bind(flush);
  e.sub(rsp, 72);
  e.mov(qwordPtr(rsp, 64), rdi);
  e.mov(qwordPtr(rsp, 56), rsi);
  e.mov(qwordPtr(rsp, 48), rdx);
  e.mov(qwordPtr(rsp, 40), rcx);
  e.movImm(rcx, x.machine);
  e.movImm(r11, x.flushEntry);
  e.call(r11);
  e.mov(rcx, qwordPtr(rsp, 40));
  e.mov(rdx, qwordPtr(rsp, 48));
  e.mov(rsi, qwordPtr(rsp, 56));
  e.mov(rdi, qwordPtr(rsp, 64));
  e.add(rsp, 72);
  e.ret();

  // Entry: save the callee-saved registers, load the state and the array bases.
  regions.entry = e.pos;
  e.bind(entry);
  for (Reg r : {rsi, rdi, rbx, rbp, r12, r13, r14, r15}) e.push(r);
  e.sub(rsp, 56);
  for (int i = 0; i < 5; ++i) {
    e.movImm(rax, fields[i]);
    e.mov(state[i], dwordPtr(rax));
  }
  e.movImm(kHBase, x.H);
  e.movImm(kOutBase, x.outBuffer);
  e.movImm(kRBase, x.R);
  e.movImm(kMBase, x.M);
  regions.end = e.pos;
  return regions;
}

void emitVeltlFail(Emitter& e, const VeltlRegions& regions) {
  static_assert(kVeltlFailed == 0);
  e.xor_(eax, eax);
  e.jmp32To(regions.exit);
}

void emitVeltlStepLimitExit(Emitter& e, const VeltlContext& context) {
  if (!*context.steps.counted) return;
  e.bind(context.steps.limitReached);
  e.movImm(eax, kVeltlStepLimitReached);
  e.jmp32To(context.regions.exit);
}

}  // namespace libvelt::x86
