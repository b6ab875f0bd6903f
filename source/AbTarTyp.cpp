// Tar reading: header fields and checksums, the header blocks of one entry (GNU long names, pax
// extended headers, GNU sparse maps), the block scanner, and loading and extracting archives.
#include "AbTarTyp.h"

#include "AbOutput.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <limits>

#include "AbCharset.h"
#include "AbOutput.h"
#include "AbUtils.h"
#include "AbWorkers.h"

namespace {

constexpr size_t NameFieldSize = sizeof(TAbTarHeaderRec::Name);
constexpr size_t LinkNameFieldSize = sizeof(TAbTarHeaderRec::LinkName);
static_assert(NameFieldSize == AB_TAR_NAMESIZE && LinkNameFieldSize == AB_TAR_NAMESIZE);
static_assert(sizeof(TAbTarEnd_UStar_Rec::Prefix) == AB_TAR_USTAR_PREFIXSIZE);
static_assert(sizeof(TAbTarEnd_Empty_Rec) == 167 && sizeof(TAbTarEnd_GNU_old_Rec) == 167 &&
              sizeof(TAbTarEnd_UStar_Rec) == 167 && sizeof(TAbTarEnd_Star_Rec) == 167);

// A GNU sparse extension block: 21 (offset, size) pairs, then the "another block follows" flag.
constexpr size_t SparseExtendedFlagOffset = 21 * 24;

bool IsExtensionFlag(char F) {
  return F == AB_TAR_LF_LONGLINK || F == AB_TAR_LF_LONGNAME || F == AB_TAR_LF_OLDXHDR ||
         F == AB_TAR_LF_XGL || F == AB_TAR_LF_XHDR;
}

// Types whose Size field may be set but that never store data behind their header.
bool IsDatalessFlag(char F) { return F >= AB_TAR_LF_LINK && F <= AB_TAR_LF_FIFO; }

bool IsKnownEntryFlag(char F) {
  return F == AB_TAR_LF_OLDNORMAL || (F >= AB_TAR_LF_NORMAL && F <= AB_TAR_LF_CONTIG) ||
         F == AB_TAR_LF_DUMPDIR || F == AB_TAR_LF_MULTIVOL || F == AB_TAR_LF_SPARSE ||
         F == AB_TAR_LF_VOLHDR;
}

bool IsSupportedFlag(char F) {
  return F == AB_TAR_LF_OLDNORMAL || F == AB_TAR_LF_NORMAL || F == AB_TAR_LF_LINK ||
         F == AB_TAR_LF_SYMLINK || F == AB_TAR_LF_DIR;
}

// The length of a fixed-size field's text: up to its first zero byte.
size_t FieldLength(const char* Field, size_t Length) {
  return static_cast<size_t>(AnsiStrLength(Field, Length));
}

AnsiString FieldText(const char* Field, size_t Length) { return AnsiString(Field, FieldLength(Field, Length)); }

int64_t HeaderSize(const TAbTarHeaderRec& H) { return OctalFieldToInt64(H.Size, sizeof(H.Size)); }

// Size of an extension header's data, refused when negative or too large to be a real record.
int64_t CheckedExtensionSize(const TAbTarHeaderRec& H) {
  int64_t s = HeaderSize(H);
  if (s < 0 || s > AB_TAR_MAXEXTENSIONSIZE) throw EAbTarInvalid();
  return s;
}

int64_t CheckedItemSize(int64_t S) {
  if (S < 0 || S > AB_TAR_MAXITEMSIZE) throw EAbTarInvalid();
  return S;
}

bool HasSparseExtension(const TAbTarHeaderRec& H) {
  return H.LinkFlag == AB_TAR_LF_SPARSE && H.Tail.gnuOld.IsExtended != 0;
}

bool SparseBlockContinues(const TAbTarHeaderRec& B) {
  return reinterpret_cast<const uint8_t*>(&B)[SparseExtendedFlagOffset] != 0;
}

// Decimal integer of a pax value; false when it is not one.
bool ParsePaxInteger(const AnsiString& V, int64_t& Out) {
  size_t i = 0;
  bool neg = false;
  if (i < V.size() && (V[i] == '-' || V[i] == '+')) neg = V[i++] == '-';
  if (i >= V.size()) return false;
  int64_t v = 0;
  for (; i < V.size(); ++i) {
    char c = V[i];
    if (c < '0' || c > '9') return false;
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  Out = neg ? -v : v;
  return true;
}

// Seconds of a pax time ("1350244992.023960108", "-1.5"): the whole seconds, rounded down.
bool ParsePaxTime(const AnsiString& V, int64_t& Out) {
  size_t dot = V.find('.');
  AnsiString whole = V.substr(0, dot);
  if (!ParsePaxInteger(whole, Out)) return false;
  if (dot != AnsiString::npos) {
    bool fraction = false;
    for (size_t i = dot + 1; i < V.size(); ++i) {
      if (V[i] < '0' || V[i] > '9') return false;
      fraction |= V[i] != '0';
    }
    if (fraction && !whole.empty() && whole[0] == '-' && Out > std::numeric_limits<int64_t>::min())
      --Out;
  }
  return true;
}

// Pax values are UTF-8 (POSIX), or the writer's raw file-system bytes after
// "hdrcharset=BINARY" (GNU tar, Python's tarfile for names that are no UTF-8). Both read as
// UTF-8 with undecodable bytes escaped, so the file gets exactly the bytes the writer's file
// system had.
UnicodeString DecodePaxName(const AnsiString& Bytes) { return UTF8ToUnicode(Bytes); }

// GNU tar and bsdtar drop leading '/' from member names, so "/etc/x" lands in the target folder
// as "etc/x" instead of being skipped as absolute.
void StripLeadingSlashes(UnicodeString& S) {
  size_t n = 0;
  while (n < S.size() && S[n] == u'/') ++n;
  S.erase(0, n);
}

// Reads a block; false (and nothing consumed beyond the short read) at the end of the stream.
bool ReadBlock(TStream* S, TAbTarHeaderRec& B) {
  return S->Read(&B, AB_TAR_RECORDSIZE) == AB_TAR_RECORDSIZE;
}

// A header block while scanning: false at the end of the archive. A piece of a block that holds
// anything but zeros is a header cut short, which is damage, not the end: the entries it began
// are lost and the loss must not pass for a complete archive.
bool ReadHeaderBlock(TStream* S, TAbTarHeaderRec& B) {
  const int32_t n = S->Read(&B, AB_TAR_RECORDSIZE);
  if (n == AB_TAR_RECORDSIZE) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(&B);
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != 0) throw EAbTarInvalid();
  return false;
}

// Loading reads every header twice (scan, then decode) and skips over data: through a file
// stream that is several system calls per entry. This read-ahead window serves those reads from
// memory; a seek within the window costs nothing. Read-only, used for the length of one load.
class TReadAheadStream : public TStream {
public:
  explicit TReadAheadStream(TStream* Inner)
      : FInner(Inner), FSize(Inner->GetSize()), FPos(Inner->GetPosition()), FBuffer(WindowSize) {}
  TReadAheadStream(const TReadAheadStream&) = delete;
  TReadAheadStream& operator=(const TReadAheadStream&) = delete;
  /// Leaves the inner stream where this one stands.
  ~TReadAheadStream() override {
    try {
      FInner->Seek(FPos, soBeginning);
    } catch (...) {  // a destructor never throws; the next user positions the stream itself
    }
  }

  int32_t Read(void* Buffer, int32_t Count) override {
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t done = 0;
    while (done < Count && FPos < FSize) {
      if ((FPos < FStart || FPos >= FStart + FFill) && Count - done >= WindowSize) {
        // A large read past the window (an entry's data) goes straight to the caller's buffer.
        MoveInner(FPos);
        const int32_t n = FInner->Read(out + done, static_cast<int32_t>(std::min<int64_t>(Count - done, FSize - FPos)));
        if (n <= 0) break;
        done += n;
        FPos += n;
        FInnerPos = FPos;
        continue;
      }
      if (FPos < FStart || FPos >= FStart + FFill) Fill();
      if (FFill == 0) break;
      const int64_t avail = FStart + FFill - FPos;
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(avail, Count - done));
      std::memcpy(out + done, FBuffer.data() + (FPos - FStart), static_cast<size_t>(n));
      done += n;
      FPos += n;
    }
    return done;
  }
  int32_t Write(const void*, int32_t) override {
    throw EStreamError(U("TReadAheadStream.Write not supported"));
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    switch (Origin) {
      case soBeginning: FPos = Offset; break;
      case soCurrent: FPos += Offset; break;
      case soEnd: FPos = FSize + Offset; break;
    }
    if (FPos < 0) FPos = 0;
    return FPos;
  }
  int64_t GetSize() override { return FSize; }

  /// Writes the next Count bytes to Out straight from the window, as Out->CopyFrom(this, Count)
  /// would (EReadError when the data ends first), without a buffer of its own or a copy.
  void CopyTo(TStream* Out, int64_t Count) {
    bool movedUp = false;
    while (Count > 0) {
      const int64_t held = FPos >= FStart && FPos < FStart + FFill ? FStart + FFill - FPos : 0;
      // Data that fits the window but runs past its end is read on first: one write, not two.
      if (held == 0 || (!movedUp && held < Count && Count <= WindowSize && FStart + FFill < FSize)) {
        if (FPos >= FSize) break;
        Fill();
        movedUp = true;
        if (FFill == 0) break;
      }
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(FStart + FFill - FPos, Count));
      Out->WriteBuffer(FBuffer.data() + (FPos - FStart), n);
      FPos += n;
      Count -= n;
    }
    if (Count > 0) throw EReadError(U("Stream read error"));
  }

private:
  static constexpr int32_t WindowSize = 256 * 1024;
  // The inner stream is moved only when it is not where it is needed.
  void MoveInner(int64_t Pos) {
    if (FInnerPos != Pos) FInner->Seek(Pos, soBeginning);
    FInnerPos = Pos;
  }
  void Fill() {
    // Bytes from FPos that the window holds already move to its front and are not read again.
    int32_t kept = 0;
    if (FPos >= FStart && FPos < FStart + FFill && FInnerPos == FStart + FFill) {
      kept = static_cast<int32_t>(FStart + FFill - FPos);
      std::memmove(FBuffer.data(), FBuffer.data() + (FPos - FStart), static_cast<size_t>(kept));
    }
    FStart = FPos;
    MoveInner(FStart + kept);
    FFill = kept;
    while (FFill < WindowSize) {
      const int32_t n = FInner->Read(FBuffer.data() + FFill, WindowSize - FFill);
      if (n <= 0) break;
      FFill += n;
    }
    FInnerPos = FStart + FFill;
  }

  TStream* FInner;  ///< not owned
  int64_t FSize;
  int64_t FPos;
  int64_t FStart = 0;
  int64_t FInnerPos = -1;  ///< where the inner stream stands, -1 when not known
  int32_t FFill = 0;
  std::vector<uint8_t> FBuffer;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fields

