// The parallel inflate. Three kinds of decode share one block decoder (TDecoder):
//
//  - a chunk job, on a worker: 16-bit symbols, a literal byte or 256 + i for byte i of the
//    unknown 32 KiB before the chunk; from a found block start to the first block boundary at or
//    after the next chunk's cut;
//  - an inline decode, on the ordering thread: bytes, with the true window, from a boundary known
//    to be true to the first boundary at or after a target, written out as it goes. It covers
//    what no chunk proved (stored and fixed blocks at a cut, false starts, chunks that overflowed);
//  - a resolve job, on a worker: a proved chunk's markers replaced by the window's bytes, in place,
//    and its CRC-32.
//
// The decoder accepts exactly what Inflate accepts, or less: whatever it rejects on a proved
// boundary goes to Inflate from the stream's start with the bytes already written skipped, so
// the output, the error and the source position are Inflate's. Bytes are written only up to a
// block boundary, or 32 KiB behind the decode point, which Inflate has written too before any
// error it may raise further on (it holds back at most the last 16 KiB piece of a stored block).
#include "AbDfPar.h"

#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "AbDfBase.h"
#include "AbDfDec.h"
#include "AbDfHufD.h"
#include "AbUtils.h"
#include "AbWorkers.h"

namespace {

using namespace AbDfTable;

constexpr int32_t WindowSize = 32768;
// Symbol of byte i of the unknown window; literals are 0..255.
constexpr uint32_t MarkerBase = 256;
constexpr int32_t MaxMatch = 258;
// Room the decoder wants before an item: a longest match and the overrun of its copy.
constexpr int32_t RoomNeeded = MaxMatch + 16;
constexpr int MaxLitLenCodes = 286;
constexpr int MaxDistCodes = 30;
// The serial decoder's bound on a code-length repeat (it sizes for deflate64): the same bound
// accepts the same streams.
constexpr int MaxCodeLengths = 318;

// Chunks aim at this many output symbols, by the ratio seen so far; a chunk stops at the first
// block boundary past the soft cap, and gives up past the hard one (runs of one byte expand
// a thousandfold: such a chunk is decoded inline).
constexpr int64_t TargetSymbols = 4 << 20;
constexpr int64_t SoftCapSymbols = 10 << 20;
constexpr int64_t HardCapSymbols = 16 << 20;
// What a chunk's buffer holds before it grows: the soft cap and a large block past it.
constexpr size_t ChunkCapacity = SoftCapSymbols + (1 << 20) + RoomNeeded;
constexpr int64_t FirstChunkBytes = 512 << 10;
// From this ratio of the first chunk on, the serial decoder is the faster.
constexpr double SerialRatio = 8;
constexpr int64_t MinChunkBytes = 256 << 10;
constexpr int64_t MaxChunkBytes = 4 << 20;
// A chunk's decode runs on past the next cut to the end of its block: it gets this much more.
constexpr int64_t OverlapBytes = 1 << 20;
// Pieces the inline decode reads and writes.
constexpr int64_t InlineReadBytes = 1 << 20;
constexpr int64_t InlineOutBytes = 1 << 20;

constexpr uint64_t LowBits(unsigned n) { return (uint64_t{1} << n) - 1; }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Why a decode stopped short: data no deflate stream holds, the end of the data given, or more
// output than a chunk may hold.
enum class TStop : uint8_t { Invalid, Exhausted, Overflow };
struct TStopped {
  TStop Why;
};
[[noreturn]] void Stop(TStop Why) { throw TStopped{Why}; }

struct TCodeLenSymbols {
  uint32_t E[19];
  TCodeLenSymbols() {
    for (uint32_t s = 0; s < 19; ++s) E[s] = s << 16;
  }
};
const TCodeLenSymbols CodeLenSymbols;

// LSB-first bits over pieces of data. Bits above N are zero or the true next bits; Over counts
// zero bytes made up past the end, and using any of them stops the decode.
struct TBits {
  const uint8_t* P = nullptr;
  const uint8_t* End = nullptr;
  uint64_t Bits = 0;
  unsigned N = 0;
  unsigned Over = 0;
  int64_t Loaded = 0;  // stream offset of P
  std::function<bool(TBits&)> More;  // points P and End at the next piece; false at the end

  // At stream bit aBit, with P at the stream byte aBit / 8.
  void Begin(int64_t aBit) {
    Bits = 0;
    N = 0;
    Over = 0;
    Loaded = aBit >> 3;
    Refill();
    Use(static_cast<unsigned>(aBit & 7));
  }
  int64_t Pos() const { return Loaded * 8 - (static_cast<int64_t>(N) - 8 * static_cast<int64_t>(Over)); }
  unsigned Real() const { return N - 8 * Over; }

  void Refill() {
    if (End - P >= 8) {
      Bits |= Load64(P) << N;
      const unsigned k = (63 - N) >> 3;
      P += k;
      Loaded += k;
      N += 8 * k;
      return;
    }
    while (N <= 56) {
      if (P == End && (Over > 0 || !More || !More(*this))) {
        ++Over;
        N += 8;
        continue;
      }
      if (P == End) continue;  // an empty piece
      Bits |= static_cast<uint64_t>(*P++) << N;
      ++Loaded;
      N += 8;
    }
  }
  void Use(unsigned n) {
    if (n + 8 * Over > N) Stop(TStop::Exhausted);
    Bits >>= n;
    N -= n;
  }
  uint32_t Get(unsigned n) {
    if (N < n) Refill();
    const uint32_t v = static_cast<uint32_t>(Bits & LowBits(n));
    Use(n);
    return v;
  }
};

// One block at a time into T (uint8_t: bytes; uint16_t: bytes and window markers). Output runs
// from Base (which holds the window, known or as markers) to BufEnd; Room is called when fewer
// than RoomNeeded symbols are left and makes room or stops.
template <class T>
class TDecoder {
public:
  TBits In;
  T* Base = nullptr;
  T* Out = nullptr;
  T* BufEnd = nullptr;
  std::function<void(TDecoder&)> Room;
  bool Final = false;

