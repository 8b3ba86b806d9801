// Blocks on several threads: the archive is the same for every thread count, decoding
// on several threads gives what a front-to-back reader gives, failures included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "coding_fixtures.h"
#include "libvelt/parallel.h"

namespace {

using velttest::StringSink;
using velttest::StringSource;

struct File {
  std::string name;
  std::string data;
};

// The archive with the segment reports in the order in which onSegment delivered them.
struct Compressed {
  std::string archive;
  std::vector<libvelt::CompressedSegment> segments;
};

// Runs compressBlocks over inputs held in memory. The comment of a file is its size in decimal,
// which the expected listings and the serial writer's test rely on.
Compressed compressFiles(const libvelt::BlockModel& model, const std::vector<File>& files,
                         uint64_t blockSize, int threads, bool verify = true) {
  // Both vectors are filled completely before compression starts: nextInput hands out pointers to
  // their elements, which would dangle if a vector grew in between.
  std::vector<StringSource> sources;
  std::vector<std::string> comments;
  for (const File& f : files) {
    sources.emplace_back(f.data);
    comments.push_back(std::to_string(f.data.size()));
  }
  size_t next = 0;
  Compressed result;
  libvelt::CompressOptions o;
  o.threads = threads;
  o.blockSize = blockSize;
  o.verify = verify;
  o.nextInput = [&](libvelt::CompressInput& in) {
    // Returning false ends the input. With no files this happens on the first call, which is the
    // case NoInput below.
    if (next == files.size()) return false;
    in.in = &sources[next];
    in.name = files[next].name.c_str();
    in.comment = comments[next].c_str();
    ++next;
    return true;
  };
  o.onSegment = [&](const libvelt::CompressedSegment& s) { result.segments.push_back(s); };
  StringSink sink;
  libvelt::compressBlocks(model, &sink, o);
  result.archive = sink.bytes;
  return result;
}

// Every report of a decoding run as text, the output and the failure's message.
struct Decoded {
  std::string report;
  std::string output;
  std::string error;
  // After a failure the two decoders differ here: decodeParallel leaves 0, as the assignment is
  // not reached, while decodeSerial keeps the end of the last block it finished. Tests with
  // failing archives therefore do not compare it.
  uint64_t position = 0;
};

// The words joined by blanks, as one line (appended: GCC 12 misreports "text" + string).
std::string line(std::initializer_list<std::string> words) {
  std::string text;
  for (const std::string& w : words) {
    // An empty word after the first still gets its blank, so {"skip", "b", ""} becomes "skip b "
    // and a missing comment stays visible in the comparison.
    if (!text.empty()) text += ' ';
    text += w;
  }
  text += '\n';
  return text;
}

// Puts all that is compared about a segment on one line. The digests are raw bytes, so their
// length of 20 is given explicitly; a zero byte would otherwise end the string early. A digest
// that was not computed or not stored shows as "-", whatever its bytes hold.
std::string segmentLine(const libvelt::DecodedSegment& s) {
  const std::string computed(reinterpret_cast<const char*>(s.computedDigest), 20);
  const std::string stored(reinterpret_cast<const char*>(s.storedDigest), 20);
  return line({"segment", s.name, s.comment, std::to_string(s.archiveBytes), std::to_string(s.size),
               s.computed ? velttest::hexOf(computed) : "-", s.stored ? velttest::hexOf(stored) : "-",
               s.incomplete ? "incomplete" : "complete"});
}

// std::to_string writes the memory figure with six decimals, so the two decoders have to agree to
// that precision.
std::string blockLine(int b, double memory, uint64_t position) {
  return line({"block", std::to_string(b), std::to_string(memory), std::to_string(position)});
}

// The options come by value because the callbacks set here refer to the local d. They append to
// one string without a lock, so they rely on being called one at a time, and the order of the
// calls is part of what the tests compare.
Decoded decodeParallel(const std::string& archive, libvelt::DecompressOptions o) {
  Decoded d;
  o.onBlock = [&](int b, double memory, uint64_t position) {
    d.report += blockLine(b, memory, position);
  };
  o.onSkipped = [&](const std::string& n, const std::string& c) { d.report += line({"skip", n, c}); };
  o.onSegment = [&](const libvelt::DecodedSegment& s) { d.report += segmentLine(s); };
  o.onIncomplete = [&](int b, uint64_t position) {
    d.report += line({"incomplete", std::to_string(b), std::to_string(position)});
  };
  StringSource in(archive);
  StringSink out;
  d.error = velttest::veltErrorOf([&] { d.position = libvelt::decompressBlocks(&in, &out, o); });
  // Taken after the error is caught, so the output written before a failure is compared as well.
  d.output = out.bytes;
  return d;
}

// The reference: the archive reader driven from front to back on this thread, the walk
// of the decompress command.
Decoded decodeSerial(const std::string& archive, const libvelt::DecompressOptions& o) {
  // Reads only first, stop, budget and verify from the options; the thread count has no effect
  // here.
  Decoded d;
  StringSource in(archive);
  StringSink out;
  d.error = velttest::veltErrorOf([&] {
    // Blocks count from 1 and stop is the first block not read, so a stop of 1 leaves nothing to
    // do, just like a budget of 0. This has to be tested up front, because the loop compares b
    // with stop only after raising it to 2 or more.
    if (o.budget == 0 || o.stop == 1) return;
    libvelt::Decompressor r;
    libvelt::Sha1 sha1;
    r.attachInput(&in);
    r.attachOutput(&out);
    if (o.verify) r.attachDigest(&sha1);
    int64_t budget = o.budget;
    double memory = 0;
    // The step is left out of the loop header: b goes up further down, after the budget test, so
    // that a walk ended by the budget does not move on to another block. At this point d.position
    // is still the end of the block before, or 0 for the first.
    for (int b = 1; r.locateBlock(&memory);) {
      d.report += blockLine(b, memory, d.position);
      StringSink name, comment;
      while (r.readSegmentName(&name)) {
        r.readSegmentComment(&comment);
        // Skipped segments go straight to the trailer without decompressBytes. They get a line of
        // their own and do not use up the budget.
        if (b < o.first) {
          d.report += line({"skip", name.bytes, comment.bytes});
          r.readSegmentTrailer();
        } else {
          libvelt::DecodedSegment s;
          s.name = name.bytes;
          s.comment = comment.bytes;
          // The source's offset less the bytes fetched but not yet used is the reader's own
          // position. Name and comment are already read, so archiveBytes covers the coded data and
          // the trailer only.
          const size_t start = in.at - r.readAhead();
          while (r.decompressBytes(1000)) {
          }
          // Without verify no digest is attached, so computed and size keep their defaults and the
          // parallel run has to report the same.
          if (o.verify) {
            s.computed = true;
            s.size = sha1.size();
            std::memcpy(s.computedDigest, sha1.result(), 20);
          }
          // The first byte is 1 when a digest follows in the other 20. Starting from zeros makes a
          // trailer that was not filled in count as one without a digest.
          uint8_t trailer[21] = {};
          r.readSegmentTrailer(trailer);
          s.stored = trailer[0] == 1;
          std::memcpy(s.storedDigest, trailer + 1, 20);
          s.archiveBytes = in.at - r.readAhead() - start;
          s.incomplete = r.blockIncomplete();
          d.report += segmentLine(s);
          // A negative budget is left alone and so never reaches 0, which is how -1 means no
          // limit.
          if (budget > 0) --budget;
        }
        // The sinks collect what is written to them; without clearing, the next name would be
        // appended to this one.
        name.bytes.clear();
        comment.bytes.clear();
        // This can leave a block before its last segment. The position stored below is then the
        // end of the last decoded segment, not of the block.
        if (budget == 0) break;
      }
      // Reported before d.position moves on, so the line carries the same position as this block's
      // own block line.
      if (r.blockIncomplete()) d.report += line({"incomplete", std::to_string(b), std::to_string(d.position)});
      d.position = in.at - r.readAhead();
      if (budget == 0) break;
      ++b;
      // With first 3 and stop 5, b becomes 5 after block 4 and the walk ends. A stop of 0 is not
      // met, as b is at least 2 here.
      if (b == o.stop) break;
    }
  });
  d.output = out.bytes;
  return d;
}

// Names and comments of the archive's segments, block by block: "1:a 1000 2:a +1000".
std::string listing(const std::string& archive) {
  StringSource in(archive);
  libvelt::Decompressor r;
  r.attachInput(&in);
  std::string text;
  for (int b = 1; r.locateBlock(); ++b) {
    StringSink name, comment;
    while (r.readSegmentName(&name)) {
      r.readSegmentComment(&comment);
      r.readSegmentTrailer();
      if (!text.empty()) text += ' ';
      text += std::to_string(b);
      text += ':';
      text += name.bytes;
      text += ' ';
      text += comment.bytes;
      name.bytes.clear();
      comment.bytes.clear();
    }
  }
  return text;
}

std::string concatenated(const std::vector<File>& files) {
  std::string all;
  for (const File& f : files) all += f.data;
  return all;
}

libvelt::BlockModel level(int n) {
  libvelt::BlockModel m;
  m.level = n;
  return m;
}

struct CutCase {
  const char* name;
  uint64_t blockSize;
  std::vector<size_t> sizes;  // files a, b, c, ...
  const char* listing;
};

// In FileOverManyBlocks, block 1 takes the 50 bytes of a and 250 of b. Blocks 2 and 3 take 300
// each, so the pieces of b start at 250, 550 and 850, and the 150 bytes left in block 4 leave room
// for c. An empty file takes no room but still needs an open block: after a full one it starts the
// next, as in EmptyFileAfterFullBlock, and in SingleByteBlocks it shares block 4 with the first
// byte of c.
const CutCase kCutCases[] = {
    {"FileCutExactlyAtBlockEnd", 1000, {1000, 500}, "1:a 1000 2:b 500"},
    {"OneMoreByteThanABlock", 1000, {1001}, "1:a 1001 2:a +1000"},
    {"BlockHoldsSeveralFiles", 5000, {100, 200, 0, 300}, "1:a 100 1:b 200 1:c 0 1:d 300"},
    {"EmptyFileAlone", 100, {0}, "1:a 0"},
    {"EmptyFileAfterFullBlock", 100, {100, 0}, "1:a 100 2:b 0"},
    {"NoInput", 100, {}, ""},
    {"FileOverManyBlocks", 300, {50, 1000, 1},
     "1:a 50 1:b 1000 2:b +250 3:b +550 4:b +850 4:c 1"},
    {"SingleByteBlocks", 1, {3, 0, 2}, "1:a 3 2:a +1 3:a +2 4:b 0 4:c 2 5:c +1"},
};

class BlockCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(BlockCutting, SameArchiveForEveryThreadCountAndTheInputComesBack) {
  const CutCase& c = GetParam();
  std::vector<File> files;
  for (size_t i = 0; i < c.sizes.size(); ++i)
    files.push_back({std::string(1, static_cast<char>('a' + i)), velttest::patternedBytes(c.sizes[i], 7 + i)});
  velttest::ErrorTrap trap;
  // The archive made on one thread is the reference. It is checked against the listing first, so
  // the comparisons that follow cannot all agree on a wrong cut.
  const Compressed one = compressFiles(level(1), files, c.blockSize, 1);
  EXPECT_EQ(listing(one.archive), c.listing);
  for (const int threads : {2, 3, 8})
    EXPECT_TRUE(compressFiles(level(1), files, c.blockSize, threads).archive == one.archive)
        << threads << " threads";

