// Reading a ZIP archive kept in pieces: split files side by side (data.z01, data.z02, ...,
// data.zip) or a set spanned over removable disks that each hold a file of the archive's name.
// The pieces are presented as one sequential read stream with SeekImage to jump into a piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Classes.h"

/// Lets the owner rename piece ImageNumber (1-based, as in the file name) or abort.
using TAbSpanRequestImageEvent =
    std::function<void(TStream* Sender, int32_t ImageNumber, UnicodeString& ImageName, bool& Abort)>;
/// Asks for disk DiskNumber (1-based) of a spanned set to be put in the drive.
using TAbSpanRequestNthDiskEvent =
    std::function<void(TStream* Sender, uint8_t DiskNumber, bool& Abort)>;

/// Common part of the span streams: the archive's name and the piece-renaming callback.
class TAbSpanBaseStream : public TStream {
public:
  explicit TAbSpanBaseStream(const UnicodeString& ArchiveName) : FArchiveName(ArchiveName) {}

  const UnicodeString& GetArchiveName() const { return FArchiveName; }

protected:
  UnicodeString FArchiveName;
  TAbSpanRequestImageEvent FOnRequestImage;
};

/// The file name of piece ImageIndex (0-based) of a split set whose last piece is ArchiveName:
/// data.zip -> data.z01, data.z02, ... data.z100; data -> data.01.
UnicodeString AbSplitImageName(const UnicodeString& ArchiveName, uint32_t ImageIndex);

/// A read stream over the pieces of a split or spanned set, numbered from 0; the last piece is
/// the file the archive was opened with.
class TAbSpanReadStream : public TAbSpanBaseStream {
public:
  /// Stream is the open last piece, number CurrentImage; it is owned from now on.
  TAbSpanReadStream(const UnicodeString& ArchiveName, uint32_t CurrentImage,
                    std::unique_ptr<TStream> Stream);
  ~TAbSpanReadStream() override;

  /// Reads on into the next pieces until Count bytes are gathered or the last piece ends.
  int32_t Read(void* Buffer, int32_t Count) override;
  /// Always raises EAbException.
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// Moves only inside the open piece (position queries included); anything else raises
  /// "TAbSpanReadStream.Seek unsupported".
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  /// Opens piece Image when it is not the open one and moves to Offset inside it.
  void SeekImage(uint32_t Image, int64_t Offset);

  /// Setting it decides again whether the set is split, through the new callback.
  void SetOnRequestImage(TAbSpanRequestImageEvent Value);
  void SetOnRequestNthDisk(TAbSpanRequestNthDiskEvent Value) { FOnRequestNthDisk = std::move(Value); }

  bool GetIsSplit() const { return FIsSplit; }
  uint32_t GetCurrentImage() const { return FCurrentImage; }
  uint32_t GetLastImage() const { return FLastImage; }

private:
  /// The name of piece i (1-based) after the owner's renaming.
  UnicodeString GetImageName(int32_t i);
  void GotoImage(uint32_t i);
  void DecideIsSplit();

  uint32_t FCurrentImage;
  bool FIsSplit = true;
  uint32_t FLastImage;
  std::unique_ptr<TStream> FStream;  // the open piece
  TAbSpanRequestNthDiskEvent FOnRequestNthDisk;
};
