// Encoder and Decoder: the arithmetic coder against itself on random probabilities,
// the framing of segments in both modes, the decoder's errors and skipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
using libvelt::Decoder;
using libvelt::Encoder;
using libvelt::VeltlMachine;

const std::string kZeros4("\0\0\0\0", 4);
const std::string kStoredHeader("\x07\x00\x00\x00\x00\x00\x00\x00\x00", 9);

std::string headerOfConfig(const std::string& config) {
  VeltlMachine hcomp, pcomp;
  libvelt::compileConfig(config.c_str(), nullptr, hcomp, pcomp, nullptr);
  StringSink sink;
  hcomp.writeHeader(&sink, false);
  return sink.bytes;
}

// How a coder's predictor runs: the process default, the interpreter, or generated
// code of one tier.
struct EngineChoice {
  libvelt::Engine engine = libvelt::Engine::Default;
  libvelt::CodeTier tier = libvelt::defaultCodeTier();
};
const EngineChoice kInterpreter{libvelt::Engine::Interpreted};

void choose(VeltlMachine& machine, libvelt::Predictor& predictor, EngineChoice choice) {
  machine.engine = choice.engine;
  predictor.setCodeTier(choice.tier);
}

// Called before each byte of a segment (its index within the segment) where bytes go
// one at a time, so that a test may set the predictor's state the same in every coder.
using BeforeByte = std::function<void(libvelt::Predictor&, size_t)>;

// Codes each string as one segment of a block, as the archive writer does; returns
// each segment's data field without the caller's four zero bytes.
// With runLength above 0 the bytes go through compressBytes, runLength at a time (the
// Avx2 tier then codes whole runs inside generated code).
std::vector<std::string> encodeSegments(const std::string& header,
                                        const std::vector<std::string>& segments,
                                        EngineChoice choice = {}, int runLength = 0,
                                        const BeforeByte& beforeByte = {}) {
  VeltlMachine machine;
  loadHeader(machine, header);
  Encoder encoder(&machine);
  choose(machine, encoder.predictor, choice);
  StringSink sink;
  encoder.out = &sink;
  encoder.init();
  std::vector<std::string> coded;
  for (const std::string& data : segments) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const int size = static_cast<int>(data.size());
    if (runLength == 0) {
      for (int i = 0; i < size; ++i) {
        if (beforeByte) beforeByte(encoder.predictor, static_cast<size_t>(i));
        encoder.compressByte(bytes[i]);
      }
    } else {
      for (int i = 0; i < size; i += runLength) {
        const int n = std::min(runLength, size - i);
        encoder.compressBytes(bytes + i, n, i + n < size ? bytes[i + n] : -1);
      }
    }
    encoder.compressByte(-1);
    coded.push_back(sink.bytes);
    sink.bytes.clear();
  }
  return coded;
}

// The next byte of a segment (-1 at its end) through decompressByte, or where runLength
// is above 0 through decompressBytes, runLength bytes at a time (the Avx2 tier then
// goes on from byte to byte inside generated code).
class SegmentReader {
public:
  SegmentReader(Decoder& decoder, int runLength) : decoder(decoder), run(runLength > 0 ? runLength : 0) {}
  int next() {
    if (run.empty()) return decoder.decompressByte();
    if (at == count) {
      if (ended) return -1;
      at = count = 0;
      ended = !decoder.decompressBytes(run.data(), static_cast<int>(run.size()), count);
      if (count == 0) return -1;
    }
    return run[at++];
  }

private:
  Decoder& decoder;
  std::vector<uint8_t> run;
  int at = 0, count = 0;
  bool ended = false;
};

// Decodes segments laid out as data, four zero bytes and the marker 0xFE each.
std::vector<std::string> decodeSegments(const std::string& header,
                                        const std::vector<std::string>& coded,
                                        EngineChoice choice = {}, int runLength = 0,
                                        const BeforeByte& beforeByte = {}) {
  std::string stream;
  for (const std::string& data : coded) stream += data + kZeros4 + "\xFE";
  VeltlMachine machine;
  loadHeader(machine, header);
  Decoder decoder(&machine);
  choose(machine, decoder.predictor, choice);
  StringSource in(stream);
  decoder.in = &in;
  decoder.init();
  std::vector<std::string> decoded;
  for (size_t i = 0; i < coded.size(); ++i) {
    std::string out;
    SegmentReader reader(decoder, runLength);
    for (int c;; out += static_cast<char>(c)) {
      if (beforeByte && runLength == 0) beforeByte(decoder.predictor, out.size());
      if ((c = reader.next()) < 0) break;
    }
    EXPECT_EQ(in.get(), 0xFE) << "segment " << i;
    decoded.push_back(out);
  }
  EXPECT_EQ(in.at, stream.size());
  return decoded;
}

