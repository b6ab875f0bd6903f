// xz and zstd files: like gzip and bzip2, a compressed file seen either as its one entry, named
// after the file, or, when it holds a tar, as that tar. Decoding goes through liblzma and
// libzstd; the same decoders serve the ZIP methods 95 (xz) and 93 (zstd).
#pragma once

#include <cstdint>
#include <memory>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbTarTyp.h"

/// Damaged or unreadable xz data; the message is liblzma's reason.
class EAbXzError : public EAbException {
public:
  using EAbException::EAbException;
};
/// Damaged or unreadable zstd data; the message is libzstd's reason.
class EAbZstdError : public EAbException {
public:
  using EAbException::EAbException;
};

/// The xz stream header's magic: FD 37 7A 58 5A 00.
bool HasXzSignature(const uint8_t* Bytes6);
/// A zstd frame (28 B5 2F FD) or a skippable frame (5? 2A 4D 18) at the start.
bool HasZstdSignature(const uint8_t* Bytes4);

/// Decodes the whole of Source from its position (every stream or frame in a row, as xz and
/// zstd themselves read concatenated files) into Dest. Damage and a cut raise EAbXzError /
/// EAbZstdError after the data decoded before it was written.
/// xz decodes up to Threads blocks at once (a file of one block takes one); 0: one per core, up
/// to eight.
void AbDecodeXz(TStream* Source, TStream* Dest, int32_t Threads = 0);
void AbDecodeZstd(TStream* Source, TStream* Dest);

/// atXz or atXzTar (atZstd, atZstdTar) when the stream starts so; else atUnknown. The position
/// is kept.
TAbArchiveType DetectXzStream(TStream* Stream);
TAbArchiveType DetectZstdStream(TStream* Stream);

/// The single entry of the file view.
class TAbLibCompressedItem : public TAbArchiveItem {};

/// A file compressed by a library's stream format (xz, zstd): the file view's one entry and the
/// tar view, as the bzip2 archive has them.
class TAbLibCompressedArchive : public TAbCompressedTarArchive {
public:
  void SetHoldsTar(bool Value) { FHoldsTar = Value; }
  bool GetHoldsTar() const { return FHoldsTar; }

protected:
  using TAbCompressedTarArchive::TAbCompressedTarArchive;
  void LoadArchive() override;
  void TestContent() override;
  std::unique_ptr<TAbArchiveItem> CreateFileViewItem(const UnicodeString& FileName) override;
  /// The extensions that stand for a compressed tar (".txz"), upper case, ";"-separated.
  virtual const char16_t* TarExtensions() const = 0;
  /// What recognises the format and its tar.
  virtual TAbArchiveType Detect(TStream* Stream) const = 0;
};

class TAbXzArchive : public TAbLibCompressedArchive {
public:
  TAbXzArchive(const UnicodeString& FileName, uint16_t Mode) : TAbLibCompressedArchive(FileName, Mode) {}
  TAbXzArchive(TStream* aStream, const UnicodeString& aArchiveName) : TAbLibCompressedArchive(aStream, aArchiveName) {}

protected:
  void DecodeContent(TStream* Dest) override;
  const char16_t* TarExtensions() const override { return u".TXZ"; }
  TAbArchiveType Detect(TStream* Stream) const override { return DetectXzStream(Stream); }
};

class TAbZstdArchive : public TAbLibCompressedArchive {
public:
  TAbZstdArchive(const UnicodeString& FileName, uint16_t Mode) : TAbLibCompressedArchive(FileName, Mode) {}
  TAbZstdArchive(TStream* aStream, const UnicodeString& aArchiveName) : TAbLibCompressedArchive(aStream, aArchiveName) {}

protected:
  void DecodeContent(TStream* Dest) override;
  const char16_t* TarExtensions() const override { return u".TZST;.TZS"; }
  TAbArchiveType Detect(TStream* Stream) const override { return DetectZstdStream(Stream); }
};
