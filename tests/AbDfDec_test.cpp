// The inflate driver against zlib, Info-ZIP and 7-Zip streams: every level and strategy,
// deflate64, truncation at every prefix, input trickled in small reads, the edge cases of the
// block formats (RFC 1951), partial output, test mode, progress and the source position.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>

#include "AbDfDec.h"
#include "AbDfHufD.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

std::vector<uint8_t> Bytes(const std::string& S) { return {S.begin(), S.end()}; }

// Mixed data: text, a binary-looking part, runs and incompressible bytes.
std::vector<uint8_t> MixedData(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> v;
  std::string text = SampleText(Size / 2, Seed);
  v.insert(v.end(), text.begin(), text.end());
  std::vector<uint8_t> rnd = RandomBytes(Size / 8, Seed + 1);
  v.insert(v.end(), rnd.begin(), rnd.end());
  for (size_t i = 0; v.size() < Size; ++i) v.push_back(static_cast<uint8_t>((i / 97) % 3 == 0 ? 0 : i * 7 / 5));
  v.resize(Size);
  return v;
}

uint32_t Crc32Of(const std::vector<uint8_t>& V) {
  return static_cast<uint32_t>(crc32(0, V.data(), static_cast<uInt>(V.size())));
}

// A memory source that hands out at most Step bytes per Read.
class TTrickleStream : public TMemoryStream {
public:
  TTrickleStream(const std::vector<uint8_t>& Data, int32_t Step) : FStep(Step) {
    if (!Data.empty()) WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    SetPosition(0);
  }
  int32_t Read(void* Buffer, int32_t Count) override { return TMemoryStream::Read(Buffer, std::min(Count, FStep)); }

private:
  int32_t FStep;
};

// A destination that records the size of every write.
class TRecordingStream : public TMemoryStream {
public:
  int32_t Write(const void* Buffer, int32_t Count) override {
    Writes.push_back(Count);
    return TMemoryStream::Write(Buffer, Count);
  }
  std::vector<int32_t> Writes;
};

struct TDecoded {
  std::vector<uint8_t> Out;
  uint32_t Result = 0;
  int64_t SourcePos = 0;
  TAbDeflateHelper Helper;
};

TDecoded Decode(const std::vector<uint8_t>& In, int32_t Options = AbDfDefaultOptions, int64_t PartialSize = 0,
                int32_t Step = 1 << 30) {
  TTrickleStream src(In, Step);
  TMemoryStream dst;
  TDecoded d;
  d.Helper.SetOptions(Options);
  d.Helper.SetPartialSize(PartialSize);
  d.Result = Inflate(&src, &dst, &d.Helper);
  d.Out = dst.Data();
  d.SourcePos = src.GetPosition();
  return d;
}

std::string InflateErrorOf(const std::vector<uint8_t>& In, int32_t Options = AbDfDefaultOptions) {
  TTrickleStream src(In, 1 << 30);
  TMemoryStream dst;
  TAbDeflateHelper h;
  h.SetOptions(Options);
  try {
    Inflate(&src, &dst, &h);
  } catch (const EAbInflateError& E) {
    return UnicodeToUTF8(E.Message);
  }
  return "no error";
}

std::string Cause(const std::string& Internal) {
  return "Ruzudozi inflate error, possibly a corrupted compressed stream. (Internal cause: " + Internal + ")";
}

// Least-significant-bit-first writer for hand-made streams.
class TBitWriter {
public:
  void Put(uint32_t Value, int Count) {
    for (int i = 0; i < Count; ++i) PutBit((Value >> i) & 1);
  }
  // A Huffman code is sent most significant bit first.
  void PutCode(uint32_t Code, int Len) {
    for (int i = Len - 1; i >= 0; --i) PutBit((Code >> i) & 1);
  }
  void PutBit(uint32_t B) {
    if (FCount % 8 == 0) FBytes.push_back(0);
    FBytes.back() |= static_cast<uint8_t>(B << (FCount % 8));
    ++FCount;
  }
  void Align() { FCount = (FCount + 7) / 8 * 8; }
  void Byte(uint8_t B) {
    Align();
    FBytes.push_back(B);
    FCount += 8;
  }
  std::vector<uint8_t> FBytes;
  size_t FCount = 0;
};

// Fixed-code symbols (RFC 1951 3.2.6).
void FixedLit(TBitWriter& W, int Sym) {
  if (Sym < 144)
    W.PutCode(0x30 + Sym, 8);
  else if (Sym < 256)
    W.PutCode(0x190 + Sym - 144, 9);
  else if (Sym < 280)
    W.PutCode(Sym - 256, 7);
  else
    W.PutCode(0xC0 + Sym - 280, 8);
}

// Canonical codes (RFC 1951 3.2.2) of a set of lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& Lens) {
  int count[16] = {};
  for (int l : Lens) ++count[l];
  count[0] = 0;
  int next[16] = {};
  int code = 0;
  for (int b = 1; b < 16; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  std::vector<uint32_t> codes(Lens.size());
  for (size_t s = 0; s < Lens.size(); ++s)
    if (Lens[s]) codes[s] = static_cast<uint32_t>(next[Lens[s]]++);
  return codes;
}

// A dynamic block header whose code-length code gives symbols 0..15 four bits each, so every
// literal/length and distance length is sent as itself.
struct TDynamic {
  std::vector<int> Lit, Dist;
  std::vector<uint32_t> LitCodes, DistCodes;
  void Header(TBitWriter& W, bool Final) const {
    W.Put(Final ? 1 : 0, 1);
    W.Put(2, 2);
    W.Put(static_cast<uint32_t>(Lit.size() - 257), 5);
    W.Put(static_cast<uint32_t>(Dist.size() - 1), 5);
    W.Put(19 - 4, 4);
    for (int i = 0; i < 19; ++i) W.Put(CodeLenOrderTable[i] <= 15 ? 4 : 0, 3);
    for (int l : Lit) W.PutCode(static_cast<uint32_t>(l), 4);
    for (int l : Dist) W.PutCode(static_cast<uint32_t>(l), 4);
  }
  void Sym(TBitWriter& W, int S) const { W.PutCode(LitCodes[static_cast<size_t>(S)], Lit[static_cast<size_t>(S)]); }
  void DistSym(TBitWriter& W, int S) const {
    W.PutCode(DistCodes[static_cast<size_t>(S)], Dist[static_cast<size_t>(S)]);
  }
};

