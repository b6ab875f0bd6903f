// ZIP entries decoded on workers: every run on several threads gives exactly what one thread
// gives: the same files, the same events in the same order, the same state after an abort, a
// failed write or a damaged entry. The tool's messages and status are the same for -j 1 and -j 8.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbOutput.h"
#include "AbPPMdH.h"
#include "AbUtils.h"
#include "AbUnzper.h"
#include "AbWorkers.h"
#include "AbZipTyp.h"
#include "OneAndMany.h"
#include "OutputFiles.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct TRunOptions {
  int32_t Threads = 1;
  std::string Password;         ///< set before the run
  std::string Asked;            ///< the answer to a password request
  int AbortAtEvent = 0;         ///< the n-th progress event (either kind) answers Abort
  int64_t FailWrite = 0;        ///< the n-th output write fails as on a full disk
  bool ExistingAsk = false;     ///< answer overwrite questions with no for names holding "keep"
};

TOutcome Extract(const std::string& Archive, const std::string& Out, const TRunOptions& O) {
  TOutcome r;
  fs::create_directories(Out);
  TAbUnZipper z;
  int progress = 0;
  auto abortHere = [&] { return O.AbortAtEvent > 0 && ++progress == O.AbortAtEvent; };
  z.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem* Item, TAbProcessType, bool&) {
    r.Events.push_back("confirm " + UnicodeToUTF8(Item->GetFileName()));
  });
  z.SetOnArchiveItemProgress([&](TObject*, TAbArchiveItem* Item, uint8_t P, bool& Abort) {
    r.Events.push_back("item " + UnicodeToUTF8(Item->GetFileName()) + " " + std::to_string(P));
    Abort = abortHere();
  });
  z.SetOnArchiveProgress([&](TObject*, uint8_t P, bool& Abort) {
    r.Events.push_back("archive " + std::to_string(P));
    Abort = abortHere();
  });
  z.SetOnProcessItemFailure([&](TObject* Sender, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass C, int32_t Code) {
    auto* a = dynamic_cast<TAbArchive*>(Sender);
    r.Events.push_back("failure " + UnicodeToUTF8(Item->GetFileName()) + " " + std::to_string(C) + " " +
                       std::to_string(Code) + " " + (a ? UnicodeToUTF8(a->GetLastItemErrorMessage()) : ""));
  });
  z.SetOnNeedPassword([&](TObject*, AnsiString& P) {
    r.Events.push_back("password");
    P = O.Asked;
  });
  z.SetOnConfirmOverwrite([&](UnicodeString& Name, bool& Confirm) {
    r.Events.push_back("overwrite " + fs::relative(UnicodeToUTF8(Name), Out).string());
    Confirm = !(O.ExistingAsk && UnicodeToUTF8(Name).find("keep") != std::string::npos);
  });
  try {
    z.SetBaseDirectory(UTF8ToUnicode(Out));
    z.SetExtractOptions({eoCreateDirs, eoRestorePath});
    z.SetThreads(O.Threads);
    if (!O.Password.empty()) z.SetPassword(O.Password);
    z.SetFileName(UTF8ToUnicode(Archive));
    z.SetExtractOptions({eoCreateDirs, eoRestorePath});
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

/// The archives of the suite, made by the tools users have, with damage where a row says.
class ZipAhead : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new TempDir();
    const TempDir& d = *Dir;
    MakeDirs(d / "src/sub/deeper");
    for (int i = 0; i < 120; ++i)
      WriteFileString(d / ("src/sub/f" + std::to_string(i) + ".txt"), SampleText(static_cast<size_t>(i * 97 % 5000), i));
    WriteFileString(d / "src/big.txt", SampleText(3 << 20, 7));
    std::vector<uint8_t> noise = RandomBytes(300000, 3);
    WriteFileBytes(d / "src/sub/deeper/noise.bin", noise.data(), noise.size());
    WriteFileString(d / "src/empty.txt", "");
    // Old times, so that a time of writing (TreeOf) is never one of them.
    RunOk("find " + Quote(d / "src") + " -exec touch -d '2020-01-02 03:04:06' {} +");
    const std::string src = Quote(d / "src");
    RunOk("cd " + src + " && zip -qr ../deflate.zip . && zip -qr0 ../stored.zip . && zip -qr -P secret ../zipcrypto.zip .");
    // Many folders and no folder entries: each folder is made for its first file, ahead of
    // that file's turn when a worker writes it.
    for (int i = 0; i < 150; ++i)
      WriteFileString(d / ("tree/d" + std::to_string(i % 30) + "/e" + std::to_string(i % 7) + "/g" + std::to_string(i) + ".txt"),
                      SampleText(static_cast<size_t>(200 + i * 31), i));
    RunOk("find " + Quote(d / "tree") + " -exec touch -d '2020-01-02 03:04:06' {} + && cd " + Quote(d / "tree") +
          " && zip -qrD ../nodirs.zip .");
    for (const char* m : {"BZip2", "LZMA", "PPMd", "Deflate64"})
      RunOk("cd " + src + " && 7zz a -tzip -bd -bso0 -bsp0 -mm=" + std::string(m) + " ../7z-" + m + ".zip .");
    RunOk("cd " + src + " && 7zz a -tzip -bd -bso0 -bsp0 -mem=AES256 -psecret ../aes.zip .");
    // Damage: a flipped byte inside one deflated entry (its CRC fails: the file is kept and
    // reported), and another entry's local header signature (it fails to open).
    std::vector<uint8_t> z = ReadFileBytes(d / "deflate.zip");
    const std::string bytes(z.begin(), z.end());
    const size_t noisePos = bytes.find("sub/deeper/noise.bin");
    const size_t f7 = bytes.find("sub/f7.txt");
    ASSERT_NE(noisePos, std::string::npos);
    ASSERT_NE(f7, std::string::npos);
    z[noisePos + 40 + 5000] ^= 0x55;
    z[f7 - 30] = 'X';
    WriteFileBytes(d / "damaged.zip", z.data(), z.size());
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  static TempDir* Dir;
};
TempDir* ZipAhead::Dir = nullptr;

