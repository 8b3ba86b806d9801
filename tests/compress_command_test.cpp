// The commands a and c of vorav: archive contents, modifiers, progress and summary
// lines, skipped files, config errors, the preprocessor and its quoting, and the
// archives of the test vectors reproduced byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;

// Tests here fill a temporary folder with input files and a config, run the tool in it through
// runTool, and judge the run by its exit status, its captured out and err text and the archive it
// leaves. Archive contents are checked by cutting off the 13-byte tag, where there is one, and
// passing the rest to decodeBlock, so that a decoder confirms what the printed figures claim.
// CompressCommand holds the folder and the helpers, and CompressModifiers adds a parameter to it.
// CompressVectors stands apart with a folder of its own, because it works on a copy of the stored
// vectors.
const char* const kModel = "comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt end\n";

// The search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa". An empty piece matches at each position and at the end, giving the length
// plus one.
int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files or the archive
// of another.
class CompressCommand : public ::testing::Test {
protected:
  // The tests name this config as plain "m" and the archive as plain "arc"; the tool finds m.cfg
  // and writes arc.velt.
  void SetUp() override { writeFile(dir.file("m.cfg"), kModel); }
  std::string path(const std::string& name) const { return dir.file(name); }
  ToolResult run(const std::vector<std::string>& args) { return runTool(args, dir.path()); }
  // Reads the file anew on each call, so a test that compares two states must keep the earlier
  // result in a variable, as TwoAppendsMakeTwoTaggedBlocks does with the size.
  std::string archive(const std::string& name = "arc.velt") const { return readFile(dir.file(name)); }
  TempDir dir;
};

