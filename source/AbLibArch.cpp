#include "AbLibArch.h"

#ifndef RUZUDOZI_NO_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "AbBrowse.h"
#include "AbCharset.h"
#include "AbOutput.h"
#include "AbUtils.h"

namespace {

// libarchive converts names it knows the encoding of (7z and Joliet UTF-16, RAR's Unicode names,
// xar's UTF-8) to the charset of the calling thread's locale, and drops what that charset cannot
// hold. Every call into it runs in a UTF-8 locale of this thread only, so those names arrive as
// UTF-8 whatever the process's locale, and other threads are not affected.
class TUtf8Locale {
public:
  TUtf8Locale() {
    static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(nullptr));
    if (utf8) FOld = uselocale(utf8);
  }
  ~TUtf8Locale() {
    if (FOld) uselocale(FOld);
  }
  TUtf8Locale(const TUtf8Locale&) = delete;
  TUtf8Locale& operator=(const TUtf8Locale&) = delete;

private:
  locale_t FOld = locale_t(nullptr);
};

// Count bytes at Offset, or fewer when the stream ends.
std::vector<uint8_t> BytesAt(TStream* Stream, int64_t Offset, int32_t Count) {
  TPositionKeeper keep(Stream);
  std::vector<uint8_t> b(static_cast<size_t>(Count));
  if (Stream->Seek(Offset, soBeginning) != Offset) return {};
  int32_t got = 0;
  while (got < Count) {
    const int32_t n = Stream->Read(b.data() + got, Count - got);
    if (n <= 0) break;
    got += n;
  }
  b.resize(static_cast<size_t>(got));
  return b;
}

bool StartsWith(const std::vector<uint8_t>& B, const char* Magic, size_t Length) {
  return B.size() >= Length && std::memcmp(B.data(), Magic, Length) == 0;
}

#ifndef RUZUDOZI_NO_LIBARCHIVE
// Stored bytes as a name: UTF-8 when they are (libarchive converted them, or the archive holds
// UTF-8 or ASCII), otherwise text in the locale's code pages, as ZIP names without the UTF-8 flag.
UnicodeString DecodeName(const char* Raw) {
  if (!Raw) return {};
  const std::string s(Raw);
  return IsValidUTF8(s) ? UTF8ToUnicode(s) : DecodeStoredName(s);
}
#endif

#ifndef RUZUDOZI_NO_LIBARCHIVE
// A 7-Zip deletion marker (an "anti-item" of an update archive): it says "remove this name", and
// has nothing to write. libarchive reads the marker's flag but does not pass it on; what shows
// is what it makes of an entry with no stream, no attributes and no times: an empty file of mode
// 0666 or a folder of mode 0777 (7-Zip stores a Unix mode and times for every other entry unless
// told not to). Written out, a marker would empty the user's file of that name under -o, or
// reset a folder's mode.
bool IsSevenZipDeletionMarker(archive_entry* E) {
  const mode_t mode = archive_entry_mode(E);
  if (mode != (AE_IFREG | 0666) && mode != (AE_IFDIR | 0777)) return false;
  if (archive_entry_hardlink(E) || (archive_entry_size_is_set(E) && archive_entry_size(E) != 0)) return false;
  return !archive_entry_mtime_is_set(E) && !archive_entry_ctime_is_set(E) && !archive_entry_atime_is_set(E) &&
         !archive_entry_birthtime_is_set(E);
}
#endif

// An entry whose size the archive does not declare may give at most this many times the
// archive's size (plus the fixed allowance); more is taken for a decoder in a loop, not data.
constexpr int64_t UnknownSizeRatio = 4096;
constexpr int64_t FixedAllowance = int64_t(64) << 20;
// Headers that ask to be read again (ARCHIVE_RETRY) in a row before the archive counts as damaged.
constexpr int32_t RetryLimit = 16;
// Passes through the archive that going back (hard link copies, recovery after damage) may cost
// beyond the listing and the extraction.
constexpr int64_t ReopenPasses = 8;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The formats

bool AbIsLibArchiveType(TAbArchiveType Type) {
  switch (Type) {
    case at7z:
    case atRar:
    case atIso:
    case atCpio:
    case atAr:
    case atXar:
    case atLha:
    case atLibCab:
      return true;
    default:
      return false;
  }
}

