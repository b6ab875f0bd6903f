// Traditional ZIP decryption: key schedule, header check, and decrypting streams over data that
// real tools encrypted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AbDfCryS.h"
#include "AbUnzOutStm.h"
#include "AbUtils.h"
#include "Classes.h"
#include "TestSupport.h"

namespace {

/// The cipher run forwards, as a writer does (APPNOTE 6.1.5).
std::string Encrypt(const std::string& Plain, const std::string& Password, uint8_t Check) {
  TAbZipDecryptEngine keys;  // only for its initial key schedule
  keys.InitKeys(Password);
  std::array<uint32_t, 3> k = keys.GetState();
  // Each step feeds on the one before: k[1] takes the low byte of the new k[0], and k[2] the top
  // byte of the new k[1], so the three lines can't be reordered.
  auto update = [&](uint8_t p) {
    k[0] = UpdateCrc32Byte(p, k[0]);
    k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
    k[2] = UpdateCrc32Byte(static_cast<uint8_t>(k[1] >> 24), k[2]);
  };
  // Eleven filler bytes and the check byte make the 12-byte header. It is encrypted ahead of the
  // text in one run, so the text's keystream depends on the header having gone through the keys.
  std::string header = "abcdefghijk";
  header.push_back(static_cast<char>(Check));
  std::string out;
  for (char c : header + Plain) {
    // The keystream byte comes from k[2] as it stands before this byte is mixed in, and the keys
    // are then updated with the plain byte, not the encrypted one.
    const uint32_t t = (k[2] & 0xFFFF) | 2;
    const uint8_t p = static_cast<uint8_t>(c);
    out.push_back(static_cast<char>(p ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8)));
    update(p);
  }
  return out;
}

std::unique_ptr<TMemoryStream> MemOf(const std::string& Bytes) {
  auto m = std::make_unique<TMemoryStream>();
  m->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  m->SetPosition(0);
  return m;
}

}  // namespace

TEST(AbZipDecryptEngine, KeySchedule) {
  TAbZipDecryptEngine e;
  e.InitKeys("");
  // An empty password mixes nothing in, which leaves the three starting constants visible.
  EXPECT_EQ(e.GetState(), (std::array<uint32_t, 3>{0x12345678u, 0x23456789u, 0x34567890u}));
  e.InitKeys("pw");
  EXPECT_NE(e.GetState()[0], 0x12345678u);
  EXPECT_FALSE(e.GetReady());
  uint8_t b = 0;
  EXPECT_THROW(e.Decode(b), Exception);
  TAbZipEncryptHeader h{};
  EXPECT_THROW(e.VerifyHeader(h, "", 0), Exception);
}

TEST(AbZipDecryptEngine, BufferAndByteDecodingAgree) {
  const std::string plain = testsupport::SampleText(5000);
  const std::string enc = Encrypt(plain, "secret", 0xAB);
  TAbZipEncryptHeader h;
  std::copy(enc.begin(), enc.begin() + 12, h.begin());
  TAbZipDecryptEngine whole, bytes;
  // The check value sits in the top byte: 0xAB000000 gives 0xAB, the last header byte that Encrypt
  // wrote.
  ASSERT_TRUE(whole.VerifyHeader(h, "secret", static_cast<int32_t>(0xAB000000)));
  ASSERT_TRUE(bytes.VerifyHeader(h, "secret", static_cast<int32_t>(0xAB123456)));  // high byte only
  EXPECT_FALSE(TAbZipDecryptEngine().VerifyHeader(h, "secret", 0x12000000));
  std::string buf = enc.substr(12);
  // VerifyHeader has already run the keys over the 12 header bytes, so decoding must go on from
  // byte 12.
  whole.DecodeBuffer(buf.data(), static_cast<int32_t>(buf.size()));
  std::string one;
  for (char c : enc.substr(12)) one.push_back(static_cast<char>(bytes.Decode(static_cast<uint8_t>(c))));
  EXPECT_EQ(buf, plain);
  EXPECT_EQ(one, plain);
  EXPECT_EQ(whole.GetState(), bytes.GetState());
  EXPECT_EQ(h[0], static_cast<uint8_t>(enc[0])) << "the header given is not changed";
}

TEST(AbDfDecryptStream, WrongPasswordRewindsSoTheNextAttemptWorks) {
  const std::string plain = "The quick brown fox";
  auto base = MemOf("junk" + Encrypt(plain, "right", 0x5C));
  base->SetPosition(4);
  // The subset begins at the base's current position, 4, so its own position 0 lies just past
  // "junk". It spans 19 + 12 = 31 bytes.
  TAbUnzipSubsetStream sub(base.get(), static_cast<int64_t>(plain.size()) + 12);
  {
    TAbDfDecryptStream wrong(&sub, 0x5C000000, "wrong");
    EXPECT_FALSE(wrong.IsValid());
    EXPECT_EQ(sub.GetPosition(), 0);
    char c;
    EXPECT_THROW(wrong.Read(&c, 1), Exception) << "no reading before the header check passed";
  }
  TAbDfDecryptStream right(&sub, 0x5C000000, "right");
  ASSERT_TRUE(right.IsValid());
  std::string got(plain.size(), '\0');
  right.ReadBuffer(got.data(), static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, plain);
  EXPECT_EQ(right.Read(got.data(), 1), 0);
  EXPECT_THROW(right.Write("x", 1), Exception);

  auto tiny = MemOf("short");
  // Construction reads nothing that can fail here; the 5-byte source runs short of the 12-byte
  // header only in IsValid, which throws instead of returning false.
  TAbDfDecryptStream cut(tiny.get(), 0, "pw");
  EXPECT_THROW(cut.IsValid(), EReadError);
}

TEST(AbDfDecryptStream, OwnsTheSourceWhenHandedOver) {
  auto base = MemOf(Encrypt("abc", "k", 0x11));
  // 15 is the 12-byte header plus the 3 bytes of "abc".
  auto sub = std::make_unique<TAbUnzipSubsetStream>(base.get(), 15);
  TAbDfDecryptStream s(sub.get(), 0x11000000, "k");
  EXPECT_FALSE(s.GetOwnsStream());
  s.SetOwnsStream(std::move(sub));
  EXPECT_TRUE(s.GetOwnsStream());
  ASSERT_TRUE(s.IsValid());
  char got[3];
  s.ReadBuffer(got, 3);
  EXPECT_EQ(std::string(got, 3), "abc");
}
