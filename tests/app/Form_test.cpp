// The window's command through a fake toolkit: target folders, the property order of each
// branch, the bar, the cursor and the failure box; the password question and the folder shown
// after a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "AbUtils.h"
#include "TestSupport.h"
#include "Unit1.h"

using namespace testsupport;

namespace {

// Stands in for both the toolkit and the desktop and logs what the form asks of it, so tests can
// compare order as well as content. Cursor, folder and dialog calls share one list, Calls, which
// shows their order relative to each other; bar positions, boxes, questions and shown folders each
// have a list of their own.
class TFakeToolkit : public IToolkit, public IDesktop {
public:
  explicit TFakeToolkit(std::string ExeDir) : FExeDir(std::move(ExeDir)) {}

  bool RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) override {
    Calls.push_back("dialog");
    LastFilter = Filter;
    // An empty Chosen plays the user pressing Cancel: the result is false and FileName stays
    // untouched.
    if (Chosen.empty()) return false;
    FileName = UTF8ToUnicode(Chosen);
    return true;
  }
  // The program seems to sit in the test's temporary folder, which is writable and not a bin
  // folder, so the form puts its output in Temp below it, where Target looks.
  UnicodeString ExeFileName() override { return UTF8ToUnicode(FExeDir + "/ruzudozi-window"); }
  UnicodeString TempPath() override { return SystemTempPath(); }
  // Logs the request before carrying it out, so an attempt that fails is logged too. The folder
  // really is created, because the extraction that follows writes to disk.
  void ForceDirectories(const UnicodeString& Dir) override {
    Calls.push_back("mkdir " + UnicodeToUTF8(Dir));
    CreateDirectoryPath(Dir);
  }
  void SetBusyCursor(bool Busy) override { Calls.push_back(Busy ? "busy" : "idle"); }
  void SetProgress(int Position) override { Progress.push_back(Position); }
  void ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) override {
    Boxes.push_back(UnicodeToUTF8(Caption) + ": " + UnicodeToUTF8(Text));
  }

  bool AskPassword(const UnicodeString& ArchiveName, UnicodeString& Password) override {
    // Logged before an answer is looked up, so a cancelled question counts as asked.
    Asked.push_back(UnicodeToUTF8(ExtractFileName(ArchiveName)));
    // An empty list and a nullopt at the front both mean Cancel. The nullopt is not removed, so
    // later questions would be cancelled as well.
    if (Answers.empty() || !Answers.front()) return false;
    Password = *Answers.front();
    // Drops an answer only while another follows. With "wrong", "secret" the first question gets
    // "wrong" and all later ones "secret"; with "wrong" alone every question gets "wrong".
    if (Answers.size() > 1) Answers.erase(Answers.begin());
    return true;
  }
  void OpenFolder(const UnicodeString& Dir) override { Opened.push_back(UnicodeToUTF8(Dir)); }
  void SetButtonEnabled(bool) override {}
  std::vector<UnicodeString> CommandLineFiles() override { return {}; }

  std::string Chosen;
  // The password dialog's answers in turn (nullopt: Cancel); the last one repeats.
  std::vector<std::optional<UnicodeString>> Answers;
  std::vector<std::string> Asked;
  std::vector<std::string> Opened;
  UnicodeString LastFilter;
  std::vector<std::string> Calls;
  std::vector<int> Progress;
  std::vector<std::string> Boxes;

private:
  std::string FExeDir;
};

// Member order matters: Kit is built from the path of Exe, and Form from Kit, so each must be
// declared after what it uses. Form gets no desktop here, which means it has nobody to ask for a
// password.
struct FormFixture : ::testing::Test {
  TempDir Exe, In;
  TFakeToolkit Kit{Exe.Path()};
  TForm1 Form{Kit};

  // Sets the file the next dialog returns and empties three of the logs. Asked, Opened and Answers
  // are left alone, so a test that counts questions over several runs clears Asked itself, and
  // counts of Opened add up.
  void Choose(const std::string& Path) {
    Kit.Chosen = Path;
    Kit.Calls.clear();
    Kit.Progress.clear();
    Kit.Boxes.clear();
  }
  // Spells out the expected folder independently of the form's own path code: DATA.Zip should end
  // up in Temp/DATA below the program's folder.
  std::string Target(const std::string& Name) { return Exe / ("Temp/" + Name); }
};

