// The main window's command: pick an archive, choose and create its target folder, set the
// unzipper's properties by the file's extension, extract, and report progress and failure. It
// uses only the toolkit interface and the component, so it runs without a display.
#pragma once

#include <memory>

#include "AbUnzper.h"
#include "Toolkit.h"

class TForm1 {
public:
  /// Password is the one-character password given for encrypted ZIP entries.
  TForm1(IToolkit& Toolkit, UnicodeString Password = DefaultPassword());
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  /// The button's click handler: the whole command.
  void Button1Click();

  TAbUnZipper& AbUnZipper1() { return *FAbUnZipper1; }

  /// The open dialog's filter.
  static UnicodeString DialogFilter() { return u"|*.gz;*.bz2;*.tar;*.zip|"; }
  static UnicodeString DefaultPassword() { return u"a"; }
  static UnicodeString FailureText() { return u"書庫展開・解凍失敗"; }
  static UnicodeString FailureCaption() { return u"結果"; }

  /// The folder that receives all extracted archives: "Temp" beside the executable, or, when
  /// that folder cannot be written, "Temp" in the user's data folder for this program.
  static UnicodeString OutputBase(const UnicodeString& ExeFileName);
  /// Base + the archive's file name without its last extension (pack.tar.gz gives pack.tar).
  static UnicodeString TargetDirFor(const UnicodeString& Base, const UnicodeString& ArchiveName);
  /// Creates Dir and its missing parents; raises EInOutError when it cannot.
  static void CreateFolderWithParents(const UnicodeString& Dir);

private:
  bool ExtractArchiveTo(TAbUnZipper& Zipper, const UnicodeString& ArchiveName, const UnicodeString& Password,
                        const UnicodeString& TargetDir);
  void AbUnZipper1ArchiveProgress(TObject* Sender, uint8_t Progress, bool& Abort);
  void AbUnZipper1ArchiveItemProgress(TObject* Sender, TAbArchiveItem* Item, uint8_t Progress, bool& Abort);

  IToolkit& FToolkit;
  std::unique_ptr<TAbUnZipper> FAbUnZipper1;
  UnicodeString FPassword;
};
