// The gzip and bzip2 files of the shared conformance corpus: the single-entry view must give
// what gzip -dc / bzip2 -dc give (or fail where they fail), and a tar inside must extract to the
// entries the tar tools agree on.
#include <gtest/gtest.h>

#include <sstream>

#include "AbBzip2Typ.h"
#include "AbGzTyp.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Runs each gzip and bzip2 file of the corpus through the archive classes and compares the results
// with checksums recorded in the manifest. LoadCorpus has Python flatten the JSON into tagged
// lines and rebuilds them as TRecord values, each with its TEntry list. The test then opens every
// file through OpenAs as a single stream, and opens it a second time as a tar when the record says
// its entries are agreed. Without a corpus folder the test is skipped.
struct TEntry {
  std::string Name, Type, Sha;
  int64_t Size = 0;
};

struct TRecord {
  std::string File, Format;
  bool StreamOk = false;  // the format's own tool decoded it
  int64_t Size = 0;
  std::string Sha;
  bool TarExtract = false;  // the tar tools agree on the entries below
  std::vector<TEntry> Entries;
};

// The manifest, boiled down by Python to tab-separated lines.
const char* const Boil = R"PY(
import json, sys
m = json.load(open(sys.argv[1]))
for a in m["archives"]:
    if a["format"] not in ("gzip", "bzip2"):
        continue
    own = a["tools"]["stream"]["gzip" if a["format"] == "gzip" else "bzip2"]
    print("A\t%s\t%s\t%s\t%s\t%s" % (a["file"], a["format"], own["status"] != "error",
          own.get("size", 0), own.get("sha256", "")))
    tar = a["expected"].get("tar")
    if tar and tar.get("verdict") == "extract":
        print("X")
        for e in tar["entries"]:
            if "name_hex" not in e and "\ufffd" not in e["name"]:
                print("E\t%s\t%s\t%s\t%s" % (e["name"], e["type"], e.get("size", 0), e.get("sha256", "")))
)PY";

std::vector<TRecord> LoadCorpus(const std::string& Dir) {
  TempDir tmp;
  WriteFileString(tmp / "boil.py", Boil);
  std::istringstream in(RunOk("python3 " + Quote(tmp / "boil.py") + " " + Quote(Dir + "/manifest.json")));
  std::vector<TRecord> out;
  std::string line;
  // The order of lines matters: an A line starts a record, and the X and E lines after it belong
  // to the newest one.
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    // A trailing empty field yields no part, so an A line without a checksum splits into 5 parts,
    // not 6; the size checks below allow for that.
    for (std::string part; std::getline(ls, part, '\t');) f.push_back(part);
    if (f.empty()) continue;
    if (f[0] == "A" && f.size() >= 4) {
      TRecord r;
      r.File = f[1];
      r.Format = f[2];
      // Python prints its booleans as True and False.
      r.StreamOk = f[3] == "True";
      r.Size = f.size() > 4 ? std::stoll(f[4]) : 0;
      r.Sha = f.size() > 5 ? f[5] : "";
      out.push_back(r);
    } else if (f[0] == "X" && !out.empty()) {
      out.back().TarExtract = true;
    } else if (f[0] == "E" && f.size() >= 5 && !out.empty()) {
      // The braces follow the member order of TEntry, so the checksum in f[4] comes before the
      // size in f[3].
      out.back().Entries.push_back({f[1], f[2], f.size() > 4 ? f[4] : "", std::stoll(f[3])});
    }
  }
  return out;
}

// Both flags move together: set, the archive lists the entries of the tar inside; clear, it shows
// the decompressed stream as one entry.
std::unique_ptr<TAbTarArchive> OpenAs(const TRecord& R, const std::string& Path, bool Tar) {
  UnicodeString name = UTF8ToUnicode(Path);
  if (R.Format == "gzip") {
    auto a = std::make_unique<TAbGzipArchive>(name, fmOpenRead | fmShareDenyNone);
    a->SetIsGzippedTar(Tar);
    a->SetTarAutoHandle(Tar);
    return a;
  }
  auto a = std::make_unique<TAbBzip2Archive>(name, fmOpenRead | fmShareDenyNone);
  a->SetIsBzippedTar(Tar);
  a->SetTarAutoHandle(Tar);
  return a;
}

TEST(AbGzTypCorpus, StreamsAndTarsAsThePeersSay) {
  std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  std::vector<TRecord> records = LoadCorpus(dir);
  // Keeps a manifest that yields few or no records from passing as a successful run.
  ASSERT_GE(records.size(), 18u);
  for (const TRecord& r : records) {
    SCOPED_TRACE(r.File);
    std::string path = dir + "/" + r.File;
    {
      TempDir out;
      int failures = 0;
      bool loadFailed = false;
      try {
        auto a = OpenAs(r, path, false);
        // An extraction error can arrive through this event instead of as an exception, so
        // failures are counted as well as caught.
        a->SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int32_t) { ++failures; });
        a->Load();
        if (a->GetCount() == 1) a->ExtractAt(0, out.U("stream"));
        else loadFailed = true;
      } catch (const Exception&) {
        loadFailed = true;
      }
      if (r.StreamOk) {
        EXPECT_FALSE(loadFailed);
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(Sha256OfFile(out / "stream"), r.Sha);
      } else {
        // A bad file may fail on loading or on its one entry. Either is accepted, but no partial
        // output may remain.
        EXPECT_TRUE(loadFailed || failures == 1);
        EXPECT_FALSE(FileExists(out.U("stream")));
      }
    }
    if (!r.TarExtract) continue;
    TempDir out;
    auto a = OpenAs(r, path, true);
    a->SetBaseDirectory(out.UPath());
    // The checks below look for entries under their stored paths, so paths must be restored and
    // absent folders created.
    a->SetExtractOptions({eoCreateDirs, eoRestorePath});
    int failures = 0;
    a->SetOnProcessItemFailure([&](TObject*, TAbArchiveItem*, TAbProcessType, TAbErrorClass, int32_t) { ++failures; });
    a->Load();
    a->ExtractFiles(u"*.*");
    EXPECT_EQ(failures, 0);
    for (const TEntry& e : r.Entries) {
      SCOPED_TRACE(e.Name);
      if (e.Type == "dir") {
        EXPECT_TRUE(DirectoryExists(out.U(e.Name)));
      } else if (e.Type == "file") {
        EXPECT_EQ(Sha256OfFile(out / e.Name), e.Sha);
      }
    }
  }
}

}  // namespace
