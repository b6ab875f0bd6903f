// Stubs; implemented next.
#include "AbUtils.h"

const uint32_t AbCrc32Table[256] = {};
void UpdateCrc32(uint32_t&, const void*, int64_t) {}
uint32_t Crc32OfString(const AnsiString&) { return 0; }
uint32_t AbCrc32Of(const void*, size_t) { return 0; }
uint8_t PercentDone(int64_t, int64_t) { return 0; }
void ToBackslashes(UnicodeString&) {}
void ToForwardSlashes(UnicodeString&) {}
int GetPathType(const UnicodeString&) { return 0; }
UnicodeString AddBackslash(const UnicodeString& S) { return S; }
int32_t NthBackslash(const UnicodeString& S, int) { return static_cast<int32_t>(S.size()); }
void CreateDirectoryPath(const UnicodeString&) {}
void SplitPath(const UnicodeString&, UnicodeString&, UnicodeString&, UnicodeString&) {}
void StripDrive(UnicodeString&) {}
void RemoveLeadingDotDots(UnicodeString&) {}
void SplitFolders(const UnicodeString&, std::vector<UnicodeString>&) {}
bool FileMatch(const UnicodeString&, const UnicodeString&) { return false; }
bool PatternMatch(const UnicodeString&, int, const UnicodeString&, int) { return false; }
int32_t LocalTimeBias() { return 0; }
TDateTime UnixTimeToLocal(int64_t) { return 0; }
int64_t LocalToUnixTime(TDateTime) { return 0; }
TDateTime DosToDateTime(uint16_t, uint16_t) { return 0; }
uint32_t DateTimeToDos(TDateTime) { return 0; }
uint16_t DosAttrToUnixMode(int32_t) { return 0; }
int32_t UnixModeToDosAttr(uint32_t) { return 0; }
bool GetFileInfo(const UnicodeString&, TAbFileInfo&) { return false; }
int64_t GetFileSize(const UnicodeString&) { return -1; }
TDateTime GetFileDateTime(const UnicodeString&) { return 0; }
bool SetFileDateTime(const UnicodeString&, TDateTime) { return false; }
int32_t SetFileAttributes(const UnicodeString&, int32_t) { return 0; }
UnicodeString TempFileName(const UnicodeString&, bool) { return {}; }
bool IsRemovableDrive(const UnicodeString&) { return false; }
int64_t FreeSpaceOf(const UnicodeString&) { return -1; }
char16_t DriveOfPath(const UnicodeString&) { return u'A'; }
int32_t AnsiStrLength(const char*) { return 0; }
int32_t AnsiStrLength(const char*, size_t) { return 0; }
