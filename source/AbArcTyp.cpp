// The format-neutral archive model: items and the hashed list, the stream helper and extra-field
// container, the output-path decision and TAbArchive's extraction loop, events and log.
#include "AbArcTyp.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <deque>
#include <string>
#include <locale.h>
#include <sys/stat.h>

#include "AbOutput.h"
#include "AbUtils.h"

/// The text of a caught error, for front ends that show why an entry failed.
UnicodeString ExceptionMessage(std::exception_ptr E) {
  // Rethrowing is how the held error's type is found. Exception comes first because its Message is
  // already UTF-16, while what() of a standard exception is taken as UTF-8. E must hold an
  // exception, since std::rethrow_exception on a null pointer is undefined.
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
  // The half-open range [b, e) shrinks from both ends. The second loop stops at b, so text made
  // only of blanks gives an empty string.
  size_t b = 0, e = S.size();
  while (b < e && IsBlankOrControl(S[b])) ++b;
  while (e > b && IsBlankOrControl(S[e - 1])) --e;
  return S.substr(b, e - b);
}

bool EndsWithDelim(const UnicodeString& S) {
  return !S.empty() && (S.back() == u'/' || S.back() == u'\\');
}

}  // namespace

// Mask and stored name are both brought to backslashes, so "a/b.txt" meets "a\b.txt". The mask's
// drive is dropped, because only folder and name are compared. A folder entry loses its closing
// delimiter, so that "docs/" is matched by the mask "docs".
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
  // "*.txt; b.doc;" tries "*.txt", then "b.doc" with its blank trimmed, and ends because start has
  // reached the size. An empty mask never enters the loop and matches nothing, which lets
  // ExtractFiles pass an empty exclusion mask.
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

// DateTimeToDos packs the date into the high 16 bits and the time into the low 16. In the DOS
// layout 2024-03-05 12:30:10 is 0x586563C5: date 0x5865, time 0x63C5.
void TAbArchiveItem::SetLastModTimeAsDateTime(TDateTime Value) {
  uint32_t dos = DateTimeToDos(Value);
  SetLastModFileTime(static_cast<uint16_t>(dos & 0xFFFF));
  SetLastModFileDate(static_cast<uint16_t>(dos >> 16));
}

// A date and time that DosToDateTime refuses with EConvertError gives false instead of an error,
// so the caller can go on without a time. The DOS stamp is read as local time and has no fraction
// of a second, hence the zero nanoseconds.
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

// This also clears the fields an owning list keeps in the item: chain link, index and hash. Do it
// only to an item outside such a list, since a cleared NextItem would cut off the items behind it
// in its bucket.
void TAbArchiveItem::ResetItem() {
  FAction = aaNone;
  FCompressedSize = 0;
  FCRC32 = 0;
  FDiskFileName.clear();
  FExternalFileAttributes = 0;
  FFileName.clear();
  FIsEncrypted = false;
  FLastModFileTime = 0;
  FLastModFileDate = 0;
  FTagged = false;
  FUncompressedSize = 0;
  NextItem = nullptr;
  FListIndex = -1;
  FNameHash = 0;
}

UnicodeString TAbArchiveItem::GetDiskPath() const { return ExtractFilePath(FDiskFileName); }

UnicodeString TAbArchiveItem::GetStoredPath() const { return ExtractFilePath(FDiskFileName); }

// ---------------------------------------------------------------------------------------------
// Name hashing and the list