// Length of the longest run of zero bytes.
size_t longestZeroRun(const std::string& data) {
  size_t longest = 0, run = 0;
  for (const char ch : data) {
    run = ch == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The models the seeded tests cycle through: the built-in levels and random configs.
std::string modelForSeed(uint32_t seed) {
  if (seed % 5 < 3) return builtInHeader(static_cast<int>(seed % 5) + 1);
  return headerOfConfig(randomConfig(seed));
}

// Segments for a seed: one to three, some empty, some long runs of one byte.
std::vector<std::string> segmentsForSeed(uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> segments;
  for (int i = 1 + gen() % 3; i > 0; --i) {
    switch (gen() % 4) {
      case 0: segments.push_back(""); break;
      case 1: segments.push_back(std::string(gen() % 3000, static_cast<char>(gen() % 2 ? 0 : 255))); break;
      case 2: segments.push_back(randomBytes(gen() % 2000, gen())); break;
      default: segments.push_back(patternedBytes(gen() % 6000, gen())); break;
    }
  }
  return segments;
}

// --- The bare coder: encodeBit and decodeBit on random probabilities ---

struct BitCase {
  const char* name;
  int pLow, pHigh;      // p16 drawn from this range
  bool againstOdds;     // code the less likely bit, which drives the range down fastest
};

class CoderBitsTest : public ::testing::TestWithParam<BitCase> {};

TEST_P(CoderBitsTest, DecodesWhatWasEncodedAndNeverWritesFourZeros) {
  const BitCase& bc = GetParam();
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 gen(seed);
    std::vector<int> bits, probs;
    for (int i = 0; i < 20000; ++i) {
      const int p16 = bc.pLow + static_cast<int>(gen() % static_cast<uint32_t>(bc.pHigh - bc.pLow + 1));
      const bool likelyOne = p16 >= 32768;
      const int bit = bc.againstOdds ? !likelyOne : static_cast<int>(gen() % 65536 < static_cast<uint32_t>(p16));
      probs.push_back(p16);
      bits.push_back(bit);
    }
    VeltlMachine encMachine;
    Encoder encoder(&encMachine);
    StringSink sink;
    encoder.out = &sink;
    for (size_t i = 0; i < bits.size(); ++i) encoder.encodeBit(bits[i], probs[i]);
    encoder.encodeBit(1, 0);
    EXPECT_EQ(encoder.high, 0xFFFFFFFFu);
    EXPECT_LT(longestZeroRun(sink.bytes), 4u) << bc.name << " seed " << seed;

    StringSource in(sink.bytes + kZeros4);
    VeltlMachine decMachine;
    Decoder decoder(&decMachine);
    decoder.in = &in;
    for (int i = 0; i < 4; ++i) decoder.codeValue = (decoder.codeValue << 8) | static_cast<uint32_t>(in.get());
    for (size_t i = 0; i < bits.size(); ++i)
      ASSERT_EQ(decoder.decodeBit(probs[i]), bits[i]) << bc.name << " seed " << seed << " bit " << i;
    EXPECT_EQ(decoder.decodeBit(0), 1);
    EXPECT_EQ(decoder.codeValue, 0u);
    EXPECT_EQ(in.at, in.bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Probabilities, CoderBitsTest,
                         ::testing::Values(BitCase{"any", 1, 65535, false},
                                           BitCase{"sure of one", 65000, 65535, false},
                                           BitCase{"sure of zero", 1, 500, false},
                                           BitCase{"wrong about one", 65535, 65535, true},
                                           BitCase{"wrong about zero", 1, 1, true},
                                           BitCase{"wrong either way", 1, 65535, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) if (ch == ' ') ch = '_';
                           return name;
                         });

// --- Modelled segments ---

// The end flag sets high = low; normalisation then writes the four bytes of low. Where
// low's lower bytes are zero, the shifts reach 0 early, low restarts at 1 and ends as
// a power of 256.
TEST(EncoderFraming, EndFlagWritesTheFourBytesOfLow) {
  const struct {
    uint32_t low, lowAfter;
  } cases[] = {{0x12345678, 1},      {0x12345600, 0x100}, {0x12340000, 0x10000},
               {0x12000000, 0x1000000}, {1, 1},           {0x100, 0x100},
               {0xFFFFFF01, 1},      {0x80000000, 0x1000000}};
  for (const auto& c : cases) {
    VeltlMachine machine;
    Encoder encoder(&machine);
    StringSink sink;
    encoder.out = &sink;
    encoder.low = c.low;
    encoder.encodeBit(1, 0);
    const std::string expected{static_cast<char>(c.low >> 24), static_cast<char>(c.low >> 16),
                               static_cast<char>(c.low >> 8), static_cast<char>(c.low)};
    EXPECT_EQ(hexOf(sink.bytes), hexOf(expected)) << std::hex << c.low;
    EXPECT_EQ(encoder.low, c.lowAfter) << std::hex << c.low;
    EXPECT_EQ(encoder.high, 0xFFFFFFFFu) << std::hex << c.low;
  }
}

TEST(EncoderFraming, EmptyLaterSegmentCodesOnlyTheEndFlag) {
  // After a segment with data, low ends as a power of 256; an empty segment writes its
  // four bytes and leaves it as it was, so further empty segments repeat them.
  const auto coded = encodeSegments(builtInHeader(2), {"first segment", "", ""});
  const std::vector<std::string> lowValues = {std::string("\0\0\0\1", 4), std::string("\0\0\1\0", 4),
                                              std::string("\0\1\0\0", 4), std::string("\1\0\0\0", 4)};
  EXPECT_NE(std::find(lowValues.begin(), lowValues.end(), coded[1]), lowValues.end()) << hexOf(coded[1]);
  EXPECT_EQ(hexOf(coded[2]), hexOf(coded[1]));
  const auto decoded = decodeSegments(builtInHeader(2), coded);
  EXPECT_EQ(decoded, (std::vector<std::string>{"first segment", "", ""}));
}

TEST(EncoderFraming, CodedDataNeverHoldsFourZeroBytes) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const auto coded = encodeSegments(modelForSeed(seed), segmentsForSeed(seed));
    for (size_t i = 0; i < coded.size(); ++i)
      EXPECT_LT(longestZeroRun(coded[i]), 4u) << "seed " << seed << " segment " << i;
  }
}

TEST(CoderRoundTrip, SeededModelsAndInputs) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const std::string header = modelForSeed(seed);
    const auto segments = segmentsForSeed(seed);
    const auto decoded = decodeSegments(header, encodeSegments(header, segments));
    ASSERT_EQ(decoded.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i)
      EXPECT_TRUE(decoded[i] == segments[i]) << "seed " << seed << " segment " << i;
  }
}

