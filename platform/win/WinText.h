// Windows: UTF-8 <-> UTF-16 for the wide API, and the long-path form of a full path.
#pragma once

#include <string>

/// UTF-16 of a UTF-8 string (the engine's system paths are UTF-8 on every platform).
std::wstring WideOfUtf8(const std::string& S);
/// UTF-8 of a UTF-16 string.
std::string Utf8OfWide(const std::wstring& S);
/// Path with its separators as backslashes, made absolute, and \\?\-prefixed when it is too long
/// for the classic API (\\?\UNC\ for a share): so that a deep tree stays reachable.
std::wstring LongPathOf(const std::string& Utf8Path);
/// errno value of a Windows error code.
int ErrnoOfWinError(unsigned long Error);

/// The system's ANSI and OEM code pages.
unsigned WinAnsiCodePage();
unsigned WinOemCodePage();
bool WinIsCodePage(unsigned CodePage);
bool WinIsLeadByte(unsigned CodePage, unsigned char B);
/// Strict conversions (MB_ERR_INVALID_CHARS, no default character): false on any unmapped unit.
bool WinBytesToWide(unsigned CodePage, const char* S, size_t N, std::wstring& Out);
/// Unmappable characters become '?', and the result is false.
bool WinWideToBytes(unsigned CodePage, const std::wstring& S, std::string& Out);
