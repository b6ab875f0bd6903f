// ZIP records, the end-record search, recognition, item names and attributes, and archive
// loading (progress, Zip64, stubs, damaged directories).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbZipTestBuilder.h"
#include "AbZipTyp.h"
#include "Classes.h"
#include "CodePage.h"
#include "TestSupport.h"

using namespace zipbuild;

namespace {

// WriteBuffer leaves the position behind the last byte, so the stream is rewound before it is
// handed out. An empty string skips the write and gives a stream of size 0. The caller owns the
// stream.
std::unique_ptr<TMemoryStream> MemOf(const std::string& Bytes) {
  auto m = std::make_unique<TMemoryStream>();
  if (!Bytes.empty()) m->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  m->SetPosition(0);
  return m;
}

/// A loaded archive over its own memory stream.
struct Loaded {
  // Stream is declared before Archive because members are destroyed in reverse order: the archive
  // holds a raw pointer to the stream and has to go first. Moving a Loaded moves only the two
  // owning pointers, so that raw pointer stays valid when Load returns.
  std::unique_ptr<TMemoryStream> Stream;
  std::unique_ptr<TAbZipArchive> Archive;
  // The item belongs to the archive, so the pointer is good only while this Loaded is alive. Keep
  // the Loaded in a named variable when the item is used in later statements.
  TAbZipItem* Item(int i) const { return Archive->GetZipItem(i); }
};

// Errors from the archive's own Load pass straight through, which lets tests write EXPECT_THROW
// around a single call. Tests that look at the archive after a failed load build a TAbZipArchive
// themselves, since nothing is returned from here then.
Loaded Load(const std::string& Bytes) {
  Loaded l;
  l.Stream = MemOf(Bytes);
  l.Archive = std::make_unique<TAbZipArchive>(l.Stream.get(), u"test.zip");
  l.Archive->Load();
  return l;
}

/// Code pages fixed for name tests, restored afterwards.
struct CodePages {
  // Hold the object in a named local until the names have been compared. A temporary would be
  // destroyed at the end of its statement and undo the setting before the archive is loaded.
  CodePages(uint32_t Ansi, uint32_t Oem) { SetCodePagesForTesting(Ansi, Oem); }
  ~CodePages() { SetCodePagesForTesting(0, 0); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

TEST(AbZipRecords, HeaderFlagsDeriveMethodOptions) {
  // Each row gives a raw method and flags word and what the header should derive from them. The
  // same two flag bits mean different things by method: for method 8, bits 1 and 2 pick the
  // deflation option, while for method 6 they pick the dictionary size and the number of trees, so
  // 0x0006 gives doSuperFast in one case and ds8K with 3 trees in the other. Bit 3 counts as a
  // data descriptor for method 8 but not for method 0.
  struct Row {
    uint16_t Method, Flags;
    bool DataDescriptor;
    TAbZipDeflationOption Deflation;
    TAbZipDictionarySize Dict;
    uint8_t Trees;
  };
  const Row rows[] = {
      {8, 0x0000, false, doNormal, dsInvalid, 0},   {8, 0x0002, false, doMaximum, dsInvalid, 0},
      {8, 0x0004, false, doFast, dsInvalid, 0},     {8, 0x0006, false, doSuperFast, dsInvalid, 0},
      {8, 0x0008, true, doNormal, dsInvalid, 0},    {0, 0x0008, false, doInvalid, dsInvalid, 0},
      {6, 0x0000, false, doInvalid, ds4K, 2},       {6, 0x0006, false, doInvalid, ds8K, 3},
      {0x0108, 0x0008, true, doNormal, dsInvalid, 0},  // only the method's low byte counts
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "method " << r.Method << " flags " << r.Flags);
    TAbZipLocalFileHeader h;
    h.SetCompressionMethod(r.Method);
    h.SetGeneralPurposeBitFlag(r.Flags);
    EXPECT_EQ(h.HasDataDescriptor(), r.DataDescriptor);
    EXPECT_EQ(h.GetDeflationOption(), r.Deflation);
    EXPECT_EQ(h.GetDictionarySize(), r.Dict);
    EXPECT_EQ(h.GetShannonFanoTreeCount(), r.Trees);
  }
  TAbZipLocalFileHeader h;
  // Bits 0 and 3 are set first so that switching bit 11 on (0x0009 becomes 0x0809) and off again
  // shows that the other bits are kept.
  h.SetGeneralPurposeBitFlag(0x0009);
  h.SetIsUTF8(true);
  EXPECT_EQ(h.GetGeneralPurposeBitFlag(), 0x0809);
  h.SetIsUTF8(false);
  EXPECT_EQ(h.GetGeneralPurposeBitFlag(), 0x0009);
  EXPECT_TRUE(h.IsEncrypted());
  EXPECT_EQ(h.GetCompressionRatio(), 0.0);  // no uncompressed size
  // Clearing the flags turns encryption off, so the ratio uses the stored size as it is: 25 of 100
  // bytes left means 75 percent saved.
  h.SetGeneralPurposeBitFlag(0);
  h.SetCompressedSize(25);
  h.SetUncompressedSize(100);
  EXPECT_DOUBLE_EQ(h.GetCompressionRatio(), 75.0);
  h.SetGeneralPurposeBitFlag(1);  // the 12 encryption header bytes do not count
  // 37 less the 12 header bytes is 25 again, so the ratio has to match the unencrypted case above.
  h.SetCompressedSize(37);
  EXPECT_DOUBLE_EQ(h.GetCompressionRatio(), 75.0);
}

TEST(AbZipRecords, HeadersRoundTripAndRejectWrongSignatures) {
  // The signature is set by hand because IsValid and the load below depend on it. The name,
  // comment and extra field all have variable length, so a wrong length for one would shift those
  // read after it.
  TAbZipDirectoryFileHeader cd;
  cd.SetSignature(Ab_ZipCentralDirectorySignature);
  cd.SetVersionMadeBy(0x0314);
  cd.SetCompressionMethod(8);
  cd.SetCRC32(0xDEADBEEF);
  cd.SetFileName("dir/name.txt");
  cd.SetFileComment("note");
  cd.SetRelativeOffset(1234);
  cd.GetExtraField().Put(0x5455, "\x01\x02\x03\x04\x05", 5);
  TMemoryStream m;
  cd.SaveToStream(&m);
  // Four foreign bytes follow the record, so a load that reads too far shows up in the position
  // check below.
  m.WriteBuffer("tail", 4);
  m.SetPosition(0);
  TAbZipDirectoryFileHeader back;
  back.LoadFromStream(&m);
  EXPECT_TRUE(back.IsValid());
  EXPECT_EQ(back.GetFileName(), "dir/name.txt");
  EXPECT_EQ(back.GetFileComment(), "note");
  EXPECT_EQ(back.GetCRC32(), 0xDEADBEEFu);
  EXPECT_EQ(back.GetRelativeOffset(), 1234u);
  EXPECT_TRUE(back.GetExtraField().Has(0x5455));
  EXPECT_EQ(m.GetPosition(), m.GetSize() - 4);  // left at the next record

  m.SetPosition(0);
  TAbZipLocalFileHeader lfh;  // a central record is not a local header
  EXPECT_THROW(lfh.LoadFromStream(&m), EAbZipInvalid);

  // A local header cut inside its fixed part fails on the signature check, not on a read.
  auto cut = MemOf(std::string("PK\x03\x04\x14\x00", 6));
  // The six bytes hold a complete, correct signature, so the load accepts them although the rest
  // of the header is absent. The ten 'x' bytes are also too short, but their signature is wrong,
  // and that is what decides the error: EAbZipInvalid, not EReadError.
  TAbZipLocalFileHeader l2;
  EXPECT_NO_THROW(l2.LoadFromStream(cut.get()));
  auto junk = MemOf(std::string(10, 'x'));
  EXPECT_THROW(l2.LoadFromStream(junk.get()), EAbZipInvalid);
}

TEST(AbZipRecords, Zip64EndRecordReplacesOnlyMarkers) {
  // Three fields hold the marker value for their width (0xFFFF or 0xFFFFFFFF) and three hold real
  // values. The Zip64 record below carries a different number for each, so a field that is
  // replaced or kept by mistake is noticed. One marker is enough for IsZip64.
  TAbZipDirectoryFileFooter f;
  f.SetDiskNumber(0);
  f.SetStartDiskNumber(0xFFFF);
  f.SetEntriesOnDisk(7);
  f.SetTotalEntries(0xFFFF);
  f.SetDirectorySize(100);
  f.SetDirectoryOffset(0xFFFFFFFF);
  EXPECT_TRUE(f.IsZip64());
  std::string z;
  Put32(z, 0x06064B50);
  Put64(z, 44);
  Put16(z, 45);
  Put16(z, 45);
  Put32(z, 5);        // disk: not a marker in the 22 bytes, stays 0
  Put32(z, 3);        // start disk: replaced
  Put64(z, 9);        // entries on disk: stays 7
  Put64(z, 70000);    // total: replaced
  Put64(z, 999);      // size: stays 100
  Put64(z, 1ull << 33);  // offset: replaced
  auto m = MemOf(z);
  f.LoadZip64FromStream(m.get());
  EXPECT_EQ(f.GetDiskNumber(), 0u);
  EXPECT_EQ(f.GetStartDiskNumber(), 3u);
  EXPECT_EQ(f.GetEntriesOnDisk(), 7);
  EXPECT_EQ(f.GetTotalEntries(), 70000);
  EXPECT_EQ(f.GetDirectorySize(), 100);
  EXPECT_EQ(f.GetDirectoryOffset(), int64_t{1} << 33);

  TAbZipDirectoryFileFooter plain;
  // 0xFFFE is the largest 16-bit count that is not a marker.
  plain.SetTotalEntries(0xFFFE);
  EXPECT_FALSE(plain.IsZip64());
  plain.SetEntriesOnDisk(0xFFFF);  // exactly 65,535 entries counts as Zip64
  EXPECT_TRUE(plain.IsZip64());

  // 56 bytes is the full size of the fixed Zip64 end record, so this stream fails on its signature
  // and not on its length.
  auto bad = MemOf(std::string(56, 'z'));
  EXPECT_THROW(plain.LoadZip64FromStream(bad.get()), EAbZipInvalid);
  // The signature is right here, but the 30 bytes end inside the entries-on-disk field, which
  // covers bytes 24 to 31, so the failure is a read error.
  auto shortRec = MemOf(z.substr(0, 30));
  EXPECT_THROW(plain.LoadZip64FromStream(shortRec.get()), EReadError);
}

// ---------------------------------------------------------------------------------------------
// Finding the end record and recognising streams

TEST(AbZipFindEnd, FindsRecordBehindCommentsOfEveryLength) {
  const std::vector<Entry> entries = {{.Name = "a.txt", .Data = "hello"}};
  const std::string plain = Build(entries);
  // Without a comment the end record is the last 22 bytes. A comment is written behind the record,
  // so this position holds for every length tried below.
  const int64_t recordPos = static_cast<int64_t>(plain.size()) - 22;
  // Lengths around every window boundary (512, 1024, ... 65536 with their 22-byte overlaps).
  std::vector<size_t> lengths = {0, 1, 21, 22, 489, 490, 491, 511, 512, 1000, 1514, 1515, 3000,
                                 6000, 12000, 30000, 40000, 65535};
  for (size_t len : lengths) {
    SCOPED_TRACE(testing::Message() << "comment length " << len);
    std::string comment(len, 'c');
    const std::string bytes = Build(entries, {.Comment = comment});
    auto m = MemOf(bytes);
    // The odd starting position shows that the search does not depend on where the stream stands.
    // Afterwards the stream has to stand on the record it found.
    m->SetPosition(3);
    EXPECT_EQ(FindEndOfCentralDirectory(m.get()), recordPos);
    EXPECT_EQ(m->GetPosition(), recordPos);
    Loaded l = Load(bytes);
    EXPECT_EQ(l.Archive->GetZipfileComment(), comment);
    EXPECT_EQ(l.Archive->GetCount(), 1);
  }
}

TEST(AbZipFindEnd, FalseSignatureInCommentHidesItsWindow) {
  const std::vector<Entry> entries = {{.Name = "a.txt", .Data = "hello"}};
  // A false record near the end whose comment length does not fit: its window yields nothing,
  // and the real record lies in an earlier window that does not reach the false one.
  std::string fake;
  // The false record has the full 22 bytes: signature, 16 zero bytes and a comment length of
  // 60000, though only 10 bytes follow it in the archive.
  Put32(fake, 0x06054B50);
  fake += std::string(16, '\0');
  Put16(fake, 60000);
  const std::string comment = std::string(2000, 'x') + fake + std::string(10, 'y');
  const std::string bytes = Build(entries, {.Comment = comment});
  auto m = MemOf(bytes);
  // The real record starts 2054 bytes before the end (22 + 2000 + 22 + 10), the false one only 32
  // bytes before it. That distance puts them in different search windows.
  const int64_t real = static_cast<int64_t>(bytes.size() - comment.size() - 22);
  EXPECT_EQ(FindEndOfCentralDirectory(m.get()), real);

  // The same false record with the real one in the same window, before it: not examined, and
  // no earlier window holds it, so nothing is found.
  const std::string shortComment = std::string(20, 'x') + fake + std::string(10, 'y');
  // Here the real record starts 74 bytes before the end (22 + 20 + 22 + 10), so it shares the last
  // 512 bytes with the false one. The test pins the result -1, so a change to the search that
  // finds the real record will fail here.
  auto m2 = MemOf(Build(entries, {.Comment = shortComment}));
  EXPECT_EQ(FindEndOfCentralDirectory(m2.get()), -1);
}

TEST(AbZipFindEnd, TinyAndForeignStreams) {
  // 21 bytes is one short of the smallest end record, and the 5000 bytes span several windows
  // without holding a signature. Neither the search nor the two probes may throw on such input.
  for (const std::string& s : {std::string(), std::string("PK"), std::string(21, '\0'),
                               std::string(5000, 'q')}) {
    auto m = MemOf(s);
    EXPECT_EQ(FindEndOfCentralDirectory(m.get()), -1);
    EXPECT_EQ(ProbeZip(m.get()), atUnknown);
    EXPECT_EQ(ProbeSelfExtractingZip(m.get()), atUnknown);
  }
}

TEST(AbZipProbe, Table) {
  const std::vector<Entry> entries = {{.Name = "a.txt", .Data = "hello"}};
  // The literal is split after \x7F because E is a hex digit and would otherwise be taken into the
  // escape. The first bytes of a stub decide whether it counts as an executable.
  std::string elf = "\x7F" "ELF" + std::string(200, '\0');
  std::string mz = "MZ" + std::string(100, '\x90');
  // Both probes run on each stream. An archive behind an executable stub is still atZip for
  // ProbeZip, because its end record is found; only ProbeSelfExtractingZip looks for the stub and
  // tells the two apart.
  struct Row {
    const char* Name;
    std::string Bytes;
    TAbArchiveType Zip, SelfExtracting;
  };
  const Row rows[] = {
      {"plain", Build(entries), atZip, atUnknown},
      {"spanned marker", std::string("PK\x07\x08", 4) + "whatever", atSpannedZip, atUnknown},
      {"end record names disk 2", Build(entries, {.DiskNumber = 2}), atSpannedZip, atUnknown},
      {"ELF stub", Build(entries, {.Prefix = elf}), atZip, atSelfExtZip},
      {"MZ stub", Build(entries, {.Prefix = mz}), atZip, atSelfExtZip},
      {"MZ without zip", mz, atUnknown, atUnknown},
      {"gzip data", std::string("\x1F\x8B\x08\x00", 4) + std::string(40, '\0'), atUnknown,
       atUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    auto m = MemOf(r.Bytes);
    // A position other than 0 shows that each probe puts the stream back where it was, so callers
    // can probe in a row without seeking.
    m->SetPosition(1);
    EXPECT_EQ(ProbeZip(m.get()), r.Zip);
    EXPECT_EQ(m->GetPosition(), 1);
    EXPECT_EQ(ProbeSelfExtractingZip(m.get()), r.SelfExtracting);
    EXPECT_EQ(m->GetPosition(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Items

TEST(AbZipItemNames, ChoosesNameByFlagRecordsAndCodePage) {
  CodePages cp(1252, 437);
  const std::string u8 = "\xC3\xBC" "ber.txt";  // "über.txt" in UTF-8
  // Builds a Unicode path record: version byte 1, the CRC of the stored name, then the UTF-8 name.
  // The CRC ties the record to the name it was made for; flipping its lowest bit makes the record
  // look left over from another name, and the loader must then ignore it.
  auto unicodePath = [](const std::string& stored, const std::string& utf8, bool goodCrc) {
    std::string d = "\x01";
    Put32(d, goodCrc ? CrcOf(stored) : CrcOf(stored) ^ 1);
    return Extra(0x7075, d + utf8);
  };
  // Builds a UTF-16 name record: a leading marker, the name's length, then each unit as two bytes,
  // low byte first. The length counts units, not bytes: the five-unit name used below is stored as
  // 5 followed by 10 bytes.
  auto xceed = [](const std::u16string& name) {
    std::string d;
    Put32(d, 0x5843554E);
    Put32(d, static_cast<uint32_t>(name.size()));
    for (char16_t c : name) Put16(d, c);
    return Extra(0x554E, d);
  };
  struct Row {
    const char* Case;
    Entry E;
    std::u16string Expected;
  };
  // The high byte of MadeBy names the host: 0 for DOS, 3 for Unix, which is also the builder's
  // default. It decides how the same bytes are read: 0xE9 becomes Theta for a DOS entry and
  // e-acute for a Unix one. Where the CRC is wrong, the name falls back to the code page, so 0x81
  // is read as u-umlaut from page 437.
  const Row rows[] = {
      {"flag bit 11", {.Name = u8, .Flags = 0x0800}, u"\u00FCber.txt"},
      {"valid UTF-8 without flag", {.Name = u8}, u"\u00FCber.txt"},
      {"ASCII", {.Name = "plain/ascii.txt", .MadeBy = 0x0014}, u"plain/ascii.txt"},
      {"DOS name in OEM code page", {.Name = "\x81" "ber.txt", .MadeBy = 0x0014},
       u"\u00FCber.txt"},
      {"DOS name that is also valid ANSI", {.Name = "caf\xE9", .MadeBy = 0x0014},
       u"caf\u0398"},  // 0xE9 is Theta in CP437, e-acute in CP1252
      {"Unix name that is not OEM-like", {.Name = "caf\xE9", .MadeBy = 0x0314}, u"caf\u00E9"},
      {"Unicode path record",
       {.Name = "x\x81.txt", .MadeBy = 0x0014,
        .CentralExtra = unicodePath("x\x81.txt", "\xE2\x82\xAC.txt", true)},
       u"\u20AC.txt"},
      {"Unicode path record with wrong CRC ignored",
       {.Name = "x\x81.txt", .MadeBy = 0x0014,
        .CentralExtra = unicodePath("x\x81.txt", "\xE2\x82\xAC.txt", false)},
       u"x\u00FC.txt"},
      {"UTF-16 name record", {.Name = "?.txt", .MadeBy = 0x0014, .CentralExtra = xceed(u"\u0416.txt")},
       u"\u0416.txt"},
  };
  // All cases share one archive, and items come back in directory order, so item i belongs to row
  // i. The count is asserted first because the loop indexes by row. The raw name must stay the
  // stored bytes whichever source the decoded name came from.
  std::vector<Entry> entries;
  for (const Row& r : rows) entries.push_back(r.E);
  Loaded l = Load(Build(entries));
  ASSERT_EQ(l.Archive->GetCount(), static_cast<int32_t>(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].Case);
    EXPECT_EQ(l.Item(static_cast<int>(i))->GetFileName(), rows[i].Expected);
    EXPECT_EQ(l.Item(static_cast<int>(i))->GetRawFileName(), rows[i].E.Name);
  }
}

TEST(AbZipItemNames, SameCodePagesUseAnsi) {
  // Byte 0xC6 is U+0416 in code page 1251. The entry is marked as DOS, but with both pages equal
  // there is only one reading of the byte.
  CodePages cp(1251, 1251);
  Loaded l = Load(Build({{.Name = "\xC6.txt", .MadeBy = 0x0014}}));
  EXPECT_EQ(l.Item(0)->GetFileName(), u"\u0416.txt");
}

TEST(AbZipItem, DirectoriesAttributesAndDiskName) {
  // For DOS entries the expected native attributes are the external value itself, and a trailing
  // slash makes a directory without adding 0x10. For Unix entries the mode sits in the upper 16
  // bits: 0x81A4 is a regular file 0644 and gives 0, while 0x8124 is 0444, lacks the owner's write
  // bit and gives faReadOnly. An empty name has no last character to test and must count as a
  // file.
  struct Row {
    const char* Case;
    std::string Name;
    uint16_t MadeBy;
    uint32_t External;
    bool IsDir;
    int32_t Native;
  };
  const Row rows[] = {
      {"trailing slash, no attribute", "d/", 0x0014, 0, true, 0},
      {"trailing backslash", "d\\", 0x0014, 0, true, 0},
      {"attribute 0x10 without slash", "d", 0x0014, 0x10, true, 0x10},
      {"DOS read-only file", "f.txt", 0x0014, 0x21, false, 0x21},
      {"Unix file 0644", "f.txt", 0x031E, 0x81A40000, false, 0},
      {"Unix file 0444", "f.txt", 0x031E, 0x81240000, false, faReadOnly},
      {"Unix directory", "d/", 0x031E, 0x41ED0010, true, faDirectory},
      {"empty name", "", 0x0014, 0, false, 0},
  };
  std::vector<Entry> entries;
  for (const Row& r : rows) entries.push_back({.Name = r.Name, .MadeBy = r.MadeBy, .External = r.External});
  Loaded l = Load(Build(entries));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].Case);
    TAbZipItem* it = l.Item(static_cast<int>(i));
    EXPECT_EQ(it->GetIsDirectory(), rows[i].IsDir);
    EXPECT_EQ(it->GetNativeFileAttributes(), rows[i].Native);
    EXPECT_EQ(it->GetAction(), aaNone);
  }
  Loaded l2 = Load(Build({{.Name = "a/b/c.txt"}}));
  EXPECT_EQ(l2.Item(0)->GetDiskFileName(), u"a/b/c.txt");  // '\' becomes PathDelim on Linux
}

TEST(AbZipItem, Zip64SizesAreTakenInOrder) {
  // A Zip64 extra record has no tags for its values. It holds only those whose central fields are
  // markers, in a fixed order, so the reader must check the markers to know what the next 8 bytes
  // mean.
  std::string sizes;
  Put64(sizes, 5);   // uncompressed first
  Put64(sizes, 5);   // then compressed
  std::string offsetOnly;
  Put64(offsetOnly, 0);  // only the offset is a marker: the first 8 bytes are the offset
  Entry a{.Name = "a", .Data = "hello", .CentralExtra = Extra(1, sizes), .CentralSizesAsMarkers = true};
  Entry b{.Name = "b", .Data = "hello", .CentralExtra = Extra(1, offsetOnly), .CentralOffsetAsMarker = true};
  Loaded l = Load(Build({a, b}));
  EXPECT_EQ(l.Item(0)->GetUncompressedSize(), 5);
  EXPECT_EQ(l.Item(0)->GetCompressedSize(), 5);
  // The second entry really starts at 36 (30 header bytes, 1 for the name, 5 of data). Getting 0
  // therefore proves that the offset came from the extra record.
  EXPECT_EQ(l.Item(1)->GetRelativeOffset(), 0);
  EXPECT_EQ(l.Item(1)->GetUncompressedSize(), 5);

  // Distinct values show the order.
  std::string distinct;
  Put64(distinct, 1000);
  Put64(distinct, 10);
  // The entry has no data at all, yet 1000 and 10 are accepted: loading the directory does not
  // compare the sizes with the stored data.
  Entry c{.Name = "c", .CentralExtra = Extra(1, distinct), .CentralSizesAsMarkers = true};
  Loaded l3 = Load(Build({c}));
  EXPECT_EQ(l3.Item(0)->GetUncompressedSize(), 1000);
  EXPECT_EQ(l3.Item(0)->GetCompressedSize(), 10);

  // A record too short for what the markers ask for is a read error.
  Entry d{.Name = "d", .CentralExtra = Extra(1, std::string(8, '\0')), .CentralSizesAsMarkers = true};
  EXPECT_THROW(Load(Build({d})), EReadError);
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(AbZipLoad, EmptyStreamLoadsWithoutProgress) {
  // Zero bytes count as a new, empty archive and not as a damaged one: there is no end record to
  // find, and still nothing is raised.
  auto m = MemOf("");
  TAbZipArchive a(m.get(), u"empty.zip");
  int calls = 0;
  a.SetOnArchiveProgress([&](TObject*, uint8_t, bool&) { ++calls; });
  a.Load();
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(a.GetStatus(), asIdle);
}

// Ten entries make each one worth 10 percent. The tenth reports 100, and the end of the load
// reports 100 once more, hence the doubled last value.
TEST(AbZipLoad, ProgressPerEntryThenHundred) {
  std::vector<Entry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back({.Name = "f" + std::to_string(i), .Data = "x"});
  auto m = MemOf(Build(entries));
  TAbZipArchive a(m.get(), u"ten.zip");
  std::vector<int> seen;
  a.SetOnArchiveProgress([&](TObject* Sender, uint8_t p, bool&) {
    EXPECT_EQ(Sender, &a);
    seen.push_back(p);
  });
  a.Load();
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100}));
  // All ones stands for "no stub", so the value must not be used as a size without this check.
  EXPECT_EQ(a.GetStubSize(), 0xFFFFFFFFu);
  EXPECT_FALSE(a.GetSpanned());
}

TEST(AbZipLoad, LoadingAgainStartsAfresh) {
  auto m = MemOf(Build({{.Name = "a"}, {.Name = "b"}}));
  TAbZipArchive a(m.get(), u"twice.zip");
  a.Load();
  // If the second load kept the items of the first, the count would be 4.
  a.Load();
  EXPECT_EQ(a.GetCount(), 2);
}

TEST(AbZipLoad, AbortFromProgressInvalidatesArchive) {
  auto m = MemOf(Build({{.Name = "a"}, {.Name = "b"}, {.Name = "c"}}));
  TAbZipArchive a(m.get(), u"abort.zip");
  // The handler asks to stop at its first call. An item is added before its progress is reported,
  // so one of the three is in the list when EAbUserAbort leaves Load, and the asInvalid status
  // marks that list as incomplete.
  a.SetOnArchiveProgress([](TObject*, uint8_t, bool& Abort) { Abort = true; });
  EXPECT_THROW(a.Load(), EAbUserAbort);
  EXPECT_EQ(a.GetStatus(), asInvalid);
  EXPECT_EQ(a.GetCount(), 1);
}

TEST(AbZipLoad, StubSizeAndPrefixShift) {
  // The stub is 4 + 396 = 400 bytes, the size expected below.
  const std::string stub = "\x7F" "ELF" + std::string(396, '\x01');
  const std::vector<Entry> entries = {{.Name = "a.txt", .Data = "AAA"}, {.Name = "b.txt", .Data = "BB"}};
  Loaded adjusted = Load(Build(entries, {.Prefix = stub}));
  EXPECT_TRUE(adjusted.Archive->GetIsExecutable());
  EXPECT_EQ(adjusted.Archive->GetStubSize(), 400u);
  // Joined without adjusting the offsets: the directory is found where the end records say it
  // ends, and every offset moves by the prefix.
  Loaded joined = Load(Build(entries, {.Prefix = stub, .AdjustOffsets = false}));
  EXPECT_EQ(joined.Archive->GetStubSize(), 400u);
  // The second entry lies at 438 in the file: 400 for the stub, then 30 + 5 + 3 for the first
  // entry. The joined archive stores 38, and the loader has to add the 400 it works out from where
  // the directory really is.
  EXPECT_EQ(joined.Item(1)->GetRelativeOffset(), adjusted.Item(1)->GetRelativeOffset());
  // The same with Zip64 end records, whose locator then misses its record too.
  Loaded joined64 = Load(Build(entries, {.Prefix = stub, .AdjustOffsets = false, .Zip64End = true}));
  EXPECT_EQ(joined64.Item(1)->GetRelativeOffset(), adjusted.Item(1)->GetRelativeOffset());
  EXPECT_EQ(joined64.Archive->GetCount(), 2);
  Loaded junk = Load(Build(entries, {.Prefix = "garbage before", .AdjustOffsets = false}));
  // The prefix has 14 characters and the stored offset is 0. The shift applies to any prefix,
  // while a stub size is given only for an executable one.
  EXPECT_EQ(junk.Item(0)->GetRelativeOffset(), 14);
  EXPECT_EQ(junk.Archive->GetStubSize(), 0xFFFFFFFFu);  // not an executable
}

TEST(AbZipLoad, Zip64EndRecordsAndExactly65535Entries) {
  const std::vector<Entry> entries = {{.Name = "a.txt", .Data = "AAA"}, {.Name = "b.txt", .Data = "BB"}};
  // With Zip64End the 22-byte record holds only markers for counts, size and offset, so the count
  // of 2 can come only from the Zip64 record.
  Loaded l = Load(Build(entries, {.Zip64End = true}));
  EXPECT_EQ(l.Archive->GetCount(), 2);
  EXPECT_EQ(l.Archive->GetInfo().GetTotalEntries(), 2);
  EXPECT_FALSE(l.Archive->GetSpanned());

  // Writers store exactly 65,535 entries in the plain record without Zip64 records.
  std::vector<Entry> many(65535);
  // Each name is its own index, so the last item's name shows that the whole directory was read in
  // order.
  for (size_t i = 0; i < many.size(); ++i) many[i].Name = std::to_string(i);
  Loaded big = Load(Build(many));
  // The count equals the marker, so IsZip64 says true even though no Zip64 record exists. The
  // loader must then fall back to the plain record and take 65,535 as a real count.
  EXPECT_TRUE(big.Archive->GetInfo().IsZip64());
  EXPECT_EQ(big.Archive->GetCount(), 65535);
  EXPECT_EQ(big.Item(65534)->GetFileName(), u"65534");

  // Writers without Zip64 store the count modulo 65,536: 65,537 entries say 1.
  many.resize(65537);
  many[65535].Name = "65535";
  many[65536].Name = "65536";
  // 65,537 modulo 65,536 is 1. The loader reads on past the stated count when the number of
  // records in the directory differs from it by a multiple of 65,536; in the next case 3 records
  // against a count of 2 differ by 1, so the third is left out.
  Loaded wrapped = Load(Build(many, {.TotalEntriesOverride = 1}));
  EXPECT_EQ(wrapped.Archive->GetCount(), 65537);
  EXPECT_EQ(wrapped.Item(65536)->GetFileName(), u"65536");
  // A count that is short by anything else keeps to the count.
  Loaded shortCount = Load(Build({{.Name = "a"}, {.Name = "b"}, {.Name = "c"}}, {.TotalEntriesOverride = 2}));
  EXPECT_EQ(shortCount.Archive->GetCount(), 2);
}

TEST(AbZipLoad, DamagedDirectoriesFailCleanly) {
  const std::vector<Entry> entries = {{.Name = "a.txt", .Data = "AAA"}, {.Name = "b.txt", .Data = "BB"}};
  const std::string good = Build(entries);
  // Every cut of the archive either loads or raises one of our errors; none crashes or hangs.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    auto m = MemOf(good.substr(0, n));
    TAbZipArchive a(m.get(), u"cut.zip");
    try {
      a.Load();
    } catch (const Exception&) {
    }
  }
  // Without its last byte the end record is 21 bytes long and can no longer be found. The next
  // line keeps the record whole but claims 60000 entries in a directory that holds two.
  EXPECT_THROW(Load(good.substr(0, good.size() - 1)), EAbZipInvalid);
  EXPECT_THROW(Load(Build(entries, {.TotalEntriesOverride = 60000})), EAbZipInvalid);