int64_t OctalFieldToInt64(const char* Field, size_t Length) {
  const auto* p = reinterpret_cast<const uint8_t*>(Field);
  if (Length > 0 && (p[0] & 0x80) != 0) {
    // Base-256: big-endian two's complement over the field, the marker bit taken out of the
    // first byte; bit 6 of that byte is the sign.
    const bool negative = (p[0] & 0x40) != 0;
    const uint8_t invert = negative ? 0xFF : 0x00;
    uint64_t v = 0;
    for (size_t i = 0; i < Length; ++i) {
      uint8_t c = static_cast<uint8_t>(p[i] ^ invert);
      if (i == 0) c &= 0x7F;
      if (v > (std::numeric_limits<uint64_t>::max() >> 8)) v = std::numeric_limits<uint64_t>::max();
      else v = (v << 8) | c;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    // The complement of the inverted magnitude: -1 - v.
    return negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < Length && p[i] == ' ') ++i;
  // Every header has several of these fields: the digits are taken eight at a time. A value
  // of 2^63 or more saturates, however many leading zeros it has.
  uint64_t v = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 8 <= Length; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    x ^= 0x3030303030303030ull;  // '0'..'7' become 0..7; any other byte keeps a bit of 0xF8
    const uint64_t bad = x & 0xF8F8F8F8F8F8F8F8ull;
    const unsigned n = bad ? static_cast<unsigned>(__builtin_ctzll(bad)) / 8 : 8;
    if (n == 0) return static_cast<int64_t>(v);
    // The n digits to the top bytes (the first one highest), then pairs, quads, eights joined.
    x <<= 8 * (8 - n);
    x = ((x << 3) + (x >> 8)) & 0x003F003F003F003Full;
    x = ((x << 6) + (x >> 16)) & 0x00000FFF00000FFFull;
    x = ((x << 12) + (x >> 32)) & 0xFFFFFFull;
    if ((v >> (63 - 3 * n)) != 0) return std::numeric_limits<int64_t>::max();
    v = (v << (3 * n)) | x;
    if (n < 8) return static_cast<int64_t>(v);
  }
#endif
  for (; i < Length && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 3))
      return std::numeric_limits<int64_t>::max();
    v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
  }
  return static_cast<int64_t>(v);
}

namespace {

/// The sum of a block's bytes taken unsigned, and how many of them are 0x80 or more (each of
/// those counts 256 less when the bytes are taken signed, as some old writers did).
struct TBlockSums {
  uint32_t Unsigned;
  uint32_t High;
};

// Every header is summed once or twice, so this runs per entry: 8 bytes a step, without a
// branch. SSE2 (every x86-64) sums eight bytes in one instruction.
TBlockSums BlockSums(const uint8_t* P) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128(), high = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (size_t i = 0; i < static_cast<size_t>(AB_TAR_RECORDSIZE); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + i));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
    // A byte of 0x80 or more is negative as a signed byte: the compare gives 0xFF for it.
    high = _mm_sub_epi8(high, _mm_cmplt_epi8(v, zero));  // at most 32 per lane: no overflow
  }
  high = _mm_sad_epu8(high, zero);
  return {static_cast<uint32_t>(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4)),
          static_cast<uint32_t>(_mm_cvtsi128_si32(high) + _mm_extract_epi16(high, 4))};
#else
  // Eight bytes at a time in 16-bit lanes; 64 words of at most 2 x 255 per lane stay below
  // 65,536, and the high-bit count per byte lane (at most 64) below 256.
  constexpr uint64_t Low = 0x00FF00FF00FF00FFull, Ones = 0x0101010101010101ull;
  uint64_t lanes = 0, high = 0;
  for (size_t i = 0; i < static_cast<size_t>(AB_TAR_RECORDSIZE); i += 8) {
    uint64_t w;
    std::memcpy(&w, P + i, 8);
    lanes += (w & Low) + ((w >> 8) & Low);
    high += (w >> 7) & Ones;
  }
  lanes = (lanes & 0x0000FFFF0000FFFFull) + ((lanes >> 16) & 0x0000FFFF0000FFFFull);
  high = (high & Low) + ((high >> 8) & Low);  // four lanes of at most 128
  return {static_cast<uint32_t>((lanes & 0xFFFFFFFFu) + (lanes >> 32)),
          static_cast<uint32_t>((high * 0x0001000100010001ull) >> 48)};
#endif
}

}  // namespace

uint32_t HeaderByteSum(const TAbTarHeaderRec& Block) {
  return BlockSums(reinterpret_cast<const uint8_t*>(&Block)).Unsigned;
}

int64_t AlignToTarBlock(int64_t n) { return (n + (AB_TAR_RECORDSIZE - 1)) & ~int64_t(AB_TAR_RECORDSIZE - 1); }

namespace {

// The checksum test over sums already taken of the block.
bool ChecksumMatches(const TAbTarHeaderRec& Block, const TBlockSums& s) {
  const int64_t stored = OctalFieldToInt64(Block.ChkSum, sizeof(Block.ChkSum));
  const auto* p = reinterpret_cast<const uint8_t*>(&Block);
  constexpr size_t chkOfs = offsetof(TAbTarHeaderRec, ChkSum);
  // The whole block, then the checksum field taken as eight blanks. 512 bytes cannot overflow
  // 32 bits; a signed byte is its unsigned value less 256 when its top bit is set.
  int32_t unsignedSum = static_cast<int32_t>(s.Unsigned);
  int32_t signedSum = unsignedSum - 256 * static_cast<int32_t>(s.High);
  for (size_t i = chkOfs; i < chkOfs + sizeof(Block.ChkSum); ++i) {
    unsignedSum += ' ' - p[i];
    signedSum += ' ' - static_cast<int8_t>(p[i]);
  }
  return stored == unsignedSum || stored == signedSum;
}

}  // namespace

bool TarHeaderChecksumMatches(const TAbTarHeaderRec& Block) {
  return ChecksumMatches(Block, BlockSums(reinterpret_cast<const uint8_t*>(&Block)));
}

void ParsePaxRecords(const uint8_t* Data, size_t Count, TAbTarPaxRecords& Records) {
  size_t pos = 0;
  while (pos < Count) {
    // "<length> " where length counts the whole record, newline included.
    size_t i = pos, len = 0;
    while (i < Count && Data[i] >= '0' && Data[i] <= '9' && len <= Count) {
      len = len * 10 + (Data[i] - '0');
      ++i;
    }
    if (i == pos || i >= Count || Data[i] != ' ' || len <= i - pos + 1 || len > Count - pos) return;
    const size_t end = pos + len;  // one past the newline
    if (Data[end - 1] != '\n') return;
    const uint8_t* kv = Data + i + 1;
    const uint8_t* kvEnd = Data + end - 1;
    const uint8_t* eq = static_cast<const uint8_t*>(std::memchr(kv, '=', static_cast<size_t>(kvEnd - kv)));
    if (!eq) return;
    AnsiString key(reinterpret_cast<const char*>(kv), static_cast<size_t>(eq - kv));
    AnsiString value(reinterpret_cast<const char*>(eq + 1), static_cast<size_t>(kvEnd - eq - 1));
    if (key == "path") {
      Records.Path = value.substr(0, value.find('\0'));
      Records.HasPath = true;
    } else if (key == "linkpath") {
      Records.LinkPath = value.substr(0, value.find('\0'));
      Records.HasLinkPath = true;
    } else if (key == "size") {
      int64_t v;
      if (ParsePaxInteger(value, v) && v >= 0) {
        Records.Size = v;
        Records.HasSize = true;
        Records.BadSize = false;
      } else {
        Records.BadSize = true;
      }
    } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor" ||
               key == "GNU.sparse.realsize" || key == "GNU.sparse.size") {
      int64_t v;
      if (!ParsePaxInteger(value, v) || v < 0) {
        Records.BadSize = true;  // the entry's layout cannot be known
      } else if (key == "GNU.sparse.major") {
        Records.SparseMajor = v;
      } else if (key == "GNU.sparse.minor") {
        Records.SparseMinor = v;
      } else {
        Records.SparseRealSize = v;
      }
    } else if (key == "GNU.sparse.name") {
      Records.SparseName = value.substr(0, value.find('\0'));
      Records.HasSparseName = true;
    } else if (key == "GNU.sparse.map") {
      // 0.1: "offset,size,offset,size,..."
      Records.SparseMap.clear();
      Records.HasSparseMap = true;
      size_t p = 0;
      while (p <= value.size()) {
        size_t comma = value.find(',', p);
        if (comma == AnsiString::npos) comma = value.size();
        int64_t v;
        if (!ParsePaxInteger(value.substr(p, comma - p), v) || v < 0) {
          Records.BadSize = true;
          break;
        }
        Records.SparseMap.push_back(v);
        p = comma + 1;
      }
    } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
      // 0.0: the pairs come as repeated records, offset first.
      int64_t v;
      const bool isOffset = key == "GNU.sparse.offset";
      if (!ParsePaxInteger(value, v) || v < 0 || (Records.SparseMap.size() % 2 == 0) != isOffset) {
        Records.BadSize = true;
      } else {
        Records.SparseMap.push_back(v);
        Records.HasSparseMap = true;
      }
    } else if (key == "mtime") {
      int64_t v;
      if (ParsePaxTime(value, v)) {
        Records.MTime = v;
        Records.HasMTime = true;
      }
    }
    pos = end;
  }
}

// ---------------------------------------------------------------------------------------------
// TAbTarItem

TAbTarItem::TAbTarItem() { Reset(); }

void TAbTarItem::Reset() {
  ResetItem();
  FTarHeaderList.resize(1);
  std::memset(&FTarHeaderList[0], 0, sizeof(TAbTarHeaderRec));
  FTarHeaderTypeList.assign(1, ENTRY_HEADER);
  FEntryHeader = 0;
  // A new record; a string moved from a short one keeps its own buffer.
  FTarItem = TAbTarItemRec();
  FTarItem.FileHeaderCount = 1;
  FTarItem.ArchiveFormat = UNKNOWN_FORMAT;
  FTarItem.Mode = 0644;
  FTarItem.ItemType = SUPPORTED_ITEM;
  FTarItem.Dirty = true;
  FTarItem.ItemReadOnly = false;
  FHasPaxHeader = false;
  FHasLongName = FHasLongLink = false;
  FSparseKind = TAbTarSparseKind::None;
  FSparseMap.clear();
  FRealSize = 0;
}

