// The main window's command: pick an archive, choose and create its target folder, set the
// unzipper's properties by the file's extension, extract, and report progress and failure. It
// uses only the toolkit interfaces and the component, so it runs without a display.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "AbUnzper.h"
#include "Toolkit.h"

/// What started a run: the button (its dialog), or files opened with the program or dropped on it.
enum class TRunOrigin { Button, Files };

class TForm1 {
public:
  /// Password is the one-character password given for encrypted ZIP entries. Without a Desktop
  /// the window asks nothing and opens no folder.
  TForm1(IToolkit& Toolkit, UnicodeString Password = DefaultPassword(), IDesktop* Desktop = nullptr);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  /// The button's click handler: the whole command.
  void Button1Click();
  /// The command from its second step on, for a file that was not chosen in the dialog.
  void ExtractFile(const UnicodeString& FileName, TRunOrigin Origin);

  TAbUnZipper& AbUnZipper1() { return *FAbUnZipper1; }

  /// The setting open-folder: shows the target folder after a run that ended well. Unset, it is
  /// off for the button and on for files opened with the program or dropped on it.
  void SetOpenFolder(std::optional<bool> Value) { FOpenFolder = Value; }
  static bool OpensFolder(std::optional<bool> Setting, TRunOrigin Origin) {
    return Setting.value_or(Origin == TRunOrigin::Files);
  }

  /// Asks a run in progress to end after its current entry (the window is closing); any thread.
  /// Every later run is refused at once.
  void RequestStop() { FStopRequested = true; }
  bool StopRequested() const { return FStopRequested; }

  /// The open dialog's filter.
  static UnicodeString DialogFilter() { return u"|*.gz;*.bz2;*.tar;*.zip|"; }
  static UnicodeString DefaultPassword() { return u"a"; }
  static UnicodeString FailureText() { return u"書庫展開・解凍失敗"; }
  static UnicodeString FailureCaption() { return u"結果"; }

  /// The folder that receives all extracted archives: "Temp" beside the executable when the
  /// program runs from its own build or unpacked folder; for an installed program (one in a
  /// bin, sbin or libexec folder, or in a folder it cannot write) "ruzudozi/Temp" in the user's
  /// data folder ($XDG_DATA_HOME, by default ~/.local/share).
  static UnicodeString OutputBase(const UnicodeString& ExeFileName);
  /// Base + the archive's file name without its last extension (pack.tar.gz gives pack.tar).
  static UnicodeString TargetDirFor(const UnicodeString& Base, const UnicodeString& ArchiveName);

private:
  bool ExtractArchiveTo(TAbUnZipper& Zipper, const UnicodeString& ArchiveName, const UnicodeString& Password,
                        const UnicodeString& TargetDir);
  void AbUnZipper1ArchiveProgress(TObject* Sender, uint8_t Progress, bool& Abort);
  void AbUnZipper1ArchiveItemProgress(TObject* Sender, TAbArchiveItem* Item, uint8_t Progress, bool& Abort);
  void AbUnZipper1NeedPassword(TObject* Sender, AnsiString& NewPassword);

  IToolkit& FToolkit;
  IDesktop* FDesktop;  // not owned; may be null
  std::unique_ptr<TAbUnZipper> FAbUnZipper1;
  UnicodeString FPassword;
  std::optional<bool> FOpenFolder;
  std::atomic<bool> FStopRequested{false};
  // The password questions of the archive being extracted.
  UnicodeString FArchiveName;
  bool FPasswordDeclined = false;  // Cancel was chosen: ask no more for this archive
  AnsiString FSecondForm;          // the typed password in the other encoding, tried next
};
