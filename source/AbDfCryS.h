// Traditional PKWARE ZIP decryption (APPNOTE section 6.1): the three-key stream cipher, the
// check of the 12-byte encryption header, and a read stream that decrypts an entry's data on the
// way to its decoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "Classes.h"

/// The 12 bytes that precede an encrypted entry's compressed data.
using TAbZipEncryptHeader = std::array<uint8_t, 12>;

/// Key schedule and byte decryption of the traditional cipher.
class TAbZipDecryptEngine {
public:
  TAbZipDecryptEngine() = default;

  /// Initialises the keys from aPassphrase, decrypts a copy of the header and accepts the
  /// password when its last byte equals the high byte of aCheckValue.
  bool VerifyHeader(const TAbZipEncryptHeader& aHeader, const AnsiString& aPassphrase,
                    int32_t aCheckValue);
  /// Decrypts one byte and advances the keys.
  uint8_t Decode(uint8_t aCh);
  /// Decrypts aCount bytes in place.
  void DecodeBuffer(void* aBuffer, int32_t aCount);
  /// Keys 0x12345678, 0x23456789, 0x34567890, then advanced over every password byte.
  void InitKeys(const AnsiString& aPassphrase);

  bool GetReady() const { return FReady; }
  /// The three key registers, for tests.
  const std::array<uint32_t, 3>& GetState() const { return FState; }

private:
  void UpdateKeys(uint8_t aPlain);
  uint8_t DecodeUnchecked(uint8_t aCh);

  bool FReady = false;
  std::array<uint32_t, 3> FState{0x12345678u, 0x23456789u, 0x34567890u};
};

/// Decrypts an entry's bytes as they are read from FStream. IsValid must succeed before Read.
class TAbDfDecryptStream : public TStream {
public:
  TAbDfDecryptStream(TStream* aStream, int32_t aCheckValue, const AnsiString& aPassphrase);
  ~TAbDfDecryptStream() override;

  /// Reads and checks the 12-byte header (EReadError when fewer are there). On a wrong password
  /// the source is moved back 12 bytes, so that another attempt can read the header again.
  bool IsValid();

  int32_t Read(void* aBuffer, int32_t aCount) override;
  /// Always fails: the stream is read-only.
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  /// Passed to the source unchanged; the keys are not rewound, so only position queries are
  /// meaningful.
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;

  /// Whether the source is freed with this stream.
  bool GetOwnsStream() const { return FOwnedStream != nullptr; }
  /// Hands the source (the stream given to the constructor) to this stream, to be freed with it.
  void SetOwnsStream(std::unique_ptr<TStream> aStream);

private:
  int32_t FCheckValue;
  std::unique_ptr<TAbZipDecryptEngine> FEngine;
  std::unique_ptr<TStream> FOwnedStream;  // holds FStream once ownership was handed over
  AnsiString FPassphrase;
  bool FReady = false;
  TStream* FStream;  // the encrypted source
};
