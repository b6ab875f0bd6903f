// Canonical Huffman tables: the single-level tree's layout, the fixed trees, rejected code sets,
// and the packed two-level tables of the inflate loop checked against the single-level tree.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "AbDfHufD.h"
#include "TestSupport.h"

namespace {

// Checks Huffman lookup tables against fixed expectations and against each other. A tree entry is
// one 32-bit word with the symbol in the low half, the code length in the next byte and the
// extra-bit count on top, and the three helpers here take it apart. The random test builds both
// kinds of table from the same lengths and looks up the same inputs, with the tree as reference.
uint32_t Symbol(uint32_t E) { return E & 0xFFFF; }
uint32_t Length(uint32_t E) { return (E >> 16) & 0xFF; }
uint32_t Extra(uint32_t E) { return E >> 24; }

// Copies the table out because the tree dies on return. Lengths before First are skipped, and
// symbols are numbered from there.
std::vector<uint32_t> TableOf(const std::vector<int32_t>& Lens, int32_t First = 0) {
  TAbDfDecodeHuffmanTree t(static_cast<int32_t>(Lens.size()), 15, huDecoding);
  t.Build(Lens.data(), First, static_cast<int32_t>(Lens.size()) - First, nullptr, 65535);
  return std::vector<uint32_t>(t.GetDecodes(), t.GetDecodes() + (1u << t.GetLookupBitLength()));
}

}  // namespace

TEST(DfHuffmanTree, FixedTrees) {
  const TAbDfDecodeHuffmanTree& lit = FixedLitLenTree();
  EXPECT_EQ(lit.GetLookupBitLength(), 9);
  uint32_t e = lit.Decode(0);
  EXPECT_EQ(Symbol(e), 256u);
  EXPECT_EQ(Length(e), 7u);
  EXPECT_EQ(Extra(e), 0u);
  std::map<uint32_t, uint32_t> extra;
  // A code under nine bits fills several slots, a 7-bit one four, and the map folds them. A
  // missing symbol would read as 0, so the nonzero counts below also prove presence.
  for (uint32_t i = 0; i < 512; ++i) extra[Symbol(lit.Decode(i))] = Extra(lit.Decode(i));
  EXPECT_EQ(extra[285], 16u);
  EXPECT_EQ(extra[286], 99u);
  EXPECT_EQ(extra[265], 1u);
  EXPECT_EQ(lit.Encode(256), 7u << 16);  // code 0000000, already reversed
  const TAbDfDecodeHuffmanTree& dist = FixedDistTree();
  EXPECT_EQ(dist.GetLookupBitLength(), 5);
  EXPECT_EQ(Symbol(dist.Decode(0x1F)), 31u);
  EXPECT_EQ(Extra(dist.Decode(0x1F)), 14u);
  EXPECT_THROW(dist.Decode(32), EAbDfAssertionFailed);
  // Index 28 is symbol 285, which deflate64 reads as base 3 plus 16 extra bits. Distance symbol 31
  // reaches 49153 + 16383 = 65536.
  EXPECT_EQ(LenBaseTable[28], 3);
  EXPECT_EQ(DistBaseTable[30], 32769);
  EXPECT_EQ(DistBaseTable[31], 49153);
}

TEST(DfHuffmanTree, TableLayouts) {
  const uint32_t none = 0xFFFFFFFF;
  struct TRow {
    const char* Name;
    std::vector<int32_t> Lens;
    int32_t First;
    // Lengths 2 1 0 2 give symbol 1 the code 0, symbol 0 the code 10 and symbol 3 the code 11. The
    // first code bit is the lowest index bit, so slot 1 holds symbol 0 and slots 0 and 2 hold
    // symbol 1.
    std::vector<uint32_t> Symbols;  // per lookup value; none for an unused entry
  } rows[] = {
      {"two symbols of one bit", {1, 1}, 0, {0, 1}},
      {"lengths 2 1 0 2", {2, 1, 0, 2}, 0, {1, 0, 1, 3}},
      {"a single code leaves half unused", {0, 1}, 0, {1, none}},
      {"symbols count from aFirst", {7, 7, 7, 7, 7, 1, 1}, 5, {0, 1}},
      {"no codes at all", {0, 0}, 0, {none}},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    std::vector<uint32_t> t = TableOf(r.Lens, r.First);
    ASSERT_EQ(t.size(), r.Symbols.size());
    // An unused slot is compared as a whole word, since Symbol would cut it to 0xFFFF.
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(r.Symbols[i] == none ? t[i] : Symbol(t[i]), r.Symbols[i]) << i;
  }
  EXPECT_THROW(TableOf({1, 1, 1}), EAbInternalInflateError);
  std::vector<int32_t> tooLong = {16, 1};
  TAbDfDecodeHuffmanTree t(2, 15, huBoth);
  EXPECT_THROW(t.Build(tooLong.data(), 0, 2, nullptr, 65535), EAbDfAssertionFailed);
  EXPECT_THROW(TAbDfDecodeHuffmanTree(1, 15, huBoth), EAbDfAssertionFailed);
}

