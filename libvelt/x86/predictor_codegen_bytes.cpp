// The AVX2 tier's byte coding functions: the arithmetic coder inside generated code.
#include "libvelt/predictor.h"

#ifdef VELT_HAVE_JIT

#include "libvelt/machine.h"
#include "libvelt/x86/predictor_codegen.h"
#include "libvelt/x86/veltl_translation.h"

namespace libvelt::x86::predictor_code {

// ---- Coding whole bytes (AVX2 tier) ------------------------------------------------
//
// Called as f(predictor, 0, coding) with the Windows x64 convention. The function keeps
// the coder in registers the component code leaves alone: r12 = coding, r14d = low,
// r15d = high, and r13d = the bits of the byte still to code from its top (encoding)
// or the code value (decoding); from the coder to the end of the update r11d holds the
// bit's probability (and r9d the slot index, where predict leaves it). Both go on from
// byte to byte (a run), calling hcomp themselves:
// - encoding codes coding.input[count..limit-1], each byte after its end flag (a 0 of
//   probability 0), with hcomp run on the byte before it is coded: the coding reads
//   the contexts copied before, and prefetches the next byte's lines from H while it
//   goes on. It stops early where out might not hold another byte's output, and
//   returns 0.
// - decoding starts after the caller has decoded the first byte's end flag and, with
//   limit 0, returns the byte. In a run (count < limit) it stores the byte at
//   dest[count], runs hcomp on it and goes on while count < limit and the next end
//   flag decodes as 0 without input; it then returns the last byte.
// Both return one of Predictor's kByte codes where they stop inside a byte, or where
// hcomp stops (what it returned is left in coding.hcompResult).

// Where each byte of a run starts: at a fixed place within a 64-byte line, so that the
// loop's speed does not change with the length of the code before it (level 1
// decompression varied by up to 7 % with its start's offset).
constexpr int kLoopAlignment = 64;

void PredictorCodeGenerator::byteFunction(bool decode) {
  const int begin = e.pos;
  const char* pass = decode ? "decode" : "encode";
  for (Reg r : {rbx, rbp, rsi, rdi, r12, r13, r14, r15}) e.push(r);
  // The frame: the callees' home area and the decoder's slots (kFrameSize keeps rsp
  // 16-byte aligned at the calls).
  e.sub(rsp, kFrameSize);
  e.mov(rdi, rcx);
  e.mov(r12, r8);
  // xmm6..15 belong to the caller in this convention; the training constants take
  // xmm6..8 and the ISSE groups' logistics xmm9 on (see heldLogistic).
  logisticsHeld = true;
  planIsseGroups(true);
  const int savedRegisters = 3 + heldLogisticGroups();
  static_assert(kFrameSavedXmm + 16 * (3 + kHeldLogisticGroups) <= kFrameSize);
  const auto savedXmm = [](int k) { return ptr(0, rsp, kFrameSavedXmm + 16 * k); };
  for (uint8_t k = 0; k < savedRegisters; ++k) e.vmovdqu(savedXmm(k), Xmm{static_cast<uint8_t>(6 + k)});
  roundingReg = ymm6, highReg = ymm7, lowReg = ymm8;
  trainingConstantsHeld = true;
  broadcastTrainingConstants();
  e.mov(r14d, dwordPtr(r12, CodingLayout::low));
  e.mov(r15d, dwordPtr(r12, CodingLayout::high));
  const Label hcompStopped = e.newLabel();
  const Label runTop = e.newLabel();
  int entry = begin;  // where the first bit's predict span starts
  if (decode) {
    e.mov(r13d, dwordPtr(r12, CodingLayout::codeValue));
  } else {
    span(begin, pass, -1, 0, "entry");
    e.alignTo(kLoopAlignment);
    bind(runTop);
    encodeRunByte(hcompStopped);
    entry = e.pos;
  }
  const char* predictPass = decode ? "decode predict" : "encode predict";
  const char* updatePass = decode ? "decode update" : "encode update";
  // Where the decoder's run goes on with the next byte.
  const Label byteStart = e.newLabel();
  if (decode) e.alignTo(kLoopAlignment);
  bind(byteStart);
  span(predictBody(entry, predictPass), predictPass, -1, 0, "exit");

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
  // The decoder trains on a byte's last bit after hcomp has run on the byte, so that
  // the training fills the wait for the next byte's first lines.
  const Label lastBit = e.newLabel();
  if (decode) {
    e.cmp(partialByte(), 128);
    e.jcc32(Cond::AE, lastBit);
  }
  nextContextsKnown = !decode;
  bitEndsNoByte = decode;
  finalProbabilityInR11 = true;
  slotIndexInR9 = slotIndexLeftInR9;
  selectAhead = true;
  span(updateBody(e.pos, updatePass), updatePass, -1, 0, "exit");
  finalProbabilityInR11 = false;
  bitEndsNoByte = false;
  nextContextsKnown = false;
  const int advance = e.pos;
  guesses = decode && decoderGuesses(predictor) &&
            predictor.guessMemory.size >= guessMemoryBytes(predictor);
  if (guesses) {
    guessAt = e.newLabel();
    guessDone = e.newLabel();
  }
  guessInAdvance = guesses;
  advanceWithinByte(decode ? Label{} : byteEnd);
  guessInAdvance = false;
  const int predictExit = predictBody(advance, predictPass);
  selectAhead = false;
  e.jmp32(next);
  span(predictExit, predictPass, -1, 0, "exit");

  const int end = e.pos;
  if (decode) {
    bind(lastBit);
    decodeLastBit(byteStart, exit, hcompStopped);
  } else {
    bind(byteEnd);
    startByteFromH();
    e.xor_(eax, eax);
    e.mov(ecx, dwordPtr(r12, CodingLayout::count));
    e.inc(ecx);
    e.mov(dwordPtr(r12, CodingLayout::count), ecx);
    e.cmp(ecx, dwordPtr(r12, CodingLayout::limit));
    e.jcc32(Cond::AE, exit);
    e.cmp(dwordPtr(r12, CodingLayout::emitted), ByteCoding::kOutSize - ByteCoding::kMostOutPerByte);
    e.jcc32(Cond::A, exit);
    e.jmp32(runTop);
    span(end, pass, -1, 0, "next byte");
  }
  bind(exit);
  // low and high in one store: the caller copies them as one, and a load that spans
  // two stores waits until they reach the cache instead of taking their values.
  static_assert(CodingLayout::high == CodingLayout::low + 4);
  e.shl(r15, 32);
  e.alu(AluOp::Or, r14, r15);
  e.mov(qwordPtr(r12, CodingLayout::low), r14);
  if (decode) e.mov(dwordPtr(r12, CodingLayout::codeValue), r13d);
  for (uint8_t k = 0; k < savedRegisters; ++k) e.vmovdqu(Xmm{static_cast<uint8_t>(6 + k)}, savedXmm(k));
  e.add(rsp, kFrameSize);
  e.vzeroupper();
  for (Reg r : {r15, r14, r13, r12, rdi, rsi, rbp, rbx}) e.pop(r);
  e.ret();
  bind(hcompStopped);
  e.mov(dwordPtr(r12, CodingLayout::hcompResult), eax);
  e.movImm(eax, static_cast<uint32_t>(Predictor::kByteHcompStopped));
  e.jmp32(exit);
  emitColdStubs();
  if (!decode) return;
  if (guesses) {
    bind(guessAt);
    guessNextByte(guessDone);
  }
  // A stop inside a byte: with a guess pending, hcomp's state is put back first.
  const Label insideByte = e.newLabel();
  for (auto [label, code] : {std::pair{corrupted, Predictor::kByteCorrupted},
                             std::pair{inputEnd, Predictor::kByteInputEnd},
                             std::pair{blockStart, Predictor::kByteBlockStart}}) {
    bind(label);
    e.movImm(guesses ? r8d : eax, static_cast<uint32_t>(code));
    e.jmp32(guesses ? insideByte : exit);
  }
  if (guesses) {
    bind(insideByte);
    dropGuess();
    e.mov(eax, r8d);
    e.jmp32(exit);
  }
}

// ---- The decoder's guess of a byte (AVX2 tier, large models) -------------------------
//
// The decoder knows a byte's contexts only once the byte is complete, and the next
// byte's first slot lines are needed right then: the wait for them, which the encoder
// hides by prefetching a byte ahead, stands at the start of every decoded byte. Where
// the model is large, the decoder guesses the byte as soon as its first nibble is
// known: the second nibble is the one that last followed the same first nibble after
// the same byte and the low half of the byte before, once the same one has followed
// twice running. It saves hcomp's state, runs hcomp on the guess and prefetches the
// next byte's first lines from the H that run left. At the byte's end the run is kept
// where the guess was right; otherwise the state is put back and hcomp runs on the
// byte. Where a run stops inside the byte, the state is put back too. Only prefetches
// depend on a guess, never a result.

// Below this many components a byte's coding is too short to pay for the guess's own
// work (measured: at level 1, two components, it cost up to a tenth; levels 2 and 3,
// eight and 22 components, gained 4 to 7 %).
constexpr int kGuessLeastComponents = 8;
// H and M are copied before every guess: at most this many bytes of them.
constexpr uint64_t kGuessLargestState = 8192;

namespace {
// Whether hcomp can run on a guess and be put back: it ends on every input (no jump
// backwards), and it changes nothing but its registers, H and M (no output, no R).
bool hcompUndoable(const VeltlMachine& m) {
  const VeltlProgram program{m.header.data, m.header.size, m.progStart, m.progEnd - m.progStart + 1};
  if (program.n < 1) return false;
  Array<int32_t> codeMap(static_cast<uint64_t>(program.n));
  markReachable(program, codeMap.data);
  for (int i = 0; i < program.n; ++i) {
    if (codeMap[i] == 0) continue;
    const int op = program.at(i);
    if (op == veltl::kOut || op == veltl::kStoreR) return false;
    if (veltl::hasTarget(op) && op != veltl::kHalt && veltlTarget(program, i) <= i) return false;
  }
  return true;
}
}  // namespace

bool decoderGuesses(const Predictor& predictor) {
  const VeltlMachine& m = *predictor.machine;
  return predictor.codeTier == CodeTier::Avx2 && m.header[6] >= kGuessLeastComponents &&
         predictor.everyContextInH() && 4 * m.H.size + m.M.size <= kGuessLargestState &&
         hcompUndoable(m);
}

// The table, 64 bytes of hcomp's registers and step counts, then H and M.
uint64_t guessMemoryBytes(const Predictor& predictor) {
  const VeltlMachine& m = *predictor.machine;
  return static_cast<uint64_t>(kGuessState) + 64 + 4 * m.H.size + m.M.size;
}

// hcomp's state to the copy in guessMemory, or back (restore), through rsi, rdx,
// rax and ymm0.
void PredictorCodeGenerator::copyHcompState(bool restore) {
  VeltlMachine& m = *predictor.machine;
  uint8_t* saved = predictor.guessMemory.data + kGuessState;
  const auto from = [&](const void* field) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(field) - reinterpret_cast<uintptr_t>(&m.a));
  };
  // One copy of n bytes between [rsi + at] and [rdx + to], in the direction asked.
  const auto copy = [&](int32_t at, int32_t to, uint64_t n) {
    const auto move = [&](int bits, int32_t k) {
      const Mem field = ptr(bits, rsi, at + k), copy = ptr(bits, rdx, to + k);
      const Reg r = bits == 64 ? rax : bits == 32 ? eax : al;
      e.mov(r, restore ? copy : field);
      e.mov(restore ? field : copy, r);
    };
    int32_t k = 0;
    for (; k + 32 <= static_cast<int64_t>(n); k += 32) {
      e.vmovdqu(ymm0, restore ? ptr(0, rdx, to + k) : ptr(0, rsi, at + k));
      e.vmovdqu(restore ? ptr(0, rsi, at + k) : ptr(0, rdx, to + k), ymm0);
    }
    for (; k + 8 <= static_cast<int64_t>(n); k += 8) move(64, k);
    for (; k + 4 <= static_cast<int64_t>(n); k += 4) move(32, k);
    for (; k < static_cast<int64_t>(n); ++k) move(8, k);
  };
  e.movImm(rsi, reinterpret_cast<uint64_t>(&m.a));
  e.movImm(rdx, reinterpret_cast<uint64_t>(saved));
  copy(from(&m.stepsLeft), 0, 8);
  copy(from(&m.runGrant), 8, 8);
  int32_t to = 16;
  for (const void* r : {static_cast<const void*>(&m.a), static_cast<const void*>(&m.b),
                        static_cast<const void*>(&m.c), static_cast<const void*>(&m.d),
                        static_cast<const void*>(&m.f)}) {
    copy(from(r), to, 4);
    to += 4;
  }
  e.movImm(rsi, reinterpret_cast<uint64_t>(m.H.data));
  copy(0, 64, 4 * m.H.size);
  e.movImm(rsi, reinterpret_cast<uint64_t>(m.M.data));
  copy(0, static_cast<int32_t>(64 + 4 * m.H.size), m.M.size);
}

