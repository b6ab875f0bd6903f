// The platform's Windows half: sharing modes, long paths, attributes and times, the temporary and program folders, the cabinet library, and handle-relative output.
#include <gtest/gtest.h>

#include <windows.h>
#undef DeleteFile

#include <string>

#include "AbBrowse.h"
#include "AbUnzper.h"
#include "AbUtils.h"
#include "AbZipTestBuilder.h"
#include "Cabinet.h"
#include "Classes.h"
#include "OutputFiles.h"
#include "TestSupport.h"
#include "WinText.h"

using namespace testsupport;

// Drives the portable stream, path, attribute, cabinet and output calls on real files, and in
// places checks them with direct Win32 calls instead of trusting the layer to report on itself.
// UTF-8 paths reach Win32 through LongPathOf, while the UnicodeString forms go to the calls under
// test. The tests share no variables and can run in any order. Output follows one course: open the
// folder, create an unpublished file, write to it, then Publish or Discard it, and only then look
// at the folder.
ssize_t pread(int Fd, void* Buffer, size_t Count, int64_t Offset);  // the platform's (PosixWin.h)

namespace {

// A name that does not exist gives INVALID_FILE_ATTRIBUTES, which has all bits set, so ask only
// about names known to exist.
DWORD AttributesOf(const std::string& P) { return GetFileAttributesW(LongPathOf(P).c_str()); }

// Wine keeps no archive bit: it reports every file as to be archived.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WinFileStream, SharingModesAreTheSystemsSharing) {
  TempDir d;
  WriteFileString(d / "f", "data");
  struct Row { uint16_t First; uint16_t Second; bool SecondOpens; };
  // Sharing is checked in both directions: each open's access must be allowed by the other's share
  // mode. In the second row the first stream denies writing, so a writer fails. In the last row
  // the first stream already writes, so a second one that denies writing fails, although the first
  // denies nothing.
  const Row rows[] = {
      {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, true},
      {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyNone, false},
      {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
      {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, true},
      {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.First) + " then " + std::to_string(r.Second));
    // Stays open until the end of the loop body, so the second open meets it and the next row
    // starts with no handle left.
    TFileStream first(d.U("f"), r.First);
    if (r.SecondOpens) EXPECT_NO_THROW(TFileStream(d.U("f"), r.Second));
    else EXPECT_THROW(TFileStream(d.U("f"), r.Second), EFOpenError);
  }
  EXPECT_THROW(TFileStream(d.U("missing"), fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(d.UPath(), fmOpenRead), EFOpenError) << "a folder is no file";
}

// Windows moves the file pointer on a read at an offset too: workers read an archive's handle
// by offset while its stream reads on, and the stream must read where it stands.
TEST(WinFileStream, ReadsByOffsetBesideLeaveTheStreamWhereItStands) {
  TempDir d;
  WriteFileString(d / "f", "0123456789abcdefghij");
  TFileStream f(d.U("f"), fmOpenRead | fmShareDenyWrite);
  char b[4] = {};
  f.Seek(2, soBeginning);
  // Offset 15 is 'f', after ten digits and the letters a to e. The stream still stands at 2, so
  // the next four bytes must be "2345"; had the pointer moved, they would start at 18.
  ASSERT_EQ(pread(f.GetHandle(), b, 3, 15), 3);
  EXPECT_EQ(std::string(b, 3), "fgh");
  f.ReadBuffer(b, 4);
  EXPECT_EQ(std::string(b, 4), "2345");
  // The same check after a stream read: the stream stands at 6, so "67" follows and the position
  // ends at 8.
  ASSERT_EQ(pread(f.GetHandle(), b, 2, 0), 2);
  f.ReadBuffer(b, 2);
  EXPECT_EQ(std::string(b, 2), "67");
  EXPECT_EQ(f.GetPosition(), 8);
}

TEST(WinPaths, DeepTreesGoThroughLongPathsAndBothSeparatorsWork) {
  TempDir d;
  UnicodeString p = d.UPath();
  // Twelve levels of 31 characters add 372 to the temporary path, well past MAX_PATH (260). Each
  // parent is made before its child.
  for (int i = 0; i < 12; ++i) {
    p += u"\\" + UnicodeString(30, static_cast<char16_t>(u'a' + i));
    ASSERT_TRUE(CreateDir(p));
  }
  ASSERT_GT(p.size(), 300u);
  const UnicodeString f = p + u"/file.txt";
  {
    // The inner block closes the stream, so the size is read from a finished file.
    TFileStream s(f, fmCreate);
    s.WriteBuffer("deep", 4);
  }
  EXPECT_TRUE(FileExists(f));
  EXPECT_TRUE(DirectoryExists(p));
  TSysFileInfo info;
  ASSERT_TRUE(SysFileInfo(f, info));
  EXPECT_EQ(info.Size, 4);
  EXPECT_EQ(ExtractFileName(u"C:\\a/b\\c.txt"), u"c.txt");
  EXPECT_EQ(ExtractFileDir(u"C:\\a\\c.txt"), u"C:\\a");
  // A root keeps its backslash, because "C:" alone means the current folder of that drive.
  EXPECT_EQ(ExtractFileDir(u"C:\\c.txt"), u"C:\\");
  EXPECT_EQ(ExtractFileExt(u"C:\\a.b\\c"), u"");
  EXPECT_EQ(IncludeTrailingPathDelimiter(u"C:\\x"), u"C:\\x\\");
  EXPECT_EQ(ExcludeTrailingPathDelimiter(u"C:\\"), u"C:\\");
  EXPECT_EQ(ExpandFileName(u"C:\\a\\..\\b\\.\\c"), u"C:\\b\\c");
}

// Either separator ends a folder: no second one is added after '/'.
TEST(WinPaths, AddBackslashKeepsAFolderThatEndsInEitherSeparator) {
  // "C:" and the empty string stay as they are: a backslash would turn a drive's current folder,
  // or the current folder itself, into a root.
  const std::pair<const char16_t*, const char16_t*> rows[] = {
      {u"C:\\out", u"C:\\out\\"}, {u"C:\\out\\", u"C:\\out\\"}, {u"C:/out/", u"C:/out/"},
      {u"Z:/tmp/x/", u"Z:/tmp/x/"}, {u"C:", u"C:"}, {u"C:/", u"C:/"}, {u"", u""}, {u"a/b", u"a/b\\"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(AddBackslash(in), want) << UnicodeToUTF8(in);
  // The result is a zero-based index: the backslashes stand at 2 and 4.
  EXPECT_EQ(NthBackslash(u"C:\\a\\b", 2), 4);
}

TEST(WinFiles, AttributesAndTimesAreAppliedAsStored) {
  TempDir d;
  struct Row { int32_t Attr; };
  const Row rows[] = {{faReadOnly}, {faHidden}, {faSysFile}, {faArchive},
                      {faReadOnly | faHidden | faSysFile | faArchive}, {0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Attr);
    WriteFileString(d / "f", "x");
    ASSERT_EQ(SetFileAttr(d.U("f"), r.Attr), 0);
    // The mask leaves out bits that cannot be compared: the archive bit under Wine, and
    // FILE_ATTRIBUTE_NORMAL, which Windows reports for a file with no attributes, as in the last
    // row.
    const int32_t seen = UnderWine() ? faReadOnly | faHidden | faSysFile : faReadOnly | faHidden | faSysFile | faArchive;
    EXPECT_EQ(static_cast<int32_t>(AttributesOf(d / "f")) & seen, r.Attr & seen);
    TSysFileInfo info;
    ASSERT_TRUE(SysFileInfo(d.U("f"), info));
    EXPECT_EQ(info.Attributes & seen, r.Attr & seen);
    // Clears read-only, or the next row could not rewrite the same file.
    SetFileAttributesW(LongPathOf(d / "f").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  ASSERT_TRUE(SetFileMTime(d.U("f"), 1700000000));
  TSysFileInfo info;
  ASSERT_TRUE(SysFileInfo(d.U("f"), info));
  EXPECT_EQ(info.MTime, 1700000000);
}

TEST(WinFolders, TempAndProgramFoldersAreTheSystems) {
  wchar_t buf[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, buf);
  EXPECT_EQ(ToSysPath(SystemTempPath()), Utf8OfWide(buf));
  const UnicodeString exe = ExeFolder();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.back(), u'\\');
  // Tied to the name of this test's executable; renaming the target means changing it here.
  EXPECT_TRUE(FileExists(exe + u"PlatformWin_test.exe"));
  const UnicodeString t = CreateUniqueTempFile(u"", u"RZ");
  EXPECT_TRUE(FileExists(t));
  EXPECT_EQ(ExtractFileExt(t), u".TMP");
  // The call above really creates the file in the system's folder, outside any TempDir, so it is
  // removed here.
  DeleteFile(t);
}

// The 36-byte CFHEADER of a one-folder, one-file cabinet (as gcab writes it).
std::string CabinetHeader(uint8_t Major, uint8_t Minor) {
  std::string b = "MSCF";
  zipbuild::Put32(b, 0);
  zipbuild::Put32(b, 100);  // cbCabinet
  zipbuild::Put32(b, 0);
  // The file entries start after the 36-byte header and the 8-byte CFFOLDER: 36 + 8 = 44.
  zipbuild::Put32(b, 44);  // coffFiles
  zipbuild::Put32(b, 0);
  // The minor version comes first, so 1.3 is stored as the bytes 3, 1.
  b.push_back(static_cast<char>(Minor));
  b.push_back(static_cast<char>(Major));
  zipbuild::Put16(b, 1);  // cFolders
  zipbuild::Put16(b, 1);  // cFiles
  zipbuild::Put16(b, 0);
  zipbuild::Put16(b, 0x1234);
  zipbuild::Put16(b, 0);
  b += std::string(8 + 16 + 2 + 8 + 8, '\0');  // CFFOLDER, CFFILE, its name, CFDATA
  return b;
}

TEST(WinCabinet, TheCabinetLibraryRecognizesCabinets) {
  struct Row { const char* Name; std::string Bytes; TAbArchiveType Want; };
  // The last row shows that the signature alone is not enough.
  const Row rows[] = {
      {"a cabinet header", CabinetHeader(1, 3), atCab},
      {"not a cabinet", std::string(64, 'x'), atUnknown},
      {"too short", "MSCF", atUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    auto s = MemoryStreamOf(r.Bytes.data(), r.Bytes.size());
    s->SetPosition(0);
    EXPECT_EQ(ProbeCabinet(s.get()), r.Want);
    // The probe must put the position back, since the next detection reads the same stream.
    EXPECT_EQ(s->GetPosition(), 0);
    EXPECT_EQ(DetectStreamType(s.get()), r.Want);
  }
  TempDir d;
  WriteFileString(d / "x.cab", CabinetHeader(1, 3));
  EXPECT_EQ(DetectArchiveType(d.U("x.cab"), atUnknown), atCab);
}

TEST(WinOutput, UnpublishedFilesAreMarkedForDeletionAndPublishedByHandle) {
  TempDir d;
  TOwnedFd dir(OpenFolderByPath(d.Path()));
  ASSERT_TRUE(dir.Valid());
  {
    TUnpublishedFile f;
    ASSERT_EQ(CreateUnpublished(dir.Get(), f), 0);
    ASSERT_FALSE(f.Hidden.empty());
    EXPECT_TRUE(AttributesOf(d / f.Hidden) & FILE_ATTRIBUTE_HIDDEN);
    Discard(dir.Get(), f);
  }
  EXPECT_TRUE(ListFiles(d.Path()).empty()) << "a discarded file leaves nothing";
  {
    TUnpublishedFile f;
    ASSERT_EQ(CreateUnpublished(dir.Get(), f), 0);
    ASSERT_EQ(_write(f.Fd.Get(), "one", 3), 3);
    ASSERT_EQ(Publish(dir.Get(), f, "Name.txt", false), 0);
    // Closes the handle before the file is read by its name.
    f.Fd.Reset();
  }
  EXPECT_EQ(ReadFileString(d / "Name.txt"), "one");
  EXPECT_FALSE(AttributesOf(d / "Name.txt") & FILE_ATTRIBUTE_HIDDEN);
  {
    // Names that differ only in case are one file here: publishing asks first.
    TUnpublishedFile f;
    ASSERT_EQ(CreateUnpublished(dir.Get(), f), 0);
    ASSERT_EQ(_write(f.Fd.Get(), "two", 3), 3);
    // A refusal leaves the file unpublished with its content, so the same one can be published
    // again with replacement allowed.
    EXPECT_EQ(Publish(dir.Get(), f, "NAME.TXT", false), EEXIST);
    ASSERT_EQ(Publish(dir.Get(), f, "NAME.TXT", true), 0);
    f.Fd.Reset();
  }
  // A third spelling finds the new content, and the count below shows that no second file was
  // made.
  EXPECT_EQ(ReadFileString(d / "name.txt"), "two");
  EXPECT_EQ(ListFiles(d.Path()).size(), 1u);
  // A name is one name: no separator, stream or climbing step reaches elsewhere.
  for (const char* bad : {"..", "a\\b", "a/b", "a:b", "C:", ""}) {
    SCOPED_TRACE(bad);
    TUnpublishedFile f;
    ASSERT_EQ(CreateUnpublished(dir.Get(), f), 0);
    // Refused even with replacement allowed. The file is still unpublished afterwards and has to
    // be discarded.
    EXPECT_EQ(Publish(dir.Get(), f, bad, true), EINVAL);
    EXPECT_EQ(OpenFolderAt(dir.Get(), bad), -1);
    Discard(dir.Get(), f);
  }
  // Name.txt is still the only file, so the refused names left nothing behind.
  EXPECT_EQ(ListFiles(d.Path()).size(), 1u);
}

}  // namespace