TEST_F(ZipAhead, EveryMethodGivesTheFilesAndEventsOfOneThread) {
  struct Row {
    const char* Archive;
    const char* Password;
  };
  const Row rows[] = {{"deflate.zip", ""},  {"stored.zip", ""},   {"zipcrypto.zip", "secret"},
                      {"7z-BZip2.zip", ""}, {"7z-LZMA.zip", ""},  {"7z-PPMd.zip", ""},
                      {"7z-Deflate64.zip", ""}, {"aes.zip", "secret"}, {"damaged.zip", ""},
                      {"nodirs.zip", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Archive);
    TempDir out;
    TRunOptions o;
    o.Password = row.Password;
    const TOutcome one = Extract(*Dir / row.Archive, out / "1", o);
    o.Threads = 8;
    const TOutcome many = Extract(*Dir / row.Archive, out / "8", o);
    ExpectSame(one, many);
    EXPECT_EQ(one.Ended, "ok");
    EXPECT_GT(one.Tree.size(), 120u);
    // The entry whose CRC fails is kept, as designed, and reported.
    if (std::string(row.Archive) == "damaged.zip") {
      EXPECT_TRUE(many.Tree.count("sub/deeper/noise.bin"));
    }
  }
}

// A file written ahead is made with the mode it keeps where no umask can take bits of it, and
// changed after otherwise: under every umask each stored mode (and a DOS entry, read-only or
// not) comes out as on one thread.
TEST_F(ZipAhead, EveryStoredModeComesOutAsOnOneThreadUnderEveryUmask) {
  const std::string zip = *Dir / "modes.zip";
  RunOk("python3 -c \"\nimport zipfile\nz = zipfile.ZipFile('" + zip + "', 'w')\n"
        "for i in range(40):\n"
        "  for host, attr in ((3, 0o644 << 16), (3, 0o755 << 16), (3, 0o600 << 16), (3, 0o666 << 16),\n"
        "                     (3, 0o444 << 16), (3, 0o100700 << 16), (0, 1), (0, 0x20)):\n"
        "    zi = zipfile.ZipInfo('m%d/%o-%d' % (i, attr, host), (2020, 1, 2, 3, 4, 6))\n"
        "    zi.create_system = host\n"
        "    zi.external_attr = attr\n"
        "    z.writestr(zi, 'x' * i)\n"
        "z.close()\n\"");
  for (const mode_t mask : {022, 077, 002, 0}) {
    SCOPED_TRACE(mask);
    const mode_t old = umask(mask);
    TempDir out;
    TRunOptions o;
    const TOutcome one = Extract(zip, out / "1", o);
    o.Threads = 8;
    const TOutcome many = Extract(zip, out / "8", o);
    umask(old);
    ExpectSame(one, many);
    EXPECT_EQ(one.Tree.size(), 40u * 9);
  }
}

