// What the command-line tool prints: names and messages made safe for a terminal, count words
// that agree with their numbers, and the tool's own words for every failure the engine reports.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "AbArcTyp.h"
#include "AbExcept.h"

/// Text as it may reach a terminal, UTF-8. A character that could steer the terminal or reorder
/// what is shown is written as its code point, \uXXXX: C0 controls, DEL, C1 controls (U+009B is
/// an 8-bit CSI), the bidirectional embeddings, overrides, isolates and marks, and unpaired
/// surrogates. U+DC80..U+DCFF stand for stored bytes that did not decode; such a one is written
/// \xNN, NN the original byte. Everything else passes unchanged.
std::string Printable(const UnicodeString& S);
/// The same for UTF-8 text from outside (the command line, the system).
std::string Printable(const std::string& Utf8);

/// "1 entry", "2 entries": Count with the word that agrees with it.
std::string CountOf(int64_t Count, const char* One, const char* Many);

/// What the tool knows about the failing entry when it words a failure.
struct TFailureContext {
  const TAbArchiveItem* Item = nullptr;  ///< the entry, or none for the archive itself
  bool PasswordGiven = false;            ///< a password was given on the command line or typed
};

/// The tool's words for a caught error (never the engine's internal texts): what went wrong, in
/// lower case, without the entry's name. A data error of an encrypted entry adds that the
/// password may be wrong: a wrong password passes the one-byte check 1 time in 256.
UnicodeString DescribeError(std::exception_ptr Error, const TFailureContext& Context);
/// The same from what the item-failure event reports, for when the error itself is not at hand.
UnicodeString DescribeReported(TAbErrorClass Class, int32_t Code, const UnicodeString& Message,
                               const TFailureContext& Context);
