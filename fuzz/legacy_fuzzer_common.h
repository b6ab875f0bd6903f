// The body the shrink, reduce and implode targets share: arbitrary bytes as the compressed data
// of a legacy ZIP entry whose size and flags come from the first four bytes. Our exceptions are
// expected; anything else (a crash, a sanitizer report, a hang) is a bug.
//
// Input: byte 0 flags (bit 0: 8 KiB dictionary, bit 1: three trees, bits 2-3: reduce factor - 1),
// bytes 1-3 the uncompressed size (little-endian), then the compressed data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AbUnzHlp.h"
#include "fuzz_support.h"

namespace legacyfuzz {

// Output beyond this is a bomb, not a finding: stop decoding there.
constexpr int64_t OutputCap = 64 << 20;

/// The method a target decodes, given the flags byte.
using TMethodOf = uint8_t (*)(uint8_t Flags);

inline int DecodeLegacyEntry(const uint8_t* Data, size_t Size, TMethodOf MethodOf) {
  if (Size < 4) return 0;
  TMemoryStream src;
  if (Size > 4) src.WriteBuffer(Data + 4, static_cast<int32_t>(Size - 4));
  src.SetPosition(0);
  fuzzsupport::TCappedSink sink(OutputCap);
  TAbUnzipHelper helper(&src, &sink);
  helper.SetCompressionMethod(MethodOf(Data[0]));
  helper.SetUnCompressedSize(static_cast<int32_t>(Data[1] | Data[2] << 8 | Data[3] << 16));
  helper.SetDictionarySize(static_cast<TAbZipDictionarySize>(Data[0] & 1 ? 2 : 1));
  helper.SetShannonFanoTreeCount(Data[0] & 2 ? 3 : 2);
  try {
    helper.Execute();
  } catch (const Exception&) {
  }
  return 0;
}

}  // namespace legacyfuzz
