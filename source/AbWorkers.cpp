// Cores and worker threads for decoding entries beside the extraction loop.
#include "AbWorkers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
thread_local int OneThreadScopes = 0;
}

TAbOneThreadScope::TAbOneThreadScope() { ++OneThreadScopes; }
TAbOneThreadScope::~TAbOneThreadScope() { --OneThreadScopes; }

int32_t AbDecoderThreads(int32_t Threads) { return OneThreadScopes > 0 ? 1 : Threads; }

int32_t AbCoresOfCpuMax(const std::string& CpuMax) {
  std::istringstream in(CpuMax);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end || q <= 0) return 0;
  const long long cores = (q + period - 1) / period;
  return cores > 4096 ? 4096 : static_cast<int32_t>(cores);
}

#ifndef _WIN32
namespace {

/// The cgroup v2 quota of this process's own group (and the groups above it, the smallest), 0
/// when none is set or the hierarchy is not v2.
int32_t CgroupCores() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  int32_t best = 0;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + path + "/cpu.max");
    std::string text;
    if (f && std::getline(f, text)) {
      const int32_t c = AbCoresOfCpuMax(text);
      if (c > 0 && (best == 0 || c < best)) best = c;
    }
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  }
  return best;
}

}  // namespace
#endif

size_t AbMaxFilesAhead() {
#ifdef _WIN32
  return 256;  // the C runtime's descriptors, of which the platform holds a folder's each
#else
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  // The caller may have uses of its own for the rest.
  const size_t open = static_cast<size_t>(rl.rlim_cur);
  const size_t files = open > 256 ? (open - 256) / 4 : 0;
  return files < 32 ? 0 : std::min<size_t>(files, 1024);
#endif
}

int32_t AbUsableCores() {
  int32_t cores = 0;
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process; process &= process - 1) ++cores;
  if (cores <= 0) cores = static_cast<int32_t>(std::thread::hardware_concurrency());
  return cores < 1 ? 1 : cores;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int32_t>(std::thread::hardware_concurrency());
  const int32_t quota = CgroupCores();
  if (quota > 0 && quota < cores) cores = quota;
  return cores < 1 ? 1 : cores;
#endif
}

// ---------------------------------------------------------------------------------------------
// Jobs

bool TAbJob::TryRun() {
  if (FClaimed.exchange(true, std::memory_order_acq_rel)) return false;
  FWork();
  FWork = nullptr;  // what the work held goes with it, on the thread that ran it
  bool waited;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FDone.store(true, std::memory_order_release);
    waited = FWaited;
  }
  // A wake-up costs more than a small entry's decoding: only for someone asleep.
  if (waited) FFinished.notify_all();
  return true;
}

void TAbJob::Wait() {
  if (Done() || TryRun()) return;
  std::unique_lock<std::mutex> lock(FMutex);
  FWaited = true;
  FFinished.wait(lock, [this] { return FDone.load(std::memory_order_acquire); });
}

// ---------------------------------------------------------------------------------------------
// Signals

TAbSignalsBlocked::TAbSignalsBlocked() {
#ifndef _WIN32
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &FOld);
#endif
}

TAbSignalsBlocked::~TAbSignalsBlocked() {
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
#endif
}

// ---------------------------------------------------------------------------------------------
// The pool

namespace {


// A descriptor table that grows while the process has other threads waits for an RCU grace
// period each time it doubles (tens of milliseconds on a busy machine), and every thread that
// opens a file meanwhile waits with it. Grown before the workers start to what a run holds
// (the files ahead with their folders, and the run's own), it grows without that wait when no
// other thread is there yet, and at most once otherwise.
void ReserveDescriptors() {
#ifndef _WIN32
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  size_t want = 2 * AbMaxFilesAhead() + 256;
  if (rl.rlim_cur != RLIM_INFINITY && want >= rl.rlim_cur) want = static_cast<size_t>(rl.rlim_cur) - 1;
  const int probe = eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return;
  const int high = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(want));
  if (high >= 0) close(high);
  close(probe);
#endif
}

}  // namespace

TAbWorkerPool::TAbWorkerPool(int32_t Threads) {
  ReserveDescriptors();
  TAbSignalsBlocked blocked;
  try {
    for (int32_t i = 0; i < Threads; ++i) FThreads.emplace_back([this] { Work(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FStopping = true;
    }
    FWake.notify_all();
    for (std::thread& t : FThreads) t.join();
    throw;
  }
}

TAbWorkerPool::~TAbWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStopping = true;
    FQueue.clear();
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
}

void TAbWorkerPool::Submit(std::vector<std::shared_ptr<TAbJob>> Jobs) {
  int32_t wake, idle;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    for (auto& j : Jobs) FQueue.push_back(std::move(j));
    idle = FIdle;
    wake = std::min<int32_t>(idle, static_cast<int32_t>(Jobs.size()));
  }
  if (wake > 0 && wake >= idle)
    FWake.notify_all();
  else
    for (int32_t i = 0; i < wake; ++i) FWake.notify_one();
}

void TAbWorkerPool::Work() {
  for (;;) {
    std::shared_ptr<TAbJob> job;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      ++FIdle;
      FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      --FIdle;
      if (FStopping) return;
      job = std::move(FQueue.front());
      FQueue.pop_front();
    }
    job->TryRun();
  }
}
