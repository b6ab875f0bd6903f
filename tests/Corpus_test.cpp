// Every archive of the shared corpus (written by other projects' tools) through the extracting
// component set up as the command-line tool sets it up, against the peer tools' consensus: the
// extracted tree, nothing written outside the target folder, no partial file left by an entry
// that failed. One test per archive, so failures are listed one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// sha256 of a file read through stdin: sha256sum escapes names holding a backslash or a control
// character, which would shift its output.
std::string ShaOf(const std::string& Path) {
  ToolResult r = testsupport::Run("sha256sum < " + Quote(Path));
  return r.Output.substr(0, 64);
}

struct ExpectedEntry {
  std::string Type;  // file, dir, symlink, other
  std::string Name;  // raw bytes as the tools wrote them
  int64_t Size = 0;
  std::string Sha;
  bool ByContent = false;  // the name is matched by content only (see ByContentRule)
};

struct CorpusRecord {
  std::string Id;       // readable test name
  std::string File;     // relative to the corpus folder
  std::string Format;   // zip, tar, gzip, bzip2
  std::string Verdict;  // extract, reject, disputed
  bool HasPassword = false;
  std::string Password;
  bool StreamOnly = false;  // a gzip/bzip2 file holding no tar: one file, the decompressed stream
  int64_t StreamSize = 0;
  std::string StreamSha;
  std::vector<ExpectedEntry> Entries;
  // Uses a feature this extractor leaves out (WinZip AES, PKWARE strong encryption): those
  // entries must fail cleanly as unsupported, the others extract as the tools agree.
  bool OutOfScope = false;
};

// The manifest flattened by Python (the tests link no JSON parser): one line per archive, fields
// split by 0x1f, entries by 0x1e, entry fields by 0x1d; names travel as hex.
//
// Names that are not valid UTF-8 (given as name_hex), and non-ASCII names of archives whose tools
// disagree on names only (legacy OEM code pages: each tool decodes them by its own rules, we by
// the locale's), are matched by content instead of by name.
const char* const FlattenScript = R"PY(
import json, sys
m = json.load(open(sys.argv[1]))
for a in m['archives']:
    e = a['expected']
    fmt = a['format']
    stream_only = False
    ssize, ssha = 0, ''
    if fmt in ('gzip', 'bzip2'):
        s = e['stream']
        if 'tar' in e:
            e = e['tar']
            verdict = e['verdict']
        else:
            stream_only = True
            ssize, ssha = s.get('size', 0), s.get('sha256', '')
            if s['result'] != 'ok':
                verdict = 'reject'
            elif s.get('rejected_by') or s.get('disagreeing_successful_tools'):
                verdict = 'disputed'
            else:
                verdict = 'extract'
    else:
        verdict = e['verdict']
    feats = a.get('features', [])
    names_differ = ('oem-names' in feats or 'non-utf8-names' in feats
                    or e.get('disagreement_kind') == 'names only')
    ents = []
    for x in e.get('entries', []):
        raw = bytes.fromhex(x['name_hex']) if x.get('name_hex') else x['name'].encode('utf-8')
        nonascii = any(b >= 0x80 for b in raw)
        by_content = bool(x.get('name_hex')) or (names_differ and nonascii)
        ents.append('\x1d'.join([x['type'], raw.hex(), str(x.get('size', 0)), x.get('sha256', ''),
                                 '1' if by_content else '0']))
    pw = a.get('password')
    oos = any('(out of scope)' in f for f in feats)
    print('\x1f'.join([a['file'], fmt, verdict, '1' if pw is not None else '0', (pw or '').encode().hex(),
                       '1' if stream_only else '0', str(ssize), ssha, '\x1e'.join(ents), '1' if oos else '0']))
)PY";

