// Shared by the coder, post-processor and archive writer tests: in-memory streams,
// random models as config text, and a block decoder built directly on Decoder and
// PostProcessor.
#ifndef VELT_TEST_CODING_FIXTURES_H
#define VELT_TEST_CODING_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libvelt/archive/compressor_impl.h"
#include "libvelt/archive/decompressor_impl.h"
#include "libvelt/archive/format.h"
#include "libvelt/coder.h"
#include "libvelt/libvelt.h"
#include "libvelt/machine.h"
#include "libvelt/postprocessor.h"
#include "libvelt/predictor.h"
#include "support/random_model.h"
#include "support/velt_test.h"

namespace velttest {

namespace format = libvelt::format;

// The locator tag and the magic as strings, for building and checking archives.
inline const std::string kTag(reinterpret_cast<const char*>(format::kLocatorTag), format::kLocatorTagSize);
inline const std::string kMagic(reinterpret_cast<const char*>(format::kMagic), format::kMagicSize);

// Collects written bytes; remembers the size of every write call.
class StringSink : public libvelt::Writer {
public:
  void put(int c) override { bytes += static_cast<char>(c & 255); }
  void write(const char* buf, int n) override {
    writeSizes.push_back(n);
    bytes.append(buf, static_cast<size_t>(n));
  }
  std::string bytes;
  std::vector<int> writeSizes;
};

// Reads a string and then reports the end of the input.
class StringSource : public libvelt::Reader {
public:
  explicit StringSource(std::string data) : bytes(std::move(data)) {}
  int get() override { return at < bytes.size() ? static_cast<uint8_t>(bytes[at++]) : -1; }
  std::string bytes;
  size_t at = 0;
};

inline std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char ch : bytes) {
    hex += digits[(ch >> 4) & 15];
    hex += digits[ch & 15];
  }
  return hex;
}

inline std::string sha1Of(const std::string& data) {
  libvelt::Sha1 sha1;
  for (const char ch : data) sha1.put(static_cast<uint8_t>(ch));
  const uint8_t* digest = sha1.result();
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

// The built-in header of a level as raw bytes (length field included).
inline std::string builtInHeader(int level) {
  const uint8_t* p = libvelt::builtInModels;
  for (int i = 1; i < level; ++i) p += libvelt::le16(p) + 2;
  return std::string(reinterpret_cast<const char*>(p), libvelt::le16(p) + 2);
}

// Loads a raw header into a machine.
inline void loadHeader(libvelt::VeltlMachine& machine, const std::string& header) {
  StringSource source(header);
  machine.readHeader(&source);
}

// A random valid model as config text: up to eight components of every type, each
// reading only earlier ones, on contexts that hash a growing number of recent bytes.
inline std::string randomConfig(uint32_t seed, const char* pcomp = nullptr) {
  RandomModel model(seed);
  const int n = 1 + model.below(8);
  std::string text = "comp 4 4 0 0 " + std::to_string(n) + "\n";
  text += RandomModel::componentLines(model.components(n, 14));
  // Component i gets a hash of the last i + 1 bytes (M keeps the last 16).
  text += "hcomp\n  c++ *c=a b=c a=0\n";
  for (int i = 0; i < n; ++i) {
    text += "  d= ";
    text += std::to_string(i);
    text += " hash *d=a b--\n";
  }
  text += "  halt\n";
  if (pcomp != nullptr)
    text += std::string("pcomp ;\n") + pcomp + "\nend\n";
  else
    text += "end\n";
  return text;
}

// A pcomp program that outputs each byte XORed with 90.
constexpr const char* kXorPcomp = "a> 255 ifnot a^= 90 out endif halt";
// One that outputs each byte unchanged.
constexpr const char* kIdentityPcomp = "a> 255 ifnot out endif halt";

// Random data that models can learn from: runs, repeats, text-like and noise.
inline std::string patternedBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) {
    switch (gen() % 4) {
      case 0: s.append(gen() % 300, static_cast<char>(gen() % 3 == 0 ? 0 : gen())); break;
      case 1: if (!s.empty()) { const size_t from = gen() % s.size(); s += s.substr(from, gen() % 200); } break;
      case 2: for (int i = gen() % 200; i > 0; --i) s += static_cast<char>('a' + gen() % 26); break;
      default: for (int i = gen() % 100; i > 0; --i) s += static_cast<char>(gen()); break;
    }
  }
  s.resize(n);
  return s;
}

struct DecodedSegment {
  std::string name, comment, output;
  int marker = 0;      // format::kEndWithDigest or kEndWithoutDigest
  std::string digest;  // the stored digest after kEndWithDigest
};

// Decodes one block (magic first, no locator tag) with the Decoder and the
// PostProcessor, as the archive reader will; skip[i] skips segment i's data instead.
inline std::vector<DecodedSegment> decodeBlock(const std::string& block,
                                               const std::vector<bool>& skip = {}) {
  StringSource in(block);
  EXPECT_EQ(block.substr(0, format::kMagicSize), kMagic);
  in.at = format::kMagicSize + 2;  // past the level and type bytes
  libvelt::VeltlMachine hcomp;
  hcomp.readHeader(&in);
  libvelt::Decoder decoder(&hcomp);
  decoder.in = &in;
  libvelt::PostProcessor post;
  StringSink out;
  post.pcomp.output = &out;
  std::vector<DecodedSegment> segments;
  bool first = true;
  for (int c; (c = in.get()) != format::kBlockEnd;) {
    EXPECT_EQ(c, format::kSegmentStart) << "segment start at " << in.at - 1;
    if (c != format::kSegmentStart) break;
    DecodedSegment seg;
    while ((c = in.get()) > 0) seg.name += static_cast<char>(c);
    while ((c = in.get()) > 0) seg.comment += static_cast<char>(c);
    EXPECT_EQ(in.get(), 0) << "reserved byte";
    if (segments.size() < skip.size() && skip[segments.size()]) {
      seg.marker = decoder.skipSegment();
    } else {
      if (first) {
        decoder.init();
        post.init(hcomp.header[4], hcomp.header[5]);
        while (!post.ready()) post.feed(decoder.decompressByte());
        first = false;
      }
      do {
        c = decoder.decompressByte();
        post.feed(c);
      } while (c >= 0);
      seg.marker = in.get();
    }
    seg.output = out.bytes;
    out.bytes.clear();
    if (seg.marker == format::kEndWithDigest)
      for (int i = 0; i < format::kDigestSize; ++i) seg.digest += static_cast<char>(in.get());
    segments.push_back(seg);
  }
  EXPECT_EQ(in.at, block.size()) << "bytes after the end of block";
  return segments;
}

}  // namespace velttest

#endif
