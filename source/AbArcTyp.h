// The format-neutral archive model: entries (TAbArchiveItem), the hashed entry list, the
// per-format stream helper, the ZIP-style extra-field container, and TAbArchive, which owns the
// stream and the entries and runs the extraction loop shared by every format.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sys/types.h>

#include <utility>
#include <vector>

#include "AbExcept.h"
#include "Classes.h"
#include "SysUtils.h"

// ---------------------------------------------------------------------------------------------
// Shared enumerations

/// Root of everything that can be the Sender of an event (archives and components).
class TObject {
public:
  virtual ~TObject() = default;
};

/// Kinds of archive the engine knows; the numbers are part of the interface.
enum TAbArchiveType : uint8_t {
  atUnknown = 0,
  atZip = 1,
  atSpannedZip = 2,
  atSelfExtZip = 3,
  atTar = 4,
  atGzip = 5,
  atGzippedTar = 6,
  atCab = 7,
  atBzip2 = 8,
  atBzippedTar = 9,
  // Beyond the designed types: found after them, never in their place.
  atXz = 10,
  atXzTar = 11,
  atZstd = 12,
  atZstdTar = 13,
  // Read through libarchive; 10 to 13 are taken by xz and zstd.
  at7z = 14,
  atRar = 15,
  atIso = 16,
  atCpio = 17,
  atAr = 18,
  atXar = 19,
  atLha = 20,
  /// A cabinet file opened through libarchive. Detection still answers atCab, which the
  /// component does not open; a front end that opens cabinet files asks for this type.
  atLibCab = 21
};

enum TAbArchiveStatus : uint8_t { asInvalid = 0, asIdle = 1, asBusy = 2 };

enum TAbExtractOption : uint8_t { eoCreateDirs = 0, eoRestorePath = 1 };

enum TAbStoreOption : uint8_t {
  soStripDrive = 0,
  soStripPath = 1,
  soRemoveDots = 2,
  soRecurse = 3,
  soFreshen = 4,
  soReplace = 5
};

/// The operation named in confirmation and failure events.
enum TAbProcessType : uint8_t {
  ptAdd = 0,
  ptDelete = 1,
  ptExtract = 2,
  ptFreshen = 3,
  ptMove = 4,
  ptReplace = 5,
  ptFoundUnhandled = 6
};

/// Pending action of an item on the writing side; items read from an archive carry aaNone.
enum TAbArchiveAction : uint8_t {
  aaFailed = 0,
  aaNone = 1,
  aaAdd = 2,
  aaDelete = 3,
  aaFreshen = 4,
  aaMove = 5,
  aaReplace = 6,
  aaStreamAdd = 7
};

/// A one-byte bit set over an enumeration whose values are bit numbers 0..7:
/// `TAbExtractOptions{eoCreateDirs, eoRestorePath}`, `{}` for the empty set.
template <typename E>
class TAbSet {
public:
  constexpr TAbSet() = default;
  constexpr TAbSet(std::initializer_list<E> Elements) {
    for (E e : Elements) FBits |= Bit(e);
  }
  static constexpr TAbSet FromBits(uint8_t Bits) {
    TAbSet s;
    s.FBits = Bits;
    return s;
  }
  constexpr uint8_t Bits() const { return FBits; }
  constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TAbSet& Include(E e) {
    FBits |= Bit(e);
    return *this;
  }
  constexpr TAbSet& Exclude(E e) {
    FBits &= static_cast<uint8_t>(~Bit(e));
    return *this;
  }
  friend constexpr bool operator==(TAbSet A, TAbSet B) { return A.FBits == B.FBits; }
  friend constexpr TAbSet operator+(TAbSet A, TAbSet B) { return FromBits(A.FBits | B.FBits); }
  friend constexpr TAbSet operator-(TAbSet A, TAbSet B) {
    return FromBits(static_cast<uint8_t>(A.FBits & ~B.FBits));
  }
  friend constexpr TAbSet operator*(TAbSet A, TAbSet B) { return FromBits(A.FBits & B.FBits); }

private:
  static constexpr uint8_t Bit(E e) { return static_cast<uint8_t>(1u << static_cast<unsigned>(e)); }
  uint8_t FBits = 0;
};

using TAbExtractOptions = TAbSet<TAbExtractOption>;
using TAbStoreOptions = TAbSet<TAbStoreOption>;

class TAbArchiveItem;
class TAbArchive;

class TAbOutputPlacement;
class TAbOutputFile;
struct TAbAheadPlace;

// ---------------------------------------------------------------------------------------------
// Event types. Answer parameters are references whose defaults the caller sets before the call
// (Confirm true, Abort false). Archives pass themselves as Sender, components themselves.

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TAbArchiveEvent = std::function<void(TObject* Sender)>;
using TAbArchiveConfirmEvent = std::function<void(TObject* Sender, bool& Confirm)>;
using TAbArchiveProgressEvent =
    std::function<void(TObject* Sender, uint8_t Progress, bool& Abort)>;
using TAbArchiveItemProgressEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, uint8_t Progress, bool& Abort)>;
using TAbArchiveItemConfirmEvent = std::function<void(
    TObject* Sender, TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm)>;
using TAbArchiveItemFailureEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, TAbProcessType ProcessType,
                       TAbErrorClass ErrorClass, int32_t ErrorCode)>;
/// No Sender: the handler may rename the target (Name) or refuse it (Confirm).
using TAbConfirmOverwriteEvent = std::function<void(UnicodeString& Name, bool& Confirm)>;
using TAbNeedPasswordEvent = std::function<void(TObject* Sender, AnsiString& NewPassword)>;
using TAbRequestImageEvent = std::function<void(TObject* Sender, int32_t ImageNumber,
                                                UnicodeString& ImageName, bool& Abort)>;
using TAbRequestDiskEvent = std::function<void(TObject* Sender, bool& Abort)>;
using TAbRequestNthDiskEvent =
    std::function<void(TObject* Sender, uint8_t DiskNumber, bool& Abort)>;
/// An entry named Item, skipped.
using TAbArchiveItemEvent = std::function<void(TObject* Sender, TAbArchiveItem* Item)>;
/// Progress sink handed to the formats' decoding streams.
using TAbProgressEvent = std::function<void(uint8_t Progress, bool& Abort)>;

// ---------------------------------------------------------------------------------------------
// Items

/// One archive entry, format-neutral. Formats derive from it and override the accessors whose
/// values live in their own header records.
class TAbArchiveItem {
public:
  TAbArchiveItem() = default;
  TAbArchiveItem(const TAbArchiveItem&) = delete;
  TAbArchiveItem& operator=(const TAbArchiveItem&) = delete;
  virtual ~TAbArchiveItem() = default;

  /// Stored-name match: drive or UNC part of the mask ignored, '/' and '\' alike, one trailing
  /// delimiter of a directory ignored, ASCII case ignored.
  bool MatchesStoredName(const UnicodeString& FileMask) const;
  /// The same for a ";"-separated list of masks, each trimmed; an empty list matches nothing.
  bool MatchesStoredNameEx(const UnicodeString& FileMask) const;
  /// FileMatch of DiskFileName against the mask (the mask keeps its drive).
  bool MatchesDiskName(const UnicodeString& FileMask) const;

  // Virtual accessors.
  virtual int64_t GetCompressedSize() const { return FCompressedSize; }
  virtual uint32_t GetCRC32() const { return FCRC32; }
  virtual uint32_t GetExternalFileAttributes() const { return FExternalFileAttributes; }
  virtual const UnicodeString& GetFileName() const { return FFileName; }
  /// False here; formats decide from their records.
  virtual bool GetIsDirectory() const { return false; }
  virtual bool GetIsEncrypted() const { return FIsEncrypted; }
  virtual uint16_t GetLastModFileDate() const { return FLastModFileDate; }
  virtual uint16_t GetLastModFileTime() const { return FLastModFileTime; }
  /// faDirectory (0x10) for a directory, else 0.
  virtual int32_t GetNativeFileAttributes() const;
  virtual int64_t GetUncompressedSize() const { return FUncompressedSize; }
  virtual void SetCompressedSize(int64_t Value) { FCompressedSize = Value; }
  virtual void SetCRC32(uint32_t Value) { FCRC32 = Value; }
  virtual void SetExternalFileAttributes(uint32_t Value) { FExternalFileAttributes = Value; }
  /// While the item is in an owning list its name changes only together with RehashItem.
  virtual void SetFileName(const UnicodeString& Value) { FFileName = Value; }
  virtual void SetIsEncrypted(bool Value) { FIsEncrypted = Value; }
  virtual void SetLastModFileDate(uint16_t Value) { FLastModFileDate = Value; }
  virtual void SetLastModFileTime(uint16_t Value) { FLastModFileTime = Value; }
  virtual void SetUncompressedSize(int64_t Value) { FUncompressedSize = Value; }
  /// The DOS date and time as a local date-time; EConvertError when they are out of range.
  virtual TDateTime GetLastModTimeAsDateTime() const;
  /// Stores the DOS form: low word through SetLastModFileTime, high word through
  /// SetLastModFileDate.
  virtual void SetLastModTimeAsDateTime(TDateTime Value);
  /// The modification time an extracted file gets and a listing shows; false when the entry
  /// records none (the file then keeps the time of writing). Here: the DOS date and time read as
  /// local time, false when they are invalid or before 1970. Formats with exact UTC times
  /// override it.
  virtual bool GetFileTime(TAbFileTime& Time) const;

  // Plain properties.
  TAbArchiveAction GetAction() const { return FAction; }
  void SetAction(TAbArchiveAction Value) { FAction = Value; }
  const UnicodeString& GetDiskFileName() const { return FDiskFileName; }
  void SetDiskFileName(const UnicodeString& Value) { FDiskFileName = Value; }
  bool GetTagged() const { return FTagged; }
  void SetTagged(bool Value) { FTagged = Value; }
  /// Folder part of DiskFileName, with its trailing delimiter.
  UnicodeString GetDiskPath() const;
  /// Same value as DiskPath.
  UnicodeString GetStoredPath() const;

