// Feeds arbitrary bytes to the parallel bzip2 stream beside the serial one: both must deliver the
// same bytes and end with the same error (or none); a difference, a crash or a hang is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "AbBzip2.h"
#include "AbBzip2Par.h"

namespace {

// Output beyond this is a bomb, not a finding: both stop there and only the bytes are compared.
constexpr size_t OutputCap = 16 << 20;

struct TOutcome {
  std::string Data;
  std::string Error;
  bool Capped = false;
};

TOutcome Drain(TStream& S, int32_t Piece) {
  TOutcome o;
  std::vector<char> buf(static_cast<size_t>(Piece));
  try {
    for (;;) {
      const int32_t n = S.Read(buf.data(), Piece);
      if (n == 0) break;
      o.Data.append(buf.data(), static_cast<size_t>(n));
      if (o.Data.size() > OutputCap) {
        o.Capped = true;
        break;
      }
    }
  } catch (const Exception& e) {
    o.Error = std::string(typeid(e).name()) + ": " + UnicodeToUTF8(e.Message);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // Both read the whole input in their first refill, as the serial one does for anything up to
  // its buffer size; the read size comes from the input's last byte.
  if (Size > 200000) return 0;
  const int32_t piece = Size ? 1 + (Data[Size - 1] % 4) * 21845 : 4096;
  TMemoryStream src;
  if (Size) src.WriteBuffer(Data, static_cast<int32_t>(Size));
  src.SetPosition(0);
  TOutcome serial;
  {
    TBZDecompressionStream bz(&src);
    serial = Drain(bz, piece);
  }
  src.SetPosition(0);
  TBZParallelDecompressionStream par(&src, 3);
  const TOutcome parallel = Drain(par, piece);
  if (serial.Capped || parallel.Capped) {
    const size_t n = std::min(serial.Data.size(), parallel.Data.size());
    if (serial.Data.compare(0, n, parallel.Data, 0, n) != 0) std::abort();
    return 0;
  }
  if (serial.Data != parallel.Data || serial.Error != parallel.Error) std::abort();
  return 0;
}