// Files at three folder levels, so that a test can tell restored folders from flattened names.
// Tests that need less pack only some of them.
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
  // The dialog is the only call: no busy cursor and no folder may come before a file has been
  // chosen.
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
  // Only the last extension goes, in whatever case: pack.tar.gz gives pack.tar, x.TaR gives x, and
  // a name without a dot stays whole.
  for (auto& r : rows) EXPECT_EQ(TForm1::TargetDirFor(u"/app/Temp", r.Archive), r.Target);
}

TEST(FormPaths, OnlyABuildOrUnpackedFolderGetsTheOutputBesideTheProgram) {
  TempDir t;
  // This folder must exist and be writable; otherwise its row could pass merely because nothing
  // can be written there, and not because it is a bin folder.
  MakeDirs(t / "bin");
  MakeDirs(t / "build/app");
  const UnicodeString data = UserDataFolder() + u"ruzudozi/Temp";
  struct Row { const char* Why; UnicodeString Exe; UnicodeString Base; } rows[] = {
      {"unpacked folder", t.U("ruzudozi-window"), t.U("Temp")},
      {"build folder", t.U("build/app/ruzudozi-window"), t.U("build/app/Temp")},
      {"installed system-wide, even as root", u"/usr/bin/ruzudozi-window", data},
      {"a writable bin folder such as ~/.local/bin", t.U("bin/ruzudozi-window"), data},
      {"a folder it cannot write", u"/proc/self/ruzudozi-window", data},
      {"no folder at all", u"ruzudozi-window", data},
  };
  for (auto& r : rows) {
    // The /usr/bin row must hold for root too, who could write there, so write access alone cannot
    // decide. The /proc row is the opposite case: even root cannot create files in it.
    SCOPED_TRACE(r.Why);
    EXPECT_EQ(TForm1::OutputBase(r.Exe), r.Base);
  }
}

TEST(FormPaths, TheUserDataFolderFollowsXdgDataHome) {
  const char* old = getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. The pointer itself is
  // afterwards only tested for null, which tells a variable that was unset from one that was
  // empty.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(TForm1::OutputBase(u"/usr/bin/ruzudozi-window"), u"/srv/data/ruzudozi/Temp");
  // Restores the environment for the tests that run later in the same process; a variable that did
  // not exist is removed, not left as an empty string.
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST_F(FormFixture, ZipIsExtractedBelowTempWithFoldersAndTheBarEndsAt100) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("zip -qr " + Quote(In / "data.zip") + " .", src.Path());
  // Choose only stores the path, so the file may get this name on the next line, before the click.
  // The mixed-case extension checks that the type is recognised regardless of case.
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
  // The cursor turns busy only after the dialog has closed, and turning it back is the last call
  // of the run.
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

  // The -k keeps pack.tar beside the compressed file, since the extracted entry is compared with
  // it below.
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
  // A bzip2 stream stores no file name, so the entry's name has to come from the archive's:
  // report.txt.bz2 gives the folder report.txt and in it the file report.txt.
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
  // missing.zip is deliberately never written. The rows cover an absent file, an empty one, junk
  // under two known extensions and text under an unknown one.
  struct Row { std::string File; } rows[] = {{In / "missing.zip"}, {In / "empty.zip"}, {In / "junk.zip"},
                                             {In / "junk.tar"}, {In / "notes.xyz"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.File);
    Choose(r.File);
    Form.Button1Click();
    // Choose empties Boxes for each row, so this demands exactly one box per failure. One form
    // serves all rows, so a failed load must also leave it usable for the next.
    EXPECT_EQ(Kit.Boxes, std::vector<std::string>{"結果: 書庫展開・解凍失敗"});
    ASSERT_FALSE(Kit.Progress.empty());
    EXPECT_EQ(Kit.Progress.back(), 100);
    EXPECT_EQ(Kit.Calls.back(), "idle");
  }
}

TEST_F(FormFixture, OtherExtensionIsDetectedNotTheOldArchiveExtracted) {
  TempDir src;
  MakeTree(src.Path());
  // A real tar under an extension that names no type, so only its content can identify it.
  RunOk("tar -cf " + Quote(In / "notes.dat") + " a.txt", src.Path());
  RunOk("zip -q " + Quote(In / "first.zip") + " d.txt", src.Path());
  Choose(In / "first.zip");
  Form.Button1Click();
  Choose(In / "notes.dat");
  Form.Button1Click();
  EXPECT_TRUE(Kit.Boxes.empty());
  EXPECT_EQ(ReadFileString(Target("notes/a.txt")), "alpha\n");
  // d.txt exists only in first.zip. Finding it here would mean that the archive of the previous
  // run had been extracted again.
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Target("notes/d.txt"))));
}

