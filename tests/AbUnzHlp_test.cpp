// Shrink, reduce and implode decoding: the corpus's legacy entries, streams from small encoders
// below (whose shrink and implode output 7-Zip also checks), hand-built bit streams for the
// format's corner cases, and damaged input.
#include "AbUnzHlp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "AbExcept.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace testsupport;

constexpr auto Dict4K = static_cast<TAbZipDictionarySize>(1);
constexpr auto Dict8K = static_cast<TAbZipDictionarySize>(2);

uint32_t Crc(const Bytes& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

// Least-significant-bit-first writer, as all three methods pack their codes.
class BitWriter {
public:
  void Put(uint32_t Value, int Bits) {
    for (int i = 0; i < Bits; ++i) {
      if (FUsed == 0) FOut.push_back(0);
      if ((Value >> i) & 1) FOut.back() = static_cast<uint8_t>(FOut.back() | (1u << FUsed));
      FUsed = (FUsed + 1) & 7;
    }
  }
  Bytes Take() { return std::move(FOut); }

private:
  Bytes FOut;
  int FUsed = 0;
};

// Hands out at most Step bytes per Read, to show that input chunking does not matter.
class PieceStream : public TStream {
public:
  PieceStream(const Bytes& Data, int32_t Step) : FData(Data), FStep(Step) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    int32_t n = std::min({Count, FStep, static_cast<int32_t>(FData.size() - FPos)});
    if (n <= 0) return 0;
    std::memcpy(Buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += static_cast<size_t>(n);
    return n;
  }
  int32_t Write(const void*, int32_t) override { throw Exception(U("read only")); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent && Offset == 0) return static_cast<int64_t>(FPos);
    throw Exception(U("no seeking"));
  }

private:
  const Bytes& FData;
  int32_t FStep;
  size_t FPos = 0;
};

struct Params {
  uint8_t Method;
  int32_t Size;
  TAbZipDictionarySize Dict = Dict8K;
  uint8_t Trees = 2;
};

Bytes Decode(const Bytes& In, const Params& P, int32_t Step = INT32_MAX) {
  PieceStream src(In, Step);
  TMemoryStream out;
  TAbUnzipHelper helper(&src, &out);
  helper.SetCompressionMethod(P.Method);
  helper.SetUnCompressedSize(P.Size);
  helper.SetDictionarySize(P.Dict);
  helper.SetShannonFanoTreeCount(P.Trees);
  helper.Execute();
  return out.Data();
}

// ---------------------------------------------------------------------------------------------
// Test data

Bytes TextData(size_t Size, uint32_t Seed) {
  std::string s = SampleText(Size, Seed);
  return Bytes(s.begin(), s.end());
}

