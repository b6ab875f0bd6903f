// The bzip2 archive: entry naming, both views over files made by bzip2, lbzip2 and tar,
// recognition, testing, and what a failed extraction leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "AbBzip2.h"
#include "AbBzip2Typ.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// A small tree packed by GNU tar and compressed by bzip2, plus the plain file's .bz2.
struct Fixture {
  TempDir dir;
  std::string text = SampleText(150000, 21);
  Fixture() {
    MakeDirs(dir / "src/sub/empty");
    WriteFileString(dir / "src/a.txt", "alpha\n");
    // The RandomBytes temporary lives until the end of the full expression, so the string has
    // copied its 70000 bytes before they are freed.
    WriteFileString(dir / "src/sub/b.bin", std::string(reinterpret_cast<const char*>(RandomBytes(70000, 3).data()), 70000));
    WriteFileString(dir / "src/c.txt", text);
    // With -C src the members are stored as a.txt, sub/... and c.txt, so they unpack straight
    // under the output directory without a src level.
    RunOk("tar -cf t.tar -C src a.txt sub c.txt", dir.Path());
    // -k keeps t.tar beside its compressed copy; the single-entry view is later compared with it
    // byte for byte.
    RunOk("bzip2 -k t.tar", dir.Path());
    WriteFileString(dir / "report.txt", text);
    RunOk("bzip2 -k report.txt", dir.Path());
  }
};

// What a failure handler saw: Class holds that of the latest failure and means nothing while Count
// is zero.
struct Failure {
  int Count = 0;
  TAbErrorClass Class = ecRuzudozi;
};

// The handler keeps a reference to F, so F must stay alive through every operation on A that can
// report a failure.
void Watch(TAbArchive& A, Failure& F) {
  A.SetOnProcessItemFailure([&F](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass C, int32_t) {
    ++F.Count;
    F.Class = C;
  });
}

// Opens an archive in one of two views: the tar's members when IsTar and AutoHandle are both true,
// otherwise one entry for the decompressed content. Both flags are set before Load, since the item
// list is built there. An empty Out leaves the base directory unset.
std::unique_ptr<TAbBzip2Archive> Open(const std::string& Path, bool IsTar, bool AutoHandle,
                                     const std::string& Out = "") {
  auto a = std::make_unique<TAbBzip2Archive>(UTF8ToUnicode(Path), fmOpenRead | fmShareDenyNone);
  a->SetIsBzippedTar(IsTar);
  a->SetTarAutoHandle(AutoHandle);
  if (!Out.empty()) a->SetBaseDirectory(UTF8ToUnicode(Out));
  // The tests create only the output directory itself; sub/b.bin needs its stored path restored
  // and the missing sub directory created.
  a->SetExtractOptions({eoCreateDirs, eoRestorePath});
  a->Load();
  return a;
}

TEST(AbBzip2Typ, EntryIsNamedAfterTheFile) {
  TempDir dir;
  std::vector<uint8_t> packed;
  {
    // One compressed file is written again under each name below, so only the file name can
    // account for a different entry name.
    WriteFileString(dir / "x", "content");
    RunOk("bzip2 -k x", dir.Path());
    packed = ReadFileBytes(dir / "x.bz2");
  }
  // The extension match ignores case but the stem keeps its own: ARCHIVE.TBZ2 becomes ARCHIVE.tar.
  // Removing .bz2 from a file called just that leaves nothing, hence "unknown".
  struct Row { const char* File; const char* Entry; } rows[] = {
      {"report.txt.bz2", "report.txt"}, {"archive.tbz", "archive.tar"}, {"ARCHIVE.TBZ2", "ARCHIVE.tar"},
      {"backup.tar.bz2", "backup.tar"}, {"noext", "noext"}, {".bz2", "unknown"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.File);
    WriteFileBytes(dir / r.File, packed.data(), packed.size());
    auto a = Open(dir / r.File, false, false);
    ASSERT_EQ(a->GetCount(), 1);
    EXPECT_EQ(UnicodeToUTF8(a->GetItem(0)->GetFileName()), r.Entry);
    EXPECT_EQ(UnicodeToUTF8(a->GetItem(0)->GetDiskFileName()), r.Entry);
  }
  // An archive over a stream with an empty name has no file name to derive the entry from. The
  // stream is also still at its end after the write, and Load must find the item regardless.
  TMemoryStream s;
  s.WriteBuffer(packed.data(), static_cast<int32_t>(packed.size()));
  TAbBzip2Archive nameless(&s, u"");
  nameless.Load();
  ASSERT_EQ(nameless.GetCount(), 1);
  EXPECT_EQ(nameless.GetItem(0)->GetFileName(), u"unknown");
}

