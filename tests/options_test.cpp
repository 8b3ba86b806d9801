/*
 * Checks how options ahead of the command word are read and what the tool does with them. The
 * first tests call parseSize and parseOptions directly and compare the returned values; the later
 * ones run the tool with runTool and compare exit status, standard output and standard error.
 * Tests that need files work in a TempDir of their own and first write an archive there with the c
 * command. Expected usage text comes from a run without arguments, so rewording the usage needs no
 * edit here.
 */
#include "support/velt_test.h"

#include <string>
#include <vector>

#include "tool/options.h"

using velttest::runTool;

namespace {

// parseOptions on "vorav" followed by args; returns the index it stops at.
int parse(std::vector<std::string> args, Options& options) {
  // The program name takes index 0, so the returned index counts it: for {"d", "arc"} the command
  // word is at 1.
  args.insert(args.begin(), "vorav");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change from here until
  // parseOptions returns.
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer as main's argv does; the count passed on comes from args
  // and leaves it out.
  argv.push_back(nullptr);
  return parseOptions(static_cast<int>(args.size()), argv.data(), options);
}

}  // namespace

TEST(Options, Sizes) {
  // The last row is the edge of the range: 17179869183 is 2^34 - 1, and shifted by 30 bits it
  // gives 2^64 - 2^30. One more would be 2^64, which is among the refused texts below.
  const std::pair<const char*, uint64_t> valid[] = {
      {"0", 0},
      {"17", 17},
      {"1k", 1024},
      {"3K", 3072},
      {"16M", 16u << 20},
      {"2m", 2u << 20},
      {"5G", 5ull << 30},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", 17179869183ull << 30},  // the largest count of G that fits
  };
  for (const auto& [text, expected] : valid) {
    // A start value that no row expects, so a parseSize that returns true without storing a size
    // is noticed, for "0" too.
    uint64_t size = 12345;
    EXPECT_TRUE(parseSize(text, size)) << text;
    EXPECT_EQ(size, expected) << text;
  }
  // Refused are texts without digits, signs, fractions, blanks, longer or unknown suffixes, and
  // values past 64 bits. What size holds after a refusal is left open.
  for (const char* text : {"", "k", "-1", "+1", "1.5M", "1 M", "1MB", "1T", "18446744073709551616",
                           "17179869184G", "1M "}) {
    uint64_t size = 12345;
    EXPECT_FALSE(parseSize(text, size)) << text;
  }
}

TEST(Options, ParsedBeforeTheCommandInBothForms) {
  struct Case {
    std::vector<std::string> args;
    int next;             // index of the command word, -1 for an error
    uint64_t memoryLimit;
    // Rows that leave this out expect the default limit; 0 has to be written out, as it is a value
    // of its own.
    uint64_t steps = libvelt::StepLimit::kDefaultPerRun;  // -S: the run limit
  };
  const Case cases[] = {
      {{"d", "arc"}, 1, 0},
      {{"-M", "1k", "d", "arc"}, 3, 1024},
      {{"-M1k", "d", "arc"}, 2, 1024},
      {{"-M", "1", "-M2", "l", "arc"}, 4, 2},  // the last one holds
      {{"--", "-M", "1"}, 2, 0},              // "--" ends the options
      {{"-", "x"}, 1, 0},                     // a lone "-" is no option
      {{"d", "-M", "1"}, 1, 0},               // after the command word nothing is an option
      {{"-M"}, -1, 0},                        // value missing
      {{"-M", "lots", "d"}, -1, 0},
      {{"-Q", "d"}, -1, 0},                   // unknown
      {{"--memory", "d"}, -1, 0},
      {{"-hx", "d"}, -1, 0},                  // a flag takes no value
      {{"--help=1"}, -1, 0},
      {{"-S", "0", "d", "arc"}, 3, 0, 0},  // no step limit
      {{"-S1000", "-M", "1k", "d", "arc"}, 4, 1024, 1000},
      {{"-S", "18446744073709551615", "d"}, 3, 0, UINT64_MAX},
      {{"-S", "1k", "d"}, -1, 0},  // a count, without the suffixes of sizes
      {{"-S", "-1", "d"}, -1, 0},
      {{"-S", "18446744073709551616", "d"}, -1, 0},
      {{"-S"}, -1, 0},
  };
  for (const Case& c : cases) {
    // A new object for each row, so that a limit set by one row cannot satisfy the next.
    Options options;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(parse(c.args, options), c.next) << shown;
    // After an error only the return value counts; the contents of options are not checked.
    if (c.next >= 0) {
      EXPECT_EQ(options.memoryLimit, c.memoryLimit) << shown;
      EXPECT_EQ(options.stepLimit.perRun, c.steps) << shown;
      // -S changes the limit per run alone; the one per input keeps its default in the rows with
      // -S as well.
      EXPECT_EQ(options.stepLimit.perInput, libvelt::StepLimit::kDefaultPerInput) << shown;
    }
  }
}

