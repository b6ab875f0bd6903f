// ZIP extraction: the chain archive stream -> subset -> [decrypt] -> decoder -> output wrapper
// -> destination is built per entry as locals, so every path frees it.
#include "AbUnzPrc.h"

#include <functional>
#include <memory>
#include <algorithm>
#include <vector>

#include "AbBitBkt.h"
#include "AbAes.h"
#include "AbBzip2.h"
#include "AbBzip2Par.h"
#include "AbWorkers.h"
#include "AbXzZstd.h"
#include "AbDfBase.h"
#include "AbDfCryS.h"
#include "AbDfDec.h"
#include "AbExcept.h"
#include "AbLZMA.h"
#include "AbOutput.h"
#include "AbPPMd.h"
#include "AbSpanSt.h"
#include "AbUnzHlp.h"
#include "AbUnzOutStm.h"
#include "AbUtils.h"
#include "AbZipAhead.h"

#if __has_include("AbWavPack.h")
#include "AbWavPack.h"
#define AB_HAVE_WAVPACK 1
#endif

namespace {

/// The highest "version needed to extract" (low byte) this reader accepts: 6.3.
constexpr uint8_t MaxVersionNeeded = 63;

/// Copies exactly Count bytes, BufSize at a time; a shorter source raises EReadError.
void CopyExact(TStream* Source, TStream* Dest, int64_t Count, int64_t BufSize = 65536) {
  // Not zeroed: every stored entry comes here, and each byte is read before it is written.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(std::max<int64_t>(0, std::min(Count, BufSize)))]);
  while (Count > 0) {
    const int32_t n = static_cast<int32_t>(std::min(Count, BufSize));
    Source->ReadBuffer(buf.get(), n);
    Dest->WriteBuffer(buf.get(), n);
    Count -= n;
  }
}

void CheckVersion(TAbZipItem* Item) {
  if (static_cast<uint8_t>(Item->GetVersionNeededToExtract()) > MaxVersionNeeded)
    throw EAbZipVersion();
}

/// Moves In (the archive's stream, or one of its own over the same file) to the entry's local
/// header.
void SeekLocalHeader(TStream* In, TAbZipItem* Item) {
  // An offset moved before the start by a prefix correction points at nothing.
  if (Item->GetRelativeOffset() < 0) throw EAbZipInvalid();
  if (auto* span = dynamic_cast<TAbSpanReadStream*>(In))
    span->SeekImage(Item->GetDiskNumberStart(), Item->GetRelativeOffset());
  else
    In->SetPosition(Item->GetRelativeOffset());
}

TAbZipArchive* AsZipArchive(TObject* Sender) {
  auto* archive = dynamic_cast<TAbZipArchive*>(Sender);
  if (!archive) throw Exception(U("Invalid class typecast"));
  return archive;
}

/// The file type bits of a Unix-made entry (S_IFMT part of its mode), 0 when it has none.
uint32_t UnixTypeOf(TAbZipItem* Item) {
  if (Item->GetHostSystem() != Ab_HostUnix) return 0;
  return (Item->GetExternalFileAttributes() >> 16) & 0xF000;
}

constexpr uint32_t UnixRegular = 0x8000, UnixFolder = 0x4000, UnixLink = 0xA000;

/// The permission bits to give an extracted file or folder, or -1 to keep the default. Only
/// Unix-made entries carry a mode; its 0777 part is used (never set-id or sticky bits). A folder
/// keeps owner access so that its entries can still be written into it.
int32_t UnixPermissionsOf(TAbZipItem* Item, bool IsDirectory) {
  if (Item->GetHostSystem() != Ab_HostUnix) return -1;
  const uint32_t mode = Item->GetExternalFileAttributes() >> 16;
  const uint32_t type = mode & 0xF000;
  if ((mode & 0777) == 0) return -1;
  if (IsDirectory) return static_cast<int32_t>((mode & 0777) | 0700);
  if (type != 0 && type != UnixRegular) return -1;
  return static_cast<int32_t>(mode & 0777);
}

/// Gives the file its permissions (a stored Unix mode, else read-only from the attributes) and
/// its time, through the open file.
void ApplyDateAndAttributes(TAbZipItem* Item, TAbOutputFile& File) {
  ApplyDateAndAttributes(Item, File, File.GetUmask());
}

}  // namespace

