// The paged memory stream: page bookkeeping, the memory budget, swapping to an owner-only file
// that has no name in its folder, and the shrink/grow rules.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "AbExcept.h"
#include "AbVMStrm.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {

// The search goes by name, so it finds a swap file only while that file still has one. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> SwapFilesIn(const std::string& Dir) {
  std::vector<std::string> result;
  if (DIR* d = opendir(Dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "VMS", 3) == 0) result.push_back(Dir + "/" + e->d_name);
    closedir(d);
  }
  return result;
}

// Reading starts at 0 and leaves the position at the end, so callers must seek again before their
// next access. An empty stream skips the read, since data() may then be null.
std::vector<uint8_t> ReadAll(TStream& S) {
  std::vector<uint8_t> out(static_cast<size_t>(S.GetSize()));
  S.SetPosition(0);
  if (!out.empty()) S.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
  return out;
}

TEST(AbVMStrm, FreshStreamIsEmptyWithDefaultBudget) {
  TAbVirtualMemoryStream s;
  uint8_t b[4];
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.Read(b, 4), 0);
  // The default is 2048 pages of 4096 bytes, which is also the upper bound in the next test.
  EXPECT_EQ(s.GetMaxMemToUse(), 8388608u);
}

TEST(AbVMStrm, MemoryLimitRoundsToWholePagesWithinBounds) {
  // Limits are rounded up to whole pages, so 5000 becomes 8192, and then kept between one page and
  // 8388608. The largest value checks for wrap-around: adding 4095 to it in 32 bits would leave
  // 4094.
  struct Row { uint32_t Set, Expect; } rows[] = {
      {0, 4096}, {1, 4096}, {4096, 4096}, {5000, 8192}, {8388608, 8388608},
      {100000000, 8388608}, {0xFFFFFFFFu, 8388608}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Set);
    TAbVirtualMemoryStream s;
    s.SetMaxMemToUse(r.Set);
    EXPECT_EQ(s.GetMaxMemToUse(), r.Expect);
  }
}

TEST(AbVMStrm, WriteAcrossPageBoundaryGrowsSize) {
  TAbVirtualMemoryStream s;
  // Two of the three bytes fill the first page and the last one opens the second, giving 4094 + 3
  // = 4097. The skipped bytes must read as zeros.
  s.SetPosition(4094);
  EXPECT_EQ(s.Write("abc", 3), 3);
  EXPECT_EQ(s.GetSize(), 4097);
  EXPECT_EQ(s.GetPosition(), 4097);
  std::vector<uint8_t> all = ReadAll(s);
  EXPECT_EQ(std::string(all.begin() + 4094, all.end()), "abc");
  EXPECT_EQ(std::count(all.begin(), all.begin() + 4094, 0), 4094);
}

TEST(AbVMStrm, WritingPastTheEndLeavesZeros) {
  TAbVirtualMemoryStream s;
  // Seeking past the end is allowed and the write then fixes the size. Offset 10000 lies in the
  // third page, so two whole pages are skipped.
  EXPECT_EQ(s.Seek(10000, soBeginning), 10000);
  uint8_t one = 0x5A;
  s.WriteBuffer(&one, 1);
  EXPECT_EQ(s.GetSize(), 10001);
  std::vector<uint8_t> all = ReadAll(s);
  EXPECT_EQ(std::count(all.begin(), all.begin() + 10000, 0), 10000);
  EXPECT_EQ(all[10000], 0x5A);
}

TEST(AbVMStrm, ReadStopsAtSize) {
  TAbVirtualMemoryStream s;
  s.WriteBuffer("0123456789", 10);
  char buf[32];
  s.SetPosition(6);
  EXPECT_EQ(s.Read(buf, 32), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(s.Read(buf, 32), 0);
  s.SetPosition(50);  // beyond the size: the end, not an error
  EXPECT_EQ(s.Read(buf, 32), 0);
  EXPECT_EQ(s.Read(buf, -5), 0);
}

TEST(AbVMStrm, SeekOrigins) {
  TAbVirtualMemoryStream s;
  s.WriteBuffer("0123456789", 10);
  EXPECT_EQ(s.Seek(3, soBeginning), 3);
  EXPECT_EQ(s.Seek(2, soCurrent), 5);
  EXPECT_EQ(s.Seek(-1, soEnd), 9);
  EXPECT_EQ(s.Seek(5, soEnd), 15);
  try {
    // The cast gets a value past the enumeration to the check inside Seek, which names it in the
    // message.
    s.Seek(0, static_cast<TSeekOrigin>(3));
    FAIL() << "origin 3 accepted";
  } catch (const EAbVMSInvalidOrigin& e) {
    EXPECT_EQ(e.ErrorCode, AbVMSInvalidOrigin);
    EXPECT_EQ(e.Message, u"VMS: invalid origin 3, should be 0, 1, 2");
  }
  // Before the start is refused rather than read or written.
  EXPECT_THROW(s.Seek(-11, soEnd), EStreamError);
  // The target would be 10 - 11 = -1; after the refusal the position must still be the 15 of the
  // last good seek.
  EXPECT_EQ(s.GetPosition(), 15);
}

TEST(AbVMStrm, NoSwapFileWithinBudget) {
  TempDir dir;
  {
    TAbVirtualMemoryStream s;
    s.SetSwapFileDirectory(dir.UPath());
    // The data fills the four pages exactly, so this tests the limit itself: a full budget must
    // not spill, neither while writing nor while reading back.
    s.SetMaxMemToUse(4 * 4096);
    std::vector<uint8_t> data = testsupport::RandomBytes(4 * 4096, 1);
    s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ReadAll(s), data);
    EXPECT_TRUE(SwapFilesIn(dir.Path()).empty());
    EXPECT_TRUE(s.GetSwapFileName().empty());
  }
}

