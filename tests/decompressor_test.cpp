// The archive reader: the test vectors, round trips over random models, block search,
// segment walking and skipping, the memory estimate and every malformed-archive error.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
using libvelt::Compressor;
using libvelt::Decompressor;

// 9-byte header: no components, an empty program; blocks with it are stored.
const std::string kStoredHeader("\x07\x00\x00\x00\x00\x00\x00\x00\x00", 9);

// Taking ints lets a caller write byte values above 127, such as 200 or 255, without a cast; each
// is narrowed to one char here.
std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

// One segment of a stored block as the writer lays it out: the data is one chunk
// (the selection byte 0 in front for the block's first segment).
std::string storedSegment(const std::string& name, const std::string& data, bool first) {
  // Only the block's first segment carries the selection byte, so an empty first segment still has
  // a payload of one byte, while an empty later one has none.
  const std::string payload = (first ? std::string(1, '\0') : "") + data;
  std::string s = static_cast<char>(format::kSegmentStart) + name + std::string(1, format::kTextEnd) +
                  static_cast<char>(format::kTextEnd) + static_cast<char>(format::kReserved);
  // An empty payload gets no chunk at all, so the trailer zeros follow the reserved byte directly.
  // The malformed-archive test uses this with first = false and empty data to build a first
  // segment that lacks its selection byte.
  if (!payload.empty()) {
    // The length goes in front as four bytes, highest first. A 70000-byte piece in the first
    // segment makes n = 70001, written as 0, 1, 17, 113.
    const size_t n = payload.size();
    s += bytesOf({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 255),
                  static_cast<int>((n >> 8) & 255), static_cast<int>(n & 255)});
    s += payload;
  }
  // These hand-built segments end with the marker that promises no digest, so a reader must report
  // 0 in the first trailer byte for them.
  return s + std::string(format::kTrailerZeros, '\0') + static_cast<char>(format::kEndWithoutDigest);
}

// Lays out a whole block by hand, without the Compressor, so the reader is also tested against
// bytes its own writer did not produce. Segments are named s0, s1 and so on; an empty list gives a
// block of just the header and the end byte.
std::string storedBlock(const std::vector<std::string>& data) {
  std::string s = kMagic + static_cast<char>(format::kLevelStored) + static_cast<char>(format::kTypeVeltl) +
                  kStoredHeader;
  for (size_t i = 0; i < data.size(); ++i)
    s += storedSegment(std::string("s").append(std::to_string(i)), data[i], i == 0);
  return s + static_cast<char>(format::kBlockEnd);
}

// A block written by the Compressor with the built-in level, one segment per piece.
std::string levelBlock(int level, const std::vector<std::string>& data, bool verify = true) {
  // One Compressor writes all pieces, so later segments continue with the state the earlier ones
  // left. The source lives only for one turn of the loop, which is why each segment is finished
  // before the turn ends.
  StringSink sink;
  Compressor c;
  c.attachOutput(&sink);
  c.setVerification(verify);
  c.beginBlock(level);
  for (const std::string& piece : data) {
    StringSource source(piece);
    c.attachInput(&source);
    c.beginSegment("n", "c");
    c.compressBytes(-1);
    c.finishSegment();
  }
  c.finishBlock();
  return sink.bytes;
}

// Gives the output expected from a block whose post-processing program is kXorPcomp. The operation
// is its own inverse: 'A' (65) becomes 27, and 27 becomes 65 again.
std::string xorBytes(std::string s) {
  for (char& ch : s) ch = static_cast<char>(ch ^ 90);
  return s;
}

// Decodes through the one-call interface, which joins the output of all segments and blocks into
// one string. Use readArchive where names, comments or digests matter.
std::string decodeAll(const std::string& archive) {
  StringSource in(archive);
  StringSink out;
  libvelt::decompressAll(&in, &out);
  return out.bytes;
}

// What readArchive collects for one segment. The first trailer byte tells whether a digest follows
// (1) or not (0), and the other 20 hold the SHA-1.
struct ReadSegment {
  std::string name, comment, output;
  std::string trailer;  // the 21-byte digest buffer
};

// Walks an archive with the Decompressor, decoding every segment.
std::vector<std::vector<ReadSegment>> readArchive(const std::string& archive) {
  // The calls follow the order of the format: block, then name, comment, data and trailer for each
  // segment. A false return from readSegmentName ends the block, and one from locateBlock ends the
  // archive.
  StringSource in(archive);
  StringSink out;
  Decompressor d;
  d.attachInput(&in);
  d.attachOutput(&out);
  std::vector<std::vector<ReadSegment>> blocks;
  while (d.locateBlock()) {
    blocks.emplace_back();
    // This sink is shared by all segments of the block and is appended to, so it has to be cleared
    // after each one, as does the output sink.
    StringSink name;
    while (d.readSegmentName(&name)) {
      ReadSegment seg;
      StringSink comment;
      d.readSegmentComment(&comment);
      // Decodes in steps of 1000 bytes until the call returns false at the segment's end; the sink
      // receives the bytes, so the body has nothing to do.
      while (d.decompressBytes(1000)) {
      }
      uint8_t trailer[21];
      // The fill is neither 0 nor 1, so a reader that left the flag byte untouched would fail the
      // checks on trailer[0] instead of passing by chance.
      std::fill(std::begin(trailer), std::end(trailer), 0xAA);
      d.readSegmentTrailer(trailer);
      seg.name = name.bytes;
      seg.comment = comment.bytes;
      seg.output = out.bytes;
      // The explicit length of 21 is needed because a digest may contain zero bytes, which would
      // otherwise cut the string short.
      seg.trailer.assign(reinterpret_cast<const char*>(trailer), 21);
      blocks.back().push_back(seg);
      name.bytes.clear();
      out.bytes.clear();
    }
  }
  return blocks;
}