  std::string corrupt = good;
  // Changes the K in the first central record's signature. The end record stays intact, so the
  // archive is recognised and fails only while its directory is read.
  corrupt[corrupt.find("PK\x01\x02") + 1] = 'X';
  auto m = MemOf(corrupt);
  TAbZipArchive a(m.get(), u"bad.zip");
  EXPECT_THROW(a.Load(), EAbZipInvalid);

  // Claims Zip64 with 32-bit markers but has no locator anywhere.
  std::string noLocator = good;
  const size_t eocd = noLocator.rfind("PK\x05\x06");
  // Bytes 12 to 19 of the end record are the directory's size and offset, four bytes each. Setting
  // them to all ones turns both into Zip64 markers.
  for (int i = 12; i < 20; ++i) noLocator[eocd + i] = '\xFF';
  EXPECT_THROW(Load(noLocator), EAbZipInvalid);
}

// A directory of many blocks, read through the loader's buffer: records of every length lie
// across block ends, and damage far into the directory is found as near its start.
TEST(AbZipLoad, LargeDirectoryAcrossReadBlocks) {
  std::vector<Entry> entries;
  // The remainders by 37, 300, 5, 200 and 90 give names, data, extras and comments that change
  // length out of step with each other, so records meet the block ends at many different places.
  for (int i = 0; i < 3000; ++i) {
    Entry e{.Name = "d" + std::to_string(i % 37) + "/" + std::string(static_cast<size_t>(i % 300), 'n') +
                    std::to_string(i),
            .Data = std::string(static_cast<size_t>(i % 5), 'x')};
    if (i % 3 == 0) e.CentralExtra = Extra(0xCAFE, std::string(static_cast<size_t>(i % 200), 'e'));
    if (i % 7 == 0) e.Comment = std::string(static_cast<size_t>(i % 90), 'c');
    entries.push_back(std::move(e));
  }
  const std::string good = Build(entries);
  ASSERT_GT(good.size(), 4u * 65536);
  Loaded l = Load(good);
  ASSERT_EQ(l.Archive->GetCount(), 3000);
  // Follows where each local entry must start. The entries have no local extra, so header, name
  // and data are all that lies between two offsets; the central extras and comments do not count.
  int64_t offset = 0;
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    const Entry& e = entries[static_cast<size_t>(i)];
    const TAbZipItem* it = l.Item(i);
    EXPECT_EQ(it->GetRawFileName(), e.Name);
    EXPECT_EQ(it->GetFileComment(), e.Comment);
    EXPECT_EQ(it->GetExtraField().GetBuffer().size(), e.CentralExtra.size());
    EXPECT_EQ(it->GetUncompressedSize(), static_cast<int64_t>(e.Data.size()));
    EXPECT_EQ(it->GetRelativeOffset(), offset);
    offset += Ab_ZipLocalHeaderSize + static_cast<int64_t>(e.Name.size() + e.Data.size());
  }
  // After loading, the stream reads on where the directory ended: at the end record.
  uint8_t sig[4];
  // The loader reads ahead in blocks, so the stream would stand too far on unless the loader sets
  // it back to the end of the directory.
  l.Stream->ReadBuffer(sig, 4);
  EXPECT_EQ(Le32(sig), Ab_ZipEndCentralDirectorySignature);

  const size_t lastRecord = good.rfind(std::string("PK\x01\x02", 4));
  struct Row {
    const char* Name;
    size_t At;  // where a byte is changed
    char To;
    // Byte 31 of a central record is the high byte of its extra length. Setting it to 0x7F makes
    // the last record claim at least 32,512 extra bytes, far more than the archive has left. Its
    // signature is still right, so the failure is a read error.
    bool ReadError;  // EReadError rather than EAbZipInvalid
  } rows[] = {
      {"signature of a record in the third block", good.find(std::string("PK\x01\x02", 4), 3 * 65536) + 1, 'X', false},
      {"signature of the last record", lastRecord + 1, 'X', false},
      {"last record's extra runs past the end", lastRecord + 31, '\x7F', true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    std::string bad = good;
    bad[r.At] = r.To;
    if (r.ReadError)
      EXPECT_THROW(Load(bad), EReadError);
    else
      EXPECT_THROW(Load(bad), EAbZipInvalid);
  }
}

