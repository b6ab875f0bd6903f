// ZIP entries decoded on workers ahead of the extraction loop, played into their files in order.
#include "AbZipAhead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "AbAes.h"
#include "AbExcept.h"
#include "AbPPMd.h"
#include "AbUnzPrc.h"
#include "AbWorkers.h"
#include "AbZipTyp.h"

namespace {

/// Memory in flight: the outputs waiting for their turn and the decoders' models, this much and
/// as much per worker (beside the process's own few MB).
constexpr int64_t BudgetBase = 48ll << 20;
constexpr int64_t BudgetPerWorker = 16ll << 20;
/// An entry larger than this goes ahead only into a file of its own, never into memory.
constexpr int64_t MaxEntryOutput = 16ll << 20;
/// Jobs in flight per worker: enough that small entries keep every worker busy while the
/// loop's thread writes files.
constexpr size_t JobsPerWorker = 8;
/// Entries decoded in one job at most (small ones go together: a worker's wake-up costs more
/// than decoding one of them).
constexpr size_t GroupEntries = 64;
/// How far beyond the current entry the loop looks (entries not decoded ahead count too).
constexpr int32_t MaxDistance = 4096;
/// Reads of an entry's own handle go through a buffer of this size (a small entry's header and
/// data in one read).
constexpr int32_t ReadBufferSize = 64 * 1024;

/// Beyond this an entry is decoded at its turn, whatever else: a bound for the sums of sizes.
constexpr int64_t MaxAheadOutput = 1ll << 44;

/// An entry placed ahead whose folder takes no anonymous file is decoded into memory when this
/// small, else left to its turn.
constexpr int64_t MaxFallbackOutput = 256 * 1024;


/// Raised inside a dropped entry's decoding to end it early; never leaves the worker.
struct TDropped {};

}  // namespace

/// A read-only stream over a file by pread, with a position of its own, so that every entry
/// in flight reads the one descriptor without moving it.
class TAbDecodedEntry::TReader : public TStream {
public:
  TReader(int Fd, int64_t Size) : FFd(Fd), FSize(Size) {}
  /// From the start again; First: the size of the first read (the local header's, and with it
  /// a small entry's data).
  void Restart(int32_t First) {
    FFirst = First;
    FPos = FBufStart = FBufLen = 0;
  }
  /// Done with: the buffer goes (on the thread that filled it).
  void Release() {
    std::vector<uint8_t>().swap(FBuf);
    FBufLen = 0;
  }

  int32_t Read(void* Buffer, int32_t Count) override {
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t done = 0;
    while (done < Count) {
      if (FPos >= FBufStart && FPos < FBufStart + FBufLen) {
        const int64_t n = std::min<int64_t>(Count - done, FBufStart + FBufLen - FPos);
        std::memcpy(out + done, FBuf.data() + (FPos - FBufStart), static_cast<size_t>(n));
        done += static_cast<int32_t>(n);
        FPos += n;
        continue;
      }
      // A large read goes straight to the caller; a small one fills the buffer.
      if (Count - done >= ReadBufferSize) {
        const ssize_t n = PRead(out + done, static_cast<size_t>(Count - done), FPos);
        if (n <= 0) break;
        done += static_cast<int32_t>(n);
        FPos += n;
        continue;
      }
      // The first read is the local header's: as large as the header and a small entry's data
      // are thought to be. The decoder's later reads take whole buffers.
      FBuf.resize(FBuf.empty() ? static_cast<size_t>(FFirst) : ReadBufferSize);
      const ssize_t n = PRead(FBuf.data(), FBuf.size(), FPos);
      if (n <= 0) break;
      FBufStart = FPos;
      FBufLen = n;
    }
    return done;
  }
  int32_t Write(const void*, int32_t) override { throw EWriteError(U("Stream write error")); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    switch (Origin) {
      case soBeginning: FPos = Offset; break;
      case soCurrent: FPos += Offset; break;
      default: FPos = FSize + Offset; break;
    }
    if (FPos < 0) FPos = 0;
    return FPos;
  }
  int64_t GetSize() override { return FSize; }

private:
  ssize_t PRead(uint8_t* To, size_t Count, int64_t At) {
    for (;;) {
      const ssize_t n = pread(FFd, To, Count, At);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseInOutError(errno, U("archive"));
      return n;
    }
  }