  StringSource in(one.archive);
  StringSink out;
  libvelt::decompressAll(&in, &out);
  EXPECT_TRUE(out.bytes == concatenated(files));
  // Each input byte has to be counted in exactly one segment, however the files were cut; a piece
  // counted twice or left out shows in the sums.
  uint64_t inputBytes = 0, outputBytes = 0;
  for (const auto& s : one.segments) {
    inputBytes += s.inputBytes;
    outputBytes += s.outputBytes;
    EXPECT_FALSE(s.mismatch);
  }
  EXPECT_EQ(inputBytes, concatenated(files).size());
  // Every byte but the last block's end byte is in a segment's figure.
  if (!one.segments.empty()) {
    // Skipped without segments, where the formula would ask for an archive of one byte.
    EXPECT_EQ(outputBytes + 1, one.archive.size());
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BlockCutting, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One block holding everything is what the archive writer makes on its own.
TEST(ParallelCompress, OneBlockEqualsTheSerialWriter) {
  // The three files hold 3500 bytes, far below the block size of 1 MiB used at the end, so no cut
  // is made.
  const std::vector<File> files = {{"x", velttest::patternedBytes(3000, 1)}, {"y", ""},
                                   {"z", velttest::patternedBytes(500, 2)}};
  const std::string config = velttest::randomConfig(5, velttest::kIdentityPcomp);
  libvelt::BlockModel model;
  // The model holds a pointer into config, so the string has to outlive every use of the model.
  model.config = config.c_str();
  velttest::ErrorTrap trap;
  StringSink serial;
  libvelt::Compressor c;
  c.attachOutput(&serial);
  // The order is fixed by the format: locator tag, block header, then per file a segment start,
  // its data and its end, and last the end of the block. Names, size comments and verification
  // have to match what compressFiles sets, or the bytes differ.
  c.writeLocatorTag();
  c.beginBlock(config.c_str(), nullptr, nullptr);
  c.setVerification(true);
  for (const File& f : files) {
    StringSource in(f.data);
    // The source lives for one round only, so the next file's source is attached before its
    // segment begins.
    c.attachInput(&in);
    c.beginSegment(f.name.c_str(), std::to_string(f.data.size()).c_str());
    c.compressBytes(-1);
    c.finishSegment();
  }
  c.finishBlock();
  EXPECT_TRUE(compressFiles(model, files, 1u << 20, 4).archive == serial.bytes);
}

// Random models, files and block sizes: every thread count writes the same archive,
// and decoding it on several threads reports and outputs what the serial walk does.
TEST(ParallelRoundTrip, SeededRandomJobs) {
  velttest::ErrorTrap trap;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    // One generator per seed makes a job repeatable from the seed in the failure message. Adding,
    // removing or moving a gen() call changes every value drawn after it, and so the jobs tested.
    std::mt19937 gen(seed);
    // Small models: every block allocates its own.
    const int kind = static_cast<int>(gen() % 3);
    // Kind 2 gets a post-processor that alters the data, so decoding does not give the input back;
    // the mismatch check below is built on this.
    const std::string config = velttest::randomConfig(seed, kind == 2 ? velttest::kXorPcomp : nullptr);
    libvelt::BlockModel model;
    model.config = config.c_str();
    std::vector<File> files(gen() % 5);
    for (size_t i = 0; i < files.size(); ++i)
      files[i] = {std::to_string(i), velttest::patternedBytes(gen() % 2500, seed * 10 + i)};
    // Every fourth seed takes blocks of 1 to 40 bytes, which can give far more blocks than
    // threads; the others take up to 3000.
    const uint64_t blockSize = 1 + gen() % (seed % 4 == 0 ? 40 : 3000);
    const bool verify = gen() % 4 != 0;

    const Compressed serial = compressFiles(model, files, blockSize, 1, verify);
    for (const int threads : {3, 8})
      ASSERT_TRUE(compressFiles(model, files, blockSize, threads, verify).archive == serial.archive)
          << "seed " << seed << ", " << threads << " threads";
    for (const auto& s : serial.segments)
      EXPECT_EQ(s.mismatch, verify && kind == 2 && s.inputBytes > 0) << "seed " << seed;

    libvelt::DecompressOptions o;
    o.threads = 4;
    // Drawn separately from the compressor's verify, so archives with and without stored digests
    // meet decoders with and without computed ones.
    o.verify = gen() % 3 != 0;
    const Decoded expected = decodeSerial(serial.archive, o);
    const Decoded got = decodeParallel(serial.archive, o);
    // Stops the test if the reference itself fails, since two equal failures would prove nothing
    // about a round trip.
    ASSERT_EQ(expected.error, "") << "seed " << seed;
    EXPECT_EQ(got.error, "") << "seed " << seed;
    EXPECT_EQ(got.report, expected.report) << "seed " << seed;
    EXPECT_TRUE(got.output == expected.output) << "seed " << seed;
    EXPECT_EQ(got.position, expected.position) << "seed " << seed;
  }
}

// A model whose post-processor jumps into the zero bytes past its end, which stop it
// with an error, on the byte 'A': only the third block holds one, and that worker's
// failure is the job's failure.
TEST(ParallelCompress, WorkerFailureFailsTheJobWithItsMessage) {
  const std::string config =
      "comp 0 0 0 0 1 0 cm 8 255 hcomp halt pcomp ; a== 65 jt 100 halt end";
  libvelt::BlockModel model;
  model.config = config.c_str();
  std::string data(5000, 'x');
  // With blocks of 1000 bytes, offset 2500 lies in the third block, which covers 2000 to 2999. The
  // two blocks before it and the two after it compress without error.
  data[2500] = 'A';
  velttest::ErrorTrap trap;
  const auto failure = [&](int threads) {
    return velttest::veltErrorOf([&] { compressFiles(model, {{"f", data}}, 1000, threads); });
  };
  const std::string serial = failure(1);
  // Without this check, runs that do not fail at all would pass the comparison below with empty
  // messages.
  EXPECT_NE(serial, "");
  for (const int threads : {2, 4}) EXPECT_EQ(failure(threads), serial) << threads << " threads";
}

// One file of the given size cut into three blocks under a random model, and where
// the second and third blocks start (npos where there are fewer).
struct ThreeBlocks {
  std::string archive;
  size_t second, third;
};
// The size has to be a multiple of three: 9000 gives blocks of 3000, while 9001 would leave one
// byte for a fourth.
ThreeBlocks threeBlocks(size_t size, uint32_t pattern, uint32_t modelSeed) {
  const std::vector<File> files = {{"f", velttest::patternedBytes(size, pattern)}};
  const std::string config = velttest::randomConfig(modelSeed);
  libvelt::BlockModel model;
  model.config = config.c_str();
  ThreeBlocks b{compressFiles(model, files, size / 3, 1).archive, 0, 0};
  // The search starts at 1 to pass over the first block's own tag at offset 0.
  b.second = b.archive.find(velttest::kTag, 1);
  // The test for npos is needed because npos + 1 wraps round to 0, and the search would then find
  // the first block's tag and return it as the third.
  b.third = b.second == std::string::npos ? std::string::npos : b.archive.find(velttest::kTag, b.second + 1);
  return b;
}

// Damage in the middle block of three: the parallel run reports, outputs and fails
// exactly as the front-to-back reader does, whatever the damage does to the framing.
TEST(ParallelDecompress, DamagedMiddleBlockReportedAsBySerialReading) {
  velttest::ErrorTrap trap;
  const ThreeBlocks blocks = threeBlocks(9000, 3, 3);
  const std::string& archive = blocks.archive;
  const size_t second = blocks.second, third = blocks.third;
  ASSERT_NE(third, std::string::npos);
  std::mt19937 gen(11);
  int failures = 0;
  for (int k = 0; k < 40; ++k) {
    std::string damaged = archive;
    // Any byte from the second block's tag up to the one before the third block can be hit, so
    // tag, header, names, coded data and trailer are all possible targets.
    const size_t at = second + gen() % (third - second);
    // The mask is 1 to 255 and never 0, so the byte changes in every round.
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + gen() % 255));
    libvelt::DecompressOptions o;
    o.threads = 3;
    const Decoded expected = decodeSerial(damaged, o);
    const Decoded got = decodeParallel(damaged, o);
    failures += !expected.error.empty();
    EXPECT_EQ(got.error, expected.error) << "byte " << at;
    EXPECT_EQ(got.report, expected.report) << "byte " << at;
    EXPECT_TRUE(got.output == expected.output) << "byte " << at;
  }
  EXPECT_GT(failures, 0);  // some damage breaks the decoding, not only the digest
}

