// The format-neutral archive model: items and the hashed list, the stream helper and extra-field
// container, the output-path decision and TAbArchive's extraction loop, events and log.
#include "AbArcTyp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <locale.h>
#include <sys/stat.h>

#include "AbUtils.h"

/// The text of a caught error, for front ends that show why an entry failed.
UnicodeString ExceptionMessage(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const Exception& e) {
    return e.Message;
  } catch (const std::exception& e) {
    return UTF8ToUnicode(e.what());
  } catch (...) {
    return U("unknown error");
  }
}

// ---------------------------------------------------------------------------------------------
// Items

namespace {

bool IsBlankOrControl(char16_t C) { return C <= u' '; }

UnicodeString Trim(const UnicodeString& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsBlankOrControl(S[b])) ++b;
  while (e > b && IsBlankOrControl(S[e - 1])) --e;
  return S.substr(b, e - b);
}

bool EndsWithDelim(const UnicodeString& S) {
  return !S.empty() && (S.back() == u'/' || S.back() == u'\\');
}

}  // namespace

bool TAbArchiveItem::MatchesStoredName(const UnicodeString& FileMask) const {
  UnicodeString m = FileMask;
  ToBackslashes(m);
  UnicodeString drive, folder, name;
  SplitPath(m, drive, folder, name);
  m = folder + name;
  UnicodeString n = GetFileName();
  ToBackslashes(n);
  if (GetIsDirectory() && EndsWithDelim(n)) n.pop_back();
  return FileMatch(n, m);
}

bool TAbArchiveItem::MatchesStoredNameEx(const UnicodeString& FileMask) const {
  // Pieces between ";"; a trailing ";" adds no empty piece, ";;" does.
  size_t start = 0;
  while (start < FileMask.size()) {
    size_t semi = FileMask.find(u';', start);
    size_t end = semi == UnicodeString::npos ? FileMask.size() : semi;
    if (MatchesStoredName(Trim(FileMask.substr(start, end - start)))) return true;
    if (semi == UnicodeString::npos) break;
    start = semi + 1;
  }
  return false;
}

bool TAbArchiveItem::MatchesDiskName(const UnicodeString& FileMask) const {
  UnicodeString n = FDiskFileName, m = FileMask;
  ToBackslashes(n);
  ToBackslashes(m);
  return FileMatch(n, m);
}

int32_t TAbArchiveItem::GetNativeFileAttributes() const {
  return GetIsDirectory() ? faDirectory : 0;
}

TDateTime TAbArchiveItem::GetLastModTimeAsDateTime() const {
  return DosToDateTime(GetLastModFileDate(), GetLastModFileTime());
}

void TAbArchiveItem::SetLastModTimeAsDateTime(TDateTime Value) {
  uint32_t dos = DateTimeToDos(Value);
  SetLastModFileTime(static_cast<uint16_t>(dos & 0xFFFF));
  SetLastModFileDate(static_cast<uint16_t>(dos >> 16));
}

bool TAbArchiveItem::GetFileTime(TAbFileTime& Time) const {
  TDateTime d;
  try {
    d = GetLastModTimeAsDateTime();
  } catch (const EConvertError&) {
    return false;
  }
  Time.Nanoseconds = 0;
  return FileTimeOfLocal(d, Time.Seconds);
}

UnicodeString TAbArchiveItem::GetDiskPath() const { return ExtractFilePath(FDiskFileName); }

UnicodeString TAbArchiveItem::GetStoredPath() const { return ExtractFilePath(FDiskFileName); }

// ---------------------------------------------------------------------------------------------
// Name hashing and the list

namespace {

// Unicode upper-casing independent of the process's locale: names hash alike on every machine.
locale_t UpperLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char16_t UpperUnit(char16_t C) {
  if (C < 0x80) return (C >= u'a' && C <= u'z') ? static_cast<char16_t>(C - 32) : C;
  if (C >= 0xD800 && C <= 0xDFFF) return C;  // surrogate halves stay as they are
  locale_t loc = UpperLocale();
  if (!loc) return C;
  wint_t u = towupper_l(static_cast<wint_t>(C), loc);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : C;
}

// The item list's name equality: only ASCII letters are folded.
bool SameName(const UnicodeString& A, const UnicodeString& B) { return SameTextAscii(A, B); }

}  // namespace

