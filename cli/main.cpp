// ruzudozi: the command-line front end. Extracts, lists or tests an archive through the same
// extracting component the window uses, with the conventions of unzip and tar. Before it reads
// the archive it confines its own writes to the target folder and the temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AbAes.h"
#include "AbOutput.h"
#include "AbTarTyp.h"
#include "AbUnzPrc.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "AbZipTyp.h"
#include "AbBrowse.h"
#include "AbBzip2Typ.h"
#include "CliList.h"
#include "CliMasks.h"
#include "CliOptions.h"
#include "CliProgress.h"
#include "CliSetup.h"
#include "CliTerminal.h"
#include "CliText.h"
#include "Landlock.h"
#include "OutputFiles.h"
#ifdef _WIN32
#include "win/ConsoleWin.h"
#include "win/NameRulesWin.h"
#endif

namespace {

constexpr int ExitOk = 0;
constexpr int ExitEntriesFailed = 1;
constexpr int ExitArchiveFailed = 2;

std::string Shown(const TAbArchiveItem* Item) { return Printable(Item->GetFileName()); }

// Why the archive named on the command line cannot be read, in the tool's words; nothing when it
// is a regular file with content. Non-blocking, so that a FIFO given by mistake does not hang.
std::optional<std::string> WhyUnreadable(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open: ") + strerror(errno);
  struct stat st;
  const int r = fstat(fd, &st);
  const int err = errno;
  close(fd);
  if (r != 0) return std::string("cannot open: ") + strerror(err);
  if (S_ISDIR(st.st_mode)) return std::string("is a folder, not an archive");
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_size == 0) return std::string("empty file, not an archive");
  return std::nullopt;
}

// The first part of the target folder's path that exists but is not a folder, if any: the
// folder cannot be made through it.
std::optional<std::string> FileInTheWay(const std::string& Dir) {
  std::string prefix;
  size_t from = 0;
  while (from <= Dir.size()) {
    size_t slash = Dir.find('/', from);
    if (slash == std::string::npos) slash = Dir.size();
    prefix = Dir.substr(0, slash);
    from = slash + 1;
    if (prefix.empty()) continue;
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return prefix;
  }
  return std::nullopt;
}

// Standard input that is copied before it is read: whether the copy should go on. Past 64 MiB a
// stream that shows no archive (no known start, and no ZIP signature, which a self-extracting
// stub may put further in) is given up: `cat /dev/zero | ruzudozi -l -` would else fill the
// temporary folder and never end.
class TStdinCopyCheck {
public:
  static constexpr int64_t Limit = int64_t(64) << 20;

  /// The bytes just copied; Detect reads the copy made so far. False: give up.
  bool Copied(const char* Data, size_t Count, const std::function<TAbArchiveType()>& Detect) {
    if (FDecided) return true;
    if (!FZipSeen) {
      // A signature may straddle two pieces: the last three bytes of the one before go first.
      char seam[6];
      const size_t head = std::min<size_t>(Count, 3), n = FTailSize + head;
      std::memcpy(seam, FTail, FTailSize);
      std::memcpy(seam + FTailSize, Data, head);
      FZipSeen = HasZipSignature(seam, n) || HasZipSignature(Data, Count);
      // What the next piece joins to: the last three bytes so far.
      const char* from = Count >= 3 ? Data + Count - 3 : seam + n - std::min<size_t>(n, 3);
      FTailSize = Count >= 3 ? 3 : std::min<size_t>(n, 3);
      std::memmove(FTail, from, FTailSize);
    }
    FCopied += static_cast<int64_t>(Count);
    if (FCopied < Limit) return true;
    FDecided = true;
    return FZipSeen || Detect() != atUnknown;
  }

private:
  static bool HasZipSignature(const char* P, size_t N) {
    for (const char* q = P; N >= 4 && (q = static_cast<const char*>(memchr(q, 'P', N - 3 - (q - P)))) != nullptr; ++q)
      if (q[1] == 'K' && ((q[2] == 3 && q[3] == 4) || (q[2] == 5 && q[3] == 6))) return true;
    return false;
  }
  int64_t FCopied = 0;
  bool FDecided = false, FZipSeen = false;
  char FTail[3] = {};
  size_t FTailSize = 0;
};

constexpr const char* NoArchiveOnStdin =
    "standard input is not an archive of a kind this tool reads (none in its first 64 MiB)";

