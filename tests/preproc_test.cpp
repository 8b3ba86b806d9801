// The call/jump transform velt-e8e9 and configs/exe.cfg, whose pcomp program must undo
// it exactly: the transform's byte format, its inverse in C++ and in VELTL against
// each other on random inputs, and the whole compress and decompress round trip with
// the preprocessor found on PATH.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libvelt/libvelt.h"
#include "libvelt/machine.h"
#include "support/velt_test.h"

using namespace velttest;

namespace {

std::string buildDir() {
  const std::string vorav = voravPath();
  return vorav.substr(0, vorav.rfind('/'));
}
std::string transformPath() { return buildDir() + "/velt-e8e9"; }
std::string exeConfig() { return sourceDir() + "/configs/exe.cfg"; }

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

class PreprocTest : public ::testing::Test {
protected:
  // The config names its preprocessor without a folder: the shell finds it on PATH,
  // which here leads to the build folder.
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    const std::string withBuild = buildDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    setenv("PATH", withBuild.c_str(), 1);
  }

  // Runs velt-e8e9 (with -d for the inverse) on data; returns its output.
  std::string transform(const std::string& data, bool inverse = false) {
    writeFile(tmp.file("in"), data);
    std::vector<std::string> argv = {transformPath()};
    if (inverse) argv.push_back("-d");
    argv.push_back(tmp.file("in"));
    argv.push_back(tmp.file("out"));
    const ToolResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(tmp.file("out"));
  }

  // Runs the config's pcomp program over data with the run command.
  std::string runPcomp(const std::string& data) {
    writeFile(tmp.file("pin"), data);
    const ToolResult r = runTool({"r", exeConfig(), "p", tmp.file("pin"), tmp.file("pout")});
    EXPECT_EQ(r.status, 0) << r.err;
    return readFile(tmp.file("pout"));
  }

  TempDir tmp;
};

// The transformed bytes are a file format shared with the pcomp program; pin them.
TEST_F(PreprocTest, TransformFormat) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"call at 0, displacement 0: made absolute by adding 5",
       bytes({0xE8, 0, 0, 0, 0}), bytes({0xE8, 5, 0, 0, 0})},
      {"jmp after 5 bytes, backward -5 from 10: absolute 5",
       bytes({1, 2, 3, 4, 5, 0xE9, 0xFB, 0xFF, 0xFF, 0xFF}), bytes({1, 2, 3, 4, 5, 0xE9, 5, 0, 0, 0})},
      {"2^24 - 1 plus 5 wraps within [-2^24, 2^24)",
       bytes({0xE8, 0xFF, 0xFF, 0xFF, 0x00}), bytes({0xE8, 0x04, 0x00, 0x00, 0xFF})},
      {"displacement with top byte 7F is left alone",
       bytes({0xE8, 1, 2, 3, 0x7F}), bytes({0xE8, 1, 2, 3, 0x7F})},
      {"an E8 inside a displacement is no opcode",
       bytes({0xE8, 0xE8, 0, 0, 0, 0xE8, 0, 0, 0, 0}),
       bytes({0xE8, 0xED, 0, 0, 0, 0xE8, 10, 0, 0, 0})},
      {"opcode with fewer than four bytes after it at the end", bytes({7, 0xE8, 1, 2, 3}),
       bytes({7, 0xE8, 1, 2, 3})},
      {"opcode as the last byte", bytes({7, 0xE9}), bytes({7, 0xE9})},
      {"other bytes pass unchanged", bytes({0xE7, 0, 0, 0, 0, 0xEA, 0}),
       bytes({0xE7, 0, 0, 0, 0, 0xEA, 0})},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transform(c.in), c.out);
    EXPECT_EQ(transform(c.out, true), c.in);
    EXPECT_EQ(runPcomp(c.out), c.in);
  }
}

