// The ZIP format as the engine reads it (APPNOTE): the local and central headers, the end of the
// central directory with its Zip64 replacement, recognition of ZIP and self-extracting streams,
// the ZIP item and the ZIP archive that loads a central directory, also behind an executable
// stub, with Zip64 records, and as a split or spanned set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "AbArcTyp.h"
#include "Classes.h"

// Record signatures, as little-endian 32-bit values.
constexpr uint32_t Ab_ZipLocalFileHeaderSignature = 0x04034B50;
constexpr uint32_t Ab_ZipDataDescriptorSignature = 0x08074B50;
constexpr uint32_t Ab_ZipCentralDirectorySignature = 0x02014B50;
constexpr uint32_t Ab_Zip64EndCentralDirectorySignature = 0x06064B50;
constexpr uint32_t Ab_Zip64EndCentralDirectoryLocatorSignature = 0x07064B50;
constexpr uint32_t Ab_ZipEndCentralDirectorySignature = 0x06054B50;
/// First four bytes of the first piece of a split or spanned set (the data descriptor's value).
constexpr uint32_t Ab_ZipSpannedSetSignature = 0x08074B50;
/// Written only, by single-piece "spanned" archives.
constexpr uint32_t Ab_ZipPossiblySpannedSignature = 0x30304B50;
/// "MZ" of a Windows executable, and "\x7FELF".
constexpr uint16_t Ab_WindowsExeSignature = 0x5A4D;
constexpr uint32_t Ab_LinuxExeSignature = 0x464C457F;

// Extra-field tags.
constexpr uint16_t Ab_Zip64SubfieldID = 0x0001;
constexpr uint16_t Ab_InfoZipUnicodePathSubfieldID = 0x7075;
constexpr uint16_t Ab_XceedUnicodePathSubfieldID = 0x554E;
constexpr uint32_t Ab_XceedUnicodePathSignature = 0x5843554E;
/// Info-ZIP extended timestamp: a flags byte, then signed 32-bit Unix times (mtime first).
constexpr uint16_t Ab_ExtendedTimestampSubfieldID = 0x5455;
/// NTFS times: 4 reserved bytes, then tagged attributes; tag 1 holds mtime, atime, ctime as
/// FILETIME (100 ns ticks since 1601-01-01 UTC).
constexpr uint16_t Ab_NTFSSubfieldID = 0x000A;

/// Sizes of the fixed parts of the records.
constexpr int32_t Ab_ZipLocalHeaderSize = 30;
constexpr int32_t Ab_ZipCentralHeaderSize = 46;
constexpr int32_t Ab_ZipEndRecordSize = 22;
constexpr int32_t Ab_Zip64EndRecordSize = 56;
constexpr int32_t Ab_Zip64LocatorSize = 20;

/// The all-ones markers that send a reader to the Zip64 record.
constexpr uint32_t Ab_Zip64Marker32 = 0xFFFFFFFFu;
constexpr uint16_t Ab_Zip64Marker16 = 0xFFFFu;

enum TAbZipDeflationOption : uint8_t {
  doInvalid = 0,
  doNormal = 1,
  doMaximum = 2,
  doFast = 3,
  doSuperFast = 4
};

/// Sliding dictionary of an imploded entry; the legacy decoders declare it opaquely.
enum TAbZipDictionarySize : uint8_t { dsInvalid = 0, ds4K = 1, ds8K = 2 };

/// Writing option: which method new entries get.
enum TAbZipSupportedMethod : uint8_t { smStored = 0, smDeflated = 1, smBestMethod = 2 };

/// Host systems of the high byte of "version made by".
constexpr uint8_t Ab_HostMSDOS = 0;
constexpr uint8_t Ab_HostUnix = 3;

/// What the local and central headers share.
class TAbZipFileHeader {
public:
  TAbZipFileHeader(const TAbZipFileHeader&) = delete;
  TAbZipFileHeader& operator=(const TAbZipFileHeader&) = delete;
  virtual ~TAbZipFileHeader();

