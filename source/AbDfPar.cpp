// The parallel inflate. Three kinds of decode share one block decoder (TDecoder):
//
//  - a chunk job, on a worker: 16-bit symbols, a literal byte or 256 + i for byte i of the
//    unknown 32 KiB before the chunk; from a found block start to the first block boundary at or
//    after the next chunk's cut;
//  - an inline decode, on the ordering thread: bytes, with the true window, from a boundary known
//    to be true to the first boundary at or after a target, written out as it goes. It covers
//    the first chunk, the chunks no worker has begun when their turn comes (workers take the
//    farthest chunks, so this thread, twice as fast per core, takes the nearest), and what no
//    chunk proved (stored and fixed blocks at a cut, false starts, chunks that overflowed);
//  - a resolve job, on a worker: a proved chunk's markers replaced by the window's bytes, in place,
//    and its CRC-32.
//
// The decoder accepts exactly what Inflate accepts, or less: whatever it rejects on a proved
// boundary goes to Inflate from the stream's start with the bytes already written skipped, so
// the output, the error and the source position are Inflate's. Bytes are written only up to a
// block boundary, or 32 KiB behind the decode point, which Inflate has written too before any
// error it may raise further on (it holds back at most the last 16 KiB piece of a stored block).
//
// Memory: a chunk's output lives in one block of ChunkBlockBytes (12.6 MB: the soft cap and a
// large block past it as 16-bit symbols), at most one per worker and two more in use; with the
// compressed data of the chunks in flight (a cut and 1 MB past it each), a run stays under 64 MB
// and 16 MB per thread.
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
#include <condition_variable>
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
#include "AbDfBits.h"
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
constexpr int32_t RoomNeeded = MaxMatch + 32;
constexpr int MaxLitLenCodes = 286;
constexpr int MaxDistCodes = 30;
// The serial decoder's bound on a code-length repeat (it sizes for deflate64): the same bound
// accepts the same streams.
constexpr int MaxCodeLengths = 318;

// Chunks aim at this many output symbols, by the ratio seen so far; a chunk stops at the first
// block boundary past the soft cap, and gives up past the hard one (runs of one byte expand
// a thousandfold: such a chunk is decoded by the ordering thread). A chunk's block holds the soft
// cap and a large block past it as 16-bit symbols, the chunks in flight one block each: that
// bounds the run's memory.
constexpr int64_t TargetSymbols = 3 << 20;
constexpr int64_t SoftCapSymbols = 5 << 20;
constexpr int64_t HardCapSymbols = 8 << 20;
constexpr size_t BlockSlack = 1 << 20;
constexpr size_t ChunkBlockBytes = 2 * (WindowSize + SoftCapSymbols + BlockSlack + RoomNeeded) + WindowSize + 16 + RoomNeeded;
constexpr size_t HardBlockBytes = 2 * (WindowSize + HardCapSymbols + RoomNeeded) + WindowSize + 16 + RoomNeeded;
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

