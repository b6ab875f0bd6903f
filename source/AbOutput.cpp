// Output placement: cleaned names, folders reached by descriptor, files published on commit,
// links and folder times at the end of the run.
#include "AbOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbUtils.h"
#ifdef _WIN32
#include "NameRulesWin.h"
#endif

namespace {

bool HasDrive(const UnicodeString& S) {
  return S.size() >= 2 && S[1] == u':' &&
         ((S[0] >= u'A' && S[0] <= u'Z') || (S[0] >= u'a' && S[0] <= u'z'));
}

// Chains deeper than this keep only their first levels and the deepest one open: a 2,000-level
// path must not hold 2,000 descriptors.
constexpr size_t MaxOpenLevels = 64;

/// The hash of the relative name Parent's name + "/" + Segment, from Parent's hash.
uint64_t ExtendHash(uint64_t Parent, std::string_view Segment) {
  uint64_t h = Parent ^ '/';
  h *= 1099511628211ull;
  for (unsigned char c : Segment) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
constexpr uint64_t BaseHash = 14695981039346656037ull;

/// The hash of a relative name, as its folder chain's levels build it.
uint64_t NameHash(const TAbRelName& Name) {
  uint64_t h = BaseHash;
  for (size_t i = 0; i < Name.Count(); ++i) h = ExtendHash(h, Name.Seg(i));
  return h;
}

/// Out := AddBackslash(Base) + Rel, in one buffer.
void AssignBelowBase(UnicodeString& Out, const UnicodeString& Base, const UnicodeString& Rel) {
  Out.clear();
  Out.reserve(Base.size() + 1 + Rel.size());
  Out.append(Base);
  if (NeedsBackslash(Base)) Out += PathDelim;
  Out += Rel;
}

/// A descriptor of its own of the folder Fd.
TOwnedFd Dup(int Fd) { return TOwnedFd(fcntl(Fd, F_DUPFD_CLOEXEC, 0)); }

TOwnedFd OpenBelow(int Base, const TAbRelName& Name, size_t Depth);

#ifdef RUZUDOZI_TEST_HOOKS
int64_t TestFailWriteAt = 0;
bool TestSkipPathPolicy = false;

// Forwards to the file's stream until the chosen write, which fails as a full disk does.
class TFailingStream : public TStream {
public:
  TFailingStream(TStream* In, UnicodeString Name) : FIn(In), FName(std::move(Name)) {}
  int32_t Read(void* Buffer, int32_t Count) override { return FIn->Read(Buffer, Count); }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (TestFailWriteAt > 0 && --TestFailWriteAt == 0) RaiseInOutError(ENOSPC, FName);
    return FIn->Write(Buffer, Count);
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FIn->Seek(Offset, Origin); }
  int64_t GetSize() override { return FIn->GetSize(); }
  void SetSize(int64_t NewSize) override { FIn->SetSize(NewSize); }

private:
  TStream* FIn;  ///< the file's own stream, not owned
  UnicodeString FName;
};
#endif

}  // namespace

#ifdef RUZUDOZI_TEST_HOOKS
void AbTestFailOutputWrite(int64_t N) { TestFailWriteAt = N; }
void AbTestSkipPathPolicy(bool Value) { TestSkipPathPolicy = Value; }
#endif

// ---------------------------------------------------------------------------------------------
// Names

TAbRelName::TAbRelName(std::string S) : Sys(std::move(S)) {
  Ends.reserve(static_cast<size_t>(std::count(Sys.begin(), Sys.end(), '/')) + 1);
  for (size_t i = 0; i < Sys.size(); ++i)
    if (Sys[i] == '/' || Sys[i] == static_cast<char>(PathDelim)) Ends.push_back(i);
  Ends.push_back(Sys.size());
}

void TAbRelName::Assign(const UnicodeString& Rel) {
  // ASCII, what nearly every name is, has the same bytes in UTF-8: no conversion, no new buffer,
  // and loops simple enough to take many units a step.
  const char16_t* p = Rel.data();
  const size_t n = Rel.size();
  char16_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  if (any >= 0x80) {
    *this = TAbRelName(Rel);
    return;
  }
  Sys.resize(n);
  char* out = Sys.data();
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(p[i]);
  Ends.clear();
  if constexpr (PathDelim == u'/') {
    for (const char* q = out; (q = static_cast<const char*>(std::memchr(q, '/', n - (q - out)))); ++q)
      Ends.push_back(static_cast<size_t>(q - out));
  } else {
    for (size_t i = 0; i < n; ++i)
      if (out[i] == '/' || out[i] == static_cast<char>(PathDelim)) Ends.push_back(i);
  }
  Ends.push_back(n);
}

bool AbCleanStoredName(const UnicodeString& StoredName, bool IsDirectory, bool RestorePath,
                       UnicodeString& Rel, bool& IsBase) {
  // Runs once or twice per entry: one pass over the stored name, no copy of it, and Rel's
  // buffer the only allocation.
  Rel.clear();
  IsBase = false;
  const char16_t* s = StoredName.data();
  size_t end = StoredName.size();
  // Four units a step: a unit of zero makes its lane borrow.
  {
    size_t i = 0;
    for (; i + 4 <= end; i += 4) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull) return false;
    }
    for (; i < end; ++i)
      if (s[i] == u'\0') return false;
  }
  auto isSep = [](char16_t c) { return c == u'/' || c == u'\\'; };
  if (end == 0 || isSep(s[0]) || HasDrive(StoredName)) return false;
  if (IsDirectory && isSep(s[end - 1])) --end;
  size_t start = 0;
  if (!RestorePath)
    for (size_t i = end; i > 0; --i)
      if (isSep(s[i - 1])) {
        start = i;
        break;
      }
  Rel.reserve(end - start);
