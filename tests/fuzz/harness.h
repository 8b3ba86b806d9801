// Shared pieces of the fuzz targets: the library's error type, the code-generation
// switch, readers and writers, and a check that stops at a finding.
#ifndef VELT_FUZZ_HARNESS_H
#define VELT_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/sha1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace veltfuzz {

// A library error.
using Failure = libvelt::Error;

// Whether a library error is the step limit ending a program that ran too long.
inline bool isStepLimit(const std::string& error) {
  return error.find(" stopped by the step limit ") != std::string::npos;
}

// Sets the code-generation switch for the duration of a scope.
class JitSwitch {
public:
  explicit JitSwitch(bool on) : previous(libvelt::jitEnabled()) { libvelt::setJitEnabled(on); }
  ~JitSwitch() { libvelt::setJitEnabled(previous); }
  JitSwitch(const JitSwitch&) = delete;
  JitSwitch& operator=(const JitSwitch&) = delete;

private:
  bool previous;
};

// Reports a finding and aborts, so that libFuzzer (or the replay driver) stops there.
[[noreturn]] void fail(const std::string& what);
inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Whether two arrays hold the same elements.
template <typename T>
bool sameArray(const libvelt::Array<T>& x, const libvelt::Array<T>& y) {
  return x.size == y.size &&
         (x.size == 0 || std::memcmp(x.data, y.data, x.size * sizeof(T)) == 0);
}

// Writer that keeps everything it receives.
using StringSink = libvelt::StringWriter;

// Writer that keeps a digest and a count of what it receives, and up to a limit the
// bytes themselves.
class CollectingWriter : public libvelt::Writer {
public:
  void put(int c) override;
  void write(const char* buf, int n) override;
  std::string head;  // the first kKept bytes
  uint64_t count = 0;
  libvelt::Sha1 digest;
  static constexpr size_t kKept = 1 << 16;
};

// Points standard output at /dev/null: the model printer writes there.
void silenceStdout();

}  // namespace veltfuzz

#endif
