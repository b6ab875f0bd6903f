// Windows: the platform's file, path, temporary-file and time services over the wide API.
// Paths take both '\' and '/' as separators, drive letters ("C:"), shares ("\\srv\share") and
// the \\?\ form; FILETIME is 100 ns since 1601.
#include "SysUtils.h"

#include <windows.h>
#undef DeleteFile

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "WinText.h"

namespace {

bool IsDelim(char16_t C) { return C == u'\\' || C == u'/'; }
std::wstring W(const UnicodeString& S) { return LongPathOf(ToSysPath(S)); }

// Length of the root of an absolute path: "C:\" 3, "\\srv\share\" up to the share, "\\?\C:\" 7.
size_t RootLength(const UnicodeString& P) {
  // "C:\a" has a root of 3, but "C:a", relative to the drive's current folder, has one of 2.
  if (P.size() >= 2 && P[1] == u':') return P.size() >= 3 && IsDelim(P[2]) ? 3 : 2;
  if (P.size() >= 2 && IsDelim(P[0]) && IsDelim(P[1])) {
    size_t i = 2;
    if (P.size() >= 4 && (P[2] == u'?' || P[2] == u'.') && IsDelim(P[3])) {
      // After the four-character prefix the drive letter is at index 4 and its colon at 5, so the
      // root is 7 with the following delimiter and 6 when the path ends at the colon.
      if (P.size() >= 6 && P[5] == u':') return P.size() >= 7 ? 7 : 6;
      i = 4;
    }
    // Skips two parts, server and share, each with its delimiter if there is one: "\\srv\share\x"
    // gives 12, "\\srv\share" gives 11.
    for (int part = 0; part < 2 && i < P.size(); ++part) {
      while (i < P.size() && !IsDelim(P[i])) ++i;
      if (i < P.size()) ++i;
    }
    return i;
  }
  return !P.empty() && IsDelim(P[0]) ? 1 : 0;
}

size_t LastDelim(const UnicodeString& Name) {
  // The colon counts as a delimiter, so "C:a.txt" splits into "C:" and "a.txt".
  size_t p = Name.find_last_of(u"\\/:");
  return p;
}

int64_t UnixOfFileTime(const FILETIME& F) {
  // The division is done on the unsigned count from 1601, so fractions round down even before
  // 1970: half a second before it gives -1. Now relies on this when it adds the fraction back.
  const uint64_t t = (uint64_t{F.dwHighDateTime} << 32) | F.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000) - 11644473600LL;
}

bool Attributes(const UnicodeString& Name, DWORD& A) {
  // An empty name is answered without asking the system, and A stays unset. Callers may use A only
  // after a true result.
  if (Name.empty()) return false;
  A = GetFileAttributesW(W(Name).c_str());
  return A != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

UnicodeString SysErrorMessage(int Code) {
  char buf[256];
  // A code without a text still gives a readable message, such as "error 9999".
  if (strerror_s(buf, sizeof buf, Code) != 0) snprintf(buf, sizeof buf, "error %d", Code);
  return U(buf);
}

std::string ToSysPath(const UnicodeString& Path) { return UnicodeToUTF8(Path); }
UnicodeString FromSysPath(const std::string& Path) { return UTF8ToUnicode(Path); }

bool FileExists(const UnicodeString& Name) {
  DWORD a;
  return Attributes(Name, a) && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const UnicodeString& Name) {
  DWORD a;
  return Attributes(Name, a) && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const UnicodeString& Name) {
  DWORD a;
  return Attributes(Name, a);
}

bool CreateDir(const UnicodeString& Dir) { return CreateDirectoryW(W(Dir).c_str(), nullptr); }
bool RemoveDir(const UnicodeString& Dir) { return RemoveDirectoryW(W(Dir).c_str()); }
bool DeleteFile(const UnicodeString& Name) { return DeleteFileW(W(Name).c_str()); }
bool RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) {
  // With no flags, the move fails when NewName exists and does not copy a file to another volume.
  return MoveFileExW(W(OldName).c_str(), W(NewName).c_str(), 0);
}