// Standard input as a file the engine can open by name: itself when it is one, else a copy in
// an unnamed temporary file (ZIP needs to seek; detection reads ahead). Empty when it cannot be
// had; Why says why.
class TStdinArchive {
public:
  std::string Open(const UnicodeString& TempDir, std::string& Why) {
    // Waiting for an archive typed on a terminal would only hang.
    if (isatty(STDIN_FILENO)) {
      Why = "standard input is a terminal, not an archive";
      return {};
    }
#ifdef _WIN32
    // Windows: a file redirected in is read by its own name; anything else is copied to a
    // temporary file, removed when the run ends (or is interrupted).
    std::string own = StdinFileName();
    if (!own.empty()) return own;
    try {
      FCopyName = CreateUniqueTempFile(TempDir, u"RZIN");
      SetInterruptCleanup(ToSysPath(FCopyName));
      TFileStream copy(FCopyName, fmOpenReadWrite | fmShareExclusive);
      TStdinCopyCheck check;
      std::vector<char> buf(1 << 16);
      for (;;) {
        const int n = _read(STDIN_FILENO, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
          Why = std::string("cannot read standard input: ") + strerror(errno);
          return {};
        }
        if (n == 0) break;
        copy.WriteBuffer(buf.data(), n);
        // The probes read from where the stream stands: from the start, then back to the end.
        const auto detect = [&] {
          const int64_t end = copy.GetPosition();
          copy.SetPosition(0);
          const TAbArchiveType t = DetectStreamType(&copy);
          copy.SetPosition(end);
          return t;
        };
        if (!check.Copied(buf.data(), static_cast<size_t>(n), detect)) {
          Why = NoArchiveOnStdin;
          return {};
        }
      }
    } catch (const Exception& E) {
      Why = std::string("cannot copy standard input to the temporary folder: ") + Printable(E.Message);
      return {};
    }
    return ToSysPath(FCopyName);
  }
  ~TStdinArchive() {
    if (FCopyName.empty()) return;
    DeleteFile(FCopyName);
    SetInterruptCleanup({});
  }

private:
  UnicodeString FCopyName;
#else
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0)
      return "/proc/self/fd/0";
    const std::string dir = ToSysPath(ExcludeTrailingPathDelimiter(TempDir));
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Without O_TMPFILE: a private name, removed at once.
      std::string name = dir + "/ruzudozi-stdin-XXXXXX";
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) {
      Why = std::string("cannot make a temporary copy of standard input in ") + dir + ": " + strerror(errno);
      return {};
    }
    FCopy.Reset(fd);
    TStdinCopyCheck check;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Why = std::string("cannot read standard input: ") + strerror(errno);
        return {};
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          Why = std::string("cannot copy standard input to the temporary folder: ") + strerror(errno);
          return {};
        }
        done += w;
      }
      if (!check.Copied(buf.data(), static_cast<size_t>(n), [&] {
            TFileStream copy(UTF8ToUnicode("/proc/self/fd/" + std::to_string(fd)), fmOpenRead | fmShareDenyNone);
            return DetectStreamType(&copy);
          })) {
        Why = NoArchiveOnStdin;
        return {};
      }
    }
    return "/proc/self/fd/" + std::to_string(fd);
  }

private:
  TOwnedFd FCopy;
#endif
};

// The type's name in "not a ... archive".
std::string TypeWords(TAbArchiveType T) {
  switch (T) {
    case atZip: case atSpannedZip: case atSelfExtZip: return "ZIP";
    case atTar: return "tar";
    case atGzip: return "gzip";
    case atGzippedTar: return "gzipped tar";
    case atBzip2: return "bzip2";
    case atBzippedTar: return "bzip2-compressed tar";
    default: return "readable";
  }
}

class TCli {
public:
  TCli(const TOptions& O, TTerminal& Terminal)
      : FOpt(O),
        FTerminal(Terminal),
        FBar(!O.Quiet && !O.List && isatty(STDERR_FILENO)),
        FArchiveShown(Printable(O.Archive)),
        FSelection(O.Masks, O.Excludes, O.IgnoreCase) {}

