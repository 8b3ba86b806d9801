// The predictor's generated code against the interpreted predictor, for every
// configs/level*.cfg model:
//   Codec/<model>/compress|decompress  whole archive path, both engines timed in the same
//                                      iteration; counters give each speed and the ratio.
//   Predictor/<model>                  predict and update alone over the same data (a second
//                                      pass), with hcomp run the same way for both.
// "speedup" is interpreted time / generated time; above 1 means generated is faster.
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

std::string compress(const std::string& config, const std::string& data) {
  libvelt::Compressor c;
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
  return out.bytes;
}

void decompress(const std::string& archive) {
  BoundedReader in(archive);
  NullSink out;
  libvelt::decompressAll(&in, &out);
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

void report(benchmark::State& state, double generated, double interpreted) {
  const double mb = static_cast<double>(sampleData().size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["gen_MB/s"] = mb / generated;
  state.counters["int_MB/s"] = mb / interpreted;
  state.counters["speedup"] = interpreted / generated;
}

void codec(benchmark::State& state, const std::string& config, bool decoding) {
  if (!libvelt::jitSupported()) {
    state.SkipWithError("no code generator in this build");
    return;
  }
  const std::string& data = sampleData();
  const std::string archive = compress(config, data);
  auto run = [&] {
    if (decoding)
      decompress(archive);
    else
      benchmark::DoNotOptimize(compress(config, data));
  };
  // One untimed run each, so both engines meet memory the process has touched before.
  timed(true, run);
  timed(false, run);
  double generated = 0, interpreted = 0;
  bool generatedFirst = true;
  for (auto _ : state) {
    if (generatedFirst) generated += timed(true, run);
    interpreted += timed(false, run);
    if (!generatedFirst) generated += timed(true, run);
    generatedFirst = !generatedFirst;
  }
  report(state, generated, interpreted);
}

// Predict and update over every bit of the data, once untimed after a fresh init so that
// the tables' pages are touched, then timed over the same data again. hcomp runs through
// generated code in both cases, so only the predictor's engine differs.
double codeBits(libvelt::Predictor& predictor, const std::string& data, bool generated) {
  libvelt::setJitEnabled(true);
  predictor.init();
  int sum = 0;
  auto pass = [&] {
    for (unsigned char c : data)
      for (int k = 7; k >= 0; --k) {
        const int bit = (c >> k) & 1;
        if (generated) {
          sum += predictor.predictGenerated();
          predictor.updateGenerated(bit);
        } else {
          sum += predictor.predictInterpreted();
          predictor.updateInterpreted(bit);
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
  codeBits(predictor, data, true);
  codeBits(predictor, data, false);
  double generated = 0, interpreted = 0;
  bool generatedFirst = true;
  for (auto _ : state) {
    if (generatedFirst) generated += codeBits(predictor, data, true);
    interpreted += codeBits(predictor, data, false);
    if (!generatedFirst) generated += codeBits(predictor, data, true);
    generatedFirst = !generatedFirst;
  }
  report(state, generated, interpreted);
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