  void Block() {
    Final = In.Get(1) != 0;
    BlockOfType(In.Get(2));
  }
  void BlockOfType(uint32_t aType) {
    switch (aType) {
      case 0: Stored(); break;
      case 1: Huffman(FixedLitLen(false), FixedDist(false)); break;
      case 2: Dynamic(); break;
      default: Stop(TStop::Invalid);
    }
  }

  // The header of a dynamic block, with its tables built (the type bits already read).
  void DynamicHeader() {
    const int hlit = static_cast<int>(In.Get(5)) + 257;
    const int hdist = static_cast<int>(In.Get(5)) + 1;
    const int hclen = static_cast<int>(In.Get(4)) + 4;
    if (hlit > MaxLitLenCodes || hdist > MaxDistCodes) Stop(TStop::Invalid);
    uint8_t cl[19] = {};
    for (int i = 0; i < hclen; ++i) cl[CodeLenOrderTable[i]] = static_cast<uint8_t>(In.Get(3));
    if (!Build(FCodeLen, CodeLenCapacity, CodeLenBits, cl, 19, CodeLenSymbols.E)) Stop(TStop::Invalid);
    ReadCodeLengths(hlit + hdist);
    if (!Build(FLit, LitLenCapacity, LitLenBits, FLens, hlit, LitLenSymbols(false))) Stop(TStop::Invalid);
    if (!Build(FDist, DistCapacity, DistBits, FLens + hlit, hdist, DistSymbols(false))) Stop(TStop::Invalid);
    FHlit = hlit;
    FHdist = hdist;
  }
  // The code lengths of the last header read.
  const uint8_t* Lens() const { return FLens; }
  int Hlit() const { return FHlit; }
  int Hdist() const { return FHdist; }
  void DynamicData() { Huffman(FLit, FDist); }

private:
  void Dynamic() {
    DynamicHeader();
    DynamicData();
  }

  void ReadCodeLengths(int aCount) {
    std::memset(FLens, 0, sizeof(FLens));
    int i = 0;
    while (i < aCount) {
      if (In.N < CodeLenBits + 7) In.Refill();
      const uint32_t e = FCodeLen[In.Bits & LowBits(CodeLenBits)];
      if (e & Exceptional) Stop(TStop::Invalid);
      const unsigned sym = e >> 16;
      const unsigned len = e & 0xFF;
      if (sym <= 15) {
        FLens[i++] = static_cast<uint8_t>(sym);
        In.Use(len);
      } else if (sym == 16) {
        if (i == 0) Stop(TStop::Invalid);
        const int n = 3 + static_cast<int>((In.Bits >> len) & 3);
        if (i + n > MaxCodeLengths) Stop(TStop::Invalid);
        std::memset(FLens + i, FLens[i - 1], static_cast<size_t>(n));
        i += n;
        In.Use(len + 2);
      } else if (sym == 17) {
        i += 3 + static_cast<int>((In.Bits >> len) & 7);
        In.Use(len + 3);
      } else {
        i += 11 + static_cast<int>((In.Bits >> len) & 127);
        In.Use(len + 7);
      }
    }
  }

  void Stored() {
    In.Use(In.Real() & 7);
    const uint32_t len = In.Get(16);
    const uint32_t nlen = In.Get(16);
    if (nlen != (~len & 0xFFFF)) Stop(TStop::Invalid);
    uint32_t left = len;
    while (left > 0 && In.Real() >= 8) {
      if (BufEnd - Out < RoomNeeded) Room(*this);
      *Out++ = static_cast<T>(In.Bits & 0xFF);
      In.Use(8);
      --left;
    }
    if (left == 0) return;
    if (In.Over > 0) Stop(TStop::Exhausted);
    In.Bits = 0;  // what is above is a copy of the bytes at P
    In.N = 0;
    while (left > 0) {
      if (In.P == In.End) {
        if (!In.More || !In.More(In)) Stop(TStop::Exhausted);
        continue;
      }
      if (BufEnd - Out < RoomNeeded) Room(*this);
      const size_t n = std::min<size_t>({left, static_cast<size_t>(In.End - In.P), static_cast<size_t>(BufEnd - Out)});
      std::copy(In.P, In.P + n, Out);
      Out += n;
      In.P += n;
      In.Loaded += static_cast<int64_t>(n);
      left -= static_cast<uint32_t>(n);
    }
  }

  // Copies a match; may write up to 16 bytes past its end.
  static T* CopyMatch(T* aOut, uint32_t aDist, uint32_t aLen) {
    const T* src = aOut - aDist;
    T* const end = aOut + aLen;
    if (aDist >= CopyStep) {
      do {
        std::memcpy(aOut, src, CopyStep * sizeof(T));
        aOut += CopyStep;
        src += CopyStep;
      } while (aOut < end);
    } else {
      while (aOut < end) *aOut++ = *src++;
    }
    return end;
  }