  uint32_t GetSignature() const { return FSignature; }
  void SetSignature(uint32_t V) { FSignature = V; }
  uint16_t GetVersionNeededToExtract() const { return FVersionNeededToExtract; }
  void SetVersionNeededToExtract(uint16_t V) { FVersionNeededToExtract = V; }
  uint16_t GetGeneralPurposeBitFlag() const { return FGeneralPurposeBitFlag; }
  void SetGeneralPurposeBitFlag(uint16_t V) { FGeneralPurposeBitFlag = V; }
  /// The low byte of the method field: every derived value looks only at it.
  uint8_t GetCompressionMethod() const { return static_cast<uint8_t>(FCompressionMethod); }
  uint16_t GetCompressionMethodWord() const { return FCompressionMethod; }
  void SetCompressionMethod(uint16_t V) { FCompressionMethod = V; }
  uint16_t GetLastModFileTime() const { return FLastModFileTime; }
  void SetLastModFileTime(uint16_t V) { FLastModFileTime = V; }
  uint16_t GetLastModFileDate() const { return FLastModFileDate; }
  void SetLastModFileDate(uint16_t V) { FLastModFileDate = V; }
  uint32_t GetCRC32() const { return FCRC32; }
  void SetCRC32(uint32_t V) { FCRC32 = V; }
  uint32_t GetCompressedSize() const { return FCompressedSize; }
  void SetCompressedSize(uint32_t V) { FCompressedSize = V; }
  uint32_t GetUncompressedSize() const { return FUncompressedSize; }
  void SetUncompressedSize(uint32_t V) { FUncompressedSize = V; }
  const AnsiString& GetFileName() const { return FFileName; }
  void SetFileName(const AnsiString& V) { FFileName = V; }
  TAbExtraField& GetExtraField() const { return FExtraField; }

  bool IsValid() const { return FSignature == FValidSignature; }
  bool IsEncrypted() const { return (FGeneralPurposeBitFlag & 0x0001) != 0; }
  bool GetIsUTF8() const { return (FGeneralPurposeBitFlag & 0x0800) != 0; }
  void SetIsUTF8(bool V);
  /// Only deflated entries count; bit 3 of other methods is ignored here.
  bool HasDataDescriptor() const;
  TAbZipDeflationOption GetDeflationOption() const;
  TAbZipDictionarySize GetDictionarySize() const;
  uint8_t GetShannonFanoTreeCount() const;
  /// Percent saved, from the 32-bit sizes (12 header bytes left out for an encrypted entry).
  double GetCompressionRatio() const;

protected:
  explicit TAbZipFileHeader(uint32_t ValidSignature);

  uint32_t FValidSignature;
  uint32_t FSignature = 0;
  uint16_t FVersionNeededToExtract = 0;
  uint16_t FGeneralPurposeBitFlag = 0;
  uint16_t FCompressionMethod = 0;
  uint16_t FLastModFileTime = 0;
  uint16_t FLastModFileDate = 0;
  uint32_t FCRC32 = 0;
  uint32_t FCompressedSize = 0;
  uint32_t FUncompressedSize = 0;
  AnsiString FFileName;
  /// In place, not behind a pointer: an allocation fewer per entry of a large directory. The
  /// const accessor hands it out for changing, so it is mutable.
  mutable TAbExtraField FExtraField;
};

/// The 30-byte local header, its name and its extra field.
class TAbZipLocalFileHeader : public TAbZipFileHeader {
public:
  TAbZipLocalFileHeader();
  /// Leaves the stream at the entry's first data byte. EAbZipInvalid on a wrong signature.
  void LoadFromStream(TStream* Stream);
  void SaveToStream(TStream* Stream) const;
};

/// The 46-byte central directory entry, its name, extra field and comment.
class TAbZipDirectoryFileHeader : public TAbZipFileHeader {
public:
  TAbZipDirectoryFileHeader();
  /// Leaves the stream at the next entry. EAbZipInvalid on a wrong signature.
  void LoadFromStream(TStream* Stream);
  void SaveToStream(TStream* Stream) const;

  uint16_t GetVersionMadeBy() const { return FVersionMadeBy; }
  void SetVersionMadeBy(uint16_t V) { FVersionMadeBy = V; }
  uint16_t GetDiskNumberStart() const { return FDiskNumberStart; }
  void SetDiskNumberStart(uint16_t V) { FDiskNumberStart = V; }
  uint16_t GetInternalFileAttributes() const { return FInternalFileAttributes; }
  void SetInternalFileAttributes(uint16_t V) { FInternalFileAttributes = V; }
  uint32_t GetExternalFileAttributes() const { return FExternalFileAttributes; }
  void SetExternalFileAttributes(uint32_t V) { FExternalFileAttributes = V; }
  uint32_t GetRelativeOffset() const { return FRelativeOffset; }
  void SetRelativeOffset(uint32_t V) { FRelativeOffset = V; }
  const AnsiString& GetFileComment() const { return FFileComment; }
  void SetFileComment(const AnsiString& V) { FFileComment = V; }

private:
  uint16_t FVersionMadeBy = 0;
  uint16_t FDiskNumberStart = 0;
  uint16_t FInternalFileAttributes = 0;
  uint32_t FExternalFileAttributes = 0;
  uint32_t FRelativeOffset = 0;
  AnsiString FFileComment;
};

