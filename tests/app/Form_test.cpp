// The window's command through a fake toolkit: target folders, the property order of each
// branch, the bar, the cursor and the failure box.
#include <gtest/gtest.h>

#include "AbUtils.h"
#include "TestSupport.h"
#include "Unit1.h"

using namespace testsupport;

namespace {

class TFakeToolkit : public IToolkit {
public:
  explicit TFakeToolkit(std::string ExeDir) : FExeDir(std::move(ExeDir)) {}

  bool RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) override {
    Calls.push_back("dialog");
    LastFilter = Filter;
    if (Chosen.empty()) return false;
    FileName = UTF8ToUnicode(Chosen);
    return true;
  }
  UnicodeString ExeFileName() override { return UTF8ToUnicode(FExeDir + "/ruzudozi-window"); }
  UnicodeString TempPath() override { return SystemTempPath(); }
  void ForceDirectories(const UnicodeString& Dir) override {
    Calls.push_back("mkdir " + UnicodeToUTF8(Dir));
    CreateDirectoryPath(Dir);
  }
  void SetBusyCursor(bool Busy) override { Calls.push_back(Busy ? "busy" : "idle"); }
  void SetProgress(int Position) override { Progress.push_back(Position); }
  void ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) override {
    Boxes.push_back(UnicodeToUTF8(Caption) + ": " + UnicodeToUTF8(Text));
  }

  std::string Chosen;
  UnicodeString LastFilter;
  std::vector<std::string> Calls;
  std::vector<int> Progress;
  std::vector<std::string> Boxes;

private:
  std::string FExeDir;
};

struct FormFixture : ::testing::Test {
  TempDir Exe, In;
  TFakeToolkit Kit{Exe.Path()};
  TForm1 Form{Kit};

  void Choose(const std::string& Path) {
    Kit.Chosen = Path;
    Kit.Calls.clear();
    Kit.Progress.clear();
    Kit.Boxes.clear();
  }
  std::string Target(const std::string& Name) { return Exe / ("Temp/" + Name); }
};

void MakeTree(const std::string& Root) {
  WriteFileString(Root + "/a.txt", "alpha\n");
  WriteFileString(Root + "/sub/b.txt", SampleText(5000));
  WriteFileString(Root + "/sub/deeper/c.bin", std::string(300, 'c'));
  WriteFileString(Root + "/d.txt", "delta\n");
}

}  // namespace

TEST_F(FormFixture, CancelDoesNothing) {
  Choose("");
  Form.Button1Click();
  EXPECT_EQ(Kit.Calls, std::vector<std::string>{"dialog"});
  EXPECT_TRUE(Kit.Progress.empty());
  EXPECT_EQ(Kit.LastFilter, u"|*.gz;*.bz2;*.tar;*.zip|");
  EXPECT_EQ(Form.AbUnZipper1().GetArchive(), nullptr);
}

TEST(FormPaths, TargetFolderIsTheNameWithoutItsLastExtension) {
  struct Row { const char16_t* Archive; const char16_t* Target; } rows[] = {
      {u"/in/data.zip", u"/app/Temp/data"},
      {u"/in/pack.tar.gz", u"/app/Temp/pack.tar"},
      {u"/in/noext", u"/app/Temp/noext"},
      {u"/in/x.TaR", u"/app/Temp/x"},
  };
  for (auto& r : rows) EXPECT_EQ(TForm1::TargetDirFor(u"/app/Temp", r.Archive), r.Target);
}

TEST(FormPaths, UnwritableProgramFolderFallsBackToTheUserDataFolder) {
  EXPECT_EQ(TForm1::OutputBase(u"/proc/self/ruzudozi-window"), UserDataFolder() + u"ruzudozi/Temp");
  TempDir t;
  EXPECT_EQ(TForm1::OutputBase(t.U("prog")), t.U("Temp"));
}

TEST_F(FormFixture, ZipIsExtractedBelowTempWithFoldersAndTheBarEndsAt100) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("zip -qr " + Quote(In / "data.zip") + " .", src.Path());
  Choose(In / "DATA.Zip");
  RunOk("mv " + Quote(In / "data.zip") + " " + Quote(In / "DATA.Zip"));
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(ReadFileString(Target("DATA/sub/b.txt")), SampleText(5000));
  EXPECT_EQ(ReadFileString(Target("DATA/sub/deeper/c.bin")), std::string(300, 'c'));
  ASSERT_GE(Kit.Progress.size(), 3u);
  EXPECT_EQ(Kit.Progress.front(), 0);
  EXPECT_EQ(Kit.Progress.back(), 100);
  EXPECT_EQ(Kit.Calls.front(), "dialog");
  EXPECT_EQ(Kit.Calls[1], "busy");
  EXPECT_EQ(Kit.Calls.back(), "idle");
}