  int Run() {
    TCliSettings settings;
    settings.TempDirectory = SystemTempPath();
    std::string path = FOpt.Archive;
    if (FOpt.Archive == "-") {
      std::string why;
      path = FStdin.Open(settings.TempDirectory, why);
      if (path.empty()) return ArchiveError("-", why);
    }
    if (auto why = WhyUnreadable(path)) return ArchiveError(FArchiveShown, *why);
    // A forced type the contents deny is said so, instead of whatever reading it as one gives.
    if (FOpt.Type && DetectArchiveType(UTF8ToUnicode(path), *FOpt.Type) == atUnknown)
      return ArchiveError(FArchiveShown, "not a " + TypeWords(*FOpt.Type) + " archive");
    const bool extracting = !FOpt.List && !FOpt.Test && !FOpt.ToStdout;
    settings.Archive = UTF8ToUnicode(path);
    if (FOpt.Password) settings.Password = *FOpt.Password;
    settings.ForcedType = FOpt.Type;
    // The tool reads forward only: tars stream, with no copy of a compressed tar's content.
    settings.ReadOnce = true;
    settings.Threads = FOpt.Threads;
#ifdef RUZUDOZI_TEST_HOOKS
    if (getenv("RUZUDOZI_TEST_PAGED")) settings.ReadOnce = false;
#endif
    // A file that is no archive at all makes no target folder, as with unzip and 7-Zip. Only
    // signatures and headers are read here: no decoder runs before the writes are confined,
    // and confining them needs the folder. (A damaged archive that shows a signature still
    // gets its folder: once confined, the tool cannot remove it.)
    if (extracting && !FOpt.Type && !AbMayBeArchive(settings.Archive))
      return ArchiveError(FArchiveShown, Printable(DescribeError(std::make_exception_ptr(EAbUnhandledType()), {})));
    if (extracting) {
      settings.BaseDirectory = FOpt.Dir.empty() ? GetCurrentDir() : ExpandFileName(UTF8ToUnicode(FOpt.Dir));
      if (auto file = FileInTheWay(ToSysPath(settings.BaseDirectory))) {
        fprintf(stderr, "ruzudozi: %s: cannot create the target folder: %s is a file, not a folder\n",
                Printable(settings.BaseDirectory).c_str(), Printable(*file).c_str());
        return ExitArchiveFailed;
      }
      try {
        CreateDirectoryPath(settings.BaseDirectory);
      } catch (const std::exception&) {
        fprintf(stderr, "ruzudozi: %s: cannot create the target folder: %s\n", Printable(settings.BaseDirectory).c_str(),
                Printable(DescribeError(std::current_exception(), {})).c_str());
        return ExitArchiveFailed;
      }
      FBase = AddBackslash(settings.BaseDirectory);
    }
    // Listing, testing and writing to standard output write nothing but a swap file: only the
    // temporary folder stays open.
    std::vector<UnicodeString> writable{settings.TempDirectory};
    if (extracting) writable.insert(writable.begin(), settings.BaseDirectory);
    Confine(writable);

    TAbUnZipper zipper;
    Bind(zipper);
    int status = ExitOk;
    try {
      TCliOpened opened = ConfigureExtractor(zipper, settings);
      if (opened.Damaged) {
        // Whole entries before the damage are still given, as tar gives them.
        const auto hold = FBar.Hold();
        fprintf(stderr, "ruzudozi: %s: %s (continuing with the %s before the damage)\n", FArchiveShown.c_str(),
                Printable(DescribeError(opened.Damage, {})).c_str(),
                CountOf(zipper.GetCount(), "entry", "entries").c_str());
        FDamaged = true;
      }
      TAbArchive& archive = *zipper.GetArchive();
      archive.SetRestoreAllLinks(FOpt.AllLinks);
      // The component asks about existing files for ZIP only; the tool asks for every format.
      archive.SetOnConfirmOverwrite([this](UnicodeString& Name, bool& Confirm) { OnOverwrite(Name, Confirm); });
      StartBar(archive, path);
      if (FOpt.List) status = List(zipper);
      else if (FOpt.Test) status = Test(zipper);
      else if (FOpt.ToStdout) status = ToStdout(archive);
      else status = Extract(archive);
    } catch (const std::exception&) {
      FBar.Stop();
      fprintf(stderr, "ruzudozi: %s: %s\n", FArchiveShown.c_str(),
              Printable(DescribeError(std::current_exception(), {})).c_str());
      return ExitArchiveFailed;
    }
    // A mask that selects nothing is the user's loss too: unzip and tar both say so.
    for (const std::string& m : FSelection.Unmatched()) {
      fprintf(stderr, "ruzudozi: not found in archive: %s\n", Printable(m).c_str());
      if (status == ExitOk) status = ExitEntriesFailed;
    }
    return status;
  }

private:
  int ArchiveError(const std::string& ShownName, const std::string& Why) {
    fprintf(stderr, "ruzudozi: %s: %s\n", ShownName.c_str(), Printable(Why).c_str());
    return ExitArchiveFailed;
  }

