// PPMd variant I revision 1 decoder. Memory layout (all inside one block, offsets from FBase):
//
//   FBase | align | text area ->  ...  <- UnitsStart | units (LoUnit ->   gap   <- HiUnit)
//
// The text area holds the raw history that not-yet-built contexts point into; units of 12 bytes
// hold contexts (one unit) and state arrays (6 bytes per state, two per unit). A successor below
// UnitsStart is a text position, at or above it a context. The root context is the top unit.
#include "AbPPMdH.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "AbExcept.h"

namespace {

constexpr uint32_t UnitSize = 12;
constexpr unsigned NumIndexes = 38;
constexpr uint32_t MaxFreq = 124;
constexpr unsigned IntBits = 7;
constexpr unsigned PeriodBits = 7;
constexpr unsigned TotBits = IntBits + PeriodBits;
constexpr uint32_t BinScale = 1u << TotBits;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;
constexpr uint32_t EmptyNode = 0xFFFFFFFF;
// Longest suffix chain an update walks: the published code's order limit plus the found state.
constexpr unsigned MaxChain = 64 + 2;
// Contexts at or below this order survive a cut-off even without successors.
constexpr unsigned OrderBound = 9;
// FindSymbol reads state arrays 8 states (48 bytes) at a time and the escape walk two states at
// a time; the block is followed by this many spare bytes so that a read from an array near its
// end stays inside the allocation.
constexpr size_t ModelReadSlack = 64;

const uint16_t InitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
// The escape sums' mask for a symbol still in play: keeps a frequency and a count bit.
constexpr uint32_t Unmasked = 0x100FF;

const uint8_t ExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Thrown when the model is found inconsistent, which only a hostile stream can cause; the
// decoder then reports damaged data instead of walking off its tables.
struct TModelDamaged {};

}  // namespace

// The on-heap records. The block is reinterpreted freely between these shapes (a freed unit
// becomes a node, a context's frequency and stats fields hold its only state when it has one),
// so the types are declared may_alias.
struct __attribute__((may_alias)) TPpmdDecoder::TState {
  uint8_t Symbol;
  uint8_t Freq;
  uint16_t SuccessorLow;
  uint16_t SuccessorHigh;
};

// NumStats is the number of states minus one; 0 marks a binary context whose single state
// lives in SummFreq..Stats (OneState).
struct __attribute__((may_alias)) TPpmdDecoder::TContext {
  uint8_t NumStats;
  uint8_t Flags;  // 0x04 rescaled, 0x08 holds a symbol >= 0x40, 0x10 made after a symbol >= 0x40
  uint16_t SummFreq;
  uint32_t Stats;
  uint32_t Suffix;
};

// A free block: Stamp 0xFFFFFFFF marks it (no live unit starts with two 0xFF bytes: NumStats
// 255 comes with Flags below 0x20, a state's frequency stays below 255).
struct __attribute__((may_alias)) TPpmdDecoder::TNode {
  uint32_t Stamp;
  uint32_t Next;
  uint32_t NU;
};

static_assert(sizeof(TPpmdDecoder::TState) == 6);
static_assert(sizeof(TPpmdDecoder::TContext) == UnitSize);
static_assert(sizeof(TPpmdDecoder::TNode) == UnitSize);

namespace {

using TState = TPpmdDecoder::TState;
using TContext = TPpmdDecoder::TContext;

inline uint32_t GetSuccessor(const TState* S) {
  return S->SuccessorLow | (static_cast<uint32_t>(S->SuccessorHigh) << 16);
}
inline void SetSuccessor(TState* S, uint32_t V) {
  S->SuccessorLow = static_cast<uint16_t>(V);
  S->SuccessorHigh = static_cast<uint16_t>(V >> 16);
}
inline TState* OneState(TContext* C) { return reinterpret_cast<TState*>(&C->SummFreq); }
inline void SwapStates(TState* A, TState* B) {
  TState t = *A;
  *A = *B;
  *B = t;
}

}  // namespace

#ifdef RUZUDOZI_TEST_HOOKS
namespace {
std::atomic<int64_t> TestModelsHeld{0};
std::atomic<int64_t> TestModelsPeak{0};
}  // namespace

int64_t AbTestPpmdModelPeak() { return TestModelsPeak.exchange(TestModelsHeld.load()); }
#endif

void TPpmdDecoder::TBlockFree::operator()(uint8_t* P) const {
#ifdef RUZUDOZI_TEST_HOOKS
  if (P) TestModelsHeld -= static_cast<int64_t>(Size);
#endif
  std::free(P);
}

