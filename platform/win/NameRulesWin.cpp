// Windows: the renaming of names Windows cannot hold.
#include "NameRulesWin.h"

namespace {

// A function-local static is built on first use, so a front end may set the hook even during
// static initialization. It starts empty.
TNameChangeHook& Hook() {
  static TNameChangeHook hook;
  return hook;
}

char16_t UpperAscii(char16_t C) { return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C; }

// The device names, whatever follows a dot: "con.txt" opens the console as "CON" does.
bool IsReservedName(const UnicodeString& S) {
  // Only the part before the first dot counts, and spaces at its end are dropped: "nul .txt" is
  // compared as "NUL". Without a dot the whole name is taken.
  UnicodeString base = S.substr(0, S.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (auto& c : base) c = UpperAscii(c);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL" || base == u"CLOCK$" ||
      base == u"CONIN$" || base == u"CONOUT$")
    return true;
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t d = base[3];
    // The superscript digits count as well.
    return (d >= u'1' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  return false;
}

}  // namespace

bool MakeWindowsName(UnicodeString& Segment) {
  bool changed = false;
  for (auto& c : Segment)
    if (c < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'|' || c == u'"') {
      c = u'_';
      changed = true;
    }
  // Walks back from the end and stops at the first other character: "a. ." becomes "a___", and
  // ".." becomes "__", while inner dots stay.
  for (size_t i = Segment.size(); i > 0 && (Segment[i - 1] == u'.' || Segment[i - 1] == u' '); --i) {
    Segment[i - 1] = u'_';
    changed = true;
  }
  // Tested after the replacements, on the name as it will be used: "CON." is already "CON_" and
  // needs no prefix, while "con.txt" becomes "_con.txt".
  if (IsReservedName(Segment)) {
    Segment.insert(0, 1, u'_');
    changed = true;
  }
  return changed;
}

void SetNameChangeHook(TNameChangeHook Value) { Hook() = std::move(Value); }

void TellNameChange(const UnicodeString& Stored, const UnicodeString& Used) {
  // Without a hook the notice is dropped; calling an empty std::function would throw.
  if (Hook()) Hook()(Stored, Used);
}

namespace {
TLinkAsFileHook& LinkHook() {
  static TLinkAsFileHook hook;
  return hook;
}
}  // namespace

void SetLinkAsFileHook(TLinkAsFileHook Value) { LinkHook() = std::move(Value); }

void TellLinkAsFile(const std::string& Name, const std::string& Target) {
  if (LinkHook()) LinkHook()(Name, Target);
}