#ifdef _WIN32
  bool renamed = false;  // a segment Windows cannot hold (NameRulesWin.h)
#endif
  for (;;) {
    size_t stop = start;
    while (stop < end && !isSep(s[stop])) ++stop;
    const size_t length = stop - start;
    if (length == 2 && s[start] == u'.' && s[start + 1] == u'.') {
      // Back out of the last kept segment; none left means climbing above the base.
      if (Rel.empty()) return false;
      const size_t cut = Rel.rfind(PathDelim);
      Rel.resize(cut == UnicodeString::npos ? 0 : cut);
    } else if (length > 0 && !(length == 1 && s[start] == u'.')) {
      if (!Rel.empty()) Rel += PathDelim;
#ifdef _WIN32
      UnicodeString seg(s + start, length);
      renamed |= MakeWindowsName(seg);
      Rel += seg;
#else
      Rel.append(s + start, length);
#endif
    }
    if (stop >= end) break;
    start = stop + 1;
  }
  IsBase = Rel.empty();  // nothing left is the base folder itself
#ifdef _WIN32
  if (renamed && !IsBase) TellNameChange(StoredName, Rel);
#endif
  return !IsBase;
}

// ---------------------------------------------------------------------------------------------
// The output file

void TAbOutputPlacement::TPending::Reset() {
  Active = false;
  UseName.clear();
  Name.clear();
  Key.clear();
  Folder = -1;
  OwnedFolder.Reset();
  Existing = TNameKind::Missing;
  Replace = false;
  Unlooked = false;
  Hash = 0;
}

TAbOutputFile::~TAbOutputFile() {
  if (FCommitted) return;
  FStream.reset();
  FFileStream.reset();
  Discard(FFolder, FFile);
}

void TAbOutputFile::SetPermissions(uint32_t Mode) {
  FHaveMode = true;
  FMode = Mode & 0777;
}

void TAbOutputFile::SetTime(const TAbFileTime& Time) {
  FHaveTime = true;
  FTime = Time;
}

std::unique_ptr<TAbOutputFile> TAbOutputFile::CreateAhead(const TAbAheadPlace& Place, uint32_t Umask, int& Err,
                                                         uint32_t Mode) {
  std::unique_ptr<TAbOutputFile> f(new TAbOutputFile());
  // Named here as AdoptFile names it: there, the copies fill these buffers of the worker's.
  f->FShown = Place.UseName;
  f->FName.assign(Place.Key, Place.Leaf);
  f->FKey = Place.Key;
  f->FUmask = Umask;
  // Made with its mode when no umask it may be made under (the run's, or the 022 that reading
  // it without /proc sets for a moment) takes bits of it: Stamp has no fchmod to do then.
  const bool exact = Mode <= 0777 && (Mode & (Umask | 022)) == 0;
  Err = CreateAnonymous(Place.Folder->Get(), f->FFile, exact ? Mode : 0600);
  if (exact) f->FMadeMode = Mode;
  if (Err != 0) return nullptr;
  f->FFileStream.emplace(f->FFile.Fd.Get(), Place.UseName, false);
  return f;
}

uint32_t TAbOutputFile::GetUmask() const { return FOwner ? FOwner->GetUmask() : FUmask; }

void TAbOutputFile::Stamp() {
  const int fd = FFile.Fd.Get();
  const uint32_t mode = FHaveMode ? FMode : 0666 & ~FUmask;
  if (mode != FMadeMode && fchmod(fd, static_cast<mode_t>(mode)) != 0) FStampError = errno;
  if (FHaveTime) SetTimesOf(fd, FTime.Seconds, FTime.Nanoseconds);
  FStamped = true;
}

void TAbOutputFile::Written() {
#ifdef RUZUDOZI_TEST_HOOKS
  if (TestFailWriteAt > 0 && --TestFailWriteAt == 0) RaiseInOutError(ENOSPC, FShown);
#endif
}

void TAbOutputFile::Commit() {
  if (FCommitted) return;
  const int fd = FFile.Fd.Get();
  if (FStamped) {
    if (FStampError != 0) RaiseInOutError(FStampError, FShown);
  } else {
    const uint32_t usual = 0666 & ~FOwner->FUmask;
    const uint32_t mode = FHaveMode ? FMode : usual;
    if ((!FFile.Hidden.empty() || mode != usual) && fchmod(fd, static_cast<mode_t>(mode)) != 0)
      RaiseInOutError(errno, FShown);
    // A time the file system cannot hold is no reason to lose the data.
    if (FHaveTime) SetTimesOf(fd, FTime.Seconds, FTime.Nanoseconds);
  }
  int err = Publish(FFolder, FFile, FName, FReplace);
  if (err == EEXIST && FUnlooked) {
    if (!FOwner->LateQuestion(*this)) return;  // kept as it is: nothing of ours is left
    err = Publish(FFolder, FFile, FName, true);
  }
  if (err != 0) RaiseInOutError(err, FShown);
  FCommitted = true;
  FStream.reset();
  // Under DeferClose the stream goes with the file, where its caller lets it go: a file
  // written ahead is freed on a worker, with the name the worker's stream copied.
  if (!FDeferClose) {
    FFileStream.reset();
    FFile.Fd.Reset();
  }
  FOwner->Committed(*this);
}

