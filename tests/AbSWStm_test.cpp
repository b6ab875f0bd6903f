// The sliding window stream: output reaches the destination in offset order, 8 KiB chunks as
// they slide out and the rest on flush; the newest 32 KiB or more can be read back.
#include "AbSWStm.h"

#include <gtest/gtest.h>

#include "AbBitBkt.h"
#include "TestSupport.h"

namespace {
using Bytes = std::vector<uint8_t>;

std::string MessageOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const Exception& e) {
    return UnicodeToUTF8(e.Message);
  }
  return "no error";
}

// Records the writes it gets, and can refuse them.
class RecordingStream : public TMemoryStream {
public:
  int32_t Write(const void* Buffer, int32_t Count) override {
    Writes.push_back({GetPosition(), Count});
    return ShortWrites ? Count - 1 : TMemoryStream::Write(Buffer, Count);
  }
  std::vector<std::pair<int64_t, int32_t>> Writes;
  bool ShortWrites = false;
};
}  // namespace

TEST(TabSlidingWindowStream, WritesThroughInChunksAndFlushesTheRest) {
  Bytes data = testsupport::RandomBytes(50000, 3);
  TMemoryStream out;
  {
    TabSlidingWindowStream sws(&out);
    EXPECT_EQ(sws.Write(data.data(), 32768), 32768);
    EXPECT_EQ(sws.Write(data.data() + 32768, 17232), 17232);
    EXPECT_EQ(out.GetSize(), 16384);  // the first two chunks have slid out
    EXPECT_TRUE(std::equal(out.Data().begin(), out.Data().end(), data.begin()));

    uint8_t b = 0;
    EXPECT_EQ(sws.Seek(16384, soBeginning), 16384);
    EXPECT_EQ(sws.Read(&b, 1), 1);
    EXPECT_EQ(b, data[16384]);
    EXPECT_EQ(sws.Seek(0, soCurrent), 16385);
    EXPECT_EQ(MessageOf([&] { sws.Seek(16383, soBeginning); }), "TabSlidingWindowStream.Seek: invalid new position");
    EXPECT_EQ(MessageOf([&] { sws.Write(&b, 1); }), "TabSlidingWindowStream.Write: Not at end of stream");
    EXPECT_EQ(sws.Seek(0, soEnd), 50000);
    EXPECT_EQ(sws.Write(&b, 0), 0);
  }
  EXPECT_EQ(out.Data(), data);
}

TEST(TabSlidingWindowStream, TakesAtMost32KiBPerCallAndReadsBackAcrossChunks) {
  Bytes data = testsupport::RandomBytes(40000, 5);
  TMemoryStream out;
  TabSlidingWindowStream sws(&out);
  EXPECT_EQ(sws.Write(data.data(), 40000), 32768);
  EXPECT_EQ(sws.Write(data.data() + 32768, 40000 - 32768), 40000 - 32768);
  // From the oldest byte still held, reads cross chunk borders and stop at the end.
  int64_t start = sws.Seek(-32768 - 7232, soEnd);
  ASSERT_EQ(start, 0);
  Bytes got(40000);
  EXPECT_EQ(sws.Read(got.data(), 40000), 32768);
  EXPECT_EQ(sws.Read(got.data() + 32768, 40000), 40000 - 32768);
  EXPECT_EQ(sws.Read(got.data(), 1), 0);
  EXPECT_EQ(got, data);
  EXPECT_EQ(MessageOf([&] { sws.Seek(1, soEnd); }), "TabSlidingWindowStream.Seek: invalid new position");
  EXPECT_EQ(MessageOf([&] { sws.Seek(0, static_cast<TSeekOrigin>(7)); }), "TabSlidingWindowStream.Seek: invalid origin");
}

TEST(TabSlidingWindowStream, ByteAtATimeBackReferencesMatchAModel) {
  // An LZ-style writer: single bytes read back from up to 32 KiB behind and appended.
  Bytes model;
  TMemoryStream out;
  {
    TabSlidingWindowStream sws(&out);
    uint32_t rng = 9;
    for (int i = 0; i < 120000; ++i) {
      rng = rng * 1103515245u + 12345u;
      uint8_t b;
      if (model.size() > 40 && rng % 3) {
        int64_t back = 1 + (rng >> 8) % std::min<int64_t>(32768, static_cast<int64_t>(model.size()));
        sws.Seek(-back, soEnd);
        ASSERT_EQ(sws.Read(&b, 1), 1);
        ASSERT_EQ(b, model[model.size() - static_cast<size_t>(back)]);
        sws.Seek(0, soEnd);
      } else {
        b = static_cast<uint8_t>(rng >> 16);
      }
      ASSERT_EQ(sws.Write(&b, 1), 1);
      model.push_back(b);
    }
    sws.Flush();
    EXPECT_EQ(out.Data(), model);
  }
  EXPECT_EQ(out.Data(), model);  // destroying after a flush writes nothing twice
}

TEST(TabSlidingWindowStream, WritesInOffsetOrderFromZeroAndReportsShortWrites) {
  RecordingStream out;
  Bytes junk(10, 0xAA);
  out.WriteBuffer(junk.data(), 10);
  out.Writes.clear();
  Bytes data = testsupport::RandomBytes(30000, 8);
  {
    TabSlidingWindowStream sws(&out);
    for (size_t i = 0; i < data.size(); i += 1000) sws.Write(data.data() + i, 1000);
    sws.Flush();
  }
  // Windows start at offset 0 of the destination whatever its position was.
  std::vector<std::pair<int64_t, int32_t>> expect = {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 5424}};
  EXPECT_EQ(out.Writes, expect);
  EXPECT_EQ(out.Data(), data);

  RecordingStream refusing;
  refusing.ShortWrites = true;
  TabSlidingWindowStream sws(&refusing);
  sws.Write(data.data(), 100);
  EXPECT_EQ(MessageOf([&] { sws.Flush(); }), "TabSlidingWindowStream.bsWriteChunk: write failed");
}

TEST(TabSlidingWindowStream, OverABitBucket) {
  // The test road of an entry: a window over a bit bucket seeks only where the bucket allows.
  TAbBitBucketStream bb(0);
  Bytes data = testsupport::RandomBytes(70000, 4);
  {
    TabSlidingWindowStream sws(&bb);
    for (size_t i = 0; i < data.size(); i += 7000) sws.Write(data.data() + i, 7000);
  }
  EXPECT_EQ(bb.GetSize(), 70000);
}