// Data dense in E8 and E9 opcodes with displacements in and out of the changed range,
// ending at random points (also inside a displacement).
std::string callHeavy(uint32_t seed) {
  std::mt19937 gen(seed);
  const size_t n = gen() % 3000;
  std::string s;
  while (s.size() < n) {
    const uint32_t r = gen();
    if (r % 5 == 0) {
      s += static_cast<char>(0xE8 + (r >> 8) % 2);
      uint32_t x = gen();
      if (r % 3 != 0) x = (r % 2 ? 0u : 0xFF000000u) | (x & 0xFFFFFF);
      for (int i = 0; i < 4; ++i) s += static_cast<char>(x >> (8 * i));
    } else {
      s += static_cast<char>(r >> 16);
    }
  }
  s.resize(n);
  return s;
}

TEST_F(PreprocTest, InversesAgreeOnRandomInputs) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string original = callHeavy(seed);
    const std::string forward = transform(original);
    ASSERT_EQ(forward.size(), original.size());
    EXPECT_EQ(transform(forward, true), original);
    EXPECT_EQ(runPcomp(forward), original);
  }
}

// The model part of exe.cfg is the built-in level 3 model.
TEST(ExeConfig, ModelIsLevelThree) {
  libvelt::VeltlMachine hcomp, pcomp;
  const std::string text = readFile(exeConfig());
  libvelt::compileConfig(text.c_str(), nullptr, hcomp, pcomp, nullptr);
  const uint8_t* level = libvelt::builtInModels;
  for (int i = 1; i < 3; ++i) level += 2 + libvelt::le16(level);
  const std::string expected(reinterpret_cast<const char*>(level), 2 + libvelt::le16(level));
  std::string actual(reinterpret_cast<const char*>(hcomp.header.data), hcomp.compEnd);
  actual.append(reinterpret_cast<const char*>(hcomp.header.data) + hcomp.progStart,
                hcomp.progEnd - hcomp.progStart);
  EXPECT_EQ(actual, expected);
}

// Compress real executables with the config, with the preprocessor run through the
// shell, then decompress and verify.
TEST_F(PreprocTest, ArchiveRoundTripOnExecutables) {
  const std::string inputs[] = {transformPath(), testData("vectors/code.elf")};
  std::string expected;
  std::vector<std::string> args = {"c", exeConfig(), "arc"};
  for (size_t i = 0; i < std::size(inputs); ++i) {
    const std::string name = "prog" + std::to_string(i);
    const std::string data = readFile(inputs[i]);
    ASSERT_FALSE(data.empty()) << inputs[i];
    writeFile(tmp.file(name), data);
    expected += data;
    args.push_back(name);
  }
  // The transform really changes these files, or the test would show nothing.
  EXPECT_NE(transform(readFile(inputs[0])), readFile(inputs[0]));

  const ToolResult c = runTool(args, tmp.path());
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.find("WARNING"), std::string::npos) << c.out;
  // The preprocessor ran: its command line is printed, and without the transform the
  // pcomp program would not reproduce the files.
  EXPECT_NE(c.out.find("velt-e8e9 "), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("(0 errors)"), std::string::npos) << c.out;
  EXPECT_FALSE(fileExists(tmp.file("velt.tmp")));

  const ToolResult d = runTool({"d", "arc", "out"}, tmp.path());
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("0 errors in"), std::string::npos) << d.out;
  size_t oks = 0;
  for (size_t at = d.out.find(" OK\n"); at != std::string::npos; at = d.out.find(" OK\n", at + 1)) ++oks;
  EXPECT_EQ(oks, std::size(inputs)) << d.out;
  EXPECT_EQ(readFile(tmp.file("out")), expected);
}

TEST_F(PreprocTest, TransformReportsBadArguments) {
  const ToolResult missing = runProgram({transformPath(), tmp.file("nothing"), tmp.file("out")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(tmp.file("nothing") + ": No such file"), std::string::npos) << missing.err;

  const ToolResult usage = runProgram({transformPath(), "only-one"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.err.find("usage: velt-e8e9"), std::string::npos);
}

}  // namespace
