// Links on Windows: a symbolic link entry becomes a small file holding its target's text (as
// Info-ZIP and 7-Zip write it without the link privilege), with a warning; tar hard links are
// made by the folder's handle. Neither ever leads a write out of the target folder.
#include <gtest/gtest.h>

#include <windows.h>
#undef DeleteFile

#include <string>

#include "OutputFiles.h"
#include "TestSupport.h"
#include "WinText.h"

using namespace testsupport;

namespace {

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

// The facts of a name itself, never followed.
struct Facts {
  bool Exists = false;
  DWORD Attributes = 0;
  DWORD Links = 0;
  uint64_t Index = 0;
};
Facts FactsOf(const std::string& P) {
  Facts f;
  HANDLE h = CreateFileW(LongPathOf(P).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return f;
  BY_HANDLE_FILE_INFORMATION i;
  if (GetFileInformationByHandle(h, &i)) {
    f.Exists = true;
    f.Attributes = i.dwFileAttributes;
    f.Links = i.nNumberOfLinks;
    f.Index = (uint64_t(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  }
  CloseHandle(h);
  return f;
}

// A tar file made by Python's tarfile on the host: each (name, type, text) is a file ('f', text
// its data), a symbolic link ('l', text its target) or a hard link ('h', text the earlier name).
std::string MakeTar(const TempDir& D, const std::string& Rows) {
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
      "for name, kind, text in [" + Rows + "]:\n"
      "  i = tarfile.TarInfo(name)\n"
      "  if kind == 'f':\n"
      "    i.size = len(text); t.addfile(i, io.BytesIO(text.encode()))\n"
      "  else:\n"
      "    i.type = tarfile.SYMTYPE if kind == 'l' else tarfile.LNKTYPE; i.linkname = text; t.addfile(i)\n"
      "t.close()\n";
  RunOk("python3 -c " + Quote(script) + " " + Quote(D / "a.tar"));
  return D / "a.tar";
}

TEST(WinLinks, SymbolicLinkEntriesBecomeFilesHoldingTheirTargetWithAWarning) {
  TempDir d;
  WriteFileString(d / "outside/victim.txt", "victim");
  const std::string tar = MakeTar(d, "('data.txt', 'f', 'data'), ('inside', 'l', 'data.txt'),"
                                     "('sub/up', 'l', '../data.txt'), ('esc', 'l', '../outside'),"
                                     "('esc/victim.txt', 'f', 'EVIL'), ('abs', 'l', 'C:\\\\Windows')");
  const ToolResult r = testsupport::Run(Quote(Tool()) + " -o -d " + Quote(d / "out") + " " + Quote(tar) + " </dev/null");
  EXPECT_EQ(ReadFileString(d / "outside/victim.txt"), "victim") << r.Output;
  EXPECT_EQ(ListFiles(d / "outside").size(), 1u) << r.Output;
  EXPECT_EQ(r.Status, 1) << "the links that lead out and the entry through one fail, as on Linux\n" << r.Output;
  EXPECT_NE(r.Output.find("warning: up is a symbolic link; written as a file holding its target ../data.txt"),
            std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("the link leads outside the target folder"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFileString(d / "out/sub/up"), "../data.txt");
  EXPECT_EQ(ReadFileString(d / "out/data.txt"), "data");
  EXPECT_EQ(ReadFileString(d / "out/inside"), "data.txt");
  for (const std::string& name : ListFiles(d / "out")) {
    SCOPED_TRACE(name);
    const Facts f = FactsOf(d / ("out/" + name));
    EXPECT_FALSE(f.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) << "no link is made";
  }
  EXPECT_EQ(ReadFileString(d / "out/abs"), "C:\\Windows") << "a drive in the text is only text";

  // The platform call itself: the text is content, the name one plain name.
  TOwnedFd dir(OpenFolderByPath(d / "out"));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(MakeSymlinkAt(dir.Get(), "l", "..\\..\\far\\away", false), 0);
  EXPECT_EQ(ReadFileString(d / "out/l"), "..\\..\\far\\away");
  EXPECT_EQ(MakeSymlinkAt(dir.Get(), "l", "x", false), EEXIST);
  EXPECT_EQ(MakeSymlinkAt(dir.Get(), "l", "x", true), 0);
  EXPECT_EQ(ReadFileString(d / "out/l"), "x");
  for (const char* bad : {"..", "a\\b", "a/b", "a:b"}) EXPECT_EQ(MakeSymlinkAt(dir.Get(), bad, "x", true), EINVAL) << bad;
  EXPECT_EQ(MakeSymlinkAt(dir.Get(), "sub", "x", true), EISDIR) << "a folder is not replaced by a link's file";
}

TEST(WinLinks, TarHardLinksAreOneFileMadeByTheFoldersHandle) {
  TempDir d;
  WriteFileString(d / "outside/victim.txt", "victim");
  const std::string tar = MakeTar(d, "('a/one.txt', 'f', 'shared data'), ('a/two.txt', 'h', 'a/one.txt'),"
                                     "('b/deep/three.txt', 'h', 'a/one.txt'), ('up.txt', 'h', '../outside/victim.txt'),"
                                     "('missing.txt', 'h', 'no/such.txt')");
  const ToolResult r = testsupport::Run(Quote(Tool()) + " -d " + Quote(d / "out") + " " + Quote(tar) + " </dev/null");
  // A link to a name this run did not write is no link (the engine's rule on every system).
  EXPECT_EQ(ReadFileString(d / "outside/victim.txt"), "victim");
  const Facts one = FactsOf(d / "out/a/one.txt"), two = FactsOf(d / "out/a/two.txt"),
              three = FactsOf(d / "out/b/deep/three.txt");
  ASSERT_TRUE(one.Exists && two.Exists && three.Exists) << r.Output;
  EXPECT_EQ(two.Index, one.Index) << "a link in the same folder";
  EXPECT_EQ(three.Index, one.Index) << "a link into another folder";
  EXPECT_EQ(one.Links, 3u);
  EXPECT_EQ(ReadFileString(d / "out/b/deep/three.txt"), "shared data");
  EXPECT_FALSE(FactsOf(d / "out/up.txt").Exists && FactsOf(d / "out/up.txt").Index == FactsOf(d / "outside/victim.txt").Index)
      << "never a link to a file outside";
  EXPECT_NE(FactsOf(d / "out/missing.txt").Index, one.Index);

  // The platform call: by handles, a plain name on each side, never through a link.
  TOwnedFd a(OpenFolderByPath(d / "out/a")), b(OpenFolderByPath(d / "out/b"));
  ASSERT_TRUE(a.Valid() && b.Valid());
  EXPECT_EQ(MakeHardLinkAt(a.Get(), "one.txt", b.Get(), "four.txt", false), 0);
  EXPECT_EQ(FactsOf(d / "out/b/four.txt").Index, one.Index);
  EXPECT_EQ(MakeHardLinkAt(a.Get(), "one.txt", b.Get(), "four.txt", false), EEXIST);
  EXPECT_EQ(MakeHardLinkAt(a.Get(), "two.txt", b.Get(), "four.txt", true), 0);
  EXPECT_EQ(MakeHardLinkAt(a.Get(), "..\\..\\outside\\victim.txt", b.Get(), "v.txt", false), EINVAL);
  EXPECT_EQ(MakeHardLinkAt(a.Get(), "one.txt", b.Get(), "..\\v.txt", false), EINVAL);
  EXPECT_NE(MakeHardLinkAt(a.Get(), "none.txt", b.Get(), "v.txt", false), 0);
  EXPECT_EQ(FactsOf(d / "out/a/one.txt").Links, 4u) << "four.txt was one of its names already";
}

}  // namespace
