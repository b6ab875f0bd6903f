// The deflate input bit stream as a building block: 32-bit words taken from a 16 KiB read
// buffer, bits handed out least-significant first, read progress, and the source left just
// after the last consumed byte when the stream is destroyed. The inflate driver runs its own
// 64-bit reader with the same read pattern, progress and final position (AbDfDec.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "AbDfBase.h"
#include "Classes.h"

class TAbDfInBitStream {
public:
  static constexpr int32_t BufferSize = 16384;

  /// Progress is reported only with a callback and a positive aStreamSize.
  TAbDfInBitStream(TStream* aStream, TAbProgressStep aOnProgress, int64_t aStreamSize);
  /// Seeks the source to just after the last byte of which any bit was used.
  ~TAbDfInBitStream();
  TAbDfInBitStream(const TAbDfInBitStream&) = delete;
  TAbDfInBitStream& operator=(const TAbDfInBitStream&) = delete;

  bool ReadBit();
  /// 1 to 16 bits, first bit in bit 0.
  uint32_t ReadBits(int32_t aCount);
  /// The next 1 to 32 bits without using them; bits past the data read as zero.
  uint32_t PeekBits(int32_t aCount);
  /// Uses bits after a peek of at least as many.
  void DiscardBits(int32_t aCount);
  /// For a caller that knows fewer than aCount bits are in hand.
  uint32_t PeekMoreBits(int32_t aCount);
  void DiscardMoreBits(int32_t aCount);
  void AlignToByte();
  /// Raw bytes; the stream must be byte-aligned.
  void ReadBuffer(void* aBuffer, int32_t aCount);

  uint32_t GetBitBuffer() const { return FBitBuffer; }
  void SetBitBuffer(uint32_t Value) { FBitBuffer = Value; }
  int32_t GetBitsLeft() const { return FBitsLeft; }
  void SetBitsLeft(int32_t Value) { FBitsLeft = Value; }

private:
  bool ibsFillBuffer();
  uint32_t LoadWord();

  uint32_t FBitBuffer = 0;
  int32_t FBitsLeft = 0;
  uint8_t* FBufEnd = nullptr;
  std::unique_ptr<uint8_t[]> FBuffer;
  uint8_t* FBufPos = nullptr;
  int64_t FByteCount = 0;
  int32_t FFakeCount = 0;
  TAbProgressStep FOnProgress;
  int32_t FPeekCount = 0;
  TStream* FStream;  // the compressed source, owned by the caller
  int64_t FStreamSize = 0;
};