namespace {

// ELF symbol hash over the upper-cased code units.
uint32_t ElfHash(const UnicodeString& Name) {
  uint32_t h = 0;
  for (char16_t c : Name) {
    h = (h << 4) + UpperUnit(c);
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

int32_t BucketOf(uint32_t Hash) {
  return static_cast<int32_t>(Hash % static_cast<uint32_t>(AbHashTableSize));
}

}  // namespace

int32_t AbHashName(const UnicodeString& Name) { return BucketOf(ElfHash(Name)); }

TAbArchiveList::TAbArchiveList(bool AOwnsItems)
    : FOwnsItems(AOwnsItems), HashTable(AbHashTableSize, nullptr) {}

TAbArchiveList::~TAbArchiveList() { Clear(); }

int32_t TAbArchiveList::Append(TItemRef Ref) {
  TAbArchiveItem* item = Ref.get();
  if (FOwnsItems) {
    item->FNameHash = ElfHash(item->GetFileName());
    int32_t b = BucketOf(item->FNameHash);
    item->NextItem = HashTable[static_cast<size_t>(b)];
    HashTable[static_cast<size_t>(b)] = item;
    item->FListIndex = static_cast<int32_t>(FList.size());
  }
  FList.push_back(std::move(Ref));
  return static_cast<int32_t>(FList.size() - 1);
}

int32_t TAbArchiveList::Add(std::unique_ptr<TAbArchiveItem> aItem) {
  return Append(TItemRef(aItem.release(), TItemDeleter{true}));
}

int32_t TAbArchiveList::Add(TAbArchiveItem* aItem) {
  return Append(TItemRef(aItem, TItemDeleter{false}));
}

void TAbArchiveList::Clear() {
  FList.clear();
  std::fill(HashTable.begin(), HashTable.end(), nullptr);
}

bool TAbArchiveList::Unlink(TAbArchiveItem* aItem, int32_t Bucket) {
  TAbArchiveItem** link = &HashTable[static_cast<size_t>(Bucket)];
  while (*link) {
    if (*link == aItem) {
      *link = aItem->NextItem;
      aItem->NextItem = nullptr;
      return true;
    }
    link = &(*link)->NextItem;
  }
  return false;
}

void TAbArchiveList::Delete(int32_t Index) {
  TAbArchiveItem* item = GetItem(Index);
  // The bucket the item was put in, even if its name was changed behind the list's back.
  if (FOwnsItems) Unlink(item, BucketOf(item->FNameHash));
  FList.erase(FList.begin() + Index);
  if (FOwnsItems)
    for (size_t i = static_cast<size_t>(Index); i < FList.size(); ++i)
      FList[i]->FListIndex = static_cast<int32_t>(i);
}

int32_t TAbArchiveList::IndexOf(const TAbArchiveItem* aItem) const {
  const int32_t hint = aItem->FListIndex;
  if (hint >= 0 && hint < GetCount() && FList[static_cast<size_t>(hint)].get() == aItem)
    return hint;
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == aItem) return static_cast<int32_t>(i);
  return -1;
}

int32_t TAbArchiveList::Find(const UnicodeString& FN) const {
  if (FOwnsItems) {
    const uint32_t h = ElfHash(FN);
    for (TAbArchiveItem* p = HashTable[static_cast<size_t>(BucketOf(h))]; p; p = p->NextItem)
      if (p->FNameHash == h && SameName(p->GetFileName(), FN)) return IndexOf(p);
    return -1;
  }
  for (size_t i = 0; i < FList.size(); ++i)
    if (SameName(FList[i]->GetFileName(), FN)) return static_cast<int32_t>(i);
  return -1;
}

bool TAbArchiveList::IsActiveDupe(const UnicodeString& FN) const {
  if (FOwnsItems) {
    const uint32_t h = ElfHash(FN);
    for (TAbArchiveItem* p = HashTable[static_cast<size_t>(BucketOf(h))]; p; p = p->NextItem)
      if (p->FNameHash == h && SameName(p->GetFileName(), FN) && p->GetAction() != aaDelete)
        return true;
    return false;
  }
  for (const TItemRef& r : FList)
    if (SameName(r->GetFileName(), FN) && r->GetAction() != aaDelete) return true;
  return false;
}

std::unique_ptr<TAbArchiveListEnumerator> TAbArchiveList::GetEnumerator() {
  return std::make_unique<TAbArchiveListEnumerator>(this);
}

TAbArchiveItem* TAbArchiveList::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= GetCount())
    throw EListError(U("List index out of bounds (") + IntToStr(Index) + U(")"));
  return FList[static_cast<size_t>(Index)].get();
}

void TAbArchiveList::RehashItem(TAbArchiveItem* aItem, const UnicodeString& OldName) {
  if (!FOwnsItems || !aItem) return;
  if (!Unlink(aItem, BucketOf(aItem->FNameHash))) Unlink(aItem, AbHashName(OldName));
  aItem->FNameHash = ElfHash(aItem->GetFileName());
  int32_t b = BucketOf(aItem->FNameHash);
  aItem->NextItem = HashTable[static_cast<size_t>(b)];
  HashTable[static_cast<size_t>(b)] = aItem;
}