// Runs f with generated code and with the interpreters where this build has both.
template <typename F>
void forEachEngine(F&& f) {
  // The interpreters run first, then the generated code if the platform supports it. The callback
  // receives the setting so that failure messages can name the engine.
  for (const bool jit : {false, true}) {
    if (jit && !libvelt::jitSupported()) continue;
    libvelt::setJitEnabled(jit);
    f(jit);
  }
  // The setting is global to the library, so it is put back for the tests that run later. A failed
  // ASSERT inside f returns from f only and still reaches this line.
  libvelt::setJitEnabled(libvelt::jitSupported());
}

// ---------------------------------------------------------------- test vectors

TEST(DecompressorVectors, DecodeToTheListedOutput) {
  // The prefix is the first 16 hex digits of the SHA-1 over the output of all segments together.
  // The lengths can be cross-checked: two-blocks.velt gives 10801 bytes, the 6300 of level1.velt
  // plus the 4501 of stored.velt.
  const struct {
    const char* archive;
    const char* sha1Prefix;
    size_t length;
  } vectors[] = {
      {"level1.velt", "92c57e7c62dfbef6", 6300},  {"level2.velt", "92c57e7c62dfbef6", 6300},
      {"level3.velt", "aee22d714fc6f9c5", 7000},  {"stored.velt", "de3cf6db307e26b5", 4501},
      {"allcomp.velt", "a4f67c0833774942", 9000}, {"identity.velt", "92abf46323751c7a", 4001},
      {"level1-nist.velt", "566b62402b79eb8b", 4001}, {"xor.velt", "e0aa402cee75b92e", 6000},
      {"two-blocks.velt", "c845ea2b3dcefb02", 10801},
  };
  // Both engines must give the same bytes, since the expected values do not depend on the engine.
  forEachEngine([&](bool jit) {
    for (const auto& v : vectors) {
      ErrorTrap trap;
      const std::string output = decodeAll(readFile(testData(std::string("vectors/") + v.archive)));
      EXPECT_EQ(output.size(), v.length) << v.archive << " jit " << jit;
      EXPECT_EQ(hexOf(sha1Of(output)).substr(0, 16), v.sha1Prefix) << v.archive << " jit " << jit;
    }
  });
}

TEST(DecompressorVectors, EverySegmentMatchesItsStoredDigest) {
  const struct {
    const char* archive;
    std::vector<std::string> names;  // per segment, all blocks
  } vectors[] = {
      {"level1.velt", {"text.txt", "code.elf", "zeros.bin"}},
      {"stored.velt", {"empty.bin", "one.txt", "random.bin", "text.txt"}},
      {"identity.velt", {"text.txt", "empty.bin", "one.txt"}},
      {"xor.velt", {"text.txt", "code.elf"}},
      {"two-blocks.velt",
       {"text.txt", "code.elf", "zeros.bin", "empty.bin", "one.txt", "random.bin", "text.txt"}},
  };
  ErrorTrap trap;
  for (const auto& v : vectors) {
    std::vector<std::string> names;
    for (const auto& block : readArchive(readFile(testData(std::string("vectors/") + v.archive)))) {
      for (const ReadSegment& seg : block) {
        names.push_back(seg.name);
        // This stops the test if there is no digest, because the next check would then compare
        // against bytes that hold none.
        ASSERT_EQ(seg.trailer[0], 1) << v.archive << " " << seg.name;
        // The digest covers what the reader delivers after post-processing, which is why the same
        // check also holds for xor.velt.
        EXPECT_EQ(hexOf(seg.trailer.substr(1)), hexOf(sha1Of(seg.output))) << v.archive << " " << seg.name;
        // In these archives the comment of each segment is the decoded size in decimal, which
        // gives a second check that does not rely on the hash.
        EXPECT_EQ(seg.comment, std::to_string(seg.output.size())) << v.archive << " " << seg.name;
      }
    }
    // Names are compared as one flat list over all blocks, so this catches a lost or reordered
    // segment but not a block boundary in the wrong place.
    EXPECT_EQ(names, v.names) << v.archive;
  }
}

