// Reading the tool's command line. getopt_long reads the options; unzip's "-x MASK..." list,
// which runs to the end of the line, is cut off first so that getopt never sees it.
#include "CliOptions.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <algorithm>
#include <cstdlib>

#include "AbBrowse.h"
#include "AbWorkers.h"
#include "CliText.h"

#ifndef RUZUDOZI_VERSION
// The build may define this macro; without it `--version` prints "unknown".
#define RUZUDOZI_VERSION "unknown"
#endif

// A const object would be private to this file, but the `extern` declaration in the header gives
// this one external linkage, so that include must stay. The type names listed under `--type` are
// repeated in the error message for an unknown type, so change both together.
const char* const UsageText =
    "Usage: ruzudozi [options] ARCHIVE [MASK...] [-x MASK...]\n"
    "Extract, list or test a ZIP, tar, gzip or bzip2 archive (also .tar.gz and .tar.bz2).\n"
    "ARCHIVE - reads the archive from standard input.\n"
    "\n"
    "  -d DIR        extract into DIR, created when missing (default: the current folder)\n"
    "  -l            list the entries: size, compressed size, date, time, method, name\n"
    "                (with -v also CRC-32, ratio, mode, encryption, link target, comments)\n"
    "      --json    list the entries as JSON, one object per line\n"
    "  -t            test the entries without writing anything\n"
    "  -c, -O        write the entries' contents to standard output, nothing else there\n"
    "  -p PASSWORD   password for encrypted ZIP entries (asked for on a terminal when needed)\n"
    "  -o            overwrite existing files without asking\n"
    "  -n            never overwrite existing files\n"
    "  -x MASK...    exclude the entries that match; every argument after -x is a mask\n"
    "      --exclude=MASK  exclude the entries that match MASK (may be repeated)\n"
    "  -C            match masks ignoring case\n"
    "  -j N          use N threads (0, the default: the cores this process may use): ZIP\n"
    "                entries are decoded side by side, a compressed tar is decoded ahead of\n"
    "                its writing, xz decodes N blocks at once; -j 1 keeps everything to one\n"
    "  -q            quiet: print only errors\n"
    "  -v            verbose: also name skipped entries\n"
    "      --type T  do not detect the type: zip, tar, gzip, bzip2, xz, zstd, tgz (gzipped tar),\n"
    "                tbz, txz, tzst, 7z, rar, cab, iso, cpio, ar, xar, lha\n"
    "      --links=all  restore every symbolic link as stored (by default only links that\n"
    "                stay inside the target folder; the others are skipped and reported)\n"
    "  -h, --help    show this help\n"
    "      --version  show the version\n"
    "\n"
    "MASKs are wildcards (*, ? and [...], which also match '/') matched against the stored\n"
    "names; a folder's name selects everything below it. Without a mask, every entry.\n"
    "Existing files are only replaced with -o or when a terminal answer allows it.\n"
    "Exit status: 0 all done, 1 some entries failed or were kept, 2 the archive could not be\n"
    "opened or read, or the command line is wrong.\n";

