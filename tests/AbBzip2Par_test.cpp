// The parallel bzip2 stream against the serial one: the same bytes from files of bzip2, lbzip2
// and pbzip2, and on damaged, cut and CRC-broken data the same bytes before the same error, read
// in pieces of several sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <set>
#include <thread>
#include <typeinfo>

#include "AbBzip2.h"
#include "AbBzip2Par.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

using TBytes = std::vector<uint8_t>;

TBytes Compress(const TBytes& Data, const std::string& Tool) {
  TempDir dir;
  WriteFileBytes(dir / "in", Data.data(), Data.size());
  RunOk(Tool + " < " + Quote(dir / "in") + " > " + Quote(dir / "out"));
  return ReadFileBytes(dir / "out");
}

TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes r;
  for (const TBytes& p : Parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TBytes Text(size_t Size, uint32_t Seed = 1) {
  std::string s = SampleText(Size, Seed);
  return TBytes(s.begin(), s.end());
}

// Content holding both magics at every bit offset, between random bytes.
TBytes MagicContent() {
  TBytes r = RandomBytes(1000, 5);
  const uint64_t magics[2] = {0x314159265359ull, 0x177245385090ull};
  for (int round = 0; round < 400; ++round)
    for (uint64_t m : magics)
      for (int s = 0; s < 8; ++s) {
        const uint64_t w = m << (16 - s);
        for (int k = 7; k >= 0; --k) r.push_back(static_cast<uint8_t>(w >> (8 * k)));
        TBytes filler = RandomBytes(static_cast<size_t>(3 + round % 5), static_cast<uint32_t>(round * 16 + s));
        r.insert(r.end(), filler.begin(), filler.end());
      }
  return r;
}

bool Same(const std::string& A, const TBytes& B) {
  if (A.size() == B.size() && (B.empty() || std::memcmp(A.data(), B.data(), B.size()) == 0)) return true;
  size_t i = 0;
  while (i < A.size() && i < B.size() && static_cast<uint8_t>(A[i]) == B[i]) ++i;
  ADD_FAILURE() << "first difference at " << i << " of " << A.size() << " / " << B.size();
  return false;
}

struct TOutcome {
  std::string Data;
  std::string Error;  // class and message of the exception that ended the reads; empty at the end
};

TOutcome Drain(TStream& S, int32_t Piece) {
  TOutcome o;
  std::vector<char> buf(static_cast<size_t>(Piece));
  try {
    for (;;) {
      const int32_t n = S.Read(buf.data(), Piece);
      if (n == 0) break;
      o.Data.append(buf.data(), static_cast<size_t>(n));
    }
  } catch (const Exception& e) {
    o.Error = std::string(typeid(e).name()) + ": " + UnicodeToUTF8(e.Message);
  }
  return o;
}

TOutcome Decode(const TBytes& Compressed, int32_t Threads, int32_t Piece, std::vector<int64_t> Extra = {}) {
  TMemoryStream src;
  // Something before the data: the stream starts where the source stands.
  src.WriteBuffer("pre", 3);
  if (!Compressed.empty()) src.WriteBuffer(Compressed.data(), static_cast<int32_t>(Compressed.size()));
  src.SetPosition(3);
  if (Threads <= 1) {
    TBZDecompressionStream bz(&src);
    return Drain(bz, Piece);
  }
  TBZParallelDecompressionStream bz(&src, Threads);
  bz.SetExtraCandidates(std::move(Extra));
  return Drain(bz, Piece);
}

// Serial and parallel agree for every piece size and thread count.
void ExpectSameAsSerial(const TBytes& Compressed, const std::vector<int32_t>& Pieces = {1000, 65536, 262144},
                        const std::vector<int32_t>& Threads = {2, 8}) {
  for (int32_t piece : Pieces) {
    const TOutcome serial = Decode(Compressed, 1, piece);
    for (int32_t t : Threads) {
      SCOPED_TRACE("piece " + std::to_string(piece) + ", threads " + std::to_string(t));
      const TOutcome par = Decode(Compressed, t, piece);
      EXPECT_EQ(par.Error, serial.Error);
      EXPECT_EQ(par.Data.size(), serial.Data.size());
      EXPECT_TRUE(par.Data == serial.Data);
    }
  }
}

struct TFiles {
  TBytes Text9, Text1, Random, Run, Magic, Runs;
  TBytes Bzip9, Bzip1, Lbzip9, Lbzip1, Pbzip9, Pbzip1, RandomBz, RunBz, MagicBz, MagicLbz, EmptyBz, EmptyLbz,
      EmptyPbz, RunsBz;
};

const TFiles& Files() {
  static const TFiles f = [] {
    TFiles r;
    r.Text9 = Text(3 << 20);
    r.Text1 = Text(1200000, 2);
    r.Random = RandomBytes(2500000, 3);
    r.Run = TBytes(12 << 20, 'a');
    r.Magic = MagicContent();
    // Runs of 120: a level-1 block holds 2.4 MB, so that decoded blocks waiting for the reader
    // hold many megabytes.
    for (uint8_t b : RandomBytes(200000, 6)) r.Runs.insert(r.Runs.end(), 120, b);
    r.Bzip9 = Compress(r.Text9, "bzip2 -9");
    r.Bzip1 = Compress(r.Text1, "bzip2 -1");
    r.Lbzip9 = Compress(r.Text9, "lbzip2 -9 -n 2");
    r.Lbzip1 = Compress(r.Text1, "lbzip2 -1 -n 2");
    r.Pbzip9 = Compress(r.Text9, "pbzip2 -9 -p2");
    r.Pbzip1 = Compress(r.Text1, "pbzip2 -1 -p2");
    r.RandomBz = Compress(r.Random, "bzip2 -9");
    r.RunBz = Compress(r.Run, "bzip2 -9");
    r.MagicBz = Compress(r.Magic, "bzip2 -1");
    r.MagicLbz = Compress(r.Magic, "lbzip2 -1 -n 2");
    r.EmptyBz = Compress({}, "bzip2");
    r.EmptyLbz = Compress({}, "lbzip2");
    r.EmptyPbz = Compress({}, "pbzip2");
    r.RunsBz = Compress(r.Runs, "bzip2 -1");
    return r;
  }();
  return f;
}

TEST(AbBzip2Par, CrcIsBzip2s) {
  const std::string check = "123456789";
  EXPECT_EQ(AbBzip2Crc(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xFC891918u);
}

// Every magic at every bit offset and every place near the end of the data, against a scan bit by
// bit: a magic missed would only cost speed (two blocks tried as one, then the serial decoder), so
// no output comparison shows it.
TEST(AbBzip2Par, FindsEveryMagic) {
  auto slow = [](const TBytes& D) {
    std::vector<std::pair<int64_t, bool>> r;
    uint64_t v = 0;
    for (int64_t bit = 0; bit < static_cast<int64_t>(D.size()) * 8; ++bit) {
      v = ((v << 1) | ((D[static_cast<size_t>(bit >> 3)] >> (7 - (bit & 7))) & 1u)) & ((uint64_t(1) << 48) - 1);
      if (bit >= 47 && (v == 0x314159265359ull || v == 0x177245385090ull)) r.push_back({bit - 47, v == 0x177245385090ull});
    }
    return r;
  };
  auto fast = [](const TBytes& D) {
    std::vector<std::pair<int64_t, bool>> r;
    for (const TAbBzip2Magic& m : AbBzip2FindMagics(D.data(), D.size())) r.push_back({m.Bit, m.End});
    return r;
  };
  const TBytes magic = MagicContent();
  EXPECT_EQ(fast(magic), slow(magic));
  EXPECT_EQ(slow(magic).size(), 2u * 8 * 400);
  const TBytes random = RandomBytes(1 << 20, 9);
  EXPECT_EQ(fast(random), slow(random));
  // One magic of each kind at each shift, ending at each distance from the end of the data.
  for (int type = 0; type < 2; ++type)
    for (int sh = 0; sh < 8; ++sh)
      for (size_t tail = 0; tail < 12; ++tail) {
        TBytes d = RandomBytes(5 + tail % 4, static_cast<uint32_t>(tail));
        const uint64_t w = (type ? 0x177245385090ull : 0x314159265359ull) << (16 - sh);
        // The magic's bytes (6 at shift 0, else 7), then 0 to 2 more.
        const int used = sh == 0 ? 6 : 7;
        for (int k = 7; k > 7 - used; --k) d.push_back(static_cast<uint8_t>(w >> (8 * k)));
        for (size_t k = 0; k < tail % 3; ++k) d.push_back(static_cast<uint8_t>(0x5A + k));
        SCOPED_TRACE(std::to_string(type) + " " + std::to_string(sh) + " " + std::to_string(tail));
        EXPECT_EQ(fast(d), slow(d));
        for (size_t cut = 0; cut <= d.size(); ++cut) {
          const TBytes part(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cut));
          ASSERT_EQ(fast(part), slow(part)) << cut;
        }
      }
}

TEST(AbBzip2Par, ToolMadeFilesGiveTheirContent) {
  const TFiles& f = Files();
  struct TRow {
    const char* Name;
    const TBytes& Compressed;
    TBytes Expect;
  };
  const TRow rows[] = {
      {"bzip2 -9", f.Bzip9, f.Text9},
      {"bzip2 -1", f.Bzip1, f.Text1},
      {"lbzip2 -9", f.Lbzip9, f.Text9},
      {"lbzip2 -1", f.Lbzip1, f.Text1},
      {"pbzip2 -9 (a stream per block)", f.Pbzip9, f.Text9},
      {"pbzip2 -1", f.Pbzip1, f.Text1},
      {"incompressible", f.RandomBz, f.Random},
      {"12 MiB of one byte in one block", f.RunBz, f.Run},
      {"blocks of 2.4 MB each", f.RunsBz, f.Runs},
      {"both magics at every bit offset as content", f.MagicBz, f.Magic},
      {"the same by lbzip2", f.MagicLbz, f.Magic},
      {"bzip2 of nothing", f.EmptyBz, {}},
      {"lbzip2 of nothing", f.EmptyLbz, {}},
      {"pbzip2 of nothing", f.EmptyPbz, {}},
      {"streams of all kinds, empty ones between",
       Cat({f.EmptyBz, f.Bzip1, f.EmptyLbz, f.Pbzip1, f.EmptyBz, f.RunBz, f.Lbzip1}),
       Cat({f.Text1, f.Text1, f.Run, f.Text1})},
      {"trailing data after the last stream", Cat({f.Lbzip1, FromHex("0000000042")}), f.Text1},
      {"trailing \"BZ\"", Cat({f.Bzip1, FromHex("425A")}), f.Text1},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    for (int32_t threads : {2, 3, 8}) {
      const TOutcome o = Decode(r.Compressed, threads, 262144);
      EXPECT_EQ(o.Error, "");
      EXPECT_TRUE(Same(o.Data, r.Expect))
          << threads << " threads: " << o.Data.size() << " bytes";
    }
    ExpectSameAsSerial(r.Compressed, {1000, 65536}, {4});
  }
}

// A magic in the middle of a block's data must not split it. Real false hits are too rare to
// find; these are planted at odd places of every block, the block ends included.
TEST(AbBzip2Par, FalseMagicsInsideBlocksAreSkipped) {
  const TFiles& f = Files();
  for (const TBytes* c : {&f.Bzip1, &f.Lbzip1, &f.Pbzip1}) {
    SCOPED_TRACE(c == &f.Bzip1 ? "bzip2" : c == &f.Lbzip1 ? "lbzip2" : "pbzip2");
    std::vector<int64_t> extra;
    const int64_t bits = static_cast<int64_t>(c->size()) * 8;
    for (int64_t b = 1001; b < bits; b += 77777) extra.push_back(b);
    extra.push_back(bits - 9);
    const TOutcome o = Decode(*c, 4, 65536, extra);
    EXPECT_EQ(o.Error, "");
    EXPECT_TRUE(Same(o.Data, f.Text1)) << o.Data.size() << " bytes, " << o.Error;
    // So many that a block is tried too often: the serial decoder takes over, same bytes.
    std::vector<int64_t> dense;
    for (int64_t b = 333; b < bits; b += 997) dense.push_back(b);
    const TOutcome d = Decode(*c, 4, 65536, dense);
    EXPECT_EQ(d.Error, "");
    EXPECT_TRUE(d.Data == o.Data);
  }
}

// Bit offsets of the block magics of a bzip2 file.
std::vector<int64_t> BlockStarts(const TBytes& C) {
  std::vector<int64_t> r;
  uint64_t w = 0;
  for (int64_t bit = 0; bit < static_cast<int64_t>(C.size()) * 8; ++bit) {
    w = ((w << 1) | ((C[static_cast<size_t>(bit >> 3)] >> (7 - (bit & 7))) & 1u)) & 0xFFFFFFFFFFFFull;
    if (bit >= 47 && w == 0x314159265359ull) r.push_back(bit - 47);
  }
  return r;
}

// A block that will not split at any of the many magics planted in it goes to the serial
// decoder at its start, whatever its bit offset and the stream's running CRC there: the bytes
// after it, the stream's CRC check at its end and the streams after it come out the same.
TEST(AbBzip2Par, SerialTakeOverAtEveryBlock) {
  const TFiles& f = Files();
  std::vector<std::pair<const TBytes*, const TBytes*>> files = {
      {&f.Bzip1, &f.Text1}, {&f.Lbzip1, &f.Text1}, {&f.Pbzip1, &f.Text1}, {&f.Lbzip9, &f.Text9}, {&f.RandomBz, &f.Random}};
  // More blocks at more bit offsets.
  std::vector<TBytes> texts, packed;
  for (uint32_t seed = 100; seed < 110; ++seed) texts.push_back(Text(250000, seed));
  for (const TBytes& t : texts) packed.push_back(Compress(t, "bzip2 -1"));
  for (size_t i = 0; i < texts.size(); ++i) files.emplace_back(&packed[i], &texts[i]);
  std::set<int> phases;
  for (const auto& [c, expect] : files) {
    const std::vector<int64_t> starts = BlockStarts(*c);
    ASSERT_GE(starts.size(), 3u);
    for (int64_t start : starts) {
      SCOPED_TRACE(start);
      phases.insert(static_cast<int>(start & 7));
      std::vector<int64_t> extra;
      for (int i = 0; i < 12; ++i) extra.push_back(start + 200 + i * 61);
      const TOutcome o = Decode(*c, 3, 65536, extra);
      EXPECT_EQ(o.Error, "");
      EXPECT_TRUE(Same(o.Data, *expect));
    }
  }
  EXPECT_EQ(phases.size(), 8u);
}

// Damage anywhere: flipped bytes (block data, block CRCs, the combined CRC, headers), cuts, and
// what follows a stream. The serial stream is the reference for every case.
TEST(AbBzip2Par, DamageComesOutAsOnOneThread) {
  const TFiles& f = Files();
  struct TCase {
    std::string Name;
    TBytes Data;
  };
  std::vector<TCase> cases;
  for (const auto& [name, base] : {std::pair<const char*, const TBytes*>{"bzip2 -1", &f.Bzip1},
                                   {"lbzip2 -1", &f.Lbzip1},
                                   {"pbzip2 -1", &f.Pbzip1}}) {
    const size_t n = base->size();
    for (size_t at : {size_t(4), size_t(5), size_t(10), size_t(12), n / 7, n / 3, n / 2, n * 2 / 3, n * 9 / 10,
                      n - 11, n - 7, n - 5, n - 2, n - 1}) {
      TBytes d = *base;
      d[at] ^= 0x21;
      cases.push_back({std::string(name) + " flipped at " + std::to_string(at), d});
    }
    for (size_t len : {size_t(0), size_t(3), size_t(4), size_t(9), size_t(10), size_t(13), n / 5, n / 2, n - 10,
                       n - 6, n - 5, n - 1}) {
      cases.push_back({std::string(name) + " cut at " + std::to_string(len),
                       TBytes(base->begin(), base->begin() + static_cast<std::ptrdiff_t>(len))});
    }
  }
  // The CRC of pbzip2's second stream's only block, and that stream's header.
  const TBytes& p = f.Pbzip1;
  size_t second = 0;
  for (size_t i = 1; i + 10 < p.size() && !second; ++i)
    if (p[i] == 'B' && p[i + 1] == 'Z' && p[i + 2] == 'h' && p[i + 4] == 0x31 && p[i + 5] == 0x41) second = i;
  ASSERT_GT(second, 0u);
  for (size_t off : {size_t(3), size_t(4), size_t(10), size_t(13)}) {
    TBytes d = p;
    d[second + off] ^= 0x01;
    cases.push_back({"pbzip2 second stream, byte " + std::to_string(off) + " flipped", d});
  }
  cases.push_back({"pbzip2 cut after its first stream", TBytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(second))});
  cases.push_back({"stream, then a header and junk", Cat({f.Bzip1, FromHex("425A683931415926"), RandomBytes(40, 9)})});
  cases.push_back({"stream, then a bare header", Cat({f.Lbzip1, FromHex("425A6839")})});
  cases.push_back({"stream, then an empty stream with a bad CRC", Cat({f.Bzip1, FromHex("425A683917724538509000000001")})});
  cases.push_back({"not bzip2 at all", FromHex("425A7839314159265359")});
  cases.push_back({"one flipped byte in a 12 MiB block", [&] {
                     TBytes d = f.RunBz;
                     d[d.size() / 2] ^= 0x10;
                     return d;
                   }()});
  cases.push_back({"level 9 flipped late", [&] {
                     TBytes d = f.Lbzip9;
                     d[d.size() * 3 / 4] ^= 0x40;
                     return d;
                   }()});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectSameAsSerial(c.Data, {1000, 262144}, {3});
  }
}