// The model is walked at random across its whole block, so a large block goes on 2 MiB pages
// where the kernel grants them: far fewer TLB misses (about a sixth faster at 64 MiB). A small
// entry touches only a few scattered pages of its block, and zeroing a whole 2 MiB page for
// each of those cost more than its decoding (a third of the time over a tree of headers).
std::unique_ptr<uint8_t[], TPpmdDecoder::TBlockFree> TPpmdDecoder::AllocModelBlock(size_t Size,
                                                                                   int64_t SizeHint) {
  constexpr size_t HugePage = size_t{2} << 20;
  constexpr int64_t SmallOutput = int64_t{1} << 20;
  void* p = nullptr;
  const size_t total = Size + ModelReadSlack;
  if (Size >= 2 * HugePage && (SizeHint < 0 || SizeHint >= SmallOutput)) {
    const size_t rounded = (total + HugePage - 1) & ~(HugePage - 1);
    p = std::aligned_alloc(HugePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(total);
  }
  if (!p) throw std::bad_alloc();
  std::memset(static_cast<uint8_t*>(p) + Size, 0, ModelReadSlack);
#ifdef RUZUDOZI_TEST_HOOKS
  const int64_t held = TestModelsHeld += static_cast<int64_t>(Size);
  for (int64_t peak = TestModelsPeak.load(); held > peak && !TestModelsPeak.compare_exchange_weak(peak, held);) {
  }
#endif
  return std::unique_ptr<uint8_t[], TBlockFree>(static_cast<uint8_t*>(p), TBlockFree{Size});
}

void TPpmdByteReader::Refill() {
  int32_t got = FSource->Read(FBuffer, static_cast<int32_t>(sizeof(FBuffer)));
  if (got <= 0) throw EAbReadError();
  FCount = got;
  FPosition = 0;
}

// ---------------------------------------------------------------------------------------------
// Construction

TPpmdDecoder::TPpmdDecoder(TPpmdByteReader& Reader, uint32_t MemSize, uint32_t MaxOrder,
                           uint32_t RestoreMethod, int64_t SizeHint)
    : FReader(Reader) {
  // Units sit at 4-byte boundaries counted back from the block's end.
  FAlignOffset = 4 - (MemSize & 3);
  FSize = MemSize;
  FMemory = AllocModelBlock(static_cast<size_t>(FAlignOffset) + MemSize, SizeHint);
  FBase = FMemory.get();

  for (unsigned i = 0, k = 0; i < NumIndexes; i++) {
    unsigned step = (i >= 12 ? 4 : (i >> 2) + 1);
    do {
      FUnits2Indx[k++] = static_cast<uint8_t>(i);
    } while (--step);
    FIndx2Units[i] = static_cast<uint8_t>(k);
  }
  static_assert(NumIndexes == 4 + 4 + 4 + (128 - 4 * 1 - 4 * 2 - 4 * 3) / 4);

  FNS2BSIndx[0] = 0 << 1;
  FNS2BSIndx[1] = 1 << 1;
  std::memset(FNS2BSIndx + 2, 2 << 1, 9);
  std::memset(FNS2BSIndx + 11, 3 << 1, 256 - 11);

  unsigned i = 0;
  for (; i < 5; i++) FNS2Indx[i] = static_cast<uint8_t>(i);
  for (unsigned m = i, k = 1; i < 260; i++) {
    FNS2Indx[i] = static_cast<uint8_t>(m);
    if (--k == 0) k = (++m) - 4;
  }

  FMaxOrder = MaxOrder;
  FRestoreMethod = RestoreMethod;
  RestartModel();
  FDummySee.Shift = PeriodBits;
  FDummySee.Summ = 0;
  FDummySee.Count = 64;

  FLow = 0;
  FRange = 0xFFFFFFFF;
  FCode = 0;
  for (int k = 0; k < 4; k++) FCode = (FCode << 8) | FReader.ReadByte();
}

TPpmdDecoder::~TPpmdDecoder() = default;

// ---------------------------------------------------------------------------------------------
// Range decoder (carry-less: the range is cut down instead of propagating a carry)

inline uint32_t TPpmdDecoder::GetThreshold(uint32_t Total) {
  FRange /= Total;
  // A range below the total cannot come from an encoder: answer "beyond every symbol".
  if (FRange == 0) return 0xFFFFFFFF;
  return (FCode - FLow) / FRange;
}

inline void TPpmdDecoder::Normalize() {
  for (;;) {
    if ((FLow ^ (FLow + FRange)) >= kTop) {
      if (FRange >= kBot) break;
      FRange = (0 - FLow) & (kBot - 1);
    }
    FCode = (FCode << 8) | FReader.ReadByte();
    FRange <<= 8;
    FLow <<= 8;
  }
}

inline void TPpmdDecoder::Decode(uint32_t Start, uint32_t Size) {
  FLow += Start * FRange;
  FRange *= Size;
  Normalize();
}

// ---------------------------------------------------------------------------------------------
// References

inline TContext* TPpmdDecoder::Ctx(uint32_t R) const { return reinterpret_cast<TContext*>(FBase + R); }
inline TState* TPpmdDecoder::Stats(const TContext* C) const { return reinterpret_cast<TState*>(FBase + C->Stats); }
inline TContext* TPpmdDecoder::Suffix(const TContext* C) const { return Ctx(C->Suffix); }
inline TPpmdDecoder::TNode* TPpmdDecoder::Node(uint32_t R) const { return reinterpret_cast<TNode*>(FBase + R); }

// ---------------------------------------------------------------------------------------------
// Sub-allocator: 38 free lists of 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28 .. 128 units.

#define I2U(indx) (FIndx2Units[indx])
#define U2I(nu) (FUnits2Indx[(nu) - 1])
#define U2B(nu) (static_cast<uint32_t>(nu) * UnitSize)

void TPpmdDecoder::InsertNode(void* P, unsigned Indx) {
  TNode* node = static_cast<TNode*>(P);
  node->Stamp = EmptyNode;
  node->NU = I2U(Indx);
  node->Next = FFreeList[Indx];
  FFreeList[Indx] = Ref(P);
  FFreeMask |= uint64_t{1} << Indx;
  FStamps[Indx]++;
}

void* TPpmdDecoder::RemoveNode(unsigned Indx) {
  TNode* node = Node(FFreeList[Indx]);
  FFreeList[Indx] = node->Next;
  if (node->Next == 0) FFreeMask &= ~(uint64_t{1} << Indx);
  FStamps[Indx]--;
  return node;
}

void TPpmdDecoder::SplitBlock(void* P, unsigned OldIndx, unsigned NewIndx) {
  unsigned nu = I2U(OldIndx) - I2U(NewIndx);
  uint8_t* ptr = static_cast<uint8_t*>(P) + U2B(I2U(NewIndx));
  unsigned i = U2I(nu);
  if (I2U(i) != nu) {
    unsigned k = I2U(--i);
    InsertNode(ptr + U2B(k), nu - k - 1);
  }
  InsertNode(ptr, i);
}

// Merges neighbouring free blocks: the free lists are walked class by class, head first; each
// block still standing swallows the free blocks that follow it in memory, and the merged blocks
// are dealt back into the classes in that same order. The order decides which block later
// requests get, and so when the memory runs out: it must be exactly this one.
void TPpmdDecoder::GlueFreeBlocks() {
  uint32_t head = 0;
  uint32_t* prev = &head;

  FGlueCount = 1 << 13;
  std::memset(FStamps, 0, sizeof(FStamps));

  // The gap between LoUnit and HiUnit is not a free block: stop merges at LoUnit. Nothing
  // merges past the top, which always holds the root context.
  if (FLoUnit != FHiUnit) reinterpret_cast<TNode*>(FLoUnit)->Stamp = 0;

  FFreeMask = 0;
  for (unsigned i = 0; i < NumIndexes; i++) {
    uint32_t next = FFreeList[i];
    FFreeList[i] = 0;
    while (next != 0) {
      TNode* node = Node(next);
      if (node->NU != 0) {
        *prev = next;
        prev = &node->Next;
        TNode* node2;
        while ((node2 = node + node->NU)->Stamp == EmptyNode) {
          node->NU += node2->NU;
          node2->NU = 0;
        }
      }
      next = node->Next;
    }
  }
  *prev = 0;

  while (head != 0) {
    TNode* node = Node(head);
    head = node->Next;
    uint32_t nu = node->NU;
    if (nu == 0) continue;
    for (; nu > 128; nu -= 128, node += 128) InsertNode(node, NumIndexes - 1);
    unsigned i = U2I(nu);
    if (I2U(i) != nu) {
      unsigned k = I2U(--i);
      InsertNode(node + k, nu - k - 1);
    }
    InsertNode(node, i);
  }
}

void* TPpmdDecoder::AllocUnitsRare(unsigned Indx) {
  if (FGlueCount == 0) {
    GlueFreeBlocks();
    if (FFreeList[Indx] != 0) return RemoveNode(Indx);
  }
  // The smallest larger class with a free block. A full model comes here for most of its
  // allocations, so the classes are found from a bit mask rather than by a walk of the lists.
  const uint64_t larger = FFreeMask & (~uint64_t{0} << (Indx + 1));
  if (larger == 0) {
    uint32_t numBytes = U2B(I2U(Indx));
    FGlueCount--;
    // Last resort: take the units from the top of the text area. A frozen model keeps
    // successors into text written before its text pointer went back; units must not cover
    // those, or such a successor would pass for a context.
    uint8_t* textEnd = (FRestoreMethod > prmFreeze && FTextHigh > FText) ? FTextHigh : FText;
    if (FUnitsStart > textEnd && static_cast<uint32_t>(FUnitsStart - textEnd) > numBytes)
      return FUnitsStart -= numBytes;
    return nullptr;
  }
  const unsigned i = static_cast<unsigned>(__builtin_ctzll(larger));
  void* block = RemoveNode(i);
  SplitBlock(block, i, Indx);
  return block;
}

inline void* TPpmdDecoder::AllocUnits(unsigned Indx) {
  if (FFreeList[Indx] != 0) return RemoveNode(Indx);
  uint32_t numBytes = U2B(I2U(Indx));
  if (numBytes <= static_cast<uint32_t>(FHiUnit - FLoUnit)) {
    void* block = FLoUnit;
    FLoUnit += numBytes;
    return block;
  }
  return AllocUnitsRare(Indx);
}

inline TContext* TPpmdDecoder::AllocContext() {
  if (FHiUnit != FLoUnit) return reinterpret_cast<TContext*>(FHiUnit -= UnitSize);
  if (FFreeList[0] != 0) return static_cast<TContext*>(RemoveNode(0));
  return static_cast<TContext*>(AllocUnitsRare(0));
}

void* TPpmdDecoder::ShrinkUnits(void* OldPtr, unsigned OldNU, unsigned NewNU) {
  unsigned i0 = U2I(OldNU);
  unsigned i1 = U2I(NewNU);
  if (i0 == i1) return OldPtr;
  if (FFreeList[i1] != 0) {
    void* ptr = RemoveNode(i1);
    std::memcpy(ptr, OldPtr, U2B(NewNU));
    InsertNode(OldPtr, i0);
    return ptr;
  }
  SplitBlock(OldPtr, i0, i1);
  return OldPtr;
}

// Moves a state array near the bottom of the units to a free block higher up, so that the
// bottom can be handed back to the text area.
void* TPpmdDecoder::MoveUnitsUp(void* OldPtr, unsigned NU) {
  unsigned indx = U2I(NU);
  if (static_cast<uint8_t*>(OldPtr) > FUnitsStart + 16 * 1024 || Ref(OldPtr) > FFreeList[indx])
    return OldPtr;
  void* ptr = RemoveNode(indx);
  std::memcpy(ptr, OldPtr, U2B(NU));
  if (static_cast<uint8_t*>(OldPtr) != FUnitsStart)
    InsertNode(OldPtr, indx);
  else
    FUnitsStart += U2B(I2U(indx));
  return ptr;
}

void TPpmdDecoder::SpecialFreeUnit(void* P) {
  if (static_cast<uint8_t*>(P) != FUnitsStart)
    InsertNode(P, 0);
  else
    FUnitsStart += UnitSize;
}

inline void TPpmdDecoder::FreeUnits(void* P, unsigned NU) { InsertNode(P, U2I(NU)); }

// Gives the free blocks directly above the text area back to it.
void TPpmdDecoder::ExpandTextArea() {
  uint32_t count[NumIndexes] = {};
  if (FLoUnit != FHiUnit) reinterpret_cast<TNode*>(FLoUnit)->Stamp = 0;

  TNode* node = reinterpret_cast<TNode*>(FUnitsStart);
  for (; node->Stamp == EmptyNode; node += node->NU) {
    node->Stamp = 0;
    count[U2I(node->NU)]++;
  }
  FUnitsStart = reinterpret_cast<uint8_t*>(node);

  for (unsigned i = 0; i < NumIndexes; i++) {
    uint32_t* next = &FFreeList[i];
    while (count[i] != 0) {
      TNode* n = Node(*next);
      if (n->Stamp == 0) {
        *next = n->Next;
        count[i]--;
        FStamps[i]--;
      } else {
        next = &n->Next;
      }
    }
    if (FFreeList[i] == 0) FFreeMask &= ~(uint64_t{1} << i);
  }
}

uint32_t TPpmdDecoder::GetUsedMemory() const {
  uint32_t v = 0;
  for (unsigned i = 0; i < NumIndexes; i++) v += FStamps[i] * I2U(i);
  return FSize - static_cast<uint32_t>(FHiUnit - FLoUnit) - static_cast<uint32_t>(FUnitsStart - FText) -
         U2B(v);
}

// ---------------------------------------------------------------------------------------------
// Model

void TPpmdDecoder::RestartModel() {
  std::memset(FFreeList, 0, sizeof(FFreeList));
  FFreeMask = 0;
  std::memset(FStamps, 0, sizeof(FStamps));
  FText = FBase + FAlignOffset;
  FTextHigh = nullptr;
  FHiUnit = FText + FSize;
  FLoUnit = FUnitsStart = FHiUnit - FSize / 8 / UnitSize * 7 * UnitSize;
  FGlueCount = 0;

  FOrderFall = FMaxOrder;
  FRunLength = FInitRL = -static_cast<int32_t>((FMaxOrder < 12) ? FMaxOrder : 12) - 1;
  FPrevSuccess = 0;

  // The root: order 0, all 256 symbols with frequency 1.
  FMinContext = FMaxContext = reinterpret_cast<TContext*>(FHiUnit -= UnitSize);
  FMinContext->Suffix = 0;
  FMinContext->NumStats = 255;
  FMinContext->Flags = 0;
  FMinContext->SummFreq = 256 + 1;
  FFoundState = reinterpret_cast<TState*>(FLoUnit);
  FLoUnit += U2B(256 / 2);
  FMinContext->Stats = Ref(FFoundState);
  for (unsigned i = 0; i < 256; i++) {
    TState* s = &FFoundState[i];
    s->Symbol = static_cast<uint8_t>(i);
    s->Freq = 1;
    SetSuccessor(s, 0);
  }

  // Binary-context probabilities: row m serves the frequencies that NS2Indx maps to m and
  // starts from the escape estimate of the highest of them.
  for (unsigned i = 0, m = 0; m < 25; m++) {
    while (FNS2Indx[i] == m) i++;
    for (unsigned k = 0; k < 8; k++) {
      uint16_t val = static_cast<uint16_t>(BinScale - InitBinEsc[k] / (i + 1));
      for (unsigned r = 0; r < 64; r += 8) FBinSumm[m][k + r] = val;
    }
  }

  // Secondary escape estimates, one row per group of context sizes.
  for (unsigned i = 0, m = 0; m < 24; m++) {
    while (FNS2Indx[i + 3] == m + 3) i++;
    for (unsigned k = 0; k < 32; k++) {
      TSee* s = &FSee[m][k];
      s->Shift = PeriodBits - 4;
      s->Summ = static_cast<uint16_t>((2 * i + 5) << s->Shift);
      s->Count = 7;
    }
  }
}

// The state holding Symbol in C, which a sound model always has. Eight states are compared at
// once: the symbol bytes of states 0..7 sit at bits 0, 6, .., 42 of the three 16-byte compare
// masks laid end to end. Reading past the array's end is harmless (ModelReadSlack); matches
// there are discarded.
TState* TPpmdDecoder::FindSymbol(TContext* C, uint8_t Symbol) const {
  TState* const stats = Stats(C);
  const unsigned n = C->NumStats + 1u;
#if defined(__SSE2__)
  constexpr uint64_t SymbolBits = 0x041041041041ull;
  static_assert(sizeof(TState) == 6, "the compare masks assume 6-byte states");
  const __m128i key = _mm_set1_epi8(static_cast<char>(Symbol));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(stats);
  for (unsigned i = 0; i < n; i += 8, p += 48) {
    const uint64_t m0 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), key)));
    const uint64_t m1 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), key)));
    const uint64_t m2 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), key)));
    const uint64_t m = (m0 | (m1 << 16) | (m2 << 32)) & SymbolBits;
    if (m != 0) {
      const unsigned k = i + static_cast<unsigned>(__builtin_ctzll(m)) / 6;
      if (k < n) return stats + k;
      break;
    }
  }
