// The bzip2 decompression stream: whole and piecewise reads against bzip2's own output,
// concatenated streams, corrupt and truncated input, seeking and the library's failure hook.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include "AbBzip2.h"
#include "TestSupport.h"

using namespace testsupport;

extern "C" void BZ2_bz__AssertH__fail(int errcode);

namespace {

std::vector<uint8_t> Bzip2Of(const std::string& Data, const std::string& Options = "") {
  TempDir dir;
  WriteFileString(dir / "in", Data);
  RunOk("bzip2 -k " + Options + " " + Quote(dir / "in"));
  return ReadFileBytes(dir / "in.bz2");
}

// A memory stream holding Bytes, positioned at 0.
struct TBytesStream : TMemoryStream {
  explicit TBytesStream(const std::vector<uint8_t>& Bytes) {
    if (!Bytes.empty()) WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    SetPosition(0);
  }
};

// Reads until a read delivers nothing, Piece bytes at a time.
std::string ReadAll(TStream& S, int32_t Piece = 65536) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(Piece));
  for (;;) {
    int32_t n = S.Read(buf.data(), Piece);
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// A source that hands out at most Step bytes per Read, as a pipe or a slow reader would.
class TTrickleStream : public TMemoryStream {
public:
  explicit TTrickleStream(int32_t Step) : FStep(Step) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    return TMemoryStream::Read(Buffer, std::min(Count, FStep));
  }

private:
  int32_t FStep;
};

int StatusOf(const EBZDecompressionError& E) {
  std::string m = UnicodeToUTF8(E.Message);
  EXPECT_EQ(m.rfind("error ", 0), 0u) << m;
  return std::atoi(m.c_str() + 6);
}

TEST(AbBzip2, OneReadDeliversExactlyTheContent) {
  std::string text = SampleText(300000);
  TBytesStream src(Bzip2Of(text));
  TBZDecompressionStream bz(&src);
  std::string out(400000, '\0');
  EXPECT_EQ(bz.Read(out.data(), 400000), 300000);
  out.resize(300000);
  EXPECT_EQ(out, text);
  EXPECT_EQ(bz.Read(out.data(), 10), 0);
  EXPECT_EQ(bz.GetPosition(), 300000);
}

TEST(AbBzip2, PiecewiseInputAndOutputGiveTheSameBytes) {
  std::string text = SampleText(200000, 7) + std::string(50000, 'a');
  std::vector<uint8_t> packed = Bzip2Of(text, "-1");
  for (int32_t step : {1, 7, 31, 65536}) {
    for (int32_t piece : {1, 7, 31, 100000}) {
      if (step == 1 && piece == 1) continue;  // slow and adds nothing over the others
      SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(piece));
      TTrickleStream src(step);
      src.WriteBuffer(packed.data(), static_cast<int32_t>(packed.size()));
      src.SetPosition(0);
      TBZDecompressionStream bz(&src);
      EXPECT_EQ(ReadAll(bz, piece), text);
    }
  }
}

TEST(AbBzip2, EmptyContentDecodesToNothing) {
  TBytesStream src(Bzip2Of(""));
  TBZDecompressionStream bz(&src);
  EXPECT_EQ(ReadAll(bz), "");
}

// bzip2 -d decodes every stream of a concatenation; the Part's single-stream reading lost all
// but the first.
TEST(AbBzip2, ConcatenatedStreamsDecodeToTheConcatenation) {
  std::string a = SampleText(5000, 1), b = SampleText(7000, 2);
  std::vector<uint8_t> both = Bzip2Of(a, "-9");
  std::vector<uint8_t> second = Bzip2Of(b, "-1");
  std::vector<uint8_t> empty = Bzip2Of("");
  both.insert(both.end(), empty.begin(), empty.end());
  both.insert(both.end(), second.begin(), second.end());
  for (int32_t step : {1, 3, 65536}) {
    SCOPED_TRACE(step);
    TTrickleStream src(step);
    src.WriteBuffer(both.data(), static_cast<int32_t>(both.size()));
    src.SetPosition(0);
    TBZDecompressionStream bz(&src);
    EXPECT_EQ(ReadAll(bz, 1000), a + b);
  }
}

