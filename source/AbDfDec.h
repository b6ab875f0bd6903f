// The inflate driver: decodes one deflate (RFC 1951) or deflate64 stream from a source stream
// into a destination stream and returns the checksum of the decoded bytes.
#pragma once

#include <cstdint>

#include "AbDfBase.h"
#include "Classes.h"

/// Decodes the stream that starts at aSource's position, writing from aDest's position.
///
/// aHelper may be null (deflate, CRC-32, no limit, no progress, no log). Its Options select
/// deflate64 (AbDfUseDeflate64), Adler-32 (AbDfUseAdler32) and test mode (AbDfTestOnly);
/// PartialSize stops early; OnProgressStep with StreamSize (-1: the source's size) reports
/// read progress. Only NormalSize and CompressedSize are written back.
///
/// Returns the checksum of all decoded bytes, or 0 when the partial limit or the progress
/// callback (raising EAbAbortProgress) stopped it early. Corrupt or truncated data raises
/// EAbInflateError; what was decoded before it has been written. Stream errors pass through.
/// In every case aSource is left just after the last byte of compressed data used, so data
/// that follows the stream (a gzip trailer, the next ZIP record) can be read next.
uint32_t Inflate(TStream* aSource, TStream* aDest, TAbDeflateHelper* aHelper);
