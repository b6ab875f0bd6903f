// Feeds arbitrary bytes to the bzip2 stream, its recognition and the bzip2 archive in both views:
// our exceptions are expected, anything else (a crash, a sanitizer report, a hang) is a bug.
#include <cstddef>
#include <cstdint>

#include "AbBzip2.h"
#include "AbBzip2Typ.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::EOutputCap;
using fuzzsupport::TCappedSink;

// Output beyond this is a bomb, not a finding: stop decoding there.
constexpr int64_t OutputCap = 32 << 20;

class TFuzzBzip2 : public TAbBzip2Archive {
public:
  using TAbBzip2Archive::TAbBzip2Archive;
  using TAbBzip2Archive::ExtractItemToStreamAt;
  using TAbBzip2Archive::TestItemAt;
};

// Decoded size, or -1 past the cap.
int64_t DecodedSize(TStream& Src) {
  Src.SetPosition(0);
  TBZDecompressionStream bz(&Src);
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    int32_t n = bz.Read(buf, sizeof(buf));
    if (n == 0) return total;
    total += n;
    if (total > OutputCap) return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  int64_t decoded = -1;
  try {
    decoded = DecodedSize(src);
  } catch (const Exception&) {
  }
  try {
    DetectBzip2Stream(&src);
  } catch (const Exception&) {
  }
  fuzzsupport::ExerciseBothViews<TFuzzBzip2>(src, u"fuzz.tar.bz2", decoded >= 0, OutputCap,
                                             &TFuzzBzip2::SetIsBzippedTar);
  return 0;
}
