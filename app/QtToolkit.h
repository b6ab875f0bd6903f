// The window itself, in Qt 6 Widgets: Form1 with Button1 and ProgressBar1, and the toolkit
// operations that the command (TForm1) calls.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "Toolkit.h"

class QPushButton;
class QProgressBar;
class TForm1;

/// "|*.gz;*.bz2;*.tar;*.zip|" style filters ("description|patterns" pairs) in Qt's syntax.
QString DelphiFilterToQt(const QString& Filter);

class TMainWindow : public QWidget, public IToolkit {
public:
  /// Replaces the file dialog (tests): returns false for cancel.
  using TDialogOverride = std::function<bool(const QString& Filter, QString& FileName)>;

  explicit TMainWindow(QWidget* Parent = nullptr);
  ~TMainWindow() override;

  QPushButton* Button1() const { return FButton1; }
  QProgressBar* ProgressBar1() const { return FProgressBar1; }
  TForm1& Form() { return *FForm; }
  void SetDialogOverride(TDialogOverride D) { FDialogOverride = std::move(D); }
  /// Replaces the message box (tests); the default shows a QMessageBox.
  void SetMessageBoxOverride(std::function<void(const QString&, const QString&)> M) { FMessageOverride = std::move(M); }

  bool RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) override;
  UnicodeString ExeFileName() override;
  UnicodeString TempPath() override;
  void ForceDirectories(const UnicodeString& Dir) override;
  void SetBusyCursor(bool Busy) override;
  void SetProgress(int Position) override;
  void ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) override;

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  QPushButton* FButton1;
  QProgressBar* FProgressBar1;
  std::unique_ptr<TForm1> FForm;
  TDialogOverride FDialogOverride;
  std::function<void(const QString&, const QString&)> FMessageOverride;
  bool FBusy = false;
};

/// Installs the font substitution and the disk-prompt question; call once after QApplication.
void InstallWindowPlatformHooks();
