// A seekable read/write stream kept in 4 KiB pages, at most a fixed number of them in memory;
// pages pushed out by the budget go to a swap file in the temporary folder and come back on
// demand. Gzip and bzip2 archives decompress whole tar archives into it with bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Classes.h"

/// Bytes per page; stream offsets of pages are multiples of it.
constexpr int32_t AB_VMSPageSize = 4096;
/// Default and highest memory budget: 2048 pages, 8 MiB.
constexpr int32_t AB_VMSMaxPages = 2048;
constexpr uint32_t AB_VMSDefaultMemToUse = AB_VMSMaxPages * AB_VMSPageSize;
static_assert(AB_VMSDefaultMemToUse == 8388608);

/// One page held in memory.
struct TvmsPage {
  int64_t vpStmOfs = 0;  ///< stream offset of the page's first byte
  int32_t vpLRU = 0;     ///< use stamp of the last lookup
  bool vpDirty = false;  ///< written since created or loaded
  uint8_t vpData[AB_VMSPageSize];
};
using PvmsPage = TvmsPage*;

/// The open swap file's descriptor, closed with its owner. The file has no name to delete.
class TvmsSwapFile {
public:
  TvmsSwapFile() = default;
  TvmsSwapFile(const TvmsSwapFile&) = delete;
  TvmsSwapFile& operator=(const TvmsSwapFile&) = delete;
  ~TvmsSwapFile() { Reset(); }
  explicit operator bool() const { return FHandle >= 0; }
  int GetHandle() const { return FHandle; }
  /// Closes the file held (if any) and takes Handle (or none for -1).
  void Reset(int Handle = -1) noexcept;

private:
  int FHandle = -1;
};

class TAbVirtualMemoryStream : public TStream {
public:
  TAbVirtualMemoryStream();
  /// Closes the swap file if one was made (it has no name left to delete); never throws.
  ~TAbVirtualMemoryStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  /// Always takes all Count bytes (or raises a swap error).
  int32_t Write(const void* Buffer, int32_t Count) override;
  /// Origins 0, 1, 2; any other raises EAbVMSInvalidOrigin. A position beyond the size reads as
  /// the end and writing there extends the stream; a negative position is refused.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return vmsSize; }
  void SetSize(int64_t NewSize) override;

  /// Effective memory budget in bytes (a whole number of pages, 4096..8388608).
  uint32_t GetMaxMemToUse() const { return vmsMaxMemToUse; }
  void SetMaxMemToUse(uint32_t Value) { ApplyMemoryLimit(Value); }
  /// Folder for the swap file; used when it exists at the moment the swap file is made.
  const UnicodeString& GetSwapFileDirectory() const { return vmsSwapFileDir; }
  void SetSwapFileDirectory(const UnicodeString& Value) { vmsSwapFileDir = Value; }
  /// The swap file as messages name it, empty until a dirty page was first pushed out. The file
  /// has no name in its folder while it is in use (made unnamed, or removed right after it was
  /// made), so nothing is left behind even when the process is killed: this is its folder and
  /// "VMS" prefix, or the name it had for that moment.
  const UnicodeString& GetSwapFileName() const { return vmsSwapFileName; }

private:
  void ApplyMemoryLimit(uint32_t Bytes);
  PvmsPage LeastRecentPage(size_t& Index);
  int32_t TakeUseStamp();
  PvmsPage LookupPage(int64_t StmOfs);
  PvmsPage PageFor(int64_t StmOfs) {
    return (vmsCachePage && vmsCachePage->vpStmOfs == StmOfs) ? vmsCachePage : LookupPage(StmOfs);
  }
  void FillPage(TvmsPage& Page);
  void SpillPage(TvmsPage& Page);
  void CreateSwapStream();
  void DropSwapStream() noexcept;

  PvmsPage vmsCachePage = nullptr;  // points into vmsPageList
  int32_t vmsLRU = 0;
  uint32_t vmsMaxMemToUse = AB_VMSDefaultMemToUse;
  int32_t vmsMaxPages = AB_VMSMaxPages;
  std::vector<std::unique_ptr<TvmsPage>> vmsPageList;  // sorted by vpStmOfs, never empty
  int64_t vmsPosition = 0;
  int64_t vmsSize = 0;
  UnicodeString vmsSwapFileDir;
  UnicodeString vmsSwapFileName;
  int64_t vmsSwapFileSize = 0;
  TvmsSwapFile vmsSwapStream;
};
