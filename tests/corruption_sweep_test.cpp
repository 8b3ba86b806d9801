// Corruption sweeps through the vorav tool: small archives of each kind of model, cut
// at every point and changed at seeded single bytes. Every run must end with status 0
// or 1 (never a signal) within the time bound, an exit with 1 must carry the library's
// error message, and a damaged archive must never pass as verified: a cut archive and
// a changed byte of segment data or of a stored digest are reported, as an error or as
// " VERIFY ERROR!".
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "libvelt/decompressor.h"
#include "support/velt_test.h"

namespace {

using velttest::readFile;
using velttest::runTool;
using velttest::TempDir;
using velttest::ToolResult;
using velttest::writeFile;

constexpr int kTimeBound = 60;         // seconds for one run of the tool
constexpr int kByteChanges = 200;
// The list command reads the same framing but skips segments; it runs on every third
// case, which keeps the sweeps quick in the sanitizer build.
constexpr int kListEvery = 3;
// Far beyond what these archives need; the tool itself runs under its default limit.
const libvelt::StepLimit kStepLimit{20000000, 0};
// Mutated headers may ask for any amount of memory, which the tool then allocates
// and fills as asked; runs that would need more than this are left out.
constexpr double kMemoryLimit = 1024.0 * 1024 * 1024;

struct Model {
  const char* name;
  std::string config;  // path of the config
};
void PrintTo(const Model& model, std::ostream* os) { *os << model.name; }

std::vector<Model> models() {
  const std::string configs = velttest::sourceDir() + "/configs/";
  return {{"level1", configs + "level1.cfg"},
          {"level2", configs + "level2.cfg"},
          {"level3", configs + "level3.cfg"},
          {"stored", velttest::testData("vectors/stored.cfg")},
          {"pcomp", velttest::testData("vectors/identity.cfg")},
          {"allcomp", velttest::testData("vectors/allcomp.cfg")}};
}

// Byte ranges [begin, end) of an archive that no change may pass unnoticed.
struct Range {
  size_t begin, end;
};

// Where each segment's data and stored digest lie, found by reading the archive.
std::vector<Range> protectedRanges(const std::string& archive) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(archive.data());
  libvelt::MemoryReader in(bytes, archive.size());
  const auto position = [&] { return archive.size() - in.remaining(); };
  std::vector<Range> ranges;
  velttest::ErrorTrap trap;
  libvelt::Decompressor reader;
  reader.attachInput(&in);
  while (reader.locateBlock()) {
    while (reader.readSegmentName()) {
      reader.readSegmentComment();
      const size_t data = position();
      reader.decompressBytes(-1);
      ranges.push_back({data, position() - 4});  // the four zero bytes end the data
      uint8_t trailer[21];
      reader.readSegmentTrailer(trailer);
      if (trailer[0] == 1) ranges.push_back({position() - 20, position()});
    }
  }
  return ranges;
}

bool inRanges(const std::vector<Range>& ranges, size_t at) {
  for (const Range& r : ranges)
    if (at >= r.begin && at < r.end) return true;
  return false;
}

// What decoding an archive in-process asks for: the largest memory estimate of its
// blocks. Decoding stops at the first error, also at a program that runs too long.
struct Demands {
  double memory = 0;
};

