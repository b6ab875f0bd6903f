// Tar entries read ahead and their files written on workers: every run on several threads gives
// exactly what one thread gives, for plain and compressed tars read once as the tool reads them:
// the same files, the same events in the same order, the same state after an abort, a failed
// write or damage. The tool (which writes ahead above one thread) says and leaves the same for
// -j 1 and -j 8 on the same archives, also when interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbOutput.h"
#include "AbTarTyp.h"
#include "AbUnzper.h"
#include "CliSetup.h"
#include "OneAndMany.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct TRunOptions {
  int32_t Threads = 1;
  int AbortAtEvent = 0;     ///< the n-th progress event (either kind) answers Abort
  int64_t FailWrite = 0;    ///< the n-th output write fails as on a full disk
  bool KeepAsked = false;   ///< answer overwrite questions with no for names holding "keep"
  bool Refuse = false;      ///< the confirm event refuses entries whose name holds "skip"
};

/// Extracts Archive below Out as the tool does: read once, forward.
TOutcome Extract(const std::string& Archive, const std::string& Out, const TRunOptions& O) {
  TOutcome r;
  fs::create_directories(Out);
  TAbUnZipper z;
  int progress = 0;
  auto abortHere = [&] { return O.AbortAtEvent > 0 && ++progress == O.AbortAtEvent; };
  z.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem* Item, TAbProcessType, bool& Confirm) {
    const std::string name = UnicodeToUTF8(Item->GetFileName());
    r.Events.push_back("confirm " + name);
    if (O.Refuse && name.find("skip") != std::string::npos) Confirm = false;
  });
  z.SetOnArchiveItemProgress([&](TObject*, TAbArchiveItem* Item, uint8_t P, bool& Abort) {
    r.Events.push_back("item " + UnicodeToUTF8(Item->GetFileName()) + " " + std::to_string(P));
    Abort = abortHere();
  });
  // Through a decoder the percent is where the decoder stands in its input, and a decoder with
  // threads of its own runs ahead of the reading with or without entries read ahead: there only
  // the events themselves count.
  const bool plain = Archive.size() > 4 && Archive.compare(Archive.size() - 4, 4, ".tar") == 0;
  z.SetOnArchiveProgress([&](TObject*, uint8_t P, bool& Abort) {
    r.Events.push_back(plain ? "archive " + std::to_string(P) : std::string("archive"));
    Abort = abortHere();
  });
  z.SetOnProcessItemFailure([&](TObject* Sender, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass C, int32_t Code) {
    auto* a = dynamic_cast<TAbArchive*>(Sender);
    r.Events.push_back("failure " + UnicodeToUTF8(Item->GetFileName()) + " " + std::to_string(C) + " " +
                       std::to_string(Code) + " " + (a ? UnicodeToUTF8(a->GetLastItemErrorMessage()) : ""));
  });
  z.SetOnConfirmOverwrite([&](UnicodeString& Name, bool& Confirm) {
    r.Events.push_back("overwrite " + fs::relative(UnicodeToUTF8(Name), Out).string());
    Confirm = !(O.KeepAsked && UnicodeToUTF8(Name).find("keep") != std::string::npos);
  });
  try {
    TCliSettings settings;
    settings.Archive = UTF8ToUnicode(Archive);
    settings.BaseDirectory = UTF8ToUnicode(Out);
    settings.ReadOnce = true;
    settings.Threads = O.Threads;
    const TCliOpened opened = ConfigureExtractor(z, settings);
    auto* tar = dynamic_cast<TAbTarArchive*>(z.GetArchive());
    if (!tar) throw Exception(U("not a tar"));
    tar->SetWriteAhead(true);
    if (opened.Damaged) r.Events.push_back("damaged " + UnicodeToUTF8(ExceptionMessage(opened.Damage)));
#ifdef RUZUDOZI_TEST_HOOKS
    AbTestFailOutputWrite(O.FailWrite);
#endif
    z.ExtractFiles(u"*");
    r.Ended = "ok";
  } catch (const Exception& e) {
    r.Ended = "raised " + UnicodeToUTF8(e.Message);
  }
#ifdef RUZUDOZI_TEST_HOOKS
  AbTestFailOutputWrite(0);
#endif
  r.Tree = TreeOf(Out);
  return r;
}

/// Runs Archive on one thread and on eight with the same options and compares.
TOutcome ExpectOneAndEightAgree(const std::string& Archive, TRunOptions O = {}, const std::string& Prepare = {}) {
  TempDir out;
  if (!Prepare.empty()) {
    RunOk(Prepare, out.Path());
  }
  O.Threads = 1;
  const TOutcome one = Extract(Archive, out / "1", O);
  O.Threads = 8;
  const TOutcome many = Extract(Archive, out / "8", O);
  ExpectSame(one, many);
  return one;
}

