// Tar archives: the 512-byte header block and its dialects (v7, ustar, old GNU, pax), the entry
// class that reads and decodes the header blocks of one entry, the block scanner, and the archive
// class. Gzip and bzip2 archives derive from TAbTarArchive to show the tar inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "AbArcTyp.h"
#include "AbPipeStm.h"
#include "AbTarAhead.h"
#include "AbVMStrm.h"

constexpr int32_t AB_TAR_RECORDSIZE = 512;
constexpr int32_t AB_TAR_NAMESIZE = 100;
constexpr int32_t AB_TAR_USTAR_PREFIXSIZE = 155;
constexpr int32_t AB_TAR_TUSRNAMELEN = 32;
constexpr int32_t AB_TAR_TGRPNAMELEN = 32;

// Entry type characters (LinkFlag).
constexpr char AB_TAR_LF_OLDNORMAL = '\0';
constexpr char AB_TAR_LF_NORMAL = '0';
constexpr char AB_TAR_LF_LINK = '1';
constexpr char AB_TAR_LF_SYMLINK = '2';
constexpr char AB_TAR_LF_CHR = '3';
constexpr char AB_TAR_LF_BLK = '4';
constexpr char AB_TAR_LF_DIR = '5';
constexpr char AB_TAR_LF_FIFO = '6';
constexpr char AB_TAR_LF_CONTIG = '7';
constexpr char AB_TAR_LF_DUMPDIR = 'D';
constexpr char AB_TAR_LF_LONGLINK = 'K';
constexpr char AB_TAR_LF_LONGNAME = 'L';
constexpr char AB_TAR_LF_MULTIVOL = 'M';
constexpr char AB_TAR_LF_SPARSE = 'S';
constexpr char AB_TAR_LF_VOLHDR = 'V';
constexpr char AB_TAR_LF_XHDR = 'x';
constexpr char AB_TAR_LF_XGL = 'g';
constexpr char AB_TAR_LF_OLDXHDR = 'X';

/// Largest data size accepted for an extension header (long names, pax records). Real names
/// and records stay far below it; a larger one is taken as damage, not buffered.
constexpr int64_t AB_TAR_MAXEXTENSIONSIZE = 1024 * 1024;
/// Largest entry size accepted; beyond it block arithmetic could overflow.
constexpr int64_t AB_TAR_MAXITEMSIZE = int64_t(1) << 60;

/// Bytes 257..264: "ustar\0" + "00" (ustar, pax) or "ustar  \0" (old GNU).
struct TAbTarMagicRec {
  char value[6];
  char version[2];
};

// The 167-byte tails of the dialects, from byte 345.
struct TAbTarEnd_Empty_Rec {
  char Empty[167];
};
struct TAbTarEnd_GNU_old_Rec {
  char Atime[12];
  char Ctime[12];
  char Offset[12];
  char Empty1[5];
  char Sparse[96];  ///< four (offset, size) pairs of 12 octal bytes each
  char IsExtended;  ///< sparse extension blocks follow the header
  char RealSize[12];
  char Empty2[17];
};
struct TAbTarEnd_UStar_Rec {
  char Prefix[155];
  char Empty[12];
};
struct TAbTarEnd_Star_Rec {
  char Prefix[131];
  char Atime[12];
  char Ctime[12];
  char Empty[12];
};

/// One header block. Text fields are 8-bit, numbers octal text (or base-256, high bit set).
struct TAbTarHeaderRec {
  char Name[100];
  char Mode[8];
  char uid[8];
  char gid[8];
  char Size[12];
  char ModTime[12];
  char ChkSum[8];
  char LinkFlag;
  char LinkName[100];
  TAbTarMagicRec Magic;
  char UsrName[32];
  char GrpName[32];
  char DevMajor[8];
  char DevMinor[8];
  union {
    TAbTarEnd_Empty_Rec v7;
    TAbTarEnd_GNU_old_Rec gnuOld;
    TAbTarEnd_UStar_Rec ustar;
    TAbTarEnd_Star_Rec star;
  } Tail;
};
static_assert(sizeof(TAbTarHeaderRec) == AB_TAR_RECORDSIZE, "a tar header is one block");
static_assert(offsetof(TAbTarHeaderRec, Magic) == 257 && offsetof(TAbTarHeaderRec, Tail) == 345);

