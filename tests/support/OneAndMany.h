// For the suites that compare a run on one thread with a run on several: what a run did, and
// the check that two runs did the same.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CliRun.h"
#include "TestSupport.h"

namespace testsupport {

/// When the suite's program began: a file time after it is the time of writing (an entry
/// without a usable time), which two runs need not share to the second.
inline const time_t ProgramBegan = time(nullptr) - 1;

/// Every file, folder and link below Root: type, mode, time, contents, and which names share one
/// file (hard links, told by the smallest name of the group, whatever the listing order).
inline std::map<std::string, std::string> TreeOf(const std::string& Root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  if (!fs::exists(Root)) return tree;
  std::map<ino_t, std::string> firstName;
  for (const auto& e : fs::recursive_directory_iterator(Root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    const std::string rel = fs::relative(e.path(), Root).string();
    std::string v = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) {
      v += (st.st_mtime >= ProgramBegan ? std::string("written") : std::to_string(st.st_mtime)) + " " +
           ReadFileString(e.path());
      if (st.st_nlink > 1) v += " linked " + firstName.emplace(st.st_ino, rel).first->second;
    }
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(e.path()).string();
    tree[rel] = v;
  }
  std::map<std::string, std::string> least;
  for (auto& [name, v] : tree)
    if (size_t p = v.find(" linked "); p != std::string::npos) {
      auto [it, fresh] = least.emplace(v.substr(p + 8), name);
      if (!fresh && name < it->second) it->second = name;
    }
  for (auto& [name, v] : tree)
    if (size_t p = v.find(" linked "); p != std::string::npos) v = v.substr(0, p) + " linked " + least[v.substr(p + 8)];
  return tree;
}

/// What one extraction did: its events in order, how it ended, and what it left.
struct TOutcome {
  std::vector<std::string> Events;
  std::string Ended;
  std::map<std::string, std::string> Tree;
};

inline void ExpectSame(const TOutcome& One, const TOutcome& Many) {
  EXPECT_EQ(One.Ended, Many.Ended);
  EXPECT_EQ(One.Events.size(), Many.Events.size());
  for (size_t i = 0; i < std::min(One.Events.size(), Many.Events.size()); ++i)
    if (One.Events[i] != Many.Events[i]) {
      ADD_FAILURE() << "event " << i << ": " << One.Events[i] << " | " << Many.Events[i];
      break;
    }
  EXPECT_TRUE(One.Tree == Many.Tree) << "the files differ";
}

/// The tool with eight threads on Archive into Out, sent SIGINT after DelayMs: its wait status.
inline int InterruptedRun(const std::string& Archive, const std::string& Out, int DelayMs) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    const std::string tool = CliTool();
    execl(tool.c_str(), tool.c_str(), "-j", "8", "-q", "-d", Out.c_str(), Archive.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(static_cast<useconds_t>(DelayMs) * 1000);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

/// Runs the tool (-j 8) on Archive into a fresh folder once for each delay, with a SIGINT after
/// it: each run is done before the signal or ended by it. Check looks at what the run left.
inline void InterruptRuns(const std::string& Archive, std::initializer_list<int> DelaysMs,
                          const std::function<void(const std::string& Out)>& Check) {
  for (int delayMs : DelaysMs) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delayMs) + " ms");
    TempDir out;
    const int status = InterruptedRun(Archive, out.Path(), delayMs);
    ASSERT_NE(status, -1);
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)) << status;
    Check(out.Path());
  }
}

/// After a run interrupted over the files Names (their order in the archive, with no folder
/// entries): the files left are the first ones, and the only folders are theirs and the next
/// one's, which a run on one thread makes before that file. Folders made ahead for later files
/// must be gone.
inline void ExpectFoldersOfAPrefixOnly(const std::string& Out, const std::vector<std::string>& Names) {
  namespace fs = std::filesystem;
  size_t done = 0;
  while (done < Names.size() && fs::is_regular_file(Out + "/" + Names[done])) ++done;
  std::set<std::string> allowed;
  for (size_t i = 0; i <= done && i < Names.size(); ++i)
    for (fs::path p = fs::path(Names[i]).parent_path(); !p.empty(); p = p.parent_path()) allowed.insert(p.string());
  for (const auto& e : fs::recursive_directory_iterator(Out)) {
    const std::string rel = fs::relative(e.path(), Out).string();
    if (e.is_directory()) {
      EXPECT_TRUE(allowed.count(rel)) << rel << " was made ahead of its turn (" << done << " files done)";
    } else {
      EXPECT_TRUE(std::find(Names.begin(), Names.begin() + static_cast<std::ptrdiff_t>(done), rel) !=
                  Names.begin() + static_cast<std::ptrdiff_t>(done))
          << rel << " is left beyond the first " << done << " files";
    }
  }
}

}  // namespace testsupport
