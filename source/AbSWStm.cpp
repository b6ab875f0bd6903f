// Sliding window output stream for the reduce and implode decoders.
#include "AbSWStm.h"

#include <algorithm>
#include <cstring>

#include "AbExcept.h"

namespace {
// Being noreturn, it lets Seek leave target unset in its default branch.
[[noreturn]] void Fail(int32_t Code) { throw Exception(AbStrRes(Code)); }
}  // namespace

// Starting at -32768 puts chunk 4 at offset 0, so the first byte written already lands in the
// newest chunk.
TabSlidingWindowStream::TabSlidingWindowStream(TStream* aStream)
    : bsBufferStart(-WindowBack), bsCurChunk(NewestChunk), bsPosInBuffer(WindowBack), bsStream(aStream) {
  for (auto& chunk : bsChunks) chunk.reset(new uint8_t[ChunkSize]());
  bsStream->SetPosition(0);
}

TabSlidingWindowStream::~TabSlidingWindowStream() {
  if (!bsDirty) return;
  try {
    Flush();
  } catch (const std::exception&) {
    // Reached only while the owner is already failing; its error is the one that matters.
  }
}

void TabSlidingWindowStream::WriteChunkOut(int32_t i) {
  int64_t offset = static_cast<int64_t>(i) * ChunkSize + bsBufferStart;
  // At the start chunks 0 to 3 have offsets -32768 to -8192 and are skipped; chunk 4 has 0.
  if (offset < 0) return;  // the chunk lies before the start of the data
  // Sought each time because Flush leaves the window in place, and a later slide writes the same
  // chunk to the same offset again.
  if (bsStream->Seek(offset, soBeginning) == -1) Fail(AbSWSSeekFailed);
  int32_t count = i == NewestChunk ? bsLastPos : ChunkSize;
  if (bsStream->Write(bsChunks[static_cast<size_t>(i)].get(), count) != count) Fail(AbSWSWriteFailed);
}

void TabSlidingWindowStream::SlideWindow() {
  WriteChunkOut(0);
  // The buffer just written out becomes the new chunk 4; its stale bytes are hidden by bsLastPos
  // and bsSize.
  std::rotate(bsChunks.begin(), bsChunks.begin() + 1, bsChunks.end());
  bsBufferStart += ChunkSize;
  bsPosInChunk = 0;
  bsPosInBuffer = WindowBack;
  bsLastPos = 0;
}

int32_t TabSlidingWindowStream::Write(const void* Buffer, int32_t Count) {
  // At the end of the data the position lies in chunk 4 with bsPosInChunk equal to bsLastPos,
  // which the copying below relies on.
  if (bsBufferStart + bsPosInBuffer != bsSize) Fail(AbSWSNotEndofStream);
  Count = std::min(Count, WindowBack);
  if (Count <= 0) return 0;
  const auto* src = static_cast<const uint8_t*>(Buffer);
  bsDirty = true;
  if (Count == 1) {
    bsChunks[NewestChunk][static_cast<size_t>(bsPosInChunk++)] = *src;
  } else {
    int32_t piece = std::min(Count, ChunkSize - bsPosInChunk);
    std::memcpy(bsChunks[NewestChunk].get() + bsPosInChunk, src, static_cast<size_t>(piece));
    int32_t done = piece;
    while (done < Count) {
      SlideWindow();
      piece = std::min(Count - done, ChunkSize);
      std::memcpy(bsChunks[NewestChunk].get(), src + done, static_cast<size_t>(piece));
      done += piece;
    }
    // SlideWindow has reset bsPosInChunk to 0, so adding the last piece is right with or without a
    // slide. From 8000, a write of 1000 copies 192, slides, copies 808 and ends at 808.
    bsPosInChunk += piece;
  }
  bsPosInBuffer = WindowBack + bsPosInChunk;
  bsLastPos = bsPosInChunk;
  bsSize += Count;
  // Sliding as soon as chunk 4 is full leaves room for at least one byte, which the one-byte path
  // needs.
  if (bsLastPos == ChunkSize) SlideWindow();
  return Count;
}

int32_t TabSlidingWindowStream::Read(void* Buffer, int32_t Count) {
  Count = std::min(Count, WindowBack);
  int64_t pos = bsBufferStart + bsPosInBuffer;
  // Clipping to bsSize also keeps bsCurChunk from passing chunk 4, which is not full between
  // calls.
  if (pos + Count > bsSize) Count = static_cast<int32_t>(bsSize - pos);
  if (Count <= 0) return 0;
  auto* dst = static_cast<uint8_t*>(Buffer);
  if (Count == 1) {
    *dst = bsChunks[static_cast<size_t>(bsCurChunk)][static_cast<size_t>(bsPosInChunk)];
    if (++bsPosInChunk == ChunkSize) {
      bsPosInChunk = 0;
      ++bsCurChunk;
    }
  } else {
    int32_t done = 0;
    while (done < Count) {
      int32_t piece = std::min(Count - done, ChunkSize - bsPosInChunk);
      std::memcpy(dst + done, bsChunks[static_cast<size_t>(bsCurChunk)].get() + bsPosInChunk,
                  static_cast<size_t>(piece));
      done += piece;
      bsPosInChunk += piece;
      if (bsPosInChunk == ChunkSize) {
        bsPosInChunk = 0;
        ++bsCurChunk;
      }
    }
  }
  bsPosInBuffer += Count;
  return Count;
}

int64_t TabSlidingWindowStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t target;
  switch (Origin) {
    case soBeginning:
      target = Offset;
      break;
    case soCurrent:
      target = bsBufferStart + bsPosInBuffer + Offset;
      break;
    case soEnd:
      target = bsSize + Offset;
      break;
    default:
      Fail(AbSWSInvalidOrigin);
  }
  // Below offset 0 there is no data, only the zero-filled unused chunks.
  if (target < bsBufferStart || target < 0 || target > bsSize) Fail(AbSWSInvalidNewOrigin);
  bsPosInBuffer = target - bsBufferStart;
  // With bsBufferStart at 8192, target 30000 is 21808 into the window: chunk 2, byte 5424.
  bsCurChunk = static_cast<int32_t>(bsPosInBuffer / ChunkSize);
  bsPosInChunk = static_cast<int32_t>(bsPosInBuffer % ChunkSize);
  return target;
}

void TabSlidingWindowStream::Flush() {
  if (!bsDirty) return;
  for (int32_t i = 0; i < ChunkCount; ++i) WriteChunkOut(i);
  // Cleared after the last chunk, so a failed flush leaves the data marked as unwritten.
  bsDirty = false;
}
