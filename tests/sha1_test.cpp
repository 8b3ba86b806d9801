/*
 * Checks the SHA-1 hasher against outside references: the system's sha1sum for generated messages
 * and fixed digests for well-known ones. Messages go in through put or write, which share one
 * running count and block state. result() pads, finishes and resets, so a hasher can be used again
 * at once. The last test bypasses the hasher and calls the block functions directly, comparing
 * each form the processor supports with the portable one.
 */
#include "support/velt_test.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

#include "libvelt/sha1.h"
#include "libvelt/sha1/sha1_blocks.h"
#include "libvelt/x86/cpu_features.h"

using libvelt::Sha1;
using velttest::TempDir;

namespace {

// Reads exactly 20 bytes and writes the high half of each first, so 0xa9 becomes "a9", the form
// sha1sum prints.
std::string hex(const uint8_t* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 20; ++i) {
    s += digits[digest[i] >> 4];
    s += digits[digest[i] & 15];
  }
  return s;
}

// Feeds the message through put alone, which lets the write() test use it as an independent
// reference. hex copies the digest into a string before the local hasher goes out of scope.
std::string digestOf(const std::string& data) {
  Sha1 sha1;
  for (char c : data) sha1.put(static_cast<uint8_t>(c));
  return hex(sha1.result());
}

// Digests of the named files by the system's sha1sum, one process for all of them.
std::vector<std::string> sha1sum(const std::vector<std::string>& paths) {
  std::vector<std::string> argv{"/usr/bin/sha1sum"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const velttest::ToolResult r = velttest::runProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> digests;
  std::istringstream lines(r.out);
  // Each output line starts with 40 hex digits, followed by the file name. Lines come in argument
  // order, so digests[i] belongs to paths[i].
  for (std::string line; std::getline(lines, line);) digests.push_back(line.substr(0, 40));
  // This check does not stop the test, so callers assert the size again before they index the
  // result.
  EXPECT_EQ(digests.size(), paths.size());
  return digests;
}

}  // namespace

