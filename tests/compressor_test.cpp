// Compressor and compressWithLevel: block layout, built-in levels, the post-processor
// selection, verification digests, and round trips through Decoder and PostProcessor.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
using libvelt::Compressor;

// Drives Compressor directly, in memory, and checks what it writes either as exact hex or by
// decoding it again with decodeBlock. BlockWriter joins a compressor to a string, and its segment
// helper runs one segment from attaching the input to finishing it. The calls follow a fixed
// order: beginBlock, then for each segment attachInput, beginSegment, compressBytes and
// finishSegment, and at the end finishBlock. A post-processor given by hand goes between
// beginSegment and the first compressBytes. With verification on, finishSegment returns a digest
// of what a decoder will output, which differs from the input when a post-processor is in use.
const std::string kStoredHeader("\x07\x00\x00\x00\x00\x00\x00\x00\x00", 9);
const std::string kTrailerNoDigest("\0\0\0\0\xFE", 5);

// Computes the output the tests expect from kXorPcomp. Applying it twice gives back the input, and
// taking the string by value leaves the caller's copy unchanged.
std::string xorBytes(std::string s) {
  for (char& ch : s) ch = static_cast<char>(ch ^ 90);
  return s;
}

// Skips the 5 bytes before the header, then reads its length, low byte first. That length does not
// count its own two bytes, hence the + 2: kStoredHeader starts with 07 00 and is 9 bytes long.
std::string rawHeaderOf(const std::string& block) {
  return block.substr(5, libvelt::le16(reinterpret_cast<const uint8_t*>(block.data()) + 5) + 2);
}

// A Compressor writing into a string.
struct BlockWriter {
  explicit BlockWriter(bool verify = true) {
    // The compressor is given the address of sink, so a BlockWriter must stay where it was built;
    // a copy would still write into the first one's string.
    compressor.attachOutput(&sink);
    compressor.setVerification(verify);
  }
  // One segment from data; returns the digest finishSegment returned ("" for none).
  std::string segment(const std::string& data, const char* name = nullptr,
                      const char* comment = nullptr, int64_t* tested = nullptr) {
    // The source lives only for this call while the compressor lives on, so each segment has to
    // attach its own source before reading.
    StringSource source(data);
    compressor.attachInput(&source);
    compressor.beginSegment(name, comment);
    // A count of -1 asks for everything up to the end of the source, and false reports that the
    // end was reached.
    EXPECT_FALSE(compressor.compressBytes(-1));
    const uint8_t* digest = compressor.finishSegment(tested);
    // The 20 bytes of the SHA-1 are copied at once, so the result does not depend on how long the
    // returned pointer stays valid. A null pointer, given when verification is off, becomes an
    // empty string.
    return digest ? std::string(reinterpret_cast<const char*>(digest), 20) : "";
  }
  // Declared before the compressor, so it is built first and destroyed last and outlives the
  // object that points to it.
  StringSink sink;
  Compressor compressor;
};

TEST(CompressWithLevel, BuiltInLevelsGiveOneUntaggedBlock) {
  const std::string input = patternedBytes(20000, 11);
  for (int level = 1; level <= 3; ++level) {
    StringSource in(input);
    StringSink out;
    libvelt::compressWithLevel(&in, &out, level);
    const std::string& block = out.bytes;
    EXPECT_EQ(hexOf(block.substr(0, 5)), "764c540101") << level;  // "vLT", level 1, type 1
    const std::string header = builtInHeader(level);
    EXPECT_EQ(hexOf(rawHeaderOf(block)), hexOf(header)) << level;
    EXPECT_EQ(hexOf(block.substr(5 + header.size(), 4)), "01000000");  // empty name and comment
    // The end of the data is four zero bytes, then fe closes a segment without digest and ff
    // closes the block.
    EXPECT_EQ(hexOf(block.substr(block.size() - 6)), "00000000feff");
    // compressWithLevel writes no locator tag, so the whole output can go to the decoder as it is.
    const auto segments = decodeBlock(block);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].output == input) << level;
    EXPECT_EQ(segments[0].marker, format::kEndWithoutDigest);
  }
}