// The swap file has no name in its folder from the moment it exists, so a killed process
// leaves nothing behind; the stream keeps working through it.
TEST(AbVMStrm, OnePageBudgetSwapsToAnOwnerOnlyFileWithoutName) {
  TempDir dir;
  std::vector<uint8_t> data = testsupport::RandomBytes(12288, 2);
  {
    TAbVirtualMemoryStream s;
    s.SetSwapFileDirectory(dir.UPath());
    // Zero is raised to one page, so the three pages written below cannot stay in memory together.
    s.SetMaxMemToUse(0);
    EXPECT_EQ(s.GetMaxMemToUse(), 4096u);
    s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    ASSERT_FALSE(s.GetSwapFileName().empty()) << "the pages must have spilled";
    EXPECT_TRUE(SwapFilesIn(dir.Path()).empty());
    EXPECT_TRUE(testsupport::ListFiles(dir.Path()).empty());
    EXPECT_EQ(ExtractFilePath(s.GetSwapFileName()), IncludeTrailingPathDelimiter(dir.UPath()));
    // With no name to look up, the file is found through the process's open descriptors, and its
    // mode and size come from fstat.
    const std::vector<int> swaps = testsupport::NamelessOpenFilesIn(dir.Path());
    ASSERT_EQ(swaps.size(), 1u) << "the swap file lies in the chosen folder";
    struct stat st;
    ASSERT_EQ(fstat(swaps[0], &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One page of three can stay in memory, so at least two, or 8192 bytes, must be in the file.
    EXPECT_GE(st.st_size, 8192);
    // Still usable: read back, overwrite a swapped page, read again.
    EXPECT_EQ(ReadAll(s), data);
    // Reading to the end has pushed the first page out. The write must bring it back, change three
    // bytes and keep the change when the next full read evicts it again.
    s.SetPosition(100);
    s.WriteBuffer("xyz", 3);
    std::memcpy(data.data() + 100, "xyz", 3);
    EXPECT_EQ(ReadAll(s), data);
  }
  EXPECT_TRUE(testsupport::NamelessOpenFilesIn(dir.Path()).empty()) << "closed with the stream";
  EXPECT_TRUE(testsupport::ListFiles(dir.Path()).empty());
}

TEST(AbVMStrm, MissingSwapDirectoryFallsBackToTemp) {
  TAbVirtualMemoryStream s;
  s.SetSwapFileDirectory(u"/nonexistent/folder/for/vms");
  s.SetMaxMemToUse(4096);
  std::vector<uint8_t> data = testsupport::RandomBytes(3 * 4096, 3);
  s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_EQ(ReadAll(s), data);
  EXPECT_EQ(ExtractFilePath(s.GetSwapFileName()), SystemTempPath());
  // Others may hold nameless files in the shared temporary folder, so the test asks for at least
  // one rather than exactly one.
  EXPECT_FALSE(testsupport::NamelessOpenFilesIn(ToSysPath(SystemTempPath())).empty());
}

// Random reads and writes against a plain byte vector, with a small budget so that pages go
// out to the swap file and come back many times, and the table crosses the linear/binary
// search boundary.
TEST(AbVMStrm, RandomAccessMatchesModel) {
  // The largest access ends at 69999 + 8999 = 78998, which needs 20 pages, so even the budget of
  // 17 can be exceeded.
  for (uint32_t budgetPages : {1u, 2u, 3u, 5u, 17u}) {
    SCOPED_TRACE(budgetPages);
    TempDir dir;
    TAbVirtualMemoryStream s;
    s.SetSwapFileDirectory(dir.UPath());
    s.SetMaxMemToUse(budgetPages * 4096);
    std::vector<uint8_t> model;
    // Seeding with the budget makes each run repeat the same accesses, so a failing step can be
    // reproduced.
    std::mt19937 rng(budgetPages);
    std::vector<uint8_t> buf(20000);
    for (int step = 0; step < 600; ++step) {
      int64_t pos = rng() % 70000;
      int32_t len = static_cast<int32_t>(rng() % 9000);
      s.SetPosition(pos);
      // About two steps in three write, so the stream grows early and later reads find content.
      if (rng() % 3 != 0) {
        for (int32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(s.Write(buf.data(), len), len);
        // A write beyond the end leaves a gap, which the model fills with zeros just as the stream
        // must.
        if (model.size() < static_cast<size_t>(pos + len)) model.resize(pos + len, 0);
        std::memcpy(model.data() + pos, buf.data(), static_cast<size_t>(len));
      } else {
        int32_t n = s.Read(buf.data(), len);
        // The position may lie past the end, where the difference is negative and the expected
        // count is 0.
        int64_t expect = std::max<int64_t>(0, std::min<int64_t>(len, static_cast<int64_t>(model.size()) - pos));
        ASSERT_EQ(n, expect);
        ASSERT_EQ(0, std::memcmp(buf.data(), model.data() + pos, static_cast<size_t>(n)));
      }
      ASSERT_EQ(s.GetSize(), static_cast<int64_t>(model.size()));
    }
    EXPECT_EQ(ReadAll(s), model);
  }
}

TEST(AbVMStrm, SetSizeZeroThenReadGivesNothing) {
  TAbVirtualMemoryStream s;
  std::vector<uint8_t> data = testsupport::RandomBytes(5 * 4096 + 7, 4);
  s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  s.SetSize(0);
  EXPECT_EQ(s.GetSize(), 0);
  // Cutting the size also pulls the position back from 20487 to the new end.
  EXPECT_EQ(s.GetPosition(), 0);
  uint8_t b[8];
  EXPECT_EQ(s.Read(b, 8), 0);
}

// Shrinking and growing again must show zeros where the old content was, both for pages
// still in memory and for pages that had gone to the swap file.
TEST(AbVMStrm, RegrowAfterShrinkReadsZeros) {
  for (uint32_t budget : {4096u, 8388608u}) {
    SCOPED_TRACE(budget);
    TempDir dir;
    TAbVirtualMemoryStream s;
    s.SetSwapFileDirectory(dir.UPath());
    s.SetMaxMemToUse(budget);
    // Filling with 0xFF makes any leftover byte stand out against the zeros expected later.
    std::vector<uint8_t> ff(6 * 4096, 0xFF);
    s.WriteBuffer(ff.data(), static_cast<int32_t>(ff.size()));
    // The cut falls inside the first page, so the rest of that page has to be cleared as well as
    // the five pages after it.
    s.SetSize(100);
    EXPECT_EQ(s.GetPosition(), 100);
    s.SetPosition(5 * 4096 + 10);
    s.WriteBuffer("x", 1);  // spills with a one-page budget, raising the swap mark again
    std::vector<uint8_t> all = ReadAll(s);
    ASSERT_EQ(all.size(), 5u * 4096 + 11);
    EXPECT_EQ(std::count(all.begin(), all.begin() + 100, 0xFF), 100);
    // The size is 20491; without the 100 kept bytes and the final x, 20390 zeros must remain.
    EXPECT_EQ(std::count(all.begin() + 100, all.end() - 1, 0), static_cast<long>(all.size() - 101));
    s.SetSize(0);
    // Growing by SetSize alone writes nothing, yet pages that held data before must read as zeros.
    s.SetSize(3 * 4096);
    all = ReadAll(s);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), 3 * 4096);
  }
}

TEST(AbVMStrm, LoweringTheBudgetKeepsContent) {
  TempDir dir;
  TAbVirtualMemoryStream s;
  s.SetSwapFileDirectory(dir.UPath());
  std::vector<uint8_t> data = testsupport::RandomBytes(40 * 4096 + 123, 5);
  s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_TRUE(testsupport::NamelessOpenFilesIn(dir.Path()).empty());
  // Lowering the limit must spill at once: 41 pages were in memory and three may stay. The swap
  // file is checked before any read could have caused it.
  s.SetMaxMemToUse(3 * 4096);
  EXPECT_EQ(testsupport::NamelessOpenFilesIn(dir.Path()).size(), 1u);
  EXPECT_TRUE(SwapFilesIn(dir.Path()).empty());
  EXPECT_EQ(ReadAll(s), data);
  // Raising the limit again must not lose the pages that are still in the swap file.
  s.SetMaxMemToUse(8388608);
  EXPECT_EQ(ReadAll(s), data);
}

TEST(AbVMStrm, CopiesThroughTheStreamHelpers) {
  TAbVirtualMemoryStream s;
  s.SetMaxMemToUse(8192);
  TMemoryStream src;
  std::vector<uint8_t> data = testsupport::RandomBytes(100000, 6);
  src.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  // A count of 0 copies the whole source from its start, although writing has left src at its end.
  // The 25 pages pass through a budget of two.
  EXPECT_EQ(s.CopyFrom(&src, 0), 100000);
  TMemoryStream dst;
  EXPECT_EQ(dst.CopyFrom(&s, 0), 100000);
  EXPECT_EQ(dst.Data(), data);
}

}  // namespace