TEST(AbBzip2, ManyBlockFileFromLbzip2) {
  TempDir dir;
  std::string text = SampleText(3000000, 9);
  WriteFileString(dir / "big", text);
  RunOk("lbzip2 -n 4 -k -1 " + Quote(dir / "big"));
  TBytesStream src(ReadFileBytes(dir / "big.bz2"));
  TBZDecompressionStream bz(&src);
  EXPECT_EQ(ReadAll(bz), text);
}

// pbzip2 writes one stream per block: with a compressed size beyond the input buffer, stream
// ends fall at every kind of place against the refills, also with a source that gives odd sizes.
TEST(AbBzip2, StreamPerBlockFileAcrossRefills) {
  TempDir dir;
  std::string text = SampleText(4000000, 11);
  WriteFileString(dir / "big", text);
  RunOk("pbzip2 -1 -p2 -k " + Quote(dir / "big"));
  std::vector<uint8_t> packed = ReadFileBytes(dir / "big.bz2");
  ASSERT_GT(packed.size(), static_cast<size_t>(TCustomBZip2Stream::BufferSize));
  for (int32_t step : {TCustomBZip2Stream::BufferSize, TCustomBZip2Stream::BufferSize - 3, 99991}) {
    SCOPED_TRACE(step);
    TTrickleStream src(step);
    src.WriteBuffer(packed.data(), static_cast<int32_t>(packed.size()));
    src.SetPosition(0);
    TBZDecompressionStream bz(&src);
    EXPECT_EQ(ReadAll(bz, 1 << 20), text);
  }
}

TEST(AbBzip2, TrailingBytesAfterTheLastStream) {
  std::string text = SampleText(4000, 3);
  struct Row {
    const char* Name;
    std::string Tail;
    bool Fails;
  } rows[] = {
      {"zero padding", std::string(100, '\0'), false},
      {"text", "garbage after the end", false},
      {"three bytes", "BZh", false},
      {"digit zero", "BZh0xxxxxxx", false},
      {"cut-off next stream", "BZh91AY&SY", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    std::vector<uint8_t> bytes = Bzip2Of(text);
    bytes.insert(bytes.end(), r.Tail.begin(), r.Tail.end());
    TBytesStream src(bytes);
    TBZDecompressionStream bz(&src);
    if (r.Fails)
      EXPECT_THROW(ReadAll(bz), EBZDecompressionError);
    else
      EXPECT_EQ(ReadAll(bz), text);
  }
}

TEST(AbBzip2, NotBzip2FailsWithMagicError) {
  TBytesStream src(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  TBZDecompressionStream bz(&src);
  char b[16];
  try {
    bz.Read(b, 16);
    FAIL() << "no error";
  } catch (const EBZDecompressionError& e) {
    EXPECT_EQ(e.Message, u"error -5");
  }
}

TEST(AbBzip2, EmptySourceReadsNothingThenReportsTheCut) {
  TMemoryStream src;
  TBZDecompressionStream bz(&src);
  char b[4];
  try {
    bz.Read(b, 4);
    FAIL() << "empty input taken as empty content";
  } catch (const EBZDecompressionError& e) {
    EXPECT_EQ(StatusOf(e), BZ2UnexpectedEof);
  }
}

TEST(AbBzip2, FlippedByteInDataFailsWithDataError) {
  std::vector<uint8_t> bytes = Bzip2Of(SampleText(20000, 4));
  bytes[bytes.size() / 2] ^= 0x10;
  TBytesStream src(bytes);
  TBZDecompressionStream bz(&src);
  try {
    ReadAll(bz);
    FAIL() << "corruption not noticed";
  } catch (const EBZDecompressionError& e) {
    EXPECT_EQ(StatusOf(e), BZ_DATA_ERROR);
  }
}

// A cut anywhere is reported once the bytes decoded before it were delivered; the Part's
// silent short count let a truncated file extract as if it were whole.
TEST(AbBzip2, EveryPrefixFailsAndNeverHangs) {
  std::string text = SampleText(3000, 5);
  std::vector<uint8_t> bytes = Bzip2Of(text);
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    TBytesStream src(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(len)));
    TBZDecompressionStream bz(&src);
    std::string got;
    bool failed = false;
    try {
      got = ReadAll(bz, 512);
    } catch (const EBZDecompressionError&) {
      failed = true;
    }
    ASSERT_TRUE(failed) << "prefix accepted";
  }
}

