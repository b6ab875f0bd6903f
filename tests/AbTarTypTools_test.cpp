// Tar archives written by real tools (GNU tar in every format, bsdtar, Python's tarfile) extract
// through TAbTarArchive to exactly the source tree; cut archives never crash and lose only what
// was cut; the shared corpus's tar archives give the peers' results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AbTarTyp.h"
#include "AbUnzper.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// How long the names in a tree may get, by what the format can store.
enum class Names { Short, Ustar, Long };

// One file system object as extraction must reproduce it.
struct Node {
  char Type = 'f';  // 'f' file, 'd' folder
  std::string Content;
  int64_t MTime = 0;
  unsigned Mode = 0;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << n.Type << " mode " << std::oct << n.Mode << std::dec << " mtime " << n.MTime << " "
            << n.Content.size() << " bytes";
}

void SetTime(const std::string& Path, int64_t T) {
  RunOk("touch -h -d @" + std::to_string(T) + " " + Quote(Path));
}

// The source tree: nested and empty folders, an empty file, an executable, a symbolic and a hard
// link, non-ASCII names, a file larger than one copy buffer, and long names as far as allowed.
void MakeSourceTree(const std::string& Root, Names N) {
  const std::string t = Root + "/tree";
  MakeDirs(t + "/empty-dir");
  MakeDirs(t + "/a/b/c");
  MakeDirs(t + "/Grüße/日本語");
  WriteFileString(t + "/empty.txt", "");
  WriteFileString(t + "/a/b/c/deep.txt", SampleText(3000, 7));
  WriteFileString(t + "/Grüße/日本語/ファイル.txt", "non-ASCII\n");
  WriteFileString(t + "/run.sh", "#!/bin/sh\necho hi\n");
  chmod((t + "/run.sh").c_str(), 0755);
  WriteFileString(t + "/private.txt", "mine");
  chmod((t + "/private.txt").c_str(), 0600);
  std::vector<uint8_t> big = RandomBytes(3 * 1024 * 1024 + 123, 42);
  WriteFileBytes(t + "/big.bin", big.data(), big.size());
  // Sizes about the reader's 256 KiB read-ahead window, so that entries run across its end.
  MakeDirs(t + "/window");
  int seed = 1;
  for (size_t size : {100000, 200000, 262144, 262145, 150000, 250000, 5000, 262143}) {
    std::vector<uint8_t> data = RandomBytes(size, seed);
    WriteFileBytes(t + "/window/" + std::to_string(seed++) + ".bin", data.data(), data.size());
  }
  fs::create_symlink("a/b/c/deep.txt", t + "/link-to-deep");
  fs::create_hard_link(t + "/run.sh", t + "/hard-run.sh");
  std::vector<std::string> dirs = {t, t + "/empty-dir", t + "/a", t + "/a/b", t + "/a/b/c",
                                   t + "/Grüße", t + "/Grüße/日本語", t + "/window"};
  if (N != Names::Short) {
    // 150 bytes in all: more than the name field holds, splittable into ustar's prefix.
    const std::string d = t + "/" + std::string(60, 'd');
    MakeDirs(d);
    dirs.push_back(d);
    WriteFileString(d + "/" + std::string(80, 'f') + ".txt", "split name");
  }
  if (N == Names::Long) {
    // Over 255 bytes, with a single name of 120.
    std::string d = t;
    for (int i = 0; i < 3; ++i) {
      d += "/" + std::string(70, char('p' + i));
      MakeDirs(d);
      dirs.push_back(d);
    }
    WriteFileString(d + "/" + std::string(120, 'L'), "long name");
  }
  int64_t stamp = 1100000001;  // odd seconds on purpose
  for (auto it = fs::recursive_directory_iterator(t); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && !it->is_symlink()) continue;
    SetTime(it->path().string(), stamp += 7);
  }
  SetTime(t + "/empty.txt", 300000000);  // 1979: before DOS dates begin
  SetTime(t + "/big.bin", 4102444801);   // 2100: beyond 32 bits
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) SetTime(*d, stamp += 11);
  chmod((t + "/a/b").c_str(), 0750);
}

