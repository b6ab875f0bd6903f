// Feeds arbitrary bytes to gzip recognition, the member helper and the gzip archive in both
// views: our exceptions are expected, anything else (a crash, a sanitizer report, a hang) is a bug.
#include <cstddef>
#include <cstdint>

#include "AbGzTyp.h"

namespace {

// Output beyond this is a bomb, not a finding: stop decoding there.
constexpr int64_t OutputCap = 32 << 20;

class EOutputCap : public Exception {};

class TCappedSink : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FSize += Count;
    if (FSize > OutputCap) throw EOutputCap();
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soBeginning) FPos = Offset;
    return Origin == soCurrent ? FSize : FPos;
  }
  int64_t FSize = 0;
  int64_t FPos = 0;
};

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
    TCappedSink sink;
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
          TCappedSink sink;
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
