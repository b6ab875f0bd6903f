// The command-line tool as a process: extraction, listing, testing, masks, passwords,
// overwrite answers, forced types, exit statuses; the words of its messages and their counts;
// what it lets reach a terminal; its date column; and the confinement of its writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Landlock.h"
#include "CliExpect.h"
#include "CliRun.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }

ToolResult Cli(const std::string& Args, const std::string& Cwd = {}, const std::string& Env = {}) {
  return Run(Env + (Env.empty() ? "" : " ") + Quote(Tool()) + " " + Args + " </dev/null", Cwd);
}

struct CliFixture : ::testing::Test {
  TempDir Src, In, Out;
  void SetUp() override {
    WriteFileString(Src / "a.txt", "alpha\n");
    WriteFileString(Src / "dir/b.txt", SampleText(40000));
    WriteFileString(Src / "dir/c.log", "log\n");
    RunOk("chmod 755 " + Quote(Src / "a.txt"));
  }
};

// Writes ZIP files byte by byte where no tool makes the case: any method, any data, a wrong CRC,
// traditional encryption with a fixed header (so that a wrong password that passes the one-byte
// check can be searched for). Run as a prefix of the script of each case, in the archive's folder.
const char* const ZipKit = R"PY(
import struct, zlib, bz2, lzma, gzip, sys
def crc_step(c, b): return zlib.crc32(bytes([b]), c ^ 0xffffffff) ^ 0xffffffff
class Keys:
    def __init__(s, pw):
        s.k = [0x12345678, 0x23456789, 0x34567890]
        for b in pw: s.update(b)
    def update(s, b):
        k = s.k
        k[0] = crc_step(k[0], b)
        k[1] = ((k[1] + (k[0] & 0xff)) * 134775813 + 1) & 0xffffffff
        k[2] = crc_step(k[2], k[1] >> 24)
    def byte(s):
        t = (s.k[2] | 2) & 0xffff
        return ((t * (t ^ 1)) >> 8) & 0xff
def encrypt(pw, plain):
    k = Keys(pw); out = bytearray()
    for b in plain:
        out.append(b ^ k.byte()); k.update(b)
    return bytes(out)
def passes_check(pw, data, check):
    k = Keys(pw)
    for c in data[:12]:
        p = c ^ k.byte(); k.update(p)
    return p == check
def raw_deflate(b):
    c = zlib.compressobj(9, zlib.DEFLATED, -15); return c.compress(b) + c.flush()
def entry(name, content, method=0, data=None, pw=None, date=0x5721, time=0x6000):
    crc = zlib.crc32(content) & 0xffffffff
    flags = 0
    if data is None: data = raw_deflate(content) if method == 8 else content
    if pw is not None:
        data = encrypt(pw, bytes(range(1, 12)) + bytes([crc >> 24]) + data); flags |= 1
    n = name.encode('utf-8') if isinstance(name, str) else name
    if any(ch >= 0x80 for ch in n): flags |= 0x800
    return dict(name=n, method=method, data=data, crc=crc, usize=len(content), flags=flags, date=date, time=time)
def write_zip(path, entries):
    out = b''; cd = b''
    for e in entries:
        fixed = struct.pack('<HHHHHIII', 20, e['flags'], e['method'], e['time'], e['date'], e['crc'], len(e['data']), e['usize'])
        cd += struct.pack('<IH', 0x02014b50, 20) + fixed + struct.pack('<HHHHHII', len(e['name']), 0, 0, 0, 0, 0, len(out)) + e['name']
        out += struct.pack('<I', 0x04034b50) + fixed + struct.pack('<HH', len(e['name']), 0) + e['name'] + e['data']
    open(path, 'wb').write(out + cd + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(cd), len(out), 0))
def wrong_password(e, real):
    for i in range(100000):
        pw = b'w%d' % i
        if pw != real and passes_check(pw, e['data'], e['crc'] >> 24): return pw.decode()
def bad_crc(e):
    e['crc'] ^= 1; return e
TEXT = b'alpha beta gamma delta\n' * 400
)PY";

// Runs a ZipKit script in Dir; returns what it printed.
std::string MakeWithKit(const std::string& Dir, const std::string& Script) {
  WriteFileString(Dir + "/make.py", std::string(ZipKit) + Script + "\n");
  std::string out = RunOk("python3 make.py", Dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A character that would steer a terminal, or reorder what it shows, printed raw.
std::string RawSteering(const std::string& Output) {
  for (char16_t c : UTF8ToUnicode(Output))
    if ((c < 0x20 && c != u'\n' && c != u'\r') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C) {
      char buf[16];
      snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      return buf;
    }
  return {};
}


// The tool on a terminal of its own (a pseudo-terminal that is its controlling terminal and its
// standard input): each Await text seen on it is answered with its Reply, in order.
using TtyStep = testsupport::TtyAnswer;
ToolResult OnTerminal(const std::vector<std::string>& Args, const std::vector<TtyStep>& Steps) {
  return testsupport::RunOnTerminal(Args, Steps);
}

bool HaveLandlock() { return LandlockAbiVersion() > 0; }

}  // namespace

TEST_F(CliFixture, HelpAndUsage) {
  ToolResult h = Cli("-h");
  EXPECT_EQ(h.Status, 0);
  EXPECT_NE(h.Output.find("Usage: ruzudozi"), std::string::npos);
  EXPECT_EQ(Cli("").Status, 2);
  EXPECT_EQ(Cli("--type rar x.zip").Status, 2);
  // Bad options are named by the tool, escaped, never echoed raw by getopt.
  for (const char* bad : {"-x", "--no-such\x1b[2J", "--type", "-d"}) {
    SCOPED_TRACE(bad);
    ToolResult r = Cli("x.zip " + Quote(bad));
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(RawSteering(r.Output), "");
    EXPECT_NE(r.Output.find("Try 'ruzudozi -h'"), std::string::npos);
  }
}

TEST_F(CliFixture, ExtractsZipIntoFolderWithMasks) {
  RunOk("zip -qr " + Quote(In / "t.zip") + " .", Src.Path());
  ToolResult r = Cli("-q -d " + Quote(Out / "x") + " " + Quote(In / "t.zip"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFileString(Out / "x/dir/b.txt"), SampleText(40000));
  EXPECT_EQ(ReadFileString(Out / "x/a.txt"), "alpha\n");
  EXPECT_EQ(r.Output, "");

  r = Cli("-d " + Quote(Out / "m") + " " + Quote(In / "t.zip") + " '*.log'");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ListFiles(Out / "m"), std::vector<std::string>{"dir/c.log"});

  // Without -d: the current folder.
  r = Cli("-q " + Quote(In / "t.zip") + " a.txt", Out / "m");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFileString(Out / "m/a.txt"), "alpha\n");
}