TEST(AbBzip2Typ, EmptyFileLoadsNoItemsAndNoProgress) {
  TempDir dir;
  WriteFileString(dir / "e.bz2", "");
  auto a = std::make_unique<TAbBzip2Archive>(dir.U("e.bz2"), fmOpenRead);
  int progress = 0;
  // Set before Load, so that a progress call made during loading would be counted.
  a->SetOnArchiveProgress([&](TObject*, uint8_t, bool&) { ++progress; });
  a->Load();
  EXPECT_EQ(a->GetCount(), 0);
  EXPECT_EQ(progress, 0);
}

// Runs extraction by mask, by index, a test and extraction to a stream on one open archive; each
// has to decode from the start again, whatever the one before it consumed.
TEST(AbBzip2Typ, SingleEntryExtractsTheContentEveryTime) {
  Fixture f;
  MakeDirs(f.dir / "out");
  auto a = Open(f.dir / "report.txt.bz2", false, false, f.dir / "out");
  EXPECT_FALSE(a->GetSupportsEmptyFolders());
  a->ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(f.dir / "out/report.txt"), f.text);
  a->ExtractAt(0, f.dir.U("out/again.txt"));
  EXPECT_EQ(ReadFileString(f.dir / "out/again.txt"), f.text);
  a->TagItems(u"*");
  // There is no result to check: damaged content raises an exception, which would fail the test.
  a->TestTaggedItems();
  TMemoryStream m;
  a->ExtractToStream(u"report.txt", &m);
  EXPECT_EQ(std::string(m.Data().begin(), m.Data().end()), f.text);
}

TEST(AbBzip2Typ, BzippedTarInBothViews) {
  Fixture f;
  MakeDirs(f.dir / "out");
  {
    auto a = Open(f.dir / "t.tar.bz2", true, true, f.dir / "out");
    EXPECT_TRUE(a->GetSupportsEmptyFolders());
    // The tar holds a.txt, c.txt, sub/b.bin and directory entries for sub and sub/empty; the lower
    // bound leaves open how directories are counted.
    ASSERT_GE(a->GetCount(), 4);
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(ReadFileString(f.dir / "out/a.txt"), "alpha\n");
    EXPECT_EQ(ReadFileString(f.dir / "out/c.txt"), f.text);
    EXPECT_EQ(ReadFileBytes(f.dir / "out/sub/b.bin"), ReadFileBytes(f.dir / "src/sub/b.bin"));
    a->TagItems(u"*");
    a->TestTaggedItems();
  }
  {
    // Same file with AutoHandle off: the tar is not opened up but comes out whole, named t.tar.bz2
    // without its last extension.
    auto a = Open(f.dir / "t.tar.bz2", true, false, f.dir / "out");
    EXPECT_FALSE(a->GetSupportsEmptyFolders());
    ASSERT_EQ(a->GetCount(), 1);
    EXPECT_EQ(a->GetItem(0)->GetFileName(), u"t.tar");
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(ReadFileBytes(f.dir / "out/t.tar"), ReadFileBytes(f.dir / "t.tar"));
  }
}

TEST(AbBzip2Typ, ReloadDoesNotDuplicateEntries) {
  Fixture f;
  auto a = Open(f.dir / "t.tar.bz2", true, true);
  int32_t n = a->GetCount();
  a->Load();
  EXPECT_EQ(a->GetCount(), n);
  // Changing the view takes effect with the next Load, which must replace the member list by the
  // single entry rather than add to it.
  a->SetTarAutoHandle(false);
  a->Load();
  EXPECT_EQ(a->GetCount(), 1);
}

