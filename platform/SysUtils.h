// The platform's base services: string types, the base exception and the platform's own
// error classes, UTF-8/UTF-16 conversion, and the file system, time and temporary-file
// services the engine calls. Everything here has its plain POSIX meaning on Linux.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

/// UTF-16 text; algorithms that count characters from 1 do so on this type.
using UnicodeString = std::u16string;
/// Bytes exactly as stored (names, comments, passwords); the code page is the reader's business.
using AnsiString = std::string;
using RawByteString = std::string;
/// Days since 1899-12-30, time of day as the fraction.
using TDateTime = double;

/// Folder delimiter of the file system.
#ifdef _WIN32
constexpr char16_t PathDelim = u'\\';
#else
constexpr char16_t PathDelim = u'/';
#endif

// ---------------------------------------------------------------------------------------------
// Strings

// Bytes that do not decode travel through UTF-16 as lone low surrogates: byte B (0x80..0xFF)
// becomes U+DC00+B, in U+DC80..U+DCFF, as Python's "surrogateescape" does. Encoding back to
// UTF-8 turns such a unit into the byte again, so a stored name that is no valid text still
// names exactly its own bytes on disk, and two such names never collapse into one. Bytes below
// 0x80 always decode and are never escaped, so '/', '\\', '.' and NUL only come from themselves.

/// The unit that carries the undecodable byte B (0x80..0xFF).
constexpr char16_t EscapeByte(uint8_t B) { return static_cast<char16_t>(0xDC00 + B); }
/// True when S[I] carries an undecodable byte: a U+DC80..U+DCFF that is not the second half of
/// a surrogate pair. Whoever shows names to people shows such a unit as "\xNN" (EscapedByte).
bool IsEscapedByte(const UnicodeString& S, size_t I);
/// The byte an escaped unit (U+DC80..U+DCFF) carries.
constexpr uint8_t EscapedByte(char16_t C) { return static_cast<uint8_t>(C - 0xDC00); }

/// UTF-8 to UTF-16. Every byte of a sequence that is not well formed (invalid, overlong, an
/// encoded surrogate, above U+10FFFF, cut short, a stray continuation byte) is escaped.
UnicodeString UTF8ToUnicode(const std::string& S);
/// UTF-16 to UTF-8, the inverse of UTF8ToUnicode: an escaped byte becomes that byte again;
/// any other unpaired surrogate becomes U+FFFD (never a byte of its own choosing).
std::string UnicodeToUTF8(const UnicodeString& S);
/// True when S is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUTF8(const std::string& S);
/// ASCII-only case mapping, as the engine's name comparisons use.
UnicodeString UpperCaseAscii(const UnicodeString& S);
UnicodeString LowerCaseAscii(const UnicodeString& S);
bool SameTextAscii(const UnicodeString& A, const UnicodeString& B);
UnicodeString IntToStr(int64_t V);
/// Shorthand for ASCII/UTF-8 literals: U("abc").
inline UnicodeString U(const char* S) { return UTF8ToUnicode(S); }

// ---------------------------------------------------------------------------------------------
// Exceptions

/// Root of every error object; carries one text, Message.
class Exception : public std::exception {
public:
  explicit Exception(UnicodeString Msg = {});
  ~Exception() override = default;
  const char* what() const noexcept override;

  UnicodeString Message;

private:
  mutable std::string FWhat;
};

/// Stream errors; EFilerError covers reading and writing streamed data.
class EStreamError : public Exception { using Exception::Exception; };
class EFilerError : public EStreamError { using EStreamError::EStreamError; };
class EReadError : public EFilerError { using EFilerError::EFilerError; };
class EWriteError : public EFilerError { using EFilerError::EFilerError; };
/// A file stream could not open an existing file.
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
/// A file stream could not create a file.
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };

/// An operating-system input/output failure; ErrorCode is the errno value.
class EInOutError : public Exception {
public:
  EInOutError(UnicodeString Msg, int Code) : Exception(std::move(Msg)), ErrorCode(Code) {}
  int ErrorCode;
};
/// Raises EInOutError for errno `Code`, the message naming `What`.
[[noreturn]] void RaiseInOutError(int Code, const UnicodeString& What);

/// A value could not be converted (an invalid date, for example).
class EConvertError : public Exception { using Exception::Exception; };
/// A list index out of range.
class EListError : public Exception { using Exception::Exception; };

/// The system's text for an errno value.
UnicodeString SysErrorMessage(int Code);

// ---------------------------------------------------------------------------------------------
// Paths and files. Paths are UTF-16 here and UTF-8 on disk; bytes of a path that are no
// UTF-8 go through as escaped bytes both ways (see EscapeByte).

std::string ToSysPath(const UnicodeString& Path);
UnicodeString FromSysPath(const std::string& Path);

