/*
 * Works out which archive type a file or stream is, keeps the table of formats, and carries the
 * base browser's settings and events to and from the open archive. Detection starts from an
 * asserted type or the extension and then checks the contents with that table row's Confirm
 * function; when neither names a type, the rows' Sniff functions are tried in table order. Rows
 * that can open an archive also carry a factory, which builds one from a file name or a stream.
 * The browser keeps its own copy of each setting, so InitArchive can hand them all to a newly made
 * archive, while setters called later forward to the one that is open. Events come back through
 * lambdas that update the progress meters and then call the user's handlers.
 */
#include "AbBrowse.h"

#include "AbBzip2Typ.h"
#include "AbGzTyp.h"
#include "AbLibArch.h"
#include "AbTarTyp.h"
#include "AbUtils.h"
#include "AbXzZstd.h"
#include "AbZipTyp.h"

#include <string_view>
#ifdef _WIN32
#include "Cabinet.h"
#endif
#include <type_traits>

// ---------------------------------------------------------------------------------------------
// Type detection

namespace {

}  // namespace

// Compares the whole upper-cased extension, dot included, with each piece of a row's
// semicolon-separated list. For "x.tzs" the list ".TZST;.TZS" first gives ".TZST" (start 0, end
// 5), which differs, then ".TZS" (start 6, end 10), which matches and yields atZstdTar. A row with
// an empty list can never be guessed, which is why atSpannedZip and atLibCab have to be asked for
// explicitly.
TAbArchiveType GuessTypeFromExtension(const UnicodeString& FileName) {
  const UnicodeString ext = UpperCaseAscii(ExtractFileExt(FileName));
  if (ext.empty()) return atUnknown;
  for (const TAbFormat& f : AbFormats()) {
    const std::u16string_view list(f.Extensions);
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(u';', start);
      if (end == std::u16string_view::npos) end = list.size();
      if (list.substr(start, end - start) == ext) return f.Type;
      start = end + 1;
    }
  }
  return atUnknown;
}

TAbArchiveType ProbeCabinet(TStream* Stream) {
#ifdef _WIN32
  // Windows: the system's cabinet library decides.
  switch (AskCabinetLibrary(Stream)) {
    // Not being able to check is reported by an exception, so it differs from the atUnknown that
    // means the contents are no cabinet.
    case TCabinetAnswer::NoLibrary: throw EAbNoCabinetDll();
    case TCabinetAnswer::Cabinet: return atCab;
    default: return atUnknown;
  }
#else
  // CFHEADER: "MSCF", reserved1, cbCabinet, reserved2, coffFiles, reserved3, versionMinor,
  // versionMajor, cFolders, cFiles, flags, setID, iCabinet: 36 bytes.
  constexpr int32_t HeaderSize = 36;
  TPositionKeeper keep(Stream);
  uint8_t h[HeaderSize];
  if (Stream->Read(h, HeaderSize) != HeaderSize) return atUnknown;
  if (h[0] != 'M' || h[1] != 'S' || h[2] != 'C' || h[3] != 'F') return atUnknown;
  // Header fields are little-endian: the cabinet size sits at offset 8 and the offset of the first
  // file entry at 16. The three reserved fields between and after them, at 4, 12 and 20, must be
  // zero.
  uint32_t cbCabinet = Le32(h + 8), coffFiles = Le32(h + 16);
  if (Le32(h + 4) != 0 || Le32(h + 12) != 0 || Le32(h + 20) != 0) return atUnknown;
  // The minor version comes first in the header, so this accepts format version 1.3 only.
  if (h[25] != 1 || h[24] != 3) return atUnknown;
  // The file entries must start behind the 36 header bytes and within the size the cabinet states.
  // With a size of 100, an offset of 44 passes, while 20 or 120 is refused.
  if (cbCabinet < HeaderSize || coffFiles < HeaderSize || coffFiles > cbCabinet) return atUnknown;
  return atCab;
#endif
}

// The first row whose Sniff recognizes the contents decides, so the table's order is part of the
// result. Rows without a Sniff are passed over. The type returned is the one Sniff reports, which
// need not be the row's own.
TAbArchiveType DetectStreamType(TStream* Stream) {
  for (const TAbFormat& f : AbFormats()) {
    if (!f.Sniff) continue;
    TAbArchiveType t;
    {
      // The inner scope ends the keeper before the next row is tried, so each Sniff gets its own.
      TPositionKeeper keep(Stream);
      t = f.Sniff(Stream);
    }
    if (t != atUnknown) return t;
  }
  return atUnknown;
}