TEST(AbBzip2Typ, DetectBzip2Stream) {
  Fixture f;
  std::vector<uint8_t> text100;
  {
    WriteFileString(f.dir / "hundred", SampleText(100, 4));
    RunOk("bzip2 -k hundred", f.dir.Path());
    text100 = ReadFileBytes(f.dir / "hundred.bz2");
  }
  std::vector<uint8_t> digit0 = text100;
  // The fourth header byte is the block size digit, '1' to '9', so '0' makes the header invalid.
  digit0[3] = '0';
  std::vector<uint8_t> cut = ReadFileBytes(f.dir / "t.tar.bz2");
  // The tar contains 70000 random bytes that hardly compress, so 200 bytes end well inside the
  // first block. No content can be decoded to recognise the tar, and the answer falls back to
  // plain bzip2.
  cut.resize(200);
  RunOk("bzip2 < /dev/null > empty.bz2", f.dir.Path());
  // A stream starts with a four-byte header and a six-byte marker. "plain text" has a valid header
  // but no marker after it, and nine bytes are one short of both. Empty content goes straight to
  // the end marker and still counts as bzip2.
  struct Row {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TAbArchiveType Expect;
  } rows[] = {
      {"100 bytes of text", text100, atBzip2},
      {"bzipped tar", ReadFileBytes(f.dir / "t.tar.bz2"), atBzippedTar},
      {"fourth byte 0", digit0, atUnknown},
      {"plain text", {'B', 'Z', 'h', '9', 'n', 'o', 't', ' ', 'b', 'z', '2', '!'}, atUnknown},
      {"nine bytes", std::vector<uint8_t>(text100.begin(), text100.begin() + 9), atUnknown},
      {"empty content", ReadFileBytes(f.dir / "empty.bz2"), atBzip2},
      {"cut inside the first block", cut, atBzip2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TMemoryStream s;
    s.WriteBuffer(r.Bytes.data(), static_cast<int32_t>(r.Bytes.size()));
    // Starting at 5 shows two things: detection looks at the start of the stream wherever it
    // stands, and it puts the position back afterwards.
    s.SetPosition(5);
    EXPECT_EQ(DetectBzip2Stream(&s), r.Expect);
    EXPECT_EQ(s.GetPosition(), 5);
  }
}

// bzip2 -d decodes all streams of a file, as lbzip2, pbzip2 or cat make them; the Part's
// single-stream reading failed after the first.
TEST(AbBzip2Typ, ConcatenatedStreamsExtractWhole) {
  TempDir dir;
  std::string a = SampleText(40000, 5), b = SampleText(30000, 6);
  WriteFileString(dir / "a", a);
  WriteFileString(dir / "b", b);
  // Three streams in one file, the last made by lbzip2 from b again, so the expected content is a,
  // b and b: 100000 bytes.
  RunOk("bzip2 -k a b && lbzip2 -k -c b > b2.bz2 && cat a.bz2 b.bz2 b2.bz2 > both.bz2", dir.Path());
  MakeDirs(dir / "out");
  auto arc = Open(dir / "both.bz2", false, false, dir / "out");
  arc->ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(dir / "out/both"), a + b + b);
  arc->TagItems(u"*");
  arc->TestTaggedItems();
}

// A cut or damaged file is an item failure and leaves no partial file; the Part's silent
// short read extracted a truncated file as if it were whole.
TEST(AbBzip2Typ, DamagedContentFailsAndLeavesNothing) {
  Fixture f;
  std::vector<uint8_t> whole = ReadFileBytes(f.dir / "report.txt.bz2");
  // The end marker and stream CRC take about ten bytes, so losing twenty also cuts into the data
  // of the last block.
  std::vector<uint8_t> cut(whole.begin(), whole.end() - 20);
  std::vector<uint8_t> flipped = whole;
  flipped[whole.size() / 2] ^= 0x04;
  for (auto* bytes : {&cut, &flipped}) {
    // A fresh directory for each round, so a bad.txt left by the first could not be mistaken for
    // one from the second.
    TempDir out;
    WriteFileBytes(out / "bad.txt.bz2", bytes->data(), bytes->size());
    auto a = Open(out / "bad.txt.bz2", false, false, out.Path());
    Failure fail;
    Watch(*a, fail);
    a->ExtractFiles(u"*.*");
    // Extraction reports the error to the handler and returns, whereas testing the same item below
    // lets the decompression error through to the caller.
    EXPECT_EQ(fail.Count, 1);
    EXPECT_EQ(fail.Class, ecOther);
    EXPECT_FALSE(FileExists(out.U("bad.txt")));
    a->TagItems(u"*");
    EXPECT_THROW(a->TestTaggedItems(), EBZDecompressionError);
  }
}

TEST(AbBzip2Typ, TestOfNonBzip2DataIsInvalidGzip) {
  TempDir dir;
  WriteFileString(dir / "fake.bz2", "this is not compressed at all");
  auto a = Open(dir / "fake.bz2", false, false);
  // Load lists an entry without checking the content; the bad data shows only when the item is
  // tested.
  ASSERT_EQ(a->GetCount(), 1);
  a->TagItems(u"*");
  try {
    a->TestTaggedItems();
    FAIL();
  } catch (const EAbGzipInvalid& e) {
    EXPECT_EQ(e.Message, u"Invalid Gzip");
  }
}

