/*
 * Opens an archive from a file name or a caller's stream, replacing the one open before. Both ways
 * free the old archive, find the type (forced or detected), create the object through the format
 * table, set it up, load it and then report the change. The password, disk events and tar setting
 * are kept in fields, so they can be set before anything is open and still reach the next archive.
 */
#include "AbZBrows.h"

#include "AbBzip2Typ.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

// The format's Create gets the tar setting at once, ahead of Load. The result is true only for ZIP
// formats.
bool TAbCustomZipBrowser::CreateArchive(TAbArchiveType Type, const UnicodeString& FileName, TStream* aStream) {
  const TAbFormat* format = AbFindFormat(Type);
  if (!format || !format->Create) throw EAbUnhandledType();
  FArchive = format->Create(FileName, aStream, FTarAutoHandle);
  return format->IsZip;
}

void TAbCustomZipBrowser::SetFileName(const UnicodeString& Value) {
  FFileName = Value;
  // At design time the name is only stored: nothing is opened or reported.
  if (IsDesigning()) return;
  FreeArchive();
  if (!FFileName.empty() && FileExists(FFileName)) {
    TAbArchiveType type = FForceType ? FArchiveType : DetectArchiveType(FFileName, atUnknown);
    // A non-ZIP archive gets the base set-up by a qualified call, which bypasses overrides of
    // InitArchive.
    if (CreateArchive(type, FFileName, nullptr)) InitArchive();
    else TAbBaseBrowser::InitArchive();
    FArchive->Load();
    FArchiveType = type;
  }
  DoChange();
}

void TAbCustomZipBrowser::SetStream(TStream* Value) {
  FFileName.clear();
  FreeArchive();
  if (Value) {
    TAbArchiveType type = FForceType ? FArchiveType : DetectStreamType(Value);
    CreateArchive(type, UnicodeString(), Value);
    InitArchive();
    FArchive->Load();
    // Set only after Load succeeds; if it throws, the previous type stays.
    FArchiveType = type;
  }
  DoChange();
}

TAbZipArchive* TAbCustomZipBrowser::GetZipArchive() const { return dynamic_cast<TAbZipArchive*>(FArchive.get()); }

AnsiString TAbCustomZipBrowser::GetZipfileComment() const {
  TAbZipArchive* zip = GetZipArchive();
  return zip ? zip->GetZipfileComment() : AnsiString();
}

void TAbCustomZipBrowser::SetZipfileComment(const AnsiString&) {}

void TAbCustomZipBrowser::SetPassword(const AnsiString& Value) {
  FPassword = Value;
  if (TAbZipArchive* zip = GetZipArchive()) zip->SetPassword(Value);
}

bool TAbCustomZipBrowser::GetTarAutoHandle() const {
  auto* c = dynamic_cast<TAbCompressedTarArchive*>(FArchive.get());
  return c && c->GetTarAutoHandle();
}

void TAbCustomZipBrowser::SetTarAutoHandle(bool Value) {
  FTarAutoHandle = Value;
  auto* c = dynamic_cast<TAbCompressedTarArchive*>(FArchive.get());
  // An unchanged setting, or an archive without tar handling, costs no reload.
  if (c && c->GetTarAutoHandle() != Value) {
    c->SetTarAutoHandle(Value);
    InitArchive();
    FArchive->Load();
    DoChange();
  }
}

void TAbCustomZipBrowser::SetOnRequestLastDisk(TAbRequestDiskEvent Value) {
  FOnRequestLastDisk = std::move(Value);
  if (TAbZipArchive* zip = GetZipArchive()) zip->SetOnRequestLastDisk(FOnRequestLastDisk);
}

void TAbCustomZipBrowser::SetOnRequestNthDisk(TAbRequestNthDiskEvent Value) {
  FOnRequestNthDisk = std::move(Value);
  if (TAbZipArchive* zip = GetZipArchive()) zip->SetOnRequestNthDisk(FOnRequestNthDisk);
}

TAbArchiveItem* TAbCustomZipBrowser::GetItem(int32_t Index) const { return CheckArchive().GetItem(Index); }

void TAbCustomZipBrowser::InitArchive() {
  TAbBaseBrowser::InitArchive();
  // Must run after CreateArchive and before Load, so that the ZIP archive has its password and
  // disk events while loading.
  if (TAbZipArchive* zip = GetZipArchive()) {
    zip->SetPassword(FPassword);
    zip->SetOnRequestLastDisk(FOnRequestLastDisk);
    zip->SetOnRequestNthDisk(FOnRequestNthDisk);
  }
}
