// An archive whose writer was killed holds an incomplete block, followed by whatever
// later appends wrote. The block start matcher; the reader, d and l on a table of
// archives cut at every part of a block and followed by complete blocks; and a real
// kill -9 of an append.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coding_fixtures.h"
#include "libvelt/archive/block_start.h"

namespace {

using namespace velttest;
using libvelt::BlockStartMatcher;
using libvelt::Compressor;
using libvelt::Decompressor;

const std::string kBlockStart = kTag + kMagic;

// Random bytes drawn mostly from the block start's own bytes, with prefixes of it and
// whole block starts among them: near misses everywhere.
std::string nearMisses(uint32_t seed) {
  // The generator is seeded by the caller, so a failing seed reported by the test reproduces the
  // same string. Pieces are added whole, so the result has at least 400 bytes and may be somewhat
  // longer.
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < 400) {
    switch (gen() % 4) {
      // The length runs from 1 to one less than the full block start, so this piece alone is never
      // a complete one. Bytes added next may still complete it, which is why the expected ends are
      // searched for afterwards rather than recorded here.
      case 0: s += kBlockStart.substr(0, 1 + gen() % (kBlockStart.size() - 1)); break;
      case 1: if (gen() % 3 == 0) s += kBlockStart; break;
      default:
        // Adds 0 to 7 single bytes, about half of them picked from the block start and the rest
        // random.
        for (int i = gen() % 8; i > 0; --i)
          s += gen() % 2 ? kBlockStart[gen() % kBlockStart.size()] : static_cast<char>(gen());
    }
  }
  return s;
}

// End positions of every block start in s.
std::vector<size_t> blockStartEnds(const std::string& s) {
  std::vector<size_t> ends;
  // The search resumes one byte after the last hit, not after its end, so overlapping occurrences
  // would be found too. Positions are those just past the last byte, the same convention both
  // matcher loops below use.
  for (size_t at = s.find(kBlockStart); at != std::string::npos; at = s.find(kBlockStart, at + 1))
    ends.push_back(at + kBlockStart.size());
  return ends;
}

TEST(BlockStartMatcher, ByteByByteAndScanningInPiecesFindEveryBlockStart) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    const std::string s = nearMisses(seed);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());

    std::vector<size_t> seen;
    BlockStartMatcher bytewise;
    // see() answers true at the byte that completes a block start. With that byte at index i, the
    // end position is i + 1.
    for (size_t i = 0; i < s.size(); ++i)
      if (bytewise.see(p[i])) seen.push_back(i + 1);

    // Pieces of random length, so that block starts straddle them.
    std::vector<size_t> scanned;
    BlockStartMatcher scanner;
    std::mt19937 gen(seed);
    for (size_t at = 0; at < s.size();) {
      // Pieces have 1 to 40 bytes, the last one less if the string ends first. The same matcher
      // goes through all of them and has to carry a partial match from one piece to the next.
      const size_t piece = std::min<size_t>(s.size() - at, 1 + gen() % 40);
      size_t from = at;
      // scan() returns how many bytes it took up to the end of a block start, or a negative value
      // if the rest of the piece completes none. For a piece of 40 bytes at 80, a result of 10
      // records 90 and scans the remaining 30. The bound is tested first, so a block start ending
      // exactly with the piece does not lead to a scan of zero bytes.
      for (std::ptrdiff_t end; from < at + piece && (end = scanner.scan(p + from, at + piece - from)) >= 0;) {
        from += static_cast<size_t>(end);
        scanned.push_back(from);
      }
      at += piece;
    }
    const std::vector<size_t> expected = blockStartEnds(s);
    EXPECT_EQ(seen, expected) << "seed " << seed;
    EXPECT_EQ(scanned, expected) << "seed " << seed;
  }
}

// A small modelled config; the stored one has no components.
const char* const kModelled =
    "comp 2 2 0 0 2\n  0 icm 6\n  1 isse 8 0\nhcomp\n  c++ *c=a b=c a=0 d=0 hash *d=a d++ b-- hash *d=a halt\nend\n";
