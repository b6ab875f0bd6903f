// Stored-name decoding: the UTF-8 classifier, the OEM letter heuristic under several locales'
// code pages, and the decoded text, including bytes the system converter rejects.
#include "AbCharset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "CodePage.h"
#include "TestSupport.h"

namespace {

RawByteString Bytes(const std::string& Hex) {
  auto v = testsupport::FromHex(Hex);
  return RawByteString(v.begin(), v.end());
}

// Forces the ANSI and OEM code pages for one test and restores the locale's afterwards.
class CodePages {
public:
  CodePages(uint32_t Ansi, uint32_t Oem) { SetCodePagesForTesting(Ansi, Oem); }
  ~CodePages() { SetCodePagesForTesting(0, 0); }
};

TEST(NameEncoding, Classify) {
  struct Row { const char* Hex; TAbNameEncoding Want; const char* Why; };
  const Row rows[] = {
      {"", neAscii, "empty"},
      {"61 62 2f 63", neAscii, "plain ASCII"},
      {"63 61 66 c3 a9", neUtf8, "caf + e-acute in UTF-8"},
      {"63 61 66 e9", neAnsi, "caf + e-acute in 1252"},
      {"c3", neAnsi, "cut two-byte sequence"},
      {"c3 41", neAnsi, "lead byte followed by ASCII"},
      {"c0 80", neAnsi, "overlong NUL"},
      {"c1 bf", neAnsi, "C1 is never a lead byte"},
      {"e0 80 80", neUtf8, "three-byte overlong passes the lead-byte test"},
      {"ed a0 80", neUtf8, "encoded surrogate passes"},
      {"f0 9f 98 80", neUtf8, "four-byte sequence"},
      {"f4 8f bf bf", neUtf8, "U+10FFFF"},
      {"f5 80 80 80", neAnsi, "above U+10FFFF"},
      {"80 41", neAnsi, "stray continuation"},
      {"e3 81 82 e3 81", neAnsi, "second character cut"},
      {"41 00 c3 a9", neUtf8, "NUL is an ASCII byte"},
      {"ff", neAnsi, "FF"},
  };
  for (const Row& r : rows) EXPECT_EQ(ClassifyNameEncoding(Bytes(r.Hex)), r.Want) << r.Why;
}

TEST(NameEncoding, LooksLikeOem) {
  struct Row { uint32_t Oem; const char* Hex; bool Want; const char* Why; };
  const Row rows[] = {
      {437, "63 61 66 82", true, "e-acute of 437 is no 1252 letter"},
      {437, "63 61 66 e9", false, "0xE9 is a letter in both"},
      {437, "61 62 63", false, "no high bytes"},
      {437, "", false, "empty"},
      {437, "82 e9", true, "one OEM-only letter is enough"},
      {437, "82 b0", false, "0xB0 is a box-drawing byte in 437"},
      {437, "82 9a", true, "0x9A (U-umlaut) is a letter in both; 0x82 decides"},
      {437, "82 9b", false, "0x9B (cent sign) is no letter"},
      {850, "82 d0", true, "0xD0 is in 850's letters"},
      {866, "92 a5 e1 e2", true, "Russian word in 866"},
      {866, "d2 e5 f1 f2", false, "the same word in 1251"},
      {932, "82 a0", false, "932 is not in the table"},
      {1252, "82", false, "an ANSI code page as OEM is not in the table"},
  };
  for (const Row& r : rows) {
    CodePages cp(1252, r.Oem);
    EXPECT_EQ(LooksLikeOem(Bytes(r.Hex)), r.Want) << r.Oem << ": " << r.Why;
  }
}

TEST(NameEncoding, DecodeStoredName) {
  struct Row { uint32_t Ansi, Oem; const char* Hex; const char* WantUtf8; const char* Why; };
  const Row rows[] = {
      {1252, 437, "", "", "empty"},
      {1252, 437, "64 69 72 5c 61 2e 74 78 74", "dir\\a.txt", "ASCII kept, also the backslash"},
      {932, 932, "5c 7e", "\\~", "ASCII unchanged under 932"},
      {1252, 437, "63 61 66 c3 a9", "caf\xc3\xa9", "UTF-8"},
      {1252, 437, "63 61 66 e9", "caf\xc3\xa9", "ANSI"},
      {1252, 437, "63 61 66 82", "caf\xc3\xa9", "OEM 437"},
      {1251, 866, "92 a5 e1 e2", "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82", "OEM 866"},
      {1251, 866, "d2 e5 f1 f2", "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82", "ANSI 1251"},
      {932, 932, "83 65 83 58 83 67", "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "932 double-byte"},
      {1253, 737, "e1 e2 e3", "\xce\xb1\xce\xb2\xce\xb3", "OEM 737 Greek letters"},
      {1252, 437, "61 81", "a\xc3\xbc", "0x81 is u-umlaut in 437 and no 1252 letter"},
      {1252, 932, "61 81", "a\xc2\x81", "1252's 0x81 as Windows maps it"},
  };
  for (const Row& r : rows) {
    CodePages cp(r.Ansi, r.Oem);
    EXPECT_EQ(UnicodeToUTF8(DecodeStoredName(Bytes(r.Hex))), r.WantUtf8) << r.Why;
  }
}

// Bytes that do not decode are kept as escaped bytes (U+DC80..U+DCFF), never as U+FFFD, and
// the path conversion writes exactly them: such a name extracts under its stored bytes.
TEST(NameEncoding, UndecodableBytesStayBytes) {
  struct Row { uint32_t Ansi, Oem; const char* Hex; UnicodeString Want; const char* DiskHex; const char* Why; };
  const Row rows[] = {
      {1252, 437, "e0 80 af", u"\xDCE0\xDC80\xDCAF", "e0 80 af", "overlong '/' (classified UTF-8) never becomes '/'"},
      {1252, 437, "ed a0 80", u"\xDCED\xDCA0\xDC80", "ed a0 80", "encoded surrogate (classified UTF-8)"},
      {1252, 437, "f0 80 80 af 61", u"\xDCF0\xDC80\xDC80\xDCAF" "a", "f0 80 80 af 61", "four-byte overlong"},
      {1255, 862, "61 ca", u"a\xDCCA", "61 ca", "a byte glibc's 1255 rejects"},
      {1255, 862, "d9 2e 74 78 74", u"\xDCD9.txt", "d9 2e 74 78 74", ""},
      {1253, 737, "aa d2 e1", u"\xDCAA\xDCD2\u03B1", "aa d2 ce b1", "1253 rejects two, converts the third"},
      {932, 932, "81 20 83 65", u"\xDC81 \u30C6", "81 20 e3 83 86", "lead byte with a bad trail byte"},
      {932, 932, "83", u"\xDC83", "83", "cut double-byte character"},
      {1256, 720, "82 85", u"\xDC82\xDC85", "82 85", "OEM 720 has no converter here"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Why);
    CodePages cp(r.Ansi, r.Oem);
    const RawByteString stored = Bytes(r.Hex);
    const UnicodeString name = DecodeStoredName(stored);
    EXPECT_EQ(name, r.Want) << r.Hex;
    EXPECT_EQ(ToSysPath(name), Bytes(r.DiskHex)) << r.Hex;
    if (ClassifyNameEncoding(stored) == neAnsi) {
      const uint32_t page = LooksLikeOem(stored) ? r.Oem : r.Ansi;
      EXPECT_EQ(DecodeNameFromCodePage(stored, page), r.Want) << r.Hex;
    }
  }
}

// An OEM name decodes to one character per byte; names differing only in rejected bytes stay
// different.
TEST(NameEncoding, NoNamesCollapse) {
  CodePages cp(1255, 862);
  const RawByteString a = Bytes("41 d9"), b = Bytes("41 da");
  EXPECT_NE(DecodeStoredName(a), DecodeStoredName(b));
  SetCodePagesForTesting(1252, 437);
  const RawByteString oem = Bytes("80 81 82 83 84 85");
  ASSERT_TRUE(LooksLikeOem(oem));
  EXPECT_EQ(DecodeStoredName(oem).size(), oem.size());
}

// Every byte the heuristic counts as a letter must be one in that code page, checked against
// Python's codecs: this catches a mistyped range in the tables.
TEST(NameEncoding, OemTablesHoldOnlyLetters) {
  if (!testsupport::HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  struct Pair { uint32_t Oem, Ansi; };
  const Pair pairs[] = {{437, 1252}, {720, 1256}, {737, 1253}, {775, 1257}, {850, 1252},
                        {852, 1250}, {855, 1251}, {857, 1254}, {862, 1255}, {866, 1251}};
  // One Python run lists, per code page, the high bytes that decode to a letter.
  std::string cps;
  for (const Pair& p : pairs) cps += std::to_string(p.Oem) + "," + std::to_string(p.Ansi) + ",";
  const std::string out = testsupport::RunOk(
      "python3 -c \"\nfor cp in [" + cps + "]:\n for b in range(128,256):\n"
      "  try: c=bytes([b]).decode('cp%d' % cp)\n  except Exception: continue\n"
      "  print(cp, b) if c.isalpha() else None\"");
  std::map<uint32_t, std::vector<bool>> letterSets;
  std::istringstream in(out);
  for (uint32_t cp; in >> cp;) {
    int b;
    in >> b;
    auto& set = letterSets[cp];
    set.resize(256);
    set[b] = true;
  }
  auto letters = [&letterSets](uint32_t Cp) {
    auto& set = letterSets[Cp];
    set.resize(256);
    return set;
  };
  // The sets are read back through LooksLikeOem: beside a probe byte that is an OEM-only
  // letter, a byte passes exactly when it is in the OEM set; one that passes beside the probe
  // but fails alone is in both sets.
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.Oem);
    CodePages cp(p.Ansi, p.Oem);
    const auto oemLetters = letters(p.Oem), ansiLetters = letters(p.Ansi);
    int probe = -1;
    for (int b = 128; b < 256 && probe < 0; ++b)
      if (LooksLikeOem(RawByteString(1, static_cast<char>(b)))) probe = b;
    ASSERT_GE(probe, 0) << "some byte must be an OEM-only letter";
    for (int b = 128; b < 256; ++b) {
      const RawByteString alone(1, static_cast<char>(b));
      const RawByteString pair{static_cast<char>(probe), static_cast<char>(b)};
      const bool inOem = LooksLikeOem(pair);
      const bool inBoth = inOem && !LooksLikeOem(alone);
      if (inOem) {
        EXPECT_TRUE(oemLetters[b]) << "byte " << b << " is no letter of the OEM page";
      }
      if (inBoth) {
        EXPECT_TRUE(ansiLetters[b]) << "byte " << b << " is no letter of the ANSI page";
      }
    }
  }
}

// Whatever the bytes, decoding never invents a separator, a dot or a NUL that was not an ASCII
// byte of the stored name: path checks made on the decoded name see what the archive holds.
TEST(NameEncoding, DecodingInventsNoPathCharacters) {
  struct Pages { uint32_t Ansi, Oem; };
  const Pages pages[] = {{1252, 437}, {1251, 866}, {932, 932}, {936, 936}, {949, 949}, {1255, 862}};
  const auto noise = testsupport::RandomBytes(64 * 1024, 3);
  const char alphabet[] = {'/', '\\', '.', '\0', 'a', '\x80', '\xC3', '\xE0', '\xAF', '\x5C', '\x95', '\xFF'};
  for (const Pages& p : pages) {
    CodePages cp(p.Ansi, p.Oem);
    for (size_t i = 0; i + 16 <= noise.size(); i += 16) {
      RawByteString s;
      const size_t len = noise[i] % 16;
      for (size_t k = 1; k <= len; ++k)
        s.push_back((noise[i] & 0x80) ? alphabet[noise[i + k] % sizeof alphabet] : static_cast<char>(noise[i + k]));
      const UnicodeString d = DecodeStoredName(s);
      for (char16_t c : {u'/', u'\\', u'.', u'\0'}) {
        const auto inBytes = std::count(s.begin(), s.end(), static_cast<char>(c));
        const auto inText = std::count(d.begin(), d.end(), c);
        ASSERT_LE(inText, inBytes) << p.Ansi << "/" << p.Oem << " char " << int(c) << " from "
                                   << testing::PrintToString(s);
      }
    }
  }
}

TEST(NameEncoding, Encoders) {
  EXPECT_EQ(EncodeUtf8(u"caf\u00e9/\u30c6"), "caf\xc3\xa9/\xe3\x83\x86");
  EXPECT_EQ(EncodeUtf8(u""), "");
  RawByteString out = "junk";
  EXPECT_TRUE(TryEncodeToCodePage(u"caf\u00e9", 1252, false, out));
  EXPECT_EQ(out, "caf\xe9");
  EXPECT_TRUE(TryEncodeToCodePage(u"caf\u00e9", 437, true, out));
  EXPECT_EQ(out, "caf\x82");
  EXPECT_FALSE(TryEncodeToCodePage(u"a\u30c6", 1252, false, out)) << "no mapping";
  EXPECT_FALSE(TryEncodeToCodePage(u"\u0141", 1252, true, out)) << "no best-fit L for L-stroke";
  EXPECT_TRUE(TryEncodeToCodePage(u"", 1252, false, out));
  EXPECT_EQ(out, "");
}

}  // namespace
