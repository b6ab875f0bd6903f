// Descriptor-relative file system services for writing extracted entries. Folders are reached
// one segment at a time from a folder descriptor and never through a symbolic link; a file is
// written under no name (O_TMPFILE) or a hidden unique one, and appears under its own name only
// when it is published. Every call reports failures as errno values, never by raising: the
// caller decides what a failure means for its entry.
#pragma once

#include <sys/types.h>

#include <string>

/// Closes a descriptor of this platform's (errors ignored: nothing is left to do about them).
void CloseFd(int Fd);

/// An owned descriptor (a folder's or a file's), closed with the object.
class TOwnedFd {
public:
  TOwnedFd() = default;
  explicit TOwnedFd(int Fd) : FFd(Fd) {}
  TOwnedFd(TOwnedFd&& O) noexcept : FFd(O.Release()) {}
  TOwnedFd& operator=(TOwnedFd&& O) noexcept {
    if (this != &O) Reset(O.Release());
    return *this;
  }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  ~TOwnedFd() { Reset(); }
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  /// Gives the descriptor up without closing it.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int Fd = -1) {
    if (FFd >= 0) CloseFd(FFd);
    FFd = Fd;
  }

private:
  int FFd = -1;
};

/// Opens the folder at Path (links followed: the caller named it). -1 with errno on failure.
int OpenFolderByPath(const std::string& Path);
/// Opens the folder Name inside the folder Parent, never through a link: ELOOP or ENOTDIR when
/// Name is a link or not a folder, ENOENT when it is missing. -1 with errno on failure.
int OpenFolderAt(int Parent, const std::string& Name);

/// What a name inside a folder is, looked at without following a link.
enum class TNameKind { Missing, File, Folder, Link, Other };
/// Kind of Name in Parent; Dev/Ino identify what is there. -1 with errno when it cannot be
/// looked at (for a reason other than being missing), else 0.
int LookAt(int Parent, const std::string& Name, TNameKind& Kind, dev_t* Dev = nullptr,
           ino_t* Ino = nullptr);

/// A file being written in Folder that has no visible name yet. Hidden is empty for an
/// anonymous file (O_TMPFILE), else the hidden name it has meanwhile; such a name is removed on
/// a fatal signal too (see InstallOutputSignalCleanup).
struct TUnpublishedFile {
  TOwnedFd Fd;
  std::string Hidden;
};
/// Creates an unpublished file for writing in Folder. An anonymous file gets AnonymousMode under
/// the umask (nobody can open it before it is published); a hidden name, owner-only access.
/// errno on failure, 0 on success.
int CreateUnpublished(int Folder, TUnpublishedFile& File, mode_t AnonymousMode = 0600);
/// Creates an anonymous file (O_TMPFILE) for writing in Folder, never a hidden name: for files
/// made on worker threads, which a signal must not leave behind. errno on failure (EOPNOTSUPP
/// where the file system has none), 0 on success.
int CreateAnonymous(int Folder, TUnpublishedFile& File, mode_t Mode = 0600);
/// Gives File the visible Name in Folder. Without Replace an existing Name is an error
/// (EEXIST); with it the name is replaced as a whole (a link there is replaced, never followed).
/// errno on failure, 0 on success; on failure the file stays unpublished.
int Publish(int Folder, TUnpublishedFile& File, const std::string& Name, bool Replace);
/// Closes File and removes its hidden name, if any: nothing is left of it.
void Discard(int Folder, TUnpublishedFile& File);

/// Makes a symbolic link Name -> Target in Folder, replacing what is there when Replace.
int MakeSymlinkAt(int Folder, const std::string& Name, const std::string& Target, bool Replace);
/// Makes a hard link Name in Folder to SourceName in SourceFolder (never through a link),
/// replacing what is there when Replace.
int MakeHardLinkAt(int SourceFolder, const std::string& SourceName, int Folder,
                   const std::string& Name, bool Replace);
/// Removes the link Name of Folder (a name this run made).
int RemoveNameAt(int Folder, const std::string& Name);
/// Removes the folder Name of Folder if it is empty (one this run made); ENOTEMPTY when not.
int RemoveEmptyFolderAt(int Folder, const std::string& Name);

/// Sets the modification (and access) time of an open file or folder.
int SetTimesOf(int Fd, int64_t Seconds, int32_t Nanoseconds);
/// Sets the times of the symbolic link Name of Folder itself, never of what it leads to, as
/// tar and bsdtar do. Windows: 0, doing nothing (its links are written as files or junctions
/// that keep the time of their making).
int SetLinkTimesAt(int Folder, const std::string& Name, int64_t Seconds, int32_t Nanoseconds);

/// Whether RelPath, resolved from Base as the kernel would (following links), stays below Base.
/// True also when it cannot be resolved because something on the way is missing.
bool ResolvesBeneath(int Base, const std::string& RelPath);

/// On SIGINT, SIGTERM and SIGHUP: removes the hidden names of unpublished files and the folders
/// made ahead that are still remembered and empty, then dies of the signal with its default
/// action. Installed once by a front end; a signal that is ignored already stays ignored.
void InstallOutputSignalCleanup();

/// Makes the folder Name of Parent (mode 0777 under the umask) ahead of the entry that needs
/// it, at Path below Base (which stays open while it is remembered): a fatal signal removes it
/// if it is still empty, as the run's end does, since a run on one thread would not have made it
/// yet. The signals are held back while it is made and remembered. Called on one thread; Node is
/// for ForgetAheadFolder, null when nothing was made: -1 and errno then, as mkdirat gives.
struct TAheadFolderNode;
int MakeAheadFolder(int Parent, const std::string& Name, int Base, const std::string& Path,
                    TAheadFolderNode*& Node);
/// A turn reached the folder (or the run's end removed it): it is no longer the signal's.
void ForgetAheadFolder(TAheadFolderNode* Folder);

#ifdef RUZUDOZI_TEST_HOOKS
/// Test builds: whether anonymous files are tried at all (false: always a hidden name, as on a
/// file system without them).
void SetAnonymousFilesForTesting(bool Value);
#endif