TEST(DecompressorVectors, SegmentsWithoutDigestOrNameOrComment) {
  ErrorTrap trap;
  const auto blocks = readArchive(readFile(testData("vectors/level1-nist.velt")));
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].size(), 2u);
  for (const ReadSegment& seg : blocks[0]) {
    EXPECT_EQ(seg.name, "");
    EXPECT_EQ(seg.comment, "");
    // The buffer was filled with 0xAA beforehand, so a 0 here shows that the reader itself cleared
    // the flag.
    EXPECT_EQ(seg.trailer[0], 0);
  }
  EXPECT_EQ(blocks[0][0].output, readFile(testData("vectors/one.txt")));
}

// ---------------------------------------------------------------- random round trips

// A random hcomp program that always halts: straight-line instructions inside
// randomly nested forward-only IF structures, with no loops and no raw jumps.
std::string randomHcomp(std::mt19937& gen) {
  static const char* const plain[] = {
      "a++", "a--", "a!", "a=0", "b++", "b--", "c++", "c--", "d++", "d--", "*b=a", "*c=a",
      "*d=a", "a=b", "a=c", "a=d", "a=*b", "a=*c", "a=*d", "b=a", "b=c", "c=a", "d=a",
      "hash", "hashd", "a+=b", "a-=c", "a*=d", "a/=b", "a%=c", "a&=*b", "a|=*d", "a^=b",
      "a&~c", "a<<=c", "a>>=b", "a==b", "a<c", "a>*d", "*d<>a", "*b<>a", "c<>a", "*b++",
      "*c--", "*d!", "*d=0", "b=*d", "c=*b", "*b=*c", "*d=b", "out", "a+=*d", "a-=*b"};
  // Each of these takes a number from 0 to 255 as its next token. The list has 12 entries, and the
  // pick(12) below must change with it.
  static const char* const withOperand[] = {"a=", "d=", "a+=", "a<<=", "a*=", "a&=",
                                            "a>", "a==", "r=a", "a=r", "b=", "c="};
  // Gives a value from 0 to n - 1. All choices draw from the caller's generator, so a seed always
  // yields the same program.
  auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<uint32_t>(n)); };
  // The opening stores a at *c and points b at it, which is where the closing hash steps start if
  // the random body leaves b and c alone.
  std::string text = "hcomp\n  c++ *c=a b=c\n";
  int open = 0;  // IF structures not yet closed, each with or without its ELSE
  std::vector<bool> hasElse;
  const int count = 5 + pick(40);
  for (int i = 0; i < count; ++i) {
    // One roll decides the kind of instruction, and a choice that is not possible falls through to
    // the next test. With r = 5 and four IFs open, the innermost gets an ELSE, or an ENDIF if it
    // already has one; with r = 12 and none open, the result is an instruction with an operand.
    const int r = pick(100);
    if (r < 8 && open < 4) {
      text += pick(2) ? " if" : " ifnot";
      // The vector works as a stack with the innermost IF at the back, and its size matches open
      // throughout the loop. It prevents a second ELSE for the same IF.
      hasElse.push_back(false);
      ++open;
    } else if (r < 11 && open > 0 && !hasElse.back()) {
      text += " else";
      hasElse.back() = true;
    } else if (r < 16 && open > 0) {
      text += " endif";
      hasElse.pop_back();
      --open;
    } else if (r < 30) {
      text += std::string(" ") + withOperand[pick(12)] + " " + std::to_string(pick(256));
    } else {
      text += std::string(" ") + plain[pick(sizeof plain / sizeof *plain)];
    }
    if (i % 8 == 7) text += "\n";
  }
  // Closes what is still open, so the program is well formed and the context code below lies
  // outside every IF and runs on each path.
  for (; open > 0; --open) text += " endif";
  // Component contexts from the last bytes, so the models do learn something.
  text += "\n  d=0 a=0 hash *d=a d++ b-- hash *d=a d++ b-- hash *d=a halt\n";
  return text;
}

// A random model as config text: randomConfig's components, a random halting hcomp
// program and one of the endings.
std::string randomModel(uint32_t seed, const char* pcomp) {
  // Seeds a generator of its own, apart from the one inside randomConfig, so the program is not
  // drawn from the same sequence as the components.
  std::mt19937 gen(seed * 7919u + 13);
  std::string config = randomConfig(seed);
  // Keeps only the component part of the text. The word "hcomp" must occur in it: if find failed,
  // resize would be called with npos and throw.
  config.resize(config.find("hcomp"));
  config += randomHcomp(gen);
  // Without a program, a coin flip picks one of two endings. Both mean no post-processing, and the
  // round-trip test expects the data back unchanged for either.
  if (pcomp != nullptr)
    config += std::string("pcomp ;\n  ") + pcomp + "\nend\n";
  else
    config += gen() % 2 ? "end\n" : "post 0 end\n";
  return config;
}

// What the round-trip test remembers about each segment while writing, indexed by block and
// segment in the same way as readArchive's result.
struct WrittenSegment {
  std::string output;  // what the reader must produce
  bool digest = false;
};