// A quick filter that answers false only when an existing, non-empty file was read and not
// recognized. A missing or empty file counts as a possible archive. When the extension names a
// type, only that row is asked and the others are not tried as a fallback.
bool AbMayBeArchive(const UnicodeString& FileName) {
  const TAbArchiveType guess = GuessTypeFromExtension(FileName);
  try {
    if (!FileExists(FileName) || GetFileSize(FileName) <= 0) return true;
    TFileStream stream(FileName, fmOpenRead | fmShareDenyNone);
    auto accepts = [&](const TAbFormat& F, TAbArchiveType (*Probe)(TStream*)) {
      TPositionKeeper keep(&stream);
      // A row's signature check takes precedence over the probe passed in, as it reads a few bytes
      // where the full recognizer would decode data.
      return (F.Signature ? F.Signature : Probe)(&stream) != atUnknown;
    };
    if (guess != atUnknown) {
      const TAbFormat* f = AbFindFormat(guess);
      return f && accepts(*f, f->Confirm);
    }
    for (const TAbFormat& f : AbFormats())
      if (f.Sniff && accepts(f, f.Sniff)) return true;
    return false;
  } catch (const std::exception&) {
    return true;  // opening it says what is wrong
  }
}

// An asserted type overrides the extension. A missing or empty file has nothing to check, so the
// assumed type is returned unconfirmed, which lets a caller name the type of an archive yet to be
// written.
TAbArchiveType DetectArchiveType(const UnicodeString& FileName, TAbArchiveType AssertType) {
  TAbArchiveType t = AssertType == atUnknown ? GuessTypeFromExtension(FileName) : AssertType;
  if (!FileExists(FileName)) return t;
  if (GetFileSize(FileName) <= 0) return t;
  TFileStream stream(FileName, fmOpenRead | fmShareDenyNone);
  TPositionKeeper keep(&stream);
  if (t == atUnknown) return DetectStreamType(&stream);
  const TAbFormat* f = AbFindFormat(t);
  // Confirm may answer with another type than the one assumed: a tar named "x.cpio" starts as
  // atCpio and comes back as whatever DetectTarStream reports.
  return f ? f->Confirm(&stream) : atUnknown;
}

// ---------------------------------------------------------------------------------------------
// The formats

namespace {

// Read-only access; other processes may read and write the file meanwhile.
constexpr uint16_t ArchiveOpenMode = fmOpenRead | fmShareDenyNone;

// A non-null Stream wins and FileName is then ignored; the archive gets an empty name. Only
// without a stream is the file opened, in the shared read-only mode.
template <class TArchive>
std::unique_ptr<TArchive> MakeArchive(const UnicodeString& FileName, TStream* Stream) {
  if (Stream) return std::make_unique<TArchive>(Stream, UnicodeString());
  return std::make_unique<TArchive>(FileName, ArchiveOpenMode);
}

std::unique_ptr<TAbArchive> NewZip(const UnicodeString& FileName, TStream* Stream, bool) {
  return MakeArchive<TAbZipArchive>(FileName, Stream);
}

std::unique_ptr<TAbArchive> NewTar(const UnicodeString& FileName, TStream* Stream, bool) {
  return MakeArchive<TAbTarArchive>(FileName, Stream);
}

// HoldsTar is fixed by the table row, so .GZ and .TGZ share one archive class and differ only in
// this flag. TarAutoHandle is the caller's choice at run time.
template <class TArchive, bool HoldsTar>
std::unique_ptr<TAbArchive> NewCompressed(const UnicodeString& FileName, TStream* Stream, bool TarAutoHandle) {
  auto a = MakeArchive<TArchive>(FileName, Stream);
  a->SetTarAutoHandle(TarAutoHandle);
  // The classes name this setter differently. The branches must stay "if constexpr", since a plain
  // if would require each class to have all three setters.
  if constexpr (std::is_same_v<TArchive, TAbGzipArchive>)
    a->SetIsGzippedTar(HoldsTar);
  else if constexpr (std::is_same_v<TArchive, TAbBzip2Archive>)
    a->SetIsBzippedTar(HoldsTar);
  else
    a->SetHoldsTar(HoldsTar);
  return a;
}

// One class serves all the libarchive formats, so the row's type is passed on to the constructor
// to tell them apart.
template <TAbArchiveType Format>
std::unique_ptr<TAbArchive> NewLibArchive(const UnicodeString& FileName, TStream* Stream, bool) {
  if (Stream) return std::make_unique<TAbLibArchive>(Stream, UnicodeString(), Format);
  return std::make_unique<TAbLibArchive>(FileName, ArchiveOpenMode, Format);
}

// Accepts without reading anything. The row has no extension and no Sniff, so this is reached only
// when the caller asserts atSpannedZip.
TAbArchiveType ConfirmSpanned(TStream*) { return atSpannedZip; }

// The signatures the recognizers of the compressed types check before they decode.
template <int32_t N, bool (*Has)(const uint8_t*), TAbArchiveType Type>
TAbArchiveType SignatureOf(TStream* Stream) {
  uint8_t b[N];
  Stream->SetPosition(0);
  // A stream shorter than N bytes gives atUnknown, and Has is then not called, so it never sees
  // the unfilled part of the buffer. N must cover every byte that Has looks at.
  return ReadFully(Stream, b, N) == N && Has(b) ? Type : atUnknown;
}
// The third byte is the compression method; 8 stands for deflate.
bool HasGzipSignature(const uint8_t* B) { return B[0] == 0x1F && B[1] == 0x8B && B[2] == 8; }
// The tar rows share these checks, so a .TGZ also answers atGzip here. That suffices for
// AbMayBeArchive, which only compares the result with atUnknown.
constexpr auto GzipSignature = SignatureOf<3, HasGzipSignature, atGzip>;
constexpr auto Bzip2Signature = SignatureOf<10, HasBzip2Signature, atBzip2>;
constexpr auto XzSignature = SignatureOf<6, HasXzSignature, atXz>;
constexpr auto ZstdSignature = SignatureOf<4, HasZstdSignature, atZstd>;

// GNU cpio also writes tars (-H ustar, -H tar) under the name the user gives.
TAbArchiveType ConfirmCpio(TStream* Stream) {
  return ProbeCpio(Stream) == atCpio ? atCpio : DetectTarStream(Stream);
}

// A .tar of nothing but zero blocks is the empty archive tar writes.
TAbArchiveType ConfirmTar(TStream* Stream) {
  return DetectTarStream(Stream) == atTar || IsEmptyTarStream(Stream) ? atTar : atUnknown;
}

}  // namespace