const char* const kStored = "comp 0 0 0 0 0 hcomp post 0 end\n";

// Where the parts of a block written by the Compressor begin.
struct Layout {
  // Offsets into the block's bytes with one entry per segment, so index 1 is the second segment. A
  // segment's header lies between segmentStart and dataStart, its coded data between dataStart and
  // trailerStart.
  std::vector<size_t> segmentStart, dataStart, trailerStart;
  // Where the bytes written by finishBlock() begin, not the size of the block. Cutting here keeps
  // every segment whole and loses just the end of the block.
  size_t blockEnd = 0;
};

// Keeps what went into a block next to its bytes, so that a reader's result can be compared
// segment by segment; names and data share their index.
struct Block {
  std::string bytes;
  Layout at;
  std::vector<std::string> names, data;
};

// A block with a locator tag and a segment with a digest for each piece of data.
Block writeBlock(const char* config, const std::vector<std::string>& names, const std::vector<std::string>& data) {
  Block b;
  b.names = names;
  b.data = data;
  // The sink's size after each Compressor call gives the offsets of the layout, so the calls and
  // the push_backs between them must keep their order.
  StringSink out;
  Compressor c;
  c.attachOutput(&out);
  c.writeLocatorTag();
  c.beginBlock(config, nullptr, nullptr);
  // Asks for a digest in each segment. The trailer offset computed below counts on its presence,
  // and the tests use it to tell verified segments from cut ones.
  c.setVerification(true);
  for (size_t i = 0; i < data.size(); ++i) {
    StringSource in(data[i]);
    c.attachInput(&in);
    b.at.segmentStart.push_back(out.bytes.size());
    c.beginSegment(names[i].c_str(), nullptr);
    // The segment header is complete at this point, and its last byte is the reserved one. The cut
    // table reaches that byte as dataStart - 1.
    b.at.dataStart.push_back(out.bytes.size());
    c.compressBytes(-1);
    c.finishSegment();
    // Four zero bytes, the marker and the digest end the segment.
    b.at.trailerStart.push_back(out.bytes.size() - format::kTrailerZeros - 1 - format::kDigestSize);
  }
  // Has to be read before finishBlock() adds the end of the block.
  b.at.blockEnd = out.bytes.size();
  c.finishBlock();
  b.bytes = out.bytes;
  return b;
}

// Two segments named after the prefix, of patterned data.
Block writeBlock(const char* config, const std::string& prefix, uint32_t seed) {
  // The two segments have different sizes and seeds, so swapped or repeated output does not pass
  // for the right one.
  return writeBlock(config, {prefix + "segment0", prefix + "segment1"},
                    {patternedBytes(1500, seed), patternedBytes(2200, seed + 1)});
}

// One place to cut a block, with what a reader should still get from it. The offset is a function
// because names, config and coded size move the parts of each block; the cut keeps the bytes
// before the offset.
struct Cut {
  const char* where;
  std::function<size_t(const Layout&)> offset;
  int completeSegments;  // segments of the block that verify
  bool cutSegment;       // a further segment began and was cut short
};

// The order follows the block from front to back. A segment counts as begun once its name and
// comment are complete: a cut three bytes into the second segment lists one segment, a cut at the
// reserved byte lists two. The last entry has both segments whole, yet the block is still
// incomplete. The table is static because each Case keeps a pointer to its entry.
const std::vector<Cut>& cuts() {
  static const std::vector<Cut> table = {
      {"at the level byte", [](const Layout&) { return size_t{16}; }, 0, false},
      {"inside the header", [](const Layout&) { return size_t{16 + 2 + 3}; }, 0, false},
      {"in the first segment's data",
       [](const Layout& at) { return (at.dataStart[0] + at.trailerStart[0]) / 2; }, 0, true},
      {"in a segment's name", [](const Layout& at) { return at.segmentStart[1] + 3; }, 1, false},
      {"at the reserved byte", [](const Layout& at) { return at.dataStart[1] - 1; }, 1, true},
      {"in its data", [](const Layout& at) { return (at.dataStart[1] + at.trailerStart[1]) / 2; }, 1, true},
      {"before the trailer", [](const Layout& at) { return at.trailerStart[1]; }, 1, true},
      {"at the end marker", [](const Layout& at) { return at.trailerStart[1] + format::kTrailerZeros; }, 1, true},
      {"in the digest", [](const Layout& at) { return at.trailerStart[1] + format::kTrailerZeros + 8; }, 1, true},
      {"before the end of block", [](const Layout& at) { return at.blockEnd; }, 2, false},
  };
  return table;
}

