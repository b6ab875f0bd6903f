// Inflate throughput: our Inflate (memory source, 32 KiB writes into a counting sink, CRC-32
// included, as an extractor runs it) against zlib's raw inflate with 32 KiB output steps and
// against libdeflate's whole-buffer decoder, on the corpus of make_corpus.sh compressed
// several ways. Prints MB/s of output per CPU second and the ratios (--sets=level 6,level 1
// picks rows); BM_ benchmarks follow on request (--benchmark_filter=...).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "AbDfDec.h"
#include "AbUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Window bits of -15 select raw deflate, with no zlib header or trailer, which is the form all
// three decoders here are fed.
Bytes ZlibDeflate(const Bytes& In, int Level, int Strategy) {
  z_stream z{};
  deflateInit2(&z, Level, Z_DEFLATED, -15, 8, Strategy);
  // The single Z_FINISH call below can end the stream only because the buffer is at least
  // deflateBound long; total_out then trims it to the real length.
  Bytes out(deflateBound(&z, In.size()) + 64);
  z.next_in = const_cast<Bytef*>(In.data());
  z.avail_in = static_cast<uInt>(In.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The raw data of the first entry of a ZIP file (local header at offset 0).
Bytes FirstZipEntryData(const Bytes& Zip, uint64_t CompressedSize) {
  // ZIP fields are little-endian: bytes 34 12 give 0x1234.
  auto u16 = [&](size_t o) { return static_cast<size_t>(Zip[o] | Zip[o + 1] << 8); };
  // The fixed part of a local header is 30 bytes, with the lengths of name and extra field at 26
  // and 28. A 9-byte name without extra field puts the data at 39.
  size_t start = 30 + u16(26) + u16(28);
  return Bytes(Zip.begin() + static_cast<std::ptrdiff_t>(start),
               Zip.begin() + static_cast<std::ptrdiff_t>(start + CompressedSize));
}

// The compressed size of the first central directory record's entry.
uint64_t FirstCentralCompressedSize(const Bytes& Zip) {
  // An end record without a comment is 22 bytes long, so the backward scan for the PK 1 2
  // signature can start there.
  for (size_t i = Zip.size() - 22; i > 0; --i)
    if (Zip[i] == 'P' && Zip[i + 1] == 'K' && Zip[i + 2] == 1 && Zip[i + 3] == 2) {
      uint32_t v;
      // The field can lie at an odd address, so it is copied out rather than read through a cast
      // pointer.
      std::memcpy(&v, &Zip[i + 20], 4);
      return v;
    }
  return 0;
}

// Discards what is written, as a test extraction does, and counts it.
class TCountingStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FCount += Count;
    return Count;
  }
  // Nothing moves: every request reports the bytes written so far, which is the position in a
  // stream that is only appended to.
  int64_t Seek(int64_t, TSeekOrigin) override { return FCount; }
  int64_t FCount = 0;
};

// Keeps a reference to the bytes, not a copy, so the vector must outlive the stream.
class TFixedMemoryStream : public TStream {
public:
  explicit TFixedMemoryStream(const Bytes& B) : FData(B) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    // Signed arithmetic lets a position past the end come out negative and read as end of data.
    // With 100 bytes, position 90 and Count 32 give 10; position 120 gives -20, hence 0.
    int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(FData.size()) - FPos);
    if (n <= 0) return 0;
    std::memcpy(Buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : static_cast<int64_t>(FData.size()) + Offset;
    return FPos;
  }
  const Bytes& FData;
  int64_t FPos = 0;
};

// The helper and both streams are built anew on each call, so their set-up is part of the measured
// time. A wrong size is only reported; the timing goes on.
uint32_t OursInflate(const Bytes& Z, bool Deflate64, size_t Expected) {
  TFixedMemoryStream src(Z);
  TCountingStream dst;
  TAbDeflateHelper h;
  if (Deflate64) h.SetOptions(AbDfDefaultOptions | AbDfUseDeflate64);
  uint32_t crc = Inflate(&src, &dst, &h);
  if (static_cast<size_t>(dst.FCount) != Expected) std::fprintf(stderr, "ours: wrong size\n");
  return crc;
}

