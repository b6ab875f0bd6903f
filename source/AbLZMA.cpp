// ZIP method 14 over the LZMA SDK decoder (LzmaDec.c, compiled into the engine). The SDK works
// on caller buffers; this unit owns the two 64 KiB buffers and the allocator bridge.
#include "AbLZMA.h"

#include <cstdlib>
#include <memory>
#include <new>

#include <lzma/LzmaDec.h>

namespace {

constexpr SizeT BufferSize = 65536;

void* LzmaAlloc(void*, size_t Size) { return Size == 0 ? nullptr : std::malloc(Size); }
void LzmaFree(void*, void* Address) { std::free(Address); }
ISzAlloc LzmaAllocator = {LzmaAlloc, LzmaFree};

// Releases the SDK's dictionary and probability tables on every path out of a decode.
struct TLzmaState {
  CLzmaDec Dec;
  TLzmaState() { LzmaDec_Construct(&Dec); }
  ~TLzmaState() { LzmaDec_Free(&Dec, &LzmaAllocator); }
  TLzmaState(const TLzmaState&) = delete;
  TLzmaState& operator=(const TLzmaState&) = delete;
};

// Runs the decoder until OutSize bytes came out (sized), the end mark (unsized), an error, or
// the end of the input. Returns an SDK result code; Produced counts the bytes delivered.
int DecodeLoop(CLzmaDec& Dec, TStream* Source, int64_t OutSize, TStream* Destination,
               int64_t& Produced) {
  const bool sized = OutSize >= 0;
  int64_t remaining = OutSize;
  std::unique_ptr<Byte[]> inBuf(new Byte[BufferSize]);
  std::unique_ptr<Byte[]> outBuf(new Byte[BufferSize]);
  SizeT inPos = 0, inCount = 0;
  bool inputEnded = false;
  LzmaDec_Init(&Dec);
  Produced = 0;
  if (sized && remaining == 0) return SZ_OK;
  for (;;) {
    if (inPos == inCount && !inputEnded) {
      int32_t got = Source->Read(inBuf.get(), static_cast<int32_t>(BufferSize));
      inPos = 0;
      inCount = got > 0 ? static_cast<SizeT>(got) : 0;
      // The decoder may still hold a pending match after the last input byte, so the end of
      // the input is only the end of decoding once a call makes no progress.
      inputEnded = inCount == 0;
    }
    SizeT outLen = BufferSize;
    ELzmaFinishMode finish = LZMA_FINISH_ANY;
    if (sized && static_cast<int64_t>(outLen) > remaining) {
      outLen = static_cast<SizeT>(remaining);
      finish = LZMA_FINISH_END;
    }
    SizeT inLen = inCount - inPos;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    int res = LzmaDec_DecodeToBuf(&Dec, outBuf.get(), &outLen, inBuf.get() + inPos, &inLen, finish,
                                  &status);
    inPos += inLen;
    remaining -= static_cast<int64_t>(outLen);
    if (outLen > 0) {
      if (Destination) {
        int32_t written = Destination->Write(outBuf.get(), static_cast<int32_t>(outLen));
        if (written != static_cast<int32_t>(outLen)) return SZ_ERROR_WRITE;
      }
      Produced += static_cast<int64_t>(outLen);
    }
    if (sized && remaining == 0) {
      // Every byte the entry declares is out: what follows (an end mark, padding) cannot spoil
      // it, and the caller's CRC check judges the bytes themselves.
      return SZ_OK;
    }
    if (res != SZ_OK) return res;
    if (inLen == 0 && outLen == 0) {
      if (inputEnded) return SZ_OK;
      if (!sized && status == LZMA_STATUS_FINISHED_WITH_MARK) return SZ_OK;
      return SZ_ERROR_DATA;
    }
  }
}

}  // namespace

void CheckLzmaResult(int Code) {
  const char* text = nullptr;
  switch (Code) {
    case 0: return;
    case 1: text = "LZMA Data Error."; break;
    case 2: text = "LZMA Memory Error."; break;
    case 3: text = "LZMA CRC Error."; break;
    case 4: text = "LZMA \"Unsupported\" Error."; break;
    case 5: text = "LZMA Parameter Error."; break;
    case 6: text = "LZMA Input EOF Error."; break;
    case 7: text = "LZMA Output EOF Error."; break;
    case 8: text = "LZMA Read Error."; break;
    case 9: text = "LZMA Write Error."; break;
    case 10: text = "LZMA Progress Error."; break;
    case 11: text = "LZMA \"Fail\" Error."; break;
    case 12: text = "LZMA Thread Error."; break;
    case 16: text = "LZMA Archive Error."; break;
    case 17: text = "LZMA \"No Archive\" Error."; break;
    default:
      throw EAbLZMAException(U("Unknown LZMA error (") + IntToStr(Code) + U(")"));
  }
  throw EAbLZMAException(U(text));
}

int64_t ExpandLzmaData(const uint8_t* Properties, int32_t PropertiesSize, TStream* Source,
                       int64_t OutSize, TStream* Destination) {
  TLzmaState state;
  // Fewer than 5 property bytes or a first byte of 225 or more: the SDK answers "unsupported".
  Byte props[LZMA_PROPS_SIZE] = {};
  unsigned propsSize = 0;
  if (Properties && PropertiesSize >= LZMA_PROPS_SIZE) {
    for (unsigned i = 0; i < LZMA_PROPS_SIZE; ++i) props[i] = Properties[i];
    propsSize = LZMA_PROPS_SIZE;
    // The dictionary is allocated at its declared size; a sized entry never needs more than
    // its own length of history, so a hostile 4 GiB dictionary cannot force a huge block.
    uint32_t dict = props[1] | (uint32_t(props[2]) << 8) | (uint32_t(props[3]) << 16) |
                    (uint32_t(props[4]) << 24);
    if (OutSize >= 0 && static_cast<uint64_t>(OutSize) < dict) {
      uint32_t capped = OutSize < 4096 ? 4096 : static_cast<uint32_t>(OutSize);
      if (capped < dict) {
        props[1] = Byte(capped);
        props[2] = Byte(capped >> 8);
        props[3] = Byte(capped >> 16);
        props[4] = Byte(capped >> 24);
      }
    }
  }
  CheckLzmaResult(LzmaDec_Allocate(&state.Dec, props, propsSize, &LzmaAllocator));
  int64_t produced = 0;
  CheckLzmaResult(DecodeLoop(state.Dec, Source, OutSize, Destination, produced));
  return produced;
}
