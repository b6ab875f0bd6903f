// Builds small ZIP archives byte by byte for tests that need records no tool writes: wrong
// CRCs, odd flags, Unicode path records, Zip64 extras, prefixes and comments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AbUtils.h"

namespace zipbuild {

inline void Put16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void Put64(std::string& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
/// One extra-field record.
inline std::string Extra(uint16_t Tag, const std::string& Data) {
  std::string b{};
  Put16(b, Tag);
  Put16(b, static_cast<uint32_t>(Data.size()));
  return b + Data;
}

struct Entry {
  std::string Name{};
  std::string Data{};          ///< stored as is (method 0 unless Method says otherwise)
  uint16_t Method = 0;
  uint16_t Flags = 0;
  uint16_t MadeBy = 0x031E;  ///< Unix, 3.0
  uint16_t Needed = 20;
  uint32_t External = 0x81A40000;  ///< -rw-r--r--
  uint16_t Time = 0x6000;    ///< 12:00:00
  uint16_t Date = 0x5A21;    ///< 2025-01-01
  bool HaveCrc = false;
  uint32_t Crc = 0;          ///< used when HaveCrc
  int64_t UncompressedOverride = -1;  ///< the plain size when Data is encrypted
  std::string CentralExtra{};
  std::string LocalExtra{};
  std::string Comment{};
  /// Local header fields that differ from the central ones (for local header checks).
  bool LocalOverride = false;
  uint16_t LocalFlags = 0;
  uint16_t LocalNeeded = 0;  ///< 0: the same as Needed
  bool LocalTimeZero = false;  ///< time and date 0 in the local header
  uint32_t LocalCrc = 0;
  uint32_t LocalCompressed = 0, LocalUncompressed = 0;
  /// Central values forced to markers (Zip64 tests).
  bool CentralSizesAsMarkers = false;
  bool CentralOffsetAsMarker = false;
};

struct Options {
  std::string Prefix{};          ///< bytes before the first local header
  bool AdjustOffsets = true;   ///< offsets count the prefix (as zip -A leaves them)
  std::string Comment{};
  uint16_t DiskNumber = 0;
  bool Zip64End = false;       ///< write Zip64 end record and locator, markers in the 22 bytes
  std::string Trailer{};         ///< bytes after the end record (not counted in the comment)
  int32_t TotalEntriesOverride = -1;
};

inline uint32_t CrcOf(const std::string& S) { return AbCrc32Of(S.data(), S.size()); }

inline uint32_t UncompressedOf(const Entry& e) {
  return static_cast<uint32_t>(e.UncompressedOverride >= 0 ? e.UncompressedOverride
                                                           : static_cast<int64_t>(e.Data.size()));
}

inline std::string Build(const std::vector<Entry>& Entries, const Options& O = {}) {
  std::string out = O.Prefix;
  const uint32_t base = O.AdjustOffsets ? 0 : static_cast<uint32_t>(O.Prefix.size());
  std::vector<uint32_t> offsets;
  for (const Entry& e : Entries) {
    offsets.push_back(static_cast<uint32_t>(out.size()) - base);
    const uint32_t crc = e.HaveCrc ? e.Crc : CrcOf(e.Data);
    std::string h;
    Put32(h, 0x04034B50);
    Put16(h, e.LocalOverride && e.LocalNeeded ? e.LocalNeeded : e.Needed);
    Put16(h, e.LocalOverride ? e.LocalFlags : e.Flags);
    Put16(h, e.Method);
    Put16(h, e.LocalOverride && e.LocalTimeZero ? 0 : e.Time);
    Put16(h, e.LocalOverride && e.LocalTimeZero ? 0 : e.Date);
    Put32(h, e.LocalOverride ? e.LocalCrc : crc);
    Put32(h, e.LocalOverride ? e.LocalCompressed : static_cast<uint32_t>(e.Data.size()));
    Put32(h, e.LocalOverride ? e.LocalUncompressed : UncompressedOf(e));
    Put16(h, static_cast<uint32_t>(e.Name.size()));
    Put16(h, static_cast<uint32_t>(e.LocalExtra.size()));
    out += h + e.Name + e.LocalExtra + e.Data;
  }
  const uint32_t cdStart = static_cast<uint32_t>(out.size()) - base;
  for (size_t i = 0; i < Entries.size(); ++i) {
    const Entry& e = Entries[i];
    const uint32_t crc = e.HaveCrc ? e.Crc : CrcOf(e.Data);
    std::string h;
    Put32(h, 0x02014B50);
    Put16(h, e.MadeBy);
    Put16(h, e.Needed);
    Put16(h, e.Flags);
    Put16(h, e.Method);
    Put16(h, e.Time);
    Put16(h, e.Date);
    Put32(h, crc);
    Put32(h, e.CentralSizesAsMarkers ? 0xFFFFFFFF : static_cast<uint32_t>(e.Data.size()));
    Put32(h, e.CentralSizesAsMarkers ? 0xFFFFFFFF : UncompressedOf(e));
    Put16(h, static_cast<uint32_t>(e.Name.size()));
    Put16(h, static_cast<uint32_t>(e.CentralExtra.size()));
    Put16(h, static_cast<uint32_t>(e.Comment.size()));
    Put16(h, 0);
    Put16(h, 0);
    Put32(h, e.External);
    Put32(h, e.CentralOffsetAsMarker ? 0xFFFFFFFF : offsets[i]);
    out += h + e.Name + e.CentralExtra + e.Comment;
  }
  const uint32_t cdSize = static_cast<uint32_t>(out.size()) - base - cdStart;
  const uint32_t count =
      O.TotalEntriesOverride >= 0 ? static_cast<uint32_t>(O.TotalEntriesOverride)
                                  : static_cast<uint32_t>(Entries.size());
  if (O.Zip64End) {
    const uint32_t z64Pos = static_cast<uint32_t>(out.size()) - base;
    std::string z;
    Put32(z, 0x06064B50);
    Put64(z, 44);
    Put16(z, 45);
    Put16(z, 45);
    Put32(z, 0);
    Put32(z, 0);
    Put64(z, count);
    Put64(z, count);
    Put64(z, cdSize);
    Put64(z, cdStart);
    Put32(z, 0x07064B50);
    Put32(z, 0);
    Put64(z, z64Pos);
    Put32(z, 1);
    out += z;
  }
  std::string t{};
  Put32(t, 0x06054B50);
  Put16(t, O.DiskNumber);
  Put16(t, O.DiskNumber);
  Put16(t, O.Zip64End ? 0xFFFF : count);
  Put16(t, O.Zip64End ? 0xFFFF : count);
  Put32(t, O.Zip64End ? 0xFFFFFFFF : cdSize);
  Put32(t, O.Zip64End ? 0xFFFFFFFF : cdStart);
  Put16(t, static_cast<uint32_t>(O.Comment.size()));
  return out + t + O.Comment + O.Trailer;
}

}  // namespace zipbuild
