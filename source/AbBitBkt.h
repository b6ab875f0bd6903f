// The bit bucket: an output stream for testing entries. It counts and discards what is written
// but keeps the newest bytes in a ring, so a writer may seek back a short way and read them.
#pragma once

#include <cstdint>
#include <memory>

#include "Classes.h"

class TAbBitBucketStream : public TStream {
public:
  /// aBufSize 4096, 8192 or 32768 (anything else counts as 32768); the ring is 1024 bytes
  /// larger, so at most that many bytes minus one can be read back.
  explicit TAbBitBucketStream(uint32_t aBufSize);

  /// Accepts everything; returns Count.
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// Reads retained bytes after the position; EAbBBSReadTooManyBytes when fewer are there.
  int32_t Read(void* Buffer, int32_t Count) override;
  /// Only positions inside the retained window (FSize - FBufSize, FSize] can be reached.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  /// Sets the reported size without touching the ring or the position.
  void ForceSize(int64_t aSize) { FSize = aSize; }

private:
  void WritePiece(const uint8_t* Src, int32_t Count);

  std::unique_ptr<uint8_t[]> FBuffer;
  int32_t FBufSize;
  int32_t FBufPosn = 0;  // read cursor, 0 <= FBufPosn < FBufSize
  int64_t FPosn = 0;
  int64_t FSize = 0;
  int32_t FTail = 0;     // just after the newest byte, 0 <= FTail < FBufSize
};