bool TAbArchiveListEnumerator::MoveNext() {
  bool result = FIndex < FList->GetCount() - 1;
  if (result) ++FIndex;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Stream helper and extra field

TAbArchiveStreamHelper::TAbArchiveStreamHelper(TStream* AStream) : FStream(AStream) {
  if (!AStream) throw Exception(U("nil stream"));
}

namespace {

uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

void Put16(uint8_t* P, uint16_t V) {
  P[0] = static_cast<uint8_t>(V & 0xFF);
  P[1] = static_cast<uint8_t>(V >> 8);
}

constexpr int64_t RecordHeaderSize = 4;  // ID + DataSize

}  // namespace

bool TAbExtraField::NextRecord(int64_t& Pos) const {
  const int64_t len = static_cast<int64_t>(FBuffer.size());
  int64_t left;
  if (Pos < 0) {
    Pos = 0;
    left = len;
  } else {
    Pos += RecordHeaderSize + Get16(&FBuffer[static_cast<size_t>(Pos) + 2]);
    left = len - Pos;
  }
  if (left > 3 && left < Get16(&FBuffer[static_cast<size_t>(Pos) + 2]) + RecordHeaderSize)
    Put16(&FBuffer[static_cast<size_t>(Pos) + 2], static_cast<uint16_t>(left - RecordHeaderSize));
  return left > 3;
}

bool TAbExtraField::FindRecord(uint16_t aID, int64_t& Pos) const {
  Pos = -1;
  while (NextRecord(Pos))
    if (Get16(&FBuffer[static_cast<size_t>(Pos)]) == aID) return true;
  return false;
}

int32_t TAbExtraField::GetCount() const {
  int32_t n = 0;
  int64_t pos = -1;
  while (NextRecord(pos)) ++n;
  return n;
}

void TAbExtraField::SetBuffer(const std::vector<uint8_t>& Value) {
  if (&Value != &FBuffer) FBuffer = Value;
  Changed();
}

bool TAbExtraField::Get(uint16_t aID, const uint8_t*& aData, uint16_t& aDataSize) const {
  int64_t pos;
  if (FindRecord(aID, pos)) {
    aDataSize = Get16(&FBuffer[static_cast<size_t>(pos) + 2]);
    aData = FBuffer.data() + pos + RecordHeaderSize;
    return true;
  }
  aData = nullptr;
  aDataSize = 0;
  return false;
}

bool TAbExtraField::GetStream(uint16_t aID, std::unique_ptr<TMemoryStream>& aStream) const {
  const uint8_t* data;
  uint16_t size;
  if (!Get(aID, data, size)) return false;
  auto s = std::make_unique<TMemoryStream>();
  if (size > 0) s->WriteBuffer(data, size);
  s->SetPosition(0);
  aStream = std::move(s);
  return true;
}

bool TAbExtraField::Has(uint16_t aID) const {
  int64_t pos;
  return FindRecord(aID, pos);
}

void TAbExtraField::RemoveAt(int64_t Pos) {
  size_t start = static_cast<size_t>(Pos);
  size_t end = start + RecordHeaderSize + Get16(&FBuffer[start + 2]);
  FBuffer.erase(FBuffer.begin() + static_cast<std::ptrdiff_t>(start),
                FBuffer.begin() + static_cast<std::ptrdiff_t>(end));
}

void TAbExtraField::Put(uint16_t aID, const void* aData, uint16_t aDataSize) {
  // aData may point into our own buffer (CloneFrom of ourselves): copy it first.
  const uint8_t* src = static_cast<const uint8_t*>(aData);
  std::vector<uint8_t> data(src, src + (src ? aDataSize : 0));
  data.resize(aDataSize);
  int64_t pos;
  if (FindRecord(aID, pos)) {
    if (Get16(&FBuffer[static_cast<size_t>(pos) + 2]) == aDataSize) {
      if (aDataSize > 0)
        std::memcpy(&FBuffer[static_cast<size_t>(pos) + 4], data.data(), aDataSize);
      Changed();
      return;
    }
    RemoveAt(pos);
  }
  uint8_t hdr[4];
  Put16(hdr, aID);
  Put16(hdr + 2, aDataSize);
  FBuffer.insert(FBuffer.end(), hdr, hdr + 4);
  FBuffer.insert(FBuffer.end(), data.begin(), data.end());
  Changed();
}

void TAbExtraField::Delete(uint16_t aID) {
  int64_t pos;
  if (FindRecord(aID, pos)) {
    RemoveAt(pos);
    Changed();
  }
}

void TAbExtraField::Clear() {
  FBuffer.clear();
  Changed();
}

void TAbExtraField::CloneFrom(const TAbExtraField& aSource, uint16_t aID) {
  const uint8_t* data;
  uint16_t size;
  if (aSource.Get(aID, data, size))
    Put(aID, data, size);
  else
    Delete(aID);
}

void TAbExtraField::LoadFromStream(TStream* aStream, uint16_t aSize) {
  FBuffer.assign(aSize, 0);
  if (aSize > 0) aStream->ReadBuffer(FBuffer.data(), aSize);
}

// ---------------------------------------------------------------------------------------------
// Output paths

// Folders below one base that this extraction has already found to be folders inside it (real
// ones, or links that resolve inside), keyed by their cleaned relative name and mapped to their
// canonical path. Only our own extraction touches the target while the cache lives, and it
// makes only files and folders (links are written as plain files), never removes a folder and
// never puts a link where a folder was: a folder found once stays what it was, and a folder
// this extraction made holds nothing but what it wrote there since. Handlers and other
// processes are not guarded against; the cache lives for one extraction call only.
struct TAbOutputFolders {
  struct TFolder {
    std::string Path;    ///< canonical
    bool Fresh = false;  ///< made by this extraction
  };
  UnicodeString Base;  ///< the base folder as given
  std::string Canon;   ///< its canonical form, "" when it cannot be resolved
  /// Looked up by string_view without making a key string.
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view S) const { return std::hash<std::string_view>()(S); }
  };
  std::unordered_map<std::string, TFolder, THash, std::equal_to<>> Known;
  /// Keys (ASCII case folded, for file systems that ignore case) of the names handed to the
  /// format inside fresh folders: only these can exist there.
  std::unordered_set<std::string, THash, std::equal_to<>> Written;
  /// The entry being extracted: its key and canonical path, and whether it is a folder that
  /// did not exist (it is fresh once the format has made it).
  std::string PendingKey, PendingPath;
  bool PendingNewFolder = false;
  bool Pending = false;
};