/// The end of the central directory, after any Zip64 replacement.
class TAbZipDirectoryFileFooter {
public:
  /// Reads the 22-byte end record and its comment strictly; EAbZipInvalid on a wrong signature.
  void LoadFromStream(TStream* Stream);
  /// Reads the Zip64 end record and replaces the fields that hold the all-ones marker.
  void LoadZip64FromStream(TStream* Stream);
  void SaveToStream(TStream* Stream) const;

  /// Some field holds (at least) its marker value; so does an archive of exactly 65,535 entries.
  bool IsZip64() const;

  uint32_t GetDiskNumber() const { return FDiskNumber; }
  void SetDiskNumber(uint32_t V) { FDiskNumber = V; }
  uint32_t GetStartDiskNumber() const { return FStartDiskNumber; }
  void SetStartDiskNumber(uint32_t V) { FStartDiskNumber = V; }
  int64_t GetEntriesOnDisk() const { return FEntriesOnDisk; }
  void SetEntriesOnDisk(int64_t V) { FEntriesOnDisk = V; }
  int64_t GetTotalEntries() const { return FTotalEntries; }
  void SetTotalEntries(int64_t V) { FTotalEntries = V; }
  int64_t GetDirectorySize() const { return FDirectorySize; }
  void SetDirectorySize(int64_t V) { FDirectorySize = V; }
  int64_t GetDirectoryOffset() const { return FDirectoryOffset; }
  void SetDirectoryOffset(int64_t V) { FDirectoryOffset = V; }
  const AnsiString& GetZipfileComment() const { return FZipfileComment; }
  void SetZipfileComment(const AnsiString& V) { FZipfileComment = V; }

private:
  uint32_t FDiskNumber = 0;
  uint32_t FStartDiskNumber = 0;
  int64_t FEntriesOnDisk = 0;
  int64_t FTotalEntries = 0;
  int64_t FDirectorySize = 0;
  int64_t FDirectoryOffset = 0;
  AnsiString FZipfileComment;
};

/// Written after an entry's data when its sizes were not known up front; never read.
class TAbZipDataDescriptor {
public:
  void SaveToStream(TStream* Stream) const;

  uint32_t GetCRC32() const { return FCRC32; }
  void SetCRC32(uint32_t V) { FCRC32 = V; }
  int64_t GetCompressedSize() const { return FCompressedSize; }
  void SetCompressedSize(int64_t V) { FCompressedSize = V; }
  int64_t GetUncompressedSize() const { return FUncompressedSize; }
  void SetUncompressedSize(int64_t V) { FUncompressedSize = V; }

private:
  uint32_t FCRC32 = 0;
  int64_t FCompressedSize = 0;
  int64_t FUncompressedSize = 0;
};

/// Position of the end-of-central-directory record (the stream is left there), or -1.
int64_t FindEndOfCentralDirectory(TStream* Stream);
/// atZip, atSpannedZip or atUnknown; the stream position is restored.
TAbArchiveType ProbeZip(TStream* Stream);
/// atSelfExtZip for an executable stub followed by a single-piece ZIP, else atUnknown.
TAbArchiveType ProbeSelfExtractingZip(TStream* Stream);

/// A ZIP entry, loaded from its central directory record.
class TAbZipItem : public TAbArchiveItem {
public:
  TAbZipItem();
  ~TAbZipItem() override;

  /// Reads one central directory entry and derives the name, 64-bit sizes and offset.
  void LoadFromStream(TStream* Stream);

  // Overridden accessors of the base item.
  uint32_t GetCRC32() const override;
  uint32_t GetExternalFileAttributes() const override;
  bool GetIsDirectory() const override;
  bool GetIsEncrypted() const override;
  uint16_t GetLastModFileDate() const override;
  uint16_t GetLastModFileTime() const override;
  int32_t GetNativeFileAttributes() const override;
  /// From the central extra field: the extended timestamp's mtime, else the NTFS mtime (with
  /// its 100 ns part), else the DOS date and time as local time. A record that is short, or
  /// whose time lies before 1970 or past 9999, is passed over.
  bool GetFileTime(TAbFileTime& Time) const override;
  void SetCompressedSize(int64_t Value) override;
  void SetCRC32(uint32_t Value) override;
  void SetExternalFileAttributes(uint32_t Value) override;
  void SetFileName(const UnicodeString& Value) override;
  void SetLastModFileDate(uint16_t Value) override;
  void SetLastModFileTime(uint16_t Value) override;
  void SetUncompressedSize(int64_t Value) override;

