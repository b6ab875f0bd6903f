// Parallel bzip2: the reader's thread reads the source ahead, finds block boundaries and plans
// jobs (one block each, re-aligned into a stream of its own); workers decode them with libbz2;
// the reader checks them in order and copies their output out.
//
// A bzip2 stream, bit-packed MSB first:
//   "BZh" level('1'..'9')
//   block*:  31 41 59 26 53 59  block CRC (32)  randomised (1)  origPtr (24)  tables  data
//   end:     17 72 45 38 50 90  combined CRC (32)  padding to a byte
// Blocks are not byte-aligned; the combined CRC is rotl(combined, 1) ^ block CRC over the blocks.
// A block cut out and put behind "BZh<level>", followed by the end magic and its own CRC as the
// combined CRC, is a valid one-block stream.
//
// States of the reader (FMode):
//   msStreamStart  at FNextByte, where a stream may begin      -> msInStream, msDone, msTail
//   msInStream     the next block begins at FHeadBit           -> msStreamStart, msTail
//   msTail         the serial decoder has the rest             (final)
//   msDone         the data has ended                          (final)
#include "AbBzip2Par.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "AbWorkers.h"

namespace {

constexpr uint64_t BlockMagic = 0x314159265359ull;
constexpr uint64_t EndMagic = 0x177245385090ull;
constexpr int MagicBits = 48;
constexpr uint64_t Mask48 = (uint64_t(1) << 48) - 1;
// A block's magic and CRC: no true boundary lies closer behind a block start.
constexpr int64_t MinBlockBits = 48 + 32;
// End magic and combined CRC.
constexpr int64_t TrailerBits = 48 + 32;
// libbz2 takes a block of level 9 (900000 symbols of at most 20 bits, with its tables) in well
// under this; a boundary further on is not looked for, the serial decoder takes over there.
constexpr int64_t MaxBlockBits = int64_t(8) << 23;  // 8 MiB
// Failed tries of one block up to a further magic before the serial decoder takes over.
constexpr int MaxRetries = 8;
// A job of fewer compressed bits than this does not count against the blocks in flight: small
// blocks take no time, and some makers write many (lbzip2 wrote one of a few KB of content after
// most full blocks of a binary file).
constexpr int64_t BigJobBits = int64_t(64 * 1024) * 8;
// Source reads: few calls, a window of a few blocks.
constexpr int32_t ReadPiece = 1 << 20;
// A worker's output piece: a level-9 block fits in one.
constexpr size_t OutPiece = 1 << 20;

[[noreturn]] void RaiseInvalidOperation() { throw EBZDecompressionError(u"Invalid stream operation"); }

uint32_t Rotl1(uint32_t V) { return (V << 1) | (V >> 31); }

constexpr uint32_t CrcPoly = 0x04C11DB7u;

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ CrcPoly : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

// The CRC register after Data, from Reg (0xFFFFFFFF at the start; the CRC is its complement).
uint32_t CrcRegister(const uint8_t* Data, size_t Size, uint32_t Reg) {
  const auto& t = CrcTable();
  for (size_t i = 0; i < Size; ++i) Reg = (Reg << 8) ^ t[(Reg >> 24) ^ Data[i]];
  return Reg;
}

// For a whole-word message the register ends as 32 input-free shifts of (register ^ message);
// a shift is undone by looking at bit 0, which only the polynomial's x^0 term can have set.
uint32_t UnshiftCrc32Times(uint32_t Reg) {
  for (int k = 0; k < 32; ++k) {
    const uint32_t top = Reg & 1u;
    if (top) Reg ^= CrcPoly;
    Reg = (Reg >> 1) | (top << 31);
  }
  return Reg;
}

// "BZh" and a level digit.
bool IsStreamHeader(const uint8_t* P) { return P[0] == 'B' && P[1] == 'Z' && P[2] == 'h' && P[3] >= '1' && P[3] <= '9'; }

// MSB-first bit writer over a growing byte vector.
struct TBitWriter {
  std::vector<uint8_t> Bytes;
  int64_t Bits = 0;
  void Put(uint64_t Value, int N) {
    for (int i = N - 1; i >= 0; --i) {
      if ((Bits & 7) == 0) Bytes.push_back(0);
      if ((Value >> i) & 1u) Bytes.back() |= static_cast<uint8_t>(0x80u >> (Bits & 7));
      ++Bits;
    }
  }
};

// Bits [From, From + Count) of Src (MSB first) into Dest, byte-aligned; the bits after them in
// the last byte are zero.
void CopyBits(const uint8_t* Src, int64_t From, int64_t Count, uint8_t* Dest) {
  const uint8_t* s = Src + (From >> 3);
  const int sh = static_cast<int>(From & 7);
  const int64_t whole = Count >> 3;
  const int64_t srcBytes = (sh + Count + 7) >> 3;
  if (sh == 0) {
    std::memcpy(Dest, s, static_cast<size_t>(whole));
  } else {
    for (int64_t j = 0; j < whole; ++j)
      Dest[j] = static_cast<uint8_t>((s[j] << sh) | (s[j + 1] >> (8 - sh)));
  }
  if (const int rest = static_cast<int>(Count & 7)) {
    uint8_t b = static_cast<uint8_t>(s[whole] << sh);
    if (sh && whole + 1 < srcBytes) b |= static_cast<uint8_t>(s[whole + 1] >> (8 - sh));
    Dest[whole] = static_cast<uint8_t>(b & (0xFF00u >> rest));
  }
}

// A magic starting at byte i (at any of its 8 shifts) fills bytes i+1 .. i+5 wholly, so the
// pair of bytes at the first even offset past i (i+1 when i is odd, i+2 when even) is one of 32
// values fixed by the magic, its shift and that offset. Keyed by such a pair at an even offset
// j, bit (o - 1) * 16 + type * 8 + shift says the magic of that type (0 block, 1 end) may start
// at byte j - o. One lookup per two bytes, and nearly every pair misses.
const std::vector<uint32_t>& MagicFilter() {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(65536, 0);
    const uint64_t magics[2] = {BlockMagic, EndMagic};
    for (int o = 1; o <= 2; ++o)
      for (int type = 0; type < 2; ++type)
        for (int sh = 0; sh < 8; ++sh) {
          const uint64_t w = magics[type] << (16 - sh);  // byte 0 of the window is the top byte
          const auto key = static_cast<size_t>((w >> (8 * (6 - o))) & 0xFFFF);
          t[key] |= 1u << ((o - 1) * 16 + type * 8 + sh);
        }
    return t;
  }();
  return table;
}

