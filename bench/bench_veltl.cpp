// Speed of VeltlMachine::run through generated code against the interpreter, on the
// hcomp program of the level 3 config over real text (the library's own sources and
// the text test vector). BM_VeltlSpeedup reports the ratio as the counter "speedup".
// BM_VeltlLoop* run a pcomp whose work is a loop (tests/data/steps/reverse_delta.cfg,
// which rebuilds a whole segment at its end), where the step limit counts at every
// backward jump.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_streams.h"
#include "libvelt/compiler.h"
#include "libvelt/machine.h"

namespace {

namespace fs = std::filesystem;

using veltbench::sourceDir;

// About a megabyte of text: the text vector and the library's sources, repeated.
const std::string& text() {
  static const std::string bytes = [] {
    std::string t = veltbench::readWholeFile(sourceDir() / "tests/data/vectors/text.txt");
    for (const auto& entry : fs::recursive_directory_iterator(sourceDir() / "libvelt"))
      if (entry.is_regular_file()) t += veltbench::readWholeFile(entry.path());
    std::string all;
    while (!t.empty() && all.size() < (1u << 20)) all += t;
    return all;
  }();
  return bytes;
}

// An hcomp machine loaded with the level 3 program, freshly initialised.
class Level3 {
public:
  Level3() {
    const std::string config = veltbench::readWholeFile(sourceDir() / "configs/level3.cfg");
    libvelt::compileConfig(config.c_str(), nullptr, hcomp, pcomp, nullptr);
    hcomp.initHcomp();
  }
  // Runs hcomp once per byte of the text, as the predictor does after every byte.
  uint32_t runOver(const std::string& bytes) {
    for (const char c : bytes) hcomp.run(static_cast<uint8_t>(c));
    return hcomp.H[7];
  }

private:
  libvelt::VeltlMachine hcomp, pcomp;
};

void runWith(benchmark::State& state, bool generated) {
  if (generated && !libvelt::jitSupported()) {
    state.SkipWithError("no code generator in this build");
    return;
  }
  libvelt::setJitEnabled(generated);
  Level3 machine;
  const std::string& bytes = text();
  for (auto _ : state) benchmark::DoNotOptimize(machine.runOver(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  libvelt::setJitEnabled(libvelt::jitSupported());
}

void BM_VeltlInterpreted(benchmark::State& state) { runWith(state, false); }
void BM_VeltlGenerated(benchmark::State& state) { runWith(state, true); }
BENCHMARK(BM_VeltlInterpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VeltlGenerated)->Unit(benchmark::kMillisecond);

// Both engines in turn on the same text; "speedup" is interpreter time divided by
// generated-code time.
void BM_VeltlSpeedup(benchmark::State& state) {
  if (!libvelt::jitSupported()) {
    state.SkipWithError("no code generator in this build");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const std::string& bytes = text();
  Level3 interpreted, generated;
  Clock::duration interpretedTime{}, generatedTime{};
  for (auto _ : state) {
    libvelt::setJitEnabled(false);
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(interpreted.runOver(bytes));
    libvelt::setJitEnabled(true);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(generated.runOver(bytes));
    auto t2 = Clock::now();
    interpretedTime += t1 - t0;
    generatedTime += t2 - t1;
  }
  state.counters["speedup"] =
      std::chrono::duration<double>(interpretedTime).count() /
      std::chrono::duration<double>(generatedTime).count();
}
BENCHMARK(BM_VeltlSpeedup)->Unit(benchmark::kMillisecond);

// The reverse-delta pcomp over the text: one run per byte that stores it, then one run
// at the end that loops over all of them.
void loopWith(benchmark::State& state, bool generated) {
  if (generated && !libvelt::jitSupported()) {
    state.SkipWithError("no code generator in this build");
    return;
  }
  libvelt::setJitEnabled(generated);
  const std::string config =
      veltbench::readWholeFile(sourceDir() / "tests/data/steps/reverse_delta.cfg");
  libvelt::VeltlMachine hcomp, pcomp;
  libvelt::compileConfig(config.c_str(), nullptr, hcomp, pcomp, nullptr);
  const std::string& bytes = text();
  for (auto _ : state) {
    pcomp.initPcomp();
    for (const char c : bytes) pcomp.run(static_cast<uint8_t>(c));
    pcomp.run(0xFFFFFFFFu);
    benchmark::DoNotOptimize(pcomp.a);
    pcomp.outCount = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  libvelt::setJitEnabled(libvelt::jitSupported());
}

void BM_VeltlLoopInterpreted(benchmark::State& state) { loopWith(state, false); }
void BM_VeltlLoopGenerated(benchmark::State& state) { loopWith(state, true); }
BENCHMARK(BM_VeltlLoopInterpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VeltlLoopGenerated)->Unit(benchmark::kMillisecond);

}  // namespace
