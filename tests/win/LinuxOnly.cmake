# What the shared suites expect of Linux alone, for the Windows build (tests/CMakeLists.txt).
# NOT_UNDER_WINE: whole suites, each with its reason; LINUX_ONLY_<suite>: cases of a suite.
set(NOT_UNDER_WINE Landlock_test)
set(NOT_UNDER_WINE_Landlock_test "Landlock is a Linux kernel feature")
list(APPEND NOT_UNDER_WINE AbZipAhead_test)
set(NOT_UNDER_WINE_AbZipAhead_test "it is written against Linux interfaces (sched_getaffinity, fs::path as std::string, fork and signals, resource limits)")
