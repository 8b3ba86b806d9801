// The interpreted predictor's components, the bit context and init's checks, on
// headers assembled by hand.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libvelt/machine.h"
#include "libvelt/predictor.h"
#include "predictor_headers.h"
#include "support/velt_test.h"

using libvelt::Predictor;
using libvelt::VeltlMachine;

namespace {

using Entry = std::vector<int>;  // a component entry: type byte, then its parameters

// A header with the entries and an hcomp of just "halt"; H holds 2^hbits words.
void loadHeader(VeltlMachine& m, const std::vector<Entry>& entries, int hbits = 0) {
  std::vector<uint8_t> list;
  for (const Entry& e : entries)
    for (int b : e) list.push_back(static_cast<uint8_t>(b));
  velttest::placeHeader(m, list, static_cast<int>(entries.size()), hbits);
}

class PredictorTest : public ::testing::Test {
protected:
  void SetUp() override { libvelt::setJitEnabled(false); }
  void TearDown() override { libvelt::setJitEnabled(libvelt::jitSupported()); }

  void load(const std::vector<Entry>& entries, int hbits = 0) {
    loadHeader(machine, entries, hbits);
    predictor.init();
  }
  // Codes the byte msb first; returns the last probability.
  int codeByte(int c) {
    int p = 0;
    for (int k = 7; k >= 0; --k) {
      p = predictor.predictInterpreted();
      predictor.updateInterpreted((c >> k) & 1);
    }
    return p;
  }

  ::velttest::ErrorTrap trap;
  VeltlMachine machine;
  Predictor predictor{&machine};
};

TEST_F(PredictorTest, ConstPredictsItsValueForEveryBit) {
  // logistic((c - 128) * 4)
  const std::pair<int, int> cases[] = {
      {128, 16384}, {160, 28861}, {0, 10}, {255, 32756}, {100, 4851}};
  for (auto [c, expected] : cases) {
    SCOPED_TRACE(c);
    load({{libvelt::kConst, c}});
    EXPECT_EQ(predictor.outputs[0], (c - 128) * 4);
    for (int bit : {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}) {
      EXPECT_EQ(predictor.predictInterpreted(), expected);
      predictor.updateInterpreted(bit);
    }
  }
}

TEST_F(PredictorTest, FreshCmAndItsFirstUpdate) {
  load({{libvelt::kCm, 4, 1}});
  EXPECT_EQ(predictor.predictInterpreted(), 16384);
  const uint64_t slot = predictor.components[0].selected & 15;
  EXPECT_EQ(slot, 1u);  // context 0 XOR nibbleSlot 1
  predictor.updateInterpreted(1);
  EXPECT_EQ(predictor.components[0].counters[slot],
            0x80000000u + ((16383u * 87380u) & 0xFFFFFC00u) + 1u);
}

TEST_F(PredictorTest, CmCountStopsAtFourTimesTheLimit) {
  struct Case {
    int limit;
    uint32_t finalCount;
  };
  for (Case c : {Case{0, 0}, Case{1, 4}, Case{255, 30}}) {
    SCOPED_TRACE(c.limit);
    load({{libvelt::kCm, 0, c.limit}});  // one counter serves every bit
    for (int k = 0; k < 30; ++k) {
      predictor.predictInterpreted();
      predictor.updateInterpreted(k & 1);
    }
    EXPECT_EQ(predictor.components[0].counters[0] & 1023, c.finalCount);
  }
}

TEST_F(PredictorTest, CmWithLimitZeroKeepsAdaptingFast) {
  // At count 0 the rate is 87380/2^16 of the error: a run of ones drives the
  // probability to the top within a few bits, and a zero pulls it far back down.
  load({{libvelt::kCm, 0, 0}});
  int p = 0;
  for (int k = 0; k < 8; ++k) {
    p = predictor.predictInterpreted();
    predictor.updateInterpreted(1);
  }
  EXPECT_GT(p, 32000);
  predictor.predictInterpreted();
  predictor.updateInterpreted(0);
  EXPECT_LT(predictor.predictInterpreted(), 12000);
}

TEST_F(PredictorTest, NegativeMixingResultsRoundDown) {
  // Arithmetic right shifts: (-1 * 128) >> 8 is -1, not 0; (32768 * -3) >> 16 is -2.
  load({{libvelt::kConst, 128}, {libvelt::kConst, 128},
        {libvelt::kAvg, 0, 1, 128}, {libvelt::kMix2, 0, 0, 1, 0, 0},
        {libvelt::kMix, 0, 0, 1, 0, 0}});
  predictor.outputs[0] = -1;
  predictor.outputs[1] = 0;
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[2], -1);
  EXPECT_EQ(predictor.outputs[4], -1);  // weight 65536: (256 * -1) >> 8
  predictor.outputs[0] = -3;
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[3], -2);
}

