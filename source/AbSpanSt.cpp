// Split and spanned ZIP sets as one read stream.
#include "AbSpanSt.h"

#include <cstdio>

#include "AbExcept.h"
#include "AbUtils.h"

UnicodeString AbSplitImageName(const UnicodeString& ArchiveName, uint32_t ImageIndex) {
  char num[16];
  std::snprintf(num, sizeof num, "%.2u", static_cast<unsigned>(ImageIndex) + 1);
  const UnicodeString ext = ExtractFileExt(ArchiveName);
  UnicodeString newExt = u".";
  if (ext.size() > 1) newExt += ext[1];
  newExt += U(num);
  return ChangeFileExt(ArchiveName, newExt);
}

TAbSpanReadStream::TAbSpanReadStream(const UnicodeString& ArchiveName, uint32_t CurrentImage,
                                     std::unique_ptr<TStream> Stream)
    : TAbSpanBaseStream(ArchiveName),
      FCurrentImage(CurrentImage),
      FLastImage(CurrentImage),
      FStream(std::move(Stream)) {
  DecideIsSplit();
}

TAbSpanReadStream::~TAbSpanReadStream() = default;

void TAbSpanReadStream::DecideIsSplit() {
  // Pieces beside the last one mean a split set; so does any fixed drive, where a missing piece
  // is then reported as a missing file rather than a disk request.
  FIsSplit = FileExists(GetImageName(1)) || !IsRemovableDrive(FArchiveName);
}

void TAbSpanReadStream::SetOnRequestImage(TAbSpanRequestImageEvent Value) {
  FOnRequestImage = std::move(Value);
  DecideIsSplit();
}

UnicodeString TAbSpanReadStream::GetImageName(int32_t i) {
  UnicodeString name = AbSplitImageName(FArchiveName, static_cast<uint32_t>(i - 1));
  if (FOnRequestImage) {
    bool abort = false;
    FOnRequestImage(this, i, name, abort);
    if (abort) throw EAbUserAbort();
  }
  return name;
}

void TAbSpanReadStream::GotoImage(uint32_t i) {
  FStream.reset();
  FCurrentImage = i;
  UnicodeString name;
  if (FIsSplit) {
    name = i == FLastImage ? FArchiveName : GetImageName(static_cast<int32_t>(i) + 1);
  } else {
    name = FArchiveName;
    if (!FOnRequestNthDisk) throw EAbUserAbort();
    do {
      bool abort = false;
      FOnRequestNthDisk(this, static_cast<uint8_t>(i + 1), abort);
      if (abort) throw EAbUserAbort();
    } while (FreeSpaceOf(name) < 0);
  }
  FStream = std::make_unique<TFileStream>(name, fmOpenRead | fmShareDenyWrite);
}

int32_t TAbSpanReadStream::Read(void* Buffer, int32_t Count) {
  if (!FStream) return 0;
  auto* out = static_cast<uint8_t*>(Buffer);
  int32_t total = 0;
  while (total < Count) {
    const int32_t got = FStream->Read(out + total, Count - total);
    if (got > 0) {
      total += got;
      continue;
    }
    if (FCurrentImage >= FLastImage) break;
    GotoImage(FCurrentImage + 1);
  }
  return total;
}

int32_t TAbSpanReadStream::Write(const void*, int32_t) {
  throw EAbException(U("TAbSpanReadStream.Write unsupported"));
}

int64_t TAbSpanReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (!FStream) return 0;
  const int64_t cur = FStream->GetPosition();
  if (Offset == 0 && Origin == soCurrent) return cur;
  // Moves inside the open piece are harmless and let a wrong password be retried (the decrypting
  // stream steps back over the encryption header); a move across pieces is not supported.
  int64_t target;
  switch (Origin) {
    case soBeginning: target = Offset; break;
    case soCurrent: target = cur + Offset; break;
    case soEnd: target = FStream->GetSize() + Offset; break;
    default: throw EAbException(U("TAbSpanReadStream.Seek unsupported"));
  }
  if (target < 0 || target > FStream->GetSize())
    throw EAbException(U("TAbSpanReadStream.Seek unsupported"));
  return FStream->Seek(target, soBeginning);
}

void TAbSpanReadStream::SeekImage(uint32_t Image, int64_t Offset) {
  if (!FStream) return;
  // Disk numbers come from the archive: none may name a piece after the last one.
  if (Image > FLastImage) throw EAbZipInvalid();
  if (Image != FCurrentImage) GotoImage(Image);
  FStream->SetPosition(Offset);
}