#ifdef RUZUDOZI_TEST_HOOKS
TEST_F(ZipAhead, WhereFilesCannotBeAnonymousTheWorkersDecodeIntoMemory) {
  SetAnonymousFilesForTesting(false);
  for (const char* archive : {"deflate.zip", "nodirs.zip"}) {
    SCOPED_TRACE(archive);
    TempDir out;
    TRunOptions o;
    const TOutcome one = Extract(*Dir / archive, out / "1", o);
    o.Threads = 8;
    ExpectSame(one, Extract(*Dir / archive, out / "8", o));
  }
  SetAnonymousFilesForTesting(true);
}
#endif

TEST_F(ZipAhead, EntriesLargerThanAWorkersShareGoAheadIntoTheirFiles) {
  // Entries too large to hold in memory are decoded ahead straight into their files (else each
  // would hold up the entries after it at its turn); one is damaged (it fails, leaving no
  // file), and an abort lands inside the first one's progress, after it, and further on.
  TempDir root;
  MakeDirs(root / "src");
  for (int i = 0; i < 3; ++i)
    WriteFileString(root / ("src/large" + std::to_string(i) + ".txt"), SampleText((17 << 20) + i * 4099, 20 + i));
  for (int i = 0; i < 30; ++i)
    WriteFileString(root / ("src/small" + std::to_string(i) + ".txt"), SampleText(static_cast<size_t>(i * 300), i));
  RunOk("find " + Quote(root / "src") + " -exec touch -d '2020-01-02 03:04:06' {} + && cd " + Quote(root / "src") +
        " && zip -q -X ../large.zip large0.txt small* large1.txt large2.txt");
  std::vector<uint8_t> z = ReadFileBytes(root / "large.zip");
  const std::string bytes(z.begin(), z.end());
  const size_t at = bytes.find("large1.txt");
  ASSERT_NE(at, std::string::npos);
  z[at + 40 + 300000] ^= 0x55;
  WriteFileBytes(root / "damaged.zip", z.data(), z.size());
  for (const char* archive : {"large.zip", "damaged.zip"})
    for (int abortAt : {0, 2, 12, 30, 60}) {
      SCOPED_TRACE(std::string(archive) + ", abort at event " + std::to_string(abortAt));
      TempDir out;
      TRunOptions o;
      o.AbortAtEvent = abortAt;
      const TOutcome one = Extract(root / archive, out / "1", o);
      o.Threads = 4;
      ExpectSame(one, Extract(root / archive, out / "4", o));
      if (abortAt == 0) {
        EXPECT_EQ(one.Tree.size(), std::string(archive) == "large.zip" ? 33u : 32u);
      }
    }
}