  // Landlock binds this thread and the threads it starts later: the engine starts none before.
  void Confine(const std::vector<UnicodeString>& Folders) {
    std::vector<std::string> paths;
    std::string shown;
    for (const UnicodeString& f : Folders) {
      const UnicodeString dir = ExcludeTrailingPathDelimiter(f);
      if (!DirectoryExists(dir)) continue;
      paths.push_back(ToSysPath(dir));
      shown += (shown.empty() ? "" : ", ") + Printable(dir);
    }
    const TLandlockOutcome r = RestrictWritesTo(paths);
    switch (r.State) {
      case TLandlockOutcome::Confined:
        if (FOpt.Verbose && !FOpt.Quiet)
          fprintf(stderr, "ruzudozi: writes confined to %s (Landlock ABI %d)\n", shown.c_str(), r.Abi);
        break;
      case TLandlockOutcome::NotOffered:
        if (FOpt.Verbose && !FOpt.Quiet) fprintf(stderr, "ruzudozi: writes not confined: %s\n", r.Why.c_str());
        break;
      case TLandlockOutcome::Failed:
        if (!FOpt.Quiet) fprintf(stderr, "ruzudozi: warning: writes not confined: %s\n", Printable(r.Why).c_str());
        break;
    }
  }

  // The bar counts output bytes when the selected entries' sizes are all known up front, else
  // the archive's bytes read (a tar read once, a bzip2 stream).
  void StartBar(TAbArchive& A, const std::string& Path) {
    if (!isatty(STDERR_FILENO) || FOpt.Quiet || FOpt.List) return;
    const bool streaming = A.GetReadOnce() && dynamic_cast<TAbTarArchive*>(&A) && A.GetCount() == 0;
    int64_t total = streaming ? -1 : 0;
    // A copy, so that sizing the run counts no mask as found.
    TEntrySelection probe(FOpt.Masks, FOpt.Excludes, FOpt.IgnoreCase);
    for (int32_t i = 0; !streaming && i < A.GetCount(); ++i) {
      TAbArchiveItem* item = A.GetItem(i);
      if (!probe.Selects(item->GetFileName())) continue;
      if (dynamic_cast<TAbBzip2Item*>(item)) {
        total = -1;
        break;
      }
      total += item->GetUncompressedSize();
    }
    struct stat st{};
    int64_t size = 0;
    int fd = -1;
    if (stat(Path.c_str(), &st) == 0) {
      size = st.st_size;
      fd = DescriptorOf(st);
    }
    FBar.Start(total, fd, size);
  }

  // The descriptor through which the engine reads the file St describes: the last one opened.
  static int DescriptorOf(const struct stat& St) {
    int found = -1;
    for (int fd = 3; fd < 1024; ++fd) {
      struct stat s;
      if (fstat(fd, &s) == 0 && s.st_dev == St.st_dev && s.st_ino == St.st_ino) found = fd;
    }
    return found;
  }

  int Extract(TAbArchive& archive) {
    Visiting(archive, [&] {
      archive.ExtractSelected([&](TAbArchiveItem* Item) {
        ++FVisited;
        return FSelection.Selects(Item->GetFileName());
      });
    });
    FlushPending();
    FBar.Stop();
    if (!FOpt.Quiet) {
      std::string skipped = FSkipped ? ", " + std::to_string(FSkipped) + " skipped" : "";
      printf("%s processed, %d failed%s\n", CountOf(FDone, "entry", "entries").c_str(), FFailed, skipped.c_str());
    }
    return (FFailed || FDamaged || FLost) ? ExitEntriesFailed : ExitOk;
  }

  // The selected entries' data, one after another, on standard output; every message goes to
  // standard error. Folders and links have no data of their own here.
  int ToStdout(TAbArchive& archive) {
    TFileStream out(STDOUT_FILENO, u"standard output", false);
    Visiting(archive, [&] {
      archive.VisitItems([&](int32_t i) {
        ++FVisited;
        TAbArchiveItem* item = archive.GetItem(i);
        if (!FSelection.Selects(item->GetFileName()) || item->GetIsDirectory()) return;
        if (FBar.Enabled()) FBar.Entry(Shown(item), item->GetUncompressedSize());
        archive.ExtractToStreamAt(i, &out);
      });
    });
    FBar.Stop();
    return (FFailed || FDamaged || FLost) ? ExitEntriesFailed : ExitOk;
  }