TEST(CompressWithLevel, BuiltInHeadersSizes) {
  EXPECT_EQ(builtInHeader(1).size(), 28u);
  EXPECT_EQ(builtInHeader(2).size(), 71u);
  EXPECT_EQ(builtInHeader(3).size(), 198u);
  // The three models lie back to back, 28 + 71 + 198 = 297 bytes, and a header length of zero
  // follows them as the end mark. A model added to the table changes this sum.
  const uint8_t* end = libvelt::builtInModels + 28 + 71 + 198;
  EXPECT_EQ(libvelt::le16(end), 0u);
}

TEST(CompressWithLevel, LevelsOutOfRangeFail) {
  const struct {
    int level;
    const char* message;
  } cases[] = {{0, "compression level must be at least 1"},
               {-1, "compression level must be at least 1"},
               {4, "compression level too high"},
               {1000, "compression level too high"}};
  for (const auto& c : cases) {
    StringSource in("data");
    StringSink out;
    EXPECT_VELT_ERROR(libvelt::compressWithLevel(&in, &out, c.level), c.message) << c.level;
    // The level must be rejected before anything is written, so a failed call leaves no partial
    // block behind.
    EXPECT_EQ(out.bytes, "") << c.level;
  }
}

TEST(CompressorLayout, TagNamesCommentsAndEmptyBlock) {
  BlockWriter w(false);
  // The tag is a call of its own; beginBlock does not write it, as the other blocks in these tests
  // show.
  w.compressor.writeLocatorTag();
  w.compressor.beginBlock(1);
  w.compressor.finishBlock();
  // With no segment in between, the end byte ff follows the block header directly.
  EXPECT_EQ(hexOf(w.sink.bytes), "376b5374a03183d38cb228b0d3" "764c540101" + hexOf(builtInHeader(1)) + "ff");

  BlockWriter named(false);
  named.compressor.beginBlock(2);
  named.segment("abc", "name", "3");
  // Skips the 5 leading bytes and the 71 bytes of the level 2 header, so the string starts at the
  // segment.
  const std::string start = named.sink.bytes.substr(5 + 71);
  // The literal is split after \0 because "\03" would be read as a single octal escape. The
  // explicit length of 9 is needed because the text contains zero bytes.
  EXPECT_EQ(start.substr(0, 9), std::string("\x01name\0" "3\0\0", 9));
}

TEST(CompressorLayout, StoredBlockHasLevelTwoAndChunks) {
  BlockWriter w(false);
  w.compressor.beginBlock(reinterpret_cast<const uint8_t*>(kStoredHeader.data()));
  w.segment("");     // the first segment still holds the selection byte 0
  w.segment("");     // a later empty segment has no data at all
  w.segment("hi");
  w.compressor.finishBlock();
  // The fourth byte is 02 here, not the 01 of the built-in levels. Data comes in chunks with a
  // 4-byte count, high byte first: 00000001 00 is the lone selection byte, and 00000002 6869 is
  // "hi". A count of zero ends the data.
  EXPECT_EQ(hexOf(w.sink.bytes), "764c540201" + hexOf(kStoredHeader) +
                                     "01000000" "0000000100" "00000000fe"
                                     "01000000" "00000000fe"
                                     "01000000" "000000026869" "00000000fe"
                                     "ff");
}

TEST(CompressorLayout, FirstSegmentWithNoDataStillCodesTheSelection) {
  BlockWriter w(false);
  w.compressor.beginBlock(1);
  w.compressor.beginSegment();
  // compressBytes is never called, so finishing the segment has to code the selection by itself;
  // otherwise the decoder would find none.
  w.compressor.finishSegment();
  w.compressor.finishBlock();
  const auto segments = decodeBlock(w.sink.bytes);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].output, "");
}