// Text with long runs and a stretch of noise, so that every length and distance class occurs.
Bytes MixedData(size_t Size, uint32_t Seed) {
  Bytes out = TextData(Size / 2, Seed);
  out.insert(out.end(), 700, 'x');
  Bytes noise = RandomBytes(Size / 8, Seed + 1);
  out.insert(out.end(), noise.begin(), noise.end());
  for (size_t i = 0; out.size() < Size; ++i) out.push_back(static_cast<uint8_t>(out[i % 5000] ^ (i % 97 == 0)));
  out.resize(Size);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Shrink encoder: LZW over 9..13-bit codes, widening with (256, 1) when a code needs it and
// clearing leaves with (256, 2) when the table fills or after every ClearEvery new codes. It keeps
// the decoder's table beside its dictionary so both assign codes alike.

Bytes Shrink(const Bytes& Data, uint32_t ClearEvery = 0) {
  BitWriter bw;
  if (Data.empty()) return bw.Take();
  constexpr uint32_t MaxCode = 8192;
  std::vector<int32_t> prefix(MaxCode + 1, -1);
  std::vector<uint8_t> suffix(MaxCode + 1, 0);
  for (uint32_t c = 0; c < 256; ++c) prefix[c] = 0;
  std::unordered_map<uint32_t, uint32_t> dict;
  auto key = [](uint32_t w, uint32_t c) { return w << 8 | c; };
  int bits = 9;
  uint32_t nextFree = 257;
  uint32_t added = 0;
  bool wantClear = false;
  auto emit = [&](uint32_t code) {
    while (code >= (1u << bits)) {
      bw.Put(256, bits);
      bw.Put(1, bits);
      ++bits;
    }
    bw.Put(code, bits);
  };
  auto partialClear = [&] {
    bw.Put(256, bits);
    bw.Put(2, bits);
    std::vector<bool> hasChild(MaxCode + 1, false);
    for (uint32_t k = 257; k < nextFree; ++k)
      if (prefix[k] >= 257) hasChild[static_cast<size_t>(prefix[k])] = true;
    for (uint32_t k = 257; k < nextFree; ++k)
      if (!hasChild[k] && prefix[k] != -1) {
        dict.erase(key(static_cast<uint32_t>(prefix[k]), suffix[k]));
        prefix[k] = -1;
      }
    nextFree = 257;
    while (nextFree < MaxCode && prefix[nextFree] != -1) ++nextFree;
  };

  uint32_t w = Data[0];
  for (size_t i = 1; i < Data.size(); ++i) {
    uint32_t c = Data[i];
    // A clear follows the next code at once (Info-ZIP rejects a code sent while the table is
    // full), and that code is a single byte, which a clear never frees: the decoder's first
    // new code after the clear is built on it.
    if (!wantClear) {
      auto it = dict.find(key(w, c));
      if (it != dict.end()) {
        w = it->second;
        continue;
      }
    }
    emit(w);
    if (wantClear) {
      partialClear();
      wantClear = false;
    }
    if (nextFree < MaxCode) {
      prefix[nextFree] = static_cast<int32_t>(w);
      suffix[nextFree] = static_cast<uint8_t>(c);
      dict[key(w, c)] = nextFree;
      do ++nextFree;
      while (nextFree < MaxCode && prefix[nextFree] != -1);
      ++added;
      if (nextFree == MaxCode || (ClearEvery != 0 && added % ClearEvery == 0)) wantClear = true;
    }
    w = c;
  }
  emit(w);
  return bw.Take();
}

// ---------------------------------------------------------------------------------------------
// LZ tokens shared by the reduce and implode encoders. Back counts from the end of the output
// (1 = the last byte); a Back reaching before the first byte copies zeros.

struct Token {
  bool Literal;
  uint8_t Byte;
  uint32_t Back;
  uint32_t Len;
};

Token Lit(uint8_t b) { return {true, b, 0, 0}; }
Token Match(uint32_t Back, uint32_t Len) { return {false, 0, Back, Len}; }

Bytes Expand(const std::vector<Token>& Tokens) {
  Bytes out;
  for (const Token& t : Tokens) {
    if (t.Literal) {
      out.push_back(t.Byte);
      continue;
    }
    for (uint32_t i = 0; i < t.Len; ++i) {
      int64_t p = static_cast<int64_t>(out.size()) - t.Back;
      out.push_back(p < 0 ? 0 : out[static_cast<size_t>(p)]);
    }
  }
  return out;
}

// Greedy parse with hash chains. Accept filters matches the format cannot express.
template <typename AcceptFn>
std::vector<Token> Parse(const Bytes& Data, uint32_t MaxBack, uint32_t MinLen, uint32_t MaxLen, AcceptFn Accept) {
  std::vector<Token> tokens;
  std::unordered_map<uint32_t, std::vector<size_t>> chains;
  auto hash = [&](size_t i) { return uint32_t{Data[i]} << 16 | uint32_t{Data[i + 1]} << 8 | Data[i + 2]; };
  size_t i = 0;
  auto remember = [&](size_t at) {
    if (at + 2 < Data.size()) chains[hash(at)].push_back(at);
  };
  while (i < Data.size()) {
    uint32_t bestLen = 0, bestBack = 0;
    if (i + 2 < Data.size()) {
      auto it = chains.find(hash(i));
      if (it != chains.end()) {
        const auto& cands = it->second;
        int tries = 0;
        for (auto c = cands.rbegin(); c != cands.rend() && tries < 48; ++c, ++tries) {
          uint32_t back = static_cast<uint32_t>(i - *c);
          if (back > MaxBack) break;
          uint32_t len = 0;
          while (len < MaxLen && i + len < Data.size() && Data[*c + len] == Data[i + len]) ++len;
          if (len > bestLen && Accept(back, len)) {
            bestLen = len;
            bestBack = back;
          }
        }
      }
    }
    if (bestLen >= MinLen) {
      tokens.push_back(Match(bestBack, bestLen));
      for (uint32_t k = 0; k < bestLen; ++k) remember(i + k);
      i += bestLen;
    } else {
      tokens.push_back(Lit(Data[i]));
      remember(i);
      ++i;
    }
  }
  return tokens;
}

// ---------------------------------------------------------------------------------------------
// Reduce encoder. Stage 2 turns tokens into bytes with escape 144; stage 1 codes each byte
// through the follower set of the byte before it (up to SetSize most frequent followers).

constexpr uint8_t DLE = 144;

Bytes ReduceBytes(const std::vector<Token>& Tokens, int Factor) {
  const uint32_t mask = 0xFFu >> Factor;
  Bytes out;
  for (const Token& t : Tokens) {
    if (t.Literal) {
      out.push_back(t.Byte);
      if (t.Byte == DLE) out.push_back(0);
      continue;
    }
    uint32_t d = t.Back - 1, lm = t.Len - 3;
    uint32_t high = (d >> 8) << (8 - Factor);
    out.push_back(DLE);
    if (lm < mask) {
      out.push_back(static_cast<uint8_t>(high | lm));
    } else {
      out.push_back(static_cast<uint8_t>(high | mask));
      out.push_back(static_cast<uint8_t>(lm - mask));
    }
    out.push_back(static_cast<uint8_t>(d & 0xFF));
  }
  return out;
}

Bytes Reduce(const std::vector<Token>& Tokens, int Factor, uint32_t SetSize) {
  Bytes stage2 = ReduceBytes(Tokens, Factor);
  std::vector<std::vector<uint8_t>> sets(256);
  if (SetSize > 0) {
    std::vector<std::map<uint8_t, uint32_t>> freq(256);
    uint8_t last = 0;
    for (uint8_t c : stage2) {
      ++freq[last][c];
      last = c;
    }
    for (int j = 0; j < 256; ++j) {
      std::vector<std::pair<uint32_t, uint8_t>> f;
      for (auto [c, n] : freq[static_cast<size_t>(j)]) f.push_back({n, c});
      std::sort(f.begin(), f.end(), [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
      for (size_t k = 0; k < f.size() && k < SetSize; ++k) sets[static_cast<size_t>(j)].push_back(f[k].second);
    }
  }
  BitWriter bw;
  for (int j = 255; j >= 0; --j) {
    bw.Put(static_cast<uint32_t>(sets[static_cast<size_t>(j)].size()), 6);
    for (uint8_t b : sets[static_cast<size_t>(j)]) bw.Put(b, 8);
  }
  uint8_t last = 0;
  for (uint8_t c : stage2) {
    const auto& set = sets[last];
    if (set.empty()) {
      bw.Put(c, 8);
    } else {
      auto it = std::find(set.begin(), set.end(), c);
      if (it == set.end()) {
        bw.Put(1, 1);
        bw.Put(c, 8);
      } else {
        int bits = 1;
        while ((1u << bits) < set.size()) ++bits;
        bw.Put(0, 1);
        bw.Put(static_cast<uint32_t>(it - set.begin()), bits);
      }
    }
    last = c;
  }
  return bw.Take();
}

std::vector<Token> ParseForReduce(const Bytes& Data, int Factor) {
  const uint32_t mask = 0xFFu >> Factor;
  return Parse(Data, 256u << Factor, 3, mask + 258, [&](uint32_t back, uint32_t len) {
    // (distance high bits 0, length 3) would be the escape's literal-144 form.
    return len >= 3 && !((back - 1) < 256 && len == 3);
  });
}

// ---------------------------------------------------------------------------------------------
// Implode encoder: Shannon-Fano trees from length-limited Huffman lengths, codes assigned as
// APPNOTE gives them, tree descriptions as (repeat, length) runs.

std::vector<int> CodeLengths(std::vector<uint64_t> Freq) {
  const size_t n = Freq.size();
  for (;;) {
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
    std::vector<int> parent(2 * n, -1);
    for (size_t i = 0; i < n; ++i) q.push({Freq[i] + 1, static_cast<int>(i)});
    int next = static_cast<int>(n);
    while (q.size() > 1) {
      auto a = q.top();
      q.pop();
      auto b = q.top();
      q.pop();
      parent[static_cast<size_t>(a.second)] = parent[static_cast<size_t>(b.second)] = next;
      q.push({a.first + b.first, next++});
    }
    std::vector<int> len(n);
    int maxLen = 0;
    for (size_t i = 0; i < n; ++i) {
      int d = 0;
      for (int p = parent[i]; p != -1; p = parent[static_cast<size_t>(p)]) ++d;
      len[i] = d;
      maxLen = std::max(maxLen, d);
    }
    if (maxLen <= 16) return len;
    for (auto& f : Freq) f /= 2;
  }
}

struct SFCode {
  std::vector<int> Len;
  std::vector<uint32_t> Bits;  // reversed code, to be written least significant bit first
};

SFCode MakeSF(const std::vector<int>& Len) {
  const int n = static_cast<int>(Len.size());
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Len[static_cast<size_t>(a)] < Len[static_cast<size_t>(b)]; });
  SFCode sf{Len, std::vector<uint32_t>(static_cast<size_t>(n))};
  uint32_t code = 0, step = 0;
  int lastLen = 0;
  for (int i = n - 1; i >= 0; --i) {
    code = (code + step) & 0xFFFF;
    int sym = order[static_cast<size_t>(i)], l = Len[static_cast<size_t>(sym)];
    uint32_t rev = 0;
    for (int b = 0; b < 16; ++b)
      if (code & (1u << b)) rev |= 1u << (15 - b);
    sf.Bits[static_cast<size_t>(sym)] = rev;
    if (l != lastLen) {
      lastLen = l;
      step = 1u << (16 - l);
    }
  }
  return sf;
}

void PutTree(BitWriter& bw, const std::vector<int>& Len) {
  std::vector<uint8_t> runs;
  for (size_t i = 0; i < Len.size();) {
    size_t j = i;
    while (j < Len.size() && j - i < 16 && Len[j] == Len[i]) ++j;
    runs.push_back(static_cast<uint8_t>((j - i - 1) << 4 | static_cast<size_t>(Len[i] - 1)));
    i = j;
  }
  bw.Put(static_cast<uint32_t>(runs.size() - 1), 8);
  for (uint8_t r : runs) bw.Put(r, 8);
}

Bytes Implode(const std::vector<Token>& Tokens, bool EightK, bool ThreeTrees) {
  const int lowBits = EightK ? 7 : 6;
  const uint32_t minLen = ThreeTrees ? 3 : 2;
  std::vector<uint64_t> litF(256), lenF(64), distF(64);
  for (const Token& t : Tokens) {
    if (t.Literal) {
      ++litF[t.Byte];
    } else {
      ++lenF[std::min<uint32_t>(t.Len - minLen, 63)];
      ++distF[(t.Back - 1) >> lowBits];
    }
  }
  SFCode lit = MakeSF(CodeLengths(litF)), len = MakeSF(CodeLengths(lenF)), dist = MakeSF(CodeLengths(distF));
  BitWriter bw;
  if (ThreeTrees) PutTree(bw, lit.Len);
  PutTree(bw, len.Len);
  PutTree(bw, dist.Len);
  auto put = [&](const SFCode& sf, uint32_t sym) { bw.Put(sf.Bits[sym], sf.Len[sym]); };
  for (const Token& t : Tokens) {
    if (t.Literal) {
      bw.Put(1, 1);
      if (ThreeTrees)
        put(lit, t.Byte);
      else
        bw.Put(t.Byte, 8);
      continue;
    }
    uint32_t d = t.Back - 1, l = t.Len - minLen;
    bw.Put(0, 1);
    bw.Put(d & ((1u << lowBits) - 1), lowBits);
    put(dist, d >> lowBits);
    if (l >= 63) {
      put(len, 63);
      bw.Put(l - 63, 8);
    } else {
      put(len, l);
    }
  }
  return bw.Take();
}

std::vector<Token> ParseForImplode(const Bytes& Data, bool EightK, bool ThreeTrees) {
  uint32_t minLen = ThreeTrees ? 3 : 2;
  return Parse(Data, EightK ? 8192 : 4096, minLen, minLen + 63 + 255, [](uint32_t, uint32_t) { return true; });
}


// ---------------------------------------------------------------------------------------------
// The reference algorithms, transcribed step by step (a byte at a time bit reader over a 4096
// byte buffer, one-bit-at-a-time Shannon-Fano search, read-back from the whole output). Table
// accesses are checked, so damaged input that would leave a table throws std::out_of_range.
// The decoder under test must produce the same bytes whenever both finish.

class Reference {
public:
  Reference(const Bytes& In, const Params& P, int32_t Step) : FIn(In, Step), FP(P) {}

  Bytes Run() {
    switch (FP.Method) {
      case 1:
        Unshrink();
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        Unreduce();
        break;
      case 6:
        Explode();
        break;
    }
    return FOut;
  }

private:
  void NextByte() {
    if (FInPos > FInCnt) {
      FInCnt = FIn.Read(FBuf.data(), 4096);
      FEof = FInCnt == 0;
      FCur = FBuf[0];
      FInPos = 2;
    } else {
      FCur = FBuf.at(static_cast<size_t>(FInPos - 1));
      ++FInPos;
    }
    FLeft = 8;
  }
  uint32_t ReadBits(int n) {
    if (FLeft == 0) NextByte();
    if (n < FLeft) {
      uint32_t r = FCur & ((1u << n) - 1);
      FCur = static_cast<uint8_t>(FCur >> n);
      FLeft -= n;
      return r;
    }
    if (n == FLeft) {
      uint32_t r = FCur;
      FCur = 0;
      FLeft = 0;
      return r;
    }
    uint32_t low = FCur;
    int have = FLeft;
    NextByte();
    return low | ReadBits(n - have) << have;
  }
  int64_t Count() const { return static_cast<int64_t>(FOut.size()); }
  uint8_t At(int64_t p) const { return p < 0 ? 0 : FOut.at(static_cast<size_t>(p)); }

  void Unshrink() {
    std::vector<int16_t> prefix(8193, -1);
    std::vector<uint8_t> suffix(8193, 0), stack(8193);
    for (int c = 0; c < 256; ++c) {
      prefix[static_cast<size_t>(c)] = 0;
      suffix[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    }
    int s = 9;
    uint32_t code = ReadBits(9);
    if (FEof) return;
    FOut.push_back(static_cast<uint8_t>(code));
    uint8_t C = static_cast<uint8_t>(code);
    uint32_t old = code, F = 257;
    // Ours also stops at the entry's size (the reference reads on to the end of the input).
    while (!FEof && (FP.Size < 0 || Count() < FP.Size)) {
      if (s > 31) throw std::out_of_range("code size");
      code = ReadBits(s);
      while (code == 256 && !FEof) {
        uint32_t sub = ReadBits(s);
        if (sub == 1) {
          ++s;
          if (s > 31) throw std::out_of_range("code size");
        } else if (sub == 2) {
          for (uint32_t k = 257; k < F; ++k) prefix.at(k) = static_cast<int16_t>(static_cast<uint16_t>(prefix.at(k)) | 0x8000);
          for (uint32_t k = 257; k < F; ++k) {
            uint32_t t = static_cast<uint16_t>(prefix.at(k)) & 0x7FFF;
            if (t >= 257) prefix.at(t) = static_cast<int16_t>(static_cast<uint16_t>(prefix.at(t)) & 0x7FFF);
          }
          for (uint32_t k = 257; k < F; ++k)
            if (static_cast<uint16_t>(prefix.at(k)) & 0x8000) prefix.at(k) = -1;
          F = 257;
          while (F < 8192 && prefix[F] != -1) ++F;
        }
        code = ReadBits(s);
      }
      if (FEof) return;
      size_t sp = 0;
      uint32_t g = code;
      if (prefix.at(code) == -1) {
        stack.at(sp++) = C;
        g = old;
      }
      while (g >= 257) {
        if (prefix.at(g) == -1) {
          stack.at(sp++) = C;
          g = old;
        } else {
          stack.at(sp++) = suffix.at(g);
          g = static_cast<uint16_t>(prefix.at(g));
        }
      }
      C = suffix.at(g);
      FOut.push_back(C);
      while (sp > 0) FOut.push_back(stack[--sp]);
      if (F < 8192) {
        prefix[F] = static_cast<int16_t>(old);
        suffix[F] = C;
        do ++F;
        while (F < 8192 && prefix[F] != -1);
      }
      old = code;
    }
  }

  void Unreduce() {
    int f = FP.Method - 1;
    uint32_t mask = 0xFFu >> f;
    std::vector<std::array<uint8_t, 32>> sets(256);
    std::vector<uint32_t> counts(256);
    for (int j = 255; j >= 0; --j) {
      counts[static_cast<size_t>(j)] = ReadBits(6);
      for (uint32_t i = 0; i < counts[static_cast<size_t>(j)]; ++i) sets[static_cast<size_t>(j)].at(i) = static_cast<uint8_t>(ReadBits(8));
    }
    uint32_t last = 0, V = 0, Len = 0;
    int state = 0;
    while (!FEof && Count() < FP.Size) {
      uint32_t C;
      uint32_t n = counts[last];
      if (n == 0) {
        C = ReadBits(8);
      } else if (ReadBits(1) == 1) {
        C = ReadBits(8);
      } else {
        int B = 1;
        while ((1u << B) < n) ++B;
        C = sets[last].at(ReadBits(B));
      }
      last = C;
      if (FEof) return;
      if (state == 0) {
        if (C == 144)
          state = 1;
        else
          FOut.push_back(static_cast<uint8_t>(C));
      } else if (state == 1) {
        if (C == 0) {
          FOut.push_back(144);
          state = 0;
        } else {
          V = C;
          Len = V & mask;
          state = Len == mask ? 2 : 3;
        }
      } else if (state == 2) {
        Len += C;
        state = 3;
      } else {
        uint32_t distance = (V >> (8 - f)) * 256 + C + 1;
        int64_t p = Count() - distance;
        for (uint32_t i = 0; i < Len + 3; ++i) FOut.push_back(At(p++));
        state = 0;
      }
    }
  }

  struct Entry {
    uint16_t Code;
    uint8_t Value;
    uint8_t Bits;
  };
  std::vector<Entry> Tree(int n) {
    std::vector<Entry> t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = {0, static_cast<uint8_t>(i), 0};
    uint32_t k = ReadBits(8) + 1;
    size_t next = 0;
    for (uint32_t r = 0; r < k; ++r) {
      uint32_t b = ReadBits(8);
      for (uint32_t i = 0; i < (b >> 4) + 1; ++i) t.at(next++).Bits = static_cast<uint8_t>((b & 15) + 1);
    }
    std::stable_sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.Bits < b.Bits; });
    uint16_t code = 0;
    uint32_t step = 0;
    int lastLen = 0;
    for (int i = n - 1; i >= 0; --i) {
      code = static_cast<uint16_t>(code + step);
      t[static_cast<size_t>(i)].Code = code;
      if (t[static_cast<size_t>(i)].Bits != lastLen) {
        lastLen = t[static_cast<size_t>(i)].Bits;
        step = 1u << (16 - lastLen);
      }
    }
    for (Entry& e : t) {
      uint16_t r = 0;
      for (int b = 0; b < 16; ++b)
        if (e.Code & (1u << b)) r = static_cast<uint16_t>(r | (1u << (15 - b)));
      e.Code = r;
    }
    return t;
  }
  uint32_t Symbol(const std::vector<Entry>& t) {
    uint32_t bits = 0;
    size_t i = 0;
    for (int L = 1;; ++L) {
      bits |= ReadBits(1) << (L - 1);
      while (i < t.size() && t[i].Bits < L) ++i;
      for (; i < t.size() && t[i].Bits == L; ++i)
        if (t[i].Code == bits) return t[i].Value;
      if (i >= t.size()) return 0;
    }
  }
  void Explode() {
    int d = FP.Dict == Dict8K ? 7 : 6;
    uint32_t m = FP.Trees;
    std::vector<Entry> lit, len, dist;
    if (FP.Trees == 3) lit = Tree(256);
    len = Tree(64);
    dist = Tree(64);
    while (!FEof && Count() < FP.Size) {
      if (ReadBits(1) == 1) {
        FOut.push_back(static_cast<uint8_t>(FP.Trees == 3 ? Symbol(lit) : ReadBits(8)));
      } else {
        uint32_t low = ReadBits(d);
        uint32_t distance = low | Symbol(dist) << d;
        uint32_t length = Symbol(len);
        if (length == 63) length += ReadBits(8);
        length += m;
        int64_t p = Count() - distance - 1;
        for (uint32_t i = 0; i < length; ++i) FOut.push_back(At(p++));
      }
    }
  }

  PieceStream FIn;
  Params FP;
  std::array<uint8_t, 4096> FBuf{};
  int32_t FInPos = 4097, FInCnt = 0;
  bool FEof = false;
  uint8_t FCur = 0;
  int FLeft = 0;
  Bytes FOut;
};

