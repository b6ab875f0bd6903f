// Feeds arbitrary bytes to the WavPack adapter (libwavpack behind our reader callbacks): the
// open failure and our other exceptions are expected, anything else is a bug.
#include <cstddef>
#include <cstdint>

#include "AbWavPack.h"
#include "Classes.h"

namespace {

constexpr int64_t OutputCap = 16 << 20;

class EOutputCap : public Exception {};

class TCappedSink : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FSize += Count;
    if (FSize > OutputCap) throw EOutputCap();
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }
  int64_t FSize = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  TCappedSink sink;
  try {
    ExpandWavPackData(&src, &sink);
  } catch (const Exception&) {
  }
  return 0;
}
