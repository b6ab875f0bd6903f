// Stateless helpers the engine shares: CRC-32, the progress percentage, path arithmetic of
// stored names and output paths, wildcard matching, DOS/Unix dates, times and attributes,
// file queries, temporary files and drive queries.
//
// On Linux the delimiter is PathDelim ('/'); the functions named after the backslash use it.
// In names taken from archives both '/' and '\' separate folders. A name is absolute when it
// starts with '/' or '\' (so also "\\srv\share" and "//srv"), or with a drive ("C:"); anywhere
// else ':' is an ordinary character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

// ---------------------------------------------------------------------------------------------
// Checksums and progress

namespace AbCrc32Detail {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
/// The portable table path (slicing-by-16); UpdateCrc32 uses it where carry-less multiply is
/// missing and for short tails. Exposed so tests can check both paths.
void UpdateTable(uint32_t& Crc, const unsigned char* P, size_t N);
/// Whether UpdateCrc32 takes the carry-less multiply path on this processor.
bool HasClmul();
}  // namespace AbCrc32Detail

/// The reflected CRC-32 table (polynomial 0xEDB88320) of ZIP, gzip and Ethernet, fixed at
/// compile time.
inline constexpr std::array<uint32_t, 256> AbCrc32Table = AbCrc32Detail::MakeTable();
static_assert(AbCrc32Table[1] == 0x77073096u && AbCrc32Table[255] == 0x2D02EF8Du);

/// Advances the raw CRC-32 state Crc (not complemented here) over Count bytes. Count <= 0 does
/// nothing.
void UpdateCrc32(uint32_t& Crc, const void* Buffer, int64_t Count);

/// One byte of the same step; the traditional ZIP cipher runs it per byte, so it is inline.
inline uint32_t UpdateCrc32Byte(uint8_t B, uint32_t Crc) {
  return AbCrc32Table[(Crc ^ B) & 0xFF] ^ (Crc >> 8);
}

/// The standard CRC-32 of the bytes of S (0 for the empty string).
uint32_t Crc32OfString(const AnsiString& S);

/// The standard CRC-32 of a buffer: initial state 0xFFFFFFFF, result complemented.
uint32_t AbCrc32Of(const void* Buffer, size_t Count);

/// 0 when Total <= 0; 100 when Done >= Total; else Done * 100 / Total, truncated.
uint8_t PercentDone(int64_t Done, int64_t Total);

// ---------------------------------------------------------------------------------------------
// Paths

/// Every '\' becomes PathDelim.
void ToBackslashes(UnicodeString& S);
/// Every '\' becomes '/', the form names are stored in.
void ToForwardSlashes(UnicodeString& S);

/// 2 (absolute) when S starts with '/' or '\' or with a drive "X:"; else 1 (relative) when it
/// holds '/' or '\'; else 0 (a bare name).
int GetPathType(const UnicodeString& S);

/// Whether A and B hold the same code units. operator== compares UTF-16 unit by unit; the
/// names compared on every entry are equal mostly, so a memcmp of the whole is cheaper.
inline bool SameUnits(const UnicodeString& A, const UnicodeString& B) {
  return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size() * sizeof(char16_t)) == 0;
}

/// S with a trailing PathDelim: empty stays empty; unchanged when S already ends in PathDelim or
/// NUL, or is a bare drive ("C:").
UnicodeString AddBackslash(const UnicodeString& S);
/// Whether AddBackslash would add a delimiter to S.
bool NeedsBackslash(const UnicodeString& S);

/// The number of characters before the N-th PathDelim of S (its 1-based position minus one);
/// Length(S) when S has fewer than N delimiters.
int32_t NthBackslash(const UnicodeString& S, int N);

/// Creates the folder Dir and every missing parent. Raises EInOutError (with errno) when a
/// folder cannot be created, also when a part of the path exists as a file.
void CreateDirectoryPath(const UnicodeString& Dir);

/// Splits Path (both separators accepted; '\' is turned into PathDelim) into the drive (a
/// leading "X:" or the server and share "//srv/share"), the folder part (with its trailing
/// delimiter, without a leading one after a drive) and the file-name part.
void SplitPath(const UnicodeString& Path, UnicodeString& Drive, UnicodeString& Folder,
               UnicodeString& Name);

/// SplitPath, then S := Folder + Name.
void StripDrive(UnicodeString& S);

/// While S begins with "../" (or "..\"), removes those three characters.
void RemoveLeadingDotDots(UnicodeString& S);

/// Appends the folder names of Path to List: one trailing delimiter is removed first, then each
/// piece between delimiters ('/' or '\') in order.
void SplitFolders(const UnicodeString& Path, std::vector<UnicodeString>& List);

/// Wildcard match of a name against a mask, both upper-cased (ASCII letters only). When the mask
/// has a folder part, the name's folder part (with its trailing delimiter) must match it; then the
/// file-name parts must match. "*" and "*.*" as a whole file-name mask match every non-empty
/// file-name part; an empty file-name part matches only an empty mask.
bool FileMatch(const UnicodeString& Name, const UnicodeString& Mask);

