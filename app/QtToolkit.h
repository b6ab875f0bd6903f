// The window itself, in Qt 6 Widgets: Form1 with Button1 and ProgressBar1, the toolkit
// operations that the command (TForm1) calls, and the desktop around it (password question,
// opening a folder, files from the command line and from drops). The command runs on a worker
// (TFormRunner); this window's thread keeps painting.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "FormRunner.h"
#include "Toolkit.h"

class QPushButton;
class QProgressBar;
class TForm1;

/// "|*.gz;*.bz2;*.tar;*.zip|" style filters ("description|patterns" pairs) in Qt's syntax.
QString DelphiFilterToQt(const QString& Filter);

/// Command-line arguments as full paths of local files (plain paths or file: URLs).
QStringList LocalFilesFromArguments(const QStringList& Arguments);

class TMainWindow : public QWidget, public IToolkit, public IDesktop, public IWindowThread {
public:
  /// Replaces the file dialog (tests): returns false for cancel.
  using TDialogOverride = std::function<bool(const QString& Filter, QString& FileName)>;

  explicit TMainWindow(QWidget* Parent = nullptr);
  ~TMainWindow() override;

  QPushButton* Button1() const { return FButton1; }
  QProgressBar* ProgressBar1() const { return FProgressBar1; }
  TForm1& Form() { return FRunner->Form(); }
  TFormRunner& Runner() { return *FRunner; }
  void SetDialogOverride(TDialogOverride D) { FDialogOverride = std::move(D); }
  /// Replaces the message box (tests); the default shows a QMessageBox.
  void SetMessageBoxOverride(std::function<void(const QString&, const QString&)> M) { FMessageOverride = std::move(M); }
  /// Replaces opening a folder in the file manager (tests).
  void SetOpenFolderOverride(std::function<void(const QString&)> O) { FOpenFolderOverride = std::move(O); }
  /// The files to extract at start-up (OpenCommandLineFiles).
  void SetCommandLine(const QStringList& Files) { FCommandLine = Files; }
  /// Extracts the files of the command line, one after another.
  void OpenCommandLineFiles() { FRunner->OpenCommandLineFiles(); }
  /// Extracts Files (full paths) one after another, after the run going on; as a drop does.
  void OpenFiles(const QStringList& Files);

  bool RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) override;
  UnicodeString ExeFileName() override;
  UnicodeString TempPath() override;
  void ForceDirectories(const UnicodeString& Dir) override;
  void SetBusyCursor(bool Busy) override;
  void SetProgress(int Position) override;
  void ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) override;

  bool AskPassword(const UnicodeString& ArchiveName, UnicodeString& Password) override;
  void OpenFolder(const UnicodeString& Dir) override;
  void SetButtonEnabled(bool Enabled) override;
  std::vector<UnicodeString> CommandLineFiles() override;

protected:
  void resizeEvent(QResizeEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

  void WakeWindowThread() override;

private:
  void RunsEnded();

  QPushButton* FButton1;
  QProgressBar* FProgressBar1;
  std::unique_ptr<TFormRunner> FRunner;
  TDialogOverride FDialogOverride;
  std::function<void(const QString&, const QString&)> FMessageOverride;
  std::function<void(const QString&)> FOpenFolderOverride;
  QStringList FCommandLine;
  bool FBusy = false;
  bool FCloseWhenIdle = false;
};

/// Installs the font substitution; call once after QApplication.
void InstallWindowPlatformHooks();
