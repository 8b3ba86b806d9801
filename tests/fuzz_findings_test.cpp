// Regression cases for faults the fuzz targets found, each as the smallest archive or
// input that shows it, in both engines. The reproducers themselves are replayed from
// tests/fuzz/corpus by the fuzz_replay tests.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/harness.h"
#include "libvelt/decompressor.h"
#include "support/velt_test.h"

namespace {

// A stored block with one segment whose data is the given bytes (the post-processor
// selection first), as one chunk.
std::string storedArchive(const std::string& data) {
  std::string s("vLT\x02\x01\x07\x00\x00\x00\x00\x00\x00\x00\x00", 14);
  s += std::string("\x01\x00\x00\x00", 4);
  const size_t n = data.size();
  s += static_cast<char>(n >> 24);
  s += static_cast<char>((n >> 16) & 255);
  s += static_cast<char>((n >> 8) & 255);
  s += static_cast<char>(n & 255);
  s += data;
  s.append(4, '\0');
  s += "\xFE\xFF";
  return s;
}

// The selection of a pcomp program of these bytes, followed by input for it.
std::string withProgram(const std::string& program, const std::string& input) {
  const size_t n = program.size();
  std::string s(1, '\x01');
  s += static_cast<char>(n & 255);
  s += static_cast<char>(n >> 8);
  return s + program + input;
}

std::string decode(const std::string& archive) {
  libvelt::MemoryReader in(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  veltfuzz::StringSink out;
  libvelt::decompressAll(&in, &out);
  return out.str;
}

class BothEngines : public ::testing::TestWithParam<bool> {
protected:
  BothEngines() : jit(GetParam()) {}
  veltfuzz::JitSwitch jit;
};

// A pcomp program whose last byte is not the END byte: with an operand-taking last
// instruction, generated code ran past the end of its own translation (found by the
// reader target as a jump into the stack). The post-processor now rejects it as the
// header reader rejects such an hcomp program.
TEST_P(BothEngines, PcompProgramWithoutEndByteIsRejected) {
  struct Case {
    const char* what;
    std::string program;
  };
  const Case cases[] = {
      {"operand-taking last instruction", std::string("\xEF\xFF\x27\x03\xC7\x5A\x39\x39\x4F", 9)},
      {"one-byte instruction last", std::string("\x38\x01", 2)},
      {"long jump last", std::string("\x38\xFF", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_VELT_ERROR(decode(storedArchive(withProgram(c.program, "abc"))), "missing PCOMP END");
  }
  // The same programs with their END byte load and run.
  EXPECT_EQ(decode(storedArchive(withProgram(std::string("\x38\x00", 2), "abc"))), "");
  EXPECT_EQ(decode(storedArchive(withProgram(std::string("\xEF\xFF\x27\x01\x39\x38\x00", 7), "abc"))),
            "abc");
}

INSTANTIATE_TEST_SUITE_P(Engines, BothEngines, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "generated" : "interpreted";
                         });

}  // namespace
