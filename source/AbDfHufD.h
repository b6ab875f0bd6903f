// Canonical Huffman codes of deflate and deflate64 (RFC 1951 3.2.2): the constant tables of
// both formats, the single-level decoding tree (one lookup over the longest code's bits, with
// an encoding table beside it), the two fixed trees, and the packed two-level tables that the
// inflate loop decodes with.
#pragma once

#include <cstdint>
#include <memory>

#include "AbDfBase.h"

// ---------------------------------------------------------------------------------------------
// Constant tables

/// Base lengths of symbols 257..285; 285 is base 3 here (deflate64 adds 16 extra bits, plain
/// deflate means 258 without extra bits).
extern const uint16_t LenBaseTable[29];
/// Extra-bit counts of symbols 257..287 (99 marks 286 and 287, which never occur).
extern const uint8_t LenExtraBitsTable[31];
/// Base distances of symbols 0..31 (30 and 31 exist only in deflate64).
extern const uint16_t DistBaseTable[32];
extern const uint8_t DistExtraBitsTable[32];
/// Order in which the code-length code lengths are stored.
extern const uint8_t CodeLenOrderTable[19];

// ---------------------------------------------------------------------------------------------
// The single-level tree (TAbDfDecodeHuffmanTree): the class callers and tests build directly

enum TAbDfHuffmanUsage : uint8_t { huEncoding = 0, huDecoding = 1, huBoth = 2 };

/// A single-level lookup table over LookupBitLength bits. Decoding entry:
///   bits 0-15 symbol, 16-23 code length, 24-31 extra-bit count; all bits set = no code.
/// Encoding entry: bits 0-15 the bit-reversed code, 16-23 length, 24-31 extra bits; -1 unused.
class TAbDfDecodeHuffmanTree {
public:
  TAbDfDecodeHuffmanTree(int32_t aAlphabetSize, int32_t aDefMaxCodeLen, TAbDfHuffmanUsage aUsage);
  TAbDfDecodeHuffmanTree(const TAbDfDecodeHuffmanTree&) = delete;
  TAbDfDecodeHuffmanTree& operator=(const TAbDfDecodeHuffmanTree&) = delete;

  /// Symbol s (0 <= s < aSymbolCount) has length aLengths[aFirst + s]; its extra-bit count is
  /// aExtraBitCounts[s - aFirstExtraSymbol] from aFirstExtraSymbol on. An over-subscribed set
  /// is rejected with EAbInternalInflateError.
  void Build(const int32_t* aLengths, int32_t aFirst, int32_t aSymbolCount, const uint8_t* aExtraBitCounts,
             int32_t aFirstExtraSymbol);
  /// aLookupBits: the next LookupBitLength input bits.
  uint32_t Decode(uint32_t aLookupBits) const {
    AbDfAssert((aLookupBits & FMask) == 0,
               "TAbDfDecodeHuffmanTree.Decode: trying to decode too many bits, use LookupBitLength property");
    return FDecodes[aLookupBits];
  }
  uint32_t Encode(int32_t aSymbol) const;

  int32_t GetLookupBitLength() const { return FMaxCodeLen; }
  const uint32_t* GetDecodes() const { return FDecodes.get(); }
  const int32_t* GetEncodes() const { return FEncodes.get(); }

private:
  int32_t FAlphaSize;
  std::unique_ptr<uint32_t[]> FDecodes;
  int32_t FDefMaxCodeLen;
  std::unique_ptr<int32_t[]> FEncodes;
  uint32_t FMask = 0;
  int32_t FMaxCodeLen = 0;
  TAbDfHuffmanUsage FUsage;
};

/// The fixed trees of block type 1, built on first use and shared read-only.
const TAbDfDecodeHuffmanTree& FixedLitLenTree();
const TAbDfDecodeHuffmanTree& FixedDistTree();

// ---------------------------------------------------------------------------------------------
// Packed tables of the inflate loop
//
// One 32-bit entry per lookup:
//
//   31            16 15  14  13  12 11    8 7        0
//  +----------------+---+---+---+---+-------+----------+
//  |     value      |LIT|EXC|SUB|EOB| clen  | consume  |
//  +----------------+---+---+---+---+-------+----------+
//
// value   literal byte, length or distance base, symbol (code-length table), or subtable start
// LIT     a literal; EXC: not a plain literal/length/distance (subtable, end of block, no code)
// clen    the codeword's length (for a subtable pointer: the subtable's index bits)
// consume codeword length plus extra bits: shifting the bit buffer by this byte uses the item,
//         and (bits & mask(consume)) >> clen are its extra bits.
//
// Codes longer than the main table's bits go through a subtable whose entries hold the full
// codeword length, so an entry can be checked before any bit is used.

namespace AbDfTable {
constexpr uint32_t Literal = 0x8000;
constexpr uint32_t Exceptional = 0x4000;
constexpr uint32_t Subtable = 0x2000;
constexpr uint32_t EndOfBlock = 0x1000;
constexpr uint32_t NoCode = Exceptional;  // an entry no code reaches

constexpr int LitLenBits = 11;
constexpr int DistBits = 8;
constexpr int CodeLenBits = 7;
constexpr int MaxCodeLen = 15;
// Every subtable holds at least one code, so at most one subtable per symbol, each of at most
// 2^(15 - bits) entries: a safe bound whatever the lengths (incomplete sets are allowed).
constexpr int LitLenCapacity = (1 << LitLenBits) + 288 * (1 << (MaxCodeLen - LitLenBits));
constexpr int DistCapacity = (1 << DistBits) + 32 * (1 << (MaxCodeLen - DistBits));
constexpr int CodeLenCapacity = 1 << CodeLenBits;

/// Fills Table from Count code lengths; SymbolEntries[s] holds value, flags and the extra-bit
/// count (in the consume byte) of symbol s. Returns false for an over-subscribed set; an
/// incomplete set leaves NoCode entries.
bool Build(uint32_t* Table, int Capacity, int TableBits, const uint8_t* Lengths, int Count,
           const uint32_t* SymbolEntries);

/// Per-symbol entries of the literal/length and distance alphabets for a mode.
const uint32_t* LitLenSymbols(bool aDeflate64);
const uint32_t* DistSymbols(bool aDeflate64);
/// Packed fixed tables (block type 1) for a mode, built on first use.
const uint32_t* FixedLitLen(bool aDeflate64);
const uint32_t* FixedDist(bool aDeflate64);
}  // namespace AbDfTable
