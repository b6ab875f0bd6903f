// Decodes arbitrary bytes as a ZIP entry of method 6 (imploded); the shared body is in
// legacy_fuzzer_common.h.
#include "legacy_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  return legacyfuzz::DecodeLegacyEntry(Data, Size, [](uint8_t /*Flags*/) -> uint8_t { return 6; });
}
