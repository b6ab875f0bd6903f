// Hot paths outside the decoders: CRC-32 (both of its paths, against zlib's), and the paged
// memory stream written and read back below and across its memory budget. Inputs are made
// deterministically at start-up.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AbUtils.h"
#include "AbVMStrm.h"

namespace {

const std::vector<uint8_t>& Input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(16 << 20);
    std::mt19937 gen(42);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }();
  return data;
}

void BM_Crc32(benchmark::State& State) {
  const size_t n = static_cast<size_t>(State.range(0));
  const uint8_t* p = Input().data();
  for (auto _ : State) {
    uint32_t crc = 0xFFFFFFFF;
    UpdateCrc32(crc, p, static_cast<int64_t>(n));
    benchmark::DoNotOptimize(crc);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * n));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(64 << 10)->Arg(16 << 20);

void BM_Crc32Table(benchmark::State& State) {
  const size_t n = static_cast<size_t>(State.range(0));
  const uint8_t* p = Input().data();
  for (auto _ : State) {
    uint32_t crc = 0xFFFFFFFF;
    AbCrc32Detail::UpdateTable(crc, p, n);
    benchmark::DoNotOptimize(crc);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * n));
}
BENCHMARK(BM_Crc32Table)->Arg(64)->Arg(4096)->Arg(64 << 10)->Arg(16 << 20);

void BM_Crc32Zlib(benchmark::State& State) {
  const size_t n = static_cast<size_t>(State.range(0));
  const uint8_t* p = Input().data();
  for (auto _ : State) benchmark::DoNotOptimize(crc32(0, p, static_cast<uInt>(n)));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * n));
}
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(4096)->Arg(64 << 10)->Arg(16 << 20);

// Writes Size bytes in 32 KiB steps, as a decompressor fills it, then reads them back.
void BM_VirtualMemoryStream(benchmark::State& State) {
  const int64_t size = State.range(0);
  const uint8_t* p = Input().data();
  std::vector<uint8_t> back(32 << 10);
  for (auto _ : State) {
    TAbVirtualMemoryStream s;
    for (int64_t done = 0; done < size; done += 32 << 10)
      s.WriteBuffer(p + done % (Input().size() - (32 << 10)), 32 << 10);
    s.SetPosition(0);
    for (int64_t done = 0; done < size; done += 32 << 10) s.ReadBuffer(back.data(), 32 << 10);
    benchmark::DoNotOptimize(back.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * size * 2));
}
// Inside the 8 MiB budget, and four times past it (swap file in use).
BENCHMARK(BM_VirtualMemoryStream)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