void TAbTarItem::ReadHeadersFromStream(TStream* Stream, bool SumsChecked) {
  // Start afresh: nothing of the entry read before stays.
  FTarHeaderList.clear();
  FTarHeaderTypeList.clear();
  FEntryHeader = 0;
  FTarItem.FileHeaderCount = 0;
  FTarItem.ItemType = UNKNOWN_ITEM;
  FHasPaxHeader = false;

  const int64_t start = Stream->GetPosition();
  auto readBlock = [&](int32_t Role) -> TAbTarHeaderRec& {
    FTarHeaderList.emplace_back();
    FTarHeaderTypeList.push_back(Role);
    try {
      Stream->ReadBuffer(&FTarHeaderList.back(), AB_TAR_RECORDSIZE);
    } catch (...) {
      // Keep what was read completely; the short block is not a header.
      FTarHeaderList.pop_back();
      FTarHeaderTypeList.pop_back();
      FTarItem.FileHeaderCount = static_cast<int32_t>(FTarHeaderList.size());
      Stream->Seek(start, soBeginning);
      throw;
    }
    return FTarHeaderList.back();
  };

  // Extension headers (pax, GNU long names) with their data blocks, up to the entry header.
  for (;;) {
    TAbTarHeaderRec& h = readBlock(ENTRY_HEADER);
    const char flag = h.LinkFlag;
    if (!IsExtensionFlag(flag)) break;
    FTarHeaderTypeList.back() = EXTENSION_HEADER;
    if (flag == AB_TAR_LF_OLDXHDR || flag == AB_TAR_LF_XGL || flag == AB_TAR_LF_XHDR)
      FTarItem.ItemReadOnly = true;
    if ((flag == AB_TAR_LF_XGL || flag == AB_TAR_LF_XHDR) &&
        std::memcmp(h.Magic.value, "ustar\0", 6) == 0)
      FTarItem.ArchiveFormat = POSIX_FORMAT;
    if (flag == AB_TAR_LF_LONGLINK || flag == AB_TAR_LF_LONGNAME)
      FTarItem.ArchiveFormat = OLDGNU_FORMAT;
    if (flag == AB_TAR_LF_XHDR) FHasPaxHeader = true;
    int64_t n;
    try {
      n = AlignToTarBlock(CheckedExtensionSize(h)) / AB_TAR_RECORDSIZE;
    } catch (...) {
      Stream->Seek(start, soBeginning);
      throw;
    }
    for (int64_t k = 0; k < n; ++k) readBlock(EXTENSION_BLOCK);
  }

  // The entry header: its type flag says whether the entry can be extracted.
  FEntryHeader = FTarHeaderList.size() - 1;
  const char flag = FTarHeaderList[FEntryHeader].LinkFlag;
  if (IsSupportedFlag(flag))
    FTarItem.ItemType = FTarItem.ItemReadOnly ? UNSUPPORTED_ITEM : SUPPORTED_ITEM;
  else if (IsKnownEntryFlag(flag))
    FTarItem.ItemType = UNSUPPORTED_ITEM;
  else
    FTarHeaderTypeList.back() = FOREIGN_HEADER;

  // An old GNU sparse entry may carry its map on in extension blocks between header and data.
  if (FTarItem.ItemType != UNKNOWN_ITEM && HasSparseExtension(FTarHeaderList[FEntryHeader])) {
    for (;;) {
      if (!SparseBlockContinues(readBlock(EXTENSION_BLOCK))) break;
    }
  }

  // The stream goes back to the entry's start; the count covers every block read.
  Stream->Seek(start, soBeginning);
  FTarItem.FileHeaderCount = static_cast<int32_t>(FTarHeaderList.size());

  // The fields, for an entry of a known kind.
  if (FTarItem.ItemType != UNKNOWN_ITEM) {
    DecodeHeaderFields(SumsChecked);
    // FFileName stays unused: GetFileName answers from the record.
    FDiskFileName = FTarItem.Name;
    ToBackslashes(FDiskFileName);
  }
  FAction = aaNone;
  FTagged = false;
}

void TAbTarItem::DecodeHeaderFields(bool SumsChecked) {
  const TAbTarHeaderRec& h = *PTarHeader();
  ClassifyHeaderFormat();
  FTarItem.Mode = static_cast<uint32_t>(OctalFieldToInt64(h.Mode, sizeof(h.Mode)));
  FTarItem.uid = static_cast<int32_t>(OctalFieldToInt64(h.uid, sizeof(h.uid)));
  FTarItem.gid = static_cast<int32_t>(OctalFieldToInt64(h.gid, sizeof(h.gid)));
  FTarItem.Size = HeaderSize(h);
  FTarItem.ModTime = OctalFieldToInt64(h.ModTime, sizeof(h.ModTime));
  FTarItem.ChkSumPass = SumsChecked || CheckHeaderSums();
  FTarItem.LinkFlag = h.LinkFlag;
  // Header and GNU long names carry no encoding: the stored-name rules decide it. They are
  // decoded into the record's strings, whose buffers a reused item keeps.
  FHasLongLink = AssembleLinkName(FTarItem.LinkName);
  FTarItem.Magic.assign(h.Magic.value, FieldLength(h.Magic.value, sizeof(h.Magic.value)));
  FTarItem.Version = static_cast<int32_t>(OctalFieldToInt64(h.Magic.version, sizeof(h.Magic.version)));
  DecodeStoredName(h.UsrName, FieldLength(h.UsrName, sizeof(h.UsrName)), FTarItem.UsrName);
  DecodeStoredName(h.GrpName, FieldLength(h.GrpName, sizeof(h.GrpName)), FTarItem.GrpName);
  FTarItem.DevMajor = static_cast<int32_t>(OctalFieldToInt64(h.DevMajor, sizeof(h.DevMajor)));
  FTarItem.DevMinor = static_cast<int32_t>(OctalFieldToInt64(h.DevMinor, sizeof(h.DevMinor)));
  FHasLongName = AssembleFileName(FTarItem.Name);
  FSparseKind = TAbTarSparseKind::None;
  FSparseMap.clear();
  FRealSize = FTarItem.Size;
  if (h.LinkFlag == AB_TAR_LF_SPARSE) DecodeOldGnuSparseMap();
  if (FHasPaxHeader) ApplyPaxRecords();
  StripLeadingSlashes(FTarItem.Name);
}

void TAbTarItem::DecodeOldGnuSparseMap() {
  // Four (offset, size) pairs in the header, 21 more in each extension block; an empty offset
  // field ends the list.
  auto addPairs = [this](const char* P, int Pairs) {
    for (int i = 0; i < Pairs; ++i, P += 24) {
      if (P[0] == '\0') return false;
      FSparseMap.push_back({OctalFieldToInt64(P, 12), OctalFieldToInt64(P + 12, 12)});
    }
    return true;
  };
  const TAbTarHeaderRec& h = *PTarHeader();
  FSparseKind = TAbTarSparseKind::OldGnu;
  FRealSize = OctalFieldToInt64(h.Tail.gnuOld.RealSize, sizeof(h.Tail.gnuOld.RealSize));
  if (!addPairs(h.Tail.gnuOld.Sparse, 4)) return;
  for (size_t b = FEntryHeader + 1; b < FTarHeaderList.size(); ++b)
    if (!addPairs(reinterpret_cast<const char*>(&FTarHeaderList[b]), 21)) return;
}

int64_t TAbTarItem::GetUncompressedSize() const {
  return FSparseKind == TAbTarSparseKind::None ? FTarItem.Size : FRealSize;
}

bool TAbTarItem::GetNameComplete() const {
  if (FHasPaxHeader) return true;
  return (FHasLongName || FTarItem.Name.size() < size_t(AB_TAR_NAMESIZE)) &&
         (FHasLongLink || FTarItem.LinkName.size() < size_t(AB_TAR_NAMESIZE));
}

void TAbTarItem::ClassifyHeaderFormat() {
  if (FTarItem.ArchiveFormat != UNKNOWN_FORMAT) return;
  const TAbTarHeaderRec& h = *PTarHeader();
  if (std::memcmp(h.Magic.value, "ustar\0", 6) == 0)
    FTarItem.ArchiveFormat = USTAR_FORMAT;
  else if (std::memcmp(&h.Magic, "ustar  \0", 8) == 0)
    FTarItem.ArchiveFormat = OLDGNU_FORMAT;
  else
    FTarItem.ArchiveFormat = V7_FORMAT;
}

bool TAbTarItem::CheckHeaderSums() const {
  bool good = true;
  for (size_t i = 0; i < FTarHeaderList.size(); ++i) {
    const int32_t role = FTarHeaderTypeList[i];
    if (role != ENTRY_HEADER && role != EXTENSION_HEADER) continue;
    if (!TarHeaderChecksumMatches(FTarHeaderList[i])) good = false;
  }
  return good;
}

bool TAbTarItem::LongNameBytes(char Flag, AnsiString& Bytes) const {
  for (size_t i = 0; i < FTarHeaderList.size(); ++i) {
    // Only a real extension header names a record; a sparse map or data block may hold the
    // flag byte by chance.
    if (FTarHeaderTypeList[i] != EXTENSION_HEADER || FTarHeaderList[i].LinkFlag != Flag) continue;
    // The record's data: S bytes in the blocks that follow, the last (terminating) one dropped,
    // and never more than the blocks that were read.
    const int64_t s = HeaderSize(FTarHeaderList[i]);
    Bytes.clear();
    if (s <= 0) return true;
    const int64_t present = static_cast<int64_t>(FTarHeaderList.size() - i - 1) * AB_TAR_RECORDSIZE;
    const size_t want = static_cast<size_t>(std::min(s - 1, present));
    Bytes.reserve(want);
    for (size_t b = i + 1; b < FTarHeaderList.size() && Bytes.size() < want; ++b) {
      const char* p = reinterpret_cast<const char*>(&FTarHeaderList[b]);
      Bytes.append(p, std::min<size_t>(AB_TAR_RECORDSIZE, want - Bytes.size()));
    }
    // A file system name ends at a zero byte; GNU tar and bsdtar read the record that way too.
    Bytes.resize(std::min(Bytes.size(), Bytes.find('\0')));
    return true;
  }
  return false;
}

bool TAbTarItem::AssembleFileName(UnicodeString& Name) const {
  AnsiString raw;
  if (LongNameBytes(AB_TAR_LF_LONGNAME, raw)) {
    DecodeStoredName(raw.data(), raw.size(), Name);
    return true;
  }
  const TAbTarHeaderRec& h = *PTarHeader();
  const size_t n = FieldLength(h.Name, sizeof(h.Name));
  // A POSIX entry is a ustar header after its extended header: its name has the same prefix.
  if ((FTarItem.ArchiveFormat == USTAR_FORMAT || FTarItem.ArchiveFormat == POSIX_FORMAT) &&
      h.Tail.ustar.Prefix[0] != '\0') {
    raw = FieldText(h.Tail.ustar.Prefix, sizeof(h.Tail.ustar.Prefix)) + "/";
    raw.append(h.Name, n);
    DecodeStoredName(raw.data(), raw.size(), Name);
  } else {
    DecodeStoredName(h.Name, n, Name);
  }
  return false;
}

