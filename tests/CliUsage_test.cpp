// The command-line tool as users of unzip, tar and 7-Zip use it, run as a process: masks and
// exclusions, existing files with and without a terminal, standard input and output, listings,
// passwords and the wording of usage errors. Each row is a command, its input, what it must show
// and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "CliRun.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// The archives every row reads, made once by the peer tools.
class Archives {
public:
  // The instance is built by the first call and shared by the rows of all tests after that, so a
  // row may read the archives but must not change them: what it writes belongs in its own output
  // folder.
  static const Archives& Get() {
    static Archives a;
    return a;
  }
  std::string operator/(const std::string& Name) const { return FDir / Name; }
  const std::string& Path() const { return FDir.Path(); }

private:
  // Lays out an input tree in src and writes the archives beside it, one level up, where rows
  // reach them as $A/name. The contents, times and member order set here are what the expected
  // values in the tables rest on, so a change here has to be followed there.
  Archives() {
    const std::string src = FDir / "src";
    WriteFileString(src + "/top.txt", "top\n");
    WriteFileString(src + "/docs/a.txt", "a\n");
    WriteFileString(src + "/docs/sub/b.txt", "b\n");
    WriteFileString(src + "/semi;colon.txt", "semi\n");
    WriteFileString(src + "/Upper.TXT", "upper\n");
    // The time must be set before anything is packed: 1700000000 is the 2023-11-14T22:13:20Z that
    // the --json row expects for top.txt. The link is relative, so its target reads top.txt in the
    // listings.
    RunOk("ln -s top.txt link && touch -d @1700000000 top.txt", src);
    // The backslash keeps the shell from ending the command at the semicolon. Packing docs takes
    // in docs/, docs/a.txt, docs/sub/ and docs/sub/b.txt, which with the four other names makes
    // the "8 entries" of the listing rows.
    const std::string all = "top.txt docs semi\\;colon.txt Upper.TXT link";
    // With -y zip stores the symbolic link itself; without it the ZIP would hold a copy of top.txt
    // and the rows on link targets would fail.
    RunOk("zip -qry ../t.zip " + all + " && tar -cf ../t.tar " + all + " && tar -czf ../t.tgz " + all +
              " && tar -cjf ../t.tbz " + all,
          src);
    // The numbers 1 to 100000 with their newlines take 18 + 270 + 3600 + 45000 + 540000 + 7 =
    // 588895 bytes, the size the gzip listing row looks for. With -k the plain file stays, for
    // bzip2 to read next and for the -c row to compare with. The bzip2 file gets its own time
    // last, since its listing shows the date of the file.
    RunOk("seq 100000 > ../big.txt && gzip -k ../big.txt && bzip2 -k ../big.txt && touch -d @1600000000 ../big.txt.bz2", src);
    // Comments (archive and entry), an encrypted entry, a name whose bytes are not UTF-8.
    RunOk("python3 -c " + Quote("import zipfile\n"
                                "z = zipfile.ZipFile('c.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                                "z.comment = b'the archive comment'\n"
                                "i = zipfile.ZipInfo('n.txt'); i.comment = b'the entry comment'; i.compress_type = zipfile.ZIP_DEFLATED\n"
                                "z.writestr(i, 'n' * 1000)\n"
                                "z.close()\n"
                                // Marked UTF-8, which the byte 0xFF never is.
                                "class Raw(zipfile.ZipInfo):\n"
                                "    def _encodeFilenameFlags(self): return b'caf\\xff.txt', self.flag_bits | 0x800\n"
                                "z = zipfile.ZipFile('bad.zip', 'w'); z.writestr(Raw('x'), 'x'); z.close()"),
          FDir.Path());
    // Traditional ZIP encryption checks a password against a single byte, so a wrong one passes
    // for about one archive in 256, while the terminal rows need "wrong" to be refused for this
    // very file. The command starts with rm -f because zip adds to an archive that already exists,
    // which would spoil a second run.
    testsupport::MakeUntilWrongRefused("rm -f p.zip; zip -q -P right p.zip top.txt docs/a.txt", "p.zip", {"wrong"}, src);
    RunOk("cp p.zip ../p.zip && rm p.zip", src);
  }
  // Holds src and the archives; its path is what $A stands for.
  TempDir FDir;
};

