// Output placement end to end: what an entry may replace, what it never writes through, what
// is left when it fails, links, and the failures that stop one entry but not the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AbOutput.h"
#include "AbTarTyp.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Builds small archives in temporary folders, mostly with Python's tarfile, extracts them, and
// then inspects the file system for what came out, what stayed as it was and what was left behind.
// Most tests run the command-line tool through a shell and judge its exit status and messages.
// Those that must act between entries or make a chosen write fail drive the tar class in this
// process through TarRun. The checks look at names themselves and do not follow links, since a
// link in the wrong place would otherwise pass for the file it leads to.
std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

// Args goes to the shell as it is, so callers quote paths and masks themselves. Standard input is
// empty, so a question from the tool cannot hang the test.
ToolResult Cli(const std::string& Args) { return Run(Quote(Tool()) + " " + Args + " </dev/null"); }

// Runs a Python script (fixtures the peers' own libraries write).
void Python(const TempDir& Dir, const std::string& Script) {
  // The script runs with Dir as its working folder, so the plain names it opens, such as a.tar,
  // land there.
  WriteFileString(Dir / "make.py", Script);
  RunOk("python3 " + Quote(Dir / "make.py"), Dir.Path());
}

bool IsLink(const std::string& P) {
  struct stat st;
  // lstat looks at the name itself; stat would follow the link and report its target. A missing
  // name gives false, just as a regular file does.
  return lstat(P.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True also for a link whose target is missing, so a refused link that was made after all cannot
// hide behind its dangling target.
bool Exists(const std::string& P) {
  struct stat st;
  return lstat(P.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& P) {
  char buf[4096];
  ssize_t n = readlink(P.c_str(), buf, sizeof buf);
  // readlink does not end the text with a zero byte, so its length must come from n. A name that
  // is missing or no link gives an empty string, which matches none of the targets expected here.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Two names with the same inode on one file system are hard links to one file. The struct starts
// zeroed, so a missing name gives 0.
ino_t InodeOf(const std::string& P) {
  struct stat st {};
  lstat(P.c_str(), &st);
  return st.st_ino;
}

// Every name below Root, hidden ones too (a temporary file left behind would show here).
std::vector<std::string> AllNames(const std::string& Root) {
  std::vector<std::string> r;
  // With -mindepth 1 the root's own "." is left out, so each line starts with "./", which
  // substr(2) below cuts off: "./c/y.txt" becomes "c/y.txt". Folders are listed as well as files.
  ToolResult t = Run("cd " + Quote(Root) + " && find . -mindepth 1 | sort");
  std::string line;
  for (char c : t.Output) {
    if (c != '\n') {
      line += c;
      continue;
    }
    r.push_back(line.substr(2));
    line.clear();
  }
  return r;
}

// A tar archive opened directly, extracting everything below Base.
struct TarRun {
  TAbTarArchive Archive;
  std::vector<std::string> Failures;  // "name: message"
  TarRun(const std::string& Path, const std::string& Base) : Archive(UTF8ToUnicode(Path), fmOpenRead | fmShareDenyNone) {
    // The handler keeps a pointer to this object, so a TarRun must stay where it was built. The
    // message is read inside the handler, while the failed item is still the last one.
    Archive.SetOnProcessItemFailure([this](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass, int32_t) {
      Failures.push_back(UnicodeToUTF8(Item->GetFileName()) + ": " + UnicodeToUTF8(Archive.GetLastItemErrorMessage()));
    });
    Archive.Load();
    Archive.SetBaseDirectory(UTF8ToUnicode(Base));
    Archive.SetExtractOptions({eoCreateDirs, eoRestorePath});
  }
};

// Put in front of the test scripts, which call add() for their entries. Only regular files get a
// size and data; links, FIFOs and devices are a header alone. The fixed time makes the entries
// independent of the clock.
const char* const TarHelpers = R"(
import io, tarfile
def add(t, name, data=b'', kind=tarfile.REGTYPE, link='', mode=0o644):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = mode; i.mtime = 1500000000
    i.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if i.size else None)
)";

}  // namespace

TEST(OutputPlacement, LinksPlantedDuringTheRunAreNeverWrittenThrough) {
  TempDir root;
  MakeDirs(root / "base");
  MakeDirs(root / "outside");
  WriteFileString(root / "outside/victim", "keep");
  // The order matters: c/w.txt comes before c/y.txt so that the run has already made the folder c
  // when the hook renames it, and after.txt shows that the run goes on to the end.
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    add(t, 'a/x.txt', b'x'); add(t, 'b.txt', b'new b'); add(t, 'c/w.txt', b'w'); add(t, 'c/y.txt', b'y'); add(t, 'after.txt', b'after')
)");
  TarRun run(root / "a.tar", root / "base");
  // Another process plants links where the next entries go: onto a file outside, and in place
  // of a folder.
  run.Archive.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem* Item, TAbProcessType, bool&) {
    const std::string n = UnicodeToUTF8(Item->GetFileName());
    if (n == "b.txt") {
      ASSERT_EQ(symlink((root / "outside/victim").c_str(), (root / "base/b.txt").c_str()), 0);
    }
    // From here the name base/c leads to the outside folder. If the path were looked up afresh for
    // c/y.txt, y.txt would appear beside victim, which the listing of the outside folder below
    // would show.
    if (n == "c/y.txt") {
      ASSERT_EQ(rename((root / "base/c").c_str(), (root / "base/c.old").c_str()), 0);
      ASSERT_EQ(symlink((root / "outside").c_str(), (root / "base/c").c_str()), 0);
    }
  });
  std::vector<std::string> unsafe;  // names refused as leading out
  run.Archive.SetOnUnsafeName([&](TObject*, TAbArchiveItem* Item) { unsafe.push_back(UnicodeToUTF8(Item->GetFileName())); });
  run.Archive.ExtractFiles(u"*");
  EXPECT_EQ(ReadFileString(root / "outside/victim"), "keep");
  EXPECT_EQ(AllNames(root / "outside"), std::vector<std::string>{"victim"});
  EXPECT_FALSE(IsLink(root / "base/b.txt")) << "the link itself is replaced";
  EXPECT_EQ(ReadFileString(root / "base/b.txt"), "new b");
  // The folder the run holds open is the one it made, wherever it was moved: still inside.
  EXPECT_TRUE(unsafe.empty());
  EXPECT_EQ(ReadFileString(root / "base/c.old/y.txt"), "y");
  EXPECT_EQ(ReadFileString(root / "base/after.txt"), "after");
}

