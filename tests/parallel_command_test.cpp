// The options -T and -B of vorav: c and a cut their input into blocks on several
// threads, d decodes blocks on several threads; the archive and the reports do not
// depend on the thread count, and failures leave the archive as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;

const char* const kModel = "comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt end\n";
// Its post-processor jumps into the zero bytes past its end on the byte 'A', which
// stops it with an error.
const char* const kFailingModel = "comp 0 0 0 0 1 0 cm 8 255 hcomp halt pcomp ; a== 65 jt 100 halt end\n";

// Standard output without the timing line (a failed command has none) and the progress
// lines (which end in "\r").
std::string reportOf(const ToolResult& r) {
  std::string kept;
  size_t from = 0;
  for (size_t at; (at = r.out.find_first_of("\r\n", from)) != std::string::npos; from = at + 1)
    if (r.out[at] == '\n' && !isTimingLine(r.out.substr(from, at - from)))
      kept += r.out.substr(from, at + 1 - from);
  return kept;
}

class ParallelCommand : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(dir.file("m.cfg"), kModel);
    writeFile(dir.file("f.cfg"), kFailingModel);
    writeFile(dir.file("a"), patternedBytes(5000, 1));
    writeFile(dir.file("b"), "");
    writeFile(dir.file("c"), patternedBytes(3001, 2));
  }
  ToolResult run(const std::vector<std::string>& args) { return runTool(args, dir.path()); }
  std::string file(const std::string& name) const { return readFile(dir.file(name)); }
  TempDir dir;
};

TEST_F(ParallelCommand, ArchiveIsTheSameForEveryThreadCount) {
  std::string first;
  for (const char* threads : {"1", "2", "3", "8"}) {
    const ToolResult r = run({"-T", threads, "-B", "1000", "c", "m", "arc", "a", "b", "c"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (first.empty()) first = file("arc.velt");
    EXPECT_TRUE(file("arc.velt") == first) << threads << " threads";
  }
  const ToolResult list = run({"l", "arc"});
  EXPECT_NE(list.out.find(" a 5000 -> "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" a +4000 -> "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" c +2000 -> "), std::string::npos) << list.out;

  const ToolResult d = run({"-T", "4", "d", "arc", "out"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(file("out") == file("a") + file("b") + file("c"));
  EXPECT_NE(d.out.find("0 errors in " + std::to_string(first.size()) + " bytes"), std::string::npos);
}

// -T alone cuts at the default block size: a small input is one block, the same one
// that c without options writes.
TEST_F(ParallelCommand, ThreadsAloneOnSmallInputWriteWhatCWrites) {
  ASSERT_EQ(run({"c", "m", "serial", "a", "b", "c"}).status, 0);
  const ToolResult r = run({"-T0", "c", "m", "blocks", "a", "b", "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file("blocks.velt") == file("serial.velt"));
}

TEST_F(ParallelCommand, DecodingReportsAsSerialDecoding) {
  ASSERT_EQ(run({"-B", "700", "c", "m", "arc", "a", "b", "c"}).status, 0);
  const std::vector<std::vector<std::string>> ranges = {{}, {"out", "2"}, {"out", "3", "2"},
                                                        {"out", "1", "0", "4"}};
  for (const auto& range : ranges) {
    std::vector<std::string> serial = {"d", "arc"}, parallel = {"-T", "3", "d", "arc"};
    serial.insert(serial.end(), range.begin(), range.end());
    parallel.insert(parallel.end(), range.begin(), range.end());
    const ToolResult s = run(serial);
    const std::string serialOut = range.empty() ? "" : file("out");
    const ToolResult p = run(parallel);
    EXPECT_EQ(p.status, s.status);
    EXPECT_EQ(reportOf(p), reportOf(s));
    if (!range.empty()) {
      EXPECT_TRUE(file("out") == serialOut);
    }
  }
}

TEST_F(ParallelCommand, DamagedMiddleBlockFailsAsInSerialDecoding) {
  ASSERT_EQ(run({"-B", "2000", "c", "m", "arc", "a"}).status, 0);
  std::string bytes = file("arc.velt");
  const size_t second = bytes.find(kTag, 1);
  ASSERT_NE(second, std::string::npos);
  // Damage well inside the second block's coded data.
  for (size_t at = second + 60; at < second + 70; ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  writeFile(dir.file("bad.velt"), bytes);
  const ToolResult s = run({"d", "bad", "out"});
  const std::string serialOut = file("out");
  const ToolResult p = run({"-T", "4", "d", "bad", "out"});
  EXPECT_EQ(p.status, s.status);
  EXPECT_EQ(p.err, s.err);
  EXPECT_EQ(reportOf(p), reportOf(s));
  EXPECT_TRUE(file("out") == serialOut);
}

TEST_F(ParallelCommand, FailingBlockLeavesTheArchiveAsItWas) {
  std::string data(5000, 'x');
  data[3500] = 'A';
  writeFile(dir.file("x"), data);
  ASSERT_EQ(run({"c", "m", "arc", "b"}).status, 0);
  const std::string before = file("arc.velt");
  const ToolResult s = run({"a", "f", "serial-copy", "x"});
  for (const char* command : {"a", "c"}) {
    const ToolResult r = run({"-T", "4", "-B", "1000", command, "f", "arc", "x"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("velt error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("velt error: ")), s.err.substr(s.err.find("velt error: ")));
    EXPECT_TRUE(file("arc.velt") == before) << command;
  }
}

// The model needs 0.067 MB: a limit of 150 KiB holds two blocks in flight.
TEST_F(ParallelCommand, MemoryLimitLowersTheThreadCountWithANote) {
  ASSERT_EQ(run({"-T1", "-B1000", "c", "m", "one", "a"}).status, 0);
  const ToolResult c = run({"-T8", "-M", "150k", "-B1000", "c", "m", "arc", "a"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("note: using 2 of 8 threads"), std::string::npos) << c.err;
  EXPECT_TRUE(file("arc.velt") == file("one.velt"));
  const ToolResult d = run({"-T8", "-M", "150k", "d", "arc", "out"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("note: using 2 of 8 threads"), std::string::npos) << d.err;
  EXPECT_TRUE(file("out") == file("a"));
}

TEST_F(ParallelCommand, InvalidValuesPrintTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-T", "x", "d", "arc"}, {"-T", "-1", "d", "arc"}, {"-T", "2k", "d", "arc"},
        {"-B", "0", "c", "m", "arc"}, {"-B", "1T", "c", "m", "arc"}, {"-T"}}) {
    const ToolResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.out.find("Options before the command:"), std::string::npos);
  }
}

}  // namespace