// Generated code of every tier (the Avx2 tier codes whole bytes inside it) writes
// the interpreter's bytes and decodes them.
class CoderEnginesTest : public ::testing::TestWithParam<libvelt::CodeTier> {
protected:
  void SetUp() override {
    if (!libvelt::codeTierSupported(GetParam())) GTEST_SKIP() << "this build or processor lacks the tier";
  }
};

TEST_P(CoderEnginesTest, GeneratedCodeCodesWhatTheInterpreterCodes) {
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const std::string header = modelForSeed(seed);
    const auto segments = segmentsForSeed(seed);
    const auto reference = encodeSegments(header, segments, kInterpreter);
    EXPECT_TRUE(encodeSegments(header, segments, generated) == reference) << "seed " << seed;
    EXPECT_TRUE(decodeSegments(header, reference, generated) == segments) << "seed " << seed;
    // In runs of bytes, each of a length that ends some runs inside a segment.
    const int runLength = 1 + static_cast<int>(seed * 37 % 2100);
    EXPECT_TRUE(encodeSegments(header, segments, generated, runLength) == reference)
        << "seed " << seed << ", runs of " << runLength;
    EXPECT_TRUE(decodeSegments(header, reference, generated, runLength) == segments)
        << "seed " << seed << ", runs of " << runLength;
  }
}

// H of one word for three components: every component's context is that word, and
// the encoder has no next contexts of its own length to fetch ahead from.
TEST_P(CoderEnginesTest, ContextsRepeatWhereHIsShorterThanTheComponentList) {
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  const std::string header = headerOfConfig(
      "comp 0 3 0 0 3\n  0 icm 6\n  1 isse 8 0\n  2 mix 6 0 2 16 255\n"
      "hcomp\n  c++ *c=a b=c a=0 hash b-- hash *d=a halt\nend\n");
  const std::vector<std::string> segments = {patternedBytes(5000, 3), randomBytes(700, 4)};
  const auto reference = encodeSegments(header, segments, kInterpreter);
  EXPECT_TRUE(encodeSegments(header, segments, generated) == reference);
  EXPECT_TRUE(encodeSegments(header, segments, generated, 1000) == reference);
  EXPECT_TRUE(decodeSegments(header, reference, generated) == segments);
  EXPECT_TRUE(decodeSegments(header, reference, generated, 1000) == segments);
}

// Incompressible bytes in one run: the encoder's run stops where its output buffer
// is near full, and the next run goes on from there.
TEST_P(CoderEnginesTest, ARunLongerThanTheOutputBufferHolds) {
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  const std::string header = builtInHeader(1);
  const std::vector<std::string> segments = {randomBytes(3 * libvelt::ByteCoding::kOutSize, 9)};
  const auto reference = encodeSegments(header, segments, kInterpreter);
  EXPECT_TRUE(encodeSegments(header, segments, generated, 1 << 20) == reference);
  EXPECT_TRUE(decodeSegments(header, reference, generated, 1 << 20) == segments);
}