using TCandidate = TAbBzip2Magic;

// Magic starts in bytes [FromByte, ToByte) of the data whose byte InBase is In[0], appended to
// Out in order; In holds 7 bytes past ToByte.
template <typename TOut>
void ScanMagics(const uint8_t* In, int64_t InBase, int64_t FromByte, int64_t ToByte, TOut& Out) {
  const uint32_t* filter = MagicFilter().data();
  // A start i is keyed at j = i + 1 or i + 2, the even one: j runs over the even bytes of
  // [FromByte + 1, ToByte + 1], whose pairs end within the data.
  int64_t j = (FromByte + 2) & ~int64_t(1);
  const int64_t last = ToByte + 1;
  auto key = [&](int64_t J) { return (static_cast<uint32_t>(In[J - InBase]) << 8) | In[J - InBase + 1]; };
  auto check = [&](int64_t J, uint32_t Mask) {
    for (int o = 2; o >= 1; --o) {
      const uint32_t m = (Mask >> ((o - 1) * 16)) & 0xFFFF;
      const int64_t i = J - o;
      if (!m || i < FromByte || i >= ToByte) continue;
      uint64_t w = 0;
      for (int k = 0; k < 8; ++k) w = (w << 8) | In[i - InBase + k];
      for (int sh = 0; sh < 8; ++sh)
        for (int type = 0; type < 2; ++type)
          if (((m >> (type * 8 + sh)) & 1u) && ((w >> (16 - sh)) & Mask48) == (type ? EndMagic : BlockMagic))
            Out.push_back({i * 8 + sh, type == 1});
    }
  };
  // Eight bytes a step with one branch, then the rest.
  for (; j + 6 <= last; j += 8) {
    const uint32_t m0 = filter[key(j)], m1 = filter[key(j + 2)], m2 = filter[key(j + 4)], m3 = filter[key(j + 6)];
    if (!(m0 | m1 | m2 | m3)) continue;
    if (m0) check(j, m0);
    if (m1) check(j + 2, m1);
    if (m2) check(j + 4, m2);
    if (m3) check(j + 6, m3);
  }
  for (; j <= last; j += 2)
    if (const uint32_t m = filter[key(j)]) check(j, m);
}

// The magics starting in the last bits, where fewer than 8 bytes are left: bit by bit.
template <typename TOut>
void ScanMagicsSlowly(const uint8_t* In, int64_t InBase, int64_t FromByte, int64_t EndByte, TOut& Out) {
  auto bits48 = [&](int64_t Bit) {
    uint64_t v = 0;
    for (int i = 0; i < MagicBits; ++i, ++Bit) v = (v << 1) | ((In[(Bit >> 3) - InBase] >> (7 - (Bit & 7))) & 1u);
    return v;
  };
  for (int64_t bit = FromByte * 8; bit + MagicBits <= EndByte * 8; ++bit) {
    const uint64_t v = bits48(bit);
    if (v == BlockMagic || v == EndMagic) Out.push_back({bit, v == EndMagic});
  }
}

// libbz2's allocations per worker: a decoder takes the same few blocks (its state and a block
// array of up to 3.6 MB) for every job, so freed ones are kept for the next. The block array is
// read in a random order for every output byte: on 2 MiB pages its translations stay cached.
struct TAllocCache {
  struct TEntry {
    void* P;
    size_t Size;
  };
  static constexpr size_t Header = 16;  // keeps libbz2's arrays 16-byte aligned
  static constexpr size_t HugeFrom = size_t(1) << 20;
  static constexpr size_t HugePage = size_t(2) << 20;
  std::vector<TEntry> Free;
  ~TAllocCache() {
    for (auto& e : Free) std::free(static_cast<char*>(e.P) - Header);
  }
  static void* NewBlock(size_t N) {
    void* p = nullptr;
#if defined(__linux__)
    if (N >= HugeFrom) {
      const size_t whole = (N + Header + HugePage - 1) & ~(HugePage - 1);
      if (posix_memalign(&p, HugePage, whole) != 0) return nullptr;
      madvise(p, whole, MADV_HUGEPAGE);  // advice only: without huge pages it still works
    }
#endif
    // The block array is only written as far as the block goes: no need to clear it.
    if (!p) p = std::malloc(N + Header);
    if (!p) return nullptr;
    std::memcpy(p, &N, sizeof(size_t));
    return static_cast<char*>(p) + Header;
  }
  static void* Alloc(void* Opaque, int Items, int Size) {
    if (Items <= 0 || Size <= 0) return nullptr;
    auto* c = static_cast<TAllocCache*>(Opaque);
    const size_t n = static_cast<size_t>(Items) * static_cast<size_t>(Size);
    for (size_t i = 0; i < c->Free.size(); ++i)
      if (c->Free[i].Size == n) {
        void* p = c->Free[i].P;
        c->Free.erase(c->Free.begin() + static_cast<std::ptrdiff_t>(i));
        return p;
      }
    return NewBlock(n);
  }
  static void Release(void* Opaque, void* Block) {
    if (!Block) return;
    auto* c = static_cast<TAllocCache*>(Opaque);
    void* p = static_cast<char*>(Block) - Header;
    size_t n;
    std::memcpy(&n, p, sizeof(size_t));
    if (c->Free.size() >= 4) {
      std::free(static_cast<char*>(c->Free.front().P) - Header);
      c->Free.erase(c->Free.begin());
    }
    c->Free.push_back({Block, n});
  }
};

