// The deflate decoder's options object, its log and the checksum updates of its window.
#include "AbDfBase.h"

#include <algorithm>
#include <cstring>

#include "AbUtils.h"

// Carries the decoder's settings between helper objects, buffers its text log and advances the
// running checksums. Log text is converted to UTF-8 and passes through Write into a fixed buffer,
// which Flush empties to the file when it fills, on request or at destruction. The checksum
// routines keep no state of their own: the caller's variable carries it from block to block.
void AbDfAssertFail(const char* aMsg) { throw EAbDfAssertionFailed(U(aMsg)); }

void TAbDeflateHelper::Assign(const TAbDeflateHelper& aHelper) {
  FAmpleLength = aHelper.FAmpleLength;
  FChainLength = aHelper.FChainLength;
  FLogFile = aHelper.FLogFile;
  FMaxLazy = aHelper.FMaxLazy;
  FOnProgressStep = aHelper.FOnProgressStep;
  FOptions = aHelper.FOptions;
  FPartSize = aHelper.FPartSize;
  FStreamSize = aHelper.FStreamSize;
  FWindowSize = aHelper.FWindowSize;
  FZipOption = aHelper.FZipOption;
}

TAbLogger::TAbLogger(const UnicodeString& aLogName) {
  AbDfAssert(!aLogName.empty(), "TAbLogger.Create: a filename must be provided for the logger");
  FStream = std::make_unique<TFileStream>(aLogName, fmCreate);
  FBuffer = std::make_unique<uint8_t[]>(BufferSize);
}

TAbLogger::~TAbLogger() {
  // A destructor cannot report a failing disk; Flush() is the checked way out.
  try {
    Flush();
  } catch (const Exception&) {
  }
}

int32_t TAbLogger::Read(void*, int32_t) {
  AbDfAssertFail("TAbLogger.Read: loggers are write-only, no reading allowed");
}

// Splits the data at buffer boundaries. With 4000 bytes buffered, a Count of 5000 copies 96 and
// flushes, copies 4096 and flushes, then leaves 808 waiting.
int32_t TAbLogger::Write(const void* Buffer, int32_t Count) {
  auto p = static_cast<const uint8_t*>(Buffer);
  int32_t left = Count;
  while (left > 0) {
    int32_t n = std::min(left, BufferSize - FBufPos);
    std::memcpy(FBuffer.get() + FBufPos, p, static_cast<size_t>(n));
    FBufPos += n;
    p += n;
    left -= n;
    if (FBufPos == BufferSize) Flush();
  }
  return Count > 0 ? Count : 0;
}

int64_t TAbLogger::Seek(int64_t Offset, TSeekOrigin Origin) {
  AbDfAssert(Offset == 0 && (Origin == soCurrent || Origin == soEnd),
             "TAbLogger.Seek: loggers are write-only, no seeking allowed");
  // Flushed plus buffered bytes; since the log only appends, current position and end are the
  // same.
  return FWritten + FBufPos;
}

void TAbLogger::WriteStr(const UnicodeString& S) {
  std::string bytes = UnicodeToUTF8(S);
  Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TAbLogger::WriteLine(const UnicodeString& S) {
  WriteStr(S);
  WriteStr(FLineDelimiter == ldCRLF ? u"\r\n" : u"\n");
}

void TAbLogger::Flush() {
  if (FBufPos == 0 || !FStream) return;
  int32_t n = FBufPos;
  // Reset before the write, so if that throws, the block is dropped and the destructor's Flush
  // does not write it again.
  FBufPos = 0;
  FStream->WriteBuffer(FBuffer.get(), n);
  FWritten += n;
}

void UpdateCrc32Buffer(uint32_t& aCRC, const void* aBuffer, int64_t aCount) {
  UpdateCrc32(aCRC, aBuffer, aCount);
}

void UpdateAdler32Buffer(uint32_t& aAdler, const void* aBuffer, int64_t aCount) {
  // 5552 is the longest run whose sums cannot overflow 32 bits before the reduction (RFC 1950
  // implementations agree on it); reducing less often changes nothing in the result.
  constexpr uint32_t Base = 65521;
  constexpr int64_t Run = 5552;
  // The low half holds the byte sum, the high half the sum of its successive values. From state 1,
  // the single byte 97 makes both 98, giving 0x00620062.
  uint32_t s1 = aAdler & 0xFFFF;
  uint32_t s2 = aAdler >> 16;
  auto p = static_cast<const uint8_t*>(aBuffer);
  while (aCount > 0) {
    int64_t n = std::min(aCount, Run);
    aCount -= n;
    // A full run is 694 groups of eight, so only the final, shorter run can leave bytes for the
    // loop below.
    while (n >= 8) {
      s1 += p[0]; s2 += s1;
      s1 += p[1]; s2 += s1;
      s1 += p[2]; s2 += s1;
      s1 += p[3]; s2 += s1;
      s1 += p[4]; s2 += s1;
      s1 += p[5]; s2 += s1;
      s1 += p[6]; s2 += s1;
      s1 += p[7]; s2 += s1;
      p += 8;
      n -= 8;
    }
    while (n-- > 0) {
      s1 += *p++;
      s2 += s1;
    }
    // Both sums must be below 65521 here, so that each fits its 16-bit half when packed.
    s1 %= Base;
    s2 %= Base;
  }
  aAdler = (s2 << 16) | s1;
}
