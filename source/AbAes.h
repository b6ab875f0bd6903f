// WinZip AES encryption of ZIP entries (method 99): the AES extra field, the keys derived from
// the password (PBKDF2-HMAC-SHA1), the password verifier, AES in counter mode and the HMAC-SHA1
// authentication code after the data. AES, the key derivation and the code come from the
// system's crypto library (AbAesCrypto.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AbExcept.h"
#include "Classes.h"

class TAbZipItem;

/// What the extra field 0x9901 says of an AES entry.
struct TAbZipAesInfo {
  int VendorVersion = 0;  ///< 1 (AE-1: the CRC is kept) or 2 (AE-2: no CRC)
  int Strength = 0;       ///< 1, 2, 3: 128, 192, 256-bit keys
  uint16_t Method = 0;    ///< the method the data was compressed with
  int KeyBytes() const { return 8 + 8 * Strength; }
  int SaltBytes() const { return 4 + 4 * Strength; }
};

/// The entry's AES extra field; false when it has none or it is malformed.
bool AbZipAesInfoOf(const TAbZipItem& Item, TAbZipAesInfo& Info);

/// The entry's data failed its authentication code: damaged, or decrypted with the wrong key.
class EAbZipAesAuthentication : public EAbZipException {
public:
  EAbZipAesAuthentication();
};

/// Decrypts an AES entry's stored data (salt, verifier, data, authentication code) as it is read.
class TAbAesDecryptStream : public TStream {
public:
  /// Reads the salt and the verifier from Source, which holds exactly StoredSize bytes of the
  /// entry; EAbZipInvalid when they cannot be there.
  TAbAesDecryptStream(std::unique_ptr<TStream> Source, int64_t StoredSize, const TAbZipAesInfo& Info);
  ~TAbAesDecryptStream() override;

  /// Derives the keys from Password; false when its verifier is not the stored one.
  bool SetPassword(const AnsiString& Password);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  /// Reads what the decoder left of the data and checks the authentication code;
  /// EAbZipAesAuthentication when it differs.
  void Finish();

private:
  struct TState;
  std::unique_ptr<TStream> FSource;
  std::unique_ptr<TState> FState;
  TAbZipAesInfo FInfo;
  std::vector<uint8_t> FSalt;
  uint8_t FVerifier[2] = {};
  int64_t FDataLeft = 0;
  int64_t FRead = 0;  ///< data bytes decrypted
  int64_t FDone = 0;  ///< the position a reader last set
};
