// The command d of vorav: round trips through the tool for every model and awkward
// sizes, several files and blocks, the block, count and budget arguments, the s
// modifier, segments without digest, corrupted data and the printed lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
namespace fs = std::filesystem;

// With no components the segment data lies in the archive as it is, which lets a later test find
// and change a plain word in it.
const char* const kStoredModel = "comp 0 0 0 0 0 hcomp post 0 end\n";

// Splits at each newline. Empty lines stay, a last piece without newline is kept, and a closing
// newline adds nothing: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    result.push_back(text.substr(from, at - from));
  if (from < text.size()) result.push_back(text.substr(from));
  return result;
}

// A result line without the progress lines before it on the same line.
std::string finalPart(const std::string& line) {
  // Progress lines end in a carriage return and get overwritten on a terminal, so the text after
  // the last one is what stays visible.
  const size_t cr = line.rfind('\r');
  return cr == std::string::npos ? line : line.substr(cr + 1);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Eight hex digits are the first four bytes of the SHA-1, the short form that the segment lines
// print.
std::string hex4(const std::string& data) { return hexOf(sha1Of(data)).substr(0, 8); }

// The preprocessor a config names after "pcomp" (its first word), or "".
std::string preprocessorOf(const std::string& config) {
  // The leading newline accepts the word only at the start of a line; the 6 added below is the
  // length of this search string.
  const size_t at = config.find("\npcomp");
  if (at == std::string::npos) return "";
  const size_t from = config.find_first_not_of(" \t", at + 6);
  const size_t to = config.find_first_of(" \t\n;", from);
  // The word ends at a blank, a newline or a semicolon. With a semicolon right after the keyword
  // both positions are equal and the result is "".
  return config.substr(from, to - from);
}

// Every model under configs/, and one without components. Preprocessors are built next
// to vorav; a model whose preprocessor is not there is left out.
std::vector<std::string> modelConfigs(const TempDir& dir) {
  const std::string tools = fs::path(voravPath()).parent_path().string();
  const char* path = std::getenv("PATH");
  // rfind with position 0 tests for a prefix, so the directory is put in front only once, however
  // many tests of one process come through here.
  if (std::string(path ? path : "").rfind(tools + ":", 0) != 0)
    setenv("PATH", (tools + ":" + (path ? path : "")).c_str(), 1);
  std::vector<std::string> models;
  for (const auto& entry : fs::directory_iterator(sourceDir() + "/configs")) {
    if (entry.path().extension() != ".cfg") continue;
    const std::string command = preprocessorOf(readFile(entry.path().string()));
    if (!command.empty() && !fs::exists(tools + "/" + command)) {
      std::printf("note: %s left out, %s is not built\n", entry.path().c_str(), command.c_str());
      continue;
    }
    models.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting keeps models[0] the same from run to run. The stored
  // model is added after the sort because callers rely on finding it at back().
  std::sort(models.begin(), models.end());
  writeFile(dir.file("stored.cfg"), kStoredModel);
  models.push_back(dir.file("stored.cfg"));
  return models;
}

// Fixture for running the tool inside a temporary directory. GoogleTest builds a new object for
// each test, so archives and outputs with the same names don't meet across tests. Commands name
// the archive "arc", while the file on disk is "arc.velt".
class DecompressCommand : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return dir.file(name); }
  ToolResult run(const std::vector<std::string>& args) { return runTool(args, dir.path()); }
  // Runs the command and expects it to succeed.
  ToolResult ok(const std::vector<std::string>& args) {
    // These checks are not fatal: after a failure the test goes on and the caller still gets the
    // result. Error output fails the check even when the status is 0.
    const ToolResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }
  void file(const std::string& name, const std::string& data) { writeFile(path(name), data); }
  // Segment result lines (those after a progress line).
  std::vector<std::string> segmentLines(const std::string& out) {
    // Only segments print a carriage return, so block lines, skip lines and the summary drop out,
    // and index i is the i-th decoded segment.
    std::vector<std::string> result;
    for (const std::string& line : lines(out))
      if (line.find('\r') != std::string::npos) result.push_back(finalPart(line));
    return result;
  }
  TempDir dir;
};

// ---------------------------------------------------------------- round trips

