// Gzip and bzip2 files made by many tools, through the two front ends' roads: the command-line
// tool (which opens a compressed tar as its tar entries) and the component as the window drives
// it (forced plain gzip or bzip2: one entry).
#include <gtest/gtest.h>

#include "AbUnzper.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Compares what the command-line tool and the TAbUnZipper component write with the files that went
// in, using archives made by several compressors. Fixture builds a source tree, one tar of it and
// a separate binary file, then runs every compressor over them in its own temporary folder. Three
// tests start the built program as a child process and judge its exit status and output folder.
// The last one drives the component directly with a forced archive type.
const std::string Tool = std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi";

// A source tree, its tar, and the tar and one file compressed by every tool at hand.
struct Fixture {
  TempDir dir;
  Fixture() {
    MakeDirs(dir / "src/sub/deeper");
    WriteFileString(dir / "src/readme.txt", SampleText(20000, 1));
    std::vector<uint8_t> bin = RandomBytes(250000, 2);
    WriteFileBytes(dir / "src/sub/data.bin", bin.data(), bin.size());
    WriteFileString(dir / "src/sub/deeper/empty.txt", "");
    // With -C src the stored names have no src/ prefix, so the extracted tree can be compared
    // directly with src.
    RunOk("tar -cf t.tar -C src readme.txt sub", dir.Path());
    RunOk("cp src/sub/data.bin data.bin", dir.Path());
    // In the split commands head takes bytes 1 to 100000 and tail starts at byte 100001, so the
    // joined members hold the tar without gap or overlap. The last command uses -k because the
    // tests still need data.bin to compare against.
    const char* makers[] = {
        "gzip -1 -c t.tar > gzip1.tar.gz",
        "gzip -9 -n -c t.tar > gzip9.tgz",
        "pigz -p 4 -b 64 -c t.tar > pigz.tar.gz",
        "head -c 100000 t.tar | gzip -c > part1.gz && tail -c +100001 t.tar | gzip -c > part2.gz && "
        "cat part1.gz part2.gz > members.tar.gz",
        "python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.compress(open(\"t.tar\",\"rb\").read(), 5))' > py.tgz",
        "bzip2 -c t.tar > bzip2.tar.bz2",
        "bzip2 -1 -c t.tar > bzip2.tbz",
        "lbzip2 -n 3 -1 -c t.tar > lbzip2.tar.bz2",
        "head -c 100000 t.tar | bzip2 -c > p1.bz2 && tail -c +100001 t.tar | bzip2 -c > p2.bz2 && "
        "cat p1.bz2 p2.bz2 > streams.tar.bz2",
        "gzip -k data.bin && bzip2 -k data.bin",
    };
    for (const char* m : makers) RunOk(m, dir.Path());
  }
};

TEST(AbGzTypFrontEnds, CommandLineExtractsCompressedTarsAsTheirEntries) {
  ASSERT_TRUE(FileExists(UTF8ToUnicode(Tool))) << Tool;
  Fixture f;
  for (const char* file : {"gzip1.tar.gz", "gzip9.tgz", "pigz.tar.gz", "members.tar.gz", "py.tgz",
                           "bzip2.tar.bz2", "bzip2.tbz", "lbzip2.tar.bz2", "streams.tar.bz2"}) {
    SCOPED_TRACE(file);
    std::string out = f.dir / (std::string("out-") + file);
    ToolResult r = testsupport::Run(Quote(Tool) + " -q -d " + Quote(out) + " " + Quote(f.dir / file));
    EXPECT_EQ(r.Status, 0) << r.Output;
    // diff -r also reports files found on one side only, so status 0 rules out missing and extra
    // entries.
    EXPECT_EQ(testsupport::Run("diff -r " + Quote(f.dir / "src") + " " + Quote(out)).Status, 0);
  }
}

