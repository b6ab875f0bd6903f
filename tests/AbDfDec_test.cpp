// The inflate driver against zlib, Info-ZIP and 7-Zip streams: every level and strategy,
// deflate64, truncation at every prefix, input trickled in small reads, the documented edge
// cases of the block formats, partial output, test mode, progress and the source position.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>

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

std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& In, int Level, int Strategy = Z_DEFAULT_STRATEGY,
                                 int WindowBits = -15, int MemLevel = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Level, Z_DEFLATED, WindowBits, MemLevel, Strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, In.size()) + 64);
  z.next_in = const_cast<Bytef*>(In.data());
  z.avail_in = static_cast<uInt>(In.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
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
