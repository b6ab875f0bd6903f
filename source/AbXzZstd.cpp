// The xz and zstd files, their recognition and their decoders.
#include "AbXzZstd.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "AbBitBkt.h"
#include "AbUtils.h"

namespace {

// Fill and WriteBuffer take their counts as int32_t, so a piece must stay below 2^31 bytes.
constexpr size_t InPiece = 256 * 1024;
constexpr size_t OutPiece = 256 * 1024;

// A code without a text of its own shows its number: LZMA_PROG_ERROR (11) gives "decoder error
// 11".
UnicodeString XzReason(lzma_ret R) {
  switch (R) {
    case LZMA_MEM_ERROR: return U("out of memory");
    case LZMA_MEMLIMIT_ERROR: return U("it needs more memory than allowed");
    case LZMA_FORMAT_ERROR: return U("not xz data");
    case LZMA_OPTIONS_ERROR: return U("unsupported options");
    case LZMA_DATA_ERROR: return U("corrupt data");
    case LZMA_BUF_ERROR: return U("the data ends too early");
    default: return U("decoder error ") + IntToStr(static_cast<int32_t>(R));
  }
}

// Reads as much as the buffer holds, or what is left.
size_t Fill(TStream* Source, std::vector<uint8_t>& Buf) {
  // Returns 0 once Source has nothing left, which both decoders take as the end of the input.
  return static_cast<size_t>(ReadFully(Source, Buf.data(), static_cast<int32_t>(Buf.size())));
}

/// Decodes at most Limit bytes of content (all with Limit < 0) into Dest; the number written.
int64_t DecodeXz(TStream* Source, TStream* Dest, int64_t Limit, int32_t Threads = 1) {
  lzma_stream s = LZMA_STREAM_INIT;
  // The threaded decoder splits files of several blocks (xz -T0) over the threads it is given and
  // decodes a file of one block like the single-threaded one.
  lzma_mt mt{};
  mt.flags = LZMA_CONCATENATED;
  if (Threads <= 0) Threads = static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  mt.threads = static_cast<uint32_t>(Threads);
  // Blocks are buffered whole per thread: past this much, fewer threads decode (the extractor's
  // memory rule, 48 MB and 16 MB a thread beside the dictionaries).
  mt.memlimit_threading = (48ull << 20) + (16ull << 20) * static_cast<uint64_t>(Threads);
  mt.memlimit_stop = UINT64_MAX;
  lzma_ret r = Limit < 0 && Threads > 1 ? lzma_stream_decoder_mt(&s, &mt)
                                        : lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED);
  if (r != LZMA_OK) throw EAbXzError(U("xz: ") + XzReason(r));
  struct TEnd {
    lzma_stream& S;
    ~TEnd() { lzma_end(&S); }
  } end{s};
  std::vector<uint8_t> in(InPiece), out(OutPiece);
  int64_t written = 0;
  lzma_action action = LZMA_RUN;
  for (;;) {
    if (s.avail_in == 0 && action == LZMA_RUN) {
      s.next_in = in.data();
      s.avail_in = Fill(Source, in);
      if (s.avail_in == 0) action = LZMA_FINISH;
    }
    s.next_out = out.data();
    s.avail_out = out.size();
    r = lzma_code(&s, action);
    size_t n = out.size() - s.avail_out;
    if (Limit >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), Limit - written));
    if (n > 0) Dest->WriteBuffer(out.data(), static_cast<int32_t>(n));
    written += static_cast<int64_t>(n);
    if (Limit >= 0 && written >= Limit) return written;
    if (r == LZMA_STREAM_END) return written;
    if (r != LZMA_OK) throw EAbXzError(U("xz: ") + XzReason(r));
  }
}

// Runs like DecodeXz, but libzstd has no finishing action: the end is worked out from an empty
// read together with the last return value.
int64_t DecodeZstd(TStream* Source, TStream* Dest, int64_t Limit) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) throw EAbZstdError(U("zstd: out of memory"));
  struct TEnd {
    ZSTD_DCtx* D;
    ~TEnd() { ZSTD_freeDCtx(D); }
  } end{d};
  // zstd --long writes windows past the default limit of 128 MiB; the window is allocated only as
  // large as the frame asks.
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31);
  std::vector<uint8_t> in(InPiece), out(OutPiece);
  ZSTD_inBuffer ib{in.data(), 0, 0};
  int64_t written = 0;
  size_t last = 0;  // 0 at a frame's end: the data may stop there
  bool any = false;
  for (;;) {
    if (ib.pos == ib.size) {
      ib.size = Fill(Source, in);
      ib.pos = 0;
      if (ib.size == 0) {
        // Without this test an empty Source would pass as complete, since last is still 0.
        if (!any) throw EAbZstdError(U("zstd: not zstd data"));
        if (last != 0) throw EAbZstdError(U("zstd: the data ends too early"));
        return written;
      }
      any = true;
    }
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Gives 0 when a frame is fully decoded and flushed, otherwise a nonzero hint that more is to
    // come. Calling again after 0 starts the next frame, which is how frames in a row are decoded.
    last = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(last)) throw EAbZstdError(U("zstd: ") + U(ZSTD_getErrorName(last)));
    size_t n = ob.pos;
    if (Limit >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), Limit - written));
    if (n > 0) Dest->WriteBuffer(out.data(), static_cast<int32_t>(n));
    written += static_cast<int64_t>(n);
    if (Limit >= 0 && written >= Limit) return written;
  }
}

