// A forward-only stream that decompresses bzip2 data read from another stream, over libbz2.
// Used for .bz2 files and for ZIP entries of method 12. Concatenated bzip2 streams (as lbzip2,
// pbzip2 and cat make) decode to the concatenation of their contents, as bzip2 itself does.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "Classes.h"

/// Errors of the bzip2 streams; outside the engine's coded family (classified as "other").
class EBZip2Error : public Exception { using Exception::Exception; };
class EBZCompressionError : public EBZip2Error { using EBZip2Error::EBZip2Error; };
class EBZDecompressionError : public EBZip2Error { using EBZip2Error::EBZip2Error; };
/// The compressed data ended before its end-of-stream marker ("error -7", libbz2's code for it).
class EBZUnexpectedEndError : public EBZDecompressionError {
public:
  EBZUnexpectedEndError();
};

/// The library's own stream record, used as it is so that the layout matches by construction.
using TBZStreamRec = bz_stream;

/// libbz2's status for input that ended before the end-of-stream marker.
constexpr int BZ2UnexpectedEof = BZ_UNEXPECTED_EOF;

class TCustomBZip2Stream : public TStream {
public:
  using TBZProgressEvent = std::function<void(TCustomBZip2Stream* Sender)>;
  /// Input buffer: large refills mean few source reads and few returns of the library for
  /// input, while the buffer stays small beside the library's own 3.6 MB block arrays.
  static constexpr int32_t BufferSize = 256 * 1024;

  ~TCustomBZip2Stream() override = default;

  const TBZProgressEvent& GetOnProgress() const { return FOnProgress; }
  void SetOnProgress(TBZProgressEvent Value) { FOnProgress = std::move(Value); }

protected:
  explicit TCustomBZip2Stream(TStream* Strm);
  virtual void DoProgress();

  TStream* FStrm;    // the compressed side; owned by the caller
  int64_t FStrmPos;  // source position after the last refill
  TBZProgressEvent FOnProgress;
  TBZStreamRec FBZRec{};
  std::unique_ptr<char[]> FBuffer;
};

/// Read-only; its position is the number of bytes delivered. Seeking forward skips by
/// decoding, seeking to 0 from the beginning restarts from where the source stood at
/// creation; anything else raises "Invalid stream operation" (so the size cannot be asked).
class TBZDecompressionStream : public TCustomBZip2Stream {
public:
  /// The compressed data starts at Source's current position.
  explicit TBZDecompressionStream(TStream* Source);
  ~TBZDecompressionStream() override;

  /// Delivers up to Count bytes; fewer only at the end of the last bzip2 stream. Corrupt data
  /// raises "error <status>"; data that ends before its end-of-stream marker raises
  /// "error -7" once the bytes before the cut have been delivered.
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

private:
  void InitDecompressor();
  void EndDecompressor() noexcept;
  /// Fills the input buffer behind what it still holds; false when the source gave nothing.
  bool Refill();
  /// After an end-of-stream marker: true when another bzip2 stream follows.
  bool NextStreamFollows();
  void Skip(int64_t Count);

  int64_t FStartPos;      // source position of the first compressed byte
  int64_t FDelivered = 0; // bytes handed out since the start (or the last restart)
  bool FInitialised = false;
  bool FSourceDone = false;  // the source returned 0 bytes
  bool FFinished = false;    // the last stream has ended; only a restart reads again
};
