// The inflate driver and its decoding loop.
//
// Bits come from a 64-bit buffer filled from a 16 KiB read buffer; the read pattern (chunk
// sizes, progress reports) is that of the 32-bit word reader TAbDfInBitStream (AbDfStrm.h), and
// the output goes through TAbDfOutputWindow. Huffman blocks run a fast loop while the read buffer
// and the window both have room for the largest item, and a checked loop near their ends.
#include "AbDfDec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "AbDfBits.h"
#include "AbDfHufD.h"
#include "AbDfOutW.h"
#include "AbDfStrm.h"

namespace {

using namespace AbDfTable;

constexpr int32_t InBufSize = TAbDfInBitStream::BufferSize;
// Zero bytes kept after the data so that wide loads never read past the buffer.
constexpr int32_t InSlack = 64;
// The fast loop's reads past a turn's start (see FastLoop), rounded up.
constexpr int32_t FastInputMargin = 32;
// Lengths and counts of the dynamic block header (RFC 1951 3.2.7).
constexpr int MaxLitLenCodes = 286;
constexpr int MaxCodeLengths = 318;  // 286 + 32 (deflate64)

using AbDfBits::Load64;
using AbDfBits::LowBits;
inline void Copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }

[[noreturn]] void Fail(const char* aText) { throw EAbInternalInflateError(U(aText)); }

enum class TBitOp { ReadBit, ReadBits, DiscardBits, ReadBuffer };

[[noreturn]] void Truncated(TBitOp aOp) {
  switch (aOp) {
    case TBitOp::ReadBit: Fail("no more compressed data in stream [TAbDfInBitStream.ReadBit]");
    case TBitOp::ReadBits: Fail("no more compressed data in stream [TAbDfInBitStream.ReadBits]");
    case TBitOp::DiscardBits: Fail("no more compressed data in stream [TAbDfInBitStream.DiscardBits]");
    case TBitOp::ReadBuffer: break;
  }
  Fail("no more compressed data in stream [TAbDfInBitStream.ReadBuffer]");
}

[[noreturn]] void BadLengthSymbol() { Fail("decoded an invalid length symbol: greater than 285 [DecodeData]"); }
[[noreturn]] void BadDistSymbol(bool aDeflate64) {
  if (aDeflate64) Fail("decoded a distance code that the block does not define [DecodeData]");
  Fail("decoded an invalid distance symbol: greater than 29 [DecodeData]");
}
[[noreturn]] void DistTooFar() { Fail("decoded a distance that reaches before the start of the output [DecodeData]"); }
[[noreturn]] void OverSubscribed() {
  Fail("over-subscribed set of code lengths [TAbDfDecodeHuffmanTree.Build]");
}

// Entries of the code-length alphabet: the symbol as value, no extra bits in the entry.
struct TCodeLenSymbols {
  uint32_t E[19];
  TCodeLenSymbols() {
    for (uint32_t s = 0; s < 19; ++s) E[s] = s << 16;
  }
};
const TCodeLenSymbols CodeLenSymbols;

// For a match period d of 2..7: the smallest multiple of d that is at least 8.
constexpr uint8_t PeriodStride[8] = {0, 8, 8, 9, 8, 10, 12, 14};

enum class TFastExit { Bounds, EndOfBlock, BadLength, BadDist, TooFar };

// State the fast loop takes in and hands back.
struct TFastState {
  uint64_t Bits;
  unsigned BitCount;
  const uint8_t* Pos;
  uint8_t* Out;
};

