// The engine's exception classes, their error codes, the replaceable message catalogue, and
// ClassifyException, which turns any caught error into the pair the item-failure event reports.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <vector>

#include "SysUtils.h"

/// Family of an error reported to OnProcessItemFailure.
enum TAbErrorClass : uint8_t {
  ecRuzudozi = 0,
  ecInOutError = 1,
  ecFilerError = 2,
  ecFileCreateError = 3,
  ecFileOpenError = 4,
  ecCabError = 5,
  ecOther = 6
};

// Error codes that have a text.
constexpr int32_t AbZipVersionNeeded = 1;
constexpr int32_t AbUnknownCompressionMethod = 2;
constexpr int32_t AbNoExtractionMethod = 3;
constexpr int32_t AbInvalidPassword = 4;
constexpr int32_t AbNoInsertionMethod = 5;
constexpr int32_t AbInvalidFactor = 6;
constexpr int32_t AbDuplicateName = 7;
constexpr int32_t AbUnsupportedCompressionMethod = 8;
constexpr int32_t AbUserAbort = 9;
constexpr int32_t AbArchiveBusy = 10;
constexpr int32_t AbBadSpanStream = 11;
constexpr int32_t AbNoOverwriteSpanStream = 12;
constexpr int32_t AbNoSpannedSelfExtract = 13;
constexpr int32_t AbStreamFull = 14;
constexpr int32_t AbNoSuchDirectory = 15;
constexpr int32_t AbInflateBlockError = 16;
constexpr int32_t AbBadStreamType = 17;
constexpr int32_t AbTruncateError = 18;
constexpr int32_t AbZipBadCRC = 19;
constexpr int32_t AbZipBadStub = 20;
constexpr int32_t AbFileNotFound = 21;
constexpr int32_t AbInvalidLFH = 22;
constexpr int32_t AbNoArchive = 23;
constexpr int32_t AbErrZipInvalid = 24;
constexpr int32_t AbReadError = 25;
constexpr int32_t AbInvalidIndex = 26;
constexpr int32_t AbInvalidThreshold = 27;
constexpr int32_t AbUnhandledFileType = 28;
constexpr int32_t AbSpanningNotSupported = 29;
constexpr int32_t AbBBSReadTooManyBytes = 40;
constexpr int32_t AbBBSSeekOutsideBuffer = 41;
constexpr int32_t AbBBSInvalidOrigin = 42;
constexpr int32_t AbBBSWriteTooManyBytes = 43;
constexpr int32_t AbNoCabinetDllError = 50;
constexpr int32_t AbFCIFileOpenError = 51;
constexpr int32_t AbFCIFileReadError = 52;
constexpr int32_t AbFCIFileWriteError = 53;
constexpr int32_t AbFCIFileCloseError = 54;
constexpr int32_t AbFCIFileSeekError = 55;
constexpr int32_t AbFCIFileDeleteError = 56;
constexpr int32_t AbFCIAddFileError = 57;
constexpr int32_t AbFCICreateError = 58;
constexpr int32_t AbFCIFlushCabinetError = 59;
constexpr int32_t AbFCIFlushFolderError = 60;
constexpr int32_t AbFDICopyError = 61;
constexpr int32_t AbFDICreateError = 62;
constexpr int32_t AbInvalidCabTemplate = 63;
constexpr int32_t AbInvalidCabFile = 64;
constexpr int32_t AbSWSNotEndofStream = 80;
constexpr int32_t AbSWSSeekFailed = 81;
constexpr int32_t AbSWSWriteFailed = 82;
constexpr int32_t AbSWSInvalidOrigin = 83;
constexpr int32_t AbSWSInvalidNewOrigin = 84;
constexpr int32_t AbVMSReadTooManyBytes = 100;
constexpr int32_t AbVMSInvalidOrigin = 101;
constexpr int32_t AbVMSErrorOpenSwap = 102;
constexpr int32_t AbVMSSeekFail = 103;
constexpr int32_t AbVMSReadFail = 104;
constexpr int32_t AbVMSWriteFail = 105;
constexpr int32_t AbVMSWriteTooManyBytes = 106;
constexpr int32_t AbGzipInvalid = 200;
constexpr int32_t AbGzipBadCRC = 201;
constexpr int32_t AbGzipBadFileSize = 202;
constexpr int32_t AbTarInvalid = 220;
constexpr int32_t AbTarBadFileName = 221;
constexpr int32_t AbTarBadLinkName = 222;
constexpr int32_t AbTarBadOp = 223;

