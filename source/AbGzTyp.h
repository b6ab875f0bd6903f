// Gzip (RFC 1952): the member header with its optional fields, the trailer, the entry class,
// the stream helper that inflates members, recognition of gzip and gzipped tar, and the gzip
// archive, which shows a file either as its one decompressed entry or as the tar inside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbTarTyp.h"
#include "AbVMStrm.h"

/// Flag bits of the member header.
constexpr uint8_t AB_GZ_FLAG_FTEXT = 0x01;
constexpr uint8_t AB_GZ_FLAG_FHCRC = 0x02;
constexpr uint8_t AB_GZ_FLAG_FEXTRA = 0x04;
constexpr uint8_t AB_GZ_FLAG_FNAME = 0x08;
constexpr uint8_t AB_GZ_FLAG_FCOMMENT = 0x10;
constexpr uint8_t AB_GZ_FLAG_ENCRYPTED = 0x20;

/// A member header whose FHCRC does not match its bytes: a damaged header, with the code and
/// text of EAbGzipInvalid (so callers that handle that one handle this), told apart by class.
class EAbGzipBadHeaderCRC : public EAbGzipInvalid {};

/// The fixed 10-byte member header, as read (little-endian on disk, decoded field by field).
struct TAbGzHeader {
  uint8_t ID1 = 31;
  uint8_t ID2 = 139;
  uint8_t CompMethod = 8;  ///< 8 = deflate, the only method
  uint8_t Flags = 0;
  /// Seconds since 1970 UTC; 0 means none was recorded. Unsigned as RFC 1952 has it, so
  /// stamps after 2038 stay right.
  uint32_t ModTime = 0;
  uint8_t XtraFlags = 2;
  uint8_t OS = 0;
};
constexpr int32_t AbGzHeaderSize = 10;

/// The 8-byte member trailer.
struct TAbGzTailRec {
  uint32_t CRC32 = 0;
  uint32_t ISize = 0;  ///< decoded size modulo 2^32
};
constexpr int32_t AbGzTailSize = 8;

/// SI1, SI2 of an FEXTRA subfield; SI1 is the low byte of the 16-bit tag.
using TAbGzExtraFieldSubID = std::array<uint8_t, 2>;

/// The producer's system as the header records it.
enum TAbGzFileSystem : uint8_t {
  osFat = 0, osAmiga, osVMS, osUnix, osVM_CMS, osAtariTOS, osHPFS, osMacintosh, osZSystem,
  osCP_M, osTOPS20, osNTFS, osQDOS, osAcornRISCOS, osVFAT, osMVS, osBeOS, osTandem, osTHEOS,
  osUnknown = 19,   ///< stored as 255
  osUndefined = 20  ///< any other stored byte
};

/// The FEXTRA subfields; keeps the header's FEXTRA flag equal to "has data".
class TAbGzipExtraField : public TAbExtraField {
public:
  explicit TAbGzipExtraField(TAbGzHeader* aGZHeader) : FGZHeader(aGZHeader) {}
  using TAbExtraField::Delete;
  using TAbExtraField::Get;
  using TAbExtraField::Put;
  void Delete(TAbGzExtraFieldSubID aID) { TAbExtraField::Delete(Tag(aID)); }
  bool Get(TAbGzExtraFieldSubID aID, const uint8_t*& aData, uint16_t& aDataSize) const {
    return TAbExtraField::Get(Tag(aID), aData, aDataSize);
  }
  void Put(TAbGzExtraFieldSubID aID, const void* aData, uint16_t aDataSize) {
    TAbExtraField::Put(Tag(aID), aData, aDataSize);
  }

protected:
  void Changed() override;

private:
  static uint16_t Tag(TAbGzExtraFieldSubID aID) {
    return static_cast<uint16_t>(aID[0] | (aID[1] << 8));
  }
  TAbGzHeader* FGZHeader;  // the owning item's header
};

/// The one entry of a gzip file in the gzip view.
class TAbGzipItem : public TAbArchiveItem {
public:
  TAbGzipItem();

  /// Reads a member header with its optional parts from Stream's position. A short read of the
  /// fixed part keeps the fields not read; a header with bad magic or method changes nothing
  /// else. Leaves the stream at the first byte of deflate data. EAbGzipBadHeaderCRC, once the
  /// item is filled, when FHCRC is set and the header's CRC does not match (gzip refuses it).
  void ReadGzHeader(TStream* Stream);
  /// Writing side: the header with its extra area, name and comment.
  void WriteGzHeader(TStream* Stream);

  const TAbGzHeader& GetGZHeader() const { return FGZHeader; }
  void SetGZHeader(const TAbGzHeader& Value) { FGZHeader = Value; }
  uint8_t GetCompressionMethod() const { return FGZHeader.CompMethod; }
  uint8_t GetFlags() const { return FGZHeader.Flags; }
  uint8_t GetExtraFlags() const { return FGZHeader.XtraFlags; }
  void SetExtraFlags(uint8_t Value) { FGZHeader.XtraFlags = Value; }
  const AnsiString& GetFileComment() const { return FFileComment; }
  void SetFileComment(const AnsiString& Value);
  TAbGzFileSystem GetFileSystem() const;
  void SetFileSystem(TAbGzFileSystem Value);
  TAbGzipExtraField* GetExtraField() { return FExtraField.get(); }
  const AnsiString& GetRawFileName() const { return FRawFileName; }
  bool HasExtraField() const { return (FGZHeader.Flags & AB_GZ_FLAG_FEXTRA) != 0; }
  bool HasFileName() const { return (FGZHeader.Flags & AB_GZ_FLAG_FNAME) != 0; }
  bool HasFileComment() const { return (FGZHeader.Flags & AB_GZ_FLAG_FCOMMENT) != 0; }
  bool GetIsText() const { return (FGZHeader.Flags & AB_GZ_FLAG_FTEXT) != 0; }
  void SetIsText(bool Value);