namespace {

bool HasDrive(const UnicodeString& S) {
  return S.size() >= 2 && S[1] == u':' &&
         ((S[0] >= u'A' && S[0] <= u'Z') || (S[0] >= u'a' && S[0] <= u'z'));
}

// realpath() of an existing path, or "" when it cannot be resolved.
std::string RealPath(const std::string& P) {
  char buf[PATH_MAX];
  if (!realpath(P.c_str(), buf)) return {};
  return buf;
}

std::string CanonicalBase(const std::string& Base) { return RealPath(Base.empty() ? "." : Base); }

bool Within(const std::string& Root, const std::string& P) {
  if (Root == "/") return P.size() > 1 && P[0] == '/';
  return P.size() > Root.size() && P.compare(0, Root.size(), Root) == 0 && P[Root.size()] == '/';
}

std::string Child(const std::string& Folder, std::string_view Name) {
  std::string p;
  p.reserve(Folder.size() + 1 + Name.size());
  p = Folder;
  if (Folder != "/") p += '/';
  p += Name;
  return p;
}

// A stored name cleaned to a relative name of segments joined by '/': '\' separates like '/',
// "." and empty segments vanish, ".." may not climb above the base. False for names that must
// be skipped; IsBase then tells a name that is only the base folder itself ("./").
bool CleanName(const UnicodeString& StoredName, bool IsDirectory, bool RestorePath,
               UnicodeString& Rel, bool& IsBase) {
  Rel.clear();
  IsBase = false;
  if (StoredName.find(u'\0') != UnicodeString::npos) return false;
  UnicodeString name = StoredName;
  for (char16_t& c : name)
    if (c == u'\\') c = u'/';
  if (name.empty() || name[0] == u'/' || HasDrive(name)) return false;
  if (IsDirectory && name.back() == u'/') name.pop_back();
  if (!RestorePath) {
    size_t lastSlash = name.rfind(u'/');
    if (lastSlash != UnicodeString::npos) name.erase(0, lastSlash + 1);
  }
  Rel.reserve(name.size());
  std::vector<size_t> starts;  // where each kept segment begins in Rel
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find(u'/', start);
    size_t end = slash == UnicodeString::npos ? name.size() : slash;
    if (end - start == 2 && name[start] == u'.' && name[start + 1] == u'.') {
      if (starts.empty()) return false;
      Rel.resize(starts.back() == 0 ? 0 : starts.back() - 1);
      starts.pop_back();
    } else if (end > start && !(end - start == 1 && name[start] == u'.')) {
      if (!starts.empty()) Rel += PathDelim;
      starts.push_back(Rel.size());
      Rel.append(name, start, end - start);
    }
    if (slash == UnicodeString::npos) break;
    start = slash + 1;
  }
  IsBase = Rel.empty();  // nothing left is the base folder itself
  return !IsBase;
}

// A cleaned relative name in system form with the ends of its segments: segment i is
// Sys[Begin(i), Ends[i]), and Key(i), the name of segments 0..i, is the prefix Sys[0, Ends[i]).
// UTF-8 never holds a '/' byte inside a character, so the split is exact.
struct TRelName {
  std::string Sys;
  std::vector<size_t> Ends;
  explicit TRelName(const UnicodeString& Rel) : Sys(ToSysPath(Rel)) {
    for (size_t i = 0; i < Sys.size(); ++i)
      if (Sys[i] == '/') Ends.push_back(i);
    Ends.push_back(Sys.size());
  }
  size_t Count() const { return Ends.size(); }
  size_t Begin(size_t i) const { return i == 0 ? 0 : Ends[i - 1] + 1; }
  std::string_view Seg(size_t i) const {
    return std::string_view(Sys).substr(Begin(i), Ends[i] - Begin(i));
  }
  std::string_view Key(size_t i) const { return std::string_view(Sys).substr(0, Ends[i]); }
};

// What the walk below the base found.
struct TPlacement {
  bool Safe = false;
  /// The walk could not tell what lies on the way (a part that is not a folder, or cannot be
  /// looked up): the caller asks the file system again, as for a name it was handed.
  bool Unsure = false;
  size_t Missing = 0;       ///< first segment that does not exist (Segs.size() when all do)
  bool LeafIsDir = false;   ///< the last segment exists and is (or leads to) a folder
  bool IsBase = false;      ///< not safe only because it resolves to the base folder itself
  std::string MissingFrom;  ///< canonical folder in which segment Missing is missing
};