TEST_F(FormFixture, EntryFailuresShowNoBox) {
  TempDir src;
  MakeTree(src.Path());
  // Made again until the window's own password fails the check byte: one time in 256 it passes,
  // and the entry is decoded with it and kept on its CRC error, as designed.
  MakeUntilWrongRefused("rm -f " + Quote(In / "locked.zip") + "; zip -q -P secret " + Quote(In / "locked.zip") +
                            " a.txt d.txt",
                        In / "locked.zip", {"a"}, src.Path());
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
  // The file system cannot hold a file f and a folder f side by side, so the folder is called g on
  // disk and the transform renames it inside the tar. h.txt comes last to show that extraction
  // goes on after the clash.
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
  // A plain file named Temp blocks the folder. The failure comes from creating the target, not
  // from the archive, yet must end the same way: one box, the bar at 100 and the cursor restored.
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
  // Chosen still holds the path, so this click repeats the run on the same archive.
  Form.Button1Click();
  EXPECT_EQ(ReadFileString(Target("data/a.txt")), "alpha\n");
}

namespace {

// Adds a second form with the same toolkit that also gets it as desktop and can therefore ask for
// passwords. Both forms write to the same logs, so a test should look at one form's run at a time.
struct PasswordFixture : FormFixture {
  TForm1 Asking{Kit, TForm1::DefaultPassword(), &Kit};

  // plain.txt, then two entries encrypted with Password, then after.txt.
  void MakeLocked(const std::string& Name, const std::string& Password) {
    TempDir src;
    WriteFileString(src / "plain.txt", "plain\n");
    WriteFileString(src / "one.txt", SampleText(3000, 1));
    WriteFileString(src / "two.txt", SampleText(3000, 2));
    WriteFileString(src / "after.txt", "after\n");
    const std::string zip = Quote(In / Name);
    // Zip encrypts whatever a call with -P adds, so three calls are needed to put encrypted
    // entries between plain ones. Traditional ZIP encryption checks a password by a single byte,
    // so about one wrong password in 256 passes; the archive must refuse "a" and "wrong", or the
    // question counts would vary. The leading rm lets the command be repeated.
    MakeUntilWrongRefused("rm -f " + zip + "; zip -q " + zip + " plain.txt && zip -q -P " + Quote(Password) + " " + zip +
                              " one.txt two.txt && zip -q " + zip + " after.txt",
                          In / Name, {"a", "wrong"}, src.Path());
  }
};

}  // namespace

TEST_F(PasswordFixture, AskedWhenTheSetPasswordFailsAndKeptForTheRestOfTheArchive) {
  MakeLocked("locked.zip", "secret");
  Kit.Answers = {u"wrong", u"secret"};
  Choose(In / "locked.zip");
  Asking.Button1Click();
  // One entry's retries: the set password, then "wrong", then "secret"; the second entry opens
  // with the kept password without a question.
  EXPECT_EQ(Kit.Asked, (std::vector<std::string>{"locked.zip", "locked.zip"}));
  EXPECT_EQ(ReadFileString(Target("locked/one.txt")), SampleText(3000, 1));
  EXPECT_EQ(ReadFileString(Target("locked/two.txt")), SampleText(3000, 2));
  EXPECT_EQ(ReadFileString(Target("locked/after.txt")), "after\n");
  EXPECT_TRUE(Kit.Boxes.empty());

  // The next archive starts again from the set password.
  MakeLocked("again.zip", "secret");
  Kit.Answers = {u"secret"};
  Kit.Asked.clear();
  Choose(In / "again.zip");
  Asking.Button1Click();
  // Exactly one question: none would mean the password kept for locked.zip had leaked into this
  // archive, two that it was not kept for the second entry.
  EXPECT_EQ(Kit.Asked.size(), 1u);
  EXPECT_EQ(ReadFileString(Target("again/two.txt")), SampleText(3000, 2));
}

