// The parallel inflate against the serial one: the same bytes, CRC, size and source position on
// streams of zlib at every level and strategy and of gzip, pigz and libdeflate; on damaged and
// cut streams the same bytes before the same error. The block finder finds the true block starts
// (zlib's Z_BLOCK reports them) and nothing in data that holds none.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "AbDfDec.h"
#include "AbDfPar.h"
#include "AbExcept.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

using TBytes = std::vector<uint8_t>;

// Small cuts, so that data of a few MB makes many chunks.
constexpr int64_t TestChunk = 64 << 10;

// The bit offsets of the block starts of a raw deflate stream, as zlib decodes it.
std::vector<int64_t> BlockStarts(const TBytes& Stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(Stream.data());
  z.avail_in = static_cast<uInt>(Stream.size());
  TBytes sink(1 << 16);
  std::vector<int64_t> starts{0};
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    EXPECT_EQ(r, Z_OK);
    if (r != Z_OK) break;
    // At a block boundary (not the stream's end): bits used are total_in * 8 less those unused.
    if ((z.data_type & 128) && !(z.data_type & 64))
      starts.push_back(static_cast<int64_t>(z.total_in) * 8 - (z.data_type & 7));
  }
  inflateEnd(&z);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

int BlockType(const TBytes& Stream, int64_t Bit) {
  auto bit = [&](int64_t b) { return (Stream[static_cast<size_t>(b >> 3)] >> (b & 7)) & 1; };
  return bit(Bit + 1) | bit(Bit + 2) << 1;
}

struct TResult {
  std::string Out;
  uint32_t Crc = 0;
  int64_t Size = 0;
  int64_t SourcePos = 0;
  std::string Error;
  TAbDfParallelStats Stats;
};

// The stream behind a few bytes of something else, then 8 trailing bytes: positions are
// checked relative to a start that is not 0.
TResult Decode(const TBytes& Stream, bool Parallel, int Threads, int64_t Chunk, bool Take = true) {
  TBytes framed = {1, 2, 3};
  framed.insert(framed.end(), Stream.begin(), Stream.end());
  framed.insert(framed.end(), 8, 0xEE);
  auto src = MemoryStreamOf(framed.data(), framed.size());
  src->SetPosition(3);
  TMemoryStream dest;
  TResult r;
  try {
    if (Parallel) {
      r.Crc = InflateParallel(src.get(), &dest, false, Threads, r.Size, Chunk, &r.Stats, Take);
    } else {
      TAbDeflateHelper helper;
      r.Crc = Inflate(src.get(), &dest, &helper);
      r.Size = helper.GetNormalSize();
    }
  } catch (const Exception& E) {
    r.Error = E.what();
  }
  r.SourcePos = src->GetPosition();
  r.Out.assign(reinterpret_cast<const char*>(dest.Data().data()), dest.Data().size());
  return r;
}

// Both ways of sharing the chunks: the calling thread taking those no worker has begun (as
// runs do), and every chunk but the first left to the workers (the same each time). Returns
// what the second did.
TAbDfParallelStats ExpectSameAsSerial(const TBytes& Stream, const std::string& What, int Threads = 4,
                                      int64_t Chunk = TestChunk) {
  SCOPED_TRACE(What);
  const TResult s = Decode(Stream, false, 1, Chunk);
  TAbDfParallelStats stats;
  for (bool take : {true, false}) {
    SCOPED_TRACE(take ? "the calling thread takes chunks" : "workers decode every chunk");
    const TResult p = Decode(Stream, true, Threads, Chunk, take);
    EXPECT_EQ(p.Error, s.Error);
    EXPECT_EQ(p.Out.size(), s.Out.size());
    EXPECT_TRUE(p.Out == s.Out);
    if (s.Error.empty()) {
      EXPECT_EQ(p.Crc, s.Crc);
      EXPECT_EQ(p.Size, s.Size);
    }
    EXPECT_EQ(p.SourcePos, s.SourcePos);
    if (!take) {
      EXPECT_EQ(p.Stats.Taken, 0);
      stats = p.Stats;
    }
  }
  return stats;
}

// Most chunks proved: the parallel path did the work.
void ExpectMostlyParallel(const TAbDfParallelStats& S) {
  EXPECT_FALSE(S.Serial);
  EXPECT_GT(S.Chunks, 8);
  EXPECT_GE(S.Proved * 10, S.Chunks * 8) << S.Proved << " of " << S.Chunks;
}

