// ruzudozi: the command-line front end. Extracts, lists or tests an archive through the same
// extracting component the window uses, with the conventions of unzip and tar. Before it reads
// the archive it confines its own writes to the target folder and the temporary folder.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "CliSetup.h"
#include "CliTerminal.h"
#include "CliText.h"
#include "Landlock.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitEntriesFailed = 1;
constexpr int ExitArchiveFailed = 2;

const char* const UsageText =
    "Usage: ruzudozi [options] ARCHIVE [MASK...]\n"
    "Extract, list or test a ZIP, tar, gzip, bzip2, xz or zstd archive (also .tar.gz, .tar.bz2,\n"
    ".tar.xz and .tar.zst).\n"
    "\n"
    "  -d DIR        extract into DIR, created when missing (default: the current folder)\n"
    "  -l            list the entries: size, compressed size, date, time, method, name\n"
    "  -t            test the entries without writing anything\n"
    "  -p PASSWORD   password for encrypted ZIP entries (asked for on a terminal when needed)\n"
    "  -o            overwrite existing files without asking\n"
    "  -n            never overwrite existing files\n"
    "  -q            quiet: print only errors\n"
    "  -v            verbose: also name skipped entries\n"
    "      --type T  do not detect the type: zip, tar, gzip, bzip2, xz, zstd, tgz (gzipped tar),\n"
    "                tbz, txz, tzst\n"
    "      --links=all  restore every symbolic link as stored (by default only links that\n"
    "                stay inside the target folder; the others are skipped and reported)\n"
    "  -h, --help    show this help\n"
    "      --version show the version\n"
    "\n"
    "MASKs are wildcards (* and ?) matched against the stored names; without one, every entry.\n"
    "Exit status: 0 all done, 1 some entries failed, 2 the archive could not be opened or read.\n";

struct TOptions {
  std::string Dir;
  bool List = false;
  bool Test = false;
  std::optional<std::string> Password;
  enum { OverwriteAsk, OverwriteAll, OverwriteNone } Overwrite = OverwriteAsk;
  bool Quiet = false;
  bool Verbose = false;
  std::optional<TAbArchiveType> Type;
  bool AllLinks = false;
  std::string Archive;
  std::vector<std::string> Masks;
};

std::optional<TAbArchiveType> ParseType(const std::string& S) {
  const TAbArchiveType t = AbFormatByName(S);
  if (t == atUnknown) return std::nullopt;
  return t;
}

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

// The entry's time as the extracted file gets it, in local time ("YYYY-MM-DD hh:mm"); dashes
// when it records none.
void AppendDateTime(std::string& Out, const TAbArchiveItem* Item) {
  const char* const none = "----------------";
  TAbFileTime t;
  if (!Item->GetFileTime(t)) {
    Out += none;
    return;
  }
  const time_t s = static_cast<time_t>(t.Seconds);
  tm local{};
  if (!localtime_r(&s, &local)) {
    Out += none;
    return;
  }
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    char buf[48];
    snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min);
    Out += buf;
    return;
  }
  // By hand: snprintf's parsing cost more than the rest of a long listing's line.
  char buf[16];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, static_cast<int>(year / 100));
  two(buf + 2, static_cast<int>(year % 100));
  buf[4] = '-';
  two(buf + 5, local.tm_mon + 1);
  buf[7] = '-';
  two(buf + 8, local.tm_mday);
  buf[10] = ' ';
  two(buf + 11, local.tm_hour);
  buf[13] = ':';
  two(buf + 14, local.tm_min);
  Out.append(buf, sizeof buf);
}

class TProgressBar {
public:
  explicit TProgressBar(bool Enabled) : FEnabled(Enabled) {}
  void Show(int Percent) {
    if (!FEnabled) return;
    int filled = Percent * 30 / 100;
    fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "##############################", 30 - filled, "", Percent);
    fflush(stderr);
    FVisible = true;
  }
  void Clear() {
    if (!FVisible) return;
    fprintf(stderr, "\r%*s\r", 40, "");
    fflush(stderr);
    FVisible = false;
  }

private:
  bool FEnabled;
  bool FVisible = false;
};

class TCli {
public:
  TCli(const TOptions& O, TTerminal& Terminal)
      : FOpt(O), FTerminal(Terminal), FBar(!O.Quiet && isatty(STDERR_FILENO)), FArchiveShown(Printable(O.Archive)) {}

