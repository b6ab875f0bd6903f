// ZIP entries decoded on workers ahead of the extraction loop. The loop's thread opens each entry
// (its local header, its password check) through a read handle of the entry's own, finds where
// its file goes when no question can come at its turn (TAbOutputPlacement::PlaceAhead), and
// hands it to a worker. The worker decodes it, recording its writes and progress in order,
// into an anonymous file in that folder (stamped with the entry's mode and time there), or into
// memory where the entry has no place ahead. At the entry's turn the loop's thread plays the
// record: the same events and failures as decoding it there, then publishes the file (or
// writes the data into one), only sooner done. A file never published leaves nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "AbArcTyp.h"
#include "AbOutput.h"
#include "AbRetired.h"
#include "Classes.h"

class TAbZipArchive;
class TAbZipItem;
class TAbWorkerPool;
class TAbJob;

/// The decoding of one entry, once its worker is done: Play gives it to its output.
class TAbDecodedEntry {
public:
  TAbDecodedEntry() = default;
  TAbDecodedEntry(const TAbDecodedEntry&) = delete;
  TAbDecodedEntry& operator=(const TAbDecodedEntry&) = delete;
  ~TAbDecodedEntry();
  class TTape;
  class TReader;

  /// Writes the data to File as the decoder wrote it (for a file written ahead: accounts its
  /// writes), reporting progress to Progress where the decoder did (EAbUserAbort when it answers
  /// Abort), then raises the decoder's error or reports its CRC-32 mismatch to the archive's
  /// failure event (EAbZipBadCRC without one).
  void Play(TAbZipArchive& Archive, TAbOutputFile& File, const TAbProgressEvent& Progress);
  /// Whether the worker wrote the entry's file (for the name AheadName), stamped, unpublished.
  bool WrittenAhead() const { return FWrote; }
  const UnicodeString& AheadName() const { return FPlace.UseName; }
  /// The file written ahead, for TAbOutputPlacement::AdoptFile.
  std::unique_ptr<TAbOutputFile> TakeFile() { return std::move(FFile); }

private:
  friend class TAbZipAhead;

  TAbZipItem* FItem = nullptr;
  bool FEncrypted = false;
  AnsiString FPassword;  ///< that the entry was opened with
  int64_t FCost = 0;   ///< in flight: the output and what reading it holds
  int64_t FModel = 0;  ///< the decoder's memory beside the output
  int64_t FHeldModel = 0;  ///< the first of a job: the job's model, until the job is seen ended
  std::unique_ptr<TReader> FIn;      ///< the entry's own read handle
  std::unique_ptr<TStream> FSource;  ///< its data chain, over FIn
  std::unique_ptr<TTape> FTape;
  bool FBadCRC = false;
  std::exception_ptr FError;
  TAbAheadPlace FPlace;                 ///< where its file goes, when placed ahead
  std::unique_ptr<TAbOutputFile> FFile;  ///< made by the worker in FPlace's folder
  bool FWrote = false;                   ///< FFile holds the data
  bool FNotDone = false;                 ///< left to its turn after all (no file, too large)
  bool FOpenOnWorker = false;            ///< its job opens it (no password to check first)
  std::atomic<bool> FCancelled{false};
  std::shared_ptr<TAbJob> FJob;  ///< shared by the small entries decoded in one go
  bool FLastOfJob = false;
};

/// The entries of one extraction loop decoded ahead: handed over in entry order, taken at their
/// turns. In flight are at most a few jobs per worker and what fits the memory budget (each
/// entry's output plus its decoder's model); an entry that does not fit beside any other goes
/// alone, as it would decode at its turn. An entry of a method whose memory cannot be told
/// beforehand is left to its turn, and so is a large one with no file of its own ahead.
class TAbZipAhead {
public:
  /// Fd reads the archive's file (pread; never moved); Threads workers.
  TAbZipAhead(TAbZipArchive& Archive, int Fd, int32_t Threads);
  TAbZipAhead(const TAbZipAhead&) = delete;
  TAbZipAhead& operator=(const TAbZipAhead&) = delete;
  /// What is still in flight is dropped: waited for, and freed.
  ~TAbZipAhead();

