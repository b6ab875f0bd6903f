// The inflate output window.
#include "AbDfOutW.h"

#include <algorithm>
#include <cstring>

namespace {
// Room for a long run of items between two moves of the tail; large enough that the move is
// rare, small enough to stay in the second-level cache with the history.
constexpr int32_t WorkArea = 256 * 1024;
// Wide copies may write this far past the end of a match.
constexpr int32_t CopySlack = 64;
}  // namespace

TAbDfOutputWindow::TAbDfOutputWindow(TStream* aStream, bool aUseDeflate64, bool aUseCRC32, int64_t aPartSize,
                                     bool aTestOnly, TAbLogger* aLog)
    : FChecksum(aUseCRC32 ? 0xFFFFFFFFu : 1u),
      FLog(aLog),
      FStream(aStream),
      FTestOnly(aTestOnly),
      FUseCRC32(aUseCRC32) {
  FWritePoint = aUseDeflate64 ? 98304 : 65536;
  FHistory = aUseDeflate64 ? 65536 : 32768;
  FMaxItem = aUseDeflate64 ? 65538 : 258;
  FPartSize = aPartSize > 0 ? std::min<int64_t>(aPartSize, FWritePoint) : 0;
  // Held bytes never exceed W + 32 KiB after MakeRoom; then the work area; then one item.
  size_t limit = static_cast<size_t>(FWritePoint) + SlideCount + WorkArea;
  size_t size = limit + static_cast<size_t>(FMaxItem) + CopySlack;
  FBuffer = std::make_unique_for_overwrite<uint8_t[]>(size);
  FCurrent = FBuffer.get();
  FLimit = FBuffer.get() + limit;
}

TAbDfOutputWindow::~TAbDfOutputWindow() {
  // A destructor cannot report a failing destination; the driver calls Close() itself.
  try {
    Close();
  } catch (const Exception&) {
  }
}

int64_t TAbDfOutputWindow::HeldBySlidingWindow(int64_t aProduced, bool aLazy) const {
  // A window of W bytes slides by 32 KiB as soon as it is full after a literal or match, but
  // AddBuffer slides only when more bytes must go in, so it can be left exactly full.
  int64_t n = aProduced - FOrigin;
  if (n < FWritePoint || (aLazy && n == FWritePoint)) return n;
  int64_t r = n % SlideCount;
  if (aLazy && r == 0) return FWritePoint;
  return FWritePoint - SlideCount + r;
}

void TAbDfOutputWindow::WriteOut(int64_t aCount) {
  if (aCount <= 0) return;
  const uint8_t* p = FBuffer.get() + (FWritten - FBase);
  if (FUseCRC32)
    UpdateCrc32Buffer(FChecksum, p, aCount);
  else
    UpdateAdler32Buffer(FChecksum, p, aCount);
  if (!FTestOnly) {
    FFailed = true;  // a destination that failed once is not written again
    FStream->WriteBuffer(p, static_cast<int32_t>(aCount));
    FFailed = false;
  }
  FWritten += aCount;
}

uint8_t* TAbDfOutputWindow::MakeRoom(uint8_t* aCurrent) {
  FCurrent = aCurrent;
  if (FFailed) throw EWriteError(U("Stream write error"));
  int64_t total = TotalAt(aCurrent);
  // Blocks that the sliding window has certainly written by now, whatever follows.
  while (FWritten + SlideCount + FWritePoint <= total) WriteOut(SlideCount);
  int64_t newBase = std::max(FBase, std::min(FWritten, total - FHistory));
  int64_t keep = total - newBase;
  if (newBase > FBase) {
    std::memmove(FBuffer.get(), FBuffer.get() + (newBase - FBase), static_cast<size_t>(keep));
    FBase = newBase;
  }
  FCurrent = FBuffer.get() + keep;
  return FCurrent;
}

void TAbDfOutputWindow::CheckPartial(uint8_t* aCurrent, int32_t aLen) {
  FCurrent = aCurrent;
  int64_t total = TotalAt(aCurrent);
  int64_t held = HeldBySlidingWindow(total - aLen, FLazy) + aLen;
  FLazy = false;
  if (held >= FPartSize) {
    FStopHeld = held;
    throw EAbPartSizedInflate();
  }
}

void TAbDfOutputWindow::AddLiteral(uint8_t aCh) {
  if (FCurrent >= FLimit) MakeRoom(FCurrent);
  *FCurrent++ = aCh;
  if (FPartSize > 0)
    CheckPartial(FCurrent, 1);
  else
    FLazy = false;
}

void TAbDfOutputWindow::AddLenDist(int32_t aLen, int32_t aDist) {
  AbDfAssert(aLen >= 1 && aLen <= FMaxItem, "TAbDfOutputWindow.AddLenDist: invalid length");
  if (FCurrent >= FLimit) MakeRoom(FCurrent);
  if (aDist < 1 || aDist > FCurrent - FBuffer.get())
    throw EAbInternalInflateError(U("decoded a distance that reaches before the start of the output [DecodeData]"));
  const uint8_t* src = FCurrent - aDist;
  if (aLen <= aDist) {
    std::memcpy(FCurrent, src, static_cast<size_t>(aLen));
  } else {
    for (int32_t i = 0; i < aLen; ++i) FCurrent[i] = src[i];
  }
  FCurrent += aLen;
  if (FPartSize > 0)
    CheckPartial(FCurrent, aLen);
  else
    FLazy = false;
}

void TAbDfOutputWindow::AddBuffer(const void* aBuffer, int32_t aCount) {
  auto p = static_cast<const uint8_t*>(aBuffer);
  while (aCount > 0) {
    if (FCurrent >= FLimit) MakeRoom(FCurrent);
    int32_t n = std::min<int32_t>(aCount, static_cast<int32_t>(FLimit - FCurrent));
    std::memcpy(FCurrent, p, static_cast<size_t>(n));
    FCurrent += n;
    p += n;
    aCount -= n;
    FLazy = true;
  }
}

int64_t TAbDfOutputWindow::GetPosition() {
  int64_t total = TotalAt(FCurrent);
  if (FTestOnly) return total;
  return FStream->GetPosition() + (total - FWritten);
}

uint32_t TAbDfOutputWindow::GetChecksum() {
  if (!FClosed) {
    Close();
    // Later additions start a new sliding window, as after a full drain.
    FClosed = false;
    FOrigin = TotalAt(FCurrent);
    FStopHeld = -1;
  }
  return FUseCRC32 ? ~FChecksum : FChecksum;
}

void TAbDfOutputWindow::Close() {
  if (FClosed) return;
  FClosed = true;
  if (FFailed) return;
  int64_t total = TotalAt(FCurrent);
  int64_t held = FStopHeld >= 0 ? FStopHeld : HeldBySlidingWindow(total, FLazy);
  held = std::min(held, total - FWritten);
  while (FWritten + SlideCount <= total - held) WriteOut(SlideCount);
  WriteOut(total - FWritten);
}