// The fast loop. Entry: Pos below pEnd, which lies FastInputMargin real bytes before the end of
// the data (so the loads stay inside it and no invented bits are in the buffer); every Out below
// Limit has room for a whole item plus the copy slack; Start..Out holds all the history a
// valid distance can reach. On an error exit the bits of a symbol without a code are not used
// (a distance too far back has been read), as in the checked path.
//
// Each turn starts with at least 56 bits in hand and the next literal/length entry already
// looked up. The entry's bits are used at once (a subtable pointer uses none, and a symbol
// without a code gets its bits back), so the next lookup can start while the item is handled.
// Bits per turn, the worst case first:
//   literal path   up to three main-table literals (11 bits each), then the refill;
//                  an item after one or two of them takes the paths below with the bits left
//   subtable       a code of up to 15 bits with up to 16 extra bits (a deflate64 length);
//                  a refill follows before anything else is looked up
//   length path    refills when fewer than a distance (15 + 14 extra bits) and the next
//                  literal/length lookup (11 bits) are in hand; after the distance those 11
//                  bits are still there, so the next entry is looked up before the refill
// That is at most three refills per turn of 7 bytes each, and each loads 8 bytes: the turn
// starts below pEnd, so its loads stay below pEnd + 22.
template <bool D64>
[[gnu::always_inline]] inline TFastExit FastLoop(TFastState& S, const uint8_t* pEnd, uint8_t* start, uint8_t* limit,
                                                 const uint32_t* aLit, const uint32_t* aDist) {
  constexpr unsigned DistAndLookup = MaxCodeLen + 14 + LitLenBits;
  // Only the low byte of bl is the bit count (0..63): whole entries are subtracted from it,
  // which leaves garbage above, and every use takes the low byte.
  uint64_t bb = S.Bits;
  uint32_t bl = S.BitCount;
  const uint8_t* p = S.Pos;
  uint8_t* out = S.Out;
  TFastExit result = TFastExit::Bounds;
  auto refill = [&] {
    bb |= Load64(p) << static_cast<uint8_t>(bl);
    p += 7 - ((bl >> 3) & 7);
    bl |= 56;
  };
  refill();
  uint32_t e = aLit[bb & LowBits(LitLenBits)];
  while (p < pEnd && out < limit) {
    // Use the entry's bits; saved keeps them for the extra bits of a length.
    uint64_t saved = bb;
    bb >>= e & 0xFF;
    bl -= e;
    if (e & Literal) {
      *out++ = static_cast<uint8_t>(e >> 16);
      e = aLit[bb & LowBits(LitLenBits)];
      saved = bb;
      bb >>= e & 0xFF;
      bl -= e;
      if (e & Literal) {
        *out++ = static_cast<uint8_t>(e >> 16);
        e = aLit[bb & LowBits(LitLenBits)];
        saved = bb;
        bb >>= e & 0xFF;
        bl -= e;
        if (e & Literal) {
          *out++ = static_cast<uint8_t>(e >> 16);
          e = aLit[bb & LowBits(LitLenBits)];
          refill();
          continue;
        }
      }
    }
    if (e & Exceptional) [[unlikely]] {
      if (!(e & Subtable)) {
        if (e & EndOfBlock) {
          result = TFastExit::EndOfBlock;
        } else {
          // Symbols 286 and 287 of the fixed code have a length; give their bits back (no
          // refill came between), as the checked path never uses them.
          bb = saved;
          bl += e;
          result = TFastExit::BadLength;
        }
        break;
      }
      e = aLit[(e >> 16) + ((bb >> LitLenBits) & LowBits((e >> 8) & 15))];
      saved = bb;
      bb >>= e & 0xFF;
      bl -= e;
      refill();
      if (e & Literal) {
        *out++ = static_cast<uint8_t>(e >> 16);
        e = aLit[bb & LowBits(LitLenBits)];
        continue;
      }
      if (e & Exceptional) {
        // A subtable entry without a code uses no bits.
        result = e & EndOfBlock ? TFastExit::EndOfBlock : TFastExit::BadLength;
        break;
      }
    }
    // A length: base plus the extra bits above its code in saved.
    const uint32_t len = (e >> 16) + static_cast<uint32_t>((saved & LowBits(e & 0xFF)) >> ((e >> 8) & 15));
    if (static_cast<uint8_t>(bl) < DistAndLookup) refill();
    uint32_t d = aDist[bb & LowBits(DistBits)];
    if (d & Subtable) [[unlikely]]
      d = aDist[(d >> 16) + ((bb >> DistBits) & LowBits((d >> 8) & 15))];
    if (d & Exceptional) [[unlikely]] {
      // Report with the length's bits used, as the checked path does.
      result = TFastExit::BadDist;
      break;
    }
    saved = bb;
    bb >>= d & 0xFF;
    bl -= d;
    const uint32_t dist = (d >> 16) + static_cast<uint32_t>((saved & LowBits(d & 0xFF)) >> ((d >> 8) & 15));
    if (dist > static_cast<size_t>(out - start)) [[unlikely]] {
      result = TFastExit::TooFar;
      break;
    }
    e = aLit[bb & LowBits(LitLenBits)];
    refill();
    // Wide copies may write up to 39 bytes past the match; the window has slack for it.
    const uint8_t* src = out - dist;
    uint8_t* const end = out + len;
    if (dist >= 8) [[likely]] {
      // 40 bytes unconditionally: most matches end there, without a loop branch to predict.
      Copy8(out, src);
      Copy8(out + 8, src + 8);
      Copy8(out + 16, src + 16);
      Copy8(out + 24, src + 24);
      Copy8(out + 32, src + 32);
      while (out + 40 < end) {
        out += 40;
        src += 40;
        Copy8(out, src);
        Copy8(out + 8, src + 8);
        Copy8(out + 16, src + 16);
        Copy8(out + 24, src + 24);
        Copy8(out + 32, src + 32);
      }
    } else if (dist == 1) {
      uint64_t v = 0x0101010101010101ull * *src;
      do {
        std::memcpy(out, &v, 8);
        out += 8;
      } while (out < end);
    } else {
      // Period 2..7: eight bytes one by one, then words from the smallest multiple of the
      // period that is at least 8 back (below dist + 8, so inside what was just written).
      for (int i = 0; i < 8; ++i) out[i] = src[i];
      const uint32_t stride = PeriodStride[dist];
      out += 8;
      while (out < end) {
        Copy8(out, out - stride);
        out += 8;
      }
    }
    out = end;
  }
  // A looked-up entry whose bits are not used yet is simply looked up again by the next loop.
  S.Bits = bb;
  S.BitCount = static_cast<uint8_t>(bl);
  S.Pos = p;
  S.Out = out;
  return result;
}

