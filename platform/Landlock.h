// Confinement of a process's file-system writes with Landlock (Linux 5.13 and later): after
// RestrictWritesTo, files and folders can be created, written, truncated, renamed or removed only
// beneath the folders named. Reading stays free, and so does everything opened before.
#pragma once

#include <string>
#include <vector>

/// The Landlock ABI version the running kernel offers; 0 when it offers none (a kernel before
/// 5.13, or Landlock left out at boot).
int LandlockAbiVersion();

/// What RestrictWritesTo did.
struct TLandlockOutcome {
  enum TState {
    Confined,    ///< writes are confined from now on
    NotOffered,  ///< the kernel has no Landlock; nothing changed
    Failed       ///< the kernel has it but confining failed; writes are not confined
  };
  TState State = NotOffered;
  int Abi = 0;      ///< the kernel's ABI version, 0 when none
  std::string Why;  ///< for NotOffered and Failed: the reason, in words
};

/// Confines the calling thread, and every thread and child it starts afterwards, so that only
/// beneath Folders (UTF-8 paths of existing folders) can anything be written, made, truncated,
/// linked, renamed or removed. Only the write rights the kernel's ABI knows are handled: ABI 1
/// the ten of writing, making and removing; ABI 2 adds moving between folders (refer), ABI 3
/// truncating, ABI 5 device ioctls. On ABI 1 the kernel refuses every move or link between two
/// folders (EXDEV), even beneath Folders. Files already open keep what they were opened for,
/// so a terminal or a log opened before stays writable. The confinement cannot be lifted, and
/// it sets no_new_privs. Threads that exist already are not confined: call it before any start.
TLandlockOutcome RestrictWritesTo(const std::vector<std::string>& Folders);