TEST_F(PredictorTest, MixWeightsAndOutputAreClamped) {
  // m = i - j: every earlier output is an input.
  load({{libvelt::kConst, 255}, {libvelt::kConst, 0}, {libvelt::kMix, 0, 0, 2, 24, 0}});
  auto& w = predictor.components[2].counters;
  EXPECT_EQ(w[0], 32768u);
  EXPECT_EQ(w[1], 32768u);
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[2], -2);  // (128 * 508 + 128 * -512) >> 8
  const uint32_t top = 524287, bottom = static_cast<uint32_t>(-524288);
  w[0] = top;
  w[1] = bottom;
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[2], 2047);
  w[0] = bottom;
  w[1] = top;
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[2], -2048);
  // Training on a 1 pushes the weight of the positive input up, into the clamp.
  w[0] = w[1] = top;
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[2], -32);
  predictor.updateInterpreted(1);
  EXPECT_EQ(w[0], top);
  EXPECT_LT(w[1], top);
}

TEST_F(PredictorTest, SseAtBothEndsOfItsRange) {
  struct Case {
    int input;
    uint32_t trained;  // counter of the context's 32 that is selected and trained
  };
  for (Case c : {Case{-2048, 0}, Case{-992, 0}, Case{-993, 0}, Case{991, 31},
                 Case{2047, 31}, Case{0, 16}, Case{-960, 1}}) {
    SCOPED_TRACE(c.input);
    load({{libvelt::kConst, 128}, {libvelt::kSse, 1, 0, 8, 10}});
    predictor.outputs[0] = c.input;
    auto& counters = predictor.components[1].counters;
    std::vector<uint32_t> before(counters.data + 32, counters.data + 64);
    predictor.predictInterpreted();
    // Context 0 with partialByte 1: base is 32.
    EXPECT_EQ(predictor.components[1].selected, 32u + c.trained);
    predictor.updateInterpreted(1);
    for (uint32_t e = 0; e < 32; ++e)
      EXPECT_EQ(counters[32 + e] != before[e], e == c.trained) << e;
    for (int k = 1; k < 8; ++k) {  // init expects a byte boundary
      predictor.predictInterpreted();
      predictor.updateInterpreted(0);
    }
  }
}

TEST_F(PredictorTest, SseInterpolatesBetweenNeighbours) {
  load({{libvelt::kConst, 128}, {libvelt::kSse, 0, 0, 0, 0}});
  auto& counters = predictor.components[1].counters;
  // Initial entries: logistic of the bucket centre << 17.
  EXPECT_EQ(counters[0], 0u);
  EXPECT_EQ(counters[15], static_cast<uint32_t>(predictor.logistic(-32)) << 17);
  // Context 0 with partialByte 1 gives base 32, which wraps to 0 in 32 counters.
  predictor.outputs[0] = 991;  // index 30, weight 63
  const uint32_t lo = counters[30] >> 10, hi = counters[31] >> 10;
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[1], predictor.logit(static_cast<int>((hi * 63 + lo) >> 13)));
}