TEST(OutputPlacement, ReplacingAFileNeverTouchesItsOtherNamesOrTheArchive) {
  TempDir root;
  MakeDirs(root / "base");
  MakeDirs(root / "outside");
  WriteFileString(root / "outside/victim", "keep");
  // h.txt and victim are now one inode with two names. Opening h.txt and overwriting it in place
  // would change victim too; only putting a new file under the name leaves victim alone.
  ASSERT_EQ(link((root / "outside/victim").c_str(), (root / "base/h.txt").c_str()), 0);
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('base/a.tar', 'w') as t:
    add(t, 'h.txt', b'new h'); add(t, 'a.tar', b'not the archive'); add(t, 'alias.tar', b'nor this')
    add(t, 'ok.txt', b'ok')
)");
  const std::string before = ReadFileString(root / "base/a.tar");
  // The alias shares the archive's inode but not its path, so comparing names alone would not
  // recognise it as the file being read.
  ASSERT_EQ(link((root / "base/a.tar").c_str(), (root / "base/alias.tar").c_str()), 0);
  ToolResult r = Cli("-o -d " + Quote(root / "base") + " " + Quote(root / "base/a.tar"));
  // Status 1 is for the refused entries; h.txt and ok.txt still come out of the same run.
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("archive being read"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFileString(root / "base/a.tar"), before);
  EXPECT_EQ(ReadFileString(root / "base/h.txt"), "new h");
  EXPECT_EQ(ReadFileString(root / "outside/victim"), "keep") << "the hard link's other name";
  EXPECT_EQ(ReadFileString(root / "base/ok.txt"), "ok");
  // The archive under another name (a hard link to it) is the archive too.
  EXPECT_EQ(ReadFileString(root / "base/alias.tar"), before);
}

