// Stored entry names: deciding whether 8-bit name bytes are ASCII, UTF-8 or code-page text,
// whether code-page text looks like the OEM (DOS) code page, and decoding them to UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SysUtils.h"

/// How the bytes of a stored name are encoded.
enum TAbNameEncoding : uint8_t {
  neAscii = 0,  ///< no byte above 127
  neAnsi = 1,   ///< some byte above 127, not well-formed UTF-8
  neUtf8 = 2,   ///< some byte above 127, well-formed UTF-8 by lead/continuation structure
};

/// Classifies S by the UTF-8 lead-byte ranges; an incomplete or ill-formed sequence makes a
/// name with high bytes neAnsi. Overlong three- and four-byte forms and encoded surrogates pass.
TAbNameEncoding ClassifyNameEncoding(const RawByteString& S);

/// True when every byte above 127 of S is a letter of the system's OEM code page and at least
/// one is not a letter of the ANSI code page paired with it. False for OEM code pages outside
/// the known table and for names without high bytes.
bool LooksLikeOem(const RawByteString& S);

/// The name as Unicode: ASCII as is, UTF-8 decoded, other text from the OEM code page (one
/// character per byte) when it looks like OEM text, else from the ANSI code page. A byte that
/// does not decode (an overlong form or encoded surrogate that passed the classifier, a byte the
/// code page rejects) is kept as an escaped byte (EscapeByte), never as U+FFFD.
UnicodeString DecodeStoredName(const RawByteString& S);
/// The same for the Length bytes at S, into Name, whose buffer is reused: a reader decodes
/// every entry's names, and nearly all of them are ASCII.
void DecodeStoredName(const char* S, size_t Length, UnicodeString& Name);

/// The UTF-8 form of S.
RawByteString EncodeUtf8(const UnicodeString& S);

/// 8-bit text in CodePage as Unicode. Bytes the conversion rejects (and Windows does not map)
/// become escaped bytes, so no two stored names collapse into one. The ZIP reader uses it for
/// its own OEM and ANSI name rules.
UnicodeString DecodeNameFromCodePage(const RawByteString& S, uint32_t CodePage);

/// Encodes S into CodePage; true when every character had a mapping ('?' stands in for the
/// others in Encoded). The conversion has no best-fit substitutes, so AllowBestFit changes
/// nothing: both modes convert exactly.
bool TryEncodeToCodePage(const UnicodeString& S, uint32_t CodePage, bool AllowBestFit,
                         RawByteString& Encoded);
