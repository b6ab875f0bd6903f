// Traditional PKWARE ZIP decryption. All key arithmetic is unsigned 32-bit and wraps.
#include "AbDfCryS.h"

#include "AbExcept.h"
#include "AbUtils.h"

namespace {

// Misuse of these classes is a programming error of the caller, not bad input; it fails loudly
// rather than handing out garbage.
[[noreturn]] void Misuse(const char* Text) { throw Exception(U(Text)); }

}  // namespace

void TAbZipDecryptEngine::UpdateKeys(uint8_t aPlain) {
  FState[0] = UpdateCrc32Byte(aPlain, FState[0]);
  FState[1] = (FState[1] + (FState[0] & 0xFF)) * 134775813u + 1;
  FState[2] = UpdateCrc32Byte(static_cast<uint8_t>(FState[1] >> 24), FState[2]);
}

inline uint8_t TAbZipDecryptEngine::DecodeUnchecked(uint8_t aCh) {
  // t | 2 keeps the product's low bits from vanishing; only bits 8..15 form the mask.
  const uint32_t t = (FState[2] & 0xFFFF) | 2;
  const uint8_t plain = static_cast<uint8_t>(aCh ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8));
  UpdateKeys(plain);
  return plain;
}

void TAbZipDecryptEngine::InitKeys(const AnsiString& aPassphrase) {
  FState = {0x12345678u, 0x23456789u, 0x34567890u};
  for (char c : aPassphrase) UpdateKeys(static_cast<uint8_t>(c));
}

bool TAbZipDecryptEngine::VerifyHeader(const TAbZipEncryptHeader& aHeader,
                                       const AnsiString& aPassphrase, int32_t aCheckValue) {
  if (aPassphrase.empty()) Misuse("TAbZipDecryptEngine.VerifyHeader: need a passphrase");
  InitKeys(aPassphrase);
  uint8_t last = 0;
  for (uint8_t b : aHeader) last = DecodeUnchecked(b);
  // Only the last header byte is a check; a wrong password passes about once in 256 tries and
  // is then caught by the decoder or the CRC-32.
  FReady = last == static_cast<uint8_t>(static_cast<uint32_t>(aCheckValue) >> 24);
  return FReady;
}

uint8_t TAbZipDecryptEngine::Decode(uint8_t aCh) {
  if (!FReady) Misuse("TAbZipDecryptEngine.Decode: must successfully call VerifyHeader first");
  return DecodeUnchecked(aCh);
}

void TAbZipDecryptEngine::DecodeBuffer(void* aBuffer, int32_t aCount) {
  if (!FReady) Misuse("TAbZipDecryptEngine.Decode: must successfully call VerifyHeader first");
  auto* p = static_cast<uint8_t*>(aBuffer);
  // Keys in locals so the loop runs in registers.
  uint32_t k0 = FState[0], k1 = FState[1], k2 = FState[2];
  for (int32_t i = 0; i < aCount; ++i) {
    const uint32_t t = (k2 & 0xFFFF) | 2;
    const uint8_t plain = static_cast<uint8_t>(p[i] ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8));
    p[i] = plain;
    k0 = UpdateCrc32Byte(plain, k0);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = UpdateCrc32Byte(static_cast<uint8_t>(k1 >> 24), k2);
  }
  FState = {k0, k1, k2};
}

TAbDfDecryptStream::TAbDfDecryptStream(TStream* aStream, int32_t aCheckValue,
                                       const AnsiString& aPassphrase)
    : FCheckValue(aCheckValue),
      FEngine(std::make_unique<TAbZipDecryptEngine>()),
      FPassphrase(aPassphrase),
      FStream(aStream) {}

TAbDfDecryptStream::~TAbDfDecryptStream() = default;

void TAbDfDecryptStream::SetOwnsStream(std::unique_ptr<TStream> aStream) {
  if (aStream.get() != FStream) Misuse("TAbDfDecryptStream.SetOwnsStream: not the source stream");
  FOwnedStream = std::move(aStream);
}

bool TAbDfDecryptStream::IsValid() {
  TAbZipEncryptHeader header{};
  FStream->ReadBuffer(header.data(), static_cast<int32_t>(header.size()));
  FReady = FEngine->VerifyHeader(header, FPassphrase, FCheckValue);
  if (!FReady) FStream->Seek(-static_cast<int64_t>(header.size()), soCurrent);
  return FReady;
}

int32_t TAbDfDecryptStream::Read(void* aBuffer, int32_t aCount) {
  if (!FReady) Misuse("TAbDfDecryptStream.Read: the stream header has not been verified");
  const int32_t n = FStream->Read(aBuffer, aCount);
  if (n > 0) FEngine->DecodeBuffer(aBuffer, n);
  return n;
}

int32_t TAbDfDecryptStream::Write(const void*, int32_t) {
  Misuse("TAbDfDecryptStream.Write: the stream is read-only");
}

int64_t TAbDfDecryptStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  return FStream->Seek(aOffset, aOrigin);
}
