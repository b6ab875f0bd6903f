// ZIP method 97 over libwavpack. The library pulls its input through a table of reader
// callbacks; they run inside C code, so they never let an exception through: a stream error is
// parked and raised again once the library has returned.
#include "AbWavPack.h"

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <wavpack/wavpack.h>

namespace {

constexpr int32_t OutBufferSize = 262144;
constexpr uint32_t MaxSamplesPerCall = 4096;

// Identification record handed to every callback.
struct TWavPackSourceId {
  bool Pushed = false;
  uint8_t PushedByte = 0;
  TStream* Source = nullptr;  // the caller's
  int64_t Base = 0;           // stream position of the entry's first byte
  std::exception_ptr Error;   // first stream error met inside the library
};

TWavPackSourceId* Id(void* P) { return static_cast<TWavPackSourceId*>(P); }

int32_t ReadBytes(void* P, void* Data, int32_t Count) {
  TWavPackSourceId* id = Id(P);
  if (Count <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(Data);
  int32_t done = 0;
  if (id->Pushed) {
    out[0] = id->PushedByte;
    id->Pushed = false;
    done = 1;
    if (Count == 1) return 1;
  }
  try {
    while (done < Count) {
      int32_t got = id->Source->Read(out + done, Count - done);
      if (got <= 0) break;
      done += got;
    }
  } catch (...) {
    if (!id->Error) id->Error = std::current_exception();
  }
  return done;
}

uint32_t GetPos(void* P) {
  TWavPackSourceId* id = Id(P);
  try {
    return static_cast<uint32_t>(id->Source->GetPosition() - id->Base - (id->Pushed ? 1 : 0));
  } catch (...) {
    if (!id->Error) id->Error = std::current_exception();
    return static_cast<uint32_t>(-1);
  }
}

// Seeks answer 0 on success and -1 on failure, as the library expects of fseek.
int SetPosAbs(void* P, uint32_t Pos) {
  TWavPackSourceId* id = Id(P);
  try {
    id->Source->Seek(id->Base + Pos, soBeginning);
    id->Pushed = false;
    return 0;
  } catch (...) {
    if (!id->Error) id->Error = std::current_exception();
    return -1;
  }
}

int SetPosRel(void* P, int32_t Delta, int Mode) {
  TWavPackSourceId* id = Id(P);
  try {
    switch (Mode) {
      case SEEK_SET: id->Source->Seek(id->Base + Delta, soBeginning); break;
      case SEEK_CUR: id->Source->Seek(Delta - (id->Pushed ? 1 : 0), soCurrent); break;
      case SEEK_END: id->Source->Seek(Delta, soEnd); break;
      default: return -1;
    }
    id->Pushed = false;
    return 0;
  } catch (...) {
    if (!id->Error) id->Error = std::current_exception();
    return -1;
  }
}

int PushBackByte(void* P, int C) {
  TWavPackSourceId* id = Id(P);
  // The library pushes back at most one byte before reading again; a second one would lose
  // data, so refuse it rather than overwrite the first.
  if (id->Pushed) return EOF;
  id->Pushed = true;
  id->PushedByte = static_cast<uint8_t>(C);
  return C;
}

uint32_t GetLength(void* P) {
  TWavPackSourceId* id = Id(P);
  try {
    return static_cast<uint32_t>(id->Source->GetSize() - id->Base);
  } catch (...) {
    if (!id->Error) id->Error = std::current_exception();
    return 0;
  }
}

int CanSeek(void*) { return 1; }

// Only the library's tag editor writes; a decode never does.
int32_t WriteBytes(void*, void*, int32_t) { return 0; }

WavpackStreamReader Reader = {ReadBytes, GetPos, SetPosAbs, SetPosRel,
                              PushBackByte, GetLength, CanSeek, WriteBytes};

struct TContextCloser {
  void operator()(WavpackContext* C) const { WavpackCloseFile(C); }
};

void WriteWrapper(WavpackContext* Context, TStream* Destination) {
  uint32_t n = WavpackGetWrapperBytes(Context);
  if (n == 0) return;
  Destination->WriteBuffer(WavpackGetWrapperData(Context), static_cast<int32_t>(n));
  WavpackFreeWrapper(Context);
}

// Interleaved 32-bit samples to little-endian PCM of BytesPerSample bytes each; 8-bit WAV
// data is unsigned, so those samples are offset by 128.
uint8_t* PackSamples(const int32_t* Samples, size_t Count, int BytesPerSample, uint8_t* Out) {
  switch (BytesPerSample) {
    case 1:
      for (size_t i = 0; i < Count; i++) *Out++ = static_cast<uint8_t>(Samples[i] + 128);
      break;
    case 2:
      for (size_t i = 0; i < Count; i++) {
        uint32_t v = static_cast<uint32_t>(Samples[i]);
        *Out++ = static_cast<uint8_t>(v);
        *Out++ = static_cast<uint8_t>(v >> 8);
      }
      break;
    case 3:
      for (size_t i = 0; i < Count; i++) {
        uint32_t v = static_cast<uint32_t>(Samples[i]);
        *Out++ = static_cast<uint8_t>(v);
        *Out++ = static_cast<uint8_t>(v >> 8);
        *Out++ = static_cast<uint8_t>(v >> 16);
      }
      break;
    default:
      for (size_t i = 0; i < Count; i++) {
        uint32_t v = static_cast<uint32_t>(Samples[i]);
        *Out++ = static_cast<uint8_t>(v);
        *Out++ = static_cast<uint8_t>(v >> 8);
        *Out++ = static_cast<uint8_t>(v >> 16);
        *Out++ = static_cast<uint8_t>(v >> 24);
      }
      break;
  }
  return Out;
}

}  // namespace

void ExpandWavPackData(TStream* Source, TStream* Destination) {
  TWavPackSourceId id;
  id.Source = Source;
  id.Base = Source->GetPosition();

  char error[81] = {};
  std::unique_ptr<WavpackContext, TContextCloser> context(
      WavpackOpenFileInputEx(&Reader, &id, nullptr, error, OPEN_WRAPPER, 0));
  if (id.Error) std::rethrow_exception(id.Error);
  if (!context) {
    error[80] = '\0';
    // The library's reason is 8-bit text; take it byte for byte.
    UnicodeString reason;
    for (const char* p = error; *p; ++p) reason.push_back(static_cast<unsigned char>(*p));
    throw Exception(U("WavPack decompression failed: ") + reason);
  }

  WriteWrapper(context.get(), Destination);

  const int channels = WavpackGetNumChannels(context.get());
  const int bytesPerSample = WavpackGetBytesPerSample(context.get());
  if (channels <= 0 || bytesPerSample < 1 || bytesPerSample > 4)
    throw Exception(U("WavPack decompression failed: unsupported sample layout"));
  const int32_t frame = channels * bytesPerSample;
  uint32_t perCall = static_cast<uint32_t>(OutBufferSize / frame);
  if (perCall > MaxSamplesPerCall) perCall = MaxSamplesPerCall;

  std::vector<uint8_t> out(OutBufferSize);
  std::vector<int32_t> samples(static_cast<size_t>(channels) * perCall);
  int32_t filled = 0;
  for (;;) {
    uint32_t want = static_cast<uint32_t>((OutBufferSize - filled) / frame);
    if (want > perCall) want = perCall;
    uint32_t got = WavpackUnpackSamples(context.get(), samples.data(), want);
    if (id.Error) std::rethrow_exception(id.Error);
    if (got > want) got = want;
    uint8_t* end = PackSamples(samples.data(), static_cast<size_t>(got) * channels, bytesPerSample,
                               out.data() + filled);
    filled = static_cast<int32_t>(end - out.data());
    if (got > 0 && OutBufferSize - filled >= frame) continue;
    if (filled > 0) Destination->WriteBuffer(out.data(), filled);
    filled = 0;
    if (got == 0) break;
  }

  // The part of the RIFF file after the audio arrives once the library reads past the last
  // block; asking for one more sample makes it read on.
  for (int guard = 0; guard < 64 && WavpackGetWrapperBytes(context.get()) > 0; guard++) {
    WriteWrapper(context.get(), Destination);
    WavpackUnpackSamples(context.get(), samples.data(), 1);
    if (id.Error) std::rethrow_exception(id.Error);
  }
}