// Before a third of the bytes every ISSE and mixer weight is set near one end of its
// range or anywhere in it, the same in every coder, so that their outputs often pass
// the ends of -2048..2047: the whole-byte code clamps them where the interpreter does.
TEST_P(CoderEnginesTest, OutputsClampWhereWeightsRunToTheirEnds) {
  const std::string header = headerOfConfig(
      "comp 0 0 0 0 7\n  0 const 0\n  1 const 255\n  2 isse 1 0\n  3 isse 1 1\n"
      "  4 mix 0 0 4 255 0\n  5 mix 1 0 4 40 255\n  6 mix2 0 4 5 255 0\n"
      "hcomp\n  c++ *c=a b=c a=0 hash *d=a halt\nend\n");
  const std::string data = patternedBytes(300, 5) + std::string(40, '\xFF') +
                           std::string(40, '\0') + patternedBytes(300, 6);
  auto steer = [](libvelt::Predictor& predictor, size_t at) {
    std::mt19937 rng(static_cast<uint32_t>(at));
    if (rng() % 3 != 0) return;
    auto near = [&](int32_t low, int32_t high, uint32_t within) {
      switch (rng() % 3) {
        case 0: return low + static_cast<int32_t>(rng() % within);
        case 1: return high - static_cast<int32_t>(rng() % within);
        default: return low + static_cast<int32_t>(rng() % static_cast<uint32_t>(high - low + 1));
      }
    };
    for (int i = 2; i < 7; ++i) {
      libvelt::Component& c = predictor.components[i];
      for (uint64_t k = 0; k < c.counters.size; ++k) c.counters[k] = static_cast<uint32_t>(near(-524288, 524287, 9000));
      for (uint64_t k = 0; k < c.weights16.size; ++k) c.weights16[k] = static_cast<uint16_t>(near(0, 65535, 3000));
    }
  };
  // Byte by byte, steered before each: the interpreter's bits, then the generated
  // code's whole bytes.
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  const auto reference = encodeSegments(header, {data}, kInterpreter, 0, steer);
  EXPECT_TRUE(encodeSegments(header, {data}, generated, 0, steer) == reference);
  EXPECT_TRUE(decodeSegments(header, reference, generated, 0, steer) == std::vector<std::string>{data});
}

// What a predictor holds between bytes, as text: every component's record, outputs
// and tables. CM and SSE keep the selected counter's index only up to the table size
// in the generated code, as the engine agreement compares them.
std::string predictorState(const libvelt::Predictor& predictor) {
  std::string state;
  const auto put = [&](uint64_t v) { state += std::to_string(static_cast<uint32_t>(v)) + ' '; };
  const auto& header = predictor.hcompMachine().header;
  const uint8_t* cp = &header[7];
  for (int i = 0; i < header[6]; ++i) {
    const libvelt::Component& r = predictor.component(i);
    const int type = cp[0];
    const bool counterIndex = type == libvelt::kCm || type == libvelt::kSse;
    put(counterIndex ? r.selected & (r.counters.size - 1) : r.selected);
    for (uint64_t v : {r.limit, r.aux, r.matchLength, r.matchOffset}) put(v);
    put(static_cast<uint32_t>(predictor.outputs[i]));
    for (uint64_t k = 0; k < r.counters.size; ++k) put(r.counters[k]);
    for (uint64_t k = 0; k < r.bytes.size; ++k) put(r.bytes[k]);
    for (uint64_t k = 0; k < r.weights16.size; ++k) put(r.weights16[k]);
    state += '|';
    cp += libvelt::componentLength[type];
  }
  return state;
}