/// Header dialects; the order is a ranking (an archive takes the highest of its entries).
enum TAbTarHeaderFormat : uint8_t {
  UNKNOWN_FORMAT = 0,
  V7_FORMAT = 1,
  OLDGNU_FORMAT = 2,
  GNU_FORMAT = 3,
  USTAR_FORMAT = 4,
  STAR_FORMAT = 5,
  POSIX_FORMAT = 6
};

enum TAbTarItemType : uint8_t { SUPPORTED_ITEM = 0, UNSUPPORTED_ITEM = 1, UNKNOWN_ITEM = 2 };

// Role of each raw block an item holds.
constexpr int32_t ENTRY_HEADER = 0;      ///< entry header of a supported or unsupported entry
constexpr int32_t EXTENSION_HEADER = 1;  ///< 'L', 'K', 'x', 'g' or 'X' header
constexpr int32_t EXTENSION_BLOCK = 2;   ///< data block of an extension header (or sparse map)
constexpr int32_t FOREIGN_HEADER = 3;    ///< entry header of an unrecognised type

/// The decoded values of one entry.
struct TAbTarItemRec {
  UnicodeString Name;
  uint32_t Mode = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  int64_t Size = 0;
  int64_t ModTime = 0;
  bool ChkSumPass = false;
  char LinkFlag = '\0';
  TAbTarItemType ItemType = SUPPORTED_ITEM;
  UnicodeString LinkName;
  AnsiString Magic;
  int32_t Version = 0;
  UnicodeString UsrName;
  UnicodeString GrpName;
  int32_t DevMajor = 0;
  int32_t DevMinor = 0;
  int64_t AccessTime = 0;
  int64_t ChangeTime = 0;
  TAbTarHeaderFormat ArchiveFormat = UNKNOWN_FORMAT;
  int64_t StreamPosition = 0;
  bool Dirty = false;
  bool ItemReadOnly = false;
  int32_t FileHeaderCount = 0;
};

/// A numeric header field: leading spaces skipped, then octal digits up to the first other
/// byte. A first byte with the high bit set starts the base-256 form (two's complement,
/// 0xFF-led negative), as GNU tar writes sizes of 8 GiB and more and negative times; values
/// beyond 63 bits saturate.
int64_t OctalFieldToInt64(const char* Field, size_t Length);
/// Sum of the 512 bytes, each unsigned.
uint32_t HeaderByteSum(const TAbTarHeaderRec& Block);
/// n raised to the next multiple of 512.
int64_t AlignToTarBlock(int64_t n);
/// Whether the stored checksum matches the block: over unsigned bytes, or over signed bytes as
/// some old writers computed it. The ChkSum field counts as eight spaces.
bool TarHeaderChecksumMatches(const TAbTarHeaderRec& Block);

/// The values of a pax extended header ('x') that change how its entry is read; a record that
/// is absent keeps the header field.
struct TAbTarPaxRecords {
  bool HasPath = false, HasLinkPath = false, HasSize = false, HasMTime = false;
  /// A size record that is not a plain non-negative number: where the entry ends is unknown.
  bool BadSize = false;
  AnsiString Path, LinkPath;
  int64_t Size = 0, MTime = 0;
  // GNU sparse files in pax form: 1.0 keeps the map at the start of the data, 0.1 in
  // GNU.sparse.map, 0.0 in repeated GNU.sparse.offset / GNU.sparse.numbytes records.
  int64_t SparseMajor = -1, SparseMinor = -1, SparseRealSize = -1;
  bool HasSparseName = false, HasSparseMap = false;
  AnsiString SparseName;
  std::vector<int64_t> SparseMap;  ///< offset, size, offset, size, ...
};
/// Reads "<length> <key>=<value>\n" records; later records win. Parsing stops at the first
/// malformed record, keeping those before it.
void ParsePaxRecords(const uint8_t* Data, size_t Count, TAbTarPaxRecords& Records);

