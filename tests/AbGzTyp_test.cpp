// Gzip members and the gzip archive: header fields, recognition, both views over files made by
// gzip, pigz, Python and tar, several members, trailer checks and what failures leave behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstring>

#include "AbBitBkt.h"
#include "AbGzTyp.h"
#include "AbUtils.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Builds gzip members in memory or with command-line tools, reads them back through the item, the
// stream helper and the archive, and compares names, sizes, CRCs and content with what went in.
// TMember supplies exact bytes, TBytesStream and TTrickleStream serve them as a stream, and Open
// loads a file from disk as an archive. Failures arrive by two routes: direct calls such as
// TestItemAt throw, while ExtractFiles reports to the handler that Watch installs. The view
// settings, temp directory and progress handler have to be in place before Load, because loading
// already reads the file.
std::string Bytes(const std::vector<uint8_t>& V) { return std::string(V.begin(), V.end()); }

// Raw deflate of Data by zlib.
std::string RawDeflate(const std::string& Data, int Level = 6) {
  // Negative window bits make zlib emit bare deflate data with no zlib header or checksum, which
  // is what a gzip member carries between its header and trailer.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole input is compressed by one deflate call, and Z_FINISH gives Z_STREAM_END only if the
  // output fits. The buffer is therefore sized from deflateBound and cut to total_out afterwards.
  std::string out(deflateBound(&z, Data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  z.avail_in = static_cast<uInt>(Data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Appends the low byte first, as gzip stores its numbers: 1600000000 is 0x5F5E1000 and goes out as
// 00 10 5E 5F.
void PutLE32(std::string& S, uint32_t V) {
  for (int i = 0; i < 4; ++i) S.push_back(static_cast<char>(V >> (8 * i)));
}

// One member built field by field, for the header cases no tool writes on request.
struct TMember {
  std::string Content;
  uint8_t Flags = 0;
  std::string Name, Comment, Extra;
  uint32_t MTime = 0;
  uint8_t OS = 3;
  uint8_t Method = 8;
  // Writes the ten fixed header bytes, then the optional fields in the order the format fixes:
  // extra, name, comment, header CRC. Flags alone decides what is written, so a Name set without
  // AB_GZ_FLAG_FNAME leaves no trace. The deflate data follows, then the CRC and size of the
  // uncompressed content.
  std::string Build() const {
    std::string s = {'\x1f', '\x8b', static_cast<char>(Method), static_cast<char>(Flags)};
    PutLE32(s, MTime);
    s.push_back('\0');
    s.push_back(static_cast<char>(OS));
    // The extra field is preceded by its 16-bit length, low byte first, so seven bytes of Extra
    // are announced as 07 00.
    if (Flags & AB_GZ_FLAG_FEXTRA) {
      s.push_back(static_cast<char>(Extra.size()));
      s.push_back(static_cast<char>(Extra.size() >> 8));
      s += Extra;
    }
    if (Flags & AB_GZ_FLAG_FNAME) s += Name + '\0';
    if (Flags & AB_GZ_FLAG_FCOMMENT) s += Comment + '\0';
    // This has to stay the last header field: it is the low 16 bits of the CRC-32 over every
    // header byte before it, optional fields included.
    if (Flags & AB_GZ_FLAG_FHCRC) {
      const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
      s.push_back(static_cast<char>(crc));
      s.push_back(static_cast<char>(crc >> 8));
    }
    s += RawDeflate(Content);
    PutLE32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Content.data()),
                                           static_cast<uInt>(Content.size()))));
    PutLE32(s, static_cast<uint32_t>(Content.size()));
    return s;
  }
};

// Writing leaves the position at the end, so the constructor rewinds and a reader starts at the
// first byte. An empty string skips the write and gives an empty stream.
struct TBytesStream : TMemoryStream {
  explicit TBytesStream(const std::string& S) {
    if (!S.empty()) WriteBuffer(S.data(), static_cast<int32_t>(S.size()));
    SetPosition(0);
  }
};

// A source that hands out at most Step bytes per Read.
struct TTrickleStream : TBytesStream {
  TTrickleStream(const std::string& S, int32_t Step) : TBytesStream(S), FStep(Step) {}
  // Reads come back short although more data follows, so a reader has to loop until it has what it
  // asked for and must not take a short count for the end.
  int32_t Read(void* Buffer, int32_t Count) override {
    return TMemoryStream::Read(Buffer, std::min(Count, FStep));
  }
  int32_t FStep;
};

