// Windows: the few POSIX calls the engine makes, in their Windows meaning. Force-included into
// the engine's and the platform's own sources of the cross build (not into the tests or the
// front end). The system headers come first, so that the names below are not seen by them.
#pragma once

#ifdef _WIN32
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <sys/types.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <io.h>
#include <unistd.h>
#include <limits.h>
#include <locale.h>
#include <time.h>
#include <wctype.h>
#ifdef __cplusplus
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <fstream>  // before the open macro below: its members keep their names

#include "PosixTypesWin.h"
struct ruzudozi_stat {
  dev_t st_dev;
  uint64_t st_ino;
  unsigned st_mode;
  int64_t st_size;
  time_t st_mtime;
};
int ruzudozi_stat(const char* Path, struct ruzudozi_stat* St);
int ruzudozi_fstat(int Fd, struct ruzudozi_stat* St);
/// Of the name itself: a reparse point (junction, symbolic link) is S_IFLNK, never followed.
int ruzudozi_lstat(const char* Path, struct ruzudozi_stat* St);
#undef stat
#undef fstat
#define stat ruzudozi_stat
#define fstat ruzudozi_fstat
#define lstat ruzudozi_lstat
#ifndef S_IFLNK
#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#endif
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000

// Opening by UTF-8 name through CreateFileW; O_TMPFILE gives a file deleted on close.
#define O_TMPFILE 0x400000
#define O_NOFOLLOW 0x800000
#define O_CLOEXEC 0
#define O_DIRECTORY 0x1000000
#define O_NONBLOCK 0
#define O_NOCTTY 0
/// A console, not merely a character device (the C runtime's isatty says yes to NUL too).
int ruzudozi_isatty(int Fd);
#define isatty ruzudozi_isatty
int ruzudozi_unlink(const char* Path);
#define unlink ruzudozi_unlink
int ruzudozi_open(const char* Path, int Flags, ...);
#define open ruzudozi_open
int ruzudozi_mkdir(const char* Path, unsigned Mode);
#define mkdir(p, m) ruzudozi_mkdir(p, m)
/// A folder Name made inside the folder Dir (platform/win/OutputFilesWin.cpp).
int mkdirat(int Dir, const char* Name, unsigned Mode);
ssize_t pread(int Fd, void* Buffer, size_t Count, int64_t Offset);
ssize_t pwrite(int Fd, const void* Buffer, size_t Count, int64_t Offset);

// A duplicate of a descriptor: fcntl(Fd, F_DUPFD_CLOEXEC, 0) is the only use.
#define F_DUPFD_CLOEXEC 1030
int ruzudozi_fcntl(int Fd, int Cmd, int Arg);
#define fcntl ruzudozi_fcntl
/// Mode bits: no owner write bit is the read-only attribute.
int fchmod(int Fd, unsigned Mode);
char* realpath(const char* Path, char* Resolved);
#undef PATH_MAX
#define PATH_MAX 4096  // as on Linux: \\?\ paths reach 32767 units

// Locale-free upper casing (the invariant locale of Windows) and the user's time format.
typedef struct ruzudozi_locale* locale_t;
#define LC_CTYPE_MASK 1
#define LC_TIME_MASK 2
#define LC_ALL_MASK 3
locale_t newlocale(int Mask, const char* Name, locale_t Base);
inline locale_t uselocale(locale_t) { return nullptr; }
inline void freelocale(locale_t) {}
wint_t towupper_l(wint_t C, locale_t);
inline size_t strftime_l(char* S, size_t Max, const char* Format, const struct tm* Tm, locale_t) {
  return std::strftime(S, Max, Format, Tm);
}
#ifndef localtime_r
inline struct tm* localtime_r(const time_t* T, struct tm* R) { return localtime_s(R, T) == 0 ? R : nullptr; }
inline struct tm* gmtime_r(const time_t* T, struct tm* R) { return gmtime_s(R, T) == 0 ? R : nullptr; }
#endif
// No huge pages to align for; the block is freed with free().
#define aligned_alloc(Align, Size) malloc(Size)
#endif  // __cplusplus
#endif  // _WIN32