TEST(CompressorVerify, DigestCoversTheBytesReadFromTheSource) {
  BlockWriter w;
  w.compressor.beginBlock(1);
  const std::string data = patternedBytes(30000, 5);
  // Starts at -1 so that a call which leaves the variable alone cannot pass for a result.
  int64_t tested = -1;
  const std::string digest = w.segment(data, nullptr, nullptr, &tested);
  EXPECT_EQ(hexOf(digest), hexOf(sha1Of(data)));
  EXPECT_EQ(tested, 30000);
  tested = -1;
  // Both the digest and the count start again with each segment: 4 bytes for "more", not 30004.
  EXPECT_EQ(hexOf(w.segment("more", nullptr, nullptr, &tested)), hexOf(sha1Of("more")));
  EXPECT_EQ(tested, 4);
  w.compressor.finishBlock();
  const auto segments = decodeBlock(w.sink.bytes);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].marker, format::kEndWithDigest);
  EXPECT_EQ(hexOf(segments[0].digest), hexOf(digest));
}

TEST(CompressorVerify, DigestCoversThePostProcessorOutput) {
  BlockWriter w;
  StringSink command;
  const std::string config = randomConfig(3, kXorPcomp);
  w.compressor.beginBlock(config.c_str(), nullptr, &command);
  const std::string data = patternedBytes(5000, 6);
  int64_t tested = -1;
  // The compressor takes the data as already preprocessed, so the digest is that of the data after
  // the program has run on it, which is what a decoder will output.
  EXPECT_EQ(hexOf(w.segment(data, nullptr, nullptr, &tested)), hexOf(sha1Of(xorBytes(data))));
  EXPECT_EQ(tested, 5000);
  w.compressor.finishBlock();
  const auto segments = decodeBlock(w.sink.bytes);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(segments[0].output == xorBytes(data));
}

TEST(CompressorVerify, VerifyOffStoresNoDigest) {
  BlockWriter w(false);
  w.compressor.beginBlock(1);
  int64_t tested = -1;
  EXPECT_EQ(w.segment("abc", nullptr, nullptr, &tested), "");
  // Without verification nothing is counted, and the variable keeps the value it had before.
  EXPECT_EQ(tested, -1);
  EXPECT_EQ(hexOf(w.sink.bytes.substr(w.sink.bytes.size() - 5)), "00000000fe");
}

TEST(CompressorSegments, FinishWithDigestStoresTheGivenDigestAndRestartsTheHash) {
  BlockWriter w;
  w.compressor.beginBlock(1);
  StringSource first("first");
  w.compressor.attachInput(&first);
  w.compressor.beginSegment();
  w.compressor.compressBytes(-1);
  // This pattern is not the hash of the data, yet it must appear in the archive unchanged: the
  // given digest is stored without being compared with the bytes.
  const std::string given(20, '\x5A');
  w.compressor.finishSegmentWithDigest(reinterpret_cast<const uint8_t*>(given.data()));
  // The next segment's digest covers only its own bytes.
  EXPECT_EQ(hexOf(w.segment("second")), hexOf(sha1Of("second")));
  w.compressor.finishBlock();
  const auto segments = decodeBlock(w.sink.bytes);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].marker, format::kEndWithDigest);
  EXPECT_EQ(segments[0].digest, given);
  EXPECT_EQ(segments[1].output, "second");
}

TEST(CompressorSegments, CompressBytesCountsAndReportsTheEnd) {
  BlockWriter w(false);
  w.compressor.beginBlock(2);
  StringSource source("0123456789");
  w.compressor.attachInput(&source);
  w.compressor.beginSegment();
  EXPECT_TRUE(w.compressor.compressBytes(4));
  // Four bytes were asked for and the source stands at 4, so nothing was read beyond the count.
  EXPECT_EQ(source.at, 4u);
  // This takes the last six bytes but still returns true, because the end is noticed only when a
  // read finds nothing more.
  EXPECT_TRUE(w.compressor.compressBytes(6));
  // A count of zero reads nothing and so cannot discover the end either.
  EXPECT_TRUE(w.compressor.compressBytes(0));
  EXPECT_FALSE(w.compressor.compressBytes(1));
  w.compressor.finishSegment();
  w.compressor.finishBlock();
  EXPECT_EQ(decodeBlock(w.sink.bytes)[0].output, "0123456789");
}