// The tree below Root/tree as extraction should leave it: a symbolic link whose target stays
// inside is a link again (its own time and mode are not kept), a hard link the same file.
Node LinkNode(const fs::path& P) {
  Node n;
  n.Type = 'l';
  n.Content = fs::read_symlink(P).string();
  return n;
}

Tree Expected(const std::string& Root, unsigned Umask) {
  Tree r;
  const fs::path base = fs::path(Root);
  for (auto it = fs::recursive_directory_iterator(base / "tree"); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    Node n;
    n.MTime = st.st_mtime;
    n.Mode = st.st_mode & 0777 & ~Umask;
    if (S_ISDIR(st.st_mode)) {
      n.Type = 'd';
    } else if (S_ISREG(st.st_mode)) {
      n.Content = ReadFileString(it->path().string());
    } else if (S_ISLNK(st.st_mode)) {
      n = LinkNode(it->path());
    }
    r[it->path().lexically_relative(base).generic_string()] = n;
  }
  return r;
}

Tree Actual(const std::string& Root) {
  Tree r;
  const fs::path base = fs::path(Root);
  if (!fs::exists(base / "tree")) return r;
  for (auto it = fs::recursive_directory_iterator(base / "tree"); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    Node n;
    n.MTime = st.st_mtime;
    n.Mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) n.Type = 'd';
    else if (S_ISREG(st.st_mode)) n.Content = ReadFileString(it->path().string());
    else if (S_ISLNK(st.st_mode)) n = LinkNode(it->path());
    else n.Type = '?';
    r[it->path().lexically_relative(base).generic_string()] = n;
  }
  return r;
}

struct Extraction {
  int Count = 0;
  std::vector<UnicodeString> Failures;
  bool LoadFailed = false;
  bool EndBlocksMissing = false;
};

// Loads ArchivePath and extracts everything below Out with folders restored. A failed load still
// extracts what was loaded before the failure. ReadOnce reads the archive as it extracts, as
// the command-line tool does.
Extraction ExtractAll(const std::string& ArchivePath, const std::string& Out, bool ReadOnce = false) {
  Extraction e;
  TAbTarArchive arc(UTF8ToUnicode(ArchivePath), fmOpenRead | fmShareDenyNone);
  arc.SetReadOnce(ReadOnce);
  arc.SetOnProcessItemFailure([&](TObject*, TAbArchiveItem* Item, TAbProcessType, TAbErrorClass, int32_t) {
    e.Failures.push_back(Item->GetFileName());
  });
  try {
    arc.Load();
  } catch (const EAbTarBadOp&) {
    e.LoadFailed = true;
  }
  e.Count = arc.GetCount();
  e.EndBlocksMissing = arc.GetEndBlocksMissing();
  arc.SetBaseDirectory(UTF8ToUnicode(Out));
  arc.SetExtractOptions({eoCreateDirs, eoRestorePath});
  arc.ExtractFiles(u"*.*");
  return e;
}

struct Maker {
  const char* Name;
  const char* Tool;
  Names Level;
  std::string Command;  // run in the source root; writes ARCHIVE from "tree"
};

void PrintTo(const Maker& M, std::ostream* Os) { *Os << M.Name; }

std::string PyTar(const std::string& Format) {
  return "python3 -c 'import tarfile,sys; t=tarfile.open(sys.argv[1],\"w\"" +
         (Format.empty() ? std::string() : ",format=tarfile." + Format) +
         "); t.add(\"tree\"); t.close()' ARCHIVE";
}

