// The deflate input bit stream building block.
#include "AbDfStrm.h"

#include <cmath>
#include <cstring>

namespace {

// Mask[n]: the low n bits set, n = 0..32.
constexpr uint32_t Mask(int32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

// Raised when a bit or byte is needed and ibsFillBuffer has nothing left; the bit fields are
// untouched at that moment.
[[noreturn]] void NoMoreData(const char16_t* aWhere) {
  throw EAbInternalInflateError(UnicodeString(u"no more compressed data in stream [") + aWhere + u"]");
}

}  // namespace

TAbDfInBitStream::TAbDfInBitStream(TStream* aStream, TAbProgressStep aOnProgress, int64_t aStreamSize)
    : FStream(aStream) {
  AbDfAssert(aStream != nullptr, "TAbDfInBitStream.Create: Cannot create a bit stream wrapping a nil stream");
  // Four spare bytes take the zero padding of a source that ends inside a word.
  FBuffer = std::make_unique_for_overwrite<uint8_t[]>(BufferSize + 4);
  FBufPos = FBufEnd = FBuffer.get();
  // FOnProgress stays empty unless the size is positive, so ibsFillBuffer can test it alone before
  // dividing by FStreamSize.
  if (aOnProgress && aStreamSize > 0) {
    FOnProgress = std::move(aOnProgress);
    FStreamSize = aStreamSize;
  }
}

TAbDfInBitStream::~TAbDfInBitStream() {
  if (!FBuffer) return;
  // A destructor cannot raise; a source that refuses the seek stays where reading left it.
  try {
    // Unread buffer bytes and whole unused bytes of the bit buffer are given back; padding never
    // came from the source, so FFakeCount cancels it. With a 10-byte source padded to 12, one word
    // loaded and 12 bits left: 10 - 8 + 2 - 1 = 3, the byte in which bit 20 ends.
    int64_t pos = FStream->GetPosition() - (FBufEnd - FBufPos) + FFakeCount - FBitsLeft / 8;
    FStream->Seek(pos, soBeginning);
  } catch (const Exception&) {
  }
}

// Moves the 0 to 3 unread bytes to the front and reads behind them. On true at least four bytes
// are ready, so LoadWord needs no check of its own; on false the buffer is empty and the source
// has ended.
bool TAbDfInBitStream::ibsFillBuffer() {
  int32_t left = static_cast<int32_t>(FBufEnd - FBufPos);
  AbDfAssert(left < 4, "TAbDfInBitStream.ibsFillBuffer: the buffer should be almost empty");
  uint8_t* buf = FBuffer.get();
  std::memmove(buf, FBufPos, static_cast<size_t>(left));
  FBufPos = buf;
  FBufEnd = buf + left;
  int32_t got = FStream->Read(FBufEnd, BufferSize - left);
  int64_t total = got > 0 ? got : 0;
  FBufEnd += total;
  if (FBufEnd == buf) return false;
  auto pad = [&] {
    int32_t count = static_cast<int32_t>(FBufEnd - buf);
    if (count % 4 != 0) {
      // Kept after the padded word is loaded, because the destructor still needs it to work out
      // the final position.
      FFakeCount = 4 - count % 4;
      std::memset(FBufEnd, 0, static_cast<size_t>(FFakeCount));
      FBufEnd += FFakeCount;
    }
  };
  if (got <= 0) {
    pad();
  } else {
    // A source may return fewer bytes than asked for, so reading goes on until one whole word is
    // there or the source ends.
    while (FBufEnd - buf < 4) {
      int32_t more = FStream->Read(FBufEnd, BufferSize - static_cast<int32_t>(FBufEnd - buf));
      if (more <= 0) {
        pad();
        break;
      }
      FBufEnd += more;
      total += more;
    }
  }
  // Counts bytes really read, without padding: 16384 of 65536 reports 25.
  if (FOnProgress) {
    FByteCount += total;
    FOnProgress(static_cast<int32_t>(std::nearbyint(static_cast<double>(FByteCount) * 100.0 /
                                                    static_cast<double>(FStreamSize))));
  }
  return true;
}

// Builds the word byte by byte, lowest first, so host byte order and the alignment of FBufPos do
// not matter; after ReadBuffer the pointer can be at any offset. Callers make sure that four bytes
// are present.
uint32_t TAbDfInBitStream::LoadWord() {
  uint32_t w = static_cast<uint32_t>(FBufPos[0]) | static_cast<uint32_t>(FBufPos[1]) << 8 |
               static_cast<uint32_t>(FBufPos[2]) << 16 | static_cast<uint32_t>(FBufPos[3]) << 24;
  FBufPos += 4;
  return w;
}

bool TAbDfInBitStream::ReadBit() {
  if (FBitsLeft == 0) {
    if (FBufEnd - FBufPos < 4 && !ibsFillBuffer()) NoMoreData(u"TAbDfInBitStream.ReadBit");
    FBitBuffer = LoadWord();
    FBitsLeft = 32;
  }
  bool bit = (FBitBuffer & 1) != 0;
  FBitBuffer >>= 1;
  --FBitsLeft;
  return bit;
}

uint32_t TAbDfInBitStream::ReadBits(int32_t aCount) {
  if (aCount < 1 || aCount > 16)
    throw EAbInternalInflateError(U("count of bits must be between 1 and 16 inclusive [TAbDfInBitStream.ReadBits]"));
  if (aCount <= FBitsLeft) {
    uint32_t r = FBitBuffer & Mask(aCount);
    FBitBuffer >>= aCount;
    FBitsLeft -= aCount;
    return r;
  }
  // The request straddles two words. With 3 bits in hand and 5 wanted, n is 2: the new word's low
  // 2 bits go above the old 3, and 30 bits stay. This relies on the bits above FBitsLeft being
  // zero.
  int32_t n = aCount - FBitsLeft;
  uint32_t r = FBitBuffer;
  if (FBufEnd - FBufPos < 4 && !ibsFillBuffer()) NoMoreData(u"TAbDfInBitStream.ReadBits");
  uint32_t w = LoadWord();
  r += (w & Mask(n)) << FBitsLeft;
  FBitBuffer = w >> n;  // n <= 16
  FBitsLeft = 32 - n;
  return r;
}

uint32_t TAbDfInBitStream::PeekBits(int32_t aCount) {
  AbDfAssert(aCount >= 1 && aCount <= 32, "TAbDfInBitStream.PeekBits: count of bits must be between 1 and 32 inclusive");
  uint32_t r;
  if (aCount <= FBitsLeft) {
    r = FBitBuffer & Mask(aCount);
  } else {
    int32_t n = aCount - FBitsLeft;
    uint32_t w = 0;
    // FBufPos does not advance, so the same word is loaded again by the discard that follows.
    if (FBufEnd - FBufPos >= 4 || ibsFillBuffer()) {
      w = static_cast<uint32_t>(FBufPos[0]) | static_cast<uint32_t>(FBufPos[1]) << 8 |
          static_cast<uint32_t>(FBufPos[2]) << 16 | static_cast<uint32_t>(FBufPos[3]) << 24;
    }
    // FBitsLeft < aCount <= 32 here, so the shift is below 32.
    r = FBitBuffer + ((w & Mask(n)) << FBitsLeft);
  }
  FPeekCount = aCount;
  return r;
}

void TAbDfInBitStream::DiscardBits(int32_t aCount) {
  if (aCount < 1 || aCount > 32)
    throw EAbInternalInflateError(U("count of bits must be between 1 and 32 inclusive [TAbDfInBitStream.DiscardBits]"));
  AbDfAssert(aCount <= FPeekCount, "TAbDfInBitStream.DiscardBits: discarding more bits than peeked");
  FPeekCount = 0;
  if (aCount <= FBitsLeft) {
    FBitBuffer = aCount == 32 ? 0 : FBitBuffer >> aCount;
    FBitsLeft -= aCount;
    return;
  }
  // Testing for empty is enough here: a peek beyond the bits in hand left either a whole word in
  // the buffer or nothing.
  if (FBufPos == FBufEnd) NoMoreData(u"TAbDfInBitStream.DiscardBits");
  int32_t n = aCount - FBitsLeft;
  uint32_t w = LoadWord();
  // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case when the whole new
  // word is used.
  FBitBuffer = n == 32 ? 0 : w >> n;
  FBitsLeft = 32 - n;
}

// Looks into the next word without consuming it and leaves FPeekCount alone, which is why
// DiscardMoreBits does not compare against it.
uint32_t TAbDfInBitStream::PeekMoreBits(int32_t aCount) {
  AbDfAssert(aCount >= 1 && aCount <= 32, "TAbDfInBitStream.PeekBits: count of bits must be between 1 and 32 inclusive");
  int32_t n = aCount - FBitsLeft;
  if (FBufEnd - FBufPos < 4 && !ibsFillBuffer()) return FBitBuffer;
  uint32_t w = static_cast<uint32_t>(FBufPos[0]) | static_cast<uint32_t>(FBufPos[1]) << 8 |
               static_cast<uint32_t>(FBufPos[2]) << 16 | static_cast<uint32_t>(FBufPos[3]) << 24;
  if (n <= 0) return FBitBuffer & Mask(aCount);
  return FBitBuffer + ((w & Mask(n)) << FBitsLeft);
}

void TAbDfInBitStream::DiscardMoreBits(int32_t aCount) {
  if (aCount < 1 || aCount > 32)
    throw EAbInternalInflateError(U("count of bits must be between 1 and 32 inclusive [TAbDfInBitStream.DiscardMoreBits]"));
  FPeekCount = 0;
  if (FBufPos == FBufEnd) NoMoreData(u"TAbDfInBitStream.DiscardBits");
  // With 4 bits in hand and 9 to drop, n is 5, so the new word loses 5 bits and 27 stay.
  int32_t n = aCount - FBitsLeft;
  uint32_t w = LoadWord();
  FBitBuffer = (n <= 0 || n >= 32) ? (n <= 0 ? w : 0) : w >> n;
  FBitsLeft = n <= 0 ? 32 : 32 - n;
}

// Words are loaded in whole bytes, so the remainder modulo 8 is the unused part of the current
// byte: 29 bits left become 24.
void TAbDfInBitStream::AlignToByte() {
  int32_t r = FBitsLeft % 8;
  FBitBuffer >>= r;
  FBitsLeft -= r;
}

void TAbDfInBitStream::ReadBuffer(void* aBuffer, int32_t aCount) {
  AbDfAssert(FBitsLeft % 8 == 0, "TAbDfInBitStream.ReadBuffer. cannot read a buffer unless the stream is byte-aligned");
  auto out = static_cast<uint8_t*>(aBuffer);
  // Bytes already loaded into the bit buffer come before those at FBufPos, so they must go out
  // first.
  if (FBitsLeft > 0) {
    int32_t inHand = FBitsLeft / 8;
    AbDfAssert(aCount >= inHand, "TAbDfInBitStream.ReadBuffer. cannot read a buffer unless the stream is byte-aligned");
    for (int32_t i = 0; i < inHand; ++i) {
      *out++ = static_cast<uint8_t>(FBitBuffer);
      FBitBuffer = inHand == 4 && i == 3 ? 0 : FBitBuffer >> 8;
    }
    aCount -= inHand;
  }
  int32_t n = std::min<int32_t>(aCount, static_cast<int32_t>(FBufEnd - FBufPos));
  std::memcpy(out, FBufPos, static_cast<size_t>(n));
  out += n;
  FBufPos += n;
  aCount -= n;
  // Reached with bytes still wanted only once the buffer is drained, which meets ibsFillBuffer's
  // precondition; large requests pass through in buffer-sized pieces.
  while (aCount > 0) {
    if (!ibsFillBuffer()) NoMoreData(u"TAbDfInBitStream.ReadBuffer");
    n = std::min<int32_t>(aCount, static_cast<int32_t>(FBufEnd - FBufPos));
    std::memcpy(out, FBufPos, static_cast<size_t>(n));
    out += n;
    FBufPos += n;
    aCount -= n;
  }
  FBitBuffer = 0;
  FBitsLeft = 0;
}
