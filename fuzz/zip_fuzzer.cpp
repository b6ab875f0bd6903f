// Loads arbitrary bytes as a ZIP archive, tests every entry and extracts small inputs into a
// scratch folder: our exceptions are expected; a crash, a sanitizer report, a hang, unbounded
// allocation or anything written outside the folder is a bug.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "AbUnzPrc.h"
#include "AbZipTyp.h"

namespace fs = std::filesystem;

namespace {

// <root>/out receives the entries; <root> must hold nothing else afterwards.
struct Scratch {
  fs::path Root, Out;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "zipfuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    Root = tmpl;
    Out = Root / "out";
  }
  ~Scratch() {
    Reset();
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  void Reset() {
    std::error_code ec;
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

// Decoders expand at most about a thousandfold, so files are written only for small inputs.
constexpr size_t MaxExtractInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static Scratch scratch;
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
