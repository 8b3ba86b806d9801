// Probability digests of whole models over a few KB of varied data, recorded once:
// any change in the predictor's arithmetic, in either engine, changes them.
#include <cstdint>
#include <string>

#include "libvelt/compiler.h"
#include "libvelt/machine.h"
#include "libvelt/predictor.h"
#include "support/velt_test.h"

using libvelt::Predictor;
using libvelt::VeltlMachine;

namespace {

// Text, machine code, noise, a run of zeros and a repeat of earlier text.
std::string mixedData() {
  const std::string text = velttest::readFile(velttest::testData("vectors/text.txt"));
  const std::string code = velttest::readFile(velttest::testData("vectors/code.elf"));
  return text.substr(0, 2000) + code.substr(0, 1500) + velttest::randomBytes(1000, 7) +
         std::string(400, '\0') + text.substr(0, 800);
}

// FNV-1a over the 16-bit probabilities of every bit of data.
uint64_t probabilityDigest(const std::string& configPath, const std::string& data, libvelt::CodeTier tier) {
  const std::string config = velttest::readFile(configPath);
  VeltlMachine hcomp, pcomp;
  libvelt::compileConfig(config.c_str(), nullptr, hcomp, pcomp, nullptr);
  Predictor predictor(&hcomp);
  predictor.setCodeTier(tier);
  predictor.init();
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](int byte) {
    h ^= static_cast<uint64_t>(byte & 255);
    h *= 1099511628211ull;
  };
  for (unsigned char c : data)
    for (int k = 7; k >= 0; --k) {
      const int p = predictor.predict();
      mix(p);
      mix(p >> 8);
      predictor.update((c >> k) & 1);
    }
  return h;
}

struct DigestCase {
  const char* name;
  const char* config;  // path below the source folder
  uint64_t digest;
};
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

// The interpreter, or generated code of one tier.
struct Engine {
  const char* name;
  bool generated;
  libvelt::CodeTier tier;
};

class PredictorDigestTest : public ::testing::TestWithParam<std::tuple<DigestCase, Engine>> {
protected:
  void TearDown() override { libvelt::setJitEnabled(libvelt::jitSupported()); }
};

TEST_P(PredictorDigestTest, MatchesRecordedValue) {
  const auto& [c, engine] = GetParam();
  if (engine.generated && !libvelt::codeTierSupported(engine.tier))
    GTEST_SKIP() << "this build or processor has no " << engine.name << " code";
  libvelt::setJitEnabled(engine.generated);
  velttest::ErrorTrap trap;
  const uint64_t digest = probabilityDigest(velttest::sourceDir() + "/" + c.config, mixedData(), engine.tier);
  EXPECT_EQ(digest, c.digest) << std::hex << "0x" << digest;
}

INSTANTIATE_TEST_SUITE_P(
    Models, PredictorDigestTest,
    ::testing::Combine(
        ::testing::Values(
            DigestCase{"level1", "configs/level1.cfg", 0xb48e60256365fc7eull},
            DigestCase{"level2", "configs/level2.cfg", 0x6c3f2edb09f60bc8ull},
            DigestCase{"level3", "configs/level3.cfg", 0x7f4e597c4f5aad9full},
            DigestCase{"allcomp", "tests/data/vectors/allcomp.cfg", 0xe69dac61e66e4ef6ull}),
        ::testing::Values(Engine{"interpreted", false, libvelt::CodeTier::Baseline},
                          Engine{"baseline", true, libvelt::CodeTier::Baseline},
                          Engine{"avx2", true, libvelt::CodeTier::Avx2})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
