// LZMA (ZIP method 14) decoding throughput: the engine's adapter (memory source, counting sink)
// against the two decoders it can stand on, the LZMA SDK's LzmaDec and liblzma's raw LZMA1
// decoder, each driven with 64 KiB input and output buffers as an extractor runs them. The data
// is C headers, shared libraries and text read from the system in sorted order (the same bytes
// from run to run on one machine), encoded once at start-up by liblzma like 7-Zip's level 5:
// one large entry, and every header as its own small entry (per-entry set-up cost).
// Compare with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true under
// taskset; the context line gives the core count.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <lzma/LzmaDec.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "AbLZMA.h"
#include "Classes.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr size_t BufferSize = 65536;
constexpr size_t PartSize = 8 << 20;  // of each kind of data

struct TEntry {
  Bytes Props;  // the 5 standard property bytes
  Bytes Stream;
  size_t Size;
};

// Files under Root whose name passes Keep, in sorted order, appended to Out until it has Limit
// more bytes; Each gets every file on its own as well.
void Gather(const fs::path& Root, bool (*Keep)(const fs::path&), size_t Limit, Bytes& Out,
            std::vector<Bytes>* Each = nullptr) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && Keep(it->path())) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  const size_t end = Out.size() + Limit;
  for (const fs::path& f : files) {
    if (Out.size() >= end) break;
    std::ifstream in(f, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), {});
    if (b.empty()) continue;
    b.resize(std::min(b.size(), end - Out.size()));
    Out.insert(Out.end(), b.begin(), b.end());
    if (Each) Each->push_back(std::move(b));
  }
}

// Raw LZMA1 without an end mark, as 7-Zip writes ZIP entries; the dictionary no larger than
// the data (7-Zip reduces it the same way).
TEntry Encode(const Bytes& Plain) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 5);
  opt.dict_size = std::clamp<uint32_t>(static_cast<uint32_t>(Plain.size()), LZMA_DICT_SIZE_MIN, opt.dict_size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  opt.ext_flags = 0;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) std::abort();
  TEntry e{Bytes(LZMA_PROPS_SIZE), Bytes(Plain.size() + Plain.size() / 2 + 4096), Plain.size()};
  s.next_in = Plain.data();
  s.avail_in = Plain.size();
  s.next_out = e.Stream.data();
  s.avail_out = e.Stream.size();
  if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
  e.Stream.resize(s.total_out);
  lzma_end(&s);
  if (lzma_properties_encode(&filters[0], e.Props.data()) != LZMA_OK) std::abort();
  return e;
}

struct TData {
  TEntry Large;
  std::vector<TEntry> Small;
  size_t SmallBytes = 0;
};

const TData& Data() {
  static const TData data = [] {
    TData d;
    Bytes plain;
    std::vector<Bytes> headers;
    Gather("/usr/include", [](const fs::path& p) { return p.extension() == ".h"; }, PartSize, plain, &headers);
    Gather("/usr/lib/x86_64-linux-gnu", [](const fs::path& p) { return p.filename().string().find(".so") != std::string::npos; },
           PartSize, plain);
    Gather("/usr/share/doc", [](const fs::path& p) { return p.extension() != ".gz"; }, PartSize, plain);
    d.Large = Encode(plain);
    for (const Bytes& h : headers) {
      d.Small.push_back(Encode(h));
      d.SmallBytes += h.size();
    }
    std::fprintf(stderr, "large entry %zu -> %zu bytes; %zu small entries, %zu bytes\n", d.Large.Size,
                 d.Large.Stream.size(), d.Small.size(), d.SmallBytes);
    return d;
  }();
  return data;
}

// Reads a byte vector it does not own.
class TFixedMemoryStream : public TStream {
public:
  explicit TFixedMemoryStream(const Bytes& B) : FData(B) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const size_t n = std::min(static_cast<size_t>(Count), FData.size() - FPos);
    std::copy_n(FData.data() + FPos, n, static_cast<uint8_t*>(Buffer));
    FPos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FPos); }

private:
  const Bytes& FData;
  size_t FPos = 0;
};

// Counts what is written, as a test extraction does.
class TCountingStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FCount += Count;
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FCount; }
  int64_t FCount = 0;
};