/// One stored piece of a sparse file.
struct TAbTarSparseChunk {
  int64_t Offset;  ///< where the piece goes in the file
  int64_t Size;    ///< bytes stored for it
};

/// How a sparse file's map is kept.
enum class TAbTarSparseKind : uint8_t {
  None,    ///< not sparse
  OldGnu,  ///< type 'S': in the header and its extension blocks
  PaxMap,  ///< pax 0.0 / 0.1: in the extended header's records
  PaxData  ///< pax 1.0: in decimal lines at the start of the entry's data
};

/// One tar entry: all its raw header blocks (extension headers with their data blocks, the entry
/// header, a GNU sparse map) and the values decoded from them.
class TAbTarItem : public TAbArchiveItem {
public:
  /// An item ready to describe a new entry: one zero block as the entry header, mode 0644.
  TAbTarItem();
  ~TAbTarItem() override = default;
  /// Back to the state of a new item, keeping its buffers, for the next entry read once.
  void Reset();

  /// Reads every header block of the entry at the stream's position, classifies and decodes
  /// them, and puts the stream back where it was. A stream that ends inside the headers raises
  /// EReadError; an extension header whose size is negative or implausibly large raises
  /// EAbTarInvalid. SumsChecked: the block scanner has just read these headers, and it takes
  /// none whose checksum fails, so they need not be summed again.
  void ReadHeadersFromStream(TStream* Stream, bool SumsChecked = false);

  // TAbArchiveItem overrides.
  int64_t GetCompressedSize() const override { return FTarItem.Size; }
  uint32_t GetExternalFileAttributes() const override { return FTarItem.Mode; }
  const UnicodeString& GetFileName() const override { return FTarItem.Name; }
  /// Type '5' and GNU dump directories ('D'); also a v7-style regular entry (type NUL) whose
  /// name ends in '/', the way v7 writers store folders.
  bool GetIsDirectory() const override;
  bool GetIsEncrypted() const override { return false; }
  uint16_t GetLastModFileDate() const override;
  uint16_t GetLastModFileTime() const override;
  int32_t GetNativeFileAttributes() const override;
  /// The file's size: for a sparse file its full size, holes included.
  int64_t GetUncompressedSize() const override;
  void SetCompressedSize(int64_t Value) override;
  void SetExternalFileAttributes(uint32_t Value) override;
  void SetFileName(const UnicodeString& Value) override;
  void SetIsEncrypted(bool) override {}
  void SetLastModFileDate(uint16_t Value) override;
  void SetLastModFileTime(uint16_t Value) override;
  void SetUncompressedSize(int64_t Value) override;
  /// ModTime (all 64 bits) as a local date-time.
  TDateTime GetLastModTimeAsDateTime() const override;
  /// ModTime itself, exact to the second.
  bool GetFileTime(TAbFileTime& Time) const override {
    Time = {FTarItem.ModTime, 0};
    return true;
  }
  void SetLastModTimeAsDateTime(TDateTime Value) override;

