// The predictor's fixed tables: state machine rows, probability mappings, rates.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libvelt/predictor.h"
#include "libvelt/predictor/tables.h"
#include "support/velt_test.h"

using libvelt::StateTable;

namespace {

// One expected table row: the successors after a 0 bit and a 1 bit, and the zero and one counts
// the state stands for.
struct Row {
  int state, next0, next1, zeros, ones;
};

TEST(StateTableTest, TellingRows) {
  // Several rows pin where counting stops: state 193 holds 20 zeros and stays at 193 on another
  // zero, while a one drops it to 59. States 253 and 254 do the same for the lopsided pairs 48/1
  // and 1/48.
  const Row rows[] = {
      {0, 1, 2, 0, 0},        {1, 3, 5, 1, 0},       {2, 4, 6, 0, 1},
      {4, 8, 11, 1, 1},       {5, 8, 11, 1, 1},      {21, 31, 33, 5, 0},
      {125, 135, 59, 12, 0},  {193, 193, 59, 20, 0}, {196, 70, 196, 0, 20},
      {253, 253, 77, 48, 1},  {254, 86, 254, 1, 48}, {255, 0, 0, 0, 0},
  };
  const StateTable st;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_EQ(st.nextState(r.state, 0), r.next0);
    EXPECT_EQ(st.nextState(r.state, 1), r.next1);
    EXPECT_EQ(st.zeroCount(r.state), r.zeros);
    EXPECT_EQ(st.oneCount(r.state), r.ones);
  }
}

TEST(StateTableTest, ByteSumAndReachability) {
  const StateTable st;
  int sum = 0;
  // The sum covers entries TellingRows doesn't sample, but it ignores order, so those rows are
  // still needed to pin positions.
  for (uint8_t b : st.table) sum += b;
  EXPECT_EQ(sum, 56357);

  // Walk every state reachable from the empty history.
  std::vector<bool> seen(256, false);
  std::vector<int> todo = {0};
  seen[0] = true;
  // A state is marked seen when pushed, so it enters the stack at most once and the walk ends.
  while (!todo.empty()) {
    const int s = todo.back();
    todo.pop_back();
    for (int bit = 0; bit < 2; ++bit) {
      const int next = st.nextState(s, bit);
      EXPECT_NE(next, 255) << "from " << s;
      if (!seen[next]) {
        seen[next] = true;
        todo.push_back(next);
      }
    }
  }
  int unreached = 0;
  // State 255 is left out of the count because the walk has already checked that no reached state
  // leads to it.
  for (int s = 0; s < 255; ++s) unreached += !seen[s];
  EXPECT_EQ(unreached, 36);
  for (int s : {75, 88, 93, 95}) EXPECT_FALSE(seen[s]) << s;
}

// The values fit ((2 * ones + 1) << 22) / (zeros + ones + 1), truncated. State 0 gives 1 << 22, an
// even chance; state 193, with 20 zeros, gives 4194304 / 21 = 199728.
TEST(StateTableTest, InitialProbability) {
  const StateTable st;
  EXPECT_EQ(libvelt::initialProbability(st, 0), 4194304);
  EXPECT_EQ(libvelt::initialProbability(st, 193), 199728);
  EXPECT_EQ(libvelt::initialProbability(st, 196), ((41 << 22) / 21));
  // 48 ones and one zero: the largest numerator, still inside 32 bits.
  EXPECT_EQ(libvelt::initialProbability(st, 254), (97 << 22) / 50);
}

// Fills fresh tables for each test. The fill functions get bare pointers, so the vectors must
// already have their full size.
class ProbabilityTablesTest : public ::testing::Test {
protected:
  void SetUp() override {
    libvelt::fillLogisticTable(logisticTable.data());
    libvelt::fillLogitTable(logitTable.data());
  }
  // Shifts x from -2048..2047 to index 0..4095; values outside that range would read past the
  // table.
  int logistic(int x) const { return logisticTable[x + 2048]; }
  int logit(int p) const { return logitTable[p]; }
  std::vector<uint16_t> logisticTable = std::vector<uint16_t>(4096);
  std::vector<int16_t> logitTable = std::vector<int16_t>(32768);
};

TEST_F(ProbabilityTablesTest, LogisticCheckpointsAndSum) {
  const std::pair<int, int> points[] = {
      {-2048, 0},    {-673, 0},     {-671, 0},     {-100, 5678},  {-1, 16256},
      {0, 16384},    {1, 16511},    {64, 23955},   {100, 27089},  {671, 32767},
      {672, 32767},  {2047, 32767},
  };
  for (auto [x, v] : points) EXPECT_EQ(logistic(x), v) << x;
  int64_t sum = 0;
  int largest = 0;
  for (uint16_t v : logisticTable) {
    sum += v;
    largest = std::max<int>(largest, v);
  }
  // Entries for x and -x add up to 32767 because both are rounded down: 2047 pairs * 32767, plus
  // 16384 at x = 0 and 0 at x = -2048, make 67090433.
  EXPECT_EQ(sum, 67090433);
  EXPECT_EQ(largest, 32767);
  for (int x = -2048; x < -672; ++x) ASSERT_EQ(logistic(x), 0) << x;
  for (int x = 672; x < 2048; ++x) ASSERT_EQ(logistic(x), 32767) << x;
}