// Words drawn from a vocabulary: compresses about 3:1, in many blocks, like real text.
TBytes Text(size_t Size, uint32_t Seed = 1) {
  uint32_t x = Seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<std::string> words(4000);
  for (std::string& w : words) {
    const size_t len = 2 + next() % 9;
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + next() % 26));
  }
  TBytes r;
  r.reserve(Size + 16);
  while (r.size() < Size) {
    const std::string& w = words[next() % words.size()];
    r.insert(r.end(), w.begin(), w.end());
    r.push_back(next() % 12 ? ' ' : '\n');
  }
  r.resize(Size);
  return r;
}

// Text whose matches reach back across any cut: every few words a piece from 20-32 KiB back.
TBytes FarMatches(size_t Size) {
  const TBytes words = Text(Size, 7);
  TBytes r(words.begin(), words.begin() + 40000);
  uint32_t x = 12345;
  size_t w = r.size();
  while (r.size() < Size) {
    x = x * 1103515245 + 12345;
    const size_t back = 20000 + (x >> 8) % 12000;
    const size_t from = r.size() - back;
    for (size_t i = 0; i < 12 + (x >> 27); ++i) r.push_back(r[from + i]);
    for (size_t i = 0; i < 30 && w < words.size(); ++i) r.push_back(words[w++]);
  }
  return r;
}

// A 32000-byte piece repeated with a byte in a hundred changed each time: every match reaches
// back to the piece before, so window markers stay in a chunk's output to its end.
TBytes NearWindowPeriod(size_t Size) {
  const TBytes piece = Text(32000, 11);
  TBytes r;
  uint32_t x = 99;
  while (r.size() < Size) {
    r.insert(r.end(), piece.begin(), piece.end());
    for (int i = 0; i < 320; ++i) {
      x = x * 1103515245 + 12345;
      r[r.size() - 1 - (x >> 8) % 32000] ^= 0x20;
    }
  }
  return r;
}

// Text with random runs between (stored blocks at level 1 and of zlib's stored decisions).
TBytes StoredHeavy(size_t Size) {
  TBytes r;
  uint32_t seed = 3;
  while (r.size() < Size) {
    TBytes t = Text(50000, seed);
    TBytes n = RandomBytes(200000, seed + 100);
    r.insert(r.end(), t.begin(), t.end());
    r.insert(r.end(), n.begin(), n.end());
    ++seed;
  }
  return r;
}

TEST(AbDfPar, SameAsSerialOnZlibStreams) {
  const TBytes text = Text(3 << 20);
  for (int level = 1; level <= 9; ++level)
    ExpectMostlyParallel(ExpectSameAsSerial(ZlibDeflate(text, level), "text level " + std::to_string(level)));
  ExpectSameAsSerial(ZlibDeflate(text, 6, Z_FIXED), "fixed Huffman only");
  ExpectSameAsSerial(ZlibDeflate(text, 6, Z_HUFFMAN_ONLY), "Huffman only");
  ExpectSameAsSerial(ZlibDeflate(text, 6, Z_RLE), "runs only");
  ExpectSameAsSerial(ZlibDeflate(text, 0), "stored only");
  ExpectSameAsSerial(ZlibDeflate(StoredHeavy(3 << 20), 6), "stored-heavy");
  ExpectSameAsSerial(ZlibDeflate(RandomBytes(2 << 20, 9), 6), "random");
  ExpectSameAsSerial(ZlibDeflate(TBytes(64 << 20, 'x'), 9), "one byte repeated (chunks overflow)");
  const TAbDfParallelStats near =
      ExpectSameAsSerial(ZlibDeflate(NearWindowPeriod(6 << 20), 6), "markers to the chunk's end", 4, 16 << 10);
  EXPECT_GT(near.Proved, 8);
  ExpectMostlyParallel(ExpectSameAsSerial(ZlibDeflate(FarMatches(3 << 20), 6), "matches across every cut"));
  ExpectSameAsSerial(ZlibDeflate(Text(40000), 6), "one chunk");
  ExpectSameAsSerial(ZlibDeflate(TBytes(), 6), "empty");
}

TEST(AbDfPar, ThreadCounts) {
  const TBytes stream = ZlibDeflate(FarMatches(2 << 20), 9);
  for (int threads : {1, 2, 3, 8, 16}) ExpectSameAsSerial(stream, "threads " + std::to_string(threads), threads);
}

