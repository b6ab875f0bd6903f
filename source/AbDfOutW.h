// The inflate output window: the history that back-references reach (32 KiB for deflate,
// 64 KiB for deflate64), write-out to the destination in 32 KiB blocks with a running CRC-32
// or Adler-32, the partial-output stop, and test mode (checksum and count, write nothing).
//
// The destination sees exactly the writes of a window of W bytes (64 KiB, or 96 KiB for
// deflate64) that slides by 32 KiB: 32 KiB blocks from the start of the output, then one last
// write of what the window still held. The storage is larger so that the decoder's loop can
// run long stretches without a check, and it moves the tail down only now and then.
#pragma once

#include <cstdint>
#include <memory>

#include "AbDfBase.h"
#include "Classes.h"

class TAbDfOutputWindow {
public:
  static constexpr int32_t SlideCount = 32768;

  TAbDfOutputWindow(TStream* aStream, bool aUseDeflate64, bool aUseCRC32, int64_t aPartSize, bool aTestOnly,
                    TAbLogger* aLog);
  /// Writes out what is still held; Close() is the way that reports write errors.
  ~TAbDfOutputWindow();
  TAbDfOutputWindow(const TAbDfOutputWindow&) = delete;
  TAbDfOutputWindow& operator=(const TAbDfOutputWindow&) = delete;

  void AddLiteral(uint8_t aCh);
  /// aLen bytes copied from aDist bytes back; an overlapping copy repeats what it produced.
  void AddLenDist(int32_t aLen, int32_t aDist);
  /// Raw bytes (stored blocks); the partial-output limit is not looked at here.
  void AddBuffer(const void* aBuffer, int32_t aCount);
  /// Bytes produced so far (written or counted, plus those still held).
  int64_t GetPosition();
  /// Writes out everything held, then gives the checksum of all bytes produced.
  uint32_t GetChecksum();
  /// The final write-out of what the window holds; nothing is written after it.
  void Close();
  TAbLogger* GetLog() const { return FLog; }

  // ---- Direct access for the decoder's loop ------------------------------------------------
  // Between Start() and the current pointer lie at least min(output so far, history) bytes, so
  // a distance d is valid exactly when d <= current - Start(). An item (at most MaxItem bytes)
  // may be started at any current pointer below Limit(); MakeRoom() brings it below again.

  uint8_t* Start() const { return FBuffer.get(); }
  uint8_t* Current() const { return FCurrent; }
  uint8_t* Limit() const { return FLimit; }
  int32_t MaxItem() const { return FMaxItem; }
  /// Takes the decoder's pointer back, writes out finished blocks and moves the tail down.
  uint8_t* MakeRoom(uint8_t* aCurrent);
  /// Takes the decoder's pointer back; aAddedItems: literals or matches were added since the
  /// last hand-over.
  void Commit(uint8_t* aCurrent, bool aAddedItems) {
    if (aAddedItems && aCurrent != FCurrent) FLazy = false;
    FCurrent = aCurrent;
  }
  /// Room for aCount raw bytes (at most 64 KiB) at the current pointer; they become output
  /// only with CommitBuffer, so a piece that fails half-way leaves nothing.
  uint8_t* ReserveBuffer(int32_t aCount) {
    if (FCurrent + aCount > FLimit + FMaxItem) MakeRoom(FCurrent);
    return FCurrent;
  }
  /// Adds the aCount bytes written at ReserveBuffer's pointer, as AddBuffer would.
  void CommitBuffer(int32_t aCount) {
    FCurrent += aCount;
    if (aCount > 0) FLazy = true;
  }
  bool HasPartialLimit() const { return FPartSize > 0; }
  /// After an item of aLen bytes ending at aCurrent: raises EAbPartSizedInflate when the limit
  /// is met. Only needed while HasPartialLimit().
  void CheckPartial(uint8_t* aCurrent, int32_t aLen);

private:
  int64_t TotalAt(const uint8_t* p) const { return FBase + (p - FBuffer.get()); }
  /// Bytes that a sliding window of W bytes would hold after Produced bytes.
  int64_t HeldBySlidingWindow(int64_t aProduced, bool aLazy) const;
  void WriteOut(int64_t aCount);

  std::unique_ptr<uint8_t[]> FBuffer;
  uint32_t FChecksum;
  uint8_t* FCurrent;
  TAbLogger* FLog;  // the decoder's log, owned by the driver; may be null
  int64_t FPartSize;
  TStream* FStream;  // the destination, owned by the caller
  bool FTestOnly;
  bool FUseCRC32;
  int32_t FWritePoint;  // W
  int32_t FHistory;
  int32_t FMaxItem;
  uint8_t* FLimit;
  int64_t FBase = 0;        // output offset of FBuffer[0]
  int64_t FWritten = 0;     // output offset of the first byte not yet written (or counted)
  int64_t FOrigin = 0;      // output offset where the sliding window last started empty
  int64_t FStopHeld = -1;   // held bytes when the partial limit stopped the decoder
  bool FLazy = false;       // the last data came from AddBuffer, which slides only when full
  bool FClosed = false;
  bool FFailed = false;
};
