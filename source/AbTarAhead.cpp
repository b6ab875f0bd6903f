// Tar entries read ahead of their turns, their files written on workers.
#include "AbTarAhead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "AbTarTyp.h"
#include "AbWorkers.h"

namespace {

/// Data held ahead per worker.
constexpr int64_t BudgetPerWorker = 16ll << 20;
/// How far beyond the visited entry the reader looks.
constexpr int32_t MaxDistance = 4096;
/// Small files go to a worker together: waking one costs more than writing one of them. A
/// group is at most a share of the files in flight, so that every worker gets some.
constexpr size_t MaxGroupEntries = 32;
constexpr size_t MinGroupEntries = 4;
constexpr int64_t GroupBytes = 512 * 1024;


bool ReadAt(int Fd, uint8_t* To, int64_t Size, int64_t Offset) {
  int64_t got = 0;
  while (got < Size) {
    const ssize_t n = pread(Fd, To + got, static_cast<size_t>(Size - got), Offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace

TAbTarAhead::TAbTarAhead(int32_t Threads, int SourceFd)
    : FBudget(BudgetPerWorker * std::max<int32_t>(Threads, 1)),
      FMaxFiles(AbMaxFilesAhead()),
      FGroupEntries(std::clamp<size_t>(FMaxFiles / (2 * static_cast<size_t>(std::max<int32_t>(Threads, 1))),
                                       MinGroupEntries, MaxGroupEntries)),
      FUmask(CurrentUmask()),
      FSourceFd(SourceFd) {
  // The loop's thread writes too while it waits for an entry: it is one of the Threads.
  FPool = std::make_unique<TAbWorkerPool>(std::max<int32_t>(Threads - 1, 1));
}

TAbTarAhead::~TAbTarAhead() {
  for (auto& e : FQueue) e->Cancelled.store(true, std::memory_order_relaxed);
  FGroup.clear();
  // A worker may be inside an entry: it is freed only once nobody is.
  for (auto& e : FQueue)
    if (e->Job) e->Job->Wait();
  FQueue.clear();
  FPool.reset();
}

bool TAbTarAhead::HasRoom(int32_t Distance) const {
  return Distance < MaxDistance && FBytes + MaxData <= FBudget && (FMaxFiles == 0 || FFiles + FRetired.Open() < FMaxFiles);
}

bool TAbTarAhead::TakesFiles() const { return FMaxFiles > 0 && !FNoAnonymous.load(std::memory_order_relaxed); }

void TAbTarAhead::Add(std::unique_ptr<TAbTarAheadEntry> Entry) {
  Entry->Cost = static_cast<int64_t>(Entry->Data.size());
  FBytes += Entry->Cost;
  FEnd = Entry->Position + 1;
  FQueue.push_back(std::move(Entry));
}

TAbTarAheadEntry* TAbTarAhead::Find(int32_t Position) const {
  if (FQueue.empty()) return nullptr;
  const int64_t i = int64_t(Position) - FQueue.front()->Position;
  if (i < 0 || i >= static_cast<int64_t>(FQueue.size())) return nullptr;
  return FQueue[static_cast<size_t>(i)].get();
}

TAbTarAheadData TAbTarAhead::NewData(size_t Size) {
  TAbTarAheadData d;
  d.FSize = Size;
  if (Size == 0) return d;
  int c = 0;
  while (c + 1 < DataClasses && (size_t(4096) << c) < Size) ++c;
  d.FClass = c;
  if (!FFreeData[c].empty()) {
    d.FBytes = std::move(FFreeData[c].back());
    FFreeData[c].pop_back();
    FFreeBytes -= int64_t(4096) << c;
  } else {
    d.FBytes.reset(new uint8_t[size_t(4096) << c]);
  }
  return d;
}

void TAbTarAhead::Recycle(TAbTarAheadData& Data) {
  // What is kept stays within the budget of data in flight, which it was taken from: buffers
  // freed and taken again would be fresh pages each time, which the loop's thread faults in.
  if (Data.FClass >= 0 && Data.FBytes && FFreeBytes + (int64_t(4096) << Data.FClass) <= FBudget) {
    FFreeBytes += int64_t(4096) << Data.FClass;
    FFreeData[Data.FClass].push_back(std::move(Data.FBytes));
  }
  Data = TAbTarAheadData();
}

void TAbTarAhead::Write(TAbTarAheadEntry& Entry) {
  ++FFiles;
  FGroup.push_back(&Entry);
  FGroupBytes += Entry.Size;
  if (FGroup.size() >= FGroupEntries || FGroupBytes >= GroupBytes) Flush();
}

void TAbTarAhead::Flush() {
  if (FGroup.empty()) return;
  std::atomic<bool>* noAnonymous = &FNoAnonymous;
  const uint32_t umask = FUmask;
  const int source = FSourceFd;
  auto job = std::make_shared<TAbJob>([group = FGroup, noAnonymous, umask, source] {
    for (TAbTarAheadEntry* e : group) {
      if (e->Cancelled.load(std::memory_order_relaxed)) continue;
      const uint8_t* data = e->Data.data();
      if (e->FromFile) {
        // Read here, on the worker: a read that falls short leaves the entry to its turn.
        thread_local std::vector<uint8_t> buffer(static_cast<size_t>(MaxData));
        if (!ReadAt(source, buffer.data(), e->Size, e->DataStart)) continue;
        data = buffer.data();
      }
      int err = 0;
      std::unique_ptr<TAbOutputFile> f = TAbOutputFile::CreateAhead(e->Place, umask, err, e->Mode);
      if (!f) {
        // Left to its turn, which reports whatever fails again there.
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) noAnonymous->store(true);
        continue;
      }
      try {
        if (e->Size > 0) f->GetStream()->WriteBuffer(data, static_cast<int32_t>(e->Size));
        f->SetPermissions(e->Mode);
        f->SetTime({e->Time, 0});
        f->Stamp();
      } catch (...) {
        e->Error = std::current_exception();
      }
      e->File = std::move(f);
    }
  });
  for (TAbTarAheadEntry* e : FGroup) e->Job = job;
  FGroup.clear();
  FGroupBytes = 0;
  FPool->Submit({std::move(job)});
}

std::unique_ptr<TAbTarAheadEntry> TAbTarAhead::TakeFront() {
  std::unique_ptr<TAbTarAheadEntry> e = std::move(FQueue.front());
  FQueue.pop_front();
  // Its file is on its way before the turn may drop it.
  if (e->Place.Folder && !e->Job) Flush();
  FBytes -= e->Cost;
  if (e->Place.Folder) --FFiles;
  return e;
}

void TAbTarAhead::WaitFor(TAbTarAheadEntry& Entry) {
  if (!Entry.Job && Entry.Place.Folder) Flush();
  if (Entry.Job) Entry.Job->Wait();
}

void TAbTarAhead::Retire(std::unique_ptr<TAbTarAheadEntry> Entry, TOwnedFd Fd) {
  if (Entry) Recycle(Entry->Data);
  // With too few descriptors to place files ahead there are too few to keep closed ones open.
  // A lone worker has the files to make: the loop's thread keeps its closes then.
  if (FMaxFiles == 0 || FPool->GetThreads() < 2) return;
  FRetired.Add(*FPool, std::move(Fd), std::move(Entry));
}

void TAbTarAhead::ReadData(TAbTarAheadEntry& Entry) {
  TAbTarAheadData data = NewData(static_cast<size_t>(Entry.Size));
  if (!ReadAt(FSourceFd, data.data(), Entry.Size, Entry.DataStart)) {
    Recycle(data);
    return;
  }
  Entry.Data = std::move(data);
  Entry.FromFile = false;
  FBytes += static_cast<int64_t>(Entry.Data.size()) - Entry.Cost;
  Entry.Cost = static_cast<int64_t>(Entry.Data.size());
}