// ---------------------------------------------------------------------------------------------
// A minimal ZIP writer, so that 7-Zip can judge the encoders' streams.

struct ZipEntry {
  std::string Name;
  uint16_t Method;
  uint16_t Flags;
  Bytes Plain;
  Bytes Packed;
};

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

Bytes MakeZip(const std::vector<ZipEntry>& Entries) {
  Bytes zip, central;
  for (const ZipEntry& e : Entries) {
    uint32_t offset = static_cast<uint32_t>(zip.size());
    auto common = [&](Bytes& b) {
      Put16(b, 10);
      Put16(b, e.Flags);
      Put16(b, e.Method);
      Put16(b, 0);
      Put16(b, 0x21);
      Put32(b, Crc(e.Plain));
      Put32(b, static_cast<uint32_t>(e.Packed.size()));
      Put32(b, static_cast<uint32_t>(e.Plain.size()));
      Put16(b, static_cast<uint32_t>(e.Name.size()));
      Put16(b, 0);
    };
    Put32(zip, 0x04034b50);
    common(zip);
    zip.insert(zip.end(), e.Name.begin(), e.Name.end());
    zip.insert(zip.end(), e.Packed.begin(), e.Packed.end());
    Put32(central, 0x02014b50);
    Put16(central, 10);
    common(central);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, offset);
    central.insert(central.end(), e.Name.begin(), e.Name.end());
  }
  uint32_t cdOffset = static_cast<uint32_t>(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  Put32(zip, 0x06054b50);
  Put32(zip, 0);
  Put16(zip, static_cast<uint32_t>(Entries.size()));
  Put16(zip, static_cast<uint32_t>(Entries.size()));
  Put32(zip, static_cast<uint32_t>(central.size()));
  Put32(zip, cdOffset);
  Put16(zip, 0);
  return zip;
}