// Puts the paths into a row's text before a shell sees it: with the archives in /tmp/x, "$A/t.zip"
// becomes "/tmp/x/t.zip". The paths go in unquoted, so they must hold nothing the shell would
// split or interpret. The search starts again from the front after each replacement, so a path
// must not contain "$A" or "$O" itself. Any call builds the archives if they do not exist yet,
// even for text without "$A".
std::string Expand(std::string S, const std::string& Out) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"$A", Archives::Get().Path()}, {"$O", Out}})
    for (size_t at; (at = S.find(key)) != std::string::npos;) S.replace(at, key.size(), value);
  return S;
}

// Every file and folder below Root ("docs/", "docs/a.txt"), sorted.
std::vector<std::string> Tree(const std::string& Root) {
  // A folder is printed by the first branch, with a slash, and -printf is true, so the branch
  // after -o is left to everything else. Links are not followed and appear as plain names. Sorting
  // in the C locale goes by bytes, so the order does not depend on the user's language settings.
  ToolResult r = Run("find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o -printf '%P\\n' | LC_ALL=C sort", Root);
  std::vector<std::string> out;
  size_t from = 0;
  // Takes what ends in a newline as one name. No output gives an empty list, which equals the
  // Names{} of rows that expect nothing to be written.
  for (size_t nl; (nl = r.Output.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(r.Output.substr(from, nl - from));
  return out;
}

using Names = std::vector<std::string>;

// One run of the tool and what is expected of it. Rows are filled in by position, so the order of
// the fields matters, and a new one belongs at the end with a default, or the existing rows would
// shift.
struct Row {
  const char* Name;
  std::string Args;     // $A: the archives' folder, $O: the row's own output folder
  // In the tables 0 means all went as asked, 1 that something was left out (a mask without a
  // match, an existing file kept), and 2 that the command line was wrong or the input could not be
  // taken as the archive asked for.
  int Status;
  std::vector<std::string> OutHas = {};  // on standard output
  std::vector<std::string> ErrHas = {};  // on standard error
  std::vector<std::string> Lacks = {};   // on neither
  // Left out, the folder is not looked at; Names{} instead demands that it is empty.
  std::optional<Names> Tree = {};        // what $O holds afterwards
  // Shell text, either a redirection or a pipeline that ends in "|". The latter makes sense only
  // in front of the command, where the shell accepts a redirection too. The default gives an input
  // at its end, so a question cannot wait for an answer.
  std::string Input = "</dev/null";
  std::string Prepare = {};              // shell, in $O, before the run
  std::optional<std::string> OutIs = {}; // standard output, exactly
};

// Runs one row in a fresh folder, so rows do not depend on each other or on their order. Prepare
// comes before the tool and the folder is read after it. The checks are EXPECT ones: a failed row
// reports all its differences and the rows after it still run.
void Check(const Row& R) {
  SCOPED_TRACE(R.Name);
  TempDir out;
  if (!R.Prepare.empty()) RunOk(Expand(R.Prepare, out.Path()), out.Path());
  const CliOutcome c = RunCli(Expand(R.Args, out.Path()), Expand(R.Input, out.Path()), out.Path());
  // Serves as the message of a failed check and as the text searched for Lacks, so an entry in
  // Lacks must not be part of the two headings added here.
  const std::string both = "--- stdout:\n" + c.Out + "--- stderr:\n" + c.Err;
  EXPECT_EQ(c.Status, R.Status) << both;
  // The two streams are searched apart, so a message that comes out on the wrong one fails the
  // row.
  for (const std::string& s : R.OutHas) EXPECT_NE(c.Out.find(Expand(s, out.Path())), std::string::npos) << s << "\n" << both;
  for (const std::string& s : R.ErrHas) EXPECT_NE(c.Err.find(Expand(s, out.Path())), std::string::npos) << s << "\n" << both;
  for (const std::string& s : R.Lacks) EXPECT_EQ(both.find(Expand(s, out.Path())), std::string::npos) << s << "\n" << both;
  if (R.Tree) {
    // Compares names only; what the files hold needs a check of its own in the test.
    EXPECT_EQ(Tree(out.Path()), *R.Tree) << both;
  }
  if (R.OutIs) {
    EXPECT_EQ(c.Out, *R.OutIs) << both;
  }
}

// What a full extraction leaves, in the byte order Tree sorts by: the capital U comes before the
// small letters.
const Names AllFiles = {"Upper.TXT", "docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt", "link", "semi;colon.txt", "top.txt"};

}  // namespace

// Masks as unzip, 7-Zip and bsdtar take them, the same for every format.
TEST(CliUsage, MasksSelectAsThePeersDo) {
  for (const char* archive : {"t.zip", "t.tar", "t.tgz", "t.tbz"}) {
    SCOPED_TRACE(archive);
    // The leading space lets the rows join this directly to an option, as in "-q" + a. The $A in
    // it is replaced later, in Check.
    const std::string a = std::string(" $A/") + archive;
    const Row rows[] = {
        {"a wildcard crosses /", "-q" + a + " 'docs/*'", 0, {}, {}, {}, Names{"docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt"}},
        {"a folder's name selects what is below it", "-q" + a + " docs", 0, {}, {}, {},
         Names{"docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt"}},
        {"a folder's name with its slash", "-q" + a + " docs/sub/", 0, {}, {}, {}, Names{"docs/", "docs/sub/", "docs/sub/b.txt"}},
        {"several masks", "-q" + a + " top.txt 'docs/s?b'", 0, {}, {}, {}, Names{"docs/", "docs/sub/", "docs/sub/b.txt", "top.txt"}},
        // Folders are made only for what is extracted: none for a file at the top.
        {"case-sensitive", "-q" + a + " '*.TXT'", 0, {}, {}, {}, Names{"Upper.TXT"}},
        {"-C ignores case", "-q -C" + a + " '*.txt'", 0, {}, {}, {},
         Names{"Upper.TXT", "docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt", "semi;colon.txt", "top.txt"}},
        {"a set", "-q" + a + " '[st]*'", 0, {}, {}, {}, Names{"semi;colon.txt", "top.txt"}},
        {"a name with ;", "-q" + a + " 'semi;colon.txt'", 0, {}, {}, {}, Names{"semi;colon.txt"}},
        {"a mask that matches nothing", "-q" + a + " top.txt nothing 'no*'", 1, {}, {"ruzudozi: not found in archive: nothing\n",
         "ruzudozi: not found in archive: no*\n"}, {}, Names{"top.txt"}},
        {"-x takes every argument after it", "-q" + a + " -x 'docs/*' '*.TXT' link", 0, {}, {}, {}, Names{"semi;colon.txt", "top.txt"}},
        {"-x after masks", "-q" + a + " 'docs/*' -x docs/sub", 0, {}, {}, {}, Names{"docs/", "docs/a.txt"}},
        {"--exclude repeated, anywhere", "--exclude='*.txt' -q" + a + " --exclude=docs --exclude=l?nk", 0, {}, {}, {}, Names{"Upper.TXT"}},
        {"-x with nothing after it", "-q" + a + " -x", 2, {}, {"-x", "Try 'ruzudozi -h'"}, {}, Names{}},
        {"listing takes masks", "-l" + a + " 'docs/*'", 0, {"docs/sub/b.txt", "docs/a.txt"}, {}, {"top.txt"}},
        {"testing takes masks", "-t" + a + " nothing", 1, {}, {"not found in archive: nothing"}},
    };
    for (const Row& r : rows) Check(r);
  }
}

// An existing file is replaced only when the user said so: -o, or an answer on a terminal.
TEST(CliUsage, ExistingFilesWithoutATerminal) {
  // Puts two files in the way of the archive's entries. Rows that keep them still expect AllFiles,
  // since the other entries are extracted around them; the row that replaces top.txt finds
  // docs/a.txt in its folder only because it was made here.
  const std::string mine = "echo mine > top.txt && mkdir docs && echo mine > docs/a.txt";
  const Row rows[] = {
      {"no terminal: kept, named, exit 1", "$A/t.zip", 1, {"  extracting: semi;colon.txt"},
       {"ruzudozi: kept existing top.txt; use -o to overwrite\n", "ruzudozi: kept existing docs/a.txt; use -o to overwrite\n"},
       {"extracting: top.txt", "extracting: docs/a.txt"}, AllFiles, "</dev/null", mine},
      {"-n: kept quietly, exit 0", "-n $A/t.tgz", 0, {}, {}, {"extracting: top.txt", "kept existing"}, AllFiles, "</dev/null", mine},
      {"-n -v names the skipped", "-n -v $A/t.zip", 0, {"    skipped: top.txt (exists)\n", "    skipped: docs/a.txt (exists)\n"},
       {}, {"extracting: top.txt"}, AllFiles, "</dev/null", mine},
      {"-o replaces", "-q -o $A/t.zip top.txt", 0, {}, {}, {}, Names{"docs/", "docs/a.txt", "top.txt"}, "</dev/null", mine},
      {"-o with -n", "-o -n $A/t.zip", 2, {}, {"-o and -n cannot be combined\nTry 'ruzudozi -h' for more information.\n"}},
  };
  for (const Row& r : rows) Check(r);
  // What was kept is the user's.
  TempDir out;
  // The rows above compare names, which are the same whether a file was kept or replaced, so the
  // contents are read here. The run without -o has to come first: after the one with -o, nothing
  // of the user's top.txt would be left to check.
  RunOk(mine, out.Path());
  RunCli("-d " + Quote(out.Path()) + " " + Quote(Archives::Get() / "t.tar"));
  EXPECT_EQ(ReadFileString(out / "top.txt"), "mine\n");
  EXPECT_EQ(ReadFileString(out / "docs/a.txt"), "mine\n");
  RunCli("-q -o -d " + Quote(out.Path()) + " " + Quote(Archives::Get() / "t.tar"));
  EXPECT_EQ(ReadFileString(out / "top.txt"), "top\n");
}

// Standard input as the archive, standard output for the data: binary, nothing else there.
TEST(CliUsage, StandardInputAndOutput) {
  // The file the bzip2 copy was made from, compared byte for byte with what -c writes.
  const std::string big = ReadFileString(Archives::Get() / "big.txt");
  // The first two rows name their files in opposite orders and expect the same output, because
  // data comes in the archive's order and not in that of the arguments. For the size limit, 64 MiB
  // is 67108864 bytes: 100000000 zeros pass it without showing an archive, and the tar passes it
  // with zeros after its end. The last ZIP is stored, not compressed, so it starts at byte
  // 60000000 and ends beyond 70000000, one on each side of the limit.
  const Row rows[] = {
      {"-c writes the data only", "-c $A/t.zip top.txt docs/a.txt", 0, {}, {}, {}, Names{}, "</dev/null", {}, "top\na\n"},
      {"-O is -c", "-O $A/t.tbz docs/a.txt top.txt", 0, {}, {}, {}, Names{}, "</dev/null", {}, "top\na\n"},
      {"-c -v says nothing on standard output", "-c -v $A/t.tgz top.txt", 0, {}, {}, {"extracting"}, Names{}, "</dev/null", {},
       "top\n"},
      {"-c on a bzip2 file", "-c $A/big.txt.bz2", 0, {}, {}, {}, Names{}, "</dev/null", {}, big},
      {"- reads a piped ZIP", "-q -", 0, {}, {}, {}, AllFiles, "cat $A/t.zip |"},
      {"- reads a piped gzipped tar", "-q - docs/a.txt", 0, {}, {}, {}, Names{"docs/", "docs/a.txt"}, "cat $A/t.tgz |"},
      {"- reads a redirected bzip2 tar", "-q - top.txt", 0, {}, {}, {}, Names{"top.txt"}, "<$A/t.tbz"},
      {"- with -c", "-c - docs/sub/b.txt", 0, {}, {}, {}, Names{}, "cat $A/t.tar |", {}, "b\n"},
      {"- listed", "-l -", 0, {"docs/sub/b.txt", "8 entries"}, {}, {}, Names{}, "cat $A/t.tar |"},
      {"- that is no archive", "-", 2, {}, {"ruzudozi: -: "}, {}, Names{}, "echo nothing here |"},
      {"- that is empty", "-", 2, {}, {"ruzudozi: -: empty file, not an archive"}, {}, Names{}, "true |"},
      // Piped input is copied before it is read; past 64 MiB only what shows an archive goes on.
      {"- endless and no archive", "-l -", 2, {}, {"-: standard input is not an archive of a kind this tool reads"}, {},
       Names{}, "head -c 100000000 /dev/zero |"},
      {"- a tar longer than 64 MiB", "-l -", 0, {"8 entries"}, {}, {}, Names{},
       "(cat $A/t.tar; head -c 70000000 /dev/zero) |"},
      {"- a ZIP that starts before 64 MiB and ends after", "-l -", 0, {"z.bin", "1 entry"}, {}, {}, Names{},
       "(head -c 60000000 /dev/zero; d=$(mktemp -d) && head -c 10000000 /dev/zero > $d/z.bin && cd $d && zip -q0 - z.bin;"
       " rm -rf $d) |"},
      {"-c and -l", "-c -l $A/t.zip", 2, {}, {"choose one of"}},
  };
  for (const Row& r : rows) Check(r);
}

// Messages that tell the user what is wrong, in one line where peers give one.
TEST(CliUsage, ErrorsSayWhatIsWrong) {
  // Lacks guards against a second, vaguer message beside the right one. "nsupported" is written
  // without its first letter so that it matches with a capital or a small one.
  const Row rows[] = {
      {"unknown option: one line and a hint", "-Z $A/t.zip", 2, {}, {"ruzudozi: unknown option '-Z'\nTry 'ruzudozi -h' for more information.\n"},
       {"Usage:"}},
      {"unknown long option", "--frobnicate $A/t.zip", 2, {}, {"unknown option '--frobnicate'\n"}, {"Usage:"}},
      {"a folder as the archive", "$A", 2, {}, {": is a folder, not an archive\n"}, {"not found"}},
      {"-d through a file", "-d $A/t.zip/x $A/t.zip", 2, {}, {"$A/t.zip is a file, not a folder\n"}},
      {"--type tar on a ZIP", "--type tar $A/t.zip", 2, {}, {"t.zip: not a tar archive\n"}, {"nsupported", "internal"}},
      {"--type zip on a tar", "--type zip -l $A/t.tar", 2, {}, {"t.tar: not a ZIP archive\n"}},
      {"--type gzip on a bzip2 file", "--type gzip -t $A/big.txt.bz2", 2, {}, {"not a gzip archive\n"}},
      {"--type tgz on a gzipped tar", "-q --type tgz -t $A/t.tgz", 0},
      {"--version", "--version", 0, {"ruzudozi "}},
  };
  for (const Row& r : rows) Check(r);
  CliOutcome v = RunCli("--version");
  // "ruzudozi " takes positions 0 to 8, so the version starts at 9, and the first character that
  // is neither a digit nor a dot must be the last of the output. For "ruzudozi 1.2\n" that is
  // position 12 of 13 characters.
  EXPECT_EQ(v.Out.find_first_not_of("0123456789.", 9), v.Out.size() - 1) << v.Out;
  EXPECT_EQ(v.Out.rfind("ruzudozi ", 0), 0u) << v.Out;
  // An empty version would pass the two checks above with exactly 10 characters, the name, the
  // space and the newline; one more means there is a version.
  EXPECT_GT(v.Out.size(), 10u) << v.Out;
}

// -l -v and --json: what a user or a script needs of each entry.
TEST(CliUsage, Listings) {
  // Python works the checksum out from the same 1000 letters that went into c.zip, so the listing
  // is compared with a second source. The row takes the first eight characters, which leaves out
  // the newline.
  const std::string crc = RunOk("python3 -c \"import zlib; print('%08x' % zlib.crc32(b'n' * 1000))\"");
  // The bzip2 date is cut to "2020-09-1" because 1600000000 is 12:26 UTC on the 13th, already the
  // 14th in the zones furthest east. In name_hex, 636166 is "caf", ff the byte that is not UTF-8,
  // and 2e747874 ".txt"; the name beside it shows the replacement character for that byte.
  const Row rows[] = {
      {"-l -v on a ZIP", "-l -v $A/c.zip", 0,
       {crc.substr(0, 8), "Deflated:N", "the entry comment", "archive comment: the archive comment", "1000 ", "99%"}},
      {"-l -v marks encryption", "-l -v $A/p.zip top.txt", 0, {" * top.txt\n"}},
      {"-l -v shows modes and link targets", "-l -v $A/t.tar", 0, {"-rw-r--r--", "drwx", "link -> top.txt"}},
      {"-l -v shows a ZIP symlink's target", "-l -v $A/t.zip link", 0, {"lrwxrwxrwx", "link -> top.txt"}},
      {"a gzip file's size comes from its trailer", "-l $A/big.txt.gz", 0, {"      588895 "}},
      {"a bzip2 file's size is not known, its date is the file's", "-l $A/big.txt.bz2", 0, {"           - ", " 2020-09-1"}},
      {"--json", "--json $A/t.tar top.txt link", 0,
       {"{\"name\":\"top.txt\",\"size\":4,\"compressed_size\":4,\"mtime\":\"2023-11-14T22:13:20Z\",\"method\":null,"
        "\"encrypted\":false,\"type\":\"file\"}\n",
        "\"name\":\"link\"", "\"type\":\"symlink\",\"link_target\":\"top.txt\"}"}},
      {"--json on a ZIP", "--json $A/t.zip docs", 0, {"\"type\":\"directory\"", "\"method\":\"Stored\""}},
      {"--json marks encryption", "--json $A/p.zip", 0, {"\"encrypted\":true"}},
      {"--json keeps undecodable bytes in hex", "--json $A/bad.zip", 0, {"\"name\":\"caf\\ufffd.txt\",\"name_hex\":\"636166ff2e747874\""}},
      {"--json for a bzip2 file", "--json $A/big.txt.bz2", 0, {"\"size\":null", "\"method\":\"BZip2\""}},
  };
  for (const Row& r : rows) Check(r);
  // Every line of --json is one object that Python reads, whatever the names hold.
  const CliOutcome j = RunCli("--json " + Quote(Archives::Get() / "bad.zip") + " && " + Quote(CliTool()) + " --json " +
                              Quote(Archives::Get() / "t.tar"));
  TempDir tmp;
  WriteFileString(tmp / "j", j.Out);
  // json.loads raises an exception on a line that is not valid JSON, and Python then ends with a
  // non-zero status. The two archives bring in the undecodable name, the folders and the link.
  RunOk("python3 -c \"import json, sys\nfor l in open(sys.argv[1]): json.loads(l)\" " + Quote(tmp / "j"));
}

// The questions on a terminal: overwrite (with rename) and passwords.
TEST(CliUsage, QuestionsOnATerminal) {
  const std::string zip = Archives::Get() / "t.zip", pzip = Archives::Get() / "p.zip";
  // Unlike Row, this holds the arguments as a list and not as shell text, so nothing in it is
  // expanded and the archives are given by their full paths.
  struct TRow {
    const char* Name;
    std::vector<std::string> Args;
    // Each pairs a text the tool shows with what is typed in reply, in the order the questions
    // come: whether to replace a file is asked before its password.
    std::vector<TtyAnswer> Answers;
    int Status;
    // Searched for in one text, as a terminal mixes standard output and standard error. The
    // terminal also turns a newline into "\r\n", which is why one expected message ends that way.
    std::vector<std::string> Shows;
    std::vector<std::string> Lacks;
    std::map<std::string, std::string> Files;  // in the output folder afterwards
  } rows[] = {
      {"no keeps, exit 0", {zip, "top.txt"}, {{"replace top.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", "n\n"}}, 0, {}, {"extracting: top.txt"},
       {{"top.txt", "mine\n"}}},
      {"yes replaces", {zip, "top.txt"}, {{"[r]ename: ", "y\n"}}, 0, {"extracting: top.txt"}, {}, {{"top.txt", "top\n"}}},
      {"rename writes the new name", {zip, "top.txt"}, {{"[r]ename: ", "r\n"}, {"new name: ", "docs/new.txt\n"}}, 0, {}, {},
       {{"top.txt", "mine\n"}, {"docs/new.txt", "top\n"}}},
      {"rename to a taken name asks again", {zip, "top.txt"},
       {{"[r]ename: ", "r\n"}, {"new name: ", "top.txt\n"}, {"exists too", ""}, {"new name: ", "other.txt\n"}}, 0, {}, {},
       {{"top.txt", "mine\n"}, {"other.txt", "top\n"}}},
      {"rename out of the folder is refused", {zip, "top.txt"}, {{"[r]ename: ", "r\n"}, {"new name: ", "../out.txt\n"}}, 1,
       {"the name would leave the target folder"}, {}, {{"top.txt", "mine\n"}}},
      {"wrong password, then the right one", {pzip, "top.txt"},
       {{"[r]ename: ", "y\n"}, {"password (Enter skips it): ", "wrong\n"}, {"password (Enter skips it): ", "right\n"}}, 0,
       {"top.txt: wrong password\r\n"}, {}, {{"top.txt", "top\n"}}},
      {"an empty password skips the entry", {pzip}, {{"[r]ename: ", "y\n"}, {"password (Enter skips it): ", "\n"}, {"password (Enter skips it): ", "\n"}}, 1,
       {"top.txt: skipped: no password given", "docs/a.txt: skipped: no password given"}, {"stopped", "wrong password"},
       {{"top.txt", "mine\n"}}},
      {"- on a terminal is refused, not waited for", {"-l", "-"}, {}, 2, {"ruzudozi: -: standard input is a terminal, not an archive"}, {}, {}},
      {"testing: an empty password skips", {"-t", pzip}, {{"password (Enter skips it): ", "\n"}, {"password (Enter skips it): ", "\n"}}, 1,
       {"skipped: no password given"}, {"stopped"}, {}},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TempDir out;
    // The file that leads to the replace question; its content tells afterwards whether it was
    // kept.
    WriteFileString(out / "top.txt", "mine\n");
    ToolResult t = RunOnTerminal(r.Args, r.Answers, out.Path());
    EXPECT_EQ(t.Status, r.Status) << t.Output;
    for (const std::string& s : r.Shows) EXPECT_NE(t.Output.find(s), std::string::npos) << s << "\n" << t.Output;
    for (const std::string& s : r.Lacks) EXPECT_EQ(t.Output.find(s), std::string::npos) << s << "\n" << t.Output;
    for (const auto& [name, content] : r.Files) EXPECT_EQ(ReadFileString(out / name), content) << name;
    // The refused rename to ../out.txt would have landed beside the output folder, where the
    // comparison of Files does not look. The check runs after every row.
    EXPECT_FALSE(PathExists(UTF8ToUnicode(out.Path() + "/../out.txt")));
  }
}

// One bar for the run on a terminal, moving inside one large entry that records no size; none
// when standard error is not a terminal.
TEST(CliUsage, ProgressBarOnATerminalOnly) {
  TempDir in, out;
  // Base64 turns the 12000000 random bytes into 16000000 characters and the line breaks. Random
  // text shrinks little, so there is plenty to decode while the bar is drawn. bzip2 removes
  // big.log and leaves big.log.bz2, a format that does not record the original size.
  RunOk("head -c 12000000 /dev/urandom | base64 > big.log && bzip2 -1 big.log", in.Path());
  // One thread: on every core the entry can be done before the bar's first redraw.
  ToolResult t = RunOnTerminal({"-j", "1", "-d", out.Path(), in / "big.log.bz2"}, {});
  EXPECT_EQ(t.Status, 0) << t.Output;
  const size_t bar = t.Output.find("%");
  // Stops the test here if there was no bar, since the checks of its parts would then fail for the
  // same reason.
  ASSERT_NE(bar, std::string::npos) << t.Output;
  // The name gets what the 80 columns leave: at high rates only its first letters.
  EXPECT_NE(t.Output.find("% big.l"), std::string::npos) << t.Output;
  EXPECT_NE(t.Output.find(" MiB / "), std::string::npos) << t.Output;
  EXPECT_NE(t.Output.find("/s"), std::string::npos) << t.Output;
  // Each redraw goes back to the start of its line; the entry's line is never mixed into it.
  EXPECT_NE(t.Output.find("\r"), std::string::npos);
  // The line break directly after the name shows that the entry's line was written whole, with no
  // piece of the bar behind it.
  EXPECT_NE(t.Output.find("  extracting: big.log\r\n"), std::string::npos) << t.Output;
  // The first run left big.log in the same folder. Without -o it would be kept and the status
  // would be 1, not the 0 expected below.
  const CliOutcome c = RunCli("-o -d " + Quote(out.Path()) + " " + Quote(in / "big.log.bz2"));
  EXPECT_EQ(c.Status, 0);
  EXPECT_EQ(c.Err.find('\r'), std::string::npos) << c.Err;
  EXPECT_EQ(c.Err.find('%'), std::string::npos) << c.Err;
}

namespace {

// Every option spelled in Text: "-x" or "--name" where a word starts.
std::set<std::string> OptionsIn(const std::string& Text) {
  // A set, so an option mentioned several times counts once and two texts can be compared whatever
  // their order.
  std::set<std::string> out;
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < Text.size(); ++i) {
    // A dash after a letter, a digit or another dash is inside a word, as in "case-sensitive", and
    // starts no option.
    if (Text[i] != '-' || (i > 0 && (std::isalnum(static_cast<unsigned char>(Text[i - 1])) || Text[i - 1] == '-')))
      continue;
    size_t j = i + 1;
    if (j < Text.size() && Text[j] == '-') ++j;
    // A letter must follow the one or two dashes. This leaves out a lone "-" for standard input, a
    // bare "--" and numbers such as "-1".
    if (j >= Text.size() || !alpha(Text[j])) continue;
    while (j < Text.size() && (alpha(Text[j]) || Text[j] == '-')) ++j;
    out.insert(Text.substr(i, j - i));
    // The character at j is neither a letter nor a dash, so the loop's own step may pass over it
    // without missing an option. In "-x, --exclude=MASK" the first match ends at the comma and the
    // second at the equals sign, giving "-x" and "--exclude".
    i = j;
  }
  return out;
}

// Text after the last newline is not returned, so a file's last line counts only if it is ended by
// one. Empty lines are kept.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = Text.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(Text.substr(from, nl - from));
  return out;
}

}  // namespace

