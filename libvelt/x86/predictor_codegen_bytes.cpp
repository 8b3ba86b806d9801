// The AVX2 tier's byte coding functions: the arithmetic coder inside generated code.
#include "libvelt/predictor.h"

#ifdef VELT_HAVE_JIT

#include "libvelt/x86/predictor_codegen.h"
#include "libvelt/x86/veltl_translation.h"

namespace libvelt::x86::predictor_code {

// ---- Coding whole bytes (AVX2 tier) ------------------------------------------------
//
// Called as f(predictor, c, coding) for encoding and f(predictor, 0, coding) for
// decoding, with the Windows x64 convention. The byte's first bit has not been
// predicted yet. The function keeps the coder in registers the component code leaves
// alone: r12 = coding, r14d = low, r15d = high, and r13d = the bits of c still to code
// from its top (encoding) or the code value (decoding); from the coder to the end of
// the update r11d holds the bit's probability. It ends where the last bit
// completes the byte, without advancing the bit context: the caller runs hcomp (the
// encoder's before the call, passing the next byte's contexts in coding.next). It
// returns the byte when decoding (0 when encoding), or one of Predictor's kByte codes.

void PredictorCodeGenerator::byteFunction(bool decode) {
  const int begin = e.pos;
  const char* pass = decode ? "decode" : "encode";
  for (Reg r : {rbx, rbp, rsi, rdi, r12, r13, r14, r15}) e.push(r);
  // The fetch function's home area, which also leaves rsp 16-byte aligned at the call.
  if (decode) e.sub(rsp, 40);
  e.mov(rdi, rcx);
  e.mov(r12, r8);
  e.mov(r14d, dwordPtr(r12, CodingLayout::low));
  e.mov(r15d, dwordPtr(r12, CodingLayout::high));
  if (decode) {
    e.mov(r13d, dwordPtr(r12, CodingLayout::codeValue));
  } else {
    e.mov(r13d, edx);
    e.shl(r13d, 24);
  }
  const char* predictPass = decode ? "decode predict" : "encode predict";
  const char* updatePass = decode ? "decode update" : "encode update";
  const Label byteStart = e.newLabel();
  bind(byteStart);
  span(predictBody(begin, predictPass), predictPass, -1, 0, "exit");

  const Label next = e.newLabel();
  const Label byteEnd = e.newLabel();
  const Label exit = e.newLabel();
  const Label corrupted = e.newLabel();
  const Label inputEnd = e.newLabel();
  const Label blockStart = e.newLabel();
  bind(next);
  const int coder = e.pos;
  e.mov(r11d, eax);
  if (decode)
    decodeBitWith(corrupted, inputEnd, blockStart);
  else
    encodeBitWith();
  span(coder, pass, -1, 0, "coder");
  nextContextsKnown = !decode;
  finalProbabilityInR11 = true;
  span(updateBody(e.pos, updatePass), updatePass, -1, 0, "exit");
  finalProbabilityInR11 = false;
  nextContextsKnown = false;
  const int advance = e.pos;
  advanceWithinByte(byteEnd);
  const int predictExit = predictBody(advance, predictPass);
  e.jmp32(next);
  span(predictExit, predictPass, -1, 0, "exit");

  // eax = 2 * partialByte + bit = 256 + the byte.
  bind(byteEnd);
  const Label hcompStopped = e.newLabel();
  if (decode) {
    e.sub(eax, 256);
    if (predictor.decodesRuns()) nextByteOfRun(byteStart, exit, hcompStopped);
  } else {
    e.xor_(eax, eax);
  }
  bind(exit);
  // low and high in one store: the caller copies them as one, and a load that spans
  // two stores waits until they reach the cache instead of taking their values.
  static_assert(CodingLayout::high == CodingLayout::low + 4);
  e.shl(r15, 32);
  e.alu(AluOp::Or, r14, r15);
  e.mov(qwordPtr(r12, CodingLayout::low), r14);
  if (decode) {
    e.mov(dwordPtr(r12, CodingLayout::codeValue), r13d);
    e.add(rsp, 40);
  }
  e.vzeroupper();
  for (Reg r : {r15, r14, r13, r12, rdi, rsi, rbp, rbx}) e.pop(r);
  e.ret();
  if (!decode) return;
  for (auto [label, code] : {std::pair{corrupted, Predictor::kByteCorrupted},
                             std::pair{inputEnd, Predictor::kByteInputEnd},
                             std::pair{blockStart, Predictor::kByteBlockStart}}) {
    bind(label);
    e.movImm(eax, static_cast<uint32_t>(code));
    e.jmp32(exit);
  }
  if (!predictor.decodesRuns()) return;
  bind(hcompStopped);
  e.mov(dwordPtr(r12, CodingLayout::hcompResult), eax);
  e.movImm(eax, static_cast<uint32_t>(Predictor::kByteHcompStopped));
  e.jmp32(exit);
}

// The decoder's byte in eax: in a run (count < limit), stored at dest[count], then
// hcomp, the next byte's contexts and its end flag, and on to byteStart; else the
// function returns the byte. A run returns 0 where it ends between two bytes.
void PredictorCodeGenerator::nextByteOfRun(Label byteStart, Label exit, Label hcompStopped) {
  const int begin = e.pos;
  e.mov(ecx, dwordPtr(r12, CodingLayout::count));
  e.cmp(ecx, dwordPtr(r12, CodingLayout::limit));
  e.jcc32(Cond::AE, exit);
  e.mov(rdx, qwordPtr(r12, CodingLayout::dest));
  e.mov(bytePtr(rdx, rcx), al);
  e.inc(ecx);
  e.mov(dwordPtr(r12, CodingLayout::count), ecx);
  e.vzeroupper();
  e.mov(edx, eax);
  e.mov(rcx, qwordPtr(r12, CodingLayout::machine));
  e.mov(rax, qwordPtr(r12, CodingLayout::runHcomp));
  e.call(rax);
  e.cmp(eax, kVeltlHalted);
  e.jcc32(Cond::NE, hcompStopped);
  // What startByte does: every context from H, and a byte's first bit.
  const int n = predictor.machine->header[6];
  e.mov(rsi, qwordPtr(r12, CodingLayout::contextSource));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    e.vmovdqu(ymm0, ptr(0, rsi, 4 * i));
    e.vmovdqu(ptr(0, rdi, Layout::contexts + 4 * i).disp32(), ymm0);
  }
  for (; i < n; ++i) {
    e.mov(eax, dwordPtr(rsi, 4 * i));
    e.mov(h(i), eax);
  }
  e.mov(partialByte(), 1);
  e.mov(nibbleSlot(), 1);
  // The next byte's end flag, as the caller decodes it while it needs no input: 0,
  // by adding 1 to low, where the code value lies above low (and within high) and low
  // and high still differ in their top byte after the addition.
  e.xor_(eax, eax);
  e.mov(ecx, dwordPtr(r12, CodingLayout::count));
  e.cmp(ecx, dwordPtr(r12, CodingLayout::limit));
  e.jcc32(Cond::AE, exit);
  e.cmp(r13d, r14d);
  e.jcc32(Cond::BE, exit);
  e.cmp(r13d, r15d);
  e.jcc32(Cond::A, exit);
  e.lea(ecx, ptr(0, r14, 1));
  e.xor_(ecx, r15d);
  e.cmp(ecx, 0x1000000);
  e.jcc32(Cond::B, exit);
  e.inc(r14d);
  e.jmp32(byteStart);
  span(begin, "decode", -1, 0, "next byte");
}

