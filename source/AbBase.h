// Root of the archive components: what every component has, its Version.
#pragma once

#include "AbArcTyp.h"

class TAbBaseComponent : public TObject {
public:
  TAbBaseComponent() = default;
  TAbBaseComponent(const TAbBaseComponent&) = delete;
  TAbBaseComponent& operator=(const TAbBaseComponent&) = delete;

  /// Always "5.0"; writing is accepted and ignored.
  UnicodeString GetVersion() const { return u"5.0"; }
  void SetVersion(const UnicodeString&) {}

protected:
  /// Components here are never in a designer.
  bool IsDesigning() const { return false; }
};
