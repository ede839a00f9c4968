// The direct readers: one-byte tags, in-place strings with lazy NUL
// termination, and their bounds checks.
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace ber_test;

namespace {

// Skipping the header leaves ber_ptr on the first integer, so the calls read 5, then FF as -1 by
// sign extension, and fail once the data is used up.
TEST(BerDirect, SkipHeaderAndInteger)
{
    BerPtr ber(reader(hex("30 06 02 01 05 02 01 FF")));
    ber_len_t len = 0;
    EXPECT_EQ(ber_direct_skip_header(ber.get(), &len), 0x30u);
    EXPECT_EQ(len, 6u);
    int value = 0;
    EXPECT_EQ(ber_direct_get_int(ber.get(), &value), 0x02u);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(ber_direct_get_int(ber.get(), &value), 0x02u);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(ber_direct_get_int(ber.get(), &value), LBER_DEFAULT);
}

// 1F announces a tag of several bytes, which these readers refuse although ber_get_tag accepts it.
// The rest are a length of 5 with two bytes left, nine content bytes, nine length bytes and a cut
// string, whose output must be reset to null.
TEST(BerDirect, RefusesMultiByteTagsAndOverlongLengths)
{
    ber_len_t len;
    int value;
    EXPECT_EQ(ber_direct_skip_header(reader(hex("1F 81 05 00")).get(), &len), LBER_DEFAULT);
    EXPECT_EQ(ber_direct_skip_header(reader(hex("30 05 02 01")).get(), &len), LBER_DEFAULT);
    EXPECT_EQ(ber_direct_get_int(reader(hex("02 09 00 00 00 00 00 00 00 00 01")).get(), &value), LBER_DEFAULT);
    EXPECT_EQ(ber_direct_get_int(reader(hex("02 89 00")).get(), &value), LBER_DEFAULT);
    char *str = reinterpret_cast<char *>(1);
    EXPECT_EQ(ber_direct_get_string(reader(hex("04 03 61")).get(), &str, &len), LBER_DEFAULT);
    EXPECT_EQ(str, nullptr);
}

TEST(BerDirect, StringCopy)
{
    BerPtr ber(reader(hex("04 03 61 62 63")));
    char *str = nullptr;
    ber_len_t len = 0;
    EXPECT_EQ(ber_direct_get_string(ber.get(), &str, &len), 0x04u);
    EXPECT_STREQ(str, "abc");
    EXPECT_EQ(len, 3u);
    // This variant allocates, so the caller frees the string; the in-place ones point into the
    // element.
    std::free(str);
}

// The string points into ber_buf, and "ab" ends at offset 4, where the tag of the next element
// lies. Writing the NUL at once would destroy that tag, so ber_nullc remembers the place and the
// next read fills it in. The last string has no successor and needs ber_direct_terminate, which
// writes at ber_end, so the buffer must have a byte beyond the data.
TEST(BerDirect, InPlaceStringsAreTerminatedOnceTheNextIsRead)
{
    BerPtr ber(reader(hex("04 02 61 62 04 01 63")));
    char *first = nullptr, *second = nullptr;
    ber_len_t len = 0;
    EXPECT_EQ(ber_direct_get_string_inplace(ber.get(), &first, &len), 0x04u);
    EXPECT_EQ(first, ber->ber_buf + 2);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(ber->ber_nullc, ber->ber_buf + 4);
    EXPECT_EQ(first[2], 0x04) << "not terminated yet: the next tag is still unread";
    EXPECT_EQ(ber_direct_get_string_inplace(ber.get(), &second, &len), 0x04u);
    EXPECT_STREQ(first, "ab");
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(ber->ber_nullc, ber->ber_end);
    ber_direct_terminate(ber.get());
    EXPECT_STREQ(second, "c");
    EXPECT_EQ(ber->ber_nullc, nullptr);
}

// Reading the set terminates the type before it, and ber_direct_terminate completes the last
// value. Only the pointer array is allocated: the strings live in the element, must not be freed,
// and end with it.
TEST(BerDirect, InPlaceSequenceOfStrings)
{
    BerPtr ber(reader(hex("04 01 74 31 09 04 01 61 04 01 62 04 01 63")));
    char *type = nullptr;
    ber_len_t len;
    ASSERT_EQ(ber_direct_get_string_inplace(ber.get(), &type, &len), 0x04u);
    char **values = nullptr;
    EXPECT_EQ(ber_direct_get_strings_inplace(ber.get(), &values), 0x31u);
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(type, "t");
    ber_direct_terminate(ber.get());
    EXPECT_STREQ(values[0], "a");
    EXPECT_STREQ(values[1], "b");
    EXPECT_STREQ(values[2], "c");
    EXPECT_EQ(values[3], nullptr);
    EXPECT_EQ(ber->ber_ptr, ber->ber_end);
    std::free(values);
}

TEST(BerDirect, ManyInPlaceStrings)
{
    BerPtr out(der_alloc());
    ASSERT_EQ(ber_printf(out.get(), "["), 0);
    for (int i = 0; i < 3000; i++)
        ASSERT_GT(ber_printf(out.get(), "s", std::to_string(i).c_str()), 0);
    ASSERT_GT(ber_printf(out.get(), "]"), 0);
    BerPtr ber(reader(written(out.get())));
    char **values = nullptr;
    ASSERT_EQ(ber_direct_get_strings_inplace(ber.get(), &values), 0x31u);
    ber_direct_terminate(ber.get());
    int n = 0;
    for (; values[n] != nullptr; n++)
        ASSERT_EQ(values[n], std::to_string(n));
    EXPECT_EQ(n, 3000);
    std::free(values);
}

// The second string claims five bytes with two left. The failure must leave the buffer as it was,
// including the place after "a" where a terminator would have gone.
TEST(BerDirect, MalformedSequenceChangesNothing)
{
    std::string bytes = hex("31 07 04 01 61 04 05 62 63");
    BerPtr ber(reader(bytes));
    char **values = reinterpret_cast<char **>(1);
    EXPECT_EQ(ber_direct_get_strings_inplace(ber.get(), &values), LBER_DEFAULT);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(written(ber.get()), "") << "ber_ptr stays at the start";
    EXPECT_EQ(std::string(ber->ber_buf, bytes.size()), bytes) << "no terminator was written";
}

// The return value is the tag of the set itself, so an empty set gives 0x31 with a null array and
// differs from a failure.
TEST(BerDirect, EmptySequenceGivesNoArray)
{
    BerPtr ber(reader(hex("31 00")));
    char **values = reinterpret_cast<char **>(1);
    EXPECT_EQ(ber_direct_get_strings_inplace(ber.get(), &values), 0x31u);
    EXPECT_EQ(values, nullptr);
}

TEST(BerDirect, FirstElement)
{
    BerPtr ber(reader(hex("30 05 04 03 61 62 63")));
    ber_len_t len = 0;
    char *last = nullptr;
    EXPECT_EQ(ber_direct_first_element(ber.get(), &len, &last), 0x04u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(last, ber->ber_end);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf + 2);
    // Empty and overlong sequences both return LBER_DEFAULT here.
    EXPECT_EQ(ber_direct_first_element(reader(hex("30 00")).get(), &len, &last), LBER_DEFAULT);
    EXPECT_EQ(ber_direct_first_element(reader(hex("30 06 04 03 61")).get(), &len, &last), LBER_DEFAULT);
}

// The encoded string is well formed, so the refusal comes from the kind of element. ber_reset
// rewinds it for reading. It is kept as a raw pointer because BerPtr would release it with
// ber_free and not with ber_free_fixed.
TEST(BerDirect, InPlaceReadersRefuseFixedBufferElements)
{
    BerElement *ber = ber_alloc_fixed();
    ASSERT_GT(ber_printf_w(ber, "s", "abc"), 0);
    ber_reset(ber, 1);
    char *str;
    ber_len_t len;
    EXPECT_EQ(ber_direct_get_string_inplace(ber, &str, &len), LBER_DEFAULT);
    ber_free_fixed(ber);
}

} // namespace