// ---------------------------------------------------------------------------------------------
// A central-directory walker for the corpus: the legacy entries with what they decode to.

struct CorpusEntry {
  std::string Name;
  Params P;
  uint32_t Crc32;
  Bytes Packed;
};

uint32_t Get16(const Bytes& b, size_t at) { return b.at(at) | uint32_t{b.at(at + 1)} << 8; }
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

std::vector<CorpusEntry> LegacyEntries(const Bytes& Zip) {
  std::vector<CorpusEntry> out;
  size_t eocd = Zip.size() - 22;
  while (Get32(Zip, eocd) != 0x06054b50) --eocd;
  size_t count = Get16(Zip, eocd + 10), at = Get32(Zip, eocd + 16);
  for (size_t i = 0; i < count; ++i) {
    uint32_t flags = Get16(Zip, at + 8), method = Get16(Zip, at + 10);
    size_t nameLen = Get16(Zip, at + 28), extraLen = Get16(Zip, at + 30), commentLen = Get16(Zip, at + 32);
    size_t local = Get32(Zip, at + 42);
    CorpusEntry e;
    e.Name.assign(Zip.begin() + static_cast<long>(at + 46), Zip.begin() + static_cast<long>(at + 46 + nameLen));
    e.Crc32 = Get32(Zip, at + 16);
    uint32_t packed = Get32(Zip, at + 20);
    e.P = {static_cast<uint8_t>(method), static_cast<int32_t>(Get32(Zip, at + 24)), flags & 2 ? Dict8K : Dict4K,
           static_cast<uint8_t>(flags & 4 ? 3 : 2)};
    size_t data = local + 30 + Get16(Zip, local + 26) + Get16(Zip, local + 28);
    e.Packed.assign(Zip.begin() + static_cast<long>(data), Zip.begin() + static_cast<long>(data + packed));
    if (method >= 1 && method <= 6 && !(flags & 1)) out.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(AbUnzipHelper, CorpusLegacyEntriesDecodeToTheirReferenceFiles) {
  std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  // Contents by size, from the manifest (the reduced entries' reference files among them).
  const std::map<int32_t, std::string> sha = {
      {15498, "4d581d93d369f6e1c9b295ff38d82dabd577f927dfaf0c35818c015c85e322d9"},
      {45056, "8557928804f57ecc340b3bb38b095a3607474ec8deb0076f316fcfe02b562106"},
      {40372, "b251c7501fb0f55dd4a92feabe0a6f5733bc40a02679498155fae9b30138fc53"},
      {1092, "7fa9e80fcfc8ef32d3e08d88b85730803da855affea2d1ec51f08a4b01f171e7"},
  };
  const char* files[] = {"zip/sharpcompress/Zip.shrink.zip",  "zip/sharpcompress/Zip.reduce1.zip",
                         "zip/sharpcompress/Zip.reduce2.zip", "zip/sharpcompress/Zip.reduce3.zip",
                         "zip/sharpcompress/Zip.reduce4.zip", "zip/sharpcompress/Zip.implode.zip",
                         "zip/zip-rs/legacy-implode.zip",     "zip/zip-rs/legacy-reduce.zip",
                         "zip/zip-rs/legacy-shrink.zip"};
  TempDir tmp;
  std::set<int> methods;
  for (const char* f : files) {
    Bytes zip = ReadFileBytes(corpus + "/" + f);
    auto entries = LegacyEntries(zip);
    EXPECT_FALSE(entries.empty()) << f;
    for (const CorpusEntry& e : entries) {
      SCOPED_TRACE(std::string(f) + ":" + e.Name);
      methods.insert(e.P.Method);
      Bytes out = Decode(e.Packed, e.P);
      ASSERT_EQ(static_cast<int32_t>(out.size()), e.P.Size);
      EXPECT_EQ(Crc(out), e.Crc32);
      ASSERT_TRUE(sha.count(e.P.Size));
      WriteFileBytes(tmp / "out", out.data(), out.size());
      EXPECT_EQ(Sha256OfFile(tmp / "out"), sha.at(e.P.Size));
      EXPECT_EQ(Decode(e.Packed, e.P, 7), out) << "input fed 7 bytes at a time";
    }
  }
  EXPECT_EQ(methods, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// Streams made by the encoders above decode to their input, whatever the input chunking, and
// 7-Zip agrees on the shrink and implode ones.
TEST(AbUnzipHelper, EncodedStreamsRoundTripAndPassSevenZip) {
  struct Case {
    std::string Name;
    Params P;
    Bytes Plain;
    Bytes Packed;
  };
  std::vector<Case> cases;
  Bytes text = TextData(30000, 3), mixed = MixedData(90000, 5), small = TextData(700, 9);
  cases.push_back({"shrink-text", {1, 0}, text, Shrink(text)});
  cases.push_back({"shrink-mixed-full-table-clears", {1, 0}, mixed, Shrink(mixed)});
  cases.push_back({"shrink-clear-every-300", {1, 0}, mixed, Shrink(mixed, 300)});
  cases.push_back({"shrink-one-byte", {1, 0}, Bytes{'Q'}, Shrink(Bytes{'Q'})});
  for (bool eightK : {false, true})
    for (bool three : {false, true}) {
      for (const Bytes* d : {&text, &mixed, &small}) {
        std::string name = std::string("implode-") + (eightK ? "8k-" : "4k-") + (three ? "3trees-" : "2trees-") +
                           std::to_string(d->size());
        cases.push_back({name,
                         {6, 0, eightK ? Dict8K : Dict4K, static_cast<uint8_t>(three ? 3 : 2)},
                         *d,
                         Implode(ParseForImplode(*d, eightK, three), eightK, three)});
      }
    }
  for (int f = 1; f <= 4; ++f)
    for (uint32_t setSize : {0u, 5u, 32u})
      cases.push_back({"reduce-factor" + std::to_string(f) + "-set" + std::to_string(setSize),
                       {static_cast<uint8_t>(f + 1), 0},
                       mixed,
                       Reduce(ParseForReduce(mixed, f), f, setSize)});

  std::vector<ZipEntry> forSevenZip;
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.P.Size = static_cast<int32_t>(c.Plain.size());
    for (int32_t step : {INT32_MAX, 1, 31}) EXPECT_EQ(Decode(c.Packed, c.P, step), c.Plain) << "step " << step;
    // Peers clear a different range of codes when the table is not full (7-Zip the whole
    // table), so only the streams that clear a full table, as PKZIP does, go to 7-Zip.
    if (c.P.Method == 6 || (c.P.Method == 1 && c.Name.find("clear-every") == std::string::npos)) {
      uint16_t flags = static_cast<uint16_t>((c.P.Dict == Dict8K && c.P.Method == 6 ? 2 : 0) | (c.P.Trees == 3 && c.P.Method == 6 ? 4 : 0));
      forSevenZip.push_back({c.Name + ".bin", c.P.Method, flags, c.Plain, c.Packed});
    }
  }
  ASSERT_TRUE(HaveTool("7zz")) << "7zz (package 7zip) is needed to check the encoders";
  TempDir tmp;
  Bytes zip = MakeZip(forSevenZip);
  WriteFileBytes(tmp / "legacy.zip", zip.data(), zip.size());
  ToolResult r = testsupport::Run("7zz t " + Quote(tmp / "legacy.zip"));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("Everything is Ok"), std::string::npos) << r.Output;
  if (HaveTool("unzip")) {
    r = testsupport::Run("unzip -t " + Quote(tmp / "legacy.zip"));
    EXPECT_EQ(r.Status, 0) << r.Output;
  }
}

TEST(AbUnzipHelper, ImplodeExercisesLongLengthsAndBothDistanceWidths) {
  // Length symbol 63 takes 8 more bits; a 4K dictionary splits distances at 6 bits and an 8K
  // one at 7, so the same tokens must give the same bytes through either layout.
  Bytes seed = TextData(9000, 11);
  std::vector<Token> tokens;
  for (size_t i = 0; i < 5000; ++i) tokens.push_back(Lit(seed[i]));
  tokens.push_back(Match(4096, 2 + 63 + 255));  // the longest match with 2 trees
  tokens.push_back(Match(1, 65));               // exactly symbol 63 with 0 extra
  tokens.push_back(Match(3000, 40));
  for (bool eightK : {false, true}) {
    SCOPED_TRACE(eightK ? "8K" : "4K");
    Bytes expect = Expand(tokens);
    Bytes packed = Implode(tokens, eightK, false);
    EXPECT_EQ(Decode(packed, {6, static_cast<int32_t>(expect.size()), eightK ? Dict8K : Dict4K, 2}), expect);
  }
  // With 8K the farthest distance is 8192.
  tokens.push_back(Match(8192, 3 + 63 + 255));
  for (auto& t : tokens)
    if (!t.Literal && t.Len < 3) t.Len = 3;
  Bytes expect = Expand(tokens);
  EXPECT_EQ(Decode(Implode(tokens, true, true), {6, static_cast<int32_t>(expect.size()), Dict8K, 3}), expect);
}

TEST(AbUnzipHelper, TreeCountSetsMinimumMatchAndLiteralCoding) {
  // The same bits mean different things with 2 and 3 trees: a stream made for one decodes to
  // something else under the other, and each decodes right under its own.
  Bytes data = TextData(3000, 21);
  for (bool three : {false, true}) {
    Bytes packed = Implode(ParseForImplode(data, true, three), true, three);
    Params right{6, static_cast<int32_t>(data.size()), Dict8K, static_cast<uint8_t>(three ? 3 : 2)};
    Params wrong = right;
    wrong.Trees = three ? 2 : 3;
    EXPECT_EQ(Decode(packed, right), data);
    Bytes other;
    try {
      other = Decode(packed, wrong);
    } catch (const Exception&) {
    }
    EXPECT_NE(other, data);
  }
}

TEST(AbUnzipHelper, BackReferencesBeforeTheFirstByteGiveZeros) {
  std::vector<Token> tokens = {Match(100, 10), Lit('a'), Match(1, 3), Match(5, 4)};
  Bytes expect = Expand(tokens);  // 10 zeros, "aaaa", then a copy of "\0aaa" from 5 back
  ASSERT_EQ(expect, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'a', 'a', 'a', 0, 'a', 'a', 'a'}));
  EXPECT_EQ(Decode(Implode(tokens, false, true), {6, static_cast<int32_t>(expect.size()), Dict4K, 3}), expect);
  std::vector<Token> reduceTokens = {Match(300, 10), Lit('a'), Match(5, 4)};
  Bytes expectReduce = Expand(reduceTokens);
  for (int f = 1; f <= 4; ++f)
    EXPECT_EQ(Decode(Reduce(reduceTokens, f, 0), {static_cast<uint8_t>(f + 1), static_cast<int32_t>(expectReduce.size())}),
              expectReduce)
        << "factor " << f;
}