const char* AbLibArchiveFormatName(TAbArchiveType Type) {
  switch (Type) {
    case at7z: return "7z";
    case atRar: return "RAR";
    case atIso: return "ISO 9660";
    case atCpio: return "cpio";
    case atAr: return "ar";
    case atXar: return "xar";
    case atLha: return "lha";
    case atLibCab: return "cab";
    default: return "";
  }
}

TAbArchiveType ProbeSevenZip(TStream* Stream) {
  return StartsWith(BytesAt(Stream, 0, 6), "7z\xBC\xAF\x27\x1C", 6) ? at7z : atUnknown;
}

TAbArchiveType ProbeRar(TStream* Stream) {
  const std::vector<uint8_t> b = BytesAt(Stream, 0, 8);
  return StartsWith(b, "Rar!\x1A\x07\x00", 7) || StartsWith(b, "Rar!\x1A\x07\x01\x00", 8) ? atRar : atUnknown;
}

TAbArchiveType ProbeIso9660(TStream* Stream) {
  // Volume descriptors start at sector 16 of 2048 bytes: type, "CD001", version 1. The first may
  // be a boot record (type 0) or the primary descriptor (type 1).
  const std::vector<uint8_t> b = BytesAt(Stream, 16 * 2048, 7);
  if (b.size() < 7 || b[0] > 3 || b[6] != 1) return atUnknown;
  return std::memcmp(b.data() + 1, "CD001", 5) == 0 ? atIso : atUnknown;
}

TAbArchiveType ProbeCpio(TStream* Stream) {
  const std::vector<uint8_t> b = BytesAt(Stream, 0, 512);
  if (StartsWith(b, "070707", 6) || StartsWith(b, "070701", 6) || StartsWith(b, "070702", 6)) return atCpio;
  // The old binary header: 13 16-bit words in the writer's byte order, magic 070707 first; the
  // name (namesize bytes with its NUL) follows. Two magic bytes alone say little: the name's
  // size and its terminating NUL must fit as well.
  if (b.size() < 26) return atUnknown;
  const bool le = b[0] == 0xC7 && b[1] == 0x71, be = b[0] == 0x71 && b[1] == 0xC7;
  if (!le && !be) return atUnknown;
  const size_t nameSize = le ? b[20] | (b[21] << 8) : (b[20] << 8) | b[21];
  if (nameSize == 0 || 26 + nameSize > b.size()) return atUnknown;
  return b[26 + nameSize - 1] == 0 ? atCpio : atUnknown;
}

TAbArchiveType ProbeAr(TStream* Stream) {
  return StartsWith(BytesAt(Stream, 0, 8), "!<arch>\n", 8) ? atAr : atUnknown;
}

TAbArchiveType ProbeXar(TStream* Stream) {
  // Header: "xar!", header size (BE16, 28 or more), version (BE16, 1), TOC sizes, checksum kind.
  const std::vector<uint8_t> b = BytesAt(Stream, 0, 8);
  if (!StartsWith(b, "xar!", 4)) return atUnknown;
  const int headerSize = (b[4] << 8) | b[5], version = (b[6] << 8) | b[7];
  return headerSize >= 28 && version == 1 ? atXar : atUnknown;
}

TAbArchiveType ProbeLha(TStream* Stream) {
  // Levels 0-3 all keep the method at offset 2 and the level at offset 20.
  const std::vector<uint8_t> b = BytesAt(Stream, 0, 22);
  if (b.size() < 22 || b[2] != '-' || b[6] != '-' || b[20] > 3) return atUnknown;
  const char m0 = static_cast<char>(b[3]), m1 = static_cast<char>(b[4]), m2 = static_cast<char>(b[5]);
  const bool lh = m0 == 'l' && m1 == 'h' && ((m2 >= '0' && m2 <= '7') || m2 == 'd');
  const bool lz = m0 == 'l' && m1 == 'z' && (m2 == 's' || m2 == '4' || m2 == '5');
  return lh || lz ? atLha : atUnknown;
}

TAbArchiveType ProbeLibCab(TStream* Stream) { return ProbeCabinet(Stream) == atCab ? atLibCab : atUnknown; }

