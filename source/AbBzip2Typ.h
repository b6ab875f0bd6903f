// The bzip2 archive: a .bz2 file as one entry named after the file (bzip2 view), or, when it
// holds a tar and tar handling is on, as that tar decompressed into a paged memory stream (tar
// view). Also the content test that recognises bzip2 data and bzipped tar archives.
#pragma once

#include <cstdint>
#include <memory>

#include "AbArcTyp.h"
#include "AbTarTyp.h"
#include "AbVMStrm.h"

/// Scoped: the gzip archive has a state of the same name.
enum class TAbBzip2ArchiveState : uint8_t { gsBzip2 = 0, gsTar = 1 };

/// "BZh", a block-size digit '1'..'9', then the block magic 31 41 59 26 53 59 or, for a stream
/// of empty content, the end-of-stream magic 17 72 45 38 50 90.
bool HasBzip2Signature(const uint8_t* Bytes10);
/// atBzip2, atBzippedTar or atUnknown; the stream's position is kept. Corrupt bzip2 data in
/// the part decoded raises the bzip2 stream's error.
TAbArchiveType DetectBzip2Stream(TStream* Stream);

/// The single entry of the bzip2 view: a name and a disk name, nothing stored.
class TAbBzip2Item : public TAbArchiveItem {};

class TAbBzip2Archive : public TAbCompressedTarArchive {
public:
  TAbBzip2Archive(const UnicodeString& FileName, uint16_t Mode);
  TAbBzip2Archive(TStream* aStream, const UnicodeString& aArchiveName);

  bool GetIsBzippedTar() const { return FHoldsTar; }
  void SetIsBzippedTar(bool Value) { FHoldsTar = Value; }
  TAbBzip2ArchiveState GetState() const {
    return InTarView() ? TAbBzip2ArchiveState::gsTar : TAbBzip2ArchiveState::gsBzip2;
  }

protected:
  void LoadArchive() override;
  void DecodeContent(TStream* Dest) override;
  void TestContent() override;
  std::unique_ptr<TAbArchiveItem> CreateFileViewItem(const UnicodeString& FileName) override;
};