  // Items while the input holds a wide load and the output room for a match: no bit or room
  // checks per item. True at the end of the block.
  bool FastItems(const uint32_t* aLit, const uint32_t* aDist) {
    uint64_t bits = In.Bits;
    unsigned n = In.N;
    const uint8_t* p = In.P;
    const uint8_t* const pEnd = In.End - 8;
    T* out = Out;
    T* const outEnd = BufEnd - RoomNeeded;
    bool eob = false;
    while (p <= pEnd && out < outEnd) {
      if (n < 48) {
        bits |= Load64(p) << n;
        const unsigned k = (63 - n) >> 3;
        p += k;
        n += 8 * k;
      }
      uint32_t e = aLit[bits & LowBits(LitLenBits)];
      if (e & Subtable) e = aLit[(e >> 16) + ((bits >> LitLenBits) & LowBits((e >> 8) & 15))];
      if (e & Literal) {
        bits >>= e & 0xFF;
        n -= e & 0xFF;
        *out++ = static_cast<T>((e >> 16) & 0xFF);
        continue;
      }
      if (e & Exceptional) {
        if (!(e & EndOfBlock)) Stop(TStop::Invalid);
        bits >>= e & 0xFF;
        n -= e & 0xFF;
        eob = true;
        break;
      }
      unsigned c = e & 0xFF;
      const uint32_t len = (e >> 16) + static_cast<uint32_t>((bits & LowBits(c)) >> ((e >> 8) & 15));
      bits >>= c;
      n -= c;
      uint32_t d = aDist[bits & LowBits(DistBits)];
      if (d & Subtable) d = aDist[(d >> 16) + ((bits >> DistBits) & LowBits((d >> 8) & 15))];
      if (d & Exceptional) Stop(TStop::Invalid);
      c = d & 0xFF;
      const uint32_t dist = (d >> 16) + static_cast<uint32_t>((bits & LowBits(c)) >> ((d >> 8) & 15));
      bits >>= c;
      n -= c;
      if (dist > static_cast<size_t>(out - Base)) Stop(TStop::Invalid);
      out = CopyMatch(out, dist, len);
    }
    In.Loaded += p - In.P;
    In.Bits = bits;
    In.N = n;
    In.P = p;
    Out = out;
    return eob;
  }

  void Huffman(const uint32_t* aLit, const uint32_t* aDist) {
    for (;;) {
      if (In.Over == 0 && FastItems(aLit, aDist)) return;
      if (BufEnd - Out < RoomNeeded) Room(*this);
      // A literal/length code with its extra bits takes at most 20 bits, a distance 28.
      if (In.N < 48) In.Refill();
      uint64_t b = In.Bits;
      uint32_t e = aLit[b & LowBits(LitLenBits)];
      if (e & Subtable) e = aLit[(e >> 16) + ((b >> LitLenBits) & LowBits((e >> 8) & 15))];
      if (e & Literal) {
        In.Use(e & 0xFF);
        *Out++ = static_cast<T>((e >> 16) & 0xFF);
        continue;
      }
      if (e & Exceptional) {
        if (!(e & EndOfBlock)) Stop(TStop::Invalid);
        In.Use(e & 0xFF);
        return;
      }
      unsigned c = e & 0xFF;
      const uint32_t len = (e >> 16) + static_cast<uint32_t>((b & LowBits(c)) >> ((e >> 8) & 15));
      In.Use(c);
      b = In.Bits;
      uint32_t d = aDist[b & LowBits(DistBits)];
      if (d & Subtable) d = aDist[(d >> 16) + ((b >> DistBits) & LowBits((d >> 8) & 15))];
      if (d & Exceptional) Stop(TStop::Invalid);
      c = d & 0xFF;
      const uint32_t dist = (d >> 16) + static_cast<uint32_t>((b & LowBits(c)) >> ((d >> 8) & 15));
      In.Use(c);
      if (dist > static_cast<size_t>(Out - Base)) Stop(TStop::Invalid);
      Out = CopyMatch(Out, dist, len);
    }
  }

  static constexpr uint32_t CopyStep = 16 / sizeof(T);

  uint8_t FLens[MaxCodeLengths + 8];
  int FHlit = 0;
  int FHdist = 0;
  uint32_t FLit[LitLenCapacity];
  uint32_t FDist[DistCapacity];
  uint32_t FCodeLen[CodeLenCapacity];
};

// A growable buffer of 16-bit symbols whose first WindowSize entries are the window's markers.
// Output buffers: large, and touched once through. On Linux they ask for huge pages: a page
// fault for every 4 KiB of output would cost more than decoding it.
struct TFreeBlock {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using TBlock = std::unique_ptr<T[], TFreeBlock>;

template <class T>
TBlock<T> NewBlock(size_t aCount) {
#ifdef __linux__
  constexpr size_t HugePage = 2 << 20;
  const size_t bytes = (aCount * sizeof(T) + HugePage - 1) / HugePage * HugePage;
  void* p = std::aligned_alloc(HugePage, bytes);
  if (p) madvise(p, bytes, MADV_HUGEPAGE);
#else
  void* p = std::malloc(aCount * sizeof(T));
#endif
  if (!p) throw std::bad_alloc();
  return TBlock<T>(static_cast<T*>(p));
}

// Buffers handed from chunk to chunk, so that each is faulted in once a run.
template <class T>
class TBufferPool {
public:
  TBlock<T> Take(size_t aCapacity, size_t& aGot) {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      for (size_t i = 0; i < FFree.size(); ++i)
        if (FFree[i].second >= aCapacity) {
          TBlock<T> b = std::move(FFree[i].first);
          aGot = FFree[i].second;
          FFree.erase(FFree.begin() + static_cast<ptrdiff_t>(i));
          return b;
        }
    }
    aGot = aCapacity;
    return NewBlock<T>(aCapacity);
  }
  void Give(TBlock<T> aBuffer, size_t aCapacity) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FFree.size() < MaxFree) FFree.emplace_back(std::move(aBuffer), aCapacity);
  }

