// WinZip AES's primitives from Windows' CNG (bcrypt.dll), in place of libcrypto.
#include "AbAesCrypto.h"

#include <windows.h>
#include <bcrypt.h>

#include "AbExcept.h"

namespace {

// NTSTATUS is signed: success and informational values are zero or more, warnings and errors are
// negative.
bool Ok(NTSTATUS S) { return S >= 0; }

/// An algorithm provider, closed with its owner.
struct TAlgorithm {
  BCRYPT_ALG_HANDLE H = nullptr;
  // When opening fails the constructor throws, so the destructor does not run and no unopened
  // handle is closed.
  TAlgorithm(const wchar_t* Id, ULONG Flags) {
    if (!Ok(BCryptOpenAlgorithmProvider(&H, Id, nullptr, Flags))) throw EAbZipInvalid();
  }
  ~TAlgorithm() { BCryptCloseAlgorithmProvider(H, 0); }
  // A copy would close the same handle a second time.
  TAlgorithm(const TAlgorithm&) = delete;
  TAlgorithm& operator=(const TAlgorithm&) = delete;
};

}  // namespace

struct TAbAesCrypto::TImpl {
  // The providers outlive the objects made from them: the destructor's body runs Clear on key and
  // hash first, and members are destroyed after it.
  std::unique_ptr<TAlgorithm> AesAlg, MacAlg;
  BCRYPT_KEY_HANDLE Key = nullptr;
  BCRYPT_HASH_HANDLE Mac = nullptr;
  // Leaves the providers open, so a later Start reuses them and replaces only the key and the
  // hash.
  void Clear() {
    if (Mac) BCryptDestroyHash(Mac);
    if (Key) BCryptDestroyKey(Key);
    Mac = nullptr;
    Key = nullptr;
  }
  ~TImpl() { Clear(); }
};

TAbAesCrypto::TAbAesCrypto() : F(std::make_unique<TImpl>()) {}
TAbAesCrypto::~TAbAesCrypto() = default;

void TAbAesCrypto::DeriveKeys(const AnsiString& Password, const std::vector<uint8_t>& Salt, int Iterations,
                              uint8_t* Out, size_t Size) {
  // The HMAC flag is needed because BCryptDeriveKeyPBKDF2 uses HMAC as its pseudo-random function;
  // a plain SHA-1 provider would not do.
  TAlgorithm hmac(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  // CNG declares its inputs as non-const pointers although it only reads them, hence the casts
  // here and below.
  auto* pw = reinterpret_cast<PUCHAR>(const_cast<char*>(Password.data()));
  if (!Ok(BCryptDeriveKeyPBKDF2(hmac.H, pw, static_cast<ULONG>(Password.size()), const_cast<PUCHAR>(Salt.data()),
                                static_cast<ULONG>(Salt.size()), static_cast<ULONGLONG>(Iterations), Out,
                                static_cast<ULONG>(Size), 0)))
    throw EAbZipInvalid();
}

void TAbAesCrypto::Wipe(void* P, size_t Size) { SecureZeroMemory(P, Size); }

void TAbAesCrypto::Start(const uint8_t* AesKey, const uint8_t* MacKey, int KeyBytes) {
  TImpl& s = *F;
  s.Clear();
  if (!s.AesAlg) {
    s.AesAlg = std::make_unique<TAlgorithm>(BCRYPT_AES_ALGORITHM, 0);
    // CNG's AES provider defaults to CBC chaining, which would mix the counter blocks with each
    // other. The property's size is given in bytes and includes the terminator, so sizeof fits.
    wchar_t ecb[] = BCRYPT_CHAIN_MODE_ECB;
    if (!Ok(BCryptSetProperty(s.AesAlg->H, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(ecb), sizeof ecb, 0)))
      throw EAbZipInvalid();
  }
  if (!s.MacAlg) s.MacAlg = std::make_unique<TAlgorithm>(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  // With no object buffer given, CNG allocates the memory itself and the Destroy calls in Clear
  // release it. The hash is created only after the key succeeded.
  if (!Ok(BCryptGenerateSymmetricKey(s.AesAlg->H, &s.Key, nullptr, 0, const_cast<PUCHAR>(AesKey),
                                     static_cast<ULONG>(KeyBytes), 0)) ||
      !Ok(BCryptCreateHash(s.MacAlg->H, &s.Mac, nullptr, 0, const_cast<PUCHAR>(MacKey), static_cast<ULONG>(KeyBytes),
                           0)))
    throw EAbZipInvalid();
}

// The hash handle is the last one Start makes, so a set handle means that the key exists too.
bool TAbAesCrypto::Started() const { return F->Mac != nullptr; }

void TAbAesCrypto::Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) {
  ULONG n = 0;
  // No padding flag and no IV are passed, so Size must be a multiple of 16 or the call fails.
  if (!Ok(BCryptEncrypt(F->Key, const_cast<PUCHAR>(In), static_cast<ULONG>(Size), nullptr, nullptr, 0, Out,
                        static_cast<ULONG>(Size), &n, 0)) ||
      n != Size)
    throw EAbZipInvalid();
}

void TAbAesCrypto::MacUpdate(const uint8_t* Data, size_t Size) {
  if (!Ok(BCryptHashData(F->Mac, const_cast<PUCHAR>(Data), static_cast<ULONG>(Size), 0))) throw EAbZipInvalid();
}

void TAbAesCrypto::MacFinal(uint8_t (&Code)[CodeBytes]) {
  // CNG wants the output length to equal the hash length, here 20. A finished hash takes no more
  // data until Start makes a new one.
  if (!Ok(BCryptFinishHash(F->Mac, Code, CodeBytes, 0))) throw EAbZipInvalid();
}
