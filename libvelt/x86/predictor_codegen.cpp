// Generated x86-64 code for the predictor: the component list of the header becomes
// straight-line functions, one computing the prediction and one training the
// components on the coded bit. Parameters become immediates; all state stays in the
// predictor, addressed relative to it (rdi), so the code needs regenerating only when
// the header changes. Results equal the interpreted predictor's bit for bit.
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
//   second pass in Predictor::gathered. The combine pass computes, in order, the
//   components that take other components' outputs, with the latest output in ebp and
//   the one before in r9d, and the mixers' inputs packed eight to a register in
//   ymm2..ymm5, shared by the mixers of one predict.
// - Registers: in predict r8d = 1 when the bit starts a nibble (the slot search is
//   due), r9d = nibbleSlot mod 16 during the gather pass, r10d and r11d = -2048..2047's
//   bounds; in update r8d = bit * 32767, r9d = nibbleSlot mod 16 and r10 = the state
//   table's address plus the bit. ymm0..ymm5 only (the upper halves are volatile in the
//   convention; xmm6..15 stay untouched), and every function ends with vzeroupper.
// - Prefetches: predict begins with every ICM and ISSE slot line at a nibble start
//   (and at a byte start the first bit's SSE rows and MIX weight sets); update ends
//   with the SSE rows and MIX weight sets of the next bit (and, a few bits into a byte,
//   the second nibble's candidate lines in the large tables).
#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "libvelt/predictor.h"

#ifdef VELT_HAVE_JIT
#include "libvelt/x86/emitter.h"
#include "libvelt/x86/executable.h"
#include "libvelt/x86/perf_map.h"
#endif

