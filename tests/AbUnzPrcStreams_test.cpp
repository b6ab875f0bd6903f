// The subset window and the checksumming output stream at the two ends of a ZIP entry's chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbUnzOutStm.h"
#include "AbUtils.h"
#include "Classes.h"
#include "TestSupport.h"

namespace {

/// A memory stream that counts the calls that reach it.
class CountingStream : public TMemoryStream {
public:
  // Counts the call and keeps the size asked for before passing it on, so a test sees what the
  // window requested and not what the base delivered.
  int32_t Read(void* Buffer, int32_t Count) override {
    ++Reads;
    LastReadAsked = Count;
    return TMemoryStream::Read(Buffer, Count);
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // A seek of 0 from soCurrent only asks for the position, so it is not counted. Any other seek
    // counts, even one that lands on the current place.
    if (!(Offset == 0 && Origin == soCurrent)) ++Moves;
    return TMemoryStream::Seek(Offset, Origin);
  }
  int Reads = 0, Moves = 0;
  int32_t LastReadAsked = 0;
};

// Leaves the position at N, behind the data, so the tests set it again before they build a window.
void Fill(TStream& S, size_t N) {
  const auto bytes = testsupport::RandomBytes(N, 3);
  S.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace

TEST(AbUnzipSubsetStream, ReadsStopAtTheWindowEnd) {
  CountingStream base;
  Fill(base, 1000);
  base.SetPosition(700);
  // The window starts at the base's current position: 700 + 300 = 1000, exactly the end of the
  // data.
  TAbUnzipSubsetStream sub(&base, 300);
  std::vector<uint8_t> buf(10000);
  base.Reads = 0;
  EXPECT_EQ(sub.Read(buf.data(), 10000), 300);
  // The request for 10000 bytes is cut to the 300 that remain before the base is asked.
  EXPECT_EQ(base.LastReadAsked, 300);
  EXPECT_EQ(sub.Read(buf.data(), 10000), 0);
  EXPECT_EQ(base.Reads, 1) << "a read at the window's end does not reach the stream";
  EXPECT_EQ(sub.GetPosition(), 300);
  EXPECT_EQ(sub.GetSize(), 300);

  base.SetPosition(0);
  TAbUnzipSubsetStream empty(&base, 0);
  EXPECT_EQ(empty.Read(buf.data(), 1), 0);
  EXPECT_THROW(empty.Write(buf.data(), 1), EAbException);
}

TEST(AbUnzipSubsetStream, SeeksClampAndQueriesDoNotMoveTheStream) {
  CountingStream base;
  Fill(base, 1000);
  base.SetPosition(100);
  TAbUnzipSubsetStream sub(&base, 500);
  base.Moves = 0;
  EXPECT_EQ(sub.Seek(0, soCurrent), 0);
  // The target -5 clamps to 0, where the window already stands, so the base need not move.
  EXPECT_EQ(sub.Seek(-5, soBeginning), 0);
  EXPECT_EQ(base.Moves, 0);
  EXPECT_EQ(sub.Seek(50, soBeginning), 50);
  // Window position 50 lies at 100 + 50 in the base.
  EXPECT_EQ(base.GetPosition(), 150);
  // 500 + 10 clamps to the window's end at 500; the next seek goes back 20 to 480, which is 580 in
  // the base.
  EXPECT_EQ(sub.Seek(10, soEnd), 500);
  EXPECT_EQ(sub.Seek(-20, soCurrent), 480);
  EXPECT_EQ(base.GetPosition(), 580);
  EXPECT_EQ(sub.Seek(1, static_cast<TSeekOrigin>(7)), 480);  // unknown origin keeps the place
}

TEST(AbUnzipOutputStream, ChecksumsCountsAndReportsProgress) {
  TMemoryStream dest;
  TAbUnzipOutputStream out(&dest);
  out.SetUncompressedSize(1000);
  std::vector<int> seen;
  out.SetOnProgress([&](uint8_t p, bool&) { seen.push_back(p); });
  const auto data = testsupport::RandomBytes(1000, 9);
  // Each write adds 100 of 1000 bytes, so the reported percentage rises by 10.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out.Write(data.data() + 100 * i, 100), 100);
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(out.GetCRC32(), AbCrc32Of(data.data(), data.size()));
  EXPECT_EQ(dest.Data(), data);
  uint8_t b;
  EXPECT_THROW(out.Read(&b, 1), EAbException);

  // Byte-sized writes give the same CRC and at most one report per percentage step.
  TMemoryStream dest2;
  TAbUnzipOutputStream small(&dest2);
  small.SetUncompressedSize(1000);
  int calls = 0;
  small.SetOnProgress([&](uint8_t, bool&) { ++calls; });
  for (uint8_t c : data) small.Write(&c, 1);
  EXPECT_EQ(small.GetCRC32(), out.GetCRC32());
  // The 1000 writes pass only 100 whole percentages, and the handler runs once for each.
  EXPECT_EQ(calls, 100);

  TMemoryStream dest3;
  TAbUnzipOutputStream unsized(&dest3);
  bool called = false;
  unsized.SetOnProgress([&](uint8_t, bool&) { called = true; });
  unsized.Write(data.data(), 10);
  // Without an uncompressed size there is no percentage to report.
  EXPECT_FALSE(called);
}

TEST(AbUnzipOutputStream, AbortRaisesAfterTheBytesAreWritten) {
  TMemoryStream dest;
  TAbUnzipOutputStream out(&dest);
  out.SetUncompressedSize(10);
  out.SetOnProgress([](uint8_t p, bool& Abort) { Abort = p >= 50; });
  EXPECT_EQ(out.Write("abcd", 4), 4);
  // The first write reaches 40 percent and goes on; this one reaches 70, so the handler sets
  // Abort. All seven bytes are already in dest by then.
  EXPECT_THROW(out.Write("efg", 3), EAbUserAbort);
  EXPECT_EQ(dest.GetSize(), 7);
}

TEST(AbUnzipOutputStream, SizeLimitStopsDataLongerThanDeclared) {
  TMemoryStream dest;
  TAbUnzipOutputStream out(&dest);
  out.SetUncompressedSize(10);
  out.SetLimitToUncompressedSize(true);
  EXPECT_EQ(out.Write("0123456", 7), 7);
  // 7 + 4 = 11 exceeds the declared 10, so the whole write is refused instead of being cut to
  // three bytes.
  EXPECT_THROW(out.Write("789A", 4), EAbZipBadCRC);
  EXPECT_EQ(dest.GetSize(), 7) << "nothing of the refused write is passed on";
  // The refusal left count and CRC untouched: 7 + 3 = 10 still fits, and the CRC covers just the
  // ten digits.
  EXPECT_EQ(out.Write("789", 3), 3);
  EXPECT_EQ(out.GetCRC32(), AbCrc32Of("0123456789", 10));
}
