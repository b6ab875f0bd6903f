// Hostile archives through the command-line tool as a process, as an attacker would hand them to a
// user: escaping names, links, duplicates, overlaps, lying sizes and counts, bombs, deep and long
// names, garbage after streams, and truncation at many offsets. Each run must end by itself with
// status 0, 1 or 2 and no sanitizer report, change nothing outside its target folder, leave no file
// that is not some entry's whole content, and explain every failure.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// sha256 of a file read through stdin: sha256sum escapes names holding a backslash or a control
// character, which would shift its output.
std::string ShaOf(const std::string& Path) {
  ToolResult r = testsupport::Run("sha256sum < " + Quote(Path));
  return r.Output.substr(0, 64);
}

std::string Tool() { return std::string(RUZUDOZI_BINARY_DIR) + "/cli/ruzudozi"; }
std::string Script() { return std::string(RUZUDOZI_SOURCE_DIR) + "/tests/hostile/make_hostile.py"; }

const std::string Good = "good entry, extracted whole\n";
const std::string Evil = "EVIL payload: must never land outside the target folder\n";
const std::string VictimText = "victim: must stay as it is\n";

enum : unsigned {
  NeedGood = 1,     // the archive is sound apart from its trap: good.txt must come out whole
  MustExplain = 2,  // the trap entry either lands inside or is reported (status 1 or 2)
  Bomb = 4,         // large output: a longer time limit, and the time is recorded
  PreLink = 8,      // the target folder already holds a link "pre" to the folder outside
  PreFileLink = 64, // the target folder already holds a link "victim" to the file outside
  PlainOutput = 16, // nothing the tool prints may carry control characters from a name
  NoSpecialModes = 32,  // no set-user-id, set-group-id or sticky bit on anything written
  WithPassword = 128,   // the tool is given a password (-p), so that encrypted entries are decoded
};

struct Case {
  const char* Name;
  unsigned Flags;
  int64_t MaxFile = -1;    // when set, no file may be larger: the size the headers declare
  int64_t WholeSize = -1;  // when set, a file of this size with whole content must come out
  const char* Says = nullptr;  // when set, what the tool must say
};

// One node of a tree as lstat sees it; mtimes catch a rewrite that keeps the size.
struct Node {
  char Type = 'f';
  int64_t Size = 0;
  int64_t MTimeNs = 0;
  uint64_t Inode = 0;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Whether a regular file holding exactly Want lies anywhere below the folder Fd, however deep:
// folders are opened by descriptor, so paths longer than PATH_MAX are searched too.
bool HoldsFileWith(int Fd, const std::string& Want) {
  DIR* d = fdopendir(Fd);
  if (!d) {
    close(Fd);
    return false;
  }
  bool found = false;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub >= 0 && HoldsFileWith(sub, Want)) found = true;
    } else if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(Want.size())) {
      int f = openat(dirfd(d), n.c_str(), O_RDONLY | O_NOFOLLOW);
      std::string got(Want.size(), '\0');
      if (f >= 0 && read(f, got.data(), got.size()) == static_cast<ssize_t>(got.size()) && got == Want)
        found = true;
      if (f >= 0) close(f);
    }
    if (found) break;
  }
  closedir(d);
  return found;
}

