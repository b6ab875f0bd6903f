// What the command-line tool's messages must never show a user, for the suites that check them.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

/// True when S names an engine class or method ("TAbVirtualMemoryStream.Seek", "[DecodeData]"),
/// carries a decoder's internal cause, or a catalogue prefix of an internal stream ("BBS:", "VMS:").
inline bool LooksInternal(const std::string& S) {
  for (const char* t : {"Internal cause", "typecast", "nil stream", "BBS:", "VMS:"})
    if (S.find(t) != std::string::npos) return true;
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < S.size(); ++i) {
    // "[Name]" or "[Class.Method]"
    if (S[i] == '[') {
      size_t j = i + 1;
      while (j < S.size() && (letter(S[j]) || S[j] == '.')) ++j;
      if (j > i + 1 && j < S.size() && S[j] == ']') return true;
    }
    // "TClass.Method" at the start of a word
    if (S[i] == 'T' && (i == 0 || !letter(S[i - 1]))) {
      size_t j = i + 1;
      while (j < S.size() && letter(S[j])) ++j;
      if (j > i + 1 && j + 1 < S.size() && S[j] == '.' && letter(S[j + 1])) return true;
    }
  }
  return false;
}

}  // namespace testsupport
