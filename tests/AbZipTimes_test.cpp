// ZIP entry times: the extended timestamp and NTFS extra records (UTC, exact) before the DOS
// date and time (local, 2-second steps), for the time a file gets and a listing shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "AbUnzper.h"
#include "AbZipTestBuilder.h"
#include "AbZipTyp.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {


constexpr const char* Tokyo = "JST-9";
constexpr const char* Utc = "UTC0";

std::string LeBytes32(uint32_t V) {
  std::string b;
  zipbuild::Put32(b, V);
  return b;
}
std::string LeBytes64(uint64_t V) {
  std::string b;
  zipbuild::Put64(b, V);
  return b;
}

/// An extended timestamp record: the flags byte, then the times given.
std::string Ut(uint8_t Flags, const std::vector<uint32_t>& Times) {
  std::string d(1, static_cast<char>(Flags));
  for (uint32_t t : Times) d += LeBytes32(t);
  return zipbuild::Extra(Ab_ExtendedTimestampSubfieldID, d);
}

/// FILETIME ticks of a Unix time plus a number of 100 ns steps.
uint64_t Ticks(int64_t Seconds, uint64_t HundredNs = 0) {
  return static_cast<uint64_t>(Seconds + 11644473600) * 10000000 + HundredNs;
}

/// An NTFS attribute: tag, size, data.
std::string Attr(uint16_t Tag, const std::string& Data) {
  std::string b;
  zipbuild::Put16(b, Tag);
  zipbuild::Put16(b, static_cast<uint32_t>(Data.size()));
  return b + Data;
}
/// Attribute 1 with mtime, atime and ctime.
std::string Times(uint64_t M, uint64_t A = 0, uint64_t C = 0) {
  return Attr(1, LeBytes64(M) + LeBytes64(A) + LeBytes64(C));
}
/// An NTFS record: 4 reserved bytes, then the attributes.
std::string Ntfs(const std::string& Attributes) {
  return zipbuild::Extra(Ab_NTFSSubfieldID, std::string(4, '\0') + Attributes);
}

int64_t MTimeOf(const std::string& Path, long* Nanoseconds = nullptr) {
  struct stat st{};
  EXPECT_EQ(stat(Path.c_str(), &st), 0) << Path;
  if (Nanoseconds) *Nanoseconds = st.st_mtim.tv_nsec;
  return st.st_mtim.tv_sec;
}

void SetMTime(const std::string& Path, int64_t Seconds, long Nanoseconds) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(Seconds);
  ts[0].tv_nsec = Nanoseconds;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), ts, 0), 0) << Path;
}

/// Extracts every entry of Zip into a fresh Out and returns the first entry's listed time.
TAbFileTime ExtractAll(const TempDir& In, const std::string& Zip, const TempDir& Out) {
  TAbUnZipper z;
  z.SetFileName(In.U(Zip));
  z.SetBaseDirectory(Out.UPath());
  z.ExtractFiles(u"*.*");
  TAbFileTime t{-1, -1};
  EXPECT_TRUE(z.GetArchive()->GetItem(0)->GetFileTime(t));
  return t;
}

// 2021-03-04 05:06:07 UTC: an odd second, which the DOS form cannot hold.
constexpr int64_t Odd = 1614834367;

}  // namespace

