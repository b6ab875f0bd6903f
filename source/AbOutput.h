// Output placement: where the entries of one extraction run are written, and how. One object
// per run holds the path policy, the folders it reached below the base (by descriptor, never
// through a link), the decisions on existing files and the run-wide tables (files written,
// links deferred to the end, folder times). A format writes an entry through a TAbOutputFile,
// which publishes the file under its name only on Commit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Classes.h"
#include "OutputFiles.h"
#include "SysUtils.h"

class TAbArchiveItem;
class TAbOutputPlacement;

/// A cleaned relative name in system form with the ends of its segments: segment i is
/// Sys[Begin(i), Ends[i]), and Key(i), the name of segments 0..i, is the prefix Sys[0, Ends[i]).
/// UTF-8 never holds a '/' byte inside a character, so the split is exact.
struct TAbRelName {
  std::string Sys;
  std::vector<size_t> Ends;
  TAbRelName() = default;
  explicit TAbRelName(const UnicodeString& Rel) : TAbRelName(ToSysPath(Rel)) {}
  explicit TAbRelName(std::string S);
  /// Takes Rel's system form, reusing the buffers: the placement cleans one name per entry.
  void Assign(const UnicodeString& Rel);
  size_t Count() const { return Ends.size(); }
  size_t Begin(size_t i) const { return i == 0 ? 0 : Ends[i - 1] + 1; }
  std::string_view Seg(size_t i) const {
    return std::string_view(Sys).substr(Begin(i), Ends[i] - Begin(i));
  }
  std::string_view Key(size_t i) const { return std::string_view(Sys).substr(0, Ends[i]); }
};

/// A stored name cleaned to a relative name of segments joined by '/': '\' separates like '/',
/// "." and empty segments vanish, ".." may not climb above the base. False for names that must
/// be skipped (NUL, absolute, a drive, climbing out); IsBase then tells a name that is only the
/// base folder itself ("./"). Without RestorePath only the last segment is kept.
bool AbCleanStoredName(const UnicodeString& StoredName, bool IsDirectory, bool RestorePath,
                       UnicodeString& Rel, bool& IsBase);

/// One entry's file while it is written. The format writes the data to GetStream(), may set the
/// permission bits and the time, and calls Commit; without Commit (an exception, a failed
/// check) nothing of it is left, and a file that was there before is untouched.
struct TAbAheadPlace;

class TAbOutputFile {
public:
  TAbOutputFile(const TAbOutputFile&) = delete;
  TAbOutputFile& operator=(const TAbOutputFile&) = delete;
  ~TAbOutputFile();

  TStream* GetStream() { return FStream ? FStream.get() : FFileStream ? &*FFileStream : nullptr; }
  /// The permission bits (0777 part) the file gets; without a call, 0666 under the umask.
  void SetPermissions(uint32_t Mode);
  /// The umask the file is made under (read once per run: reading it costs a file in /proc).
  uint32_t GetUmask() const;
  /// The modification time the file gets on Commit, after its last write.
  void SetTime(const TAbFileTime& Time);
  /// Publishes the file under its name (replacing the old file when the overwrite was
  /// confirmed). Raises EInOutError with the system's message when that fails.
  void Commit();

  /// A file written ahead of its entry's turn, on a worker thread: an anonymous file in
  /// Place's folder (which must stay open until it is adopted or dropped), its write errors
  /// naming Place.UseName. Null with Err when the folder cannot take one. Until
  /// TAbOutputPlacement::AdoptFile only its stream, SetPermissions, SetTime and Stamp are used;
  /// dropped, nothing of it is left. Mode, when known, is the permission bits it will be given.
  static std::unique_ptr<TAbOutputFile> CreateAhead(const TAbAheadPlace& Place, uint32_t Umask, int& Err,
                                                    uint32_t Mode = ~0u);
  /// Applies the permission bits (always: another thread's umask() read may have changed them
  /// at creation) and the time now, on the worker that wrote the file, so that Commit only
  /// publishes it. A failed fchmod is raised by Commit, where it would have been.
  void Stamp();
  /// One write made ahead is accounted at the turn: test builds fail it there, as on a full disk.
  void Written();
  /// Commit leaves the published file open, for TakeDescriptor: a caller that publishes many
  /// files on one thread closes them on another (a close is a system call, and the file is
  /// already what it will be). Its stream stays too, unused, until the file is freed.
  void DeferClose() { FDeferClose = true; }
  /// After a Commit under DeferClose, the published file's descriptor (invalid otherwise).
  TOwnedFd TakeDescriptor() { return FCommitted ? std::move(FFile.Fd) : TOwnedFd(); }
  /// Published: freeing it only closes its descriptors, on whichever thread.
  bool Committed() const { return FCommitted; }

private:
  friend class TAbOutputPlacement;
  TAbOutputFile() = default;