UnicodeString GetCurrentDir() {
  // The size asked for includes the terminating null, the length returned by the second call does
  // not; the resize cuts it off.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring w(n, L'\0');
  w.resize(GetCurrentDirectoryW(n, w.data()));
  return FromSysPath(Utf8OfWide(w));
}

UnicodeString ExpandFileName(const UnicodeString& Name) {
  if (Name.empty()) return GetCurrentDir();
  std::wstring w = WideOfUtf8(ToSysPath(Name));
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  // If the system cannot expand the name, it is returned as given, so callers get no sign of the
  // failure.
  if (n == 0) return Name;
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
  return FromSysPath(Utf8OfWide(full));
}

UnicodeString ExtractFilePath(const UnicodeString& Name) {
  size_t p = LastDelim(Name);
  return p == UnicodeString::npos ? UnicodeString() : Name.substr(0, p + 1);
}

UnicodeString ExtractFileDir(const UnicodeString& Name) {
  // In "C:\a.txt" the last delimiter ends the root, so "C:\" is returned whole; "C:\d\a.txt" gives
  // "C:\d" without it.
  size_t p = LastDelim(Name);
  if (p == UnicodeString::npos) return {};
  // The root keeps its delimiter ("C:\", "\").
  if (p + 1 <= RootLength(Name)) return Name.substr(0, p + 1);
  return Name.substr(0, p);
}

UnicodeString ExtractFileName(const UnicodeString& Name) {
  size_t p = LastDelim(Name);
  return p == UnicodeString::npos ? Name : Name.substr(p + 1);
}

UnicodeString ExtractFileExt(const UnicodeString& Name) {
  // Searching for delimiters together with the dot keeps a dot in a folder name from counting: in
  // "a.b\c" the backslash is found first from the end, so there is no extension. The result
  // includes its dot.
  size_t p = Name.find_last_of(u".\\/:");
  if (p == UnicodeString::npos || Name[p] != u'.') return {};
  return Name.substr(p);
}

UnicodeString ChangeFileExt(const UnicodeString& Name, const UnicodeString& Ext) {
  // The same search as in ExtractFileExt. Without an extension Ext is appended, so "a.b\c" with
  // ".bak" becomes "a.b\c.bak"; an empty Ext removes the extension.
  size_t p = Name.find_last_of(u".\\/:");
  if (p == UnicodeString::npos || Name[p] != u'.') return Name + Ext;
  return Name.substr(0, p) + Ext;
}

UnicodeString IncludeTrailingPathDelimiter(const UnicodeString& S) {
  if (!S.empty() && IsDelim(S.back())) return S;
  return S + PathDelim;
}

UnicodeString ExcludeTrailingPathDelimiter(const UnicodeString& S) {
  UnicodeString r = S;
  // Removes at most one delimiter and never one belonging to the root: "C:\d\" becomes "C:\d",
  // while "C:\" has the length of its root and stays.
  if (r.size() > RootLength(r) && IsDelim(r.back())) r.pop_back();
  return r;
}

