// Every archive of the shared corpus (written by other projects' tools) through the extracting
// component set up as the command-line tool sets it up, against the peer tools' consensus: the
// extracted tree, nothing written outside the target folder, no partial file left by an entry
// that failed. One test per archive, so failures are listed one by one. Beside it, archives that
// the peer tools installed here write with their common options, through the command-line tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AbExcept.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "CliSetup.h"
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
  std::string Format;   // zip, tar, gzip, bzip2; 7z, rar, cab, lzh (other/)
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
    # WinZip AES is read now; what else the manifest calls out of scope must be reported unsupported.
    oos = any('(out of scope)' in f and 'winzip-aes' not in f for f in feats)
    print('\x1f'.join([a['file'], fmt, verdict, '1' if pw is not None else '0', (pw or '').encode().hex(),
                       '1' if stream_only else '0', str(ssize), ssha, '\x1e'.join(ents), '1' if oos else '0']))
# The archives of other formats (7z, RAR, cab, lha), with the entries bsdtar extracts from them.
import os
other = os.path.join(os.path.dirname(sys.argv[1]), 'other', 'expected.json')
if os.path.exists(other):
    for name, a in sorted(json.load(open(other))['archives'].items()):
        ents = []
        for x in a['entries']:
            raw = bytes.fromhex(x['name_hex']) if x.get('name_hex') else x['name'].encode('utf-8')
            ents.append('\x1d'.join([x['type'], raw.hex(), str(x.get('size', 0)), x.get('sha256', ''),
                                     '1' if x.get('name_hex') else '0']))
        print('\x1f'.join(['other/libarchive/' + name, a['format'], 'extract', '0', '', '0', '0', '',
                           '\x1e'.join(ents), '0']))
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
    t[it->path().generic_string().substr(Root.size() + 1)] = n;
  }
  return t;
}

// A file whose archive stores no time gets the time of its writing: "now" on both sides.
const time_t TestsStarted = time(nullptr);