bool TAbTarItem::AssembleLinkName(UnicodeString& Name) const {
  AnsiString raw;
  if (LongNameBytes(AB_TAR_LF_LONGLINK, raw)) {
    DecodeStoredName(raw.data(), raw.size(), Name);
    return true;
  }
  const TAbTarHeaderRec& h = *PTarHeader();
  DecodeStoredName(h.LinkName, FieldLength(h.LinkName, sizeof(h.LinkName)), Name);
  return false;
}

void TAbTarItem::ApplyPaxRecords() {
  TAbTarPaxRecords rec;
  for (size_t i = 0; i < FTarHeaderList.size(); ++i) {
    if (FTarHeaderTypeList[i] != EXTENSION_HEADER || FTarHeaderList[i].LinkFlag != AB_TAR_LF_XHDR)
      continue;
    const int64_t s = HeaderSize(FTarHeaderList[i]);
    const size_t blocks = static_cast<size_t>(AlignToTarBlock(s) / AB_TAR_RECORDSIZE);
    if (s <= 0 || i + blocks >= FTarHeaderList.size()) continue;
    // The data blocks are contiguous in the list.
    ParsePaxRecords(reinterpret_cast<const uint8_t*>(&FTarHeaderList[i + 1]), static_cast<size_t>(s), rec);
  }
  if (rec.HasPath) FTarItem.Name = DecodePaxName(rec.Path);
  if (rec.HasLinkPath) FTarItem.LinkName = DecodePaxName(rec.LinkPath);
  if (rec.HasSize) FTarItem.Size = rec.Size;
  if (rec.HasMTime) FTarItem.ModTime = rec.MTime;
  FRealSize = FTarItem.Size;
  const bool pax1 = rec.SparseMajor == 1 && rec.SparseMinor == 0;
  if (pax1 || rec.HasSparseMap) {
    // GNU tar stores the real name here and a made-up one ("GNUSparseFile.N/...") in path.
    if (rec.HasSparseName) FTarItem.Name = DecodePaxName(rec.SparseName);
    if (rec.SparseRealSize >= 0) FRealSize = rec.SparseRealSize;
    FSparseMap.clear();
    if (pax1) {
      FSparseKind = TAbTarSparseKind::PaxData;
    } else {
      FSparseKind = TAbTarSparseKind::PaxMap;
      for (size_t i = 0; i + 1 < rec.SparseMap.size(); i += 2)
        FSparseMap.push_back({rec.SparseMap[i], rec.SparseMap[i + 1]});
    }
  }
}

bool TAbTarItem::GetIsDirectory() const {
  const char f = FTarItem.LinkFlag;
  if (f == AB_TAR_LF_DIR || f == AB_TAR_LF_DUMPDIR) return true;
  return f == AB_TAR_LF_OLDNORMAL && !FTarItem.Name.empty() && FTarItem.Name.back() == u'/';
}

int64_t TAbTarItem::GetDataSize() const {
  if (IsDatalessFlag(FTarItem.LinkFlag) || GetIsDirectory()) return 0;
  return FTarItem.Size;
}

TDateTime TAbTarItem::GetLastModTimeAsDateTime() const { return UnixToLocalDateTime(FTarItem.ModTime); }

void TAbTarItem::SetLastModTimeAsDateTime(TDateTime Value) { SetModTime(LocalDateTimeToUnix(Value)); }

uint16_t TAbTarItem::GetLastModFileDate() const {
  return static_cast<uint16_t>(DateTimeToDos(GetLastModTimeAsDateTime()) >> 16);
}

uint16_t TAbTarItem::GetLastModFileTime() const {
  return static_cast<uint16_t>(DateTimeToDos(GetLastModTimeAsDateTime()) & 0xFFFF);
}

void TAbTarItem::SetLastModFileDate(uint16_t Value) {
  if (FTarItem.ItemReadOnly) return;
  SetLastModTimeAsDateTime(DosToDateTime(Value, GetLastModFileTime()));
}

void TAbTarItem::SetLastModFileTime(uint16_t Value) {
  if (FTarItem.ItemReadOnly) return;
  SetLastModTimeAsDateTime(DosToDateTime(GetLastModFileDate(), Value));
}

int32_t TAbTarItem::GetNativeFileAttributes() const {
  int32_t attr = UnixModeToDosAttr(FTarItem.Mode);
  if (GetIsDirectory()) attr |= faDirectory;
  return attr;
}

void TAbTarItem::SetCompressedSize(int64_t Value) { SetUncompressedSize(Value); }

void TAbTarItem::SetUncompressedSize(int64_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.Size = Value;
  Touch();
}

void TAbTarItem::SetExternalFileAttributes(uint32_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.Mode = Value;
  Touch();
}

void TAbTarItem::SetFileName(const UnicodeString& Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.Name = Value;
  FFileName = Value;
  Touch();
}

void TAbTarItem::SetUserID(int32_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.uid = Value;
  Touch();
}

void TAbTarItem::SetGroupID(int32_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.gid = Value;
  Touch();
}

void TAbTarItem::SetModTime(int64_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.ModTime = Value;
  Touch();
}

void TAbTarItem::SetLinkFlag(char Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.LinkFlag = Value;
  PTarHeader()->LinkFlag = Value;
  Touch();
}

void TAbTarItem::SetLinkName(const UnicodeString& Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.LinkName = Value;
  Touch();
}

void TAbTarItem::SetUserName(const UnicodeString& Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.UsrName = Value;
  Touch();
}

void TAbTarItem::SetGroupName(const UnicodeString& Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.GrpName = Value;
  Touch();
}

void TAbTarItem::SetDevMajor(int32_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.DevMajor = Value;
  Touch();
}

void TAbTarItem::SetDevMinor(int32_t Value) {
  if (FTarItem.ItemReadOnly) return;
  FTarItem.DevMinor = Value;
  Touch();
}

// ---------------------------------------------------------------------------------------------
// TAbTarStreamHelper

TAbTarStreamHelper::TAbTarStreamHelper(TStream* AStream) : TAbArchiveStreamHelper(AStream) {}

bool TAbTarStreamHelper::ScanToItem() {
  FCurrItemSize = 0;
  FCurrItemPreHdrs = 0;
  const int64_t start = FStream->GetPosition();
  TAbTarPaxRecords pax;
  std::vector<uint8_t> extData;
  bool posix = false;       // an 'x' or 'g' header in the ustar layout: the prefix counts
  bool longName = false;    // a GNU long-name record that holds a name
  bool entryOwed = false;   // headers were read that belong to an entry still to come
  for (;;) {
    if (!ReadHeaderBlock(FStream, FTarHeader)) {
      // The data ran out where a header would start. After the headers of an entry that is
      // not there, that is a cut; at an entry boundary, the archive just lacks its end blocks.
      if (entryOwed) throw EAbTarInvalid();
      FEndBlocksMissing = true;
      return false;
    }
    // The end is a block of zeros; a block that is only partly zero is a header or damage.
    const TBlockSums sums = BlockSums(reinterpret_cast<const uint8_t*>(&FTarHeader));
    if (sums.Unsigned == 0) {
      if (entryOwed) throw EAbTarInvalid();
      return false;
    }
    // Real writers always get the checksum right; a block that fails it is damage (or data
    // read as a header after a wrong size), and turning it into entries would invent files.
    if (!ChecksumMatches(FTarHeader, sums)) throw EAbTarInvalid();
    const char flag = FTarHeader.LinkFlag;
    if (!IsExtensionFlag(flag)) break;
    // A global header stands alone; every other extension header is followed by its entry.
    if (flag != AB_TAR_LF_XGL) entryOwed = true;
    if ((flag == AB_TAR_LF_XGL || flag == AB_TAR_LF_XHDR) &&
        std::memcmp(FTarHeader.Magic.value, "ustar\0", 6) == 0)
      posix = true;
    const int64_t s = CheckedExtensionSize(FTarHeader);
    const int64_t n = AlignToTarBlock(s) / AB_TAR_RECORDSIZE;
    extData.resize(static_cast<size_t>(n * AB_TAR_RECORDSIZE));
    if (n > 0 && FStream->Read(extData.data(), static_cast<int32_t>(extData.size())) !=
                     static_cast<int32_t>(extData.size()))
      throw EAbTarInvalid();  // extension data cut short
    if (flag == AB_TAR_LF_XHDR && s > 0) {
      // A pax size record replaces the header's size, which is how sizes past 8 GiB are kept.
      ParsePaxRecords(extData.data(), static_cast<size_t>(s), pax);
      if (pax.BadSize) throw EAbTarInvalid();
    }
    if (flag == AB_TAR_LF_LONGNAME) longName = s > 1 && extData[0] != 0;
    FCurrItemPreHdrs += static_cast<int32_t>(n + 1);
  }
  // The entry header. Its name may sit wholly in the ustar prefix (Python writes long folder
  // names so) or come from a record; a sound checksum over no name at all is damage.
  const bool ustar = posix || std::memcmp(FTarHeader.Magic.value, "ustar\0", 6) == 0;
  if (FTarHeader.Name[0] == '\0' && !(ustar && FTarHeader.Tail.ustar.Prefix[0] != '\0') && !longName &&
      !(pax.HasPath && !pax.Path.empty()))
    throw EAbTarInvalid();
  const char flag = FTarHeader.LinkFlag;
  FCurrItemPreHdrs += 1;
  if (IsKnownEntryFlag(flag)) {
    if (!IsDatalessFlag(flag))
      FCurrItemSize = CheckedItemSize(pax.HasSize ? pax.Size : HeaderSize(FTarHeader));
    if (HasSparseExtension(FTarHeader)) {
      TAbTarHeaderRec ext;
      do {
        if (!ReadHeaderBlock(FStream, ext)) throw EAbTarInvalid();
        ++FCurrItemPreHdrs;
      } while (SparseBlockContinues(ext));
    }
  }
  FStream->Seek(start, soBeginning);
  return true;
}

bool TAbTarStreamHelper::FindFirstItem() {
  FEndBlocksMissing = false;
  FStream->Seek(0, soBeginning);
  return ScanToItem();
}