  /// Next item in the same hash bucket of the owning list; not owned.
  TAbArchiveItem* NextItem = nullptr;

protected:
  /// Back to the state of a new item, keeping the strings' buffers: a reader that reads the
  /// entries as they come reuses one item for the next entry.
  void ResetItem();

  TAbArchiveAction FAction = aaNone;
  int64_t FCompressedSize = 0;
  uint32_t FCRC32 = 0;
  UnicodeString FDiskFileName;
  uint32_t FExternalFileAttributes = 0;
  UnicodeString FFileName;
  bool FIsEncrypted = false;
  uint16_t FLastModFileTime = 0;
  uint16_t FLastModFileDate = 0;
  bool FTagged = false;
  int64_t FUncompressedSize = 0;

private:
  friend class TAbArchiveList;
  /// Position in the owning list, so that Find answers without a scan of the list.
  int32_t FListIndex = -1;
  /// Full name hash (before the bucket modulo): a chain walk compares names only on a match.
  uint32_t FNameHash = 0;
};

class TAbArchiveListEnumerator;

/// Bucket count of the name hash; a prime so that the ELF hash spreads well.
constexpr int32_t AbHashTableSize = 1021;

/// Bucket of a name: the ELF hash of the Unicode upper-cased name, mod AbHashTableSize.
int32_t AbHashName(const UnicodeString& Name);

/// The entries of an archive in archive order, with a hash table over the names (ASCII case
/// ignored) when the list owns its items. A non-owning list keeps no table and searches
/// linearly; the formats use such lists for their own bookkeeping.
class TAbArchiveList {
public:
  explicit TAbArchiveList(bool AOwnsItems);
  TAbArchiveList(const TAbArchiveList&) = delete;
  TAbArchiveList& operator=(const TAbArchiveList&) = delete;
  ~TAbArchiveList();

  /// Appends an item the list takes over (an owning list) and returns its index.
  int32_t Add(std::unique_ptr<TAbArchiveItem> aItem);
  /// Appends a borrowed item (a non-owning list) and returns its index.
  int32_t Add(TAbArchiveItem* aItem);
  /// Frees the owned items and empties the list and the table.
  void Clear();
  /// Removes (and, when owned, frees) the item at Index; EListError outside 0..Count-1.
  void Delete(int32_t Index);
  /// Index of the item named FN (ASCII case ignored), -1 when none; with several of that name
  /// an owning list finds the one added last, a non-owning list the first.
  int32_t Find(const UnicodeString& FN) const;
  /// Whether an item named FN is not pending deletion.
  bool IsActiveDupe(const UnicodeString& FN) const;
  std::unique_ptr<TAbArchiveListEnumerator> GetEnumerator();
  int32_t GetCount() const { return static_cast<int32_t>(FList.size()); }
  /// EListError outside 0..Count-1.
  TAbArchiveItem* GetItem(int32_t Index) const;
  TAbArchiveItem* operator[](int32_t Index) const { return GetItem(Index); }
  /// Moves aItem to the bucket of its new name after SetFileName changed it from OldName.
  void RehashItem(TAbArchiveItem* aItem, const UnicodeString& OldName);
  bool GetOwnsItems() const { return FOwnsItems; }

  /// Range-for over the items, in list order.
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TAbArchiveItem*;
    using difference_type = std::ptrdiff_t;
    using pointer = TAbArchiveItem* const*;
    using reference = TAbArchiveItem*;
    const_iterator() = default;
    const_iterator(const TAbArchiveList* L, int32_t I) : FL(L), FI(I) {}
    TAbArchiveItem* operator*() const { return FL->FList[static_cast<size_t>(FI)].get(); }
    const_iterator& operator++() {
      ++FI;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++FI;
      return t;
    }
    bool operator==(const const_iterator& O) const { return FI == O.FI; }

  private:
    const TAbArchiveList* FL = nullptr;
    int32_t FI = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, GetCount()}; }

private:
  /// Frees an item only when the list took it over.
  struct TItemDeleter {
    bool Owned = true;
    void operator()(TAbArchiveItem* P) const {
      if (Owned) std::default_delete<TAbArchiveItem>()(P);
    }
  };
  using TItemRef = std::unique_ptr<TAbArchiveItem, TItemDeleter>;

  int32_t Append(TItemRef Ref);
  bool Unlink(TAbArchiveItem* aItem, int32_t Bucket);
  int32_t IndexOf(const TAbArchiveItem* aItem) const;

  std::vector<TItemRef> FList;
  bool FOwnsItems;
  std::vector<TAbArchiveItem*> HashTable;  ///< bucket heads, chained through NextItem
};

/// Walks a list: MoveNext, then Current.
class TAbArchiveListEnumerator {
public:
  explicit TAbArchiveListEnumerator(TAbArchiveList* aList) : FList(aList) {}
  /// Steps to the next item; false (and no step) at the end.
  bool MoveNext();
  TAbArchiveItem* GetCurrent() const { return FList->GetItem(FIndex); }

private:
  int32_t FIndex = -1;
  TAbArchiveList* FList;  ///< not owned
};

// ---------------------------------------------------------------------------------------------
// Stream helper and extra field

