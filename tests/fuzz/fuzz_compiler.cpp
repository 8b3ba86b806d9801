// Fuzz target for the config compiler: arbitrary text and numeric arguments.
//
// Input: one control byte; when its bit 0 is set, 36 bytes of nine little-endian
// 32-bit arguments for $1..$9 follow; the rest is the config text. A config that
// compiles must give a header that reads back to the same bytes, and a pcomp program
// that the post-processor loads into the same header as the compiler built.
#include <string>

#include "harness.h"
#include "libvelt/compiler.h"
#include "libvelt/postprocessor.h"

namespace {

using veltfuzz::check;
using veltfuzz::StringSink;
using veltfuzz::Failure;

std::string headerOf(libvelt::VeltlMachine& m, bool programOnly) {
  StringSink s;
  m.writeHeader(&s, programOnly);
  return s.str;
}

// The header must read back, through the archive reader's header parser, unchanged.
void checkHeaderReadsBack(libvelt::VeltlMachine& hcomp) {
  const std::string written = headerOf(hcomp, false);
  check(written.size() >= 9, "header shorter than the minimal header");
  check(libvelt::le16(reinterpret_cast<const uint8_t*>(written.data())) + 2u == written.size(),
        "header length field does not match the header");
  libvelt::MemoryReader in(reinterpret_cast<const uint8_t*>(written.data()), written.size());
  libvelt::VeltlMachine back;
  try {
    const int n = back.readHeader(&in);
    check(static_cast<size_t>(n) == written.size(), "readHeader counts a different length");
  } catch (const Failure& e) {
    veltfuzz::fail(std::string("compiled header rejected by readHeader: ") + e.what());
  }
  check(headerOf(back, false) == written, "header changes when read back");
  check(back.compEnd == hcomp.compEnd && back.progEnd - back.progStart == hcomp.progEnd - hcomp.progStart,
        "header read back has a different layout");
}

// Loading the program-only form as the first bytes of a block's data must build the
// header the compiler built.
void checkPostProcessorLoads(libvelt::VeltlMachine& hcomp, libvelt::VeltlMachine& pcomp) {
  const std::string program = headerOf(pcomp, true);
  // Memories the post-processor would allocate for the program are kept small.
  if (hcomp.header[4] > 20 || hcomp.header[5] > 22) return;
  libvelt::PostProcessor post;
  post.init(hcomp.header[4], hcomp.header[5]);
  post.feed(1);
  for (const char c : program) post.feed(static_cast<uint8_t>(c));
  check(post.currentState() == libvelt::PostProcessor::RunProgram,
        "post-processor did not complete the program");
  check(headerOf(post.pcomp, false) == headerOf(pcomp, false),
        "post-processor builds a different pcomp header");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t pos = 1;
  int args[9] = {};
  const bool withArgs = (data[0] & 1) != 0;
  if (withArgs) {
    if (size < 1 + 36) return 0;
    for (int i = 0; i < 9; ++i, pos += 4)
      args[i] = static_cast<int>(data[pos] | (uint32_t{data[pos + 1]} << 8) |
                                 (uint32_t{data[pos + 2]} << 16) | (uint32_t{data[pos + 3]} << 24));
  }
  const std::string text(reinterpret_cast<const char*>(data + pos), size - pos);

  libvelt::VeltlMachine hcomp, pcomp;
  StringSink command;
  try {
    libvelt::compileConfig(text.c_str(), withArgs ? args : nullptr, hcomp, pcomp,
                           (data[0] & 2) != 0 ? &command : nullptr);
  } catch (const Failure&) {
    return 0;  // a rejected config: the error itself is the result
  }
  checkHeaderReadsBack(hcomp);
  if (pcomp.header.size > 6) {
    check(pcomp.compEnd == 8 && pcomp.progStart == 136, "pcomp header has the wrong layout");
    try {
      checkPostProcessorLoads(hcomp, pcomp);
    } catch (const Failure& e) {
      veltfuzz::fail(std::string("post-processor rejects the compiled program: ") + e.what());
    }
  }
  return 0;
}
