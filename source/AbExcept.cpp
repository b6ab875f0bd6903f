// The message catalogue and the engine's error classes.
#include "AbExcept.h"

#include <fstream>
#include <map>
#include <string>

namespace {

// Holds the engine's message texts in one process-wide catalogue and builds its exceptions from
// them. The built-in tables fill a map that AbStrRes reads; replacing, loading or resetting
// messages changes that map and then rebuilds the list of error-code records. An exception takes
// its text when it is constructed, so later changes to the catalogue do not reach it. Nothing
// locks the catalogue, so a change must not run alongside a lookup. ClassifyException goes the
// other way and reduces a caught error to a class and a code.
struct BuiltIn {
  int32_t ID;
  const char* Text;
};

// Error codes with their English texts, ascending; one record per code.
constexpr BuiltIn ErrorTexts[] = {
    {1, "Cannot extract file - newer version required"},
    {2, "Cannot extract file - unsupported compression method"},
    {3, "Cannot extract file - no extraction support provided"},
    {4, "Cannot extract file - invalid password"},
    {5, "Cannot insert file - no insertion support provided"},
    {6, "Invalid Reduce Factor"},
    {7, "Cannot insert file - duplicates stored name"},
    {8, "Cannot insert file - unsupported compression method"},
    {9, "Process aborted by user"},
    {10, "Archive is busy - cannot process new requests"},
    {11, "Spanned archives must be opened as file streams"},
    {12, "Cannot update an existing spanned disk set"},
    {13, "Cannot make a self-extracting spanned disk set"},
    {14, "Stream write error"},
    {15, "Directory does not exist"},
    {16, "Cannot inflate block"},
    {17, "Invalid Stream"},
    {18, "Error truncating Zip File"},
    {19, "Failed CRC Check"},
    {20, "Stub must be an executable"},
    {21, "File not found"},
    {22, "Invalid Local File Header entry"},
    {23, "Archive does not exist - Filename is blank"},
    {24, "Invalid file - not a PKZip file"},
    {25, "Error reading archive"},
    {26, "Invalid archive item index"},
    {27, "Invalid archive size threshold"},
    {28, "Unhandled Archive Type"},
    {29, "Spanning not supported by this Archive type"},
    {40, "BBS: request to read too many bytes [%d]"},
    {41, "BBS: New position is outside the buffer"},
    {42, "BBS: Invalid Origin value"},
    {43, "BBS: request to write too many bytes [%d]"},
    {50, "Cannot load cabinet.dll"},
    {51, "FCI cannot open file"},
    {52, "FCI cannot read file"},
    {53, "FCI cannot write file"},
    {54, "FCI close file error"},
    {55, "FCI file seek error"},
    {56, "FCI file delete error"},
    {57, "FCI cannot add file"},
    {58, "FCI cannot create context"},
    {59, "FCI cannot flush cabinet"},
    {60, "FCI cannot flush folder"},
    {61, "FDI cannot enumerate files"},
    {62, "FDI cannot create context"},
    {63, "Invalid cab file template"},
    {64, "Invalid file - not a cabinet file"},
    {80, "TabSlidingWindowStream.Write: Not at end of stream"},
    {81, "TabSlidingWindowStream.bsWriteChunk: seek failed"},
    {82, "TabSlidingWindowStream.bsWriteChunk: write failed"},
    {83, "TabSlidingWindowStream.Seek: invalid origin"},
    {84, "TabSlidingWindowStream.Seek: invalid new position"},
    {100, "VMS: request to read too many bytes [%d]"},
    {101, "VMS: invalid origin %d, should be 0, 1, 2"},
    {102, "VMS: Cannot open swap file %s"},
    {103, "VMS: Failed to seek in swap file %s"},
    {104, "VMS: Failed to read %d bytes from swap file %s"},
    {105, "VMS: Failed to write %d bytes to swap file %s"},
    {106, "VMS: request to write too many bytes [%d]"},
    {200, "Invalid Gzip"},
    {201, "Bad CRC"},
    {202, "Bad File Size"},
    {220, "Invalid Tar"},
    {221, "File name too long"},
    {222, "Symbolic link path too long"},
    {223, "Unsupported Operation"},
};
// Adding or removing a record stops the build until this count is changed too. Order and
// uniqueness are not checked: a repeated code would keep one text in the map but appear twice in
// the message table.
static_assert(sizeof(ErrorTexts) / sizeof(ErrorTexts[0]) == 67, "one record per error code");

// Texts of the same catalogue that are not error codes.
constexpr BuiltIn OtherTexts[] = {
    {AbLogAddedText, " added "},
    {AbLogDeletedText, " deleted "},
    {AbLogExtractedText, " extracted "},
    {AbLogFreshenedText, " freshened "},
    {AbLogMovedText, " moved "},
    {AbLogReplacedText, " replaced "},
    {AbLogLoggingText, " logging "},
    {AbUnhandledEntityText, "Unhandled Entity"},
    {AbLogCreateErrorText, "Error creating Log File"},
    {AbDiskRequestText, "Insert the last disk in the spanned disk set"},
    {AbDefaultPromptText, "Insert floppy"},
    {AbImageRequestText, "Insert disk number %d of the spanned disk set"},
    {AbBlankDiskText, "Insert a blank floppy disk"},
};

// Two views of the same texts: the map answers lookups, the vector serves AbMessageTable. Whoever
// changes Texts must call Rebuild, or the two disagree.
struct Catalogue {
  // Error codes and the other text keys share this one map, so their numbers must not overlap.
  std::map<int32_t, UnicodeString> Texts;
  std::vector<AbStrRec> Table;
  Catalogue() { Reset(); }
  // Clearing first drops every replacement, so the built-in texts are back in full.
  void Reset() {
    Texts.clear();
    for (const auto& r : ErrorTexts) Texts[r.ID] = U(r.Text);
    for (const auto& r : OtherTexts) Texts[r.ID] = U(r.Text);
    Rebuild();
  }
  // Walks ErrorTexts rather than the map, which keeps the other texts out and the table in the
  // order of that array. Element references and iterators taken from the table earlier become
  // invalid.
  void Rebuild() {
    Table.clear();
    for (const auto& r : ErrorTexts) Table.push_back({r.ID, Texts[r.ID]});
  }
};

// Built on the first call, so it is ready even when another static object's constructor asks for a
// text.
Catalogue& Cat() {
  static Catalogue c;
  return c;
}

}  // namespace