size_t DecodeAdapter(const TEntry& E) {
  TFixedMemoryStream src(E.Stream);
  TCountingStream dst;
  ExpandLzmaData(E.Props.data(), 5, &src, static_cast<int64_t>(E.Size), &dst);
  return static_cast<size_t>(dst.FCount);
}

void* SdkAlloc(void*, size_t Size) { return Size == 0 ? nullptr : std::malloc(Size); }
void SdkFree(void*, void* Address) { std::free(Address); }
ISzAlloc SdkAllocator = {SdkAlloc, SdkFree};

size_t DecodeSdk(const TEntry& E) {
  static thread_local Bytes out(BufferSize);
  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  if (LzmaDec_Allocate(&dec, E.Props.data(), LZMA_PROPS_SIZE, &SdkAllocator) != SZ_OK) std::abort();
  LzmaDec_Init(&dec);
  size_t inPos = 0, produced = 0;
  while (produced < E.Size) {
    SizeT inLen = std::min(BufferSize, E.Stream.size() - inPos);
    SizeT outLen = std::min(BufferSize, E.Size - produced);
    ELzmaStatus status;
    const ELzmaFinishMode finish = outLen == E.Size - produced ? LZMA_FINISH_END : LZMA_FINISH_ANY;
    if (LzmaDec_DecodeToBuf(&dec, out.data(), &outLen, E.Stream.data() + inPos, &inLen, finish, &status) != SZ_OK ||
        (inLen == 0 && outLen == 0))
      break;
    inPos += inLen;
    produced += outLen;
    benchmark::DoNotOptimize(out.data());
  }
  LzmaDec_Free(&dec, &SdkAllocator);
  return produced;
}

size_t DecodeLiblzma(const TEntry& E) {
  static thread_local Bytes out(BufferSize);
  lzma_options_lzma opt{};
  lzma_filter filter = {LZMA_FILTER_LZMA1EXT, &opt};
  if (lzma_properties_decode(&filter, nullptr, E.Props.data(), LZMA_PROPS_SIZE) != LZMA_OK) std::abort();
  lzma_options_lzma* decoded = static_cast<lzma_options_lzma*>(filter.options);
  opt = *decoded;
  std::free(decoded);
  opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(opt, E.Size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) std::abort();
  size_t inPos = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && s.total_out < E.Size) {
    if (s.avail_in == 0) {
      s.next_in = E.Stream.data() + inPos;
      s.avail_in = std::min(BufferSize, E.Stream.size() - inPos);
      inPos += s.avail_in;
    }
    s.next_out = out.data();
    s.avail_out = BufferSize;
    ret = lzma_code(&s, LZMA_RUN);
    benchmark::DoNotOptimize(out.data());
  }
  const size_t produced = s.total_out;
  lzma_end(&s);
  return produced;
}

void Run(benchmark::State& State, size_t (*Decode)(const TEntry&), bool Small) {
  const TData& d = Data();
  State.counters["cores"] = std::thread::hardware_concurrency();
  for (auto _ : State) {
    size_t n = 0;
    if (Small)
      for (const TEntry& e : d.Small) n += Decode(e);
    else
      n = Decode(d.Large);
    if (n != (Small ? d.SmallBytes : d.Large.Size)) State.SkipWithError("short output");
    benchmark::DoNotOptimize(n);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * (Small ? d.SmallBytes : d.Large.Size)));
}

void BM_LzmaAdapterLarge(benchmark::State& State) { Run(State, DecodeAdapter, false); }
void BM_LzmaSdkLarge(benchmark::State& State) { Run(State, DecodeSdk, false); }
void BM_LiblzmaLarge(benchmark::State& State) { Run(State, DecodeLiblzma, false); }
void BM_LzmaAdapterSmall(benchmark::State& State) { Run(State, DecodeAdapter, true); }
void BM_LzmaSdkSmall(benchmark::State& State) { Run(State, DecodeSdk, true); }
void BM_LiblzmaSmall(benchmark::State& State) { Run(State, DecodeLiblzma, true); }

BENCHMARK(BM_LzmaAdapterLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaSdkLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiblzmaLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaAdapterSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaSdkSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiblzmaSmall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
