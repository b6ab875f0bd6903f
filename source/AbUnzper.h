// The extracting component: extraction options, overwrite confirmation, password requests and
// the ZIP extraction procedures, over the browsing component.
#pragma once

#include "AbZBrows.h"

class TAbCustomUnZipper : public TAbCustomZipBrowser {
public:
  TAbCustomUnZipper() = default;

  void SetFileName(const UnicodeString& Value) override;

  TAbExtractOptions GetExtractOptions() const { return FExtractOptions; }
  void SetExtractOptions(TAbExtractOptions Value);
  uint8_t GetPasswordRetries() const { return FPasswordRetries; }
  void SetPasswordRetries(uint8_t Value);
  void SetOnConfirmOverwrite(TAbConfirmOverwriteEvent Value) { FOnConfirmOverwrite = std::move(Value); }
  void SetOnNeedPassword(TAbNeedPasswordEvent Value) { FOnNeedPassword = std::move(Value); }

  // Extraction, forwarded to the open archive; EAbNoArchive without one.
  void ExtractAt(int32_t Index, const UnicodeString& NewName);
  void ExtractFiles(const UnicodeString& FileMask);
  void ExtractFilesEx(const UnicodeString& FileMask, const UnicodeString& ExclusionMask);
  void ExtractToStream(const UnicodeString& aFileName, TStream* ToStream);
  void ExtractTaggedItems();
  void TestTaggedItems();

protected:
  void InitArchive() override;
  virtual void DoConfirmOverwrite(UnicodeString& Name, bool& Confirm);
  virtual void DoNeedPassword(TObject* Sender, AnsiString& NewPassword);

  TAbExtractOptions FExtractOptions{eoCreateDirs};
  TAbConfirmOverwriteEvent FOnConfirmOverwrite;
  TAbNeedPasswordEvent FOnNeedPassword;
  uint8_t FPasswordRetries = 3;
};

/// The extracting component with every property public; no code of its own.
class TAbUnZipper : public TAbCustomUnZipper {};