using AbDfBits::Load64;
using AbDfBits::LowBits;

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

  // The header of a dynamic block, with its tables built (the type bits already read). With
  // aCheck, false before any table is built when the code lengths fail it.
  bool DynamicHeader(bool (*aCheck)(const uint8_t* Lens, int Hlit, int Hdist) = nullptr) {
    const int hlit = static_cast<int>(In.Get(5)) + 257;
    const int hdist = static_cast<int>(In.Get(5)) + 1;
    const int hclen = static_cast<int>(In.Get(4)) + 4;
    if (hlit > MaxLitLenCodes || hdist > MaxDistCodes) Stop(TStop::Invalid);
    uint8_t cl[19] = {};
    for (int i = 0; i < hclen; ++i) cl[CodeLenOrderTable[i]] = static_cast<uint8_t>(In.Get(3));
    if (!Build(FCodeLen, CodeLenCapacity, CodeLenBits, cl, 19, CodeLenSymbols.E)) Stop(TStop::Invalid);
    ReadCodeLengths(hlit + hdist);
    if (aCheck && !aCheck(FLens, hlit, hdist)) return false;
    if (!Build(FLit, LitLenCapacity, LitLenBits, FLens, hlit, LitLenSymbols(false))) Stop(TStop::Invalid);
    if (!Build(FDist, DistCapacity, DistBits, FLens + hlit, hdist, DistSymbols(false))) Stop(TStop::Invalid);
    return true;
  }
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

  // Copies a match in steps of 32 bytes, or 16 when it is that near; may write up to 32 bytes
  // past its end.
  static T* CopyMatch(T* aOut, uint32_t aDist, uint32_t aLen) {
    const T* src = aOut - aDist;
    T* const end = aOut + aLen;
    if (aDist >= 2 * CopyStep) {
      do {
        std::memcpy(aOut, src, 2 * CopyStep * sizeof(T));
        aOut += 2 * CopyStep;
        src += 2 * CopyStep;
      } while (aOut < end);
    } else if (aDist >= CopyStep) {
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
  uint32_t FLit[LitLenCapacity];
  uint32_t FDist[DistCapacity];
  uint32_t FCodeLen[CodeLenCapacity];
};

// Output blocks: large, and touched once through. On Linux they ask for huge pages: a page
// fault for every 4 KiB of output would cost more than decoding it.
struct TFreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using TBlock = std::unique_ptr<uint8_t[], TFreeBlock>;

TBlock NewBlock(size_t aBytes) {
#ifdef __linux__
  constexpr size_t HugePage = 2 << 20;
  const size_t bytes = (aBytes + HugePage - 1) / HugePage * HugePage;
  void* p = std::aligned_alloc(HugePage, bytes);
  if (p) madvise(p, bytes, MADV_HUGEPAGE);
#else
  void* p = std::malloc(aBytes);
#endif
  if (!p) throw std::bad_alloc();
  return TBlock(static_cast<uint8_t*>(p));
}

// Blocks of ChunkBlockBytes handed from chunk to chunk, so that each is faulted in once a run
// and the run holds no more of them than it has chunks in flight. A block grown past that size
// is freed, not kept.
class TBlockPool {
public:
  explicit TBlockPool(size_t aKeep) : FKeep(aKeep) {}
  TBlock Take() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (!FFree.empty()) {
        TBlock b = std::move(FFree.back());
        FFree.pop_back();
        return b;
      }
    }
    return NewBlock(ChunkBlockBytes);
  }
  void Give(TBlock aBlock, size_t aBytes) {
    if (aBytes != ChunkBlockBytes) return;
    std::lock_guard<std::mutex> lock(FMutex);
    if (FFree.size() < FKeep) FFree.push_back(std::move(aBlock));
  }

private:
  size_t FKeep;
  std::mutex FMutex;
  std::vector<TBlock> FFree;
};

// A chunk's output in one block: at its start the window's 32 KiB markers and the 16-bit
// symbols; once no marker can be reached any more, after them (at BytesAt) 32 KiB of window
// bytes and the bytes. The resolve writes the symbols' bytes in place from the block's start.
struct TOutput {
  TBlock Data;
  size_t Bytes = 0;  // the block's size
  size_t BytesAt = 0;
  TBlockPool* Pool = nullptr;  // the run's, or none

  TOutput() = default;
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;
  ~TOutput() { Release(); }

  void Release() {
    if (Data && Pool) Pool->Give(std::move(Data), Bytes);
    Data.reset();
    Bytes = 0;
  }
  // A block of at least aBytes (the pool's size when there is a pool) with the window's markers.
  void Reset(size_t aBytes = ChunkBlockBytes) {
    if (!Data || Bytes < aBytes) {
      Release();
      Bytes = Pool ? ChunkBlockBytes : aBytes;
      Data = Pool ? Pool->Take() : NewBlock(Bytes);
    }
    uint16_t* s = Syms();
    for (int32_t i = 0; i < WindowSize; ++i) s[i] = static_cast<uint16_t>(MarkerBase + i);
    BytesAt = 0;
  }
  uint16_t* Syms() const { return reinterpret_cast<uint16_t*>(Data.get()); }
  const uint16_t* SymOutput() const { return Syms() + WindowSize; }
  const uint8_t* ByteOutput() const { return Data.get() + BytesAt + WindowSize; }
  uint8_t* Resolved() const { return Data.get(); }

