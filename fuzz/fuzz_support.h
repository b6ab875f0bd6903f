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
/// extraction; anything else there was written outside the target folder.
struct TScratchFolder {
  std::filesystem::path Root, Out;
  explicit TScratchFolder(const char* Prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(Prefix) + ".XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    Root = tmpl;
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

}  // namespace fuzzsupport
