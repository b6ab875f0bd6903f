// The command-line tool's texts: what reaches a terminal (every steering character escaped, stored
// bytes that did not decode shown as the bytes), and its words for every error class the engine
// raises, including those no archive at hand provokes. Never an internal class or method name.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>

#include "AbBzip2.h"
#include "AbDfBase.h"
#include "AbLZMA.h"
#include "AbPPMd.h"
#include "CliExpect.h"
#include "CliText.h"

using testsupport::LooksInternal;

namespace {

// Calls Throw and returns, as UTF-8, the words DescribeError finds for what it threw. The item is
// there just to carry the encrypted flag, so one throwing function can be worded for a plain
// entry, for an encrypted one, and for an encrypted one without a password.
std::string Described(const std::function<void()>& Throw, bool Encrypted = false, bool PasswordGiven = true) {
  TAbArchiveItem item;
  item.SetIsEncrypted(Encrypted);
  try {
    // The catch-all is needed because the rows throw std::bad_alloc and std::runtime_error as well
    // as the engine's own classes.
    Throw();
  } catch (...) {
    // std::current_exception() is null outside a handler, so the description has to be made in
    // here. The item is passed by address and lives until this function returns.
    return UnicodeToUTF8(DescribeError(std::current_exception(), {&item, PasswordGiven}));
  }
  // Reached when Throw returns normally. The text equals no row's expected words, so a row whose
  // function stops throwing fails instead of passing unnoticed.
  return "(nothing thrown)";
}

}  // namespace

