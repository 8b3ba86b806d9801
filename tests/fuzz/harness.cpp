/*
 * Aborts the process on a finding, and condenses written output to a bounded prefix, a count and a
 * digest.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>

namespace veltfuzz {

void fail(const std::string& what) {
  // abort() need not flush stdio buffers, so pending output could be lost.
  std::fflush(stdout);
  std::fprintf(stderr, "velt fuzz finding: %s\n", what.c_str());
  std::abort();
}

void CollectingWriter::put(int c) {
  if (head.size() < kKept) head.push_back(static_cast<char>(c));
  ++count;
  digest.put(c & 255);
}

void CollectingWriter::write(const char* buf, int n) {
  // The cast makes a negative char such as -1 reach put as 255.
  for (int i = 0; i < n; ++i) put(static_cast<uint8_t>(buf[i]));
}

void silenceStdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("/dev/null");
}

}  // namespace veltfuzz