TEST(AbZipTimes, ExtraRecordsBeforeTheDosTime) {
  ZoneScope zone(Tokyo);
  // The item's DOS fields: 2025-01-01 12:00:00, local (Tokyo) time.
  constexpr int64_t Dos = 1735700400;
  constexpr int64_t Max = 253402300799;  // 9999-12-31 23:59:59 UTC
  const std::string zip64 = zipbuild::Extra(Ab_Zip64SubfieldID, LeBytes64(5));
  struct Row {
    const char* What;
    std::string Extra;
    bool Ok;
    int64_t Seconds;
    int32_t Nanoseconds;
    uint16_t Date = 0x5A21;
  };
  const std::vector<Row> rows = {
      {"no extra field", "", true, Dos, 0},
      {"no extra field, invalid DOS date", "", false, 0, 0, 0},
      {"mtime alone", Ut(1, {Odd}), true, Odd, 0},
      {"central copy: local flags, mtime only", Ut(7, {Odd}), true, Odd, 0},
      {"local copy: mtime and atime", Ut(3, {Odd, 1}), true, Odd, 0},
      {"among other records", zip64 + Ut(1, {Odd}) + zip64, true, Odd, 0},
      {"valid even with an invalid DOS date", Ut(1, {Odd}), true, Odd, 0, 0},
      {"1970 itself", Ut(1, {0}), true, 0, 0},
      {"last signed second", Ut(1, {0x7FFFFFFF}), true, 0x7FFFFFFF, 0},
      {"negative", Ut(1, {0x80000000u}), true, Dos, 0},
      {"no mtime flag: the time is an atime", Ut(2, {Odd}), true, Dos, 0},
      {"flags only", Ut(1, {}), true, Dos, 0},
      {"empty", zipbuild::Extra(Ab_ExtendedTimestampSubfieldID, ""), true, Dos, 0},
      {"mtime cut short", zipbuild::Extra(Ab_ExtendedTimestampSubfieldID, "\x01\x01\x02\x03"), true,
       Dos, 0},
      {"declared longer than the field holds", std::string("UT\x09\x00\x01", 5) + LeBytes32(Odd), true,
       Odd, 0},
      {"NTFS", Ntfs(Times(Ticks(Odd, 1234567), 1, 2)), true, Odd, 123456700},
      {"NTFS after another attribute", Ntfs(Attr(9, "abc") + Times(Ticks(Odd, 9))), true, Odd, 900},
      {"NTFS at 1970", Ntfs(Times(Ticks(0))), true, 0, 0},
      {"NTFS at the last second shown", Ntfs(Times(Ticks(Max, 9999999))), true, Max, 999999900},
      {"NTFS past 9999", Ntfs(Times(Ticks(Max + 1))), true, Dos, 0},
      {"NTFS all ones", Ntfs(Times(~0ull)), true, Dos, 0},
      {"NTFS zero (no time)", Ntfs(Times(0)), true, Dos, 0},
      {"NTFS before 1970", Ntfs(Times(Ticks(0) - 1)), true, Dos, 0},
      {"NTFS times attribute too short", Ntfs(Attr(1, LeBytes64(Ticks(Odd)) + LeBytes64(0))), true, Dos, 0},
      {"NTFS attribute longer than the record",
       Ntfs(Times(Ticks(Odd)).substr(0, 24)), true, Dos, 0},
      {"NTFS attribute header cut", Ntfs(std::string("\x01\x00", 2)), true, Dos, 0},
      {"NTFS reserved bytes only", Ntfs(""), true, Dos, 0},
      {"NTFS shorter than its reserved bytes",
       zipbuild::Extra(Ab_NTFSSubfieldID, std::string(2, '\0')), true, Dos, 0},
      {"NTFS other attributes only", Ntfs(Attr(2, LeBytes64(Ticks(Odd)) + LeBytes64(0) + LeBytes64(0))), true,
       Dos, 0},
      {"extended timestamp preferred to NTFS", Ntfs(Times(Ticks(Dos, 5))) + Ut(1, {Odd}), true, Odd,
       0},
      {"NTFS when the extended timestamp is unusable",
       Ut(1, {0xFFFFFFFFu}) + Ntfs(Times(Ticks(Odd, 1))), true, Odd, 100},
      {"NTFS when the extended timestamp has no mtime", Ut(0, {}) + Ntfs(Times(Ticks(Odd))), true,
       Odd, 0},
  };
  for (const Row& r : rows) {
    TAbZipItem item;
    item.SetLastModFileTime(0x6000);
    item.SetLastModFileDate(r.Date);
    item.GetExtraField().SetBuffer(std::vector<uint8_t>(r.Extra.begin(), r.Extra.end()));
    TAbFileTime t{-7, -7};
    ASSERT_EQ(item.GetFileTime(t), r.Ok) << r.What;
    if (!r.Ok) continue;
    EXPECT_EQ(t.Seconds, r.Seconds) << r.What;
    EXPECT_EQ(t.Nanoseconds, r.Nanoseconds) << r.What;
  }
}

// The DOS time is read in the zone in force at each call, also when the same values were just
// converted in another zone (the conversions are kept per zone).
TEST(AbZipTimes, DosTimeFollowsTheZoneOfEachCall) {
  TAbZipItem item;
  item.SetLastModFileTime(0x6000);  // 12:00:00
  item.SetLastModFileDate(0x5A21);  // 2025-01-01
  struct Row {
    const char* Zone;
    int64_t Seconds;
  } rows[] = {{Utc, 1735732800}, {Tokyo, 1735700400}, {Utc, 1735732800}, {"EST5", 1735750800}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Zone);
    ZoneScope zone(r.Zone);
    for (int i = 0; i < 2; ++i) {
      TAbFileTime t;
      ASSERT_TRUE(item.GetFileTime(t));
      EXPECT_EQ(t.Seconds, r.Seconds);
      EXPECT_EQ(t.Nanoseconds, 0);
    }
  }
  // An invalid date stays without a time however often it is asked.
  item.SetLastModFileDate(0);
  TAbFileTime t;
  EXPECT_FALSE(item.GetFileTime(t));
  EXPECT_FALSE(item.GetFileTime(t));
}

