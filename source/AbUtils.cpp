// Stateless helpers of the engine: CRC-32 (carry-less multiply folding where the processor has
// it, slicing-by-16 tables elsewhere), progress, path arithmetic, wildcards, DOS/Unix times and
// attributes, file and drive queries, temporary file names.
#include "AbUtils.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AB_CRC32_CLMUL 1
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// CRC-32

namespace {

// Slice[k][b] is the CRC state change of byte b followed by k zero bytes, so sixteen input
// bytes fold into the state with sixteen independent lookups.
constexpr int SliceCount = 16;
using TSliceTables = std::array<std::array<uint32_t, 256>, SliceCount>;

constexpr TSliceTables MakeSliceTables() {
  TSliceTables t{};
  t[0] = AbCrc32Table;
  for (int k = 1; k < SliceCount; ++k)
    for (int i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  return t;
}

constexpr TSliceTables Slice = MakeSliceTables();
static_assert(Slice[0][0x80] == 0xEDB88320u, "slice 0 is the byte table");

inline uint32_t Load32(const unsigned char* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

#ifdef AB_CRC32_CLMUL
// Folding with PCLMULQDQ after Gopal et al., "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction" (Intel, 2009), bit-reflected. The constants are x^n mod P(x)
// for the fold distances used below (512+64/512, 128+64/128, 64, 32) and the Barrett pair.
alignas(16) constexpr uint64_t K1K2[2] = {0x0154442bd4, 0x01c6e41596};  // fold by 4 x 128 bits
alignas(16) constexpr uint64_t K3K4[2] = {0x01751997d0, 0x00ccaa009e};  // fold by 128 bits
alignas(16) constexpr uint64_t K5K0[2] = {0x0163cd6124, 0x0000000000};  // 64 -> 32 bits
alignas(16) constexpr uint64_t Poly[2] = {0x01db710641, 0x01f7011641};  // P(x)', mu

// acc folded 128 bits forward by the constant pair in K, plus the next block.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold128(__m128i Acc, __m128i K, __m128i Next) {
  __m128i lo = _mm_clmulepi64_si128(Acc, K, 0x00);
  __m128i hi = _mm_clmulepi64_si128(Acc, K, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, Next), lo);
}

// Entry: N >= 64 and a multiple of 16; Crc is the raw state. Returns the raw state.
__attribute__((target("pclmul,sse4.1"))) uint32_t UpdateClmul(uint32_t Crc, const unsigned char* P,
                                                                size_t N) {
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(Crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(K1K2));
  P += 64;
  N -= 64;

  // Four independent 128-bit lanes, each folded 512 bits forward per step.
  while (N >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x00)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x10)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x20)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 0x30)));
    P += 64;
    N -= 64;
  }

  // Fold the four lanes into one, then the remaining 16-byte blocks into it.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(K3K4));
  x1 = Fold128(x1, k, x2);
  x1 = Fold128(x1, k, x3);
  x1 = Fold128(x1, k, x4);
  while (N >= 16) {
    x1 = Fold128(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(P)));
    P += 16;
    N -= 16;
  }

  // 128 -> 64 bits.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  // 64 -> 32 bits.
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(K5K0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);
  // Barrett reduction to the 32-bit remainder.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(Poly));
  x2 = _mm_and_si128(x1, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

const bool ClmulAvailable = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

}  // namespace