// After every byte the whole-byte code leaves its records, outputs and tables as the
// interpreter does, coding and decoding: ICMs and an ISSE chain trained side by side,
// a MATCH between them, and the mixing stages.
TEST_P(CoderEnginesTest, RecordsBetweenBytesAreTheInterpreters) {
  const std::string header = headerOfConfig(
      "comp 3 4 0 0 8\n  0 icm 5\n  1 isse 5 0\n  2 isse 6 1\n  3 isse 6 2\n  4 match 6 8\n"
      "  5 icm 5\n  6 mix 3 0 6 24 255\n  7 sse 3 6 32 255\n"
      "hcomp\n  c++ *c=a b=c a=0 d= 0\n  hash *d=a b-- d++ hash *d=a b-- d++ hash *d=a b-- d++\n"
      "  hash *d=a b-- d++ hash *d=a d++ *d=0 d++ a=*c *d=a d++ *d=a halt\nend\n");
  const std::string data = patternedBytes(600, 7) + randomBytes(200, 8);
  const auto recorder = [](std::vector<std::string>& states) {
    return [&states](libvelt::Predictor& predictor, size_t) { states.push_back(predictorState(predictor)); };
  };
  std::vector<std::string> interpreted, encoded, decoded;
  const auto reference = encodeSegments(header, {data}, kInterpreter, 0, recorder(interpreted));
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  EXPECT_TRUE(encodeSegments(header, {data}, generated, 0, recorder(encoded)) == reference);
  EXPECT_TRUE(decodeSegments(header, reference, generated, 0, recorder(decoded)) == std::vector<std::string>{data});
  ASSERT_EQ(encoded.size(), interpreted.size());
  ASSERT_EQ(decoded.size(), interpreted.size() + 1);  // and once more where the end flag stops it
  for (size_t at = 0; at < interpreted.size(); ++at) {
    ASSERT_EQ(encoded[at], interpreted[at]) << "encoding, before byte " << at;
    ASSERT_EQ(decoded[at], interpreted[at]) << "decoding, before byte " << at;
  }
}

// A model large enough that the Avx2 decoder guesses each byte from its first nibble
// and runs hcomp on the guess early. Its hcomp may stop ("Bad VELTL opcode") on a
// letter that repeats the byte two back, which the data below never does but a guess
// often does: such a guess's run must leave no trace.
std::string guessingModel(bool stopsOnRepeat) {
  return std::string(
             "comp 4 3 0 0 12\n  0 icm 8\n  1 isse 8 0\n  2 isse 8 1\n  3 isse 8 2\n"
             "  4 isse 8 3\n  5 isse 8 4\n  6 isse 8 5\n  7 isse 8 6\n  8 isse 8 7\n"
             "  9 isse 8 8\n  10 isse 8 9\n  11 mix 4 0 11 24 255\nhcomp\n") +
         (stopsOnRepeat ? "  b=c b-- a==*b jf 5 a> 96 jf 1 error\n" : "") +
         "  c++ *c=a b=c a=0 d=0\n"
         "  hash *d=a d++ hash *d=a b-- d++ hash *d=a b-- d++ hash *d=a b-- d++\n"
         "  hash *d=a b-- d++ hash *d=a b-- d++ hash *d=a b-- d++ hash *d=a b-- d++\n"
         "  hash *d=a b-- d++ hash *d=a b-- d++ hash *d=a b-- d++ hash *d=a halt\nend\n";
}

// Letters in short phrases, never one equal to the byte two back. After "qb" comes
// "a" often enough to be guessed, so that after "ab" the guess is "a" too: a repeat.
std::string guessingData(size_t n, uint32_t seed) {
  static const char* const pieces[] = {"qba", "qba", "abb", "rab", "rab", "bar", "qbr"};
  std::mt19937 gen(seed);
  std::string data;
  while (data.size() < n) {
    for (const char* p = pieces[gen() % 7]; *p != 0; ++p)
      if (data.size() < 2 || data[data.size() - 2] != *p) data += *p;
  }
  return data;
}

TEST_P(CoderEnginesTest, AGuessWhoseHcompStopsLeavesNoTrace) {
  const std::string header = headerOfConfig(guessingModel(true));
  const std::vector<std::string> segments = {guessingData(20000, 1), guessingData(3000, 2)};
  const auto reference = encodeSegments(header, segments, kInterpreter);
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  EXPECT_TRUE(decodeSegments(header, reference, generated) == segments);
  for (int runLength : {1, 7, 1000, 1 << 20})
    EXPECT_TRUE(decodeSegments(header, reference, generated, runLength) == segments) << "runs of " << runLength;
}

// hcomp's registers, H and M, as text.
std::string hcompState(const VeltlMachine& m) {
  std::string state;
  for (uint32_t v : {m.a, m.b, m.c, m.d, static_cast<uint32_t>(m.f)}) state += std::to_string(v) + ' ';
  for (uint64_t k = 0; k < m.H.size; ++k) state += std::to_string(m.H[k]) + ' ';
  for (uint64_t k = 0; k < m.M.size; ++k) state += std::to_string(m.M[k]) + ' ';
  return state;
}