  // Runs Body, which visits the entries. Reading once, a tar's damage is met on the way: after
  // some entries it is reported as loading reports it and what was done stands; before any it is
  // the archive's failure. Then the warning of a tar that may have been cut short.
  void Visiting(TAbArchive& A, const std::function<void()>& Body) {
    FVisited = 0;
    auto* tar = dynamic_cast<TAbTarArchive*>(&A);
    try {
      Body();
    } catch (const std::exception&) {
      FlushPending();
      if (!tar || !tar->GetReadDamage() || FVisited == 0) throw;
      const auto hold = FBar.Hold();
      fprintf(stderr, "ruzudozi: %s: %s (continuing with the %s before the damage)\n", FArchiveShown.c_str(),
              Printable(DescribeError(tar->GetReadDamage(), {})).c_str(), CountOf(FVisited, "entry", "entries").c_str());
      FDamaged = true;
    }
    // Data that stops at an entry boundary without the end blocks: what is there is given, but
    // the archive may have been cut short, so it is not a clean success.
    if (tar && tar->GetEndBlocksMissing()) {
      const auto hold = FBar.Hold();
      fprintf(stderr, "ruzudozi: %s: warning: the archive ends without its end blocks and may be cut short\n",
              FArchiveShown.c_str());
      FDamaged = true;
    }
  }

  TFailureContext Context(const TAbArchiveItem* Item) const { return {Item, FOpt.Password.has_value() || FTyped}; }

  void ReportEntry(const TAbArchiveItem* Item, const UnicodeString& Why) {
    const auto hold = FBar.Hold();
    fflush(stdout);
    fprintf(stderr, "ruzudozi: %s: %s\n", Shown(Item).c_str(), Printable(Why).c_str());
  }

  // The "extracting" line of an entry waits until it is known not to be skipped (the question
  // on an existing file comes after the entry is confirmed), and is printed at the first sign
  // that the entry is written: its progress, its failure, the next entry or the end.
  void FlushPending() {
    if (!FPending) return;
    TAbArchiveItem* item = FPending;
    FPending = nullptr;
    if (!PrintsEntryLines()) return;
    const auto hold = FBar.Hold();
    printf("  extracting: %s\n", Shown(item).c_str());
    fflush(stdout);
  }

  bool PrintsEntryLines() const { return !(FOpt.Quiet || FOpt.Test || FOpt.ToStdout || FOpt.List); }

  // Whether the entry's name is taken below the target folder, so that the engine may ask about
  // it (a name it refuses is reported by the engine, and asked nothing).
  bool MayBeAsked(const TAbArchiveItem* Item) const {
    if (FBase.empty() || Item->GetIsDirectory()) return false;
    UnicodeString rel;
    bool isBase = false;
    if (!AbCleanStoredName(Item->GetFileName(), false, true, rel, isBase)) return true;
    struct stat st;
    return lstat(ToSysPath(FBase + rel).c_str(), &st) == 0;
  }

  void Bind(TAbUnZipper& Z) {
    Z.SetOnArchiveProgress([this](TObject*, uint8_t, bool&) { FlushPending(); });
    Z.SetOnArchiveItemProgress([this](TObject*, TAbArchiveItem*, uint8_t P, bool&) {
      FlushPending();
      FBar.EntryPercent(P);
    });
    Z.SetOnConfirmProcessItem([this](TObject*, TAbArchiveItem* Item, TAbProcessType, bool&) {
      FlushPending();
      FCurrent = Item;
      ++FDone;
      FPending = Item;
      if (!FOpt.ToStdout && FBar.Enabled()) FBar.Entry(Shown(Item), Item->GetUncompressedSize());
      // Nothing there to ask about (or no line to print): the line can come now, before a long
      // entry is written.
      if (!FOpt.ToStdout && (!PrintsEntryLines() || !MayBeAsked(Item))) FlushPending();
    });
    // The engine skips a name that would leave the target folder; say so, and count it, so that
    // the loss does not pass for success.
    Z.SetOnUnsafeName([this](TObject*, TAbArchiveItem* Item) {
      FPending = nullptr;
      ++FFailed;
      --FDone;
      ReportEntry(Item, u"skipped: the name would leave the target folder");
    });
    Z.SetOnProcessItemFailure([this, &Z](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass C, int32_t Code) {
      if (Item == FPasswordSkipped) {
        // The user gave no password: the entry is skipped, which still loses it.
        FPending = nullptr;
        --FDone;
        ++FSkipped;
        FLost = true;
        ReportEntry(Item, u"skipped: no password given");
        return;
      }
      FlushPending();
      ++FFailed;
      // The engine reports from inside its handler, so the error itself is at hand and is worded
      // by its class; what the event carries is the fallback.
      if (std::exception_ptr e = std::current_exception()) {
        ReportEntry(Item, DescribeError(e, Context(Item)));
      } else {
        TAbArchive* a = Z.GetArchive();
        ReportEntry(Item, DescribeReported(C, Code, a ? a->GetLastItemErrorMessage() : UnicodeString(), Context(Item)));
      }
    });
    Z.SetOnConfirmOverwrite([this](UnicodeString& Name, bool& Confirm) { OnOverwrite(Name, Confirm); });
    Z.SetOnNeedPassword([this](TObject*, AnsiString& NewPassword) {
      if (!FTerminal.Available()) return;
      const auto hold = FBar.Hold();
      fflush(stdout);
      const std::string name = FCurrent ? Shown(FCurrent) : FArchiveShown;
      // Asked again with the password that failed in hand: say so first.
      if (!NewPassword.empty()) fprintf(stderr, "ruzudozi: %s: wrong password\n", name.c_str());
      NewPassword = FTerminal.Ask("[" + FArchiveShown + "] " + name + " password (Enter skips it): ", false);
      if (!NewPassword.empty()) FTyped = true;
      else FPasswordSkipped = FCurrent;
    });
  }