namespace {

// Unicode upper-casing independent of the process's locale: names hash alike on every machine.
locale_t UpperLocale() {
  // Built on first use, once for the process, and kept until it ends. When neither locale can be
  // made the result is null, and UpperUnitBeyondAscii then leaves its characters as they are.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char16_t UpperUnitBeyondAscii(char16_t C) {
  if (C >= 0xD800 && C <= 0xDFFF) return C;  // surrogate halves stay as they are
  locale_t loc = UpperLocale();
  if (!loc) return C;
  wint_t u = towupper_l(static_cast<wint_t>(C), loc);
  // An upper-case form that doesn't fit one UTF-16 unit is not used, and the character keeps its
  // own value.
  return u <= 0xFFFF ? static_cast<char16_t>(u) : C;
}

// ASCII, what most names are, stays inline in the hash loop.
inline char16_t UpperUnit(char16_t C) {
  // The unsigned subtraction makes one comparison do for both ends of the range: 'a' gives 0 and
  // becomes 'A', while 'Z' (90 - 97) wraps to a huge number and stays.
  if (C < 0x80) return static_cast<char16_t>(C - (static_cast<unsigned>(C - u'a') < 26u ? 32 : 0));
  return UpperUnitBeyondAscii(C);
}

// The item list's name equality: only ASCII letters are folded.
bool SameName(const UnicodeString& A, const UnicodeString& B) { return SameTextAscii(A, B); }

}  // namespace

namespace {

// ELF symbol hash over the upper-cased code units.
uint32_t ElfHash(const UnicodeString& Name) {
  // Both loops below must give the same value for the same ASCII name, so a change to one belongs
  // in the other. "ab" and "AB" both go 65, then 65 * 16 + 66 = 1106. The top four bits are folded
  // back into bits 4 to 7 and then masked off, so a hash has at most 28 bits.
  uint32_t h = 0;
  // Every entry's name is hashed as it joins the list, and nearly every name is ASCII: that is
  // told first, and then each step has no branch (with no top bits set, the xor and the mask
  // change nothing).
  const char16_t* p = Name.data();
  const size_t n = Name.size();
  char16_t any = 0;
  // The OR of all units is below 0x80 exactly when each unit is, so one test after the loop
  // decides for the whole name.
  for (size_t i = 0; i < n; ++i) any |= p[i];
  if (any < 0x80) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = p[i];
      h = (h << 4) + c - (c - u'a' < 26u ? 32 : 0);
      h ^= (h >> 24) & 0xF0u;
      h &= 0x0FFFFFFFu;
    }
    return h;
  }
  for (char16_t c : Name) {
    h = (h << 4) + UpperUnit(c);
    h ^= (h >> 24) & 0xF0u;
    h &= 0x0FFFFFFFu;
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

// NextItem, FNameHash and FListIndex are single fields inside the item, so only the owning list
// may write them. A list that doesn't own its items can then hold the same item without disturbing
// the owner's chains.
int32_t TAbArchiveList::Append(TItemRef Ref) {
  TAbArchiveItem* item = Ref.get();
  if (FOwnsItems) {
    item->FNameHash = ElfHash(item->GetFileName());
    int32_t b = BucketOf(item->FNameHash);
    // New items go to the head of their bucket. Of several entries with the same name, the hashed
    // Find therefore meets the one added last.
    item->NextItem = HashTable[static_cast<size_t>(b)];
    HashTable[static_cast<size_t>(b)] = item;
    // Taken before the push_back below, so the current size is the index the item is about to get.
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

// The buckets hold plain pointers into the items, so they are emptied together with the list.
// Otherwise a later Find would follow pointers to items that are gone.
void TAbArchiveList::Clear() {
  FList.clear();
  std::fill(HashTable.begin(), HashTable.end(), nullptr);
}

// The walk keeps the address of the link rather than the item before it, so the head of a bucket
// and an item in mid-chain are removed by the same assignment. False means that the item is not in
// this bucket.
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
  // The erase may destroy the item, so the unlinking above has to come first.
  FList.erase(FList.begin() + Index);
  // The items behind the gap have moved down by one. With their FListIndex renumbered, IndexOf
  // still finds them at once, at the price of a pass over the rest of the list for each deletion.
  if (FOwnsItems)
    for (size_t i = static_cast<size_t>(Index); i < FList.size(); ++i)
      FList[i]->FListIndex = static_cast<int32_t>(i);
}

// FListIndex is only a hint and is checked against the list before use. In a list that doesn't own
// the item, the number belongs to the owner and may point elsewhere, and then the linear search
// decides.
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
    // The hash folds case at least as far as SameName does, so names that SameName takes as equal
    // share a hash and a bucket. Names that differ only in the case of a non-ASCII letter may
    // share them too, and SameName then tells them apart.
    const uint32_t h = ElfHash(FN);
    for (TAbArchiveItem* p = HashTable[static_cast<size_t>(BucketOf(h))]; p; p = p->NextItem)
      if (p->FNameHash == h && SameName(p->GetFileName(), FN)) return IndexOf(p);
    return -1;
  }
  for (size_t i = 0; i < FList.size(); ++i)
    if (SameName(FList[i]->GetFileName(), FN)) return static_cast<int32_t>(i);
  return -1;
}

