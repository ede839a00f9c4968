// Decoding: the primitive readers, sequence iteration, every ber_scanf
// letter, and the failures: truncated input, lengths the data cannot back,
// malformed tags and lengths.
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ber_test;

namespace {

// ---- Integers, booleans, tags: one table --------------------------------

struct IntegerCase {
    // The row name becomes the suffix of the generated test name, so it has to be unique within
    // its table and made of characters googletest accepts there, such as letters and digits.
    const char *name;
    const char *format; // "i", "e" or "b"
    std::string input;  // hex
    ber_tag_t result;
    // Rows that fail expect 42, the value the output is preset to, because a failing reader must
    // not store anything.
    int value;
};

// Contents are big-endian two's complement: FF 7F is 0xFF7F - 0x10000 = -129, and 128 needs the
// leading 00 because 80 alone reads as -128. Up to eight content bytes are accepted but only the
// low 32 bits are stored, so 01 00 00 00 05 gives 5. A length may itself take up to eight bytes:
// 88 works, 89 fails even though the length it spells is 1.
const std::vector<IntegerCase> integer_cases = {
    {"Minus129", "i", "02 02 FF 7F", 0x02, -129},
    {"Minus128", "i", "02 01 80", 0x02, -128},
    {"Plus128", "i", "02 02 00 80", 0x02, 128},
    {"Zero", "i", "02 01 00", 0x02, 0},
    {"EmptyContentsReadAsZero", "i", "02 00", 0x02, 0},
    {"EightBytes", "i", "02 08 00 00 00 00 7F FF FF FF", 0x02, 0x7FFFFFFF},
    {"LowThirtyTwoBitsAreStored", "i", "02 05 01 00 00 00 05", 0x02, 5},
    {"NineBytesFail", "i", "02 09 00 00 00 00 00 00 00 00 01", LBER_DEFAULT, 42},
    {"ShorterThanItsLengthFails", "i", "02 02 01", LBER_DEFAULT, 42},
    {"EmptyInputFails", "i", "", LBER_DEFAULT, 42},
    {"Enumerated", "e", "0A 01 03", 0x0A, 3},
    {"ContextTaggedInteger", "i", "80 01 07", 0x80, 7},
    {"BooleanTrueIsMinusOne", "b", "01 01 FF", 0x01, -1},
    {"BooleanFalse", "b", "01 01 00", 0x01, 0},
    {"LengthByte89Fails", "i", "02 89 00 00 00 00 00 00 00 00 01 05", LBER_DEFAULT, 42},
    {"LongFormLength", "i", "02 81 01 05", 0x02, 5},
    {"EightLengthBytes", "i", "02 88 00 00 00 00 00 00 00 01 05", 0x02, 5},
    {"HugeLengthFails", "i", "02 88 FF FF FF FF FF FF FF FF 05", LBER_DEFAULT, 42},
};

class IntegerScan : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerScan, ReadsValue)
{
    const IntegerCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    // No successful row expects 42, so finding it afterwards shows that the output was left alone.
    int value = 42;
    EXPECT_EQ(ber_scanf(ber.get(), c.format, &value), c.result);
    EXPECT_EQ(value, c.value);
    // A failure must put ber_ptr back at the start even when the tag and length were readable; a
    // success must use up the whole input, since each row holds exactly one element.
    if (c.result == LBER_DEFAULT)
        EXPECT_EQ(ber->ber_ptr, ber->ber_buf) << "a failed reader leaves ber_ptr alone";
    else
        EXPECT_EQ(remaining(ber.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ber, IntegerScan, testing::ValuesIn(integer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct TagCase {
    const char *name;
    std::string input;
    ber_tag_t tag;
    // Bytes taken from the input; 0 on failure, because a rejected tag must not move ber_ptr.
    size_t consumed;
};

// If the low five bits of the first byte are all set, as in 1F or 5F, more tag bytes follow, and
// the first of them with a clear high bit is the last. The tag value keeps all the raw bytes in
// order, so 1F 81 05 becomes 0x1F8105. Seven bytes are the most that is accepted; the eight-byte
// row is properly terminated and still fails.
const std::vector<TagCase> tag_cases = {
    {"OneByte", "30", 0x30, 1},
    {"ThreeByteTag", "1F 81 05", 0x1F8105, 3},
    {"TwoByteTag", "5F 21", 0x5F21, 2},
    {"SevenByteTag", "1F 81 82 83 84 85 06", 0x1F818283848506, 7},
    {"EightByteTagFails", "1F 81 82 83 84 85 86 07", LBER_DEFAULT, 0},
    {"UnterminatedTagFails", "1F 81", LBER_DEFAULT, 0},
    {"EmptyFails", "", LBER_DEFAULT, 0},
};

class TagRead : public testing::TestWithParam<TagCase> {};

TEST_P(TagRead, ReadsTag)
{
    const TagCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    EXPECT_EQ(ber_get_tag(ber.get()), c.tag);
    EXPECT_EQ(static_cast<size_t>(ber->ber_ptr - ber->ber_buf), c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Ber, TagRead, testing::ValuesIn(tag_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Strings ------------------------------------------------------------

struct StringCase {
    const char *name;
    std::string input;
    ber_tag_t result;
    std::string value; // expected when result is not LBER_DEFAULT
};

// The failing rows separate several limits: contents shorter than their length, a missing length,
// more than eight length bytes, and lengths far beyond the data. The length ending in F0 is 2^64 -
// 16, large enough that adding it to a pointer or a size would wrap around and slip past a
// careless bounds check. "a\0b" is given its length 3 explicitly, or the std::string would end at
// the NUL.
const std::vector<StringCase> string_cases = {
    {"Simple", "04 03 61 62 63", 0x04, "abc"},
    {"Empty", "04 00", 0x04, ""},
    {"ContextTag", "80 02 68 69", 0x80, "hi"},
    {"KeepsNulBytes", "04 03 61 00 62", 0x04, std::string("a\0b", 3)},
    {"LongForm", "04 81 02 78 79", 0x04, "xy"},
    {"TruncatedContentsFail", "04 05 61 62", LBER_DEFAULT, ""},
    {"LengthPastDataFails", "04 84 7F FF FF FF 61", LBER_DEFAULT, ""},
    {"HugeLengthFails", "04 88 FF FF FF FF FF FF FF F0 61", LBER_DEFAULT, ""},
    {"Length89Fails", "04 89 00 00 00 00 00 00 00 00 01 61", LBER_DEFAULT, ""},
    {"MissingLengthFails", "04", LBER_DEFAULT, ""},
    {"LengthFFFFFFFFFails", "04 84 FF FF FF FF", LBER_DEFAULT, ""},
};

class StringScan : public testing::TestWithParam<StringCase> {};

// The letter "a" allocates a NUL-terminated copy that the caller releases with free.
TEST_P(StringScan, LetterA)
{
    const StringCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    // The invalid pointer 1 shows whether a failing reader resets the output to null. If it stayed
    // in place, the free at the end would be handed a pointer that was not allocated.
    char *value = reinterpret_cast<char *>(1);
    EXPECT_EQ(ber_scanf(ber.get(), "a", &value), c.result);
    if (c.result == LBER_DEFAULT) {
        EXPECT_EQ(value, nullptr);
    } else {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value, c.value.size()), c.value);
        // The terminator lies after the contents and is not part of them, so the index is the
        // expected size; strlen would stop early on the row with an embedded NUL.
        EXPECT_EQ(value[c.value.size()], '\0');
    }
    std::free(value);
}

// The letter "o" fills a berval owned by the caller and allocates only bv_val, hence free on that
// member alone. A failure must clear both members, which is why they start as 99 and 1.
TEST_P(StringScan, LetterO)
{
    const StringCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    struct berval bv = {99, reinterpret_cast<char *>(1)};
    EXPECT_EQ(ber_scanf(ber.get(), "o", &bv), c.result);
    if (c.result == LBER_DEFAULT) {
        EXPECT_EQ(bv.bv_val, nullptr);
        EXPECT_EQ(bv.bv_len, 0u);
    } else {
        EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), c.value);
    }
    std::free(bv.bv_val);
}

// The letter "O" allocates the berval as well as its bytes, so the result goes to ber_bvfree and
// not to free. On failing rows that call receives null.
TEST_P(StringScan, LetterBigO)
{
    const StringCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    struct berval *bv = reinterpret_cast<struct berval *>(1);
    EXPECT_EQ(ber_scanf(ber.get(), "O", &bv), c.result);
    if (c.result == LBER_DEFAULT) {
        EXPECT_EQ(bv, nullptr);
    } else {
        ASSERT_NE(bv, nullptr);
        EXPECT_EQ(std::string(bv->bv_val, bv->bv_len), c.value);
    }
    ber_bvfree(bv);
}

// The length argument works in both directions: it carries the buffer's capacity in and the
// string's length, without the NUL, out. Sixteen bytes are more than any row's value needs, so
// these rows fail only because of their input; the capacity limit has its own test below.
TEST_P(StringScan, LetterS)
{
    const StringCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    char buffer[16];
    unsigned long length = sizeof buffer;
    EXPECT_EQ(ber_scanf(ber.get(), "s", buffer, &length), c.result);
    if (c.result != LBER_DEFAULT) {
        EXPECT_EQ(length, c.value.size());
        EXPECT_EQ(std::string(buffer, length), c.value);
        EXPECT_EQ(buffer[length], '\0');
    }
}

// The same rows go through the functions called directly, which must report the same tag or
// failure as the letters. Each block makes a new element because a successful read moves ber_ptr
// past the string.
TEST_P(StringScan, PrimitiveReaders)
{
    const StringCase &c = GetParam();
    {
        BerPtr ber(reader(hex(c.input)));
        char *value = nullptr;
        EXPECT_EQ(ber_get_stringa_raw(ber.get(), &value), c.result);
        std::free(value);
    }
    {
        BerPtr ber(reader(hex(c.input)));
        struct berval *bv = nullptr;
        EXPECT_EQ(ber_get_stringal(ber.get(), &bv), c.result);
        ber_bvfree(bv);
    }
}

// One instantiation feeds every row to all the StringScan tests above, so a row added to the table
// must hold for each letter and for the direct calls.
INSTANTIATE_TEST_SUITE_P(Ber, StringScan, testing::ValuesIn(string_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The capacity has to cover the NUL too: with 10 bytes, ten characters need 11 and fail, while
// nine fit exactly. A capacity of 0 fails even for an empty string, which still needs its
// terminator.
TEST(BerDecode, StringBufferNeedsRoomForTheNul)
{
    std::string ten = hex("04 0A") + "0123456789";
    std::string nine = hex("04 09") + "012345678";
    char buffer[10];
    unsigned long length = sizeof buffer;
    EXPECT_EQ(ber_scanf(reader(ten).get(), "s", buffer, &length), LBER_DEFAULT);
    // The length is an output as well as the capacity, so it is set again before it is reused.
    length = sizeof buffer;
    EXPECT_EQ(ber_scanf(reader(nine).get(), "s", buffer, &length), 0x04u);
    EXPECT_EQ(length, 9u);
    EXPECT_STREQ(buffer, "012345678");
    length = 0;
    EXPECT_EQ(ber_get_stringb(reader(hex("04 00")).get(), buffer, &length), LBER_DEFAULT);
}

// ---- Bit strings, nulls --------------------------------------------------

struct BitStringCase {
    const char *name;
    std::string input;
    ber_tag_t result;
    // Expected contents in hex, without the leading byte that counts the unused bits.
    std::string bytes;
    unsigned long bits;
};

// The first content byte tells how many bits of the last byte are unused. In 03 03 06 AB C0 two
// data bytes follow it, so the string has 2 * 8 - 6 = 10 bits. The count must be 0 to 7, and it
// must be 0 when no data byte follows, since the bit count would otherwise be negative. Contents
// without even the count byte fail.
const std::vector<BitStringCase> bit_string_cases = {
    {"TenBits", "03 03 06 AB C0", 0x03, "AB C0", 10},
    {"EightBits", "03 02 00 5A", 0x03, "5A", 8},
    {"NoBits", "03 01 00", 0x03, "", 0},
    {"EmptyContentsFail", "03 00", LBER_DEFAULT, "", 0},
    {"EightUnusedBitsFail", "03 02 08 00", LBER_DEFAULT, "", 0},
    {"UnusedBitsWithoutBytesFail", "03 01 03", LBER_DEFAULT, "", 0},
    {"TruncatedFails", "03 04 00 01", LBER_DEFAULT, "", 0},
};

class BitStringScan : public testing::TestWithParam<BitStringCase> {};

TEST_P(BitStringScan, LetterB)
{
    const BitStringCase &c = GetParam();
    BerPtr ber(reader(hex(c.input)));
    char *bytes = reinterpret_cast<char *>(1);
    unsigned long bits = 77;
    EXPECT_EQ(ber_scanf(ber.get(), "B", &bytes, &bits), c.result);
    if (c.result == LBER_DEFAULT) {
        EXPECT_EQ(bytes, nullptr);
    } else {
        EXPECT_EQ(bits, c.bits);
        // Bits are rounded up to whole bytes: 10 bits give (10 + 7) / 8 = 2. Both sides are turned
        // into hex so that a mismatch prints readably.
        EXPECT_EQ(to_hex(std::string(bytes, (bits + 7) / 8)), to_hex(hex(c.bytes)));
    }
    std::free(bytes);
}

INSTANTIATE_TEST_SUITE_P(Ber, BitStringScan, testing::ValuesIn(bit_string_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Only the length is judged, not the tag, so the context-tagged 85 00 is a null too. A content
// byte or a missing length is a failure.
TEST(BerDecode, NullNeedsEmptyContents)
{
    EXPECT_EQ(ber_scanf(reader(hex("05 00")).get(), "n"), 0x05u);
    EXPECT_EQ(ber_get_null(reader(hex("85 00")).get()), 0x85u);
    EXPECT_EQ(ber_scanf(reader(hex("05 01 00")).get(), "n"), LBER_DEFAULT);
    EXPECT_EQ(ber_scanf(reader(hex("05")).get(), "n"), LBER_DEFAULT);
}

// ---- Tag and length letters ------------------------------------------------

TEST(BerDecode, LetterLPeeksTheLength)
{
    BerPtr ber(reader(hex("04 03 61 62 63")));
    unsigned long length = 0;
    EXPECT_EQ(ber_scanf(ber.get(), "l", &length), 0x04u);
    EXPECT_EQ(length, 3u);
    // Reading the length leaves ber_ptr on the tag, so the element itself can still be read by a
    // later letter.
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
}

// "t" only looks at the tag, while "T" moves past the length as well: after "T" the reader stands
// on 04 01 78, which "a" reads as "x". The return value is the tag of the last reader, 0x04, and
// the tag A3 arrives through the argument.
TEST(BerDecode, LetterTPeeksAndBigTConsumesTheTag)
{
    BerPtr ber(reader(hex("A3 03 04 01 78")));
    int32_t peeked = 0, consumed = 0;
    char *value = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "t", &peeked), 0xA3u);
    EXPECT_EQ(peeked, 0xA3);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    EXPECT_EQ(ber_scanf(ber.get(), "Ta", &consumed, &value), 0x04u);
    EXPECT_EQ(consumed, 0xA3);
    EXPECT_STREQ(value, "x");
    std::free(value);
}

// Each "x" passes over one whole element with its contents, here 04 01 61 and then 04 01 62, and
// takes no argument.
TEST(BerDecode, LetterXSkipsAnElement)
{
    BerPtr ber(reader(hex("30 09 04 01 61 04 01 62 02 01 07")));
    int value = 0;
    EXPECT_EQ(ber_scanf(ber.get(), "{xxi}", &value), 0x02u);
    EXPECT_EQ(value, 7);
}

// The element claims 16 bytes and only two are present. Unlike the string readers, "x" does not
// fail on this: it moves to the end and returns the tag, so a cut element is only noticed by the
// next reader.
TEST(BerDecode, LetterXClampsAtTheEndOfTheData)
{
    BerPtr ber(reader(hex("04 10 61 62")));
    EXPECT_EQ(ber_scanf(ber.get(), "x"), 0x04u);
    EXPECT_EQ(ber->ber_ptr, ber->ber_end);
    int value;
    EXPECT_EQ(ber_scanf(ber.get(), "i", &value), LBER_DEFAULT);
}

// The header claims 0x1000 bytes with three left. The skip still returns 0 and stops at the end;
// -1 comes only when there is no element to start on.
TEST(BerDecode, SkipElementStopsAtTheEndOfTheData)
{
    BerPtr ber(reader(hex("30 84 00 00 10 00 02 01 05")));
    EXPECT_EQ(ber_skip_element(ber.get()), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_end);
    EXPECT_EQ(ber_skip_element(ber.get()), -1);
}

TEST(BerDecode, SkipAndPeekTag)
{
    BerPtr ber(reader(hex("30 84 00 00 00 03 02 01 05")));
    ber_len_t len = 0;
    EXPECT_EQ(ber_peek_tag(ber.get(), &len), 0x30u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    EXPECT_EQ(ber_skip_tag(ber.get(), &len), 0x30u);
    // One tag byte, the 84, and four length bytes make a header of six bytes.
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf + 6);
    // The indefinite form yields the length 0.
    BerPtr indefinite(reader(hex("30 80 02 01 05 00 00")));
    EXPECT_EQ(ber_skip_tag(indefinite.get(), &len), 0x30u);
    EXPECT_EQ(len, 0u);
}

// The count is limited by what is left as well as by eight. After two bytes are read one remains,
// so asking for 2 or 9 fails; asking for 1 then succeeds, which shows that the failures consumed
// nothing.
TEST(BerDecode, GetnintReadsAtMostEightAvailableBytes)
{
    BerPtr ber(reader(hex("FF 7F 01")));
    ber_int64_t num = 0;
    EXPECT_EQ(ber_getnint(ber.get(), &num, 2), 2);
    EXPECT_EQ(num, -129);
    EXPECT_EQ(ber_getnint(ber.get(), &num, 2), -1);
    EXPECT_EQ(ber_getnint(ber.get(), &num, 9), -1);
    EXPECT_EQ(ber_getnint(ber.get(), &num, 1), 1);
    EXPECT_EQ(num, 1);
}

// A request beyond the end is cut short: of five bytes the calls return 3, then 2, then 0 at the
// end.
TEST(BerDecode, ReadCopiesWhatIsLeft)
{
    BerPtr ber(reader("abcde"));
    char buffer[8] = {};
    EXPECT_EQ(ber_read(ber.get(), buffer, 3), 3);
    EXPECT_EQ(ber_read(ber.get(), buffer, 8), 2);
    EXPECT_EQ(std::string(buffer, 2), "de");
    EXPECT_EQ(ber_read(ber.get(), buffer, 8), 0);
}

// ---- Sequences -------------------------------------------------------------

TEST(BerDecode, LdapResultShape)
{
    // "t" peeks at 65 without consuming it, so the "{" after it can still enter that element, and
    // "{" accepts a tag other than 30. The closing brackets leave the return value as it was, the
    // 04 of the last string. Empty strings arrive as allocated "" and not as null, so they have to
    // be freed as well.
    BerPtr ber(reader(hex("30 0C 02 01 01 65 07 0A 01 00 04 00 04 00")));
    int msgid = 0, code = -1;
    char *matched = nullptr, *text = nullptr;
    int32_t tag = 0;
    EXPECT_EQ(ber_scanf(ber.get(), "{it{eaa}}", &msgid, &tag, &code, &matched, &text), 0x04u);
    EXPECT_EQ(msgid, 1);
    EXPECT_EQ(tag, 0x65);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(matched, "");
    EXPECT_STREQ(text, "");
    std::free(matched);
    std::free(text);
}

TEST(BerDecode, SetBracketsEnterSetsAndCloseDoesNothing)
{
    BerPtr ber(reader(hex("31 03 02 01 09")));
    int value = 0;
    EXPECT_EQ(ber_scanf(ber.get(), "[i]", &value), 0x02u);
    EXPECT_EQ(value, 9);
    // No data is left, yet this succeeds: closing brackets read nothing, and a format in which no
    // reader runs returns 0.
    EXPECT_EQ(ber_scanf(ber.get(), "}]"), 0u);
}

TEST(BerDecode, EmptyFormatReturnsZero)
{
    EXPECT_EQ(ber_scanf(reader(hex("02 01 01")).get(), ""), 0u);
}

// The sequence holds 6 bytes after a 2-byte header, so last points at offset 8. The 05 00 behind
// it is valid data outside the sequence, and the walk has to stop at last and not at ber_end. Both
// functions only peek, so the caller must consume each element, here with ber_skip_element, before
// asking for the next.
TEST(BerDecode, FirstAndNextElementWalkASequence)
{
    BerPtr ber(reader(hex("30 06 04 01 61 02 01 05 05 00")));
    ber_len_t len = 0;
    char *last = nullptr;
    EXPECT_EQ(ber_first_element(ber.get(), &len, &last), 0x04u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(last, ber->ber_buf + 8);
    EXPECT_EQ(ber_skip_element(ber.get()), 0);
    EXPECT_EQ(ber_next_element(ber.get(), &len, last), 0x02u);
    EXPECT_EQ(ber_skip_element(ber.get()), 0);
    EXPECT_EQ(ber_next_element(ber.get(), &len, last), LBER_DEFAULT);
}

// Both inputs return LBER_DEFAULT, and ber_ptr tells them apart: an empty sequence has its header
// consumed and last set to the position after it, while a sequence claiming 16 bytes with three
// present leaves ber_ptr at the start.
TEST(BerDecode, FirstElementOfEmptyOrOverlongSequence)
{
    ber_len_t len;
    char *last;
    BerPtr empty(reader(hex("30 00 05 00")));
    EXPECT_EQ(ber_first_element(empty.get(), &len, &last), LBER_DEFAULT);
    EXPECT_EQ(empty->ber_ptr, empty->ber_buf + 2);
    EXPECT_EQ(last, empty->ber_buf + 2);
    BerPtr overlong(reader(hex("30 10 04 01 61")));
    EXPECT_EQ(ber_first_element(overlong.get(), &len, &last), LBER_DEFAULT);
    EXPECT_EQ(overlong->ber_ptr, overlong->ber_buf);
}

// ---- Sequences of strings ----------------------------------------------------

TEST(BerDecode, StringSequenceOnEmptySequenceRunsNoReader)
{
    BerPtr ber(reader(hex("30 00")));
    char **strings = reinterpret_cast<char **>(1);
    // The result is 0 and not LBER_DEFAULT, so a caller must test the array for null before
    // walking it.
    EXPECT_EQ(ber_scanf(ber.get(), "{v}", &strings), 0u);
    EXPECT_EQ(strings, nullptr);
    EXPECT_EQ(ber->ber_ptr, ber->ber_end);
}

// "{v}" enters a single sequence, just as "V" without a bracket does further down. The strings may
// carry different tags, and the last one, 80, is returned.
TEST(BerDecode, StringSequenceReturnsTheTagOfTheLastString)
{
    BerPtr ber(reader(hex("30 07 04 01 61 80 02 62 63")));
    char **strings = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "{v}", &strings), 0x80u);
    ASSERT_NE(strings, nullptr);
    EXPECT_STREQ(strings[0], "a");
    EXPECT_STREQ(strings[1], "bc");
    EXPECT_EQ(strings[2], nullptr);
    // Each string and the array are separate allocations, so the strings go first.
    for (char **s = strings; *s != nullptr; s++)
        std::free(*s);
    std::free(strings);
}

// "i" uses up the input, so "V" finds no sequence at all. That counts as an absent list: the array
// becomes null and the result stays the integer's tag.
TEST(BerDecode, MissingSequenceLeavesTheArrayNone)
{
    BerPtr ber(reader(hex("02 01 05")));
    int value;
    struct berval **values = reinterpret_cast<struct berval **>(1);
    EXPECT_EQ(ber_scanf(ber.get(), "iV", &value, &values), 0x02u);
    EXPECT_EQ(values, nullptr);
}

// A header that is present but claims more than the data holds is an error, unlike a header that
// is absent.
TEST(BerDecode, OverlongSequenceOfStringsFails)
{
    BerPtr ber(reader(hex("30 10 04 01 61")));
    char **strings = reinterpret_cast<char **>(1);
    EXPECT_EQ(ber_scanf(ber.get(), "{v}", &strings), LBER_DEFAULT);
    EXPECT_EQ(strings, nullptr);
}

TEST(BerDecode, FailedStringKeepsTheStringsBeforeIt)
{
    // The third element claims more bytes than its sequence holds.
    BerPtr ber(reader(hex("31 0A 04 01 61 04 01 62 04 05 63 64")));
    struct berval **values = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "V", &values), LBER_DEFAULT);
    // Even on failure the array is null-terminated and belongs to the caller. The third string
    // wants five bytes where two are left, so "a" and "b" remain to be freed.
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(std::string(values[0]->bv_val, values[0]->bv_len), "a");
    EXPECT_EQ(std::string(values[1]->bv_val, values[1]->bv_len), "b");
    EXPECT_EQ(values[2], nullptr);
    ber_bvecfree(values);
}

// The sequence ends after 04 02, but 62 63 do follow in the buffer. A check against the end of the
// data alone would accept the string; only the check against the end of the sequence rejects it.
TEST(BerDecode, ElementsCannotReachPastTheirSequence)
{
    // The second string lies partly outside the sequence that holds it.
    BerPtr ber(reader(hex("30 05 04 01 61 04 02 62 63")));
    char **strings = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "{v}", &strings), LBER_DEFAULT);
    ASSERT_NE(strings, nullptr);
    EXPECT_STREQ(strings[0], "a");
    EXPECT_EQ(strings[1], nullptr);
    std::free(strings[0]);
    std::free(strings);
}