// What the reader made of one segment: skipped, or decoded and verified or not.
struct SegmentSeen {
  // Output stays empty and verified stays false for a skipped segment, so false alone does not
  // mean damage.
  std::string name, output;
  bool verified = false;
};
struct BlockSeen {
  std::vector<SegmentSeen> segments;
  bool incomplete = false;
};

// Reads the archive with the Decompressor, skipping the blocks before first (1-based).
std::vector<BlockSeen> readArchive(const std::string& archive, size_t first) {
  StringSource in(archive);
  Decompressor d;
  d.attachInput(&in);
  StringSink out, name;
  d.attachOutput(&out);
  std::vector<BlockSeen> blocks;
  // The calls follow the order of the format: block, then for each segment its name, comment, data
  // and trailer. readSegmentName() returning false ends the block, whether it was complete or cut.
  while (d.locateBlock()) {
    BlockSeen block;
    while (d.readSegmentName(&name)) {
      d.readSegmentComment();
      SegmentSeen seg;
      seg.name = name.bytes;
      // The sinks append, so the name here and the output further down are cleared after use;
      // otherwise the next segment's text would start with this one's.
      name.bytes.clear();
      // One flag byte and the 20 bytes of a SHA-1. Starting from zeros, a segment without a stored
      // digest does not look verified.
      uint8_t digest[21] = {};
      // The current block is not in the vector yet, so its 1-based number is size() + 1. With
      // first = 3, blocks 1 and 2 take the other branch.
      if (blocks.size() + 1 >= first) {
        d.decompressBytes(-1);
        d.readSegmentTrailer(digest);
        seg.output = out.bytes;
        out.bytes.clear();
        seg.verified = digest[0] == 1 && sha1Of(seg.output) == std::string(reinterpret_cast<char*>(digest + 1), 20);
      } else {
        // Reading the trailer without decoding first makes the reader skip the data, which has to
        // find a cut as reliably as decoding does.
        d.readSegmentTrailer(digest);
      }
      block.segments.push_back(seg);
    }
    // Asked after the last segment and before locateBlock() moves on, while the answer still
    // concerns this block.
    block.incomplete = d.blockIncomplete();
    blocks.push_back(block);
  }
  return blocks;
}

// One archive of the table: a complete block, the cut one, then one or two complete.
struct Case {
  std::vector<Block> blocks;  // as written, the second of them cut
  std::string archive;
  std::vector<size_t> offsets;  // where each block begins in the archive
  // Borrowed from the static table and not owned.
  const Cut* cut;
};

Case makeCase(const char* config, const Cut& cut, int following, uint32_t seed) {
  Case k;
  k.cut = &cut;
  const char* prefixes[] = {"x-", "cut-", "c-", "d-"};
  // Four prefixes limit following to 2. Each block uses two consecutive seeds, and steps of 10
  // keep the blocks' data apart: seed 1 gives 1 and 2, then 11 and 12, then 21 and 22.
  for (int i = 0; i < 2 + following; ++i) k.blocks.push_back(writeBlock(config, prefixes[i], seed + 10 * i));
  for (size_t i = 0; i < k.blocks.size(); ++i) {
    // Recorded before the bytes are added, so the entry for the third block is the point where the
    // cut one breaks off.
    k.offsets.push_back(k.archive.size());
    const Block& b = k.blocks[i];
    k.archive += i == 1 ? b.bytes.substr(0, cut.offset(b.at)) : b.bytes;
  }
  return k;
}

