// Windows: text conversions for the wide API, long paths, and error codes as errno values.
#include "WinText.h"

#include <windows.h>

#include <cerrno>

// The first call, with no output buffer, returns how many UTF-16 units are needed; the second
// fills a string of that size. The length is passed explicitly, so no terminator is counted and
// embedded NULs survive. With flags 0, malformed bytes turn into U+FFFD instead of failing. The
// bytes C3 A9 give n = 1.
std::wstring WideOfUtf8(const std::string& S) {
  // MultiByteToWideChar treats a source length of zero as an error, so empty text has to leave
  // here.
  if (S.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), w.data(), n);
  return w;
}

// The same measure-then-fill pair in the other direction. With flags 0 an unpaired surrogate is
// written as U+FFFD. One unit, U+20AC, gives n = 3.
std::string Utf8OfWide(const std::wstring& S) {
  if (S.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0, nullptr, nullptr);
  std::string r(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), r.data(), n, nullptr, nullptr);
  return r;
}

// A path under 248 units (MAX_PATH 260 less 12) comes back with only its slashes changed, so a
// short relative path stays relative.
std::wstring LongPathOf(const std::string& Utf8Path) {
  std::wstring w = WideOfUtf8(Utf8Path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  // Tested after the slashes are turned, so //?/C:/x counts as prefixed too. A second prefix would
  // make the path invalid.
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  // The classic API takes MAX_PATH units; beyond that the full path goes in the \\?\ form,
  // which the system passes on unparsed (so it must be absolute and clean first).
  if (w.size() < MAX_PATH - 12) return w;
  // Asked with size 0, the call returns the length including the terminator; the filling call
  // returns it without. For C:\a that is 5, then 4, and the resize drops the extra unit.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Several Windows codes share one errno value, so the mapping cannot be reversed. The caller
// passes the code in; the thread's last error is not read here.
int ErrnoOfWinError(unsigned long Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_BROKEN_PIPE: return EPIPE;
    // A code without a mapping still yields a nonzero errno, so it cannot pass for success.
    default: return EIO;
  }
}

unsigned WinAnsiCodePage() { return GetACP(); }
unsigned WinOemCodePage() { return GetOEMCP(); }
bool WinIsCodePage(unsigned CodePage) { return CodePage == CP_UTF8 || IsValidCodePage(CodePage); }
bool WinIsLeadByte(unsigned CodePage, unsigned char B) { return IsDBCSLeadByteEx(CodePage, B); }

// Out is empty when the measuring call fails. Zero bytes count as a success and are answered
// before the API, which would reject that length.
bool WinBytesToWide(unsigned CodePage, const char* S, size_t N, std::wstring& Out) {
  Out.clear();
  if (N == 0) return true;
  int n = MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, S, static_cast<int>(N), nullptr, 0);
  if (n <= 0) return false;
  Out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, S, static_cast<int>(N), Out.data(), n) == n;
}

bool WinWideToBytes(unsigned CodePage, const std::wstring& S, std::string& Out) {
  Out.clear();
  if (S.empty()) return true;
  BOOL lossy = FALSE;
  // UTF-8 and UTF-7 take no default character; an unpaired surrogate is what fails there.
  const bool utf = CodePage == CP_UTF8 || CodePage == CP_UTF7;
  // Without WC_NO_BEST_FIT_CHARS the system could swap in a look-alike letter and leave lossy
  // unset, so the change would go unnoticed.
  const DWORD flags = utf ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(CodePage, flags, S.data(), static_cast<int>(S.size()), nullptr, 0, utf ? nullptr : "?",
                              utf ? nullptr : &lossy);
  if (n <= 0) {
    // The strict attempt failed, so a lenient one still gives the caller text to show, while the
    // result stays false. For UTF-8 the unpaired surrogate comes out as U+FFFD.
    n = WideCharToMultiByte(CodePage, 0, S.data(), static_cast<int>(S.size()), nullptr, 0, nullptr, nullptr);
    Out.resize(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) WideCharToMultiByte(CodePage, 0, S.data(), static_cast<int>(S.size()), Out.data(), n, nullptr, nullptr);
    return false;
  }
  Out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CodePage, flags, S.data(), static_cast<int>(S.size()), Out.data(), n, utf ? nullptr : "?",
                      utf ? nullptr : &lossy);
  return !lossy;
}