// Opens the protected operations the archive loop normally calls.
class TTestableGzip : public TAbGzipArchive {
public:
  using TAbGzipArchive::TAbGzipArchive;
  using TAbGzipArchive::ExtractItemAt;
  using TAbGzipArchive::ExtractItemToStreamAt;
  using TAbGzipArchive::TestItemAt;
};

// IsTar and AutoHandle together choose the view: with both true the items are the tar's entries,
// otherwise the archive shows one item for the gzip content. Both are set before Load, which acts
// on them. An empty Out leaves the base directory alone, for tests that extract to a stream or an
// explicit path.
std::unique_ptr<TTestableGzip> Open(const std::string& Path, bool IsTar, bool AutoHandle,
                                    const std::string& Out = "") {
  auto a = std::make_unique<TTestableGzip>(UTF8ToUnicode(Path), fmOpenRead | fmShareDenyNone);
  a->SetIsGzippedTar(IsTar);
  a->SetTarAutoHandle(AutoHandle);
  if (!Out.empty()) a->SetBaseDirectory(UTF8ToUnicode(Out));
  a->SetExtractOptions({eoCreateDirs, eoRestorePath});
  a->Load();
  return a;
}

struct Failure {
  int Count = 0;
  TAbErrorClass Class = ecOther;
  int32_t Code = -1;
};
// The handler keeps a reference to F, so F has to live as long as A may still report failures.
// Count adds up over all calls, while Class and Code hold the latest failure only.
void Watch(TAbArchive& A, Failure& F) {
  A.SetOnProcessItemFailure([&F](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass C, int32_t Code) {
    ++F.Count;
    F.Class = C;
    F.Code = Code;
  });
}

// ---------------------------------------------------------------------------------------------
// Header and item

TEST(AbGzTyp, HeaderFieldsAreRead) {
  TMember m;
  m.Content = "hello gzip\n";
  m.Flags = AB_GZ_FLAG_FHCRC | AB_GZ_FLAG_FNAME | AB_GZ_FLAG_FCOMMENT | AB_GZ_FLAG_FEXTRA | AB_GZ_FLAG_FTEXT;
  m.Name = "dir/a.txt";
  m.Comment = "a comment";
  // One subfield: the two ID bytes, a little-endian length of 3, then the data. The explicit
  // length 7 is needed because the literal contains a zero byte that would otherwise end the
  // string.
  m.Extra = std::string("AP\x03\x00xyz", 7);
  m.MTime = 1600000000;
  m.OS = 11;
  std::string bytes = m.Build();
  TBytesStream s(bytes);
  TAbGzipItem item;
  item.ReadGzHeader(&s);
  EXPECT_EQ(item.GetFileName(), u"dir/a.txt");
  EXPECT_EQ(item.GetDiskFileName().find(u'\\'), UnicodeString::npos);
  EXPECT_EQ(item.GetRawFileName(), "dir/a.txt");
  EXPECT_EQ(item.GetFileComment(), "a comment");
  EXPECT_TRUE(item.HasExtraField() && item.HasFileName() && item.HasFileComment() && item.GetIsText());
  EXPECT_EQ(item.GetFileSystem(), osNTFS);
  const uint8_t* data;
  uint16_t size;
  ASSERT_TRUE(item.GetExtraField()->Get(TAbGzExtraFieldSubID{'A', 'P'}, data, size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "xyz");
  // The stream stands at the deflate data, after the skipped header CRC.
  size_t dataStart = bytes.size() - RawDeflate(m.Content).size() - 8;
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(dataStart));
  // The compressed size is what remains between the end of the header and the 8-byte trailer.
  EXPECT_EQ(item.GetCompressedSize(), static_cast<int64_t>(bytes.size() - dataStart - 8));
  EXPECT_EQ(UnixTimeToLocal(1600000000), item.GetLastModTimeAsDateTime());
  // AP is the only subfield, so deleting it empties the extra field, and the item must then stop
  // reporting one.
  item.GetExtraField()->Delete(TAbGzExtraFieldSubID{'A', 'P'});
  EXPECT_FALSE(item.HasExtraField());
}