bool TAbTarStreamHelper::FindNextItem() {
  const int64_t headers = int64_t(AB_TAR_RECORDSIZE) * FCurrItemPreHdrs;
  const int64_t dataEnd = FStream->GetPosition() + headers + FCurrItemSize;
  FStream->Seek(headers + AlignToTarBlock(FCurrItemSize), soCurrent);
  // The entry found last is cut inside its data: nothing follows it, and it fails on its own
  // when extracted or tested. Only padding may be missing at an entry boundary.
  if (dataEnd > FStream->GetSize()) return false;
  return ScanToItem();
}

void TAbTarStreamHelper::ExtractItemData(TStream* AStream) {
  if (FCurrItemSize == 0) return;
  const int64_t headers = int64_t(AB_TAR_RECORDSIZE) * FCurrItemPreHdrs;
  FStream->Seek(headers, soCurrent);
  AStream->CopyFrom(FStream, FCurrItemSize);
  FStream->Seek(-(headers + FCurrItemSize), soCurrent);
}

bool TAbTarStreamHelper::SeekItem(int32_t Index) {
  bool found = FindFirstItem();
  for (int32_t moves = 0; found && moves < Index - 1; ++moves) found = FindNextItem();
  return found;
}

int32_t TAbTarStreamHelper::GetItemCount() {
  int32_t count = 0;
  bool found = FindFirstItem();
  while (found) {
    ++count;
    found = FindNextItem();
  }
  return count;
}

void TAbTarStreamHelper::WriteArchiveItem(TStream* AStream) {
  WriteArchiveItemSize(AStream, AStream->GetSize());
}

void TAbTarStreamHelper::WriteArchiveItemSize(TStream* AStream, int64_t Size) {
  if (Size == 0) return;
  FStream->CopyFrom(AStream, Size);
  const int64_t pad = AlignToTarBlock(Size) - Size;
  if (pad > 0) {
    const char zeros[AB_TAR_RECORDSIZE] = {};
    FStream->WriteBuffer(zeros, static_cast<int32_t>(pad));
  }
}

void TAbTarStreamHelper::WriteArchiveTail() {
  const char zeros[2 * AB_TAR_RECORDSIZE] = {};
  FStream->WriteBuffer(zeros, sizeof(zeros));
}

// ---------------------------------------------------------------------------------------------
// Detection

TAbArchiveType DetectTarStream(TStream* Stream) {
  const int64_t pos = Stream->GetPosition();
  TAbArchiveType result = atUnknown;
  try {
    TAbTarItem item;
    item.ReadHeadersFromStream(Stream);
    if (item.GetCheckSumGood()) result = atTar;
  } catch (const EReadError&) {
    result = atUnknown;
  } catch (const EAbTarException&) {
    result = atUnknown;
  }
  Stream->Seek(pos, soBeginning);
  return result;
}

bool IsEmptyTarStream(TStream* Stream) {
  // tar pads its output to whole records of 20 blocks; allow generous blocking factors.
  constexpr int64_t MaxEmptyTarSize = 1 << 20;
  const int64_t pos = Stream->GetPosition();
  const int64_t size = Stream->GetSize() - pos;
  bool result = size >= 2 * AB_TAR_RECORDSIZE && size <= MaxEmptyTarSize && size % AB_TAR_RECORDSIZE == 0;
  TAbTarHeaderRec block;
  for (int64_t done = 0; result && done < size; done += AB_TAR_RECORDSIZE)
    result = ReadBlock(Stream, block) && HeaderByteSum(block) == 0;
  Stream->Seek(pos, soBeginning);
  return result;
}

// ---------------------------------------------------------------------------------------------
// TAbTarArchive

TAbTarArchive::TAbTarArchive(const UnicodeString& FileName, uint16_t Mode)
    : TAbArchive(FileName, Mode) {
  InitTar();
}

TAbTarArchive::TAbTarArchive(TStream* aStream, const UnicodeString& aArchiveName)
    : TAbArchive(aStream, aArchiveName) {
  InitTar();
}

void TAbTarArchive::InitTar() {
  FArchFormat = V7_FORMAT;
  FArchReadOnly = false;
}

TAbTarItem* TAbTarArchive::GetTarItem(int32_t Index) const {
  return static_cast<TAbTarItem*>(FItemList->GetItem(Index));
}

std::unique_ptr<TAbArchiveItem> TAbTarArchive::CreateItem(const UnicodeString& FileName) {
  if (FArchReadOnly) throw EAbTarBadOp();
  auto item = std::make_unique<TAbTarItem>();
  item->SetFileName(FixName(FileName));
  item->SetDiskFileName(ExpandFileName(FileName));
  return item;
}

void TAbTarArchive::SaveArchive() {
  if (FArchReadOnly) throw EAbTarBadOp();
}

void TAbTarArchive::ResetRun() {
  // Reading once, the budget grows with the entries read so far.
  FLinkCopyBudget = Streaming() ? 0 : -1;
  FNameIndex.clear();
  FNameIndexBuilt = false;
  FRecords.clear();
  FRecordNames.clear();
  FUmask = -1;
  FEndBlocksMissing = false;
  FCurrentOrdinal = 0;
  FCurrentStreamed.reset();
  FSourceItem.reset();
  FKeptItems.clear();
  FRereadBytes = 0;
  FReadDamage = nullptr;
}

void TAbTarArchive::LoadArchive() {
  FStreaming = FReadOnce;
  ResetRun();
  if (FStreaming) {
    // The entries are read as they are visited.
    FItemList->Clear();
    FArchFormat = V7_FORMAT;
    FArchReadOnly = false;
    if (!Pipe()) FInputSize = FStream->GetSize();
    FIsDirty = false;
    return;
  }
  TReadAheadStream in(FStream);
  TAbTarStreamHelper helper(&in);
  const int64_t size = in.GetSize();
  bool found = false;
  try {
    found = size > 0 && helper.FindFirstItem();
  } catch (const std::exception&) {
    throw EAbTarBadOp();
  }
  FArchFormat = found ? UNKNOWN_FORMAT : V7_FORMAT;
  while (found && in.GetPosition() < size) {
    try {
      auto item = std::make_unique<TAbTarItem>();
      item->SetStreamPosition(in.GetPosition());
      item->ReadHeadersFromStream(&in, true);
      if (item->GetItemReadOnly()) FArchReadOnly = true;
      if (item->GetItemType() != UNKNOWN_ITEM) {
        if (item->GetArchiveFormat() > FArchFormat) FArchFormat = item->GetArchiveFormat();
        item->SetAction(aaNone);
        FItemList->Add(std::move(item));
      } else if (FOnConfirmProcessItem) {
        bool confirm = true;
        DoConfirmProcessItem(item.get(), ptFoundUnhandled, confirm);
      }
      bool abort = false;
      const int64_t pos = in.GetPosition();
      DoArchiveProgress(static_cast<uint8_t>(pos * 100 / size), abort);
      if (abort) {
        FStatus = asInvalid;
        throw EAbUserAbort();
      }
      found = helper.FindNextItem();
    } catch (const std::exception&) {
      throw EAbTarBadOp();
    }
  }
  FEndBlocksMissing = helper.GetEndBlocksMissing();
  for (TAbArchiveItem* it : *FItemList) {
    auto* t = static_cast<TAbTarItem*>(it);
    t->SetArchiveFormat(FArchFormat);
    t->SetItemReadOnly(FArchReadOnly);
  }
  bool ignored = false;
  DoArchiveProgress(100, ignored);
  FIsDirty = false;
}

void TAbTarArchive::LoadTarDecodedBefore(std::exception_ptr Damage) {
  if (!Damage) {
    TAbTarArchive::LoadArchive();
    return;
  }
  try {
    TAbTarArchive::LoadArchive();
  } catch (const EAbTarException&) {
    // the decoded part ends inside an entry's headers; the entries before it stay
  }
  // Where the decoded part ended says nothing once decoding itself failed.
  FEndBlocksMissing = false;
  std::rethrow_exception(Damage);
}

void TAbTarArchive::VisitItems(const std::function<void(int32_t Index)>& Visit) {
  if (!Streaming()) {
    TAbArchive::VisitItems(Visit);
    return;
  }
  ResetRun();
  FItemList->Clear();
  // A pipe is read as it comes (kept from a mark while headers are read twice); a file through a
  // read-ahead window, for the headers and the data alike.
  auto* pipe = Pipe();
  std::unique_ptr<TReadAheadStream> window;
  if (!pipe) window = std::make_unique<TReadAheadStream>(FStream);
  TStream* in = pipe ? static_cast<TStream*>(pipe) : window.get();
  TAbTarStreamHelper helper(in);
  struct TRestore {
    TAbTarArchive& A;
    TStream* Own;
    ~TRestore() {
      A.FStream = Own;
      A.FVisitHelper = nullptr;
      A.FVisitStream = nullptr;
      A.FVisitPipe = nullptr;
      A.FCurrentAhead.reset();
    }
  } restore{*this, FStream};
  FStream = in;
  FVisitHelper = &helper;
  FVisitStream = in;
  FVisitPipe = pipe;
  FAheadStopped = false;
  const int64_t size = pipe ? -1 : in->GetSize();
  auto mark = [&] {
    if (pipe) pipe->Mark();
  };
  // Inside a catch: the decoder's own error stays what it is; anything else is the tar's damage.
  auto damage = [&] {
    FEndBlocksMissing = false;
    FReadDamage = pipe && pipe->GetError() ? std::current_exception() : std::make_exception_ptr(EAbTarBadOp());
    std::rethrow_exception(FReadDamage);
  };
  bool found = false;
  mark();
  try {
    found = (pipe || size > 0) && helper.FindFirstItem();
  } catch (...) {
    damage();
  }
  FArchFormat = found ? UNKNOWN_FORMAT : V7_FORMAT;
  while (found) {
    if (FAhead) {
      // Entries read ahead take their turns first; the stream stands after the last of them.
      if (FAhead->GetCount() == 0 && !FAheadStopped) ReadAhead();
      if (FAhead->GetCount() > 0) {
        FCurrentAhead = FAhead->TakeFront();
        FCurrentAhead->Done = FCurrentAhead->DoneAtStart;
        struct TTurnEnd {
          TAbTarArchive& A;
          ~TTurnEnd() {
            // A worker may still write its file when the turn did not take it.
            A.FCurrentAhead->Cancelled.store(true, std::memory_order_relaxed);
            if (A.FAhead) {
              A.FAhead->WaitFor(*A.FCurrentAhead);
              A.FAhead->Retire(std::move(A.FCurrentAhead), TOwnedFd());
            }
            A.FCurrentAhead.reset();
          }
        } turnEnd{*this};
        VisitEntry(std::move(FCurrentAhead->Item), Visit);
        continue;
      }
      // The entry here goes at its turn, read as it comes.
      FAheadStopped = false;
      try {
        mark();
        found = helper.FindItemHere();
      } catch (...) {
        damage();
      }
      if (!found) break;
    }
    const int64_t start = in->GetPosition();
    const int64_t dataStart = start + int64_t(AB_TAR_RECORDSIZE) * helper.GetCurrItemPreHdrs();
    const int64_t dataEnd = dataStart + helper.GetCurrItemSize();
    std::unique_ptr<TAbTarItem> item = std::move(FSpareItem);
    if (item)
      item->Reset();
    else
      item = std::make_unique<TAbTarItem>();
    item->SetStreamPosition(start);
    try {
      item->ReadHeadersFromStream(in, true);
      in->Seek(dataStart, soBeginning);
    } catch (...) {
      damage();
    }
    if (pipe) pipe->Release();
    if (item->GetItemReadOnly()) FArchReadOnly = true;
    if (item->GetItemType() != UNKNOWN_ITEM) {
      if (item->GetArchiveFormat() > FArchFormat) FArchFormat = item->GetArchiveFormat();
      item->SetArchiveFormat(FArchFormat);
      VisitEntry(std::move(item), Visit);
    } else if (FOnConfirmProcessItem) {
      bool confirm = true;
      DoConfirmProcessItem(item.get(), ptFoundUnhandled, confirm);
    }
    try {
      // An entry cut inside its data is the last: it failed on its own when it was read.
      const int64_t reached = in->Seek(dataStart + AlignToTarBlock(helper.GetCurrItemSize()), soBeginning);
      if ((pipe ? reached : std::min(reached, size)) < dataEnd) break;
      if (FAhead) continue;
      mark();
      found = helper.FindItemHere();
    } catch (...) {
      damage();
    }
  }
  FEndBlocksMissing = helper.GetEndBlocksMissing();
  try {
    // The decoder checks what follows the tar (its own end, a CRC) only when read to the end.
    if (pipe) {
      pipe->Release();
      pipe->Seek(std::numeric_limits<int64_t>::max(), soBeginning);
    }
  } catch (...) {
    damage();
  }
}