namespace AbCrc32Detail {

void UpdateTable(uint32_t& Crc, const unsigned char* P, size_t N) {
  uint32_t c = Crc;
  while (N >= 16) {
    uint32_t a = Load32(P) ^ c, b = Load32(P + 4), d = Load32(P + 8), e = Load32(P + 12);
    c = Slice[15][a & 0xFF] ^ Slice[14][(a >> 8) & 0xFF] ^ Slice[13][(a >> 16) & 0xFF] ^ Slice[12][a >> 24] ^
        Slice[11][b & 0xFF] ^ Slice[10][(b >> 8) & 0xFF] ^ Slice[9][(b >> 16) & 0xFF] ^ Slice[8][b >> 24] ^
        Slice[7][d & 0xFF] ^ Slice[6][(d >> 8) & 0xFF] ^ Slice[5][(d >> 16) & 0xFF] ^ Slice[4][d >> 24] ^
        Slice[3][e & 0xFF] ^ Slice[2][(e >> 8) & 0xFF] ^ Slice[1][(e >> 16) & 0xFF] ^ Slice[0][e >> 24];
    P += 16;
    N -= 16;
  }
  while (N--) c = Slice[0][(c ^ *P++) & 0xFF] ^ (c >> 8);
  Crc = c;
}

bool HasClmul() {
#ifdef AB_CRC32_CLMUL
  return ClmulAvailable;
#else
  return false;
#endif
}

}  // namespace AbCrc32Detail

void UpdateCrc32(uint32_t& Crc, const void* Buffer, int64_t Count) {
  if (Count <= 0 || !Buffer) return;
  auto p = static_cast<const unsigned char*>(Buffer);
  auto n = static_cast<size_t>(Count);
#ifdef AB_CRC32_CLMUL
  // Below a few blocks the set-up and reduction cost more than the tables.
  if (n >= 128 && ClmulAvailable) {
    size_t bulk = n & ~size_t{15};
    Crc = UpdateClmul(Crc, p, bulk);
    p += bulk;
    n -= bulk;
  }
#endif
  AbCrc32Detail::UpdateTable(Crc, p, n);
}

uint32_t AbCrc32Of(const void* Buffer, size_t Count) {
  uint32_t crc = 0xFFFFFFFFu;
  auto p = static_cast<const unsigned char*>(Buffer);
  // Chunks keep the signed count of UpdateCrc32 in range whatever size_t holds.
  constexpr size_t chunk = size_t{1} << 30;
  while (Count > 0) {
    size_t n = Count < chunk ? Count : chunk;
    UpdateCrc32(crc, p, static_cast<int64_t>(n));
    p += n;
    Count -= n;
  }
  return ~crc;
}

uint32_t Crc32OfString(const AnsiString& S) { return AbCrc32Of(S.data(), S.size()); }

uint8_t PercentDone(int64_t Done, int64_t Total) {
  if (Total <= 0) return 0;
  if (Done >= Total) return 100;
  if (Done <= 0) return 0;
  // 128-bit product: Done * 100 may not fit in 64 bits for huge totals.
  return static_cast<uint8_t>(static_cast<__int128>(Done) * 100 / Total);
}

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

constexpr char16_t AltDelim = PathDelim == u'/' ? u'\\' : u'/';  // the other separator

bool IsDelim(char16_t C) { return C == PathDelim || C == AltDelim; }

bool IsAsciiLetter(char16_t C) { return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z'); }

bool HasDrive(const UnicodeString& S) { return S.size() >= 2 && IsAsciiLetter(S[0]) && S[1] == u':'; }

// Index just past the folder part: after the last delimiter, or after a leading drive.
size_t FolderEnd(const UnicodeString& S) {
  size_t p = S.find_last_of(u"/\\");
  size_t end = p == UnicodeString::npos ? 0 : p + 1;
  if (end < 2 && HasDrive(S)) end = 2;
  return end;
}

}  // namespace

void ToBackslashes(UnicodeString& S) {
  for (char16_t& c : S)
    if (c == AltDelim) c = PathDelim;
}

void ToForwardSlashes(UnicodeString& S) {
  for (char16_t& c : S)
    if (c == u'\\') c = u'/';
}

int GetPathType(const UnicodeString& S) {
  if (S.empty()) return 0;
  if (IsDelim(S[0]) || HasDrive(S)) return 2;
  for (char16_t c : S)
    if (IsDelim(c)) return 1;
  return 0;
}

bool NeedsBackslash(const UnicodeString& S) {
  if (S.empty()) return false;
  if (S.back() == PathDelim || S.back() == u'\0') return false;
#ifdef _WIN32
  if (S.back() == u'/') return false;  // the system's other separator ends the folder as well
#endif
  return !(S.size() == 2 && HasDrive(S));
}