TEST_F(ProbabilityTablesTest, LogitCheckpointsSymmetryAndSum) {
  const std::pair<int, int> points[] = {
      {0, -710},    {1, -639},     {2, -607},     {100, -370},  {1000, -221},
      {16383, 0},   {16384, 0},    {16447, 0},    {16448, 1},   {20000, 29},
      {32766, 639}, {32767, 710},
  };
  for (auto [p, v] : points) EXPECT_EQ(logit(p), v) << p;
  // Absolute values are summed because the symmetry checked below would cancel a signed sum to 0.
  int64_t absSum = 0;
  for (int p = 0; p < 32768; ++p) {
    absSum += std::abs(logit(p));
    ASSERT_EQ(logit(32767 - p), -logit(p)) << p;
  }
  EXPECT_EQ(absSum, 2907210);
}

TEST_F(ProbabilityTablesTest, LogitRunLengthsOfUpperHalf) {
  // Run v counts the p >= 16384 whose logit is v.
  std::vector<int> runs(712, 0);
  for (int p = 16384; p < 32768; ++p) {
    ASSERT_GE(logit(p), 0);
    ASSERT_LE(logit(p), 710);
    ++runs[logit(p)];
    if (p > 16384) {
      ASSERT_GE(logit(p), logit(p - 1));
    }
  }
  // Near the middle the logit rises by 1 per 128 steps of p. Run 0 has just 64 entries,
  // 16384..16447, as its other half lies below 16384.
  const int head[] = {64, 128, 128, 128, 128, 128, 127, 128};
  for (int v = 0; v < 8; ++v) EXPECT_EQ(runs[v], head[v]) << v;
  EXPECT_EQ(runs[710], 1);
  EXPECT_EQ(runs[711], 0);
}

// Double precision suffices only if no entry lies near a rounding boundary: the
// formulas in extended precision must give the same tables.
TEST_F(ProbabilityTablesTest, FormulasAgreeInExtendedPrecision) {
  for (int x = -2048; x < 2048; ++x) {
    const long double v = 32768.0L / (1.0L + std::exp(-static_cast<long double>(x) / 64.0L));
    ASSERT_EQ(logistic(x), static_cast<int>(std::floor(v))) << x;
  }
  for (int p = 0; p < 32768; ++p) {
    const long double v = 64.0L * std::log((p + 0.5L) / (32767.5L - p)) + 0.5L;
    // The floor matters for negative values: p = 0 gives about -709.28, which must become -710,
    // where a bare cast would give -709.
    ASSERT_EQ(logit(p), static_cast<int>(std::floor(v))) << p;
  }
}

TEST(RateTablesTest, RateAndMatchStrength) {
  int32_t rate[1024];
  libvelt::fillRateTable(rate);
  // The entries fit 2 * floor(65536 / (n + 1.5)). Rounding comes before doubling, so they are
  // even: n = 0 gives 2 * 43690 = 87380, and n = 1023 gives 2 * 63 = 126.
  const int32_t rateHead[] = {87380, 52428, 37448, 29126};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(rate[n], rateHead[n]);
  const int32_t rateTail[] = {128, 128, 128, 126};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(rate[1020 + n], rateTail[n]);

  int32_t strength[256];
  libvelt::fillMatchStrengthTable(strength);
  // Entry n is 2048 / n rounded down, as in 2048 / 3 = 682; entry 0, which has no quotient, is 0.
  const int32_t strengthHead[] = {0, 2048, 1024, 682, 512, 409};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(strength[n], strengthHead[n]);
  EXPECT_EQ(strength[255], 8);
}

// Outputs are held to signed 12 bits, exactly the range the logistic table covers, and weights to
// signed 20 bits. Each limit is tried on both sides.
TEST(ClampTest, Bounds) {
  EXPECT_EQ(libvelt::clampOutput(-2049), -2048);
  EXPECT_EQ(libvelt::clampOutput(-2048), -2048);
  EXPECT_EQ(libvelt::clampOutput(2047), 2047);
  EXPECT_EQ(libvelt::clampOutput(2048), 2047);
  EXPECT_EQ(libvelt::clampWeight(-524289), -524288);
  EXPECT_EQ(libvelt::clampWeight(524287), 524287);
  EXPECT_EQ(libvelt::clampWeight(524288), 524287);
  EXPECT_EQ(libvelt::clampWeight(7), 7);
}

}  // namespace