// ---------------------------------------------------------------------------------------------
// The flat set

namespace {

uint64_t Mix(uint64_t H) {
  H ^= H >> 30;
  H *= 0xbf58476d1ce4e5b9ull;
  H ^= H >> 27;
  H *= 0x94d049bb133111ebull;
  return H ^ (H >> 31);
}

}  // namespace

TAbFlatSet::TAbFlatSet() {
  // A run's own seed: the address of its set and the clock are not known to an archive.
  FSeed = Mix(reinterpret_cast<uintptr_t>(this) ^
              static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

uint64_t TAbFlatSet::HashOf(std::string_view Name) const {
  uint64_t h = FSeed;
  size_t i = 0;
  for (; i + 8 <= Name.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, Name.data() + i, 8);
    h = Mix(h ^ w);
  }
  uint64_t w = 0;
  if (i < Name.size()) std::memcpy(&w, Name.data() + i, Name.size() - i);
  return Mix(h ^ w ^ (static_cast<uint64_t>(Name.size()) << 56));
}

uint64_t TAbFlatSet::HashOf(uint64_t Key) const { return Mix(Key ^ FSeed); }

const uint64_t* TAbFlatSet::Find(std::string_view Name, uint64_t Hash) const {
  if (FSlots.empty()) return nullptr;
  const size_t mask = FSlots.size() - 1;
  for (size_t i = Hash & mask;; i = (i + 1) & mask) {
    const TSlot& slot = FSlots[i];
    if (slot.Value == 0) return nullptr;
    if (slot.Hash != Hash) continue;
    const char* at = FText.data() + (slot.Value - 1);
    uint32_t length;
    std::memcpy(&length, at, 4);
    if (length == Name.size() && std::memcmp(at + 4, Name.data(), length) == 0) return &slot.Value;
  }
}

void TAbFlatSet::Place(uint64_t Value, uint64_t Hash) {
  const size_t mask = FSlots.size() - 1;
  size_t i = Hash & mask;
  while (FSlots[i].Value != 0) i = (i + 1) & mask;
  FSlots[i] = {Value, Hash};
}

void TAbFlatSet::Grow() {
  // At most half full: probes stay short.
  if ((FCount + 1) * 2 <= FSlots.size()) return;
  std::vector<TSlot> slots(std::max<size_t>(FSlots.size() * 2, 64));
  slots.swap(FSlots);
  for (const TSlot& s : slots)
    if (s.Value != 0) Place(s.Value, s.Hash);
}

void TAbFlatSet::Insert(std::string_view Name) {
  const uint64_t hash = HashOf(Name);
  if (Find(Name, hash)) return;
  Grow();
  const uint64_t slot = FText.size() + 1;
  const uint32_t length = static_cast<uint32_t>(Name.size());
  FText.append(reinterpret_cast<const char*>(&length), 4);
  FText.append(Name);
  Place(slot, hash);
  ++FCount;
}

bool TAbFlatSet::Contains(uint64_t Key) const {
  if (Key == 0) Key = 1;
  if (FSlots.empty()) return false;
  const size_t mask = FSlots.size() - 1;
  for (size_t i = HashOf(Key) & mask;; i = (i + 1) & mask) {
    if (FSlots[i].Value == 0) return false;
    if (FSlots[i].Value == Key) return true;
  }
}

void TAbFlatSet::Insert(uint64_t Key) {
  if (Key == 0) Key = 1;
  if (Contains(Key)) return;
  Grow();
  Place(Key, HashOf(Key));
  ++FCount;
}

// ---------------------------------------------------------------------------------------------
// The placement

TAbOutputPlacement::TAbOutputPlacement(const UnicodeString& Base,
                                       std::vector<std::pair<dev_t, ino_t>> InputFiles)
    : FBase(Base), FInputs(std::move(InputFiles)), FUmask(CurrentUmask()) {
  const std::string sys = ToSysPath(Base);
  char real[PATH_MAX];
  FBaseSysLength = realpath(sys.empty() ? "." : sys.c_str(), real) ? std::strlen(real) : sys.size();
  TOwnedFd base(OpenFolderByPath(sys));
  if (!base.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) throw EAbNoSuchDirectory();
    RaiseInOutError(errno, Base);
  }
  FChain.push_back({std::string(), std::move(base), false, BaseHash});
}

TAbOutputPlacement::~TAbOutputPlacement() { RemoveUnclaimed(); }

bool TAbOutputPlacement::IsInput(dev_t Dev, ino_t Ino) const {
  for (const auto& [d, i] : FInputs)
    if (d == Dev && i == Ino) return true;
  return false;
}