UnicodeString AddBackslash(const UnicodeString& S) { return NeedsBackslash(S) ? S + PathDelim : S; }

int32_t NthBackslash(const UnicodeString& S, int N) {
  int count = 0;
  for (size_t i = 0; i < S.size(); ++i)
    if (S[i] == PathDelim && ++count == N) return static_cast<int32_t>(i);
  return static_cast<int32_t>(S.size());
}

void CreateDirectoryPath(const UnicodeString& Dir) {
  if (Dir.empty() || DirectoryExists(Dir)) return;
  // Every prefix that ends before a delimiter, then the whole path, from the root down. A
  // relative path starts with its first component.
  auto make = [](const UnicodeString& T) {
    if (T.empty() || DirectoryExists(T)) return;
    if (mkdir(ToSysPath(T).c_str(), 0777) == 0) return;
    int err = errno;
    // Lost a race with someone creating the same folder: that is success.
    if (err == EEXIST && DirectoryExists(T)) return;
    RaiseInOutError(err, T);
  };
  for (size_t i = 1; i < Dir.size(); ++i)
    if (Dir[i] == PathDelim && Dir[i - 1] != PathDelim) make(Dir.substr(0, i));
  if (Dir.back() != PathDelim) make(Dir);
}

void SplitPath(const UnicodeString& Path, UnicodeString& Drive, UnicodeString& Folder,
               UnicodeString& Name) {
  Drive.clear();
  UnicodeString p = Path;
  ToBackslashes(p);
  size_t end = FolderEnd(p);
  Folder = p.substr(0, end);
  Name = p.substr(end);
  if (Folder.size() >= 2 && Folder[0] == PathDelim && Folder[1] == PathDelim) {
    // "//server/share/rest": the server and share are the drive.
    size_t c = static_cast<size_t>(NthBackslash(Folder, 4));
    Drive = Folder.substr(0, c);
    Folder.erase(0, c + 1 < Folder.size() ? c + 1 : Folder.size());
  } else if (HasDrive(Folder)) {
    Drive = Folder.substr(0, 2);
    Folder.erase(0, 2);
    if (!Folder.empty() && Folder[0] == PathDelim) Folder.erase(0, 1);
  }
}

void StripDrive(UnicodeString& S) {
  UnicodeString drive, folder, name;
  SplitPath(S, drive, folder, name);
  S = folder + name;
}

void RemoveLeadingDotDots(UnicodeString& S) {
  size_t i = 0;
  while (S.size() - i >= 3 && S[i] == u'.' && S[i + 1] == u'.' && IsDelim(S[i + 2])) i += 3;
  S.erase(0, i);
}

void SplitFolders(const UnicodeString& Path, std::vector<UnicodeString>& List) {
  UnicodeString p = Path;
  if (!p.empty() && IsDelim(p.back())) p.pop_back();
  if (p.empty()) return;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i)
    if (i == p.size() || IsDelim(p[i])) {
      List.push_back(p.substr(start, i - start));
      start = i + 1;
    }
}

namespace {

// Glob of Str[S..] against Pat[P..] ('*' any run, '?' one character). Backtracks only to the
// most recent '*', which is enough for these two wildcards, so it runs in O(len(Str)*len(Pat))
// and cannot blow up on masks such as "*a*a*a*a*b".
bool GlobFrom(const UnicodeString& Str, size_t S, const UnicodeString& Pat, size_t P) {
  const size_t n = Str.size(), m = Pat.size();
  size_t star = UnicodeString::npos, mark = 0;
  while (S < n) {
    if (P < m && Pat[P] == u'*') {
      star = P++;
      mark = S;
    } else if (P < m && (Pat[P] == u'?' || Pat[P] == Str[S])) {
      ++S;
      ++P;
    } else if (star != UnicodeString::npos) {
      P = star + 1;
      S = ++mark;
    } else {
      return false;
    }
  }
  while (P < m && Pat[P] == u'*') ++P;
  return P == m;
}

}  // namespace

