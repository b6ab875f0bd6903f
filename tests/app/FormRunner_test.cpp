// The command on its worker, through a fake window whose thread counts its frames: the window
// keeps painting during a long run, the bar gets the designed values in order, the button is
// off during a run, opened and dropped files queue up, and closing stops after an entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "AbUtils.h"
#include "FormRunner.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// The window: every toolkit operation is checked to come on the window's thread; the thread's
// loop (Loop) runs the handed-over tasks and paints one frame per turn.
class TFakeWindow : public IToolkit, public IDesktop, public IWindowThread {
public:
  explicit TFakeWindow(std::string ExeDir) : FExeDir(std::move(ExeDir)) {}

  bool RunOpenDialog(const UnicodeString&, UnicodeString& FileName) override {
    OnWindowThread();
    ++Dialogs;
    if (OnDialog) OnDialog();
    if (Chosen.empty()) return false;
    FileName = UTF8ToUnicode(Chosen);
    return true;
  }
  UnicodeString ExeFileName() override { OnWindowThread(); return UTF8ToUnicode(FExeDir + "/ruzudozi-window"); }
  UnicodeString TempPath() override { OnWindowThread(); return SystemTempPath(); }
  void ForceDirectories(const UnicodeString& Dir) override {
    OnWindowThread();
    Folders.push_back(UnicodeToUTF8(ExtractFileName(Dir)));
    CreateDirectoryPath(Dir);
  }
  void SetBusyCursor(bool) override { OnWindowThread(); }
  void SetProgress(int Position) override {
    OnWindowThread();
    Progress.push_back(Position);
    FramesAtProgress.push_back(Frames);
    if (OnProgress) OnProgress(Position);
  }
  void ShowErrorBox(const UnicodeString& Text, const UnicodeString&) override {
    OnWindowThread();
    Boxes.push_back(UnicodeToUTF8(Text));
  }
  bool AskPassword(const UnicodeString&, UnicodeString& Password) override {
    OnWindowThread();
    ++Questions;
    if (OnPassword) OnPassword();
    Password = Answer;
    return !Answer.empty();
  }
  void OpenFolder(const UnicodeString& Dir) override { OnWindowThread(); Opened.push_back(UnicodeToUTF8(Dir)); }
  void SetButtonEnabled(bool Enabled) override { OnWindowThread(); Button.push_back(Enabled); }
  std::vector<UnicodeString> CommandLineFiles() override { OnWindowThread(); return CommandLine; }

  void WakeWindowThread() override {
    std::lock_guard<std::mutex> lock(FMutex);
    FWoken = true;
    FWake.notify_one();
  }

  /// The window thread's message loop, until the runner is idle: a frame every turn, a turn at
  /// least every millisecond.
  void Loop(TFormRunner& Runner) {
    while (Runner.Busy()) {
      {
        std::unique_lock<std::mutex> lock(FMutex);
        FWake.wait_for(lock, std::chrono::milliseconds(1), [this] { return FWoken; });
        FWoken = false;
      }
      Runner.RunWindowTasks();
      ++Frames;
    }
  }

  std::string Chosen;
  UnicodeString Answer;
  std::vector<UnicodeString> CommandLine;
  std::function<void()> OnDialog, OnPassword;
  std::function<void(int)> OnProgress;
  int Dialogs = 0, Questions = 0, Frames = 0;
  std::vector<int> Progress, FramesAtProgress;
  std::vector<std::string> Folders, Boxes, Opened;
  std::vector<bool> Button;
  bool OffThread = false;

private:
  void OnWindowThread() {
    if (std::this_thread::get_id() != FWindowThread) OffThread = true;
  }

  std::string FExeDir;
  std::thread::id FWindowThread = std::this_thread::get_id();
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FWoken = false;
};

struct RunnerFixture : ::testing::Test {
  TempDir Exe, In, Src;
  TFakeWindow Window{Exe.Path()};
  TFormRunner Runner{Window, Window, Window};

