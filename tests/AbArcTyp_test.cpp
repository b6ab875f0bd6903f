// The archive model: item matching, the hashed list, the extra-field container, where an entry's
// output goes, and the extraction loop end to end through a small in-memory archive format.
#include "AbArcTyp.h"
#include "AbOutput.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "AbUtils.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {

// ---------------------------------------------------------------------------------------------
// A fake format: entries held in memory, written out as their bytes.

struct FakeEntry {
  // One archive entry as a test describes it. Name and Data are raw bytes, so a name may hold
  // bytes that are not valid UTF-8 or an embedded NUL.
  std::string Name;
  std::string Data;
  bool IsDir = false;
  // Picks the exception TFakeArchive::Fail throws for this entry. The None default means an entry
  // succeeds unless the test sets this field.
  enum { None, CrcError, CreateError, PartialThenCrc, Other } Fail = None;
  /// Put at the output's name by "another process" while the entry is written.
  std::string PlantedMeanwhile;
};

// The item TFakeArchive puts in its list for a FakeEntry. The name goes through UTF8ToUnicode, so
// bytes that do not decode reach the list as escape code units and not as an error.
class TFakeItem : public TAbArchiveItem {
public:
  explicit TFakeItem(const FakeEntry& E) : FIsDir(E.IsDir) {
    FFileName = UTF8ToUnicode(E.Name);
    FUncompressedSize = static_cast<int64_t>(E.Data.size());
  }
  bool GetIsDirectory() const override { return FIsDir; }

private:
  bool FIsDir;
};

// Derives straight from std::exception and shares no base with the library's own errors, so it
// shows what the loop does with an exception it knows nothing about.
struct NotOurError : std::exception {};

// Stands in for a real archive format. The base class runs the loops and fires the events; the
// overrides below supply entry bytes, throw on request and record how they were called. Item index
// and FEntries index are the same number, because LoadArchive adds one item per entry in order,
// and the overrides that take an Index rely on that.
class TFakeArchive : public TAbArchive {
public:
  TFakeArchive(std::vector<FakeEntry> Entries)
      : TAbArchive(static_cast<TStream*>(&FDummy), u"fake.arc"), FEntries(std::move(Entries)) {}

  bool FailLoad = false;
  // Has an effect only together with FailLoad: the status is then set to asInvalid before the
  // throw, as a format would do that rejects its input.
  bool LoadSetsInvalid = false;
  int SaveArchiveCalls = 0;
  // Filled before the entry gets a chance to fail, so a failing entry is listed too. A name that
  // is absent here never reached ExtractItemAt at all.
  std::vector<std::string> Extracted;  // output names, in order
  std::vector<bool> InLoop;            // InExtractLoop() at each ExtractItemAt
  int LoopFinishedCalls = 0;
  // Indexes passed to TestItemAt, recorded before any failure, so an entry whose test throws is
  // included.
  std::vector<int32_t> Tested;

  using TAbArchive::FixName;

protected:
  void LoadArchive() override {
    // Load may be called again on the same object. Without the clear, a second load would append
    // the entries once more and item indexes would run past the end of FEntries.
    FItemList->Clear();
    for (const FakeEntry& e : FEntries) FItemList->Add(std::make_unique<TFakeItem>(e));
    // The failure comes after the list is filled, so a failed load leaves items behind and the
    // status is what tells whether they may be used.
    if (FailLoad) {
      if (LoadSetsInvalid) FStatus = asInvalid;
      throw EAbZipInvalid();
    }
  }
  // Follows the steps a real format takes for one entry: record the call, make the folder or open
  // the output, write, then commit. Any exception on the way leaves the function before Commit.
  void ExtractItemAt(int32_t Index, const UnicodeString& NewName) override {
    const FakeEntry& e = FEntries[static_cast<size_t>(Index)];
    Extracted.push_back(UnicodeToUTF8(NewName));
    InLoop.push_back(InExtractLoop());
    // A directory has no stream, hence the null passed to Fail. Fail runs first, so a directory
    // entry set to fail creates no folder.
    if (e.IsDir) {
      Fail(e, nullptr);
      MakeOutputFolder(NewName, -1, nullptr);
      return;
    }
    // The output object owns the unfinished file. If Fail or WriteBuffer throws, it is destroyed
    // without Commit, and the tests below expect no partial file to remain under the entry's name.
    std::unique_ptr<TAbOutputFile> out = OpenOutputFile(NewName);
    Fail(e, out->GetStream());
    out->GetStream()->WriteBuffer(e.Data.data(), static_cast<int32_t>(e.Data.size()));
    // Placed between the last write and Commit on purpose: the name is still free when the output
    // is opened and taken when it is published, which is the moment the overwrite question must be
    // asked.
    if (!e.PlantedMeanwhile.empty()) testsupport::WriteFileString(UnicodeToUTF8(NewName), e.PlantedMeanwhile);
    out->Commit();
  }
  // Writes to the caller's stream without an output file. Fail gets a null stream, so even
  // PartialThenCrc throws here before a single byte is written.
  void ExtractItemToStreamAt(int32_t Index, TStream* aStream) override {
    const FakeEntry& e = FEntries[static_cast<size_t>(Index)];
    Fail(e, nullptr);
    aStream->WriteBuffer(e.Data.data(), static_cast<int32_t>(e.Data.size()));
  }
  void TestItemAt(int32_t Index) override {
    Tested.push_back(Index);
    Fail(FEntries[static_cast<size_t>(Index)], nullptr);
  }
  void SaveArchive() override { ++SaveArchiveCalls; }
  void ExtractLoopFinished() override { ++LoopFinishedCalls; }

private:
  // Throws whatever the entry asks for, or returns for None. Out may be null; then PartialThenCrc
  // behaves just like CrcError.
  static void Fail(const FakeEntry& e, TStream* Out) {
    switch (e.Fail) {
      case FakeEntry::None: return;
      case FakeEntry::CrcError: throw EAbZipBadCRC();
      case FakeEntry::CreateError: throw EFCreateError(u"cannot create");
      case FakeEntry::PartialThenCrc:
        // Half the data is written when the check fails: none of it may be left.
        if (Out) Out->WriteBuffer("half", 4);
        throw EAbZipBadCRC();
      case FakeEntry::Other: throw NotOurError();
    }
  }

  // Gives the stream constructor something to point at. The entries come from FEntries, so nothing
  // in this class reads from it.
  TMemoryStream FDummy;
  std::vector<FakeEntry> FEntries;
};

// Records every event the archive fires.
struct Recorder {
  std::vector<int> Progress;
  struct Failure {
    std::string Name;
    TAbProcessType Type;
    TAbErrorClass Class;
    int32_t Code;
    std::string Message;  // the archive's last item error message, as the handler sees it
  };
  std::vector<Failure> Failures;
  std::vector<std::string> Overwrites;
  // With -1 the abort never happens: the comparison runs after push_back, so the index compared is
  // at least 0. With 0 the very first report asks for the abort.
  int AbortAfter = -1;  // set Abort at this progress report (0-based)

  void Bind(TAbArchive& A) {
    A.SetOnArchiveProgress([this](TObject*, uint8_t P, bool& Abort) {
      Progress.push_back(P);
      if (static_cast<int>(Progress.size()) - 1 == AbortAfter) Abort = true;
    });
    A.SetOnProcessItemFailure(
        [this](TObject* Sender, TAbArchiveItem* Item, TAbProcessType T, TAbErrorClass C,
               int32_t Code) {
          // The message is read inside the handler because it belongs to the current entry. Once a
          // later entry succeeds it is empty again, so reading it after the loop would lose it.
          auto* archive = dynamic_cast<TAbArchive*>(Sender);
          Failures.push_back({UnicodeToUTF8(Item->GetFileName()), T, C, Code,
                              archive ? UnicodeToUTF8(archive->GetLastItemErrorMessage()) : ""});
        });
  }
};

// Builds an archive that is ready to extract into Dir: loaded first, then given its base directory
// and options. Tests that need a base other than the temp folder itself do these steps by hand.
std::unique_ptr<TFakeArchive> MakeArchive(std::vector<FakeEntry> Entries, const TempDir& Dir,
                                          TAbExtractOptions Options = {eoCreateDirs,
                                                                       eoRestorePath}) {
  auto a = std::make_unique<TFakeArchive>(std::move(Entries));
  a->Load();
  a->SetBaseDirectory(Dir.UPath());
  a->SetExtractOptions(Options);
  return a;
}

// The default data is not empty, so a test can tell an extracted file from one that was merely
// created.
FakeEntry File(std::string Name, std::string Data = "data") {
  FakeEntry e;
  e.Name = std::move(Name);
  e.Data = std::move(Data);
  return e;
}

