#include "Unit1.h"

#include <unistd.h>

#include "AbArcTyp.h"
#include "CodePage.h"

TForm1::TForm1(IToolkit& Toolkit, UnicodeString Password, IDesktop* Desktop)
    : FToolkit(Toolkit), FDesktop(Desktop), FAbUnZipper1(std::make_unique<TAbUnZipper>()),
      FPassword(std::move(Password)) {
  FAbUnZipper1->SetOnArchiveProgress(
      [this](TObject* Sender, uint8_t Progress, bool& Abort) { AbUnZipper1ArchiveProgress(Sender, Progress, Abort); });
  FAbUnZipper1->SetOnArchiveItemProgress([this](TObject* Sender, TAbArchiveItem* Item, uint8_t Progress, bool& Abort) {
    AbUnZipper1ArchiveItemProgress(Sender, Item, Progress, Abort);
  });
  FAbUnZipper1->SetOnNeedPassword(
      [this](TObject* Sender, AnsiString& NewPassword) { AbUnZipper1NeedPassword(Sender, NewPassword); });
  // A second encoding of a typed password belongs to the entry it was typed for.
  FAbUnZipper1->SetOnConfirmProcessItem([this](TObject*, TAbArchiveItem*, TAbProcessType, bool&) { FSecondForm.clear(); });
}

TForm1::~TForm1() = default;

UnicodeString TForm1::OutputBase(const UnicodeString& ExeFileName) {
  UnicodeString exeDir = ExtractFilePath(ExeFileName);
  UnicodeString dirName = ExtractFileName(ExcludeTrailingPathDelimiter(exeDir));
  // A program in a bin folder is installed, even where it may write there (root in /usr/bin, a
  // user's ~/.local/bin): its folder holds programs, not a user's files.
  bool installed = dirName == u"bin" || dirName == u"sbin" || dirName == u"libexec";
  if (!exeDir.empty() && !installed && access(ToSysPath(exeDir).c_str(), W_OK) == 0) return exeDir + u"Temp";
  return UserDataFolder() + u"ruzudozi/Temp";
}

UnicodeString TForm1::TargetDirFor(const UnicodeString& Base, const UnicodeString& ArchiveName) {
  UnicodeString name = ExtractFileName(ArchiveName);
  size_t dot = name.rfind(u'.');
  if (dot != UnicodeString::npos) name.resize(dot);
  return IncludeTrailingPathDelimiter(Base) + name;
}

void TForm1::Button1Click() {
  UnicodeString fileName;
  if (!FToolkit.RunOpenDialog(DialogFilter(), fileName)) return;
  ExtractFile(fileName, TRunOrigin::Button);
}

void TForm1::ExtractFile(const UnicodeString& FileName, TRunOrigin Origin) {
  if (FStopRequested) return;
  UnicodeString base = OutputBase(FToolkit.ExeFileName());
  UnicodeString targetDir = TargetDirFor(base, FileName);
  FToolkit.SetBusyCursor(true);
  FToolkit.SetProgress(0);
  bool ok = ExtractArchiveTo(*FAbUnZipper1, FileName, FPassword, targetDir);
  FToolkit.SetBusyCursor(false);
  FToolkit.SetProgress(100);
  // A run cut short because the window is closing is no failure of the archive.
  if (FStopRequested) return;
  if (!ok) FToolkit.ShowErrorBox(FailureText(), FailureCaption());
  else if (FDesktop && OpensFolder(FOpenFolder, Origin)) FDesktop->OpenFolder(targetDir);
}

bool TForm1::ExtractArchiveTo(TAbUnZipper& Zipper, const UnicodeString& ArchiveName, const UnicodeString& Password,
                              const UnicodeString& TargetDir) {
  UnicodeString ext = UpperCaseAscii(ExtractFileExt(ArchiveName));
  RawByteString password;
  UnicodeToCodePage(Password, GetACP(), password);
  FArchiveName = ArchiveName;
  FPasswordDeclined = false;
  FSecondForm.clear();
  try {
    // A folder that cannot be made fails the command like any other error, so the cursor and
    // the bar are reset and the failure box is shown.
    FToolkit.ForceDirectories(TargetDir);
    if (ext == u".ZIP") {
      Zipper.SetTempDirectory(FToolkit.TempPath());
      Zipper.SetBaseDirectory(TargetDir);
      Zipper.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
      // Detect the type again: a previous gzip, bzip2 or tar command forced its own.
      Zipper.SetForceType(false);
      Zipper.SetFileName(ArchiveName);
      Zipper.SetPassword(password);
    } else {
      Zipper.SetTempDirectory(FToolkit.TempPath());
      Zipper.SetBaseDirectory(TargetDir);
      Zipper.SetPassword(password);
      if (ext == u".GZ" || ext == u".BZ2" || ext == u".TAR") {
        Zipper.SetForceType(true);
        if (ext == u".GZ") {
          Zipper.SetArchiveType(atGzip);
          Zipper.SetFileName(ArchiveName);
        } else if (ext == u".BZ2") {
          Zipper.SetArchiveType(atBzip2);
          Zipper.SetFileName(ArchiveName);
        } else {
          Zipper.SetArchiveType(atTar);
          Zipper.SetFileName(ArchiveName);
          Zipper.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
        }
      } else {
        // Any other file: detect its type by name and contents, with the ZIP branch's options;
        // never fall back to whatever archive was open before.
        Zipper.SetForceType(false);
        Zipper.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
        Zipper.SetFileName(ArchiveName);
      }
    }
    Zipper.ExtractFiles(u"*.*");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Stops only when the window is closing; the report comes after an entry is written whole.
void TForm1::AbUnZipper1ArchiveProgress(TObject*, uint8_t Progress, bool& Abort) {
  FToolkit.SetProgress(Progress);
  if (FStopRequested) Abort = true;
}

void TForm1::AbUnZipper1ArchiveItemProgress(TObject*, TAbArchiveItem*, uint8_t, bool&) {}

// Called when an entry's password check failed; NewPassword comes in as the password that
// failed. Leaving it unchanged lets the entry use up its retries and fail quietly (an empty
// answer would abort the whole archive instead).
void TForm1::AbUnZipper1NeedPassword(TObject*, AnsiString& NewPassword) {
  if (!FSecondForm.empty()) {
    NewPassword = std::move(FSecondForm);
    FSecondForm.clear();
    return;
  }
  if (!FDesktop || FPasswordDeclined || FStopRequested) return;
  UnicodeString typed;
  if (!FDesktop->AskPassword(FArchiveName, typed) || typed.empty()) {
    FPasswordDeclined = true;
    return;
  }
  // Tools on Linux store a password's UTF-8 bytes; tools on Windows its ANSI code page bytes,
  // which is how the set password is given. UTF-8 first, the other form on the next retry.
  AnsiString utf8 = UnicodeToUTF8(typed);
  RawByteString ansi;
  if (UnicodeToCodePage(typed, GetACP(), ansi) && ansi != utf8) FSecondForm = ansi;
  NewPassword = utf8;
}
