// Shared by the inflate fuzz targets: a capped destination (the bomb guard) and a run of our
// Inflate over a byte string.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "AbDfDec.h"
#include "Classes.h"

namespace inflatefuzz {

// RunInflate decodes the input from memory into a size-limited stream and turns the two expected
// exceptions into an outcome that callers can compare; other exceptions pass through. Output
// written before a failure is still returned, while the checksum and consumed length are set only
// when Inflate returns.
constexpr int64_t OutputCap = 4 << 20;

struct ECapReached : Exception {
  ECapReached() : Exception(U("output cap reached")) {}
};

class TCappedStream : public TMemoryStream {
public:
  int32_t Write(const void* Buffer, int32_t Count) override {
    // Throws before storing anything; a total of exactly 4 << 20 = 4194304 bytes is still
    // accepted.
    if (GetSize() + Count > OutputCap) throw ECapReached();
    return TMemoryStream::Write(Buffer, Count);
  }
};

enum class TOutcome { Ok, Corrupt, Capped };

struct TRun {
  TOutcome Outcome = TOutcome::Ok;
  std::vector<uint8_t> Out;
  uint32_t Checksum = 0;
  int64_t Consumed = 0;
};

inline TRun RunInflate(const uint8_t* Data, size_t Size, int32_t Options) {
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  TCappedStream dst;
  TAbDeflateHelper helper;
  helper.SetOptions(Options);
  TRun r;
  try {
    r.Checksum = Inflate(&src, &dst, &helper);
    r.Consumed = helper.GetCompressedSize();
    // The helper's count must equal the source position, so input read beyond the deflate data has
    // to be given back.
    if (r.Consumed != src.GetPosition() || r.Consumed > static_cast<int64_t>(Size)) std::abort();
  } catch (const EAbInflateError&) {
    r.Outcome = TOutcome::Corrupt;
    if (src.GetPosition() > static_cast<int64_t>(Size)) std::abort();
  } catch (const ECapReached&) {
    r.Outcome = TOutcome::Capped;
  }
  r.Out = dst.Data();
  return r;
}

}  // namespace inflatefuzz
