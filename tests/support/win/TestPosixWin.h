// Windows: the POSIX calls the shared suites make, in their Windows meaning, force-included into
// the test programs of the cross build so that one test source serves both platforms. Names are
// UTF-8 and go through the wide API. The system headers come first, so that the names defined
// below are not seen by them.
#pragma once
#ifdef _WIN32
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <sys/types.h>
#include <sys/stat.h>
#include <dirent.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#ifdef __cplusplus
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "PosixTypesWin.h"

inline int setenv(const char* Name, const char* Value, int Overwrite) {
  if (!Overwrite && std::getenv(Name)) return 0;
  return _putenv_s(Name, Value);
}
inline int unsetenv(const char* Name) { return _putenv_s(Name, ""); }
inline char* mkdtemp(char* Template) {
  const size_t n = std::strlen(Template);
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) Template[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[std::rand() % 36];
    if (_mkdir(Template) == 0) return Template;
  }
  return nullptr;
}

// A file's facts as lstat gives them: the type (a reparse point is a link), the mode from the
// read-only attribute, the file index as the inode, the link count, times to 100 ns.
struct rztest_stat {
  uint64_t st_dev = 0;
  uint64_t st_ino = 0;
  unsigned st_mode = 0;
  unsigned st_nlink = 0;
  unsigned st_uid = 0;
  unsigned st_gid = 0;
  int64_t st_size = 0;
  struct timespec st_atim {}, st_mtim{}, st_ctim{};
  time_t st_mtime = 0;
};
int rztest_stat(const char* Path, struct rztest_stat* St);
int rztest_stat(const wchar_t* Path, struct rztest_stat* St);
int rztest_lstat(const char* Path, struct rztest_stat* St);
int rztest_lstat(const wchar_t* Path, struct rztest_stat* St);
int rztest_fstat(int Fd, struct rztest_stat* St);
#undef stat
#undef fstat
#define stat rztest_stat
#define fstat rztest_fstat
#define lstat rztest_lstat
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define O_DIRECTORY 0x1000000
#define O_NOFOLLOW 0x800000
#define O_CLOEXEC 0
#ifndef UTIME_NOW
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)
#endif
int utimensat(int Dir, const char* Path, const struct timespec Times[2], int Flags);
/// A symbolic link where the system allows one (Windows asks for a privilege); -1 otherwise.
int symlink(const char* Target, const char* Path);
/// Always -1 (EINVAL): the suites read links only where they test POSIX links.
ssize_t readlink(const char* Path, char* Buffer, size_t Size);
int link(const char* From, const char* To);
inline unsigned geteuid() { return 1000; }
inline int pipe(int Fds[2]) { return _pipe(Fds, 65536, _O_BINARY); }

// Folders by descriptor: openat with O_DIRECTORY gives a descriptor (of NUL) that stands for the
// folder's path until the next one takes its number.
int openat(int Dir, const char* Name, int Flags, ...);
int fstatat(int Dir, const char* Name, struct rztest_stat* St, int Flags);
struct rztest_dirent {
  char d_name[1024];
};
struct rztest_DIR;
rztest_DIR* rztest_opendir(const char* Path);
rztest_DIR* fdopendir(int Fd);
rztest_dirent* rztest_readdir(rztest_DIR* D);
int rztest_closedir(rztest_DIR* D);
int dirfd(rztest_DIR* D);
#define DIR rztest_DIR
#define dirent rztest_dirent
#define opendir rztest_opendir
#define readdir rztest_readdir
#define closedir rztest_closedir
#define open rztest_open
int rztest_open(const char* Path, int Flags, ...);

// Processes and signals as POSIX has them do not exist: the cases that need them are Linux-only,
// and these fail at once.
#include <csignal>
#define SIGXFSZ 25
#define SIGKILL 9
struct sigaction {
  void (*sa_handler)(int);
  int sa_flags;
};
inline int sigaction(int, const struct sigaction*, struct sigaction*) { return -1; }
inline pid_t fork() { return -1; }
inline int kill(pid_t, int) { return -1; }
inline pid_t waitpid(pid_t, int*, int) { return -1; }
inline int execl(const char*, const char*, ...) { return -1; }
#endif  // __cplusplus
#endif  // _WIN32
