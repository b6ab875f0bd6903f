// Subset and output streams of the ZIP decoding chain.
#include "AbUnzOutStm.h"

#include <algorithm>
#include <cstdint>

#include "AbExcept.h"
#include "AbUtils.h"

// Both streams borrow FStream and add bookkeeping around it. The window keeps its own absolute
// position in step with FStream, so sequential reads need no seek, and it shows callers offsets
// relative to its start. The output stream checks the size limit, updates the CRC, writes, and
// then reports progress.
TAbUnzipSubsetStream::TAbUnzipSubsetStream(TStream* aStream, int64_t aStreamSize)
    : FStream(aStream) {
  FStartPos = FStream->GetPosition();
  FCurPos = FStartPos;
  // Sizes come from archives: a window that would end past the largest position ends there.
  const int64_t size = std::max<int64_t>(aStreamSize, 0);
  // Compared by subtraction because the sum could overflow.
  FEndPos = size > INT64_MAX - FStartPos ? INT64_MAX : FStartPos + size;
}

int32_t TAbUnzipSubsetStream::Read(void* Buffer, int32_t Count) {
  // The minimum also makes the narrowing below fit; a negative Count returns 0.
  const int64_t n = std::min<int64_t>(Count, FEndPos - FCurPos);
  if (n <= 0) return 0;
  const int32_t got = FStream->Read(Buffer, static_cast<int32_t>(n));
  if (got > 0) FCurPos += got;
  return got;
}

int32_t TAbUnzipSubsetStream::Write(const void*, int32_t) {
  throw EAbException(U("TAbUnzipSubsetStream.Write not supported"));
}

int64_t TAbUnzipSubsetStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t target = FCurPos;
  switch (Origin) {
    case soBeginning: target = FStartPos + Offset; break;
    case soCurrent: target = FCurPos + Offset; break;
    case soEnd: target = FEndPos + Offset; break;
    default: break;
  }
  target = std::clamp(target, FStartPos, FEndPos);
  // A position query must not reach FStream: a spanned read stream refuses real seeks.
  if (target != FCurPos) {
    FCurPos = target;
    FStream->SetPosition(FCurPos);
  }
  // For a window 100 to 150, soEnd with -10 goes to 140 and returns 40.
  return FCurPos - FStartPos;
}

TAbUnzipOutputStream::TAbUnzipOutputStream(TStream* aStream) : FStream(aStream) {}

int32_t TAbUnzipOutputStream::Read(void*, int32_t) {
  throw EAbException(U("TAbUnzipOutputStream.Read not supported"));
}

int32_t TAbUnzipOutputStream::Write(const void* Buffer, int32_t Count) {
  // With size 10 and 8 written, Count 3 exceeds the 2 left and raises before the CRC changes.
  if (FLimited && Count > 0 && Count > FUncompressedSize - FBytesWritten) throw EAbZipBadCRC();
  UpdateCrc32(FCRC32, Buffer, Count);
  const int32_t written = FStream->Write(Buffer, Count);
  if (written > 0) FBytesWritten += written;
  if (FOnProgress) {
    const uint8_t p = PercentDone(FBytesWritten, FUncompressedSize);
    // Starts at 0, so 0 percent is not reported first.
    if (p != FCurrentProgress) {
      bool abort = false;
      FOnProgress(p, abort);
      FCurrentProgress = p;
      if (abort) throw EAbUserAbort();
    }
  }
  return written;
}

int64_t TAbUnzipOutputStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Moves only the destination; the CRC and byte count stay as they are.
  return FStream->Seek(Offset, Origin);
}
