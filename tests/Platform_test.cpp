// The platform layer: streams, UTF conversion, code pages, paths, DOS dates, temp files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sys/stat.h>

#include "Classes.h"
#include "CodePage.h"
#include "SysUtils.h"
#include "TestSupport.h"

using namespace testsupport;

// Bytes that do not decode travel as U+DC80..U+DCFF and come back as themselves: every byte
// string survives UTF-8 -> UTF-16 -> UTF-8 (and the path conversions) unchanged.
TEST(Platform, Utf8EscapesUndecodableBytes) {
  struct Row { const char* Why; std::string Bytes; UnicodeString Text; } rows[] = {
      {"valid text", "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", u"a\u00E9\u65E5\U0001F600"},
      {"FF and FE, the issue's pair", "n\xFF.txt", u"n\xDCFF.txt"},
      {"", "n\xFE.txt", u"n\xDCFE.txt"},
      {"lone continuation", "\x80\xBF", u"\xDC80\xDCBF"},
      {"Latin-1 byte", "caf\xE9", u"caf\xDCE9"},
      {"overlong '/'", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"three-byte overlong '/'", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
      {"four-byte overlong", "\xF0\x80\x80\xAF", u"\xDCF0\xDC80\xDC80\xDCAF"},
      {"encoded high surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"encoded U+DC80 is no escape", "\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"F5 lead", "\xF5\x80", u"\xDCF5\xDC80"},
      {"cut at the end", "a\xE3\x81", u"a\xDCE3\xDC81"},
      {"lead byte before ASCII", "\xC3" "A", u"\xDCC3" "A"},
      {"lead byte before a good sequence", "\xC3\xC3\xA9", u"\xDCC3\u00E9"},
      {"after a pair", "\xF0\x9F\x98\x80\xFF", u"\U0001F600\xDCFF"},
      {"NUL stays NUL", std::string("a\0\xFF", 3), UnicodeString(u"a\0\xDCFF", 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.Bytes) + " " + r.Why);
    EXPECT_EQ(UTF8ToUnicode(r.Bytes), r.Text);
    EXPECT_EQ(UnicodeToUTF8(r.Text), r.Bytes);
    EXPECT_EQ(FromSysPath(r.Bytes), r.Text);
    EXPECT_EQ(ToSysPath(r.Text), r.Bytes);
  }
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
  EXPECT_TRUE(IsValidUTF8(rows[0].Bytes));

  // Every string of up to two bytes, and random longer ones, round-trip exactly.
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b <= 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b < 256) s.push_back(static_cast<char>(b));
      ASSERT_EQ(UnicodeToUTF8(UTF8ToUnicode(s)), s) << testing::PrintToString(s);
    }
  const auto noise = RandomBytes(1 << 16, 11);
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const std::string s(noise.begin() + static_cast<std::ptrdiff_t>(i), noise.begin() + static_cast<std::ptrdiff_t>(i + 8));
    const UnicodeString u = UTF8ToUnicode(s);
    ASSERT_EQ(UnicodeToUTF8(u), s) << testing::PrintToString(s);
    // Escapes stand only for bytes of 0x80 and above.
    for (size_t k = 0; k < u.size(); ++k) {
      if (IsEscapedByte(u, k)) {
        ASSERT_GE(EscapedByte(u[k]), 0x80);
      }
    }
  }
}