TEST(OutputPlacement, AFailedEntryLeavesNothingAndKeepsTheFileItWasToReplace) {
  TempDir root;
  MakeDirs(root / "out");
  WriteFileString(root / "out/x.txt", "old x");
  WriteFileString(root / "src/x.txt", SampleText(20000));
  WriteFileString(root / "src/y.txt", "y");
  RunOk("cd " + Quote(root / "src") + " && zip -q ../a.zip x.txt y.txt && tar cf ../a.tar x.txt y.txt");
  // Damage x.txt's deflated data in the ZIP (the CRC then fails) and cut the tar inside x.txt.
  std::vector<uint8_t> zip = ReadFileBytes(root / "a.zip");
  // The local header takes 30 bytes and the name x.txt takes 5, so offset 235 lies past both, in
  // the first entry's data. An extra field in the header would only move the spot nearer to the
  // start of that data.
  zip[30 + 5 + 200] ^= 0x55;
  WriteFileBytes(root / "bad.zip", zip.data(), zip.size());
  std::string tar = ReadFileString(root / "a.tar");
  // One 512-byte header block and 10000 bytes of data remain, so y.txt is lost with the rest of
  // the archive.
  WriteFileString(root / "cut.tar", tar.substr(0, 512 + 10000));
  for (const char* archive : {"bad.zip", "cut.tar"}) {
    SCOPED_TRACE(archive);
    ToolResult r = Cli("-o -d " + Quote(root / "out") + " " + Quote(root / archive));
    EXPECT_NE(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFileString(root / "out/x.txt"), "old x");
    // y.txt may or may not be there: it is whole in bad.zip but gone from cut.tar. Any other name
    // would be a leftover of the failed entry.
    for (const std::string& n : AllNames(root / "out")) EXPECT_TRUE(n == "x.txt" || n == "y.txt") << n;
  }
}

TEST(OutputPlacement, EveryFailedWriteFailsItsEntryAndLeavesNothing) {
  TempDir root;
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w') as t:
    add(t, 'one.txt', b'1' * 100000); add(t, 'd/two.txt', b'2' * 70000); add(t, 'three.txt', b'3')
)");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"one.txt", std::string(100000, '1')}, {"d/two.txt", std::string(70000, '2')}, {"three.txt", "3"}};
  bool clean = false;
  // Each round fails one write further on, from the first. Once k is larger than the number of
  // writes a run makes, nothing fails, and that clean round ends the loop. The bound of 200 only
  // stops a run that never becomes clean.
  for (int64_t k = 1; k < 200 && !clean; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " fails");
    TempDir out;
    TarRun run(root / "a.tar", out.Path());
    // Set after the archive is loaded and cleared before the checks, so the failure is in force
    // only during the extraction.
    AbTestFailOutputWrite(k);
    run.Archive.ExtractFiles(u"*");
    AbTestFailOutputWrite(0);
    clean = run.Failures.empty();
    EXPECT_LE(run.Failures.size(), 1u);
    for (const std::string& f : run.Failures) EXPECT_NE(f.find("No space left on device"), std::string::npos) << f;
    for (const auto& [name, data] : want) {
      // rfind with position 0 tests whether the failure starts with this name. The colon that
      // TarRun puts after the name makes it match the whole name and not just a beginning of it.
      const bool failed = !run.Failures.empty() && run.Failures[0].rfind(name + ":", 0) == 0;
      if (failed) {
        EXPECT_FALSE(Exists(out / name)) << name;
      } else {
        EXPECT_EQ(ReadFileString(out / name), data) << name;
      }
    }
    // Files still being written can carry a hidden name with .rzd in it; one left behind would
    // pass the checks by entry name above.
    for (const std::string& n : AllNames(out.Path())) EXPECT_EQ(n.find(".rzd"), std::string::npos) << n;
  }
  EXPECT_TRUE(clean) << "some write count lets every entry through";
}

TEST(OutputPlacement, AnEntryThatCannotBePlacedFailsAloneAndTheToolSaysWhy) {
  TempDir root;
  // One entry for each way to fail: f is a file and cannot hold under.txt; a name of 304 bytes is
  // over Linux's limit of 255 for one name; and 2100 times "d/" plus deep.txt is 4208 bytes, over
  // the limit of 4096 for a path, though each part alone is short.
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    add(t, 'f', b'a file'); add(t, 'f/under.txt', b'x'); add(t, 'n' * 300 + '.txt', b'long')
    add(t, 'd/' * 2100 + 'deep.txt', b'deeper than a path may be')
    add(t, 'after.txt', b'after')
)");
  ToolResult r = Cli("-d " + Quote(root / "out") + " " + Quote(root / "a.tar"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("Not a directory"), std::string::npos) << r.Output;
  const size_t tooLong = r.Output.find("File name too long");
  ASSERT_NE(tooLong, std::string::npos) << r.Output;
  // Searching from one past the first match demands a second message, so the long name and the
  // deep path must both be reported.
  EXPECT_NE(r.Output.find("File name too long", tooLong + 1), std::string::npos) << "the deep path too\n" << r.Output;
  // Each "d" could be made by itself, so creating folders one by one before noticing the length
  // would leave a tree here.
  EXPECT_FALSE(Exists(root / "out/d")) << "nothing is made for a path that fails";
  EXPECT_EQ(ReadFileString(root / "out/f"), "a file");
  EXPECT_EQ(ReadFileString(root / "out/after.txt"), "after");
}

