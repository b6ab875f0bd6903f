// Windows: what the command-line tool needs of the console and the process.
#pragma once

#include <string>
#include <vector>

/// The arguments of wmain as UTF-8.
std::vector<std::string> Utf8Arguments(int Argc, wchar_t** Wargv);
/// UTF-8 on the console, bytes unchanged through standard input and output (for -c and -),
/// and Ctrl-C, Ctrl-Break and closing the console end the run cleanly: unpublished output is
/// marked for deletion already, the file SetInterruptCleanup names is removed, and the process
/// ends with STATUS_CONTROL_C_EXIT.
void SetUpConsole();
/// A file removed on an interruption ("" for none).
void SetInterruptCleanup(const std::string& Utf8Path);
/// The name of the file standard input is, when it is a disk file read from its start; else "".
std::string StdinFileName();