int TAbOutputPlacement::LevelFd(size_t Level) {
  if (FChain[Level].Fd.Valid()) return FChain[Level].Fd.Get();
  // Reopen a level whose descriptor was let go, from the nearest open one above it.
  size_t k = Level;
  while (!FChain[k].Fd.Valid()) --k;
  TOwnedFd cur = Dup(FChain[k].Fd.Get());
  for (size_t i = k + 1; i <= Level && cur.Valid(); ++i)
    cur.Reset(OpenFolderAt(cur.Get(), FChain[i].Name));
  if (!cur.Valid()) return -1;
  FChain[Level].Fd = std::move(cur);
  return FChain[Level].Fd.Get();
}

TAbOutputPlacement::TReach TAbOutputPlacement::Reach(const TAbRelName& Name, size_t Depth,
                                                     bool Create, int& Fd) {
  size_t common = 0;
  while (common < Depth && common + 1 < FChain.size() && FChain[common + 1].Name == Name.Seg(common))
    ++common;
  FChain.resize(common + 1);
  for (size_t i = common; i < Depth; ++i) {
    const int parent = LevelFd(i);
    if (parent < 0) RaiseInOutError(errno, FromSysPath(std::string(Name.Key(i))));
    std::string seg(Name.Seg(i));
    const uint64_t hash = ExtendHash(FChain.back().Hash, seg);
    if (!FAheadMade.empty()) FAheadMade.erase(hash);  // a turn reached it: the serial run made it too
    int fd = OpenFolderAt(parent, seg);
    bool fresh = false;
    if (fd < 0 && errno == ENOENT) {
      if (!Create) return rMissing;
      if (mkdirat(parent, seg.c_str(), 0777) == 0) {
        fresh = true;
        FFreshFolders.insert(hash);
      } else if (errno != EEXIST) {
        RaiseInOutError(errno, AddBackslash(FBase) + FromSysPath(std::string(Name.Key(i))));
      }
      fd = OpenFolderAt(parent, seg);
    } else if (fd >= 0 && !FFreshFolders.empty()) {
      fresh = FFreshFolders.count(hash) > 0;
    }
    if (fd < 0) {
      const int err = errno;
      TNameKind kind = TNameKind::Missing;
      if (err == ELOOP || (LookAt(parent, seg, kind) == 0 && kind == TNameKind::Link)) return rLink;
      RaiseInOutError(err, AddBackslash(FBase) + FromSysPath(std::string(Name.Key(i))));
    }
    FChain.push_back({std::move(seg), TOwnedFd(fd), fresh, hash});
    if (FChain.size() > MaxOpenLevels + 2) FChain[FChain.size() - 2].Fd.Reset();
  }
  Fd = LevelFd(Depth);
  if (Fd < 0) RaiseInOutError(errno, FBase);
  return rOk;
}

void TAbOutputPlacement::Look(TPending& P) {
  dev_t dev = 0;
  ino_t ino = 0;
  if (LookAt(P.Folder, P.Name, P.Existing, &dev, &ino) != 0) RaiseInOutError(errno, P.UseName);
  if (P.Existing == TNameKind::File && IsInput(dev, ino))
    throw EInOutError(u"the archive being read cannot be replaced by its own entry (" + P.UseName + u")",
                      EBUSY);
}

TAbOutputPlacement::TResult TAbOutputPlacement::PlaceEntry(const UnicodeString& StoredName,
                                                           bool IsDirectory, bool RestorePath,
                                                           bool CreateDirs, UnicodeString& UseName) {
  UseName.clear();
  FPending.Reset();
#ifdef RUZUDOZI_TEST_HOOKS
  if (TestSkipPathPolicy && !StoredName.empty() && StoredName[0] == u'/') {
    PlaceCallerName(StoredName, IsDirectory, CreateDirs, UseName);
    return prPlaced;
  }
#endif
  // The cleaned name and its system form live in members, whose buffers serve every entry.
  UnicodeString& rel = FRel;
  bool isBase;
  if (!AbCleanStoredName(StoredName, IsDirectory, RestorePath, rel, isBase))
    return IsDirectory && isBase ? prSkip : prUnsafe;
  TAbRelName& name = FRelName;
  name.Assign(rel);
  // Nothing else could open such a path by its name; and each level deeper costs every later
  // step more (confinement checks walk up the folders), so it fails like any name too long.
  if (FBaseSysLength + 1 + name.Sys.size() >= PATH_MAX)
    RaiseInOutError(ENAMETOOLONG, AddBackslash(FBase) + rel);
  const size_t n = name.Count();
  int folder = -1;
  switch (Reach(name, n - 1, CreateDirs, folder)) {
    case rLink: return prUnsafe;
    case rMissing: throw EAbNoSuchDirectory();
    case rOk: break;
  }
  FPending.Active = true;
  // AddBackslash(FBase) + rel, built in one buffer.
  FPending.UseName.reserve(FBase.size() + 1 + rel.size());
  FPending.UseName.append(FBase);
  if (!FBase.empty() && FBase.back() != PathDelim && FBase.back() != u'\0' &&
      !(FBase.size() == 2 && HasDrive(FBase)))
    FPending.UseName += PathDelim;
  FPending.UseName += rel;
  FPending.Name.assign(name.Seg(n - 1));
  FPending.Hash = ExtendHash(FChain.back().Hash, FPending.Name);
  FPending.Key.assign(name.Sys);
  FPending.Folder = folder;
  // In a folder this run made, only what it wrote there is expected: those names are looked at.
  if (!IsDirectory && FChain.back().Fresh && !FWritten.Contains(FPending.Key))
    FPending.Unlooked = true;
  else
    Look(FPending);
  if (IsDirectory && FPending.Existing == TNameKind::Link) {
    FPending.Reset();
    return prUnsafe;
  }
  if (!IsDirectory && FPending.Existing == TNameKind::Folder)
    RaiseInOutError(EISDIR, FPending.UseName);
  UseName = FPending.UseName;
  return prPlaced;
}