// -h is the one list of options: the manual page, the README's table and the completions name
// the same ones.
TEST(CliUsage, HelpManualReadmeAndCompletionsAgree) {
  std::set<std::string> help;
  for (const std::string& line : Lines(RunCli("-h").Out)) {
    // Takes lines that begin with an option, either after two spaces or, for those with a long
    // form only, after six. Other lines of the help are passed over.
    if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
    const size_t start = line.find('-');
    // Reads only up to the first double space, where the description begins, so options mentioned
    // in a description do not count. In "  -q  text" the start is 2 and the gap is at 4, which
    // leaves "-q". Without a gap the length runs past the end and substr takes the rest of the
    // line.
    help.merge(OptionsIn(line.substr(start, line.find("  ", start) - start)));
  }
  // Guards the comparisons below: if the layout of -h changed and no line were recognised, the
  // loop over the zsh and fish files would have nothing to check and would pass.
  ASSERT_GT(help.size(), 10u);
  EXPECT_TRUE(help.count("--json") && help.count("-x") && help.count("--version") && help.count("--links"));

  const std::string source = RUZUDOZI_SOURCE_DIR;
  std::string man = ReadFileString(source + "/cli/ruzudozi.1");
  // Removes the font changes, three characters each, and then the backslash of each "\-", so that
  // "\fB\-\-json\fR" becomes "--json". With the backslash left between the dashes, OptionsIn would
  // read "-json".
  for (const char* font : {"\\fB", "\\fR", "\\fI"})
    for (size_t at; (at = man.find(font)) != std::string::npos;) man.erase(at, 3);
  for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.erase(at, 1);
  std::set<std::string> manual;
  // In the man macros the line after .TP is the tag of the paragraph, here the option itself. Only
  // those lines under .SH OPTIONS are read, so options named in the descriptions do not count.
  bool inOptions = false, term = false;
  for (const std::string& line : Lines(man)) {
    if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
    if (inOptions && term) manual.merge(OptionsIn(line));
    // Must stay after the check above it, which needs to know whether the previous line was .TP.
    term = line == ".TP";
  }
  EXPECT_EQ(manual, help) << "the manual page's OPTIONS";

  const std::string readme = ReadFileString(source + "/README.md");
  // The section runs to the next heading of the same level, or to the end of the file if none
  // follows.
  const size_t section = readme.find("## The command-line tool");
  ASSERT_NE(section, std::string::npos);
  std::set<std::string> table;
  // Takes table rows whose first cell opens with a backquote and reads that cell alone. The search
  // for its end starts at 2 to get past the row's opening bar.
  for (const std::string& line : Lines(readme.substr(section, readme.find("\n## ", section + 1) - section)))
    if (line.rfind("| `", 0) == 0) table.merge(OptionsIn(line.substr(0, line.find(" |", 2))));
  EXPECT_EQ(table, help) << "the README's table";

  const std::string bash = ReadFileString(source + "/cli/completions/ruzudozi");
  const size_t list = bash.find("options=\"");
  ASSERT_NE(list, std::string::npos);
  // options=" is 9 characters long, so the list starts at list + 9 and runs to the next double
  // quote.
  EXPECT_EQ(OptionsIn(bash.substr(list + 9, bash.find('"', list + 9) - list - 9)), help) << "bash";
  const std::string zsh = ReadFileString(source + "/cli/completions/_ruzudozi");
  const std::string fish = ReadFileString(source + "/cli/completions/ruzudozi.fish");
  for (const std::string& o : help) {
    SCOPED_TRACE(o);
    bool inZsh = false;
    // The zsh file writes options in several forms, so any of these pairs of neighbours will do.
    // The character after the name keeps a shorter option from being found inside a longer one
    // that starts the same way.
    for (const char* before : {"'", ")", "{", ",", "*"})
      for (const char* after : {"[", "=[", ",", "}"}) inZsh = inZsh || zsh.find(before + o + after) != std::string::npos;
    EXPECT_TRUE(inZsh) << "zsh";
    // fish takes names without their dashes: "-x" is looked for as "-s x " and "--json" as "-l
    // json ". The space at the end keeps the name from matching the start of a longer one.
    const std::string fishForm = o.size() == 2 ? "-s " + o.substr(1) + " " : "-l " + o.substr(2) + " ";
    EXPECT_NE(fish.find(fishForm), std::string::npos) << "fish";
  }
}

