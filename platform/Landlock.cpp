// Landlock through its three system calls (glibc has no wrappers): ask the ABI version, build a
// ruleset that handles the write rights of that version, allow them beneath each folder, and
// restrict the calling thread.
#include "Landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Rights newer than the installed kernel headers; the values are the kernel's ABI.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace {

// The rights that change the file system, each with the first ABI that knows it. Reading,
// listing and executing are left unhandled, so they stay allowed everywhere.
struct TRight {
  uint64_t Bit;
  int SinceAbi;
};
constexpr TRight WriteRights[] = {
    {LANDLOCK_ACCESS_FS_WRITE_FILE, 1},  {LANDLOCK_ACCESS_FS_REMOVE_DIR, 1},
    {LANDLOCK_ACCESS_FS_REMOVE_FILE, 1}, {LANDLOCK_ACCESS_FS_MAKE_CHAR, 1},
    {LANDLOCK_ACCESS_FS_MAKE_DIR, 1},    {LANDLOCK_ACCESS_FS_MAKE_REG, 1},
    {LANDLOCK_ACCESS_FS_MAKE_SOCK, 1},   {LANDLOCK_ACCESS_FS_MAKE_FIFO, 1},
    {LANDLOCK_ACCESS_FS_MAKE_BLOCK, 1},  {LANDLOCK_ACCESS_FS_MAKE_SYM, 1},
    {LANDLOCK_ACCESS_FS_REFER, 2},       {LANDLOCK_ACCESS_FS_TRUNCATE, 3},
    {LANDLOCK_ACCESS_FS_IOCTL_DEV, 5},
};

uint64_t WriteRightsOf(int Abi) {
  uint64_t r = 0;
  for (const TRight& w : WriteRights)
    if (Abi >= w.SinceAbi) r |= w.Bit;
  return r;
}

/// A descriptor closed with its scope.
struct TFd {
  int Fd = -1;
  explicit TFd(int F) : Fd(F) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
};

std::string SysText(const char* What) { return std::string(What) + ": " + strerror(errno); }

}  // namespace

int LandlockAbiVersion() {
  const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

TLandlockOutcome RestrictWritesTo(const std::vector<std::string>& Folders) {
  TLandlockOutcome res;
  res.Abi = LandlockAbiVersion();
  if (res.Abi == 0) {
    res.Why = errno == EOPNOTSUPP ? "Landlock is disabled in this kernel" : "this kernel has no Landlock";
    return res;
  }
  res.State = TLandlockOutcome::Failed;
  const uint64_t rights = WriteRightsOf(res.Abi);

  // Only the first member is read: the kernel takes the size given and zero-fills the rest.
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  TFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (ruleset.Fd < 0) {
    res.Why = SysText("cannot create a Landlock ruleset");
    return res;
  }
  for (const std::string& folder : Folders) {
    TFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Fd < 0) {
      res.Why = SysText(("cannot open " + folder).c_str());
      return res;
    }
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = dir.Fd;
    if (syscall(SYS_landlock_add_rule, ruleset.Fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
      res.Why = SysText(("cannot allow writes beneath " + folder).c_str());
      return res;
    }
  }
  // Without CAP_SYS_ADMIN the kernel confines only a process that can gain no privileges.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    res.Why = SysText("cannot set no_new_privs");
    return res;
  }
  if (syscall(SYS_landlock_restrict_self, ruleset.Fd, 0) != 0) {
    res.Why = SysText("cannot enforce the Landlock ruleset");
    return res;
  }
  res.State = TLandlockOutcome::Confined;
  return res;
}