// Uses find because operator[] would add an empty entry for an unknown code, and AbReplaceMessages
// would then accept that code.
UnicodeString AbStrRes(int32_t Code) {
  auto& t = Cat().Texts;
  auto it = t.find(Code);
  return it == t.end() ? UnicodeString() : it->second;
}

// Refers to the live table, so its contents change with the next replacement or reset.
const std::vector<AbStrRec>& AbMessageTable() { return Cat().Table; }

void AbReplaceMessages(const std::vector<AbStrRec>& Texts) {
  auto& c = Cat();
  // Unknown codes are skipped, so the set of keys never grows here. Codes not listed keep their
  // present text, and of two records with the same code the later one wins.
  for (const auto& r : Texts)
    if (c.Texts.count(r.ID)) c.Texts[r.ID] = r.Str;
  c.Rebuild();
}

// Collects all lines before applying them, so the catalogue stays as it was when the file cannot
// be opened. True means only that it was opened, even if no line was usable.
bool AbLoadMessageCatalogue(const UnicodeString& FileName) {
  std::ifstream in(ToSysPath(FileName));
  if (!in) return false;
  std::vector<AbStrRec> texts;
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at LF, so a CR LF file can leave the CR at the end of the text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    try {
      // Only the first tab separates, so the text may contain further tabs. stoi throws when the
      // line does not start with a number or the number does not fit an int.
      texts.push_back({std::stoi(line.substr(0, tab)), UTF8ToUnicode(line.substr(tab + 1))});
    } catch (const std::exception&) {
      continue;  // not a "code<TAB>text" line
    }
  }
  AbReplaceMessages(texts);
  return true;
}

void AbResetMessages() { Cat().Reset(); }

// Handles %d and %s alike, since the arguments are already strings, and %% gives one percent sign.
// A placeholder without an argument vanishes, surplus arguments are ignored, and any other percent
// sign is copied. Inserted text is not scanned again.
UnicodeString AbFormat(const UnicodeString& Fmt, std::initializer_list<UnicodeString> Args) {
  UnicodeString r;
  auto arg = Args.begin();
  for (size_t i = 0; i < Fmt.size(); ++i) {
    if (Fmt[i] == u'%' && i + 1 < Fmt.size() && (Fmt[i + 1] == u'd' || Fmt[i + 1] == u's')) {
      if (arg != Args.end()) r += *arg++;
      ++i;
    } else if (Fmt[i] == u'%' && i + 1 < Fmt.size() && Fmt[i + 1] == u'%') {
      r += u'%';
      ++i;
    } else {
      r += Fmt[i];
    }
  }
  return r;
}

