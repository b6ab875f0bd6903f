// The formats read through libarchive: archives that the real tools write at test time come out
// of the command-line tool as their source trees (names, bytes, times, modes, links); encrypted 7z
// entries and headers fail as unsupported, leaving no file; detection finds each format by its
// content after the designed types; and a solid archive is decoded once, not once per entry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AbBrowse.h"
#include "AbLibArch.h"
#include "AbUnzper.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

// What a row's format keeps of the source tree.
enum : unsigned {
  Links = 1,       // symbolic links, as links
  Modes = 2,       // the permission bits
  Folders = 4,     // folders as entries of their own (the empty one comes out)
  Nested = 8,      // files below folders (ar holds a flat list)
  NanoTimes = 16,  // times to 100 ns (7z); else to the second
  DosTimes = 32,   // local times to 2 s (cab)
  Unicode = 64,    // a non-ASCII name comes back by name
  ReadOnly = 128,  // modes stored read-only for all, as "rationalised" Rock Ridge stores them
};

struct Row {
  const char* Name;
  const char* Program;  // must be on PATH
  const char* Archive;  // its extension drives detection, as it does for users
  const char* Command;  // $S the source folder, $A the archive
  unsigned Keeps;
};

constexpr unsigned SevenZip = Links | Modes | Folders | Nested | NanoTimes | Unicode;
constexpr unsigned Posix = Links | Modes | Folders | Nested | Unicode;

