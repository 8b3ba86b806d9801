// Random valid models for the tests that run them: component lists over every type,
// each component reading only earlier ones, with parameters that init accepts.
#ifndef VELT_TESTS_SUPPORT_RANDOM_MODEL_H
#define VELT_TESTS_SUPPORT_RANDOM_MODEL_H

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "libvelt/machine.h"

namespace velttest {

class RandomModel {
public:
  explicit RandomModel(uint32_t seed) : rng(seed) {}

  int below(int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); }
  int byte() { return below(256); }
  // A log2 table size up to max: mostly tiny tables, sometimes larger ones.
  int sizeBits(int max) { return below(4) == 0 ? below(max + 1) : below(std::min(max, 6) + 1); }

  // n entries, type and parameter bytes back to back. Table sizes stay at or below
  // maxBits (and each type's own cap, which keeps hundreds of models quick); rates,
  // masks, weights, limits and constants take any value. A wide list ends in a mixer
  // over nearly all outputs before it.
  std::vector<uint8_t> components(int n, int maxBits, bool wide = false) {
    std::vector<uint8_t> list;
    auto put = [&](std::initializer_list<int> bytes) {
      for (int b : bytes) list.push_back(static_cast<uint8_t>(b));
    };
    auto bits = [&](int cap) { return sizeBits(std::min(cap, maxBits)); };
    for (int i = 0; i < n; ++i) {
      const bool last = wide && i + 1 == n;
      // The first component has no inputs to mix.
      const int type = last ? libvelt::kMix : i == 0 ? 1 + below(4) : 1 + below(9);
      switch (type) {
        case libvelt::kConst: put({type, byte()}); break;
        case libvelt::kCm: put({type, bits(16), byte()}); break;
        case libvelt::kIcm: put({type, bits(10)}); break;
        case libvelt::kMatch: put({type, bits(12), bits(12)}); break;
        case libvelt::kAvg: put({type, below(i), below(i), byte()}); break;
        case libvelt::kMix2: put({type, bits(12), below(i), below(i), byte(), byte()}); break;
        case libvelt::kMix: {
          const int j = last ? below(4) : below(i);
          const int m = last ? i - j : 1 + below(i - j);
          put({type, bits(last ? 2 : 8), j, m, byte(), byte()});
          break;
        }
        case libvelt::kIsse: put({type, bits(10), below(i)}); break;
        case libvelt::kSse: {
          const int limit = byte();
          const int most = std::min(255, 4 * limit);
          put({type, bits(10), below(i), below(4) == 0 ? most : below(most + 1), limit});
          break;
        }
      }
    }
    return list;
  }

  // The component lines of a config for the list: "  i type parameters..." each.
  static std::string componentLines(const std::vector<uint8_t>& list) {
    std::string text;
    for (size_t at = 0, i = 0; at < list.size(); ++i) {
      const int type = list[at];
      text += "  " + std::to_string(i) + ' ' + libvelt::componentName(type);
      for (int k = 1; k < libvelt::componentLength[type]; ++k)
        text += ' ' + std::to_string(list[at + static_cast<size_t>(k)]);
      text += '\n';
      at += static_cast<size_t>(libvelt::componentLength[type]);
    }
    return text;
  }

  std::mt19937 rng;
};

}  // namespace velttest

#endif
