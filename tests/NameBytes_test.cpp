// Stored names that are no valid text, extracted through the component: each entry lands in its
// own file whose on-disk name is exactly the stored bytes (ZIP names flagged UTF-8, the Info-ZIP
// Unicode path record, pax paths from Python's tarfile and GNU tar, code-page bytes the
// converter rejects), instead of all of them becoming one "n\uFFFD.txt".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AbUnzper.h"
#include "AbZipTestBuilder.h"
#include "CodePage.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Forces the ANSI and OEM code pages for one test and restores the locale's afterwards.
class CodePages {
public:
  CodePages(uint32_t Ansi, uint32_t Oem) { SetCodePagesForTesting(Ansi, Oem); }
  ~CodePages() { SetCodePagesForTesting(0, 0); }
};

// Extracts every entry of Archive into Out, restoring folders; the failures by entry name.
std::vector<std::string> ExtractAll(const std::string& Archive, const TempDir& Out) {
  std::vector<std::string> failures;
  TAbUnZipper z;
  z.SetOnProcessItemFailure([&failures](TObject*, TAbArchiveItem* Item, TAbProcessType,
                                        TAbErrorClass, int32_t) {
    failures.push_back(UnicodeToUTF8(Item->GetFileName()));
  });
  z.SetFileName(UTF8ToUnicode(Archive));
  z.SetBaseDirectory(Out.UPath());
  z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
  z.ExtractFiles(u"*");
  return failures;
}

// Each fixture stores in every file its own stored name: the file found under a name must
// hold exactly that name, so a second entry cannot have replaced the first.
void ExpectFilesNamedByContent(const TempDir& Out, const std::vector<std::string>& Names) {
  EXPECT_EQ(ListFiles(Out.Path()), Names);
  for (const std::string& n : ListFiles(Out.Path()))
    EXPECT_EQ(ReadFileString(Out / n), n) << testing::PrintToString(n);
}

std::string ZipOf(const std::vector<zipbuild::Entry>& Entries, const TempDir& Dir) {
  const std::string path = Dir / "names.zip";
  WriteFileString(path, zipbuild::Build(Entries));
  return path;
}

zipbuild::Entry ZipEntry(const std::string& Name, uint16_t Flags, const std::string& Content) {
  zipbuild::Entry e;
  e.Name = Name;
  e.Flags = Flags;
  e.Data = Content;
  return e;
}

constexpr uint16_t FlagUtf8 = 0x0800;  // general purpose bit 11: the name is UTF-8

}  // namespace

// The case: two entries claimed to be UTF-8 whose names differ only in an invalid byte.
TEST(NameBytes, ZipNamesFlaggedUtf8KeepTheirBytes) {
  CodePages cp(1252, 437);
  TempDir in, out;
  const std::vector<std::string> names = {"n\xfe.txt", "n\xff.txt", "sub\xc0\xaf/x\xed\xa0\x80.txt"};
  std::vector<zipbuild::Entry> entries;
  for (const std::string& n : names) entries.push_back(ZipEntry(n, FlagUtf8, n));
  EXPECT_TRUE(ExtractAll(ZipOf(entries, in), out).empty());
  ExpectFilesNamedByContent(out, names);
}

// The Info-ZIP Unicode path record (0x7075) wins over the stored name when its CRC matches;
// its UTF-8 text keeps undecodable bytes too.
TEST(NameBytes, ZipUnicodePathRecordKeepsItsBytes) {
  CodePages cp(1252, 437);
  TempDir in, out;
  std::vector<zipbuild::Entry> entries;
  for (const std::string& utf8 : {std::string("u\xff.txt"), std::string("u\xfe.txt")}) {
    const std::string stored = "u_" + std::to_string(entries.size()) + ".txt";
    std::string record = "\x01";
    zipbuild::Put32(record, zipbuild::CrcOf(stored));
    record += utf8;
    zipbuild::Entry e = ZipEntry(stored, 0, utf8);
    e.CentralExtra = zipbuild::Extra(0x7075, record);
    entries.push_back(e);
  }
  EXPECT_TRUE(ExtractAll(ZipOf(entries, in), out).empty());
  ExpectFilesNamedByContent(out, {"u\xfe.txt", "u\xff.txt"});
}

// Unflagged names in a code page: bytes the converter rejects (0xCA, 0xD9, 0xFF in 1255) stay
// bytes; the others still become their characters.
TEST(NameBytes, ZipCodePageBytesTheConverterRejects) {
  CodePages cp(1255, 862);
  TempDir in, out;
  std::vector<zipbuild::Entry> entries;
  for (const std::string& n : {std::string("n\xca.txt"), std::string("n\xd9.txt"), std::string("n\xff.txt")})
    entries.push_back(ZipEntry(n, 0, n));
  // 0xE0 is the Hebrew letter alef in 1255.
  zipbuild::Entry alef = ZipEntry("n\xe0.txt", 0, "n\xd7\x90.txt");
  entries.push_back(alef);
  EXPECT_TRUE(ExtractAll(ZipOf(entries, in), out).empty());
  ExpectFilesNamedByContent(out, {"n\xca.txt", "n\xd7\x90.txt", "n\xd9.txt", "n\xff.txt"});
}

