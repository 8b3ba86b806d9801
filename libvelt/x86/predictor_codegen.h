// Generated x86-64 code for the predictor: the component list of the header becomes
// straight-line functions, one computing the prediction and one training the
// components on the coded bit. Parameters become immediates; all state stays in the
// predictor, addressed relative to it (rdi), so the code needs regenerating only when
// the header changes (in the AVX2 tier also the tables' addresses are immediates, or
// displacements for tables below 2 GB, and the code lives only as long as the tables
// it was made for: init discards both).
// Results equal the interpreted predictor's bit for bit.
//
// Block layout: offset 0 jumps to predict at 10, offset 5 jumps to update. Both follow
// the Windows x64 convention: predictor in rcx, bit in rdx, rbx/rbp/rsi/rdi saved by
// the prologue; rax, rcx, rdx, rbx and xmm0..5 are scratch and nothing is called.
//
// Two tiers share this generator. The baseline tier is the form above, SSE2 only,
// and its bytes are fixed. The AVX2 tier (its layout is ours):
// - Entry jumps at 0 (predict), 5 (update), 10 (step), 15 (encode a byte) and 20
//   (decode a byte); predict starts at 25. The step function trains on the bit and,
//   unless the bit completes a byte, advances the bit context and predicts the next
//   bit, returning the probability (-1 at a byte's end, where the caller runs hcomp).
//   The byte functions hold the arithmetic coder in r12..r15 and code, train and
//   predict all eight bits of a byte in one call (below, "Coding whole bytes").
// - Predict runs in two passes. The gather pass does every component's own table work
//   (slot searches, state and weight loads, the whole of CM, ICM and MATCH), which is
//   independent from component to component and so overlaps; it leaves values for the
//   second pass in Predictor::gathered. Where the model has ICMs or ISSEs the gather
//   pass comes in two forms, one with the slot searches for a nibble's start and one
//   without for the bits within a nibble, chosen by one test. The combine pass
//   computes, in order, the components that take other components' outputs, with the
//   latest output in ebp and the one before in r9d, and the mixers' inputs packed
//   eight to a register in ymm2..ymm5, shared by the mixers of one predict.
// - Registers: in predict r8d = 1 when the bit starts a nibble (the slot search is
//   due), r9d = nibbleSlot mod 16 during the gather pass; in update r8d = bit *
//   32767, r9d = nibbleSlot mod 16 and r10 = the state table's address plus the bit.
//   ymm0..ymm5 only (the upper halves are volatile in the convention; xmm6..15 stay
//   untouched), but for the byte functions, which save the caller's xmm6..8 and keep
//   the training constants there for the whole run, and the caller's xmm9 and up
//   where the ISSE groups' logistics go from the combine to the training (see
//   heldLogistic); every function ends with vzeroupper.
// - Prefetches: predict begins with every ICM and ISSE slot line at a nibble start
//   (and at a byte start the first bit's SSE rows and MIX weight sets); update ends
//   with the SSE rows and MIX weight sets of the next bit (and, a few bits into a byte,
//   the second nibble's candidate lines in the large tables). Where the next bit's
//   prediction follows in the same function, the update's exit also stores those
//   selections for it, and its gather pass leaves them out. The decoder of a large
//   model also guesses each byte from its first nibble and prefetches the next
//   byte's first lines from hcomp run on the guess ("The decoder's guess of a byte").
//
// The generator's sources: predictor_codegen.cpp lays out the block and holds the
// Predictor functions that build and call it; predictor_codegen_predict.cpp and
// predictor_codegen_update.cpp emit each component type's prediction and training (and
// the AVX2 tier's two passes and prefetches); predictor_codegen_bytes.cpp emits the
// byte coding functions. This header is their shared vocabulary: where every field
// lies, the entry points, and the generator class.
#ifndef LIBVELT_X86_PREDICTOR_CODEGEN_H
#define LIBVELT_X86_PREDICTOR_CODEGEN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "libvelt/predictor.h"
#include "libvelt/x86/emitter.h"
#include "libvelt/x86/perf_map.h"

