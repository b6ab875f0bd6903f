/*
 * Turns code that pushes output into a stream into a stream that can be read. The producer runs on
 * its own thread and writes to a sink, which cuts the bytes into chunks and queues them under a
 * mutex. Reading takes chunks off the queue, keeps those the position or a mark still needs, and
 * hands the other buffers back for reuse. Seeking forward reads and discards; seeking back behind
 * the kept chunks runs the producer again from the start, so it must be repeatable.
 */
#include "AbPipeStm.h"

#include <algorithm>
#include <cstring>

#include "AbWorkers.h"
#include "SysUtils.h"

namespace {

/// Chunks the producer may run ahead when not in lockstep.
constexpr size_t ChunksAhead = 4;
/// Spare buffers kept for the producer's next chunks.
constexpr size_t SparesKept = ChunksAhead + 2;

/// Raised in the producer when the reader has gone; never leaves the producer's thread.
struct TPipeClosed {};

}  // namespace

// State common to both threads, touched only with M held. One CV carries the signals of both
// sides, so every change is announced with notify_all and each waiter checks its own condition.
struct TAbPipeStream::TShared {
  std::mutex M;
  std::condition_variable CV;
  std::deque<std::vector<uint8_t>> Full;    ///< written, not yet taken
  std::vector<std::vector<uint8_t>> Spare;  ///< buffers handed back for reuse
  int64_t SourcePos = 0;                    ///< the producer's input position at the newest chunk
  bool Wanted = false;                      ///< the reader waits for data
  bool Done = false;                        ///< the producer returned or raised
  bool Closed = false;                      ///< the reader has gone
  std::exception_ptr Error;
};

/// The producer's end: whole chunks are handed over as they fill.
class TAbPipeStream::TSink : public TStream {
public:
  TSink(TShared& S, bool Lockstep, const TSourcePosition& Pos) : FS(S), FLockstep(Lockstep), FPos(Pos) {
    FCur.reserve(ChunkSize);
  }

  int32_t Read(void*, int32_t) override { throw EStreamError(U("the pipe's sink cannot be read")); }
  // Can block in the middle of a call, because each filled chunk goes through Push. A partly
  // filled chunk stays in FCur until later writes or Finish.
  int32_t Write(const void* Buffer, int32_t Count) override {
    const auto* in = static_cast<const uint8_t*>(Buffer);
    size_t left = Count > 0 ? static_cast<size_t>(Count) : 0;
    FWritten += static_cast<int64_t>(left);
    while (left > 0) {
      const size_t n = std::min(left, ChunkSize - FCur.size());
      FCur.insert(FCur.end(), in, in + n);
      in += n;
      left -= n;
      if (FCur.size() == ChunkSize) Push();
    }
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Offset == 0 && Origin == soCurrent) return FWritten;
    throw EStreamError(U("the pipe's sink cannot seek"));
  }

  /// In lockstep, waits until the reader first asks for data.
  void AwaitStart() {
    std::unique_lock<std::mutex> lock(FS.M);
    AwaitTurn(lock);
  }
  /// Hands over what is left and the outcome.
  void Finish(std::exception_ptr Error) {
    const int64_t pos = SourcePosition();
    std::lock_guard<std::mutex> lock(FS.M);
    // The remainder is queued before Done is set and even after an error, so the reader gets all
    // bytes written before the failure.
    if (!FCur.empty() && !FS.Closed) {
      FS.Full.push_back(std::move(FCur));
      FS.SourcePos = pos;
    }
    FS.Done = true;
    FS.Error = Error;
    FS.CV.notify_all();
  }

private:
  int64_t SourcePosition() {
    try {
      return FPos ? FPos() : 0;
    } catch (...) {
      return 0;  // progress only
    }
  }
  void AwaitTurn(std::unique_lock<std::mutex>& Lock) {
    FS.CV.wait(Lock, [&] {
      // In lockstep the producer runs only while the reader waits on an empty queue. Otherwise it
      // pauses at 4 queued chunks and goes on at 3.
      return FS.Closed || (FLockstep ? FS.Wanted && FS.Full.empty() : FS.Full.size() < ChunksAhead);
    });
    if (FS.Closed) throw TPipeClosed{};
  }
  void Push() {
    // Asked for before locking, so the callback never runs with M held.
    const int64_t pos = SourcePosition();
    std::unique_lock<std::mutex> lock(FS.M);
    if (FS.Closed) throw TPipeClosed{};
    FS.Full.push_back(std::move(FCur));
    FS.SourcePos = pos;
    FS.CV.notify_all();
    AwaitTurn(lock);
    if (!FS.Spare.empty()) {
      FCur = std::move(FS.Spare.back());
      FS.Spare.pop_back();
    }
    // A moved-from vector has no guaranteed content and a spare still holds old bytes; both must
    // be emptied before Write measures the room left.
    FCur.clear();
    FCur.reserve(ChunkSize);
  }

  TShared& FS;
  bool FLockstep;
  const TSourcePosition& FPos;
  std::vector<uint8_t> FCur;
  int64_t FWritten = 0;
};

TAbPipeStream::TAbPipeStream(TProducer Producer, TSourcePosition SourcePosition, bool Lockstep)
    : FProducer(std::move(Producer)), FSourcePosition(std::move(SourcePosition)), FLockstep(Lockstep) {}

TAbPipeStream::~TAbPipeStream() { Stop(); }