void TAbTarArchive::VisitEntry(std::unique_ptr<TAbTarItem> Item, const std::function<void(int32_t Index)>& Visit) {
  Item->SetAction(aaNone);
  if (Item->GetLinkFlag() != AB_TAR_LF_LINK) FLinkCopyBudget += Item->GetUncompressedSize();
  FCurrentOrdinal = static_cast<int32_t>(FRecords.size());
  RecordEntry(*Item);
  FCurrentStreamed = std::move(Item);
  FItemList->Add(FCurrentStreamed.get());
  struct TDone {
    TAbTarArchive& A;
    ~TDone() {
      A.FItemList->Delete(0);
      A.FCurrentItem = nullptr;
      if (A.FCurrentStreamed->GetLinkFlag() == AB_TAR_LF_SYMLINK || A.FVisitDeferredSymlink)
        A.FKeptItems.push_back(std::move(A.FCurrentStreamed));
      else
        A.FSpareItem = std::move(A.FCurrentStreamed);
      A.FVisitDeferredSymlink = false;
    }
  } done{*this};
  Visit(0);
}

int64_t TAbTarArchive::DoneMeasure() const {
  if (auto* pipe = FStream == FVisitStream ? FVisitPipe : Pipe()) return pipe->GetSourcePosition();
  return FStream->GetPosition();
}

bool TAbTarArchive::ReadAhead() {
  TStream* in = FStream;
  auto* pipe = Pipe();
  const int64_t start = in->GetPosition();
  if (pipe) pipe->Mark();
  auto notAhead = [&] {
    // Its turn reads it as it comes, and meets whatever stopped it here in its place.
    FAheadStopped = true;
    try {
      in->Seek(start, soBeginning);
    } catch (const std::exception&) {
    }
    return false;
  };
  try {
    TAbTarStreamHelper& helper = *FVisitHelper;
    if (!helper.FindItemHere()) return notAhead();
    const int64_t stored = helper.GetCurrItemSize();
    if (stored > TAbTarAhead::MaxData) return notAhead();
    auto e = std::make_unique<TAbTarAheadEntry>();
    e->Item = std::make_unique<TAbTarItem>();
    TAbTarItem& item = *e->Item;
    item.SetStreamPosition(start);
    item.ReadHeadersFromStream(in);
    if (item.GetItemType() == UNKNOWN_ITEM || item.GetSparseKind() != TAbTarSparseKind::None ||
        item.GetDataSize() > stored)
      return notAhead();
    e->DataStart = start + int64_t(AB_TAR_RECORDSIZE) * helper.GetCurrItemPreHdrs();
    in->Seek(e->DataStart, soBeginning);
    e->DoneAtStart = DoneMeasure();
    e->Size = item.GetDataSize();
    if (FAhead->ReadsSource()) {
      // Read later, where it is written (AheadSelected); a file's size tells it is all there.
      e->FromFile = e->Size > 0;
      e->DoneAtEnd = e->DataStart + e->Size;
    } else {
      e->Data = FAhead->NewData(static_cast<size_t>(e->Size));
      if (!e->Data.empty() && in->Read(e->Data.data(), static_cast<int32_t>(e->Data.size())) !=
                                  static_cast<int32_t>(e->Data.size()))
        return notAhead();
      e->DoneAtEnd = DoneMeasure();
    }
    // What follows, up to the next header, must be there too: a cut there ends the archive.
    const int64_t next = e->DataStart + AlignToTarBlock(stored);
    const int64_t reached = in->Seek(next, soBeginning);
    if (reached < e->DataStart + stored || (!pipe && e->DataStart + stored > in->GetSize())) return notAhead();
    if (pipe) pipe->Release();
    if (item.GetItemReadOnly()) FArchReadOnly = true;
    if (item.GetArchiveFormat() > FArchFormat) FArchFormat = item.GetArchiveFormat();
    item.SetArchiveFormat(FArchFormat);
    // After the entries queued, or after the visited one (recorded already).
    e->Position = FAhead->GetCount() > 0 ? FAhead->GetEnd() : static_cast<int32_t>(FRecords.size());
    FAhead->Add(std::move(e));
    return true;
  } catch (const std::exception&) {
    return notAhead();
  }
}

bool TAbTarArchive::BeginAhead() {
  FAhead.reset();
  if (!FWriteAhead || !Streaming() || FThreads <= 1) return false;
  int source = -1;
#ifndef _WIN32
  if (auto* file = dynamic_cast<TFileStream*>(FStream)) source = file->GetHandle();
#endif
  FAhead = std::make_unique<TAbTarAhead>(FThreads, source);
  return true;
}

void TAbTarArchive::EndAhead() {
  FCurrentAhead.reset();
  FAhead.reset();
}

const TAbAheadPlace* TAbTarArchive::AheadPlaceOf(const TAbArchiveItem* Item) {
  if (!FCurrentAhead || !FCurrentAhead->Place.Folder || Item != FCurrentStreamed.get()) return nullptr;
  return &FCurrentAhead->Place;
}

bool TAbTarArchive::AheadHasRoom(int32_t Distance) { return FAhead && FAhead->HasRoom(Distance); }

int32_t TAbTarArchive::AheadPosition(int32_t Index) { return Streaming() ? FCurrentOrdinal : Index; }

TAbArchiveItem* TAbTarArchive::AheadItem(int32_t Position) {
  if (!Streaming()) return TAbArchive::AheadItem(Position);
  if (FCurrentStreamed && Position == FCurrentOrdinal) return FCurrentStreamed.get();
  if (!FAhead) return nullptr;
  if (TAbTarAheadEntry* e = FAhead->Find(Position)) return e->Item.get();
  // Only past an entry read ahead does the stream stand where the next one starts.
  if (!FCurrentAhead || FAheadStopped || !FVisitHelper) return nullptr;
  const int32_t end = FAhead->GetCount() > 0 ? FAhead->GetEnd() : static_cast<int32_t>(FRecords.size());
  if (Position != end || !ReadAhead()) return nullptr;
  return FAhead->Find(Position)->Item.get();
}

void TAbTarArchive::AheadSelected(int32_t Position) {
  TAbTarAheadEntry* e = FAhead ? FAhead->Find(Position) : nullptr;
  if (!e) {
    // The visited entry: its name comes before those placed after it.
    TAbAheadPlace none;
    if (FCurrentStreamed && Position == FCurrentOrdinal) PlaceOutputAhead(FCurrentStreamed.get(), false, none);
    return;
  }
  const TAbTarItem& item = *e->Item;
  // Only plain files are written ahead; every other entry is done at its turn, as it names a
  // file that the entries after it must not take for a folder.
  const char flag = item.GetLinkFlag();
  const bool plain = item.GetItemType() == SUPPORTED_ITEM && !item.GetIsDirectory() &&
                     (flag == AB_TAR_LF_NORMAL || flag == AB_TAR_LF_OLDNORMAL);
  if (plain && FAhead->TakesFiles() && PlaceOutputAhead(e->Item.get(), true, e->Place)) {
    e->Mode = PermissionsOf(item);
    e->Time = item.GetModTime();
    FAhead->Write(*e);
    return;
  }
  TAbAheadPlace none;
  PlaceOutputAhead(e->Item.get(), false, none);
  // Written at its turn: its data is read now, by offset, leaving the stream where it stands.
  if (e->FromFile) FAhead->ReadData(*e);
}

uint8_t TAbTarArchive::VisitProgress(int32_t Index) {
  if (!Streaming()) return TAbArchive::VisitProgress(Index);
  // Read ahead, the entry reports where a serial run would stand after its turn.
  const int64_t done = FCurrentAhead ? FCurrentAhead->Done : DoneMeasure();
  return FInputSize > 0 ? static_cast<uint8_t>(std::min<int64_t>(100, done * 100 / FInputSize)) : 0;
}

TAbTarItem* TAbTarArchive::ExtractableItem(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EListError(U("List index out of bounds (") + IntToStr(Index) + U(")"));
  TAbTarItem* item = GetTarItem(Index);
  switch (item->GetItemType()) {
    case UNKNOWN_ITEM:
      throw EAbTarBadOp();
    case UNSUPPORTED_ITEM:
      // A name that fills the field may have been cut short, unless a record gave it whole.
      if (!item->GetNameComplete()) throw EAbTarBadOp();
      // The rest of a file begun in an earlier volume: on its own it would be a partial file.
      if (item->GetLinkFlag() == AB_TAR_LF_MULTIVOL)
        throw EAbEntryNotWritten(U("not extracted: the file is continued from another volume"));
      break;
    case SUPPORTED_ITEM:
      break;
  }
  return item;
}