TEST(DecompressorRoundTrip, RandomModelsProgramsAndInputs) {
  const char* const pcomps[] = {nullptr, kXorPcomp, kIdentityPcomp};
  ErrorTrap trap;
  // Everything in a round derives from the seed, so a failure can be repeated from the seed number
  // that the trace prints.
  for (uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 gen(seed);
    StringSink sink;
    std::vector<std::vector<WrittenSegment>> expected;
    const int blocks = 1 + static_cast<int>(gen() % 3);
    for (int b = 0; b < blocks; ++b) {
      // Other data between blocks, found past only with a locator tag.
      const bool tag = gen() % 2 == 0;
      // Other data is added only together with a tag. Without a tag the block has to stand at the
      // start of the archive or right after the previous block, the two places where the reader
      // finds it untagged.
      if (tag) sink.bytes += randomBytes(gen() % 40, seed + 100 * b) + kTag;
      const int p = static_cast<int>(gen() % 3);
      const bool stored = gen() % 6 == 0;
      // About one block in six has no components and is stored. The program picked by p is not
      // used then, which the computation of xored below takes into account.
      const std::string config = stored ? "comp 0 0 0 0 0 hcomp end\n" : randomModel(seed * 5 + b, pcomps[p]);
      Compressor c;
      c.attachOutput(&sink);
      StringSink command;
      c.beginBlock(config.c_str(), nullptr, &command);
      // Added before any segment is written, so a block with no segments, which happens when the
      // draw below is 0, is still expected from the reader.
      expected.emplace_back();
      const int segments = static_cast<int>(gen() % 4);
      for (int s = 0; s < segments; ++s) {
        // Empty and one-byte segments come up as often as the longer ones. Both random sizes are
        // drawn each time, whichever entry is then used.
        const size_t sizes[] = {0, 1, gen() % 300, gen() % 5000};
        const std::string data = patternedBytes(sizes[gen() % 4], seed * 31 + s);
        const bool verify = gen() % 3 != 0;
        // Set anew for each segment, so segments with and without a digest are mixed in one block.
        c.setVerification(verify);
        StringSource source(data);
        c.attachInput(&source);
        c.beginSegment(("seg" + std::to_string(s)).c_str(), "");
        c.compressBytes(-1);
        c.finishSegment();
        const bool xored = !stored && pcomps[p] == kXorPcomp;
        // With the xor program the reader returns changed bytes, not the input, so the changed
        // form is what gets recorded.
        expected.back().push_back({xored ? xorBytes(data) : data, verify});
      }
      c.finishBlock();
    }

    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto blocksRead = readArchive(sink.bytes);
    // The counts are asserted before the loops because the code below indexes both lists with the
    // same numbers.
    ASSERT_EQ(blocksRead.size(), expected.size());
    std::string all;
    for (size_t b = 0; b < expected.size(); ++b) {
      ASSERT_EQ(blocksRead[b].size(), expected[b].size()) << "block " << b;
      for (size_t s = 0; s < expected[b].size(); ++s) {
        const ReadSegment& seg = blocksRead[b][s];
        EXPECT_EQ(seg.name, "seg" + std::to_string(s));
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print up to 5000
        // bytes of binary data from each side.
        EXPECT_TRUE(seg.output == expected[b][s].output) << "block " << b << " segment " << s;
        EXPECT_EQ(seg.trailer[0], expected[b][s].digest ? 1 : 0);
        if (expected[b][s].digest) {
          EXPECT_EQ(hexOf(seg.trailer.substr(1)), hexOf(sha1Of(seg.output)));
        }
        all += expected[b][s].output;
      }
    }
    // Reads the same archive once more through decompressAll, which has to find the same blocks
    // and join the same output.
    EXPECT_TRUE(decodeAll(sink.bytes) == all);
  }
}

TEST(DecompressorRoundTrip, ChunkBoundariesOfStoredAndModelledBlocks) {
  ErrorTrap trap;
  // The sizes lie just below, at and just above 65536, with the empty and one-byte cases and one
  // size that spans several such lengths.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    const std::string data = patternedBytes(n, static_cast<uint32_t>(n));
    StringSink sink;
    Compressor c;
    c.attachOutput(&sink);
    // This overload takes the header as raw bytes instead of a level or config text; the header
    // names no components, so the block is stored.
    c.beginBlock(reinterpret_cast<const uint8_t*>(kStoredHeader.data()));
    for (int s = 0; s < 2; ++s) {
      StringSource source(data);
      c.attachInput(&source);
      c.beginSegment();
      c.compressBytes(-1);
      c.finishSegment();
    }
    c.finishBlock();
    // The modelled block follows the stored one directly and needs no tag. The stored block holds
    // the data twice and this one once, hence three copies in the result.
    sink.bytes += levelBlock(1, {data});
    EXPECT_TRUE(decodeAll(sink.bytes) == data + data + data) << n;
  }
}