// Gzip members of the tools users have, through the gzip framing: the member's deflate data.
// libdeflate's blocks reach 100 KB: cuts are larger here.
TEST(AbDfPar, SameAsSerialOnToolStreams) {
  TempDir dir;
  const TBytes text = FarMatches(10 << 20);
  WriteFileBytes(dir / "in", text.data(), text.size());
  const std::vector<std::string> tools = {"gzip -6 -n", "gzip -1 -n", "gzip -9 -n", "pigz -6 -n", "pigz -9 -n -i",
                                          "libdeflate-gzip -6 -n", "libdeflate-gzip -12 -n"};
  for (const std::string& tool : tools) {
    const std::string name = tool.substr(0, tool.find(' '));
    if (!HaveTool(name)) {
      ADD_FAILURE() << name << " is not installed";
      continue;
    }
 SCOPED_TRACE(tool);
    RunOk(tool + " -c < " + Quote(dir / "in") + " > " + Quote(dir / "out.gz"));
    TBytes gz = ReadFileBytes(dir / "out.gz");
    ASSERT_GT(gz.size(), 18u);
    ASSERT_EQ(gz[3], 0);  // no optional fields: the deflate data starts at 10
    ExpectMostlyParallel(ExpectSameAsSerial(TBytes(gz.begin() + 10, gz.end() - 8), tool, 4, 256 << 10));
  }
}

TEST(AbDfPar, DamagedStreams) {
  const TBytes stream = ZlibDeflate(FarMatches(1 << 20), 6);
  const size_t n = stream.size();
  for (size_t cut : {size_t{1}, size_t{100}, n / 7, n / 3, n / 2, n - 5000, n - 3, n - 1}) {
    ExpectSameAsSerial(TBytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)),
                       "cut at " + std::to_string(cut));
  }
  const std::vector<int64_t> starts = BlockStarts(stream);
  ASSERT_GT(starts.size(), 10u);
  for (size_t k : {starts.size() / 4, starts.size() / 2, starts.size() - 2}) {
    // A flipped bit in the middle of a block, and one in a block's header.
    for (int64_t bit : {(starts[k] + starts[k + 1]) / 2, starts[k] + 5}) {
      TBytes bad = stream;
      bad[static_cast<size_t>(bit >> 3)] ^= static_cast<uint8_t>(1u << (bit & 7));
      ExpectSameAsSerial(bad, "bit " + std::to_string(bit) + " flipped");
    }
  }
  // Matches that reach before the stream's start, in a later chunk: a raw deflate of text
  // whose first 64 KiB are gone (cut at a block boundary so the rest decodes).
  const TBytes whole = ZlibDeflate(FarMatches(1 << 20), 6);
  const std::vector<int64_t> ws = BlockStarts(whole);
  for (int64_t b : ws) {
    if (b % 8 || b < 64 * 8 * 1024) continue;
    ExpectSameAsSerial(TBytes(whole.begin() + b / 8, whole.end()), "starts mid-stream");
    break;
  }
}

TEST(AbDfPar, FinderFindsTrueBlockStarts) {
  TBytes stream = ZlibDeflate(Text(2 << 20), 6);
  const std::vector<int64_t> starts = BlockStarts(stream);
  ASSERT_GT(starts.size(), 20u);
  stream.insert(stream.end(), 8, 0);  // a member's trailer follows its final block
  size_t dynamic = 0;
  for (size_t k = 1; k + 1 < starts.size(); ++k) {
    if (BlockType(stream, starts[k]) != 2) continue;
    ++dynamic;
    EXPECT_EQ(AbDfFindBlockStart(stream.data(), stream.size(), starts[k - 1] + 1, starts[k + 1]), starts[k])
        << "block " << k;
  }
  EXPECT_GT(dynamic, 20u);
}

TEST(AbDfPar, FinderRejectsFalseStarts) {
  const TBytes random = RandomBytes(1 << 20, 4);
  EXPECT_EQ(AbDfFindBlockStart(random.data(), random.size(), 0, int64_t{8} << 20), -1);
  // Stored and fixed blocks are not looked for.
  for (int strategy : {Z_FIXED}) {
    const TBytes fixed = ZlibDeflate(Text(1 << 20), 6, strategy);
    EXPECT_EQ(AbDfFindBlockStart(fixed.data(), fixed.size(), 0, static_cast<int64_t>(fixed.size()) * 8), -1);
  }
  const TBytes stored = ZlibDeflate(Text(1 << 20), 0);
  EXPECT_EQ(AbDfFindBlockStart(stored.data(), stored.size(), 0, static_cast<int64_t>(stored.size()) * 8), -1);
  // A real header followed by another block's data: the tables do not fit what follows.
  const TBytes stream = ZlibDeflate(Text(1 << 20), 6);
  const std::vector<int64_t> starts = BlockStarts(stream);
  ASSERT_GT(starts.size(), 6u);
  TBytes spliced(stream.begin() + starts[1] / 8, stream.begin() + starts[2] / 8);
  spliced.resize(spliced.size() - 2000);
  const TBytes other(stream.begin() + starts[4] / 8 + 2000, stream.begin() + starts[5] / 8);
  spliced.insert(spliced.end(), other.begin(), other.end());
  EXPECT_EQ(AbDfFindBlockStart(spliced.data(), spliced.size(), starts[1] % 8, starts[1] % 8 + 1), -1);
}

}  // namespace
