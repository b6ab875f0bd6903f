// Descriptor-relative output: folders by openat(O_NOFOLLOW), files unpublished until linked or
// renamed into place, hidden names cleaned up on fatal signals.
#include "OutputFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

void CloseFd(int Fd) { close(Fd); }

int OpenFolderByPath(const std::string& Path) {
  // open("") fails with ENOENT, so an empty path is taken as the current folder.
  return open(Path.empty() ? "." : Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenFolderAt(int Parent, const std::string& Name) {
  // O_NOFOLLOW guards only the last component, so Name must be a single segment: in "a/b" a link
  // at a would still be followed.
  return openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int LookAt(int Parent, const std::string& Name, TNameKind& Kind, dev_t* Dev, ino_t* Ino) {
  struct stat st;
  if (fstatat(Parent, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT counts as Missing; any other errno reaches the caller through -1, with Kind left
    // unset.
    if (errno != ENOENT) return -1;
    Kind = TNameKind::Missing;
    return 0;
  }
  if (S_ISREG(st.st_mode))
    Kind = TNameKind::File;
  else if (S_ISDIR(st.st_mode))
    Kind = TNameKind::Folder;
  else if (S_ISLNK(st.st_mode))
    Kind = TNameKind::Link;
  else
    Kind = TNameKind::Other;
  // Dev and Ino are written only when something is there; for Missing they keep the caller's
  // values.
  if (Dev) *Dev = st.st_dev;
  if (Ino) *Ino = st.st_ino;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Hidden names, remembered where a signal handler can reach them

namespace {

constexpr size_t HiddenSlots = 64;
// Names from NewHiddenName take 5 + 10 characters and a terminator, 16 bytes, so they fit.
constexpr size_t HiddenNameMax = 24;

// Folder doubles as the slot's state: -1 is free, -2 is being filled, and 0 or more is a folder
// descriptor with a complete name beside it. That descriptor has to stay open while the slot holds
// it, because the signal handler removes the name relative to it.
struct THiddenSlot {
  std::atomic<int> Folder{-1};
  char Name[HiddenNameMax];
};
// A fixed array with atomic states lets the handler walk it without allocating or locking.
THiddenSlot HiddenNames[HiddenSlots];

void Remember(int Folder, const std::string& Name) {
  // Names that would not fit with their terminator are not recorded, nor is one that finds all 64
  // slots taken. Publish and Discard work from File.Hidden and do not need the slot.
  if (Name.size() >= HiddenNameMax) return;
  for (THiddenSlot& s : HiddenNames) {
    int expected = -1;
    // -2 reserves the slot while its name is filled in.
    if (s.Folder.compare_exchange_strong(expected, -2)) {
      std::memcpy(s.Name, Name.c_str(), Name.size() + 1);
      // Stored last: once the handler sees a descriptor here, the name is complete.
      s.Folder.store(Folder);
      return;
    }
  }
}

// Matches on the descriptor number, so Folder must be the same descriptor that was given to
// Remember, not a duplicate of it.
void Forget(int Folder, const std::string& Name) {
  for (THiddenSlot& s : HiddenNames)
    if (s.Folder.load() == Folder && Name == s.Name) {
      s.Folder.store(-1);
      return;
    }
}

}  // namespace

// Folders made ahead, newest first, so that a folder comes before the one it was made in. The
// handler only walks the list forward; a node is linked in whole, and unlinked before it is
// freed. Workers block the fatal signals, so the handler runs on the thread that remembers and
// forgets, between two of its steps.
struct TAheadFolderNode {
  std::atomic<TAheadFolderNode*> Next{nullptr};
  TAheadFolderNode* Prev = nullptr;
  int Base = -1;
  std::string Path;
};

namespace {

std::atomic<TAheadFolderNode*> AheadFolders{nullptr};

void OnFatalSignal(int Signal) {
  for (THiddenSlot& s : HiddenNames) {
    int folder = s.Folder.load();
    if (folder >= 0) unlinkat(folder, s.Name, 0);
  }
  for (TAheadFolderNode* n = AheadFolders.load(std::memory_order_acquire); n;
       n = n->Next.load(std::memory_order_acquire))
    unlinkat(n->Base, n->Path.c_str(), AT_REMOVEDIR);
  raise(Signal);  // the handler was reset: the default action ends the process
}

std::string NewHiddenName() {
  // One generator per thread, so that workers need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string n = ".rzd-";
  // The -1 leaves out the string's terminator: 36 characters to choose from.
  for (int i = 0; i < 10; ++i) n += digits[gen() % (sizeof digits - 1)];
  return n;
}

// linkat of an anonymous file: AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH on kernels before 6.10,
// the /proc path does not. Once the /proc path worked where the other was refused, it is taken
// at once: one call per file.
std::atomic<bool> EmptyPathRefused{false};

int LinkAnonymous(int Fd, int Folder, const std::string& Name) {
  const bool refused = EmptyPathRefused.load(std::memory_order_relaxed);
  if (!refused) {
    if (linkat(Fd, "", Folder, Name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // These three can mean that the empty path was refused, so the /proc path gets its try.
    // Anything else, such as EEXIST for a taken name, is final.
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return errno;
  }
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", Fd);
  if (linkat(AT_FDCWD, proc, Folder, Name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  // Set only after the /proc path succeeded: if both calls fail, the cause may be the folder, and
  // the next file tries the direct way again.
  if (!refused) EmptyPathRefused.store(true, std::memory_order_relaxed);
  return 0;
}

// Runs Make(hidden) with fresh hidden names until one is free, then renames it over Name.
template <typename F>
int ReplaceThrough(int Folder, const std::string& Name, F Make) {
  // Make has to report a taken name as EEXIST, which is the only error that leads to another
  // attempt. The rename swaps the new entry in atomically, so Name never goes missing in between.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string hidden = NewHiddenName();
    int err = Make(hidden);
    if (err == EEXIST) continue;
    if (err != 0) return err;
    if (renameat(Folder, hidden.c_str(), Folder, Name.c_str()) == 0) return 0;
    err = errno;
    unlinkat(Folder, hidden.c_str(), 0);
    return err;
  }
  return EEXIST;
}

}  // namespace

#ifdef RUZUDOZI_TEST_HOOKS
namespace {
bool AnonymousFiles = true;
}
void SetAnonymousFilesForTesting(bool Value) { AnonymousFiles = Value; }
#else
constexpr bool AnonymousFiles = true;
#endif

int CreateUnpublished(int Folder, TUnpublishedFile& File, mode_t AnonymousMode) {
  File.Hidden.clear();
  int fd = AnonymousFiles ? openat(Folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, AnonymousMode) : -1;
  // With anonymous files switched off no call has set errno, so it is set here to pass the check
  // below as an unsupporting file system would.
  if (!AnonymousFiles) errno = EOPNOTSUPP;
  if (fd >= 0) {
    File.Fd.Reset(fd);
    return 0;
  }
  // File systems without anonymous files get a hidden name, removed again on every path.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string hidden = NewHiddenName();
    // O_EXCL makes the open fail if the name exists, even as a link, so a file that is already
    // there is never opened.
    fd = openat(Folder, hidden.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      File.Fd.Reset(fd);
      File.Hidden = hidden;
      Remember(Folder, hidden);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int CreateAnonymous(int Folder, TUnpublishedFile& File, mode_t Mode) {
  File.Hidden.clear();
  if (!AnonymousFiles) return EOPNOTSUPP;
  const int fd = openat(Folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, Mode);
  if (fd < 0) return errno;
  File.Fd.Reset(fd);
  return 0;
}

int Publish(int Folder, TUnpublishedFile& File, const std::string& Name, bool Replace) {
  int err;
  if (File.Hidden.empty()) {
    // linkat never overwrites, so an existing Name gives EEXIST without a separate check that
    // could race.
    if (!Replace) return LinkAnonymous(File.Fd.Get(), Folder, Name);
    // Since linkat cannot replace, the file is linked under a hidden name first and that name is
    // renamed over the old one.
    return ReplaceThrough(Folder, Name, [&](const std::string& H) {
      return LinkAnonymous(File.Fd.Get(), Folder, H);
    });
  }
  if (Replace) {
    err = renameat(Folder, File.Hidden.c_str(), Folder, Name.c_str()) == 0 ? 0 : errno;
  } else {
    // A second name, then the hidden one goes: never replaces what another process put there.
    err = linkat(Folder, File.Hidden.c_str(), Folder, Name.c_str(), 0) == 0 ? 0 : errno;
    if (err == 0) unlinkat(Folder, File.Hidden.c_str(), 0);
  }
  if (err == 0) {
    // Forgotten only after the name has moved: a signal in between merely tries to remove a name
    // that is gone. Clearing Hidden marks the file as published, so a later Discard removes
    // nothing.
    Forget(Folder, File.Hidden);
    File.Hidden.clear();
  }
  return err;
}

void Discard(int Folder, TUnpublishedFile& File) {
  // For an anonymous file closing is enough: with no name and no descriptor left, the kernel frees
  // it.
  File.Fd.Reset();
  if (!File.Hidden.empty()) {
    unlinkat(Folder, File.Hidden.c_str(), 0);
    // Forgotten after the unlink, so a signal between the two still finds the name.
    Forget(Folder, File.Hidden);
    File.Hidden.clear();
  }
}

int MakeSymlinkAt(int Folder, const std::string& Name, const std::string& Target, bool Replace) {
  auto make = [&](const std::string& N) {
    return symlinkat(Target.c_str(), Folder, N.c_str()) == 0 ? 0 : errno;
  };
  return Replace ? ReplaceThrough(Folder, Name, make) : make(Name);
}

int MakeHardLinkAt(int SourceFolder, const std::string& SourceName, int Folder,
                   const std::string& Name, bool Replace) {
  auto make = [&](const std::string& N) {
    // With flags 0 a symbolic link as the source is itself linked, not the file it points to.
    return linkat(SourceFolder, SourceName.c_str(), Folder, N.c_str(), 0) == 0 ? 0 : errno;
  };
  return Replace ? ReplaceThrough(Folder, Name, make) : make(Name);
}

int RemoveNameAt(int Folder, const std::string& Name) {
  return unlinkat(Folder, Name.c_str(), 0) == 0 ? 0 : errno;
}

int RemoveEmptyFolderAt(int Folder, const std::string& Name) {
  return unlinkat(Folder, Name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int SetTimesOf(int Fd, int64_t Seconds, int32_t Nanoseconds) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(Seconds);
  ts[0].tv_nsec = Nanoseconds;
  // Access time gets the same value as modification time; futimens expects nanoseconds from 0 to
  // 999999999.
  ts[1] = ts[0];
  return futimens(Fd, ts) == 0 ? 0 : errno;
}

int SetLinkTimesAt(int Folder, const std::string& Name, int64_t Seconds, int32_t Nanoseconds) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(Seconds);
  ts[0].tv_nsec = Nanoseconds;
  ts[1] = ts[0];
  return utimensat(Folder, Name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool ResolvesBeneath(int Base, const std::string& RelPath) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = syscall(SYS_openat2, Base, RelPath.c_str(), &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return true;
  }
  // EXDEV is how RESOLVE_BENEATH reports a path that leaves Base, by ".." or an absolute link;
  // ELOOP means too many links.
  if (errno == EXDEV || errno == ELOOP) return false;
  if (errno != ENOSYS) return true;  // missing on the way: nothing outside is reached
  // Older kernels: compare the canonical paths.
  char base[4096], full[8192], real[4096];
  snprintf(full, sizeof full, "/proc/self/fd/%d", Base);
  ssize_t n = readlink(full, base, sizeof base - 1);
  if (n <= 0) return false;
  base[n] = 0;
  snprintf(full, sizeof full, "%s/%s", base, RelPath.c_str());
  if (!realpath(full, real)) return errno == ENOENT;
  size_t bl = std::strlen(base);
  // The character after the prefix must end a segment: with base "/a/b", "/a/b/c" passes while
  // "/a/bc" does not.
  return std::strncmp(real, base, bl) == 0 && (real[bl] == '/' || real[bl] == 0);
}

static TAheadFolderNode* RememberAheadFolder(int Base, const std::string& Path) {
  auto* n = new TAheadFolderNode;
  n->Base = Base;
  n->Path = Path;
  TAheadFolderNode* head = AheadFolders.load(std::memory_order_relaxed);
  n->Next.store(head, std::memory_order_relaxed);
  if (head) head->Prev = n;
  AheadFolders.store(n, std::memory_order_release);
  return n;
}

int MakeAheadFolder(int Parent, const std::string& Name, int Base, const std::string& Path,
                    TAheadFolderNode*& Node) {
  Node = nullptr;
  sigset_t fatal, old;
  sigemptyset(&fatal);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&fatal, s);
  pthread_sigmask(SIG_BLOCK, &fatal, &old);
  const int r = mkdirat(Parent, Name.c_str(), 0777);
  const int err = errno;
  if (r == 0) Node = RememberAheadFolder(Base, Path);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

void ForgetAheadFolder(TAheadFolderNode* Folder) {
  if (!Folder) return;
  TAheadFolderNode* next = Folder->Next.load(std::memory_order_relaxed);
  if (Folder->Prev)
    Folder->Prev->Next.store(next, std::memory_order_release);
  else
    AheadFolders.store(next, std::memory_order_release);
  if (next) next->Prev = Folder->Prev;
  delete Folder;
}

void InstallOutputSignalCleanup() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND restores the default action before the handler runs; without it the raise there
  // would call the handler again.
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
}
