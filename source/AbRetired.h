// What an extraction loop's thread lets go of in entry order, the descriptors of the files it
// published and the entries (or files) it is done with, closed and freed on a worker in
// batches: a close is a system call, and the file is already what it will be.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "AbWorkers.h"
#include "OutputFiles.h"

template <typename TEntry>
class TAbRetired {
public:
  TAbRetired() = default;
  TAbRetired(const TAbRetired&) = delete;
  TAbRetired& operator=(const TAbRetired&) = delete;

  /// Adds Fd and Entry (either may be empty); a full batch goes to a worker of Pool. Run or
  /// dropped unrun (the pool ending), a batch's job closes and frees it as it ends; what is
  /// left here goes when this ends.
  void Add(TAbWorkerPool& Pool, TOwnedFd Fd, std::unique_ptr<TEntry> Entry) {
    if (Fd.Valid()) FFds.push_back(std::move(Fd));
    if (Entry) FEntries.push_back(std::move(Entry));
    // Enough at once that a worker's wake-up costs little beside the closes.
    constexpr size_t Batch = 64;
    if (FFds.size() < Batch && FEntries.size() < Batch) return;
    const size_t fds = FFds.size();
    FClosing->fetch_add(fds, std::memory_order_relaxed);
    auto batch = std::make_shared<TBatch>(TBatch{std::move(FFds), std::move(FEntries)});
    FFds.clear();
    FEntries.clear();
    std::shared_ptr<std::atomic<size_t>> closing = FClosing;
    std::vector<std::shared_ptr<TAbJob>> job{std::make_shared<TAbJob>([batch, closing, fds] {
      batch->Fds.clear();
      batch->Entries.clear();
      closing->fetch_sub(fds, std::memory_order_relaxed);
    })};
    Pool.Submit(std::move(job));
  }
  /// Descriptors still open: held here, or in batches not yet closed.
  size_t Open() const { return FFds.size() + FClosing->load(std::memory_order_relaxed); }

private:
  struct TBatch {
    std::vector<TOwnedFd> Fds;
    std::vector<std::unique_ptr<TEntry>> Entries;
  };
  std::vector<TOwnedFd> FFds;
  std::vector<std::unique_ptr<TEntry>> FEntries;
  std::shared_ptr<std::atomic<size_t>> FClosing = std::make_shared<std::atomic<size_t>>(0);
};
