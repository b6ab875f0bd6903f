// Paged memory stream: a sorted page table with a one-page cache in front of it, LRU eviction
// when the page budget is full, and an owner-only, unnamed swap file for dirty pages pushed out.
#include "AbVMStrm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AbExcept.h"

namespace {

constexpr int64_t PageMask = AB_VMSPageSize - 1;
static_assert((AB_VMSPageSize & PageMask) == 0, "page size must be a power of two");

int64_t PageOffsetOf(int64_t Pos) { return Pos & ~PageMask; }

}  // namespace

TAbVirtualMemoryStream::TAbVirtualMemoryStream() {
  auto page = std::make_unique<TvmsPage>();
  std::memset(page->vpData, 0, sizeof(page->vpData));
  page->vpLRU = TakeUseStamp();
  vmsCachePage = page.get();
  vmsPageList.push_back(std::move(page));
  ApplyMemoryLimit(AB_VMSDefaultMemToUse);
}

TAbVirtualMemoryStream::~TAbVirtualMemoryStream() { DropSwapStream(); }

int32_t TAbVirtualMemoryStream::TakeUseStamp() {
  if (vmsLRU == INT32_MAX) {
    for (auto& page : vmsPageList) page->vpLRU = 0;
    vmsLRU = 0;
  }
  return ++vmsLRU;
}

PvmsPage TAbVirtualMemoryStream::LeastRecentPage(size_t& Index) {
  Index = 0;
  int32_t lowest = vmsPageList[0]->vpLRU;
  for (size_t i = 1; i < vmsPageList.size(); ++i) {
    if (vmsPageList[i]->vpLRU < lowest) {
      lowest = vmsPageList[i]->vpLRU;
      Index = i;
    }
  }
  return vmsPageList[Index].get();
}

PvmsPage TAbVirtualMemoryStream::LookupPage(int64_t StmOfs) {
  // Find the page or the index where it belongs.
  size_t insertAt;
  if (vmsPageList.size() < 4) {
    insertAt = vmsPageList.size();
    for (size_t i = 0; i < vmsPageList.size(); ++i) {
      int64_t ofs = vmsPageList[i]->vpStmOfs;
      if (ofs == StmOfs) {
        insertAt = i;
        break;
      }
      if (ofs > StmOfs) {
        insertAt = i;
        break;
      }
    }
  } else {
    size_t lo = 0, hi = vmsPageList.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (vmsPageList[mid]->vpStmOfs < StmOfs)
        lo = mid + 1;
      else
        hi = mid;
    }
    insertAt = lo;
  }
  if (insertAt < vmsPageList.size() && vmsPageList[insertAt]->vpStmOfs == StmOfs) {
    PvmsPage found = vmsPageList[insertAt].get();
    found->vpLRU = TakeUseStamp();
    vmsCachePage = found;
    return found;
  }

  std::unique_ptr<TvmsPage> page;
  if (static_cast<int64_t>(vmsPageList.size()) < vmsMaxPages) {
    page = std::make_unique<TvmsPage>();
  } else {
    size_t victim;
    PvmsPage old = LeastRecentPage(victim);
    if (old->vpDirty) SpillPage(*old);
    // The cache page may be the victim; it is set again below.
    vmsCachePage = nullptr;
    page = std::move(vmsPageList[victim]);
    vmsPageList.erase(vmsPageList.begin() + static_cast<std::ptrdiff_t>(victim));
    if (victim < insertAt) --insertAt;
  }
  page->vpStmOfs = StmOfs;
  page->vpLRU = TakeUseStamp();
  page->vpDirty = false;
  // Insert before filling: if the swap read fails the record is still owned by the table and
  // freed with it, and the table stays sorted (the page then holds zeros or partial data, and
  // the stream is unreliable from here on, as every swap failure leaves it).
  PvmsPage result = page.get();
  std::memset(result->vpData, 0, sizeof(result->vpData));
  vmsPageList.insert(vmsPageList.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(page));
  vmsCachePage = result;
  FillPage(*result);
  return result;
}

