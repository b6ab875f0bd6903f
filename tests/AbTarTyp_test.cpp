// Tar headers, items and the tar archive on hand-made blocks: numeric fields, checksums, long
// names, pax records, the scan's end rules, loading events, damage and extraction details.
#include "AbTarTyp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace testsupport;

namespace {

// ---------------------------------------------------------------------------------------------
// Building blocks

TAbTarHeaderRec ZeroBlock() {
  TAbTarHeaderRec h;
  // The checksum covers all 512 bytes, so no byte may stay undefined; fields a test leaves alone
  // read as NUL.
  std::memset(&h, 0, sizeof(h));
  return h;
}

// Writes Len - 1 octal digits, padded with leading zeros, and a closing NUL: 0644 in an 8-byte
// field becomes "0000644" and NUL. A value with more digits than fit loses its high digits, so
// callers must pick values that fit.
void PutOctal(char* Field, size_t Len, uint64_t V) {
  std::string s(Len - 1, '0');
  // The decrement sits in the condition, so the body first sees Len - 2, the last digit, and works
  // to the left. It stops once V is used up and leaves the zeros already there.
  for (size_t i = Len - 1; i-- > 0 && V;) {
    s[i] = static_cast<char>('0' + (V & 7));
    V >>= 3;
  }
  std::memcpy(Field, s.data(), Len - 1);
  Field[Len - 1] = '\0';
}

// Must be the last step on a header: any field changed afterwards makes the stored sum wrong,
// which is why tests that edit a header call this again.
void Seal(TAbTarHeaderRec& H) {
  // The format sums the block with the checksum field taken as eight spaces, and HeaderByteSum
  // adds the bytes as they stand, so the spaces have to be in place before the sum is taken.
  std::memset(H.ChkSum, ' ', sizeof(H.ChkSum));
  char buf[8];
  // Six digits are enough for any block: 512 bytes of 255 add up to 130560, which is 377000 in
  // octal.
  std::snprintf(buf, sizeof(buf), "%06o", HeaderByteSum(H));
  std::memcpy(H.ChkSum, buf, 7);  // six digits, NUL, and the space stays
}

// The dialect mark a header gets. None leaves the field zero, as in v7 headers, which have no
// magic.
enum class Magic { Ustar, OldGnu, None };

// Builds a sealed header that is valid as it stands. Only the header is made: a nonzero Size
// promises data that the caller has to add behind it.
TAbTarHeaderRec Header(const std::string& Name, char Flag, uint64_t Size, Magic M = Magic::Ustar,
                       uint64_t MTime = 1234567890, uint32_t Mode = 0644) {
  TAbTarHeaderRec h = ZeroBlock();
  // A name longer than the field is cut, and one that fills it exactly gets no terminating NUL,
  // which the format permits; several tests depend on such a full field.
  std::memcpy(h.Name, Name.data(), std::min(Name.size(), sizeof(h.Name)));
  PutOctal(h.Mode, sizeof(h.Mode), Mode);
  PutOctal(h.uid, sizeof(h.uid), 1000);
  PutOctal(h.gid, sizeof(h.gid), 1000);
  PutOctal(h.Size, sizeof(h.Size), Size);
  PutOctal(h.ModTime, sizeof(h.ModTime), MTime);
  h.LinkFlag = Flag;
  // The eight bytes run over the magic into the version that follows it. The literal is split
  // because "\000" in one piece would be read as a single octal escape and lose the two digits.
  if (M == Magic::Ustar) std::memcpy(&h.Magic, "ustar\0" "00", 8);
  // Old GNU headers have two spaces and a NUL here, in place of the NUL and the version "00" of
  // ustar.
  if (M == Magic::OldGnu) std::memcpy(&h.Magic, "ustar  \0", 8);
  Seal(h);
  return h;
}

// An archive image assembled block by block.
struct TarImage {
  std::string Bytes;
  void Add(const TAbTarHeaderRec& H) { Bytes.append(reinterpret_cast<const char*>(&H), sizeof(H)); }
  // Pads to the next 512-byte border, where the reader looks for the next header: 700 bytes get
  // 324 zeros. Empty data adds nothing, so an entry of size 0 is a header alone.
  void Data(const std::string& D) {
    Bytes += D;
    Bytes.append(static_cast<size_t>(AlignToTarBlock(static_cast<int64_t>(D.size())) - D.size()), '\0');
  }
  // Takes the size from D, so header and data agree. Tests that need them to differ use Add and
  // Data separately.
  void File(const std::string& Name, const std::string& D, char Flag = '0', Magic M = Magic::Ustar) {
    Add(Header(Name, Flag, D.size(), M));
    Data(D);
  }
  // Appends only the extension: a header and the name as its data, with the NUL counted in the
  // size. The entry that the name belongs to has to be added next.
  void LongName(char Flag, const std::string& Name) {
    Add(Header("././@LongLink", Flag, Name.size() + 1, Magic::OldGnu));
    Data(Name + '\0');
  }
  // Records of type 'x' apply to the entry that follows; type 'g' makes a global header, which
  // belongs to no single entry.
  void Pax(const std::string& Records, char Flag = 'x') {
    Add(Header("PaxHeaders/x", Flag, Records.size()));
    Data(Records);
  }
  void End() { Bytes.append(2 * AB_TAR_RECORDSIZE, '\0'); }
};

// A pax record starts with its own length in decimal, and that length counts its own digits, so it
// has to be searched for.
std::string PaxRecord(const std::string& Key, const std::string& Value) {
  std::string body = " " + Key + "=" + Value + "\n";
  // Starts from the smallest possible total, one digit, and grows until the digits fit. For key
  // "size" and value "12" the body has 9 bytes: 10 fails since two digits make 11, then 11 fits,
  // giving "11 size=12".
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

std::unique_ptr<TMemoryStream> StreamOf(const std::string& Bytes) {
  auto s = std::make_unique<TMemoryStream>();
  if (!Bytes.empty()) s->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  // Writing leaves the position at the end; readers start at the current position, so it has to go
  // back.
  s->SetPosition(0);
  return s;
}

// Decodes the headers of one entry without an archive around it. The stream ends with this call,
// so callers ask the item only for decoded values, not for data.
std::unique_ptr<TAbTarItem> ReadItem(const std::string& Bytes) {
  auto s = StreamOf(Bytes);
  auto item = std::make_unique<TAbTarItem>();
  item->ReadHeadersFromStream(s.get());
  EXPECT_EQ(s->GetPosition(), 0) << "the stream goes back to the entry's first header";
  return item;
}

// Opens the format's own operations to the tests.
struct TestTar : TAbTarArchive {
  using TAbTarArchive::TAbTarArchive;
  using TAbTarArchive::ExtractItemToStreamAt;
};

// An archive over an image, with its events recorded.
struct Loaded {
  // Declared before Archive on purpose: members are destroyed in reverse order, so the stream
  // outlives the archive that reads from it.
  std::unique_ptr<TMemoryStream> Stream;
  std::unique_ptr<TestTar> Archive;
  std::vector<int> Progress;
  std::vector<TAbProcessType> Confirms;
  std::vector<UnicodeString> Failures;
  // Number of progress reports let through before loading is aborted; a negative value turns
  // aborting off.
  int AbortAfter = -1;

  // The handlers are set before any call to Load, so events raised during loading are recorded
  // too. They capture this, so a Loaded object has to stay where it was built.
  explicit Loaded(const std::string& Bytes, int AbortAfterReports = -1) : AbortAfter(AbortAfterReports) {
    Stream = StreamOf(Bytes);
    Archive = std::make_unique<TestTar>(Stream.get(), UnicodeString());
    Archive->SetOnArchiveProgress([this](TObject*, uint8_t P, bool& Abort) {
      Progress.push_back(P);
      // The current report is already in Progress here. With a limit of 1 the first report makes
      // the size 1 and passes; the second makes it 2 and aborts.
      if (AbortAfter >= 0 && static_cast<int>(Progress.size()) > AbortAfter) Abort = true;
    });
    Archive->SetOnConfirmProcessItem(
        [this](TObject*, TAbArchiveItem*, TAbProcessType T, bool&) { Confirms.push_back(T); });
    Archive->SetOnProcessItemFailure(
        [this](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass, int32_t) {
          Failures.push_back(Item->GetFileName());
        });
  }
  TAbTarItem* Item(int I) const { return Archive->GetTarItem(I); }
  // Extraction goes by the item's name, not by I, so in an image with repeated names the index
  // does not decide which entry is read. A refused or damaged entry shows up in Failures, not as
  // an exception.
  std::string Data(int I) {
    TMemoryStream out;
    Archive->ExtractToStream(Item(I)->GetFileName(), &out);
    return std::string(out.Data().begin(), out.Data().end());
  }
};

// ---------------------------------------------------------------------------------------------
// Fields and checksums

TEST(TarFields, NumericFields) {
  // Fields are strings with an explicit length where they hold NUL bytes, as a plain literal would
  // end at the first one. Worked values: "1750" is 512 + 448 + 40 = 1000, and the base-256 field
  // with 2 five bytes from the end is 2 * 256^4, or 2^33.
  struct Row {
    const char* Name;
    std::string Field;
    int64_t Expected;
  } rows[] = {
      {"leading spaces, trailing space", std::string("   1750 "), 1000},
      {"all spaces", std::string(12, ' '), 0},
      {"11 digits and NUL", std::string("77777777777\0", 12), 8589934591},
      {"12 digits, no terminator", std::string("777777777777"), 68719476735},
      {"stops at a non-octal digit", std::string("1238"), 0123},
      {"empty field", std::string(8, '\0'), 0},
      {"base-256 positive", std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), int64_t(1) << 33},
      {"base-256 minus one", std::string(12, '\xFF'), -1},
      {"base-256 negative", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x9C", 12), -100},
      {"base-256 beyond 63 bits saturates", std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12),
       INT64_MAX},
      // Eight digits are read at a time: a stop at each place of a group, and across groups.
      {"seven digits and NUL", std::string("0000644\0", 8), 0644},
      {"eight digits", std::string("01234567"), 01234567},
      {"nine digits", std::string("123456701"), 0123456701},
      {"stop at the first byte", std::string("x1234567"), 0},
      {"stop in the first group", std::string("12\0" "34567", 8), 012},
      {"stop in the second group", std::string("1234567012 4567", 15), 01234567012},
      {"a space ends the digits", std::string("0007 5500", 9), 07},
      {"a '8' ends the digits", std::string("12345678"), 01234567},
      {"spaces, then a group", std::string("  12345670123", 13), 012345670123},
      {"21 digits: the largest value", std::string("777777777777777777777"), INT64_MAX},
      {"2^63 saturates", std::string("1000000000000000000000"), INT64_MAX},
      {"2^63 after leading zeros saturates", "0001" + std::string(21, '0'), INT64_MAX},
      {"leading zeros do not saturate", std::string("00000000000000000000000017"), 017},
      {"overlong, then a stop", std::string("7777777777777777777777\0", 23), INT64_MAX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // The exact size is passed, so rows without a terminator also check that reading stops at the
    // field's end.
    EXPECT_EQ(OctalFieldToInt64(r.Field.data(), r.Field.size()), r.Expected);
  }
  EXPECT_EQ(AlignToTarBlock(0), 0);
  EXPECT_EQ(AlignToTarBlock(1), 512);
  EXPECT_EQ(AlignToTarBlock(512), 512);
  EXPECT_EQ(AlignToTarBlock(513), 1024);
}

TEST(TarFields, Checksums) {
  TAbTarHeaderRec h = Header("file.txt", '0', 5);
  EXPECT_TRUE(TarHeaderChecksumMatches(h));
  TAbTarHeaderRec changed = h;
  // Replaces the last octal digit by one that surely differs, whatever the sum was, and keeps the
  // field readable as a number.
  changed.ChkSum[5] = changed.ChkSum[5] == '1' ? '2' : '1';
  EXPECT_FALSE(TarHeaderChecksumMatches(changed));
  // An end block must not pass for a header: its bytes add up to 0, but the eight spaces assumed
  // for the checksum field bring the computed sum to 8 * 32 = 256.
  TAbTarHeaderRec zero = ZeroBlock();
  EXPECT_EQ(HeaderByteSum(zero), 0u);
  EXPECT_FALSE(TarHeaderChecksumMatches(zero)) << "stored 0, computed 256";

  // Old writers summed signed bytes; the sums differ once the block holds bytes of 128 and more.
  TAbTarHeaderRec high = Header("\xC3\xA9t\xC3\xA9.txt", '0', 0);
  // Stands for the checksum field, bytes 148 to 155, which the loop skips. The name has four bytes
  // above 127, each counting 256 less when signed, so this sum is 1024 below the unsigned one.
  int32_t signedSum = 8 * ' ';
  for (size_t i = 0; i < sizeof(high); ++i)
    if (i < 148 || i >= 156) signedSum += static_cast<int8_t>(reinterpret_cast<const char*>(&high)[i]);
  // Writes six digits and a NUL; the eighth byte keeps the space that Seal put there.
  std::snprintf(high.ChkSum, sizeof(high.ChkSum), "%06o", signedSum);
  EXPECT_TRUE(TarHeaderChecksumMatches(high));
  EXPECT_TRUE(ReadItem(std::string(reinterpret_cast<char*>(&high), 512))->GetCheckSumGood());
}

// Checks that the last of two equal keys wins, that the fraction of a time is dropped and that an
// unrelated key does no harm.
TEST(TarFields, PaxRecords) {
  std::string recs = PaxRecord("path", std::string(150, 'p')) + PaxRecord("size", "12345678901") +
                     PaxRecord("mtime", "1350244992.023960108") + PaxRecord("linkpath", "t") +
                     PaxRecord("path", "second/wins") + PaxRecord("SCHILY.xattr.a", "b");
  TAbTarPaxRecords r;
  ParsePaxRecords(reinterpret_cast<const uint8_t*>(recs.data()), recs.size(), r);
  EXPECT_EQ(r.Path, "second/wins");
  EXPECT_EQ(r.Size, 12345678901);
  EXPECT_EQ(r.MTime, 1350244992);
  EXPECT_EQ(r.LinkPath, "t");

  TAbTarPaxRecords neg;
  // The middle record claims 99 bytes where only 21 remain, itself and the size record together.
  // Parsing ends there, so the sound size record behind it is not reached, while the time before
  // it is kept.
  std::string n = PaxRecord("mtime", "-1.5") + "99 path=cut\n" + PaxRecord("size", "7");
  ParsePaxRecords(reinterpret_cast<const uint8_t*>(n.data()), n.size(), neg);
  EXPECT_EQ(neg.MTime, -2) << "rounded down";
  EXPECT_FALSE(neg.HasPath) << "a record whose length runs past the data ends parsing";
  EXPECT_FALSE(neg.HasSize);
}

// ---------------------------------------------------------------------------------------------
// Items

TEST(TarItem, GnuLongNameLengths) {
  // The stated size includes the closing NUL, and its last byte is given up even when it is none:
  // 512 letters yield a name of 511. Size 0 gives an empty name and does not fall back to "short".
  struct Row {
    const char* Name;
    int64_t Size;
    std::string Block;
    std::string Expected;
  } rows[] = {
      {"size 10", 10, std::string("abcdefghi\0", 10), "abcdefghi"},
      {"size 512", 512, std::string(512, 'n'), std::string(511, 'n')},
      {"size 0", 0, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TarImage t;
    t.Add(Header("././@LongLink", 'L', static_cast<uint64_t>(r.Size), Magic::OldGnu));
    t.Data(r.Block);
    t.Add(Header("short", '0', 0, Magic::OldGnu));
    auto item = ReadItem(t.Bytes);
    EXPECT_EQ(item->GetFileName(), U(r.Expected.c_str()));
    // Counts blocks, not headers alone: the 'L' header, its name block and the entry's own header.
    // With size 0 there is no name block.
    EXPECT_EQ(item->GetFileHeaderCount(), r.Size == 0 ? 2 : 3);
    EXPECT_EQ(item->GetArchiveFormat(), OLDGNU_FORMAT);
  }
}

// Puts the same bytes into the prefix area under both magics. Only the ustar reading may join them
// to the name, since old GNU headers use that area for other fields.
TEST(TarItem, UstarPrefixOnlyInUstarDialect) {
  for (Magic m : {Magic::Ustar, Magic::OldGnu}) {
    TAbTarHeaderRec h = Header("file.txt", '0', 0, m);
    std::memcpy(h.Tail.ustar.Prefix, "dir/sub", 7);
    // The prefix was written after Header had sealed the block, so the sum has to be renewed.
    Seal(h);
    auto item = ReadItem(std::string(reinterpret_cast<char*>(&h), 512));
    EXPECT_EQ(item->GetFileName(), m == Magic::Ustar ? u"dir/sub/file.txt" : u"file.txt");
    EXPECT_TRUE(item->GetCheckSumGood());
  }
}

// The record values have to win over the header's own: the header says "placeholder" and size 0,
// the item must say the long name and 3.
TEST(TarItem, PaxHeaderOverridesFields) {
  // 120 + 1 + 140 = 261 bytes, more than the 100 of the name field and the 155 of the ustar prefix
  // can hold together.
  const std::string longName = std::string(120, 'a') + "/" + std::string(140, 'b');
  TarImage t;
  t.Pax(PaxRecord("path", longName) + PaxRecord("mtime", "4102444800") + PaxRecord("size", "3") +
        PaxRecord("linkpath", "elsewhere"));
  t.Add(Header("placeholder", '0', 0));
  auto item = ReadItem(t.Bytes);
  EXPECT_EQ(item->GetFileName(), U(longName.c_str()));
  EXPECT_EQ(item->GetUncompressedSize(), 3);
  EXPECT_EQ(item->GetModTime(), 4102444800) << "2100-01-01, past 32 bits";
  EXPECT_EQ(item->GetLinkName(), u"elsewhere");
  EXPECT_EQ(item->GetItemType(), UNSUPPORTED_ITEM);
  EXPECT_TRUE(item->GetItemReadOnly());
  EXPECT_TRUE(item->GetHasPaxHeader());
  EXPECT_EQ(item->GetArchiveFormat(), POSIX_FORMAT);
  // One block each for the pax header, its records and the entry's own header; the records fit
  // into a single block.
  EXPECT_EQ(item->GetFileHeaderCount(), 3);
}

// A trailing slash makes a folder only for the old NUL type, since v7 has no folder type; with
// type '0' the same name stays a file.
TEST(TarItem, Classification) {
  struct Row {
    char Flag;
    const char* Name;
    TAbTarItemType Type;
    bool IsDir;
  } rows[] = {
      {'0', "a.txt", SUPPORTED_ITEM, false},     {'\0', "v7.txt", SUPPORTED_ITEM, false},
      {'5', "dir/", SUPPORTED_ITEM, true},       {'0', "slash/", SUPPORTED_ITEM, false},
      {'\0', "v7dir/", SUPPORTED_ITEM, true},    {'2', "sym", SUPPORTED_ITEM, false},
      {'6', "fifo", UNSUPPORTED_ITEM, false},    {'S', "sparse", UNSUPPORTED_ITEM, false},
      {'D', "dumpdir/", UNSUPPORTED_ITEM, true}, {'A', "odd", UNKNOWN_ITEM, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("type ") + (r.Flag ? std::string(1, r.Flag) : "NUL") + " " + r.Name);
    TAbTarHeaderRec h = Header(r.Name, r.Flag, 0);
    auto item = ReadItem(std::string(reinterpret_cast<char*>(&h), 512));
    EXPECT_EQ(item->GetItemType(), r.Type);
    if (r.Type == UNKNOWN_ITEM) {
      EXPECT_EQ(item->GetRawHeaderRoles().back(), FOREIGN_HEADER);
      // Header did seal this block correctly; false here means that the sum was not looked at, so
      // the flag alone is no proof of damage.
      EXPECT_FALSE(item->GetCheckSumGood()) << "an unrecognised entry is not decoded";
      EXPECT_TRUE(item->GetFileName().empty());
    } else {
      EXPECT_EQ(item->GetIsDirectory(), r.IsDir);
    }
  }
}

// Each value differs from the default of its field, so a field that is skipped or read from the
// wrong place is noticed.
TEST(TarItem, DecodedValues) {
  TAbTarHeaderRec h = Header("/abs/x", '0', 42, Magic::Ustar, 07654321, 0100755);
  std::memcpy(h.UsrName, "alice", 5);
  // A negative time in base-256, as GNU tar writes times before 1970.
  std::memset(h.ModTime, 0xFF, sizeof(h.ModTime));
  // The twelve bytes now form one big-endian two's complement number: eleven times FF and then 9C
  // is -100. It replaces the octal time given to Header.
  h.ModTime[11] = static_cast<char>(0x9C);
  Seal(h);
  auto item = ReadItem(std::string(reinterpret_cast<char*>(&h), 512));
  EXPECT_EQ(item->GetFileName(), u"abs/x") << "leading '/' dropped, as GNU tar does";
  EXPECT_EQ(item->GetMode(), 0100755u);
  EXPECT_EQ(item->GetUncompressedSize(), 42);
  EXPECT_EQ(item->GetModTime(), -100);
  EXPECT_EQ(item->GetUserName(), u"alice");
  EXPECT_EQ(item->GetMagic(), "ustar");
  EXPECT_EQ(item->GetVersion(), 0);
  EXPECT_EQ(item->GetNativeFileAttributes(), 0);
}

TEST(TarItem, ShortStreamRaisesReadError) {
  TarImage t;
  t.LongName('L', std::string(600, 'x'));
  // 600 characters and a NUL need two data blocks, so the record takes 1536 bytes; 1024 leave its
  // header and the first name block, the two blocks counted below.
  auto s = StreamOf(t.Bytes.substr(0, 1024));  // the name's second block is missing
  TAbTarItem item;
  EXPECT_THROW(item.ReadHeadersFromStream(s.get()), EReadError);
  EXPECT_EQ(item.GetHeaderCount(), 2) << "the blocks read so far are kept";
  EXPECT_EQ(DetectTarStream(s.get()), atUnknown);
}

// ---------------------------------------------------------------------------------------------
// Detection and scanning

TEST(TarDetect, Answers) {
  TarImage good;
  good.File("a.txt", "hello");
  good.End();
  struct Row {
    const char* Name;
    std::string Bytes;
    TAbArchiveType Expected;
  } rows[] = {
      {"tar", good.Bytes, atTar},
      {"fewer than 512 bytes", good.Bytes.substr(0, 300), atUnknown},
      {"empty", "", atUnknown},
      {"one zero block", std::string(512, '\0') + "x", atUnknown},
      {"end marker alone: only a whole file can say it is an empty tar", std::string(1024, '\0'), atUnknown},
      {"unknown type", std::string(reinterpret_cast<const char*>(&static_cast<const TAbTarHeaderRec&>(
                                       Header("x", 'A', 0))), 512), atUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // Two bytes in front shift the tar away from the stream's start: detection has to read from
    // the current position and return there, not to 0.
    auto shifted = StreamOf("ab" + r.Bytes);
    shifted->SetPosition(2);
    EXPECT_EQ(DetectTarStream(shifted.get()), r.Expected);
    EXPECT_EQ(shifted->GetPosition(), 2);
  }
}

// Only a stream of at least two blocks, zero to its very end and a whole number of blocks long,
// counts as an empty tar; one zero block or any trailing data rules it out.
TEST(TarDetect, EmptyArchiveIsZeroBlocksToTheEnd) {
  struct Row {
    const char* Name;
    std::string Bytes;
    bool Empty;
  } rows[] = {
      {"end marker", std::string(1024, '\0'), true},
      {"a whole record of zeros", std::string(10240, '\0'), true},
      {"one zero block", std::string(512, '\0'), false},
      {"zeros then data", std::string(2048, '\0') + std::string(512, 'x'), false},
      {"not whole blocks", std::string(1100, '\0'), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    auto s = StreamOf(r.Bytes);
    EXPECT_EQ(IsEmptyTarStream(s.get()), r.Empty);
    EXPECT_EQ(s->GetPosition(), 0);
  }
}

// Items are numbered from 1, and index 0 gives the start of the stream. A long-name record counts
// as part of the entry behind it, so four headers make three items.
TEST(TarScan, SeekItemAndCount) {
  TarImage t;
  t.File("one", std::string(700, '1'));
  t.LongName('L', std::string(300, 'L'));
  t.File("two", "2");
  t.File("three", "");
  t.End();
  auto s = StreamOf(t.Bytes);
  TAbTarStreamHelper helper(s.get());
  EXPECT_EQ(helper.GetItemCount(), 3);
  // "one": header and 2 data blocks; "two": 'L' header, 1 name block, header, 1 data block.
  struct Row {
    // Item 1 takes 512 + 1024 = 1536 bytes. Item 2 starts there with its 'L' header and takes four
    // blocks, which puts item 3 at 1536 + 2048 = 3584.
    int32_t Index;
    int64_t Position;
  } rows[] = {{0, 0}, {1, 0}, {2, 1536}, {3, 3584}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Index);
    ASSERT_TRUE(helper.SeekItem(r.Index));
    EXPECT_EQ(s->GetPosition(), r.Position);
  }
  EXPECT_FALSE(helper.SeekItem(4));
  // The helper works from the current position, so the item has to be sought before its data is
  // read. Item 2 shows that the long-name blocks are stepped over.
  ASSERT_TRUE(helper.SeekItem(2));
  TMemoryStream out;
  helper.ExtractItemData(&out);
  EXPECT_EQ(std::string(out.Data().begin(), out.Data().end()), "2");
  EXPECT_EQ(s->GetPosition(), 1536) << "back at the entry's first header";
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(TarLoad, EndRules) {
  TarImage two;
  two.File("a.txt", "alpha");
  two.File("b.txt", std::string(513, 'b'));
  // Taken before End, so the rows can put their own endings behind the same two entries.
  const std::string body = two.Bytes;
  two.End();
  // Zeros in the first block end the scan at once: the entries behind them are not listed, and the
  // end is not reported missing.
  TarImage firstZero;
  firstZero.Bytes = std::string(512, '\0') + body;
  TarImage global;
  global.Pax(PaxRecord("comment", "a global header stands alone"), 'g');
  struct Row {
    const char* Name;
    std::string Bytes;
    int Count;
    bool EndMissing;
  } rows[] = {
      {"two zero blocks", two.Bytes, 2, false},
      {"one zero block, as some writers end", body + std::string(512, '\0'), 2, false},
      {"zeros to a whole record", body + std::string(10240 - body.size(), '\0'), 2, false},
      {"a zero block, then garbage", body + std::string(512, '\0') + std::string(700, 'g'), 2, false},
      {"a global header, then the end marker", body + global.Bytes + std::string(1024, '\0'), 2, false},
      {"cut right after the last entry", body, 2, true},
      {"cut inside the end marker", body + std::string(100, '\0'), 2, true},
      {"cut inside the last entry's padding", body.substr(0, body.size() - 300), 2, true},
      {"a global header, then no more data", body + global.Bytes, 2, true},
      {"first block zero", firstZero.Bytes, 0, false},
      {"empty", "", 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    Loaded l(r.Bytes);
    l.Archive->Load();
    EXPECT_EQ(l.Archive->GetCount(), r.Count);
    EXPECT_EQ(l.Archive->GetEndBlocksMissing(), r.EndMissing);
    if (r.Count == 2) {
      // The second entry fills one block and one byte of the next, so 511 bytes of padding follow.
      // Cutting 300 of them leaves the data whole, and it must still be readable.
      EXPECT_EQ(l.Data(1), std::string(513, 'b'));
    }
    if (r.Bytes.empty()) {
      EXPECT_EQ(l.Progress, std::vector<int>{100}) << "no progress before the final 100";
      EXPECT_EQ(l.Archive->GetArchiveFormat(), V7_FORMAT);
    }
  }
}

// An entry header whose name field is empty: the name is in the ustar prefix (Python writes
// folders of more than 99 characters so) or comes from a record; with neither it is damage,
// however sound its checksum, never the end of the archive.
TEST(TarLoad, EmptyNameField) {
  const std::string dir = std::string(120, 'd');
  // Puts a prefix into a copy of a header and reseals it. The field holds 155 bytes and nothing
  // checks the length here, so Prefix must not be longer; the longest used has 124.
  auto named = [](TAbTarHeaderRec H, const std::string& Prefix) {
    std::memcpy(H.Tail.ustar.Prefix, Prefix.data(), Prefix.size());
    Seal(H);
    return H;
  };
  auto block = [](const TAbTarHeaderRec& H) { return std::string(reinterpret_cast<const char*>(&H), 512); };
  TarImage posix;
  // The record gives only a time, no path, so the name still has to come from the prefix of the
  // entry's own header.
  posix.Pax(PaxRecord("mtime", "1700000000"));
  posix.Add(named(Header("", '5', 0), dir + "/sub"));
  TarImage longName;
  longName.LongName('L', "long/" + dir);
  longName.Add(Header("", '0', 0, Magic::OldGnu));
  TarImage paxPath;
  paxPath.Pax(PaxRecord("path", "from/the/record"));
  paxPath.Add(Header("", '0', 0));
  // The record is sound, but no entry follows that could take the name, so the zero blocks behind
  // it are not accepted as a proper end.
  TarImage longNameThenEnd;
  longNameThenEnd.LongName('L', "lost");
  longNameThenEnd.End();
  TAbTarHeaderRec v7 = named(Header("", '0', 0, Magic::None), "not/a/prefix");
  TAbTarHeaderRec oldGnu = Header("", '0', 0, Magic::OldGnu);
  // Fills the prefix area with digits: a reader that ignored the dialect would take this time for
  // a folder name instead of reporting damage.
  PutOctal(oldGnu.Tail.gnuOld.Atime, 12, 1700000000);  // where ustar keeps the prefix
  Seal(oldGnu);
  TAbTarHeaderRec garbage = ZeroBlock();  // first byte zero, but no zero block
  std::memset(reinterpret_cast<char*>(&garbage) + 1, 'g', 511);
  struct Row {
    const char* Name;
    std::string Entry;
    std::string Expected;  // empty: damage
  } rows[] = {
      {"ustar folder wholly in the prefix", block(named(Header("", '5', 0), dir)), dir + "/"},
      {"pax entry wholly in the prefix", posix.Bytes, dir + "/sub/"},
      {"GNU long-name record", longName.Bytes, "long/" + dir},
      {"pax path record", paxPath.Bytes, "from/the/record"},
      {"sound checksum, no name, no prefix", block(Header("", '0', 0)), ""},
      {"v7 header: no prefix field", block(v7), ""},
      {"old GNU header: times, not a prefix", block(oldGnu), ""},
      {"first byte zero, then garbage", block(garbage), ""},
      {"long-name record, then the end marker", longNameThenEnd.Bytes, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TarImage t;
    // The entry under test stands between two sound ones. The first shows that damage keeps what
    // came before it, the last shows whether the scan went on.
    t.File("good", "fine");
    t.Bytes += r.Entry;
    t.File("later", "L");
    t.End();
    Loaded l(t.Bytes);
    if (!r.Expected.empty()) {
      ASSERT_NO_THROW(l.Archive->Load());
      ASSERT_EQ(l.Archive->GetCount(), 3);
      // A prefix with an empty name joins as prefix, slash and nothing, hence the trailing slash
      // in the expected folder names.
      EXPECT_EQ(l.Item(1)->GetFileName(), U(r.Expected.c_str()));
      EXPECT_EQ(l.Data(2), "L") << "the entries after it are read";
      EXPECT_FALSE(l.Archive->GetEndBlocksMissing());
    } else {
      EXPECT_THROW(l.Archive->Load(), EAbTarBadOp);
      ASSERT_EQ(l.Archive->GetCount(), 1);
      EXPECT_EQ(l.Data(0), "fine");
      // An archive with damage is not also said to lack its end: the flag is for data that stops
      // cleanly between entries.
      EXPECT_FALSE(l.Archive->GetEndBlocksMissing());
    }
  }
}

// The data ends inside an entry's headers, after a long-name record or inside an extension
// header's data: the entry is lost, which is damage, not the end.
TEST(TarLoad, CutInsideTheHeadersIsDamage) {
  TarImage longName;
  // Name and path of 600 characters each need two data blocks, so the cut at 1024 bytes falls
  // between them.
  longName.LongName('L', std::string(600, 'n'));
  TarImage pax;
  pax.Pax(PaxRecord("path", std::string(600, 'p')));
  struct Row {
    const char* Name;
    std::string Tail;
  } rows[] = {
      {"after a long-name record", longName.Bytes},
      {"inside a long name", longName.Bytes.substr(0, 1024)},
      {"inside a pax header's data", pax.Bytes.substr(0, 1024)},
      {"after a pax header", pax.Bytes},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TarImage t;
    t.File("good", "fine");
    // No end blocks are added, so both the lost entry and the missing end could be reported. Load
    // must throw for the first and leave the second flag unset.
    Loaded l(t.Bytes + r.Tail);
    EXPECT_THROW(l.Archive->Load(), EAbTarBadOp);
    ASSERT_EQ(l.Archive->GetCount(), 1);
    EXPECT_EQ(l.Data(0), "fine");
    EXPECT_FALSE(l.Archive->GetEndBlocksMissing());
  }
}

// The percentage is that of the entry's start, rounded down: the second entry starts at 1536 of
// 3584 bytes, which gives 42. The closing 100 comes once the scan is done.
TEST(TarLoad, ProgressIsPositionOfEachEntry) {
  TarImage t;
  t.File("a", std::string(1000, 'a'));  // 3 blocks
  t.File("b", "b");                     // 2 blocks
  t.End();                              // 2 blocks: 3584 bytes in all
  Loaded l(t.Bytes);
  l.Archive->Load();
  EXPECT_EQ(l.Progress, (std::vector<int>{0, 1536 * 100 / 3584, 100}));
}

// An entry of unknown type raises one event and takes no place in the list, so the entry after it
// moves up to index 1.
TEST(TarLoad, UnknownTypeReportedAndSkipped) {
  TarImage t;
  t.File("before", "x");
  t.Add(Header("strange", 'A', 0));
  t.File("after", "y");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 2);
  EXPECT_EQ(l.Item(1)->GetFileName(), u"after");
  EXPECT_EQ(l.Confirms, std::vector<TAbProcessType>{ptFoundUnhandled});
  EXPECT_EQ(l.Data(1), "y");
}

TEST(TarLoad, LongNameEntryPositions) {
  const std::string name = "deep/" + std::string(200, 'n') + ".txt";
  TarImage t;
  t.File("first", "1");
  t.LongName('L', name);
  // The header holds the first 100 characters, as GNU tar writes it. A reader that missed the 'L'
  // record would still find a believable but wrong name.
  t.Add(Header(name.substr(0, 100), '0', 4, Magic::OldGnu));
  t.Data("data");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 2);
  EXPECT_EQ(l.Item(1)->GetFileName(), U(name.c_str()));
  EXPECT_EQ(l.Item(1)->GetStreamPosition(), 1024) << "the position of its 'L' header";
  EXPECT_EQ(l.Item(1)->GetFileHeaderCount(), 3);
  EXPECT_EQ(l.Data(1), "data");
  EXPECT_EQ(l.Archive->GetArchiveFormat(), USTAR_FORMAT) << "the highest dialect wins";
  EXPECT_EQ(l.Item(1)->GetArchiveFormat(), USTAR_FORMAT) << "and is given to every item";
}

TEST(TarLoad, AbortDuringLoading) {
  TarImage t;
  t.File("a", "1");
  t.File("b", "2");
  t.File("c", "3");
  t.End();
  // The second report aborts. Two items are then in the list, so an entry is added before its
  // progress is reported.
  Loaded l(t.Bytes, 1);
  EXPECT_THROW(l.Archive->Load(), EAbTarBadOp);
  EXPECT_EQ(l.Archive->GetStatus(), asInvalid);
  EXPECT_EQ(l.Archive->GetCount(), 2) << "items loaded before the abort stay";
}

TEST(TarLoad, PaxArchive) {
  const std::string longName = "p/" + std::string(180, 'q');
  TarImage t;
  t.Pax(PaxRecord("path", longName) + PaxRecord("size", "600"));
  t.Add(Header("short-placeholder", '0', 0));  // the header's size is 0: the pax size counts
  // Two blocks of data. Were the header's size of 0 used, the scan would look for the next header
  // among these bytes and "plain" would be lost.
  t.Data(std::string(600, 'z'));
  t.File("plain", "ok");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 2);
  EXPECT_TRUE(l.Archive->GetUnsupportedTypesDetected());
  EXPECT_EQ(l.Archive->GetArchiveFormat(), POSIX_FORMAT);
  EXPECT_EQ(l.Item(0)->GetFileName(), U(longName.c_str()));
  EXPECT_EQ(l.Data(0), std::string(600, 'z')) << "extracted whatever the length of its name";
  EXPECT_EQ(l.Data(1), "ok");
  EXPECT_TRUE(l.Item(1)->GetItemReadOnly()) << "the whole archive becomes read-only";
}

// Reading once reuses one item for entry after entry: each must come out as a new item would.
TEST(TarLoad, ReadOnceDecodesEachEntryAsALoadDoes) {
  TarImage t;
  // Sets user, group, device number, long name, late time and link target in one entry. The later
  // entries lack most of these, so a value left over in the reused item would show.
  TAbTarHeaderRec rich = Header("rich-placeholder", '0', 3);
  std::memcpy(rich.UsrName, "a-rather-long-user", 18);
  std::memcpy(rich.GrpName, "a-rather-long-group", 19);
  PutOctal(rich.DevMajor, sizeof(rich.DevMajor), 7);
  Seal(rich);
  t.Pax(PaxRecord("path", std::string(130, 'p') + "/pax.txt") + PaxRecord("mtime", "4102444800") +
        PaxRecord("linkpath", "elsewhere"));
  t.Add(rich);
  t.Data("pax");
  // Both records belong to the symbolic link that follows: 'L' gives its name and 'K' its target,
  // so an entry with two extensions in a row is covered as well.
  t.LongName('L', std::string(110, 'g') + "/gnu.txt");
  t.LongName('K', std::string(105, 't'));
  t.File("placeholder", "", '2', Magic::OldGnu);
  TAbTarHeaderRec prefixed = Header("leaf.txt", '0', 2);
  std::memcpy(prefixed.Tail.ustar.Prefix, "in/a/prefix", 11);
  Seal(prefixed);
  t.Add(prefixed);
  t.Data("pf");
  t.File("odd", "", 'A');  // an unknown type after a file: reported, not decoded
  // Without a magic, and straight after the undecoded entry: magic, version, names and device
  // numbers must come out empty, not as the last decoded entry left them.
  t.File("v7-file", "v7", '0', Magic::None);
  t.File("dir/", "", '5');
  t.End();

  // Flattens the decoded state into one text. This takes a copy, needed because a reused item is
  // overwritten by the next entry. A new field of the item should be added here, or the comparison
  // will not cover it.
  auto describe = [](const TAbTarItem& I) {
    std::string d = UnicodeToUTF8(I.GetFileName()) + "|" + UnicodeToUTF8(I.GetLinkName()) + "|" +
                    UnicodeToUTF8(I.GetDiskFileName()) + "|" + UnicodeToUTF8(I.GetUserName()) + "|" +
                    UnicodeToUTF8(I.GetGroupName()) + "|" + I.GetMagic();
    for (int64_t v : {int64_t(I.GetMode()), int64_t(I.GetUserID()), int64_t(I.GetGroupID()),
                      I.GetModTime(), I.GetUncompressedSize(), I.GetDataSize(),
                      int64_t(I.GetVersion()), int64_t(I.GetDevMajor()), int64_t(I.GetDevMinor()),
                      int64_t(I.GetLinkFlag()), int64_t(I.GetItemType()), int64_t(I.GetCheckSumGood()),
                      int64_t(I.GetHasPaxHeader()), int64_t(I.GetNameComplete()),
                      int64_t(I.GetIsDirectory()), int64_t(I.GetSparseKind()),
                      int64_t(I.GetFileHeaderCount()), I.GetStreamPosition(), int64_t(I.GetAction()),
                      int64_t(I.GetTagged())})
      d += "|" + std::to_string(v);
    return d;
  };
  // The entries visited, then the one reported unhandled (a load reports it before any visit).
  auto run = [&](bool ReadOnce) {
    std::vector<std::string> seen, unhandled;
    Loaded l(t.Bytes);
    // Takes the place of the handler set by Loaded, so Confirms is not filled in this test. The
    // item is described inside the call, while it still holds this entry.
    l.Archive->SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem* Item, TAbProcessType T, bool&) {
      if (T == ptFoundUnhandled) unhandled.push_back(describe(*static_cast<TAbTarItem*>(Item)));
    });
    l.Archive->SetReadOnce(ReadOnce);
    l.Archive->Load();
    l.Archive->VisitItems([&](int32_t I) { seen.push_back(describe(*l.Item(I))); });
    // When reading once, the unknown entry turns up between the visits. Keeping it apart and
    // adding it last gives both runs the same order.
    seen.insert(seen.end(), unhandled.begin(), unhandled.end());
    return seen;
  };
  const std::vector<std::string> loaded = run(false), once = run(true);
  // Five listed entries and the one unhandled. The count guards against two runs that agree only
  // because both saw too little.
  ASSERT_EQ(loaded.size(), 6u);
  EXPECT_EQ(once, loaded);
}

// Exactly 100 characters leave no room for a NUL, and the global header gives no path either.
// Loading accepts the entry; the refusal comes at extraction, through the failure event.
TEST(TarLoad, GlobalHeaderEntryWithFullNameRefused) {
  TarImage t;
  t.Pax(PaxRecord("comment", "x"), 'g');
  t.File(std::string(100, 'g'), "data");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 1);
  EXPECT_EQ(l.Item(0)->GetItemType(), UNSUPPORTED_ITEM);
  TMemoryStream out;
  l.Archive->ExtractToStream(l.Item(0)->GetFileName(), &out);
  EXPECT_EQ(l.Failures.size(), 1u) << "a name filling the field may be cut: refused";
}

TEST(TarLoad, DamageStopsLoadingAndKeepsEarlierEntries) {
  TAbTarHeaderRec bad = Header("bad", '0', 1);
  // Flipping the lowest bit of an octal digit gives another octal digit, so the field still parses
  // and only its value is off, here by 64.
  bad.ChkSum[3] ^= 1;
  TAbTarHeaderRec negative = Header("neg", '0', 0);
  // Twelve bytes of FF are -1 in base-256. Resealing makes the sum right again, so that the size
  // alone is what gets refused.
  std::memset(negative.Size, 0xFF, sizeof(negative.Size));
  Seal(negative);
  TAbTarHeaderRec hugeName = Header("././@LongLink", 'L', 0, Magic::OldGnu);
  // 2^32 is 40000000000 in octal, eleven digits, which just fills the field. The length has to be
  // refused from the header, before any attempt to read that much.
  PutOctal(hugeName.Size, sizeof(hugeName.Size), uint64_t(1) << 32);
  Seal(hugeName);
  struct Row {
    const char* Name;
    TAbTarHeaderRec Second;
  } rows[] = {{"checksum mismatch", bad}, {"negative size", negative}, {"4 GiB long name", hugeName}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TarImage t;
    t.File("good", "fine");
    t.Add(r.Second);
    t.Data("x");
    t.End();
    Loaded l(t.Bytes);
    EXPECT_THROW(l.Archive->Load(), EAbTarBadOp);
    ASSERT_EQ(l.Archive->GetCount(), 1);
    // Unlike an abort by the user, which leaves the archive invalid, damage keeps it usable.
    EXPECT_EQ(l.Archive->GetStatus(), asIdle) << "what was loaded can still be extracted";
    EXPECT_EQ(l.Data(0), "fine");
  }
}

TEST(TarLoad, NotATarIsRefused) {
  // 604 bytes, more than one block, so the refusal rests on the content and not on a short read.
  std::string zip = "PK\x03\x04" + std::string(600, 'Z');
  Loaded l(zip);
  EXPECT_THROW(l.Archive->Load(), EAbTarBadOp);
  EXPECT_EQ(l.Archive->GetCount(), 0);
}

TEST(TarLoad, OldGnuSparseFile) {
  // Pieces at 0, 5000 and 9998 in the header, then two (empty) map blocks; 10000 bytes in
  // all, so the file ends in a one-byte hole.
  TAbTarHeaderRec s = Header("sparse", 'S', 3, Magic::OldGnu);
  // The map is a row of pairs, offset and length, each number twelve bytes wide. The three pieces
  // have one byte each, which makes the 3 stored bytes the header gives as its size.
  PutOctal(s.Tail.gnuOld.Sparse + 0, 12, 0);
  PutOctal(s.Tail.gnuOld.Sparse + 12, 12, 1);
  PutOctal(s.Tail.gnuOld.Sparse + 24, 12, 5000);
  PutOctal(s.Tail.gnuOld.Sparse + 36, 12, 1);
  PutOctal(s.Tail.gnuOld.Sparse + 48, 12, 9998);
  PutOctal(s.Tail.gnuOld.Sparse + 60, 12, 1);
  PutOctal(s.Tail.gnuOld.RealSize, 12, 10000);
  // Tells the reader that a map block follows before the data; if it were missed, the map block
  // would be taken for file content.
  s.Tail.gnuOld.IsExtended = 1;
  Seal(s);
  TAbTarHeaderRec ext1 = ZeroBlock(), ext2 = ZeroBlock();
  // A map block holds 21 pairs of 24 bytes, so this flag is at offset 504. In the second block it
  // stays zero, which ends the chain.
  reinterpret_cast<char*>(&ext1)[504] = 1;  // another map block follows
  TarImage t;
  t.Add(s);
  t.Add(ext1);
  t.Add(ext2);
  t.Data("abc");
  t.File("after", "next");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 2);
  EXPECT_EQ(l.Item(0)->GetFileHeaderCount(), 3) << "the map blocks belong to the headers";
  EXPECT_EQ(l.Item(0)->GetUncompressedSize(), 10000);
  EXPECT_EQ(l.Item(0)->GetCompressedSize(), 3);
  std::string want(10000, '\0');
  // The stored "abc" is spread to the three offsets and the rest reads as zeros. Byte 9999 lies
  // after the last piece and comes from the real size alone.
  want[0] = 'a';
  want[5000] = 'b';
  want[9998] = 'c';
  EXPECT_EQ(l.Data(0), want);
  EXPECT_EQ(l.Data(1), "next");