TEST(Options, HelpAndVersionPrintOnStandardOutputAndSucceed) {
  const std::string usage = runTool({}).out;
  for (const char* flag : {"-h", "--help"}) {
    const velttest::ToolResult r = runTool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, usage) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  const velttest::ToolResult r = runTool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vorav v6.23\n");
  EXPECT_EQ(r.err, "");
}

TEST(Options, BadOptionsPrintTheUsageAndFail) {
  const std::string usage = runTool({}).out;
  // The last row has a valid option but no command word after it, which counts as a usage error
  // too.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-Q", "s", "f"}, {"-M", "x", "s", "f"}, {"-M"}, {"-M", "1k"}}) {
    const velttest::ToolResult r = runTool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, usage) << args[0];
  }
}

TEST(Options, CommandsReadTheirArgumentsAtTheSamePlacesAfterOptions) {
  velttest::TempDir dir;
  velttest::writeFile(dir.file("f"), "some data");
  const velttest::ToolResult plain = runTool({"c", velttest::sourceDir() + "/configs/level1.cfg", "arc", "f"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const velttest::ToolResult d = runTool({"d", "arc", "out"}, dir.path());
  // The option moves the command from index 1 to 3, so this run fails or writes elsewhere if d
  // takes its arguments from fixed places. The output name differs to keep the first run's file
  // from passing for this one's.
  const velttest::ToolResult withOption = runTool({"-M", "1G", "d", "arc", "out2"}, dir.path());
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_EQ(withOption.status, 0) << withOption.err;
  EXPECT_EQ(velttest::withoutTimingLine(withOption.out), velttest::withoutTimingLine(d.out));
  EXPECT_EQ(velttest::readFile(dir.file("out2")), "some data");
}

TEST(Options, MemoryLimitRefusesLargerModelsInDecompressAndList) {
  velttest::TempDir dir;
  velttest::writeFile(dir.file("f"), "some data");
  ASSERT_EQ(runTool({"c", velttest::sourceDir() + "/configs/level1.cfg", "arc", "f"}, dir.path()).status, 0);
  for (const char* command : {"d", "l"}) {
    // 1M is too little for the level 1 model and 64M is enough. The two runs also cover the
    // separate and the attached form of the value.
    const velttest::ToolResult refused = runTool({"-M", "1M", command, "arc"}, dir.path());
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.err, "velt error: model needs more memory than the limit\n") << command;
    const velttest::ToolResult accepted = runTool({"-M64M", command, "arc"}, dir.path());
    EXPECT_EQ(accepted.status, 0) << command << accepted.err;
  }
}

TEST(ToolConventions, DecompressToStandardOutputMovesTheReportToStandardError) {
  velttest::TempDir dir;
  const std::string data = velttest::randomBytes(70000, 5);
  velttest::writeFile(dir.file("f"), data);
  ASSERT_EQ(runTool({"c", velttest::sourceDir() + "/configs/level1.cfg", "arc", "f"}, dir.path()).status, 0);
  const velttest::ToolResult toFile = runTool({"d", "arc", "out"}, dir.path());
  const velttest::ToolResult r = runTool({"d", "arc", "-"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a failure does not print 70000 random bytes.
  EXPECT_TRUE(r.out == data) << "the data alone on standard output";
  // The same report is expected on the other stream; only the timing line, which varies between
  // runs, is taken out.
  EXPECT_EQ(velttest::withoutTimingLine(r.err), velttest::withoutTimingLine(toFile.out));
  EXPECT_FALSE(velttest::fileExists(dir.file("-")));
}

TEST(ToolConventions, ConfigNamedWithoutAFolderIsFoundAmongTheShippedOnes) {
  velttest::TempDir dir;
  velttest::writeFile(dir.file("f"), "some data");
  for (const char* name : {"level3", "level3.cfg"}) {
    const velttest::ToolResult r = runTool({"c", name, "arc", "f"}, dir.path());
    EXPECT_EQ(r.status, 0) << name << r.err;
  }
  // One in the current folder comes first; a name with a folder is not looked up.
  velttest::writeFile(dir.file("level3.cfg"), "comp 0 0 0 0 0 hcomp halt end");
  // This config has no components, so the small archive below shows that the local file was used
  // and not the shipped level3.
  ASSERT_EQ(runTool({"c", "level3", "arc", "f"}, dir.path()).status, 0);
  EXPECT_LT(velttest::readFile(dir.file("arc.velt")).size(), 100u) << "a stored block, no level 3 header";
  const velttest::ToolResult missing = runTool({"c", "./nosuch", "arc", "f"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  // The message names the file with the suffix added. Searching for this part leaves the text
  // before it free.
  EXPECT_NE(missing.err.find("./nosuch.cfg: No such file or directory"), std::string::npos) << missing.err;
  const velttest::ToolResult unknown = runTool({"c", "nosuch", "arc", "f"}, dir.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("nosuch.cfg: No such file or directory"), std::string::npos) << unknown.err;
}