/// The archives of the suite, made by the tools users have, with damage where a name says.
class TarAhead : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new TempDir();
    const TempDir& d = *Dir;
    const std::string src = d / "src";
    // Many small files in many folders, some on the edge of being read ahead (256 KiB), some
    // well past it, empty ones, modes, hard links and symbolic links among them.
    for (int i = 0; i < 400; ++i)
      WriteFileString(src + "/d" + std::to_string(i % 23) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt",
                      SampleText(static_cast<size_t>(i * 131 % 9000), static_cast<uint32_t>(i)));
    WriteFileString(src + "/edge/just.bin", SampleText(256 * 1024, 3));
    WriteFileString(src + "/edge/over.bin", SampleText(256 * 1024 + 1, 4));
    WriteFileString(src + "/edge/big.bin", SampleText(3 << 20, 5));
    WriteFileString(src + "/edge/empty", "");
    WriteFileString(src + "/modes/run.sh", "#!/bin/sh\n");
    chmod((src + "/modes/run.sh").c_str(), 0755);
    WriteFileString(src + "/modes/private", "mine");
    chmod((src + "/modes/private").c_str(), 0600);
    RunOk("ln " + Quote(src + "/d1/e1/f1.txt") + " " + Quote(src + "/hard1") + " && ln " + Quote(src + "/edge/big.bin") +
          " " + Quote(src + "/hardbig") + " && ln -s d2/e2/f2.txt " + Quote(src + "/soft") + " && mkfifo " +
          Quote(src + "/fifo"));
    RunOk("find " + Quote(src) + " -exec touch -h -d '2020-01-02 03:04:06' {} +");
    const std::string in = "cd " + Quote(src) + " && ";
    RunOk(in + "tar --format=gnu --sort=name -cf ../gnu.tar .");
    RunOk(in + "tar --format=posix --sort=name -cf ../pax.tar .");
    RunOk(in + "bsdtar -cf ../bsd.tar .");
    RunOk("cd " + Quote(d.Path()) + " && gzip -kc gnu.tar > gnu.tar.gz && bzip2 -kc gnu.tar > gnu.tar.bz2 && xz -kc gnu.tar > "
          "gnu.tar.xz && zstd -qc gnu.tar > gnu.tar.zst");
    // Damage: a header's checksum in the middle (the entries before it come out, then the
    // run fails), and a cut inside an entry's data.
    std::vector<uint8_t> t = ReadFileBytes(d / "gnu.tar");
    const std::string bytes(t.begin(), t.end());
    const size_t f200 = bytes.find("./d16/e0/f200.txt");
    ASSERT_NE(f200, std::string::npos);
    t[f200 + 148] ^= 0x01;
    WriteFileBytes(d / "badsum.tar", t.data(), t.size());
    const size_t cut = bytes.find("./d9/e1/f101.txt");
    ASSERT_NE(cut, std::string::npos);
    WriteFileBytes(d / "cut.tar", t.data(), cut + 512 + 100);
    RunOk("cd " + Quote(d.Path()) + " && gzip -kc badsum.tar > badsum.tar.gz && head -c 300000 gnu.tar.gz > cut.tar.gz");
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  static TempDir* Dir;
};
TempDir* TarAhead::Dir = nullptr;

TEST_F(TarAhead, EveryArchiveGivesTheFilesAndEventsOfOneThread) {
  for (const char* archive : {"gnu.tar", "pax.tar", "bsd.tar", "gnu.tar.gz", "gnu.tar.bz2", "gnu.tar.xz", "gnu.tar.zst",
                              "badsum.tar", "cut.tar", "badsum.tar.gz", "cut.tar.gz"}) {
    SCOPED_TRACE(archive);
    TOutcome one = ExpectOneAndEightAgree(*Dir / archive);
    EXPECT_GT(one.Tree.size(), 100u);
    if (std::string(archive).find("gnu.tar") == 0) {
      EXPECT_EQ(one.Ended, "ok");
      EXPECT_TRUE(one.Tree.count("edge/big.bin"));
      EXPECT_NE(one.Tree["hard1"].find(" linked "), std::string::npos) << "a hard link to a file written ahead";
    }
  }
}