// Many entries make the array grow past 1024 pointers (doubling, then steps
// of 1024).
class StringSequenceGrowth : public testing::TestWithParam<int> {};

TEST_P(StringSequenceGrowth, ReadsEveryEntry)
{
    int count = GetParam();
    BerPtr out(der_alloc());
    ASSERT_EQ(ber_printf(out.get(), "{"), 0);
    for (int i = 0; i < count; i++)
        ASSERT_GT(ber_printf(out.get(), "s", std::to_string(i).c_str()), 0);
    ASSERT_NE(ber_printf(out.get(), "}{"), -1);
    for (int i = 0; i < count; i++)
        ASSERT_GT(ber_printf(out.get(), "s", std::to_string(i).c_str()), 0);
    ASSERT_GT(ber_printf(out.get(), "}"), 0);

    BerPtr ber(reader(written(out.get())));
    char **strings = nullptr;
    struct berval **values = nullptr;
    // Reading both lists in one call also shows that "v" leaves ber_ptr exactly at the start of
    // the next sequence.
    ASSERT_EQ(ber_scanf(ber.get(), "{v}{V}", &strings, &values), 0x04u);
    ASSERT_NE(strings, nullptr);
    ASSERT_NE(values, nullptr);
    int n = 0;
    for (; strings[n] != nullptr; n++) {
        EXPECT_EQ(strings[n], std::to_string(n));
        EXPECT_EQ(std::string(values[n]->bv_val, values[n]->bv_len), std::to_string(n));
        std::free(strings[n]);
    }
    EXPECT_EQ(n, count);
    EXPECT_EQ(values[count], nullptr);
    std::free(strings);
    ber_bvecfree(values);
}