// A block start inside the coded data ends it, mostly inside a byte and often after a
// guess: the bytes before it and hcomp's state are the interpreter's. (The block
// start's first bytes are decoded as data too, so hcomp here runs on any byte.)
TEST_P(CoderEnginesTest, ABlockStartInsideAByteLeavesHcompAsTheInterpreterDoes) {
  const std::string header = headerOfConfig(guessingModel(false));
  const std::string data = guessingData(6000, 3);
  const std::string coded = encodeSegments(header, {data}, kInterpreter)[0];
  const auto decodeUpToTag = [&](size_t at, EngineChoice choice, int runLength) {
    StringSource in(coded.substr(0, at) + kTag + kMagic + coded.substr(at));
    VeltlMachine machine;
    loadHeader(machine, header);
    Decoder decoder(&machine);
    choose(machine, decoder.predictor, choice);
    decoder.in = &in;
    decoder.init();
    SegmentReader reader(decoder, runLength);
    std::string out;
    for (int c; (c = reader.next()) >= 0;) out += static_cast<char>(c);
    EXPECT_TRUE(decoder.blockStartSeen);
    return std::pair{out, hcompState(machine)};
  };
  const EngineChoice generated{libvelt::Engine::Generated, GetParam()};
  for (size_t at = 40; at < coded.size(); at += coded.size() / 23) {
    const auto reference = decodeUpToTag(at, kInterpreter, 0);
    const auto decoded = decodeUpToTag(at, generated, 1 << 20);
    EXPECT_TRUE(decoded.first == reference.first) << "tag at " << at;
    EXPECT_EQ(decoded.second, reference.second) << "tag at " << at;
  }
}

#if defined(__x86_64__) && !defined(_WIN32)
// Calls out of the generated code (the coded bytes' source, hcomp) may change every
// register that the convention gives the callee: these do, before the real call.
#define VELT_CLOBBER_VOLATILE()                                                          \
  asm volatile("mov $0x5a5a5a5a5a5a5a5a, %%r8\n\tmov %%r8, %%r9\n\tmov %%r8, %%r10\n\t"     \
               "mov %%r8, %%r11\n\tvmovq %%r8, %%xmm0\n\tvpbroadcastq %%xmm0, %%ymm0\n\t"     \
               "vmovdqa %%ymm0, %%ymm1\n\tvmovdqa %%ymm0, %%ymm2\n\tvmovdqa %%ymm0, %%ymm3\n\t"  \
               "vmovdqa %%ymm0, %%ymm4\n\tvmovdqa %%ymm0, %%ymm5"                              \
               ::: "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5")
VELT_MS_ABI int32_t clobberingHcomp(VeltlMachine* machine, uint32_t input) {
  VELT_CLOBBER_VOLATILE();
  return libvelt::runMachineCode(machine, input);
}
VELT_MS_ABI int32_t clobberingFetch(void* source) {
  VELT_CLOBBER_VOLATILE();
  return Decoder::fetchCoded(source);
}

// Whole bytes through generated code keep nothing in those registers across a call:
// decoding with both callees overwriting them gives the data back, on the models
// whose byte functions do most between calls (the guess calls hcomp within a byte).
TEST(CoderCalls, NothingWaitsInAVolatileRegisterAcrossACall) {
  if (!libvelt::codeTierSupported(libvelt::CodeTier::Avx2)) GTEST_SKIP() << "no Avx2 tier here";
  for (const std::string& header : {builtInHeader(2), builtInHeader(3), headerOfConfig(guessingModel(false))}) {
    const std::string data = guessingData(4000, 4) + patternedBytes(3000, 5);
    const std::string stream = encodeSegments(header, {data}, kInterpreter)[0] + kZeros4;
    VeltlMachine machine;
    loadHeader(machine, header);
    Decoder decoder(&machine);
    choose(machine, decoder.predictor, {libvelt::Engine::Generated, libvelt::CodeTier::Avx2});
    decoder.byteCoding().runHcomp = clobberingHcomp;
    decoder.byteCoding().fetch = clobberingFetch;
    StringSource in(stream);
    decoder.in = &in;
    decoder.init();
    SegmentReader reader(decoder, 1 << 20);
    std::string out;
    for (int c; (c = reader.next()) >= 0;) out += static_cast<char>(c);
    EXPECT_TRUE(out == data);
  }
}
#endif