TEST(Sha1, MatchesSha1sumAroundThePaddingBoundaries) {
  // 55 bytes leave room for the length in the same block; 56 to 63 need a second one.
  TempDir dir;
  // With the 0x80 byte and the 8-byte length, 55 bytes fill one block exactly: 55 + 1 + 8 = 64.
  // 119 and 120 repeat that edge one block later.
  std::vector<size_t> sizes{0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
  std::vector<std::string> paths, data;
  for (size_t n : sizes) {
    data.push_back(velttest::randomBytes(n, static_cast<uint32_t>(n) + 1));
    paths.push_back(dir.file(std::to_string(n) + ".bin"));
    velttest::writeFile(paths.back(), data.back());
  }
  const std::vector<std::string> expected = sha1sum(paths);
  ASSERT_EQ(expected.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(digestOf(data[i]), expected[i]) << sizes[i] << " bytes";
}

TEST(Sha1, MatchesSha1sumOnSeededRandomMessages) {
  TempDir dir;
  std::mt19937 gen(20240601);
  std::vector<std::string> paths, data;
  for (int i = 0; i < 200; ++i) {
    // The first 150 messages stay below 300 bytes to hit many block offsets; the last 50 can run
    // to thousands of blocks.
    const size_t n = i < 150 ? gen() % 300 : gen() % 200000;
    data.push_back(velttest::randomBytes(n, gen()));
    paths.push_back(dir.file(std::to_string(i) + ".msg"));
    velttest::writeFile(paths.back(), data.back());
  }
  const std::vector<std::string> expected = sha1sum(paths);
  ASSERT_EQ(expected.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(digestOf(data[i]), expected[i]) << data[i].size() << " bytes";
}

TEST(Sha1, KnownDigests) {
  EXPECT_EQ(digestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks, so the padding gets a block of its own.
  EXPECT_EQ(digestOf(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, BitCountCarriesIntoTheHighWord) {
  // 2^29 bytes are 2^32 bits: the low count wraps to 0 exactly at the last byte.
  Sha1 sha1;
  const uint64_t n = uint64_t(1) << 29;
  for (uint64_t i = 0; i < n; ++i) sha1.put(0);
  EXPECT_EQ(sha1.bitsLow, 0u);
  EXPECT_EQ(sha1.bitsHigh, 1u);
  // size() has to join both words: (1 * 2^32 + 0) / 8 = 2^29.
  EXPECT_EQ(sha1.size(), n);
  sha1.put(0);
  EXPECT_EQ(sha1.size(), n + 1);
  // Piping from head avoids writing a 512 MiB file. The status is that of sha1sum, the last
  // command in the pipe.
  const velttest::ToolResult reference = velttest::runProgram(
      {"/bin/sh", "-c", "head -c " + std::to_string(n + 1) + " /dev/zero | sha1sum"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(hex(sha1.result()), reference.out.substr(0, 40));
}

TEST(Sha1, ResultResetsForTheNextDigest) {
  Sha1 sha1;
  for (int c : {'a', 'b', 'c', 'd', 'e'}) sha1.put(c);
  EXPECT_EQ(sha1.size(), 5u);
  // The pointer refers to storage that the next result() overwrites, so first is compared before
  // second is taken.
  const uint8_t* first = sha1.result();
  EXPECT_EQ(sha1.size(), 0u);
  EXPECT_EQ(hex(first), digestOf("abcde"));
  const uint8_t* second = sha1.result();
  EXPECT_EQ(second, first);  // the same storage, now holding the empty digest
  EXPECT_EQ(hex(second), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Leftover words of an earlier message do not leak into the next one.
  for (char c : std::string(70, 'z')) sha1.put(c);
  // 70 bytes are one full block and 6 more, so the hasher has both compressed a block and held a
  // partial one before this reset.
  sha1.result();
  for (int c : {'a', 'b', 'c'}) sha1.put(c);
  EXPECT_EQ(hex(sha1.result()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, PutUsesTheLowEightBits) {
  Sha1 sha1;
  // The low bytes are 0x61, 0x62 and 0x63; for the negative value, 256 - 158 = 98 = 0x62.
  for (int c : {0x161, -0x9E, 0x7FFFFF63}) sha1.put(c);  // 'a', 'b', 'c'
  EXPECT_EQ(hex(sha1.result()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// write() must equal put() of every byte, wherever the pieces start and end: inside a
// block, on a boundary, or spanning several blocks.
TEST(Sha1, WriteInPiecesEqualsPutByByte) {
  std::mt19937 gen(77);
  for (int round = 0; round < 60; ++round) {
    const std::string data = velttest::randomBytes(gen() % 5000, gen());
    Sha1 pieces;
    for (size_t at = 0; at < data.size();) {
      // Every third round uses 64-byte pieces, which keep to block boundaries. The others take 0
      // to 299 bytes; an empty piece must change nothing, and the loop simply draws again.
      const size_t n = std::min<size_t>(data.size() - at, round % 3 == 0 ? 64 : gen() % 300);
      pieces.write(reinterpret_cast<const uint8_t*>(data.data()) + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.size(), data.size());
    ASSERT_EQ(hex(pieces.result()), digestOf(data)) << data.size() << " bytes";
  }
  Sha1 million;
  const std::string a(1000000, 'a');
  million.write(reinterpret_cast<const uint8_t*>(a.data()), a.size());
  EXPECT_EQ(hex(million.result()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The block functions of each form this machine can run, against each other on seeded
// random blocks and on the one-block digest of "abc".
TEST(Sha1, EveryCompressionFormGivesTheSameState) {
  std::vector<std::pair<const char*, libvelt::Sha1Blocks>> forms{{"portable", libvelt::sha1BlocksPortable}};
  // Running these instructions on a processor without them would end the test with an illegal
  // instruction.
  if (libvelt::x86::cpuFeatures().sha) forms.emplace_back("SHA instructions", libvelt::x86::sha1BlocksShaExtensions);
  else std::printf("no SHA instructions here: only the portable form is tested\n");
  // The padded block is built by hand, since block functions do no padding: message, 0x80, zeros,
  // then the big-endian bit count, where 24 fits in the last byte.
  uint8_t abc[64] = {'a', 'b', 'c', 0x80};
  abc[63] = 24;  // the length in bits
  std::mt19937 gen(4242);
  const std::string random = velttest::randomBytes(64 * 37, 99);
  for (const auto& [name, blocks] : forms) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    blocks(h, abc, 1);
    // The first and last state words are the first and last eight digits of the digest of "abc".
    EXPECT_EQ(h[0], 0xa9993e36u) << name;
    EXPECT_EQ(h[4], 0x9cd0d89du) << name;
    uint32_t state[5], expected[5];
    // Both runs start from the same random state; 37 blocks in one call also check that state
    // carries from block to block.
    for (int k = 0; k < 5; ++k) state[k] = expected[k] = static_cast<uint32_t>(gen());
    blocks(state, reinterpret_cast<const uint8_t*>(random.data()), 37);
    libvelt::sha1BlocksPortable(expected, reinterpret_cast<const uint8_t*>(random.data()), 37);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(state[k], expected[k]) << name << " word " << k;
  }
}
