// Archives read through libarchive (7z, RAR 4 and 5, cab, ISO 9660, cpio, ar, xar, lha) behind
// the engine's archive model. libarchive reads forward only: the archive keeps one reader across
// its entries and opens a new one only to go back, so a solid archive is decoded once per run.
// Entries are written through the archive's output placement, never by libarchive.
#pragma once

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "AbArcTyp.h"

/// libarchive could not read the archive or an entry; the message is libarchive's own, or ours
/// for the limits this unit sets (no progress, more data than declared).
class EAbLibArchiveError : public EAbException {
public:
  explicit EAbLibArchiveError(UnicodeString Msg) : EAbException(0, std::move(Msg)) {}
};
/// An encrypted entry or encrypted archive headers: libarchive cannot decrypt 7z or RAR.
class EAbLibArchiveEncrypted : public EAbLibArchiveError {
  using EAbLibArchiveError::EAbLibArchiveError;
};

/// Whether libarchive reads archives of Type here (at7z ... atLibCab; not atCab, which stays
/// recognised only).
bool AbIsLibArchiveType(TAbArchiveType Type);
/// The format's name as users know it ("7z", "RAR", "ISO 9660", ...).
const char* AbLibArchiveFormatName(TAbArchiveType Type);

// Recognition by content; each restores the stream's position.

/// "7z\xBC\xAF\x27\x1C" at the start.
TAbArchiveType ProbeSevenZip(TStream* Stream);
/// "Rar!\x1A\x07\x00" (RAR 4) or "Rar!\x1A\x07\x01\x00" (RAR 5) at the start.
TAbArchiveType ProbeRar(TStream* Stream);
/// A volume descriptor ("\x01CD001\x01") at 32768, after the 16 sectors of the system area.
TAbArchiveType ProbeIso9660(TStream* Stream);
/// A cpio header: "070707" (odc), "070701" / "070702" (newc, crc), or the binary magic 070707 in
/// either byte order.
TAbArchiveType ProbeCpio(TStream* Stream);
/// "!<arch>\n" at the start.
TAbArchiveType ProbeAr(TStream* Stream);
/// "xar!" at the start with a header size of at least 28 and version 1.
TAbArchiveType ProbeXar(TStream* Stream);
/// An lha level 0-3 header: "-lh?-" or "-lz?-" at offset 2 with a known method letter.
TAbArchiveType ProbeLha(TStream* Stream);
/// atLibCab when ProbeCabinet recognises the stream.
TAbArchiveType ProbeLibCab(TStream* Stream);

/// One entry as libarchive gave it in the listing pass.
class TAbLibArchiveItem : public TAbArchiveItem {
public:
  enum TKind : uint8_t { kFile, kDirectory, kSymlink, kHardlink, kOther };

  bool GetIsDirectory() const override { return FKind == kDirectory; }
  bool GetFileTime(TAbFileTime& Time) const override {
    if (!FHasTime) return false;
    Time = FTime;
    return true;
  }

  TKind GetKind() const { return FKind; }
  /// The permission and type bits (st_mode form).
  uint32_t GetMode() const { return FMode; }
  /// Whether the archive declares the data's size; RAR 5 may not.
  bool GetSizeKnown() const { return FSizeKnown; }
  /// The target of a symbolic or hard link, decoded as names are.
  const UnicodeString& GetLinkTarget() const { return FLinkTarget; }
  /// The name's bytes as libarchive gave them.
  const std::string& GetRawName() const { return FRawName; }
  /// The entry that carries this file's data, or -1 for its own: cpio's newc form stores the
  /// data of hard-linked files once, with the last of their names.
  int32_t GetDataFrom() const { return FDataFrom; }

private:
  friend class TAbLibArchive;
  TKind FKind = kFile;
  uint32_t FMode = 0;
  bool FSizeKnown = true;
  bool FHasTime = false;
  uint32_t FLinkCount = 1;
  int32_t FOrdinal = 0;  ///< its header's position among all libarchive gives
  int32_t FDataFrom = -1;
  /// A hard link that carries the data of the file it names (GetDataFrom of that file is this).
  bool FCarriesTargetData = false;
  TAbFileTime FTime;
  UnicodeString FLinkTarget;
  std::string FRawName;
};

/// An archive of one of libarchive's formats; Format says which (at7z, atRar, ..., atLibCab),
/// and only that format's reader is enabled.
class TAbLibArchive : public TAbArchive {
public:
  TAbLibArchive(const UnicodeString& FileName, uint16_t Mode, TAbArchiveType Format);
  TAbLibArchive(TStream* aStream, const UnicodeString& aArchiveName, TAbArchiveType Format);
  ~TAbLibArchive() override;

  TAbArchiveType GetFormat() const { return FFormat; }
  bool GetSupportsEmptyFolders() const override { return true; }
  TAbLibArchiveItem* GetLibItem(int32_t Index) const;

  /// Most bytes any one pass may read from the input, in multiples of the archive's size (plus a
  /// fixed allowance): a reader that keeps seeking back is looping, not reading.
  static constexpr int64_t PassReadFactor = 16;
  /// Consecutive reads that neither consume input nor give data before the read counts as hung.
  static constexpr int32_t IdleReadLimit = 1000;

protected:
  void LoadArchive() override;
  void ExtractItemAt(int32_t Index, const UnicodeString& NewName) override;
  void ExtractItemToStreamAt(int32_t Index, TStream* aStream) override;
  void TestItemAt(int32_t Index) override;

private:
  class TReader;

  /// The reader standing at the header of entry Index with its data unread: the current one
  /// when it is before Index, a new one otherwise (within FReopenBudget).
  TReader& ReaderAt(int32_t Index);
  /// Reads entry Index's data into Out (none: decoded and checked only).
  void ReadItemData(int32_t Index, TStream* Out);
  /// The entry whose data a hard link at Index shares: the latest earlier file of that name.
  int32_t HardlinkSource(int32_t Index) const;
  /// The symbolic link, device or FIFO that the hard link Index names, or null: such a link is
  /// that node again, and holds no data of a file whatever its size says.
  const TAbLibArchiveItem* LinkedNode(int32_t Index) const;
  /// Points the empty first names of newc hard-link groups at the entry with their data.
  void LinkDataCarriers();
  /// Raises for entries that cannot be read at all (encrypted, no data of their own).
  void CheckReadable(const TAbLibArchiveItem& Item) const;
  uint32_t PermissionsOf(const TAbLibArchiveItem& Item);

  TAbArchiveType FFormat;
  std::unique_ptr<TReader> FReader;
  /// Input bytes new readers may still consume: going back costs a pass through the archive.
  int64_t FReopenBudget = -1;
  /// Bytes hard links may still copy from entries this run did not write.
  int64_t FLinkCopyBudget = -1;
  /// The header position where skipping over earlier entries failed, with the error: entries
  /// after it are not reachable, and are not tried again one pass each (INT32_MAX: none).
  int32_t FUnreachableFrom = INT32_MAX;
  std::exception_ptr FUnreachable;
  int32_t FUmask = -1;
};