namespace libvelt {

// Every component type needs its case below; a new row in the type table stops the
// build here until it has one.
static_assert(kComponentTypeCount == 10);

#ifdef VELT_HAVE_JIT

namespace {

using namespace x86;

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
};

// Field operands: always with 32-bit displacements, so that an instruction's length
// does not depend on where the field happens to lie.
Mem field(int bits, int32_t disp) { return ptr(bits, rdi, disp).disp32(); }
Mem table(int bits, int32_t disp, Reg index, int scale) {
  return ptr(bits, rdi, index, scale, disp).disp32();
}
Mem p(int i) { return field(32, Layout::outputs + 4 * i); }
Mem h(int i) { return field(32, Layout::contexts + 4 * i); }
Mem partialByte() { return field(32, Layout::partialByte); }
Mem nibbleSlot() { return field(32, Layout::nibbleSlot); }
// A 64-bit number of component i's record, read and written as 32 bits.
Mem record(int i, int32_t member) { return field(32, Layout::component(i) + member); }
// The element address of one of component i's arrays.
Mem arrayData(int i, int32_t member) { return field(64, Layout::component(i) + member); }

// The entry points in the block: 5-byte jumps, then the predict function.
constexpr int kUpdateEntry = 5;
constexpr int kPredictEntry = 10;
// The AVX2 tier's third jump, to the step function, its fourth and fifth, to the byte
// coding functions, and where its predict starts.
constexpr int kStepEntry = Predictor::kAvx2StepEntry;
constexpr int kEncodeByteEntry = 15;
constexpr int kDecodeByteEntry = 20;
constexpr int kAvx2PredictEntry = 25;
int predictEntry(CodeTier tier) { return tier == CodeTier::Avx2 ? kAvx2PredictEntry : kPredictEntry; }

// 2^bits - 1 as a 32-bit value (all ones from 32 bits on).
uint32_t sizeMask(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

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
  // In the update function of the AVX2 tier: ymm2..4 hold the training constants
  // (4096, 524287 and -524288 in every lane) from the first component that needs them.
  bool trainingConstantsLoaded = false;
  void loadTrainingConstants();
  // The AVX2 tier's registers, set by each function's prologue: in predict r8d = 1 at
  // the start of a nibble (else 0), in update r8d = bit * 32767; in both r9d =
  // nibbleSlot mod 16, r10d = registerBound and r11d = -registerBound - 1 (unless the
  // bound is 0: update clamps in vector registers and leaves r10d and r11d unset).
  int32_t registerBound = 0;
  // Set where the step function has just computed nibbleSlot in ecx: tierRegisters
  // takes it from there rather than reloading the value just stored.
  bool nibbleSlotInEcx = false;
  void tierRegisters(int32_t bound) {
    registerBound = bound;
    if (nibbleSlotInEcx)
      e.mov(r9d, ecx);
    else
      e.mov(r9d, nibbleSlot());
    nibbleSlotInEcx = false;
    e.and_(r9d, 15);
    if (bound == 0) return;
    e.movImm(r10d, static_cast<uint32_t>(bound));
    e.movImm(r11d, static_cast<uint32_t>(-bound - 1));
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
    if (!avx2) {
      loadLogistic(i);
      targetMinus(eax);
      return;
    }
    e.movsxd(rax, p(i));
    e.mov(ecx, r8d);
    e.movzx(eax, table(16, Layout::logisticTable + 2 * 2048, rax, 2));
    e.sub(ecx, eax);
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
  // Clamps r to -bound-1..bound with scratch as the constant's register (the AVX2 tier
  // holds the bounds of the function's most frequent clamp in r10d and r11d).
  void clampSymmetric(Reg r, Reg scratch, int32_t bound) {
    if (avx2 && bound == registerBound) {
      e.cmp(r, r10d);
      e.cmovcc(Cond::G, r, r10d);
      e.cmp(r, r11d);
      e.cmovcc(Cond::L, r, r11d);
      return;
    }
    e.movImm(scratch, static_cast<uint32_t>(bound));
    e.cmp(r, scratch);
    e.cmovcc(Cond::G, r, scratch);
    e.not_(scratch);
    e.cmp(r, scratch);
    e.cmovcc(Cond::L, r, scratch);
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

  // The function bodies between prologue and epilogue.
  // entry: where the function's code began, for the profile's names. Returns where
  // the code that ends it (after the last component) begins.
  int predictBody(int entry, const char* pass);
  int updateBody(int begin, const char* pass);
  void advanceWithinByte(Label byteEnd);
  // The AVX2 tier's byte coding functions (encode or decode): prologue, the first
  // bit's predict, then per bit the coder, update, advance and predict.
  void byteFunction(bool decode);
  // Codes one bit with the probability in eax: the bit to update with left in edx.
  void encodeBitWith();
  void decodeBitWith(Label corrupted, Label inputEnd, Label blockStart);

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
  // In the combine pass: the latest output and the one before it, kept in ebp and r9d
  // while the next component is computed (-1: none), and the component whose output
  // eax holds at the end of the last one.
  int latest = -1, beforeLatest = -1, inEax = -1;
  // r = p[j], from a register where the combine pass has it.
  void input(Reg r, int j) {
    if (j == latest)
      e.mov(r, ebp);
    else if (j == beforeLatest)
      e.mov(r, r9d);
    else
      e.mov(r, p(j));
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
  // MIX2: selects the weight (stored in selected) and leaves it in eax.
  void mix2Weight(int i, const uint8_t* cp);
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
  // The SSE rows and MIX weight sets that the partial byte in eax selects.
  void prefetchRows();
  // A dword of the tier's constants, or 8 of them from index k.
  Mem tierConstant(int k) { return field(32, Layout::tierConstants + 4 * k); }
  void updateIsse(int i, const uint8_t* cp);
};

int PredictorCodeGenerator::generate() {
  const VeltlMachine& machine = *predictor.machine;
  const uint8_t* header = &machine.header[0];
  const int n = header[6];
  // Without components there is nothing to predict (such blocks are stored): no code,
  // which the caller reports as a failure rather than running a final step that would
  // read an output before the first.
  if (n == 0) return 0;
  // The types are checked once, before anything is emitted.
  const uint8_t* cp = header + 7;
  for (int i = 0; i < n; ++i) {
    if (cp - header >= machine.compEnd) error("comp too big");
    if (cp[0] < kConst || cp[0] > kSse) error("invalid component");
    cp += componentLength[cp[0]];
  }

  const Label predict = jmp();
  const Label update = jmp();
  const Label step = avx2 ? jmp() : Label{};
  const Label encodeByte = avx2 ? jmp() : Label{};
  const Label decodeByte = avx2 ? jmp() : Label{};
  bind(predict);
  if (e.pos != predictEntry(predictor.codeTier)) error("run JIT failed");  // the jumps at their places
  prologue();
  const int exit = predictBody(0, "predict");
  epilogue();
  span(exit, "predict", -1, 0, "exit");

  bind(update);
  const int updateBegin = e.pos;
  prologue();
  const int updateExit = updateBody(updateBegin, "update");
  epilogue();
  span(updateExit, "update", -1, 0, "exit");

  if (avx2) {
    // Update, then (within a byte) the next bit's context and prediction.
    bind(step);
    const int stepBegin = e.pos;
    prologue();
    span(updateBody(stepBegin, "step update"), "step update", -1, 0, "exit");
    const Label byteEnd = e.newLabel();
    const int advance = e.pos;
    advanceWithinByte(byteEnd);
    const int stepExit = predictBody(advance, "step predict");
    epilogue();
    span(stepExit, "step predict", -1, 0, "exit");
    bind(byteEnd);
    e.movImm(eax, 0xFFFFFFFFu);
    epilogue();

    bind(encodeByte);
    byteFunction(false);
    bind(decodeByte);
    byteFunction(true);
  }
  if (e.unresolvedJumps() != 0) error("run JIT failed");
  return e.pos;
}

// The predict function after its prologue, ending with the probability in eax.
int PredictorCodeGenerator::predictBody(int entry, const char* pass) {
  const uint8_t* header = &predictor.machine->header[0];
  const int n = header[6];
  if (avx2) {
    tierRegisters(2047);
    prefetchSlots();
  }
  span(entry, pass, -1, 0, "entry");
  int latest = -1;  // the component whose output eax holds at the end
  if (avx2) {
    latest = gatherThenCombine(pass);
  } else {
    eachComponent([&](int i, const uint8_t* cp) {
      const int begin = e.pos;
      switch (cp[0]) {
        case kConst: break;  // the output was set once by init
        case kCm: predictCm(i, cp); break;
        case kIcm: predictIcm(i, cp); break;
        case kMatch: predictMatch(i, cp); break;
        case kAvg: predictAvg(i, cp); break;
        case kMix2: predictMix2(i, cp); break;
        case kMix: predictMix(i, cp); break;
        case kIsse: predictIsse(i, cp); break;
        case kSse: predictSse(i, cp); break;
      }
      span(begin, pass, i, cp[0]);
    });
  }
  // The probability: logistic(p[n - 1]).
  const int final = e.pos;
  if (latest == n - 1) {
    e.add(eax, 2048);
    e.movzx(eax, table(16, Layout::logisticTable, rax, 2));
  } else {
    loadLogistic(n - 1);
  }
  return final;
}

// The update function after its prologue, the bit in edx.
int PredictorCodeGenerator::updateBody(int begin, const char* pass) {
  trainingConstantsLoaded = false;
  e.mov(rbp, rdx);
  if (avx2) {
    tierRegisters(0);
    e.imul(r8d, ebp, 32767);
    // The next states for this bit: r10 + 4 * state (from ebp, as the convention leaves
    // the upper half of rdx undefined).
    e.mov(r10d, ebp);
    e.lea(r10, ptr(0, rdi, r10, 1, Layout::stateTable));
  }
  span(begin, pass, -1, 0, "entry");
  eachComponent([&](int i, const uint8_t* cp) {
    const int start = e.pos;
    switch (cp[0]) {
      case kConst:
      case kAvg: break;  // nothing to learn
      case kCm: trainCounter(i, sizeMask(cp[1]), cp[2] * 4); break;
      case kIcm: updateIcm(i); break;
      case kMatch: updateMatch(i, cp); break;
      case kMix2: updateMix2(i, cp); break;
      case kMix: updateMix(i, cp); break;
      case kIsse: updateIsse(i, cp); break;
      case kSse: trainCounter(i, sizeMask(cp[1] + 5), cp[4] * 4); break;
    }
    span(start, pass, i, cp[0]);
  });
  const int exit = e.pos;
  if (avx2) prefetchNextBit();
  return exit;
}

// After the update, the bit in ebp: partialByte and nibbleSlot move on to the next bit
// as the reference does, unless the bit completes the byte, which jumps to byteEnd with
// both unchanged (the caller then runs hcomp).
void PredictorCodeGenerator::advanceWithinByte(Label byteEnd) {
  e.mov(eax, partialByte());
  e.lea(eax, ptr(0, rbp, rax, 2));
  e.cmp(eax, 256);
  e.jcc32(Cond::AE, byteEnd);
  e.mov(partialByte(), eax);
  e.mov(ecx, nibbleSlot());
  e.cmp(eax, 16);
  const Label withinNibble = jcc(Cond::B);
  e.cmp(eax, 32);
  const Label withinSecondNibble = jcc(Cond::AE);
  // The first nibble is complete: it moves above the slot byte index.
  e.and_(ecx, 15);
  e.shl(ecx, 5);
  e.mov(edx, ebp);
  e.shl(edx, 4);
  e.alu(AluOp::Or, ecx, edx);
  e.alu(AluOp::Or, ecx, 1);
  const Label done = jmp();
  bind(withinNibble);
  bind(withinSecondNibble);
  e.mov(edx, ecx);
  e.and_(ecx, 0x1F0);
  e.lea(edx, ptr(0, rbp, rdx, 2));
  e.and_(edx, 15);
  e.alu(AluOp::Or, ecx, edx);
  bind(done);
  e.mov(nibbleSlot(), ecx);
  nibbleSlotInEcx = true;
}

// ---- Coding whole bytes (AVX2 tier) ------------------------------------------------
//
// Called as f(predictor, c, coding) for encoding and f(predictor, 0, coding) for
// decoding, with the Windows x64 convention. The byte's first bit has not been
// predicted yet. The function keeps the coder in registers the component code leaves
// alone: r12 = coding, r14d = low, r15d = high, and r13d = the bits of c still to code
// from its top (encoding) or the code value (decoding). It ends where the last bit
// completes the byte, without advancing the bit context: the caller runs hcomp. It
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
  span(predictBody(begin, predictPass), predictPass, -1, 0, "exit");

  const Label next = e.newLabel();
  const Label byteEnd = e.newLabel();
  const Label exit = e.newLabel();
  const Label corrupted = e.newLabel();
  const Label inputEnd = e.newLabel();
  const Label blockStart = e.newLabel();
  bind(next);
  const int coder = e.pos;
  if (decode)
    decodeBitWith(corrupted, inputEnd, blockStart);
  else
    encodeBitWith();
  span(coder, pass, -1, 0, "coder");
  span(updateBody(e.pos, updatePass), updatePass, -1, 0, "exit");
  const int advance = e.pos;
  advanceWithinByte(byteEnd);
  const int predictExit = predictBody(advance, predictPass);
  e.jmp32(next);
  span(predictExit, predictPass, -1, 0, "exit");

  // eax = 2 * partialByte + bit = 256 + the byte.
  bind(byteEnd);
  if (decode)
    e.sub(eax, 256);
  else
    e.xor_(eax, eax);
  bind(exit);
  e.mov(dwordPtr(r12, CodingLayout::low), r14d);
  e.mov(dwordPtr(r12, CodingLayout::high), r15d);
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
}

// rcx = mid = low + (range * (2p + 1)) >> 16, with the probability p in eax.
static void coderMid(Emitter& e) {
  e.lea(edx, ptr(0, rax, rax, 1, 1));
  e.mov(ecx, r15d);
  e.sub(ecx, r14d);
  e.imul(rcx, rdx);
  e.shr(rcx, 16);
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
  const Label shift = e.newLabel();
  const Label done = e.newLabel();
  bind(shift);
  e.mov(eax, r15d);
  e.xor_(eax, r14d);
  e.cmp(eax, 0x1000000);
  e.jcc32(Cond::AE, done);
  e.mov(eax, dwordPtr(r12, CodingLayout::emitted));
  e.mov(ebx, r15d);
  e.shr(ebx, 24);
  e.mov(bytePtr(r12, rax, 1, CodingLayout::out), bl);
  e.inc(eax);
  e.mov(dwordPtr(r12, CodingLayout::emitted), eax);
  coderShift(e);
  e.jmp32(shift);
  bind(done);
}

void PredictorCodeGenerator::decodeBitWith(Label corrupted, Label inputEnd, Label blockStart) {
  e.cmp(r13d, r14d);
  e.jcc32(Cond::B, corrupted);
  e.cmp(r13d, r15d);
  e.jcc32(Cond::A, corrupted);
  coderMid(e);
  // The bit, in ebx across the fetch calls (the convention keeps rbx). A branch, unlike
  // in the encoder: predicted well, it lets the processor go on with the update and
  // the next prediction before the comparison is known.
  e.cmp(r13d, ecx);
  const Label zero = jcc(Cond::A);
  e.movImm(ebx, 1);
  e.mov(r15d, ecx);
  const Label decided = jmp();
  bind(zero);
  e.xor_(ebx, ebx);
  e.lea(r14d, ptr(0, rcx, 1));
  bind(decided);
  const Label shift = e.newLabel();
  const Label done = e.newLabel();
  bind(shift);
  e.mov(eax, r15d);
  e.xor_(eax, r14d);
  e.cmp(eax, 0x1000000);
  e.jcc32(Cond::AE, done);
  coderShift(e);
  e.vzeroupper();
  e.mov(rcx, qwordPtr(r12, CodingLayout::source));
  e.mov(rax, qwordPtr(r12, CodingLayout::fetch));
  e.call(rax);
  e.test(eax, eax);
  e.jcc32(Cond::S, inputEnd);
  e.shl(r13d, 8);
  e.movzx(ecx, al);
  e.alu(AluOp::Or, r13d, ecx);
  // The bytes after a block start belong to the new block: read no further.
  e.test(eax, 0x100);
  e.jcc32(Cond::NE, blockStart);
  e.jmp32(shift);
  bind(done);
  e.mov(edx, ebx);
}

// ---- Predict ----------------------------------------------------------------------

void PredictorCodeGenerator::predictCm(int i, const uint8_t* cp) {
  e.mov(eax, h(i));
  e.xor_(eax, nibbleSlot());
  e.aluImm32(AluOp::And, eax, sizeMask(cp[1]));
  e.mov(record(i, Layout::selected), eax);
  e.mov(rsi, arrayData(i, Layout::counters));
  e.mov(eax, dwordPtr(rsi, rax, 4));
  e.shr(eax, 17);
  storeLogit(i);
}

void PredictorCodeGenerator::slot(int i, int sizeBits) {
  const uint8_t shift = static_cast<uint8_t>(sizeBits + 2);
  // 64 * 2^sizeBits - 16, truncated to 32 bits like the index it masks.
  const uint32_t slotMask = static_cast<uint32_t>((uint64_t{64} << sizeBits) - 16);

  Label known;
  if (avx2) {
    // r8d tells whether this bit starts a nibble.
    e.test(r8d, r8d);
    const Label search = jcc(Cond::NE);
    e.mov(eax, record(i, Layout::aux));
    known = jmp();
    bind(search);
    e.mov(ecx, partialByte());
  } else {
    e.mov(eax, partialByte());
    e.mov(ecx, eax);
    e.cmp(eax, 1);
    const Label atStart = jcc(Cond::E);
    e.and_(eax, 0xF0);
    e.cmp(eax, 0x10);
    const Label atSecondNibble = jcc(Cond::E);
    e.mov(eax, record(i, Layout::aux));
    known = jmp();
    bind(atStart);
    bind(atSecondNibble);
  }
  // ecx = context + 16 * partialByte; check = its bits above the index.
  e.shl(ecx, 4);
  e.add(ecx, h(i));
  e.mov(eax, ecx);
  e.shr(ecx, shift);
  e.aluImm32(AluOp::And, ecx, 255);
  e.shl(eax, 4);
  e.aluImm32(AluOp::And, eax, slotMask);
  // A slot whose check byte matches: h0, h1 = h0 ^ 16, h2 = h0 ^ 32.
  e.cmp(cl, bytePtr(rsi, rax));
  const Label found0 = jcc(Cond::E);
  e.xor_(eax, 16);
  e.cmp(cl, bytePtr(rsi, rax));
  const Label found1 = jcc(Cond::E);
  e.xor_(eax, 48);
  e.cmp(cl, bytePtr(rsi, rax));
  const Label found2 = jcc(Cond::E);

  // None matches: replace the one whose first-bit state is lowest (h0 on ties, then h1).
  e.xor_(eax, 32);                               // h0
  e.movzx(edx, bytePtr(rsi, rax, 1, 1));         // its first-bit state
  e.xor_(eax, 16);                               // h1
  e.cmp(dl, bytePtr(rsi, rax, 1, 1));
  const Label h0AboveH1 = jcc(Cond::A);
  e.xor_(eax, 48);                               // h2
  e.cmp(dl, bytePtr(rsi, rax, 1, 1));
  const Label h0AboveH2 = jcc(Cond::A);
  e.xor_(eax, 32);                               // h0 wins
  const Label replace0 = jmp();
  bind(h0AboveH2);
  e.xor_(eax, 48);                               // back to h1
  bind(h0AboveH1);
  e.movzx(edx, bytePtr(rsi, rax, 1, 1));         // h1's state
  e.xor_(eax, 48);                               // h2
  e.cmp(dl, bytePtr(rsi, rax, 1, 1));
  const Label h2Wins = jcc(Cond::AE);
  e.xor_(eax, 48);                               // h1 is below h2
  bind(h2Wins);
  bind(replace0);
  // The check value with three zero bytes, then twelve more zeros: a fresh slot.
  e.mov(dwordPtr(rsi, rax), ecx);
  e.mov(dwordPtr(rsi, rax, 1, 4), 0);
  e.mov(dwordPtr(rsi, rax, 1, 8), 0);
  e.mov(dwordPtr(rsi, rax, 1, 12), 0);
  bind(found0);
  bind(found1);
  bind(found2);
  e.mov(record(i, Layout::aux), eax);
  bind(known);
}

void PredictorCodeGenerator::readState(int i) {
  if (avx2) {
    e.add(eax, r9d);  // nibbleSlot mod 16
  } else {
    e.mov(edx, nibbleSlot());
    e.and_(edx, 15);
    e.add(eax, edx);
  }
  e.movzx(edx, bytePtr(rsi, rax));
  e.mov(record(i, Layout::selected), edx);
}

void PredictorCodeGenerator::slotState(int i, int sizeBits) {
  e.mov(rsi, arrayData(i, Layout::bytes));
  slot(i, sizeBits);
  readState(i);
  e.mov(rsi, arrayData(i, Layout::counters));
}

void PredictorCodeGenerator::predictIcm(int i, const uint8_t* cp) {
  slotState(i, cp[1]);
  e.mov(eax, dwordPtr(rsi, rdx, 4));
  e.shr(eax, 8);
  storeLogit(i);
}

void PredictorCodeGenerator::predictMatch(int i, const uint8_t* cp) {
  e.mov(rsi, arrayData(i, Layout::bytes));
  e.cmp(record(i, Layout::matchLength), 0);
  const Label matching = jcc(Cond::NE);
  e.mov(p(i), 0);
  const Label done = jmp();

  bind(matching);
  // The predicted bit: bit 7 - selected of the byte matchOffset back.
  e.movImm(ecx, 7);
  e.sub(ecx, record(i, Layout::selected));
  e.mov(eax, record(i, Layout::limit));
  e.sub(eax, record(i, Layout::matchOffset));
  e.aluImm32(AluOp::And, eax, sizeMask(cp[2]));
  e.movzx(eax, bytePtr(rsi, rax));
  e.shr(eax);
  e.and_(eax, 1);
  e.mov(record(i, Layout::aux), eax);
  e.mov(edx, eax);
  e.mov(ecx, record(i, Layout::matchLength));
  e.mov(eax, table(32, Layout::matchStrengthTable, rcx, 4));
  e.test(edx, edx);
  const Label predictsZero = jcc(Cond::E);
  e.neg(eax);
  bind(predictsZero);
  e.and_(eax, 0x7FFF);
  storeLogit(i);
  bind(done);
}

void PredictorCodeGenerator::predictAvg(int i, const uint8_t* cp) {
  // (p[j] * w + p[k] * (256 - w)) >> 8 as ((p[j] - p[k]) * w >> 8) + p[k].
  e.mov(eax, p(cp[1]));
  e.sub(eax, p(cp[2]));
  e.imul(eax, eax, cp[3]);
  e.sar(eax, 8);
  e.add(eax, p(cp[2]));
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::mix2Weight(int i, const uint8_t* cp) {
  e.mov(eax, partialByte());
  e.and_(eax, cp[5]);
  e.add(eax, h(i));
  e.aluImm32(AluOp::And, eax, sizeMask(cp[1]));
  e.mov(record(i, Layout::selected), eax);
  e.mov(rsi, arrayData(i, Layout::weights16));
  e.movzx(eax, wordPtr(rsi, rax, 2));
}

// (w * p[j] + (65536 - w) * p[k]) >> 16 as ((p[j] - p[k]) * w + (p[k] << 16)) >> 16,
// with p[j] in ecx and p[k] in edx; the result in ecx.
template <typename Weight>
void PredictorCodeGenerator::mix2Blend(int i, Weight weight) {
  e.sub(ecx, edx);
  e.imul(ecx, weight);
  e.shl(edx, 16);
  e.add(ecx, edx);
  e.sar(ecx, 16);
  e.mov(p(i), ecx);
}

void PredictorCodeGenerator::predictMix2(int i, const uint8_t* cp) {
  mix2Weight(i, cp);
  e.mov(ecx, p(cp[2]));
  e.mov(edx, p(cp[3]));
  mix2Blend(i, eax);
}

void PredictorCodeGenerator::mixSelect(int i, const uint8_t* cp) {
  e.mov(eax, partialByte());
  e.and_(eax, cp[5]);
  e.add(eax, h(i));
  e.aluImm32(AluOp::And, eax, sizeMask(cp[1]));
  e.imul(eax, eax, cp[3]);
  e.mov(record(i, Layout::selected), eax);
}

// p[i] = the dot product in eax >> 8, clamped.
void PredictorCodeGenerator::mixOutput(int i) {
  e.sar(eax, 8);
  clampSymmetric(eax, ecx, 2047);
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::predictMix(int i, const uint8_t* cp) {
  mixSelect(i, cp);
  e.mov(rsi, arrayData(i, Layout::counters));
  e.lea(rsi, qwordPtr(rsi, rax, 4));
  dotProduct(cp[2], cp[3]);
  mixOutput(i);
}

// eax = sum over t < m of (W[t] >> 8) * p[j + t], W at rsi, eight terms at a time:
// weights and inputs both fit 16 bits, so pmaddwd forms the products exactly.
void PredictorCodeGenerator::dotProduct(int j, int m) {
  for (int g = 0; 8 * g < m; ++g) {
    const int r = m - 8 * g < 8 ? m - 8 * g : 8;
    e.movdqu(xmm1, ptr(0, rsi, 32 * g));
    if (r > 3) e.movdqu(xmm2, ptr(0, rsi, 32 * g + 16));
    e.psrad(xmm1, 8);
    if (r > 3) e.psrad(xmm2, 8);
    e.packssdw(xmm1, xmm2);
    e.movdqu(xmm3, p(j + 8 * g));
    if (r > 3) e.movdqu(xmm4, p(j + 8 * g + 4));
    e.packssdw(xmm3, xmm4);
    if (r < 8) {
      // Keep the first r weights; whatever the other words hold then counts for nothing.
      e.pcmpeqd(xmm5, xmm5);
      e.psrldq(xmm5, static_cast<uint8_t>(16 - 2 * r));
      e.pand(xmm1, xmm5);
    }
    if (g == 0) {
      e.movdqu(xmm0, xmm1);
      e.pmaddwd(xmm0, xmm3);
    } else {
      e.movdqu(xmm2, xmm1);
      e.pmaddwd(xmm2, xmm3);
      e.paddd(xmm0, xmm2);
    }
  }
  e.movdqu(xmm1, xmm0);
  e.psrldq(xmm1, 8);
  e.paddd(xmm0, xmm1);
  e.movdqu(xmm1, xmm0);
  e.psrldq(xmm1, 4);
  e.paddd(xmm0, xmm1);
  e.movd(eax, xmm0);
}

void PredictorCodeGenerator::predictIsse(int i, const uint8_t* cp) {
  slotState(i, cp[1]);
  // (w0 * p[j] + w1 * 64) >> 16 with the weight pair of the state.
  e.mov(eax, p(cp[2]));
  e.imul(eax, dwordPtr(rsi, rdx, 8));
  e.mov(ecx, dwordPtr(rsi, rdx, 8, 4));
  e.shl(ecx, 6);
  e.add(eax, ecx);
  e.sar(eax, 16);
  clampSymmetric(eax, ecx, 2047);
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::sseRow(int i, const uint8_t* cp) {
  e.mov(ecx, h(i));
  e.add(ecx, partialByte());
  e.aluImm32(AluOp::And, ecx, sizeMask(cp[1]));
  e.shl(ecx, 5);
}

void PredictorCodeGenerator::sseInputInRange() {
  e.aluImm32(AluOp::Add, eax, 992);
  clampUnsigned(eax, edx, 1983);
}

void PredictorCodeGenerator::predictSse(int i, const uint8_t* cp) {
  sseRow(i, cp);
  e.mov(eax, p(cp[2]));
  sseInputInRange();
  sseInterpolate(i);
}

void PredictorCodeGenerator::sseInterpolate(int i) {
  e.mov(edx, eax);
  e.and_(edx, 63);
  e.shr(eax, 6);
  e.add(ecx, eax);
  e.mov(rsi, arrayData(i, Layout::counters));
  e.mov(eax, dwordPtr(rsi, rcx, 4));
  e.mov(ebx, dwordPtr(rsi, rcx, 4, 4));
  // The nearer of the two counters is the one trained.
  e.cmp(edx, 32);
  e.sbb(ecx, -1);
  e.mov(record(i, Layout::selected), ecx);
  // (hi * w + lo * (64 - w)) >> 13 on the 22-bit probabilities.
  e.shr(eax, 10);
  e.shr(ebx, 10);
  e.sub(ebx, eax);
  e.imul(ebx, edx);
  e.shl(eax, 6);
  e.add(eax, ebx);
  e.shr(eax, 13);
  storeLogit(i);
}

// ---- The AVX2 tier's predict in two passes -----------------------------------------

int PredictorCodeGenerator::gatherThenCombine(const char* pass) {
  // Gather: each component's own work. CM, ICM and MATCH are complete here.
  eachComponent([&](int i, const uint8_t* cp) {
    const int begin = e.pos;
    switch (cp[0]) {
      case kConst:
      case kAvg: break;
      case kCm: predictCm(i, cp); break;
      case kIcm: predictIcm(i, cp); break;
      case kMatch: predictMatch(i, cp); break;
      case kMix2: gatherMix2(i, cp); break;
      case kMix: gatherMix(i, cp); break;
      case kIsse: gatherIsse(i, cp); break;
      case kSse: gatherSse(i, cp); break;
    }
    span(begin, pass, i, cp[0]);
  });
  // Combine: in order, as each needs the outputs before it. Every output is stored;
  // the latest two also stay in registers for the components right after.
  latest = beforeLatest = inEax = -1;
  for (PackedInputs& group : packed) group = PackedInputs{};
  nextPacked = 0;
  eachComponent([&](int i, const uint8_t* cp) {
    const int type = cp[0];
    if (type == kAvg || type == kMix2 || type == kMix || type == kIsse || type == kSse) {
      const int begin = e.pos;
      // The latest output moves to ebp and the one before to r9d (free once the slots
      // are found), so that eax is free.
      if (latest >= 0) e.mov(r9d, ebp);
      if (inEax >= 0) e.mov(ebp, eax);
      beforeLatest = latest;
      latest = inEax;
      switch (type) {
        case kAvg: combineAvg(i, cp); break;
        case kMix2: combineMix2(i, cp); break;
        case kMix: combineMix(i, cp); break;
        case kIsse: combineIsse(i, cp); break;
        case kSse: combineSse(i, cp); break;
      }
      inEax = i;
      span(begin, pass, i, type, " combine");
    }
  });
  return inEax;
}

void PredictorCodeGenerator::gatherIsse(int i, const uint8_t* cp) {
  slotState(i, cp[1]);
  // The state's weight pair: w0, and w1 * 64 ready to add.
  e.mov(ecx, dwordPtr(rsi, rdx, 8));
  e.mov(gathered(i, 0), ecx);
  e.mov(ecx, dwordPtr(rsi, rdx, 8, 4));
  e.shl(ecx, 6);
  e.mov(gathered(i, 1), ecx);
}

void PredictorCodeGenerator::combineIsse(int i, const uint8_t* cp) {
  // (w0 * p[j] + w1 * 64) >> 16, clamped.
  input(eax, cp[2]);
  e.imul(eax, gathered(i, 0));
  e.add(eax, gathered(i, 1));
  e.sar(eax, 16);
  clampSymmetric(eax, ecx, 2047);
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::gatherMix2(int i, const uint8_t* cp) {
  mix2Weight(i, cp);
  e.mov(gathered(i, 0), eax);
}

void PredictorCodeGenerator::combineMix2(int i, const uint8_t* cp) {
  input(ecx, cp[2]);
  input(edx, cp[3]);
  mix2Blend(i, gathered(i, 0));
  e.mov(eax, ecx);
}

void PredictorCodeGenerator::gatherMix(int i, const uint8_t* cp) { mixSelect(i, cp); }

void PredictorCodeGenerator::combineMix(int i, const uint8_t* cp) {
  e.mov(rsi, arrayData(i, Layout::counters));
  e.mov(ecx, record(i, Layout::selected));
  e.lea(rsi, qwordPtr(rsi, rcx, 4));
  dotProductPacked(cp[2], cp[3]);
  mixOutput(i);
}

Ymm PredictorCodeGenerator::packInputs(int first, uint8_t lanes) {
  int k = 0;
  while (k < 4 && packed[k].first != first) ++k;
  if (k == 4) {
    k = nextPacked;
    nextPacked = (nextPacked + 1) % 4;
    packed[k] = PackedInputs{first, 0};
  }
  const Ymm y{static_cast<uint8_t>(2 + k)};
  const uint8_t have = packed[k].lanes;
  const uint8_t missing = lanes & ~have;
  for (int half = 0; half < 2; ++half) {
    const int want = (missing >> (4 * half)) & 15;
    if (want == 0) continue;
    const bool kept = ((have >> (4 * half)) & 15) != 0;
    // A 128-bit write clears the upper half: the lower half is built in place only
    // while the upper holds nothing; otherwise, like the upper, in xmm1 (free until
    // the product is loaded), then put in place. A fresh half starts from zero, which
    // also breaks any wait on the register's last use.
    const bool inPlace = half == 0 && (have & 0xF0) == 0;
    const Xmm x{inPlace ? y.id : uint8_t{1}};
    if (!kept)
      e.vpxor(x, x, x);
    else if (!inPlace)
      e.vextracti128(x, y, static_cast<uint8_t>(half));
    for (int t = 0; t < 4; ++t) {
      if ((want >> t & 1) == 0) continue;
      const int j = first + 4 * half + t;
      if (j == latest)
        e.vpinsrd(x, x, ebp, static_cast<uint8_t>(t));
      else if (j == beforeLatest)
        e.vpinsrd(x, x, r9d, static_cast<uint8_t>(t));
      else
        e.vpinsrd(x, x, p(j), static_cast<uint8_t>(t));
    }
    if (!inPlace) e.vinserti128(y, y, x, static_cast<uint8_t>(half));
  }
  packed[k].lanes = have | missing;
  return y;
}

// The AVX2 dot product over packed inputs: eax = sum over t < m of (W[t] >> 8) * p[j + t],
// W at rsi, each product exact in 32 bits as the interpreter forms it. The latest two
// outputs, just computed, enter as scalar terms added at the end, so the vector part
// need not wait for them; their lanes, and those past the m-th, are set to zero after
// the multiplication.
void PredictorCodeGenerator::dotProductPacked(int j, int m) {
  std::vector<int> late;
  for (int t : {latest, beforeLatest})
    if (t >= j && t < j + m && m > 1) late.push_back(t);
  for (int g = 0; 8 * g < m; ++g) {
    const int r = m - 8 * g < 8 ? m - 8 * g : 8;
    uint8_t lanes = static_cast<uint8_t>((1u << r) - 1);
    for (int t : late)
      if (t >= j + 8 * g && t < j + 8 * g + 8) lanes &= static_cast<uint8_t>(~(1u << (t - j - 8 * g)));
    const Ymm product = g == 0 ? ymm0 : ymm1;
    if (lanes == 0) {
      // Nothing but late inputs here: the group adds nothing to the vector part.
      if (g == 0) e.vpxor(xmm0, xmm0, xmm0);
      continue;
    }
    const Ymm inputs = packInputs(j + 8 * g, lanes);
    e.vmovdqu(product, ptr(0, rsi, 32 * g));
    e.vpsrad(product, product, 8);
    e.vpmulld(product, product, inputs);
    if (lanes != 0xFF) e.vpblendd(product, product, tierConstant(16), static_cast<uint8_t>(~lanes));
    if (g > 0) e.vpaddd(ymm0, ymm0, ymm1);
  }
  e.vextracti128(xmm1, ymm0, 1);
  e.vpaddd(xmm0, xmm0, xmm1);
  e.vpshufd(xmm1, xmm0, 0x4E);
  e.vpaddd(xmm0, xmm0, xmm1);
  e.vpshufd(xmm1, xmm0, 0xB1);
  e.vpaddd(xmm0, xmm0, xmm1);
  e.vmovd(eax, xmm0);
  for (int t : late) {
    e.mov(ecx, dwordPtr(rsi, 4 * (t - j)));
    e.sar(ecx, 8);
    e.imul(ecx, t == latest ? ebp : r9d);
    e.add(eax, ecx);
  }
}

void PredictorCodeGenerator::gatherSse(int i, const uint8_t* cp) {
  sseRow(i, cp);
  e.mov(gathered(i, 0), ecx);
}

void PredictorCodeGenerator::combineSse(int i, const uint8_t* cp) {
  input(eax, cp[2]);
  sseInputInRange();
  e.mov(ecx, gathered(i, 0));
  sseInterpolate(i);
}

void PredictorCodeGenerator::combineAvg(int i, const uint8_t* cp) {
  // ((p[j] - p[k]) * w >> 8) + p[k].
  input(ecx, cp[2]);
  input(eax, cp[1]);
  e.sub(eax, ecx);
  e.imul(eax, eax, cp[3]);
  e.sar(eax, 8);
  e.add(eax, ecx);
  e.mov(p(i), eax);
}

// ---- Update -----------------------------------------------------------------------

// CM and SSE: the selected counter moves toward the bit by its count's rate, and the
// count grows while below the limit (the carry of the compare adds the 1).
void PredictorCodeGenerator::trainCounter(int i, uint32_t mask, int32_t limit) {
  if (avx2) {
    // The counter addressed by index each time and the rate multiplied from the table.
    e.mov(rsi, arrayData(i, Layout::counters));
    e.mov(ebx, record(i, Layout::selected));
    e.aluImm32(AluOp::And, ebx, mask);
    e.mov(eax, dwordPtr(rsi, rbx, 4));
    e.mov(edx, eax);
    e.shr(eax, 17);
    e.mov(ecx, r8d);
    e.sub(ecx, eax);
    e.aluImm32(AluOp::And, edx, 0x3FF);
    e.imul(ecx, table(32, Layout::rateTable, rdx, 4));
    e.aluImm32(AluOp::And, ecx, 0xFFFFFC00u);
    e.cmp(edx, limit);
    e.adc(dwordPtr(rsi, rbx, 4), ecx);
    return;
  }
  e.mov(rsi, arrayData(i, Layout::counters));
  e.mov(eax, record(i, Layout::selected));
  e.aluImm32(AluOp::And, eax, mask);
  e.lea(rsi, qwordPtr(rsi, rax, 4));
  e.mov(eax, dwordPtr(rsi));
  e.mov(edx, eax);
  e.shr(eax, 17);
  targetMinus(eax);
  e.aluImm32(AluOp::And, edx, 0x3FF);
  e.mov(eax, table(32, Layout::rateTable, rdx, 4));
  e.imul(ecx, eax);
  e.aluImm32(AluOp::And, ecx, 0xFFFFFC00u);
  e.cmp(edx, limit);
  e.adc(dwordPtr(rsi), ecx);
}

void PredictorCodeGenerator::advanceState(int i) {
  if (avx2) {
    // The state byte is the one predict read into selected: the next state's lookup
    // need not wait for the table's address and the byte's load.
    e.mov(edx, record(i, Layout::selected));
    e.movzx(ebx, bytePtr(r10, rdx, 4));
    e.mov(eax, r9d);  // nibbleSlot mod 16
    e.add(eax, record(i, Layout::aux));
    e.mov(rsi, arrayData(i, Layout::bytes));
    e.mov(bytePtr(rsi, rax), bl);
    return;
  }
  e.mov(eax, nibbleSlot());
  e.and_(eax, 15);
  e.add(eax, record(i, Layout::aux));
  e.mov(rsi, arrayData(i, Layout::bytes));
  e.movzx(edx, bytePtr(rsi, rax));
  e.lea(ebx, ptr(0, rbp, rdx, 4));
  e.movzx(ebx, table(8, Layout::stateTable, rbx, 1));
  e.mov(bytePtr(rsi, rax), bl);
}

void PredictorCodeGenerator::updateIcm(int i) {
  advanceState(i);
  e.mov(rsi, arrayData(i, Layout::counters));
  if (avx2) {
    e.mov(eax, dwordPtr(rsi, rdx, 4));
    e.shr(eax, 8);
    e.mov(ecx, r8d);
    e.sub(ecx, eax);
    e.sar(ecx, 2);
    e.add(dwordPtr(rsi, rdx, 4), ecx);
    return;
  }
  e.lea(rsi, qwordPtr(rsi, rdx, 4));
  e.mov(eax, dwordPtr(rsi));
  e.shr(eax, 8);
  targetMinus(eax);
  e.sar(ecx, 2);
  e.add(dwordPtr(rsi), ecx);
}

// MATCH: the bit of a byte after which the history line the byte's end will compare
// is prefetched; four bits leave the pointer's own prefetch time to arrive (measured
// on the built-in levels).
constexpr int kMatchHistoryBit = 5;

void PredictorCodeGenerator::updateMatch(int i, const uint8_t* cp) {
  const uint32_t indexMask = sizeMask(cp[1]);
  const uint32_t bufferMask = sizeMask(cp[2]);
  e.mov(rsi, arrayData(i, Layout::bytes));
  // The AVX2 tier reads the pointer table's address only once a byte is complete.
  if (!avx2) e.mov(rbx, arrayData(i, Layout::counters));
  // A mispredicted bit ends the match.
  e.cmp(record(i, Layout::aux), ebp);
  const Label predicted = jcc(Cond::E);
  e.mov(record(i, Layout::matchLength), 0);
  bind(predicted);
  // The current byte is assembled in place at the write position.
  e.mov(eax, record(i, Layout::limit));
  e.movzx(edx, bytePtr(rsi, rax));
  e.lea(edx, ptr(0, rbp, rdx, 2));
  e.mov(bytePtr(rsi, rax), dl);
  e.mov(ecx, record(i, Layout::selected));
  e.inc(ecx);
  e.and_(ecx, 7);
  e.mov(record(i, Layout::selected), ecx);
  Label midByte;
  if (avx2) {
    // What the byte's end will read, from tables too large for the caches: after the
    // first bit the pointer for this byte's context (known from here on), and once
    // that has had time to arrive the line of history it points into. A load any
    // earlier would wait for memory itself.
    e.movImm(edx, 1u | 1u << 1 | 1u << kMatchHistoryBit);
    e.bt(edx, ecx);
    midByte = jcc(Cond::AE);
    e.mov(rbx, arrayData(i, Layout::counters));
    e.mov(edx, h(i));
    e.aluImm32(AluOp::And, edx, indexMask);
    e.cmp(ecx, 1);
    const Label firstBit = jcc(Cond::E);
    const Label complete = jcc(Cond::B);
    e.mov(edx, dwordPtr(rbx, rdx, 4));
    e.dec(edx);
    e.aluImm32(AluOp::And, edx, bufferMask);
    e.prefetcht0(bytePtr(rsi, rdx));
    e.jmp32(midByte);
    bind(firstBit);
    e.prefetcht0(bytePtr(rbx, rdx, 4));
    e.jmp32(midByte);
    bind(complete);
  } else {
    midByte = jcc(Cond::NE);
  }

  // A byte is complete: advance the write position.
  e.inc(eax);
  e.aluImm32(AluOp::And, eax, bufferMask);
  e.mov(record(i, Layout::limit), eax);
  e.cmp(record(i, Layout::matchLength), 0);
  const Label inProgress = jcc(Cond::NE);

  // Look for a new match where this context was last seen.
  e.mov(ecx, h(i));
  e.aluImm32(AluOp::And, ecx, indexMask);
  e.mov(edx, eax);
  e.sub(edx, dwordPtr(rbx, rcx, 4));
  e.mov(record(i, Layout::matchOffset), edx);
  e.test(edx, bufferMask);
  const Label noMatch = jcc(Cond::E);
  e.push(rbx);
  e.mov(ebx, eax);
  e.sub(ebx, edx);  // ebx walks the matched data, edx the recent data
  e.mov(edx, eax);
  e.xor_(ecx, ecx);
  const int loop = e.pos;
  e.aluImm32(AluOp::Cmp, ecx, 255);
  const Label longest = jcc(Cond::E);
  e.dec(edx);
  e.aluImm32(AluOp::And, edx, bufferMask);
  e.dec(ebx);
  e.aluImm32(AluOp::And, ebx, bufferMask);
  e.mov(al, bytePtr(rsi, rdx));
  e.cmp(al, bytePtr(rsi, rbx));
  const Label differs = jcc(Cond::NE);
  e.inc(ecx);
  e.jmp32To(loop);
  bind(longest);
  bind(differs);
  e.pop(rbx);
  e.mov(record(i, Layout::matchLength), ecx);
  const Label searched = jmp();

  bind(inProgress);
  e.mov(eax, record(i, Layout::matchLength));
  e.aluImm32(AluOp::Cmp, eax, 255);
  e.adc(eax, 0);
  e.mov(record(i, Layout::matchLength), eax);

  bind(searched);
  bind(noMatch);
  // Remember where this context's byte ended.
  e.mov(ecx, h(i));
  e.aluImm32(AluOp::And, ecx, indexMask);
  e.mov(eax, record(i, Layout::limit));
  e.mov(dwordPtr(rbx, rcx, 4), eax);
  bind(midByte);
}

void PredictorCodeGenerator::updateMix2(int i, const uint8_t* cp) {
  logisticError(i);
  e.imul(ecx, ecx, cp[4]);
  e.sar(ecx, 5);
  e.mov(eax, p(cp[2]));
  e.sub(eax, p(cp[3]));
  e.imul(eax, ecx);
  e.aluImm32(AluOp::Add, eax, 4096);
  e.sar(eax, 13);
  e.mov(rsi, arrayData(i, Layout::weights16));
  e.mov(edx, record(i, Layout::selected));
  e.movzx(ecx, wordPtr(rsi, rdx, 2));
  e.add(eax, ecx);
  if (avx2) {
    // Unsigned saturation of the signed dword is the clamp to 0..65535.
    e.vmovd(xmm0, eax);
    e.vpackusdw(xmm0, xmm0, xmm0);
    e.vpextrw(wordPtr(rsi, rdx, 2), xmm0, 0);
    return;
  }
  clampUnsigned(eax, ecx, 65535);
  e.mov(wordPtr(rsi, rdx, 2), ax);
}

void PredictorCodeGenerator::updateMix(int i, const uint8_t* cp) {
  const int j = cp[2], m = cp[3];
  logisticError(i);
  e.imul(ecx, ecx, cp[4]);
  e.sar(ecx, 4);
  e.mov(rsi, arrayData(i, Layout::counters));
  e.mov(eax, record(i, Layout::selected));
  if (avx2) {
    trainMixAvx2(j, m);
    return;
  }
  e.lea(rsi, qwordPtr(rsi, rax, 4));
  for (int t = 0; t < m; ++t) {
    if (t > 0) e.add(rsi, 4);
    e.mov(eax, p(j + t));
    e.imul(eax, ecx);
    e.aluImm32(AluOp::Add, eax, 4096);
    e.sar(eax, 13);
    e.add(eax, dwordPtr(rsi));
    clampSymmetric(eax, edx, 524287);
    e.mov(dwordPtr(rsi), eax);
  }
}

void PredictorCodeGenerator::loadTrainingConstants() {
  if (trainingConstantsLoaded) return;
  e.vpbroadcastd(ymm4, tierConstant(0));
  e.vpbroadcastd(ymm3, tierConstant(1));
  e.vpbroadcastd(ymm2, tierConstant(2));
  trainingConstantsLoaded = true;
}

// The AVX2 tier's training, eight weights at a time with the scalar steps lane by
// lane: the 32-bit product with the error in ecx, + 4096, arithmetic shift by 13, the
// weight added, then the clamp to -524288..524287. The weights lie at rsi + 4 * rax.
// In a last partial group the lanes past the m-th keep the values just read, so
// writing all eight changes nothing there (the spare bytes after every array's end
// cover the overhang).
void PredictorCodeGenerator::trainMixAvx2(int j, int m) {
  loadTrainingConstants();
  e.vmovd(xmm5, ecx);
  e.vpbroadcastd(ymm5, xmm5);
  for (int g = 0; 8 * g < m; ++g) {
    const int r = m - 8 * g < 8 ? m - 8 * g : 8;
    const Mem weights = ptr(0, rsi, rax, 4, 32 * g);
    e.vpmulld(ymm0, ymm5, p(j + 8 * g));
    e.vpaddd(ymm0, ymm0, ymm4);
    e.vpsrad(ymm0, ymm0, 13);
    if (r < 8) {
      e.vmovdqu(ymm1, weights);
      e.vpaddd(ymm0, ymm0, ymm1);
    } else {
      e.vpaddd(ymm0, ymm0, weights);
    }
    e.vpminsd(ymm0, ymm0, ymm3);
    e.vpmaxsd(ymm0, ymm0, ymm2);
    if (r < 8) e.vpblendd(ymm0, ymm1, ymm0, static_cast<uint8_t>((1 << r) - 1));
    e.vmovdqu(weights, ymm0);
  }
}

// Prefetches only read, so they change no result; they let the misses of all the
// components overlap instead of waiting one after another.

// ICM and ISSE tables of 2^this slots and more (4 MB) miss the caches.
constexpr int kPrefetchAheadBits = 16;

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

// A nibble's slot line lies at (h + 16 * partial byte) * 16. With term = 16 * q << u,
// where q is the partial byte's known part and u bits of it are still to come, the
// line is one of the 2^u = count lines from (h + term) * 16 on, 256 bytes apart.
void PredictorCodeGenerator::prefetchSlotLines(int i, int sizeBits, Reg term, int count) {
  const uint32_t slotMask = static_cast<uint32_t>((uint64_t{64} << sizeBits) - 16);
  e.mov(ecx, h(i));
  e.add(ecx, term);
  e.shl(ecx, 4);
  e.mov(rsi, arrayData(i, Layout::bytes));
  for (int k = 0; k < count; ++k) {
    if (k == 0)
      e.mov(edx, ecx);
    else
      e.lea(edx, ptr(0, rcx, 256 * k));
    e.aluImm32(AluOp::And, edx, slotMask);
    e.prefetcht0(bytePtr(rsi, rdx));
  }
}

void PredictorCodeGenerator::prefetchRows() {
  eachComponent([&](int i, const uint8_t* cp) {
    if (cp[0] == kSse) {
      e.mov(ecx, h(i));
      e.add(ecx, eax);
      e.aluImm32(AluOp::And, ecx, sizeMask(cp[1]));
      e.shl(ecx, 5);
      e.mov(rsi, arrayData(i, Layout::counters));
      e.prefetcht0(bytePtr(rsi, rcx, 4));
      e.prefetcht0(bytePtr(rsi, rcx, 4, 64));
    } else if (cp[0] == kMix) {
      const int m = cp[3];
      e.mov(ecx, eax);
      e.and_(ecx, cp[5]);
      e.add(ecx, h(i));
      e.aluImm32(AluOp::And, ecx, sizeMask(cp[1]));
      e.imul(ecx, ecx, m);
      e.mov(rsi, arrayData(i, Layout::counters));
      e.prefetcht0(bytePtr(rsi, rcx, 4));
      if (m > 1) e.prefetcht0(bytePtr(rsi, rcx, 4, 4 * (m - 1)));
    }
  });
}

void PredictorCodeGenerator::prefetchSlots() {
  e.xor_(r8d, r8d);
  e.mov(eax, partialByte());
  e.cmp(eax, 1);
  const Label atStart = jcc(Cond::E);
  e.mov(ecx, eax);
  e.and_(ecx, 0xF0);
  e.cmp(ecx, 0x10);
  const Label midNibble = jcc(Cond::NE);
  bind(atStart);
  e.movImm(r8d, 1);
  e.shl(eax, 4);
  eachComponent([&](int i, const uint8_t* cp) {
    if (cp[0] == kIcm || cp[0] == kIsse) prefetchSlotLines(i, cp[1], eax, 1);
  });
  e.cmp(eax, 16);
  const Label secondNibble = jcc(Cond::NE);
  // A new byte: hcomp has just set the contexts, so the first bit's rows and weights
  // were not known a bit ahead.
  e.movImm(eax, 1);
  prefetchRows();
  bind(secondNibble);
  bind(midNibble);
}

// How many candidate lines of the second nibble may be prefetched at once, over all
// the large tables: more only queue behind each other and behind the misses of the bit
// itself (measured on the built-in levels).
constexpr int kPrefetchCandidateLines = 32;

void PredictorCodeGenerator::prefetchNextBit() {
  int largeTables = 0;
  eachComponent([&](int, const uint8_t* cp) {
    if ((cp[0] == kIcm || cp[0] == kIsse) && cp[1] >= kPrefetchAheadBits) ++largeTables;
  });
  e.mov(eax, partialByte());
  e.lea(eax, ptr(0, rbp, rax, 2));
  e.cmp(eax, 256);
  const Label byteDone = jcc(Cond::AE);
  prefetchRows();
  if (largeTables > 0) {
    // With k bits of the byte known, the second nibble's line is one of 2^(4 - k) in
    // each large table: all of them, as early as their number allows.
    int k = 1;
    while (k < 3 && largeTables * (16 >> k) >= kPrefetchCandidateLines) ++k;
    e.lea(edx, ptr(0, rax, -(1 << k)));
    e.aluImm32(AluOp::Cmp, edx, 1u << k);
    const Label otherBit = jcc(Cond::AE);
    e.mov(ebx, eax);
    e.shl(ebx, static_cast<uint8_t>(8 - k));
    eachComponent([&](int i, const uint8_t* cp) {
      if ((cp[0] == kIcm || cp[0] == kIsse) && cp[1] >= kPrefetchAheadBits)
        prefetchSlotLines(i, cp[1], ebx, 16 >> k);
    });
    bind(otherBit);
  }
  bind(byteDone);
}

void PredictorCodeGenerator::updateIsse(int i, const uint8_t* cp) {
  // The weights belong to the state read before this bit, which edx keeps.
  advanceState(i);
  e.mov(rsi, arrayData(i, Layout::counters));
  logisticError(i);
  if (avx2) {
    // Both weights of the pair in one register: w0 gains (p[j] * err + 4096) >> 13 and
    // w1 (err + 16) >> 5, which is (256 * err + 4096) >> 13 exactly (err is a 17-bit
    // difference, so 256 * err cannot overflow).
    loadTrainingConstants();
    e.mov(eax, p(cp[2]));
    e.imul(eax, ecx);
    e.shl(ecx, 8);
    e.vmovd(xmm0, eax);
    e.vpinsrd(xmm0, xmm0, ecx, 1);
    e.vpaddd(xmm0, xmm0, xmm4);
    e.vpsrad(xmm0, xmm0, 13);
    const Mem pair = ptr(64, rsi, rdx, 8);
    e.vmovq(xmm1, pair);
    e.vpaddd(xmm0, xmm0, xmm1);
    e.vpminsd(xmm0, xmm0, xmm3);
    e.vpmaxsd(xmm0, xmm0, xmm2);
    e.vmovq(pair, xmm0);
    return;
  }
  e.mov(eax, p(cp[2]));
  e.imul(eax, ecx);
  e.aluImm32(AluOp::Add, eax, 4096);
  e.sar(eax, 13);
  e.add(eax, dwordPtr(rsi, rdx, 8));
  clampSymmetric(eax, ebx, 524287);
  e.mov(dwordPtr(rsi, rdx, 8), eax);
  e.add(ecx, 16);
  e.sar(ecx, 5);
  e.add(ecx, dwordPtr(rsi, rdx, 8, 4));
  clampSymmetric(ecx, ebx, 524287);
  e.mov(dwordPtr(rsi, rdx, 8, 4), ecx);
}

// The two entry points, called with the Windows x64 convention the code follows.
using PredictFunction = int(VELT_MS_ABI*)(Predictor*);
using UpdateFunction = void(VELT_MS_ABI*)(Predictor*, int);
using StepFunction = int(VELT_MS_ABI*)(Predictor*, int);
using ByteFunction = int(VELT_MS_ABI*)(Predictor*, int, ByteCoding*);

// The block's estimated size: a generous multiple of the component list's length.
void buildCode(Predictor& predictor) {
  const int estimate = 4096 * (100 * predictor.machine->compEnd / 4096 + 1);
  if (!perfMapEnabled()) {
    buildExecutable(predictor.code, estimate, 14, [&predictor] { return predictor.generateCode(); });
    return;
  }
  std::vector<CodeSpan> spans;
  buildExecutable(predictor.code, estimate, 14, [&] {
    spans.clear();
    ExecBuffer& code = predictor.code;
    return PredictorCodeGenerator(predictor, code.address, code.length, &spans).generate();
  });
  writePerfMap(predictor.code.address, spans);
}

}  // namespace

int Predictor::generateCode() {
  return PredictorCodeGenerator(*this, code.address, code.length).generate();
}

int Predictor::predictGenerated() {
  if (!code.executable) buildCode(*this);
  return reinterpret_cast<PredictFunction>(code.address + predictEntry(codeTier))(this);
}

void Predictor::updateGenerated(int bit) {
  // Normally predict has made the code; this covers an update after an interpreted
  // predict (the switch flipped between the two), whose records the code reads alike.
  if (!code.executable) buildCode(*this);
  reinterpret_cast<UpdateFunction>(code.address + kUpdateEntry)(this, bit);
  advanceContext(bit);
}

int Predictor::updateThenPredictGenerated(int bit) {
  if (codeTier != CodeTier::Avx2) {
    updateGenerated(bit);
    return partialByte == 1 ? -1 : predictGenerated();
  }
  if (!code.executable) buildCode(*this);
  const int p = reinterpret_cast<StepFunction>(code.address + kStepEntry)(this, bit);
  if (p < 0) advanceContext(bit);  // the byte is complete: hcomp's turn
  return p;
}

void Predictor::encodeByte(ByteCoding& coding, int c) {
  if (!code.executable) buildCode(*this);
  reinterpret_cast<ByteFunction>(code.address + kEncodeByteEntry)(this, c, &coding);
  advanceContext(c & 1);
}

int Predictor::decodeByte(ByteCoding& coding) {
  if (!code.executable) buildCode(*this);
  const int c = reinterpret_cast<ByteFunction>(code.address + kDecodeByteEntry)(this, 0, &coding);
  if (c >= 0) advanceContext(c & 1);
  return c;
}

#else  // no code generator in this build

int Predictor::generateCode() { return 0; }
int Predictor::predictGenerated() { return predictInterpreted(); }
void Predictor::updateGenerated(int bit) { updateInterpreted(bit); }
int Predictor::updateThenPredictGenerated(int bit) { return updateThenPredictInterpreted(bit); }
// Unreachable: without a code generator the tier is never Avx2.
void Predictor::encodeByte(ByteCoding&, int) { error("run JIT failed"); }
int Predictor::decodeByte(ByteCoding&) { error("run JIT failed"); }

#endif

}  // namespace libvelt
