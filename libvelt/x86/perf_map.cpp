/*
 * Formats a block's spans as text in memory, then appends them to this process's map file in one
 * go; an unopenable file is skipped silently.
 */
#include "libvelt/x86/perf_map.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __unix__
#include <unistd.h>
#endif

namespace libvelt::x86 {

bool perfMapEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VELT_PERF_MAP");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void writePerfMap(const uint8_t* base, const std::vector<CodeSpan>& spans) {
#ifdef __unix__
  std::string lines;
  char line[64];
  for (const CodeSpan& s : spans) {
    if (s.end <= s.begin) continue;
    // Start address and size in hex without 0x, then the name: base 0x1000 with span 0x20..0x50
    // gives "1020 30 name".
    std::snprintf(line, sizeof line, "%llx %x ",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base) + static_cast<unsigned>(s.begin)),
                  static_cast<unsigned>(s.end - s.begin));
    lines += line;
    lines += s.name;
    lines += '\n';
  }
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/perf-%ld.map", static_cast<long>(getpid()));
  // One write per block, so that blocks built at the same time do not interleave lines.
  if (std::FILE* f = std::fopen(path, "a")) {
    // Unbuffered, so stdio does not split a long text at its buffer size.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
  }
#else
  (void)base;
  (void)spans;
#endif
}

}  // namespace libvelt::x86