// rcx = (range * (2p + 1)) >> 16, with the probability p in eax: mid less low.
static void coderSplit(Emitter& e) {
  e.lea(edx, ptr(0, rax, rax, 1, 1));
  e.mov(ecx, r15d);
  e.sub(ecx, r14d);
  e.imul(rcx, rdx);
  e.shr(rcx, 16);
}

// rcx = mid = low + (range * (2p + 1)) >> 16.
static void coderMid(Emitter& e) {
  coderSplit(e);
  e.add(ecx, r14d);
}

// high = low, low = low * 256, and low = 1 where that made it 0.
static void coderShift(Emitter& e) {
  e.shl(r15d, 8);
  e.alu(AluOp::Or, r15d, 255);
  e.shl(r14d, 8);
  e.movImm(eax, 1);
  e.test(r14d, r14d);
  e.cmovcc(Cond::E, r14d, eax);
}

// Repeats body, which shifts out the top byte, while low and high agree on it.
template <typename Body>
void whileTopByteAgrees(Emitter& e, Body body) {
  const Label shift = e.newLabel();
  const Label done = e.newLabel();
  e.bind(shift);
  e.mov(eax, r15d);
  e.xor_(eax, r14d);
  e.cmp(eax, 0x1000000);
  e.jcc32(Cond::AE, done);
  body();
  e.jmp32(shift);
  e.bind(done);
}

