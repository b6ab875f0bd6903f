// Windows: descriptor-relative output. Each descriptor holds a handle; a folder or file is
// opened relative to its parent's handle (NtCreateFile with a RootDirectory) and never through a
// reparse point (FILE_OPEN_REPARSE_POINT, then refused when it is one): no junction, symbolic
// link or mount point planted in the tree leads a write out. A file is written under a hidden
// name, marked for deletion while unpublished, and published by renaming its handle relative to
// the folder's handle: no path is looked up again after the checks.
#include "OutputFiles.h"
#include "NameRulesWin.h"

#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstdio>
#include <io.h>
#include <random>
#include <vector>

#include "WinText.h"

extern "C" NTSYSAPI ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);

namespace {

HANDLE HandleOf(int Fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(Fd)); }

int FdOf(HANDLE H) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(H), 0);
  if (fd < 0) CloseHandle(H);
  return fd;
}

int ErrnoOfStatus(NTSTATUS S) {
  if (static_cast<uint32_t>(S) == 0xC0000103u) return ENOTDIR;  // STATUS_NOT_A_DIRECTORY
  if (static_cast<uint32_t>(S) == 0xC00000BAu) return EISDIR;   // STATUS_FILE_IS_A_DIRECTORY
  return ErrnoOfWinError(RtlNtStatusToDosError(S));
}

// One name inside a folder, never a path: a separator, a stream or a relative step would let
// the name reach elsewhere.
bool IsPlainName(const std::wstring& N) {
  if (N.empty() || N == L"." || N == L"..") return false;
  return N.find_first_of(L"\\/:") == std::wstring::npos;
}

// Opens Name relative to Parent. Reparse points are opened as themselves, not followed.
NTSTATUS OpenRelative(HANDLE Parent, const std::wstring& Name, ACCESS_MASK Access, ULONG Share,
                      ULONG Disposition, ULONG Options, ULONG Attributes, HANDLE& Out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(Name.c_str());
  us.Length = static_cast<USHORT>(Name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, Parent, nullptr);
  IO_STATUS_BLOCK io{};
  Out = nullptr;
  return NtCreateFile(&Out, Access | SYNCHRONIZE, &oa, &io, nullptr, Attributes, Share, Disposition,
                      Options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

bool IsReparsePoint(HANDLE H) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(H, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
}

constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                     FILE_WRITE_ATTRIBUTES | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

bool MarkForDeletion(HANDLE H, bool Delete) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = Delete;
  return SetFileInformationByHandle(H, FileDispositionInfo, &d, sizeof d);
}

// Renames the open file H to Name in the folder Folder, replacing what is there when Replace.
int RenameByHandle(HANDLE H, HANDLE Folder, const std::wstring& Name, bool Replace) {
  std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + Name.size() * sizeof(wchar_t));
  auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ri->ReplaceIfExists = Replace;
  ri->RootDirectory = Folder;
  ri->FileNameLength = static_cast<DWORD>(Name.size() * sizeof(wchar_t));
  std::copy(Name.begin(), Name.end(), ri->FileName);
  // FileRenameInformation itself: kernelbase's FileRenameInfo takes the name as a path of the
  // current folder under Wine, where the RootDirectory is what counts.
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtSetInformationFile(H, &io, ri, static_cast<ULONG>(buf.size()), static_cast<FILE_INFORMATION_CLASS>(10));
  return s < 0 ? ErrnoOfStatus(s) : 0;
}

}  // namespace

void CloseFd(int Fd) { _close(Fd); }

int OpenFolderByPath(const std::string& Path) {
  HANDLE h = CreateFileW(LongPathOf(Path.empty() ? "." : Path).c_str(), FolderAccess | SYNCHRONIZE, ShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoOfWinError(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi) || !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    errno = ENOTDIR;
    return -1;
  }
  return FdOf(h);
}