/// Reader and writer of one format's byte stream, entry by entry (tar, gzip). Names the
/// operations; implements none.
class TAbArchiveStreamHelper {
public:
  /// Raises Exception "nil stream" when AStream is null.
  explicit TAbArchiveStreamHelper(TStream* AStream);
  TAbArchiveStreamHelper(const TAbArchiveStreamHelper&) = delete;
  TAbArchiveStreamHelper& operator=(const TAbArchiveStreamHelper&) = delete;
  virtual ~TAbArchiveStreamHelper() = default;

  /// Writes the current entry's data (at the position the Find/Seek operations left) to AStream.
  virtual void ExtractItemData(TStream* AStream) = 0;
  /// Positions at the first entry and reads its header; false when there is none.
  virtual bool FindFirstItem() = 0;
  /// Moves past the current entry and reads the next header; false at the end.
  virtual bool FindNextItem() = 0;
  virtual void ReadHeader() = 0;
  /// Reads what follows the entry's data (a format's trailer).
  virtual void ReadTail() = 0;
  /// Positions at the entry with the 0-based Index; false when there is none.
  virtual bool SeekItem(int32_t Index) = 0;
  virtual void WriteArchiveHeader() = 0;
  virtual void WriteArchiveItem(TStream* AStream) = 0;
  virtual void WriteArchiveTail() = 0;
  virtual int32_t GetItemCount() = 0;

protected:
  TStream* FStream;  ///< not owned: the archive owns it
};

/// Tagged records in one buffer, in the layout of the ZIP extra field: per record a 16-bit ID,
/// a 16-bit data size and that many bytes, little-endian, back to back. A record that claims
/// more bytes than remain is shortened in place to end at the buffer's end; 1 to 3 trailing
/// bytes are not a record.
class TAbExtraField {
public:
  TAbExtraField() = default;
  TAbExtraField(const TAbExtraField&) = delete;
  TAbExtraField& operator=(const TAbExtraField&) = delete;
  virtual ~TAbExtraField() = default;

  int32_t GetCount() const;
  const std::vector<uint8_t>& GetBuffer() const { return FBuffer; }
  void SetBuffer(const std::vector<uint8_t>& Value);

  /// aData points into the buffer (valid until it next changes); null and 0 when absent.
  bool Get(uint16_t aID, const uint8_t*& aData, uint16_t& aDataSize) const;
  /// A new memory stream holding a copy of the record's data, at position 0; aStream is left
  /// as it was when the record is absent.
  bool GetStream(uint16_t aID, std::unique_ptr<TMemoryStream>& aStream) const;
  bool Has(uint16_t aID) const;
  /// Replaces in place when the size is the same, else moves the record to the end.
  void Put(uint16_t aID, const void* aData, uint16_t aDataSize);
  void Delete(uint16_t aID);
  void Clear();
  /// Makes record aID equal to aSource's (removed when aSource lacks it).
  void CloneFrom(const TAbExtraField& aSource, uint16_t aID);
  void Assign(const TAbExtraField& aSource) { SetBuffer(aSource.GetBuffer()); }
  /// Reads exactly aSize bytes as the new buffer (EReadError when fewer are there). Changed is
  /// not called.
  void LoadFromStream(TStream* aStream, uint16_t aSize);

protected:
  /// Called after every change of the buffer except LoadFromStream.
  virtual void Changed() {}

private:
  /// Advances Pos (-1 before the first record) to the next record; false at the end.
  bool NextRecord(int64_t& Pos) const;
  bool FindRecord(uint16_t aID, int64_t& Pos) const;
  void RemoveAt(int64_t Pos);

  /// Mutable: the record walk shortens an overlong last record in place.
  mutable std::vector<uint8_t> FBuffer;
};

/// The message of a caught error (Exception's Message, else what()).
UnicodeString ExceptionMessage(std::exception_ptr E);

// ---------------------------------------------------------------------------------------------
// Output paths

/// Where an entry named StoredName goes below BaseDirectory, or false when it must be skipped:
/// names holding NUL, absolute names ('/' or '\' first, so also "\\srv" and "//srv", or a drive
/// "C:"), names whose ".." segments climb above BaseDirectory, names that resolve to
/// BaseDirectory itself, names that pass through any symbolic link, and names that land on one
/// (a writer by path would follow it; extraction itself replaces such a link). '\' separates
/// folders like '/'; "." and empty segments vanish. Extraction places entries through
/// TAbOutputPlacement, which applies the same policy by descriptor.
/// A directory loses one trailing delimiter; without RestorePath only the last segment is
/// kept. UseName is AddBackslash(BaseDirectory) + the cleaned relative name.
bool AbSafeOutputPath(const UnicodeString& BaseDirectory, const UnicodeString& StoredName,
                      bool IsDirectory, bool RestorePath, UnicodeString& UseName);

// ---------------------------------------------------------------------------------------------
// The archive

