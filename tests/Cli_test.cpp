// The command-line tool as a process: extraction, listing, testing, masks, passwords,
// overwrite answers, forced types, exit statuses and messages.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace testsupport;

namespace {

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

ToolResult Cli(const std::string& Args, const std::string& Cwd = {}) {
  return Run(Quote(Tool()) + " " + Args + " </dev/null", Cwd);
}

struct CliFixture : ::testing::Test {
  TempDir Src, In, Out;
  void SetUp() override {
    WriteFileString(Src / "a.txt", "alpha\n");
    WriteFileString(Src / "dir/b.txt", SampleText(40000));
    WriteFileString(Src / "dir/c.log", "log\n");
    RunOk("chmod 755 " + Quote(Src / "a.txt"));
  }
};

}  // namespace

TEST_F(CliFixture, HelpAndUsage) {
  ToolResult h = Cli("-h");
  EXPECT_EQ(h.Status, 0);
  EXPECT_NE(h.Output.find("Usage: ruzudozi"), std::string::npos);
  EXPECT_EQ(Cli("").Status, 2);
  EXPECT_EQ(Cli("--type rar x.zip").Status, 2);
}

TEST_F(CliFixture, ExtractsZipIntoFolderWithMasks) {
  RunOk("zip -qr " + Quote(In / "t.zip") + " .", Src.Path());
  ToolResult r = Cli("-q -d " + Quote(Out / "x") + " " + Quote(In / "t.zip"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFileString(Out / "x/dir/b.txt"), SampleText(40000));
  EXPECT_EQ(ReadFileString(Out / "x/a.txt"), "alpha\n");
  EXPECT_EQ(r.Output, "");

  r = Cli("-d " + Quote(Out / "m") + " " + Quote(In / "t.zip") + " '*.log'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ListFiles(Out / "m"), std::vector<std::string>{"dir/c.log"});

  // Without -d: the current folder.
  r = Cli("-q " + Quote(In / "t.zip") + " a.txt", Out / "m");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFileString(Out / "m/a.txt"), "alpha\n");
}

TEST_F(CliFixture, ListsAndTests) {
  RunOk("zip -qr " + Quote(In / "t.zip") + " .", Src.Path());
  ToolResult l = Cli("-l " + Quote(In / "t.zip"));
  EXPECT_EQ(l.Status, 0);
  EXPECT_NE(l.Output.find("40000"), std::string::npos) << l.Output;
  EXPECT_NE(l.Output.find("dir/b.txt"), std::string::npos);
  EXPECT_NE(l.Output.find("Deflated"), std::string::npos);
  ToolResult t = Cli("-t " + Quote(In / "t.zip"));
  EXPECT_EQ(t.Status, 0) << t.Output;
  EXPECT_NE(t.Output.find("No errors detected"), std::string::npos);
  EXPECT_TRUE(ListFiles(Out.Path()).empty());

  RunOk("tar -cf " + Quote(In / "t.tar") + " .", Src.Path());
  l = Cli("-l " + Quote(In / "t.tar"));
  EXPECT_EQ(l.Status, 0) << l.Output;
  EXPECT_NE(l.Output.find("dir/b.txt"), std::string::npos);
  EXPECT_EQ(Cli("-t " + Quote(In / "t.tar")).Status, 0);
}

TEST_F(CliFixture, FailuresAndExitStatuses) {
  EXPECT_EQ(Cli(Quote(In / "missing.zip")).Status, 2);
  WriteFileString(In / "junk.zip", std::string(500, 'x'));
  ToolResult j = Cli("-d " + Quote(Out.Path()) + " " + Quote(In / "junk.zip"));
  EXPECT_EQ(j.Status, 2);
  EXPECT_NE(j.Output.find("ruzudozi:"), std::string::npos);

  RunOk("zip -q -P right " + Quote(In / "p.zip") + " a.txt", Src.Path());
  ToolResult w = Cli("-q -p wrong -d " + Quote(Out / "w") + " " + Quote(In / "p.zip"));
  EXPECT_EQ(w.Status, 1);
  EXPECT_NE(w.Output.find("a.txt: Cannot extract file - invalid password"), std::string::npos) << w.Output;
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Out / "w/a.txt")));

  ToolResult ok = Cli("-q -p right -d " + Quote(Out / "r") + " " + Quote(In / "p.zip"));
  EXPECT_EQ(ok.Status, 0) << ok.Output;
  EXPECT_EQ(ReadFileString(Out / "r/a.txt"), "alpha\n");
}

