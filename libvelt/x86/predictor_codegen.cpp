// The predictor code generator: the block's layout and functions (the design is described
// in predictor_codegen.h), and the Predictor functions that build and call the code.
#include <cstring>
#include <string>
#include <vector>

#include "libvelt/predictor.h"

#ifdef VELT_HAVE_JIT
#include "libvelt/x86/executable.h"
#include "libvelt/x86/predictor_codegen.h"
#endif

namespace libvelt {

// Every component type needs its case in the generator; a new row in the type table
// stops the build here until it has one.
static_assert(kComponentTypeCount == 10);

#ifdef VELT_HAVE_JIT

namespace x86::predictor_code {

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
  emitColdStubs();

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
    selectAhead = true;
    span(updateBody(stepBegin, "step update"), "step update", -1, 0, "exit");
    const Label byteEnd = e.newLabel();
    const int advance = e.pos;
    advanceWithinByte(byteEnd);
    const int stepExit = predictBody(advance, "step predict");
    selectAhead = false;
    epilogue();
    span(stepExit, "step predict", -1, 0, "exit");
    bind(byteEnd);
    e.movImm(eax, 0xFFFFFFFFu);
    epilogue();
    emitColdStubs();

    bind(encodeByte);
    byteFunction(false);
    bind(decodeByte);
    byteFunction(true);
    roundingReg = ymm4, highReg = ymm3, lowReg = ymm2;
    trainingConstantsHeld = false;
    logisticsHeld = false;
  }
  if (e.unresolvedJumps() != 0 || e.knownOutOfRange || !coldMoves.empty()) error("run JIT failed");
  return e.pos;
}

// What component i's record holds at member now, as the baseline's load would read it.
static uint64_t arrayAddress(const Predictor& predictor, int i, int32_t member) {
  uint64_t address;
  std::memcpy(&address, reinterpret_cast<const char*>(&predictor) + Layout::component(i) + member, sizeof address);
  return address;
}

bool PredictorCodeGenerator::arrayFoldable(int i, int32_t member) const {
  return avx2 && arrayAddress(predictor, i, member) < kFoldableAddresses;
}

void PredictorCodeGenerator::loadArrayAddress(Reg r, int i, int32_t member) {
  if (!avx2) {
    e.mov(r, arrayData(i, member));
    return;
  }
  // A table below 2 GB needs no movabs: rsi's operands take its address as their
  // displacement. Only rsi: the MATCH update keeps rbx's table address across a push
  // and pop of rbx, which would end the knowing.
  const uint64_t address = arrayAddress(predictor, i, member);
  if (r.id == rsi.id && arrayFoldable(i, member)) {
    e.know(r, address);
    return;
  }
  e.movImm(r, address);
}

Mem PredictorCodeGenerator::slotStateByte(int i) {
  if (arrayFoldable(i, Layout::bytes))
    return ptr(8, rax, r9, 1, static_cast<int32_t>(arrayAddress(predictor, i, Layout::bytes))).disp32();
  e.add(eax, r9d);
  return bytePtr(rsi, rax);
}