std::string FoldKey(std::string_view Key) {
  std::string k(Key);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

// Whether Base/Segs, resolved as the file system would, stays below the canonical base.
// Existing parts are walked one by one; a symbolic link is resolved and must land inside the
// base (a dangling one cannot be judged and fails). The first part that does not exist ends the
// walk: nothing exists below it, so whatever is made there is made inside. Folders found on the
// way are remembered in Folders under their keys (Keys[i] names segments 0..i); below a folder
// made by this extraction a name it never wrote is known to be missing without a look.
TPlacement Place(TAbOutputFolders& Folders, const TRelName& Name) {
  TPlacement r;
  const std::string& canon = Folders.Canon;
  const size_t n = Name.Count();

  // Start below the deepest folder already known (usually the entry's own folder).
  std::string path = canon;
  bool fresh = false;
  size_t i = 0;
  for (size_t k = n - 1; k > 0; --k) {
    auto it = Folders.Known.find(Name.Key(k - 1));
    if (it != Folders.Known.end()) {
      path = it->second.Path;
      fresh = it->second.Fresh;
      i = k;
      break;
    }
  }
  if (fresh && !Folders.Written.count(FoldKey(Name.Key(i)))) {
    r.Safe = true;
    r.Missing = i;
    r.MissingFrom = std::move(path);
    return r;
  }
  for (; i < n; ++i) {
    std::string next = Child(path, Name.Seg(i));
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) r.Unsure = true;
      r.Safe = true;
      r.Missing = i;
      r.MissingFrom = std::move(path);
      return r;
    }
    if (S_ISLNK(st.st_mode)) {
      next = RealPath(next);
      if (next.empty() || (next != canon && !Within(canon, next))) return r;
      if (stat(next.c_str(), &st) != 0) return r;
    }
    const bool isDir = S_ISDIR(st.st_mode);
    if (isDir) {
      Folders.Known.emplace(Name.Key(i), TAbOutputFolders::TFolder{next, false});
    } else if (i + 1 < n) {
      // A file where a folder is needed: nothing can be made below it.
      r.Safe = r.Unsure = true;
      r.Missing = n;
      return r;
    }
    r.LeafIsDir = isDir;
    path = std::move(next);
  }
  r.IsBase = path == canon;
  r.Safe = !r.IsBase;
  r.Missing = n;
  return r;
}

void ResetFolders(TAbOutputFolders& Folders, const UnicodeString& Base) {
  Folders.Known.clear();
  Folders.Written.clear();
  Folders.Pending = false;
  Folders.Base = Base;
  Folders.Canon = CanonicalBase(ToSysPath(Base));
}

}  // namespace