// The decoder guesses only where the model is large enough to pay for it and hcomp can
// run on a guess and be put back: every run ends (no jump backwards), and it changes
// nothing but its registers, H and M.
TEST(DecoderGuess, OnlyWhereHcompCanBeUndoneAndTheModelIsLarge) {
  if (!libvelt::codeTierSupported(libvelt::CodeTier::Avx2)) GTEST_SKIP() << "no Avx2 tier here";
  const std::string large = guessingModel(false);
  const auto withHcomp = [&](const std::string& extra) {
    std::string config = large;
    config.insert(config.find("hcomp\n") + 6, extra);
    return config;
  };
  const struct {
    const char* name;
    std::string config;
    bool guesses;
  } cases[] = {
      {"the large model", large, true},
      {"level 3", "", true},
      {"level 2", "", true},
      {"level 1", "", false},
      {"a loop", withHcomp("  a=0 do a++ a< 3 while\n"), false},
      {"an output", withHcomp("  out\n"), false},
      {"an R register written", withHcomp("  r=a 5\n"), false},
      {"an R register read", withHcomp("  a=r 5\n"), true},
      {"H shorter than the component list", "comp 3 3 0 0 12" + large.substr(large.find('\n')), false},
  };
  for (const auto& c : cases) {
    const std::string header =
        c.config.empty() ? builtInHeader(c.name[6] - '0') : headerOfConfig(c.config);
    VeltlMachine machine;
    loadHeader(machine, header);
    libvelt::Predictor predictor(&machine);
    predictor.setCodeTier(libvelt::CodeTier::Avx2);
    predictor.init();
    predictor.predictGenerated();  // makes the code, and the guesses' memory with it
    EXPECT_EQ(predictor.guessMemory.size != 0, c.guesses) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, CoderEnginesTest,
                         ::testing::Values(libvelt::CodeTier::Baseline, libvelt::CodeTier::Avx2),
                         [](const auto& info) {
                           return info.param == libvelt::CodeTier::Avx2 ? "Avx2" : "Baseline";
                         });

// --- Stored mode ---

struct StoredCase {
  size_t size;
  std::vector<uint32_t> chunks;
};

class StoredChunksTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredChunksTest, ChunksAndRoundTrip) {
  const StoredCase& sc = GetParam();
  const std::string data = randomBytes(sc.size, static_cast<uint32_t>(sc.size));
  const auto coded = encodeSegments(kStoredHeader, {data, "x"});
  // Parse the chunk lengths, checking that each chunk holds the next bytes.
  std::vector<uint32_t> chunks;
  size_t at = 0, consumed = 0;
  while (at < coded[0].size()) {
    ASSERT_LE(at + 4, coded[0].size());
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(coded[0][at + i]);
    at += 4;
    chunks.push_back(n);
    EXPECT_TRUE(coded[0].compare(at, n, data, consumed, n) == 0);
    at += n;
    consumed += n;
  }
  EXPECT_EQ(chunks, sc.chunks);
  EXPECT_EQ(hexOf(coded[1]), "0000000178");  // the buffer starts empty for the next segment
  const auto decoded = decodeSegments(kStoredHeader, coded);
  EXPECT_TRUE(decoded[0] == data);
  EXPECT_EQ(decoded[1], "x");
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoredChunksTest,
                         ::testing::Values(StoredCase{0, {}}, StoredCase{1, {1}},
                                           StoredCase{65535, {65535}}, StoredCase{65536, {65536}},
                                           StoredCase{65537, {65536, 1}},
                                           StoredCase{200000, {65536, 65536, 65536, 3392}}));

TEST(StoredMode, ChunkCutShortEndsTheData) {
  VeltlMachine machine;
  loadHeader(machine, kStoredHeader);
  Decoder decoder(&machine);
  StringSource in(std::string("\0\0\0\x0A", 4) + "hello");
  decoder.in = &in;
  decoder.init();
  std::string out;
  for (int c; (c = decoder.decompressByte()) >= 0;) out += static_cast<char>(c);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(decoder.decompressByte(), -1);
}

TEST(StoredMode, OversizedChunkIsReadInPieces) {
  // Our writer never emits chunks above 65536 bytes, but the reader takes them.
  const std::string data = randomBytes(70000, 7);
  StringSource in(std::string("\0\x01\x11\x70", 4) + data + kZeros4 + "\xFE");
  VeltlMachine machine;
  loadHeader(machine, kStoredHeader);
  Decoder decoder(&machine);
  decoder.in = &in;
  decoder.init();
  std::string out;
  for (int c; (c = decoder.decompressByte()) >= 0;) out += static_cast<char>(c);
  EXPECT_TRUE(out == data);
  EXPECT_EQ(in.get(), 0xFE);
}

// --- Decoder errors ---

struct DecodeErrorCase {
  const char* name;
  bool stored;
  std::string data;  // the whole input after the segment header
  const char* message;
  bool readFails = false;  // reading past the data fails instead of ending
};

// An input whose reading fails after its bytes, as a file's can.
class FailingSource : public StringSource {
public:
  using StringSource::StringSource;
  int get() override {
    if (at == bytes.size()) libvelt::error("read failed");
    return StringSource::get();
  }
};

class DecoderErrorTest : public ::testing::TestWithParam<DecodeErrorCase> {};

