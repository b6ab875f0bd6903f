// The shared corpus's ZIP archives (written by other projects) against the peer tools'
// consensus: "extract" archives give the expected files, or fail only on a compression method
// not decoded here; "reject" archives fail; none crashes or writes outside its target.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "Classes.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {

struct ExpectedFile {
  std::string Name, Sha;
  int64_t Size;
};

struct Record {
  std::string File, Verdict, Password, Features;
  std::vector<ExpectedFile> Files;
};

/// The manifest's ZIP records, flattened by Python (no JSON parser is linked into the tests).
std::vector<Record> ReadManifest(const std::string& Corpus) {
  const std::string script =
      "import json,sys\n"
      "m=json.load(open(sys.argv[1]))\n"
      "for a in m['archives']:\n"
      "  if a['format']!='zip': continue\n"
      "  e=a['expected']\n"
      "  fs=['%s\\x1e%s\\x1e%d'%(x.get('name_hex') or x['name'].encode().hex(),x['sha256'],x['size'])"
      " for x in e.get('entries',[]) if x['type']=='file']\n"
      "  print('\\x1f'.join([a['file'],e['verdict'],a.get('password',''),','.join(a.get('features',[]))]+fs))\n";
  TempDir t;
  testsupport::WriteFileString(t / "m.py", script);
  const std::string out =
      testsupport::RunOk("python3 " + testsupport::Quote(t / "m.py") + " " +
                         testsupport::Quote(Corpus + "/manifest.json"));
  std::vector<Record> records;
  std::istringstream lines(out);
  std::string line;
  auto split = [](const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
      if (c == sep) {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
    return parts;
  };
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
  };
  while (std::getline(lines, line)) {
    const auto f = split(line, '\x1f');
    if (f.size() < 4) continue;
    Record r{f[0], f[1], f[2], f[3], {}};
    for (size_t i = 4; i < f.size(); ++i) {
      const auto p = split(f[i], '\x1e');
      r.Files.push_back({unhex(p[0]), p[1], std::stoll(p[2])});
    }
    records.push_back(r);
  }
  return records;
}

struct Outcome {
  bool LoadFailed = false;
  std::string LoadError;
  std::vector<std::pair<std::string, int32_t>> Failures;  // entry name, error code
  std::map<std::string, std::string> Files;              // relative path -> sha256
};

Outcome ExtractRecord(const std::string& Path, const std::string& Password, const std::string& Out) {
  Outcome o;
  testsupport::MakeDirs(Out);
  try {
    TAbZipArchive a(UTF8ToUnicode(Path), fmOpenRead | fmShareDenyWrite);
    AbInstallZipExtractionHelpers(a);
    a.SetPassword(Password.empty() ? AnsiString("dummy") : Password);
    a.SetPasswordRetries(0);
    a.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* I, TAbProcessType, TAbErrorClass, int32_t Code) {
      o.Failures.emplace_back(UnicodeToUTF8(I->GetFileName()), Code);
    });
    a.Load();
    a.SetBaseDirectory(UTF8ToUnicode(Out));
    a.SetExtractOptions({eoCreateDirs, eoRestorePath});
    a.ExtractFiles(u"*");
  } catch (const Exception& e) {
    o.LoadFailed = true;
    o.LoadError = UnicodeToUTF8(e.Message);
  }
  for (const std::string& f : testsupport::ListFiles(Out)) o.Files[f] = testsupport::Sha256OfFile(Out + "/" + f);
  return o;
}

/// Tests every entry (local header against central record, decoding, CRC); returns the failures
/// other than unsupported methods.
std::vector<std::string> TestRecord(const std::string& Path, const std::string& Password) {
  std::vector<std::string> failures;
  TAbZipArchive a(UTF8ToUnicode(Path), fmOpenRead | fmShareDenyWrite);
  AbInstallZipExtractionHelpers(a);
  a.SetPassword(Password.empty() ? AnsiString("dummy") : Password);
  a.SetPasswordRetries(0);
  a.Load();
  for (int32_t i = 0; i < a.GetCount(); ++i) {
    try {
      TestEntry(&a, a.GetZipItem(i));
    } catch (const EAbZipInvalidMethod&) {
    } catch (const Exception& e) {
      failures.push_back(UnicodeToUTF8(a.GetItem(i)->GetFileName()) + ": " + UnicodeToUTF8(e.Message));
    }
  }
  return failures;
}

}  // namespace

TEST(AbZipCorpus, ArchivesMeetTheirExpectations) {
  const std::string corpus = testsupport::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus here";
  const std::vector<Record> records = ReadManifest(corpus);
  ASSERT_GT(records.size(), 100u);
  int extracted = 0;
  for (const Record& r : records) {
    SCOPED_TRACE(r.File);
    TempDir t;
    const std::string out = t / "a/b/out";
    const Outcome o = ExtractRecord(corpus + "/" + r.File, r.Password, out);
    // Never anything outside the target folder.
    for (const std::string& f : testsupport::ListFiles(t.Path())) EXPECT_EQ(f.rfind("a/b/out/", 0), 0u) << f;

    if (r.Verdict == "extract") {
      EXPECT_FALSE(o.LoadFailed) << o.LoadError;
      // Names written in a legacy code page decode by the locale's rules, as each tool's do, so
      // those archives are matched by content; the others by name and content.
      const bool byName = r.Features.find("oem-names") == std::string::npos &&
                          r.Features.find("unicode-path") == std::string::npos;
      std::multimap<std::string, std::string> produced;  // sha -> name
      for (const auto& [name, sha] : o.Files) produced.emplace(sha, name);
      bool unsupported = false;
      for (const auto& [name, code] : o.Failures) {
        if (code == AbUnknownCompressionMethod)
          unsupported = true;
        else
          ADD_FAILURE() << "entry " << name << " failed with code " << code;
      }
      for (const ExpectedFile& f : r.Files) {
        SCOPED_TRACE(f.Name);
        const auto it = o.Files.find(f.Name);
        if (byName && it != o.Files.end()) {
          EXPECT_EQ(it->second, f.Sha);
          continue;
        }
        if (!byName && produced.count(f.Sha) > 0) continue;
        EXPECT_TRUE(unsupported) << "missing without a method failure";
      }
      if (!unsupported && !o.LoadFailed) ++extracted;
      if (!o.LoadFailed)
        for (const std::string& f : TestRecord(corpus + "/" + r.File, r.Password)) ADD_FAILURE() << "test: " << f;
    } else if (r.Verdict == "reject") {
      // Failing to load, reporting failed entries, or skipping unsafe names all count.
      EXPECT_TRUE(o.LoadFailed || !o.Failures.empty() || o.Files.empty())
          << "a rejected archive extracted cleanly";
    }
  }
  EXPECT_GT(extracted, 20);
}