bool AbSafeOutputPath(const UnicodeString& BaseDirectory, const UnicodeString& StoredName,
                      bool IsDirectory, bool RestorePath, UnicodeString& UseName) {
  UseName.clear();
  UnicodeString rel;
  bool isBase;
  if (!CleanName(StoredName, IsDirectory, RestorePath, rel, isBase)) return false;
  // The canonical target must stay below the canonical base, whatever links lie on the way.
  TAbOutputFolders folders;
  ResetFolders(folders, BaseDirectory);
  if (folders.Canon.empty() || !Place(folders, TRelName(rel)).Safe) return false;
  UseName = AddBackslash(BaseDirectory) + rel;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The archive

TAbArchive::TAbArchive(const UnicodeString& FileName, uint16_t Mode) {
  FOwnedStream = std::make_unique<TFileStream>(FileName, Mode);
  FStream = FOwnedStream.get();
  FArchiveName = FileName;
  CreateDefault();
  FMode = Mode;
}

TAbArchive::TAbArchive(TStream* aStream, const UnicodeString& aArchiveName) {
  FStream = aStream;
  FArchiveName = aArchiveName;
  CreateDefault();
}

void TAbArchive::CreateDefault() {
  FIsDirty = false;
  FAutoSave = false;
  FOwnedItemList = std::make_unique<TAbArchiveList>(true);
  FItemList = FOwnedItemList.get();
  FStoreOptions = {};
  FExtractOptions = {};
  FStatus = asIdle;
  FOnProgress = [this](uint8_t Progress, bool& Abort) { DoProgress(Progress, Abort); };
  SetBaseDirectory(ExeFolder());
}

TAbArchive::~TAbArchive() = default;

void TAbArchive::SetBaseDirectory(const UnicodeString& Value) {
  UnicodeString v = Value;
  if (v.size() > 1 && v.back() == PathDelim && v[v.size() - 2] != u':') v.pop_back();
  if (!v.empty() && !DirectoryExists(v)) throw EAbNoSuchDirectory();
  FBaseDirectory = v;
  FOutputFoldersStale = true;
}

TAbArchive::TExtractLoop::TExtractLoop(TAbArchive& A) : FArchive(A) {
  if (FArchive.FExtractLoops++ == 0) FArchive.FOutputFoldersStale = true;
}

TAbArchive::TExtractLoop::~TExtractLoop() {
  if (--FArchive.FExtractLoops == 0) FArchive.FOutputFoldersStale = true;
}

void TAbArchive::TExtractLoop::Finish() {
  if (FArchive.FExtractLoops == 1) FArchive.ExtractLoopFinished();
}

void TAbArchive::Load() {
  try {
    LoadArchive();
  } catch (...) {
    DoLoad();
    throw;
  }
  FStatus = asIdle;
  DoLoad();
}

void TAbArchive::Save() {
  if (FStatus == asInvalid) return;
  if (!FIsDirty && GetCount() > 0) return;
  bool confirm = true;
  DoConfirmSave(confirm);
  if (!confirm) return;
  SaveArchive();
  FIsDirty = false;
  DoSave();
}

std::unique_ptr<TAbArchiveItem> TAbArchive::CreateItem(const UnicodeString& FileName) {
  throw EAbException(U("TAbArchive.CreateItem: cannot add ") + FileName);
}

void TAbArchive::SaveArchive() {}

void TAbArchive::EnsureValid() const {
  if (FStatus == asInvalid) throw EAbNoArchive();
}

void TAbArchive::SaveIfPending(TAbArchiveItem* Item) {
  if (Item->GetAction() != aaNone) Save();
}

TAbOutputFolders& TAbArchive::OutputFolders() {
  if (!FOutputFolders) FOutputFolders = std::make_unique<TAbOutputFolders>();
  // Outside an extraction loop nothing is remembered from one entry to the next.
  if (FExtractLoops == 0 || FOutputFoldersStale || FOutputFolders->Base != FBaseDirectory) {
    ResetFolders(*FOutputFolders, FBaseDirectory);
    FOutputFoldersStale = false;
  }
  return *FOutputFolders;
}

bool TAbArchive::PrepareOutputPath(TAbArchiveItem* Item, const UnicodeString& NewName,
                                   UnicodeString& UseName) {
  UseName.clear();
  FOutputExisted = -1;
  const bool isDir = Item->GetIsDirectory();
  const bool createDirs = FExtractOptions.Contains(eoCreateDirs);
  const bool restorePath = FExtractOptions.Contains(eoRestorePath);
  if (isDir && !(createDirs && restorePath)) return false;

  bool knownLeaf = false, leafExists = false, leafIsDir = false;
  TAbOutputFolders* known = nullptr;
  if (!NewName.empty()) {
    UseName = NewName;
    if (GetPathType(UseName) != 2) UseName = AddBackslash(FBaseDirectory) + UseName;
    // A name from the caller may land anywhere, also in a folder this loop made.
    FOutputFoldersStale = true;
  } else {
    // The entry's own name: the walk below the base that proves it safe also tells which of
    // its folders exist and whether the file is there, so nothing is looked up twice.
    // A folder entry that is the base folder itself ("./" of tar -C dir .) has nothing to make;
    // every other refused name would have lost the entry's data, and is told.
    UnicodeString rel;
    bool isBase;
    if (!CleanName(Item->GetFileName(), isDir, restorePath, rel, isBase)) {
      if (!(isDir && isBase)) DoUnsafeName(Item);
      return false;
    }
    TAbOutputFolders& folders = OutputFolders();
    if (folders.Canon.empty()) return false;
    const TRelName name(rel);
    TPlacement place = Place(folders, name);
    if (!place.Safe) {
      if (!(isDir && place.IsBase)) DoUnsafeName(Item);
      return false;
    }
    UseName = AddBackslash(FBaseDirectory) + rel;
    const size_t n = name.Count();
    if (!place.Unsure && place.Missing + 1 < n) {
      if (!createDirs) throw EAbNoSuchDirectory();
      // Segments Missing..n-2 are missing below a folder known to be inside the base.
      std::string path = std::move(place.MissingFrom);
      for (size_t i = place.Missing; i + 1 < n; ++i) {
        std::string next = Child(path, name.Seg(i));
        if (mkdir(next.c_str(), 0777) != 0) {
          // Someone else made it meanwhile, or it cannot be made: the general routine below
          // decides and says why, and nothing more is taken for known.
          place.Unsure = true;
          FOutputFoldersStale = true;
          break;
        }
        folders.Known.emplace(name.Key(i), TAbOutputFolders::TFolder{next, true});
        path = std::move(next);
      }
      place.MissingFrom = std::move(path);
    }
    if (!place.Unsure) {
      knownLeaf = true;
      leafExists = place.Missing == n;
      leafIsDir = place.LeafIsDir;
      known = &folders;
      folders.PendingKey = name.Key(n - 1);
      folders.PendingNewFolder = isDir && !leafExists;
      if (folders.PendingNewFolder) folders.PendingPath = Child(place.MissingFrom, name.Seg(n - 1));
    }
  }

  if (!knownLeaf) {
    UnicodeString dir = ExtractFileDir(UseName);
    if (!dir.empty() && !DirectoryExists(dir)) {
      if (!createDirs) throw EAbNoSuchDirectory();
      CreateDirectoryPath(dir);
    }
  }

  bool result = true;
  if (!knownLeaf) {
    if (!isDir && FileExists(UseName)) DoConfirmOverwrite(UseName, result);
    return result;
  }
  if (!isDir && leafExists && !leafIsDir) {
    const UnicodeString asked = UseName;
    DoConfirmOverwrite(UseName, result);
    // A handler that chose another name chose a file nobody has looked at yet.
    if (UseName != asked) {
      FOutputFoldersStale = true;
      return result;
    }
  }
  FOutputExisted = leafExists ? 1 : 0;
  known->Pending = result;
  return result;
}

void TAbArchive::NoteOutputWritten(bool Succeeded) {
  if (!FOutputFolders || !FOutputFolders->Pending || FOutputFoldersStale) return;
  TAbOutputFolders& f = *FOutputFolders;
  f.Pending = false;
  f.Written.insert(FoldKey(f.PendingKey));
  if (Succeeded && f.PendingNewFolder)
    f.Known.emplace(f.PendingKey, TAbOutputFolders::TFolder{f.PendingPath, true});
}

void TAbArchive::ExtractAt(int32_t Index, const UnicodeString& NewName) {
  EnsureValid();
  TAbArchiveItem* item = FItemList->GetItem(Index);
  SaveIfPending(item);
  bool confirm = true;
  DoConfirmProcessItem(item, ptExtract, confirm);
  if (!confirm) return;
  UnicodeString useName;
  if (FOutputFolders) FOutputFolders->Pending = false;
  if (!PrepareOutputPath(item, NewName, useName)) return;

  // A file that was not there before and is left after a failure is the format's partial
  // output; a file that was there is the user's and is never removed here.
  const bool existed = FOutputExisted >= 0 ? FOutputExisted == 1 : PathExists(useName);
  FLastItemErrorMessage.clear();
  try {
    FCurrentItem = item;
    ExtractItemAt(Index, useName);
    NoteOutputWritten(true);
  } catch (...) {
    NoteOutputWritten(false);
    TAbErrorClass errorClass;
    int32_t errorCode;
    ClassifyException(std::current_exception(), errorClass, errorCode);
    FLastItemErrorMessage = ExceptionMessage(std::current_exception());
    if (!existed && !item->GetIsDirectory() && FileExists(useName)) DeleteFile(useName);
    DoProcessItemFailure(item, ptExtract, errorClass, errorCode);
  }
}

void TAbArchive::Extract(TAbArchiveItem* aItem, const UnicodeString& NewName) {
  EnsureValid();
  int32_t i = FindItem(aItem);
  if (i != -1) ExtractAt(i, NewName);
}

void TAbArchive::ExtractFiles(const UnicodeString& FileMask) { ExtractFilesEx(FileMask, {}); }

void TAbArchive::ExtractFilesEx(const UnicodeString& FileMask, const UnicodeString& ExclusionMask) {
  ExtractSelected([&](TAbArchiveItem* Item) {
    return Item->MatchesStoredNameEx(FileMask) && !Item->MatchesStoredNameEx(ExclusionMask) &&
           (FExtractOptions.Contains(eoCreateDirs) || !Item->GetIsDirectory());
  });
}

void TAbArchive::ExtractTaggedItems() {
  ExtractSelected([](TAbArchiveItem* Item) { return Item->GetTagged(); });
}

void TAbArchive::ExtractSelected(const std::function<bool(TAbArchiveItem*)>& Selected) {
  EnsureValid();
  if (GetCount() <= 0) return;
  bool abort = false;
  {
    TExtractLoop loop(*this);
    try {
      const int32_t count = GetCount();
      for (int32_t i = 0; i < count; ++i) {
        if (Selected(FItemList->GetItem(i))) ExtractAt(i, {});
        DoArchiveProgress(PercentDone(i + 1, GetCount()), abort);
        if (abort) throw EAbUserAbort();
      }
    } catch (...) {
      loop.Finish();
      throw;
    }
    loop.Finish();
  }
  DoArchiveProgress(100, abort);
}

void TAbArchive::TestTaggedItems() {
  EnsureValid();
  if (GetCount() <= 0) return;
  bool abort = false;
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    TAbArchiveItem* item = FItemList->GetItem(i);
    if (item->GetTagged()) {
      FCurrentItem = item;
      TestItemAt(i);
    }
    DoArchiveProgress(PercentDone(i + 1, GetCount()), abort);
    if (abort) throw EAbUserAbort();
  }
  DoArchiveProgress(100, abort);
}

