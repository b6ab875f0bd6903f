// The shared helpers: CRC-32 against zlib on both code paths, progress, path arithmetic of
// stored names, wildcards, DOS/Unix times across time zones, attributes, files and temp names.
#include "AbUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

using testsupport::TempDir;
using testsupport::ZoneScope;

namespace {

std::string Utf8(const UnicodeString& S) { return UnicodeToUTF8(S); }

// zlib takes and returns finished values, so it starts from 0. The raw state used by the update
// functions starts at 0xFFFFFFFF and is inverted at the end; hence the ~state in the comparisons
// below.
uint32_t ZlibCrc(const uint8_t* P, size_t N) {
  return static_cast<uint32_t>(crc32(0, P, static_cast<uInt>(N)));
}

// ---------------------------------------------------------------------------------------------
// CRC-32

TEST(Crc32, KnownValues) {
  EXPECT_EQ(Crc32OfString(""), 0u);
  EXPECT_EQ(Crc32OfString("123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(Crc32OfString(std::string(1, '\0')), 0xD202EF8Du);
  // Feeding single bytes must reach the same value as the whole string, once the state is inverted
  // by hand.
  uint32_t state = 0xFFFFFFFF;
  for (char c : std::string("123456789")) state = UpdateCrc32Byte(static_cast<uint8_t>(c), state);
  EXPECT_EQ(~state, 0xCBF43926u);
}

// Every length up to a few blocks past the fold threshold, at every alignment, plus large
// sizes, on the dispatching path and on the table path, must equal zlib.
TEST(Crc32, MatchesZlibForLengthsAndAlignments) {
  // The report records whether this machine has the carry-less multiply, since that decides what
  // the dispatching call really exercised.
  RecordProperty("clmul", AbCrc32Detail::HasClmul() ? "yes" : "no");
  // The buffer holds 1048576 bytes, so even the longest case, 999999 bytes at offset 15, fits and
  // the bounds check below skips nothing.
  const auto data = testsupport::RandomBytes(1 << 20, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 4095u, 65536u, 65537u, 999999u}) lengths.push_back(n);
  // Sixteen consecutive offsets cover every alignment modulo 16, wherever the vector's storage
  // happens to start.
  for (size_t off = 0; off < 16; ++off)
    for (size_t n : lengths) {
      if (off + n > data.size()) continue;
      const uint8_t* p = data.data() + off;
      const uint32_t want = ZlibCrc(p, n);
      ASSERT_EQ(AbCrc32Of(p, n), want) << "offset " << off << " length " << n;
      uint32_t table = 0xFFFFFFFF;
      // The table routine is called directly so that it is checked at all lengths, also on
      // machines where the dispatcher would choose the other path.
      AbCrc32Detail::UpdateTable(table, p, n);
      ASSERT_EQ(~table, want) << "table path, offset " << off << " length " << n;
    }
}

// The raw state carries across calls of any sizes, as decoders feed it window by window.
TEST(Crc32, IncrementalUpdatesEqualOneShot) {
  const auto data = testsupport::RandomBytes(300000, 11);
  const uint32_t want = ZlibCrc(data.data(), data.size());
  // The steps mix odd sizes with values just below, at and above 128. Most leave a short last
  // piece: with step 7, 42857 full pieces cover 299999 bytes and one byte remains, which std::min
  // below limits to the data left.
  for (size_t step : {1u, 7u, 31u, 64u, 127u, 128u, 129u, 4096u, 65521u}) {
    uint32_t state = 0xFFFFFFFF;
    for (size_t i = 0; i < data.size(); i += step)
      UpdateCrc32(state, data.data() + i, static_cast<int64_t>(std::min(step, data.size() - i)));
    EXPECT_EQ(~state, want) << "step " << step;
  }
  // A state that is neither 0 nor 0xFFFFFFFF would reveal a call that resets it instead of leaving
  // it alone.
  uint32_t state = 0x12345678;
  UpdateCrc32(state, data.data(), 0);
  UpdateCrc32(state, data.data(), -5);
  UpdateCrc32(state, nullptr, 100);
  EXPECT_EQ(state, 0x12345678u) << "empty, negative and null updates change nothing";
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST(PercentDone, Table) {
  // Percentages are truncated, so 2 of 3 gives 66 and 1 of 1000 gives 0. Done beyond Total stays
  // at 100, and a Total of zero or less, or a negative Done, gives 0. The two huge rows also rule
  // out plain floating point: INT64_MAX / 2 is just under half, so 49 is right, but as doubles the
  // quotient would be exactly 0.5 and give 50.
  struct Row { int64_t Done, Total; int Want; };
  const Row rows[] = {
      {1, 3, 33},  {2, 3, 66},  {3, 3, 100}, {5, 3, 100}, {1, 0, 0},   {0, 7, 0},
      {1, -4, 0},  {-1, 5, 0},  {99, 100, 99}, {1, 1000, 0},
      {INT64_MAX - 1, INT64_MAX, 99},  // Done * 100 overflows 64 bits
      {INT64_MAX / 2, INT64_MAX, 49},
  };
  for (const Row& r : rows)
    EXPECT_EQ(PercentDone(r.Done, r.Total), r.Want) << r.Done << "/" << r.Total;
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST(Paths, GetPathType) {
  // The result is 2 for a path that starts with a drive or a delimiter, 1 for one with a folder
  // part, and 0 for a bare name. A drive is a single letter at the very start, so ab:c and 1:x
  // count as names and dir/C:x as a relative path.
  struct Row { const char* S; int Want; };
  const Row rows[] = {
      {"C:x", 2},         {"c:\\x", 2},      {"\\\\srv\\share", 2}, {"//srv/share", 2},
      {"/etc/passwd", 2}, {"\\x", 2},        {"a/b", 1},            {"a\\b", 1},
      {"readme.txt", 0},  {"", 0},           {"ab:c", 0},            {"dir/C:x", 1},
      {"1:x", 0},         {"..\\..\\x", 1},  {"a//b", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(GetPathType(U(r.S)), r.Want) << r.S;
}

TEST(Paths, AddBackslashAndNthBackslash) {
  // A slash here would change the meaning from the current folder of the drive to its root, so the
  // bare drive stays as it is.
  EXPECT_EQ(AddBackslash(u"C:"), u"C:");
  EXPECT_EQ(AddBackslash(u"C:/out"), u"C:/out/");
  EXPECT_EQ(AddBackslash(u""), u"");
  EXPECT_EQ(AddBackslash(u"/tmp/x/"), u"/tmp/x/");
  EXPECT_EQ(AddBackslash(u"/tmp/x"), u"/tmp/x/");
  EXPECT_EQ(AddBackslash(u"ab:"), u"ab:/") << "only a bare drive keeps its colon last";
  // The explicit length keeps the NUL inside the string; a path ending in NUL gets no delimiter.
  EXPECT_EQ(AddBackslash(UnicodeString(u"a\0", 2)), UnicodeString(u"a\0", 2));

  // Results are zero-based: the slashes of C:/a/b stand at 2 and 4. When there are fewer than
  // asked for, the length is returned, here 6.
  EXPECT_EQ(NthBackslash(u"C:/a/b", 2), 4);
  EXPECT_EQ(NthBackslash(u"C:/a/b", 5), 6);
  EXPECT_EQ(NthBackslash(u"/a", 1), 0);
  EXPECT_EQ(NthBackslash(u"", 1), 0);
  EXPECT_EQ(NthBackslash(u"a\\b", 1), 3) << "'\\' is no delimiter of disk paths";
}

TEST(Paths, SlashConversions) {
  UnicodeString s = u"a\\b/c\\";
  // Despite their names, both conversions produce '/', the delimiter of disk paths here.
  ToBackslashes(s);
  EXPECT_EQ(s, u"a/b/c/");
  s = u"\\\\srv\\x";
  ToForwardSlashes(s);
  EXPECT_EQ(s, u"//srv/x");
}

TEST(Paths, SplitPathAndStripDrive) {
  // A drive is a letter with its colon or a share with both of its names. The delimiter after it
  // belongs to no part, so C:\dir\f.txt gives the folder dir/, whereas /abs/f has no drive and
  // keeps its leading slash. Folders keep their trailing slash.
  struct Row { const char* Path; const char* Drive; const char* Folder; const char* Name; };
  const Row rows[] = {
      {"\\\\srv\\share\\dir\\f.txt", "//srv/share", "dir/", "f.txt"},
      {"//srv/share/f.txt", "//srv/share", "", "f.txt"},
      {"C:\\dir\\f.txt", "C:", "dir/", "f.txt"},
      {"C:f.txt", "C:", "", "f.txt"},
      {"C:", "C:", "", ""},
      {"dir/sub\\f.txt", "", "dir/sub/", "f.txt"},
      {"f.txt", "", "", "f.txt"},
      {"/abs/f", "", "/abs/", "f"},
      {"ab:c/d", "", "ab:c/", "d"},
      {"x:y/z", "x:", "y/", "z"},
      {"", "", "", ""},
      {"\\\\srv", "//", "", "srv"},  // too short for a share: the delimiters are the drive
  };
  for (const Row& r : rows) {
    UnicodeString d, f, n;
    SplitPath(U(r.Path), d, f, n);
    EXPECT_EQ(Utf8(d), r.Drive) << r.Path;
    EXPECT_EQ(Utf8(f), r.Folder) << r.Path;
    EXPECT_EQ(Utf8(n), r.Name) << r.Path;
    // StripDrive must agree with SplitPath: what it leaves is the folder and the name of the same
    // row joined together.
    UnicodeString s = U(r.Path);
    StripDrive(s);
    EXPECT_EQ(Utf8(s), std::string(r.Folder) + r.Name) << r.Path;
  }
}

TEST(Paths, RemoveLeadingDotDotsAndSplitFolders) {
  struct Row { const char* In; const char* Out; };
  // Just complete leading steps go, one after another and with either slash. A bare .. has no
  // delimiter and stays, .../x is an ordinary name, and the .. in a/../x is not at the start.
  const Row rows[] = {{"../../x", "x"}, {"..\\../x", "x"}, {"a/../x", "a/../x"}, {"..", ".."},
                      {"../", ""},      {".../x", ".../x"}, {"", ""}};
  for (const Row& r : rows) {
    UnicodeString s = U(r.In);
    RemoveLeadingDotDots(s);
    EXPECT_EQ(Utf8(s), r.Out) << r.In;
  }
  // The existing entry shows that results are appended, not substituted. The trailing delimiter
  // adds no empty folder name.
  std::vector<UnicodeString> list{u"keep"};
  SplitFolders(u"a\\b/c\\", list);
  EXPECT_EQ(list, (std::vector<UnicodeString>{u"keep", u"a", u"b", u"c"}));
  list.clear();
  SplitFolders(u"", list);
  EXPECT_TRUE(list.empty());
}

// ---------------------------------------------------------------------------------------------
// Wildcards

TEST(Wildcards, PatternMatch) {
  struct Row { const char* Str; const char* Pat; bool Want; };
  const Row rows[] = {
      {"README", "*.*", true},     {"", "*", false},           {"", "", true},
      {"AB.TXT", "A?.TXT", true},  {"A.TXT", "A?.TXT", false}, {"A", "A*", true},
      {"ABC", "", false},          {"A/B/C.TXT", "*C.TXT", true}, {"ABC", "A*C", true},
      {"ABCX", "A*C", false},      {"AXBXC", "A*B*C", true},   {"AXBXC", "A*B?C", true},
      {"AB", "A??", false},        {"A.B.C", "*.C", true},     {"X", "*.*X", false},
      {"AB*", "AB*", true},        {"MISSISSIPPI", "M*SS*PI", true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(PatternMatch(U(r.Str), 1, U(r.Pat), 1), r.Want) << r.Str << " ~ " << r.Pat;
  // Later start positions, as the recursion of '*' uses them.
  EXPECT_TRUE(PatternMatch(u"XAB", 2, u"AB", 1));
  // Positions count from 1, so 3 is just past the end of AB and the mask is reduced to a star,
  // which may match nothing there.
  EXPECT_TRUE(PatternMatch(u"AB", 3, u"X*", 2));
  // From position 2 the mask is .* and has lost the special meaning of *.*, so it needs a dot that
  // AB lacks.
  EXPECT_FALSE(PatternMatch(u"AB", 1, u"*.*", 2));
}

// A mask of many stars against a long name must not take exponential time (it would hang here).
TEST(Wildcards, ManyStarsStayLinear) {
  // The first mask must fail because the name has no B. Naive backtracking would first try every
  // way to place 40 stars among 5000 letters before giving up.
  UnicodeString name(5000, u'A');
  UnicodeString mask;
  for (int i = 0; i < 40; ++i) mask += u"*A";
  EXPECT_FALSE(PatternMatch(name, 1, mask + u"*B", 1));
  EXPECT_TRUE(PatternMatch(name, 1, mask + u"*", 1));
}

TEST(Wildcards, FileMatch) {
  struct Row { const char* Name; const char* Mask; bool Want; };
  const Row rows[] = {
      {"readme", "*.*", true},         {"dir/readme.txt", "*.txt", true},
      {"dir/readme.txt", "dir/*", true}, {"DIR/readme.txt", "dir/*.TXT", true},
      {"dir/sub/readme.txt", "dir/*", false}, {"dir/sub/readme.txt", "dir/*/*", true},
      {"readme.txt", "dir/*", false},  {"dir\\a.txt", "dir/a.txt", true},
      {"dir/", "*.*", false},          {"dir/", "dir/", true},
      {"a.txt", "", false},            {"\xc3\xa9.txt", "\xc3\x89.TXT", false},
      {"\xc3\xa9.txt", "?.TXT", true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(FileMatch(U(r.Name), U(r.Mask)), r.Want) << r.Name << " ~ " << r.Mask;
}

// ---------------------------------------------------------------------------------------------
// Times


constexpr const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Times, UnixTimeToLocalByZone) {
  {
    ZoneScope z("JST-9");
    // POSIX zone strings count westward, so JST-9 lies nine hours east of UTC. The bias is what
    // must be added to local time to get UTC, hence negative here.
    EXPECT_EQ(LocalTimeBias(), -9 * 3600);
    // 25569 is the day number of 1970-01-01 counted from 1899-12-30, and the fraction is the time
    // of day, here 09:00.
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(0), 25569.0 + 9.0 / 24);
    EXPECT_EQ(LocalToUnixTime(25569.0 + 9.0 / 24), 0);
  }
  {
    ZoneScope z("EST5");
    EXPECT_EQ(LocalTimeBias(), 5 * 3600);
    // The epoch is 19:00 on 31 December 1969 in this zone, and such a local time is reported as 0.
    // Five hours later it is local midnight of 1970, the first value that converts.
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(0), 0.0) << "local time before 1970";
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(5 * 3600), 25569.0);
  }
  {
    ZoneScope z("UTC0");
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(86400 + 43200), 25570.5);
    EXPECT_EQ(LocalToUnixTime(25570.5), 86400 + 43200);
    // The whole days are dropped and the fraction .25 of a day remains, which is 21600 seconds.
    EXPECT_EQ(LocalToUnixTime(100.25), 6 * 3600) << "dates before 1970 keep only their time of day";
    // This time exceeds a signed 32-bit integer, so a narrow intermediate would turn it negative.
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(int64_t{4102444800}), 25569.0 + 4102444800.0 / 86400)
        << "2100 does not wrap";
    EXPECT_EQ(LocalToUnixTime(std::nan("")), 0);
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(INT64_MAX), 0.0) << "tar's 64-bit times out of range";
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(INT64_MIN), 0.0);
  }
}

// A summer time read in winter (or the reverse) keeps its wall-clock time: the offset is the
// one in force at that instant.
TEST(Times, DaylightSavingUsesTheInstantsOffset) {
  ZoneScope z(Berlin);
  const int64_t summer = 1593604800;  // 2020-07-01 12:00:00 UTC = 14:00 CEST
  const int64_t winter = 1577880000;  // 2020-01-01 12:00:00 UTC = 13:00 CET
  // Whatever the season when the test runs, one of these two instants lies outside the current
  // offset, so using today's offset for both would fail.
  TDateTime s = UnixTimeToLocal(summer), w = UnixTimeToLocal(winter);
  int h, m, sec, ms;
  DecodeTime(s, h, m, sec, ms);
  EXPECT_EQ(h, 14);
  DecodeTime(w, h, m, sec, ms);
  EXPECT_EQ(h, 13);
  // The way back must choose the offset by the local date too, or the round trip would be an hour
  // off.
  EXPECT_EQ(LocalToUnixTime(s), summer);
  EXPECT_EQ(LocalToUnixTime(w), winter);
}

TEST(Times, DosDateTimeTable) {
  // The date word packs years since 1980 from bit 9, the month from bit 5 and the day below; the
  // time word packs hours from bit 11, minutes from bit 5 and seconds halved. Several invalid
  // values would fit their bit fields, so the ranges have to be checked.
  struct Row { uint16_t Date, Time; bool Valid; };
  const Row rows[] = {
      {0, 0, false},                                             // month 0
      {(1 << 5) | 1, 0, true},                                   // 1980-01-01 00:00:00
      {(13 << 5) | 1, 0, false},                                 // month 13
      {(2 << 5) | 30, 0, false},                                 // 30 February 1980
      {(2 << 5) | 29, 0, true},                                  // 29 February 1980 (leap)
      {(1 << 9) | (2 << 5) | 29, 0, false},                      // 29 February 1981
      {(4 << 5) | 31, 0, false},                                 // 31 April
      {(1 << 5) | 0, 0, false},                                  // day 0
      {(1 << 5) | 1, 24 << 11, false},                           // hour 24
      {(1 << 5) | 1, 60 << 5, false},                            // minute 60
      {(1 << 5) | 1, 30, false},                                 // seconds field 30 (60 s)
      {(1 << 5) | 1, (23 << 11) | (59 << 5) | 29, true},         // 23:59:58
      {(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, true},  // 2107-12-31
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.Date << " " << r.Time);
    if (!r.Valid) {
      // Bad fields must raise rather than roll over, as 30 February would into March.
      EXPECT_THROW(DosToDateTime(r.Date, r.Time), EConvertError);
      continue;
    }
    TDateTime x = DosToDateTime(r.Date, r.Time);
    // The packed form carries the date in the upper 16 bits, so comparing it with both input words
    // proves that no field was lost.
    EXPECT_EQ(DateTimeToDos(x), (uint32_t{r.Date} << 16) | r.Time) << "round trip";
  }
  // The fields read 1980 + 40, June, 15, then 10:30 and 7 times two seconds, which is 10:30:14.
  TDateTime t = DosToDateTime((40 << 9) | (6 << 5) | 15, (10 << 11) | (30 << 5) | 7);
  EXPECT_DOUBLE_EQ(t, EncodeDate(2020, 6, 15) + EncodeTime(10, 30, 14, 0));
}

TEST(Times, DateTimeToDosRange) {
  EXPECT_EQ(DateTimeToDos(EncodeDate(1979, 12, 31) + EncodeTime(23, 59, 59, 0)), 0u);
  // 2108 is 128 years after 1980, one more than seven bits can hold.
  EXPECT_EQ(DateTimeToDos(EncodeDate(2108, 1, 1)), 0u);
  // The last millisecond must not round up into 2108; its 59 seconds are halved to 29.
  const uint32_t last = DateTimeToDos(EncodeDate(2107, 12, 31) + EncodeTime(23, 59, 59, 999));
  EXPECT_EQ(last, (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u);
  EXPECT_EQ(DateTimeToDos(EncodeDate(1980, 1, 1) + EncodeTime(0, 0, 3, 0)), (1u << 21) | (1u << 16) | 1u)
      << "odd seconds are halved, truncated";
  // NaN and huge values must be caught before the conversion to an integer, which C++ leaves
  // undefined for them.
  EXPECT_EQ(DateTimeToDos(std::nan("")), 0u);
  EXPECT_EQ(DateTimeToDos(1e300), 0u);
  EXPECT_EQ(DateTimeToDos(-1e300), 0u);
}

// ---------------------------------------------------------------------------------------------
// Attributes

TEST(Attributes, ModeAndAttributeTables) {
  struct ModeRow { int32_t Attr; uint16_t Mode; };
  // The read-only bit 0x01 removes the write permissions and the folder bit 0x10 adds the type
  // 040000 with execute permission. The remaining bits in 0x20 and 0x27 do not affect the mode.
  for (const ModeRow& r : {ModeRow{0x00, 0644}, ModeRow{0x01, 0444}, ModeRow{0x10, 040755},
                           ModeRow{0x11, 040555}, ModeRow{0x20, 0644}, ModeRow{0x27, 0444}})
    EXPECT_EQ(DosAttrToUnixMode(r.Attr), r.Mode) << std::hex << r.Attr;

  struct AttrRow { uint32_t Mode; int32_t Attr; };
  // Links, pipes, devices and sockets all become the system attribute 0x04, whatever their
  // permissions. Modes without write permission add 0x01, and a mode with no type or an unassigned
  // one is treated as a regular file.
  for (const AttrRow& r :
       {AttrRow{0100644, 0}, AttrRow{040555, 0x11}, AttrRow{040755, 0x10}, AttrRow{0120777, 0x04},
        AttrRow{0100444, 0x01}, AttrRow{010644, 0x04}, AttrRow{020644, 0x04}, AttrRow{060644, 0x04},
        AttrRow{0140755, 0x04}, AttrRow{0644, 0}, AttrRow{0170600, 0}})
    EXPECT_EQ(UnixModeToDosAttr(r.Mode), r.Attr) << std::oct << r.Mode;
}

// ---------------------------------------------------------------------------------------------
// Files and folders

TEST(Files, CreateDirectoryPath) {
  TempDir t;
  const UnicodeString deep = t.U("a/b/c");
  CreateDirectoryPath(deep);
  EXPECT_TRUE(DirectoryExists(deep));
  CreateDirectoryPath(deep);  // exists: nothing to do
  // Doubled and trailing slashes must not produce an empty folder name on the way.
  CreateDirectoryPath(t.U("a/x//y/"));
  EXPECT_TRUE(DirectoryExists(t.U("a/x/y")));

  testsupport::WriteFileString(t / "file", "x");
  try {
    CreateDirectoryPath(t.U("file/sub"));
    ADD_FAILURE() << "a file in the way must raise";
  } catch (const EInOutError& e) {
    EXPECT_NE(e.ErrorCode, 0);
  }
  // An existing path counts as done when it is a folder; a file of that name is still an error.
  EXPECT_THROW(CreateDirectoryPath(t.U("file")), EInOutError);

  // A relative path starts at its first component.
  const UnicodeString cwd = GetCurrentDir();
  ASSERT_EQ(chdir(t.Path().c_str()), 0);
  EXPECT_NO_THROW(CreateDirectoryPath(u"r1/r2"));
  EXPECT_NE(chdir(Utf8(cwd).c_str()), -1);
  EXPECT_TRUE(DirectoryExists(t.U("r1/r2")));
}

TEST(Files, InfoDatesAndAttributes) {
  ZoneScope z(Berlin);
  TempDir t;
  TAbFileInfo info;
  // A value other than -1 beforehand shows that a failed lookup resets the record instead of
  // leaving old data.
  info.Size = 5;
  EXPECT_FALSE(GetFileInfo(t.U("missing"), info));
  EXPECT_EQ(info.Size, -1);
  EXPECT_EQ(info.Attributes, -1);
  EXPECT_EQ(info.DateTime, 0);
  EXPECT_EQ(GetFileSize(t.U("missing")), -1);
  EXPECT_EQ(GetFileDateTime(t.U("missing")), 0);

  const UnicodeString f = t.U("f.bin");
  testsupport::WriteFileString(t / "f.bin", "hello");
  // A summer time with odd seconds, set while the zone is the same: stat shows that instant.
  const TDateTime when = EncodeDate(2020, 7, 1) + EncodeTime(14, 0, 7, 0);
  ASSERT_TRUE(SetFileDateTime(f, when));
  struct stat st;
  ASSERT_EQ(stat(Utf8(f).c_str(), &st), 0);
  // 14:00:07 in Berlin's summer is 12:00:07 UTC, seven seconds after the noon value used in the
  // daylight-saving test.
  EXPECT_EQ(st.st_mtime, 1593604807);
  ASSERT_TRUE(GetFileInfo(f, info));
  EXPECT_EQ(info.Size, 5);
  EXPECT_EQ(info.Attributes & faDirectory, 0);
  EXPECT_EQ(info.Mode, 0644);
  // The information record holds the time at DOS resolution, so the 7 seconds stored on disk read
  // back as 6.
  EXPECT_DOUBLE_EQ(info.DateTime, EncodeDate(2020, 7, 1) + EncodeTime(14, 0, 6, 0)) << "2-second form";
  EXPECT_EQ(GetFileSize(f), 5);

  // Setting a file date refuses days before 1970, although LocalToUnixTime would keep their time
  // of day.
  EXPECT_FALSE(SetFileDateTime(f, EncodeDate(1969, 12, 31)));
  EXPECT_FALSE(SetFileDateTime(f, std::nan("")));
  EXPECT_FALSE(SetFileDateTime(t.U("missing"), when));

  // Zero means success; the missing file below must give something else.
  EXPECT_EQ(SetFileAttributes(f, faReadOnly), 0);
  ASSERT_TRUE(GetFileInfo(f, info));
  EXPECT_EQ(info.Attributes & faReadOnly, faReadOnly);
  EXPECT_EQ(info.Mode, 0444);
  EXPECT_NE(SetFileAttributes(t.U("missing"), 0), 0);

  ASSERT_TRUE(GetFileInfo(t.UPath(), info));
  EXPECT_EQ(info.Attributes & faDirectory, faDirectory);
  EXPECT_EQ(info.Mode & 040000, 040000);
}

TEST(Files, TempFileName) {
  TempDir t;
  // With true the file is created at once, which reserves the name: the second call has to find
  // another.
  const UnicodeString made = TempFileName(t.UPath(), true);
  EXPECT_EQ(Utf8(ExtractFilePath(made)), t.Path() + "/");
  const std::string base = Utf8(ExtractFileName(made));
  EXPECT_EQ(base.rfind("VMS", 0), 0u) << base;
  EXPECT_EQ(base.substr(base.size() - 4), ".TMP");
  struct stat st;
  ASSERT_EQ(stat(Utf8(made).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";
  EXPECT_NE(TempFileName(t.UPath(), true), made) << "each call makes a new file";

  // With false a name is worked out but nothing is created, as the next check confirms.
  EXPECT_EQ(TempFileName(t.UPath(), false), t.U("VMS1.TMP"));
  EXPECT_FALSE(PathExists(t.U("VMS1.TMP")));

  // A folder that does not exist is replaced by the system's temporary folder.
  const UnicodeString elsewhere = TempFileName(t.U("no/such/dir"), false);
  EXPECT_EQ(ExtractFilePath(elsewhere), SystemTempPath());
}

TEST(Files, DrivesAndCStrings) {
  TempDir t;
  // The file need not exist, because its folder decides; with the folder missing too, the answer
  // is -1.
  EXPECT_GT(FreeSpaceOf(t.U("not-yet-there.zip")), 0);
  EXPECT_EQ(FreeSpaceOf(u"/no/such/folder/x"), -1);
  EXPECT_FALSE(IsRemovableDrive(t.U("x.zip")));
  // A path without a drive letter is reported as drive A.
  EXPECT_EQ(DriveOfPath(u"/tmp/x"), u'A');
  EXPECT_EQ(DriveOfPath(u"D:/x"), u'D');

  EXPECT_EQ(AnsiStrLength("abc"), 3);
  EXPECT_EQ(AnsiStrLength(nullptr), 0);
  // The size limit is what stops the scan here. In the five-byte case below, the NUL ends it
  // first, at 2.
  const char field[4] = {'a', 'b', 'c', 'd'};  // full field, no terminator
  EXPECT_EQ(AnsiStrLength(field, sizeof field), 4);
  EXPECT_EQ(AnsiStrLength("ab\0cd", 5), 2);
}

}  // namespace