  TAbOutputPlacement* FOwner = nullptr;
  int FFolder = -1;        ///< the folder written into (not owned unless FOwnedFolder holds it)
  TOwnedFd FOwnedFolder;
  TUnpublishedFile FFile;
  /// Writes through FFile's descriptor; held here, not allocated, since every entry has one.
  std::optional<TFileStream> FFileStream;
  std::unique_ptr<TStream> FStream;  ///< test builds: a stream over FFileStream failing on demand
  std::string FName;       ///< the file's name inside the folder
  std::string FKey;        ///< its relative name below the base, empty for a caller's name
  UnicodeString FShown;
  bool FReplace = false;
  bool FUnlooked = false;
  bool FHaveMode = false;
  uint32_t FMode = 0;
  bool FHaveTime = false;
  TAbFileTime FTime;
  bool FCommitted = false;
  uint32_t FUmask = 022;  ///< of a file made ahead (its owner's otherwise)
  bool FStamped = false;
  int FStampError = 0;
  uint32_t FMadeMode = ~0u;  ///< the permission bits it was made with, when they are exact
  bool FDeferClose = false;
};

/// A folder reached ahead of the turns, below the folders above it (which a turn placing a
/// file inside it reaches too).
struct TAbAheadFolder {
  TOwnedFd Fd;
  uint64_t Hash = 0;   ///< of its relative name below the base
  bool Fresh = false;  ///< made by this run
  std::shared_ptr<const TAbAheadFolder> Parent;  ///< null for the base
};

/// Where an entry's file is written ahead of its turn (TAbOutputPlacement::PlaceAhead): the
/// folder, open while the entry needs it, and the name its turn gives.
struct TAbAheadPlace {
  std::shared_ptr<const TOwnedFd> Folder;  ///< Level's descriptor
  UnicodeString UseName;
  std::shared_ptr<const TAbAheadFolder> Level;
  std::string Key;  ///< the relative name below the base
  size_t Leaf = 0;  ///< where its last segment starts in Key
  /// As a new one, keeping the strings' buffers for the next entry.
  void Reset() {
    Folder.reset();
    UseName.clear();
    Level.reset();
    Key.clear();
    Leaf = 0;
  }
};

/// A set of names (or of 64-bit keys) in one table and, for names, one buffer: a run notes a
/// name or two per entry, and a node and a string apiece cost an allocation each and a walk of
/// them all when the run ends. Lookups hash with a seed of the run's own, so that names made to
/// collide cannot make them slow.
class TAbFlatSet {
public:
  TAbFlatSet();
  bool Contains(std::string_view Name) const { return Find(Name, HashOf(Name)) != nullptr; }
  void Insert(std::string_view Name);
  bool Contains(uint64_t Key) const;
  void Insert(uint64_t Key);
  size_t Size() const { return FCount; }

private:
  uint64_t HashOf(std::string_view Name) const;
  uint64_t HashOf(uint64_t Key) const;
  const uint64_t* Find(std::string_view Name, uint64_t Hash) const;
  void Grow();
  void Place(uint64_t Value, uint64_t Hash);

  /// A slot and its hash side by side: a lookup costs one cache line.
  struct TSlot {
    uint64_t Value = 0;  ///< 0: empty; a name's offset in FText plus 1, or the key (0 taken as 1)
    uint64_t Hash = 0;   ///< so that growing reads no names, and a probe no other name
  };
  std::vector<TSlot> FSlots;
  std::string FText;  ///< the names, each after its length (4 bytes)
  size_t FCount = 0;
  uint64_t FSeed;
};

/// How symbolic links stored in an archive are restored.
enum TAbLinkPolicy : uint8_t {
  lpSafe,  ///< only links whose target stays inside the base folder
  lpAll,   ///< every link exactly as stored
};

/// The placement of one extraction run below one base folder.
class TAbOutputPlacement {
public:
  /// Opens the base folder (EAbNoSuchDirectory when it is missing). InputFiles are the
  /// (device, inode) pairs of the archive being read: never an output.
  TAbOutputPlacement(const UnicodeString& Base, std::vector<std::pair<dev_t, ino_t>> InputFiles);
  TAbOutputPlacement(const TAbOutputPlacement&) = delete;
  TAbOutputPlacement& operator=(const TAbOutputPlacement&) = delete;
  ~TAbOutputPlacement();

  const UnicodeString& GetBase() const { return FBase; }
  void SetLinkPolicy(TAbLinkPolicy Value) { FLinkPolicy = Value; }
  /// Asks whether an existing file Name may be replaced (the handler may not rename it here).
  using TOverwriteQuestion = std::function<bool(UnicodeString& Name)>;
  void SetOverwriteQuestion(TOverwriteQuestion Value) { FAskOverwrite = std::move(Value); }

