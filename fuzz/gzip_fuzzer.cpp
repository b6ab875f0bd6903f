// Feeds arbitrary bytes to gzip recognition, the member helper and the gzip archive in both
// views: our exceptions are expected, anything else (a crash, a sanitizer report, a hang) is a bug.
#include <cstddef>
#include <cstdint>

#include "AbGzTyp.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::EOutputCap;
using fuzzsupport::TCappedSink;

// Output beyond this is a bomb, not a finding: stop decoding there.
constexpr int64_t OutputCap = 32 << 20;

class TFuzzGzip : public TAbGzipArchive {
public:
  using TAbGzipArchive::TAbGzipArchive;
  using TAbGzipArchive::ExtractItemToStreamAt;
  using TAbGzipArchive::TestItemAt;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  try {
    ProbeGzip(&src);
  } catch (const Exception&) {
  }
  bool small = false;
  try {
    TCappedSink sink(OutputCap);
    TAbGzipStreamHelper helper(&src);
    helper.ExtractAllMembers(&sink);
    small = true;
  } catch (const Exception&) {
    small = false;
  }
  for (bool tarView : {false, true}) {
    // The tar view holds the whole content: only when it is known to be small.
    if (tarView && !small) continue;
    try {
      TFuzzGzip arc(&src, u"fuzz.tar.gz");
      arc.SetIsGzippedTar(true);
      arc.SetTarAutoHandle(tarView);
      arc.Load();
      for (int32_t i = 0; i < arc.GetCount() && i < 64; ++i) {
        try {
          TCappedSink sink(OutputCap);
          arc.ExtractItemToStreamAt(i, &sink);
          arc.TestItemAt(i);
        } catch (const Exception&) {
        }
      }
    } catch (const Exception&) {
    }
  }
  return 0;
}
