// What each component of a model costs: an observer of the predictor that adds up, per
// component, the bits its own prediction would have spent coding every bit, in total
// and per 4 KiB window of the input, and for components that refine or mix others how
// often they beat their best input.
#ifndef VORAV_MODEL_COST_H
#define VORAV_MODEL_COST_H

#include <cstdint>
#include <string>
#include <vector>

#include "libvelt/predictor.h"

class ModelCost : public libvelt::PredictionObserver {
public:
  static constexpr uint64_t kWindowBytes = 4096;

  // Reads the component list of the predictor's header and its logistic table.
  explicit ModelCost(const libvelt::Predictor& predictor);
  void observeBit(const libvelt::Predictor& predictor, int bit) override;

  int components() const { return n; }
  // Whole bytes observed (eight bits each).
  uint64_t bytes() const { return bitCount / 8; }
  // Bits component i would have spent coding every observed bit with its prediction.
  double bits(int i) const { return totalBits[static_cast<size_t>(i)]; }
  double bitsPerByte(int i) const;
  // Whether component i takes other components' predictions as inputs.
  bool hasInputs(int i) const { return !inputs[static_cast<size_t>(i)].empty(); }
  // Share 0..1 of the bits on which component i gave the coded bit a higher
  // probability than every one of its inputs did.
  double beatShare(int i) const;
  // Windows of kWindowBytes bytes, the last one possibly shorter.
  size_t windows() const { return n == 0 ? 0 : windowBits.size() / static_cast<size_t>(n); }
  uint64_t windowBytes(size_t w) const;
  double windowBitsPerByte(size_t w, int i) const;

  // Bits an arithmetic coder spends on a bit coded with stretched prediction x, as the
  // coder sees it: probability 2 * logistic(x) + 1 of a 1, in units of 1/65536.
  double bitCost(int x, int bit) const;

private:
  int n = 0;
  uint64_t bitCount = 0;
  std::vector<std::vector<int>> inputs;  // per component, the components it reads
  std::vector<double> totalBits;
  std::vector<uint64_t> beats;
  std::vector<double> windowBits;  // window w, component i at w * n + i
  std::vector<double> costTable;   // bit b, stretched x at b * 4096 + x + 2048
  std::vector<int> logistic;       // by x + 2048
};

// The components to chart: the last one (whose prediction the coder uses), then up to
// three others with the lowest cost, cheapest first.
std::vector<int> chartedComponents(const ModelCost& cost);

#endif