// The source of the serial decoder that takes over: the made-up prefix, then the source's
// bytes from a byte on, first those the window holds, then the source itself.
class TTailSource : public TStream {
public:
  TTailSource(std::vector<uint8_t> Head, TStream* Rest, int64_t RestPos)
      : FHead(std::move(Head)), FRest(Rest), FRestPos(RestPos) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    int32_t n = 0;
    auto* out = static_cast<uint8_t*>(Buffer);
    if (FPos < static_cast<int64_t>(FHead.size())) {
      n = static_cast<int32_t>(std::min<int64_t>(Count, static_cast<int64_t>(FHead.size()) - FPos));
      std::memcpy(out, FHead.data() + FPos, static_cast<size_t>(n));
      FPos += n;
      if (FPos == static_cast<int64_t>(FHead.size())) FHead = {};  // not needed again
      return n;
    }
    if (FRest->GetPosition() != FRestPos) FRest->SetPosition(FRestPos);
    n = FRest->Read(out, Count);
    if (n > 0) {
      FRestPos = FRest->GetPosition();
      FPos += n;
    }
    return n > 0 ? n : 0;
  }
  int32_t Write(const void*, int32_t) override { RaiseInvalidOperation(); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if ((Origin == soCurrent && Offset == 0) || (Origin == soBeginning && Offset == FPos)) return FPos;
    RaiseInvalidOperation();
  }

private:
  std::vector<uint8_t> FHead;
  TStream* FRest;  // the parallel stream's source; owned by its caller
  int64_t FRestPos;
  int64_t FPos = 0;
};

// jsQueued -> jsRunning -> jsDone | jsFailed | jsStreaming -> jsDone | jsFailed. From jsStreaming on,
// the block is known to be whole and its pieces may go out.
enum class TJobState : uint8_t { jsQueued, jsRunning, jsStreaming, jsDone, jsFailed };

// Output of a job, left uninitialised until the decoder writes it.
struct TPiece {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Begin = 0, End = 0;
  const uint8_t* data() const { return Bytes.get() + Begin; }
  size_t size() const { return End - Begin; }
};

struct TJob {
  int Level = 9;
  int64_t StartBit = 0;  // the block magic
  int64_t EndBit = 0;    // the magic after the block
  bool EndsStream = false;
  uint32_t BlockCrc = 0;
  std::vector<uint8_t> Raw;  // source bytes holding [StartBit, EndBit), from StartBit's byte
  // Under the pool's mutex:
  std::deque<TPiece> Pieces;
  size_t Held = 0;
  TJobState State = TJobState::jsQueued;
  std::atomic<bool> Cancelled{false};  // set under the mutex, also peeked at while decoding
  // The reader's alone:
  int64_t Delivered = 0;
  size_t PieceOffset = 0;  // into Pieces.front()
};

}  // namespace

uint32_t AbBzip2Crc(const uint8_t* Data, size_t Size) { return ~CrcRegister(Data, Size, 0xFFFFFFFFu); }

std::vector<TAbBzip2Magic> AbBzip2FindMagics(const uint8_t* Data, size_t Size) {
  std::vector<TAbBzip2Magic> r;
  const auto size = static_cast<int64_t>(Size);
  const int64_t fast = std::max<int64_t>(0, size - 7);
  ScanMagics(Data, 0, 0, fast, r);
  ScanMagicsSlowly(Data, 0, fast, size, r);
  return r;
}

class TBZParallelDecompressionStream::TImpl {
public:
  TImpl(TStream* Source, int32_t Threads)
      : FSource(Source), FStartPos(Source->GetPosition()), FThreads(std::clamp(Threads, 1, 256)) {
    Reset();
  }
  ~TImpl() { StopWorkers(); }

  int32_t Read(uint8_t* Out, int32_t Count);
  int64_t Delivered() const { return FDelivered; }
  void Restart() {
    StopWorkers();
    FSource->SetPosition(FStartPos);
    Reset();
  }
  std::vector<int64_t> Extra;

private:
  enum class TMode : uint8_t { msStreamStart, msInStream, msTail, msDone };

  void Reset();
  // Input window.
  bool ReadMore();
  bool EnsureBytes(int64_t End);
  int64_t WindowEnd() const { return FInBase + static_cast<int64_t>(FIn.size()); }
  const uint8_t* At(int64_t Byte) const { return FIn.data() + (Byte - FInBase); }
  uint32_t Bits32(int64_t Bit) const;
  uint64_t Bits48(int64_t Bit) const;
  int64_t KeepFrom() const;
  // Boundaries.
  void ScanRange(int64_t FromByte, int64_t ToByte);
  bool ScanMore();
  std::optional<TCandidate> NextCandidate(int64_t From, int64_t MinBit);
  // Jobs.
  void Plan();
  void Submit(int64_t Start, int64_t End, bool EndsStream, int Level);
  void CancelAll();
  void StopWorkers();
  std::unique_ptr<uint8_t[]> TakePiece();
  void GivePieceLocked(std::unique_ptr<uint8_t[]> Bytes);
  void WorkerLoop();
  void Decode(TJob& Job, TAllocCache& Cache, std::vector<uint8_t>& In);
  /// One decoding of the job's stream; Sink takes each piece and returns false to stop. True
  /// when the block decoded whole.
  template <typename TSink>
  bool Run(TJob& Job, TAllocCache& Cache, std::vector<uint8_t>& In, TSink&& Sink);
  // The reader's steps.
  void StartStream();
  void EstablishHead();
  void FinishHead();
  void StartTailAtByte(int64_t Byte);
  void StartTailAtBlock(int64_t Bit, int Level, uint32_t CombinedBefore, int64_t Skip);
  void StartTail(std::vector<uint8_t> Head, int64_t FromByte, int64_t Skip);