TEST(AbGzTypFrontEnds, CommandLineKeepsPlainFilesAndForcedTypesWhole) {
  ASSERT_TRUE(FileExists(UTF8ToUnicode(Tool))) << Tool;
  Fixture f;
  // Written is the name expected on disk. gzip stored t.tar in gzip1.tar.gz, while -n left
  // gzip9.tgz without a name, hence unknown. The bzip2 format has no name field, so bzip2.tbz
  // turns into bzip2.tar.
  struct Row {
    const char* Args;
    const char* File;
    const char* Written;
    const char* Original;
  } rows[] = {
      {"", "data.bin.gz", "data.bin", "data.bin"},
      {"", "data.bin.bz2", "data.bin", "data.bin"},
      {"--type gzip", "gzip1.tar.gz", "t.tar", "t.tar"},
      {"--type gzip", "gzip9.tgz", "unknown", "t.tar"},
      {"--type bzip2", "bzip2.tbz", "bzip2.tar", "t.tar"},
      {"--type bzip2", "streams.tar.bz2", "streams.tar", "t.tar"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.Args) + " " + r.File);
    TempDir out;
    ToolResult res = testsupport::Run(Quote(Tool) + " -q " + r.Args + " -d " + Quote(out.Path()) + " " + Quote(f.dir / r.File));
    EXPECT_EQ(res.Status, 0) << res.Output;
    EXPECT_EQ(ListFiles(out.Path()), std::vector<std::string>{r.Written});
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(ReadFileBytes(out / r.Written) == ReadFileBytes(f.dir / r.Original));
  }
}

TEST(AbGzTypFrontEnds, CommandLineFailsCleanlyOnDamage) {
  ASSERT_TRUE(FileExists(UTF8ToUnicode(Tool))) << Tool;
  Fixture f;
  std::vector<uint8_t> gz = ReadFileBytes(f.dir / "data.bin.gz");
  // A gzip file ends with 4 CRC bytes and 4 size bytes, so size - 6 is the third CRC byte. The
  // deflate data stays intact, and only the trailer comparison can notice the change.
  gz[gz.size() - 6] ^= 0x20;  // inside the trailer's CRC
  WriteFileBytes(f.dir / "bad.bin.gz", gz.data(), gz.size());
  std::vector<uint8_t> bz = ReadFileBytes(f.dir / "data.bin.bz2");
  // Removes the end-of-stream marker and some of the compressed data before it.
  bz.resize(bz.size() - 100);
  WriteFileBytes(f.dir / "cut.bin.bz2", bz.data(), bz.size());
  for (const char* file : {"bad.bin.gz", "cut.bin.bz2"}) {
    SCOPED_TRACE(file);
    TempDir out;
    ToolResult r = testsupport::Run(Quote(Tool) + " -q -d " + Quote(out.Path()) + " " + Quote(f.dir / file));
    EXPECT_NE(r.Status, 0);
    EXPECT_FALSE(r.Output.empty());
    // A failed extraction must not leave a partial file behind.
    EXPECT_TRUE(ListFiles(out.Path()).empty());
  }
}

// The window opens .gz and .bz2 with the plain types forced: one entry, named by the header
// (gzip) or after the file (bzip2).
TEST(AbGzTypFrontEnds, ComponentAsTheWindowDrivesIt) {
  Fixture f;
  struct Row {
    const char* File;
    TAbArchiveType Type;
    const char* Written;
    const char* Original;
  } rows[] = {
      {"data.bin.gz", atGzip, "data.bin", "data.bin"},
      {"gzip9.tgz", atGzip, "unknown", "t.tar"},
      {"members.tar.gz", atGzip, "unknown", "t.tar"},  // made from a pipe: no FNAME
      {"data.bin.bz2", atBzip2, "data.bin", "data.bin"},
      {"lbzip2.tar.bz2", atBzip2, "lbzip2.tar", "t.tar"},
      {"streams.tar.bz2", atBzip2, "streams.tar", "t.tar"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.File);
    TempDir out;
    TAbUnZipper z;
    z.SetTempDirectory(f.dir.UPath());
    z.SetBaseDirectory(out.UPath());
    z.SetForceType(true);
    z.SetArchiveType(r.Type);
    // The folders and the forced type are in place before the file name is given; the entry count
    // is read straight after it, with no separate load call.
    z.SetFileName(f.dir.U(r.File));
    ASSERT_EQ(z.GetCount(), 1);
    z.ExtractFiles(u"*.*");
    EXPECT_EQ(ListFiles(out.Path()), std::vector<std::string>{r.Written});
    EXPECT_TRUE(ReadFileBytes(out / r.Written) == ReadFileBytes(f.dir / r.Original));
  }
}

}  // namespace
