// ZIP extraction end to end: archives made by real tools extract to their source trees; the
// password loop, CRC, version, local-header and damaged-archive rules hold on crafted archives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AbArcTyp.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbUtils.h"
#include "AbZipTestBuilder.h"
#include "AbZipTyp.h"
#include "Classes.h"
#include "CodePage.h"
#include "TestSupport.h"

using namespace zipbuild;
using testsupport::Quote;
using testsupport::RunOk;
using testsupport::TempDir;

namespace {

/// Source tree with text, binary, empty, nested, non-ASCII and executable files.
void MakeTree(const std::string& Root) {
  testsupport::MakeDirs(Root + "/sub/deeper");
  testsupport::MakeDirs(Root + "/emptydir");
  testsupport::WriteFileString(Root + "/hello.txt", "Hello, world\n");
  const auto bin = testsupport::RandomBytes(150000, 7);
  testsupport::WriteFileBytes(Root + "/bin.dat", bin.data(), bin.size());
  testsupport::WriteFileString(Root + "/empty.txt", "");
  testsupport::WriteFileString(Root + "/sub/deeper/text.txt", testsupport::SampleText(70000));
  // The literal is split after \xBC because the b that follows is a hex digit and would be read as
  // part of the escape.
  testsupport::WriteFileString(Root + "/sub/\xC3\xBC" "ber \xE2\x82\xAC.txt", "utf-8 name\n");
  testsupport::WriteFileString(Root + "/run.sh", "#!/bin/sh\necho hi\n");
  // ArchivesExtractToTheirSourceTrees looks for this mode again after extraction, with hello.txt
  // as the file that must not be executable.
  chmod((Root + "/run.sh").c_str(), 0755);
}

// One call of the archive's failure handler, kept so that a test can check which entries failed
// and with what code.
struct Failure {
  UnicodeString Name;
  TAbErrorClass Class;
  int32_t Code;
};

/// Opens a ZIP file, extracts everything below Out with folders, and returns the failures.
std::vector<Failure> ExtractAll(const std::string& Zip, const std::string& Out,
                                const AnsiString& Password = {},
                                const std::function<void(TAbZipArchive&)>& Setup = {}) {
  // Out exists even when Load throws or no entry is written, so callers can list it afterwards.
  testsupport::MakeDirs(Out);
  TAbZipArchive a(UTF8ToUnicode(Zip), fmOpenRead | fmShareDenyNone);
  AbInstallZipExtractionHelpers(a);
  a.SetPassword(Password);
  std::vector<Failure> failures;
  // With this handler set, a failing entry is recorded and the caller gets a list. Errors from
  // Load are not collected: they leave ExtractAll as exceptions, which
  // DamagedToolArchivesFailCleanly relies on.
  a.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass C,
                                int32_t Code) { failures.push_back({Item->GetFileName(), C, Code}); });
  // Runs before Load, so whatever it sets is in place when the directory is read.
  if (Setup) Setup(a);
  a.Load();
  a.SetBaseDirectory(UTF8ToUnicode(Out));
  a.SetExtractOptions({eoCreateDirs, eoRestorePath});
  a.ExtractFiles(u"*");
  return failures;
}

// ListFiles names files but not folders, so an empty folder that was lost goes unnoticed here and
// callers must check it themselves.
void ExpectSameTree(const std::string& Src, const std::string& Out) {
  const auto want = testsupport::ListFiles(Src);
  // The lists must match before contents are compared. ASSERT leaves only this function, so the
  // calling test goes on.
  ASSERT_EQ(testsupport::ListFiles(Out), want);
  for (const std::string& f : want) {
    SCOPED_TRACE(f);
    // EXPECT_TRUE around the comparison keeps a mismatch from printing the whole contents, up to
    // 150000 bytes for bin.dat.
    EXPECT_TRUE(testsupport::ReadFileBytes(Src + "/" + f) == testsupport::ReadFileBytes(Out + "/" + f));
  }
}

std::unique_ptr<TMemoryStream> MemOf(const std::string& Bytes) {
  auto m = std::make_unique<TMemoryStream>();
  if (!Bytes.empty()) m->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  // Writing left the position at the end; the archive is to be read from the start.
  m->SetPosition(0);
  return m;
}

/// A loaded archive over memory with the helpers installed.
struct Mem {
  // Load runs in the constructor, so a directory that cannot be read throws from the declaration
  // of the Mem itself.
  explicit Mem(const std::string& Bytes) : Stream(MemOf(Bytes)) {
    Archive = std::make_unique<TAbZipArchive>(Stream.get(), u"mem.zip");
    AbInstallZipExtractionHelpers(*Archive);
    Archive->Load();
  }
  TAbZipItem* Item(int i) const { return Archive->GetZipItem(i); }
  // Extracts entry i into memory. Exceptions pass through, so the tests wrap this call in
  // EXPECT_THROW to check for refusals.
  std::string ToString(int i) {
    TMemoryStream out;
    ExtractEntryToStream(Archive.get(), Item(i), &out);
    return std::string(out.Data().begin(), out.Data().end());
  }
  // Declared before Archive, which works on it through a plain pointer: members are destroyed in
  // reverse order, so the archive goes while its stream still exists.
  std::unique_ptr<TMemoryStream> Stream;
  std::unique_ptr<TAbZipArchive> Archive;
};

