// The command line of the tool: what a user may ask for, read from argv with the peers'
// spellings (unzip's -x list, tar's -O), and the help text that names every option.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AbArcTyp.h"

struct TOptions {
  std::string Dir;
  bool List = false;
  bool Test = false;
  bool Json = false;      ///< list as one JSON object per entry
  bool ToStdout = false;  ///< -c / -O: the entries' contents go to standard output
  std::optional<std::string> Password;
  enum { OverwriteAsk, OverwriteAll, OverwriteNone } Overwrite = OverwriteAsk;
  bool Quiet = false;
  bool Verbose = false;
  bool IgnoreCase = false;
  std::optional<TAbArchiveType> Type;
  bool AllLinks = false;
  int32_t Threads = 0;  ///< -j: threads to use; without -j (or -j 0) the cores this process may use
  std::string Archive;  ///< "-" for standard input
  std::vector<std::string> Masks;
  std::vector<std::string> Excludes;
};

/// What the command line asks for: options to run with, or a status to end with at once (help,
/// version, a usage error, already printed).
struct TParsed {
  TOptions Options;
  std::optional<int> ExitNow;
};

TParsed ParseCommandLine(int argc, char* argv[]);

/// The help of -h, which names every option the tool takes.
extern const char* const UsageText;
