// ZIP records, recognition, items and archive loading. All multi-byte values are little-endian.
#include "AbZipTyp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "AbCharset.h"
#include "AbExcept.h"
#include "AbSpanSt.h"
#include "AbUtils.h"
#include "AbZipAhead.h"
#include "CodePage.h"

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
void PutBytes(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

/// A plain read into a zero-filled buffer: a short stream leaves zeros, and the signature check
/// that follows decides.
void ReadLoose(TStream* Stream, void* Buffer, int32_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int32_t got = 0;
  while (got < Count) {
    const int32_t n = Stream->Read(p + got, Count - got);
    if (n <= 0) break;
    got += n;
  }
}

AnsiString ReadLooseString(TStream* Stream, uint16_t Length) {
  AnsiString s(Length, '\0');
  if (Length > 0) ReadLoose(Stream, s.data(), Length);
  return s;
}

void WriteAll(TStream* Stream, const std::vector<uint8_t>& b) {
  Stream->WriteBuffer(b.data(), static_cast<int32_t>(b.size()));
}

/// The record's data, or false when the extra field does not hold the tag.
bool ExtraRecord(const TAbExtraField& Field, uint16_t Tag, const uint8_t*& Data, uint16_t& Size) {
  return Field.Get(Tag, Data, Size);
}

std::vector<uint8_t> ExtraBytes(const TAbExtraField& Field) { return Field.GetBuffer(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

TAbZipFileHeader::TAbZipFileHeader(uint32_t ValidSignature)
    : FValidSignature(ValidSignature) {}

TAbZipFileHeader::~TAbZipFileHeader() = default;

void TAbZipFileHeader::SetIsUTF8(bool V) {
  if (V)
    FGeneralPurposeBitFlag |= 0x0800;
  else
    FGeneralPurposeBitFlag &= static_cast<uint16_t>(~0x0800);
}

bool TAbZipFileHeader::HasDataDescriptor() const {
  return GetCompressionMethod() == 8 && (FGeneralPurposeBitFlag & 0x0008) != 0;
}

TAbZipDeflationOption TAbZipFileHeader::GetDeflationOption() const {
  if (GetCompressionMethod() != 8) return doInvalid;
  switch (FGeneralPurposeBitFlag & 0x0006) {
    case 0x0002: return doMaximum;
    case 0x0004: return doFast;
    case 0x0006: return doSuperFast;
    default: return doNormal;
  }
}

TAbZipDictionarySize TAbZipFileHeader::GetDictionarySize() const {
  if (GetCompressionMethod() != 6) return dsInvalid;
  return (FGeneralPurposeBitFlag & 0x0002) ? ds8K : ds4K;
}

uint8_t TAbZipFileHeader::GetShannonFanoTreeCount() const {
  if (GetCompressionMethod() != 6) return 0;
  return (FGeneralPurposeBitFlag & 0x0004) ? 3 : 2;
}

double TAbZipFileHeader::GetCompressionRatio() const {
  uint32_t c = FCompressedSize;
  if (IsEncrypted()) c -= 12;
  if (FUncompressedSize == 0) return 0;
  const long double r = (1.0L - static_cast<long double>(c) / FUncompressedSize) * 100.0L;
  return static_cast<double>(r);
}

TAbZipLocalFileHeader::TAbZipLocalFileHeader() : TAbZipFileHeader(Ab_ZipLocalFileHeaderSignature) {}

void TAbZipLocalFileHeader::LoadFromStream(TStream* Stream) {
  uint8_t h[Ab_ZipLocalHeaderSize] = {};
  ReadLoose(Stream, h, sizeof h);
  FSignature = Le32(h);
  FVersionNeededToExtract = Le16(h + 4);
  FGeneralPurposeBitFlag = Le16(h + 6);
  FCompressionMethod = Le16(h + 8);
  FLastModFileTime = Le16(h + 10);
  FLastModFileDate = Le16(h + 12);
  FCRC32 = Le32(h + 14);
  FCompressedSize = Le32(h + 18);
  FUncompressedSize = Le32(h + 22);
  const uint16_t n = Le16(h + 26), m = Le16(h + 28);
  // A record that is not a local header is refused before its lengths are trusted.
  if (!IsValid()) throw EAbZipInvalid();
  FFileName = ReadLooseString(Stream, n);
  FExtraField.LoadFromStream(Stream, m);
}

void TAbZipLocalFileHeader::SaveToStream(TStream* Stream) const {
  const std::vector<uint8_t> extra = ExtraBytes(FExtraField);
  std::vector<uint8_t> b;
  Put32(b, Ab_ZipLocalFileHeaderSignature);
  Put16(b, FVersionNeededToExtract);
  Put16(b, FGeneralPurposeBitFlag);
  Put16(b, FCompressionMethod);
  Put16(b, FLastModFileTime);
  Put16(b, FLastModFileDate);
  Put32(b, FCRC32);
  Put32(b, FCompressedSize);
  Put32(b, FUncompressedSize);
  Put16(b, static_cast<uint16_t>(FFileName.size()));
  Put16(b, static_cast<uint16_t>(extra.size()));
  PutBytes(b, FFileName);
  b.insert(b.end(), extra.begin(), extra.end());
  WriteAll(Stream, b);
}

TAbZipDirectoryFileHeader::TAbZipDirectoryFileHeader()
    : TAbZipFileHeader(Ab_ZipCentralDirectorySignature) {}

void TAbZipDirectoryFileHeader::LoadFromStream(TStream* Stream) {
  uint8_t h[Ab_ZipCentralHeaderSize] = {};
  ReadLoose(Stream, h, sizeof h);
  FSignature = Le32(h);
  FVersionMadeBy = Le16(h + 4);
  FVersionNeededToExtract = Le16(h + 6);
  FGeneralPurposeBitFlag = Le16(h + 8);
  FCompressionMethod = Le16(h + 10);
  FLastModFileTime = Le16(h + 12);
  FLastModFileDate = Le16(h + 14);
  FCRC32 = Le32(h + 16);
  FCompressedSize = Le32(h + 20);
  FUncompressedSize = Le32(h + 24);
  const uint16_t n = Le16(h + 28), m = Le16(h + 30), k = Le16(h + 32);
  FDiskNumberStart = Le16(h + 34);
  FInternalFileAttributes = Le16(h + 36);
  FExternalFileAttributes = Le32(h + 38);
  FRelativeOffset = Le32(h + 42);
  // A record that is not a central header is refused before its lengths are trusted.
  if (!IsValid()) throw EAbZipInvalid();
  FFileName = ReadLooseString(Stream, n);
  FExtraField.LoadFromStream(Stream, m);
  FFileComment = ReadLooseString(Stream, k);
}

void TAbZipDirectoryFileHeader::SaveToStream(TStream* Stream) const {
  const std::vector<uint8_t> extra = ExtraBytes(FExtraField);
  std::vector<uint8_t> b;
  Put32(b, Ab_ZipCentralDirectorySignature);
  Put16(b, FVersionMadeBy);
  Put16(b, FVersionNeededToExtract);
  Put16(b, FGeneralPurposeBitFlag);
  Put16(b, FCompressionMethod);
  Put16(b, FLastModFileTime);
  Put16(b, FLastModFileDate);
  Put32(b, FCRC32);
  Put32(b, FCompressedSize);
  Put32(b, FUncompressedSize);
  Put16(b, static_cast<uint16_t>(FFileName.size()));
  Put16(b, static_cast<uint16_t>(extra.size()));
  Put16(b, static_cast<uint16_t>(FFileComment.size()));
  Put16(b, FDiskNumberStart);
  Put16(b, FInternalFileAttributes);
  Put32(b, FExternalFileAttributes);
  Put32(b, FRelativeOffset);
  PutBytes(b, FFileName);
  b.insert(b.end(), extra.begin(), extra.end());
  PutBytes(b, FFileComment);
  WriteAll(Stream, b);
}

// ---------------------------------------------------------------------------------------------
// End of central directory

void TAbZipDirectoryFileFooter::LoadFromStream(TStream* Stream) {
  uint8_t h[Ab_ZipEndRecordSize];
  Stream->ReadBuffer(h, sizeof h);
  if (Le32(h) != Ab_ZipEndCentralDirectorySignature) throw EAbZipInvalid();
  FDiskNumber = Le16(h + 4);
  FStartDiskNumber = Le16(h + 6);
  FEntriesOnDisk = Le16(h + 8);
  FTotalEntries = Le16(h + 10);
  FDirectorySize = Le32(h + 12);
  FDirectoryOffset = Le32(h + 16);
  const uint16_t k = Le16(h + 20);
  FZipfileComment.assign(k, '\0');
  if (k > 0) Stream->ReadBuffer(FZipfileComment.data(), k);
}

void TAbZipDirectoryFileFooter::LoadZip64FromStream(TStream* Stream) {
  uint8_t h[Ab_Zip64EndRecordSize];
  Stream->ReadBuffer(h, sizeof h);
  if (Le32(h) != Ab_Zip64EndCentralDirectorySignature) throw EAbZipInvalid();
  // Only fields that carry the marker are replaced; the others keep the 22-byte record's value.
  if (FDiskNumber == Ab_Zip64Marker16) FDiskNumber = Le32(h + 16);
  if (FStartDiskNumber == Ab_Zip64Marker16) FStartDiskNumber = Le32(h + 20);
  // 64-bit counts and offsets above INT64_MAX cannot be real; they become values no stream has,
  // so the reads that use them fail cleanly.
  auto clip = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };
  if (FEntriesOnDisk == Ab_Zip64Marker16) FEntriesOnDisk = clip(Le64(h + 24));
  if (FTotalEntries == Ab_Zip64Marker16) FTotalEntries = clip(Le64(h + 32));
  if (FDirectorySize == Ab_Zip64Marker32) FDirectorySize = clip(Le64(h + 40));
  if (FDirectoryOffset == Ab_Zip64Marker32) FDirectoryOffset = clip(Le64(h + 48));
}

void TAbZipDirectoryFileFooter::SaveToStream(TStream* Stream) const {
  std::vector<uint8_t> b;
  Put32(b, Ab_ZipEndCentralDirectorySignature);
  Put16(b, static_cast<uint16_t>(std::min<uint32_t>(FDiskNumber, 0xFFFF)));
  Put16(b, static_cast<uint16_t>(std::min<uint32_t>(FStartDiskNumber, 0xFFFF)));
  Put16(b, static_cast<uint16_t>(std::min<int64_t>(FEntriesOnDisk, 0xFFFF)));
  Put16(b, static_cast<uint16_t>(std::min<int64_t>(FTotalEntries, 0xFFFF)));
  Put32(b, static_cast<uint32_t>(std::min<int64_t>(FDirectorySize, 0xFFFFFFFF)));
  Put32(b, static_cast<uint32_t>(std::min<int64_t>(FDirectoryOffset, 0xFFFFFFFF)));
  Put16(b, static_cast<uint16_t>(FZipfileComment.size()));
  PutBytes(b, FZipfileComment);
  WriteAll(Stream, b);
}

bool TAbZipDirectoryFileFooter::IsZip64() const {
  return FDiskNumber >= 0xFFFF || FStartDiskNumber >= 0xFFFF || FEntriesOnDisk >= 0xFFFF ||
         FTotalEntries >= 0xFFFF || FDirectorySize >= 0xFFFFFFFF ||
         FDirectoryOffset >= 0xFFFFFFFF;
}

void TAbZipDataDescriptor::SaveToStream(TStream* Stream) const {
  std::vector<uint8_t> b;
  Put32(b, Ab_ZipDataDescriptorSignature);
  Put32(b, FCRC32);
  if (FCompressedSize < 0xFFFFFFFF && FUncompressedSize < 0xFFFFFFFF) {
    Put32(b, static_cast<uint32_t>(FCompressedSize));
    Put32(b, static_cast<uint32_t>(FUncompressedSize));
  } else {
    Put64(b, static_cast<uint64_t>(FCompressedSize));
    Put64(b, static_cast<uint64_t>(FUncompressedSize));
  }
  WriteAll(Stream, b);
}

int64_t FindEndOfCentralDirectory(TStream* Stream) {
  const int64_t savedPos = Stream->GetPosition();
  const int64_t size = Stream->GetSize();

  // Fast path: no archive comment, so the record is the last 22 bytes.
  if (size >= Ab_ZipEndRecordSize) {
    uint8_t h[Ab_ZipEndRecordSize];
    const int64_t pos = Stream->Seek(-Ab_ZipEndRecordSize, soEnd);
    if (pos >= 0) {
      Stream->ReadBuffer(h, sizeof h);
      if (Le32(h) == Ab_ZipEndCentralDirectorySignature && Le16(h + 20) == 0) {
        Stream->SetPosition(pos);
        return pos;
      }
    }
  }

  // Windows of 512, 1024, ... 65536 bytes backwards from the end, each overlapping the one after
  // it by 22 bytes so that a record on a window boundary is seen whole once.
  constexpr int64_t MaxWindow = 65536;
  int64_t windowSize = 512;
  int64_t back = windowSize;
  bool last = false;
  std::vector<uint8_t> buf(static_cast<size_t>(windowSize));
  while (!last) {
    int64_t start = size - back;
    if (start <= 0) {
      start = 0;
      last = true;
    }
    Stream->SetPosition(start);
    int32_t r = 0;
    while (r < static_cast<int32_t>(windowSize)) {
      const int32_t n = Stream->Read(buf.data() + r, static_cast<int32_t>(windowSize) - r);
      if (n <= 0) break;
      r += n;
    }
    if (r < Ab_ZipEndRecordSize) break;
    // Only the candidate nearest the window's end is examined.
    for (int32_t j = r - Ab_ZipEndRecordSize; j >= 0; --j) {
      if (Le32(buf.data() + j) != Ab_ZipEndCentralDirectorySignature) continue;
      const uint16_t k = Le16(buf.data() + j + 20);
      const int64_t candidate = start + j;
      const int64_t rest = size - (candidate + Ab_ZipEndRecordSize);
      if (k <= rest) {
        Stream->SetPosition(candidate);
        return candidate;
      }
      break;
    }
    if (windowSize < MaxWindow) {
      windowSize = std::min<int64_t>(2 * windowSize, MaxWindow);
      buf.resize(static_cast<size_t>(windowSize));
    }
    back += windowSize - Ab_ZipEndRecordSize;
  }
  Stream->SetPosition(savedPos);
  return -1;
}

TAbArchiveType ProbeZip(TStream* Stream) {
  const int64_t savedPos = Stream->GetPosition();
  TAbArchiveType result = atUnknown;
  try {
    Stream->SetPosition(0);
    uint8_t sig[4];
    if (Stream->Read(sig, 4) == 4) {
      if (Le32(sig) == Ab_ZipSpannedSetSignature) {
        result = atSpannedZip;
      } else if (FindEndOfCentralDirectory(Stream) >= 0) {
        uint8_t h[Ab_ZipEndRecordSize];
        Stream->ReadBuffer(h, sizeof h);
        if (Le32(h) == Ab_ZipEndCentralDirectorySignature)
          result = Le16(h + 4) != 0 ? atSpannedZip : atZip;
      }
    }
  } catch (const EReadError&) {
    result = atUnknown;
  }
  Stream->SetPosition(savedPos);
  return result;
}

TAbArchiveType ProbeSelfExtractingZip(TStream* Stream) {
  const int64_t savedPos = Stream->GetPosition();
  Stream->SetPosition(0);
  uint8_t sig[4] = {};
  const int32_t n = Stream->Read(sig, 4);
  const bool hasStub = (n >= 2 && Le16(sig) == Ab_WindowsExeSignature) ||
                       (n == 4 && Le32(sig) == Ab_LinuxExeSignature);
  const TAbArchiveType zip = ProbeZip(Stream);
  Stream->SetPosition(savedPos);
  return hasStub && zip == atZip ? atSelfExtZip : atUnknown;
}

// ---------------------------------------------------------------------------------------------
// Items

namespace {

/// The entry name as Unicode: UTF-8 (flagged, or well-formed with high bytes), then the Info-ZIP
/// Unicode path record when its CRC matches the stored bytes, then the UTF-16 record, then the
/// stored bytes in the OEM or ANSI code page. Bytes that do not decode, also in a name that
/// claims to be UTF-8, stay as escaped bytes: such names remain distinct and extract under
/// exactly their stored bytes.
UnicodeString DecodeZipName(const TAbZipDirectoryFileHeader& Info) {
  const AnsiString& raw = Info.GetFileName();
  const TAbNameEncoding encoding = ClassifyNameEncoding(raw);
  if (Info.GetIsUTF8() || encoding == neUtf8) return UTF8ToUnicode(raw);

  const TAbExtraField& extra = Info.GetExtraField();
  const uint8_t* data = nullptr;
  uint16_t size = 0;
  if (ExtraRecord(extra, Ab_InfoZipUnicodePathSubfieldID, data, size) && size > 6 && data[0] == 1 &&
      Le32(data + 1) == Crc32OfString(raw))
    return UTF8ToUnicode(std::string(reinterpret_cast<const char*>(data + 5), size - 5u));
  if (ExtraRecord(extra, Ab_XceedUnicodePathSubfieldID, data, size) && size > 10 &&
      Le32(data) == Ab_XceedUnicodePathSignature && 2u * Le32(data + 4) == size - 8u) {
    const uint32_t count = Le32(data + 4);
    UnicodeString s(count, u'\0');
    for (uint32_t i = 0; i < count; ++i) s[i] = static_cast<char16_t>(Le16(data + 8 + 2 * i));
    return s;
  }

  // ASCII reads the same in every code page; no conversion needed.
  if (encoding == neAscii) return UnicodeString(raw.begin(), raw.end());
  const uint8_t host = static_cast<uint8_t>(Info.GetVersionMadeBy() >> 8);
  const uint32_t ansi = GetACP(), oem = GetOEMCP();
  const uint32_t cp = (ansi == oem || (host != Ab_HostMSDOS && !LooksLikeOem(raw))) ? ansi : oem;
  return DecodeNameFromCodePage(raw, cp);
}

/// The last second a date can show (9999-12-31 23:59:59 UTC): anything later is garbage.
constexpr int64_t MaxFileTime = 253402300799;
/// FILETIME ticks per second, and at 1970-01-01 UTC.
constexpr uint64_t FileTimeTicksPerSecond = 10000000;
constexpr uint64_t FileTimeUnixEpoch = 11644473600ull * FileTimeTicksPerSecond;

/// The mtime of the extended timestamp record. A central copy keeps the local flags but holds
/// only the mtime, so nothing after it is read.
bool ExtendedTimestampMTime(const TAbExtraField& Extra, TAbFileTime& Time) {
  const uint8_t* data;
  uint16_t size;
  if (!Extra.Get(Ab_ExtendedTimestampSubfieldID, data, size) || size < 5 || !(data[0] & 1))
    return false;
  // Signed: negative is before 1970, and also what a writer that went past 2038 unsigned leaves.
  const auto t = static_cast<int32_t>(Le32(data + 1));
  if (t < 0) return false;
  Time = {t, 0};
  return true;
}

/// The mtime of the NTFS record's attribute 1.
bool NtfsMTime(const TAbExtraField& Extra, TAbFileTime& Time) {
  const uint8_t* data;
  uint16_t size;
  if (!Extra.Get(Ab_NTFSSubfieldID, data, size)) return false;
  size_t pos = 4;  // reserved
  while (pos + 4 <= size) {
    const uint16_t tag = Le16(data + pos), length = Le16(data + pos + 2);
    pos += 4;
    if (length > size - pos) return false;
    if (tag == 1) {
      if (length < 24) return false;
      const uint64_t ticks = Le64(data + pos);
      // 0 (no time) and every other time before 1970 fall here.
      if (ticks < FileTimeUnixEpoch) return false;
      const uint64_t since = ticks - FileTimeUnixEpoch;
      if (since / FileTimeTicksPerSecond > static_cast<uint64_t>(MaxFileTime)) return false;
      Time = {static_cast<int64_t>(since / FileTimeTicksPerSecond),
              static_cast<int32_t>(since % FileTimeTicksPerSecond * 100)};
      return true;
    }
    pos += length;
  }
  return false;
}

/// The DOS date and time read as local time, the answer of TAbArchiveItem::GetFileTime, kept for
/// the last values seen on this thread. Every conversion re-reads the time zone (with TZ unset,
/// a stat of /etc/localtime), and the entries of one writer's run mostly share a few times. The
/// answers stand while TZ stays the same.
class TDosTimeMemo {
public:
  /// The kept answer for Dos, or nothing.
  std::optional<std::optional<int64_t>> Find(uint32_t Dos) {
    const char* zone = getenv("TZ");
    if ((zone != nullptr) != FZoneSet || (zone && FZone != zone)) {
      FZoneSet = zone != nullptr;
      FZone = zone ? zone : "";
      for (TSlot& slot : FSlots) slot.Used = false;
    }
    const TSlot& slot = FSlots[Dos % SlotCount];
    if (!slot.Used || slot.Dos != Dos) return std::nullopt;
    return slot.Seconds;
  }
  void Keep(uint32_t Dos, std::optional<int64_t> Seconds) { FSlots[Dos % SlotCount] = {true, Dos, Seconds}; }

private:
  /// Prime, so that times two seconds apart (one DOS step) take different slots.
  static constexpr uint32_t SlotCount = 61;
  struct TSlot {
    bool Used = false;
    uint32_t Dos = 0;
    std::optional<int64_t> Seconds;  // none: the DOS value is no usable time
  };
  TSlot FSlots[SlotCount];
  bool FZoneSet = false;
  std::string FZone;
};

}  // namespace

TAbZipItem::TAbZipItem() = default;

TAbZipItem::~TAbZipItem() = default;

void TAbZipItem::LoadFromStream(TStream* Stream) {
  FItemInfo.LoadFromStream(Stream);
  FFileName = DecodeZipName(FItemInfo);

  FUncompressedSize = FItemInfo.GetUncompressedSize();
  FCompressedSize = FItemInfo.GetCompressedSize();
  FRelativeOffset = FItemInfo.GetRelativeOffset();
  FDiskNumberStart = FItemInfo.GetDiskNumberStart();

  // The Zip64 record holds, in this order, only the values whose fixed field is all ones.
  std::unique_ptr<TMemoryStream> z64;
  if (FItemInfo.GetExtraField().GetStream(Ab_Zip64SubfieldID, z64)) {
    auto read64 = [&z64]() {
      uint8_t b[8];
      z64->ReadBuffer(b, 8);
      // Above INT64_MAX no stream can hold it; clipping keeps later arithmetic defined.
      return static_cast<int64_t>(std::min<uint64_t>(Le64(b), INT64_MAX));
    };
    if (FItemInfo.GetUncompressedSize() == Ab_Zip64Marker32) FUncompressedSize = read64();
    if (FItemInfo.GetCompressedSize() == Ab_Zip64Marker32) FCompressedSize = read64();
    if (FItemInfo.GetRelativeOffset() == Ab_Zip64Marker32) FRelativeOffset = read64();
    if (FItemInfo.GetDiskNumberStart() == Ab_Zip64Marker16) {
      uint8_t b[4];
      z64->ReadBuffer(b, 4);
      FDiskNumberStart = Le32(b);
    }
  }

  FDiskFileName = FFileName;
  ToBackslashes(FDiskFileName);
  FAction = aaNone;
  FTagged = false;
}

uint32_t TAbZipItem::GetCRC32() const { return FItemInfo.GetCRC32(); }
uint32_t TAbZipItem::GetExternalFileAttributes() const {
  return FItemInfo.GetExternalFileAttributes();
}

bool TAbZipItem::GetIsDirectory() const {
  if (FItemInfo.GetExternalFileAttributes() & faDirectory) return true;
  if (FFileName.empty()) return false;
  const char16_t last = FFileName.back();
  return last == u'/' || last == u'\\';
}

bool TAbZipItem::GetIsEncrypted() const { return FItemInfo.IsEncrypted(); }
uint16_t TAbZipItem::GetLastModFileDate() const { return FItemInfo.GetLastModFileDate(); }
uint16_t TAbZipItem::GetLastModFileTime() const { return FItemInfo.GetLastModFileTime(); }

int32_t TAbZipItem::GetNativeFileAttributes() const {
  const uint32_t ext = FItemInfo.GetExternalFileAttributes();
  if (GetHostSystem() != Ab_HostUnix && ext < 0x20000) return static_cast<int32_t>(ext & 0xFF);
  return UnixModeToDosAttr(ext >> 16);
}

bool TAbZipItem::GetFileTime(TAbFileTime& Time) const {
  // The DOS time is local and in 2-second steps; the extra records are UTC and exact.
  const TAbExtraField& extra = FItemInfo.GetExtraField();
  if (ExtendedTimestampMTime(extra, Time) || NtfsMTime(extra, Time)) return true;
  thread_local TDosTimeMemo memo;
  const uint32_t dos = static_cast<uint32_t>(GetLastModFileDate()) << 16 | GetLastModFileTime();
  std::optional<int64_t> seconds;
  if (auto kept = memo.Find(dos)) {
    seconds = *kept;
  } else {
    TAbFileTime t;
    if (TAbArchiveItem::GetFileTime(t)) seconds = t.Seconds;
    memo.Keep(dos, seconds);
  }
  if (!seconds) return false;
  Time = {*seconds, 0};
  return true;
}

void TAbZipItem::SetCRC32(uint32_t Value) { FItemInfo.SetCRC32(Value); }
void TAbZipItem::SetExternalFileAttributes(uint32_t Value) {
  FItemInfo.SetExternalFileAttributes(Value);
}
void TAbZipItem::SetLastModFileDate(uint16_t Value) { FItemInfo.SetLastModFileDate(Value); }
void TAbZipItem::SetLastModFileTime(uint16_t Value) { FItemInfo.SetLastModFileTime(Value); }

void TAbZipItem::SetCompressedSize(int64_t Value) {
  FCompressedSize = Value;
  FItemInfo.SetCompressedSize(Value >= Ab_Zip64Marker32 ? Ab_Zip64Marker32
                                                        : static_cast<uint32_t>(Value));
  UpdateZip64ExtraHeader();
}

void TAbZipItem::SetUncompressedSize(int64_t Value) {
  FUncompressedSize = Value;
  FItemInfo.SetUncompressedSize(Value >= Ab_Zip64Marker32 ? Ab_Zip64Marker32
                                                          : static_cast<uint32_t>(Value));
  UpdateZip64ExtraHeader();
}

void TAbZipItem::SetRelativeOffset(int64_t Value) {
  FRelativeOffset = Value;
  FItemInfo.SetRelativeOffset(Value >= Ab_Zip64Marker32 ? Ab_Zip64Marker32
                                                        : static_cast<uint32_t>(Value));
  UpdateZip64ExtraHeader();
}

void TAbZipItem::SetDiskNumberStart(uint32_t Value) {
  FDiskNumberStart = Value;
  FItemInfo.SetDiskNumberStart(Value > 0xFFFE ? Ab_Zip64Marker16 : static_cast<uint16_t>(Value));
  UpdateZip64ExtraHeader();
}

void TAbZipItem::SetGeneralPurposeBitFlag(uint16_t Value) {
  FItemInfo.SetGeneralPurposeBitFlag(Value);
  UpdateVersionNeededToExtract();
}

void TAbZipItem::SetFileName(const UnicodeString& Value) {
  // Writing side: ASCII names are stored as they are, others as flagged UTF-8.
  FFileName = Value;
  const AnsiString bytes = EncodeUtf8(Value);
  FItemInfo.SetFileName(bytes);
  FItemInfo.SetIsUTF8(ClassifyNameEncoding(bytes) != neAscii);
}

void TAbZipItem::UpdateVersionNeededToExtract() {
  uint16_t needed;
  if (FItemInfo.GetExtraField().Has(Ab_Zip64SubfieldID))
    needed = 45;
  else if (GetIsDirectory() || FItemInfo.IsEncrypted() || FItemInfo.GetCompressionMethod() > 6)
    needed = 20;
  else
    needed = 10;
  FItemInfo.SetVersionNeededToExtract(needed);
  const uint16_t madeBy = FItemInfo.GetVersionMadeBy();
  FItemInfo.SetVersionMadeBy(
      static_cast<uint16_t>((madeBy & 0xFF00) | std::max<uint16_t>(needed, 20)));
}

void TAbZipItem::UpdateZip64ExtraHeader() {
  std::vector<uint8_t> data;
  if (FUncompressedSize >= Ab_Zip64Marker32) Put64(data, static_cast<uint64_t>(FUncompressedSize));
  if (FCompressedSize >= Ab_Zip64Marker32) Put64(data, static_cast<uint64_t>(FCompressedSize));
  if (FRelativeOffset >= Ab_Zip64Marker32) Put64(data, static_cast<uint64_t>(FRelativeOffset));
  if (FDiskNumberStart > 0xFFFE) Put32(data, FDiskNumberStart);
  TAbExtraField& extra = FItemInfo.GetExtraField();
  const bool had = extra.Has(Ab_Zip64SubfieldID);
  if (data.empty())
    extra.Delete(Ab_Zip64SubfieldID);
  else
    extra.Put(Ab_Zip64SubfieldID, data.data(), static_cast<uint16_t>(data.size()));
  if (had != !data.empty()) UpdateVersionNeededToExtract();
}

// ---------------------------------------------------------------------------------------------
// Archive

TAbZipArchive::TAbZipArchive(const UnicodeString& FileName, uint16_t Mode)
    : TAbArchive(FileName, Mode) {
  InitZip();
}

TAbZipArchive::TAbZipArchive(TStream* aStream, const UnicodeString& ArchiveName)
    : TAbArchive(aStream, ArchiveName) {
  InitZip();
}

TAbZipArchive::~TAbZipArchive() = default;

void TAbZipArchive::InitZip() {
  FCompressionMethodToUse = smBestMethod;
  FInfo = std::make_unique<TAbZipDirectoryFileFooter>();
  FStoreOptions.Include(soStripDrive);
  FDeflationOption = doNormal;
  FPasswordRetries = 3;
  FTempDir.clear();
  FSpanningThreshold = 0;
}

TAbZipItem* TAbZipArchive::GetZipItem(int32_t Index) const {
  return static_cast<TAbZipItem*>(FItemList->GetItem(Index));
}

void TAbZipArchive::SetZipfileComment(const AnsiString& V) {
  FInfo->SetZipfileComment(V);
  FIsDirty = true;
}

std::unique_ptr<TAbArchiveItem> TAbZipArchive::CreateItem(const UnicodeString& FileName) {
  auto item = std::make_unique<TAbZipItem>();
  item->GetItemInfo().SetCompressionMethod(8);
  item->SetDiskFileName(ExpandFileName(FileName));
  item->SetFileName(FixName(FileName));
  return item;
}

void TAbZipArchive::ExtractItemAt(int32_t Index, const UnicodeString& NewName) {
  if (!FExtractHelper) throw EAbZipNoExtraction();
  FExtractHelper(this, FItemList->GetItem(Index), NewName);
}

void TAbZipArchive::ExtractItemToStreamAt(int32_t Index, TStream* aStream) {
  if (!FExtractToStreamHelper) throw EAbZipNoExtraction();
  FExtractToStreamHelper(this, FItemList->GetItem(Index), aStream);
}

void TAbZipArchive::TestItemAt(int32_t Index) {
  if (!FTestHelper) throw EAbZipNoExtraction();
  FTestHelper(this, FItemList->GetItem(Index));
}

void TAbZipArchive::SaveArchive() {}

// Entries are decoded on workers when more than one thread is allowed and the archive is one
// file read by descriptor: every worker then reads it by position. A spanned set (its pieces
// asked for by turns) and a stream of the caller's stay with one thread.
bool TAbZipArchive::BeginAhead() {
  FAhead.reset();
  if (FThreads <= 1 || FSpanned || !FExtractHelper || GetCount() < 2) return false;
  auto* file = dynamic_cast<TFileStream*>(FStream);
  if (!file) return false;
  FAhead = std::make_unique<TAbZipAhead>(*this, file->GetHandle(), FThreads);
  return true;
}

bool TAbZipArchive::AheadHasRoom(int32_t Distance) { return FAhead && FAhead->HasRoom(Distance); }

void TAbZipArchive::AheadSelected(int32_t Index) {
  if (FAhead) FAhead->Selected(GetZipItem(Index));
}

void TAbZipArchive::EndAhead() { FAhead.reset(); }

const TAbAheadPlace* TAbZipArchive::AheadPlaceOf(const TAbArchiveItem* Item) {
  return FAhead ? FAhead->PlaceOf(static_cast<const TAbZipItem*>(Item)) : nullptr;
}

UnicodeString TAbZipArchive::FixName(const UnicodeString& Value) const {
  UnicodeString s = Value;
  if (FDOSMode && !FBaseDirectory.empty() && !(s.size() > 1 && s[1] == u':') &&
      !(!s.empty() && s[0] == u'\\'))
    s = AddBackslash(FBaseDirectory) + s;
  // Storing a name always strips its drive from then on, as the writer of this format did.
  const_cast<TAbZipArchive*>(this)->FStoreOptions.Include(soStripDrive);
  StripDrive(s);
  if (s.size() > 1 && s[0] == u'\\') s.erase(0, 1);
  if (FStoreOptions.Contains(soStripPath)) s = ExtractFileName(s);
  if (FStoreOptions.Contains(soRemoveDots)) RemoveLeadingDotDots(s);
  ToForwardSlashes(s);
  return s;
}

void TAbZipArchive::DoRequestLastDisk(bool& Abort) {
  Abort = false;
  if (FOnRequestLastDisk)
    FOnRequestLastDisk(this, Abort);
  else
    Abort = !AskDiskPrompt(AbStrRes(AbDefaultPromptText), AbStrRes(AbDiskRequestText));
}

void TAbZipArchive::DoRequestNthDisk(TObject*, uint8_t DiskNumber, bool& Abort) {
  Abort = false;
  if (FOnRequestNthDisk)
    FOnRequestNthDisk(this, DiskNumber, Abort);
  else
    Abort = !AskDiskPrompt(AbStrRes(AbDefaultPromptText),
                           AbFormat(AbStrRes(AbImageRequestText), {IntToStr(DiskNumber)}));
}

void TAbZipArchive::DoRequestBlankDisk(TObject*, bool& Abort) {
  FSpanned = true;
  Abort = false;
  if (FOnRequestBlankDisk)
    FOnRequestBlankDisk(this, Abort);
  else
    Abort = !AskDiskPrompt(AbStrRes(AbDefaultPromptText), AbStrRes(AbBlankDiskText));
}

void TAbZipArchive::DoRequestImage(TObject*, int32_t ImageNumber, UnicodeString& ImageName,
                                   bool& Abort) {
  if (FOnRequestImage) FOnRequestImage(this, ImageNumber, ImageName, Abort);
}

namespace {

/// Position of the nearest Zip64 locator at or below From, scanning backwards; -1 when none.
/// Reads in blocks, so a record that wrongly claims Zip64 costs one pass, not a read per byte.
int64_t FindZip64Locator(TStream* Stream, int64_t From, uint8_t (&Locator)[Ab_Zip64LocatorSize]) {
  constexpr int64_t Block = 65536;
  std::vector<uint8_t> buf;
  int64_t end = From + Ab_Zip64LocatorSize;  // one past the last byte a candidate may use
  while (end - Ab_Zip64LocatorSize >= 0) {
    const int64_t start = std::max<int64_t>(0, end - Block);
    buf.resize(static_cast<size_t>(end - start));
    Stream->SetPosition(start);
    Stream->ReadBuffer(buf.data(), static_cast<int32_t>(buf.size()));
    for (int64_t j = static_cast<int64_t>(buf.size()) - Ab_Zip64LocatorSize; j >= 0; --j) {
      if (Le32(buf.data() + j) == Ab_Zip64EndCentralDirectoryLocatorSignature) {
        std::memcpy(Locator, buf.data() + j, Ab_Zip64LocatorSize);
        return start + j;
      }
    }
    if (start == 0) break;
    end = start + Ab_Zip64LocatorSize - 1;  // the next block overlaps by a partial record
  }
  return -1;
}

/// Reads a borrowed stream through a buffer, so that the central directory's many small records
/// cost a system call per block rather than three per entry. Reads return exactly the bytes the
/// source would, and 0 only where it does; a move inside the buffered block costs nothing.
/// Sync() leaves the source at the position read up to. The source must be seekable in one
/// address space (not a spanned set, whose positions restart in each piece).
class TReadAheadStream : public TStream {
public:
  explicit TReadAheadStream(TStream& Source) : FSource(Source), FStart(Source.GetPosition()) {}

  int32_t Read(void* Buffer, int32_t Count) override {
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t done = 0;
    while (done < Count) {
      if (FCur == FLen && !Fill()) break;
      const int32_t n = std::min<int32_t>(Count - done, static_cast<int32_t>(FLen - FCur));
      std::memcpy(out + done, FBuffer.data() + FCur, static_cast<size_t>(n));
      FCur += static_cast<size_t>(n);
      done += n;
    }
    return done;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t here = FStart + static_cast<int64_t>(FCur);
    int64_t target;
    switch (Origin) {
      case soCurrent:
        if (Offset == 0) return here;
        target = here + Offset;
        break;
      case soBeginning: target = Offset; break;
      default: return Moved(FSource.Seek(Offset, Origin));
    }
    if (target >= FStart && target <= FStart + static_cast<int64_t>(FLen)) {
      FCur = static_cast<size_t>(target - FStart);
      return target;
    }
    return Moved(FSource.Seek(target, soBeginning));
  }
  int64_t GetSize() override { return FSource.GetSize(); }

  void Sync() { FSource.SetPosition(FStart + static_cast<int64_t>(FCur)); }

private:
  static constexpr size_t BlockSize = 65536;

  bool Fill() {
    FStart += static_cast<int64_t>(FLen);
    FCur = FLen = 0;
    FBuffer.resize(BlockSize);
    while (FLen < BlockSize) {
      const int32_t n = FSource.Read(FBuffer.data() + FLen, static_cast<int32_t>(BlockSize - FLen));
      if (n <= 0) break;
      FLen += static_cast<size_t>(n);
    }
    return FLen > 0;
  }
  /// After the source moved (or refused to: then it stayed where the buffer's end is).
  int64_t Moved(int64_t Pos) {
    if (Pos < 0) return Pos;
    FStart = Pos;
    FCur = FLen = 0;
    return Pos;
  }

  TStream& FSource;
  std::vector<uint8_t> FBuffer;
  int64_t FStart;   ///< source position of FBuffer[0]
  size_t FCur = 0;  ///< next byte to give
  size_t FLen = 0;  ///< bytes held
};

bool HasSignatureAt(TStream* Stream, int64_t Pos, uint32_t Signature) {
  if (Pos < 0) return false;
  Stream->SetPosition(Pos);
  uint8_t b[4];
  return Stream->Read(b, 4) == 4 && Le32(b) == Signature;
}

}  // namespace

void TAbZipArchive::LoadArchive() {
  // Loading again starts from an empty list.
  FCurrentItem = nullptr;
  FItemList->Clear();
  FLocalHeaders.clear();
  if (FStream->GetSize() == 0) return;

  FStream->SetPosition(0);
  uint8_t sig[4] = {};
  const int32_t got = FStream->Read(sig, 4);
  FIsExecutable = (got >= 2 && Le16(sig) == Ab_WindowsExeSignature) ||
                  (got == 4 && Le32(sig) == Ab_LinuxExeSignature);

  int64_t tailPos = FindEndOfCentralDirectory(FStream);
  if (tailPos < 0 && got == 4 && Le32(sig) == Ab_ZipSpannedSetSignature && GetOwnsStream() &&
      IsRemovableDrive(FArchiveName)) {
    // The first disk of a spanned set: the directory is on the last one.
    while (tailPos < 0) {
      FOwnedStream.reset();
      FStream = nullptr;
      bool abort = false;
      DoRequestLastDisk(abort);
      if (abort) {
        FStatus = asInvalid;
        throw EAbUserAbort();
      }
      FOwnedStream = std::make_unique<TFileStream>(FArchiveName, FMode);
      FStream = FOwnedStream.get();
      tailPos = FindEndOfCentralDirectory(FStream);
    }
  }
  if (tailPos < 0) {
    FStatus = asInvalid;
    throw EAbZipInvalid();
  }

  FStream->SetPosition(tailPos);
  FInfo->LoadFromStream(FStream);

  bool zip64 = false;
  uint32_t zip64Disk = 0;
  int64_t zip64Offset = 0;
  int64_t zip64LocatorPos = -1;
  if (FInfo->IsZip64()) {
    uint8_t loc[Ab_Zip64LocatorSize];
    const int64_t locPos = tailPos >= Ab_Zip64LocatorSize
                               ? FindZip64Locator(FStream, tailPos - Ab_Zip64LocatorSize, loc)
                               : -1;
    if (locPos >= 0) {
      zip64 = true;
      zip64LocatorPos = locPos;
      zip64Disk = Le32(loc + 4);
      zip64Offset = static_cast<int64_t>(std::min<uint64_t>(Le64(loc + 8), INT64_MAX));
      // A total of 0 disks is written by some tools for a single-file archive.
      const uint32_t totalDisks = Le32(loc + 16);
      FInfo->SetDiskNumber(totalDisks == 0 ? 0 : totalDisks - 1);
    } else if (FInfo->GetDiskNumber() == 0xFFFF || FInfo->GetStartDiskNumber() == 0xFFFF ||
               FInfo->GetDirectorySize() == Ab_Zip64Marker32 ||
               FInfo->GetDirectoryOffset() == Ab_Zip64Marker32) {
      throw EAbZipInvalid();
    }
    // Otherwise only the entry counts stand at 65,535: a plain archive with exactly that many
    // entries, which writers store without Zip64 records.
  }

  FSpanned = FInfo->GetDiskNumber() > 0;
  int64_t offsetShift = 0;
  if (FSpanned) {
    if (!GetOwnsStream()) throw EAbZipBadSpanStream();
    auto span = std::make_unique<TAbSpanReadStream>(FArchiveName, FInfo->GetDiskNumber(),
                                                    std::move(FOwnedStream));
    span->SetOnRequestImage([this](TStream* Sender, int32_t ImageNumber, UnicodeString& ImageName,
                                   bool& Abort) {
      (void)Sender;
      DoRequestImage(this, ImageNumber, ImageName, Abort);
    });
    span->SetOnRequestNthDisk([this](TStream*, uint8_t DiskNumber, bool& Abort) {
      DoRequestNthDisk(this, DiskNumber, Abort);
    });
    TAbSpanReadStream* s = span.get();
    FOwnedStream = std::move(span);
    FStream = s;
    if (zip64) {
      s->SeekImage(zip64Disk, zip64Offset);
      FInfo->LoadZip64FromStream(FStream);
    }
    s->SeekImage(FInfo->GetStartDiskNumber(), FInfo->GetDirectoryOffset());
  } else {
    int64_t tailStart = tailPos;
    if (zip64) {
      // With data in front, the locator's offset misses the Zip64 end record, which writers put
      // right before the locator; the directory offsets are then shifted too (below).
      const int64_t expected = zip64LocatorPos - Ab_Zip64EndRecordSize;
      if (!HasSignatureAt(FStream, zip64Offset, Ab_Zip64EndCentralDirectorySignature) &&
          HasSignatureAt(FStream, expected, Ab_Zip64EndCentralDirectorySignature))
        zip64Offset = expected;
      FStream->SetPosition(zip64Offset);
      FInfo->LoadZip64FromStream(FStream);
      tailStart = zip64Offset;
    }
    // Data put in front of an archive after it was written (a stub joined without adjusting the
    // offsets) moves everything by the same amount. The directory ends where the end records
    // begin, so when it is not where the record says but is there, every offset is shifted.
    const int64_t declared = FInfo->GetDirectoryOffset();
    if (!HasSignatureAt(FStream, declared, Ab_ZipCentralDirectorySignature) &&
        FInfo->GetTotalEntries() > 0) {
      const int64_t actual = tailStart - FInfo->GetDirectorySize();
      if (actual != declared && actual >= 0 &&
          HasSignatureAt(FStream, actual, Ab_ZipCentralDirectorySignature))
        offsetShift = actual - declared;
    }
    FStream->SetPosition(declared + offsetShift);
  }

  FStubSize = 0xFFFFFFFFu;
  // A single file is read through a buffer; a spanned set's positions restart in every piece.
  std::optional<TReadAheadStream> readAhead;
  if (!FSpanned) readAhead.emplace(*FStream);
  TStream* directory = readAhead ? &*readAhead : FStream;
  const int64_t total = FInfo->GetTotalEntries();
  while (FItemList->GetCount() < total) {
    auto item = std::make_unique<TAbZipItem>();
    item->LoadFromStream(directory);
    // Only spanned sets use disk numbers; a single file is disk 0 whatever its entries say.
    if (offsetShift != 0) item->FRelativeOffset += offsetShift;
    item->SetAction(aaNone);
    TAbZipItem* added = item.get();
    FItemList->Add(std::move(item));
    if (FIsExecutable && added->GetDiskNumberStart() == 0 && added->GetRelativeOffset() >= 0 &&
        added->GetRelativeOffset() < FStubSize)
      FStubSize = static_cast<uint32_t>(added->GetRelativeOffset());
    bool abort = false;
    DoArchiveProgress(
        static_cast<uint8_t>(static_cast<int64_t>(FItemList->GetCount()) * 100 / total), abort);
    if (abort) {
      FStatus = asInvalid;
      throw EAbUserAbort();
    }
  }
  // Writers without Zip64 store the entry count modulo 65,536. When the directory's stated size
  // holds whole multiples of 65,536 entries more, those are the rest of the archive.
  if (!FSpanned && !zip64) {
    const int64_t cdEnd = FInfo->GetDirectoryOffset() + offsetShift + FInfo->GetDirectorySize();
    std::vector<std::unique_ptr<TAbZipItem>> more;
    for (;;) {
      const int64_t pos = directory->GetPosition();
      if (pos + Ab_ZipCentralHeaderSize > cdEnd || !HasSignatureAt(directory, pos, Ab_ZipCentralDirectorySignature))
        break;
      directory->SetPosition(pos);
      auto item = std::make_unique<TAbZipItem>();
      try {
        item->LoadFromStream(directory);
      } catch (const Exception&) {
        break;  // a damaged record ends the look beyond the count; the counted entries stand
      }
      more.push_back(std::move(item));
    }
    if (!more.empty() && more.size() % 65536 == 0) {
      for (auto& item : more) {
        if (offsetShift != 0) item->FRelativeOffset += offsetShift;
        FItemList->Add(std::move(item));
      }
    }
  }

  if (readAhead) readAhead->Sync();

  FLocalHeaders.clear();
  FLocalHeaders.reserve(static_cast<size_t>(FItemList->GetCount()));
  for (int32_t i = 0; i < FItemList->GetCount(); ++i) {
    const TAbZipItem* it = GetZipItem(i);
    FLocalHeaders.emplace_back(FSpanned ? it->GetDiskNumberStart() : 0, it->GetRelativeOffset());
  }
  // Writers store the directory in the order of the data, so this is usually sorted already.
  if (!std::is_sorted(FLocalHeaders.begin(), FLocalHeaders.end()))
    std::sort(FLocalHeaders.begin(), FLocalHeaders.end());
  bool abort = false;
  DoArchiveProgress(100, abort);
  FIsDirty = false;
}

bool TAbZipArchive::OverlapsOtherEntry(uint32_t Disk, int64_t Header, int64_t From, int64_t To) const {
  if (!FSpanned) Disk = 0;
  const auto own = std::equal_range(FLocalHeaders.begin(), FLocalHeaders.end(), std::make_pair(Disk, Header));
  if (own.second - own.first > 1) return true;
  const auto next = std::lower_bound(FLocalHeaders.begin(), FLocalHeaders.end(), std::make_pair(Disk, From));
  return next != FLocalHeaders.end() && next->first == Disk && next->second < To;
}