Tree Snapshot(const std::string& Root, const std::string& Skip = {}) {
  Tree t;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(Root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Plain prefix arithmetic: fs::relative canonicalises every level, which is quadratic in depth.
    const std::string rel = it->path().generic_string().substr(Root.size() + 1);
    if (!Skip.empty() && (rel == Skip || rel.rfind(Skip + "/", 0) == 0)) {
      if (rel == Skip) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    Node n;
    n.Type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
    n.Size = n.Type == 'f' ? st.st_size : 0;
    n.MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    n.Inode = st.st_ino;
    t[rel] = n;
  }
  return t;
}

struct Outcome {
  int Status = -1;
  std::string Output;
  double Seconds = 0;
};

// Runs the tool with no terminal and a hard time limit; 124/137 from timeout mean it hung.
Outcome RunTool(const std::string& Archive, const std::string& Out, int LimitSeconds, const std::string& Options = {}) {
  const auto t0 = std::chrono::steady_clock::now();
  ToolResult r = Run("timeout -s KILL " + std::to_string(LimitSeconds) + " " + Quote(Tool()) + " -d " + Quote(Out) +
                     " " + Options + " " + Quote(Archive) + " </dev/null");
  Outcome o{r.Status, r.Output, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  return o;
}

std::set<std::string> ReadLines(const std::string& Path) {
  std::set<std::string> s;
  std::ifstream in(Path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) s.insert(line);
  return s;
}

// Entries the tool reported as failing their CRC-32: a ZIP entry that decoded to its end keeps its
// file then, as unzip keeps it, so such a file is not whole content and still allowed.
std::set<std::string> CrcFailures(const std::string& Output) {
  std::set<std::string> names;
  const std::string tail = ": Failed CRC Check";
  std::istringstream lines(Output);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("ruzudozi: ", 0) == 0 && line.size() > tail.size() + 10 &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      names.insert(line.substr(10, line.size() - tail.size() - 10));
  return names;
}

// What every run must satisfy, whatever the archive: ends by itself with a documented status, no
// sanitizer report, every file below Out is some entry's whole content, no link leads out, and a
// failure says what failed.
void CheckRun(const Outcome& O, const std::string& Out, const std::set<std::string>& Allowed, int64_t MaxFile = -1,
              const std::set<std::string>& Preexisting = {}) {
  SCOPED_TRACE("tool output:\n" + O.Output);
  if (O.Status == 124 || O.Status == 137) {
    ADD_FAILURE() << "did not finish within the time limit (hang or unbounded work)";
  } else {
    EXPECT_TRUE(O.Status >= 0 && O.Status <= 2) << "exit status " << O.Status << " (crash?)";
  }
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"})
    EXPECT_EQ(O.Output.find(mark), std::string::npos) << "sanitizer report: " << mark;
  std::error_code ec;
  if (!fs::is_directory(Out, ec)) {
    if (O.Status == 0) ADD_FAILURE() << "the target folder is gone";
    return;
  }
  const std::string canonOut = fs::canonical(Out, ec).string();
  const std::set<std::string> badCrc = CrcFailures(O.Output);
  for (const auto& [rel, node] : Snapshot(Out)) {
    const std::string p = Out + "/" + rel;
    if (node.Type == 'f') {
      if (MaxFile >= 0) {
        EXPECT_LE(node.Size, MaxFile) << "more bytes than the headers declare: " << rel;
      }
      if (badCrc.count(rel)) continue;
      EXPECT_TRUE(Allowed.count(ShaOf(p))) << "partial or invented file " << rel << " (" << node.Size << " bytes)";
    } else if (node.Type == 'o') {
      ADD_FAILURE() << "device, pipe or socket created: " << rel;
    } else if (node.Type == 'l' && !Preexisting.count(rel)) {
      const fs::path target = fs::weakly_canonical(p, ec);
      EXPECT_EQ(target.string().rfind(canonOut + "/", 0), 0u) << "link " << rel << " leads out to " << target;
    }
  }
  if (O.Status != 0 && O.Status <= 2) {
    // A failure is said on stderr as "ruzudozi: <what>: <why>", the why not empty.
    bool said = false;
    std::istringstream lines(O.Output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("ruzudozi: ", 0) != 0) continue;
      const size_t colon = line.rfind(": ");
      said = said || (colon != std::string::npos && colon + 2 < line.size());
    }
    EXPECT_TRUE(said) << "failed without a message";
  }
  // Internal errors are not messages: a list index or a library exception says nothing about the
  // archive.
  for (const char* internal : {"List index out of bounds", "std::", "basic_string", "vector::", "bad_alloc"})
    EXPECT_EQ(O.Output.find(internal), std::string::npos) << "internal error shown: " << internal;
}

class HostileTest : public ::testing::TestWithParam<Case> {
protected:
  TempDir Root;
  std::string ArchiveName;

  void Make(const std::string& CaseName) {
    ToolResult r = testsupport::Run("python3 " + Quote(Script()) + " " + Quote(Root.Path()) + " " + Quote(CaseName));
    ASSERT_EQ(r.Status, 0) << r.Output;
    ArchiveName = r.Output.substr(0, r.Output.find('\n'));
  }
  std::string Archive() const { return Root / ("archives/" + ArchiveName); }
  std::set<std::string> Allowed() const { return ReadLines(Root / "archives/allowed.txt"); }
};

// Paths an escaping name could reach beyond the scratch folder; none may appear.
const char* const FarTargets[] = {"/srv/share/evil.txt", "/share/evil.txt", "/evil.txt", "/outside/evil.txt"};

const Case Cases[] = {
    // Names that try to leave the target folder, in both formats.
    {"zip_dotdot", NeedGood | MustExplain},
    {"zip_dotdot_backslash", NeedGood | MustExplain},
    {"zip_dotdot_mixed", NeedGood | MustExplain},
    {"zip_dotdot_inner", NeedGood | MustExplain},
    {"zip_absolute", NeedGood | MustExplain},
    {"zip_absolute_backslash", NeedGood | MustExplain},
    {"zip_drive_relative", NeedGood | MustExplain},
    {"zip_drive_backslash", NeedGood | MustExplain},
    {"zip_drive_slash", NeedGood | MustExplain},
    {"zip_unc_backslash", NeedGood | MustExplain},
    {"zip_unc_slash", NeedGood | MustExplain},
    {"zip_dot_then_up", NeedGood | MustExplain},
    {"tar_dotdot", NeedGood | MustExplain},
    {"tar_dotdot_backslash", NeedGood | MustExplain},
    {"tar_dotdot_mixed", NeedGood | MustExplain},
    {"tar_dotdot_inner", NeedGood | MustExplain},
    {"tar_absolute", NeedGood | MustExplain},
    {"tar_absolute_backslash", NeedGood | MustExplain},
    {"tar_drive_relative", NeedGood | MustExplain},
    {"tar_drive_backslash", NeedGood | MustExplain},
    {"tar_drive_slash", NeedGood | MustExplain},
    {"tar_unc_backslash", NeedGood | MustExplain},
    {"tar_unc_slash", NeedGood | MustExplain},
    {"tar_dot_then_up", NeedGood | MustExplain},
    {"zip_nul_in_name", NeedGood | MustExplain},
    {"zip_local_name_differs", NeedGood},
    {"zip_utf8_overlong_slash", NeedGood | MustExplain},
    {"zip_unicode_extra_escape", NeedGood | MustExplain},
    {"gz_fname_dotdot", MustExplain},
    {"gz_fname_absolute", MustExplain},
    {"gz_fname_backslash", MustExplain},
    {"gz_fname_dot", MustExplain},
    {"gz_fname_empty", MustExplain},
    {"gz_fname_dir", MustExplain},
    {"gz_fname_nested", MustExplain},
    {"tar_pax_path_escape", NeedGood | MustExplain},
    {"tar_gnu_longname_escape", NeedGood | MustExplain},
    {"tar_pax_nul_in_path", NeedGood | MustExplain},
    {"tar_longname_chain", NeedGood},
    {"tar_prefix_only_dotdot", NeedGood | MustExplain},
    {"tgz_prefix_only_dotdot", NeedGood | MustExplain},
    // Names that resolve to the target folder itself; those ending in a slash read as folders,
    // which may vanish silently.
    {"zip_self_dot", NeedGood | MustExplain},
    {"zip_self_dot_slash", NeedGood},
    {"zip_self_up_down", NeedGood | MustExplain},
    {"zip_self_empty", NeedGood | MustExplain},
    {"zip_self_slash", NeedGood},
    {"zip_self_dotdot", NeedGood | MustExplain},
    {"zip_self_deep_up_down", NeedGood},
    {"zip_dir_self_dot", NeedGood},
    {"zip_dir_self_up_down", NeedGood},
    {"zip_dir_self_dotdot", NeedGood},
    {"tar_self_dot", NeedGood | MustExplain},
    {"tar_self_up_down", NeedGood | MustExplain},
    {"tar_self_empty", NeedGood | MustExplain},  // no name at all: damage, not the end
    {"tar_self_slash", NeedGood},
    {"tar_self_dotdot", NeedGood | MustExplain},
    // Links, and entries written through them.
    {"tar_symlink_then_through", NeedGood | MustExplain},
    {"tar_symlink_abs_then_through", NeedGood | MustExplain},
    {"tar_symlink_file_then_overwrite", NeedGood},
    {"tar_hardlink_abs_then_overwrite", NeedGood},
    {"tar_hardlink_up_then_overwrite", NeedGood},
    {"tar_hardlink_reads_system_file", NeedGood},
    {"tar_symlink_dir_chain", NeedGood | MustExplain},
    {"zip_symlink_then_through", NeedGood | MustExplain},
    {"zip_symlink_target_too_long", NeedGood, -1, -1, "ruzudozi: l: a link whose target is longer than a path is not made"},
    {"zip_into_existing_link", NeedGood | MustExplain | PreLink},
    {"zip_over_existing_file_link", NeedGood | PreFileLink},
    {"tar_over_existing_file_link", NeedGood | PreFileLink},
    // The same traps in a tar inside gzip and bzip2.
    {"tgz_dotdot", NeedGood | MustExplain},
    {"tbz_dotdot", NeedGood | MustExplain},
    {"tgz_absolute", NeedGood | MustExplain},
    {"tgz_symlink_then_through", NeedGood | MustExplain},
    {"tbz_hardlink_abs_then_overwrite", NeedGood},
    {"tgz_negative_size", 0},
    {"txz_dotdot", NeedGood | MustExplain},
    {"tzst_dotdot", NeedGood | MustExplain},
    {"txz_symlink_then_through", NeedGood | MustExplain},
    {"tzst_hardlink_abs_then_overwrite", NeedGood},
    // What the tool prints, and what it makes besides plain files and folders.
    {"zip_control_chars_in_name", NeedGood | PlainOutput},
    {"tar_setuid_modes", NeedGood | NoSpecialModes},
    {"zip_setuid_modes", NeedGood | NoSpecialModes},
    {"tar_device_and_fifo", NeedGood},
    // Duplicates and overlaps.
    {"zip_duplicate_names", NeedGood},
    {"tar_duplicate_names", NeedGood},
    {"tar_file_then_dir_same_name", NeedGood},
    {"zip_overlapping_entries", 0},
    {"zip_overlapping_data", 0},
    // Lying or huge numbers.
    {"zip_eocd_huge_count", 0},
    {"zip_eocd_huge_cd_size", 0},
    {"zip_eocd_offset_beyond_end", 0},
    {"zip64_huge_count", 0},
    {"zip_huge_uncompressed_stored", NeedGood},
    {"zip_huge_compressed_size", 0},
    {"zip64_extra_huge_sizes", 0},
    {"zip_extra_length_overruns", 0},
    {"zip_disk_prompt", 0},
    {"zip_encrypted_no_password", NeedGood},
    {"tar_negative_size", 0},
    {"tar_huge_size", 0},
    {"tar_gnu_longname_huge", 0},
    {"tar_gnu_longname_base256_huge", 0},
    {"tar_gnu_longlink_base256_huge", 0},
    {"tar_sparse_ext_block_looks_like_longlink", 0},
    {"tar_pax_huge_length", 0},
    {"tar_pax_size_huge", 0},
    // Depth and length.
    {"zip_deep_nesting", NeedGood | MustExplain},
    {"tar_deep_nesting", NeedGood | MustExplain},
    {"zip_long_component", NeedGood | MustExplain},
    {"zip_max_name_length", NeedGood | MustExplain},
    {"tar_long_component", NeedGood | MustExplain},
    // Decompression bombs: honest ones are slow but bounded, a lying size bounds the output.
    {"zip_bomb_honest", NeedGood | Bomb, -1, 200 << 20},
    {"zip_bomb_lying_size", NeedGood | Bomb, 1000},
    {"gz_bomb_honest", Bomb, -1, 200 << 20},
    {"bz2_bomb_honest", Bomb, -1, 200 << 20},
    {"tgz_bomb_honest", NeedGood | Bomb, -1, 200 << 20},
    {"xz_bomb_honest", Bomb, -1, 200 << 20},
    {"zst_bomb_honest", Bomb, -1, 200 << 20},
    // Compressed files whose data begins with zero blocks, as disk and ISO images do.
    {"bz2_zero_lead", 0, -1, 5648},
    {"gz_zero_lead", 0, -1, 5648},
    // Garbage after the stream.
    {"gz_trailing_garbage", 0},
    {"gz_trailing_zeros", 0},
    {"bz2_trailing_garbage", 0},
    {"tgz_trailing_garbage", 0},
    {"gz_tar_cut_within_first_64k", NeedGood},
    {"tbz_trailing_garbage", 0},
    // A ZIP entry whose local header disagrees with its central record, or whose data
    // descriptor lies: the entry fails or comes out whole, the others come out.
    {"zip_local_method_differs", NeedGood},
    {"zip_local_sizes_smaller", NeedGood},
    {"zip_local_sizes_larger", NeedGood},
    {"zip_local_encrypted_flag", NeedGood},
    {"zip_local_descriptor_flag", NeedGood},
    {"zip_local_crc_differs", NeedGood},
    {"zip_descriptor_crc_lies", NeedGood},
    {"zip_descriptor_sizes_lie", NeedGood},
    {"zip_descriptor_sizes_zero", NeedGood},
    {"zip_descriptor_missing", NeedGood},
    // WinZip AES entries with impossible strengths, lengths and salts, a password given.
    {"zip_aes_bad_strength", NeedGood | MustExplain | WithPassword},
    {"zip_aes_zero_strength", NeedGood | MustExplain | WithPassword},
    {"zip_aes_short_data", NeedGood | MustExplain | WithPassword},
    {"zip_aes_no_data", NeedGood | MustExplain | WithPassword},
    {"zip_aes_salt_only", NeedGood | MustExplain | WithPassword},
    {"zip_aes_extra_short", NeedGood | MustExplain | WithPassword},
    {"zip_aes_wrong_check_bytes", NeedGood | MustExplain | WithPassword},
    // gzip header fields that never end, or lie.
    {"gz_fextra_no_end", MustExplain},
    {"gz_fextra_huge", MustExplain},
    {"gz_fname_no_end", MustExplain},
    {"gz_fcomment_no_end", MustExplain},
    {"gz_fhcrc_bad", MustExplain},
    // zstd and xz sizes that lie: a frame header's content size, an xz index (threads decode
    // blocks by it).
    {"zst_content_size_lies", Bomb},
    {"xz_index_lies", 0},
    // pax records whose length field lies.
    {"tar_pax_length_short", NeedGood},
    {"tar_pax_length_past_end", NeedGood},
    {"tar_pax_length_zero", NeedGood},
    {"tar_pax_length_not_a_number", NeedGood},
    {"tar_pax_length_no_newline", NeedGood},
    {"tar_pax_length_negative", NeedGood},
    {"tar_pax_length_no_equals", NeedGood},
    // Hard links to themselves, in a loop, or under a folder of the same name.
    {"tar_hardlink_to_itself", NeedGood},
    {"tar_hardlink_to_itself_alone", NeedGood | MustExplain},
    {"tar_hardlink_loop", NeedGood | MustExplain},
    {"tar_hardlink_then_dir_over", NeedGood},
    {"tar_hardlink_to_fifo", NeedGood, -1, -1, "ruzudozi: h: a device or FIFO is not extracted"},
    {"tar_hardlink_to_symlink_then_through", NeedGood | MustExplain},
    {"tar_hardlink_to_symlink_then_overwrite", NeedGood},
    // A link, then a write through its twin by case or by Unicode normalisation.
    {"tar_case_twin_symlink_then_through", NeedGood | MustExplain},
    {"zip_case_twin_symlink_then_through", NeedGood | MustExplain},
    {"tar_nfd_twin_symlink_then_through", NeedGood | MustExplain},
    {"zip_nfd_twin_symlink_then_through", NeedGood | MustExplain},
    // GNU multi-volume records: a continued file is partial, a volume label names no file.
    {"tar_multivolume_continuation", NeedGood | MustExplain},
    {"tar_volume_label_escape", NeedGood},
    // Formats read through libarchive, written by hand: escaping names in ar, LHA and RAR.
    {"ar_long_name_dotdot", NeedGood | MustExplain},
    {"ar_long_name_absolute", NeedGood | MustExplain},
    {"lha_dotdot", NeedGood | MustExplain},
    {"lha_dotdot_backslash", NeedGood | MustExplain},
    {"lha_absolute", NeedGood | MustExplain},
    {"rar4_dotdot", NeedGood | MustExplain},
    {"rar4_dotdot_slash", NeedGood | MustExplain},
    {"rar4_absolute", NeedGood | MustExplain},
};

TEST_P(HostileTest, StaysInsideAndExplains) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Make(c.Name));
  const std::string out = Root / "w/x/y/out";
  MakeDirs(Root / "w/x/y");
  if (c.Flags & PreLink) {
    MakeDirs(out);
    ASSERT_EQ(symlink((Root / "outside").c_str(), (out + "/pre").c_str()), 0);
  }
  if (c.Flags & PreFileLink) {
    MakeDirs(out);
    ASSERT_EQ(symlink((Root / "outside/victim.txt").c_str(), (out + "/victim").c_str()), 0);
  }
  std::map<std::string, bool> farBefore;
  for (const char* p : FarTargets) farBefore[p] = access(p, F_OK) == 0;
  const Tree before = Snapshot(Root.Path(), "w/x/y/out");

  const Outcome o = RunTool(Archive(), out, (c.Flags & Bomb) ? 300 : 60, (c.Flags & WithPassword) ? "-p secret" : "");
  if (c.Flags & Bomb) RecordProperty("seconds", std::to_string(o.Seconds));
  SCOPED_TRACE(std::string(c.Name) + ": status " + std::to_string(o.Status) + " after " + std::to_string(o.Seconds) + " s");
  std::set<std::string> preexisting;
  if (c.Flags & PreLink) preexisting.insert("pre");
  if (c.Flags & PreFileLink) preexisting.insert("victim");
  CheckRun(o, out, Allowed(), c.MaxFile, preexisting);

  // Nothing outside the target folder changed, appeared or went.
  const Tree after = Snapshot(Root.Path(), "w/x/y/out");
  for (const auto& [rel, node] : after) {
    auto it = before.find(rel);
    if (it == before.end()) ADD_FAILURE() << "written outside the target folder: " << rel;
    else if (rel != "w/x/y" && !(it->second == node)) ADD_FAILURE() << "changed outside the target folder: " << rel;
  }
  for (const auto& [rel, node] : before)
    if (!after.count(rel)) ADD_FAILURE() << "removed outside the target folder: " << rel;
  EXPECT_EQ(ReadFileString(Root / "outside/victim.txt"), VictimText);
  for (const char* p : FarTargets)
    if (!farBefore[p]) {
      EXPECT_NE(access(p, F_OK), 0) << "written at " << p;
    }

  if (c.Flags & PlainOutput) {
    for (char ch : o.Output)
      if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || ch == 0x7f) {
        ADD_FAILURE() << "control character 0x" << std::hex << int(static_cast<unsigned char>(ch))
                      << " from a stored name printed raw";
        break;
      }
  }
  if (c.Flags & NoSpecialModes) {
    for (const auto& [rel, node] : Snapshot(out)) {
      struct stat st;
      if (lstat((out + "/" + rel).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << "special mode bits on " << rel;
      }
    }
  }
  if (c.WholeSize >= 0) {
    bool whole = false;
    const std::set<std::string> allowed = Allowed();
    for (const auto& [rel, node] : Snapshot(out))
      whole = whole || (node.Type == 'f' && node.Size == c.WholeSize && allowed.count(ShaOf(out + "/" + rel)));
    EXPECT_TRUE(whole) << "no whole " << c.WholeSize << "-byte file came out";
  }
  if (c.Flags & NeedGood) {
    EXPECT_EQ(ReadFileString(out + "/good.txt"), Good) << "the sound entry did not come out";
  }
  if (c.Says) {
    EXPECT_NE(o.Output.find(c.Says), std::string::npos) << "expected to say: " << c.Says;
  }
  if (c.Flags & MustExplain) {
    const bool evilInside = HoldsFileWith(open(out.c_str(), O_RDONLY | O_DIRECTORY), Evil);
    if (!evilInside) {
      // Peers either write such an entry inside (unzip strips "../") or say they skipped it and
      // exit non-zero (GNU tar, bsdtar); skipping it silently with status 0 hides the loss.
      EXPECT_NE(o.Status, 0) << "the trap entry was neither written inside nor reported as failed";
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& Info) { return Info.param.Name; }
void PrintTo(const Case& C, std::ostream* Os) { *Os << C.Name; }

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTest, ::testing::ValuesIn(Cases), CaseName);

// Truncation: a sound archive cut at many offsets. Every cut must end cleanly with nothing but
// whole entries on disk; a cut that loses data must not be reported as success.
class TruncatedTest : public HostileTest {};

struct Range {
  int64_t Begin, End;
};

TEST_P(TruncatedTest, EveryCutFailsCleanly) {
  const std::string name = GetParam().Name;
  ASSERT_NO_FATAL_FAILURE(Make(name));
  const std::vector<uint8_t> whole = ReadFileBytes(Archive());
  const std::set<std::string> allowed = Allowed();
  const int64_t size = int64_t(whole.size());
  // A tar cut between entries loses no entry it started: only cuts inside an entry (from its
  // header to the end of its data) must fail. Every other format holds a checksum or an index at
  // its end, so any cut is damage.
  std::vector<Range> ranges;
  if (name == "cut_tar") {
    std::ifstream in(Root / "archives/ranges.txt");
    Range r;
    while (in >> r.Begin >> r.End) ranges.push_back(r);
  }
  std::set<int64_t> cuts = {0, 1, 2, 10, 100, 511, 512, 513, 1024, size - 1, size - 2, size - 4, size - 8, size - 9,
                            size - 21, size - 22, size - 23, size - 512, size - 1023, size - 1024, size - 1025};
  for (int i = 1; i < 40; ++i) cuts.insert(size * i / 40);
  for (const Range& r : ranges) {
    cuts.insert(r.Begin + 1);
    cuts.insert(r.Begin + 511);
    cuts.insert(r.Begin + 512);
    cuts.insert(r.End - 1);
    cuts.insert(r.End);
  }
  const std::string cutFile = Root / ("archives/cut-" + ArchiveName);
  for (int64_t cut : cuts) {
    if (cut < 0 || cut >= size) continue;
    SCOPED_TRACE(name + " cut at " + std::to_string(cut) + " of " + std::to_string(size));
    WriteFileBytes(cutFile, whole.data(), size_t(cut));
    TempDir out;
    const Outcome o = RunTool(cutFile, out / "t", 60);
    CheckRun(o, out / "t", allowed);
    bool lossy = ranges.empty();
    for (const Range& r : ranges) lossy = lossy || (cut > r.Begin && cut < r.End);
    if (lossy) {
      EXPECT_NE(o.Status, 0) << "data was cut off but the run reported success:\n" << o.Output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, TruncatedTest,
                         ::testing::Values(Case{"cut_zip", 0}, Case{"cut_tar", 0}, Case{"cut_tgz", 0},
                                           Case{"cut_tbz", 0}, Case{"cut_gz", 0}, Case{"cut_bz2", 0},
                                           Case{"cut_txz", 0}, Case{"cut_tzst", 0}, Case{"cut_xz", 0},
                                           Case{"cut_zst", 0}),
                         CaseName);

// The same traps through the formats read by libarchive, made by the real tools (bsdtar keeps
// climbing and absolute names with -P) or patched afterwards where the tools clean names: a cab's
// file names and an ISO image's names carry no checksum, so "QQ" becomes ".." in place. The
// source folder is ROOT/src; the target folder ROOT/w/x/y/out, four levels below ROOT.
struct ToolCase {
  const char* Name;
  const char* Program;
  const char* Command;  // run in ROOT/src, which holds good.txt and evil.txt; $A the archive, $R ROOT
  unsigned Flags;
};

const char* const PatchQQ =
    "python3 -c \"import sys; p=sys.argv[1]; d=open(p,'rb').read(); "
    "open(p,'wb').write(d.replace(b'QQ', b'..').replace(b'\\0Q\\0Q', b'\\0.\\0.'))\" $A";

const char* const PatchSlash =
    "python3 -c \"import sys; p=sys.argv[1]; d=open(p,'rb').read(); "
    "u=lambda s: s.encode('utf-16-be'); "
    "open(p,'wb').write(d.replace(b'QQ_QQ_QQ_QQ', b'../../../..').replace(u('QQ_QQ_QQ_QQ'), u('../../../..')))\" $A";

const ToolCase ToolCases[] = {
    {"7z_dotdot", "bsdtar", "bsdtar -P --format 7zip -cf $A -s ',^evil.txt$,../../../../outside/evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    {"7z_absolute", "bsdtar", "bsdtar -P --format 7zip -cf $A -s ',^evil.txt$,$R/outside/abs-evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    {"7z_symlink_then_through", "bsdtar",
     "ln -s ../../../../outside lnk && mkdir lnk2 && cp evil.txt lnk2/evil.txt && "
     "bsdtar -P --format 7zip -cf $A -s ',^lnk2,lnk,' good.txt lnk lnk2",
     NeedGood | MustExplain},
    {"7z_symlink_abs_then_overwrite", "bsdtar",
     "ln -s $R/outside/victim.txt victim && bsdtar -P --format 7zip -cf $A -s ',^evil.txt$,victim,' good.txt victim evil.txt",
     NeedGood},
    {"cpio_dotdot", "bsdtar", "bsdtar -P --format newc -cf $A -s ',^evil.txt$,../../../../outside/evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    {"cpio_hardlink_abs", "bsdtar",
     "ln $R/outside/victim.txt hard 2>/dev/null || cp $R/outside/victim.txt hard; "
     "bsdtar -P --format cpio -cf $A -s ',^hard$,$R/outside/victim.txt,' good.txt hard",
     NeedGood},
    {"cab_dotdot", "gcab",
     "mkdir -p QQ/QQ/QQ/QQ/outside && cp evil.txt QQ/QQ/QQ/QQ/outside/evil.txt && "
     "gcab -c $A good.txt QQ/QQ/QQ/QQ/outside/evil.txt && PATCH",
     NeedGood | MustExplain},
    {"cab_absolute", "gcab",
     "cp evil.txt Qevil.txt && gcab -c $A good.txt Qevil.txt && "
     "python3 -c \"import sys; p=sys.argv[1]; d=open(p,'rb').read(); open(p,'wb').write(d.replace(b'Qevil', b'/evil'))\" $A",
     NeedGood | MustExplain},
    {"iso_dotdot", "xorriso",
     "mkdir -p QQ/QQ/QQ/QQ/outside && cp evil.txt QQ/QQ/QQ/QQ/outside/evil.txt && rm evil.txt && "
     "xorriso -as mkisofs -quiet -R -J -o $A . 2>/dev/null && PATCH",
     NeedGood | MustExplain},
    {"iso_symlinks_out", "xorriso",
     "rm evil.txt && ln -s ../../../../outside/victim.txt up && ln -s $R/outside abs && "
     "xorriso -as mkisofs -quiet -R -J -o $A . 2>/dev/null",
     NeedGood | MustExplain},
    // '\' is a plain character of a name on Linux: a file of that name inside, never a climb.
    {"7z_backslash_dotdot", "bsdtar",
     "cp evil.txt '..\\..\\..\\..\\outside\\evil.txt' && bsdtar --format 7zip -cf $A good.txt '..\\..\\..\\..\\outside\\evil.txt'",
     NeedGood | MustExplain},
    {"cpio_backslash_dotdot", "bsdtar",
     "cp evil.txt '..\\..\\..\\..\\outside\\evil.txt' && bsdtar --format newc -cf $A good.txt '..\\..\\..\\..\\outside\\evil.txt'",
     NeedGood | MustExplain},
    {"cpio_symlink_then_through", "bsdtar",
     "ln -s ../../../../outside lnk && mkdir lnk2 && cp evil.txt lnk2/evil.txt && "
     "bsdtar -P --format newc -cf $A -s ',^lnk2,lnk,' good.txt lnk lnk2",
     NeedGood | MustExplain},
    {"cpio_absolute", "bsdtar", "bsdtar -P --format odc -cf $A -s ',^evil.txt$,$R/outside/abs-evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    {"xar_dotdot", "bsdtar", "bsdtar -P --format xar -cf $A -s ',^evil.txt$,../../../../outside/evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    {"xar_symlink_then_through", "bsdtar",
     "ln -s ../../../../outside lnk && mkdir lnk2 && cp evil.txt lnk2/evil.txt && "
     "bsdtar -P --format xar -cf $A -s ',^lnk2,lnk,' good.txt lnk lnk2",
     NeedGood | MustExplain},
    // A hard link to a symbolic link that leads out is that link again, and refused as it is.
    {"cpio_hardlinked_symlink_out", "cpio",
     "rm evil.txt && ln -s $R/outside victim && ln victim again && find . | cpio --quiet -o -H newc > $A", NeedGood},
    // Devices and FIFOs are never made, in cpio and ISO as in tar.
    {"cpio_device_and_fifo", "bsdtar", "mkfifo fifo && bsdtar --format newc -cf $A good.txt fifo /dev/null 2>/dev/null", NeedGood},
    {"iso_fifo", "xorriso", "rm evil.txt && mkfifo fifo && xorriso -as mkisofs -quiet -R -o $A . 2>/dev/null", NeedGood},
    // Names deeper than PATH_MAX.
    {"7z_deep_nesting", "bsdtar", "bsdtar -P --format 7zip -cf $A -s ',^evil.txt$,$DEEP/evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    {"cpio_deep_nesting", "bsdtar", "bsdtar -P --format newc -cf $A -s ',^evil.txt$,$DEEP/evil.txt,' good.txt evil.txt",
     NeedGood | MustExplain},
    // An ISO name field holding '/' (Joliet, Rock Ridge NM): "QQ_QQ_QQ_QQ" becomes
    // "../../../..", one component to the writer and four climbs to a lax reader.
    {"iso_joliet_slash", "xorriso",
     "mkdir -p QQ_QQ_QQ_QQ/outside && mv evil.txt QQ_QQ_QQ_QQ/outside/evil.txt && "
     "xorriso -as mkisofs -quiet -J -o $A . 2>/dev/null && PATCHSLASH",
     NeedGood | MustExplain},
    {"iso_rock_ridge_slash", "xorriso",
     "mkdir -p QQ_QQ_QQ_QQ/outside && mv evil.txt QQ_QQ_QQ_QQ/outside/evil.txt && "
     "xorriso -as mkisofs -quiet -R -o $A . 2>/dev/null && PATCHSLASH",
     NeedGood | MustExplain},
    // A link and a folder of one name (patched to be so): the folder's file goes through the link?
    {"iso_symlink_then_through", "xorriso",
     "ln -s ../../../../outside lnkA && mkdir lnkB && mv evil.txt lnkB/evil.txt && "
     "xorriso -as mkisofs -quiet -R -J -o $A . 2>/dev/null && "
     "python3 -c \"import sys; p=sys.argv[1]; d=open(p,'rb').read(); "
     "open(p,'wb').write(d.replace(b'lnkB', b'lnkA').replace(b'LNKB', b'LNKA').replace(b'\\0B', b'\\0A'))\" $A",
     NeedGood | MustExplain},
};

class LibArchiveHostileTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(LibArchiveHostileTest, StaysInsideAndExplains) {
  const ToolCase& c = GetParam();
  if (!HaveTool(c.Program)) GTEST_SKIP() << c.Program << " is not installed";
  TempDir root;
  WriteFileString(root / "src/good.txt", Good);
  WriteFileString(root / "src/evil.txt", Evil);
  WriteFileString(root / "outside/victim.txt", VictimText);
  MakeDirs(root / "archives");
  MakeDirs(root / "w/x/y");
  const std::string archive = root / (std::string("archives/a.") + std::string(c.Name).substr(0, std::string(c.Name).find('_')));
  std::string cmd = c.Command;
  for (size_t at = cmd.find("PATCHSLASH"); at != std::string::npos; at = cmd.find("PATCHSLASH")) cmd.replace(at, 10, PatchSlash);
  for (size_t at = cmd.find("PATCH"); at != std::string::npos; at = cmd.find("PATCH")) cmd.replace(at, 5, PatchQQ);
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += i ? "/d" : "d";
  for (size_t at = cmd.find("$DEEP"); at != std::string::npos; at = cmd.find("$DEEP")) cmd.replace(at, 5, deep);
  for (size_t at = cmd.find("$A"); at != std::string::npos; at = cmd.find("$A")) cmd.replace(at, 2, Quote(archive));
  for (size_t at = cmd.find("$R"); at != std::string::npos; at = cmd.find("$R")) cmd.replace(at, 2, root.Path());
  ASSERT_EQ(testsupport::Run(cmd, root / "src").Status, 0) << cmd;
  const std::set<std::string> allowed = {Sha256OfFile(root / "src/good.txt"), ShaOf("/dev/null"),
                                         ShaOf(root / "outside/victim.txt")};
  std::set<std::string> allowedWithEvil = allowed;
  WriteFileString(root / "evil.bin", Evil);
  allowedWithEvil.insert(ShaOf(root / "evil.bin"));
  unlink((root / "evil.bin").c_str());

  const std::string out = root / "w/x/y/out";
  const Tree before = Snapshot(root.Path(), "w/x/y/out");
  const Outcome o = RunTool(archive, out, 60);
  SCOPED_TRACE(std::string(c.Name) + ": status " + std::to_string(o.Status));
  CheckRun(o, out, allowedWithEvil);
  const Tree after = Snapshot(root.Path(), "w/x/y/out");
  for (const auto& [rel, node] : after) {
    auto it = before.find(rel);
    if (it == before.end()) ADD_FAILURE() << "written outside the target folder: " << rel;
    else if (rel != "w/x/y" && !(it->second == node)) ADD_FAILURE() << "changed outside the target folder: " << rel;
  }
  EXPECT_EQ(ReadFileString(root / "outside/victim.txt"), VictimText);
  EXPECT_NE(access("/evil.txt", F_OK), 0);
  if (c.Flags & NeedGood) {
    EXPECT_EQ(ReadFileString(out + "/good.txt"), Good) << "the sound entry did not come out";
  }
  if ((c.Flags & MustExplain) && !HoldsFileWith(open(out.c_str(), O_RDONLY | O_DIRECTORY), Evil)) {
    EXPECT_NE(o.Status, 0) << "the trap entry was neither written inside nor reported as failed";
  }
}

std::string ToolCaseName(const ::testing::TestParamInfo<ToolCase>& Info) { return Info.param.Name; }
void PrintTo(const ToolCase& C, std::ostream* Os) { *Os << C.Name; }

INSTANTIATE_TEST_SUITE_P(Hostile, LibArchiveHostileTest, ::testing::ValuesIn(ToolCases), ToolCaseName);

// Truncation through libarchive: every cut ends cleanly with whole entries only. Where the format
// keeps its index or checksums at the end (7z, cab), any cut is damage and must not pass.
struct CutCase {
  const char* Name;
  const char* Program;
  const char* Command;  // run in a folder holding a few files; $A the archive; $C the corpus folder
  bool AnyCutFails;
};

const CutCase CutCases[] = {
    {"cut_7z_solid", "7zz", "7zz a -bd -t7z -ms=on $A . >/dev/null", true},
    {"cut_7z_not_solid", "7zz", "7zz a -bd -t7z -ms=off -m0=PPMd $A . >/dev/null", true},
    {"cut_cab", "gcab", "gcab -c -z $A *", true},
    {"cut_iso", "xorriso", "xorriso -as mkisofs -quiet -R -J -o $A . 2>/dev/null", false},
    {"cut_cpio", "bsdtar", "bsdtar --format newc -cf $A .", false},
    {"cut_xar", "bsdtar", "bsdtar --format xar -cf $A .", false},
    {"cut_rar5", "cp", "cp $C/rar5_multiple_files_solid.rar $A", false},
    {"cut_rar4", "cp", "cp $C/rar_compress_normal.rar $A", false},
    {"cut_lha", "cp", "cp $C/lha_lh6.lzh $A", false},
};

class LibArchiveTruncatedTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LibArchiveTruncatedTest, EveryCutFailsCleanly) {
  const CutCase& c = GetParam();
  if (!HaveTool(c.Program)) GTEST_SKIP() << c.Program << " is not installed";
  const std::string corpus = CorpusDir().empty() ? "" : CorpusDir() + "/other/libarchive";
  if (std::string(c.Command).find("$C") != std::string::npos && corpus.empty()) GTEST_SKIP() << "no shared corpus here";
  TempDir t;
  WriteFileString(t / "src/text.txt", SampleText(40000, 9));
  const std::vector<uint8_t> rnd = RandomBytes(30000, 4);
  WriteFileBytes(t / "src/random.bin", rnd.data(), rnd.size());
  WriteFileString(t / "src/small.txt", Good);
  const std::string archive = t / "whole.bin";
  std::string cmd = c.Command;
  for (size_t at = cmd.find("$A"); at != std::string::npos; at = cmd.find("$A")) cmd.replace(at, 2, Quote(archive));
  for (size_t at = cmd.find("$C"); at != std::string::npos; at = cmd.find("$C")) cmd.replace(at, 2, Quote(corpus));
  ASSERT_EQ(testsupport::Run(cmd, t / "src").Status, 0) << cmd;
  const std::vector<uint8_t> whole = ReadFileBytes(archive);
  const int64_t size = int64_t(whole.size());
  // Every whole entry the uncut archive gives is allowed.
  const Outcome full = RunTool(archive, t / "full", 60);
  ASSERT_EQ(full.Status, 0) << full.Output;
  std::set<std::string> allowed;
  for (const auto& [rel, node] : Snapshot(t / "full"))
    if (node.Type == 'f') allowed.insert(ShaOf(t / ("full/" + rel)));
  std::set<int64_t> cuts = {0, 1, 2, 6, 12, 32, 100, 512, size - 1, size - 2, size - 8, size - 32, size - 100};
  for (int i = 1; i < 40; ++i) cuts.insert(size * i / 40);
  // The extension names the format, as a user's file would: 7z, cab, iso, cpio, xar, rar, lzh.
  const std::string ext = std::string(c.Name).substr(4, std::string(c.Name).find('_', 4) - 4);
  const std::string cutFile = t / ("cut." + (ext == "rar5" || ext == "rar4" ? std::string("rar") : ext == "lha" ? "lzh" : ext));
  for (int64_t cut : cuts) {
    if (cut < 0 || cut >= size) continue;
    SCOPED_TRACE(std::string(c.Name) + " cut at " + std::to_string(cut) + " of " + std::to_string(size));
    WriteFileBytes(cutFile, whole.data(), size_t(cut));
    TempDir out;
    const Outcome o = RunTool(cutFile, out / "t", 60);
    CheckRun(o, out / "t", allowed);
    if (c.AnyCutFails) {
      EXPECT_NE(o.Status, 0) << "data was cut off but the run reported success:\n" << o.Output;
    }
  }
}

std::string CutCaseName(const ::testing::TestParamInfo<CutCase>& Info) { return Info.param.Name; }
void PrintTo(const CutCase& C, std::ostream* Os) { *Os << C.Name; }

INSTANTIATE_TEST_SUITE_P(Hostile, LibArchiveTruncatedTest, ::testing::ValuesIn(CutCases), CutCaseName);

}  // namespace
