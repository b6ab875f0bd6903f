// The command-line tool's set-up of the extracting component.
#include "CliSetup.h"

namespace {

const TAbExtractOptions CliExtractOptions{eoCreateDirs, eoRestorePath};

}  // namespace

TCliOpened ConfigureExtractor(TAbUnZipper& Zipper, const TCliSettings& Settings) {
  if (!Settings.BaseDirectory.empty()) Zipper.SetBaseDirectory(Settings.BaseDirectory);
  Zipper.SetTempDirectory(Settings.TempDirectory.empty() ? SystemTempPath() : Settings.TempDirectory);
  Zipper.SetExtractOptions(CliExtractOptions);
  Zipper.SetTarAutoHandle(true);
  Zipper.SetReadOnce(Settings.ReadOnce);
  if (Settings.Password) Zipper.SetPassword(*Settings.Password);
  if (Settings.ForcedType) {
    Zipper.SetForceType(true);
    Zipper.SetArchiveType(*Settings.ForcedType);
  }
  TCliOpened res;
  try {
    Zipper.SetFileName(Settings.Archive);
  } catch (const Exception&) {
    TAbArchive* a = Zipper.GetArchive();
    if (!a || a->GetStatus() == asInvalid || a->GetCount() == 0) throw;
    res.Damaged = true;
    res.Damage = std::current_exception();
  }
  // Tar, gzip and bzip2 archives opened by name start from their own defaults.
  Zipper.SetExtractOptions(CliExtractOptions);
  return res;
}