// The predict function after its prologue, ending with the probability in eax.
int PredictorCodeGenerator::predictBody(int entry, const char* pass) {
  const uint8_t* header = &predictor.machine->header[0];
  const int n = header[6];
  if (avx2) {
    tierRegisters(2047);
    if (!nibbleStartSet) prefetchSlots();
    nibbleStartSet = false;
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
int PredictorCodeGenerator::updateBody(int begin, const char* pass, UpdatePart part) {
  trainingConstantsLoaded = trainingConstantsHeld;
  partialByteInEax = false;
  if (avx2) {
    // ebp, not rbp: the convention leaves the upper half of rdx undefined, and the
    // next states' address below takes the whole of rbp.
    e.mov(ebp, edx);
    tierRegisters(0);
    e.imul(r8d, ebp, 32767);
    // The next states for this bit: r10 + 4 * state.
    e.lea(r10, ptr(0, rdi, rbp, 1, Layout::stateTable));
  } else {
    e.mov(rbp, rdx);
  }
  span(begin, pass, -1, 0, "entry");
  if (avx2) planIsseGroups(finalProbabilityInR11);
  eachComponent([&](int i, const uint8_t* cp) {
    if (part != UpdatePart::All && (cp[0] == kMatch) != (part == UpdatePart::Matches)) return;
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
  if (avx2 && part == UpdatePart::All) prefetchNextBit();
  return exit;
}

// After the update, the bit in ebp: partialByte and nibbleSlot move on to the next bit
// as the reference does, unless the bit completes the byte, which jumps to byteEnd with
// both unchanged (the caller then runs hcomp). Without byteEnd (a default Label) no bit
// may complete the byte.
void PredictorCodeGenerator::advanceWithinByte(Label byteEnd) {
  if (!partialByteInEax) {
    e.mov(eax, partialByte());
    e.lea(eax, ptr(0, rbp, rax, 2));
  }
  partialByteInEax = false;
  if (byteEnd.id >= 0) {  // else no bit that comes here ends a byte
    e.cmp(eax, 256);
    e.jcc32(Cond::AE, byteEnd);
  }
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
  e.movImm(r9d, 1);
  e.mov(nibbleSlot(), ecx);
  // The second nibble starts: its slot searches are due, and its slot lines wanted.
  e.movImm(r8d, 1);
  e.shl(eax, 4);
  prefetchNibbleLines();
  if (guessInAdvance) {
    e.jmp32(guessAt);
    bind(guessDone);
  }
  const Label done = jmp();
  bind(withinNibble);
  bind(withinSecondNibble);
  // The update left the bit's index within the nibble (1..7 here) in r9d; the next
  // bit's is twice it plus the bit.
  e.lea(r9d, ptr(0, rbp, r9, 2));
  e.and_(ecx, 0x1F0);
  e.alu(AluOp::Or, ecx, r9d);
  e.mov(nibbleSlot(), ecx);
  e.xor_(r8d, r8d);
  bind(done);
  slotIndexInR9 = true;
  nibbleStartSet = true;
}

}  // namespace x86::predictor_code

namespace {

using namespace x86;
using namespace x86::predictor_code;

// The two entry points, called with the Windows x64 convention the code follows.
using PredictFunction = int(VELT_MS_ABI*)(Predictor*);
using UpdateFunction = void(VELT_MS_ABI*)(Predictor*, int);
using StepFunction = int(VELT_MS_ABI*)(Predictor*, int);
using ByteFunction = int(VELT_MS_ABI*)(Predictor*, int, ByteCoding*);

// The block's estimated size: a generous multiple of the component list's length.
void buildCode(Predictor& predictor) {
  const int estimate = 4096 * (100 * predictor.machine->compEnd / 4096 + 1);
  // The decoder's guesses start afresh with the code they are made for.
  predictor.guessMemory.resize(decoderGuesses(predictor) ? guessMemoryBytes(predictor) : 0);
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

// The runs' fields that stay the same from run to run. A caller may have put its own
// function in front of hcomp's (the tests put one there that overwrites every
// register a callee may change).
static void setUpRun(ByteCoding& coding, VeltlMachine& machine) {
  machine.buildMachineCode();
  if (coding.runHcomp == nullptr) coding.runHcomp = runMachineCode;
  coding.machine = &machine;
  coding.contextSource = machine.H.data;
}

// After a run that hcomp stopped: its error.
[[noreturn]] static void hcompStopped(VeltlMachine& machine, const ByteCoding& coding) {
  machine.finishGeneratedRun(coding.hcompResult);
  error("run JIT failed");  // finishGeneratedRun throws for every run that did not halt
}

int Predictor::encodeBytes(ByteCoding& coding, const uint8_t* input, int n, int next) {
  if (!code.executable) buildCode(*this);
  setUpRun(coding, *machine);
  coding.input = input;
  coding.count = 0;
  coding.limit = n;
  coding.nextAfter = next;
  const int c = reinterpret_cast<ByteFunction>(code.address + kEncodeByteEntry)(this, 0, &coding);
  if (c == kByteHcompStopped) hcompStopped(*machine, coding);
  return coding.count;
}

int Predictor::decodeByte(ByteCoding& coding) {
  if (!code.executable) buildCode(*this);
  const int c = reinterpret_cast<ByteFunction>(code.address + kDecodeByteEntry)(this, 0, &coding);
  if (c >= 0) {
    // What advanceContext does at a byte's end, without its tests: this predictor runs
    // generated code, and so does its machine.
    machine->runGenerated(static_cast<uint32_t>(c));
    startByte();
  }
  return c;
}

int Predictor::decodeBytes(ByteCoding& coding, uint8_t* out, int limit, int& count) {
  if (!code.executable) buildCode(*this);
  setUpRun(coding, *machine);
  coding.dest = out;
  coding.count = count;
  coding.limit = limit;
  const int c = reinterpret_cast<ByteFunction>(code.address + kDecodeByteEntry)(this, 0, &coding);
  count = coding.count;
  coding.limit = 0;  // decodeByte's calls decode one byte each
  if (c == kByteHcompStopped) hcompStopped(*machine, coding);
  return c < 0 ? c : 0;
}

#else  // no code generator in this build

int Predictor::generateCode() { return 0; }
int Predictor::predictGenerated() { return predictInterpreted(); }
void Predictor::updateGenerated(int bit) { updateInterpreted(bit); }
int Predictor::updateThenPredictGenerated(int bit) { return updateThenPredictInterpreted(bit); }
// Unreachable: without a code generator the tier is never Avx2.
int Predictor::encodeBytes(ByteCoding&, const uint8_t*, int, int) { error("run JIT failed"); }
int Predictor::decodeByte(ByteCoding&) { error("run JIT failed"); }
int Predictor::decodeBytes(ByteCoding&, uint8_t*, int, int&) { error("run JIT failed"); }

#endif

}  // namespace libvelt
