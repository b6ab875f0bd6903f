// ruzudozi: the command-line front end. Extracts, lists or tests an archive through the same
// extracting component the window uses, with the conventions of unzip and tar.
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AbOutput.h"
#include "AbTarTyp.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitEntriesFailed = 1;
constexpr int ExitArchiveFailed = 2;

const char* const UsageText =
    "Usage: ruzudozi [options] ARCHIVE [MASK...]\n"
    "Extract, list or test a ZIP, tar, gzip or bzip2 archive (also .tar.gz and .tar.bz2).\n"
    "\n"
    "  -d DIR        extract into DIR, created when missing (default: the current folder)\n"
    "  -l            list the entries: size, compressed size, date, time, method, name\n"
    "  -t            test the entries without writing anything\n"
    "  -p PASSWORD   password for encrypted ZIP entries (asked for on a terminal when needed)\n"
    "  -o            overwrite existing files without asking\n"
    "  -n            never overwrite existing files\n"
    "  -q            quiet: print only errors\n"
    "  -v            verbose: also name skipped entries\n"
    "      --type T  do not detect the type: zip, tar, gzip, bzip2, tgz (gzipped tar), tbz\n"
    "      --links=all  restore every symbolic link as stored (by default only links that\n"
    "                stay inside the target folder; the others are skipped and reported)\n"
    "  -h, --help    show this help\n"
    "\n"
    "MASKs are wildcards (* and ?) matched against the stored names; without one, every entry.\n"
    "Exit status: 0 all done, 1 some entries failed, 2 the archive could not be opened or read.\n";

std::string U8(const UnicodeString& S) { return UnicodeToUTF8(S); }

struct TOptions {
  std::string Dir;
  bool List = false;
  bool Test = false;
  bool HavePassword = false;
  std::string Password;
  enum { OverwriteAsk, OverwriteAll, OverwriteNone } Overwrite = OverwriteAsk;
  bool Quiet = false;
  bool Verbose = false;
  bool ForceType = false;
  bool AllLinks = false;
  TAbArchiveType Type = atUnknown;
  std::string Archive;
  std::vector<std::string> Masks;
};

bool ParseType(const std::string& S, TAbArchiveType& T) {
  struct Row { const char* Name; TAbArchiveType Type; } rows[] = {
      {"zip", atZip}, {"tar", atTar}, {"gzip", atGzip}, {"gz", atGzip}, {"bzip2", atBzip2}, {"bz2", atBzip2},
      {"tgz", atGzippedTar}, {"gzipped-tar", atGzippedTar}, {"tbz", atBzippedTar}, {"bzipped-tar", atBzippedTar},
  };
  for (auto& r : rows)
    if (S == r.Name) {
      T = r.Type;
      return true;
    }
  return false;
}