  // The decoder writes from aAtByte + its window; with aWithWindow false nothing before may be
  // referred to.
  template <class T>
  void Attach(TDecoder<T>& D, size_t aAtByte, bool aWithWindow) {
    T* window = reinterpret_cast<T*>(Data.get() + aAtByte);
    D.Base = window + (aWithWindow ? 0 : WindowSize);
    D.Out = window + WindowSize;
    D.BufEnd = window + (Bytes - aAtByte) / sizeof(T);
    D.Room = [this](TDecoder<T>& Dec) { Grow(Dec); };
  }
  // The bytes go on after the symbols so far, with their last 32 KiB as the window.
  void ToBytes(TDecoder<uint16_t>& From, TDecoder<uint8_t>& To) {
    BytesAt = (reinterpret_cast<uint8_t*>(From.Out) - Data.get() + 15) & ~size_t{15};
    if (BytesAt + WindowSize + RoomNeeded > Bytes) Stop(TStop::Overflow);
    std::copy(From.Out - WindowSize, From.Out, Data.get() + BytesAt);
    Attach(To, BytesAt, true);
    To.In = From.In;
  }
  // Room for the decoder, up to the hard cap.
  template <class T>
  void Grow(TDecoder<T>& D) {
    const size_t used = static_cast<size_t>(reinterpret_cast<uint8_t*>(D.Out) - Data.get());
    const size_t want = std::min(Bytes + Bytes / 2, HardBlockBytes);
    if (want < used + RoomNeeded * sizeof(T)) Stop(TStop::Overflow);
    TBlock bigger = NewBlock(want);
    std::memcpy(bigger.get(), Data.get(), used);
    const size_t base = static_cast<size_t>(reinterpret_cast<uint8_t*>(D.Base) - Data.get());
    const size_t end = static_cast<size_t>(reinterpret_cast<uint8_t*>(D.BufEnd) - Data.get());
    Release();
    Data = std::move(bigger);
    Bytes = want;
    D.Base = reinterpret_cast<T*>(Data.get() + base);
    D.Out = reinterpret_cast<T*>(Data.get() + used);
    D.BufEnd = reinterpret_cast<T*>(Data.get() + end + (Bytes - end) / sizeof(T) * sizeof(T));
  }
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

// The code space (of 128) that four 3-bit code-length-code lengths take.
struct TCodeLenKraft {
  uint16_t E[4096];
  TCodeLenKraft() {
    for (unsigned x = 0; x < 4096; ++x) {
      unsigned k = 0;
      for (unsigned i = 0; i < 4; ++i)
        if (const unsigned l = (x >> (3 * i)) & 7) k += 128u >> l;
      E[x] = static_cast<uint16_t>(k);
    }
  }
};
const TCodeLenKraft CodeLenKraft;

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
  uint64_t w = Load64(Data + (clBit >> 3)) >> (clBit & 7);  // 57 bits: the 19 lengths
  w &= LowBits(3 * static_cast<unsigned>(hclen));
  unsigned kraft = 0;
  for (int i = 0; i < 5; ++i, w >>= 12) kraft += CodeLenKraft.E[w & 4095];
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
bool PlausibleLengths(const uint8_t* Lens, int Hlit, int Hdist) {
  uint32_t kraft;
  int codes;
  CodeSpace(Lens, Hlit, kraft, codes);
  if (kraft != 32768 || Lens[256] == 0) return false;
  CodeSpace(Lens + Hlit, Hdist, kraft, codes);
  return kraft == 32768 || codes <= 1;
}
bool PlausibleTables(TDecoder<uint16_t>& D) { return D.DynamicHeader(PlausibleLengths); }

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

  // Queued until a worker claims it (Claimed, then Decoded) or the ordering thread takes it to
  // decode with the true window (Taken); under the run's mutex.
  enum TPhase : uint8_t { Queued, Claimed, Decoded, Taken };
  TPhase Phase = Queued;

  bool HoldsBlock = false;  // counted in the run's blocks in use (under the run's mutex)

  enum TState : uint8_t { NoStart, Failed, Ok };
  TState State = NoStart;
  int64_t StartBit = -1;
  int64_t EndBit = -1;
  bool Final = false;
  // The output: symbols while the window's markers may still be copied, then bytes from the
  // first block boundary where the last 32 KiB hold none (nothing after can reach a marker).
  TOutput Out;
  size_t Count16 = 0;
  size_t Count8 = 0;
  size_t Count() const { return Count16 + Count8; }

  std::array<uint8_t, WindowSize> Window{};  // the bytes before the chunk, for its resolve job
  uint32_t Crc = 0;
  std::shared_ptr<TAbJob> Resolve;
};