  uint8_t GetCompressionMethod() const { return FItemInfo.GetCompressionMethod(); }
  /// The system that made the entry (high byte of "version made by"): 0 MS-DOS, 3 Unix, ...
  uint8_t GetHostSystem() const { return static_cast<uint8_t>(FItemInfo.GetVersionMadeBy() >> 8); }
  double GetCompressionRatio() const { return FItemInfo.GetCompressionRatio(); }
  TAbZipDeflationOption GetDeflationOption() const { return FItemInfo.GetDeflationOption(); }
  TAbZipDictionarySize GetDictionarySize() const { return FItemInfo.GetDictionarySize(); }
  uint8_t GetShannonFanoTreeCount() const { return FItemInfo.GetShannonFanoTreeCount(); }
  uint32_t GetDiskNumberStart() const { return FDiskNumberStart; }
  void SetDiskNumberStart(uint32_t Value);
  TAbExtraField& GetExtraField() const { return FItemInfo.GetExtraField(); }
  const AnsiString& GetFileComment() const { return FItemInfo.GetFileComment(); }
  void SetFileComment(const AnsiString& V) { FItemInfo.SetFileComment(V); }
  uint16_t GetInternalFileAttributes() const { return FItemInfo.GetInternalFileAttributes(); }
  void SetInternalFileAttributes(uint16_t V) { FItemInfo.SetInternalFileAttributes(V); }
  uint16_t GetGeneralPurposeBitFlag() const { return FItemInfo.GetGeneralPurposeBitFlag(); }
  void SetGeneralPurposeBitFlag(uint16_t Value);
  TAbExtraField& GetLFHExtraField() const { return FLFHExtraField; }
  /// The name bytes exactly as stored.
  const AnsiString& GetRawFileName() const { return FItemInfo.GetFileName(); }
  int64_t GetRelativeOffset() const { return FRelativeOffset; }
  void SetRelativeOffset(int64_t Value);
  uint16_t GetVersionMadeBy() const { return FItemInfo.GetVersionMadeBy(); }
  void SetVersionMadeBy(uint16_t V) { FItemInfo.SetVersionMadeBy(V); }
  uint16_t GetVersionNeededToExtract() const { return FItemInfo.GetVersionNeededToExtract(); }
  void SetVersionNeededToExtract(uint16_t V) { FItemInfo.SetVersionNeededToExtract(V); }
  /// The central record itself.
  TAbZipDirectoryFileHeader& GetItemInfo() const { return FItemInfo; }

private:
  friend class TAbZipArchive;  // shifts offsets of archives with data put in front
  void UpdateZip64ExtraHeader();
  void UpdateVersionNeededToExtract();

  // In place and mutable, as the header holds its extra field.
  mutable TAbZipDirectoryFileHeader FItemInfo;
  uint32_t FDiskNumberStart = 0;
  mutable TAbExtraField FLFHExtraField;
  int64_t FRelativeOffset = 0;
};

class TAbZipArchive;
class TAbZipAhead;

using TAbArchiveItemExtractEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, const UnicodeString& NewName)>;
using TAbArchiveItemExtractToStreamEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, TStream* OutStream)>;
using TAbArchiveItemTestEvent = std::function<void(TObject* Sender, TAbArchiveItem* Item)>;

/// A ZIP archive: loads the central directory; extraction goes through the three helpers that
/// the extracting component installs.
class TAbZipArchive : public TAbArchive {
public:
  TAbZipArchive(const UnicodeString& FileName, uint16_t Mode);
  TAbZipArchive(TStream* aStream, const UnicodeString& ArchiveName);
  ~TAbZipArchive() override;

  TAbZipDirectoryFileFooter& GetInfo() const { return *FInfo; }
  TAbZipItem* GetZipItem(int32_t Index) const;

  TAbZipSupportedMethod GetCompressionMethodToUse() const { return FCompressionMethodToUse; }
  void SetCompressionMethodToUse(TAbZipSupportedMethod V) { FCompressionMethodToUse = V; }
  TAbZipDeflationOption GetDeflationOption() const { return FDeflationOption; }
  void SetDeflationOption(TAbZipDeflationOption V) { FDeflationOption = V; }
  bool GetIsExecutable() const { return FIsExecutable; }
  const AnsiString& GetPassword() const { return FPassword; }
  void SetPassword(const AnsiString& V) { FPassword = V; }
  uint8_t GetPasswordRetries() const { return FPasswordRetries; }
  void SetPasswordRetries(uint8_t V) { FPasswordRetries = V; }
  uint32_t GetStubSize() const { return FStubSize; }
  const AnsiString& GetZipfileComment() const { return FInfo->GetZipfileComment(); }
  void SetZipfileComment(const AnsiString& V);

