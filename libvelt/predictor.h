// The predictor: bit-history states, probability tables and the nine component types.
#ifndef LIBVELT_PREDICTOR_H
#define LIBVELT_PREDICTOR_H

#include <cstdint>

#include "libvelt/foundation.h"
#include "libvelt/machine.h"

namespace libvelt {

// Bit-history state table: per state, next state after 0, after 1, zeros, ones.
class StateTable {
public:
  StateTable();
  int nextState(int state, int bit) const { return table[state * 4 + bit]; }
  int zeroCount(int state) const { return table[state * 4 + 2]; }
  int oneCount(int state) const { return table[state * 4 + 3]; }
  uint8_t table[1024];
};

// 23-bit probability of a one for a bit-history state.
int initialProbability(const StateTable& st, int state);
inline int clampOutput(int x) { return x < -2048 ? -2048 : (x > 2047 ? 2047 : x); }
inline int clampWeight(int x) { return x < -524288 ? -524288 : (x > 524287 ? 524287 : x); }

// One component's state; one record type serves all component types, so the fields
// mean what the type makes of them (unused fields stay 0). The arrays have the sizes
// of the type's row in componentTypes.
struct Component {
  // CM, SSE: the count limit, 4 * the limit parameter. ICM: 1023.
  // MATCH: the write position in the buffer.
  uint64_t limit = 0;
  // CM, SSE: index of the counter that predicted. ICM, ISSE: the state byte read.
  // MATCH: the number of bits of the current byte seen. MIX2, MIX: index of the
  // first weight of the selected set.
  uint64_t selected = 0;
  uint64_t matchLength = 0;  // MATCH: length of the current match, 0 for none
  uint64_t matchOffset = 0;  // MATCH: how far back the match lies
  // ICM, ISSE: byte index of the current 16-byte slot in bytes. MATCH: the predicted
  // bit. MIX2, MIX: the number of weight sets, 2^s.
  uint64_t aux = 0;
  // CM: counters (22-bit probability, 10-bit count). ICM: a probability per state.
  // MATCH: the index of buffer positions. MIX: weights. ISSE: a weight pair per
  // state. SSE: counters of 33 interpolation points per context, 32 stored.
  Array<uint32_t> counters;
  // ICM, ISSE: the hash table of 16-byte slots. MATCH: the history buffer.
  Array<uint8_t> bytes;
  Array<uint16_t> weights16;  // MIX2: one weight per context
  void reset();  // back to a fresh record, arrays freed
};

class Predictor;

// Watches a predictor at work: before each bit trains the components, the predictor
// hands the observer itself and the bit. Then outputs[0 .. n-1] hold what every
// component predicted for that bit (stretched; logistic of it is the 15-bit
// probability of a 1, and the last component's is the one the coder used), whichever
// engine computed them.
class PredictionObserver {
public:
  virtual ~PredictionObserver() = default;
  virtual void observeBit(const Predictor& predictor, int bit) = 0;
};

// Forms of the generated predictor code. Baseline runs on every x86-64 processor
// (SSE2); Avx2 trains and evaluates the mixers eight weights per instruction. Both
// give the same bits.
enum class CodeTier : uint8_t { Baseline, Avx2 };

bool codeTierSupported(CodeTier tier);
// The tier new predictors use: the best one this processor supports, or Baseline when
// the environment variable VELT_CODE_TIER is "baseline". Decided once per process.
CodeTier defaultCodeTier();

// The arithmetic coder's state while the Avx2 tier's generated code codes a whole byte:
// the range, and for the decoder the code value and the function that supplies the next
// input byte (0..255, with 0x100 added when the byte completes a block start, or -1 at
// the end of the input). The encoder leaves the bytes it emits in out, for the caller
// to write.
struct ByteCoding {
  uint32_t low = 1, high = 0xFFFFFFFF;
  uint32_t codeValue = 0;
  uint32_t emitted = 0;  // bytes in out
  void* source = nullptr;
  int32_t(VELT_MS_ABI* fetch)(void* source) = nullptr;
  // A run of the encoder stops where out might not hold another byte's output: its
  // end flag and eight bits emit at most 4 bytes each.
  static constexpr int kOutSize = 4096;
  static constexpr int kMostOutPerByte = 36;
  uint8_t out[kOutSize];
  // The lookahead of the encoder, so that the lines of the next byte are fetched while
  // this one is coded: its contexts (hcomp has already run on this byte), or null; the
  // byte itself where known, else -1; and whether the last byte fetched this byte's
  // second nibble lines (then the candidates for them are not fetched again).
  const uint32_t* next = nullptr;
  int32_t nextByte = -1;
  int32_t fetchedAhead = 0;
  // A run of bytes (encodeBytes, decodeBytes): the encoder codes input[count..limit-1],
  // nextAfter being the byte after them where known (else -1); the decoder stores its
  // bytes at dest[count] and goes on while count < limit (limit 0 decodes one byte).
  // After each byte the function runs hcomp through runHcomp and takes the next
  // byte's contexts from contextSource (the machine's H).
  const uint8_t* input = nullptr;
  int32_t nextAfter = -1;
  uint8_t* dest = nullptr;
  int32_t count = 0;
  int32_t limit = 0;
  int32_t(VELT_MS_ABI* runHcomp)(VeltlMachine* machine, uint32_t input) = nullptr;  // runMachineCode if not set
  VeltlMachine* machine = nullptr;
  const uint32_t* contextSource = nullptr;
  int32_t hcompResult = 0;  // where hcomp stopped the run: what it returned
  // The decoder's guess of the byte it is decoding (where the model guesses, see
  // Predictor::guessMemory): the byte hcomp has already run on, with what that run
  // returned, else -1; and the bytes before, which choose the guess. A run never
  // returns with a guess pending.
  int32_t guessed = -1;
  int32_t guessedResult = 0;
  uint32_t history = 0;
};

class Predictor {
public:
  explicit Predictor(VeltlMachine* machine);
  ~Predictor();
  Predictor(const Predictor&) = delete;
  Predictor& operator=(const Predictor&) = delete;