private:
  static constexpr size_t MaxFree = 64;
  std::mutex FMutex;
  std::vector<std::pair<TBlock<T>, size_t>> FFree;
};

// A growable output buffer whose first WindowSize entries hold the window: markers for 16-bit
// symbols, bytes otherwise.
template <class T>
struct TBuffer {
  TBlock<T> Data;
  size_t Capacity = 0;
  TBufferPool<T>* Pool = nullptr;  // the run's, or none

  TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;
  ~TBuffer() { Release(); }

  void Release() {
    if (Data && Pool) Pool->Give(std::move(Data), Capacity);
    Data.reset();
    Capacity = 0;
  }
  void Reset(size_t aCapacity) {
    aCapacity += WindowSize;
    if (!Data || Capacity < aCapacity) {
      Release();
      Capacity = aCapacity;
      Data = Pool ? Pool->Take(aCapacity, Capacity) : NewBlock<T>(aCapacity);
    }
    if constexpr (sizeof(T) == 2)
      for (int32_t i = 0; i < WindowSize; ++i) Data[i] = static_cast<T>(MarkerBase + i);
  }
  // Room for the decoder, up to the hard cap.
  void Grow(TDecoder<T>& D) {
    const size_t used = static_cast<size_t>(D.Out - Data.get());
    const size_t want =
        std::min<size_t>(Capacity + Capacity / 2 + RoomNeeded, HardCapSymbols + WindowSize + RoomNeeded);
    if (want < used + RoomNeeded) Stop(TStop::Overflow);
    TBlock<T> bigger = NewBlock<T>(want);
    std::memcpy(bigger.get(), Data.get(), used * sizeof(T));
    const ptrdiff_t base = D.Base - Data.get();
    Release();
    Data = std::move(bigger);
    Capacity = want;
    D.Base = Data.get() + base;
    D.Out = Data.get() + used;
    D.BufEnd = Data.get() + Capacity;
  }
  // The decoder writes after the window; with aWithWindow false nothing before may be referred to.
  void Attach(TDecoder<T>& D, bool aWithWindow) {
    D.Base = Data.get() + (aWithWindow ? 0 : WindowSize);
    D.Out = Data.get() + WindowSize;
    D.BufEnd = Data.get() + Capacity;
    D.Room = [this](TDecoder<T>& Dec) { Grow(Dec); };
  }
  T* Output() const { return Data.get() + WindowSize; }
};

// True when none of Count symbols is a marker.
bool NoMarkers(const uint16_t* S, size_t Count) {
  uint16_t any = 0;
  for (size_t i = 0; i < Count; ++i) any |= S[i];
  if (any < MarkerBase) return true;
  for (size_t i = 0; i < Count; ++i)
    if (S[i] >= MarkerBase) return false;
  return true;
}

// Header checks before any table is built: block type 2, counts in range, and code-length
// codes that form a complete prefix code.
bool QuickHeader(const uint8_t* Data, size_t Size, int64_t aBit) {
  const size_t byte = static_cast<size_t>(aBit >> 3);
  if (byte + 16 > Size) {
    if (byte + 10 > Size) return false;  // a header and a few codes need more
    uint8_t tmp[16] = {};
    std::memcpy(tmp, Data + byte, Size - byte);
    return QuickHeader(tmp, 16, aBit & 7);
  }
  const uint64_t v = Load64(Data + byte) >> (aBit & 7);
  if (((v >> 1) & 3) != 2) return false;
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const int hclen = static_cast<int>((v >> 13) & 15) + 4;
  const int64_t clBit = aBit + 17;
  const uint64_t w = Load64(Data + (clBit >> 3)) >> (clBit & 7);
  unsigned kraft = 0;
  for (int i = 0; i < hclen; ++i) {
    const unsigned l = static_cast<unsigned>((w >> (3 * i)) & 7);
    if (l) kraft += 128u >> l;
  }
  return kraft == 128;
}

// Kraft sum of Count lengths against 2^15, and the number of codes.
void CodeSpace(const uint8_t* Lens, int Count, uint32_t& Kraft, int& Codes) {
  Kraft = 0;
  Codes = 0;
  for (int i = 0; i < Count; ++i)
    if (Lens[i]) {
      Kraft += 32768u >> Lens[i];
      ++Codes;
    }
}

// Blocks after a candidate that must decode too (fewer when the stream ends first).
constexpr int ConfirmBlocks = 3;

// The tables of a header just read as real encoders make them: complete codes, an end-of-block
// code; a lone distance code (or none) is the exception.
bool PlausibleTables(TDecoder<uint16_t>& D) {
  D.DynamicHeader();
  uint32_t kraft;
  int codes;
  CodeSpace(D.Lens(), D.Hlit(), kraft, codes);
  if (kraft != 32768 || D.Lens()[256] == 0) return false;
  CodeSpace(D.Lens() + D.Hlit(), D.Hdist(), kraft, codes);
  return kraft == 32768 || codes <= 1;
}

// A final block ending at aBit is followed by the 8-byte trailer, then by the data's end or the
// next member's magic.
bool EndsMember(const uint8_t* Data, size_t Size, int64_t aBit) {
  const size_t after = static_cast<size_t>((aBit + 7) / 8) + 8;
  return after == Size || (after + 2 <= Size && Data[after] == 0x1F && Data[after + 1] == 0x8B);
}

// A chunk of the compressed stream, its decode and what the ordering thread did with it.
struct TChunk {
  int64_t FromBit = 0;  // the cut
  int64_t ToBit = 0;    // the next chunk's cut, max for the last chunk
  int64_t DataByte = 0;
  std::vector<uint8_t> Data;
  bool First = false;