void TAbTarArchive::RecordEntry(const TAbTarItem& Item) {
  TEntryRecord r{Item.GetStreamPosition(), Item.GetLinkFlag() == AB_TAR_LF_LINK,
                 Item.GetDataSize() > 0 || Item.GetSparseKind() != TAbTarSparseKind::None, {}, 0, 0};
  if (r.IsLink) {
    r.LinkName = Item.GetLinkName();
    StripLeadingSlashes(r.LinkName);
  }
  const char flag = Item.GetLinkFlag();
  if (flag == AB_TAR_LF_SYMLINK || flag == AB_TAR_LF_CHR || flag == AB_TAR_LF_BLK || flag == AB_TAR_LF_FIFO)
    r.NodeFlag = flag;
  if (flag == AB_TAR_LF_SYMLINK) r.LinkName = Item.GetLinkName();
  // Most archives hold no hard link: the index of names is built at the first one that is
  // followed, and kept up from then on.
  if (FNameIndexBuilt) {
    FNameIndex[Item.GetFileName()].push_back(static_cast<int32_t>(FRecords.size()));
  } else {
    r.NameAt = FRecordNames.size();
    r.NameLength = Item.GetFileName().size();
    FRecordNames += Item.GetFileName();
  }
  FRecords.push_back(std::move(r));
}

int32_t TAbTarArchive::DataSourceOrdinal(int32_t Ordinal, bool* TargetFound) {
  if (TargetFound) *TargetFound = false;
  if (!Streaming() && FRecords.empty())
    for (int32_t i = 0; i < GetCount(); ++i) RecordEntry(*GetTarItem(i));
  if (Ordinal < 0 || Ordinal >= static_cast<int32_t>(FRecords.size()) || !FRecords[Ordinal].IsLink) return Ordinal;
  // Follow the link to the newest earlier entry of that name. Links only point backwards, so a
  // chain ends; a hostile one is cut short rather than followed through the whole archive.
  constexpr int MaxChain = 64;
  if (!FNameIndexBuilt) {
    for (size_t i = 0; i < FRecords.size(); ++i)
      FNameIndex[FRecordNames.substr(FRecords[i].NameAt, FRecords[i].NameLength)].push_back(static_cast<int32_t>(i));
    UnicodeString().swap(FRecordNames);
    FNameIndexBuilt = true;
  }
  int32_t current = Ordinal;
  for (int step = 0; step < MaxChain; ++step) {
    auto it = FNameIndex.find(FRecords[current].LinkName);
    if (it == FNameIndex.end()) return Ordinal;
    auto pos = std::lower_bound(it->second.begin(), it->second.end(), current);
    if (pos == it->second.begin()) return Ordinal;
    current = *(pos - 1);
    const TEntryRecord& cand = FRecords[current];
    if (!cand.IsLink) {
      if (TargetFound) *TargetFound = true;
      return cand.HasData || cand.NodeFlag ? current : Ordinal;
    }
  }
  return Ordinal;
}

bool TAbTarArchive::LinkHasSource(int32_t Index) {
  const int32_t own = OrdinalOf(Index);
  bool found = false;
  DataSourceOrdinal(own, &found);
  return found || (own >= 0 && own < static_cast<int32_t>(FRecords.size()) && FRecords[own].HasData);
}

const TAbTarItem* TAbTarArchive::ItemAtOrdinal(int32_t Ordinal) {
  if (!Streaming()) return GetTarItem(Ordinal);
  if (Ordinal == FCurrentOrdinal) return FCurrentStreamed.get();
  // An earlier entry: read its headers again. Through a pipe that runs the decoder from the
  // start, so the work such links may add is bounded by the work of the run so far.
  // Read ahead, the stream stands further on than it would at this turn.
  const int64_t here = FCurrentAhead ? FCurrentAhead->DataStart : FStream->GetPosition();
  const int64_t position = FRecords[Ordinal].Position;
  if (FSourceItem && FSourceItem->GetStreamPosition() == position) return FSourceItem.get();
  if (Pipe()) {
    if (FRereadBytes > here)
      throw EAbEntryNotWritten(U("hard link not extracted: its target lies too far back in the compressed stream"));
    FRereadBytes += here;
  }
  FSourceItem = std::make_unique<TAbTarItem>();
  FSourceItem->SetStreamPosition(position);
  FStream->Seek(position, soBeginning);
  FSourceItem->ReadHeadersFromStream(FStream);
  return FSourceItem.get();
}

void TAbTarArchive::ExtractItemToStreamAt(int32_t Index, TStream* aStream) {
  ExtractableItem(Index);
  if (FCurrentAhead) {
    AheadTurn([&] { ExtractItemDataTo(Index, aStream); });
    return;
  }
  ExtractItemDataTo(Index, aStream);
}

void TAbTarArchive::AheadTurn(const std::function<void()>& Work) {
  // The stream stands after the entries read ahead: a turn that reads it (a hard link's data
  // from an earlier entry) puts it back, and reports where that read ended, as a serial run.
  const int64_t ahead = FStream->GetPosition();
  try {
    Work();
  } catch (...) {
    if (FStream->GetPosition() != ahead) {
      FCurrentAhead->Done = DoneMeasure();
      FStream->Seek(ahead, soBeginning);
    }
    throw;
  }
  if (FStream->GetPosition() != ahead) {
    FCurrentAhead->Done = DoneMeasure();
    FStream->Seek(ahead, soBeginning);
  }
}

void TAbTarArchive::ExtractItemDataTo(int32_t Index, TStream* aStream) {
  const TAbTarItem* source = DataSourceOf(Index);
  if (FCurrentAhead && source == FCurrentStreamed.get() && !FCurrentAhead->FromFile) {
    // Its data was read ahead, in one piece: one write, as the window gives it in a serial run.
    const TAbTarAheadData& data = FCurrentAhead->Data;
    if (!data.empty()) aStream->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    FCurrentAhead->Done = FCurrentAhead->DoneAtEnd;
    return;
  }
  const int64_t size = source->GetDataSize();
  FStream->Seek(source->GetStreamPosition() + int64_t(AB_TAR_RECORDSIZE) * source->GetFileHeaderCount(),
                soBeginning);
  if (source->GetSparseKind() != TAbTarSparseKind::None)
    ExtractSparseData(*source, aStream);
  else if (size > 0) {
    // Streamed from a file, the data is in the read-ahead window already.
    auto* window = FStream == FVisitStream ? (FVisitPipe ? nullptr : static_cast<TReadAheadStream*>(FStream))
                                           : dynamic_cast<TReadAheadStream*>(FStream);
    if (window)
      window->CopyTo(aStream, size);
    else
      aStream->CopyFrom(FStream, size);
  }
}

void TAbTarArchive::ExtractSparseData(const TAbTarItem& Source, TStream* aStream) {
  // The archive stream stands at the entry's data.
  int64_t stored = Source.GetDataSize();
  const int64_t realSize = Source.GetUncompressedSize();
  std::vector<TAbTarSparseChunk> map = Source.GetSparseMap();
  if (Source.GetSparseKind() == TAbTarSparseKind::PaxData) {
    // Decimal lines: the number of pieces, then offset and size of each; padded to a block.
    std::vector<int64_t> numbers;
    int64_t want = -1, consumed = 0, value = 0;
    bool inNumber = false;
    char block[AB_TAR_RECORDSIZE];
    while (want < 0 || static_cast<int64_t>(numbers.size()) < 1 + 2 * want) {
      if (consumed + AB_TAR_RECORDSIZE > stored) throw EAbTarInvalid();
      FStream->ReadBuffer(block, AB_TAR_RECORDSIZE);
      consumed += AB_TAR_RECORDSIZE;
      for (char c : block) {
        if (want >= 0 && static_cast<int64_t>(numbers.size()) >= 1 + 2 * want) break;
        if (c >= '0' && c <= '9') {
          if (value > (AB_TAR_MAXITEMSIZE - (c - '0')) / 10) throw EAbTarInvalid();
          value = value * 10 + (c - '0');
          inNumber = true;
        } else if (c == '\n' && inNumber) {
          numbers.push_back(value);
          if (numbers.size() == 1) {
            want = value;
            // Every piece takes at least four bytes of map; more than the data holds is damage.
            if (want > stored / 4) throw EAbTarInvalid();
          }
          value = 0;
          inNumber = false;
        } else {
          throw EAbTarInvalid();
        }
      }
    }
    for (int64_t i = 0; i < want; ++i) map.push_back({numbers[1 + 2 * i], numbers[2 + 2 * i]});
    stored -= consumed;
  }
  // Pieces in order, inside the file, together no more than what is stored.
  int64_t end = 0, total = 0;
  for (const TAbTarSparseChunk& c : map) {
    if (c.Offset < end || c.Size < 0 || c.Size > AB_TAR_MAXITEMSIZE || c.Offset > realSize - c.Size)
      throw EAbTarInvalid();
    end = c.Offset + c.Size;
    total += c.Size;
    if (total > stored) throw EAbTarInvalid();
  }
  const int64_t base = aStream->GetPosition();
  int64_t written = 0;
  for (const TAbTarSparseChunk& c : map) {
    if (c.Size == 0) continue;  // GNU tar ends the map with an empty piece at the file's end
    aStream->Seek(base + c.Offset, soBeginning);
    aStream->CopyFrom(FStream, c.Size);
    written = c.Offset + c.Size;
  }
  if (realSize > written) {
    // A trailing hole: one zero byte at the end gives the file its size.
    const uint8_t zero = 0;
    aStream->Seek(base + realSize - 1, soBeginning);
    aStream->WriteBuffer(&zero, 1);
  }
}