// The search goes as in Find, but entries marked aaDelete don't count. It goes on past them, so a
// deleted entry doesn't hide a live one of the same name.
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

// Call this after the item's name has changed, since the new hash is read from the item. The item
// leaves the bucket of its stored hash, or failing that the bucket of OldName, before it is linked
// again. Linked twice, it would corrupt the chain. Its place in the list stays the same.
void TAbArchiveList::RehashItem(TAbArchiveItem* aItem, const UnicodeString& OldName) {
  if (!FOwnsItems || !aItem) return;
  if (!Unlink(aItem, BucketOf(aItem->FNameHash))) Unlink(aItem, AbHashName(OldName));
  aItem->FNameHash = ElfHash(aItem->GetFileName());
  int32_t b = BucketOf(aItem->FNameHash);
  aItem->NextItem = HashTable[static_cast<size_t>(b)];
  HashTable[static_cast<size_t>(b)] = aItem;
}

bool TAbArchiveListEnumerator::MoveNext() {
  // At the last item the index stays put and each further call returns false. The count is read on
  // each call, so a list that has grown meanwhile is walked to its new end.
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

void Put16(uint8_t* P, uint16_t V) {
  P[0] = static_cast<uint8_t>(V & 0xFF);
  P[1] = static_cast<uint8_t>(V >> 8);
}

constexpr int64_t RecordHeaderSize = 4;  // ID + DataSize

}  // namespace

// Steps from record to record: a negative Pos starts at the front, and otherwise Pos must be the
// start of a record this method has accepted. Fewer than 4 bytes left can't hold a header and end
// the walk.
bool TAbExtraField::NextRecord(int64_t& Pos) const {
  const int64_t len = static_cast<int64_t>(FBuffer.size());
  int64_t left;
  if (Pos < 0) {
    Pos = 0;
    left = len;
  } else {
    Pos += RecordHeaderSize + Le16(&FBuffer[static_cast<size_t>(Pos) + 2]);
    left = len - Pos;
  }
  // A record that claims more data than is left gets its size cut to fit, in the buffer itself.
  // With 9 bytes left and a stated size of 10, the size becomes 5. Readers can then rely on the
  // size field of each record they are given.
  if (left > 3 && left < Le16(&FBuffer[static_cast<size_t>(Pos) + 2]) + RecordHeaderSize)
    Put16(&FBuffer[static_cast<size_t>(Pos) + 2], static_cast<uint16_t>(left - RecordHeaderSize));
  return left > 3;
}