// Reads a line from the terminal, optionally without echo.
std::string AskTerminal(const std::string& Prompt, bool Echo) {
  FILE* tty = fopen("/dev/tty", "r+");
  if (!tty) return {};
  fputs(Prompt.c_str(), tty);
  fflush(tty);
  termios old{};
  bool restore = false;
  if (!Echo && tcgetattr(fileno(tty), &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    restore = tcsetattr(fileno(tty), TCSANOW, &quiet) == 0;
  }
  char buf[1024];
  std::string line = fgets(buf, sizeof buf, tty) ? buf : "";
  if (restore) {
    tcsetattr(fileno(tty), TCSANOW, &old);
    fputs("\n", tty);
  }
  fclose(tty);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// A name as it may be shown on a terminal: control characters as \xNN, so that a stored name
// cannot move the cursor, retitle the window or clear the screen.
std::string Printable(const UnicodeString& S) {
  std::string in = UnicodeToUTF8(S), out;
  for (unsigned char c : in) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Shown(TAbArchiveItem* Item) { return Printable(Item->GetFileName()); }

bool HaveTerminal() { return isatty(STDIN_FILENO) && access("/dev/tty", R_OK | W_OK) == 0; }

const char* MethodName(int M) {
  switch (M) {
    case 0: return "Stored";
    case 1: return "Shrunk";
    case 2: case 3: case 4: case 5: return "Reduced";
    case 6: return "Imploded";
    case 8: return "Deflated";
    case 9: return "Deflate64";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return "Unknown";
  }
}

std::string DateTimeText(TAbArchiveItem* Item) {
  try {
    TDateTime d = Item->GetLastModTimeAsDateTime();
    int y, mo, dd, h, mi, s, ms;
    DecodeDate(d, y, mo, dd);
    DecodeTime(d, h, mi, s, ms);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", y, mo, dd, h, mi);
    return buf;
  } catch (const std::exception&) {
    return "----------------";
  }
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
  explicit TCli(const TOptions& O) : FOpt(O), FBar(!O.Quiet && isatty(STDERR_FILENO)) {}

  int Run() {
    TAbUnZipper zipper;
    Bind(zipper);
    try {
      UnicodeString dir = FOpt.Dir.empty() ? GetCurrentDir() : ExpandFileName(UTF8ToUnicode(FOpt.Dir));
      if (!FOpt.List && !FOpt.Test) CreateDirectoryPath(dir);
      zipper.SetBaseDirectory(dir);
      zipper.SetTempDirectory(SystemTempPath());
      zipper.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
      zipper.SetTarAutoHandle(true);
      if (FOpt.HavePassword) zipper.SetPassword(FOpt.Password);
      if (FOpt.ForceType) {
        zipper.SetForceType(true);
        zipper.SetArchiveType(FOpt.Type);
      }
      try {
        zipper.SetFileName(UTF8ToUnicode(FOpt.Archive));
      } catch (const Exception& e) {
        // A damaged archive may still hold whole entries before the damage (tar does): report the
        // damage and go on with those, as tar does.
        TAbArchive* a = zipper.GetArchive();
        if (!a || a->GetStatus() == asInvalid || a->GetCount() == 0) throw;
        FBar.Clear();
        fprintf(stderr, "ruzudozi: %s: %s (continuing with the %d entries before the damage)\n", FOpt.Archive.c_str(),
                U8(e.Message).c_str(), a->GetCount());
        FDamaged = true;
      }
      // Tar, gzip and bzip2 archives opened by name keep the archive defaults; apply ours.
      zipper.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
      if (TAbArchive* a = zipper.GetArchive()) a->SetRestoreAllLinks(FOpt.AllLinks);
      // Data that stops at an entry boundary without the end blocks: what is there is given, but
      // the archive may have been cut short, so it is not a clean success.
      if (auto* tar = dynamic_cast<TAbTarArchive*>(zipper.GetArchive()); tar && tar->GetEndBlocksMissing()) {
        FBar.Clear();
        fprintf(stderr, "ruzudozi: %s: warning: the archive ends without its end blocks and may be cut short\n",
                FOpt.Archive.c_str());
        FDamaged = true;
      }
      if (FOpt.List) return List(zipper);
      if (FOpt.Test) return Test(zipper);
      if (FOpt.Masks.empty()) {
        // Every entry, also one whose name has no file part ("dir/" that is not a folder entry),
        // which no mask matches.
        for (int32_t i = 0; i < zipper.GetCount(); ++i) zipper.GetItem(i)->SetTagged(true);
        zipper.ExtractTaggedItems();
      } else {
        zipper.ExtractFiles(Masks());
      }
      FBar.Clear();
    } catch (const EAbUnhandledType&) {
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: not a ZIP, tar, gzip or bzip2 archive, or too damaged to be recognised\n", FOpt.Archive.c_str());
      return ExitArchiveFailed;
    } catch (const Exception& e) {
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: %s\n", FOpt.Archive.c_str(), U8(e.Message).c_str());
      return ExitArchiveFailed;
    } catch (const std::exception& e) {
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: %s\n", FOpt.Archive.c_str(), e.what());
      return ExitArchiveFailed;
    }
    if (!FOpt.Quiet && !FOpt.Test)
      printf("%d entr%s processed, %d failed\n", FDone, FDone == 1 ? "y" : "ies", FFailed);
    return (FFailed || FDamaged) ? ExitEntriesFailed : ExitOk;
  }

private:
  UnicodeString Masks() const {
    if (FOpt.Masks.empty()) return u"*.*";
    UnicodeString m;
    for (const auto& s : FOpt.Masks) {
      if (!m.empty()) m += u';';
      m += UTF8ToUnicode(s);
    }
    return m;
  }

  bool Selected(TAbArchiveItem* Item) const { return FOpt.Masks.empty() || Item->MatchesStoredNameEx(Masks()); }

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
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: skipped: the name would leave the target folder\n", Shown(Item).c_str());
    });
    Z.SetOnProcessItemFailure([this, &Z](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass C, int32_t Code) {
      ++FFailed;
      FBar.Clear();
      fprintf(stderr, "ruzudozi: %s: %s\n", Shown(Item).c_str(), U8(FailureText(Z, C, Code)).c_str());
    });
    Z.SetOnConfirmOverwrite([this](UnicodeString& Name, bool& Confirm) { ConfirmOverwrite(Name, Confirm); });
    Z.SetOnNeedPassword([this](TObject*, AnsiString& NewPassword) {
      if (!HaveTerminal()) return;
      FBar.Clear();
      std::string name = FCurrent ? Shown(FCurrent) : FOpt.Archive;
      NewPassword = AskTerminal("[" + FOpt.Archive + "] " + name + " password: ", false);
    });
    Z.SetOnLoad([this](TObject*) { FBar.Clear(); });
  }

  UnicodeString FailureText(TAbUnZipper& Z, TAbErrorClass C, int32_t Code) {
    if (TAbArchive* a = Z.GetArchive()) {
      UnicodeString msg = a->GetLastItemErrorMessage();
      if (!msg.empty()) return msg;
    }
    if (C == ecRuzudozi && Code != 0) return AbStrRes(Code);
    if (C == ecInOutError) return SysErrorMessage(Code);
    return u"could not be extracted";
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
    if (!HaveTerminal()) {
      Confirm = true;
      return;
    }
    FBar.Clear();
    for (;;) {
      std::string a = AskTerminal("replace " + Printable(Name) + "? [y]es, [n]o, [A]ll, [N]one: ", true);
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
    for (int32_t i = 0; i < Z.GetCount(); ++i) {
      TAbArchiveItem* item = Z.GetItem(i);
      if (!Selected(item)) continue;
      const char* method = "";
      if (zip) method = MethodName(static_cast<TAbZipItem*>(item)->GetCompressionMethod());
      printf("%12lld %12lld %-16s %-9s %s\n", static_cast<long long>(item->GetUncompressedSize()),
             static_cast<long long>(item->GetCompressedSize()), DateTimeText(item).c_str(), method,
             Shown(item).c_str());
      total += item->GetUncompressedSize();
      totalPacked += item->GetCompressedSize();
      ++n;
    }
    printf("%12s %12s %-16s %-9s %s\n", "------------", "------------", "", "", "----");
    printf("%12lld %12lld %-16s %-9s %d entr%s\n", static_cast<long long>(total), static_cast<long long>(totalPacked),
           "", "", n, n == 1 ? "y" : "ies");
    return FDamaged ? ExitEntriesFailed : ExitOk;
  }

  int Test(TAbUnZipper& Z) {
    int32_t count = Z.GetCount();
    int tested = 0;
    for (int32_t i = 0; i < count; ++i) {
      TAbArchiveItem* item = Z.GetItem(i);
      if (!Selected(item)) continue;
      FCurrent = item;
      Z.ClearTags();
      item->SetTagged(true);
      try {
        Z.TestTaggedItems();
        ++tested;
        if (FOpt.Verbose && !FOpt.Quiet) printf("    testing: %-40s OK\n", Shown(item).c_str());
      } catch (const EAbUserAbort&) {
        throw;
      } catch (const Exception& e) {
        ++FFailed;
        FBar.Clear();
        fprintf(stderr, "ruzudozi: %s: %s\n", Shown(item).c_str(), U8(e.Message).c_str());
      }
      FBar.Show(static_cast<int>(PercentDone(i + 1, count)));
    }
    FBar.Clear();
    if (!FOpt.Quiet) {
      if (FFailed) printf("%d of %d entries failed\n", FFailed, tested + FFailed);
      else printf("No errors detected in %s (%d entr%s tested)\n", FOpt.Archive.c_str(), tested, tested == 1 ? "y" : "ies");
    }
    return (FFailed || FDamaged) ? ExitEntriesFailed : ExitOk;
  }

  const TOptions& FOpt;
  TProgressBar FBar;
  TAbArchiveItem* FCurrent = nullptr;
  int FDone = 0;
  int FFailed = 0;
  bool FDamaged = false;
  int FAnswerAll = -1;
};

}  // namespace

