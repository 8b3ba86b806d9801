// The predictor's engines side by side for every configs/level*.cfg model: the
// interpreter and the generated code of each tier (baseline SSE2, and AVX2 where the
// processor has it).
//   Codec/<model>/compress|decompress  whole archive path, every engine timed in the same
//                                      iteration, in turns; counters give each speed.
//   Predictor/<model>                  predict and update alone over the same data (a second
//                                      pass), with hcomp run the same way for all.
// Counters: int_MB/s, base_MB/s, avx2_MB/s; "speedup" is baseline time / fastest tier's
// time, "vs_int" interpreted time / fastest tier's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_streams.h"
#include "libvelt/libvelt.h"
#include "libvelt/predictor.h"

namespace {

namespace fs = std::filesystem;

using veltbench::readWholeFile;
using veltbench::sourceDir;

// About 256 KB of mixed input: text and source with small edits, machine code, noise.
const std::string& sampleData() {
  static const std::string data = [] {
    const fs::path vectors = sourceDir() / "tests/data/vectors";
    const std::string pieces[] = {readWholeFile(vectors / "text.txt"), readWholeFile(vectors / "source.h"),
                                  readWholeFile(vectors / "code.elf")};
    std::string s;
    uint32_t x = 12345;
    auto next = [&] { return x = x * 1103515245u + 12345u; };
    while (s.size() < (256u << 10)) {
      const std::string& piece = pieces[(next() >> 16) % 3];
      std::string copy = piece;
      for (int k = 0; k < 20 && !copy.empty(); ++k) copy[(next() >> 8) % copy.size()] = static_cast<char>(next() >> 24);
      s += copy;
      for (int k = 0; k < 200; ++k) s += static_cast<char>(next() >> 24);
    }
    return s;
  }();
  return data;
}

using veltbench::BoundedReader;
using veltbench::NullSink;
using veltbench::StringSink;

// One engine: the interpreter, or generated code of a tier.
struct Engine {
  bool generated;
  libvelt::CodeTier tier;
};
const Engine kInterpreted{false, libvelt::CodeTier::Baseline};
const Engine kBaseline{true, libvelt::CodeTier::Baseline};
const Engine kAvx2{true, libvelt::CodeTier::Avx2};

std::vector<Engine> engines() {
  std::vector<Engine> list{kInterpreted, kBaseline};
  if (libvelt::codeTierSupported(libvelt::CodeTier::Avx2)) list.push_back(kAvx2);
  return list;
}

std::string compress(const std::string& config, const std::string& data,
                     libvelt::CodeTier tier = libvelt::defaultCodeTier()) {
  libvelt::Compressor c;
  c.predictor().setCodeTier(tier);
  StringSink out;
  BoundedReader in(data);
  c.attachOutput(&out);
  c.attachInput(&in);
  c.beginBlock(config.c_str(), nullptr, nullptr);
  c.beginSegment("sample", nullptr);
  while (c.compressBytes(100000)) {
  }
  c.finishSegment();
  c.finishBlock();
  return out.str;
}

void decompress(const std::string& archive, libvelt::CodeTier tier) {
  BoundedReader in(archive);
  NullSink out;
  libvelt::Decompressor d;
  d.predictor().setCodeTier(tier);
  d.attachInput(&in);
  d.attachOutput(&out);
  while (d.locateBlock()) {
    while (d.readSegmentName()) {
      d.readSegmentComment();
      d.decompressBytes(-1);
      d.readSegmentTrailer();
    }
  }
}

// Seconds f takes with the code generators switched on or off.
template <typename F>
double timed(bool generated, F&& f) {
  libvelt::setJitEnabled(generated);
  const auto start = std::chrono::steady_clock::now();
  f();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  libvelt::setJitEnabled(libvelt::jitSupported());
  return seconds;
}

// seconds[k] is the time of engines()[k] over all iterations.
void report(benchmark::State& state, const std::vector<double>& seconds) {
  const double mb = static_cast<double>(sampleData().size()) * static_cast<double>(state.iterations()) / 1e6;
  const char* names[] = {"int_MB/s", "base_MB/s", "avx2_MB/s"};
  for (size_t k = 0; k < seconds.size(); ++k) state.counters[names[k]] = mb / seconds[k];
  state.counters["speedup"] = seconds[1] / seconds.back();
  state.counters["vs_int"] = seconds[0] / seconds.back();
}

// Runs run(engine) for every engine per iteration, the order turning each time, after
// one untimed run each so that all meet memory the process has touched before.
template <typename Run>
void alternate(benchmark::State& state, Run&& run) {
  const std::vector<Engine> list = engines();
  for (const Engine& engine : list) run(engine);
  std::vector<double> seconds(list.size(), 0.0);
  size_t first = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < list.size(); ++k) {
      const size_t at = (first + k) % list.size();
      seconds[at] += run(list[at]);
    }
    first = (first + 1) % list.size();
  }
  report(state, seconds);
}