// Literal/length lengths: 'A', 256, 257 and 285 two bits each; distance codes 0 and 30 (and
// 31 when HDIST is 32) one or two bits each.
TDynamic SmallDynamic(int Hdist) {
  TDynamic d;
  d.Lit.assign(286, 0);
  d.Lit['A'] = d.Lit[256] = d.Lit[257] = d.Lit[285] = 2;
  d.Dist.assign(static_cast<size_t>(Hdist), 0);
  d.Dist[0] = 1;
  if (Hdist == 32) {
    d.Dist[30] = d.Dist[31] = 2;
  } else {
    d.Dist[static_cast<size_t>(Hdist - 1)] = 1;
  }
  d.LitCodes = CanonicalCodes(d.Lit);
  d.DistCodes = CanonicalCodes(d.Dist);
  return d;
}

std::vector<uint8_t> Padded(TBitWriter W) {
  for (int i = 0; i < 4; ++i) W.FBytes.push_back(0);
  return W.FBytes;
}

struct TZipEntry {
  std::string Name;
  int Method = 0;
  uint16_t Flags = 0;
  uint32_t Crc = 0;
  uint64_t CompressedSize = 0, Size = 0, Offset = 0;
};

uint32_t Le(const std::vector<uint8_t>& B, size_t O, int N) {
  uint32_t v = 0;
  for (int i = N - 1; i >= 0; --i) v = v << 8 | B[O + static_cast<size_t>(i)];
  return v;
}

// The central directory of a plain (non-Zip64, single-volume) ZIP file.
std::vector<TZipEntry> CentralDirectory(const std::vector<uint8_t>& Zip) {
  std::vector<TZipEntry> list;
  if (Zip.size() < 22) return list;
  size_t eocd = Zip.size() - 22;
  while (eocd > 0 && Le(Zip, eocd, 4) != 0x06054b50) --eocd;
  if (Le(Zip, eocd, 4) != 0x06054b50) return list;
  size_t pos = Le(Zip, eocd + 16, 4);
  size_t count = Le(Zip, eocd + 10, 2);
  for (size_t i = 0; i < count && pos + 46 <= Zip.size() && Le(Zip, pos, 4) == 0x02014b50; ++i) {
    TZipEntry e;
    e.Flags = static_cast<uint16_t>(Le(Zip, pos + 8, 2));
    e.Method = static_cast<int>(Le(Zip, pos + 10, 2));
    e.Crc = Le(Zip, pos + 16, 4);
    e.CompressedSize = Le(Zip, pos + 20, 4);
    e.Size = Le(Zip, pos + 24, 4);
    size_t n = Le(Zip, pos + 28, 2), x = Le(Zip, pos + 30, 2), c = Le(Zip, pos + 32, 2);
    e.Offset = Le(Zip, pos + 42, 4);
    e.Name.assign(Zip.begin() + static_cast<std::ptrdiff_t>(pos + 46),
                  Zip.begin() + static_cast<std::ptrdiff_t>(std::min(Zip.size(), pos + 46 + n)));
    list.push_back(e);
    pos += 46 + n + x + c;
  }
  return list;
}

// The entry's compressed bytes, or empty when the record does not fit the file.
std::vector<uint8_t> EntryData(const std::vector<uint8_t>& Zip, const TZipEntry& E) {
  if (E.Offset + 30 > Zip.size() || Le(Zip, E.Offset, 4) != 0x04034b50) return {};
  size_t start = E.Offset + 30 + Le(Zip, E.Offset + 26, 2) + Le(Zip, E.Offset + 28, 2);
  if (E.CompressedSize == 0xFFFFFFFF || start + E.CompressedSize > Zip.size()) return {};
  return {Zip.begin() + static_cast<std::ptrdiff_t>(start),
          Zip.begin() + static_cast<std::ptrdiff_t>(start + E.CompressedSize)};
}

// Raw inflate by zlib into a growing buffer; true on a complete stream.
bool ZlibInflateAll(const std::vector<uint8_t>& In, std::vector<uint8_t>& Out) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = const_cast<Bytef*>(In.data());
  zs.avail_in = static_cast<uInt>(In.size());
  uint8_t chunk[65536];
  int rc;
  do {
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    Out.insert(Out.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
  } while (rc == Z_OK && Out.size() < (1u << 28));
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streams made by real encoders

TEST(Inflate, ZlibEveryLevelAndStrategy) {
  const std::vector<uint8_t> data = MixedData(300000, 7);
  const std::pair<int, const char*> strategies[] = {{Z_DEFAULT_STRATEGY, "default"}, {Z_FILTERED, "filtered"},
                                                    {Z_HUFFMAN_ONLY, "huffman"},     {Z_RLE, "rle"},
                                                    {Z_FIXED, "fixed"}};
  for (auto [strategy, name] : strategies) {
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
      std::vector<uint8_t> z = ZlibDeflate(data, level, strategy);
      TDecoded d = Decode(z);
      ASSERT_EQ(d.Out.size(), data.size());
      EXPECT_TRUE(d.Out == data);
      EXPECT_EQ(d.Result, Crc32Of(data));
      EXPECT_EQ(d.SourcePos, static_cast<int64_t>(z.size()));
      EXPECT_EQ(d.Helper.GetCompressedSize(), static_cast<int64_t>(z.size()));
      EXPECT_EQ(d.Helper.GetNormalSize(), static_cast<int64_t>(data.size()));
    }
  }
}

TEST(Inflate, SmallWindowsAndMemLevels) {
  const std::vector<uint8_t> data = MixedData(120000, 3);
  for (int wbits = 9; wbits <= 15; wbits += 3) {
    for (int mem : {1, 9}) {
      SCOPED_TRACE("windowBits " + std::to_string(wbits) + " memLevel " + std::to_string(mem));
      EXPECT_TRUE(Decode(ZlibDeflate(data, 9, Z_DEFAULT_STRATEGY, -wbits, mem)).Out == data);
    }
  }
}

