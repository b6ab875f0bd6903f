// Windows: no Landlock. Containment there rests on handle-relative creation (OutputFilesWin).
#include "Landlock.h"

int LandlockAbiVersion() { return 0; }

TLandlockOutcome RestrictWritesTo(const std::vector<std::string>&) {
  TLandlockOutcome r;
  r.State = TLandlockOutcome::NotOffered;
  r.Why = "Landlock is a Linux facility";
  return r;
}
