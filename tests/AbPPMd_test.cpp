// PPMd variant I (ZIP method 98): entries written by 7-Zip with several orders and memory sizes
// decode to their source bytes, through the adapter and through the ZIP extraction; the
// parameter word, the end of the input, empty entries and damaged data behave as documented.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbPPMd.h"
#include "AbPPMdH.h"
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
uint32_t Le32(const std::vector<uint8_t>& B, size_t At) { return Le16(B, At) | (Le16(B, At + 2) << 16); }

struct RawEntry {
  std::string Name;
  uint16_t Method = 0;
  uint16_t Flags = 0;
  uint32_t Crc = 0;
  int64_t Size = 0;
  std::vector<uint8_t> Data;  ///< the compressed bytes, as stored
};

/// The entries of a ZIP file, read through its central directory and local headers.
std::vector<RawEntry> RawEntries(const std::vector<uint8_t>& Zip) {
  size_t eocd = Zip.size() - 22;
  while (Le32(Zip, eocd) != 0x06054b50) --eocd;
  const uint32_t count = Le16(Zip, eocd + 10);
  size_t cd = Le32(Zip, eocd + 16);
  std::vector<RawEntry> out;
  for (uint32_t i = 0; i < count; i++) {
    RawEntry e;
    e.Flags = static_cast<uint16_t>(Le16(Zip, cd + 8));
    e.Method = static_cast<uint16_t>(Le16(Zip, cd + 10));
    e.Crc = Le32(Zip, cd + 16);
    const uint32_t csize = Le32(Zip, cd + 20);
    e.Size = Le32(Zip, cd + 24);
    const uint32_t n = Le16(Zip, cd + 28), x = Le16(Zip, cd + 30), c = Le16(Zip, cd + 32);
    e.Name.assign(reinterpret_cast<const char*>(&Zip[cd + 46]), n);
    const size_t lh = Le32(Zip, cd + 42);
    const size_t data = lh + 30 + Le16(Zip, lh + 26) + Le16(Zip, lh + 28);
    e.Data.assign(Zip.begin() + static_cast<std::ptrdiff_t>(data),
                  Zip.begin() + static_cast<std::ptrdiff_t>(data + csize));
    out.push_back(e);
    cd += 46 + n + x + c;
  }
  return out;
}

std::unique_ptr<TMemoryStream> MemOf(const void* Data, size_t Size) {
  auto m = std::make_unique<TMemoryStream>();
  if (Size) m->WriteBuffer(Data, static_cast<int32_t>(Size));
  m->SetPosition(0);
  return m;
}

std::vector<uint8_t> Expand(const std::vector<uint8_t>& Raw, int64_t OutSize) {
  auto src = MemOf(Raw.data(), Raw.size());
  TMemoryStream dst;
  ExpandPpmdData(src.get(), &dst, OutSize);
  return dst.Data();
}

/// Compresses File (in T) with 7-Zip's PPMd options and returns the one entry.
RawEntry SevenZipPpmd(const TempDir& T, const std::string& File, const std::string& Options) {
  const std::string zip = T / ("p-" + Options + ".zip");
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=PPMd:" + Options + " " + Quote(zip) + " " + Quote(File), T.Path());
  auto entries = RawEntries(testsupport::ReadFileBytes(zip));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Method, 98);
  return entries[0];
}

}  // namespace

TEST(PpmdParams, WordFields) {
  struct Row {
    uint16_t W;
    uint32_t Order, MiB, Restore;
  } rows[] = {
      {0x0235, 6, 36, 0},  // 7-Zip's order 6 with 36 MiB
      {0x0001, 2, 1, 0},
      {0xFFFF, 16, 256, 15},
      {0x10F7, 8, 16, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.W);
    const TPpmdParams p = DecodePpmdParams(r.W);
    EXPECT_EQ(p.Order, r.Order);
    EXPECT_EQ(p.MemSize, r.MiB << 20);
    EXPECT_EQ(p.RestoreMethod, r.Restore);
  }
}

