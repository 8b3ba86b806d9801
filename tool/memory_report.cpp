// The memory report that the compress commands print after compression: how much of
// each component's tables the input has used.
#include "tool/memory_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libvelt/machine.h"
#include "libvelt/predictor.h"

using libvelt::VeltlMachine;

namespace {

// ": used/total (percent%)" for count entries in use out of size.
void printUtilization(double used, double size) {
  std::printf(": %1.0f/%1.0f (%1.2f%%)", used, size, 100.0 * used / size);
}

// Entries of a that differ from their initial values, pattern[e % kBlock] for entry e.
// Blocks equal to the pattern are passed over with one comparison (on a short input,
// most of a large table); the others are counted in a fixed-length loop the compiler
// vectorises.
constexpr uint64_t kBlock = 64;
template <typename T>
double countChanged(const libvelt::Array<T>& a, const T (&pattern)[kBlock]) {
  uint64_t n = 0, e = 0;
  for (; e + kBlock <= a.size; e += kBlock) {
    const T* block = &a[e];
    if (std::memcmp(block, pattern, sizeof pattern) == 0) continue;
    uint32_t changed = 0;
    for (uint64_t k = 0; k < kBlock; ++k) changed += block[k] != pattern[k] ? 1u : 0u;
    n += changed;
  }
  for (; e < a.size; ++e) n += a[e] != pattern[e % kBlock];
  return static_cast<double>(n);
}

// The same initial value for every entry.
template <typename T>
double countChanged(const libvelt::Array<T>& a, T initial) {
  T pattern[kBlock];
  std::fill(pattern, pattern + kBlock, initial);
  return countChanged(a, pattern);
}

}  // namespace

void memoryReport(const libvelt::Predictor& predictor) {
  std::puts("Memory utilization:");
  const VeltlMachine& m = predictor.hcompMachine();
  const int n = m.header.size > 6 ? m.header[6] : 0;
  const uint8_t* cp = n > 0 ? &m.header[7] : nullptr;
  for (int i = 0; i < n; ++i) {
    const int type = cp[0];
    const libvelt::Component& r = predictor.component(i);
    std::printf("%2d %s", i, libvelt::componentName(type));
    const int length = libvelt::componentLength[type];
    for (int k = 1; k < length; ++k) std::printf(" %d", cp[k]);
    const libvelt::ComponentTypeInfo* info = libvelt::componentType(type);
    switch (info != nullptr ? info->use : libvelt::TableUse::None) {
      case libvelt::TableUse::None: break;
      case libvelt::TableUse::Counters: {
        // The initial values repeat every 32 entries.
        uint32_t initial[kBlock];
        for (uint64_t e = 0; e < kBlock; ++e) initial[e] = predictor.initialCounter(cp, e);
        printUtilization(countChanged(r.counters, initial), static_cast<double>(r.counters.size));
        break;
      }
      case libvelt::TableUse::Weights:
        printUtilization(countChanged(r.weights16, libvelt::Predictor::kInitialWeight16),
                         static_cast<double>(r.weights16.size));
        break;
      case libvelt::TableUse::Bytes:
        printUtilization(countChanged(r.bytes, uint8_t{0}), static_cast<double>(r.bytes.size));
        break;
      case libvelt::TableUse::MatchBuffer: {
        const double used = countChanged(r.counters, 0u);
        const double size = static_cast<double>(r.counters.size);
        std::printf(": buffer=%1.0f/%1.0f index=%1.0f/%1.0f (%1.2f%%)",
                    0.125 * static_cast<double>(r.limit), static_cast<double>(r.bytes.size),
                    used, size, 100.0 * used / size);
        break;
      }
    }
    std::printf("\n");
    cp += length;
  }
  std::printf("\n");
}
