// Shrink, reduce and implode decoders. Each reproduces the reference algorithms bit for bit,
// including how they behave on damaged input: decoding stops at the end of the input without
// an error, back-references before the first byte give zeros, and a Shannon-Fano code that
// matches nothing decodes as symbol 0. Only what would leave a table is an error.
#include "AbUnzHlp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "AbExcept.h"
#include "AbSWStm.h"

namespace {

[[noreturn]] void DamagedData(const char* Where) {
  throw Exception(U(Where) + U(": invalid compressed data"));
}

// Shrink: codes are 9 to 13 bits; 256 escapes to a control sub-code.
constexpr int32_t ShrinkMaxBits = 13;
constexpr uint32_t ShrinkMaxCode = 1u << ShrinkMaxBits;  // 8192, never assigned
constexpr uint32_t ShrinkTableSize = ShrinkMaxCode + 1;
constexpr uint32_t ShrinkFirstFree = 257;
constexpr uint32_t ShrinkControl = 256;
constexpr int16_t ShrinkFreeCode = -1;

// Reduce: escape byte of the length/distance stage, and the largest follower set.
constexpr uint32_t ReduceDLE = 144;
constexpr uint32_t MaxFollowers = 32;

// Imploding with an 8 KiB dictionary (ds8K) takes 7 low distance bits, otherwise 6.
constexpr auto Dictionary8K = static_cast<TAbZipDictionarySize>(2);

// Implode: codes are at most 16 bits; the direct table covers the first TableMaxBits.
constexpr int32_t SFMaxBits = 16;
constexpr int32_t SFTableMaxBits = 12;

uint16_t Reverse16(uint16_t v) {
  v = static_cast<uint16_t>(((v >> 1) & 0x5555) | ((v & 0x5555) << 1));
  v = static_cast<uint16_t>(((v >> 2) & 0x3333) | ((v & 0x3333) << 2));
  v = static_cast<uint16_t>(((v >> 4) & 0x0F0F) | ((v & 0x0F0F) << 4));
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}

}  // namespace

// A Shannon-Fano tree: entries sorted by (bit length, symbol), codes bit-reversed so that they
// compare directly with bits read least significant first. Decoding takes the entry of the
// smallest bit length L whose code equals the next L bits, the first such in sorted order.
//
// Table slot layout (uint16): symbol << 5 | bit length; 0 = no code of at most TableBits bits
// matches, so the entries longer than TableBits are searched.
struct TAbUnzipHelper::TShannonFanoTree {
  int32_t Count = 0;
  int32_t MaxBits = 0;
  int32_t TableBits = 0;
  std::array<uint16_t, 256> Code{};
  std::array<uint8_t, 256> Symbol{};
  std::array<uint8_t, 256> Bits{};
  std::vector<uint16_t> Table;
};

TAbUnzipHelper::TAbUnzipHelper(TStream* InputStream, TStream* OutputStream)
    : FOutStream(OutputStream), FOutBuf(new uint8_t[HistorySize + OutBufSize + CopySlack]()), FZStream(InputStream) {}

TAbUnzipHelper::~TAbUnzipHelper() = default;

// ---------------------------------------------------------------------------------------------
// Input

