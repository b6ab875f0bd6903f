// ZIP method 98 adapter: parameter word, decoder set-up, and output collected in 64 KiB blocks.
#include "AbPPMd.h"

#include "AbPPMdH.h"

TPpmdParams DecodePpmdParams(uint16_t W) {
  TPpmdParams p;
  p.Order = (W & 15u) + 1;
  p.MemSize = (((W >> 4) & 255u) + 1) << 20;
  p.RestoreMethod = W >> 12;
  return p;
}

int64_t ExpandPpmdData(TStream* Source, TStream* Destination, int64_t OutSize) {
  // An empty entry needs no model; some writers store no data at all for it.
  if (OutSize == 0) return 0;
  uint8_t word[2];
  Source->ReadBuffer(word, 2);
  const TPpmdParams params = DecodePpmdParams(static_cast<uint16_t>(word[0] | (word[1] << 8)));
  if (params.Order < TPpmdDecoder::MinOrder)
    throw EAbPPMdException(U("PPMd data error: model order ") + IntToStr(params.Order) +
                           U(" is below 2"));

  TPpmdByteReader reader(Source);
  TPpmdDecoder decoder(reader, params.MemSize, params.Order, params.RestoreMethod, OutSize);
  uint8_t buffer[64 * 1024];
  int64_t total = 0;
  for (;;) {
    int32_t want = static_cast<int32_t>(sizeof(buffer));
    if (OutSize >= 0 && OutSize - total < want) want = static_cast<int32_t>(OutSize - total);
    int32_t status = 0;
    int32_t got = decoder.DecodeBlock(buffer, want, status);
    if (got > 0) {
      Destination->WriteBuffer(buffer, got);
      total += got;
    }
    if (status != 0) break;                      // end mark or damaged data
    if (OutSize >= 0 && total == OutSize) break;  // every declared byte is out
  }
  return total;
}