  std::string Target(const std::string& Name) { return Exe / ("Temp/" + Name); }
  void TearDown() override { EXPECT_FALSE(Window.OffThread) << "a toolkit operation ran on the worker"; }
};

}  // namespace

TEST_F(RunnerFixture, TheWindowPaintsWhileALargeBzip2IsDecompressed) {
  WriteFileString(Src / "big.txt", SampleText(8 << 20, 7));
  RunOk("bzip2 -1 " + Quote(Src / "big.txt"));
  Window.CommandLine = {Src.U("big.txt.bz2")};
  Runner.OpenCommandLineFiles();
  Window.Loop(Runner);
  EXPECT_EQ(ReadFileString(Target("big.txt/big.txt")), SampleText(8 << 20, 7));
  // 0, then 100 once the file is decompressed at load, and 100 while its entry is written.
  EXPECT_EQ(Window.Progress.front(), 0);
  EXPECT_TRUE(std::all_of(Window.Progress.begin() + 1, Window.Progress.end(), [](int p) { return p == 100; }));
  // The window's clock went on between the load's report and the next: frames were painted
  // while the worker decompressed the entry.
  ASSERT_GE(Window.Progress.size(), 3u);
  EXPECT_GT(Window.FramesAtProgress[2] - Window.FramesAtProgress[1], 2);
  EXPECT_EQ(Window.Button, (std::vector<bool>{false, true}));
  EXPECT_EQ(Window.Opened, std::vector<std::string>{Target("big.txt")});
}

TEST_F(RunnerFixture, TheBarFollowsAManyEntryZipInOrderAndTheButtonIsOffUntilTheEnd) {
  for (int i = 0; i < 300; ++i) WriteFileString(Src / ("f" + std::to_string(i) + ".txt"), SampleText(20000, i));
  RunOk("zip -q -r " + Quote(In / "many.zip") + " .", Src.Path());
  Window.Chosen = In / "many.zip";
  // A second click and a drop while the dialog is up: the click is refused, the drop queued.
  RunOk("cp " + Quote(In / "many.zip") + " " + Quote(In / "dropped.zip"));
  Window.OnDialog = [&] {
    Runner.Button1Click();
    Runner.OpenFiles({In.U("dropped.zip")});
  };
  Runner.Button1Click();
  EXPECT_TRUE(Runner.Busy());
  Window.Loop(Runner);
  EXPECT_EQ(Window.Dialogs, 1);
  EXPECT_EQ(Window.Folders, (std::vector<std::string>{"many", "dropped"}));
  EXPECT_EQ(ListFiles(Target("many")).size(), 300u);
  EXPECT_EQ(ListFiles(Target("dropped")).size(), 300u);
  EXPECT_EQ(ReadFileString(Target("dropped/f299.txt")), SampleText(20000, 299));
  EXPECT_EQ(Window.Button, (std::vector<bool>{false, true}));
  // Each run: 0, the directory's loading from 0 to 100, the extraction from 0 to 100 with a
  // report per entry, 100. So four rising stretches of at least 300 reports each, in order:
  // the bar got every value the engine sent.
  const std::vector<int>& p = Window.Progress;
  std::vector<std::vector<int>> stretches{{p.front()}};
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] < p[i - 1]) stretches.emplace_back();
    stretches.back().push_back(p[i]);
  }
  ASSERT_EQ(stretches.size(), 4u);
  for (const auto& s : stretches) {
    EXPECT_EQ(s.front(), 0);
    EXPECT_EQ(s.back(), 100);
    EXPECT_GE(s.size(), 300u);
  }
  // Only the dropped file's folder is shown: the button's run keeps to its design.
  EXPECT_EQ(Window.Opened, std::vector<std::string>{Target("dropped")});
}

