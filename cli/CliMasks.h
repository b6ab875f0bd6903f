// Which entries the command line names: the tool's own matching, as unzip, 7-Zip and bsdtar
// match. A wildcard crosses '/', a folder's name selects what lies below it, and every mask is
// kept whole (a name may hold ';').
#pragma once

#include <string>
#include <vector>

#include "SysUtils.h"

/// Whether Mask matches Name, wholly: '*' any run of characters, '?' one, "[abc]", "[a-z]" and
/// "[!a]" (or "[^a]") one of a set; all of them match '/' too. A mask also matches every name
/// below the folder it matches ("docs" and "do*" match "docs/sub/b.txt"). One trailing '/' of
/// either is ignored. IgnoreCase folds simple case.
bool MaskMatches(const UnicodeString& Mask, const UnicodeString& Name, bool IgnoreCase);

/// The masks and exclusions of one run; remembers which masks matched an entry.
class TEntrySelection {
public:
  TEntrySelection(const std::vector<std::string>& Masks, const std::vector<std::string>& Excludes,
                  bool IgnoreCase);
  /// Whether the entry named Name is selected: no masks or one that matches, and no exclusion.
  bool Selects(const UnicodeString& Name);
  /// The masks (as given) that matched no entry.
  std::vector<std::string> Unmatched() const;
  bool Empty() const { return FMasks.empty() && FExcludes.empty(); }

private:
  struct TMask {
    std::string Given;
    std::u32string Mask;  ///< as code points, folded for IgnoreCase
    bool Hit = false;
  };
  std::vector<TMask> FMasks;
  std::vector<std::u32string> FExcludes;
  bool FIgnoreCase;
};