// The encoder reads a byte ahead only within the count asked for; a byte at a time,
// it reads none ahead, and the archive is the same.
// Hands out at most three bytes per read, as a pipe may.
class ShortReads : public StringSource {
public:
  using StringSource::StringSource;
  // A request for 4096 bytes yields at most 3, while smaller requests pass through unchanged. The
  // caller must not take a short read for the end of the input.
  int read(char* buf, int n) override { return StringSource::read(buf, n < 3 ? n : 3); }
};

TEST(CompressorSegments, ArchiveDoesNotDependOnHowTheBytesAreAskedFor) {
  // Longer than the compressor's read chunks, and not a multiple of them.
  const std::string data = patternedBytes(10000, 12);
  struct Way {
    const char* name;
    int step;  // bytes per compressBytes call, -1 for all at once
    bool shortReads;
  };
  std::string first;
  // The steps of 4097 divide the 10000 bytes into 4097, 4097 and 1806, so the calls end at places
  // unrelated to the total.
  for (const Way way : {Way{"all", -1, false}, Way{"byte by byte", 1, false},
                        Way{"steps across the chunks", 4097, false}, Way{"short reads", -1, true}}) {
    BlockWriter w(false);
    w.compressor.beginBlock(3);
    ShortReads shortSource(data);
    StringSource source(data);
    // Both sources hold the same data and just one is attached, so the ways differ in the delivery
    // of the bytes and not in their content.
    w.compressor.attachInput(way.shortReads ? &shortSource : &source);
    w.compressor.beginSegment();
    if (way.step > 0)
      while (w.compressor.compressBytes(way.step)) {}
    else
      EXPECT_FALSE(w.compressor.compressBytes(-1)) << way.name;
    w.compressor.finishSegment();
    w.compressor.finishBlock();
    // The archive of the first way becomes the reference for those that follow.
    if (first.empty()) first = w.sink.bytes;
    EXPECT_TRUE(w.sink.bytes == first) << way.name;
  }
  // Equal archives could all be wrong in the same way, so the reference is also decoded.
  EXPECT_TRUE(decodeBlock(first)[0].output == data);
}

TEST(CompressorConfig, DeliversThePreprocessorCommandAndArguments) {
  BlockWriter w(false);
  StringSink command;
  // The first element stands for $1 in the config; the remaining eight are zero.
  const int args[9] = {7};
  w.compressor.beginBlock("comp 0 0 0 0 1 0 icm $1 hcomp halt pcomp my-tool -x ; halt end",
                          args, &command);
  // The text is delivered up to the semicolon with its trailing space, but without the space that
  // follows pcomp.
  EXPECT_EQ(command.bytes, "my-tool -x ");
  const std::string header = rawHeaderOf(w.sink.bytes);
  // Two length bytes and one byte for each of the five numbers after comp put the first component
  // at offset 7. Its second byte is the 7 that replaced $1.
  EXPECT_EQ(hexOf(header.substr(7, 2)), "0307");  // icm with the argument's size
}