uint32_t OutputModeOf(TAbZipItem* Item, uint32_t Umask) {
  const int32_t perms = UnixPermissionsOf(Item, false);
  if (perms >= 0) return static_cast<uint32_t>(perms);
  return (Item->GetNativeFileAttributes() & faReadOnly ? 0444 : 0666) & ~Umask;
}

void ApplyDateAndAttributes(TAbZipItem* Item, TAbOutputFile& File, uint32_t Umask) {
  // No usable time (an invalid DOS date is common from streaming writers) leaves the time of
  // writing: the data came out whole and checked, so it is no reason to fail the entry.
  TAbFileTime time;
  if (Item->GetFileTime(time)) File.SetTime(time);
  File.SetPermissions(OutputModeOf(Item, Umask));
}

// ---------------------------------------------------------------------------------------------
// Passwords

void RequestPassword(TAbZipArchive* Archive, bool& Abort) {
  Abort = false;
  const TAbNeedPasswordEvent& handler = Archive->GetOnNeedPassword();
  if (!handler) return;
  AnsiString newPassword = Archive->GetPassword();
  handler(Archive, newPassword);
  if (!newPassword.empty())
    Archive->SetPassword(newPassword);
  else
    Abort = true;
}

void EnsurePassword(TAbZipArchive* Archive, int32_t& Tries, bool& Abort) {
  if (Archive->GetPassword().empty()) {
    RequestPassword(Archive, Abort);
    ++Tries;
  }
  if (Archive->GetPassword().empty()) throw EAbZipInvalidPassword();
}

// ---------------------------------------------------------------------------------------------
// Opening an entry's data

uint16_t DataMethodOf(const TAbZipItem* Item) {
  TAbZipAesInfo aes;
  if (Item->GetCompressionMethod() == AesMethod && AbZipAesInfoOf(*Item, aes)) return aes.Method;
  return Item->GetCompressionMethod();
}

namespace {

/// OpenEntryDataStream over In. Without MayAsk nothing is asked: an encrypted entry opens only
/// with the password set, and is null when that does not open it.
std::unique_ptr<TStream> OpenEntryData(TAbZipArchive* Archive, TAbZipItem* Item, TStream* In, bool MayAsk) {
  CheckVersion(Item);
  SeekLocalHeader(In, Item);

  int32_t checkValue;
  {
    TAbZipLocalFileHeader lfh;
    lfh.LoadFromStream(In);
    // With a data descriptor the CRC was not known when the encryption header was made, so its
    // check byte is the high byte of the DOS time instead.
    checkValue = (lfh.GetGeneralPurposeBitFlag() & 0x0008)
                     ? static_cast<int32_t>(static_cast<uint32_t>(lfh.GetLastModFileTime()) << 16)
                     : static_cast<int32_t>(Item->GetCRC32());
  }

  const int64_t dataStart = In->GetPosition();
  const int64_t dataEnd = Item->GetCompressedSize() > INT64_MAX - dataStart
                              ? INT64_MAX
                              : dataStart + Item->GetCompressedSize();
  // Offsets compare within one piece; a local header that ran on into the next piece is not
  // checked.
  auto* span = dynamic_cast<TAbSpanReadStream*>(In);
  if ((!span || span->GetCurrentImage() == Item->GetDiskNumberStart()) &&
      Archive->OverlapsOtherEntry(Item->GetDiskNumberStart(), Item->GetRelativeOffset(), dataStart, dataEnd))
    throw EAbZipInvalid();

  auto subset = std::make_unique<TAbUnzipSubsetStream>(In, Item->GetCompressedSize());
  if (!Item->GetIsEncrypted()) return subset;
  // An entry no decoder here can read is refused as such, before its password is asked for and
  // wrongly reported as invalid.
  const TAbZipMethod* method = AbFindZipMethod(DataMethodOf(Item));
  if (!method || !method->Decode || method->Id == AesMethod) throw EAbZipInvalidMethod();

  // The password set, then those asked for, within the retries; Accepts says whether one opens
  // the entry.
  auto tryPasswords = [&](const std::function<bool(const AnsiString&)>& Accepts) {
    if (!MayAsk) return !Archive->GetPassword().empty() && Accepts(Archive->GetPassword());
    int32_t tries = 0;
    bool abort = false;
    EnsurePassword(Archive, tries, abort);
    for (;;) {
      if (abort) throw EAbUserAbort();
      if (Accepts(Archive->GetPassword())) return true;
      ++tries;
      if (tries > Archive->GetPasswordRetries()) throw EAbZipInvalidPassword();
      RequestPassword(Archive, abort);
    }
  };
  if (Item->GetCompressionMethod() == AesMethod) {
    TAbZipAesInfo aes;
    AbZipAesInfoOf(*Item, aes);
    auto decrypt = std::make_unique<TAbAesDecryptStream>(std::move(subset), Item->GetCompressedSize(), aes);
    if (!tryPasswords([&](const AnsiString& P) { return decrypt->SetPassword(P); })) return nullptr;
    return decrypt;
  }
  std::unique_ptr<TAbDfDecryptStream> decrypt;
  if (!tryPasswords([&](const AnsiString& P) {
        decrypt = std::make_unique<TAbDfDecryptStream>(subset.get(), checkValue, P);
        return decrypt->IsValid();
      }))
    return nullptr;
  decrypt->SetOwnsStream(std::move(subset));
  return decrypt;
}

}  // namespace