TEST(AbBzip2Par, SeeksLikeTheSerialStream) {
  const TFiles& f = Files();
  TMemoryStream src;
  src.WriteBuffer(f.Lbzip1.data(), static_cast<int32_t>(f.Lbzip1.size()));
  src.SetPosition(0);
  TBZParallelDecompressionStream bz(&src, 4);
  EXPECT_EQ(bz.Seek(500000, soBeginning), 500000);
  char c;
  ASSERT_EQ(bz.Read(&c, 1), 1);
  EXPECT_EQ(static_cast<uint8_t>(c), f.Text1[500000]);
  EXPECT_EQ(bz.Seek(0, soCurrent), 500001);
  EXPECT_THROW(bz.Seek(10, soBeginning), EBZDecompressionError);
  EXPECT_EQ(bz.Seek(0, soBeginning), 0);
  const TOutcome o = Drain(bz, 65536);
  EXPECT_EQ(o.Error, "");
  EXPECT_TRUE(Same(o.Data, f.Text1)) << o.Data.size() << " bytes, " << o.Error;
  EXPECT_THROW(bz.Write("x", 1), EBZDecompressionError);
}

// The reader may stop early and drop the stream with blocks in flight.
TEST(AbBzip2Par, DroppedWhileBlocksAreInFlight) {
  const TFiles& f = Files();
  for (int32_t stopAt : {0, 1, 100000, 2000000}) {
    TMemoryStream src;
    src.WriteBuffer(f.RunBz.data(), static_cast<int32_t>(f.RunBz.size()));
    src.WriteBuffer(f.Bzip1.data(), static_cast<int32_t>(f.Bzip1.size()));
    src.SetPosition(0);
    TBZParallelDecompressionStream bz(&src, 8);
    std::vector<char> buf(static_cast<size_t>(stopAt) + 1);
    if (stopAt) bz.ReadBuffer(buf.data(), stopAt);
  }
}