  TStream* FSource;  // owned by the caller
  const int64_t FStartPos;
  const int32_t FThreads;

  std::vector<uint8_t> FIn;
  int64_t FInBase = 0;  // byte offset of FIn[0] from the start of the data
  int64_t FSrcPos = 0;  // source position of the next read
  bool FInEof = false;

  std::deque<TCandidate> FCands;  // sorted by Bit
  int64_t FScanByte = 0;          // fast scan done for magic starts in bytes below this
  bool FEndScanned = false;       // the last bytes have been scanned bit by bit

  TMode FMode = TMode::msStreamStart;
  int64_t FNextByte = 0;
  int64_t FStreams = 0;
  int FLevel = 9;
  uint32_t FCombined = 0;
  int64_t FHeadBit = 0;
  bool FHeadReady = false;
  int FRetries = 0;
  int64_t FRetryAfter = -1;
  int64_t FPlanBit = -1;
  int FPlanLevel = 9;
  int64_t FDelivered = 0;

  std::unique_ptr<TTailSource> FTailSource;
  std::unique_ptr<TBZDecompressionStream> FTail;

  std::deque<std::shared_ptr<TJob>> FJobs;  // in data order; the front is the head
  std::mutex FMutex;
  std::condition_variable FWorkReady;  // workers: a job queued, room freed, stop
  std::condition_variable FJobMoved;   // reader: a piece or a final state
  std::deque<std::shared_ptr<TJob>> FQueue;
  std::vector<std::unique_ptr<uint8_t[]>> FSparePieces;  // output buffers handed back by the reader
  std::vector<std::vector<uint8_t>> FSpareRaw;           // job inputs handed back by the workers
  bool FStop = false;
  bool FJobFinished = false;  // a job ended since the reader last planned
  std::vector<std::thread> FWorkers;
};

void TBZParallelDecompressionStream::TImpl::Reset() {
  FIn.clear();
  FInBase = 0;
  FSrcPos = FStartPos;
  FInEof = false;
  FCands.clear();
  FScanByte = 0;
  FEndScanned = false;
  FMode = TMode::msStreamStart;
  FNextByte = 0;
  FStreams = 0;
  FCombined = 0;
  FHeadReady = false;
  FRetries = 0;
  FRetryAfter = -1;
  FPlanBit = -1;
  FDelivered = 0;
  FTail.reset();
  FTailSource.reset();
  FJobs.clear();
  FQueue.clear();
  FStop = false;
  FJobFinished = false;
}

// ---------------------------------------------------------------------------------------------
// Input window

int64_t TBZParallelDecompressionStream::TImpl::KeepFrom() const {
  if (FMode == TMode::msInStream) return FHeadBit >> 3;
  return FNextByte;
}

bool TBZParallelDecompressionStream::TImpl::ReadMore() {
  if (FInEof) return false;
  const int64_t keep = std::min(KeepFrom(), WindowEnd());
  if (keep - FInBase > static_cast<int64_t>(FIn.size() / 2)) {
    FIn.erase(FIn.begin(), FIn.begin() + (keep - FInBase));
    FInBase = keep;
    while (!FCands.empty() && FCands.front().Bit < keep * 8) FCands.pop_front();
    FScanByte = std::max(FScanByte, keep);
  }
  const size_t old = FIn.size();
  FIn.resize(old + ReadPiece);
  if (FSource->GetPosition() != FSrcPos) FSource->SetPosition(FSrcPos);
  const int32_t n = FSource->Read(FIn.data() + old, ReadPiece);
  if (n <= 0) {
    FIn.resize(old);
    FInEof = true;
    return false;
  }
  FIn.resize(old + static_cast<size_t>(n));
  FSrcPos = FSource->GetPosition();
  return true;
}

bool TBZParallelDecompressionStream::TImpl::EnsureBytes(int64_t End) {
  while (WindowEnd() < End)
    if (!ReadMore()) return false;
  return true;
}

uint32_t TBZParallelDecompressionStream::TImpl::Bits32(int64_t Bit) const {
  const uint8_t* p = At(Bit >> 3);
  const int sh = static_cast<int>(Bit & 7);
  uint64_t w = 0;
  for (int i = 0; i < 5; ++i) w = (w << 8) | (Bit / 8 + i < WindowEnd() ? p[i] : 0);
  return static_cast<uint32_t>(w >> (8 - sh));
}

uint64_t TBZParallelDecompressionStream::TImpl::Bits48(int64_t Bit) const {
  return (uint64_t(Bits32(Bit)) << 16) | (Bits32(Bit + 32) >> 16);
}

// ---------------------------------------------------------------------------------------------
// Boundaries

void TBZParallelDecompressionStream::TImpl::ScanRange(int64_t FromByte, int64_t ToByte) {
  const size_t before = FCands.size();
  ScanMagics(FIn.data(), FInBase, FromByte, ToByte, FCands);
  for (int64_t b : Extra)
    if (b >= FromByte * 8 && b < ToByte * 8) FCands.push_back({b, false});
  if (FCands.size() - before > 1)
    std::sort(FCands.begin() + static_cast<std::ptrdiff_t>(before), FCands.end(),
              [](const TCandidate& A, const TCandidate& B) { return A.Bit < B.Bit; });
}