uint32_t ZlibInflate(const Bytes& Z, size_t Expected, bool WithCrc) {
  // Kept between calls, so that only the first one, the warm-up in Rate, pays for the allocation.
  static thread_local Bytes out(32768);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(Z.data());
  z.avail_in = static_cast<uInt>(Z.size());
  uLong crc = crc32(0, nullptr, 0);
  size_t total = 0;
  int rc;
  // Output of the last step is counted before the result is tested, since the call that returns
  // Z_STREAM_END can still deliver bytes. Any other result but Z_OK, such as Z_BUF_ERROR on
  // truncated input, also leaves the loop and is reported below.
  do {
    z.next_out = out.data();
    z.avail_out = 32768;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t n = 32768 - z.avail_out;
    if (WithCrc) crc = crc32(crc, out.data(), static_cast<uInt>(n));
    total += n;
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || total != Expected) std::fprintf(stderr, "zlib: failed\n");
  return static_cast<uint32_t>(crc);
}

uint32_t LibdeflateInflate(const Bytes& Z, Bytes& Out, bool WithCrc) {
  // One decompressor per thread is reused for every call, so its allocation stays out of the timed
  // rounds.
  static thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t actual = 0;
  // Passing &actual allows output shorter than the buffer; with a null pointer libdeflate would
  // demand an exact fit, and callers allocate 64 spare bytes.
  if (libdeflate_deflate_decompress(d, Z.data(), Z.size(), Out.data(), Out.size(), &actual) != LIBDEFLATE_SUCCESS)
    std::fprintf(stderr, "libdeflate: failed\n");
  return WithCrc ? libdeflate_crc32(0, Out.data(), actual) : 0;
}

// The calling thread's CPU time: on a shared machine, time spent waiting for the core is not
// the decoder's.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best of several timed rounds, in MB/s of output (1 MB = 10^6 bytes) per CPU second.
double Rate(size_t OutBytes, const std::function<void()>& Fn) {
  using Clock = std::chrono::steady_clock;
  // Also fills the thread_local buffers of the decoders before anything is timed.
  Fn();  // warm-up
  double best = 1e30;
  auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  int rounds = 0;
  // Five rounds always run; after that both the wall-clock deadline and the limit of 50 apply. A
  // 400 ms decode stops after 5 rounds, a 10 ms one after 50.
  while (rounds < 5 || (Clock::now() < deadline && rounds < 50)) {
    double t0 = ThreadSeconds();
    Fn();
    // The minimum is kept because disturbances only ever add time.
    best = std::min(best, ThreadSeconds() - t0);
    ++rounds;
  }
  return static_cast<double>(OutBytes) / best / 1e6;
}

// Z is a raw deflate stream. Name is more than a label: --sets and PlainSizeOf both compare it.
struct TDataSet {
  std::string Name;
  Bytes Z;
  bool Deflate64;
};

std::string gFolder = "/tmp/inflate-bench";
std::string gOnly;  // --sets=a,b: only data sets whose names are listed
Bytes gPlain;
std::vector<TDataSet> gSets;

// Does its work once; later calls return at the first test. The order of the sets matters, because
// the BM_ benchmarks pick them by index. The optional deflate64 set goes last, so indices 0 to 6
// stay the same with or without it.
void LoadSets() {
  if (!gSets.empty()) return;
  gPlain = ReadFile(gFolder + "/mixed.bin");
  // A file that cannot be opened reads as empty, so this also catches a missing corpus.
  if (gPlain.empty()) {
    std::fprintf(stderr, "no corpus: run bench/make_corpus.sh %s first\n", gFolder.c_str());
    std::exit(2);
  }
  gSets.push_back({"level 1", ZlibDeflate(gPlain, 1, Z_DEFAULT_STRATEGY), false});
  gSets.push_back({"level 6", ZlibDeflate(gPlain, 6, Z_DEFAULT_STRATEGY), false});
  gSets.push_back({"level 9", ZlibDeflate(gPlain, 9, Z_DEFAULT_STRATEGY), false});
  gSets.push_back({"fixed Huffman", ZlibDeflate(gPlain, 6, Z_FIXED), false});
  gSets.push_back({"Huffman only", ZlibDeflate(gPlain, 6, Z_HUFFMAN_ONLY), false});
  gSets.push_back({"stored", ZlibDeflate(gPlain, 0, Z_DEFAULT_STRATEGY), false});
  // Stored-heavy: mostly incompressible data at level 1, where zlib emits stored blocks.
  Bytes tail(gPlain.end() - 4000000, gPlain.end());
  // The first 1,000,000 bytes and the last 4,000,000 make the 5,000,000 that PlainSizeOf returns
  // for this set; change them together. The corpus must be at least 4,000,000 bytes long.
  Bytes mixedTail(gPlain.begin(), gPlain.begin() + 1000000);
  mixedTail.insert(mixedTail.end(), tail.begin(), tail.end());
  gSets.push_back({"stored-heavy", ZlibDeflate(mixedTail, 1, Z_DEFAULT_STRATEGY), false});
  Bytes zip = ReadFile(gFolder + "/mixed-d64.zip");
  if (!zip.empty()) gSets.push_back({"deflate64 (7-Zip)", FirstZipEntryData(zip, FirstCentralCompressedSize(zip)), true});
}

