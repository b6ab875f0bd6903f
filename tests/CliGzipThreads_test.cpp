// The tool as a process on large gzip members with -j 1 and -j 8: .gz and .tar.gz of gzip, pigz
// and libdeflate, one member or several, whole and damaged, give the same files, messages and
// exit status on eight threads (one member decoded on several cores) as on one.
#include <gtest/gtest.h>

#include "CliRun.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Members above the size from which the parallel decoder is used: text in many dynamic blocks,
// with incompressible runs between (stored blocks, which are decoded on the ordering thread).
// Made once for the suite.
class CliGzipThreads : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Src = new TempDir;
    In = new TempDir;
    for (uint32_t i = 0; i < 6; ++i) {
      Data += SampleText(3 << 20, 10 + i);
      const std::vector<uint8_t> noise = RandomBytes(1 << 20, 20 + i);
      Data.append(noise.begin(), noise.end());
    }
    WriteFileString(*Src / "data.bin", Data);
    for (int i = 0; i < 100; ++i)
      WriteFileString(*Src / ("small/f" + std::to_string(i) + ".txt"), SampleText(100 + i * 37, i));
    const std::string S = Quote(Src->Path());
    const TempDir& in = *In;
    RunOk("cd " + S + " && gzip -6 -c data.bin > " + Quote(in / "gzip.gz") + " && pigz -p 2 -c data.bin > " +
          Quote(in / "pigz.gz") + " && pigz -p 2 -i -c data.bin > " + Quote(in / "pigz-i.gz") +
          " && libdeflate-gzip -6 -c data.bin > " + Quote(in / "libdeflate.gz") + " && cat " + Quote(in / "gzip.gz") +
          " " + Quote(in / "pigz.gz") + " > " + Quote(in / "two-members.gz") + " && tar -cf - . | gzip -6 > " +
          Quote(in / "gzip.tar.gz") + " && tar -cf - . | pigz -p 2 > " + Quote(in / "pigz.tgz"));
    // Damage: a flipped byte inside the data, the data cut short, a broken CRC, a broken size.
    for (const std::string a : {"gzip.gz", "libdeflate.gz", "two-members.gz", "gzip.tar.gz"}) {
      Damage(in / a, in / ("flipped-" + a), [](std::vector<uint8_t>& B) { B[B.size() * 3 / 5] ^= 0x08; });
      Damage(in / a, in / ("cut-" + a), [](std::vector<uint8_t>& B) { B.resize(B.size() * 2 / 3); });
    }
    Damage(in / "gzip.gz", in / "crc-gzip.gz", [](std::vector<uint8_t>& B) { B[B.size() - 7] ^= 0x01; });
    Damage(in / "pigz.gz", in / "size-pigz.gz", [](std::vector<uint8_t>& B) { B[B.size() - 2] ^= 0x01; });
  }
  static void TearDownTestSuite() {
    delete Src;
    delete In;
  }

  // The archive gives the same on eight threads as on one, and fails exactly when damaged.
  static void ExpectAsOnOneThread(const std::string& Archive, const std::vector<std::string>& Modes) {
    SCOPED_TRACE(Archive);
    const std::string A = Quote(*In / Archive);
    for (const std::string& mode : Modes) {
      SCOPED_TRACE(mode);
      const TCliRun one = RunIn("-j 1 " + mode + " " + A);
      const TCliRun eight = RunIn("-j 8 " + mode + " " + A);
      ExpectSameRuns(one, eight);
      const bool damaged = Archive.find('-') != std::string::npos && Archive != "pigz-i.gz" && Archive != "two-members.gz";
      EXPECT_EQ(one.Outcome.Status != 0, damaged) << one.Outcome.Err;
    }
  }

  static TempDir* Src;
  static TempDir* In;
  static std::string Data;
};
TempDir* CliGzipThreads::Src = nullptr;
TempDir* CliGzipThreads::In = nullptr;
std::string CliGzipThreads::Data;

TEST_F(CliGzipThreads, EightThreadsGiveWhatOneGives) {
  ASSERT_GT(ReadFileBytes(*In / "gzip.gz").size(), size_t{17} << 19);  // past the parallel decoder's threshold
  for (const std::string a : {"gzip.gz", "pigz.gz", "pigz-i.gz", "libdeflate.gz", "two-members.gz", "gzip.tar.gz",
                              "pigz.tgz", "crc-gzip.gz", "size-pigz.gz"})
    ExpectAsOnOneThread(a, {"-d out", "-t"});
  for (const std::string a : {"gzip.gz", "libdeflate.gz", "two-members.gz", "gzip.tar.gz"}) {
    ExpectAsOnOneThread("flipped-" + a, {"-d out", "-t"});
    ExpectAsOnOneThread("cut-" + a, {"-d out", "-t"});
  }
  // Whole archives give the files that went in.
  const TCliRun gz = RunIn("-j 8 -d out " + Quote(*In / "libdeflate.gz"));
  ASSERT_EQ(gz.Files.size(), 1u);
  EXPECT_TRUE(gz.Files.begin()->second == Data);
  const TCliRun two = RunIn("-j 8 -c " + Quote(*In / "two-members.gz"));
  EXPECT_TRUE(two.Outcome.Out == Data + Data);
  EXPECT_TRUE(two.Outcome.Out == RunIn("-j 1 -c " + Quote(*In / "two-members.gz")).Outcome.Out);
}

// The tar streamed from the parallel decoder (its producer runs beside the workers), whole and
// cut: what ThreadSanitizer runs.
TEST_F(CliGzipThreads, StreamedTarAsOnOneThread) {
  ExpectAsOnOneThread("pigz.tgz", {"-d out"});
  ExpectAsOnOneThread("cut-gzip.tar.gz", {"-d out"});
  const TCliRun tar = RunIn("-j 8 -d out " + Quote(*In / "pigz.tgz"));
  EXPECT_TRUE(tar.Files.at("out/data.bin") == Data);
  EXPECT_EQ(tar.Files.size(), 101u);
}

}  // namespace