// Tops up the bit buffer to at least 57 bits. Input is read 4096 bytes at a time; past its
// end the reference reader keeps returning the first byte of its last buffer, so the same
// byte stands in here (it only matters for what a damaged imploded entry produces last).
void TAbUnzipHelper::FillBits() {
  while (FBitCnt <= 56) {
    if (FInPos >= FInCnt) {
      if (!FInEnded) {
        int32_t got = FZStream->Read(FInBuf, InBufSize);
        FInPos = 0;
        FInCnt = got > 0 ? got : 0;
        FInEnded = got <= 0;
      }
      if (FInEnded) {
        FBitBuf |= uint64_t{FInBuf[0]} << FBitCnt;
        FBitCnt += 8;
        FPhantomBits += 8;
        continue;
      }
    }
    if (FInCnt - FInPos >= 8) {
      uint64_t word;
      std::memcpy(&word, FInBuf + FInPos, sizeof word);  // little-endian host
      int32_t take = (64 - FBitCnt) >> 3;  // whole bytes that fit, at least 1
      FBitBuf |= word << FBitCnt;
      FInPos += take;
      FBitCnt += take * 8;
      if (FBitCnt < 64) FBitBuf &= (uint64_t{1} << FBitCnt) - 1;
    } else {
      FBitBuf |= uint64_t{FInBuf[FInPos++]} << FBitCnt;
      FBitCnt += 8;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Output

// Bytes that can be stored before the next flush point: a full buffer, or the moment the
// output reaches the expected size.
uint32_t TAbUnzipHelper::OutRoom() const {
  uint32_t room = OutBufSize - FOutPos;
  int64_t toSize = static_cast<int64_t>(FUnCompressedSize) - OutCount();
  if (toSize > 0 && toSize < room) room = static_cast<uint32_t>(toSize);
  return room;
}

void TAbUnzipHelper::FlushOutBuf() {
  if (FOutPos == 0) return;
  FOutWriter->WriteBuffer(FOutBuf.get() + HistorySize, static_cast<int32_t>(FOutPos));
  FOutSent += FOutPos;
  // Keep the newest HistorySize bytes for back-references.
  std::memmove(FOutBuf.get(), FOutBuf.get() + FOutPos, HistorySize);
  FOutPos = 0;
}

// Outputs Len bytes starting Back bytes behind the end of the output, byte by byte, so that
// overlapping copies repeat. 1 <= Back <= HistorySize.
void TAbUnzipHelper::CopyBack(uint32_t Back, uint32_t Len) {
  if (Back >= 8 && Len <= OutRoom()) {
    // 8 bytes at a time: each piece reads only bytes already final, and the last may run up
    // to 7 bytes past the match into the slack, which is written again before it is read.
    uint8_t* dst = FOutBuf.get() + HistorySize + FOutPos;
    const uint8_t* src = dst - Back;
    for (uint32_t i = 0; i < Len; i += 8) std::memcpy(dst + i, src + i, 8);
    OutAdvance(Len);
    return;
  }
  while (Len > 0) {
    uint32_t n = std::min(Len, OutRoom());
    uint8_t* dst = FOutBuf.get() + HistorySize + FOutPos;
    const uint8_t* src = dst - Back;
    if (Back >= n) {
      std::memcpy(dst, src, n);
    } else if (Back == 1) {
      std::memset(dst, *src, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
    }
    Len -= n;
    OutAdvance(n);
  }
}

// ---------------------------------------------------------------------------------------------

void TAbUnzipHelper::Execute() {
  FInPos = 0;
  FInCnt = 0;
  FInEnded = false;
  FInEof = false;
  FBitBuf = 0;
  FBitCnt = 0;
  FPhantomBits = 0;
  FOutSent = 0;
  FOutPos = 0;
  std::memset(FOutBuf.get(), 0, HistorySize);

  std::unique_ptr<TabSlidingWindowStream> window;
  if (FCompressionMethod >= 2 && FCompressionMethod <= 6) {
    window = std::make_unique<TabSlidingWindowStream>(FOutStream);
    FOutWriter = window.get();
  } else {
    FOutWriter = FOutStream;
  }

  auto finish = [&] {
    FlushOutBuf();
    if (window) window->Flush();
  };
  try {
    switch (FCompressionMethod) {
      case 1:
        Unshrink();
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        Unreduce();
        break;
      case 6:
        Explode();
        break;
      default:
        throw EAbZipInvalidMethod();
    }
  } catch (...) {
    // What was decoded still reaches the destination; the decoding error is the one reported.
    try {
      finish();
    } catch (const std::exception&) {
    }
    throw;
  }
  finish();
}

// ---------------------------------------------------------------------------------------------
// Shrinking (method 1)

void TAbUnzipHelper::Unshrink() {
  std::unique_ptr<int16_t[]> prefix(new int16_t[ShrinkTableSize]);
  std::unique_ptr<uint8_t[]> suffix(new uint8_t[ShrinkTableSize]());
  std::unique_ptr<uint8_t[]> stack(new uint8_t[ShrinkTableSize]);
  std::fill_n(prefix.get(), ShrinkTableSize, ShrinkFreeCode);
  for (uint32_t c = 0; c < 256; ++c) {
    prefix[c] = 0;
    suffix[c] = static_cast<uint8_t>(c);
  }
  auto isFree = [&](uint32_t c) { return prefix[c] == ShrinkFreeCode; };

  int32_t codeSize = 9;
  uint32_t code = ReadBits(codeSize);
  if (FInEof) return;
  uint8_t lastChar = static_cast<uint8_t>(code);  // first character of the previous string
  PutByte(lastChar);
  uint32_t oldCode = code;
  uint32_t freeCode = ShrinkFirstFree;

  // The reference decoder runs on to the end of the input whatever the entry's size, so a
  // few bytes of input claiming to be a small file could write gigabytes. Like the other two
  // methods, stop once the size is reached (a size of 2 GiB or more, negative here, is not
  // trusted as a limit). Honest streams end right there anyway.
  const bool bounded = FUnCompressedSize >= 0;
  while (!FInEof && (!bounded || OutCount() < FUnCompressedSize)) {
    code = ReadBits(codeSize);
    while (code == ShrinkControl && !FInEof) {
      uint32_t sub = ReadBits(codeSize);
      if (sub == 1) {
        if (++codeSize > ShrinkMaxBits) {
          if (FInEof) return;
          DamagedData("TAbUnzipHelper.Unshrink");
        }
      } else if (sub == 2) {
        // Partial clear: free every code below freeCode that no other code uses as prefix.
        for (uint32_t k = ShrinkFirstFree; k < freeCode; ++k)
          prefix[k] = static_cast<int16_t>(static_cast<uint16_t>(prefix[k]) | 0x8000);
        for (uint32_t k = ShrinkFirstFree; k < freeCode; ++k) {
          // A parent outside the table is left behind by an earlier clear of a free code.
          uint32_t parent = static_cast<uint16_t>(prefix[k]) & 0x7FFF;
          if (parent >= ShrinkTableSize) DamagedData("TAbUnzipHelper.Unshrink");
          if (parent >= ShrinkFirstFree)
            prefix[parent] = static_cast<int16_t>(static_cast<uint16_t>(prefix[parent]) & 0x7FFF);
        }
        for (uint32_t k = ShrinkFirstFree; k < freeCode; ++k)
          if (static_cast<uint16_t>(prefix[k]) & 0x8000) prefix[k] = ShrinkFreeCode;
        freeCode = ShrinkFirstFree;
        while (freeCode < ShrinkMaxCode && !isFree(freeCode)) ++freeCode;
      }
      code = ReadBits(codeSize);
    }
    if (FInEof) return;

    // Walk the string back to its first character; an undefined code (the one about to be
    // defined) stands for the previous string followed by its own first character.
    // The stack fills from its end, so the string ends up in order at stack[sp..].
    uint32_t sp = ShrinkTableSize;
    uint32_t g = code;
    if (isFree(code)) {
      stack[--sp] = lastChar;
      g = oldCode;
    }
    while (g >= ShrinkFirstFree) {
      if (sp == 0 || g >= ShrinkTableSize) DamagedData("TAbUnzipHelper.Unshrink");
      if (isFree(g)) {
        stack[--sp] = lastChar;
        g = oldCode;
      } else {
        stack[--sp] = suffix[g];
        g = static_cast<uint16_t>(prefix[g]);
      }
    }
    lastChar = suffix[g];
    PutByte(lastChar);
    while (sp < ShrinkTableSize) {
      uint32_t n = std::min(ShrinkTableSize - sp, OutRoom());
      std::memcpy(FOutBuf.get() + HistorySize + FOutPos, stack.get() + sp, n);
      sp += n;
      OutAdvance(n);
    }

    if (freeCode < ShrinkMaxCode) {
      prefix[freeCode] = static_cast<int16_t>(oldCode);
      suffix[freeCode] = lastChar;
      do ++freeCode;
      while (freeCode < ShrinkMaxCode && !isFree(freeCode));
    }
    oldCode = code;
  }
}

// ---------------------------------------------------------------------------------------------
// Reducing (methods 2-5)

void TAbUnzipHelper::Unreduce() {
  int32_t factor = FCompressionMethod - 1;
  if (factor < 1 || factor > 4) throw EAbZipInvalidFactor();
  const uint32_t lenMask = 0xFFu >> factor;

  struct TFollowerSet {
    uint8_t Count;
    uint8_t IndexBits;  // bits needed for Count - 1, at least 1
    uint8_t Bytes[MaxFollowers];
  };
  std::unique_ptr<TFollowerSet[]> sets(new TFollowerSet[256]());
  for (int32_t j = 255; j >= 0; --j) {
    uint32_t count = ReadBits(6);
    if (count > MaxFollowers) {
      if (FInEof) return;  // nothing is decoded past the end anyway
      DamagedData("TAbUnzipHelper.Unreduce");
    }
    TFollowerSet& set = sets[static_cast<size_t>(j)];
    set.Count = static_cast<uint8_t>(count);
    uint8_t bits = 1;
    while ((1u << bits) < count) ++bits;
    set.IndexBits = bits;
    for (uint32_t i = 0; i < count; ++i) set.Bytes[i] = static_cast<uint8_t>(ReadBits(8));
  }

  uint32_t last = 0;
  int32_t state = 0;
  uint32_t v = 0;
  uint32_t len = 0;
  while (!FInEof && OutCount() < FUnCompressedSize) {
    const TFollowerSet& set = sets[last];
    uint32_t c;
    NeedBits(9);
    if (set.Count == 0) {
      c = ReadBits(8);
    } else if (ReadBits(1) == 1) {
      c = ReadBits(8);
    } else {
      // An index the set never defined selects a zero byte.
      c = set.Bytes[ReadBits(set.IndexBits)];
    }
    last = c;
    if (FInEof) return;

    switch (state) {
      case 0:
        if (c == ReduceDLE)
          state = 1;
        else
          PutByte(static_cast<uint8_t>(c));
        break;
      case 1:
        if (c == 0) {
          PutByte(ReduceDLE);
          state = 0;
        } else {
          v = c;
          len = v & lenMask;
          state = len == lenMask ? 2 : 3;
        }
        break;
      case 2:
        len += c;
        state = 3;
        break;
      default: {
        uint32_t distance = ((v >> (8 - factor)) << 8) + c + 1;  // at most 4096
        CopyBack(distance, len + 3);
        state = 0;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Imploding (method 6)

void TAbUnzipHelper::BuildTree(TShannonFanoTree& Tree, int32_t Count) {
  Tree.Count = Count;
  Tree.MaxBits = 0;
  std::array<uint8_t, 256> lengths{};
  int32_t described = 0;
  uint32_t records = ReadBits(8) + 1;
  for (uint32_t r = 0; r < records; ++r) {
    uint32_t b = ReadBits(8);
    int32_t bits = static_cast<int32_t>(b & 0x0F) + 1;
    int32_t repeat = static_cast<int32_t>(b >> 4) + 1;
    if (described + repeat > Count) {
      if (FInEof) return;  // the caller stops before decoding anything
      DamagedData("TAbUnzipHelper.Explode");
    }
    std::fill_n(lengths.begin() + described, repeat, static_cast<uint8_t>(bits));
    described += repeat;
    Tree.MaxBits = std::max(Tree.MaxBits, bits);
  }

  // Sort by bit length, then symbol (a counting sort keeps symbols in order). Symbols that
  // were not described keep length 0 and never match.
  std::array<int32_t, SFMaxBits + 2> start{};
  for (int32_t s = 0; s < Count; ++s) ++start[lengths[static_cast<size_t>(s)] + 1u];
  for (int32_t bits = 1; bits <= SFMaxBits + 1; ++bits) start[static_cast<size_t>(bits)] += start[static_cast<size_t>(bits - 1)];
  for (int32_t s = 0; s < Count; ++s) {
    uint8_t bits = lengths[static_cast<size_t>(s)];
    auto pos = static_cast<size_t>(start[bits]++);
    Tree.Symbol[pos] = static_cast<uint8_t>(s);
    Tree.Bits[pos] = bits;
  }

  // Codes from the longest to the shortest, as APPNOTE gives them.
  uint16_t code = 0;
  uint32_t step = 0;
  int32_t lastBits = 0;
  for (int32_t i = Count - 1; i >= 0; --i) {
    code = static_cast<uint16_t>(code + step);
    Tree.Code[static_cast<size_t>(i)] = Reverse16(code);
    int32_t bits = Tree.Bits[static_cast<size_t>(i)];
    if (bits != lastBits) {
      lastBits = bits;
      step = 1u << (16 - bits);
    }
  }

  // Direct table over the first TableBits bits. Entries go in decoding order (shorter first),
  // so a slot already taken at an entry's own code means a shorter or earlier code covers
  // every slot of this entry, and it is skipped whole.
  Tree.TableBits = std::min(Tree.MaxBits, SFTableMaxBits);
  const uint32_t size = 1u << Tree.TableBits;
  Tree.Table.assign(size, 0);
  for (int32_t i = 0; i < Count; ++i) {
    uint32_t bits = Tree.Bits[static_cast<size_t>(i)];
    uint32_t rc = Tree.Code[static_cast<size_t>(i)];
    if (bits == 0 || bits > static_cast<uint32_t>(Tree.TableBits) || rc >= (1u << bits)) continue;
    if (Tree.Table[rc] != 0) continue;
    uint16_t slot = static_cast<uint16_t>(Tree.Symbol[static_cast<size_t>(i)] << 5 | bits);
    for (uint32_t j = rc; j < size; j += 1u << bits) Tree.Table[j] = slot;
  }
}

// Codes longer than the direct table, or none at all. At least 16 bits are buffered.
uint32_t TAbUnzipHelper::DecodeLongSymbol(const TShannonFanoTree& Tree) {
  uint32_t next = PeekBits(SFMaxBits);
  for (int32_t i = 0; i < Tree.Count; ++i) {
    uint32_t bits = Tree.Bits[static_cast<size_t>(i)];
    if (static_cast<int32_t>(bits) <= Tree.TableBits) continue;
    if (Tree.Code[static_cast<size_t>(i)] == (next & ((1u << bits) - 1))) {
      DropBits(static_cast<int32_t>(bits));
      return Tree.Symbol[static_cast<size_t>(i)];
    }
  }
  // No code matches: the reference reads up to the longest code and yields symbol 0.
  DropBits(Tree.MaxBits);
  return 0;
}

void TAbUnzipHelper::Explode() {
  const int32_t lowBits = FDictionarySize == Dictionary8K ? 7 : 6;
  const uint32_t minMatch = FShannonFanoTreeCount;
  const bool literalTree = FShannonFanoTreeCount == 3;

  auto trees = std::make_unique<std::array<TShannonFanoTree, 3>>();
  TShannonFanoTree& literals = (*trees)[0];
  TShannonFanoTree& lengths = (*trees)[1];
  TShannonFanoTree& distances = (*trees)[2];
  if (literalTree) BuildTree(literals, 256);
  if (FInEof) return;
  BuildTree(lengths, 64);
  if (FInEof) return;
  BuildTree(distances, 64);

  // Each step needs at most 1 + 7 + 16 + 16 + 8 bits, so one refill serves it.
  auto decode = [this](const TShannonFanoTree& Tree) {
    uint32_t slot = Tree.Table[PeekBits(Tree.TableBits)];
    if (slot == 0) return DecodeLongSymbol(Tree);
    DropBits(static_cast<int32_t>(slot & 31));
    return slot >> 5;
  };
  while (!FInEof && OutCount() < FUnCompressedSize) {
    NeedBits(48);
    uint32_t flag = PeekBits(1);
    DropBits(1);
    if (flag == 1) {
      uint32_t literal;
      if (literalTree) {
        literal = decode(literals);
      } else {
        literal = PeekBits(8);
        DropBits(8);
      }
      PutByte(static_cast<uint8_t>(literal));
    } else {
      uint32_t distance = PeekBits(lowBits);
      DropBits(lowBits);
      distance |= decode(distances) << lowBits;
      uint32_t len = decode(lengths);
      if (len == 63) {
        len += PeekBits(8);
        DropBits(8);
      }
      CopyBack(distance + 1, len + minMatch);
    }
  }
}
