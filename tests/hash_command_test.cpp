/*
 * Runs the tool's s command in a temporary directory and checks its exit status, error text and
 * output. Most expected lines carry digests taken from the system's sha1sum program, so the tool
 * is measured against an independent implementation. A file that cannot be read gives a line on
 * the error stream and status 1, while readable ones are still printed in argument order. The
 * timing line is dropped before outputs are compared.
 */
#include "support/velt_test.h"

#include <filesystem>
#include <sstream>

using velttest::runTool;
using velttest::TempDir;
using velttest::writeFile;

namespace {

std::string sha1sumOf(const std::string& path) {
  const velttest::ToolResult r = velttest::runProgram({"/usr/bin/sha1sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // sha1sum starts its line with the digest as 40 hex digits; the name after them is dropped.
  return r.out.substr(0, 40);
}

// The line the command prints for one file.
std::string lineFor(const std::string& digest, size_t size, const std::string& name) {
  char buf[64];
  // The size is right-aligned in 12 columns with a blank on either side, so 11 is printed as ten
  // blanks and 11 inside that field.
  std::snprintf(buf, sizeof buf, " %12.0f ", static_cast<double>(size));
  return digest + buf + name + "\n";
}

}  // namespace

TEST(HashCommand, SkipsAMissingFileAndKeepsArgumentOrder) {
  TempDir dir;
  writeFile(dir.file("f1"), "first file\n");
  writeFile(dir.file("f2"), velttest::randomBytes(70000, 5));
  const velttest::ToolResult r = runTool({"s", "f1", "missing", "f2"}, dir.path());
  EXPECT_EQ(r.status, 1);  // the others are digested, but one is missing
  EXPECT_EQ(r.err, "missing: No such file or directory\n");
  const std::string expected =
      lineFor(sha1sumOf(dir.file("f1")), 11, "f1") + lineFor(sha1sumOf(dir.file("f2")), 70000, "f2");
  EXPECT_EQ(velttest::withoutTimingLine(r.out), expected);
}

TEST(HashCommand, SkipsADirectoryLikeAnUnreadableFile) {
  TempDir dir;
  writeFile(dir.file("f1"), "first file\n");
  std::filesystem::create_directory(dir.file("sub"));
  const velttest::ToolResult r = runTool({"s", "sub", "f1"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sub: Is a directory\n");
  EXPECT_EQ(velttest::withoutTimingLine(r.out), lineFor(sha1sumOf(dir.file("f1")), 11, "f1"));
}

TEST(HashCommand, DigestsMatchSha1sum) {
  TempDir dir;
  std::vector<std::string> args{"s"};
  std::string expected;
  // SHA-1 padding takes at least 9 bytes of a 64-byte block: 55 bytes still share one block with
  // it, while 56 need a second. Size 0 covers the empty message.
  for (size_t n : {0, 55, 56, 63, 64, 65, 4095, 4096, 4097, 3000000}) {
    const std::string name = std::to_string(n) + ".bin";
    writeFile(dir.file(name), velttest::randomBytes(n, static_cast<uint32_t>(n)));
    args.push_back(name);
    expected += lineFor(sha1sumOf(dir.file(name)), n, name);
  }
  // The same file twice: the digest starts afresh for every file.
  args.push_back("55.bin");
  expected += lineFor(sha1sumOf(dir.file("55.bin")), 55, "55.bin");
  const velttest::ToolResult r = runTool(args, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(velttest::withoutTimingLine(r.out), expected);
}

TEST(HashCommand, NamesArePrintedAsTyped) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  writeFile(dir.file("sub/a b"), "abc");
  const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
  // Both paths lead to the same file, so the digests agree while the names must differ exactly as
  // the arguments do.
  const velttest::ToolResult r = runTool({"s", "sub/../sub/a b", dir.file("sub/a b")}, dir.path());
  EXPECT_EQ(r.status, 0);
  const std::string expected = lineFor(digest, 3, "sub/../sub/a b") + lineFor(digest, 3, dir.file("sub/a b"));
  EXPECT_EQ(velttest::withoutTimingLine(r.out), expected);
}

TEST(HashCommand, OnlyUnreadableFilesEndWithStatusOne) {
  TempDir dir;
  const velttest::ToolResult r = runTool({"s", "nope", "gone"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nope: No such file or directory\ngone: No such file or directory\n");
  EXPECT_EQ(velttest::withoutTimingLine(r.out), "");
}
