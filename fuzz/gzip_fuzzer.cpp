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
  fuzzsupport::ExerciseBothViews<TFuzzGzip>(src, u"fuzz.tar.gz", small, OutputCap,
                                            &TFuzzGzip::SetIsGzippedTar);
  return 0;
}
