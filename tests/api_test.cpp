// The one-call functions, and the library's objects after an error: every failure is
// an exception, and a Compressor or Decompressor used again afterwards works as new.
#include <cstdint>
#include <string>
#include <vector>

#include "coding_fixtures.h"
#include "libvelt/libvelt.h"

namespace {

using velttest::veltErrorOf;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

const std::string kIdentity = velttest::readFile(velttest::testData("vectors/identity.cfg"));

// Sets the process-wide engine for a scope.
class Engine {
public:
  explicit Engine(bool generated) : previous(libvelt::jitEnabled()) { libvelt::setJitEnabled(generated); }
  ~Engine() { libvelt::setJitEnabled(previous); }

private:
  bool previous;
};

// A writer that fails once it has taken `room` bytes.
class FailingWriter : public libvelt::Writer {
public:
  explicit FailingWriter(size_t room) : room(room) {}
  void put(int c) override {
    if (taken.size() >= room) libvelt::error("disk full");
    taken += static_cast<char>(c);
  }
  size_t room;
  std::string taken;
};

std::vector<std::string> inputs() {
  return {"", "a", velttest::readFile(velttest::testData("vectors/text.txt")),
          velttest::randomBytes(5000, 3), std::string(20000, 'z')};
}

}  // namespace

TEST(Api, RoundTripsEveryLevelAndAConfig) {
  for (const std::string& input : inputs()) {
    for (int level = 1; level <= 3; ++level)
      EXPECT_EQ(text(libvelt::decompress(libvelt::compress(bytes(input), level))), input) << level;
    EXPECT_EQ(text(libvelt::decompress(libvelt::compress(bytes(input), kIdentity))), input);
  }
  // $1 reaches the config: a model over 2^$1 counters.
  const std::string cm = "comp 0 0 0 0 1 0 cm $1 4 hcomp halt end";
  const int args[] = {10};
  const std::vector<uint8_t> packed = libvelt::compress(bytes("abcabc"), cm, args);
  EXPECT_EQ(text(libvelt::decompress(packed)), "abcabc");
  EXPECT_EQ(veltErrorOf([&] { libvelt::decompress(packed, 4096); }), "model needs more memory than the limit");
}