std::string label(const char* model, const Cut& cut, int following) {
  return std::string(model) + ", cut " + cut.where + ", then " + std::to_string(following) + " block(s)";
}

// Every block of the archive as the reader should see it, blocks before first skipped.
void expectBlocks(const Case& k, const std::vector<BlockSeen>& seen, size_t first, const std::string& what) {
  // The loop indexes both vectors together, so a wrong count must stop here. An ASSERT in a helper
  // leaves the helper, not the test, which then goes on to its next case.
  ASSERT_EQ(seen.size(), k.blocks.size()) << what;
  for (size_t b = 0; b < seen.size(); ++b) {
    const bool isCut = b == 1;
    const bool decoded = b + 1 >= first;
    EXPECT_EQ(seen[b].incomplete, isCut) << what << ", block " << b + 1;
    const size_t complete = isCut ? static_cast<size_t>(k.cut->completeSegments) : 2;
    // For a cut in the second segment's data, one segment is complete and two are listed: the
    // second must show its name but must not verify. For a cut in that segment's name, just the
    // first is listed.
    const size_t listed = complete + (isCut && k.cut->cutSegment ? 1 : 0);
    ASSERT_EQ(seen[b].segments.size(), listed) << what << ", block " << b + 1;
    for (size_t s = 0; s < listed; ++s) {
      const SegmentSeen& seg = seen[b].segments[s];
      EXPECT_EQ(seg.name, k.blocks[b].names[s]) << what << ", block " << b + 1 << " segment " << s;
      if (s < complete && decoded) {
        EXPECT_TRUE(seg.verified) << what << ", block " << b + 1 << " segment " << s;
        EXPECT_EQ(seg.output, k.blocks[b].data[s]) << what << ", block " << b + 1 << " segment " << s;
      } else {
        EXPECT_FALSE(seg.verified) << what << ", block " << b + 1 << " segment " << s;
      }
    }
  }
}

const std::pair<const char*, const char*> kModels[] = {{"stored", kStored}, {"modelled", kModelled}};

TEST(IncompleteBlock, TheReaderGoesOnWithTheBlockThatStartsInsideIt) {
  ErrorTrap trap;
  uint32_t seed = 1;
  for (const auto& [model, config] : kModels)
    for (const Cut& cut : cuts())
      for (const int following : {1, 2}) {
        const Case k = makeCase(config, cut, following, seed++);
        const std::string what = label(model, cut, following);
        // Starting from each block in turn covers decoding the cut block, with first 1 or 2, as
        // well as skipping it, with first 3 or more.
        for (size_t first = 1; first <= k.blocks.size(); ++first) {
          std::vector<BlockSeen> seen;
          try {
            seen = readArchive(k.archive, first);
          } catch (const VeltError& e) {
            ADD_FAILURE() << what << ", from block " << first << ": " << e.what();
            continue;
          }
          expectBlocks(k, seen, first, what + ", from block " + std::to_string(first));
        }
        // The one-call reader decodes everything, the later blocks last.
        StringSource in(k.archive);
        StringSink out;
        try {
          libvelt::decompressAll(&in, &out);
        } catch (const VeltError& e) {
          ADD_FAILURE() << what << ", decompressAll: " << e.what();
        }
        std::string later;
        for (size_t b = 2; b < k.blocks.size(); ++b) later += k.blocks[b].data[0] + k.blocks[b].data[1];
        const std::string whole = k.blocks[0].data[0] + k.blocks[0].data[1];
        // Only the two ends of the output are compared. Between them stands whatever the cut block
        // yielded, whose length is not fixed.
        EXPECT_EQ(out.bytes.substr(0, whole.size()), whole) << what;
        EXPECT_TRUE(out.bytes.size() >= later.size() &&
                    out.bytes.compare(out.bytes.size() - later.size(), later.size(), later) == 0)
            << what;
      }
}