TEST_F(ZipAhead, AFileAndAFolderOfOneNameComeOutAsOnOneThread) {
  // A file that an earlier entry writes where a later entry needs a folder, and the other way
  // round: the folder must not be made ahead of the earlier entry's turn.
  TempDir root;
  RunOk("cd " + Quote(root.Path()) + R"( && python3 -c "
import zipfile
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(40): z.writestr('pad/p%d.txt' % i, 'x' * (i * 50))
    z.writestr('a/b', 'file first')
    for i in range(20): z.writestr('a/b/c%d.txt' % i, 'below a file')
    for i in range(20): z.writestr('x/y/z%d.txt' % i, 'folder first')
    z.writestr('x/y', 'a file where a folder is')
    z.writestr('last.txt', 'last')
")");
  TRunOptions o;
  const TOutcome one = Extract(root / "a.zip", root / "out1", o);
  o.Threads = 8;
  ExpectSame(one, Extract(root / "a.zip", root / "out8", o));
  EXPECT_EQ(ReadFileString(root / "out1/a/b"), "file first");
  EXPECT_TRUE(fs::is_directory(root.Path() + "/out1/x/y"));
}

TEST_F(ZipAhead, AWriteThatFailsOnAWorkerFailsItsEntryInTurn) {
  // A file size limit fails the writes past it on whichever thread writes (EFBIG), as a full
  // disk does: the same entries fail in the same order, and nothing of them is left. (The
  // tool's messages for such failures are compared by the tests of the tool below.)
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  for (rlim_t limit : {rlim_t{1}, rlim_t{2000}, rlim_t{100000}}) {
    for (const char* archive : {"deflate.zip", "7z-LZMA.zip", "nodirs.zip"}) {
      SCOPED_TRACE(std::string(archive) + ", files up to " + std::to_string(limit) + " bytes");
      TempDir out;
      TOutcome one, many;
      TRunOptions o;
      struct rlimit rl = saved;
      rl.rlim_cur = limit;
      setrlimit(RLIMIT_FSIZE, &rl);
      one = Extract(*Dir / archive, out / "1", o);
      o.Threads = 8;
      many = Extract(*Dir / archive, out / "8", o);
      setrlimit(RLIMIT_FSIZE, &saved);
      ExpectSame(one, many);
      const auto failures = std::count_if(many.Events.begin(), many.Events.end(), [](const std::string& e) {
        return e.rfind("failure", 0) == 0 && e.find(" " + std::to_string(EFBIG) + " ") != std::string::npos;
      });
      if (limit < 5000) {
        EXPECT_GT(failures, 0);
      }
      for (const auto& [name, value] : many.Tree)
        if (S_ISREG(static_cast<mode_t>(std::stoul(value)))) {
          EXPECT_LE(fs::file_size(out / ("8/" + name)), limit) << name;
        }
    }
  }
  sigaction(SIGXFSZ, &old, nullptr);
}

TEST_F(ZipAhead, PasswordsAreAskedInTurnAndAWrongOneIsAskedAgain) {
  // No password set, one given when asked; a wrong one set, the right one given when asked; a
  // wrong one set and asked again: every entry fails in turn.
  struct Row {
    const char* Name;
    const char* Set;
    const char* Asked;
  };
  const Row rows[] = {{"asked", "", "secret"}, {"wrong first", "nope", "secret"}, {"wrong always", "nope", "nope"}};
  for (const char* archive : {"zipcrypto.zip", "aes.zip"})
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(archive) + ", " + row.Name);
      TempDir out;
      TRunOptions o;
      o.Password = row.Set;
      o.Asked = row.Asked;
      const TOutcome one = Extract(*Dir / archive, out / "1", o);
      o.Threads = 8;
      ExpectSame(one, Extract(*Dir / archive, out / "8", o));
    }
}

TEST_F(ZipAhead, AnAbortAtAnyEventLeavesWhatOneThreadLeaves) {
  for (const char* archive : {"deflate.zip", "7z-BZip2.zip", "nodirs.zip"}) {
    TempDir count;
    const std::vector<std::string> all = Extract(*Dir / archive, count / "all", {}).Events;
    const auto events = std::count_if(all.begin(), all.end(), [](const std::string& e) {
      return e.rfind("item", 0) == 0 || e.rfind("archive", 0) == 0;
    });
    // Every progress event early on, then a spread over the rest.
    // (The last, the archive's 100, comes after the loop: it cannot abort.)
    for (int k = 1; k + 1 < static_cast<int>(events); k += k < 40 ? 1 : 37) {
      SCOPED_TRACE(std::string(archive) + ", abort at event " + std::to_string(k));
      TempDir out;
      TRunOptions o;
      o.AbortAtEvent = k;
      const TOutcome one = Extract(*Dir / archive, out / "1", o);
      o.Threads = 8;
      const TOutcome many = Extract(*Dir / archive, out / "8", o);
      ExpectSame(one, many);
      // Of the archive without folder entries, some events let an abort pass on one thread as
      // well: there the runs only have to agree.
      if (std::string(archive) != "nodirs.zip") {
        EXPECT_NE(one.Ended, "ok");
      }
    }
  }
}

/// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(ZipAhead, EveryFileIsClosedWhenTheRunEndsWholeOrAborted) {
  // Published files are closed in batches on the workers, the last batch when the run ends;
  // an abort ends the run with files still waiting to be closed.
  const size_t before = OpenDescriptors();
  for (int abortAt : {0, 3, 90}) {
    SCOPED_TRACE("abort at event " + std::to_string(abortAt));
    TempDir out;
    TRunOptions o;
    o.Threads = 8;
    o.AbortAtEvent = abortAt;
    const TOutcome many = Extract(*Dir / "nodirs.zip", out / "8", o);
    EXPECT_EQ(OpenDescriptors(), before);
    if (abortAt == 0) {
      EXPECT_EQ(many.Ended, "ok");
      EXPECT_GT(many.Tree.size(), 150u);
    }
  }
}

#ifdef RUZUDOZI_TEST_HOOKS
TEST_F(ZipAhead, AFullDiskAtAnyWriteLeavesWhatOneThreadLeaves) {
  for (const char* archive : {"deflate.zip", "7z-LZMA.zip"}) {
    bool clean = false;
    for (int64_t k = 1; !clean && k < 2000; k += k < 60 ? 1 : 13) {
      SCOPED_TRACE(std::string(archive) + ", write " + std::to_string(k) + " fails");
      TempDir out;
      TRunOptions o;
      o.FailWrite = k;
      const TOutcome one = Extract(*Dir / archive, out / "1", o);
      o.Threads = 8;
      ExpectSame(one, Extract(*Dir / archive, out / "8", o));
      clean = std::none_of(one.Events.begin(), one.Events.end(), [](const std::string& e) { return e.rfind("failure", 0) == 0; });
    }
    EXPECT_TRUE(clean) << "some write count lets every entry through";
  }
}
#endif

TEST_F(ZipAhead, OverwriteQuestionsComeInTurnAndARefusalKeepsTheFile) {
  TempDir root;
  const std::string src = root / "src";
  for (int i = 0; i < 60; ++i) WriteFileString(src + "/n" + std::to_string(i) + (i % 7 == 0 ? "keep" : "") + ".txt", SampleText(3000, i));
  RunOk("cd " + Quote(src) + " && zip -q ../a.zip *");
  for (int32_t threads : {1, 8}) {
    const std::string out = root / ("out" + std::to_string(threads));
    for (int i = 0; i < 60; i += 3) WriteFileString(out + "/n" + std::to_string(i) + (i % 7 == 0 ? "keep" : "") + ".txt", "old");
  }
  TRunOptions o;
  o.ExistingAsk = true;
  const TOutcome one = Extract(root / "a.zip", root / "out1", o);
  o.Threads = 8;
  ExpectSame(one, Extract(root / "a.zip", root / "out8", o));
  EXPECT_EQ(ReadFileString(root / "out1/n0keep.txt"), "old");
  EXPECT_EQ(ReadFileString(root / "out1/n3.txt"), SampleText(3000, 3));
}

