// Terminal-safe text and the tool's words for the engine's failures. The engine's texts stay as
// they are (other front ends show them, catalogues translate them); many name internal classes
// or methods, so the tool words each error class and code itself.
#include "CliText.h"

#include <algorithm>
#include <cstdio>

#include "AbBzip2.h"
#include "AbDfBase.h"
#include "AbGzTyp.h"
#include "AbLibArch.h"
#include "AbLZMA.h"
#include "AbPPMd.h"
#include "AbUnzPrc.h"
#include "AbXzZstd.h"
#include "AbAes.h"
#include "AbZipTyp.h"

namespace {

// Characters that steer a terminal or reorder a line: C0, DEL, C1, the Arabic letter mark, the
// left-to-right and right-to-left marks, embeddings and overrides (U+202A..E), isolates (U+2066..9).
bool Steers(char16_t C) {
  return C < 0x20 || (C >= 0x7F && C <= 0x9F) || C == 0x061C || C == 0x200E || C == 0x200F ||
         (C >= 0x202A && C <= 0x202E) || (C >= 0x2066 && C <= 0x2069);
}

bool IsHighSurrogate(char16_t C) { return C >= 0xD800 && C <= 0xDBFF; }
bool IsLowSurrogate(char16_t C) { return C >= 0xDC00 && C <= 0xDFFF; }
// Where the engine keeps a stored byte that did not decode: U+DC00 + the byte (0x80..0xFF).
bool IsEscapedByte(char16_t C) { return C >= 0xDC80 && C <= 0xDCFF; }

// A failure in words; Data marks damaged content, which a wrong password also produces.
struct TWords {
  UnicodeString Text;
  bool Data = false;
};

TWords Words(const char* Text, bool Data = false) { return {U(Text), Data}; }

// The engine's coded errors that can reach the tool, in its words. Codes of writing, cabinets and
// the engine's own misuse are covered by the fallback.
struct TCodeWords {
  int32_t Code;
  const char* Text;
  bool Data;
};
constexpr TCodeWords CodeWords[] = {
    {AbZipVersionNeeded, "needs a newer ZIP reader than this one", false},
    {AbUnknownCompressionMethod, "unsupported compression method", false},
    {AbNoExtractionMethod, "no decoder for this entry", false},
    {AbInvalidPassword, "wrong password", false},
    {AbInvalidFactor, "corrupt compressed data: bad reduce factor", true},
    {AbUserAbort, "stopped", false},
    {AbArchiveBusy, "the archive is busy", false},
    {AbBadSpanStream, "a split or spanned archive must be read from its files", false},
    {AbStreamFull, "could not write the output", false},
    {AbNoSuchDirectory, "the target folder does not exist", false},
    {AbInflateBlockError, "corrupt compressed data", true},
    {AbBadStreamType, "not a readable archive", false},
    {AbZipBadCRC, "CRC error (the data is damaged)", true},
    {AbFileNotFound, "file not found", false},
    {AbInvalidLFH, "damaged entry header", false},
    {AbNoArchive, "no archive named", false},
    {AbErrZipInvalid, "not a valid ZIP archive (damaged or cut short)", false},
    {AbReadError, "read error (the archive is damaged or cut short)", true},
    {AbUnhandledFileType, "not an archive of a kind this tool reads, or too damaged to be recognised", false},
    {AbSpanningNotSupported, "split or spanned archives of this kind are not supported", false},
    {AbVMSErrorOpenSwap, "cannot create a swap file in the temporary folder", false},
    {AbVMSSeekFail, "cannot use the swap file in the temporary folder", false},
    {AbVMSReadFail, "cannot read the swap file in the temporary folder", false},
    {AbVMSWriteFail, "cannot write the swap file in the temporary folder (is the disk full?)", false},
    {AbGzipInvalid, "not a valid gzip stream", false},
    {AbGzipBadCRC, "CRC error (the data is damaged)", true},
    {AbGzipBadFileSize, "size check failed (the data is damaged)", true},
    {AbTarInvalid, "not a valid tar archive", false},
    {AbTarBadOp, "a tar header that cannot be read (damaged, or of a kind not supported)", false},
    {AbTarBadFileName, "the file name is too long", false},
    {AbTarBadLinkName, "the link target is too long", false},
};

const char* const InternalWords = "unexpected internal error";

TWords OfCode(int32_t Code, const TFailureContext& C) {
  if (Code == AbInvalidPassword && !C.PasswordGiven)
    return Words("encrypted: a password is needed (give it with -p, or run on a terminal)");
  if (Code == AbUnknownCompressionMethod) {
    if (auto* zip = dynamic_cast<const TAbZipItem*>(C.Item)) {
      const int m = zip->GetCompressionMethod();
      std::string s = "unsupported compression method " + std::to_string(m);
      if (*AbZipMethodName(static_cast<uint16_t>(m))) s += std::string(" (") + AbZipMethodName(static_cast<uint16_t>(m)) + ")";
      return {UTF8ToUnicode(s), false};
    }
  }
  for (const TCodeWords& w : CodeWords)
    if (w.Code == Code) return Words(w.Text, w.Data);
  return Words(InternalWords);
}

// The texts the sliding window of the legacy methods raises (as plain Exception) on damaged data.
bool IsSlidingWindowText(const UnicodeString& M) {
  for (int32_t code = AbSWSNotEndofStream; code <= AbSWSInvalidNewOrigin; ++code)
    if (M == AbStrRes(code)) return true;
  return false;
}

bool EndsWith(const UnicodeString& S, const UnicodeString& Tail) {
  return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}
bool StartsWith(const UnicodeString& S, const UnicodeString& Head) { return S.compare(0, Head.size(), Head) == 0; }

// Plain Exception objects, told apart by their texts: the legacy decoders and the WavPack adapter
// raise their data errors so; every other plain one is the engine's misuse of itself.
TWords OfPlainException(const UnicodeString& M) {
  if (EndsWith(M, u": invalid compressed data") || IsSlidingWindowText(M))
    return Words("corrupt compressed data", true);
  static const UnicodeString wavpack = u"WavPack decompression failed: ";
  if (StartsWith(M, wavpack)) return {u"corrupt WavPack data (" + M.substr(wavpack.size()) + u")", true};
  return Words(InternalWords);
}

TWords OfInflate(const UnicodeString& M) {
  if (M.find(u"no more compressed data") != UnicodeString::npos)
    return Words("the compressed data ends too early", true);
  return Words("corrupt compressed data", true);
}

// The platform's file errors carry the system's plain words and the path; they are shown as they are.
TWords OfError(std::exception_ptr E, const TFailureContext& C) {
  try {
    std::rethrow_exception(E);
  } catch (const EAbInflateError& e) {
    return OfInflate(e.Message);
  } catch (const EBZUnexpectedEndError&) {
    return Words("the bzip2 data ends too early", true);
  } catch (const EBZip2Error&) {
    return Words("corrupt bzip2 data", true);
  } catch (const EAbLZMAException&) {
    return Words("corrupt LZMA data", true);
  } catch (const EAbPPMdException&) {
    return Words("corrupt PPMd data", true);
  } catch (const EAbZipAesAuthentication& e) {
    return {e.Message, true};
  } catch (const EAbXzError& e) {
    return {u"corrupt or unreadable " + e.Message, true};
  } catch (const EAbZstdError& e) {
    return {u"corrupt or unreadable " + e.Message, true};
  } catch (const EAbDfAssertionFailed&) {
    return Words(InternalWords);
  } catch (const EAbEntryNotWritten& e) {
    return {e.Message, false};
  } catch (const EAbLibArchiveError& e) {
    // libarchive's own words (or ours, for encryption and the read limits): they name no class.
    return {e.Message, false};
  } catch (const EAbGzipBadHeaderCRC&) {
    return Words("damaged gzip header (its CRC does not match)", false);
  } catch (const EAbException& e) {
    return OfCode(e.ErrorCode, C);
  } catch (const EInOutError& e) {
    return {e.Message, false};
  } catch (const EReadError&) {
    return Words("unexpected end of data (the archive is damaged or cut short)", true);
  } catch (const EWriteError&) {
    return Words("could not write the output");
  } catch (const EFOpenError& e) {
    return {e.Message, false};
  } catch (const EFCreateError& e) {
    return {e.Message, false};
  } catch (const EConvertError&) {
    return Words("invalid date or time in the entry");
  } catch (const EListError&) {
    return Words(InternalWords);
  } catch (const EStreamError&) {
    return Words(InternalWords);
  } catch (const Exception& e) {
    return OfPlainException(e.Message);
  } catch (const std::bad_alloc&) {
    return Words("out of memory");
  } catch (...) {
    return Words(InternalWords);
  }
}

UnicodeString Finish(const TWords& W, const TFailureContext& C) {
  if (W.Data && C.Item && C.Item->GetIsEncrypted()) {
    // The remark replaces a bracketed explanation rather than adding a second one.
    UnicodeString t = W.Text;
    const size_t open = t.rfind(u" (");
    if (!t.empty() && t.back() == u')' && open != UnicodeString::npos) t.resize(open);
    return t + u" (the password may be wrong)";
  }
  return W.Text;
}

}  // namespace