bool SysFileInfo(const UnicodeString& Name, TSysFileInfo& Info) {
  // Cleared first, so that a false result leaves default values and nothing from an earlier call.
  Info = TSysFileInfo{};
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (Name.empty() || !GetFileAttributesExW(W(Name).c_str(), GetFileExInfoStandard, &d)) return false;
  Info.Size = static_cast<int64_t>((uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow);
  Info.MTime = UnixOfFileTime(d.ftLastWriteTime);
  const bool dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // Unix mode bits, with the file type in the upper digits. The read-only attribute clears the
  // write bits: a file then shows 0100444.
  Info.Mode = (dir ? 0040755 : 0100644) & ~((d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0222u : 0u);
  Info.Attributes = static_cast<int32_t>(d.dwFileAttributes &
                                         (faReadOnly | faHidden | faSysFile | faDirectory | faArchive));
  return true;
}

bool SetFileMTime(const UnicodeString& Name, int64_t UnixTime) {
  // The backup flag lets folders be opened too, and asking only for FILE_WRITE_ATTRIBUTES avoids
  // needing the right to write the content.
  HANDLE h = CreateFileW(W(Name).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const uint64_t t = static_cast<uint64_t>(UnixTime + 11644473600LL) * 10000000;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  // Sets the access time and the write time alike; the null leaves the creation time alone.
  BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
  CloseHandle(h);
  return ok;
}

// Read-only, hidden, system and archive are applied as stored; the rest is the system's.
int SetFileAttr(const UnicodeString& Name, int32_t Attr) {
  DWORD a;
  if (!Attributes(Name, a)) return ErrnoOfWinError(GetLastError());
  constexpr DWORD Stored = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  // The four stored bits are replaced as a group and the others kept: a file with 0x21 and an Attr
  // of 0x02 ends up with 0x02. FILE_ATTRIBUTE_NORMAL is removed because it is valid only alone.
  DWORD n = (a & ~Stored & ~FILE_ATTRIBUTE_NORMAL) | (static_cast<DWORD>(Attr) & Stored);
  if (a & FILE_ATTRIBUTE_DIRECTORY) n &= ~FILE_ATTRIBUTE_READONLY;
  if (!SetFileAttributesW(W(Name).c_str(), n ? n : FILE_ATTRIBUTE_NORMAL)) return ErrnoOfWinError(GetLastError());
  return 0;
}

int SetFilePermissions(const UnicodeString& Name, uint32_t Mode) {
  DWORD a;
  if (!Attributes(Name, a)) return ErrnoOfWinError(GetLastError());
  // Success without a change: for a folder the read-only bit does not control writing, as in
  // fchmod.
  if (a & FILE_ATTRIBUTE_DIRECTORY) return 0;
  a &= ~FILE_ATTRIBUTE_NORMAL;
  a = (Mode & 0200) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(W(Name).c_str(), a ? a : FILE_ATTRIBUTE_NORMAL)) return ErrnoOfWinError(GetLastError());
  return 0;
}

// Windows has no umask: new files get the folder's inherited access.
uint32_t CurrentUmask() { return 022; }

UnicodeString SystemTempPath() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A result above MAX_PATH is the size needed, not a length, and buf then holds no path. Both
  // cases fall back to the current folder.
  if (n == 0 || n > MAX_PATH) return IncludeTrailingPathDelimiter(GetCurrentDir());
  return IncludeTrailingPathDelimiter(FromSysPath(Utf8OfWide(std::wstring(buf, n))));
}

UnicodeString CreateUniqueTempFile(const UnicodeString& Dir, const UnicodeString& Prefix) {
  UnicodeString dir = IncludeTrailingPathDelimiter(Dir.empty() ? SystemTempPath() : Dir);
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(GetCurrentProcessId()));
  DWORD lastErr = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char hex[16];
    // Adding 1 gives values from 1 to 0x100000, so at most six hexadecimal digits.
    snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(gen() & 0xFFFFF) + 1);
    UnicodeString name = dir + Prefix + U(hex) + u".TMP";
    // CREATE_NEW tests for the name and takes it in one step. The empty file stays after the
    // handle is closed and so keeps the name reserved; removing it is up to the caller.
    HANDLE h = CreateFileW(W(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return name;
    }
    lastErr = GetLastError();
    // Only a name already in use is worth another try; a missing folder or denied access would
    // fail the same way each time.
    if (lastErr != ERROR_FILE_EXISTS && lastErr != ERROR_ALREADY_EXISTS) break;
  }
  // This call must end by throwing, since no return value follows it.
  RaiseInOutError(ErrnoOfWinError(lastErr), dir);
}