  enum TResult { prPlaced, prSkip, prUnsafe };
  /// Places an entry by its stored name: cleans it, reaches its folder (making the missing
  /// folders when CreateDirs; EAbNoSuchDirectory otherwise) and looks at what bears its name.
  /// prUnsafe for names that would leave the base (climbing, absolute, through a link), prSkip
  /// for a folder entry that is only the base itself. A folder that cannot be reached or made,
  /// a folder where a file goes and the archive itself raise EInOutError with the reason.
  TResult PlaceEntry(const UnicodeString& StoredName, bool IsDirectory, bool RestorePath,
                     bool CreateDirs, UnicodeString& UseName);
  /// Places a name the caller chose (a full path, or relative to the current folder): its
  /// folder is made when missing and CreateDirs, then taken as it is.
  void PlaceCallerName(const UnicodeString& Name, bool IsDirectory, bool CreateDirs,
                       UnicodeString& UseName);
  /// Whether the placed entry's name is taken by a file (or link) that an overwrite would replace.
  bool PendingExists() const;
  /// What bears the placed entry's name now.
  TNameKind PendingKind() const { return FPending.Existing; }
  /// The overwrite was confirmed: publishing replaces what bears the name.
  void SetPendingReplace(bool Value) { FPending.Replace = Value; }
  /// Forgets the placed entry (its extraction is over).
  void EndEntry() { FPending.Reset(); }

  /// The output file of the placed entry named UseName (or of a caller's full path).
  std::unique_ptr<TAbOutputFile> OpenFile(const UnicodeString& UseName);
  /// Makes (or finds) the folder UseName; Permissions < 0 keeps the default, else its 0777 part
  /// (the owner always keeps access, so that what the folder holds can be written). The time
  /// is put back at the end of the run, when nothing more is written inside.
  void MakeFolder(const UnicodeString& UseName, int32_t Permissions, const TAbFileTime* Time);
  /// Records a symbolic link UseName -> Target, made at the end of the run after every file.
  void DeferSymlink(const UnicodeString& UseName, const std::string& Target, TAbArchiveItem* Item);
  /// Makes UseName a hard link to the entry TargetStoredName if this run wrote that file;
  /// false when it did not (the caller then writes the data itself).
  bool HardLink(const UnicodeString& UseName, const UnicodeString& TargetStoredName);

  /// Where a file entry goes, found on the loop's thread ahead of its turn, so that a worker can
  /// write its file meanwhile: the folder (made when missing and CreateDirs, as its turn would
  /// make it) and the name its turn gives. False when its turn may decide otherwise: a refused
  /// or taken name, a folder that cannot be reached or made, or one named like a file an
  /// earlier entry writes (NoteAheadFile) since that entry's turn comes first. Folders made
  /// ahead that no turn reaches (an abort, a refusal) are removed again when the run ends,
  /// when empty: what is left is what the turns made.
  bool PlaceAhead(const UnicodeString& StoredName, bool RestorePath, bool CreateDirs,
                  TAbAheadPlace& Place);
  /// Places a file entry at its turn where PlaceAhead placed it, as PlaceEntry would, when
  /// nothing its turn would see has changed since: the folder is one this run made and the name
  /// one it has not published (PlaceEntry leaves such a name unlooked at, and reaches the same
  /// folder). False otherwise, for PlaceEntry to place it.
  bool PlaceAsAhead(const TAbAheadPlace& Place, UnicodeString& UseName);
  /// The file entry StoredName comes before the entries placed ahead from now on.
  void NoteAheadFile(const UnicodeString& StoredName, bool RestorePath);
  /// The output file of the placed entry UseName, written ahead (TAbOutputFile::CreateAhead).
  std::unique_ptr<TAbOutputFile> AdoptFile(const UnicodeString& UseName,
                                           std::unique_ptr<TAbOutputFile> File);
  uint32_t GetUmask() const { return FUmask; }

