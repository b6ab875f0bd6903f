// Ring-buffered discard stream used when entries are only tested.
#include "AbBitBkt.h"

#include <algorithm>
#include <cstring>

#include "AbExcept.h"

namespace {
int32_t RingSize(uint32_t aBufSize) {
  constexpr int32_t Slack = 1024;
  switch (aBufSize) {
    case 4096:
    case 8192:
    case 32768:
      return static_cast<int32_t>(aBufSize) + Slack;
    default:
      return 32768 + Slack;
  }
}
}  // namespace

TAbBitBucketStream::TAbBitBucketStream(uint32_t aBufSize)
    : FBuffer(new uint8_t[static_cast<size_t>(RingSize(aBufSize))]()), FBufSize(RingSize(aBufSize)) {}

// Copies at most FBufSize bytes into the ring at FTail, wrapping once if needed.
void TAbBitBucketStream::WritePiece(const uint8_t* Src, int32_t Count) {
  int32_t first = std::min(Count, FBufSize - FTail);
  std::memcpy(FBuffer.get() + FTail, Src, static_cast<size_t>(first));
  if (first < Count) {
    std::memcpy(FBuffer.get(), Src + first, static_cast<size_t>(Count - first));
    FTail = Count - first;
  } else {
    FTail += first;
  }
  if (FTail == FBufSize) FTail = 0;
  FSize += Count;
}

int32_t TAbBitBucketStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto* src = static_cast<const uint8_t*>(Buffer);
  int32_t left = Count;
  // Only the last FBufSize bytes can ever be read back, so everything before them is counted
  // in leading pieces and the final piece lands in the ring as the newest data.
  while (left > FBufSize) {
    int32_t piece = std::min(FBufSize, left - FBufSize);
    WritePiece(src, piece);
    src += piece;
    left -= piece;
  }
  if (left == 1) {
    FBuffer[FTail] = *src;
    if (++FTail == FBufSize) FTail = 0;
    ++FSize;
  } else {
    WritePiece(src, left);
  }
  FPosn = FSize;
  FBufPosn = FTail;
  return Count;
}

int32_t TAbBitBucketStream::Read(void* Buffer, int32_t Count) {
  if (Count > FBufSize) throw EAbBBSReadTooManyBytes(Count);
  if (Count <= 0) return 0;
  int32_t readable = FTail >= FBufPosn ? FTail - FBufPosn : FBufSize - FBufPosn + FTail;
  if (readable < Count) throw EAbBBSReadTooManyBytes(Count);
  auto* dst = static_cast<uint8_t*>(Buffer);
  if (Count == 1) {
    *dst = FBuffer[FBufPosn];
  } else {
    int32_t first = std::min(Count, FBufSize - FBufPosn);
    std::memcpy(dst, FBuffer.get() + FBufPosn, static_cast<size_t>(first));
    if (first < Count) std::memcpy(dst + first, FBuffer.get(), static_cast<size_t>(Count - first));
  }
  FBufPosn += Count;
  if (FBufPosn >= FBufSize) FBufPosn -= FBufSize;
  FPosn += Count;
  return Count;
}

int64_t TAbBitBucketStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t target;
  switch (Origin) {
    case soBeginning:
      target = Offset;
      break;
    case soCurrent:
      target = FPosn + Offset;
      break;
    case soEnd:
      if (Offset == 0) {
        FPosn = FSize;
        FBufPosn = FTail;
        return FSize;
      }
      target = FSize + Offset;
      break;
    default:
      throw EAbBBSInvalidOrigin();
  }
  // A negative position would read ring bytes that were never written.
  if (target > FSize || target <= FSize - FBufSize || target < 0) throw EAbBBSSeekOutsideBuffer();
  FPosn = target;
  int32_t back = static_cast<int32_t>(FSize - target);  // 0 <= back < FBufSize
  FBufPosn = back > FTail ? FTail + FBufSize - back : FTail - back;
  return target;
}