TEST_F(PredictorTest, FreshIcmAndIsseStartAtTheirStateProbabilities) {
  load({{libvelt::kIcm, 0}, {libvelt::kIsse, 0, 0}});
  EXPECT_EQ(predictor.predictInterpreted(), predictor.logistic(predictor.outputs[1]));
  EXPECT_EQ(predictor.outputs[0], 0);
  // ISSE: (32768 * 0 + bias(state 0) * 64) >> 16 with bias = logit(16384) << 10 = 0.
  EXPECT_EQ(predictor.outputs[1], 0);
  predictor.updateInterpreted(1);
  const auto& icm = predictor.components[0];
  // Context 16 * partialByte 1 = 16: check 4, first candidate slot 0, replaced.
  EXPECT_EQ(icm.aux, 0u);
  EXPECT_EQ(icm.bytes[0], 4);
  EXPECT_EQ(icm.bytes[1], 2);  // state 0 after a 1
  EXPECT_EQ(icm.counters[0], 4194304u + ((32767 - 16384) >> 2));
  EXPECT_EQ(predictor.components[1].bytes[1], 2);
}

TEST_F(PredictorTest, BitContextThroughOneByte) {
  load({{libvelt::kConst, 128}});
  const int bits[8] = {1, 0, 1, 1, 0, 1, 0, 0};  // 0xB4
  const int wantPartial[8] = {3, 6, 13, 27, 54, 109, 218, 1};
  // After the first nibble 1011, bits 4..8 hold 1 1011.
  const int wantSlot[8] = {3, 6, 13, 0x1B1, 0x1B2, 0x1B5, 0x1BA, 1};
  for (int k = 0; k < 8; ++k) {
    predictor.predictInterpreted();
    predictor.updateInterpreted(bits[k]);
    EXPECT_EQ(predictor.partialByte, wantPartial[k]) << k;
    EXPECT_EQ(predictor.nibbleSlot, wantSlot[k]) << k;
  }
}

TEST_F(PredictorTest, ContextsComeFromHAfterEachByte) {
  load({{libvelt::kConst, 128}, {libvelt::kConst, 128}, {libvelt::kConst, 128}}, 1);
  machine.H[0] = 11;
  machine.H[1] = 22;
  codeByte(0x41);
  // H has two words: component 2 reads H[2 mod 2].
  EXPECT_EQ(predictor.contexts[0], 11u);
  EXPECT_EQ(predictor.contexts[1], 22u);
  EXPECT_EQ(predictor.contexts[2], 11u);
}

TEST_F(PredictorTest, MatchLengthIsCappedAt255) {
  load({{libvelt::kMatch, 0, 10}});
  const auto& r = predictor.components[0];
  uint64_t longest = 0;
  for (int k = 0; k < 600; ++k) {
    codeByte(0);
    ASSERT_LE(r.matchLength, 255u);
    longest = std::max(longest, r.matchLength);
  }
  EXPECT_EQ(longest, 255u);
  // A match predicts strongly: a predicted 0 gives logit(strength of 255) < 0.
  predictor.predictInterpreted();
  EXPECT_EQ(predictor.outputs[0], predictor.logit(2048 / 255));
  // A wrong bit ends the match.
  predictor.updateInterpreted(1);
  EXPECT_EQ(r.matchLength, 0u);
}

TEST_F(PredictorTest, MatchOffsetOfAWholeBufferGivesNoMatch) {
  // A 16-byte buffer: fourteen 7s, then 9, 9. The 15th byte breaks the running
  // match; the 16th wraps the write position to 0. Under context 1 (last stored at
  // position 15) the search finds the repeated 9; under the fresh context 2 the
  // stored position 0 equals the write position, so no bytes are compared.
  for (uint32_t lastContext : {1u, 2u}) {
    SCOPED_TRACE(lastContext);
    load({{libvelt::kMatch, 2, 4}});
    const auto& r = predictor.components[0];
    machine.H[0] = 1;
    for (int k = 0; k < 14; ++k) codeByte(7);
    EXPECT_GT(r.matchLength, 0u);
    machine.H[0] = lastContext;
    codeByte(9);
    EXPECT_EQ(r.matchLength, 0u);
    codeByte(9);
    EXPECT_EQ(r.limit, 0u);
    if (lastContext == 2) {
      EXPECT_EQ(r.matchOffset, 0u);
      EXPECT_EQ(r.matchLength, 0u);
    } else {
      EXPECT_EQ(r.matchOffset & 15, 1u);
      EXPECT_EQ(r.matchLength, 1u);
    }
  }
}