// A member without a stored name is shown as "unknown", and so is one whose name flag is set but
// whose name is empty. Stored bytes that form UTF-8 are decoded as such.
TEST(AbGzTyp, NamesAndSystems) {
  struct Row {
    const char* Name;
    uint8_t Flags;
    std::string Stored;
    UnicodeString Expect;
  } rows[] = {
      {"no FNAME", 0, "", u"unknown"},
      {"empty FNAME", AB_GZ_FLAG_FNAME, "", u"unknown"},
      {"UTF-8", AB_GZ_FLAG_FNAME, "na\xc3\xafve.txt", u"na\u00efve.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TMember m;
    m.Content = "x";
    m.Flags = r.Flags;
    m.Name = r.Stored;
    TBytesStream s(m.Build());
    TAbGzipItem item;
    item.ReadGzHeader(&s);
    EXPECT_EQ(item.GetFileName(), r.Expect);
    EXPECT_EQ(item.GetDiskFileName(), r.Expect);
  }
  TAbGzipItem item;
  item.SetFileName(u"\u00e9t\u00e9.txt");
  // Names set through the item are stored as UTF-8, so each accented letter takes two bytes.
  EXPECT_EQ(item.GetRawFileName(), "\xc3\xa9t\xc3\xa9.txt");
  EXPECT_TRUE(item.HasFileName());
  // Setting an empty name removes the field altogether instead of storing a lone zero byte.
  item.SetFileName(u"");
  EXPECT_FALSE(item.HasFileName());

  // Code 255 is the format's own value for an unknown system, while 30 stands for codes without a
  // meaning. The two map to different results.
  for (auto [os, expect] : {std::pair<uint8_t, TAbGzFileSystem>{0, osFat}, {3, osUnix}, {18, osTHEOS},
                            {255, osUnknown}, {30, osUndefined}}) {
    TMember m;
    m.OS = os;
    TBytesStream s(m.Build());
    TAbGzipItem it;
    it.ReadGzHeader(&s);
    EXPECT_EQ(it.GetFileSystem(), expect) << int(os);
  }
  // The mapping also works backwards: osUnknown is written to the header as 255.
  item.SetFileSystem(osUnknown);
  EXPECT_EQ(item.GetGZHeader().OS, 255);
}

TEST(AbGzTyp, BadMagicChangesNothingElse) {
  // The two signature bytes are right here, but the method byte is 9 instead of 8. The flags
  // announce a name that really follows, so a reader that went on past the fixed header would
  // replace "before" with "name". The length 15 covers the ten header bytes and the name with its
  // zero.
  TBytesStream s(std::string("\x1f\x8b\x09\x08\0\0\0\0\0\x03name\0", 15));
  TAbGzipItem item;
  item.SetFileName(u"before");
  item.ReadGzHeader(&s);
  EXPECT_FALSE(CheckGzHeader(item.GetGZHeader()));
  EXPECT_EQ(item.GetFileName(), u"before");
}

TEST(AbGzTyp, DosDateAndTimeFollowModTime) {
  TAbGzipItem item;
  item.SetLastModTimeAsDateTime(EncodeDate(2021, 6, 15) + EncodeTime(13, 45, 30, 0));
  // DOS dates hold the year since 1980 from bit 9, the month from bit 5 and the day below: 41, 6
  // and 15 give 21199.
  EXPECT_EQ(item.GetLastModFileDate(), ((2021 - 1980) << 9) | (6 << 5) | 15);
  // DOS times count seconds in steps of two, so 30 seconds are stored as 15.
  EXPECT_EQ(item.GetLastModFileTime(), (13 << 11) | (45 << 5) | 15);
  // Setting the date must leave the time of day as it was, and setting the time below must leave
  // the new date. The stored 2 in the seconds field reads back as 4 seconds.
  item.SetLastModFileDate(static_cast<uint16_t>(((2010 - 1980) << 9) | (2 << 5) | 3));
  EXPECT_EQ(item.GetLastModTimeAsDateTime(), EncodeDate(2010, 2, 3) + EncodeTime(13, 45, 30, 0));
  item.SetLastModFileTime(static_cast<uint16_t>((8 << 11) | (5 << 5) | 2));
  EXPECT_EQ(item.GetLastModTimeAsDateTime(), EncodeDate(2010, 2, 3) + EncodeTime(8, 5, 4, 0));
  EXPECT_EQ(item.GetExternalFileAttributes(), 0u);
}

TEST(AbGzTyp, ZeroTerminatedTextStopsAfterTheZero) {
  std::string big(5000, 'n');
  TBytesStream s(big + std::string("\0rest", 5));
  EXPECT_EQ(ReadZeroTerminated(&s), big);
  // The position is 5000 characters plus the zero. The reader may not swallow bytes beyond it,
  // since the next header field or the deflate data begins there.
  EXPECT_EQ(s.GetPosition(), 5001);
  // The end of the stream also ends the text, without an exception.
  TBytesStream unterminated("abc");
  EXPECT_EQ(ReadZeroTerminated(&unterminated), "abc");
}

// ---------------------------------------------------------------------------------------------
// Recognition and the helper

TEST(AbGzTyp, ProbeGzip) {
  TempDir dir;
  MakeDirs(dir / "src");
  WriteFileString(dir / "src/f.txt", SampleText(3000));
  RunOk("tar -cf t.tar -C src f.txt && gzip -k t.tar && gzip -c src/f.txt > f.gz", dir.Path());
  std::string tar = ReadFileString(dir / "t.tar");
  TMember first, second;
  // The cut after 100 bytes falls inside the first 512-byte tar header. Neither member holds a
  // whole header, so the tar is recognised only if probing carries on into the second member.
  first.Content = tar.substr(0, 100);
  second.Content = tar.substr(100);
  struct Row {
    const char* Name;
    std::string Bytes;
    TAbArchiveType Expect;
  } rows[] = {
      {"gzipped tar", ReadFileString(dir / "t.tar.gz"), atGzippedTar},
      {"gzipped text", ReadFileString(dir / "f.gz"), atGzip},
      {"method 9", std::string("\x1f\x8b\x09\0\0\0\0\0\0\x03", 10) + RawDeflate("x"), atUnknown},
      {"not gzip", "PK\x03\x04 something", atUnknown},
      {"tar split over two members", first.Build() + second.Build(), atGzippedTar},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TBytesStream s(r.Bytes);
    // Starting at 3 shows two things: the probe examines the stream from its beginning wherever it
    // stands, and it puts the position back afterwards.
    s.SetPosition(3);
    EXPECT_EQ(ProbeGzip(&s), r.Expect);
    EXPECT_EQ(s.GetPosition(), 3);
  }
  TMemoryStream empty;
  // An empty stream is the exception to the atUnknown answer: the probe throws.
  EXPECT_THROW(ProbeGzip(&empty), EAbInflateError);
}

TEST(AbGzTyp, HelperIntoBitBucketRecordsCrcAndSize) {
  TMember m;
  m.Content = SampleText(100000, 3);
  TBytesStream s(m.Build());
  TAbGzipStreamHelper helper(&s);
  ASSERT_TRUE(helper.FindFirstItem());
  // Finding the item leaves the stream at the start of the member, not at its data.
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_FALSE(helper.FindNextItem());
  EXPECT_EQ(helper.GetItemCount(), 1);
  TAbBitBucketStream bucket(1024);
  // The order matters: decoding moves the source up to the trailer, which ReadTail then reads.
  // Only after both calls can the computed CRC and size be compared with the stored ones.
  helper.ExtractItemData(&bucket);
  helper.ReadTail();
  EXPECT_EQ(helper.GetFileSize(), 100000u);
  EXPECT_EQ(helper.GetCRC(), helper.GetTailCRC());
  EXPECT_EQ(helper.GetTailSize(), 100000u);
  EXPECT_EQ(bucket.GetPosition(), 0);  // test mode: nothing written
}

TEST(AbGzTyp, PiecewiseSourceGivesTheSameBytes) {
  TMember a, b;
  a.Content = SampleText(70000, 1);
  b.Content = std::string(3000, 'z');
  a.Flags = AB_GZ_FLAG_FNAME;
  a.Name = "n";
  std::string bytes = a.Build() + b.Build();
  // Such small steps split the header, the deflate data, the trailer and the boundary between the
  // two members over several reads. The expected 73000 is 70000 plus 3000.
  for (int32_t step : {1, 7, 31}) {
    SCOPED_TRACE(step);
    TTrickleStream s(bytes, step);
    TMemoryStream out;
    TAbGzipStreamHelper helper(&s);
    EXPECT_EQ(helper.ExtractAllMembers(&out), 73000);
    EXPECT_EQ(Bytes(out.Data()), a.Content + b.Content);
  }
}

TEST(AbGzTyp, EveryPrefixFailsAndNeverHangs) {
  TMember m;
  m.Content = SampleText(2000, 9);
  m.Flags = AB_GZ_FLAG_FNAME;
  m.Name = "p.txt";
  std::string bytes = m.Build();
  // The lengths run from 0 to one byte short of the whole member, so cuts fall in the fixed
  // header, the name, the deflate data and the trailer. Each has to throw, including a cut that
  // loses only trailer bytes after all content was decoded.
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    TBytesStream s(bytes.substr(0, len));
    TMemoryStream out;
    TAbGzipStreamHelper helper(&s);
    EXPECT_ANY_THROW(helper.ExtractAllMembers(&out));
  }
}

