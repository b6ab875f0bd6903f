// Decodes arbitrary bytes as a ZIP entry of methods 2 to 5 (reduced; the factor comes from bits
// 2-3 of the flags byte); the shared body is in legacy_fuzzer_common.h.
#include "legacy_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  return legacyfuzz::DecodeLegacyEntry(
      Data, Size, [](uint8_t Flags) -> uint8_t { return static_cast<uint8_t>(2 + ((Flags >> 2) & 3)); });
}
