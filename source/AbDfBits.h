// Bit-reading pieces the inflate decoders share.
#pragma once

#include <cstdint>
#include <cstring>

namespace AbDfBits {

constexpr uint64_t LowBits(unsigned n) { return (uint64_t{1} << n) - 1; }

/// The eight bytes at p as a little-endian number.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace AbDfBits