TEST(AbZipLoad, HelpersMissingRaiseNoExtraction) {
  Loaded l = Load(Build({{.Name = "a", .Data = "x"}}));
  TMemoryStream out;
  int32_t code = 0;
  // No extraction or test helper is set on this archive. ExtractToStream turns the resulting error
  // into this event, so the code is the only sign of failure; TestTaggedItems lets the exception
  // out.
  l.Archive->SetOnProcessItemFailure(
      [&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int32_t Code) { code = Code; });
  l.Archive->ExtractToStream(u"a", &out);  // guarded: reported, not raised
  EXPECT_EQ(code, AbNoExtractionMethod);
  // TestTaggedItems works on tagged items, so one has to be tagged for the missing helper to
  // matter.
  l.Archive->TagItems(u"*");
  EXPECT_THROW(l.Archive->TestTaggedItems(), EAbZipNoExtraction);
}

TEST(AbZipLoad, SpannedSetOnBorrowedStreamIsRefused) {
  // A disk number other than 0 means that the set has further disks. An archive on a stream it was
  // given cannot move on to them, so Load refuses at once.
  auto m = MemOf(Build({{.Name = "a", .Data = "x"}}, {.DiskNumber = 1}));
  TAbZipArchive a(m.get(), u"piece.zip");
  EXPECT_THROW(a.Load(), EAbZipBadSpanStream);
}

