// Code pages from the locale and conversion through glibc's iconv.
#include "CodePage.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include "win/WinText.h"
#else
#include <iconv.h>
#endif
#include <string>
#include <utility>

namespace {

uint32_t ForcedAnsi = 0;
uint32_t ForcedOem = 0;

#ifndef _WIN32

std::string LocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v) return v;
  }
  return "C";
}

std::string IconvName(uint32_t CodePage) {
  if (CodePage == CP_UTF8) return "UTF-8";
  if (CodePage == 20127) return "ASCII";
  if (CodePage == 28591) return "ISO-8859-1";
  return "CP" + std::to_string(CodePage);
}

// Bytes that Windows converts but glibc's tables reject; Windows maps them to these characters.
bool WindowsOnlyByte(uint32_t CodePage, uint8_t B, char16_t& C) {
  switch (CodePage) {
    case 1252:
      if (B == 0x81 || B == 0x8D || B == 0x8F || B == 0x90 || B == 0x9D) { C = B; return true; }
      return false;
    case 1251:
      if (B == 0x98) { C = B; return true; }
      return false;
    case 932:
      if (B == 0x80) { C = 0x80; return true; }
      if (B == 0xA0) { C = 0xF8F0; return true; }
      if (B >= 0xFD) { C = static_cast<char16_t>(0xF8F1 + (B - 0xFD)); return true; }
      return false;
    case 936:
    case 949:
    case 950:
    case CP_UTF8:
      return false;
    default:
      // Single-byte Windows code pages give their undefined C1 positions the same code point.
      if (B >= 0x80 && B <= 0x9F) { C = B; return true; }
      return false;
  }
}

struct IconvHandle {
  iconv_t H;
  IconvHandle(const char* To, const char* From) : H(iconv_open(To, From)) {}
  ~IconvHandle() {
    if (H != reinterpret_cast<iconv_t>(-1)) iconv_close(H);
  }
  bool Ok() const { return H != reinterpret_cast<iconv_t>(-1); }
};

#endif  // _WIN32

}  // namespace

void CodePagesOfLocale(const char* Locale, uint32_t& Ansi, uint32_t& Oem) {
  std::string l = Locale ? Locale : "C";
  std::string lang = l.substr(0, l.find_first_of("_.@"));
  std::string terr;
  size_t us = l.find('_');
  if (us != std::string::npos) terr = l.substr(us + 1, l.find_first_of(".@", us) - us - 1);
  struct Row { const char* Lang; uint32_t A, O; };
  static const Row rows[] = {
      {"ja", 932, 932},  {"ko", 949, 949},  {"th", 874, 874},  {"ru", 1251, 866}, {"uk", 1251, 866},
      {"be", 1251, 866}, {"bg", 1251, 866}, {"sr", 1251, 855}, {"mk", 1251, 866}, {"el", 1253, 737},
      {"tr", 1254, 857}, {"he", 1255, 862}, {"ar", 1256, 720}, {"fa", 1256, 720}, {"et", 1257, 775},
      {"lv", 1257, 775}, {"lt", 1257, 775}, {"vi", 1258, 1258}, {"pl", 1250, 852}, {"cs", 1250, 852},
      {"sk", 1250, 852}, {"hu", 1250, 852}, {"sl", 1250, 852}, {"hr", 1250, 852}, {"ro", 1250, 852},
      {"sq", 1250, 852}, {"bs", 1250, 852}, {"pt", 1252, 850}, {"fr", 1252, 850}, {"de", 1252, 850},
      {"it", 1252, 850}, {"es", 1252, 850}, {"nl", 1252, 850}, {"da", 1252, 850}, {"nb", 1252, 850},
      {"no", 1252, 850}, {"sv", 1252, 850}, {"fi", 1252, 850}, {"is", 1252, 850}, {"ca", 1252, 850},
  };
  Ansi = 1252;
  Oem = 437;
  if (lang == "zh") {
    bool traditional = terr == "TW" || terr == "HK" || terr == "MO";
    Ansi = Oem = traditional ? 950 : 936;
    return;
  }
  if (lang == "en" && terr != "US" && !terr.empty()) {
    Oem = 850;  // Windows uses 850 for English outside the US
    return;
  }
  for (const Row& r : rows)
    if (lang == r.Lang) {
      Ansi = r.A;
      Oem = r.O;
      return;
    }
}

#ifdef _WIN32
// The system's own code pages and conversions: what Windows programs see.
uint32_t GetACP() { return ForcedAnsi ? ForcedAnsi : WinAnsiCodePage(); }

uint32_t GetOEMCP() { return ForcedOem ? ForcedOem : WinOemCodePage(); }

bool IsCodePageSupported(uint32_t CodePage) { return WinIsCodePage(CodePage); }

