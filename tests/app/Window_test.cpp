// The Qt window: geometry and texts of the form, the filter in Qt's syntax, a click that runs
// the command with the file dialog and the message box replaced; files given on the command line
// and dropped; the real password dialog and failure box; a window that paints and closes during
// a long run. Screenshots go to <build>/screenshots (looked at, not compared).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <chrono>
#include <QProgressBar>
#include <QPushButton>

#include "QtToolkit.h"
#include "TestSupport.h"
#include "Unit1.h"

using namespace testsupport;

namespace {

void Spin(int Ms) {
  QEventLoop loop;
  QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the window's event loop until its runs have ended (the command runs on a worker).
void WaitIdle(TMainWindow& W) {
  while (W.Runner().Busy()) Spin(5);
}

// Runs the event loop until Done() holds; false after a minute (a hang).
template <class F>
bool SpinUntil(F Done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Spin(2);
  }
  return true;
}

bool Exposed(QWidget& W) { return W.windowHandle() && W.windowHandle()->isExposed(); }

// What the screen shows of a window (on Xvfb, what the X server has: proof it was painted). A
// window just shown is given time to appear; a dialog is grabbed only once it has (Ready).
void Screenshot(QWidget& W, const char* Name) {
  if (!W.isModal() && !Exposed(W)) {
    EXPECT_TRUE(SpinUntil([&] { return Exposed(W); }));
    Spin(100);
  }
  QDir().mkpath(QStringLiteral(RUZUDOZI_BINARY_DIR "/screenshots"));
  QString file = QStringLiteral(RUZUDOZI_BINARY_DIR "/screenshots/%1-%2.png").arg(QGuiApplication::platformName(), Name);
  QPixmap shot = W.screen()->grabWindow(W.winId());
  if (shot.isNull()) shot = W.grab();
  EXPECT_TRUE(shot.save(file)) << file.toStdString();
}

// For a dialog polled by a timer: true on the third tick after it appeared on the screen.
bool Ready(QWidget& Dialog, int& Ticks) { return Exposed(Dialog) && ++Ticks >= 3; }

// The window's Temp folder for one archive, removed before and after the test.
struct TOutput {
  explicit TOutput(TMainWindow& W, const std::string& Name)
      : Dir(UnicodeToUTF8(TForm1::OutputBase(W.ExeFileName())) + "/" + Name) { Clean(); }
  ~TOutput() { Clean(); }
  void Clean() { testsupport::Run("rm -rf " + Quote(Dir)); }
  std::string Dir;
};

// A window whose folder opening is recorded instead of starting a file manager.
struct TTestWindow : TMainWindow {
  TTestWindow() {
    SetOpenFolderOverride([this](const QString& Dir) { Opened << Dir; });
    show();
  }
  QStringList Opened;
};

// Many entries, so that a run takes a while.
void MakeMany(const std::string& Zip, const std::string& Src, int Count) {
  for (int i = 0; i < Count; ++i) WriteFileString(Src + "/m" + std::to_string(i) + ".txt", SampleText(40000, i));
  RunOk("zip -q -r " + Quote(Zip) + " .", Src);
}

}  // namespace

TEST(Window, FormLayoutAndTexts) {
  TMainWindow w;
  w.show();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Form1"));
  EXPECT_EQ(w.size(), QSize(284, 112));
  EXPECT_EQ(w.Button1()->geometry(), QRect(10, 8, 75, 25));
  EXPECT_EQ(w.Button1()->text(), QStringLiteral("Button1"));
  EXPECT_EQ(w.ProgressBar1()->geometry(), QRect(0, 96, 284, 16));
  EXPECT_EQ(w.ProgressBar1()->minimum(), 0);
  EXPECT_EQ(w.ProgressBar1()->maximum(), 100);
  EXPECT_EQ(w.font().pixelSize(), 12);
  EXPECT_EQ(w.font().family(), QString::fromUtf8("ＭＳ Ｐゴシック"));
  w.resize(400, 200);
  EXPECT_EQ(w.ProgressBar1()->geometry(), QRect(0, 184, 400, 16));  // docked to the bottom
}

TEST(Window, FilterInQtSyntax) {
  EXPECT_EQ(DelphiFilterToQt(QStringLiteral("|*.gz;*.bz2;*.tar;*.zip|")), QStringLiteral("(*.gz *.bz2 *.tar *.zip)"));
  EXPECT_EQ(DelphiFilterToQt(QStringLiteral("Zip|*.zip|All|*.*")), QStringLiteral("Zip (*.zip);;All (*.*)"));
}

TEST(Window, ClickRunsTheCommand) {
  TempDir in, src;
  WriteFileString(src / "a.txt", "alpha\n");
  RunOk("zip -q " + Quote(in / "w.zip") + " a.txt", src.Path());
  TTestWindow w;
  Screenshot(w, "idle");
  QString filterSeen;
  w.SetDialogOverride([&](const QString& Filter, QString& FileName) {
    filterSeen = Filter;
    FileName = QString::fromStdString(in / "w.zip");
    return true;
  });
  std::vector<QString> boxes;
  w.SetMessageBoxOverride([&](const QString& Text, const QString&) { boxes.push_back(Text); });
  w.Button1()->click();
  WaitIdle(w);
  EXPECT_EQ(filterSeen, QStringLiteral("(*.gz *.bz2 *.tar *.zip)"));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(w.ProgressBar1()->value(), 100);
  std::string out = UnicodeToUTF8(TForm1::OutputBase(w.ExeFileName())) + "/w/a.txt";
  EXPECT_EQ(ReadFileString(out), "alpha\n");

  // An archive that does not open gives the failure box.
  WriteFileString(in / "bad.zip", "not a zip at all");
  w.SetDialogOverride([&](const QString&, QString& FileName) {
    FileName = QString::fromStdString(in / "bad.zip");
    return true;
  });
  w.Button1()->click();
  WaitIdle(w);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], QString::fromUtf8("書庫展開・解凍失敗"));
  EXPECT_TRUE(w.Opened.isEmpty());  // the button's runs show no folder unless set
  testsupport::Run("rm -rf " + Quote(UnicodeToUTF8(TForm1::OutputBase(w.ExeFileName())) + "/w") + " " +
      Quote(UnicodeToUTF8(TForm1::OutputBase(w.ExeFileName())) + "/bad"));
}