const Row Rows[] = {
    {"7zz_lzma", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=LZMA $A . >/dev/null", SevenZip},
    {"7zz_lzma2_solid", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=LZMA2 -ms=on $A . >/dev/null", SevenZip},
    {"7zz_lzma2_not_solid", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=LZMA2 -ms=off $A . >/dev/null", SevenZip},
    {"7zz_ppmd", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=PPMd $A . >/dev/null", SevenZip},
    {"7zz_bcj_lzma2", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=BCJ -m1=LZMA2 $A . >/dev/null", SevenZip},
    {"7zz_bzip2", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=BZip2 $A . >/dev/null", SevenZip},
    {"7zz_deflate_many_threads", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -snl -m0=Deflate -mmt=4 $A . >/dev/null",
     SevenZip},
    {"bsdtar_7zip", "bsdtar", "a.7z", "cd $S && bsdtar -cf $A --format 7zip .", Posix | NanoTimes},
    {"bsdtar_cpio_odc", "bsdtar", "a.cpio", "cd $S && bsdtar -cf $A --format cpio .", Posix},
    {"bsdtar_cpio_newc", "bsdtar", "a.cpio", "cd $S && bsdtar -cf $A --format newc .", Posix},
    {"gnu_cpio_newc", "cpio", "a.cpio", "cd $S && find . | cpio --quiet -o -H newc > $A", Posix},
    {"gnu_cpio_crc", "cpio", "a.cpio", "cd $S && find . | cpio --quiet -o -H crc > $A", Posix},
    // A tar under a cpio name: the tar reader takes it.
    {"gnu_cpio_ustar", "cpio", "a.cpio", "cd $S && find . | cpio --quiet -o -H ustar > $A", Posix},
    {"bsdtar_xar", "bsdtar", "a.xar", "cd $S && bsdtar -cf $A --format xar .", Posix},
    {"bsdtar_iso9660", "bsdtar", "a.iso", "cd $S && bsdtar -cf $A --format iso9660 .", Posix | ReadOnly},
    {"xorriso_rock_ridge_joliet", "xorriso", "a.iso", "cd $S && xorriso -as mkisofs -quiet -R -J -o $A . 2>/dev/null",
     Posix},
    {"bsdtar_ar", "bsdtar", "a.a", "cd $S && bsdtar -cf $A --format ar text.txt big.bin empty.txt exec.sh", Modes},
    {"gnu_ar", "ar", "a.a", "cd $S && ar rcU $A text.txt big.bin empty.txt exec.sh 2>/dev/null", Modes},
    {"gcab", "gcab", "a.cab", "cd $S && find . -type f -print0 | xargs -0 gcab -c -z $A", Nested | DosTimes | Unicode},
    {"gcab_stored", "gcab", "a.cab", "cd $S && find . -type f -print0 | xargs -0 gcab -c $A", Nested | DosTimes | Unicode},
};

// A fixed time with a fraction, so that a format keeping less is seen to round rather than invent.
constexpr int64_t SourceSeconds = 1614834367;  // 2021-03-04 05:06:07 UTC
constexpr int32_t SourceNanos = 123456789;

struct Source {
  std::map<std::string, std::string> Files;
  std::map<std::string, uint32_t> Modes;
};

Source MakeSource(const std::string& Root) {
  Source s;
  s.Files["text.txt"] = SampleText(150000, 3);
  const std::vector<uint8_t> rnd = RandomBytes(300000, 7);
  s.Files["big.bin"] = std::string(rnd.begin(), rnd.end());
  s.Files["empty.txt"] = "";
  s.Files["exec.sh"] = "#!/bin/sh\necho hi\n";
  s.Files["dir/sub/nested file.txt"] = "nested\n";
  s.Files["d\xc3\xbc" "r/gr\xc3\xbc\xc3\x9f" "e.txt"] = "gr\xc3\xbc\xc3\x9f" "e\n";
  for (const auto& [name, data] : s.Files) {
    WriteFileString(Root + "/" + name, data);
    s.Modes[name] = 0644;
  }
  s.Modes["exec.sh"] = 0755;
  chmod((Root + "/exec.sh").c_str(), 0755);
  MakeDirs(Root + "/empty dir");
  EXPECT_EQ(symlink("text.txt", (Root + "/link").c_str()), 0);
  // Times last, deepest first, so that making one entry does not touch its folder's time again.
  const timespec times[2] = {{SourceSeconds, SourceNanos}, {SourceSeconds, SourceNanos}};
  std::vector<std::string> all;
  for (auto it = fs::recursive_directory_iterator(Root); it != fs::recursive_directory_iterator(); ++it)
    all.push_back(it->path().string());
  for (auto it = all.rbegin(); it != all.rend(); ++it) utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW);
  return s;
}

std::string Replace(std::string S, const std::string& From, const std::string& To) {
  for (size_t at = S.find(From); at != std::string::npos; at = S.find(From, at + To.size())) S.replace(at, From.size(), To);
  return S;
}

// The time a format with Keeps gives back for the source's time.
bool TimeMatches(const struct stat& St, unsigned Keeps) {
  const int64_t s = St.st_mtim.tv_sec, ns = St.st_mtim.tv_nsec;
  if (Keeps & NanoTimes) return s == SourceSeconds && ns == SourceNanos / 100 * 100;
  if (Keeps & DosTimes) return ns == 0 && (s == SourceSeconds - 1 || s == SourceSeconds || s == SourceSeconds + 1);
  return s == SourceSeconds && ns == 0;
}

class ToolMadeTest : public ::testing::TestWithParam<Row> {};

TEST_P(ToolMadeTest, ExtractsToTheSourceTree) {
  const Row& row = GetParam();
  if (!HaveTool(row.Program)) GTEST_SKIP() << row.Program << " is not installed";
  TempDir t;
  const Source src = MakeSource(t / "src");
  MakeDirs(t / "in");
  const std::string archive = t / (std::string("in/") + row.Archive);
  const std::string cmd = Replace(Replace(row.Command, "$S", Quote(t / "src")), "$A", Quote(archive));
  ASSERT_EQ(testsupport::Run(cmd).Status, 0) << cmd;

  const std::string out = t / "out";
  const ToolResult r = testsupport::Run(Quote(Tool()) + " -q -d " + Quote(out) + " " + Quote(archive) + " </dev/null");
  ASSERT_EQ(r.Status, 0) << r.Output;
  // umask 022 is what the source was made under; a format without modes gives files 0666 under it.
  const mode_t mask = umask(0);
  umask(mask);

  std::vector<std::string> expected;
  for (const auto& [name, data] : src.Files) {
    if (!(row.Keeps & Nested) && name.find('/') != std::string::npos) continue;
    if (!(row.Keeps & Unicode) && name.find('\xc3') != std::string::npos) continue;
    SCOPED_TRACE(name);
    expected.push_back(name);
    const std::string p = out + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << "missing";
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(ReadFileString(p) == data) << "different bytes";
    uint32_t mode = (row.Keeps & Modes) ? src.Modes.at(name) : (0666 & ~mask);
    if (row.Keeps & ReadOnly) mode = (mode & 0555) | 0444;
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(TimeMatches(st, row.Keeps)) << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  }
  std::vector<std::string> files = ListFiles(out);
  if (row.Keeps & Links) expected.push_back("link");  // listed as the file it leads to
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  if (row.Keeps & Links) {
    char target[64] = {};
    EXPECT_EQ(readlink((out + "/link").c_str(), target, sizeof target - 1), 8);
    EXPECT_STREQ(target, "text.txt");
  }
  if (row.Keeps & Folders) {
    struct stat st;
    ASSERT_EQ(stat((out + "/empty dir").c_str(), &st), 0) << "the empty folder did not come out";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(TimeMatches(st, row.Keeps)) << "folder time " << st.st_mtim.tv_sec;
  }
}

std::string RowName(const ::testing::TestParamInfo<Row>& Info) { return Info.param.Name; }
void PrintTo(const Row& R, std::ostream* Os) { *Os << R.Name; }

INSTANTIATE_TEST_SUITE_P(LibArchive, ToolMadeTest, ::testing::ValuesIn(Rows), RowName);

// libarchive 3.6.2 cannot decrypt 7z: encrypted entries fail one by one (status 1), encrypted
// headers fail the archive (status 2); in words of our own, and with no file left.
TEST(LibArchiveEncrypted, FailsCleanlyAsUnsupported) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  struct Case {
    const char* Options;
    int Status;
    const char* Says;
  } const cases[] = {
      {"-psecret", 1, "encrypted 7z entries are not supported"},
      {"-psecret -ms=off", 1, "encrypted 7z entries are not supported"},
      {"-psecret -mhe=on", 2, "the archive's headers are encrypted: encrypted 7z archives are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Options);
    TempDir t;
    WriteFileString(t / "src/a.txt", "secret text\n");
    WriteFileString(t / "src/sub/b.txt", SampleText(20000, 5));
    ASSERT_EQ(testsupport::Run("cd " + Quote(t / "src") + " && 7zz a -bd -t7z " + c.Options + " " + Quote(t / "e.7z") +
                               " . >/dev/null")
                  .Status,
              0);
    for (const char* mode : {"-d", "-t"}) {
      const std::string target = std::string(mode) == "-d" ? Quote(t / "out") : "";
      const ToolResult r = testsupport::Run(Quote(Tool()) + " " + mode + " " + target + " " + Quote(t / "e.7z") + " </dev/null");
      EXPECT_EQ(r.Status, c.Status) << r.Output;
      EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
    }
    EXPECT_TRUE(ListFiles(t / "out").empty());
  }
}

// 7-Zip's update archives carry deletion markers ("anti-items") for names the update removed.
// Extracting must leave the user's files of those names as they are, even with -o: no empty file
// in their place, no folder mode reset. Empty files and folders of 7-Zip's own, also stored
// without times, still come out.
TEST(LibArchive7zDeletionMarkers, ChangeNothingOfTheUsers) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempDir t;
  auto run = [&](const std::string& Cmd) { ASSERT_EQ(testsupport::Run("cd " + Quote(t.Path()) + " && " + Cmd).Status, 0) << Cmd; };
  // Every name deleted: the markers alone (x/y.txt and x).
  WriteFileString(t / "x/y.txt", "old\n");
  // (7zz warns, with status 1, that x is gone: the update is made all the same.)
  run("7zz a -bd base.7z x >/dev/null && rm -r x && { 7zz u -bd base.7z x -u- '-up0q3r2x2y2z1w2!gone.7z' >/dev/null 2>&1; "
      "test -f gone.7z; }");
  // Some deleted, one added: markers beside entries with attributes.
  WriteFileString(t / "d/keep.txt", "keep\n");
  WriteFileString(t / "d/b.txt", "b\n");
  run("7zz a -bd base2.7z d >/dev/null && rm d/b.txt && echo new > d/c.txt && "
      "7zz u -bd base2.7z d -u- '-up0q3r2x2y2z1w2!mixed.7z' >/dev/null");
  run("mkdir -p plain/emptydir && : > plain/empty.txt && cd plain && "
      "7zz a -bd -mtm=off -mtc=off -mta=off ../plain.7z empty.txt emptydir >/dev/null");

  TempDir out;
  WriteFileString(out / "x/y.txt", "user\n");
  WriteFileString(out / "d/b.txt", "user b\n");
  ASSERT_EQ(chmod((out / "x").c_str(), 0700), 0);
  ToolResult r = testsupport::Run(Quote(Tool()) + " -o -d " + Quote(out.Path()) + " " + Quote(t / "gone.7z") + " </dev/null");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("0 entries processed, 0 failed"), std::string::npos) << r.Output;
  r = testsupport::Run(Quote(Tool()) + " -o -d " + Quote(out.Path()) + " " + Quote(t / "mixed.7z") + " </dev/null");
  // libarchive 3.6.2 refuses this one as damaged (it misreads attributes that are not all
  // defined); a reader that takes it must still leave b.txt alone.
  if (r.Status == 0) {
    EXPECT_EQ(ReadFileString(out / "d/c.txt"), "new\n");
  }
  EXPECT_EQ(ReadFileString(out / "x/y.txt"), "user\n");
  EXPECT_EQ(ReadFileString(out / "d/b.txt"), "user b\n");
  struct stat st;
  ASSERT_EQ(stat((out / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  r = testsupport::Run(Quote(Tool()) + " -l " + Quote(t / "gone.7z"));
  EXPECT_EQ(r.Output.find("y.txt"), std::string::npos) << r.Output;

  TempDir plain;
  r = testsupport::Run(Quote(Tool()) + " -q -d " + Quote(plain.Path()) + " " + Quote(t / "plain.7z") + " </dev/null");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(fs::is_regular_file(plain / "empty.txt"));
  EXPECT_TRUE(fs::is_directory(plain / "emptydir"));
}

// Detection by content answers the new types only after the designed ones, for files whose
// extension says nothing; a cabinet file stays atCab, which the component refuses as designed.
TEST(LibArchiveDetection, ByContentAfterTheDesignedTypes) {
  struct Case {
    const char* Program;
    const char* Command;  // writes $A
    TAbArchiveType Type;
  } const cases[] = {
      {"7zz", "7zz a -bd -t7z $A $S/f >/dev/null", at7z},
      {"bsdtar", "bsdtar -cf $A --format cpio -C $S f", atCpio},
      {"bsdtar", "bsdtar -cf $A --format newc -C $S f", atCpio},
      {"cpio", "cd $S && echo f | cpio --quiet -o -H bin > $A", atCpio},
      {"bsdtar", "bsdtar -cf $A --format ar -C $S f", atAr},
      {"bsdtar", "bsdtar -cf $A --format xar -C $S f", atXar},
      {"bsdtar", "bsdtar -cf $A --format iso9660 -C $S f", atIso},
      {"gcab", "cd $S && gcab -c $A f", atCab},
  };
  TempDir t;
  WriteFileString(t / "s/f", "some content\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Command);
    if (!HaveTool(c.Program)) continue;
    const std::string a = t / "archive.bin";
    unlink(a.c_str());
    ASSERT_EQ(testsupport::Run(Replace(Replace(c.Command, "$S", Quote(t / "s")), "$A", Quote(a))).Status, 0);
    EXPECT_EQ(DetectArchiveType(UTF8ToUnicode(a)), c.Type);
    TAbUnZipper z;
    z.SetBaseDirectory(t.UPath());
    if (c.Type == atCab) {
      EXPECT_THROW(z.SetFileName(UTF8ToUnicode(a)), EAbUnhandledType);
      z.SetForceType(true);
      z.SetArchiveType(atLibCab);
    }
    z.SetFileName(UTF8ToUnicode(a));
    // An ISO image also lists its root folder.
    const int32_t i = z.FindFile(u"f");
    ASSERT_GE(i, 0);
    EXPECT_EQ(z.GetItem(i)->GetUncompressedSize(), 13);
  }
  // The designed recognizers still come first: a tar whose first entry is a cpio archive is a tar.
  ASSERT_EQ(testsupport::Run("bsdtar -cf " + Quote(t / "s/inner") + " --format cpio -C " + Quote(t / "s") + " f && tar -cf " +
                             Quote(t / "outer.bin") + " -C " + Quote(t / "s") + " inner")
                .Status,
            0);
  EXPECT_EQ(DetectArchiveType(UTF8ToUnicode(t / "outer.bin")), atTar);
}

// GNU cpio's newc form stores hard-linked data once, with the last name; the first names are
// listed empty. Every name gets the data (as links when they come out together), also one taken
// alone.
TEST(LibArchiveHardLinks, NewcGroupsKeepTheirData) {
  if (!HaveTool("cpio")) GTEST_SKIP() << "cpio is not installed";
  TempDir t;
  WriteFileString(t / "src/a", "shared data\n");
  ASSERT_EQ(link((t / "src/a").c_str(), (t / "src/b").c_str()), 0);
  ASSERT_EQ(link((t / "src/a").c_str(), (t / "src/c").c_str()), 0);
  WriteFileString(t / "src/d", "other\n");
  ASSERT_EQ(testsupport::Run("cd " + Quote(t / "src") + " && find . | cpio --quiet -o -H newc > " + Quote(t / "x.cpio")).Status, 0);
  struct Case {
    const char* Masks;
    std::vector<std::string> Names;
  } const cases[] = {{"", {"a", "b", "c"}}, {"b", {"b"}}, {"a", {"a"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("masks: ") + c.Masks);
    TempDir out;
    const ToolResult r = testsupport::Run(Quote(Tool()) + " -q -d " + Quote(out.Path()) + " " + Quote(t / "x.cpio") + " " + c.Masks);
    EXPECT_EQ(r.Status, 0) << r.Output;
    struct stat first {};
    for (const std::string& n : c.Names) {
      EXPECT_EQ(ReadFileString(out / n), "shared data\n") << n;
      struct stat st;
      ASSERT_EQ(stat((out / n).c_str(), &st), 0);
      if (first.st_ino == 0) first = st;
      EXPECT_EQ(st.st_ino, first.st_ino) << n << " is not a link to " << c.Names[0];
    }
  }
}

// A static library: GNU ar's symbol and long-name tables index the members and are not members
// themselves; deterministic members carry permissions without a file type and are files.
TEST(LibArchiveAr, StaticLibraryGivesItsMembers) {
  if (!HaveTool("ar") || !HaveTool("cc")) GTEST_SKIP() << "ar or cc is not installed";
  TempDir t;
  WriteFileString(t / "f.c", "int f(void) { return 1; }\n");
  WriteFileString(t / "an_object_file_with_a_long_name.c", "int g(void) { return 2; }\n");
  ASSERT_EQ(testsupport::Run("cd " + Quote(t.Path()) + " && cc -c f.c an_object_file_with_a_long_name.c && "
                             "ar rcsD libx.a f.o an_object_file_with_a_long_name.o").Status, 0);
  const ToolResult r = testsupport::Run(Quote(Tool()) + " -q -d " + Quote(t / "out") + " " + Quote(t / "libx.a"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ListFiles(t / "out"), (std::vector<std::string>{"an_object_file_with_a_long_name.o", "f.o"}));
  EXPECT_EQ(ReadFileBytes(t / "out/f.o"), ReadFileBytes(t / "f.o"));
}

// Counts what is read from the stream beneath.
class TCountingStream : public TStream {
public:
  explicit TCountingStream(TStream* Inner) : FInner(Inner) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t n = FInner->Read(Buffer, Count);
    FBytes += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FInner->Seek(Offset, Origin); }
  int64_t GetSize() override { return FInner->GetSize(); }
  int64_t FBytes = 0;

private:
  TStream* FInner;
};

// One forward reader serves the run: extracting every entry of a solid archive reads it about
// twice (the listing and the extraction), not once per entry; a hard-to-reach earlier entry
// opens a new reader and still comes out right.
TEST(LibArchiveReader, ReadsASolidArchiveOncePerRun) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempDir t;
  for (int i = 0; i < 40; ++i) {
    const std::vector<uint8_t> b = RandomBytes(20000, 100 + i);
    WriteFileBytes(t / ("src/f" + std::to_string(100 + i)), b.data(), b.size());
  }
  ASSERT_EQ(testsupport::Run("cd " + Quote(t / "src") + " && 7zz a -bd -t7z -ms=on -mx=1 " + Quote(t / "s.7z") + " . >/dev/null").Status, 0);
  TFileStream file(t.U("s.7z"), fmOpenRead | fmShareDenyNone);
  TCountingStream counting(&file);
  TAbLibArchive a(&counting, u"s.7z", at7z);
  a.Load();
  ASSERT_EQ(a.GetCount(), 40);
  MakeDirs(t / "out");
  a.SetBaseDirectory(t.UPath() + u"/out");
  a.SetExtractOptions({eoCreateDirs, eoRestorePath});
  a.ExtractFiles(u"*.*");
  EXPECT_LE(counting.FBytes, 3 * file.GetSize());
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(ReadFileBytes(t / ("out/f" + std::to_string(100 + i))), RandomBytes(20000, 100 + i)) << i;
  // Back to the first entry: a new reader, the right bytes.
  TMemoryStream first;
  a.ExtractToStream(u"f100", &first);
  const std::vector<uint8_t> want = RandomBytes(20000, 100);
  ASSERT_EQ(first.GetSize(), int64_t(want.size()));
  std::vector<uint8_t> got(want.size());
  first.SetPosition(0);
  first.ReadBuffer(got.data(), static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, want);
}

}  // namespace
