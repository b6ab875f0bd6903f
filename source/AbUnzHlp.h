// Decoders for the three oldest ZIP methods (APPNOTE): Shrinking (1, dynamic LZW with partial
// clearing), Reducing (2-5, follower sets then length/distance pairs) and Imploding (6,
// Shannon-Fano coded literals, lengths and distances over a 4 or 8 KiB dictionary).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "Classes.h"

/// Sliding dictionary of an imploded entry (dsInvalid 0, ds4K 1, ds8K 2); defined with the
/// ZIP records in AbZipTyp.h.
enum TAbZipDictionarySize : uint8_t;

/// Decodes one shrunk, reduced or imploded entry from an input stream into an output stream.
/// Usage: create over (compressed data, destination), set the entry's parameters, Execute.
/// For methods 2-6 the destination is written from position 0, through a sliding window.
class TAbUnzipHelper {
public:
  TAbUnzipHelper(TStream* InputStream, TStream* OutputStream);
  ~TAbUnzipHelper();
  TAbUnzipHelper(const TAbUnzipHelper&) = delete;
  TAbUnzipHelper& operator=(const TAbUnzipHelper&) = delete;

  /// Decodes the whole entry. EAbZipInvalidMethod for a method outside 1-6; damaged data that
  /// would leave the decoder's tables raises an Exception naming the decoder.
  void Execute();

  int32_t GetUnCompressedSize() const { return FUnCompressedSize; }
  void SetUnCompressedSize(int32_t Value) { FUnCompressedSize = Value; }
  uint8_t GetCompressionMethod() const { return FCompressionMethod; }
  void SetCompressionMethod(uint8_t Value) { FCompressionMethod = Value; }
  TAbZipDictionarySize GetDictionarySize() const { return FDictionarySize; }
  void SetDictionarySize(TAbZipDictionarySize Value) { FDictionarySize = Value; }
  uint8_t GetShannonFanoTreeCount() const { return FShannonFanoTreeCount; }
  void SetShannonFanoTreeCount(uint8_t Value) { FShannonFanoTreeCount = Value; }

private:
  struct TShannonFanoTree;

  static constexpr int32_t InBufSize = 4096;
  static constexpr uint32_t OutBufSize = 32768;
  // Bytes of earlier output kept in front of FOutBuf's pending data, enough for the farthest
  // back-reference: 4096 for Reducing, 8192 for Imploding.
  static constexpr uint32_t HistorySize = 8192;
  // Room after the buffer for the overrun of CopyBack's 8-byte pieces.
  static constexpr uint32_t CopySlack = 8;

  // Input: bits are taken least significant first.
  void FillBits();
  void NeedBits(int32_t n) {
    if (FBitCnt >= n) return;
    if (FInCnt - FInPos >= 8) {
      // Whole bytes that fit, at least one; the bits loaded beyond them are masked off.
      uint64_t word;
      std::memcpy(&word, FInBuf + FInPos, sizeof word);  // little-endian host
      int32_t take = (64 - FBitCnt) >> 3;
      FBitBuf |= word << FBitCnt;
      FInPos += take;
      FBitCnt += take * 8;
      if (FBitCnt < 64) FBitBuf &= (uint64_t{1} << FBitCnt) - 1;
    } else {
      FillBits();
    }
  }
  uint32_t PeekBits(int32_t n) const { return static_cast<uint32_t>(FBitBuf & ((uint64_t{1} << n) - 1)); }
  void DropBits(int32_t n) {
    // Entering the bits that stand in past the end of the input is what marks the end.
    if (n > FBitCnt - FPhantomBits) FInEof = true;
    FBitBuf >>= n;
    FBitCnt -= n;
    if (FPhantomBits > FBitCnt) FPhantomBits = FBitCnt;
  }
  uint32_t ReadBits(int32_t n) {
    NeedBits(n);
    uint32_t v = PeekBits(n);
    DropBits(n);
    return v;
  }

  // Output.
  int64_t OutCount() const { return FOutSent + FOutPos; }
  uint32_t OutRoom() const;
  void OutAdvance(uint32_t n) {
    FOutPos += n;
    if (FOutPos == OutBufSize || OutCount() == FUnCompressedSize) FlushOutBuf();
  }
  void PutByte(uint8_t b) {
    FOutBuf[HistorySize + FOutPos] = b;
    OutAdvance(1);
  }
  void CopyBack(uint32_t Back, uint32_t Len);
  void FlushOutBuf();

  void Unshrink();
  void Unreduce();
  void Explode();
  void BuildTree(TShannonFanoTree& Tree, int32_t Count);
  uint32_t DecodeLongSymbol(const TShannonFanoTree& Tree);

  TStream* FOutWriter = nullptr;  // FOutStream, or the sliding window over it (methods 2-6)
  TStream* FOutStream;            // the destination; not owned
  int32_t FUnCompressedSize = 0;
  uint8_t FCompressionMethod = 8;
  TAbZipDictionarySize FDictionarySize = static_cast<TAbZipDictionarySize>(0);  // dsInvalid
  uint8_t FShannonFanoTreeCount = 0;
  // HistorySize bytes of earlier output (zeros before the first byte), then pending output,
  // then CopySlack spare bytes.
  std::unique_ptr<uint8_t[]> FOutBuf;
  int64_t FOutSent = 0;  // bytes handed to FOutWriter
  uint32_t FOutPos = 0;  // bytes pending after the history
  uint8_t FInBuf[InBufSize] = {};
  int32_t FInPos = 0;
  int32_t FInCnt = 0;
  bool FInEnded = false;  // the input stream has returned 0
  bool FInEof = false;    // a bit past the end of the input has been consumed
  uint64_t FBitBuf = 0;
  int32_t FBitCnt = 0;
  int32_t FPhantomBits = 0;  // top bits of FBitBuf that lie past the end of the input
  TStream* FZStream;         // the compressed input; not owned
};
