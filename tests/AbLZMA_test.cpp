// LZMA (ZIP method 14): entries written by 7-Zip (with and without an end marker) and by
// Python's zipfile decode to their source bytes; the SDK's result codes map to their messages;
// bad properties, short sources and short writes behave as documented.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AbLZMA.h"
#include "AbUnzPrc.h"
#include "AbUtils.h"
#include "AbZipTyp.h"
#include "Classes.h"
#include "TestSupport.h"

using testsupport::Quote;
using testsupport::RunOk;
using testsupport::TempDir;

namespace {

uint32_t Le16(const std::vector<uint8_t>& B, size_t At) { return B[At] | (B[At + 1] << 8); }

using RawEntry = testsupport::RawZipEntry;
constexpr auto Entries = testsupport::RawZipEntries;
constexpr auto MemOf = testsupport::MemoryStreamOf;

RawEntry FirstEntry(const std::vector<uint8_t>& Zip) { return Entries(Zip).at(0); }

/// Decodes a method-14 entry's data: 2 version bytes, 16-bit properties size, properties, stream.
std::vector<uint8_t> ExpandEntry(const std::vector<uint8_t>& Raw, int64_t OutSize, size_t Keep = SIZE_MAX) {
  const size_t propSize = Le16(Raw, 2);
  const size_t start = 4 + propSize;
  auto src = MemOf(Raw.data() + start, std::min(Raw.size(), Keep) - start);
  TMemoryStream dst;
  const int64_t n = ExpandLzmaData(Raw.data() + 4, static_cast<int32_t>(propSize), src.get(), OutSize, &dst);
  EXPECT_EQ(n, dst.GetSize());
  return dst.Data();
}

class TShortWriteStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override { return Count > 10 ? 10 : Count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

std::string ExpectLzmaMessage(const uint8_t* Props, int32_t Size, TStream* Src, int64_t Out, TStream* Dst) {
  try {
    ExpandLzmaData(Props, Size, Src, Out, Dst);
  } catch (const EAbLZMAException& e) {
    return UnicodeToUTF8(e.Message);
  }
  return "(no exception)";
}

}  // namespace

TEST(LzmaResult, CodesAndMessages) {
  struct Row {
    int Code;
    const char* Text;
  } rows[] = {
      {1, "LZMA Data Error."},        {2, "LZMA Memory Error."},       {3, "LZMA CRC Error."},
      {4, "LZMA \"Unsupported\" Error."}, {5, "LZMA Parameter Error."}, {6, "LZMA Input EOF Error."},
      {7, "LZMA Output EOF Error."},  {8, "LZMA Read Error."},         {9, "LZMA Write Error."},
      {10, "LZMA Progress Error."},   {11, "LZMA \"Fail\" Error."},    {12, "LZMA Thread Error."},
      {16, "LZMA Archive Error."},    {17, "LZMA \"No Archive\" Error."}, {13, "Unknown LZMA error (13)"},
      {-3, "Unknown LZMA error (-3)"},
  };
  EXPECT_NO_THROW(CheckLzmaResult(0));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Code);
    try {
      CheckLzmaResult(r.Code);
      ADD_FAILURE() << "no exception";
    } catch (const EAbLZMAException& e) {
      EXPECT_EQ(UnicodeToUTF8(e.Message), r.Text);
    }
  }
}

// 7-Zip with and without the end marker and Python's zipfile (which always writes one).
TEST(LzmaTools, EntriesDecodeToTheSourceBytes) {
  TempDir t;
  const std::string text = testsupport::SampleText(400000, 2);
  const auto bin = testsupport::RandomBytes(100000, 3);
  const std::string data = text + std::string(bin.begin(), bin.end()) + std::string(70000, '\0');
  testsupport::WriteFileString(t / "d.bin", data);
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=LZMA z1.zip d.bin", t.Path());
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=LZMA:eos z2.zip d.bin", t.Path());
  RunOk("python3 -c \"import zipfile; zipfile.ZipFile('z3.zip','w',zipfile.ZIP_LZMA).write('d.bin')\"", t.Path());
  for (const char* zip : {"z1.zip", "z2.zip", "z3.zip"}) {
    SCOPED_TRACE(zip);
    const RawEntry e = FirstEntry(testsupport::ReadFileBytes(t / zip));
    ASSERT_EQ(e.Method, 14);
    const auto got = ExpandEntry(e.Data, e.Size);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == data);
    // With the end marker the stream also ends by itself.
    if (e.Flags & 2) {
      const auto unsized = ExpandEntry(e.Data, -1);
      EXPECT_TRUE(std::string(unsized.begin(), unsized.end()) == data);
    }
  }
}

// Complete before its end marker: exactly the declared size comes out, with or without a
// destination (null counts only).
TEST(LzmaAdapter, SizedDecodeIgnoresWhatFollowsTheData) {
  TempDir t;
  const std::string text = testsupport::SampleText(50000, 6);
  testsupport::WriteFileString(t / "t.txt", text);
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=LZMA:eos z.zip t.txt", t.Path());
  const RawEntry e = FirstEntry(testsupport::ReadFileBytes(t / "z.zip"));
  ASSERT_TRUE(e.Flags & 2);
  auto got = ExpandEntry(e.Data, 30000);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == text.substr(0, 30000));
  const size_t start = 4 + Le16(e.Data, 2);
  auto src = MemOf(e.Data.data() + start, e.Data.size() - start);
  EXPECT_EQ(ExpandLzmaData(e.Data.data() + 4, 5, src.get(), e.Size, nullptr), e.Size);
  // Padding after the stream does not spoil a complete entry.
  auto padded = e.Data;
  padded.insert(padded.end(), 64, 0xA5);
  got = ExpandEntry(padded, e.Size);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == text);
}

