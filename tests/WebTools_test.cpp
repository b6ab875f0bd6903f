// Archives as the common JavaScript libraries write them (jszip, yazl, archiver, adm-zip, tar,
// tar-stream): streamed entries with data descriptors, forced ZIP64, comments, pax records, links.
// They are small fixtures made once by tests/fixtures/webtools/make.js. The command-line tool must
// give what bsdtar gives, with one thread and with eight, and test and list them as sound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }
std::string FixtureDir() { return std::string(RUZUDOZI_SOURCE_DIR) + "/tests/fixtures/webtools"; }

// Each path's kind, and a file's bytes and time or a link's target. Folder times and modes are
// left out: these writers store none or the umask decides.
std::map<std::string, std::string> TreeOf(const std::string& Root) {
  std::map<std::string, std::string> t;
  for (auto it = fs::recursive_directory_iterator(Root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string v;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(p.c_str(), target, sizeof target);
      v = "link -> " + std::string(target, n > 0 ? size_t(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      v = "dir";
    } else if (S_ISREG(st.st_mode)) {
      v = "file " + Sha256OfFile(p) + " " + std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
    } else {
      v = "other";
    }
    t[p.substr(Root.size() + 1)] = v;
  }
  return t;
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FixtureDir(), ec)) {
    const std::string n = e.path().filename().string();
    if (n != "make.js") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class WebToolTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WebToolTest, GivesWhatBsdtarGives) {
  if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
  const std::string archive = FixtureDir() + "/" + GetParam();
  TempDir t;
  MakeDirs(t / "oracle");
  ASSERT_EQ(testsupport::Run("bsdtar -xf " + Quote(archive) + " -C " + Quote(t / "oracle")).Status, 0);
  const auto expected = TreeOf(t / "oracle");
  ASSERT_FALSE(expected.empty());
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    const std::string out = t / (std::string("ours") + threads);
    const ToolResult r = testsupport::Run(Quote(Tool()) + " -q -j " + threads + " -d " + Quote(out) + " " + Quote(archive) + " </dev/null");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(TreeOf(out), expected);
  }
  for (const char* mode : {"-t", "-l"}) {
    const ToolResult r = testsupport::Run(Quote(Tool()) + " " + mode + " " + Quote(archive) + " </dev/null");
    EXPECT_EQ(r.Status, 0) << mode << ": " << r.Output;
  }
}

std::string FixtureName(const ::testing::TestParamInfo<std::string>& Info) {
  std::string id;
  for (char c : Info.param) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

INSTANTIATE_TEST_SUITE_P(WebTools, WebToolTest, ::testing::ValuesIn(Fixtures()), FixtureName);

}  // namespace