  // A map that points past the file's size is damage, reported for the entry alone.
  TarImage bad;
  TAbTarHeaderRec b = s;
  // The pieces at 5000 and 9998 now lie beyond a file of 100 bytes. The extension flag is cleared
  // since no map blocks are added to this image.
  PutOctal(b.Tail.gnuOld.RealSize, 12, 100);
  b.Tail.gnuOld.IsExtended = 0;
  Seal(b);
  bad.Add(b);
  bad.Data("abc");
  bad.End();
  Loaded lb(bad.Bytes);
  // Loading passes; the map is refused only when the entry is extracted, which leaves empty output
  // and one failure event.
  lb.Archive->Load();
  EXPECT_EQ(lb.Data(0), "");
  EXPECT_EQ(lb.Failures.size(), 1u);
}

TEST(TarLoad, HardLinkTakesItsTargetsData) {
  TarImage t;
  t.File("dir/file.txt", "shared bytes");
  TAbTarHeaderRec link = Header("dir/hard.txt", '1', 0);
  // The leading slash is deliberate: entry names lose theirs, so the target has to be treated the
  // same way to be found.
  std::memcpy(link.LinkName, "/dir/file.txt", 13);
  Seal(link);
  t.Add(link);
  // If the scan trusted this size, it would skip a block and swallow the header of the next entry;
  // the count of five below shows that it does not.
  TAbTarHeaderRec sym = Header("dir/sym", '2', 5);  // a size that has no data behind it
  std::memcpy(sym.LinkName, "/etc/passwd", 11);
  Seal(sym);
  t.Add(sym);
  // Resolved in two steps, from "again" to "dir/hard.txt" and on to "dir/file.txt", since the
  // middle link holds no data itself.
  TAbTarHeaderRec chained = Header("again", '1', 0);
  std::memcpy(chained.LinkName, "dir/hard.txt", 12);
  Seal(chained);
  t.Add(chained);
  t.File("dir/file.txt", "newer");  // a later entry of the same name does not count
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 5);
  EXPECT_EQ(l.Data(1), "shared bytes");
  EXPECT_EQ(l.Data(2), "") << "a symbolic link is an empty file; its target is never used";
  EXPECT_EQ(l.Data(3), "shared bytes") << "a link to a link";
}

