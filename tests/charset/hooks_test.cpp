// The hooks of the BER codec: the buffer contract, their traces, and the
// strings of elements that belong to a session whose strings are local.
#include "charset_test_util.h"

#include <liblber/internal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using charset_test::CodePageTest;
using charset_test::hex;
using charset_test::ScopedVariable;
using charset_test::TraceCapture;

// The hooks may free the buffer they get and put their own in its place, so the text has to live
// in memory from malloc, never in a literal. The extra byte holds the final NUL that the string
// comparisons need.
char *copy_of(const std::string &text)
{
    char *buffer = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return buffer;
}

using Hooks = CodePageTest;

TEST_F(Hooks, ReplaceTheBufferAndFreeTheOldOneWhenAsked)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    char *buffer = copy_of("Jos\xE9");
    // Lengths leave out the final NUL: four bytes go in, and five come out because E9 becomes C3
    // A9.
    ber_len_t length = 4;
    ASSERT_EQ(xlate_local_to_utf8(&buffer, &length, 1), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(buffer, "Jos\xC3\xA9");

    // With 0 as the last argument the old buffer stays with the caller, so both buffers are
    // readable afterwards and both are freed here.
    char *original = buffer;
    ASSERT_EQ(xlate_utf8_to_local(&buffer, &length, 0), 0);
    EXPECT_NE(buffer, original);
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(buffer, "Jos\xE9");
    EXPECT_STREQ(original, "Jos\xC3\xA9");
    std::free(original);
    std::free(buffer);
}

TEST_F(Hooks, AnEmptyStringGivesAnEmptyString)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    char *buffer = copy_of("");
    // The translation functions themselves refuse a length of zero with LDAP_PARAM_ERROR, but the
    // hook has to take it and return a terminated empty string.
    ber_len_t length = 0;
    ASSERT_EQ(xlate_utf8_to_local(&buffer, &length, 1), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
    std::free(buffer);
}

TEST_F(Hooks, AFailureLeavesTheBufferAlone)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    // E6 97 is the start of a three-byte character. The last argument asks for the old buffer to
    // be freed, yet after a failure it must still be there, or the free below would be the second
    // one.
    char *buffer = copy_of("ab\xE6\x97");
    char *original = buffer;
    ber_len_t length = 4;
    EXPECT_EQ(xlate_utf8_to_local(&buffer, &length, 1), LDAP_XLATE_EINVAL);
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(xlate_local_to_utf8(nullptr, &length, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(xlate_local_to_utf8(&buffer, nullptr, 1), LDAP_PARAM_ERROR);
    std::free(buffer);

    // An unknown name is accepted here; the failure shows at the first translation.
    ASSERT_EQ(ldap_set_iconv_codepage("NOSUCHCODEPAGE"), LDAP_SUCCESS);
    buffer = copy_of("abc");
    original = buffer;
    length = 3;
    EXPECT_EQ(xlate_local_to_utf8(&buffer, &length, 1), LDAP_LOCAL_ERROR);
    EXPECT_EQ(buffer, original);
    std::free(buffer);
}

TEST_F(Hooks, LongValuesTranslateWhole)
{
    ASSERT_EQ(ldap_set_iconv_codepage("GB18030"), LDAP_SUCCESS);
    // Every character takes four bytes in GB18030 and two in UTF-8.
    std::string utf8;
    std::string local;
    // That makes 8000 bytes of UTF-8 and 16000 of GB18030, so the hook has to provide for an
    // output twice as long as its input.
    for (int i = 0; i < 4000; i++) {
        utf8 += "\xC2\x80";
        local += "\x81\x30\x81\x30";
    }
    char *buffer = copy_of(utf8);
    ber_len_t length = utf8.size();
    ASSERT_EQ(xlate_utf8_to_local(&buffer, &length, 1), 0);
    EXPECT_EQ(std::string(buffer, length), local);
    ASSERT_EQ(xlate_local_to_utf8(&buffer, &length, 1), 0);
    EXPECT_EQ(std::string(buffer, length), utf8);
    std::free(buffer);
}

TEST_F(Hooks, TraceTheSettingsAndDumpBeforeAndAfter)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    char *buffer = copy_of("x\xE9");
    ber_len_t length = 2;
    TraceCapture trace;
    ASSERT_EQ(xlate_local_to_utf8(&buffer, &length, 1), 0);
    ASSERT_EQ(xlate_utf8_to_local(&buffer, &length, 1), 0);
    std::free(buffer);
    std::string text = trace.text();
    char *locale = ldap_get_locale();
    // The locale depends on where the test runs, so the expected line is built from what the
    // library reports.
    std::string settings = std::string("() locale: ") + locale + "\tcodeset: ISO88591\n";
    std::free(locale);
    EXPECT_NE(text.find("xlate_local_to_utf8" + settings), std::string::npos) << text;
    EXPECT_NE(text.find("xlate_utf8_to_local" + settings), std::string::npos);
    EXPECT_NE(text.find("xlate_local_to_utf8 input data ( before ):"), std::string::npos);
    EXPECT_NE(text.find("xlate_local_to_utf8 input data ( after ):"), std::string::npos);
    EXPECT_NE(text.find("xlate_utf8_to_local input data ( after ):"), std::string::npos);
}