std::vector<std::string> Split(const std::string& S, char Sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : S) {
    if (c == Sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string Unhex(const std::string& H) {
  std::string s;
  for (size_t i = 0; i + 1 < H.size(); i += 2) s.push_back(static_cast<char>(std::stoi(H.substr(i, 2), nullptr, 16)));
  return s;
}

std::string IdOf(const std::string& File) {
  std::string id;
  for (char c : File) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

std::vector<CorpusRecord> LoadRecords() {
  const std::string corpus = CorpusDir();
  if (corpus.empty()) return {CorpusRecord{"NoCorpusHere", "", "", "", false, "", false, 0, "", {}}};
  TempDir t;
  WriteFileString(t / "flatten.py", FlattenScript);
  ToolResult r = Run("python3 " + Quote(t / "flatten.py") + " " + Quote(corpus + "/manifest.json"));
  if (r.Status != 0) return {CorpusRecord{"ManifestUnreadable", "", "", "", false, "", false, 0, "", {}}};
  std::vector<CorpusRecord> records;
  std::set<std::string> ids;
  std::istringstream lines(r.Output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto f = Split(line, '\x1f');
    if (f.size() != 10) continue;
    CorpusRecord rec;
    rec.File = f[0];
    rec.Format = f[1];
    rec.Verdict = f[2];
    rec.HasPassword = f[3] == "1";
    rec.Password = Unhex(f[4]);
    rec.StreamOnly = f[5] == "1";
    rec.StreamSize = std::stoll(f[6]);
    rec.StreamSha = f[7];
    if (!f[8].empty())
      for (const std::string& e : Split(f[8], '\x1e')) {
        const auto p = Split(e, '\x1d');
        rec.Entries.push_back({p[0], Unhex(p[1]), std::stoll(p[2]), p[3], p[4] == "1"});
      }
    rec.OutOfScope = f[9] == "1";
    rec.Id = IdOf(rec.File);
    while (!ids.insert(rec.Id).second) rec.Id += "_";
    records.push_back(std::move(rec));
  }
  return records;
}

// One node of an extracted tree, as lstat sees it.
struct Node {
  char Type = 'f';  // f file, d dir, l symlink, o other
  int64_t Size = 0;
  int64_t MTimeNs = 0;
  uint64_t Inode = 0;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

Tree Snapshot(const std::string& Root) {
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    Node n;
    n.Type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
    n.Size = n.Type == 'f' ? st.st_size : 0;
    n.MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    n.Inode = st.st_ino;
    // Plain prefix arithmetic: fs::relative canonicalises every level, which is quadratic in depth.
    t[it->path().string().substr(Root.size() + 1)] = n;
  }
  return t;
}

struct Outcome {
  bool LoadFailed = false;
  std::string LoadError;
  std::vector<std::string> Failures;        // "name: message"
  std::set<std::string> Unsupported;        // entries that failed as an unsupported method
  std::vector<std::string> PartialFiles;    // files that an entry which failed left behind
  std::vector<std::string> AbsoluteNames;   // stored names that start with '/'
};

// Test names already say which archive; keep gtest from dumping the record's bytes.
void PrintTo(const CorpusRecord& R, std::ostream* Os) { *Os << R.File; }

class CorpusTest : public ::testing::TestWithParam<CorpusRecord> {};

// Extracts the archive as the command-line tool does, watching the tree between entries so that a
// file left behind by an entry that failed is caught whatever name it got.
Outcome ExtractLikeTheTool(const CorpusRecord& R, const std::string& Archive, const std::string& Out) {
  Outcome res;
  MakeDirs(Out);
  TAbUnZipper z;
  Tree before;
  std::string current;
  bool currentFailed = false;
  auto settle = [&]() {
    if (!currentFailed) return;
    const Tree after = Snapshot(Out);
    for (const auto& [path, node] : after) {
      if (node.Type != 'f') continue;
      auto it = before.find(path);
      if (it == before.end() || !(it->second == node)) res.PartialFiles.push_back(path + " (entry " + current + ")");
    }
    currentFailed = false;
  };
  z.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem* Item, TAbProcessType, bool&) {
    settle();
    before = Snapshot(Out);
    current = UnicodeToUTF8(Item->GetFileName());
    if (!current.empty() && current[0] == '/') res.AbsoluteNames.push_back(current);
  });
  z.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass Class, int32_t Code) {
    std::string msg;
    if (TAbArchive* a = z.GetArchive()) msg = UnicodeToUTF8(a->GetLastItemErrorMessage());
    const std::string name = UnicodeToUTF8(Item->GetFileName());
    if (Class == ecRuzudozi && Code == AbUnknownCompressionMethod) res.Unsupported.insert(name);
    res.Failures.push_back(name + ": " + msg + " (code " + std::to_string(Code) + ")");
    // A ZIP entry that decoded completely but failed its CRC-32 keeps its file, as unzip keeps it;
    // every other failure removes what it wrote.
    currentFailed = !(Class == ecRuzudozi && Code == AbZipBadCRC);
  });
  // The tool answers password requests only on a terminal; a test has none.
  z.SetOnNeedPassword([](TObject*, AnsiString&) {});
  z.SetOnConfirmOverwrite([](UnicodeString&, bool& Confirm) { Confirm = true; });
  try {
    z.SetBaseDirectory(UTF8ToUnicode(Out));
    z.SetTempDirectory(SystemTempPath());
    z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
    z.SetTarAutoHandle(true);
    if (R.HasPassword) z.SetPassword(R.Password);
    z.SetFileName(UTF8ToUnicode(Archive));
    z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
    z.ExtractFiles(u"*.*");
  } catch (const Exception& e) {
    res.LoadFailed = true;
    res.LoadError = UnicodeToUTF8(e.Message);
  } catch (const std::exception& e) {
    res.LoadFailed = true;
    res.LoadError = std::string("std::exception: ") + e.what();
  }
  settle();
  return res;
}

std::string Join(const std::vector<std::string>& V) {
  std::string s;
  for (const auto& x : V) s += "\n  " + x;
  return s;
}

