// Turning one loaded ZIP entry back into data: position at its local header, limit the source to
// its compressed bytes, decrypt when needed (asking for the password as often as allowed), decode
// by compression method into a checksumming output, compare the CRC-32, and for files also
// create the file or folder and give it the entry's time and permissions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "AbArcTyp.h"
#include "AbZipTyp.h"
#include "Classes.h"

/// Extracts Item into the file FileName (a full path already made safe by the archive), or
/// creates the folder of a directory entry. A failure while writing removes the partial file.
void ExtractEntryToFile(TAbZipArchive* Sender, TAbZipItem* Item, const UnicodeString& FileName);
/// Decodes Item into OutStream from its current position. EAbBadStream without a stream.
void ExtractEntryToStream(TObject* Sender, TAbZipItem* Item, TStream* OutStream);
/// Compares the local header with the central record, then decodes and checks without output.
void TestEntry(TObject* Sender, TAbZipItem* Item);

/// Installs the three procedures above as the archive's ExtractHelper, ExtractToStreamHelper
/// and TestHelper.
void AbInstallZipExtractionHelpers(TAbZipArchive& Archive);

/// The entry's compressed bytes, decrypted when the entry is encrypted. Freeing the result
/// frees the whole chain below it; the archive's stream is only positioned.
std::unique_ptr<TStream> OpenEntryDataStream(TAbZipArchive* Archive, TAbZipItem* Item);
/// A compression method the reader knows: its number, its name in listings and messages, and
/// its decoder (null for methods it names but cannot decode, and without libwavpack).
struct TAbZipMethod {
  using TDecode = void (*)(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest);
  uint16_t Id;
  const char* Name;
  TDecode Decode;
};
/// WinZip AES: the entry's data method is in its AES extra field.
constexpr uint16_t AesMethod = 99;
/// The method the entry's data is compressed with: its own, or under AES the one the AES extra
/// field names.
uint16_t DataMethodOf(const TAbZipItem* Item);
/// The method Id, or null when the reader does not know it.
const TAbZipMethod* AbFindZipMethod(uint16_t Id);
/// The method's name ("Deflated"), "" for one the reader does not know.
const char* AbZipMethodName(uint16_t Id);

/// OpenEntryDataStream through In, a stream of the caller's over the archive's file, asking
/// nothing: an encrypted entry opens only with the password set (checked here), else null. The
/// result reads In, which must outlive it.
std::unique_ptr<TStream> OpenEntryDataStreamOver(TAbZipArchive* Archive, TAbZipItem* Item, TStream* In);

/// Gives File the entry's time and permission bits (a read-only DOS entry: 0444 under Umask).
void ApplyDateAndAttributes(TAbZipItem* Item, TAbOutputFile& File, uint32_t Umask);
/// The permission bits ApplyDateAndAttributes leaves the entry's file with, under Umask.
uint32_t OutputModeOf(TAbZipItem* Item, uint32_t Umask);

/// Where a decoding off the loop's thread reports instead of the archive's events.
struct TAbDecodeEvents {
  /// In place of the item progress.
  TAbProgressEvent Progress;
  /// A CRC-32 mismatch, in place of the failure event; empty: it raises EAbZipBadCRC, as without
  /// a failure handler.
  std::function<void()> BadCRC;
};

/// Decodes Source into Dest by the entry's method and checks the CRC-32. Events, when given,
/// replace the archive's progress and failure events, and nothing of the archive but the entry
/// is touched.
void DecodeEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest,
                 const TAbDecodeEvents* Events = nullptr);
/// Asks OnNeedPassword; an empty answer sets Abort.
void RequestPassword(TAbZipArchive* Archive, bool& Abort);
/// Makes sure a password is set (asking once when none is); EAbZipInvalidPassword otherwise.
void EnsurePassword(TAbZipArchive* Archive, int32_t& Tries, bool& Abort);

// Method families.
void InflateEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest);
void LegacyDecodeEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest);
void DecodeBzip2Entry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest);
void DecodeLzmaEntry(TAbZipArchive* Archive, TAbZipItem* Item, TStream* Source, TStream* Dest);