TEST(OutputPlacement, AnUnwritableFolderFailsItsEntriesOnly) {
  if (geteuid() == 0 && !HaveTool("setpriv")) GTEST_SKIP() << "root without setpriv: cannot test an unwritable folder";
  TempDir root;
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w') as t:
    add(t, 'ro/inside.txt', b'x'); add(t, 'after.txt', b'after')
)");
  MakeDirs(root / "out/ro");
  // Only ro is closed to writing. The other modes let another user enter the temporary folder,
  // read the archive and create after.txt in out, so that ro is the one thing that can fail.
  RunOk("chmod 555 " + Quote(root / "out/ro") + " && chmod 777 " + Quote(root / "out") + " && chmod 755 " +
        Quote(root.Path()) + " && chmod 644 " + Quote(root / "a.tar"));
  // CI runs as root, whom modes do not stop: the tool runs as nobody.
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ToolResult r = testsupport::Run(as + Quote(Tool()) + " -d " + Quote(root / "out") + " " + Quote(root / "a.tar") + " </dev/null");
  // A failure whose output does not name the tool is taken as setpriv's own, for instance where a
  // container forbids changing the user; that says nothing about extraction.
  if (r.Output.find("ruzudozi") == std::string::npos && r.Status != 0) GTEST_SKIP() << "cannot run as nobody: " << r.Output;
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("Permission denied"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFileString(root / "out/after.txt"), "after");
  EXPECT_FALSE(Exists(root / "out/ro/inside.txt"));
}

TEST(OutputPlacement, TarHardLinksAreLinksAndCopiesHaveABudget) {
  TempDir root;
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w') as t:
    add(t, 'big.bin', b'B' * 1000000)
    for i in range(3): add(t, 'link%d' % i, kind=tarfile.LNKTYPE, link='big.bin')
)");
  TempDir all;
  ToolResult r = Cli("-q -d " + Quote(all.Path()) + " " + Quote(root / "a.tar"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  // Equal inodes prove real links; three copies with the same bytes would fail here.
  for (const char* n : {"link0", "link1", "link2"}) EXPECT_EQ(InodeOf(all / n), InodeOf(all / "big.bin")) << n;

  // Without their target in the run, links copy its data, but no more than the archive holds.
  TempDir some;
  // The quotes keep the shell from expanding the mask, so the tool matches it. big.bin is not
  // selected, so link0 has nothing in the folder to link to. Its copy takes 1000000 bytes of an
  // archive only slightly larger, and a second copy would go over that.
  r = Cli("-d " + Quote(some.Path()) + " " + Quote(root / "a.tar") + " 'link*'");
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_EQ(ReadFileString(some / "link0"), std::string(1000000, 'B'));
  EXPECT_FALSE(Exists(some / "link1"));
  EXPECT_NE(r.Output.find("hard link not extracted"), std::string::npos) << r.Output;
}

// A hard link names an earlier entry; one whose name no earlier entry has is a loss to report,
// not an empty file (GNU tar fails it too). A link to an empty file that is masked out stays an
// empty file, and so does a link with data of its own.
TEST(OutputPlacement, TarHardLinksToNoEarlierEntryFail) {
  TempDir root;
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w') as t:
    add(t, 'empty.txt', b'')
    add(t, 'a.txt', b'hello')
    add(t, 'to-missing', kind=tarfile.LNKTYPE, link='missing')
    add(t, 'to-outside', kind=tarfile.LNKTYPE, link='../outside/x')
    add(t, 'to-later', kind=tarfile.LNKTYPE, link='later.txt')
    add(t, 'later.txt', b'later')
    add(t, 'to-empty', kind=tarfile.LNKTYPE, link='empty.txt')
    add(t, 'to-a', kind=tarfile.LNKTYPE, link='a.txt')
)");
  for (const char* paged : {"", "RUZUDOZI_TEST_PAGED=1 "}) {
    SCOPED_TRACE(*paged ? "paged" : "streamed");
    TempDir out;
    // The masks leave out empty.txt and a.txt, so to-empty and to-a must get their content from
    // entries that are not extracted. later.txt is selected, yet to-later still fails, because its
    // target comes after it in the archive.
    ToolResult r = testsupport::Run(std::string(paged) + Quote(Tool()) + " -d " + Quote(out.Path()) + " " +
                                    Quote(root / "a.tar") + " 'to-*' later.txt </dev/null");
    EXPECT_EQ(r.Status, 1) << r.Output;
    for (const char* n : {"to-missing", "to-outside", "to-later"}) {
      EXPECT_FALSE(Exists(out / n)) << n;
      EXPECT_NE(r.Output.find(std::string(n) + ": hard link not extracted: no earlier entry is named"), std::string::npos)
          << n << "\n" << r.Output;
    }
    EXPECT_FALSE(Exists(root / "outside"));
    EXPECT_EQ(ReadFileString(out / "to-empty"), "");
    EXPECT_EQ(ReadFileString(out / "to-a"), "hello");
    EXPECT_EQ(ReadFileString(out / "later.txt"), "later");
  }
}

