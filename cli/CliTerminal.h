// The controlling terminal of the command-line tool, for its questions and passwords. It is
// opened once, before the tool confines its writes, and kept open: a terminal opened for writing
// later would be refused.
#pragma once

#include <string>

class TTerminal {
public:
  /// Opens /dev/tty when standard input is a terminal. Otherwise, and when it cannot be opened,
  /// there is none: input may be a script's, so nothing is asked and the defaults apply.
  TTerminal();
  ~TTerminal();
  TTerminal(const TTerminal&) = delete;
  TTerminal& operator=(const TTerminal&) = delete;

  bool Available() const { return FFd >= 0; }
  /// Writes Prompt (already made printable) and reads one line, echoed or not, without its line
  /// end; "" when there is no terminal or it reached its end.
  std::string Ask(const std::string& Prompt, bool Echo);

private:
  int FFd = -1;  // read and written directly: a line at a time, the prompt at once
};
