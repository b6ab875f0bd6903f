#include "AbBrowse.h"

#include "AbBzip2Typ.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

// ---------------------------------------------------------------------------------------------
// Type detection

namespace {

// Restores a stream's position when a recognizer is done, also when it raised.
class TPositionKeeper {
public:
  explicit TPositionKeeper(TStream* S) : FStream(S), FPos(S->GetPosition()) {}
  ~TPositionKeeper() { FStream->SetPosition(FPos); }

private:
  TStream* FStream;
  int64_t FPos;
};

uint32_t Le32(const uint8_t* P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }

}  // namespace

TAbArchiveType GuessTypeFromExtension(const UnicodeString& FileName) {
  struct Row {
    const char16_t* Ext;
    TAbArchiveType Type;
  };
  static const Row table[] = {
      {u".ZIP", atZip}, {u".JAR", atZip},         {u".EXE", atSelfExtZip}, {u".TAR", atTar},     {u".GZ", atGzip},
      {u".TGZ", atGzippedTar}, {u".CAB", atCab}, {u".BZ2", atBzip2},      {u".TBZ", atBzippedTar},
  };
  UnicodeString ext = UpperCaseAscii(ExtractFileExt(FileName));
  for (const Row& r : table)
    if (ext == r.Ext) return r.Type;
  return atUnknown;
}

TAbArchiveType ProbeCabinet(TStream* Stream) {
  // CFHEADER: "MSCF", reserved1, cbCabinet, reserved2, coffFiles, reserved3, versionMinor,
  // versionMajor, cFolders, cFiles, flags, setID, iCabinet: 36 bytes.
  constexpr int32_t HeaderSize = 36;
  TPositionKeeper keep(Stream);
  uint8_t h[HeaderSize];
  if (Stream->Read(h, HeaderSize) != HeaderSize) return atUnknown;
  if (h[0] != 'M' || h[1] != 'S' || h[2] != 'C' || h[3] != 'F') return atUnknown;
  uint32_t cbCabinet = Le32(h + 8), coffFiles = Le32(h + 16);
  if (Le32(h + 4) != 0 || Le32(h + 12) != 0 || Le32(h + 20) != 0) return atUnknown;
  if (h[25] != 1 || h[24] != 3) return atUnknown;
  if (cbCabinet < HeaderSize || coffFiles < HeaderSize || coffFiles > cbCabinet) return atUnknown;
  return atCab;
}

TAbArchiveType DetectStreamType(TStream* Stream) {
  using TProbe = TAbArchiveType (*)(TStream*);
  static const TProbe order[] = {ProbeSelfExtractingZip, ProbeZip, DetectTarStream,
                                 ProbeGzip,              DetectBzip2Stream, ProbeCabinet};
  for (TProbe probe : order) {
    TAbArchiveType t;
    {
      TPositionKeeper keep(Stream);
      t = probe(Stream);
    }
    if (t != atUnknown) return t;
  }
  return atUnknown;
}

TAbArchiveType DetectArchiveType(const UnicodeString& FileName, TAbArchiveType AssertType) {
  TAbArchiveType t = AssertType == atUnknown ? GuessTypeFromExtension(FileName) : AssertType;
  if (!FileExists(FileName)) return t;
  if (GetFileSize(FileName) <= 0) return t;
  TFileStream stream(FileName, fmOpenRead | fmShareDenyNone);
  TPositionKeeper keep(&stream);
  switch (t) {
    case atUnknown: return DetectStreamType(&stream);
    case atZip: return ProbeZip(&stream);
    case atSpannedZip: return atSpannedZip;
    case atSelfExtZip: return ProbeSelfExtractingZip(&stream);
    case atTar:
      // A .tar of nothing but zero blocks is the empty archive tar writes.
      return DetectTarStream(&stream) == atTar || IsEmptyTarStream(&stream) ? atTar : atUnknown;
    case atGzip:
    case atGzippedTar: return ProbeGzip(&stream);
    case atCab: return ProbeCabinet(&stream);
    case atBzip2:
    case atBzippedTar: return DetectBzip2Stream(&stream);
  }
  return atUnknown;
}

// ---------------------------------------------------------------------------------------------
// TAbBaseBrowser

TAbBaseBrowser::TAbBaseBrowser() = default;

TAbBaseBrowser::~TAbBaseBrowser() {
  // The archive's events point at this component: the archive goes first, without saving.
  FArchive.reset();
}

void TAbBaseBrowser::SetArchiveType(TAbArchiveType Value) {
  if (FArchive && FArchive->GetStatus() == asBusy) throw EAbArchiveBusy();
  FArchiveType = Value;
}

void TAbBaseBrowser::SetBaseDirectory(const UnicodeString& Value) {
  if (FArchive) {
    FArchive->SetBaseDirectory(Value);
    FBaseDirectory = FArchive->GetBaseDirectory();
  } else {
    FBaseDirectory = Value;
  }
}

