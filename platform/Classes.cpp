// TStream helpers, the file stream over a descriptor and the memory stream.
#include "Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// The base class builds exact-length transfers, copying and size lookup on the virtual Read, Write
// and Seek, of which the first two may move fewer bytes than asked. The file stream forwards to
// its descriptor and caches the offset in FPos, which stays unknown (-1) until a Seek succeeds.
// The memory stream keeps a vector and a position that may lie outside it. The size lookup here
// seeks to the end and back, so it needs a seekable stream.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

// Repeats Read because a short count is not yet an error. When it throws, the bytes already read
// stay in Buffer and the position is not restored.
void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    int32_t n = Read(p + done, Count - done);
    if (n <= 0) throw EReadError(U("Stream read error"));
    done += n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    int32_t n = Write(p + done, Count - done);
    if (n <= 0) throw EWriteError(U("Stream write error"));
    done += n;
  }
}

// Copies in blocks of at most 1 MiB: 2.5 MiB goes as 1, 1 and 0.5 MiB. If Source ends early,
// ReadBuffer throws after the earlier blocks have already been written.
int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  constexpr int32_t MaxBufSize = 0x100000;
  if (Count == 0) {
    Source->SetPosition(0);
    Count = Source->GetSize();
  }
  int64_t result = Count;
  int32_t bufSize = static_cast<int32_t>(std::min<int64_t>(Count, MaxBufSize));
  if (bufSize <= 0) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
  while (Count != 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, bufSize));
    Source->ReadBuffer(buf.get(), n);
    WriteBuffer(buf.get(), n);
    Count -= n;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

#ifndef _WIN32  // Windows: platform/win/FileStreamWin.cpp (CreateFileW, sharing modes)
TFileStream::TFileStream(const UnicodeString& FileName, uint16_t Mode) : FFileName(FileName) {
  std::string path = ToSysPath(FileName);
  // All the bits of fmCreate must be set, so sharing bits in Mode do not trigger creation.
  if ((Mode & fmCreate) == fmCreate) {
    FHandle = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFCreateError(u"Cannot create file \"" + FileName + u"\". " + SysErrorMessage(errno));
    return;
  }
  int flags = O_CLOEXEC;
  switch (Mode & 0x03) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  FHandle = open(path.c_str(), flags);
  if (FHandle >= 0) {
    struct stat st;
    // POSIX lets a directory be opened read-only, so it is refused here. The descriptor is closed
    // by hand because a throwing constructor runs no destructor, and errno is set after close so
    // that the message keeps this reason.
    if (fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(FHandle);
      FHandle = -1;
      errno = EISDIR;
    }
  }
  if (FHandle < 0)
    throw EFOpenError(u"Cannot open file \"" + FileName + u"\". " + SysErrorMessage(errno));
}

#endif

TFileStream::~TFileStream() {
  if (FHandle >= 0 && FOwnsHandle) close(FHandle);
}

// Windows moves a handle's file pointer on every read, also one at an offset (pread): where
// workers read the archive's handle by offset, its stream reads at the offset it keeps itself.
ssize_t TFileStream::ReadAt(void* Buffer, size_t Count, int32_t Done) {
#ifdef _WIN32
  // FPos stays at the start of the call until Read finishes, so Done adds what this call has
  // already moved: FPos 100 with 30 bytes done continues at 130.
  if (FPos >= 0) return pread(FHandle, Buffer, Count, FPos + Done);
#else
  (void)Done;
#endif
  return ::read(FHandle, Buffer, Count);
}

ssize_t TFileStream::WriteAt(const void* Buffer, size_t Count, int32_t Done) {
#ifdef _WIN32
  if (FPos >= 0) return pwrite(FHandle, Buffer, Count, FPos + Done);
#else
  (void)Done;
#endif
  return ::write(FHandle, Buffer, Count);
}

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    const ssize_t n = ReadAt(p + done, static_cast<size_t>(Count - done), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // After an error the real offset is uncertain, so the cache is dropped before raising and
      // the next Seek asks the system.
      FPos = -1;
      RaiseInOutError(errno, FFileName);
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  // An unknown offset must stay unknown: adding to -1 would produce a number that looks valid.
  if (FPos >= 0) FPos += done;
  return done;
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    const ssize_t n = WriteAt(p + done, static_cast<size_t>(Count - done), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FPos = -1;
      RaiseInOutError(errno, FFileName);
    }
    // Ends with a short count, which WriteBuffer turns into EWriteError if nothing more can be
    // written.
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  if (FPos >= 0) FPos += done;
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Answers without a system call when the target is the cached offset. On POSIX this holds only
  // while nothing else moves the descriptor's offset.
  if (FPos >= 0 && ((Origin == soCurrent && Offset == 0) || (Origin == soBeginning && Offset == FPos)))
    return FPos;
  int whence = Origin == soCurrent ? SEEK_CUR : Origin == soEnd ? SEEK_END : SEEK_SET;
  off_t r = lseek(FHandle, static_cast<off_t>(Offset), whence);
  FPos = r < 0 ? -1 : static_cast<int64_t>(r);
  return FPos;
}

int64_t TFileStream::GetSize() {
  struct stat st;
  // For a regular file this leaves the position alone; other kinds may not report a useful
  // st_size, so they are measured by seeking.
  if (fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return TStream::GetSize();
}

void TFileStream::SetSize(int64_t NewSize) {
  if (ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) RaiseInOutError(errno, FFileName);
  // Truncation does not move the offset. Cutting to 40 bytes at position 100 moves back to 40,
  // otherwise the next write would leave a gap.
  if (GetPosition() > NewSize) Seek(NewSize, soBeginning);
}

// ---------------------------------------------------------------------------------------------

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= static_cast<int64_t>(FData.size())) return 0;
  int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(FData.size()) - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  size_t end = static_cast<size_t>(FPosition) + static_cast<size_t>(Count);
  // Writing past the end fills the gap with zeros: size 10, position 15 and 5 bytes give size 20,
  // with bytes 10 to 14 zero.
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = static_cast<int64_t>(end);
  return Count;
}

// The result is not clamped: a position past the end reads nothing, and a negative one makes both
// Read and Write return 0.
int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soBeginning: FPosition = Offset; break;
    case soCurrent: FPosition += Offset; break;
    case soEnd: FPosition = static_cast<int64_t>(FData.size()) + Offset; break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  // clear() alone keeps the capacity; this asks for the memory to be released.
  FData.shrink_to_fit();
  FPosition = 0;
}

// Replaces the contents with all of Stream, wherever it stood, and leaves this stream at its
// start.
void TMemoryStream::LoadFromStream(TStream* Stream) {
  Stream->SetPosition(0);
  int64_t size = Stream->GetSize();
  FData.resize(static_cast<size_t>(size));
  FPosition = 0;
  if (size > 0) Stream->ReadBuffer(FData.data(), static_cast<int32_t>(size));
}

// Writes the whole contents regardless of the current position, which does not change.
void TMemoryStream::SaveToStream(TStream* Stream) {
  if (!FData.empty()) Stream->WriteBuffer(FData.data(), static_cast<int32_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(const UnicodeString& FileName) {
  TFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&fs);
}

void TMemoryStream::SaveToFile(const UnicodeString& FileName) {
  // An existing file is truncated here, before any data is written, so a failed save does not keep
  // its old contents.
  TFileStream fs(FileName, fmCreate);
  SaveToStream(&fs);
}