int OpenFolderAt(int Parent, const std::string& Name) {
  const std::wstring n = WideOfUtf8(Name);
  if (!IsPlainName(n)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h;
  NTSTATUS s = OpenRelative(HandleOf(Parent), n, FolderAccess, ShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, 0, h);
  if (s < 0) {
    errno = ErrnoOfStatus(s);
    return -1;
  }
  if (IsReparsePoint(h)) {
    CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  return FdOf(h);
}

int mkdirat(int Dir, const char* Name, unsigned) {
  const std::wstring n = WideOfUtf8(Name);
  if (!IsPlainName(n)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h;
  NTSTATUS s = OpenRelative(HandleOf(Dir), n, FILE_LIST_DIRECTORY, ShareAll, FILE_CREATE, FILE_DIRECTORY_FILE,
                            FILE_ATTRIBUTE_NORMAL, h);
  if (s < 0) {
    errno = ErrnoOfStatus(s);
    return -1;
  }
  CloseHandle(h);
  return 0;
}

int LookAt(int Parent, const std::string& Name, TNameKind& Kind, dev_t* Dev, ino_t* Ino) {
  Kind = TNameKind::Missing;
  const std::wstring n = WideOfUtf8(Name);
  if (!IsPlainName(n)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h;
  NTSTATUS s = OpenRelative(HandleOf(Parent), n, FILE_READ_ATTRIBUTES, ShareAll, FILE_OPEN, 0, 0, h);
  if (s < 0) {
    int e = ErrnoOfStatus(s);
    if (e == ENOENT) return 0;
    errno = e;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  GetFileInformationByHandle(h, &fi);
  if (IsReparsePoint(h)) Kind = TNameKind::Link;
  else if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Kind = TNameKind::Folder;
  else Kind = TNameKind::File;
  if (Dev) *Dev = fi.dwVolumeSerialNumber;
  if (Ino) *Ino = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  CloseHandle(h);
  return 0;
}

// Files made on worker threads: none here (the hidden names are drawn on one thread), so the
// workers decode into memory and the loop's thread writes.
int CreateAnonymous(int, TUnpublishedFile& File, mode_t) {
  File.Hidden.clear();
  return EOPNOTSUPP;
}

int CreateUnpublished(int Folder, TUnpublishedFile& File, mode_t) {
  static std::mt19937 gen(std::random_device{}() ^ GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    snprintf(name, sizeof name, ".ruzudozi-%08X.tmp", static_cast<unsigned>(gen()));
    HANDLE h;
    NTSTATUS s = OpenRelative(HandleOf(Folder), WideOfUtf8(name), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                              FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_HIDDEN, h);
    if (s < 0) {
      int e = ErrnoOfStatus(s);
      if (e == EEXIST) continue;
      return e;
    }
    // Until it is published the system removes it when the handle closes, however we end.
    if (!MarkForDeletion(h, true)) {
      int e = ErrnoOfWinError(GetLastError());
      CloseHandle(h);
      return e;
    }
    File.Fd.Reset(FdOf(h));
    File.Hidden = name;
    return File.Fd.Valid() ? 0 : EMFILE;
  }
  return EEXIST;
}

int Publish(int Folder, TUnpublishedFile& File, const std::string& Name, bool Replace) {
  const std::wstring n = WideOfUtf8(Name);
  if (!IsPlainName(n)) return EINVAL;
  HANDLE h = HandleOf(File.Fd.Get());
  if (Replace) {
    // What is there is replaced as a whole; a folder or a reparse point is not written through.
    TNameKind kind;
    if (LookAt(Folder, Name, kind) == 0 && kind == TNameKind::Folder) return EISDIR;
  }
  if (!MarkForDeletion(h, false)) return ErrnoOfWinError(GetLastError());
  int e = RenameByHandle(h, HandleOf(Folder), n, Replace);
  if (e == EACCES && !Replace) {
    TNameKind kind;
    if (LookAt(Folder, Name, kind) == 0 && kind != TNameKind::Missing) e = EEXIST;
  }
  if (e != 0) {
    MarkForDeletion(h, true);
    return e;
  }
  // The visible file has the usual attributes; only the hidden name was hidden.
  FILE_BASIC_INFO bi{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi)) {
    bi.FileAttributes &= ~FILE_ATTRIBUTE_HIDDEN;
    if (bi.FileAttributes == 0) bi.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    bi.CreationTime.QuadPart = bi.LastAccessTime.QuadPart = bi.LastWriteTime.QuadPart = bi.ChangeTime.QuadPart = 0;
    SetFileInformationByHandle(h, FileBasicInfo, &bi, sizeof bi);
  }
  File.Hidden.clear();
  return 0;
}

void Discard(int, TUnpublishedFile& File) {
  // Marked for deletion since it was made: closing removes it.
  File.Fd.Reset();
  File.Hidden.clear();
}

int MakeSymlinkAt(int Folder, const std::string& Name, const std::string& Target, bool Replace) {
  // As Info-ZIP and 7-Zip do by default: a symbolic link needs a privilege most users lack, so
  // the link is written as a small file holding its target's text. The text is only content:
  // it never steers where anything is written.
  TUnpublishedFile file;
  if (int e = CreateUnpublished(Folder, file)) return e;
  DWORD put = 0;
  if (!Target.empty() &&
      (!WriteFile(HandleOf(file.Fd.Get()), Target.data(), static_cast<DWORD>(Target.size()), &put, nullptr) ||
       put != Target.size())) {
    const int e = ErrnoOfWinError(GetLastError());
    Discard(Folder, file);
    return e ? e : EIO;
  }
  if (int e = Publish(Folder, file, Name, Replace)) {
    Discard(Folder, file);
    return e;
  }
  TellLinkAsFile(Name, Target);
  return 0;
}

int MakeHardLinkAt(int SourceFolder, const std::string& SourceName, int Folder, const std::string& Name,
                   bool Replace) {
  const std::wstring src = WideOfUtf8(SourceName), dst = WideOfUtf8(Name);
  if (!IsPlainName(src) || !IsPlainName(dst)) return EINVAL;
  HANDLE h;
  NTSTATUS s = OpenRelative(HandleOf(SourceFolder), src, FILE_READ_ATTRIBUTES, ShareAll, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE, 0, h);
  if (s < 0) return ErrnoOfStatus(s);
  if (IsReparsePoint(h)) {
    CloseHandle(h);
    return ELOOP;
  }
  // FILE_LINK_INFORMATION has the layout of FILE_RENAME_INFO.
  std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + dst.size() * sizeof(wchar_t));
  auto* li = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  li->ReplaceIfExists = Replace;
  li->RootDirectory = HandleOf(Folder);
  li->FileNameLength = static_cast<DWORD>(dst.size() * sizeof(wchar_t));
  std::copy(dst.begin(), dst.end(), li->FileName);
  IO_STATUS_BLOCK io{};
  s = NtSetInformationFile(h, &io, li, static_cast<ULONG>(buf.size()), static_cast<FILE_INFORMATION_CLASS>(11));
  CloseHandle(h);
  return s < 0 ? ErrnoOfStatus(s) : 0;
}

int RemoveNameAt(int Folder, const std::string& Name) {
  const std::wstring n = WideOfUtf8(Name);
  if (!IsPlainName(n)) return EINVAL;
  HANDLE h;
  NTSTATUS s = OpenRelative(HandleOf(Folder), n, DELETE, ShareAll, FILE_OPEN, 0, 0, h);
  if (s < 0) return ErrnoOfStatus(s);
  int e = MarkForDeletion(h, true) ? 0 : ErrnoOfWinError(GetLastError());
  CloseHandle(h);
  return e;
}

int RemoveEmptyFolderAt(int Folder, const std::string& Name) {
  const std::wstring n = WideOfUtf8(Name);
  if (!IsPlainName(n)) return EINVAL;
  HANDLE h;
  NTSTATUS s = OpenRelative(HandleOf(Folder), n, DELETE, ShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, 0, h);
  if (s < 0) return ErrnoOfStatus(s);
  // The system refuses to delete a folder that is not empty.
  int e = MarkForDeletion(h, true) ? 0 : ErrnoOfWinError(GetLastError());
  CloseHandle(h);
  return e;
}

int SetTimesOf(int Fd, int64_t Seconds, int32_t Nanoseconds) {
  const int64_t t = (Seconds + 11644473600LL) * 10000000 + Nanoseconds / 100;
  if (t < 0) return EINVAL;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
  if (!SetFileTime(HandleOf(Fd), nullptr, &ft, &ft)) return ErrnoOfWinError(GetLastError());
  return 0;
}

int SetLinkTimesAt(int, const std::string&, int64_t, int32_t) { return 0; }

bool ResolvesBeneath(int Base, const std::string& RelPath) {
  // Beneath unless a step is a reparse point or leaves: ".." and roots never reach here as
  // names, and reparse points are not followed.
  TOwnedFd cur(_dup(Base));
  size_t i = 0;
  while (i < RelPath.size() && cur.Valid()) {
    size_t j = RelPath.find_first_of("\\/", i);
    if (j == std::string::npos) j = RelPath.size();
    std::string seg = RelPath.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find(':') != std::string::npos) return false;
    TNameKind kind;
    if (LookAt(cur.Get(), seg, kind) != 0) return true;
    if (kind == TNameKind::Link) return false;
    if (kind != TNameKind::Folder) return true;
    cur = TOwnedFd(OpenFolderAt(cur.Get(), seg));
  }
  return true;
}

// Unpublished files are marked for deletion: the system removes them however the process ends.
void InstallOutputSignalCleanup() {}
// Ctrl-C ends the process without a cleanup of folders made ahead here.
int MakeAheadFolder(int Parent, const std::string& Name, int, const std::string&, TAheadFolderNode*& Node) {
  Node = nullptr;
  return mkdirat(Parent, Name.c_str(), 0777);
}
void ForgetAheadFolder(TAheadFolderNode*) {}

#ifdef RUZUDOZI_TEST_HOOKS
void SetAnonymousFilesForTesting(bool) {}
#endif