  int Run() {
    if (auto why = WhyUnreadable(FOpt.Archive)) {
      fprintf(stderr, "ruzudozi: %s: %s\n", FArchiveShown.c_str(), Printable(*why).c_str());
      return ExitArchiveFailed;
    }
    const bool extracting = !FOpt.List && !FOpt.Test;
    TCliSettings settings;
    settings.Archive = UTF8ToUnicode(FOpt.Archive);
    settings.TempDirectory = SystemTempPath();
    if (FOpt.Password) settings.Password = *FOpt.Password;
    settings.ForcedType = FOpt.Type;
    // The tool reads forward only: tars stream, with no copy of a compressed tar's content.
    settings.ReadOnce = true;
#ifdef RUZUDOZI_TEST_HOOKS
    if (getenv("RUZUDOZI_TEST_PAGED")) settings.ReadOnce = false;
#endif
    if (extracting) {
      settings.BaseDirectory = FOpt.Dir.empty() ? GetCurrentDir() : ExpandFileName(UTF8ToUnicode(FOpt.Dir));
      try {
        CreateDirectoryPath(settings.BaseDirectory);
      } catch (const std::exception&) {
        fprintf(stderr, "ruzudozi: %s: cannot create the target folder: %s\n", Printable(settings.BaseDirectory).c_str(),
                Printable(DescribeError(std::current_exception(), {})).c_str());
        return ExitArchiveFailed;
      }
    }
    // Listing and testing write nothing but a swap file: only the temporary folder stays open.
    std::vector<UnicodeString> writable{settings.TempDirectory};
    if (extracting) writable.insert(writable.begin(), settings.BaseDirectory);
    Confine(writable);

    TAbUnZipper zipper;
    Bind(zipper);
    try {
      TCliOpened opened = ConfigureExtractor(zipper, settings);
      if (opened.Damaged) {
        // Whole entries before the damage are still given, as tar gives them.
        FBar.Clear();
        fprintf(stderr, "ruzudozi: %s: %s (continuing with the %s before the damage)\n", FArchiveShown.c_str(),
                Printable(DescribeError(opened.Damage, {})).c_str(),
                CountOf(zipper.GetCount(), "entry", "entries").c_str());
        FDamaged = true;
      }
      TAbArchive& archive = *zipper.GetArchive();
      archive.SetRestoreAllLinks(FOpt.AllLinks);
      if (FOpt.List) return List(zipper);
      if (FOpt.Test) return Test(zipper);
      const UnicodeString masks = Masks();
      Visiting(archive, [&] {
        // Without a mask every entry, also one whose name has no file part ("dir/" that is not a
        // folder entry), which no mask matches.
        archive.ExtractSelected([&](TAbArchiveItem* Item) {
          ++FVisited;
          return FOpt.Masks.empty() || Item->MatchesStoredNameEx(masks);
        });
      });
      FBar.Clear();
    } catch (const std::exception&) {
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: %s\n", FArchiveShown.c_str(),
              Printable(DescribeError(std::current_exception(), {})).c_str());
      return ExitArchiveFailed;
    }
    if (!FOpt.Quiet)
      printf("%s processed, %d failed\n", CountOf(FDone, "entry", "entries").c_str(), FFailed);
    return (FFailed || FDamaged) ? ExitEntriesFailed : ExitOk;
  }

