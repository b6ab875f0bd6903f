// Loads arbitrary bytes through libarchive as the format their content names (else the one the
// first byte picks) and extracts them into a scratch folder: our exceptions are expected; a crash,
// a sanitizer report, a hang or anything written outside the folder is a bug.
#include <cstddef>
#include <cstdint>

#include "AbBrowse.h"
#include "AbLibArch.h"
#include "fuzz_support.h"

namespace {

using fuzzsupport::TCappedSink;

// Output beyond this is a bomb, not a finding.
constexpr int64_t OutputCap = 64 << 20;

class TFuzzLibArchive : public TAbLibArchive {
public:
  using TAbLibArchive::TAbLibArchive;
  using TAbLibArchive::ExtractItemToStreamAt;
  using TAbLibArchive::TestItemAt;
};

constexpr TAbArchiveType Formats[] = {at7z, atRar, atIso, atCpio, atAr, atXar, atLha, atLibCab};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static fuzzsupport::TScratchFolder scratch("libarchivefuzz");
  scratch.Reset();
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  TAbArchiveType type = atUnknown;
  try {
    type = DetectStreamType(&src);
  } catch (const Exception&) {
  }
  if (type == atCab) type = atLibCab;
  if (!AbIsLibArchiveType(type)) type = Formats[(Size ? Data[0] : 0) % (sizeof Formats / sizeof Formats[0])];
  TFuzzLibArchive arc(&src, u"fuzz", type);
  try {
    arc.Load();
  } catch (const Exception&) {
    // Entries listed before the damage are still extracted below.
  }
  try {
    arc.SetBaseDirectory(UTF8ToUnicode(scratch.Out.string()));
    arc.SetExtractOptions({eoCreateDirs, eoRestorePath});
    arc.ExtractFiles(u"*.*");
    // Backwards, so that every entry needs a reader opened again.
    for (int32_t i = std::min(arc.GetCount(), 16) - 1; i >= 0; --i) {
      try {
        TCappedSink sink(OutputCap);
        arc.ExtractItemToStreamAt(i, &sink);
        arc.TestItemAt(i);
      } catch (const Exception&) {
      }
    }
  } catch (const Exception&) {
  }
  scratch.CheckNothingEscaped();
  return 0;
}