TEST_F(DecompressCommand, EveryModelRoundTripsAwkwardSizes) {
  // The empty file, a single byte, and the sizes just below, at and just above 65536, where a
  // 16-bit length or a 64 KiB buffer would go wrong.
  const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537};
  std::string all;
  std::vector<std::string> names;
  for (size_t i = 0; i < sizes.size(); ++i) {
    names.push_back(std::string("f").append(std::to_string(sizes[i])));
    // A different seed for each file, so that swapped or repeated segments would show in the
    // joined output.
    const std::string data = patternedBytes(sizes[i], static_cast<uint32_t>(i + 1));
    file(names.back(), data);
    all += data;
  }
  for (const std::string& model : modelConfigs(dir)) {
    SCOPED_TRACE(model);
    std::vector<std::string> args = {"c", model, "arc"};
    args.insert(args.end(), names.begin(), names.end());
    ok(args);
    const ToolResult r = ok({"d", "arc", "out"});
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole contents.
    EXPECT_TRUE(readFile(path("out")) == all);
    const auto results = segmentLines(r.out);
    ASSERT_EQ(results.size(), sizes.size()) << r.out;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The segment's comment is the file size in decimal, so a line holds, for example, " f65537
      // 65537 ".
      EXPECT_NE(results[i].find(" " + names[i] + " " + std::to_string(sizes[i]) + " "), std::string::npos);
      EXPECT_TRUE(results[i].size() > 3 && results[i].compare(results[i].size() - 3, 3, " OK") == 0)
          << results[i];
    }
    EXPECT_NE(r.out.find("\n0 errors in "), std::string::npos) << r.out;
  }
}

TEST_F(DecompressCommand, EveryModelRoundTripsAFewMegabytes) {
  // 20 calls of 100,000 bytes deliver all the data, and one more finds the end of the segment;
  // that makes the 21 progress lines counted below.
  const std::string data = patternedBytes(2000000, 77);
  file("big", data);
  for (const std::string& model : modelConfigs(dir)) {
    SCOPED_TRACE(model);
    ok({"c", model, "arc", "big"});
    const ToolResult r = ok({"d", "arc", "out"});
    EXPECT_TRUE(readFile(path("out")) == data);
    // A progress line before every call that decodes up to 100,000 bytes.
    EXPECT_EQ(countOf(r.out, " \r"), 21) << model;
    // The first progress line is printed before anything is decoded, hence 0 -> 0 after the name
    // and comment.
    EXPECT_NE(r.out.find("\nbig 2000000 0 -> 0 \r"), std::string::npos);
    EXPECT_NE(r.out.find(" OK\n"), std::string::npos);
  }
}

TEST_F(DecompressCommand, BlocksWithAndWithoutTagsAfterOtherData) {
  file("a", "first file, first block");
  file("b", patternedBytes(3000, 2));
  file("c", "third");
  file("d", "");
  file("e", patternedBytes(20000, 3));
  const std::string junk = randomBytes(777, 5);
  file("arc.velt", junk);
  const auto models = modelConfigs(dir);
  ok({"a", models[0], "arc", "a", "b"});     // tagged, after the other data
  ok({"at", models.back(), "arc", "c"});     // no tag, straight after a block
  // The modulo keeps the index valid when the stored model is the only one left: 1 % 1 is 0.
  ok({"a", models[1 % models.size()], "arc", "d", "e"});
  const std::string archive = readFile(path("arc.velt"));
  // Appending must leave the 777 foreign bytes alone; the 13-byte tag then comes directly after
  // them.
  ASSERT_EQ(archive.compare(0, junk.size(), junk), 0);
  ASSERT_EQ(archive.compare(junk.size(), 13, kTag), 0);

  const ToolResult r = ok({"d", "arc", "out"});
  // File d is empty and adds nothing here, but its segment still counts among the five OK lines.
  EXPECT_TRUE(readFile(path("out")) == readFile(path("a")) + readFile(path("b")) + "third" + readFile(path("e")));
  EXPECT_EQ(countOf(r.out, " OK\n"), 5) << r.out;
  // Three blocks give two hits, since the line of block 1 opens the output and has no newline
  // before it.
  EXPECT_EQ(countOf(r.out, "\nBlock "), 2) << r.out;
  EXPECT_EQ(r.out.rfind("Block 1 (", 0), 0u) << r.out;
  // The summary counts from the start of the file, so the foreign bytes are included.
  EXPECT_NE(r.out.find("0 errors in " + std::to_string(archive.size()) + " bytes of arc.velt\n"),
            std::string::npos) << r.out;
}

// Counterpart to the test above: an untagged block is recognised straight after another block, but
// not after foreign bytes. Finding nothing is still a success, with 0 as the offset.
TEST_F(DecompressCommand, UntaggedBlockAfterOtherDataIsNotFound) {
  file("x", "data");
  file("arc.velt", "other data");
  writeFile(path("s.cfg"), kStoredModel);
  ok({"at", "s", "arc", "x"});
  const ToolResult r = ok({"d", "arc"});
  EXPECT_EQ(withoutTimingLine(r.out), "0 errors in 0 bytes of arc.velt\n");
}

