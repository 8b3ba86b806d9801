// The trace command t: value parsing, the register columns and the three dumps.
#include <string>
#include <vector>

#include "support/velt_test.h"

using velttest::runTool;
using velttest::TempDir;
using velttest::withoutTimingLine;

namespace {

// The heading expected before each value's trace, starting with its blank line. Tests use its
// length to find the starting state, which is the row right after it.
const char* const kHeading =
    "\n"
    "  pc   opcode  f      a          b      *b      c      *c      d         *d\n"
    "----- -------- - ---------- ---------- --- ---------- --- ---------- ----------\n";

class TraceCommandTest : public ::testing::Test {
protected:
  // Writes a config whose hcomp is program (H of 2^hbits words, M of 2^mbits bytes)
  // and runs "t cfg h args..." on it.
  velttest::ToolResult trace(const std::string& program, const std::vector<std::string>& args,
                             int hbits = 0, int mbits = 0, const std::string& pcomp = "") {
    std::string config = "comp " + std::to_string(hbits) + " " + std::to_string(mbits) +
                         " 0 0 0\nhcomp\n  " + program + "\n";
    // An empty pcomp leaves the section out altogether, so the config closes right after hcomp.
    config += pcomp.empty() ? "end\n" : "pcomp ;\n  " + pcomp + "\nend\n";
    velttest::writeFile(dir.file("m.cfg"), config);
    // The tool gets "m" for the file m.cfg, so it has to run inside dir for the name to resolve.
    std::vector<std::string> argv = {"t", "m"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, dir.path());
  }
  // Each test gets its own folder; a test that calls trace repeatedly overwrites m.cfg each time.
  TempDir dir;
};

TEST_F(TraceCommandTest, NoValuePrintsOnlyTheTimingLine) {
  const auto r = trace("a++ halt", {"h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTimingLine(r.out), "");
}

// The first row is the state before the run, without pc or opcode. Each later row shows the
// registers after its instruction, so a++ at 0 already has a = 6, while halt shows no registers.
// R, H and M stay zero, which leaves their dumps with nothing but titles.
TEST_F(TraceCommandTest, IncrementAndHaltOnFive) {
  const auto r = trace("a++ halt", {"h", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want =
      std::string(kHeading) +
      "               0          5          0   0          0   0          0          0\n"
      "    0 a++      0          6          0   0          0   0          0          0\n"
      "    1 halt    \n"
      "\n"
      "R (size 256) = (rows of all 0 omitted)\n"
      "\n"
      "H (size 1) = (rows of all 0 omitted)\n"
      "\n"
      "M (size 1) = (rows of all 0 omitted)\n"
      "\n"
      "\n";
  EXPECT_EQ(withoutTimingLine(r.out), want);
}

TEST_F(TraceCommandTest, ValueForms) {
  struct Case {
    const char* arg;
    const char* firstLine;  // the starting state
  };
  // A leading x or X selects both hexadecimal parsing and hexadecimal columns. "0x10" and "-x1"
  // are also read as hexadecimal, but their first character is not x, so they print in decimal as
  // 16 and 4294967295. Negative values wrap to 32 bits, parsing stops at the first character that
  // doesn't fit ("12abc" gives 12), and text without a number gives 0.
  const Case cases[] = {
      {"x10", "               0   00000010   00000000  00   00000000  00   00000000   00000000\n"},
      {"X1f", "               0   0000001F   00000000  00   00000000  00   00000000   00000000\n"},
      {"0x10", "               0         16          0   0          0   0          0          0\n"},
      {"-1", "               0 4294967295          0   0          0   0          0          0\n"},
      {"x-1", "               0   FFFFFFFF   00000000  00   00000000  00   00000000   00000000\n"},
      {"-x1", "               0 4294967295          0   0          0   0          0          0\n"},
      {"12abc", "               0         12          0   0          0   0          0          0\n"},
      {"abc", "               0          0          0   0          0   0          0          0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto r = trace("halt", {"h", c.arg});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = withoutTimingLine(r.out);
    // Fatal, because the comparison below takes the row at a fixed offset and means nothing if the
    // heading differs.
    ASSERT_EQ(out.substr(0, std::string(kHeading).size()), kHeading);
    EXPECT_EQ(out.substr(std::string(kHeading).size(), std::string(c.firstLine).size()),
              c.firstLine);
  }
}

TEST_F(TraceCommandTest, HexColumnsAfterAnInstruction) {
  // M has 2^2 = 4 bytes, so b = 255 addresses M[255 mod 4] = M[3], where AB is stored. After c=b
  // the *c column reads the same byte. d-- takes d from 0 to FFFFFFFF, yet *d still shows the one
  // word of H. The pc goes from 0 to 2 because b= 255 takes two bytes.
  const auto r = trace("b= 255 *b=a c=b d-- halt", {"h", "xAB"}, 0, 2);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutTimingLine(r.out);
  EXPECT_NE(out.find("    0 b= 255   0   000000AB   000000FF  00   00000000  00   00000000   00000000\n"
                     "    2 *b=a     0   000000AB   000000FF  AB   00000000  00   00000000   00000000\n"
                     "    3 c=b      0   000000AB   000000FF  AB   000000FF  AB   00000000   00000000\n"
                     "    4 d--      0   000000AB   000000FF  AB   000000FF  AB   FFFFFFFF   00000000\n"
                     "    5 halt    \n"),
            std::string::npos)
      << out;
  // M has four bytes: the one row repeats them four times.
  EXPECT_NE(out.find("\nM (size 4) = (rows of all 0 omitted)\n"
                     "       0: 00 00 00 AB  00 00 00 AB  00 00 00 AB  00 00 00 AB \n"),
            std::string::npos)
      << out;
}

TEST_F(TraceCommandTest, SecondValueStartsFromTheStateTheFirstLeft) {
  const auto r = trace("b++ *d=a halt", {"h", "3", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutTimingLine(r.out);
  // The output begins with the first heading, so searching from 1 finds the second value's
  // heading.
  const size_t second = out.find(kHeading, 1);
  ASSERT_NE(second, std::string::npos);
  // b and *d from the first run; a is the new value.
  EXPECT_EQ(out.substr(second + std::string(kHeading).size()).substr(0, 80),
            "               0          7          1   0          0   0          0          3\n");
  // After the second run H[0] is 7, shown four times since H has one word.
  EXPECT_NE(out.rfind("H (size 1) = (rows of all 0 omitted)\n"
                      "         0:          7          7          7          7\n"),
            std::string::npos)
      << out;
}

TEST_F(TraceCommandTest, DumpsShowOnlyRowsWithNonzeroEntries) {
  // Each store lands away from the start of its row, so the test covers both row labels and
  // columns. R and H print four entries to a row: R[6] is the third entry of row 4 and H[9] the
  // second of row 8. M prints sixteen, so M[17] is the second entry of row 16.
  const auto r = trace("b= 17 *b=a r=a 6 d= 9 *d=a halt", {"h", "200"}, 4, 6);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutTimingLine(r.out);
  const std::string dumps =
      "\n"
      "R (size 256) = (rows of all 0 omitted)\n"
      "         4:          0          0        200          0\n"
      "\n"
      "H (size 16) = (rows of all 0 omitted)\n"
      "         8:          0        200          0          0\n"
      "\n"
      "M (size 64) = (rows of all 0 omitted)\n"
      "        16:   0 200   0   0    0   0   0   0    0   0   0   0    0   0   0   0 \n"
      "\n"
      "\n";
  ASSERT_GE(out.size(), dumps.size());
  // Comparing the whole tail, not searching for single rows, also proves that no all-zero row was
  // printed.
  EXPECT_EQ(out.substr(out.size() - dumps.size()), dumps);
}

TEST_F(TraceCommandTest, LongJumpAndOperandsAreShownInDecimal) {
  // Bytes: a= 1 at 0, lj 6 at 2, a++ at 5, halt at 6; the target counts from the
  // start of the program.
  const auto r = trace("a= 1 lj 6 a++ halt", {"h", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutTimingLine(r.out);
  EXPECT_NE(out.find("    0 a= 1     0          1"), std::string::npos) << out;
  // The jump's own row still shows a = 1, since lj changes no register.
  EXPECT_NE(out.find("    2 lj 6     0          1"), std::string::npos) << out;
  EXPECT_NE(out.find("    6 halt    \n"), std::string::npos) << out;
  // Together with halt at 6, this shows that the instruction at 5 was jumped over and not traced.
  EXPECT_EQ(out.find("a++"), std::string::npos) << out;
}

TEST_F(TraceCommandTest, PcompIsTracedWithItsOwnMemory) {
  // The "p" argument selects pcomp. The hcomp program is a lone halt, so tracing it by mistake
  // would give no row for out at 1. The value 1 becomes 2 at a++, and out leaves it there.
  const auto r = trace("halt", {"p", "1"}, 0, 0, "a++ out halt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutTimingLine(r.out);
  EXPECT_NE(out.find("    1 out      0          2"), std::string::npos) << out;
  EXPECT_NE(out.find("    2 halt    \n"), std::string::npos) << out;
}

TEST_F(TraceCommandTest, ExecutionErrorEndsTheLineUnfinished) {
  const auto r = trace("a++", {"h", "1"});  // runs into the closing 0 byte, "error"
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velt error: VELTL execution error\n");
  // The opcode at 1 is printed before it fails, so its line has no registers and no newline. The
  // raw output is compared because a failed run ends there, without the timing line that
  // withoutTimingLine requires.
  const std::string tail = "    0 a++      0          2          0   0          0   0          0          0\n"
                           "    1 error   ";
  // Checked first because the unsigned subtraction below would wrap around on shorter output.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