  // Own properties. Setters do nothing while ItemReadOnly; otherwise they update the decoded
  // record and mark the item dirty (header encoding belongs to archive writing).
  uint32_t GetMode() const { return FTarItem.Mode; }
  void SetMode(uint32_t Value) { SetExternalFileAttributes(Value); }
  int32_t GetUserID() const { return FTarItem.uid; }
  void SetUserID(int32_t Value);
  int32_t GetGroupID() const { return FTarItem.gid; }
  void SetGroupID(int32_t Value);
  int64_t GetModTime() const { return FTarItem.ModTime; }
  void SetModTime(int64_t Value);
  bool GetCheckSumGood() const { return FTarItem.ChkSumPass; }
  char GetLinkFlag() const { return FTarItem.LinkFlag; }
  void SetLinkFlag(char Value);
  const UnicodeString& GetLinkName() const { return FTarItem.LinkName; }
  void SetLinkName(const UnicodeString& Value);
  const UnicodeString& GetUserName() const { return FTarItem.UsrName; }
  void SetUserName(const UnicodeString& Value);
  const UnicodeString& GetGroupName() const { return FTarItem.GrpName; }
  void SetGroupName(const UnicodeString& Value);
  int32_t GetDevMajor() const { return FTarItem.DevMajor; }
  void SetDevMajor(int32_t Value);
  int32_t GetDevMinor() const { return FTarItem.DevMinor; }
  void SetDevMinor(int32_t Value);
  TAbTarHeaderFormat GetArchiveFormat() const { return FTarItem.ArchiveFormat; }
  void SetArchiveFormat(TAbTarHeaderFormat Value) { FTarItem.ArchiveFormat = Value; }
  TAbTarItemType GetItemType() const { return FTarItem.ItemType; }
  void SetItemType(TAbTarItemType Value) { FTarItem.ItemType = Value; }
  bool GetItemReadOnly() const { return FTarItem.ItemReadOnly; }
  void SetItemReadOnly(bool Value) { FTarItem.ItemReadOnly = Value; }
  int32_t GetFileHeaderCount() const { return FTarItem.FileHeaderCount; }
  int32_t GetHeaderCount() const { return static_cast<int32_t>(FTarHeaderList.size()); }
  int64_t GetStreamPosition() const { return FTarItem.StreamPosition; }
  void SetStreamPosition(int64_t Value) { FTarItem.StreamPosition = Value; }
  bool GetDirty() const { return FTarItem.Dirty; }
  const AnsiString& GetMagic() const { return FTarItem.Magic; }
  int32_t GetVersion() const { return FTarItem.Version; }

  /// Whether a pax extended header ('x') was read for this entry, so its name, link name, size
  /// and time are known in full.
  bool GetHasPaxHeader() const { return FHasPaxHeader; }
  /// Bytes of data stored behind the headers: 0 for links, devices, FIFOs and directories,
  /// whatever their Size field says, else Size.
  int64_t GetDataSize() const;
  TAbTarSparseKind GetSparseKind() const { return FSparseKind; }
  /// The pieces of a sparse file as its headers list them (empty for pax 1.0, whose map is
  /// read with the data).
  const std::vector<TAbTarSparseChunk>& GetSparseMap() const { return FSparseMap; }
  /// Whether the name (and link name) came whole from a long-name record or a pax header, so
  /// that a field-sized name is not a cut one.
  bool GetNameComplete() const;
  /// The raw blocks and their roles, in stream order.
  const std::vector<TAbTarHeaderRec>& GetRawHeaders() const { return FTarHeaderList; }
  const std::vector<int32_t>& GetRawHeaderRoles() const { return FTarHeaderTypeList; }
  /// The entry header (the current raw block).
  const TAbTarHeaderRec* GetTarHeader() const { return PTarHeader(); }

protected:
  void DecodeHeaderFields(bool SumsChecked = false);
  void ClassifyHeaderFormat();
  bool CheckHeaderSums() const;
  /// The entry's link target and name into Name; true when a GNU long-name record holds it.
  bool AssembleLinkName(UnicodeString& Name) const;
  bool AssembleFileName(UnicodeString& Name) const;

  TAbTarHeaderRec* PTarHeader() { return &FTarHeaderList[FEntryHeader]; }
  const TAbTarHeaderRec* PTarHeader() const { return &FTarHeaderList[FEntryHeader]; }
  void Touch() { FTarItem.Dirty = true; }

  std::vector<TAbTarHeaderRec> FTarHeaderList;  ///< raw blocks in stream order
  std::vector<int32_t> FTarHeaderTypeList;      ///< role of each raw block
  size_t FEntryHeader = 0;                      ///< index of the entry header in the list
  TAbTarItemRec FTarItem;
  bool FHasPaxHeader = false;
  bool FHasLongName = false, FHasLongLink = false;
  TAbTarSparseKind FSparseKind = TAbTarSparseKind::None;
  std::vector<TAbTarSparseChunk> FSparseMap;
  int64_t FRealSize = 0;

private:
  /// The 8-bit text of the GNU long-name record of type Flag ('L' or 'K'); false when none.
  bool LongNameBytes(char Flag, AnsiString& Bytes) const;
  void ApplyPaxRecords();
  void DecodeOldGnuSparseMap();
};

