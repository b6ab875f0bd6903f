// The browsing component's base (open archive, type, common settings and event relays) and
// archive type detection by file name and by contents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AbBase.h"

/// A meter that shows progress; components hold it weakly, so a meter that dies is dropped.
class IAbProgressMeter {
public:
  virtual ~IAbProgressMeter() = default;
  virtual void DoProgress(uint8_t Progress) = 0;
  virtual void Reset() = 0;
};

/// What the engine knows of one archive type, in one place: the names a user may give it, the
/// extensions that suggest it, the recognizer that confirms it, whether detection by contents
/// tries it, and the class that reads it.
struct TAbFormat {
  TAbArchiveType Type;
  const char* Names;           ///< space-separated names (the command line's --type), may be ""
  const char16_t* Extensions;  ///< ";"-separated, upper case, with the dot
  /// The type the stream's contents confirm (this one, a related one, or atUnknown).
  TAbArchiveType (*Confirm)(TStream* Stream);
  /// What detection by contents alone runs for it, in the table's order; null when it does not
  /// look for this type (Confirm's related type finds it).
  TAbArchiveType (*Sniff)(TStream* Stream);
  /// A new archive object for the file (Stream null) or the stream; null for a type that is
  /// only recognised.
  std::unique_ptr<TAbArchive> (*Create)(const UnicodeString& FileName, TStream* Stream, bool TarAutoHandle);
  /// Whether the ZIP settings (password, retries, extraction procedures) apply.
  bool IsZip;
  /// For a type whose recognizers decode content: the signature they check first, which reads
  /// a few fixed bytes and decodes nothing. Null when the recognizers decode nothing.
  TAbArchiveType (*Signature)(TStream* Stream) = nullptr;
};
/// Every type, in the order detection by contents tries them.
const std::vector<TAbFormat>& AbFormats();
/// The row of Type; null for atUnknown.
const TAbFormat* AbFindFormat(TAbArchiveType Type);
/// The type a user's name stands for ("zip", "tgz", ...), atUnknown when none.
TAbArchiveType AbFormatByName(const std::string& Name);

/// Type of the file: its extension's guess confirmed by the format's recognizer, or detection by
/// contents when the extension says nothing. AssertType other than atUnknown is confirmed
/// instead of the guess. A missing or empty file gives the unconfirmed guess.
TAbArchiveType DetectArchiveType(const UnicodeString& FileName, TAbArchiveType AssertType = atUnknown);
/// Type by contents alone: self-extracting ZIP, ZIP, tar, gzip, bzip2, cabinet, in that order.
TAbArchiveType DetectStreamType(TStream* Stream);
/// DetectArchiveType (without an asserted type) by signatures and headers alone, with no decoder
/// run: false when that detection will surely find no type; true says nothing more. For a caller
/// that must not decode a file it has not yet confined itself against.
bool AbMayBeArchive(const UnicodeString& FileName);
/// atCab when the stream holds a cabinet header ("MSCF", zero reserved fields, version 1.3,
/// sizes that fit); the position is left unchanged.
TAbArchiveType ProbeCabinet(TStream* Stream);
/// The type that a file name's extension suggests (.zip .jar .exe .tar .gz .tgz .cab .bz2 .tbz).
TAbArchiveType GuessTypeFromExtension(const UnicodeString& FileName);

class TAbBaseBrowser : public TAbBaseComponent {
public:
  TAbBaseBrowser();
  ~TAbBaseBrowser() override;

  int32_t GetCount() const { return FArchive ? FArchive->GetCount() : 0; }
  TAbArchiveStatus GetStatus() const { return FArchive ? FArchive->GetStatus() : asInvalid; }
  TAbArchive* GetArchive() const { return FArchive.get(); }
  TAbArchiveType GetArchiveType() const { return FArchiveType; }
  /// Refused with EAbArchiveBusy only while the open archive is busy.
  void SetArchiveType(TAbArchiveType Value);
  bool GetForceType() const { return FForceType; }
  void SetForceType(bool Value) { FForceType = Value; }
  const UnicodeString& GetFileName() const { return FFileName; }
  /// Opens the archive named Value (an empty name closes the open one).
  virtual void SetFileName(const UnicodeString& Value) = 0;