TEST_F(TarAhead, FilesLinksAndFoldersOfOneNameComeOutAsOnOneThread) {
  // A name that an earlier entry takes (a file, a hard link, a symbolic link, a FIFO) where
  // later entries need a folder, the other way round, and names that come twice: nothing is
  // made ahead of the earlier entry's turn.
  TempDir root;
  RunOk("cd " + Quote(root.Path()) + R"( && python3 -c "
import io, tarfile
def add(t, name, data=b'', kind=tarfile.REGTYPE, link=''):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data) if kind == tarfile.REGTYPE else 0
    i.mtime = 1600000000; i.mode = 0o644
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
with tarfile.open('a.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    for i in range(40): add(t, 'pad/p%d.txt' % i, b'x' * (i * 50))
    add(t, 'a/b', b'file first')
    for i in range(20): add(t, 'a/b/c%d.txt' % i, b'below a file')
    for i in range(20): add(t, 'x/y/z%d.txt' % i, b'folder first')
    add(t, 'x/y', b'a file where a folder is')
    add(t, 'h', kind=tarfile.LNKTYPE, link='pad/p3.txt')
    for i in range(5): add(t, 'h/under%d' % i, b'below a hard link')
    add(t, 's', kind=tarfile.SYMTYPE, link='pad')
    for i in range(5): add(t, 's/under%d' % i, b'below a symbolic link')
    add(t, 'f', kind=tarfile.FIFOTYPE)
    for i in range(5): add(t, 'f/under%d' % i, b'below a fifo')
    for r in range(3):
        for i in range(10): add(t, 'twice/t%d.txt' % i, b'round %d' % r)
    add(t, 'lh', kind=tarfile.LNKTYPE, link='twice/t4.txt')
    # Names that a turn takes after a later file was written ahead for them.
    add(t, 'late/hard', kind=tarfile.LNKTYPE, link='pad/p5.txt')
    add(t, 'late/dir', kind=tarfile.DIRTYPE)
    add(t, 'late/hard', b'a file where a hard link is')
    add(t, 'late/dir', b'a file where a folder is')
    add(t, 'last.txt', b'last')
")");
  TOutcome one = ExpectOneAndEightAgree(root / "a.tar");
  EXPECT_EQ(one.Tree.count("a/b/c0.txt"), 0u);
  EXPECT_NE(one.Tree["twice/t4.txt"].find("round 2"), std::string::npos);
  EXPECT_NE(one.Tree["lh"].find("round 2"), std::string::npos);
}

TEST_F(TarAhead, AWriteThatFailsOnAWorkerFailsItsEntryInTurn) {
  // A file size limit fails the writes past it on whichever thread writes (EFBIG), as a full
  // disk does: the same entries fail in the same order, and nothing of them is left.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  for (rlim_t limit : {rlim_t{1}, rlim_t{3000}, rlim_t{300000}}) {
    for (const char* archive : {"gnu.tar", "gnu.tar.gz"}) {
      SCOPED_TRACE(std::string(archive) + ", files up to " + std::to_string(limit) + " bytes");
      TempDir out;
      TRunOptions o;
      struct rlimit rl = saved;
      rl.rlim_cur = limit;
      setrlimit(RLIMIT_FSIZE, &rl);
      const TOutcome one = Extract(*Dir / archive, out / "1", o);
      o.Threads = 8;
      const TOutcome many = Extract(*Dir / archive, out / "8", o);
      setrlimit(RLIMIT_FSIZE, &saved);
      ExpectSame(one, many);
      EXPECT_TRUE(std::any_of(many.Events.begin(), many.Events.end(), [](const std::string& e) {
        return e.rfind("failure", 0) == 0 && e.find(" " + std::to_string(EFBIG) + " ") != std::string::npos;
      }));
      for (const auto& [name, value] : many.Tree)
        if (S_ISREG(static_cast<mode_t>(std::stoul(value)))) {
          EXPECT_LE(fs::file_size(out / ("8/" + name)), limit) << name;
        }
    }
  }
  sigaction(SIGXFSZ, &old, nullptr);
}

#ifdef RUZUDOZI_TEST_HOOKS
TEST_F(TarAhead, AFullDiskAtAnyWriteLeavesWhatOneThreadLeaves) {
  const int writes = 420;  // about the files of the archive
  for (const char* archive : {"gnu.tar", "gnu.tar.bz2"})
    for (int64_t k = 1; k < writes + 20; k += k < 30 ? 1 : 23) {
      SCOPED_TRACE(std::string(archive) + ", write " + std::to_string(k) + " fails");
      TRunOptions o;
      o.FailWrite = k;
      ExpectOneAndEightAgree(*Dir / archive, o);
    }
}
#endif

TEST_F(TarAhead, AnAbortAtAnyEventLeavesWhatOneThreadLeaves) {
  for (const char* archive : {"gnu.tar", "gnu.tar.gz"}) {
    TempDir count;
    const std::vector<std::string> all = Extract(*Dir / archive, count / "all", {}).Events;
    const auto events = std::count_if(all.begin(), all.end(), [](const std::string& e) {
      return e.rfind("item", 0) == 0 || e.rfind("archive", 0) == 0;
    });
    ASSERT_GT(events, 100);
    // Every progress event early on, then a spread over the rest; the last (the archive's
    // 100) comes after the loop and cannot abort.
    for (int k = 1; k + 1 < static_cast<int>(events); k += k < 40 ? 1 : 29) {
      SCOPED_TRACE(std::string(archive) + ", abort at event " + std::to_string(k));
      TRunOptions o;
      o.AbortAtEvent = k;
      TOutcome one = ExpectOneAndEightAgree(*Dir / archive, o);
      // A compressed tar's first event is the load's, after which nothing is left to abort.
      if (k > 1) {
        EXPECT_NE(one.Ended, "ok");
      }
    }
  }
}

