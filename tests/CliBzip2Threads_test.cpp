// The tool as a process on bzip2 data with -j 1 and -j 8: .bz2 files, .tar.bz2 and ZIP entries
// of method 12 made by bzip2, lbzip2, pbzip2, zip and 7-Zip, whole and damaged, give the same
// files, messages and exit status on eight threads as on one.
#include <gtest/gtest.h>

#include "CliRun.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

TEST(CliBzip2Threads, EightThreadsGiveWhatOneGives) {
  TempDir src, in;
  WriteFileString(src / "text.txt", SampleText(3 << 20, 3));
  const std::vector<uint8_t> noise = RandomBytes(1 << 20, 4);
  WriteFileBytes(src / "noise.bin", noise.data(), noise.size());
  WriteFileString(src / "zeros.bin", std::string(6 << 20, '\0'));
  for (int i = 0; i < 150; ++i) WriteFileString(src / ("small/f" + std::to_string(i) + ".txt"), SampleText(100 + i * 37, i));
  const std::string S = Quote(src.Path());
  RunOk("cd " + S + " && bzip2 -9 -c text.txt > " + Quote(in / "bzip2.bz2") + " && lbzip2 -n 2 -c text.txt > " +
        Quote(in / "lbzip2.bz2") + " && pbzip2 -p2 -c text.txt > " + Quote(in / "pbzip2.bz2") +
        " && bzip2 -1 -c zeros.bin > " + Quote(in / "zeros.bz2") + " && tar -cf - . | lbzip2 -n 2 > " +
        Quote(in / "lbzip2.tar.bz2") + " && tar -cf - . | pbzip2 -1 -p2 > " + Quote(in / "pbzip2.tbz") +
        " && tar -cf - . | bzip2 -1 > " + Quote(in / "bzip2.tbz2") + " && zip -q -r -Z bzip2 " +
        Quote(in / "zip.zip") + " . && 7zz a -bd -bso0 -tzip -mm=BZip2 -mmt=2 " + Quote(in / "7zz.zip") + " .");

  std::vector<std::string> archives = {"bzip2.bz2",  "lbzip2.bz2", "pbzip2.bz2", "zeros.bz2", "lbzip2.tar.bz2",
                                       "pbzip2.tbz", "bzip2.tbz2", "zip.zip",    "7zz.zip"};
  // Damage: a flipped byte inside the data, the data cut short, a broken CRC at the end.
  for (const std::string a : {"lbzip2.bz2", "pbzip2.tbz", "bzip2.tbz2", "zip.zip"}) {
    Damage(in / a, in / ("flipped-" + a), [](std::vector<uint8_t>& B) { B[B.size() * 3 / 5] ^= 0x08; });
    Damage(in / a, in / ("cut-" + a), [](std::vector<uint8_t>& B) { B.resize(B.size() * 2 / 3); });
    archives.push_back("flipped-" + a);
    archives.push_back("cut-" + a);
  }
  Damage(in / "bzip2.bz2", in / "crc-bzip2.bz2", [](std::vector<uint8_t>& B) { B[B.size() - 3] ^= 0x01; });
  Damage(in / "pbzip2.bz2", in / "crc-pbzip2.bz2", [](std::vector<uint8_t>& B) { B[B.size() - 3] ^= 0x01; });
  archives.push_back("crc-bzip2.bz2");
  archives.push_back("crc-pbzip2.bz2");

  for (const std::string& a : archives) {
    SCOPED_TRACE(a);
    const std::string A = Quote(in / a);
    for (const std::string mode : {"-d out", "-t", "-c"}) {
      SCOPED_TRACE(mode);
      const TCliRun one = RunIn("-j 1 " + mode + " " + A);
      const TCliRun eight = RunIn("-j 8 " + mode + " " + A);
      ExpectSameRuns(one, eight);
      const bool damaged = a.find('-') != std::string::npos;
      EXPECT_EQ(one.Outcome.Status != 0, damaged) << one.Outcome.Err;
    }
  }
  // Whole archives give the files that went in.
  const TCliRun tar = RunIn("-j 8 -d out " + Quote(in / "pbzip2.tbz"));
  EXPECT_EQ(tar.Files.at("out/text.txt"), ReadFileString(src / "text.txt"));
  EXPECT_EQ(tar.Files.at("out/zeros.bin").size(), size_t(6 << 20));
  EXPECT_EQ(tar.Files.size(), 153u);
}

// Every bzip2-bearing file of the corpus (odd streams, a zip entry that once hung a reader,
// randomised blocks) as on one thread.
TEST(CliBzip2Threads, CorpusFilesAsOnOneThread) {
  const std::string root = CorpusDir();
  std::vector<std::string> files;
  for (const std::string& f : ListFiles(root))
    if (f.find("bz") != std::string::npos && f.find(".7z") == std::string::npos) files.push_back(root + "/" + f);
  ASSERT_GE(files.size(), 10u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    for (const std::string mode : {"-d out", "-t"}) {
      const TCliRun one = RunIn("-j 1 " + mode + " " + Quote(f));
      const TCliRun eight = RunIn("-j 8 " + mode + " " + Quote(f));
      EXPECT_EQ(eight.Outcome.Status, one.Outcome.Status);
      EXPECT_EQ(eight.Outcome.Err, one.Outcome.Err);
      EXPECT_EQ(eight.Outcome.Out, one.Outcome.Out);
      EXPECT_TRUE(eight.Files == one.Files);
    }
  }
}

}  // namespace