// Through the interpreter and through generated code of every tier.
TEST_P(DecoderErrorTest, Fails) {
  const DecodeErrorCase& dc = GetParam();
  std::vector<EngineChoice> choices{kInterpreter};
  for (auto tier : {libvelt::CodeTier::Baseline, libvelt::CodeTier::Avx2})
    if (libvelt::codeTierSupported(tier)) choices.push_back({libvelt::Engine::Generated, tier});
  for (const EngineChoice& choice : choices) {
    SCOPED_TRACE(choice.engine == libvelt::Engine::Interpreted ? "interpreter"
                 : choice.tier == libvelt::CodeTier::Avx2      ? "Avx2"
                                                                : "Baseline");
    // Byte by byte, and in runs of bytes.
    for (const int runLength : {0, 64}) {
      VeltlMachine machine;
      loadHeader(machine, dc.stored ? kStoredHeader : builtInHeader(1));
      Decoder decoder(&machine);
      choose(machine, decoder.predictor, choice);
      StringSource plain(dc.data);
      FailingSource failing(dc.data);
      decoder.in = dc.readFails ? &failing : &plain;
      decoder.init();
      SegmentReader reader(decoder, runLength);
      EXPECT_VELT_ERROR(while (reader.next() >= 0) {}, dc.message) << "runs of " << runLength;
    }
  }
}

std::vector<DecodeErrorCase> decoderErrorCases() {
  const std::string coded = encodeSegments(builtInHeader(1), {"some bytes to decode"})[0];
  return {
      {"trailer_not_zero", false, coded + std::string("\0\0\0\x01", 4), "decoding end of stream"},
      {"truncated_data", false, coded.substr(0, coded.size() - 3), "unexpected end of file"},
      {"empty_input", false, "", "unexpected end of file"},
      {"three_bytes", false, std::string("\x12\x34\x56", 3), "unexpected end of file"},
      {"code_below_range", false, kZeros4, "archive corrupted"},
      // The code value falls below the range within the first byte.
      {"code_leaves_range", false, std::string("\x01\0\0\0\0\0\0\0\0\0", 10), "archive corrupted"},
      {"read_fails", false, coded.substr(0, coded.size() - 3), "read failed", true},
      {"stored_length_cut", true, std::string("\0\0", 2), "unexpected end of input"},
      {"stored_empty_input", true, "", "unexpected end of input"},
  };
}

INSTANTIATE_TEST_SUITE_P(Inputs, DecoderErrorTest, ::testing::ValuesIn(decoderErrorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Skipping ---

struct SkipCase {
  const char* name;
  std::string header;
};

class SkipSegmentTest : public ::testing::TestWithParam<SkipCase> {};

// Every segment is skipped in turn, from a fresh decoder (first segment) or after
// decoding the ones before it, and after decoding part of it.
TEST_P(SkipSegmentTest, FindsTheEndMarker) {
  const std::string& header = GetParam().header;
  const std::vector<std::string> segments = {patternedBytes(140000, 3), "", "tiny",
                                             std::string(5000, '\0')};
  const auto coded = encodeSegments(header, segments);
  const int markers[] = {format::kEndWithoutDigest, format::kEndWithDigest, format::kEndWithoutDigest,
                         format::kEndWithDigest};
  std::string stream;
  for (size_t i = 0; i < coded.size(); ++i) stream += coded[i] + kZeros4 + static_cast<char>(markers[i]);
  for (size_t skipAt = 0; skipAt < segments.size(); ++skipAt) {
    for (const int partial : {0, 1, 70000}) {
      VeltlMachine machine;
      loadHeader(machine, header);
      Decoder decoder(&machine);
      StringSource in(stream);
      decoder.in = &in;
      if (skipAt > 0 || partial > 0) decoder.init();
      for (size_t i = 0; i < skipAt; ++i) {
        while (decoder.decompressByte() >= 0) {}
        ASSERT_EQ(in.get(), markers[i]);
      }
      for (int k = 0; k < partial && static_cast<size_t>(k) < segments[skipAt].size(); ++k)
        ASSERT_EQ(decoder.decompressByte(), static_cast<uint8_t>(segments[skipAt][k]));
      EXPECT_EQ(decoder.skipSegment(), markers[skipAt]) << "segment " << skipAt << " after " << partial;
      size_t rest = 0;
      for (size_t i = skipAt + 1; i < coded.size(); ++i) rest += coded[i].size() + 5;
      EXPECT_EQ(in.bytes.size() - in.at, rest);
    }
  }
}

TEST_P(SkipSegmentTest, EndOfInputGivesMinusOne) {
  const std::string& header = GetParam().header;
  const std::string coded = encodeSegments(header, {patternedBytes(3000, 4)})[0];
  for (const std::string& input : {coded, coded + kZeros4, std::string("")}) {
    VeltlMachine machine;
    loadHeader(machine, header);
    Decoder decoder(&machine);
    StringSource in(input);
    decoder.in = &in;
    EXPECT_EQ(decoder.skipSegment(), -1) << input.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SkipSegmentTest,
                         ::testing::Values(SkipCase{"modelled", builtInHeader(1)},
                                           SkipCase{"stored", kStoredHeader}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