// Past the first thousand or so entries, every entry decoded ahead reuses what an earlier one
// held: a damaged entry, a refused overwrite (decoded into memory) and entries of every kind
// there come out as on one thread, and so does each entry after them.
TEST_F(ZipAhead, EntriesFarIntoALongArchiveComeOutAsOnOneThread) {
  TempDir root;
  const std::string src = root / "src";
  constexpr int Count = 2600;
  for (int i = 0; i < Count; ++i)
    WriteFileString(src + "/d" + std::to_string(i % 40) + "/n" + std::to_string(i) + (i % 97 == 0 ? "keep" : "") +
                        ".txt",
                    SampleText(static_cast<size_t>(i * 37 % 3000), i));
  std::vector<uint8_t> noise = RandomBytes(40000, 5);
  WriteFileBytes(src + "/d3/z-noise.bin", noise.data(), noise.size());
  RunOk("find " + Quote(src) + " -exec touch -d '2020-01-02 03:04:06' {} + && cd " + Quote(src) +
        " && zip -qrD ../a.zip .");
  // Damage: a byte of one entry's data, another entry's local header, a byte of the stored
  // noise (its CRC fails: kept and reported, and the entry reused after it must not be).
  std::vector<uint8_t> z = ReadFileBytes(root / "a.zip");
  const std::string bytes(z.begin(), z.end());
  const size_t flipped = bytes.find("d39/n2399.txt");
  const size_t broken = bytes.find("d21/n2421.txt");
  const size_t stored = bytes.find("d3/z-noise.bin");
  ASSERT_NE(flipped, std::string::npos);
  ASSERT_NE(broken, std::string::npos);
  ASSERT_NE(stored, std::string::npos);
  z[flipped + 13 + 200] ^= 0x55;
  z[broken - 30] = 'X';
  z[stored + 14 + 20000] ^= 0x55;
  WriteFileBytes(root / "a.zip", z.data(), z.size());
  for (int32_t threads : {1, 2, 8}) {
    const std::string out = root / ("out" + std::to_string(threads));
    for (int i = 1900; i < Count; i += 97) WriteFileString(out + "/d" + std::to_string(i % 40) + "/n" + std::to_string(i) + ".txt", "old");
    for (int i = 0; i < Count; i += 97 * 5) WriteFileString(out + "/d" + std::to_string(i % 40) + "/n" + std::to_string(i) + "keep.txt", "old");
  }
  TRunOptions o;
  o.ExistingAsk = true;
  const TOutcome one = Extract(root / "a.zip", root / "out1", o);
  EXPECT_EQ(ReadFileString(root / "out1/d20/n1940keep.txt"), "old");
  EXPECT_EQ(ReadFileString(root / "out1/d37/n2557.txt"), SampleText(2557 * 37 % 3000, 2557));
  EXPECT_EQ(std::count_if(one.Events.begin(), one.Events.end(), [](const std::string& E) { return E.rfind("failure", 0) == 0; }), 3);
  for (int32_t threads : {2, 8}) {
    SCOPED_TRACE(threads);
    o.Threads = threads;
    ExpectSame(one, Extract(root / "a.zip", root / ("out" + std::to_string(threads)), o));
  }
}

#ifdef RUZUDOZI_TEST_HOOKS
// A model is held only while its job runs: with many jobs queued, the models that can run at
// once (one a worker and one the loop's thread) stay within the budget, and a model too large
// to sit beside another runs alone.
TEST_F(ZipAhead, TheModelsHeldAtOnceStayWithinTheBudget) {
  TempDir root;
  const std::string src = root / "src";
  for (int i = 0; i < 80; ++i) WriteFileString(src + "/f" + std::to_string(i) + ".txt", SampleText(20000, i));
  RunOk("cd " + Quote(src) + " && 7zz a -tzip -bd -bso0 -bsp0 -mm=PPMd " + Quote(root / "p.zip") + " .");
  const std::vector<uint8_t> made = ReadFileBytes(root / "p.zip");
  struct Row {
    const char* Mem;
    int64_t Model;
  };
  for (const Row& row : {Row{"16m", 16ll << 20}, Row{"96m", 96ll << 20}}) {
    SCOPED_TRACE(row.Mem);
    // 7-Zip sizes the model to the files; each entry's parameters ask for a larger one here,
    // which decodes these small entries alike (their models never fill).
    std::vector<uint8_t> z = made;
    for (size_t at = 0; at + 30 <= z.size() && Le32(z.data() + at) == 0x04034b50;) {
      const size_t data = at + 30 + Le16(z.data() + at + 26) + Le16(z.data() + at + 28);
      const uint16_t w = static_cast<uint16_t>((Le16(z.data() + data) & 0xF00F) | (((row.Model >> 20) - 1) << 4));
      z[data] = static_cast<uint8_t>(w);
      z[data + 1] = static_cast<uint8_t>(w >> 8);
      at = data + Le32(z.data() + at + 18);
    }
    const std::string zip = root / (std::string("p") + row.Mem + ".zip");
    WriteFileBytes(zip, z.data(), z.size());
    TRunOptions o;
    const TOutcome one = Extract(zip, root / (std::string("one") + row.Mem), o);
    o.Threads = 4;
    AbTestPpmdModelPeak();
    const TOutcome many = Extract(zip, root / (std::string("four") + row.Mem), o);
    const int64_t peak = AbTestPpmdModelPeak();
    ExpectSame(one, many);
    EXPECT_GE(peak, row.Model);
    // 48 MB and 16 MB a thread: at 4 threads 112 MB, five 16 MB models or one of 96 MB.
    EXPECT_LE(peak, std::min<int64_t>(5 * row.Model, 112ll << 20) + (1 << 20)) << peak;
  }
}
#endif