TEST(DfPackedTable, DecodesAsTheSingleLevelTree) {
  // Random code sets, complete and incomplete, with codes up to 15 bits: every 15-bit input
  // decodes through the packed table (main table, then subtable) to the symbol and length the
  // single-level table gives.
  std::mt19937 gen(42);
  std::vector<uint32_t> symbols(320);
  for (uint32_t s = 0; s < 320; ++s) symbols[s] = s << 16;
  std::vector<uint32_t> packed(AbDfTable::LitLenCapacity);
  for (int round = 0; round < 300; ++round) {
    int count = 2 + static_cast<int>(gen() % 287);
    std::vector<uint8_t> lens(static_cast<size_t>(count));
    // Kraft sum kept at or below 1; some rounds stop early (incomplete sets).
    int64_t room = int64_t{1} << 15;
    bool incomplete = gen() % 3 == 0;
    for (auto& l : lens) {
      // A code of length len costs 2^(15-len) of room. The loop lengthens it until it takes at
      // most half of what is left: after one 1-bit code, a drawn 1 becomes 2.
      int len = 1 + static_cast<int>(gen() % 15);
      while (len < 15 && (int64_t{1} << (15 - len)) > room / 2) ++len;
      if ((int64_t{1} << (15 - len)) <= room && gen() % 4 != 0) {
        l = static_cast<uint8_t>(len);
        room -= int64_t{1} << (15 - len);
      }
    }
    if (!incomplete) {
      // Fill the remaining room with the longest codes.
      for (auto& l : lens)
        if (l == 0 && room > 0) {
          // Takes the shortest length that still fits: room 12288 gives length 2, then the next
          // free symbol gets 3 and room is 0. If symbols run out first, the set stays incomplete.
          for (int len = 1; len <= 15; ++len)
            if ((int64_t{1} << (15 - len)) <= room) {
              l = static_cast<uint8_t>(len);
              room -= int64_t{1} << (15 - len);
              break;
            }
        }
    }
    std::vector<int32_t> lens32(lens.begin(), lens.end());
    TAbDfDecodeHuffmanTree ref(count, 15, huDecoding);
    ref.Build(lens32.data(), 0, count, nullptr, 65535);
    ASSERT_TRUE(AbDfTable::Build(packed.data(), AbDfTable::LitLenCapacity, AbDfTable::LitLenBits, lens.data(), count,
                                 symbols.data()));
    int lookup = ref.GetLookupBitLength();
    for (uint32_t v = 0; v < (1u << 15); ++v) {
      uint32_t e = packed[v & ((1u << AbDfTable::LitLenBits) - 1)];
      // In a link entry the top half is the subtable's offset in packed and bits 8 to 11 give its
      // index width.
      if (e & AbDfTable::Subtable)
        e = packed[(e >> 16) + ((v >> AbDfTable::LitLenBits) & ((1u << ((e >> 8) & 15)) - 1))];
      uint32_t r = lookup ? ref.Decode(v & ((1u << lookup) - 1)) : ref.Decode(0);
      if (r == 0xFFFFFFFF) {
        ASSERT_TRUE((e & AbDfTable::Exceptional) && !(e & AbDfTable::Subtable)) << round << " " << v;
      } else {
        // The length is that of the full code, also for entries reached through a subtable.
        ASSERT_EQ(e >> 16, Symbol(r)) << round << " " << v;
        ASSERT_EQ(e & 0xFF, Length(r)) << round << " " << v;
        ASSERT_EQ((e >> 8) & 15, Length(r)) << round << " " << v;
      }
    }
  }
  std::vector<uint8_t> over = {1, 1, 1};
  EXPECT_FALSE(AbDfTable::Build(packed.data(), AbDfTable::LitLenCapacity, AbDfTable::LitLenBits, over.data(), 3,
                                symbols.data()));
}
