// ZIP method 14: feeds an entry's LZMA stream through the LZMA SDK decoder into a destination
// stream, and maps the SDK's result codes to this engine's LZMA messages.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "SysUtils.h"

/// The LZMA decoder's failure; outside the coded EAbException family (classified as "other").
class EAbLZMAException : public Exception {
public:
  using Exception::Exception;
};

/// Returns for 0; otherwise raises EAbLZMAException with the text of the SDK result Code.
void CheckLzmaResult(int Code);

/// Decodes the LZMA stream at Source's position. Properties are the standard 5-byte LZMA
/// properties (lc/lp/pb byte, 32-bit dictionary size). OutSize is the number of bytes to produce,
/// -1 to run until the end marker. Destination may be null: the output is then only counted.
/// A source that ends early gives a shorter output and no error; the caller's size and CRC
/// checks report it. Returns the number of bytes produced.
int64_t ExpandLzmaData(const uint8_t* Properties, int32_t PropertiesSize, TStream* Source,
                       int64_t OutSize, TStream* Destination);