  const UnicodeString& GetBaseDirectory() const { return FBaseDirectory; }
  void SetBaseDirectory(const UnicodeString& Value);
  const UnicodeString& GetTempDirectory() const { return FTempDirectory; }
  void SetTempDirectory(const UnicodeString& Value);
  /// Given to the archives opened next (TAbArchive::SetReadOnce).
  bool GetReadOnce() const { return FReadOnce; }
  void SetReadOnce(bool Value) { FReadOnce = Value; }
  /// Given to the archives opened next (TAbArchive::SetThreads).
  int32_t GetThreads() const { return FThreads; }
  void SetThreads(int32_t Value) { FThreads = Value; }
  const UnicodeString& GetLogFile() const { return FLogFile; }
  void SetLogFile(const UnicodeString& Value);
  bool GetLogging() const { return FLogging; }
  void SetLogging(bool Value);
  int32_t GetSpanningThreshold() const { return FSpanningThreshold; }
  void SetSpanningThreshold(int32_t Value) { FSpanningThreshold = Value; }

  std::shared_ptr<IAbProgressMeter> GetArchiveProgressMeter() const { return FArchiveProgressMeter.lock(); }
  void SetArchiveProgressMeter(const std::shared_ptr<IAbProgressMeter>& Value) { FArchiveProgressMeter = Value; }
  std::shared_ptr<IAbProgressMeter> GetItemProgressMeter() const { return FItemProgressMeter.lock(); }
  void SetItemProgressMeter(const std::shared_ptr<IAbProgressMeter>& Value) { FItemProgressMeter = Value; }

  void SetOnArchiveProgress(TAbArchiveProgressEvent Value) { FOnArchiveProgress = std::move(Value); }
  void SetOnArchiveItemProgress(TAbArchiveItemProgressEvent Value) { FOnArchiveItemProgress = std::move(Value); }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
  void SetOnConfirmProcessItem(TAbArchiveItemConfirmEvent Value) { FOnConfirmProcessItem = std::move(Value); }
  void SetOnLoad(TAbArchiveEvent Value) { FOnLoad = std::move(Value); }
  void SetOnProcessItemFailure(TAbArchiveItemFailureEvent Value) { FOnProcessItemFailure = std::move(Value); }
  /// An entry skipped because its name would leave BaseDirectory.
  void SetOnUnsafeName(TAbArchiveItemEvent Value) { FOnUnsafeName = std::move(Value); }
  const TAbRequestImageEvent& GetOnRequestImage() const { return FOnRequestImage; }
  /// Also handed to the open archive, the very same callback.
  virtual void SetOnRequestImage(TAbRequestImageEvent Value);

  void OpenArchive(const UnicodeString& aFileName) { SetFileName(aFileName); }
  void CloseArchive();
  int32_t FindItem(TAbArchiveItem* aItem) const { return FArchive ? FArchive->FindItem(aItem) : -1; }
  int32_t FindFile(const UnicodeString& aFileName) const { return FArchive ? FArchive->FindFile(aFileName) : -1; }
  void TagItems(const UnicodeString& FileMask);
  void UnTagItems(const UnicodeString& FileMask);
  void ClearTags();

protected:
  virtual void ResetMeters();
  virtual void DoArchiveItemProgress(TObject* Sender, TAbArchiveItem* Item, uint8_t Progress, bool& Abort);
  virtual void DoArchiveProgress(TObject* Sender, uint8_t Progress, bool& Abort);
  virtual void DoChange();
  virtual void DoConfirmProcessItem(TObject* Sender, TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm);
  virtual void DoLoad(TObject* Sender);
  virtual void DoProcessItemFailure(TObject* Sender, TAbArchiveItem* Item, TAbProcessType ProcessType,
                                    TAbErrorClass ErrorClass, int32_t ErrorCode);
  /// Copies the component's settings into the open archive and binds the relays.
  virtual void InitArchive();
  /// EAbNoArchive when no archive is open.
  TAbArchive& CheckArchive() const;
  /// Saves (errors discarded) and frees the open archive.
  void FreeArchive();

  std::unique_ptr<TAbArchive> FArchive;
  int32_t FSpanningThreshold = 0;
  std::weak_ptr<IAbProgressMeter> FItemProgressMeter;
  std::weak_ptr<IAbProgressMeter> FArchiveProgressMeter;
  UnicodeString FBaseDirectory;
  UnicodeString FFileName;
  UnicodeString FLogFile;
  bool FLogging = false;
  TAbArchiveProgressEvent FOnArchiveProgress;
  TAbArchiveItemProgressEvent FOnArchiveItemProgress;
  TNotifyEvent FOnChange;
  TAbArchiveItemConfirmEvent FOnConfirmProcessItem;
  TAbArchiveEvent FOnLoad;
  TAbArchiveItemFailureEvent FOnProcessItemFailure;
  TAbArchiveItemEvent FOnUnsafeName;
  TAbRequestImageEvent FOnRequestImage;
  UnicodeString FTempDirectory;
  bool FReadOnce = false;
  int32_t FThreads = 0;
  TAbArchiveType FArchiveType = atUnknown;
  bool FForceType = false;
};