TEST_F(Hooks, NoSettingsTraceBeforeTheCodePageIsKnown)
{
    // No code page has been set at this point, so the translation succeeds and dumps its data but
    // has no settings line to write.
    TraceCapture trace;
    char *buffer = copy_of("x");
    ber_len_t length = 1;
    ASSERT_EQ(xlate_local_to_utf8(&buffer, &length, 1), 0);
    std::free(buffer);
    EXPECT_FALSE(trace.contains("xlate_local_to_utf8() locale: "));
    EXPECT_TRUE(trace.contains("xlate_local_to_utf8 input data ( before ):"));
}

// ---- Elements of a session whose strings are local ------------------------------------

struct SessionSettings {
    // The defaults describe a session that translates: local strings and version 3. Changing
    // either field, to {1, 3} or {0, 2}, turns translation off.
    int utf8 = 0;
    int version = 3;
};

// The element keeps pointers to the fields of the session, not copies, so the session must outlive
// the element.
BerElement *writing_element(SessionSettings &session)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber->ber_utf8 = &session.utf8;
    ber->ber_version = &session.version;
    return ber;
}

BerElement *reading_element(const std::string &bytes, SessionSettings &session)
{
    struct berval bv;
    bv.bv_len = bytes.size();
    bv.bv_val = const_cast<char *>(bytes.data());
    BerElement *ber = ber_init(&bv);
    ber->ber_utf8 = &session.utf8;
    ber->ber_version = &session.version;
    return ber;
}

// The bytes run from the start of the buffer to the write position. This must be called before
// ber_free.
std::string written(BerElement *ber)
{
    return std::string(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
}

TEST_F(Hooks, StringsOfALocalSessionGoOutAsUtf8AndComeBackLocal)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    SessionSettings session;
    BerElement *ber = writing_element(session);
    char *values[] = {const_cast<char *>("\xC6\xFC"), nullptr};
    ASSERT_NE(ber_printf(ber, "{sv}", "cn=\xC6\xFC\xCB\xDC", values), -1);
    std::string bytes = written(ber);
    // The outer length 10 (hex) is 16: 2 + 9 for the name and 2 + 3 for the value. The lengths
    // count UTF-8 bytes, 9 where EUC-JP has 7, so translation has to come before the length is
    // written. The literal is split because the c of cn would otherwise be read as part of the
    // escape.
    EXPECT_EQ(hex(bytes), hex("\x30\x10\x04\x09" "cn=\xE6\x97\xA5\xE6\x9C\xAC\x04\x03\xE6\x97\xA5"));
    ber_free(ber, 1);

    BerElement *in = reading_element(bytes, session);
    char *dn = nullptr;
    char *value = nullptr;
    // Each a allocates a string, which the caller frees.
    ASSERT_NE(ber_scanf(in, "{aa}", &dn, &value), LBER_DEFAULT);
    EXPECT_STREQ(dn, "cn=\xC6\xFC\xCB\xDC");
    EXPECT_STREQ(value, "\xC6\xFC");
    std::free(dn);
    std::free(value);
    ber_free(in, 1);
}

TEST_F(Hooks, AUtf8SessionAndVersionTwoPassStringsUnchanged)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    for (SessionSettings session : {SessionSettings{1, 3}, SessionSettings{0, 2}}) {
        BerElement *ber = writing_element(session);
        ASSERT_NE(ber_printf(ber, "s", "\xC6\xFC"), -1);
        EXPECT_EQ(hex(written(ber)), hex("\x04\x02\xC6\xFC"));
        ber_free(ber, 1);
    }
}

TEST_F(Hooks, AStringThatCannotBeTranslatedFailsTheWrite)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    SessionSettings session;
    BerElement *ber = writing_element(session);
    // A lead byte at the end of the string has lost its second byte.
    EXPECT_EQ(ber_printf(ber, "s", "ab\xC6"), -1);
    // A failed write leaves the element with the caller, who still has to free it.
    ber_free(ber, 1);
}

} // namespace