TEST(CompressorPostProcessor, ExplicitProgramIsCodedAndVerified) {
  // The program comes from a compiled config; it is handed over in both forms.
  libvelt::VeltlMachine hcomp, pcomp;
  libvelt::compileConfig((std::string("comp 0 0 0 0 0 hcomp halt pcomp ; ") + kXorPcomp + " end").c_str(),
                         nullptr, hcomp, pcomp, nullptr);
  const int length = pcomp.progEnd - pcomp.progStart;
  // The length goes low byte first: a program of 300 bytes would give 44 and then 1.
  std::string withLength{static_cast<char>(length & 255), static_cast<char>(length >> 8)};
  for (int i = pcomp.progStart; i < pcomp.progEnd; ++i) withLength += static_cast<char>(pcomp.header[i]);
  const std::string data = patternedBytes(3000, 9);
  for (const bool lengthPrefixed : {false, true}) {
    BlockWriter w;
    w.compressor.beginBlock(1);
    StringSource source(data);
    w.compressor.attachInput(&source);
    w.compressor.beginSegment();
    // A length of 0 with a non-null pointer means that the first two bytes hold the length. In the
    // other form the pointer skips them and the length is passed directly; both must give the same
    // result.
    if (lengthPrefixed)
      w.compressor.setPostProcessor(reinterpret_cast<const uint8_t*>(withLength.data()), 0);
    else
      w.compressor.setPostProcessor(reinterpret_cast<const uint8_t*>(withLength.data()) + 2, length);
    // Once the selection is coded, a second one is ignored.
    w.compressor.setPostProcessor(nullptr, 0);
    w.compressor.compressBytes(-1);
    const uint8_t* digest = w.compressor.finishSegment();
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(hexOf(std::string(reinterpret_cast<const char*>(digest), 20)), hexOf(sha1Of(xorBytes(data))));
    w.compressor.finishBlock();
    const auto segments = decodeBlock(w.sink.bytes);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].output == xorBytes(data)) << lengthPrefixed;
  }
}

TEST(CompressorPostProcessor, EmptyExplicitProgramSelectsNone) {
  BlockWriter w;
  w.compressor.beginBlock(reinterpret_cast<const uint8_t*>(kStoredHeader.data()));
  StringSource source("plain");
  w.compressor.attachInput(&source);
  w.compressor.beginSegment();
  w.compressor.setPostProcessor(nullptr, 0);
  w.compressor.compressBytes(-1);
  w.compressor.finishSegment();
  w.compressor.finishBlock();
  // The count of 6 covers the selection byte 0, meaning no post-processor, and the 5 letters of
  // "plain". The length of 10 is explicit because the text starts with zero bytes.
  EXPECT_NE(w.sink.bytes.find(std::string("\0\0\0\x06\0plain", 10)), std::string::npos);
}

// One compressor writes both blocks, so a program left over from the first would alter the second
// block's output and its digest.
TEST(CompressorSegments, BlockFromHeaderAfterConfigBlockHasNoPostProcessor) {
  BlockWriter w;
  w.compressor.beginBlock(randomConfig(1, kXorPcomp).c_str(), nullptr, nullptr);
  w.segment("first block");
  w.compressor.finishBlock();
  // Marks where the second block starts, since both go to the same string and are decoded
  // separately.
  const size_t firstSize = w.sink.bytes.size();
  w.compressor.beginBlock(1);
  EXPECT_EQ(hexOf(w.segment("second block")), hexOf(sha1Of("second block")));
  w.compressor.finishBlock();
  EXPECT_EQ(decodeBlock(w.sink.bytes.substr(0, firstSize))[0].output, xorBytes("first block"));
  EXPECT_EQ(decodeBlock(w.sink.bytes.substr(firstSize))[0].output, "second block");
}

