// Loads arbitrary bytes as a ZIP archive, tests every entry and extracts small inputs into a
// scratch folder: our exceptions are expected; a crash, a sanitizer report, a hang, unbounded
// allocation or anything written outside the folder is a bug.
#include <cstddef>
#include <cstdint>

#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "fuzz_support.h"

namespace {

// Decoders expand at most about a thousandfold, so files are written only for small inputs.
constexpr size_t MaxExtractInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static fuzzsupport::TScratchFolder scratch("zipfuzz");
  scratch.Reset();
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  ProbeZip(&src);
  ProbeSelfExtractingZip(&src);

  TAbZipArchive arc(&src, u"fuzz.zip");
  AbInstallZipExtractionHelpers(arc);
  arc.SetPassword("password");
  arc.SetPasswordRetries(0);
  try {
    arc.Load();
  } catch (const Exception&) {
    // Entries loaded before the damage are still tried below.
  }
  for (int32_t i = 0; i < arc.GetCount() && i < 256; ++i) {
    try {
      TestEntry(&arc, arc.GetZipItem(i));
    } catch (const Exception&) {
    }
  }
  if (Size <= MaxExtractInput) {
    try {
      arc.SetBaseDirectory(UTF8ToUnicode(scratch.Out.string()));
      arc.SetExtractOptions({eoCreateDirs, eoRestorePath});
      arc.ExtractFiles(u"*");
    } catch (const Exception&) {
    }
  }
  scratch.CheckNothingEscaped();
  return 0;
}