TEST_F(CliFixture, ListsAndTests) {
  RunOk("zip -qr " + Quote(In / "t.zip") + " .", Src.Path());
  ToolResult l = Cli("-l " + Quote(In / "t.zip"));
  EXPECT_EQ(l.Status, 0);
  EXPECT_NE(l.Output.find("40000"), std::string::npos) << l.Output;
  EXPECT_NE(l.Output.find("dir/b.txt"), std::string::npos);
  EXPECT_NE(l.Output.find("Deflated"), std::string::npos);
  ToolResult t = Cli("-t " + Quote(In / "t.zip"));
  EXPECT_EQ(t.Status, 0) << t.Output;
  EXPECT_NE(t.Output.find("No errors detected"), std::string::npos);
  EXPECT_TRUE(ListFiles(Out.Path()).empty());
  // Listing and testing need no target folder.
  EXPECT_EQ(Cli("-t -d " + Quote(Out / "none") + " " + Quote(In / "t.zip")).Status, 0);
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Out / "none")));

  RunOk("tar -cf " + Quote(In / "t.tar") + " .", Src.Path());
  l = Cli("-l " + Quote(In / "t.tar"));
  EXPECT_EQ(l.Status, 0) << l.Output;
  EXPECT_NE(l.Output.find("dir/b.txt"), std::string::npos);
  EXPECT_EQ(Cli("-t " + Quote(In / "t.tar")).Status, 0);
}

// The listing's columns, byte for byte: scripts cut them by position.
TEST_F(CliFixture, ListingLayoutIsFixed) {
  TempDir in;
  MakeWithKit(in.Path(),
              "write_zip('t.zip', [entry('a.txt', b'hello'), entry('dir/b', b'', method=8, data=b'\\x03\\x00'),"
              " entry('odd', b'x', method=77), entry('undated', b'', date=0, time=0), entry('big', b'')])");
  // The widest 32-bit size (ten digits) in the last central record.
  std::string zip = ReadFileString(in / "t.zip");
  const size_t usize = zip.rfind("big") - 46 + 24;  // 46-byte fixed part, the size at 24
  zip.replace(usize, 4, "\xFF\xFF\xFF\xFF");
  WriteFileString(in / "t.zip", zip);
  ToolResult l = Cli("-l " + Quote(in / "t.zip"), {}, "TZ=UTC0");
  EXPECT_EQ(l.Status, 0);
  EXPECT_EQ(l.Output,
            "      Length       Packed Date     Time    Method    Name\n"
            "------------ ------------ ---------------- --------- ----\n"
            "           5            5 2023-09-01 12:00 Stored    a.txt\n"
            "           0            2 2023-09-01 12:00 Deflated  dir/b\n"
            "           1            1 2023-09-01 12:00 Unknown   odd\n"
            "           0            0 ---------------- Stored    undated\n"
            "  4294967295            0 2023-09-01 12:00 Stored    big\n"
            "------------ ------------                            ----\n"
            "  4294967301            8                            5 entries\n");
}

TEST_F(CliFixture, FailuresAndExitStatuses) {
  EXPECT_EQ(Cli(Quote(In / "missing.zip")).Status, 2);
  WriteFileString(In / "junk.zip", std::string(500, 'x'));
  ToolResult j = Cli("-d " + Quote(Out.Path()) + " " + Quote(In / "junk.zip"));
  EXPECT_EQ(j.Status, 2);
  EXPECT_NE(j.Output.find("ruzudozi:"), std::string::npos);

  MakeUntilWrongRefused("rm -f " + Quote(In / "p.zip") + "; zip -q -P right " + Quote(In / "p.zip") + " a.txt",
                        In / "p.zip", {"wrong"}, Src.Path());
  ToolResult w = Cli("-q -p wrong -d " + Quote(Out / "w") + " " + Quote(In / "p.zip"));
  EXPECT_EQ(w.Status, 1);
  EXPECT_NE(w.Output.find("a.txt: wrong password"), std::string::npos) << w.Output;
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Out / "w/a.txt")));

  ToolResult ok = Cli("-q -p right -d " + Quote(Out / "r") + " " + Quote(In / "p.zip"));
  EXPECT_EQ(ok.Status, 0) << ok.Output;
  EXPECT_EQ(ReadFileString(Out / "r/a.txt"), "alpha\n");
}