  void init();
  bool hasComponents() const { return machine->header.size > 6 && machine->header[6] != 0; }
  // The state of component i (0 .. the header's component count - 1).
  const Component& component(int i) const { return components[i]; }
  // Probability 0..32767 that the next bit is 1.
  int predict();
  // Trains the components on the bit and advances the bit context; the observer, if
  // set, sees the bit first.
  void update(int bit);

  // Trains on the bit as update(bit) does; then, unless the bit completed a byte,
  // predicts the next bit as predict() does and returns the probability. At the end of
  // a byte it returns -1: predict() follows with the next byte. The coder calls this
  // once per bit, which lets generated code do both in one call.
  int updateThenPredict(int bit);

  // The reference implementations, always available.
  int predictInterpreted();
  void updateInterpreted(int bit);
  int updateThenPredictInterpreted(int bit) {
    updateInterpreted(bit);
    return partialByte == 1 ? -1 : predictInterpreted();
  }
  // Generated code (x86-64 builds): writes the two functions into code as far as its
  // capacity allows and returns the size they need.
  int generateCode();
  // Through generated code, generating it on first use after init. Where this build
  // has no code generator they run the reference implementations.
  int predictGenerated();
  void updateGenerated(int bit);
  int updateThenPredictGenerated(int bit);

  // Whether predict and update run generated code now. The coder asks once per byte
  // and then calls the engine's functions directly for its eight bits.
  bool runsGenerated() const { return runsGeneratedCode(machine->engine); }
  // The machine whose header holds the component list this predictor runs.
  const VeltlMachine& hcompMachine() const { return *machine; }
  int predictWith(bool generated) { return generated ? predictGenerated() : predictInterpreted(); }
  void updateWith(bool generated, int bit) {
    if (observer != nullptr) observer->observeBit(*this, bit);
    if (generated)
      updateGenerated(bit);
    else
      updateInterpreted(bit);
  }
  int updateThenPredictWith(bool generated, int bit) {
    if (observer != nullptr) observer->observeBit(*this, bit);
    if (!generated) return updateThenPredictInterpreted(bit);
    // The coder's path for every bit: straight into the Avx2 tier's step function once
    // the code exists.
    if (codeTier == CodeTier::Avx2 && code.executable) {
      using StepFunction = int(VELT_MS_ABI*)(Predictor*, int);
      const int p = reinterpret_cast<StepFunction>(code.address + kAvx2StepEntry)(this, bit);
      if (p >= 0) return p;
      advanceContext(bit);  // the byte is complete: hcomp's turn
      return -1;
    }
    return updateThenPredictGenerated(bit);
  }
  // Where the Avx2 tier's block has the jump to its step function.
  static constexpr int kAvx2StepEntry = 10;

