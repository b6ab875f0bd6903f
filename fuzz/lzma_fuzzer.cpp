// Feeds arbitrary bytes to the LZMA adapter, sized and unsized, with the input's own properties:
// EAbLZMAException and our other exceptions are expected, anything else is a bug.
#include <cstddef>
#include <cstdint>

#include "AbLZMA.h"
#include "Classes.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::EOutputCap;
using fuzzsupport::TCappedSink;

constexpr int64_t OutputCap = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Bytes 0..1: the declared size (0..65535); 2..6: the LZMA properties; the rest: the stream.
  if (Size < 7) return 0;
  const int64_t outSize = Data[0] | (Data[1] << 8);
  const uint32_t dict = Data[3] | (Data[4] << 8) | (Data[5] << 16) | (static_cast<uint32_t>(Data[6]) << 24);
  for (int unsized = 0; unsized < 2; unsized++) {
    // An unsized decode allocates the declared dictionary: keep that within reason here.
    if (unsized && dict > (16u << 20)) break;
    TMemoryStream src;
    if (Size > 7) src.WriteBuffer(Data + 7, static_cast<int32_t>(Size - 7));
    src.SetPosition(0);
    TCappedSink sink(OutputCap);
    try {
      ExpandLzmaData(Data + 2, 5, &src, unsized ? -1 : outSize, &sink);
    } catch (const Exception&) {
    }
  }
  return 0;
}
