// The primitives WinZip AES takes from the system's crypto library: PBKDF2-HMAC-SHA1, AES on
// whole 16-byte blocks (the counter mode is made by its caller) and HMAC-SHA1. libcrypto on
// Linux (AbAesCrypto.cpp), CNG's bcrypt.dll on Windows (AbAesCryptoWin.cpp). Failures of the
// library raise EAbZipInvalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Classes.h"

/// One entry's cipher and authentication code.
class TAbAesCrypto {
public:
  static constexpr size_t CodeBytes = 20;  ///< an HMAC-SHA1

  TAbAesCrypto();
  ~TAbAesCrypto();
  TAbAesCrypto(const TAbAesCrypto&) = delete;
  TAbAesCrypto& operator=(const TAbAesCrypto&) = delete;

  /// PBKDF2-HMAC-SHA1 of Password over Salt in Iterations rounds: Size bytes into Out.
  static void DeriveKeys(const AnsiString& Password, const std::vector<uint8_t>& Salt, int Iterations, uint8_t* Out,
                         size_t Size);
  /// Zeroes Size bytes at P so that the compiler keeps the stores.
  static void Wipe(void* P, size_t Size);

  /// Keys the cipher with AesKey and the code with MacKey, KeyBytes (16, 24 or 32) each, anew.
  void Start(const uint8_t* AesKey, const uint8_t* MacKey, int KeyBytes);
  bool Started() const;
  /// AES of Size bytes, whole blocks, from In into Out.
  void Encrypt(const uint8_t* In, uint8_t* Out, size_t Size);
  /// Adds Size bytes to the code.
  void MacUpdate(const uint8_t* Data, size_t Size);
  /// The code of everything added.
  void MacFinal(uint8_t (&Code)[CodeBytes]);

private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};
