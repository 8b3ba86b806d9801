// The step limit: how runs are counted against it, the error that ends a program which
// runs too long, in the library and both engines, and that sound programs, including
// one that transforms a whole segment at its end, run under the default limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
using libvelt::StepLimit;
using libvelt::VeltlMachine;

// Runs f with each engine this build has.
template <typename F>
void forEachEngine(F&& f) {
  for (const bool jit : {false, true}) {
    if (jit && !libvelt::jitSupported()) continue;
    libvelt::setJitEnabled(jit);
    f(jit ? "generated" : "interpreted");
  }
  libvelt::setJitEnabled(libvelt::jitSupported());
}

// An hcomp machine with the program of a config.
void compileHcomp(VeltlMachine& hcomp, const std::string& program) {
  VeltlMachine pcomp;
  libvelt::compileConfig(("comp 0 0 0 0 0 hcomp " + program + " end").c_str(), nullptr, hcomp,
                         pcomp, nullptr);
  hcomp.initHcomp();
}

// ------------------------------------------------------------ counting in the interpreter

// With input v >= 1 the program takes 3v + 1 interpreted steps: v times a--, a> 0 and
// jt, then halt.
constexpr const char* kCountdown = "do a-- a> 0 while halt";

TEST(StepLimitCounting, RunsShareTheSegmentsAllowance) {
  struct Case {
    const char* what;
    StepLimit limit;
    std::vector<uint32_t> inputs;  // runs in order; 0 marks a new segment
    int failingRun;                // index into inputs, or -1
  };
  const std::vector<uint32_t> steadyTen(40, 3);  // 10 steps a run
  const Case cases[] = {
      {"a run may take exactly the run limit", {100, 0}, {33}, -1},
      {"one step more fails", {100, 0}, {34}, 0},
      {"without a share per input, the runs share the run limit", {100, 0}, {20, 13}, 1},
      {"each run adds its share", {100, 10}, {20, 13}, -1},
      {"a share as large as each run's need never runs out", {10, 10}, steadyTen, -1},
      {"one step less runs out after ten runs", {10, 9}, steadyTen, 10},
      {"a new segment starts afresh", {100, 0}, {33, 0, 33}, -1},
      {"the share is counted per segment", {100, 0}, {20, 0, 20, 13}, 3},
      {"off", {0, 0}, {1000000, 1000000}, -1},
  };
  libvelt::setJitEnabled(false);
  for (const Case& c : cases) {
    VeltlMachine m;
    compileHcomp(m, kCountdown);
    m.setStepLimit(c.limit);
    int failed = -1;
    for (size_t i = 0; i < c.inputs.size() && failed < 0; ++i) {
      if (c.inputs[i] == 0) {
        m.startSegment();
        continue;
      }
      if (!veltErrorOf([&] { m.run(c.inputs[i]); }).empty()) failed = static_cast<int>(i);
    }
    EXPECT_EQ(failed, c.failingRun) << c.what;
  }
  libvelt::setJitEnabled(libvelt::jitSupported());
}

TEST(StepLimitCounting, TheMessageNamesTheProgramAndTheLimit) {
  libvelt::setJitEnabled(false);
  VeltlMachine hcomp;
  compileHcomp(hcomp, kCountdown);
  hcomp.setStepLimit({100, 7});
  hcomp.run(20);  // 61 of 107 steps
  EXPECT_VELT_ERROR(hcomp.run(20), "hcomp stopped by the step limit after 53 steps in one run "
                                   "(limit 100 per run and 7 per input)");
  VeltlMachine other;
  compileHcomp(other, kCountdown);
  other.initPcomp();
  other.setStepLimit({5, 0});
  EXPECT_VELT_ERROR(other.run(2), "pcomp stopped by the step limit after 5 steps in one run "
                                  "(limit 5 per run and 0 per input)");
  libvelt::setJitEnabled(libvelt::jitSupported());
}

// -------------------------------------------------------------- archives with bad programs

// An archive of one segment. Without verification the compressor never runs pcomp.
std::string compress(const std::string& config, const std::string& data, bool verify = true,
                     const StepLimit& limit = {}) {
  libvelt::Compressor compressor;
  StringSink out, command;
  StringSource in(data);
  compressor.attachOutput(&out);
  compressor.attachInput(&in);
  compressor.setVerification(verify);
  compressor.setStepLimit(limit);
  compressor.beginBlock(config.c_str(), nullptr, &command);
  compressor.beginSegment("data", "");
  compressor.compressBytes(-1);
  compressor.finishSegment();
  compressor.finishBlock();
  return out.bytes;
}

