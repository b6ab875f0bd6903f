// The bzip2 archive's two views and the recognition of bzip2 data.
#include "AbBzip2Typ.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "AbBitBkt.h"
#include "AbBzip2.h"
#include "AbBzip2Par.h"
#include "AbUtils.h"
#include "AbExcept.h"

namespace {

// The library decodes straight into this buffer and each piece goes on in one Write. Large
// pieces mean few writes (and few wake-ups of a reader behind a pipe); a piece still fits in
// a core's L2 with the library's working set, so the Write copies from cache.
constexpr int32_t DecodePiece = 256 * 1024;


// A small .bz2 is one block, and a block gives nothing before all of it is decoded: detection
// would decode it, and extraction decode it again. When the compressed file is small, detection
// decodes it to its end (a bounded amount) and leaves the content for the next decoding of the
// same unchanged file. Only content that ended cleanly is kept: it is what decoding gives.
constexpr int64_t HandOverInputLimit = 256 * 1024;
constexpr size_t HandOverOutputLimit = 4 << 20;

struct TFileIdentity {
  dev_t Dev;
  ino_t Ino;
  off_t Size;
  timespec MTime, CTime;
  bool operator==(const TFileIdentity& O) const {
    return Dev == O.Dev && Ino == O.Ino && Size == O.Size && MTime.tv_sec == O.MTime.tv_sec &&
           MTime.tv_nsec == O.MTime.tv_nsec && CTime.tv_sec == O.CTime.tv_sec && CTime.tv_nsec == O.CTime.tv_nsec;
  }
};

std::optional<TFileIdentity> IdentityOf(TStream* Stream) {
#ifdef _WIN32
  // The platform's stat gives whole seconds only: too coarse to tell a rewritten file.
  (void)Stream;
  return std::nullopt;
#else
  auto* file = dynamic_cast<TFileStream*>(Stream);
  struct stat st;
  if (!file || fstat(file->GetHandle(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return TFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
#endif
}

struct TDetectedContent {
  TFileIdentity Identity;
  std::vector<uint8_t> Bytes;
};

std::mutex DetectedMutex;
std::optional<TDetectedContent> Detected;

void KeepDetected(TStream* Stream, std::vector<uint8_t> Bytes) {
  const auto id = IdentityOf(Stream);
  if (!id) return;
  std::lock_guard<std::mutex> lock(DetectedMutex);
  Detected = TDetectedContent{*id, std::move(Bytes)};
}

// The content detection left for this file, if it is still the same file.
std::optional<std::vector<uint8_t>> TakeDetected(TStream* Stream) {
  const auto id = IdentityOf(Stream);
  if (!id) return std::nullopt;
  std::lock_guard<std::mutex> lock(DetectedMutex);
  if (!Detected || !(Detected->Identity == *id)) return std::nullopt;
  return Detected->Bytes;
}

// The answer detection gave for a file: each bzip2 type of the detection order asks about the same
// file, and a large first block takes as long to decode as a few blocks on the workers.
struct TDetectedType {
  TFileIdentity Identity;
  TAbArchiveType Type;
};
std::optional<TDetectedType> DetectedType;

std::optional<TAbArchiveType> KnownType(TStream* Stream) {
  const auto id = IdentityOf(Stream);
  if (!id) return std::nullopt;
  std::lock_guard<std::mutex> lock(DetectedMutex);
  if (!DetectedType || !(DetectedType->Identity == *id)) return std::nullopt;
  return DetectedType->Type;
}

TAbArchiveType KeepType(TStream* Stream, TAbArchiveType Type) {
  if (const auto id = IdentityOf(Stream)) {
    std::lock_guard<std::mutex> lock(DetectedMutex);
    DetectedType = TDetectedType{*id, Type};
  }
  return Type;
}

TAbArchiveType DetectBzip2At0(TStream* Stream) {
  Stream->SetPosition(0);
  uint8_t sig[10];
  if (ReadFully(Stream, sig, 10) != 10 || !HasBzip2Signature(sig)) return atUnknown;
  // Asked again (each bzip2 type of the detection order asks): judged by the same bytes.
  if (const auto detected = TakeDetected(Stream)) {
    TMemoryStream content;
    const size_t n = std::min(detected->size(), static_cast<size_t>(AbTarProbeSize));
    if (n > 0) content.WriteBuffer(detected->data(), static_cast<int32_t>(n));
    content.SetPosition(0);
    return DetectTarStream(&content) == atTar ? atBzippedTar : atBzip2;
  }
  if (const auto known = KnownType(Stream)) return *known;
  Stream->SetPosition(0);
  TBZDecompressionStream bz(Stream);
  // Enough of the content for a POSIX tar's extended header, its records and the ustar header
  // after them.
  std::vector<uint8_t> head(AbTarProbeSize);
  int32_t got = 0;
  bool cut = false;
  try {
    while (got < static_cast<int32_t>(head.size())) {
      int32_t n = bz.Read(head.data() + got, static_cast<int32_t>(head.size()) - got);
      if (n <= 0) break;
      got += n;
    }
  } catch (const EBZUnexpectedEndError&) {
    // cut inside the first block: still bzip2, judged by what came out
    cut = true;
  }
  TMemoryStream content;
  if (got > 0) content.WriteBuffer(head.data(), got);
  content.SetPosition(0);
  const TAbArchiveType result = DetectTarStream(&content) == atTar ? atBzippedTar : atBzip2;
  if (!cut && got == static_cast<int32_t>(head.size()) && Stream->GetSize() <= HandOverInputLimit) {
    // The rest of a small file, for the extraction after this. A failure here is the
    // extraction's to report; detection has its answer.
    head.resize(static_cast<size_t>(got));
    try {
      std::vector<uint8_t> piece(64 * 1024);
      for (;;) {
        const int32_t n = bz.Read(piece.data(), static_cast<int32_t>(piece.size()));
        if (n == 0) {
          KeepDetected(Stream, std::move(head));
          break;
        }
        if (head.size() + static_cast<size_t>(n) > HandOverOutputLimit) break;
        head.insert(head.end(), piece.begin(), piece.begin() + n);
      }
    } catch (const EBZip2Error&) {
    }
  } else if (!cut && got < static_cast<int32_t>(head.size())) {
    head.resize(static_cast<size_t>(got));
    KeepDetected(Stream, std::move(head));
  }
  return KeepType(Stream, result);
}

}  // namespace

bool HasBzip2Signature(const uint8_t* B) {
  static const uint8_t BlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  // A stream of empty content (bzip2 < /dev/null) goes straight to the end-of-stream magic.
  static const uint8_t EndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  return B[0] == 'B' && B[1] == 'Z' && B[2] == 'h' && B[3] >= '1' && B[3] <= '9' &&
         (std::memcmp(B + 4, BlockMagic, 6) == 0 || std::memcmp(B + 4, EndMagic, 6) == 0);
}

TAbArchiveType DetectBzip2Stream(TStream* Stream) {
  int64_t pos = Stream->GetPosition();
  TAbArchiveType result;
  try {
    result = DetectBzip2At0(Stream);
  } catch (const EReadError&) {
    result = atUnknown;
  }
  Stream->SetPosition(pos);
  return result;
}

// ---------------------------------------------------------------------------------------------

TAbBzip2Archive::TAbBzip2Archive(const UnicodeString& FileName, uint16_t Mode)
    : TAbCompressedTarArchive(FileName, Mode) {}

TAbBzip2Archive::TAbBzip2Archive(TStream* aStream, const UnicodeString& aArchiveName)
    : TAbCompressedTarArchive(aStream, aArchiveName) {}

void TAbBzip2Archive::DecodeContent(TStream* Dest) {
  if (const auto detected = TakeDetected(FFileStream)) {
    // As if read: the position is what a reader behind a pipe shows as progress.
    FFileStream->SetPosition(FFileStream->GetSize());
    if (!detected->empty()) Dest->WriteBuffer(detected->data(), static_cast<int32_t>(detected->size()));
    return;
  }
  FFileStream->SetPosition(0);
  // -j N: the blocks on N workers; one thread or unset, the serial decoder.
  const std::unique_ptr<TStream> bz = NewBZDecompressionStream(FFileStream, GetThreads(), FFileStream->GetSize());
  std::unique_ptr<uint8_t[]> buf(new uint8_t[DecodePiece]);
  for (;;) {
    int32_t n = bz->Read(buf.get(), DecodePiece);
    if (n == 0) break;
    Dest->WriteBuffer(buf.get(), n);
  }
}

void TAbBzip2Archive::LoadArchive() { LoadNamelessContent(u".TBZ;.TBZ2", std::make_unique<TAbBzip2Item>()); }

void TAbBzip2Archive::TestContent() {
  TAbArchiveType t = DetectBzip2Stream(FFileStream);
  if (t != atBzip2 && t != atBzippedTar) throw EAbGzipInvalid();
  TAbBitBucketStream bucket(1024);
  DecodeContent(&bucket);
}

std::unique_ptr<TAbArchiveItem> TAbBzip2Archive::CreateFileViewItem(const UnicodeString& FileName) {
  auto item = std::make_unique<TAbBzip2Item>();
  item->SetDiskFileName(ExpandFileName(FileName));
  item->SetFileName(FixName(FileName));
  return item;
}