  enum TState : uint8_t { NoStart, Failed, Ok };
  TState State = NoStart;
  int64_t StartBit = -1;
  int64_t EndBit = -1;
  bool Final = false;
  // The output: symbols while the window's markers may still be copied, then bytes from the
  // first block boundary where the last 32 KiB hold none (nothing after can reach a marker).
  TBuffer<uint16_t> Syms;
  size_t Count16 = 0;
  TBuffer<uint8_t> Bytes;
  size_t Count8 = 0;
  size_t Count() const { return Count16 + Count8; }

  std::array<uint8_t, WindowSize> Window{};  // the bytes before the chunk, for its resolve job
  uint32_t Crc = 0;
  std::shared_ptr<TAbJob> Decode;
  std::shared_ptr<TAbJob> Resolve;
};

void DecodeChunk(TChunk& C, const std::atomic<bool>& Abandon) {
  auto dec16 = std::make_unique<TDecoder<uint16_t>>();
  auto dec8 = std::make_unique<TDecoder<uint8_t>>();
  const uint8_t* data = C.Data.data();
  const size_t size = C.Data.size();
  const int64_t base = C.DataByte * 8;
  int64_t from = C.FromBit;
  for (;;) {
    if (Abandon.load(std::memory_order_relaxed)) return;
    int64_t start = C.FromBit;
    if (!C.First) {
      const int64_t found = AbDfFindBlockStart(data, size, from - base, C.ToBit - base);
      if (found < 0) break;
      start = found + base;
    }
    // The first chunk has no window: bytes from the start.
    bool bytes = C.First;
    C.Count16 = 0;
    if (bytes) {
      C.Bytes.Reset(ChunkCapacity);
      C.Bytes.Attach(*dec8, false);
    } else {
      C.Syms.Reset(ChunkCapacity);
      C.Syms.Attach(*dec16, true);
    }
    TBits& in = bytes ? dec8->In : dec16->In;
    in.P = data + (start / 8 - C.DataByte);
    in.End = data + size;
    in.More = nullptr;
    try {
      in.Begin(start);
      for (;;) {
        bool final;
        size_t made;
        if (bytes) {
          dec8->Block();
          final = dec8->Final;
          made = C.Count16 + static_cast<size_t>(dec8->Out - C.Bytes.Output());
        } else {
          dec16->Block();
          final = dec16->Final;
          made = static_cast<size_t>(dec16->Out - C.Syms.Output());
        }
        const int64_t pos = (bytes ? dec8->In : dec16->In).Pos();
        if (final || pos >= C.ToBit || made >= static_cast<size_t>(SoftCapSymbols)) break;
        if (Abandon.load(std::memory_order_relaxed)) Stop(TStop::Overflow);
        if (!bytes && made >= static_cast<size_t>(WindowSize) && NoMarkers(dec16->Out - WindowSize, WindowSize)) {
          // The bytes go on behind the symbols' last 32 KiB as their window.
          C.Count16 = made;
          C.Bytes.Reset(ChunkCapacity);
          std::copy(dec16->Out - WindowSize, dec16->Out, C.Bytes.Data.get());
          C.Bytes.Attach(*dec8, true);
          dec8->In = dec16->In;
          bytes = true;
        }
      }
      C.State = TChunk::Ok;
      C.StartBit = start;
      if (bytes) {
        C.EndBit = dec8->In.Pos();
        C.Final = dec8->Final;
        C.Count8 = static_cast<size_t>(dec8->Out - C.Bytes.Output());
      } else {
        C.EndBit = dec16->In.Pos();
        C.Final = dec16->Final;
        C.Count16 = static_cast<size_t>(dec16->Out - C.Syms.Output());
        C.Count8 = 0;
      }
      break;
    } catch (const TStopped& S) {
      if (C.First || S.Why != TStop::Invalid) {
        C.State = TChunk::Failed;
        C.StartBit = start;
        break;
      }
      from = start + 1;
    }
  }
  if (C.State != TChunk::Ok) {
    C.Syms.Release();
    C.Bytes.Release();
  }
  std::vector<uint8_t>().swap(C.Data);
}

// Replaces the markers by the window's bytes, writing bytes in place over the symbols (byte i
// lands below symbol i, which has been read), and takes the CRC-32 of all the output.
void ResolveChunk(TChunk& C, const std::atomic<bool>& Abandon) {
  if (Abandon.load(std::memory_order_relaxed)) return;
  uint32_t crc = 0;
  if (C.Count16) {
    const uint16_t* s = C.Syms.Output();
    auto* out = reinterpret_cast<uint8_t*>(C.Syms.Data.get());
    const uint8_t* win = C.Window.data();
    for (size_t i = 0; i < C.Count16; ++i) {
      const uint32_t v = s[i];
      out[i] = v < MarkerBase ? static_cast<uint8_t>(v) : win[v - MarkerBase];
    }
    crc = static_cast<uint32_t>(crc32(0, out, static_cast<uInt>(C.Count16)));
  }
  if (C.Count8) {
    const uint32_t rest = static_cast<uint32_t>(crc32(0, C.Bytes.Output(), static_cast<uInt>(C.Count8)));
    crc = static_cast<uint32_t>(crc32_combine(crc, rest, static_cast<z_off_t>(C.Count8)));
  }
  C.Crc = crc;
}

// Writes past the first Skip bytes, counting all: the serial decoder's output after what the
// parallel one has written already.
class TSkipStream : public TStream {
public:
  TSkipStream(TStream* aDest, int64_t aSkip) : FDest(aDest), FSkip(aSkip) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int64_t drop = std::clamp<int64_t>(FSkip - FPos, 0, Count);
    if (Count > drop)
      FDest->WriteBuffer(static_cast<const uint8_t*>(Buffer) + drop, static_cast<int32_t>(Count - drop));
    FPos += Count;
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FPos; }