bool TBZParallelDecompressionStream::TImpl::ScanMore() {
  // The fast scan reads 8 bytes from each start byte.
  if (FScanByte + 8 <= WindowEnd()) {
    const int64_t to = WindowEnd() - 7;
    ScanRange(FScanByte, to);
    FScanByte = to;
    return true;
  }
  if (ReadMore()) return true;
  if (FEndScanned) return false;
  FEndScanned = true;
  const size_t before = FCands.size();
  ScanMagicsSlowly(FIn.data(), FInBase, FScanByte, WindowEnd(), FCands);
  for (int64_t b : Extra)
    if (b >= FScanByte * 8 && b < WindowEnd() * 8) FCands.push_back({b, false});
  std::sort(FCands.begin() + static_cast<std::ptrdiff_t>(before), FCands.end(),
            [](const TCandidate& A, const TCandidate& B) { return A.Bit < B.Bit; });
  FScanByte = WindowEnd();
  return true;
}

std::optional<TCandidate>
TBZParallelDecompressionStream::TImpl::NextCandidate(int64_t From, int64_t MinBit) {
  for (;;) {
    auto it = std::lower_bound(FCands.begin(), FCands.end(), MinBit,
                               [](const TCandidate& C, int64_t B) { return C.Bit < B; });
    if (it != FCands.end()) {
      if (it->Bit - From > MaxBlockBits) return std::nullopt;
      return *it;
    }
    if (FScanByte * 8 - From > MaxBlockBits) return std::nullopt;
    if (!ScanMore()) return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Jobs

void TBZParallelDecompressionStream::TImpl::Plan() {
  // Blocks not yet decoded: one running on each worker and as many queued behind them, so that
  // a worker has work while the head is still decoding; small ones are not counted. Decoded
  // blocks wait for the reader up to a bound on all jobs, which bounds the memory: a job holds
  // at most JobOutputCap of output.
  const size_t maxBig = static_cast<size_t>(FThreads) * 2;
  const size_t maxJobs = static_cast<size_t>(FThreads) * 4 + 2;
  size_t big = 0;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FJobFinished = false;
    if (FPlanBit < 0 || FJobs.size() >= maxJobs) return;
    for (const auto& j : FJobs) big += j->State < TJobState::jsDone && j->EndBit - j->StartBit >= BigJobBits;
  }
  while (FPlanBit >= 0 && FJobs.size() < maxJobs && big < maxBig) {
    int64_t minNext = FPlanBit + MinBlockBits;
    if (FRetryAfter >= 0) minNext = std::max(minNext, FRetryAfter + 1);
    FRetryAfter = -1;
    const auto next = NextCandidate(FPlanBit, minNext);
    if (!next) {
      FPlanBit = -1;
      break;
    }
    Submit(FPlanBit, next->Bit, next->End, FPlanLevel);
    big += next->Bit - FPlanBit >= BigJobBits;
    if (!next->End) {
      FPlanBit = next->Bit;
      continue;
    }
    // Guess the next stream, checked again when the reader gets there.
    const int64_t s = (next->Bit + TrailerBits + 7) / 8;
    FPlanBit = -1;
    if (EnsureBytes(s + 10) && IsStreamHeader(At(s)) && Bits48((s + 4) * 8) == BlockMagic) {
      FPlanBit = (s + 4) * 8;
      FPlanLevel = At(s)[3] - '0';
    }
  }
}

void TBZParallelDecompressionStream::TImpl::Submit(int64_t Start, int64_t End, bool EndsStream, int Level) {
  auto job = std::make_shared<TJob>();
  job->Level = Level;
  job->StartBit = Start;
  job->EndBit = End;
  job->EndsStream = EndsStream;
  job->BlockCrc = Bits32(Start + MagicBits);
  const int64_t from = Start >> 3;
  const int64_t to = std::min((End + 7) >> 3, WindowEnd());
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FSpareRaw.empty()) {
      job->Raw = std::move(FSpareRaw.back());
      FSpareRaw.pop_back();
    }
  }
  job->Raw.assign(At(from), At(to));
  FJobs.push_back(job);
  // A worker per job in flight, up to the thread count: a stream of one block starts one.
  if (FWorkers.size() < static_cast<size_t>(FThreads) && FWorkers.size() < FJobs.size()) {
    TAbSignalsBlocked blocked;
    FWorkers.emplace_back([this] { WorkerLoop(); });
  }
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FQueue.push_back(std::move(job));
  }
  FWorkReady.notify_one();
}

void TBZParallelDecompressionStream::TImpl::CancelAll() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    for (auto& j : FJobs) j->Cancelled = true;
    FQueue.clear();
  }
  FWorkReady.notify_all();
  FJobs.clear();
  FHeadReady = false;
  FPlanBit = -1;
}

void TBZParallelDecompressionStream::TImpl::StopWorkers() {
  CancelAll();
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
  }
  FWorkReady.notify_all();
  for (auto& t : FWorkers) t.join();
  FWorkers.clear();
}

std::unique_ptr<uint8_t[]> TBZParallelDecompressionStream::TImpl::TakePiece() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FSparePieces.empty()) {
      std::unique_ptr<uint8_t[]> p = std::move(FSparePieces.back());
      FSparePieces.pop_back();
      return p;
    }
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[OutPiece]);
}

// Kept up to a few per worker: fresh pieces would be fresh pages, faulted in and cleared.
void TBZParallelDecompressionStream::TImpl::GivePieceLocked(std::unique_ptr<uint8_t[]> Bytes) {
  if (Bytes && FSparePieces.size() < static_cast<size_t>(FThreads) * 2 + 2) FSparePieces.push_back(std::move(Bytes));
}

void TBZParallelDecompressionStream::TImpl::WorkerLoop() {
  TAllocCache cache;
  std::vector<uint8_t> in;  // the job's block re-framed, kept across jobs
  for (;;) {
    std::shared_ptr<TJob> job;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FWorkReady.wait(lock, [&] { return FStop || !FQueue.empty(); });
      if (FStop) return;
      job = std::move(FQueue.front());
      FQueue.pop_front();
      job->State = TJobState::jsRunning;
    }
    Decode(*job, cache, in);
    std::lock_guard<std::mutex> lock(FMutex);
    // Kept for the next job, up to a few per worker: fresh memory would be pages faulted in.
    if (FSpareRaw.size() < static_cast<size_t>(FThreads) * 2 + 2) FSpareRaw.push_back(std::move(job->Raw));
  }
}