TEST(ZipAheadCores, TheQuotaOfCpuMaxIsRoundedUpAndMaxIsNone) {
  struct Row {
    const char* Text;
    int32_t Cores;
  };
  const Row rows[] = {{"max 100000", 0}, {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
                      {"", 0},           {"junk", 0},          {"100000 0", 0},      {"-5 100000", 0}};
  for (const Row& r : rows) EXPECT_EQ(AbCoresOfCpuMax(r.Text), r.Cores) << r.Text;
  const int32_t cores = AbUsableCores();
  EXPECT_GE(cores, 1);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(cores, CPU_COUNT(&set));
}

// The descriptor table a run needs is there before its workers start: grown later, each
// doubling would stall every thread opening a file for an RCU grace period.
TEST(ZipAheadCores, APoolStartsWithTheDescriptorTableARunNeeds) {
  auto tableSize = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
    return 0ul;
  };
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const size_t want = std::min<size_t>(2 * AbMaxFilesAhead() + 256, rl.rlim_cur - 1);
  TAbWorkerPool pool(2);
  EXPECT_GT(tableSize(), want);
}

// ---------------------------------------------------------------------------------------------
// The tool: -j 1 and -j 8 say the same, end the same and write the same.


/// Shell: what runs before the tool in the same shell (a limit).
void ExpectToolSame(const std::string& Archive, const std::string& Args, const std::string& Shell = {}) {
  TempDir out;
  const std::string o1 = out / "1", o8 = out / "8";
  ToolResult one = Run(Shell + Quote(CliTool()) + " -j 1 " + Args + " -d " + Quote(o1) + " " + Quote(Archive) + " </dev/null 2>&1");
  ToolResult many = Run(Shell + Quote(CliTool()) + " -j 8 " + Args + " -d " + Quote(o8) + " " + Quote(Archive) + " </dev/null 2>&1");
  EXPECT_EQ(one.Status, many.Status);
  // The messages name the target folder; with it taken out they must be the same, line by line.
  auto strip = [](std::string S, const std::string& Dir) {
    for (size_t p; (p = S.find(Dir)) != std::string::npos;) S.replace(p, Dir.size(), "<out>");
    return S;
  };
  EXPECT_EQ(strip(one.Output, o1), strip(many.Output, o8));
  EXPECT_TRUE(TreeOf(o1) == TreeOf(o8)) << "the files differ";
}

TEST_F(ZipAhead, TheToolSaysAndWritesTheSameOnOneThreadAndOnEight) {
  for (const char* archive : {"deflate.zip", "7z-BZip2.zip", "damaged.zip", "zipcrypto.zip"}) {
    SCOPED_TRACE(archive);
    ExpectToolSame(*Dir / archive, std::string(archive) == std::string("zipcrypto.zip") ? "-p secret" : "");
  }
}

