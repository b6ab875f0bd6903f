// ZIP method 98: reads the entry's PPMd parameter word and runs the PPMd variant I decoder
// over the rest of the entry's data into a destination stream.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "SysUtils.h"

/// A PPMd parameter word that describes no valid model (order below 2). Outside the coded
/// EAbException family, like the other decoders' own errors.
class EAbPPMdException : public Exception {
public:
  using Exception::Exception;
};

/// The fields of a method-98 entry's first two bytes (little-endian word W).
struct TPpmdParams {
  uint32_t Order;          ///< (W and 15) + 1
  uint32_t MemSize;        ///< ((W shr 4) and 255) + 1 MiB, in bytes
  uint32_t RestoreMethod;  ///< W shr 12
};
TPpmdParams DecodePpmdParams(uint16_t W);

/// Decodes the method-98 data at Source's position (parameter word, then the PPMd stream) into
/// Destination. OutSize is the entry's uncompressed size: decoding stops after that many bytes
/// whether or not an end mark follows; -1 decodes until the end mark. An end mark or damaged
/// data before OutSize ends the output early (the caller's size and CRC checks report it);
/// input that runs out first raises EAbReadError; an order below 2 raises EAbPPMdException.
/// Returns the number of bytes written.
int64_t ExpandPpmdData(TStream* Source, TStream* Destination, int64_t OutSize = -1);