const std::vector<Maker>& Makers() {
  static const std::vector<Maker> m = {
      {"gnu_v7", "tar", Names::Short, "tar --format=v7 --sort=name -cf ARCHIVE tree"},
      {"gnu_oldgnu", "tar", Names::Long, "tar --format=oldgnu --sort=name -cf ARCHIVE tree"},
      {"gnu_gnu", "tar", Names::Long, "tar --format=gnu --sort=name -cf ARCHIVE tree"},
      {"gnu_ustar", "tar", Names::Ustar, "tar --format=ustar --sort=name -cf ARCHIVE tree"},
      {"gnu_posix", "tar", Names::Long, "tar --format=posix --sort=name -cf ARCHIVE tree"},
      {"bsdtar_default", "bsdtar", Names::Long, "bsdtar -cf ARCHIVE tree"},
      {"bsdtar_ustar", "bsdtar", Names::Ustar, "bsdtar --format=ustar -cf ARCHIVE tree"},
      {"bsdtar_v7", "bsdtar", Names::Short, "bsdtar --format=v7 -cf ARCHIVE tree"},
      {"bsdtar_gnutar", "bsdtar", Names::Long, "bsdtar --format=gnutar -cf ARCHIVE tree"},
      {"python_default", "python3", Names::Long, PyTar("")},
      {"python_gnu", "python3", Names::Long, PyTar("GNU_FORMAT")},
      {"python_ustar", "python3", Names::Ustar, PyTar("USTAR_FORMAT")},
      {"python_pax", "python3", Names::Long, PyTar("PAX_FORMAT")},
  };
  return m;
}

std::string Replace(std::string S, const std::string& From, const std::string& To) {
  for (size_t p = S.find(From); p != std::string::npos; p = S.find(From, p + To.size()))
    S.replace(p, From.size(), To);
  return S;
}

class TarFromTool : public ::testing::TestWithParam<Maker> {};

