#include <windows.h>
#undef DeleteFile

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <vector>

#include "TestPosixWin.h"

namespace {

std::wstring Wide(const char* Utf8) {
  // With length -1 the count includes the terminator, so "a/b" gives 4 and a string of 3. The
  // second call writes its terminator onto the string's own.
  const int n = MultiByteToWideChar(CP_UTF8, 0, Utf8, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, Utf8, -1, w.data(), n);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

std::string Utf8(const wchar_t* W) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, W, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, W, -1, s.data(), n, nullptr, nullptr);
  return s;
}

int Fail(int Errno) {
  errno = Errno;
  return -1;
}

// Must run before any other Win32 call can replace the last error.
int ErrnoOfLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    default: return EIO;
  }
}

// 100-ns units since 1601 to a POSIX instant.
timespec TimeOf(const FILETIME& F) {
  const int64_t t = static_cast<int64_t>((uint64_t(F.dwHighDateTime) << 32) | F.dwLowDateTime) - 116444736000000000LL;
  timespec ts{};
  // 15000000 units after 1970 give 1 s and 5000000 * 100 = 500000000 ns.
  ts.tv_sec = static_cast<time_t>(t / 10000000);
  ts.tv_nsec = static_cast<long>(t % 10000000) * 100;
  return ts;
}

