// The run command r: config names and arguments, program selection, input and output.
#include "support/velt_test.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

using velttest::readFile;
using velttest::runTool;
using velttest::TempDir;
using velttest::ToolResult;
using velttest::writeFile;

namespace {

// stdout of r: the program's output directly followed by the timing line.
std::string programOutput(const ToolResult& r) {
  // The match starts at the first digit of the run before the point, so a program output that
  // itself ends in a digit would lose that digit here. Programs in these tests must end their
  // output with something else.
  static const std::regex timing("[0-9]+\\.[0-9][0-9] seconds\n$");
  std::smatch m;
  // Returns a text no test expects, so the failed comparison shows the whole output.
  if (!std::regex_search(r.out, m, timing)) return "<no timing line: " + r.out + ">";
  return r.out.substr(0, static_cast<size_t>(m.position(0)));
}

// Usage goes to standard output with status 1, whereas the error messages the tests compare are
// read from r.err.
bool printedUsage(const ToolResult& r) {
  return r.status == 1 && r.out.find("To run:") != std::string::npos;
}

// Adds $1 to every byte.
const char* const kAddConfig = "comp 0 0 0 0 0 hcomp a+= $1 out halt end";
// pcomp: at the end of input outputs $1 + 10 and $2; bytes pass through.
const char* const kArgsConfig =
    "comp 0 0 0 0 0 hcomp halt pcomp ; a> 255 if a= $1+10 out a= $2 out halt endif out halt end";

// Gives each test its own folder, which is also where the tool runs, so configs and files can be
// named without a path. The input argument of run() is what the tool reads when no input file is
// named.
class RunCommand : public testing::Test {
protected:
  TempDir dir;
  std::string path(const std::string& name) { return dir.file(name); }
  ToolResult run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {"r"};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all, dir.path(), input);
  }
};

}  // namespace