TEST_P(TarFromTool, ExtractsTheSourceTree) {
  const Maker& m = GetParam();
  ASSERT_TRUE(HaveTool(m.Tool)) << m.Tool << " is needed";
  umask(022);
  TempDir src;
  MakeSourceTree(src.Path(), m.Level);
  const std::string archive = src / "t.tar";
  RunOk(Replace(m.Command, "ARCHIVE", Quote(archive)), src.Path());

  const Tree want = Expected(src.Path(), 022);
  for (const bool readOnce : {false, true}) {
    SCOPED_TRACE(readOnce ? "read once" : "loaded first");
    TempDir out;
    Extraction e = ExtractAll(archive, out.Path(), readOnce);
    EXPECT_FALSE(e.LoadFailed);
    EXPECT_TRUE(e.Failures.empty()) << UnicodeToUTF8(e.Failures.empty() ? u"" : e.Failures[0]);
    Tree got = Actual(out.Path());
    for (const auto& [name, node] : want) {
      auto g = got.find(name);
      if (g == got.end()) {
        ADD_FAILURE() << "missing: " << name;
        continue;
      }
      EXPECT_EQ(g->second, node) << name;
    }
    for (const auto& [name, node] : got)
      if (!want.count(name)) ADD_FAILURE() << "unexpected: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, TarFromTool, ::testing::ValuesIn(Makers()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Sparse files as GNU tar and bsdtar store them: old GNU 'S' entries and the pax forms.
TEST(TarSparse, ExpandsToTheSourceFile) {
  TempDir src;
  const std::string f = src / "holes.bin";
  RunOk("truncate -s 3000000 " + Quote(f));
  for (long off : {0L, 70000L, 1048576L, 2999000L - 4096L})
    RunOk("printf 'piece at " + std::to_string(off) + "' | dd of=" + Quote(f) +
          " bs=1 seek=" + std::to_string(off) + " conv=notrunc status=none");
  RunOk("truncate -s 3500000 " + Quote(f));  // and a hole at the end
  SetTime(f, 1234567891);
  const std::string want = ReadFileString(f);
  struct Row {
    const char* Name;
    std::string Command;
  } rows[] = {
      {"gnu", "tar --format=gnu --sparse -cf ARCHIVE holes.bin"},
      {"oldgnu", "tar --format=oldgnu --sparse -cf ARCHIVE holes.bin"},
      {"posix 1.0", "tar --format=posix --sparse -cf ARCHIVE holes.bin"},
      {"posix 0.1", "tar --format=posix --sparse --sparse-version=0.1 -cf ARCHIVE holes.bin"},
      {"posix 0.0", "tar --format=posix --sparse --sparse-version=0.0 -cf ARCHIVE holes.bin"},
      {"bsdtar", "bsdtar --read-sparse -cf ARCHIVE holes.bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir out;
    const std::string archive = out / "s.tar";
    RunOk(Replace(r.Command, "ARCHIVE", Quote(archive)), src.Path());
    const std::string dest = out / "x";
    MakeDirs(dest);
    Extraction e = ExtractAll(archive, dest);
    EXPECT_TRUE(e.Failures.empty());
    EXPECT_EQ(ListFiles(dest), std::vector<std::string>{"holes.bin"});
    EXPECT_TRUE(ReadFileString(dest + "/holes.bin") == want) << "bytes and size as stored";
    struct stat st {};
    stat((dest + "/holes.bin").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1234567891);
  }
}

// A 9 GiB file: its size and offsets need the base-256 form (old GNU) or pax records.
TEST(TarSparse, BeyondEightGiB) {
  TempDir src;
  const std::string f = src / "huge.bin";
  const int64_t far = (int64_t(8) << 30) + 12345;
  RunOk("truncate -s 9G " + Quote(f));
  RunOk("printf 'far piece' | dd of=" + Quote(f) + " bs=1 seek=" + std::to_string(far) +
        " conv=notrunc status=none");
  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    TempDir out;
    const std::string archive = out / "h.tar";
    RunOk(std::string("tar --sparse --format=") + format + " -cf " + Quote(archive) + " huge.bin", src.Path());
    const std::string dest = out / "x";
    MakeDirs(dest);
    Extraction e = ExtractAll(archive, dest);
    EXPECT_TRUE(e.Failures.empty());
    EXPECT_EQ(fs::file_size(dest + "/huge.bin"), uint64_t(9) << 30);
    std::ifstream in(dest + "/huge.bin", std::ios::binary);
    in.seekg(far);
    std::string piece(9, '\0');
    in.read(piece.data(), 9);
    EXPECT_EQ(piece, "far piece");
  }
}

// Every cut of an archive loads without a crash or hang, extracts the entries whose bytes are
// all there, exactly, and leaves nothing of an entry that was cut.
TEST(TarTruncated, EveryCutKeepsWhatIsWhole) {
  TempDir src;
  const std::string t = src / "tree";
  MakeDirs(t + "/sub");
  WriteFileString(t + "/one.txt", SampleText(700, 1));
  WriteFileString(t + "/sub/two.txt", SampleText(1500, 2));
  WriteFileString(t + "/sub/" + std::string(130, 'n') + ".txt", SampleText(40, 3));
  WriteFileString(t + "/three.txt", SampleText(5, 4));
  const std::string archive = src / "t.tar";
  RunOk("tar --format=gnu --sort=name -cf " + Quote(archive) + " tree", src.Path());
  const std::string whole = ReadFileString(archive);
  std::map<std::string, std::string> files;
  for (const std::string& f : ListFiles(t)) files["tree/" + f] = ReadFileString(t + "/" + f);
  // Where each file's bytes end in the archive: a cut at or after that point keeps it.
  std::map<std::string, int64_t> ends;
  {
    TAbTarArchive whole(UTF8ToUnicode(archive), fmOpenRead);
    whole.Load();
    for (int32_t i = 0; i < whole.GetCount(); ++i) {
      const TAbTarItem* it = whole.GetTarItem(i);
      if (it->GetIsDirectory()) continue;
      ends[UnicodeToUTF8(it->GetFileName())] =
          it->GetStreamPosition() + 512 * it->GetFileHeaderCount() + it->GetDataSize();
    }
  }
  ASSERT_EQ(ends.size(), files.size());

  for (size_t cut = 0; cut <= whole.size(); cut += (cut < 1024 ? 97 : 211)) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TempDir out;
    const std::string part = out / "part.tar";
    WriteFileString(part, whole.substr(0, cut));
    const std::string dest = out / "x";
    MakeDirs(dest);
    ExtractAll(part, dest);
    std::vector<std::string> whole;
    for (const auto& [name, end] : ends)
      if (end <= static_cast<int64_t>(cut)) whole.push_back(name);
    EXPECT_EQ(ListFiles(dest), whole) << "every entry before the cut, nothing of the one cut";
    for (const std::string& f : ListFiles(dest)) {
      auto it = files.find(f);
      ASSERT_NE(it, files.end()) << "unexpected " << f;
      EXPECT_EQ(ReadFileString(dest + "/" + f), it->second) << f;
    }
  }
  // The last cut is the whole archive: everything is there.
  TempDir out;
  ExtractAll(archive, out.Path());
  EXPECT_EQ(ListFiles(out.Path()).size(), files.size());
}

// Python's tarfile splits a folder name of 100 to 150 characters (with "tree/" and the slash, up
// to the prefix's 155) into the ustar prefix and an empty name field; such an entry once read as
// the end of the archive. Its pax form keeps the name in a path record instead.
TEST(TarNames, FolderWhollyInTheUstarPrefix) {
  struct Row {
    const char* Format;
    size_t Length;
    bool EmptyNameField;
  } rows[] = {{"USTAR_FORMAT", 100, true}, {"USTAR_FORMAT", 150, true}, {"PAX_FORMAT", 150, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.Format) + " " + std::to_string(r.Length));
    umask(022);
    TempDir src, out;
    const std::string dir = "tree/" + std::string(r.Length, 'd');
    MakeDirs(src / (dir + "/sub"));
    WriteFileString(src / (dir + "/f.txt"), "in the long folder\n");
    WriteFileString(src / "tree/z-after.txt", "after it\n");
    const std::string archive = src / "t.tar";
    RunOk("python3 -c 'import tarfile,sys; t=tarfile.open(sys.argv[1],\"w\",format=tarfile." +
              std::string(r.Format) + "); t.add(\"tree\"); t.close()' " + Quote(archive),
          src.Path());
    if (r.EmptyNameField) {
      // The folder's own header: magic "ustar", no name, the whole path in the prefix.
      const std::string bytes = ReadFileString(archive);
      bool found = false;
      for (size_t b = 0; b + 512 <= bytes.size() && !found; b += 512) {
        const std::string h = bytes.substr(b, 512);
        found = h.compare(257, 6, std::string("ustar\0", 6)) == 0 && h[0] == '\0' &&
                h.substr(345, 155).c_str() == dir && h[156] == '5';
      }
      ASSERT_TRUE(found) << "the fixture no longer shows the case";
    }
    Extraction e = ExtractAll(archive, out.Path());
    EXPECT_FALSE(e.LoadFailed);
    EXPECT_TRUE(e.Failures.empty());
    EXPECT_EQ(e.Count, 5);
    EXPECT_FALSE(e.EndBlocksMissing);
    EXPECT_EQ(ListFiles(out.Path()), (std::vector<std::string>{dir + "/f.txt", "tree/z-after.txt"}));
    EXPECT_TRUE(fs::is_directory(out / (dir + "/sub")));
    EXPECT_EQ(ReadFileString(out / "tree/z-after.txt"), "after it\n");
  }
}

