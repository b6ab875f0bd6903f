#include "Unit1.h"

#include <cerrno>
#include <unistd.h>

#include "AbArcTyp.h"
#include "CodePage.h"

TForm1::TForm1(IToolkit& Toolkit, UnicodeString Password)
    : FToolkit(Toolkit), FAbUnZipper1(std::make_unique<TAbUnZipper>()), FPassword(std::move(Password)) {
  FAbUnZipper1->SetOnArchiveProgress(
      [this](TObject* Sender, uint8_t Progress, bool& Abort) { AbUnZipper1ArchiveProgress(Sender, Progress, Abort); });
  FAbUnZipper1->SetOnArchiveItemProgress([this](TObject* Sender, TAbArchiveItem* Item, uint8_t Progress, bool& Abort) {
    AbUnZipper1ArchiveItemProgress(Sender, Item, Progress, Abort);
  });
}

TForm1::~TForm1() = default;

UnicodeString TForm1::OutputBase(const UnicodeString& ExeFileName) {
  UnicodeString exeDir = ExtractFilePath(ExeFileName);
  if (!exeDir.empty() && access(ToSysPath(exeDir).c_str(), W_OK) == 0) return exeDir + u"Temp";
  // An installed program's folder is not ours to write: use the user's data folder.
  return UserDataFolder() + u"ruzudozi/Temp";
}

UnicodeString TForm1::TargetDirFor(const UnicodeString& Base, const UnicodeString& ArchiveName) {
  UnicodeString name = ExtractFileName(ArchiveName);
  size_t dot = name.rfind(u'.');
  if (dot != UnicodeString::npos) name.resize(dot);
  return IncludeTrailingPathDelimiter(Base) + name;
}

void TForm1::CreateFolderWithParents(const UnicodeString& Dir) {
  UnicodeString full = ExcludeTrailingPathDelimiter(ExpandFileName(Dir));
  if (full.empty()) throw EInOutError(U("Invalid folder name"), EINVAL);
  if (DirectoryExists(full)) return;
  UnicodeString parent = ExtractFileDir(full);
  if (!parent.empty() && parent != full) CreateFolderWithParents(parent);
  if (!CreateDir(full) && !DirectoryExists(full)) RaiseInOutError(errno, full);
}

void TForm1::Button1Click() {
  UnicodeString fileName;
  if (!FToolkit.RunOpenDialog(DialogFilter(), fileName)) return;
  UnicodeString base = OutputBase(FToolkit.ExeFileName());
  UnicodeString targetDir = TargetDirFor(base, fileName);
  FToolkit.SetBusyCursor(true);
  FToolkit.SetProgress(0);
  bool ok = ExtractArchiveTo(*FAbUnZipper1, fileName, FPassword, targetDir);
  FToolkit.SetBusyCursor(false);
  FToolkit.SetProgress(100);
  if (!ok) FToolkit.ShowErrorBox(FailureText(), FailureCaption());
}

bool TForm1::ExtractArchiveTo(TAbUnZipper& Zipper, const UnicodeString& ArchiveName, const UnicodeString& Password,
                              const UnicodeString& TargetDir) {
  UnicodeString ext = UpperCaseAscii(ExtractFileExt(ArchiveName));
  RawByteString password;
  UnicodeToCodePage(Password, GetACP(), password);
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

void TForm1::AbUnZipper1ArchiveProgress(TObject*, uint8_t Progress, bool&) { FToolkit.SetProgress(Progress); }

void TForm1::AbUnZipper1ArchiveItemProgress(TObject*, TAbArchiveItem*, uint8_t, bool&) {}
