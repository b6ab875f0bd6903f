// bzip2 decompression stream over libbz2: the library decodes straight into the caller's
// buffer from a 256 KiB input buffer refilled from the source.
#include "AbBzip2.h"

#include <cstdlib>
#include <cstring>

namespace {

void* BzAlloc(void* /*opaque*/, int Items, int Size) {
  if (Items <= 0 || Size <= 0) return nullptr;
  return std::malloc(static_cast<size_t>(Items) * static_cast<size_t>(Size));
}

void BzFree(void* /*opaque*/, void* Block) { std::free(Block); }

[[noreturn]] void RaiseStatus(int Status) {
  throw EBZDecompressionError(u"error " + IntToStr(Status));
}

[[noreturn]] void RaiseInvalidOperation() {
  throw EBZDecompressionError(u"Invalid stream operation");
}

// A bzip2 stream starts "BZh" and a block-size digit; bzip2 treats anything else after a
// finished stream as trailing garbage and ignores it.
bool StartsBzip2Stream(const char* P) {
  return P[0] == 'B' && P[1] == 'Z' && P[2] == 'h' && P[3] >= '1' && P[3] <= '9';
}

}  // namespace

// libbz2 reports internal consistency failures through one of these hooks and must not get
// control back. Debian's library is built with stdio and calls BZ2_bz__AssertH__fail (which
// would print and exit(3)); being shared, the call goes through the PLT and lands here. The
// exception unwinds through the library's frames (its .eh_frame covers them) and the stream
// that was decoding is then only destroyed.
extern "C" [[noreturn]] void BZ2_bz__AssertH__fail(int errcode) {
  throw EBZip2Error(u"Compression Error " + IntToStr(errcode));
}
extern "C" [[noreturn]] void bz_internal_error(int errcode) {
  throw EBZip2Error(u"Compression Error " + IntToStr(errcode));
}

EBZUnexpectedEndError::EBZUnexpectedEndError()
    : EBZDecompressionError(u"error " + IntToStr(BZ2UnexpectedEof)) {}

TCustomBZip2Stream::TCustomBZip2Stream(TStream* Strm)
    : FStrm(Strm), FStrmPos(Strm->GetPosition()), FBuffer(new char[BufferSize]) {
  FBZRec.bzalloc = BzAlloc;
  FBZRec.bzfree = BzFree;
  FBZRec.opaque = nullptr;
  FBZRec.next_in = FBuffer.get();
  FBZRec.avail_in = 0;
}

void TCustomBZip2Stream::DoProgress() {
  if (FOnProgress) FOnProgress(this);
}

// ---------------------------------------------------------------------------------------------

TBZDecompressionStream::TBZDecompressionStream(TStream* Source)
    : TCustomBZip2Stream(Source), FStartPos(FStrmPos) {
  InitDecompressor();
}

TBZDecompressionStream::~TBZDecompressionStream() { EndDecompressor(); }

void TBZDecompressionStream::InitDecompressor() {
  int status = BZ2_bzDecompressInit(&FBZRec, 0, 0);
  if (status < 0) RaiseStatus(status);
  FInitialised = true;
}

void TBZDecompressionStream::EndDecompressor() noexcept {
  if (FInitialised) {
    BZ2_bzDecompressEnd(&FBZRec);
    FInitialised = false;
  }
}

bool TBZDecompressionStream::Refill() {
  if (FSourceDone) return false;
  // Keep unread bytes at the front (only a few, while looking for a following stream).
  unsigned kept = FBZRec.avail_in;
  if (kept > 0 && FBZRec.next_in != FBuffer.get()) std::memmove(FBuffer.get(), FBZRec.next_in, kept);
  FBZRec.next_in = FBuffer.get();
  if (FStrm->GetPosition() != FStrmPos) FStrm->SetPosition(FStrmPos);
  int32_t n = FStrm->Read(FBuffer.get() + kept, BufferSize - static_cast<int32_t>(kept));
  if (n <= 0) {
    FSourceDone = true;
    return false;
  }
  FBZRec.avail_in = kept + static_cast<unsigned>(n);
  FStrmPos = FStrm->GetPosition();
  return true;
}

bool TBZDecompressionStream::NextStreamFollows() {
  while (FBZRec.avail_in < 4)
    if (!Refill()) return false;
  if (!StartsBzip2Stream(FBZRec.next_in)) return false;
  // A new decompressor for the next stream; it takes over the unread input as it stands.
  char* nextIn = FBZRec.next_in;
  unsigned availIn = FBZRec.avail_in;
  EndDecompressor();
  FBZRec.next_in = nextIn;
  FBZRec.avail_in = availIn;
  InitDecompressor();
  return true;
}

int32_t TBZDecompressionStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FFinished) return 0;
  if (!FInitialised) RaiseStatus(BZ_SEQUENCE_ERROR);
  FBZRec.next_out = static_cast<char*>(Buffer);
  FBZRec.avail_out = static_cast<unsigned>(Count);
  while (FBZRec.avail_out > 0) {
    if (FBZRec.avail_in == 0) Refill();
    unsigned inBefore = FBZRec.avail_in;
    unsigned outBefore = FBZRec.avail_out;
    int status = BZ2_bzDecompress(&FBZRec);
    FDelivered += outBefore - FBZRec.avail_out;
    if (status < 0) RaiseStatus(status);
    DoProgress();
    if (status == BZ_STREAM_END) {
      if (!NextStreamFollows()) {
        FFinished = true;
        break;
      }
      continue;
    }
    // The library may still hold output with no input left; only when it makes no progress
    // at all with the source exhausted is the data cut short.
    if (FSourceDone && FBZRec.avail_in == inBefore && FBZRec.avail_out == outBefore) {
      if (FBZRec.avail_out < static_cast<unsigned>(Count)) break;  // deliver what came first
      throw EBZUnexpectedEndError();
    }
  }
  return Count - static_cast<int32_t>(FBZRec.avail_out);
}

int32_t TBZDecompressionStream::Write(const void*, int32_t) { RaiseInvalidOperation(); }

void TBZDecompressionStream::Skip(int64_t Count) {
  char scratch[8192];
  while (Count > 0) {
    int32_t piece = Count > static_cast<int64_t>(sizeof(scratch)) ? static_cast<int32_t>(sizeof(scratch))
                                                                  : static_cast<int32_t>(Count);
    ReadBuffer(scratch, piece);
    Count -= piece;
  }
}

int64_t TBZDecompressionStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Origin == soBeginning && Offset == 0) {
    EndDecompressor();
    FBZRec.next_in = FBuffer.get();
    FBZRec.avail_in = 0;
    InitDecompressor();
    FStrm->SetPosition(FStartPos);
    FStrmPos = FStartPos;
    FDelivered = 0;
    FSourceDone = false;
    FFinished = false;
    return 0;
  }
  if (Origin == soCurrent && Offset >= 0)
    Skip(Offset);
  else if (Origin == soBeginning && Offset > FDelivered)
    Skip(Offset - FDelivered);
  else
    RaiseInvalidOperation();
  return FDelivered;
}