/// The format-neutral archive. A format derives from it and provides LoadArchive,
/// ExtractItemAt, ExtractItemToStreamAt and TestItemAt.
///
/// Construction: each format has the same two constructors and forwards them to these; what
/// the format's stream constructor adds goes into a private set-up both of its constructors
/// run, so a file-name archive gets the same set-up as a stream archive.
class TAbArchive : public TObject {
public:
  /// Opens FileName as a TFileStream in Mode (EFOpenError when it cannot) and owns it.
  TAbArchive(const UnicodeString& FileName, uint16_t Mode);
  /// Works on aStream, which stays the caller's.
  TAbArchive(TStream* aStream, const UnicodeString& aArchiveName);
  TAbArchive(const TAbArchive&) = delete;
  TAbArchive& operator=(const TAbArchive&) = delete;
  ~TAbArchive() override;

  /// LoadArchive, then Status := asIdle; OnLoad fires in every case, also when it raised.
  virtual void Load();
  /// Writes pending changes: nothing for an invalid archive or a clean one with entries.
  virtual void Save();

  void ExtractFiles(const UnicodeString& FileMask);
  void ExtractFilesEx(const UnicodeString& FileMask, const UnicodeString& ExclusionMask);
  void ExtractTaggedItems();
  /// Every entry Selected says yes to is extracted, in order, with progress after each entry.
  void ExtractSelected(const std::function<bool(TAbArchiveItem*)>& Selected);
  void TestTaggedItems();
  /// Tests the one entry at Index (raising on failure), without progress events.
  void TestAt(int32_t Index);
  /// Calls Visit with the index of each entry, in order. An archive read once holds only the
  /// entry being visited, at its index; the loaded list otherwise.
  virtual void VisitItems(const std::function<void(int32_t Index)>& Visit);
  /// Progress, in percent, once the entry at Index has been visited; by default the share of
  /// the list done.
  virtual uint8_t VisitProgress(int32_t Index);
  /// One entry; an empty NewName means the entry's own name below BaseDirectory.
  void ExtractAt(int32_t Index, const UnicodeString& NewName);
  void Extract(TAbArchiveItem* aItem, const UnicodeString& NewName);
  void ExtractToStream(const UnicodeString& aFileName, TStream* aStream);
  /// The entry at Index to aStream: by position, so that an entry read once, or one of two of
  /// the same name, is the one written.
  void ExtractToStreamAt(int32_t Index, TStream* aStream);

  int32_t FindFile(const UnicodeString& aFileName) const;
  /// By name: the entry found may be another one of the same name.
  int32_t FindItem(const TAbArchiveItem* aItem) const;
  void TagItems(const UnicodeString& FileMask);
  void UnTagItems(const UnicodeString& FileMask);
  void ClearTags();

  /// Progress of the deflate coders; EAbAbortProgress when the handler asks to stop.
  virtual void DoDeflateProgress(uint8_t aPercentDone);
  virtual void DoInflateProgress(uint8_t aPercentDone);
  /// Raises EAbSpanningNotSupported.
  virtual void DoSpanningMediaRequest(TObject* Sender, int32_t ImageNumber,
                                      UnicodeString& ImageName, bool& Abort);

  // Properties.
  const UnicodeString& GetArchiveName() const { return FArchiveName; }
  bool GetAutoSave() const { return FAutoSave; }
  void SetAutoSave(bool Value) { FAutoSave = Value; }
  const UnicodeString& GetBaseDirectory() const { return FBaseDirectory; }
  /// Drops one trailing delimiter (not of the root "/"); raises EAbNoSuchDirectory, keeping the
  /// old value, unless the value is empty or an existing folder.
  void SetBaseDirectory(const UnicodeString& Value);
  int32_t GetCount() const { return FItemList ? FItemList->GetCount() : 0; }
  bool GetDOSMode() const { return FDOSMode; }
  void SetDOSMode(bool Value) { FDOSMode = Value; }
  TAbExtractOptions GetExtractOptions() const { return FExtractOptions; }
  void SetExtractOptions(TAbExtractOptions Value) { FExtractOptions = Value; }
  bool GetIsDirty() const { return FIsDirty; }
  void SetIsDirty(bool Value) { FIsDirty = Value; }
  TAbArchiveList* GetItemList() const { return FItemList; }
  /// ItemList[Index].
  TAbArchiveItem* GetItem(int32_t Index) const { return FItemList->GetItem(Index); }
  const UnicodeString& GetLogFile() const { return FLogFile; }
  /// Takes effect when Logging is next set.
  void SetLogFile(const UnicodeString& Value) { FLogFile = Value; }
  bool GetLogging() const { return FLogging; }
  /// Closes an open log; when true and LogFile is set, creates LogFile anew and writes the
  /// opening line. Any failure becomes EAbException "Error creating Log File".
  void SetLogging(bool Value);
  uint16_t GetMode() const { return FMode; }
  bool GetSpanned() const { return FSpanned; }
  virtual int64_t GetSpanningThreshold() const { return FSpanningThreshold; }
  virtual void SetSpanningThreshold(int64_t Value) { FSpanningThreshold = Value; }
  TAbArchiveStatus GetStatus() const { return FStatus; }
  /// For the formats' extraction procedures, which mark an aborted archive asInvalid.
  void SetStatus(TAbArchiveStatus Value) { FStatus = Value; }
  TAbStoreOptions GetStoreOptions() const { return FStoreOptions; }
  void SetStoreOptions(TAbStoreOptions Value) { FStoreOptions = Value; }
  virtual bool GetSupportsEmptyFolders() const { return false; }
  const UnicodeString& GetTempDirectory() const { return FTempDir; }
  void SetTempDirectory(const UnicodeString& Value) { FTempDir = Value; }
  /// The stream the archive reads (the current view for gzip and bzip2).
  TStream* GetStream() const { return FStream; }
  bool GetOwnsStream() const { return FOwnedStream != nullptr; }
  TAbArchiveItem* GetCurrentItem() const { return FCurrentItem; }
  uint16_t GetImageNumber() const { return FImageNumber; }
  /// Whether stored symbolic links are restored only when they stay inside BaseDirectory
  /// (false, the default) or all of them exactly as stored.
  bool GetRestoreAllLinks() const { return FRestoreAllLinks; }
  void SetRestoreAllLinks(bool Value) { FRestoreAllLinks = Value; }
  /// The caller reads the archive once, forward: it lists, tests or extracts its entries through
  /// VisitItems and ExtractSelected (or ExtractFiles), once. A tar, also inside gzip or bzip2,
  /// then loads no list and no copy of its data: each entry is read as it comes. Other formats
  /// load as before. Set before Load.
  bool GetReadOnce() const { return FReadOnce; }
  void SetReadOnce(bool Value) { FReadOnce = Value; }
  /// Threads a decoder may use beside the reader. Unset (0, the default), a compressed tar read
  /// once is decoded in turns with its reading, and xz alone decodes its blocks on the cores; with
  /// 1 everything runs on one core at a time; with more, a tar's decoder runs ahead of its
  /// reading and xz decodes that many blocks at once.
  int32_t GetThreads() const { return FThreads; }
  void SetThreads(int32_t Value) { FThreads = Value < 0 ? 0 : Value; }

