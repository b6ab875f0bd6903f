// WavPack (ZIP method 97): WAV files generated here and compressed by the wavpack tool with
// several modes decode to the original WAV bytes, RIFF header included, directly and from a
// method-97 ZIP entry; 8-bit audio comes out unsigned; a damaged header gives the library's
// reason behind the documented prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AbUnzPrc.h"
#include "AbWavPack.h"
#include "AbZipTestBuilder.h"
#include "AbZipTyp.h"
#include "Classes.h"
#include "TestSupport.h"

using testsupport::Quote;
using testsupport::RunOk;
using testsupport::TempDir;

namespace {

/// A PCM WAV file with a tone plus noise, so that every bit of the samples matters.
std::string MakeWav(int Channels, int Bits, int Frames, uint32_t Seed) {
  const int bytes = Bits / 8;
  std::string pcm;
  uint32_t r = Seed;
  for (int i = 0; i < Frames; i++) {
    for (int c = 0; c < Channels; c++) {
      r = r * 1103515245u + 12345u;
      const double amp = (1 << (Bits - 2)) * std::sin(i * (0.01 + 0.003 * c));
      int32_t v = static_cast<int32_t>(amp) + static_cast<int32_t>((r >> 16) % 64) - 32;
      if (Bits == 8) v = (v >> 0) + 128;  // 8-bit WAV data is unsigned
      for (int b = 0; b < bytes; b++) pcm.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
    }
  }
  std::string h;
  auto put16 = [&](uint32_t v) { zipbuild::Put16(h, v); };
  auto put32 = [&](uint32_t v) { zipbuild::Put32(h, v); };
  h += "RIFF";
  put32(static_cast<uint32_t>(36 + pcm.size()));
  h += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(static_cast<uint32_t>(Channels));
  put32(44100);
  put32(static_cast<uint32_t>(44100 * Channels * bytes));
  put16(static_cast<uint32_t>(Channels * bytes));
  put16(static_cast<uint32_t>(Bits));
  h += "data";
  put32(static_cast<uint32_t>(pcm.size()));
  return h + pcm;
}

std::unique_ptr<TMemoryStream> MemOf(const std::string& Bytes) {
  auto m = std::make_unique<TMemoryStream>();
  if (!Bytes.empty()) m->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  m->SetPosition(0);
  return m;
}

std::string Expand(const std::string& Wv) {
  auto src = MemOf(Wv);
  TMemoryStream dst;
  ExpandWavPackData(src.get(), &dst);
  return std::string(dst.Data().begin(), dst.Data().end());
}

/// Compresses Wav with the wavpack tool and the given options; returns the .wv bytes.
std::string WavPack(const TempDir& T, const std::string& Wav, const std::string& Options) {
  testsupport::WriteFileString(T / "in.wav", Wav);
  RunOk("rm -f out.wv && wavpack -q -y " + Options + " in.wav -o out.wv", T.Path());
  return testsupport::ReadFileString(T / "out.wv");
}

struct Case {
  const char* Name;
  int Channels, Bits, Frames;
};
const Case Cases[] = {
    {"16-bit stereo", 2, 16, 30000},
    {"8-bit mono", 1, 8, 20000},
    {"24-bit mono", 1, 24, 25000},
};

}  // namespace

TEST(WavPackTool, DecodesToTheOriginalWav) {
  TempDir t;
  for (const Case& c : Cases) {
    for (const char* options : {"", "-hh -x", "-f"}) {
      SCOPED_TRACE(std::string(c.Name) + " [" + options + "]");
      const std::string wav = MakeWav(c.Channels, c.Bits, c.Frames, 7);
      const std::string wv = WavPack(t, wav, options);
      EXPECT_TRUE(Expand(wv) == wav);
    }
  }
}

// Silence in 8-bit audio is the sample value 0, stored as the unsigned byte 128.
TEST(WavPackTool, EightBitSilenceIsByte128) {
  TempDir t;
  std::string wav = MakeWav(1, 8, 4000, 1);
  for (size_t i = 44; i < wav.size(); i++) wav[i] = static_cast<char>(128);
  const std::string out = Expand(WavPack(t, wav, ""));
  ASSERT_EQ(out.size(), wav.size());
  EXPECT_EQ(out.find_first_not_of(static_cast<char>(128), 44), std::string::npos);
}

TEST(WavPackAdapter, DamagedHeaderNamesTheLibrarysReason) {
  TempDir t;
  std::string wv = WavPack(t, MakeWav(2, 16, 2000, 3), "");
  for (std::string bad : {std::string("not a wavpack stream at all"), std::string(), wv.substr(0, 20),
                          "wvpk" + std::string(60, '\xFF')}) {
    try {
      Expand(bad);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(UnicodeToUTF8(e.Message).rfind("WavPack decompression failed: ", 0), 0u) << UnicodeToUTF8(e.Message);
      EXPECT_GT(e.Message.size(), 30u);
    }
  }
}

// A cut stream gives fewer bytes (or the open failure), never a hang or junk past the cut.
TEST(WavPackAdapter, CutStreamEndsEarly) {
  TempDir t;
  const std::string wav = MakeWav(2, 16, 40000, 5);
  const std::string wv = WavPack(t, wav, "");
  for (size_t keep : {wv.size() / 3, wv.size() / 2, wv.size() - 10}) {
    SCOPED_TRACE(keep);
    try {
      const std::string out = Expand(wv.substr(0, keep));
      EXPECT_LT(out.size(), wav.size());
    } catch (const Exception&) {
    }
  }
}

// Method-97 entries written by a small ZIP writer (CRC and size of the WAV file) extract to the
// WAV files through the ZIP extraction.
TEST(WavPackZip, ExtractsMethod97Entries) {
  TempDir t;
  std::vector<zipbuild::Entry> entries;
  std::vector<std::string> wavs;
  for (const Case& c : Cases) {
    const std::string wav = MakeWav(c.Channels, c.Bits, c.Frames, 11);
    zipbuild::Entry e;
    e.Name = std::string(c.Name) + ".wav";
    e.Data = WavPack(t, wav, "-hh");
    e.Method = 97;
    e.HaveCrc = true;
    e.Crc = zipbuild::CrcOf(wav);
    e.UncompressedOverride = static_cast<int64_t>(wav.size());
    entries.push_back(e);
    wavs.push_back(wav);
  }
  const std::string zip = zipbuild::Build(entries);
  auto stream = MemOf(zip);
  TAbZipArchive a(stream.get(), u"mem.zip");
  AbInstallZipExtractionHelpers(a);
  a.Load();
  for (size_t i = 0; i < wavs.size(); i++) {
    SCOPED_TRACE(entries[i].Name);
    TMemoryStream out;
    ExtractEntryToStream(&a, a.GetZipItem(static_cast<int>(i)), &out);
    EXPECT_TRUE(std::string(out.Data().begin(), out.Data().end()) == wavs[i]);
  }
}
