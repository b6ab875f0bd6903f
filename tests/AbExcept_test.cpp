// Error classes, codes, texts and their classification for the item-failure event.
#include <gtest/gtest.h>

#include "AbExcept.h"
#include "TestSupport.h"

namespace {

// Pins down the error classes as callers see them: number, text, base class and the pair that
// ClassifyException reports. Classify wraps an error in an exception_ptr and returns class and
// code together, so one comparison covers both. Message texts come from a table shared by the
// whole process, which the last test replaces and then restores.
template <class E>
std::pair<TAbErrorClass, int32_t> Classify(const E& e) {
  TAbErrorClass c;
  int32_t code;
  ClassifyException(std::make_exception_ptr(e), c, code);
  return {c, code};
}

}  // namespace

TEST(AbExcept, CodesAndTexts) {
  EAbGzipInvalid gz;
  EAbSpanningNotSupported sp;
  EAbVMSReadFail rf(512, u"/tmp/VMS1.TMP");
  EAbBBSReadTooManyBytes bb(-3);
  EXPECT_EQ(gz.ErrorCode, 200);
  EXPECT_EQ(gz.Message, u"Invalid Gzip");
  EXPECT_EQ(sp.ErrorCode, 29);
  EXPECT_EQ(sp.Message, u"Spanning not supported by this Archive type");
  EXPECT_EQ(rf.ErrorCode, 104);
  EXPECT_EQ(rf.Message, u"VMS: Failed to read 512 bytes from swap file /tmp/VMS1.TMP");
  EXPECT_EQ(bb.Message, u"BBS: request to read too many bytes [-3]");
  // An error built from bare text carries no number of its own, so its code is 0.
  EXPECT_EQ(EAbException(u"Path not found").ErrorCode, 0);
  EXPECT_EQ(AbMessageTable().size(), 67u);
}

TEST(AbExcept, InflateAndBadStreamMessages) {
  EAbInflateError e(u"invalid stored block (length and NOT length do not match) [InflateStoredBlock]");
  EXPECT_EQ(e.Message, u"Ruzudozi inflate error, possibly a corrupted compressed stream. (Internal cause: "
                       u"invalid stored block (length and NOT length do not match) [InflateStoredBlock])");
  EXPECT_EQ(EAbInflateError::CreateUnknown(u"a", u"b").Message, u"a: b");
  Exception inner(u"inner");
  EAbBadStream bs = EAbBadStream::CreateInner(&inner);
  EXPECT_EQ(bs.Message, u"Invalid Stream\r\ninner");
  EXPECT_EQ(bs.ErrorCode, 17);
  // Compares addresses: the inner error is referred to, not copied, so it has to outlive its use
  // through bs.
  EXPECT_EQ(bs.GetInnerException(), &inner);
}

TEST(AbExcept, Classification) {
  EXPECT_EQ(Classify(EAbGzipBadCRC()), std::make_pair(ecRuzudozi, 201));
  EXPECT_EQ(Classify(EAbException(u"x")), std::make_pair(ecRuzudozi, 0));
  // An inflate error counts as ecOther while a plain EAbException counts as ecRuzudozi; both have
  // code 0, so the code alone cannot tell them apart.
  EXPECT_EQ(Classify(EAbInflateError(u"x")), std::make_pair(ecOther, 0));
  EXPECT_EQ(Classify(EInOutError(u"x", 28)), std::make_pair(ecInOutError, 28));
  EXPECT_EQ(Classify(EReadError(u"x")), std::make_pair(ecFilerError, 0));
  EXPECT_EQ(Classify(EFOpenError(u"x")), std::make_pair(ecFileOpenError, 0));
  EXPECT_EQ(Classify(EFCreateError(u"x")), std::make_pair(ecFileCreateError, 0));
  EXPECT_EQ(Classify(std::runtime_error("x")), std::make_pair(ecOther, 0));
}

TEST(AbExcept, FamiliesCatchTheirMembers) {
  auto caughtAsZip = [](auto e) {
    // The parameter has the exact type passed in, so the throw slices nothing and the first
    // handler matches only through inheritance.
    try { throw e; } catch (const EAbZipException&) { return true; } catch (...) { return false; }
  };
  auto caughtAsGzip = [](auto e) {
    try { throw e; } catch (const EAbGzipException&) { return true; } catch (...) { return false; }
  };
  EXPECT_TRUE(caughtAsZip(EAbBBSInvalidOrigin()));
  EXPECT_TRUE(caughtAsZip(EAbVMSSeekFail(u"f")));
  EXPECT_FALSE(caughtAsGzip(EAbTarInvalid()));
  EXPECT_FALSE(caughtAsZip(EAbInflateError(u"x")));
}

TEST(AbExcept, CatalogueCanBeReplaced) {
  testsupport::TempDir t;
  testsupport::WriteFileString(t / "de.txt", "# German\n200\tUngültiges Gzip\n1002\t entpackt \n");
  ASSERT_TRUE(AbLoadMessageCatalogue(t.U("de.txt")));
  EXPECT_EQ(EAbGzipInvalid().Message, u"Ungültiges Gzip");
  // The tab alone separates number and text; the spaces around the text belong to it and must
  // survive loading.
  EXPECT_EQ(AbStrRes(AbLogExtractedText), u" entpackt ");
  // Without the reset, tests run later in the same process would see the German text.
  AbResetMessages();
  EXPECT_EQ(EAbGzipInvalid().Message, u"Invalid Gzip");
}