private:
  TStream* FDest;  // the caller's
  int64_t FSkip;
  int64_t FPos = 0;
};

class TParallelInflate {
public:
  TParallelInflate(TStream* aSource, TStream* aDest, bool aTestOnly, int32_t aThreads, int64_t aChunkBytes)
      : FSrc(aSource),
        FDest(aDest),
        FTestOnly(aTestOnly),
        FPool(aThreads),
        FMaxInFlight(static_cast<size_t>(aThreads) + 2) {
    FOrigin = FSrc->GetPosition();
    if (auto* file = dynamic_cast<TFileStream*>(FSrc)) FFd = file->GetHandle();
    FStreamBytes = FSrc->GetSize() - FOrigin;
    if (aChunkBytes > 0) {
      FChunkBytes = aChunkBytes;
      FFixedChunks = true;
      FRatioKnown = true;
    }
  }
  ~TParallelInflate() { Quiesce(); }
  const TAbDfParallelStats& Stats() const { return FStats; }

  uint32_t Run(int64_t& aSize) {
    try {
      Loop();
    } catch (const TStopped&) {
      return Serial(aSize);
    }
    DrainWrites(true);
    Quiesce();
    FSrc->SetPosition(FOrigin + (FCur + 7) / 8);
    aSize = FEmitted;
    return FCrc;
  }

private:
  void Loop() {
    while (!FDone) {
      Fill();
      // Chunks behind the decode point, or without a start before it, are of no more use.
      while (!FChunks.empty()) {
        TChunk& f = *FChunks.front();
        f.Decode->Wait();
        const bool stale = f.State == TChunk::NoStart ? f.ToBit <= FCur : f.StartBit < FCur;
        if (!stale) break;
        FChunks.pop_front();
        Fill();
      }
      if (FChunks.empty()) {
        if (FNextCut < FStreamBytes) continue;
        Inline(std::numeric_limits<int64_t>::max());
        continue;
      }
      TChunk& c = *FChunks.front();
      if (c.State == TChunk::Ok && c.StartBit == FCur) {
        Consume(FChunks.front());
        FChunks.pop_front();
      } else {
        Inline(c.State != TChunk::NoStart && c.StartBit > FCur ? c.StartBit : c.ToBit);
      }
    }
  }