bool PatternMatch(const UnicodeString& Str, int SPos, const UnicodeString& Pat, int PPos) {
  if (Str.empty()) return Pat.empty();
  if (PPos == 1 && (Pat == u"*.*" || Pat == u"*")) return true;
  if (Pat.empty()) return SPos == static_cast<int>(Str.size()) + 1;
  size_t s = SPos < 1 ? 0 : static_cast<size_t>(SPos - 1);
  size_t p = PPos < 1 ? 0 : static_cast<size_t>(PPos - 1);
  if (s > Str.size()) s = Str.size();
  if (p > Pat.size()) p = Pat.size();
  return GlobFrom(Str, s, Pat, p);
}

bool FileMatch(const UnicodeString& Name, const UnicodeString& Mask) {
  UnicodeString name = UpperCaseAscii(Name), mask = UpperCaseAscii(Mask);
  ToBackslashes(name);
  ToBackslashes(mask);
  size_t ne = name.rfind(PathDelim), me = mask.rfind(PathDelim);
  ne = ne == UnicodeString::npos ? 0 : ne + 1;
  me = me == UnicodeString::npos ? 0 : me + 1;
  if (me > 0 && !PatternMatch(name.substr(0, ne), 1, mask.substr(0, me), 1)) return false;
  return PatternMatch(name.substr(ne), 1, mask.substr(me), 1);
}

// ---------------------------------------------------------------------------------------------
// Dates, times and attributes

namespace {

constexpr int64_t UnixEpochDay = 25569;  // 1970-01-01 as a date-time
constexpr int64_t SecsPerDay = 86400;
// Date-times outside years 1..9999 cannot be decoded; they are rejected before any arithmetic.
constexpr double MinDateTime = -693593.0;
constexpr double MaxDateTime = 2958466.0;

int64_t BiasSecondsAt(int64_t UnixUtc) { return int64_t{TimeZoneBiasMinutes(UnixUtc)} * 60; }

bool IsUsableDateTime(TDateTime X) { return std::isfinite(X) && X >= MinDateTime && X < MaxDateTime; }

}  // namespace

int32_t LocalTimeBias() { return CurrentTimeZoneBiasMinutes() * 60; }

TDateTime UnixTimeToLocal(int64_t U) {
  // The offset in force at that instant, not today's: a summer file read in winter keeps its
  // wall-clock time, and SetFileDateTime maps it back to the same instant.
  // Tar stores 64-bit times; past year 9999 there is no date-time to give.
  constexpr int64_t LastSecondOf9999 = 253402300799;
  if (U < -LastSecondOf9999 || U > LastSecondOf9999) return 0.0;
  int64_t l = U - BiasSecondsAt(U);
  if (l < 0 || l > LastSecondOf9999) return 0.0;
  return static_cast<double>(l / SecsPerDay + UnixEpochDay) +
         static_cast<double>(l % SecsPerDay) / static_cast<double>(SecsPerDay);
}

int64_t LocalToUnixTime(TDateTime X) {
  if (!IsUsableDateTime(X)) return 0;
  double d = std::trunc(X);
  int h, m, s, ms;
  DecodeTime(X - d, h, m, s, ms);
  int64_t day = static_cast<int64_t>(d);
  int64_t local = (day >= UnixEpochDay ? (day - UnixEpochDay) * SecsPerDay : 0) + h * 3600 + m * 60 + s;
  // The bias depends on the instant, which depends on the bias: one refinement settles it
  // except inside the hour a clock change repeats or skips.
  int64_t guess = local + BiasSecondsAt(local);
  return local + BiasSecondsAt(guess);
}

TDateTime DosToDateTime(uint16_t Date, uint16_t Time) {
  return FileDateToDateTime(static_cast<int32_t>((uint32_t{Date} << 16) | Time));
}

uint32_t DateTimeToDos(TDateTime X) {
  if (!IsUsableDateTime(X)) return 0;
  int y, mo, d, h, mi, s, ms;
  DecodeDate(X, y, mo, d);
  if (y < 1980 || y > 2107) return 0;
  DecodeTime(X, h, mi, s, ms);
  return (uint32_t(y - 1980) << 25) | (uint32_t(mo) << 21) | (uint32_t(d) << 16) | (uint32_t(h) << 11) |
         (uint32_t(mi) << 5) | uint32_t(s / 2);
}