// rsi + rcx = the guess entry for the first nibble in the given register, after the
// bytes in coding.history (the last and the low half of the one before).
void PredictorCodeGenerator::guessEntry(Reg nibble) {
  e.movImm(rsi, reinterpret_cast<uint64_t>(predictor.guessMemory.data + kGuessTable));
  e.mov(ecx, dwordPtr(r12, CodingLayout::history));
  e.aluImm32(AluOp::And, ecx, Predictor::kGuessRows - 1);
  e.shl(ecx, 4);
  e.add(ecx, nibble);
}

// Where advanceWithinByte has completed the first nibble (r8d = r9d = 1, eax the
// partial byte times 16, rbp the bit, r10d and r11d the next bit's first two SSE rows):
// the guess, then back to done. Only a run that runs hcomp after this byte guesses
// (count < limit). Across the call r10 and r11 wait in the last bit's frame slots,
// which are free within a byte.
void PredictorCodeGenerator::guessNextByte(Label done) {
  const int begin = e.pos;
  e.setKnown({});
  const Label skip = e.newLabel();
  e.mov(qwordPtr(rsp, kFrameBit), r10);
  e.mov(qwordPtr(rsp, kFrameSlotIndex), r11);
  e.mov(ecx, dwordPtr(r12, CodingLayout::count));
  e.cmp(ecx, dwordPtr(r12, CodingLayout::limit));
  e.jcc32(Cond::AE, skip);
  e.mov(edx, partialByte());
  e.and_(edx, 15);
  guessEntry(edx);
  e.movzx(eax, bytePtr(rsi, rcx));
  e.test(eax, kGuessSure);
  e.jcc32(Cond::E, skip);
  e.and_(eax, 15);
  e.shl(edx, 4);
  e.alu(AluOp::Or, edx, eax);
  e.mov(dwordPtr(r12, CodingLayout::guessed), edx);
  copyHcompState(false);
  e.mov(edx, dwordPtr(r12, CodingLayout::guessed));
  callHcomp();
  e.mov(dwordPtr(r12, CodingLayout::guessedResult), eax);
  // The next byte's first lines and rows, from the contexts the early run left in H.
  e.movImm(rbx, reinterpret_cast<uint64_t>(predictor.machine->H.data));
  contextsAtRbx = true;
  e.movImm(eax, 16);  // 16 * the partial byte at a byte's start
  prefetchNibbleLines();
  e.movImm(eax, 1);
  prefetchRows();
  contextsAtRbx = false;
  bind(skip);
  e.mov(r10, qwordPtr(rsp, kFrameBit));
  e.mov(r11, qwordPtr(rsp, kFrameSlotIndex));
  e.movImm(r8d, 1);
  e.movImm(r9d, 1);
  e.mov(eax, partialByte());
  e.shl(eax, 4);
  e.jmp32(done);
  span(begin, "decode", -1, 0, "guess");
}