TEST(AbZipArchive, DefaultsAndDiskPrompts) {
  auto m = MemOf("");
  TAbZipArchive a(m.get(), u"x.zip");
  EXPECT_TRUE(a.GetSupportsEmptyFolders());
  EXPECT_EQ(a.GetPasswordRetries(), 3);
  EXPECT_TRUE(a.GetStoreOptions().Contains(soStripDrive));

  std::vector<std::pair<UnicodeString, UnicodeString>> prompts;
  // The hook reads answer by reference, so changing the variable changes the reply to the next
  // prompt: false sets Abort, true clears it.
  bool answer = false;
  SetDiskPromptHook([&](const UnicodeString& Caption, const UnicodeString& Text) {
    prompts.emplace_back(Caption, Text);
    return answer;
  });
  bool abort = false;
  a.DoRequestLastDisk(abort);
  EXPECT_TRUE(abort);
  answer = true;
  a.DoRequestNthDisk(&a, 3, abort);
  EXPECT_FALSE(abort);
  // The hook is set globally and refers to locals of this test, so it has to be removed before
  // they go out of scope.
  SetDiskPromptHook(nullptr);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].first, u"Insert floppy");
  EXPECT_EQ(prompts[0].second, u"Insert the last disk in the spanned disk set");
  EXPECT_EQ(prompts[1].second, u"Insert disk number 3 of the spanned disk set");

  int asked = -1;
  // With a handler set, the request goes to it and its Abort value is passed back. The prompt hook
  // is already gone at this point, so the answer can only come from the handler.
  a.SetOnRequestNthDisk([&](TObject*, uint8_t Disk, bool& Abort) {
    asked = Disk;
    Abort = true;
  });
  a.DoRequestNthDisk(&a, 2, abort);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(abort);
}
