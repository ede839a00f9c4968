// UTF-8 and fixed-width Unicode units: every encoded length, the lead bytes
// that cannot begin a character, the widths the decoder chooses, and the way
// back.
#include "charset_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using charset_test::hex;

// Writes each value as width bytes, most significant first, with no separator, so units({0x41,
// 0x20AC}, 2) gives 00 41 20 AC. Bits above the width are dropped silently, so callers must pass a
// width that holds the value.
std::string units(std::initializer_list<uint32_t> values, int width)
{
    std::string bytes;
    for (uint32_t value : values)
        for (int k = width - 1; k >= 0; k--)
            bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
    return bytes;
}

struct EncodeCase {
    uint32_t value;
    int width;
    // A C string, so it ends at its first NUL; the row for value 0 therefore reads as empty and
    // the test builds that expectation itself.
    const char *utf8;
};

// The rows sit on both sides of each length boundary: 0x7F takes one byte and 0x80 two, 0x7FF two
// and 0x800 three, up to 0x7FFFFFFF with six and 0x80000000 with seven. For 0x20AC the bits split
// into 0010, 000010 and 101100, which gives E2 82 AC.
const EncodeCase encode_cases[] = {
    {0x00, 2, "\x00"},
    {0x41, 1, "A"},
    {0x7F, 2, "\x7F"},
    {0x80, 2, "\xC2\x80"},
    {0xFF, 1, "\xC3\xBF"},
    {0x7FF, 2, "\xDF\xBF"},
    {0x800, 2, "\xE0\xA0\x80"},
    {0x20AC, 2, "\xE2\x82\xAC"},
    {0xFFFF, 2, "\xEF\xBF\xBF"},
    {0x10000, 3, "\xF0\x90\x80\x80"},
    {0x10FFFF, 3, "\xF4\x8F\xBF\xBF"},
    {0x1FFFFF, 4, "\xF7\xBF\xBF\xBF"},
    {0x200000, 4, "\xF8\x88\x80\x80\x80"},
    {0x3FFFFFF, 4, "\xFB\xBF\xBF\xBF\xBF"},
    {0x4000000, 4, "\xFC\x84\x80\x80\x80\x80"},
    {0x7FFFFFFF, 4, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    {0x80000000, 4, "\xFE\x82\x80\x80\x80\x80\x80"},
    {0xFFFFFFFF, 4, "\xFE\x83\xBF\xBF\xBF\xBF\xBF"},
};

TEST(UcsToUtf8, EveryEncodedLength)
{
    for (const EncodeCase &c : encode_cases) {
        SCOPED_TRACE(c.value);
        std::string expected = c.value == 0 ? std::string(1, '\0') : std::string(c.utf8);
        std::string in = units({c.value}, c.width);
        char *out = nullptr;
        // Starts at a length that no row produces, so a call that leaves it unset cannot match by
        // chance.
        size_t outlen = 99;
        ASSERT_EQ(ldap_ucs_to_utf8(reinterpret_cast<const unsigned char *>(in.data()), in.size(), c.width, &out,
                                   &outlen),
                  LDAP_SUCCESS);
        EXPECT_EQ(hex(std::string(out, outlen)), hex(expected));
        // The terminator lies just past outlen and is not counted in it, which matters for value
        // 0, where the text itself is one NUL byte.
        EXPECT_EQ(out[outlen], '\0');
        std::free(out);
    }
}

TEST(UcsToUtf8, ATextOfUnitsIsEncodedInOrder)
{
    // Mixes one-, two- and three-byte characters: six units in 12 bytes become 3 + 2 + 3 + 3 = 11
    // bytes of UTF-8.
    std::string in = units({'J', 'o', 's', 0xE9, 0x65E5, 0x672C}, 2);
    char *out = nullptr;
    size_t outlen = 0;
    ASSERT_EQ(ldap_ucs_to_utf8(reinterpret_cast<const unsigned char *>(in.data()), in.size(), 2, &out, &outlen), 0);
    EXPECT_EQ(std::string(out, outlen), "Jos\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC");
    std::free(out);
}

TEST(UcsToUtf8, LengthNotAMultipleOfTheWidthGives83)
{
    const unsigned char in[] = {0x00, 0x41, 0x00};
    // A non-null start value shows that the failing call itself resets the pointer.
    char *out = reinterpret_cast<char *>(1);
    size_t outlen = 7;
    EXPECT_EQ(ldap_ucs_to_utf8(in, 3, 2, &out, &outlen), LDAP_ENCODING_ERROR);
    EXPECT_EQ(out, nullptr);
    // Two bytes are less than one unit of width 4, so a short input fails just like one with a
    // byte left over.
    EXPECT_EQ(ldap_ucs_to_utf8(in, 2, 4, &out, &outlen), LDAP_ENCODING_ERROR);
}

TEST(UcsToUtf8, MissingArgumentsAndWidthsOutsideOneToFourGive89)
{
    const unsigned char in[] = {0x00, 0x41, 0x00, 0x42};
    char *out = nullptr;
    size_t outlen = 0;
    EXPECT_EQ(ldap_ucs_to_utf8(in, 4, 0, &out, &outlen), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ucs_to_utf8(in, 4, -2, &out, &outlen), LDAP_PARAM_ERROR);
    // Four bytes are not a multiple of 5 either, yet the bad width decides the code: a parameter
    // error, not an encoding error.
    EXPECT_EQ(ldap_ucs_to_utf8(in, 4, 5, &out, &outlen), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ucs_to_utf8(in, 4, 2, nullptr, &outlen), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_ucs_to_utf8(in, 4, 2, &out, nullptr), LDAP_PARAM_ERROR);
    // A null input is an error here because the length says there are 4 bytes; with length 0 it is
    // accepted, as the next test shows.
    EXPECT_EQ(ldap_ucs_to_utf8(nullptr, 4, 2, &out, &outlen), LDAP_PARAM_ERROR);
}

TEST(UcsToUtf8, EmptyInputGivesAnEmptyString)
{
    char *out = nullptr;
    size_t outlen = 5;
    ASSERT_EQ(ldap_ucs_to_utf8(nullptr, 0, 2, &out, &outlen), LDAP_SUCCESS);
    // Stops the test on null, since out[0] is read below.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outlen, 0u);
    EXPECT_EQ(out[0], '\0');
    std::free(out);
}

struct DecodeCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only characters
    // that GoogleTest allows there.
    const char *name;
    // A std::string rather than a C string, so that the row with an embedded NUL keeps all three
    // of its bytes.
    std::string utf8;
    int width;
    std::string units;
};