// Surrogates that are no escape never turn into bytes of their own choosing: they become U+FFFD,
// and a real pair whose second half lies in U+DC80..U+DCFF is a character, not an escape.
TEST(Platform, OtherLoneSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row { const char* Why; UnicodeString Text; std::string Bytes; } rows[] = {
      {"lone high surrogate", u"\xD800", fffd},
      {"high surrogate at the end", u"a\xDBFF", "a" + fffd},
      {"high surrogate before ASCII", u"\xD800" "b", fffd + "b"},
      {"low surrogate below the escapes", u"\xDC7F", fffd},
      {"low surrogate above the escapes", u"\xDD00\xDFFF", fffd + fffd},
      {"pair ending in DC80 is U+10080", u"\xD800\xDC80", "\xF0\x90\x82\x80"},
      {"lone high, then a pair", u"\xD800\xD800\xDC80", fffd + "\xF0\x90\x82\x80"},
      {"escape after a pair", u"\xDBFF\xDCFF\xDCFE", "\xF4\x8F\xB3\xBF\xFE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Why);
    EXPECT_EQ(UnicodeToUTF8(r.Text), r.Bytes);
    EXPECT_EQ(ToSysPath(r.Text), r.Bytes);
  }
  struct At { UnicodeString Text; size_t I; bool Escaped; } ats[] = {
      {u"\xDC80", 0, true},       {u"a\xDCFF", 1, true},       {u"\xDC7F", 0, false},
      {u"\xDD00", 0, false},      {u"\xD800\xDC80", 1, false}, {u"\xDBFF\xDCFF\xDCFE", 2, true},
      {u"\xDBFF\xDCFF\xDCFE", 1, false}, {u"\xDC80", 1, false},
  };
  for (const At& a : ats) EXPECT_EQ(IsEscapedByte(a.Text, a.I), a.Escaped) << testing::PrintToString(a.Text) << " at " << a.I;
  EXPECT_EQ(EscapeByte(0xFF), u'\xDCFF');
  EXPECT_EQ(EscapedByte(u'\xDC80'), 0x80);
}

TEST(Platform, MemoryStreamReadWriteSeek) {
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  EXPECT_EQ(m.GetSize(), 5);
  m.SetPosition(1);
  char b[4] = {};
  EXPECT_EQ(m.Read(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "ello");
  EXPECT_EQ(m.Read(b, 4), 0);
  EXPECT_THROW(m.ReadBuffer(b, 1), EReadError);
  m.Seek(-3, soBeginning);  // a position before the start reads nothing
  EXPECT_EQ(m.Read(b, 4), 0);
  TMemoryStream copy;
  EXPECT_EQ(copy.CopyFrom(&m, 0), 5);
  EXPECT_EQ(copy.Data(), m.Data());
}

TEST(Platform, FileStreamModesAndErrors) {
  TempDir t;
  {
    TFileStream f(t.U("a.bin"), fmCreate);
    f.WriteBuffer("abcdef", 6);
    EXPECT_EQ(f.GetSize(), 6);
  }
  {
    TFileStream f(t.U("a.bin"), fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(f.Seek(-2, soEnd), 4);
    char b[2];
    f.ReadBuffer(b, 2);
    EXPECT_EQ(std::string(b, 2), "ef");
  }
  EXPECT_THROW(TFileStream(t.U("missing"), fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(t.U("no/such/dir/x"), fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream(t.UPath(), fmOpenRead), EFOpenError);
}

// The stream keeps the offset it moved to, so that asking for the position costs no system
// call: whatever moved it, the position it tells is the descriptor's.
TEST(Platform, FileStreamPositionIsTheDescriptorsOffset) {
  TempDir t;
  TFileStream f(t.U("p.bin"), fmCreate);
  auto offset = [&] { return static_cast<int64_t>(lseek(f.GetHandle(), 0, SEEK_CUR)); };
  char b[8];
  const std::function<void()> steps[] = {
      [&] { f.WriteBuffer("abcdefghij", 10); },
      [&] { f.Seek(2, soBeginning); },
      [&] { f.ReadBuffer(b, 3); },
      [&] { f.Seek(0, soCurrent); },
      [&] { f.Seek(4, soCurrent); },
      [&] { f.Seek(5, soBeginning); },  // where it stands: no move
      [&] { EXPECT_EQ(f.Read(b, 8), 5); },  // short at the end
      [&] { f.Seek(-3, soEnd); },
      [&] { f.Write("XY", 2); },
      [&] { f.SetSize(4); },  // beyond the new end: moved back to it
      [&] { f.Seek(100, soBeginning); },
      [&] { EXPECT_EQ(f.Read(b, 8), 0); },
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i]();
    EXPECT_EQ(f.GetPosition(), offset()) << "after step " << i;
  }
  // A pipe has no position, however often it is asked.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  TFileStream p(fds[0], u"pipe", true);
  EXPECT_EQ(p.GetPosition(), -1);
  EXPECT_EQ(p.Read(b, 2), 2);
  EXPECT_EQ(p.GetPosition(), -1);
  close(fds[1]);
}

TEST(Platform, CodePagesFromLocale) {
  struct Row { const char* Locale; uint32_t Ansi, Oem; } rows[] = {
      {"ja_JP.UTF-8", 932, 932}, {"ru_RU.UTF-8", 1251, 866}, {"zh_CN.UTF-8", 936, 936},
      {"ko_KR.UTF-8", 949, 949}, {"el_GR.UTF-8", 1253, 737}, {"C", 1252, 437},
      {"en_US.UTF-8", 1252, 437}, {"C.UTF-8", 1252, 437}, {"zh_TW.UTF-8", 950, 950},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.Locale);
    uint32_t a, o;
    CodePagesOfLocale(r.Locale, a, o);
    EXPECT_EQ(a, r.Ansi);
    EXPECT_EQ(o, r.Oem);
  }
}

TEST(Platform, CodePageConversion) {
  struct Row { uint32_t Cp; std::string Bytes; UnicodeString Text; bool Ok; } rows[] = {
      {437, "\x82\x9A", u"\u00E9\u00DC", true},
      {866, "\x8F\xE0\xA8", u"\u041F\u0440\u0438", true},
      {932, "\x93\xFA\x96\x7B\x5C", u"\u65E5\u672C\\", true},  // 0x5C stays a backslash
      {1252, "\x80\x81", u"\u20AC\u0081", true},                // 0x81 as Windows maps it
      {932, "\xA0\xFD", u"\uF8F0\uF8F1", true},
      {1253, "\x81\xC1", u"\u0081\u0391", true},             // undefined C1 byte kept
      // Bytes the converter rejects stay as escaped bytes.
      {932, "\x81", u"\xDC81", false},                           // cut double-byte sequence
      {932, "\x81 a", u"\xDC81 a", false},                       // bad trail byte: only the lead
      {1255, "a\xCA\xFF", u"a\xDCCA\xDCFF", false},
      {1253, "\xAA\xD2", u"\xDCAA\xDCD2", false},
      {857, "\xD5", u"\xDCD5", false},
      {720, "a\x80\xFF", u"a\xDC80\xDCFF", false},  // no converter here at all
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.Cp);
    UnicodeString out;
    EXPECT_EQ(CodePageToUnicode(r.Bytes, r.Cp, out), r.Ok);
    EXPECT_EQ(out, r.Text);
  }
  RawByteString back;
  EXPECT_TRUE(UnicodeToCodePage(u"\u00E9", 437, back));
  EXPECT_EQ(back, "\x82");
  EXPECT_FALSE(UnicodeToCodePage(u"\u65E5", 437, back));
  EXPECT_EQ(back, "?");
}

TEST(Platform, PathParts) {
  EXPECT_EQ(ExtractFilePath(u"/a/b.txt"), u"/a/");
  EXPECT_EQ(ExtractFileName(u"/a/b.txt"), u"b.txt");
  EXPECT_EQ(ExtractFileExt(u"/a.d/b"), u"");
  EXPECT_EQ(ExtractFileExt(u"x.tar.gz"), u".gz");
  EXPECT_EQ(ChangeFileExt(u"pack.tar.gz", u""), u"pack.tar");
  EXPECT_EQ(ExpandFileName(u"/a/./b/../c"), u"/a/c");
  EXPECT_EQ(ExpandFileName(u"/../x"), u"/x");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"/a"), u"/a/");
}

