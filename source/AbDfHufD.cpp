// Canonical Huffman tables: the single-level tree and the packed tables of the inflate loop.
#include "AbDfHufD.h"

#include <array>
#include <cstring>
#include <vector>

// Indexed by symbol minus 257 and paired with LenExtraBitsTable: symbol 266 is index 9, base 13
// with one extra bit, so it covers lengths 13 and 14.
const uint16_t LenBaseTable[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// Two entries longer than LenBaseTable because MakeFixedLitLen builds all 288 symbols and so reads
// up to index 30.
const uint8_t LenExtraBitsTable[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16, 99, 99};
const uint16_t DistBaseTable[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t DistExtraBitsTable[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
const uint8_t CodeLenOrderTable[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

// Moves bit b of each byte to bit 7 - b, so 0x06 becomes 0x60. Being constexpr, the table is
// computed at compile time and needs no initialisation order.
constexpr std::array<uint8_t, 256> MakeReversedBytes() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}
constexpr std::array<uint8_t, 256> ReversedBytes = MakeReversedBytes();

// The low aLen bits of aCode in reverse order.
inline uint32_t Reverse(uint32_t aCode, int aLen) {
  // Reverses a full 16 bits by swapping the two reversed bytes, then drops the unused low bits.
  // Code 6 (110) of length 3 gives 0x6000, and shifting by 13 leaves 3 (011).
  uint32_t r16 = static_cast<uint32_t>(ReversedBytes[aCode & 0xFF]) << 8 | ReversedBytes[(aCode >> 8) & 0xFF];
  return r16 >> (16 - aLen);
}

[[noreturn]] void OverSubscribed() {
  throw EAbInternalInflateError(U("over-subscribed set of code lengths [TAbDfDecodeHuffmanTree.Build]"));
}

}  // namespace

TAbDfDecodeHuffmanTree::TAbDfDecodeHuffmanTree(int32_t aAlphabetSize, int32_t aDefMaxCodeLen,
                                               TAbDfHuffmanUsage aUsage)
    : FAlphaSize(aAlphabetSize), FDefMaxCodeLen(aDefMaxCodeLen), FUsage(aUsage) {
  AbDfAssert(aAlphabetSize >= 2, "TAbDfDecodeHuffmanTree.Create: a huffman tree must be for at least two symbols");
  // Build tests whether this array exists to decide if it records encoding entries, so a
  // decoding-only tree skips that work.
  if (aUsage != huDecoding) FEncodes = std::make_unique<int32_t[]>(static_cast<size_t>(aAlphabetSize));
}

void TAbDfDecodeHuffmanTree::Build(const int32_t* aLengths, int32_t aFirst, int32_t aSymbolCount,
                                   const uint8_t* aExtraBitCounts, int32_t aFirstExtraSymbol) {
  const int32_t* lens = aLengths + aFirst;
  int32_t count[16] = {};
  FMaxCodeLen = 0;
  for (int32_t s = 0; s < aSymbolCount; ++s) {
    int32_t len = lens[s];
    if (len < 0 || len > FDefMaxCodeLen) {
      std::string msg = "TAbDfDecodeHuffmanTree.Build: a code length is greater than " + std::to_string(FDefMaxCodeLen);
      AbDfAssertFail(msg.c_str());
    }
    ++count[len];
    if (len > FMaxCodeLen) FMaxCodeLen = len;
  }
  // Sized by the longest length in use, not the permitted maximum, so lookups need only
  // FMaxCodeLen bits. If all lengths are zero, the table is a single no-code entry.
  uint32_t tableSize = 1u << FMaxCodeLen;
  if (FUsage != huEncoding) {
    FDecodes = std::make_unique<uint32_t[]>(tableSize);
    std::fill_n(FDecodes.get(), tableSize, 0xFFFFFFFFu);
    // Holds the bits above the lookup width; Decode asserts that its argument has none of them
    // set, which keeps the index inside the table.
    FMask = ~(tableSize - 1);
  }
  // Starting code of each length (RFC 1951 3.2.2, step 2).
  int32_t nextCode[17] = {};
  // Unused symbols take up no code space; counting them here would shift every starting code.
  count[0] = 0;
  int32_t code = 0;
  for (int32_t bits = 1; bits <= FDefMaxCodeLen && bits <= 16; ++bits) {
    // For the fixed literal/length set (24 codes of 7 bits, 152 of 8, 112 of 9) the starting codes
    // are 0, then (0 + 24) * 2 = 48, then (48 + 152) * 2 = 400.
    code = (code + count[bits - 1]) << 1;
    nextCode[bits] = code;
  }
  for (int32_t s = 0; s < aSymbolCount && s < FAlphaSize; ++s) {
    int32_t len = lens[s];
    if (len == 0) {
      if (FEncodes) FEncodes[s] = -1;
      continue;
    }
    uint32_t c = static_cast<uint32_t>(nextCode[len]++);
    // A code that outgrows its length can only come from an over-subscribed set.
    if (c >= (1u << len)) OverSubscribed();
    // Deflate packs a code from its first bit into the low end of the input, so both tables use
    // the reversed code.
    uint32_t r = Reverse(c, len);
    // The array is not read for symbols below aFirstExtraSymbol; they get a count of zero.
    uint32_t extra = s >= aFirstExtraSymbol ? aExtraBitCounts[s - aFirstExtraSymbol] : 0;
    if (FDecodes) {
      uint32_t entry = extra << 24 | static_cast<uint32_t>(len) << 16 | static_cast<uint32_t>(s);
      // The bits above the code belong to whatever follows it, so the entry is repeated for each
      // of their values. With a 16-entry table, a 2-bit code reversed to 1 fills slots 1, 5, 9 and
      // 13.
      for (uint32_t i = r; i < tableSize; i += 1u << len) FDecodes[i] = entry;
    }
    if (FEncodes) FEncodes[s] = static_cast<int32_t>(extra << 24 | static_cast<uint32_t>(len) << 16 | r);
  }
}

uint32_t TAbDfDecodeHuffmanTree::Encode(int32_t aSymbol) const {
  AbDfAssert(aSymbol >= 0 && aSymbol < FAlphaSize,
             "TAbDfDecodeHuffmanTree.Encode: trying to encode a symbol that is not in the alphabet");
  AbDfAssert(FEncodes && FEncodes[aSymbol] != -1,
             "TAbDfDecodeHuffmanTree.Encode: trying to encode a symbol that was not used");
  return static_cast<uint32_t>(FEncodes[aSymbol]);
}

namespace {

std::unique_ptr<TAbDfDecodeHuffmanTree> MakeFixedLitLen() {
  int32_t lens[288];
  // Symbols 286 and 287 carry no meaning but must take part: they complete the code and their
  // places affect the 9-bit starting code.
  for (int i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  auto t = std::make_unique<TAbDfDecodeHuffmanTree>(288, 15, huBoth);
  t->Build(lens, 0, 288, LenExtraBitsTable, 257);
  return t;
}

std::unique_ptr<TAbDfDecodeHuffmanTree> MakeFixedDist() {
  int32_t lens[32];
  for (int i = 0; i < 32; ++i) lens[i] = 5;
  auto t = std::make_unique<TAbDfDecodeHuffmanTree>(32, 15, huBoth);
  t->Build(lens, 0, 32, DistExtraBitsTable, 0);
  return t;
}

}  // namespace

const TAbDfDecodeHuffmanTree& FixedLitLenTree() {
  // The static local is built once, on the first call, even when several threads arrive together;
  // later calls return the same tree.
  static const std::unique_ptr<TAbDfDecodeHuffmanTree> tree = MakeFixedLitLen();
  return *tree;
}

const TAbDfDecodeHuffmanTree& FixedDistTree() {
  static const std::unique_ptr<TAbDfDecodeHuffmanTree> tree = MakeFixedDist();
  return *tree;
}

// ---------------------------------------------------------------------------------------------

namespace AbDfTable {

// Each length must be at most MaxCodeLen and Count at most 320, since they index the fixed arrays
// below. Codes up to TableBits long go into the main table, longer ones into subtables appended
// after it.
bool Build(uint32_t* Table, int Capacity, int TableBits, const uint8_t* Lengths, int Count,
           const uint32_t* SymbolEntries) {
  int count[MaxCodeLen + 1] = {};
  for (int s = 0; s < Count; ++s) ++count[Lengths[s]];
  count[0] = 0;
  int left = 1;
  int maxLen = 0;
  for (int len = 1; len <= MaxCodeLen; ++len) {
    // left is the number of codes still free at this length. Two 1-bit codes bring it to 0, so
    // adding a 2-bit code makes it -1 and the set is rejected. A positive remainder at the end is
    // an incomplete set, which is accepted.
    left = (left << 1) - count[len];
    if (left < 0) return false;
    if (count[len]) maxLen = len;
  }
  // Symbols sorted by length, then by value: the canonical order of their codes.
  int offs[MaxCodeLen + 2] = {};
  // offs[len] is the first position of that length in sorted: one code each of 1 and 2 bits and
  // two of 3 bits give offsets 0, 1 and 2.
  for (int len = 1; len <= MaxCodeLen; ++len) offs[len + 1] = offs[len] + count[len];
  uint16_t sorted[320];
  for (int s = 0; s < Count; ++s)
    if (Lengths[s]) sorted[offs[Lengths[s]]++] = static_cast<uint16_t>(s);

  const uint32_t mainSize = 1u << TableBits;
  const uint32_t mainMask = mainSize - 1;
  // Main-table codes in order of length: a code of len bits goes to its reversed value in the
  // first 2^len entries, which are doubled (copied above themselves) before the next length,
  // so that every entry of a shorter code is repeated for the bits above it. Doubling starts
  // from one entry without a code, so what no code reaches stays NoCode.
  uint32_t code = 0;  // canonical code, most significant bit first
  int idx = 0;
  uint32_t size = 1;
  Table[0] = NoCode;
  const int mainMax = maxLen < TableBits ? maxLen : TableBits;
  for (int len = 1; len <= mainMax; ++len, code <<= 1) {
    std::memcpy(Table + size, Table, size * sizeof(uint32_t));
    size <<= 1;
    // Adds the length to both low bytes; the consume byte already holds the extra-bit count.
    // Length symbol 266 with a 7-bit code ends up with clen 7 and consume 8.
    const uint32_t lenBits = static_cast<uint32_t>(len) + (static_cast<uint32_t>(len) << 8);
    for (int k = 0; k < count[len]; ++k, ++code) {
      uint32_t sym = sorted[idx++];
      Table[Reverse(code, len)] = SymbolEntries[sym] + lenBits;
    }
  }
  // When the longest code is shorter than TableBits, the finished part is repeated up to full
  // size: the fixed literal/length table grows from 512 to 2048 entries.
  for (; size < mainSize; size <<= 1) std::memcpy(Table + size, Table, size * sizeof(uint32_t));

  uint32_t next = mainSize;  // first free subtable slot
  // No masked prefix can equal ~0u, so the first long code always opens a subtable.
  uint32_t curPrefix = ~0u, subStart = 0, subSize = 0;
  int remaining[MaxCodeLen + 1];
  std::memcpy(remaining, count, sizeof(count));
  // code carries on from the loop above, whose last shift already made it the first code of
  // TableBits + 1 bits.
  for (int len = TableBits + 1; len <= maxLen; ++len, code <<= 1) {
    for (int k = 0; k < count[len]; ++k, ++code) {
      uint32_t sym = sorted[idx++];
      uint32_t rev = Reverse(code, len);
      uint32_t entry = SymbolEntries[sym] + static_cast<uint32_t>(len) + (static_cast<uint32_t>(len) << 8);
      uint32_t prefix = rev & mainMask;
      // Codes in canonical order that share their first TableBits bits are adjacent, so a changed
      // prefix means the previous subtable is complete.
      if (prefix != curPrefix) {
        // Size the subtable to hold the codes still to come under this prefix.
        int bits = len - TableBits;
        int room = 1 << bits;
        // Widens the subtable until the remaining codes fill it or maxLen is reached. With 11
        // table bits, one 12-bit and two 13-bit codes left, room goes 2, 1, 2 and the result is 2
        // index bits, four slots.
        while (bits + TableBits < maxLen) {
          room -= remaining[bits + TableBits];
          if (room <= 0) break;
          ++bits;
          room <<= 1;
        }
        subSize = 1u << bits;
        subStart = next;
        next += subSize;
        if (next > static_cast<uint32_t>(Capacity)) return false;  // cannot happen: see the bound
        std::fill_n(Table + subStart, subSize, NoCode);
        // The consume byte stays zero, so following the pointer uses no input; the subtable entry
        // accounts for the whole codeword.
        Table[prefix] = subStart << 16 | Exceptional | Subtable | static_cast<uint32_t>(bits) << 8;
        curPrefix = prefix;
      }
      for (uint32_t i = rev >> TableBits; i < subSize; i += 1u << (len - TableBits)) Table[subStart + i] = entry;
      // Decremented only after placement, so the code that opens a subtable is counted when that
      // subtable is sized.
      --remaining[len];
    }
  }
  return true;
}

namespace {

// Entries before any code length is known; Build adds the lengths. The first index is 0 for plain
// deflate and 1 for deflate64.
struct SymbolSets {
  uint32_t LitLen[2][288];
  uint32_t Dist[2][32];
  SymbolSets() {
    for (int m = 0; m < 2; ++m) {
      for (uint32_t s = 0; s < 256; ++s) LitLen[m][s] = Literal | s << 16;
      LitLen[m][256] = Exceptional | EndOfBlock;
      for (uint32_t s = 257; s < 285; ++s)
        LitLen[m][s] = static_cast<uint32_t>(LenBaseTable[s - 257]) << 16 | LenExtraBitsTable[s - 257];
      // Plain deflate: 285 is length 258 without extra bits; deflate64: base 3 plus 16 bits.
      LitLen[m][285] = m ? (3u << 16 | 16u) : 258u << 16;
      // The fixed code assigns codewords to these two symbols, so they need entries that still
      // carry the Exceptional flag once Build has added the length.
      LitLen[m][286] = LitLen[m][287] = NoCode;
      for (uint32_t s = 0; s < 32; ++s)
        Dist[m][s] = static_cast<uint32_t>(DistBaseTable[s]) << 16 | DistExtraBitsTable[s];
    }
    // Plain deflate has no distance symbols 30 and 31, though the fixed 5-bit code can express
    // them, so they are flagged like unreachable entries.
    Dist[0][30] = Dist[0][31] = NoCode;
  }
};

const SymbolSets& Symbols() {
  static const SymbolSets sets;
  return sets;
}

struct FixedTables {
  std::vector<uint32_t> LitLen[2], Dist[2];
  FixedTables() {
    uint8_t lit[288], dist[32];
    for (int i = 0; i < 288; ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::fill_n(dist, 32, 5);
    for (int m = 0; m < 2; ++m) {
      LitLen[m].resize(LitLenCapacity);
      Dist[m].resize(DistCapacity);
      // The results need no check because both fixed sets are exactly complete. Their codes, at
      // most 9 and 5 bits, fit in the main tables, so no subtables arise.
      Build(LitLen[m].data(), LitLenCapacity, LitLenBits, lit, 288, Symbols().LitLen[m]);
      Build(Dist[m].data(), DistCapacity, DistBits, dist, 32, Symbols().Dist[m]);
    }
  }
};

const FixedTables& Fixed() {
  static const FixedTables tables;
  return tables;
}

}  // namespace

const uint32_t* LitLenSymbols(bool aDeflate64) { return Symbols().LitLen[aDeflate64 ? 1 : 0]; }
const uint32_t* DistSymbols(bool aDeflate64) { return Symbols().Dist[aDeflate64 ? 1 : 0]; }
// The pointer refers to storage owned by the shared static tables, so callers must not free it.
const uint32_t* FixedLitLen(bool aDeflate64) { return Fixed().LitLen[aDeflate64 ? 1 : 0].data(); }
const uint32_t* FixedDist(bool aDeflate64) { return Fixed().Dist[aDeflate64 ? 1 : 0].data(); }

}  // namespace AbDfTable