Demands demandsOf(const std::string& archive) {
  Demands demands;
  libvelt::MemoryReader in(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  velttest::ErrorTrap trap;
  veltfuzz::JitSwitch jit(false);
  libvelt::Decompressor reader;
  reader.setStepLimit(kStepLimit);
  reader.attachInput(&in);
  try {
    double memory = 0;
    while (reader.locateBlock(&memory)) {
      demands.memory = std::max(demands.memory, memory);
      if (memory > kMemoryLimit) return demands;
      while (reader.readSegmentName()) {
        reader.readSegmentComment();
        reader.decompressBytes(-1);
        reader.readSegmentTrailer();
      }
    }
  } catch (const velttest::VeltError&) {
  }
  return demands;
}

bool hasErrorLine(const std::string& err) {
  return err.rfind("velt error: ", 0) == 0 || err.find("\nvelt error: ") != std::string::npos;
}

class CorruptionSweep : public ::testing::TestWithParam<Model> {
protected:
  void SetUp() override {
    // Under AddressSanitizer a refused allocation must reach the tool's own
    // "Out of memory" report, as in the sanitizer suite.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1").c_str(), 1);

    const std::string text = readFile(velttest::testData("vectors/text.txt"));
    const std::string code = readFile(velttest::testData("vectors/code.elf"));
    writeFile(dir.file("a.txt"), text.substr(0, 60));
    writeFile(dir.file("b.bin"), code.substr(0, 40));
    const ToolResult made = runTool({"c", GetParam().config, "arc", "a.txt", "b.bin"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    archive = readFile(dir.file("arc.velt"));
    ASSERT_FALSE(archive.empty());
    ranges = protectedRanges(archive);
    ASSERT_EQ(ranges.size(), 4u) << "two segments with digests";
  }

  // Runs a command of the tool on a damaged copy of the archive and checks what every
  // run must satisfy; returns the result for further checks.
  ToolResult runOn(const std::string& damaged, const char* command, const std::string& what) {
    writeFile(dir.file("bad.velt"), damaged);
    std::vector<std::string> args{command, "bad.velt"};
    if (command[0] == 'd') args.push_back("out.bin");
    const ToolResult r = runTool(args, dir.path(), "", kTimeBound);
    EXPECT_TRUE(r.status == 0 || r.status == 1)
        << GetParam().name << " " << command << " " << what << ": status " << r.status
        << (r.status == 128 + SIGALRM ? " (time bound exceeded)" : "") << "\n" << r.err;
    if (r.status == 1) {
      EXPECT_TRUE(hasErrorLine(r.err)) << GetParam().name << " " << command << " " << what
                                       << ": exit 1 without an error message:\n" << r.err;
    }
    return r;
  }

  static bool reported(const ToolResult& r) {
    return r.status == 1 || r.out.find(" VERIFY ERROR!") != std::string::npos;
  }

  TempDir dir;
  std::string archive;
  std::vector<Range> ranges;
};

TEST_P(CorruptionSweep, EveryTruncationPoint) {
  // The locator tag and the magic: once they are complete the block is found, and from
  // there on every cut must be reported.
  constexpr size_t kBlockFound = 16;
  for (size_t length = 0; length < archive.size(); ++length) {
    const std::string cut = archive.substr(0, length);
    const std::string what = "cut at " + std::to_string(length) + " of " + std::to_string(archive.size());
    const ToolResult d = runOn(cut, "d", what);
    if (length >= kBlockFound) {
      EXPECT_TRUE(reported(d)) << GetParam().name << " d " << what << " passes:\n" << d.out;
    }
    if (length % kListEvery == 0) runOn(cut, "l", what);
    if (HasFailure()) return;  // one case with its output is enough to go on
  }
}

TEST_P(CorruptionSweep, SeededByteChanges) {
  std::mt19937 gen(2024);
  // Most changes fall anywhere in the archive; a third is aimed at the protected bytes.
  std::vector<size_t> aimed;
  for (const Range& r : ranges)
    for (size_t at = r.begin; at < r.end; ++at) aimed.push_back(at);
  int large = 0;
  for (int k = 0; k < kByteChanges; ++k) {
    const size_t at = k % 3 == 0 ? aimed[gen() % aimed.size()] : gen() % archive.size();
    std::string changed = archive;
    changed[at] = static_cast<char>(changed[at] ^ (1 + gen() % 255));
    const std::string what = "byte " + std::to_string(at) + " changed to " +
                             std::to_string(static_cast<uint8_t>(changed[at]));
    const Demands demands = demandsOf(changed);
    if (demands.memory > kMemoryLimit) {
      ++large;
      continue;
    }
    const ToolResult d = runOn(changed, "d", what);
    if (inRanges(ranges, at)) {
      EXPECT_TRUE(reported(d)) << GetParam().name << " d " << what << " passes:\n" << d.out;
    }
    if (k % kListEvery == 0) runOn(changed, "l", what);
    if (HasFailure()) return;
  }
  // The sweep must mostly run the tool, not skip it.
  EXPECT_LT(large, kByteChanges / 10) << large << " too large";
}

INSTANTIATE_TEST_SUITE_P(Models, CorruptionSweep, ::testing::ValuesIn(models()),
                         [](const ::testing::TestParamInfo<Model>& info) { return info.param.name; });

}  // namespace
