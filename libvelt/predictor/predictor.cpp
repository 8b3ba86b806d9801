// The predictor's life cycle: construction with its tables, set-up of the component
// records from a block header, and the bit context shared by both engines.
#include "libvelt/predictor.h"

#include <cstring>
#include <type_traits>

#include "libvelt/predictor/tables.h"

namespace libvelt {

// Generated code addresses the fields at fixed offsets from the predictor.
static_assert(std::is_standard_layout_v<Predictor>);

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
}

Predictor::~Predictor() { allocx(code, 0); }

bool Predictor::hasComponents() const {
  return machine->header.size > 6 && machine->header[6] != 0;
}

namespace {

template <typename T>
void fillArray(Array<T>& a, T value) {
  for (uint64_t e = 0; e < a.size; ++e) a[e] = value;
}

}  // namespace

void Predictor::init() {
  allocx(code, 0);  // the header may have changed, so any generated code is stale
  machine->initHcomp();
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
        r.counters.resize(1, cp[1]);
        fillArray(r.counters, 0x80000000u);
        r.limit = cp[2] * 4u;
        break;
      case kIcm:
        if (cp[1] > 26) error("max size for ICM is 26");
        r.limit = 1023;
        r.counters.resize(256);
        for (int s = 0; s < 256; ++s)
          r.counters[s] = static_cast<uint32_t>(initialProbability(stateTable, s));
        r.bytes.resize(64, cp[1]);
        break;
      case kMatch:
        if (cp[1] > 32 || cp[2] > 32) error("max size for MATCH is 32 32");
        r.counters.resize(1, cp[1]);
        r.bytes.resize(1, cp[2]);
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
        r.weights16.resize(1, cp[1]);
        fillArray(r.weights16, uint16_t{32768});
        break;
      case kMix: {
        if (cp[1] > 32) error("max size for MIX is 32");
        if (cp[2] >= i) error("MIX j >= i");
        const int m = cp[3];
        if (m == 0 || m > i - cp[2]) error("MIX m not in 1..i-j");
        r.aux = uint64_t{1} << cp[1];
        r.counters.resize(m, cp[1]);
        fillArray(r.counters, static_cast<uint32_t>(65536 / m));
        break;
      }
      case kIsse:
        if (cp[1] > 32) error("max size for ISSE is 32");
        if (cp[2] >= i) error("ISSE j >= i");
        r.bytes.resize(64, cp[1]);
        r.counters.resize(512);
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
        r.counters.resize(32, cp[1]);
        for (uint64_t e = 0; e < r.counters.size; ++e) {
          const uint32_t p = static_cast<uint32_t>(logistic(static_cast<int>(e & 31) * 64 - 992));
          r.counters[e] = (p << 17) | start;
        }
        r.limit = cp[4] * 4u;
        break;
      }
      default:
        error("unknown component type");
    }
    cp += componentLength[type];
  }
}

int Predictor::predict() {
  return runsGeneratedCode(machine->engine) ? predictGenerated() : predictInterpreted();
}

void Predictor::update(int bit) {
  if (observer != nullptr) observer->observeBit(*this, bit);
  if (runsGeneratedCode(machine->engine))
    updateGenerated(bit);
  else
    updateInterpreted(bit);
}

void Predictor::advanceContext(int bit) {
  partialByte = partialByte * 2 + bit;
  if (partialByte >= 256) {
    // A byte is complete: hcomp computes the contexts for the next one.
    machine->run(static_cast<uint32_t>(partialByte - 256));
    partialByte = 1;
    nibbleSlot = 1;
    const int n = machine->header[6];
    for (int i = 0; i < n; ++i) contexts[i] = machine->H(static_cast<uint64_t>(i));
  } else if (partialByte >= 16 && partialByte < 32) {
    // The first nibble is complete: remember it above the slot byte index.
    nibbleSlot = ((nibbleSlot & 15) << 5) | (bit << 4) | 1;
  } else {
    nibbleSlot = (nibbleSlot & 0x1F0) | ((nibbleSlot * 2 + bit) & 15);
  }
}

}  // namespace libvelt