// ---------------------------------------------------------------- the printed lines

TEST_F(DecompressCommand, LinesOfAStoredBlock) {
  writeFile(path("s.cfg"), kStoredModel);
  file("one", "1");
  file("empty", "");
  ok({"c", "s", "arc", "one", "empty"});
  const std::string archive = readFile(path("arc.velt"));
  const ToolResult r = ok({"d", "arc"});
  // After the name and comment: one chunk of the selection and "1", the trailer and
  // digest; the empty second segment holds only its trailer and digest.
  const std::string expected = "Block 1 (0.000 MB) at 0\n"
                               "one 1 0 -> 0 \r  " + hex4("1") + " " + hex4("1") + " one 1 31 -> 1 OK\n"
                               "empty 0 0 -> 0 \r  " + hex4("") + " " + hex4("") + " empty 0 25 -> 0 OK\n"
                               "0 errors in " + std::to_string(archive.size()) + " bytes of arc.velt\n";
  // The sizes add up: trailer and digest take 4 + 1 + 20 = 25 bytes, all that the empty segment
  // has. The first segment's 31 leaves 6 for its chunk, 2 of them the selection and "1".
  EXPECT_EQ(withoutTimingLine(r.out), expected);
}

TEST_F(DecompressCommand, BlockLinesShowWhereTheSearchBegan) {
  writeFile(path("s.cfg"), kStoredModel);
  file("x", "xx");
  ok({"c", "s", "arc", "x"});
  // The archive's size before the second block is added is the offset where the search for that
  // block starts.
  const size_t first = readFile(path("arc.velt")).size();
  ok({"a", "s", "arc", "x"});
  const ToolResult r = ok({"d", "arc"});
  EXPECT_NE(r.out.find("Block 1 (0.000 MB) at 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Block 2 (0.000 MB) at " + std::to_string(first) + "\n"), std::string::npos) << r.out;
}

TEST_F(DecompressCommand, ModifierSSkipsTheDigestAndOtherModifiersDoNot) {
  file("f", "verify me");
  ok({"c", modelConfigs(dir)[0], "arc", "f"});
  const ToolResult s = ok({"ds", "arc", "out"});
  EXPECT_EQ(readFile(path("out")), "verify me");
  auto results = segmentLines(s.out);
  ASSERT_EQ(results.size(), 1u);
  // The first digest column, for the computed value, is blank, while the stored digest is still
  // printed. The count after the arrow stays 0 although nine bytes were written.
  EXPECT_EQ(results[0].rfind("   " + hex4("verify me") + " f 9 ", 0), 0u) << results[0];
  EXPECT_NE(results[0].find(" -> 0 Not verified"), std::string::npos) << results[0];

  const ToolResult x = ok({"dx", "arc"});
  results = segmentLines(x.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find(" -> 9 OK"), std::string::npos) << results[0];
}

TEST_F(DecompressCommand, SegmentWithoutDigestIsNotVerified) {
  file("f", "no digest here");
  ok({"cs", modelConfigs(dir)[0], "arc", "f"});
  const auto results = segmentLines(ok({"d", "arc"}).out);
  ASSERT_EQ(results.size(), 1u);
  // Here the second column is blank: eight spaces in place of the stored digest, plus one
  // separator on each side, make ten.
  EXPECT_EQ(results[0].rfind("  " + hex4("no digest here") + "          f 14 ", 0), 0u) << results[0];
  EXPECT_NE(results[0].find(" -> 14 Not verified"), std::string::npos) << results[0];
}

// ---------------------------------------------------------------- arguments

class DecompressRanges : public DecompressCommand {
protected:
  // Four blocks of two segments each; segment k of block b holds "b.k".
  void SetUp() override {
    // Odd blocks are stored and even ones use the first model, so selecting and skipping is tried
    // on both kinds.
    writeFile(path("s.cfg"), kStoredModel);
    const auto models = modelConfigs(dir);
    for (int b = 1; b <= 4; ++b) {
      std::vector<std::string> args = {b == 1 ? "c" : "a", b % 2 ? "s" : models[0], "arc"};
      for (int k = 1; k <= 2; ++k) {
        const std::string name = std::string("s").append(std::to_string(b)).append(std::to_string(k));
        file(name, std::to_string(b) + "." + std::to_string(k) + ";");
        args.push_back(name);
      }
      ok(args);
      blockEnds.push_back(readFile(path("arc.velt")).size());
    }
  }
  // Entry b - 1 is the archive's size once block b is written, which is the offset where that
  // block ends.
  std::vector<size_t> blockEnds;
};