  void OnOverwrite(UnicodeString& Name, bool& Confirm) {
      ConfirmOverwrite(Name, Confirm);
      if (Confirm) {
        FlushPending();
        return;
      }
      // Not written: not "extracting", and not counted as processed.
      if (FPending) {
        FPending = nullptr;
        --FDone;
        ++FSkipped;
      }
  }

  // The existing file's name as the user sees it: below the target folder, relative to it.
  std::string RelativeShown(const UnicodeString& Name) const {
    if (!FBase.empty() && Name.compare(0, FBase.size(), FBase) == 0) return Printable(Name.substr(FBase.size()));
    return Printable(Name);
  }

  void ConfirmOverwrite(UnicodeString& Name, bool& Confirm) {
    switch (FOpt.Overwrite) {
      case TOptions::OverwriteAll: Confirm = true; return;
      case TOptions::OverwriteNone: Confirm = false; Skipped(Name); return;
      case TOptions::OverwriteAsk: break;
    }
    if (FAnswerAll >= 0) {
      Confirm = FAnswerAll == 1;
      if (!Confirm) Skipped(Name);
      return;
    }
    if (!FTerminal.Available()) {
      // Nobody to ask: the user's file stays, and the run says it did not do everything.
      Confirm = false;
      FLost = true;
      const auto hold = FBar.Hold();
      fflush(stdout);
      fprintf(stderr, "ruzudozi: kept existing %s; use -o to overwrite\n", RelativeShown(Name).c_str());
      return;
    }
    const auto hold = FBar.Hold();
    fflush(stdout);
    for (;;) {
      std::string a = FTerminal.Ask("replace " + RelativeShown(Name) + "? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", true);
      if (a == "y" || a == "Y" || a == "yes") { Confirm = true; return; }
      if (a == "n" || a == "no" || a.empty()) { Confirm = false; Skipped(Name); return; }
      if (a == "A") { FAnswerAll = 1; Confirm = true; return; }
      if (a == "N") { FAnswerAll = 0; Confirm = false; Skipped(Name); return; }
      if (a == "r" || a == "rename") {
        if (auto renamed = AskNewName()) {
          Name = *renamed;
          Confirm = true;
          return;
        }
      }
    }
  }

  // A new name below the target folder, which output placement checks like a stored one (a name
  // that leaves the folder is refused there). One that is taken is asked again: the engine
  // writes a name the handler chose whatever is there.
  std::optional<UnicodeString> AskNewName() {
    for (;;) {
      const std::string a = FTerminal.Ask("new name: ", true);
      if (a.empty()) return std::nullopt;
      const UnicodeString full = FBase + UTF8ToUnicode(a);
      struct stat st;
      if (lstat(ToSysPath(full).c_str(), &st) == 0) {
        fprintf(stderr, "ruzudozi: %s exists too\n", RelativeShown(full).c_str());
        continue;
      }
      return full;
    }
  }

  void Skipped(const UnicodeString& Name) {
    if (FOpt.Verbose && !FOpt.Quiet) {
      const auto hold = FBar.Hold();
      printf("    skipped: %s (exists)\n", RelativeShown(Name).c_str());
      fflush(stdout);
    }
  }