#ifndef RUZUDOZI_NO_LIBARCHIVE
// ---------------------------------------------------------------------------------------------
// The reader: one libarchive read handle over the archive's stream, forward only.
//
// States: fresh (Index -1), at a header (Index >= 0, data unread), data taken (the entry's data
// read or begun), at the end, failed (libarchive said ARCHIVE_FATAL; nothing more can be read).

class TAbLibArchive::TReader {
public:
  TReader(TStream* Stream, TAbArchiveType Format) : FStream(Stream), FFormat(Format) {
    FSize = std::max<int64_t>(FStream->GetSize(), 0);
    FPassLimit = TAbLibArchive::PassReadFactor * FSize + FixedAllowance;
    FBuffer.resize(64 * 1024);
    TUtf8Locale utf8;
    FArchive = archive_read_new();
    if (!FArchive) throw std::bad_alloc();
    switch (Format) {
      case at7z: archive_read_support_format_7zip(FArchive); break;
      case atRar:
        archive_read_support_format_rar(FArchive);
        archive_read_support_format_rar5(FArchive);
        break;
      case atIso: archive_read_support_format_iso9660(FArchive); break;
      case atCpio: archive_read_support_format_cpio(FArchive); break;
      case atAr: archive_read_support_format_ar(FArchive); break;
      case atXar: archive_read_support_format_xar(FArchive); break;
      case atLha: archive_read_support_format_lha(FArchive); break;
      case atLibCab: archive_read_support_format_cab(FArchive); break;
      default: break;
    }
    // No filters: a compressed archive is the designed gzip and bzip2 types' business, and
    // libarchive would run external programs for some.
    archive_read_set_callback_data(FArchive, this);
    archive_read_set_read_callback(FArchive, ReadCb);
    archive_read_set_skip_callback(FArchive, SkipCb);
    archive_read_set_seek_callback(FArchive, SeekCb);
    try {
      if (const int r = archive_read_open1(FArchive); r != ARCHIVE_OK) Raise(r);
    } catch (...) {
      archive_read_free(FArchive);
      throw;
    }
  }
  ~TReader() {
    TUtf8Locale utf8;
    archive_read_free(FArchive);
  }
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;

  int32_t Index() const { return FIndex; }
  bool DataTaken() const { return FDataTaken; }
  bool Failed() const { return FFailed; }
  bool AtEnd() const { return FAtEnd; }
  int64_t BytesRead() const { return FBytesRead; }
  archive_entry* Entry() const { return FEntry; }

  /// Steps to the next header (skipping the current entry's data); false at the end.
  bool Next() {
    if (FAtEnd) return false;
    TUtf8Locale utf8;
    FDataTaken = false;
    for (int32_t retries = 0;; ++retries) {
      const int r = archive_read_next_header(FArchive, &FEntry);
      if (r == ARCHIVE_EOF) {
        FAtEnd = true;
        FEntry = nullptr;
        return false;
      }
      if (r == ARCHIVE_RETRY && retries < RetryLimit) continue;
      // A warning (a name that did not convert, an odd field) leaves the entry usable; failed
      // headers and retries without end are damage.
      if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) Raise(r);
      ++FIndex;
      return true;
    }
  }

  /// Reads the current entry's data, calling Block(Offset, Data, Size) for each block.
  void ReadData(const std::function<void(int64_t, const void*, size_t)>& Block) {
    if (FIndex < 0 || FDataTaken || FAtEnd) throw EAbLibArchiveError(U("the entry's data was already read"));
    FDataTaken = true;
    int32_t idle = 0;
    for (;;) {
      const void* data = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int64_t before = FBytesRead;
      int r;
      {
        TUtf8Locale utf8;
        r = archive_read_data_block(FArchive, &data, &size, &offset);
      }
      if (r == ARCHIVE_EOF) return;
      // A warning while decoding data is as good as a failure: the bytes may be wrong.
      if (r != ARCHIVE_OK) Raise(r);
      if (offset < 0) throw EAbLibArchiveError(U("damaged data: a block before the start of the entry"));
      if (size == 0 && FBytesRead == before) {
        // Empty blocks that read nothing cannot end: a stuck decoder (this libarchive hangs on
        // some RAR 5 archives) fails here instead of looping.
        if (++idle > TAbLibArchive::IdleReadLimit)
          throw EAbLibArchiveError(U("the entry's data makes no progress (the archive is damaged)"));
        continue;
      }
      idle = 0;
      Block(offset, data, size);
    }
  }