// ---------------------------------------------------------------------------------------------
// The archive over files made by real tools

TEST(AbGzTyp, ToolsOutputExtractsExactly) {
  TempDir dir;
  std::string text = SampleText(400000, 11);
  std::string binary = Bytes(RandomBytes(300000, 12));
  WriteFileString(dir / "t.txt", text);
  WriteFileString(dir / "b.bin", binary);
  struct Row {
    const char* Command;
    const char* File;
    const char* Entry;
    // A reference, so the rows share the two large strings above instead of copying them. Those
    // strings have to outlive the table.
    const std::string& Content;
  } rows[] = {
      {"gzip -1 -c t.txt > g1.gz", "g1.gz", "t.txt", text},
      {"gzip -9 -c b.bin > g9.gz", "g9.gz", "b.bin", binary},
      {"gzip -n -c t.txt > nn.gz", "nn.gz", "unknown", text},
      {"pigz -p 4 -b 32 -c t.txt > p.gz", "p.gz", "t.txt", text},
      {"pigz -11 -c b.bin > z.gz", "z.gz", "b.bin", binary},
      {"python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.compress(open(\"t.txt\",\"rb\").read()))' > py.gz",
       "py.gz", "unknown", text},
      {"gzip -c < t.txt > stdin.gz", "stdin.gz", "unknown", text},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Command);
    RunOk(r.Command, dir.Path());
    // Each row gets its own output directory because several extract to the same name, and a file
    // left by an earlier row could hide a failure.
    TempDir out;
    auto a = Open(dir / r.File, false, false, out.Path());
    ASSERT_EQ(a->GetCount(), 1);
    TAbArchiveItem* item = a->GetItem(0);
    EXPECT_EQ(UnicodeToUTF8(item->GetFileName()), r.Entry);
    // Size and CRC are checked before anything is extracted, so loading alone has to provide them.
    EXPECT_EQ(item->GetUncompressedSize(), static_cast<int64_t>(r.Content.size()));
    EXPECT_EQ(item->GetCRC32(), AbCrc32Of(r.Content.data(), r.Content.size()));
    Failure fail;
    Watch(*a, fail);
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(fail.Count, 0);
    EXPECT_EQ(ReadFileString(out / r.Entry), r.Content);
  }
}

