// One deflate stream inflated on several cores: the compressed data is cut into chunks, each
// chunk but the first is decoded from a dynamic-Huffman block header found at or after its cut,
// with the 32 KiB window before it unknown (those bytes are kept as markers), and the markers are
// resolved once the chunk before is known. A chunk counts only when the decode of the chunk
// before ended exactly where its own began, at a block boundary; anything else is decoded again
// on one thread from the true boundary, and damage is handed to the serial decoder, so the bytes
// written, the error and the source position are those of Inflate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Classes.h"

/// Inflate (deflate, CRC-32) of the stream at aSource's position into aDest (nothing written
/// when aTestOnly) on aThreads workers. aSource must be seekable and stay put while it runs
/// (a regular file). aSize receives the decoded size; returns the CRC-32. Corrupt or truncated
/// data raises EAbInflateError after the same bytes as Inflate wrote; the source is left just
/// after the stream's last byte, as Inflate leaves it. aChunkBytes fixes the size of the cuts
/// (tests make many of them in small data); 0 sizes them by the ratio seen. aThreads counts the
/// calling thread, which decodes the chunks no worker has begun with the true window (at twice
/// a worker's pace); with aTakeChunks false it leaves every chunk but the first to the workers
/// (tests: the run is then the same each time).
/// What a run did, for tests: chunks cut, chunks whose decode was proved and used, chunks the
/// calling thread took before any worker began them, block decodes on the calling thread, and
/// whether it handed over to the serial decoder (damage, or a first chunk that expands so far
/// that the serial decoder is the faster).
struct TAbDfParallelStats {
  int64_t Chunks = 0;
  int64_t Proved = 0;
  int64_t Taken = 0;
  int64_t Inline = 0;
  bool Serial = false;
};

uint32_t InflateParallel(TStream* aSource, TStream* aDest, bool aTestOnly, int32_t aThreads, int64_t& aSize,
                         int64_t aChunkBytes = 0, TAbDfParallelStats* aStats = nullptr, bool aTakeChunks = true);

/// Compressed bytes after the source's position below which InflateParallel gains nothing (a
/// few chunks), the threads from which it is faster than Inflate (with two, one worker beside
/// the calling thread beats it only in some runs), and those from which a tar being unpacked
/// (whose writing wants cores too) still gains by it.
constexpr int64_t AbDfParallelFrom = 8 << 20;
constexpr int32_t AbDfParallelThreads = 3;
constexpr int32_t AbDfParallelTarThreads = 4;

/// The first bit offset in [aFromBit, aToBit) of Data where a dynamic-Huffman block header
/// passes every check (counts, complete prefix codes, an end-of-block code) and whose block
/// decodes to its end, with up to 32 KiB of unknown window, followed by a valid block type (or
/// by nothing, for a final block); -1 when none does. Stored and fixed blocks are not found.
int64_t AbDfFindBlockStart(const uint8_t* Data, size_t Size, int64_t aFromBit, int64_t aToBit);