TEST_F(CliFixture, OverwriteAnswers) {
  RunOk("zip -q " + Quote(In / "t.zip") + " a.txt", Src.Path());
  WriteFileString(Out / "a.txt", "mine");
  EXPECT_EQ(Cli("-q -n -d " + Quote(Out.Path()) + " " + Quote(In / "t.zip")).Status, 0);
  EXPECT_EQ(ReadFileString(Out / "a.txt"), "mine");
  EXPECT_EQ(Cli("-q -o -d " + Quote(Out.Path()) + " " + Quote(In / "t.zip")).Status, 0);
  EXPECT_EQ(ReadFileString(Out / "a.txt"), "alpha\n");
  // Not on a terminal and no option: overwrite.
  WriteFileString(Out / "a.txt", "mine");
  EXPECT_EQ(Cli("-q -d " + Quote(Out.Path()) + " " + Quote(In / "t.zip")).Status, 0);
  EXPECT_EQ(ReadFileString(Out / "a.txt"), "alpha\n");
}

TEST_F(CliFixture, CompressedTarsAreTheirTarEntriesUnlessForced) {
  RunOk("tar -cf " + Quote(In / "t.tar") + " a.txt dir && gzip " + Quote(In / "t.tar"), Src.Path());
  RunOk("tar -cjf " + Quote(In / "t.tbz") + " a.txt dir", Src.Path());
  for (const char* name : {"t.tar.gz", "t.tbz"}) {
    SCOPED_TRACE(name);
    std::string out = Out / name;
    ToolResult r = Cli("-q -d " + Quote(out) + " " + Quote(In / name));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFileString(out + "/dir/b.txt"), SampleText(40000));
  }
  ToolResult g = Cli("-q --type gzip -d " + Quote(Out / "g") + " " + Quote(In / "t.tar.gz"));
  EXPECT_EQ(g.Status, 0) << g.Output;
  EXPECT_EQ(ListFiles(Out / "g"), std::vector<std::string>{"t.tar"});
}

TEST_F(CliFixture, HostileNamesStayInside) {
  // Python writes the names as given; the tool must not write outside -d.
  RunOk("python3 -c " + Quote("import zipfile\n"
                              "z=zipfile.ZipFile('evil.zip','w')\n"
                              "z.writestr('../escape.txt','x')\n"
                              "z.writestr('/abs.txt','x')\n"
                              "z.writestr('ok.txt','fine')\n"
                              "z.close()"),
        In.Path());
  ToolResult r = Cli("-q -d " + Quote(Out / "o") + " " + Quote(In / "evil.zip"));
  EXPECT_LE(r.Status, 1);
  EXPECT_EQ(ListFiles(Out.Path()), std::vector<std::string>{"o/ok.txt"});
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Out / "escape.txt")));
}

TEST_F(CliFixture, DamagedTarStillGivesTheEntriesBeforeTheDamage) {
  RunOk("tar --format=ustar -cf " + Quote(In / "t.tar") + " a.txt dir/b.txt", Src.Path());
  std::vector<uint8_t> bytes = ReadFileBytes(In / "t.tar");
  // The second header starts after a.txt's header and its one data block; break its checksum.
  ASSERT_GT(bytes.size(), 1024u + 160u);
  bytes[1024 + 148] = '9';
  WriteFileBytes(In / "t.tar", bytes.data(), bytes.size());
  ToolResult r = Cli("-q -d " + Quote(Out.Path()) + " " + Quote(In / "t.tar"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("continuing"), std::string::npos) << r.Output;
  EXPECT_EQ(ListFiles(Out.Path()), std::vector<std::string>{"a.txt"});
}