  int FFd;
  int64_t FSize;
  int32_t FFirst = ReadBufferSize;
  int64_t FPos = 0;
  std::vector<uint8_t> FBuf;
  int64_t FBufStart = 0;
  int64_t FBufLen = 0;
};

namespace {

/// The memory a decoder of Method holds beside its output, for an output of Size bytes; -1 for
/// a method that is left to its turn (its memory is not known before it starts, or it starts
/// threads of its own).
int64_t ModelCost(uint16_t Method, int64_t Size) {
  switch (Method) {
    case 0: return 0;
    case 1: case 2: case 3: case 4: case 5: case 6: return 1ll << 20;
    case 8: case 9: return 512ll << 10;
    case 12: return 8ll << 20;  // libbz2 with 900 kB blocks, and its buffers
    // The dictionary is cut to the entry's own size (not below 4 KiB).
    case 14: return std::max<int64_t>(Size, 4096) + (1ll << 20);
    case 98: return 0;  // its model size is read from the data (Open)
    default: return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record of a decoding

/// The bytes the decoder wrote, and where each write ended and progress was reported: a record
/// is a write's length, or ProgressMark plus the percent.
class TAbDecodedEntry::TTape : public TStream {
public:
  static constexpr uint32_t ProgressMark = 0x80000000u;
  /// The write that failed (into a file written ahead): its error is the entry's.
  static constexpr uint32_t FailMark = ProgressMark | 0x100;

  explicit TTape(const std::atomic<bool>& Cancelled) : FCancelled(Cancelled) {}
  /// Empty, for an output of Reserve bytes in memory.
  void Restart(int64_t Reserve) {
    FData.clear();
    FData.reserve(static_cast<size_t>(Reserve));
    FRecords.clear();
    FFile = nullptr;
    FWritten = 0;
  }
  /// Played: an entry kept for later keeps the room of a few records, not its data.
  void Drop() {
    constexpr size_t KeptRecords = 4096;
    if (FData.capacity() > 0) std::vector<uint8_t>().swap(FData);
    if (FRecords.capacity() > KeptRecords) std::vector<uint32_t>().swap(FRecords);
  }
  /// The data goes to File (the worker's file written ahead) rather than into memory.
  void SetFile(TStream* File) { FFile = File; }
  bool ToFile() const { return FFile != nullptr; }
  int32_t Read(void*, int32_t) override { throw EReadError(U("Stream read error")); }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (FCancelled.load(std::memory_order_relaxed)) throw TDropped();
    if (FFile) {
      int32_t n;
      try {
        n = FFile->Write(Buffer, Count);
      } catch (...) {
        FRecords.push_back(FailMark);
        throw;
      }
      FRecords.push_back(static_cast<uint32_t>(n > 0 ? n : 0));
      FWritten += n > 0 ? n : 0;
      return n;
    }
    if (Count < 0) Count = 0;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    FData.insert(FData.end(), p, p + Count);
    FRecords.push_back(static_cast<uint32_t>(Count));
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override {
    return FFile ? FWritten : static_cast<int64_t>(FData.size());
  }
  void Progress(uint8_t Percent) {
    if (FCancelled.load(std::memory_order_relaxed)) throw TDropped();
    FRecords.push_back(ProgressMark | Percent);
  }

  std::vector<uint8_t> FData;
  std::vector<uint32_t> FRecords;

private:
  const std::atomic<bool>& FCancelled;
  TStream* FFile = nullptr;
  int64_t FWritten = 0;
};

TAbDecodedEntry::~TAbDecodedEntry() = default;

void TAbDecodedEntry::Play(TAbZipArchive& Archive, TAbOutputFile& File, const TAbProgressEvent& Progress) {
  TStream* dest = File.GetStream();
  const bool toFile = FTape->ToFile();
  const uint8_t* data = FTape->FData.data();
  for (uint32_t r : FTape->FRecords) {
    if (r == TTape::FailMark) std::rethrow_exception(FError);
    if (r & TTape::ProgressMark) {
      if (!Progress) continue;
      bool abort = false;
      Progress(static_cast<uint8_t>(r & 0xFF), abort);
      if (abort) throw EAbUserAbort();
      continue;
    }
    try {
      if (toFile)
        File.Written();
      else
        dest->WriteBuffer(data, static_cast<int32_t>(r));
    } catch (const EAbUserAbort&) {
      throw;
    } catch (...) {
      // Decoding in place, a failed write makes an AES entry check its code first: a wrong one
      // is the failure then.
      if (FError) {
        try {
          std::rethrow_exception(FError);
        } catch (const EAbZipAesAuthentication&) {
          throw;
        } catch (...) {
        }
      }
      throw;
    }
    if (!toFile) data += r;
  }
  if (FError) std::rethrow_exception(FError);
  if (FBadCRC) {
    const TAbArchiveItemFailureEvent& failure = Archive.GetOnProcessItemFailure();
    if (!failure) throw EAbZipBadCRC();
    failure(&Archive, FItem, ptExtract, ecRuzudozi, AbZipBadCRC);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding ahead

TAbZipAhead::TAbZipAhead(TAbZipArchive& Archive, int Fd, int32_t Threads)
    : FArchive(Archive),
      FFd(Fd),
      FFileSize(Archive.GetStream()->GetSize()),
      FBudget(BudgetBase + BudgetPerWorker * std::max<int32_t>(Threads, 1)),
      FMaxJobs(JobsPerWorker * static_cast<size_t>(std::max<int32_t>(Threads, 1))),
      FMaxFiles(AbMaxFilesAhead()),
      FUndone(std::make_shared<std::atomic<int32_t>>(0)),
      FUmask(CurrentUmask()) {
  // As many workers as threads: the loop's thread keeps to the turns (and sleeps while it waits
  // for one), which measured faster at 2 and 4 threads than a worker fewer and the loop's thread
  // decoding while it waits.
  FPool = std::make_unique<TAbWorkerPool>(std::max<int32_t>(Threads, 1));
}

TAbZipAhead::~TAbZipAhead() {
  while (!FInFlight.empty()) DropFront();
  FWaiting.clear();
  FPool.reset();
}

void TAbZipAhead::DropFront() {
  TAbDecodedEntry& e = *FInFlight.front();
  e.FCancelled.store(true, std::memory_order_relaxed);
  // The worker may be inside it: it is freed only once nobody is.
  e.FJob->Wait();
  LeaveFront(e);
  FInFlight.pop_front();
}

void TAbZipAhead::LeaveFront(const TAbDecodedEntry& E) {
  FInFlightCost -= E.FCost;
  if (E.FHeldModel > 0) {
    // Entries leave in order: a job's first still holding its model is the oldest held.
    auto it = std::find(FHeld.begin(), FHeld.end(), &E);
    if (it != FHeld.end()) {
      FHeld.erase(it);
      FHeldChanged = true;
    }
  }
  if (E.FLastOfJob) --FJobs;
  Left(E);
}

void TAbZipAhead::ReleaseModels() {
  for (auto it = FHeld.begin(); it != FHeld.end();) {
    if ((*it)->FJob->Done()) {
      (*it)->FHeldModel = 0;
      it = FHeld.erase(it);
      FHeldChanged = true;
    } else {
      ++it;
    }
  }
}

int64_t TAbZipAhead::ModelsWith(int64_t Extra) {
  // A model exists only while its job runs, and no more jobs run at once than the workers and
  // the loop's thread (which runs a job nobody began when it waits for it): the largest models
  // of that many jobs not yet ended are what they can hold together.
  const size_t running = static_cast<size_t>(FPool->GetThreads()) + 1;
  if (FHeldChanged) {
    FModelScratch.clear();
    for (const TAbDecodedEntry* e : FHeld) FModelScratch.push_back(e->FHeldModel);
    const size_t n = std::min(running, FModelScratch.size());
    std::partial_sort(FModelScratch.begin(), FModelScratch.begin() + static_cast<std::ptrdiff_t>(n),
                      FModelScratch.end(), std::greater<int64_t>());
    FTopModels = 0;
    for (size_t i = 0; i < n; ++i) FTopModels += FModelScratch[i];
    FSmallestTop = n == running ? FModelScratch[n - 1] : 0;
    FTopCount = n;
    FHeldChanged = false;
  }
  if (FTopCount < running) return FTopModels + Extra;
  return Extra > FSmallestTop ? FTopModels - FSmallestTop + Extra : FTopModels;
}

void TAbZipAhead::Left(const TAbDecodedEntry& E) {
  if (E.FPlace.Folder) --FFiles;
}

void TAbZipAhead::Retire(std::unique_ptr<TAbDecodedEntry> Entry, std::unique_ptr<TAbOutputFile> File) {
  // As many as can be in flight at once are kept.
  if (Entry && FSpare.size() < FMaxJobs * GroupEntries) {
    // Its folder's descriptor is not held meanwhile, nor its data.
    Entry->FPlace.Reset();
    Entry->FTape->Drop();
    Entry->FJob.reset();
    Entry->FError = nullptr;
    Entry->FSource.reset();
    Entry->FFile.reset();
    FSpare.push_back(std::move(Entry));
  }
  // With too few descriptors to place files ahead there are too few to keep closed ones open
  // for a while. A file left unpublished (kept as it was) is discarded here: its folder is the
  // placement's.
  if (FMaxFiles == 0 || !File || !File->Committed()) return;
  TOwnedFd fd = File->TakeDescriptor();
  FRetired.Add(*FPool, std::move(fd), std::move(File));
}

std::unique_ptr<TAbDecodedEntry> TAbZipAhead::NewEntry(int64_t FirstRead) {
  std::unique_ptr<TAbDecodedEntry> e;
  if (FSpare.empty()) {
    e = std::make_unique<TAbDecodedEntry>();
    e->FIn = std::make_unique<TAbDecodedEntry::TReader>(FFd, FFileSize);
    e->FTape = std::make_unique<TAbDecodedEntry::TTape>(e->FCancelled);
  } else {
    e = std::move(FSpare.back());
    FSpare.pop_back();
    e->FBadCRC = e->FWrote = e->FNotDone = e->FLastOfJob = false;
    e->FHeldModel = 0;
    e->FCancelled.store(false, std::memory_order_relaxed);
  }
  e->FIn->Restart(static_cast<int32_t>(FirstRead));
  return e;
}

bool TAbZipAhead::HasRoom(int32_t Distance) {
  Dispatch(false);
  // Room for the waiting entries' outputs and one more model of a large decoder (bzip2's), and
  // descriptors for one more file beside those waiting to be closed.
  auto fits = [&] { return FInFlightCost + ModelsWith(0) + FWaitingCost + (8ll << 20) < FBudget; };
  if (!fits() && !FHeld.empty()) ReleaseModels();
  if (FJobs < FMaxJobs && fits() && Distance < MaxDistance &&
      (FMaxFiles == 0 || FFiles + FRetired.Open() < FMaxFiles))
    return true;
  // Out of room, a group that could still grow goes only when the workers run short of work:
  // flushed at every turn, entries would go one job each, a worker's wake-up apiece.
  if (FUndone->load(std::memory_order_relaxed) < static_cast<int32_t>(FPool->GetThreads())) Dispatch(true);
  return false;
}

std::unique_ptr<TAbDecodedEntry> TAbZipAhead::Open(TAbZipItem* Item) {
  if (Item->GetIsDirectory()) return nullptr;
  // Links, devices and the like are handled at their turn.
  if (Item->GetHostSystem() == Ab_HostUnix) {
    const uint32_t type = (Item->GetExternalFileAttributes() >> 16) & 0xF000;
    if (type != 0 && type != 0x8000) return nullptr;
  }
  const int64_t size = Item->GetUncompressedSize();
  // A size no file of the archive's can reach (Zip64 fields up to 2^63) stays at its turn, and
  // out of the sums of what is in flight.
  if (size < 0 || size > MaxAheadOutput || Item->GetCompressedSize() < 0 || Item->GetCompressedSize() > FFileSize)
    return nullptr;
  // Decoded at its turn, a large entry would hold up every entry after it.
  const bool large = size > MaxEntryOutput;
  if (large && (FMaxFiles == 0 || FNoAnonymous.load(std::memory_order_relaxed))) return nullptr;
  if (Item->GetIsEncrypted() && FArchive.GetPassword().empty()) return nullptr;
  const uint16_t method = DataMethodOf(Item);
  int64_t model = ModelCost(method, size);
  if (model < 0) return nullptr;

  // The local header (30 bytes, its name and extra field) and a small entry's data in one read.
  const int64_t first = std::clamp<int64_t>(Item->GetCompressedSize() + 1024, 4096, ReadBufferSize);
  std::unique_ptr<TAbDecodedEntry> e = NewEntry(first);
  e->FItem = Item;
  e->FEncrypted = Item->GetIsEncrypted();
  e->FPassword = FArchive.GetPassword();
  // An entry without a password is opened by its job: its local header is read there, off the
  // loop's thread. A password is checked here, before its data is decoded, and PPMd's model
  // size, read from its data, is the budget's.
  e->FOpenOnWorker = !e->FEncrypted && method != 98;
  // Whatever fails in opening fails again at the entry's turn, where it is reported in place.
  try {
    if (!e->FOpenOnWorker) e->FSource = OpenEntryDataStreamOver(&FArchive, Item, e->FIn.get());
    if (!e->FOpenOnWorker && !e->FSource) return nullptr;
    if (method == 98 && size > 0) {
      if (e->FEncrypted) return nullptr;  // its model size is behind the decryption
      uint8_t word[2];
      if (e->FSource->Read(word, 2) != 2) return nullptr;
      e->FSource->SetPosition(0);
      model = DecodePpmdParams(static_cast<uint16_t>(word[0] | (word[1] << 8))).MemSize;
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  // The output, the write records (a few per 64 KiB) and the read buffer. Written ahead into
  // its file, its output is not held: at most a small one when the folder takes no anonymous
  // file after all.
  const int64_t records = size / 4096 + ReadBufferSize + 4096;
  const int64_t placedCost = std::min(size, MaxFallbackOutput) + records;
  e->FCost = large ? placedCost : size + records;
  e->FModel = model;
  if (FMaxFiles > 0 && !FNoAnonymous.load(std::memory_order_relaxed) &&
      FArchive.PlaceOutputAhead(Item, true, e->FPlace)) {
    ++FFiles;
    e->FCost = placedCost;
  } else if (large) {
    return nullptr;
  }
  e->FTape->Restart(e->FPlace.Folder ? 0 : size);
  return e;
}

void TAbZipAhead::Selected(TAbZipItem* Item) {
  std::unique_ptr<TAbDecodedEntry> e = Open(Item);
  // Its name comes before those placed after it, decoded ahead or not.
  TAbAheadPlace none;
  if (!e || !e->FPlace.Folder) FArchive.PlaceOutputAhead(Item, false, none);
  if (!e) return;
  FWaitingCost += e->FCost;
  FWaitingOutput += Item->GetUncompressedSize();
  FWaiting.push_back(std::move(e));
  Dispatch(false);
}

namespace {

/// Decodes one entry into its record, on whichever thread runs its job.
void DecodeAhead(TAbZipArchive* Archive, TAbDecodedEntry::TTape* Tape, TAbZipItem* Item, TStream* Source,
                 bool ReportBadCRC, bool& BadCRC, std::exception_ptr& Error, bool& Dropped) {
  TAbDecodeEvents events;
  events.Progress = [Tape](uint8_t Percent, bool&) { Tape->Progress(Percent); };
  if (ReportBadCRC) events.BadCRC = [&BadCRC] { BadCRC = true; };
  TAbOneThreadScope oneThread;
  try {
    DecodeEntry(Archive, Item, Source, Tape, &events);
  } catch (const TDropped&) {
    Dropped = true;
  } catch (...) {
    Error = std::current_exception();
  }
}

}  // namespace

void TAbZipAhead::Dispatch(bool Flush) {
  // Small entries go together: a worker's wake-up costs more than decoding one of them.
  constexpr int64_t GroupOutput = 256 * 1024;
  // The archive's failure handler is there or not for the whole run: without one, a CRC-32
  // mismatch raises as it would in place.
  // Until a group is full, nothing goes but on Flush: the waiting entries are not walked then.
  if (FJobs >= FMaxJobs || (!Flush && FWaiting.size() < GroupEntries && FWaitingOutput < GroupOutput)) return;
  const bool reportBadCRC = static_cast<bool>(FArchive.GetOnProcessItemFailure());
  std::vector<std::shared_ptr<TAbJob>> jobs;
  bool released = false;
  while (!FWaiting.empty() && FJobs < FMaxJobs) {
    // A job's entries are decoded one after another: it holds their outputs, and one model.
    size_t n = 0;
    int64_t output = 0, cost = 0, model = 0;
    while (n < FWaiting.size() && n < GroupEntries && output < GroupOutput) {
      const TAbDecodedEntry& e = *FWaiting[n];
      const int64_t m = std::max(model, e.FModel);
      // The first entry always goes: nothing else is in flight when it does not fit beside.
      const int64_t models = ModelsWith(m);
      if (FInFlightCost + cost + (models - m) > 0 && FInFlightCost + cost + e.FCost + models > FBudget) {
        if (FHeld.empty() || released) break;
        ReleaseModels();
        released = true;
        continue;
      }
      output += e.FItem->GetUncompressedSize();
      cost += e.FCost;
      model = m;
      ++n;
    }
    if (n == 0) break;
    const bool full = n == GroupEntries || output >= GroupOutput || n < FWaiting.size();
    if (!full && !Flush) break;
    std::vector<TAbDecodedEntry*> group;
    for (size_t i = 0; i < n; ++i) {
      group.push_back(FWaiting.front().get());
      FInFlight.push_back(std::move(FWaiting.front()));
      FWaiting.pop_front();
    }
    FWaitingCost -= cost;
    FWaitingOutput -= output;
    group.front()->FHeldModel = model;
    if (model > 0) {
      FHeld.push_back(group.front());
      FHeldChanged = true;
    }
    FInFlightCost += cost;
    TAbZipArchive* archive = &FArchive;
    std::atomic<bool>* noAnonymous = &FNoAnonymous;
    const uint32_t umask = FUmask;
    std::shared_ptr<std::atomic<int32_t>> undone = FUndone;
    undone->fetch_add(1, std::memory_order_relaxed);
    auto job = std::make_shared<TAbJob>([group, archive, reportBadCRC, noAnonymous, umask, undone] {
      for (TAbDecodedEntry* p : group) {
        if (!p->FCancelled.load(std::memory_order_relaxed) && p->FOpenOnWorker) {
          // Opened here, as it would be at its turn; what fails fails again there, in place.
          try {
            p->FSource = OpenEntryDataStreamOver(archive, p->FItem, p->FIn.get());
          } catch (const std::exception&) {
            p->FSource.reset();
          }
          p->FNotDone = !p->FSource;
        }
        if (!p->FCancelled.load(std::memory_order_relaxed) && !p->FNotDone) {
          if (p->FPlace.Folder) {
            int err = 0;
            // Made with the mode it keeps, it needs no fchmod when stamped.
            p->FFile = TAbOutputFile::CreateAhead(p->FPlace, umask, err,
                                                  OutputModeOf(p->FItem, umask));
            if (p->FFile) {
              p->FTape->SetFile(p->FFile->GetStream());
            } else {
              // Whatever else failed fails again at its turn, where it is reported.
              if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) noAnonymous->store(true);
              p->FNotDone = p->FItem->GetUncompressedSize() > MaxFallbackOutput;
            }
          }
          bool dropped = false;
          if (!p->FNotDone)
            DecodeAhead(archive, p->FTape.get(), p->FItem, p->FSource.get(), reportBadCRC, p->FBadCRC, p->FError,
                        dropped);
          if (p->FFile && !p->FError && !dropped) {
            ApplyDateAndAttributes(p->FItem, *p->FFile, umask);
            p->FFile->Stamp();
            p->FWrote = true;
          }
        }
        // The read side is done with: its buffer goes now, not at the entry's turn.
        p->FSource.reset();
        p->FIn->Release();
      }
      undone->fetch_sub(1, std::memory_order_relaxed);
    });
    for (TAbDecodedEntry* p : group) p->FJob = job;
    group.back()->FLastOfJob = true;
    ++FJobs;
    jobs.push_back(std::move(job));
  }
  if (!jobs.empty()) FPool->Submit(std::move(jobs));
}

const TAbAheadPlace* TAbZipAhead::PlaceOf(const TAbZipItem* Item) {
  FTurnFolder.reset();
  // Entries passed by stand before it; an entry not decoded ahead is in neither queue.
  const TAbDecodedEntry* found = nullptr;
  for (const auto* q : {&FInFlight, &FWaiting}) {
    auto it = std::find_if(q->begin(), q->end(), [&](const auto& e) { return e->FItem == Item; });
    if (it != q->end()) {
      found = it->get();
      break;
    }
  }
  // Its place was decided on this thread; the worker only reads it.
  if (!found || !found->FPlace.Folder) return nullptr;
  FTurnFolder = found->FPlace.Level;
  return &found->FPlace;
}

std::unique_ptr<TAbDecodedEntry> TAbZipAhead::Take(TAbZipItem* Item) {
  auto inWaiting = [&] {
    return std::find_if(FWaiting.begin(), FWaiting.end(), [&](const auto& e) { return e->FItem == Item; });
  };
  auto w = inWaiting();
  if (w != FWaiting.end()) {
    // Everything in flight and waiting before it was passed by: it goes now.
    for (auto d = FWaiting.begin(); d != w; ++d) {
      FWaitingCost -= (*d)->FCost;
      FWaitingOutput -= (*d)->FItem->GetUncompressedSize();
      Left(**d);
    }
    FWaiting.erase(FWaiting.begin(), w);
    while (!FInFlight.empty()) DropFront();
    Dispatch(true);
  }
  auto it = std::find_if(FInFlight.begin(), FInFlight.end(), [&](const auto& e) { return e->FItem == Item; });
  if (it == FInFlight.end()) return nullptr;
  while (FInFlight.front()->FItem != Item) DropFront();
  TAbDecodedEntry& e = *FInFlight.front();
  // The loop's thread takes no job of the workers' meanwhile: one it took would hold up every
  // turn after, and its system calls contend with theirs in the same folders.
  e.FJob->Wait();
  std::unique_ptr<TAbDecodedEntry> taken = std::move(FInFlight.front());
  LeaveFront(*taken);
  FInFlight.pop_front();
  Dispatch(false);
  if (taken->FNotDone) return nullptr;
  if (taken->FEncrypted && taken->FPassword != FArchive.GetPassword()) return nullptr;
  return taken;
}