#else
  TState* s = stats;
  for (unsigned k = n; k != 0; --k, ++s)
    if (s->Symbol == Symbol) return s;
#endif
  throw TModelDamaged();
}

// Halves the frequencies of the current context (keeping it sorted by frequency) and drops the
// states that fall to zero.
void TPpmdDecoder::Rescale() {
  TContext* mc = FMinContext;
  TState* stats = Stats(mc);
  TState* s = FFoundState;
  if (s != stats) {
    TState tmp = *s;
    do s[0] = s[-1];
    while (--s != stats);
    *s = tmp;
  }
  unsigned escFreq = mc->SummFreq - s->Freq;
  s->Freq += 4;
  // A frozen model also halves with rounding up: it goes on after forcing the order fall to 0
  // in contexts that have children, and a symbol dropped there would vanish from under them.
  unsigned adder = (FOrderFall != 0 || FRestoreMethod > prmFreeze);
  s->Freq = static_cast<uint8_t>((s->Freq + adder) >> 1);
  unsigned sumFreq = s->Freq;

  unsigned i = mc->NumStats;
  do {
    escFreq -= (++s)->Freq;
    s->Freq = static_cast<uint8_t>((s->Freq + adder) >> 1);
    sumFreq += s->Freq;
    if (s[0].Freq > s[-1].Freq) {
      TState* s1 = s;
      TState tmp = *s1;
      do s1[0] = s1[-1];
      while (--s1 != stats && tmp.Freq > s1[-1].Freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->Freq == 0) {
    unsigned numStats = mc->NumStats;
    do {
      i++;
    } while ((--s)->Freq == 0);
    escFreq += i;
    mc->NumStats = static_cast<uint8_t>(mc->NumStats - i);
    if (mc->NumStats == 0) {
      TState tmp = *stats;
      tmp.Freq = static_cast<uint8_t>((2 * tmp.Freq + escFreq - 1) / escFreq);
      if (tmp.Freq > MaxFreq / 3) tmp.Freq = MaxFreq / 3;
      InsertNode(stats, U2I((numStats + 2) >> 1));
      mc->Flags = static_cast<uint8_t>((mc->Flags & 0x10) + 0x08 * (tmp.Symbol >= 0x40));
      *(FFoundState = OneState(mc)) = tmp;
      return;
    }
    unsigned n0 = (numStats + 2) >> 1;
    unsigned n1 = (mc->NumStats + 2) >> 1;
    if (n0 != n1) mc->Stats = Ref(ShrinkUnits(stats, n0, n1));
    mc->Flags &= ~0x08;
    s = Stats(mc);
    mc->Flags |= 0x08 * (s->Symbol >= 0x40);
    i = mc->NumStats;
    do {
      mc->Flags |= 0x08 * ((++s)->Symbol >= 0x40);
    } while (--i);
  }
  mc->SummFreq = static_cast<uint16_t>(sumFreq + escFreq - (escFreq >> 1));
  mc->Flags |= 0x04;
  FFoundState = Stats(mc);
}

// Rebuilds a context after states were removed from it: shrinks its block, recomputes the
// total and the flags, and (Scale 1) halves the frequencies.
void TPpmdDecoder::Refresh(TContext* C, unsigned OldNU, unsigned Scale) {
  unsigned i = C->NumStats;
  TState* s = static_cast<TState*>(ShrinkUnits(Stats(C), OldNU, (i + 2) >> 1));
  C->Stats = Ref(s);
  unsigned flags = (C->Flags & (0x10 + 0x04 * Scale)) + 0x08 * (s->Symbol >= 0x40);
  unsigned escFreq = C->SummFreq - s->Freq;
  unsigned sumFreq = (s->Freq = static_cast<uint8_t>((s->Freq + Scale) >> Scale));
  do {
    escFreq -= (++s)->Freq;
    sumFreq += (s->Freq = static_cast<uint8_t>((s->Freq + Scale) >> Scale));
    flags |= 0x08 * (s->Symbol >= 0x40);
  } while (--i);
  C->SummFreq = static_cast<uint16_t>(sumFreq + ((escFreq + Scale) >> Scale));
  C->Flags = static_cast<uint8_t>(flags);
}

// Prunes the subtree below C: states pointing into the text lose their successor and are
// dropped from contexts above order 0; below the maximum order the pruning recurses.
uint32_t TPpmdDecoder::CutOff(TContext* C, unsigned Order) {
  if (C->NumStats == 0) {
    TState* s = OneState(C);
    if (Ptr(GetSuccessor(s)) >= FUnitsStart) {
      if (Order < FMaxOrder)
        SetSuccessor(s, CutOff(Ctx(GetSuccessor(s)), Order + 1));
      else
        SetSuccessor(s, 0);
      if (GetSuccessor(s) != 0 || Order <= OrderBound) return Ref(C);
    }
    SpecialFreeUnit(C);
    return 0;
  }

  unsigned tmp = (static_cast<unsigned>(C->NumStats) + 2) >> 1;
  C->Stats = Ref(MoveUnitsUp(Stats(C), tmp));

  int i = C->NumStats;
  for (TState* s = Stats(C) + i; s >= Stats(C); s--) {
    if (Ptr(GetSuccessor(s)) < FUnitsStart) {
      TState* s2 = Stats(C) + (i--);
      SetSuccessor(s, 0);
      SwapStates(s, s2);
    } else if (Order < FMaxOrder) {
      SetSuccessor(s, CutOff(Ctx(GetSuccessor(s)), Order + 1));
    } else {
      SetSuccessor(s, 0);
    }
  }

  if (i != C->NumStats && Order != 0) {
    C->NumStats = static_cast<uint8_t>(i);
    TState* s = Stats(C);
    if (i < 0) {
      FreeUnits(s, tmp);
      SpecialFreeUnit(C);
      return 0;
    }
    if (i == 0) {
      C->Flags = static_cast<uint8_t>((C->Flags & 0x10) + 0x08 * (s->Symbol >= 0x40));
      *OneState(C) = *s;
      FreeUnits(s, tmp);
      OneState(C)->Freq = static_cast<uint8_t>((static_cast<unsigned>(OneState(C)->Freq) + 11) >> 3);
    } else {
      Refresh(C, tmp, C->SummFreq > 16 * i);
    }
  }
  return Ref(C);
}

// Freezing: removes the binary contexts without successors below C.
uint32_t TPpmdDecoder::RemoveBinContexts(TContext* C, unsigned Order) {
  if (C->NumStats == 0) {
    TState* s = OneState(C);
    if (Ptr(GetSuccessor(s)) >= FUnitsStart && Order < FMaxOrder)
      SetSuccessor(s, RemoveBinContexts(Ctx(GetSuccessor(s)), Order + 1));
    else
      SetSuccessor(s, 0);
    // The suffix may already be freed (its first bytes then read as a free node's stamp).
    if (GetSuccessor(s) == 0 && (Suffix(C)->NumStats == 0 || Suffix(C)->Flags == 0xFF)) {
      FreeUnits(C, 1);
      return 0;
    }
    return Ref(C);
  }
  for (TState* s = Stats(C) + C->NumStats; s >= Stats(C); s--) {
    if (Ptr(GetSuccessor(s)) >= FUnitsStart && Order < FMaxOrder)
      SetSuccessor(s, RemoveBinContexts(Ctx(GetSuccessor(s)), Order + 1));
    else
      SetSuccessor(s, 0);
  }
  return Ref(C);
}

// The sub-allocator failed during an update. Contexts from the maximum one down to C1 got the
// new symbol already and lose it again; those from C1 to the current one are aged. Then the
// restoration method decides how the model goes on.
void TPpmdDecoder::RestoreModel(TContext* C1, TContext* FSuccessor) {
  NoteTextEnd();
  FText = FBase + FAlignOffset;
  TContext* c = FMaxContext;
  for (; c != C1; c = Suffix(c)) {
    if (--(c->NumStats) == 0) {
      TState* s = Stats(c);
      c->Flags = static_cast<uint8_t>((c->Flags & 0x10) + 0x08 * (s->Symbol >= 0x40));
      *OneState(c) = *s;
      SpecialFreeUnit(s);
      OneState(c)->Freq = static_cast<uint8_t>((static_cast<unsigned>(OneState(c)->Freq) + 11) >> 3);
    } else {
      Refresh(c, (c->NumStats + 3) >> 1, 0);
    }
  }

  for (; c != FMinContext; c = Suffix(c)) {
    if (c->NumStats == 0)
      OneState(c)->Freq = static_cast<uint8_t>(OneState(c)->Freq - (OneState(c)->Freq >> 1));
    else if ((c->SummFreq += 4) > 128 + 4 * c->NumStats)
      Refresh(c, (c->NumStats + 2) >> 1, 1);
  }

  if (FRestoreMethod > prmFreeze) {
    // Frozen: keep the model as it is. Without a context to go on from (none, or a text
    // position), continue in the context the symbol was found in.
    FMaxContext = FSuccessor && reinterpret_cast<uint8_t*>(FSuccessor) >= FUnitsStart ? FSuccessor : FMinContext;
    FGlueCount += !(FStamps[1] & 1);
  } else if (FRestoreMethod == prmFreeze) {
    while (FMaxContext->Suffix) FMaxContext = Suffix(FMaxContext);
    RemoveBinContexts(FMaxContext, 0);
    FTextHigh = nullptr;
    FRestoreMethod++;
    FGlueCount = 0;
    FOrderFall = FMaxOrder;
  } else if (FRestoreMethod == prmRestart || GetUsedMemory() < (FSize >> 1)) {
    RestartModel();
  } else {
    while (FMaxContext->Suffix) FMaxContext = Suffix(FMaxContext);
    do {
      CutOff(FMaxContext, 0);
      ExpandTextArea();
    } while (GetUsedMemory() > 3 * (FSize >> 2));
    FTextHigh = nullptr;
    FGlueCount = 0;
    FOrderFall = FMaxOrder;
  }
  FMinContext = FMaxContext;
}

// Builds the chain of contexts one order up from C along the found symbol, for every suffix
// state that still points into the text.
TContext* TPpmdDecoder::CreateSuccessors(bool Skip, TState* S1, TContext* C) {
  TState* ps[MaxChain];
  unsigned numPs = 0;
  const uint32_t upBranch = GetSuccessor(FFoundState);
  const uint8_t fSymbol = FFoundState->Symbol;
  // The text byte at upBranch is needed after the suffix walk; it is rarely in cache.
  __builtin_prefetch(Ptr(upBranch));

  if (!Skip) ps[numPs++] = FFoundState;

  while (C->Suffix) {
    TState* s;
    C = Suffix(C);
    if (S1) {
      s = S1;
      S1 = nullptr;
    } else if (C->NumStats != 0) {
      s = FindSymbol(C, fSymbol);
      if (s->Freq < MaxFreq - 9) {
        s->Freq++;
        C->SummFreq++;
      }
    } else {
      s = OneState(C);
      s->Freq = static_cast<uint8_t>(s->Freq + (!Suffix(C)->NumStats & (s->Freq < 24)));
    }
    uint32_t successor = GetSuccessor(s);
    if (successor != upBranch) {
      // A sound model points here at a context; a text position would be read as one.
      if (Ptr(successor) < FUnitsStart) throw TModelDamaged();
      C = Ctx(successor);
      if (numPs == 0) return C;
      break;
    }
    if (numPs == sizeof(ps) / sizeof(ps[0])) throw TModelDamaged();
    ps[numPs++] = s;
  }

  TState upState;
  upState.Symbol = *Ptr(upBranch);
  SetSuccessor(&upState, upBranch + 1);
  const uint8_t flags = static_cast<uint8_t>(0x10 * (fSymbol >= 0x40) + 0x08 * (upState.Symbol >= 0x40));

  if (C->NumStats == 0) {
    upState.Freq = OneState(C)->Freq;
  } else {
    TState* s = FindSymbol(C, upState.Symbol);
    uint32_t cf = s->Freq - 1u;
    uint32_t s0 = C->SummFreq - C->NumStats - cf;
    upState.Freq = static_cast<uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
  }

  do {
    TContext* c1 = AllocContext();
    if (!c1) return nullptr;
    c1->NumStats = 0;
    c1->Flags = flags;
    *OneState(c1) = upState;
    c1->Suffix = Ref(C);
    SetSuccessor(ps[--numPs], Ref(c1));
    C = c1;
  } while (numPs != 0);
  return C;
}

// The found state has no successor yet: point it (and the suffix states without one) at the
// text, then find or build the context to continue from.
TContext* TPpmdDecoder::ReduceOrder(TState* S1, TContext* C) {
  TState* s = nullptr;
  TContext* c1 = C;
  const uint32_t upBranch = Ref(FText);
  const uint8_t fSymbol = FFoundState->Symbol;
  TState* ps[MaxChain];
  unsigned numPs = 0;
  ps[numPs++] = FFoundState;

  SetSuccessor(FFoundState, upBranch);
  FOrderFall++;

  for (;;) {
    if (S1) {
      C = Suffix(C);
      s = S1;
      S1 = nullptr;
    } else {
      if (!C->Suffix) {
        if (FRestoreMethod > prmFreeze) {
          do SetSuccessor(ps[--numPs], Ref(C));
          while (numPs);
          NoteTextEnd();
          FText = FBase + FAlignOffset + 1;
          FOrderFall = 1;
        }
        return C;
      }
      C = Suffix(C);
      if (C->NumStats) {
        s = FindSymbol(C, fSymbol);
        if (s->Freq < MaxFreq - 9) {
          s->Freq += 2;
          C->SummFreq += 2;
        }
      } else {
        s = OneState(C);
        s->Freq = static_cast<uint8_t>(s->Freq + (s->Freq < 32));
      }
    }
    if (GetSuccessor(s)) break;
    if (numPs == sizeof(ps) / sizeof(ps[0])) throw TModelDamaged();
    ps[numPs++] = s;
    SetSuccessor(s, upBranch);
    FOrderFall++;
  }

  if (FRestoreMethod > prmFreeze) {
    if (Ptr(GetSuccessor(s)) < FUnitsStart) throw TModelDamaged();
    C = Ctx(GetSuccessor(s));
    do SetSuccessor(ps[--numPs], Ref(C));
    while (numPs);
    NoteTextEnd();
    FText = FBase + FAlignOffset + 1;
    FOrderFall = 1;
    return C;
  }
  if (GetSuccessor(s) <= upBranch) {
    TState* s2 = FFoundState;
    FFoundState = s;
    TContext* successor = CreateSuccessors(false, nullptr, C);
    SetSuccessor(s, successor ? Ref(successor) : 0);
    FFoundState = s2;
  }
  if (FOrderFall == 1 && c1 == FMaxContext) {
    SetSuccessor(FFoundState, GetSuccessor(s));
    FText--;
  }
  if (GetSuccessor(s) == 0) return nullptr;
  if (Ptr(GetSuccessor(s)) < FUnitsStart) throw TModelDamaged();
  return Ctx(GetSuccessor(s));
}

void TPpmdDecoder::UpdateModel() {
  uint32_t fSuccessor = GetSuccessor(FFoundState);
  const unsigned fFreq = FFoundState->Freq;
  const uint8_t fSymbol = FFoundState->Symbol;
  TState* s = nullptr;

  if (fFreq < MaxFreq / 4 && FMinContext->Suffix != 0) {
    TContext* c = Suffix(FMinContext);
    if (c->NumStats == 0) {
      s = OneState(c);
      if (s->Freq < 32) s->Freq++;
    } else {
      s = Stats(c);
      if (s->Symbol != fSymbol) {
        s = FindSymbol(c, fSymbol);
        if (s[0].Freq >= s[-1].Freq) {
          SwapStates(&s[0], &s[-1]);
          s--;
        }
      }
      if (s->Freq < MaxFreq - 9) {
        s->Freq += 2;
        c->SummFreq += 2;
      }
    }
  }

  TContext* c = FMaxContext;
  if (FOrderFall == 0 && fSuccessor) {
    TContext* cs = CreateSuccessors(true, s, FMinContext);
    if (!cs) {
      SetSuccessor(FFoundState, 0);
      RestoreModel(c, Ctx(fSuccessor));
    } else {
      SetSuccessor(FFoundState, Ref(cs));
      FMaxContext = cs;
    }
    return;
  }

  *FText++ = fSymbol;
  uint32_t successor = Ref(FText);
  if (FText >= FUnitsStart) {
    RestoreModel(c, fSuccessor ? Ctx(fSuccessor) : nullptr);
    return;
  }

  if (!fSuccessor) {
    TContext* cs = ReduceOrder(s, FMinContext);
    if (!cs) {
      RestoreModel(c, nullptr);
      return;
    }
    fSuccessor = Ref(cs);
  } else if (Ptr(fSuccessor) < FUnitsStart) {
    TContext* cs = CreateSuccessors(false, s, FMinContext);
    if (!cs) {
      RestoreModel(c, nullptr);
      return;
    }
    fSuccessor = Ref(cs);
  }

  if (--FOrderFall == 0) {
    successor = fSuccessor;
    FText -= (FMaxContext != FMinContext);
  } else if (FRestoreMethod > prmFreeze) {
    successor = fSuccessor;
    NoteTextEnd();
    FText = FBase + FAlignOffset;
    FOrderFall = 0;
  }

  const unsigned ns = FMinContext->NumStats;
  const unsigned s0 = FMinContext->SummFreq - ns - fFreq;
  const uint8_t flag = static_cast<uint8_t>(0x08 * (fSymbol >= 0x40));

  for (; c != FMinContext; c = Suffix(c)) {
    unsigned ns1 = c->NumStats;
    if (ns1 != 0) {
      if ((ns1 & 1) != 0) {
        // The array is full: grow it by one unit (its class may already have room).
        unsigned oldNU = (ns1 + 1) >> 1;
        unsigned i = U2I(oldNU);
        if (i != U2I(oldNU + 1)) {
          void* ptr = AllocUnits(i + 1);
          if (!ptr) {
            RestoreModel(c, Ctx(fSuccessor));
            return;
          }
          void* oldPtr = Stats(c);
          std::memcpy(ptr, oldPtr, U2B(oldNU));
          InsertNode(oldPtr, i);
          c->Stats = Ref(ptr);
        }
      }
      c->SummFreq = static_cast<uint16_t>(c->SummFreq + (3 * ns1 + 1 < ns));
    } else {
      TState* s2 = static_cast<TState*>(AllocUnits(0));
      if (!s2) {
        RestoreModel(c, Ctx(fSuccessor));
        return;
      }
      *s2 = *OneState(c);
      c->Stats = Ref(s2);
      if (s2->Freq < MaxFreq / 4 - 1)
        s2->Freq <<= 1;
      else
        s2->Freq = MaxFreq - 4;
      c->SummFreq = static_cast<uint16_t>(s2->Freq + FInitEsc + (ns > 2));
    }
    uint32_t cf = 2 * fFreq * (c->SummFreq + 6u);
    uint32_t sf = s0 + c->SummFreq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->SummFreq = static_cast<uint16_t>(c->SummFreq + 4);
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      c->SummFreq = static_cast<uint16_t>(c->SummFreq + cf);
    }
    TState* s2 = Stats(c) + ns1 + 1;
    SetSuccessor(s2, successor);
    s2->Symbol = fSymbol;
    s2->Freq = static_cast<uint8_t>(cf);
    c->Flags |= flag;
    c->NumStats = static_cast<uint8_t>(ns1 + 1);
  }
  FMaxContext = FMinContext = Ctx(fSuccessor);
}

// The next context is usually the found state's successor: start loading it while the
// current symbol is still being accounted for (contexts are scattered over the whole block).
inline void TPpmdDecoder::Prefetch(const TState* S) const { __builtin_prefetch(FBase + GetSuccessor(S)); }

inline void TPpmdDecoder::NextContext() {
  TContext* c = Ctx(GetSuccessor(FFoundState));
  if (FOrderFall == 0 && reinterpret_cast<uint8_t*>(c) >= FUnitsStart) {
    FMinContext = FMaxContext = c;
  } else {
    UpdateModel();
    FMinContext = FMaxContext;
  }
}

inline void TPpmdDecoder::Update1() {
  TState* s = FFoundState;
  s->Freq += 4;
  FMinContext->SummFreq += 4;
  if (s[0].Freq > s[-1].Freq) {
    SwapStates(&s[0], &s[-1]);
    FFoundState = --s;
    if (s->Freq > MaxFreq) Rescale();
  }
  NextContext();
}

inline void TPpmdDecoder::Update1_0() {
  FPrevSuccess = (2u * FFoundState->Freq >= FMinContext->SummFreq);
  FRunLength += static_cast<int32_t>(FPrevSuccess);
  FMinContext->SummFreq += 4;
  if ((FFoundState->Freq += 4) > MaxFreq) Rescale();
  NextContext();
}

inline void TPpmdDecoder::UpdateBin() {
  FFoundState->Freq = static_cast<uint8_t>(FFoundState->Freq + (FFoundState->Freq < 196));
  FPrevSuccess = 1;
  FRunLength++;
  NextContext();
}

inline void TPpmdDecoder::Update2() {
  FMinContext->SummFreq += 4;
  if ((FFoundState->Freq += 4) > MaxFreq) Rescale();
  FRunLength = FInitRL;
  UpdateModel();
  FMinContext = FMaxContext;
}

// Secondary escape estimation for a context entered after an escape.
inline TPpmdDecoder::TSee* TPpmdDecoder::MakeEscFreq(unsigned NumMasked, uint32_t& EscFreq) {
  const TContext* mc = FMinContext;
  const unsigned numStats = mc->NumStats;
  if (numStats != 0xFF) {
    TSee* see = FSee[static_cast<unsigned>(FNS2Indx[numStats + 2]) - 3] +
                (mc->SummFreq > 11 * (numStats + 1)) +
                2 * static_cast<unsigned>(2 * numStats < static_cast<unsigned>(Suffix(mc)->NumStats) + NumMasked) +
                mc->Flags;
    unsigned r = see->Summ >> see->Shift;
    see->Summ = static_cast<uint16_t>(see->Summ - r);
    EscFreq = r + (r == 0);

    return see;
  }
  EscFreq = 1;
  return &FDummySee;
}

int32_t TPpmdDecoder::DecodeSymbolModel() {
  uint32_t charMask[256];
  TContext* mc = FMinContext;
  if (mc->NumStats != 0) {
    TState* s = Stats(mc);
    uint32_t count = GetThreshold(mc->SummFreq);
    uint32_t hiCnt = s->Freq;
    if (count < hiCnt) {
      Prefetch(s);
      Decode(0, s->Freq);
      FFoundState = s;
      uint8_t symbol = s->Symbol;
      Update1_0();
      return symbol;
    }
    FPrevSuccess = 0;
    unsigned i = mc->NumStats;
    do {
      if ((hiCnt += (++s)->Freq) > count) {
        Prefetch(s);
        Decode(hiCnt - s->Freq, s->Freq);
        FFoundState = s;
        uint8_t symbol = s->Symbol;
        Update1();
        return symbol;
      }
    } while (--i);
    if (count >= mc->SummFreq) return -2;
    Decode(hiCnt, mc->SummFreq - hiCnt);
    std::fill_n(charMask, 256, Unmasked);
    charMask[s->Symbol] = 0;
    i = mc->NumStats;
    do {
      charMask[(--s)->Symbol] = 0;
    } while (--i);
  } else {
    TState* one = OneState(mc);
    // Row: the state's frequency class; column: suffix size, last outcome, the context's
    // high-symbol flags and whether a run is under way (RunLength still negative).
    uint16_t* prob = &FBinSumm[FNS2Indx[static_cast<size_t>(one->Freq) - 1]]
                              [FNS2BSIndx[Suffix(mc)->NumStats] + FPrevSuccess + mc->Flags +
                               ((FRunLength >> 26) & 0x20)];
    uint32_t pr = *prob;
    FRange >>= TotBits;
    if ((FCode - FLow) / FRange < pr) {
      Prefetch(one);
      FRange *= pr;
      Normalize();
      *prob = static_cast<uint16_t>(pr + (1 << IntBits) - ((pr + (1 << (PeriodBits - 2))) >> PeriodBits));
      FFoundState = one;
      uint8_t symbol = one->Symbol;
      UpdateBin();
      return symbol;
    }
    FLow += pr * FRange;
    FRange *= BinScale - pr;
    Normalize();
    pr = pr - ((pr + (1 << (PeriodBits - 2))) >> PeriodBits);
    *prob = static_cast<uint16_t>(pr);
    FInitEsc = ExpEscape[pr >> 10];
    std::fill_n(charMask, 256, Unmasked);
    charMask[one->Symbol] = 0;
    FPrevSuccess = 0;
  }

  // charMask: Unmasked for a symbol not yet ruled out, 0 for one seen in a longer context. The
  // sums below AND each state with it instead of branching on it: after an escape the masked
  // and unmasked states alternate unpredictably (binary data escapes to the root's 256 states
  // all the time), and a branch per state there cost more than the rest of the decoder.
  // (Freq + 0x10000) & charMask[Symbol] adds the frequency to the low half of one sum and one
  // to the count of unmasked states in its high half; 256 frequencies below 256 fit the half.
  for (;;) {
    unsigned numMasked = FMinContext->NumStats;
    do {
      FOrderFall++;
      if (!FMinContext->Suffix) return -1;
      FMinContext = Suffix(FMinContext);
      // A sound model's suffix holds every symbol of its child; "<=" only matters otherwise.
    } while (FMinContext->NumStats <= numMasked);
    mc = FMinContext;

    TState* const stats = Stats(mc);
    TState* const statsEnd = stats + mc->NumStats + 1;
    const unsigned want = mc->NumStats - numMasked;
    // Sum the symbols not seen in the longer contexts. A sound model has exactly
    // NumStats - numMasked of them and the sum covers those; the walk is bounded by the array
    // either way. The first pass runs over the whole array without a stop test; only when it
    // finds more unmasked states than expected (a damaged model) is the sum redone up to the
    // expected count, which is where it would have stopped.
    uint32_t sum0 = 0, sum1 = 0;
    TState* s = stats;
    for (unsigned pairs = (mc->NumStats + 1u) >> 1; pairs != 0; --pairs, s += 2) {
      sum0 += (s[0].Freq + 0x10000u) & charMask[s[0].Symbol];
      sum1 += (s[1].Freq + 0x10000u) & charMask[s[1].Symbol];
    }
    if (s != statsEnd) {
      sum0 += (s->Freq + 0x10000u) & charMask[s->Symbol];
      ++s;
    }
    sum0 += sum1;
    if ((sum0 >> 16) > want) {
      sum0 = 0;
      for (s = stats; (sum0 >> 16) != want; ++s) sum0 += (s->Freq + 0x10000u) & charMask[s->Symbol];
    }
    uint32_t hiCnt = sum0 & 0xFFFF;
    TState* const scanEnd = s;  // the states [stats, scanEnd) took part

    uint32_t freqSum;
    TSee* see = MakeEscFreq(numMasked, freqSum);
    freqSum += hiCnt;
    uint32_t count = GetThreshold(freqSum);

    if (count < hiCnt) {
      // The first unmasked state whose running sum passes count; masked ones add nothing. Two
      // states a step: the second of a pair may lie past the array (inside the block, see
      // ModelReadSlack) only when the first one is chosen, and then it is not used.
      s = stats;
      hiCnt = 0;
      for (;; s += 2) {
        const unsigned f0 = s[0].Freq & charMask[s[0].Symbol];
        const unsigned f1 = s[1].Freq & charMask[s[1].Symbol];
        if (hiCnt + f0 + f1 > count) {
          hiCnt += f0;
          if (hiCnt <= count) {
            hiCnt += f1;
            s++;
          }
          break;
        }
        hiCnt += f0 + f1;
      }
      Prefetch(s);
      Decode(hiCnt - s->Freq, s->Freq);
      if (see->Shift < PeriodBits && --see->Count == 0) {
        see->Summ = static_cast<uint16_t>(see->Summ << 1);
        see->Count = static_cast<uint8_t>(3 << see->Shift++);
      }
      FFoundState = s;
      uint8_t symbol = s->Symbol;
      Update2();
      return symbol;
    }
    if (count >= freqSum) return -2;
    Decode(hiCnt, freqSum - hiCnt);
    see->Summ = static_cast<uint16_t>(see->Summ + freqSum);
    for (s = stats; s != scanEnd; s++) charMask[s->Symbol] = 0;
  }
}

int32_t TPpmdDecoder::DecodeSymbol() {
  try {
    return DecodeSymbolModel();
  } catch (const TModelDamaged&) {
    return -2;
  }
}

int32_t TPpmdDecoder::DecodeBlock(uint8_t* Out, int32_t Count, int32_t& Status) {
  Status = 0;
  int32_t done = 0;
  try {
    for (; done < Count; done++) {
      int32_t sym = DecodeSymbolModel();
      if (sym < 0) {
        Status = sym;
        break;
      }
      Out[done] = static_cast<uint8_t>(sym);
    }
  } catch (const TModelDamaged&) {
    Status = -2;
  }
  return done;
}