  int List(TAbUnZipper& Z) {
    TListFacts facts = ArchiveFacts();
    TAbArchive& archive = *Z.GetArchive();
    int32_t at = -1;  // the entry being visited
    // A ZIP symlink's target is its data, short: read as the listing goes.
    facts.LinkData = [&](TAbArchiveItem* Item) -> std::string {
      constexpr int64_t MaxTarget = 4096;
      // An encrypted one would ask for a password just to be listed.
      if (at < 0 || Item->GetUncompressedSize() > MaxTarget || Item->GetIsEncrypted()) return {};
      TMemoryStream target;
      archive.ExtractToStreamAt(at, &target);
      return std::string(reinterpret_cast<const char*>(target.GetMemory()), static_cast<size_t>(target.GetSize()));
    };
    auto selected = [&](TAbArchiveItem* Item) { return FSelection.Selects(Item->GetFileName()); };
    if (FOpt.Json) {
      Visiting(archive, [&] { archive.VisitItems([&](int32_t i) {
        ++FVisited;
        at = i;
        TAbArchiveItem* item = archive.GetItem(i);
        if (selected(item)) printf("%s\n", JsonEntry(item, facts).c_str());
      }); });
      return FDamaged ? ExitEntriesFailed : ExitOk;
    }
    if (FOpt.Verbose) {
      TVerboseListing listing(Z.GetZipArchive(), facts);
      Visiting(archive, [&] { archive.VisitItems([&](int32_t i) {
        ++FVisited;
        at = i;
        TAbArchiveItem* item = archive.GetItem(i);
        if (selected(item)) listing.Entry(item);
      }); });
      listing.Finish();
      return FDamaged ? ExitEntriesFailed : ExitOk;
    }
    auto* zip = Z.GetZipArchive();
    int64_t total = 0, totalPacked = 0;
    int n = 0;
    printf("%12s %12s %-16s %-9s %s\n", "Length", "Packed", "Date     Time", "Method", "Name");
    printf("%12s %12s %-16s %-9s %s\n", "------------", "------------", "----------------", "---------", "----");
    Visiting(archive, [&] { archive.VisitItems([&](int32_t i) {
      ++FVisited;
      TAbArchiveItem* item = Z.GetItem(i);
      if (!selected(item)) return;
      std::string method;
      if (zip) {
        auto* zipItem = static_cast<TAbZipItem*>(item);
        const char* name = AbZipMethodName(DataMethodOf(zipItem));
        method = *name ? name : "Unknown";
        // AES entries show their data's method and the key size.
        TAbZipAesInfo aes;
        if (zipItem->GetCompressionMethod() == AesMethod && AbZipAesInfoOf(*zipItem, aes))
          method += "+AES" + std::to_string(aes.KeyBytes() * 8);
      }
      const TListSizes sizes = ListSizes(item, facts);
      printf("%12s %12s %-16s %-9s %s\n", sizes.Size.c_str(), sizes.Packed.c_str(), ListDateTime(item, facts).c_str(),
             method.c_str(), Shown(item).c_str());
      total += sizes.SizeKnown ? item->GetUncompressedSize() : 0;
      totalPacked += sizes.PackedValue;
      ++n;
    }); });
    printf("%12s %12s %-16s %-9s %s\n", "------------", "------------", "", "", "----");
    printf("%12lld %12lld %-16s %-9s %s\n", static_cast<long long>(total), static_cast<long long>(totalPacked), "",
           "", CountOf(n, "entry", "entries").c_str());
    return FDamaged ? ExitEntriesFailed : ExitOk;
  }

  // What the listing knows of the archive file itself.
  TListFacts ArchiveFacts() const {
    TListFacts f;
    struct stat st;
    const std::string path = FOpt.Archive == "-" ? std::string() : FOpt.Archive;
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
      f.ArchiveTime = st.st_mtime;
      f.ArchiveSize = st.st_size;
    } else if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      f.ArchiveTime = st.st_mtime;
      f.ArchiveSize = st.st_size;
    }
    return f;
  }

  int Test(TAbUnZipper& Z) {
    TAbArchive& archive = *Z.GetArchive();
    int tested = 0;
    // An empty answer to the password question: the entry is not tested, and that is said.
    auto skipped = [&] {
      --tested;
      ++FSkipped;
      FLost = true;
      ReportEntry(FCurrent, u"skipped: no password given");
    };
    Visiting(archive, [&] { archive.VisitItems([&](int32_t i) {
      ++FVisited;
      TAbArchiveItem* item = Z.GetItem(i);
      if (FSelection.Selects(item->GetFileName())) {
        FCurrent = item;
        ++tested;
        if (FBar.Enabled()) FBar.Entry(Shown(item), item->GetUncompressedSize());
        // A failure is either raised or reported through the item-failure event (which counts it).
        const int failedBefore = FFailed;
        try {
          archive.TestAt(i);
        } catch (const EAbUserAbort&) {
          if (FPasswordSkipped != item) throw;
          skipped();
        } catch (const std::exception&) {
          if (FPasswordSkipped == item) {
            skipped();
            return;
          }
          ++FFailed;
          ReportEntry(item, DescribeError(std::current_exception(), Context(item)));
        }
        if (FFailed == failedBefore && FPasswordSkipped != item && FOpt.Verbose && !FOpt.Quiet) {
          const auto hold = FBar.Hold();
          printf("    testing: %-40s OK\n", Shown(item).c_str());
        }
      }
    }); });
    FCurrent = nullptr;
    FBar.Stop();
    if (!FOpt.Quiet) {
      const std::string entries = CountOf(tested, "entry", "entries");
      if (!FFailed && !FDamaged)
        printf("No errors detected in %s (%s tested)\n", FArchiveShown.c_str(), entries.c_str());
      else
        printf("%d of %s failed%s\n", FFailed, entries.c_str(), FDamaged ? "; the archive is damaged after them" : "");
    }
    return (FFailed || FDamaged || FLost) ? ExitEntriesFailed : ExitOk;
  }

  const TOptions& FOpt;
  TTerminal& FTerminal;
  TProgressBar FBar;
  const std::string FArchiveShown;  // the archive's name as given, printable
  TEntrySelection FSelection;
  TStdinArchive FStdin;
  UnicodeString FBase;  // the target folder with its delimiter; empty when nothing is extracted
  TAbArchiveItem* FCurrent = nullptr;
  TAbArchiveItem* FPending = nullptr;  // confirmed, its "extracting" line not yet printed
  TAbArchiveItem* FPasswordSkipped = nullptr;  // the entry whose password question was left empty
  int FDone = 0;
  int FVisited = 0;  // entries met in the current visit
  int FFailed = 0;
  int FSkipped = 0;
  bool FLost = false;  // an entry was kept back that the user did not ask to keep
  bool FDamaged = false;
  bool FTyped = false;  // a password was typed on the terminal
  int FAnswerAll = -1;
};

}  // namespace