// Orders, memory sizes, and inputs that outgrow the model so that it is restarted many times.
TEST(PpmdSevenZip, DecodesToTheSourceBytes) {
  TempDir t;
  const std::string text = testsupport::SampleText(300000, 3);
  testsupport::WriteFileString(t / "text.txt", text);
  const auto bin = testsupport::RandomBytes(40000, 5);
  std::string mixed = text.substr(0, 100000) + std::string(bin.begin(), bin.end()) + std::string(50000, 'a');
  testsupport::WriteFileString(t / "mixed.bin", mixed);
  // A large text with 1 MiB of model memory: the model runs out again and again.
  std::string large;
  for (uint32_t s = 1; large.size() < 3000000; s++) large += testsupport::SampleText(60000, s) + "\n";
  testsupport::WriteFileString(t / "large.txt", large);

  struct Row {
    const char* File;
    const char* Options;
  } rows[] = {
      {"text.txt", "mem=1m:o=2"},   {"text.txt", "mem=16m:o=6"}, {"text.txt", "mem=256m:o=16"},
      {"mixed.bin", "mem=16m:o=8"}, {"large.txt", "mem=1m:o=6"}, {"large.txt", "mem=1m:o=16"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.File) + " " + r.Options);
    const std::string want = testsupport::ReadFileString(t / r.File);
    const RawEntry e = SevenZipPpmd(t, t / r.File, r.Options);
    ASSERT_EQ(e.Size, static_cast<int64_t>(want.size()));
    const auto got = Expand(e.Data, e.Size);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
    EXPECT_EQ(AbCrc32Of(got.data(), got.size()), e.Crc);
  }
}

// 7-Zip ends its streams with the end mark: an unsized decode stops there with every byte.
TEST(PpmdSevenZip, UnsizedDecodeStopsAtTheEndMark) {
  TempDir t;
  const std::string text = testsupport::SampleText(20000, 9);
  testsupport::WriteFileString(t / "t.txt", text);
  const RawEntry e = SevenZipPpmd(t, t / "t.txt", "mem=4m:o=4");
  const auto got = Expand(e.Data, -1);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == text);
}

// A sized decode stops after the declared bytes, end mark or not; an end mark before that size
// ends the output early.
TEST(PpmdSevenZip, SizeLimitsTheOutput) {
  TempDir t;
  const std::string text = testsupport::SampleText(20000, 11);
  testsupport::WriteFileString(t / "t.txt", text);
  const RawEntry e = SevenZipPpmd(t, t / "t.txt", "mem=2m:o=6");
  auto got = Expand(e.Data, 1234);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == text.substr(0, 1234));
  got = Expand(e.Data, 50000);
  EXPECT_TRUE(std::string(got.begin(), got.end()) == text);
}

TEST(PpmdSevenZip, EmptyEntries) {
  TempDir t;
  testsupport::WriteFileString(t / "empty.txt", "");
  RunOk("7zz a -tzip -bso0 -bsp0 -mm=PPMd e.zip empty.txt", t.Path());
  const auto entries = RawEntries(testsupport::ReadFileBytes(t / "e.zip"));
  ASSERT_EQ(entries.size(), 1u);
  if (entries[0].Method == 98 && !entries[0].Data.empty()) {
    EXPECT_TRUE(Expand(entries[0].Data, -1).empty());
  }
  // A size of 0 needs no data at all; a stream whose first symbol is the end mark gives nothing.
  EXPECT_TRUE(Expand({}, 0).empty());
}

TEST(PpmdAdapter, OrderBelowTwoIsRejected) {
  const std::vector<uint8_t> data = {0x00, 0x00, 0, 0, 0, 0, 0, 0};
  auto src = MemOf(data.data(), data.size());
  TMemoryStream dst;
  EXPECT_THROW(ExpandPpmdData(src.get(), &dst, 10), EAbPPMdException);
}

TEST(PpmdAdapter, MissingParameterWordIsAReadError) {
  const uint8_t one = 0x35;
  auto src = MemOf(&one, 1);
  TMemoryStream dst;
  EXPECT_THROW(ExpandPpmdData(src.get(), &dst, 10), EReadError);
}

// Every prefix of a stream ends in EAbReadError: never a hang, never bytes past what the
// prefix holds.
TEST(PpmdAdapter, InputEndingBeforeTheEndMarkIsAReadError) {
  TempDir t;
  const std::string text = testsupport::SampleText(3000, 4);
  testsupport::WriteFileString(t / "t.txt", text);
  const RawEntry e = SevenZipPpmd(t, t / "t.txt", "mem=1m:o=6");
  for (size_t cut = 2; cut + 4 < e.Data.size(); cut += (cut < 40 ? 1 : 37)) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> prefix(e.Data.begin(), e.Data.begin() + static_cast<std::ptrdiff_t>(cut));
    auto src = MemOf(prefix.data(), prefix.size());
    TMemoryStream dst;
    EXPECT_THROW(ExpandPpmdData(src.get(), &dst, -1), EAbReadError);
    EXPECT_TRUE(std::equal(dst.Data().begin(), dst.Data().end(), text.begin()));
  }
}

