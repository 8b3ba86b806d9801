// Shared pieces of the benchmarks: in-memory streams (a Reader over a string that
// reports its end, a Writer that collects bytes, one that drops them) and access to
// the files of the source tree.
#ifndef VELT_BENCH_STREAMS_H
#define VELT_BENCH_STREAMS_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libvelt/foundation.h"
#include "libvelt/streams.h"

namespace veltbench {

// A reader over a string the caller keeps alive.
class BoundedReader : public libvelt::MemoryReader {
public:
  explicit BoundedReader(const std::string& bytes) : MemoryReader(bytes.data(), bytes.size()) {}
};

using StringSink = libvelt::StringWriter;

class NullSink : public libvelt::Writer {
public:
  void put(int) override {}
  void write(const char*, int) override {}
};

// The top of the source tree, where configs/ and tests/data/ are found.
inline const std::filesystem::path& sourceDir() {
  static const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path();
  return dir;
}

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace veltbench

#endif