/// The traditional PKWARE cipher, encrypting: what a conforming writer produces.
std::string ZipCryptoEncrypt(const std::string& Plain, const std::string& Password, uint8_t Check) {
  // The starting keys are fixed by the cipher; the password and then every plain byte stir them.
  uint32_t k[3] = {0x12345678, 0x23456789, 0x34567890};
  // The order matters, because each key is computed from the one just changed: k[1] takes the low
  // byte of the new k[0], and k[2] takes the top byte of the new k[1].
  auto update = [&](uint8_t p) {
    k[0] = UpdateCrc32Byte(p, k[0]);
    k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
    k[2] = UpdateCrc32Byte(static_cast<uint8_t>(k[1] >> 24), k[2]);
  };
  auto mask = [&]() {
    // Only the low 16 bits of k[2] count, and bit 1 is forced on. The product fits 32 bits: at
    // most 65535 * 65534 = 4294770690.
    const uint32_t t = (k[2] & 0xFFFF) | 2;
    return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
  };
  // The password bytes change the keys but produce no output.
  for (char c : Password) update(static_cast<uint8_t>(c));
  // Eleven filler bytes and the check byte make the 12-byte header that comes before the data, so
  // the result is 12 bytes longer than Plain. Fixed filler keeps the output the same from run to
  // run.
  std::string header = "0123456789a";
  header.push_back(static_cast<char>(Check));
  std::string out;
  for (char c : header + Plain) {
    const uint8_t p = static_cast<uint8_t>(c);
    // The mask must be taken before update, and update gets the plain byte, not the encrypted one.
    // A reader has just recovered that same plain byte, so its keys stay in step with these.
    out.push_back(static_cast<char>(p ^ mask()));
    update(p);
  }
  return out;
}