// The caller writes the trailing slash in Name if it wants one. IsDir alone makes the item a
// directory, which is what GetIsDirectory reports.
FakeEntry Dir(std::string Name) {
  FakeEntry e;
  e.Name = std::move(Name);
  e.IsDir = true;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Items

TEST(AbArchiveItem, DirectoryAttributeAndDosTime) {
  TFakeItem file(File("a.txt"));
  TFakeItem dir(Dir("sub/"));
  EXPECT_EQ(file.GetNativeFileAttributes(), 0);
  // Neither item had attributes set, so the directory bit 0x10 can only come from GetIsDirectory.
  EXPECT_EQ(dir.GetNativeFileAttributes(), 0x10);

  // 2009-06-15 13:45:30 in DOS form: the year counts from 1980, seconds are halved.
  file.SetLastModTimeAsDateTime(EncodeDate(2009, 6, 15) + EncodeTime(13, 45, 30, 0));
  // 2009 - 1980 = 29, so the packed value is 14848 + 192 + 15 = 15055.
  EXPECT_EQ(file.GetLastModFileDate(), (29 << 9) | (6 << 5) | 15);
  // 26624 + 1440 + 15 = 28079, where the last 15 stands for 30 seconds. An even number of seconds
  // is needed for the exact round trip checked next; an odd one would lose a second.
  EXPECT_EQ(file.GetLastModFileTime(), (13 << 11) | (45 << 5) | 15);
  EXPECT_DOUBLE_EQ(file.GetLastModTimeAsDateTime(),
                   EncodeDate(2009, 6, 15) + EncodeTime(13, 45, 30, 0));
  // Month 13 is not a date.
  file.SetLastModFileDate((29 << 9) | (13 << 5) | 1);
  // The setter took the raw value without complaint. The check happens when the packed fields are
  // turned into a date, so a damaged header shows up only when somebody asks for the time.
  EXPECT_THROW(file.GetLastModTimeAsDateTime(), EConvertError);
}

// Pins down how a mask is compared with a stored name: drive or share prefixes in the mask are
// dropped, both slashes count as one, letter case is ignored, and a mask without a folder is
// compared with the last part of the name. A folder in the mask must match the folder of the
// entry.
TEST(AbArchiveItem, StoredNameMatching) {
  struct Row {
    const char* Stored;
    bool IsDir;
    const char* Mask;
    // MatchesStoredNameEx takes a list of masks separated by semicolons and is true when one of
    // them matches. Empty pieces match nothing, so an empty list selects no entry, unlike "*.*",
    // which selects everything.
    bool Ex;  // through MatchesStoredNameEx
    bool Expected;
  } rows[] = {
      {"docs/ab.txt", false, "C:\\docs\\a?.txt", false, true},   // drive ignored, '/' = '\'
      {"docs/sub/ab.txt", false, "C:\\docs\\a?.txt", false, false},
      {"README", false, "*.*", false, true},                     // no dot, still all
      {"sub/", true, "*.*", false, true},                        // trailing '/' removed
      {"sub/", true, "sub", false, true},
      {"Y.DOC", false, "x.txt; y.doc", true, true},              // trimmed pieces, case
      {"Y.DOC", false, "x.txt;", true, false},                   // trailing ';' adds nothing
      {"a.txt", false, "", true, false},                         // empty list: nothing
      {"a.txt", false, "*.doc;;*.txt", true, true},
      {"dir/a.txt", false, "*.txt", false, true},                // no folder in the mask
      {"dir/a.txt", false, "other/*.txt", false, false},
      {"dir\\a.txt", false, "dir/*", false, true},
      {"deep/x", false, "\\\\srv\\share\\*", false, true},  // UNC part of the mask ignored
  };
  for (const Row& r : rows) {
    // Names the row in any failure message, since all rows share the same EXPECT line.
    SCOPED_TRACE(std::string(r.Stored) + " vs " + r.Mask);
    FakeEntry e = r.IsDir ? Dir(r.Stored) : File(r.Stored);
    TFakeItem item(e);
    bool got = r.Ex ? item.MatchesStoredNameEx(UTF8ToUnicode(r.Mask))
                    : item.MatchesStoredName(UTF8ToUnicode(r.Mask));
    EXPECT_EQ(got, r.Expected);
  }
}

// MatchesDiskName compares with the name on disk and not with the stored name. The folder counts
// in full here: /home/v does not match /home/u even though the file part does.
TEST(AbArchiveItem, DiskNameKeepsTheDriveOfTheMask) {
  TFakeItem item(File("x"));
  item.SetDiskFileName(u"/home/u/notes.txt");
  EXPECT_TRUE(item.MatchesDiskName(u"/home/u/*.txt"));
  EXPECT_FALSE(item.MatchesDiskName(u"/home/v/*.txt"));
  EXPECT_EQ(item.GetDiskPath(), u"/home/u/");
  // The stored name is a plain "x" without a folder, so this value shows that the stored path
  // follows the disk name once one is set.
  EXPECT_EQ(item.GetStoredPath(), u"/home/u/");
}

// ---------------------------------------------------------------------------------------------
// The list

TEST(AbArchiveList, HashIsElfOverUpperCase) {
  // Nothing is added for an empty name, so it lands in bucket 0 and needs no special case by
  // callers.
  EXPECT_EQ(AbHashName(u""), 0);
  // ELF hash of "ABC": ((65 << 4) + 66) << 4) + 67 = 17763, mod 1021 = 406.
  EXPECT_EQ(AbHashName(u"ABC"), 406);
  // Upper-casing comes before hashing, so both spellings give 17763 and share bucket 406. Find
  // depends on that, as it looks in one bucket only.
  EXPECT_EQ(AbHashName(u"abc"), 406);
  // Upper-casing covers more than ASCII: é and É share a bucket.
  EXPECT_EQ(AbHashName(u"caf\u00e9"), AbHashName(u"CAF\u00c9"));
  // Long names fold the high nibble back in and stay in range.
  UnicodeString longName(5000, u'z');
  int32_t b = AbHashName(longName);
  // The result is a signed 32-bit number used as a table index. A negative remainder would index
  // before the table, so the lower bound matters as much as the upper one.
  EXPECT_GE(b, 0);
  EXPECT_LT(b, AbHashTableSize);
}

// The hash only picks the bucket and the name comparison decides. The hash folds more letters than
// the comparison does, which is harmless; the other way round, names that compare equal could sit
// in different buckets and be missed.
TEST(AbArchiveList, FindIgnoresAsciiCaseOnly) {
  TAbArchiveList list(true);
  list.Add(std::make_unique<TFakeItem>(File("readme.txt")));
  list.Add(std::make_unique<TFakeItem>(File("caf\xc3\xa9")));
  EXPECT_EQ(list.Find(u"Readme.TXT"), 0);
  EXPECT_EQ(list.Find(u"README.txt"), 0);
  EXPECT_EQ(list.Find(u"caf\u00e9"), 1);
  EXPECT_EQ(list.Find(u"CAF\u00c9"), -1);  // same bucket, different name
  EXPECT_EQ(list.Find(u"missing"), -1);
}

TEST(AbArchiveList, DuplicatesAndDelete) {
  TAbArchiveList list(true);
  list.Add(std::make_unique<TFakeItem>(File("other")));
  list.Add(std::make_unique<TFakeItem>(File("a.txt")));
  list.Add(std::make_unique<TFakeItem>(File("A.TXT")));
  // Indexes are 0 "other", 1 "a.txt", 2 "A.TXT". Both spellings are equal to Find, and an owning
  // hashed list reports the newest of them.
  EXPECT_EQ(list.Find(u"a.txt"), 2);  // the one added last
  list.Delete(2);
  EXPECT_EQ(list.GetCount(), 2);
  // Deleting the newer duplicate uncovers the older one, so the chain must keep both items and not
  // replace one with the other.
  EXPECT_EQ(list.Find(u"a.txt"), 1);
  list.Delete(0);
  // Removing index 0 shifts "a.txt" from 1 to 0. Find has to report the position an item has now,
  // not the one it had when it was added.
  EXPECT_EQ(list.Find(u"a.txt"), 0);  // indexes moved down
  EXPECT_EQ(list.Find(u"other"), -1);

  EXPECT_TRUE(list.IsActiveDupe(u"A.txt"));
  // An item marked for deletion stops counting as a duplicate, so its name can be added again
  // while the item still sits in the list.
  list.GetItem(0)->SetAction(aaDelete);
  EXPECT_FALSE(list.IsActiveDupe(u"A.txt"));
  EXPECT_EQ(list.Find(u"a.txt"), 0);  // Find does not look at the action

  // One item is left, so index 0 is the single valid one. Both ends of the range are checked, and
  // a bad index raises an exception and leaves the list as it was.
  EXPECT_THROW(list.GetItem(1), EListError);
  EXPECT_THROW(list.GetItem(-1), EListError);
  EXPECT_THROW(list.Delete(5), EListError);
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0);
  // Clear has to empty the hash buckets along with the items. Otherwise this lookup would follow
  // pointers to items that no longer exist.
  EXPECT_EQ(list.Find(u"a.txt"), -1);
}