bool IsRemovablePath(const UnicodeString& Path) {
  std::wstring full = WideOfUtf8(ToSysPath(ExpandFileName(Path)));
  wchar_t root[MAX_PATH + 1];
  // Finds the mount point that holds the path, so a volume mounted in a folder is judged by its
  // own drive type and not by that of the drive letter.
  if (!GetVolumePathNameW(full.c_str(), root, MAX_PATH + 1)) return false;
  return GetDriveTypeW(root) == DRIVE_REMOVABLE;
}

int64_t FreeSpaceOfPath(const UnicodeString& Path) {
  UnicodeString p = ExpandFileName(Path);
  // A path that is not a folder, such as an output file yet to be made, is measured by its parent,
  // one level up only. An unknown amount is -1, distinct from a full disk's 0.
  if (!DirectoryExists(p)) p = ExtractFileDir(p);
  ULARGE_INTEGER avail;
  if (p.empty() || !GetDiskFreeSpaceExW(W(p).c_str(), &avail, nullptr, nullptr)) return -1;
  return static_cast<int64_t>(avail.QuadPart);
}

UnicodeString ExeFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return IncludeTrailingPathDelimiter(GetCurrentDir());
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, 260 to
    // 520 and on, until the length is smaller.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return ExtractFilePath(FromSysPath(Utf8OfWide(buf)));
}

UnicodeString UserDataFolder() {
  const wchar_t* a = _wgetenv(L"LOCALAPPDATA");
  if (a && *a) return IncludeTrailingPathDelimiter(FromSysPath(Utf8OfWide(a)));
  return SystemTempPath();
}

// ---------------------------------------------------------------------------------------------
// Time: the system's time zone and its daylight rules.

namespace {
bool LocalOfUtc(int64_t UnixTimeUtc, int64_t& Local) {
  const uint64_t t = static_cast<uint64_t>(UnixTimeUtc + 11644473600LL) * 10000000;
  FILETIME u{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  SYSTEMTIME us, ls;
  // The null stands for the system's current time zone. The offset is the one for the given
  // moment, so summer and winter dates can differ.
  if (!FileTimeToSystemTime(&u, &us) || !SystemTimeToTzSpecificLocalTime(nullptr, &us, &ls)) return false;
  FILETIME l;
  if (!SystemTimeToFileTime(&ls, &l)) return false;
  // Local counts seconds as if the local clock showed UTC; it serves for differences and calendar
  // fields, not as a real Unix time.
  Local = UnixOfFileTime(l);
  return true;
}
}  // namespace

int32_t TimeZoneBiasMinutes(int64_t UnixTimeUtc) {
  int64_t local;
  if (!LocalOfUtc(UnixTimeUtc, local)) return 0;
  // UTC minus local, so zones east of Greenwich are negative: two hours ahead gives -120. A failed
  // conversion yields 0, the same as UTC.
  return static_cast<int32_t>((UnixTimeUtc - local) / 60);
}

int32_t CurrentTimeZoneBiasMinutes() { return TimeZoneBiasMinutes(time(nullptr)); }

TDateTime UnixToLocalDateTime(int64_t UnixTime) {
  int64_t local;
  if (!LocalOfUtc(UnixTime, local)) return 0.0;
  // Rounds down for negative values too, which keeps secs within 0 to 86399: for -1, days is -1
  // and secs 86399. Plain division would give day 0 and a negative time.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  // 25569 is the TDateTime day number of 1970-01-01, and the time of day is a fraction: noon on
  // that date is 25569.5.
  return static_cast<double>(days) + 25569.0 + static_cast<double>(secs) / 86400.0;
}

TDateTime Now() {
  FILETIME f;
  GetSystemTimeAsFileTime(&f);
  const uint64_t t = (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime;
  // Puts back the part of a second that UnixOfFileTime drops, as a fraction of a day: 5000000
  // ticks are 0.5 seconds.
  return UnixToLocalDateTime(UnixOfFileTime(f)) + static_cast<double>(t % 10000000) / 1e7 / 86400.0;
}