TEST_F(FormFixture, TarKeepsFoldersAndGzipGivesOneEntry) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("tar -cf " + Quote(In / "pack.tar") + " a.txt sub", src.Path());
  Choose(In / "pack.tar");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(ReadFileString(Target("pack/sub/b.txt")), SampleText(5000));

  RunOk("gzip -k " + Quote(In / "pack.tar"));
  Choose(In / "pack.tar.gz");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  // Forced to plain gzip: the one entry is the tar itself, named after the file.
  EXPECT_EQ(ReadFileBytes(Target("pack.tar/pack.tar")), ReadFileBytes(In / "pack.tar"));

  // A ZIP after a forced type is detected again.
  RunOk("zip -q " + Quote(In / "z.zip") + " a.txt", src.Path());
  Choose(In / "z.zip");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(ReadFileString(Target("z/a.txt")), "alpha\n");
}

TEST_F(FormFixture, Bzip2GivesOneEntry) {
  WriteFileString(In / "report.txt", SampleText(20000, 3));
  RunOk("bzip2 -k " + Quote(In / "report.txt"));
  Choose(In / "report.txt.bz2");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(ReadFileString(Target("report.txt/report.txt")), SampleText(20000, 3));
}

TEST_F(FormFixture, FailuresShowTheBoxAndResetTheBar) {
  WriteFileString(In / "empty.zip", "");
  WriteFileString(In / "junk.zip", std::string(1000, 'j'));
  WriteFileString(In / "junk.tar", std::string(1000, 'j'));
  WriteFileString(In / "notes.xyz", "plain text, no archive");
  struct Row { std::string File; } rows[] = {{In / "missing.zip"}, {In / "empty.zip"}, {In / "junk.zip"},
                                             {In / "junk.tar"}, {In / "notes.xyz"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.File);
    Choose(r.File);
    Form.Button1Click();
    EXPECT_EQ(Kit.Boxes, std::vector<std::string>{"結果: 書庫展開・解凍失敗"});
    ASSERT_FALSE(Kit.Progress.empty());
    EXPECT_EQ(Kit.Progress.back(), 100);
    EXPECT_EQ(Kit.Calls.back(), "idle");
  }
}

TEST_F(FormFixture, OtherExtensionIsDetectedNotTheOldArchiveExtracted) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("tar -cf " + Quote(In / "notes.dat") + " a.txt", src.Path());
  RunOk("zip -q " + Quote(In / "first.zip") + " d.txt", src.Path());
  Choose(In / "first.zip");
  Form.Button1Click();
  Choose(In / "notes.dat");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(ReadFileString(Target("notes/a.txt")), "alpha\n");
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Target("notes/d.txt"))));
}

TEST_F(FormFixture, EntryFailuresShowNoBox) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("zip -q -P secret " + Quote(In / "locked.zip") + " a.txt d.txt", src.Path());
  Choose(In / "locked.zip");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(Kit.Progress.back(), 100);
  EXPECT_TRUE(ListFiles(Target("locked")).empty());
}

TEST_F(FormFixture, AnEntryThatCannotBePlacedIsSkippedWithoutTheBox) {
  // A tar holding a file "f" and then "f/x": the second has no folder to go to.
  TempDir src;
  WriteFileString(src / "f", "file");
  WriteFileString(src / "g/x", "x");
  WriteFileString(src / "h.txt", "after");
  RunOk("tar cf " + Quote(In / "clash.tar") + " f --transform=s,^g,f, g h.txt", src.Path());
  Choose(In / "clash.tar");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(Kit.Progress.back(), 100);
  EXPECT_EQ(ReadFileString(Target("clash") + "/f"), "file");
  EXPECT_EQ(ReadFileString(Target("clash") + "/h.txt"), "after");
}

TEST_F(FormFixture, TargetFolderThatCannotBeMadeShowsTheBox) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("zip -q " + Quote(In / "data.zip") + " a.txt", src.Path());
  WriteFileString(Exe / "Temp", "a file where the folder should be");
  Choose(In / "data.zip");
  Form.Button1Click();
  EXPECT_EQ(Kit.Boxes.size(), 1u);
  EXPECT_EQ(Kit.Progress.back(), 100);
  EXPECT_EQ(Kit.Calls.back(), "idle");
}

TEST_F(FormFixture, SecondRunOverwritesWithoutAsking) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("zip -q " + Quote(In / "data.zip") + " a.txt", src.Path());
  Choose(In / "data.zip");
  Form.Button1Click();
  WriteFileString(Target("data/a.txt"), "changed");
  Form.Button1Click();
  EXPECT_EQ(ReadFileString(Target("data/a.txt")), "alpha\n");
}