TEST_F(PredictorTest, MatchWithOneByteBufferNeverMatches) {
  load({{libvelt::kMatch, 0, 0}});
  for (int k = 0; k < 50; ++k) {
    codeByte(0);
    ASSERT_EQ(predictor.components[0].matchLength, 0u);
  }
}

TEST_F(PredictorTest, FindSlotOnAnEmptyTable) {
  load({{libvelt::kIcm, 0}});
  auto& table = predictor.components[0].bytes;
  // Shift 2: check is bits 2..9 of the context, the slot index bits 0..1 times 16.
  EXPECT_EQ(predictor.findSlot(table, 2, 0x3), 48u);  // check 0 matches the empty slot
  EXPECT_EQ(predictor.findSlot(table, 2, 0x7 << 2 | 1), 16u);
  EXPECT_EQ(table[16], 7);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(table[16 + k], 0);
}

TEST_F(PredictorTest, FindSlotReplacesTheLeastUsed) {
  struct Case {
    int first[3];  // byte 1 of slots h0, h1, h2
    uint32_t victim;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0},  {{3, 3, 5}, 0},  {{3, 5, 3}, 0},  {{5, 2, 3}, 16},
      {{5, 3, 3}, 32}, {{5, 3, 2}, 32}, {{2, 1, 1}, 32}, {{9, 1, 4}, 16},
  };
  load({{libvelt::kIcm, 0}});
  auto& table = predictor.components[0].bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.victim);
    std::memset(table.data, 0, 64);
    for (int s = 0; s < 3; ++s) {
      table[16 * s] = 9;  // check values that do not match
      table[16 * s + 1] = static_cast<uint8_t>(c.first[s]);
      table[16 * s + 5] = 0xEE;
    }
    table[48] = 4;  // the fourth slot is no candidate for context 0
    EXPECT_EQ(predictor.findSlot(table, 2, 4 << 2), c.victim);
    EXPECT_EQ(table[c.victim], 4);
    EXPECT_EQ(table[c.victim + 1], 0);
    EXPECT_EQ(table[c.victim + 5], 0);
  }
  // A matching check value is found in any of the three candidates.
  table[32] = 0x21;
  EXPECT_EQ(predictor.findSlot(table, 2, 0x21 << 2), 32u);
}

struct InitErrorCase {
  const char* name;
  std::vector<Entry> entries;
  const char* message;
};

class PredictorInitErrorTest : public ::testing::TestWithParam<InitErrorCase> {};

TEST_P(PredictorInitErrorTest, FailsWithItsMessage) {
  VeltlMachine machine;
  loadHeader(machine, GetParam().entries);
  Predictor predictor(&machine);
  EXPECT_VELT_ERROR(predictor.init(), GetParam().message);
}

using namespace libvelt;
const Entry kC = {kConst, 128};

