// Split ZIP sets read as one stream: piece names, reading across pieces, renamed pieces, and the
// archive loading and extracting through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbSpanSt.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "Classes.h"
#include "TestSupport.h"

using testsupport::Quote;
using testsupport::RunOk;
using testsupport::TempDir;

namespace {

/// src/ with a file larger than a piece, so that entries cross piece boundaries.
void MakeSplitSet(const TempDir& T, const std::string& Options = "") {
  // Runs zip inside src so that entry names are relative to it, and leaves set.zip with its
  // earlier pieces beside src, in the root of T. Options goes into the zip command as it stands,
  // such as "-P right" for an encrypted set.
  testsupport::MakeDirs(T / "src/sub");
  const auto big = testsupport::RandomBytes(200000, 11);
  testsupport::WriteFileBytes(T / "src/big.bin", big.data(), big.size());
  testsupport::WriteFileString(T / "src/sub/small.txt", "small\n");
  testsupport::WriteFileString(T / "src/z.txt", testsupport::SampleText(30000));
  // Storing with -0 fixes the sizes: big.bin alone is 200000 bytes, more than three pieces of
  // 65536, so the set has at least four pieces.
  RunOk("zip -q -0 -r -s 64k " + Options + " ../set.zip .", T / "src");
}

// Returns one "name code" string for each reported item failure, so an empty result means that no
// entry was reported as failed.
std::vector<std::string> Extract(TAbZipArchive& A, const std::string& Out) {
  testsupport::MakeDirs(Out);
  std::vector<std::string> failures;
  A.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* I, TAbProcessType, TAbErrorClass, int32_t Code) {
    failures.push_back(UnicodeToUTF8(I->GetFileName()) + " " + std::to_string(Code));
  });
  A.SetBaseDirectory(UTF8ToUnicode(Out));
  A.SetExtractOptions({eoCreateDirs, eoRestorePath});
  A.ExtractFiles(u"*");
  return failures;
}

void ExpectSameTree(const std::string& Src, const std::string& Out) {
  const auto want = testsupport::ListFiles(Src);
  // A differing list ends only this helper, before files are compared that may not exist; the
  // calling test goes on.
  ASSERT_EQ(testsupport::ListFiles(Out), want);
  for (const std::string& f : want)
    EXPECT_TRUE(testsupport::ReadFileBytes(Src + "/" + f) == testsupport::ReadFileBytes(Out + "/" + f)) << f;
}

}  // namespace

TEST(AbSpanReadStream, PieceNames) {
  struct Row {
    const char16_t* Archive;
    uint32_t Index;
    const char16_t* Expected;
  };
  // Index counts from zero and the name from one, with at least two digits: 0 gives z01 and 99
  // gives z100. The extension's first letter keeps its case, and a name without an extension gets
  // digits alone.
  const Row rows[] = {{u"/d/data.zip", 0, u"/d/data.z01"},  {u"/d/data.zip", 9, u"/d/data.z10"},
                      {u"/d/data.zip", 99, u"/d/data.z100"}, {u"/d/data", 0, u"/d/data.01"},
                      {u"/d/data.", 1, u"/d/data.02"},       {u"/d/x.ZIP", 2, u"/d/x.Z03"}};
  for (const Row& r : rows) EXPECT_EQ(AbSplitImageName(r.Archive, r.Index), r.Expected);
}

TEST(AbSpanReadStream, ReadsAcrossPiecesAndRefusesRealSeeks) {
  TempDir t;
  testsupport::WriteFileString(t / "s.z01", "0123456789");
  testsupport::WriteFileString(t / "s.z02", "");
  testsupport::WriteFileString(t / "s.zip", "ABCDEF");
  auto last = std::make_unique<TFileStream>(t.U("s.zip"), fmOpenRead);
  // The 2 is the zero-based number of the last image, whose stream is passed in already open;
  // images 0 and 1 are s.z01 and s.z02.
  TAbSpanReadStream s(t.U("s.zip"), 2, std::move(last));
  EXPECT_TRUE(s.GetIsSplit());
  s.SeekImage(0, 4);
  EXPECT_EQ(s.GetPosition(), 4);
  char buf[32] = {};
  // Six bytes come from offset 4 of the first piece, none from the empty second and six from the
  // last.
  EXPECT_EQ(s.Read(buf, 32), 12) << "past the last piece: fewer bytes, no error";
  EXPECT_EQ(std::string(buf, 12), "456789ABCDEF");
  EXPECT_EQ(s.GetCurrentImage(), 2u);
  s.SeekImage(0, 8);
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "89AB");
  // The position counts within the current piece: "89" ended the first one, and "AB" puts the last
  // one at 2.
  EXPECT_EQ(s.Seek(0, soCurrent), 2);
  EXPECT_THROW(s.Seek(100, soBeginning), EAbException);
  EXPECT_THROW(s.Write(buf, 1), EAbException);
  EXPECT_THROW(s.SeekImage(3, 0), EAbZipInvalid);
  try {
    s.Seek(-10, soCurrent);
    FAIL();
  } catch (const EAbException& e) {
    EXPECT_EQ(e.Message, u"TAbSpanReadStream.Seek unsupported");
  }
}