// The array also holds a closing null, so 1023 strings need 1024 pointers and 1024 strings need
// 1025. The sizes lie on both sides of that step, and 2049 and 5000 go through later ones.
INSTANTIATE_TEST_SUITE_P(Ber, StringSequenceGrowth, testing::Values(1, 2, 3, 1023, 1024, 1025, 2049, 5000));

// ---- Failures in the middle of a format ---------------------------------------

TEST(BerDecode, UnknownLetterFailsAndEarlierOutputsRemain)
{
    BerPtr ber(reader(hex("04 01 61 02 01 05")));
    char *value = nullptr;
    int number = 0;
    // "z" is no known letter. Processing stops there, so "i" is not reached and number stays 0,
    // while the string from "a" is kept and must be freed despite the failure.
    EXPECT_EQ(ber_scanf(ber.get(), "azi", &value, &number), LBER_DEFAULT);
    EXPECT_STREQ(value, "a");
    EXPECT_EQ(number, 0);
    std::free(value);
}

// The string claims five bytes with one left. Its own output becomes null, but outputs of letters
// after it are not touched, so a caller has to initialise them before the call if it looks at them
// after a failure.
TEST(BerDecode, ProcessingStopsAtTheFirstFailingReader)
{
    BerPtr ber(reader(hex("30 06 02 01 05 04 05 61")));
    int number = 0;
    char *value = reinterpret_cast<char *>(1);
    int after = 99;
    EXPECT_EQ(ber_scanf(ber.get(), "{iai}", &number, &value, &after), LBER_DEFAULT);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(after, 99);
}