  // Output of the entry being extracted, for the formats' ExtractItemAt (NewName is the name
  // PrepareOutputPath gave; another name is taken as the caller's full path).

  /// The file the entry's data goes to; it appears under NewName only on its Commit.
  std::unique_ptr<TAbOutputFile> OpenOutputFile(const UnicodeString& NewName);
  /// For decoding ahead (AheadSelected), on the loop's thread: where Item's file goes, when a worker may write it
  /// before its turn (TAbOutputPlacement::PlaceAhead); with Want false Item is only noted as
  /// coming first. False when its turn may place it otherwise.
  bool PlaceOutputAhead(TAbArchiveItem* Item, bool Want, TAbAheadPlace& Place);
  /// The file of the entry being extracted, written ahead by a worker: it appears under NewName
  /// on its Commit, as one of OpenOutputFile.
  std::unique_ptr<TAbOutputFile> AdoptOutputFile(const UnicodeString& NewName,
                                                 std::unique_ptr<TAbOutputFile> File);
  /// Makes the folder of a folder entry; Permissions < 0 keeps the default. Its time is put
  /// back when the extraction ends.
  void MakeOutputFolder(const UnicodeString& NewName, int32_t Permissions, const TAbFileTime* Time);
  /// A symbolic link entry: made when the extraction ends, after every file, when its target
  /// stays inside BaseDirectory (or RestoreAllLinks); otherwise the entry fails then.
  void DeferOutputSymlink(const UnicodeString& NewName, const std::string& Target);
  /// Makes NewName a hard link to the entry TargetStoredName when this extraction wrote it;
  /// false when it did not.
  bool LinkOutputTo(const UnicodeString& NewName, const UnicodeString& TargetStoredName);

  /// Message of the error that made the last entry fail (set before OnProcessItemFailure);
  /// empty when the entry's format reported the failure itself without raising.
  const UnicodeString& GetLastItemErrorMessage() const { return FLastItemErrorMessage; }