uint16_t DosAttrToUnixMode(int32_t Attr) {
  uint16_t mode = (Attr & faReadOnly) ? 0444 : 0644;
  if (Attr & faDirectory) mode |= 040111;
  return mode;
}

int32_t UnixModeToDosAttr(uint32_t Mode) {
  int32_t attr = (Mode & 0200) ? 0 : faReadOnly;
  switch (Mode & 0xF000) {
    case 0x1000:  // FIFO
    case 0x2000:  // character device
    case 0x6000:  // block device
    case 0xA000:  // symbolic link
    case 0xC000:  // socket
      attr |= faSysFile;
      break;
    case 0x4000:
      attr |= faDirectory;
      break;
    default:
      break;
  }
  return attr;
}

bool GetFileInfo(const UnicodeString& Name, TAbFileInfo& Info) {
  Info = TAbFileInfo{};
  TSysFileInfo si;
  if (!SysFileInfo(Name, si)) return false;
  Info.Attributes = si.Attributes;
  Info.Size = si.Size;
  Info.Mode = DosAttrToUnixMode(si.Attributes);
  uint32_t dos = DateTimeToDos(UnixToLocalDateTime(si.MTime));
  if (dos != 0) {
    try {
      Info.DateTime = DosToDateTime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos));
    } catch (const EConvertError&) {
      Info.DateTime = 0;
    }
  }
  return true;
}

int64_t GetFileSize(const UnicodeString& Name) {
  TAbFileInfo info;
  return GetFileInfo(Name, info) ? info.Size : -1;
}

TDateTime GetFileDateTime(const UnicodeString& Name) {
  TAbFileInfo info;
  GetFileInfo(Name, info);
  return info.DateTime;
}

bool FileTimeOfLocal(TDateTime X, int64_t& UnixTime) {
  // Whole seconds rather than the DOS form's two: tar and gzip times keep their odd seconds,
  // and ZIP times are even already. Before 1970 there is nothing sensible to set.
  if (!IsUsableDateTime(X) || X < static_cast<double>(UnixEpochDay)) return false;
  UnixTime = LocalDateTimeToUnix(X);
  return true;
}

bool SetFileDateTime(const UnicodeString& Name, TDateTime X) {
  int64_t t;
  return FileTimeOfLocal(X, t) && SetFileMTime(Name, t);
}

int32_t SetFileAttributes(const UnicodeString& Name, int32_t Attr) { return SetFileAttr(Name, Attr); }

// ---------------------------------------------------------------------------------------------
// Temporary files, drives, C strings

UnicodeString TempFileName(const UnicodeString& Dir, bool CreateFile) {
  UnicodeString dir = (!Dir.empty() && DirectoryExists(Dir)) ? Dir : SystemTempPath();
  if (CreateFile) return CreateUniqueTempFile(dir, u"VMS");
  return IncludeTrailingPathDelimiter(dir) + u"VMS1.TMP";
}

bool IsRemovableDrive(const UnicodeString& Path) { return IsRemovablePath(ExpandFileName(Path)); }

int64_t FreeSpaceOf(const UnicodeString& Path) { return FreeSpaceOfPath(ExpandFileName(Path)); }

char16_t DriveOfPath(const UnicodeString& Path) {
  UnicodeString p = HasDrive(Path) ? Path : ExpandFileName(Path);
  return HasDrive(p) ? p[0] : u'A';
}

int32_t AnsiStrLength(const char* P) { return P ? static_cast<int32_t>(std::strlen(P)) : 0; }

int32_t AnsiStrLength(const char* P, size_t MaxLen) {
  return P ? static_cast<int32_t>(strnlen(P, MaxLen)) : 0;
}

int32_t ReadFully(TStream* S, void* Buffer, int32_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    int32_t n = S->Read(p + done, Count - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}
