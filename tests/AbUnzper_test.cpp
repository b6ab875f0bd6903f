// The extracting component and type detection: defaults, opening and failing to open, the
// forced type, tar opened by name without the component's options, BaseDirectory rules,
// Sender, and detection by name and contents.
#include <gtest/gtest.h>

#include "AbBrowse.h"
#include "AbUnzper.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Each test gets its own three temporary folders with both archives packed afresh from the same
// tree, so a test may add files to In without affecting another.
struct ComponentFixture : ::testing::Test {
  TempDir Src, In, Out;
  void SetUp() override {
    WriteFileString(Src / "a.txt", "alpha\n");
    WriteFileString(Src / "sub/b.txt", "bravo\n");
    // Packing from inside Src with relative names stores a.txt, the folder sub/ and sub/b.txt,
    // which are the three items the GetCount checks expect.
    RunOk("zip -qr " + Quote(In / "t.zip") + " a.txt sub", Src.Path());
    RunOk("tar -cf " + Quote(In / "t.tar") + " a.txt sub", Src.Path());
  }
};

}  // namespace

TEST(AbUnZipper, Defaults) {
  TAbUnZipper z;
  EXPECT_EQ(z.GetExtractOptions(), TAbExtractOptions{eoCreateDirs});
  EXPECT_EQ(z.GetPasswordRetries(), 3);
  EXPECT_EQ(z.GetArchiveType(), atUnknown);
  EXPECT_FALSE(z.GetForceType());
  EXPECT_EQ(z.GetStatus(), asInvalid);
  EXPECT_EQ(z.GetCount(), 0);
  EXPECT_EQ(z.GetVersion(), u"5.0");
  // Without an archive, calls that act on items throw, while the queries answer with 0 or -1.
  EXPECT_THROW(z.ExtractFiles(u"*.*"), EAbNoArchive);
  EXPECT_THROW(z.TagItems(u"*"), EAbNoArchive);
  EXPECT_EQ(z.FindFile(u"x"), -1);
}

TEST_F(ComponentFixture, MissingOrEmptyFileKeepsTheOpenArchive) {
  TAbUnZipper z;
  z.SetFileName(In.U("t.zip"));
  EXPECT_EQ(z.GetArchiveType(), atZip);
  EXPECT_EQ(z.GetCount(), 3);
  // Both failures must come before the open archive is given up: a missing file and an empty one
  // leave the name and the count of t.zip as they were.
  EXPECT_THROW(z.SetFileName(In.U("missing.zip")), EAbFileNotFound);
  WriteFileString(In / "empty.zip", "");
  EXPECT_THROW(z.SetFileName(In.U("empty.zip")), EAbBadStream);
  EXPECT_EQ(z.GetFileName(), In.U("t.zip"));
  EXPECT_EQ(z.GetCount(), 3);
  // Extracting shows that the old archive can still be read, not just that its name and count were
  // kept.
  z.SetBaseDirectory(Out.UPath());
  z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
  z.ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(Out / "sub/b.txt"), "bravo\n");
}

TEST_F(ComponentFixture, ForcedCabinetIsUnhandledAfterClosingTheOldArchive) {
  TAbUnZipper z;
  z.SetFileName(In.U("t.zip"));
  // Forcing puts the type set here in place of detection, which would have found a tar in t.tar.
  z.SetForceType(true);
  z.SetArchiveType(atCab);
  EXPECT_THROW(z.SetFileName(In.U("t.tar")), EAbUnhandledType);
  // Unlike a missing file, an unhandled type is noticed late: the old archive is gone and the new
  // name is already stored.
  EXPECT_EQ(z.GetArchive(), nullptr);
  EXPECT_EQ(z.GetFileName(), In.U("t.tar"));
}