// A reader that stops for a while after its first bytes: the workers decode ahead as far as
// their bound on jobs in flight, then wait; the head they are held back by goes on.
TEST(AbBzip2Par, ReaderHeldUpAfterTheFirstBytes) {
  const TFiles& f = Files();
  for (int32_t threads : {2, 3}) {
    SCOPED_TRACE(threads);
    TMemoryStream src;
    const TBytes compressed = Cat({f.RunsBz, f.Bzip1});
    src.WriteBuffer(compressed.data(), static_cast<int32_t>(compressed.size()));
    src.SetPosition(0);
    TBZParallelDecompressionStream bz(&src, threads);
    char first;
    bz.ReadBuffer(&first, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TOutcome rest = Drain(bz, 65536);
    EXPECT_EQ(rest.Error, "");
    EXPECT_TRUE(Same(first + rest.Data, Cat({f.Runs, f.Text1})));
  }
}

TEST(AbBzip2Par, OneThreadIsTheSerialStream) {
  TMemoryStream src;
  EXPECT_NE(dynamic_cast<TBZDecompressionStream*>(NewBZDecompressionStream(&src, 0).get()), nullptr);
  EXPECT_NE(dynamic_cast<TBZDecompressionStream*>(NewBZDecompressionStream(&src, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<TBZParallelDecompressionStream*>(NewBZDecompressionStream(&src, 2).get()), nullptr);
}

}  // namespace
