// ruzudozi.exe on Windows: Unicode arguments through wmain, extraction, exit statuses, and
// standard streams that carry bytes unchanged for -c and -.
#include <gtest/gtest.h>

#include <windows.h>
#undef DeleteFile

#include <string>
#include <thread>

#include "AbZipTestBuilder.h"
#include "Classes.h"
#include "TestSupport.h"
#include "WinText.h"

using namespace testsupport;

namespace {

struct TResult {
  DWORD Status = 0;
  std::string Out;
};

// Runs the tool with Args, Input on its standard input; standard output is collected.
TResult Tool(const std::string& Args, const std::string& Input = {}) {
  const std::wstring exe = LongPathOf(std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi.exe");
  std::wstring line = L"\"" + exe + L"\" " + WideOfUtf8(Args);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW;
  CreatePipe(&inR, &inW, &sa, 0);
  CreatePipe(&outR, &outW, &sa, 0);
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  TResult r;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << Utf8OfWide(exe);
    return r;
  }
  CloseHandle(inR);
  CloseHandle(outW);
  std::thread feed([&] {
    DWORD put;
    if (!Input.empty()) WriteFile(inW, Input.data(), static_cast<DWORD>(Input.size()), &put, nullptr);
    CloseHandle(inW);
  });
  char buf[4096];
  DWORD got;
  while (ReadFile(outR, buf, sizeof buf, &got, nullptr) && got > 0) r.Out.append(buf, got);
  feed.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &r.Status);
  CloseHandle(outR);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return r;
}

zipbuild::Entry File(const std::string& Name, const std::string& Data) {
  zipbuild::Entry e;
  e.Name = Name;
  e.Data = Data;
  return e;
}

// A file's bytes by its UTF-8 name, through the wide API (the C runtime's narrow names are ANSI).
std::string ReadWide(const std::string& Path) {
  TMemoryStream m;
  m.LoadFromFile(UTF8ToUnicode(Path));
  return std::string(m.Data().begin(), m.Data().end());
}

// Bytes a text-mode stream would change: CR LF, a lone LF, Ctrl-Z, NUL.
const std::string Binary = std::string("a\r\nb\nc\x1a" "d\0e", 9);

TEST(CliWin, ExtractsIntoAUnicodeFolderNamedOnTheCommandLine) {
  TempDir d;
  WriteFileString(d / "t.zip", zipbuild::Build({File("sub/a.txt", "alpha"), File("\xC3\xA9t\xC3\xA9.bin", Binary)}));
  const std::string out = d / "\xE6\x97\xA5\xE6\x9C\xAC-\xC3\xA9";
  TResult r = Tool("-q -d \"" + out + "\" \"" + (d / "t.zip") + "\"");
  EXPECT_EQ(r.Status, 0u);
  EXPECT_EQ(ReadWide(out + "/sub/a.txt"), "alpha");
  EXPECT_EQ(ReadWide(out + "/\xC3\xA9t\xC3\xA9.bin"), Binary);
}

TEST(CliWin, StandardStreamsCarryBytesUnchanged) {
  TempDir d;
  const std::string zip = zipbuild::Build({File("b.bin", Binary)});
  WriteFileString(d / "t.zip", zip);
  TResult c = Tool("-c \"" + (d / "t.zip") + "\" b.bin");
  EXPECT_EQ(c.Status, 0u);
  EXPECT_EQ(c.Out, Binary);
  TResult in = Tool("-c - b.bin", zip);
  EXPECT_EQ(in.Status, 0u);
  EXPECT_EQ(in.Out, Binary) << "the archive read from standard input";
}

TEST(CliWin, FailuresHaveTheirStatus) {
  TempDir d;
  zipbuild::Entry bad = File("bad.txt", "damaged");
  bad.HaveCrc = true;
  bad.Crc = 0x12345678;
  WriteFileString(d / "t.zip", zipbuild::Build({bad, File("good.txt", "good")}));
  TResult r = Tool("-q -d \"" + (d / "out") + "\" \"" + (d / "t.zip") + "\"");
  EXPECT_EQ(r.Status, 1u) << "an entry failed";
  EXPECT_EQ(ReadFileString(d / "out/good.txt"), "good");
  WriteFileString(d / "junk.zip", "not an archive at all");
  EXPECT_EQ(Tool("-q -d \"" + (d / "out2") + "\" \"" + (d / "junk.zip") + "\"").Status, 2u);
  EXPECT_EQ(Tool("-q -d \"" + (d / "out2") + "\" \"" + (d / "missing.zip") + "\"").Status, 2u);
}

// WinZip AES through CNG: the corpus's AE-2 archives (no CRC: only the authentication code
// vouches for the data), right, wrong and damaged.
TEST(CliWin, AesEntriesDecryptThroughTheSystemsCrypto) {
  TempDir d;
  const std::string corpus = RUZUDOZI_CORPUS_DIR;
  const std::string sharp = corpus + "/zip/sharpcompress/Zip.none.encrypted.zip";
  const std::string libarchive = corpus + "/zip/libarchive/test_encrypted.zip";
  std::string first, second;
  for (int i = 0; i < 33; ++i) first += "First ";
  for (int i = 0; i < 28; ++i) second += "Second ";
  EXPECT_EQ(Tool("-q -p test -d \"" + (d / "s") + "\" \"" + sharp + "\"").Status, 0u);
  EXPECT_EQ(ReadWide(d / "s/first.txt"), first + "\n");
  EXPECT_EQ(ReadWide(d / "s/second.txt"), second + "\n");
  EXPECT_EQ(Tool("-q -p password -d \"" + (d / "l") + "\" \"" + libarchive + "\"").Status, 0u);
  EXPECT_EQ(ReadWide(d / "l/encrypted/file.txt"), "plaintext\n");

  EXPECT_EQ(Tool("-q -p wrong -d \"" + (d / "w") + "\" \"" + sharp + "\"").Status, 1u);
  EXPECT_FALSE(PathExists(UTF8ToUnicode(d / "w/first.txt")));
  std::string damaged = ReadWide(sharp);
  // Into the first entry's data, past its local header, its 16-byte salt and 2-byte verifier.
  const size_t header = damaged.find("PK\x03\x04");
  auto le16 = [&](size_t At) { return static_cast<size_t>(uint8_t(damaged[At]) | uint8_t(damaged[At + 1]) << 8); };
  damaged[header + 30 + le16(header + 26) + le16(header + 28) + 16 + 2 + 5] ^= 1;
  WriteFileString(d / "damaged.zip", damaged);
  EXPECT_EQ(Tool("-q -p test -d \"" + (d / "x") + "\" \"" + (d / "damaged.zip") + "\"").Status, 1u);
  EXPECT_FALSE(PathExists(UTF8ToUnicode(d / "x/first.txt"))) << "no file from data that fails its code";
  EXPECT_EQ(ReadWide(d / "x/second.txt"), second + "\n");
}

}  // namespace