TEST(AbBzip2Typ, SpanningRequestIsHarmless) {
  TMemoryStream s;
  TAbBzip2Archive a(&s, u"x.bz2");
  UnicodeString name;
  // Starts as true so that the final check proves the call cleared it.
  bool abort = true;
  a.DoSpanningMediaRequest(&a, 2, name, abort);
  EXPECT_FALSE(abort);
}

}  // namespace

// Detection decodes a small file whole and extraction takes that content over; a file changed
// since, or damaged, is decoded again and fails as it should.
TEST(AbBzip2Typ, DetectedContentIsHandedOnOnlyForTheSameFile) {
  Fixture f;
  const std::string path = f.dir / "report.txt.bz2";
  // The stream is closed on return, so whatever detection hands on has to outlive it and be
  // matched to the file itself.
  auto detect = [&] {
    TFileStream s(UTF8ToUnicode(path), fmOpenRead | fmShareDenyNone);
    return DetectBzip2Stream(&s);
  };
  // Returns the number of reported failures, 0 for success; each call opens the archive anew and
  // writes to its own name.
  auto extract = [&](const std::string& Name) {
    MakeDirs(f.dir / "out");
    auto a = Open(path, false, false, f.dir / "out");
    Failure fail;
    Watch(*a, fail);
    a->ExtractAt(0, f.dir.U("out/" + Name));
    return fail.Count;
  };
  ASSERT_EQ(detect(), atBzip2);
  EXPECT_EQ(extract("one.txt"), 0);
  EXPECT_EQ(ReadFileString(f.dir / "out/one.txt"), f.text);
  // The file rewritten after its detection.
  const std::string other = SampleText(150000, 22);
  WriteFileString(f.dir / "other.txt", other);
  RunOk("bzip2 -k other.txt", f.dir.Path());
  ASSERT_EQ(detect(), atBzip2);
  std::vector<uint8_t> b = ReadFileBytes(f.dir / "other.txt.bz2");
  // Replaces the file between detection and extraction. If the earlier content were still handed
  // on, two.txt would hold the text detected before.
  WriteFileBytes(path, b.data(), b.size());
  EXPECT_EQ(extract("two.txt"), 0);
  EXPECT_EQ(ReadFileString(f.dir / "out/two.txt"), other);
  // A broken block CRC past the first 64 KiB of content: detection still says bzip2, and the
  // extraction fails.
  b[10] ^= 0x01;
  // Byte 10 follows the four-byte header and six-byte marker and is the first of the block's CRC.
  // The block data stay intact, so the mismatch appears only when the whole block has been
  // decoded.
  WriteFileBytes(path, b.data(), b.size());
  EXPECT_EQ(detect(), atBzip2);
  EXPECT_EQ(extract("three.txt"), 1);
  EXPECT_FALSE(FileExists(f.dir.U("out/three.txt")));
}

// Detection keeps its answer for the file it read, for the next type of the detection order to
// ask, and only while the file is the same: one rewritten in place is read again.
TEST(AbBzip2Typ, DetectionFollowsARewrittenFile) {
  Fixture f;
  const std::vector<uint8_t> noise = RandomBytes(400000, 8);  // too large to hand its content on
  WriteFileBytes(f.dir / "noise", noise.data(), noise.size());
  RunOk("bzip2 -k noise", f.dir.Path());
  const std::string path = f.dir / "x.bz2";
  // Overwrites the same path, then asks twice on one stream: the second answer must equal the
  // first, whether kept or worked out again.
  auto detectAs = [&](const std::string& From) {
    const std::vector<uint8_t> b = ReadFileBytes(f.dir / From);
    WriteFileBytes(path, b.data(), b.size());
    TFileStream s(UTF8ToUnicode(path), fmOpenRead | fmShareDenyNone);
    const TAbArchiveType first = DetectBzip2Stream(&s);
    EXPECT_EQ(DetectBzip2Stream(&s), first);
    return first;
  };
  // The types alternate under one path, so an answer kept from the previous file would be wrong at
  // each following step.
  EXPECT_EQ(detectAs("noise.bz2"), atBzip2);
  EXPECT_EQ(detectAs("t.tar.bz2"), atBzippedTar);
  EXPECT_EQ(detectAs("noise.bz2"), atBzip2);
}
