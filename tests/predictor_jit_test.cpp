// The predictor's generated code: the bytes of the block for small models, its failure
// messages, and the generated engine against the interpreted one on many random models,
// every probability and every component record compared.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libvelt/machine.h"
#include "libvelt/predictor.h"
#include "support/random_model.h"
#include "support/velt_test.h"

using libvelt::Component;
using libvelt::Predictor;
using libvelt::VeltlMachine;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kHalt = 56;

// Places a header with the component list (n entries) and an hcomp of just "halt"
// into the machine. The tests set the contexts themselves.
void loadHeader(VeltlMachine& m, const Bytes& list, int n) {
  const int compEnd = 7 + static_cast<int>(list.size()) + 1;
  const int headerLength = compEnd - 2 + 2;
  m.header.resize(static_cast<uint64_t>(headerLength) + 300);
  m.header[0] = static_cast<uint8_t>(headerLength & 255);
  m.header[1] = static_cast<uint8_t>(headerLength >> 8);
  m.header[6] = static_cast<uint8_t>(n);
  for (size_t k = 0; k < list.size(); ++k) m.header[7 + k] = list[k];
  m.compEnd = compEnd;
  m.progStart = compEnd + 128;
  m.header[m.progStart] = kHalt;
  m.progEnd = m.progStart + 2;
}

int countEntries(const Bytes& list) {
  int n = 0;
  for (size_t q = 0; q < list.size(); q += static_cast<size_t>(libvelt::componentLength[list[q]]))
    ++n;
  return n;
}

bool contains(const Bytes& code, const Bytes& pattern, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, code.size());
  if (to < from + pattern.size()) return false;
  return std::search(code.begin() + static_cast<long>(from), code.begin() + static_cast<long>(to),
                     pattern.begin(), pattern.end()) != code.begin() + static_cast<long>(to);
}

// The byte layout of the baseline tier.
class GeneratedCodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!libvelt::jitSupported()) GTEST_SKIP() << "no code generator in this build";
    predictor.setCodeTier(libvelt::CodeTier::Baseline);
  }

  // The block generated for the component list, through a writable buffer.
  Bytes generate(const Bytes& list) {
    loadHeader(machine, list, countEntries(list));
    predictor.init();
    libvelt::allocx(predictor.code, 1 << 20);
    const int size = predictor.generateCode();
    Bytes code(predictor.code.address, predictor.code.address + std::min(size, 1 << 20));
    libvelt::allocx(predictor.code, 0);
    return code;
  }
  // Offset of the update function, from the jump at offset 5.
  static size_t updateStart(const Bytes& code) {
    uint32_t rel;
    std::memcpy(&rel, &code[6], 4);
    return rel + 10;
  }

  velttest::ErrorTrap trap;
  VeltlMachine machine;
  Predictor predictor{&machine};
};

TEST_F(GeneratedCodeTest, OneConstantGivesTheSmallestBlock) {
  const Bytes code = generate({libvelt::kConst, 200});
  ASSERT_EQ(code.size(), 56u);
  const Bytes entry = {0xE9, 5, 0, 0, 0, 0xE9, 31, 0, 0, 0, 0x53, 0x55, 0x56, 0x57, 0x48, 0x89, 0xCF};
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), code.begin()));
  ASSERT_EQ(updateStart(code), 41u);
  const Bytes update = {0x53, 0x55, 0x56, 0x57, 0x48, 0x89, 0xCF, 0x48, 0x89, 0xD5,
                        0x5F, 0x5E, 0x5D, 0x5B, 0xC3};
  EXPECT_TRUE(std::equal(update.begin(), update.end(), code.begin() + 41));
  const Bytes epilogue = {0x5F, 0x5E, 0x5D, 0x5B, 0xC3};
  EXPECT_TRUE(std::equal(epilogue.begin(), epilogue.end(), code.begin() + 36));
}

