// Windows: names Windows cannot hold are renamed as 7-Zip does, with a warning: a reserved device
// name (CON, NUL, COM1, ...; with any extension) gets a leading '_'; ':' (an alternate data
// stream), the wildcard and redirection characters and control characters become '_'; so do
// trailing dots and spaces, which the system would drop.
#pragma once

#include <functional>

#include "SysUtils.h"

/// Makes one name segment valid on Windows; true when it had to change.
bool MakeWindowsName(UnicodeString& Segment);

/// Told of each stored name that was renamed (stored name, name used); set by a front end.
using TNameChangeHook = std::function<void(const UnicodeString& Stored, const UnicodeString& Used)>;
void SetNameChangeHook(TNameChangeHook Hook);
void TellNameChange(const UnicodeString& Stored, const UnicodeString& Used);

/// Told of each symbolic link written as a file holding its target (Windows makes no links
/// without a privilege); set by a front end.
using TLinkAsFileHook = std::function<void(const std::string& Name, const std::string& Target)>;
void SetLinkAsFileHook(TLinkAsFileHook Hook);
void TellLinkAsFile(const std::string& Name, const std::string& Target);