// In place of runHcomp at the byte's end (the byte in edx, and in the frame): hcomp's
// run on a right guess kept, a wrong one undone and hcomp run on the byte; then the
// byte learned for the next guesses.
void PredictorCodeGenerator::resolveGuess(Label hcompStopped) {
  const Label none = e.newLabel();
  const Label wrong = e.newLabel();
  const Label ran = e.newLabel();
  e.mov(ecx, dwordPtr(r12, CodingLayout::guessed));
  e.test(ecx, ecx);
  e.jcc32(Cond::S, none);
  e.mov(dwordPtr(r12, CodingLayout::guessed), -1);
  e.cmp(ecx, edx);
  e.jcc32(Cond::NE, wrong);
  e.mov(eax, dwordPtr(r12, CodingLayout::guessedResult));
  e.cmp(eax, kVeltlHalted);
  e.jcc32(Cond::NE, hcompStopped);
  e.jmp32(ran);
  bind(wrong);
  copyHcompState(true);
  e.mov(rdx, qwordPtr(rsp, kFrameByte));
  bind(none);
  runHcomp(hcompStopped);
  bind(ran);
  // The entry for the byte's first nibble after these bytes: sure where it held the
  // same second nibble, else that nibble, seen once.
  e.mov(rdx, qwordPtr(rsp, kFrameByte));
  e.mov(eax, edx);
  e.shr(eax, 4);
  guessEntry(eax);
  e.movzx(eax, bytePtr(rsi, rcx));
  e.mov(r8d, eax);
  e.alu(AluOp::Or, r8d, kGuessSure);
  e.and_(eax, kGuessSeen | 15);
  e.mov(r10d, edx);
  e.and_(r10d, 15);
  e.alu(AluOp::Or, r10d, kGuessSeen);
  e.cmp(eax, r10d);
  e.cmovcc(Cond::NE, r8d, r10d);
  e.mov(bytePtr(rsi, rcx), r8b);
  e.mov(eax, dwordPtr(r12, CodingLayout::history));
  e.shl(eax, 8);
  e.alu(AluOp::Or, eax, edx);
  e.mov(dwordPtr(r12, CodingLayout::history), eax);
}

