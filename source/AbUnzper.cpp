/*
 * Adds extraction to the archive browser by passing each request to the open archive and answering
 * that archive's callbacks. Options and the retry count are kept in the component and also pushed
 * to an archive that is already open, so they can be set before or after opening. InitArchive
 * applies the kept values to a new archive and hooks up the callbacks.
 */
#include "AbUnzper.h"

#include "AbUnzPrc.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

void TAbCustomUnZipper::SetFileName(const UnicodeString& Value) {
  // An empty name skips both checks and goes straight to the base class.
  if (!Value.empty()) {
    if (!FileExists(Value)) throw EAbFileNotFound();
    // GetFileSize gives -1 when the query fails, so this rejects unreadable files as well as empty
    // ones.
    if (GetFileSize(Value) <= 0) throw EAbBadStream();
  }
  TAbCustomZipBrowser::SetFileName(Value);
}

void TAbCustomUnZipper::SetExtractOptions(TAbExtractOptions Value) {
  FExtractOptions = Value;
  if (FArchive) FArchive->SetExtractOptions(Value);
}

void TAbCustomUnZipper::SetPasswordRetries(uint8_t Value) {
  FPasswordRetries = Value;
  if (TAbZipArchive* zip = GetZipArchive()) zip->SetPasswordRetries(Value);
}

void TAbCustomUnZipper::ExtractAt(int32_t Index, const UnicodeString& NewName) { CheckArchive().ExtractAt(Index, NewName); }
void TAbCustomUnZipper::ExtractFiles(const UnicodeString& FileMask) { CheckArchive().ExtractFiles(FileMask); }
void TAbCustomUnZipper::ExtractFilesEx(const UnicodeString& FileMask, const UnicodeString& ExclusionMask) {
  CheckArchive().ExtractFilesEx(FileMask, ExclusionMask);
}
void TAbCustomUnZipper::ExtractToStream(const UnicodeString& aFileName, TStream* ToStream) {
  CheckArchive().ExtractToStream(aFileName, ToStream);
}
void TAbCustomUnZipper::ExtractTaggedItems() { CheckArchive().ExtractTaggedItems(); }
void TAbCustomUnZipper::TestTaggedItems() { CheckArchive().TestTaggedItems(); }

void TAbCustomUnZipper::DoConfirmOverwrite(UnicodeString& Name, bool& Confirm) {
  // Without a handler the answer stays true, so existing files are overwritten.
  Confirm = true;
  if (FOnConfirmOverwrite) FOnConfirmOverwrite(Name, Confirm);
}

void TAbCustomUnZipper::DoNeedPassword(TObject*, AnsiString& NewPassword) {
  // Without a handler NewPassword goes back unchanged.
  if (!FOnNeedPassword) return;
  FOnNeedPassword(this, NewPassword);
  SetPassword(NewPassword);
}

void TAbCustomUnZipper::InitArchive() {
  TAbCustomZipBrowser::InitArchive();
  if (!FArchive) return;
  FArchive->SetExtractOptions(FExtractOptions);
  // The lambda captures this, so the component must outlive its use by the archive.
  FArchive->SetOnConfirmOverwrite([this](UnicodeString& Name, bool& Confirm) { DoConfirmOverwrite(Name, Confirm); });
  if (TAbZipArchive* zip = GetZipArchive()) {
    zip->SetPasswordRetries(FPasswordRetries);
    zip->SetOnNeedPassword([this](TObject* Sender, AnsiString& NewPassword) { DoNeedPassword(Sender, NewPassword); });
    zip->SetTestHelper([](TObject* Sender, TAbArchiveItem* Item) {
      TestEntry(Sender, static_cast<TAbZipItem*>(Item));
    });
    zip->SetExtractHelper([](TObject* Sender, TAbArchiveItem* Item, const UnicodeString& NewName) {
      // The casts are unchecked: Sender must be the ZIP archive itself.
      ExtractEntryToFile(static_cast<TAbZipArchive*>(Sender), static_cast<TAbZipItem*>(Item), NewName);
    });
    zip->SetExtractToStreamHelper([](TObject* Sender, TAbArchiveItem* Item, TStream* OutStream) {
      ExtractEntryToStream(Sender, static_cast<TAbZipItem*>(Item), OutStream);
    });
  }
}
