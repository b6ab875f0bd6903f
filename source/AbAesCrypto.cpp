// WinZip AES's primitives from libcrypto.
#include "AbAesCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "AbExcept.h"

struct TAbAesCrypto::TImpl {
  EVP_CIPHER_CTX* Cipher = nullptr;
  EVP_MAC* Mac = nullptr;
  EVP_MAC_CTX* MacCtx = nullptr;
  // Runs both before a new Start and at destruction. The OpenSSL free functions accept null, and
  // resetting the pointers prevents a second free.
  void Clear() {
    EVP_CIPHER_CTX_free(Cipher);
    EVP_MAC_CTX_free(MacCtx);
    EVP_MAC_free(Mac);
    Cipher = nullptr;
    MacCtx = nullptr;
    Mac = nullptr;
  }
  ~TImpl() { Clear(); }
};

TAbAesCrypto::TAbAesCrypto() : F(std::make_unique<TImpl>()) {}
// Defined here, where TImpl is complete, because unique_ptr needs the full type to delete it.
TAbAesCrypto::~TAbAesCrypto() = default;

void TAbAesCrypto::DeriveKeys(const AnsiString& Password, const std::vector<uint8_t>& Salt, int Iterations,
                              uint8_t* Out, size_t Size) {
  if (PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()), Salt.data(), static_cast<int>(Salt.size()),
                        Iterations, EVP_sha1(), static_cast<int>(Size), Out) != 1)
    throw EAbZipInvalid();
}

void TAbAesCrypto::Wipe(void* P, size_t Size) { OPENSSL_cleanse(P, Size); }

void TAbAesCrypto::Start(const uint8_t* AesKey, const uint8_t* MacKey, int KeyBytes) {
  TImpl& s = *F;
  s.Clear();
  s.Cipher = EVP_CIPHER_CTX_new();
  // Any size other than 16 or 24 selects AES-256, which reads 32 bytes from AesKey.
  const EVP_CIPHER* aes = KeyBytes == 16 ? EVP_aes_128_ecb() : KeyBytes == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  if (!s.Cipher || EVP_EncryptInit_ex(s.Cipher, aes, nullptr, AesKey, nullptr) != 1) throw EAbZipInvalid();
  // ECB without padding maps each 16-byte block to exactly one output block, which is what counter
  // blocks need.
  EVP_CIPHER_CTX_set_padding(s.Cipher, 0);
  s.Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  s.MacCtx = s.Mac ? EVP_MAC_CTX_new(s.Mac) : nullptr;
  // The parameter constructor takes a non-const char pointer, hence a local array; length 0 tells
  // it to measure the string. The array has to live until EVP_MAC_init has read it.
  char sha1[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0), OSSL_PARAM_END};
  if (!s.MacCtx || EVP_MAC_init(s.MacCtx, MacKey, static_cast<size_t>(KeyBytes), params) != 1) throw EAbZipInvalid();
}

// Start creates this context after the cipher is keyed, so a cipher that failed leaves it null.
bool TAbAesCrypto::Started() const { return F->MacCtx != nullptr; }

void TAbAesCrypto::Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) {
  int n = 0;
  // The length test catches a Size that is not a multiple of 16: of 20 bytes only 16 would come
  // out.
  if (EVP_EncryptUpdate(F->Cipher, Out, &n, In, static_cast<int>(Size)) != 1 || static_cast<size_t>(n) != Size)
    throw EAbZipInvalid();
}

void TAbAesCrypto::MacUpdate(const uint8_t* Data, size_t Size) {
  if (EVP_MAC_update(F->MacCtx, Data, Size) != 1) throw EAbZipInvalid();
}

void TAbAesCrypto::MacFinal(uint8_t (&Code)[CodeBytes]) {
  size_t len = 0;
  // Finalising ends the running code; another one needs a new Start.
  if (EVP_MAC_final(F->MacCtx, Code, &len, CodeBytes) != 1 || len != CodeBytes) throw EAbZipInvalid();
}
