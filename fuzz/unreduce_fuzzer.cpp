// Decodes arbitrary bytes as the compressed data of a ZIP entry of methods 2 to 5 (reduced), with the entry's
// size and flags taken from the first four bytes: our exceptions are expected, anything else
// (a crash, a sanitizer report, a hang) is a bug.
//
// Input: byte 0 flags (bit 0: 8 KiB dictionary, bit 1: three trees, bits 2-3: reduce factor - 1),
// bytes 1-3 the uncompressed size (little-endian), then the compressed data.
#include <cstddef>
#include <cstdint>

#include "AbUnzHlp.h"

namespace {

// Output beyond this is a bomb, not a finding: stop decoding there.
constexpr int64_t OutputCap = 64 << 20;

class EOutputCap : public Exception {};

// Accepts the sliding window's positioned writes and counts them.
class TCappedSink : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FSize += Count;
    if (FSize > OutputCap) throw EOutputCap();
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return Origin == soBeginning ? Offset : FSize; }
  int64_t FSize = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  TMemoryStream src;
  if (Size > 4) src.WriteBuffer(Data + 4, static_cast<int32_t>(Size - 4));
  src.SetPosition(0);
  TCappedSink sink;
  TAbUnzipHelper helper(&src, &sink);
  helper.SetCompressionMethod(static_cast<uint8_t>(2 + ((Data[0] >> 2) & 3)));
  helper.SetUnCompressedSize(static_cast<int32_t>(Data[1] | Data[2] << 8 | Data[3] << 16));
  helper.SetDictionarySize(static_cast<TAbZipDictionarySize>(Data[0] & 1 ? 2 : 1));
  helper.SetShannonFanoTreeCount(Data[0] & 2 ? 3 : 2);
  try {
    helper.Execute();
  } catch (const Exception&) {
  }
  return 0;
}