  // Keeps chunks in flight, read from the source in order. A chunk's data runs on past the next
  // cut: that part is the start of the next chunk's data.
  void Fill() {
    // The first chunk alone until its ratio sizes the cuts: cut blind, chunks of text that
    // expands far would stop at the soft cap and leave the rest to this thread.
    const size_t most = FRatioKnown ? FMaxInFlight : 1;
    while (FNextCut < FStreamBytes && FChunks.size() + FWrites.size() < most) {
      auto c = std::make_shared<TChunk>();
      c->Syms.Pool = &FSymbolBuffers;
      c->Bytes.Pool = &FByteBuffers;
      c->First = FNextCut == 0;
      c->FromBit = FNextCut * 8;
      c->DataByte = FNextCut;
      int64_t next = FNextCut + FChunkBytes;
      if (FStreamBytes - next < FChunkBytes / 2) next = FStreamBytes;
      int64_t dataEnd = std::min(FStreamBytes, next + OverlapBytes);
      c->Data.resize(static_cast<size_t>(dataEnd - FNextCut));
      std::copy(FPending.begin(), FPending.end(), c->Data.begin());
      int64_t have = FNextCut + static_cast<int64_t>(FPending.size());
      while (have < dataEnd) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(dataEnd - have, 1 << 24));
        const int32_t got = ReadAt(have, c->Data.data() + (have - FNextCut), want);
        if (got <= 0) {  // the file shrank under us: take it as it is now
          FStreamBytes = have;
          dataEnd = have;
          next = std::min(next, have);
          c->Data.resize(static_cast<size_t>(have - FNextCut));
          break;
        }
        have += got;
      }
      FReadPos = have;
      c->ToBit = next >= FStreamBytes ? std::numeric_limits<int64_t>::max() : next * 8;
      FPending.assign(c->Data.begin() + (next - FNextCut), c->Data.end());
      FNextCut = next;
      TChunk* raw = c.get();
      c->Decode = std::make_shared<TAbJob>([raw, this] {
        try {
          DecodeChunk(*raw, FAbandon);
        } catch (...) {  // out of memory: the chunk is decoded on the ordering thread instead
          raw->State = TChunk::NoStart;
          raw->Syms.Release();
          raw->Bytes.Release();
        }
      });
      FPool.Submit({c->Decode});
      FChunks.push_back(std::move(c));
      ++FStats.Chunks;
    }
  }

  // Bytes of the stream at aOffset. A file is read by offset, so that its position (which
  // progress shows) is the decode point, moving only forward.
  int32_t ReadAt(int64_t aOffset, uint8_t* aBuffer, int32_t aCount) {
    if (FFd < 0) {
      FSrc->SetPosition(FOrigin + aOffset);
      return ReadFully(FSrc, aBuffer, aCount);
    }
    int32_t done = 0;
    while (done < aCount) {
      const ssize_t n = pread(FFd, aBuffer + done, static_cast<size_t>(aCount - done), FOrigin + aOffset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseInOutError(errno, U("archive"));
      if (n == 0) break;
      done += static_cast<int32_t>(n);
    }
    return done;
  }
  void ShowDecodePoint(int64_t aAt) {
    if (FFd < 0 || aAt <= FShown) return;
    FShown = aAt;
    FSrc->SetPosition(FOrigin + aAt);
  }

  void Consume(const std::shared_ptr<TChunk>& aChunk) {
    TChunk& c = *aChunk;
    const int64_t inBytes = std::max<int64_t>((c.EndBit - c.StartBit) / 8, 1);
    const double ratio = static_cast<double>(c.Count()) / static_cast<double>(inBytes);
    // Data that expands this far is mostly long matches, which the serial decoder copies faster
    // than workers pass 16-bit symbols around (their markers rarely die out in it).
    if (c.First && ratio >= SerialRatio && !FFixedChunks) Stop(TStop::Overflow);
    const uint16_t* s = c.Count16 ? c.Syms.Output() : nullptr;
    // Near the stream's start a marker may point before it: Inflate rejects that.
    if (FDecoded < WindowSize && !c.First) {
      const uint32_t lowest = MarkerBase + static_cast<uint32_t>(WindowSize - FDecoded);
      for (size_t i = 0; i < c.Count16; ++i)
        if (s[i] >= MarkerBase && s[i] < lowest) Stop(TStop::Invalid);
    }
    c.Window = FWindow;
    // The window for what follows: the last 32 KiB of the old window, the symbols and the bytes.
    std::array<uint8_t, WindowSize> next;
    const size_t n8 = std::min<size_t>(c.Count8, WindowSize);
    const size_t n16 = std::min<size_t>(c.Count16, WindowSize - n8);
    const size_t keep = WindowSize - n8 - n16;
    std::memcpy(next.data(), FWindow.data() + WindowSize - keep, keep);
    for (size_t i = 0; i < n16; ++i) {
      const uint32_t v = s[c.Count16 - n16 + i];
      next[keep + i] = v < MarkerBase ? static_cast<uint8_t>(v) : FWindow[v - MarkerBase];
    }
    if (n8) std::memcpy(next.data() + keep + n16, c.Bytes.Output() + c.Count8 - n8, n8);
    FWindow = next;
    FDecoded += static_cast<int64_t>(c.Count());
    FCur = c.EndBit;
    FDone = c.Final;
    ShowDecodePoint(FCur / 8);
    // The next chunks' cut size, from this one's ratio.
    FRatioKnown = true;
    if (!FFixedChunks)
      FChunkBytes = std::clamp<int64_t>(static_cast<int64_t>(TargetSymbols / std::max(ratio, 0.5)), MinChunkBytes,
                                      MaxChunkBytes);
    TChunk* raw = aChunk.get();
    c.Resolve = std::make_shared<TAbJob>([raw, this] { ResolveChunk(*raw, FAbandon); });
    FPool.Submit({c.Resolve});
    FWrites.push_back(aChunk);
    ++FStats.Proved;
    DrainWrites(false);
  }

  void DrainWrites(bool aAll) {
    while (!FWrites.empty() && (aAll || FWrites.size() > 2 || FWrites.front()->Resolve->Done())) {
      TChunk& c = *FWrites.front();
      c.Resolve->Wait();
      if (!FTestOnly) {
        Write(reinterpret_cast<const uint8_t*>(c.Syms.Data.get()), c.Count16);
        Write(c.Bytes.Output(), c.Count8);
      }
      FCrc = static_cast<uint32_t>(crc32_combine(FCrc, c.Crc, static_cast<z_off_t>(c.Count())));
      FEmitted += static_cast<int64_t>(c.Count());
      FWrites.pop_front();
    }
  }

  void Write(const uint8_t* aData, size_t aCount) {
    for (size_t off = 0; off < aCount;) {
      const size_t n = std::min<size_t>(aCount - off, 1 << 30);
      FDest->WriteBuffer(aData + off, static_cast<int32_t>(n));
      off += n;
    }
  }

  void Emit(const uint8_t* aData, size_t aCount) {
    if (aCount == 0) return;
    if (!FTestOnly) FDest->WriteBuffer(aData, static_cast<int32_t>(aCount));
    FCrc = static_cast<uint32_t>(crc32(FCrc, aData, static_cast<uInt>(aCount)));
    FEmitted += static_cast<int64_t>(aCount);
  }

  // Decodes on this thread, with the true window, from the decode point to the first block
  // boundary at or after aTarget (or the final block's end).
  void Inline(int64_t aTarget) {
    DrainWrites(true);
    const size_t winLen = static_cast<size_t>(std::min<int64_t>(FDecoded, WindowSize));
    std::vector<uint8_t> buf(static_cast<size_t>(WindowSize + InlineOutBytes + RoomNeeded));
    std::memcpy(buf.data(), FWindow.data() + WindowSize - winLen, winLen);
    std::vector<uint8_t> in(static_cast<size_t>(InlineReadBytes));
    int64_t readAt = FCur / 8;

    auto dec = std::make_unique<TDecoder<uint8_t>>();
    dec->Base = buf.data();
    dec->Out = buf.data() + winLen;
    dec->BufEnd = buf.data() + buf.size();
    uint8_t* flushFrom = dec->Out;
    dec->Room = [&](TDecoder<uint8_t>& D) {
      // Keep the window, and write only what lies 32 KiB behind the decode point.
      uint8_t* keepFrom = D.Out - WindowSize;
      Emit(flushFrom, static_cast<size_t>(keepFrom - flushFrom));
      std::memmove(D.Base, keepFrom, WindowSize);
      D.Out = D.Base + WindowSize;
      flushFrom = D.Base;
      FDecoded += keepFrom - D.Base;
    };
    dec->In.More = [&](TBits& B) {
      if (readAt >= FStreamBytes) return false;
      const int32_t got = ReadAt(readAt, in.data(), static_cast<int32_t>(in.size()));
      if (got <= 0) return false;
      B.P = in.data();
      B.End = in.data() + got;
      readAt += got;
      ShowDecodePoint(readAt);
      return true;
    };
    dec->In.P = dec->In.End = in.data();
    dec->In.Begin(FCur);
    for (;;) {
      dec->Block();
      ++FStats.Inline;
      if (dec->Final || dec->In.Pos() >= aTarget) break;
    }
    Emit(flushFrom, static_cast<size_t>(dec->Out - flushFrom));
    const int64_t total = dec->Out - dec->Base;
    FDecoded += total - static_cast<int64_t>(winLen);
    // The new window: the buffer's last 32 KiB; a shorter buffer holds all the stream has made.
    const size_t n = static_cast<size_t>(std::min<int64_t>(total, WindowSize));
    std::memcpy(FWindow.data() + WindowSize - n, dec->Out - n, n);
    FCur = dec->In.Pos();
    FDone = dec->Final;
    FRatioKnown = true;
    ShowDecodePoint(FCur / 8);
  }

  // Damage, or a stream this decoder does not take: Inflate from the start, past what is written.
  uint32_t Serial(int64_t& aSize) {
    DrainWrites(true);
    Quiesce();
    FStats.Serial = true;
    FSrc->SetPosition(FOrigin);
    TSkipStream rest(FDest, FEmitted);
    TAbDeflateHelper helper;
    if (FTestOnly) helper.SetOptions(helper.GetOptions() | AbDfTestOnly);
    const uint32_t crc = Inflate(FSrc, &rest, &helper);
    aSize = helper.GetNormalSize();
    return crc;
  }

  // Lets every job go and waits for them: nothing they touch may go before.
  void Quiesce() {
    FAbandon.store(true, std::memory_order_relaxed);
    for (auto& c : FChunks)
      if (c->Decode) c->Decode->Wait();
    for (auto& c : FWrites)
      if (c->Resolve) c->Resolve->Wait();
    FChunks.clear();
    FWrites.clear();
  }

  TStream* FSrc;   // the caller's
  TStream* FDest;  // the caller's
  bool FTestOnly;
  TAbWorkerPool FPool;
  size_t FMaxInFlight;
  std::atomic<bool> FAbandon{false};

  int64_t FOrigin = 0;
  int FFd = -1;  // the source's descriptor when it is a file
  int64_t FShown = 0;  // where the file's position was put last
  int64_t FStreamBytes = 0;
  int64_t FNextCut = 0;
  int64_t FChunkBytes = FirstChunkBytes;
  bool FFixedChunks = false;
  bool FRatioKnown = false;
  std::vector<uint8_t> FPending;  // read ahead: the next chunk's first bytes
  int64_t FReadPos = 0;

  // Before the chunks, which give their buffers back to them.
  TBufferPool<uint16_t> FSymbolBuffers;
  TBufferPool<uint8_t> FByteBuffers;
  std::deque<std::shared_ptr<TChunk>> FChunks;  // decoding, in order
  std::deque<std::shared_ptr<TChunk>> FWrites;  // proved, resolving, to be written in order

  std::array<uint8_t, WindowSize> FWindow{};
  int64_t FDecoded = 0;  // proved output so far
  int64_t FEmitted = 0;  // written so far
  uint32_t FCrc = 0;
  int64_t FCur = 0;  // the decode point: a true block boundary
  bool FDone = false;
  TAbDfParallelStats FStats;
};

}  // namespace

