// Feeds arbitrary bytes to the WavPack adapter (libwavpack behind our reader callbacks): the
// open failure and our other exceptions are expected, anything else is a bug.
#include <cstddef>
#include <cstdint>

#include "AbWavPack.h"
#include "Classes.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::EOutputCap;
using fuzzsupport::TCappedSink;

constexpr int64_t OutputCap = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  TCappedSink sink(OutputCap);
  try {
    ExpandWavPackData(&src, &sink);
  } catch (const Exception&) {
  }
  return 0;
}
