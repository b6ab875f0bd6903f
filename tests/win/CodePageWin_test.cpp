// The platform's code pages on Windows: the system's own, through MultiByteToWideChar. (No
// <windows.h> here: its GetACP and CP_UTF8 are the platform's names too.)
#include <gtest/gtest.h>

#include <string>

#include "CodePage.h"
#include "WinText.h"

namespace {

TEST(WinCodePages, ConversionsAreTheSystemsAndUndefinedBytesStayEscaped) {
  EXPECT_EQ(GetACP(), WinAnsiCodePage());
  EXPECT_EQ(GetOEMCP(), WinOemCodePage());
  struct Row { uint32_t Cp; std::string Bytes; UnicodeString Want; bool Ok; };
  const Row rows[] = {
      {437, "\x80\x81\xE1", u"\u00C7\u00FC\u00DF", true},
      {850, "\x9B\xD5", u"\u00F8\u0131", true},
      {866, "\x80\xAF", u"\u0410\u043F", true},
      {1251, "\xC0\xFF", u"\u0410\u044F", true},
      {1252, "\x80\xE9", u"\u20AC\u00E9", true},
      {932, "\x83\x65\x83\x58\x83\x67\x5C", u"\u30C6\u30B9\u30C8\\", true},
      {936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587", true},
      {65001, "\xC3\xA9", u"\u00E9", true},
      // Undefined in the code page: kept as the escaped byte, the rest converted.
      {1253, "a\xAA" "b", UnicodeString(u"a") + EscapeByte(0xAA) + u"b", false},
      {932, "\x83", UnicodeString(1, EscapeByte(0x83)), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.Cp) + " " + r.Bytes);
    UnicodeString got;
    EXPECT_EQ(CodePageToUnicode(r.Bytes, r.Cp, got), r.Ok);
    EXPECT_EQ(got, r.Want);
    if (r.Ok) {
      RawByteString back;
      EXPECT_TRUE(UnicodeToCodePage(r.Want, r.Cp, back));
      EXPECT_EQ(back, r.Bytes);
    }
  }
  RawByteString lossy;
  EXPECT_FALSE(UnicodeToCodePage(u"\u4E2D", 1252, lossy));
  EXPECT_EQ(lossy, "?");
}

}  // namespace
