// Stored-name decoding: UTF-8 structure test, the OEM-versus-ANSI letter heuristic for names
// written by DOS-era tools, and conversion through the platform's code pages.
#include "AbCharset.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "CodePage.h"

namespace {

// A set of byte values, one bit each.
struct TByteSet {
  std::array<uint32_t, 8> Bits{};
  constexpr bool Has(uint8_t B) const { return (Bits[B >> 5] >> (B & 31)) & 1; }
};

struct TByteRange {
  uint8_t Lo, Hi;  // inclusive
};

constexpr TByteSet MakeSet(std::initializer_list<TByteRange> Ranges) {
  TByteSet s;
  for (const TByteRange& r : Ranges)
    for (unsigned b = r.Lo; b <= r.Hi; ++b) s.Bits[b >> 5] |= 1u << (b & 31);
  return s;
}

// For each DOS code page: the high bytes that are letters in it, and the high bytes that are
// letters in the Windows code page normally paired with it. A name whose high bytes are all
// DOS letters, and not all Windows letters, was most likely written by a DOS tool.
struct TOemLetters {
  uint32_t CodePage;
  TByteSet Oem;
  TByteSet Ansi;
};

constexpr TOemLetters OemTable[] = {
    {437,
     MakeSet({{128, 154}, {160, 165}, {224, 235}, {237, 237}, {238, 238}}),
     MakeSet({{138, 138}, {140, 140}, {142, 142}, {154, 154}, {156, 156}, {158, 158}, {159, 159},
              {181, 181}, {192, 214}, {216, 246}, {248, 255}})},
    {720,
     MakeSet({{130, 130}, {131, 131}, {133, 133}, {135, 140}, {147, 147}, {149, 155}, {157, 173},
              {224, 239}}),
     MakeSet({{129, 129}, {138, 138}, {140, 144}, {152, 152}, {154, 154}, {156, 156}, {159, 159},
              {170, 170}, {181, 181}, {192, 214}, {216, 239}, {244, 244}, {249, 249}, {251, 251},
              {252, 252}, {255, 255}})},
    {737,
     MakeSet({{128, 175}, {224, 240}, {244, 244}, {245, 245}}),
     MakeSet({{162, 162}, {181, 181}, {184, 186}, {188, 188}, {190, 209}, {211, 254}})},
    {775,
     MakeSet({{128, 149}, {151, 155}, {157, 157}, {160, 165}, {173, 173}, {181, 184}, {189, 189},
              {190, 190}, {198, 198}, {199, 199}, {207, 216}, {224, 238}}),
     MakeSet({{168, 168}, {170, 170}, {175, 175}, {184, 184}, {186, 186}, {191, 214}, {216, 246},
              {248, 254}})},
    {850,
     MakeSet({{128, 155}, {157, 157}, {160, 165}, {181, 183}, {198, 198}, {199, 199}, {208, 216},
              {222, 222}, {224, 237}}),
     MakeSet({{138, 138}, {140, 140}, {142, 142}, {154, 154}, {156, 156}, {158, 158}, {159, 159},
              {192, 214}, {216, 246}, {248, 255}})},
    {852,
     MakeSet({{128, 157}, {159, 169}, {171, 173}, {181, 184}, {189, 189}, {190, 190}, {198, 198},
              {199, 199}, {208, 216}, {221, 221}, {222, 222}, {224, 238}, {251, 253}}),
     MakeSet({{138, 138}, {140, 143}, {154, 154}, {156, 159}, {163, 163}, {165, 165}, {170, 170},
              {175, 175}, {179, 179}, {185, 185}, {186, 186}, {188, 188}, {190, 214}, {216, 246},
              {248, 254}})},
    {855,
     MakeSet({{128, 173}, {181, 184}, {189, 189}, {190, 190}, {198, 198}, {199, 199}, {208, 216},
              {221, 221}, {222, 222}, {224, 238}, {241, 252}}),
     MakeSet({{128, 128}, {129, 129}, {131, 131}, {138, 138}, {140, 144}, {154, 154}, {156, 159},
              {161, 163}, {165, 165}, {168, 168}, {170, 170}, {175, 175}, {178, 180}, {184, 184},
              {186, 186}, {188, 255}})},
    {857,
     MakeSet({{128, 155}, {157, 167}, {181, 183}, {198, 198}, {199, 199}, {210, 212}, {214, 216},
              {222, 222}, {224, 230}, {233, 237}}),
     MakeSet({{138, 138}, {140, 140}, {154, 154}, {156, 156}, {159, 159}, {192, 214}, {216, 246},
              {248, 255}})},
    {862,
     MakeSet({{128, 154}, {160, 165}, {224, 235}, {237, 237}, {238, 238}}),
     MakeSet({{181, 181}, {212, 214}, {224, 250}})},
    {866,
     MakeSet({{128, 175}, {224, 247}}),
     MakeSet({{128, 128}, {129, 129}, {131, 131}, {138, 138}, {140, 144}, {154, 154}, {156, 159},
              {161, 163}, {165, 165}, {168, 168}, {170, 170}, {175, 175}, {178, 181}, {184, 184},
              {186, 186}, {188, 255}})},
};

static_assert(!OemTable[0].Ansi.Has(0x82) && OemTable[0].Oem.Has(0x82), "0x82 is e-acute in 437 only");
static_assert(OemTable[0].Ansi.Has(0xE9) && OemTable[0].Oem.Has(0xE9), "0xE9 is a letter in both");

const TOemLetters* FindOemLetters(uint32_t CodePage) {
  for (const TOemLetters& row : OemTable)
    if (row.CodePage == CodePage) return &row;
  return nullptr;
}

UnicodeString WidenAscii(const RawByteString& S) {
  UnicodeString r(S.size(), u'\0');
  for (size_t i = 0; i < S.size(); ++i) r[i] = static_cast<unsigned char>(S[i]);
  return r;
}

// Every tar and ZIP entry's name passes here, nearly always ASCII: eight bytes a step.
bool IsAscii(const char* p, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

// Bytes the conversion rejects come back as escaped bytes (EscapeByte), so names that differ
// only there stay different and each file gets its stored bytes.
UnicodeString DecodeNameFromCodePage(const RawByteString& S, uint32_t CodePage) {
  UnicodeString r;
  CodePageToUnicode(S, CodePage, r);
  return r;
}

TAbNameEncoding ClassifyNameEncoding(const RawByteString& S) {
  if (IsAscii(S.data(), S.size())) return neAscii;
  TAbNameEncoding result = neAscii;
  int need = 0;  // continuation bytes still expected
  for (char ch : S) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) result = neAnsi;
    if (need > 0) {
      if (c < 0x80 || c > 0xBF) return result;
      --need;
    } else if (c >= 0x80) {
      if (c <= 0xC1 || c >= 0xF5) return result;  // stray continuation, C0/C1 overlongs, > U+10FFFF
      need = c <= 0xDF ? 1 : c <= 0xEF ? 2 : 3;
    }
  }
  return (need == 0 && result == neAnsi) ? neUtf8 : result;
}

