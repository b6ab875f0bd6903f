// The browsing component that opens an archive of any supported format by file name or on a
// stream, with the ZIP password, disk requests and tar handling of gzip and bzip2 files.
#pragma once

#include "AbBrowse.h"

class TAbZipArchive;

class TAbCustomZipBrowser : public TAbBaseBrowser {
public:
  TAbCustomZipBrowser() = default;

  void SetFileName(const UnicodeString& Value) override;
  /// The open archive's stream (none without an archive).
  TStream* GetStream() const { return FArchive ? FArchive->GetStream() : nullptr; }
  /// Opens an archive on Value, which stays the caller's; none closes the open archive.
  void SetStream(TStream* Value);
  TAbZipArchive* GetZipArchive() const;
  AnsiString GetZipfileComment() const;
  virtual void SetZipfileComment(const AnsiString& Value);
  const AnsiString& GetPassword() const { return FPassword; }
  void SetPassword(const AnsiString& Value);
  /// The open gzip or bzip2 archive's TarAutoHandle; false otherwise.
  bool GetTarAutoHandle() const;
  /// Reloads an open gzip or bzip2 archive whose setting differs.
  void SetTarAutoHandle(bool Value);
  void SetOnRequestLastDisk(TAbRequestDiskEvent Value);
  void SetOnRequestNthDisk(TAbRequestNthDiskEvent Value);
  void SetOnRequestBlankDisk(TAbRequestDiskEvent Value) { FOnRequestBlankDisk = std::move(Value); }
  /// The open archive's item at Index; EAbNoArchive without an archive.
  virtual TAbArchiveItem* GetItem(int32_t Index) const;

protected:
  void InitArchive() override;
  /// Creates the archive object of Type on the file (or on aStream when given) and stores it
  /// in FArchive; EAbUnhandledType for types no format handles here. Returns whether the
  /// full (virtual) set-up applies when opening by name.
  bool CreateArchive(TAbArchiveType Type, const UnicodeString& FileName, TStream* aStream);

  AnsiString FPassword;
  TAbRequestDiskEvent FOnRequestLastDisk;
  TAbRequestNthDiskEvent FOnRequestNthDisk;
  TAbRequestDiskEvent FOnRequestBlankDisk;
  bool FTarAutoHandle = false;
};