void TAbPipeStream::Start() {
  FShared = std::make_unique<TShared>();
  TShared* shared = FShared.get();
  TAbSignalsBlocked blocked;
  FThread = std::thread([this, shared] {
    TSink sink(*shared, FLockstep, FSourcePosition);
    std::exception_ptr error;
    try {
      sink.AwaitStart();
      FProducer(&sink);
    } catch (const TPipeClosed&) {
      return;  // nobody reads any more
    } catch (...) {
      error = std::current_exception();
    }
    sink.Finish(error);
  });
}

void TAbPipeStream::Stop() {
  // Not joinable means never started or already joined, so repeated calls do nothing.
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(FShared->M);
    FShared->Closed = true;
    FShared->CV.notify_all();
  }
  FThread.join();
}

bool TAbPipeStream::NextChunk() {
  // Must come before the joinable test: at the end the thread has been joined, and that test would
  // start the producer anew. A stored error is raised again on every call.
  if (FAtEnd) {
    if (FError) std::rethrow_exception(FError);
    return false;
  }
  if (!FThread.joinable()) Start();
  std::vector<uint8_t> data;
  {
    std::unique_lock<std::mutex> lock(FShared->M);
    FShared->Wanted = true;
    // Also wakes a producer waiting for room. It cannot check the queue until this lock is
    // released, by which time the front chunk is gone.
    FShared->CV.notify_all();
    FShared->CV.wait(lock, [&] { return !FShared->Full.empty() || FShared->Done; });
    FShared->Wanted = false;
    // Queued data goes before Done, so the end or an error shows only once the queue is empty.
    if (!FShared->Full.empty()) {
      data = std::move(FShared->Full.front());
      FShared->Full.pop_front();
      FSourcePos = FShared->SourcePos;
    } else {
      FAtEnd = true;
      FError = FShared->Error;
      FSourcePos = FShared->SourcePos;
    }
  }
  if (FAtEnd) {
    FThread.join();
    if (FError) std::rethrow_exception(FError);
    return false;
  }
  const auto size = static_cast<int64_t>(data.size());
  FChunks.push_back({FEnd, std::move(data)});
  FEnd += size;
  FProduced += size;
  return true;
}

void TAbPipeStream::Recycle() {
  // A mark that would hold back more than MaxKept bytes is dropped, which bounds memory; going
  // back there may then need a restart.
  if (FMark >= 0 && FEnd - FMark > MaxKept) FMark = -1;
  const int64_t keepFrom = FMark >= 0 ? std::min(FMark, FPos) : FPos;
  std::vector<std::vector<uint8_t>> freed;
  // Only chunks wholly before keepFrom go: one covering bytes 0 to 9 is freed at keepFrom 10 but
  // kept at 9.
  while (!FChunks.empty() && FChunks.front().Start + static_cast<int64_t>(FChunks.front().Data.size()) <= keepFrom) {
    freed.push_back(std::move(FChunks.front().Data));
    FChunks.pop_front();
  }
  if (freed.empty() || !FShared) return;
  std::lock_guard<std::mutex> lock(FShared->M);
  for (auto& b : freed)
    if (FShared->Spare.size() < SparesKept) FShared->Spare.push_back(std::move(b));
}

int32_t TAbPipeStream::Read(void* Buffer, int32_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    if (FPos >= FEnd) {
      if (!NextChunk()) break;
      continue;
    }
    // Reading goes forward, so the chunk is nearly always the first or the last.
    auto it = FChunks.begin();
    while (FPos >= it->Start + static_cast<int64_t>(it->Data.size())) ++it;
    const int64_t offset = FPos - it->Start;
    const int32_t n = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(it->Data.size()) - offset, Count - done));
    std::memcpy(out + done, it->Data.data() + offset, static_cast<size_t>(n));
    done += n;
    FPos += n;
  }
  Recycle();
  return done;
}

int32_t TAbPipeStream::Write(const void*, int32_t) { throw EStreamError(U("the pipe cannot be written")); }

// Moves chunk by chunk, recycling on the way. If the data ends first, the position stays at the
// end.
void TAbPipeStream::SkipTo(int64_t Target) {
  while (FPos < Target) {
    if (FPos >= FEnd && !NextChunk()) break;
    FPos = std::min(Target, FEnd);
    Recycle();
  }
}

int64_t TAbPipeStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t target;
  switch (Origin) {
    case soBeginning: target = Offset; break;
    case soCurrent: target = FPos + Offset; break;
    default: throw EStreamError(U("the pipe's end is not known before it is read"));
  }
  if (target < 0) target = 0;
  if (target >= FPos) {
    SkipTo(target);
  } else if (!FChunks.empty() && target >= FChunks.front().Start) {
    FPos = target;
  } else {
    // Behind what is kept: the producer starts again and its output is read up to the target.
    Stop();
    FShared.reset();
    FChunks.clear();
    FPos = FEnd = FProduced = 0;
    FAtEnd = false;
    FError = nullptr;
    FMark = -1;
    SkipTo(target);
  }
  return FPos;
}

int64_t TAbPipeStream::GetSize() { throw EStreamError(U("the pipe's size is not known before it is read")); }

void TAbPipeStream::Mark() { FMark = FPos; }

void TAbPipeStream::Release() {
  FMark = -1;
  Recycle();
}

// Belongs to the newest chunk queued when the reader last took one, so it can be ahead of the
// bytes read.
int64_t TAbPipeStream::GetSourcePosition() const { return FSourcePos; }
