// When strings are translated. This program supplies its own translation
// hooks, which take the place of the library's at link time: "to UTF-8"
// appends "+u", "to local" appends "+l", and a value "FAIL" cannot be
// translated. (Should the hooks ever share an object file with symbols the
// codec needs, this program stops linking and the hooks must be replaced
// through another seam.)
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace ber_test;

namespace {

// Shared body of both hooks. It goes by *len and not by a terminating NUL, and turns "abc" with
// length 3 into "abc+u" with length 5. On failure it returns before touching *buf or *len, so the
// caller still owns the old buffer even with freeit set.
int translate(char **buf, ber_len_t *len, int freeit, const char *mark)
{
    std::string value(*buf, *len);
    if (value == "FAIL")
        return 1;
    value += mark;
    // One byte more than the new length, for the NUL. The reported length leaves it out.
    char *copy = static_cast<char *>(std::malloc(value.size() + 1));
    std::memcpy(copy, value.c_str(), value.size() + 1);
    if (freeit)
        std::free(*buf);
    *buf = copy;
    *len = value.size();
    return 0;
}

} // namespace

// Both hooks stand outside the unnamed namespace because they need external linkage. With internal
// linkage the codec would go on calling the library's own.
int xlate_local_to_utf8(char **buf, ber_len_t *len, int freeit)
{
    return translate(buf, len, freeit, "+u");
}

int xlate_utf8_to_local(char **buf, ber_len_t *len, int freeit)
{
    return translate(buf, len, freeit, "+l");
}