TEST_F(TarAhead, QuestionsAndRefusalsComeInTurn) {
  // Files already there: the question comes at the entry's turn and a no keeps the old file;
  // entries the confirm event refuses leave nothing, though they were written ahead.
  TempDir root;
  const std::string src = root / "src";
  for (int i = 0; i < 90; ++i)
    WriteFileString(src + "/n" + std::to_string(i) + (i % 7 == 0 ? "keep" : i % 5 == 0 ? "skip" : "") + ".txt",
                    SampleText(2000, static_cast<uint32_t>(i)));
  RunOk("cd " + Quote(src) + " && tar -cf ../a.tar *");
  std::string prepare = "mkdir -p 1 8";
  for (int i = 0; i < 90; i += 3) {
    const std::string n = "n" + std::to_string(i) + (i % 7 == 0 ? "keep" : i % 5 == 0 ? "skip" : "") + ".txt";
    prepare += " && echo old > 1/" + n + " && echo old > 8/" + n;
  }
  TRunOptions o;
  o.KeepAsked = true;
  o.Refuse = true;
  TOutcome one = ExpectOneAndEightAgree(root / "a.tar", o, prepare);
  EXPECT_NE(one.Tree["n0keep.txt"].find("old"), std::string::npos);
  EXPECT_EQ(one.Tree.count("n5skip.txt"), 0u);
  EXPECT_EQ(one.Tree.count("n1.txt"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The tool: -j 1 and -j 8 say the same, end the same and write the same.


TEST_F(TarAhead, TheToolSaysAndWritesTheSameOnOneThreadAndOnEight) {
  for (const char* archive : {"gnu.tar", "gnu.tar.gz", "gnu.tar.zst", "badsum.tar", "cut.tar", "cut.tar.gz"}) {
    SCOPED_TRACE(archive);
    TempDir out;
    const std::string o1 = out / "1", o8 = out / "8";
    const std::string a = Quote(*Dir / archive);
    ToolResult one = testsupport::Run(Quote(CliTool()) + " -j 1 -d " + Quote(o1) + " " + a + " </dev/null 2>&1");
    ToolResult many = testsupport::Run(Quote(CliTool()) + " -j 8 -d " + Quote(o8) + " " + a + " </dev/null 2>&1");
    EXPECT_EQ(one.Status, many.Status);
    auto strip = [](std::string S, const std::string& Dir) {
      for (size_t p; (p = S.find(Dir)) != std::string::npos;) S.replace(p, Dir.size(), "<out>");
      return S;
    };
    EXPECT_EQ(strip(one.Output, o1), strip(many.Output, o8));
    EXPECT_TRUE(TreeOf(o1) == TreeOf(o8)) << "the files differ";
  }
}

TEST_F(TarAhead, AnInterruptLeavesNoFolderMadeAheadOfItsTurn) {
  // Each file in a folder of its own, no folder entries: workers make folders well ahead.
  TempDir root;
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    names.push_back("d" + std::to_string(i) + "/f" + std::to_string(i) + ".txt");
    WriteFileString(root / ("src/" + names.back()), SampleText(20000, static_cast<uint32_t>(i)));
  }
  std::string list;
  for (const std::string& n : names) list += n + "\n";
  WriteFileString(root / "list", list);
  RunOk("cd " + Quote(root / "src") + " && tar --no-recursion -cf - -T ../list | bzip2 -1 > ../a.tar.bz2");
  InterruptRuns(root / "a.tar.bz2", {20, 80, 200}, [&](const std::string& Out) { ExpectFoldersOfAPrefixOnly(Out, names); });
}

TEST_F(TarAhead, AnInterruptInTheMiddleLeavesOnlyWholeFiles) {
  TempDir root;
  const std::string src = root / "src";
  for (int i = 0; i < 3000; ++i)
    WriteFileString(src + "/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt", SampleText(20000, static_cast<uint32_t>(i)));
  RunOk("cd " + Quote(src) + " && tar -cf - . | bzip2 -1 > ../a.tar.bz2");
  InterruptRuns(root / "a.tar.bz2", {20, 80, 200}, [&](const std::string& Out) {
    for (const auto& e : fs::recursive_directory_iterator(Out)) {
      const std::string rel = fs::relative(e.path(), Out).string();
      if (e.is_regular_file()) {
        EXPECT_TRUE(ReadFileString(e.path()) == ReadFileString(src + "/" + rel)) << rel << " is not whole";
      }
    }
  });
}

}  // namespace