TEST(Platform, DosDateConversion) {
  // 2024-02-29 13:45:58
  int32_t packed = ((2024 - 1980) << 25) | (2 << 21) | (29 << 16) | (13 << 11) | (45 << 5) | 29;
  TDateTime d = FileDateToDateTime(packed);
  int y, m, dd, h, mi, s, ms;
  DecodeDate(d, y, m, dd);
  DecodeTime(d, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({y, m, dd, h, mi, s}), std::vector<int>({2024, 2, 29, 13, 45, 58}));
  EXPECT_THROW(FileDateToDateTime(0), EConvertError);  // month 0
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569.0);
}

TEST(Platform, TempFileIsExclusiveAndPrivate) {
  TempDir t;
  UnicodeString a = CreateUniqueTempFile(t.UPath(), u"VMS");
  UnicodeString b = CreateUniqueTempFile(t.UPath(), u"VMS");
  EXPECT_NE(a, b);
  EXPECT_EQ(ExtractFileName(a).substr(0, 3), u"VMS");
  EXPECT_EQ(ExtractFileExt(a), u".TMP");
  struct stat st;
  ASSERT_EQ(stat(UnicodeToUTF8(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Platform, DiskPromptDefaultsToCancel) {
  EXPECT_FALSE(AskDiskPrompt(u"c", u"t"));
  SetDiskPromptHook([](const UnicodeString&, const UnicodeString&) { return true; });
  EXPECT_TRUE(AskDiskPrompt(u"c", u"t"));
  SetDiskPromptHook(nullptr);
}