// Decoded bytes go straight into the output buffer: steps that end before, at and
// past its size, and one byte at a time, deliver every byte once and tell the
// segment's end only at the end.
TEST(DecompressorRoundTrip, StepsAroundTheOutputBuffer) {
  ErrorTrap trap;
  const int size = libvelt::VeltlMachine::kOutBufferSize;
  // Long enough to fill the output buffer twice and leave 100 bytes over, so steps of size - 1,
  // size and size + 1 each drift differently against the buffer's end.
  const std::string data = patternedBytes(2 * size + 100, 7);
  const std::string archive = levelBlock(1, {data, "tail"});
  for (const int step : {1, 1000, size - 1, size, size + 1, 3 * size}) {
    StringSource in(archive);
    StringSink out;
    Decompressor d;
    d.attachInput(&in);
    d.attachOutput(&out);
    ASSERT_TRUE(d.locateBlock());
    // Both segments go through the same Decompressor, so bytes left over in the buffer from the
    // long one would turn up in "tail".
    for (const std::string& expected : {data, std::string("tail")}) {
      ASSERT_TRUE(d.readSegmentName());
      d.readSegmentComment();
      size_t steps = 0;
      while (d.decompressBytes(step)) ++steps;
      // A call that delivers its full count returns true even if the data ends exactly there. For
      // "tail" with step 1, four calls return true and the fifth returns false without output: 4 /
      // 1 = 4. With step 1000 the first call already returns false: 4 / 1000 = 0.
      EXPECT_EQ(steps, expected.size() / static_cast<size_t>(step)) << step;
      EXPECT_TRUE(out.bytes == expected) << step;
      d.readSegmentTrailer();
      out.bytes.clear();
    }
  }
}

// ---------------------------------------------------------------- block search

TEST(DecompressorBlockSearch, TagIsNeededExceptAtTheStartAndAfterABlock) {
  const std::string a = storedBlock({"A"});
  const std::string b = storedBlock({"B"});
  // An empty output means that the search found no block, which is a normal result and not an
  // error. Bytes without a tag after the first block end the reading there: only "A" comes out,
  // although a second block follows.
  const struct {
    const char* what;
    std::string archive;
    const char* output;
  } cases[] = {
      {"magic first", a, "A"},
      {"tag first", kTag + a, "A"},
      {"other bytes, then tag", "xyz" + kTag + a, "A"},
      {"other bytes, no tag", "xyz" + a, ""},
      {"a part of the tag", kTag.substr(3) + a, ""},
      {"blocks back to back", a + b, "AB"},
      {"tag before the second", a + kTag + b, "AB"},
      {"other bytes between, no tag", a + "\x01\x02" + b, "A"},
      {"other bytes between, tag", a + "\x01\x02" + kTag + b, "AB"},
      {"other bytes after the end", a + "trailing junk", "A"},
      {"nothing", "", ""},
      {"no block at all", randomBytes(5000, 1), ""},
      {"tag alone", kTag, ""},
  };
  ErrorTrap trap;
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.archive), c.output) << c.what;
}

TEST(DecompressorBlockSearch, NoBlockReadsTheWholeInput) {
  // The input ends with a complete tag and no block after it, so the search must cope with a match
  // that leads nowhere and still reach the end.
  StringSource in(randomBytes(3000, 9) + kTag);
  Decompressor d;
  d.attachInput(&in);
  EXPECT_FALSE(d.locateBlock());
  EXPECT_EQ(in.at, in.bytes.size());
}

// ---------------------------------------------------------------- memory estimate

// A header with the given sizes and components and an empty program.
std::string rawHeader(const std::string& sizes, const std::string& components, int n) {
  // The body holds four size bytes, the component count, the components, and two zeros that close
  // the component list and the empty program.
  const std::string body = sizes + static_cast<char>(n) + components + std::string(2, '\0');
  // The length goes in front, low byte first, and does not count its own two bytes. For the
  // component {2, 10, 4} the body is 4 + 1 + 3 + 2 = 10 bytes, so the header starts with 10, 0.
  return static_cast<char>(body.size() & 255) + std::string(1, static_cast<char>(body.size() >> 8)) + body;
}

TEST(DecompressorMemory, EstimatePerComponentType) {
  const std::string sizes = bytesOf({3, 4, 5, 6});
  // 2^(3+2) + 2^4 + 2^(5+2) + 2^6, plus the header length and 300.
  const double base = 32 + 16 + 128 + 64 + 300;
  // The second field is what the component adds on top of the base. For {4, 10, 20} that is 4 *
  // 2^10 for the second byte and 2^20 for the third; types 1 and 5 add nothing.
  const struct {
    std::string component;
    double added;
  } cases[] = {
      {bytesOf({1, 200}), 0},
      {bytesOf({2, 10, 4}), 4 * 1024.0},
      {bytesOf({3, 10}), 64 * 1024.0 + 1024},
      {bytesOf({4, 10, 20}), 4 * 1024.0 + 1048576},
      {bytesOf({5, 0, 0, 9}), 0},
      {bytesOf({6, 10, 0, 0, 1, 255}), 2 * 1024.0},
      {bytesOf({7, 10, 0, 3, 1, 255}), 4 * 1024.0 * 3},
      {bytesOf({8, 10, 0}), 64 * 1024.0 + 2048},
      {bytesOf({9, 10, 0, 32, 255}), 128 * 1024.0},
  };
  ErrorTrap trap;
  for (const auto& c : cases) {
    const std::string header = rawHeader(sizes, c.component, 1);
    libvelt::VeltlMachine m;
    loadHeader(m, header);
    // Reads the length back from the header, since it differs with the size of the component. For
    // {2, 10, 4} the whole estimate is 540 + 10 + 4096 = 4646.
    const double length = libvelt::le16(reinterpret_cast<const uint8_t*>(header.data()));
    EXPECT_DOUBLE_EQ(libvelt::memoryEstimate(m), base + length + c.added) << int(c.component[0]);
  }
}