private:
  // Raises the error of the last libarchive call, which answered Status: an error a callback
  // caught first, else libarchive's message, in our words where it is about encryption.
  [[noreturn]] void Raise(int Status) {
    if (Status == ARCHIVE_FATAL) FFailed = true;
    if (FCallbackError) {
      std::exception_ptr e = FCallbackError;
      FCallbackError = nullptr;
      FFailed = true;
      std::rethrow_exception(e);
    }
    const char* text = archive_error_string(FArchive);
    const std::string message = text && *text ? text : "libarchive could not read the archive";
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string format = AbLibArchiveFormatName(FFormat);
    if (lower.find("encrypt") != std::string::npos) {
      if (FIndex < 0 || lower.find("header") != std::string::npos)
        throw EAbLibArchiveEncrypted(UTF8ToUnicode("the archive's headers are encrypted: encrypted " + format +
                                                   " archives are not supported"));
      throw EAbLibArchiveEncrypted(UTF8ToUnicode("encrypted " + format + " entries are not supported"));
    }
    throw EAbLibArchiveError(UTF8ToUnicode(message));
  }

  static la_ssize_t ReadCb(struct archive* A, void* Self, const void** Buffer) {
    auto* r = static_cast<TReader*>(Self);
    try {
      if (r->FBytesRead > r->FPassLimit) {
        archive_set_error(A, EIO, "the archive is read over and over (damaged)");
        return ARCHIVE_FATAL;
      }
      r->FStream->Seek(r->FPos, soBeginning);
      const int32_t n = r->FStream->Read(r->FBuffer.data(), static_cast<int32_t>(r->FBuffer.size()));
      if (n < 0) return ARCHIVE_FATAL;
      r->FPos += n;
      r->FBytesRead += n;
      *Buffer = r->FBuffer.data();
      return n;
    } catch (...) {
      // Nothing may unwind through libarchive's C frames: the error is kept and raised once the
      // call returns.
      r->FCallbackError = std::current_exception();
      archive_set_error(A, EIO, "read error");
      return ARCHIVE_FATAL;
    }
  }

  static la_int64_t SkipCb(struct archive*, void* Self, la_int64_t Request) {
    auto* r = static_cast<TReader*>(Self);
    if (Request <= 0) return 0;
    const int64_t step = std::min<int64_t>(Request, r->FSize - std::min(r->FPos, r->FSize));
    r->FPos += step;
    r->FBytesRead += step;
    return step;
  }

  static la_int64_t SeekCb(struct archive* A, void* Self, la_int64_t Offset, int Whence) {
    auto* r = static_cast<TReader*>(Self);
    int64_t base = 0;
    switch (Whence) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = r->FPos; break;
      case SEEK_END: base = r->FSize; break;
      default: return ARCHIVE_FATAL;
    }
    if ((Offset < 0 && -Offset > base) || (Offset > 0 && Offset > INT64_MAX - base)) {
      archive_set_error(A, EINVAL, "seek outside the archive");
      return ARCHIVE_FATAL;
    }
    // Past the end is allowed, as for a file: the next read gives nothing.
    r->FPos = base + Offset;
    return r->FPos;
  }

  TStream* FStream;  ///< the archive's; not owned
  TAbArchiveType FFormat;
  struct archive* FArchive = nullptr;
  archive_entry* FEntry = nullptr;  ///< owned by FArchive, valid until the next header
  int32_t FIndex = -1;
  bool FDataTaken = false;
  bool FAtEnd = false;
  bool FFailed = false;
  int64_t FSize = 0;
  int64_t FPos = 0;
  int64_t FBytesRead = 0;
  int64_t FPassLimit = 0;
  std::vector<uint8_t> FBuffer;
  std::exception_ptr FCallbackError;
};

#else
class TAbLibArchive::TReader {};
#endif

// ---------------------------------------------------------------------------------------------
// TAbLibArchive