TEST(Inflate, SizesAroundTheWindowAndEmptyInput) {
  for (size_t size : {0u, 1u, 257u, 258u, 32767u, 32768u, 32769u, 65535u, 65536u, 65537u, 98304u, 200001u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data = MixedData(size, static_cast<uint32_t>(size));
    for (int level : {0, 1, 9}) {
      TDecoded d = Decode(ZlibDeflate(data, level));
      EXPECT_TRUE(d.Out == data);
      EXPECT_EQ(d.Result, Crc32Of(data));
    }
  }
}

TEST(Inflate, InputInSmallReadsGivesTheSameOutput) {
  const std::vector<uint8_t> data = MixedData(100000, 11);
  for (int level : {0, 6}) {
    std::vector<uint8_t> z = ZlibDeflate(data, level);
    z.push_back(0xAB);  // a byte after the stream must stay unread
    for (int32_t step : {1, 7, 31, 16383}) {
      SCOPED_TRACE("level " + std::to_string(level) + " step " + std::to_string(step));
      TDecoded d = Decode(z, AbDfDefaultOptions, 0, step);
      EXPECT_TRUE(d.Out == data);
      EXPECT_EQ(d.SourcePos, static_cast<int64_t>(z.size() - 1));
    }
  }
}

TEST(Inflate, SourceIsLeftAfterTheStream) {
  // A gzip trailer (or the next ZIP record) follows; only the stream's own bytes are used.
  const std::vector<uint8_t> data = MixedData(50000, 5);
  for (int level : {0, 1, 9}) {
    std::vector<uint8_t> z = ZlibDeflate(data, level);
    size_t len = z.size();
    for (int i = 0; i < 40000; ++i) z.push_back(static_cast<uint8_t>(i));
    TDecoded d = Decode(z);
    EXPECT_TRUE(d.Out == data);
    EXPECT_EQ(d.SourcePos, static_cast<int64_t>(len)) << "level " << level;
  }
}

TEST(Inflate, EveryPrefixOfAStreamThrows) {
  std::vector<std::vector<uint8_t>> streams;
  std::vector<uint8_t> small = Bytes("hello hello hello, deflate");
  streams.push_back(ZlibDeflate(small, 9));                  // dynamic
  streams.push_back(ZlibDeflate(small, 9, Z_FIXED));         // fixed
  streams.push_back(ZlibDeflate(small, 0));                  // stored
  streams.push_back(ZlibDeflate(MixedData(3000, 2), 6));     // several symbols per byte
  streams.push_back(ZlibDeflate(MixedData(70000, 4), 0));    // two stored blocks
  for (size_t s = 0; s < streams.size(); ++s) {
    const std::vector<uint8_t>& z = streams[s];
    // Long streams: every prefix near the start and the end, a sample in between.
    for (size_t n = 0; n < z.size(); n += (n < 600 || n + 600 > z.size()) ? 1 : 397) {
      std::vector<uint8_t> prefix(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
      std::string err = InflateErrorOf(prefix);
      EXPECT_NE(err.find("no more compressed data in stream"), std::string::npos)
          << "stream " << s << " prefix " << n << ": " << err;
    }
  }
}

TEST(Inflate, ChecksumIsAdler32OnRequest) {
  const std::vector<uint8_t> data = MixedData(90000, 9);
  TDecoded d = Decode(ZlibDeflate(data, 6), AbDfDefaultOptions | AbDfUseAdler32);
  EXPECT_TRUE(d.Out == data);
  EXPECT_EQ(d.Result, static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size()))));
}

TEST(Inflate, InfoZipAndSevenZipStreams) {
  if (!HaveTool("zip") || !HaveTool("7zz")) GTEST_FAIL() << "zip and 7zz are needed";
  TempDir dir;
  // Repeats 40000 bytes apart need deflate64's distances beyond 32 KiB; the long run needs
  // its long lengths.
  std::vector<uint8_t> data = MixedData(150000, 21);
  std::vector<uint8_t> far = RandomBytes(40000, 8);
  data.insert(data.end(), far.begin(), far.end());
  data.insert(data.end(), far.begin(), far.end());
  data.insert(data.end(), 200000, 'z');
  WriteFileBytes(dir / "data.bin", data.data(), data.size());
  struct TCase {
    const char* Name;
    std::string Command;
    int Method;
  } cases[] = {
      {"zip -1", "zip -q -1 z1.zip data.bin", 8},
      {"zip -9", "zip -q -9 z9.zip data.bin", 8},
      {"7-Zip deflate", "7zz a -tzip -mm=Deflate -mx=9 7d.zip data.bin", 8},
      {"7-Zip deflate64", "7zz a -tzip -mm=Deflate64 -mx=9 7d64.zip data.bin", 9},
      {"7-Zip deflate64 fast", "7zz a -tzip -mm=Deflate64 -mx=1 7d64f.zip data.bin", 9},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunOk(c.Command + " >/dev/null", dir.Path());
    std::string zipName = c.Command.substr(c.Command.find(".zip") - 0);
    std::string file = c.Command.substr(0, c.Command.find(".zip") + 4);
    file = file.substr(file.rfind(' ') + 1);
    std::vector<uint8_t> zip = ReadFileBytes(dir / file);
    std::vector<TZipEntry> entries = CentralDirectory(zip);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].Method, c.Method);
    std::vector<uint8_t> z = EntryData(zip, entries[0]);
    TDecoded d = Decode(z, c.Method == 9 ? AbDfDefaultOptions | AbDfUseDeflate64 : AbDfDefaultOptions);
    EXPECT_TRUE(d.Out == data);
    EXPECT_EQ(d.Result, entries[0].Crc);
    EXPECT_EQ(d.SourcePos, static_cast<int64_t>(z.size()));
    if (c.Method == 9) {
      // Deflate64 must be asked for: as plain deflate its far distances are refused.
      EXPECT_NE(InflateErrorOf(z), "no error");
    }
  }
}

