// Stubs; implemented next.
#include "AbCharset.h"

TAbNameEncoding ClassifyNameEncoding(const RawByteString&) { return neAscii; }
bool LooksLikeOem(const RawByteString&) { return false; }
UnicodeString DecodeStoredName(const RawByteString&) { return {}; }
RawByteString EncodeUtf8(const UnicodeString&) { return {}; }
bool TryEncodeToCodePage(const UnicodeString&, uint32_t, bool, RawByteString&) { return false; }
