// The memory report that the compress commands print after compression: how much of
// each component's tables the input has used.
#include "tool/memory_report.h"

#include <cstdint>
#include <cstdio>

#include "libvelt/machine.h"
#include "libvelt/predictor.h"

using libvelt::VeltlMachine;

namespace {

// ": used/total (percent%)" for count entries in use out of size.
void printUtilization(double used, double size) {
  std::printf(": %1.0f/%1.0f (%1.2f%%)", used, size, 100.0 * used / size);
}

// Counted in an integer, which lets the compiler vectorise the scan of large tables.
template <typename T, typename F>
double countChanged(const libvelt::Array<T>& a, F initial) {
  uint64_t n = 0;
  for (uint64_t e = 0; e < a.size; ++e) n += a[e] != initial(e);
  return static_cast<double>(n);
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
        uint32_t initial[32];
        for (int e = 0; e < 32; ++e)
          initial[e] = predictor.initialCounter(cp, static_cast<uint64_t>(e));
        printUtilization(countChanged(r.counters, [&](uint64_t e) { return initial[e & 31]; }),
                         static_cast<double>(r.counters.size));
        break;
      }
      case libvelt::TableUse::Weights:
        printUtilization(
            countChanged(r.weights16, [](uint64_t) { return libvelt::Predictor::kInitialWeight16; }),
            static_cast<double>(r.weights16.size));
        break;
      case libvelt::TableUse::Bytes:
        printUtilization(countChanged(r.bytes, [](uint64_t) { return uint8_t{0}; }),
                         static_cast<double>(r.bytes.size));
        break;
      case libvelt::TableUse::MatchBuffer: {
        const double used = countChanged(r.counters, [](uint64_t) { return 0u; });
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
