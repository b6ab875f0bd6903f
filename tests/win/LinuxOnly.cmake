# What the shared suites expect of Linux alone, for the Windows build (tests/CMakeLists.txt).
# NOT_UNDER_WINE: whole suites, each with its reason; LINUX_ONLY_<suite>: cases of a suite.
set(NOT_UNDER_WINE Landlock_test)
set(NOT_UNDER_WINE_Landlock_test "Landlock is a Linux kernel feature")
list(APPEND NOT_UNDER_WINE AbZipAhead_test)
set(NOT_UNDER_WINE_AbZipAhead_test "it is written against Linux interfaces (sched_getaffinity, fs::path as std::string, fork and signals, resource limits)")

# '/' as the disk delimiter, /proc for nameless files, TZ zone names, POSIX modes.
set(LINUX_ONLY_AbUtils_test Files.CreateDirectoryPath Files.DrivesAndCStrings Files.InfoDatesAndAttributes
    Files.TempFileName Paths.AddBackslashAndNthBackslash Paths.SlashConversions Paths.SplitPathAndStripDrive
    Times.DaylightSavingUsesTheInstantsOffset Times.UnixTimeToLocalByZone)
set(LINUX_ONLY_AbZipTyp_test AbZipItem.DirectoriesAttributesAndDiskName)
set(LINUX_ONLY_AbVMStrm_test AbVMStrm.LoweringTheBudgetKeepsContent AbVMStrm.MissingSwapDirectoryFallsBackToTemp
    AbVMStrm.OnePageBudgetSwapsToAnOwnerOnlyFileWithoutName)
set(LINUX_ONLY_Cli_test CliFixture.SteeringCharactersAreEscapedEverywhere)
