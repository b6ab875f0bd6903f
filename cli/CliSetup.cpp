// The command-line tool's set-up of the extracting component.
#include "CliSetup.h"

#include <cstdlib>

#include "AbBrowse.h"
#include "AbTarTyp.h"

namespace {

const TAbExtractOptions CliExtractOptions{eoCreateDirs, eoRestorePath};

}  // namespace

TCliOpened ConfigureExtractor(TAbUnZipper& Zipper, const TCliSettings& Settings) {
  if (!Settings.BaseDirectory.empty()) Zipper.SetBaseDirectory(Settings.BaseDirectory);
  Zipper.SetTempDirectory(Settings.TempDirectory.empty() ? SystemTempPath() : Settings.TempDirectory);
  Zipper.SetExtractOptions(CliExtractOptions);
  Zipper.SetTarAutoHandle(true);
  Zipper.SetReadOnce(Settings.ReadOnce);
  int32_t threads = Settings.Threads;
#ifdef RUZUDOZI_TEST_HOOKS
  if (const char* t = getenv("RUZUDOZI_TEST_THREADS"); threads == 0 && t && *t) threads = static_cast<int32_t>(std::strtol(t, nullptr, 10));
#endif
  Zipper.SetThreads(threads);
  if (Settings.Password) Zipper.SetPassword(*Settings.Password);
  std::optional<TAbArchiveType> type = Settings.ForcedType;
  // The component recognises cabinet files and leaves them; the tool opens them through libarchive.
  if (!type && DetectArchiveType(Settings.Archive) == atCab) type = atLibCab;
  if (type == atCab) type = atLibCab;
  if (type) {
    Zipper.SetForceType(true);
    Zipper.SetArchiveType(*type);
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
  // With more than one thread, tar entries are written on workers ahead of their turns: the
  // same files and messages, sooner where there are many small files.
  if (auto* tar = dynamic_cast<TAbTarArchive*>(Zipper.GetArchive())) {
#ifdef _WIN32
    // No anonymous files there to write ahead into: every file would wait for its turn anyway.
    bool ahead = false;
#else
    bool ahead = threads > 1;
#endif
#ifdef RUZUDOZI_TEST_HOOKS
    if (const char* a = getenv("RUZUDOZI_TEST_TAR_AHEAD"); a && *a) ahead = ahead && *a != '0';
#endif
    tar->SetWriteAhead(ahead);
  }
  return res;
}
