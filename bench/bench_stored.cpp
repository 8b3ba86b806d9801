// Stored-mode coding: a block without components copies bytes through 65536-byte
// chunks. Measures the encoder and the decoder alone, and the whole archive path with
// digests (writer with verification, reader into a Sha1).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/bench_streams.h"
#include "libvelt/coder.h"
#include "libvelt/libvelt.h"
#include "libvelt/machine.h"

namespace {

using veltbench::BoundedReader;
using veltbench::NullSink;
using veltbench::StringSink;

// A header without components: 07 00, four machine sizes of 0, n = 0, COMP END, END.
const uint8_t kStoredHeader[] = {7, 0, 0, 0, 0, 0, 0, 0, 0};

std::string sample(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

constexpr size_t kSize = 1 << 22;

// A loaded stored-mode machine.
void loadStoredHeader(libvelt::VeltlMachine& machine) {
  std::string header(reinterpret_cast<const char*>(kStoredHeader), sizeof kStoredHeader);
  BoundedReader in(header);
  machine.readHeader(&in);
}

void BM_StoredEncode(benchmark::State& state) {
  const std::string data = sample(kSize);
  libvelt::VeltlMachine machine;
  loadStoredHeader(machine);
  libvelt::Encoder encoder(&machine);
  NullSink sink;
  encoder.out = &sink;
  for (auto _ : state) {
    encoder.init();
    for (const char c : data) encoder.compressByte(static_cast<uint8_t>(c));
    encoder.compressByte(-1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StoredEncode);

void BM_StoredDecode(benchmark::State& state) {
  const std::string data = sample(kSize);
  libvelt::VeltlMachine machine;
  loadStoredHeader(machine);
  std::string coded;
  {
    libvelt::Encoder encoder(&machine);
    StringSink sink;
    encoder.out = &sink;
    encoder.init();
    for (const char c : data) encoder.compressByte(static_cast<uint8_t>(c));
    encoder.compressByte(-1);
    coded = sink.str + std::string(4, '\0');  // the trailer's zero length ends the data
  }
  libvelt::Decoder decoder(&machine);
  for (auto _ : state) {
    BoundedReader in(coded);
    decoder.in = &in;
    decoder.init();
    uint64_t sum = 0;
    for (int c; (c = decoder.decompressByte()) >= 0;) sum += static_cast<uint32_t>(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StoredDecode);

// Writer with verification into an archive in memory, then the reader with a digest.
void BM_StoredArchiveRoundTrip(benchmark::State& state) {
  const std::string data = sample(kSize);
  for (auto _ : state) {
    StringSink archive;
    {
      libvelt::Compressor compressor;
      BoundedReader in(data);
      compressor.attachInput(&in);
      compressor.attachOutput(&archive);
      compressor.setVerification(true);
      compressor.beginBlock(kStoredHeader);
      compressor.beginSegment("sample", "");
      compressor.compressBytes(-1);
      compressor.finishSegment();
      compressor.finishBlock();
    }
    libvelt::Decompressor decompressor;
    BoundedReader in(archive.str);
    NullSink out;
    libvelt::Sha1 digest;
    decompressor.attachInput(&in);
    decompressor.attachOutput(&out);
    decompressor.attachDigest(&digest);
    while (decompressor.locateBlock())
      while (decompressor.readSegmentName()) {
        decompressor.readSegmentComment();
        decompressor.decompressBytes(-1);
        decompressor.readSegmentTrailer();
      }
    benchmark::DoNotOptimize(digest.result());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StoredArchiveRoundTrip);

}  // namespace