void codec(benchmark::State& state, const std::string& config, bool decoding) {
  if (!libvelt::jitSupported()) {
    state.SkipWithError("no code generator in this build");
    return;
  }
  const std::string& data = sampleData();
  const std::string archive = compress(config, data);
  alternate(state, [&](const Engine& engine) {
    return timed(engine.generated, [&] {
      if (decoding)
        decompress(archive, engine.tier);
      else
        benchmark::DoNotOptimize(compress(config, data, engine.tier));
    });
  });
}

// Predict and update over every bit of the data, once untimed after a fresh init so that
// the tables' pages are touched, then timed over the same data again. hcomp runs through
// generated code in both cases, so only the predictor's engine differs.
double codeBits(libvelt::Predictor& predictor, const std::string& data, const Engine& engine) {
  libvelt::setJitEnabled(true);
  const bool generated = engine.generated;
  predictor.setCodeTier(engine.tier);
  predictor.init();
  int sum = 0;
  // As the coder calls them: predict at a byte's start, then per bit update and the
  // next predict in one call.
  auto pass = [&] {
    for (unsigned char c : data) {
      int p = predictor.predictWith(generated);
      for (int k = 7; k >= 0; --k) {
        sum += p;
        p = predictor.updateThenPredictWith(generated, (c >> k) & 1);
      }
    }
  };
  pass();
  const auto start = std::chrono::steady_clock::now();
  pass();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void predictorOnly(benchmark::State& state, const std::string& config) {
  if (!libvelt::jitSupported()) {
    state.SkipWithError("no code generator in this build");
    return;
  }
  libvelt::VeltlMachine hcomp, pcomp;
  libvelt::compileConfig(config.c_str(), nullptr, hcomp, pcomp, nullptr);
  libvelt::Predictor predictor(&hcomp);
  const std::string& data = sampleData();
  alternate(state, [&](const Engine& engine) { return codeBits(predictor, data, engine); });
}

// One benchmark of each kind per model file, registered before main runs them.
const bool kRegistered = [] {
  std::vector<fs::path> models;
  for (const auto& entry : fs::directory_iterator(sourceDir() / "configs")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("level", 0) == 0 && entry.path().extension() == ".cfg") models.push_back(entry.path());
  }
  std::sort(models.begin(), models.end());
  for (const fs::path& path : models) {
    const std::string name = path.stem().string();
    const std::string config = readWholeFile(path);
    benchmark::RegisterBenchmark(("Codec/" + name + "/compress").c_str(),
                                 [config](benchmark::State& s) { codec(s, config, false); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(4);
    benchmark::RegisterBenchmark(("Codec/" + name + "/decompress").c_str(),
                                 [config](benchmark::State& s) { codec(s, config, true); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(4);
    benchmark::RegisterBenchmark(("Predictor/" + name).c_str(),
                                 [config](benchmark::State& s) { predictorOnly(s, config); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(4);
  }
  return true;
}();

}  // namespace
