// Throughput of Sha1::put, the per-byte cost that compression pays, and of
// Sha1::write, which decompression, verification and the hash command use.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "libvelt/sha1.h"

namespace {

std::vector<uint8_t> pseudoRandom(size_t n) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

void BM_Sha1Put(benchmark::State& state) {
  const auto data = pseudoRandom(static_cast<size_t>(state.range(0)));
  libvelt::Sha1 sha1;
  for (auto _ : state) {
    for (const uint8_t b : data) sha1.put(b);
    benchmark::DoNotOptimize(sha1.result());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Put)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Sha1::write: whole blocks straight from the buffer (the SHA instructions where the
// processor has them), as the hash command and the machine's output use it.
void BM_Sha1Write(benchmark::State& state) {
  const auto data = pseudoRandom(static_cast<size_t>(state.range(0)));
  libvelt::Sha1 sha1;
  for (auto _ : state) {
    sha1.write(data.data(), data.size());
    benchmark::DoNotOptimize(sha1.result());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Write)->Arg(4096)->Arg(1 << 20);

}  // namespace
