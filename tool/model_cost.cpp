/*
 * Prices each coded bit for each component and keeps the sums from which averages are worked out
 * on request. The constructor finds the components' inputs in the model header and tabulates the
 * cost of a 0 and of a 1 for every stretched prediction. For each bit, observeBit then looks the
 * costs up, adds them to the totals and the current window's row, and counts the components that
 * beat their inputs.
 */
#include "tool/model_cost.h"

#include <algorithm>
#include <cmath>

#include "libvelt/machine.h"

namespace {

// Stretched predictions lie in -2048..2047; clamping keeps a stray value in the table.
int tableIndex(int x) { return libvelt::clampOutput(x) + 2048; }

}  // namespace

ModelCost::ModelCost(const libvelt::Predictor& predictor) {
  const libvelt::VeltlMachine& machine = predictor.hcompMachine();
  n = machine.header.size > 6 ? machine.header[6] : 0;
  inputs.resize(static_cast<size_t>(n));
  totalBits.assign(static_cast<size_t>(n), 0.0);
  beats.assign(static_cast<size_t>(n), 0);
  uint64_t at = 7;
  for (int i = 0; i < n && at < machine.header.size; ++i) {
    const uint8_t* cp = &machine.header[at];
    std::vector<int>& in = inputs[static_cast<size_t>(i)];
    switch (cp[0]) {
      case libvelt::kAvg: in = {cp[1], cp[2]}; break;
      case libvelt::kMix2: in = {cp[2], cp[3]}; break;
      case libvelt::kMix:
        // A mixer reads consecutive components: cp[2] = 1 and cp[3] = 3 give inputs 1, 2 and 3.
        for (int t = 0; t < cp[3]; ++t) in.push_back(cp[2] + t);
        break;
      case libvelt::kIsse:
      case libvelt::kSse: in = {cp[2]}; break;
      default: break;
    }
    at += static_cast<uint64_t>(libvelt::componentLength[cp[0]]);
  }

  logistic.resize(4096);
  costTable.resize(2 * 4096);
  for (int x = -2048; x < 2048; ++x) {
    const int p = predictor.logistic(x);
    logistic[static_cast<size_t>(x + 2048)] = p;
    // The + 1 keeps the probability of a 1 above 0, so its cost stays finite. With p = 8191 it is
    // 16383/65536, about a quarter: a 1 costs about 2 bits, a 0 about 0.415.
    const double p16 = 2.0 * p + 1.0;
    costTable[static_cast<size_t>(x + 2048)] = -std::log2((65536.0 - p16) / 65536.0);
    costTable[static_cast<size_t>(4096 + x + 2048)] = -std::log2(p16 / 65536.0);
  }
}

double ModelCost::bitCost(int x, int bit) const {
  return costTable[static_cast<size_t>(bit * 4096 + tableIndex(x))];
}

void ModelCost::observeBit(const libvelt::Predictor& predictor, int bit) {
  if (n == 0) return;
  const size_t window = static_cast<size_t>(bitCount / (8 * kWindowBytes));
  // A new zeroed row is added at bits 0, 32768, 65536 and so on; windowRow is taken afterwards,
  // since resizing may move the data.
  if (bitCount % (8 * kWindowBytes) == 0) windowBits.resize((window + 1) * static_cast<size_t>(n), 0.0);
  ++bitCount;
  double* windowRow = &windowBits[window * static_cast<size_t>(n)];
  const double* costs = &costTable[static_cast<size_t>(bit * 4096)];
  int probability[256];
  for (int i = 0; i < n; ++i) {
    const int x = tableIndex(predictor.outputs[i]);
    probability[i] = logistic[static_cast<size_t>(x)];
    const double c = costs[x];
    totalBits[static_cast<size_t>(i)] += c;
    windowRow[i] += c;
  }
  // Beating every input: a higher probability of a coded 1, a lower one of a coded 0.
  for (int i = 0; i < n; ++i) {
    const std::vector<int>& in = inputs[static_cast<size_t>(i)];
    if (in.empty()) continue;
    bool better = true;
    for (const int j : in) {
      if (bit ? probability[i] <= probability[j] : probability[i] >= probability[j]) {
        better = false;
        break;
      }
    }
    if (better) ++beats[static_cast<size_t>(i)];
  }
}

double ModelCost::bitsPerByte(int i) const {
  return bytes() == 0 ? 0.0 : bits(i) / static_cast<double>(bytes());
}

double ModelCost::beatShare(int i) const {
  return bitCount == 0 ? 0.0 : static_cast<double>(beats[static_cast<size_t>(i)]) / static_cast<double>(bitCount);
}

uint64_t ModelCost::windowBytes(size_t w) const {
  const uint64_t start = w * kWindowBytes;
  // After 5000 bytes, window 0 holds 4096 and window 1 holds 904; a window past the end holds 0.
  return std::min<uint64_t>(kWindowBytes, bytes() > start ? bytes() - start : 0);
}

double ModelCost::windowBitsPerByte(size_t w, int i) const {
  const uint64_t b = windowBytes(w);
  return b == 0 ? 0.0 : windowBits[w * static_cast<size_t>(n) + static_cast<size_t>(i)] / static_cast<double>(b);
}

std::vector<int> chartedComponents(const ModelCost& cost) {
  const int n = cost.components();
  if (n == 0) return {};
  std::vector<int> others;
  // The last component is left out here and put in front below, whatever its cost.
  for (int i = 0; i + 1 < n; ++i) others.push_back(i);
  std::stable_sort(others.begin(), others.end(), [&](int a, int b) { return cost.bits(a) < cost.bits(b); });
  others.resize(std::min<size_t>(others.size(), 3));
  others.insert(others.begin(), n - 1);
  return others;
}