// Many seeded models (built-in, stored, random with and without a pcomp program),
// each with several segments: decoding gives the post-processed input, and every
// stored digest matches what was decoded.
TEST(CompressorRoundTrip, SeededModelsInputsAndSegments) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    std::mt19937 gen(seed);
    BlockWriter w;
    bool xored = false;
    // The remainder picks the model: 0 to 2 give levels 1 to 3, 3 the stored header, 4 a random
    // config, and 5 a random config with the XOR program, for which the expected output has to be
    // transformed too.
    switch (seed % 6) {
      case 0: case 1: case 2: w.compressor.beginBlock(static_cast<int>(seed % 6) + 1); break;
      case 3: w.compressor.beginBlock(reinterpret_cast<const uint8_t*>(kStoredHeader.data())); break;
      case 4: w.compressor.beginBlock(randomConfig(seed).c_str(), nullptr, nullptr); break;
      default:
        w.compressor.beginBlock(randomConfig(seed, kXorPcomp).c_str(), nullptr, nullptr);
        xored = true;
        break;
    }
    std::vector<std::string> inputs;
    // Gives one to four segments.
    for (int i = 1 + gen() % 4; i > 0; --i) {
      // About a quarter of the inputs are empty, so empty segments also turn up first, between
      // others or last.
      inputs.push_back(gen() % 4 == 0 ? std::string() : patternedBytes(gen() % 70000, gen()));
      w.segment(inputs.back(), "segment");
    }
    w.compressor.finishBlock();
    const auto segments = decodeBlock(w.sink.bytes);
    ASSERT_EQ(segments.size(), inputs.size()) << "seed " << seed;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string expected = xored ? xorBytes(inputs[i]) : inputs[i];
      EXPECT_TRUE(segments[i].output == expected) << "seed " << seed << " segment " << i;
      EXPECT_EQ(segments[i].name, "segment");
      EXPECT_EQ(hexOf(segments[i].digest), hexOf(sha1Of(expected))) << "seed " << seed << " segment " << i;
    }
    // The last segment can also be skipped without decoding.
    std::vector<bool> skip(inputs.size(), false);
    skip.back() = true;
    const auto skipped = decodeBlock(w.sink.bytes, skip);
    // The end marker of a skipped segment is still read, so the decoder has to find the end of the
    // data without decoding it.
    EXPECT_EQ(skipped.back().marker, format::kEndWithDigest) << "seed " << seed;
  }
}

// Generated code and the interpreters must write the same archive, and each must
// decode what the other wrote.
TEST(CompressorRoundTrip, GeneratedCodeAndInterpretersAgree) {
  if (!libvelt::jitSupported()) GTEST_SKIP() << "no code generator in this build";
  // The setting belongs to no object in this test, so its value is kept here and put back at the
  // end.
  const bool wasEnabled = libvelt::jitEnabled();
  for (uint32_t seed = 100; seed < 130; ++seed) {
    // Every fifth seed uses a built-in level; the rest random models, some with pcomp.
    const int level = seed % 5 == 0 ? static_cast<int>(seed / 5 % 3) + 1 : 0;
    // Built-in levels come without a program, so seed 105 stays plain although 3 divides it, while
    // 102 uses the XOR program.
    const bool xored = level == 0 && seed % 3 == 0;
    const std::string config = xored ? randomConfig(seed, kXorPcomp) : randomConfig(seed);
    // Sizes run from 14000 to 15740 bytes, so the cut at 7000 leaves data in both segments.
    const std::string data = patternedBytes(8000 + seed * 60, seed);
    std::string archives[2];
    for (const bool generated : {false, true}) {
      libvelt::setJitEnabled(generated);
      BlockWriter w;
      if (level > 0)
        w.compressor.beginBlock(level);
      else
        w.compressor.beginBlock(config.c_str(), nullptr, nullptr);
      w.segment(data.substr(0, 7000));
      w.segment(data.substr(7000));
      w.compressor.finishBlock();
      // The bool serves as the index: 0 holds the archive of the interpreters, 1 that of the
      // generated code.
      archives[generated] = w.sink.bytes;
    }
    EXPECT_TRUE(archives[0] == archives[1]) << "seed " << seed;
    for (const bool generated : {false, true}) {
      libvelt::setJitEnabled(generated);
      // The negated index hands each side the archive written by the other.
      const auto segments = decodeBlock(archives[!generated]);
      ASSERT_EQ(segments.size(), 2u);
      const std::string expected = xored ? xorBytes(data) : data;
      EXPECT_TRUE(segments[0].output + segments[1].output == expected) << "seed " << seed;
    }
  }
  libvelt::setJitEnabled(wasEnabled);
}

}  // namespace