/// Walks the blocks of a tar stream entry by entry without decoding names.
class TAbTarStreamHelper : public TAbArchiveStreamHelper {
public:
  explicit TAbTarStreamHelper(TStream* AStream);

  /// Copies the data of the entry found last into AStream and returns to its first header.
  void ExtractItemData(TStream* AStream) override;
  bool FindFirstItem() override;
  bool FindNextItem() override;
  void ReadHeader() override {}
  void ReadTail() override {}
  /// Index counts from 1; 0 and 1 both select the first entry.
  bool SeekItem(int32_t Index) override;
  /// Scans the entry whose first header is at the stream's position, as FindNextItem does after
  /// moving there; false at the end of the archive.
  bool FindItemHere() { return ScanToItem(); }
  void WriteArchiveHeader() override {}
  void WriteArchiveItem(TStream* AStream) override;
  void WriteArchiveTail() override;
  int32_t GetItemCount() override;

  void WriteArchiveItemSize(TStream* AStream, int64_t Size);

  int64_t GetCurrItemSize() const { return FCurrItemSize; }
  int32_t GetCurrItemPreHdrs() const { return FCurrItemPreHdrs; }
  /// The last scan ran out of data at an entry boundary (no header, at most part of a zero
  /// block left) instead of meeting the zero block that ends an archive. Reset by FindFirstItem.
  bool GetEndBlocksMissing() const { return FEndBlocksMissing; }

protected:
  TAbTarHeaderRec FTarHeader{};  ///< the header block read last
  int64_t FCurrItemSize = 0;     ///< data size of the entry found last
  int32_t FCurrItemPreHdrs = 0;  ///< blocks from the entry's first header to its data
  bool FEndBlocksMissing = false;

private:
  /// Reads the headers of the entry at the position (each checksum verified) and returns to
  /// its first header; false at the end of the archive: a zero block, or no data left at an
  /// entry boundary. EAbTarInvalid on damage: a bad checksum, a header with no name (neither
  /// in its name field, its ustar prefix nor a record), a cut inside the headers, or extension
  /// headers followed by the end.
  bool ScanToItem();
};

/// What DetectTarStream answers: atTar when a tar entry with good header checksums starts at
/// the stream's position, or the end marker of an empty archive (two zero blocks); else
/// atUnknown, also for data shorter than a block. The position is unchanged afterwards.
TAbArchiveType DetectTarStream(TStream* Stream);
/// Whether the rest of the stream is an empty archive as tar writes it: nothing but zero blocks,
/// at least the two of the end marker. Only a whole file can say so; a decompressed prefix
/// of zeros may be a disk image.
bool IsEmptyTarStream(TStream* Stream);
/// How much decompressed content the gzip and bzip2 recognizers give DetectTarStream.
constexpr int32_t AbTarProbeSize = 64 * 1024;

/// A tar archive on a stream: a .tar file, or the decompressed content a gzip or bzip2 archive
/// holds.
class TAbTarArchive : public TAbArchive {
public:
  TAbTarArchive(const UnicodeString& FileName, uint16_t Mode);
  TAbTarArchive(TStream* aStream, const UnicodeString& aArchiveName);
  ~TAbTarArchive() override = default;

  /// An entry with an 'x', 'g' or 'X' header was loaded; adding and saving are refused.
  bool GetUnsupportedTypesDetected() const { return FArchReadOnly; }
  /// The highest dialect among the loaded entries.
  TAbTarHeaderFormat GetArchiveFormat() const { return FArchFormat; }
  /// The last load found every entry whole but the data ended at an entry boundary, without
  /// the zero blocks that end a tar: the archive may have been cut short there. False after a
  /// load that raised (the damage says more) and in a compressed file's file view.
  virtual bool GetEndBlocksMissing() const { return FEndBlocksMissing; }
  bool GetSupportsEmptyFolders() const override { return true; }

  /// Reading once with more than one thread (SetThreads): the entries after the visited one are
  /// read ahead of their turns and workers write their files, published at each turn in entry
  /// order. Off by default: where it was measured, the loop's thread lost more to placing each
  /// file twice, copying its data and waiting than the workers' system calls saved it.
  bool GetWriteAhead() const { return FWriteAhead; }
  void SetWriteAhead(bool Value) { FWriteAhead = Value; }