// A tar whose data ends at an entry boundary, without the zero blocks that end it, still gives
// every entry, and says that its end is missing; through gzip and bzip2 as well. One zero block
// is a proper end; a cut inside the last entry's data is damage of that entry, not a missing end.
TEST(TarEndBlocks, CutAtAnEntryBoundary) {
  umask(022);
  TempDir src;
  MakeDirs(src / "tree/b");
  WriteFileString(src / "tree/a.txt", SampleText(700, 1));
  WriteFileString(src / "tree/b/c.txt", SampleText(1500, 2));
  const std::vector<std::string> files = {"tree/a.txt", "tree/b/c.txt"};
  struct Tool {
    const char* Name;
    std::string Command;
  } tools[] = {
      {"gnu", "tar --format=gnu --sort=name -cf ARCHIVE tree"},
      {"gnu_v7", "tar --format=v7 --sort=name -cf ARCHIVE tree"},
      {"gnu_posix", "tar --format=posix --sort=name -cf ARCHIVE tree"},
      {"bsdtar", "bsdtar -cf ARCHIVE tree"},
      {"python", PyTar("")},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.Name);
    const std::string archive = src / (std::string(t.Name) + ".tar");
    RunOk(Replace(t.Command, "ARCHIVE", Quote(archive)), src.Path());
    const std::string whole = ReadFileString(archive);
    // Where the last entry's data ends, and its padding.
    int64_t dataEnd = 0;
    std::string last;
    int count = 0;
    {
      TAbTarArchive arc(UTF8ToUnicode(archive), fmOpenRead);
      arc.Load();
      count = arc.GetCount();
      EXPECT_FALSE(arc.GetEndBlocksMissing()) << "as written";
      for (int32_t i = 0; i < count; ++i) {
        const TAbTarItem* it = arc.GetTarItem(i);
        const int64_t end = it->GetStreamPosition() + 512 * it->GetFileHeaderCount() + it->GetDataSize();
        if (end > dataEnd) {
          dataEnd = end;
          last = UnicodeToUTF8(it->GetFileName());
        }
      }
    }
    ASSERT_EQ(count, 4);
    ASSERT_NE(dataEnd % 512, 0) << "the last entry ends inside a block";
    const int64_t boundary = AlignToTarBlock(dataEnd);
    std::vector<std::string> allButLast;
    for (const std::string& f : files)
      if (f != last) allButLast.push_back(f);
    struct Cut {
      const char* Name;
      int64_t Size;
      bool EndMissing;
      std::vector<std::string> Files;
    } cuts[] = {
        {"at the entry boundary", boundary, true, files},
        {"inside the last entry's padding", dataEnd, true, files},
        {"after one zero block", boundary + 512, false, files},
        {"inside the last entry's data", dataEnd - 1, false, allButLast},
    };
    for (const Cut& c : cuts) {
      SCOPED_TRACE(c.Name);
      TempDir out;
      const std::string part = out / "part.tar";
      WriteFileString(part, whole.substr(0, static_cast<size_t>(c.Size)));
      const std::string dest = out / "x";
      MakeDirs(dest);
      Extraction e = ExtractAll(part, dest);
      EXPECT_FALSE(e.LoadFailed);
      EXPECT_EQ(e.Count, 4) << "every entry is listed";
      EXPECT_EQ(e.EndBlocksMissing, c.EndMissing);
      EXPECT_EQ(ListFiles(dest), c.Files);
      for (const std::string& f : ListFiles(dest))
        EXPECT_EQ(ReadFileString(dest + "/" + f), ReadFileString(src / f)) << f;
    }

    // The same archives compressed, opened as the command-line tool opens them.
    for (const char* compressor : {"gzip", "bzip2"}) {
      SCOPED_TRACE(compressor);
      for (bool cut : {false, true}) {
        TempDir out;
        const std::string part = out / "part.tar";
        WriteFileString(part, cut ? whole.substr(0, static_cast<size_t>(boundary)) : whole);
        RunOk(std::string(compressor) + " " + Quote(part));
        TAbUnZipper z;
        z.SetTarAutoHandle(true);
        z.SetFileName(UTF8ToUnicode(part + (compressor == std::string("gzip") ? ".gz" : ".bz2")));
        auto* tar = dynamic_cast<TAbTarArchive*>(z.GetArchive());
        ASSERT_NE(tar, nullptr);
        EXPECT_EQ(z.GetCount(), 4);
        EXPECT_EQ(tar->GetEndBlocksMissing(), cut);
        // Reloaded as the one compressed file, and back: each load answers for its own view.
        z.SetTarAutoHandle(false);
        ASSERT_EQ(z.GetArchive(), tar);
        EXPECT_EQ(z.GetCount(), 1);
        EXPECT_FALSE(tar->GetEndBlocksMissing());
        z.SetTarAutoHandle(true);
        EXPECT_EQ(z.GetCount(), 4);
        EXPECT_EQ(tar->GetEndBlocksMissing(), cut);
      }
    }
  }
}