template <bool D64>
TFastExit FastLoopPlain(TFastState& S, const uint8_t* pEnd, uint8_t* start, uint8_t* limit, const uint32_t* aLit,
                        const uint32_t* aDist) {
  return FastLoop<D64>(S, pEnd, start, limit, aLit, aDist);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AB_DF_BMI2 1
// The same loop compiled for BMI2 (shifts and bit extraction without flag dependencies), taken
// when the processor has it.
template <bool D64>
__attribute__((target("bmi,bmi2"))) TFastExit FastLoopBmi2(TFastState& S, const uint8_t* pEnd, uint8_t* start,
                                                       uint8_t* limit, const uint32_t* aLit, const uint32_t* aDist) {
  return FastLoop<D64>(S, pEnd, start, limit, aLit, aDist);
}
const bool HaveBmi2 = (__builtin_cpu_init(), __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"));
#endif

// One stream's decoder. Bit buffer invariant: bits at and above FBitCount are zero or are the
// true next bits of the stream (a wide load may have taken part of a byte not yet counted);
// the top 8 * FOverread counted bits are zeros invented past the end of the source, and using
// any of them means the stream is truncated.
class TInflater {
public:
  TInflater(TStream* aSource, TAbDfOutputWindow& aWindow, TAbProgressStep aProgress, int64_t aStreamSize,
            bool aDeflate64)
      : FSrc(aSource),
        FWin(aWindow),
        FProgress(aProgress && aStreamSize > 0 ? std::move(aProgress) : TAbProgressStep()),
        FStreamSize(aStreamSize),
        FDeflate64(aDeflate64) {
    FPos = FEnd = FIn;
    std::memset(FIn, 0, InSlack);
  }

  void Run();
  /// Hands a Huffman block's output pointer back to the window (after an error).
  void SyncWindow() {
    if (FInHuffman) FWin.Commit(FOut, FAdded);
    FInHuffman = false;
  }
  /// Seeks the source to just after the last byte of which any bit was used.
  void Reposition() {
    int64_t realBits = static_cast<int64_t>(FBitCount) - 8 * static_cast<int64_t>(FOverread);
    int64_t pos = FSrc->GetPosition() - (FEnd - FPos) - realBits / 8;
    FSrc->Seek(pos, soBeginning);
  }

private:
  bool Refill();
  void Need(unsigned aBits);
  void Use(unsigned aBits, TBitOp aOp) {
    if (aBits + 8 * FOverread > FBitCount) Truncated(aOp);
    FBits >>= aBits;
    FBitCount -= aBits;
  }
  uint32_t GetBits(unsigned aBits, TBitOp aOp) {
    Need(aBits);
    uint32_t v = static_cast<uint32_t>(FBits & LowBits(aBits));
    Use(aBits, aOp);
    return v;
  }
  void ReadBytes(uint8_t* aDest, int32_t aCount);
  void StoredBlock();
  void DynamicBlock();
  void ReadCodeLengths(int aCount);
  template <bool D64>
  void DecodeData(const uint32_t* aLit, const uint32_t* aDist);
  template <bool D64>
  bool CheckedItem(const uint32_t* aLit, const uint32_t* aDist);

  TStream* FSrc;  // the compressed source, owned by the caller
  TAbDfOutputWindow& FWin;
  TAbProgressStep FProgress;
  int64_t FStreamSize;
  int64_t FByteCount = 0;
  bool FDeflate64;

  const uint8_t* FPos;
  const uint8_t* FEnd;
  // Bytes at the end of the read buffer that TAbDfInBitStream would carry over to the
  // next read instead of using (it takes whole 32-bit words); kept so reads match it.
  int32_t FTailKeep = 0;
  bool FPadded = false;
  bool FSrcDone = false;
  uint64_t FBits = 0;
  unsigned FBitCount = 0;
  unsigned FOverread = 0;

  uint8_t* FOut = nullptr;  // output pointer while a Huffman block runs
  bool FAdded = false;
  bool FInHuffman = false;

  uint8_t FIn[InBufSize + InSlack];
  uint8_t FLens[MaxCodeLengths + 8];
  uint32_t FLit[LitLenCapacity];
  uint32_t FDist[DistCapacity];
  uint32_t FCodeLen[CodeLenCapacity];
};

bool TInflater::Refill() {
  // Called with fewer than 4 unused bytes, which move to the front, as TAbDfInBitStream
  // does; then reads until there are at least 4 bytes or the source is exhausted.
  size_t rem = static_cast<size_t>(FEnd - FPos);
  std::memmove(FIn, FPos, rem);
  FPos = FIn;
  FEnd = FIn + rem;
  int32_t got = FSrc->Read(FIn + rem, InBufSize - static_cast<int32_t>(rem));
  if (got < 0) got = 0;
  int64_t total = got;
  FEnd += got;
  if (FEnd == FIn) {
    FTailKeep = 0;
    return false;
  }
  FPadded = got == 0;
  if (!FPadded) {
    while (FEnd - FIn < 4) {
      int32_t more = FSrc->Read(const_cast<uint8_t*>(FEnd), InBufSize - static_cast<int32_t>(FEnd - FIn));
      if (more <= 0) {
        FPadded = true;
        break;
      }
      FEnd += more;
      total += more;
    }
  }
  FTailKeep = FPadded ? 0 : static_cast<int32_t>((FEnd - FIn) & 3);
  std::memset(const_cast<uint8_t*>(FEnd), 0, InSlack);
  if (FProgress) {
    FByteCount += total;
    FProgress(static_cast<int32_t>(
        std::nearbyint(static_cast<double>(FByteCount) * 100.0 / static_cast<double>(FStreamSize))));
  }
  return true;
}

void TInflater::Need(unsigned aBits) {
  while (FBitCount < aBits) {
    if (FOverread == 0 && (FEnd - FPos > FTailKeep || (!FSrcDone && Refill()))) {
      FBits |= static_cast<uint64_t>(*FPos++) << FBitCount;
    } else {
      FSrcDone = true;
      ++FOverread;  // a zero byte past the end; using it is an error
    }
    FBitCount += 8;
  }
}

void TInflater::ReadBytes(uint8_t* aDest, int32_t aCount) {
  // Whole bytes still in the bit buffer come first (the caller has aligned to a byte).
  while (aCount > 0 && FBitCount >= 8) {
    if (FBitCount - 8 * FOverread < 8) Truncated(TBitOp::ReadBuffer);
    *aDest++ = static_cast<uint8_t>(FBits);
    FBits >>= 8;
    FBitCount -= 8;
    --aCount;
  }
  if (aCount == 0) return;
  FBits = 0;  // anything above was a preloaded copy of the bytes at FPos
  while (aCount > 0) {
    if (FPos == FEnd) {
      if (FSrcDone || !Refill()) {
        FSrcDone = true;
        Truncated(TBitOp::ReadBuffer);
      }
    }
    int32_t n = std::min<int32_t>(aCount, static_cast<int32_t>(FEnd - FPos));
    std::memcpy(aDest, FPos, static_cast<size_t>(n));
    aDest += n;
    FPos += n;
    aCount -= n;
  }
  // From here TAbDfInBitStream takes words again from wherever the copy stopped.
  FTailKeep = FPadded ? 0 : static_cast<int32_t>((FEnd - FPos) & 3);
}

void TInflater::StoredBlock() {
  unsigned partial = (FBitCount - 8 * FOverread) & 7;
  FBits >>= partial;
  FBitCount -= partial;
  uint8_t hdr[4];
  ReadBytes(hdr, 4);
  uint32_t len = hdr[0] | static_cast<uint32_t>(hdr[1]) << 8;
  uint32_t nlen = hdr[2] | static_cast<uint32_t>(hdr[3]) << 8;
  if (nlen != (~len & 0xFFFF)) Fail("invalid stored block (length and NOT length do not match) [InflateStoredBlock]");
  // Pieces of 16 KiB are read straight into the window and count only when whole, so a
  // truncated block leaves the output of its last whole piece.
  while (len > 0) {
    int32_t n = static_cast<int32_t>(std::min<uint32_t>(len, InBufSize));
    ReadBytes(FWin.ReserveBuffer(n), n);
    FWin.CommitBuffer(n);
    len -= static_cast<uint32_t>(n);
  }
}

void TInflater::ReadCodeLengths(int aCount) {
  std::memset(FLens, 0, sizeof(FLens));
  int i = 0;
  while (i < aCount) {
    Need(CodeLenBits + 7);
    uint32_t e = FCodeLen[FBits & LowBits(CodeLenBits)];
    if (e & Exceptional) Fail("decoded a symbol not between 0 and 18 {ReadLitDistCodeLengths}");
    unsigned sym = e >> 16;
    unsigned len = e & 0xFF;
    if (sym <= 15) {
      FLens[i++] = static_cast<uint8_t>(sym);
      Use(len, TBitOp::DiscardBits);
    } else if (sym == 16) {
      if (i == 0) Fail("repeat of the previous code length at the first position {ReadLitDistCodeLengths}");
      int n = 3 + static_cast<int>((FBits >> len) & 3);
      if (i + n > MaxCodeLengths) Fail("code length repeat runs past the last code length {ReadLitDistCodeLengths}");
      std::memset(FLens + i, FLens[i - 1], static_cast<size_t>(n));
      i += n;
      Use(len + 2, TBitOp::DiscardBits);
    } else if (sym == 17) {
      i += 3 + static_cast<int>((FBits >> len) & 7);
      Use(len + 3, TBitOp::DiscardBits);
    } else {
      i += 11 + static_cast<int>((FBits >> len) & 127);
      Use(len + 7, TBitOp::DiscardBits);
    }
  }
}

void TInflater::DynamicBlock() {
  int hlit = static_cast<int>(GetBits(5, TBitOp::ReadBits)) + 257;
  int hdist = static_cast<int>(GetBits(5, TBitOp::ReadBits)) + 1;
  int hclen = static_cast<int>(GetBits(4, TBitOp::ReadBits)) + 4;
  if (hlit > MaxLitLenCodes) Fail("count of literal codes in dynamic block is greater than 286 [InflateDynamicBlock]");
  if (!FDeflate64 && hdist > 30)
    Fail("count of distance codes in dynamic block is greater than 30 [InflateDynamicBlock]");
  uint8_t cl[19] = {};
  for (int i = 0; i < hclen; ++i) cl[CodeLenOrderTable[i]] = static_cast<uint8_t>(GetBits(3, TBitOp::ReadBits));
  if (!Build(FCodeLen, CodeLenCapacity, CodeLenBits, cl, 19, CodeLenSymbols.E)) OverSubscribed();
  ReadCodeLengths(hlit + hdist);
  if (!Build(FLit, LitLenCapacity, LitLenBits, FLens, hlit, LitLenSymbols(FDeflate64))) OverSubscribed();
  if (!Build(FDist, DistCapacity, DistBits, FLens + hlit, hdist, DistSymbols(FDeflate64))) OverSubscribed();
  if (FDeflate64)
    DecodeData<true>(FLit, FDist);
  else
    DecodeData<false>(FLit, FDist);
}

// One literal, match or end of block with every bit and every byte of room checked; true at
// the end of the block.
template <bool D64>
bool TInflater::CheckedItem(const uint32_t* aLit, const uint32_t* aDist) {
  if (FOut >= FWin.Limit()) FOut = FWin.MakeRoom(FOut);
  Need(32);
  uint32_t e = aLit[FBits & LowBits(LitLenBits)];
  if (e & Subtable) e = aLit[(e >> 16) + ((FBits >> LitLenBits) & LowBits((e >> 8) & 15))];
  if (e & Literal) {
    Use(e & 0xFF, TBitOp::DiscardBits);
    *FOut++ = static_cast<uint8_t>(e >> 16);
    FAdded = true;
    if (FWin.HasPartialLimit()) FWin.CheckPartial(FOut, 1);
    return false;
  }
  if (e & Exceptional) {
    if (!(e & EndOfBlock)) BadLengthSymbol();
    Use(e & 0xFF, TBitOp::DiscardBits);
    return true;
  }
  unsigned c = e & 0xFF;
  uint32_t len = (e >> 16) + static_cast<uint32_t>((FBits & LowBits(c)) >> ((e >> 8) & 15));
  Use(c, TBitOp::DiscardBits);
  Need(32);
  uint32_t d = aDist[FBits & LowBits(DistBits)];
  if (d & Subtable) d = aDist[(d >> 16) + ((FBits >> DistBits) & LowBits((d >> 8) & 15))];
  if (d & Exceptional) BadDistSymbol(D64);
  c = d & 0xFF;
  uint32_t dist = (d >> 16) + static_cast<uint32_t>((FBits & LowBits(c)) >> ((d >> 8) & 15));
  Use(c, TBitOp::DiscardBits);
  if (dist > static_cast<size_t>(FOut - FWin.Start())) DistTooFar();
  const uint8_t* src = FOut - dist;
  for (uint32_t i = 0; i < len; ++i) FOut[i] = src[i];
  FOut += len;
  FAdded = true;
  if (FWin.HasPartialLimit()) FWin.CheckPartial(FOut, static_cast<int32_t>(len));
  return false;
}

template <bool D64>
void TInflater::DecodeData(const uint32_t* aLit, const uint32_t* aDist) {
  FOut = FWin.Current();
  FAdded = false;
  FInHuffman = true;
  const bool fastAllowed = !FWin.HasPartialLimit();
  for (;;) {
    if (fastAllowed && FEnd - FPos > FTailKeep + FastInputMargin && FOut < FWin.Limit()) {
      TFastState st{FBits, FBitCount, FPos, FOut};
      const uint8_t* const pEnd = FEnd - FTailKeep - FastInputMargin;
      TFastExit r;
#ifdef AB_DF_BMI2
      if (HaveBmi2)
        r = FastLoopBmi2<D64>(st, pEnd, FWin.Start(), FWin.Limit(), aLit, aDist);
      else
#endif
        r = FastLoopPlain<D64>(st, pEnd, FWin.Start(), FWin.Limit(), aLit, aDist);
      FBits = st.Bits;
      FBitCount = st.BitCount;
      FPos = st.Pos;
      if (st.Out != FOut) FAdded = true;
      FOut = st.Out;
      switch (r) {
        case TFastExit::Bounds: break;
        case TFastExit::EndOfBlock:
          FWin.Commit(FOut, FAdded);
          FInHuffman = false;
          return;
        case TFastExit::BadLength: BadLengthSymbol();
        case TFastExit::BadDist: BadDistSymbol(D64);
        case TFastExit::TooFar: DistTooFar();
      }
    }
    if (CheckedItem<D64>(aLit, aDist)) {
      FWin.Commit(FOut, FAdded);
      FInHuffman = false;
      return;
    }
  }
}

void TInflater::Run() {
  bool last;
  do {
    last = GetBits(1, TBitOp::ReadBit) != 0;
    switch (GetBits(2, TBitOp::ReadBits)) {
      case 0:
        StoredBlock();
        break;
      case 1:
        if (FDeflate64)
          DecodeData<true>(FixedLitLen(true), FixedDist(true));
        else
          DecodeData<false>(FixedLitLen(false), FixedDist(false));
        break;
      case 2:
        DynamicBlock();
        break;
      default:
        Fail("starting new block, but invalid block type [Inflate]");
    }
  } while (!last);
}

}  // namespace

uint32_t Inflate(TStream* aSource, TStream* aDest, TAbDeflateHelper* aHelper) {
  AbDfAssert(aSource != nullptr, "Deflate: aSource stream cannot be nil");
  AbDfAssert(aDest != nullptr, "Deflate: aDest stream cannot be nil");
  TAbDeflateHelper helper;
  if (aHelper) helper.Assign(*aHelper);
  const int64_t srcStart = aSource->GetPosition();
  const int64_t destStart = aDest->GetPosition();
  const int32_t options = helper.GetOptions();
  const bool deflate64 = (options & AbDfUseDeflate64) != 0;
  const bool testOnly = (options & AbDfTestOnly) != 0;

  int64_t streamSize = helper.GetStreamSize();
  if (!helper.GetOnProgressStep())
    streamSize = 0;
  else if (streamSize == -1)
    streamSize = aSource->GetSize();

  std::unique_ptr<TAbLogger> log;
  if (!helper.GetLogFile().empty()) {
    log = std::make_unique<TAbLogger>(helper.GetLogFile());
    log->WriteLine(U("INFLATING STREAM..."));
    log->WriteLine(U("Need to recompile the app with UseLogging turned on"));
  }

  TAbDfOutputWindow window(aDest, deflate64, (options & AbDfUseAdler32) == 0, helper.GetPartialSize(), testOnly,
                           log.get());
  auto inflater = std::make_unique<TInflater>(aSource, window, helper.GetOnProgressStep(), streamSize, deflate64);

  uint32_t result = 0;
  bool complete = false;
  int64_t decoded = 0;
  std::exception_ptr failure;
  try {
    inflater->Run();
    result = window.GetChecksum();
    decoded = window.GetPosition();
    complete = true;
  } catch (const EAbPartSizedInflate&) {
    result = 0;
  } catch (const EAbAbortProgress&) {
    result = 0;
  } catch (const EAbInternalInflateError& E) {
    if (log) log->WriteLine(U("Internal exception raised: ") + E.Message);
    failure = std::make_exception_ptr(EAbInflateError(E.Message));
  } catch (...) {
    failure = std::current_exception();
  }
  // The window writes out what it holds, then the source is put just after the bytes used,
  // then the log is flushed. An error here replaces the one in flight.
  inflater->SyncWindow();
  window.Close();
  inflater->Reposition();
  if (log) log->Flush();
  if (failure) std::rethrow_exception(failure);

  if (aHelper) {
    aHelper->SetCompressedSize(aSource->GetPosition() - srcStart);
    if (!testOnly)
      aHelper->SetNormalSize(aDest->GetPosition() - destStart);
    else if (complete)
      aHelper->SetNormalSize(decoded);
    else
      aHelper->SetNormalSize(0);
  }
  return result;
}
