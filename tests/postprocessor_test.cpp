// PostProcessor: the selection, loading a pcomp program, running it, pass-through and
// the errors for streams that end early or select nothing known.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
using libvelt::PostProcessor;
using libvelt::VeltlMachine;

// Compiles a pcomp program (with pcompHBits 3, pcompMBits 5) into a machine.
struct CompiledPcomp {
  // Compiles a config with no components and an hcomp of just halt, so that only pcomp matters to
  // the tests. The 3 and 5 in the comp line have to match the arguments Fixture passes to init, or
  // the sizes and header bytes compared later would differ.
  explicit CompiledPcomp(const std::string& program) {
    const std::string config = "comp 0 0 3 5 0 hcomp halt pcomp ; " + program + " end";
    libvelt::compileConfig(config.c_str(), nullptr, hcomp, pcomp, nullptr);
  }
  // The program as the selection codes it: 1, the length, then the bytes.
  std::string selection() const {
    const int n = pcomp.progEnd - pcomp.progStart;
    // The length goes low byte first: 3 is coded as 3, 0 and 300 as 44, 1. Two bytes hold at most
    // 65535.
    std::string s{1, static_cast<char>(n & 255), static_cast<char>(n >> 8)};
    for (int i = pcomp.progStart; i < pcomp.progEnd; ++i) s += static_cast<char>(pcomp.header[i]);
    return s;
  }
  VeltlMachine hcomp, pcomp;
};

// A post-processor writing to a sink and a digest.
struct Fixture {
  Fixture() {
    // These pointers refer to the fixture's own members, so a copied Fixture would still write to
    // the sink and digest of the first one.
    post.pcomp.output = &out;
    post.pcomp.sha1 = &sha1;
    post.init(3, 5);
  }
  void feed(const std::string& bytes) {
    // The cast keeps a 0xFF byte at 255. Where char is signed it would otherwise arrive as -1,
    // which is the end of a segment.
    for (const char ch : bytes) post.feed(static_cast<uint8_t>(ch));
  }
  PostProcessor post;
  StringSink out;
  libvelt::Sha1 sha1;
};

TEST(PostProcessorPassThrough, OutputsInPiecesOfTheBufferSize) {
  Fixture f;
  EXPECT_EQ(f.post.feed(0), PostProcessor::PassThrough);
  EXPECT_TRUE(f.post.ready());
  EXPECT_EQ(f.out.bytes, "");  // the selection produces no output
  const std::string data = randomBytes(40000, 1);
  f.feed(data);
  // 40000 is 2 * 16384 + 7232: the two full pieces are already written, and the last 7232 bytes
  // wait for the end of the segment.
  EXPECT_EQ(f.out.writeSizes, (std::vector<int>{16384, 16384}));
  f.post.feed(-1);
  EXPECT_EQ(f.out.writeSizes, (std::vector<int>{16384, 16384, 7232}));
  EXPECT_TRUE(f.out.bytes == data);
  EXPECT_EQ(hexOf(std::string(reinterpret_cast<const char*>(f.sha1.result()), 20)), hexOf(sha1Of(data)));
}

TEST(PostProcessorPassThrough, ContinuesAcrossSegments) {
  Fixture f;
  f.post.feed(0);
  f.feed("first");
  f.post.feed(-1);
  // No second selection is fed, so the "s" is already data.
  f.feed("second");
  EXPECT_EQ(f.post.feed(-1), PostProcessor::PassThrough);
  EXPECT_EQ(f.out.bytes, "firstsecond");
}

TEST(PostProcessorProgram, LoadsTheHeaderTheCompilerBuilds) {
  for (const std::string program : {"halt", kIdentityPcomp, kXorPcomp,
                                    "a> 255 if a=c out else c++ endif halt"}) {
    const CompiledPcomp compiled(program);
    const std::string selection = compiled.selection();
    Fixture f;
    // Stops one byte short, because ready() may turn true only with the last byte of the program.
    for (size_t i = 0; i + 1 < selection.size(); ++i) {
      f.post.feed(static_cast<uint8_t>(selection[i]));
      EXPECT_FALSE(f.post.ready()) << program << " after " << i + 1 << " bytes";
    }
    EXPECT_EQ(f.post.feed(static_cast<uint8_t>(selection.back())), PostProcessor::RunProgram);
    const VeltlMachine& loaded = f.post.pcomp;
    const VeltlMachine& expected = compiled.pcomp;
    EXPECT_EQ(loaded.compEnd, 8);
    // 136 is compEnd 8 plus a gap of 128 bytes; the loop below compares the gap too.
    EXPECT_EQ(loaded.progStart, 136);
    EXPECT_EQ(loaded.progEnd, expected.progEnd);
    EXPECT_EQ(f.post.programLength, expected.progEnd - expected.progStart + 6);
    for (int i = 0; i < loaded.progEnd; ++i)
      EXPECT_EQ(loaded.header[i], expected.header[i]) << program << " header byte " << i;
    // 2^3 and 2^5, from the bits given to init.
    EXPECT_EQ(loaded.H.size, 8u);
    EXPECT_EQ(loaded.M.size, 32u);
    EXPECT_EQ(f.out.bytes, "");
  }
}