TAbLibArchive::TAbLibArchive(const UnicodeString& FileName, uint16_t Mode, TAbArchiveType Format)
    : TAbArchive(FileName, Mode), FFormat(Format) {}

TAbLibArchive::TAbLibArchive(TStream* aStream, const UnicodeString& aArchiveName, TAbArchiveType Format)
    : TAbArchive(aStream, aArchiveName), FFormat(Format) {}

TAbLibArchive::~TAbLibArchive() = default;

TAbLibArchiveItem* TAbLibArchive::GetLibItem(int32_t Index) const {
  return static_cast<TAbLibArchiveItem*>(FItemList->GetItem(Index));
}

#ifdef RUZUDOZI_NO_LIBARCHIVE
// A build without libarchive (the Windows one) still recognizes these formats, and says so.
void TAbLibArchive::LoadArchive() {
  throw EAbLibArchiveError(UTF8ToUnicode(std::string(AbLibArchiveFormatName(FFormat)) +
                                         " archives are not supported in this build"));
}
void TAbLibArchive::ExtractItemAt(int32_t, const UnicodeString&) { LoadArchive(); }
void TAbLibArchive::ExtractItemToStreamAt(int32_t, TStream*) { LoadArchive(); }
void TAbLibArchive::TestItemAt(int32_t) { LoadArchive(); }
#else
void TAbLibArchive::LoadArchive() {
  FReader.reset();
  FItemList->Clear();
  FUnreachableFrom = INT32_MAX;
  FUnreachable = nullptr;
  FLinkCopyBudget = -1;
  const int64_t size = std::max<int64_t>(FStream->GetSize(), 0);
  FReopenBudget = (ReopenPasses + 2) * (size + FixedAllowance);
  // Entries convert their names lazily, to the locale of the thread that asks.
  TUtf8Locale utf8;
  try {
    FReader = std::make_unique<TReader>(FStream, FFormat);
    while (FReader->Next()) {
      archive_entry* e = FReader->Entry();
      auto item = std::make_unique<TAbLibArchiveItem>();
      const char* raw = archive_entry_pathname(e);
      if (!raw) raw = archive_entry_pathname_utf8(e);
      // GNU ar's symbol table ("/") and long-name table ("//") index the members; they are not
      // members, and ar x leaves them.
      if (FFormat == atAr && raw && (std::strcmp(raw, "/") == 0 || std::strcmp(raw, "//") == 0)) continue;
      // 7-Zip's deletion markers: an extractor into a folder has nothing to do for them (7-Zip
      // itself deletes on extraction, which this tool never does to the user's files).
      if (FFormat == at7z && IsSevenZipDeletionMarker(e)) continue;
      item->FRawName = raw ? raw : "";
      item->FOrdinal = FReader->Index();
      item->SetFileName(DecodeName(raw));
      item->FMode = archive_entry_mode(e);
      const char* hardlink = archive_entry_hardlink(e);
      switch (archive_entry_filetype(e)) {
        case AE_IFREG: item->FKind = TAbLibArchiveItem::kFile; break;
        case AE_IFDIR: item->FKind = TAbLibArchiveItem::kDirectory; break;
        case AE_IFLNK: item->FKind = TAbLibArchiveItem::kSymlink; break;
        // No type bits: ar members of deterministic archives store only the permissions; a
        // file, as bsdtar and ar take them.
        case 0: item->FKind = TAbLibArchiveItem::kFile; break;
        default: item->FKind = TAbLibArchiveItem::kOther; break;
      }
      if (hardlink && item->FKind != TAbLibArchiveItem::kDirectory) {
        item->FKind = TAbLibArchiveItem::kHardlink;
        item->FLinkTarget = DecodeName(hardlink);
      } else if (item->FKind == TAbLibArchiveItem::kSymlink) {
        item->FLinkTarget = DecodeName(archive_entry_symlink(e));
      }
      item->FSizeKnown = archive_entry_size_is_set(e) != 0;
      const int64_t bytes = item->FSizeKnown ? std::max<int64_t>(archive_entry_size(e), 0) : 0;
      item->SetUncompressedSize(bytes);
      item->SetCompressedSize(0);
      item->SetExternalFileAttributes(item->FMode);
      item->SetIsEncrypted(archive_entry_is_encrypted(e) != 0);
      item->FLinkCount = archive_entry_nlink(e);
      if (archive_entry_mtime_is_set(e)) {
        item->FHasTime = true;
        item->FTime = {archive_entry_mtime(e), static_cast<int32_t>(archive_entry_mtime_nsec(e))};
        if (item->FTime.Nanoseconds < 0 || item->FTime.Nanoseconds > 999999999) item->FTime.Nanoseconds = 0;
        // The DOS form for the log and the window; exact times come from GetFileTime.
        if (item->FTime.Seconds >= 315532800) {
          const uint32_t dos = DateTimeToDos(UnixTimeToLocal(item->FTime.Seconds));
          item->SetLastModFileTime(static_cast<uint16_t>(dos & 0xFFFF));
          item->SetLastModFileDate(static_cast<uint16_t>(dos >> 16));
        }
      }
      FItemList->Add(std::move(item));
    }
    LinkDataCarriers();
  } catch (...) {
    // Nothing readable is the archive's failure; entries before damage stay listed, and the
    // caller decides whether to go on with them.
    LinkDataCarriers();
    FReader.reset();
    if (GetCount() == 0) FStatus = asInvalid;
    throw;
  }
}