TEST_F(CompressCommand, NoFilesWritesAnEmptyBlock) {
  const ToolResult r = run({"c", "m", "arc"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = archive();
  ASSERT_EQ(bytes.substr(0, 13), kTag);
  EXPECT_EQ(bytes.substr(13, 5), std::string("vLT\x01\x01", 5));
  // The byte that closes the block. Both sides are plain char, so the comparison holds whether
  // char is signed or not.
  EXPECT_EQ(bytes.back(), '\xFF');
  EXPECT_TRUE(decodeBlock(bytes.substr(13)).empty());
  // rfind with position 0 can match at the very start and nowhere else, which makes this a prefix
  // test: the line must be the first thing printed.
  EXPECT_EQ(r.out.rfind("Appending arc.velt at 0\n", 0), 0u) << r.out;
  // The compressed figure is the size of the whole file, tag included, even though no input byte
  // was read.
  EXPECT_NE(r.out.find("arc.velt 0 -> " + std::to_string(bytes.size()) + " (0 errors)\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(CompressCommand, SegmentsCarryNameSizeAndDigest) {
  writeFile(path("a.txt"), "alpha alpha alpha");
  writeFile(path("empty"), "");
  const ToolResult r = run({"c", "m", "arc.velt", "a.txt", "empty"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto segments = decodeBlock(archive().substr(13));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].name, "a.txt");
  // The comment field holds the input size in decimal: three words of 5 letters and two spaces
  // give 17.
  EXPECT_EQ(segments[0].comment, "17");
  EXPECT_EQ(segments[0].output, "alpha alpha alpha");
  EXPECT_EQ(hexOf(segments[0].digest), hexOf(sha1Of("alpha alpha alpha")));
  EXPECT_EQ(segments[1].name, "empty");
  EXPECT_EQ(segments[1].comment, "0");
  // An empty file is not dropped: it still gets its own segment, closed with a digest like the
  // others.
  EXPECT_EQ(segments[1].marker, format::kEndWithDigest);
  EXPECT_NE(r.out.find("(0 errors)"), std::string::npos);
}

// The flags tell what must still be present in the archive after the command, not what its letters
// remove.
struct ModifierCase {
  const char* command;
  bool tag, name, comment, digest;
};

// Deriving from the fixture as well as from WithParamInterface lets the TEST_P body use run, path
// and archive next to GetParam.
class CompressModifiers : public CompressCommand,
                          public ::testing::WithParamInterface<ModifierCase> {};

TEST_P(CompressModifiers, LeaveOutWhatTheyName) {
  const ModifierCase& mc = GetParam();
  writeFile(path("f"), "some file content");
  const ToolResult r = run({mc.command, "m", "arc", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = archive();
  // Both sides are bools, so this fails when the tag is missing although expected and also when it
  // is there although it was to be left out.
  EXPECT_EQ(bytes.compare(0, 13, kTag) == 0, mc.tag) << mc.command;
  // decodeBlock expects the block header at the front, so the tag is cut off just when it was
  // written.
  if (mc.tag) bytes = bytes.substr(13);
  const auto segments = decodeBlock(bytes);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].name, mc.name ? "f" : "");
  EXPECT_EQ(segments[0].comment, mc.comment ? "17" : "");
  EXPECT_EQ(segments[0].marker, mc.digest ? format::kEndWithDigest : format::kEndWithoutDigest);
  EXPECT_EQ(segments[0].output, "some file content");
}

// Taken singly, t drops the tag, n the name, i the comment and s the digest. The case ctsin shows
// that they combine, cxq that x and q change none of the four, and anxt that the command a takes
// modifiers too. The generator at the end uses the command as the test name, so commands must stay
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Letters, CompressModifiers,
    ::testing::Values(ModifierCase{"c", true, true, true, true}, ModifierCase{"ct", false, true, true, true},
                      ModifierCase{"cn", true, false, true, true}, ModifierCase{"ci", true, true, false, true},
                      ModifierCase{"cs", true, true, true, false}, ModifierCase{"ctsin", false, false, false, false},
                      ModifierCase{"cxq", true, true, true, true}, ModifierCase{"anxt", false, false, true, true}),
    [](const auto& info) { return std::string(info.param.command); });

TEST_F(CompressCommand, MissingFileIsReportedOnceAndSkipped) {
  writeFile(path("one"), "1");
  writeFile(path("two"), "22");
  const ToolResult r = run({"c", "m", "arc", "one", "missing", "two"});
  EXPECT_EQ(r.status, 1) << r.err;  // the rest is stored, but a file is missing
  // Exactly one message for the name: neither silence nor a repeat passes.
  EXPECT_EQ(countOf(r.err, "missing: "), 1) << r.err;
  const auto segments = decodeBlock(archive().substr(13));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].name, "one");
  EXPECT_EQ(segments[1].name, "two");
  // The total counts the stored files alone: 1 byte of one plus 2 bytes of two.
  EXPECT_NE(r.out.find("arc.velt 3 -> "), std::string::npos) << r.out;
}

// A directory among the files reports an absurd size on some systems; the totals must
// survive it (the sanitizer build traps the overflow) and the real file still round-trips.
TEST_F(CompressCommand, DirectoryAmongTheFilesLeavesTheOthersIntact) {
  std::filesystem::create_directory(path("sub"));
  writeFile(path("one"), "1");
  writeFile(path("two"), "22");
  const ToolResult r = run({"c", "m", "arc", "one", "sub", "two"});
  EXPECT_EQ(r.status, 1) << r.err;
  // A skipped file sets the exit status to 1 but is not counted here. The errors figure counts
  // post-processor mismatches, as PcompThatDoesNotUndoThePreprocessorWarnsPerFile shows with 2
  // errors and status 0.
  EXPECT_NE(r.out.find("(0 errors)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "sub: Is a directory\n");  // reported and skipped like an unreadable file
  const auto segments = decodeBlock(archive().substr(13));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments.front().name, "one");
  EXPECT_EQ(segments.front().output, "1");
  EXPECT_EQ(segments.back().name, "two");
  EXPECT_EQ(segments.back().output, "22");
}

// The sizes sit around the step of 100000 bytes: 99999 falls one short of it, 100000 just reaches
// it, and 250000 passes it twice with a remainder that gets no line.
TEST_F(CompressCommand, ProgressLineForEachFullHundredThousandBytes) {
  const struct {
    size_t size;
    int lines;
  } cases[] = {{99999, 0}, {100000, 1}, {250000, 2}};
  for (const auto& c : cases) {
    writeFile(path("big"), randomBytes(c.size, 1));
    const ToolResult r = run({"c", "m", "arc", "big"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A progress line ends in a space and a carriage return, so counting that pair counts the
    // progress lines.
    EXPECT_EQ(countOf(r.out, " \r"), c.lines) << c.size;
    if (c.lines > 0) {
      // The first progress line reports exactly 100000 bytes whatever the size of the file, and
      // starts on a fresh line.
      EXPECT_NE(r.out.find("\nbig 100000 -> "), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("big " + std::to_string(c.size) + " -> "), std::string::npos);
  }
}

TEST_F(CompressCommand, FiguresCountArchiveBytesFromTheBlockStart) {
  writeFile(path("f1"), "first file");
  writeFile(path("f2"), "second file");
  const ToolResult r = run({"c", "m", "arc", "f1", "f2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = archive();
  // Line of f1 + line of f2 + the end-of-block byte = everything the command wrote.
  const size_t at1 = r.out.find("f1 10 -> "), at2 = r.out.find("f2 11 -> ");
  ASSERT_NE(at1, std::string::npos);
  ASSERT_NE(at2, std::string::npos);
  // The text searched for, such as "f1 10 -> ", is 9 characters long, so at + 9 is the first digit
  // of the compressed size; stol stops at the first character that is not a digit.
  const long first = std::stol(r.out.substr(at1 + 9)), second = std::stol(r.out.substr(at2 + 9));
  // The sum reaches the full file size only if the figure of the first file also takes in the tag
  // and the block header written before its segment.
  EXPECT_EQ(static_cast<size_t>(first + second + 1), bytes.size());
  // 10 bytes of f1 and 11 bytes of f2 make the total of 21.
  EXPECT_NE(r.out.find("arc.velt 21 -> " + std::to_string(bytes.size()) + " (0 errors)"), std::string::npos);
}

TEST_F(CompressCommand, TwoAppendsMakeTwoTaggedBlocks) {
  writeFile(path("f1"), "block one");
  writeFile(path("f2"), "block two");
  const ToolResult r1 = run({"a", "m", "arc", "f1"});
  ASSERT_EQ(r1.status, 0) << r1.err;
  // The command a also works when the archive does not exist yet; it then starts at offset 0, as c
  // does.
  EXPECT_EQ(r1.out.rfind("Appending arc.velt at 0\n", 0), 0u);
  const size_t size1 = archive().size();
  const ToolResult r2 = run({"a", "m", "arc", "f2"});
  ASSERT_EQ(r2.status, 0) << r2.err;
  // The second run must start exactly where the first archive ended, which leaves the first block
  // untouched.
  EXPECT_EQ(r2.out.rfind("Appending arc.velt at " + std::to_string(size1) + "\n", 0), 0u) << r2.out;
  const std::string bytes = archive();
  ASSERT_EQ(bytes.substr(size1, 13), kTag);
  // The first block lies between its own tag and the second tag, hence size1 - 13 bytes from
  // offset 13. Each part is decoded alone, so neither block may depend on the other.
  EXPECT_EQ(decodeBlock(bytes.substr(13, size1 - 13))[0].output, "block one");
  EXPECT_EQ(decodeBlock(bytes.substr(size1 + 13))[0].output, "block two");
}

TEST_F(CompressCommand, CreateTruncatesAnExistingArchive) {
  writeFile(path("arc.velt"), std::string(5000, 'x'));
  writeFile(path("f"), "f");
  ASSERT_EQ(run({"c", "m", "arc", "f"}).status, 0);
  EXPECT_EQ(archive().substr(0, 13), kTag);
  // The old file had 5000 bytes, so a result below 200 proves that no old bytes remain behind the
  // new block.
  EXPECT_LT(archive().size(), 200u);
}

// The config is compiled before the archive is opened: nothing is printed or written.
TEST_F(CompressCommand, ConfigErrorLeavesTheArchiveAsItWas) {
  // The config fails because nosuch is not a component type; the rest has the shape of a usable
  // config.
  writeFile(path("bad.cfg"), "comp 0 0 0 0 1 0 nosuch 3 hcomp halt end");
  writeFile(path("f"), "f");
  const std::string before = "existing archive bytes";
  for (const char* command : {"c", "a"}) {
    // Written again for each command, so that the check for a does not depend on what c did to the
    // file.
    writeFile(path("arc.velt"), before);
    const ToolResult r = run({command, "bad", "arc", "f"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_NE(r.err.find("velt error: "), std::string::npos) << r.err;
    EXPECT_EQ(archive(), before) << command;
  }
}

TEST_F(CompressCommand, ArchiveThatCannotBeOpened) {
  const ToolResult r = run({"c", "m", "no/such/dir/arc"});
  EXPECT_EQ(r.status, 1);
  // The extension is added to a name with folders as well, and the failure names the path exactly
  // twice in the error text.
  EXPECT_EQ(countOf(r.err, "no/such/dir/arc.velt: "), 2) << r.err;
}

// --- The external preprocessor ---

// pre.sh logs its argument count and first argument, then copies (or, with XOR set,
// does not copy) the file named first to the file named second.
const char* const kCopyScript =
    "printf '%s|%s\\n' \"$#\" \"$1\" >> args.log\n"
    "cat -- \"$1\" > \"$2\"\n";

TEST_F(CompressCommand, PreprocessorUndoneByPcompGivesNoWarning) {
  writeFile(path("pre.sh"), kCopyScript);
  // The text between pcomp and the semicolon is the command to run, and the program after it is
  // what the decoder applies to its output. The script copies its input unchanged, so a program
  // that passes bytes through restores the file.
  writeFile(path("pp.cfg"), std::string("comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt\n"
                                        "pcomp sh pre.sh ; ") + kIdentityPcomp + " end\n");
  writeFile(path("f1"), "preprocessed one");
  // Large enough to pass the progress step of 100000 bytes while a preprocessor is in use.
  writeFile(path("f2"), patternedBytes(150000, 8));
  const ToolResult r = run({"c", "pp", "arc", "f1", "f2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output file is velt.tmp in a private temporary folder, passed quoted.
  EXPECT_NE(r.out.find("sh pre.sh  'f1' '"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/velt.tmp'\n"), std::string::npos) << r.out;
  EXPECT_EQ(countOf(r.out, "WARNING"), 0) << r.out;
  EXPECT_NE(r.out.find("(0 errors)"), std::string::npos);
  // One log line per file, in order, shows that the script ran once for each and got exactly two
  // arguments, the input and the output name.
  EXPECT_EQ(readFile(path("args.log")), "2|f1\n2|f2\n");
  EXPECT_FALSE(fileExists(path("velt.tmp")));
  const auto segments = decodeBlock(archive().substr(13));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].output, "preprocessed one");
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 150000
  // bytes.
  EXPECT_TRUE(segments[1].output == readFile(path("f2")));
}

// The script copies the file unchanged but the program alters each byte, so the decoded output
// cannot equal the original. The lengths stay the same, as in 3 -> 3, which shows that the
// contents are compared and not just the sizes.
TEST_F(CompressCommand, PcompThatDoesNotUndoThePreprocessorWarnsPerFile) {
  writeFile(path("pre.sh"), kCopyScript);
  writeFile(path("pp.cfg"), std::string("comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt\n"
                                        "pcomp sh pre.sh ; ") + kXorPcomp + " end\n");
  writeFile(path("f1"), "one");
  writeFile(path("f2"), "two!");
  const ToolResult r = run({"c", "pp", "arc", "f1", "f2"});
  // A mismatch is a warning: the files are still stored and the command still succeeds.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("WARNING: f1: post-processor mismatch: 3 -> 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARNING: f2: post-processor mismatch: 4 -> 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("arc.velt 7 -> "), std::string::npos);
  EXPECT_NE(r.out.find(" (2 errors)\n"), std::string::npos) << r.out;
  // s: nothing is tested, so nothing is reported.
  const ToolResult quiet = run({"cs", "pp", "arc", "f1", "f2"});
  EXPECT_EQ(countOf(quiet.out, "WARNING"), 0) << quiet.out;
  EXPECT_NE(quiet.out.find("(0 errors)"), std::string::npos);
}

TEST_F(CompressCommand, PreprocessorGetsTheFileNameAsOneLiteralArgument) {
  writeFile(path("pre.sh"), kCopyScript);
  writeFile(path("pp.cfg"), std::string("comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt\n"
                                        "pcomp sh pre.sh ; ") + kIdentityPcomp + " end\n");
  // Each name holds something a shell would act on if it were left bare: a space would split it in
  // two, a semicolon would end the command, and a dollar sign or backquote would be expanded.
  const std::vector<std::string> names = {"with space", "it's", "$HOME", "a;b", "-dash",
                                          "q\"uo`te`", "back\\slash", "''", "$(touch pwned)"};
  std::vector<std::string> args = {"c", "pp", "arc"};
  std::string expectedLog;
  for (const std::string& name : names) {
    writeFile(path(name), "content of " + name);
    args.push_back(name);
    // The script logs its first argument after the shell has parsed the command line, so the log
    // shows the original name only if the quoting was undone exactly.
    expectedLog += "2|" + name + "\n";
  }
  const ToolResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(path("args.log")), expectedLog);
  EXPECT_EQ(countOf(r.out, "WARNING"), 0) << r.out;
  // This file would appear if the shell had run the command substitution in the last name.
  EXPECT_FALSE(fileExists(path("pwned")));
  // A single quote cannot stand inside single quotes, so the quoting closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  EXPECT_NE(r.out.find("sh pre.sh  'it'\\''s' '"), std::string::npos) << r.out;
  const auto segments = decodeBlock(archive().substr(13));
  ASSERT_EQ(segments.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(segments[i].output, "content of " + names[i]);
}

TEST_F(CompressCommand, PreprocessorThatWritesNothingStopsTheCommand) {
  // The command true ignores its arguments and succeeds without writing, so the output file never
  // comes into being even though the command reports no failure.
  writeFile(path("pp.cfg"), std::string("comp 1 0 0 0 1 0 icm 10 hcomp halt\n"
                                        "pcomp true ; ") + kIdentityPcomp + " end\n");
  writeFile(path("f"), "f");
  const ToolResult r = run({"c", "pp", "arc", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(countOf(r.err, "velt.tmp: "), 2) << r.err;
}

// --- The test vectors ---

struct VectorCase {
  // Names both the reference file in the vectors folder and the file the run writes in the
  // temporary folder, so it must match the archive name in args plus ".velt".
  const char* archive;
  std::vector<std::string> args;
};

class CompressVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(CompressVectors, ReproducesTheArchiveByteForByte) {
  const VectorCase& vc = GetParam();
  TempDir dir;
  namespace fs = std::filesystem;
  // The tool works on a copy, so the reference archives in the test data are never overwritten.
  fs::copy(testData("vectors"), dir.path(), fs::copy_options::recursive);
  // The folder name must match the config paths in the argument lists, including its case.
  fs::create_directory(dir.file("CONFIGS"));
  for (const char* level : {"level1.cfg", "level2.cfg", "level3.cfg"})
    fs::copy_file(sourceDir() + "/configs/" + level, dir.file(std::string("CONFIGS/") + level));
  const ToolResult r = runTool(vc.args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = readFile(testData(std::string("vectors/") + vc.archive));
  const std::string actual = readFile(dir.file(vc.archive));
  // Compared before the contents, so a difference in length shows up as two readable numbers.
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << "first difference at "
                                  << std::mismatch(actual.begin(), actual.end(), expected.begin(),
                                                   expected.end()).first - actual.begin();
}

// The order of the input files matters, because each becomes a segment in turn and the comparison
// is byte for byte. In cnist the letters n, i, s and t leave out name, comment, digest and tag.
INSTANTIATE_TEST_SUITE_P(
    Archives, CompressVectors,
    ::testing::Values(
        VectorCase{"level1.velt", {"c", "CONFIGS/level1.cfg", "level1", "text.txt", "code.elf", "zeros.bin"}},
        VectorCase{"level2.velt", {"c", "CONFIGS/level2.cfg", "level2", "text.txt", "code.elf", "zeros.bin"}},
        VectorCase{"level3.velt", {"c", "CONFIGS/level3.cfg", "level3", "text.txt", "source.h"}},
        VectorCase{"stored.velt", {"c", "stored.cfg", "stored", "empty.bin", "one.txt", "random.bin", "text.txt"}},
        VectorCase{"allcomp.velt", {"c", "allcomp.cfg", "allcomp", "text.txt", "code.elf", "source.h"}},
        VectorCase{"identity.velt", {"c", "identity.cfg", "identity", "text.txt", "empty.bin", "one.txt"}},
        VectorCase{"level1-nist.velt", {"cnist", "CONFIGS/level1.cfg", "level1-nist", "one.txt", "text.txt"}}),
    [](const auto& info) {
      std::string name = info.param.archive;
      // Cuts off the 5 characters of ".velt". GoogleTest names may not hold a hyphen, so
      // level1-nist.velt ends up as level1_nist.
      name = name.substr(0, name.size() - 5);
      for (char& ch : name) if (ch == '-') ch = '_';
      return name;
    });

}  // namespace
