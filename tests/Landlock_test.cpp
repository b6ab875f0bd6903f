// Landlock confinement of writes: a child process confined to folder A can still read everywhere
// and change anything beneath A, and every kind of change elsewhere is refused with EACCES.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Landlock.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// One change to the file system, tried in a folder that holds "old.txt", "old-dir/" and "sub/".
struct Change {
  const char* Name;
  std::function<int(const std::string& Dir)> Try;  // 0, or the errno it failed with
};

int Errno(int R) { return R == 0 ? 0 : errno; }
int OpenClose(const std::string& Path, int Flags) {
  int fd = open(Path.c_str(), Flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {"create a file", [](const std::string& D) { return OpenClose(D + "/new.txt", O_WRONLY | O_CREAT | O_EXCL); }},
      {"write an existing file", [](const std::string& D) { return OpenClose(D + "/old.txt", O_WRONLY); }},
      {"truncate by path", [](const std::string& D) { return Errno(truncate((D + "/old.txt").c_str(), 1)); }},
      {"make a folder", [](const std::string& D) { return Errno(mkdir((D + "/new-dir").c_str(), 0755)); }},
      {"make a symlink", [](const std::string& D) { return Errno(symlink("old.txt", (D + "/link").c_str())); }},
      {"make a fifo", [](const std::string& D) { return Errno(mkfifo((D + "/fifo").c_str(), 0644)); }},
      {"rename into a subfolder",
       [](const std::string& D) { return Errno(rename((D + "/old.txt").c_str(), (D + "/sub/moved.txt").c_str())); }},
      {"remove a file", [](const std::string& D) { return Errno(unlink((D + "/sub/gone.txt").c_str())); }},
      {"remove a folder", [](const std::string& D) { return Errno(rmdir((D + "/old-dir").c_str())); }},
  };
  return changes;
}

void Populate(const std::string& Dir) {
  WriteFileString(Dir + "/old.txt", "old\n");
  WriteFileString(Dir + "/sub/gone.txt", "gone\n");
  MakeDirs(Dir + "/old-dir");
}

// Runs Body in a child process and returns its exit status; the child's results travel through
// the exit status and a pipe, since a forked child must not report to the test framework.
int InChild(const std::function<int(int Out)>& Body, std::string& Report) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(Body(fds[1]));
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) Report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void Say(int Out, const std::string& S) {
  if (write(Out, S.data(), S.size()) < 0) _exit(99);
}

}  // namespace

TEST(Landlock, WritesBeneathTheFolderOnlyReadsEverywhere) {
  if (LandlockAbiVersion() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  TempDir t;
  const std::string a = t / "A", b = t / "B";
  Populate(a);
  Populate(b);
  std::string report;
  const int status = InChild(
      [&](int Out) {
        TLandlockOutcome r = RestrictWritesTo({a});
        if (r.State != TLandlockOutcome::Confined) {
          Say(Out, "not confined: " + r.Why + "\n");
          return 1;
        }
        int failures = 0;
        for (const Change& c : Changes()) {
          const int inA = c.Try(a), inB = c.Try(b);
          if (inA != 0 || inB != EACCES) {
            ++failures;
            Say(Out, std::string(c.Name) + ": in A " + strerror(inA) + ", in B " + strerror(inB) + "\n");
          }
        }
        // Reading outside stays free.
        if (ReadFileString(b + "/old.txt") != "old\n") {
          ++failures;
          Say(Out, "cannot read in B\n");
        }
        return failures ? 2 : 0;
      },
      report);
  EXPECT_EQ(status, 0) << report;
  // Nothing in B changed.
  EXPECT_EQ(ListFiles(b), (std::vector<std::string>{"old.txt", "sub/gone.txt"}));
  EXPECT_EQ(ReadFileString(b + "/old.txt"), "old\n");
}

// A file opened for writing before the confinement stays writable, as the terminal must.
TEST(Landlock, DescriptorsOpenedBeforeKeepTheirRights) {
  if (LandlockAbiVersion() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  TempDir t;
  MakeDirs(t / "A");
  const std::string early = t / "early.txt";
  std::string report;
  const int status = InChild(
      [&](int Out) {
        const int fd = open(early.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (RestrictWritesTo({t / "A"}).State != TLandlockOutcome::Confined) return 1;
        if (write(fd, "kept\n", 5) != 5 || ftruncate(fd, 5) != 0) {
          Say(Out, std::string("early descriptor refused: ") + strerror(errno) + "\n");
          return 2;
        }
        if (OpenClose(early, O_WRONLY) != EACCES) {
          Say(Out, "a new descriptor for writing was not refused\n");
          return 3;
        }
        return 0;
      },
      report);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(ReadFileString(early), "kept\n");
}

// A folder that cannot be opened fails the whole confinement, and leaves the process as it was.
TEST(Landlock, MissingFolderConfinesNothing) {
  if (LandlockAbiVersion() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  TempDir t;
  MakeDirs(t / "A");
  std::string report;
  const int status = InChild(
      [&](int Out) {
        TLandlockOutcome r = RestrictWritesTo({t / "A", t / "missing"});
        if (r.State != TLandlockOutcome::Failed || r.Why.find("missing") == std::string::npos) {
          Say(Out, "expected a failure naming the folder, got: " + r.Why + "\n");
          return 1;
        }
        return OpenClose(t / "outside.txt", O_WRONLY | O_CREAT);
      },
      report);
  EXPECT_EQ(status, 0) << report;
}