FILETIME FileTimeOf(const timespec& T) {
  // The reverse of TimeOf; anything below 100 ns is dropped, so 250 ns is stored as 200.
  const uint64_t t = uint64_t(int64_t(T.tv_sec) * 10000000 + T.tv_nsec / 100 + 116444736000000000LL);
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

int StatOfHandle(HANDLE H, struct rztest_stat* St) {
  BY_HANDLE_FILE_INFORMATION i;
  if (!GetFileInformationByHandle(H, &i)) return Fail(ErrnoOfLastError());
  *St = {};
  St->st_dev = i.dwVolumeSerialNumber;
  St->st_ino = (uint64_t(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  St->st_nlink = i.nNumberOfLinks;
  St->st_size = static_cast<int64_t>((uint64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow);
  const unsigned perms = i.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;
  // Tested before the directory attribute, because a link to a folder carries both. When the link
  // was followed, the handle belongs to the target and this branch is not taken for it.
  if (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    St->st_mode = S_IFLNK | 0777;
  else if (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    St->st_mode = S_IFDIR | 0777;
  else if (GetFileType(H) == FILE_TYPE_DISK)
    St->st_mode = S_IFREG | perms;
  else
    St->st_mode = S_IFCHR | 0666;
  St->st_atim = TimeOf(i.ftLastAccessTime);
  St->st_mtim = TimeOf(i.ftLastWriteTime);
  // This holds the creation time, not the last status change that POSIX means by this field.
  St->st_ctim = TimeOf(i.ftCreationTime);
  St->st_mtime = St->st_mtim.tv_sec;
  return 0;
}

int StatOf(const std::wstring& Path, struct rztest_stat* St, bool Follow) {
  // Without backup semantics CreateFileW cannot open a folder. The reparse flag opens the link
  // itself instead of its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (Follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoOfLastError());
  const int r = StatOfHandle(h, St);
  CloseHandle(h);
  return r;
}

std::mutex folderLock;
std::map<int, std::string> folderOf;  // descriptors from openat(O_DIRECTORY), by number

// An empty result means that Dir is not a known folder descriptor; callers report it as EBADF.
std::string PathAt(int Dir, const char* Name) {
  if (Dir == AT_FDCWD) return Name;
  std::lock_guard<std::mutex> lock(folderLock);
  auto it = folderOf.find(Dir);
  return it == folderOf.end() ? std::string() : it->second + "/" + Name;
}

}  // namespace

int rztest_stat(const char* Path, struct rztest_stat* St) { return StatOf(Wide(Path), St, true); }
int rztest_stat(const wchar_t* Path, struct rztest_stat* St) { return StatOf(Path, St, true); }
int rztest_lstat(const char* Path, struct rztest_stat* St) { return StatOf(Wide(Path), St, false); }
int rztest_lstat(const wchar_t* Path, struct rztest_stat* St) { return StatOf(Path, St, false); }
int rztest_fstat(int Fd, struct rztest_stat* St) {
  // The C runtime still owns this handle, so it is not closed here.
  const intptr_t h = _get_osfhandle(Fd);
  if (h == -1) return Fail(EBADF);
  return StatOfHandle(reinterpret_cast<HANDLE>(h), St);
}

int fstatat(int Dir, const char* Name, struct rztest_stat* St, int Flags) {
  const std::string p = PathAt(Dir, Name);
  if (p.empty()) return Fail(EBADF);
  return StatOf(Wide(p.c_str()), St, !(Flags & AT_SYMLINK_NOFOLLOW));
}

int utimensat(int Dir, const char* Path, const struct timespec Times[2], int Flags) {
  const std::string p = PathAt(Dir, Path);
  if (p.empty()) return Fail(EBADF);
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (Flags & AT_SYMLINK_NOFOLLOW ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(Wide(p.c_str()).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoOfLastError());
  FILETIME now;
  // Read once, so that both times are equal when both are set to now.
  GetSystemTimeAsFileTime(&now);
  FILETIME ft[2];
  // A null pointer tells SetFileTime to leave that time alone, which is how UTIME_OMIT works.
  // Index 0 is the access time and 1 the modification time; null Times sets both to now.
  const FILETIME* use[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (Times && Times[i].tv_nsec == UTIME_OMIT) continue;
    ft[i] = !Times || Times[i].tv_nsec == UTIME_NOW ? now : FileTimeOf(Times[i]);
    use[i] = &ft[i];
  }
  const BOOL ok = SetFileTime(h, nullptr, use[0], use[1]);
  CloseHandle(h);
  return ok ? 0 : Fail(ErrnoOfLastError());
}

int symlink(const char* Target, const char* Path) {
  const std::wstring target = Wide(Target);
  // Windows has separate kinds of link for files and folders, so the target is looked up first.
  // One that is not found gets a file link.
  const DWORD a = GetFileAttributesW(target.c_str());
  const DWORD flags = (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      0x2 /* SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE */;
  return CreateSymbolicLinkW(Wide(Path).c_str(), target.c_str(), flags) ? 0 : Fail(ErrnoOfLastError());
}

ssize_t readlink(const char*, char*, size_t) { return Fail(EINVAL); }

int link(const char* From, const char* To) {
  // CreateHardLinkW takes the new name first, the reverse of link.
  return CreateHardLinkW(Wide(To).c_str(), Wide(From).c_str(), nullptr) ? 0 : Fail(ErrnoOfLastError());
}

int openat(int Dir, const char* Name, int Flags, ...) {
  const std::string p = PathAt(Dir, Name);
  if (p.empty()) return Fail(EBADF);
  // Checked beforehand because _wopen would follow the link. A name that does not exist passes on,
  // so that O_CREAT can still make it.
  if (Flags & O_NOFOLLOW) {
    struct rztest_stat st;
    if (rztest_lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(ELOOP);
  }
  if (Flags & O_DIRECTORY) {
    struct rztest_stat st;
    if (rztest_stat(p.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    // NUL is opened only to get a real descriptor number, which no other open file can hold
    // meanwhile and which _close can release.
    const int fd = _open("NUL", _O_RDONLY);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(folderLock);
    folderOf[fd] = p;
    return fd;
  }
  int mode = 0;
  // The mode argument may be read only when O_CREAT says that the caller passed one.
  if (Flags & O_CREAT) {
    va_list ap;
    va_start(ap, Flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  // The two folder and link flags are this layer's own and must not reach the runtime. Binary mode
  // keeps CR LF and Ctrl-Z unchanged.
  return _wopen(Wide(p.c_str()).c_str(), (Flags & ~(O_DIRECTORY | O_NOFOLLOW)) | _O_BINARY, mode ? mode : _S_IREAD | _S_IWRITE);
}

// State of a folder listing. Pending is true while Data holds an entry not yet handed out, and Fd
// stays -1 unless the listing came from fdopendir.
struct rztest_DIR {
  HANDLE Find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW Data{};
  bool Pending = false;
  int Fd = -1;
  rztest_dirent Entry{};
};

rztest_DIR* rztest_opendir(const char* Path) {
  auto d = std::make_unique<rztest_DIR>();
  d->Find = FindFirstFileW((Wide(Path) + L"\\*").c_str(), &d->Data);
  if (d->Find == INVALID_HANDLE_VALUE) {
    Fail(ErrnoOfLastError());
    return nullptr;
  }
  // FindFirstFileW has already fetched the first entry; without this mark readdir would skip it.
  d->Pending = true;
  return d.release();
}

rztest_DIR* fdopendir(int Fd) {
  const std::string p = PathAt(Fd, "");
  if (p.empty()) {
    Fail(EBADF);
    return nullptr;
  }
  // PathAt with an empty name gives the folder plus a slash, such as "C:/t/", so the last
  // character is cut off.
  rztest_DIR* d = rztest_opendir(p.substr(0, p.size() - 1).c_str());
  // From here on the listing owns Fd and rztest_closedir closes it; if opening failed, it stays
  // with the caller.
  if (d) d->Fd = Fd;
  return d;
}

// The result points into D, so the next call overwrites it and closing D ends its life.
rztest_dirent* rztest_readdir(rztest_DIR* D) {
  if (!D->Pending && !FindNextFileW(D->Find, &D->Data)) return nullptr;
  D->Pending = false;
  const std::string n = Utf8(D->Data.cFileName);
  std::snprintf(D->Entry.d_name, sizeof D->Entry.d_name, "%s", n.c_str());
  return &D->Entry;
}

int rztest_closedir(rztest_DIR* D) {
  if (D->Find != INVALID_HANDLE_VALUE) FindClose(D->Find);
  if (D->Fd >= 0) _close(D->Fd);
  delete D;
  return 0;
}

int dirfd(rztest_DIR* D) {
  // Only a listing made by fdopendir has a descriptor to give.
  if (D->Fd >= 0) return D->Fd;
  return Fail(EINVAL);
}

int rztest_open(const char* Path, int Flags, ...) {
  // Folder opens need no mode. Both paths go through openat, so link checks and binary mode apply
  // here too.
  if (Flags & O_DIRECTORY) return openat(AT_FDCWD, Path, Flags);
  int mode = 0;
  if (Flags & O_CREAT) {
    va_list ap;
    va_start(ap, Flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  return openat(AT_FDCWD, Path, Flags, mode);
}