TEST_F(ComponentFixture, TarByNameIgnoresTheComponentsOptionsUntilSetAgain) {
  TAbUnZipper z;
  z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
  z.SetBaseDirectory(Out.UPath());
  z.SetFileName(In.U("t.tar"));
  EXPECT_EQ(z.GetArchiveType(), atTar);
  z.ExtractFiles(u"*.*");
  // No options: folders not restored, so sub/b.txt lands as b.txt.
  EXPECT_EQ(ListFiles(Out.Path()), (std::vector<std::string>{"a.txt", "b.txt"}));
  // A fresh folder keeps the flattened files of the first run out of the second result.
  TempDir out2;
  z.SetBaseDirectory(out2.UPath());
  // Setting the same options again, now with the tar open, hands them to that archive, so the
  // folder sub is restored.
  z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
  z.ExtractFiles(u"*.*");
  EXPECT_EQ(ReadFileString(out2 / "sub/b.txt"), "bravo\n");
}

TEST_F(ComponentFixture, BaseDirectoryRules) {
  TAbUnZipper z;
  z.SetBaseDirectory(In.U("nowhere"));  // no archive: stored as given
  EXPECT_EQ(z.GetBaseDirectory(), In.U("nowhere"));
  // The stored folder is checked when the new archive receives it, so the bad value surfaces at
  // opening rather than at the setter.
  EXPECT_THROW(z.SetFileName(In.U("t.zip")), EAbNoSuchDirectory);
  EXPECT_NE(z.GetArchive(), nullptr);  // created, not loaded
  z.SetBaseDirectory(Out.UPath() + u"/");
  EXPECT_EQ(z.GetBaseDirectory(), Out.UPath());
  // With an archive present the setter checks at once, and a refused folder leaves the previous
  // one in place.
  EXPECT_THROW(z.SetBaseDirectory(In.U("nowhere")), EAbNoSuchDirectory);
  EXPECT_EQ(z.GetBaseDirectory(), Out.UPath());
  // A trailing slash is dropped except here, where it is the whole path.
  z.SetBaseDirectory(u"/");
  EXPECT_EQ(z.GetBaseDirectory(), u"/");
}

TEST_F(ComponentFixture, EventsSeeTheComponentAsSender) {
  TAbUnZipper z;
  std::vector<int> progress;
  int loads = 0, changes = 0;
  z.SetOnArchiveProgress([&](TObject* Sender, uint8_t P, bool&) {
    EXPECT_EQ(Sender, &z);
    progress.push_back(P);
  });
  z.SetOnLoad([&](TObject* Sender) {
    EXPECT_EQ(Sender, &z);
    ++loads;
  });
  z.SetOnChange([&](TObject*) { ++changes; });
  z.SetBaseDirectory(Out.UPath());
  z.SetFileName(In.U("t.tar"));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(changes, 1);
  // Clearing drops anything reported while opening, so the last value checked below belongs to the
  // extraction.
  progress.clear();
  z.ExtractFiles(u"*.*");
  EXPECT_EQ(progress.back(), 100);
  z.CloseArchive();
  EXPECT_EQ(z.GetArchive(), nullptr);
  // Opening counted one change and closing counts the second.
  EXPECT_EQ(changes, 2);
}

TEST_F(ComponentFixture, OpensOnAStreamThatStaysTheCallers) {
  TAbUnZipper z;
  TMemoryStream m;
  m.LoadFromFile(In.U("t.zip"));
  z.SetStream(&m);
  EXPECT_EQ(z.GetArchiveType(), atZip);
  EXPECT_EQ(z.GetCount(), 3);
  TMemoryStream out;
  z.ExtractToStream(u"a.txt", &out);
  EXPECT_EQ(std::string(out.Data().begin(), out.Data().end()), "alpha\n");
  // m is declared after z and so is destroyed first; detaching here ends the archive while its
  // stream still exists.
  z.SetStream(nullptr);
  EXPECT_EQ(z.GetArchive(), nullptr);
  EXPECT_GT(m.GetSize(), 0);
}