int64_t AbDfFindBlockStart(const uint8_t* Data, size_t Size, int64_t aFromBit, int64_t aToBit) {
  aToBit = std::min<int64_t>(aToBit, static_cast<int64_t>(Size) * 8);
  auto dec = std::make_unique<TDecoder<uint16_t>>();
  TBuffer<uint16_t> syms;
  for (int64_t bit = std::max<int64_t>(aFromBit, 0); bit < aToBit; ++bit) {
    if (!QuickHeader(Data, Size, bit)) continue;
    dec->In.P = Data + (bit >> 3);
    dec->In.End = Data + Size;
    dec->In.More = nullptr;
    if (!syms.Data) syms.Reset(1 << 18);
    syms.Attach(*dec, true);
    bool decoded = false;
    try {
      dec->In.Begin(bit);
      dec->Final = dec->In.Get(1) != 0;
      dec->In.Get(2);
      if (!PlausibleTables(*dec)) continue;
      dec->DynamicData();
      decoded = true;
      // Random bits decode through complete codes without fault: what follows must hold up too.
      for (int next = 0;; ++next) {
        if (dec->Final) {
          if (EndsMember(Data, Size, dec->In.Pos())) return bit;
          break;
        }
        if (next == ConfirmBlocks) return bit;
        dec->Final = dec->In.Get(1) != 0;
        const uint32_t type = dec->In.Get(2);
        if (type == 2) {
          if (!PlausibleTables(*dec)) break;
          dec->DynamicData();
        } else {
          dec->BlockOfType(type);
        }
      }
    } catch (const TStopped& S) {
      // The data given ends after the block: the chunk's own decode tells the rest.
      if (decoded && S.Why == TStop::Exhausted) return bit;
    }
  }
  return -1;
}

uint32_t InflateParallel(TStream* aSource, TStream* aDest, bool aTestOnly, int32_t aThreads, int64_t& aSize,
                         int64_t aChunkBytes, TAbDfParallelStats* aStats) {
  TParallelInflate run(aSource, aDest, aTestOnly, std::max(aThreads, 1), aChunkBytes);
  const uint32_t crc = run.Run(aSize);
  if (aStats) *aStats = run.Stats();
  return crc;
}