void TAbArchive::ExtractToStream(const UnicodeString& aFileName, TStream* aStream) {
  EnsureValid();
  int32_t i = FindFile(aFileName);
  if (i == -1) return;
  TAbArchiveItem* item = FItemList->GetItem(i);
  SaveIfPending(item);
  bool confirm = true;
  DoConfirmProcessItem(item, ptExtract, confirm);
  if (!confirm) return;
  FLastItemErrorMessage.clear();
  try {
    FCurrentItem = item;
    ExtractItemToStreamAt(i, aStream);
  } catch (...) {
    TAbErrorClass errorClass;
    int32_t errorCode;
    ClassifyException(std::current_exception(), errorClass, errorCode);
    FLastItemErrorMessage = ExceptionMessage(std::current_exception());
    DoProcessItemFailure(item, ptExtract, errorClass, errorCode);
  }
}

int32_t TAbArchive::FindFile(const UnicodeString& aFileName) const {
  return FItemList->Find(aFileName);
}

int32_t TAbArchive::FindItem(const TAbArchiveItem* aItem) const {
  return FItemList->Find(aItem->GetFileName());
}

void TAbArchive::TagItems(const UnicodeString& FileMask) {
  for (TAbArchiveItem* item : *FItemList)
    if (item->MatchesStoredNameEx(FileMask)) item->SetTagged(true);
}

void TAbArchive::UnTagItems(const UnicodeString& FileMask) {
  for (TAbArchiveItem* item : *FItemList)
    if (item->MatchesStoredNameEx(FileMask)) item->SetTagged(false);
}

void TAbArchive::ClearTags() {
  for (TAbArchiveItem* item : *FItemList) item->SetTagged(false);
}

void TAbArchive::DoDeflateProgress(uint8_t aPercentDone) {
  bool abort = false;
  DoProgress(aPercentDone, abort);
  if (abort) throw EAbAbortProgress();
}