void TAbBaseBrowser::SetTempDirectory(const UnicodeString& Value) {
  FTempDirectory = Value;
  if (FArchive) FArchive->SetTempDirectory(Value);
}

void TAbBaseBrowser::SetLogFile(const UnicodeString& Value) {
  FLogFile = Value;
  if (FArchive && !IsDesigning()) {
    FArchive->SetLogFile(Value);
    SetLogging(!Value.empty());
  }
}

void TAbBaseBrowser::SetLogging(bool Value) {
  FLogging = Value;
  if (FArchive && !IsDesigning()) FArchive->SetLogging(Value);
}

void TAbBaseBrowser::SetOnRequestImage(TAbRequestImageEvent Value) {
  FOnRequestImage = std::move(Value);
  if (FArchive) FArchive->SetOnRequestImage(FOnRequestImage);
}

void TAbBaseBrowser::CloseArchive() {
  if (!FFileName.empty()) SetFileName(UnicodeString());
}

TAbArchive& TAbBaseBrowser::CheckArchive() const {
  if (!FArchive) throw EAbNoArchive();
  return *FArchive;
}

void TAbBaseBrowser::TagItems(const UnicodeString& FileMask) { CheckArchive().TagItems(FileMask); }
void TAbBaseBrowser::UnTagItems(const UnicodeString& FileMask) { CheckArchive().UnTagItems(FileMask); }
void TAbBaseBrowser::ClearTags() { CheckArchive().ClearTags(); }

void TAbBaseBrowser::FreeArchive() {
  if (!FArchive) return;
  try {
    FArchive->Save();
  } catch (const std::exception&) {
    // Saving is the writing side's business; a failure must not keep the old archive open.
  }
  FArchive.reset();
}

void TAbBaseBrowser::ResetMeters() {
  if (auto m = FArchiveProgressMeter.lock()) m->Reset();
  if (auto m = FItemProgressMeter.lock()) m->Reset();
}

void TAbBaseBrowser::DoArchiveItemProgress(TObject*, TAbArchiveItem* Item, uint8_t Progress, bool& Abort) {
  Abort = false;
  if (auto m = FItemProgressMeter.lock()) m->DoProgress(Progress);
  if (FOnArchiveItemProgress) FOnArchiveItemProgress(this, Item, Progress, Abort);
}

void TAbBaseBrowser::DoArchiveProgress(TObject*, uint8_t Progress, bool& Abort) {
  Abort = false;
  if (auto m = FArchiveProgressMeter.lock()) m->DoProgress(Progress);
  if (FOnArchiveProgress) FOnArchiveProgress(this, Progress, Abort);
}

void TAbBaseBrowser::DoChange() {
  if (FOnChange) FOnChange(this);
}

void TAbBaseBrowser::DoConfirmProcessItem(TObject*, TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm) {
  Confirm = true;
  if (auto m = FItemProgressMeter.lock()) m->Reset();
  if (FOnConfirmProcessItem) FOnConfirmProcessItem(this, Item, ProcessType, Confirm);
}

void TAbBaseBrowser::DoLoad(TObject*) {
  if (FOnLoad) FOnLoad(this);
}

void TAbBaseBrowser::DoProcessItemFailure(TObject*, TAbArchiveItem* Item, TAbProcessType ProcessType,
                                          TAbErrorClass ErrorClass, int32_t ErrorCode) {
  if (FOnProcessItemFailure) FOnProcessItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TAbBaseBrowser::InitArchive() {
  ResetMeters();
  if (!FArchive) return;
  TAbArchive& a = *FArchive;
  a.SetSpanningThreshold(FSpanningThreshold);
  a.SetLogFile(FLogFile);
  a.SetLogging(FLogging);
  a.SetTempDirectory(FTempDirectory);
  SetBaseDirectory(FBaseDirectory);
  a.SetOnArchiveProgress([this](TObject* S, uint8_t P, bool& Abort) { DoArchiveProgress(S, P, Abort); });
  a.SetOnArchiveItemProgress(
      [this](TObject* S, TAbArchiveItem* I, uint8_t P, bool& Abort) { DoArchiveItemProgress(S, I, P, Abort); });
  a.SetOnConfirmProcessItem([this](TObject* S, TAbArchiveItem* I, TAbProcessType T, bool& Confirm) {
    DoConfirmProcessItem(S, I, T, Confirm);
  });
  a.SetOnLoad([this](TObject* S) { DoLoad(S); });
  a.SetOnProcessItemFailure([this](TObject* S, TAbArchiveItem* I, TAbProcessType T, TAbErrorClass C, int32_t E) {
    DoProcessItemFailure(S, I, T, C, E);
  });
  a.SetOnUnsafeName([this](TObject*, TAbArchiveItem* I) {
    if (FOnUnsafeName) FOnUnsafeName(this, I);
  });
  a.SetOnRequestImage(FOnRequestImage);
}