std::unique_ptr<TStream> OpenEntryDataStream(TAbZipArchive* Archive, TAbZipItem* Item) {
  return OpenEntryData(Archive, Item, Archive->GetStream(), true);
}

std::unique_ptr<TStream> OpenEntryDataStreamOver(TAbZipArchive* Archive, TAbZipItem* Item, TStream* In) {
  return OpenEntryData(Archive, Item, In, false);
}

// ---------------------------------------------------------------------------------------------
// Decoders

void InflateEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest) {
  (void)Archive;
  TAbDeflateHelper helper;
  // Deflate64: 64 KiB window, longer matches.
  if (DataMethodOf(Item) == 9) helper.SetOptions(helper.GetOptions() | 0x10);
  helper.SetStreamSize(Item->GetCompressedSize());
  Inflate(Source, Dest, &helper);
}

void LegacyDecodeEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest) {
  (void)Archive;
  TAbUnzipHelper helper(Source, Dest);
  helper.SetDictionarySize(Item->GetDictionarySize());
  helper.SetShannonFanoTreeCount(Item->GetShannonFanoTreeCount());
  helper.SetUnCompressedSize(static_cast<int32_t>(Item->GetUncompressedSize()));
  helper.SetCompressionMethod(Item->GetCompressionMethod());
  helper.Execute();
}

void DecodeBzip2Entry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest) {
  // -j N: the entry's blocks on N workers (unless the entry is itself decoded on a worker); one
  // thread or unset, the serial decoder.
  const std::unique_ptr<TStream> bz =
      NewBZDecompressionStream(Source, AbDecoderThreads(Archive->GetThreads()), Item->GetCompressedSize());
  // The library decodes straight into the copy's buffer; a large one means few Read and
  // Write calls down the chain (a piece still fits in L2 with the library's working set).
  CopyExact(bz.get(), Dest, Item->GetUncompressedSize(), 256 * 1024);
}

void DecodeLzmaEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest) {
  (void)Archive;
  // 7-Zip's layout: major and minor version, a 16-bit properties size, the properties.
  uint8_t header[4];
  Source->ReadBuffer(header, 4);
  const uint16_t propSize = static_cast<uint16_t>(header[2] | (header[3] << 8));
  std::vector<uint8_t> props(propSize);
  if (propSize > 0) Source->ReadBuffer(props.data(), propSize);
  // The dictionary size is the archive's word and the decoder allocates it whole; an entry never
  // reaches back further than its own output, so a larger dictionary is cut to that (not below
  // the format's 4 KiB minimum).
  if (propSize >= 5) {
    const uint32_t dict = static_cast<uint32_t>(props[1]) | (static_cast<uint32_t>(props[2]) << 8) |
                          (static_cast<uint32_t>(props[3]) << 16) | (static_cast<uint32_t>(props[4]) << 24);
    const int64_t needed = std::max<int64_t>(Item->GetUncompressedSize(), 4096);
    if (dict > needed) {
      const uint32_t cut = static_cast<uint32_t>(needed);
      for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<uint8_t>(cut >> (8 * i));
    }
  }
  ExpandLzmaData(props.data(), propSize, Source, Item->GetUncompressedSize(), Dest);
}

namespace {

void CopyStored(TAbZipArchive*, TAbZipItem* Item, TStream* Source, TStream* Dest) {
  CopyExact(Source, Dest, Item->GetUncompressedSize());
}

#ifdef AB_HAVE_WAVPACK
void DecodeWavPackEntry(TAbZipArchive*, TAbZipItem*, TStream* Source, TStream* Dest) {
  ExpandWavPackData(Source, Dest);
}
constexpr TAbZipMethod::TDecode WavPackDecoder = DecodeWavPackEntry;
#else
constexpr TAbZipMethod::TDecode WavPackDecoder = nullptr;
#endif

void DecodePpmdEntry(TAbZipArchive*, TAbZipItem* Item, TStream* Source, TStream* Dest) {
  ExpandPpmdData(Source, Dest, Item->GetUncompressedSize());
}

// xz and zstd entries hold a whole stream of their format.
void DecodeXzEntry(TAbZipArchive* Archive, TAbZipItem*, TStream* Source, TStream* Dest) {
  AbDecodeXz(Source, Dest, AbDecoderThreads(Archive->GetThreads()));
}
void DecodeZstdEntry(TAbZipArchive*, TAbZipItem*, TStream* Source, TStream* Dest) { AbDecodeZstd(Source, Dest); }

// Every method the reader knows, by number and name, with its decoder where it has one; the
// one place that knows them.
constexpr TAbZipMethod Methods[] = {
    {0, "Stored", CopyStored},
    {1, "Shrunk", LegacyDecodeEntry},
    {2, "Reduced", LegacyDecodeEntry},
    {3, "Reduced", LegacyDecodeEntry},
    {4, "Reduced", LegacyDecodeEntry},
    {5, "Reduced", LegacyDecodeEntry},
    {6, "Imploded", LegacyDecodeEntry},
    {7, "Tokenized", nullptr},
    {8, "Deflated", InflateEntry},
    {9, "Deflate64", InflateEntry},
    {10, "PK-DCL", nullptr},
    {12, "BZip2", DecodeBzip2Entry},
    {14, "LZMA", DecodeLzmaEntry},
    {18, "TERSE", nullptr},
    {19, "LZ77", nullptr},
    {20, "Zstandard", DecodeZstdEntry},
    {93, "Zstandard", DecodeZstdEntry},
    {94, "MP3", nullptr},
    {95, "XZ", DecodeXzEntry},
    {96, "JPEG", nullptr},
    {97, "WavPack", WavPackDecoder},
    {98, "PPMd", DecodePpmdEntry},
    {99, "AES", nullptr},  // the AES extra field names the data's own method
};

}  // namespace

const TAbZipMethod* AbFindZipMethod(uint16_t Id) {
  for (const TAbZipMethod& m : Methods)
    if (m.Id == Id) return &m;
  return nullptr;
}

const char* AbZipMethodName(uint16_t Id) {
  const TAbZipMethod* m = AbFindZipMethod(Id);
  return m ? m->Name : "";
}

void DecodeEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest,
                 const TAbDecodeEvents* Events) {
  if (Item->GetUncompressedSize() == 0) return;

  TAbUnzipOutputStream out(Dest);
  out.SetUncompressedSize(Item->GetUncompressedSize());
  out.SetOnProgress(Events ? Events->Progress : Archive->GetOnProgress());
  // A decoder that produces more than the header declares is decoding a lie (a "zip bomb" with a
  // small stated size): it is stopped there instead of filling the disk.
  out.SetLimitToUncompressedSize(true);

  const TAbZipMethod* method = AbFindZipMethod(DataMethodOf(Item));
  if (!method || !method->Decode || method->Id == AesMethod) throw EAbZipInvalidMethod();
  // AES data is checked by its authentication code; AE-2 stores no CRC at all. Data that its
  // decoder finds corrupt is damage the code can tell: that is the failure then.
  auto* decrypt = dynamic_cast<TAbAesDecryptStream*>(Source);
  try {
    method->Decode(Archive, Item, Source, &out);
  } catch (const EAbUserAbort&) {
    throw;
  } catch (...) {
    if (decrypt) {
      try {
        decrypt->Finish();
      } catch (const EAbZipAesAuthentication&) {
        throw;
      } catch (...) {  // the decoder's error says more
      }
    }
    throw;
  }
  TAbZipAesInfo aes;
  const bool isAes = Item->GetCompressionMethod() == AesMethod && AbZipAesInfoOf(*Item, aes);
  if (decrypt) decrypt->Finish();
  if (isAes && aes.VendorVersion == 2) return;
  if (Item->GetCRC32() != out.GetCRC32()) {
    if (Events) {
      if (!Events->BadCRC) throw EAbZipBadCRC();
      Events->BadCRC();
      return;
    }
    const TAbArchiveItemFailureEvent& failure = Archive->GetOnProcessItemFailure();
    if (!failure) throw EAbZipBadCRC();
    failure(Archive, Item, ptExtract, ecRuzudozi, AbZipBadCRC);
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

void ExtractEntryToFile(TAbZipArchive* Sender, TAbZipItem* Item, const UnicodeString& FileName) {
  if (Item->GetIsDirectory()) {
    // A read-only folder would refuse the entries that follow it; DOS never meant that.
    TAbFileTime time;
    const bool haveTime = Item->GetFileTime(time);
    Sender->MakeOutputFolder(FileName, UnixPermissionsOf(Item, true), haveTime ? &time : nullptr);
    return;
  }
  const uint32_t type = UnixTypeOf(Item);
  if (type != 0 && type != UnixRegular && type != UnixFolder && type != UnixLink)
    throw EAbEntryNotWritten(U("a device, FIFO or socket is not extracted"));
  if (TAbZipAhead* ahead = Sender->GetDecodeAhead()) {
    std::unique_ptr<TAbDecodedEntry> decoded = ahead->Take(Item);
    // Written ahead for another name than its turn gave: decoded again here.
    if (decoded && decoded->WrittenAhead() && decoded->AheadName() != FileName) decoded.reset();
    if (decoded) {
      // Decoded on a worker: its writes, progress and failure come here as they would have.
      const bool written = decoded->WrittenAhead();
      std::unique_ptr<TAbOutputFile> file = written ? Sender->AdoptOutputFile(FileName, decoded->TakeFile())
                                                    : Sender->OpenOutputFile(FileName);
      try {
        decoded->Play(*Sender, *file, Sender->GetOnProgress());
      } catch (const EAbUserAbort&) {
        Sender->SetStatus(asInvalid);
        throw;
      }
      if (!written) ApplyDateAndAttributes(Item, *file);
      file->DeferClose();
      file->Commit();
      ahead->Retire(std::move(decoded), std::move(file));
      return;
    }
  }
  std::unique_ptr<TStream> source = OpenEntryDataStream(Sender, Item);
  if (type == UnixLink) {
    // The data is the link's target; a target longer than a path is no link.
    constexpr int64_t MaxTarget = 4096;
    if (Item->GetUncompressedSize() > MaxTarget)
      throw EAbEntryNotWritten(U("a link whose target is longer than a path is not made"));
    TMemoryStream target;
    DecodeEntry(Sender, Item, source.get(), &target);
    std::string bytes(reinterpret_cast<const char*>(target.GetMemory()),
                      static_cast<size_t>(target.GetSize()));
    Sender->DeferOutputSymlink(FileName, bytes);
    return;
  }
  std::unique_ptr<TAbOutputFile> file = Sender->OpenOutputFile(FileName);
  try {
    DecodeEntry(Sender, Item, source.get(), file->GetStream());
  } catch (const EAbUserAbort&) {
    Sender->SetStatus(asInvalid);
    throw;
  }
  // DecodeEntry also returns when a CRC mismatch went to the failure handler: that file is kept
  // for the user to judge, as unzip keeps it. Any error above leaves nothing behind.
  ApplyDateAndAttributes(Item, *file);
  file->Commit();
}

void ExtractEntryToStream(TObject* Sender, TAbZipItem* Item, TStream* OutStream) {
  TAbZipArchive* archive = AsZipArchive(Sender);
  if (!OutStream) throw EAbBadStream();
  std::unique_ptr<TStream> source = OpenEntryDataStream(archive, Item);
  DecodeEntry(archive, Item, source.get(), OutStream);
}

void TestEntry(TObject* Sender, TAbZipItem* Item) {
  TAbZipArchive* archive = AsZipArchive(Sender);
  CheckVersion(Item);
  SeekLocalHeader(archive->GetStream(), Item);
  {
    TAbZipLocalFileHeader lfh;
    lfh.LoadFromStream(archive->GetStream());
    const TAbZipDirectoryFileHeader& cd = Item->GetItemInfo();
    // "Version needed" is not compared: Info-ZIP's forced Zip64 writes 45 in the local header
    // and 10 in the central record of a folder, and the value changes nothing in the data.
    if (lfh.GetGeneralPurposeBitFlag() != cd.GetGeneralPurposeBitFlag()) throw EAbZipInvalidLFH();
    // An entry written with a data descriptor (flag bit 3) was streamed: its local header holds
    // only what the writer knew before the data. The CRC and sizes are zero there, and some
    // streaming writers leave the time out as well; the central record and the descriptor hold
    // them, so such entries compare only flags and name.
    if (!(lfh.GetGeneralPurposeBitFlag() & 0x0008)) {
      if (lfh.GetLastModFileTime() != cd.GetLastModFileTime() ||
          lfh.GetLastModFileDate() != cd.GetLastModFileDate() || lfh.GetCRC32() != cd.GetCRC32())
        throw EAbZipInvalidLFH();
      const uint8_t* z64 = nullptr;
      uint16_t z64Size = 0;
      if (lfh.GetExtraField().Get(Ab_Zip64SubfieldID, z64, z64Size)) {
        if (z64Size < 16) throw EAbZipInvalidLFH();
        if (static_cast<uint64_t>(Item->GetCompressedSize()) != Le64(z64 + 8) ||
            static_cast<uint64_t>(Item->GetUncompressedSize()) != Le64(z64))
          throw EAbZipInvalidLFH();
      } else if (Item->GetCompressedSize() != lfh.GetCompressedSize() ||
                 Item->GetUncompressedSize() != lfh.GetUncompressedSize()) {
        throw EAbZipInvalidLFH();
      }
    }
    if (Item->GetRawFileName() != lfh.GetFileName()) throw EAbZipInvalidLFH();
  }
  TAbBitBucketStream bucket(0);
  ExtractEntryToStream(archive, Item, &bucket);
}

void AbInstallZipExtractionHelpers(TAbZipArchive& Archive) {
  Archive.SetExtractHelper([](TObject* Sender, TAbArchiveItem* Item, const UnicodeString& NewName) {
    ExtractEntryToFile(AsZipArchive(Sender), static_cast<TAbZipItem*>(Item), NewName);
  });
  Archive.SetExtractToStreamHelper([](TObject* Sender, TAbArchiveItem* Item, TStream* OutStream) {
    ExtractEntryToStream(Sender, static_cast<TAbZipItem*>(Item), OutStream);
  });
  Archive.SetTestHelper([](TObject* Sender, TAbArchiveItem* Item) {
    TestEntry(Sender, static_cast<TAbZipItem*>(Item));
  });
}