// Where a run stops inside a byte: hcomp's state as it was before a guess.
void PredictorCodeGenerator::dropGuess() {
  const Label none = e.newLabel();
  e.cmp(dwordPtr(r12, CodingLayout::guessed), 0);
  e.jcc32(Cond::L, none);
  e.mov(dwordPtr(r12, CodingLayout::guessed), -1);
  copyHcompState(true);
  bind(none);
}

// hcomp on the byte in edx, through coding.runHcomp: what it returned in eax.
void PredictorCodeGenerator::callHcomp() {
  e.vzeroupper();
  e.mov(rcx, qwordPtr(r12, CodingLayout::machine));
  e.mov(rax, qwordPtr(r12, CodingLayout::runHcomp));
  e.call(rax);
  broadcastTrainingConstants();
}

// The same, on to stopped unless it halted.
void PredictorCodeGenerator::runHcomp(Label stopped) {
  callHcomp();
  e.cmp(eax, kVeltlHalted);
  e.jcc32(Cond::NE, stopped);
}

// What startByte does once hcomp has run: every context from H (whose words repeat
// where it is shorter than the component list), and a byte's first bit.
void PredictorCodeGenerator::startByteFromH() {
  const int n = predictor.machine->header[6];
  const uint64_t words = predictor.machine->H.size;
  e.mov(rsi, qwordPtr(r12, CodingLayout::contextSource));
  int i = 0;
  if (predictor.everyContextInH()) {
    for (; i + 8 <= n; i += 8) {
      e.vmovdqu(ymm0, ptr(0, rsi, 4 * i));
      e.vmovdqu(ptr(0, rdi, Layout::contexts + 4 * i).disp32(), ymm0);
    }
  }
  for (; i < n; ++i) {
    e.mov(eax, dwordPtr(rsi, static_cast<int32_t>(4 * (static_cast<uint64_t>(i) & (words - 1)))));
    e.mov(h(i), eax);
  }
  e.mov(partialByte(), 1);
  e.mov(nibbleSlot(), 1);
}