TEST(OutputPlacement, SymbolicLinksInsideAreMadeAtTheEndAndTheOthersRefused) {
  TempDir root;
  // For pair, the text sub/b/.. looks like the folder sub. But sub/b is itself a link to the
  // output folder, so following it and then going up one level ends above that folder. The ZIP
  // entries are marked as links by Unix mode 0o120777 in the upper 16 bits, and their data is the
  // target.
  Python(root, std::string(TarHelpers) + R"(
S = tarfile.SYMTYPE
with tarfile.open('a.tar', 'w') as t:
    add(t, 'd/t.txt', b'target')
    add(t, 'd/in', kind=S, link='t.txt')
    add(t, 'up', kind=S, link='../x')
    add(t, 'abs', kind=S, link='/etc/passwd')
    add(t, 'sub/b', kind=S, link='..')
    add(t, 'pair', kind=S, link='sub/b/..')     # each inside alone, outside together
    add(t, 'via', kind=S, link='d')
    add(t, 'via/z.txt', b'z')                    # never written through the link the archive made
    add(t, 'after.txt', b'after')
import zipfile
with zipfile.ZipFile('a.zip', 'w') as z:
    z.writestr('t.txt', 'zip target')
    for name, target in (('zin', 't.txt'), ('zout', '../../etc')):
        i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = 0o120777 << 16
        z.writestr(i, target)
)");
  TempDir out;
  ToolResult r = Cli("-d " + Quote(out.Path()) + " " + Quote(root / "a.tar"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_EQ(LinkTarget(out / "d/in"), "t.txt");
  EXPECT_EQ(ReadFileString(out / "d/in"), "target");
  EXPECT_EQ(LinkTarget(out / "sub/b"), "..");
  for (const char* n : {"up", "abs", "pair"}) {
    EXPECT_FALSE(Exists(out / n)) << n;
    EXPECT_NE(r.Output.find(std::string(n) + ": the link leads outside"), std::string::npos) << n << "\n" << r.Output;
  }
  // Links wait until the end, so via/z.txt has by then made a real folder named via, and the link
  // of that name does not replace it.
  EXPECT_FALSE(IsLink(out / "via"));
  EXPECT_EQ(ReadFileString(out / "via/z.txt"), "z");
  EXPECT_FALSE(Exists(out / "d/z.txt"));
  EXPECT_EQ(ReadFileString(out / "after.txt"), "after");

  TempDir exact;
  // With --links=all the stored targets are kept as they are, even those leading outside, so the
  // link texts are compared and not what they lead to.
  r = Cli("--links=all -q -d " + Quote(exact.Path()) + " " + Quote(root / "a.tar"));
  EXPECT_EQ(LinkTarget(exact / "up"), "../x");
  EXPECT_EQ(LinkTarget(exact / "abs"), "/etc/passwd");
  EXPECT_EQ(LinkTarget(exact / "pair"), "sub/b/..");

  TempDir zout;
  r = Cli("-d " + Quote(zout.Path()) + " " + Quote(root / "a.zip"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_EQ(LinkTarget(zout / "zin"), "t.txt");
  EXPECT_FALSE(Exists(zout / "zout"));
}

// A symbolic link gets its own stored time, set on the link and never through it (GNU tar and
// bsdtar do the same), in each format that stores links: tar, ZIP, and those read through
// libarchive. The target keeps its own time, and so does a file outside that a link leads to.
TEST(OutputPlacement, SymbolicLinksGetTheirStoredTime) {
  TempDir root;
  const std::string s = root / "src";
  MakeDirs(s);
  WriteFileString(s + "/t.txt", "target");
  WriteFileString(root / "victim", "outside");
  // touch follows links unless given -h, so the links' own time is set separately. Three different
  // years make it visible if a link's time lands on its target or the other way round.
  RunOk("cd " + Quote(s) + " && ln -s t.txt in && ln -s " + Quote(root / "victim") + " esc && " +
        "touch -d '2002-03-04 05:06:07 UTC' t.txt && touch -h -d '2001-02-03 04:05:06 UTC' in esc && " +
        "touch -d '2003-01-01 00:00:00 UTC' ../victim");
  struct Row {
    const char* Program;
    const char* Archive;
    const char* Make;  // in the source folder
  } rows[] = {
      {"tar", "a.tar", "tar -cf ../a.tar t.txt in esc"},
      {"zip", "a.zip", "zip -q -y ../a.zip t.txt in esc"},
      {"7zz", "a.7z", "7zz a -bd -snl ../a.7z t.txt in esc >/dev/null"},
  };
  struct stat st;
  ASSERT_EQ(stat((root / "victim").c_str(), &st), 0);
  // Taken before any extraction, as the value that must hold after each format's run.
  const time_t victim = st.st_mtime;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Make);
    if (!HaveTool(r.Program)) continue;
    RunOk("cd " + Quote(s) + " && " + r.Make);
    TempDir out;
    // esc has an absolute target outside the output folder, so it is only made with --links=all.
    ToolResult res = Cli("--links=all -q -d " + Quote(out.Path()) + " " + Quote(root / r.Archive));
    EXPECT_EQ(res.Status, 0) << res.Output;
    for (const char* link : {"in", "esc"}) {
      ASSERT_TRUE(IsLink(out / link)) << link;
      ASSERT_EQ(lstat((out / link).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 981173106) << link;  // 2001-02-03 04:05:06 UTC
    }
    ASSERT_EQ(lstat((out / "t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1015218367);  // 2002-03-04 05:06:07 UTC
    ASSERT_EQ(stat((root / "victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, victim);
  }
}

TEST(OutputPlacement, DevicesAndFifosAreSkippedNeverEmptyFiles) {
  TempDir root;
  Python(root, std::string(TarHelpers) + R"(
with tarfile.open('a.tar', 'w') as t:
    add(t, 'fifo', kind=tarfile.FIFOTYPE); add(t, 'null', kind=tarfile.CHRTYPE); add(t, 'ok.txt', b'ok')
)");
  TempDir out;
  ToolResult r = Cli("-d " + Quote(out.Path()) + " " + Quote(root / "a.tar"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  // The exact list catches both a special file that was made and an empty regular file put in its
  // place.
  EXPECT_EQ(AllNames(out.Path()), std::vector<std::string>{"ok.txt"});
  EXPECT_NE(r.Output.find("fifo: a device or FIFO is not extracted"), std::string::npos) << r.Output;
}

TEST(OutputPlacement, ASignalLeavesNothingUnfinishedAndEndsTheToolByThatSignal) {
  TempDir root;
  // bzip2 on one thread is slow enough to decode that the signal comes in the middle of the entry.
  RunOk("head -c 60000000 /dev/urandom | base64 | lbzip2 -1 > " + Quote(root / "big.txt.bz2"));
  const struct {
    const char* Name;
    int Number;
  } signals[] = {{"TERM", 15}, {"HUP", 1}};  // a shell's background job ignores SIGINT
  // Also where files cannot be anonymous and have a hidden name until they are whole.
  for (const char* env : {"", "RUZUDOZI_TEST_NO_ANONYMOUS_FILES=1 "})
  for (const auto& sig : signals) {
    SCOPED_TRACE(std::string(env) + sig.Name);
    TempDir out;
    // The tool runs in the background so that $! is its process id. wait then reports 128 plus the
    // signal's number for a process ended by a signal: 143 for TERM and 129 for HUP.
    ToolResult r = testsupport::Run(std::string(env) + Quote(Tool()) + " -j 1 -q -d " + Quote(out.Path()) + " " +
                                    Quote(root / "big.txt.bz2") + " </dev/null & pid=$!; sleep 0.5; kill -" + sig.Name + " $pid; wait $pid; echo status=$?");
    EXPECT_NE(r.Output.find("status=" + std::to_string(128 + sig.Number)), std::string::npos) << r.Output;
    // The message is evaluated only when the check fails, so the list has a first name by then.
    EXPECT_TRUE(AllNames(out.Path()).empty()) << AllNames(out.Path())[0];
  }
}
