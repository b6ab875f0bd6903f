// Windows: the engine's POSIX calls (PosixWin.h) over the wide API. Descriptors are the C
// runtime's, each holding a Windows handle (_open_osfhandle), so that read, write and close work
// on them and the platform's handle-relative calls reach the handle.
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>

#include "PosixWin.h"
#include "WinText.h"

namespace {

// Sets errno and gives the -1 of a failed POSIX call, so that callers can return it directly. The
// error code has to be fetched before any cleanup call that could replace it.
int Fail(DWORD Error) {
  errno = ErrnoOfWinError(Error);
  return -1;
}

HANDLE HandleOf(int Fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(Fd)); }

int StatOfHandle(HANDLE H, struct ruzudozi_stat* St) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(H, &fi)) return Fail(GetLastError());
  St->st_dev = fi.dwVolumeSerialNumber;
  // The two halves form one 64-bit index: high 1 and low 2 give 0x100000002. Together with st_dev
  // it identifies the file.
  St->st_ino = (uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow;
  const bool dir = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // The permission bits are made up from the kind and the read-only attribute, which clears all
  // write bits: a read-only file shows 0444, a read-only folder 0555.
  St->st_mode = (dir ? _S_IFDIR | 0755 : _S_IFREG | 0644) & ~((fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0222u : 0u);
  St->st_size = static_cast<int64_t>((uint64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow);
  const uint64_t t = (uint64_t{fi.ftLastWriteTime.dwHighDateTime} << 32) | fi.ftLastWriteTime.dwLowDateTime;
  // Ticks of 100 ns since 1601 become whole seconds since 1970, 11644473600 seconds later. The
  // subtraction is signed, so earlier times come out negative.
  St->st_mtime = static_cast<time_t>(static_cast<int64_t>(t / 10000000) - 11644473600LL);
  return 0;
}

}  // namespace

int ruzudozi_stat(const char* Path, struct ruzudozi_stat* St) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened. A link is followed here, so
  // the result describes its target; ruzudozi_lstat describes the link.
  HANDLE h = CreateFileW(LongPathOf(Path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(GetLastError());
  int r = StatOfHandle(h, St);
  CloseHandle(h);
  return r;
}

int ruzudozi_lstat(const char* Path, struct ruzudozi_stat* St) {
  HANDLE h = CreateFileW(LongPathOf(Path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(GetLastError());
  int r = StatOfHandle(h, St);
  // StatOfHandle knows only folders and files, so a reparse point has its whole mode replaced
  // afterwards, or a junction would pass for a folder.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (r == 0 && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    St->st_mode = S_IFLNK | 0777;
  CloseHandle(h);
  return r;
}

int ruzudozi_isatty(int Fd) {
  DWORD mode;
  // GetConsoleMode succeeds only for a console handle, so a file or a pipe gives 0.
  return GetConsoleMode(HandleOf(Fd), &mode) ? 1 : 0;
}

int ruzudozi_unlink(const char* Path) {
  if (DeleteFileW(LongPathOf(Path).c_str())) return 0;
  return Fail(GetLastError());
}

int ruzudozi_fstat(int Fd, struct ruzudozi_stat* St) {
  HANDLE h = HandleOf(Fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  return StatOfHandle(h, St);
}

int ruzudozi_open(const char* Path, int Flags, ...) {
  DWORD access = 0;
  // _O_RDONLY is zero and has no bit to test, so reading is the default case.
  switch (Flags & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_WRONLY: access = GENERIC_WRITE; break;
    case _O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ;
  }
  DWORD disposition = OPEN_EXISTING, attributes = FILE_ATTRIBUTE_NORMAL;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  std::wstring name = LongPathOf(Path);
  if (Flags & O_TMPFILE) {
    // A file of no lasting name: unique in the folder, owner's only (not shared), and deleted by
    // the system when its last handle closes, however the process ends.
    wchar_t unique[MAX_PATH];
    // For O_TMPFILE, Path names the folder. With 0 as its number, this call creates the file as
    // well as naming it, hence TRUNCATE_EXISTING below, which in turn needs a caller that asks for
    // write access.
    if (!GetTempFileNameW(name.c_str(), L"VMS", 0, unique)) return Fail(GetLastError());
    name = unique;
    disposition = TRUNCATE_EXISTING;
    share = 0;
    attributes = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
  } else if (Flags & _O_CREAT) {
    // _O_EXCL outranks _O_TRUNC: an existing file is then an error and is not emptied. With
    // neither flag, existing content is kept.
    disposition = (Flags & _O_EXCL) ? CREATE_NEW : (Flags & _O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (Flags & _O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  if (Flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(name.c_str(), access, share, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The error is saved first because DeleteFileW may replace it. The temporary file already
    // exists at this point, and with no open handle nothing else would delete it.
    DWORD e = GetLastError();
    if (Flags & O_TMPFILE) DeleteFileW(name.c_str());
    return Fail(e);
  }
  // The flag above opened the link itself; here it is refused. Asking the handle rather than the
  // name ties the answer to the file really opened.
  if (Flags & O_NOFOLLOW) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  // On success the descriptor owns the handle and closing the descriptor closes both; on failure
  // the handle is still ours to close.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), Flags & _O_APPEND);
  if (fd < 0) CloseHandle(h);
  return fd;
}

int ruzudozi_mkdir(const char* Path, unsigned) {
  if (CreateDirectoryW(LongPathOf(Path).c_str(), nullptr)) return 0;
  return Fail(GetLastError());
}

ssize_t pread(int Fd, void* Buffer, size_t Count, int64_t Offset) {
  OVERLAPPED o{};
  // The offset is split into two 32-bit halves: 0x100000004 gives OffsetHigh 1 and Offset 4.
  o.Offset = static_cast<DWORD>(Offset);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(Offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(HandleOf(Fd), Buffer, static_cast<DWORD>(Count), &got, &o)) {
    DWORD e = GetLastError();
    // A read at an explicit offset at or past the end fails with this error, where POSIX callers
    // expect a count of 0.
    if (e == ERROR_HANDLE_EOF) return 0;
    return Fail(e);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pwrite(int Fd, const void* Buffer, size_t Count, int64_t Offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(Offset);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(Offset) >> 32);
  DWORD put = 0;
  if (!WriteFile(HandleOf(Fd), Buffer, static_cast<DWORD>(Count), &put, &o)) return Fail(GetLastError());
  return static_cast<ssize_t>(put);
}

int ruzudozi_fcntl(int Fd, int Cmd, int) {
  if (Cmd != F_DUPFD_CLOEXEC) {
    errno = EINVAL;
    return -1;
  }
  HANDLE dup = nullptr;
  // FALSE makes the duplicate non-inheritable, which is the close-on-exec part of the command.
  // Both handles refer to one open file and share its position, but each is closed separately.
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(Fd), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return Fail(GetLastError());
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), 0);
  if (fd < 0) CloseHandle(dup);
  return fd;
}

int fchmod(int Fd, unsigned Mode) {
  HANDLE h = HandleOf(Fd);
  FILE_BASIC_INFO bi{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi)) return Fail(GetLastError());
  // Folders have no read-only meaning on Windows (Explorer uses the bit for customized folders).
  if (bi.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it is taken out before other bits are combined
  // and put back if none remain. Mode 0444 on a normal file leaves just the read-only bit.
  DWORD a = bi.FileAttributes & ~FILE_ATTRIBUTE_NORMAL;
  a = (Mode & 0200) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (a == bi.FileAttributes) return 0;
  bi.FileAttributes = a ? a : FILE_ATTRIBUTE_NORMAL;
  // A zero time tells the system to leave that time as it is, so only the attributes change.
  bi.CreationTime.QuadPart = bi.LastAccessTime.QuadPart = bi.LastWriteTime.QuadPart = bi.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &bi, sizeof bi)) return Fail(GetLastError());
  return 0;
}

char* realpath(const char* Path, char* Resolved) {
  std::wstring w = LongPathOf(Path);
  // The first call returns the size with the terminating null, the second the length without it;
  // the resize therefore drops the terminator. Only the text is worked on: the path need not
  // exist.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    Fail(GetLastError());
    return nullptr;
  }
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
  std::string u = Utf8OfWide(full);
  // The limit counts UTF-8 bytes and leaves room for the null: 4095 bytes fit, 4096 do not.
  // Resolved must point to PATH_MAX bytes, since nothing is allocated here.
  if (u.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(Resolved, u.c_str(), u.size() + 1);
  return Resolved;
}

locale_t newlocale(int, const char*, locale_t) {
  // The address serves only as a non-null result, so that callers see success. It is static
  // storage, which is why freelocale has nothing to free.
  static int token;
  return reinterpret_cast<locale_t>(&token);
}

wint_t towupper_l(wint_t C, locale_t) {
  wchar_t in = static_cast<wchar_t>(C), out = in;
  // One UTF-16 unit maps to one; if the mapping fails, the character is returned unchanged.
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr, nullptr, 0) != 1) return C;
  return out;
}