// The encoder's next byte, coding.input[count], into r13d's top: its end flag coded
// first, then hcomp run on it, with the lookahead's fields set for the coding.
void PredictorCodeGenerator::encodeRunByte(Label hcompStopped) {
  const int begin = e.pos;
  e.mov(ecx, dwordPtr(r12, CodingLayout::count));
  e.mov(rax, qwordPtr(r12, CodingLayout::input));
  e.movzx(r13d, bytePtr(rax, rcx));
  // The end flag, a 0 of probability 0: mid = low, so low becomes low + 1.
  e.inc(r14d);
  emitAgreeingBytes();
  // Whether the last byte, knowing this one, fetched its second nibble's lines.
  e.xor_(eax, eax);
  e.xor_(ecx, ecx);
  e.cmp(dwordPtr(r12, CodingLayout::nextByte), r13d);
  e.setcc(Cond::E, al);
  e.cmp(qwordPtr(r12, CodingLayout::next), 0);
  e.cmovcc(Cond::E, eax, ecx);
  e.mov(dwordPtr(r12, CodingLayout::fetchedAhead), eax);
  e.mov(edx, r13d);
  runHcomp(hcompStopped);
  // The next byte's contexts are now in H: the lookahead prefetches from there where
  // H holds them all. The byte after this one, where the input or the caller has it.
  if (predictor.everyContextInH()) {
    e.mov(rax, qwordPtr(r12, CodingLayout::contextSource));
    e.mov(qwordPtr(r12, CodingLayout::next), rax);
  }
  e.mov(ecx, dwordPtr(r12, CodingLayout::count));
  e.inc(ecx);
  e.mov(eax, dwordPtr(r12, CodingLayout::nextAfter));
  e.cmp(ecx, dwordPtr(r12, CodingLayout::limit));
  const Label last = jcc(Cond::AE);
  e.mov(rdx, qwordPtr(r12, CodingLayout::input));
  e.movzx(eax, bytePtr(rdx, rcx));
  bind(last);
  e.mov(dwordPtr(r12, CodingLayout::nextByte), eax);
  e.shl(r13d, 24);
  span(begin, "encode", -1, 0, "byte start");
}

