// Loads arbitrary bytes as a tar archive and extracts it into a scratch folder: our exceptions are
// expected; a crash, a sanitizer report, a hang or anything written outside the folder is a bug.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "AbTarTyp.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::EOutputCap;
using fuzzsupport::TCappedSink;

// Output beyond this is a bomb (a sparse file may claim any size), not a finding.
constexpr int64_t OutputCap = 64 << 20;

class TFuzzTar : public TAbTarArchive {
public:
  using TAbTarArchive::TAbTarArchive;
  using TAbTarArchive::TestItemAt;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static fuzzsupport::TScratchFolder scratch("tarfuzz");
  scratch.Reset();
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  DetectTarStream(&src);
  try {
    TAbTarStreamHelper helper(&src);
    helper.GetItemCount();
    helper.SeekItem(2);
  } catch (const Exception&) {
  }
  TFuzzTar arc(&src, u"fuzz.tar");
  try {
    arc.Load();
  } catch (const Exception&) {
    // Entries loaded before the damage are still extracted below.
  }
  try {
    arc.SetBaseDirectory(UTF8ToUnicode(scratch.Out.string()));
    arc.SetExtractOptions({eoCreateDirs, eoRestorePath});
    arc.ExtractFiles(u"*.*");
    for (int32_t i = 0; i < arc.GetCount() && i < 64; ++i) {
      try {
        TCappedSink sink(OutputCap);
        arc.ExtractToStream(arc.GetItem(i)->GetFileName(), &sink);
        arc.TestItemAt(i);
      } catch (const Exception&) {
      }
    }
  } catch (const Exception&) {
  }
  scratch.CheckNothingEscaped();
  return 0;
}