  /// The entry at Index as a tar item (EListError outside the list).
  TAbTarItem* GetTarItem(int32_t Index) const;
  /// Reading once: each entry is read as it comes and freed after Visit; the archive's own
  /// damage (and a decoder's) is raised where it is met, after the entries before it.
  void VisitItems(const std::function<void(int32_t Index)>& Visit) override;
  uint8_t VisitProgress(int32_t Index) override;
  /// Reading once: the damage that ended the last visit (the tar's, or its decoder's), raised
  /// after the entries before it were visited; null when the visit ended well or otherwise.
  std::exception_ptr GetReadDamage() const { return FReadDamage; }

protected:
  /// Loads the tar decoded into the current stream. When decompressing it failed (Damage), the
  /// entries that came out whole before the damage are still loaded, and then the damage is
  /// raised: a cut .tar.gz gives what a cut .tar gives.
  void LoadTarDecodedBefore(std::exception_ptr Damage);
  std::unique_ptr<TAbArchiveItem> CreateItem(const UnicodeString& FileName) override;
  void ExtractItemAt(int32_t Index, const UnicodeString& NewName) override;
  void ExtractItemToStreamAt(int32_t Index, TStream* aStream) override;
  void LoadArchive() override;
  void SaveArchive() override;
  void TestItemAt(int32_t Index) override;
  UnicodeString FixName(const UnicodeString& Value) const override;

  /// The entry's data written to an output file for NewName, not yet committed; a user abort
  /// marks the archive invalid.
  std::unique_ptr<TAbOutputFile> WriteOutputFile(int32_t Index, const UnicodeString& NewName);

  // Reading once with threads: the entries after the visited one are read ahead, and workers
  // write their files (AbTarAhead.h).
  bool BeginAhead() override;
  bool AheadHasRoom(int32_t Distance) override;
  void AheadSelected(int32_t Position) override;
  void EndAhead() override;
  const TAbAheadPlace* AheadPlaceOf(const TAbArchiveItem* Item) override;
  int32_t AheadPosition(int32_t Index) override;
  TAbArchiveItem* AheadItem(int32_t Position) override;