TEST(AbGzTyp, ExtractedFileGetsTheStoredTime) {
  TempDir dir;
  WriteFileString(dir / "stamp.txt", "time\n");
  // The time is set before gzip runs, since gzip copies the file's modification time into the
  // header. Giving it in UTC keeps the expected 1425445568 independent of the machine's time zone.
  RunOk("touch -d '2015-03-04 05:06:08 UTC' stamp.txt && gzip stamp.txt", dir.Path());
  MakeDirs(dir / "out");
  auto a = Open(dir / "stamp.txt.gz", false, false, dir / "out");
  a->ExtractFiles(u"*.*");
  struct stat st;
  ASSERT_EQ(stat((dir / "out/stamp.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1425445568);
}

TEST(AbGzTyp, EmptyAndNonGzipFiles) {
  TempDir dir;
  WriteFileString(dir / "e.gz", "");
  WriteFileString(dir / "n.gz", "just some bytes, not gzip");
  // An empty file loads without any progress call, while a file that is not gzip reports 100 once.
  // Both end up with no items and no exception from Load.
  for (auto [file, progressExpected] : {std::pair<const char*, int>{"e.gz", 0}, {"n.gz", 1}}) {
    SCOPED_TRACE(file);
    // Open is not used here because it loads at once, and the progress handler has to be installed
    // first.
    auto a = std::make_unique<TTestableGzip>(dir.U(file), fmOpenRead);
    int progress = 0;
    a->SetOnArchiveProgress([&](TObject*, uint8_t p, bool&) {
      ++progress;
      EXPECT_EQ(p, 100);
    });
    a->Load();
    EXPECT_EQ(a->GetCount(), 0);
    EXPECT_EQ(progress, progressExpected);
  }
  auto a = Open(dir / "n.gz", false, false);
  // Load accepts the file quietly, so the error appears only when an item operation needs a
  // member.
  EXPECT_THROW(a->TestItemAt(0), EAbGzipInvalid);
}

// gzip -d writes every member of a file (cat a.gz b.gz, pigz --independent...); the Part's
// single-member reading dropped the rest.
TEST(AbGzTyp, SeveralMembersExtractAsTheirConcatenation) {
  TempDir dir;
  std::string a = SampleText(5000, 1), b = SampleText(9000, 2);
  WriteFileString(dir / "a", a);
  WriteFileString(dir / "b", b);
  // The four zero bytes imitate padding after the last member. They must neither count as a
  // damaged member nor add to the output.
  RunOk("gzip -k a b && cat a.gz b.gz > ab.gz && printf '\\0\\0\\0\\0' >> ab.gz", dir.Path());
  MakeDirs(dir / "out");
  auto arc = Open(dir / "ab.gz", false, false, dir / "out");
  ASSERT_EQ(arc->GetCount(), 1);
  // All members form one item, named after the first. The name "b" stored in the second member is
  // not used, though its content follows that of "a".
  EXPECT_EQ(arc->GetItem(0)->GetFileName(), u"a");
  arc->ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(dir / "out/a"), a + b);
  arc->TestItemAt(0);
  // Trailing bytes that do not start a member are ignored, as gzip ignores them.
  RunOk("cat a.gz b.gz > abx.gz && printf 'trailing garbage' >> abx.gz", dir.Path());
  auto withTail = Open(dir / "abx.gz", false, false);
  TMemoryStream m;
  withTail->ExtractItemToStreamAt(0, &m);
  EXPECT_EQ(Bytes(m.Data()), a + b);
}

TEST(AbGzTyp, ExtractItemAtAboveZeroTakesTheMember) {
  TempDir dir;
  WriteFileString(dir / "one.txt", "only member\n");
  RunOk("gzip one.txt", dir.Path());
  auto a = Open(dir / "one.txt.gz", false, false);
  // The plain view has a single item at index 0, yet index 5 is not refused: it yields the same
  // member.
  a->ExtractItemAt(5, dir.U("five.txt"));
  EXPECT_EQ(ReadFileString(dir / "five.txt"), "only member\n");
}

TEST(AbGzTyp, GzippedTarInBothViews) {
  TempDir dir;
  MakeDirs(dir / "src/d/e");
  WriteFileString(dir / "src/1.txt", "first");
  WriteFileString(dir / "src/2.txt", "second");
  WriteFileString(dir / "src/3.txt", "third entry");
  WriteFileString(dir / "src/d/4.txt", SampleText(20000, 4));
  RunOk("tar -cf t.tar -C src 1.txt 2.txt 3.txt d && gzip -k -9 t.tar", dir.Path());
  {
    TempDir out;
    auto a = Open(dir / "t.tar.gz", true, true, out.Path());
    EXPECT_TRUE(a->GetSupportsEmptyFolders());
    // Three files, the directory d, the empty directory d/e and d/4.txt make six entries, because
    // tar stores directories as entries of their own.
    ASSERT_EQ(a->GetCount(), 6);
    EXPECT_EQ(a->GetItem(2)->GetFileName(), u"3.txt");
    // An entry in the middle is taken first and the full extraction follows, so reading one entry
    // must not disturb later access to the others. The explicit target path is used instead of the
    // entry's name.
    a->ExtractItemAt(2, out.U("entry2"));
    EXPECT_EQ(ReadFileString(out / "entry2"), "third entry");
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(ReadFileString(out / "d/4.txt"), ReadFileString(dir / "src/d/4.txt"));
    EXPECT_TRUE(DirectoryExists(out.U("d/e")));
    a->TagItems(u"*");
    a->TestTaggedItems();
  }
  {
    TempDir out;
    // With automatic tar handling off, the same file is one item that extracts to the tar itself,
    // byte for byte.
    auto a = Open(dir / "t.tar.gz", true, false, out.Path());
    EXPECT_FALSE(a->GetSupportsEmptyFolders());
    ASSERT_EQ(a->GetCount(), 1);
    EXPECT_EQ(a->GetItem(0)->GetFileName(), u"t.tar");
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(ReadFileString(out / "t.tar"), ReadFileString(dir / "t.tar"));
  }
}

TEST(AbGzTyp, LargeTarSpillsToTempDirectoryAndCleansUp) {
  TempDir dir;
  MakeDirs(dir / "src");
  MakeDirs(dir / "swap");
  // 12 << 20 is 12582912 bytes, large enough that the unpacked tar goes to a swap file.
  std::string big = Bytes(RandomBytes(12 << 20, 5));
  WriteFileString(dir / "src/big.bin", big);
  RunOk("tar -cf - -C src big.bin | gzip -1 > big.tgz", dir.Path());
  {
    auto a = std::make_unique<TTestableGzip>(dir.U("big.tgz"), fmOpenRead);
    a->SetIsGzippedTar(true);
    a->SetTarAutoHandle(true);
    // The folder has to be chosen before Load, because the tar is unpacked during loading and the
    // swap file exists by the time it returns.
    a->SetTempDirectory(dir.U("swap"));
    a->Load();
    // The swap file lies in the chosen folder but has no name there.
    EXPECT_EQ(NamelessOpenFilesIn(dir / "swap").size(), 1u);
    EXPECT_TRUE(ListFiles(dir / "swap").empty());
    TMemoryStream m;
    a->ExtractItemToStreamAt(0, &m);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 12 MB strings.
    EXPECT_TRUE(Bytes(m.Data()) == big);
  }
  // The block above has ended and destroyed the archive, which must close the nameless file and so
  // free its space.
  EXPECT_TRUE(NamelessOpenFilesIn(dir / "swap").empty());
  EXPECT_TRUE(ListFiles(dir / "swap").empty());
}

// Extraction checks each member's trailer, as gzip -d does; the Part only checked in the test,
// so a damaged file extracted as good.
TEST(AbGzTyp, TrailerMismatchFailsTestAndExtraction) {
  TMember m;
  m.Content = SampleText(10000, 7);
  m.Flags = AB_GZ_FLAG_FNAME;
  m.Name = "c.txt";
  std::string good = m.Build();
  // The cut removes three bytes of the size field, leaving five trailer bytes: the CRC is complete
  // but the size is not.
  std::string badCrc = good, badSize = good, cut = good.substr(0, good.size() - 3);
  // The trailer is the last eight bytes, CRC first, then size, low byte first. Flipping the lowest
  // bit of the size turns 10000 into 10001, while the content still decodes without error.
  badCrc[good.size() - 8] ^= 0x01;
  badSize[good.size() - 4] ^= 0x01;
  struct Row {
    const char* Name;
    std::string Bytes;
    int32_t Code;
  } rows[] = {
      {"flipped CRC", badCrc, AbGzipBadCRC},
      {"wrong ISize", badSize, AbGzipBadFileSize},
      {"cut trailer", cut, AbGzipInvalid},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir dir;
    WriteFileString(dir / "c.gz", r.Bytes);
    auto a = Open(dir / "c.gz", false, false, dir.Path());
    try {
      a->TestItemAt(0);
      FAIL() << "test passed";
    } catch (const EAbGzipException& e) {
      EXPECT_EQ(e.ErrorCode, r.Code);
    }
    Failure fail;
    Watch(*a, fail);
    // The same damage that made TestItemAt throw reaches the handler here, with the same code. The
    // content has been decoded by the time the trailer is compared, so the missing c.txt shows
    // that no output stays behind.
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(fail.Count, 1);
    EXPECT_EQ(fail.Class, ecRuzudozi);
    EXPECT_EQ(fail.Code, r.Code);
    EXPECT_FALSE(FileExists(dir.U("c.txt")));
  }
  TempDir dir;
  WriteFileString(dir / "c.gz", good);
  auto a = Open(dir / "c.gz", false, false);
  // An arbitrary position, to show that testing an item returns the archive's stream to where the
  // caller left it.
  a->GetStream()->SetPosition(17);
  a->TestItemAt(0);
  EXPECT_EQ(a->GetStream()->GetPosition(), 17);
  EXPECT_EQ(UnicodeToUTF8(EAbGzipBadCRC().Message), "Bad CRC");
  EXPECT_EQ(UnicodeToUTF8(EAbGzipBadFileSize().Message), "Bad File Size");
}

// FHCRC is checked, as gzip and pigz check it: a wrong header CRC fails the member as a damaged
// header does (code AbGzipInvalid): the plain view lists the entry and fails it, the tar view
// fails to load. The fixtures come from Python's zlib; gzip -t judges them first.
TEST(AbGzTyp, HeaderCrcIsChecked) {
  TempDir dir;
  RunOk("python3 " + Quote(std::string(RUZUDOZI_SOURCE_DIR) + "/tests/fixtures/gzip/header_crc.py"), dir.Path());
  for (const char* f : {"hcrc_good.gz", "hcrc_good.tar.gz", "hcrc_second_good.gz"})
    EXPECT_EQ(testsupport::Run("gzip -t " + Quote(dir / f)).Status, 0) << f;
  for (const char* f : {"hcrc_bad.gz", "hcrc_bad.tar.gz", "hcrc_second_bad.gz"})
    EXPECT_NE(testsupport::Run("gzip -t " + Quote(dir / f)).Status, 0) << f;

  struct Row {
    const char* File;
    const char* Extracts;  // the content of a.txt, or null when the entry fails
  } rows[] = {
      {"hcrc_good.gz", "hello\n"},
      {"hcrc_second_good.gz", "one\ntwo\n"},
      {"hcrc_bad.gz", nullptr},
      {"hcrc_second_bad.gz", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.File);
    TempDir out;
    auto a = Open(dir / r.File, false, false, out.Path());
    ASSERT_EQ(a->GetCount(), 1);
    // The name is available for the bad files too, since a wrong header CRC does not stop the
    // plain view from listing the entry.
    EXPECT_EQ(a->GetItem(0)->GetFileName(), u"a.txt");
    Failure fail;
    Watch(*a, fail);
    a->ExtractFiles(u"*.*");
    if (r.Extracts) {
      EXPECT_EQ(fail.Count, 0);
      EXPECT_EQ(ReadFileString(out / "a.txt"), r.Extracts);
      a->TestItemAt(0);
    } else {
      EXPECT_EQ(fail.Count, 1);
      EXPECT_EQ(fail.Code, AbGzipInvalid);
      EXPECT_TRUE(ListFiles(out.Path()).empty());
      // The direct call throws the specific class, whereas the handler above sees only the general
      // code AbGzipInvalid.
      EXPECT_THROW(a->TestItemAt(0), EAbGzipBadHeaderCRC);
    }
  }
  TempDir out;
  auto tar = Open(dir / "hcrc_good.tar.gz", true, true, out.Path());
  tar->ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(out / "t.txt"), "tar content\n");
  // The exception comes out of Open itself: the tar's entries can be listed only after unpacking
  // the member, so Load meets the bad header.
  EXPECT_THROW(Open(dir / "hcrc_bad.tar.gz", true, true), EAbGzipBadHeaderCRC);
  // Recognition judges the type only; the failure is the member's.
  for (const char* f : {"hcrc_bad.gz", "hcrc_bad.tar.gz"}) {
    TFileStream s(dir.U(f), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(ProbeGzip(&s), std::string(f).find(".tar") != std::string::npos ? atGzippedTar : atGzip) << f;
  }
}

TEST(AbGzTyp, CorruptDeflateFailsAndLeavesNothing) {
  TMember m;
  m.Content = SampleText(50000, 8);
  m.Flags = AB_GZ_FLAG_FNAME;
  m.Name = "d.txt";
  std::string bytes = m.Build();
  // The header takes 16 bytes, ten fixed and six for "d.txt" with its zero, so the damage from
  // byte 20 to 59 lies wholly in the deflate data. Header and trailer stay intact, and the error
  // has to come from the decoder.
  for (size_t i = 20; i < 60; ++i) bytes[i] = '\xff';
  TempDir dir;
  WriteFileString(dir / "d.gz", bytes);
  auto a = Open(dir / "d.gz", false, false, dir.Path());
  Failure fail;
  Watch(*a, fail);
  a->ExtractFiles(u"*.*");
  EXPECT_EQ(fail.Count, 1);
  EXPECT_FALSE(FileExists(dir.U("d.txt")));
  EXPECT_THROW(a->TestItemAt(0), EAbInflateError);
}

TEST(AbGzTyp, HostileStoredNamesStayInsideTheTarget) {
  for (const char* name : {"../../escape.txt", "/tmp/abs-gz.txt", "..", "a/../../up.txt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The target is a subdirectory so that a name climbing one level, such as "a/../../up.txt",
    // would land in dir and show up in the listing below.
    MakeDirs(dir / "out");
    TMember m;
    m.Content = "hostile";
    m.Flags = AB_GZ_FLAG_FNAME;
    m.Name = name;
    WriteFileString(dir / "h.gz", m.Build());
    auto a = Open(dir / "h.gz", false, false, dir / "out");
    a->ExtractFiles(u"*.*");
    // Only the archive itself and paths beginning with "out/" may exist. The check does not say
    // which name the file gets inside the target.
    for (const std::string& f : ListFiles(dir.Path()))
      EXPECT_TRUE(f == "h.gz" || f.rfind("out/", 0) == 0) << f;
    // The absolute name lies outside dir, where the listing cannot see it, so it is looked up
    // separately.
    EXPECT_FALSE(FileExists(u"/tmp/abs-gz.txt"));
  }
}

TEST(AbGzTyp, SpanningRequestIsHarmless) {
  TMemoryStream s;
  TAbGzipArchive a(&s, u"x.gz");
  UnicodeString name;
  // Starts as true so that the false expected below can only come from the call.
  bool abort = true;
  a.DoSpanningMediaRequest(&a, 2, name, abort);
  EXPECT_FALSE(abort);
}

}  // namespace