private:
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

  UnicodeString Masks() const {
    if (FOpt.Masks.empty()) return u"*.*";
    UnicodeString m;
    for (const auto& s : FOpt.Masks) {
      if (!m.empty()) m += u';';
      m += UTF8ToUnicode(s);
    }
    return m;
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
      if (!tar || !tar->GetReadDamage() || FVisited == 0) throw;
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: %s (continuing with the %s before the damage)\n", FArchiveShown.c_str(),
              Printable(DescribeError(tar->GetReadDamage(), {})).c_str(), CountOf(FVisited, "entry", "entries").c_str());
      FDamaged = true;
    }
    // Data that stops at an entry boundary without the end blocks: what is there is given, but
    // the archive may have been cut short, so it is not a clean success.
    if (tar && tar->GetEndBlocksMissing()) {
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: warning: the archive ends without its end blocks and may be cut short\n",
              FArchiveShown.c_str());
      FDamaged = true;
    }
  }

  bool Selected(TAbArchiveItem* Item) const { return FOpt.Masks.empty() || Item->MatchesStoredNameEx(Masks()); }

  TFailureContext Context(const TAbArchiveItem* Item) const { return {Item, FOpt.Password.has_value() || FTyped}; }

  void ReportEntry(const TAbArchiveItem* Item, const UnicodeString& Why) {
    FBar.Clear();
    fprintf(stderr, "ruzudozi: %s: %s\n", Shown(Item).c_str(), Printable(Why).c_str());
  }

  void Bind(TAbUnZipper& Z) {
    Z.SetOnArchiveProgress([this](TObject*, uint8_t P, bool&) { FBar.Show(P); });
    Z.SetOnConfirmProcessItem([this](TObject*, TAbArchiveItem* Item, TAbProcessType, bool&) {
      FCurrent = Item;
      ++FDone;
      if (!FOpt.Quiet && !FOpt.Test) {
        FBar.Clear();
        printf("  extracting: %s\n", Shown(Item).c_str());
        fflush(stdout);
      }
    });
    // The engine skips a name that would leave the target folder; say so, and count it, so that
    // the loss does not pass for success.
    Z.SetOnUnsafeName([this](TObject*, TAbArchiveItem* Item) {
      ++FFailed;
      --FDone;
      ReportEntry(Item, u"skipped: the name would leave the target folder");
    });
    Z.SetOnProcessItemFailure([this, &Z](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass C, int32_t Code) {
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
    Z.SetOnConfirmOverwrite([this](UnicodeString& Name, bool& Confirm) { ConfirmOverwrite(Name, Confirm); });
    Z.SetOnNeedPassword([this](TObject*, AnsiString& NewPassword) {
      if (!FTerminal.Available()) return;
      FBar.Clear();
      const std::string name = FCurrent ? Shown(FCurrent) : FArchiveShown;
      NewPassword = FTerminal.Ask("[" + FArchiveShown + "] " + name + " password: ", false);
      if (!NewPassword.empty()) FTyped = true;
    });
    Z.SetOnLoad([this](TObject*) { FBar.Clear(); });
  }

  void ConfirmOverwrite(UnicodeString& Name, bool& Confirm) {
    switch (FOpt.Overwrite) {
      case TOptions::OverwriteAll: Confirm = true; return;
      case TOptions::OverwriteNone: Confirm = false; return;
      case TOptions::OverwriteAsk: break;
    }
    if (FAnswerAll >= 0) {
      Confirm = FAnswerAll == 1;
      return;
    }
    if (!FTerminal.Available()) {
      Confirm = true;
      return;
    }
    FBar.Clear();
    for (;;) {
      std::string a = FTerminal.Ask("replace " + Printable(Name) + "? [y]es, [n]o, [A]ll, [N]one: ", true);
      if (a == "y" || a == "Y" || a == "yes") { Confirm = true; return; }
      if (a == "n" || a == "no" || a.empty()) { Confirm = false; return; }
      if (a == "A") { FAnswerAll = 1; Confirm = true; return; }
      if (a == "N") { FAnswerAll = 0; Confirm = false; return; }
    }
  }

  int List(TAbUnZipper& Z) {
    auto* zip = Z.GetZipArchive();
    int64_t total = 0, totalPacked = 0;
    int n = 0;
    printf("%12s %12s %-16s %-9s %s\n", "Length", "Packed", "Date     Time", "Method", "Name");
    printf("%12s %12s %-16s %-9s %s\n", "------------", "------------", "----------------", "---------", "----");
    // Each line is built in one buffer and written whole: "%12lld %12lld %-16s %-9s %s\n".
    std::string line;
    auto number = [&line](int64_t V) {
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, V);
      const size_t len = static_cast<size_t>(r.ptr - digits);
      if (len < 12) line.append(12 - len, ' ');
      line.append(digits, len);
      line += ' ';
    };
    auto padded = [&line](size_t From, size_t Width) {
      if (line.size() - From < Width) line.append(Width - (line.size() - From), ' ');
      line += ' ';
    };
    TAbArchive& archive = *Z.GetArchive();
    Visiting(archive, [&] { archive.VisitItems([&](int32_t i) {
      ++FVisited;
      TAbArchiveItem* item = Z.GetItem(i);
      if (!Selected(item)) return;
      const char* method = "";
      std::string aesMethod;
      if (zip) {
        auto* zipItem = static_cast<TAbZipItem*>(item);
        const char* name = AbZipMethodName(DataMethodOf(zipItem));
        method = *name ? name : "Unknown";
        // AES entries show their data's method and the key size.
        TAbZipAesInfo aes;
        if (zipItem->GetCompressionMethod() == AesMethod && AbZipAesInfoOf(*zipItem, aes)) {
          aesMethod = std::string(method) + "+AES" + std::to_string(aes.KeyBytes() * 8);
          method = aesMethod.c_str();
        }
      }
      line.clear();
      number(item->GetUncompressedSize());
      number(item->GetCompressedSize());
      size_t from = line.size();
      AppendDateTime(line, item);
      padded(from, 16);
      from = line.size();
      line += method;
      padded(from, 9);
      line += Shown(item);
      line += '\n';
      fwrite(line.data(), 1, line.size(), stdout);
      total += item->GetUncompressedSize();
      totalPacked += item->GetCompressedSize();
      ++n;
    }); });
    printf("%12s %12s %-16s %-9s %s\n", "------------", "------------", "", "", "----");
    printf("%12lld %12lld %-16s %-9s %s\n", static_cast<long long>(total), static_cast<long long>(totalPacked), "",
           "", CountOf(n, "entry", "entries").c_str());
    return FDamaged ? ExitEntriesFailed : ExitOk;
  }

  int Test(TAbUnZipper& Z) {
    TAbArchive& archive = *Z.GetArchive();
    int tested = 0;
    Visiting(archive, [&] { archive.VisitItems([&](int32_t i) {
      ++FVisited;
      TAbArchiveItem* item = Z.GetItem(i);
      if (Selected(item)) {
        FCurrent = item;
        ++tested;
        // A failure is either raised or reported through the item-failure event (which counts it).
        const int failedBefore = FFailed;
        try {
          archive.TestAt(i);
        } catch (const EAbUserAbort&) {
          throw;
        } catch (const std::exception&) {
          ++FFailed;
          ReportEntry(item, DescribeError(std::current_exception(), Context(item)));
        }
        if (FFailed == failedBefore && FOpt.Verbose && !FOpt.Quiet) printf("    testing: %-40s OK\n", Shown(item).c_str());
      }
      FBar.Show(archive.VisitProgress(i));
    }); });
    FCurrent = nullptr;
    FBar.Clear();
    if (!FOpt.Quiet) {
      const std::string entries = CountOf(tested, "entry", "entries");
      if (!FFailed && !FDamaged)
        printf("No errors detected in %s (%s tested)\n", FArchiveShown.c_str(), entries.c_str());
      else
        printf("%d of %s failed%s\n", FFailed, entries.c_str(), FDamaged ? "; the archive is damaged after them" : "");
    }
    return (FFailed || FDamaged) ? ExitEntriesFailed : ExitOk;
  }

  const TOptions& FOpt;
  TTerminal& FTerminal;
  TProgressBar FBar;
  const std::string FArchiveShown;  // the archive's name as given, printable
  TAbArchiveItem* FCurrent = nullptr;
  int FDone = 0;
  int FVisited = 0;  // entries met in the current visit
  int FFailed = 0;
  bool FDamaged = false;
  bool FTyped = false;  // a password was typed on the terminal
  int FAnswerAll = -1;
};