/// The format's type, or its tar's when the first decoded bytes hold a tar header.
TAbArchiveType DetectAt0(TStream* Stream, bool Signature, TAbArchiveType Plain, TAbArchiveType Tar,
                         int64_t (*Decode)(TStream*, TStream*, int64_t)) {
  if (!Signature) return atUnknown;
  Stream->SetPosition(0);
  TMemoryStream content;
  try {
    // EAbXzError and EAbZstdError both derive from EAbException, so a decoder's complaint merely
    // ends the probe and content keeps the bytes written until then.
    Decode(Stream, &content, AbTarProbeSize);
  } catch (const EAbException&) {
    // damaged or cut early: still this format, judged by what came out
  }
  content.SetPosition(0);
  return DetectTarStream(&content) == atTar ? Tar : Plain;
}

// N is taken from the array: 6 for xz, 4 for zstd. A shorter file gives false, and the callers' &&
// then keeps the signature test from reading bytes that were not filled.
template <size_t N>
bool StartsWith(TStream* Stream, uint8_t (&Head)[N]) {
  Stream->SetPosition(0);
  return ReadFully(Stream, Head, N) == static_cast<int32_t>(N);
}

}  // namespace

bool HasXzSignature(const uint8_t* B) {
  static const uint8_t Magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  return std::memcmp(B, Magic, 6) == 0;
}

bool HasZstdSignature(const uint8_t* B) {
  // Assembled low byte first whatever the host's byte order: 28 B5 2F FD becomes 0xFD2FB528.
  const uint32_t m = static_cast<uint32_t>(B[0]) | (static_cast<uint32_t>(B[1]) << 8) |
                     (static_cast<uint32_t>(B[2]) << 16) | (static_cast<uint32_t>(B[3]) << 24);
  // The mask drops the low four bits, so 0x184D2A50 to 0x184D2A5F all match as skippable frames.
  return m == 0xFD2FB528u || (m & 0xFFFFFFF0u) == 0x184D2A50u;
}

void AbDecodeXz(TStream* Source, TStream* Dest, int32_t Threads) { DecodeXz(Source, Dest, -1, Threads); }
void AbDecodeZstd(TStream* Source, TStream* Dest) { DecodeZstd(Source, Dest, -1); }

TAbArchiveType DetectXzStream(TStream* Stream) {
  // StartsWith and DetectAt0 both move the stream to 0, so the caller's position is saved here and
  // put back below.
  const int64_t pos = Stream->GetPosition();
  uint8_t head[6];
  // The lambda is needed because a function pointer cannot carry DecodeXz's default for Threads;
  // DecodeZstd has the right signature already.
  const TAbArchiveType t =
      DetectAt0(Stream, StartsWith(Stream, head) && HasXzSignature(head), atXz, atXzTar,
                [](TStream* S, TStream* D, int64_t Limit) { return DecodeXz(S, D, Limit); });
  Stream->SetPosition(pos);
  return t;
}

TAbArchiveType DetectZstdStream(TStream* Stream) {
  const int64_t pos = Stream->GetPosition();
  uint8_t head[4];
  const TAbArchiveType t =
      DetectAt0(Stream, StartsWith(Stream, head) && HasZstdSignature(head), atZstd, atZstdTar, DecodeZstd);
  Stream->SetPosition(pos);
  return t;
}

// ---------------------------------------------------------------------------------------------

void TAbLibCompressedArchive::LoadArchive() {
  LoadNamelessContent(TarExtensions(), std::make_unique<TAbLibCompressedItem>());
}

void TAbLibCompressedArchive::TestContent() {
  // The format is checked first, so a foreign file raises EAbUnhandledType rather than a decoder's
  // error; damage then surfaces as the exception from DecodeContent.
  const TAbArchiveType t = Detect(FFileStream);
  if (t == atUnknown) throw EAbUnhandledType();
  TAbBitBucketStream bucket(1024);
  DecodeContent(&bucket);
}

std::unique_ptr<TAbArchiveItem> TAbLibCompressedArchive::CreateFileViewItem(const UnicodeString& FileName) {
  auto item = std::make_unique<TAbLibCompressedItem>();
  // The disk name is the full path, the entry's name only the last part: "docs/a.txt" is stored as
  // "a.txt".
  item->SetDiskFileName(ExpandFileName(FileName));
  item->SetFileName(ExtractFileName(FileName));
  return item;
}

void TAbXzArchive::DecodeContent(TStream* Dest) {
  // The decoder starts at the stream's current position, which earlier detection or reading may
  // have left anywhere.
  FFileStream->SetPosition(0);
  AbDecodeXz(FFileStream, Dest, FThreads);
}

void TAbZstdArchive::DecodeContent(TStream* Dest) {
  FFileStream->SetPosition(0);
  AbDecodeZstd(FFileStream, Dest);
}