void TAbOutputPlacement::PlaceCallerName(const UnicodeString& Name, bool IsDirectory,
                                         bool CreateDirs, UnicodeString& UseName) {
  FPending.Reset();
  UseName = Name;
  if (GetPathType(UseName) != 2) UseName = AddBackslash(FBase) + UseName;
  UnicodeString path = UseName;
  if (IsDirectory && path.size() > 1 && path.back() == PathDelim) path.pop_back();
  const UnicodeString dir = ExtractFileDir(path);
  if (!dir.empty() && !DirectoryExists(dir)) {
    if (!CreateDirs) throw EAbNoSuchDirectory();
    CreateDirectoryPath(dir);
  }
  TOwnedFd folder(OpenFolderByPath(ToSysPath(dir)));
  if (!folder.Valid()) RaiseInOutError(errno, dir);
  FPending.Active = true;
  FPending.UseName = UseName;
  FPending.Name = ToSysPath(ExtractFileName(path));
  FPending.Folder = folder.Get();
  FPending.OwnedFolder = std::move(folder);
  Look(FPending);
}

bool TAbOutputPlacement::PendingExists() const {
  return FPending.Active && FPending.Existing != TNameKind::Missing &&
         FPending.Existing != TNameKind::Folder;
}

std::unique_ptr<TAbOutputFile> TAbOutputPlacement::NewFile(int Folder, TOwnedFd OwnedFolder,
                                                           const std::string& Name,
                                                           const std::string& Key,
                                                           const UnicodeString& Shown,
                                                           bool Replace) {
  std::unique_ptr<TAbOutputFile> f(new TAbOutputFile());
  f->FOwner = this;
  f->FFolder = Folder;
  f->FOwnedFolder = std::move(OwnedFolder);
  f->FName = Name;
  f->FKey = Key;
  f->FShown = Shown;
  f->FReplace = Replace;
  // Anonymous files start with the usual mode: most entries keep it, and need no change later.
  if (int err = CreateUnpublished(Folder, f->FFile, 0666)) RaiseInOutError(err, Shown);
  // The descriptor stays the unpublished file's: the stream only writes through it.
  f->FFileStream.emplace(f->FFile.Fd.Get(), Shown, false);
#ifdef RUZUDOZI_TEST_HOOKS
  if (TestFailWriteAt > 0) f->FStream = std::make_unique<TFailingStream>(&*f->FFileStream, Shown);
#endif
  return f;
}

std::unique_ptr<TAbOutputFile> TAbOutputPlacement::OpenFile(const UnicodeString& UseName) {
  if (!FPending.Active || !SameUnits(UseName, FPending.UseName)) {
    UnicodeString use;
    PlaceCallerName(UseName, false, false, use);
    FPending.Replace = true;  // a name the caller gave is written, as a file stream would
  }
  if (FPending.Existing == TNameKind::Folder) RaiseInOutError(EISDIR, FPending.UseName);
  TOwnedFd owned;
  if (FPending.OwnedFolder.Valid()) owned = Dup(FPending.OwnedFolder.Get());
  const int folder = owned.Valid() ? owned.Get() : FPending.Folder;
  std::unique_ptr<TAbOutputFile> f =
      NewFile(folder, std::move(owned), FPending.Name, FPending.Key, FPending.UseName,
              FPending.Replace || FPending.Existing != TNameKind::Missing);
  f->FUnlooked = FPending.Unlooked;
  return f;
}

std::unique_ptr<TAbOutputFile> TAbOutputPlacement::AdoptFile(const UnicodeString& UseName,
                                                             std::unique_ptr<TAbOutputFile> File) {
  if (!FPending.Active || !SameUnits(UseName, FPending.UseName)) {
    UnicodeString use;
    PlaceCallerName(UseName, false, false, use);
    FPending.Replace = true;
  }
  if (FPending.Existing == TNameKind::Folder) RaiseInOutError(EISDIR, FPending.UseName);
  TOwnedFd owned;
  if (FPending.OwnedFolder.Valid()) owned = Dup(FPending.OwnedFolder.Get());
  File->FOwner = this;
  File->FFolder = owned.Valid() ? owned.Get() : FPending.Folder;
  File->FOwnedFolder = std::move(owned);
  File->FName = FPending.Name;
  File->FKey = FPending.Key;
  File->FShown = FPending.UseName;
  File->FReplace = FPending.Replace || FPending.Existing != TNameKind::Missing;
  File->FUnlooked = FPending.Unlooked;
  return File;
}

