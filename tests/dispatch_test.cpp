/*
 * Checks the command-line front of the tool: its usage text, the cases in which that text is
 * printed, the timing line after a completed command, and the rule for archive file names. Most
 * tests run the real program and compare its exit status and output; the last one calls
 * archiveFileName directly. A run without arguments supplies the reference text for the other
 * usage checks, so one test examines that text line by line.
 */
#include "support/velt_test.h"

#include <filesystem>
#include <sstream>

#include "tool/archive_name.h"
#include "tool/options.h"

using velttest::runTool;

namespace {

// A newline at the end of the text does not add an empty last line, because getline then finds
// nothing more to read. Empty text gives an empty list.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string usageText() { return runTool({}).out; }

}  // namespace

TEST(Usage, TextHasTheDocumentedShape) {
  const std::string text = usageText();
  // Asserted first because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  const std::vector<std::string> lines = linesOf(text);
  // The first 20 lines are fixed, then comes one for each option, and one closing line: 20 +
  // optionRowCount + 1. The checks below index by position, so a wrong count stops the test here.
  ASSERT_EQ(lines.size(), 21u + optionRowCount);
  EXPECT_EQ(lines[0], "vorav v6.23 VELT development tool, Mar 25 2013");
  EXPECT_EQ(lines[1], "To compress: veltd {a|c}[i|n|s|t]... config [arg]... archive files...");
  EXPECT_EQ(lines[8], "  config.cfg with args $1...$9 - see libvelt");
  // Every later "To" line starts the tool name in column 18.
  for (size_t i : {9u, 11u, 12u, 13u, 14u, 15u}) {
    ASSERT_EQ(lines[i].rfind("To ", 0), 0u) << lines[i];
    // Position 17 counted from 0 is column 18. The line for compressing is not in this list, since
    // its tool name starts earlier.
    EXPECT_EQ(lines[i].find("veltd"), 17u) << lines[i];
  }
  EXPECT_EQ(lines[9], "To decompress:   veltd d[s] archive [output [block [blocks [segments]]]]");
  EXPECT_EQ(lines[14], "To compute SHA1: veltd s files...");
  EXPECT_EQ(lines[15], "To measure:      veltd m config [arg]... input [chart.svg]");
  for (size_t i : {2u, 3u, 4u, 5u, 6u, 7u, 10u, 16u, 17u, 18u}) EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
  // Then the options, one line each, and the closing line.
  EXPECT_EQ(lines[19], "Options before the command:");
  for (int i = 0; i < optionRowCount; ++i) {
    const std::string& line = lines[20 + i];
    EXPECT_EQ(line.rfind("  -", 0), 0u) << line;
    // The help text comes from the tool's own option table, so a new option needs no change here
    // as long as the usage text prints the table in order.
    EXPECT_NE(line.find(optionRows[i].help), std::string::npos) << line;
  }
  EXPECT_NE(lines.back().find("README.md"), std::string::npos);
}

TEST(Usage, PrintedWithStatusOneForCommandLinesWithoutACommand) {
  const std::string usage = usageText();
  const std::vector<std::vector<std::string>> cases = {
      {},             // nothing at all
      {"s"},          // a command word without arguments
      {"l"},          //
      {"cs"},         //
      {"b", "x"},     // between the valid letters, but not one
      {"x", "file"},  //
      {"", "x"},      // an empty first argument is no command letter
      {"S", "x"},     // letters are case-sensitive
      {"?", "x"},
  };
  for (const auto& args : cases) {
    // The brackets make an empty argument visible in a failure message: the arguments "" and "x"
    // show as [][x].
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    const velttest::ToolResult r = runTool(args);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, usage) << shown;
    // The usage text goes to standard output even though the status is 1, and standard error stays
    // empty.
    EXPECT_EQ(r.err, "") << shown;
  }
}

TEST(Dispatch, CompletedCommandEndsWithTheTimingLine) {
  velttest::TempDir dir;
  velttest::writeFile(dir.file("f"), "data");
  // The command runs inside the temporary directory, so the file can be named without a path.
  const velttest::ToolResult r = runTool({"s", "f"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(linesOf(velttest::withoutTimingLine(r.out)).size(), 1u);
}

TEST(Dispatch, TimingLineFormat) {
  // The format needs a digit before the point and two after it, then " seconds" and nothing more.
  // The short entries check that the test for the format copes with lines that end too early.
  const std::pair<const char*, bool> cases[] = {
      {"0.05 seconds", true}, {"12.00 seconds", true}, {"0.5 seconds", false}, {".05 seconds", false},
      {"0.05 second", false}, {"0.05 seconds ", false}, {"a.05 seconds", false}, {"", false},
      {"5.", false}, {"seconds", false},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(velttest::isTimingLine(line), ok) << line;
}

TEST(Dispatch, VeltdIsTheSameProgram) {
  // The second program is expected in the same directory as the first.
  const std::string veltd = (std::filesystem::path(velttest::voravPath()).parent_path() / "veltd").string();
  // Asserted before the run so that a missing file is reported as such and not as a wrong exit
  // status.
  ASSERT_TRUE(velttest::fileExists(veltd));
  const velttest::ToolResult viaVeltd = velttest::runProgram({veltd});
  EXPECT_EQ(viaVeltd.status, 1);
  EXPECT_EQ(viaVeltd.out, usageText());
}

TEST(ArchiveName, VeltIsAppendedUnlessAlreadyThere) {
  // The ending must match in lower case and include the point, and only the end of the whole name
  // counts: dir.velt/arc still gets one. A bare .velt already has the ending and stays as it is,
  // while an empty name becomes .velt.
  const std::pair<const char*, const char*> cases[] = {
      {"x", "x.velt"},
      {"x.velt", "x.velt"},
      {"x.VELT", "x.VELT.velt"},
      {".velt", ".velt"},
      {"velt", "velt.velt"},
      {"xvelt", "xvelt.velt"},
      {"a.velt.velt", "a.velt.velt"},
      {"dir.velt/arc", "dir.velt/arc.velt"},
      {"", ".velt"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(archiveFileName(given), expected) << given;
}