// A digest is the one part of a block that can end in the beginning of a block start
// with the block's next byte following; the reader looks past it and reads on as usual.
TEST(IncompleteBlock, ADigestEndingInTheBeginningOfABlockStartIsNoCut) {
  ErrorTrap trap;
  // Tails of one byte, part of the tag, the whole tag and the tag with two more bytes leave the
  // match open at different depths. The repeated first byte makes a match start, fail and start
  // again.
  const std::vector<std::string> tails = {kTag.substr(0, 1), kTag.substr(0, 5), kTag, kTag + "vL",
                                          kTag.substr(0, 1) + kTag.substr(0, 1)};
  for (const char* config : {kStored, kModelled}) {
    for (const std::string& tail : tails) {
      // Padded in front to exactly 20 bytes, so the tail ends the digest. A tail must not be
      // longer than 20, or the unsigned subtraction would wrap.
      const std::string digest = std::string(20 - tail.size(), 'd') + tail;
      StringSink out;
      Compressor c;
      c.attachOutput(&out);
      c.beginBlock(config, nullptr, nullptr);
      const std::string data[] = {patternedBytes(900, 1), patternedBytes(700, 2)};
      for (const std::string& piece : data) {
        StringSource in(piece);
        c.attachInput(&in);
        c.beginSegment("s", nullptr);
        c.compressBytes(-1);
        // Stores the made-up digest in place of the data's real one, so this test compares the
        // stored bytes and does not verify the data by them.
        c.finishSegmentWithDigest(reinterpret_cast<const uint8_t*>(digest.data()));
      }
      c.finishBlock();
      const std::string block = out.bytes;
      const Block next = writeBlock(config, "n-", 9);

      StringSource in(block + next.bytes);
      Decompressor d;
      d.attachInput(&in);
      StringSink decoded;
      d.attachOutput(&decoded);
      std::vector<std::string> outputs;
      try {
        while (d.locateBlock()) {
          while (d.readSegmentName()) {
            d.readSegmentComment();
            d.decompressBytes(-1);
            uint8_t stored[21] = {};
            d.readSegmentTrailer(stored);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(stored + 1), 20), digest.substr(0, 20))
                << hexOf(tail) << " block " << outputs.size();
            outputs.push_back(decoded.bytes);
            decoded.bytes.clear();
          }
          EXPECT_FALSE(d.blockIncomplete()) << hexOf(tail);
          // Bytes looked at past the digest count as not read yet.
          EXPECT_EQ(in.at - d.readAhead(), block.size()) << hexOf(tail);
          // Stops after the first block, as the position check above is about its end; the next
          // block is there to supply the bytes that follow.
          break;
        }
      } catch (const VeltError& e) {
        ADD_FAILURE() << hexOf(tail) << ": " << e.what();
      }
      // The iterator pair takes both elements of data, so this also checks that neither segment
      // was lost or split.
      EXPECT_EQ(outputs, std::vector<std::string>(data, data + 2)) << hexOf(tail);
    }
  }
}