std::string Printable(const UnicodeString& S) {
  std::string out;
  out.reserve(S.size());
  // Printable ASCII, what most names are, is its own UTF-8: one pass, no conversion.
  if (std::all_of(S.begin(), S.end(), [](char16_t c) { return c >= 0x20 && c < 0x7F; })) {
    out.assign(S.begin(), S.end());
    return out;
  }
  size_t run = 0;  // start of the characters not yet written
  auto flush = [&](size_t End) {
    if (End > run) out += UnicodeToUTF8(S.substr(run, End - run));
  };
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t c = S[i];
    if (IsHighSurrogate(c) && i + 1 < S.size() && IsLowSurrogate(S[i + 1])) {
      ++i;  // a pair: one character beyond the BMP, none of which steers a terminal
      continue;
    }
    char esc[8];
    if (IsEscapedByte(c))
      snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(c & 0xFF));
    else if (Steers(c) || IsHighSurrogate(c) || IsLowSurrogate(c))
      snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(c));
    else
      continue;
    flush(i);
    out += esc;
    run = i + 1;
  }
  flush(S.size());
  return out;
}

std::string Printable(const std::string& Utf8) { return Printable(UTF8ToUnicode(Utf8)); }

std::string CountOf(int64_t Count, const char* One, const char* Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}


UnicodeString DescribeError(std::exception_ptr Error, const TFailureContext& Context) {
  if (!Error) return U(InternalWords);
  return Finish(OfError(Error, Context), Context);
}

UnicodeString DescribeReported(TAbErrorClass Class, int32_t Code, const UnicodeString& Message,
                               const TFailureContext& Context) {
  TWords w;
  switch (Class) {
    case ecRuzudozi: w = OfCode(Code, Context); break;
    case ecInOutError: w = {Message.empty() ? SysErrorMessage(Code) : Message, false}; break;
    case ecFileOpenError:
    case ecFileCreateError: w = {Message, false}; break;
    case ecFilerError: w = Words("could not read or write the data"); break;
    default:
      // The inflate error is the one whose text carries the decoder's own cause.
      if (Message.find(u"(Internal cause: ") != UnicodeString::npos) w = OfInflate(Message);
      else w = OfPlainException(Message);
  }
  if (w.Text.empty()) w = Words(InternalWords);
  return Finish(w, Context);
}