int Main(int argc, char* argv[]) {
  tzset();
#ifndef _WIN32
  // Entries decoded ahead each hold a file open: the soft limit on descriptors, often 1024, is
  // raised to the hard one.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
  TParsed parsed = ParseCommandLine(argc, argv);
  if (parsed.ExitNow) return *parsed.ExitNow;
  const TOptions& o = parsed.Options;
  // Opened before the writes are confined, and kept for every question.
  TTerminal terminal;
  // Disks of a spanned set are asked for on the terminal; without one the answer is Cancel.
  SetDiskPromptHook([&terminal](const UnicodeString& Caption, const UnicodeString& Text) {
    if (!terminal.Available()) return false;
    std::string a = terminal.Ask(Printable(Caption) + ": " + Printable(Text) + " [OK = Enter, c = Cancel] ", true);
    return a.empty() || a == "o" || a == "ok" || a == "OK";
  });
  // An interrupted run leaves no unpublished output behind, then dies of its signal.
  InstallOutputSignalCleanup();
#ifdef _WIN32
  // Names Windows cannot hold are written under a changed name, as 7-Zip does, and said so.
  SetNameChangeHook([&o, last = UnicodeString()](const UnicodeString& Stored, const UnicodeString& Used) mutable {
    // The name is cleaned more than once on its way (masks, placement): told once.
    if (Stored == last) return;
    last = Stored;
    if (!o.Quiet)
      fprintf(stderr, "ruzudozi: warning: %s is not a valid name on Windows; written as %s\n",
              Printable(Stored).c_str(), Printable(Used).c_str());
  });
  SetLinkAsFileHook([&o](const std::string& Name, const std::string& Target) {
    if (!o.Quiet)
      fprintf(stderr, "ruzudozi: warning: %s is a symbolic link; written as a file holding its target %s\n",
              Printable(UTF8ToUnicode(Name)).c_str(), Printable(UTF8ToUnicode(Target)).c_str());
  });
#endif
#ifdef RUZUDOZI_TEST_HOOKS
  if (getenv("RUZUDOZI_TEST_SKIP_PATH_POLICY")) AbTestSkipPathPolicy(true);
  if (getenv("RUZUDOZI_TEST_NO_ANONYMOUS_FILES")) SetAnonymousFilesForTesting(false);
#endif
  int status;
  {
    TCli cli(o, terminal);
    status = cli.Run();
  }
  SetDiskPromptHook({});
  return status;
}

#ifdef _WIN32
// Windows: arguments come as UTF-16 and go on as UTF-8; the console shows UTF-8, the standard
// streams carry bytes unchanged, and Ctrl-C or closing the console cleans up, then ends the run
// with STATUS_CONTROL_C_EXIT.
int wmain(int argc, wchar_t* wargv[]) {
  std::vector<std::string> args = Utf8Arguments(argc, wargv);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SetUpConsole();
  return Main(argc, argv.data());
}
#else
int main(int argc, char* argv[]) { return Main(argc, argv); }
#endif