TEST(Inflate, CorpusDeflateEntriesAgreeWithZlib) {
  std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
  int checked = 0, deflate64 = 0;
  for (const std::string& rel : ListFiles(corpus + "/zip")) {
    if (rel.size() < 4 || (rel.substr(rel.size() - 4) != ".zip" && rel.substr(rel.size() - 5) != ".zipx")) continue;
    std::vector<uint8_t> zip = ReadFileBytes(corpus + "/zip/" + rel);
    for (const TZipEntry& e : CentralDirectory(zip)) {
      if ((e.Method != 8 && e.Method != 9) || (e.Flags & 1)) continue;
      std::vector<uint8_t> z = EntryData(zip, e);
      if (z.empty() && e.CompressedSize) continue;
      SCOPED_TRACE(rel + ": " + e.Name);
      int32_t options = e.Method == 9 ? AbDfDefaultOptions | AbDfUseDeflate64 : AbDfDefaultOptions;
      std::string err = InflateErrorOf(z, options);
      if (e.Method == 9) {
        TDecoded d = Decode(z, options);
        EXPECT_EQ(d.Result, e.Crc);
        ++deflate64;
        continue;
      }
      // zlib is the oracle for plain deflate: the same verdict, the same bytes (the declared
      // size is not trusted: some entries hold more than they say).
      std::vector<uint8_t> out;
      bool zOk = ZlibInflateAll(z, out);
      if (zOk) {
        ASSERT_EQ(err, "no error");
        TDecoded d = Decode(z, options);
        EXPECT_TRUE(d.Out == out);
      } else {
        EXPECT_NE(err, "no error");
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
  EXPECT_GE(deflate64, 1);
}

// ---------------------------------------------------------------------------------------------
// The block formats' edge cases, as hand-made streams

TEST(Inflate, BlockFormatEdgeCases) {
  const std::string storedErr = "invalid stored block (length and NOT length do not match) [InflateStoredBlock]";
  struct TRow {
    const char* Name;
    std::string Hex;
    int32_t Options;
    std::string Error;  // empty: decodes to Output
    std::string Output;
  } rows[] = {
      {"fixed block with only end-of-block", "03 00", AbDfDefaultOptions, "", ""},
      {"stored block of length 0", "01 00 00 ff ff", AbDfDefaultOptions, "", ""},
      {"stored length 0 with NLEN 0", "01 00 00 00 00", AbDfDefaultOptions, storedErr, ""},
      {"stored block", "01 03 00 fc ff 61 62 63", AbDfDefaultOptions, "", "abc"},
      {"block type 3", "07 00", AbDfDefaultOptions, "starting new block, but invalid block type [Inflate]", ""},
      {"single byte 00", "00", AbDfDefaultOptions, "no more compressed data in stream [TAbDfInBitStream.ReadBuffer]", ""},
      {"empty source", "", AbDfDefaultOptions, "no more compressed data in stream [TAbDfInBitStream.ReadBit]", ""},
      {"missing end of block (03 without 00)", "03", AbDfDefaultOptions,
       "no more compressed data in stream [TAbDfInBitStream.DiscardBits]", ""},
      {"stored block cut short", "01 03 00 fc ff 61 62", AbDfDefaultOptions,
       "no more compressed data in stream [TAbDfInBitStream.ReadBuffer]", ""},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    std::vector<uint8_t> in = FromHex(r.Hex);
    if (r.Error.empty()) {
      TDecoded d = Decode(in, r.Options);
      EXPECT_EQ(std::string(d.Out.begin(), d.Out.end()), r.Output);
      EXPECT_EQ(d.Result, Crc32Of(d.Out));
      EXPECT_EQ(d.SourcePos, static_cast<int64_t>(in.size()));
    } else {
      EXPECT_EQ(InflateErrorOf(in, r.Options), Cause(r.Error));
    }
  }
}

TEST(Inflate, DynamicHeaderLimitsPerMode) {
  const int32_t d64 = AbDfDefaultOptions | AbDfUseDeflate64;
  {
    TBitWriter w;  // HLIT 287
    w.Put(1, 1), w.Put(2, 2), w.Put(30, 5), w.Put(0, 5), w.Put(0, 4);
    for (int32_t o : {AbDfDefaultOptions, d64})
      EXPECT_EQ(InflateErrorOf(Padded(w), o),
                Cause("count of literal codes in dynamic block is greater than 286 [InflateDynamicBlock]"));
  }
  for (int hdist : {31, 32}) {
    SCOPED_TRACE(hdist);
    TDynamic d = SmallDynamic(hdist);
    TBitWriter w;
    d.Header(w, true);
    d.Sym(w, 'A');
    d.Sym(w, 257);  // length 3
    d.DistSym(w, 0);
    d.Sym(w, 256);
    EXPECT_EQ(InflateErrorOf(Padded(w)),
              Cause("count of distance codes in dynamic block is greater than 30 [InflateDynamicBlock]"));
    TDecoded out = Decode(Padded(w), d64);
    EXPECT_EQ(std::string(out.Out.begin(), out.Out.end()), "AAAA");
  }
}

TEST(Inflate, LengthSymbol285InBothModes) {
  // Fixed block: 'A', symbol 285, [16 extra bits in deflate64], distance 1, end of block.
  for (bool d64 : {false, true}) {
    TBitWriter w;
    w.Put(1, 1), w.Put(1, 2);
    FixedLit(w, 'A');
    FixedLit(w, 285);
    if (d64) w.Put(65535, 16);
    w.PutCode(0, 5);
    FixedLit(w, 256);
    TDecoded d = Decode(Padded(w), d64 ? AbDfDefaultOptions | AbDfUseDeflate64 : AbDfDefaultOptions);
    EXPECT_EQ(d.Out.size(), d64 ? 1u + 65538u : 1u + 258u) << d64;
    EXPECT_EQ(std::count(d.Out.begin(), d.Out.end(), 'A'), static_cast<std::ptrdiff_t>(d.Out.size()));
    EXPECT_EQ(d.SourcePos, static_cast<int64_t>((w.FCount + 7) / 8));
  }
  // Dynamic deflate64 block: the same symbol with lengths 3 and 65538 at once.
  TDynamic dyn = SmallDynamic(32);
  TBitWriter w;
  dyn.Header(w, true);
  dyn.Sym(w, 'A');
  dyn.Sym(w, 285), w.Put(0, 16), dyn.DistSym(w, 0);
  dyn.Sym(w, 285), w.Put(65535, 16), dyn.DistSym(w, 0);
  dyn.Sym(w, 256);
  EXPECT_EQ(Decode(Padded(w), AbDfDefaultOptions | AbDfUseDeflate64).Out.size(), 1u + 3u + 65538u);
}

TEST(Inflate, DistanceSymbols30And31PerMode) {
  // A stored block of 50000 bytes, then a fixed block copying 3 bytes from 32769 (symbol 30)
  // and 49153 (symbol 31) back.
  std::vector<uint8_t> data = RandomBytes(50000, 4);
  TBitWriter w;
  w.Put(0, 1), w.Put(0, 2);
  for (int piece = 0; piece < 2; ++piece) {
    if (piece) w.Put(0, 1), w.Put(0, 2);
    w.Align();
    for (uint8_t b : {0xA8, 0x61, 0x57, 0x9E}) w.Byte(b);  // LEN 25000
    for (int i = 0; i < 25000; ++i) w.Byte(data[static_cast<size_t>(piece * 25000 + i)]);
  }
  w.Put(1, 1), w.Put(1, 2);
  FixedLit(w, 257), w.PutCode(30, 5), w.Put(0, 14);
  FixedLit(w, 257), w.PutCode(31, 5), w.Put(0, 14);
  FixedLit(w, 256);
  std::vector<uint8_t> in = Padded(w);
  EXPECT_EQ(InflateErrorOf(in), Cause("decoded an invalid distance symbol: greater than 29 [DecodeData]"));
  TDecoded d = Decode(in, AbDfDefaultOptions | AbDfUseDeflate64);
  ASSERT_EQ(d.Out.size(), 50006u);
  EXPECT_TRUE(std::equal(d.Out.begin() + 50000, d.Out.begin() + 50003, data.begin() + (50000 - 32769)));
  EXPECT_TRUE(std::equal(d.Out.begin() + 50003, d.Out.end(), d.Out.begin() + (50003 - 49153)));
}

TEST(Inflate, MalformedCodesAreRejected) {
  struct TRow {
    const char* Name;
    std::function<void(TBitWriter&)> Make;
    int32_t Options;
    std::string Error;
  };
  auto header = [](TBitWriter& w, int hlit, int hdist, std::vector<int> cl) {
    w.Put(1, 1), w.Put(2, 2), w.Put(static_cast<uint32_t>(hlit - 257), 5), w.Put(static_cast<uint32_t>(hdist - 1), 5);
    w.Put(static_cast<uint32_t>(cl.size() - 4), 4);
    for (int l : cl) w.Put(static_cast<uint32_t>(l), 3);
  };
  const int32_t d64 = AbDfDefaultOptions | AbDfUseDeflate64;
  TRow rows[] = {
      {"distance before the first byte",
       [](TBitWriter& w) {
         w.Put(1, 1), w.Put(1, 2);
         FixedLit(w, 'A'), FixedLit(w, 257), w.PutCode(1, 5), FixedLit(w, 256);
       },
       AbDfDefaultOptions, "decoded a distance that reaches before the start of the output [DecodeData]"},
      {"fixed literal/length symbol 286",
       [](TBitWriter& w) { w.Put(1, 1), w.Put(1, 2), FixedLit(w, 286); }, AbDfDefaultOptions,
       "decoded an invalid length symbol: greater than 285 [DecodeData]"},
      {"over-subscribed code-length code",
       [&](TBitWriter& w) { header(w, 257, 1, {1, 1, 1, 0}); }, AbDfDefaultOptions,
       "over-subscribed set of code lengths [TAbDfDecodeHuffmanTree.Build]"},
      {"code-length code without codes",
       [&](TBitWriter& w) { header(w, 257, 1, {0, 0, 0, 0}); }, AbDfDefaultOptions,
       "decoded a symbol not between 0 and 18 {ReadLitDistCodeLengths}"},
      {"repeat 16 at the first position",
       // Code-length code: 16 -> '1', 0 -> '0'.
       [&](TBitWriter& w) { header(w, 257, 1, {1, 0, 0, 1}), w.PutCode(1, 1), w.Put(0, 2); }, AbDfDefaultOptions,
       "repeat of the previous code length at the first position {ReadLitDistCodeLengths}"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TBitWriter w;
    r.Make(w);
    std::string err = InflateErrorOf(Padded(w), r.Options);
    EXPECT_EQ(err, Cause(r.Error));
  }
  // 318 code lengths (deflate64): a repeat of 6 that starts at 317 would write past them.
  TBitWriter w;
  header(w, 286, 32, {2, 0, 2, 2, 2});
  auto code = CanonicalCodes({2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2});
  w.PutCode(code[8], 2);
  w.PutCode(code[18], 2), w.Put(127, 7);
  w.PutCode(code[18], 2), w.Put(127, 7);
  w.PutCode(code[18], 2), w.Put(29, 7);
  w.PutCode(code[16], 2), w.Put(3, 2);
  EXPECT_EQ(InflateErrorOf(Padded(w), d64),
            Cause("code length repeat runs past the last code length {ReadLitDistCodeLengths}"));
}

// Long hand-made blocks decode through the fast loop when the input comes in one read and
// item by item when it comes a byte at a time; both must give the same bytes, the same error
// and the same source position. The dynamic code has literal, length and distance codes of up
// to 15 bits (subtables), every match period from 1 up, and in deflate64 length symbol 285
// with its 16 extra bits; an incomplete code leaves the all-ones codes undefined.
struct TModelStream {
  TBitWriter W;
  std::vector<uint8_t> Out;  // what a correct decoder produces
};

TDynamic LongCodes(bool D64) {
  TDynamic d;
  d.Lit.assign(286, 0);
  auto set = [&](int From, int To, int Len) {
    for (int s = From; s <= To; ++s) d.Lit[static_cast<size_t>(s)] = Len;
  };
  set(0, 127, 8), set(128, 191, 9), set(192, 223, 10), set(224, 239, 12), set(240, 247, 13), set(248, 251, 14),
      set(252, 255, 15), set(256, 256, 8), set(257, 272, 7), set(273, 279, 8), set(280, 285, 13);
  d.Dist.assign(D64 ? 32 : 30, 0);
  for (size_t s = 0; s < d.Dist.size(); ++s) d.Dist[s] = s < 4 ? 3 : s < 12 ? 5 : s < 20 ? 7 : s < 28 ? 9 : 12;
  d.LitCodes = CanonicalCodes(d.Lit);
  d.DistCodes = CanonicalCodes(d.Dist);
  return d;
}

// Random literals and matches in the block's code, written and played on the model.
void RandomItems(TModelStream& M, const TDynamic& D, bool D64, int Count, std::mt19937& Gen) {
  for (int i = 0; i < Count; ++i) {
    if (M.Out.empty() || Gen() % 2 == 0) {
      int lit = static_cast<int>(Gen() % 256);
      D.Sym(M.W, lit);
      M.Out.push_back(static_cast<uint8_t>(lit));
      continue;
    }
    int sym = 257 + static_cast<int>(Gen() % 29);
    int extra = sym == 285 && !D64 ? 0 : LenExtraBitsTable[sym - 257];
    uint32_t bits = extra ? static_cast<uint32_t>(Gen()) & ((1u << extra) - 1) : 0;
    if (sym == 285 && D64 && Gen() % 4 != 0) bits &= 0xFF;  // most stay short
    size_t len = sym == 285 && !D64 ? 258 : LenBaseTable[sym - 257] + bits;
    // The largest distance symbol that reaches no further back than the output.
    int dsym = static_cast<int>(Gen() % D.Dist.size());
    while (DistBaseTable[dsym] > M.Out.size()) --dsym;
    int dextra = DistExtraBitsTable[dsym];
    uint32_t dbits = dextra ? static_cast<uint32_t>(Gen()) & ((1u << dextra) - 1) : 0;
    size_t dist = DistBaseTable[dsym] + dbits;
    if (dist > M.Out.size()) dist = DistBaseTable[dsym], dbits = 0;
    D.Sym(M.W, sym);
    M.W.Put(bits, extra);
    D.DistSym(M.W, dsym);
    M.W.Put(dbits, dextra);
    for (size_t k = 0; k < len; ++k) M.Out.push_back(M.Out[M.Out.size() - dist]);
  }
}

TEST(Inflate, FastLoopAndItemByItemAgree) {
  struct TRun {
    std::vector<uint8_t> Out;
    std::string Error = "no error";
    int64_t SourcePos = 0;
  };
  auto run = [](const std::vector<uint8_t>& In, int32_t Options, int32_t Step) {
    TTrickleStream src(In, Step);
    TMemoryStream dst;
    TAbDeflateHelper h;
    h.SetOptions(Options);
    TRun r;
    try {
      Inflate(&src, &dst, &h);
    } catch (const EAbInflateError& E) {
      r.Error = UnicodeToUTF8(E.Message);
    }
    r.Out = dst.Data();
    r.SourcePos = src.GetPosition();
    return r;
  };
  // How each row ends its long dynamic block.
  enum TEnd { Valid, UndefinedLitLen, UndefinedDist, TooFar, FixedBlock286, FixedDist30 };
  struct TRow {
    const char* Name;
    TEnd End;
    std::string Error;  // for plain deflate; deflate64 differs only for an undefined distance
  };
  const TRow rows[] = {
      {"valid", Valid, ""},
      {"undefined literal/length code", UndefinedLitLen, "decoded an invalid length symbol: greater than 285 [DecodeData]"},
      {"undefined distance code", UndefinedDist, "decoded an invalid distance symbol: greater than 29 [DecodeData]"},
      {"distance too far", TooFar, "decoded a distance that reaches before the start of the output [DecodeData]"},
      {"fixed block symbol 286", FixedBlock286, "decoded an invalid length symbol: greater than 285 [DecodeData]"},
      {"fixed block distance 30", FixedDist30, "decoded an invalid distance symbol: greater than 29 [DecodeData]"},
  };
  for (bool d64 : {false, true}) {
    const int32_t options = d64 ? AbDfDefaultOptions | AbDfUseDeflate64 : AbDfDefaultOptions;
    const TDynamic code = LongCodes(d64);
    for (const TRow& row : rows) {
      if (row.End == FixedDist30 && d64) continue;  // a valid distance there
      SCOPED_TRACE(std::string(row.Name) + (d64 ? " (deflate64)" : ""));
      std::mt19937 gen(d64 ? 77 : 76);
      TModelStream m;
      code.Header(m.W, row.End == Valid || row.End == UndefinedLitLen || row.End == UndefinedDist);
      if (row.End == TooFar) {
        RandomItems(m, code, d64, 50, gen);
        code.Sym(m.W, 257);
        code.DistSym(m.W, 29), m.W.Put(0, 13);  // 24577 back
      } else {
        RandomItems(m, code, d64, 20000, gen);
        if (row.End == UndefinedLitLen) m.W.PutCode(0x7FFF, 15);
        if (row.End == UndefinedDist) code.Sym(m.W, 257), m.W.PutCode(0x7FFF, 15);
        if (row.End == Valid) code.Sym(m.W, 256);
        if (row.End == FixedBlock286 || row.End == FixedDist30) {
          code.Sym(m.W, 256);
          m.W.Put(1, 1), m.W.Put(1, 2);
          for (int i = 0; i < 300; ++i) FixedLit(m.W, 'a' + i % 26);
          if (row.End == FixedBlock286) FixedLit(m.W, 286);
          if (row.End == FixedDist30) FixedLit(m.W, 257), m.W.PutCode(30, 5);
        }
      }
      std::vector<uint8_t> in = m.W.FBytes;
      in.insert(in.end(), 100, 0x5A);  // room for the fast loop up to the end, left unread
      TRun whole = run(in, options, 1 << 30);
      TRun bytes = run(in, options, 1);
      if (row.End == Valid) {
        EXPECT_EQ(whole.Error, "no error");
        EXPECT_TRUE(whole.Out == m.Out);
        EXPECT_EQ(whole.SourcePos, static_cast<int64_t>((m.W.FCount + 7) / 8));
      } else {
        std::string error = row.End == UndefinedDist && d64
                                ? "decoded a distance code that the block does not define [DecodeData]"
                                : row.Error;
        EXPECT_EQ(whole.Error, Cause(error));
        EXPECT_TRUE(std::equal(m.Out.begin(), m.Out.end(), whole.Out.begin(), whole.Out.end()) ||
                    row.End == FixedBlock286 || row.End == FixedDist30);
      }
      EXPECT_EQ(whole.Error, bytes.Error);
      EXPECT_TRUE(whole.Out == bytes.Out);
      EXPECT_EQ(whole.SourcePos, bytes.SourcePos);
    }
  }
}

TEST(Inflate, IncompleteCodesDecodeUntilAnUnusedCodeIsMet) {
  // Old PKZIP versions wrote incomplete distance codes; they decode as long as only defined
  // codes are used. Literal/length lengths: 'A' and 256 two bits, 257 one bit; one distance
  // code (0) of two bits, so three quarters of the distance codes are undefined.
  TDynamic d;
  d.Lit.assign(258, 0);
  d.Lit['A'] = 2, d.Lit[256] = 2, d.Lit[257] = 1;
  d.Dist = {2};
  d.LitCodes = CanonicalCodes(d.Lit);
  d.DistCodes = CanonicalCodes(d.Dist);
  TBitWriter w;
  d.Header(w, true);
  d.Sym(w, 'A'), d.Sym(w, 257), d.DistSym(w, 0), d.Sym(w, 256);
  EXPECT_EQ(Decode(Padded(w)).Out, Bytes("AAAA"));
  TBitWriter bad;
  d.Header(bad, true);
  d.Sym(bad, 'A'), d.Sym(bad, 257), bad.PutCode(3, 2);  // an undefined distance code
  EXPECT_EQ(InflateErrorOf(Padded(bad)), Cause("decoded an invalid distance symbol: greater than 29 [DecodeData]"));
  EXPECT_EQ(InflateErrorOf(Padded(bad), AbDfDefaultOptions | AbDfUseDeflate64),
            Cause("decoded a distance code that the block does not define [DecodeData]"));
}

// ---------------------------------------------------------------------------------------------
// Partial output, test mode, progress, write pattern, log

TEST(Inflate, PartialSizeStopsAfterTheItemThatCrossesIt) {
  // Huffman-coded data: stops between 512 and 512 + 257 bytes with result 0.
  std::vector<uint8_t> data = MixedData(100000, 13);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_RLE}) {
    TDecoded d = Decode(ZlibDeflate(data, 6, strategy), AbDfDefaultOptions, 512);
    EXPECT_EQ(d.Result, 0u);
    EXPECT_GE(d.Out.size(), 512u);
    EXPECT_LE(d.Out.size(), 512u + 257u);
    EXPECT_TRUE(std::equal(d.Out.begin(), d.Out.end(), data.begin()));
    EXPECT_EQ(d.Helper.GetNormalSize(), static_cast<int64_t>(d.Out.size()));
  }
  // 300 literals, then a match of 258: the match is added whole, 558 bytes.
  TBitWriter w;
  w.Put(1, 1), w.Put(1, 2);
  for (int i = 0; i < 300; ++i) FixedLit(w, 'a' + i % 26);
  FixedLit(w, 285), w.PutCode(0, 5);
  for (int i = 0; i < 300; ++i) FixedLit(w, 'x');
  FixedLit(w, 256);
  EXPECT_EQ(Decode(Padded(w), AbDfDefaultOptions, 512).Out.size(), 558u);
  // A first stored block is copied whole before the limit is looked at again.
  std::vector<uint8_t> stored = ZlibDeflate(std::vector<uint8_t>(data.begin(), data.begin() + 1000), 0);
  stored[0] &= 0xFE;  // not final: a fixed block follows
  TBitWriter tail;
  tail.Put(1, 1), tail.Put(1, 2);
  for (int i = 0; i < 600; ++i) FixedLit(tail, 'q');
  FixedLit(tail, 256);
  stored.insert(stored.end(), tail.FBytes.begin(), tail.FBytes.end());
  TDecoded s = Decode(stored, AbDfDefaultOptions, 512);
  EXPECT_EQ(s.Out.size(), 1001u);
  EXPECT_EQ(s.Result, 0u);
  // A limit above the window is lowered to it: 65536 bytes, all in one final write.
  TDecoded big = Decode(ZlibDeflate(data, 9, Z_HUFFMAN_ONLY), AbDfDefaultOptions, 200000);
  EXPECT_EQ(big.Out.size(), 65536u);
}

TEST(Inflate, TestModeWritesNothingAndCounts) {
  std::vector<uint8_t> data = MixedData(200000, 17);
  for (bool d64 : {false, true}) {
    TTrickleStream src(ZlibDeflate(data, 6), 1 << 30);
    TRecordingStream dst;
    TAbDeflateHelper h;
    h.SetOptions(AbDfDefaultOptions | AbDfTestOnly | (d64 ? AbDfUseDeflate64 : 0));
    EXPECT_EQ(Inflate(&src, &dst, &h), Crc32Of(data));
    EXPECT_TRUE(dst.Writes.empty());
    EXPECT_EQ(h.GetNormalSize(), static_cast<int64_t>(data.size()));
  }
}

TEST(Inflate, DestinationSeesTheSlidingWindowWrites) {
  struct TRow {
    const char* Name;
    std::vector<uint8_t> Stream;
    std::vector<int32_t> Writes;
  };
  std::vector<uint8_t> data = MixedData(100000, 19);
  // Two stored blocks of 32768 bytes fill the 64 KiB window exactly: one write at the end.
  std::vector<uint8_t> twoStored;
  for (int b = 0; b < 2; ++b) {
    twoStored.insert(twoStored.end(), {static_cast<uint8_t>(b), 0x00, 0x80, 0xFF, 0x7F});
    twoStored.insert(twoStored.end(), data.begin() + b * 32768, data.begin() + (b + 1) * 32768);
  }
  TRow rows[] = {
      {"100000 bytes of literals and matches", ZlibDeflate(data, 6), {32768, 32768, 34464}},
      {"100000 stored bytes", ZlibDeflate(data, 0), {32768, 32768, 34464}},
      {"two stored blocks filling the window", twoStored, {65536}},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TTrickleStream src(r.Stream, 1 << 30);
    TRecordingStream dst;
    Inflate(&src, &dst, nullptr);
    EXPECT_EQ(dst.Writes, r.Writes);
  }
  // Deflate64's window is 96 KiB and keeps 64 KiB or more: 200000 bytes are written as
  // 32768 x 4, then 68928.
  TTrickleStream src(ZlibDeflate(MixedData(200000, 23), 6), 1 << 30);
  TRecordingStream dst;
  TAbDeflateHelper h;
  h.SetOptions(AbDfDefaultOptions | AbDfUseDeflate64);
  Inflate(&src, &dst, &h);
  EXPECT_EQ(dst.Writes, (std::vector<int32_t>{32768, 32768, 32768, 32768, 68928}));
}

TEST(Inflate, ProgressAndAbort) {
  std::vector<uint8_t> z = ZlibDeflate(MixedData(400000, 29), 6);
  for (int64_t size : {static_cast<int64_t>(z.size()), int64_t{-1}}) {
    TTrickleStream src(z, 1 << 30);
    TMemoryStream dst;
    TAbDeflateHelper h;
    std::vector<int32_t> seen;
    h.SetStreamSize(size);
    h.SetOnProgressStep([&](int32_t p) { seen.push_back(p); });
    Inflate(&src, &dst, &h);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // One report per 16 KiB read, and one more when a last read finds nothing after a part word.
    size_t reads = (z.size() + 16383) / 16384;
    EXPECT_GE(seen.size(), reads);
    EXPECT_LE(seen.size(), reads + 1);
  }
  {
    // No stream size: no progress.
    TTrickleStream src(z, 1 << 30);
    TMemoryStream dst;
    TAbDeflateHelper h;
    int calls = 0;
    h.SetOnProgressStep([&](int32_t) { ++calls; });
    Inflate(&src, &dst, &h);
    EXPECT_EQ(calls, 0);
  }
  // The callback stops the decoder: result 0, no error, what was decoded is written.
  TTrickleStream src(z, 1 << 30);
  TMemoryStream dst;
  TAbDeflateHelper h;
  h.SetStreamSize(static_cast<int64_t>(z.size()));
  h.SetOnProgressStep([](int32_t p) {
    if (p > 50) throw EAbAbortProgress();
  });
  EXPECT_EQ(Inflate(&src, &dst, &h), 0u);
  EXPECT_GT(dst.GetSize(), 0);
  EXPECT_LT(dst.GetSize(), 400000);
  // Any other error of the callback passes through.
  TTrickleStream src2(z, 1 << 30);
  TAbDeflateHelper h2;
  h2.SetStreamSize(-1);
  h2.SetOnProgressStep([](int32_t) { throw EReadError(U("from the callback")); });
  EXPECT_THROW(Inflate(&src2, &dst, &h2), EReadError);
}

TEST(Inflate, LogFileRecordsTheRunAndItsFailure) {
  TempDir dir;
  TAbDeflateHelper h;
  h.SetLogFile(dir.U("inflate.log"));
  TTrickleStream src(FromHex("07 00"), 1 << 30);
  TMemoryStream dst;
  EXPECT_THROW(Inflate(&src, &dst, &h), EAbInflateError);
  EXPECT_EQ(ReadFileString(dir / "inflate.log"),
            "INFLATING STREAM...\r\nNeed to recompile the app with UseLogging turned on\r\n"
            "Internal exception raised: starting new block, but invalid block type [Inflate]\r\n");
}

TEST(Inflate, OutputBeforeAnErrorIsWrittenAndSourceLeftAfterUse) {
  // A valid first block, then a block of type 3: the first block's bytes are in the
  // destination and the source stops at the byte holding the bad header.
  std::vector<uint8_t> data = MixedData(70000, 31);
  std::vector<uint8_t> z = ZlibDeflate(data, 6);
  // Re-encode as a non-final block followed by a type-3 header, with zlib's Z_FULL_FLUSH.
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = data.data();
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  size_t goodLen = out.size();
  out.push_back(0x07);
  out.push_back(0x55);
  TTrickleStream src(out, 1 << 30);
  TMemoryStream dst;
  EXPECT_THROW(Inflate(&src, &dst, nullptr), EAbInflateError);
  EXPECT_TRUE(dst.Data() == data);
  EXPECT_EQ(src.GetPosition(), static_cast<int64_t>(goodLen + 1));
}

TEST(Inflate, TruncatedStoredBlockKeepsItsWholePieces) {
  // Stored data moves in pieces of 16 KiB; a block cut at 35000 of 40000 bytes leaves two.
  std::vector<uint8_t> data = RandomBytes(40000, 37);
  std::vector<uint8_t> z = {0x01, 0x40, 0x9C, 0xBF, 0x63};  // final stored block, LEN 40000
  z.insert(z.end(), data.begin(), data.begin() + 35000);
  TTrickleStream src(z, 1 << 30);
  TMemoryStream dst;
  EXPECT_THROW(Inflate(&src, &dst, nullptr), EAbInflateError);
  ASSERT_EQ(dst.GetSize(), 32768);
  EXPECT_TRUE(std::equal(dst.Data().begin(), dst.Data().end(), data.begin()));
}
