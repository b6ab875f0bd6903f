// Shared helpers of the test suites: scratch folders, running the peer tools that make fixtures,
// and reading and writing whole files.
#pragma once

#include <cstdint>
#include <memory>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

namespace testsupport {

/// A fresh folder under the system temp path, removed with everything in it on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The folder, UTF-8, without a trailing slash.
  const std::string& Path() const { return FPath; }
  /// Path()/Rel.
  std::string operator/(const std::string& Rel) const { return FPath + "/" + Rel; }
  UnicodeString UPath() const { return UTF8ToUnicode(FPath); }
  UnicodeString U(const std::string& Rel) const { return UTF8ToUnicode(FPath + "/" + Rel); }

private:
  std::string FPath;
};

struct ToolResult {
  int Status = -1;  ///< exit status, or -1 when the command could not run
  std::string Output;  ///< stdout and stderr together
};

/// Runs a shell command (through /bin/sh -c), optionally in folder Cwd.
ToolResult Run(const std::string& Command, const std::string& Cwd = {});
/// Runs a command that must succeed; fails the current test (ADD_FAILURE) otherwise.
std::string RunOk(const std::string& Command, const std::string& Cwd = {});
/// Single-quotes S for the shell.
std::string Quote(const std::string& S);
/// Whether a program is on PATH.
bool HaveTool(const std::string& Name);
/// zip draws each encryption header at random, and about one header in 256 lets a wrong password
/// pass the check byte. Runs Make (a shell command that writes the ZIP archive Zip) again until
/// Python's zipfile refuses every password of Wrong on every encrypted entry of Zip.
void MakeUntilWrongRefused(const std::string& Make, const std::string& Zip, const std::vector<std::string>& Wrong,
                           const std::string& Cwd = {});

std::vector<uint8_t> ReadFileBytes(const std::string& Path);
std::string ReadFileString(const std::string& Path);
void WriteFileBytes(const std::string& Path, const void* Data, size_t Size);
void WriteFileString(const std::string& Path, const std::string& Data);
/// Creates the folders of Path (like mkdir -p).
void MakeDirs(const std::string& Path);

/// Deterministic pseudo-random bytes.
std::vector<uint8_t> RandomBytes(size_t Size, uint32_t Seed);

/// In deflated by zlib: raw deflate with WindowBits -15, zlib's or gzip's framing with the
/// others deflateInit2 takes. Strategy 0 is Z_DEFAULT_STRATEGY.
std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& In, int Level, int Strategy = 0, int WindowBits = -15,
                                 int MemLevel = 8);
/// Deterministic compressible text.
std::string SampleText(size_t Size, uint32_t Seed = 1);

/// Bytes from a hex string ("50 4b 03 04" or "504b0304").
std::vector<uint8_t> FromHex(const std::string& Hex);

/// sha256 hex digest of a file, through sha256sum.
std::string Sha256OfFile(const std::string& Path);

/// Every regular file below Root, as relative paths, sorted.
std::vector<std::string> ListFiles(const std::string& Root);

/// Descriptors of this process open on files that lie in Dir but have no name there (made
/// unnamed, or removed while open), such as a swap file in use.
std::vector<int> NamelessOpenFilesIn(const std::string& Dir);

/// One entry of a ZIP file as stored: its central-directory facts and its compressed bytes.
struct RawZipEntry {
  std::string Name;
  uint16_t Method = 0;
  uint16_t Flags = 0;
  uint32_t Crc = 0;
  int64_t Size = 0;
  std::vector<uint8_t> Data;  ///< the compressed bytes, as stored
};
/// The entries of a (well-formed, non-Zip64) ZIP file, read through its central directory and
/// local headers, so that a decoder can be fed an entry's data directly.
std::vector<RawZipEntry> RawZipEntries(const std::vector<uint8_t>& Zip);

/// A memory stream holding a copy of the bytes, positioned at 0.
std::unique_ptr<TMemoryStream> MemoryStreamOf(const void* Data, size_t Size);

/// Sets the process time zone for one scope and restores it afterwards.
class ZoneScope {
public:
  explicit ZoneScope(const char* Tz) {
    const char* old = getenv("TZ");
    FHad = old != nullptr;
    if (old) FOld = old;
    setenv("TZ", Tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (FHad)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

private:
  bool FHad = false;
  std::string FOld;
};

/// The shared conformance corpus, or "" when it is not present.
std::string CorpusDir();

}  // namespace testsupport