// Without a branch on the bit, as the encoder's own code: mispredicted branches on the
// coded bits would cost more than the moves.
void PredictorCodeGenerator::encodeBitWith() {
  coderMid(e);
  e.mov(edx, r13d);
  e.shr(edx, 31);
  e.add(r13d, r13d);
  e.lea(eax, ptr(0, rcx, 1));
  e.test(edx, edx);
  e.cmovcc(Cond::NE, r15d, ecx);
  e.cmovcc(Cond::E, r14d, eax);
  // Emit the top byte while low and high agree on it.
  whileTopByteAgrees(e, [&] {
    e.mov(eax, dwordPtr(r12, CodingLayout::emitted));
    e.mov(ebx, r15d);
    e.shr(ebx, 24);
    e.mov(bytePtr(r12, rax, 1, CodingLayout::out), bl);
    e.inc(eax);
    e.mov(dwordPtr(r12, CodingLayout::emitted), eax);
    coderShift(e);
  });
}

void PredictorCodeGenerator::decodeBitWith(Label corrupted, Label inputEnd, Label blockStart) {
  e.cmp(r13d, r15d);
  e.jcc32(Cond::A, corrupted);
  // r8d = code value - low, before the probability is known: the bit is then
  // r8d <= (range * (2p + 1)) >> 16, one step sooner than a comparison with mid.
  e.mov(r8d, r13d);
  e.sub(r8d, r14d);
  e.jcc32(Cond::B, corrupted);
  coderSplit(e);
  e.cmp(r8d, ecx);
  e.lea(ecx, ptr(0, rcx, r14, 1));
  // The bit, in ebx across the fetch calls (the convention keeps rbx). A branch, unlike
  // in the encoder: predicted well, it lets the processor go on with the update and
  // the next prediction before the comparison is known.
  const Label zero = jcc(Cond::A);
  e.movImm(ebx, 1);
  e.mov(r15d, ecx);
  const Label decided = jmp();
  bind(zero);
  e.xor_(ebx, ebx);
  e.lea(r14d, ptr(0, rcx, 1));
  bind(decided);
  whileTopByteAgrees(e, [&] {
    coderShift(e);
    e.vzeroupper();
    // r11 (the probability) in the slot above the callee's home area.
    e.mov(qwordPtr(rsp, 32), r11);
    e.mov(rcx, qwordPtr(r12, CodingLayout::source));
    e.mov(rax, qwordPtr(r12, CodingLayout::fetch));
    e.call(rax);
    e.mov(r11, qwordPtr(rsp, 32));
    e.test(eax, eax);
    e.jcc32(Cond::S, inputEnd);
    e.shl(r13d, 8);
    e.movzx(ecx, al);
    e.alu(AluOp::Or, r13d, ecx);
    // The bytes after a block start belong to the new block: read no further.
    e.test(eax, 0x100);
    e.jcc32(Cond::NE, blockStart);
  });
  e.mov(edx, ebx);
}

}  // namespace libvelt::x86::predictor_code

#endif
