// How the command-line tool sets up the extracting component and opens an archive; the tests
// that claim to extract as the tool does call the same function.
#pragma once

#include <exception>
#include <optional>

#include "AbUnzper.h"

/// What decides how the tool reads an archive and where it writes.
struct TCliSettings {
  UnicodeString Archive;        ///< the archive's file name
  UnicodeString BaseDirectory;  ///< the existing target folder; empty keeps the component's
  UnicodeString TempDirectory;  ///< where gzip and bzip2 tars spill; empty: SystemTempPath()
  std::optional<AnsiString> Password;
  std::optional<TAbArchiveType> ForcedType;  ///< the type to read it as, instead of detecting it
  /// The archive is read once, forward: a tar (also gzipped or bzipped) is then read as it goes,
  /// its entries given through VisitItems only.
  bool ReadOnce = false;
  /// Threads the decoders may use (TAbArchive::SetThreads; 0: not set). Test builds take an
  /// unset value from RUZUDOZI_TEST_THREADS, as the tool does.
  int32_t Threads = 0;
};

/// How the archive opened.
struct TCliOpened {
  /// The archive is damaged past some whole entries, which stay readable (tar keeps what comes
  /// before damage); Damage is the error that stopped the loading.
  bool Damaged = false;
  std::exception_ptr Damage;
};

/// Sets the component up as the tool does and opens Settings.Archive: folders restored and
/// created, compressed tars read as their tar entries (unless a type is forced), a tar's files
/// written ahead on workers with more than one thread (test builds: not where
/// RUZUDOZI_TEST_TAR_AHEAD is 0). Events are the
/// caller's; bind them before. Throws what opening throws when nothing is readable.
TCliOpened ConfigureExtractor(TAbUnZipper& Zipper, const TCliSettings& Settings);