// Corpus: tar archives other projects test with, and what the peer tools made of them.
struct CorpusEntry {
  std::string Name, Type, Sha256;
  bool Utf8 = true;
};
struct CorpusCase {
  std::string File, Verdict;
  std::vector<CorpusEntry> Entries;  // expected (or, for rejects, extracted anyway)
};

std::vector<CorpusCase> CorpusCases(const std::string& Dir) {
  // The manifest is JSON; python turns it into tab-separated lines for us.
  const std::string script =
      "import json,sys\n"
      "m=json.load(open(sys.argv[1]))\n"
      "for a in m['archives']:\n"
      "  if a['format']!='tar': continue\n"
      "  e=a['expected']; v=e.get('verdict','')\n"
      "  print('A\\t%s\\t%s'%(a['file'],v))\n"
      "  ents=e.get('entries',[]) if v!='reject' else (e.get('entries_extracted_anyway_by_all') or [])\n"
      "  for x in ents:\n"
      "    print('E\\t%s\\t%s\\t%s\\t%d'%(x['name'],x['type'],x.get('sha256',''),0 if 'name_hex' in x else 1))\n";
  TempDir tmp;
  WriteFileString(tmp / "m.py", script);
  ToolResult r = Run("python3 " + Quote(tmp / "m.py") + " " + Quote(Dir + "/manifest.json"));
  std::vector<CorpusCase> cases;
  std::istringstream in(r.Output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, '\t')) f.push_back(x);
    if (f.size() >= 3 && f[0] == "A") cases.push_back({f[1], f[2], {}});
    if (f.size() >= 5 && f[0] == "E" && !cases.empty())
      cases.back().Entries.push_back({f[1], f[2], f[3], f[4] == "1"});
  }
  return cases;
}