void TAbArchive::DoInflateProgress(uint8_t aPercentDone) {
  bool abort = false;
  DoProgress(aPercentDone, abort);
  if (abort) throw EAbAbortProgress();
}

void TAbArchive::DoSpanningMediaRequest(TObject*, int32_t, UnicodeString&, bool&) {
  throw EAbSpanningNotSupported();
}

void TAbArchive::DoProcessItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType,
                                      TAbErrorClass ErrorClass, int32_t ErrorCode) {
  if (FOnProcessItemFailure) FOnProcessItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TAbArchive::DoUnsafeName(TAbArchiveItem* Item) {
  if (FOnUnsafeName) FOnUnsafeName(this, Item);
}

void TAbArchive::DoArchiveSaveProgress(uint8_t Progress, bool& Abort) {
  Abort = false;
  if (FOnArchiveSaveProgress) FOnArchiveSaveProgress(this, Progress, Abort);
}

void TAbArchive::DoArchiveProgress(uint8_t Progress, bool& Abort) {
  Abort = false;
  if (FOnArchiveProgress) FOnArchiveProgress(this, Progress, Abort);
}

void TAbArchive::DoArchiveItemProgress(TAbArchiveItem* Item, uint8_t Progress, bool& Abort) {
  Abort = false;
  if (FOnArchiveItemProgress) FOnArchiveItemProgress(this, Item, Progress, Abort);
}

void TAbArchive::DoConfirmOverwrite(UnicodeString& FileName, bool& Confirm) {
  Confirm = true;
  if (FOnConfirmOverwrite) FOnConfirmOverwrite(FileName, Confirm);
}

void TAbArchive::DoConfirmProcessItem(TAbArchiveItem* Item, TAbProcessType ProcessType,
                                      bool& Confirm) {
  Confirm = true;
  if (FOnConfirmProcessItem) FOnConfirmProcessItem(this, Item, ProcessType, Confirm);
  if (Confirm && FLogging) WriteLogLine(Item->GetFileName(), LogActionKey(ProcessType));
}

void TAbArchive::DoConfirmSave(bool& Confirm) {
  Confirm = true;
  if (FOnConfirmSave) FOnConfirmSave(this, Confirm);
}

void TAbArchive::DoLoad() {
  if (FOnLoad) FOnLoad(this);
}

void TAbArchive::DoProgress(uint8_t Progress, bool& Abort) {
  Abort = false;
  DoArchiveItemProgress(FCurrentItem, Progress, Abort);
}

void TAbArchive::DoSave() {
  if (FOnSave) FOnSave(this);
}

UnicodeString TAbArchive::FixName(const UnicodeString& Value) const {
  UnicodeString s = Value;
  if (FDOSMode) {
    // Linux has no short names: only the folder is prefixed.
    if (!FBaseDirectory.empty() && !(s.size() >= 2 && s[1] == u':') &&
        !(!s.empty() && s[0] == PathDelim))
      s = AddBackslash(FBaseDirectory) + s;
  }
  if (FStoreOptions.Contains(soStripDrive)) StripDrive(s);
  if (!s.empty() && s[0] == PathDelim) s.erase(0, 1);
  if (FStoreOptions.Contains(soStripPath)) s = ExtractFileName(s);
  if (FStoreOptions.Contains(soRemoveDots)) RemoveLeadingDotDots(s);
  return s;
}

int32_t TAbArchive::LogActionKey(TAbProcessType ProcessType) {
  switch (ProcessType) {
    case ptAdd: return AbLogAddedText;
    case ptDelete: return AbLogDeletedText;
    case ptExtract: return AbLogExtractedText;
    case ptFreshen: return AbLogFreshenedText;
    case ptMove: return AbLogMovedText;
    case ptReplace: return AbLogReplacedText;
    case ptFoundUnhandled: return AbUnhandledEntityText;
  }
  return AbUnhandledEntityText;
}

namespace {

// Now in the system's short-date and long-time forms (the locale's %x and %X).
UnicodeString LogTimeStamp() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[128];
  size_t n = 0;
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc) {
    n = strftime_l(buf, sizeof buf, "%x %X", &lt, loc);
    freelocale(loc);
  } else {
    n = strftime(buf, sizeof buf, "%x %X", &lt);
  }
  return UTF8ToUnicode(std::string(buf, n));
}

}  // namespace

void TAbArchive::WriteLogLine(const UnicodeString& Text, int32_t ActionKey) {
  if (!FLogStream) return;
  UnicodeString line = Text + AbStrRes(ActionKey) + LogTimeStamp() + u"\r\n";
  std::vector<uint8_t> bytes;
  bytes.reserve(line.size() * 2);
  for (char16_t c : line) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  FLogStream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TAbArchive::SetLogging(bool Value) {
  FLogging = Value;
  FLogStream.reset();
  if (!Value || FLogFile.empty()) return;
  try {
    FLogStream = std::make_unique<TFileStream>(FLogFile, fmCreate);
    WriteLogLine(FArchiveName, AbLogLoggingText);
  } catch (const std::exception&) {
    FLogStream.reset();
    throw EAbException(AbStrRes(AbLogCreateErrorText));
  }
}
