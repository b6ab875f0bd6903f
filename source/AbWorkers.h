// Threads for decoding whole entries beside the extraction loop: how many cores this process may
// use, and a small pool of workers that run jobs handed to them, each job exactly once, either
// on a worker or on the thread that waits for it.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// While it lives, the calling thread blocks every signal, and threads it starts inherit that
/// mask; the thread's own mask is put back after. Every thread the engine or the tool starts is
/// started so: a fatal signal then reaches only the thread of the run, whose cleanup of files
/// and folders made ahead would race with that thread's own steps anywhere else. Windows has no
/// such signals: its console events come on a thread of their own.
class TAbSignalsBlocked {
public:
  TAbSignalsBlocked();
  ~TAbSignalsBlocked();
  TAbSignalsBlocked(const TAbSignalsBlocked&) = delete;
  TAbSignalsBlocked& operator=(const TAbSignalsBlocked&) = delete;

private:
#ifndef _WIN32
  sigset_t FOld;
#endif
};

/// The cores this process may run on: its affinity mask, cut by a cgroup v2 CPU quota
/// (cpu.max, rounded up), at least 1.
int32_t AbUsableCores();

/// Files a run may hold open ahead of their turns (each entry its file's descriptor, and maybe
/// its folder's): a quarter of what the descriptor limit leaves beside the run's own, at most
/// 1024; 0 when that is too few to be worth it.
size_t AbMaxFilesAhead();

/// The quota of a cgroup v2 cpu.max text ("max 100000", "150000 100000") in whole cores,
/// rounded up; 0 when it sets none.
int32_t AbCoresOfCpuMax(const std::string& CpuMax);

/// While one lives on a thread, the decoders started there keep to that thread: entries decoded
/// side by side already fill the cores, and a decoder's own workers would multiply its memory.
class TAbOneThreadScope {
public:
  TAbOneThreadScope();
  ~TAbOneThreadScope();
  TAbOneThreadScope(const TAbOneThreadScope&) = delete;
  TAbOneThreadScope& operator=(const TAbOneThreadScope&) = delete;
};

/// The threads a decoder may start on this thread, for a run of Threads (0: unset).
int32_t AbDecoderThreads(int32_t Threads);

/// One piece of work: Run it through the pool, or claim it on the waiting thread when no worker
/// has begun it. Done() turns true once its function returned (it must not throw).
class TAbJob {
public:
  explicit TAbJob(std::function<void()> Work) : FWork(std::move(Work)) {}
  TAbJob(const TAbJob&) = delete;
  TAbJob& operator=(const TAbJob&) = delete;

  /// Runs the work unless someone else has claimed it; false when it had been.
  bool TryRun();
  /// Returns once the work has run, running it here when nobody has begun it.
  void Wait();
  bool Done() const { return FDone.load(std::memory_order_acquire); }

private:
  std::function<void()> FWork;
  std::atomic<bool> FClaimed{false};
  std::atomic<bool> FDone{false};
  bool FWaited = false;  ///< someone sleeps in Wait (under FMutex)
  std::mutex FMutex;
  std::condition_variable FFinished;
};

/// Worker threads that run the jobs queued to them in order. The workers block every signal, so
/// that a signal reaches the threads of the caller, as in a run without them. The destructor
/// lets the queued jobs go (a job no worker began is then run by whoever waits for it) and joins.
class TAbWorkerPool {
public:
  explicit TAbWorkerPool(int32_t Threads);
  TAbWorkerPool(const TAbWorkerPool&) = delete;
  TAbWorkerPool& operator=(const TAbWorkerPool&) = delete;
  ~TAbWorkerPool();

  /// Queues the jobs, waking only as many idle workers as they need.
  void Submit(std::vector<std::shared_ptr<TAbJob>> Jobs);
  int32_t GetThreads() const { return static_cast<int32_t>(FThreads.size()); }

private:
  void Work();

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<TAbJob>> FQueue;
  bool FStopping = false;
  int32_t FIdle = 0;  ///< workers asleep
  std::vector<std::thread> FThreads;
};
