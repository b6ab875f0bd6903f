// Listing lines. Every name and comment goes through Printable on a terminal line; JSON escapes
// the same characters itself, so that a script's output cannot steer a terminal either.
#include "CliList.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "AbBzip2Typ.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "CliText.h"

namespace {

constexpr uint8_t HostUnix = 3;  // "version made by" high byte of a ZIP written on Unix

bool SizeUnknown(const TAbArchiveItem* Item) {
  // A bzip2 stream records no size: it is known only once decoded.
  return dynamic_cast<const TAbBzip2Item*>(Item) != nullptr;
}

// An empty result means that the format names no method here, as for tar; JsonEntry turns it into
// null.
std::string MethodText(const TAbArchiveItem* Item, bool WithLevel) {
  if (auto* zip = dynamic_cast<const TAbZipItem*>(Item)) {
    const uint16_t m = zip->GetCompressionMethod();
    const char* name = AbZipMethodName(m);
    std::string s = *name ? name : "Unknown";
    // Only deflate (method 8) gets a suffix for its compression option. JsonEntry asks for the
    // name without it.
    if (WithLevel && m == 8) {
      switch (zip->GetDeflationOption()) {
        case doMaximum: s += ":X"; break;
        case doFast: s += ":F"; break;
        case doSuperFast: s += ":S"; break;
        default: s += ":N"; break;
      }
    }
    return s;
  }
  if (dynamic_cast<const TAbGzipItem*>(Item)) return "Deflated";
  if (SizeUnknown(Item)) return "BZip2";
  return {};
}

// The POSIX mode of an entry, when it records one.
std::optional<uint32_t> ModeOf(const TAbArchiveItem* Item) {
  if (auto* tar = dynamic_cast<const TAbTarItem*>(Item)) {
    // Only the permission, set-id and sticky bits are taken from the header's mode; the file type
    // comes from the link flag below.
    uint32_t mode = tar->GetMode() & 07777;
    switch (tar->GetLinkFlag()) {
      case '2': return mode | S_IFLNK;
      case '3': return mode | S_IFCHR;
      case '4': return mode | S_IFBLK;
      case '5': return mode | S_IFDIR;
      case '6': return mode | S_IFIFO;
      default: return mode | (tar->GetIsDirectory() ? S_IFDIR : S_IFREG);
    }
  }
  if (auto* zip = dynamic_cast<const TAbZipItem*>(Item)) {
    // Unix writers keep the mode in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644, a
    // regular file with rw-r--r--. Zero counts as not recorded.
    const uint32_t unixMode = zip->GetExternalFileAttributes() >> 16;
    if (zip->GetHostSystem() == HostUnix && unixMode != 0) return unixMode;
  }
  return std::nullopt;
}

enum class TKind { File, Directory, Symlink, Hardlink, Other };

// Hard links must be tested first: ModeOf has no type for them and would report a regular file or
// a directory.
TKind KindOf(const TAbArchiveItem* Item) {
  if (auto* tar = dynamic_cast<const TAbTarItem*>(Item)) {
    if (tar->GetLinkFlag() == '1') return TKind::Hardlink;
  }
  if (Item->GetIsDirectory()) return TKind::Directory;
  if (auto mode = ModeOf(Item)) {
    switch (*mode & S_IFMT) {
      case S_IFLNK: return TKind::Symlink;
      case S_IFDIR: return TKind::Directory;
      // A ZIP mode may hold permission bits without a type; that counts as a plain file.
      case S_IFREG: case 0: return TKind::File;
      default: return TKind::Other;
    }
  }
  return TKind::File;
}

const char* KindName(TKind K) {
  switch (K) {
    case TKind::File: return "file";
    case TKind::Directory: return "directory";
    case TKind::Symlink: return "symlink";
    case TKind::Hardlink: return "hardlink";
    case TKind::Other: return "other";
  }
  return "file";
}

// Returns UTF-8 bytes, empty for anything but a link. Tar keeps the target in its header; for
// other formats it comes from the LinkData callback, and stays empty when none is set.
std::string LinkTarget(TAbArchiveItem* Item, const TListFacts& Facts) {
  const TKind k = KindOf(Item);
  if (k != TKind::Symlink && k != TKind::Hardlink) return {};
  if (auto* tar = dynamic_cast<const TAbTarItem*>(Item)) return UnicodeToUTF8(tar->GetLinkName());
  return Facts.LinkData ? Facts.LinkData(Item) : std::string();
}

std::string ModeText(const TAbArchiveItem* Item) {
  if (auto mode = ModeOf(Item)) {
    const uint32_t m = *mode;
    // Ten characters and the terminating NUL.
    char s[11];
    switch (m & S_IFMT) {
      case S_IFDIR: s[0] = 'd'; break;
      case S_IFLNK: s[0] = 'l'; break;
      case S_IFCHR: s[0] = 'c'; break;
      case S_IFBLK: s[0] = 'b'; break;
      case S_IFIFO: s[0] = 'p'; break;
      default: s[0] = '-';
    }
    const char* rwx = "rwxrwxrwx";
    // The mask moves from owner read (0400) down to others' execute (0001), so 0755 becomes
    // rwxr-xr-x.
    for (int i = 0; i < 9; ++i) s[1 + i] = (m & (0400u >> i)) ? rwx[i] : '-';
    // The special bits share the place of an execute bit: lower case when that bit is set too,
    // upper case when not. 04755 gives rwsr-xr-x, 04644 gives rwSr--r--.
    if (m & S_ISUID) s[3] = (m & 0100) ? 's' : 'S';
    if (m & S_ISGID) s[6] = (m & 0010) ? 's' : 'S';
    if (m & S_ISVTX) s[9] = (m & 0001) ? 't' : 'T';
    s[10] = '\0';
    return s;
  }
  if (dynamic_cast<const TAbZipItem*>(Item)) {
    // DOS attributes: directory, archive, read-only, hidden, system.
    const uint32_t a = Item->GetExternalFileAttributes();
    // Reached by ZIP entries without a Unix mode. Attributes 0x21 (archive and read-only) give
    // "-ar--".
    std::string s = "-----";
    if (a & 0x10) s[0] = 'd';
    if (a & 0x20) s[1] = 'a';
    if (a & 0x01) s[2] = 'r';
    if (a & 0x02) s[3] = 'h';
    if (a & 0x04) s[4] = 's';
    return s;
  }
  return "-";
}

std::optional<uint32_t> CrcOf(const TAbArchiveItem* Item) {
  if (dynamic_cast<const TAbZipItem*>(Item) || dynamic_cast<const TAbGzipItem*>(Item)) return Item->GetCRC32();
  return std::nullopt;
}

// The comment is returned as stored, so it must pass through PrintableBytes before it is printed.
std::string CommentOf(const TAbArchiveItem* Item) {
  if (auto* zip = dynamic_cast<const TAbZipItem*>(Item)) return zip->GetFileComment();
  if (auto* gz = dynamic_cast<const TAbGzipItem*>(Item)) return gz->GetFileComment();
  return {};
}

// Stored bytes as text for a terminal: UTF-8 when they are, else each odd byte as \xNN.
std::string PrintableBytes(const std::string& Raw) { return Printable(UTF8ToUnicode(Raw)); }

// Works through UTF-16 units, and the order of the tests matters: a valid surrogate pair is taken
// first, as its low half may lie in the range DC80 to DCFF, which on its own stands for an
// undecoded byte. D83D DE00 thus goes out as one UTF-8 character.
void JsonString(std::string& Out, const UnicodeString& S) {
  Out += '"';
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t c = S[i];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF;
    if (pair) {
      Out += UnicodeToUTF8(S.substr(i, 2));
      ++i;
    } else if (c == u'"' || c == u'\\') {
      Out += '\\';
      Out += static_cast<char>(c);
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      Out += "\\ufffd";  // a stored byte that did not decode; name_hex has it
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || (c >= 0xD800 && c <= 0xDFFF)) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      Out += esc;
    } else {
      Out += UnicodeToUTF8(UnicodeString(1, c));
    }
  }
  Out += '"';
}