TEST_F(RunnerFixture, FilesAreExtractedOneAfterAnotherEachWithItsOwnBox) {
  WriteFileString(Src / "a.txt", "alpha\n");
  RunOk("zip -q " + Quote(In / "one.zip") + " a.txt", Src.Path());
  RunOk("tar -cf " + Quote(In / "two.tar") + " a.txt", Src.Path());
  WriteFileString(In / "bad.zip", "no archive");
  Runner.OpenFiles({In.U("one.zip"), In.U("bad.zip"), In.U("two.tar"), In.U("missing.gz")});
  Window.Loop(Runner);
  EXPECT_EQ(Window.Folders, (std::vector<std::string>{"one", "bad", "two", "missing"}));
  EXPECT_EQ(ReadFileString(Target("one/a.txt")), "alpha\n");
  EXPECT_EQ(ReadFileString(Target("two/a.txt")), "alpha\n");
  EXPECT_EQ(Window.Boxes, (std::vector<std::string>{"書庫展開・解凍失敗", "書庫展開・解凍失敗"}));
  EXPECT_EQ(Window.Opened, (std::vector<std::string>{Target("one"), Target("two")}));
}

TEST_F(RunnerFixture, ClosingDuringARunStopsAfterTheEntryBeingWrittenAndAsksNoMore) {
  // first.txt, then locked.txt (the set password fails, so the window asks), then more.
  WriteFileString(Src / "first.txt", "first\n");
  WriteFileString(Src / "locked.txt", SampleText(50000, 2));
  for (int i = 0; i < 5; ++i) WriteFileString(Src / ("later" + std::to_string(i) + ".txt"), "later\n");
  WriteFileString(Src / "queued.txt", "queued\n");
  RunOk("zip -q " + Quote(In / "close.zip") + " first.txt", Src.Path());
  RunOk("for i in $(seq 50); do cp " + Quote(In / "close.zip") + " t.zip; zip -q -P secret t.zip locked.txt && python3 -c "
        "\"import sys, zipfile\ntry: zipfile.ZipFile('t.zip').open('locked.txt', pwd=b'a')\nexcept RuntimeError: sys.exit(0)\n"
        "sys.exit(1)\" && break; done && zip -q t.zip later*.txt && mv t.zip " + Quote(In / "close.zip"),
        Src.Path());
  RunOk("zip -q " + Quote(In / "queued.zip") + " queued.txt", Src.Path());
  Window.Answer = u"secret";
  bool closeAllowed = true;
  Window.OnPassword = [&] { closeAllowed = Runner.RequestClose(); };
  Runner.OpenFiles({In.U("close.zip"), In.U("queued.zip")});
  bool idleSeen = false;
  Runner.SetOnIdle([&] { idleSeen = true; });
  Window.Loop(Runner);
  EXPECT_FALSE(closeAllowed);
  EXPECT_TRUE(idleSeen);
  // The entry being written when the window closed is there whole; nothing after it, no box,
  // no folder shown, and the queued file is dropped.
  EXPECT_EQ(ListFiles(Target("close")), (std::vector<std::string>{"first.txt", "locked.txt"}));
  EXPECT_EQ(ReadFileString(Target("close/locked.txt")), SampleText(50000, 2));
  EXPECT_TRUE(Window.Boxes.empty());
  EXPECT_TRUE(Window.Opened.empty());
  EXPECT_EQ(Window.Folders, std::vector<std::string>{"close"});
  EXPECT_EQ(Window.Questions, 1);
  // A closing window starts nothing new.
  Runner.Button1Click();
  EXPECT_FALSE(Runner.Busy());
  EXPECT_TRUE(Runner.RequestClose());
}

TEST_F(RunnerFixture, ADestroyedRunnerAnswersTheWorkersQuestionsWithCancel) {
  // The window goes away while the worker waits for the dialog: the destructor must not hang.
  Window.Chosen = In / "never.zip";
  auto runner = std::make_unique<TFormRunner>(Window, Window, Window);
  runner->Button1Click();
  runner.reset();
  EXPECT_EQ(Window.Dialogs, 0);
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Target("never"))));
}