void TBZParallelDecompressionStream::TImpl::Decode(TJob& Job, TAllocCache& Cache, std::vector<uint8_t>& In) {
  // The block as a stream of its own: header, the block's bits, end magic, its CRC as the
  // combined CRC.
  const int64_t bits = Job.EndBit - Job.StartBit;
  std::vector<uint8_t>& in = In;  // kept by the worker: no fresh pages per job
  in.assign(static_cast<size_t>(4 + (bits + TrailerBits + 7) / 8), 0);
  in[0] = 'B';
  in[1] = 'Z';
  in[2] = 'h';
  in[3] = static_cast<uint8_t>('0' + Job.Level);
  CopyBits(Job.Raw.data(), Job.StartBit & 7, bits, in.data() + 4);
  int64_t at = 32 + bits;
  auto put = [&](uint64_t Value, int N) {
    for (int i = N - 1; i >= 0; --i, ++at)
      if ((Value >> i) & 1u) in[static_cast<size_t>(at >> 3)] |= static_cast<uint8_t>(0x80u >> (at & 7));
  };
  put(EndMagic, MagicBits);
  put(Job.BlockCrc, 32);

  // First pass: decode it all, keep the output up to JobOutputCap. Only a block that decodes
  // whole, CRC included, may hand anything out: a block cut at a false magic can still end in
  // the bits behind it and produce junk before its CRC fails.
  size_t kept = 0;
  bool more = false;  // output beyond the cap was dropped
  bool ok = Run(Job, Cache, in, [&](TPiece& Piece) {
    if (kept >= JobOutputCap) {
      more = true;
      return true;
    }
    kept += Piece.size();
    std::lock_guard<std::mutex> lock(FMutex);
    if (FStop || Job.Cancelled) return false;
    Job.Held += Piece.size();
    Job.Pieces.push_back(std::move(Piece));
    return true;
  });
  if (ok && more) {
    // A block that expands far: once known whole, decoded again for the rest, handed out as
    // the reader takes it.
    {
      std::lock_guard<std::mutex> lock(FMutex);
      Job.State = TJobState::jsStreaming;
    }
    FJobMoved.notify_all();
    size_t skip = kept;
    ok = Run(Job, Cache, in, [&](TPiece& Piece) {
      if (skip >= Piece.size()) {
        skip -= Piece.size();
        return true;
      }
      if (skip) {
        Piece.Begin += skip;
        skip = 0;
      }
      std::unique_lock<std::mutex> lock(FMutex);
      FWorkReady.wait(lock, [&] { return FStop || Job.Cancelled || Job.Held < JobOutputCap; });
      if (FStop || Job.Cancelled) return false;
      Job.Held += Piece.size();
      Job.Pieces.push_back(std::move(Piece));
      FJobMoved.notify_all();
      return true;
    });
  }
  {
    std::lock_guard<std::mutex> lock(FMutex);
    Job.State = ok ? TJobState::jsDone : TJobState::jsFailed;
    FJobFinished = true;
  }
  FJobMoved.notify_all();
}

template <typename TSink>
bool TBZParallelDecompressionStream::TImpl::Run(TJob& Job, TAllocCache& Cache, std::vector<uint8_t>& In,
                                                TSink&& Sink) {
  bz_stream bz{};
  bz.bzalloc = TAllocCache::Alloc;
  bz.bzfree = TAllocCache::Release;
  bz.opaque = &Cache;
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return false;
  struct TEnd {
    bz_stream* S;
    ~TEnd() { BZ2_bzDecompressEnd(S); }
  } end{&bz};
  bz.next_in = reinterpret_cast<char*>(In.data());
  bz.avail_in = static_cast<unsigned>(In.size());
  std::unique_ptr<uint8_t[]> buf;
  struct TGiveBack {
    TImpl* Impl;
    std::unique_ptr<uint8_t[]>& Bytes;
    ~TGiveBack() {
      if (!Bytes) return;
      std::lock_guard<std::mutex> lock(Impl->FMutex);
      Impl->GivePieceLocked(std::move(Bytes));
    }
  } giveBack{this, buf};
  try {
    for (;;) {
      if (!buf) buf = TakePiece();
      TPiece piece{std::move(buf)};
      bz.next_out = reinterpret_cast<char*>(piece.Bytes.get());
      bz.avail_out = static_cast<unsigned>(OutPiece);
      const int status = BZ2_bzDecompress(&bz);
      const size_t made = OutPiece - bz.avail_out;
      if (made > 0) {
        piece.End = made;
        if (!Sink(piece)) return false;
      }
      buf = std::move(piece.Bytes);  // left to us when the sink did not keep it
      if (status == BZ_STREAM_END) return bz.avail_in == 0;
      // An error, or input used up short of the end: not a whole block.
      if (status != BZ_OK || (made == 0 && bz.avail_in == 0)) return false;
      if (Job.Cancelled) return false;  // dropped: stop early
    }
  } catch (const std::exception&) {
    // libbz2's internal-error hook or memory: the serial decoder meets it again, in order.
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// The reader

void TBZParallelDecompressionStream::TImpl::StartStream() {
  const int64_t s = FNextByte;
  EnsureBytes(s + 14);
  const int64_t avail = std::max<int64_t>(0, std::min<int64_t>(14, WindowEnd() - s));
  const bool first = FStreams == 0;
  // After a stream, anything but another stream's header is trailing data, ignored as bzip2
  // ignores it.
  if (!first && (avail < 4 || !IsStreamHeader(At(s)))) {
    FMode = TMode::msDone;
    return;
  }
  if (avail < 10 || !IsStreamHeader(At(s))) return StartTailAtByte(s);
  const uint64_t magic = Bits48((s + 4) * 8);
  if (magic != BlockMagic && magic != EndMagic) return StartTailAtByte(s);
  ++FStreams;
  if (magic == EndMagic) {
    // Empty content: the combined CRC of no blocks is 0.
    if (avail < 14 || Bits32((s + 10) * 8) != 0) return StartTailAtByte(s);
    FNextByte = s + 14;
    return;
  }
  FMode = TMode::msInStream;
  FLevel = At(s)[3] - '0';
  FCombined = 0;
  FHeadBit = (s + 4) * 8;
  FHeadReady = false;
  FRetries = 0;
  if (FJobs.empty() || FJobs.front()->StartBit != FHeadBit || FJobs.front()->Level != FLevel) {
    CancelAll();
    FPlanBit = FHeadBit;
    FPlanLevel = FLevel;
  }
}

void TBZParallelDecompressionStream::TImpl::EstablishHead() {
  Plan();
  if (FJobs.empty() || FJobs.front()->StartBit != FHeadBit)
    return StartTailAtBlock(FHeadBit, FLevel, FCombined, 0);
  TJob& head = *FJobs.front();
  bool failed;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FJobMoved.wait(lock, [&] { return head.State >= TJobState::jsStreaming || FJobFinished; });
      if (head.State >= TJobState::jsStreaming) {
        failed = head.State == TJobState::jsFailed;
        break;
      }
    }
    Plan();  // a block ahead is done: one more may start
  }
  if (!failed) {
    FHeadReady = true;
    return;
  }
  // Most likely the magic after it was a false hit: try up to the next one. A damaged block
  // fails every try and goes to the serial decoder.
  const int64_t end = head.EndBit;
  CancelAll();
  if (++FRetries > MaxRetries) return StartTailAtBlock(FHeadBit, FLevel, FCombined, 0);
  FPlanBit = FHeadBit;
  FPlanLevel = FLevel;
  FRetryAfter = end;
}