INSTANTIATE_TEST_SUITE_P(
    Checks, PredictorInitErrorTest,
    ::testing::Values(
        InitErrorCase{"type0", {kC, {0}}, "unknown component type"},
        InitErrorCase{"type10", {{10, 0, 0}}, "unknown component type"},
        InitErrorCase{"cm", {{kCm, 33, 0}}, "max size for CM is 32"},
        InitErrorCase{"icm", {{kIcm, 27}}, "max size for ICM is 26"},
        InitErrorCase{"matchIndex", {{kMatch, 33, 0}}, "max size for MATCH is 32 32"},
        InitErrorCase{"matchBuffer", {{kMatch, 0, 33}}, "max size for MATCH is 32 32"},
        InitErrorCase{"avgJ", {kC, {kAvg, 1, 0, 0}}, "AVG j >= i"},
        InitErrorCase{"avgK", {kC, {kAvg, 0, 1, 0}}, "AVG k >= i"},
        InitErrorCase{"mix2Size", {kC, {kMix2, 33, 5, 5, 0, 0}}, "max size for MIX2 is 32"},
        InitErrorCase{"mix2K", {kC, {kMix2, 0, 1, 1, 0, 0}}, "MIX2 k >= i"},
        InitErrorCase{"mix2J", {kC, {kMix2, 0, 1, 0, 0, 0}}, "MIX2 j >= i"},
        InitErrorCase{"mixSize", {kC, {kMix, 33, 5, 0, 0, 0}}, "max size for MIX is 32"},
        InitErrorCase{"mixJ", {kC, {kMix, 0, 1, 1, 0, 0}}, "MIX j >= i"},
        InitErrorCase{"mixM0", {kC, {kMix, 0, 0, 0, 0, 0}}, "MIX m not in 1..i-j"},
        InitErrorCase{"mixMTooMany", {kC, kC, {kMix, 0, 0, 3, 0, 0}}, "MIX m not in 1..i-j"},
        InitErrorCase{"isseSize", {kC, {kIsse, 33, 5}}, "max size for ISSE is 32"},
        InitErrorCase{"isseJ", {kC, {kIsse, 0, 1}}, "ISSE j >= i"},
        InitErrorCase{"sseSize", {kC, {kSse, 33, 5, 0, 0}}, "max size for SSE is 32"},
        InitErrorCase{"sseJ", {kC, {kSse, 0, 1, 0, 0}}, "SSE j >= i"},
        InitErrorCase{"sseStart", {kC, {kSse, 0, 0, 9, 2}}, "SSE start > limit*4"},
        InitErrorCase{"firstErrorWins", {kC, {kCm, 0, 0}, {kIcm, 27}, {kCm, 33, 0}},
                      "max size for ICM is 26"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PredictorInitTest, BoundaryParametersAreAccepted) {
  VeltlMachine machine;
  loadHeader(machine, {kC, kC, {kMix, 0, 0, 2, 0, 0}, {kSse, 0, 0, 8, 2},
                       {kAvg, 3, 3, 0}, {kMix2, 0, 4, 4, 0, 0}, {kIsse, 0, 5}});
  Predictor predictor(&machine);
  ::velttest::ErrorTrap trap;
  predictor.init();
  EXPECT_TRUE(predictor.hasComponents());
  EXPECT_EQ(predictor.components[2].aux, 1u);
  EXPECT_EQ(predictor.components[3].limit, 8u);
}

TEST(PredictorInitTest, InitStartsEveryRecordAfresh) {
  VeltlMachine machine;
  loadHeader(machine, {{kCm, 4, 4}, {kIcm, 2}});
  Predictor predictor(&machine);
  predictor.init();
  for (int k = 0; k < 64; ++k) {
    predictor.predictInterpreted();
    predictor.updateInterpreted(k % 3 == 0);
  }
  // A new header with a single CONST: the old arrays go away.
  loadHeader(machine, {{kConst, 200}});
  predictor.init();
  EXPECT_EQ(predictor.components[0].counters.size, 0u);
  EXPECT_EQ(predictor.components[1].bytes.size, 0u);
  EXPECT_EQ(predictor.contexts[0], 0u);
  EXPECT_EQ(predictor.outputs[1], 0);
  EXPECT_EQ(predictor.outputs[0], 288);
  EXPECT_EQ(predictor.partialByte, 1);
  EXPECT_EQ(predictor.nibbleSlot, 1);

  loadHeader(machine, {});
  predictor.init();
  EXPECT_FALSE(predictor.hasComponents());
}

}  // namespace