TEST(PostProcessorProgram, RunsOnEveryByteAndOnceAtEachSegmentEnd) {
  // Outputs the running byte count at the end of each segment: the registers carry
  // over from segment to segment.
  const CompiledPcomp counter("a> 255 if a=c out else c++ endif halt");
  Fixture f;
  f.feed(counter.selection() + "abc");
  f.post.feed(-1);
  EXPECT_EQ(hexOf(f.out.bytes), "03");
  f.feed("defgh");
  // Only the end counts as above 255, so data bytes just raise C. It stands at 3 after "abc", and
  // five more bytes make 8.
  f.post.feed(-1);
  EXPECT_EQ(hexOf(f.out.bytes), "0308");
}

TEST(PostProcessorProgram, DataEndingRightAfterTheProgramRunsItOnceWithTheEnd) {
  const CompiledPcomp marker("a> 255 if a= 33 out endif halt");
  Fixture f;
  // No data byte follows, so a single "!" shows that loading does not run the program and that the
  // end does.
  f.feed(marker.selection());
  f.post.feed(-1);
  EXPECT_EQ(f.out.bytes, "!");
}

TEST(PostProcessorProgram, XorProgramUndoesTheXor) {
  const CompiledPcomp xorProgram(kXorPcomp);
  Fixture f;
  const std::string data = patternedBytes(50000, 2);
  std::string xored = data;
  // XOR with the same value is its own inverse, so the program gets back data. The digest below is
  // therefore that of the output, not of the bytes fed.
  for (char& ch : xored) ch = static_cast<char>(ch ^ 90);
  f.feed(xorProgram.selection() + xored);
  f.post.feed(-1);
  EXPECT_TRUE(f.out.bytes == data);
  EXPECT_EQ(hexOf(std::string(reinterpret_cast<const char*>(f.sha1.result()), 20)), hexOf(sha1Of(data)));
}

TEST(PostProcessorProgram, InitStartsAFreshBlock) {
  const CompiledPcomp counter("a> 255 if a=c out else c++ endif halt");
  Fixture f;
  f.feed(counter.selection() + "abcd");
  // The first block never gets its end, so its count of 4 is never output. Had C survived init,
  // the result would be 06 instead of 02.
  f.post.init(3, 5);
  EXPECT_EQ(f.post.currentState(), PostProcessor::ExpectSelection);
  f.feed(counter.selection() + "ab");
  f.post.feed(-1);
  EXPECT_EQ(hexOf(f.out.bytes), "02");
}

struct FeedErrorCase {
  const char* name;
  // Held as int so that -1, the end, stays distinct from byte 255.
  std::vector<int> bytes;
  const char* message;
};

class PostProcessorErrorTest : public ::testing::TestWithParam<FeedErrorCase> {};

TEST_P(PostProcessorErrorTest, Fails) {
  Fixture f;
  const auto& bytes = GetParam().bytes;
  // The whole loop is the checked statement, so the error may come from any of the feeds.
  EXPECT_VELT_ERROR(for (const int c : bytes) f.post.feed(c), GetParam().message);
}

// In end_inside_program the length is 3 + 0 * 256, and the end comes after one of the three bytes.
// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, PostProcessorErrorTest,
    ::testing::Values(
        FeedErrorCase{"end_before_selection", {-1}, "Unexpected EOS"},
        FeedErrorCase{"selection_2", {2}, "unknown post processing type"},
        FeedErrorCase{"selection_255", {255}, "unknown post processing type"},
        FeedErrorCase{"end_before_length", {1, -1}, "Unexpected EOS"},
        FeedErrorCase{"end_inside_length", {1, 3, -1}, "Unexpected EOS"},
        FeedErrorCase{"end_inside_program", {1, 3, 0, 56, -1}, "Unexpected EOS"},
        // A program holds at least its END byte; length 0 is refused before loading.
        FeedErrorCase{"length_zero", {1, 0, 0}, "empty post-processor program"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