  // Events. Handlers that capture an object must be cleared before that object dies.
  const TAbArchiveItemFailureEvent& GetOnProcessItemFailure() const {
    return FOnProcessItemFailure;
  }
  const TAbArchiveProgressEvent& GetOnArchiveProgress() const { return FOnArchiveProgress; }
  const TAbArchiveItemProgressEvent& GetOnArchiveItemProgress() const {
    return FOnArchiveItemProgress;
  }
  const TAbArchiveItemConfirmEvent& GetOnConfirmProcessItem() const {
    return FOnConfirmProcessItem;
  }
  const TAbConfirmOverwriteEvent& GetOnConfirmOverwrite() const { return FOnConfirmOverwrite; }
  const TAbArchiveEvent& GetOnLoad() const { return FOnLoad; }
  const TAbProgressEvent& GetOnProgress() const { return FOnProgress; }
  void SetOnProgress(TAbProgressEvent Value) { FOnProgress = std::move(Value); }
  void SetOnProcessItemFailure(TAbArchiveItemFailureEvent Value) {
    FOnProcessItemFailure = std::move(Value);
  }
  void SetOnArchiveProgress(TAbArchiveProgressEvent Value) {
    FOnArchiveProgress = std::move(Value);
  }
  void SetOnArchiveSaveProgress(TAbArchiveProgressEvent Value) {
    FOnArchiveSaveProgress = std::move(Value);
  }
  void SetOnArchiveItemProgress(TAbArchiveItemProgressEvent Value) {
    FOnArchiveItemProgress = std::move(Value);
  }
  void SetOnConfirmProcessItem(TAbArchiveItemConfirmEvent Value) {
    FOnConfirmProcessItem = std::move(Value);
  }
  void SetOnConfirmOverwrite(TAbConfirmOverwriteEvent Value) {
    FOnConfirmOverwrite = std::move(Value);
  }
  void SetOnConfirmSave(TAbArchiveConfirmEvent Value) { FOnConfirmSave = std::move(Value); }
  void SetOnLoad(TAbArchiveEvent Value) { FOnLoad = std::move(Value); }
  /// Fired when an entry is skipped because its own name would be written outside
  /// BaseDirectory (absolute, climbing with "..", through or onto a link leading out, or naming
  /// the base folder as a file); the entry is skipped as before, and no failure is reported.
  /// A folder entry that is only the base folder itself is skipped without it.
  const TAbArchiveItemEvent& GetOnUnsafeName() const { return FOnUnsafeName; }
  void SetOnUnsafeName(TAbArchiveItemEvent Value) { FOnUnsafeName = std::move(Value); }
  const TAbRequestImageEvent& GetOnRequestImage() const { return FOnRequestImage; }
  void SetOnRequestImage(TAbRequestImageEvent Value) { FOnRequestImage = std::move(Value); }
  void SetOnSave(TAbArchiveEvent Value) { FOnSave = std::move(Value); }

protected:
  // The format's operations.

  /// A new item for a file being added (writing side); the default raises EAbException.
  virtual std::unique_ptr<TAbArchiveItem> CreateItem(const UnicodeString& FileName);
  /// Writes entry Index to the file NewName (a full path PrepareOutputPath made), or creates
  /// the folder of a directory entry. Raises on failure and removes what it partly wrote.
  virtual void ExtractItemAt(int32_t Index, const UnicodeString& NewName) = 0;
  virtual void ExtractItemToStreamAt(int32_t Index, TStream* aStream) = 0;
  /// Fills the item list from FStream (items with aaNone); may set FStatus := asInvalid.
  virtual void LoadArchive() = 0;
  /// Writing side; this engine writes nothing, so the default does nothing.
  virtual void SaveArchive();
  /// Decodes and checks entry Index without output; raises on failure.
  virtual void TestItemAt(int32_t Index) = 0;