/// Keys of the catalogue's texts that are not error codes.
constexpr int32_t AbLogAddedText = 1000;       ///< " added "
constexpr int32_t AbLogDeletedText = 1001;     ///< " deleted "
constexpr int32_t AbLogExtractedText = 1002;   ///< " extracted "
constexpr int32_t AbLogFreshenedText = 1003;   ///< " freshened "
constexpr int32_t AbLogMovedText = 1004;       ///< " moved "
constexpr int32_t AbLogReplacedText = 1005;    ///< " replaced "
constexpr int32_t AbLogLoggingText = 1006;     ///< " logging "
constexpr int32_t AbUnhandledEntityText = 1007;     ///< "Unhandled Entity"
constexpr int32_t AbLogCreateErrorText = 1008;      ///< "Error creating Log File"
constexpr int32_t AbDiskRequestText = 1009;         ///< "Insert the last disk in the spanned disk set"
constexpr int32_t AbDefaultPromptText = 1010;       ///< "Insert floppy"
constexpr int32_t AbImageRequestText = 1011;        ///< "Insert disk number %d of the spanned disk set"
constexpr int32_t AbBlankDiskText = 1012;           ///< "Insert a blank floppy disk"

/// One record of the message table.
struct AbStrRec {
  int32_t ID;
  UnicodeString Str;
};

/// The text for a code or key ("" when there is none). The catalogue is filled with the
/// built-in English texts at start-up and can be replaced as a whole.
UnicodeString AbStrRes(int32_t Code);
/// The 67 error-code records, ascending.
const std::vector<AbStrRec>& AbMessageTable();
/// Replaces texts of the catalogue (error codes and keys alike), e.g. from a translation.
void AbReplaceMessages(const std::vector<AbStrRec>& Texts);
/// Loads replacement texts from a UTF-8 file of "code<TAB>text" lines; false when unreadable.
bool AbLoadMessageCatalogue(const UnicodeString& FileName);
/// Restores the built-in English texts.
void AbResetMessages();
/// %d / %s formatting of catalogue texts, arguments taken in order.
UnicodeString AbFormat(const UnicodeString& Fmt, std::initializer_list<UnicodeString> Args);

/// Base of the engine's coded errors. Created directly it carries ErrorCode 0.
class EAbException : public Exception {
public:
  explicit EAbException(UnicodeString Msg = {}) : Exception(std::move(Msg)) {}
  EAbException(int32_t Code, UnicodeString Msg) : Exception(std::move(Msg)), ErrorCode(Code) {}
  int32_t ErrorCode = 0;
};

/// An entry deliberately not written, for the reason its message gives in plain words (a link
/// leading out of the target folder, a device, a hard link beyond its copy budget).
class EAbEntryNotWritten : public EAbException { using EAbException::EAbException; };

// Family classes: never raised themselves, caught to handle a whole group.
class EAbZipException : public EAbException { using EAbException::EAbException; };
class EAbCabException : public EAbException { using EAbException::EAbException; };
class EAbTarException : public EAbException { using EAbException::EAbException; };
class EAbGzipException : public EAbException { using EAbException::EAbException; };

#define AB_CODED_ERROR(Name, Parent, Code)                          \
  class Name : public Parent {                                      \
  public:                                                           \
    Name() : Parent(Code, AbStrRes(Code)) {}                        \
  }

