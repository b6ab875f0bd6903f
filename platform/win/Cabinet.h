// Windows: recognition of a cabinet file by the system's cabinet library (cabinet.dll, FDI),
// loaded on first use by name and kept until the process ends.
#pragma once

#include "Classes.h"

enum class TCabinetAnswer { NoLibrary, Cabinet, NotCabinet };

/// Asks FDIIsCabinet about Stream (from its position, which is restored).
TCabinetAnswer AskCabinetLibrary(TStream* Stream);