int main(int argc, char* argv[]) {
  TOptions o;
  static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                       {"type", required_argument, nullptr, 'T'},
                                       {"links", required_argument, nullptr, 'L'},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "d:ltp:onqvh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o.Dir = optarg; break;
      case 'l': o.List = true; break;
      case 't': o.Test = true; break;
      case 'p': o.HavePassword = true; o.Password = optarg; break;
      case 'o': o.Overwrite = TOptions::OverwriteAll; break;
      case 'n': o.Overwrite = TOptions::OverwriteNone; break;
      case 'q': o.Quiet = true; break;
      case 'v': o.Verbose = true; break;
      case 'T':
        if (!ParseType(optarg, o.Type)) {
          fprintf(stderr, "ruzudozi: unknown type '%s' (zip, tar, gzip, bzip2, tgz, tbz)\n", optarg);
          return ExitArchiveFailed;
        }
        o.ForceType = true;
        break;
      case 'L':
        if (std::strcmp(optarg, "all") != 0) {
          fprintf(stderr, "ruzudozi: unknown --links value '%s' (all)\n", optarg);
          return ExitArchiveFailed;
        }
        o.AllLinks = true;
        break;
      case 'h': fputs(UsageText, stdout); return ExitOk;
      default: fputs(UsageText, stderr); return ExitArchiveFailed;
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
  // Disks of a spanned set are asked for on the terminal; without one the answer is Cancel.
  SetDiskPromptHook([](const UnicodeString& Caption, const UnicodeString& Text) {
    if (!HaveTerminal()) return false;
    std::string a = AskTerminal(U8(Caption) + ": " + U8(Text) + " [OK = Enter, c = Cancel] ", true);
    return a.empty() || a == "o" || a == "ok" || a == "OK";
  });
  // An interrupted run leaves no unpublished output behind, then dies of its signal.
  InstallOutputSignalCleanup();
#ifdef RUZUDOZI_TEST_HOOKS
  if (getenv("RUZUDOZI_TEST_SKIP_PATH_POLICY")) AbTestSkipPathPolicy(true);
  if (getenv("RUZUDOZI_TEST_NO_ANONYMOUS_FILES")) SetAnonymousFilesForTesting(false);
#endif
  TCli cli(o);
  return cli.Run();
}