// Info-ZIP writes the extended timestamp by default; zipped in Tokyo, extracted in UTC, the file
// gets its own time to the second, and the listing shows that same time.
TEST(AbZipTimes, InfoZipTimestampSurvivesTheTimeZone) {
  ASSERT_TRUE(HaveTool("zip")) << "zip is needed";
  TempDir src, in, out;
  WriteFileString(src / "f.txt", "tokyo\n");
  SetMTime(src / "f.txt", Odd, 0);
  RunOk(std::string("TZ=") + Tokyo + " zip -q " + Quote(in / "t.zip") + " f.txt", src.Path());
  ZoneScope zone(Utc);
  const TAbFileTime listed = ExtractAll(in, "t.zip", out);
  EXPECT_EQ(MTimeOf(out / "f.txt"), Odd);
  EXPECT_EQ(listed.Seconds, Odd);
  EXPECT_EQ(ReadFileString(out / "f.txt"), "tokyo\n");
}

// Without the record (zip -X) the DOS time is read as local time: right where it was written.
TEST(AbZipTimes, WithoutExtraRecordsTheDosTimeIsLocal) {
  ASSERT_TRUE(HaveTool("zip")) << "zip is needed";
  TempDir src, in, out;
  WriteFileString(src / "f.txt", "dos\n");
  SetMTime(src / "f.txt", Odd + 1, 0);  // even: the DOS form holds it exactly
  RunOk(std::string("TZ=") + Tokyo + " zip -qX " + Quote(in / "t.zip") + " f.txt", src.Path());
  {
    ZoneScope zone(Tokyo);
    const TAbFileTime listed = ExtractAll(in, "t.zip", out);
    EXPECT_EQ(MTimeOf(out / "f.txt"), Odd + 1);
    EXPECT_EQ(listed.Seconds, Odd + 1);
  }
  ZoneScope zone(Utc);
  TAbUnZipper z;
  z.SetFileName(in.U("t.zip"));
  TAbFileTime t{};
  ASSERT_TRUE(z.GetArchive()->GetItem(0)->GetFileTime(t));
  EXPECT_EQ(t.Seconds, Odd + 1 + 9 * 3600) << "Tokyo's wall clock read in UTC";
}

// 7-Zip writes NTFS times (100 ns steps) and no extended timestamp: the file gets them whole.
TEST(AbZipTimes, SevenZipNtfsTimesKeepTheirFraction) {
  ASSERT_TRUE(HaveTool("7zz")) << "7zz (package 7zip) is needed";
  TempDir src, in, out;
  WriteFileString(src / "f.txt", "ntfs\n");
  SetMTime(src / "f.txt", Odd, 123456789);
  RunOk(std::string("TZ=") + Tokyo + " 7zz a -tzip -bso0 -bsp0 " + Quote(in / "n.zip") + " f.txt",
        src.Path());
  ZoneScope zone(Utc);
  {
    TAbUnZipper z;
    z.SetFileName(in.U("n.zip"));
    auto* item = dynamic_cast<TAbZipItem*>(z.GetArchive()->GetItem(0));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->GetExtraField().Has(Ab_NTFSSubfieldID));
    ASSERT_FALSE(item->GetExtraField().Has(Ab_ExtendedTimestampSubfieldID));
  }
  const TAbFileTime listed = ExtractAll(in, "n.zip", out);
  long ns = 0;
  EXPECT_EQ(MTimeOf(out / "f.txt", &ns), Odd);
  EXPECT_EQ(ns, 123456700);
  EXPECT_EQ(listed.Seconds, Odd);
  EXPECT_EQ(listed.Nanoseconds, 123456700);
}

// A hostile record is passed over for the next source of the time, also when extracting.
TEST(AbZipTimes, HostileRecordsFallBackWhenExtracting) {
  TempDir in, out;
  zipbuild::Entry e{.Name = "f.txt", .Data = "x"};
  e.CentralExtra = Ut(1, {0xC0000000u}) + Ntfs(Times(~0ull));
  e.LocalExtra = Ut(1, {0xC0000000u});
  const std::string bytes = zipbuild::Build({e});
  WriteFileBytes(in / "h.zip", bytes.data(), bytes.size());
  ZoneScope zone(Tokyo);
  ExtractAll(in, "h.zip", out);
  EXPECT_EQ(MTimeOf(out / "f.txt"), 1735700400) << "2025-01-01 12:00:00 in Tokyo";
}