bool FileExists(const UnicodeString& Name);       ///< exists and is not a directory
bool DirectoryExists(const UnicodeString& Name);  ///< exists and is a directory
bool PathExists(const UnicodeString& Name);       ///< exists at all (lstat)
bool CreateDir(const UnicodeString& Dir);         ///< one level, mode 0777 under the umask
bool RemoveDir(const UnicodeString& Dir);
bool DeleteFile(const UnicodeString& Name);
bool RenameFile(const UnicodeString& OldName, const UnicodeString& NewName);

/// Absolute form of Name against the current folder, with "." and ".." segments resolved
/// textually (no symlinks followed).
UnicodeString ExpandFileName(const UnicodeString& Name);
/// Folder part including the trailing delimiter ("" when there is none).
UnicodeString ExtractFilePath(const UnicodeString& Name);
UnicodeString ExtractFileDir(const UnicodeString& Name);
UnicodeString ExtractFileName(const UnicodeString& Name);
/// Extension including the dot ("" when there is none).
UnicodeString ExtractFileExt(const UnicodeString& Name);
UnicodeString ChangeFileExt(const UnicodeString& Name, const UnicodeString& Ext);
UnicodeString IncludeTrailingPathDelimiter(const UnicodeString& S);
UnicodeString ExcludeTrailingPathDelimiter(const UnicodeString& S);
UnicodeString GetCurrentDir();

/// Windows-style attribute bits as the engine knows them.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faVolumeID = 0x08;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;
constexpr int32_t faNormal = 0x80;

struct TSysFileInfo {
  int64_t Size = -1;
  int64_t MTime = 0;       ///< seconds since 1970 UTC
  uint32_t Mode = 0;       ///< st_mode
  int32_t Attributes = -1; ///< faDirectory, faReadOnly (no write permission), faArchive for files
};
/// stat() of Name; false when it cannot be queried.
bool SysFileInfo(const UnicodeString& Name, TSysFileInfo& Info);
/// Sets the last-write (and access) time to a UTC Unix time; false on failure.
bool SetFileMTime(const UnicodeString& Name, int64_t UnixTime);
/// A file time in UTC: seconds since 1970 and the nanoseconds within that second.
struct TAbFileTime {
  int64_t Seconds = 0;
  int32_t Nanoseconds = 0;
};
/// Applies Windows attributes: read-only removes every write permission. 0 or an errno value.
int SetFileAttr(const UnicodeString& Name, int32_t Attr);
/// Sets the permission bits (only the 0777 part is honoured). 0 or an errno value.
int SetFilePermissions(const UnicodeString& Name, uint32_t Mode);
/// The process's umask, read without changing it.
uint32_t CurrentUmask();

/// $TMPDIR (when it is a folder) or /tmp, with a trailing delimiter.
UnicodeString SystemTempPath();
/// Creates a new empty file Dir/<Prefix><hex>.TMP exclusively with mode 0600 and returns its
/// name. Raises EInOutError when no such file can be made.
UnicodeString CreateUniqueTempFile(const UnicodeString& Dir, const UnicodeString& Prefix);

/// Whether the block device holding Path reports itself removable.
bool IsRemovablePath(const UnicodeString& Path);
/// Bytes available to the caller on the volume of Path, or -1.
int64_t FreeSpaceOfPath(const UnicodeString& Path);
/// The folder holding the running executable, with a trailing delimiter.
UnicodeString ExeFolder();
/// $XDG_DATA_HOME or ~/.local/share, with a trailing delimiter.
UnicodeString UserDataFolder();

// ---------------------------------------------------------------------------------------------
// Time

/// Minutes to add to local time to get UTC at the given UTC instant (positive west of
/// Greenwich), from the process's time zone.
int32_t TimeZoneBiasMinutes(int64_t UnixTimeUtc);
/// Same, at the current moment.
int32_t CurrentTimeZoneBiasMinutes();
TDateTime Now();
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);
/// Raise EConvertError on invalid fields.
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
void DecodeDate(TDateTime D, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime D, int& Hour, int& Min, int& Sec, int& MSec);
/// DOS packed date (high 16 bits) and time (low 16 bits) to a date-time; EConvertError when a
/// field is out of range.
TDateTime FileDateToDateTime(int32_t DosDateTime);
/// Local date-time to a UTC Unix time through the process's time zone.
int64_t LocalDateTimeToUnix(TDateTime D);
/// UTC Unix time to a local date-time.
TDateTime UnixToLocalDateTime(int64_t UnixTime);

// ---------------------------------------------------------------------------------------------
// Disk prompts of spanned sets: a blocking OK/Cancel question. Each front end installs its own;
// without one the answer is Cancel.

using TDiskPromptHook = std::function<bool(const UnicodeString& Caption, const UnicodeString& Text)>;
void SetDiskPromptHook(TDiskPromptHook Hook);
/// True for OK.
bool AskDiskPrompt(const UnicodeString& Caption, const UnicodeString& Text);