  bool FArchReadOnly = false;
  TAbTarHeaderFormat FArchFormat = V7_FORMAT;
  bool FEndBlocksMissing = false;
  /// Whether the entries are read as they are visited: reading once, a tar (not the file view of
  /// a compressed file).
  virtual bool Streaming() const { return FStreaming; }
  /// Reading once: the size of the file the entries come from, for progress.
  int64_t FInputSize = 0;
  bool FStreaming = false;  ///< the last load was a read-once load of the tar

private:
  /// What a hard link needs of an earlier entry to find the data it stands for.
  struct TEntryRecord {
    int64_t Position;  ///< of its first header
    bool IsLink;
    bool HasData;
    UnicodeString LinkName;  ///< leading slashes stripped; links only
    /// The entry's name in FRecordNames until FNameIndex holds it (one buffer for all: a
    /// string of its own per entry would cost an allocation each).
    size_t NameAt;
    size_t NameLength;
    /// The type of a symbolic link, device or FIFO (0 for others): a hard link to it is that node
    /// again. A symbolic link keeps its target in LinkName.
    char NodeFlag = 0;
  };
  /// The stream as a decoder's pipe (read as it comes, never seeked far back), or null for a file.
  TAbPipeStream* Pipe() const { return dynamic_cast<TAbPipeStream*>(FStream); }
  /// Starts the tables of a run (hard links, copies, the umask).
  void ResetRun();
  /// Adds the entry to the hard-link tables, at the next ordinal (its place among the entries).
  void RecordEntry(const TAbTarItem& Item);
  /// The ordinal of the entry at Index.
  int32_t OrdinalOf(int32_t Index) const { return Streaming() ? FCurrentOrdinal : Index; }
  /// The item of the entry at Ordinal: in the list, or read again from the stream when reading
  /// once (a pipe runs its decoder again, within a budget of as much again as was read).
  const TAbTarItem* ItemAtOrdinal(int32_t Ordinal);
  /// The source of a hard link's data, by ordinal; the link's own when there is none.
  int32_t DataSourceOrdinal(int32_t Ordinal, bool* TargetFound = nullptr);
  /// Whether the hard link at Index names an earlier entry of the archive (or carries data of its own).
  bool LinkHasSource(int32_t Index);
  /// Visits one entry read, as the one listed: its turn, then it is freed.
  void VisitEntry(std::unique_ptr<TAbTarItem> Item, const std::function<void(int32_t Index)>& Visit);
  /// Reads the entry at the stream's position ahead of its turn; false, and the stream put back,
  /// when it is not one to read ahead (large, sparse, unknown, cut, damaged, the end).
  bool ReadAhead();
  /// Runs Work at the turn of an entry read ahead, putting the stream back where it stood.
  void AheadTurn(const std::function<void()>& Work);
  /// ExtractItemToStreamAt after its checks.
  void ExtractItemDataTo(int32_t Index, TStream* aStream);
  /// The progress measure where the stream stands: its position, or the decoder's input's.
  int64_t DoneMeasure() const;
  std::vector<TEntryRecord> FRecords;
  UnicodeString FRecordNames;
  int32_t FCurrentOrdinal = 0;
  std::unique_ptr<TAbTarAhead> FAhead;
  std::unique_ptr<TAbTarAheadEntry> FCurrentAhead;  ///< the visited entry, when read ahead
  bool FWriteAhead = false;
  bool FAheadStopped = false;  ///< the entry at the stream's position is not one to read ahead
  TAbTarStreamHelper* FVisitHelper = nullptr;  ///< while visiting: the scanner of the stream
  /// While visiting: the stream read (the decoder's pipe, or the file's read-ahead window), so
  /// that each entry need not ask its type again.
  TStream* FVisitStream = nullptr;
  TAbPipeStream* FVisitPipe = nullptr;
  std::unique_ptr<TAbTarItem> FCurrentStreamed;  ///< reading once: the entry visited
  std::unique_ptr<TAbTarItem> FSourceItem;       ///< reading once: an earlier entry read again
  /// Reading once: entries that deferred work (a symbolic link) still names, kept to the end.
  std::vector<std::unique_ptr<TAbTarItem>> FKeptItems;
  std::unique_ptr<TAbTarItem> FSpareItem;  ///< reading once: the item of a visited entry, to reuse
  bool FVisitDeferredSymlink = false;  ///< the visited hard link became a symbolic link: keep its item
  int64_t FRereadBytes = 0;  ///< decoded again for hard links in this run
  std::exception_ptr FReadDamage;

  void InitTar();
  /// The item at Index after the checks every extraction makes.
  TAbTarItem* ExtractableItem(int32_t Index) const;
  /// The item whose data a hard link stands for: the latest earlier entry of the link's name
  /// that stores data; the link itself when there is none.
  const TAbTarItem* DataSourceOf(int32_t Index) { return ItemAtOrdinal(DataSourceOrdinal(OrdinalOf(Index))); }
  /// Writes a sparse file's pieces at their offsets (holes are skipped by seeking) and gives
  /// the output its full size.
  void ExtractSparseData(const TAbTarItem& Source, TStream* aStream);
  /// The permission bits of an entry under the umask.
  uint32_t PermissionsOf(const TAbTarItem& Item);
  /// Bytes that hard links whose target this run did not write may still copy: the archive's
  /// own expanded size, once (-1 until the first such link).
  int64_t FLinkCopyBudget = -1;
  /// Ordinals of the entries of each name, ascending; with FRecords built at the first hard
  /// link extracted, or as the entries come when reading once. Built from the records' names
  /// when a hard link is first followed (FNameIndexBuilt), kept up from then on.
  std::unordered_map<UnicodeString, std::vector<int32_t>> FNameIndex;
  bool FNameIndexBuilt = false;
  /// The process's umask, read at the first extraction after a load (-1 until then).
  int32_t FUmask = -1;
};

