// The bit bucket: counts everything, keeps the newest bytes of its ring for reading back.
#include "AbBitBkt.h"

#include <gtest/gtest.h>

#include "AbExcept.h"
#include "TestSupport.h"

namespace {
using Bytes = std::vector<uint8_t>;
}

TEST(AbBitBucketStream, RingSizeFollowsTheRequestedSize) {
  // Readable back: ring size - 1, where the ring is the requested size (4096, 8192, 32768, or
  // 32768 for anything else) plus 1024.
  const struct {
    uint32_t Requested;
    int32_t Ring;
  } rows[] = {{4096, 5120}, {8192, 9216}, {32768, 33792}, {0, 33792}, {1024, 33792}, {5000, 33792}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Requested);
    TAbBitBucketStream bb(row.Requested);
    Bytes data = testsupport::RandomBytes(100000, row.Requested + 1);
    ASSERT_EQ(bb.Write(data.data(), static_cast<int32_t>(data.size())), 100000);
    EXPECT_EQ(bb.GetPosition(), 100000);
    EXPECT_EQ(bb.GetSize(), 100000);
    int32_t back = row.Ring - 1;
    EXPECT_EQ(bb.Seek(100000 - back, soBeginning), 100000 - back);
    Bytes got(static_cast<size_t>(back));
    EXPECT_EQ(bb.Read(got.data(), back), back);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.end() - back));
    EXPECT_EQ(bb.GetPosition(), 100000);
    EXPECT_THROW(bb.Seek(100000 - row.Ring, soBeginning), EAbBBSSeekOutsideBuffer);
    EXPECT_THROW(bb.Read(got.data(), row.Ring + 1), EAbBBSReadTooManyBytes);
  }
}

TEST(AbBitBucketStream, ReadsBackAcrossTheRingsWrapInManySmallWrites) {
  TAbBitBucketStream bb(4096);  // ring of 5120
  Bytes all;
  uint32_t seed = 1;
  while (all.size() < 23456) {
    Bytes piece = testsupport::RandomBytes(1 + seed % 700, seed);
    seed = seed * 7 + 3;
    bb.Write(piece.data(), static_cast<int32_t>(piece.size()));
    all.insert(all.end(), piece.begin(), piece.end());
    // Read the last few bytes back, then carry on writing at the end.
    int32_t back = static_cast<int32_t>(std::min<size_t>(all.size(), 1 + seed % 5119));
    bb.Seek(-back, soEnd);
    Bytes got(static_cast<size_t>(back));
    bb.ReadBuffer(got.data(), back);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), all.end() - back)) << all.size();
    uint8_t one;
    bb.Seek(-back, soCurrent);
    bb.Read(&one, 1);
    ASSERT_EQ(one, all[all.size() - static_cast<size_t>(back)]);
  }
  EXPECT_EQ(bb.Seek(0, soEnd), static_cast<int64_t>(all.size()));
}

TEST(AbBitBucketStream, Errors) {
  TAbBitBucketStream bb(0);
  uint8_t b = 7;
  try {
    bb.Read(&b, 1);  // nothing written yet
    ADD_FAILURE();
  } catch (const EAbBBSReadTooManyBytes& e) {
    EXPECT_EQ(e.ErrorCode, AbBBSReadTooManyBytes);
    EXPECT_EQ(UnicodeToUTF8(e.Message), "BBS: request to read too many bytes [1]");
  }
  bb.Write(&b, 1);
  EXPECT_THROW(bb.Read(&b, 1), EAbBBSReadTooManyBytes);  // at the end
  EXPECT_THROW(bb.Seek(0, static_cast<TSeekOrigin>(3)), EAbBBSInvalidOrigin);
  EXPECT_THROW(bb.Seek(2, soBeginning), EAbBBSSeekOutsideBuffer);
  // Before the first byte there is nothing to read back.
  EXPECT_THROW(bb.Seek(-1, soBeginning), EAbBBSSeekOutsideBuffer);
  EXPECT_EQ(bb.Seek(0, soBeginning), 0);
  EXPECT_EQ(bb.Read(&b, 1), 1);
  EXPECT_EQ(b, 7);
  // Seeking to the current position and to the end always works.
  EXPECT_EQ(bb.Seek(0, soCurrent), 1);
  EXPECT_EQ(bb.Seek(0, soEnd), 1);
  bb.ForceSize(5000);
  EXPECT_EQ(bb.GetSize(), 5000);
}