namespace {

// Without -j: every core this process may use. Test builds take the number from
// RUZUDOZI_TEST_THREADS, so that whole suites can run on one thread and on many.
int32_t DefaultThreads() {
#ifdef RUZUDOZI_TEST_HOOKS
  // Unset, empty, non-numeric or outside 1 to 1024, the variable is ignored and the core count is
  // used. 1024 is also the upper limit of -j.
  if (const char* t = getenv("RUZUDOZI_TEST_THREADS"); t && *t) {
    const long n = std::strtol(t, nullptr, 10);
    if (n > 0 && n <= 1024) return static_cast<int32_t>(n);
  }
#endif
  return AbUsableCores();
}

constexpr int ExitOk = 0;
// Shared by wrong command lines and by a run without an archive name.
constexpr int ExitUsage = 2;

// One line and where to look, as tar and unzip do: the whole help would bury the line.
int UsageError(const std::string& Text) {
  // Text may quote an argument from the user, so the whole line goes through Printable before it
  // reaches the terminal.
  fprintf(stderr, "ruzudozi: %s\nTry 'ruzudozi -h' for more information.\n", Printable(Text).c_str());
  return ExitUsage;
}

// Options of getopt's string that take a value in the next argument.
bool TakesValue(char C) { return C == 'd' || C == 'p'; }

// Where "-x" starts the exclusion list, or argc. Values of other options are stepped over, so
// that "-p -x" keeps "-x" as a password.
int FindExcludeList(int argc, char* argv[]) {
  // Walks the arguments as getopt will later, but only far enough to tell an option from a value.
  // A new option that takes its value in the next argument has to be known here too, or a value
  // "-x" would start the list.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // After "--" everything is a plain name, so a later "-x" is an archive or a mask.
    if (std::strcmp(a, "--") == 0) return argc;
    if (std::strcmp(a, "-x") == 0) return i;
    // Only the two-argument spelling steps over a value; "--type=zip" carries its own and falls
    // through as one argument.
    if (std::strcmp(a, "--type") == 0 || std::strcmp(a, "--exclude") == 0 || std::strcmp(a, "--links") == 0) {
      ++i;
      continue;
    }
    // Leaves out long options and the lone "-" that stands for standard input.
    if (a[0] == '-' && a[1] != '-' && a[1] != '\0') {
      // A bundle such as "-qd DIR": the first option that takes a value takes the rest, or the
      // next argument when nothing follows it.
      for (const char* p = a + 1; *p; ++p)
        if (TakesValue(*p)) {
          // In "-qd -x" the 'd' ends the bundle, so "-x" is the folder's name and is skipped. In
          // "-dout" the value is "out" and nothing more is skipped.
          if (p[1] == '\0') ++i;
          break;
        }
    }
  }
  return argc;
}

}  // namespace