TEST(CliText, PrintableEscapesWhatSteersATerminal) {
  struct Row {
    const char* Name;
    // A UnicodeString and not a character pointer, so that the row with the NUL can state its
    // length of 6: a, NUL, b, newline, c, DEL. Taken from a bare pointer, that text would end
    // after the a.
    UnicodeString In;
    // Pairs are joined before undecoded bytes are looked for. D83D DC9B is therefore U+1F49B, the
    // bytes F0 9F 92 9B, although DC9B alone would be shown as \x9B.
    const char* Out;
  } rows[] = {
      {"plain", u"dir/a b.txt", "dir/a b.txt"},
      {"ASCII's printable edges, and the controls beside them", u" ~\x1F\x7F", " ~\\u001F\\u007F"},
      {"accents and CJK pass", u"caf\u00E9 \u65E5\u672C \u00A0\u00A9", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xC2\xA0\xC2\xA9"},
      {"ESC sequence", u"\x1B]0;title\x07x", "\\u001B]0;title\\u0007x"},
      {"NUL, newline, DEL", UnicodeString(u"a\0b\nc\x7F", 6), "a\\u0000b\\u000Ac\\u007F"},
      {"C1 controls, CSI", u"\u0085\u009B2J\u0080\u009F", "\\u0085\\u009B2J\\u0080\\u009F"},
      {"bidi overrides and embeddings", u"a\u202Eb\u202Ac\u202Bd\u202Ce\u202Df", "a\\u202Eb\\u202Ac\\u202Bd\\u202Ce\\u202Df"},
      {"bidi isolates and marks", u"\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
       "\\u2066\\u2067\\u2068\\u2069\\u200E\\u200F\\u061C"},
      {"undecoded bytes are the bytes", u"x\xDC9B\xDC80\xDCFFy", "x\\x9B\\x80\\xFFy"},
      {"other lone surrogates", u"\xDC7F\xDC00\xD800x\xDBFF", "\\uDC7F\\uDC00\\uD800x\\uDBFF"},
      {"a pair is one character", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"high surrogate before an undecoded byte", u"\xD83D\xDC9B", "\xF0\x9F\x92\x9B"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // A mismatch does not stop the loop, so one run reports every row that fails, with its name
    // from the trace.
    EXPECT_EQ(Printable(r.In), r.Out);
  }
}

// The narrow overload decodes before it escapes. In the second text the literal is split before
// the b because b is a hex digit and would otherwise join the \xFF escape.
TEST(CliText, PrintableUtf8FromOutside) {
  EXPECT_EQ(Printable(std::string("\x1B[2J\xC2\x9B\xE2\x80\xAE.zip")), "\\u001B[2J\\u009B\\u202E.zip");
  // A byte that is not UTF-8 never reaches the terminal raw, whatever the platform makes of it.
  const std::string s = Printable(std::string("a\x9B\xFF" "b"));
  // Validity is asked for here, not an exact text, because the decoding of stray bytes may differ
  // between platforms.
  EXPECT_TRUE(IsValidUTF8(s)) << s;
  // Valid UTF-8 can still hold the byte 9B, as the second half of C2 9B, which a terminal may take
  // as the start of a control sequence. The validity check alone would let that through.
  EXPECT_EQ(s.find('\x9B'), std::string::npos);
}

// The singular goes with exactly 1; zero takes the plural.
TEST(CliText, CountWordsAgree) {
  EXPECT_EQ(CountOf(0, "entry", "entries"), "0 entries");
  EXPECT_EQ(CountOf(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(CountOf(2, "entry", "entries"), "2 entries");
}

// Each row's error is worded twice, with the encrypted flag off and on. Errors a wrong key can
// cause gain the password hint, which also replaces other details in brackets, as in the WavPack
// row. Output, system, memory and internal errors read the same both times, since a password has
// no part in them.
TEST(CliText, EveryErrorClassInTheToolsWords) {
  struct Row {
    const char* Name;
    // A function and not a ready exception, because the row is thrown twice and each call has to
    // build and throw a fresh object.
    std::function<void()> Throw;
    const char* Plain;      // not encrypted
    const char* Encrypted;  // the same error of an encrypted entry
  } rows[] = {
      {"inflate, truncated", [] { throw EAbInflateError(u"no more compressed data in stream [TAbDfInBitStream.ReadBits]"); },
       "the compressed data ends too early", "the compressed data ends too early (the password may be wrong)"},
      {"inflate, bad tree", [] { throw EAbInflateError(u"over-subscribed set of code lengths [TAbDfDecodeHuffmanTree.Build]"); },
       "corrupt compressed data", "corrupt compressed data (the password may be wrong)"},
      {"bzip2 cut short", [] { throw EBZUnexpectedEndError(); }, "the bzip2 data ends too early",
       "the bzip2 data ends too early (the password may be wrong)"},
      {"bzip2 status", [] { throw EBZDecompressionError(u"error -4"); }, "corrupt bzip2 data",
       "corrupt bzip2 data (the password may be wrong)"},
      {"LZMA", [] { throw EAbLZMAException(u"LZMA Data Error."); }, "corrupt LZMA data",
       "corrupt LZMA data (the password may be wrong)"},
      {"PPMd", [] { throw EAbPPMdException(u"PPMd data error: model order 1 is below 2"); }, "corrupt PPMd data",
       "corrupt PPMd data (the password may be wrong)"},
      {"legacy decoder", [] { throw Exception(u"TAbUnzipHelper.Explode: invalid compressed data"); },
       "corrupt compressed data", "corrupt compressed data (the password may be wrong)"},
      {"sliding window", [] { throw Exception(AbStrRes(AbSWSSeekFailed)); }, "corrupt compressed data",
       "corrupt compressed data (the password may be wrong)"},
      {"WavPack", [] { throw Exception(u"WavPack decompression failed: not a valid WavPack file"); },
       "corrupt WavPack data (not a valid WavPack file)", "corrupt WavPack data (the password may be wrong)"},
      {"ZIP CRC", [] { throw EAbZipBadCRC(); }, "CRC error (the data is damaged)", "CRC error (the password may be wrong)"},
      {"gzip CRC", [] { throw EAbGzipBadCRC(); }, "CRC error (the data is damaged)", "CRC error (the password may be wrong)"},
      {"short read", [] { throw EReadError(u"Stream read error"); },
       "unexpected end of data (the archive is damaged or cut short)", "unexpected end of data (the password may be wrong)"},
      {"wrong password", [] { throw EAbZipInvalidPassword(); }, "wrong password", "wrong password"},
      {"unknown method, not a ZIP entry", [] { throw EAbZipInvalidMethod(); }, "unsupported compression method",
       "unsupported compression method"},
      {"not an archive", [] { throw EAbUnhandledType(); },
       "not an archive of a kind this tool reads, or too damaged to be recognised",
       "not an archive of a kind this tool reads, or too damaged to be recognised"},
      {"empty stream", [] { throw EAbBadStream(); }, "not a readable archive", "not a readable archive"},
      {"swap file", [] { throw EAbVMSErrorOpenSwap(u"/tmp/VMS*"); }, "cannot create a swap file in the temporary folder",
       "cannot create a swap file in the temporary folder"},
      {"write", [] { throw EWriteError(u"Stream write error"); }, "could not write the output", "could not write the output"},
      {"system, kept", [] { throw EInOutError(u"No space left on device (/out/a)", ENOSPC); },
       "No space left on device (/out/a)", "No space left on device (/out/a)"},
      {"create, kept", [] { throw EFCreateError(u"Cannot create file \"/out/a\". Permission denied"); },
       "Cannot create file \"/out/a\". Permission denied", "Cannot create file \"/out/a\". Permission denied"},
      {"date", [] { throw EConvertError(u"Invalid argument to date encode"); }, "invalid date or time in the entry",
       "invalid date or time in the entry"},
      {"memory", [] { throw std::bad_alloc(); }, "out of memory", "out of memory"},
      // The engine's misuse of itself: its texts name classes and methods.
      {"span seek", [] { throw EAbException(u"TAbSpanReadStream.Seek unsupported"); }, "unexpected internal error",
       "unexpected internal error"},
      {"output read", [] { throw EAbException(u"TAbUnzipOutputStream.Read not supported"); }, "unexpected internal error",
       "unexpected internal error"},
      {"read-ahead write", [] { throw EStreamError(u"TReadAheadStream.Write not supported"); },
       "unexpected internal error", "unexpected internal error"},
      {"virtual memory seek", [] { throw EStreamError(u"TAbVirtualMemoryStream.Seek: position out of range"); },
       "unexpected internal error", "unexpected internal error"},
      {"typecast", [] { throw Exception(u"Invalid class typecast"); }, "unexpected internal error",
       "unexpected internal error"},
      {"list index", [] { throw EListError(u"List index out of bounds (3)"); }, "unexpected internal error",
       "unexpected internal error"},
      {"assertion", [] { throw EAbDfAssertionFailed(u"Deflate: aSource stream cannot be nil"); },
       "unexpected internal error", "unexpected internal error"},
      {"bit bucket", [] { throw EAbBBSReadTooManyBytes(5); }, "unexpected internal error", "unexpected internal error"},
      {"foreign", [] { throw std::runtime_error("vector::_M_range_check"); }, "unexpected internal error",
       "unexpected internal error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(Described(r.Throw, false), r.Plain);
    EXPECT_EQ(Described(r.Throw, true), r.Encrypted);
  }
  // The same exception as in the wrong password row, but with PasswordGiven false: the user is
  // then told how to supply a password, not that one was wrong.
  EXPECT_EQ(Described([] { throw EAbZipInvalidPassword(); }, true, false),
            "encrypted: a password is needed (give it with -p, or run on a terminal)");
}

// Whatever the catalogue holds, the tool's words for a code name nothing internal.
TEST(CliText, NoCodeNamesAnInternalClass) {
  // The check sees what the engine's own texts hold.
  for (const char* engineText : {"TabSlidingWindowStream.Seek: invalid origin", "BBS: request to read too many bytes [5]",
                                 "over-subscribed set of code lengths [TAbDfDecodeHuffmanTree.Build]",
                                 "Ruzudozi inflate error (Internal cause: x)", "Invalid class typecast"})
    EXPECT_TRUE(LooksInternal(engineText)) << engineText;
  // Each catalogue record is raised in two ways, with its code and as bare text, because the
  // wording can be chosen from either. The exact words are not compared here, so a new record
  // needs no new row but is still checked.
  for (const AbStrRec& r : AbMessageTable()) {
    SCOPED_TRACE(r.ID);
    const std::string coded = Described([&] { throw EAbException(r.ID, r.Str); });
    EXPECT_FALSE(LooksInternal(coded)) << coded;
    // The sliding window raises its texts as plain errors.
    const std::string plain = Described([&] { throw Exception(r.Str); });
    EXPECT_FALSE(LooksInternal(plain)) << plain;
  }
}

// Without the error object, what the failure event carries is worded the same way.
TEST(CliText, ReportedFailuresInTheToolsWords) {
  // The rows below keep a pointer to this item, so it has to be declared before them and outlive
  // them.
  TAbArchiveItem encrypted;
  encrypted.SetIsEncrypted(true);
  struct Row {
    const char* Name;
    TAbErrorClass Class;
    // An engine message code for ecRuzudozi and an errno value for ecInOutError; the other rows
    // have no code and pass 0. The system row leaves its message empty, so its words have to come
    // from ENOSPC itself.
    int32_t Code;
    UnicodeString Message;
    // Null for a failure that belongs to no entry. The inflate row then gets no password hint,
    // while the CRC row, which points to the encrypted item, does.
    const TAbArchiveItem* Item;
    const char* Expected;
  } rows[] = {
      {"CRC of an encrypted entry", ecRuzudozi, AbZipBadCRC, AbStrRes(AbZipBadCRC), &encrypted,
       "CRC error (the password may be wrong)"},
      {"inflate", ecOther, 0,
       u"Ruzudozi inflate error, possibly a corrupted compressed stream. (Internal cause: decoded an invalid distance "
       u"symbol: greater than 29 [DecodeData])",
       nullptr, "corrupt compressed data"},
      {"system", ecInOutError, ENOSPC, u"", nullptr, "No space left on device"},
      {"stream misuse", ecOther, 0, u"TAbUnzipOutputStream.Read not supported", nullptr, "unexpected internal error"},
      {"filer", ecFilerError, 0, u"Stream read error", nullptr, "could not read or write the data"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // The true says that a password was given, which is why the encrypted CRC row speaks of a
    // wrong password and does not ask for one.
    EXPECT_EQ(UnicodeToUTF8(DescribeReported(r.Class, r.Code, r.Message, {r.Item, true})), r.Expected);
  }
}