bool LooksLikeOem(const RawByteString& S) {
  const TOemLetters* row = FindOemLetters(GetOEMCP());
  if (!row) return false;
  bool inOem = true, inAnsi = true, anyHigh = false;
  for (char ch : S) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) continue;
    anyHigh = true;
    if (inAnsi) inAnsi = row->Ansi.Has(c);
    if (inOem) inOem = row->Oem.Has(c);
    if (!inOem && !inAnsi) break;
  }
  return anyHigh && inOem && !inAnsi;
}

UnicodeString DecodeStoredName(const RawByteString& S) {
  if (IsAscii(S.data(), S.size())) return UnicodeString(S.begin(), S.end());
  switch (ClassifyNameEncoding(S)) {
    case neAscii:
      // Every ANSI code page keeps ASCII as it is.
      return WidenAscii(S);
    case neUtf8:
      return UTF8ToUnicode(S);
    case neAnsi:
    default:
      return DecodeNameFromCodePage(S, LooksLikeOem(S) ? GetOEMCP() : GetACP());
  }
}

void DecodeStoredName(const char* S, size_t Length, UnicodeString& Name) {
  if (!IsAscii(S, Length)) {
    Name = DecodeStoredName(RawByteString(S, Length));
    return;
  }
  Name.resize(Length);
  char16_t* out = Name.data();
  for (size_t i = 0; i < Length; ++i) out[i] = static_cast<unsigned char>(S[i]);
}

RawByteString EncodeUtf8(const UnicodeString& S) { return UnicodeToUTF8(S); }

bool TryEncodeToCodePage(const UnicodeString& S, uint32_t CodePage, bool AllowBestFit,
                         RawByteString& Encoded) {
  // iconv has no best-fit substitutes, so both modes convert exactly.
  (void)AllowBestFit;
  Encoded.clear();
  return UnicodeToCodePage(S, CodePage, Encoded);
}