// Built on the first call and kept until the program ends, so pointers to its rows stay valid. In
// each row the confirming function comes before the sniffing one. The atCab row has a null
// factory: recognizing a cabinet does not mean the table can open it.
const std::vector<TAbFormat>& AbFormats() {
  // Detection by contents: self-extracting ZIP, ZIP, tar, gzip, bzip2, cabinet, in that order,
  // then the formats read through libarchive.
  static const std::vector<TAbFormat> formats = {
      {atSelfExtZip, "", u".EXE", ProbeSelfExtractingZip, ProbeSelfExtractingZip, NewZip, true},
      {atZip, "zip", u".ZIP;.JAR", ProbeZip, ProbeZip, NewZip, true},
      {atSpannedZip, "", u"", ConfirmSpanned, nullptr, NewZip, true},
      // Only a whole .tar may be the empty archive; contents alone need a header.
      {atTar, "tar", u".TAR", ConfirmTar, DetectTarStream, NewTar, false},
      {atGzip, "gzip gz", u".GZ", ProbeGzip, ProbeGzip, NewCompressed<TAbGzipArchive, false>, false, GzipSignature},
      {atGzippedTar, "tgz gzipped-tar", u".TGZ", ProbeGzip, nullptr, NewCompressed<TAbGzipArchive, true>, false,
       GzipSignature},
      {atBzip2, "bzip2 bz2", u".BZ2", DetectBzip2Stream, DetectBzip2Stream, NewCompressed<TAbBzip2Archive, false>,
       false, Bzip2Signature},
      {atBzippedTar, "tbz bzipped-tar", u".TBZ", DetectBzip2Stream, nullptr, NewCompressed<TAbBzip2Archive, true>,
       false, Bzip2Signature},
      {atCab, "", u".CAB", ProbeCabinet, ProbeCabinet, nullptr, false},
      // Additions, detected after every designed type.
      {atXz, "xz", u".XZ", DetectXzStream, DetectXzStream, NewCompressed<TAbXzArchive, false>, false, XzSignature},
      {atXzTar, "txz xz-tar", u".TXZ", DetectXzStream, nullptr, NewCompressed<TAbXzArchive, true>, false, XzSignature},
      {atZstd, "zstd zst", u".ZST", DetectZstdStream, DetectZstdStream, NewCompressed<TAbZstdArchive, false>, false,
       ZstdSignature},
      {atZstdTar, "tzst zstd-tar", u".TZST;.TZS", DetectZstdStream, nullptr, NewCompressed<TAbZstdArchive, true>,
       false, ZstdSignature},
      // Read through libarchive, after the designed types, so that those keep their order and
      // results. A cabinet file is found as atCab above; atLibCab is asked for by name only.
      {at7z, "7z 7zip", u".7Z", ProbeSevenZip, ProbeSevenZip, NewLibArchive<at7z>, false},
      {atRar, "rar", u".RAR", ProbeRar, ProbeRar, NewLibArchive<atRar>, false},
      {atXar, "xar", u".XAR", ProbeXar, ProbeXar, NewLibArchive<atXar>, false},
      {atAr, "ar", u".AR;.A;.DEB", ProbeAr, ProbeAr, NewLibArchive<atAr>, false},
      {atCpio, "cpio", u".CPIO", ConfirmCpio, ProbeCpio, NewLibArchive<atCpio>, false},
      {atIso, "iso iso9660", u".ISO", ProbeIso9660, ProbeIso9660, NewLibArchive<atIso>, false},
      {atLha, "lha lzh", u".LZH;.LHA", ProbeLha, ProbeLha, NewLibArchive<atLha>, false},
      {atLibCab, "cab", u"", ProbeLibCab, nullptr, NewLibArchive<atLibCab>, false},
  };
  return formats;
}

