// Gzip members (RFC 1952): header, trailer, item, stream helper, recognition, and the gzip
// archive with its two views.
#include "AbGzTyp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AbBitBkt.h"
#include "AbCharset.h"
#include "AbDfBase.h"
#include "AbDfDec.h"
#include "AbDfPar.h"
#include "AbOutput.h"
#include "AbUtils.h"
#include "AbWorkers.h"

namespace {

// Longest name or comment kept from a header; gzip's own limit on names is far below it.
constexpr size_t MaxHeaderText = 65535;

// Flag bits RFC 1952 reserves; gzip refuses a member that sets any of them.
constexpr uint8_t ReservedFlags = 0xE0;

// B must hold at least AbGzHeaderSize bytes. Nothing is validated here; callers pass the result to
// CheckGzHeader.
void DecodeHeader(const uint8_t* B, TAbGzHeader& H) {
  H.ID1 = B[0];
  H.ID2 = B[1];
  H.CompMethod = B[2];
  H.Flags = B[3];
  // Each byte is widened before the shift: B[7] alone would promote to a signed int, and a value
  // of 0x80 or more shifted by 24 would reach the sign bit. Bytes 10 32 54 76 (hex) give
  // 0x76543210.
  H.ModTime = static_cast<uint32_t>(B[4]) | (static_cast<uint32_t>(B[5]) << 8) |
              (static_cast<uint32_t>(B[6]) << 16) | (static_cast<uint32_t>(B[7]) << 24);
  H.XtraFlags = B[8];
  H.OS = B[9];
}

// The exact inverse of DecodeHeader. ReadGzHeader relies on that when it fills its buffer with the
// current header before reading over it.
void EncodeHeader(const TAbGzHeader& H, uint8_t* B) {
  B[0] = H.ID1;
  B[1] = H.ID2;
  B[2] = H.CompMethod;
  B[3] = H.Flags;
  for (int i = 0; i < 4; ++i) B[4 + i] = static_cast<uint8_t>(H.ModTime >> (8 * i));
  B[8] = H.XtraFlags;
  B[9] = H.OS;
}

uint32_t LE32(const uint8_t* B) {
  return static_cast<uint32_t>(B[0]) | (static_cast<uint32_t>(B[1]) << 8) |
         (static_cast<uint32_t>(B[2]) << 16) | (static_cast<uint32_t>(B[3]) << 24);
}


// What follows a member: bytes that are not ours (ignored, as gzip ignores them), another
// member (magic and method 8), or a damaged one (the magic with anything else, or cut short).
enum class TNextMember { None, Member, Damaged };
// The position is put back, so a caller that gets Member can hand the stream straight to
// ReadGzHeader, which expects to start at the magic. Bytes 1F 8B 08 give Member, 1F 8B at the end
// of the stream gives Damaged, and a lone 1F gives None.
TNextMember PeekNextMember(TStream* S) {
  uint8_t b[3];
  int64_t pos = S->GetPosition();
  int32_t n = ReadFully(S, b, 3);
  S->SetPosition(pos);
  // The count is tested first because bytes past n were never filled in; the next line likewise
  // looks at b[2] only when n is 3.
  if (n < 2 || b[0] != 31 || b[1] != 139) return TNextMember::None;
  return (n == 3 && b[2] == 8) ? TNextMember::Member : TNextMember::Damaged;
}

void DecodeMembers(TStream* Source, TStream* Dest, int32_t Threads) {
  TAbGzipStreamHelper helper(Source);
  helper.SetThreads(Threads);
  helper.ExtractAllMembers(Dest);
}

bool IsRegularFile(TStream* S) {
  auto* file = dynamic_cast<TFileStream*>(S);
  struct stat st;
  return file && fstat(file->GetHandle(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Extra field and item

void TAbGzipExtraField::Changed() {
  // FGZHeader points into the owning item, so this changes the same flag byte that HasExtraField
  // tests when WriteGzHeader decides whether to write the extra area.
  if (GetBuffer().empty())
    FGZHeader->Flags &= static_cast<uint8_t>(~AB_GZ_FLAG_FEXTRA);
  else
    FGZHeader->Flags |= AB_GZ_FLAG_FEXTRA;
}

// The extra field keeps the address of this item's own header, so the two belong together and the
// pointer holds only while the item stays where it is.
TAbGzipItem::TAbGzipItem() : FExtraField(std::make_unique<TAbGzipExtraField>(&FGZHeader)) {}

bool CheckGzHeader(const TAbGzHeader& Header) {
  return Header.ID1 == 31 && Header.ID2 == 139 && Header.CompMethod == 8;
}

// Reads in blocks rather than byte by byte, then steps back over whatever was read past the zero.
// If the stream ends before a zero turns up, the text gathered so far is returned without an
// error.
AnsiString ReadZeroTerminated(TStream* Stream) {
  AnsiString result;
  char buf[1023];
  for (;;) {
    int32_t n = Stream->Read(buf, sizeof(buf));
    if (n <= 0) break;
    const char* zero = static_cast<const char*>(std::memchr(buf, 0, static_cast<size_t>(n)));
    size_t take = zero ? static_cast<size_t>(zero - buf) : static_cast<size_t>(n);
    // Once the limit is reached the loop still reads on to the zero byte, because the next header
    // part or the deflate data starts right after it.
    if (result.size() < MaxHeaderText)
      result.append(buf, std::min(take, MaxHeaderText - result.size()));
    if (zero) {
      // The offset is zero or negative. With n = 1023 and the zero at index 9 it is 9 + 1 - 1023 =
      // -1013, which leaves the stream 10 bytes past where the block began.
      Stream->Seek(static_cast<int64_t>(zero - buf) + 1 - n, soCurrent);
      break;
    }
  }
  return result;
}

namespace {

// FHCRC: the low 16 bits of the CRC-32 of every header byte before it, from ID1 on. The bytes
// are read again from Start: names and comments may be longer than what the item keeps.
bool HeaderCrcMatches(TStream* Stream, int64_t Start) {
  const int64_t end = Stream->GetPosition();
  uint8_t stored[2];
  if (ReadFully(Stream, stored, 2) != 2) return true;  // cut short: the missing data fails later
  uint32_t crc = 0xFFFFFFFF;
  Stream->SetPosition(Start);
  uint8_t buf[4096];
  for (int64_t left = end - Start; left > 0;) {
    const int32_t n = ReadFully(Stream, buf, static_cast<int32_t>(std::min<int64_t>(left, sizeof(buf))));
    if (n <= 0) break;
    UpdateCrc32(crc, buf, n);
    left -= n;
  }
  Stream->SetPosition(end + 2);
  return static_cast<uint16_t>(~crc) == (stored[0] | (stored[1] << 8));
}

}  // namespace

void TAbGzipItem::ReadGzHeader(TStream* Stream) {
  const int64_t start = Stream->GetPosition();
  uint8_t raw[AbGzHeaderSize];
  EncodeHeader(FGZHeader, raw);
  ReadFully(Stream, raw, AbGzHeaderSize);
  DecodeHeader(raw, FGZHeader);
  if (!CheckGzHeader(FGZHeader)) return;

  if (FGZHeader.Flags & AB_GZ_FLAG_FEXTRA) {
    uint8_t xlen[2] = {0, 0};
    ReadFully(Stream, xlen, 2);
    FExtraField->LoadFromStream(Stream, static_cast<uint16_t>(xlen[0] | (xlen[1] << 8)));
  } else {
    FExtraField->LoadFromStream(Stream, 0);
  }
  if (FGZHeader.Flags & AB_GZ_FLAG_FNAME) {
    FRawFileName = ReadZeroTerminated(Stream);
    // An empty stored name is no name: it would make the output path the target folder.
    FFileName = FRawFileName.empty() ? U("unknown") : DecodeStoredName(FRawFileName);
  } else {
    FFileName = U("unknown");
  }
  if (FGZHeader.Flags & AB_GZ_FLAG_FCOMMENT)
    FFileComment = ReadZeroTerminated(Stream);
  else
    FFileComment.clear();
  const bool crcOk = !(FGZHeader.Flags & AB_GZ_FLAG_FHCRC) || HeaderCrcMatches(Stream, start);

  FCompressedSize = Stream->GetSize() - Stream->GetPosition() - AbGzTailSize;
  UnicodeString disk = FFileName;
  ToBackslashes(disk);
  FDiskFileName = disk;
  FAction = aaNone;
  FTagged = false;
  // Raised once the item is filled, so that a listing can still show it.
  if (!crcOk) throw EAbGzipBadHeaderCRC();
}

void TAbGzipItem::WriteGzHeader(TStream* Stream) {
  FGZHeader.ID1 = 31;
  FGZHeader.ID2 = 139;
  FGZHeader.CompMethod = 8;
  // No header CRC is written, so its flag must go, or a reader would skip two bytes of deflate
  // data. Flags 0x0A (FHCRC and FNAME) become 0x08. The encrypted and reserved bits are dropped as
  // well.
  FGZHeader.Flags &= AB_GZ_FLAG_FTEXT | AB_GZ_FLAG_FEXTRA | AB_GZ_FLAG_FNAME | AB_GZ_FLAG_FCOMMENT;
  uint8_t raw[AbGzHeaderSize];
  EncodeHeader(FGZHeader, raw);
  Stream->WriteBuffer(raw, AbGzHeaderSize);
  if (HasExtraField()) {
    const std::vector<uint8_t>& extra = FExtraField->GetBuffer();
    // The length field has 16 bits. The same capped value is used for the length and for the data,
    // so the two agree.
    uint16_t len = static_cast<uint16_t>(std::min<size_t>(extra.size(), 0xFFFF));
    uint8_t xlen[2] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
    Stream->WriteBuffer(xlen, 2);
    Stream->WriteBuffer(extra.data(), len);
  }
  // The raw bytes are written, not the decoded name, so a name read from a header goes out as it
  // came in. The extra 1 covers the terminating zero that c_str supplies.
  if (HasFileName()) Stream->WriteBuffer(FRawFileName.c_str(), static_cast<int32_t>(FRawFileName.size()) + 1);
  if (HasFileComment())
    Stream->WriteBuffer(FFileComment.c_str(), static_cast<int32_t>(FFileComment.size()) + 1);
}

// The flag has to follow the text, since WriteGzHeader asks the flag, not the string, whether to
// write a comment.
void TAbGzipItem::SetFileComment(const AnsiString& Value) {
  FFileComment = Value;
  if (Value.empty())
    FGZHeader.Flags &= static_cast<uint8_t>(~AB_GZ_FLAG_FCOMMENT);
  else
    FGZHeader.Flags |= AB_GZ_FLAG_FCOMMENT;
}

// Stored bytes 0 to 18 equal their enumerators. 255 becomes osUnknown, and 19 to 254 become
// osUndefined.
TAbGzFileSystem TAbGzipItem::GetFileSystem() const {
  if (FGZHeader.OS <= 18) return static_cast<TAbGzFileSystem>(FGZHeader.OS);
  return FGZHeader.OS == 255 ? osUnknown : osUndefined;
}

// osUnknown needs its own case because its enumerator is 19, not the stored 255. osUndefined is
// stored as 20, which reads back as osUndefined.
void TAbGzipItem::SetFileSystem(TAbGzFileSystem Value) {
  if (Value == osUnknown)
    FGZHeader.OS = 255;
  else
    FGZHeader.OS = static_cast<uint8_t>(Value);
}

void TAbGzipItem::SetIsText(bool Value) {
  if (Value)
    FGZHeader.Flags |= AB_GZ_FLAG_FTEXT;
  else
    FGZHeader.Flags &= static_cast<uint8_t>(~AB_GZ_FLAG_FTEXT);
}

void TAbGzipItem::SetFileName(const UnicodeString& Value) {
  FFileName = Value;
  FRawFileName = EncodeUtf8(Value);
  if (Value.empty())
    FGZHeader.Flags &= static_cast<uint8_t>(~AB_GZ_FLAG_FNAME);
  else
    FGZHeader.Flags |= AB_GZ_FLAG_FNAME;
}

TDateTime TAbGzipItem::GetLastModTimeAsDateTime() const { return UnixTimeToLocal(FGZHeader.ModTime); }

void TAbGzipItem::SetLastModTimeAsDateTime(TDateTime Value) {
  int64_t u = LocalToUnixTime(Value);
  // Times before 1970 become 0, which GetFileTime reports as no time recorded; times too late for
  // 32 bits become the largest value.
  FGZHeader.ModTime = static_cast<uint32_t>(std::clamp<int64_t>(u, 0, UINT32_MAX));
}

uint16_t TAbGzipItem::GetLastModFileDate() const {
  return static_cast<uint16_t>(DateTimeToDos(GetLastModTimeAsDateTime()) >> 16);
}

uint16_t TAbGzipItem::GetLastModFileTime() const {
  return static_cast<uint16_t>(DateTimeToDos(GetLastModTimeAsDateTime()) & 0xFFFF);
}

// The DOS date packs the year since 1980, the month and the day into 7, 4 and 5 bits: 0x5A21 is 1
// January 2025. The fraction of the old value is its time of day, which is kept.
void TAbGzipItem::SetLastModFileDate(uint16_t Value) {
  TDateTime old = GetLastModTimeAsDateTime();
  TDateTime day = EncodeDate((Value >> 9) + 1980, (Value >> 5) & 0x0F, Value & 0x1F);
  SetLastModTimeAsDateTime(day + (old - std::floor(old)));
}

// Hours, minutes and two-second units take 5, 6 and 5 bits: 0x6B50 is 13:26:32. The whole part of
// the old value, its date, is kept.
void TAbGzipItem::SetLastModFileTime(uint16_t Value) {
  TDateTime old = GetLastModTimeAsDateTime();
  TDateTime time = EncodeTime(Value >> 11, (Value >> 5) & 0x3F, 2 * (Value & 0x1F), 0);
  SetLastModTimeAsDateTime(std::floor(old) + time);
}

// ---------------------------------------------------------------------------------------------
// Stream helper

TAbGzipStreamHelper::TAbGzipStreamHelper(TStream* AStream)
    : TAbArchiveStreamHelper(AStream), FItem(std::make_unique<TAbGzipItem>()) {}

// Looks only at offset 0 and requires all ten bytes, decoding into a local header so that the item
// changes only on success. Just the fixed fields are copied; the name and the other optional parts
// need ReadHeader. The stream ends at 0 either way.
bool TAbGzipStreamHelper::FindFirstItem() {
  FStream->SetPosition(0);
  uint8_t raw[AbGzHeaderSize];
  int32_t n = ReadFully(FStream, raw, AbGzHeaderSize);
  bool found = false;
  if (n == AbGzHeaderSize) {
    TAbGzHeader h;
    DecodeHeader(raw, h);
    if (CheckGzHeader(h)) {
      FItem->SetGZHeader(h);
      found = true;
    }
  }
  FStream->SetPosition(0);
  return found;
}

void TAbGzipStreamHelper::ReadHeader() { FItem->ReadGzHeader(FStream); }

// Expects the stream at the trailer, where ExtractItemData leaves it. A field that is cut short
// keeps its former value, and nothing is compared here.
void TAbGzipStreamHelper::ReadTail() {
  uint8_t raw[AbGzTailSize];
  int32_t n = ReadFully(FStream, raw, AbGzTailSize);
  if (n >= 4) FTail.CRC32 = LE32(raw);
  if (n >= 8) FTail.ISize = LE32(raw + 4);
}

bool TAbGzipStreamHelper::SeekItem(int32_t Index) { return Index < 1 ? FindFirstItem() : false; }

void TAbGzipStreamHelper::SeekToItemData() {
  FStream->SetPosition(0);
  FItem->ReadGzHeader(FStream);
}

uint32_t TAbGzipStreamHelper::InflateMember(TStream* AStream, int64_t& Size) {
  const bool testOnly = dynamic_cast<TAbBitBucketStream*>(AStream) != nullptr;
  // A large member of a regular file (which stays put while workers read ahead) on several cores.
  // The member's size shows only once decoded: after a small one (members of 64 KiB blocks, say),
  // the rest of the file goes serially, as workers would read far past each member.
  const int64_t start = FStream->GetPosition();
  if (FThreads >= AbDfParallelThreads && !FSmallMembers && IsRegularFile(FStream) && FStream->GetSize() - start >= AbDfParallelFrom) {
    const uint32_t crc = InflateParallel(FStream, AStream, testOnly, FThreads, Size);
    FSmallMembers = FStream->GetPosition() - start < AbDfParallelFrom;
    return crc;
  }
  TAbDeflateHelper helper;
  if (testOnly) helper.SetOptions(helper.GetOptions() | AbDfTestOnly);
  uint32_t crc = Inflate(FStream, AStream, &helper);
  Size = helper.GetNormalSize();
  return crc;
}

// Makes no check against the trailer; a caller can follow with ReadTail and compare GetCRC with
// GetTailCRC.
void TAbGzipStreamHelper::ExtractItemData(TStream* AStream) {
  SeekToItemData();
  int64_t size = 0;
  FItem->SetCRC32(InflateMember(AStream, size));
  FItem->SetUncompressedSize(size);
}

int64_t TAbGzipStreamHelper::ExtractAllMembers(TStream* AStream) {
  SeekToItemData();
  // Reserved flag bits (gzip's "encrypted" among them) announce fields we cannot skip.
  if (!CheckGzHeader(FItem->GetGZHeader()) || (FItem->GetFlags() & ReservedFlags)) throw EAbGzipInvalid();
  int64_t total = 0;
  uint32_t crc = 0;
  for (;;) {
    int64_t size = 0;
    // Output reaches AStream before its trailer is checked, so when one of the checks below
    // throws, the decoded bytes have already been delivered.
    crc = InflateMember(AStream, size);
    total += size;
    uint8_t raw[AbGzTailSize];
    if (ReadFully(FStream, raw, AbGzTailSize) != AbGzTailSize) throw EAbGzipInvalid();
    FTail.CRC32 = LE32(raw);
    FTail.ISize = LE32(raw + 4);
    if (crc != FTail.CRC32) throw EAbGzipBadCRC();
    // The trailer holds the size modulo 2^32, so only the low 32 bits can be compared: a member of
    // 4294967301 bytes matches a stored 5.
    if (static_cast<uint32_t>(size) != FTail.ISize) throw EAbGzipBadFileSize();
    TNextMember next = PeekNextMember(FStream);
    if (next == TNextMember::None) break;
    if (next == TNextMember::Damaged) throw EAbGzipInvalid();
    // Later members' names and times are not the entry's: read them into a scratch item.
    TAbGzipItem scratch;
    scratch.ReadGzHeader(FStream);
    if (!CheckGzHeader(scratch.GetGZHeader()) || (scratch.GetFlags() & ReservedFlags)) throw EAbGzipInvalid();
  }
  // The CRC is that of the last member, in line with the listing in LoadArchive, while the size is
  // the sum over all members.
  FItem->SetCRC32(crc);
  FItem->SetUncompressedSize(total);
  return total;
}

void TAbGzipStreamHelper::WriteArchiveHeader() { FItem->WriteGzHeader(FStream); }

void TAbGzipStreamHelper::WriteArchiveItem(TStream*) {
  throw EAbException(U("TAbGzipStreamHelper.WriteArchiveItem: writing is not supported"));
}

void TAbGzipStreamHelper::WriteArchiveTail() {
  uint8_t raw[AbGzTailSize];
  for (int i = 0; i < 4; ++i) {
    raw[i] = static_cast<uint8_t>(FTail.CRC32 >> (8 * i));
    raw[4 + i] = static_cast<uint8_t>(FTail.ISize >> (8 * i));
  }
  FStream->WriteBuffer(raw, AbGzTailSize);
}

// ---------------------------------------------------------------------------------------------
// Recognition

namespace {

// Detection judges the type only: a header CRC that does not match fails the member's decoding
// later, as reserved flags do, not the recognition.
void ReadHeaderToJudge(TAbGzipItem& Item, TStream* Stream) {
  try {
    Item.ReadGzHeader(Stream);
  } catch (const EAbGzipBadHeaderCRC&) {
  }
}

TAbArchiveType ProbeGzipAt0(TStream* Stream) {
  Stream->SetPosition(0);
  TAbGzipItem first;
  ReadHeaderToJudge(first, Stream);
  if (!CheckGzHeader(first.GetGZHeader())) return atUnknown;
  // The first decoded bytes decide; they may span members when the first is tiny. A POSIX tar
  // begins with an extended header and its records before the first ustar header, so look at
  // enough to hold those.
  constexpr int64_t Wanted = AbTarProbeSize;
  TMemoryStream content;
  for (;;) {
    TAbDeflateHelper inflateHelper;
    inflateHelper.SetPartialSize(Wanted - content.GetSize());
    try {
      Inflate(Stream, &content, &inflateHelper);
    } catch (const EAbInflateError&) {
      // Cut short or damaged within the probe: what came out still decides, so that a small
      // cut tar gives its entries before the damage, as a large one does. Nothing out is the
      // archive's failure.
      if (content.GetSize() == 0) throw;
      break;
    }
    if (content.GetSize() >= Wanted) break;
    Stream->Seek(AbGzTailSize, soCurrent);
    if (PeekNextMember(Stream) != TNextMember::Member) break;
    TAbGzipItem scratch;
    ReadHeaderToJudge(scratch, Stream);
  }
  content.SetPosition(0);
  return DetectTarStream(&content) == atTar ? atGzippedTar : atGzip;
}

}  // namespace

// Only EReadError is turned into atUnknown; an inflate error goes on to the caller.
TAbArchiveType ProbeGzip(TStream* Stream) {
  int64_t pos = Stream->GetPosition();
  TAbArchiveType result;
  try {
    result = ProbeGzipAt0(Stream);
  } catch (const EReadError&) {
    result = atUnknown;  // too short to hold what its header announces
  }
  Stream->SetPosition(pos);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Archive

TAbGzipArchive::TAbGzipArchive(const UnicodeString& FileName, uint16_t Mode)
    : TAbCompressedTarArchive(FileName, Mode) {}

TAbGzipArchive::TAbGzipArchive(TStream* aStream, const UnicodeString& aArchiveName)
    : TAbCompressedTarArchive(aStream, aArchiveName) {}

void TAbGzipArchive::LoadArchive() {
  SwitchToFile();
  // Load may run again (the components reload when tar handling changes): start afresh.
  FFileList->Clear();
  FTarList->Clear();
  int64_t size = FFileStream->GetSize();
  if (size == 0) return;
  TAbGzipStreamHelper helper(FFileStream);
  if (helper.FindFirstItem()) {
    auto item = std::make_unique<TAbGzipItem>();
    FFileStream->SetPosition(0);
    try {
      item->ReadGzHeader(FFileStream);
    } catch (const EAbGzipBadHeaderCRC&) {
      // Listed as read, like a header with reserved flags: decoding it fails, in every view.
    }
    // The listing takes the last trailer, as gzip -l does; extraction checks every member.
    if (size >= AbGzTailSize) {
      FFileStream->SetPosition(size - AbGzTailSize);
      uint8_t raw[AbGzTailSize];
      if (ReadFully(FFileStream, raw, AbGzTailSize) == AbGzTailSize) {
        item->SetCRC32(LE32(raw));
        item->SetUncompressedSize(LE32(raw + 4));
      }
    }
    item->SetAction(aaNone);
    FFileList->Add(std::move(item));
    if (IsTarMode()) {
      // Unpacking a tar wants cores for its own work (files written ahead on workers): its
      // inflate takes several only where that leaves enough.
      LoadTarView([this](TStream* Tar) {
        const int32_t threads = AbDecoderThreads(GetThreads());
        DecodeMembers(FFileStream, Tar, threads >= AbDfParallelTarThreads ? threads : 1);
      });
    }
  }
  bool abort = false;
  DoArchiveProgress(100, abort);
  FIsDirty = false;
}

void TAbGzipArchive::DecodeContent(TStream* Dest) {
  DecodeMembers(FFileStream, Dest, AbDecoderThreads(GetThreads()));
}

void TAbGzipArchive::ExtractContentTo(int32_t Index, const UnicodeString& NewName) {
  // There is a single entry, so a positive index is taken as 0.
  if (Index > 0) Index = 0;
  auto* item = static_cast<TAbGzipItem*>(FItemList->GetItem(Index));
  ExtractFileViewEntry(Index, NewName, [&](TAbOutputFile& File) {
    // A zero MTIME means no time was recorded (RFC 1952): the file keeps the time of now.
    TAbFileTime time;
    if (item->GetFileTime(time)) File.SetTime(time);
    // The write bits are left out and the umask still applies: 022 gives 0444, 077 gives 0400.
    if (item->GetNativeFileAttributes() & faReadOnly) File.SetPermissions(0444 & ~File.GetUmask());
  });
}

// The probe rejects other formats before the full decode. The bit bucket makes InflateMember
// choose the test-only option, and the CRC and size checks come from ExtractAllMembers. The
// position is restored only when everything passes.
void TAbGzipArchive::TestContent() {
  int64_t pos = FFileStream->GetPosition();
  TAbArchiveType t = ProbeGzip(FFileStream);
  if (t != atGzip && t != atGzippedTar) throw EAbGzipInvalid();
  TAbBitBucketStream bucket(1024);
  DecodeContent(&bucket);
  FFileStream->SetPosition(pos);
}

UnicodeString TAbGzipArchive::FixName(const UnicodeString& Value) const {
  if (InTarView()) return TAbTarArchive::FixName(Value);
  // Only a file name is stored in a gzip header.
  UnicodeString name = Value;
  // Separators are unified first so that either kind is cut: "docs/readme.txt" becomes
  // "docs\readme.txt" and then "readme.txt".
  ToBackslashes(name);
  return ExtractFileName(name);
}

// The stored name is reduced by FixName, while the disk name keeps the full path so that the
// source file can still be found.
std::unique_ptr<TAbArchiveItem> TAbGzipArchive::CreateFileViewItem(const UnicodeString& FileName) {
  auto item = std::make_unique<TAbGzipItem>();
  item->SetFileName(FixName(FileName));
  item->SetDiskFileName(ExpandFileName(FileName));
  return item;
}