bool TAbExtraField::FindRecord(uint16_t aID, int64_t& Pos) const {
  Pos = -1;
  while (NextRecord(Pos))
    if (Le16(&FBuffer[static_cast<size_t>(Pos)]) == aID) return true;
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

// aData points into FBuffer and owns nothing, so it is good only until the container is next
// changed. A missing record gives null and size 0.
bool TAbExtraField::Get(uint16_t aID, const uint8_t*& aData, uint16_t& aDataSize) const {
  int64_t pos;
  if (FindRecord(aID, pos)) {
    aDataSize = Le16(&FBuffer[static_cast<size_t>(pos) + 2]);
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
  // Writing has left the position at the end, so it is set back for the reader. When the record is
  // missing, aStream keeps what it held.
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
  size_t end = start + RecordHeaderSize + Le16(&FBuffer[start + 2]);
  FBuffer.erase(FBuffer.begin() + static_cast<std::ptrdiff_t>(start),
                FBuffer.begin() + static_cast<std::ptrdiff_t>(end));
}

void TAbExtraField::Put(uint16_t aID, const void* aData, uint16_t aDataSize) {
  // aData may point into our own buffer (CloneFrom of ourselves): copy it first.
  const uint8_t* src = static_cast<const uint8_t*>(aData);
  std::vector<uint8_t> data(src, src + (src ? aDataSize : 0));
  // A null aData with a size stores that many zero bytes.
  data.resize(aDataSize);
  int64_t pos;
  // A record of the same size is overwritten where it stands and keeps its place in the order.
  // With another size, say 12 bytes over 8, the old record is removed and the new one is appended
  // at the end.
  if (FindRecord(aID, pos)) {
    if (Le16(&FBuffer[static_cast<size_t>(pos) + 2]) == aDataSize) {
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

// A record the source lacks is deleted here as well, so afterwards both containers agree on aID.
// When both are the same object, the data pointer lies in the buffer that Put changes, and Put's
// own copy covers that.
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

bool AbSafeOutputPath(const UnicodeString& BaseDirectory, const UnicodeString& StoredName,
                      bool IsDirectory, bool RestorePath, UnicodeString& UseName) {
  // Cleared first, so a refusal leaves no usable path behind. The placement below is a temporary
  // one that is told not to create folders, and serves only to check the way. The path returned is
  // built from the cleaned name.
  UseName.clear();
  UnicodeString rel;
  bool isBase;
  if (!AbCleanStoredName(StoredName, IsDirectory, RestorePath, rel, isBase)) return false;
  try {
    TAbOutputPlacement placement(BaseDirectory, {});
    UnicodeString use;
    // A writer by path would follow a link where the file goes: not safe for such a caller.
    if (placement.PlaceEntry(StoredName, IsDirectory, RestorePath, false, use) !=
            TAbOutputPlacement::prPlaced ||
        placement.PendingKind() == TNameKind::Link)
      return false;
  } catch (const EAbNoSuchDirectory&) {
    // A missing folder on the way: nothing below it exists, so nothing there leads out.
    if (!DirectoryExists(BaseDirectory.empty() ? UnicodeString(u".") : BaseDirectory)) return false;
  } catch (const EInOutError&) {
    // A file in a folder's way: nothing can be written there, and nothing leads out.
  }
  UseName = AddBackslash(BaseDirectory) + rel;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The archive

TAbArchive::TAbArchive(const UnicodeString& FileName, uint16_t Mode) {
  // FStream is only a plain pointer to the stream in use. Here it points into FOwnedStream, which
  // closes the file with the archive. The other constructor leaves FOwnedStream empty, and its
  // caller must keep the stream alive.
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
  // The callback holds this, so it is tied to the archive's address.
  FOnProgress = [this](uint8_t Progress, bool& Abort) { DoProgress(Progress, Abort); };
  SetBaseDirectory(ExeFolder());
}

TAbArchive::~TAbArchive() = default;

void TAbArchive::SetBaseDirectory(const UnicodeString& Value) {
  UnicodeString v = Value;
  // One closing delimiter is cut, but not when it is the whole path or follows a drive colon: with
  // "/" as delimiter "/out/" becomes "/out", while "/" and "C:/" stay. The field is set only after
  // the check, so a missing folder leaves the old base in force.
  if (v.size() > 1 && v.back() == PathDelim && v[v.size() - 2] != u':') v.pop_back();
  if (!v.empty() && !DirectoryExists(v)) throw EAbNoSuchDirectory();
  FBaseDirectory = v;
}

// The counter tells ExtractAt whether it runs inside a loop, which will finish the placement for
// it.
TAbArchive::TExtractLoop::TExtractLoop(TAbArchive& A) : FArchive(A) { ++FArchive.FExtractLoops; }

TAbArchive::TExtractLoop::~TExtractLoop() { --FArchive.FExtractLoops; }

void TAbArchive::TExtractLoop::Finish() {
  // The count still includes this loop, so 1 means the outermost. An inner loop leaves the links
  // and folder times to the outer one, which may still add entries.
  if (FArchive.FExtractLoops != 1) return;
  FArchive.ExtractLoopFinished();
  FArchive.FinishPlacement();
}

// The load event runs after a failure as well, before the error goes on to the caller. Only a
// successful load sets the status to asIdle.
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
  // An unchanged archive is left alone, unless it has no entries: an empty one is written even
  // when it isn't marked dirty.
  if (!FIsDirty && GetCount() > 0) return;
  bool confirm = true;
  DoConfirmSave(confirm);
  if (!confirm) return;
  SaveArchive();
  // Reached only when SaveArchive has returned. If it throws, the archive stays dirty and a later
  // Save tries again.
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

// Called before an entry's data is read. An action other than aaNone is a change not yet saved,
// and Save may still leave it so if its confirm handler declines.
void TAbArchive::SaveIfPending(TAbArchiveItem* Item) {
  if (Item->GetAction() != aaNone) Save();
}

// The archive is identified by device and inode, which hold under any path or hard link. It is
// looked up by name and by open handle, since the name may by now lead to another file. The same
// pair may be added twice.
void TAbArchive::GetInputFiles(std::vector<std::pair<dev_t, ino_t>>& Files) const {
  struct stat st;
  if (!FArchiveName.empty() && stat(ToSysPath(FArchiveName).c_str(), &st) == 0)
    Files.emplace_back(st.st_dev, st.st_ino);
  if (auto* file = dynamic_cast<TFileStream*>(FStream))
    if (fstat(file->GetHandle(), &st) == 0) Files.emplace_back(st.st_dev, st.st_ino);
}

// Made on first use and kept for the run. When the base folder has changed, the work still due
// under the old base is finished first. The link policy is read only here, so changing
// FRestoreAllLinks has no effect on a placement that already exists.
TAbOutputPlacement& TAbArchive::Placement() {
  if (FPlacement && !SameUnits(FPlacement->GetBase(), FBaseDirectory)) FinishPlacement();
  if (!FPlacement) {
    std::vector<std::pair<dev_t, ino_t>> inputs;
    GetInputFiles(inputs);
    FPlacement = std::make_unique<TAbOutputPlacement>(FBaseDirectory, std::move(inputs));
    FPlacement->SetLinkPolicy(FRestoreAllLinks ? lpAll : lpSafe);
    FPlacement->SetOverwriteQuestion([this](UnicodeString& Name) {
      bool confirm = true;
      DoConfirmOverwrite(Name, confirm);
      return confirm;
    });
  }
  return *FPlacement;
}

void TAbArchive::FinishPlacement() {
  // Moved out of the member before any handler can run. A handler that extracts again gets a new
  // placement, and a second call finds nothing to finish.
  std::unique_ptr<TAbOutputPlacement> placement = std::move(FPlacement);
  if (!placement) return;
  // Reported as raised errors, as the failures of ExtractAt are, so that a handler can look at
  // the error itself.
  placement->Finish([this](TAbArchiveItem* Item, const UnicodeString& Message, int Errno) {
    try {
      if (Errno != 0) throw EInOutError(Message, Errno);
      throw EAbEntryNotWritten(Message);
    } catch (...) {
      ReportItemFailure(Item);
    }
  });
}

std::unique_ptr<TAbOutputFile> TAbArchive::OpenOutputFile(const UnicodeString& NewName) {
  return Placement().OpenFile(NewName);
}

std::unique_ptr<TAbOutputFile> TAbArchive::AdoptOutputFile(const UnicodeString& NewName,
                                                          std::unique_ptr<TAbOutputFile> File) {
  return Placement().AdoptFile(NewName, std::move(File));
}

// With Want false the entry is only noted with the placement, so that it knows of the file. False
// means that no place was made ahead, and the entry is placed at its own turn.
bool TAbArchive::PlaceOutputAhead(TAbArchiveItem* Item, bool Want, TAbAheadPlace& Place) {
  if (Item->GetIsDirectory()) return false;
  const bool restorePath = FExtractOptions.Contains(eoRestorePath);
  // Whatever fails here fails again at the entry's turn, where it is reported.
  try {
    TAbOutputPlacement& placement = Placement();
    if (!Want) {
      placement.NoteAheadFile(Item->GetFileName(), restorePath);
      return false;
    }
    return placement.PlaceAhead(Item->GetFileName(), restorePath, FExtractOptions.Contains(eoCreateDirs), Place);
  } catch (const std::exception&) {
    return false;
  }
}

void TAbArchive::MakeOutputFolder(const UnicodeString& NewName, int32_t Permissions,
                                  const TAbFileTime* Time) {
  Placement().MakeFolder(NewName, Permissions, Time);
}

void TAbArchive::DeferOutputSymlink(const UnicodeString& NewName, const std::string& Target) {
  Placement().DeferSymlink(NewName, Target, FCurrentItem);
}

bool TAbArchive::LinkOutputTo(const UnicodeString& NewName, const UnicodeString& TargetStoredName) {
  return Placement().HardLink(NewName, TargetStoredName);
}

bool TAbArchive::PrepareOutputPath(TAbArchiveItem* Item, const UnicodeString& NewName,
                                   UnicodeString& UseName) {
  UseName.clear();
  const bool isDir = Item->GetIsDirectory();
  const bool createDirs = FExtractOptions.Contains(eoCreateDirs);
  const bool restorePath = FExtractOptions.Contains(eoRestorePath);
  // Folder entries count only when folders may be created and stored paths are kept.
  if (isDir && !(createDirs && restorePath)) return false;

  TAbOutputPlacement& placement = Placement();
  // A name the handler chose inside the base goes through the same policy as a stored one.
  auto place = [&](const UnicodeString& Name, bool Stored) {
    if (Stored) return placement.PlaceEntry(Name, isDir, restorePath, createDirs, UseName);
    // AddBackslash closes the base with a delimiter, so that "/out" doesn't claim "/outer/x". From
    // "/out/a/b.txt" the part "a/b.txt" is left, and its path is kept whatever eoRestorePath says,
    // because the handler chose it.
    const UnicodeString base = AddBackslash(FBaseDirectory);
    if (!base.empty() && Name.compare(0, base.size(), base) == 0)
      return placement.PlaceEntry(Name.substr(base.size()), isDir, true, createDirs, UseName);
    placement.PlaceCallerName(Name, isDir, createDirs, UseName);
    return TAbOutputPlacement::prPlaced;
  };
  if (NewName.empty() && !isDir)
    if (const TAbAheadPlace* ahead = AheadPlaceOf(Item); ahead && placement.PlaceAsAhead(*ahead, UseName))
      return true;
  // A folder entry that is the base folder itself ("./" of tar -C dir .) has nothing to make;
  // every other refused name would have lost the entry's data, and is told.
  switch (NewName.empty() ? place(Item->GetFileName(), true) : place(NewName, false)) {
    case TAbOutputPlacement::prSkip: return false;
    case TAbOutputPlacement::prUnsafe: DoUnsafeName(Item); return false;
    case TAbOutputPlacement::prPlaced: break;
  }
  bool result = true;
  if (!isDir && placement.PendingExists()) {
    // The handler may change UseName, and this copy is what shows it afterwards.
    const UnicodeString asked = UseName;
    DoConfirmOverwrite(UseName, result);
    if (result && UseName != asked) {
      // Another name: placed afresh, and written whatever is there, since the handler chose it.
      if (place(UseName, false) == TAbOutputPlacement::prUnsafe) {
        DoUnsafeName(Item);
        return false;
      }
    }
    // The answer goes to the placement as well as to the caller, so the pending file is replaced
    // only after a yes.
    placement.SetPendingReplace(result);
  }
  return result;
}

// Call it only from inside a catch block, because it takes the error from std::current_exception.
// The message is stored before the event runs, so the handler can read it.
void TAbArchive::ReportItemFailure(TAbArchiveItem* Item) {
  TAbErrorClass errorClass;
  int32_t errorCode;
  ClassifyException(std::current_exception(), errorClass, errorCode);
  FLastItemErrorMessage = ExceptionMessage(std::current_exception());
  DoProcessItemFailure(Item, ptExtract, errorClass, errorCode);
}

// Runs one entry through confirmation, path, data and end of entry. A failure raised while the
// data is extracted goes to the failure event and not to the caller, so a loop moves on to its
// next entry.
void TAbArchive::ExtractAt(int32_t Index, const UnicodeString& NewName) {
  EnsureValid();
  TAbArchiveItem* item = FItemList->GetItem(Index);
  SaveIfPending(item);
  bool confirm = true;
  DoConfirmProcessItem(item, ptExtract, confirm);
  if (!confirm) return;

  // Outside a loop this entry is a run of its own: its links and folder time are done with it.
  struct TRunOfOne {
    TAbArchive& A;
    bool Own;
    // Runs on every way out, the early returns included. Being declared before giveBack it is
    // destroyed after it, when EndEntry has already been called for the entry.
    ~TRunOfOne() {
      if (Own) A.FinishPlacement();
    }
  } run{*this, FExtractLoops == 0};
  FLastItemErrorMessage.clear();
  auto failed = [&] { ReportItemFailure(item); };
  // The name's buffer stays with the archive between turns: filling it then allocates nothing.
  UnicodeString useName;
  useName.swap(FTurnName);
  struct TGiveBack {
    UnicodeString& Name;
    UnicodeString& Spare;
    ~TGiveBack() { Spare.swap(Name); }
  } giveBack{useName, FTurnName};
  try {
    // A folder that cannot be reached or made fails this entry (and those below it), not the
    // whole extraction.
    if (!PrepareOutputPath(item, NewName, useName)) {
      // Each way out after the path step ends the entry, so that nothing pending carries over to
      // the next one. FPlacement may be null, since a folder entry can be turned down before a
      // placement is made.
      if (FPlacement) FPlacement->EndEntry();
      return;
    }
  } catch (const EInOutError&) {
    if (FPlacement) FPlacement->EndEntry();
    failed();
    return;
  }
  try {
    // DoProgress reports for FCurrentItem, so it must be set before the data is read.
    FCurrentItem = item;
    ExtractItemAt(Index, useName);
  } catch (...) {
    failed();
  }
  if (FPlacement) FPlacement->EndEntry();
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

void TAbArchive::VisitItems(const std::function<void(int32_t Index)>& Visit) {
  // The count is taken once, so entries added during the visit are not visited.
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) Visit(i);
}

uint8_t TAbArchive::VisitProgress(int32_t Index) { return PercentDone(Index + 1, GetCount()); }

// The common loop behind the mask and tag extractions. VisitItems sets the order, the selection
// decides on each entry, and ExtractAt does the work. The abort flag is looked at after each
// entry, skipped ones included.
void TAbArchive::ExtractSelected(const std::function<bool(TAbArchiveItem*)>& Selected) {
  EnsureValid();
  // A read-once archive goes on with a count of 0, as its entries may become known only while they
  // are read.
  if (!FReadOnce && GetCount() <= 0) return;
  bool abort = false;
  {
    TExtractLoop loop(*this);
    // Decoding ahead: the selection is asked before an entry's turn (once per entry, in order),
    // so that workers can decode it meanwhile; the turns themselves come as without it.
    struct TAhead {
      TAbArchive& A;
      bool On;
      // Ends the decoding ahead on errors too, and after loop.Finish, which is called while this
      // object still lives.
      ~TAhead() {
        if (On) A.EndAhead();
      }
    } ahead{*this, BeginAhead()};
    std::deque<std::pair<int32_t, bool>> asked;
    int32_t next = 0;
    auto selected = [&](int32_t i) {
      if (!ahead.On) return Selected(FItemList->GetItem(i));
      // Entries are counted by their place in the archive, which a reader that reads them as
      // they come tells apart from their index in its list.
      const int32_t at = AheadPosition(i);
      // Entries up to the current turn are asked in any case, later ones only while there is room.
      // If AheadHasRoom allows a distance of 2, turn 0 asks entries 0, 1 and 2, and turn 1 asks
      // only entry 3.
      while (next <= at || (AheadItem(next) && AheadHasRoom(next - at))) {
        const bool s = Selected(AheadItem(next));
        asked.emplace_back(next, s);
        if (s) AheadSelected(next);
        ++next;
      }
      while (!asked.empty() && asked.front().first < at) asked.pop_front();
      const bool s = !asked.empty() && asked.front().first == at && asked.front().second;
      if (!asked.empty() && asked.front().first == at) asked.pop_front();
      return s;
    };
    try {
      VisitItems([&](int32_t i) {
        if (selected(i)) ExtractAt(i, {});
        DoArchiveProgress(VisitProgress(i), abort);
        if (abort) throw EAbUserAbort();
      });
    } catch (...) {
      // After an abort or error the entries already extracted still get their links and folder
      // times.
      loop.Finish();
      throw;
    }
    loop.Finish();
  }
  // All entries are done by now, so an abort set here changes nothing.
  DoArchiveProgress(100, abort);
}

// There is no confirmation here and no failure event: an error from TestItemAt goes straight to
// the caller and ends the run.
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

void TAbArchive::TestAt(int32_t Index) {
  EnsureValid();
  FCurrentItem = FItemList->GetItem(Index);
  TestItemAt(Index);
}

void TAbArchive::ExtractToStream(const UnicodeString& aFileName, TStream* aStream) {
  EnsureValid();
  int32_t i = FindFile(aFileName);
  // An unknown name is no error; the stream is simply left untouched.
  if (i == -1) return;
  ExtractToStreamAt(i, aStream);
}

void TAbArchive::ExtractToStreamAt(int32_t Index, TStream* aStream) {
  EnsureValid();
  const int32_t i = Index;
  TAbArchiveItem* item = FItemList->GetItem(i);
  SaveIfPending(item);
  bool confirm = true;
  DoConfirmProcessItem(item, ptExtract, confirm);
  if (!confirm) return;
  FLastItemErrorMessage.clear();
  // A failure goes to the event and to FLastItemErrorMessage, not to the caller as an exception.
  // What had already been written to the stream is not taken back here.
  try {
    FCurrentItem = item;
    ExtractItemToStreamAt(i, aStream);
  } catch (...) {
    ReportItemFailure(item);
  }
}

int32_t TAbArchive::FindFile(const UnicodeString& aFileName) const {
  return FItemList->Find(aFileName);
}

int32_t TAbArchive::FindItem(const TAbArchiveItem* aItem) const {
  return FItemList->Find(aItem->GetFileName());
}

// Adds to the tags already set, so several masks can be combined; ClearTags starts afresh.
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

// Turns the handler's abort flag into an exception, which leaves the running compression from any
// depth.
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
  // Reset before the handler is asked, so a flag left from an earlier call can't abort this one,
  // and without a handler the answer is no.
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
  // Written once the entry is confirmed, before it is processed. A line in the log shows that the
  // entry was begun, not that it succeeded.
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

// The steps build on each other. With "/" as delimiter, DOS mode and base "/out", "docs/a.txt"
// becomes "/out/docs/a.txt", then "out/docs/a.txt" without its leading delimiter, and with
// soStripPath just "a.txt". The drive goes first, so that a delimiter behind it is then at the
// front and is cut.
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
  // Reached only by a value outside the enumeration, since the switch names each known one.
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
  // A locale object of its own gives the user's date and time forms without changing the locale of
  // the process, which other threads share.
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

// Without an open log stream this does nothing. No separator is added around the action text, so
// any spacing has to come from the resource string.
void TAbArchive::WriteLogLine(const UnicodeString& Text, int32_t ActionKey) {
  if (!FLogStream) return;
  UnicodeString line = Text + AbStrRes(ActionKey) + LogTimeStamp() + u"\r\n";
  std::vector<uint8_t> bytes;
  bytes.reserve(line.size() * 2);
  // Each unit is written low byte first, as UTF-16LE on any machine: "A" becomes 41 00. No byte
  // order mark is added.
  for (char16_t c : line) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  FLogStream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TAbArchive::SetLogging(bool Value) {
  FLogging = Value;
  // The old stream is closed first, also when logging stays on, so each call with true starts the
  // log anew. With no log file name set, FLogging is still true but WriteLogLine has nowhere to
  // write.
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