// Tar archives from two writers: Python's tarfile (encoding utf-8, errors surrogateescape) and
// GNU tar from files with such names. Both put the raw bytes in a pax path record (with
// hdrcharset=BINARY where the writer knows they are no UTF-8); the long name needs pax anyway.
TEST(NameBytes, TarPaxPathsKeepTheirBytes) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  CodePages cp(1252, 437);
  const std::string longName = "d\x80/" + std::string(120, 'x') + "\xff.txt";
  const std::vector<std::string> names = {"d\x80/" + std::string(120, 'x') + "\xff.txt", "n\xfe.txt", "n\xff.txt"};
  ASSERT_EQ(names[0], longName);
  TempDir in;
  WriteFileString(in / "make.py",
                  "import io, sys, tarfile\n"
                  "with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT,\n"
                  "                  encoding='utf-8', errors='surrogateescape') as t:\n"
                  "    for raw in sys.argv[2:]:\n"
                  "        data = bytes.fromhex(raw)\n"
                  "        info = tarfile.TarInfo(data.decode('utf-8', 'surrogateescape'))\n"
                  "        info.size = len(data)\n"
                  "        t.addfile(info, io.BytesIO(data))\n");
  std::string args;
  for (const std::string& n : names) {
    args += ' ';
    for (unsigned char c : n) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      args += hex;
    }
  }
  RunOk("python3 make.py py.tar" + args, in.Path());
  // GNU tar reads the same names from the file system.
  for (const std::string& n : names) {
    MakeDirs(in / ("src/" + n.substr(0, n.rfind('/') == std::string::npos ? 0 : n.rfind('/'))));
    WriteFileString(in / ("src/" + n), n);
  }
  RunOk("tar --format=posix -cf gnu.tar -C src " + Quote(names[0]) + " " + Quote(names[1]) + " " +
            Quote(names[2]),
        in.Path());
  for (const char* archive : {"py.tar", "gnu.tar"}) {
    SCOPED_TRACE(archive);
    TempDir out;
    EXPECT_TRUE(ExtractAll(in / archive, out).empty());
    ExpectFilesNamedByContent(out, names);
  }
}

// A GNU-format header records no encoding: its name bytes go through the code-page rules, which
// give characters for 0xFE and 0xFF in 1252 (the names stay apart) and keep the bytes that 1255
// rejects.
TEST(NameBytes, TarHeaderNamesFollowTheCodePageRules) {
  TempDir in;
  for (const std::string& n : {std::string("n\xfc.txt"), std::string("n\xfe.txt"), std::string("n\xff.txt")})
    WriteFileString(in / ("src/" + n), n);
  RunOk("tar --format=gnu -cf gnu.tar -C src " + Quote("n\xfc.txt") + " " + Quote("n\xfe.txt") + " " +
            Quote("n\xff.txt"),
        in.Path());
  {
    CodePages cp(1252, 437);
    TempDir out;
    EXPECT_TRUE(ExtractAll(in / "gnu.tar", out).empty());
    EXPECT_EQ(ListFiles(out.Path()),
              (std::vector<std::string>{"n\xc3\xbc.txt", "n\xc3\xbe.txt", "n\xc3\xbf.txt"}));
  }
  {
    CodePages cp(1255, 862);
    TempDir out;
    EXPECT_TRUE(ExtractAll(in / "gnu.tar", out).empty());
    // 0xFE is the right-to-left mark in 1255; 0xFC and 0xFF are undefined there.
    EXPECT_EQ(ListFiles(out.Path()), (std::vector<std::string>{"n\xe2\x80\x8f.txt", "n\xfc.txt", "n\xff.txt"}));
    EXPECT_EQ(ReadFileString(out / "n\xff.txt"), "n\xff.txt");
  }
}

// The gzip FNAME goes through the same rules.
TEST(NameBytes, GzipNameKeepsRejectedBytes) {
  CodePages cp(1255, 862);
  TempDir in, out;
  WriteFileString(in / "n\xff.txt", "n\xff.txt");
  RunOk("gzip -c " + Quote("n\xff.txt") + " > name.gz", in.Path());
  EXPECT_TRUE(ExtractAll(in / "name.gz", out).empty());
  ExpectFilesNamedByContent(out, {"n\xff.txt"});
}
