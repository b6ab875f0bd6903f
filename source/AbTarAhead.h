// Tar entries read ahead of their turns, their files written on workers. The tar reader reads
// the entries after the visited one (headers, and the data of a small one into memory) while
// their turns wait; an entry selected and placed ahead (TAbOutputPlacement::PlaceAhead) gets its
// anonymous file made, written, stamped and closed by a worker. At the entry's turn the loop's
// thread publishes that file, or writes the data it holds, in entry order, with the events and
// failures of a serial run. A file never published leaves nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "AbOutput.h"
#include "AbRetired.h"

class TAbTarItem;
class TAbJob;
class TAbWorkerPool;

/// An entry's data read ahead, in a buffer of TAbTarAhead's: not zeroed first, since the read
/// fills it.
class TAbTarAheadData {
public:
  uint8_t* data() { return FBytes.get(); }
  const uint8_t* data() const { return FBytes.get(); }
  size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }

private:
  friend class TAbTarAhead;
  std::unique_ptr<uint8_t[]> FBytes;
  size_t FSize = 0;
  int FClass = -1;  ///< the size class of the buffer (TAbTarAhead::NewData)
};

/// One entry read ahead of its turn.
struct TAbTarAheadEntry {
  std::unique_ptr<TAbTarItem> Item;
  int32_t Position = 0;    ///< its place among the entries
  int64_t DataStart = 0;   ///< where its data starts in the tar
  /// The progress measure (the stream's position, or a decoder's input position) that a serial
  /// run reports after the entry's turn: with the data left unread, and with it read.
  int64_t DoneAtStart = 0, DoneAtEnd = 0;
  /// What this turn reports: DoneAtStart until the data is read.
  int64_t Done = 0;
  TAbTarAheadData Data;  ///< its data, when read on the loop's thread
  int64_t Size = 0;      ///< of its data
  /// Its data is read from the tar's file by the worker that writes it (Data stays empty).
  bool FromFile = false;

  // Written ahead (TAbTarAhead::Write); read by the loop's thread only once Job is done.
  TAbAheadPlace Place;
  uint32_t Mode = 0;
  int64_t Time = 0;
  std::unique_ptr<TAbOutputFile> File;  ///< null when none could be made: written at the turn
  std::exception_ptr Error;             ///< the write's failure, raised at the turn
  std::shared_ptr<TAbJob> Job;
  std::atomic<bool> Cancelled{false};
  int64_t Cost = 0;
};

/// The entries read ahead, in order, and the workers that write their files. In flight are at
/// most a budget of data per worker, a share of the free descriptors and a few thousand entries.
class TAbTarAhead {
public:
  /// SourceFd, when valid, is the plain tar's file, which workers read by offset (never
  /// moved): the data of the entries whose files they write need not pass the loop's thread.
  TAbTarAhead(int32_t Threads, int SourceFd);
  TAbTarAhead(const TAbTarAhead&) = delete;
  TAbTarAhead& operator=(const TAbTarAhead&) = delete;
  /// What is still in flight is waited for and dropped: nothing of it is left.
  ~TAbTarAhead();

  /// An entry stores this much data at most to be read ahead.
  static constexpr int64_t MaxData = 256 * 1024;

  /// A buffer for Size bytes of data, from those given back when there is one.
  TAbTarAheadData NewData(size_t Size);
  /// Gives the buffer back, for the entries read after: buffers taken and given back at the
  /// rate of the entries need no allocation, nor the fresh pages the kernel zeroes.
  void Recycle(TAbTarAheadData& Data);

  /// Whether an entry Distance entries past the visited one may be read ahead.
  bool HasRoom(int32_t Distance) const;
  void Add(std::unique_ptr<TAbTarAheadEntry> Entry);
  /// The entry read ahead at Position, or null.
  TAbTarAheadEntry* Find(int32_t Position) const;
  size_t GetCount() const { return FQueue.size(); }
  /// The next position to read ahead.
  int32_t GetEnd() const { return FEnd; }
  void SetEnd(int32_t Position) { FEnd = Position; }
  /// Whether the folders take anonymous files (a worker found one that did not).
  bool TakesFiles() const;
  /// Whether workers read the data of the files they write from the tar's file.
  bool ReadsSource() const { return FSourceFd >= 0; }
  /// Reads the data of Entry (FromFile, not written ahead) from the tar's file into memory, for
  /// its turn; left FromFile when it is not all there (its turn reads it from the stream).
  void ReadData(TAbTarAheadEntry& Entry);
  /// Has a worker make Entry's file in its placed folder, write, stamp and close it.
  void Write(TAbTarAheadEntry& Entry);
  /// Gives the files waiting for a worker to one.
  void Flush();
  /// The first entry leaves the queue: its turn comes.
  std::unique_ptr<TAbTarAheadEntry> TakeFront();
  /// Returns once Entry's file is written (writing it here when no worker has begun).
  void WaitFor(TAbTarAheadEntry& Entry);
  /// An entry whose turn is over (its data buffer kept for the entries after it) and the
  /// descriptor of a file published at a turn (either may be empty): freed and closed on a
  /// worker with others, since the loop's thread is what the workers wait for.
  void Retire(std::unique_ptr<TAbTarAheadEntry> Entry, TOwnedFd Fd);

private:
  std::deque<std::unique_ptr<TAbTarAheadEntry>> FQueue;
  std::vector<TAbTarAheadEntry*> FGroup;  ///< to be written, not yet given to a worker
  int64_t FGroupBytes = 0;
  int64_t FBytes = 0;   ///< data held in the queue
  int64_t FBudget;
  size_t FFiles = 0;    ///< entries placed ahead in the queue: each holds descriptors
  size_t FMaxFiles;
  size_t FGroupEntries;  ///< files given to a worker at once
  int32_t FEnd = 0;
  uint32_t FUmask;
  int FSourceFd;
  std::atomic<bool> FNoAnonymous{false};
  /// Buffers given back, by size class: 4 KiB doubled up to MaxData.
  static constexpr int DataClasses = 7;
  static_assert((int64_t(4096) << (DataClasses - 1)) == MaxData, "the last class holds the largest data");
  std::vector<std::unique_ptr<uint8_t[]>> FFreeData[DataClasses];
  int64_t FFreeBytes = 0;
  TAbRetired<TAbTarAheadEntry> FRetired;
  std::unique_ptr<TAbWorkerPool> FPool;
};