TAbLibArchive::TReader& TAbLibArchive::ReaderAt(int32_t Index) {
  // Positions count every header libarchive gives, also those the list leaves out.
  const TAbLibArchiveItem& item = *GetLibItem(Index);
  const int32_t target = item.FOrdinal;
  if (target > FUnreachableFrom) std::rethrow_exception(FUnreachable);
  const bool usable = FReader && !FReader->Failed() && !FReader->AtEnd() &&
                      (FReader->Index() < target || (FReader->Index() == target && !FReader->DataTaken()));
  if (!usable) {
    if (FReader) {
      FReopenBudget -= FReader->BytesRead();
      FReader.reset();
    }
    if (FReopenBudget < 0)
      throw EAbLibArchiveError(U("not read: going back in the archive would read it too many times"));
    FReader = std::make_unique<TReader>(FStream, FFormat);
  }
  TUtf8Locale utf8;
  while (FReader->Index() < target) {
    const int32_t from = FReader->Index();
    try {
      if (!FReader->Next()) throw EAbLibArchiveError(U("the archive ends before this entry (it changed since it was listed)"));
      if (FReader->Index() == target) {
        const char* raw = archive_entry_pathname(FReader->Entry());
        if (!raw) raw = archive_entry_pathname_utf8(FReader->Entry());
        if (item.GetRawName() != (raw ? raw : "")) throw EAbLibArchiveError(U("the archive changed since it was listed"));
      }
    } catch (const EAbUserAbort&) {
      throw;
    } catch (const std::exception&) {
      // Deterministic: every later entry would fail here again, one pass through the archive each.
      FUnreachableFrom = from;
      FUnreachable = std::current_exception();
      throw;
    }
  }
  return *FReader;
}

void TAbLibArchive::CheckReadable(const TAbLibArchiveItem& Item) const {
  if (Item.GetIsEncrypted())
    throw EAbLibArchiveEncrypted(UTF8ToUnicode(std::string("encrypted ") + AbLibArchiveFormatName(FFormat) +
                                               " entries are not supported"));
}