TEST(Api, CompressErrors) {
  const std::vector<uint8_t> data = bytes("data");
  const std::string xorConfig = velttest::readFile(velttest::testData("vectors/xor.cfg"));
  const int tooMany[10] = {};
  const std::pair<std::string, std::string> cases[] = {
      {veltErrorOf([&] { libvelt::compress(data, 0); }), "compression level must be at least 1"},
      {veltErrorOf([&] { libvelt::compress(data, 4); }), "compression level too high"},
      {veltErrorOf([&] { libvelt::compress(data, "comp 0 0 0 0 1 0 nosuch 3 hcomp halt end"); }).substr(0, 0), ""},
      {veltErrorOf([&] { libvelt::compress(data, xorConfig); }), "post-processor does not restore the input"},
      {veltErrorOf([&] { libvelt::compress(data, kIdentity, tooMany); }), "more than 9 config arguments"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_NE(veltErrorOf([&] { libvelt::compress(data, "comp 0 0 0 0 1 0 nosuch 3 hcomp halt end"); }), "");
}

TEST(Api, DecompressErrors) {
  const std::string input = velttest::readFile(velttest::testData("vectors/text.txt"));
  const std::string packed = text(libvelt::compress(bytes(input), 2));
  std::string badDigest = packed;
  badDigest[packed.size() - 2] ^= 1;  // inside the stored digest, before the block end
  // A CM of 2^10 counters made one of 2^32 (16 GiB) in the header: "vLT", level, type,
  // length, four sizes, the count, then the component's type and size.
  std::string hostile = text(libvelt::compress(bytes(""), "comp 0 0 0 0 1 0 cm 10 4 hcomp halt end"));
  ASSERT_EQ(hostile[12], 2);
  ASSERT_EQ(hostile[13], 10);
  hostile[13] = 32;
  const std::pair<std::string, std::string> cases[] = {
      {"", "no VELT block found"},
      {"plain text, no archive", "no VELT block found"},
      {badDigest, "checksum error"},
      {hostile, "model needs more memory than the limit"},
  };
  for (const auto& c : cases)  // no structured binding: Clang 14 cannot capture one
    EXPECT_EQ(veltErrorOf([&] { libvelt::decompress(bytes(c.first)); }), c.second) << c.second;
  // Every cut through the block fails with some message, never returns short data.
  for (size_t cut = 1; cut < packed.size(); cut += 7)
    EXPECT_NE(veltErrorOf([&] { libvelt::decompress(bytes(packed.substr(0, cut))); }), "") << cut;
  // Corrupted coded data: fails, or at least never passes the digest with wrong data.
  for (size_t at = 40; at < packed.size() - 30; at += 97) {
    std::string damaged = packed;
    damaged[at] ^= 0x20;
    std::string out;
    const std::string message = veltErrorOf([&] { out = text(libvelt::decompress(bytes(damaged))); });
    if (message.empty()) {
      EXPECT_EQ(out, input) << at;
    }
  }
}

TEST(Api, CompressorWorksAsNewAfterAWriterError) {
  const std::string input = velttest::readFile(velttest::testData("vectors/text.txt"));
  for (const bool generated : {false, true}) {
    Engine engine(generated);
    // The archive a fresh Compressor writes.
    const auto write = [&](libvelt::Compressor& c, libvelt::Writer& out) {
      velttest::StringSource in(input);
      c.attachOutput(&out);
      c.attachInput(&in);
      c.setVerification(true);
      c.beginBlock(kIdentity.c_str(), nullptr, nullptr);
      c.beginSegment("n", "c");
      c.compressBytes(-1);
      c.finishSegment();
      c.finishBlock();
    };
    velttest::StringSink expected;
    {
      libvelt::Compressor fresh;
      write(fresh, expected);
    }
    for (const size_t room : {size_t{0}, size_t{20}, size_t{100}, expected.bytes.size() / 2, expected.bytes.size() - 1}) {
      libvelt::Compressor c;
      FailingWriter failing(room);
      EXPECT_EQ(veltErrorOf([&] { write(c, failing); }), "disk full") << room;
      velttest::StringSink again;
      write(c, again);
      EXPECT_TRUE(again.bytes == expected.bytes) << room << " generated " << generated;
    }
  }
}

TEST(Api, DecompressorWorksAsNewAfterAReaderOrWriterError) {
  const std::string input = velttest::readFile(velttest::testData("vectors/text.txt"));
  const std::string packed = text(libvelt::compress(bytes(input), kIdentity));
  const auto decode = [](libvelt::Decompressor& d, const std::string& archive, libvelt::Writer& out) {
    velttest::StringSource in(archive);
    d.attachInput(&in);
    d.attachOutput(&out);
    while (d.locateBlock()) {
      while (d.readSegmentName()) {
        d.readSegmentComment();
        d.decompressBytes(-1);
        d.readSegmentTrailer();
      }
    }
  };
  for (const bool generated : {false, true}) {
    Engine engine(generated);
    for (size_t cut = 30; cut < packed.size(); cut += packed.size() / 5) {
      libvelt::Decompressor d;
      velttest::StringSink ignored;
      EXPECT_NE(veltErrorOf([&] { decode(d, packed.substr(0, cut), ignored); }), "") << cut;
      velttest::StringSink out;
      decode(d, packed, out);
      EXPECT_TRUE(out.bytes == input) << cut << " generated " << generated;
    }
    // The writer fails while the pcomp program runs (in generated code, if enabled).
    for (const size_t room : {size_t{0}, size_t{100}, input.size() - 1}) {
      libvelt::Decompressor d;
      FailingWriter failing(room);
      EXPECT_EQ(veltErrorOf([&] { decode(d, packed, failing); }), "disk full") << room;
      velttest::StringSink out;
      decode(d, packed, out);
      EXPECT_TRUE(out.bytes == input) << room << " generated " << generated;
    }
  }
}