TEST_F(RunCommand, ArgumentFiveAndNamedFiles) {
  writeFile(path("add.cfg"), kAddConfig);
  writeFile(path("in"), "abc");
  // The bare name add finds add.cfg, and 5 becomes $1, so 'a' (97) comes out as 'f' (102).
  const ToolResult r = run({"add", "5", "h", "in", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(path("out")), "fgh");
  EXPECT_EQ(programOutput(r), "") << "with an output file nothing but the timing line";
}

TEST_F(RunCommand, AtoiArgumentsAndStandardOutput) {
  writeFile(path("args.cfg"), kArgsConfig);
  writeFile(path("in"), "xy");
  // Both arguments end up as byte 7 by different routes: -3 + 10 is computed in the config, and 7x
  // is read up to its first non-digit. They follow xy because the program emits them at the end of
  // input.
  const ToolResult r = run({"args", "-3", "7x", "p", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(programOutput(r), std::string("xy\x07\x07"));
}

TEST_F(RunCommand, PassThroughPcompCopiesExactly) {
  // Copied under a short name into the test's folder, so that the argument id resolves to it.
  writeFile(path("id.cfg"), readFile(velttest::testData("vectors/identity.cfg")));
  const std::string data = velttest::randomBytes(70000, 3);  // several output blocks
  writeFile(path("in"), data);
  const ToolResult r = run({"id", "p", "in", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(path("out")), data);
}

TEST_F(RunCommand, StandardInputToStandardOutput) {
  writeFile(path("count.cfg"), "comp 0 0 0 0 0 hcomp b++ a+=b out halt end");
  // The explicit length keeps the leading zero bytes, which would otherwise end the string.
  // Register b counts 1, 2, 3 and is added to each byte: 0 + 1, 0 + 2, 0x10 + 3 = 0x13.
  const ToolResult r = run({"count", "h"}, std::string("\0\0\x10", 3));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(programOutput(r), "\x01\x02\x13") << "registers carry over from byte to byte";
}

TEST_F(RunCommand, EmptyInputRunsPcompOnceAndHcompNever) {
  // This hcomp writes a byte whenever it is called, so empty output shows that it was not. The
  // pcomp writes 33, '!', just for the end-of-input value above 255.
  writeFile(path("end.cfg"), "comp 0 0 0 0 0 hcomp out halt pcomp ; a> 255 if a= 33 out endif halt end");
  writeFile(path("empty"), "");
  const ToolResult p = run({"end", "p", "empty"});
  EXPECT_EQ(programOutput(p), "!");
  const ToolResult h = run({"end", "h", "empty"});
  EXPECT_EQ(programOutput(h), "");
}

TEST_F(RunCommand, ConfigNames) {
  struct Case {
    const char* typed;
    const char* opened;  // the file that must exist for the run to succeed
  };
  // The suffix is added unless the name already ends in .cfg, with case mattering: cfg lacks the
  // dot and X.CFG differs in case, so both get it, while .cfg alone counts as complete.
  const Case cases[] = {
      {"x", "x.cfg"}, {"x.cfg", "x.cfg"}, {".cfg", ".cfg"}, {"cfg", "cfg.cfg"}, {"X.CFG", "X.CFG.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new folder per case, since x and x.cfg open the same file and one left over could hide a
    // wrong name.
    TempDir d;
    writeFile(d.file(c.opened), "comp 0 0 0 0 0 hcomp halt end");
    const ToolResult ok = runTool({"r", c.typed, "h"}, d.path());
    EXPECT_EQ(ok.status, 0) << ok.err;
    // In an empty folder the error message reveals which name the tool tried to open.
    TempDir none;
    const ToolResult missing = runTool({"r", c.typed, "h"}, none.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, std::string(c.opened) + ": No such file or directory\n");
  }
}

TEST_F(RunCommand, NineArgumentsAtMost) {
  writeFile(path("ninth.cfg"), "comp 0 0 0 0 0 hcomp a= $9 out halt end");
  writeFile(path("in"), "z");
  // The ninth argument, 65, is $9 and replaces the input byte, giving 'A' once for the single byte
  // z.
  const ToolResult nine = run({"ninth", "1", "2", "3", "4", "5", "6", "7", "8", "65", "h", "in"});
  EXPECT_EQ(programOutput(nine), "A");
  const ToolResult ten = run({"ninth", "1", "2", "3", "4", "5", "6", "7", "8", "65", "10", "h", "in"});
  EXPECT_TRUE(printedUsage(ten)) << "the tenth number is taken as the selector";
}

TEST_F(RunCommand, Failures) {
  writeFile(path("plain.cfg"), "comp 0 0 0 0 0 hcomp halt end");
  writeFile(path("bad.cfg"), "comp 0 0 0 0 0 hcmp halt end");
  writeFile(path("huge.cfg"), "comp 64 0 0 0 0 hcomp halt end");
  writeFile(path("in"), "data");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" when the usage text is expected
  };
  // Messages are compared whole. In the case of bad with selector x, the config error wins over
  // the invalid selector, so the config is compiled before the selector is rejected; with the
  // valid plain config the same x yields the usage text.
  const std::vector<Case> cases = {
      {{"plain", "p"}, "velt error: no PCOMP section\n"},
      {{"plain", "h", "missing"}, "missing: No such file or directory\n"},
      {{"nothere", "h"}, "nothere.cfg: No such file or directory\n"},
      {{"huge", "h"}, "velt error: Array too big\n"},
      {{"bad", "x"}, "velt error: Config line 1 at hcmp: expected, expected: hcomp\n"},
      {{"plain"}, ""},
      {{"plain", "x"}, ""},
      {{"plain", ""}, ""},
  };
  for (const Case& c : cases) {
    // The case with no selector has a single argument, so the second is read only if present.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ToolResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    if (c.err.empty()) {
      EXPECT_TRUE(printedUsage(r)) << r.out;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The output file's failure is reported twice, both times with its name and the reason
// of the failed open (the first report must not change what the second one says).
TEST_F(RunCommand, UnopenableOutputIsReportedTwice) {
  writeFile(path("plain.cfg"), "comp 0 0 0 0 0 hcomp halt end");
  writeFile(path("in"), "data");
  // The config and input exist, which leaves the output's absent folder as the one cause of
  // failure.
  const ToolResult r = run({"plain", "h", "in", "no/such/dir/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no/such/dir/out: No such file or directory\nno/such/dir/out: No such file or directory\n");
}

TEST_F(RunCommand, ExecutionErrorEndsTheRun) {
  // Bytes up to 98 halt normally, so 'a' and 'b' pass and 'c' (99) reaches the error instruction:
  // the run fails midway, not at its start.
  writeFile(path("fail.cfg"), "comp 0 0 0 0 0 hcomp a> 98 ifnot halt endif error end");
  writeFile(path("in"), "abc");
  const ToolResult r = run({"fail", "h", "in"});
  EXPECT_EQ(r.status, 1);
  // The interpreter and generated code name the fault differently.
  EXPECT_TRUE(r.err == "velt error: VELTL execution error\n" || r.err == "velt error: Bad VELTL opcode\n")
      << r.err;
}

TEST_F(RunCommand, NulByteEndsTheConfig) {
  // The lengths are given so that the text after the embedded NUL really reaches the file. In
  // nul.cfg the config is complete before it and prints 66, 'B'; in early.cfg the halt and end
  // behind it must not count, so the config is reported as cut short.
  writeFile(path("nul.cfg"), std::string("comp 0 0 0 0 0 hcomp a= 66 out halt end\0 garbage", 49));
  writeFile(path("early.cfg"), std::string("comp 0 0 0 0 0 hcomp\0 halt end", 30));
  EXPECT_EQ(programOutput(run({"nul", "h"}, "x")), "B");
  EXPECT_EQ(run({"early", "h"}).err, "velt error: unexpected end of config\n");
}
