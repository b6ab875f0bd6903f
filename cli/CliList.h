// The tool's listings: the columns of -l, the longer lines of -l -v, and --json for scripts.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "AbArcTyp.h"

class TAbZipArchive;

/// What the listing knows of the archive file itself.
struct TListFacts {
  time_t ArchiveTime = 0;    ///< its modification time; 0 when unknown
  int64_t ArchiveSize = -1;  ///< its size; -1 when unknown
  /// The target of a link entry whose target is its data (a ZIP symlink); empty when none.
  std::function<std::string(TAbArchiveItem*)> LinkData;
};

/// The size columns of an entry: "-" for a size nothing records before decoding (bzip2).
struct TListSizes {
  std::string Size, Packed;
  bool SizeKnown = true;
  int64_t PackedValue = 0;
};
TListSizes ListSizes(const TAbArchiveItem* Item, const TListFacts& Facts);

/// The entry's time as the extracted file gets it, in local time; a bzip2 stream records none
/// and shows the archive's own time; dashes when there is none.
std::string ListDateTime(const TAbArchiveItem* Item, const TListFacts& Facts);

/// One JSON object, one line: name (UTF-8; name_hex holds the stored bytes when some did not
/// decode), size, compressed_size, mtime (UTC, ISO 8601), method, encrypted, type, link_target.
std::string JsonEntry(TAbArchiveItem* Item, const TListFacts& Facts);

/// -l -v: CRC-32, method and level, sizes and ratio, mode or attributes, an encryption mark,
/// the link target, then the entry's comment; the archive's comment after the total.
class TVerboseListing {
public:
  TVerboseListing(TAbZipArchive* Zip, const TListFacts& Facts);
  void Entry(TAbArchiveItem* Item);
  void Finish();

private:
  TAbZipArchive* FZip;  // not owned; null for other formats
  const TListFacts& FFacts;
  int64_t FTotal = 0, FPacked = 0;
  int FCount = 0;
};