// Names with undecodable bytes (kept as U+DC80..U+DCFF) and stray surrogates hash and compare
// as their code units: names differing only there stay two items, and case folding, which
// touches ASCII letters only, neither merges them nor trips over them.
TEST(AbArchiveList, EscapedBytesKeepNamesApart) {
  TAbArchiveList list(true);
  // The bytes FF and FE are not valid UTF-8 here, so they decode to U+DCFF and U+DCFE. Replacing
  // both with one substitute character would have made the two names equal.
  list.Add(std::make_unique<TFakeItem>(File("n\xff.txt")));
  list.Add(std::make_unique<TFakeItem>(File("n\xfe.txt")));
  auto stray = std::make_unique<TFakeItem>(File("x"));
  // A lone U+D800 is set directly as a code unit, since decoding a UTF-8 name does not produce it.
  // The name is changed before Add, so the item is hashed under its final name and needs no
  // RehashItem.
  stray->SetFileName(u"n\xD800.txt");
  list.Add(std::move(stray));
  EXPECT_EQ(list.Find(u"n\xDCFF.txt"), 0);
  // The letters differ in case and still match, while the escaped unit must be equal. Case folding
  // applies to the letters around it only.
  EXPECT_EQ(list.Find(u"N\xDCFE.TXT"), 1);
  EXPECT_EQ(list.Find(u"n\xD800.txt"), 2);
  EXPECT_EQ(list.Find(u"n\u00FF.txt"), -1) << "the letter y-diaeresis is not the byte FF";
  // U+FFFD is the usual substitute for undecodable input. Not finding it shows that the escapes
  // were kept as they are.
  EXPECT_EQ(list.Find(u"n\xFFFD.txt"), -1);
  EXPECT_EQ(list.Find(u"n\xD801.txt"), -1);
  EXPECT_TRUE(list.IsActiveDupe(u"N\xDCFF.Txt"));
  // Covers a lone low and a lone high surrogate, a proper pair (U+DBFF U+DFFF) and two low ones in
  // a row. The hash must stay in range for each without trying to decode them.
  for (const UnicodeString& name : {UnicodeString(u"\xDCFF"), UnicodeString(u"\xD800"),
                                    UnicodeString(u"\xDBFF\xDFFF"), UnicodeString(u"a\xDFFF\xDC80")}) {
    const int32_t b = AbHashName(name);
    EXPECT_GE(b, 0);
    EXPECT_LT(b, AbHashTableSize);
  }
}

TEST(AbArchiveList, RehashFollowsARename) {
  TAbArchiveList list(true);
  list.Add(std::make_unique<TFakeItem>(File("old.txt")));
  TAbArchiveItem* item = list.GetItem(0);
  item->SetFileName(u"new.txt");
  // The old name is passed because the item already carries the new one, and the old name is what
  // tells which bucket the item has to leave.
  list.RehashItem(item, u"old.txt");
  EXPECT_EQ(list.Find(u"new.txt"), 0);
  EXPECT_EQ(list.Find(u"old.txt"), -1);

  // A name changed without RehashItem: Delete still unlinks the item it frees, so no chain
  // keeps a pointer to freed memory (ASan checks the walk below).
  list.Add(std::make_unique<TFakeItem>(File("k")));
  list.GetItem(1)->SetFileName(u"renamed behind the list's back");
  // The item sits in the bucket of "k" while its name now hashes as something else, so Delete
  // cannot rely on the current name alone to find the chain that holds it.
  list.Delete(1);
  // Walks the bucket of "k", the one the deleted item was in. A stale link left there would be
  // followed by this lookup.
  EXPECT_EQ(list.Find(u"k"), -1);
  EXPECT_EQ(list.Find(u"new.txt"), 0);
}

TEST(AbArchiveList, NonOwningListSearchesLinearlyAndFreesNothing) {
  // Both items live on the stack and outlast the list in the inner block, which is why they are
  // handed over as plain pointers to a list created with false.
  TFakeItem a(File("x")), b(File("X"));
  {
    TAbArchiveList list(false);
    list.Add(&a);
    list.Add(&b);
    // The opposite of the owning list, which reports the newest duplicate: a linear scan from the
    // start meets "x" before "X".
    EXPECT_EQ(list.Find(u"x"), 0);  // the first, by scanning
    EXPECT_TRUE(list.IsActiveDupe(u"x"));
    list.Delete(0);
    // Delete dropped a from the list without freeing it. b moved down to index 0 and still answers
    // to the same name.
    EXPECT_EQ(list.Find(u"x"), 0);
  }
  // a and b are still alive (ASan would report a double free otherwise).
  EXPECT_EQ(a.GetFileName(), u"x");
}

TEST(AbArchiveList, EnumeratorAndRangeFor) {
  TAbArchiveList empty(true);
  auto e0 = empty.GetEnumerator();
  // The enumerator starts in front of the first item, so MoveNext comes before GetCurrent, and on
  // an empty list it is false straight away.
  EXPECT_FALSE(e0->MoveNext());

  TAbArchiveList list(true);
  for (const char* n : {"a", "b", "c"}) list.Add(std::make_unique<TFakeItem>(File(n)));
  auto e = list.GetEnumerator();
  std::string seen;
  while (e->MoveNext()) seen += UnicodeToUTF8(e->GetCurrent()->GetFileName());
  EXPECT_EQ(seen, "abc");
  // Calling MoveNext again at the end stays false and does not run on, so the last item remains
  // current.
  EXPECT_FALSE(e->MoveNext());
  EXPECT_EQ(e->GetCurrent()->GetFileName(), u"c");  // stays on the last item
  seen.clear();
  for (TAbArchiveItem* item : list) seen += UnicodeToUTF8(item->GetFileName());
  EXPECT_EQ(seen, "abc");
}

// ---------------------------------------------------------------------------------------------
// Stream helper and extra field

TEST(AbArchiveStreamHelper, NilStreamIsAPlainException) {
  // Gives every pure virtual an empty body, because only the constructor is under test. The base
  // constructor is inherited and is the one that checks the stream.
  struct Helper : TAbArchiveStreamHelper {
    using TAbArchiveStreamHelper::TAbArchiveStreamHelper;
    void ExtractItemData(TStream*) override {}
    bool FindFirstItem() override { return false; }
    bool FindNextItem() override { return false; }
    void ReadHeader() override {}
    void ReadTail() override {}
    bool SeekItem(int32_t) override { return false; }
    void WriteArchiveHeader() override {}
    void WriteArchiveItem(TStream*) override {}
    void WriteArchiveTail() override {}
    int32_t GetItemCount() override { return 0; }
  };
  // The engine's error type is caught first, so that an engine error cannot pass as the plain
  // Exception expected here.
  try {
    Helper h(nullptr);
    FAIL() << "no exception";
  } catch (const EAbException&) {
    FAIL() << "must not be an engine error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"nil stream");
  }
  TMemoryStream s;
  EXPECT_NO_THROW(Helper h(&s));
}

std::vector<uint8_t> Hex(const char* S) { return testsupport::FromHex(S); }

// Counts calls of the Changed hook. SetBuffer triggers it as well, so a count in the tests below
// starts at 1 once the buffer is filled.
struct CountingField : TAbExtraField {
  int ChangedCalls = 0;

protected:
  void Changed() override { ++ChangedCalls; }
};