size_t PlainSizeOf(const TDataSet& S) { return S.Name == "stored-heavy" ? 5000000 : gPlain.size(); }

void PrintTable() {
  LoadSets();
  std::printf("Inflate throughput, MB/s of output per CPU second (best of rounds), %u cores; checksums included unless noted\n",
              std::thread::hardware_concurrency());
  std::printf("%-18s %9s %9s %9s %9s %9s %8s %8s\n", "data set", "ours", "zlib+crc", "zlib", "ldef+crc", "ldef",
              "ours/z", "ours/ld");
  for (const TDataSet& s : gSets) {
    // The added commas make only whole names match: "stored" in the list selects that set but not
    // "stored-heavy".
    if (!gOnly.empty() && ("," + gOnly + ",").find("," + s.Name + ",") == std::string::npos) continue;
    size_t n = PlainSizeOf(s);
    // Allocated outside the timed calls; libdeflate needs room for the whole output at once.
    Bytes out(n + 64);
    double ours = Rate(n, [&] { benchmark::DoNotOptimize(OursInflate(s.Z, s.Deflate64, n)); });
    // Neither zlib's inflate nor libdeflate decodes deflate64, so there is nothing to compare
    // with.
    if (s.Deflate64) {
      std::printf("%-18s %9.0f %9s %9s %9s %9s %8s %8s\n", s.Name.c_str(), ours, "-", "-", "-", "-", "-", "-");
      continue;
    }
    double zc = Rate(n, [&] { benchmark::DoNotOptimize(ZlibInflate(s.Z, n, true)); });
    double z = Rate(n, [&] { benchmark::DoNotOptimize(ZlibInflate(s.Z, n, false)); });
    double lc = Rate(n, [&] { benchmark::DoNotOptimize(LibdeflateInflate(s.Z, out, true)); });
    double l = Rate(n, [&] { benchmark::DoNotOptimize(LibdeflateInflate(s.Z, out, false)); });
    // Both ratios use the columns with CRC, because our figure includes one. 600 against 400 MB/s
    // prints as 1.50.
    std::printf("%-18s %9.0f %9.0f %9.0f %9.0f %9.0f %8.2f %8.2f\n", s.Name.c_str(), ours, zc, z, lc, l, ours / zc,
                ours / lc);
  }
}

void BM_Inflate(benchmark::State& State) {
  LoadSets();
  // Valid only after LoadSets, which fills gSets on the first benchmark that needs it.
  const TDataSet& s = gSets[static_cast<size_t>(State.range(0))];
  size_t n = PlainSizeOf(s);
  for (auto _ : State) benchmark::DoNotOptimize(OursInflate(s.Z, s.Deflate64, n));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(n));
  State.SetLabel(s.Name);
}
BENCHMARK(BM_Inflate)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// libdeflate's whole-buffer decoder with its CRC-32 on the same data sets (not deflate64), so
// that --benchmark_enable_random_interleaving runs both side by side.
void BM_Libdeflate(benchmark::State& State) {
  LoadSets();
  const TDataSet& s = gSets[static_cast<size_t>(State.range(0))];
  size_t n = PlainSizeOf(s);
  Bytes out(n + 64);
  for (auto _ : State) benchmark::DoNotOptimize(LibdeflateInflate(s.Z, out, true));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(n));
  State.SetLabel(s.Name);
}
// Stops at 6 because index 7 is the deflate64 set.
BENCHMARK(BM_Libdeflate)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& State) {
  LoadSets();
  for (auto _ : State) {
    uint32_t crc = 0xFFFFFFFF;
    UpdateCrc32(crc, gPlain.data(), static_cast<int64_t>(gPlain.size()));
    benchmark::DoNotOptimize(crc);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(gPlain.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

}  // namespace

// Any argument starting with --benchmark replaces the table with the registered benchmarks. The
// folder and the set list must be stored before either runs, since LoadSets reads the folder only
// once.
int main(int argc, char** argv) {
  bool table = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark", 0) == 0) table = false;
    // Both "--data=" and "--sets=" are 7 characters long, hence substr(7).
    if (a.rfind("--data=", 0) == 0) gFolder = a.substr(7);
    if (a.rfind("--sets=", 0) == 0) gOnly = a.substr(7);
  }
  if (table) {
    PrintTable();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