// Flipped bytes give wrong or fewer bytes, a read error at worst; never a crash.
TEST(PpmdAdapter, DamagedDataEndsQuietly) {
  TempDir t;
  const std::string text = testsupport::SampleText(30000, 8);
  testsupport::WriteFileString(t / "t.txt", text);
  const RawEntry e = SevenZipPpmd(t, t / "t.txt", "mem=1m:o=8");
  for (size_t at = 3; at < e.Data.size(); at += 97) {
    SCOPED_TRACE(at);
    auto bad = e.Data;
    bad[at] ^= 0x5A;
    auto src = MemOf(bad.data(), bad.size());
    TMemoryStream dst;
    try {
      ExpandPpmdData(src.get(), &dst, e.Size);
    } catch (const EAbReadError&) {
    }
    EXPECT_LE(dst.GetSize(), e.Size);
  }
}

// An empty stream: the first symbol is the escape out of the root (interval 256..257 of 257),
// so low = 256 * ((2^32 - 1) / 257) = FF00FF00 and one byte is shifted out before the flush:
// FF, then 00 FF 00 00. Worked out by hand from the initial model.
TEST(PpmdDecoder, FirstSymbolMayBeTheEndMark) {
  const std::vector<uint8_t> stream = {0xFF, 0x00, 0xFF, 0x00, 0x00};
  auto src = MemOf(stream.data(), stream.size());
  TPpmdByteReader reader(src.get());
  TPpmdDecoder decoder(reader, 1 << 20, 6, 0);
  EXPECT_EQ(decoder.DecodeSymbol(), -1);
  const std::vector<uint8_t> entry = {0x35, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00};
  EXPECT_TRUE(Expand(entry, -1).empty());
  EXPECT_TRUE(Expand(entry, 100).empty());
}

// Through the ZIP extraction, also behind ZipCrypto.
TEST(PpmdZip, ExtractsSevenZipArchives) {
  TempDir t;
  const std::string text = testsupport::SampleText(120000, 21);
  testsupport::WriteFileString(t / "a.txt", text);
  for (const char* extra : {"", " -pSecret -mem=ZipCrypto"}) {
    SCOPED_TRACE(extra);
    const std::string zip = t / (std::string("z") + (*extra ? "e" : "p") + ".zip");
    RunOk("7zz a -tzip -bso0 -bsp0 -mm=PPMd:mem=8m:o=6" + std::string(extra) + " " + Quote(zip) + " a.txt",
          t.Path());
    TAbZipArchive a(UTF8ToUnicode(zip), fmOpenRead | fmShareDenyNone);
    AbInstallZipExtractionHelpers(a);
    a.SetPassword("Secret");
    a.Load();
    TMemoryStream out;
    ExtractEntryToStream(&a, a.GetZipItem(0), &out);
    EXPECT_TRUE(std::string(out.Data().begin(), out.Data().end()) == text);
  }
}

// The corpus's PPMd entries (written by 7-Zip, WinZip and others) decode to their stored CRC.
TEST(PpmdCorpus, EntriesMatchTheirCrc) {
  const std::string corpus = testsupport::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  int checked = 0;
  for (const char* f : {"zip/sharpcompress/Zip.ppmd.zip", "zip/sharpcompress/Zip.ppmd.dd.zip",
                        "zip/zip-rs/ppmd.zip", "zip/libarchive/test_read_format_zip_ppmd8.zipx",
                        "zip/libarchive/test_read_format_zip_ppmd8_multi.zipx"}) {
    const std::string path = corpus + "/" + f;
    if (!testsupport::ReadFileBytes(path).size()) continue;
    for (const RawEntry& e : RawEntries(testsupport::ReadFileBytes(path))) {
      if (e.Method != 98 || (e.Flags & 1)) continue;
      SCOPED_TRACE(std::string(f) + " " + e.Name);
      const auto got = Expand(e.Data, e.Size);
      EXPECT_EQ(static_cast<int64_t>(got.size()), e.Size);
      EXPECT_EQ(AbCrc32Of(got.data(), got.size()), e.Crc);
      checked++;
    }
  }
  EXPECT_GT(checked, 5);
}
