/*
 * Gives test suites scratch folders, shell commands, whole-file access and repeatable test data.
 * Run is the base for commands: RunOk, HaveTool, MakeUntilWrongRefused and Sha256OfFile go through
 * it, with Quote protecting the names and passwords they put into the command text. On Windows,
 * Run hands the command to the host instead of a local shell. The file helpers and ListFiles pass
 * their UTF-8 names through PathOf. The functions keep no state between calls, and a TempDir owns
 * its folder until it is destroyed.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#ifdef _WIN32
#include "HostRunWin.h"
#endif

namespace fs = std::filesystem;

namespace testsupport {

namespace {
// The suites' paths are UTF-8; Windows' narrow file calls would read them in the ANSI code page.
fs::path PathOf(const std::string& P) {
#ifdef _WIN32
  return fs::path(std::u8string(P.begin(), P.end()));
#else
  return fs::path(P);
#endif
}
}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  // Under Wine, on drive Z: (the host's /): the host's tools that make the fixtures see the
  // same folder, and host-run maps its paths.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string("Z:") + (tmp && *tmp == '/' ? tmp : "/tmp") + "/rztest.XXXXXX";
#else
  std::string base = UnicodeToUTF8(SystemTempPath()) + "rztest.XXXXXX";
#endif
  // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer, and the
  // terminating zero has to be added by hand.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl.data();
}

TempDir::~TempDir() {
#ifdef _WIN32
  // The host removes what its tools made too: a dangling Linux link, which Wine shows as a name
  // that cannot be looked at, keeps the C++ library's removal going round forever.
  if (HostRun("chmod -R u+rwX " + Quote(FPath) + " 2>/dev/null; rm -rf " + Quote(FPath), {}).Status == 0) return;
#endif
  std::error_code ec;
  // Read-only folders left by extraction tests must not keep their contents alive.
  for (auto it = fs::recursive_directory_iterator(FPath, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the loop: one entry that cannot be changed must not stop the
    // walk. A folder gets its permissions before increment descends into it.
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e2);
#ifdef _WIN32
    // Nor read-only files: Windows refuses to remove them.
    else if (!it->is_symlink(e2))
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, e2);
#endif
  }
  // The walk visits only what lies below FPath, so the folder itself is opened up here. Errors
  // stay in ec because a destructor must not throw.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(FPath, ec);
}

// Within single quotes the shell takes every character literally except the quote itself, so that
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty S gives '', which is still one argument.
std::string Quote(const std::string& S) {
  std::string r = "'";
  for (char c : S) {
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

ToolResult Run(const std::string& Command, const std::string& Cwd) {
#ifdef _WIN32
  return HostRun(Command, Cwd);
#else
  ToolResult res;
  std::string cmd = Cwd.empty() ? Command : "cd " + Quote(Cwd) + " && " + Command;
  // The braces make 2>&1 cover the whole command list and not just its last command. Redirections
  // inside Command still win, which is how RunCli keeps the two streams apart.
  cmd = "{ " + cmd + " ; } 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return res;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) res.Output.append(buf.data(), n);
  int st = pclose(p);
  // pclose returns a wait status, not an exit code. A shell ended by a signal has no exit code and
  // gives -1.
  res.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
#endif
}

// ADD_FAILURE does not leave the test, so the caller goes on with whatever output there was.
std::string RunOk(const std::string& Command, const std::string& Cwd) {
  ToolResult r = Run(Command, Cwd);
  if (r.Status != 0) ADD_FAILURE() << "command failed (" << r.Status << "): " << Command << "\n" << r.Output;
  return r.Output;
}

bool HaveTool(const std::string& Name) { return Run("command -v " + Quote(Name) + " >/dev/null").Status == 0; }

void MakeUntilWrongRefused(const std::string& Make, const std::string& Zip, const std::vector<std::string>& Wrong,
                           const std::string& Cwd) {
  // The check byte by hand (Debian's zipfile refuses some joined split sets before it gets there):
  // the header's last byte decrypted, against the CRC's high byte, or the time's with a data
  // descriptor.
  std::string check = "import struct, sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "f = open(sys.argv[1], 'rb')\n"
                      "for i in z.infolist():\n"
                      "  if not i.flag_bits & 1: continue\n"
                      "  f.seek(i.header_offset)\n"
                      "  n, e = struct.unpack('<HH', f.read(30)[26:30])\n"
                      "  f.seek(i.header_offset + 30 + n + e)\n"
                      "  head = f.read(12)\n"
                      "  want = (i._raw_time >> 8) & 0xff if i.flag_bits & 8 else (i.CRC >> 24) & 0xff\n"
                      "  for pwd in sys.argv[2:]:\n"
                      "    if zipfile._ZipDecrypter(pwd.encode())(head)[11] == want: sys.exit(1)\n";
  std::string command = "python3 -c " + Quote(check) + " " + Quote(Zip);
  for (const std::string& w : Wrong) command += " " + Quote(w);
  // Each attempt has to draw new encryption headers, so Make must build the archive anew. With one
  // entry and one wrong password, about 255 of 256 attempts pass; more entries or passwords lower
  // that, and the limit keeps the loop finite.
  for (int attempt = 0; attempt < 50; ++attempt) {
    RunOk(Make, Cwd);
    if (Run(command, Cwd).Status == 0) return;
  }
  ADD_FAILURE() << "no archive refusing the wrong passwords: " << Make;
}

// A file that cannot be opened reads as empty, with no error, so a test that cares must check for
// the file itself.
std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  std::ifstream in(PathOf(Path), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadFileString(const std::string& Path) {
  std::ifstream in(PathOf(Path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& Path, const void* Data, size_t Size) {
  std::error_code ec;
  // The error is dropped because a bare file name has an empty parent, and there is then no folder
  // to make.
  fs::create_directories(PathOf(Path).parent_path(), ec);
  std::ofstream out(PathOf(Path), std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

void WriteFileString(const std::string& Path, const std::string& Data) { WriteFileBytes(Path, Data.data(), Data.size()); }

void MakeDirs(const std::string& Path) {
  if (Path.empty()) return;
  std::error_code ec;
  fs::create_directories(PathOf(Path), ec);
}

std::vector<uint8_t> RandomBytes(size_t Size, uint32_t Seed) {
  std::mt19937 gen(Seed);
  std::vector<uint8_t> v(Size);
  // The standard fixes mt19937's sequence for a seed, so the bytes are the same on each platform;
  // the low eight bits of each draw are used.
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& In, int Level, int Strategy, int WindowBits, int MemLevel) {
  // Zeroed allocator fields make zlib use its own default allocation.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Level, Z_DEFLATED, WindowBits, MemLevel, Strategy), Z_OK);
  // Sized from the worst case, because the single deflate call below must finish the stream
  // without being given more room.
  std::vector<uint8_t> out(deflateBound(&z, In.size()) + 64);
  z.next_in = const_cast<Bytef*>(In.data());
  z.avail_in = static_cast<uInt>(In.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string SampleText(size_t Size, uint32_t Seed) {
  static const char* words[] = {"archive", "entry", "deflate", "window", "header", "stream", "the",
                                "of", "and", "folder", "name", "block", "tree", "length", "distance"};
  std::mt19937 gen(Seed);
  std::string s;
  while (s.size() < Size) {
    // 15 is the number of words in the table and must change with it.
    s += words[gen() % 15];
    s += (gen() % 11 == 0) ? "\n" : " ";
  }
  // The loop may run past Size, so the last word or separator can be cut off.
  s.resize(Size);
  return s;
}

std::vector<uint8_t> FromHex(const std::string& Hex) {
  std::vector<uint8_t> v;
  // -1 means that the next digit is a high one. For "4b", hi becomes 4, then 4 * 16 + 11 gives
  // 0x4b. Other characters are skipped even between two digits, and an odd last digit is dropped.
  int hi = -1;
  for (char c : Hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = d;
    else {
      v.push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return v;
}

std::string Sha256OfFile(const std::string& Path) {
  ToolResult r = Run("sha256sum " + Quote(Path));
  return r.Output.substr(0, std::min<size_t>(64, r.Output.size()));
}

std::vector<std::string> ListFiles(const std::string& Root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Links are listed as themselves, even dangling ones, and linked folders are not entered. A
  // missing Root gives an empty list.
  for (auto it = fs::recursive_directory_iterator(PathOf(Root), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_symlink() || it->is_regular_file()) {
      // Worked out from the text of the paths alone: resolving them would replace a link's name by
      // its target's.
      const std::u8string rel = it->path().lexically_relative(PathOf(Root)).generic_u8string();
      out.emplace_back(rel.begin(), rel.end());
    }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> NamelessOpenFilesIn(const std::string& Dir) {
  std::vector<int> out;
  std::error_code ec;
  // The kernel shows resolved paths in /proc/self/fd, so Dir must be resolved too or a linked temp
  // folder would never match.
  const std::string prefix = fs::canonical(Dir, ec).string() + "/";
  const std::string deleted = " (deleted)";
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    // The length test demands at least one character of name and keeps the subtraction below from
    // wrapping. For /tmp/a the prefix has 7 characters and the suffix 10, so "/tmp/a/x (deleted)"
    // with 18 just passes.
    if (lec || target.size() <= prefix.size() + deleted.size() || target.rfind(prefix, 0) != 0 ||
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) != 0)
      continue;
    // Directly in Dir: no further folder between the prefix and the name.
    if (target.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(std::stoi(it->path().filename().string()));
  }
  return out;
}

namespace {
uint32_t Le16(const std::vector<uint8_t>& B, size_t At) { return B[At] | (B[At + 1] << 8); }
// Bytes 50 4b 03 04 give 0x4b50 and 0x0403, together 0x04034b50. The caller must keep At + 3
// inside B, as nothing is checked here.
uint32_t Le32(const std::vector<uint8_t>& B, size_t At) { return Le16(B, At) | (Le16(B, At + 2) << 16); }
}  // namespace

std::vector<RawZipEntry> RawZipEntries(const std::vector<uint8_t>& Zip) {
  // The end record is 22 bytes long when there is no archive comment, so the search starts there
  // and moves back over a comment. The archive must contain the record, since only finding it ends
  // the loop.
  size_t eocd = Zip.size() - 22;
  while (Le32(Zip, eocd) != 0x06054b50) --eocd;
  const uint32_t count = Le16(Zip, eocd + 10);
  size_t cd = Le32(Zip, eocd + 16);
  std::vector<RawZipEntry> out;
  for (uint32_t i = 0; i < count; i++) {
    RawZipEntry e;
    e.Flags = static_cast<uint16_t>(Le16(Zip, cd + 8));
    e.Method = static_cast<uint16_t>(Le16(Zip, cd + 10));
    e.Crc = Le32(Zip, cd + 16);
    // Taken from the central directory because a local header may hold zeros when a data
    // descriptor follows the data.
    const uint32_t csize = Le32(Zip, cd + 20);
    e.Size = Le32(Zip, cd + 24);
    const uint32_t n = Le16(Zip, cd + 28), x = Le16(Zip, cd + 30), c = Le16(Zip, cd + 32);
    e.Name.assign(reinterpret_cast<const char*>(&Zip[cd + 46]), n);
    const size_t lh = Le32(Zip, cd + 42);
    // The local header's own name and extra lengths count here, as its extra field may differ from
    // the central one. With lh 0, a 5-byte name and 28 extra bytes, the data starts at 63.
    const size_t data = lh + 30 + Le16(Zip, lh + 26) + Le16(Zip, lh + 28);
    e.Data.assign(Zip.begin() + static_cast<std::ptrdiff_t>(data),
                  Zip.begin() + static_cast<std::ptrdiff_t>(data + csize));
    out.push_back(e);
    // A central record is 46 fixed bytes followed by name, extra field and comment.
    cd += 46 + n + x + c;
  }
  return out;
}

std::unique_ptr<TMemoryStream> MemoryStreamOf(const void* Data, size_t Size) {
  auto m = std::make_unique<TMemoryStream>();
  if (Size) m->WriteBuffer(Data, static_cast<int32_t>(Size));
  // Writing leaves the position at the end, where a reader would find nothing.
  m->SetPosition(0);
  return m;
}

std::string CorpusDir() {
  std::string d = RUZUDOZI_CORPUS_DIR;
  std::error_code ec;
  return fs::exists(d + "/manifest.json", ec) ? d : std::string();
}

}  // namespace testsupport
