// The system's ANSI and OEM code pages, derived from the locale, and conversion between code
// pages and UTF-16 through glibc's iconv.
#pragma once

#include <cstdint>

#include "SysUtils.h"

constexpr uint32_t CP_UTF8 = 65001;

/// The ANSI code page of the locale (ja -> 932, ru -> 1251, Western and C -> 1252, ...).
uint32_t GetACP();
/// The OEM code page of the locale (ja -> 932, ru -> 866, Western and C -> 437, ...).
uint32_t GetOEMCP();
/// Overrides both for the rest of the process (tests); 0 restores the locale's choice.
void SetCodePagesForTesting(uint32_t Ansi, uint32_t Oem);
/// The code pages a locale name such as "ru_RU.UTF-8" gives: {ANSI, OEM}.
void CodePagesOfLocale(const char* Locale, uint32_t& Ansi, uint32_t& Oem);

/// Whether iconv can convert from this code page here.
bool IsCodePageSupported(uint32_t CodePage);
/// Bytes in CodePage to UTF-16. Bytes that Windows maps but glibc rejects are mapped as Windows
/// does. Returns false when some bytes could not be converted; the text then carries each of
/// them as an escaped byte (EscapeByte), which ToSysPath writes back as that byte.
bool CodePageToUnicode(const RawByteString& S, uint32_t CodePage, UnicodeString& Result);
/// UTF-16 to CodePage. Returns false when some characters have no mapping (they become '?').
bool UnicodeToCodePage(const UnicodeString& S, uint32_t CodePage, RawByteString& Result);