void TAbLibArchive::ReadItemData(int32_t Index, TStream* Out) {
  if (GetLibItem(Index)->GetDataFrom() >= 0) Index = GetLibItem(Index)->GetDataFrom();
  const TAbLibArchiveItem& item = *GetLibItem(Index);
  CheckReadable(item);
  TReader& reader = ReaderAt(Index);
  bool sparse;
  {
    TUtf8Locale utf8;
    sparse = archive_entry_sparse_count(reader.Entry()) > 0;
  }
  const int64_t declared = item.GetSizeKnown() ? item.GetUncompressedSize() : -1;
  const int64_t limit = declared >= 0 ? declared
                                      : UnknownSizeRatio * std::max<int64_t>(FStream->GetSize(), 0) + FixedAllowance;
  int64_t end = 0;
  uint8_t shown = 0;
  std::vector<uint8_t> zeros;
  auto fillTo = [&](int64_t To) {
    // A hole of a sparse entry; written as zeros, so that any stream can take it.
    if (!Out) return;
    if (zeros.empty()) zeros.resize(64 * 1024);
    while (end < To) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(To - end, static_cast<int64_t>(zeros.size())));
      Out->WriteBuffer(zeros.data(), n);
      end += n;
    }
  };
  reader.ReadData([&](int64_t Offset, const void* Data, size_t Size) {
    if (Offset < end) throw EAbLibArchiveError(U("damaged data: the entry's blocks overlap"));
    if (static_cast<uint64_t>(Offset) + Size > static_cast<uint64_t>(limit))
      throw EAbLibArchiveError(declared >= 0 ? U("the entry holds more data than its size says (the archive is damaged)")
                                             : U("the entry's data does not end (the archive is damaged)"));
    fillTo(Offset);
    end = Offset;
    if (Out) {
      const uint8_t* p = static_cast<const uint8_t*>(Data);
      for (size_t done = 0; done < Size;) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(Size - done, 1 << 30));
        Out->WriteBuffer(p + done, n);
        done += static_cast<size_t>(n);
      }
    }
    end = Offset + static_cast<int64_t>(Size);
    if (declared > 0) {
      const uint8_t pct = PercentDone(end, declared);
      if (pct != shown) {
        shown = pct;
        bool abort = false;
        DoProgress(pct, abort);
        if (abort) throw EAbUserAbort();
      }
    }
  });
  if (declared >= 0 && end < declared) {
    if (!sparse) throw EAbLibArchiveError(U("the entry's data ends early (the archive is damaged or cut short)"));
    fillTo(declared);
  }
}

void TAbLibArchive::LinkDataCarriers() {
  // newc (GNU cpio's and the kernel's form) stores a hard-linked file's data once, with the
  // last of its names; libarchive lists the first name as an empty file and the last as a link
  // to it that carries the data. The empty file takes the data from there.
  for (int32_t i = 0; i < GetCount(); ++i) {
    TAbLibArchiveItem* carrier = GetLibItem(i);
    if (carrier->FKind != TAbLibArchiveItem::kHardlink || carrier->GetUncompressedSize() <= 0) continue;
    for (int32_t j = i - 1; j >= 0; --j) {
      TAbLibArchiveItem* first = GetLibItem(j);
      if (first->GetFileName() != carrier->FLinkTarget) continue;
      if (first->FKind == TAbLibArchiveItem::kFile && first->GetUncompressedSize() == 0 && first->FLinkCount > 1 &&
          first->FDataFrom < 0) {
        first->FDataFrom = i;
        first->SetUncompressedSize(carrier->GetUncompressedSize());
        first->FSizeKnown = carrier->FSizeKnown;
        carrier->FCarriesTargetData = true;
      }
      break;
    }
  }
}

int32_t TAbLibArchive::HardlinkSource(int32_t Index) const {
  const UnicodeString& target = GetLibItem(Index)->GetLinkTarget();
  for (int32_t i = Index - 1; i >= 0; --i) {
    const TAbLibArchiveItem* c = GetLibItem(i);
    if (c->GetFileName() != target) continue;
    if (c->GetKind() == TAbLibArchiveItem::kFile) return i;
    if (c->GetKind() == TAbLibArchiveItem::kHardlink && c->GetUncompressedSize() > 0) return i;
  }
  return -1;
}

const TAbLibArchiveItem* TAbLibArchive::LinkedNode(int32_t Index) const {
  const UnicodeString& target = GetLibItem(Index)->GetLinkTarget();
  for (int32_t i = Index - 1; i >= 0; --i) {
    const TAbLibArchiveItem* c = GetLibItem(i);
    if (c->GetFileName() != target) continue;
    const bool node = c->GetKind() == TAbLibArchiveItem::kSymlink || c->GetKind() == TAbLibArchiveItem::kOther;
    return node ? c : nullptr;
  }
  return nullptr;
}

uint32_t TAbLibArchive::PermissionsOf(const TAbLibArchiveItem& Item) {
  if (FUmask < 0) FUmask = static_cast<int32_t>(CurrentUmask());
  return Item.GetMode() & 0777 & ~static_cast<uint32_t>(FUmask);
}