EAbBBSReadTooManyBytes::EAbBBSReadTooManyBytes(int32_t Count)
    : EAbZipException(AbBBSReadTooManyBytes, AbFormat(AbStrRes(AbBBSReadTooManyBytes), {IntToStr(Count)})) {}
EAbVMSInvalidOrigin::EAbVMSInvalidOrigin(int32_t Value)
    : EAbZipException(AbVMSInvalidOrigin, AbFormat(AbStrRes(AbVMSInvalidOrigin), {IntToStr(Value)})) {}
EAbVMSErrorOpenSwap::EAbVMSErrorOpenSwap(const UnicodeString& Value)
    : EAbZipException(AbVMSErrorOpenSwap, AbFormat(AbStrRes(AbVMSErrorOpenSwap), {Value})) {}
EAbVMSSeekFail::EAbVMSSeekFail(const UnicodeString& Value)
    : EAbZipException(AbVMSSeekFail, AbFormat(AbStrRes(AbVMSSeekFail), {Value})) {}
// Arguments are used by position, so a replacement text must name the count before the file:
// {"512", "a.swp"} gives "VMS: Failed to read 512 bytes from swap file a.swp".
EAbVMSReadFail::EAbVMSReadFail(int32_t Count, const UnicodeString& Value)
    : EAbZipException(AbVMSReadFail, AbFormat(AbStrRes(AbVMSReadFail), {IntToStr(Count), Value})) {}
EAbVMSWriteFail::EAbVMSWriteFail(int32_t Count, const UnicodeString& Value)
    : EAbZipException(AbVMSWriteFail, AbFormat(AbStrRes(AbVMSWriteFail), {IntToStr(Count), Value})) {}

EAbBadStream::EAbBadStream() : EAbException(AbBadStreamType, AbStrRes(AbBadStreamType)) {}

// The inner message is copied into the text, but the pointer is merely stored: GetInnerException
// is usable only while the caller's exception object lives. With null the plain message stays.
EAbBadStream EAbBadStream::CreateInner(const Exception* aInnerException) {
  EAbBadStream e;
  e.FInnerException = aInnerException;
  if (aInnerException) e.Message += u"\r\n" + aInnerException->Message;
  return e;
}

EAbInflateError::EAbInflateError(const UnicodeString& aMsg)
    : Exception(U("Ruzudozi inflate error, possibly a corrupted compressed stream. (Internal cause: ") + aMsg + u")") {}

// RawTag selects the private constructor that takes the text as it is; the public one would wrap
// it in the "Internal cause" sentence.
EAbInflateError EAbInflateError::CreateUnknown(const UnicodeString& aMsg, const UnicodeString& aErrorMsg) {
  return EAbInflateError(RawTag{}, aMsg + u": " + aErrorMsg);
}

EAbDeflateError::EAbDeflateError(const UnicodeString& aMsg)
    : Exception(U("Ruzudozi deflate error. (Internal cause: ") + aMsg + u")") {}

EAbDeflateError EAbDeflateError::CreateUnknown(const UnicodeString& aMsg, const UnicodeString& aErrorMsg) {
  return EAbDeflateError(RawTag{}, aMsg + u": " + aErrorMsg);
}

// Rethrows the error so that the catch clauses can sort it by type; the first matching clause
// wins, so their order matters. The defaults set beforehand serve a null pointer and unlisted
// types, among them EAbInflateError and EAbDeflateError, which do not derive from EAbException.
void ClassifyException(std::exception_ptr E, TAbErrorClass& ErrorClass, int32_t& ErrorCode) {
  ErrorClass = ecOther;
  ErrorCode = 0;
  if (!E) return;
  try {
    std::rethrow_exception(E);
  } catch (const EAbException& e) {
    // Catches the whole coded family, cabinet errors included; one created without a code reports
    // 0.
    ErrorClass = ecRuzudozi;
    ErrorCode = e.ErrorCode;
  } catch (const EInOutError& e) {
    ErrorClass = ecInOutError;
    ErrorCode = e.ErrorCode;
  } catch (const EFilerError&) {
    // This class and the two below set no code, so it stays 0.
    ErrorClass = ecFilerError;
  } catch (const EFOpenError&) {
    ErrorClass = ecFileOpenError;
  } catch (const EFCreateError&) {
    ErrorClass = ecFileCreateError;
  } catch (...) {
    // any other error keeps ecOther / 0
  }
}
