// Names for generated code in profiles: with VELT_PERF_MAP=1 in the environment, each
// piece of generated code is listed in /tmp/perf-PID.map, the file in which Linux perf
// looks up addresses that belong to no loaded object.
#ifndef LIBVELT_X86_PERF_MAP_H
#define LIBVELT_X86_PERF_MAP_H

#include <cstdint>
#include <string>
#include <vector>

namespace libvelt::x86 {

// A range of a block of generated code, by offsets from its start.
struct CodeSpan {
  int begin, end;
  std::string name;
};

// Whether VELT_PERF_MAP is set to 1, decided once per process.
bool perfMapEnabled();
// Appends the spans of the block at base to the map; empty spans are left out.
void writePerfMap(const uint8_t* base, const std::vector<CodeSpan>& spans);

}  // namespace libvelt::x86

#endif