// Hand-built shrink streams: each row is a list of 9-bit codes (256 escapes).
TEST(AbUnzipHelper, ShrinkCornerCases) {
  struct Row {
    const char* Name;
    std::vector<uint32_t> Codes;
    std::string Expect;
  };
  const Row rows[] = {
      // 257 is received before it is defined: it is the previous string plus its own first
      // character; likewise 258 right after.
      {"code about to be defined", {'a', 257, 258}, "aaaaaa"},
      // 257 = "ab", 258 = "bc" are leaves; the clear frees both, "cd" then takes 257.
      {"partial clear reuses the lowest free code", {'a', 'b', 'c', 256, 2, 'd', 257}, "abcdcd"},
      // 257 = "ab" has child 258 = "abc" (defined by sending 257 then 'c'), so only 258 and
      // 259 are leaves; after the clear 258 is reused first.
      {"partial clear keeps codes with children", {'a', 'b', 257, 'c', 256, 2, 'x', 258, 257}, "ababcxcxab"},
      // Unknown sub-codes are ignored.
      {"unknown control sub-code", {'a', 256, 7, 'b'}, "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    BitWriter bw;
    for (uint32_t c : row.Codes) bw.Put(c, 9);
    Bytes out = Decode(bw.Take(), {1, static_cast<int32_t>(std::strlen(row.Expect.c_str()))});
    EXPECT_EQ(std::string(out.begin(), out.end()), row.Expect);
  }
  // Widening: after (256, 1) codes are 10 bits.
  BitWriter bw;
  bw.Put('a', 9);
  bw.Put('b', 9);
  bw.Put(256, 9);
  bw.Put(1, 9);
  bw.Put(257, 10);
  bw.Put('z', 10);
  Bytes out = Decode(bw.Take(), {1, 5});
  EXPECT_EQ(std::string(out.begin(), out.end()), "ababz");
}

TEST(AbUnzipHelper, ReduceEscapeAndFollowerSets) {
  // Every factor: 144 then 0 is a literal 144, and a match right after it copies it.
  for (int f = 1; f <= 4; ++f) {
    SCOPED_TRACE("factor " + std::to_string(f));
    std::vector<Token> tokens = {Lit(DLE), Lit('x'), Lit(DLE), Match(2, 5), Lit(0), Lit(DLE)};
    Bytes expect = Expand(tokens);
    for (uint32_t setSize : {0u, 3u, 32u})
      EXPECT_EQ(Decode(Reduce(tokens, f, setSize), {static_cast<uint8_t>(f + 1), static_cast<int32_t>(expect.size())}), expect);
  }
  // A follower index past the set's count (3 entries, 2-bit index 3) selects a zero byte.
  BitWriter bw;
  for (int j = 255; j >= 0; --j) {
    if (j == 0) {
      bw.Put(3, 6);
      for (uint32_t b : {'p', 'q', 'r'}) bw.Put(b, 8);
    } else {
      bw.Put(0, 6);
    }
  }
  bw.Put(0, 1);
  bw.Put(1, 2);  // 'q' (set 0)
  bw.Put('A', 8);  // set of 'q' is empty: plain byte
  bw.Put('B', 8);
  // back to set 0 through a literal zero byte
  bw.Put(0, 8);
  bw.Put(0, 1);
  bw.Put(3, 2);
  Bytes out = Decode(bw.Take(), {2, 5});
  EXPECT_EQ(out, (Bytes{'q', 'A', 'B', 0, 0}));
}

TEST(AbUnzipHelper, DamagedStreamsFailCleanlyOrStop) {
  // What would leave a table is an error naming the decoder.
  struct Row {
    const char* Name;
    Params P;
    std::function<void(BitWriter&)> Build;
  };
  const Row rows[] = {
      {"shrink code size above 13", {1, 100}, [](BitWriter& bw) {
         bw.Put('a', 9);
         int bits = 9;
         for (int i = 0; i < 5; ++i) {
           bw.Put(256, bits);
           bw.Put(1, bits);
           ++bits;
         }
         bw.Put('b', bits);
         bw.Put('c', bits);
       }},
      {"shrink string longer than the stack", {1, 100000}, [](BitWriter& bw) {
         bw.Put(300, 9);  // the first code is undefined: a later walk loops through it
         bw.Put(301, 9);
         bw.Put('x', 9);
       }},
      {"follower set above 32", {5, 100}, [](BitWriter& bw) {
         bw.Put(33, 6);
         for (int i = 0; i < 300; ++i) bw.Put(i, 8);
       }},
      {"tree covering more than 64 symbols", {6, 100, Dict8K, 2}, [](BitWriter& bw) {
         bw.Put(4, 8);  // 5 runs of 16 = 80 symbols
         for (int i = 0; i < 5; ++i) bw.Put(0xF5, 8);
         for (int i = 0; i < 100; ++i) bw.Put(0xFF, 8);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    BitWriter bw;
    row.Build(bw);
    Bytes in = bw.Take();
    try {
      Decode(in, row.P);
      ADD_FAILURE() << "no error";
    } catch (const EAbException&) {
      ADD_FAILURE() << "a data error, not a coded one";
    } catch (const Exception& e) {
      EXPECT_NE(UnicodeToUTF8(e.Message).find("TAbUnzipHelper."), std::string::npos) << UnicodeToUTF8(e.Message);
    }
  }
  EXPECT_THROW(Decode(Bytes{1, 2, 3}, {7, 10}), EAbZipInvalidMethod);
  EXPECT_THROW(Decode(Bytes{1, 2, 3}, {0, 10}), EAbZipInvalidMethod);
}

// Every prefix of a valid stream, and streams with flipped bytes, end without a crash or hang;
// a shortened shrunk or reduced stream gives a prefix of the output.
TEST(AbUnzipHelper, TruncatedAndCorruptedStreamsEnd) {
  Bytes data = TextData(2500, 31);
  struct Row {
    const char* Name;
    Params P;
    Bytes Packed;
    bool PrefixOutput;
  };
  const Row rows[] = {
      {"shrink", {1, 2500}, Shrink(data, 50), true},
      {"reduce", {5, 2500}, Reduce(ParseForReduce(data, 4), 4, 8), true},
      {"implode", {6, 2500, Dict8K, 3}, Implode(ParseForImplode(data, true, true), true, true), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    for (size_t cut = 0; cut < row.Packed.size(); ++cut) {
      Bytes in(row.Packed.begin(), row.Packed.begin() + static_cast<long>(cut));
      Bytes out = Decode(in, row.P);
      if (row.PrefixOutput) {
        ASSERT_LT(out.size(), data.size()) << cut;
        ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << cut;
      }
    }
    uint32_t rng = 12345;
    for (int i = 0; i < 300; ++i) {
      Bytes in = row.Packed;
      rng = rng * 1103515245 + 12345;
      in[(rng >> 8) % in.size()] ^= static_cast<uint8_t>(1 + (rng >> 24) % 255);
      try {
        Decode(in, row.P);
      } catch (const Exception&) {
      }
    }
  }
}

TEST(AbUnzipHelper, SlidingWindowMethodsWriteFromPositionZeroAndStopAtTheSize) {
  Bytes data = TextData(5000, 41);
  Bytes packed = Implode(ParseForImplode(data, true, true), true, true);
  PieceStream src(packed, INT32_MAX);
  TMemoryStream out;
  Bytes junk(100, 0xEE);
  out.WriteBuffer(junk.data(), static_cast<int32_t>(junk.size()));
  TAbUnzipHelper helper(&src, &out);
  helper.SetCompressionMethod(6);
  helper.SetUnCompressedSize(4000);  // less than the stream holds
  helper.SetDictionarySize(Dict8K);
  helper.SetShannonFanoTreeCount(3);
  helper.Execute();
  ASSERT_GE(out.Data().size(), 4000u);
  EXPECT_LT(out.Data().size(), 4400u);  // the match in progress is finished, nothing more
  EXPECT_TRUE(std::equal(out.Data().begin(), out.Data().end(), data.begin()));
}

// Damaged and random streams decode exactly as the reference algorithms do, including what
// they make of bits past the end of the input, codes that match nothing and zero-filled
// reads before the first byte; where the reference would leave a table, ours raises instead.
TEST(AbUnzipHelper, MatchesTheReferenceAlgorithmsOnDamagedInput) {
  Bytes text = TextData(6000, 51);
  std::vector<std::pair<Params, Bytes>> seeds = {
      {{1, 6000}, Shrink(text, 40)},
      {{2, 6000}, Reduce(ParseForReduce(text, 1), 1, 4)},
      {{4, 6000}, Reduce(ParseForReduce(text, 3), 3, 32)},
      {{5, 6000}, Reduce(ParseForReduce(text, 4), 4, 0)},
      {{6, 6000, Dict4K, 2}, Implode(ParseForImplode(text, false, false), false, false)},
      {{6, 6000, Dict8K, 3}, Implode(ParseForImplode(text, true, true), true, true)},
  };
  uint32_t rng = 777;
  auto next = [&] {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  };
  int compared = 0, refusedByUs = 0, outOfRange = 0;
  for (int round = 0; round < 1500; ++round) {
    auto [p, in] = seeds[static_cast<size_t>(round) % seeds.size()];
    switch (next() % 4) {
      case 0:  // random bytes
        in = RandomBytes(1 + next() % 600, next());
        break;
      case 1:  // truncated
        in.resize(next() % in.size());
        break;
      default:  // a few flipped bytes
        for (uint32_t k = 0, n = 1 + next() % 4; k < n; ++k) in[next() % in.size()] ^= static_cast<uint8_t>(1 + next() % 255);
    }
    if (next() % 3 == 0) p.Size = static_cast<int32_t>(next() % 9000);
    if (p.Method == 6 && next() % 4 == 0) p.Trees = p.Trees == 3 ? 2 : 3;
    int32_t step = next() % 2 ? INT32_MAX : static_cast<int32_t>(1 + next() % 50);
    SCOPED_TRACE("round " + std::to_string(round) + " method " + std::to_string(p.Method));
    Bytes expect;
    try {
      expect = Reference(in, p, step).Run();
    } catch (const std::out_of_range&) {
      // Ours raises, or the overflow came after the end of the input, which the reference
      // would have stopped at before decoding anything.
      try {
        EXPECT_TRUE(Decode(in, p, step).empty());
      } catch (const Exception&) {
      }
      ++outOfRange;
      continue;
    }
    try {
      Bytes ours = Decode(in, p, step);
      if (p.Method == 1 && p.Size >= 0 && static_cast<size_t>(p.Size) < expect.size()) {
        // Unshrink stops at the entry's size (finishing the string in progress) where the
        // reference runs on to the end of its input: ours is a prefix of the reference's.
        ASSERT_GE(ours.size(), static_cast<size_t>(p.Size));
        ASSERT_LE(ours.size(), expect.size());
        expect.resize(ours.size());
      }
      ASSERT_EQ(ours, expect);
      ++compared;
    } catch (const Exception&) {
      ++refusedByUs;  // only where a code size passes 13
    }
  }
  EXPECT_GT(compared, 700) << outOfRange << " out of range";
  EXPECT_LT(refusedByUs, 30);
}

// A shrunk stream that goes on past its entry's size (a bomb behind a small declared size)
// stops there, finishing only the string in progress.
TEST(AbUnzipHelper, ShrinkStopsAtTheDeclaredSize) {
  Bytes zeros(4 << 20, 0);
  Bytes packed = Shrink(zeros);
  for (int32_t size : {1, 1000, 100000}) {
    SCOPED_TRACE(size);
    Bytes out = Decode(packed, {1, size});
    EXPECT_GE(out.size(), static_cast<size_t>(size));
    EXPECT_LT(out.size(), static_cast<size_t>(size) + 8193);
    EXPECT_EQ(out, Bytes(out.size(), 0));
  }
  EXPECT_EQ(Decode(packed, {1, static_cast<int32_t>(zeros.size())}), zeros);
}