TEST_F(PasswordFixture, WrongAnswersEndAtTheRetriesOfEachEntryAndCancelStopsAsking) {
  // Two entries are encrypted, so three wrong answers for each make 6 questions. The empty string
  // differs from nullopt: the dialog then reports success with an empty password, and the form
  // itself must treat that as Cancel. As the rows share one form, the last also shows that a
  // Cancel does not outlast its archive.
  struct Row {
    const char* Why;
    std::vector<std::optional<UnicodeString>> Answers;
    size_t Questions;
  } rows[] = {
      {"always wrong: three questions per encrypted entry", {u"wrong"}, 6},
      {"Cancel: no more questions for this archive", {std::nullopt}, 1},
      {"an empty answer counts as Cancel", {u""}, 1},
  };
  MakeLocked("locked.zip", "secret");
  for (auto& r : rows) {
    SCOPED_TRACE(r.Why);
    // Removes the previous row's output, so the listing below shows only what this run extracted.
    RunOk("rm -rf " + Quote(Target("locked")));
    Kit.Answers = r.Answers;
    Kit.Asked.clear();
    Choose(In / "locked.zip");
    Asking.Button1Click();
    EXPECT_EQ(Kit.Asked.size(), r.Questions);
    // The encrypted entries are skipped quietly, the others extracted.
    EXPECT_EQ(ListFiles(Target("locked")), (std::vector<std::string>{"after.txt", "plain.txt"}));
    EXPECT_TRUE(Kit.Boxes.empty());
    EXPECT_EQ(Kit.Progress.back(), 100);
  }
}

TEST_F(PasswordFixture, ATypedPasswordOutsideAsciiIsTriedAsLinuxToolsStoreIt) {
  // The shell passes the password as UTF-8, where ä takes the two bytes C3 A4; in code page 1252
  // it is the single byte E4. One question is enough only if the typed text is also tried as
  // UTF-8.
  MakeLocked("umlaut.zip", "pässwörd");
  Kit.Answers = {u"pässwörd"};
  Choose(In / "umlaut.zip");
  Asking.Button1Click();
  EXPECT_EQ(Kit.Asked.size(), 1u);
  EXPECT_EQ(ReadFileString(Target("umlaut/one.txt")), SampleText(3000, 1));
}

TEST_F(PasswordFixture, WithoutADesktopNothingIsAsked) {
  MakeLocked("locked.zip", "secret");
  Kit.Answers = {u"secret"};
  Choose(In / "locked.zip");
  // Form, not Asking: the right answer is ready in Kit, but without a desktop it must never be
  // fetched.
  Form.Button1Click();
  EXPECT_TRUE(Kit.Asked.empty());
  EXPECT_EQ(ListFiles(Target("locked")), (std::vector<std::string>{"after.txt", "plain.txt"}));
}

TEST(FormOpenFolder, OffForTheButtonAndOnForOpenedFilesUnlessSet) {
  struct Row { std::optional<bool> Setting; TRunOrigin Origin; bool Opens; } rows[] = {
      {std::nullopt, TRunOrigin::Button, false}, {std::nullopt, TRunOrigin::Files, true},
      {true, TRunOrigin::Button, true},          {true, TRunOrigin::Files, true},
      {false, TRunOrigin::Button, false},        {false, TRunOrigin::Files, false},
  };
  // An explicit setting wins for both origins; only when it is unset does the origin decide.
  for (auto& r : rows) EXPECT_EQ(TForm1::OpensFolder(r.Setting, r.Origin), r.Opens);
}

TEST_F(PasswordFixture, AnOpenedFileIsExtractedAsIfChosenAndItsFolderShownWhenItWorked) {
  TempDir src;
  MakeTree(src.Path());
  RunOk("zip -q " + Quote(In / "data.zip") + " a.txt", src.Path());
  WriteFileString(In / "junk.zip", std::string(100, 'j'));
  // The dialog would now answer Cancel, so the extraction below can succeed only by using the path
  // it is given. The logs are emptied too, for the exact comparison of Calls.
  Choose("");
  Asking.ExtractFile(UTF8ToUnicode(In / "data.zip"), TRunOrigin::Files);
  EXPECT_EQ(ReadFileString(Target("data/a.txt")), "alpha\n");
  EXPECT_EQ(Kit.Opened, std::vector<std::string>{Target("data")});
  EXPECT_EQ(Kit.Calls, (std::vector<std::string>{"busy", "mkdir " + Target("data"), "idle"}));

  Asking.ExtractFile(UTF8ToUnicode(In / "junk.zip"), TRunOrigin::Files);
  EXPECT_EQ(Kit.Boxes, std::vector<std::string>{"結果: 書庫展開・解凍失敗"});
  // Opened is not cleared between runs, so an unchanged count of 1 means that the failed run
  // showed no folder.
  EXPECT_EQ(Kit.Opened.size(), 1u);

  // The button's run shows nothing unless the setting says so.
  Choose(In / "data.zip");
  Asking.Button1Click();
  EXPECT_EQ(Kit.Opened.size(), 1u);
  Asking.SetOpenFolder(true);
  Asking.Button1Click();
  EXPECT_EQ(Kit.Opened.size(), 2u);
}