std::string decompress(const std::string& archive, const StepLimit& limit = {}) {
  libvelt::Decompressor reader;
  StringSource in(archive);
  StringSink out;
  reader.attachInput(&in);
  reader.attachOutput(&out);
  reader.setStepLimit(limit);
  while (reader.locateBlock())
    while (reader.readSegmentName()) {
      reader.readSegmentComment();
      reader.decompressBytes(-1);
      reader.readSegmentTrailer();
    }
  return out.bytes;
}

constexpr const char* kOrder1 = "comp 0 0 0 0 1 0 icm 12 hcomp a<<= 8 *d=a halt end";

// An archive of kOrder1 whose hcomp now begins with a jump to itself, as one changed
// byte can make it.
std::string archiveWithLoopingHcomp() {
  std::string archive = compress(kOrder1, "some bytes to model");
  const std::string program("\xCF\x08\x70\x38\x00", 5);  // a<<= 8 *d=a halt END
  const size_t at = archive.find(program);
  EXPECT_NE(at, std::string::npos);
  archive.replace(at, 2, "\x3F\xFE");  // jmp -2
  return archive;
}

std::string archiveWithLoopingPcomp() {
  return compress("comp 0 0 0 0 1 0 icm 12 hcomp halt pcomp ; do a++ forever end", "abc", false);
}

TEST(StepLimitArchives, AProgramThatNeverHaltsEndsWithTheError) {
  const StepLimit small{100000, 100};
  struct Case {
    const char* what;
    std::string archive;
    const char* program;
  } const cases[] = {{"hcomp", archiveWithLoopingHcomp(), "hcomp"},
                     {"pcomp", archiveWithLoopingPcomp(), "pcomp"}};
  forEachEngine([&](const char* engine) {
    for (const Case& c : cases) {
      const std::string message = veltErrorOf([&] { decompress(c.archive, small); });
      EXPECT_EQ(message.rfind(std::string(c.program) + " stopped by the step limit after ", 0), 0u)
          << c.what << ", " << engine << ": " << message;
    }
  });
}

TEST(StepLimitArchives, CompressingRunsTheProgramsUnderTheLimit) {
  const StepLimit small{100000, 100};
  forEachEngine([&](const char* engine) {
    EXPECT_EQ(veltErrorOf([&] {
                compress("comp 0 0 0 0 1 0 icm 12 hcomp do forever end", "x", false, small);
              }).substr(0, 5),
              "hcomp")
        << engine;
    EXPECT_EQ(veltErrorOf([&] {
                compress("comp 0 0 0 0 1 0 icm 12 hcomp halt pcomp ; do forever end", "x", true,
                         small);
              }).substr(0, 5),
              "pcomp")
        << engine;
  });
}

// ------------------------------------------------------------------ a long sound program

// The transform that reverse_delta.cfg undoes: each byte minus the one before it, the
// segment reversed.
std::string reverseDelta(const std::string& data) {
  std::string out(data.size(), '\0');
  char previous = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    out[data.size() - 1 - i] = static_cast<char>(data[i] - previous);
    previous = data[i];
  }
  return out;
}

TEST(StepLimitSoundPrograms, AWholeSegmentTransformedAtItsEndRunsUnderTheDefault) {
  const std::string config = readFile(testData("steps/reverse_delta.cfg"));
  const std::string data = patternedBytes(1 << 20, 19);
  forEachEngine([&](const char* engine) {
    const std::string archive = compress(config, reverseDelta(data));
    EXPECT_EQ(decompress(archive) == data, true) << engine;
  });
}

TEST(StepLimitSoundPrograms, TheEndOfASegmentMayUseWhatEarlierRunsLeft) {
  // 10000 bytes. The interpreter counts 5 steps for each and 8 for each when the
  // segment ends, generated code 9 for each at the end only. The run at the end needs
  // far more than the run limit, and no more than the segment's total.
  const std::string config = readFile(testData("steps/reverse_delta.cfg"));
  const std::string data = patternedBytes(10000, 7);
  const std::string archive = compress(config, reverseDelta(data));
  forEachEngine([&](const char* engine) {
    std::string out;
    EXPECT_EQ(veltErrorOf([&] { out = decompress(archive, {1000, 20}); }), "") << engine;
    EXPECT_EQ(out == data, true) << engine;
    EXPECT_EQ(veltErrorOf([&] { decompress(archive, {1000, 5}); }).substr(0, 5), "pcomp")
        << engine;
  });
}

// ------------------------------------------------------------------------ the tool

