// Questions on the controlling terminal, with echo turned off for passwords.
#include "CliTerminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

void WriteAll(int Fd, const std::string& S) {
  size_t done = 0;
  while (done < S.size()) {
    const ssize_t n = write(Fd, S.data() + done, S.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

TTerminal::TTerminal() {
  if (isatty(STDIN_FILENO)) FFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

TTerminal::~TTerminal() {
  if (FFd >= 0) close(FFd);
}

std::string TTerminal::Ask(const std::string& Prompt, bool Echo) {
  if (FFd < 0) return {};
  // Echo goes off before the prompt shows, so that nothing typed at the prompt is echoed.
  termios old{};
  bool restore = false;
  if (!Echo && tcgetattr(FFd, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    restore = tcsetattr(FFd, TCSANOW, &quiet) == 0;
  }
  WriteAll(FFd, Prompt);
  // A line is at most this long; the rest of a longer one is read and dropped.
  constexpr size_t MaxLine = 1024;
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = read(FFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (line.size() < MaxLine) line += c;
  }
  if (restore) {
    tcsetattr(FFd, TCSANOW, &old);
    WriteAll(FFd, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
