// The inflate output window: copies, write-out in 32 KiB blocks, checksums, the partial
// limit, test mode, and long deflate64 matches kept inside the storage.
#include <gtest/gtest.h>
#include <zlib.h>

#include "AbDfOutW.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Drives the output window with literals, buffers and length/distance copies, then compares what
// reached the stream. This stream notes the size of each write before storing the bytes, so tests
// can check how output was split as well as its content. Pending bytes come out late, so most
// tests call Close before looking at the stream, while others read the checksum first.
class TRecordingStream : public TMemoryStream {
public:
  int32_t Write(const void* Buffer, int32_t Count) override {
    Writes.push_back(Count);
    return TMemoryStream::Write(Buffer, Count);
  }
  std::vector<int32_t> Writes;
  std::string Text() const { return std::string(Data().begin(), Data().end()); }
};

}  // namespace

TEST(DfOutputWindow, CopiesRepeatWhatTheyProduce) {
  TRecordingStream dst;
  {
    TAbDfOutputWindow w(&dst, false, true, 0, false, nullptr);
    w.AddLiteral('A');
    // A distance shorter than the length rereads bytes the copy has just made: distance 1 turns
    // one A into six. The copies below append ABC and then BCBC, giving 15 bytes, so distance 16
    // reaches one byte before the start.
    w.AddLenDist(5, 1);
    w.AddBuffer("BC", 2);
    w.AddLenDist(3, 3);
    w.AddLenDist(4, 2);
    EXPECT_THROW(w.AddLenDist(3, 16), EAbInternalInflateError);
    w.Close();
  }
  EXPECT_EQ(dst.Text(), "AAAAAABCABCBCBC");
}

TEST(DfOutputWindow, WritesSlidesAndChecksums) {
  std::vector<uint8_t> data = RandomBytes(100000, 7);
  for (bool crc : {true, false}) {
    TRecordingStream dst;
    TAbDfOutputWindow w(&dst, false, crc, 0, false, nullptr);
    for (uint8_t b : data) w.AddLiteral(b);
    EXPECT_EQ(dst.Writes, (std::vector<int32_t>{}));  // held until the storage is full
    EXPECT_EQ(w.GetPosition(), 100000);
    uint32_t expected = crc ? static_cast<uint32_t>(crc32(0, data.data(), 100000))
                            : static_cast<uint32_t>(adler32(1, data.data(), 100000));
    EXPECT_EQ(w.GetChecksum(), expected);
    // The tail goes out in one piece although it exceeds 32768: 100000 - 2 * 32768 = 34464. No
    // Close was needed.
    EXPECT_EQ(dst.Writes, (std::vector<int32_t>{32768, 32768, 34464}));
    EXPECT_TRUE(dst.Data() == data);
  }
}

TEST(DfOutputWindow, PartialLimit) {
  {
    TRecordingStream dst;
    TAbDfOutputWindow w(&dst, false, true, 512, false, nullptr);
    for (int i = 0; i < 300; ++i) w.AddLiteral('x');
    // The match that crosses the limit is stored whole before the throw, 300 + 258 = 558, and
    // Close still writes it.
    EXPECT_THROW(w.AddLenDist(258, 1), EAbPartSizedInflate);
    w.Close();
    EXPECT_EQ(dst.GetSize(), 558);
  }
  {
    TRecordingStream dst;
    TAbDfOutputWindow w(&dst, false, true, 512, false, nullptr);
    std::vector<uint8_t> block(1000, 'y');
    w.AddBuffer(block.data(), 1000);
    // AddBuffer passed the limit of 512 without throwing; the next literal reports it and is
    // itself kept, hence 1001.
    EXPECT_THROW(w.AddLiteral('z'), EAbPartSizedInflate);
    w.Close();
    EXPECT_EQ(dst.GetSize(), 1001);
  }
  {
    // A limit beyond the window is lowered to it.
    TRecordingStream dst;
    TAbDfOutputWindow w(&dst, false, true, 200000, false, nullptr);
    for (int i = 0; i < 65535; ++i) w.AddLiteral('q');
    // The 65536th byte reaches the lowered limit, and Close then writes everything at once.
    EXPECT_THROW(w.AddLiteral('q'), EAbPartSizedInflate);
    w.Close();
    EXPECT_EQ(dst.Writes, std::vector<int32_t>{65536});
  }
}

TEST(DfOutputWindow, TestModeCountsAndWritesNothing) {
  TRecordingStream dst;
  TAbDfOutputWindow w(&dst, true, true, 0, true, nullptr);
  std::vector<uint8_t> data = RandomBytes(300000, 9);
  w.AddBuffer(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_EQ(w.GetPosition(), 300000);
  EXPECT_EQ(w.GetChecksum(), static_cast<uint32_t>(crc32(0, data.data(), 300000)));
  EXPECT_TRUE(dst.Writes.empty());
}

TEST(DfOutputWindow, LongDeflate64MatchesStayInside) {
  // Matches of the longest deflate64 length, back to back, overrun the write point again and
  // again; the storage must hold them and the output must be exact.
  TRecordingStream dst;
  std::vector<uint8_t> expected;
  {
    TAbDfOutputWindow w(&dst, true, true, 0, false, nullptr);
    std::vector<uint8_t> seed = RandomBytes(65536, 11);
    w.AddBuffer(seed.data(), 65536);
    expected = seed;
    for (int i = 0; i < 40; ++i) {
      // Odd rounds use the farthest distance, 65536; even ones run from 1, a pure repeat, up to
      // 37887.
      int32_t dist = i % 2 ? 65536 : 1 + i * 997;
      w.AddLenDist(65538, dist);
      // Byte-by-byte model of the copy: the size is read again for each byte, so overlapping
      // matches see their own output.
      for (int k = 0; k < 65538; ++k) expected.push_back(expected[expected.size() - static_cast<size_t>(dist)]);
    }
    w.Close();
  }
  EXPECT_TRUE(dst.Data() == expected);
}