// Internal to the generator's sources (predictor_codegen*.cpp).
namespace libvelt::x86::predictor_code {

// ---- Where everything lives: the one table of displacements from the predictor ----
static_assert(std::is_standard_layout_v<Predictor>, "fields are addressed by offsetof");
static_assert(std::is_standard_layout_v<Component>, "fields are addressed by offsetof");

struct Layout {
  static constexpr int32_t partialByte = offsetof(Predictor, partialByte);
  static constexpr int32_t nibbleSlot = offsetof(Predictor, nibbleSlot);
  static constexpr int32_t outputs = offsetof(Predictor, outputs);
  static constexpr int32_t contexts = offsetof(Predictor, contexts);
  static constexpr int32_t components = offsetof(Predictor, components);
  static constexpr int32_t stateTable = offsetof(Predictor, stateTable) + offsetof(StateTable, table);
  static constexpr int32_t matchStrengthTable = offsetof(Predictor, matchStrengthTable);
  static constexpr int32_t rateTable = offsetof(Predictor, rateTable);
  static constexpr int32_t logisticTable = offsetof(Predictor, logisticTable);
  static constexpr int32_t logitTable = offsetof(Predictor, logitTable);
  static constexpr int32_t tierConstants = offsetof(Predictor, tierConstants);
  static constexpr int32_t gathered = offsetof(Predictor, gathered);

  // Within a component record.
  static constexpr int32_t limit = offsetof(Component, limit);
  static constexpr int32_t selected = offsetof(Component, selected);
  static constexpr int32_t matchLength = offsetof(Component, matchLength);
  static constexpr int32_t matchOffset = offsetof(Component, matchOffset);
  static constexpr int32_t aux = offsetof(Component, aux);
  // The element address held by each Array.
  static constexpr int32_t counters = offsetof(Component, counters) + offsetof(Array<uint32_t>, data);
  static constexpr int32_t bytes = offsetof(Component, bytes) + offsetof(Array<uint8_t>, data);
  static constexpr int32_t weights16 =
      offsetof(Component, weights16) + offsetof(Array<uint16_t>, data);