TEST(DecompressorMemory, LocateBlockReportsTheEstimate) {
  ErrorTrap trap;
  StringSource in(levelBlock(1, {"x"}) + levelBlock(3, {"y"}));
  Decompressor d;
  d.attachInput(&in);
  double memory = -1;
  // Starting from -1 shows that the call really stores a value. The sum expected for level 1 is
  // 37752151 bytes, where 326 is the header length 26 plus the fixed 300.
  ASSERT_TRUE(d.locateBlock(&memory));
  // Level 1: sizes 1 2 0 0, header length 26, icm 16, isse 19.
  EXPECT_DOUBLE_EQ(memory, 8 + 4 + 4 + 1 + 326 + (64 * 65536.0 + 1024) + (64 * 524288.0 + 2048));
  // Each segment is passed over without decoding; readSegmentTrailer skips the data. The whole
  // block has to be read this way before the next one can be located.
  while (d.readSegmentName()) {
    d.readSegmentComment();
    d.readSegmentTrailer();
  }
  ASSERT_TRUE(d.locateBlock(&memory));
  EXPECT_NEAR(memory * 1e-6, 246.227, 0.0005);
}

TEST(DecompressorMemory, LimitRefusesALargerModelBeforeAllocatingIt) {
  // The smaller model comes first, so one archive can serve limits that lie between the two models
  // as well as above both.
  const std::string archive = levelBlock(1, {"x"}) + levelBlock(3, {"y"});
  const double level1 = 8 + 4 + 4 + 1 + 326 + (64 * 65536.0 + 1024) + (64 * 524288.0 + 2048);
  // Unlimited, and limits at or above both models, decode everything.
  for (const uint64_t limit : {uint64_t{0}, uint64_t{300} << 20}) {
    ErrorTrap trap;
    StringSource in(archive);
    StringSink out;
    Decompressor d;
    d.attachInput(&in);
    d.attachOutput(&out);
    // A limit of 0 means no limit. The other value is 300 * 2^20 = 314572800 bytes, above the
    // roughly 246.2 million that level 3 needs.
    d.setMemoryLimit(limit);
    while (d.locateBlock()) {
      while (d.readSegmentName()) {
        d.readSegmentComment();
        d.decompressBytes(-1);
        d.readSegmentTrailer();
      }
    }
    EXPECT_EQ(out.bytes, "xy") << limit;
  }
  // A limit of exactly the first model passes it and refuses the second.
  StringSource in(archive);
  Decompressor d;
  d.attachInput(&in);
  d.setMemoryLimit(static_cast<uint64_t>(level1));
  EXPECT_VELT_ERROR(
      while (d.locateBlock()) {
        while (d.readSegmentName()) {
          d.readSegmentComment();
          d.decompressBytes(-1);
          d.readSegmentTrailer();
        }
      },
      "model needs more memory than the limit");
  // One byte less than the level 1 model needs, so the very first locateBlock must refuse. The
  // same Decompressor is used again after the error, with a new source because the old one has
  // been partly read.
  d.setMemoryLimit(static_cast<uint64_t>(level1) - 1);
  StringSource again(archive);
  d.attachInput(&again);
  EXPECT_VELT_ERROR(d.locateBlock(), "model needs more memory than the limit");
}

// ---------------------------------------------------------------- segments

TEST(DecompressorSegments, DecodingWithNoBytesLoadsOnlyTheSelection) {
  ErrorTrap trap;
  StringSink sink;
  Compressor c;
  c.attachOutput(&sink);
  c.beginBlock(randomModel(4, kXorPcomp).c_str(), nullptr, nullptr);
  StringSource source("hello, hello");
  c.attachInput(&source);
  c.beginSegment();
  c.compressBytes(-1);
  c.finishSegment();
  c.finishBlock();

  StringSource in(sink.bytes);
  StringSink out;
  Decompressor d;
  d.attachInput(&in);
  d.attachOutput(&out);
  ASSERT_TRUE(d.locateBlock());
  ASSERT_TRUE(d.readSegmentName());
  d.readSegmentComment();
  // Asking for 0 bytes delivers nothing, yet it reads the selection and the post-processing
  // program at the front of the data. That lets a caller inspect the program before any output
  // exists.
  EXPECT_TRUE(d.decompressBytes(0));
  EXPECT_EQ(out.bytes, "");
  EXPECT_EQ(d.impl().postProcessor.currentState(), libvelt::PostProcessor::RunProgram);
  // Compares the program the reader loaded with the one the writer compiled. The Compressor still
  // holds it because no new block was begun; hex keeps a mismatch readable.
  StringSink loaded, compiled;
  d.pcompMachine().writeHeader(&loaded, true);
  c.impl().pcomp.writeHeader(&compiled, true);
  EXPECT_EQ(hexOf(loaded.bytes), hexOf(compiled.bytes));
  EXPECT_TRUE(d.decompressBytes(3));
  // The first call took 3 of the 12 bytes and reported more to come; this one takes the other 9
  // and reports the end. Both append to one sink, so the whole text is compared below.
  EXPECT_FALSE(d.decompressBytes(-1));
  EXPECT_EQ(out.bytes, xorBytes("hello, hello"));
  d.readSegmentTrailer();
  EXPECT_FALSE(d.readSegmentName());
  EXPECT_FALSE(d.locateBlock());
}

