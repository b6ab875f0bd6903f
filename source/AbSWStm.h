// A write-through window over an output stream: it keeps the newest 32 to 40 KiB written so
// that a decoder can read back its earlier output, and writes older data through in 8 KiB
// chunks, strictly in offset order from 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "Classes.h"

class TabSlidingWindowStream : public TStream {
public:
  /// Sets aStream's position to 0; aStream stays the caller's.
  explicit TabSlidingWindowStream(TStream* aStream);
  /// Writes out what is still held. Errors cannot leave a destructor, so an owner that needs
  /// them calls Flush first.
  ~TabSlidingWindowStream() override;

  /// Only at the end of the data; takes at most 32768 bytes.
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// Delivers at most 32768 bytes, fewer at the end of the data.
  int32_t Read(void* Buffer, int32_t Count) override;
  /// Any position from the start of the window to the end of the data.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  /// Writes the whole window through.
  void Flush();

private:
  static constexpr int32_t ChunkSize = 8192;
  static constexpr int32_t ChunkCount = 5;
  static constexpr int32_t NewestChunk = ChunkCount - 1;
  static constexpr int32_t WindowBack = NewestChunk * ChunkSize;  // 32768
  static_assert(WindowBack == 32768, "the decoders rely on 32 KiB of read-back");

  void WriteChunkOut(int32_t i);
  void SlideWindow();

  // Chunk 0 is the oldest; the end of the data always lies in chunk 4, which is never full.
  std::array<std::unique_ptr<uint8_t[]>, ChunkCount> bsChunks;
  // Stream offsets are 64-bit here, so entries past 2 GiB cannot overflow them.
  int64_t bsBufferStart;  // offset of chunk 0's first byte; negative until 32768 bytes written
  int32_t bsLastPos = 0;  // valid bytes in chunk 4
  int32_t bsCurChunk;
  int32_t bsPosInChunk = 0;
  int64_t bsPosInBuffer;  // position relative to bsBufferStart
  int64_t bsSize = 0;
  bool bsDirty = false;
  TStream* bsStream;  // the real output; not owned
};