  static constexpr int32_t component(int i) {
    return components + i * static_cast<int32_t>(sizeof(Component));
  }
};
static_assert(sizeof(Predictor) < (1u << 30), "displacements fit 32 bits");

// The byte coding functions' state, addressed from r12.
static_assert(std::is_standard_layout_v<ByteCoding>, "fields are addressed by offsetof");
struct CodingLayout {
  static constexpr int32_t low = offsetof(ByteCoding, low);
  static constexpr int32_t high = offsetof(ByteCoding, high);
  static constexpr int32_t codeValue = offsetof(ByteCoding, codeValue);
  static constexpr int32_t emitted = offsetof(ByteCoding, emitted);
  static constexpr int32_t source = offsetof(ByteCoding, source);
  static constexpr int32_t fetch = offsetof(ByteCoding, fetch);
  static constexpr int32_t out = offsetof(ByteCoding, out);
  static constexpr int32_t next = offsetof(ByteCoding, next);
  static constexpr int32_t nextByte = offsetof(ByteCoding, nextByte);
  static constexpr int32_t fetchedAhead = offsetof(ByteCoding, fetchedAhead);
  static constexpr int32_t dest = offsetof(ByteCoding, dest);
  static constexpr int32_t input = offsetof(ByteCoding, input);
  static constexpr int32_t nextAfter = offsetof(ByteCoding, nextAfter);
  static constexpr int32_t count = offsetof(ByteCoding, count);
  static constexpr int32_t limit = offsetof(ByteCoding, limit);
  static constexpr int32_t runHcomp = offsetof(ByteCoding, runHcomp);
  static constexpr int32_t machine = offsetof(ByteCoding, machine);
  static constexpr int32_t contextSource = offsetof(ByteCoding, contextSource);
  static constexpr int32_t hcompResult = offsetof(ByteCoding, hcompResult);
  static constexpr int32_t guessed = offsetof(ByteCoding, guessed);
  static constexpr int32_t guessedResult = offsetof(ByteCoding, guessedResult);
  static constexpr int32_t history = offsetof(ByteCoding, history);
};

// The decoder's guess of a byte from its first nibble (see guessNextByte): in
// Predictor::guessMemory the table of guesses, then the copy of hcomp's state.
// A guess entry holds the nibble that last followed, kGuessSeen once one has, and
// kGuessSure once the same one followed twice running; only sure entries guess.
constexpr int32_t kGuessTable = 0;
constexpr int32_t kGuessState = 16 * Predictor::kGuessRows;
constexpr int32_t kGuessSeen = 0x10, kGuessSure = 0x20;
// Whether the decoder of this model guesses (the Avx2 tier; a model large enough to
// pay for it, whose hcomp can run on a guess and be put back), and the bytes of
// guessMemory it needs.
bool decoderGuesses(const Predictor& predictor);
uint64_t guessMemoryBytes(const Predictor& predictor);

// Field operands: always with 32-bit displacements, so that an instruction's length
// does not depend on where the field happens to lie.
inline Mem field(int bits, int32_t disp) { return ptr(bits, rdi, disp).disp32(); }
inline Mem table(int bits, int32_t disp, Reg index, int scale) {
  return ptr(bits, rdi, index, scale, disp).disp32();
}
inline Mem p(int i) { return field(32, Layout::outputs + 4 * i); }
inline Mem h(int i) { return field(32, Layout::contexts + 4 * i); }
inline Mem partialByte() { return field(32, Layout::partialByte); }
inline Mem nibbleSlot() { return field(32, Layout::nibbleSlot); }
// A 64-bit number of component i's record, read and written as 32 bits.
inline Mem record(int i, int32_t member) { return field(32, Layout::component(i) + member); }
// The element address of one of component i's arrays.
inline Mem arrayData(int i, int32_t member) { return field(64, Layout::component(i) + member); }

// The byte functions' stack frame: the callees' 32-byte home area, then slots for
// what the decoder keeps across its calls. With the eight pushes and the return
// address the size leaves rsp 16-byte aligned at the calls.
constexpr int32_t kFrameProbability = 32;  // r11, the probability the coder took
constexpr int32_t kFrameBit = 40;          // a byte's last bit, until its training
constexpr int32_t kFrameSlotIndex = 48;    // its index within the nibble (r9d)
constexpr int32_t kFrameByte = 56;         // the byte
constexpr int32_t kFrameSavedXmm = 64;     // the caller's xmm6..15 that the code takes
constexpr int32_t kFrameSize = 232;

// The entry points in the block: 5-byte jumps, then the predict function.
constexpr int kUpdateEntry = 5;
constexpr int kPredictEntry = 10;
// The AVX2 tier's third jump, to the step function, its fourth and fifth, to the byte
// coding functions, and where its predict starts.
constexpr int kStepEntry = Predictor::kAvx2StepEntry;
constexpr int kEncodeByteEntry = 15;
constexpr int kDecodeByteEntry = 20;
constexpr int kAvx2PredictEntry = 25;
inline int predictEntry(CodeTier tier) { return tier == CodeTier::Avx2 ? kAvx2PredictEntry : kPredictEntry; }

// 2^bits - 1 as a 32-bit value (all ones from 32 bits on).
inline uint32_t sizeMask(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

class PredictorCodeGenerator {
public:
  PredictorCodeGenerator(Predictor& predictor, uint8_t* buffer, int capacity,
                         std::vector<CodeSpan>* spans = nullptr)
      : predictor(predictor), e(buffer, capacity), avx2(predictor.codeTier == CodeTier::Avx2),
        spans(spans) {}

  int generate();

private:
  Predictor& predictor;
  Emitter e;
  const bool avx2;  // the AVX2 tier: mixers eight weights per instruction
  // In the AVX2 tier's update the training constants (4096, 524287 and -524288 in
  // every lane) lie in roundingReg, highReg and lowReg: in the update function ymm4,
  // ymm3 and ymm2, from the first component that needs them; in the byte functions
  // ymm6..8, loaded at entry and after every call out (predict's packed inputs take
  // ymm2..5), so that no bit loads them.
  Ymm roundingReg = ymm4, highReg = ymm3, lowReg = ymm2;
  bool trainingConstantsHeld = false;
  bool trainingConstantsLoaded = false;
  void loadTrainingConstants();
  void broadcastTrainingConstants();
  // The AVX2 tier's registers, set by each function's prologue: in predict r8d = 1 at
  // the start of a nibble (else 0), in update r8d = bit * 32767; in both r9d =
  // nibbleSlot mod 16. outputBound: 2047 in predict, whose outputs' clamps branch to
  // cold stubs, 0 in update (which clamps in vector registers).
  int32_t outputBound = 0;
  // Set where the advance to the next bit has just put nibbleSlot mod 16 in r9d (the
  // update's copy, doubled plus the bit, within a nibble): tierRegisters leaves it,
  // as the state loads of the next prediction wait for it.
  bool slotIndexInR9 = false;
  // Set by the AVX2 tier's predict where its combine pass left r9d alone (one
  // combining component at most): the byte functions' update then finds the slot
  // index still there, as their coder keeps r9d.
  bool slotIndexLeftInR9 = false;
  // Set where the advance has also set r8d and prefetched the nibble's slot lines, as
  // it knows whether the next bit starts a nibble: the prediction then tests nothing.
  bool nibbleStartSet = false;
  // While the encode byte function is made: the caller may pass the next byte's
  // contexts (ByteCoding::next), whose first lines its update then prefetches.
  bool nextContextsKnown = false;
  // While an update followed by the next bit's prediction in the same function (step,
  // byte functions) is made: the update's exit, which computes the next bit's MIX and
  // SSE rows for their prefetches, stores them where the gather pass would, and the
  // gather pass then skips them. Only there: elsewhere the records after an update
  // stay as the reference leaves them.
  bool selectAhead = false;
  // With selectAhead, the first two SSEs' rows go from the update's exit to their
  // combine in r10d and r11d (free from the end of the training to the coder) instead
  // of through gathered: a store and a load less a bit for each. False: in gathered.
  bool rowHeld(int i, Reg& reg);
  // While the byte functions' update is made: r11d still holds the probability the
  // coder took, the last component's logistic, which its training then need not
  // reload and look up again (that wait lies on the chain from one bit's training to
  // the next bit's prediction wherever the component's state repeats).
  bool finalProbabilityInR11 = false;
  // While the decoder's update within a byte is made: its bit never completes the
  // byte (the byte's last bit takes another path), so no test of the byte's end.
  bool bitEndsNoByte = false;
  // Set where the update's exit has left the next partial byte in eax, which the
  // advance then need not compute again.
  bool partialByteInEax = false;
  int lastComponent() const { return predictor.machine->header[6] - 1; }
  // The element address of component i's array at member (Layout::counters, bytes or
  // weights16), into r. The baseline tier reads it from the record. The AVX2 tier
  // writes it into the code, which saves a load before every table access: init
  // discards the code whenever it allocates the tables, and the code is made after.
  // For a table below kFoldableAddresses it loads nothing: the operands on rsi then
  // carry the address as their displacement (see Emitter::know), one instruction and
  // a register fewer on every table access.
  void loadArrayAddress(Reg r, int i, int32_t member);
  // Whether loadArrayAddress names that table by displacement (AVX2 tier, below 2 GB).
  bool arrayFoldable(int i, int32_t member) const;
  // A MIX2 of 0 size bits has one weight: its index is 0 whatever the context, and
  // selected, 0 from init on, needs no store. (The AVX2 tier only: the baseline's
  // code follows the interpreter step by step.)
  bool singleWeight(const uint8_t* cp) const { return avx2 && cp[1] == 0; }
  // Table addresses that leave room for every displacement added to them (under 1 MB)
  // within the 31 bits a sign-extended displacement reaches.
  static constexpr uint64_t kFoldableAddresses = (uint64_t{1} << 31) - (uint64_t{1} << 20);
  // Where the prefetches read component i's context: h(i), or the next byte's
  // contexts at rbx.
  bool contextsAtRbx = false;
  Mem contextOf(int i) const { return contextsAtRbx ? dwordPtr(rbx, 4 * i) : h(i); }
  void tierRegisters(int32_t bound) {
    outputBound = bound;
    if (!slotIndexInR9) {
      e.mov(r9d, nibbleSlot());
      e.and_(r9d, 15);
    }
    slotIndexInR9 = false;
  }
  // Where each component's code lies, for profiles (when asked for).
  std::vector<CodeSpan>* spans;
  // A component's code (i >= 0), or the pass's own code named by what (entry, exit).
  void span(int begin, const char* pass, int i, int type, const char* what = "") {
    if (spans == nullptr) return;
    char name[80];
    if (i >= 0)
      std::snprintf(name, sizeof name, "velt %s %d %s%s", pass, i, componentName(type), what);
    else
      std::snprintf(name, sizeof name, "velt %s %s", pass, what);
    spans->push_back({begin, e.pos, name});
  }

  // Cold stubs: code off the hot path, reached by a forward branch, that moves a value
  // and jumps back. They are emitted together by emitColdStubs, after a function's
  // last instruction, so that the straight path stays dense.
  struct ColdMove {
    Label stub, back;
    Reg dst;
    uint32_t value;
  };
  std::vector<ColdMove> coldMoves;
  Label coldMove(Reg dst, uint32_t value, Label back) {
    const Label stub = e.newLabel();
    coldMoves.push_back({stub, back, dst, value});
    return stub;
  }
  void emitColdStubs() {
    for (const ColdMove& c : coldMoves) {
      e.bind(c.stub);
      e.movImm(c.dst, c.value);
      e.jmp32(c.back);
    }
    coldMoves.clear();
  }

  // Forward jumps, always in the 32-bit form.
  Label jcc(Cond cc) {
    const Label target = e.newLabel();
    e.jcc32(cc, target);
    return target;
  }
  Label jmp() {
    const Label target = e.newLabel();
    e.jmp32(target);
    return target;
  }
  void bind(Label target) { e.bind(target); }

  void prologue() {
    e.push(rbx);
    e.push(rbp);
    e.push(rsi);
    e.push(rdi);
    e.mov(rdi, rcx);
  }
  void epilogue() {
    partialByteInEax = false;
    if (avx2) e.vzeroupper();
    e.pop(rdi);
    e.pop(rsi);
    e.pop(rbp);
    e.pop(rbx);
    e.ret();
  }

  // p[i] = logit(eax): eax holds a 15-bit probability.
  void storeLogit(int i) {
    e.movsx(eax, table(16, Layout::logitTable, rax, 2));
    e.mov(p(i), eax);
  }
  // eax = logistic(p[i]).
  void loadLogistic(int i) {
    e.mov(eax, p(i));
    e.add(eax, 2048);
    e.movzx(eax, table(16, Layout::logisticTable, rax, 2));
  }
  // Update: ecx = bit * 32767 - logistic(p[i]). The AVX2 tier reads the table at
  // p[i] sign-extended, the +2048 folded into the displacement.
  void logisticError(int i) {
    if (finalProbabilityInR11 && i == lastComponent()) {
      e.mov(ecx, r8d);
      e.sub(ecx, r11d);
      return;
    }
    if (!avx2) {
      loadLogistic(i);
      targetMinus(eax);
      return;
    }
    const Mem logistic = logisticOfOutput(i);
    e.mov(ecx, r8d);
    e.movzx(eax, logistic);
    e.sub(ecx, eax);
  }
  // The AVX2 tier's operand logistic(p[i]) (16 bits): rax = p[i] sign-extended, the
  // +2048 folded into the displacement.
  Mem logisticOfOutput(int i) {
    e.movsxd(rax, p(i));
    return table(16, Layout::logisticTable + 2 * 2048, rax, 2);
  }
  // ecx = bit * 32767 - value, the bit being in ebp (the AVX2 tier keeps the product
  // in r8d throughout update).
  void targetMinus(Reg value) {
    if (avx2) {
      e.mov(ecx, r8d);
    } else {
      e.mov(ecx, ebp);
      e.shl(ecx, 15);
      e.sub(ecx, ebp);
    }
    e.sub(ecx, value);
  }
  // Clamps r to -bound-1..bound with scratch as the constant's register.
  void clampSymmetric(Reg r, Reg scratch, int32_t bound) {
    e.movImm(scratch, static_cast<uint32_t>(bound));
    e.cmp(r, scratch);
    e.cmovcc(Cond::G, r, scratch);
    e.not_(scratch);
    e.cmp(r, scratch);
    e.cmovcc(Cond::L, r, scratch);
  }
  // r = r >> shift (arithmetic), clamped to -2048..2047. In the AVX2 tier's predict
  // it branches to a cold stub that sets the bound: the value goes on as soon as it
  // is shifted, where two dependent cmovs would add two cycles to the chain from
  // component to component (on real data these clamps act a few times in a million,
  // so the branches are as good as free).
  void shiftClamp(Reg r, Reg scratch, uint8_t shift) {
    if (avx2 && outputBound == 2047) {
      e.sar(r, shift);
      const Label back = e.newLabel();
      e.cmp(r, 2047);
      e.jcc32(Cond::G, coldMove(r, 2047, back));
      e.cmp(r, -2048);
      e.jcc32(Cond::L, coldMove(r, static_cast<uint32_t>(-2048), back));
      e.bind(back);
      return;
    }
    e.sar(r, shift);
    clampSymmetric(r, scratch, 2047);
  }
  // Clamps r to 0..high with scratch as the constant's register.
  void clampUnsigned(Reg r, Reg scratch, int32_t high) {
    e.xor_(scratch, scratch);
    e.cmp(r, scratch);
    e.cmovcc(Cond::L, r, scratch);
    e.movImm(scratch, static_cast<uint32_t>(high));
    e.cmp(r, scratch);
    e.cmovcc(Cond::G, r, scratch);
  }

  // ICM and ISSE: eax = the slot's byte index in rsi's table, searched at the start
  // of each nibble and otherwise taken from aux.
  void slot(int i, int sizeBits);
  // ICM and ISSE after slot: edx = the state byte for this bit, stored in selected.
  void readState(int i);
  // ICM and ISSE in update: advances the state byte, leaving the old state in edx.
  void advanceState(int i);
  // The AVX2 tier's state byte of component i at slot eax, index r9d: [rax + r9 + the
  // table's address] where it is foldable, else eax += r9d and the byte at rsi + rax.
  Mem slotStateByte(int i);

  // The function bodies between prologue and epilogue.
  // entry: where the function's code began, for the profile's names. Returns where
  // the code that ends it (after the last component) begins.
  int predictBody(int entry, const char* pass);
  // The update of all components (then the next bit's prefetches), or of the MATCH
  // models alone, or of all others. The components' training is independent of each
  // other's, so the parts may run apart.
  enum class UpdatePart { All, Matches, AllButMatches };
  int updateBody(int begin, const char* pass, UpdatePart part = UpdatePart::All);
  void advanceWithinByte(Label byteEnd);
  // The AVX2 tier's byte coding functions (encode or decode): prologue, the first
  // bit's predict, then per bit the coder, update, advance and predict.
  void byteFunction(bool decode);
  // Codes one bit with the probability in eax: the bit to update with left in edx.
  void encodeBitWith();
  void decodeBitWith(Label corrupted, Label inputEnd, Label blockStart);
  void decodeLastBit(Label byteStart, Label exit, Label hcompStopped);
  void encodeRunByte(Label hcompStopped);
  void callHcomp();
  void runHcomp(Label stopped);
  void startByteFromH();
  void emitAgreeingBytes();

  // The AVX2 tier's predict in two passes; returns the component whose output is left
  // in eax. The gather pass leaves values for the combine pass in gathered[2i], [2i+1].
  int gatherThenCombine(const char* pass);
  void gatherIsse(int i, const uint8_t* cp);
  void gatherMix2(int i, const uint8_t* cp);
  void gatherMix(int i, const uint8_t* cp);
  void gatherSse(int i, const uint8_t* cp);
  void combineIsse(int i, const uint8_t* cp);
  void combineMix2(int i, const uint8_t* cp);
  void combineMix(int i, const uint8_t* cp);
  void combineSse(int i, const uint8_t* cp);
  void combineAvg(int i, const uint8_t* cp);
  Mem gathered(int i, int k) { return field(32, Layout::gathered + 4 * (2 * i + k)); }
  // Both of component i's words as one address.
  Mem gatheredAddress(int i) { return field(64, Layout::gathered + 8 * i); }
  // In the combine pass: the outputs of the last two combines before the current one
  // (-1: none) and the registers that hold them while it runs. The latest is in eax,
  // which the combine reads before it writes eax; an output that the next combine
  // reads too is copied to ebp or r9d first. Any other output is read from memory,
  // its store long done. inEax: the component whose output eax holds at the end.
  int latest = -1, beforeLatest = -1, inEax = -1;
  Reg latestReg = eax, beforeLatestReg = eax;
  // The ISSE gathered last, while its weight pair is still at hand (up to the first
  // combine): its address in rcx, or with the table below 2 GB its state in edx.
  int pairAtHand = -1;
  // In the AVX2 tier's gather pass: whether this form of it searches the slots (a
  // nibble's start) or finds them where the last search stored them.
  bool slotSearch = true;
  // use(p[j]) as an operand: a register where the combine pass has it, else memory.
  template <typename Use>
  void withInput(int j, Use use) {
    if (j == latest)
      use(latestReg);
    else if (j == beforeLatest)
      use(beforeLatestReg);
    else
      use(p(j));
  }
  // r = p[j].
  void input(Reg r, int j) {
    if (j == latest && latestReg.id == r.id) return;
    withInput(j, [&](const auto& value) { e.mov(r, value); });
  }
  // Mixer inputs packed eight to a register, ymm2..ymm5, shared by the mixers of one
  // predict: the first output of the eight and a bit per lane that holds its final
  // value. Packing from 32-bit loads (or registers) rather than loading eight outputs
  // at once lets each load take its value from the store that wrote it, instead of
  // waiting for a group of recent stores to reach the cache.
  struct PackedInputs {
    int first = -1;
    uint8_t lanes = 0;
  };
  PackedInputs packed[4];
  int nextPacked = 0;
  // The register holding p[first + t] in every lane t of `lanes`, packing what is missing.
  Ymm packInputs(int first, uint8_t lanes);
  void dotProductPacked(int j, int m);

  // Pieces that both forms of predict share. ICM, ISSE: the slot, the state in edx
  // (stored in selected) and rsi at the counters.
  void slotState(int i, int sizeBits);
  // MIX2: selects the weight (stored in selected) and leaves it in `to`.
  void mix2Weight(int i, const uint8_t* cp, Reg to = eax);
  template <typename Weight>
  void mix2Blend(int i, Weight weight);
  // MIX: selects the weight set (its first index in selected and eax).
  void mixSelect(int i, const uint8_t* cp);
  void mixOutput(int i);
  // SSE: ecx = the context's row of counters; eax = the input mapped to 0..1983; the
  // interpolation of the two counters eax selects in row ecx, stored as p[i].
  void sseRow(int i, const uint8_t* cp);
  void sseInputInRange();
  void sseInterpolate(int i);

  void predictCm(int i, const uint8_t* cp);
  void predictIcm(int i, const uint8_t* cp);
  void predictMatch(int i, const uint8_t* cp);
  void predictAvg(int i, const uint8_t* cp);
  void predictMix2(int i, const uint8_t* cp);
  void predictMix(int i, const uint8_t* cp);
  void dotProduct(int j, int m);
  void predictIsse(int i, const uint8_t* cp);
  void predictSse(int i, const uint8_t* cp);

  void trainCounter(int i, uint32_t mask, int32_t limit);
  void updateIcm(int i);
  void updateMatch(int i, const uint8_t* cp);
  void updateMix2(int i, const uint8_t* cp);
  void updateMix(int i, const uint8_t* cp);
  void trainMixAvx2(int j, int m);
  // AVX2 tier: at the start of a nibble, the slot lines of every ICM and ISSE at once.
  void prefetchSlots();
  // AVX2 tier, at the end of update: the SSE rows and MIX weight sets the next bit
  // selects, unless the byte is complete (hcomp is about to change the contexts).
  void prefetchNextBit();
  // Calls f(i, cp) for each component of the list.
  template <class F>
  void eachComponent(F f);
  // The count candidate slot lines of ICM or ISSE component i, from term on.
  void prefetchSlotLines(int i, int sizeBits, Reg term, int count);
  // The nibble's slot line in every ICM and ISSE table, for the term 16 * partial
  // byte in eax.
  void prefetchNibbleLines();
  // The SSE rows and MIX weight sets that the partial byte in eax selects; with
  // select, also their selections as the gather pass stores them (see selectAhead).
  void prefetchRows(bool select = false);
  // In the encode byte function, once the byte's first nibble is known: the next
  // byte's first slot lines, rows and weight sets, from ByteCoding::next where it is
  // set, and its second nibble's slot lines where ByteCoding::nextByte is known.
  void prefetchNextByte();
  // The decoder's guess (decoderGuesses): made where the first nibble is complete
  // (advanceWithinByte jumps to guessAt and the guess comes back to guessDone), taken
  // or undone at the byte's end (resolveGuess), undone where a run stops inside a byte
  // (dropGuess).
  bool guesses = false;
  bool guessInAdvance = false;
  Label guessAt, guessDone;
  void guessNextByte(Label done);
  void resolveGuess(Label hcompStopped);
  void dropGuess();
  void copyHcompState(bool restore);
  void guessEntry(Reg nibble);
  // A dword of the tier's constants, or 8 of them from index k.
  Mem tierConstant(int k) { return field(32, Layout::tierConstants + 4 * k); }
  void updateIsse(int i, const uint8_t* cp);
  // The AVX2 tier trains up to four ISSEs side by side, their weight pairs in the
  // lanes of one ymm register. A group gathers ISSEs that follow each other in the
  // update with only ICM, CM, SSE, MATCH or AVG updates between them (those use no
  // vector register); MIX and MIX2 training end a group. Each ISSE's place: its group's
  // last member (isseGroupLast) and its lane, both -1 for an ISSE trained alone.
  static constexpr int kIsseLanes = 4;
  std::vector<int> isseGroupLast, isseGroupLane;
  // Which group an ISSE's lane belongs to (0 for the first group), -1 for none.
  std::vector<int> isseGroupNumber;
  int isseGroups = 0;
  // lastAlone: the last component, where it is an ISSE, stays out of every group (its
  // error comes from r11d).
  void planIsseGroups(bool lastAlone);
  // In the byte functions, where a bit's prediction and its training lie in one call,
  // the combine of a grouped ISSE puts the logistic of its output into its lane of
  // xmm9 + its group's number, so that the training need not reload the output and
  // look it up again. xmm9..15 keep their low halves across the calls out (the
  // convention makes them the callee's to save); the function saves the caller's.
  static constexpr int kHeldLogisticGroups = 7;
  bool logisticsHeld = false;
  bool heldLogistic(int i, Xmm& reg) const {
    if (!logisticsHeld || isseGroupNumber[i] < 0 || isseGroupNumber[i] >= kHeldLogisticGroups)
      return false;
    reg = Xmm{static_cast<uint8_t>(9 + isseGroupNumber[i])};
    return true;
  }
  int heldLogisticGroups() const { return logisticsHeld ? std::min(isseGroups, kHeldLogisticGroups) : 0; }
  // src into dword lane of dst; lane 0 starts the register afresh.
  void insertLane(Xmm dst, Reg src, int lane) {
    if (lane == 0) {
      e.vmovd(dst, src);
    } else {
      e.vpinsrd(dst, dst, src, static_cast<uint8_t>(lane));
    }
  }
  // At the group's last member: the errors and inputs of all members in lanes, the
  // pairs trained at once and stored back one by one.
  void trainIsseGroup(int last);
};


template <class F>
void PredictorCodeGenerator::eachComponent(F f) {
  const uint8_t* header = &predictor.machine->header[0];
  const uint8_t* cp = header + 7;
  for (int i = 0; i < header[6]; ++i) {
    if (cp - header >= predictor.machine->compEnd || componentLength[cp[0]] == 0) return;
    f(i, cp);
    cp += componentLength[cp[0]];
  }
}

}  // namespace libvelt::x86::predictor_code

#endif