// A length of 1 means that only the opening brace is there, so no comma is due. Key is not escaped
// and must be a plain literal; the caller has to append the value next.
void JsonField(std::string& Out, const char* Key) {
  Out += Out.size() > 1 ? ",\"" : "\"";
  Out += Key;
  Out += "\":";
}

std::string LocalTimeText(time_t S) {
  tm local{};
  // Fails when the year does not fit into tm; the empty result makes ListDateTime show dashes.
  if (!localtime_r(&S, &local)) return {};
  char buf[48];
  snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(local.tm_year) + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

std::string Ratio(int64_t Size, int64_t Packed) {
  // Keeps an empty entry from dividing by zero.
  if (Size <= 0) return "0%";
  char buf[16];
  const double saved = 100.0 * (1.0 - static_cast<double>(Packed) / static_cast<double>(Size));
  // Entries that grew show 0% rather than a negative figure: 100 bytes packed to 120 would be
  // -20%, while 1000 packed to 250 is 75%.
  snprintf(buf, sizeof buf, "%.0f%%", saved < 0 ? 0.0 : saved);
  return buf;
}

}  // namespace

TListSizes ListSizes(const TAbArchiveItem* Item, const TListFacts& Facts) {
  TListSizes s;
  // The archive's own size stands in for the packed size here. A negative ArchiveSize means
  // unknown: the text is then "-" and the value 0, which leaves the totals unchanged.
  if (SizeUnknown(Item)) {
    s.SizeKnown = false;
    s.Size = "-";
    s.PackedValue = Facts.ArchiveSize >= 0 ? Facts.ArchiveSize : 0;
    s.Packed = Facts.ArchiveSize >= 0 ? std::to_string(Facts.ArchiveSize) : "-";
    return s;
  }
  s.Size = std::to_string(Item->GetUncompressedSize());
  s.PackedValue = Item->GetCompressedSize();
  s.Packed = std::to_string(s.PackedValue);
  return s;
}