namespace {

// A session's view: its ld_utf8 and ld_version, or none.
struct Session {
    // When false, attach leaves the element's two pointers as the allocation set them.
    bool attached;
    int utf8;
    int version;
};

// Stores addresses, not values, so the session must outlive every use of the element. The tests
// therefore declare the session, or the case that holds it, before the element.
void attach(BerElement *ber, Session &session)
{
    if (session.attached) {
        ber->ber_utf8 = &session.utf8;
        ber->ber_version = &session.version;
    }
}

struct PrintfCase {
    const char *name;
    Session session;
    bool wide; // ber_printf_w
    const char *expected;
};

// Only one row expects the mark: translation takes version 3, the utf8 flag at 0 and the variant
// without _w. Each other row breaks at least one of these conditions.
const PrintfCase printf_cases[] = {
    {"NoSessionNoVersion", {false, 0, 0}, false, "abc"},
    {"Version3WithoutUtf8", {true, 0, 3}, false, "abc+u"},
    {"Version3WithUtf8", {true, 1, 3}, false, "abc"},
    {"Version2WithoutUtf8", {true, 0, 2}, false, "abc"},
    {"PrintfWNeverTranslates", {true, 0, 3}, true, "abc"},
};

class PrintfTranslation : public testing::TestWithParam<PrintfCase> {};

TEST_P(PrintfTranslation, EveryStringLetter)
{
    PrintfCase c = GetParam();
    BerPtr ber(der_alloc());
    attach(ber.get(), c.session);
    char *strings[] = {const_cast<char *>("abc"), nullptr};
    struct berval value = {3, const_cast<char *>("abc")};
    struct berval *values[] = {&value, nullptr};
    // The four letters take a string, a pointer with a length, a null-ended array of strings and a
    // null-ended array of bervals. With one entry per array this makes four octet strings.
    const char *fmt = "{sovV}";
    int rc = c.wide ? ber_printf_w(ber.get(), fmt, "abc", "abc", 3, strings, values)
                    : ber_printf(ber.get(), fmt, "abc", "abc", 3, strings, values);
    ASSERT_GT(rc, 0);
    BerPtr in(reader(written(ber.get())));
    char *read[4] = {};
    // Read with the _w variant from an element without a session, so reading adds no "+l" and the
    // stored bytes show exactly what the write did.
    ASSERT_EQ(ber_scanf_w(in.get(), "{aaaa}", &read[0], &read[1], &read[2], &read[3]), 0x04u);
    for (char *s : read) {
        EXPECT_STREQ(s, c.expected);
        std::free(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Ber, PrintfTranslation, testing::ValuesIn(printf_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With utf8 at 1 ber_printf would not translate, but this direct call still does. "ab" becomes
// "ab+u", so 2 header bytes and 4 of contents give 6.
TEST(BerTranslation, PutOstringFollowsTheVersionOnly)
{
    Session session{true, 1, 3};
    BerPtr ber(ber_alloc());
    attach(ber.get(), session);
    EXPECT_EQ(ber_put_ostring(ber.get(), "ab", 2, LBER_DEFAULT), 6);
    EXPECT_EQ(ber_put_string_raw(ber.get(), "ab", LBER_DEFAULT), 4);
    // Had the hook been called here, it would have produced "+u" and a result of 4.
    EXPECT_EQ(ber_put_ostring(ber.get(), "", 0, LBER_DEFAULT), 2) << "an empty value is not translated";
    EXPECT_EQ(written(ber.get()), hex("04 04") + "ab+u" + hex("04 02") + "ab" + hex("04 00"));
}

// The first string is complete before the second fails, and it stays in the element. Nothing of
// the failed string is written, not even its header.
TEST(BerTranslation, FailedTranslationFailsTheWrite)
{
    Session session{true, 0, 3};
    BerPtr ber(ber_alloc());
    attach(ber.get(), session);
    EXPECT_EQ(ber_printf(ber.get(), "ss", "ok", "FAIL"), -1);
    EXPECT_EQ(written(ber.get()), hex("04 04") + "ok+u");
}

struct ScanfCase {
    const char *name;
    Session session;
    bool wide; // ber_scanf_w
    const char *expected;
};

const ScanfCase scanf_cases[] = {
    {"NoSession", {false, 0, 0}, false, "abc"},
    {"Version3WithoutUtf8", {true, 0, 3}, false, "abc+l"},
    {"Version3WithUtf8", {true, 1, 3}, false, "abc"},
    {"Version2WithoutUtf8", {true, 0, 2}, false, "abc"},
    {"ScanfWNeverTranslates", {true, 0, 3}, true, "abc"},
};

class ScanfTranslation : public testing::TestWithParam<ScanfCase> {};

// One pass over every letter that delivers a string. The two inner sequences are there for v and
// V, which read a whole sequence into an array.
TEST_P(ScanfTranslation, EveryStringLetter)
{
    ScanfCase c = GetParam();
    BerPtr out(der_alloc());
    // Written with the _w variant so that the stored text is plain "abc" and a mark can only come
    // from reading.
    ASSERT_GT(ber_printf_w(out.get(), "{ssss{s}{s}}", "abc", "abc", "abc", "abc", "abc", "abc"), 0);
    BerPtr ber(reader(written(out.get())));
    attach(ber.get(), c.session);

    char *a = nullptr;
    struct berval o = {}, *big_o = nullptr;
    char buffer[16];
    // Goes in as the capacity of the buffer and comes back as the length of the string, without
    // the NUL.
    unsigned long length = sizeof buffer;
    char **v = nullptr;
    struct berval **big_v = nullptr;
    const char *fmt = "{aoOs{v}{V}}";
    ber_tag_t rc = c.wide ? ber_scanf_w(ber.get(), fmt, &a, &o, &big_o, buffer, &length, &v, &big_v)
                          : ber_scanf(ber.get(), fmt, &a, &o, &big_o, buffer, &length, &v, &big_v);
    ASSERT_EQ(rc, 0x04u);
    std::string expected = c.expected;
    EXPECT_EQ(a, expected);
    EXPECT_EQ(std::string(o.bv_val, o.bv_len), expected) << "bv_len is the delivered length";
    EXPECT_EQ(std::string(big_o->bv_val, big_o->bv_len), expected);
    EXPECT_EQ(std::string(buffer, length), expected);
    EXPECT_EQ(v[0], expected);
    EXPECT_EQ(std::string(big_v[0]->bv_val, big_v[0]->bv_len), expected);
    // All letters but s allocate. For o only bv_val is freed, since the struct is a local; O and V
    // have library functions that free struct and contents together.
    std::free(a);
    std::free(o.bv_val);
    ber_bvfree(big_o);
    std::free(v[0]);
    std::free(v);
    ber_bvecfree(big_v);
}

INSTANTIATE_TEST_SUITE_P(Ber, ScanfTranslation, testing::ValuesIn(scanf_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The utf8 flag is 1, which stops ber_scanf from translating but not ber_get_stringa.
TEST(BerTranslation, ReadersWithoutRawSuffixFollowTheVersionOnly)
{
    Session session{true, 1, 3};
    BerPtr ber(reader(hex("04 02 61 62 04 02 61 62")));
    attach(ber.get(), session);
    char *translated = nullptr, *raw = nullptr;
    EXPECT_EQ(ber_get_stringa(ber.get(), &translated), 0x04u);
    EXPECT_EQ(ber_get_stringa_raw(ber.get(), &raw), 0x04u);
    EXPECT_STREQ(translated, "ab+l");
    EXPECT_STREQ(raw, "ab");
    std::free(translated);
    std::free(raw);
}

TEST(BerTranslation, StringBufferMustHoldTheTranslation)
{
    Session session{true, 0, 3};
    std::string bytes = hex("04 07") + "abcdefg";
    char buffer[10];
    ber_len_t length = 9; // "abcdefg+l" and its NUL need 10
    BerPtr small(reader(bytes));
    attach(small.get(), session);
    // Untranslated, the 7 characters and a NUL would fit in 9 bytes, so the failure shows that the
    // size check counts the added "+l".
    EXPECT_EQ(ber_get_stringb(small.get(), buffer, &length), LBER_DEFAULT);
    length = 10;
    BerPtr enough(reader(bytes));
    attach(enough.get(), session);
    EXPECT_EQ(ber_get_stringb(enough.get(), buffer, &length), 0x04u);
    EXPECT_EQ(length, 9u);
    EXPECT_STREQ(buffer, "abcdefg+l");
}

TEST(BerTranslation, FailedTranslationFailsTheRead)
{
    Session session{true, 0, 3};
    BerPtr ber(reader(hex("04 04") + "FAIL"));
    attach(ber.get(), session);
    // A non-null start value, so that the null afterwards proves the failed read cleared the
    // pointer.
    char *value = reinterpret_cast<char *>(1);
    EXPECT_EQ(ber_scanf(ber.get(), "a", &value), LBER_DEFAULT);
    EXPECT_EQ(value, nullptr);
}

} // namespace