bool CodePageToUnicode(const RawByteString& S, uint32_t CodePage, UnicodeString& Result) {
  Result.clear();
  if (S.empty()) return true;
  std::wstring w;
  if (WinBytesToWide(CodePage, S.data(), S.size(), w)) {
    Result.assign(w.begin(), w.end());
    return true;
  }
  if (!WinIsCodePage(CodePage)) {
    for (unsigned char c : S) Result.push_back(c < 0x80 ? c : EscapeByte(c));
    return false;
  }
  // A byte the code page does not define: the characters around it are converted one at a time
  // (a lead byte with its trail), and the byte itself is kept escaped, as on Linux.
  bool ok = true;
  for (size_t i = 0; i < S.size();) {
    size_t n = (WinIsLeadByte(CodePage, static_cast<uint8_t>(S[i])) && i + 1 < S.size()) ? 2 : 1;
    if (WinBytesToWide(CodePage, S.data() + i, n, w)) {
      Result.append(w.begin(), w.end());
    } else {
      const auto b = static_cast<uint8_t>(S[i]);
      Result.push_back(b < 0x80 ? static_cast<char16_t>(b) : EscapeByte(b));
      ok = false;
      n = 1;
    }
    i += n;
  }
  return ok;
}

bool UnicodeToCodePage(const UnicodeString& S, uint32_t CodePage, RawByteString& Result) {
  Result.clear();
  if (S.empty()) return true;
  if (!WinIsCodePage(CodePage)) {
    for (char16_t c : S) Result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return false;
  }
  return WinWideToBytes(CodePage, std::wstring(S.begin(), S.end()), Result);
}
#else
// The locale of the process does not change while it runs: read it once.
static const std::pair<uint32_t, uint32_t>& LocaleCodePages() {
  static const std::pair<uint32_t, uint32_t> pages = [] {
    uint32_t a, o;
    CodePagesOfLocale(LocaleName().c_str(), a, o);
    return std::make_pair(a, o);
  }();
  return pages;
}

uint32_t GetACP() { return ForcedAnsi ? ForcedAnsi : LocaleCodePages().first; }

uint32_t GetOEMCP() { return ForcedOem ? ForcedOem : LocaleCodePages().second; }

bool IsCodePageSupported(uint32_t CodePage) {
  IconvHandle h("UTF-16LE", IconvName(CodePage).c_str());
  return h.Ok();
}

bool CodePageToUnicode(const RawByteString& S, uint32_t CodePage, UnicodeString& Result) {
  Result.clear();
  if (S.empty()) return true;
  IconvHandle h("UTF-16LE", IconvName(CodePage).c_str());
  if (!h.Ok()) {
    for (unsigned char c : S) Result.push_back(c < 0x80 ? c : EscapeByte(c));
    return false;
  }
  bool ok = true;
  std::string in = S;
  char* inp = in.data();
  size_t inLeft = in.size();
  std::u16string out(in.size() * 2 + 8, u'\0');
  while (inLeft > 0) {
    char* outp = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size() * sizeof(char16_t);
    size_t r = iconv(h.H, &inp, &inLeft, &outp, &outLeft);
    size_t produced = (out.size() * sizeof(char16_t) - outLeft) / sizeof(char16_t);
    Result.append(out.data(), produced);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: a byte iconv does not know, or a cut multi-byte sequence. Only its
    // first byte is taken; the next one may start a good character.
    const auto b = static_cast<uint8_t>(*inp);
    char16_t c;
    if (WindowsOnlyByte(CodePage, b, c)) {
      Result.push_back(c);
    } else {
      // Kept as the byte itself (see EscapeByte): names differing only here stay apart, and the
      // file gets the stored byte. An ASCII byte stands for itself in every code page.
      Result.push_back(b < 0x80 ? static_cast<char16_t>(b) : EscapeByte(b));
      ok = false;
    }
    ++inp;
    --inLeft;
    iconv(h.H, nullptr, nullptr, nullptr, nullptr);
  }
  return ok;
}

bool UnicodeToCodePage(const UnicodeString& S, uint32_t CodePage, RawByteString& Result) {
  Result.clear();
  if (S.empty()) return true;
  IconvHandle h(IconvName(CodePage).c_str(), "UTF-16LE");
  if (!h.Ok()) {
    for (char16_t c : S) Result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return false;
  }
  bool ok = true;
  std::u16string in = S;
  char* inp = reinterpret_cast<char*>(in.data());
  size_t inLeft = in.size() * sizeof(char16_t);
  std::string out(in.size() * 4 + 8, '\0');
  while (inLeft > 0) {
    char* outp = out.data();
    size_t outLeft = out.size();
    size_t r = iconv(h.H, &inp, &inLeft, &outp, &outLeft);
    Result.append(out.data(), out.size() - outLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An unmappable or unpaired unit: skip it (a pair counts as one character).
    Result.push_back('?');
    ok = false;
    char16_t c = *reinterpret_cast<char16_t*>(inp);
    size_t skip = (c >= 0xD800 && c <= 0xDBFF && inLeft >= 4) ? 4 : 2;
    if (skip > inLeft) skip = inLeft;
    inp += skip;
    inLeft -= skip;
    iconv(h.H, nullptr, nullptr, nullptr, nullptr);
  }
  return ok;
}
#endif  // _WIN32

void SetCodePagesForTesting(uint32_t Ansi, uint32_t Oem) {
  ForcedAnsi = Ansi;
  ForcedOem = Oem;
}