TEST(AbSpanReadStream, MissingPieceOnAFixedDriveIsAMissingFile) {
  TempDir t;
  testsupport::WriteFileString(t / "s.zip", "x");
  // Constructing the stream succeeds without s.z01; the error comes only when SeekImage needs that
  // piece.
  TAbSpanReadStream s(t.U("s.zip"), 1, std::make_unique<TFileStream>(t.U("s.zip"), fmOpenRead));
  EXPECT_TRUE(s.GetIsSplit());
  EXPECT_THROW(s.SeekImage(0, 0), EFOpenError);
}

TEST(AbZipSplitSet, InfoZipSplitSetExtractsFromItsLastPiece) {
  TempDir t;
  MakeSplitSet(t);
  ASSERT_TRUE(FileExists(t.U("set.z01")));
  ASSERT_TRUE(FileExists(t.U("set.z02")));
  TAbZipArchive a(t.U("set.zip"), fmOpenRead | fmShareDenyNone);
  AbInstallZipExtractionHelpers(a);
  a.Load();
  EXPECT_TRUE(a.GetSpanned());
  // Disk numbers start at zero, so 3 stands for a set of four pieces.
  EXPECT_GE(a.GetInfo().GetDiskNumber(), 3u);
  EXPECT_TRUE(Extract(a, t / "out").empty());
  ExpectSameTree(t / "src", t / "out");
  a.TagItems(u"*");
  EXPECT_NO_THROW(a.TestTaggedItems());
}

TEST(AbZipSplitSet, RenamedPiecesThroughOnRequestImage) {
  TempDir t;
  MakeSplitSet(t);
  // Rename set.z01, set.z02 ... to part1.zip, part2.zip ...; the last piece keeps its name.
  std::vector<int32_t> asked;
  for (int i = 1; FileExists(t.U("set.z0" + std::to_string(i))); ++i)
    RunOk("mv set.z0" + std::to_string(i) + " part" + std::to_string(i) + ".zip", t.Path());
  TAbZipArchive a(t.U("set.zip"), fmOpenRead | fmShareDenyNone);
  AbInstallZipExtractionHelpers(a);
  a.SetOnRequestImage([&](TObject* Sender, int32_t ImageNumber, UnicodeString& ImageName, bool&) {
    EXPECT_EQ(Sender, &a);
    asked.push_back(ImageNumber);
    // Image numbers in this event count from one, unlike the index of AbSplitImageName. The last
    // piece was not renamed, so a request for it would be answered here with a file that doesn't
    // exist.
    ImageName = t.U("part" + std::to_string(ImageNumber) + ".zip");
  });
  a.Load();
  EXPECT_TRUE(Extract(a, t / "out").empty());
  ExpectSameTree(t / "src", t / "out");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 1);

  TAbZipArchive b(t.U("set.zip"), fmOpenRead | fmShareDenyNone);
  b.SetOnRequestImage([](TObject*, int32_t, UnicodeString&, bool& Abort) { Abort = true; });
  // Load itself must raise the abort, which shows that a piece is requested before any extraction
  // starts.
  EXPECT_THROW(b.Load(), EAbUserAbort);
}

TEST(AbZipSplitSet, WrongPasswordIsRetriedInsideAPiece) {
  TempDir t;
  // Only the src tree from this call is kept, as the command below deletes the set and builds it
  // anew. Traditional ZIP encryption has a short password check that a wrong password can pass by
  // chance, so one build is not enough to rely on a refusal.
  MakeSplitSet(t, "-P right");
  // The joined copy holds the pieces' encryption headers, for the check.
  testsupport::MakeUntilWrongRefused(
      "rm -f set.z* joined.zip && (cd src && zip -q -0 -r -s 64k -P right ../set.zip .) && zip -q -s 0 set.zip --out joined.zip",
      "joined.zip", {"wrong"}, t.Path());
  TAbZipArchive a(t.U("set.zip"), fmOpenRead | fmShareDenyNone);
  AbInstallZipExtractionHelpers(a);
  a.SetPassword("wrong");
  int asked = 0;
  a.SetOnNeedPassword([&](TObject*, AnsiString& P) {
    ++asked;
    P = "right";
  });
  a.Load();
  EXPECT_TRUE(Extract(a, t / "out").empty());
  ExpectSameTree(t / "src", t / "out");
  // The set holds three encrypted files, yet one question is enough: the corrected password must
  // carry over to the entries that follow.
  EXPECT_EQ(asked, 1);
}
