// The Qt window: geometry and texts of the form, the filter in Qt's syntax, and a click that
// runs the command with the file dialog and the message box replaced.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>

#include "QtToolkit.h"
#include "TestSupport.h"
#include "Unit1.h"

using namespace testsupport;

namespace {

// Runs the window's event loop until its runs have ended (the command runs on a worker).
void WaitIdle(TMainWindow& W) {
  while (W.Runner().Busy()) {
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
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
  TMainWindow w;
  w.show();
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
  testsupport::Run("rm -rf " + Quote(UnicodeToUTF8(TForm1::OutputBase(w.ExeFileName())) + "/w") + " " +
      Quote(UnicodeToUTF8(TForm1::OutputBase(w.ExeFileName())) + "/bad"));
}

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InstallWindowPlatformHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