  // Overrides of the neutral item.
  bool GetIsEncrypted() const override { return (FGZHeader.Flags & AB_GZ_FLAG_ENCRYPTED) != 0; }
  void SetIsEncrypted(bool) override {}
  uint32_t GetExternalFileAttributes() const override { return 0; }
  void SetExternalFileAttributes(uint32_t) override {}
  /// Stores the name and its UTF-8 form as the raw name; FNAME follows "not empty".
  void SetFileName(const UnicodeString& Value) override;
  TDateTime GetLastModTimeAsDateTime() const override;
  void SetLastModTimeAsDateTime(TDateTime Value) override;
  /// MTIME in UTC; a zero MTIME records no time (RFC 1952).
  bool GetFileTime(TAbFileTime& Time) const override {
    if (FGZHeader.ModTime == 0) return false;
    Time = {static_cast<int64_t>(FGZHeader.ModTime), 0};
    return true;
  }
  uint16_t GetLastModFileDate() const override;
  uint16_t GetLastModFileTime() const override;
  void SetLastModFileDate(uint16_t Value) override;
  void SetLastModFileTime(uint16_t Value) override;

private:
  TAbGzHeader FGZHeader;
  std::unique_ptr<TAbGzipExtraField> FExtraField;
  AnsiString FFileComment;
  AnsiString FRawFileName;
};

/// True for the gzip magic with method 8.
bool CheckGzHeader(const TAbGzHeader& Header);
/// Bytes up to a zero byte; the stream is left just after it (or at the end). Very long
/// texts are cut (the rest is skipped), so a header cannot make us hold a whole file.
AnsiString ReadZeroTerminated(TStream* Stream);
/// atGzip, atGzippedTar or atUnknown; the stream's position is kept. Corrupt deflate data in
/// the part decoded raises EAbInflateError.
TAbArchiveType ProbeGzip(TStream* Stream);

/// Finds the member, inflates it and reads its trailer. The stream stays the archive's.
class TAbGzipStreamHelper : public TAbArchiveStreamHelper {
public:
  explicit TAbGzipStreamHelper(TStream* AStream);

  /// Decodes the first member into AStream (test mode for a bit bucket); records its CRC-32
  /// and decoded size in the item. The stream is left at the trailer.
  void ExtractItemData(TStream* AStream) override;
  /// Decodes every member of the file, back to back, into AStream, checking each one against
  /// its own trailer: EAbGzipBadCRC, EAbGzipBadFileSize, or EAbGzipInvalid for a missing
  /// trailer or a following member with a bad header. Bytes after the last member that do not
  /// start another one are ignored, as gzip ignores them. Returns the total decoded size.
  int64_t ExtractAllMembers(TStream* AStream);
  bool FindFirstItem() override;
  bool FindNextItem() override { return false; }
  void ReadHeader() override;
  void ReadTail() override;
  bool SeekItem(int32_t Index) override;
  void WriteArchiveHeader() override;
  void WriteArchiveItem(TStream* AStream) override;
  void WriteArchiveTail() override;
  int32_t GetItemCount() override { return 1; }

  /// Back to offset 0 and through the header: the stream stands at the deflate data.
  void SeekToItemData();

  TAbGzipItem* GetItem() const { return FItem.get(); }
  uint32_t GetCRC() const { return FItem->GetCRC32(); }
  uint32_t GetFileSize() const { return static_cast<uint32_t>(FItem->GetUncompressedSize()); }
  uint32_t GetTailCRC() const { return FTail.CRC32; }
  uint32_t GetTailSize() const { return FTail.ISize; }

  /// Threads that may inflate one member of a regular file (below AbDfParallelThreads: the
  /// serial decoder).
  void SetThreads(int32_t Value) { FThreads = Value; }

private:
  /// Inflates one member from the stream's position into AStream; Size gets its length.
  uint32_t InflateMember(TStream* AStream, int64_t& Size);

  std::unique_ptr<TAbGzipItem> FItem;
  TAbGzTailRec FTail;
  int32_t FThreads = 0;
  bool FSmallMembers = false;  ///< a member decoded in parallel was small: no more of that
};

/// Scoped: the bzip2 archive has a state of the same name.
enum class TAbGzipArchiveState : uint8_t { gsGzip = 0, gsTar = 1 };

/// A gzip file as one entry (gzip view), or, when it holds a tar and tar handling is on, as
/// that tar, decompressed into a paged memory stream (tar view).
class TAbGzipArchive : public TAbCompressedTarArchive {
public:
  TAbGzipArchive(const UnicodeString& FileName, uint16_t Mode);
  TAbGzipArchive(TStream* aStream, const UnicodeString& aArchiveName);

  bool GetIsGzippedTar() const { return FHoldsTar; }
  void SetIsGzippedTar(bool Value) { FHoldsTar = Value; }
  TAbGzipArchiveState GetState() const {
    return InTarView() ? TAbGzipArchiveState::gsTar : TAbGzipArchiveState::gsGzip;
  }

protected:
  void LoadArchive() override;
  void DecodeContent(TStream* Dest) override;
  void TestContent() override;
  std::unique_ptr<TAbArchiveItem> CreateFileViewItem(const UnicodeString& FileName) override;
  /// Also gives the file the member's time and attributes.
  void ExtractContentTo(int32_t Index, const UnicodeString& NewName) override;
  UnicodeString FixName(const UnicodeString& Value) const override;
};