// Stored data are the files' own bytes, and a file may hold archives: block starts in
// a stored segment are data where the chunks around them are intact.
TEST(IncompleteBlock, StoredDataHoldingBlockStartsIsNoCut) {
  ErrorTrap trap;
  const Block inner = writeBlock(kModelled, "inner-", 3);
  // The block start begins 7 bytes before offset 65536 of the file and ends beyond it, so no
  // single chunk holds all of it.
  std::string straddling = patternedBytes(65536 - 7, 4) + kBlockStart + patternedBytes(300, 5);
  const std::vector<std::string> files = {
      inner.bytes,                                              // a whole archive
      patternedBytes(500, 6) + kBlockStart + kBlockStart,       // ending in block starts
      straddling,                                               // across two chunks
      std::string(65536 - kBlockStart.size(), 'x') + kBlockStart,  // ending a full chunk
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // Each file is stored twice, so a reader misled by the first segment's contents would also
    // lose the second segment.
    const Block holding = writeBlock(kStored, {"f", "f"}, {files[i], files[i]});
    const Block after = writeBlock(kStored, "after-", 7);
    const std::string archive = holding.bytes + after.bytes;
    // Starting at 1 decodes the holding block and starting at 2 skips it. Both ways must pass over
    // the embedded block starts.
    for (size_t first : {1, 2}) {
      std::vector<BlockSeen> seen;
      try {
        seen = readArchive(archive, first);
      } catch (const VeltError& e) {
        ADD_FAILURE() << "file " << i << ": " << e.what();
        continue;
      }
      ASSERT_EQ(seen.size(), 2u) << "file " << i << " from block " << first;
      EXPECT_FALSE(seen[0].incomplete) << "file " << i;
      ASSERT_EQ(seen[0].segments.size(), 2u) << "file " << i;
      if (first == 1) {
        for (const SegmentSeen& seg : seen[0].segments) EXPECT_EQ(seg.output, files[i]) << "file " << i;
      }
      EXPECT_EQ(seen[1].segments.size(), 2u) << "file " << i;
      EXPECT_TRUE(seen[1].segments[0].verified) << "file " << i;
    }
  }
}

int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(IncompleteBlock, DecompressAndListReportItAndHandleTheLaterBlocks) {
  TempDir dir;
  const std::string path = dir.file("arc.velt");
  uint32_t seed = 500;
  for (const auto& [model, config] : kModels)
    for (const Cut& cut : cuts())
      for (const int following : {1, 2}) {
        const Case k = makeCase(config, cut, following, seed++);
        const std::string what = label(model, cut, following);
        writeFile(path, k.archive);
        // The report names the offset where the cut block begins, which is the size of the first
        // block, not the offset where its bytes run out.
        const std::string report = "incomplete block at " + std::to_string(k.offsets[1]) + "\n";

        for (size_t first = 1; first <= k.blocks.size(); ++first) {
          const ToolResult r = runTool({"d", "arc", "out", std::to_string(first)}, dir.path());
          const std::string from = what + ", d from block " + std::to_string(first);
          // Status 1 and the report are expected even when first is past the cut block, since the
          // skipped blocks are read through as well.
          EXPECT_EQ(r.status, 1) << from;
          EXPECT_EQ(r.err, "") << from;
          EXPECT_EQ(countOf(r.out, report), 1) << from << "\n" << r.out;
          int ok = 0;
          // Gathers the complete segments' data. It is compared with the output file just for
          // first > 2, since an earlier start can also write part of the cut segment.
          std::string expected;
          for (size_t b = first - 1; b < k.blocks.size(); ++b) {
            const int complete = b == 1 ? cut.completeSegments : 2;
            ok += complete;
            for (int s = 0; s < complete; ++s) expected += k.blocks[b].data[static_cast<size_t>(s)];
          }
          EXPECT_EQ(countOf(r.out, " OK\n"), ok) << from << "\n" << r.out;
          EXPECT_EQ(countOf(r.out, " VERIFY ERROR!"), 0) << from;
          // The cut counts as one error, and the byte total is that of the whole archive,
          // whichever block decoding began with.
          EXPECT_NE(r.out.find("1 errors in " + std::to_string(k.archive.size()) + " bytes of arc.velt\n"),
                    std::string::npos) << from << "\n" << r.out;
          for (size_t b = 2; b < k.blocks.size(); ++b)
            EXPECT_NE(r.out.find("Block " + std::to_string(b + 1) + " (0.0"), std::string::npos) << from;
          // Past the cut block, the output is exactly the later blocks' data.
          if (first > 2) {
            EXPECT_EQ(readFile(dir.file("out")), expected) << from;
          }
        }

        const ToolResult l = runTool({"l", "arc"}, dir.path());
        // Unlike d, l ends with status 0 here, though it reports the same incomplete block.
        EXPECT_EQ(l.status, 0) << what << ": l\n" << l.err;
        EXPECT_EQ(countOf(l.out, report), 1) << what << ": l\n" << l.out;
        for (size_t b = 2; b < k.blocks.size(); ++b) {
          EXPECT_NE(l.out.find("Block " + std::to_string(b + 1) + " at " + std::to_string(k.offsets[b]) + ":"),
                    std::string::npos) << what << ": l\n" << l.out;
          // A segment line shows the first 8 hex digits of the stored digest before the name, so
          // finding it shows that the trailer was reached in the right place.
          for (int s = 0; s < 2; ++s)
            EXPECT_NE(l.out.find("  " + hexOf(sha1Of(k.blocks[b].data[static_cast<size_t>(s)])).substr(0, 8) + " " +
                                 k.blocks[b].names[static_cast<size_t>(s)] + "  -> "),
                      std::string::npos) << what << ": l\n" << l.out;
        }
      }
}

