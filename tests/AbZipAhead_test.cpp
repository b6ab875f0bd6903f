// ZIP entries decoded on workers: every run on several threads gives exactly what one thread
// gives: the same files, the same events in the same order, the same state after an abort, a
// failed write or a damaged entry. The tool's messages and status are the same for -j 1 and -j 8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbOutput.h"
#include "AbUnzper.h"
#include "AbWorkers.h"
#include "AbZipTyp.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

/// Every file, folder and link below Root: type, mode, time and contents.
std::map<std::string, std::string> TreeOf(const std::string& Root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(Root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(Root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) v += std::to_string(st.st_mtime) + " " + ReadFileString(e.path());
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(e.path()).string();
    tree[fs::relative(e.path(), Root).string()] = v;
  }
  return tree;
}

/// What one extraction did: its events in order, how it ended, and what it left.
struct TOutcome {
  std::vector<std::string> Events;
  std::string Ended;
  std::map<std::string, std::string> Tree;
};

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

void ExpectSame(const TOutcome& One, const TOutcome& Many) {
  EXPECT_EQ(One.Ended, Many.Ended);
  EXPECT_EQ(One.Events.size(), Many.Events.size());
  for (size_t i = 0; i < std::min(One.Events.size(), Many.Events.size()); ++i)
    if (One.Events[i] != Many.Events[i]) {
      ADD_FAILURE() << "event " << i << ": " << One.Events[i] << " | " << Many.Events[i];
      break;
    }
  EXPECT_TRUE(One.Tree == Many.Tree) << "the files differ";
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
    const std::string src = Quote(d / "src");
    RunOk("cd " + src + " && zip -qr ../deflate.zip . && zip -qr0 ../stored.zip . && zip -qr -P secret ../zipcrypto.zip .");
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
                      {"7z-Deflate64.zip", ""}, {"aes.zip", "secret"}, {"damaged.zip", ""}};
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
  }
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
  for (const char* archive : {"deflate.zip", "7z-BZip2.zip"}) {
    TempDir count;
    const std::vector<std::string> all = Extract(*Dir / archive, count / "all", {}).Events;
    const auto events = std::count_if(all.begin(), all.end(), [](const std::string& e) {
      return e.rfind("item", 0) == 0 || e.rfind("archive", 0) == 0;
    });
    // Every progress event early on, then a spread over the rest.
    for (int k = 1; k < static_cast<int>(events); k += k < 40 ? 1 : 37) {
      SCOPED_TRACE(std::string(archive) + ", abort at event " + std::to_string(k));
      TempDir out;
      TRunOptions o;
      o.AbortAtEvent = k;
      const TOutcome one = Extract(*Dir / archive, out / "1", o);
      o.Threads = 8;
      const TOutcome many = Extract(*Dir / archive, out / "8", o);
      ExpectSame(one, many);
      EXPECT_NE(one.Ended, "ok");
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

// ---------------------------------------------------------------------------------------------
// The tool: -j 1 and -j 8 say the same, end the same and write the same.

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

void ExpectToolSame(const std::string& Archive, const std::string& Args) {
  TempDir out;
  const std::string o1 = out / "1", o8 = out / "8";
  ToolResult one = Run(Quote(Tool()) + " -j 1 " + Args + " -d " + Quote(o1) + " " + Quote(Archive) + " </dev/null 2>&1");
  ToolResult many = Run(Quote(Tool()) + " -j 8 " + Args + " -d " + Quote(o8) + " " + Quote(Archive) + " </dev/null 2>&1");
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