// The longest character sets one width for the whole text: beside a four-byte character, the
// letter a also takes three bytes, 00 00 61. In C3 29 the lead gives 3 << 6 = 0xC0 and the second
// byte adds 0x29, making 0xE9. The literal before "b" is split because b is a hex digit and would
// otherwise join the escape.
const DecodeCase decode_cases[] = {
    // Characters of up to three bytes give 2-byte units.
    {"ThreeByteCharacterGivesTwoByteUnits", "A\xC3\xA9\xE2\x82\xAC", 2, units({0x41, 0xE9, 0x20AC}, 2)},
    {"FourBytesGiveWidthThree", "a\xF0\x9F\x98\x80", 3, units({0x61, 0x1F600}, 3)},
    {"FiveBytesGiveWidthFour", "\xF8\x88\x80\x80\x80" "b", 4, units({0x200000, 0x62}, 4)},
    {"SixBytes", "\xFD\xBF\xBF\xBF\xBF\xBF", 4, units({0x7FFFFFFF}, 4)},
    // Seven bytes carry 36 bits, of which the low 32 are kept.
    {"SevenBytesKeepTheLowOrderBytes", "\xFE\xBF\xBF\xBF\xBF\xBF\xBF", 4, units({0xFFFFFFFF}, 4)},
    // Continuation bytes are read for their low six bits only.
    {"ContinuationBitsOnly", "\xC3\x29", 2, units({0xE9}, 2)},
    {"Overlong", "\xC0\x81", 2, units({0x01}, 2)},
    {"EmbeddedNul", std::string("a\0b", 3), 2, units({0x61, 0, 0x62}, 2)},
};

