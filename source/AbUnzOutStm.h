// The two ends of every ZIP entry's decoding chain: a read-only window onto the archive that ends
// with the entry's compressed data, and a write-only pass-through that checksums, counts and
// reports progress of what the decoder produces.
#pragma once

#include <cstdint>
#include <functional>

#include "Classes.h"

/// Progress in percent; setting Abort stops the work.
using TAbProgressEvent = std::function<void(uint8_t Progress, bool& Abort)>;

/// A read-only window [start, start + size) onto FStream, starting at its position at creation.
/// Nobody else may move FStream while the window is in use.
class TAbUnzipSubsetStream : public TStream {
public:
  TAbUnzipSubsetStream(TStream* aStream, int64_t aStreamSize);

  /// At most the bytes left in the window; 0 at its end without touching FStream.
  int32_t Read(void* Buffer, int32_t Count) override;
  /// Always raises EAbException.
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// Clamped into the window; FStream is repositioned only when the position changes.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

private:
  TStream* FStream;  // the archive's stream; not owned
  int64_t FStartPos;
  int64_t FCurPos;
  int64_t FEndPos;
};

/// Passes writes to FStream while computing their CRC-32, counting them and reporting progress
/// against UncompressedSize.
class TAbUnzipOutputStream : public TStream {
public:
  explicit TAbUnzipOutputStream(TStream* aStream);

  /// Always raises EAbException.
  int32_t Read(void* Buffer, int32_t Count) override;
  /// Raises EAbUserAbort when OnProgress answers Abort (after the bytes were written). With the
  /// size limit on, a write that would pass UncompressedSize raises EAbZipBadCRC and writes
  /// nothing: the data is longer than its header says.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  /// The finished CRC-32 of everything handed to Write.
  uint32_t GetCRC32() const { return ~FCRC32; }
  TStream* GetStream() const { return FStream; }
  void SetStream(TStream* Value) { FStream = Value; }
  int64_t GetUncompressedSize() const { return FUncompressedSize; }
  void SetUncompressedSize(int64_t Value) { FUncompressedSize = Value; }
  void SetOnProgress(TAbProgressEvent Value) { FOnProgress = std::move(Value); }
  void SetLimitToUncompressedSize(bool Value) { FLimited = Value; }
  int64_t GetBytesWritten() const { return FBytesWritten; }

private:
  int64_t FBytesWritten = 0;
  uint32_t FCRC32 = 0xFFFFFFFFu;
  uint8_t FCurrentProgress = 0;
  TStream* FStream;  // the destination; not owned
  int64_t FUncompressedSize = 0;
  TAbProgressEvent FOnProgress;
  bool FLimited = false;
};