TEST(TarLoad, Base256Size) {
  // GNU tar writes sizes of 8 GiB and more this way; a small one reads the same.
  TAbTarHeaderRec h = Header("b256", '0', 0, Magic::OldGnu);
  std::memset(h.Size, 0, sizeof(h.Size));
  // The high bit of the first byte marks base-256. The field is cleared before this, because the
  // octal digits written by Header would otherwise become part of the number: 02 BC is 2 * 256 +
  // 188 = 700.
  h.Size[0] = static_cast<char>(0x80);
  h.Size[10] = 0x02;
  h.Size[11] = static_cast<char>(0xBC);  // 700
  Seal(h);
  TarImage t;
  t.Add(h);
  t.Data(std::string(700, 'v'));
  // Found only if the size was read as 700, that is two data blocks; any other block count misses
  // this header.
  t.File("next", "n");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 2);
  EXPECT_EQ(l.Item(0)->GetUncompressedSize(), 700);
  EXPECT_EQ(l.Data(0), std::string(700, 'v'));
  EXPECT_EQ(l.Data(1), "n");
}

// ---------------------------------------------------------------------------------------------
// Extraction to files

TEST(TarExtract, FilesFoldersTimesAndModes) {
  // The umask belongs to the whole process and shapes the expected modes, so it is fixed here:
  // 04777 loses the set-id bit and, under 022, becomes 0755.
  umask(022);
  TarImage t;
  t.Add(Header("top/", '5', 0, Magic::Ustar, 1000000000, 0750));
  t.Add(Header("top/sub/", '5', 0, Magic::Ustar, 1000000001, 0755));
  t.Add(Header("top/sub/run.sh", '0', 3, Magic::Ustar, 1000000003, 04777));
  t.Data("#!\n");
  t.Add(Header("top/ro.txt", '0', 2, Magic::Ustar, 315532799, 0444));  // 1979-12-31 23:59:59
  t.Data("ro");
  t.End();
  TempDir out;
  Loaded l(t.Bytes);
  l.Archive->Load();
  l.Archive->SetBaseDirectory(out.UPath());
  l.Archive->SetExtractOptions({eoCreateDirs, eoRestorePath});
  l.Archive->ExtractFiles(u"*.*");
  EXPECT_TRUE(l.Failures.empty());
  struct Row {
    const char* Path;
    int64_t MTime;
    unsigned Mode;
    bool Dir;
  } rows[] = {
      {"top", 1000000000, 0750, true},          {"top/sub", 1000000001, 0755, true},
      {"top/sub/run.sh", 1000000003, 0755, false}, {"top/ro.txt", 315532799, 0444, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Path);
    struct stat st {};
    ASSERT_EQ(lstat((out / r.Path).c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), r.Dir);
    EXPECT_EQ(st.st_mode & 07777, r.Mode) << "no set-id bits, under the umask";
    // Creating files in a folder changes that folder's time, so "top" can only show its stored
    // time if folder times are set after their contents are written.
    EXPECT_EQ(st.st_mtime, r.MTime) << "to the second, folders too";
  }
  EXPECT_EQ(ReadFileString(out / "top/sub/run.sh"), "#!\n");
}

