// Windows: arguments, console code page, binary standard streams and the console's control
// events for the command-line tool.
#include "ConsoleWin.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "WinText.h"

namespace {

constexpr UINT StatusControlCExit = 0xC000013A;

// Guards CleanupPath, because Windows runs OnControl on a thread of its own while the main thread
// may be changing the path.
std::mutex CleanupLock;
std::wstring CleanupPath;

// Handled events never return from here, as ExitProcess ends the process; FALSE passes other
// events to the next handler.
BOOL WINAPI OnControl(DWORD Event) {
  switch (Event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      {
        std::lock_guard<std::mutex> l(CleanupLock);
        if (!CleanupPath.empty()) DeleteFileW(CleanupPath.c_str());
      }
      fflush(stdout);
      // Closing the handles at exit removes every file still marked for deletion.
      ExitProcess(StatusControlCExit);
    }
    default: return FALSE;
  }
}

}  // namespace

std::vector<std::string> Utf8Arguments(int Argc, wchar_t** Wargv) {
  std::vector<std::string> r;
  for (int i = 0; i < Argc; ++i) r.push_back(Utf8OfWide(Wargv[i]));
  return r;
}

void SetUpConsole() {
  SetConsoleOutputCP(CP_UTF8);
  // Text mode would turn each LF written into CR LF and treat Ctrl-Z in the input as its end.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void SetInterruptCleanup(const std::string& Utf8Path) {
  std::lock_guard<std::mutex> l(CleanupLock);
  CleanupPath = Utf8Path.empty() ? std::wstring() : LongPathOf(Utf8Path);
}

std::string StdinFileName() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_DISK) return {};
  LARGE_INTEGER zero{}, pos{};
  // Moving by zero only queries the position; anything but 0 means part of the file was already
  // consumed.
  if (!SetFilePointerEx(in, zero, &pos, FILE_CURRENT) || pos.QuadPart != 0) return {};
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(in, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  // A buffer too small yields the needed size with the terminator, success the length without it.
  // A name of 300 characters first returns 301, the buffer grows to 302, and the second call
  // returns 300.
  if (n >= name.size()) {
    name.resize(n + 1);
    n = GetFinalPathNameByHandleW(in, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= name.size()) return {};
  name.resize(n);
  return Utf8OfWide(name);
}