// Cuts off the -x list, lets getopt_long fill the options, then takes the archive and masks from
// what is left. When ExitNow is set, the message or help is already printed and Options may be
// half filled, so the caller must look at ExitNow first.
TParsed ParseCommandLine(int argc, char* argv[]) {
  TParsed res;
  TOptions& o = res.Options;
  const int excludeAt = FindExcludeList(argc, argv);
  if (excludeAt < argc) {
    // Arguments that look like options are masks here: "-x *.o -q" excludes "*.o" and "-q".
    for (int i = excludeAt + 1; i < argc; ++i) o.Excludes.push_back(argv[i]);
    if (o.Excludes.empty()) {
      res.ExitNow = UsageError("option '-x' needs at least one mask after it");
      return res;
    }
    // From here on argc ends before "-x", so neither getopt nor the mask loop below reaches the
    // list.
    argc = excludeAt;
  }
  // Starting at 256 keeps these values apart from every option letter; optionShown relies on that
  // to tell a long option from a short one.
  enum { OptType = 256, OptLinks, OptExclude, OptJson, OptVersion };
  static const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                       {"type", required_argument, nullptr, OptType},
                                       {"links", required_argument, nullptr, OptLinks},
                                       {"exclude", required_argument, nullptr, OptExclude},
                                       {"json", no_argument, nullptr, OptJson},
                                       {"version", no_argument, nullptr, OptVersion},
                                       {nullptr, 0, nullptr, 0}};
  // getopt's own messages would echo a bad option raw; the tool words them itself.
  opterr = 0;
  // Scanning starts after the program's name.
  optind = 1;
  int c;
  // A short option is shown by its letter. For a long one optopt is 0 when unknown, or 256 and up
  // when its value is missing, so the argument just scanned is shown as typed.
  auto optionShown = [&] {
    return optopt && optopt < 256 ? "-" + std::string(1, static_cast<char>(optopt)) : std::string(argv[optind - 1]);
  };
  // The leading ':' makes getopt return ':' for a missing value instead of '?', which gives the
  // two errors different wording.
  while ((c = getopt_long(argc, argv, ":d:ltp:onqvhcOCj:", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': o.Dir = optarg; break;
      case 'l': o.List = true; break;
      case 't': o.Test = true; break;
      // Password is optional, so `-p ""` sets an empty password, which differs from giving none.
      case 'p': o.Password = optarg; break;
      case 'o':
      case 'n':
        // Repeating the same option is fine; only the opposite one fails. With -n stored, a second
        // -n compares false with false and passes, while -o compares false with true and is
        // refused.
        if (o.Overwrite != TOptions::OverwriteAsk && (o.Overwrite == TOptions::OverwriteAll) != (c == 'o')) {
          res.ExitNow = UsageError("-o and -n cannot be combined");
          return res;
        }
        o.Overwrite = c == 'o' ? TOptions::OverwriteAll : TOptions::OverwriteNone;
        break;
      case 'q': o.Quiet = true; break;
      case 'v': o.Verbose = true; break;
      case 'c':
      case 'O': o.ToStdout = true; break;
      case 'C': o.IgnoreCase = true; break;
      case 'j': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        // An empty value needs its own test, since strtol then leaves end at the terminating zero
        // as if all was read. "4x" fails on the leftover 'x', and an overflowing number comes back
        // as the largest long and fails the upper limit.
        if (!*optarg || *end || n < 0 || n > 1024) {
          res.ExitNow = UsageError("-j needs a number of threads (0: one per core)");
          return res;
        }
        // Zero is resolved at once, so RUZUDOZI_TEST_THREADS does not replace an explicit `-j 0`.
        o.Threads = n == 0 ? AbUsableCores() : static_cast<int32_t>(n);
        break;
      }
      case OptType: {
        const TAbArchiveType t = AbFormatByName(optarg);
        if (t == atUnknown) {
          res.ExitNow = UsageError("unknown type '" + std::string(optarg) + "' (zip, tar, gzip, bzip2, xz, zstd, tgz, tbz, txz, tzst, 7z, rar, cab, iso, cpio, ar, xar, lha)");
          return res;
        }
        // Type stays unset without this option, which keeps "detect it" apart from any named type.
        o.Type = t;
        break;
      }
      case OptLinks:
        if (std::strcmp(optarg, "all") != 0) {
          res.ExitNow = UsageError("unknown --links value '" + std::string(optarg) + "' (all)");
          return res;
        }
        o.AllLinks = true;
        break;
      // Joins the masks of the -x list, which are already in the vector; one match in either is
      // enough to exclude an entry.
      case OptExclude: o.Excludes.push_back(optarg); break;
      case OptJson: o.Json = true; break;
      case 'h':
        // Help that was asked for goes to standard output with status 0; the same text for a
        // missing archive goes to standard error with status 2.
        fputs(UsageText, stdout);
        res.ExitNow = ExitOk;
        return res;
      case OptVersion:
        printf("ruzudozi %s\n", RUZUDOZI_VERSION);
        res.ExitNow = ExitOk;
        return res;
      case ':':
        res.ExitNow = UsageError("option '" + optionShown() + "' needs a value");
        return res;
      // Takes the '?' that getopt returns for an option it does not know.
      default:
        res.ExitNow = UsageError("unknown option '" + optionShown() + "'");
        return res;
    }
  }
  // getopt has left optind at the first argument that is no option; the first of these is the
  // archive, the others are masks.
  if (optind >= argc) {
    fputs(UsageText, stderr);
    res.ExitNow = ExitUsage;
    return res;
  }
  o.Archive = argv[optind++];
  while (optind < argc) o.Masks.push_back(argv[optind++]);
  if (o.Threads == 0) o.Threads = DefaultThreads();
  // Has to come before the modes are counted: `-l --json` is then one mode, while `--json -t` is
  // two and is refused.
  if (o.Json) o.List = true;
  const int modes = int(o.List) + int(o.Test) + int(o.ToStdout);
  if (modes > 1) {
    res.ExitNow = UsageError("choose one of -l (or --json), -t and -c");
    return res;
  }
  return res;
}
