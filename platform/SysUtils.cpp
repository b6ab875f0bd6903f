// POSIX implementations of the platform's base services.
#include "SysUtils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Strings

namespace {

// Appends one code point as one unit, or as a surrogate pair from 0x10000 up. U+1F600 leaves
// 0xF600 after the subtraction, which gives 0xD83D and then 0xDE00. Cp must not exceed 0x10FFFF,
// which DecodeUtf8At guarantees.
void AppendUtf16(UnicodeString& Out, uint32_t Cp) {
  if (Cp < 0x10000) {
    Out.push_back(static_cast<char16_t>(Cp));
  } else {
    Cp -= 0x10000;
    Out.push_back(static_cast<char16_t>(0xD800 + (Cp >> 10)));
    Out.push_back(static_cast<char16_t>(0xDC00 + (Cp & 0x3FF)));
  }
}

// Decodes one UTF-8 sequence at S[I]; returns its length, or 0 when it is not well formed.
size_t DecodeUtf8At(const std::string& S, size_t I, uint32_t& Cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(S[k]); };
  uint8_t c = b(I);
  if (c < 0x80) {
    Cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // The lead byte gives the length, the top bits of the code point and the smallest value that
  // needs this length. The bytes E2 82 AC start with 0x2, become 0x82 and end as 0x20AC.
  if ((c & 0xE0) == 0xC0) {
    n = 2; Cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3; Cp = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4; Cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as malformed; this test also keeps the loop
  // below inside the string.
  if (I + n > S.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(I + k) & 0xC0) != 0x80) return 0;
    Cp = (Cp << 6) | (b(I + k) & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, below its minimum of 0x80. Encoded surrogates
  // must fail too, because a bare unit of 0xDC80 to 0xDCFF means an escaped byte, and ED B2 80
  // taken as 0xDC80 would be written back as a single byte.
  if (Cp < min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// A unit in 0xDC80 to 0xDCFF is an escaped byte only when no high surrogate stands before it;
// after one it is the second half of a pair. UnicodeToUTF8 draws the same line by testing for
// pairs first. An index past the end gives false.
bool IsEscapedByte(const UnicodeString& S, size_t I) {
  if (I >= S.size() || S[I] < 0xDC80 || S[I] > 0xDCFF) return false;
  return I == 0 || S[I - 1] < 0xD800 || S[I - 1] > 0xDBFF;
}

// Never fails: malformed bytes are kept as escape units, so UnicodeToUTF8 can restore a name that
// is not valid UTF-8 byte for byte.
UnicodeString UTF8ToUnicode(const std::string& S) {
  UnicodeString out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8At(S, i, cp);
    if (n == 0) {
      // Only the first byte is taken: the next one may start a good sequence. A failed
      // sequence always starts at a byte of 0x80 or more, since ASCII bytes always decode.
      out.push_back(EscapeByte(static_cast<uint8_t>(S[i])));
      ++i;
    } else {
      AppendUtf16(out, cp);
      i += n;
    }
  }
  return out;
}

std::string UnicodeToUTF8(const UnicodeString& S) {
  // Most names are ASCII: copy that run straight, then encode the rest one by one.
  size_t ascii = 0;
  while (ascii < S.size() && S[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(S[i]);
  if (ascii == S.size()) return out;
  // Room for the worst case: each remaining unit takes at most three bytes, and a pair takes four
  // for its two units.
  out.reserve(S.size() + (S.size() - ascii) * 2);
  for (size_t i = ascii; i < S.size(); ++i) {
    uint32_t cp = S[i];
    // The pair test has to come before the escaped-byte test, since the low half of a pair may
    // also lie in 0xDC80 to 0xDCFF. 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which is
    // 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      // An escaped byte (the pair case is taken above): back to the byte it stands for.
      out.push_back(static_cast<char>(EscapedByte(S[i])));
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate with no partner that is no escaped byte has no UTF-8 form, so the replacement
      // character is written and the original unit is lost.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Applies the same decoder as UTF8ToUnicode, so true means that the conversion would escape
// nothing. An empty string is valid.
bool IsValidUTF8(const std::string& S) {
  for (size_t i = 0; i < S.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8At(S, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Changes only a to z; accented and other non-ASCII letters stay as they are, so the result does
// not depend on the locale.
UnicodeString UpperCaseAscii(const UnicodeString& S) {
  UnicodeString r = S;
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

UnicodeString LowerCaseAscii(const UnicodeString& S) {
  UnicodeString r = S;
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

// Comparing sizes first spares the two upper-case copies when the texts cannot match. Letters
// outside ASCII must be identical.
bool SameTextAscii(const UnicodeString& A, const UnicodeString& B) {
  return A.size() == B.size() && UpperCaseAscii(A) == UpperCaseAscii(B);
}

UnicodeString IntToStr(int64_t V) { return U(std::to_string(V).c_str()); }

// ---------------------------------------------------------------------------------------------
// Exceptions

Exception::Exception(UnicodeString Msg) : Message(std::move(Msg)) {}

// The text is converted on each call and held in FWhat, so the pointer lasts only until the next
// call or the end of the exception. Conversion may run out of memory, and since nothing may leave
// a noexcept function, a fixed text is returned then.
const char* Exception::what() const noexcept {
  try {
    FWhat = UnicodeToUTF8(Message);
    return FWhat.c_str();
  } catch (...) {
    return "Exception";
  }
}

#ifndef _WIN32  // Windows: platform/win/SysUtilsWin.cpp
UnicodeString SysErrorMessage(int Code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(Code, buf, sizeof buf);
  return U(text);
}

#endif

// Always throws, and CreateUniqueTempFile ends on that instead of a return. Code must be an errno
// value saved before other calls can change it; an empty What leaves out the bracketed part.
void RaiseInOutError(int Code, const UnicodeString& What) {
  UnicodeString msg = SysErrorMessage(Code);
  if (!What.empty()) msg += u" (" + What + u")";
  throw EInOutError(msg, Code);
}

// ---------------------------------------------------------------------------------------------
// Paths and files

#ifndef _WIN32  // Windows: platform/win/SysUtilsWin.cpp (drives, \\?\, wide API)
std::string ToSysPath(const UnicodeString& Path) { return UnicodeToUTF8(Path); }
UnicodeString FromSysPath(const std::string& Path) { return UTF8ToUnicode(Path); }

// Follows links, so a dangling link does not exist here although PathExists finds it. Anything
// that is not a folder counts, devices and pipes included.
bool FileExists(const UnicodeString& Name) {
  struct stat st;
  return !Name.empty() && stat(ToSysPath(Name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const UnicodeString& Name) {
  struct stat st;
  return !Name.empty() && stat(ToSysPath(Name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the name itself through lstat, so a link counts whatever it leads to.
bool PathExists(const UnicodeString& Name) {
  struct stat st;
  return !Name.empty() && lstat(ToSysPath(Name).c_str(), &st) == 0;
}

bool CreateDir(const UnicodeString& Dir) { return mkdir(ToSysPath(Dir).c_str(), 0777) == 0; }
bool RemoveDir(const UnicodeString& Dir) { return rmdir(ToSysPath(Dir).c_str()) == 0; }
bool DeleteFile(const UnicodeString& Name) { return unlink(ToSysPath(Name).c_str()) == 0; }
// An existing file at NewName is replaced without an error, as rename does on POSIX; a move to
// another file system fails.
bool RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) {
  return rename(ToSysPath(OldName).c_str(), ToSysPath(NewName).c_str()) == 0;
}

UnicodeString GetCurrentDir() {
  std::string buf(PATH_MAX, '\0');
  // Falls back to the root when the folder cannot be told, for example because it was deleted, so
  // callers always get an absolute path.
  if (!getcwd(buf.data(), buf.size())) return u"/";
  buf.resize(strlen(buf.c_str()));
  return FromSysPath(buf);
}

// Works on the text alone: links are not resolved and nothing needs to exist. From "/a/./b/../c/"
// it makes "/a/c/", keeping the trailing delimiter.
UnicodeString ExpandFileName(const UnicodeString& Name) {
  UnicodeString full = (!Name.empty() && Name[0] == PathDelim) ? Name : IncludeTrailingPathDelimiter(GetCurrentDir()) + Name;
  std::vector<UnicodeString> parts;
  size_t i = 0;
  // The bound is inclusive so that a path ending in a delimiter yields one last empty segment,
  // which is dropped; i then passes the size and the loop ends.
  while (i <= full.size()) {
    size_t j = full.find(PathDelim, i);
    if (j == UnicodeString::npos) j = full.size();
    UnicodeString seg = full.substr(i, j - i);
    if (seg == u"..") {
      // A ".." at the root is ignored, so the result never climbs above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != u".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  UnicodeString r;
  for (auto& p : parts) r += PathDelim + p;
  if (r.empty()) r = u"/";
  if (full.size() > 1 && full.back() == PathDelim && r != u"/") r += PathDelim;
  return r;
}

UnicodeString ExtractFilePath(const UnicodeString& Name) {
  size_t p = Name.rfind(PathDelim);
  return p == UnicodeString::npos ? UnicodeString() : Name.substr(0, p + 1);
}

// Unlike ExtractFilePath it drops the delimiter, except for the root: "/a" gives "/", and "/"
// gives itself, which IsRemovablePath relies on to stop its climb.
UnicodeString ExtractFileDir(const UnicodeString& Name) {
  size_t p = Name.rfind(PathDelim);
  if (p == UnicodeString::npos) return {};
  if (p == 0) return u"/";
  return Name.substr(0, p);
}

UnicodeString ExtractFileName(const UnicodeString& Name) {
  size_t p = Name.rfind(PathDelim);
  return p == UnicodeString::npos ? Name : Name.substr(p + 1);
}

UnicodeString ExtractFileExt(const UnicodeString& Name) {
  // Searching for the slash as well keeps a dot in a folder name from counting: "dir.d/file" has
  // no extension. "a.tar.gz" gives ".gz", and ".profile" is all extension.
  size_t p = Name.find_last_of(u"./");
  if (p == UnicodeString::npos || Name[p] != u'.') return {};
  return Name.substr(p);
}

// Ext must bring its own dot; an empty one strips the extension. A name without an extension gets
// Ext appended.
UnicodeString ChangeFileExt(const UnicodeString& Name, const UnicodeString& Ext) {
  size_t p = Name.find_last_of(u"./");
  if (p == UnicodeString::npos || Name[p] != u'.') return Name + Ext;
  return Name.substr(0, p) + Ext;
}

UnicodeString IncludeTrailingPathDelimiter(const UnicodeString& S) {
  if (!S.empty() && S.back() == PathDelim) return S;
  return S + PathDelim;
}

// Takes off one delimiter at most and leaves a lone "/" alone, since an empty path would no longer
// mean the root.
UnicodeString ExcludeTrailingPathDelimiter(const UnicodeString& S) {
  UnicodeString r = S;
  if (r.size() > 1 && r.back() == PathDelim) r.pop_back();
  return r;
}

bool SysFileInfo(const UnicodeString& Name, TSysFileInfo& Info) {
  // Reset first, so that a failed call leaves default values and not those of an earlier file.
  Info = TSysFileInfo{};
  struct stat st;
  if (Name.empty() || stat(ToSysPath(Name).c_str(), &st) != 0) return false;
  Info.Size = st.st_size;
  Info.MTime = st.st_mtim.tv_sec;
  Info.Mode = st.st_mode;
  int32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  else attr |= faArchive;
  // Read-only means that nobody has write permission: mode 0444 qualifies, 0644 does not. It says
  // nothing about whether this process may write.
  if ((st.st_mode & 0222) == 0) attr |= faReadOnly;
  Info.Attributes = attr;
  return true;
}

bool SetFileMTime(const UnicodeString& Name, int64_t UnixTime) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(UnixTime);
  ts[0].tv_nsec = 0;
  // Access time is set to the same moment, because utimensat takes both. The flag 0 makes it
  // follow links.
  ts[1] = ts[0];
  return utimensat(AT_FDCWD, ToSysPath(Name).c_str(), ts, 0) == 0;
}

int SetFileAttr(const UnicodeString& Name, int32_t Attr) {
  struct stat st;
  std::string p = ToSysPath(Name);
  if (stat(p.c_str(), &st) != 0) return errno;
  if (Attr & faReadOnly) {
    // Drops the three write bits and keeps the rest, so 0644 becomes 0444. Without faReadOnly the
    // mode is left untouched; write permission is never given back here.
    if (chmod(p.c_str(), st.st_mode & 07555 & ~S_IFMT) != 0) return errno;
  }
  return 0;
}

int SetFilePermissions(const UnicodeString& Name, uint32_t Mode) {
  // The mask drops the set-user-ID, set-group-ID and sticky bits of Mode, so only the nine plain
  // permission bits are applied.
  if (chmod(ToSysPath(Name).c_str(), static_cast<mode_t>(Mode & 0777)) != 0) return errno;
  return 0;
}

uint32_t CurrentUmask() {
  // umask() can only be read by setting it, which a thread beside would see: the kernel tells it
  // in /proc (Linux 4.7 and later); the setting is the fallback.
  if (FILE* f = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "Umask: %o", &mask) == 1;
    fclose(f);
    if (found) return mask & 0777;
  }
  // For the moment between the two calls the whole process runs with 022, so a file made by
  // another thread just then gets that mask.
  mode_t m = umask(022);
  umask(m);
  return m;
}

UnicodeString SystemTempPath() {
  const char* t = getenv("TMPDIR");
  UnicodeString dir = (t && *t) ? FromSysPath(t) : UnicodeString();
  if (dir.empty() || !DirectoryExists(dir)) dir = u"/tmp";
  return IncludeTrailingPathDelimiter(dir);
}

// Creates the file empty, closes it and returns its name, so the name stays taken; the caller has
// to delete it. An empty Dir means the system's temporary folder.
UnicodeString CreateUniqueTempFile(const UnicodeString& Dir, const UnicodeString& Prefix) {
  UnicodeString dir = IncludeTrailingPathDelimiter(Dir.empty() ? SystemTempPath() : Dir);
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
  int lastErr = EEXIST;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char hex[16];
    snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(gen() & 0xFFFFF) + 1);
    UnicodeString name = dir + Prefix + U(hex) + u".TMP";
    // O_EXCL makes the test and the creation one step: an existing file or link of that name gives
    // EEXIST and is never opened. Mode 0600 keeps it to the owner.
    int fd = open(ToSysPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    lastErr = errno;
    // Only a taken name is worth another try; an error such as a missing folder would meet every
    // name alike.
    if (lastErr != EEXIST) break;
  }
  RaiseInOutError(lastErr, dir);
}

bool IsRemovablePath(const UnicodeString& Path) {
  struct stat st;
  UnicodeString p = ExpandFileName(Path);
  // Walk up to an existing ancestor: the set's last piece names the folder it lives in.
  while (stat(ToSysPath(p).c_str(), &st) != 0) {
    UnicodeString parent = ExtractFileDir(ExcludeTrailingPathDelimiter(p));
    // The root is its own parent, so this ends the climb when not even "/" can be examined.
    if (parent.empty() || parent == p) return false;
    p = parent;
  }
  char link[64];
  // The kernel links each block device here by its numbers, such as 8:1. A file system without a
  // block device, such as tmpfs, has no entry, and the answer is false.
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
  char real[PATH_MAX];
  if (!realpath(link, real)) return false;
  // A partition's device folder sits inside the whole disk's, which holds "removable".
  std::string dev = real;
  // Two rounds suffice: for a path ending in sda/sda1 the first finds no such file, and the second
  // looks in sda.
  for (int up = 0; up < 2 && !dev.empty(); ++up) {
    std::string f = dev + "/removable";
    if (FILE* fp = fopen(f.c_str(), "r")) {
      int c = fgetc(fp);
      fclose(fp);
      return c == '1';
    }
    dev = dev.substr(0, dev.rfind('/'));
  }
  return false;
}

// Gives -1 when the space cannot be told. A path that is no folder is measured at its parent, so a
// file about to be created works, but only one missing level is bridged.
int64_t FreeSpaceOfPath(const UnicodeString& Path) {
  UnicodeString p = ExpandFileName(Path);
  if (!DirectoryExists(p)) p = ExtractFileDir(p);
  struct statvfs sv;
  if (p.empty() || statvfs(ToSysPath(p).c_str(), &sv) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, leaving out the reserve for root, in units
  // of f_frsize. Both are widened first so that the product does not overflow 32 bits.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

UnicodeString ExeFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return IncludeTrailingPathDelimiter(GetCurrentDir());
  buf[n] = 0;
  return ExtractFilePath(FromSysPath(buf));
}

UnicodeString UserDataFolder() {
  const char* x = getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks. The folder returned need
  // not exist yet.
  if (x && *x == '/') return IncludeTrailingPathDelimiter(FromSysPath(x));
  const char* h = getenv("HOME");
  UnicodeString home = (h && *h) ? FromSysPath(h) : u"/tmp";
  return IncludeTrailingPathDelimiter(home) + u".local/share/";
}

#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// Time

namespace {

constexpr double UnixEpochDays = 25569.0;  // 1970-01-01 as a date-time
constexpr int MonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                  {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

bool IsLeapYear(int Y) { return (Y % 4 == 0) && (Y % 100 != 0 || Y % 400 == 0); }

// Days from 0001-01-01 to the date, proleptic Gregorian.
int64_t DaysFromCivil(int y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its very end.
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, not towards zero: -1 falls in
  // era -1, and the year of the era stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: (153 * n + 2) / 5 gives the days before month n. March 1 gives 0,
  // and January 1, with n = 10, gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

// The inverse of DaysFromCivil, through the same March-based years and eras.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On an era's last day, 146096, that is 146096 -
  // 100 + 4 - 1 = 145999, giving year 399; without the last term it would come out as 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March, so 10 and 11 turn into January and February, and the next line moves those
  // two into the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

#ifndef _WIN32  // Windows: platform/win/SysUtilsWin.cpp (the system's time zone)
// The sign is UTC minus local time: one hour east of Greenwich gives -60. Daylight saving is taken
// as it stands at the given moment, not today.
int32_t TimeZoneBiasMinutes(int64_t UnixTimeUtc) {
  time_t t = static_cast<time_t>(UnixTimeUtc);
  struct tm lt;
  if (!localtime_r(&t, &lt)) return 0;
  return static_cast<int32_t>(-lt.tm_gmtoff / 60);
}

int32_t CurrentTimeZoneBiasMinutes() { return TimeZoneBiasMinutes(time(nullptr)); }

TDateTime Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToLocalDateTime(ts.tv_sec) + ts.tv_nsec / 1e9 / 86400.0;
}

#endif

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12) return false;
  if (Day < 1 || Day > MonthDays[IsLeapYear(Year)][Month - 1]) return false;
  // For 2000-01-01 this is 10957 + 25569 = 36526. Result is written only on success.
  Result = static_cast<double>(DaysFromCivil(Year, Month, Day)) + UnixEpochDays;
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    return false;
  // The time is a fraction of a day, so noon is 0.5 and can simply be added to a date. A leap
  // second, 60, has been refused above.
  Result = (Hour * 3600000.0 + Min * 60000.0 + Sec * 1000.0 + MSec) / 86400000.0;
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime r;
  if (!TryEncodeDate(Year, Month, Day, r)) throw EConvertError(U("Invalid argument to date encode"));
  return r;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime r;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, r)) throw EConvertError(U("Invalid argument to time encode"));
  return r;
}

void DecodeDate(TDateTime D, int& Year, int& Month, int& Day) {
  int64_t days = static_cast<int64_t>(std::floor(D)) - static_cast<int64_t>(UnixEpochDays);
  CivilFromDays(days, Year, Month, Day);
}

void DecodeTime(TDateTime D, int& Hour, int& Min, int& Sec, int& MSec) {
  double frac = std::fabs(D - std::trunc(D));
  // Rounded, not cut off, because most times have no exact binary fraction and truncation could
  // show a time one millisecond early.
  int64_t ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
  // Rounding can reach a full day just before midnight, which would give hour 24. The date is
  // decoded separately and cannot carry over, so the last millisecond of the day is used.
  if (ms >= 86400000) ms = 86399999;
  Hour = static_cast<int>(ms / 3600000);
  Min = static_cast<int>(ms / 60000 % 60);
  Sec = static_cast<int>(ms / 1000 % 60);
  MSec = static_cast<int>(ms % 1000);
}

TDateTime FileDateToDateTime(int32_t DosDateTime) {
  // Unsigned, since years from 2044 set the top bit and a signed shift would yield a negative
  // year. 0x5A216000 reads as 2025-01-01 12:00:00.
  uint32_t v = static_cast<uint32_t>(DosDateTime);
  int year = static_cast<int>(v >> 25) + 1980;
  int month = (v >> 21) & 0x0F;
  int day = (v >> 16) & 0x1F;
  int hour = (v >> 11) & 0x1F;
  int min = (v >> 5) & 0x3F;
  // Seconds are stored halved, so odd ones cannot occur. Field values of 30 and 31 mean 60 and 62
  // and are refused below, as is a month or day of 0.
  int sec = static_cast<int>(v & 0x1F) * 2;
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, 0, t))
    throw EConvertError(U("Invalid argument to date encode"));
  return d + t;
}

int64_t LocalDateTimeToUnix(TDateTime D) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(D, y, mo, d);
  DecodeTime(D, h, mi, s, ms);
  struct tm lt {};
  lt.tm_year = y - 1900;
  lt.tm_mon = mo - 1;
  lt.tm_mday = d;
  lt.tm_hour = h;
  lt.tm_min = mi;
  lt.tm_sec = s;
  // Lets the C library decide whether daylight saving applies on that date; a fixed 0 would put
  // summer times off by the daylight shift. Milliseconds are dropped.
  lt.tm_isdst = -1;
  // The C library serialises mktime behind a lock of its own that race detectors do not see; with
  // TZ unset it re-reads the zone (freeing and copying its name) on every call. Workers stamping
  // files call it at once.
  static std::mutex zone;
  std::lock_guard<std::mutex> hold(zone);
  return static_cast<int64_t>(mktime(&lt));
}

#ifndef _WIN32
TDateTime UnixToLocalDateTime(int64_t UnixTime) {
  time_t t = static_cast<time_t>(UnixTime);
  struct tm lt;
  if (!localtime_r(&t, &lt)) return 0.0;
  int64_t local = UnixTime + lt.tm_gmtoff;
  // Rounds down for times before 1970 too: local = -1 gives day -1 and second 86399, the last
  // second of 1969-12-31. Plain division would give day 0 and a negative time.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  return static_cast<double>(days) + UnixEpochDays + static_cast<double>(secs) / 86400.0;
}
#endif

// ---------------------------------------------------------------------------------------------
// Disk prompts

namespace {
// Held in a function so that the hook is constructed at first use, even when another file's static
// initialiser sets it.
TDiskPromptHook& PromptHook() {
  static TDiskPromptHook hook;
  return hook;
}
}  // namespace

// Replaces the previous hook without a lock, so it must not run while another thread may be in
// AskDiskPrompt.
void SetDiskPromptHook(TDiskPromptHook Hook) { PromptHook() = std::move(Hook); }

bool AskDiskPrompt(const UnicodeString& Caption, const UnicodeString& Text) {
  auto& hook = PromptHook();
  // With no hook set there is nobody to ask, and the answer is false.
  return hook ? hook(Caption, Text) : false;
}