TEST(DecompressorSegments, SkippingInBothModesFindsTheEndMarkerAndTheNextBlock) {
  const std::string piece = patternedBytes(70000, 3);
  const struct {
    const char* what;
    // A long, an empty and another long segment, so skipping has to pass over thousands of data
    // bytes as well as a segment with none. The stored form has no digests, the modelled one has
    // them by default.
    std::string block;
  } cases[] = {{"stored", storedBlock({piece, "", piece})}, {"modelled", levelBlock(2, {piece, "", piece})}};
  ErrorTrap trap;
  for (const auto& c : cases) {
    StringSource in(c.block + levelBlock(1, {"next"}));
    StringSink out;
    Decompressor d;
    d.attachInput(&in);
    d.attachOutput(&out);
    ASSERT_TRUE(d.locateBlock()) << c.what;
    int segments = 0;
    for (; d.readSegmentName(); ++segments) {
      d.readSegmentComment();
      if (segments == 0) d.decompressBytes(100);  // part of the first, then skip the rest
      uint8_t trailer[21] = {};
      d.readSegmentTrailer(trailer);
      // The flag must be right for skipped segments too: 0 for the hand-built stored block, 1 for
      // the one the Compressor wrote.
      EXPECT_EQ(trailer[0], c.what[0] == 's' ? 0 : 1) << c.what;
    }
    EXPECT_EQ(segments, 3) << c.what;
    // Only the 100 bytes that were asked for may come out; skipping writes nothing to the output.
    EXPECT_EQ(out.bytes.size(), 100u) << c.what;
    out.bytes.clear();
    ASSERT_TRUE(d.locateBlock()) << c.what;
    ASSERT_TRUE(d.readSegmentName());
    d.readSegmentComment();
    // A skipped segment blocks decoding only within its own block. The next block starts afresh
    // and decodes normally.
    EXPECT_FALSE(d.decompressBytes(-1));
    EXPECT_EQ(out.bytes, "next") << c.what;
  }
}

TEST(DecompressorSegments, DecodingAfterASkippedSegmentOfTheBlockIsRefused) {
  const char* const kRefused = "cannot decode a segment after a skipped one in its block";
  for (const std::string& block : {storedBlock({"one", "two"}), levelBlock(1, {"one", "two"})}) {
    // Skipped whole, or decoded in part and then skipped.
    for (const int decodedFirst : {-1, 0, 2}) {
      StringSource in(block);
      Decompressor d;
      d.attachInput(&in);
      ErrorTrap trap;
      ASSERT_TRUE(d.locateBlock());
      ASSERT_TRUE(d.readSegmentName());
      d.readSegmentComment();
      if (decodedFirst >= 0) d.decompressBytes(decodedFirst);
      d.readSegmentTrailer();
      // The name and comment of the next segment can still be read after a skip, so listing an
      // archive works; only decoding is refused, for stored blocks as well.
      ASSERT_TRUE(d.readSegmentName());
      d.readSegmentComment();
      EXPECT_VELT_ERROR(d.decompressBytes(-1), kRefused) << decodedFirst;
    }
  }
}

TEST(DecompressorSegments, ShortDigestKeepsFillBytesAndNoDigestClearsTheFlag) {
  ErrorTrap trap;
  std::string block = levelBlock(1, {"abc"});
  // A block with a digest ends in 20 digest bytes and the end-of-block byte. Cutting 11 bytes
  // leaves the end marker and the first 10 digest bytes.
  block.resize(block.size() - 11);  // 10 digest bytes and the end of block are missing
  StringSource in(block);
  Decompressor d;
  d.attachInput(&in);
  ASSERT_TRUE(d.locateBlock());
  ASSERT_TRUE(d.readSegmentName());
  d.readSegmentComment();
  while (d.decompressBytes()) {
  }
  // The buffer starts as zeros, so the 255 values checked below must come from the reader running
  // past the end of the input.
  uint8_t trailer[21] = {};
  d.readSegmentTrailer(trailer);
  EXPECT_EQ(trailer[0], 1);
  const std::string digest = sha1Of("abc");
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(trailer[i], static_cast<uint8_t>(digest[i - 1])) << i;
  for (int i = 11; i <= 20; ++i) EXPECT_EQ(trailer[i], 255) << i;
  EXPECT_VELT_ERROR(d.readSegmentName(), "missing segment or end of block");
}

