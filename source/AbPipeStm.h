// A stream read forward while a decoder writes it: the decoder pushes its whole output into a
// sink stream on a thread of its own, and the reader takes it in chunks. Reading a compressed
// tar this way needs no copy of the decompressed data, in memory or on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Classes.h"

/// The read end of a decoder's output. Reads and forward seeks consume it; a seek back is served
/// from the chunks kept since the last Mark, or else by running the producer again from the
/// start (it must be repeatable). What the producer raises reaches the reader after all the data
/// it wrote before: a read that the error cuts short raises it, and so does every read after.
///
/// In lockstep the producer runs only while the reader waits for data, so the pair never uses
/// more than one core at a time; otherwise it runs ahead by a few chunks.
class TAbPipeStream : public TStream {
public:
  using TProducer = std::function<void(TStream* Sink)>;
  /// Where the producer stands in its own input, asked on its thread as each chunk is handed
  /// over (for progress); may be empty.
  using TSourcePosition = std::function<int64_t()>;

  TAbPipeStream(TProducer Producer, TSourcePosition SourcePosition, bool Lockstep);
  /// Stops a producer that is still writing (its next write raises) and waits for it.
  ~TAbPipeStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  /// EStreamError: the pipe is read-only.
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// soBeginning and soCurrent; forward by reading, back as the class comment says. A position
  /// past the end stops at the end. soEnd raises EStreamError.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  /// EStreamError: the size is known only at the end.
  int64_t GetSize() override;

  /// Keeps what is read from the position on, so that a seek back to it is cheap (at most
  /// MaxKept bytes; past that the mark is dropped).
  void Mark();
  /// Drops the mark: chunks behind the position are freed.
  void Release();
  /// The producer's input position as of the chunk read last.
  int64_t GetSourcePosition() const;
  /// Bytes the producer has made since it was (re)started; a seek back before the mark costs
  /// a new run up to the position.
  int64_t GetProduced() const { return FProduced; }
  /// The producer's error, once the reader has met it; null before and when there is none.
  std::exception_ptr GetError() const { return FError; }

  static constexpr size_t ChunkSize = 256 * 1024;
  static constexpr int64_t MaxKept = 16 * 1024 * 1024;

private:
  struct TChunk {
    int64_t Start = 0;
    std::vector<uint8_t> Data;
  };
  class TSink;
  struct TShared;

  void Start();
  void Stop();
  /// Takes the next chunk from the producer; false at the end (after raising its error).
  bool NextChunk();
  void Recycle();
  void SkipTo(int64_t Target);

  TProducer FProducer;
  TSourcePosition FSourcePosition;
  bool FLockstep;
  std::unique_ptr<TShared> FShared;
  std::thread FThread;
  std::deque<TChunk> FChunks;  ///< received, in order; the last may be partly read
  int64_t FPos = 0;
  int64_t FEnd = 0;  ///< end of the data received so far
  int64_t FMark = -1;
  int64_t FProduced = 0;
  int64_t FSourcePos = 0;
  bool FAtEnd = false;
  std::exception_ptr FError;
};