void TBZParallelDecompressionStream::TImpl::FinishHead() {
  const std::shared_ptr<TJob> job = FJobs.front();
  FJobs.pop_front();
  FHeadReady = false;
  FRetries = 0;
  FCombined = Rotl1(FCombined) ^ job->BlockCrc;
  if (!job->EndsStream) {
    FHeadBit = job->EndBit;
    return;
  }
  const int64_t e = job->EndBit;
  const int64_t next = (e + TrailerBits + 7) / 8;
  if (!EnsureBytes(next) || Bits32(e + MagicBits) != FCombined) return StartTailAtBlock(e, FLevel, FCombined, 0);
  FMode = TMode::msStreamStart;
  FNextByte = next;
}

void TBZParallelDecompressionStream::TImpl::StartTailAtByte(int64_t Byte) { StartTail({}, Byte, 0); }

// A prefix that leaves libbz2 where the serial decoder stands at Bit: "BZh<level>" and, unless
// the running CRC is 0 and Bit byte-aligned, a block of a few bytes whose CRC is the running
// CRC and whose length puts Bit's bits on the same bit of a byte as in the source (so that
// from there on the source's bytes follow as they are). The block's bytes are skipped.
void TBZParallelDecompressionStream::TImpl::StartTailAtBlock(int64_t Bit, int Level, uint32_t CombinedBefore,
                                                             int64_t Skip) {
  const int phase = static_cast<int>(Bit & 7);
  TBitWriter w;
  w.Put(static_cast<uint64_t>('B') << 24 | static_cast<uint64_t>('Z') << 16 | static_cast<uint64_t>('h') << 8 |
            static_cast<uint64_t>('0' + Level),
        32);
  int64_t fakeBytes = 0;
  if (CombinedBefore != 0 || phase != 0) {
    bool found = false;
    for (int variant = 0; variant < 512 && !found; ++variant) {
      // Content: a few bytes of filler, then four that bring the CRC to CombinedBefore.
      std::vector<uint8_t> content(static_cast<size_t>(variant % 64));
      for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(variant * 31 + i * 7);
      const uint32_t reg = CrcRegister(content.data(), content.size(), 0xFFFFFFFFu);
      const uint32_t m = UnshiftCrc32Times(~CombinedBefore) ^ reg;
      for (int k = 3; k >= 0; --k) content.push_back(static_cast<uint8_t>(m >> (8 * k)));
      std::vector<char> packed(content.size() + 1024);
      unsigned packedLen = static_cast<unsigned>(packed.size());
      if (BZ2_bzBuffToBuffCompress(packed.data(), &packedLen, reinterpret_cast<char*>(content.data()),
                                   static_cast<unsigned>(content.size()), 1, 0, 30 + variant / 64) != BZ_OK)
        continue;
      const auto* pk = reinterpret_cast<const uint8_t*>(packed.data());
      auto bitsAt = [&](int64_t B) {
        uint64_t v = 0;
        for (int i = 0; i < MagicBits; ++i, ++B) v = (v << 1) | ((pk[B >> 3] >> (7 - (B & 7))) & 1u);
        return v;
      };
      // The end magic sits 80 bits and up to 7 bits of padding before the end.
      const int64_t total = int64_t(packedLen) * 8;
      int64_t endAt = -1;
      for (int64_t e = total - TrailerBits; e >= total - TrailerBits - 7 && e > 32; --e)
        if (bitsAt(e) == EndMagic) endAt = e;
      if (endAt < 0 || (32 + (endAt - 32)) % 8 != phase) continue;
      for (int64_t b = 32; b < endAt; ++b) w.Put((pk[b >> 3] >> (7 - (b & 7))) & 1u, 1);
      fakeBytes = static_cast<int64_t>(content.size());
      found = true;
    }
    // Every phase comes up within the first few variants; without one there is no exact hand-over.
    if (!found) throw EBZip2Error(u"Compression Error 1001");
  }
  // Fill the last partial byte with Bit's own byte, then the source's bytes follow whole.
  int64_t fromByte = Bit >> 3;
  if (phase != 0) {
    const uint8_t own = *At(fromByte);
    w.Bytes.back() |= static_cast<uint8_t>(own & (0xFFu >> phase));
    ++fromByte;
  }
  StartTail(std::move(w.Bytes), fromByte, fakeBytes + Skip);
}