AB_CODED_ERROR(EAbZipVersion, EAbZipException, AbZipVersionNeeded);
AB_CODED_ERROR(EAbZipInvalidMethod, EAbZipException, AbUnknownCompressionMethod);
AB_CODED_ERROR(EAbZipNoExtraction, EAbZipException, AbNoExtractionMethod);
AB_CODED_ERROR(EAbZipInvalidPassword, EAbZipException, AbInvalidPassword);
AB_CODED_ERROR(EAbZipNoInsertion, EAbZipException, AbNoInsertionMethod);
AB_CODED_ERROR(EAbZipInvalidFactor, EAbZipException, AbInvalidFactor);
AB_CODED_ERROR(EAbUserAbort, EAbException, AbUserAbort);
AB_CODED_ERROR(EAbArchiveBusy, EAbException, AbArchiveBusy);
AB_CODED_ERROR(EAbZipBadSpanStream, EAbZipException, AbBadSpanStream);
AB_CODED_ERROR(EAbZipSpanOverwrite, EAbZipException, AbNoOverwriteSpanStream);
AB_CODED_ERROR(EAbNoSuchDirectory, EAbException, AbNoSuchDirectory);
AB_CODED_ERROR(EAbZipBadCRC, EAbZipException, AbZipBadCRC);
AB_CODED_ERROR(EAbFileNotFound, EAbException, AbFileNotFound);
AB_CODED_ERROR(EAbZipInvalidLFH, EAbZipException, AbInvalidLFH);
AB_CODED_ERROR(EAbNoArchive, EAbException, AbNoArchive);
AB_CODED_ERROR(EAbZipInvalid, EAbZipException, AbErrZipInvalid);
AB_CODED_ERROR(EAbReadError, EAbZipException, AbReadError);
AB_CODED_ERROR(EAbUnhandledType, EAbException, AbUnhandledFileType);
AB_CODED_ERROR(EAbSpanningNotSupported, EAbException, AbSpanningNotSupported);
AB_CODED_ERROR(EAbBBSSeekOutsideBuffer, EAbZipException, AbBBSSeekOutsideBuffer);
AB_CODED_ERROR(EAbBBSInvalidOrigin, EAbZipException, AbBBSInvalidOrigin);
AB_CODED_ERROR(EAbNoCabinetDll, EAbCabException, AbNoCabinetDllError);
AB_CODED_ERROR(EAbGzipInvalid, EAbGzipException, AbGzipInvalid);
AB_CODED_ERROR(EAbGzipBadCRC, EAbGzipException, AbGzipBadCRC);
AB_CODED_ERROR(EAbGzipBadFileSize, EAbGzipException, AbGzipBadFileSize);
AB_CODED_ERROR(EAbTarInvalid, EAbTarException, AbTarInvalid);
AB_CODED_ERROR(EAbTarBadFileName, EAbTarException, AbTarBadFileName);
AB_CODED_ERROR(EAbTarBadLinkName, EAbTarException, AbTarBadLinkName);
AB_CODED_ERROR(EAbTarBadOp, EAbTarException, AbTarBadOp);

#undef AB_CODED_ERROR

class EAbBBSReadTooManyBytes : public EAbZipException {
public:
  explicit EAbBBSReadTooManyBytes(int32_t Count);
};
class EAbVMSInvalidOrigin : public EAbZipException {
public:
  explicit EAbVMSInvalidOrigin(int32_t Value);
};
class EAbVMSErrorOpenSwap : public EAbZipException {
public:
  explicit EAbVMSErrorOpenSwap(const UnicodeString& Value);
};
class EAbVMSSeekFail : public EAbZipException {
public:
  explicit EAbVMSSeekFail(const UnicodeString& Value);
};
class EAbVMSReadFail : public EAbZipException {
public:
  EAbVMSReadFail(int32_t Count, const UnicodeString& Value);
};
class EAbVMSWriteFail : public EAbZipException {
public:
  EAbVMSWriteFail(int32_t Count, const UnicodeString& Value);
};

/// Invalid stream; CreateInner appends the inner error's message after CR LF. The inner error
/// is not owned.
class EAbBadStream : public EAbException {
public:
  EAbBadStream();
  static EAbBadStream CreateInner(const Exception* aInnerException);
  const Exception* GetInnerException() const { return FInnerException; }

private:
  const Exception* FInnerException = nullptr;
};

// Errors outside the coded family.

/// Raised inside the deflate decoder; never leaves its driver.
class EAbInternalInflateError : public Exception { using Exception::Exception; };
/// The deflate decoder's report of a corrupt stream.
class EAbInflateError : public Exception {
public:
  /// "Ruzudozi inflate error, possibly a corrupted compressed stream. (Internal cause: <aMsg>)"
  explicit EAbInflateError(const UnicodeString& aMsg);
  /// "<aMsg>: <aErrorMsg>"
  static EAbInflateError CreateUnknown(const UnicodeString& aMsg, const UnicodeString& aErrorMsg);

private:
  struct RawTag {};
  EAbInflateError(RawTag, UnicodeString Msg) : Exception(std::move(Msg)) {}
};
/// The output window has written the requested partial size; caught by the driver.
class EAbPartSizedInflate : public Exception {
public:
  EAbPartSizedInflate() : Exception() {}
};
/// A progress handler asked to stop; caught by the deflate driver.
class EAbAbortProgress : public Exception {
public:
  EAbAbortProgress() : Exception(U("Process aborted by user")) {}
  using Exception::Exception;
};
class EAbInternalDeflateError : public Exception { using Exception::Exception; };
class EAbDeflateError : public Exception {
public:
  explicit EAbDeflateError(const UnicodeString& aMsg);
  static EAbDeflateError CreateUnknown(const UnicodeString& aMsg, const UnicodeString& aErrorMsg);

private:
  struct RawTag {};
  EAbDeflateError(RawTag, UnicodeString Msg) : Exception(std::move(Msg)) {}
};

/// Error class and code of any caught error, for OnProcessItemFailure.
void ClassifyException(std::exception_ptr E, TAbErrorClass& ErrorClass, int32_t& ErrorCode);
