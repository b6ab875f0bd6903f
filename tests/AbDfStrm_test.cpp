// The deflate bit stream of 32-bit words (TAbDfInBitStream): bit order, range errors, the end
// of the data, progress, and where the source is left when the stream is destroyed.
#include <gtest/gtest.h>

#include "AbDfStrm.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Feeds known bytes to TAbDfInBitStream and compares the bits, error texts, progress values and
// final source position with results worked out by hand. TSource supplies the bytes, in short
// pieces if asked, and MessageOf turns a thrown Exception into text so that exact wording can be
// checked. The source is built before the bit stream and outlives it, because where the source
// ends up is settled when the stream is destroyed.
struct TSource : TMemoryStream {
  explicit TSource(const std::vector<uint8_t>& B, int32_t Step = 1 << 30) : FStep(Step) {
    if (!B.empty()) WriteBuffer(B.data(), static_cast<int32_t>(B.size()));
    // Writing leaves the position at the end, so without this the first read would find no data.
    SetPosition(0);
  }
  int32_t Read(void* Buffer, int32_t Count) override { return TMemoryStream::Read(Buffer, std::min(Count, FStep)); }
  int32_t FStep;
};

// Catches Exception only; an error of another type escapes and fails the test instead of becoming
// text.
std::string MessageOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const Exception& E) {
    return UnicodeToUTF8(E.Message);
  }
  return "no error";
}

}  // namespace

TEST(DfInBitStream, BitsComeLeastSignificantFirst) {
  TSource src(FromHex("b5 0f 3c 12 ff"));
  TAbDfInBitStream bits(&src, nullptr, 0);
  EXPECT_TRUE(bits.ReadBit());   // 0xb5 = 1011 0101
  EXPECT_FALSE(bits.ReadBit());
  EXPECT_EQ(bits.ReadBits(6), 0x2Du);
  EXPECT_EQ(bits.PeekBits(12), 0xC0Fu);
  bits.DiscardBits(8);
  // The discard dropped 0f, so these 16 bits come from 3c 12, low byte first, and use up the first
  // 32-bit word.
  EXPECT_EQ(bits.ReadBits(16), 0x123Cu);
  EXPECT_EQ(bits.ReadBits(8), 0xFFu);
}

TEST(DfInBitStream, RangeAndEndOfDataErrors) {
  TSource empty({});
  TAbDfInBitStream e(&empty, nullptr, 0);
  EXPECT_EQ(MessageOf([&] { e.ReadBit(); }), "no more compressed data in stream [TAbDfInBitStream.ReadBit]");
  TSource src(FromHex("01 02 03 04 05"));
  TAbDfInBitStream b(&src, nullptr, 0);
  EXPECT_EQ(MessageOf([&] { b.ReadBits(17); }), "count of bits must be between 1 and 16 inclusive [TAbDfInBitStream.ReadBits]");
  EXPECT_EQ(MessageOf([&] { b.ReadBits(0); }), "count of bits must be between 1 and 16 inclusive [TAbDfInBitStream.ReadBits]");
  EXPECT_EQ(MessageOf([&] { b.DiscardBits(33); }),
            "count of bits must be between 1 and 32 inclusive [TAbDfInBitStream.DiscardBits]");
  EXPECT_THROW(b.PeekBits(33), EAbDfAssertionFailed);
  b.ReadBit();
  // One bit is gone, so even a zero-length read into a null buffer is refused: alignment counts
  // whatever the size.
  EXPECT_THROW(b.ReadBuffer(nullptr, 0), EAbDfAssertionFailed);  // not byte-aligned
  std::vector<uint8_t> buf(8);
  b.AlignToByte();
  EXPECT_EQ(MessageOf([&] { b.ReadBuffer(buf.data(), 8); }),
            "no more compressed data in stream [TAbDfInBitStream.ReadBuffer]");
}

TEST(DfInBitStream, PeekPastTheEndReadsZeros) {
  TSource src(FromHex("ff ff ff ff a5"));
  TAbDfInBitStream b(&src, nullptr, 0);
  b.ReadBits(16);
  b.ReadBits(13);  // 3 bits of the first word left
  // Only 3 + 8 = 11 real bits are left: three ones, then a5 shifted up by 3, giving 0x52F. The
  // upper 9 of the 20 must read as zero.
  EXPECT_EQ(b.PeekBits(20), 0x7u | 0xA5u << 3);
}

TEST(DfInBitStream, SourceIsLeftAfterTheLastUsedByte) {
  std::vector<uint8_t> data = RandomBytes(40000, 3);
  struct TRow {
    int Bits;  // bits used from the start
    int64_t Expected;
  } rows[] = {{36, 5}, {40, 5}, {1, 1}, {8 * 20000 + 3, 20001}, {8 * 39999, 39999}};
  for (const TRow& r : rows) {
    TSource src(std::vector<uint8_t>(data.begin(), data.begin() + (r.Bits <= 40 ? 5 : 40000)));
    {
      TAbDfInBitStream b(&src, nullptr, 0);
      for (int left = r.Bits; left > 0; left -= std::min(left, 16)) b.ReadBits(std::min(left, 16));
    }
    // Used bits are rounded up to whole bytes: 1 bit gives 1 and 160003 bits give 20001, even
    // though more was loaded with the word.
    EXPECT_EQ(src.GetPosition(), r.Expected) << r.Bits;
  }
}

TEST(DfInBitStream, ProgressPerRefill) {
  std::vector<uint8_t> data = RandomBytes(1001, 5);
  {
    TSource src(std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    std::vector<int32_t> seen;
    TAbDfInBitStream b(&src, [&](int32_t p) { seen.push_back(p); }, 1000);
    std::vector<uint8_t> buf(1000);
    b.ReadBuffer(buf.data(), 1000);
    EXPECT_EQ(seen, std::vector<int32_t>{100});
  }
  {
    // A last byte left over: the refill that finds nothing more reports the value again.
    TSource src(data);
    std::vector<int32_t> seen;
    TAbDfInBitStream b(&src, [&](int32_t p) { seen.push_back(p); }, 1001);
    std::vector<uint8_t> buf(1000);
    b.ReadBuffer(buf.data(), 1000);
    b.ReadBits(8);
    EXPECT_EQ(seen, (std::vector<int32_t>{100, 100}));
  }
  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    TSource src(data);
    int calls = 0;
    TAbDfInBitStream b(&src, [&](int32_t) { ++calls; }, size);
    // Without a positive total there is no percentage, so the callback must stay silent although
    // this read needs a refill.
    b.ReadBits(8);
    EXPECT_EQ(calls, 0);
  }
  {
    // Short reads from the source are topped up to a whole word.
    TSource src(data, 3);
    std::vector<int32_t> seen;
    TAbDfInBitStream b(&src, [&](int32_t p) { seen.push_back(p); }, 1001);
    // A word takes at least two reads from a source capped at 3 bytes, yet progress comes once,
    // per refill and not per read.
    b.ReadBits(16);
    EXPECT_EQ(seen, std::vector<int32_t>{1});
  }
}