// A block cut short by a stopped writer, with the next block right after: the block is
// reported incomplete where the next one starts, in parallel as in serial reading.
TEST(ParallelDecompress, IncompleteBlockAsBySerialReading) {
  velttest::ErrorTrap trap;
  const ThreeBlocks blocks = threeBlocks(6000, 6, 8);
  const std::string& archive = blocks.archive;
  const size_t second = blocks.second, third = blocks.third;
  ASSERT_NE(third, std::string::npos);
  // The cuts fall shortly after the block's start, halfway through it and three bytes before its
  // end. The bytes from the cut up to the third block are dropped, so the third tag follows the
  // broken data directly.
  for (const size_t cut : {second + 30, (second + third) / 2, third - 3}) {
    const std::string damaged = archive.substr(0, cut) + archive.substr(third);
    libvelt::DecompressOptions o;
    o.threads = 3;
    const Decoded expected = decodeSerial(damaged, o);
    const Decoded got = decodeParallel(damaged, o);
    // Makes sure the reference really met a cut block; otherwise both decoders could agree on an
    // archive that reads as whole.
    EXPECT_NE(expected.report.find("incomplete 2"), std::string::npos) << expected.report;
    EXPECT_EQ(got.error, expected.error) << "cut at " << cut;
    EXPECT_EQ(got.report, expected.report) << "cut at " << cut;
    EXPECT_TRUE(got.output == expected.output) << "cut at " << cut;
    EXPECT_EQ(got.position, expected.position) << "cut at " << cut;
  }
}