TEST_F(DecompressRanges, BlockCountAndBudget) {
  // The arguments are first block, block count and segment budget. Reading stops at block first +
  // count: "2 1" stops at 3, while "1 0" and "0 1" both stop at 1, before anything is read.
  // Skipped segments use no budget: "2 9 2" passes over two and decodes 2.1 and 2.2. A budget of
  // -1 sets no limit.
  const struct {
    std::vector<std::string> args;  // after "d arc out"
    const char* output;
    // Blocks whose segments are all skipped count as well, so a first block of 5 still shows four.
    int blocksSeen;
    int skipped;
    // Zero also marks runs that the budget ends inside a block, where the offset matches no entry
    // of blockEnds.
    int bytesAfterBlock;  // the summary's offset: the end of this block (0: none)
  } cases[] = {
      {{}, "1.1;1.2;2.1;2.2;3.1;3.2;4.1;4.2;", 4, 0, 4},
      {{"2"}, "2.1;2.2;3.1;3.2;4.1;4.2;", 4, 2, 4},
      {{"3", "2"}, "3.1;3.2;4.1;4.2;", 4, 4, 4},
      {{"2", "1"}, "2.1;2.2;", 2, 2, 2},
      {{"0"}, "1.1;1.2;2.1;2.2;3.1;3.2;4.1;4.2;", 4, 0, 4},
      {{"1", "9", "-1"}, "1.1;1.2;2.1;2.2;3.1;3.2;4.1;4.2;", 4, 0, 4},
      {{"1", "9", "3"}, "1.1;1.2;2.1;", 2, 0, 0},
      {{"2", "9", "2"}, "2.1;2.2;", 2, 2, 0},
      {{"1", "1", "0"}, "", 0, 0, 0},
      {{"1", "0"}, "", 0, 0, 0},
      {{"0", "1"}, "", 0, 0, 0},
      {{"x", "y"}, "1.1;1.2;2.1;2.2;3.1;3.2;4.1;4.2;", 4, 0, 4},  // atoi gives 0 and 0: stop 0 is never reached
      {{"5"}, "", 4, 8, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"d", "arc", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const ToolResult r = ok(args);
    EXPECT_EQ(readFile(path("out")), c.output) << label;
    EXPECT_EQ(countOf(r.out, "Block "), c.blocksSeen) << label << r.out;
    EXPECT_EQ(countOf(r.out, "  Skipping "), c.skipped) << label;
    if (c.bytesAfterBlock > 0) {
      EXPECT_NE(r.out.find("0 errors in " + std::to_string(blockEnds[c.bytesAfterBlock - 1]) + " bytes"),
                std::string::npos) << label << r.out;
    }
    if (c.blocksSeen == 0) {
      EXPECT_EQ(withoutTimingLine(r.out), "0 errors in 0 bytes of arc.velt\n") << label;
    }
  }
}

TEST_F(DecompressRanges, BudgetStopsRightAfterTheLastSegment) {
  const ToolResult r = ok({"d", "arc", "out", "1", "1", "1"});
  EXPECT_EQ(readFile(path("out")), "1.1;");
  // The summary's offset is just past the first segment: its trailer is the 4 zero
  // bytes, the end marker and the 20 digest bytes, and the second segment follows.
  const std::string archive = readFile(path("arc.velt"));
  // The explicit length 5 keeps the closing zero byte, at which a plain C string would end. The
  // byte 1 opens the segment and its name follows.
  const size_t second = archive.find(std::string("\x01s12\0", 5));
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(r.out.find("0 errors in " + std::to_string(second) + " bytes"), std::string::npos) << r.out;
}

TEST_F(DecompressRanges, SkippedSegmentsAreListedByNameAndComment) {
  // The 4 after each name is the segment's comment, the size of contents such as "1.1;".
  const ToolResult r = ok({"d", "arc", "out", "2", "1"});
  EXPECT_NE(r.out.find("Block 1 (0.000 MB) at 0\n  Skipping s11 4\n  Skipping s12 4\nBlock 2 ("),
            std::string::npos) << r.out;
}

// A budget of 0 decodes nothing, yet the old contents must be gone: the output is emptied
// regardless of what follows.
TEST_F(DecompressRanges, OutputFileIsCreatedEvenWhenNothingIsDecoded) {
  file("out", "old contents");
  ok({"d", "arc", "out", "1", "1", "0"});
  EXPECT_TRUE(fileExists(path("out")));
  EXPECT_EQ(readFile(path("out")), "");
}

// ---------------------------------------------------------------- damage and failures

TEST_F(DecompressCommand, CorruptedStoredByteIsAVerifyError) {
  writeFile(path("s.cfg"), kStoredModel);
  file("f", "the data of a stored segment");
  ok({"c", "s", "arc", "f"});
  std::string archive = readFile(path("arc.velt"));
  const size_t at = archive.find("stored");
  ASSERT_NE(at, std::string::npos);
  archive[at] = 'S';
  file("bad.velt", archive);
  // A digest mismatch alone leaves status 0 and stderr empty; it shows only in the printed lines,
  // and the damaged data is still written.
  const ToolResult r = ok({"d", "bad", "out"});
  EXPECT_NE(r.out.find(" VERIFY ERROR!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1 errors in "), std::string::npos) << r.out;
  EXPECT_EQ(readFile(path("out")), "the data of a Stored segment");
}

TEST_F(DecompressCommand, CorruptedModelledByteIsAVerifyErrorOrALibraryError) {
  file("f", patternedBytes(5000, 8));
  ok({"c", modelConfigs(dir)[0], "arc", "f"});
  // The search string below is split because "\x01f" would be read as one hex escape and "\05" as
  // an octal one. It is 1 + 1 + 1 + 4 + 1 + 1 = 9 bytes long, so adding 9 lands on the first data
  // byte.
  const std::string archive = readFile(path("arc.velt"));
  // The coded data lies between the segment's reserved byte and its trailer.
  const size_t dataStart = archive.find(std::string("\x01" "f\0" "5000\0\0", 9)) + 9;
  // Counted back from the end: one byte closing the block, 21 for marker and digest, and the four
  // zero bytes that end the data.
  const size_t dataEnd = archive.size() - 1 - 21 - 4;
  for (size_t at = dataStart; at < dataEnd; at += 97) {
    std::string bad = archive;
    // Flipping one bit ensures that the byte really differs from the original.
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    file("bad.velt", bad);
    const ToolResult r = run({"d", "bad"});
    if (r.status == 0) {
      EXPECT_NE(r.out.find(" VERIFY ERROR!\n"), std::string::npos) << at;
      EXPECT_NE(r.out.find("\n1 errors in "), std::string::npos) << at;
    } else {
      EXPECT_EQ(r.status, 1) << at;
      EXPECT_EQ(r.err.rfind("velt error: ", 0), 0u) << at << r.err;
    }
  }
}

TEST_F(DecompressCommand, UnopenableFilesAreReportedTwice) {
  ToolResult r = run({"d", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.err, "missing.velt: "), 2) << r.err;

  // The exact text is checked because opening a directory for reading can succeed and the failure
  // then comes only with the first read.
  std::filesystem::create_directory(path("folder.velt"));  // not an archive, and no success
  r = run({"d", "folder"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "folder.velt: Is a directory\nfolder.velt: Is a directory\n");

  writeFile(path("s.cfg"), kStoredModel);
  file("x", "x");
  ok({"c", "s", "arc", "x"});
  // The archive is good this time, so the failure comes from the output path, whose parent
  // directories don't exist.
  r = run({"d", "arc", "no/such/dir/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.err, "no/such/dir/out: "), 2) << r.err;
}

TEST_F(DecompressCommand, FileWithoutBlocks) {
  file("plain.velt", "no archive in here");
  const ToolResult r = ok({"d", "plain"});
  EXPECT_EQ(withoutTimingLine(r.out), "0 errors in 0 bytes of plain.velt\n");
}

TEST_F(DecompressCommand, VectorsThroughTheTool) {
  const struct {
    const char* archive;
    const char* sha1Prefix;
    size_t length;
    int segments;
  } vectors[] = {{"xor.velt", "e0aa402cee75b92e", 6000, 2}, {"two-blocks.velt", "c845ea2b3dcefb02", 10801, 7}};
  // Length and digest prefix pin the joined output of all segments; the OK count shows that each
  // segment also matched its own stored digest.
  for (const auto& v : vectors) {
    const ToolResult r = ok({"d", testData(std::string("vectors/") + v.archive), "out"});
    const std::string out = readFile(path("out"));
    EXPECT_EQ(out.size(), v.length) << v.archive;
    EXPECT_EQ(hexOf(sha1Of(out)).substr(0, 16), v.sha1Prefix) << v.archive;
    EXPECT_EQ(countOf(r.out, " OK\n"), v.segments) << r.out;
  }
}

}  // namespace