/// An encrypted stored entry as a conforming writer makes it.
Entry EncryptedEntry(const std::string& Name, const std::string& Plain, const std::string& Password,
                     bool DataDescriptor) {
  Entry e{.Name = Name};
  // Bit 0 marks the entry as encrypted; bit 3, the 8 in 0x0009, announces a data descriptor behind
  // the data.
  e.Flags = DataDescriptor ? 0x0009 : 0x0001;
  // The high byte, 0xA3, is the check byte when DataDescriptor is set.
  e.Time = 0xA3C5;
  const uint32_t crc = CrcOf(Plain);
  // CRC and uncompressed size are given by hand because they describe the plain text, while Data
  // holds the cipher text with its 12-byte header.
  e.HaveCrc = true;
  e.Crc = crc;
  e.UncompressedOverride = static_cast<int64_t>(Plain.size());
  // The last argument is the check byte that lets a reader reject a wrong password early. A
  // streaming writer does not know the CRC yet when it writes the header, so it uses the high byte
  // of the time; otherwise it is the high byte of the CRC.
  e.Data = ZipCryptoEncrypt(Plain, Password,
                            DataDescriptor ? static_cast<uint8_t>(e.Time >> 8)
                                           : static_cast<uint8_t>(crc >> 24));
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Archives made by real tools

TEST(AbUnzPrcTools, ArchivesExtractToTheirSourceTrees) {
  TempDir t;
  const std::string src = t / "src";
  MakeTree(src);
  // The literal is split because E is a hex digit and would join the \x7F escape. Seven bytes of
  // ELF start plus 1017 zeros make a stub of 1024 bytes.
  std::string stub = "\x7F" "ELF\x02\x01\x01" + std::string(1017, '\x00');
  testsupport::WriteFileBytes(t / "stub.bin", stub.data(), stub.size());
  // The script walks the tree from the current folder and cuts the leading "./" from each path.
  // Empty folders get an entry of their own, since no file below them would bring them back.
  testsupport::WriteFileString(t / "py_utf8.py",
      "import zipfile, os, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "  for d, ds, fs in os.walk('.'):\n"
      "    ds.sort()\n"
      "    for f in sorted(fs):\n"
      "      p = os.path.join(d, f)[2:]\n"
      "      z.write(p, p)\n"
      "    for s in ds:\n"
      "      if not os.listdir(os.path.join(d, s)): z.write(os.path.join(d, s)[2:], os.path.join(d, s)[2:] + '/')\n");
  struct Row {
    const char* Name;
    std::string Command;  // run in src, writes ../out.zip
    AnsiString Password;
  };
  const std::string py = "python3 " + Quote(t / "py_utf8.py") + " ../out.zip";
  std::vector<Row> rows = {
      {"Info-ZIP stored", "zip -q -0 -r ../out.zip .", ""},
      {"Info-ZIP stored, password", "zip -q -0 -r -P 'pa ss' ../out.zip .", "pa ss"},
      {"Info-ZIP forced Zip64", "zip -q -0 -r -fz ../out.zip .", ""},
      {"Info-ZIP streamed (data descriptors)", "zip -q -0 -r - . > ../out.zip", ""},
      {"Info-ZIP streamed with password", "zip -q -0 -r -P pw - . > ../out.zip", "pw"},
      {"7-Zip stored", "7zz a -bd -bso0 -tzip -mx0 ../out.zip .", ""},
      {"7-Zip ZipCrypto", "7zz a -bd -bso0 -tzip -mx0 -mem=ZipCrypto -psecret ../out.zip .", "secret"},
      {"Python zipfile stored, UTF-8 names", py, ""},
      {"bsdtar stored", "bsdtar --format zip --options zip:compression=store -cf ../out.zip .", ""},
      {"ELF stub adjusted by zip -A",
       "zip -q -0 -r ../plain.zip . && cat ../stub.bin ../plain.zip > ../out.zip && zip -q -A ../out.zip", ""},
      {"ELF stub not adjusted", "zip -q -0 -r ../plain.zip . && cat ../stub.bin ../plain.zip > ../out.zip", ""},
  };
  // The rows above store their data. From here on the entries are compressed, so each row also
  // exercises the decoder for its method, some of them behind decryption.
  rows.push_back({"Info-ZIP deflated", "zip -q -9 -r ../out.zip .", ""});
  rows.push_back({"Info-ZIP deflated, password", "zip -q -r -P pw ../out.zip .", "pw"});
  rows.push_back({"Info-ZIP deflated, streamed", "zip -q -r - . > ../out.zip", ""});
  rows.push_back({"7-Zip Deflate64", "7zz a -bd -bso0 -tzip -mm=Deflate64 ../out.zip .", ""});
  rows.push_back({"7-Zip BZip2", "7zz a -bd -bso0 -tzip -mm=BZip2 ../out.zip .", ""});
  rows.push_back({"Info-ZIP bzip2", "zip -q -r -Z bzip2 ../out.zip .", ""});
  rows.push_back({"7-Zip LZMA", "7zz a -bd -bso0 -tzip -mm=LZMA ../out.zip .", ""});
  rows.push_back({"7-Zip PPMd", "7zz a -bd -bso0 -tzip -mm=PPMd ../out.zip .", ""});
  rows.push_back({"Python zipfile LZMA", "python3 -c \"import zipfile,os;z=zipfile.ZipFile('../out.zip','w',zipfile.ZIP_LZMA);"
                  "[z.write(os.path.join(d,f)[2:]) for d,ds,fs in os.walk('.') for f in fs];"
                  "[z.write(os.path.join(d,s)[2:]) for d,ds,fs in os.walk('.') for s in ds];z.close()\"", ""});
  rows.push_back({"bsdtar deflated, ZipCrypto",
                  "bsdtar --format zip --options zip:encryption=zipcrypt --passphrase pw -cf ../out.zip .", "pw"});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir w;
    // The old archive must go first: zip and 7zz add to an archive that exists, and entries of the
    // previous row would hide what this row's tool writes. The command runs inside src, which is
    // why it names its output ../out.zip.
    RunOk("rm -f " + Quote(t / "out.zip") + " " + Quote(t / "plain.zip") + " && " + r.Command, src);
    const std::string out = w / "out";
    const auto failures = ExtractAll(t / "out.zip", out, r.Password);
    // Each failed entry is named with its code, which says more than the tree comparison that
    // would fail next.
    for (const Failure& f : failures) ADD_FAILURE() << UnicodeToUTF8(f.Name) << " code " << f.Code;
    ExpectSameTree(src, out);
    // The tree comparison covers files only, so the empty folder is looked up directly.
    struct stat st{};
    ASSERT_EQ(stat((out + "/emptydir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode is checked only for rows whose name starts with "Info-ZIP", so a new row's name
    // decides whether it gets this check.
    if (std::string(r.Name).rfind("Info-ZIP", 0) == 0) {
      ASSERT_EQ(stat((out + "/run.sh").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u) << "Unix mode of a Unix-made entry";
      ASSERT_EQ(stat((out + "/hello.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0111, 0u);
    }
  }
}

TEST(AbUnzPrcTools, DosNamesInCodePage437) {
  SetCodePagesForTesting(1252, 437);  // a Western system, whatever the test's locale
  TempDir t;
  // A DOS-era archiver stores CP437 bytes without the UTF-8 flag and host system 0.
  testsupport::WriteFileString(t / "mk.py",
      "import zipfile, sys\n"
      "class Raw(zipfile.ZipInfo):\n"
      "  __slots__ = ('raw',)\n"
      "  def _encodeFilenameFlags(self): return self.raw, self.flag_bits\n"
      "names = [b'CAF\\x82.TXT', b'\\x8eRGER\\\\N\\x94TE.TXT']\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "  for i, raw in enumerate(names):\n"
      "    zi = Raw(raw.decode('cp437'))\n"
      "    zi.raw = raw\n"
      "    zi.create_system = 0\n"
      "    z.writestr(zi, 'entry %d' % i)\n");
  // The script overrides how zipfile encodes a name, so the raw bytes go into the headers as they
  // are, together with the entry's unchanged flag bits.
  RunOk("python3 mk.py dos.zip", t.Path());
  const std::string out = t / "out";
  EXPECT_TRUE(ExtractAll(t / "dos.zip", out).empty());
  // Byte 0x82 is é in code page 437 but a low quotation mark in 1252, so reading the name with the
  // wrong page gives another file name.
  EXPECT_EQ(testsupport::ReadFileString(out + "/CAF\xC3\xA9.TXT"), "entry 0");
  // 0x8E and 0x94 become Ä and ö, and the backslash in the stored name separates a folder from the
  // file.
  EXPECT_EQ(testsupport::ReadFileString(out + "/\xC3\x84RGER/N\xC3\xB6TE.TXT"), "entry 1");
  SetCodePagesForTesting(0, 0);
}

TEST(AbUnzPrcTools, TestEntryAcceptsToolArchives) {
  TempDir t;
  MakeTree(t / "src");
  for (const std::string& cmd :
       {std::string("zip -q -0 -r ../a.zip ."), std::string("zip -q -0 -r - . > ../a.zip"),
        std::string("zip -q -0 -r -fz ../a.zip ."), std::string("zip -q -r -Z bzip2 -P k ../a.zip ."),
        std::string("7zz a -bd -bso0 -tzip -mx0 -mem=ZipCrypto -pk ../a.zip ."),
        std::string("7zz a -bd -bso0 -tzip -mm=LZMA ../a.zip .")}) {
    SCOPED_TRACE(cmd);
    RunOk("rm -f ../a.zip && " + cmd, t / "src");
    TAbZipArchive a(t.U("a.zip"), fmOpenRead | fmShareDenyNone);
    AbInstallZipExtractionHelpers(a);
    // The same password is set for all archives. Only the commands with -P k or -pk need it; for
    // the others it must do no harm.
    a.SetPassword("k");
    a.Load();
    a.TagItems(u"*");
    EXPECT_NO_THROW(a.TestTaggedItems());
  }
}

TEST(AbUnzPrcTools, WinZipAesEntriesExtractWithTheirPassword) {
  TempDir t;
  MakeTree(t / "src");
  RunOk("7zz a -bd -bso0 -tzip -ppw -mem=AES256 ../aes.zip .", t / "src");
  const auto failures = ExtractAll(t / "aes.zip", t / "out", "pw");
  for (const Failure& f : failures) ADD_FAILURE() << UnicodeToUTF8(f.Name) << ": code " << f.Code;
  EXPECT_EQ(testsupport::ListFiles(t / "out"), testsupport::ListFiles(t / "src"));
  // Unlike the file lists, diff -r compares the contents and also notices a missing empty folder.
  RunOk("diff -r src out", t.Path());
  // An AES entry whose data method is one no decoder here reads is refused as such.
  std::string z = testsupport::ReadFileString(t / "aes.zip");
  // The search pattern is the head of the AES extra field: id 0x9901 and length 7, both
  // little-endian. Its data holds version (2 bytes), vendor (2) and strength (1) before the
  // method, so the method's low byte is 4 + 5 bytes after the match: a match at 100 changes byte
  // 109. The loop goes through the whole archive to reach the local and the central copies alike.
  for (size_t at = z.find("\x01\x99\x07\x00"); at != std::string::npos; at = z.find("\x01\x99\x07\x00", at + 1))
    z[at + 4 + 5] = 96;  // the AES field's method: JPEG
  testsupport::WriteFileString(t / "jpeg.zip", z);
  // A second output folder keeps the files of the good extraction apart from this one.
  const auto refused = ExtractAll(t / "jpeg.zip", t / "out2", "pw");
  ASSERT_FALSE(refused.empty());
  for (const Failure& f : refused) EXPECT_EQ(f.Code, AbUnknownCompressionMethod) << UnicodeToUTF8(f.Name);
}

TEST(AbUnzPrcTools, LzmaEntryClaimingAHugeDictionaryDecodes) {
  TempDir t;
  testsupport::WriteFileString(t / "a.txt", testsupport::SampleText(20000));
  RunOk("7zz a -bd -bso0 -tzip -mm=LZMA a.zip a.txt", t.Path());
  std::string z = testsupport::ReadFileString(t / "a.zip");
  // Entry data: 4-byte LZMA header, then the properties byte and the 32-bit dictionary size.
  const size_t data = 30 + static_cast<uint8_t>(z[26]) + static_cast<uint8_t>(z[28]);
  // The archive's first local header starts at 0, and the name and extra lengths at 26 and 28 lead
  // to its data. With the five-byte name a.txt and no extra field, data is 35 and bytes 40 to 43
  // are overwritten. The text must still decode, although the claimed size far exceeds its 20000
  // bytes.
  for (int i = 0; i < 4; ++i) z[data + 5 + i] = '\xFF';  // a 4 GiB dictionary
  Mem m(z);
  EXPECT_EQ(m.ToString(0), testsupport::SampleText(20000));
}

#if __has_include("AbWavPack.h")
TEST(AbUnzPrcTools, WavPackEntryRebuildsItsWav) {
  // No common tool puts WavPack into a ZIP; WinZip's method 97 entry is the .wv stream that the
  // wavpack tool makes from the WAV, so the entry is built around that.
  TempDir t;
  testsupport::WriteFileString(t / "mk.py",
      "import wave, math, struct\n"
      "w = wave.open('in.wav', 'wb')\n"
      "w.setnchannels(2); w.setsampwidth(2); w.setframerate(22050)\n"
      "w.writeframes(b''.join(struct.pack('<hh', int(8000*math.sin(i/9.0)), int(3000*math.cos(i/31.0))) for i in range(30000)))\n"
      "w.close()\n");
  RunOk("python3 mk.py && wavpack -q -y in.wav -o in.wv", t.Path());
  const std::string wav = testsupport::ReadFileString(t / "in.wav");
  Entry e{.Name = "in.wav", .Data = testsupport::ReadFileString(t / "in.wv"), .Method = 97};
  // CRC and size must be those of the WAV, which the decoder has to rebuild, not those of the .wv
  // stream held in Data.
  e.HaveCrc = true;
  e.Crc = CrcOf(wav);
  e.UncompressedOverride = static_cast<int64_t>(wav.size());
  Mem m(Build({e}));
  EXPECT_TRUE(m.ToString(0) == wav);
}
#endif

TEST(AbUnzPrcTools, DamagedToolArchivesFailCleanly) {
  TempDir t;
  MakeTree(t / "src");
  RunOk("zip -q -0 -r ../a.zip .", t / "src");
  const std::string good = testsupport::ReadFileString(t / "a.zip");
  // Cut at several points, and with one byte of file data flipped.
  std::vector<std::string> damaged;
  // The cuts hit different parts. Without a comment the end-of-directory record is 22 bytes long,
  // so size - 23 removes all of it and one byte of the last directory record, while size - 1
  // leaves an end record that is one byte short.
  for (size_t cut : {good.size() / 8, good.size() / 2, good.size() - 200, good.size() - 23, good.size() - 1})
    damaged.push_back(good.substr(0, cut));
  std::string flipped = good;
  // Turns the H (0x48) into h (0x68). All lengths and offsets stay right, so only the CRC can
  // reveal the change.
  flipped[good.find("Hello, world")] ^= 0x20;
  damaged.push_back(flipped);
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir w;
    testsupport::WriteFileBytes(w / "d.zip", damaged[i].data(), damaged[i].size());
    const std::string out = w / "out";
    std::vector<Failure> failures;
    try {
      failures = ExtractAll(w / "d.zip", out);
    } catch (const EAbZipInvalid&) {
      continue;  // no directory: nothing to extract
    }
    // An archive that still loads after the damage must report at least one failed entry; silent
    // success would hide lost data.
    ASSERT_FALSE(failures.empty());
    // Whatever was written is whole; failed entries left nothing, except that a CRC mismatch
    // reported to the failure handler keeps its file, as unzip does.
    std::set<std::string> badCrc;
    // Sorts the failures by code: files with a CRC mismatch are remembered and may differ from the
    // source, while any other failure must have left no file.
    for (const Failure& f : failures) {
      if (f.Code == AbZipBadCRC)
        badCrc.insert(UnicodeToUTF8(f.Name));
      else
        EXPECT_FALSE(PathExists(UTF8ToUnicode(out + "/") + f.Name));
    }
    // Every file not excused by a CRC mismatch must equal its source, so a shortened file without
    // a report fails the test.
    for (const std::string& f : testsupport::ListFiles(out)) {
      if (badCrc.count(f)) continue;
      EXPECT_TRUE(testsupport::ReadFileBytes(out + "/" + f) == testsupport::ReadFileBytes(t / ("src/" + f))) << f;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding rules

TEST(AbUnzPrcDecode, ZeroLengthEntryIsNotChecked) {
  // The CRC is wrong for empty data, yet both ways of extracting accept the entry, and the file is
  // still created.
  Entry e{.Name = "empty", .HaveCrc = true, .Crc = 0x12345678};
  Mem m(Build({e}));
  EXPECT_EQ(m.ToString(0), "");
  TempDir t;
  ExtractEntryToFile(m.Archive.get(), m.Item(0), t.U("empty"));
  EXPECT_TRUE(FileExists(t.U("empty")));
}

TEST(AbUnzPrcDecode, BadCrcRemovesFileUnlessReported) {
  Entry e{.Name = "bad.txt", .Data = "some data", .HaveCrc = true, .Crc = 1};
  TempDir t;
  {
    Mem m(Build({e}));
    // Without a failure handler the mismatch surfaces as an exception and the written file is
    // removed.
    EXPECT_THROW(ExtractEntryToFile(m.Archive.get(), m.Item(0), t.U("bad.txt")), EAbZipBadCRC);
    EXPECT_FALSE(FileExists(t.U("bad.txt")));
  }
  {
    Mem m(Build({e}));
    std::vector<int32_t> codes;
    // With a handler the mismatch is reported to it instead of thrown, and the written data stays
    // on disk for the user to judge.
    m.Archive->SetOnProcessItemFailure([&](TObject* S, TAbArchiveItem* I, TAbProcessType P,
                                           TAbErrorClass C, int32_t Code) {
      EXPECT_EQ(S, m.Archive.get());
      EXPECT_EQ(I, m.Item(0));
      EXPECT_EQ(P, ptExtract);
      EXPECT_EQ(C, ecRuzudozi);
      codes.push_back(Code);
    });
    ExtractEntryToFile(m.Archive.get(), m.Item(0), t.U("bad.txt"));
    // Comparing the whole list also proves that the handler ran exactly once.
    EXPECT_EQ(codes, std::vector<int32_t>{19});
    EXPECT_EQ(testsupport::ReadFileString(t / "bad.txt"), "some data");
  }
}

TEST(AbUnzPrcDecode, VersionMethodAndStreamChecks) {
  // Version 63 is the highest accepted and 64 is refused. 0x013F has the low byte 0x3F = 63, so it
  // passes although the full number is 319.
  Mem m(Build({{.Name = "v63", .Data = "ok", .Needed = 63},
               {.Name = "v64", .Data = "no", .Needed = 64},
               {.Name = "v319", .Data = "ok", .Needed = 0x013F},  // only the low byte counts
               {.Name = "m7", .Data = "??", .Method = 7},
               {.Name = "m10", .Data = "??", .Method = 10},
               {.Name = "m99", .Data = "??", .Method = 99}}));
  EXPECT_EQ(m.ToString(0), "ok");
  TempDir t;
  EXPECT_THROW(ExtractEntryToFile(m.Archive.get(), m.Item(1), t.U("v64")), EAbZipVersion);
  EXPECT_FALSE(PathExists(t.U("v64")));
  EXPECT_EQ(m.ToString(2), "ok");
  // Methods 7, 10 and 99 are refused in both ways of extracting, and the attempt to extract to
  // disk leaves no file behind.
  for (int i : {3, 4, 5}) {
    EXPECT_THROW(m.ToString(i), EAbZipInvalidMethod);
    EXPECT_THROW(ExtractEntryToFile(m.Archive.get(), m.Item(i), t.U("m")), EAbZipInvalidMethod);
    EXPECT_FALSE(PathExists(t.U("m")));
  }
  EXPECT_THROW(ExtractEntryToStream(m.Archive.get(), m.Item(0), nullptr), EAbBadStream);
}

TEST(AbUnzPrcDecode, DirectoriesDatesAndPermissions) {
  TempDir t;
  // The high half of External is the Unix mode and the low byte holds the DOS attributes. 0x41ED
  // is a folder with 0755, 0x81ED a regular file with 0755, and 0x8DED the same with the set-user
  // and set-group bits. In MadeBy the high byte is the host: 3 for Unix, 0 for DOS. The DOS value
  // 0x11 means folder (0x10) and read-only (0x01).
  Mem m(Build({{.Name = "a/b/c/", .MadeBy = 0x031E, .External = 0x41ED0010},
               {.Name = "ro/", .MadeBy = 0x0014, .External = 0x11},
               {.Name = "nodate.txt", .Data = "kept", .Date = 0},
               {.Name = "tool", .Data = "#!", .External = 0x81ED0000},
               {.Name = "setid", .Data = "x", .External = 0x8DED0000},
               {.Name = "ro.txt", .Data = "r", .MadeBy = 0x0014, .External = 0x01}}));
  // The parents a and a/b do not exist yet and have to be created along the way.
  ExtractEntryToFile(m.Archive.get(), m.Item(0), t.U("a/b/c"));
  EXPECT_TRUE(DirectoryExists(t.U("a/b/c")));
  ExtractEntryToFile(m.Archive.get(), m.Item(1), t.U("ro"));
  // A read-only DOS folder stays writable: the entries after it go into it.
  testsupport::WriteFileString(t / "ro/inside.txt", "x");
  EXPECT_EQ(testsupport::ReadFileString(t / "ro/inside.txt"), "x");
  // An invalid date keeps the time of writing and is not a failure.
  EXPECT_NO_THROW(ExtractEntryToFile(m.Archive.get(), m.Item(2), t.U("nodate.txt")));
  EXPECT_EQ(testsupport::ReadFileString(t / "nodate.txt"), "kept");
  struct stat st{};
  ExtractEntryToFile(m.Archive.get(), m.Item(3), t.U("tool"));
  ASSERT_EQ(stat((t / "tool").c_str(), &st), 0);
  // The mask 07777 includes the special bits, so the mode must be 0755 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ExtractEntryToFile(m.Archive.get(), m.Item(4), t.U("setid"));
  ASSERT_EQ(stat((t / "setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id and sticky bits are never applied";
  ExtractEntryToFile(m.Archive.get(), m.Item(5), t.U("ro.txt"));
  ASSERT_EQ(stat((t / "ro.txt").c_str(), &st), 0);
  // The DOS read-only attribute takes the write permission from owner, group and others alike.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // The date of a good entry is applied: 2025-01-01 12:00:00 local time.
  ASSERT_EQ(stat((t / "tool").c_str(), &st), 0);
  // The stored date has no time zone and is taken as local time, so the expected value goes
  // through the same conversion to be right in any zone.
  EXPECT_EQ(st.st_mtime, LocalToUnixTime(EncodeDate(2025, 1, 1) + EncodeTime(12, 0, 0, 0)));
}

TEST(AbUnzPrcDecode, TruncatedAndOversizedEntriesLeaveNoFile) {
  const std::string data(5000, 'd');
  std::string bytes = Build({{.Name = "big", .Data = data}});
  // Central sizes claim more than the archive holds: the stored copy runs out.
  const size_t cd = bytes.find("PK\x01\x02");
  // In a central record the compressed size is at offset 20 and the uncompressed size at 24.
  // Setting the third byte of each turns 5000 (0x1388) into 0x7F1388 = 8328072. Both change
  // together, since a stored entry has equal sizes.
  bytes[cd + 20 + 2] = '\x7F';
  bytes[cd + 24 + 2] = '\x7F';
  Mem m(bytes);
  TempDir t;
  // With a single entry there is no neighbour to overlap, so the error comes from the copy itself,
  // and the part already written must be removed.
  EXPECT_THROW(ExtractEntryToFile(m.Archive.get(), m.Item(0), t.U("big")), EReadError);
  EXPECT_FALSE(PathExists(t.U("big")));

  // A local header offset past the end, and one pointing at junk.
  std::string far = Build({{.Name = "x", .Data = "abc"}});
  const size_t cd2 = far.find("PK\x01\x02");
  // Offset 42 holds the position of the local header. Its top byte makes that 0x10000000, far
  // behind the end of this small archive.
  far[cd2 + 42 + 3] = '\x10';
  Mem m2(far);
  EXPECT_THROW(m2.ToString(0), EAbZipInvalid);
  // The top byte is cleared again so that the next change gives offset 5, a place inside the
  // header where no signature stands.
  far[cd2 + 42 + 3] = '\0';
  far[cd2 + 42] = '\x05';
  Mem m3(far);
  EXPECT_THROW(m3.ToString(0), EAbZipInvalid);
}

// ---------------------------------------------------------------------------------------------
// Encryption and passwords

TEST(AbUnzPrcPassword, CheckByteFromCrcOrLocalTime) {
  Entry plain = EncryptedEntry("a.txt", "secret text", "pw", false);
  Entry streamed = EncryptedEntry("b.txt", "more secret text", "pw", true);
  // The CRC's high byte differs from the time's, so only the right rule accepts each.
  ASSERT_NE(static_cast<uint8_t>(streamed.Crc >> 24), static_cast<uint8_t>(streamed.Time >> 8));
  Mem m(Build({plain, streamed}));
  // One password serves both entries; they differ only in where the check byte comes from.
  m.Archive->SetPassword("pw");
  EXPECT_EQ(m.ToString(0), "secret text");
  EXPECT_EQ(m.ToString(1), "more secret text");
}

TEST(AbUnzPrcPassword, RetriesAndAnswers) {
  // A single encrypted entry serves all rows; each row loads it into a new archive, so no password
  // carries over.
  const std::string bytes = Build({EncryptedEntry("a.txt", "hidden", "right", false)});
  struct Row {
    const char* Case;
    AnsiString Preset;
    uint8_t Retries;
    std::vector<AnsiString> Answers;  // handler answers in turn; none: no handler
    bool HaveHandler;
    int ExpectedCalls;
    enum { Ok, InvalidPassword, UserAbort } Result;
  };
  // The retry count limits the calls of the handler. A preset password is tried first and uses up
  // no retry, so "wrong" with 3 retries still allows three questions. An empty answer has two
  // meanings: to the very first question it counts as an invalid password, but after a password
  // has failed it means the user gives up.
  const Row rows[] = {
      {"preset wrong, same wrong answers", "wrong", 3, {"wrong", "wrong", "wrong", "wrong"}, true, 3,
       Row::InvalidPassword},
      {"no retries", "wrong", 0, {"wrong"}, true, 0, Row::InvalidPassword},
      {"preset wrong, no handler", "wrong", 3, {}, false, 0, Row::InvalidPassword},
      {"asked first, right answer", "", 3, {"right"}, true, 1, Row::Ok},
      {"preset wrong, right on second answer", "wrong", 3, {"bad", "right"}, true, 2, Row::Ok},
      {"empty first answer", "", 3, {""}, true, 1, Row::InvalidPassword},
      {"empty answer during retry", "wrong", 3, {""}, true, 1, Row::UserAbort},
      {"nothing set, no handler", "", 3, {}, false, 0, Row::InvalidPassword},
      {"asked first, wrong answers", "", 3, {"a", "b", "c", "d"}, true, 3, Row::InvalidPassword},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Case);
    Mem m(bytes);
    m.Archive->SetPassword(r.Preset);
    m.Archive->SetPasswordRetries(r.Retries);
    int calls = 0;
    if (r.HaveHandler)
      m.Archive->SetOnNeedPassword([&](TObject* Sender, AnsiString& NewPassword) {
        EXPECT_EQ(Sender, m.Archive.get());
        // Some rows hold a fourth answer although only three calls are expected, so one call too
        // many shows up in the count; at() would throw if the answers ran out.
        NewPassword = r.Answers.at(static_cast<size_t>(calls));
        ++calls;
      });
    switch (r.Result) {
      case Row::Ok:
        EXPECT_EQ(m.ToString(0), "hidden");
        // The accepted password stays in the archive, in place of a wrong preset one.
        EXPECT_EQ(m.Archive->GetPassword(), "right");
        break;
      case Row::InvalidPassword: EXPECT_THROW(m.ToString(0), EAbZipInvalidPassword); break;
      case Row::UserAbort: EXPECT_THROW(m.ToString(0), EAbUserAbort); break;
    }
    EXPECT_EQ(calls, r.ExpectedCalls);
  }
}

TEST(AbUnzPrcPassword, AbortWhileWritingFileInvalidatesArchive) {
  const std::string data(300000, 'z');
  Mem m(Build({{.Name = "z", .Data = data}}));
  // Asks to stop at 50 percent or later, when extraction is well under way.
  m.Archive->SetOnArchiveItemProgress(
      [](TObject*, TAbArchiveItem*, uint8_t Progress, bool& Abort) { Abort = Progress >= 50; });
  m.Archive->SetExtractOptions({eoCreateDirs, eoRestorePath});
  TempDir t;
  EXPECT_THROW(ExtractEntryToFile(m.Archive.get(), m.Item(0), t.U("z")), EAbUserAbort);
  // The abort has two effects beyond the exception: the archive's status becomes asInvalid, and
  // the unfinished file is gone.
  EXPECT_EQ(m.Archive->GetStatus(), asInvalid);
  EXPECT_FALSE(PathExists(t.U("z")));
}

// ---------------------------------------------------------------------------------------------
// Testing entries

TEST(AbUnzPrcTest, LocalHeaderMustMatchCentralRecord) {
  struct Row {
    const char* Case;
    Entry E;
    bool Valid;
  };
  Entry base{.Name = "f.txt", .Data = "payload"};
  // Builds an entry whose local header is written separately but first gets the same values as the
  // central record. The change then makes the one difference that the row is about.
  auto with = [&](auto change) {
    Entry e = base;
    e.LocalOverride = true;
    e.LocalFlags = e.Flags;
    e.LocalCrc = CrcOf(e.Data);
    e.LocalCompressed = e.LocalUncompressed = static_cast<uint32_t>(e.Data.size());
    change(e);
    return e;
  };
  // A Zip64 record with both sizes, 8 bytes each; 7 is the length of "payload". The last row keeps
  // only the first 8 bytes, so one size is missing.
  std::string z64;
  Put64(z64, 7);
  Put64(z64, 7);
  // Differences are accepted where writers produce them for good reason. With bit 3 set (flags 8)
  // the real CRC and sizes follow the data, so zeros in the local header are valid, as is a
  // missing time. The same zero time without that bit is an error.
  const Row rows[] = {
      {"identical", base, true},
      {"other CRC", with([](Entry& e) { e.LocalCrc ^= 1; }), false},
      {"other size", with([](Entry& e) { e.LocalCompressed = 8; }), false},
      {"other flags", with([](Entry& e) { e.LocalFlags = 2; }), false},
      {"other version needed (Info-ZIP -fz folders)", with([](Entry& e) { e.Needed = 10; e.LocalNeeded = 45; }), true},
      {"data descriptor: zero CRC and sizes",
       with([](Entry& e) { e.Flags = e.LocalFlags = 8; e.LocalCrc = 0; e.LocalCompressed = e.LocalUncompressed = 0; }),
       true},
      {"data descriptor, streamed without time", with([](Entry& e) {
         e.Flags = e.LocalFlags = 8;
         e.LocalCrc = 0;
         e.LocalCompressed = e.LocalUncompressed = 0;
         e.LocalTimeZero = true;
       }), true},
      {"other time", with([](Entry& e) { e.LocalTimeZero = true; }), false},
      {"Zip64 sizes in the local header",
       with([&](Entry& e) { e.LocalExtra = Extra(1, z64); e.LocalCompressed = e.LocalUncompressed = 0xFFFFFFFF; }), true},
      {"short Zip64 record", with([&](Entry& e) { e.LocalExtra = Extra(1, z64.substr(0, 8)); }), false},
  };
  std::vector<Entry> entries;
  // All rows go into one archive in order, so item i belongs to rows[i].
  for (const Row& r : rows) entries.push_back(r.E);
  // A name differing between the records.
  std::string bytes = Build(entries);
  Mem m(bytes);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].Case);
    if (rows[i].Valid)
      EXPECT_NO_THROW(TestEntry(m.Archive.get(), m.Item(static_cast<int>(i))));
    else
      EXPECT_THROW(TestEntry(m.Archive.get(), m.Item(static_cast<int>(i))), EAbZipInvalidLFH);
  }
  std::string renamed = Build({base});
  // The fixed part of a local header is 30 bytes long and this one starts at 0. The central record
  // keeps the name f.txt, so the two disagree.
  renamed[30] = 'g';  // first name byte of the local header
  Mem m2(renamed);
  EXPECT_THROW(TestEntry(m2.Archive.get(), m2.Item(0)), EAbZipInvalidLFH);
  EXPECT_EQ(m2.ToString(0), "payload");  // extraction does not compare
  // Here only the CRC of the data is wrong, so the test gets past the header comparison and fails
  // on the contents.
  Mem m3(Build({{.Name = "c", .Data = "x", .HaveCrc = true, .Crc = 5}}));
  EXPECT_THROW(TestEntry(m3.Archive.get(), m3.Item(0)), EAbZipBadCRC);
}

// ---------------------------------------------------------------------------------------------
// Hostile archives

TEST(AbUnzPrcHostile, EntriesCoveringOtherEntriesAreRefused) {
  // An overlapping "zip bomb": an entry whose data runs over the next entry's local header, and
  // entries that share one local header.
  const std::vector<Entry> entries = {{.Name = "a", .Data = "AAAA"}, {.Name = "b", .Data = "BBBB"},
                                      {.Name = "c", .Data = "CCCC"}};
  std::string covering = Build(entries);
  const size_t cdA = covering.find("PK\x01\x02");
  // Offset 20 is the compressed size. If the local headers carry no extra fields, the data of "a"
  // begins at 30 + 1 = 31 and the header of "b" at 35, but 60 bytes reach to 91.
  covering[cdA + 20] = 60;  // compressed size of "a" reaches into "b"
  Mem m(covering);
  EXPECT_THROW(m.ToString(0), EAbZipInvalid);
  // Only the entry that reaches too far is refused; the one it covers still extracts.
  EXPECT_EQ(m.ToString(1), "BBBB");

  std::string shared = Build(entries);
  // Searching 4 bytes behind the first central signature finds the second record, that of "b".
  const size_t cdB = shared.find("PK\x01\x02", shared.find("PK\x01\x02") + 4);
  for (int i = 0; i < 4; ++i) shared[cdB + 42 + i] = 0;  // "b" points at the header of "a"
  Mem m2(shared);
  // When two entries share a local header, neither can be told to be the rightful one, so both are
  // refused; "c" is untouched.
  EXPECT_THROW(m2.ToString(0), EAbZipInvalid);
  EXPECT_THROW(m2.ToString(1), EAbZipInvalid);
  EXPECT_EQ(m2.ToString(2), "CCCC");

  // Disk numbers mean nothing in a single file and do not hide the overlap.
  std::string disks = covering;
  // Offset 34 is the number of the disk on which the entry starts.
  disks[cdA + 34] = 7;
  Mem m3(disks);
  EXPECT_THROW(m3.ToString(0), EAbZipInvalid);
}

TEST(AbUnzPrcHostile, DataLongerThanDeclaredIsStopped) {
  // A deflate stream of 5 MB of zeros under a header that declares 1000 bytes.
  TempDir t;
  testsupport::WriteFileString(t / "mk.py",
      "import zipfile, zlib, sys\n"
      "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('zeros', b'\\0' * 5000000)\n"
      "d = bytearray(open('big.zip', 'rb').read())\n"
      "small = zlib.crc32(b'\\0' * 1000)\n"
      "for sig, off in ((b'PK\\x03\\x04', 14), (b'PK\\x01\\x02', 16)):\n"
      "  i = d.find(sig)\n"
      "  d[i + off:i + off + 4] = small.to_bytes(4, 'little')\n"
      "  d[i + off + 8:i + off + 12] = (1000).to_bytes(4, 'little')\n"
      "open('lying.zip', 'wb').write(d)\n");
  // The script replaces the CRC and the uncompressed size in both headers. The CRC is that of the
  // first 1000 zeros, so output simply cut at 1000 bytes would pass the check; only a limit on
  // what the decoder may write exposes the entry.
  RunOk("python3 mk.py", t.Path());
  const auto failures = ExtractAll(t / "lying.zip", t / "out");
  ASSERT_EQ(failures.size(), 1u);
  // The code is the one for a CRC mismatch, but unlike a real mismatch reported to the handler
  // this one keeps no file, because the output was stopped midway.
  EXPECT_EQ(failures[0].Code, AbZipBadCRC);
  EXPECT_FALSE(PathExists(t.U("out/zeros")));
}

TEST(AbUnzPrcHostile, NothingIsWrittenOutsideTheTarget) {
  TempDir t;
  const std::string bytes = Build({{.Name = "../../escape1.txt", .Data = "x"},
                                   {.Name = "/tmp/escape2.txt", .Data = "x"},
                                   {.Name = "..\\..\\escape3.txt", .Data = "x"},
                                   {.Name = "C:\\escape4.txt", .Data = "x"},
                                   {.Name = "ok/../../escape5.txt", .Data = "x"},
                                   {.Name = "fine.txt", .Data = "inside"}});
  testsupport::WriteFileBytes(t / "evil.zip", bytes.data(), bytes.size());
  // The target lies three folders deep so that names climbing two levels would still land inside
  // t: "../../escape1.txt" would become a/escape1.txt and appear in the list below.
  const std::string out = t / "a/b/out";
  // The failures are ignored on purpose: whether a bad name is refused or skipped does not matter
  // here, only which files exist afterwards.
  ExtractAll(t / "evil.zip", out);
  EXPECT_EQ(testsupport::ListFiles(t.Path()), (std::vector<std::string>{"a/b/out/fine.txt", "evil.zip"}));
  // An absolute path would lead out of the temporary folder, where the listing cannot see it, so
  // it is checked separately.
  EXPECT_FALSE(FileExists(u"/tmp/escape2.txt"));
}
