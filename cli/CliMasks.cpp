// Wildcard matching over code points, so that '?' is one character also beyond the BMP and an
// undecodable stored byte (kept as U+DC80 + byte) is one character too.
#include "CliMasks.h"

#include <cwctype>

namespace {

// A mask loses one trailing '/' ("docs/" names the folder docs); a name keeps it.
std::u32string CodePoints(const UnicodeString& S, bool Fold, bool IsMask) {
  std::u32string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    char32_t c = S[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    }
    if (Fold) c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    out += c;
  }
  if (IsMask && out.size() > 1 && out.back() == U'/') out.pop_back();
  return out;
}

// Matches the set that starts at M[Pos] == '[' against C; Pos ends past the ']'. A '[' with no
// closing ']' is an ordinary character, as in the shell.
bool MatchSet(const std::u32string& M, size_t& Pos, char32_t C, bool& IsSet) {
  size_t i = Pos + 1;
  bool negate = false;
  if (i < M.size() && (M[i] == U'!' || M[i] == U'^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  const size_t first = i;
  for (; i < M.size() && (M[i] != U']' || i == first); ++i) {
    if (i + 2 < M.size() && M[i + 1] == U'-' && M[i + 2] != U']') {
      if (M[i] <= C && C <= M[i + 2]) found = true;
      i += 2;
    } else if (M[i] == C) {
      found = true;
    }
  }
  if (i >= M.size()) {
    IsSet = false;
    return M[Pos] == C;
  }
  IsSet = true;
  Pos = i + 1;
  return found != negate;
}

// Whole-string match, iterative with one backtrack point per '*' (the last one), so that no
// mask makes it exponential.
bool Wild(const std::u32string& M, const std::u32string& N) {
  size_t m = 0, n = 0, starM = std::u32string::npos, starN = 0;
  while (n < N.size()) {
    if (m < M.size() && M[m] == U'*') {
      starM = ++m;
      starN = n;
      continue;
    }
    if (m < M.size()) {
      if (M[m] == U'?') {
        ++m;
        ++n;
        continue;
      }
      if (M[m] == U'[') {
        size_t pos = m;
        bool isSet = false;
        if (MatchSet(M, pos, N[n], isSet)) {
          m = isSet ? pos : m + 1;
          ++n;
          continue;
        }
      } else if (M[m] == N[n]) {
        ++m;
        ++n;
        continue;
      }
    }
    if (starM == std::u32string::npos) return false;
    m = starM;
    n = ++starN;
  }
  while (m < M.size() && M[m] == U'*') ++m;
  return m == M.size();
}

bool Matches(const std::u32string& m, const std::u32string& n) {
  // A folder entry ("docs/") matches as stored and without its '/'.
  if (Wild(m, n)) return true;
  if (n.size() > 1 && n.back() == U'/' && Wild(m, n.substr(0, n.size() - 1))) return true;
  // The name lies below a folder the mask names: some leading run of its segments matches.
  for (size_t i = n.find(U'/'); i != std::u32string::npos && i + 1 < n.size(); i = n.find(U'/', i + 1))
    if (i > 0 && Wild(m, n.substr(0, i))) return true;
  return false;
}

}  // namespace

bool MaskMatches(const UnicodeString& Mask, const UnicodeString& Name, bool IgnoreCase) {
  return Matches(CodePoints(Mask, IgnoreCase, true), CodePoints(Name, IgnoreCase, false));
}

TEntrySelection::TEntrySelection(const std::vector<std::string>& Masks, const std::vector<std::string>& Excludes,
                                 bool IgnoreCase)
    : FIgnoreCase(IgnoreCase) {
  for (const std::string& m : Masks) FMasks.push_back({m, CodePoints(UTF8ToUnicode(m), IgnoreCase, true)});
  for (const std::string& x : Excludes) FExcludes.push_back(CodePoints(UTF8ToUnicode(x), IgnoreCase, true));
}

bool TEntrySelection::Selects(const UnicodeString& Name) {
  if (FMasks.empty() && FExcludes.empty()) return true;  // the usual run: no name to convert
  const std::u32string name = CodePoints(Name, FIgnoreCase, false);
  bool selected = FMasks.empty();
  // Every mask is tried, so that each one that matches counts as found.
  for (TMask& m : FMasks)
    if (Matches(m.Mask, name)) selected = m.Hit = true;
  if (!selected) return false;
  for (const std::u32string& x : FExcludes)
    if (Matches(x, name)) return false;
  return true;
}

std::vector<std::string> TEntrySelection::Unmatched() const {
  std::vector<std::string> out;
  for (const TMask& m : FMasks)
    if (!m.Hit) out.push_back(m.Given);
  return out;
}
