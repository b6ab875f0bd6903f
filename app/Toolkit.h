// What the window's command needs from a window toolkit: seven plain operations. The command is
// written only against this interface, so it runs in tests with a fake toolkit. What a desktop
// program needs beyond them (a password question, opening a folder, starting a run from files
// given on the command line or dropped on the window) is a second interface beside it.
#pragma once

#include <vector>

#include "SysUtils.h"

class IToolkit {
public:
  virtual ~IToolkit() = default;
  /// 1. Sets the open dialog's filter (in the "description|patterns|..." form) and runs it;
  /// false when cancelled, else FileName is the chosen file's full path.
  virtual bool RunOpenDialog(const UnicodeString& Filter, UnicodeString& FileName) = 0;
  /// 2. Full path of the running executable.
  virtual UnicodeString ExeFileName() = 0;
  /// 3. The system's temporary folder, ending in a delimiter.
  virtual UnicodeString TempPath() = 0;
  /// 4. Creates a folder with all missing parents; raises an error when it cannot.
  virtual void ForceDirectories(const UnicodeString& Dir) = 0;
  /// 5. Busy (hourglass) cursor on or off.
  virtual void SetBusyCursor(bool Busy) = 0;
  /// 6. The progress bar's position, 0..100.
  virtual void SetProgress(int Position) = 0;
  /// 7. A modal error message box owned by the window.
  virtual void ShowErrorBox(const UnicodeString& Text, const UnicodeString& Caption) = 0;
};

/// The desktop around the designed window. Every operation is called on the window's thread.
class IDesktop {
public:
  virtual ~IDesktop() = default;
  /// A small modal dialog asking for the password of an encrypted entry of ArchiveName, typed
  /// masked; false for Cancel.
  virtual bool AskPassword(const UnicodeString& ArchiveName, UnicodeString& Password) = 0;
  /// Shows Dir in the desktop's file manager.
  virtual void OpenFolder(const UnicodeString& Dir) = 0;
  /// Enables or disables the window's button (off while a run is going on).
  virtual void SetButtonEnabled(bool Enabled) = 0;
  /// The files named on the program's command line, as full paths ("Open with").
  virtual std::vector<UnicodeString> CommandLineFiles() = 0;
};
