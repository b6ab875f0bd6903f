// A bzip2 decompression stream that decodes the blocks of its data on several threads and hands
// the output out in order. Each block goes through libbz2 as a stream of its own; the reads give
// the same bytes, and raise the same errors after the same data, as TBZDecompressionStream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AbBzip2.h"

/// Read-only, forward, like TBZDecompressionStream (seeking forward skips by decoding, seeking
/// to 0 restarts from where the source stood at creation). The compressed data starts at the
/// source's current position; the source is read ahead in large pieces.
///
/// Blocks are found by their 48-bit magic at any bit offset; a hit inside a block's data fails
/// to decode as a block (libbz2 checks its structure and its CRC) and the block is tried again
/// up to the next hit. Whatever does not decode as a whole block, and every header or trailer
/// that is not what it should be, is handed to a serial decoder from that block on, fed the same
/// bits behind a made-up prefix that restores the stream's running CRC: so damage, cuts and
/// trailing data come out exactly as the serial stream has them.
class TBZParallelDecompressionStream : public TStream {
public:
  /// Threads: decoding workers, at most this many, started as blocks come.
  TBZParallelDecompressionStream(TStream* Source, int32_t Threads);
  ~TBZParallelDecompressionStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  /// Bit offsets (from the start of the compressed data) taken as block magics besides those
  /// found. A false hit is rare in real data (2^-48 per bit), so the tests plant some.
  void SetExtraCandidates(std::vector<int64_t> Bits);

  /// Output one job may hold before its worker waits for the reader: bounds the memory of
  /// blocks that expand far (runs of one byte).
  static constexpr size_t JobOutputCap = 4 << 20;

private:
  class TImpl;
  std::unique_ptr<TImpl> FImpl;
};

/// TBZDecompressionStream for one thread (0 and 1: the serial path), else the parallel stream.
/// CompressedSize, when known, below AbBzip2ParallelFrom also takes the serial one: a block or two
/// gain nothing from workers.
std::unique_ptr<TStream> NewBZDecompressionStream(TStream* Source, int32_t Threads, int64_t CompressedSize = -1);
/// About two level-9 blocks of text.
constexpr int64_t AbBzip2ParallelFrom = 512 * 1024;

/// A block magic (End false) or end-of-stream magic found at Bit, counted MSB first from the
/// start of the data.
struct TAbBzip2Magic {
  int64_t Bit;
  bool End;
};
/// Every block and end magic in Data, at any bit offset, in order: the boundaries the parallel
/// stream tries.
std::vector<TAbBzip2Magic> AbBzip2FindMagics(const uint8_t* Data, size_t Size);

/// The bzip2 CRC (MSB first, polynomial 0x04C11DB7) of Size bytes, as stored in a block header.
uint32_t AbBzip2Crc(const uint8_t* Data, size_t Size);
