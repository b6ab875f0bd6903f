// Shared pieces of the deflate decoder: the options object its callers fill, the optional
// decoder log, the two checksum updates of the output window, and the precondition check that
// the decoder's classes use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "AbExcept.h"
#include "Classes.h"
#include "SysUtils.h"

/// Read-progress receiver of the decoder: percent of the compressed size consumed.
using TAbProgressStep = std::function<void(int32_t aPercentDone)>;

// Bits of TAbDeflateHelper::Options. The low four bits belong to the writing side.
constexpr int32_t AbDfDefaultOptions = 0x0F;
/// Deflate64: 64 KiB history, length symbol 285 with 16 extra bits, distance symbols 30 and 31.
constexpr int32_t AbDfUseDeflate64 = 0x10;
/// Adler-32 instead of CRC-32.
constexpr int32_t AbDfUseAdler32 = 0x20;
/// Decode and checksum without writing anything.
constexpr int32_t AbDfTestOnly = 0x40000000;

/// A broken precondition of the decoder's classes (a programming error, never bad input).
class EAbDfAssertionFailed : public Exception {
  using Exception::Exception;
};
[[noreturn]] void AbDfAssertFail(const char* aMsg);
inline void AbDfAssert(bool aCondition, const char* aMsg) {
  if (!aCondition) AbDfAssertFail(aMsg);
}

/// Options of one Inflate call and, after it, the sizes it saw.
class TAbDeflateHelper {
public:
  TAbDeflateHelper() = default;

  /// Copies every setting; the two result sizes are left alone.
  void Assign(const TAbDeflateHelper& aHelper);

  // Writing side only; kept so a helper can be handed between both sides unchanged.
  int32_t GetAmpleLength() const { return FAmpleLength; }
  void SetAmpleLength(int32_t Value) { FAmpleLength = Value; }
  int32_t GetChainLength() const { return FChainLength; }
  void SetChainLength(int32_t Value) { FChainLength = Value; }
  int32_t GetMaxLazyLength() const { return FMaxLazy; }
  void SetMaxLazyLength(int32_t Value) { FMaxLazy = Value; }
  int32_t GetWindowSize() const { return FWindowSize; }
  void SetWindowSize(int32_t Value) { FWindowSize = Value; }
  char GetPKZipOption() const { return FZipOption; }
  void SetPKZipOption(char Value) { FZipOption = Value; }

  /// When not empty, the decoder writes a short log to this file (replacing it).
  const UnicodeString& GetLogFile() const { return FLogFile; }
  void SetLogFile(const UnicodeString& Value) { FLogFile = Value; }
  const TAbProgressStep& GetOnProgressStep() const { return FOnProgressStep; }
  void SetOnProgressStep(TAbProgressStep Value) { FOnProgressStep = std::move(Value); }
  int32_t GetOptions() const { return FOptions; }
  void SetOptions(int32_t Value) { FOptions = Value; }
  /// Stop after this many output bytes (0: no limit).
  int64_t GetPartialSize() const { return FPartSize; }
  void SetPartialSize(int64_t Value) { FPartSize = Value; }
  /// Compressed size that counts as 100 % for progress; -1 takes the source's size.
  int64_t GetStreamSize() const { return FStreamSize; }
  void SetStreamSize(int64_t Value) { FStreamSize = Value; }
  /// Results of the last Inflate: compressed bytes consumed and decoded bytes produced.
  int64_t GetCompressedSize() const { return FSizeCompressed; }
  void SetCompressedSize(int64_t Value) { FSizeCompressed = Value; }
  int64_t GetNormalSize() const { return FSizeNormal; }
  void SetNormalSize(int64_t Value) { FSizeNormal = Value; }

private:
  int32_t FAmpleLength = 8;
  int32_t FChainLength = 32;
  UnicodeString FLogFile;
  int32_t FMaxLazy = 16;
  TAbProgressStep FOnProgressStep;
  int32_t FOptions = AbDfDefaultOptions;
  int64_t FPartSize = 0;
  int64_t FSizeCompressed = 0;
  int64_t FSizeNormal = 0;
  int64_t FStreamSize = 0;
  int32_t FWindowSize = 32768;
  char FZipOption = 'n';
};

enum TAbLineDelimiter : uint8_t { ldCRLF, ldLF };

/// A write-only, buffered text log over a file it creates (replacing one of that name).
/// Text is written as UTF-8.
class TAbLogger : public TStream {
public:
  explicit TAbLogger(const UnicodeString& aLogName);
  ~TAbLogger() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// Only the current position or the end may be asked for.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  void WriteLine(const UnicodeString& S);
  void WriteStr(const UnicodeString& S);
  /// Writes out what is buffered; errors of the file pass through.
  void Flush();

  TAbLineDelimiter GetLineDelimiter() const { return FLineDelimiter; }
  void SetLineDelimiter(TAbLineDelimiter Value) { FLineDelimiter = Value; }

private:
  static constexpr int32_t BufferSize = 4096;
  std::unique_ptr<TFileStream> FStream;
  std::unique_ptr<uint8_t[]> FBuffer;
  int32_t FBufPos = 0;
  int64_t FWritten = 0;
  TAbLineDelimiter FLineDelimiter = ldCRLF;
};

/// Advances a raw CRC-32 state (start 0xFFFFFFFF, report NOT state) over a block.
void UpdateCrc32Buffer(uint32_t& aCRC, const void* aBuffer, int64_t aCount);
/// Advances an Adler-32 state (start 1, report the state) over a block (RFC 1950).
void UpdateAdler32Buffer(uint32_t& aAdler, const void* aBuffer, int64_t aCount);
