// Byte streams: the abstract TStream with its helpers, a stream over a file descriptor and a
// growable memory stream. Every reader, writer and decoder of the engine works on these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "SysUtils.h"

/// Seek origins; kept as a plain enum so that an invalid origin value can be passed on.
enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  /// Reads up to Count bytes; returns how many were read (0 at the end).
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  /// Writes up to Count bytes; returns how many were written.
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  /// Moves the position; returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  /// Size through Seek by default.
  virtual int64_t GetSize();
  /// Streams that can change size override this; the default does nothing.
  virtual void SetSize(int64_t NewSize);

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

  /// Exactly Count bytes or EReadError ("Stream read error").
  void ReadBuffer(void* Buffer, int32_t Count);
  /// Exactly Count bytes or EWriteError ("Stream write error").
  void WriteBuffer(const void* Buffer, int32_t Count);
  /// Copies Count bytes from Source's position; Count 0 copies all of Source from its start.
  int64_t CopyFrom(TStream* Source, int64_t Count);
};

/// File open modes: access in the low bits, sharing in 0xF0 (advisory on Linux, ignored).
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
/// Create (or truncate) and open for reading and writing.
constexpr uint16_t fmCreate = 0xFF00;

/// A stream over a POSIX file descriptor. Raises EFOpenError or EFCreateError when the file
/// cannot be opened or created; read and write failures raise EInOutError.
class TFileStream : public TStream {
public:
  TFileStream(const UnicodeString& FileName, uint16_t Mode);
  /// Over an open descriptor, closed with the stream only when OwnsHandle.
  TFileStream(int Handle, const UnicodeString& FileName, bool OwnsHandle)
      : FFileName(FileName), FHandle(Handle), FOwnsHandle(OwnsHandle) {}
  ~TFileStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t NewSize) override;

  const UnicodeString& GetFileName() const { return FFileName; }
  int GetHandle() const { return FHandle; }

private:
  ssize_t ReadAt(void* Buffer, size_t Count, int32_t Done);
  ssize_t WriteAt(const void* Buffer, size_t Count, int32_t Done);

  UnicodeString FFileName;
  int FHandle = -1;
  bool FOwnsHandle = true;
  /// The file offset as this stream last moved it, -1 when not known (a pipe, an error): readers
  /// ask for the position many times an entry, and each lseek is a system call.
  int64_t FPos = -1;
};

/// A growable in-memory stream.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  uint8_t* GetMemory() { return FData.data(); }
  const std::vector<uint8_t>& Data() const { return FData; }
  void Clear();
  void LoadFromFile(const UnicodeString& FileName);
  void SaveToFile(const UnicodeString& FileName);
  void LoadFromStream(TStream* Stream);
  void SaveToStream(TStream* Stream);

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};