// Files ahead and files waiting to be closed take descriptors: under a low limit (one the
// tool cannot raise) the run keeps within it, and loses nothing.
TEST_F(ZipAhead, FewDescriptorsGiveWhatOneThreadGives) {
  for (int limit : {20, 64, 300, 400}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    for (const char* archive : {"deflate.zip", "nodirs.zip"})
      ExpectToolSame(*Dir / archive, "", "ulimit -n " + std::to_string(limit) + " && ");
  }
}

/// Every file below Out is whole: the same bytes as the file of that name below Src.
void ExpectOnlyWholeFiles(const std::string& Out, const std::string& Src) {
  for (const auto& e : fs::recursive_directory_iterator(Out)) {
    const std::string rel = fs::relative(e.path(), Out).string();
    EXPECT_NE(rel.find(".rzd-"), 0u) << rel;
    if (e.is_regular_file()) {
      EXPECT_TRUE(ReadFileString(e.path()) == ReadFileString(Src + "/" + rel)) << rel << " is not whole";
    }
  }
}

TEST_F(ZipAhead, AFullDiskFailsTheEntriesThatDoNotFitAndLeavesNoPartOfThem) {
  // A small tmpfs of our own, where the test may mount one (CI runs as root).
  TempDir root;
  const std::string disk = root / "disk";
  MakeDirs(disk);
  if (testsupport::Run("mount -t tmpfs -o size=2m tmpfs " + Quote(disk) + " 2>&1").Status != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: the full disk of a worker is left to the write hook";
  for (const char* j : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + j);
    const std::string out = disk + "/" + j;
    ToolResult r = testsupport::Run(Quote(CliTool()) + " -j " + j + " -q -d " + Quote(out) + " " + Quote(*Dir / "deflate.zip") + " </dev/null 2>&1");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("No space left on device"), std::string::npos) << r.Output;
    ExpectOnlyWholeFiles(out, *Dir / "src");
    testsupport::Run("rm -rf " + Quote(out));
  }
  testsupport::Run("umount " + Quote(disk));
}

TEST_F(ZipAhead, AnInterruptInTheMiddleLeavesOnlyWholeFiles) {
  // bzip2 decodes slowly enough that the signal comes while workers write files.
  TempDir root;
  const std::string src = root / "src";
  for (int i = 0; i < 48; ++i) WriteFileString(src + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".txt", SampleText(400000, i));
  RunOk("cd " + Quote(src) + " && 7zz a -tzip -bd -bso0 -bsp0 -mm=BZip2 ../a.zip .");
  InterruptRuns(root / "a.zip", {30, 100, 250}, [&](const std::string& Out) { ExpectOnlyWholeFiles(Out, src); });
}

TEST_F(ZipAhead, AnInterruptLeavesNoFolderMadeAheadOfItsTurn) {
  // Each file in a folder of its own, no folder entries: workers make folders well ahead.
  TempDir root;
  std::vector<std::string> names;
  for (int i = 0; i < 48; ++i) {
    names.push_back("d" + std::to_string(i) + "/e/f" + std::to_string(i) + ".txt");
    WriteFileString(root / ("src/" + names.back()), SampleText(400000, static_cast<uint32_t>(i)));
  }
  RunOk("cd " + Quote(root / "src") + " && python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile('../a.zip', 'w', zipfile.ZIP_BZIP2) as z:\n"
        "    for n in sys.argv[1:]: z.write(n)\" " + [&] {
          std::string args;
          for (const std::string& n : names) args += " " + n;
          return args;
        }());
  InterruptRuns(root / "a.zip", {30, 100, 250}, [&](const std::string& Out) {
    ExpectOnlyWholeFiles(Out, root / "src");
    ExpectFoldersOfAPrefixOnly(Out, names);
  });
}

TEST(ZipAheadCorpus, EveryCorpusZipGivesTheSameOnOneThreadAndOnEight) {
  const std::string corpus = RUZUDOZI_CORPUS_DIR;
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  int seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file() || e.path().extension() != ".zip") continue;
    SCOPED_TRACE(e.path().string());
    ExpectToolSame(e.path().string(), "-o");
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