// AbDfFindBlockStart, decoding into Scratch (a block with the window's markers).
int64_t FindBlockStart(const uint8_t* Data, size_t Size, int64_t aFromBit, int64_t aToBit, TOutput& Scratch) {
  aToBit = std::min<int64_t>(aToBit, static_cast<int64_t>(Size) * 8);
  auto dec = std::make_unique<TDecoder<uint16_t>>();
  for (int64_t bit = std::max<int64_t>(aFromBit, 0); bit < aToBit; ++bit) {
    if (!QuickHeader(Data, Size, bit)) continue;
    dec->In.P = Data + (bit >> 3);
    dec->In.End = Data + Size;
    dec->In.More = nullptr;
    Scratch.Attach(*dec, 0, true);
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

void DecodeChunk(TChunk& C, const std::atomic<bool>& Abandon) {
  auto dec16 = std::make_unique<TDecoder<uint16_t>>();
  auto dec8 = std::make_unique<TDecoder<uint8_t>>();
  const uint8_t* data = C.Data.data();
  const size_t size = C.Data.size();
  const int64_t base = C.DataByte * 8;
  int64_t from = C.FromBit;
  for (;;) {
    if (Abandon.load(std::memory_order_relaxed)) break;
    C.Out.Reset();
    const int64_t found = FindBlockStart(data, size, from - base, C.ToBit - base, C.Out);
    if (found < 0) break;
    const int64_t start = found + base;
    bool bytes = false;
    C.Count16 = 0;
    C.Out.Attach(*dec16, 0, true);
    TBits& in16 = dec16->In;
    in16.P = data + (start / 8 - C.DataByte);
    in16.End = data + size;
    in16.More = nullptr;
    try {
      in16.Begin(start);
      for (;;) {
        size_t made;
        if (bytes) {
          dec8->Block();
          made = C.Count16 + static_cast<size_t>(dec8->Out - C.Out.ByteOutput());
        } else {
          dec16->Block();
          made = static_cast<size_t>(dec16->Out - C.Out.SymOutput());
        }
        const bool final = bytes ? dec8->Final : dec16->Final;
        const int64_t pos = (bytes ? dec8->In : dec16->In).Pos();
        if (final || pos >= C.ToBit || made >= static_cast<size_t>(SoftCapSymbols)) break;
        if (Abandon.load(std::memory_order_relaxed)) Stop(TStop::Overflow);
        if (!bytes && made >= static_cast<size_t>(WindowSize) && NoMarkers(dec16->Out - WindowSize, WindowSize)) {
          C.Count16 = made;
          C.Out.ToBytes(*dec16, *dec8);
          bytes = true;
        }
      }
      C.State = TChunk::Ok;
      C.StartBit = start;
      if (bytes) {
        C.EndBit = dec8->In.Pos();
        C.Final = dec8->Final;
        C.Count8 = static_cast<size_t>(dec8->Out - C.Out.ByteOutput());
      } else {
        C.EndBit = dec16->In.Pos();
        C.Final = dec16->Final;
        C.Count16 = static_cast<size_t>(dec16->Out - C.Out.SymOutput());
        C.Count8 = 0;
      }
      break;
    } catch (const TStopped& S) {
      if (S.Why != TStop::Invalid) {
        C.State = TChunk::Failed;
        C.StartBit = start;
        break;
      }
      from = start + 1;
    }
  }
  if (C.State != TChunk::Ok) C.Out.Release();
}

// The CRC-32 of gzip and zlib (complemented) after Count more bytes.
uint32_t Crc32(uint32_t aCrc, const uint8_t* aData, size_t aCount) {
  uint32_t state = ~aCrc;
  UpdateCrc32(state, aData, static_cast<int64_t>(aCount));
  return ~state;
}

// Replaces the markers by the window's bytes, writing bytes in place over the symbols (byte i
// lands below symbol i, which has been read), and takes the CRC-32 of all the output.
void ResolveChunk(TChunk& C, const std::atomic<bool>& Abandon) {
  if (Abandon.load(std::memory_order_relaxed)) return;
  uint32_t crc = 0;
  if (C.Count16) {
    // Symbol to byte through one table, with no branch per symbol.
    std::vector<uint8_t> map(MarkerBase + WindowSize);
    for (uint32_t i = 0; i < MarkerBase; ++i) map[i] = static_cast<uint8_t>(i);
    std::memcpy(map.data() + MarkerBase, C.Window.data(), WindowSize);
    const uint16_t* s = C.Out.SymOutput();
    uint8_t* out = C.Out.Resolved();
    const uint8_t* m = map.data();
    for (size_t i = 0; i < C.Count16; ++i) out[i] = m[s[i]];
    crc = Crc32(0, out, C.Count16);
  }
  if (C.Count8) {
    const uint32_t rest = Crc32(0, C.Out.ByteOutput(), C.Count8);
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
  TParallelInflate(TStream* aSource, TStream* aDest, bool aTestOnly, int32_t aThreads, int64_t aChunkBytes,
                   bool aTakeChunks)
      : FSrc(aSource),
        FDest(aDest),
        FTestOnly(aTestOnly),
        FTakeChunks(aTakeChunks),
        FMaxInFlight(static_cast<size_t>(std::max(aThreads - 1, 1)) + InFlightBeyondWorkers),
        FMaxBlocks(static_cast<size_t>(std::max(aThreads - 1, 1)) + 2),
        FBlocks(FMaxBlocks),
        FPool(std::max(aThreads - 1, 1)) {
    FOrigin = FSrc->GetPosition();
    if (auto* file = dynamic_cast<TFileStream*>(FSrc)) FFd = file->GetHandle();
    FStreamBytes = FSrc->GetSize() - FOrigin;
    if (aChunkBytes > 0) {
      FChunkBytes = aChunkBytes;
      FFixedChunks = true;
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
  // Chunks the workers may decode ahead beside those they are on: the ordering thread decodes
  // with the true window at twice a worker's pace, so it takes the nearest chunks no worker has
  // begun while the workers are on the farthest.
  static constexpr size_t InFlightBeyondWorkers = 3;
  // Proved chunks resolving or waiting to be written.
  static constexpr size_t MaxWrites = 2;
  // Output blocks in use: one per worker, and two for the chunks decoded, resolving or being
  // written; a worker finds none free, the chunk is left to the ordering thread.

  void Loop() {
    while (!FDone) {
      Fill();
      if (FChunks.empty()) {
        Inline(std::numeric_limits<int64_t>::max());
        continue;
      }
      const std::shared_ptr<TChunk> c = FChunks.front();
      const bool decoded = Await(*c);
      if (!decoded || c->State == TChunk::NoStart || c->StartBit < FCur) {
        // Nobody began it, or its decode is of no use: the chunk is decoded here (or is behind).
        Pop();
        ReleaseBlock(*c);
        if (!decoded && c->FromBit != 0) ++FStats.Taken;
        if (c->ToBit > FCur) Inline(c->ToBit);
        AfterFirst(*c);
      } else if (c->State == TChunk::Ok && c->StartBit == FCur) {
        Pop();
        Consume(c);
      } else {
        // A stored or fixed block before its start, or a failed decode: up to it here.
        Inline(c->State == TChunk::Ok ? c->StartBit : c->ToBit);
      }
    }
  }

  // The first chunk, decoded here, sizes the cuts by its ratio. Data that expands this far is
  // mostly long matches, which the serial decoder copies faster than workers pass 16-bit symbols
  // around (their markers rarely die out in it).
  void AfterFirst(const TChunk& aChunk) {
    if (aChunk.FromBit != 0 || FFixedChunks) return;
    const double ratio = static_cast<double>(FDecoded) / static_cast<double>(std::max<int64_t>(FCur / 8, 1));
    if (ratio >= SerialRatio && !FDone) Stop(TStop::Overflow);
    FChunkBytes =
        std::clamp<int64_t>(static_cast<int64_t>(TargetSymbols / std::max(ratio, 0.5)), MinChunkBytes, MaxChunkBytes);
  }

  // Under the run's mutex: the workers look for chunks among them.
  void Pop() {
    std::lock_guard<std::mutex> lock(FMutex);
    GiveData(*FChunks.front());
    FChunks.pop_front();
  }

  // A chunk's compressed data, no longer wanted, kept for a later chunk (under FMutex): a new
  // buffer of megabytes would be fresh pages to fault in.
  void GiveData(TChunk& C) {
    if (C.Data.capacity() && FSpareData.size() < FMaxInFlight) FSpareData.push_back(std::move(C.Data));
    C.Data = std::vector<uint8_t>();
  }

  // True once a worker has decoded the chunk; false when none had begun it, which is now the
  // ordering thread's to decode.
  bool Await(TChunk& C) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (C.Phase == TChunk::Queued) {
      if (FTakeChunks || C.FromBit == 0) {
        C.Phase = TChunk::Taken;
        return false;
      }
      // Left to the workers, and none has begun it: their decode, here.
      C.Phase = TChunk::Claimed;
      C.HoldsBlock = true;
      ++FBlocksInUse;
      lock.unlock();
      DecodeClaimed(C);
      return true;
    }
    FDecodedCv.wait(lock, [&] { return C.Phase == TChunk::Decoded; });
    return true;
  }

  // A worker's job: the farthest chunk no one has begun, when a block is free for it.
  void DecodeFarthest() {
    std::shared_ptr<TChunk> c;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FAbandon.load(std::memory_order_relaxed)) return;
      for (auto it = FChunks.rbegin(); it != FChunks.rend() && !c; ++it)
        if ((*it)->Phase == TChunk::Queued && (*it)->FromBit != 0) c = *it;
      if (!c) return;
      if (FBlocksInUse >= FMaxBlocks) {
        FStarved = true;
        return;
      }
      c->Phase = TChunk::Claimed;
      c->HoldsBlock = true;
      ++FBlocksInUse;
    }
    DecodeClaimed(*c);
  }

  void DecodeClaimed(TChunk& C) {
    try {
      DecodeChunk(C, FAbandon);
    } catch (...) {  // out of memory: the chunk is decoded on the ordering thread instead
      C.State = TChunk::NoStart;
    }
    if (C.State != TChunk::Ok) ReleaseBlock(C);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      C.Phase = TChunk::Decoded;
      GiveData(C);
    }
    FDecodedCv.notify_all();
  }

  // The chunk's output is of no more use: its block goes back for another chunk.
  void ReleaseBlock(TChunk& C) {
    C.Out.Release();
    std::lock_guard<std::mutex> lock(FMutex);
    if (C.HoldsBlock) --FBlocksInUse;
    C.HoldsBlock = false;
  }

  void SubmitJobs(size_t aCount) {
    for (size_t i = 0; i < aCount; ++i) {
      auto job = std::make_shared<TAbJob>([this] { DecodeFarthest(); });
      FPool.Submit({job});
      FJobs.push_back(std::move(job));
    }
  }

  // Keeps chunks in flight, read from the source in order. A chunk's data runs on past the next
  // cut: that part is the start of the next chunk's data. The first chunk is cut alone, and
  // decoded here, until its ratio sizes the cuts.
  void Fill() {
    while (!FJobs.empty() && FJobs.front()->Done()) FJobs.pop_front();
    // Jobs that found no block free: as many again as are free now.
    size_t again = 0;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FStarved && FBlocksInUse < FMaxBlocks) {
        FStarved = false;
        again = FMaxBlocks - FBlocksInUse;
      }
    }
    SubmitJobs(again);
    const size_t most = FCur == 0 && !FFixedChunks ? 1 : FMaxInFlight;
    while (FNextCut < FStreamBytes && FChunks.size() < most) {
      auto c = std::make_shared<TChunk>();
      c->Out.Pool = &FBlocks;
      c->FromBit = FNextCut * 8;
      c->DataByte = FNextCut;
      {
        std::lock_guard<std::mutex> lock(FMutex);
        if (!FSpareData.empty()) {
          c->Data = std::move(FSpareData.back());
          FSpareData.pop_back();
        }
      }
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
      c->ToBit = next >= FStreamBytes ? std::numeric_limits<int64_t>::max() : next * 8;
      FPending.assign(c->Data.begin() + (next - FNextCut), c->Data.end());
      const bool first = FNextCut == 0;
      FNextCut = next;
      {
        std::lock_guard<std::mutex> lock(FMutex);
        if (first) GiveData(*c);  // decoded here, from the source
        FChunks.push_back(c);
      }
      ++FStats.Chunks;
      if (!first) SubmitJobs(1);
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
    const uint16_t* s = c.Count16 ? c.Out.SymOutput() : nullptr;
    // Near the stream's start a marker may point before it: Inflate rejects that.
    if (FDecoded < WindowSize) {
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
    if (n8) std::memcpy(next.data() + keep + n16, c.Out.ByteOutput() + c.Count8 - n8, n8);
    FWindow = next;
    FDecoded += static_cast<int64_t>(c.Count());
    FCur = c.EndBit;
    FDone = c.Final;
    ShowDecodePoint(FCur / 8);
    TChunk* raw = aChunk.get();
    c.Resolve = std::make_shared<TAbJob>([raw, this] { ResolveChunk(*raw, FAbandon); });
    FPool.Submit({c.Resolve});
    FWrites.push_back(aChunk);
    ++FStats.Proved;
    DrainWrites(false);
  }

  void DrainWrites(bool aAll) {
    while (!FWrites.empty() && (aAll || FWrites.size() > MaxWrites || FWrites.front()->Resolve->Done())) {
      TChunk& c = *FWrites.front();
      c.Resolve->Wait();
      if (!FTestOnly) {
        Write(c.Out.Resolved(), c.Count16);
        Write(c.Out.ByteOutput(), c.Count8);
      }
      ReleaseBlock(c);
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
    FCrc = Crc32(FCrc, aData, aCount);
    FEmitted += static_cast<int64_t>(aCount);
  }

  // Decodes on this thread, with the true window, from the decode point to the first block
  // boundary at or after aTarget (or the final block's end).
  void Inline(int64_t aTarget) {
    DrainWrites(true);
    const size_t winLen = static_cast<size_t>(std::min<int64_t>(FDecoded, WindowSize));
    std::vector<uint8_t>& buf = FInlineOut;
    buf.resize(static_cast<size_t>(WindowSize + InlineOutBytes + RoomNeeded));
    std::memcpy(buf.data(), FWindow.data() + WindowSize - winLen, winLen);
    std::vector<uint8_t>& in = FInlineIn;
    in.resize(static_cast<size_t>(InlineReadBytes));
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
    for (auto& j : FJobs) j->Wait();
    FJobs.clear();
    for (auto& c : FWrites)
      if (c->Resolve) c->Resolve->Wait();
    FWrites.clear();
    std::lock_guard<std::mutex> lock(FMutex);
    FChunks.clear();
  }

  TStream* FSrc;   // the caller's
  TStream* FDest;  // the caller's
  bool FTestOnly;
  bool FTakeChunks;  // the ordering thread decodes the chunks no worker has begun
  size_t FMaxInFlight;
  size_t FMaxBlocks;
  std::atomic<bool> FAbandon{false};

  int64_t FOrigin = 0;
  int FFd = -1;  // the source's descriptor when it is a file
  int64_t FShown = 0;  // where the file's position was put last
  int64_t FStreamBytes = 0;
  int64_t FNextCut = 0;
  int64_t FChunkBytes = FirstChunkBytes;
  bool FFixedChunks = false;
  std::vector<uint8_t> FPending;  // read ahead: the next chunk's first bytes
  std::vector<uint8_t> FInlineOut, FInlineIn;

  // Before the chunks, which give their blocks back to it.
  TBlockPool FBlocks;
  std::mutex FMutex;
  std::condition_variable FDecodedCv;
  std::deque<std::shared_ptr<TChunk>> FChunks;  // in order; the workers pick theirs under FMutex
  std::deque<std::shared_ptr<TChunk>> FWrites;  // proved, resolving, to be written in order
  std::deque<std::shared_ptr<TAbJob>> FJobs;     // the workers' decode jobs
  std::vector<std::vector<uint8_t>> FSpareData;  // under FMutex
  size_t FBlocksInUse = 0;                       // under FMutex
  bool FStarved = false;                         // a job found no block free (under FMutex)
  // Last: the workers go before anything they use.
  TAbWorkerPool FPool;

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
  TOutput scratch;
  scratch.Reset(2 * (WindowSize + (1 << 18)));
  return FindBlockStart(Data, Size, aFromBit, aToBit, scratch);
}

uint32_t InflateParallel(TStream* aSource, TStream* aDest, bool aTestOnly, int32_t aThreads, int64_t& aSize,
                         int64_t aChunkBytes, TAbDfParallelStats* aStats, bool aTakeChunks) {
  TParallelInflate run(aSource, aDest, aTestOnly, std::max(aThreads, 1), aChunkBytes, aTakeChunks);
  const uint32_t crc = run.Run(aSize);
  if (aStats) *aStats = run.Stats();
  return crc;
}