// The decoder's last bit of a byte, decoded (the bit in edx, its probability in r11d)
// but not yet learned. Outside a run (count >= limit) it trains on it and returns the
// byte. In a run it stores the byte at dest[count], runs hcomp, takes the next byte's
// contexts and prefetches their first lines, and only then trains on the bit: its
// training needs none of what hcomp changed but the MATCH models' (which read the old
// contexts, and so train first). It then goes on to byteStart unless count has reached
// limit or the next byte's end flag needs input. The training reads partialByte and
// nibbleSlot only through r9d, saved before the byte's start resets them.
void PredictorCodeGenerator::decodeLastBit(Label byteStart, Label exit, Label hcompStopped) {
  int begin = e.pos;
  e.mov(qwordPtr(rsp, kFrameProbability), r11);
  e.mov(qwordPtr(rsp, kFrameBit), rdx);
  e.mov(r9d, nibbleSlot());
  e.and_(r9d, 15);
  e.mov(qwordPtr(rsp, kFrameSlotIndex), r9);
  bool matches = false;
  eachComponent([&](int, const uint8_t* cp) { matches = matches || cp[0] == kMatch; });
  if (matches) {
    span(begin, "decode", -1, 0, "last bit");
    slotIndexInR9 = true;
    updateBody(e.pos, "decode update", UpdatePart::Matches);
    begin = e.pos;
    e.mov(rdx, qwordPtr(rsp, kFrameBit));
  }
  e.mov(eax, partialByte());
  e.lea(eax, ptr(0, rdx, rax, 2, -256));
  e.mov(qwordPtr(rsp, kFrameByte), rax);
  e.mov(ecx, dwordPtr(r12, CodingLayout::count));
  e.cmp(ecx, dwordPtr(r12, CodingLayout::limit));
  const Label train = jcc(Cond::AE);
  e.mov(rdx, qwordPtr(r12, CodingLayout::dest));
  e.mov(bytePtr(rdx, rcx), al);
  e.inc(ecx);
  e.mov(dwordPtr(r12, CodingLayout::count), ecx);
  e.mov(edx, eax);
  if (guesses)
    resolveGuess(hcompStopped);
  else
    runHcomp(hcompStopped);
  startByteFromH();
  e.movImm(eax, 16);  // 16 * the partial byte at a byte's start
  prefetchNibbleLines();
  e.movImm(eax, 1);
  prefetchRows();
  bind(train);
  e.mov(r11, qwordPtr(rsp, kFrameProbability));
  e.mov(rdx, qwordPtr(rsp, kFrameBit));
  e.mov(r9, qwordPtr(rsp, kFrameSlotIndex));
  slotIndexInR9 = true;
  finalProbabilityInR11 = true;
  span(begin, "decode", -1, 0, "byte start");
  updateBody(e.pos, "decode update", UpdatePart::AllButMatches);
  begin = e.pos;
  finalProbabilityInR11 = false;
  // The next byte's end flag, as the caller decodes it while it needs no input: 0,
  // by adding 1 to low, where the code value lies above low (and within high) and low
  // and high still differ in their top byte after the addition.
  e.mov(rax, qwordPtr(rsp, kFrameByte));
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
  emitAgreeingBytes();
}

// Emits the top byte into coding.out while low and high agree on it.
void PredictorCodeGenerator::emitAgreeingBytes() {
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
    e.mov(qwordPtr(rsp, kFrameProbability), r11);
    e.mov(rcx, qwordPtr(r12, CodingLayout::source));
    e.mov(rax, qwordPtr(r12, CodingLayout::fetch));
    e.call(rax);
    broadcastTrainingConstants();
    e.mov(r11, qwordPtr(rsp, kFrameProbability));
    if (slotIndexLeftInR9) {
      e.mov(r9d, nibbleSlot());
      e.and_(r9d, 15);
    }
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