std::string ListDateTime(const TAbArchiveItem* Item, const TListFacts& Facts) {
  const char* const none = "----------------";
  TAbFileTime t;
  std::string text;
  if (Item->GetFileTime(t)) text = LocalTimeText(static_cast<time_t>(t.Seconds));
  else if (SizeUnknown(Item) && Facts.ArchiveTime) text = LocalTimeText(Facts.ArchiveTime);
  return text.empty() ? none : text;
}

std::string JsonEntry(TAbArchiveItem* Item, const TListFacts& Facts) {
  // JsonField relies on this one character to recognise the first field.
  std::string o = "{";
  const UnicodeString name = Item->GetFileName();
  JsonField(o, "name");
  JsonString(o, name);
  bool undecoded = false;
  for (char16_t c : name) undecoded = undecoded || (c >= 0xDC80 && c <= 0xDCFF);
  if (undecoded) {
    JsonField(o, "name_hex");
    o += '"';
    char b[4];
    // The unsigned type matters: a negative char would be widened and print as ffffffe9 instead of
    // e9.
    for (unsigned char c : UnicodeToUTF8(name)) {
      snprintf(b, sizeof b, "%02x", c);
      o += b;
    }
    o += '"';
  }
  const TListSizes sizes = ListSizes(Item, Facts);
  JsonField(o, "size");
  // An unknown size is null, whereas compressed_size is a number in every case.
  o += sizes.SizeKnown ? sizes.Size : "null";
  JsonField(o, "compressed_size");
  o += std::to_string(sizes.PackedValue);
  JsonField(o, "mtime");
  TAbFileTime t;
  tm utc{};
  if (Item->GetFileTime(t)) {
    const time_t s = static_cast<time_t>(t.Seconds);
    // JSON times are UTC with a Z, unlike the local time of the text listing.
    if (gmtime_r(&s, &utc)) {
      char buf[40];
      snprintf(buf, sizeof buf, "\"%04lld-%02d-%02dT%02d:%02d:%02dZ\"", static_cast<long long>(utc.tm_year) + 1900,
               utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
      o += buf;
    } else {
      o += "null";
    }
  } else {
    o += "null";
  }
  JsonField(o, "method");
  const std::string method = MethodText(Item, false);
  if (method.empty()) o += "null";
  else JsonString(o, UTF8ToUnicode(method));
  JsonField(o, "encrypted");
  o += Item->GetIsEncrypted() ? "true" : "false";
  JsonField(o, "type");
  const TKind kind = KindOf(Item);
  o += std::string("\"") + KindName(kind) + "\"";
  if (kind == TKind::Symlink || kind == TKind::Hardlink) {
    JsonField(o, "link_target");
    JsonString(o, UTF8ToUnicode(LinkTarget(Item, Facts)));
  }
  o += '}';
  return o;
}

// Prints the heading at once, so build the object just before the first Entry. Heading, entries
// and totals repeat the same column widths; change them together.
TVerboseListing::TVerboseListing(TAbZipArchive* Zip, const TListFacts& Facts) : FZip(Zip), FFacts(Facts) {
  printf("%12s %-11s %12s %5s %-16s %-8s %-10s %s %s\n", "Length", "Method", "Packed", "Ratio", "Date     Time",
         "CRC-32", "Mode", "E", "Name");
  printf("%12s %-11s %12s %5s %-16s %-8s %-10s %s %s\n", "------------", "-----------", "------------", "-----",
         "----------------", "--------", "----------", "-", "----");
}

void TVerboseListing::Entry(TAbArchiveItem* Item) {
  const TListSizes sizes = ListSizes(Item, FFacts);
  const std::optional<uint32_t> crc = CrcOf(Item);
  char crcText[12] = "-";
  if (crc) snprintf(crcText, sizeof crcText, "%08x", *crc);
  const std::string ratio = sizes.SizeKnown ? Ratio(Item->GetUncompressedSize(), sizes.PackedValue) : "-";
  std::string name = Printable(Item->GetFileName());
  const std::string target = LinkTarget(Item, FFacts);
  // The target comes from the archive like the name does, so it is made printable too.
  if (!target.empty()) name += (KindOf(Item) == TKind::Hardlink ? " link to " : " -> ") + PrintableBytes(target);
  printf("%12s %-11s %12s %5s %-16s %-8s %-10s %s %s\n", sizes.Size.c_str(), MethodText(Item, true).c_str(),
         sizes.Packed.c_str(), ratio.c_str(), ListDateTime(Item, FFacts).c_str(), crcText, ModeText(Item).c_str(),
         Item->GetIsEncrypted() ? "*" : " ", name.c_str());
  const std::string comment = CommentOf(Item);
  if (!comment.empty()) printf("%12s comment: %s\n", "", PrintableBytes(comment).c_str());
  // An unknown length is left out of the total, but its packed size still counts.
  if (sizes.SizeKnown) FTotal += Item->GetUncompressedSize();
  FPacked += sizes.PackedValue;
  ++FCount;
}

// The overall ratio is computed from the sums, not averaged: 100 bytes packed to 50 and 900 to 90
// give 1000 to 140, which is 86%.
void TVerboseListing::Finish() {
  printf("%12s %-11s %12s %5s %-16s %-8s %-10s %s %s\n", "------------", "", "------------", "-----", "", "", "", " ",
         "----");
  printf("%12lld %-11s %12lld %5s %-16s %-8s %-10s %s %s\n", static_cast<long long>(FTotal), "",
         static_cast<long long>(FPacked), Ratio(FTotal, FPacked).c_str(), "", "", "", " ",
         CountOf(FCount, "entry", "entries").c_str());
  // A null archive means that there is no ZIP comment to show.
  if (FZip) {
    const std::string comment = FZip->GetZipfileComment();
    if (!comment.empty()) printf("archive comment: %s\n", PrintableBytes(comment).c_str());
  }
}