/// Matches Str from SPos against Pat from PPos (1-based): '*' any run of characters (also
/// delimiters and dots), '?' exactly one, every other character itself. An empty Str matches
/// only an empty Pat; at PPos 1 the patterns "*" and "*.*" match any non-empty Str.
bool PatternMatch(const UnicodeString& Str, int SPos, const UnicodeString& Pat, int PPos);

// ---------------------------------------------------------------------------------------------
// Dates, times and attributes

/// Seconds to add to local time to get UTC now (positive west of Greenwich); 0 when unknown.
int32_t LocalTimeBias();

/// A Unix time (seconds since 1970 UTC) as a local date-time, with the zone offset in force at
/// that instant; 0.0 when the local time falls before 1970-01-01 00:00 or after year 9999.
TDateTime UnixTimeToLocal(int64_t U);

/// A local date-time as a Unix time (seconds since 1970 UTC); dates before 1970 count only
/// their time of day.
int64_t LocalToUnixTime(TDateTime X);

/// DOS date and time words to a date-time; EConvertError when a field is out of range.
TDateTime DosToDateTime(uint16_t Date, uint16_t Time);

/// The packed DOS form (date high, time low; seconds halved); 0 when the year is before 1980
/// or after 2107.
uint32_t DateTimeToDos(TDateTime X);

/// 0o444 for read-only (0x01), else 0o644; a folder (0x10) adds 0o40111.
uint16_t DosAttrToUnixMode(int32_t Attr);

/// Read-only (0x01) when the owner-write bit is clear; pipes, devices, links and sockets add the
/// system bit (0x04); folders add 0x10.
int32_t UnixModeToDosAttr(uint32_t Mode);

/// What GetFileInfo reports; the initial values mean "not available".
struct TAbFileInfo {
  TDateTime DateTime = 0;   ///< last write, local, 2-second resolution
  int64_t Size = -1;
  int32_t Attributes = -1;  ///< Windows attribute bits
  uint16_t Mode = 0;        ///< DosAttrToUnixMode(Attributes)
};

/// False (and Info at its initial values) when Name cannot be queried.
bool GetFileInfo(const UnicodeString& Name, TAbFileInfo& Info);
/// -1 when the file cannot be queried.
int64_t GetFileSize(const UnicodeString& Name);
/// 0 when not available.
TDateTime GetFileDateTime(const UnicodeString& Name);
/// Sets the file's last-write time to the local date-time X (whole seconds); false when X is
/// not a date from 1970 on or the file cannot be changed.
bool SetFileDateTime(const UnicodeString& Name, TDateTime X);
/// The Unix time of a local date-time as a file would get it; false when unusable or before 1970.
bool FileTimeOfLocal(TDateTime X, int64_t& UnixTime);
/// Applies Windows attributes (read-only removes the write permissions). 0 or the errno value.
int32_t SetFileAttributes(const UnicodeString& Name, int32_t Attr);

// ---------------------------------------------------------------------------------------------
// Temporary files, drives, C strings

// SystemTempPath() comes from the platform (SysUtils.h).

/// A temporary file name "VMS<hex>.TMP" in Dir when that folder exists, else in SystemTempPath.
/// CreateFile: a new, empty, owner-only file made exclusively (EInOutError when impossible);
/// otherwise the number is 1 and nothing is created.
UnicodeString TempFileName(const UnicodeString& Dir, bool CreateFile);

/// Whether the (expanded) Path lies on a removable drive.
bool IsRemovableDrive(const UnicodeString& Path);
/// Bytes available to the caller on the volume of Path, or -1 when the query fails.
int64_t FreeSpaceOf(const UnicodeString& Path);
/// The drive letter of the expanded path when it has one, else 'A' (there are none on Linux).
char16_t DriveOfPath(const UnicodeString& Path);

/// Length of a zero-terminated 8-bit string (0 for nullptr).
int32_t AnsiStrLength(const char* P);
/// The same, looking at no more than MaxLen bytes (fixed-size header fields).
int32_t AnsiStrLength(const char* P, size_t MaxLen);

// ---------------------------------------------------------------------------------------------
// Little-endian fields and whole reads, for every format's records

inline uint16_t Le16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t Le32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
inline uint64_t Le64(const uint8_t* P) {
  return static_cast<uint64_t>(Le32(P)) | (static_cast<uint64_t>(Le32(P + 4)) << 32);
}
/// Reads up to Count bytes, as many reads as it takes; returns how many came (fewer only at the
/// end of the stream).
int32_t ReadFully(TStream* S, void* Buffer, int32_t Count);

/// Puts a stream back where it was when a recognizer is done with it, also when it raised.
class TPositionKeeper {
public:
  explicit TPositionKeeper(TStream* S) : FStream(S), FPos(S->GetPosition()) {}
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;
  ~TPositionKeeper() { FStream->SetPosition(FPos); }

private:
  TStream* FStream;
  int64_t FPos;
};
