// Questions on the controlling terminal, with echo turned off for passwords.
#include "CliTerminal.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifdef _WIN32
// Windows: the console's own input and screen (CONIN$, CONOUT$), read and written as UTF-16, so
// that a password in any script arrives as typed; echo off is the console's input mode.
namespace {

std::wstring WideOf(const std::string& S) {
  std::wstring w(S.size(), L'\0');
  w.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), w.data(),
                                                   static_cast<int>(w.size()))));
  return w;
}

std::string Utf8Of(const std::wstring& W) {
  std::string s(W.size() * 3, '\0');
  s.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), s.data(),
                                                   static_cast<int>(s.size()), nullptr, nullptr)));
  return s;
}

HANDLE In(int Fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(Fd)); }

// The output handle rides beside the input one: both open, or neither.
HANDLE ConsoleOut = INVALID_HANDLE_VALUE;

}  // namespace

TTerminal::TTerminal() {
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return;
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return;
  }
  FFd = static_cast<int>(reinterpret_cast<intptr_t>(in));
  ConsoleOut = out;
}

TTerminal::~TTerminal() {
  if (FFd < 0) return;
  CloseHandle(In(FFd));
  CloseHandle(ConsoleOut);
  ConsoleOut = INVALID_HANDLE_VALUE;
}

std::string TTerminal::Ask(const std::string& Prompt, bool Echo) {
  if (FFd < 0) return {};
  DWORD old = 0;
  const bool restore = !Echo && GetConsoleMode(In(FFd), &old) &&
                       SetConsoleMode(In(FFd), old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  const std::wstring p = WideOf(Prompt);
  DWORD put;
  WriteConsoleW(ConsoleOut, p.data(), static_cast<DWORD>(p.size()), &put, nullptr);
  constexpr size_t MaxLine = 1024;
  std::wstring line;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(In(FFd), &c, 1, &got, nullptr) || got == 0 || c == L'\n') break;
    if (line.size() < MaxLine) line += c;
  }
  if (restore) {
    SetConsoleMode(In(FFd), old);
    WriteConsoleW(ConsoleOut, L"\r\n", 2, &put, nullptr);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return Utf8Of(line);
}
#else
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
#endif  // _WIN32
