// ruzudozi.exe over the shared corpus against the Linux tool: the same -t status, the same
// extraction status and the same tree, but where Windows differs by design: a name Windows
// cannot hold is written with '_' (NameRulesWin.h), names that differ only in case are one file,
// a symbolic link is a file holding its target, and names whose stored bytes are no UTF-8 are
// not compared (Linux keeps the bytes; Windows names are UTF-16). Modes, attributes and times are
// not compared. Both tools run on the host (the Windows one through Wine), one command per
// archive; the Linux tool is the native build's, given to CMake as RUZUDOZI_HOST_CLI.
#include <gtest/gtest.h>

#include <cwctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NameRulesWin.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

struct Node {
  char Type = 'f';
  std::string Value;  // the content's sha256; a link's is its target's
  int Names = 0;      // stored names that meet here
};
using Tree = std::map<std::string, Node>;

// The name Windows gives a Linux name, folded for the case-blind comparison.
std::string WindowsKey(const std::string& Name) {
  UnicodeString u = UTF8ToUnicode(Name), out;
  size_t start = 0;
  while (start <= u.size()) {
    size_t end = u.find(u'/', start);
    if (end == UnicodeString::npos) end = u.size();
    UnicodeString seg = u.substr(start, end - start);
    MakeWindowsName(seg);
    if (!out.empty()) out += u'/';
    out += seg;
    start = end + 1;
  }
  for (auto& c : out) c = static_cast<char16_t>(std::towlower(c));
  return UnicodeToUTF8(out);
}

// The two listings tree_of.py printed, keyed for Windows; the Linux names that are no UTF-8 go
// to Skipped.
std::pair<Tree, Tree> Trees(const std::string& Listing, std::vector<std::string>& Skipped) {
  std::pair<Tree, Tree> t;
  Tree* cur = nullptr;
  std::istringstream in(Listing);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0) {
      cur = cur ? &t.second : &t.first;
      continue;
    }
    if (!cur || line.size() < 3) continue;
    const char type = line[0];
    std::string name = line.substr(2), value;
    if (type != 'd') {
      value = name.substr(name.rfind(' ') + 1);
      name.resize(name.rfind(' '));
    }
    if (cur == &t.first && name.find("\\x") != std::string::npos) {
      Skipped.push_back(name);
      continue;
    }
    // Their Windows names hold U+FFFD where the bytes were.
    if (cur == &t.second && !Skipped.empty() && name.find("\xEF\xBF\xBD") != std::string::npos) continue;
    Node& n = (*cur)[WindowsKey(name)];
    n.Type = type == 'l' ? 'f' : type;  // a link arrives as a file holding its target
    n.Value = value;
    ++n.Names;
  }
  return t;
}

TEST(CorpusCliWin, TheToolGivesWhatTheLinuxToolGives) {
  const std::string linux = RUZUDOZI_HOST_CLI;
  if (linux.empty()) GTEST_SKIP() << "no Linux tool given (RUZUDOZI_HOST_CLI) to compare with";
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no shared corpus here";
  const std::string windows = std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi";
  const std::string tree = std::string(RUZUDOZI_SOURCE_DIR) + "/tests/win/tree_of.py";
  const std::string list =
      RunOk("python3 -c " +
            Quote("import json, sys\n"
                  "for a in json.load(open(sys.argv[1]))['archives']:\n"
                  "  if a['format'] in ('zip', 'tar', 'gzip', 'bzip2'): print(a['file'])\n") +
            " " + Quote(corpus + "/manifest.json"));
  std::istringstream files(list);
  int compared = 0;
  for (std::string file; std::getline(files, file);) {
    SCOPED_TRACE(file);
    TempDir t;
    const std::string a = Quote(corpus + "/" + file), l = Quote(t / "linux"), w = Quote(t / "windows");
    // -o: what a name meets is replaced without a question on both sides.
    const ToolResult r = testsupport::Run(
        Quote(linux) + " -t " + a + " >/dev/null 2>&1 </dev/null; echo \"status $?\"; " +
        Quote(windows) + " -t " + a + " >/dev/null 2>&1 </dev/null; echo \"status $?\"; " +
        Quote(linux) + " -q -o -d " + l + " " + a + " >/dev/null 2>&1 </dev/null; echo \"status $?\"; " +
        Quote(windows) + " -q -o -d " + w + " " + a + " >/dev/null 2>&1 </dev/null; echo \"status $?\"; " +
        "mkdir -p " + l + " " + w + "; python3 " + Quote(tree) + " " + l + " " + w);
    std::istringstream out(r.Output);
    std::string word, statuses[4];
    for (auto& s : statuses) out >> word >> s;
    EXPECT_EQ(statuses[1], statuses[0]) << "-t status\n" << r.Output;
    EXPECT_EQ(statuses[3], statuses[2]) << "extraction status\n" << r.Output;
    std::vector<std::string> skipped;
    std::string rest((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    const auto [ours, theirs] = Trees(rest, skipped);
    for (const auto& [key, n] : ours) {
      auto it = theirs.find(key);
      if (it == theirs.end()) {
        ADD_FAILURE() << "missing on Windows: " << key;
        continue;
      }
      EXPECT_EQ(it->second.Type, n.Type) << key;
      // Names that meet as one file hold whichever came last.
      if (n.Names == 1 && n.Type == 'f') {
        EXPECT_EQ(it->second.Value, n.Value) << key;
      }
    }
    for (const auto& [key, n] : theirs) {
      if (!ours.count(key)) ADD_FAILURE() << "only on Windows: " << key;
    }
    if (!skipped.empty()) RecordProperty("not compared (no UTF-8): " + file, std::to_string(skipped.size()));
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