TEST(TarExtract, TruncatedDataRemovesThePartialFile) {
  TarImage t;
  t.File("whole.txt", "complete");
  t.File("cut.bin", std::string(5000, 'c'));
  // Of the 3000 bytes removed, 120 are padding and 2880 are data, so 2120 of the 5000 bytes
  // remain: enough to start a file, not to finish it.
  const std::string cut = t.Bytes.substr(0, t.Bytes.size() - 3000);
  TempDir out;
  Loaded l(cut);
  // Does not throw: both headers are whole, so the entry is listed and its lack of data shows only
  // at extraction.
  l.Archive->Load();
  ASSERT_EQ(l.Archive->GetCount(), 2);
  l.Archive->SetBaseDirectory(out.UPath());
  l.Archive->ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(out / "whole.txt"), "complete");
  EXPECT_FALSE(FileExists(out.U("cut.bin")));
  EXPECT_EQ(l.Failures, std::vector<UnicodeString>{u"cut.bin"});
  EXPECT_FALSE(l.Archive->GetEndBlocksMissing()) << "a cut inside data is damage of its entry";

  l.Archive->TagItems(u"whole.txt");
  EXPECT_NO_THROW(l.Archive->TestTaggedItems());
  l.Archive->TagItems(u"cut.bin");
  EXPECT_THROW(l.Archive->TestTaggedItems(), EAbTarInvalid) << "the test notices missing data";
}

TEST(TarExtract, IndexOutsideTheList) {
  TarImage t;
  t.File("a", "1");
  t.End();
  Loaded l(t.Bytes);
  l.Archive->Load();
  TMemoryStream out;
  try {
    // The method is reached through the using declaration in TestTar. The list has one item, so 5
    // lies outside it; the error is caught by hand because its message is examined, not just its
    // type.
    l.Archive->ExtractItemToStreamAt(5, &out);
    FAIL() << "no error";
  } catch (const EListError& e) {
    EXPECT_NE(e.Message.find(u"5"), UnicodeString::npos) << "the message names the index";
  }
}

}  // namespace
