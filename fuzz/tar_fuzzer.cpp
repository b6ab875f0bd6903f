// Loads arbitrary bytes as a tar archive and extracts it into a scratch folder: our exceptions are
// expected; a crash, a sanitizer report, a hang or anything written outside the folder is a bug.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "AbTarTyp.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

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

// <root>/out receives the entries; <root> must hold nothing else afterwards.
struct Scratch {
  fs::path Root, Out;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tarfuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    Root = tmpl;
    Out = Root / "out";
  }
  void Reset() {
    std::error_code ec;
    // Entries may leave folders without write permission behind.
    for (auto it = fs::recursive_directory_iterator(Out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && !it->is_symlink(e2))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
    }
    fs::remove_all(Out, ec);
    fs::create_directory(Out, ec);
  }
  void CheckNothingEscaped() const {
    for (const auto& e : fs::directory_iterator(Root))
      if (e.path() != Out) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static Scratch scratch;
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
