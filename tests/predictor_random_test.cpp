// Random models over random data: the interpreted predictor stays inside its ranges
// with every parameter value (the sanitizer build checks the arithmetic), and the
// generated engine reproduces it bit for bit.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libvelt/machine.h"
#include "libvelt/predictor.h"
#include "predictor_headers.h"
#include "support/random_model.h"
#include "support/velt_test.h"

using libvelt::Predictor;
using libvelt::VeltlMachine;

namespace {

// An hcomp that hashes every byte into each H word: for each i: d= i; hashd; halt.
std::vector<uint8_t> hashingProgram(int n) {
  std::vector<uint8_t> program;
  for (int i = 0; i < n; ++i) {
    program.push_back(95);  // d= N
    program.push_back(static_cast<uint8_t>(i));
    program.push_back(60);  // hashd
  }
  program.push_back(56);  // halt
  program.push_back(0);   // END
  return program;
}

// Data with runs, repeats and noise, so that matches start and break.
std::string randomData(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    switch (rng() % 4) {
      case 0: s.append(1 + rng() % 40, static_cast<char>(rng())); break;
      case 1:
        if (!s.empty()) {
          const size_t from = rng() % s.size();
          s += s.substr(from, 1 + rng() % 64);
        }
        break;
      default:
        for (int k = rng() % 32; k >= 0; --k) s += static_cast<char>('a' + rng() % 6);
    }
  }
  s.resize(n);
  return s;
}

// Probabilities of every bit of data under the model, from one engine, with the
// observer (if any) set on the predictor.
std::vector<int> probabilities(const std::vector<uint8_t>& list, int n, int hbits,
                               const std::string& data, bool generated,
                               libvelt::PredictionObserver* observer = nullptr,
                               libvelt::CodeTier tier = libvelt::CodeTier::Baseline) {
  libvelt::setJitEnabled(generated);
  VeltlMachine machine;
  velttest::placeHeader(machine, list, n, hbits, hashingProgram(n));
  Predictor predictor(&machine);
  predictor.setCodeTier(tier);
  predictor.init();
  predictor.observer = observer;
  std::vector<int> out;
  out.reserve(data.size() * 8);
  for (unsigned char c : data)
    for (int k = 7; k >= 0; --k) {
      const int p = predictor.predict();
      out.push_back(p);
      predictor.update((c >> k) & 1);
    }
  libvelt::setJitEnabled(libvelt::jitSupported());
  return out;
}

// A random model of 1..12 components with an H array of 1..16 words, and its data.
struct RandomCase {
  int n, hbits;
  std::vector<uint8_t> list;
  std::string data;
};

RandomCase randomCase(uint32_t seed, size_t bytes) {
  std::mt19937 rng(seed);
  RandomCase c;
  c.n = 1 + static_cast<int>(rng() % 12);
  c.hbits = static_cast<int>(rng() % 5);
  c.list = velttest::RandomModel(static_cast<uint32_t>(rng())).components(c.n, 8);
  c.data = randomData(rng, bytes);
  return c;
}

TEST(PredictorRandomTest, EnginesAgreeOnRandomModels) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    const auto [n, hbits, list, data] = randomCase(seed, 1500);
    const std::vector<int> interpreted = probabilities(list, n, hbits, data, false);
    for (int p : interpreted) {
      ASSERT_GE(p, 0);
      ASSERT_LE(p, 32767);
    }
    for (libvelt::CodeTier tier : {libvelt::CodeTier::Baseline, libvelt::CodeTier::Avx2}) {
      if (!libvelt::codeTierSupported(tier)) continue;
      SCOPED_TRACE(tier == libvelt::CodeTier::Avx2 ? "avx2" : "baseline");
      const std::vector<int> generated = probabilities(list, n, hbits, data, true, nullptr, tier);
      ASSERT_EQ(generated.size(), interpreted.size());
      for (size_t k = 0; k < generated.size(); ++k)
        ASSERT_EQ(generated[k], interpreted[k]) << "bit " << k;
    }
  }
}

// Records what the observer is shown: every component's output for every bit.
class Recorder : public libvelt::PredictionObserver {
public:
  explicit Recorder(int components) : n(components) {}
  void observeBit(const Predictor& predictor, int bit) override {
    seen.insert(seen.end(), predictor.outputs, predictor.outputs + n);
    bits.push_back(bit);
  }
  int n;
  std::vector<int32_t> seen;
  std::vector<int> bits;
};

// Every component's output for every bit of data as an observer sees it, from one
// engine; checks on the way that the observer saw each coded bit and that the last
// output is the one that gave the probability.
std::vector<int32_t> observedOutputs(const std::vector<uint8_t>& list, int n, int hbits,
                                     const std::string& data, bool generated) {
  Recorder recorder(n);
  const std::vector<int> p = probabilities(list, n, hbits, data, generated, &recorder);
  EXPECT_EQ(recorder.seen.size(), p.size() * static_cast<size_t>(n));
  EXPECT_EQ(recorder.bits.size(), p.size());
  libvelt::VeltlMachine none;
  const Predictor tables(&none);
  for (size_t k = 0; k < p.size() && k < recorder.bits.size(); ++k) {
    EXPECT_EQ(recorder.bits[k], (static_cast<unsigned char>(data[k / 8]) >> (7 - k % 8)) & 1) << k;
    EXPECT_EQ(tables.logistic(recorder.seen[(k + 1) * static_cast<size_t>(n) - 1]), p[k]) << k;
  }
  return recorder.seen;
}

TEST(PredictorRandomTest, ObserverSeesTheSameOutputsFromBothEngines) {
  for (uint32_t seed = 101; seed <= 130; ++seed) {
    SCOPED_TRACE(seed);
    const auto [n, hbits, list, data] = randomCase(seed, 600);
    const std::vector<int32_t> interpreted = observedOutputs(list, n, hbits, data, false);
    if (!libvelt::jitSupported()) continue;
    ASSERT_EQ(observedOutputs(list, n, hbits, data, true), interpreted);
  }
}

}  // namespace