void TAbTarArchive::ExtractItemAt(int32_t Index, const UnicodeString& NewName) {
  TAbTarItem* item = ExtractableItem(Index);
  const TAbFileTime time{item->GetModTime(), 0};
  if (item->GetIsDirectory()) {
    MakeOutputFolder(NewName, static_cast<int32_t>(PermissionsOf(*item)), &time);
    return;
  }
  switch (item->GetLinkFlag()) {
    case AB_TAR_LF_SYMLINK:
      DeferOutputSymlink(NewName, ToSysPath(item->GetLinkName()));
      return;
    case AB_TAR_LF_CHR:
    case AB_TAR_LF_BLK:
    case AB_TAR_LF_FIFO:
      throw EAbEntryNotWritten(U("a device or FIFO is not extracted"));
    case AB_TAR_LF_VOLHDR:
      // A volume's label (tar -V) names no file; GNU tar and bsdtar write nothing for it.
      return;
    case AB_TAR_LF_LINK: {
      UnicodeString target = item->GetLinkName();
      StripLeadingSlashes(target);
      if (LinkOutputTo(NewName, target)) return;
      // The target was not written in this run: its data is copied, within a budget, so that
      // a small archive of many links to one large file cannot fill the disk.
      if (FLinkCopyBudget < 0 && !Streaming()) {
        FLinkCopyBudget = 0;
        for (int32_t i = 0; i < GetCount(); ++i)
          if (GetTarItem(i)->GetLinkFlag() != AB_TAR_LF_LINK)
            FLinkCopyBudget += GetTarItem(i)->GetUncompressedSize();
      }
      // A link to a name no earlier entry has would be an empty file: GNU tar fails it too.
      if (!LinkHasSource(Index))
        throw EAbEntryNotWritten(U("hard link not extracted: no earlier entry is named ") + target);
      // A hard link to a symbolic link, device or FIFO is that node again (an empty file took its
      // place): the symbolic link is made again, as GNU tar and bsdtar make it, and checked as
      // one; a device or FIFO is refused as it was. Its record says so: nothing is read again.
      const int32_t node = DataSourceOrdinal(OrdinalOf(Index));
      if (node >= 0 && node < static_cast<int32_t>(FRecords.size()) && FRecords[node].NodeFlag) {
        if (FRecords[node].NodeFlag != AB_TAR_LF_SYMLINK)
          throw EAbEntryNotWritten(U("a device or FIFO is not extracted"));
        DeferOutputSymlink(NewName, ToSysPath(FRecords[node].LinkName));
        FVisitDeferredSymlink = true;
        return;
      }
      int64_t size = 0;
      auto sourceSize = [&] { size = DataSourceOf(Index)->GetUncompressedSize(); };
      if (FCurrentAhead)
        AheadTurn(sourceSize);
      else
        sourceSize();
      if (size > FLinkCopyBudget)
        throw EAbEntryNotWritten(U("hard link not extracted: its copies would exceed the archive's size"));
      FLinkCopyBudget -= size;
      break;
    }
    default:
      break;
  }
  if (FCurrentAhead && FCurrentAhead->Place.Folder) {
    TAbTarAheadEntry& e = *FCurrentAhead;
    FAhead->WaitFor(e);
    // Its file was written ahead, for the name its turn gave: published now, or its write's
    // failure reported now. Without a file (the folder took none) it is written here.
    if (e.File && e.Place.UseName == NewName) {
      std::unique_ptr<TAbOutputFile> out = AdoptOutputFile(NewName, std::move(e.File));
      if (e.Size > 0) out->Written();
      if (e.Error) std::rethrow_exception(e.Error);
      e.Done = e.DoneAtEnd;
      out->DeferClose();
      out->Commit();
      FAhead->Retire(nullptr, out->TakeDescriptor());
      return;
    }
  }
  std::unique_ptr<TAbOutputFile> out = WriteOutputFile(Index, NewName);
  out->SetPermissions(PermissionsOf(*item));
  out->SetTime(time);
  if (FAhead) out->DeferClose();
  out->Commit();
  if (FAhead) FAhead->Retire(nullptr, out->TakeDescriptor());
}

std::unique_ptr<TAbOutputFile> TAbTarArchive::WriteOutputFile(int32_t Index, const UnicodeString& NewName) {
  std::unique_ptr<TAbOutputFile> out = OpenOutputFile(NewName);
  try {
    ExtractItemToStreamAt(Index, out->GetStream());
  } catch (const EAbUserAbort&) {
    FStatus = asInvalid;
    throw;
  }
  return out;
}

uint32_t TAbTarArchive::PermissionsOf(const TAbTarItem& Item) {
  if (FUmask < 0) FUmask = static_cast<int32_t>(CurrentUmask());
  return Item.GetMode() & 0777 & ~static_cast<uint32_t>(FUmask);
}

void TAbTarArchive::TestItemAt(int32_t Index) {
  TAbTarItem* item = GetTarItem(Index);
  if (Streaming()) {
    // The headers were checked as they were read; the data must all be there.
    const int64_t end = item->GetStreamPosition() + int64_t(AB_TAR_RECORDSIZE) * item->GetFileHeaderCount() +
                        item->GetDataSize();
    const int64_t reached = FStream->Seek(end, soBeginning);
    if (reached < end || (!Pipe() && end > FStream->GetSize())) throw EAbTarInvalid();
    return;
  }
  FStream->Seek(item->GetStreamPosition(), soBeginning);
  if (DetectTarStream(FStream) != atTar) throw EAbTarInvalid();
  // The headers alone say nothing of the data; an archive cut inside it fails here too.
  const int64_t end = item->GetStreamPosition() +
                      int64_t(AB_TAR_RECORDSIZE) * item->GetFileHeaderCount() + item->GetDataSize();
  if (end > FStream->GetSize()) throw EAbTarInvalid();
}

UnicodeString TAbTarArchive::FixName(const UnicodeString& Value) const {
  UnicodeString s = Value;
  ToBackslashes(s);
  // Names are stored relative and with forward slashes.
  StripDrive(s);
  while (!s.empty() && (s[0] == u'/' || s[0] == u'\\')) s.erase(0, 1);
  if (FStoreOptions.Contains(soStripPath)) s = ExtractFileName(s);
  if (FStoreOptions.Contains(soRemoveDots)) RemoveLeadingDotDots(s);
  ToForwardSlashes(s);
  return s;
}

// ---------------------------------------------------------------------------------------------
// TAbCompressedTarArchive

TAbCompressedTarArchive::TAbCompressedTarArchive(const UnicodeString& FileName, uint16_t Mode)
    : TAbTarArchive(FileName, Mode) {
  InitViews();
}

TAbCompressedTarArchive::TAbCompressedTarArchive(TStream* aStream, const UnicodeString& aArchiveName)
    : TAbTarArchive(aStream, aArchiveName) {
  InitViews();
}

void TAbCompressedTarArchive::InitViews() {
  FFileStream = FStream;
  FFileList = FItemList;
  FTarStream = std::make_unique<TAbVirtualMemoryStream>();
  FTarList = std::make_unique<TAbArchiveList>(true);
}

TAbCompressedTarArchive::~TAbCompressedTarArchive() { SwitchToFile(); }

void TAbCompressedTarArchive::SwitchToFile() {
  FStream = FFileStream;
  FItemList = FFileList;
  FInTarView = false;
}

void TAbCompressedTarArchive::SwitchToTar() {
  FStream = FPipe ? static_cast<TStream*>(FPipe.get()) : FTarStream.get();
  FItemList = FTarList.get();
  FInTarView = true;
}

void TAbCompressedTarArchive::LoadTarView(const std::function<void(TStream* Tar)>& Decode) {
  FPipe.reset();
  if (FReadOnce) {
    // Decoded as the entries are visited, on a thread of its own, and no copy of the tar. With one
    // thread it runs only while the reader waits (one core); with more, ahead of the reader.
    FPipe = std::make_unique<TAbPipeStream>(Decode, [this] { return FFileStream->GetPosition(); }, FThreads <= 1);
    FInputSize = FFileStream->GetSize();
    SwitchToTar();
    TAbTarArchive::LoadArchive();
    return;
  }
  FTarStream->SetSwapFileDirectory(FTempDir);
  FTarStream->SetSize(0);
  FTarStream->SetPosition(0);
  std::exception_ptr damage;
  try {
    Decode(FTarStream.get());
  } catch (const std::exception&) {
    damage = std::current_exception();
  }
  SwitchToTar();
  LoadTarDecodedBefore(damage);
}

void TAbCompressedTarArchive::LoadNamelessContent(const char16_t* TarExtensions,
                                                  std::unique_ptr<TAbArchiveItem> Item) {
  // Load may run again (the components reload when tar handling changes): start afresh.
  FFileList->Clear();
  FTarList->Clear();
  if (FFileStream->GetSize() == 0) return;
  if (IsTarMode()) {
    LoadTarView([this](TStream* Tar) { DecodeContent(Tar); });
  } else {
    SwitchToFile();
    Item->SetAction(aaNone);
    UnicodeString name = ExtractFileName(FArchiveName);
    if (!name.empty()) {
      const UnicodeString ext = ExtractFileExt(name);
      bool tarExt = false;
      const std::u16string_view exts(TarExtensions);
      for (size_t start = 0; start < exts.size() && !ext.empty();) {
        size_t stop = exts.find(u';', start);
        if (stop == std::u16string_view::npos) stop = exts.size();
        tarExt = tarExt || SameTextAscii(ext, UnicodeString(exts.substr(start, stop - start)));
        start = stop + 1;
      }
      name = ChangeFileExt(name, tarExt ? u".tar" : u"");
    }
    // Also "x.bz2" stripped to nothing: an empty name would be the target folder itself.
    if (name.empty()) name = U("unknown");
    Item->SetFileName(name);
    Item->SetDiskFileName(name);
    FItemList->Add(std::move(Item));
  }
  bool abort = false;
  DoArchiveProgress(100, abort);
  FIsDirty = false;
}

void TAbCompressedTarArchive::ExtractFileViewEntry(int32_t Index, const UnicodeString& NewName,
                                                   const std::function<void(TAbOutputFile&)>& Finish) {
  std::unique_ptr<TAbOutputFile> out = WriteOutputFile(Index, NewName);
  Finish(*out);
  out->Commit();
}

std::unique_ptr<TAbArchiveItem> TAbCompressedTarArchive::CreateItem(const UnicodeString& FileName) {
  if (IsTarMode()) {
    SwitchToTar();
    return TAbTarArchive::CreateItem(FileName);
  }
  return CreateFileViewItem(FileName);
}

void TAbCompressedTarArchive::ExtractItemAt(int32_t Index, const UnicodeString& NewName) {
  if (IsTarMode()) {
    SwitchToTar();
    TAbTarArchive::ExtractItemAt(Index, NewName);
    return;
  }
  SwitchToFile();
  ExtractContentTo(Index, NewName);
}

void TAbCompressedTarArchive::ExtractItemToStreamAt(int32_t Index, TStream* aStream) {
  if (IsTarMode()) {
    SwitchToTar();
    TAbTarArchive::ExtractItemToStreamAt(Index, aStream);
    return;
  }
  SwitchToFile();
  DecodeContent(aStream);
}

void TAbCompressedTarArchive::TestItemAt(int32_t Index) {
  if (IsTarMode()) {
    SwitchToTar();
    TAbTarArchive::TestItemAt(Index);
    return;
  }
  SwitchToFile();
  TestContent();
}

void TAbCompressedTarArchive::ExtractContentTo(int32_t Index, const UnicodeString& NewName) {
  ExtractFileViewEntry(Index, NewName, [](TAbOutputFile&) {});
}

void TAbCompressedTarArchive::SetTarAutoHandle(bool Value) {
  if (Value)
    SwitchToTar();
  else
    SwitchToFile();
  FTarAutoHandle = Value;
}

void TAbCompressedTarArchive::DoSpanningMediaRequest(TObject*, int32_t, UnicodeString&, bool& Abort) {
  Abort = false;
}
