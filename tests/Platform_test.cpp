// The platform layer: streams, UTF conversion, code pages, paths, DOS dates, temp files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Classes.h"
#include "CodePage.h"
#include "SysUtils.h"
#include "TestSupport.h"

using namespace testsupport;

TEST(Platform, Utf8RoundTripAndInvalidBytes) {
  std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
  EXPECT_EQ(UnicodeToUTF8(UTF8ToUnicode(s)), s);
  EXPECT_EQ(UTF8ToUnicode("\xC0\xAF"), u"\xFFFD\xFFFD");  // overlong '/'
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));                // surrogate
  EXPECT_TRUE(IsValidUTF8(s));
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
      {932, "\x81", u"\xFFFD", false},                           // cut double-byte sequence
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