TEST_F(GeneratedCodeTest, BytesBeyondTheCapacityAreCountedButNotStored) {
  loadHeader(machine, {libvelt::kConst, 128, libvelt::kCm, 4, 3}, 2);
  predictor.init();
  libvelt::allocx(predictor.code, 4096);
  std::memset(predictor.code.address, 0xCC, 4096);
  const int full = predictor.generateCode();
  predictor.code.length = 20;  // pretend the buffer is this small
  std::memset(predictor.code.address, 0xCC, 4096);
  EXPECT_EQ(predictor.generateCode(), full);
  for (int k = 20; k < full; ++k) ASSERT_EQ(predictor.code.address[k], 0xCC) << k;
  predictor.code.length = 4096;
  libvelt::allocx(predictor.code, 0);
}

TEST_F(GeneratedCodeTest, CounterMaskAndLimitBecomeImmediates) {
  struct Case {
    int sizeBits, limit;
    Bytes mask;     // and eax, mask in predict
    Bytes compare;  // cmp edx, 4 * limit in update
  };
  const Case cases[] = {
      {10, 4, {0x25, 0xFF, 0x03, 0x00, 0x00}, {0x83, 0xFA, 16}},
      {10, 0, {0x25, 0xFF, 0x03, 0x00, 0x00}, {0x83, 0xFA, 0}},
      {0, 255, {0x25, 0x00, 0x00, 0x00, 0x00}, {0x81, 0xFA, 0xFC, 0x03, 0x00, 0x00}},
      {32, 31, {0x25, 0xFF, 0xFF, 0xFF, 0xFF}, {0x83, 0xFA, 124}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeBits * 1000 + c.limit);
    // A 32-bit CM would need 16 GiB; only its code is made here, from a header that
    // init never sees with that size.
    const int bits = std::min(c.sizeBits, 20);
    Bytes code = generate({libvelt::kCm, static_cast<uint8_t>(bits), static_cast<uint8_t>(c.limit)});
    if (bits != c.sizeBits) {
      machine.header[8] = static_cast<uint8_t>(c.sizeBits);
      libvelt::allocx(predictor.code, 1 << 16);
      code.assign(predictor.code.address, predictor.code.address + predictor.generateCode());
      libvelt::allocx(predictor.code, 0);
    }
    const size_t update = updateStart(code);
    EXPECT_TRUE(contains(code, c.mask, 17, update));
    EXPECT_TRUE(contains(code, c.compare, update));
  }
}

