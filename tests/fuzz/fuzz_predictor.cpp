// Differential fuzz target for the predictor: interpreted against the generated code
// of every tier this processor runs.
//
// Input: the component count, then for each component a type byte and its parameter
// bytes (made valid: inputs name earlier components, sizes stay small), then an hcomp
// program of straight-line instructions (jumps and failing opcodes are replaced, so
// it always halts), then the bytes to code. Two predictors on two identical machines
// see the same bits; every probability and, at the end, every component's tables
// must agree. The generated side is called as the coder calls it: predict and update
// apart, in steps, or (where the tier codes whole bytes) a byte at a time with the
// arithmetic coder, whose result must equal the coder's on the interpreter's
// probabilities.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "libvelt/archive/decompressor_impl.h"
#include "libvelt/coder.h"
#include "libvelt/predictor.h"

namespace {

using veltfuzz::check;
using veltfuzz::Failure;

constexpr double kModelMemoryCap = 16.0 * 1024 * 1024;
constexpr size_t kMaxCodedBytes = 1024;

// Draws bytes from the input; past its end every byte is 0.
struct Source {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t next() { return p < end ? *p++ : 0; }
};

// Appends component i, drawn from the source, with valid parameters.
void addComponent(std::vector<uint8_t>& list, int i, Source& in) {
  int type = in.next() % 9 + 1;
  // Components that read earlier outputs need one before them.
  if (i == 0 && type >= libvelt::kAvg) type = in.next() % 4 + 1;
  const auto size = [&](int most) { return static_cast<uint8_t>(in.next() % (most + 1)); };
  const auto earlier = [&] { return static_cast<uint8_t>(in.next() % i); };
  list.push_back(static_cast<uint8_t>(type));
  switch (type) {
    case libvelt::kConst: list.push_back(in.next()); break;
    case libvelt::kCm: list.push_back(size(18)); list.push_back(in.next()); break;
    case libvelt::kIcm: list.push_back(size(14)); break;
    case libvelt::kMatch: list.push_back(size(20)); list.push_back(size(20)); break;
    case libvelt::kAvg:
      list.push_back(earlier());
      list.push_back(earlier());
      list.push_back(in.next());
      break;
    case libvelt::kMix2:
      list.push_back(size(16));
      list.push_back(earlier());
      list.push_back(earlier());
      list.push_back(in.next());
      list.push_back(in.next());
      break;
    case libvelt::kMix: {
      list.push_back(size(12));
      const uint8_t j = earlier();
      list.push_back(j);
      list.push_back(static_cast<uint8_t>(in.next() % (i - j) + 1));
      list.push_back(in.next());
      list.push_back(in.next());
      break;
    }
    case libvelt::kIsse: list.push_back(size(14)); list.push_back(earlier()); break;
    case libvelt::kSse: {
      list.push_back(size(12));
      list.push_back(earlier());
      const uint8_t start = in.next(), limit = in.next();
      list.push_back(start > 4 * limit ? static_cast<uint8_t>(start % (4 * limit + 1)) : start);
      list.push_back(limit);
      break;
    }
  }
}

// Straight-line hcomp code: every opcode that could jump or fail becomes "hash".
std::vector<uint8_t> hcompProgram(Source& in) {
  std::vector<uint8_t> code;
  const int count = in.next();
  for (int k = 0; k < count; ++k) {
    uint8_t op = in.next();
    const bool jumps = op == 39 || op == 47 || op == 63 || op == 255;
    if (jumps || op == 0 || op == 56 || libvelt::opcodeNames[op][0] == 0) op = 59;
    code.push_back(op);
    if ((op & 7) == 7) code.push_back(in.next());
  }
  code.push_back(56);  // halt
  code.push_back(0);   // END
  return code;
}

void loadHeader(libvelt::VeltlMachine& m, const std::vector<uint8_t>& bytes) {
  libvelt::MemoryReader in(bytes.data(), bytes.size());
  m.readHeader(&in);
}


void compareStates(const libvelt::Predictor& x, const libvelt::Predictor& y, int n,
                   const std::string& when) {
  check(x.partialByte == y.partialByte && x.nibbleSlot == y.nibbleSlot, "bit context differs " + when);
  for (int i = 0; i < n; ++i) {
    const std::string which = "in component " + std::to_string(i) + " " + when;
    check(x.outputs[i] == y.outputs[i], "output differs " + which);
    check(x.contexts[i] == y.contexts[i], "context differs " + which);
    const libvelt::Component& r = x.components[i];
    const libvelt::Component& s = y.components[i];
    check(veltfuzz::sameArray(r.counters, s.counters), "counters differ " + which);
    check(veltfuzz::sameArray(r.bytes, s.bytes), "bytes differ " + which);
    check(veltfuzz::sameArray(r.weights16, s.weights16), "weights differ " + which);
    check(static_cast<uint32_t>(r.matchLength) == static_cast<uint32_t>(s.matchLength),
          "match length differs " + which);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || !libvelt::jitSupported()) return 0;
  Source in{data, data + size};
  const int n = in.next() % 24 + 1;
  const uint8_t hbits = in.next() % 12, mbits = in.next() % 12;
  std::vector<uint8_t> list;
  for (int i = 0; i < n; ++i) addComponent(list, i, in);
  const std::vector<uint8_t> program = hcompProgram(in);

  // Header: length, the four sizes, the count, the list, COMP END, the program.
  std::vector<uint8_t> header(7 + list.size() + 1 + program.size());
  header[2] = hbits;
  header[3] = mbits;
  header[6] = static_cast<uint8_t>(n);
  std::copy(list.begin(), list.end(), header.begin() + 7);
  std::copy(program.begin(), program.end(), header.begin() + 8 + static_cast<long>(list.size()));
  const size_t length = header.size() - 2;
  header[0] = static_cast<uint8_t>(length & 255);
  header[1] = static_cast<uint8_t>(length >> 8);

  libvelt::VeltlMachine interpretedMachine;
  loadHeader(interpretedMachine, header);
  if (libvelt::memoryEstimate(interpretedMachine) > kModelMemoryCap) return 0;

  // Each tier on a machine of its own. Predictors hold 300 KB of tables: on the heap.
  struct Generated {
    libvelt::VeltlMachine machine;
    std::unique_ptr<libvelt::Predictor> predictor;
  };
  std::vector<std::unique_ptr<Generated>> tiers;
  for (libvelt::CodeTier tier : {libvelt::CodeTier::Baseline, libvelt::CodeTier::Avx2}) {
    if (!libvelt::codeTierSupported(tier)) continue;
    auto g = std::make_unique<Generated>();
    loadHeader(g->machine, header);
    g->predictor = std::make_unique<libvelt::Predictor>(&g->machine);
    g->predictor->setCodeTier(tier);
    tiers.push_back(std::move(g));
  }
  auto interpreted = std::make_unique<libvelt::Predictor>(&interpretedMachine);
  veltfuzz::JitSwitch jit(true);
  try {
    libvelt::setJitEnabled(false);
    interpreted->init();
    libvelt::setJitEnabled(true);
    for (auto& g : tiers) g->predictor->init();
  } catch (const Failure& e) {
    veltfuzz::fail(std::string("a valid model is rejected: ") + e.what());
  }

  const size_t coded = std::min<size_t>(static_cast<size_t>(in.end - in.p), kMaxCodedBytes);
  // Per tier, what its last step predicted: every other byte the generated side updates
  // and predicts the next bit in one call, as the coder does.
  std::vector<int> pending(tiers.size(), -1);
  // Every third byte a tier that codes whole bytes gets it in one call; the coder it
  // runs must leave what the coder's own bit function leaves with the interpreter's
  // probabilities, carried from byte to byte.
  std::vector<libvelt::ByteCoding> coding(tiers.size());
  auto reference = std::make_unique<libvelt::Encoder>(&interpretedMachine);  // its predictor is large
  veltfuzz::StringSink referenceOut;
  reference->out = &referenceOut;
  for (size_t k = 0; k < coded; ++k) {
    const int byte = in.next();
    int probability[8];
    libvelt::setJitEnabled(false);
    for (int bit = 7; bit >= 0; --bit) {
      probability[bit] = interpreted->predict();
      interpreted->update((byte >> bit) & 1);
    }
    libvelt::setJitEnabled(true);
    for (size_t t = 0; t < tiers.size(); ++t) {
      libvelt::Predictor& generated = *tiers[t]->predictor;
      const std::string tier = generated.codeTier == libvelt::CodeTier::Avx2 ? "avx2" : "baseline";
      if (k % 3 == 2 && generated.codesBytes(true)) {
        reference->low = coding[t].low;
        reference->high = coding[t].high;
        referenceOut.str.clear();
        reference->encodeBit(0, 0);  // the end flag
        for (int bit = 7; bit >= 0; --bit) reference->encodeBit((byte >> bit) & 1, 2 * probability[bit] + 1);
        coding[t].emitted = 0;
        const uint8_t input = static_cast<uint8_t>(byte);
        generated.encodeBytes(coding[t], &input, 1);
        const std::string where = tier + " code coding byte " + std::to_string(k) + " whole";
        const std::string emitted(reinterpret_cast<const char*>(coding[t].out), coding[t].emitted);
        const bool same = coding[t].low == reference->low && coding[t].high == reference->high &&
                          emitted == referenceOut.str;
        if (!same) compareStates(*interpreted, generated, n, where);
        check(same, "coded bytes differ, " + where);
        pending[t] = -1;
        continue;
      }
      for (int bit = 7; bit >= 0; --bit) {
        const int b = (byte >> bit) & 1;
        const int p = probability[bit];
        const std::string where = tier + " code at byte " + std::to_string(k) + " bit " + std::to_string(7 - bit);
        const int q = pending[t] >= 0 ? pending[t] : generated.predict();
        if (k % 2 == 1) {
          pending[t] = generated.updateThenPredict(b);
        } else {
          generated.update(b);
          pending[t] = -1;
        }
        if (p != q) compareStates(*interpreted, generated, n, where);
        check(p == q, "predictions differ, " + where + ": " + std::to_string(p) + " and " + std::to_string(q));
      }
    }
  }
  for (auto& g : tiers) compareStates(*interpreted, *g->predictor, n, "at the end");
  return 0;
}