  /// A deferred link that could not be made, for the archive to report: the system's errno, or
  /// 0 when the policy refused it.
  using TFailure = std::function<void(TAbArchiveItem* Item, const UnicodeString& Message, int Errno)>;
  /// Ends the run: makes the deferred links, then puts the folders' times back.
  void Finish(const TFailure& Failed);

private:
  friend class TAbOutputFile;
  struct TLevel {
    std::string Name;
    TOwnedFd Fd;         ///< invalid for the middle of very deep chains: reopened when needed
    bool Fresh = false;  ///< made by this run
    uint64_t Hash = 0;   ///< of the relative name up to here (FolderHash)
  };
  struct TPending {
    bool Active = false;
    UnicodeString UseName;
    std::string Name;  ///< the leaf inside Folder
    std::string Key;   ///< relative name below the base; empty for a caller's name
    int Folder = -1;
    TOwnedFd OwnedFolder;  ///< a caller's folder
    TNameKind Existing = TNameKind::Missing;
    bool Replace = false;
    /// Not looked at: a name this run did not write, in a folder it made. Publishing never
    /// replaces a name unasked, so something put there meanwhile is found then (LateQuestion).
    bool Unlooked = false;
    uint64_t Hash = 0;  ///< FolderHash of Key
    /// As a new one, keeping the strings' buffers for the next entry.
    void Reset();
  };
  struct TDeferredLink {
    std::string Key;
    std::string Target;
    bool Replace;
    TAbArchiveItem* Item;
    bool HasTime;
    TAbFileTime Time;  ///< the link's own stored time, when HasTime
  };

  enum TReach { rOk, rMissing, rLink };
  /// The descriptor of the folder Name.Key(Depth-1) below the base (the base for 0), reached
  /// through the cached chain; missing folders are made when Create.
  TReach Reach(const TAbRelName& Name, size_t Depth, bool Create, int& Fd);
  int LevelFd(size_t Level);
  void Look(TPending& P);
  void Committed(TAbOutputFile& F);
  std::unique_ptr<TAbOutputFile> NewFile(int Folder, TOwnedFd OwnedFolder, const std::string& Name,
                                         const std::string& Key, const UnicodeString& Shown,
                                         bool Replace);
  bool IsInput(dev_t Dev, ino_t Ino) const;
  /// Removes the folders made ahead that no turn reached, deepest first, when empty.
  void RemoveUnclaimed();
  /// F found its name taken when it was published without a look: looked at now, and asked
  /// about. Whether to replace it.
  bool LateQuestion(const TAbOutputFile& F);

  UnicodeString FBase;
  size_t FBaseSysLength = 0;   ///< of the base's full path, in bytes
  std::vector<TLevel> FChain;  ///< [0] is the base
  std::vector<std::pair<dev_t, ino_t>> FInputs;
  TPending FPending;
  UnicodeString FRel;  ///< PlaceEntry's cleaned name, kept for its buffer
  TAbRelName FRelName;  ///< the same in system form
  UnicodeString FAheadRel;  ///< the same two of PlaceAhead
  TAbRelName FAheadRelName;
  uint32_t FUmask = 022;
  TAbLinkPolicy FLinkPolicy = lpSafe;
  TAbFlatSet FWritten;  ///< relative names of the files published
  /// The folders this run made, by a hash of their relative names (a chain of names each one
  /// level deeper would otherwise hold the square of its length). A collision only means a
  /// name is looked at when it is published rather than before.
  std::unordered_set<uint64_t> FFreshFolders;
  TOverwriteQuestion FAskOverwrite;
  std::vector<TDeferredLink> FLinks;
  std::vector<std::pair<std::string, TAbFileTime>> FFolderTimes;
  struct TAheadLevel {
    std::string Name;
    std::shared_ptr<const TAbAheadFolder> Folder;
  };
  std::vector<TAheadLevel> FAheadChain;  ///< the chain of PlaceAhead, [0] the base
  /// Folders made ahead that no turn has reached yet, by FolderHash: their relative names,
  /// each also where a fatal signal's cleanup finds it.
  class TAheadMade {
  public:
    TAheadMade() = default;
    TAheadMade(const TAheadMade&) = delete;
    TAheadMade& operator=(const TAheadMade&) = delete;
    ~TAheadMade() { clear(); }
    bool empty() const { return FMade.empty(); }
    /// Node: the folder as the signal's cleanup remembers it (MakeAheadFolder), now this one's.
    void emplace(uint64_t Hash, std::string Key, TAheadFolderNode* Node);
    void erase(uint64_t Hash);
    void clear();
    std::vector<std::string> Keys() const;

  private:
    struct TMade {
      std::string Key;
      TAheadFolderNode* Node;
    };
    std::unordered_map<uint64_t, TMade> FMade;
  };
  TAheadMade FAheadMade;
  /// The hashes of the relative names of files noted ahead: a folder of such a name is left to
  /// its turn (two names of one hash only leave a folder to its turn that need not be).
  TAbFlatSet FAheadFiles;
};

#ifdef RUZUDOZI_TEST_HOOKS
/// Test builds: the Nth write to an output file from now on fails as on a full disk (0: none).
void AbTestFailOutputWrite(int64_t N);
/// Test builds: stored names that are absolute are written where they say, skipping the path
/// policy, so that a test can show what else stops such a write.
void AbTestSkipPathPolicy(bool Value);
#endif