int UsageError(const std::string& Text) {
  fprintf(stderr, "ruzudozi: %s\n", Printable(Text).c_str());
  fputs(UsageText, stderr);
  return ExitArchiveFailed;
}

}  // namespace

int main(int argc, char* argv[]) {
  tzset();
  TOptions o;
  static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                       {"type", required_argument, nullptr, 'T'},
                                       {"links", required_argument, nullptr, 'L'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  // getopt's own messages would echo a bad option raw; the tool words them itself.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:ltp:onqvh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o.Dir = optarg; break;
      case 'l': o.List = true; break;
      case 't': o.Test = true; break;
      case 'p': o.Password = optarg; break;
      case 'o': o.Overwrite = TOptions::OverwriteAll; break;
      case 'n': o.Overwrite = TOptions::OverwriteNone; break;
      case 'q': o.Quiet = true; break;
      case 'v': o.Verbose = true; break;
      case 'T':
        o.Type = ParseType(optarg);
        if (!o.Type) {
          fprintf(stderr, "ruzudozi: unknown type '%s' (zip, tar, gzip, bzip2, xz, zstd, tgz, tbz, txz, tzst)\n", Printable(std::string(optarg)).c_str());
          return ExitArchiveFailed;
        }
        break;
      case 'L':
        if (std::strcmp(optarg, "all") != 0) {
          fprintf(stderr, "ruzudozi: unknown --links value '%s' (all)\n", optarg);
          return ExitArchiveFailed;
        }
        o.AllLinks = true;
        break;
      case 'h': fputs(UsageText, stdout); return ExitOk;
      case 'V': puts("ruzudozi " RUZUDOZI_VERSION); return ExitOk;
      case ':':
        return UsageError("option '" + (optopt ? "-" + std::string(1, static_cast<char>(optopt))
                                               : std::string(argv[optind - 1])) + "' needs a value");
      default:
        return UsageError("unknown option '" + (optopt ? "-" + std::string(1, static_cast<char>(optopt))
                                                       : std::string(argv[optind - 1])) + "'");
    }
  }
  if (optind >= argc) {
    fputs(UsageText, stderr);
    return ExitArchiveFailed;
  }
  o.Archive = argv[optind++];
  while (optind < argc) o.Masks.push_back(argv[optind++]);
  if (o.List && o.Test) {
    fprintf(stderr, "ruzudozi: -l and -t cannot be combined\n");
    return ExitArchiveFailed;
  }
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