// Ranges of blocks and segment budgets, as the decompress command takes them.
struct RangeCase {
  // Block numbers start at 1. The range ends before stop, 0 means no end, and a budget of -1 means
  // no limit on the segments decoded.
  int first, stop;
  int64_t budget;
};

TEST(ParallelDecompress, RangesAndBudgetsAsBySerialReading) {
  const std::vector<File> files = {{"a", velttest::patternedBytes(2500, 4)}, {"b", ""},
                                   {"c", velttest::patternedBytes(1800, 5)}};
  velttest::ErrorTrap trap;
  // The 4300 bytes make seven blocks of 700 or less, and the fourth holds the end of a, the empty
  // b and the start of c. The text behind the last block is no block, so both decoders also have
  // to end alike when they run into it.
  const std::string archive = compressFiles(level(1), files, 700, 1).archive + "trailing bytes";
  // The case {4, 0, 2} ends inside block 4, after the end of a and the empty b but before c. The
  // case {9, 0, -1} starts past the last block, so all segments are skipped and no output is
  // written.
  const RangeCase cases[] = {{1, 0, -1}, {2, 0, -1}, {3, 5, -1}, {1, 3, -1}, {0, 1, -1},
                             {1, 0, 0},  {1, 0, 1},  {2, 0, 3},  {4, 0, 2},  {9, 0, -1}};
  for (const RangeCase& r : cases) {
    libvelt::DecompressOptions o;
    o.threads = 3;
    o.first = r.first;
    o.stop = r.stop;
    o.budget = r.budget;
    const Decoded expected = decodeSerial(archive, o);
    const Decoded got = decodeParallel(archive, o);
    const std::string where =
        line({std::to_string(r.first), std::to_string(r.stop), std::to_string(r.budget)});
    EXPECT_EQ(got.error, expected.error) << where;
    EXPECT_EQ(got.report, expected.report) << where;
    EXPECT_TRUE(got.output == expected.output) << where;
    EXPECT_EQ(got.position, expected.position) << where;
  }
}

