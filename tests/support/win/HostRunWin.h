// Windows: commands of the shared suites run on the host (tests/support/win/host-run).
#pragma once

#include <string>

#include "TestSupport.h"

namespace testsupport {

/// Sends Command (and its folder) to the host's shell through the port in RUZUDOZI_HOST_RUN;
/// Status is -1 when no host answers.
ToolResult HostRun(const std::string& Command, const std::string& Cwd);

}  // namespace testsupport