TEST(LzmaAdapter, BadPropertiesAreUnsupported) {
  const uint8_t four[4] = {0x5D, 0, 0, 1};
  const uint8_t bad[5] = {225, 0, 0, 1, 0};
  const uint8_t worst[5] = {255, 0, 0, 1, 0};
  const uint8_t input[16] = {};
  for (auto [props, size] : {std::pair{four, 4}, std::pair{bad, 5}, std::pair{worst, 5}}) {
    auto src = MemOf(input, sizeof(input));
    TMemoryStream dst;
    EXPECT_EQ(ExpectLzmaMessage(props, size, src.get(), 100, &dst), "LZMA \"Unsupported\" Error.");
  }
}

// A cut source yields fewer bytes and no LZMA error: every prefix stays a prefix of the data.
TEST(LzmaAdapter, CutSourceGivesAShorterOutput) {
  TempDir t;
  const std::string text = testsupport::SampleText(200000, 7);
  testsupport::WriteFileString(t / "t.txt", text);
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=LZMA z.zip t.txt", t.Path());
  const RawEntry e = FirstEntry(testsupport::ReadFileBytes(t / "z.zip"));
  // (The range coder's last flushed bytes may not be needed, so cut well before them.)
  for (size_t keep : {size_t{9}, size_t{10}, size_t{200}, e.Data.size() / 2, e.Data.size() - 40}) {
    SCOPED_TRACE(keep);
    const auto got = ExpandEntry(e.Data, e.Size, keep);
    EXPECT_LT(got.size(), text.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin()));
  }
}

TEST(LzmaAdapter, ShortWriteIsAWriteError) {
  TempDir t;
  testsupport::WriteFileString(t / "t.txt", testsupport::SampleText(5000, 1));
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=LZMA z.zip t.txt", t.Path());
  const RawEntry e = FirstEntry(testsupport::ReadFileBytes(t / "z.zip"));
  auto src = MemOf(e.Data.data() + 9, e.Data.size() - 9);
  TShortWriteStream dst;
  EXPECT_EQ(ExpectLzmaMessage(e.Data.data() + 4, 5, src.get(), e.Size, &dst), "LZMA Write Error.");
}

// Corrupt data is reported as a data error or gives wrong bytes, never a crash.
TEST(LzmaAdapter, DamagedStreamsFailCleanly) {
  TempDir t;
  testsupport::WriteFileString(t / "t.txt", testsupport::SampleText(40000, 12));
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=LZMA z.zip t.txt", t.Path());
  const RawEntry e = FirstEntry(testsupport::ReadFileBytes(t / "z.zip"));
  for (size_t at = 9; at < e.Data.size(); at += 301) {
    auto bad = e.Data;
    bad[at] ^= 0xFF;
    auto src = MemOf(bad.data() + 9, bad.size() - 9);
    TMemoryStream dst;
    try {
      ExpandLzmaData(bad.data() + 4, 5, src.get(), e.Size, &dst);
    } catch (const EAbLZMAException&) {
    }
    EXPECT_LE(dst.GetSize(), e.Size);
  }
}

// Through the ZIP extraction, plain and behind ZipCrypto; the corpus's entries by their CRC.
TEST(LzmaZip, ExtractsToolArchives) {
  TempDir t;
  const std::string text = testsupport::SampleText(90000, 31);
  testsupport::WriteFileString(t / "a.txt", text);
  for (const char* extra : {"", " -pSecret -mem=ZipCrypto", " -mm=LZMA:eos"}) {
    SCOPED_TRACE(extra);
    const std::string zip = t / "z.zip";
    RunOk("rm -f z.zip && 7zz a -tzip -bso0 -bsp0 -mm=LZMA" + std::string(extra) + " z.zip a.txt", t.Path());
    TAbZipArchive a(UTF8ToUnicode(zip), fmOpenRead | fmShareDenyNone);
    AbInstallZipExtractionHelpers(a);
    a.SetPassword("Secret");
    a.Load();
    TMemoryStream out;
    ExtractEntryToStream(&a, a.GetZipItem(0), &out);
    EXPECT_TRUE(std::string(out.Data().begin(), out.Data().end()) == text);
  }
}

// The corpus's LZMA entries (7-Zip, WinZip, libarchive's tests) decode to their stored CRC.
TEST(LzmaCorpus, EntriesMatchTheirCrc) {
  const std::string corpus = testsupport::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  int checked = 0;
  for (const char* f : {"zip/sharpcompress/Zip.lzma.zip", "zip/sharpcompress/Zip.lzma.empty.zip",
                        "zip/sharpcompress/WinZip26_LZMA.zipx", "zip/libarchive/test_read_format_zip_lzma.zipx",
                        "zip/libarchive/test_read_format_zip_lzma_stream_end.zipx",
                        "zip/libarchive/test_read_format_zip_7z_lzma.zip"}) {
    const auto bytes = testsupport::ReadFileBytes(corpus + "/" + f);
    if (bytes.empty()) continue;
    for (const RawEntry& e : Entries(bytes)) {
      if (e.Method != 14 || (e.Flags & 1) || e.Data.size() < 9) continue;
      SCOPED_TRACE(f);
      const auto got = ExpandEntry(e.Data, e.Size);
      EXPECT_EQ(static_cast<int64_t>(got.size()), e.Size);
      EXPECT_EQ(AbCrc32Of(got.data(), got.size()), e.Crc);
      checked++;
    }
  }
  EXPECT_GT(checked, 5);
}
