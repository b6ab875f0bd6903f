/*
 * Decrypts the stored bytes of an AES-encrypted ZIP entry while they are read, and checks them
 * against the code stored after them. The constructor takes the salt and verifier off the source,
 * SetPassword derives the keys and starts the cipher, Read decrypts, and Finish drains the rest
 * and compares codes. That order matters: Read throws until a password was accepted, and Finish
 * needs the source to stand right after the data. TState carries the counter and the unused
 * keystream from one Read to the next, so reads of any size give the same bytes.
 */
#include "AbAes.h"

#include <algorithm>
#include <cstring>

#include "AbAesCrypto.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

namespace {

constexpr uint16_t AesExtraId = 0x9901;
constexpr int VerifierBytes = 2;
constexpr int CodeBytes = 10;  // the first 80 bits of the HMAC-SHA1
constexpr int KeyIterations = 1000;
constexpr size_t Blocks = 1024;  // keystream made 16 KiB at a time

}  // namespace

struct TAbAesDecryptStream::TState {
  TAbAesCrypto Crypto;
  uint8_t Counter[16] = {};
  std::vector<uint8_t> Counters, Stream;
  // Used equal to Stream.size() means that no keystream is left, which is also the state before
  // the first block.
  size_t Used = 0;  // of Stream
  // Keystream for the next Blocks blocks: AES of a 128-bit little-endian counter from 1.
  void Refill() {
    Counters.resize(Blocks * 16);
    for (size_t b = 0; b < Blocks; ++b) {
      // Adds one with carry, lowest byte first: the loop goes on only while a byte wraps to 0, so
      // FF 00 becomes 00 01. As the step comes before the copy, a zeroed counter yields 1 for the
      // first block.
      for (int j = 0; j < 16 && ++Counter[j] == 0; ++j) {
      }
      std::memcpy(Counters.data() + b * 16, Counter, 16);
    }
    Stream.resize(Counters.size());
    Crypto.Encrypt(Counters.data(), Stream.data(), Counters.size());
    Used = 0;
  }
};

EAbZipAesAuthentication::EAbZipAesAuthentication()
    : EAbZipException(U("authentication failed: the data is damaged (or the password is wrong)")) {}

// The seven bytes are version (2), the letters AE (2), strength (1) and method (2). Info is filled
// before the checks, so its values count only when the result is true.
bool AbZipAesInfoOf(const TAbZipItem& Item, TAbZipAesInfo& Info) {
  const uint8_t* d = nullptr;
  uint16_t size = 0;
  if (!Item.GetExtraField().Get(AesExtraId, d, size) || size < 7) return false;
  Info.VendorVersion = Le16(d);
  Info.Strength = d[4];
  Info.Method = Le16(d + 5);
  return d[2] == 'A' && d[3] == 'E' && (Info.VendorVersion == 1 || Info.VendorVersion == 2) && Info.Strength >= 1 &&
         Info.Strength <= 3;
}

TAbAesDecryptStream::TAbAesDecryptStream(std::unique_ptr<TStream> Source, int64_t StoredSize,
                                         const TAbZipAesInfo& Info)
    : FSource(std::move(Source)), FState(std::make_unique<TState>()), FInfo(Info) {
  // What remains after salt, verifier and code: strength 3 has a 16-byte salt, so 100 stored bytes
  // hold 100 - 16 - 2 - 10 = 72 bytes of data. A negative result is refused before anything is
  // read.
  FDataLeft = StoredSize - Info.SaltBytes() - VerifierBytes - CodeBytes;
  if (FDataLeft < 0) throw EAbZipInvalid();
  FSalt.resize(static_cast<size_t>(Info.SaltBytes()));
  FSource->ReadBuffer(FSalt.data(), static_cast<int32_t>(FSalt.size()));
  FSource->ReadBuffer(FVerifier, VerifierBytes);
}

TAbAesDecryptStream::~TAbAesDecryptStream() = default;