void TAbOutputPlacement::NoteAheadFile(const UnicodeString& StoredName, bool RestorePath) {
  UnicodeString rel;
  bool isBase;
  if (RestorePath && AbCleanStoredName(StoredName, false, true, rel, isBase))
    FAheadFiles.Insert(NameHash(TAbRelName(rel)));
}

bool TAbOutputPlacement::PlaceAhead(const UnicodeString& StoredName, bool RestorePath,
                                    bool CreateDirs, TAbAheadPlace& Place) {
  Place.Reset();
#ifdef RUZUDOZI_TEST_HOOKS
  if (TestSkipPathPolicy) return false;
#endif
  // Runs for every entry ahead, on the loop's thread: the name's buffers are members.
  UnicodeString& rel = FAheadRel;
  bool isBase;
  if (!AbCleanStoredName(StoredName, false, RestorePath, rel, isBase)) return false;
  TAbRelName& name = FAheadRelName;
  name.Assign(rel);
  if (RestorePath) FAheadFiles.Insert(NameHash(name));
  const size_t n = name.Count();
  if (FBaseSysLength + 1 + name.Sys.size() >= PATH_MAX || n > MaxOpenLevels) return false;
  if (FAheadChain.empty()) {
    auto base = std::make_shared<TAbAheadFolder>();
    base->Fd = Dup(FChain[0].Fd.Get());
    base->Hash = BaseHash;
    if (!base->Fd.Valid()) return false;
    FAheadChain.push_back({std::string(), std::move(base)});
  }
  size_t common = 0;
  while (common + 1 < n && common + 1 < FAheadChain.size() && FAheadChain[common + 1].Name == name.Seg(common))
    ++common;
  FAheadChain.resize(common + 1);
  for (size_t i = common; i + 1 < n; ++i) {
    const TAbAheadFolder& above = *FAheadChain.back().Folder;
    const int parent = above.Fd.Get();
    std::string seg(name.Seg(i));
    const uint64_t hash = ExtendHash(above.Hash, seg);
    // In a folder this run made, a new folder is made first and opened after: the open that
    // would find nothing is saved. What is there instead (EEXIST) is opened as anywhere.
    int fd = -1;
    bool made = false;
    // Made here, a folder is noted for removal should no turn reach it.
    auto makeAhead = [&] {
      std::string key(name.Key(i));
      TAheadFolderNode* node;
      if (MakeAheadFolder(parent, seg, FChain[0].Fd.Get(), key, node) != 0) return false;
      FFreshFolders.insert(hash);
      FAheadMade.emplace(hash, std::move(key), node);
      return true;
    };
    if (above.Fresh && CreateDirs && !FAheadFiles.Contains(hash)) {
      if (makeAhead())
        made = true;
      else if (errno != EEXIST)
        return false;
    }
    fd = OpenFolderAt(parent, seg);
    if (!made && fd < 0 && errno == ENOENT) {
      // An earlier entry's file of that name comes first at its turn: that turn decides.
      if (!CreateDirs || FAheadFiles.Contains(hash)) return false;
      if (!makeAhead() && errno != EEXIST) return false;
      fd = OpenFolderAt(parent, seg);
    }
    if (fd < 0) return false;
    auto level = std::make_shared<TAbAheadFolder>();
    level->Fd = TOwnedFd(fd);
    level->Hash = hash;
    level->Fresh = FFreshFolders.count(hash) > 0;
    level->Parent = FAheadChain.back().Folder;
    FAheadChain.push_back({std::move(seg), std::move(level)});
  }
  // A name that is there already is a question at its turn: that turn writes the file.
  const std::shared_ptr<const TAbAheadFolder>& folder = FAheadChain.back().Folder;
  if (!(folder->Fresh && !FWritten.Contains(name.Sys))) {
    TNameKind kind;
    if (LookAt(folder->Fd.Get(), std::string(name.Seg(n - 1)), kind) != 0 || kind != TNameKind::Missing)
      return false;
  }
  Place.Folder = std::shared_ptr<const TOwnedFd>(folder, &folder->Fd);
  Place.Level = folder;
  AssignBelowBase(Place.UseName, FBase, rel);
  Place.Leaf = name.Begin(n - 1);
  Place.Key = name.Sys;
  return true;
}

bool TAbOutputPlacement::PlaceAsAhead(const TAbAheadPlace& Place, UnicodeString& UseName) {
  const TAbAheadFolder* level = Place.Level.get();
  if (!level || !level->Fresh || FWritten.Contains(Place.Key)) return false;
  FPending.Reset();
  FPending.Active = true;
  FPending.UseName = Place.UseName;
  FPending.Name.assign(Place.Key, Place.Leaf);
  FPending.Key = Place.Key;
  FPending.Hash = ExtendHash(level->Hash, FPending.Name);
  FPending.Folder = level->Fd.Get();
  FPending.Unlooked = true;
  // The folders a serial run makes at this turn are its own, not left over from ahead.
  for (; level && !FAheadMade.empty(); level = level->Parent.get()) FAheadMade.erase(level->Hash);
  UseName = FPending.UseName;
  return true;
}

