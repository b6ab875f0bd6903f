# What the shared suites expect of Linux alone, for the Windows build (tests/CMakeLists.txt):
# NOT_UNDER_WINE lists whole suites, LINUX_ONLY_<suite> cases of a suite (gtest filter patterns).
# Each is a skipped test that names them. Why, by group:
#  - POSIX by nature: modes and umask, symbolic links made or followed, set-id bits, names as raw
#    bytes (Windows names are UTF-16), /proc, TZ zone names, signals, resource limits, pty.
#  - Windows differs by design: '\' is the delimiter of the paths the engine makes; messages are
#    the system's own (FormatMessage) and console lines end in CR LF; the temp folder comes from
#    TMP/TEMP (GetTempPathW), not TMPDIR; a link entry is a file holding its target.
#  - Not in the Windows build: libarchive's formats (7z, RAR, cab, LHA, ISO, cpio, ar, xar), which
#    that build reports as unsupported.
set(NOT_UNDER_WINE Landlock_test AbZipAhead_test AbTarAhead_test AbLibArch_test)
set(NOT_UNDER_WINE_Landlock_test "Landlock is a Linux kernel feature")
set(NOT_UNDER_WINE_AbZipAhead_test "it is written against Linux interfaces (sched_getaffinity, fs::path as std::string, fork and signals, resource limits)")
set(NOT_UNDER_WINE_AbTarAhead_test "like AbZipAhead_test, it is written against Linux interfaces (fs::path as std::string, signals)")
set(NOT_UNDER_WINE_AbLibArch_test "libarchive is not in the Windows build")

set(LINUX_ONLY_AbArcTyp_test  # '\' in the paths made; links planted with symlink()
    AbArchive.BaseDirectorySetter AbArchive.FixName AbArchiveExtract.DirectoryHandlingByOptions
    AbArchiveExtract.AFilePutInAFreshFolderMeanwhileIsAskedAboutNeverReplacedUnasked
    AbArchiveExtract.HostileNamesAreSkippedSilently AbArchiveExtract.MasksTagsAndSingleEntries
    AbArchiveExtract.NoEntryIsWrittenThroughALink AbArchiveExtract.OverwriteConfirmation
    AbArchiveExtract.OverwriteIsAskedForNamesWrittenEarlierInTheLoop
    AbArchiveExtract.SkippedNamesAreToldExceptTheBaseFolderItself AbSafeOutputPath.EmptyBaseMeansTheCurrentFolder
    AbSafeOutputPath.HostileAndOrdinaryNames)
set(LINUX_ONLY_AbCharset_test NameEncoding.UndecodableBytesStayBytes)  # names as raw bytes
set(LINUX_ONLY_NameBytes_test NameBytes.*)  # names as raw bytes
set(LINUX_ONLY_AbBzip2_test AbBzip2.InternalErrorHookRaisesInsteadOfExiting)  # dlsym in a static program
set(LINUX_ONLY_AbGzTyp_test AbGzTyp.HeaderFieldsAreRead  # '\' in the disk name
    AbGzTyp.LargeTarSpillsToTempDirectoryAndCleansUp)  # /proc
set(LINUX_ONLY_AbTarTyp_test TarExtract.FilesFoldersTimesAndModes)  # modes
set(LINUX_ONLY_AbTarTypTools_test TarCorpus.PeersResults Tools/TarFromTool.*)  # trees with symbolic links
set(LINUX_ONLY_AbOutput_test  # messages of the system, modes, links planted with symlink(), signals
    OutputPlacement.AnEntryThatCannotBePlacedFailsAloneAndTheToolSaysWhy OutputPlacement.AnUnwritableFolderFailsItsEntriesOnly
    OutputPlacement.LinksPlantedDuringTheRunAreNeverWrittenThrough
    OutputPlacement.SymbolicLinksInsideAreMadeAtTheEndAndTheOthersRefused OutputPlacement.SymbolicLinksGetTheirStoredTime
    OutputPlacement.ASignalLeavesNothingUnfinishedAndEndsTheToolByThatSignal)
set(LINUX_ONLY_AbUnzper_test ComponentFixture.BaseDirectoryRules  # '/' kept as the delimiter
    Detection.CabinetHeaderWithPositionKept)  # the header check; Windows asks cabinet.dll (PlatformWin_test)
