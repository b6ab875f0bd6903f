// Windows: the suites' terminal runs are Linux-only (CliRun.h); nothing here is used.
#pragma once