TEST(BerDecode, ScanfWReadsLikeScanf)
{
    BerPtr ber(reader(hex("30 05 04 03 61 62 63")));
    char *value = nullptr;
    EXPECT_EQ(ber_scanf_w(ber.get(), "{a}", &value), 0x04u);
    EXPECT_STREQ(value, "abc");
    std::free(value);
}

// Every prefix of a well-formed PDU fails cleanly: no reader reads past the
// end, and what was read belongs to the caller.
TEST(BerDecode, EveryTruncationOfAPduFails)
{
    BerPtr out(der_alloc());
    char *strings[] = {const_cast<char *>("top"), const_cast<char *>("person"), nullptr};
    ASSERT_GT(ber_printf(out.get(), "{it{s{{s[v]}}}}", 7, static_cast<unsigned long>(0x64), "cn=a", "objectClass",
                         strings),
              0);
    std::string pdu = written(out.get());
    // Up to the end of the attribute type every truncation must fail; after
    // it, a cut set header reads as a missing (empty) set.
    size_t type_end = pdu.find("objectClass") + 11;
    // The complete PDU is left out, as n stays below its size.
    for (size_t n = 0; n < pdu.size(); n++) {
        BerPtr ber(reader(pdu.substr(0, n)));
        int msgid;
        char *dn = nullptr, *type = nullptr;
        char **values = nullptr;
        ber_tag_t rc = ber_scanf(ber.get(), "{i{a{{a[v]}}}}", &msgid, &dn, &type, &values);
        // Noted before the frees, because a pointer's value may not be relied on once its memory
        // is released.
        bool got_values = values != nullptr;
        // These frees run whatever the result was, since strings read before a failure belong to
        // the caller.
        std::free(dn);
        std::free(type);
        for (char **v = values; v != nullptr && *v != nullptr; v++)
            std::free(*v);
        std::free(values);
        if (n < type_end) {
            EXPECT_EQ(rc, LBER_DEFAULT) << n;
        } else if (rc != LBER_DEFAULT) {
            // A cut PDU may succeed only with the values missing, not with a partial list.
            EXPECT_FALSE(got_values) << n;
        }
    }
}

} // namespace
