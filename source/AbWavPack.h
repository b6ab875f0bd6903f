// ZIP method 97: decodes a WavPack stream through libwavpack and writes the WAV file that was
// compressed (its RIFF wrapper around the interleaved PCM samples) to a destination stream.
#pragma once

#include "Classes.h"

/// Decodes the WavPack data at Source's position into Destination. A stream the library cannot
/// open raises Exception "WavPack decompression failed: " plus the library's reason; errors
/// met while unpacking end the output early (the caller's size and CRC checks report it).
void ExpandWavPackData(TStream* Source, TStream* Destination);