void TAbOutputPlacement::RemoveUnclaimed() {
  FAheadChain.clear();
  if (FAheadMade.empty() || FChain.empty()) return;
  std::vector<std::string> keys = FAheadMade.Keys();
  // A folder's name is longer than its parent's: the deeper ones go first.
  std::sort(keys.begin(), keys.end(), [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
  for (const std::string& key : keys) {
    TAbRelName name(key);
    TOwnedFd parent = OpenBelow(FChain[0].Fd.Get(), name, name.Count() - 1);
    if (parent.Valid()) RemoveEmptyFolderAt(parent.Get(), std::string(name.Seg(name.Count() - 1)));
  }
  FAheadMade.clear();
}

void TAbOutputPlacement::TAheadMade::emplace(uint64_t Hash, std::string Key, TAheadFolderNode* Node) {
  auto [it, added] = FMade.try_emplace(Hash, TMade{std::move(Key), Node});
  if (!added) ForgetAheadFolder(Node);
}

void TAbOutputPlacement::TAheadMade::erase(uint64_t Hash) {
  auto it = FMade.find(Hash);
  if (it == FMade.end()) return;
  ForgetAheadFolder(it->second.Node);
  FMade.erase(it);
}

void TAbOutputPlacement::TAheadMade::clear() {
  for (auto& [hash, made] : FMade) ForgetAheadFolder(made.Node);
  FMade.clear();
}

std::vector<std::string> TAbOutputPlacement::TAheadMade::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(FMade.size());
  for (const auto& [hash, made] : FMade) keys.push_back(made.Key);
  return keys;
}

bool TAbOutputPlacement::LateQuestion(const TAbOutputFile& F) {
  TPending p;
  p.Folder = F.FFolder;
  p.Name = F.FName;
  p.UseName = F.FShown;
  Look(p);  // raises for the archive itself
  if (p.Existing == TNameKind::Folder) RaiseInOutError(EISDIR, F.FShown);
  if (p.Existing == TNameKind::Missing) return true;  // gone again: publishing may go on
  if (!FAskOverwrite) return true;
  UnicodeString name = F.FShown;
  // Too late to take another name: a rename counts as "keep the file that is there".
  return FAskOverwrite(name) && name == F.FShown;
}

void TAbOutputPlacement::Committed(TAbOutputFile& F) {
  // The file is published: its key is needed no more.
  if (!F.FKey.empty()) FWritten.Insert(F.FKey);
}

namespace {

// The folder of Name's first Depth segments below Base, opened afresh, never through a link.
TOwnedFd OpenBelow(int Base, const TAbRelName& Name, size_t Depth) {
  TOwnedFd cur = Dup(Base);
  for (size_t i = 0; i < Depth && cur.Valid(); ++i)
    cur.Reset(OpenFolderAt(cur.Get(), std::string(Name.Seg(i))));
  return cur;
}

// Whether Target, read against a link's folder Depth levels below the base, names something
// inside the base.
bool TargetStaysInside(size_t Depth, const std::string& Target) {
  if (Target.empty() || Target[0] == '/' || Target.find('\0') != std::string::npos) return false;
  size_t depth = Depth;
  size_t start = 0;
  while (start <= Target.size()) {
    size_t slash = Target.find('/', start);
    size_t end = slash == std::string::npos ? Target.size() : slash;
    std::string_view seg(Target.data() + start, end - start);
    if (seg == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

void TAbOutputPlacement::MakeFolder(const UnicodeString& UseName, int32_t Permissions,
                                    const TAbFileTime* Time) {
  if (!FPending.Active || !SameUnits(UseName, FPending.UseName)) {
    UnicodeString use;
    PlaceCallerName(UseName, true, true, use);
  }
  const int parent = FPending.Folder;
  const std::string& name = FPending.Name;
  if (!FAheadMade.empty() && !FPending.Key.empty()) FAheadMade.erase(FPending.Hash);
  if (mkdirat(parent, name.c_str(), 0777) == 0) {
    if (!FPending.Key.empty()) FFreshFolders.insert(FPending.Hash);
  } else if (errno != EEXIST) {
    RaiseInOutError(errno, FPending.UseName);
  }
  TOwnedFd fd(OpenFolderAt(parent, name));
  if (!fd.Valid()) RaiseInOutError(errno, FPending.UseName);
  if (Permissions >= 0)
    fchmod(fd.Get(), static_cast<mode_t>((static_cast<uint32_t>(Permissions) & 0777) | 0700));
  if (Time) {
    // What is written inside changes the folder's time: put it back when the run ends.
    if (FPending.Key.empty())
      SetTimesOf(fd.Get(), Time->Seconds, Time->Nanoseconds);
    else
      FFolderTimes.emplace_back(FPending.Key, *Time);
  }
  // The entries that follow a folder are mostly inside it: it joins the chain (placed below its
  // end) as Reach would add it, so that they do not open it again.
  if (!FPending.Key.empty() && FChain.size() <= MaxOpenLevels && FChain.back().Fd.Valid() &&
      FChain.back().Fd.Get() == parent)
    FChain.push_back({name, std::move(fd), FFreshFolders.count(FPending.Hash) > 0, FPending.Hash});
}

void TAbOutputPlacement::DeferSymlink(const UnicodeString& UseName, const std::string& Target,
                                      TAbArchiveItem* Item) {
  TAbFileTime time;
  const bool hasTime = Item && Item->GetFileTime(time);
  if (!FPending.Active || !SameUnits(UseName, FPending.UseName) || FPending.Key.empty()) {
    // A name the caller chose is made at once, and only when it cannot lead anywhere else.
    if (!FPending.Active || !SameUnits(UseName, FPending.UseName)) {
      UnicodeString use;
      PlaceCallerName(UseName, false, false, use);
    }
    if (FLinkPolicy == lpSafe && !TargetStaysInside(0, Target))
      throw EAbEntryNotWritten(u"the link leads outside the target folder: " + FromSysPath(Target));
    if (int err = MakeSymlinkAt(FPending.Folder, FPending.Name, Target, true))
      RaiseInOutError(err, UseName);
    if (hasTime) SetLinkTimesAt(FPending.Folder, FPending.Name, time.Seconds, time.Nanoseconds);
    return;
  }
  FLinks.push_back({FPending.Key, Target, FPending.Replace || PendingExists(), Item, hasTime, time});
}

bool TAbOutputPlacement::HardLink(const UnicodeString& UseName,
                                  const UnicodeString& TargetStoredName) {
  if (!FPending.Active || !SameUnits(UseName, FPending.UseName) || FPending.Key.empty()) return false;
  UnicodeString rel;
  bool isBase;
  if (!AbCleanStoredName(TargetStoredName, false, true, rel, isBase)) return false;
  TAbRelName target(rel);
  if (!FWritten.Contains(target.Sys)) return false;
  TOwnedFd from = OpenBelow(FChain[0].Fd.Get(), target, target.Count() - 1);
  if (!from.Valid()) return false;
  const std::string source(target.Seg(target.Count() - 1));
  const int err = MakeHardLinkAt(from.Get(), source, FPending.Folder, FPending.Name,
                                 FPending.Replace || PendingExists());
  // Older confinement (Landlock ABI 1) refuses links between folders: the data is copied then.
  if (err == EXDEV) return false;
  if (err != 0) RaiseInOutError(err, UseName);
  FWritten.Insert(FPending.Key);
  return true;
}

void TAbOutputPlacement::Finish(const TFailure& Failed) {
  FPending.Reset();
  RemoveUnclaimed();
  const int base = FChain[0].Fd.Get();
  const UnicodeString outside = u"the link leads outside the target folder: ";
  std::vector<size_t> made;
  for (size_t i = 0; i < FLinks.size(); ++i) {
    const TDeferredLink& l = FLinks[i];
    TAbRelName name(l.Key);
    if (FLinkPolicy == lpSafe && !TargetStaysInside(name.Count() - 1, l.Target)) {
      if (Failed) Failed(l.Item, outside + FromSysPath(l.Target), 0);
      continue;
    }
    TOwnedFd folder = OpenBelow(base, name, name.Count() - 1);
    const std::string leaf(name.Seg(name.Count() - 1));
    int err = folder.Valid() ? MakeSymlinkAt(folder.Get(), leaf, l.Target, l.Replace) : errno;
    if (err != 0) {
      const UnicodeString shown = AddBackslash(FBase) + FromSysPath(l.Key);
      if (Failed) Failed(l.Item, SysErrorMessage(err) + u" (" + shown + u")", err);
      continue;
    }
    // The link's own time, never its target's; a link taken back below goes with it.
    if (l.HasTime) SetLinkTimesAt(folder.Get(), leaf, l.Time.Seconds, l.Time.Nanoseconds);
    made.push_back(i);
  }
  // Each link alone stays inside; together they may not ("a -> b/.." with "b -> .."): ask the
  // kernel where each leads now, and take back those that leave.
  if (FLinkPolicy == lpSafe)
    for (size_t i : made) {
      const TDeferredLink& l = FLinks[i];
      if (ResolvesBeneath(base, l.Key)) continue;
      TAbRelName name(l.Key);
      TOwnedFd folder = OpenBelow(base, name, name.Count() - 1);
      if (folder.Valid()) RemoveNameAt(folder.Get(), std::string(name.Seg(name.Count() - 1)));
      if (Failed) Failed(l.Item, outside + FromSysPath(l.Target), 0);
    }
  FLinks.clear();
  // The folders come in archive order, each near the one before: the descriptors of the last
  // one's chain are kept, so that each folder costs one openat rather than one per level.
  std::vector<std::pair<std::string, TOwnedFd>> chain;  // below the base, never through a link
  for (const auto& [key, time] : FFolderTimes) {
    TAbRelName name(key);
    const size_t n = name.Count();
    if (n > MaxOpenLevels) {
      TOwnedFd folder = OpenBelow(base, name, n);
      if (folder.Valid()) SetTimesOf(folder.Get(), time.Seconds, time.Nanoseconds);
      continue;
    }
    size_t common = 0;
    while (common < n && common < chain.size() && chain[common].first == name.Seg(common)) ++common;
    chain.resize(common);
    for (size_t i = common; i < n; ++i) {
      const int parent = i == 0 ? base : chain[i - 1].second.Get();
      TOwnedFd fd(OpenFolderAt(parent, std::string(name.Seg(i))));
      if (!fd.Valid()) break;
      chain.emplace_back(std::string(name.Seg(i)), std::move(fd));
    }
    if (chain.size() == n) SetTimesOf(chain.back().second.Get(), time.Seconds, time.Nanoseconds);
  }
  FFolderTimes.clear();
}