TEST(TarCorpus, PeersResults) {
  const std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  std::vector<CorpusCase> cases = CorpusCases(dir);
  ASSERT_GT(cases.size(), 40u);
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.File + " (" + c.Verdict + ")");
    TempDir out;
    Extraction e = ExtractAll(dir + "/" + c.File, out.Path());
    std::set<std::string> got;
    for (const std::string& f : ListFiles(out.Path())) got.insert(f);
    if (c.Verdict == "extract") {
      EXPECT_TRUE(e.Failures.empty());
      size_t files = 0;
      for (const CorpusEntry& x : c.Entries) {
        if (x.Type == "dir") {
          if (x.Utf8) {
            EXPECT_TRUE(fs::is_directory(out / x.Name)) << x.Name;
          }
          continue;
        }
        ++files;
        if (!x.Utf8) continue;  // names are decoded to Unicode; peers keep the raw bytes
        const std::string p = out / x.Name;
        if (x.Type == "symlink") {
          EXPECT_TRUE(fs::is_symlink(p)) << x.Name;
          continue;
        }
        ASSERT_TRUE(fs::is_regular_file(p)) << x.Name;
        if (x.Type == "file") {
          EXPECT_EQ(Sha256OfFile(p), x.Sha256) << x.Name;
        }
      }
      EXPECT_EQ(got.size(), files) << "one file per expected non-folder entry";
    } else if (c.Verdict == "reject") {
      // Clean failure: nothing but what every peer wrote anyway (folders).
      EXPECT_TRUE(e.LoadFailed || e.Count == 0 || !e.Failures.empty());
      EXPECT_TRUE(got.empty()) << *got.begin();
    }
    // Disputed archives: the run itself must stay safe, which TempDir's bounds and the
    // sanitizers watch.
  }
}

}  // namespace