  /// Whether the loop may hand over an entry Distance entries beyond the current one.
  bool HasRoom(int32_t Distance);
  /// The loop will extract Item (after the entries handed over before it).
  void Selected(TAbZipItem* Item);
  /// Item decoded (waiting for it), or null when it was not decoded ahead, or was opened with
  /// another password than the one set now. Entries handed over before it are dropped.
  std::unique_ptr<TAbDecodedEntry> Take(TAbZipItem* Item);
  /// At Item's turn, before Take: where it was placed ahead, or null. Its folder stays open
  /// until the next turn's call, whatever Take does with the entry.
  const TAbAheadPlace* PlaceOf(const TAbZipItem* Item);

  /// An entry played at its turn and its published file (either may be empty). The file is
  /// closed and freed on a worker with others: the loop's thread keeps to what must be done in
  /// entry order. The entry is kept for one opened later: blocks its thread allocates and
  /// workers free (or the reverse) cost it the other thread's allocator lock each. All files
  /// are closed and freed by the time this ends.
  void Retire(std::unique_ptr<TAbDecodedEntry> Entry, std::unique_ptr<TAbOutputFile> File);

  /// Memory in flight at most, beside the entries that go alone (bytes).
  int64_t GetBudget() const { return FBudget; }

private:
  /// What decoding Item ahead costs in memory, opening it; -1 when it is left to its turn.
  std::unique_ptr<TAbDecodedEntry> Open(TAbZipItem* Item);
  /// Gives the waiting entries to the workers, small ones together; with Flush also a group
  /// that could still grow.
  void Dispatch(bool Flush);
  /// Ends the first in-flight entry, which the loop passed by.
  void DropFront();
  /// The entry leaves the queues: its file slot is free again.
  void Left(const TAbDecodedEntry& E);
  /// The models of the jobs that have ended leave what is in flight: an ended job holds only
  /// its outputs until their turns.
  void ReleaseModels();
  /// The memory the models of the jobs not yet ended can hold at once, with one more job of
  /// model Extra.
  int64_t ModelsWith(int64_t Extra);
  /// The in-flight entry at the front leaves what is in flight.
  void LeaveFront(const TAbDecodedEntry& E);
  /// An entry to fill: a retired one, or a new one.
  std::unique_ptr<TAbDecodedEntry> NewEntry(int64_t FirstRead);

  TAbZipArchive& FArchive;
  int FFd;
  int64_t FFileSize;
  int64_t FBudget;
  int64_t FInFlightCost = 0;
  int64_t FWaitingCost = 0;
  int64_t FWaitingOutput = 0;  ///< the waiting entries' output sizes
  size_t FJobs = 0;  ///< jobs in flight
  size_t FMaxJobs;
  size_t FFiles = 0;     ///< entries placed ahead, in the queues: each holds a descriptor or two
  size_t FMaxFiles;      ///< 0: no files written ahead
  TAbRetired<TAbOutputFile> FRetired;  ///< published files, to close and free
  std::vector<std::unique_ptr<TAbDecodedEntry>> FSpare;  ///< retired entries, for NewEntry
  std::shared_ptr<std::atomic<int32_t>> FUndone;  ///< decoding jobs handed over, not yet run
  uint32_t FUmask;
  std::atomic<bool> FNoAnonymous{false};  ///< a folder took no anonymous file: none tried again
  std::deque<std::unique_ptr<TAbDecodedEntry>> FWaiting;   ///< opened, not yet given to a worker
  std::deque<std::unique_ptr<TAbDecodedEntry>> FInFlight;  ///< given to a worker, in order
  std::vector<TAbDecodedEntry*> FHeld;  ///< of those, the first of each job not known to have ended
  // ModelsWith's: the largest held models that can run at once, their sum and the smallest.
  bool FHeldChanged = false;
  std::vector<int64_t> FModelScratch;
  int64_t FTopModels = 0;
  int64_t FSmallestTop = 0;
  size_t FTopCount = 0;
  std::unique_ptr<TAbWorkerPool> FPool;
  std::shared_ptr<const TAbAheadFolder> FTurnFolder;  ///< PlaceOf's, held for its turn
};