class StepLimitTool : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(dir.file("data"), "some bytes to model");
    writeFile(dir.file("hloop.cfg"), "comp 0 0 0 0 1 0 icm 12 hcomp do forever end");
    writeFile(dir.file("ploop.cfg"),
              "comp 0 0 0 0 1 0 icm 12 hcomp halt pcomp ; do a++ forever end");
    writeFile(dir.file("hloop.velt"), archiveWithLoopingHcomp());
    ASSERT_EQ(runTool({"cs", "ploop.cfg", "ploop", "data"}, dir.path()).status, 0);
  }

  // Runs the tool; a run must end by itself, with status 0 or with status 1 and a
  // message on standard error.
  ToolResult run(const std::vector<std::string>& args) {
    ToolResult r = runTool(args, dir.path(), "", 60);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    return r;
  }

  TempDir dir;
};

bool stoppedBy(const ToolResult& r, const std::string& program) {
  return r.status == 1 &&
         r.err.rfind("velt error: " + program + " stopped by the step limit after ", 0) == 0;
}

TEST_F(StepLimitTool, EveryCommandEndsAProgramThatNeverHalts) {
  struct Case {
    std::vector<std::string> args;
    const char* program;  // that the error names
  };
  const Case cases[] = {
      {{"d", "hloop", "out"}, "hcomp"},
      {{"l", "hloop"}, "hcomp"},  // l decodes the first bytes of a block
      {{"d", "ploop", "out"}, "pcomp"},
      {{"-T", "2", "d", "ploop", "out"}, "pcomp"},  // blocks decoded on threads
      {{"c", "hloop.cfg", "new", "data"}, "hcomp"},
      {{"a", "hloop.cfg", "new", "data"}, "hcomp"},
      {{"-T", "2", "c", "hloop.cfg", "new", "data"}, "hcomp"},
      {{"c", "ploop.cfg", "new", "data"}, "pcomp"},  // verifying runs pcomp
      {{"r", "hloop.cfg", "h", "data"}, "hcomp"},
      {{"r", "ploop.cfg", "p", "data"}, "pcomp"},
      {{"-S", "100", "t", "hloop.cfg", "h", "5"}, "hcomp"},
  };
  for (const Case& c : cases) {
    const ToolResult r = run(c.args);
    EXPECT_TRUE(stoppedBy(r, c.program)) << c.args[0] << " " << c.args[1] << ": " << r.status
                                         << "\n" << r.err;
  }
}

TEST_F(StepLimitTool, ListingNeverRunsPcomp) {
  const ToolResult r = run({"l", "ploop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a++ jmp -3 (to 0)"), std::string::npos) << r.out;
}

TEST_F(StepLimitTool, TheOptionSetsTheRunLimitAndZeroTurnsItOff) {
  // 2^26 times round a loop: above the default limit in either engine's count
  // (3 steps or 4 bytes a time), and quick through generated code.
  writeFile(dir.file("long.cfg"), "comp 0 0 0 0 0 hcomp a= 1 a<<= 26 do a-- a> 0 while halt end");
  EXPECT_TRUE(stoppedBy(run({"r", "long.cfg", "h", "data"}), "hcomp"));
  EXPECT_TRUE(stoppedBy(run({"-S", "1000", "r", "long.cfg", "h", "data"}), "hcomp"));
  const ToolResult unlimited = run({"-S", "0", "r", "long.cfg", "h", "data"});
  EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  EXPECT_TRUE(stoppedBy(run({"-S", "1000", "r", "hloop.cfg", "h", "data"}), "hcomp"));
}

TEST_F(StepLimitTool, TheOptionReachesBlocksCodedOnThreads) {
  // 2040 times round a loop for every byte: far more than a run limit of 1000 and the
  // 5000 steps a byte adds, far less than the default.
  const char* loop = "a= 255 a<<= 3 do a-- a> 0 while halt";
  writeFile(dir.file("hlong.cfg"), std::string("comp 0 0 0 0 1 0 icm 12 hcomp ") + loop + " end");
  writeFile(dir.file("plong.cfg"),
            std::string("comp 0 0 0 0 1 0 icm 12 hcomp halt pcomp ; ") + loop + " end");
  ASSERT_EQ(run({"cs", "plong.cfg", "plong", "data"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* stoppedProgram;  // nullptr: the command succeeds
  };
  const Case cases[] = {
      {{"-T", "2", "d", "plong", "out"}, nullptr},
      {{"-S", "1000", "-T", "2", "d", "plong", "out"}, "pcomp"},
      {{"-S", "1000", "d", "plong", "out"}, "pcomp"},
      {{"-T", "2", "c", "hlong.cfg", "new", "data"}, nullptr},
      {{"-S", "1000", "-T", "2", "c", "hlong.cfg", "new", "data"}, "hcomp"},
  };
  for (const Case& c : cases) {
    const ToolResult r = run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    if (c.stoppedProgram == nullptr)
      EXPECT_EQ(r.status, 0) << shown << r.err;
    else
      EXPECT_TRUE(stoppedBy(r, c.stoppedProgram)) << shown << r.status << "\n" << r.err;
  }
}

}  // namespace