TEST(Window, CommandLineAndDroppedFilesAreExtractedInTurnAndTheirFoldersShown) {
  TempDir in, src;
  WriteFileString(src / "a.txt", "alpha\n");
  RunOk("zip -q " + Quote(in / "first.zip") + " a.txt", src.Path());
  RunOk("tar -cf " + Quote(in / "dropped.tar") + " a.txt", src.Path());
  EXPECT_EQ(LocalFilesFromArguments({QStringLiteral("rel.zip"), QStringLiteral("file:///tmp/x%20y.zip"), QString()}),
            (QStringList{QDir::current().absoluteFilePath(QStringLiteral("rel.zip")), QStringLiteral("/tmp/x y.zip")}));
  TTestWindow w;
  TOutput first(w, "first"), dropped(w, "dropped");
  w.SetCommandLine({QString::fromStdString(in / "first.zip")});
  w.OpenCommandLineFiles();
  EXPECT_FALSE(w.Button1()->isEnabled());

  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(in / "dropped.tar")), QUrl(QStringLiteral("https://example.org/x.zip"))});
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &drop);
  EXPECT_TRUE(drop.isAccepted());
  WaitIdle(w);
  EXPECT_TRUE(w.Button1()->isEnabled());
  EXPECT_EQ(ReadFileString(first.Dir + "/a.txt"), "alpha\n");
  EXPECT_EQ(ReadFileString(dropped.Dir + "/a.txt"), "alpha\n");
  EXPECT_EQ(w.Opened, (QStringList{QString::fromStdString(first.Dir), QString::fromStdString(dropped.Dir)}));

  // Text without a local file is not taken.
  QMimeData text;
  text.setText(QStringLiteral("hello"));
  QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &refused);
  EXPECT_FALSE(refused.isAccepted());
}

TEST(Window, TheRealPasswordDialogAndFailureBox) {
  TempDir in, src;
  WriteFileString(src / "s.txt", "secret text\n");
  // zip's random encryption header lets about one wrong password in 256 pass the check byte:
  // made again until the set password "a" is refused.
  RunOk("for i in $(seq 50); do rm -f l.zip; zip -q -P secret l.zip s.txt && python3 -c \"import sys, zipfile\n"
        "try: zipfile.ZipFile('l.zip').open('s.txt', pwd=b'a')\nexcept RuntimeError: sys.exit(0)\nsys.exit(1)\" && break; "
        "done && mv l.zip " + Quote(in / "locked.zip"),
        src.Path());
  WriteFileString(in / "broken.zip", "not an archive");
  TTestWindow w;
  TOutput locked(w, "locked"), broken(w, "broken");

  int asked = 0, ticks = 0;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!dialog || !Ready(*dialog, ticks)) return;
    ++asked;
    EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Password for locked.zip:"));
    Screenshot(*dialog, "password");
    dialog->setTextValue(QStringLiteral("secret"));
    dialog->accept();
  });
  answer.start(20);
  w.OpenFiles({QString::fromStdString(in / "locked.zip")});
  WaitIdle(w);
  answer.stop();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ReadFileString(locked.Dir + "/s.txt"), "secret text\n");

  QString boxText;
  QTimer dismiss;
  ticks = 0;
  QObject::connect(&dismiss, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !Ready(*box, ticks)) return;
    boxText = box->text();
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("結果"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    Screenshot(*box, "failure-box");
    box->accept();
  });
  dismiss.start(20);
  w.OpenFiles({QString::fromStdString(in / "broken.zip")});
  WaitIdle(w);
  dismiss.stop();
  EXPECT_EQ(boxText, QString::fromUtf8("書庫展開・解凍失敗"));
}

TEST(Window, PaintsDuringALongRunAndClosingEndsItAfterAnEntry) {
  TempDir in, src;
  MakeMany(in / "long.zip", src.Path(), 600);
  TTestWindow w;
  TOutput out(w, "long");
  w.OpenFiles({QString::fromStdString(in / "long.zip")});
  // A good part of the entries written: the bar is part way, and the window's own loop is
  // running, so what the screen shows is the bar as it is now.
  ASSERT_TRUE(SpinUntil([&] { return ListFiles(out.Dir).size() >= 150; }));
  EXPECT_FALSE(w.Button1()->isEnabled());
  Screenshot(w, "long-run");
  w.close();
  EXPECT_TRUE(w.isVisible());  // stays until the entry being written is done
  ASSERT_TRUE(SpinUntil([&] { return !w.isVisible(); }));
  EXPECT_FALSE(w.Runner().Busy());
  std::vector<std::string> files = ListFiles(out.Dir);
  EXPECT_GT(files.size(), 0u);
  EXPECT_LT(files.size(), 600u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ReadFileString(out.Dir + "/" + f), ReadFileString(src / f));
  }
  EXPECT_TRUE(w.Opened.isEmpty());
}

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Settings of the test's own, never the user's.
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  InstallWindowPlatformHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