/// The common ground of the gzip and bzip2 archives: a compressed file seen either as its one
/// entry (the file view), or, when it holds a tar and tar handling is on, as that tar,
/// decompressed into a paged memory stream (the tar view). Each view has its own stream and
/// item list; switching points the base class's FStream and FItemList at them.
class TAbCompressedTarArchive : public TAbTarArchive {
public:
  /// Back to the file view, so that the base class frees its own stream and list.
  ~TAbCompressedTarArchive() override;

  bool GetTarAutoHandle() const { return FTarAutoHandle; }
  /// Switches the view at once, then stores the value.
  void SetTarAutoHandle(bool Value);
  bool GetSupportsEmptyFolders() const override { return IsTarMode(); }
  bool Streaming() const override { return FStreaming && IsTarMode(); }
  /// Only the tar view has end blocks; a reload into the file view keeps no stale answer.
  bool GetEndBlocksMissing() const override {
    return IsTarMode() && TAbTarArchive::GetEndBlocksMissing();
  }
  /// Compressed files are never spanned: no error, no abort.
  void DoSpanningMediaRequest(TObject* Sender, int32_t ImageNumber, UnicodeString& ImageName,
                              bool& Abort) override;

protected:
  TAbCompressedTarArchive(const UnicodeString& FileName, uint16_t Mode);
  TAbCompressedTarArchive(TStream* aStream, const UnicodeString& aArchiveName);

  // In the tar view these are the tar archive's; in the file view they go to the hooks below.
  std::unique_ptr<TAbArchiveItem> CreateItem(const UnicodeString& FileName) override;
  void ExtractItemAt(int32_t Index, const UnicodeString& NewName) override;
  void ExtractItemToStreamAt(int32_t Index, TStream* aStream) override;
  void TestItemAt(int32_t Index) override;
  /// This engine writes no archives; a loaded archive has nothing pending.
  void SaveArchive() override {}

  // The file view's one entry.
  /// Decodes the whole content from the start of the compressed data into Dest.
  virtual void DecodeContent(TStream* Dest) = 0;
  /// Checks the file's header and decodes the content without output.
  virtual void TestContent() = 0;
  virtual std::unique_ptr<TAbArchiveItem> CreateFileViewItem(const UnicodeString& FileName) = 0;
  /// Writes the entry to the file NewName; the default sets nothing but the data.
  virtual void ExtractContentTo(int32_t Index, const UnicodeString& NewName);

  /// The tar view is in use when the file holds a tar and tar handling is on.
  bool IsTarMode() const { return FHoldsTar && FTarAutoHandle; }
  bool InTarView() const { return FInTarView; }
  void SwitchToFile();
  void SwitchToTar();
  /// Decodes the whole content into the tar view's stream (swapping into TempDirectory) with
  /// Decode, switches to the tar view and loads it; a failure while decoding still loads the
  /// entries that came out whole before it, then is raised.
  void LoadTarView(const std::function<void(TStream* Tar)>& Decode);
  /// The load of a file whose format stores nothing but its data (bzip2, xz, zstd): the tar view
  /// when it holds a tar, else Item as the one entry, named after the archive less its extension
  /// (a tar's short form, one of TarExtensions, ";"-separated upper case, becoming ".tar").
  void LoadNamelessContent(const char16_t* TarExtensions, std::unique_ptr<TAbArchiveItem> Item);
  /// Writes the file view's entry to NewName: Finish gives the file its time and attributes,
  /// then it is committed.
  /// On any failure the file is removed; an abort also marks the archive invalid.
  void ExtractFileViewEntry(int32_t Index, const UnicodeString& NewName,
                            const std::function<void(TAbOutputFile&)>& Finish);

  TStream* FFileStream = nullptr;       ///< the compressed file; owned as the base class says
  TAbArchiveList* FFileList = nullptr;  ///< the base class's list: the one entry of the file view
  std::unique_ptr<TAbVirtualMemoryStream> FTarStream;
  /// Reading once, the tar view's stream instead of FTarStream: the decoder's output as it comes.
  std::unique_ptr<TAbPipeStream> FPipe;
  std::unique_ptr<TAbArchiveList> FTarList;
  bool FTarAutoHandle = false;
  bool FHoldsTar = false;  ///< set by the opener: the file was recognised as holding a tar

private:
  void InitViews();
  bool FInTarView = false;
};
