// The memory report that the compress commands print after the archive is written.
#include <regex>
#include <string>

#include "support/velt_test.h"

using velttest::runTool;
using velttest::TempDir;

namespace {

// The report: everything from its title up to the timing line.
std::string reportOf(const velttest::ToolResult& r) {
  const std::string out = velttest::withoutTimingLine(r.out);
  const size_t start = out.find("Memory utilization:\n");
  return start == std::string::npos ? "" : out.substr(start);
}

std::string compressWith(const TempDir& dir, const std::string& config, const std::string& data) {
  velttest::writeFile(dir.file("m.cfg"), config);
  velttest::writeFile(dir.file("in.bin"), data);
  const auto r = runTool({"c", "m", "arc", "in.bin"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return reportOf(r);
}

TEST(MemoryReportTest, OneLinePerComponentWithItsUsage) {
  TempDir dir;
  // H[0] = byte << 8, so the match index (4 entries) always uses entry 0.
  const std::string report = compressWith(dir,
                                          "comp 0 0 0 0 5\n"
                                          "  0 const 160\n"
                                          "  1 cm 2 4\n"
                                          "  2 match 2 4\n"
                                          "  3 icm 0\n"
                                          "  4 mix2 0 0 1 16 0\n"
                                          "hcomp\n  a<<= 8 *d=a halt\nend\n",
                                          "abcdabcd");
  const std::regex want(
      "Memory utilization:\n"
      " 0 const 160\n"
      " 1 cm 2 4: [0-4]/4 \\((0|25|50|75|100)\\.00%\\)\n"
      " 2 match 2 4: buffer=1/16 index=1/4 \\(25\\.00%\\)\n"
      " 3 icm 0: [0-9]+/64 \\([0-9]+\\.[0-9]{2}%\\)\n"
      " 4 mix2 0 0 1 16 0: 1/1 \\(100\\.00%\\)\n"
      "\n");
  EXPECT_TRUE(std::regex_match(report, want)) << report;
}

TEST(MemoryReportTest, EmptyFileTrainsOnlyTheSelectionByte) {
  TempDir dir;
  // The empty file still codes the post-processor selection, one 0 byte under
  // context 0: the CM sees nibbleSlot 1, 2, 4, 8, 0x101, 0x102, 0x104, 0x108, which
  // select counters 1, 2, 4 and 0 of its 8.
  const std::string report = compressWith(dir,
                                          "comp 0 0 0 0 4\n"
                                          "  0 cm 3 255\n"
                                          "  1 isse 1 0\n"
                                          "  2 mix 2 0 2 8 255\n"
                                          "  3 sse 1 2 16 8\n"
                                          "hcomp\n  halt\nend\n",
                                          "");
  const std::regex want(
      "Memory utilization:\n"
      " 0 cm 3 255: 4/8 \\(50\\.00%\\)\n"
      " 1 isse 1 0: [0-9]+/128 \\([0-9.]+%\\)\n"
      " 2 mix 2 0 2 8 255: [0-6]/8 \\([0-9.]+%\\)\n"
      " 3 sse 1 2 16 8: [0-8]/64 \\([0-9.]+%\\)\n"
      "\n");
  EXPECT_TRUE(std::regex_match(report, want)) << report;
}

TEST(MemoryReportTest, BlockWithoutComponentsPrintsOnlyTheTitle) {
  TempDir dir;
  EXPECT_EQ(compressWith(dir, "comp 0 0 0 0 0\nhcomp\n  halt\nend\n", "stored"),
            "Memory utilization:\n\n");
}

}  // namespace