TEST_F(ComponentFixture, ArchiveTypeChangeIsAcceptedAfterAFailedLoad) {
  TAbUnZipper z;
  // The text starts with the signature of a zip end record but has 11 bytes where that record
  // needs at least 22, so loading must fail.
  WriteFileString(In / "bad.zip", "PK\x05\x06 broken");
  z.SetForceType(true);
  z.SetArchiveType(atZip);
  EXPECT_ANY_THROW(z.SetFileName(In.U("bad.zip")));
  // The failed load must not pin the type to zip.
  z.SetArchiveType(atTar);
  EXPECT_EQ(z.GetArchiveType(), atTar);
}

TEST_F(ComponentFixture, DetectionByNameAndContents) {
  std::string elf = ReadFileString("/bin/true");
  WriteFileString(In / "setup.exe", elf);
  WriteFileString(In / "setupzip.exe", elf + ReadFileString(In / "t.zip"));
  // The appended zip's offsets count from its own start; this call adjusts them for the program in
  // front.
  RunOk("zip -qA " + Quote(In / "setupzip.exe"));
  RunOk("cp " + Quote(In / "t.tar") + " " + Quote(In / "notes.txt"));
  RunOk("gzip -c " + Quote(In / "t.tar") + " > " + Quote(In / "gz.zip"));
  RunOk("gzip -c " + Quote(Src / "a.txt") + " > " + Quote(In / "plain.tgz"));
  RunOk("cp " + Quote(In / "t.zip") + " " + Quote(In / "data.jar"));
  WriteFileString(In / "e.tar", "");
  // Missing and empty files are judged by name alone. Otherwise contents count: notes.txt is a tar
  // despite its name, gzip data named .zip fits neither and stays unknown, and plain.tgz is gzip
  // around text, not around a tar.
  struct Row { std::string Name; TAbArchiveType Type; } rows[] = {
      {"missing.zip", atZip},   {"e.tar", atTar},          {"data.jar", atZip},     {"setup.exe", atUnknown},
      {"setupzip.exe", atSelfExtZip}, {"notes.txt", atTar}, {"gz.zip", atUnknown},   {"plain.tgz", atGzip},
      {"t.zip", atZip},         {"t.tar", atTar},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(DetectArchiveType(In.U(r.Name)), r.Type);
  }
  EXPECT_EQ(GuessTypeFromExtension(u"X.Gz"), atGzip);
  TAbUnZipper z;
  EXPECT_THROW(z.SetFileName(In.U("gz.zip")), EAbUnhandledType);
}

TEST(Detection, CabinetHeaderWithPositionKept) {
  // A minimal CFHEADER: "MSCF", reserved, size 60, reserved, files at 44, reserved, 3.1.
  std::vector<uint8_t> cab = FromHex(
      "4d534346 00000000 3c000000 00000000 2c000000 00000000 0301 0100 0100 0000 0000 0000"
      "00000000 00000000 00000000 00000000 00000000 00000000");
  TMemoryStream m;
  m.WriteBuffer(cab.data(), static_cast<int32_t>(cab.size()));
  m.SetPosition(0);
  EXPECT_EQ(ProbeCabinet(&m), atCab);
  // Probing must put the position back, because the next probe reads from wherever the stream
  // stands.
  EXPECT_EQ(m.GetPosition(), 0);
  EXPECT_EQ(DetectStreamType(&m), atCab);
  // Six four-byte fields come first, so byte 24 is the 03 of the version; changing it to 02 must
  // be enough to refuse the header.
  m.SetPosition(24);
  uint8_t wrongVersion = 2;
  m.WriteBuffer(&wrongVersion, 1);
  m.SetPosition(0);
  EXPECT_EQ(ProbeCabinet(&m), atUnknown);
  // A signature without the rest of the header is answered with unknown, not with a read error.
  TMemoryStream shortStream;
  shortStream.WriteBuffer("MSCF", 4);
  shortStream.SetPosition(0);
  EXPECT_EQ(ProbeCabinet(&shortStream), atUnknown);
}
