// The progress bar of the command-line tool on a terminal: one bar for the whole run, by bytes
// of output (or of input, when the output's size is not known before it is decoded), with the
// current entry, rate and time left. A thread of its own redraws it at most ten times a second,
// so that it moves inside one large entry too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TProgressBar {
public:
  /// No bar at all unless Enabled (standard error is a terminal and the user wants one).
  explicit TProgressBar(bool Enabled) : FEnabled(Enabled) {}
  ~TProgressBar() { Stop(); }
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  /// Starts drawing. OutputTotal is the bytes the run writes, or -1 when unknown: then the bar
  /// counts the bytes read through InputFd (its file offset) against InputSize.
  void Start(int64_t OutputTotal, int InputFd, int64_t InputSize);
  /// Stops drawing and removes the bar.
  void Stop();
  /// Whether a bar is drawn at all: without one, a caller need not build the entry's name.
  bool Enabled() const { return FEnabled; }
  /// An entry of Size bytes begins; the one before is done.
  void Entry(const std::string& Name, int64_t Size);
  /// The current entry is Percent done.
  void EntryPercent(uint8_t Percent);

  /// Held while a line or a question is printed: the bar is off the line and is not redrawn
  /// until the hold ends. Holds nest.
  class THold {
  public:
    explicit THold(TProgressBar& Bar);
    ~THold();
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

  private:
    std::unique_lock<std::recursive_mutex> FLock;
  };
  THold Hold() { return THold(*this); }

private:
  void Run();
  void DrawLocked();
  void ClearLocked();
  int64_t InputDoneLocked() const;

  const bool FEnabled;
  std::recursive_mutex FMutex;  // everything below, and the terminal's lines
  std::condition_variable_any FWake;
  std::thread FThread;
  bool FStop = false;
  bool FVisible = false;
  size_t FShownWidth = 0;
  int64_t FOutputTotal = -1;
  int FInputFd = -1;
  int64_t FInputSize = 0;
  int64_t FDone = 0;         // bytes of the entries finished
  int64_t FEntrySize = 0;
  int64_t FEntryDone = 0;
  std::string FName;
  std::chrono::steady_clock::time_point FStart;
};
