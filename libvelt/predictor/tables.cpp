// The bit-history state table and the probability tables of the predictor.
#include "libvelt/predictor/tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "libvelt/predictor.h"

namespace libvelt {

namespace {

// Number of states a (zeros, ones) count pair gets: 0 for pairs not kept, 2 for
// short mixed histories (which also remember the last bit), else 1.
int statesForCounts(int zeros, int ones) {
  static const int bound[6] = {20, 48, 15, 8, 6, 5};
  const int a = std::max(zeros, ones);
  const int b = std::min(zeros, ones);
  if (b < 0 || b >= 6 || a > bound[b]) return 0;
  return (b > 0 && zeros + ones <= 17) ? 2 : 1;
}

// How many of the thresholds 1, 2, 3, 4, 5, 7, 8 n reaches: the opposite count is
// cut back when a bit arrives, so that old evidence fades.
int reduceOpposite(int n) {
  static const int thresholds[7] = {1, 2, 3, 4, 5, 7, 8};
  int r = 0;
  for (int t : thresholds) r += n >= t;
  return r;
}

// The count pair that follows (zeros, ones) after bit, scaled down until kept.
void advanceCounts(int& zeros, int& ones, int bit) {
  if (zeros < ones) {
    advanceCounts(ones, zeros, 1 - bit);
    return;
  }
  if (bit) {
    ++ones;
    zeros = reduceOpposite(zeros);
  } else {
    ++zeros;
    ones = reduceOpposite(ones);
  }
  while (statesForCounts(zeros, ones) == 0) {
    if (ones < 2) {
      --zeros;
    } else {
      zeros = (zeros * (ones - 1) + ones / 2) / ones;
      --ones;
    }
  }
}

constexpr int kMaxTotal = 50;  // totals 0..49 hold every kept pair

struct BuiltStateTable {
  uint8_t table[1024] = {};

  BuiltStateTable() {
    // first[z][o]: the first state number of the pair, -1 when the pair is not kept.
    int first[kMaxTotal][kMaxTotal];
    for (auto& row : first) std::fill(std::begin(row), std::end(row), -1);
    int next = 0;
    for (int total = 0; total < kMaxTotal; ++total)
      for (int ones = 0; ones <= total; ++ones) {
        const int zeros = total - ones;
        const int k = statesForCounts(zeros, ones);
        if (k == 0) continue;
        first[zeros][ones] = next;
        next += k;
      }
    // The state of a pair that is entered after bit: the second of two after a 1.
    auto entered = [&](int zeros, int ones, int bit) {
      return first[zeros][ones] + (bit && statesForCounts(zeros, ones) == 2 ? 1 : 0);
    };
    for (int zeros = 0; zeros < kMaxTotal; ++zeros)
      for (int ones = 0; zeros + ones < kMaxTotal; ++ones) {
        const int k = statesForCounts(zeros, ones);
        for (int s = 0; s < k; ++s) {
          uint8_t* row = table + 4 * (first[zeros][ones] + s);
          for (int bit = 0; bit < 2; ++bit) {
            int z = zeros, o = ones;
            advanceCounts(z, o, bit);
            row[bit] = static_cast<uint8_t>(entered(z, o, bit));
          }
          row[2] = static_cast<uint8_t>(zeros);
          row[3] = static_cast<uint8_t>(ones);
        }
      }
    // State 255 stays all zeros.
  }
};

}  // namespace

StateTable::StateTable() {
  static const BuiltStateTable built;
  std::memcpy(table, built.table, sizeof table);
}

int initialProbability(const StateTable& st, int state) {
  const int zeros = st.zeroCount(state);
  const int ones = st.oneCount(state);
  return ((2 * ones + 1) << 22) / (zeros + ones + 1);
}

void fillMatchStrengthTable(int32_t table[256]) {
  table[0] = 0;
  for (int n = 1; n < 256; ++n) table[n] = 2048 / n;
}

void fillRateTable(int32_t table[1024]) {
  for (int n = 0; n < 1024; ++n) table[n] = 2 * ((1 << 17) / (2 * n + 3));
}

// Both mappings are computed in double precision; for every argument the result is
// far enough from a rounding boundary that the formula gives the exact entry.
void fillLogisticTable(uint16_t table[4096]) {
  for (int x = -2048; x < 2048; ++x)
    table[x + 2048] = static_cast<uint16_t>(std::floor(32768.0 / (1.0 + std::exp(-x / 64.0))));
}

void fillLogitTable(int16_t table[32768]) {
  // The upper half from the formula, the lower half by antisymmetry.
  for (int p = 16384; p < 32768; ++p)
    table[p] = static_cast<int16_t>(std::floor(64.0 * std::log((p + 0.5) / (32767.5 - p)) + 0.5));
  for (int p = 0; p < 16384; ++p) table[p] = static_cast<int16_t>(-table[32767 - p]);
}

}  // namespace libvelt