void TBZParallelDecompressionStream::TImpl::StartTail(std::vector<uint8_t> Head, int64_t FromByte, int64_t Skip) {
  CancelAll();
  if (FromByte < WindowEnd()) Head.insert(Head.end(), At(FromByte), At(WindowEnd()));
  FIn.clear();
  FIn.shrink_to_fit();
  FCands.clear();
  FMode = TMode::msTail;
  FTailSource = std::make_unique<TTailSource>(std::move(Head), FSource, FSrcPos);
  FTail = std::make_unique<TBZDecompressionStream>(FTailSource.get());
  // Where the serial decoder would now stand: decoding goes on past the skipped bytes within
  // the same call, as it would have in the read that got here.
  std::vector<uint8_t> scratch(64 * 1024);
  while (Skip > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(Skip, static_cast<int64_t>(scratch.size())));
    const int32_t n = FTail->Read(scratch.data(), piece);
    if (n <= 0) break;
    Skip -= n;
  }
}

int32_t TBZParallelDecompressionStream::TImpl::Read(uint8_t* Out, int32_t Count) {
  if (Count <= 0) return 0;
  int32_t n = 0;
  // A read that ends where a block ends still learns what follows, as the serial decoder does
  // (it goes on into the next block's header in the same call).
  for (;;) {
    if (FMode == TMode::msDone) break;
    if (FMode == TMode::msTail) {
      if (n < Count) {
        try {
          n += FTail->Read(Out + n, Count - n);
        } catch (const EBZUnexpectedEndError&) {
          // The serial decoder hands out what came before a cut first.
          if (n == 0) throw;
        }
      }
      break;
    }
    if (FMode == TMode::msStreamStart) {
      if (n == Count) break;
      StartStream();
      continue;
    }
    if (!FHeadReady) {
      EstablishHead();
      continue;
    }
    // Top up before waiting: blocks ahead finish while the head is read out.
    Plan();
    TJob& head = *FJobs.front();
    const TPiece* piece = nullptr;
    TJobState state;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      if (n == Count && !head.Pieces.empty()) break;
      FJobMoved.wait(lock, [&] { return !head.Pieces.empty() || head.State >= TJobState::jsDone || FJobFinished; });
      if (head.Pieces.empty() && head.State < TJobState::jsDone) continue;  // to plan
      // Workers only append: the front piece stays where it is while it is copied.
      if (!head.Pieces.empty()) piece = &head.Pieces.front();
      state = head.State;
    }
    if (piece) {
      const size_t take = std::min(piece->size() - head.PieceOffset, static_cast<size_t>(Count - n));
      std::memcpy(Out + n, piece->data() + head.PieceOffset, take);
      n += static_cast<int32_t>(take);
      head.Delivered += static_cast<int64_t>(take);
      head.PieceOffset += take;
      if (head.PieceOffset == piece->size()) {
        {
          std::lock_guard<std::mutex> lock(FMutex);
          head.Held -= piece->size();
          GivePieceLocked(std::move(head.Pieces.front().Bytes));
          head.Pieces.pop_front();
        }
        head.PieceOffset = 0;
        FWorkReady.notify_all();
      }
      continue;
    }
    const bool finished = state == TJobState::jsDone;
    const bool failed = state == TJobState::jsFailed;
    if (finished) {
      FinishHead();
    } else if (failed) {
      // Output came and then the block failed (its CRC): the serial decoder says how, after
      // the same bytes.
      StartTailAtBlock(head.StartBit, head.Level, FCombined, head.Delivered);
    }
  }
  FDelivered += n;
  return n;
}

// ---------------------------------------------------------------------------------------------

TBZParallelDecompressionStream::TBZParallelDecompressionStream(TStream* Source, int32_t Threads)
    : FImpl(std::make_unique<TImpl>(Source, Threads)) {}

TBZParallelDecompressionStream::~TBZParallelDecompressionStream() = default;

int32_t TBZParallelDecompressionStream::Read(void* Buffer, int32_t Count) {
  return FImpl->Read(static_cast<uint8_t*>(Buffer), Count);
}

int32_t TBZParallelDecompressionStream::Write(const void*, int32_t) { RaiseInvalidOperation(); }

void TBZParallelDecompressionStream::SetExtraCandidates(std::vector<int64_t> Bits) { FImpl->Extra = std::move(Bits); }

int64_t TBZParallelDecompressionStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Origin == soBeginning && Offset == 0) {
    FImpl->Restart();
    return 0;
  }
  int64_t target;
  if (Origin == soCurrent && Offset >= 0)
    target = FImpl->Delivered() + Offset;
  else if (Origin == soBeginning && Offset >= FImpl->Delivered())
    target = Offset;
  else
    RaiseInvalidOperation();
  std::vector<uint8_t> scratch(64 * 1024);
  while (FImpl->Delivered() < target) {
    const int32_t piece =
        static_cast<int32_t>(std::min<int64_t>(target - FImpl->Delivered(), static_cast<int64_t>(scratch.size())));
    ReadBuffer(scratch.data(), piece);
  }
  return FImpl->Delivered();
}

std::unique_ptr<TStream> NewBZDecompressionStream(TStream* Source, int32_t Threads, int64_t CompressedSize) {
  if (Threads <= 1 || (CompressedSize >= 0 && CompressedSize < AbBzip2ParallelFrom))
    return std::make_unique<TBZDecompressionStream>(Source);
  return std::make_unique<TBZParallelDecompressionStream>(Source, Threads);
}
