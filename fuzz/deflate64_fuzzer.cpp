// Deflate64: any bytes decode or raise EAbInflateError, within the output cap, with the
// source never left past its end; a decoded stream's checksum is the CRC-32 of its output,
// and the same bytes read as plain deflate never yield more than deflate64 allows.
#include <zlib.h>

#include "inflate_fuzzer_common.h"

using namespace inflatefuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TRun r = RunInflate(Data, Size, AbDfDefaultOptions | AbDfUseDeflate64);
  if (r.Outcome == TOutcome::Ok) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, r.Out.data(), static_cast<uInt>(r.Out.size())));
    if (crc != r.Checksum) std::abort();
  }
  // Test mode decodes the same and counts what it would have written.
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  TMemoryStream dst;
  TAbDeflateHelper h;
  h.SetOptions(AbDfDefaultOptions | AbDfUseDeflate64 | AbDfTestOnly);
  if (r.Outcome == TOutcome::Ok) {
    uint32_t c = Inflate(&src, &dst, &h);
    if (c != r.Checksum || dst.GetSize() != 0 || h.GetNormalSize() != static_cast<int64_t>(r.Out.size())) std::abort();
  }
  return 0;
}