TEST(AbBzip2, SeekSkipsForwardRestartsAtZeroRefusesTheRest) {
  std::string text = SampleText(50000, 6);
  std::vector<uint8_t> packed = Bzip2Of(text);
  // The compressed data sits after a prefix: a restart goes back to where it started.
  std::vector<uint8_t> withPrefix(13, 0xEE);
  withPrefix.insert(withPrefix.end(), packed.begin(), packed.end());
  TBytesStream src(withPrefix);
  src.SetPosition(13);
  TBZDecompressionStream bz(&src);
  char buf[100];
  bz.ReadBuffer(buf, 100);
  EXPECT_EQ(bz.GetPosition(), 100);
  EXPECT_EQ(bz.Seek(150, soBeginning), 150);
  bz.ReadBuffer(buf, 10);
  EXPECT_EQ(std::string(buf, 10), text.substr(150, 10));
  EXPECT_EQ(bz.Seek(40, soCurrent), 200);
  for (auto [ofs, origin] : {std::pair<int64_t, TSeekOrigin>{50, soBeginning}, {-1, soCurrent},
                             {0, soEnd}, {200, soBeginning}}) {
    try {
      bz.Seek(ofs, origin);
      FAIL() << ofs << "/" << origin;
    } catch (const EBZDecompressionError& e) {
      EXPECT_EQ(e.Message, u"Invalid stream operation");
    }
  }
  EXPECT_THROW(bz.GetSize(), EBZDecompressionError);
  EXPECT_EQ(bz.Seek(0, soBeginning), 0);
  EXPECT_EQ(ReadAll(bz), text);
  // Skipping past the end is a read error of the stream contract.
  EXPECT_EQ(bz.Seek(0, soBeginning), 0);
  EXPECT_THROW(bz.Seek(60000, soBeginning), EReadError);
}

TEST(AbBzip2, WriteIsRefused) {
  TBytesStream src(Bzip2Of("x"));
  TBZDecompressionStream bz(&src);
  try {
    bz.Write("a", 1);
    FAIL();
  } catch (const EBZDecompressionError& e) {
    EXPECT_EQ(e.Message, u"Invalid stream operation");
  }
}

TEST(AbBzip2, SourceMovedBetweenReadsIsPutBack) {
  std::string text = SampleText(400000, 8);
  TBytesStream src(Bzip2Of(text, "-1"));
  TBZDecompressionStream bz(&src);
  std::string out;
  char buf[4096];
  int32_t n;
  while ((n = bz.Read(buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
    src.SetPosition(0);  // someone else uses the shared source
  }
  EXPECT_EQ(out, text);
}

TEST(AbBzip2, ProgressFiresPerLibraryCall) {
  std::string text = SampleText(100000, 10);
  std::vector<uint8_t> packed = Bzip2Of(text);
  TTrickleStream src(1000);
  src.WriteBuffer(packed.data(), static_cast<int32_t>(packed.size()));
  src.SetPosition(0);
  TBZDecompressionStream bz(&src);
  int calls = 0;
  bz.SetOnProgress([&](TCustomBZip2Stream* Sender) {
    EXPECT_EQ(Sender, &bz);
    ++calls;
  });
  std::string out(text.size(), '\0');
  bz.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
  // One library call per 1000-byte refill at least, all inside the one Read.
  EXPECT_GE(calls, static_cast<int>(packed.size() / 1000));
  EXPECT_EQ(out, text);
}

TEST(AbBzip2, InternalErrorHookRaisesInsteadOfExiting) {
  // The library's own calls bind to the first definition in the global scope: ours, when the
  // program exports it, instead of the library's print-and-exit.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "BZ2_bz__AssertH__fail"), reinterpret_cast<void*>(&BZ2_bz__AssertH__fail));
  try {
    BZ2_bz__AssertH__fail(1007);
    FAIL();
  } catch (const EBZip2Error& e) {
    EXPECT_EQ(e.Message, u"Compression Error 1007");
  }
}

}  // namespace