bool TAbAesDecryptStream::SetPassword(const AnsiString& Password) {
  const int keyBytes = FInfo.KeyBytes();
  // One derivation yields the AES key, the HMAC key and the verifier, in that order: 32 + 32 + 2 =
  // 66 bytes at strength 3.
  std::vector<uint8_t> keys(static_cast<size_t>(2 * keyBytes + VerifierBytes));
  // Clears the key bytes on each way out, exceptions included. Being declared after keys, it is
  // destroyed before the vector releases its memory.
  struct TWipe {
    std::vector<uint8_t>& K;
    ~TWipe() { TAbAesCrypto::Wipe(K.data(), K.size()); }
  } wipe{keys};
  TAbAesCrypto::DeriveKeys(Password, FSalt, KeyIterations, keys.data(), keys.size());
  // Two bytes let about one wrong password in 65536 through, so true does not prove the password
  // right; the code checked in Finish decides.
  if (std::memcmp(keys.data() + 2 * keyBytes, FVerifier, VerifierBytes) != 0) return false;
  TState& s = *FState;
  s.Crypto.Start(keys.data(), keys.data() + keyBytes, keyBytes);
  s.Used = s.Stream.size();
  return true;
}

int32_t TAbAesDecryptStream::Read(void* Buffer, int32_t Count) {
  TState& s = *FState;
  if (!s.Crypto.Started()) throw EAbZipInvalidPassword();
  // The cap keeps the authentication code, which follows the data in the source, from being
  // decrypted as data.
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(Count, FDataLeft));
  const int32_t got = want > 0 ? FSource->Read(Buffer, want) : 0;
  if (got <= 0) return 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  // The code is made over the stored (encrypted) bytes.
  s.Crypto.MacUpdate(p, static_cast<size_t>(got));
  // Uses up leftover keystream before making more. A first read of 20000 bytes takes 16384,
  // refills, takes 3616 and leaves Used at 3616.
  for (int32_t i = 0; i < got;) {
    if (s.Used == s.Stream.size()) s.Refill();
    const size_t n = std::min(static_cast<size_t>(got - i), s.Stream.size() - s.Used);
    for (size_t k = 0; k < n; ++k) p[i + static_cast<int32_t>(k)] ^= s.Stream[s.Used + k];
    s.Used += n;
    i += static_cast<int32_t>(n);
  }
  FDataLeft -= got;
  FRead += got;
  FDone = FRead;
  return got;
}

int32_t TAbAesDecryptStream::Write(const void*, int32_t) { throw EStreamError(U("the AES stream is read-only")); }

int64_t TAbAesDecryptStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // As with traditional encryption only the position is meaningful: a decoder hands back what it
  // read beyond its end, which is never read again.
  if (Origin == soEnd) throw EStreamError(U("the AES stream cannot seek"));
  // Only the reported position moves; the source and the keystream stay where they are, and the
  // next successful Read sets FDone back to FRead.
  FDone = Origin == soCurrent ? FDone + Offset : Offset;
  return FDone;
}

void TAbAesDecryptStream::Finish() {
  uint8_t rest[4096];
  // Draining goes through Read so that the skipped bytes still enter the HMAC; without them the
  // codes could not match.
  while (FDataLeft > 0)
    if (Read(rest, sizeof rest) <= 0) throw EReadError(U("Stream read error"));
  uint8_t stored[CodeBytes];
  FSource->ReadBuffer(stored, CodeBytes);
  uint8_t mac[TAbAesCrypto::CodeBytes];
  FState->Crypto.MacFinal(mac);
  // Constant time: how much of the code matched says nothing.
  uint8_t diff = 0;
  // Only the first 10 of the 20 computed bytes are stored in the entry, so only those are
  // compared.
  for (int i = 0; i < CodeBytes; ++i) diff |= static_cast<uint8_t>(mac[i] ^ stored[i]);
  if (diff != 0) throw EAbZipAesAuthentication();
}