// What two extractions of one archive must agree on: each path's kind, mode and time, the bytes of
// a file and the target of a link.
std::map<std::string, std::string> Contents(const std::string& Root) {
  std::map<std::string, std::string> m;
  for (const auto& [path, node] : Snapshot(Root)) {
    const std::string p = Root + "/" + path;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string v = std::string(1, node.Type) + " " + std::to_string(st.st_mode & 07777) + " " +
                    (st.st_mtim.tv_sec >= TestsStarted - 2 ? std::string("now")
                                                       : std::to_string(static_cast<long long>(st.st_mtim.tv_sec)));
    if (node.Type == 'f') v += " " + ShaOf(p);
    if (node.Type == 'l') {
      char target[4096];
      const ssize_t n = readlink(p.c_str(), target, sizeof target);
      v += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    m[path] = v;
  }
  return m;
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

// Extracts the archive as the command-line tool does (reading it once; ReadOnce false loads the
// whole list first, as the window does), watching the tree between entries so that a file left
// behind by an entry that failed is caught whatever name it got.
Outcome ExtractLikeTheTool(const CorpusRecord& R, const std::string& Archive, const std::string& Out,
                           bool ReadOnce = true) {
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
    // every other failure removes what it wrote. A link is made (or refused) at the end of the
    // run, after the entry that is current then.
    if (name == current) currentFailed = !(Class == ecRuzudozi && Code == AbZipBadCRC);
  });
  // The tool answers password requests only on a terminal; a test has none.
  z.SetOnNeedPassword([](TObject*, AnsiString&) {});
  z.SetOnConfirmOverwrite([](UnicodeString&, bool& Confirm) { Confirm = true; });
  try {
    TCliSettings settings;
    settings.Archive = UTF8ToUnicode(Archive);
    settings.BaseDirectory = UTF8ToUnicode(Out);
    if (R.HasPassword) settings.Password = R.Password;
    settings.ReadOnce = ReadOnce;
    const TCliOpened opened = ConfigureExtractor(z, settings);
    // The tool goes on with the entries before damage, and fails the run.
    if (opened.Damaged) {
      res.LoadFailed = true;
      res.LoadError = "damaged: " + UnicodeToUTF8(ExceptionMessage(opened.Damage));
    }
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

std::vector<std::string> NamesOf(const std::vector<std::string>& Failures) {
  std::vector<std::string> names;
  for (const std::string& f : Failures) names.push_back(f.substr(0, f.find(": ")));
  return names;
}

// A tar read as it comes (the tool) and the same tar loaded whole first (the window) give the
// same files, the same failed entries and the same verdict on the archive.
class ReadOnceTest : public ::testing::TestWithParam<CorpusRecord> {};

TEST_P(ReadOnceTest, GivesWhatTheLoadedListGives) {
  const CorpusRecord& R = GetParam();
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus here";
  TempDir t;
  const Outcome once = ExtractLikeTheTool(R, corpus + "/" + R.File, t / "once");
  const Outcome loaded = ExtractLikeTheTool(R, corpus + "/" + R.File, t / "loaded", false);
  EXPECT_EQ(once.LoadFailed, loaded.LoadFailed) << once.LoadError << " / " << loaded.LoadError;
  EXPECT_EQ(NamesOf(once.Failures), NamesOf(loaded.Failures)) << Join(once.Failures) << "\n--" << Join(loaded.Failures);
  EXPECT_EQ(Contents(t / "once"), Contents(t / "loaded"));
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
  // A tool's symlink whose target stays inside is a symbolic link again; hard links are files.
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
      EXPECT_TRUE(it != ours.end() && it->second.Type == 'l') << "missing link " << e.Name;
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

// Reading once changes only how tars are read: those of the corpus, plain and compressed.
std::vector<CorpusRecord> TarRecords() {
  std::vector<CorpusRecord> tars;
  for (const CorpusRecord& r : LoadRecords()) {
    const std::string dir = r.File.substr(0, r.File.find('/'));
    if (dir == "tar" || dir == "gzip" || dir == "bzip2") tars.push_back(r);
  }
  return tars;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReadOnceTest, ::testing::ValuesIn(TarRecords()), NameOf);

// Archives written at test time by the tools users have, each with a common option set, from one
// source tree; the command-line tool must give back the tree. $S is the source folder, $A the
// archive to write.
struct ToolRow {
  const char* Name;
  const char* Tool;     // program that must be on PATH
  const char* Archive;  // file name: the extension drives detection as it does for users
  const char* Command;
  const char* Password = nullptr;
  bool SingleFile = false;  // one file only: a gzip/bzip2 stream, or a one-entry ZIP
  bool StoresFolders = true;  // the archive holds the empty folder as an entry of its own
  bool HoldsLongName = true;  // the format can hold the 155-byte name (v7 cannot)
};

const ToolRow ToolRows[] = {
    {"zip_default", "zip", "a.zip", "cd $S && zip -qr $A ."},
    {"zip_store", "zip", "a.zip", "cd $S && zip -qr -0 $A ."},
    {"zip_best", "zip", "a.zip", "cd $S && zip -qr -9 $A ."},
    {"zip_bzip2", "zip", "a.zip", "cd $S && zip -qr -Z bzip2 $A ."},
    {"zip_password", "zip", "a.zip", "cd $S && zip -qr -P secret $A .", "secret"},
    {"zip_streamed", "zip", "a.zip", "cd $S && find . -type f | sort | zip -q -fd - -@ > $A", nullptr, false, false},
    {"zip_no_dir_entries", "zip", "a.zip", "cd $S && zip -qr -D $A .", nullptr, false, false},
    {"zip_split", "zip", "a.zip", "cd $S && zip -qr -s 64k $A ."},
    {"7zz_deflate", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=Deflate $A . >/dev/null"},
    {"7zz_deflate64", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=Deflate64 $A . >/dev/null"},
    {"7zz_bzip2", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=BZip2 $A . >/dev/null"},
    {"7zz_lzma", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=LZMA $A . >/dev/null"},
    {"7zz_ppmd", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=PPMd $A . >/dev/null"},
    {"7zz_store", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=Copy $A . >/dev/null"},
    {"7zz_zipcrypto", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mem=ZipCrypto -psecret $A . >/dev/null", "secret"},
    {"7zz_utf8_names", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mcu=on $A . >/dev/null"},
    {"7zz_tar", "7zz", "a.tar", "cd $S && 7zz a -bd -ttar $A . >/dev/null"},
    {"7zz_gzip_file", "7zz", "big.bin.gz", "cd $S && 7zz a -bd -tgzip $A big.bin >/dev/null", nullptr, true},
    {"7zz_bzip2_file", "7zz", "big.bin.bz2", "cd $S && 7zz a -bd -tbzip2 $A big.bin >/dev/null", nullptr, true},
    {"bsdtar_zip", "bsdtar", "a.zip", "cd $S && bsdtar -cf $A --format zip ."},
    {"bsdtar_zip_store", "bsdtar", "a.zip", "cd $S && bsdtar -cf $A --format zip --options zip:compression=store ."},
    {"bsdtar_ustar", "bsdtar", "a.tar", "cd $S && bsdtar -cf $A --format ustar ."},
    {"bsdtar_pax", "bsdtar", "a.tar", "cd $S && bsdtar -cf $A --format pax ."},
    {"bsdtar_gnutar", "bsdtar", "a.tar", "cd $S && bsdtar -cf $A --format gnutar ."},
    {"bsdtar_pax_gz", "bsdtar", "a.tar.gz", "cd $S && bsdtar -czf $A --format pax ."},
    {"bsdtar_default_gz", "bsdtar", "a.tar.gz", "cd $S && bsdtar -czf $A ."},
    {"bsdtar_default_bz2", "bsdtar", "a.tar.bz2", "cd $S && bsdtar -cjf $A ."},
    {"gnutar_v7", "tar", "a.tar", "cd $S && tar --format=v7 -cf $A --exclude='*lllll*' .", nullptr, false, true, false},
    {"gnutar_oldgnu", "tar", "a.tar", "cd $S && tar --format=oldgnu -cf $A ."},
    {"gnutar_gnu", "tar", "a.tar", "cd $S && tar --format=gnu -cf $A ."},
    {"gnutar_ustar", "tar", "a.tar", "cd $S && tar --format=ustar -cf $A ."},
    {"gnutar_posix", "tar", "a.tar", "cd $S && tar --format=posix -cf $A ."},
    {"gnutar_gzip", "tar", "a.tar.gz", "cd $S && tar -czf $A ."},
    {"gnutar_posix_gzip", "tar", "a.tar.gz", "cd $S && tar --format=posix -czf $A ."},
    {"gnutar_posix_bzip2", "tar", "a.tar.bz2", "cd $S && tar --format=posix -cjf $A ."},
    {"gnutar_tgz", "tar", "a.tgz", "cd $S && tar -czf $A ."},
    {"gnutar_bzip2", "tar", "a.tar.bz2", "cd $S && tar -cjf $A ."},
    {"gnutar_tbz", "tar", "a.tbz", "cd $S && tar -cjf $A ."},
    {"gnutar_blocking_factor_1", "tar", "a.tar", "cd $S && tar -b 1 -cf $A ."},
    {"pigz_tar", "pigz", "a.tar.gz", "cd $S && tar -cf - . | pigz -9 > $A"},
    {"pigz_independent_blocks", "pigz", "a.tar.gz", "cd $S && tar -cf - . | pigz -i -b 32 > $A"},
    {"pigz_zip", "pigz", "big.zip", "cd $S && pigz -K -c big.bin > $A", nullptr, true},
    {"lbzip2_tar", "lbzip2", "a.tar.bz2", "cd $S && tar -cf - . | lbzip2 -9 > $A"},
    {"gzip_file", "gzip", "big.bin.gz", "cd $S && gzip -9 -c big.bin > $A", nullptr, true},
    {"gzip_file_no_name", "gzip", "big.bin.gz", "cd $S && gzip -n -c big.bin > $A", nullptr, true},
    {"gzip_file_two_members", "gzip", "big.bin.gz",
     "cd $S && head -c 100000 big.bin | gzip -c > $A && tail -c +100001 big.bin | gzip -c >> $A", nullptr, true},
    {"bzip2_file", "bzip2", "big.bin.bz2", "cd $S && bzip2 -9 -c big.bin > $A", nullptr, true},
    {"bzip2_file_two_streams", "bzip2", "big.bin.bz2",
     "cd $S && head -c 100000 big.bin | bzip2 -c > $A && tail -c +100001 big.bin | bzip2 -c >> $A", nullptr, true},
    {"gnutar_xz", "xz", "a.tar.xz", "cd $S && tar -cJf $A ."},
    {"gnutar_zstd", "zstd", "a.tar.zst", "cd $S && tar --zstd -cf $A ."},
    {"xz_threaded_blocks", "xz", "a.txz", "cd $S && tar -cf - . | xz -T4 --block-size=65536 -c > $A"},
    {"xz_best", "xz", "a.tar.xz", "cd $S && tar -cf - . | xz -9e -c > $A"},
    {"zstd_long_best", "zstd", "a.tzst", "cd $S && tar -cf - . | zstd -q --long=30 -19 -c > $A"},
    {"zstd_fast", "zstd", "a.tar.zst", "cd $S && tar -cf - . | zstd -q -1 -c > $A"},
    {"xz_filters_and_sha256", "xz", "a.tar.xz", "cd $S && tar -cf - . | xz -c --x86 --delta=dist=4 --lzma2 --check=sha256 > $A"},
    {"xz_no_check", "xz", "a.tar.xz", "cd $S && tar -cf - . | xz -c --check=none > $A"},
    {"zstd_long_31", "zstd", "a.tar.zst", "cd $S && tar -cf - . | zstd -q --long=31 -c > $A"},
    {"zstd_skippable_frame_first", "zstd", "a.tar.zst",
     "cd $S && printf 'P*M\\030\\004\\000\\000\\000abcd' > $A && tar -cf - . | zstd -q --no-check -c >> $A"},
    {"7zz_xz_zip", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=xz $A . >/dev/null"},
    {"xz_file", "xz", "big.bin.xz", "cd $S && xz -c big.bin > $A", nullptr, true},
    {"xz_file_two_streams", "xz", "big.bin.xz",
     "cd $S && head -c 100000 big.bin | xz -c > $A && tail -c +100001 big.bin | xz -c >> $A", nullptr, true},
    {"zstd_file", "zstd", "big.bin.zst", "cd $S && zstd -q -c big.bin > $A", nullptr, true},
    {"zstd_file_two_frames", "zstd", "big.bin.zst",
     "cd $S && head -c 100000 big.bin | zstd -q -c > $A && tail -c +100001 big.bin | zstd -q -c >> $A", nullptr, true},
    {"7zz_aes128_deflate", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mem=AES128 -psecret $A . >/dev/null", "secret"},
    {"7zz_aes192_lzma", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=LZMA -mem=AES192 -psecret $A . >/dev/null", "secret"},
    {"7zz_aes256_store", "7zz", "a.zip", "cd $S && 7zz a -bd -tzip -mm=Copy -mem=AES256 -psecret $A . >/dev/null", "secret"},
    {"python_zip_deflated", "python3", "a.zip",
     "cd $S && python3 -c \"import zipfile,os; z=zipfile.ZipFile($A,'w',zipfile.ZIP_DEFLATED); "
     "[z.write(os.path.join(r,f)) for r,d,fs in os.walk('.') for f in fs]; z.close()\"", nullptr, false, false},
    {"python_zip_bzip2", "python3", "a.zip",
     "cd $S && python3 -c \"import zipfile,os; z=zipfile.ZipFile($A,'w',zipfile.ZIP_BZIP2); "
     "[z.write(os.path.join(r,f)) for r,d,fs in os.walk('.') for f in fs]; z.close()\"", nullptr, false, false},
    {"python_zip_lzma", "python3", "a.zip",
     "cd $S && python3 -c \"import zipfile,os; z=zipfile.ZipFile($A,'w',zipfile.ZIP_LZMA); "
     "[z.write(os.path.join(r,f)) for r,d,fs in os.walk('.') for f in fs]; z.close()\"", nullptr, false, false},
    {"python_zip_zip64", "python3", "a.zip",
     "cd $S && python3 -c \"import zipfile,os; z=zipfile.ZipFile($A,'w',zipfile.ZIP_DEFLATED); "
     "[z.open(os.path.join(r,f)[2:],'w',force_zip64=True).write(open(os.path.join(r,f),'rb').read())"
     " for r,d,fs in os.walk('.') for f in fs]; z.close()\"", nullptr, false, false},
    {"python_zip_unseekable", "python3", "a.zip",
     "cd $S && python3 -c \"import zipfile,os\nclass W:\n  def __init__(s,f): s.f=f\n  def write(s,b): return s.f.write(b)\n"
     "  def flush(s): s.f.flush()\nz=zipfile.ZipFile(W(open($A,'wb')),'w',zipfile.ZIP_LZMA)\n"
     "for r,d,fs in os.walk('.'):\n  for f in fs: z.writestr(os.path.join(r,f)[2:], open(os.path.join(r,f),'rb').read())\n"
     "z.close()\"", nullptr, false, false},
    {"zip_zip64_forced", "zip", "a.zip", "cd $S && zip -qr -fz $A ."},
    {"zip_to_pipe", "zip", "a.zip", "cd $S && zip -qr - . | cat > $A"},
    {"zip_comments", "zip", "a.zip",
     "cd $S && zip -qr $A . && echo 'archive comment' | zip -qz $A && printf 'one\\ntwo\\n' | zip -qc $A text.txt big.bin"},
    {"jar_no_manifest", "jar", "a.zip", "cd $S && jar cfM $A ."},
    {"jar_stored", "jar", "a.zip", "cd $S && jar cfM0 $A ."},
    {"7zz_7z_lzma2_solid", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -ms=on -mx=9 $A . >/dev/null"},
    {"7zz_7z_ppmd_not_solid", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -ms=off -m0=PPMd $A . >/dev/null"},
    {"7zz_7z_bzip2_headers_plain", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -m0=BZip2 -mhc=off $A . >/dev/null"},
    {"7zz_7z_store", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -m0=Copy $A . >/dev/null"},
    {"7zz_7z_delta_lzma", "7zz", "a.7z", "cd $S && 7zz a -bd -t7z -m0=Delta:4 -m1=LZMA $A . >/dev/null"},
    {"gnutar_volume_label", "tar", "a.tar", "cd $S && tar -V 'Backup of 2021' -cf $A ."},
    // A hard link to a symbolic link (ln on Linux links the link itself): a link again, not a file.
    {"gnutar_hardlinked_symlink", "tar", "a.tar.gz", "cd $S && ln -s text.txt sl && ln sl hl && tar -czf $A . && rm sl hl"},
    // Many hard links to two symbolic links, taking turns, in a compressed tar read as it comes.
    {"gnutar_links_to_two_hardlinked_symlinks", "tar", "a.tar.gz",
     "cd $S && ln -s text.txt s1 && ln -s big.bin s2 && for i in $(seq 30); do ln s1 a$i && ln s2 b$i; done && "
     "tar -czf $A . && rm s1 s2 a* b*"},
    {"cpio_newc_hardlinked_symlink", "cpio", "a.cpio",
     "cd $S && ln -s text.txt sl && ln sl hl && find . | cpio --quiet -o -H newc > $A && rm sl hl"},
    {"cpio_odc_hardlinked_symlink", "cpio", "a.cpio",
     "cd $S && ln -s text.txt sl && ln sl hl && find . | cpio --quiet -o -H odc > $A && rm sl hl"},
    {"xorriso_hardlinked_symlink", "xorriso", "a.iso",
     "cd $S && ln -s text.txt sl && ln sl hl && xorriso -as mkisofs -quiet -R --hardlinks -o $A . 2>/dev/null && rm sl hl"},
    {"gnutar_incremental", "tar", "a.tar", "cd $S && tar -g ../snapshot -cf $A ."},
    {"gnutar_numeric_owner", "tar", "a.tar", "cd $S && tar --numeric-owner --owner=4321 --group=8765 -cf $A ."},
    {"gnutar_posix_xattrs", "tar", "a.tar",
     "cd $S && python3 -c \"import os; os.setxattr('text.txt', 'user.note', b'kept')\" 2>/dev/null; "
     "tar --format=posix --xattrs --acls -cf $A ."},
    {"gnutar_hard_dereference_xz", "tar", "a.tar.xz", "cd $S && tar --hard-dereference -cJf $A ."},
    {"python_tar_pax_gz", "python3", "a.tar.gz",
     "cd $S && python3 -c \"import tarfile; t=tarfile.open($A,'w:gz',format=tarfile.PAX_FORMAT); "
     "t.add('.'); t.close()\""},
    {"python_tar_gnu_bz2", "python3", "a.tar.bz2",
     "cd $S && python3 -c \"import tarfile; t=tarfile.open($A,'w:bz2',format=tarfile.GNU_FORMAT); "
     "t.add('.'); t.close()\""},
};

std::string Replace(std::string S, const std::string& From, const std::string& To) {
  for (size_t at = S.find(From); at != std::string::npos; at = S.find(From, at + To.size())) S.replace(at, From.size(), To);
  return S;
}

// 155 bytes: more than a tar name field, but ustar can split it into prefix and name.
std::string LongName() { return std::string(60, 'p') + "/" + std::string(90, 'l') + ".txt"; }

// The source tree: text, incompressible bytes, an empty file, nested and empty folders, a name
// with spaces, a non-ASCII name and a name longer than a ustar field.
std::map<std::string, std::string> SourceTree() {
  std::map<std::string, std::string> t;
  t["text.txt"] = SampleText(150000, 3);
  const std::vector<uint8_t> rnd = RandomBytes(300000, 7);
  t["big.bin"] = std::string(rnd.begin(), rnd.end());
  t["empty.txt"] = "";
  t["dir/sub/nested file.txt"] = "nested\n";
  t[LongName()] = "long name\n";
  t["d\xc3\xbc" "r/gr\xc3\xbc\xc3\x9f" "e.txt"] = "gr\xc3\xbc\xc3\x9f" "e\n";
  return t;
}

class ToolMadeTest : public ::testing::TestWithParam<ToolRow> {};

TEST_P(ToolMadeTest, GivesBackTheSourceTree) {
  const ToolRow& row = GetParam();
  if (!HaveTool(row.Tool)) GTEST_SKIP() << row.Tool << " is not installed";
  TempDir t;
  const std::map<std::string, std::string> tree = SourceTree();
  for (const auto& [name, data] : tree) WriteFileString(t / ("src/" + name), data);
  MakeDirs(t / "src/empty dir");
  const std::string archive = t / (std::string("in/") + row.Archive);
  MakeDirs(t / "in");
  std::string cmd = Replace(Replace(row.Command, "$S", Quote(t / "src")), "$A", Quote(archive));
  ASSERT_EQ(testsupport::Run(cmd).Status, 0) << cmd;

  const std::string out = t / "out";
  std::string args = "-d " + Quote(out);
  if (row.Password) args += " -p " + Quote(row.Password);
  ToolResult r = testsupport::Run(Quote(std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi") + " -q " + args + " " + Quote(archive) +
                     " </dev/null");
  EXPECT_EQ(r.Status, 0) << r.Output;

  const Tree ours = Snapshot(out);
  // The tool reads a tar as it comes; loaded whole first (as the window reads it) it is the same.
  const std::string ext = fs::path(row.Archive).extension().string();
  if (!row.SingleFile && ext != ".zip") {
    const std::string loaded = t / "loaded";
    ToolResult l = testsupport::Run("RUZUDOZI_TEST_PAGED=1 " + Quote(std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi") +
                                    " -q " + Replace(args, Quote(out), Quote(loaded)) + " " + Quote(archive) + " </dev/null");
    EXPECT_EQ(l.Status, r.Status) << l.Output;
    EXPECT_EQ(Contents(loaded), Contents(out));
  }
  if (row.SingleFile) {
    std::vector<std::string> files;
    for (const auto& [path, node] : ours)
      if (node.Type == 'f') files.push_back(path);
    ASSERT_EQ(files.size(), 1u) << r.Output;
    EXPECT_TRUE(ReadFileString(out + "/" + files[0]) == tree.at("big.bin")) << files[0] << " differs from big.bin";
    return;
  }
  // ASCII names must match; a non-ASCII name is stored in the tool's idea of the locale's code
  // page unless it flags UTF-8, and decodes by ours, so those files are matched by content.
  std::set<std::string> claimed;
  for (const auto& [name, data] : tree) {
    if (name == LongName() && !row.HoldsLongName) continue;
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      EXPECT_TRUE(ours.count(name) && ReadFileString(out + "/" + name) == data) << "missing or different: " << name;
      claimed.insert(name);
      continue;
    }
    bool found = false;
    for (const auto& [path, node] : ours)
      if (node.Type == 'f' && !claimed.count(path) && node.Size == int64_t(data.size()) &&
          ReadFileString(out + "/" + path) == data && !tree.count(path)) {
        claimed.insert(path);
        found = true;
        break;
      }
    EXPECT_TRUE(found || (ours.count(name) && ReadFileString(out + "/" + name) == data)) << "missing: " << name;
    if (!found) claimed.insert(name);
  }
  for (const auto& [path, node] : ours)
    if (node.Type == 'f' && !claimed.count(path)) ADD_FAILURE() << "unexpected file " << path;
  if (row.StoresFolders) {
    EXPECT_TRUE(ours.count("empty dir") && ours.at("empty dir").Type == 'd') << "the empty folder did not come out";
  }
}

std::string ToolRowName(const ::testing::TestParamInfo<ToolRow>& Info) { return Info.param.Name; }
void PrintTo(const ToolRow& R, std::ostream* Os) { *Os << R.Name; }

INSTANTIATE_TEST_SUITE_P(ToolMade, ToolMadeTest, ::testing::ValuesIn(ToolRows), ToolRowName);

// An entry over 4 GiB, as Python's zipfile writes it (ZIP64 sizes in the local and central
// headers): listed with its size and tested whole. The source is a sparse file and the archive
// about 20 MB; nothing of that size is extracted.
TEST(ToolMadeLarge, ZipEntryBeyondFourGiBListsAndTests) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir t;
  const std::string archive = t / "big.zip";
  ToolResult made = testsupport::Run(
      "cd " + Quote(t.Path()) + " && truncate -s 4300M zeros.bin && python3 -c \"import zipfile\n"
      "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
      "  z.write('zeros.bin'); z.writestr('small.txt', 'small\\\\n')\" && rm zeros.bin");
  ASSERT_EQ(made.Status, 0) << made.Output;
  const std::string tool = Quote(std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi");
  ToolResult list = testsupport::Run(tool + " -l " + Quote(archive) + " </dev/null");
  EXPECT_EQ(list.Status, 0) << list.Output;
  EXPECT_NE(list.Output.find("4508876800"), std::string::npos) << list.Output;
  ToolResult test = testsupport::Run(tool + " -t " + Quote(archive) + " </dev/null");
  EXPECT_EQ(test.Status, 0) << test.Output;
  ToolResult one = testsupport::Run(tool + " -q -d " + Quote(t / "out") + " " + Quote(archive) + " small.txt </dev/null");
  EXPECT_EQ(one.Status, 0) << one.Output;
  EXPECT_EQ(ReadFileString(t / "out/small.txt"), "small\n");
}

}  // namespace
