// The command l of vorav and its model printer: exact listings, listings that compile
// back to the same model, the same-model reference, program line breaks and jump
// targets, and the records of vOR segments, also when their contents are cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "coding_fixtures.h"
#include "libvelt/compiler.h"
#include "tool/list.h"
#include "tool/listing.h"
#include "tool/model_print.h"

namespace {

using namespace velttest;
namespace fs = std::filesystem;

const char* const kStoredModel = "comp 0 0 0 0 0 hcomp post 0 end\n";

std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  // The cast lets the cases write bytes above 127 and zeros as plain numbers.
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

// What f prints on standard output.
template <typename F>
std::string printed(F&& f) {
  // Empties stdio's buffer before the capture starts, so that earlier output is not taken for f's;
  // the second flush makes f's own output arrive before the capture ends.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- printProgram

TEST(PrintProgram, LinesJumpTargetsAndOperands) {
  // A short jump counts from the instruction after it: jt 1 at address 2 ends at 4 and goes to 5,
  // and 253 is -3, so from 3 it goes to 0. The long jump holds an absolute address, low byte
  // first. Just targets inside the program get a line and a label; 102 in a program of three bytes
  // does not.
  const struct {
    const char* what;
    std::string program;
    const char* listing;
  } cases[] = {
      {"empty", "", ""},
      {"jump target starts a line", bytesOf({71, 5, 39, 1, 57, 56}), " a= 5 jt 1 (to 5) out\n (5) halt\n"},
      {"nine to a line", std::string(10, '\x01'), " a++ a++ a++ a++ a++ a++ a++ a++ a++\n a++\n"},
      {"exactly nine", std::string(9, '\x01'), " a++ a++ a++ a++ a++ a++ a++ a++ a++\n"},
      {"long jump to a target", bytesOf({255, 4, 0, 1, 56}), " lj 4 a++\n (4) halt\n"},
      {"backward jump to the start", bytesOf({1, 63, 253}), " (0) a++ jmp -3 (to 0)\n"},
      {"target outside the program", bytesOf({47, 100, 56}), " jf 100 (to 102) halt\n"},
      {"operand past the end reads 0", bytesOf({71}), " a= 0\n"},
      {"long operand past the end", bytesOf({255, 7}), " lj 7\n"},
      {"undefined opcode has the empty name", bytesOf({5, 56}), "  halt\n"},
      {"operand instructions", bytesOf({7, 3, 55, 200, 135, 255, 56}), " a=r 3 r=a 200 a+= 255 halt\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed([&] { printProgram(c.program); }), c.listing) << c.what;
}

TEST(PrintProgram, LineCountRestartsAtATarget) {
  // A target after four instructions ends the line; nine more fit on the next.
  std::string program(4, '\x01');
  // The jump occupies addresses 4 and 5, so its target is 6. Were the count not restarted there,
  // the line would break after four b++ instead of nine, since five instructions came before.
  program += bytesOf({63, 0});  // jmp 0: its target is the instruction after it
  program += std::string(12, '\x09');
  EXPECT_EQ(printed([&] { printProgram(program); }),
            " a++ a++ a++ a++ jmp 0 (to 6)\n"
            " (6) b++ b++ b++ b++ b++ b++ b++ b++ b++\n"
            " b++ b++ b++\n");
}

// ---------------------------------------------------------------- printModel

TEST(PrintModel, Forms) {
  // h starts with a two-byte length, low byte first, followed by four sizes and the component
  // count; components and program each end with a zero. In the second case, 14 counts all bytes
  // after the length. p is a length, a program and a zero, so 1, 0, 0 is an empty program, while
  // an empty p means none.
  const struct {
    const char* what;
    std::string h, p;
    const char* listing;
  } cases[] = {
      {"no components, no program", bytesOf({7, 0, 1, 2, 3, 4, 0, 0, 0}), "",
       "\ncomp 1 2 3 4 0\nhcomp\npost 0 end\n"},
      {"components and a program",
       bytesOf({14, 0, 1, 2, 0, 0, 2, 3, 16, 8, 19, 0, 0, 57, 56, 0}), "",
       "\ncomp 1 2 0 0 2\n  0 icm 16\n  1 isse 19 0\nhcomp\n out halt\npost 0 end\n"},
      {"pcomp with an empty program", bytesOf({7, 0, 0, 0, 0, 0, 0, 0, 0}), bytesOf({1, 0, 0}),
       "\ncomp 0 0 0 0 0\nhcomp\npcomp ;\nend\n"},
      {"pcomp program", bytesOf({7, 0, 0, 0, 0, 0, 0, 0, 0}), bytesOf({3, 0, 57, 56, 0}),
       "\ncomp 0 0 0 0 0\nhcomp\npcomp ;\n out halt\nend\n"},
      {"header too short", bytesOf({7, 0, 0, 0, 0, 0}), "", "post 0 end\n"},
      {"nothing", "", "", "post 0 end\n"},
      {"program-only form too short", "", bytesOf({1, 0}), "post 0 end\n"},
      {"component arguments cut short", bytesOf({9, 0, 0, 0, 0, 0, 2, 2, 16}), "",
       "\ncomp 0 0 0 0 2\n  0 cm 16\nhcomp\npost 0 end\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed([&] { printModel(c.h, c.p); }), c.listing) << c.what;
}

TEST(PrintModel, AnyBytesArePrintedWithoutReadingOutside) {
  // The sanitizer build checks that nothing outside the two strings is read.
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    std::mt19937 gen(seed);
    std::string h = randomBytes(gen() % 400, seed);
    const std::string p = randomBytes(gen() % 100, seed + 1);
    // Byte 6 is the component count. Left random it would mostly be large; half of the longer
    // headers get 0 to 3, so that printing also gets as far as the program.
    if (h.size() > 6 && gen() % 2) h[6] = static_cast<char>(gen() % 4);  // few components
    const std::string out = printed([&] { printModel(h, p); });
    // Even two empty strings print the post line, so empty output would mean that the printer gave
    // up early.
    EXPECT_FALSE(out.empty());
  }
}

// ---------------------------------------------------------------- the command

class ListCommand : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return dir.file(name); }
  // Requires status 0 and an empty error stream, so the tests built on it check for warnings as
  // well.
  ToolResult ok(const std::vector<std::string>& args) {
    const ToolResult r = runTool(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }
  std::string list(const std::string& archive = "arc") { return withoutTimingLine(ok({"l", archive}).out); }
  void file(const std::string& name, const std::string& data) { writeFile(path(name), data); }
  // Each test runs on a fixture object of its own, so archives named arc do not carry over from
  // one test to another.
  TempDir dir;
};

TEST_F(ListCommand, ExactListingOfTwoBlocks) {
  file("s.cfg", kStoredModel);
  file("one", "1");
  file("two", "22");
  ok({"c", "s", "arc", "one"});
  // The command acs stores no digest, which leaves blank columns in the second listing. The number
  // after the arrow runs from the start of the block to the end of the segment: 13 + 5 + 9 + 8 + 6
  // + 25 = 66, and one end byte puts block 2 at 67. There the chunk takes 7 bytes and the trailer
  // 5, giving 47.
  ok({"acs", "s", "arc", "two"});
  // Block 1: tag 13, start 5, header 9, then the segment: 8 bytes up to the data, a
  // 6-byte chunk (selection and "1") and a 25-byte trailer; the end of block follows.
  // Block 2 the same, but its chunk holds 3 bytes and its trailer has no digest.
  EXPECT_EQ(list(), "Block 1 at 0: 0.000 MB\n"
                    "comp 0 0 0 0 0\n"
                    "hcomp\n"
                    "post 0 end\n"
                    "  " + hexOf(sha1Of("1")).substr(0, 8) + " one 1 -> 66\n"
                    "\n"
                    "Block 2 at 67: 0.000 MB (same model as block 1)\n"
                    "           two 2 -> 47\n"
                    "\n");
}

TEST_F(ListCommand, BlockWithoutSegments) {
  file("s.cfg", kStoredModel);
  ok({"c", "s", "arc"});
  // With no segment in the block, the heading stands alone and no model is printed.
  EXPECT_EQ(list(), "Block 1 at 0: 0.000 MB\n");
}

TEST_F(ListCommand, SameModelIsPrintedOnceAndAnotherPcompCountsAsAnotherModel) {
  // Both configs share this part, so blocks 3 and 4 differ from the others just in their
  // post-processing.
  const std::string hcomp = "comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt\n";
  file("plain.cfg", hcomp + "post 0 end\n");
  file("post.cfg", hcomp + "pcomp ; a> 255 ifnot out endif halt end\n");
  file("f", "some text");
  for (const char* cfg : {"plain", "plain", "post", "post", "plain"}) ok({"a", cfg, "arc", "f"});
  const std::string out = list();
  // A reference names the first block with the model, not the latest: blocks 2 and 5 point to 1,
  // and block 4 to 3.
  EXPECT_EQ(std::string::npos, out.find("same model as block 2"));
  EXPECT_NE(out.find("Block 2 at "), std::string::npos);
  EXPECT_NE(out.find(" MB (same model as block 1)\n  ", out.find("Block 2 at ")), std::string::npos) << out;
  const size_t third = out.find("Block 3 at ");
  ASSERT_NE(third, std::string::npos);
  // Equal positions mean that the first MB after this heading is followed directly by the model,
  // with no reference in between.
  EXPECT_EQ(out.find(" MB\ncomp 1 0 0 0 1\n", third), out.find(" MB", third)) << out;
  EXPECT_NE(out.find("pcomp ;\n a> 255 jt 1 (to 5) out\n (5) halt\nend\n", third), std::string::npos) << out;
  EXPECT_NE(out.find(" MB (same model as block 3)\n", out.find("Block 4 at ")), std::string::npos) << out;
  EXPECT_NE(out.find(" MB (same model as block 1)\n", out.find("Block 5 at ")), std::string::npos) << out;
}

// The config text of the first model in a listing: from its "comp" line to its end.
std::string listedModel(const std::string& listing) {
  const size_t from = listing.find("\ncomp ");
  if (from == std::string::npos) return "";
  // A model ends with the post line if it has no post-processing program, and otherwise with a
  // bare end line. The listings passed in come from archives of one block, so the ending found
  // belongs to the model found.
  for (const std::string last : {"\npost 0 end\n", "\nend\n"}) {
    const size_t to = listing.find(last, from);
    // The search text begins with a line break, which + 1 leaves out; the final line break is
    // kept.
    if (to != std::string::npos) return listing.substr(from + 1, to + last.size() - from - 1);
  }
  return "";
}

// The hcomp header and pcomp program of the first block of an archive.
std::pair<std::string, std::string> archiveModel(const std::string& archive) {
  StringSource in(archive);
  libvelt::Decompressor d;
  d.attachInput(&in);
  StringSink header, program;
  ErrorTrap trap;
  if (d.locateBlock() && d.readSegmentName()) {
    d.readSegmentComment();
    d.hcompMachine().writeHeader(&header, false);
    // Decoding zero bytes gets the post-processing program loaded, since it travels at the front
    // of the segment's data. The hcomp header is available before that.
    d.decompressBytes(0);
    d.pcompMachine().writeHeader(&program, true);
  }
  return {header.bytes, program.bytes};
}

TEST_F(ListCommand, ListingsCompileBackToTheSameModel) {
  std::vector<std::string> models;
  for (const auto& entry : fs::directory_iterator(sourceDir() + "/configs"))
    if (entry.path().extension() == ".cfg") models.push_back(entry.path().string());
  for (const char* vector : {"allcomp.cfg", "identity.cfg", "xor.cfg", "stored.cfg"})
    models.push_back(testData(std::string("vectors/") + vector));
  // Directory iteration has no fixed order; sorting makes every run go through the models in the
  // same sequence.
  std::sort(models.begin(), models.end());
  file("f", patternedBytes(3000, 4));

  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    // The model as a block holds it, without running any preprocessor it names.
    libvelt::VeltlMachine hcomp, pcomp;
    {
      ErrorTrap trap;
      libvelt::compileConfig(readFile(model).c_str(), nullptr, hcomp, pcomp, nullptr);
    }
    StringSink header, program;
    hcomp.writeHeader(&header, false);
    pcomp.writeHeader(&program, true);
    StringSink archive;
    {
      ErrorTrap trap;
      libvelt::Compressor c;
      c.attachOutput(&archive);
      // The block is built from the compiled header, not from the config text, so the listing is
      // judged against exactly these bytes.
      c.beginBlock(reinterpret_cast<const uint8_t*>(header.bytes.data()));
      StringSource source("x");
      c.attachInput(&source);
      c.beginSegment("f", "1");
      // Two bytes are just the length field, which means that there is no program to set.
      if (program.bytes.size() > 2)
        c.setPostProcessor(reinterpret_cast<const uint8_t*>(program.bytes.data()), 0);
      c.compressBytes(-1);
      c.finishSegment();
      c.finishBlock();
    }
    file("arc.velt", archive.bytes);
    EXPECT_EQ(hexOf(archiveModel(archive.bytes).first), hexOf(header.bytes));

    const std::string text = listedModel(list());
    ASSERT_FALSE(text.empty());
    libvelt::VeltlMachine hcomp2, pcomp2;
    {
      ErrorTrap trap;
      libvelt::compileConfig(text.c_str(), nullptr, hcomp2, pcomp2, nullptr);
    }
    StringSink header2, program2;
    hcomp2.writeHeader(&header2, false);
    pcomp2.writeHeader(&program2, true);
    // Compared as hex, so that a mismatch can be read in the failure message.
    EXPECT_EQ(hexOf(header2.bytes), hexOf(header.bytes)) << text;
    EXPECT_EQ(hexOf(program2.bytes), hexOf(program.bytes)) << text;

    // Through the tool: the listed config writes the same archive as the original.
    if (program.bytes.size() <= 2 || model.find("vectors") != std::string::npos) {
      // The listing prints pcomp without a preprocessor command, so a config that names one could
      // not give the same archive again. That is why this step is limited to models without a
      // pcomp program and to the test vectors.
      file("listed.cfg", text);
      ok({"c", model, "orig", "f"});
      ok({"c", "listed", "again", "f"});
      EXPECT_TRUE(readFile(path("orig.velt")) == readFile(path("again.velt")));
    }
  }
}

TEST_F(ListCommand, ModelsOfTheVectors) {
  // The jump checks the address arithmetic on a compiled program: jt 3 stands at 2, the next
  // instruction at 4, and 4 + 3 = 7 is the halt.
  const std::string xor_ = list(testData("vectors/xor.velt"));
  EXPECT_NE(xor_.find("\ncomp 1 0 0 0 1\n  0 icm 12\nhcomp\n a<<= 8 *d=a halt\npcomp ;\n"
                      " a> 255 jt 3 (to 7) a^= 90 out\n (7) halt\nend\n"),
            std::string::npos) << xor_;
  const std::string two = list(testData("vectors/two-blocks.velt"));
  EXPECT_NE(two.find("Block 2 at "), std::string::npos);
  EXPECT_EQ(two.find("same model"), std::string::npos);
  EXPECT_NE(two.find("\ncomp 0 0 0 0 0\nhcomp\npost 0 end\n"), std::string::npos) << two;
  // Seven segment lines, each with the start of its digest.
  EXPECT_EQ(std::count(two.begin(), two.end(), '>'), 7);
}

// ---------------------------------------------------------------- vOR segments

// A vOR segment name: "vOR", padding, the kind at index 17 and ten digits.
std::string vorName(char kind, const std::string& number = "0000000005") {
  // 3 + 14 characters put the kind at index 17, and with the digits the name has 28. The case one
  // byte short cuts this to 27 and must not be listed as vOR.
  return "vOR" + std::string(14, '_') + kind + number;
}
const std::string kVorComment("archive vOR\x01", 12);

std::string le4(int32_t v) {
  // Shifting the unsigned value keeps negative numbers well defined: -1 becomes four bytes of 255.
  const uint32_t u = static_cast<uint32_t>(v);
  return bytesOf({static_cast<int>(u & 255), static_cast<int>((u >> 8) & 255), static_cast<int>((u >> 16) & 255),
                  static_cast<int>(u >> 24)});
}
std::string le8(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  // The low half goes first. For -3 the low half is 0xFFFFFFFD and the high half 0xFFFFFFFF.
  return le4(static_cast<int32_t>(u & 0xFFFFFFFF)) + le4(static_cast<int32_t>(u >> 32));
}

// The start of a kind i record line: the value in 14 columns after two blanks.
std::string value(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "  %14.0f", v);
  return text;
}

// One block whose segments have the given names, comments and contents.
struct VorSegment {
  std::string name, comment, contents;
};
std::string vorArchive(const std::vector<VorSegment>& segments) {
  StringSink sink;
  ErrorTrap trap;
  libvelt::Compressor c;
  c.attachOutput(&sink);
  c.setVerification(true);
  c.beginBlock(1);
  for (const VorSegment& s : segments) {
    // The source has to outlive compressBytes(); the next round attaches a new one.
    StringSource source(s.contents);
    c.attachInput(&source);
    c.beginSegment(s.name.c_str(), s.comment.c_str());
    c.compressBytes(-1);
    c.finishSegment();
  }
  c.finishBlock();
  return sink.bytes;
}

// What the listing of a one-segment block prints after the segment line, without the
// line end that closes the block.
std::string contentsListing(const std::string& listing) {
  const size_t line = listing.find(" -> ");
  // Starts after the line that holds the arrow. Removing one final line break also explains the
  // case cut inside the bytes, whose expected text has none: the break that closes the block ends
  // that line.
  std::string rest = listing.substr(listing.find('\n', line) + 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

TEST_F(ListCommand, VorContentsByKind) {
  const std::string digest1(20, '\x11'), digest2 = randomBytes(20, 3);
  // Four bytes of block size, then records of 20 digest bytes and a 4-byte size. Numbers count up
  // from the one in the segment name, so 0000000005 gives 5 and 6.
  const std::string hashes = le4(4096) + digest1 + le4(77) + digest2 + le4(-1);
  // A record is an 8-byte value and a zero-terminated name, then, unless the value is 0, a counted
  // run of bytes and a counted list of numbers. 1, 2, 3, 4, 7 prints as 1-4 7, while 5, 6 stays
  // two numbers. An empty run of bytes leaves two blanks before the numbers. The explicit string
  // lengths keep the terminating zeros.
  const std::string index = le8(0) + std::string("gone\0", 5) +
                            le8(1234567) + std::string("file.txt\0", 9) + le4(3) + "\xab\xcd\xef" + le4(5) +
                            le4(1) + le4(2) + le4(3) + le4(4) + le4(7) +
                            le8(9) + std::string("pair\0", 5) + le4(0) + le4(2) + le4(5) + le4(6) +
                            le8(-3) + std::string("none\0", 5) + le4(1) + "\x42" + le4(0);
  // The cut cases fix what is kept: an incomplete hash record is dropped, while an index record
  // prints the name, bytes or numbers read so far. A list that promises three numbers but holds
  // one and a half prints the one.
  const struct {
    const char* what;
    VorSegment segment;
    std::string listing;
  } cases[] = {
      {"c", {vorName('c'), kVorComment, le8(123456789012)}, "  csize = 123456789012\n"},
      {"c cut short", {vorName('c'), kVorComment, le8(1).substr(0, 7)}, ""},
      {"h numbered from the name",
       {vorName('h'), kVorComment, hashes},
       "  bsize = 4096\n         5 " + hexOf(digest1) + "         77\n         6 " + hexOf(digest2) +
           "         -1\n"},
      {"h with a partial record", {vorName('h', "0000000012"), kVorComment, hashes.substr(0, 4 + 24 + 23)},
       "  bsize = 4096\n        12 " + hexOf(digest1) + "         77\n"},
      {"h cut inside bsize", {vorName('h'), kVorComment, "\x01\x02"}, ""},
      {"i records",
       {vorName('i'), kVorComment, index},
       value(0) + " gone\n" + value(1234567) + " file.txt abcdef 1-4 7\n" + value(9) + " pair  5 6\n" +
           value(-3) + " none 42\n"},
      {"i cut inside the values", {vorName('i'), kVorComment, le8(5) + std::string("x\0", 2) + le4(0) + le4(3) + le4(8) + "\x01\x02"},
       value(5) + " x  8\n"},
      {"i cut inside the bytes", {vorName('i'), kVorComment, le8(5) + std::string("y\0", 2) + le4(9) + "\x0a\x0b"},
       value(5) + " y 0a0b"},
      {"i cut inside the name", {vorName('i'), kVorComment, le8(5) + "abc"}, value(5) + " abc "},
      {"i shorter than a record", {vorName('i'), kVorComment, le8(5)}, ""},
      {"name one byte short", {vorName('c').substr(0, 27), kVorComment, le8(5)}, ""},
      {"other kind", {vorName('x'), kVorComment, le8(5)}, ""},
      {"comment without the mark", {vorName('c'), "archive vOR", le8(5)}, ""},
      {"comment is just the mark", {vorName('c'), std::string(" vOR\x01", 5), le8(5)}, "  csize = 5\n"},
  };
  for (const auto& c : cases) {
    file("arc.velt", vorArchive({c.segment}));
    EXPECT_EQ(contentsListing(list()), c.listing) << c.what;
  }
}

TEST_F(ListCommand, OnlyTheFirstSegmentOfABlockIsListedAsVor) {
  // A plain segment in front keeps the vOR segment after it from being expanded, though its name,
  // comment and contents are valid.
  file("arc.velt", vorArchive({{"plain", "", "first"}, {vorName('c'), kVorComment, le8(42)}}));
  const std::string out = list();
  EXPECT_EQ(out.find("csize"), std::string::npos) << out;
  // With two vOR segments the first is expanded and the second gets just its segment line.
  file("arc.velt", vorArchive({{vorName('c'), kVorComment, le8(42)}, {vorName('c'), kVorComment, le8(43)}}));
  const std::string two = list();
  EXPECT_NE(two.find("  csize = 42\n  "), std::string::npos) << two;
  EXPECT_EQ(two.find("csize = 43"), std::string::npos) << two;
}

TEST_F(ListCommand, UnopenableArchive) {
  const ToolResult r = runTool({"l", "missing"}, dir.path());
  EXPECT_EQ(r.status, 1);
  size_t n = 0;
  // Matches the name and colon and leaves out the system's wording after them, so the count does
  // not depend on it.
  for (size_t at = r.err.find("missing.velt: "); at != std::string::npos; at = r.err.find("missing.velt: ", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << r.err;
}

}  // namespace