void TAbLibArchive::ExtractItemAt(int32_t Index, const UnicodeString& NewName) {
  const TAbLibArchiveItem& item = *GetLibItem(Index);
  TAbFileTime time;
  const bool hasTime = item.GetFileTime(time);
  int32_t source = Index;
  switch (item.GetKind()) {
    case TAbLibArchiveItem::kDirectory:
      MakeOutputFolder(NewName, static_cast<int32_t>(PermissionsOf(item)), hasTime ? &time : nullptr);
      return;
    case TAbLibArchiveItem::kSymlink:
      DeferOutputSymlink(NewName, ToSysPath(item.GetLinkTarget()));
      return;
    case TAbLibArchiveItem::kOther:
      throw EAbEntryNotWritten(U("a device, FIFO or socket is not extracted"));
    case TAbLibArchiveItem::kHardlink: {
      // A hard link to a symbolic link is that link again (cpio stores the target as the data of
      // the group's last name), one to a device or FIFO is refused as the node is.
      if (const TAbLibArchiveItem* node = LinkedNode(Index)) {
        if (node->GetKind() == TAbLibArchiveItem::kOther)
          throw EAbEntryNotWritten(U("a device, FIFO or socket is not extracted"));
        DeferOutputSymlink(NewName, ToSysPath(node->GetLinkTarget()));
        return;
      }
      // The last name of a newc group links to the first, which got the data; any other link
      // that carries data of its own is written as a file with it.
      if (item.FCarriesTargetData && LinkOutputTo(NewName, item.GetLinkTarget())) return;
      if (item.GetUncompressedSize() > 0) break;
      if (LinkOutputTo(NewName, item.GetLinkTarget())) return;
      // Its target was not written in this run: the data is copied, within a budget, so that
      // many links to one large file cannot fill the disk.
      source = HardlinkSource(Index);
      if (source < 0) throw EAbEntryNotWritten(U("hard link not extracted: its target is not in the archive"));
      if (FLinkCopyBudget < 0) {
        FLinkCopyBudget = 0;
        for (int32_t i = 0; i < GetCount(); ++i)
          if (GetLibItem(i)->GetKind() == TAbLibArchiveItem::kFile) FLinkCopyBudget += GetLibItem(i)->GetUncompressedSize();
      }
      const int64_t size = GetLibItem(source)->GetUncompressedSize();
      if (size > FLinkCopyBudget)
        throw EAbEntryNotWritten(U("hard link not extracted: its copies would exceed the archive's size"));
      FLinkCopyBudget -= size;
      break;
    }
    case TAbLibArchiveItem::kFile:
      break;
  }
  CheckReadable(*GetLibItem(source));
  std::unique_ptr<TAbOutputFile> out = OpenOutputFile(NewName);
  try {
    ReadItemData(source, out->GetStream());
  } catch (const EAbUserAbort&) {
    FStatus = asInvalid;
    throw;
  }
  out->SetPermissions(PermissionsOf(item));
  if (hasTime) out->SetTime(time);
  out->Commit();
}

void TAbLibArchive::ExtractItemToStreamAt(int32_t Index, TStream* aStream) {
  const TAbLibArchiveItem& item = *GetLibItem(Index);
  switch (item.GetKind()) {
    case TAbLibArchiveItem::kFile:
      ReadItemData(Index, aStream);
      return;
    case TAbLibArchiveItem::kHardlink: {
      if (LinkedNode(Index)) return;  // a link or node again: no data
      const int32_t source = item.GetUncompressedSize() > 0 ? Index : HardlinkSource(Index);
      if (source < 0) throw EAbEntryNotWritten(U("hard link not extracted: its target is not in the archive"));
      ReadItemData(source, aStream);
      return;
    }
    default:
      return;  // folders, links and devices hold no data
  }
}

void TAbLibArchive::TestItemAt(int32_t Index) {
  const TAbLibArchiveItem& item = *GetLibItem(Index);
  if (item.GetKind() == TAbLibArchiveItem::kFile ||
      (item.GetKind() == TAbLibArchiveItem::kHardlink && item.GetUncompressedSize() > 0 && !LinkedNode(Index)))
    ReadItemData(Index, nullptr);
  else
    CheckReadable(item);
}
#endif  // RUZUDOZI_NO_LIBARCHIVE