  // Whether the coder may hand this predictor whole bytes (encodeBytes, decodeBytes):
  // the Avx2 tier running generated code, with no observer to see each bit.
  bool codesBytes(bool generated) const {
    return generated && codeTier == CodeTier::Avx2 && observer == nullptr;
  }
  // With the prediction for the next byte's first bit not yet made: codes each of
  // input[0..n-1] as the coder's encodeBit does, its end flag (a 0 at probability 0)
  // first and then its eight bits, predicting and training on them, and runs hcomp on
  // it (before its bits, whose contexts are already copied). Leaves the coded bytes in
  // coding.out and returns how many of the n it coded: it stops early where out is
  // near full. next is the byte to come after the n where the caller knows it (else
  // -1), for prefetching only.
  int encodeBytes(ByteCoding& coding, const uint8_t* input, int n, int next = -1);
  // Decodes a byte, its end flag decoded before, and runs hcomp on it: returns it
  // (0..255), or kByteBlockStart where an input byte completed a block start (the bit
  // it ended was decoded but not learned), kByteInputEnd where the input ended,
  // kByteCorrupted where the code value left the range.
  int decodeByte(ByteCoding& coding);
  static constexpr int kByteBlockStart = -1, kByteInputEnd = -2, kByteCorrupted = -3;
  // A run's hcomp did not halt (ByteCoding::hcompResult has what it returned).
  static constexpr int kByteHcompStopped = -4;
  // Decodes bytes into out[count..limit-1] as decodeByte does, the first once its end
  // flag has been decoded (the caller's), each later one where its end flag decodes as
  // 0 without input; hcomp runs after every byte. Returns 0 when it stops there (count
  // then tells how far it got), or decodeByte's codes for the byte it stopped in.
  int decodeBytes(ByteCoding& coding, uint8_t* out, int limit, int& count);

  // Byte index of the 16-byte slot for context cx in an ICM or ISSE hash table,
  // replacing the least used of three candidates when none matches.
  uint32_t findSlot(Array<uint8_t>& table, int shift, uint32_t cx);
  int logistic(int x) const { return logisticTable[x + 2048]; }
  // The value init() gives element e of the counters of the CM, MIX or SSE entry at
  // cp; the memory report counts the elements that have moved away from it. It depends
  // on e only through e & 31.
  uint32_t initialCounter(const uint8_t* cp, uint64_t e) const;
  static constexpr uint16_t kInitialWeight16 = 32768;  // every MIX2 weight at init
  int logit(int p) const { return logitTable[p]; }

  int32_t partialByte = 1;
  int32_t nibbleSlot = 1;
  int32_t outputs[256];
  uint32_t contexts[256];
  VeltlMachine* machine;
  Component components[256];
  StateTable stateTable;
  int32_t matchStrengthTable[256];
  int32_t rateTable[1024];
  uint16_t logisticTable[4096];
  int16_t logitTable[32768];
  ExecBuffer code;   // code.length is the capacity (codeSize)
  // Where the decoder guesses each byte's second nibble to run hcomp early (the Avx2
  // tier's byte functions, for large models): the guesses, kGuessRows rows of 16 by
  // the first nibble, then the copy of hcomp's state taken before an early run.
  // Allocated with the code, for as long as it lives.
  Array<uint8_t> guessMemory;
  static constexpr int kGuessRows = 4096;
  // Called by update when set (not owned); init leaves it alone.
  PredictionObserver* observer = nullptr;

  CodeTier codeTier = defaultCodeTier();
  // Constants the Avx2 tier loads: 4096, 524287, -524288 at 0..2, then eight all-ones
  // words and eight zeros from 8, so that from 16 - r come r lanes of ones, and eight
  // times 256 from 24 (the ISSE's second input).
  int32_t tierConstants[32];
  // Scratch of the Avx2 tier's predict: two values per component that its first pass
  // leaves for the second (a component's two, aligned, may also be one address). No
  // result depends on what it holds between calls.
  alignas(8) int32_t gathered[512];

  // Chooses the form of generated code (an unsupported tier means Baseline) and
  // discards the code made so far.
  void setCodeTier(CodeTier tier);

  // After the components have been trained: partialByte, the hcomp run at the end of
  // a byte, nibbleSlot and contexts. Shared by both engines.
  void advanceContext(int bit);
  // The start of a byte, once hcomp has run: partialByte, nibbleSlot, contexts.
  void startByte();
  // Whether H holds a word for every component (else its words repeat as contexts).
  bool everyContextInH() const {
    return static_cast<uint64_t>(machine->header[6]) <= machine->H.size;
  }
};

}  // namespace libvelt

#endif
