// Feeds arbitrary bytes to the PPMd decoder with small model memories (so that restarts,
// cut-offs and freezing are reached within a short input) and to the method-98 adapter: our
// exceptions are expected, anything else (a crash, a sanitizer report, a hang) is a bug.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AbExcept.h"
#include "AbPPMd.h"
#include "AbPPMdH.h"
#include "Classes.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::EOutputCap;
using fuzzsupport::TCappedSink;

constexpr int64_t OutputCap = 4 << 20;

TMemoryStream* Fill(TMemoryStream& M, const uint8_t* Data, size_t Size) {
  if (Size) M.WriteBuffer(Data, static_cast<int32_t>(Size));
  M.SetPosition(0);
  return &M;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  // Byte 0: order 2..16 and restoration method 0..3; byte 1: memory of 16..271 KiB.
  const uint32_t order = 2 + (Data[0] & 15) % 15;
  const uint32_t restore = Data[0] >> 6;
  const uint32_t mem = (16u + Data[1]) << 10;
  {
    TMemoryStream m;
    Fill(m, Data + 2, Size - 2);
    try {
      TPpmdByteReader reader(&m);
      TPpmdDecoder decoder(reader, mem, order, restore);
      uint8_t out[4096];
      int64_t total = 0;
      for (;;) {
        int32_t status = 0;
        total += decoder.DecodeBlock(out, sizeof(out), status);
        if (status != 0 || total > OutputCap) break;
      }
    } catch (const Exception&) {
    }
  }
  {
    // The adapter with the input's own parameter word, its memory kept at 1 MiB.
    std::vector<uint8_t> entry(Data, Data + Size);
    entry[1] &= 0xF0;
    entry[0] &= 0x0F;
    TMemoryStream m;
    Fill(m, entry.data(), entry.size());
    TCappedSink sink(OutputCap);
    try {
      ExpandPpmdData(&m, &sink, (Data[1] & 1) ? -1 : 100000);
    } catch (const Exception&) {
    }
  }
  return 0;
}