  // Event firing.
  virtual void DoProcessItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType,
                                    TAbErrorClass ErrorClass, int32_t ErrorCode);
  virtual void DoArchiveSaveProgress(uint8_t Progress, bool& Abort);
  virtual void DoUnsafeName(TAbArchiveItem* Item);
  virtual void DoArchiveProgress(uint8_t Progress, bool& Abort);
  virtual void DoArchiveItemProgress(TAbArchiveItem* Item, uint8_t Progress, bool& Abort);
  virtual void DoConfirmOverwrite(UnicodeString& FileName, bool& Confirm);
  /// Also writes the log line of a confirmed item.
  virtual void DoConfirmProcessItem(TAbArchiveItem* Item, TAbProcessType ProcessType,
                                    bool& Confirm);
  virtual void DoConfirmSave(bool& Confirm);
  virtual void DoLoad();
  /// Item progress of FCurrentItem; bound to OnProgress at construction.
  virtual void DoProgress(uint8_t Progress, bool& Abort);
  virtual void DoSave();
  /// Normalises a name before it is stored (writing side and item creation).
  virtual UnicodeString FixName(const UnicodeString& Value) const;

  /// Whether an ExtractFiles, ExtractFilesEx or ExtractTaggedItems loop is running: a format may
  /// leave work that every entry would redo (a folder's time) to the end of the loop.
  bool InExtractLoop() const { return FExtractLoops > 0; }
  /// Called once as the outermost extraction loop ends, also when it ends by an error, before
  /// the last progress report; the default does nothing. An error raised here replaces the
  /// loop's own, so an override should not raise.
  virtual void ExtractLoopFinished() {}
  /// Decoding ahead of an ExtractSelected loop, for a format that decodes whole entries on
  /// workers. BeginAhead says whether this loop does (the default: no). The loop then asks each
  /// entry's selection ahead of its turn, once and in order, while AheadHasRoom says yes for an
  /// entry Distance entries past the current one, and hands each selected one to AheadSelected.
  /// Every entry's turn comes in order as without it; EndAhead ends the loop's decoding ahead,
  /// also on an error or abort.
  virtual bool BeginAhead() { return false; }
  virtual bool AheadHasRoom(int32_t Distance) {
    (void)Distance;
    return false;
  }
  virtual void AheadSelected(int32_t Index) { (void)Index; }
  virtual void EndAhead() {}
  /// At Item's turn, where its file was placed ahead (PlaceOutputAhead), or null: its turn
  /// places it there again unless something changed (TAbOutputPlacement::PlaceAsAhead).
  virtual const TAbAheadPlace* AheadPlaceOf(const TAbArchiveItem* Item) {
    (void)Item;
    return nullptr;
  }
  /// The place among the entries of the entry at Index of the list, which the hooks above
  /// count by; the default: Index. A format that reads its entries as they come (and lists only
  /// the one visited) tells it, and gives the entries ahead of the visited one through
  /// AheadItem, reading them then; null past the last it can give now.
  virtual int32_t AheadPosition(int32_t Index) { return Index; }
  virtual TAbArchiveItem* AheadItem(int32_t Position) {
    return Position < GetCount() ? FItemList->GetItem(Position) : nullptr;
  }
  /// The (device, inode) of every file the archive reads: none of them is ever an output.
  /// Here: the archive's file by name and the stream when it is a file.
  virtual void GetInputFiles(std::vector<std::pair<dev_t, ino_t>>& Files) const;

  /// EAbNoArchive when the status is asInvalid.
  void EnsureValid() const;
  /// Save when the item has a pending action.
  void SaveIfPending(TAbArchiveItem* Item);
  /// Decides UseName for an entry (NewName when given, else the entry's own name made safe
  /// below BaseDirectory), creates its folder when allowed and asks before overwriting. False
  /// when the entry is to be skipped.
  bool PrepareOutputPath(TAbArchiveItem* Item, const UnicodeString& NewName,
                         UnicodeString& UseName);
  /// Appends "Text<action word><date time>\r\n" in UTF-16LE when a log is open; ActionKey is a
  /// catalogue key (AbLogExtractedText, AbLogLoggingText, ...).
  void WriteLogLine(const UnicodeString& Text, int32_t ActionKey);
  /// The catalogue key of the log word of a process type.
  static int32_t LogActionKey(TAbProcessType ProcessType);

  /// The stream in use; FOwnedStream holds it when the archive opened the file itself (or took a
  /// replacement over, as a spanned ZIP set does).
  TStream* FStream = nullptr;
  std::unique_ptr<TStream> FOwnedStream;
  TAbArchiveStatus FStatus = asIdle;
  UnicodeString FArchiveName;
  bool FAutoSave = false;
  UnicodeString FBaseDirectory;
  TAbArchiveItem* FCurrentItem = nullptr;  ///< not owned
  bool FDOSMode = false;
  TAbExtractOptions FExtractOptions;
  uint16_t FImageNumber = 0;
  TStream* FInStream = nullptr;  ///< not owned
  bool FIsDirty = false;
  int64_t FSpanningThreshold = 0;
  /// The list in use; FOwnedItemList is the archive's own. Gzip and bzip2 point FItemList at
  /// the list of their current view.
  TAbArchiveList* FItemList = nullptr;
  std::unique_ptr<TAbArchiveList> FOwnedItemList;
  UnicodeString FLogFile;
  bool FLogging = false;
  std::unique_ptr<TFileStream> FLogStream;
  uint16_t FMode = 0;
  bool FSpanned = false;
  TAbStoreOptions FStoreOptions;
  UnicodeString FTempDir;

  TAbArchiveItemFailureEvent FOnProcessItemFailure;
  TAbArchiveProgressEvent FOnArchiveProgress;
  TAbArchiveProgressEvent FOnArchiveSaveProgress;
  TAbArchiveItemProgressEvent FOnArchiveItemProgress;
  TAbArchiveItemConfirmEvent FOnConfirmProcessItem;
  TAbConfirmOverwriteEvent FOnConfirmOverwrite;
  TAbArchiveConfirmEvent FOnConfirmSave;
  TAbArchiveEvent FOnLoad;
  TAbProgressEvent FOnProgress;
  TAbRequestImageEvent FOnRequestImage;
  TAbArchiveEvent FOnSave;
  TAbArchiveItemEvent FOnUnsafeName;
  UnicodeString FLastItemErrorMessage;
  UnicodeString FTurnName;  ///< ExtractAt's buffer for the name a turn writes, kept between turns

  bool FReadOnce = false;
  int32_t FThreads = 0;

private:
  void CreateDefault();

  /// Marks one extraction loop: one output placement serves every entry inside it and ends
  /// with it (deferred links, folder times).
  class TExtractLoop {
  public:
    explicit TExtractLoop(TAbArchive& A);
    TExtractLoop(const TExtractLoop&) = delete;
    TExtractLoop& operator=(const TExtractLoop&) = delete;
    ~TExtractLoop();
    /// ExtractLoopFinished and the end of the placement, when this is the outermost loop;
    /// called as the loop ends, also by an error (whose handler then rethrows it).
    void Finish();

  private:
    TAbArchive& FArchive;
  };
  /// The placement of the current run below BaseDirectory, made when needed.
  TAbOutputPlacement& Placement();
  /// Ends the current placement: deferred links are made (failures reported) and folder
  /// times put back.
  void FinishPlacement();
  /// Reports the error being handled (inside a catch) as Item's failure.
  void ReportItemFailure(TAbArchiveItem* Item);

  std::unique_ptr<TAbOutputPlacement> FPlacement;
  int32_t FExtractLoops = 0;
  bool FRestoreAllLinks = false;
};