set(LINUX_ONLY_AbUnzPrc_test AbUnzPrcDecode.DirectoriesDatesAndPermissions AbUnzPrcTools.ArchivesExtractToTheirSourceTrees)  # modes
set(LINUX_ONLY_Platform_test Platform.PathParts  # '/'
    Platform.TempFileIsExclusiveAndPrivate  # modes
    Platform.CodePageConversion)  # glibc's iconv tables; Windows converts with its own (CodePageWin_test)
set(LINUX_ONLY_AbUtils_test Files.CreateDirectoryPath Files.DrivesAndCStrings Files.InfoDatesAndAttributes
    Files.TempFileName Paths.AddBackslashAndNthBackslash Paths.SlashConversions Paths.SplitPathAndStripDrive
    Times.DaylightSavingUsesTheInstantsOffset Times.UnixTimeToLocalByZone)  # '/', modes, TZ names
set(LINUX_ONLY_AbZipTyp_test AbZipItem.DirectoriesAttributesAndDiskName)  # '/' in disk names
set(LINUX_ONLY_AbVMStrm_test AbVMStrm.LoweringTheBudgetKeepsContent AbVMStrm.MissingSwapDirectoryFallsBackToTemp
    AbVMStrm.OnePageBudgetSwapsToAnOwnerOnlyFileWithoutName)  # /proc, modes
set(LINUX_ONLY_Corpus_test Corpus/CorpusTest.MeetsThePeerConsensus/other_libarchive_*  # libarchive
    Corpus/CorpusTest.MeetsThePeerConsensus/tar_go_pax_tar Corpus/CorpusTest.MeetsThePeerConsensus/tar_go_hdr_only_tar
    Corpus/CorpusTest.MeetsThePeerConsensus/tar_libarchive_test_compat_gtar_1_tar  # symbolic links
    Corpus/CorpusTest.MeetsThePeerConsensus/tar_go_trailing_slash_tar  # a very deep folder path not made under Wine: open, see the report
    ToolMade/ToolMadeTest.GivesBackTheSourceTree/7zz_7z_*  # libarchive
    ToolMade/ToolMadeTest.GivesBackTheSourceTree/gnutar_hardlinked_symlink  # symbolic links
    ToolMade/ToolMadeTest.GivesBackTheSourceTree/gnutar_links_to_two_hardlinked_symlinks
    ToolMade/ToolMadeTest.GivesBackTheSourceTree/cpio_* ToolMade/ToolMadeTest.GivesBackTheSourceTree/xorriso_*  # libarchive
    ToolMadeLarge.ZipEntryBeyondFourGiBListsAndTests)  # inflates 4 GiB twice: minutes under Wine
set(LINUX_ONLY_Hostile_test Hostile/LibArchive*  # libarchive
    Hostile/HostileTest.StaysInsideAndExplains/ar_* Hostile/HostileTest.StaysInsideAndExplains/lha_*
    Hostile/HostileTest.StaysInsideAndExplains/rar4_*  # libarchive
    Hostile/HostileTest.StaysInsideAndExplains/zip_control_chars_in_name)  # CR LF line ends
set(LINUX_ONLY_Cli_test CliFixture.SteeringCharactersAreEscapedEverywhere  # plants a name with ESC
    CliFixture.FailuresInPlainWords  # CR LF line ends
    CliFixture.QuestionsOnTheTerminal  # pty
    CliFixture.StreamedTarsNeedNoSwapFile)  # the temp folder from TMPDIR
set(LINUX_ONLY_CliUsage_test CliUsage.ErrorsSayWhatIsWrong CliUsage.ExistingFilesWithoutATerminal
    CliUsage.MasksSelectAsThePeersDo  # CR LF line ends
    CliUsage.ProgressBarOnATerminalOnly CliUsage.QuestionsOnATerminal)  # pty
set(LINUX_ONLY_WebTools_test WebTools/WebToolTest.GivesWhatBsdtarGives/archiver_*  # symbolic links
    WebTools/WebToolTest.GivesWhatBsdtarGives/nodetar_* WebTools/WebToolTest.GivesWhatBsdtarGives/tarstream_*)