TEST(ThreadsThatFit, LowersTheCountToFitTheLimit) {
  struct Case {
    int threads;
    double perThread;
    uint64_t limit;
    int expected;
  };
  // 3500000 bytes hold three threads of 1000000 each, as the fraction is dropped, and 8000000 hold
  // exactly eight. The result does not fall below one even when a single thread exceeds the limit,
  // and a need of 0 keeps the count.
  const Case cases[] = {{8, 1e6, 3500000, 3}, {8, 1e6, 8000000, 8}, {4, 1e9, 1, 1},
                        {4, 0, 1000000, 4},   {1, 1e6, 0, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(libvelt::threadsThatFit(c.threads, c.perThread, c.limit), c.expected)
        << c.threads << " " << c.perThread << " " << c.limit;
  // With a limit of 0 the machine's memory still bounds the count: a need of twice that amount
  // leaves one thread.
  EXPECT_EQ(libvelt::threadsThatFit(4, libvelt::physicalMemory() * 2, 0), 1);
}

}  // namespace

namespace {

// The one-call functions on several threads agree with their one-thread forms.
TEST(ParallelOneCall, AgreesWithTheOneThreadForms) {
  const std::string text = velttest::patternedBytes(7000, 9);
  // The span only refers to text, which therefore has to stay unchanged and alive for the whole
  // test.
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::vector<uint8_t> serial = libvelt::compress(data, 1);
  // All 7000 bytes fit into one block of 1 MiB, so the result has to equal the form without
  // parallel options, byte for byte.
  EXPECT_TRUE(libvelt::compress(data, 1, {4, 1u << 20}) == serial);
  EXPECT_TRUE(libvelt::decompress(serial, libvelt::kDefaultMemoryLimit, {3}) == libvelt::decompress(serial));
  for (const int threads : {1, 3}) {
    // A block size of 1000 cuts the data into seven blocks, so this archive differs from the one
    // above; it is compared with that of eight threads instead.
    const std::vector<uint8_t> blocks = libvelt::compress(data, 1, {threads, 1000});
    EXPECT_TRUE(blocks == libvelt::compress(data, 1, {8, 1000})) << threads << " threads";
    const std::vector<uint8_t> back = libvelt::decompress(blocks, libvelt::kDefaultMemoryLimit, {4});
    EXPECT_TRUE(back == std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_TRUE(libvelt::decompress(blocks) == back);
  }
  const std::string xored = velttest::randomConfig(4, velttest::kXorPcomp);
  // This call turns a failed verification into an error, where compressBlocks above only flags the
  // segment.
  EXPECT_VELT_ERROR(libvelt::compress(data, xored, {}, {2, 2000}),
                    "post-processor does not restore the input");
  std::vector<uint8_t> damaged = libvelt::compress(data, 1, {2, 3000});
  // Flips a single bit halfway through an archive of three blocks. Only the two messages are
  // compared, so the test does not depend on which error this byte causes.
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_EQ(velttest::veltErrorOf([&] { libvelt::decompress(damaged, libvelt::kDefaultMemoryLimit, {4}); }),
            velttest::veltErrorOf([&] { libvelt::decompress(damaged); }));
}

}  // namespace
