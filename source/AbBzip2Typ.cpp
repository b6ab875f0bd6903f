// The bzip2 archive's two views and the recognition of bzip2 data.
#include "AbBzip2Typ.h"

#include <cstring>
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


TAbArchiveType DetectBzip2At0(TStream* Stream) {
  Stream->SetPosition(0);
  uint8_t sig[10];
  if (ReadFully(Stream, sig, 10) != 10 || !HasBzip2Signature(sig)) return atUnknown;
  Stream->SetPosition(0);
  TBZDecompressionStream bz(Stream);
  // Enough of the content for a POSIX tar's extended header, its records and the ustar header
  // after them.
  std::vector<uint8_t> head(AbTarProbeSize);
  int32_t got = 0;
  try {
    while (got < static_cast<int32_t>(head.size())) {
      int32_t n = bz.Read(head.data() + got, static_cast<int32_t>(head.size()) - got);
      if (n <= 0) break;
      got += n;
    }
  } catch (const EBZUnexpectedEndError&) {
    // cut inside the first block: still bzip2, judged by what came out
  }
  TMemoryStream content;
  if (got > 0) content.WriteBuffer(head.data(), got);
  content.SetPosition(0);
  return DetectTarStream(&content) == atTar ? atBzippedTar : atBzip2;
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
  FFileStream->SetPosition(0);
  // -j N: the blocks on N workers; one thread or unset, the serial decoder.
  const std::unique_ptr<TStream> bz = NewBZDecompressionStream(FFileStream, GetThreads());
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
