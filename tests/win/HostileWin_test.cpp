// Hostile names on the Windows build: drive letters, '\', UNC and \\?\ prefixes, device names,
// alternate data streams, trailing dots and spaces, names that differ only in case, and links
// planted in the tree while the run goes on. Nothing may land outside the target folder.
#include <gtest/gtest.h>

#include <windows.h>
#undef DeleteFile

#include <algorithm>
#include <string>
#include <vector>

#include "AbUnzper.h"
#include "AbZipTestBuilder.h"
#include "NameRulesWin.h"
#include "TestSupport.h"
#include "WinText.h"

using namespace testsupport;

namespace {

// The run's parent holds the archive and the target: whatever appears beside them escaped.
struct TRun {
  TempDir Parent;
  std::string Out() const { return Parent / "out"; }
  std::vector<std::string> Beside() const {
    std::vector<std::string> r;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(LongPathOf(Parent / "*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return r;
    do {
      std::string n = Utf8OfWide(fd.cFileName);
      if (n != "." && n != ".." && n != "out" && n != "h.zip") r.push_back(n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return r;
  }
  void Extract(const std::vector<zipbuild::Entry>& Entries, TAbUnZipper& Z) {
    WriteFileString(Parent / "h.zip", zipbuild::Build(Entries));
    MakeDirs(Out());
    Z.SetFileName(Parent.U("h.zip"));
    Z.SetBaseDirectory(UTF8ToUnicode(Out()));
    Z.SetExtractOptions(TAbExtractOptions{eoCreateDirs, eoRestorePath});
    Z.ExtractFiles(u"*.*");
  }
};

zipbuild::Entry File(const std::string& Name, const std::string& Data = "x") {
  zipbuild::Entry e;
  e.Name = Name;
  e.Data = Data;
  return e;
}

TEST(HostileWin, AbsoluteAndClimbingNamesAreRefused) {
  const char* names[] = {"..\\..\\evil", "../evil", "C:\\evil", "C:evil", "c:/evil", "\\evil", "/evil",
                         "\\\\srv\\share\\evil", "//srv/share/evil", "\\\\?\\C:\\evil", "\\\\.\\C:\\evil",
                         "\\\\?\\UNC\\srv\\share\\evil", "a\\..\\..\\evil", "a/../../evil", ".. \\evil2/../../x"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    TRun r;
    TAbUnZipper z;
    int unsafe = 0;
    z.SetOnUnsafeName([&](TObject*, TAbArchiveItem*) { ++unsafe; });
    r.Extract({File(n), File("ok.txt")}, z);
    EXPECT_EQ(r.Beside(), std::vector<std::string>{});
    EXPECT_EQ(ReadFileString(r.Out() + "/ok.txt"), "x");
  }
}

TEST(HostileWin, NamesWindowsCannotHoldAreRenamedWithAWarning) {
  struct Row { const char* Stored; const char* Written; };
  const Row rows[] = {
      {"CON", "_CON"},           {"nul.txt", "_nul.txt"},   {"Com1.log", "_Com1.log"}, {"LPT9", "_LPT9"},
      {"aux/f", "_AUX/f"},       {"x.", "x_"},              {"y  ", "y__"},            {"dir./f", "dir_/f"},
      {"f.txt:evil", "f.txt_evil"}, {"f.txt:s:$DATA", "f.txt_s_$DATA"}, {"q?*.txt", "q__.txt"},
      {"... ", "____"},          {".. /g", "___/g"},        {"COM10", "COM10"},        {"console", "console"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Stored);
    TRun r;
    TAbUnZipper z;
    std::vector<std::string> told;
    SetNameChangeHook([&](const UnicodeString& S, const UnicodeString&) { told.push_back(ToSysPath(S)); });
    r.Extract({File(row.Stored, "data")}, z);
    SetNameChangeHook({});
    EXPECT_EQ(ReadFileString(r.Out() + "/" + row.Written), "data");
    EXPECT_EQ(ListFiles(r.Out()).size(), 1u);
    EXPECT_EQ(r.Beside(), std::vector<std::string>{});
    EXPECT_EQ(!told.empty(), std::string(row.Stored) != row.Written);
  }
}

TEST(HostileWin, NamesThatDifferOnlyInCaseAreAnOverwriteQuestion) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm);
    TRun r;
    TAbUnZipper z;
    std::vector<std::string> asked;
    z.SetOnConfirmOverwrite([&](UnicodeString& Name, bool& Confirm) {
      asked.push_back(ToSysPath(ExtractFileName(Name)));
      Confirm = confirm;
    });
    r.Extract({File("Read.Me", "first"), File("READ.ME", "second")}, z);
    EXPECT_EQ(asked, std::vector<std::string>{"READ.ME"});
    EXPECT_EQ(ListFiles(r.Out()).size(), 1u);
    EXPECT_EQ(ReadFileString(r.Out() + "/read.me"), confirm ? "second" : "first");
  }
}

// Wine makes no junctions (FSCTL_SET_REPARSE_POINT is not supported), but shows a link of the
// host's file system as a reparse point: the planted link is made by the host's ln.
bool PlantHostLink(const std::string& At, const std::string& Target) {
  using TUnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<TUnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  char* at = unixName(LongPathOf(At).c_str());
  char* target = unixName(LongPathOf(Target).c_str());
  if (!at || !target) return false;
  const std::wstring cmd = WideOfUtf8(std::string("sh -c \"rm -rf '") + at + "' && ln -s '" + target + "' '" + at + "'\"");
  HeapFree(GetProcessHeap(), 0, at);
  HeapFree(GetProcessHeap(), 0, target);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = cmd;
  // A host program gives Wine no process handle to wait on: the link's appearance is awaited.
  if (!CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  for (int i = 0; i < 500; ++i) {
    const DWORD a = GetFileAttributesW(LongPathOf(At).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    Sleep(10);
  }
  return false;
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(HostileWin, LinksPlantedDuringTheRunAreNeverWrittenThrough) {
  if (!UnderWine()) GTEST_SKIP() << "plants links with the host's ln (Wine only)";
  struct Row { const char* Name; std::vector<std::string> Entries; std::string Planted; };
  const Row rows[] = {
      {"a folder made by the run", {"d/one.txt", "d/two.txt", "d/sub/three.txt"}, "d"},
      {"a folder deeper down", {"d/sub/one.txt", "d/sub/two.txt"}, "d/sub"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TRun r;
    TempDir outside;
    TAbUnZipper z;
    int seen = 0;
    bool planted = false;
    // After the first entry, the folder it went into becomes a link to a folder outside.
    z.SetOnConfirmProcessItem([&](TObject*, TAbArchiveItem*, TAbProcessType, bool&) {
      if (seen++ == 1) planted = PlantHostLink(r.Out() + "/" + row.Planted, outside.Path());
    });
    std::vector<zipbuild::Entry> entries;
    for (const auto& n : row.Entries) entries.push_back(File(n));
    r.Extract(entries, z);
    ASSERT_TRUE(planted);
    EXPECT_EQ(ListFiles(outside.Path()), std::vector<std::string>{}) << "written through the planted link";
    EXPECT_EQ(r.Beside(), std::vector<std::string>{});
  }
}

}  // namespace