class Utf8ToUcs : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8ToUcs, Decodes)
{
    const DecodeCase &c = GetParam();
    unsigned char *out = nullptr;
    size_t outlen = 0;
    int width = 0;
    ASSERT_EQ(ldap_utf8_to_ucs(c.utf8.data(), c.utf8.size(), &out, &outlen, &width), LDAP_SUCCESS);
    EXPECT_EQ(width, c.width);
    // Compared as hex, so that NUL and unprintable bytes show up in a failure message.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), outlen)), hex(c.units));
    std::free(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToUcs, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

TEST(Utf8ToUcsErrors, BytesThatCannotLeadAndCutCharactersGive84)
{
    // The first four texts hold a continuation byte or 0xFF where a character must begin, two of
    // them after good characters. The last three end too early: E2 needs two more bytes and has
    // one, C3 has none of its one, and FE has two of six.
    const std::string bad[] = {"\x80", "a\xBF", "\xFF", "ab\xFF" "c", "\xE2\x82", "\xC3", "\xFE\x80\x80"};
    for (const std::string &text : bad) {
        SCOPED_TRACE(hex(text));
        unsigned char *out = reinterpret_cast<unsigned char *>(1);
        size_t outlen = 0;
        int width = 0;
        EXPECT_EQ(ldap_utf8_to_ucs(text.data(), text.size(), &out, &outlen, &width), LDAP_DECODING_ERROR);
        // The pointer started as non-null, so this proves that it is cleared even when decoding
        // fails after some good characters.
        EXPECT_EQ(out, nullptr);
    }
}

TEST(Utf8ToUcsErrors, MissingArgumentsGive89)
{
    unsigned char *out = nullptr;
    size_t outlen = 0;
    int width = 0;
    // Each call leaves out one argument and keeps the others valid, so the error can come only
    // from the missing one.
    EXPECT_EQ(ldap_utf8_to_ucs(nullptr, 1, &out, &outlen, &width), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_utf8_to_ucs("a", 1, nullptr, &outlen, &width), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_utf8_to_ucs("a", 1, &out, nullptr, &width), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_utf8_to_ucs("a", 1, &out, &outlen, nullptr), LDAP_PARAM_ERROR);
}

TEST(Utf8ToUcsErrors, EmptyInputGivesNoUnitsOfWidthTwo)
{
    unsigned char *out = nullptr;
    size_t outlen = 3;
    int width = 0;
    ASSERT_EQ(ldap_utf8_to_ucs("", 0, &out, &outlen, &width), LDAP_SUCCESS);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(outlen, 0u);
    // With no character to choose a width, the decoder reports its smallest, 2, and still hands
    // back a buffer to free.
    EXPECT_EQ(width, 2);
    std::free(out);
}

// Units of every width come back with the same values (in the width the
// decoder chooses for them).
TEST(RoundTrip, UnitsSurviveUtf8)
{
    // Holds the boundary values of each encoded length, plus 0xD800, a surrogate code that must
    // pass through as an ordinary number.
    const std::vector<uint32_t> values = {0, 1, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFF, 0x10000, 0x10FFFF,
                                          0x1FFFFF, 0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF, 0x80000000,
                                          0xFFFFFFFF};
    for (uint32_t value : values) {
        for (int width = 1; width <= 4; width++) {
            // Skips values that do not fit: 0x10000 >> 16 is 1, so it runs only at widths 3 and 4.
            // The width test must come first, because shifting a 32-bit value by 32 is undefined.
            if (width < 4 && value >> (8 * width) != 0)
                continue;
            SCOPED_TRACE(testing::Message() << value << " width " << width);
            // The trailing x shows whether the decoder finds where the first character ends.
            std::string in = units({value, 'x'}, width);
            char *utf8 = nullptr;
            size_t utf8_length = 0;
            ASSERT_EQ(ldap_ucs_to_utf8(reinterpret_cast<const unsigned char *>(in.data()), in.size(), width, &utf8,
                                       &utf8_length),
                      0);
            unsigned char *back = nullptr;
            size_t back_length = 0;
            int back_width = 0;
            ASSERT_EQ(ldap_utf8_to_ucs(utf8, utf8_length, &back, &back_length, &back_width), 0);
            // The expectation is rebuilt in the returned width, since that can differ from the
            // input's: 0x7F sent at width 4 comes back at width 2 as 00 7F 00 78.
            EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(back), back_length)),
                      hex(units({value, 'x'}, back_width)));
            std::free(utf8);
            std::free(back);
        }
    }
}

} // namespace