// ---------------------------------------------------------------- errors

TEST(DecompressorErrors, MalformedArchives) {
  // Magic, level 2, type 1 and the empty header: 14 valid bytes to which most cases add one broken
  // part.
  const std::string start = "vLT\x02\x01" + kStoredHeader;
  const std::string good = storedBlock({"data"});
  // Written without a digest, so the last six bytes are four zeros, the end marker and the end of
  // block. The changes below rely on these positions counted from the end.
  std::string modelled = levelBlock(1, {"some data"}, false);
  std::string badTrailer = modelled;
  badTrailer[badTrailer.size() - 3] = 7;  // the last of the four zero bytes
  std::string badMarker = modelled;
  badMarker[badMarker.size() - 2] = static_cast<char>(0xFC);
  // Literals with zero bytes inside need an explicit length, or they would stop at the first zero.
  // The header cut to 10 bytes keeps its length field, 7, but only 3 of the 7 bytes that should
  // follow. Cutting 12 bytes from the modelled block removes its 6 closing bytes and the last 6
  // bytes of coded data.
  const struct {
    const char* what;
    std::string archive;
    const char* message;
  } cases[] = {
      {"level 3", "vLT\x03\x01" + kStoredHeader + "\xFF", "unsupported VELT level"},
      {"level 0", std::string("vLT\0\x01", 5), "unsupported VELT level"},
      {"no level byte", "vLT", "unsupported VELT level"},
      {"type 2", "vLT\x02\x02" + kStoredHeader + "\xFF", "unsupported VELTL type"},
      {"no type byte", "vLT\x02", "unsupported VELTL type"},
      {"level 1 without components", "vLT\x01\x01" + kStoredHeader + "\xFF",
       "VELT level 1 requires at least 1 component"},
      {"invalid component type", "vLT\x01\x01" + rawHeader(bytesOf({0, 0, 0, 0}), bytesOf({10, 0}), 1),
       "Invalid component type"},
      {"header without end", start.substr(0, 10), "unexpected end of file"},
      {"end of input after the header", start, "missing segment or end of block"},
      {"other byte after the header", start + "\x02", "missing segment or end of block"},
      {"end of input in the name", start + "\x01na", "unexpected EOF"},
      {"end of input in the comment", start + std::string("\x01name\0com", 9), "unexpected EOF"},
      {"reserved byte not 0", start + std::string("\x01n\0c\0\x01", 6), "missing reserved byte"},
      {"reserved byte missing", start + std::string("\x01n\0c\0", 5), "missing reserved byte"},
      {"end marker other than FD or FE", good.substr(0, good.size() - 2) + "\xFC\xFF",
       "missing end of segment marker"},
      {"end of input at the end marker", good.substr(0, good.size() - 2), "missing end of segment marker"},
      {"selection byte 2", start + storedSegment("n", "\x02", false) + "\xFF", "unknown post processing type"},
      {"first segment without selection", start + storedSegment("n", "", false) + "\xFF", "Unexpected EOS"},
      {"end of input in a chunk length", start + std::string("\x01n\0c\0\0\0\0", 8), "unexpected end of input"},
      {"modelled data cut short", modelled.substr(0, modelled.size() - 12), "unexpected end of file"},
      {"modelled trailer not zero", badTrailer, "decoding end of stream"},
      {"modelled end marker", badMarker, "missing end of segment marker"},
  };
  for (const auto& c : cases) {
    EXPECT_VELT_ERROR(decodeAll(c.archive), c.message) << c.what;
  }
}

TEST(DecompressorErrors, TrailerOutsideASegment) {
  StringSource in(storedBlock({"x"}));
  Decompressor d;
  d.attachInput(&in);
  ErrorTrap trap;
  ASSERT_TRUE(d.locateBlock());
  EXPECT_VELT_ERROR(d.readSegmentTrailer(), "missing end of segment marker");
  // The refused call leaves the state as it was, so the same Decompressor can go on with the
  // segment.
  EXPECT_EQ(d.impl().state, Decompressor::ExpectName);
  ASSERT_TRUE(d.readSegmentName());
  d.readSegmentComment();
  EXPECT_FALSE(d.decompressBytes());
  d.readSegmentTrailer();
  // The first trailer call has closed the segment, so a second one is refused just like one before
  // the name.
  EXPECT_VELT_ERROR(d.readSegmentTrailer(), "missing end of segment marker");
}

TEST(DecompressorErrors, StoredLevelTwoBlockWithoutComponentsIsAccepted) {
  ErrorTrap trap;
  // The second segment is empty and not the first, so it has no chunk at all; the reader must go
  // on to "def". A block without segments, below, decodes to nothing.
  EXPECT_EQ(decodeAll(storedBlock({"abc", "", "def"})), "abcdef");
  EXPECT_EQ(decodeAll(storedBlock({})), "");
}

}  // namespace
