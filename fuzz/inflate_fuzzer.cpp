// Differential: for any bytes, our Inflate and zlib's raw inflate both reject, or both give
// the same bytes, the same checksum and the same consumed length. Where the two are known to
// differ by design (we accept incomplete Huffman codes, as old PKZIP wrote them, and a
// code-length repeat that runs past the declared count), zlib's partial output must be a
// prefix of ours.
#include <zlib.h>

#include <cstring>
#include <string>

#include "inflate_fuzzer_common.h"

using namespace inflatefuzz;

namespace {

struct TZlibRun {
  int Status = Z_OK;
  std::string Msg;
  std::vector<uint8_t> Out;
  size_t Consumed = 0;
  bool Capped = false;
};

TZlibRun ZlibInflate(const uint8_t* Data, size_t Size) {
  TZlibRun r;
  z_stream z{};
  inflateInit2(&z, -15);
  // One buffer for all runs: filling 4 MiB per input would dominate the run time.
  static std::vector<uint8_t> buffer(OutputCap);
  z.next_in = const_cast<Bytef*>(Data);
  z.avail_in = static_cast<uInt>(Size);
  z.next_out = buffer.data();
  z.avail_out = static_cast<uInt>(buffer.size());
  r.Status = inflate(&z, Z_FINISH);
  if (z.msg) r.Msg = z.msg;
  r.Capped = z.avail_out == 0 && r.Status != Z_STREAM_END;
  r.Out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(z.total_out));
  r.Consumed = z.total_in;
  inflateEnd(&z);
  return r;
}

bool IsPrefix(const std::vector<uint8_t>& Short, const std::vector<uint8_t>& Long) {
  return Short.size() <= Long.size() && std::equal(Short.begin(), Short.end(), Long.begin());
}

bool KnownLeniency(const std::string& Msg) {
  return Msg == "invalid code lengths set" || Msg == "invalid literal/lengths set" ||
         Msg == "invalid distances set" || Msg == "invalid bit length repeat";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TRun ours = RunInflate(Data, Size, AbDfDefaultOptions);
  TZlibRun z = ZlibInflate(Data, Size);
  if (ours.Outcome == TOutcome::Capped || z.Capped) {
    if (!IsPrefix(ours.Out, z.Out) && !IsPrefix(z.Out, ours.Out)) std::abort();
    return 0;
  }
  const bool zOk = z.Status == Z_STREAM_END;
  if (ours.Outcome == TOutcome::Ok) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, ours.Out.data(), static_cast<uInt>(ours.Out.size())));
    if (crc != ours.Checksum) std::abort();
    if (zOk) {
      if (ours.Out != z.Out || static_cast<size_t>(ours.Consumed) != z.Consumed) std::abort();
    } else {
      if (!KnownLeniency(z.Msg) || !IsPrefix(z.Out, ours.Out)) std::abort();
    }
  } else {
    if (zOk) std::abort();  // we rejected a stream zlib decodes
    // Both reject: up to the shorter output they agree.
    if (!IsPrefix(ours.Out, z.Out) && !IsPrefix(z.Out, ours.Out)) std::abort();
  }
  return 0;
}
