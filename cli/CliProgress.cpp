// Drawing the bar: one line on standard error, rewritten in place with '\r', cut to the
// terminal's width so that it never wraps.
#include "CliProgress.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "AbWorkers.h"
#include "CliText.h"

namespace {

// Also the delay before the first draw, because Run waits one interval before it draws anything.
constexpr auto Interval = std::chrono::milliseconds(100);  // at most ten redraws a second
constexpr int BarCells = 20;

// The unit is chosen before rounding: 1536 gives "1.5 KiB", while 1048575, one byte short of a
// MiB, gives "1024.0 KiB".
std::string Bytes(int64_t N) {
  char buf[32];
  const double v = static_cast<double>(N);
  if (N < 1024) snprintf(buf, sizeof buf, "%" PRId64 " B", N);
  else if (N < (int64_t(1) << 20)) snprintf(buf, sizeof buf, "%.1f KiB", v / 1024);
  else if (N < (int64_t(1) << 30)) snprintf(buf, sizeof buf, "%.1f MiB", v / (1 << 20));
  else snprintf(buf, sizeof buf, "%.2f GiB", v / (1 << 30));
  return buf;
}

// 65 gives "1:05" and 3725 gives "1:02:05"; hours appear only from 3600 seconds on.
std::string Clock(int64_t Seconds) {
  char buf[32];
  if (Seconds >= 3600)
    snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", Seconds / 3600, int(Seconds / 60 % 60), int(Seconds % 60));
  else
    snprintf(buf, sizeof buf, "%d:%02d", int(Seconds / 60), int(Seconds % 60));
  return buf;
}

// Asked again at every draw, so a resized window is followed; 80 columns when the system gives no
// width.
size_t TerminalWidth() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
  winsize w{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
#endif
  return 80;
}

// Display cells of UTF-8 text, one per character: close enough for cutting a name.
size_t Cells(const std::string& S) {
  size_t n = 0;
  for (unsigned char c : S) n += (c & 0xC0) != 0x80;
  return n;
}

// Stops only at the first byte of a character, so the continuation bytes of the last one kept stay
// with it.
std::string CutToCells(const std::string& S, size_t Max) {
  size_t n = 0, i = 0;
  for (; i < S.size(); ++i) {
    if ((static_cast<unsigned char>(S[i]) & 0xC0) != 0x80) {
      if (n == Max) break;
      ++n;
    }
  }
  return S.substr(0, i);
}

}  // namespace

// The lock comes first and keeps the drawing thread out for the life of the hold.
TProgressBar::THold::THold(TProgressBar& Bar) : FLock(Bar.FMutex) {
  Bar.ClearLocked();
  fflush(stdout);
}

// Flushed while FLock is still held, since members are destroyed after this body; the text is out
// before the next draw.
TProgressBar::THold::~THold() {
  fflush(stdout);
  fflush(stderr);
}

// The fields are set before the thread exists, so its first draw sees them complete. A second call
// while it runs does nothing.
void TProgressBar::Start(int64_t OutputTotal, int InputFd, int64_t InputSize) {
  if (!FEnabled || FThread.joinable()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    FOutputTotal = OutputTotal;
    FInputFd = InputFd;
    FInputSize = InputSize;
    FStart = std::chrono::steady_clock::now();
  }
  TAbSignalsBlocked blocked;
  FThread = std::thread([this] { Run(); });
}

// The mutex is released before the join because Run must take it again to see FStop and return.
// For the same reason the calling thread must not have a THold open here.
void TProgressBar::Stop() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  ClearLocked();
}

// The previous entry counts in full, whatever percentage it last reported. After a 300-byte entry,
// a 200-byte one at 50% gives 300 + 100 = 400 bytes done. An unknown (negative) size counts as 0.
void TProgressBar::Entry(const std::string& Name, int64_t Size) {
  if (!FEnabled) return;
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  FDone += FEntrySize;
  FEntrySize = Size > 0 ? Size : 0;
  FEntryDone = 0;
  FName = Name;
}

void TProgressBar::EntryPercent(uint8_t Percent) {
  if (!FEnabled) return;
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  FEntryDone = FEntrySize * (Percent > 100 ? 100 : Percent) / 100;
}

// wait_for gives up the mutex while it sleeps, so Entry and EntryPercent get in between draws, and
// holds it again for DrawLocked.
void TProgressBar::Run() {
  std::unique_lock<std::recursive_mutex> lock(FMutex);
  // The first draw waits one interval: a run that ends at once shows no bar.
  while (!FWake.wait_for(lock, Interval, [this] { return FStop; })) DrawLocked();
}

int64_t TProgressBar::InputDoneLocked() const {
#ifdef _WIN32
  // The handle's file pointer, asked without moving it.
  LARGE_INTEGER zero{}, pos{};
  if (SetFilePointerEx(reinterpret_cast<HANDLE>(_get_osfhandle(FInputFd)), zero, &pos, FILE_CURRENT))
    return pos.QuadPart;
  return 0;
#else
  // The engine reads the archive through this descriptor; its offset is what has been read.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(FInputFd));
  std::string key;
  int64_t value = 0;
  // Each fdinfo line is read as a label and a number; a file that cannot be opened ends the loop
  // at once and gives 0.
  while (info >> key >> value)
    if (key == "pos:") return value;
  return 0;
#endif
}

void TProgressBar::DrawLocked() {
  int64_t done, total;
  if (FOutputTotal >= 0) {
    done = FDone + FEntryDone;
    total = FOutputTotal;
  } else {
    done = FInputFd >= 0 ? InputDoneLocked() : 0;
    total = FInputSize;
  }
  // Sizes may be understated, so the bar stops at 100% and the time left cannot go negative.
  if (total > 0 && done > total) done = total;
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
  // The average since Start, not the current speed: 30 MiB of 120 after 10 s is 3 MiB/s, so 90 MiB
  // more shows "0:30 left".
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string tail = "  " + Bytes(done) + " / " + Bytes(total);
  if (rate > 0) {
    tail += "  " + Bytes(static_cast<int64_t>(rate)) + "/s";
    if (total > done) tail += "  " + Clock(static_cast<int64_t>(static_cast<double>(total - done) / rate)) + " left";
  }
  // Rounded down: 37% fills 740 / 100 = 7 of the 20 cells.
  const int filled = percent * BarCells / 100;
  char head[64];
  snprintf(head, sizeof head, "[%.*s%*s] %3d%% ", filled, "####################", BarCells - filled, "", percent);
  const size_t width = TerminalWidth() - 1;  // the last column would wrap on some terminals
  const size_t fixed = Cells(head) + Cells(tail);
  std::string name = Printable(FName);
  // The comparison guards the unsigned subtraction, which would wrap round on a narrow terminal.
  name = fixed < width ? CutToCells(name, width - fixed) : std::string();
  std::string line = CutToCells(head + name + tail, width);
  const size_t cells = Cells(line);
  // Spaces cover what a longer previous line left behind: 62 cells after 70 get 8 spaces.
  if (cells < FShownWidth) line.append(FShownWidth - cells, ' ');
  fprintf(stderr, "\r%s", line.c_str());
  fflush(stderr);
  FShownWidth = cells;
  FVisible = true;
}

// The second '\r' leaves the cursor at the line's start for whatever is printed next.
void TProgressBar::ClearLocked() {
  if (!FVisible) return;
  fprintf(stderr, "\r%*s\r", static_cast<int>(FShownWidth), "");
  fflush(stderr);
  FVisible = false;
  FShownWidth = 0;
}