void TAbVirtualMemoryStream::FillPage(TvmsPage& Page) {
  // A page at or beyond the current size holds no data yet.
  if (!vmsSwapStream || Page.vpStmOfs >= vmsSwapFileSize || Page.vpStmOfs >= vmsSize) {
    std::memset(Page.vpData, 0, sizeof(Page.vpData));
    return;
  }
  int fd = vmsSwapStream.GetHandle();
  size_t done = 0;
  while (done < sizeof(Page.vpData)) {
    ssize_t n = pread(fd, Page.vpData + done, sizeof(Page.vpData) - done,
                      static_cast<off_t>(Page.vpStmOfs) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EAbVMSReadFail(AB_VMSPageSize, vmsSwapFileName);
    done += static_cast<size_t>(n);
  }
}

void TAbVirtualMemoryStream::SpillPage(TvmsPage& Page) {
  if (!vmsSwapStream) CreateSwapStream();
  int fd = vmsSwapStream.GetHandle();
  size_t done = 0;
  while (done < sizeof(Page.vpData)) {
    ssize_t n = pwrite(fd, Page.vpData + done, sizeof(Page.vpData) - done,
                       static_cast<off_t>(Page.vpStmOfs) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EAbVMSWriteFail(AB_VMSPageSize, vmsSwapFileName);
    done += static_cast<size_t>(n);
  }
  Page.vpDirty = false;
  vmsSwapFileSize = std::max(vmsSwapFileSize, Page.vpStmOfs + AB_VMSPageSize);
}

void TvmsSwapFile::Reset(int Handle) noexcept {
  if (FHandle >= 0) close(FHandle);
  FHandle = Handle;
}

// The swap file is owner-only, so nobody else can read the spilled content, and it has no name
// while in use: a large file cannot be left in the temporary folder, even by SIGKILL.
void TAbVirtualMemoryStream::CreateSwapStream() {
  const UnicodeString dir = IncludeTrailingPathDelimiter(
      (!vmsSwapFileDir.empty() && DirectoryExists(vmsSwapFileDir)) ? vmsSwapFileDir : SystemTempPath());
  const UnicodeString pattern = dir + u"VMS*";
  int fd = open(ToSysPath(dir).c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  UnicodeString name = pattern;
  if (fd < 0) {
    // No unnamed files on this file system: make a named one, exclusively, and remove its name
    // as soon as it is open (only an empty file can outlive a kill in between).
    try {
      name = CreateUniqueTempFile(dir, u"VMS");
    } catch (const EInOutError&) {
      throw EAbVMSErrorOpenSwap(pattern);
    }
    // The file just made, not a symbolic link put in its place.
    fd = open(ToSysPath(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    DeleteFile(name);
    if (fd < 0) throw EAbVMSErrorOpenSwap(name);
  }
  vmsSwapStream.Reset(fd);
  vmsSwapFileName = name;
  vmsSwapFileSize = 0;
}

void TAbVirtualMemoryStream::DropSwapStream() noexcept { vmsSwapStream.Reset(); }

int32_t TAbVirtualMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || vmsPosition >= vmsSize) return 0;
  int64_t n64 = std::min<int64_t>(Count, vmsSize - vmsPosition);
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t pos = vmsPosition;
  int64_t left = n64;
  while (left > 0) {
    int64_t pageOfs = PageOffsetOf(pos);
    int64_t inPage = pos - pageOfs;
    int64_t piece = std::min<int64_t>(left, AB_VMSPageSize - inPage);
    PvmsPage page = PageFor(pageOfs);
    std::memcpy(out, page->vpData + inPage, static_cast<size_t>(piece));
    out += piece;
    pos += piece;
    left -= piece;
  }
  vmsPosition = pos;
  return static_cast<int32_t>(n64);
}

int32_t TAbVirtualMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(Buffer);
  int64_t pos = vmsPosition;
  int64_t left = Count;
  while (left > 0) {
    int64_t pageOfs = PageOffsetOf(pos);
    int64_t inPage = pos - pageOfs;
    int64_t piece = std::min<int64_t>(left, AB_VMSPageSize - inPage);
    PvmsPage page = PageFor(pageOfs);
    std::memcpy(page->vpData + inPage, in, static_cast<size_t>(piece));
    page->vpDirty = true;
    in += piece;
    pos += piece;
    left -= piece;
    // Grow as each page is written, so that a page looked up later in this same write is
    // known to lie inside the stream.
    if (pos > vmsSize) vmsSize = pos;
  }
  vmsPosition = pos;
  return Count;
}

int64_t TAbVirtualMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base;
  switch (static_cast<int>(Origin)) {
    case soBeginning: base = 0; break;
    case soCurrent: base = vmsPosition; break;
    case soEnd: base = vmsSize; break;
    default: throw EAbVMSInvalidOrigin(static_cast<int32_t>(Origin));
  }
  if ((Offset < 0 && base + Offset < 0) || (Offset > 0 && base > INT64_MAX - Offset))
    throw EStreamError(u"TAbVirtualMemoryStream.Seek: position out of range");
  vmsPosition = base + Offset;
  return vmsPosition;
}

void TAbVirtualMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  if (NewSize < vmsSize) {
    // Discard pages wholly beyond the new end (without saving); the first stays as the
    // table's anchor.
    while (vmsPageList.size() > 1 && vmsPageList.back()->vpStmOfs >= NewSize)
      vmsPageList.pop_back();
    vmsCachePage = vmsPageList.front().get();
    // Cut the swap file too: pages past the mark must come back as zeros, also once later
    // spills have raised the mark again (the gap then reads as a hole).
    int64_t keptMark = (NewSize + PageMask) & ~PageMask;
    if (keptMark < vmsSwapFileSize) {
      vmsSwapFileSize = keptMark;
      if (ftruncate(vmsSwapStream.GetHandle(), static_cast<off_t>(keptMark)) != 0)
        throw EAbVMSWriteFail(AB_VMSPageSize, vmsSwapFileName);
    }
    // Bytes past the new end must read as zeros if the stream grows again: clear them in
    // the anchor page and in the page that holds the new end.
    TvmsPage& first = *vmsPageList.front();
    if (first.vpStmOfs >= NewSize) {
      std::memset(first.vpData, 0, sizeof(first.vpData));
      first.vpDirty = false;
    }
    int64_t tail = NewSize & PageMask;
    if (tail != 0) {
      PvmsPage page = PageFor(PageOffsetOf(NewSize));
      std::memset(page->vpData + tail, 0, static_cast<size_t>(AB_VMSPageSize - tail));
      page->vpDirty = true;
    }
  }
  vmsSize = NewSize;
  if (vmsPosition > NewSize) vmsPosition = NewSize;
}

void TAbVirtualMemoryStream::ApplyMemoryLimit(uint32_t Bytes) {
  int64_t pages = Bytes == 0 ? 1 : (static_cast<int64_t>(Bytes) + PageMask) / AB_VMSPageSize;
  pages = std::min<int64_t>(pages, AB_VMSMaxPages);
  while (static_cast<int64_t>(vmsPageList.size()) > pages) {
    size_t victim;
    PvmsPage old = LeastRecentPage(victim);
    if (old->vpDirty) SpillPage(*old);
    vmsPageList.erase(vmsPageList.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  vmsCachePage = vmsPageList.front().get();
  vmsMaxPages = static_cast<int32_t>(pages);
  vmsMaxMemToUse = static_cast<uint32_t>(pages * AB_VMSPageSize);
}
