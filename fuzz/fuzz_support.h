// Shared pieces of the fuzz targets: a sink that takes positioned writes, counts them and stops a
// decompression bomb, which is not a finding.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "Classes.h"

namespace fuzzsupport {

/// Raised when the output passes the target's cap; caught like our own errors.
class EOutputCap : public Exception {};

class TCappedSink : public TStream {
public:
  explicit TCappedSink(int64_t Cap) : FCap(Cap) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FPos += Count;
    if (FPos > FCap) throw EOutputCap();
    FSize = std::max(FSize, FPos);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : FSize + Offset;
    return FPos;
  }
  int64_t GetSize() override { return FSize; }

private:
  int64_t FCap;
  int64_t FPos = 0, FSize = 0;
};

/// A scratch folder: <root>/out receives the entries and <root> must hold nothing else after an
/// extraction; anything else there was written outside the target folder. The root is
/// $RUZUDOZI_FUZZ_TMP/<prefix> when fuzz/run-all names a private folder there: a random name
/// would reach the fuzzer through compared strings, and the CI run would not repeat.
struct TScratchFolder {
  std::filesystem::path Root, Out;
  explicit TScratchFolder(const char* Prefix) {
    if (const char* fixed = std::getenv("RUZUDOZI_FUZZ_TMP"); fixed && *fixed) {
      Root = std::filesystem::path(fixed) / Prefix;
      std::error_code ec;
      std::filesystem::remove_all(Root, ec);
      if (!std::filesystem::create_directories(Root, ec)) std::abort();
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(Prefix) + ".XXXXXX")).string();
      if (!mkdtemp(tmpl.data())) std::abort();
      Root = tmpl;
    }
    Out = Root / "out";
  }
  ~TScratchFolder() {
    Reset();
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
  /// An empty out folder again; entries may have left folders without write permission.
  void Reset() {
    namespace fs = std::filesystem;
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
    for (const auto& e : std::filesystem::directory_iterator(Root))
      if (e.path() != Out) std::abort();
  }
};

/// Loads Src as a gzip or bzip2 archive (TFuzzArchive makes ExtractItemToStreamAt and TestItemAt
/// public) in the file view and, when the content is known to be small, in the tar view, and
/// extracts and tests up to 64 entries of each. SetHoldsTar marks the content as a tar.
template <class TFuzzArchive>
void ExerciseBothViews(TStream& Src, const UnicodeString& Name, bool TarViewAllowed, int64_t Cap,
                       void (TFuzzArchive::*SetHoldsTar)(bool)) {
  for (bool tarView : {false, true}) {
    // The tar view holds the whole content: only when it is known to be small.
    if (tarView && !TarViewAllowed) continue;
    try {
      TFuzzArchive arc(&Src, Name);
      (arc.*SetHoldsTar)(true);
      arc.SetTarAutoHandle(tarView);
      arc.Load();
      for (int32_t i = 0; i < arc.GetCount() && i < 64; ++i) {
        try {
          TCappedSink sink(Cap);
          arc.ExtractItemToStreamAt(i, &sink);
          arc.TestItemAt(i);
        } catch (const Exception&) {
        }
      }
    } catch (const Exception&) {
    }
  }
}

}  // namespace fuzzsupport