// Returns null for a type without a row, atUnknown among them, so callers must test the result.
const TAbFormat* AbFindFormat(TAbArchiveType Type) {
  for (const TAbFormat& f : AbFormats())
    if (f.Type == Type) return &f;
  return nullptr;
}

// Names are separated by spaces and compared case-sensitively as whole words. "zst" against "zstd
// zst" fails on the first word (0 to 4) and matches the second (5 to 8), giving atZstd.
TAbArchiveType AbFormatByName(const std::string& Name) {
  if (Name.empty()) return atUnknown;
  for (const TAbFormat& f : AbFormats()) {
    const std::string_view names(f.Names);
    for (size_t start = 0; start < names.size();) {
      size_t end = names.find(' ', start);
      if (end == std::string_view::npos) end = names.size();
      if (names.substr(start, end - start) == Name) return f.Type;
      start = end + 1;
    }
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

// Refused while the archive is busy, leaving the old value in place. The new type is only stored;
// an archive already open is not reopened.
void TAbBaseBrowser::SetArchiveType(TAbArchiveType Value) {
  if (FArchive && FArchive->GetStatus() == asBusy) throw EAbArchiveBusy();
  FArchiveType = Value;
}

void TAbBaseBrowser::SetBaseDirectory(const UnicodeString& Value) {
  if (FArchive) {
    FArchive->SetBaseDirectory(Value);
    // Reads the directory back so that the field holds the archive's form of it, not the caller's
    // text.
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
    // A non-empty name also turns logging on and an empty one turns it off, but only with an
    // archive open. Otherwise just the name is kept, and InitArchive passes it on later together
    // with FLogging.
    SetLogging(!Value.empty());
  }
}

void TAbBaseBrowser::SetLogging(bool Value) {
  FLogging = Value;
  if (FArchive && !IsDesigning()) FArchive->SetLogging(Value);
}

void TAbBaseBrowser::SetOnRequestImage(TAbRequestImageEvent Value) {
  FOnRequestImage = std::move(Value);
  // Value has been moved from, so the field is passed on. This handler is handed to the archive
  // itself, not looked up at call time like the others, so a change must be forwarded here.
  if (FArchive) FArchive->SetOnRequestImage(FOnRequestImage);
}

// Closing means setting an empty file name; with no name set, nothing happens.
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

// Unlike the destructor, this saves before letting go. Callers get no word of a failed save, so
// one who needs to know must save explicitly beforehand.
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
  // The meters are held weakly: one that has since been destroyed is simply skipped.
  if (auto m = FArchiveProgressMeter.lock()) m->Reset();
  if (auto m = FItemProgressMeter.lock()) m->Reset();
}

// Abort is cleared first, so without a handler the work goes on. The meter moves before the
// handler runs, and the handler sees the browser as the sender, not the archive.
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

// Without a handler each item is confirmed. The item meter is reset here because this call
// precedes the item's own progress.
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

// Has to run after FArchive is replaced, since a new archive knows none of the browser's settings
// or handlers. The meters are reset even when there is no archive.
void TAbBaseBrowser::InitArchive() {
  ResetMeters();
  if (!FArchive) return;
  TAbArchive& a = *FArchive;
  a.SetSpanningThreshold(FSpanningThreshold);
  a.SetLogFile(FLogFile);
  a.SetLogging(FLogging);
  a.SetTempDirectory(FTempDirectory);
  a.SetReadOnce(FReadOnce);
  a.SetThreads(FThreads);
  // Goes through the browser's own setter so that FBaseDirectory is also updated from the archive.
  SetBaseDirectory(FBaseDirectory);
  // The lambdas capture this, so the archive must not outlive the browser. They look up the user's
  // handler at each event, so a handler assigned after this point still takes effect.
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