TEST_F(GeneratedCodeTest, SlotSearchShiftAndMaskFollowTheTableSize) {
  struct Case {
    int sizeBits;
    Bytes shift;  // shr ecx, sizeBits + 2
    Bytes mask;   // and eax, 64 * 2^sizeBits - 16
  };
  const Case cases[] = {
      {0, {0xC1, 0xE9, 2}, {0x25, 0x30, 0x00, 0x00, 0x00}},
      {26, {0xC1, 0xE9, 28}, {0x25, 0xF0, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeBits);
    // The code depends on the header only; generate from a small table, then from the
    // entry as it would read with the size under test.
    generate({libvelt::kIcm, 0});
    machine.header[8] = static_cast<uint8_t>(c.sizeBits);
    libvelt::allocx(predictor.code, 1 << 16);
    const Bytes code(predictor.code.address, predictor.code.address + predictor.generateCode());
    libvelt::allocx(predictor.code, 0);
    EXPECT_TRUE(contains(code, c.shift, 17, updateStart(code)));
    EXPECT_TRUE(contains(code, c.mask, 17, updateStart(code)));
  }
}

// The mixer's dot product: loads of weights from rsi and the masks that cut a short group.
TEST_F(GeneratedCodeTest, MixerGroupsOfEight) {
  struct Case {
    int m;
    int weightLoads;
    std::vector<int> maskShifts;  // psrldq xmm5 counts, one per short group
  };
  const Case cases[] = {
      {1, 1, {14}}, {4, 2, {8}}, {8, 2, {}}, {9, 3, {14}}, {16, 4, {}}, {13, 4, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    Bytes list;
    for (int t = 0; t < c.m; ++t) list.insert(list.end(), {libvelt::kConst, uint8_t(40 + 11 * t)});
    list.insert(list.end(), {libvelt::kMix, 3, 0, static_cast<uint8_t>(c.m), 20, 255});
    const Bytes code = generate(list);
    const size_t update = updateStart(code);
    int loads = 0;
    std::vector<int> shifts;
    for (size_t k = 17; k + 4 < update; ++k) {
      // movdqu xmm, [rsi] or [rsi + disp8]
      if (code[k] == 0xF3 && code[k + 1] == 0x0F && code[k + 2] == 0x6F &&
          (code[k + 3] & 0x07) == 6 && (code[k + 3] >> 6) < 2)
        ++loads;
      if (code[k] == 0x66 && code[k + 1] == 0x0F && code[k + 2] == 0x73 && code[k + 3] == 0xDD)
        shifts.push_back(code[k + 4]);
    }
    EXPECT_EQ(loads, c.weightLoads);
    EXPECT_EQ(shifts, c.maskShifts);
  }
}

TEST_F(GeneratedCodeTest, EntriesTheGeneratorRefuses) {
  // init accepts the list; the header is then changed under it.
  loadHeader(machine, {libvelt::kConst, 1, libvelt::kCm, 2, 2}, 2);
  predictor.init();
  libvelt::allocx(predictor.code, 4096);
  machine.compEnd = 9;  // the CM entry at header offset 9 lies beyond the list
  EXPECT_VELT_ERROR(predictor.generateCode(), "comp too big");
  machine.compEnd = 13;
  machine.header[9] = 10;
  EXPECT_VELT_ERROR(predictor.generateCode(), "invalid component");
  machine.header[9] = 0;
  EXPECT_VELT_ERROR(predictor.generateCode(), "invalid component");
  libvelt::allocx(predictor.code, 0);
}

TEST_F(GeneratedCodeTest, NoComponentsGiveNoCode) {
  loadHeader(machine, {}, 0);
  predictor.init();
  libvelt::allocx(predictor.code, 4096);
  EXPECT_EQ(predictor.generateCode(), 0);
  EXPECT_VELT_ERROR(predictor.predictGenerated(), "run JIT failed");
}

TEST_F(GeneratedCodeTest, LargeModelsGrowTheBlockToTheirExactSize) {
  // Wide mixers need more than 100 bytes per header byte: the block is regenerated.
  Bytes list;
  for (int t = 0; t < 200; ++t) list.insert(list.end(), {libvelt::kConst, uint8_t(t)});
  for (int t = 0; t < 10; ++t) list.insert(list.end(), {libvelt::kMix, 0, 0, 200, 9, 0});
  const int exact = static_cast<int>(generate(list).size());
  loadHeader(machine, list, countEntries(list));
  predictor.init();
  ASSERT_GT(exact, 4096 * (100 * machine.compEnd / 4096 + 1));
  predictor.predictGenerated();
  EXPECT_EQ(predictor.code.length, exact);
  EXPECT_TRUE(predictor.code.executable);
  predictor.updateGenerated(1);
  predictor.init();
  EXPECT_EQ(predictor.code.address, nullptr);
}

TEST(PerfMap, NamesEachComponentsPredictAndUpdateCodeAndHcomp) {
  // The shell prints its PID and then becomes the tool, whose map file bears that PID.
  if (!libvelt::jitSupported()) GTEST_SKIP() << "no code generator in this build";
  velttest::TempDir dir;
  const velttest::ToolResult r = velttest::runProgram(
      {"/bin/sh", "-c", "echo $$; VELT_PERF_MAP=1 exec \"$0\" c \"$1\" \"$2\" \"$3\" >/dev/null",
       velttest::voravPath(), velttest::sourceDir() + "/configs/level1.cfg", dir.file("a"),
       velttest::testData("vectors/text.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string map = "/tmp/perf-" + r.out.substr(0, r.out.find('\n')) + ".map";
  const std::string text = velttest::readFile(map);
  std::remove(map.c_str());
  std::istringstream lines(text);
  std::vector<std::string> names;
  uint64_t previousEnd = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    uint64_t start = 0, size = 0;
    fields >> std::hex >> start >> size;
    ASSERT_GT(size, 0u) << line;
    if (line.find("velt ") == std::string::npos) continue;  // other code of the process
    names.push_back(line.substr(line.find("velt ")));
    // hcomp's code is a block of its own, anywhere; the predictor's spans follow each
    // other without overlap.
    if (names.back() == "velt hcomp") continue;
    EXPECT_GE(start, previousEnd) << "spans in order, without overlap: " << line;
    previousEnd = start + size;
  }
  std::vector<std::string> expected = {"velt predict entry", "velt predict 0 icm", "velt predict 1 isse",
                                       "velt predict exit",  "velt update entry",  "velt update 0 icm",
                                       "velt update 1 isse", "velt update exit"};
  if (libvelt::defaultCodeTier() == libvelt::CodeTier::Avx2) {
    // The first pass again in the form for a nibble's start, the ISSE's second pass,
    // and the step function: update, then predict again.
    expected.insert(expected.begin() + 3, {"velt predict 0 icm nibble start", "velt predict 1 isse nibble start",
                                           "velt predict 1 isse combine"});
    const std::vector<std::string> predict = {"predict entry",
                                              "predict 0 icm",
                                              "predict 1 isse",
                                              "predict 0 icm nibble start",
                                              "predict 1 isse nibble start",
                                              "predict 1 isse combine",
                                              "predict exit"};
    const std::vector<std::string> update = {"update entry", "update 0 icm", "update 1 isse", "update exit"};
    for (const std::string& name : update) expected.push_back("velt step " + name);
    for (const std::string& name : predict) expected.push_back("velt step " + name);
    // The byte coding functions: (the encoder's entry, and its byte's end flag and
    // hcomp) the first bit's predict, then per bit the coder, update and predict, and
    // at the byte's end the way on to the next byte of a run. The decoder trains on a
    // byte's last bit there, after the next byte's start.
    for (const std::string function : {"encode", "decode"}) {
      if (function == "encode") {
        expected.push_back("velt encode entry");
        expected.push_back("velt encode byte start");
      }
      for (const std::string& name : predict) expected.push_back("velt " + function + " " + name);
      expected.push_back("velt " + function + " coder");
      for (const std::string& name : update) expected.push_back("velt " + function + " " + name);
      for (const std::string& name : predict) expected.push_back("velt " + function + " " + name);
      if (function == "decode") {
        expected.push_back("velt decode byte start");
        for (int k = 0; k < 3; ++k) expected.push_back("velt decode " + update[k]);
      }
      expected.push_back("velt " + function + " next byte");
    }
  }
  expected.push_back("velt hcomp");  // generated when the first byte is complete
  EXPECT_EQ(names, expected);
}

// ---- Both engines on random models -------------------------------------------------

// Random models and data; table sizes stay small so that hundreds of models run
// quickly.
class ModelMaker : public velttest::RandomModel {
public:
  explicit ModelMaker(uint32_t seed) : RandomModel(seed) {}

  Bytes components(int n, bool wide) { return RandomModel::components(n, 16, wide); }

  // Bytes with runs, repeats of earlier stretches and noise from a small alphabet,
  // so matches start, run long and break.
  std::string data(size_t n) {
    std::string s;
    while (s.size() < n) {
      switch (below(5)) {
        case 0: s.append(1 + below(300), static_cast<char>(byte())); break;
        case 1:
          if (!s.empty()) {
            const size_t from = rng() % s.size();
            s += s.substr(from, 1 + below(400));
          }
          break;
        case 2:
          for (int k = below(40); k >= 0; --k) s += static_cast<char>(byte());
          break;
        default:
          for (int k = below(40); k >= 0; --k) s += static_cast<char>('a' + below(5));
      }
    }
    s.resize(n);
    return s;
  }

  // Per component, how its contexts are drawn: from a small pool (hash slots hit
  // again), from the last bytes (matches are found), or anywhere in 32 bits.
  std::vector<int> contextKinds(int n) {
    std::vector<int> kinds(static_cast<size_t>(n));
    for (int& k : kinds) k = below(3);
    return kinds;
  }
  uint32_t context(int kind, int i, const std::string& data, size_t at) {
    switch (kind) {
      case 0: return static_cast<uint32_t>(below(20)) * 0x9E3779B1u + static_cast<uint32_t>(i);
      case 1: {
        uint32_t h = static_cast<uint32_t>(i + 1) * 0x2545F491u;
        for (size_t back = 1; back <= static_cast<size_t>(1 + i % 3) && back <= at; ++back)
          h = (h + static_cast<uint8_t>(data[at - back]) + 1) * 0x6F4F2A45u;
        return h;
      }
      default: return static_cast<uint32_t>(rng());
    }
  }
};

template <typename T>
bool sameElements(const libvelt::Array<T>& a, const libvelt::Array<T>& b) {
  return a.size == 0 || std::memcmp(a.data, b.data, a.size * sizeof(T)) == 0;
}

// Field by field in the forms both engines share: CM and SSE keep the selected
// counter's index only up to the table size, MATCH and the slot tables keep 32 bits.
void expectSameRecord(const Component& a, const Component& b, int type, int i) {
  SCOPED_TRACE(testing::Message() << "component " << i << " type " << type);
  auto low = [](uint64_t v) { return static_cast<uint32_t>(v); };
  const uint64_t counterMask = a.counters.size - 1;
  if (type == libvelt::kCm || type == libvelt::kSse)
    EXPECT_EQ(a.selected & counterMask, b.selected & counterMask);
  else
    EXPECT_EQ(low(a.selected), low(b.selected));
  EXPECT_EQ(low(a.limit), low(b.limit));
  EXPECT_EQ(low(a.aux), low(b.aux));
  EXPECT_EQ(low(a.matchLength), low(b.matchLength));
  EXPECT_EQ(low(a.matchOffset), low(b.matchOffset));
  ASSERT_EQ(a.counters.size, b.counters.size);
  ASSERT_EQ(a.bytes.size, b.bytes.size);
  ASSERT_EQ(a.weights16.size, b.weights16.size);
  EXPECT_TRUE(sameElements(a.counters, b.counters));
  EXPECT_TRUE(sameElements(a.bytes, b.bytes));
  EXPECT_TRUE(sameElements(a.weights16, b.weights16));
}

// How the generated side is called: predict and update apart, or update and the next
// predict in one step (as the coder calls them).
enum class Calls { Apart, Stepped };

// Two predictors on two machines with the same header, fed the same bits and contexts.
struct EnginePair {
  EnginePair(const Bytes& list, int n, libvelt::CodeTier tier, Calls calls = Calls::Apart)
      : n(n), calls(calls) {
    loadHeader(machineI, list, n);
    loadHeader(machineG, list, n);
    generated.setCodeTier(tier);
    interpreted.init();
    generated.init();
  }
  void setContexts(const std::vector<uint32_t>& h) {
    for (int i = 0; i < n; ++i) interpreted.contexts[i] = generated.contexts[i] = h[static_cast<size_t>(i)];
  }
  // Codes one bit with both; false (with a failure) at the first difference.
  bool bit(int b) {
    const int pi = interpreted.predictInterpreted();
    const int pg = pending >= 0 ? pending : generated.predictGenerated();
    EXPECT_EQ(pg, pi);
    for (int i = 0; i < n; ++i)
      if (generated.outputs[i] != interpreted.outputs[i]) {
        ADD_FAILURE() << "output of component " << i << ": " << generated.outputs[i]
                      << " generated, " << interpreted.outputs[i] << " interpreted";
        return false;
      }
    interpreted.updateInterpreted(b);
    if (calls == Calls::Stepped) {
      pending = generated.updateThenPredictGenerated(b);
      // Within a byte the step predicts; at its end it leaves predict to the next byte.
      EXPECT_EQ(pending < 0, generated.partialByte == 1);
    } else {
      generated.updateGenerated(b);
    }
    return pg == pi;
  }
  void expectSameState() {
    EXPECT_EQ(generated.partialByte, interpreted.partialByte);
    EXPECT_EQ(generated.nibbleSlot, interpreted.nibbleSlot);
    EXPECT_EQ(std::memcmp(generated.contexts, interpreted.contexts, sizeof generated.contexts), 0);
    const uint8_t* cp = &machineI.header[7];
    for (int i = 0; i < n; ++i) {
      expectSameRecord(generated.components[i], interpreted.components[i], cp[0], i);
      cp += libvelt::componentLength[cp[0]];
    }
  }

  int n;
  Calls calls;
  int pending = -1;  // the step's prediction for the next bit, if it made one
  VeltlMachine machineI, machineG;
  Predictor interpreted{&machineI}, generated{&machineG};
};

// Codes the data's bits with both engines of pair, with contexts from maker; false at
// the first difference.
bool feed(EnginePair& pair, ModelMaker& maker, const std::string& data) {
  const int n = pair.n;
  const std::vector<int> kinds = maker.contextKinds(n);
  std::vector<uint32_t> h(static_cast<size_t>(n));
  for (size_t at = 0; at < data.size(); ++at) {
    for (int i = 0; i < n; ++i) h[static_cast<size_t>(i)] = maker.context(kinds[static_cast<size_t>(i)], i, data, at);
    pair.setContexts(h);
    const int c = static_cast<uint8_t>(data[at]);
    for (int k = 7; k >= 0; --k)
      if (!pair.bit((c >> k) & 1)) {
        ADD_FAILURE() << "byte " << at << " bit " << 7 - k;
        return false;
      }
  }
  return true;
}

// Runs the data through both engines of a new pair.
void runBoth(ModelMaker& maker, const Bytes& list, int n, const std::string& data, libvelt::CodeTier tier,
             Calls calls) {
  EnginePair pair(list, n, tier, calls);
  if (feed(pair, maker, data)) pair.expectSameState();
}

// The interpreter against the generated code of each tier, called either way, with
// the tables below 2 GB where the system has room (the AVX2 tier's code then names
// them by displacement) or anywhere (its code loads their addresses).
struct TierCalls {
  libvelt::CodeTier tier;
  Calls calls;
  bool lowTables = true;
};

class EngineAgreementTest : public ::testing::TestWithParam<TierCalls> {
protected:
  void SetUp() override {
    if (!libvelt::codeTierSupported(tier())) GTEST_SKIP() << "this build or processor lacks the tier";
    libvelt::setLowPlacementEnabled(GetParam().lowTables);
  }
  void TearDown() override { libvelt::setLowPlacementEnabled(true); }
  libvelt::CodeTier tier() const { return GetParam().tier; }
  Calls calls() const { return GetParam().calls; }
  velttest::ErrorTrap trap;
};

TEST_P(EngineAgreementTest, RandomModelsOverRandomData) {
  for (uint32_t seed = 1; seed <= 250; ++seed) {
    SCOPED_TRACE(seed);
    ModelMaker maker(seed);
    const int n = 1 + maker.below(seed % 10 == 0 ? 40 : 14);
    const Bytes list = maker.components(n, false);
    runBoth(maker, list, n, maker.data(1200), tier(), calls());
    if (HasFailure()) return;
  }
}

TEST_P(EngineAgreementTest, WideMixersAcrossGroupBoundaries) {
  // Mixers of up to 254 inputs over outputs of every type, ending in partial groups
  // of every length.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    ModelMaker maker(1000 + seed);
    const int n = seed <= 16 ? 8 + static_cast<int>(seed) : 20 + maker.below(236);
    const Bytes list = maker.components(n, true);
    runBoth(maker, list, n, maker.data(400), tier(), calls());
    if (HasFailure()) return;
  }
}

TEST_P(EngineAgreementTest, InputsAtTheEndsOfTheirRange) {
  // A CONST's output is set once by init and only read afterwards, so the test steers
  // components 0 and 1 through values up to the ends of -2048..2047: SSE sees inputs
  // at and beyond both ends of its interpolation range, the mixers' 16-bit packing
  // sees the largest inputs, and weights run into their clamps.
  const Bytes list = {libvelt::kConst, 0, libvelt::kConst, 0,
                      libvelt::kSse, 2, 0, 0, 0,
                      libvelt::kSse, 0, 1, 255, 255,
                      libvelt::kMix, 1, 0, 2, 255, 1,
                      libvelt::kIsse, 2, 1,
                      libvelt::kMix2, 1, 2, 3, 255, 7,
                      libvelt::kAvg, 0, 1, 77,
                      libvelt::kSse, 3, 4, 17, 5,
                      libvelt::kMix, 0, 0, 9, 128, 0};
  const int32_t ends[] = {-2048, -2047, -993, -992, -991, 0, 990, 991, 992, 1983, 2046, 2047};
  // The outputs are set between update and predict, which a step does in one call.
  if (calls() == Calls::Stepped) GTEST_SKIP() << "covered with predict and update apart";
  ModelMaker maker(99);
  const std::string data = std::string(200, '\xFF') + maker.data(600) + std::string(300, '\0');
  EnginePair pair(list, 10, tier());
  for (size_t at = 0; at < data.size(); ++at) {
    pair.setContexts({0, 0, static_cast<uint32_t>(at % 5), static_cast<uint32_t>(at % 3),
                      static_cast<uint32_t>(at % 2), static_cast<uint32_t>(at % 11), 1, 0, 3, 0});
    for (int k = 7; k >= 0; --k) {
      for (int i : {0, 1}) {
        const int32_t v = maker.below(3) == 0 ? maker.below(4096) - 2048 : ends[maker.below(12)];
        pair.interpreted.outputs[i] = pair.generated.outputs[i] = v;
      }
      if (!pair.bit((static_cast<uint8_t>(data[at]) >> k) & 1)) {
        ADD_FAILURE() << "byte " << at << " bit " << 7 - k;
        return;
      }
    }
  }
  pair.expectSameState();
}

TEST_P(EngineAgreementTest, WeightsAtTheirClamps) {
  // Training takes weights to their clamps only after long runs, so before many of the
  // bytes every ISSE, MIX and MIX2 weight is set near one end of its range or anywhere
  // in it (the same in both predictors); inputs at both ends (the two CONSTs) and runs
  // of one bit then push them over either end.
  const Bytes list = {libvelt::kConst, 0, libvelt::kConst, 255,
                      libvelt::kIsse, 1, 0,
                      libvelt::kIsse, 1, 1,
                      libvelt::kMix, 0, 0, 4, 255, 0,
                      libvelt::kMix, 1, 0, 4, 40, 255,
                      libvelt::kMix2, 0, 4, 5, 255, 0};
  const int n = countEntries(list);
  ModelMaker maker(77);
  EnginePair pair(list, n, tier(), calls());
  auto steer = [&](int32_t low, int32_t high, int32_t near) {
    switch (maker.below(3)) {
      case 0: return low + maker.below(near);
      case 1: return high - maker.below(near);
      default: return low + static_cast<int32_t>(static_cast<uint32_t>(maker.below(1 << 30)) % static_cast<uint32_t>(high - low + 1));
    }
  };
  const std::string data = maker.data(300) + std::string(40, '\xFF') + std::string(40, '\0') + maker.data(300);
  for (size_t at = 0; at < data.size(); ++at) {
    if (maker.below(3) == 0) {
      for (int i = 2; i < n; ++i) {
        Component& a = pair.interpreted.components[i];
        Component& b = pair.generated.components[i];
        for (uint64_t k = 0; k < a.counters.size; ++k)
          a.counters[k] = b.counters[k] = static_cast<uint32_t>(steer(-524288, 524287, 9000));
        for (uint64_t k = 0; k < a.weights16.size; ++k)
          a.weights16[k] = b.weights16[k] = static_cast<uint16_t>(steer(0, 65535, 3000));
      }
    }
    pair.setContexts(std::vector<uint32_t>(static_cast<size_t>(n), static_cast<uint32_t>(at % 7)));
    for (int k = 7; k >= 0; --k)
      if (!pair.bit((static_cast<uint8_t>(data[at]) >> k) & 1)) {
        ADD_FAILURE() << "byte " << at << " bit " << 7 - k;
        return;
      }
  }
  pair.expectSameState();
}

TEST_P(EngineAgreementTest, EnginesMayAlternateBetweenPredictAndUpdate) {
  // The records both engines leave select the same elements, so either update may
  // follow either predict: here the engine, and whether update and the next predict
  // come in one step, change at random from call to call.
  if (calls() == Calls::Stepped) GTEST_SKIP() << "steps are among the random choices";
  ModelMaker maker(4242);
  const Bytes list = maker.components(14, false);
  const std::string data = maker.data(600);
  EnginePair pair(list, 14, tier());
  Predictor& mixed = pair.generated;
  const std::vector<int> kinds = maker.contextKinds(14);
  std::vector<uint32_t> h(14);
  int pending = -1;
  for (size_t at = 0; at < data.size(); ++at) {
    for (int i = 0; i < 14; ++i) h[static_cast<size_t>(i)] = maker.context(kinds[static_cast<size_t>(i)], i, data, at);
    pair.setContexts(h);
    for (int k = 7; k >= 0; --k) {
      const int bit = (static_cast<uint8_t>(data[at]) >> k) & 1;
      const int expected = pair.interpreted.predictInterpreted();
      const int p = pending >= 0 ? pending : maker.below(2) ? mixed.predictGenerated() : mixed.predictInterpreted();
      ASSERT_EQ(p, expected) << "byte " << at;
      pair.interpreted.updateInterpreted(bit);
      pending = -1;
      switch (maker.below(4)) {
        case 0: mixed.updateGenerated(bit); break;
        case 1: mixed.updateInterpreted(bit); break;
        case 2: pending = mixed.updateThenPredictGenerated(bit); break;
        default: pending = mixed.updateThenPredictInterpreted(bit);
      }
    }
  }
  pair.expectSameState();
}

TEST_P(EngineAgreementTest, EachInitRunsCodeMadeForItsOwnTables) {
  // init allocates every table anew, and the AVX2 tier's code holds the tables'
  // addresses, so init discards the code and the next call makes it again: here the
  // same predictors set up again with the same header, then with another one, after
  // their code has run.
  ModelMaker maker(31);
  const Bytes first = maker.components(12, false);
  const Bytes second = maker.components(9, false);
  EnginePair pair(first, 12, tier(), calls());
  for (const auto& [list, n] : {std::pair{first, 12}, std::pair{first, 12}, std::pair{second, 9}}) {
    if (pair.n != n || pair.generated.code.executable) {
      loadHeader(pair.machineI, list, n);
      loadHeader(pair.machineG, list, n);
      pair.n = n;
      pair.pending = -1;
      pair.interpreted.init();
      pair.generated.init();
      EXPECT_FALSE(pair.generated.code.executable);
    }
    ASSERT_TRUE(feed(pair, maker, maker.data(300)));
    EXPECT_TRUE(pair.generated.code.executable);
    pair.expectSameState();
  }
}

TEST_P(EngineAgreementTest, MatchesInSmallBuffersThatWrap) {
  // Buffers of 1 to 64 bytes under repetitive data: positions wrap, offsets that are
  // multiples of the buffer size give no match, and lengths hit the 255 cap.
  for (int bufferBits = 0; bufferBits <= 6; ++bufferBits)
    for (int indexBits : {0, 3, 8}) {
      SCOPED_TRACE(bufferBits * 100 + indexBits);
      ModelMaker maker(static_cast<uint32_t>(7 * bufferBits + indexBits));
      const Bytes list = {libvelt::kMatch, static_cast<uint8_t>(indexBits),
                          static_cast<uint8_t>(bufferBits), libvelt::kCm, 6, 30,
                          libvelt::kMix, 0, 0, 2, 40, 255};
      std::string data = maker.data(500) + std::string(700, 'x') + maker.data(500);
      runBoth(maker, list, 3, data, tier(), calls());
      if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, EngineAgreementTest,
                         ::testing::Values(TierCalls{libvelt::CodeTier::Baseline, Calls::Apart},
                                           TierCalls{libvelt::CodeTier::Baseline, Calls::Stepped},
                                           TierCalls{libvelt::CodeTier::Avx2, Calls::Apart},
                                           TierCalls{libvelt::CodeTier::Avx2, Calls::Stepped},
                                           TierCalls{libvelt::CodeTier::Avx2, Calls::Apart, false},
                                           TierCalls{libvelt::CodeTier::Avx2, Calls::Stepped, false}),
                         [](const auto& info) {
                           return std::string(info.param.tier == libvelt::CodeTier::Avx2 ? "Avx2" : "Baseline") +
                                  (info.param.calls == Calls::Stepped ? "Stepped" : "Apart") +
                                  (info.param.lowTables ? "" : "TablesAnywhere");
                         });

}  // namespace
