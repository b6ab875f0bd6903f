// Shared pieces of the fuzz targets: a sink that takes positioned writes, counts them and stops a
// decompression bomb, which is not a finding.
#pragma once

#include <algorithm>
#include <cstdint>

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

}  // namespace fuzzsupport