  const TAbArchiveItemExtractEvent& GetExtractHelper() const { return FExtractHelper; }
  void SetExtractHelper(TAbArchiveItemExtractEvent V) { FExtractHelper = std::move(V); }
  const TAbArchiveItemExtractToStreamEvent& GetExtractToStreamHelper() const {
    return FExtractToStreamHelper;
  }
  void SetExtractToStreamHelper(TAbArchiveItemExtractToStreamEvent V) {
    FExtractToStreamHelper = std::move(V);
  }
  const TAbArchiveItemTestEvent& GetTestHelper() const { return FTestHelper; }
  void SetTestHelper(TAbArchiveItemTestEvent V) { FTestHelper = std::move(V); }
  const TAbNeedPasswordEvent& GetOnNeedPassword() const { return FOnNeedPassword; }
  void SetOnNeedPassword(TAbNeedPasswordEvent V) { FOnNeedPassword = std::move(V); }
  void SetOnRequestLastDisk(TAbRequestDiskEvent V) { FOnRequestLastDisk = std::move(V); }
  void SetOnRequestNthDisk(TAbRequestNthDiskEvent V) { FOnRequestNthDisk = std::move(V); }
  void SetOnRequestBlankDisk(TAbRequestDiskEvent V) { FOnRequestBlankDisk = std::move(V); }

  /// Asks for the last disk of a spanned set: OnRequestLastDisk, else the disk prompt.
  virtual void DoRequestLastDisk(bool& Abort);
  /// Asks for disk DiskNumber (1-based): OnRequestNthDisk, else the disk prompt.
  virtual void DoRequestNthDisk(TObject* Sender, uint8_t DiskNumber, bool& Abort);
  /// Writing side.
  virtual void DoRequestBlankDisk(TObject* Sender, bool& Abort);
  /// Forwards to OnRequestImage with the archive as Sender.
  void DoRequestImage(TObject* Sender, int32_t ImageNumber, UnicodeString& ImageName, bool& Abort);

  bool GetSupportsEmptyFolders() const override { return true; }

  /// Whether another entry's local header lies in [From, To) on Disk, or another entry shares
  /// the local header at From - Header: entry data that covers other entries is the mark of an
  /// overlapping "zip bomb", which no writer produces.
  bool OverlapsOtherEntry(uint32_t Disk, int64_t Header, int64_t From, int64_t To) const;
  /// The entries the current extraction loop decodes on workers, null when it decodes none
  /// (one thread, a spanned set, a stream that is not a file).
  TAbZipAhead* GetDecodeAhead() const { return FAhead.get(); }

protected:
  std::unique_ptr<TAbArchiveItem> CreateItem(const UnicodeString& FileName) override;
  void ExtractItemAt(int32_t Index, const UnicodeString& NewName) override;
  void ExtractItemToStreamAt(int32_t Index, TStream* aStream) override;
  void LoadArchive() override;
  void SaveArchive() override;
  void TestItemAt(int32_t Index) override;
  UnicodeString FixName(const UnicodeString& Value) const override;
  bool BeginAhead() override;
  bool AheadHasRoom(int32_t Distance) override;
  void AheadSelected(int32_t Index) override;
  void EndAhead() override;
  const TAbAheadPlace* AheadPlaceOf(const TAbArchiveItem* Item) override;

private:
  void InitZip();

  TAbZipSupportedMethod FCompressionMethodToUse = smBestMethod;
  TAbZipDeflationOption FDeflationOption = doNormal;
  std::unique_ptr<TAbZipDirectoryFileFooter> FInfo;
  bool FIsExecutable = false;
  AnsiString FPassword;
  uint8_t FPasswordRetries = 3;
  uint32_t FStubSize = 0xFFFFFFFFu;
  TAbArchiveItemExtractEvent FExtractHelper;
  TAbArchiveItemExtractToStreamEvent FExtractToStreamHelper;
  TAbArchiveItemTestEvent FTestHelper;
  TAbNeedPasswordEvent FOnNeedPassword;
  TAbRequestDiskEvent FOnRequestLastDisk;
  TAbRequestNthDiskEvent FOnRequestNthDisk;
  TAbRequestDiskEvent FOnRequestBlankDisk;
  /// (disk, local header offset) of every entry, sorted; made by LoadArchive.
  std::vector<std::pair<uint32_t, int64_t>> FLocalHeaders;
  std::unique_ptr<TAbZipAhead> FAhead;
};