// A record is a two-byte identifier, a two-byte size and then the data, low byte first. "01 00 02
// 00 AA BB" is record 1 with two bytes of data. Walking the records stops where fewer than four
// bytes are left for a header.
TEST(AbExtraField, RecordWalk) {
  struct Row {
    const char* Name;
    const char* Buffer;
    int Count;
    // Differs from Buffer for the overlong record alone: its header claims 0x10 = 16 bytes while 2
    // remain, so the size field itself is corrected to 02 00. Stray bytes after the last record
    // are kept.
    const char* After;  // the buffer after the walk
  } rows[] = {
      {"empty", "", 0, ""},
      {"two records, second empty", "01 00 02 00 AA BB 07 00 00 00", 2,
       "01 00 02 00 AA BB 07 00 00 00"},
      {"overlong record shortened", "01 00 10 00 AA BB", 1, "01 00 02 00 AA BB"},
      {"stray trailing byte", "01 00 02 00 AA BB CC", 1, "01 00 02 00 AA BB CC"},
      {"three bytes are no record", "01 00 02", 0, "01 00 02"},
      {"header only", "09 00 00 00", 1, "09 00 00 00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TAbExtraField f;
    f.SetBuffer(Hex(r.Buffer));
    // Counting comes before the buffer is compared, because the expected bytes are those after a
    // walk.
    EXPECT_EQ(f.GetCount(), r.Count);
    EXPECT_EQ(f.GetBuffer(), Hex(r.After));
  }

  TAbExtraField f;
  f.SetBuffer(Hex("01 00 02 00 AA BB 07 00 00 00"));
  const uint8_t* data = nullptr;
  // Starts at a value no record here has, so the 0 that follows was clearly written by Get. An
  // empty record is still a record: Get returns true with size 0.
  uint16_t size = 99;
  EXPECT_TRUE(f.Get(7, data, size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(f.Get(1, data, size));
  // Stops the test on a wrong size, since the next lines read two bytes through data.
  ASSERT_EQ(size, 2);
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_EQ(data[1], 0xBB);
  EXPECT_FALSE(f.Get(2, data, size));
  // data still pointed into record 1 from the call before. A failed Get resets both outputs, so a
  // caller that ignores the result does not go on with the previous record.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(f.Has(2));
  EXPECT_TRUE(f.Has(7));

  std::unique_ptr<TMemoryStream> s;
  EXPECT_FALSE(f.GetStream(2, s));
  // The stream is created for a record that exists and stays null otherwise.
  EXPECT_EQ(s, nullptr);
  ASSERT_TRUE(f.GetStream(1, s));
  // The new stream is handed over at its start, so the caller can read without seeking first.
  EXPECT_EQ(s->GetPosition(), 0);
  EXPECT_EQ(s->Data(), Hex("AA BB"));
}

// Start state in the table is record 1 with AA BB followed by record 2 with CC. Put overwrites in
// place when the size is equal; otherwise the old record is taken out and the new one goes to the
// end, which changes the order of the records.
TEST(AbExtraField, PutDeleteCloneAndChanged) {
  struct Row {
    const char* Name;
    const char* Put;  // new data for record 1
    const char* After;
  } rows[] = {
      {"same size stays in place", "11 22", "01 00 02 00 11 22 02 00 01 00 CC"},
      {"other size moves to the end", "11 22 33", "02 00 01 00 CC 01 00 03 00 11 22 33"},
      {"empty data", "", "02 00 01 00 CC 01 00 00 00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    CountingField f;
    f.SetBuffer(Hex("01 00 02 00 AA BB 02 00 01 00 CC"));
    std::vector<uint8_t> d = Hex(r.Put);
    f.Put(1, d.data(), static_cast<uint16_t>(d.size()));
    EXPECT_EQ(f.GetBuffer(), Hex(r.After));
    // One change from SetBuffer and one from Put. Moving a record removes and appends, yet it must
    // be reported once and not twice.
    EXPECT_EQ(f.ChangedCalls, 2);
  }

  CountingField f;
  f.SetBuffer(Hex("01 00 02 00 AA BB 02 00 01 00 CC"));
  f.Delete(1);
  EXPECT_EQ(f.GetBuffer(), Hex("02 00 01 00 CC"));
  f.Delete(9);  // absent: no change
  // SetBuffer and the first Delete make two. Deleting an absent record changes no bytes and so
  // reports nothing.
  EXPECT_EQ(f.ChangedCalls, 2);

  TAbExtraField src;
  src.SetBuffer(Hex("05 00 01 00 EE"));
  // CloneFrom makes one record equal to the source's. It adds or replaces the record when the
  // source has it and removes it here when the source does not, leaving the other records alone.
  f.CloneFrom(src, 5);
  EXPECT_EQ(f.GetBuffer(), Hex("02 00 01 00 CC 05 00 01 00 EE"));
  f.CloneFrom(src, 2);  // the source lacks it: removed here
  EXPECT_EQ(f.GetBuffer(), Hex("05 00 01 00 EE"));
  // The source bytes lie in the very buffer that would be rewritten, so cloning from itself has to
  // leave the field as it is.
  f.CloneFrom(f, 5);    // from itself: unchanged
  EXPECT_EQ(f.GetBuffer(), Hex("05 00 01 00 EE"));

  TAbExtraField copy;
  copy.Assign(f);
  EXPECT_EQ(copy.GetBuffer(), f.GetBuffer());

  // Taken here because the cloning above has changed the field several times; from now on only the
  // difference is compared.
  int before = f.ChangedCalls;
  TMemoryStream s;
  std::vector<uint8_t> bytes = Hex("03 00 01 00 44");
  s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  f.LoadFromStream(&s, 5);
  EXPECT_EQ(f.GetBuffer(), bytes);
  f.LoadFromStream(&s, 0);  // size 0 empties without reading
  EXPECT_TRUE(f.GetBuffer().empty());
  // Two of the five bytes are left from position 3, so the read cannot be completed and raises an
  // error instead of giving a short field.
  s.SetPosition(3);
  EXPECT_THROW(f.LoadFromStream(&s, 5), EReadError);
  EXPECT_EQ(f.ChangedCalls, before);  // loading never reports a change
  f.Clear();
  EXPECT_EQ(f.ChangedCalls, before + 1);
}

// ---------------------------------------------------------------------------------------------
// Where an entry's output goes

TEST(AbSafeOutputPath, HostileAndOrdinaryNames) {
  // AbSafeOutputPath turns a stored name into a path below the base or refuses it. The rows need
  // real links on disk, because part of the answer depends on what the folders on the way actually
  // are.
  TempDir root;
  testsupport::MakeDirs(root / "base/inside");
  testsupport::MakeDirs(root / "outside");
  ASSERT_EQ(symlink((root / "outside").c_str(), (root / "base/escape").c_str()), 0);
  ASSERT_EQ(symlink("inside", (root / "base/inlink").c_str()), 0);
  ASSERT_EQ(symlink(".", (root / "base/self").c_str()), 0);
  // The target does not exist. A check that follows links would see a free name here, so the link
  // itself has to be looked at.
  ASSERT_EQ(symlink((root / "outside/nothing").c_str(), (root / "base/dangling").c_str()), 0);
  ASSERT_EQ(symlink((root / "outside/victim").c_str(), (root / "base/victimlink").c_str()), 0);
  testsupport::WriteFileString(root / "outside/victim", "keep");
  const UnicodeString base = root.U("base");

  // Expected is null when the name is refused. Without RestorePath only the last part of the name
  // is kept, so "../../a.txt" becomes a harmless "a.txt", while absolute names and drives are
  // refused in either mode. For "d/../../x.txt" the first dot-dot returns to the base and the
  // second leaves it. The NUL row passes its length of 14, since without it the string would end
  // at the NUL.
  struct Row {
    const char* Name;
    UnicodeString Stored;
    bool IsDir;
    bool RestorePath;
    const char* Expected;  // relative to base, nullptr when skipped
  } rows[] = {
      {"plain", u"a.txt", false, true, "a.txt"},
      {"folders", u"d/e/a.txt", false, true, "d/e/a.txt"},
      {"backslash folders", u"d\\e\\a.txt", false, true, "d/e/a.txt"},
      {"mixed separators", u"d\\e/a.txt", false, true, "d/e/a.txt"},
      {"dot segments vanish", u"./d/./a.txt", false, true, "d/a.txt"},
      {"inner dot-dot stays inside", u"d/../a.txt", false, true, "a.txt"},
      {"double slash collapses", u"d//a.txt", false, true, "d/a.txt"},
      {"colon is ordinary inside", u"d/a:b.txt", false, true, "d/a:b.txt"},
      {"directory trailing slash", u"d/e/", true, true, "d/e"},
      {"no restore keeps last part", u"d/e/a.txt", false, false, "a.txt"},
      {"no restore flattens dot-dot", u"../../a.txt", false, false, "a.txt"},
      // No folder is ever reached through a link, wherever it leads.
      {"link inside the base", u"inlink/a.txt", false, true, nullptr},
      {"link back to the base", u"self/a.txt", false, true, nullptr},
      {"onto a link to the base", u"self", false, true, nullptr},
      {"parent", u"../x.txt", false, true, nullptr},
      {"parent twice, backslashes", u"..\\..\\x.txt", false, true, nullptr},
      {"climb after descent", u"d/../../x.txt", false, true, nullptr},
      {"only dot-dot", u"..", false, true, nullptr},
      {"no restore of a bare dot-dot", u"a/..", false, false, nullptr},
      {"absolute", u"/etc/passwd", false, true, nullptr},
      {"absolute, no restore", u"/etc/passwd", false, false, nullptr},
      {"backslash root", u"\\etc\\passwd", false, true, nullptr},
      {"UNC", u"\\\\server\\share\\x", false, true, nullptr},
      {"UNC with slashes", u"//server/share/x", false, true, nullptr},
      {"drive", u"C:x.txt", false, true, nullptr},
      {"drive root", u"C:\\x.txt", false, true, nullptr},
      {"drive, no restore", u"c:/dir/x.txt", false, false, nullptr},
      {"NUL hides a suffix", UnicodeString(u"a.txt\0/../../x", 14), false, true, nullptr},
      {"empty", u"", false, true, nullptr},
      {"the base itself", u"./", true, true, nullptr},
      {"dot", u".", false, true, nullptr},
      {"through a link out", u"escape/x.txt", false, true, nullptr},
      {"onto a link out", u"victimlink", false, true, nullptr},
      {"dangling link", u"dangling", false, true, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // Filled beforehand to show that a refusal clears the output, so no caller can go on with an
    // old path by mistake.
    UnicodeString use = u"junk";
    bool ok = AbSafeOutputPath(base, r.Stored, r.IsDir, r.RestorePath, use);
    if (r.Expected) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(UnicodeToUTF8(use), root / "base/" + r.Expected);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(use.empty());
    }
  }
  // Working out a path must not touch the disk. The file behind the link still has its contents
  // after all rows.
  EXPECT_EQ(testsupport::ReadFileString(root / "outside/victim"), "keep");
}

TEST(AbSafeOutputPath, EmptyBaseMeansTheCurrentFolder) {
  TempDir root;
  char old[4096];
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end; other tests would otherwise run inside a folder that has been removed.
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(root.Path().c_str()), 0);
  UnicodeString use;
  EXPECT_TRUE(AbSafeOutputPath(u"", u"d/a.txt", false, true, use));
  // The result stays relative, without a leading "./" or slash. With an empty base, a slash in
  // front would have made it a path from the root.
  EXPECT_EQ(use, u"d/a.txt");
  EXPECT_FALSE(AbSafeOutputPath(u"", u"../a.txt", false, true, use));
  ASSERT_EQ(chdir(old), 0);
}

// ---------------------------------------------------------------------------------------------
// The archive: construction, settings, load and save

TEST(AbArchive, FreshArchive) {
  TFakeArchive a({});
  EXPECT_EQ(a.GetStatus(), asIdle);
  // The default base is the program's own folder without its trailing slash, the same form the
  // setter keeps.
  EXPECT_EQ(a.GetBaseDirectory(), ExcludeTrailingPathDelimiter(ExeFolder()));
  EXPECT_TRUE(a.GetExtractOptions().Empty());
  EXPECT_TRUE(a.GetStoreOptions().Empty());
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_FALSE(a.GetIsDirty());
  // The stream was passed in by the caller, who therefore keeps it. The constructor that opens a
  // file by name is the one that owns its stream.
  EXPECT_FALSE(a.GetOwnsStream());
  EXPECT_FALSE(a.GetSupportsEmptyFolders());
  EXPECT_EQ(a.GetArchiveName(), u"fake.arc");
}

TEST(AbArchive, BaseDirectorySetter) {
  TempDir d;
  TFakeArchive a({});
  a.SetBaseDirectory(d.UPath() + u"/");
  EXPECT_EQ(a.GetBaseDirectory(), d.UPath());
  a.SetBaseDirectory(u"/");
  // The slash is kept for the root alone. Cutting it off would leave an empty string, which means
  // the current folder.
  EXPECT_EQ(a.GetBaseDirectory(), u"/");
  a.SetBaseDirectory(d.UPath());
  EXPECT_THROW(a.SetBaseDirectory(d.U("missing")), EAbNoSuchDirectory);
  // The folder is checked before the value is stored, so a refused directory leaves the earlier
  // one in force.
  EXPECT_EQ(a.GetBaseDirectory(), d.UPath());
  a.SetBaseDirectory(u"");
  EXPECT_EQ(a.GetBaseDirectory(), u"");
}

TEST(AbArchive, FileNameConstructorOwnsItsStream) {
  TempDir d;
  testsupport::WriteFileString(d / "x.arc", "abc");
  struct FileArchive : TAbArchive {
    using TAbArchive::TAbArchive;
    void LoadArchive() override {}
    void ExtractItemAt(int32_t, const UnicodeString&) override {}
    void ExtractItemToStreamAt(int32_t, TStream*) override {}
    void TestItemAt(int32_t) override {}
  };
  FileArchive a(d.U("x.arc"), fmOpenRead | fmShareDenyNone);
  EXPECT_TRUE(a.GetOwnsStream());
  EXPECT_EQ(a.GetMode(), fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(a.GetArchiveName(), d.U("x.arc"));
  EXPECT_EQ(a.GetStream()->GetSize(), 3);
  // The file is opened in the constructor, so a missing file means no archive object exists at
  // all, rather than one that fails on Load.
  EXPECT_THROW(FileArchive(d.U("missing.arc"), fmOpenRead), EFOpenError);
}

TEST(AbArchive, LoadFiresOnLoadAlsoWhenItFails) {
  for (bool invalid : {false, true}) {
    SCOPED_TRACE(invalid ? "format sets asInvalid" : "format leaves the status");
    TFakeArchive a({File("a")});
    a.FailLoad = true;
    a.LoadSetsInvalid = invalid;
    int loads = 0;
    a.SetOnLoad([&](TObject* Sender) {
      EXPECT_EQ(Sender, &a);
      ++loads;
    });
    EXPECT_THROW(a.Load(), EAbZipInvalid);
    EXPECT_EQ(loads, 1);
    // A plain failure returns the status to idle; only the format can declare the archive invalid,
    // and it does so before it throws.
    EXPECT_EQ(a.GetStatus(), invalid ? asInvalid : asIdle);
    if (invalid) {
      EXPECT_THROW(a.ExtractFiles(u"*.*"), EAbNoArchive);
      EXPECT_THROW(a.ExtractAt(0, {}), EAbNoArchive);
      EXPECT_THROW(a.TestTaggedItems(), EAbNoArchive);
      // The null stream shows that the status is checked before anything else, as this call must
      // end in EAbNoArchive and not in a write to null.
      EXPECT_THROW(a.ExtractToStream(u"a", nullptr), EAbNoArchive);
    }
    a.FailLoad = false;
    a.Load();  // a successful load makes it valid again
    EXPECT_EQ(a.GetStatus(), asIdle);
    EXPECT_EQ(loads, 2);
  }
}

// Save writes when the archive has changes or holds no entries, and the confirmation handler can
// still stop it. OnSave fires only after a write has taken place, so its count equals that of
// SaveArchive.
TEST(AbArchive, SaveOnlyWritesAnEmptyOrDirtyArchive) {
  struct Row {
    std::vector<FakeEntry> Entries;
    bool Dirty;
    bool Confirm;
    int ExpectedSaves;
  } rows[] = {
      {{}, false, true, 1},         // clean and empty goes on
      {{}, false, false, 0},        // unless the confirmation refuses
      {{File("a")}, false, true, 0},
      {{File("a")}, true, true, 1},
  };
  for (Row& r : rows) {
    TFakeArchive a(r.Entries);
    a.Load();
    a.SetIsDirty(r.Dirty);
    int saved = 0;
    a.SetOnConfirmSave([&](TObject*, bool& Confirm) { Confirm = r.Confirm; });
    a.SetOnSave([&](TObject*) { ++saved; });
    a.Save();
    EXPECT_EQ(a.SaveArchiveCalls, r.ExpectedSaves);
    EXPECT_EQ(saved, r.ExpectedSaves);
    // The dirty flag is cleared by a completed save. Rows that do not save have nothing to check
    // here.
    if (r.ExpectedSaves) {
      EXPECT_FALSE(a.GetIsDirty());
    }
  }
  TFakeArchive invalid({});
  invalid.FailLoad = invalid.LoadSetsInvalid = true;
  EXPECT_THROW(invalid.Load(), EAbZipInvalid);
  // Returns quietly for an invalid archive and does not throw as extraction does. Nothing may be
  // written over contents that could not be read.
  invalid.Save();
  EXPECT_EQ(invalid.SaveArchiveCalls, 0);
}

// ---------------------------------------------------------------------------------------------
// The extraction loop

TEST(AbArchiveExtract, ProgressSequence) {
  struct Row {
    int Entries;
    // One report per entry, rounded down, then a closing 100: with three entries 100/3 = 33, 200/3
    // = 66, 300/3 = 100 and 100 again. An empty archive reports nothing, which also avoids
    // dividing by zero.
    std::vector<int> Expected;
  } rows[] = {
      {0, {}},
      {1, {100, 100}},
      {3, {33, 66, 100, 100}},
      {4, {25, 50, 75, 100, 100}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Entries);
    TempDir d;
    std::vector<FakeEntry> entries;
    for (int i = 0; i < r.Entries; ++i) entries.push_back(File("f" + std::to_string(i)));
    auto a = MakeArchive(entries, d);
    Recorder rec;
    rec.Bind(*a);
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(rec.Progress, r.Expected);
    EXPECT_EQ(testsupport::ListFiles(d.Path()).size(), static_cast<size_t>(r.Entries));
  }
}

TEST(AbArchiveExtract, AbortAfterTheFirstEntry) {
  TempDir d;
  auto a = MakeArchive({File("a"), File("b"), File("c")}, d);
  Recorder rec;
  rec.AbortAfter = 0;
  rec.Bind(*a);
  EXPECT_THROW(a->ExtractFiles(u"*.*"), EAbUserAbort);
  // The report comes after the entry is done, so the abort leaves "a" complete and "b" untouched.
  // No closing 100 follows an abort.
  EXPECT_EQ(rec.Progress, std::vector<int>{33});
  EXPECT_EQ(testsupport::ListFiles(d.Path()), std::vector<std::string>{"a"});
}

TEST(AbArchiveExtract, ConfirmationRefusalSkipsTheEntry) {
  TempDir d;
  auto a = MakeArchive({File("a"), File("b"), File("c")}, d);
  Recorder rec;
  rec.Bind(*a);
  std::vector<std::string> asked;
  a->SetOnConfirmProcessItem([&](TObject* Sender, TAbArchiveItem* Item, TAbProcessType T,
                                 bool& Confirm) {
    EXPECT_EQ(Sender, a.get());
    EXPECT_EQ(T, ptExtract);
    EXPECT_TRUE(Confirm);  // default
    asked.push_back(UnicodeToUTF8(Item->GetFileName()));
    Confirm = Item->GetFileName() != u"b";
  });
  a->ExtractFiles(u"*.*");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(testsupport::ListFiles(d.Path()), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(rec.Failures.empty());
  EXPECT_EQ(rec.Progress, (std::vector<int>{33, 66, 100, 100}));  // refused entries count too
}

// The handler gets the target name by reference and may refuse it or change it. Stripping the
// folders makes both entries aim at the same file, whichever slash they use.
TEST(AbArchiveExtract, OverwriteConfirmation) {
  // Without eoRestorePath both entries go to x.txt; the second one asks.
  struct Row {
    const char* Name;
    int Answer;  // 0 keep default, 1 refuse, 2 rename
    std::map<std::string, std::string> Files;
  } rows[] = {
      {"default yes", 0, {{"x.txt", "second"}}},
      {"refused", 1, {{"x.txt", "first"}}},
      {"renamed", 2, {{"x.txt", "first"}, {"y.txt", "second"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir d;
    auto a = MakeArchive({File("a/x.txt", "first"), File("b\\x.txt", "second")}, d, {eoCreateDirs});
    std::vector<std::string> asked;
    a->SetOnConfirmOverwrite([&](UnicodeString& Name, bool& Confirm) {
      EXPECT_TRUE(Confirm);
      asked.push_back(UnicodeToUTF8(Name));
      if (r.Answer == 1) Confirm = false;
      // The new name is a full path and is used as it is.
      if (r.Answer == 2) Name = d.U("y.txt");
    });
    a->ExtractFiles(u"*.*");
    // One question in each row: nothing is asked for the first entry, nor a second time for the
    // free name chosen in its place.
    EXPECT_EQ(asked, std::vector<std::string>{d / "x.txt"});
    std::map<std::string, std::string> files;
    for (const std::string& f : testsupport::ListFiles(d.Path()))
      files[f] = testsupport::ReadFileString(d / f);
    EXPECT_EQ(files, r.Files);
  }
}

TEST(AbArchiveExtract, PerEntryFailuresAreReportedAndTheLoopGoesOn) {
  TempDir d;
  // Exists before the run and has the same name as an entry that fails halfway, to tell "remove
  // what was written" apart from "remove what was there".
  testsupport::WriteFileString(d / "kept.txt", "user's file");
  FakeEntry crc = File("crc.txt"), create = File("create.txt"), partial = File("partial.txt"),
            other = File("other.txt"), kept = File("kept.txt", "new");
  crc.Fail = FakeEntry::CrcError;
  create.Fail = FakeEntry::CreateError;
  partial.Fail = FakeEntry::PartialThenCrc;
  other.Fail = FakeEntry::Other;
  kept.Fail = FakeEntry::PartialThenCrc;
  auto a = MakeArchive({File("first"), crc, create, partial, other, kept, File("last")}, d);
  Recorder rec;
  rec.Bind(*a);
  a->ExtractFiles(u"*.*");

  // The error class depends on the exception: engine errors carry their own code, a failed create
  // has its own class with code 0, and a foreign exception becomes ecOther with the text of what()
  // as its message.
  struct Expect {
    const char* Name;
    TAbErrorClass Class;
    int32_t Code;
    const char* Message;
  } expected[] = {
      {"crc.txt", ecRuzudozi, AbZipBadCRC, "Failed CRC Check"},
      {"create.txt", ecFileCreateError, 0, "cannot create"},
      {"partial.txt", ecRuzudozi, AbZipBadCRC, "Failed CRC Check"},
      {"other.txt", ecOther, 0, "std::exception"},
      {"kept.txt", ecRuzudozi, AbZipBadCRC, "Failed CRC Check"},
  };
  // Stops the test on a wrong count, since the loop below indexes Failures by the length of
  // expected.
  ASSERT_EQ(rec.Failures.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(rec.Failures[i].Name, expected[i].Name);
    EXPECT_EQ(rec.Failures[i].Type, ptExtract);
    EXPECT_EQ(rec.Failures[i].Class, expected[i].Class);
    EXPECT_EQ(rec.Failures[i].Code, expected[i].Code);
    EXPECT_EQ(rec.Failures[i].Message, expected[i].Message);
  }
  // The partial file is gone; a file that was there before is not removed by the loop.
  EXPECT_EQ(testsupport::ListFiles(d.Path()),
            (std::vector<std::string>{"first", "kept.txt", "last"}));
  // Seven entries give seven reports plus the closing one. Failed entries count as done.
  EXPECT_EQ(rec.Progress.size(), 8u);
  EXPECT_EQ(a->GetCurrentItem()->GetFileName(), u"last");
  EXPECT_EQ(a->GetLastItemErrorMessage(), u"");  // the last entry succeeded
}

// Shows how the two options combine. Without eoRestorePath there are no folders to make, so
// eoCreateDirs makes no difference; with it, a missing folder is either created or ends the run.
TEST(AbArchiveExtract, DirectoryHandlingByOptions) {
  struct Row {
    const char* Name;
    TAbExtractOptions Options;
    std::vector<std::string> Called;  // ExtractItemAt targets, relative to the base
    bool Throws;                      // EAbNoSuchDirectory out of the loop
    std::vector<std::string> Files;
  } rows[] = {
      // Without eoRestorePath the directory entry is skipped and the files flatten.
      {"none", {}, {"x.txt", "y"}, false, {"x.txt", "y"}},
      {"create dirs only", {eoCreateDirs}, {"x.txt", "y"}, false, {"x.txt", "y"}},
      // The folder of sub/x.txt is missing and may not be made.
      {"restore path only", {eoRestorePath}, {}, true, {}},
      {"both", {eoCreateDirs, eoRestorePath}, {"sub", "sub/x.txt", "sub/deep/y"}, false,
       {"sub/deep/y", "sub/x.txt"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir d;
    auto a = MakeArchive({Dir("sub/"), File("sub/x.txt"), File("sub/deep/y")}, d, r.Options);
    if (r.Throws) {
      // Leaves the loop instead of being reported for one entry, unlike the failures in the test
      // above. Called stays empty because the folder is checked before ExtractItemAt runs.
      EXPECT_THROW(a->ExtractFiles(u"*.*"), EAbNoSuchDirectory);
    } else {
      a->ExtractFiles(u"*.*");
    }
    std::vector<std::string> called;
    // Cuts off the base and the slash after it, so "<base>/sub/x.txt" is compared as "sub/x.txt".
    for (const std::string& n : a->Extracted) called.push_back(n.substr(d.Path().size() + 1));
    EXPECT_EQ(called, r.Called);
    EXPECT_EQ(testsupport::ListFiles(d.Path()), r.Files);
  }
}

TEST(AbArchiveExtract, HostileNamesAreSkippedSilently) {
  TempDir root;
  testsupport::MakeDirs(root / "base");
  std::vector<FakeEntry> entries;
  for (const char* n : {"../x1", "..\\x2", "a/../../x3", "/tmp/x4", "\\\\srv\\share\\x5",
                        "//srv/share/x6", "C:x7", "C:\\x8", ""})
    entries.push_back(File(n));
  // The explicit length carries the name past its NUL. Built from the bare literal it would be
  // just "ok", an ordinary name.
  entries.push_back(File(std::string("ok\0/../../x9", 13)));
  entries.push_back(File("fine.txt"));
  auto a = std::make_unique<TFakeArchive>(entries);
  a->Load();
  a->SetBaseDirectory(root.U("base"));
  a->SetExtractOptions({eoCreateDirs, eoRestorePath});
  Recorder rec;
  rec.Bind(*a);
  a->ExtractFiles(u"*.*");
  EXPECT_TRUE(rec.Failures.empty());
  // Refused names never reach ExtractItemAt, so it makes no difference what a format does with the
  // name it is given.
  EXPECT_EQ(a->Extracted, std::vector<std::string>{root / "base/fine.txt"});
  EXPECT_EQ(testsupport::ListFiles(root.Path()), std::vector<std::string>{"base/fine.txt"});
  // Skipped entries are counted like extracted ones: eleven entries give twelve reports.
  EXPECT_EQ(rec.Progress.size(), entries.size() + 1);
}

TEST(AbArchiveExtract, NoEntryIsWrittenThroughALink) {
  // Links on the way are refused wherever they lead, also one that replaced a folder this
  // extraction made.
  TempDir root;
  testsupport::MakeDirs(root / "base/inside");
  testsupport::MakeDirs(root / "outside");
  ASSERT_EQ(symlink((root / "outside").c_str(), (root / "base/escape").c_str()), 0);
  ASSERT_EQ(symlink("inside", (root / "base/inlink").c_str()), 0);
  auto a = std::make_unique<TFakeArchive>(std::vector<FakeEntry>{
      File("d/e/a.txt", "1"), File("inlink/b.txt"), File("escape/c.txt"), File("inlink/d.txt"),
      File("escape/deep/e.txt"), File("d/e/f.txt", "2")});
  a->Load();
  a->SetBaseDirectory(root.U("base"));
  a->SetExtractOptions({eoCreateDirs, eoRestorePath});
  a->ExtractFiles(u"*.*");
  // The links themselves are listed as they were and no entry was written below them, not even
  // through "inlink", whose target lies inside the base.
  EXPECT_EQ(testsupport::ListFiles(root / "base"),
            (std::vector<std::string>{"d/e/a.txt", "d/e/f.txt", "escape", "inlink"}));
  EXPECT_TRUE(testsupport::ListFiles(root / "outside").empty());

  // Swaps a folder made by the first run for a link out of the base, and redirects the inner link
  // too. What the first run learned about these folders no longer holds and must not be reused by
  // the next one.
  ASSERT_EQ(rename((root / "base/d/e").c_str(), (root / "base/d/old").c_str()), 0);
  ASSERT_EQ(symlink((root / "outside").c_str(), (root / "base/d/e").c_str()), 0);
  ASSERT_EQ(unlink((root / "base/inlink").c_str()), 0);
  ASSERT_EQ(symlink((root / "outside").c_str(), (root / "base/inlink").c_str()), 0);
  a->Extracted.clear();
  a->ExtractFiles(u"*.*");
  EXPECT_TRUE(a->Extracted.empty());
  // A single entry takes a different route from the loop. Entry 0 is "d/e/a.txt", whose folder is
  // now a link, so it has to be refused here as well.
  a->ExtractAt(0, {});
  EXPECT_TRUE(a->Extracted.empty());
  EXPECT_TRUE(testsupport::ListFiles(root / "outside").empty());
}

TEST(AbArchiveExtract, OverwriteIsAskedForNamesWrittenEarlierInTheLoop) {
  // The folder is made by the loop, so only what the loop wrote can be in it: the second x is
  // asked about, y is not, and a failed entry's removed file is not there to ask about.
  TempDir d;
  FakeEntry broken = File("new/z", "half");
  broken.Fail = FakeEntry::PartialThenCrc;
  auto a = MakeArchive({File("new/sub/x", "1"), File("new/y"), broken, File("new/sub/x", "2"),
                        File("new/z", "3"), File("new/SUB/x", "4")},
                       d);
  Recorder rec;
  rec.Bind(*a);
  std::vector<std::string> asked;
  a->SetOnConfirmOverwrite([&](UnicodeString& Name, bool&) { asked.push_back(UnicodeToUTF8(Name)); });
  a->ExtractFiles(u"*.*");
  // The second "new/z" finds its name free because the failed one left nothing, and "new/SUB/x"
  // goes to another folder where case matters. That leaves one question.
  EXPECT_EQ(asked, std::vector<std::string>{d / "new/sub/x"});
  // The default answer is yes, so the second entry replaced the first. A "4" here would mean that
  // the two spellings had been taken for the same folder.
  EXPECT_EQ(testsupport::ReadFileString(d / "new/sub/x"), "2");
  EXPECT_EQ(testsupport::ReadFileString(d / "new/z"), "3");
  EXPECT_EQ(rec.Failures.size(), 1u);
}

TEST(AbArchiveExtract, AFilePutInAFreshFolderMeanwhileIsAskedAboutNeverReplacedUnasked) {
  // Names the run did not write in a folder it made are not looked at before writing; one that
  // turns up meanwhile is found when the file is published, and asked about then.
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "replace" : "keep");
    TempDir d;
    FakeEntry planted = File("new/x", "ours");
    planted.PlantedMeanwhile = "theirs";
    // "new/a" comes first so that the folder is made by this run before the planted entry is
    // reached.
    auto a = MakeArchive({File("new/a"), planted, File("new/b")}, d);
    Recorder rec;
    rec.Bind(*a);
    std::vector<std::string> asked;
    a->SetOnConfirmOverwrite([&](UnicodeString& Name, bool& Confirm) {
      asked.push_back(UnicodeToUTF8(Name));
      Confirm = answer;
    });
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(asked, std::vector<std::string>{d / "new/x"});
    EXPECT_EQ(testsupport::ReadFileString(d / "new/x"), answer ? "ours" : "theirs");
    // Both answers leave the same three names, so a refused output leaves no temporary file behind
    // either.
    EXPECT_EQ(testsupport::ListFiles(d.Path()), (std::vector<std::string>{"new/a", "new/b", "new/x"}));
    // A refusal at the moment of publishing is a decision and not an error, so it must not show up
    // as a failed entry.
    EXPECT_TRUE(rec.Failures.empty());
  }
}

TEST(AbArchiveExtract, AFileWhereAFolderIsNeededFailsOnlyTheEntriesBelowIt) {
  TempDir d;
  auto a = MakeArchive({File("f", "keep"), File("f/x"), File("f/y/z"), File("g")}, d);
  Recorder rec;
  rec.Bind(*a);
  a->ExtractFiles(u"*.*");
  ASSERT_EQ(rec.Failures.size(), 2u);
  for (const auto& f : rec.Failures) {
    EXPECT_EQ(f.Class, ecInOutError);
    // The system's own error code is passed on, here because "f" is a file and cannot hold "x".
    EXPECT_EQ(f.Code, ENOTDIR);
    EXPECT_NE(f.Message.find("Not a directory"), std::string::npos) << f.Message;
  }
  EXPECT_EQ(rec.Failures[0].Name, "f/x");
  // "g" comes after both failures and is still extracted, and "f" was not replaced to make room
  // for a folder.
  EXPECT_EQ(testsupport::ListFiles(d.Path()), (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(testsupport::ReadFileString(d / "f"), "keep");
}

TEST(AbArchiveExtract, LoopEndIsToldOnceAlsoAfterAnAbort) {
  TempDir d;
  auto a = MakeArchive({File("a"), File("b"), File("c")}, d);
  a->ExtractFiles(u"*.*");
  EXPECT_EQ(a->LoopFinishedCalls, 1);
  EXPECT_EQ(a->InLoop, (std::vector<bool>{true, true, true}));

  Recorder rec;
  rec.AbortAfter = 0;
  rec.Bind(*a);
  EXPECT_THROW(a->ExtractFiles(u"*.*"), EAbUserAbort);
  EXPECT_EQ(a->LoopFinishedCalls, 2);
  // The abort position is counted from the start of Progress. With the earlier report still in it,
  // the next run would never hit position 0.
  rec.Progress.clear();
  // Untagged entries are passed over but still report progress, which is how a run that extracts
  // nothing can be aborted.
  EXPECT_THROW(a->ExtractTaggedItems(), EAbUserAbort);  // nothing tagged: still one loop
  EXPECT_EQ(a->LoopFinishedCalls, 3);

  a->InLoop.clear();
  a->ExtractAt(1, {});  // a single entry is no loop
  EXPECT_EQ(a->LoopFinishedCalls, 3);
  // A format can use InExtractLoop to decide whether to keep state from one entry to the next. For
  // a single entry it is false, as no ExtractLoopFinished call follows to clean up.
  EXPECT_EQ(a->InLoop, std::vector<bool>{false});

  auto empty = MakeArchive({}, d);
  empty->ExtractFiles(u"*.*");
  // With no entries the loop is never entered, so its end is not reported. Setup that this hook
  // undoes must therefore not happen before the first entry.
  EXPECT_EQ(empty->LoopFinishedCalls, 0);
}

TEST(AbArchiveExtract, SkippedNamesAreToldExceptTheBaseFolderItself) {
  TempDir root;
  testsupport::MakeDirs(root / "base");
  testsupport::MakeDirs(root / "outside");
  ASSERT_EQ(symlink((root / "outside").c_str(), (root / "base/escape").c_str()), 0);
  ASSERT_EQ(symlink(".", (root / "base/self").c_str()), 0);
  auto a = std::make_unique<TFakeArchive>(std::vector<FakeEntry>{
      Dir("./"), File("../x1"), File("/tmp/x2"), File("C:x3"), File("escape/x4"), Dir("self/"),
      File("self"), File("."), Dir("a/../"), Dir("../"), File("fine.txt")});
  a->Load();
  a->SetBaseDirectory(root.U("base"));
  a->SetExtractOptions({eoCreateDirs, eoRestorePath});
  Recorder rec;
  rec.Bind(*a);
  // Refused names in archive order. "./" and "a/../" are missing from the expected list: as
  // folders they resolve to the base itself, which needs no extraction and is no cause for a
  // warning.
  std::vector<std::string> told;
  a->SetOnUnsafeName([&](TObject* Sender, TAbArchiveItem* Item) {
    EXPECT_EQ(Sender, a.get());
    told.push_back(UnicodeToUTF8(Item->GetFileName()));
  });
  a->ExtractFiles(u"*.*");
  // A folder entry onto a link is refused; a file entry replaces the link itself.
  EXPECT_EQ(told, (std::vector<std::string>{"../x1", "/tmp/x2", "C:x3", "escape/x4", "self/", ".",
                                            "../"}));
  EXPECT_TRUE(rec.Failures.empty());
  EXPECT_EQ(a->Extracted, (std::vector<std::string>{root / "base/self", root / "base/fine.txt"}));
  EXPECT_TRUE(testsupport::ListFiles(root / "outside").empty());
}

TEST(AbArchiveExtract, MasksTagsAndSingleEntries) {
  TempDir d;
  auto a = MakeArchive({File("a.txt"), File("b.doc"), File("sub/c.txt"), Dir("sub/")}, d,
                       {eoCreateDirs, eoRestorePath});
  // The first mask list selects and the second excludes. "sub/c.txt" fits both, and the exclusion
  // wins.
  a->ExtractFilesEx(u"*.txt", u"sub/*");
  EXPECT_EQ(testsupport::ListFiles(d.Path()), std::vector<std::string>{"a.txt"});

  // Tagged extraction hands directory entries on whatever the options; the path step decides.
  a->SetExtractOptions({eoRestorePath});
  // Matches the directory entry "sub/", as the trailing slash is ignored. Since eoCreateDirs is
  // not set, the entry is dropped quietly and does not appear in Extracted.
  a->TagItems(u"sub");
  a->TagItems(u"b.doc");
  // Taking the tag off ignores case as tagging does; the next line puts it back by mask, so
  // "b.doc" ends up tagged.
  a->UnTagItems(u"B.DOC");
  a->TagItems(u"*.doc");
  a->Extracted.clear();
  a->ExtractTaggedItems();
  EXPECT_EQ(a->Extracted, std::vector<std::string>{d / "b.doc"});
  a->ClearTags();
  for (TAbArchiveItem* item : *a->GetItemList()) EXPECT_FALSE(item->GetTagged());

  // One entry under a caller's name, relative to the base or absolute.
  a->ExtractAt(0, u"renamed.txt");
  a->Extract(a->GetItem(1), d.U("other.doc"));
  EXPECT_TRUE(FileExists(d.U("renamed.txt")));
  EXPECT_TRUE(FileExists(d.U("other.doc")));
}

// Testing differs from extraction: there is no confirmation for each item, and the first failure
// ends the run as an exception and is not turned into a failure event.
TEST(AbArchiveExtract, TestTaggedItemsLetsFailuresThrough) {
  FakeEntry bad = File("bad");
  bad.Fail = FakeEntry::CrcError;
  TFakeArchive a({File("a"), bad, File("c")});
  a.Load();
  Recorder rec;
  rec.Bind(a);
  bool confirmAsked = false;
  a.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem*, TAbProcessType, bool&) {
    confirmAsked = true;
  });
  a.TagItems(u"a;c");
  a.TestTaggedItems();
  EXPECT_EQ(a.Tested, (std::vector<int32_t>{0, 2}));
  // The percentage is based on the whole archive, so the untagged "bad" counts although it was not
  // tested.
  EXPECT_EQ(rec.Progress, (std::vector<int>{33, 66, 100, 100}));
  EXPECT_FALSE(confirmAsked);
  a.TagItems(u"*");
  EXPECT_THROW(a.TestTaggedItems(), EAbZipBadCRC);
  // The current item is left on the one that failed, so a caller that catches the exception can
  // tell which it was.
  EXPECT_EQ(a.GetCurrentItem()->GetFileName(), u"bad");
}

TEST(AbArchiveExtract, ExtractToStream) {
  FakeEntry bad = File("bad");
  bad.Fail = FakeEntry::CrcError;
  TFakeArchive a({File("a", "hello"), bad});
  a.Load();
  Recorder rec;
  rec.Bind(a);
  TMemoryStream out;
  // An unknown name is neither an error nor an event, and the stream is left alone.
  a.ExtractToStream(u"missing", &out);
  a.ExtractToStream(u"A", &out);  // ASCII case ignored
  EXPECT_EQ(std::string(out.Data().begin(), out.Data().end()), "hello");
  // No exception leaves this call: as in the extraction loop, the error arrives through the
  // failure event.
  a.ExtractToStream(u"bad", &out);
  ASSERT_EQ(rec.Failures.size(), 1u);
  EXPECT_EQ(rec.Failures[0].Code, AbZipBadCRC);
  EXPECT_TRUE(rec.Progress.empty());  // no archive progress for a single stream
}

TEST(AbArchiveExtract, DecoderProgressGoesToTheCurrentItem) {
  TFakeArchive a({File("a")});
  a.Load();
  std::vector<std::pair<TAbArchiveItem*, int>> seen;
  a.SetOnArchiveItemProgress([&](TObject*, TAbArchiveItem* Item, uint8_t P, bool& Abort) {
    EXPECT_FALSE(Abort);
    seen.push_back({Item, P});
    Abort = P >= 50;
  });
  TMemoryStream out;
  a.ExtractToStream(u"a", &out);  // makes "a" the current item
  // Starts as true to show that the flag is reset before the handler sees it. A leftover value
  // would otherwise stop the operation.
  bool abort = true;
  a.GetOnProgress()(10, abort);
  EXPECT_FALSE(abort);
  a.DoInflateProgress(20);
  // The handler asks for an abort from 50 upwards. Through these methods that becomes an
  // exception, whereas the callback above hands the flag back to its caller.
  EXPECT_THROW(a.DoInflateProgress(50), EAbAbortProgress);
  EXPECT_THROW(a.DoDeflateProgress(60), EAbAbortProgress);
  // The reports are 10, 20, 50 and 60. Those that end in an exception were passed to the handler
  // first.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, a.GetItem(0));
  EXPECT_EQ(seen[1].second, 20);
  UnicodeString name;
  bool ab = false;
  // The fake format supplies no further media and no handler is set, so the base class refuses the
  // request.
  EXPECT_THROW(a.DoSpanningMediaRequest(&a, 1, name, ab), EAbSpanningNotSupported);
}

// ---------------------------------------------------------------------------------------------
// The log

std::u16string ReadUtf16Le(const std::string& Path) {
  std::vector<uint8_t> b = testsupport::ReadFileBytes(Path);
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  return s;
}

TEST(AbArchiveLog, LinesInUtf16LittleEndian) {
  TempDir d;
  // Longer text than a fresh file would begin with. If the file were not emptied, the rest of it
  // would show up as extra or broken lines.
  testsupport::WriteFileString(d / "log.txt", "old contents to be truncated, long enough");
  auto a = MakeArchive({File("caf\xc3\xa9.txt"), File("b")}, d);
  a->SetOnConfirmProcessItem([](TObject*, TAbArchiveItem* Item, TAbProcessType, bool& Confirm) {
    Confirm = Item->GetFileName() != u"b";  // refused entries are not logged
  });
  a->SetLogFile(d.U("log.txt"));
  // Setting the name does not start logging. The file is opened, and its old contents lost, when
  // logging is switched on.
  EXPECT_FALSE(a->GetLogging());
  a->SetLogging(true);
  a->ExtractFiles(u"*.*");
  // Has to come before the file is read, as the last lines are certain to be on disk only after it
  // is closed.
  a->SetLogging(false);  // closes the file

  std::vector<uint8_t> raw = testsupport::ReadFileBytes(d / "log.txt");
  ASSERT_GE(raw.size(), 2u);
  EXPECT_NE(raw[0], 0xFF);  // no byte-order mark
  std::u16string text = ReadUtf16Le(d / "log.txt");
  std::vector<std::u16string> lines;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find(u"\r\n", p);
    // Ends the test and not just this check: going on with npos would wrap p around to 1 and the
    // loop might never finish.
    ASSERT_NE(e, std::u16string::npos) << "every line ends in CR LF";
    lines.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(lines[0].rfind(u"fake.arc logging ", 0), 0u);
  EXPECT_EQ(lines[1].rfind(u"caf\u00e9.txt extracted ", 0), 0u);
  EXPECT_GT(lines[1].size(), std::u16string(u"caf\u00e9.txt extracted ").size());  // a date
}

TEST(AbArchiveLog, CreationFailureIsOneEngineError) {
  TempDir d;
  TFakeArchive a({});
  a.SetLogFile(d.U("missing/log.txt"));
  try {
    a.SetLogging(true);
    FAIL() << "no exception";
  } catch (const EAbException& e) {
    // Whatever the system reported is replaced by one fixed message with code 0, so callers have a
    // single error to handle.
    EXPECT_EQ(e.Message, u"Error creating Log File");
    EXPECT_EQ(e.ErrorCode, 0);
  }
  // Without a file name nothing is opened.
  TFakeArchive b({});
  EXPECT_NO_THROW(b.SetLogging(true));
}

// ---------------------------------------------------------------------------------------------
// Names for storing

TEST(AbArchive, FixName) {
  struct Row {
    TAbStoreOptions Options;
    const char* In;
    const char* Out;
  } rows[] = {
      {{}, "/abs/x.txt", "abs/x.txt"},
      {{}, "rel/x.txt", "rel/x.txt"},
      {{soStripDrive}, "C:/dir/x.txt", "dir/x.txt"},
      {{soStripPath}, "dir/x.txt", "x.txt"},
      {{soRemoveDots}, "../../x.txt", "x.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.In);
    TFakeArchive a({});
    a.SetStoreOptions(r.Options);
    EXPECT_EQ(UnicodeToUTF8(a.FixName(UTF8ToUnicode(r.In))), r.Out);
  }
}

}  // namespace
