// The pipe between a decoder's thread and the reader of its output: the bytes in order across
// chunks, the producer's error after its data, seeks back (kept since a mark, or by running the
// producer again), an early close, and lockstep (the two never run at once).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <stdexcept>

#include "AbExcept.h"
#include "AbPipeStm.h"

namespace {

uint8_t ByteAt(int64_t I) { return static_cast<uint8_t>((I * 7919) >> 3); }

// Writes Size bytes of a known pattern in pieces of Piece bytes, then raises Error if given.
TAbPipeStream::TProducer Pattern(int64_t Size, int32_t Piece, bool Fail = false, std::atomic<int>* Runs = nullptr) {
  return [=](TStream* Sink) {
    if (Runs) ++*Runs;
    std::vector<uint8_t> buf(static_cast<size_t>(Piece));
    for (int64_t at = 0; at < Size;) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(Piece, Size - at));
      for (int32_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = ByteAt(at + i);
      Sink->WriteBuffer(buf.data(), n);
      at += n;
    }
    if (Fail) throw EAbGzipBadCRC();
  };
}

void ExpectPattern(const std::vector<uint8_t>& Got, int64_t From) {
  for (size_t i = 0; i < Got.size(); ++i)
    if (Got[i] != ByteAt(From + static_cast<int64_t>(i))) {
      ADD_FAILURE() << "byte " << From + static_cast<int64_t>(i) << " differs";
      return;
    }
}

TEST(AbPipeStream, GivesEveryByteInOrderWhateverThePieces) {
  const int64_t size = 3 * TAbPipeStream::ChunkSize + 12345;
  for (bool lockstep : {true, false})
    for (int32_t piece : {1, 4096, 1 << 20}) {
      TAbPipeStream pipe(Pattern(size, piece), {}, lockstep);
      std::vector<uint8_t> all;
      std::vector<uint8_t> buf(70001);
      for (int32_t n; (n = pipe.Read(buf.data(), static_cast<int32_t>(buf.size()))) > 0;)
        all.insert(all.end(), buf.begin(), buf.begin() + n);
      EXPECT_EQ(static_cast<int64_t>(all.size()), size) << "piece " << piece;
      ExpectPattern(all, 0);
      EXPECT_EQ(pipe.Read(buf.data(), 1), 0);
      EXPECT_FALSE(pipe.GetError());
    }
}

TEST(AbPipeStream, RaisesTheProducersErrorAfterItsData) {
  const int64_t size = TAbPipeStream::ChunkSize + 100;
  TAbPipeStream pipe(Pattern(size, 1000, true), {}, true);
  std::vector<uint8_t> got(static_cast<size_t>(size));
  pipe.ReadBuffer(got.data(), static_cast<int32_t>(size));
  ExpectPattern(got, 0);
  uint8_t b;
  EXPECT_THROW(pipe.Read(&b, 1), EAbGzipBadCRC);
  EXPECT_THROW(pipe.Read(&b, 1), EAbGzipBadCRC) << "the error stays";
  EXPECT_TRUE(pipe.GetError());
  // A read the error cuts short raises it rather than returning a short count.
  TAbPipeStream again(Pattern(100, 10, true), {}, true);
  std::vector<uint8_t> more(200);
  EXPECT_THROW(again.Read(more.data(), 200), EAbGzipBadCRC);
}

TEST(AbPipeStream, SeeksBackFromTheMarkOrRunsTheProducerAgain) {
  std::atomic<int> runs{0};
  const int64_t size = 6 * TAbPipeStream::ChunkSize;
  TAbPipeStream pipe(Pattern(size, 5000, false, &runs), {}, true);
  std::vector<uint8_t> got(1000);
  pipe.Seek(TAbPipeStream::ChunkSize - 10, soBeginning);  // forward: skipped
  pipe.Mark();
  const int64_t mark = pipe.GetPosition();
  pipe.ReadBuffer(got.data(), 1000);  // crosses a chunk boundary
  pipe.Seek(2 * TAbPipeStream::ChunkSize, soBeginning);
  pipe.Seek(mark, soBeginning);
  pipe.ReadBuffer(got.data(), 1000);
  ExpectPattern(got, mark);
  EXPECT_EQ(runs.load(), 1) << "served from the kept chunks";
  pipe.Release();
  pipe.Seek(3 * TAbPipeStream::ChunkSize, soBeginning);
  pipe.Seek(17, soBeginning);  // before anything kept
  pipe.ReadBuffer(got.data(), 1000);
  ExpectPattern(got, 17);
  EXPECT_EQ(runs.load(), 2) << "the producer ran again";
  EXPECT_EQ(pipe.Seek(size + 99, soBeginning), size) << "a seek past the end stops there";
  EXPECT_THROW(pipe.Seek(0, soEnd), EStreamError);
  EXPECT_THROW(pipe.GetSize(), EStreamError);
}

TEST(AbPipeStream, ClosingEarlyStopsTheProducer) {
  // Endless output: only the reader's going away ends it.
  std::atomic<bool> ended{false};
  {
    TAbPipeStream pipe(
        [&](TStream* Sink) {
          struct TEnd {
            std::atomic<bool>& E;
            ~TEnd() { E = true; }
          } end{ended};
          const uint8_t b[512] = {};
          for (;;) Sink->WriteBuffer(b, sizeof b);
        },
        {}, false);
    uint8_t buf[100];
    pipe.ReadBuffer(buf, sizeof buf);
  }
  EXPECT_TRUE(ended.load());
  // Never read: the producer never starts.
  std::atomic<int> runs{0};
  { TAbPipeStream unused(Pattern(10, 10, false, &runs), {}, true); }
  EXPECT_EQ(runs.load(), 0);
}

TEST(AbPipeStream, InLockstepTheProducerRunsOnlyWhileTheReaderWaits) {
  std::atomic<bool> readerBusy{false};
  std::atomic<int> overlaps{0};
  std::atomic<int64_t> source{0};
  TAbPipeStream pipe(
      [&](TStream* Sink) {
        uint8_t b[4096] = {};
        for (int i = 0; i < 400; ++i) {
          if (readerBusy) ++overlaps;
          source += 4096;
          Sink->WriteBuffer(b, sizeof b);
        }
      },
      [&] { return source.load(); }, true);
  uint8_t buf[8192];
  int64_t total = 0;
  for (;;) {
    const int32_t n = pipe.Read(buf, sizeof buf);
    if (n == 0) break;
    total += n;
    readerBusy = true;
    // Work of the reader's own; a producer running now would be counted.
    volatile int spin = 0;
    for (int i = 0; i < 2000; ++i) spin = spin + i;
    readerBusy = false;
  }
  EXPECT_EQ(total, 400 * 4096);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(pipe.GetSourcePosition(), 400 * 4096);
}

}  // namespace

#ifndef _WIN32
// A fatal signal must reach the reader's thread, whose cleanup would otherwise race with the
// files and folders it is making: the producer's thread blocks the signals.
TEST(AbPipeStream, TheProducersThreadBlocksTheFatalSignals) {
  std::atomic<int> blocked{-1};
  TAbPipeStream pipe(
      [&](TStream* Sink) {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        blocked = sigismember(&now, SIGINT) && sigismember(&now, SIGTERM) && sigismember(&now, SIGHUP);
        Sink->WriteBuffer("x", 1);
      },
      {}, true);
  uint8_t b;
  EXPECT_EQ(pipe.Read(&b, 1), 1);
  EXPECT_EQ(blocked.load(), 1);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT)) << "the reader's own mask is put back";
}
#endif