// Starts vorav with the arguments in dir, its output discarded; returns its process id.
pid_t startTool(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {voravPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers refer to the strings in argv, which must not change or go away before execv().
  // Everything is built before the fork, leaving the child just a few system calls.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit() ends the child without running the test program's exit handlers or flushing its
    // copied stdio buffers, which could print test output twice.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(raw[0], raw.data());
    // Reached when execv() fails, as it does not return on success.
    _exit(127);
  }
  return pid;
}

TEST(IncompleteBlock, AnAppendKilledOnceTheArchiveHasGrownLosesNothingElse) {
  TempDir dir;
  writeFile(dir.file("m.cfg"), kModelled);
  writeFile(dir.file("first"), patternedBytes(3000, 1));
  // Large enough to keep the append busy after the archive starts growing, so that the kill lands
  // in the middle of it.
  writeFile(dir.file("big"), patternedBytes(8000000, 2));
  writeFile(dir.file("last"), patternedBytes(2000, 3));
  ASSERT_EQ(runTool({"c", "m", "arc", "first"}, dir.path()).status, 0);
  const std::string path = dir.file("arc.velt");
  const auto before = std::filesystem::file_size(path);

  const pid_t pid = startTool({"a", "m", "arc", "big"}, dir.path());
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Waits for the first bytes of the new block to reach the file, looking every 2 ms. The deadline
  // keeps a hanging tool from blocking the test for good.
  while (std::filesystem::file_size(path) <= before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, SIGKILL);
  int status = 0;
  // Collects the child and makes sure it is gone before the file is measured; until then it could
  // still write. A normal exit leaves WIFSIGNALED false and stops the test.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the append ended before it was killed";
  const auto cut = std::filesystem::file_size(path);
  ASSERT_GT(cut, before);

  const ToolResult a = runTool({"a", "m", "arc", "last"}, dir.path());
  EXPECT_EQ(a.status, 0) << a.err;
  // The new block goes after the cut bytes, which are not removed. The warning therefore gives the
  // old size, where the incomplete block begins.
  EXPECT_NE(a.out.find("Appending arc.velt at " + std::to_string(cut) + "\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("WARNING: arc.velt: incomplete block at " + std::to_string(before) + "\n"),
            std::string::npos) << a.out;

  const ToolResult d = runTool({"d", "arc", "out"}, dir.path());
  EXPECT_EQ(d.status, 1) << d.err;
  // The two files appended whole verify; the killed one does not. Its partial output may lie
  // between them, so the checks below compare the two ends.
  EXPECT_EQ(countOf(d.out, " OK\n"), 2) << d.out;
  EXPECT_NE(d.out.find("incomplete block at " + std::to_string(before) + "\n"), std::string::npos) << d.out;
  const std::string out = readFile(dir.file("out"));
  const std::string first = readFile(dir.file("first")), last = readFile(dir.file("last"));
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0);
}

}  // namespace