// A file that is no archive at all makes no target folder, as with unzip and 7-Zip; nor does a
// missing one. Whether a file may be an archive is judged before confinement by signatures and
// headers alone.
TEST_F(CliFixture, NoTargetFolderForWhatIsNoArchive) {
  WriteFileString(In / "notes.txt", "just text\n");
  WriteFileString(In / "junk.zip", std::string(500, 'x'));
  WriteFileString(In / "text.gz", "not gzip data\n");
  RunOk("zip -q " + Quote(In / "whole.zip") + " a.txt && head -c 100 " + Quote(In / "whole.zip") + " > " +
            Quote(In / "cut.zip"),
        Src.Path());
  struct Row {
    const char* Name;
    std::string Args, Input;
  } rows[] = {
      {"text", Quote(In / "notes.txt"), "</dev/null"},
      {"junk named .zip", Quote(In / "junk.zip"), "</dev/null"},
      {"text named .gz", Quote(In / "text.gz"), "</dev/null"},
      {"ZIP cut before its directory", Quote(In / "cut.zip"), "</dev/null"},
      {"text on standard input", "-", "cat " + Quote(In / "notes.txt") + " |"},
      {"missing", Quote(In / "missing.zip"), "</dev/null"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    const CliOutcome c = RunCli("-d " + Quote(Out / "new/t") + " " + r.Args, r.Input);
    EXPECT_EQ(c.Status, 2) << c.Err;
    EXPECT_FALSE(PathExists(UTF8ToUnicode(Out / "new"))) << c.Err;
  }
  const CliOutcome ok = RunCli("-q -d " + Quote(Out / "new/t") + " " + Quote(In / "whole.zip"));
  EXPECT_EQ(ok.Status, 0) << ok.Err;
  EXPECT_EQ(ReadFileString(Out / "new/t/a.txt"), "alpha\n");
}

// A gzip header CRC (FHCRC) that does not match fails as gzip fails it, on one thread and on
// several, read from a file or a pipe: the plain gzip's entry fails (status 1), the gzipped tar
// fails as a whole (status 2), and nothing is left of either. The right CRC extracts.
TEST_F(CliFixture, GzipHeaderCrcIsChecked) {
  RunOk("python3 " + Quote(std::string(RUZUDOZI_SOURCE_DIR) + "/tests/fixtures/gzip/header_crc.py"), In.Path());
  struct Row {
    const char* File;
    int Status;
    const char* Gives;  // the file it gives, null for none
  } rows[] = {
      {"hcrc_good.gz", 0, "a.txt"}, {"hcrc_good.tar.gz", 0, "t.txt"}, {"hcrc_second_good.gz", 0, "a.txt"},
      {"hcrc_bad.gz", 1, nullptr},  {"hcrc_bad.tar.gz", 2, nullptr},  {"hcrc_second_bad.gz", 1, nullptr},
  };
  for (const char* threads : {"-j 1", "-j 4"})
    for (const bool piped : {false, true})
      for (const Row& r : rows) {
        // Piped, a plain gzip has no name of its own; only the tars are read that way.
        if (piped && !std::string(r.File).ends_with(".tar.gz")) continue;
        SCOPED_TRACE(std::string(r.File) + " " + threads + (piped ? " piped" : ""));
        TempDir out;
        const std::string archive = piped ? "-" : Quote(In / r.File);
        const CliOutcome c = RunCli(std::string(threads) + " -q -d " + Quote(out.Path()) + " " + archive,
                                    piped ? "cat " + Quote(In / r.File) + " |" : "</dev/null");
        EXPECT_EQ(c.Status, r.Status) << c.Err;
        if (r.Gives) {
          EXPECT_EQ(ListFiles(out.Path()), std::vector<std::string>{r.Gives}) << c.Err;
        } else {
          EXPECT_NE(c.Err.find("damaged gzip header (its CRC does not match)"), std::string::npos) << c.Err;
          EXPECT_TRUE(ListFiles(out.Path()).empty());
        }
      }
}

// Every failure in the tool's own words: what went wrong, never the engine's classes, methods or
// decoder causes; for an encrypted entry whose data fails, that the password may be wrong.
TEST_F(CliFixture, FailuresInPlainWords) {
  struct Row {
    const char* Name;
    const char* Archive;
    const char* Script;   // ZipKit script making Archive; it may print a password, used as {printed}
    const char* Options;  // besides -q -d
    int Status;
    const char* Says;
  } rows[] = {
      {"invalid deflate block", "t.zip", "write_zip('t.zip', [entry('a.txt', TEXT, 8, data=b'\\x07' + bytes(20))])", "",
       1, "ruzudozi: a.txt: corrupt compressed data\n"},
      {"deflate cut short", "t.zip", "d = raw_deflate(TEXT); write_zip('t.zip', [entry('a.txt', TEXT, 8, data=d[:len(d)//2])])",
       "", 1, "ruzudozi: a.txt: the compressed data ends too early\n"},
      {"bad CRC", "t.zip", "write_zip('t.zip', [bad_crc(entry('a.txt', TEXT))])", "", 1,
       "ruzudozi: a.txt: CRC error (the data is damaged)\n"},
      {"unsupported method", "t.zip", "write_zip('t.zip', [entry('a.txt', TEXT, 96, data=b'xx')])", "", 1,
       "ruzudozi: a.txt: unsupported compression method 96 (JPEG)\n"},
      {"corrupt bzip2 entry", "t.zip",
       "d = bytearray(bz2.compress(TEXT)); d[4:10] = b'XXXXXX'; write_zip('t.zip', [entry('a.txt', TEXT, 12, data=bytes(d))])",
       "", 1, "ruzudozi: a.txt: corrupt bzip2 data\n"},
      {"corrupt LZMA entry", "t.zip",
       "f = [{'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 16, 'lc': 3, 'lp': 0, 'pb': 2}]\n"
       "d = bytearray(lzma.compress(TEXT, format=lzma.FORMAT_RAW, filters=f)); d[0] = 0xff\n"
       "props = bytes([0x5d]) + struct.pack('<I', 1 << 16)\n"
       "write_zip('t.zip', [entry('a.txt', TEXT, 14, data=bytes([9, 20, 5, 0]) + props + bytes(d))])",
       "", 1, "ruzudozi: a.txt: corrupt LZMA data\n"},
      {"wrong password", "t.zip", "write_zip('t.zip', [entry('a.txt', TEXT, pw=b'right')])", "-p wrong", 1,
       "ruzudozi: a.txt: wrong password\n"},
      {"no password, no terminal", "t.zip", "write_zip('t.zip', [entry('a.txt', TEXT, pw=b'right')])", "", 1,
       "ruzudozi: a.txt: encrypted: a password is needed (give it with -p, or run on a terminal)\n"},
      {"wrong password passes the check, stored", "t.zip",
       "e = entry('a.txt', TEXT, pw=b'right'); write_zip('t.zip', [e]); print(wrong_password(e, b'right'))",
       "-p {printed}", 1, "ruzudozi: a.txt: CRC error (the password may be wrong)\n"},
      {"wrong password passes the check, deflated", "t.zip",
       "e = entry('a.txt', TEXT, 8, pw=b'right'); write_zip('t.zip', [e]); print(wrong_password(e, b'right'))",
       "-p {printed}", 1, " (the password may be wrong)\n"},
      {"gzip CRC", "t.gz",
       "d = bytearray(gzip.compress(TEXT, mtime=1)); d[-8] ^= 1; open('t.gz', 'wb').write(d)", "", 1,
       ": CRC error (the data is damaged)\n"},
      {"bzip2 cut short", "t.bz2", "open('t.bz2', 'wb').write(bz2.compress(bytes(range(256)) * 400)[:-30])", "", 1,
       ": the bzip2 data ends too early\n"},
      {"gzipped tar cut short", "t.tgz",
       "import io, tarfile\n"
       "b = io.BytesIO(); t = tarfile.open(fileobj=b, mode='w')\n"
       "import random; d = random.Random(1).randbytes(200000)\n"
       "i = tarfile.TarInfo('big.bin'); i.size = len(d); t.addfile(i, io.BytesIO(d)); t.close()\n"
       "open('t.tgz', 'wb').write(gzip.compress(b.getvalue())[:3000])",
       "", 1, "big.bin: the compressed data ends too early\n"},
      {"not an archive", "t.zip", "open('t.zip', 'wb').write(b'x' * 500)", "", 2,
       "t.zip: not an archive of a kind this tool reads, or too damaged to be recognised\n"},
      {"empty", "t.zip", "open('t.zip', 'wb').close()", "", 2, "t.zip: empty file, not an archive\n"},
      {"a folder", "t.zip", "import os; os.mkdir('t.zip')", "", 2, "t.zip: is a folder, not an archive\n"},
      {"missing", "t.zip", "pass", "", 2, "t.zip: cannot open: No such file or directory\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir in, out;
    const std::string printed = MakeWithKit(in.Path(), r.Script);
    std::string options = r.Options;
    if (size_t at = options.find("{printed}"); at != std::string::npos) {
      ASSERT_FALSE(printed.empty()) << "no wrong password passes the check";
      options.replace(at, 9, Quote(printed));
    }
    ToolResult res = Cli("-q " + options + " -d " + Quote(out / "o") + " " + Quote(in / r.Archive));
    EXPECT_EQ(res.Status, r.Status) << res.Output;
    EXPECT_NE(res.Output.find(r.Says), std::string::npos) << res.Output;
    EXPECT_FALSE(LooksInternal(res.Output)) << res.Output;
    // Testing says the same.
    ToolResult test = Cli("-t " + options + " " + Quote(in / r.Archive));
    EXPECT_NE(test.Output.find(r.Says), std::string::npos) << test.Output;
    EXPECT_FALSE(LooksInternal(test.Output)) << test.Output;
  }
}

TEST_F(CliFixture, CountWordsAgreeWithTheirNumbers) {
  struct Row {
    const char* Name;
    const char* Script;
    const char* Options;
    const char* Says;
  } rows[] = {
      {"one extracted", "write_zip('t.zip', [entry('a.txt', b'a')])", "", "1 entry processed, 0 failed\n"},
      {"two extracted, one failed", "write_zip('t.zip', [entry('a.txt', b'a'), bad_crc(entry('b.txt', b'b'))])", "",
       "2 entries processed, 1 failed\n"},
      {"one tested", "write_zip('t.zip', [entry('a.txt', b'a')])", "-t", "(1 entry tested)\n"},
      {"one of one failed", "write_zip('t.zip', [bad_crc(entry('a.txt', b'a'))])", "-t", "1 of 1 entry failed\n"},
      {"one of two failed", "write_zip('t.zip', [entry('a.txt', b'a'), bad_crc(entry('b.txt', b'b'))])", "-t",
       "1 of 2 entries failed\n"},
      {"one listed", "write_zip('t.zip', [entry('a.txt', b'a')])", "-l", " 1 entry\n"},
      {"none listed", "write_zip('t.zip', [entry('a.txt', b'a')])", "-l", " 0 entries\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir in, out;
    MakeWithKit(in.Path(), r.Script);
    const std::string mask = std::string(r.Name) == "none listed" ? " nothing" : "";
    ToolResult res = Cli(std::string(r.Options) + " -d " + Quote(out.Path()) + " " + Quote(in / "t.zip") + mask);
    EXPECT_NE(res.Output.find(r.Says), std::string::npos) << res.Output;
  }
}

// Names (stored, and the archive's as given) and the system's messages reach the terminal with
// every steering character escaped: on the listing, the extraction and test lines, and errors.
TEST_F(CliFixture, SteeringCharactersAreEscapedEverywhere) {
  struct Row {
    const char* Stored;
    const char* Shown;
  } rows[] = {
      {"\x1b[31mred.txt", "\\u001B[31mred.txt"},
      {"bell\x07.txt", "bell\\u0007.txt"},
      {"c1\xc2\x9b" "2J.txt", "c1\\u009B2J.txt"},
      {"nel\xc2\x85.txt", "nel\\u0085.txt"},
      {"rlo\xe2\x80\xaetxt.exe", "rlo\\u202Etxt.exe"},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9.txt", "iso\\u2066x\\u2069.txt"},
      {"del\x7f.txt", "del\\u007F.txt"},
  };
  auto hex = [](const std::string& S) {
    std::string h;
    char b[4];
    for (unsigned char c : S) {
      snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  std::string entries, failing = "\x1b]2;bad\x07.txt", clash = "clash\x1b.txt";
  for (const Row& r : rows) entries += "entry(bytes.fromhex('" + hex(r.Stored) + "'), b'x'), ";
  MakeWithKit(In.Path(), "write_zip('t.zip', [" + entries + "bad_crc(entry(bytes.fromhex('" + hex(failing) +
                             "'), b'y')), entry(bytes.fromhex('" + hex(clash) + "'), b'z')])");
  // A folder where a file should go makes the system's own message, which holds the path.
  MakeDirs(Out / clash);

  const std::string archive = Quote(In / "t.zip");
  const ToolResult runs[] = {Cli("-l " + archive), Cli("-d " + Quote(Out.Path()) + " " + archive),
                             Cli("-t -v " + archive)};
  for (const ToolResult& r : runs) {
    EXPECT_EQ(RawSteering(r.Output), "") << r.Output;
    for (const Row& row : rows) EXPECT_NE(r.Output.find(row.Shown), std::string::npos) << row.Shown << "\n" << r.Output;
  }
  EXPECT_NE(runs[1].Output.find("ruzudozi: \\u001B]2;bad\\u0007.txt: CRC error"), std::string::npos) << runs[1].Output;
  EXPECT_NE(runs[1].Output.find("Is a directory (" + Out.Path() + "/clash\\u001B.txt)"), std::string::npos) << runs[1].Output;
  EXPECT_NE(runs[2].Output.find("ruzudozi: \\u001B]2;bad\\u0007.txt: CRC error"), std::string::npos) << runs[2].Output;

  // The archive's name as given, in the summary and in errors.
  MakeWithKit(In.Path(), "write_zip('\\x1b[2J\\u009b.zip', [entry('a.txt', b'a')])");
  for (const char* name : {"\x1b[2J\xc2\x9b.zip", "\x1b[2J\xc2\x9bmissing.zip"}) {
    SCOPED_TRACE(name);
    ToolResult r = Cli("-t " + Quote(name), In.Path());
    EXPECT_EQ(RawSteering(r.Output), "") << r.Output;
    EXPECT_NE(r.Output.find("\\u001B[2J\\u009B"), std::string::npos) << r.Output;
  }
}

// The date column shows the time the extracted file gets, in local time; dashes for none.
TEST_F(CliFixture, DateColumnIsTheExtractedFilesLocalTime) {
  const std::string when = "1700000000";  // 2023-11-14 22:13:20 UTC
  RunOk("touch -d @" + when + " a.txt", Src.Path());
  struct Row {
    const char* Name;
    const char* Make;  // shell, in the source folder; $A is the archive
    const char* Archive;
    const char* Tz;
    const char* Shows;
  } rows[] = {
      {"tar, UTC", "tar -cf $A a.txt", "t.tar", "UTC0", "2023-11-14 22:13"},
      {"tar, Tokyo", "tar -cf $A a.txt", "t.tar", "JST-9", "2023-11-15 07:13"},
      {"tar, New York", "tar -cf $A a.txt", "t.tar", "EST5", "2023-11-14 17:13"},
      {"gzipped tar, Tokyo", "tar -czf $A a.txt", "t.tgz", "JST-9", "2023-11-15 07:13"},
      {"gzip keeps the time", "gzip -c a.txt > $A", "a.txt.gz", "JST-9", "2023-11-15 07:13"},
      {"gzip without a time", "gzip -n -c a.txt > $A", "a.txt.gz", "JST-9", "----------------"},
      // A DOS time is the writer's local time: the same fields everywhere.
      {"zip written in Tokyo, read in UTC", "TZ=JST-9 zip -qX $A a.txt", "t.zip", "UTC0", "2023-11-15 07:13"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir in, out;
    std::string make = r.Make;
    make.replace(make.find("$A"), 2, Quote(in / r.Archive));
    RunOk(make, Src.Path());
    const std::string env = std::string("TZ=") + r.Tz;
    ToolResult l = Cli("-l " + Quote(in / r.Archive), {}, env);
    ASSERT_EQ(l.Status, 0) << l.Output;
    EXPECT_NE(l.Output.find(std::string(" ") + r.Shows + " "), std::string::npos) << l.Output;
    if (r.Shows[0] == '-') continue;
    ToolResult x = Cli("-q -d " + Quote(out.Path()) + " " + Quote(in / r.Archive), {}, env);
    ASSERT_EQ(x.Status, 0) << x.Output;
    const std::vector<std::string> files = ListFiles(out.Path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((out / files[0]).c_str(), &st), 0);
    const std::string fileTime =
        RunOk(env + " date -d @" + std::to_string(st.st_mtime) + " '+%Y-%m-%d %H:%M'");
    EXPECT_EQ(fileTime, std::string(r.Shows) + "\n");
  }
  // An invalid DOS date records no time.
  TempDir in;
  MakeWithKit(in.Path(), "write_zip('t.zip', [entry('a.txt', b'a', date=0, time=0)])");
  ToolResult l = Cli("-l " + Quote(in / "t.zip"));
  EXPECT_NE(l.Output.find(" ---------------- "), std::string::npos) << l.Output;
}

TEST_F(CliFixture, OverwriteAnswers) {
  RunOk("zip -q " + Quote(In / "t.zip") + " a.txt", Src.Path());
  WriteFileString(Out / "a.txt", "mine");
  EXPECT_EQ(Cli("-q -n -d " + Quote(Out.Path()) + " " + Quote(In / "t.zip")).Status, 0);
  EXPECT_EQ(ReadFileString(Out / "a.txt"), "mine");
  EXPECT_EQ(Cli("-q -o -d " + Quote(Out.Path()) + " " + Quote(In / "t.zip")).Status, 0);
  EXPECT_EQ(ReadFileString(Out / "a.txt"), "alpha\n");
  // Not on a terminal and no option: kept, and said so.
  WriteFileString(Out / "a.txt", "mine");
  ToolResult kept = Cli("-q -d " + Quote(Out.Path()) + " " + Quote(In / "t.zip"));
  EXPECT_EQ(kept.Status, 1);
  EXPECT_NE(kept.Output.find("kept existing a.txt; use -o to overwrite"), std::string::npos) << kept.Output;
  EXPECT_EQ(ReadFileString(Out / "a.txt"), "mine");
}

// On a terminal the questions come through it, with the names escaped, the password unechoed;
// the terminal was opened before the writes were confined, so it still answers.
TEST_F(CliFixture, QuestionsOnTheTerminal) {
  const std::string name = "\x1b]0;t\x07p.txt", shown = "\\u001B]0;t\\u0007p.txt";
  const std::string archive = In / "arch\xe2\x80\xae.zip", archiveShown = In / "arch\\u202E.zip";
  MakeWithKit(In.Path(), "write_zip('arch\\u202e.zip', [entry(b'\\x1b]0;t\\x07p.txt', TEXT, 8, pw=b'right')])");
  WriteFileString(Out / name, "old");
  struct Row {
    const char* Name;
    std::vector<TtyStep> Steps;
    std::string Content;
  } rows[] = {
      {"keep", {{"[r]ename: ", "n\n"}}, "old"},
      {"replace", {{"[r]ename: ", "y\n"}, {"password", "right\n"}}, "alpha beta gamma delta\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    ToolResult t = OnTerminal({"-v", "-d", Out.Path(), archive}, r.Steps);
    EXPECT_EQ(t.Status, 0) << t.Output;
    EXPECT_EQ(RawSteering(t.Output), "") << t.Output;
    EXPECT_NE(t.Output.find("replace " + shown + "? [y]es, [n]o, [A]ll, [N]one, [r]ename: "), std::string::npos)
        << t.Output;
    EXPECT_EQ(ReadFileString(Out / name).substr(0, r.Content.size()), r.Content);
    if (HaveLandlock()) {
      EXPECT_NE(t.Output.find("writes confined to"), std::string::npos) << t.Output;
    }
  }
  WriteFileString(Out / name, "old");
  ToolResult t = OnTerminal({"-d", Out.Path(), archive}, {{"[r]ename: ", "y\n"}, {"password", "right\n"}});
  EXPECT_NE(t.Output.find("[" + archiveShown + "] " + shown + " password"), std::string::npos) << t.Output;
  EXPECT_EQ(t.Output.find("right"), std::string::npos) << "the password was echoed:\n" << t.Output;
}

TEST_F(CliFixture, CompressedTarsAreTheirTarEntriesUnlessForced) {
  RunOk("tar -cf " + Quote(In / "t.tar") + " a.txt dir && gzip " + Quote(In / "t.tar"), Src.Path());
  RunOk("tar -cjf " + Quote(In / "t.tbz") + " a.txt dir", Src.Path());
  // xz and zstd tars also by their contents alone, whatever the name says.
  RunOk("tar -cJf " + Quote(In / "t.txz") + " a.txt dir && tar --zstd -cf " + Quote(In / "t.tar.zst") +
            " a.txt dir && cp " + Quote(In / "t.txz") + " " + Quote(In / "xz-named-nothing") + " && cp " +
            Quote(In / "t.tar.zst") + " " + Quote(In / "zstd-named.dat"),
        Src.Path());
  for (const char* name : {"t.tar.gz", "t.tbz", "t.txz", "t.tar.zst", "xz-named-nothing", "zstd-named.dat"}) {
    SCOPED_TRACE(name);
    std::string out = Out / name;
    ToolResult r = Cli("-q -d " + Quote(out) + " " + Quote(In / name));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFileString(out + "/dir/b.txt"), SampleText(40000));
  }
  ToolResult g = Cli("-q --type gzip -d " + Quote(Out / "g") + " " + Quote(In / "t.tar.gz"));
  EXPECT_EQ(g.Status, 0) << g.Output;
  EXPECT_EQ(ListFiles(Out / "g"), std::vector<std::string>{"t.tar"});
  ToolResult x = Cli("-q --type xz -d " + Quote(Out / "x") + " " + Quote(In / "t.txz"));
  EXPECT_EQ(x.Status, 0) << x.Output;
  EXPECT_EQ(ListFiles(Out / "x"), std::vector<std::string>{"t.tar"});
}

// Confined to the target folder and the temporary folder, extraction still does everything it
// needs: folders, files, overwrites, and the swap file of a large gzipped tar; listing and
// testing, confined to the temporary folder alone, still read it.
TEST_F(CliFixture, WorksUnderConfinement) {
  if (!HaveLandlock()) GTEST_SKIP() << "this kernel offers no Landlock";
  TempDir tmp;
  const std::string env = "TMPDIR=" + Quote(tmp.Path());
  // More than the 8 MiB a gzipped tar keeps in memory.
  const std::vector<uint8_t> big = RandomBytes(12 << 20, 3);
  WriteFileBytes(Src / "dir/big.bin", big.data(), big.size());
  RunOk("zip -qr " + Quote(In / "t.zip") + " a.txt dir/b.txt", Src.Path());
  RunOk("tar -czf " + Quote(In / "t.tgz") + " .", Src.Path());

  ToolResult z = Cli("-v -d " + Quote(Out / "z") + " " + Quote(In / "t.zip"), {}, env);
  EXPECT_EQ(z.Status, 0) << z.Output;
  EXPECT_NE(z.Output.find("writes confined to " + Out / "z" + ", " + tmp.Path() + " (Landlock ABI "),
            std::string::npos)
      << z.Output;
  EXPECT_EQ(ReadFileString(Out / "z/dir/b.txt"), SampleText(40000));
  WriteFileString(Out / "z/a.txt", "mine, longer than the entry");
  EXPECT_EQ(Cli("-q -o -d " + Quote(Out / "z") + " " + Quote(In / "t.zip"), {}, env).Status, 0);
  EXPECT_EQ(ReadFileString(Out / "z/a.txt"), "alpha\n");

  ToolResult g = Cli("-q -d " + Quote(Out / "g") + " " + Quote(In / "t.tgz"), {}, env);
  EXPECT_EQ(g.Status, 0) << g.Output;
  EXPECT_TRUE(ReadFileBytes(Out / "g/dir/big.bin") == big);
  EXPECT_EQ(ReadFileString(Out / "g/dir/b.txt"), SampleText(40000));
  for (const char* option : {"-l", "-t"}) {
    SCOPED_TRACE(option);
    ToolResult r = Cli(std::string(option) + " -v " + Quote(In / "t.tgz"), {}, env);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("writes confined to " + tmp.Path() + " (Landlock ABI "), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("big.bin"), std::string::npos);
  }
  EXPECT_TRUE(ListFiles(tmp.Path()).empty()) << "the swap file was left behind";
}

// With the path policy switched off on purpose (a test build's hook), an absolute stored name is
// written where it says; the kernel must still refuse it, since the tool confined its writes.
TEST_F(CliFixture, TheKernelRefusesAWriteOutsideWhenThePolicyFails) {
  if (!HaveLandlock()) GTEST_SKIP() << "this kernel offers no Landlock";
  TempDir tmp;
  const std::string escape = Out / "escape.txt";
  RunOk("python3 -c \"import zipfile; z = zipfile.ZipFile('" + In / "evil.zip" + "', 'w'); "
        "z.writestr('ok.txt', 'fine'); z.writestr(zipfile.ZipInfo('" + escape + "'), 'evil'); z.close()\"");
  // The names are what the hook needs: Python keeps the leading slash.
  const std::string env = "TMPDIR=" + Quote(tmp.Path()) + " RUZUDOZI_TEST_SKIP_PATH_POLICY=1";
  ToolResult r = Cli("-d " + Quote(Out / "o") + " " + Quote(In / "evil.zip"), {}, env);
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("Permission denied"), std::string::npos) << r.Output;
  EXPECT_FALSE(FileExists(UTF8ToUnicode(escape)));
  EXPECT_EQ(ReadFileString(Out / "o/ok.txt"), "fine");
}

// A tar whose data stops at an entry boundary, without the end blocks: what is there comes out,
// and the tool warns and exits 1, since the archive may have been cut there.
TEST_F(CliFixture, ATarWithoutItsEndBlocksIsExtractedWithAWarning) {
  RunOk("tar -cf " + Quote(In / "whole.tar") + " a.txt dir/c.log", Src.Path());
  const std::string whole = ReadFileString(In / "whole.tar");
  // Two entries of one block each, their headers included: 2048 bytes before the end blocks.
  WriteFileString(In / "cut.tar", whole.substr(0, 2048));
  ToolResult r = Cli("-d " + Quote(Out / "x") + " " + Quote(In / "cut.tar"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("may be cut short"), std::string::npos) << r.Output;
  EXPECT_EQ(ReadFileString(Out / "x/a.txt"), "alpha\n");
  EXPECT_EQ(ReadFileString(Out / "x/dir/c.log"), "log\n");
  EXPECT_EQ(Cli("-q -d " + Quote(Out / "y") + " " + Quote(In / "whole.tar")).Status, 0);
}

TEST_F(CliFixture, HostileNamesStayInside) {
  // Python writes the names as given; the tool must not write outside -d.
  RunOk("python3 -c " + Quote("import zipfile\n"
                              "z=zipfile.ZipFile('evil.zip','w')\n"
                              "z.writestr('../escape.txt','x')\n"
                              "z.writestr('/abs.txt','x')\n"
                              "z.writestr('ok.txt','fine')\n"
                              "z.close()"),
        In.Path());
  ToolResult r = Cli("-q -d " + Quote(Out / "o") + " " + Quote(In / "evil.zip"));
  EXPECT_LE(r.Status, 1);
  EXPECT_EQ(ListFiles(Out.Path()), std::vector<std::string>{"o/ok.txt"});
  EXPECT_FALSE(PathExists(UTF8ToUnicode(Out / "escape.txt")));
}

TEST_F(CliFixture, DamagedTarStillGivesTheEntriesBeforeTheDamage) {
  RunOk("tar --format=ustar -cf " + Quote(In / "t.tar") + " a.txt dir/b.txt", Src.Path());
  std::vector<uint8_t> bytes = ReadFileBytes(In / "t.tar");
  // The second header starts after a.txt's header and its one data block; break its checksum.
  ASSERT_GT(bytes.size(), 1024u + 160u);
  bytes[1024 + 148] = '9';
  WriteFileBytes(In / "t.tar", bytes.data(), bytes.size());
  ToolResult r = Cli("-q -d " + Quote(Out.Path()) + " " + Quote(In / "t.tar"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("(continuing with the 1 entry before the damage)"), std::string::npos) << r.Output;
  EXPECT_FALSE(LooksInternal(r.Output)) << r.Output;
  EXPECT_EQ(ListFiles(Out.Path()), std::vector<std::string>{"a.txt"});
  ToolResult t = Cli("-t " + Quote(In / "t.tar"));
  EXPECT_EQ(t.Status, 1) << t.Output;
  EXPECT_NE(t.Output.find("0 of 1 entry failed; the archive is damaged after them"), std::string::npos) << t.Output;
}

// The tool reads a compressed tar as it decodes it; loaded whole first (as the window reads it) the
// same archive must give the same files, the same exit status and the same failed entries, also
// when it is damaged, cut short, or links to an entry that is not extracted.
TEST_F(CliFixture, StreamedTarsMatchTarsLoadedWhole) {
  WriteFileString(Src / "big.bin", SampleText(3 << 20, 5));
  RunOk("ln big.bin hard.bin && ln -s a.txt soft", Src.Path());
  RunOk("tar -czf " + Quote(In / "t.tgz") + " a.txt dir big.bin hard.bin soft", Src.Path());
  RunOk("tar -cjf " + Quote(In / "t.tbz") + " a.txt dir big.bin hard.bin soft", Src.Path());
  RunOk("tar -cf " + Quote(In / "t.tar") + " a.txt dir big.bin hard.bin soft", Src.Path());
  const int64_t tgz = static_cast<int64_t>(ReadFileBytes(In / "t.tgz").size());
  struct TCase {
    const char* Name;
    const char* Archive;
    std::string Prepare;  // run in In before the extraction
    const char* Args;
    int Status;
  } cases[] = {
      {"gzip", "t.tgz", "", "", 0},
      {"bzip2", "t.tbz", "", "", 0},
      {"plain", "t.tar", "", "", 0},
      // The link's target is not extracted: its data is read again from the start.
      {"link to a masked entry, gzip", "t.tgz", "", "hard.bin", 0},
      {"link to a masked entry, plain", "t.tar", "", "hard.bin", 0},
      {"cut inside the data", "t.tgz", "head -c " + std::to_string(tgz / 2) + " t.tgz > x && mv x t.tgz", "", 1},
      {"damaged CRC", "t.tgz", "printf 'XXXX' | dd of=t.tgz bs=1 seek=" + std::to_string(tgz - 8) + " conv=notrunc 2>/dev/null", "", 1},
      {"damaged data", "t.tbz", "printf 'XXXXXXXX' | dd of=t.tbz bs=1 seek=2000 conv=notrunc 2>/dev/null", "", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir in, once, whole;
    RunOk("cp " + Quote(In / c.Archive) + " .", in.Path());
    if (!c.Prepare.empty()) RunOk(c.Prepare, in.Path());
    const std::string args = " " + Quote(in / c.Archive) + " " + c.Args;
    ToolResult a = Cli("-q -d " + Quote(once.Path()) + args);
    ToolResult b = Cli("-q -d " + Quote(whole.Path()) + args, {}, "RUZUDOZI_TEST_PAGED=1");
    EXPECT_EQ(a.Status, c.Status) << a.Output;
    EXPECT_EQ(b.Status, a.Status) << b.Output;
    EXPECT_EQ(FilesWithBytes(once.Path()), FilesWithBytes(whole.Path()));
    EXPECT_FALSE(LooksInternal(a.Output)) << a.Output;
    if (std::string(c.Args) == "hard.bin") {
      EXPECT_EQ(ListFiles(once.Path()), std::vector<std::string>{"hard.bin"});
      EXPECT_EQ(ReadFileString(once / "hard.bin"), ReadFileString(Src / "big.bin"));
    }
    // Listing and testing agree too.
    for (const char* op : {"-l", "-t"}) {
      ToolResult la = Cli(std::string(op) + args);
      ToolResult lb = Cli(std::string(op) + args, {}, "RUZUDOZI_TEST_PAGED=1");
      EXPECT_EQ(la.Status, lb.Status) << op << "\n" << la.Output << "\n--\n" << lb.Output;
    }
  }
}

// Reading a compressed tar once writes no temporary copy of it: with a temporary folder that cannot
// be written it is listed, tested and extracted all the same, where loading it whole would spill
// past its memory budget and fail.
TEST_F(CliFixture, StreamedTarsNeedNoSwapFile) {
  if (geteuid() == 0 && !HaveTool("setpriv")) GTEST_SKIP() << "root without setpriv: cannot test an unwritable folder";
  TempDir root;
  WriteFileString(root / "src/big.txt", SampleText(12 << 20, 9));
  RunOk("tar -czf ../t.tgz big.txt && tar -cjf ../t.tbz big.txt", root / "src");
  MakeDirs(root / "temp");
  MakeDirs(root / "out");
  RunOk("chmod 755 . && chmod 555 temp && chmod 777 out && chmod 644 t.tgz t.tbz", root.Path());
  // CI runs as root, whom modes do not stop: the tool runs as nobody.
  const std::string as = (geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                         std::string("env TMPDIR=") + Quote(root / "temp") + " ";
  auto run = [&](const std::string& Env, const std::string& Args) {
    return testsupport::Run(Env + as + Quote(Tool()) + " " + Args + " </dev/null");
  };
  for (const char* archive : {"t.tgz", "t.tbz"}) {
    SCOPED_TRACE(archive);
    ToolResult r = run("", "-q -o -d " + Quote(root / "out") + " " + Quote(root / archive));
    if (r.Output.find("ruzudozi") == std::string::npos && r.Status != 0) GTEST_SKIP() << "cannot run as nobody: " << r.Output;
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFileString(root / "out/big.txt"), ReadFileString(root / "src/big.txt"));
    EXPECT_EQ(run("", "-l " + Quote(root / archive)).Status, 0);
    EXPECT_EQ(run("", "-t " + Quote(root / archive)).Status, 0);
    ToolResult whole = run("RUZUDOZI_TEST_PAGED=1 ", "-q -o -d " + Quote(root / "out") + " " + Quote(root / archive));
    EXPECT_NE(whole.Status, 0) << "the check proves nothing if loading whole needs no swap file either";
    EXPECT_NE(whole.Output.find("swap file"), std::string::npos) << whole.Output;
  }
  EXPECT_TRUE(ListFiles(root / "temp").empty());
}

// ZIP entries of the xz (95) and zstd (93) methods, whole and damaged.
TEST_F(CliFixture, XzAndZstdZipEntries) {
  MakeWithKit(In.Path(), R"(
import lzma, subprocess
zs = subprocess.run(['zstd', '-q', '-c'], input=TEXT, stdout=subprocess.PIPE, check=True).stdout
good = [entry('x.txt', TEXT, 95, lzma.compress(TEXT)), entry('z.txt', TEXT, 93, zs)]
write_zip('good.zip', good)
bad = bytearray(zs); bad[len(bad) // 2] ^= 0x55
write_zip('bad.zip', [entry('x.txt', TEXT, 95, lzma.compress(TEXT)[:40]), entry('z.txt', TEXT, 93, bytes(bad))])
)");
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 400; ++i) t += "alpha beta gamma delta\n";
    return t;
  }();
  TempDir good, bad;
  ToolResult r = Cli("-q -d " + Quote(good.Path()) + " " + Quote(In / "good.zip"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFileString(good / "x.txt"), text);
  EXPECT_EQ(ReadFileString(good / "z.txt"), text);
  r = Cli("-q -d " + Quote(bad.Path()) + " " + Quote(In / "bad.zip"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("x.txt: corrupt or unreadable xz"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("z.txt: corrupt or unreadable zstd"), std::string::npos) << r.Output;
  EXPECT_TRUE(ListFiles(bad.Path()).empty());
  EXPECT_FALSE(LooksInternal(r.Output)) << r.Output;
}

// WinZip AES entries: a wrong password is found by the verifier before any data is decoded, and a
// flipped bit in the data fails the authentication code and leaves no file.
TEST_F(CliFixture, AesEntriesCheckTheirPasswordAndTheirData) {
  RunOk("7zz a -bd -tzip -mem=AES256 -psecret " + Quote(In / "aes.zip") + " a.txt dir >/dev/null", Src.Path());
  TempDir good;
  ToolResult r = Cli("-q -p secret -d " + Quote(good.Path()) + " " + Quote(In / "aes.zip"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(ReadFileString(good / "dir/b.txt"), SampleText(40000));
  ToolResult l = Cli("-l " + Quote(In / "aes.zip"));
  EXPECT_NE(l.Output.find("Deflated+AES256"), std::string::npos) << l.Output;

  TempDir wrong;
  r = Cli("-q -p nope -d " + Quote(wrong.Path()) + " " + Quote(In / "aes.zip"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("dir/b.txt: wrong password"), std::string::npos) << r.Output;
  EXPECT_TRUE(ListFiles(wrong.Path()).empty());

  // A byte in the middle of b.txt's stored data: after its salt, verifier and some data.
  std::vector<uint8_t> bytes = ReadFileBytes(In / "aes.zip");
  const std::string name = "dir/b.txt";
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  const size_t flip = static_cast<size_t>(at - bytes.begin()) + name.size() + 11 + 16 + 2 + 500;
  ASSERT_LT(flip, bytes.size());
  bytes[flip] ^= 0x01;
  WriteFileBytes(In / "flipped.zip", bytes.data(), bytes.size());
  TempDir flipped;
  r = Cli("-q -p secret -d " + Quote(flipped.Path()) + " " + Quote(In / "flipped.zip"));
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("dir/b.txt: authentication failed"), std::string::npos) << r.Output;
  EXPECT_FALSE(PathExists(UTF8ToUnicode(flipped / "dir/b.txt")));
  EXPECT_EQ(ReadFileString(flipped / "a.txt"), "alpha\n");
}

// With -j the decoder of a compressed tar runs ahead of the writing, and xz decodes its blocks on
// several threads: the same files and the same status as on one thread, damage included.
TEST_F(CliFixture, StreamedTarsOnSeveralThreadsGiveWhatOneGives) {
  WriteFileString(Src / "big.bin", SampleText(2 << 20, 7));
  RunOk("tar -czf " + Quote(In / "t.tgz") + " a.txt dir big.bin && tar -cjf " + Quote(In / "t.tbz") +
            " a.txt dir big.bin && tar -cf - a.txt dir big.bin | xz -T4 --block-size=200000 -c > " +
            Quote(In / "t.txz") + " && tar --zstd -cf " + Quote(In / "t.tzst") + " a.txt dir big.bin",
        Src.Path());
  const int64_t tgz = static_cast<int64_t>(ReadFileBytes(In / "t.tgz").size());
  RunOk("head -c " + std::to_string(tgz * 2 / 3) + " " + Quote(In / "t.tgz") + " > " + Quote(In / "cut.tgz"));
  for (const char* archive : {"t.tgz", "t.tbz", "t.txz", "t.tzst", "cut.tgz"}) {
    SCOPED_TRACE(archive);
    TempDir one, four;
    ToolResult a = Cli("-q -j 1 -d " + Quote(one.Path()) + " " + Quote(In / archive));
    ToolResult b = Cli("-q -j 4 -d " + Quote(four.Path()) + " " + Quote(In / archive));
    EXPECT_EQ(a.Status, std::string(archive) == "cut.tgz" ? 1 : 0) << a.Output;
    EXPECT_EQ(b.Status, a.Status) << b.Output;
    EXPECT_EQ(FilesWithBytes(one.Path()), FilesWithBytes(four.Path()));
    EXPECT_EQ(Cli("-t -j 4 " + Quote(In / archive)).Status, a.Status);
  }
  EXPECT_EQ(Cli("-j many -l " + Quote(In / "t.tgz")).Status, 2);
}
