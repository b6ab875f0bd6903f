// Windows: a file stream opens its file with CreateFileW and the sharing its mode asks for; the
// handle then lives in a C runtime descriptor, so that reading and seeking are shared code.
#include "Classes.h"

#include <windows.h>
#undef DeleteFile

#include <fcntl.h>
#include <io.h>

#include "WinText.h"

TFileStream::TFileStream(const UnicodeString& FileName, uint16_t Mode) : FFileName(FileName) {
  const std::wstring path = LongPathOf(ToSysPath(FileName));
  const bool create = (Mode & fmCreate) == fmCreate;
  DWORD access = GENERIC_READ;
  if (create || (Mode & 0x03) == fmOpenReadWrite) access = GENERIC_READ | GENERIC_WRITE;
  else if ((Mode & 0x03) == fmOpenWrite) access = GENERIC_WRITE;
  // fmShareCompat and fmShareDenyNone let others read and write; a file being replaced or
  // removed by another program is its business (FILE_SHARE_DELETE), as on Linux.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (!create) switch (Mode & 0xF0) {
      case fmShareExclusive: share = 0; break;
      case fmShareDenyWrite: share = FILE_SHARE_READ; break;
      case fmShareDenyRead: share = FILE_SHARE_WRITE; break;
      default: break;
    }
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (GetFileInformationByHandle(h, &fi) && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
      err = ERROR_DIRECTORY;
    }
  }
  if (h != INVALID_HANDLE_VALUE) {
    FHandle = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (FHandle < 0) {
      CloseHandle(h);
      err = ERROR_TOO_MANY_OPEN_FILES;
    }
  }
  if (FHandle < 0) {
    const int e = err == ERROR_DIRECTORY ? EISDIR : ErrnoOfWinError(err);
    if (create) throw EFCreateError(u"Cannot create file \"" + FileName + u"\". " + SysErrorMessage(e));
    throw EFOpenError(u"Cannot open file \"" + FileName + u"\". " + SysErrorMessage(e));
  }
}