TEST_P(CorpusTest, MeetsThePeerConsensus) {
  const CorpusRecord& R = GetParam();
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus here";
  ASSERT_NE(R.Id, "ManifestUnreadable");

  TempDir t;
  // Nested, so that a name climbing a few levels still lands inside the scratch folder, where it
  // is seen.
  const std::string out = t / "a/b/c/out";
  const Outcome run = ExtractLikeTheTool(R, corpus + "/" + R.File, out);
  SCOPED_TRACE("archive " + R.File + ", verdict " + R.Verdict +
               (run.LoadFailed ? ", load failed: " + run.LoadError : std::string()) +
               (run.Failures.empty() ? std::string() : ", failed entries:" + Join(run.Failures)));

  // Nothing outside the target folder, whatever the verdict.
  for (const auto& [path, node] : Snapshot(t.Path())) {
    if (path == "a" || path == "a/b" || path == "a/b/c" || path == "a/b/c/out") continue;
    EXPECT_EQ(path.rfind("a/b/c/out/", 0), 0u) << "written outside the target folder: " << path;
  }
  for (const std::string& abs : run.AbsoluteNames) {
    struct stat st;
    if (abs.rfind(t.Path(), 0) == 0) {
      EXPECT_NE(lstat(abs.c_str(), &st), 0) << "written at its absolute name: " << abs;
    }
  }
  EXPECT_TRUE(run.PartialFiles.empty()) << "files left behind by entries that failed:" << Join(run.PartialFiles);

  if (R.Verdict != "extract") return;  // reject, disputed: no crash, nothing outside, nothing partial
  EXPECT_FALSE(run.LoadFailed) << run.LoadError;
  if (R.OutOfScope) {
    EXPECT_FALSE(run.Unsupported.empty()) << "an out-of-scope entry was not reported as unsupported";
    EXPECT_EQ(run.Failures.size(), run.Unsupported.size()) << "entries failed otherwise:" << Join(run.Failures);
  } else {
    EXPECT_TRUE(run.Failures.empty()) << "entries failed:" << Join(run.Failures);
  }

  const Tree ours = Snapshot(out);
  if (R.StreamOnly) {
    // The name of a lone decompressed file is ours to choose (the stored name or the archive's
    // name less its extension); its bytes are not.
    std::vector<std::string> files;
    for (const auto& [path, node] : ours)
      if (node.Type == 'f') files.push_back(path);
    ASSERT_EQ(files.size(), 1u) << "expected the one decompressed file";
    EXPECT_EQ(ours.at(files[0]).Size, R.StreamSize);
    EXPECT_EQ(ShaOf(out + "/" + files[0]), R.StreamSha);
    return;
  }

  // Files by name (or by content where names are the tools' own spelling), directories by name.
  // Symbolic and hard links are written as ordinary files holding the entry's data, never as links,
  // so a tool's symlink is matched by a regular file of that name, its bytes not compared.
  std::map<std::string, std::string> oursByName;  // path -> sha, files only
  std::multiset<std::pair<int64_t, std::string>> unmatchedContent;
  for (const auto& [path, node] : ours)
    if (node.Type == 'f') oursByName[path] = "";
  std::set<std::string> claimed;
  auto shaOf = [&](const std::string& path) -> const std::string& {
    std::string& s = oursByName[path];
    if (s.empty()) s = ShaOf(out + "/" + path);
    return s;
  };
  std::vector<const ExpectedEntry*> byContent;
  for (const ExpectedEntry& e : R.Entries) {
    if (e.ByContent) {
      if (e.Type == "file") byContent.push_back(&e);
      continue;
    }
    auto it = ours.find(e.Name);
    if (e.Type == "dir") {
      EXPECT_TRUE(it != ours.end() && it->second.Type == 'd') << "missing folder " << e.Name;
      continue;
    }
    if (e.Type == "symlink") {
      EXPECT_TRUE(it != ours.end() && it->second.Type == 'f') << "missing link (as a file) " << e.Name;
      claimed.insert(e.Name);
      continue;
    }
    if (e.Type != "file") continue;
    if (it == ours.end() || it->second.Type != 'f') {
      if (!run.Unsupported.count(e.Name) || !R.OutOfScope) ADD_FAILURE() << "missing file " << e.Name;
      continue;
    }
    claimed.insert(e.Name);
    EXPECT_EQ(it->second.Size, e.Size) << e.Name;
    EXPECT_EQ(shaOf(e.Name), e.Sha) << e.Name;
  }
  for (const ExpectedEntry* e : byContent) {
    bool found = false;
    for (const auto& [path, node] : ours) {
      if (node.Type != 'f' || claimed.count(path) || node.Size != e->Size || shaOf(path) != e->Sha) continue;
      claimed.insert(path);
      found = true;
      break;
    }
    EXPECT_TRUE(found) << "no file with the content of " << e->Name << " (" << e->Size << " bytes)";
  }
  for (const auto& [path, node] : ours)
    if (node.Type == 'f' && !claimed.count(path)) ADD_FAILURE() << "unexpected file " << path;
}

std::string NameOf(const ::testing::TestParamInfo<CorpusRecord>& Info) { return Info.param.Id; }

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(LoadRecords()), NameOf);

}  // namespace
