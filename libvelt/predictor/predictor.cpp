// The predictor's life cycle: construction with its tables, set-up of the component
// records from a block header, and the bit context shared by both engines.
#include "libvelt/predictor.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "libvelt/predictor/tables.h"

namespace libvelt {

// Every component type needs its case below; a new row in the type table stops the
// build here until it has one.
static_assert(kComponentTypeCount == 10);

// Generated code addresses the fields at fixed offsets from the predictor.
static_assert(std::is_standard_layout_v<Predictor>);

CodeTier defaultCodeTier() {
  static const CodeTier tier = [] {
    const char* forced = std::getenv("VELT_CODE_TIER");
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return CodeTier::Baseline;
    return codeTierSupported(CodeTier::Avx2) ? CodeTier::Avx2 : CodeTier::Baseline;
  }();
  return tier;
}

void Predictor::setCodeTier(CodeTier tier) {
  allocx(code, 0);
  codeTier = codeTierSupported(tier) ? tier : CodeTier::Baseline;
}

void Component::reset() {
  limit = selected = matchLength = matchOffset = aux = 0;
  counters.resize(0);
  bytes.resize(0);
  weights16.resize(0);
}

Predictor::Predictor(VeltlMachine* m) : machine(m) {
  std::memset(outputs, 0, sizeof outputs);
  std::memset(contexts, 0, sizeof contexts);
  fillMatchStrengthTable(matchStrengthTable);
  fillRateTable(rateTable);
  fillLogisticTable(logisticTable);
  fillLogitTable(logitTable);
  const int32_t constants[3] = {4096, 524287, -524288};
  for (int k = 0; k < 32; ++k)
    tierConstants[k] = k < 3 ? constants[k] : k >= 24 ? 256 : (k >= 8 && k < 16 ? -1 : 0);
}

Predictor::~Predictor() { allocx(code, 0); }

namespace {

template <typename T>
void fillArray(Array<T>& a, T value) {
  for (uint64_t e = 0; e < a.size; ++e) a[e] = value;
}

template <typename T>
void allocate(Array<T>& a, const TableSize& size, const uint8_t* cp) {
  if (size.count == 0) return;
  const uint64_t n = static_cast<uint64_t>(size.count) * (size.countFrom != 0 ? cp[size.countFrom] : 1);
  // Low: the AVX2 tier's code then addresses the table without loading its address.
  a.resize(n, size.bitsFrom != 0 ? cp[size.bitsFrom] : 0, Placement::Low);
}

// The record's arrays at the sizes its type's row gives, zero-filled.
void allocateTables(Component& r, const uint8_t* cp) {
  const ComponentTypeInfo& info = componentTypes[cp[0]];
  allocate(r.counters, info.counters, cp);
  allocate(r.bytes, info.bytes, cp);
  allocate(r.weights16, info.weights16, cp);
}

}  // namespace

uint32_t Predictor::initialCounter(const uint8_t* cp, uint64_t e) const {
  switch (cp[0]) {
    case kCm: return 0x80000000u;
    case kMix: return static_cast<uint32_t>(65536 / cp[3]);
    case kSse: {
      const uint32_t p = static_cast<uint32_t>(logistic(static_cast<int>(e & 31) * 64 - 992));
      return (p << 17) | cp[3];
    }
    default: return 0;
  }
}

void Predictor::init() {
  allocx(code, 0);  // the header may have changed, so any generated code is stale
  machine->initHcomp();
  partialByte = 1;  // a byte cut short by an error does not carry into the next block
  nibbleSlot = 1;
  std::memset(outputs, 0, sizeof outputs);
  std::memset(contexts, 0, sizeof contexts);
  for (Component& r : components) r.reset();

  const int n = machine->header[6];
  const uint8_t* cp = &machine->header[7];
  for (int i = 0; i < n; ++i) {
    Component& r = components[i];
    const int type = cp[0];
    switch (type) {
      case kConst:
        outputs[i] = (cp[1] - 128) * 4;
        break;
      case kCm:
        if (cp[1] > 32) error("max size for CM is 32");
        allocateTables(r, cp);
        fillArray(r.counters, initialCounter(cp, 0));
        r.limit = cp[2] * 4u;
        break;
      case kIcm:
        if (cp[1] > 26) error("max size for ICM is 26");
        r.limit = 1023;
        allocateTables(r, cp);
        for (int s = 0; s < 256; ++s)
          r.counters[s] = static_cast<uint32_t>(initialProbability(stateTable, s));
        break;
      case kMatch:
        if (cp[1] > 32 || cp[2] > 32) error("max size for MATCH is 32 32");
        allocateTables(r, cp);
        r.bytes[0] = 1;
        break;
      case kAvg:
        if (cp[1] >= i) error("AVG j >= i");
        if (cp[2] >= i) error("AVG k >= i");
        break;
      case kMix2:
        if (cp[1] > 32) error("max size for MIX2 is 32");
        if (cp[3] >= i) error("MIX2 k >= i");
        if (cp[2] >= i) error("MIX2 j >= i");
        r.aux = uint64_t{1} << cp[1];
        allocateTables(r, cp);
        fillArray(r.weights16, kInitialWeight16);
        break;
      case kMix: {
        if (cp[1] > 32) error("max size for MIX is 32");
        if (cp[2] >= i) error("MIX j >= i");
        const int m = cp[3];
        if (m == 0 || m > i - cp[2]) error("MIX m not in 1..i-j");
        r.aux = uint64_t{1} << cp[1];
        allocateTables(r, cp);
        fillArray(r.counters, initialCounter(cp, 0));
        break;
      }
      case kIsse:
        if (cp[1] > 32) error("max size for ISSE is 32");
        if (cp[2] >= i) error("ISSE j >= i");
        allocateTables(r, cp);
        for (int s = 0; s < 256; ++s) {
          r.counters[2 * s] = 32768;
          const int bias = logit(initialProbability(stateTable, s) >> 8) * 1024;
          r.counters[2 * s + 1] = static_cast<uint32_t>(clampWeight(bias));
        }
        break;
      case kSse: {
        if (cp[1] > 32) error("max size for SSE is 32");
        if (cp[2] >= i) error("SSE j >= i");
        const uint32_t start = cp[3];
        if (start > cp[4] * 4u) error("SSE start > limit*4");
        allocateTables(r, cp);
        // The initial values repeat every 32 counters.
        uint32_t initial[32];
        for (int e = 0; e < 32; ++e) initial[e] = initialCounter(cp, static_cast<uint64_t>(e));
        for (uint64_t e = 0; e < r.counters.size; ++e) r.counters[e] = initial[e & 31];
        r.limit = cp[4] * 4u;
        break;
      }
      default:
        error("unknown component type");
    }
    cp += componentLength[type];
  }
}

int Predictor::predict() { return predictWith(runsGenerated()); }

void Predictor::update(int bit) { updateWith(runsGenerated(), bit); }

int Predictor::updateThenPredict(int bit) { return updateThenPredictWith(runsGenerated(), bit); }

void Predictor::startByte() {
  partialByte = 1;
  nibbleSlot = 1;
  const int n = machine->header[6];
  if (everyContextInH()) {
    // In blocks of eight words: a copy of a variable length would start the
    // processor's string move, which costs more than the few words of a byte.
    const uint32_t* h = machine->H.data;
    int i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(contexts + i, h + i, 8 * sizeof(uint32_t));
    for (; i < n; ++i) contexts[i] = h[i];
  } else  // H shorter than the component list: its words repeat
    for (int i = 0; i < n; ++i) contexts[i] = machine->H(static_cast<uint64_t>(i));
}

void Predictor::advanceContext(int bit) {
  partialByte = partialByte * 2 + bit;
  if (partialByte >= 256) {
    // A byte is complete: hcomp computes the contexts for the next one.
    machine->run(static_cast<uint32_t>(partialByte - 256));
    startByte();
  } else if (partialByte >= 16 && partialByte < 32) {
    // The first nibble is complete: remember it above the slot byte index.
    nibbleSlot = ((nibbleSlot & 15) << 5) | (bit << 4) | 1;
  } else {
    nibbleSlot = (nibbleSlot & 0x1F0) | ((nibbleSlot * 2 + bit) & 15);
  }
}

}  // namespace libvelt
