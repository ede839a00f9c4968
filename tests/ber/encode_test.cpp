// Encoding: the primitive writers, constructed values, every ber_printf
// letter, on ordinary elements (with and without LBER_USE_DER) and on
// fixed-buffer elements.
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace ber_test;

namespace {

struct EncodeCase {
    const char *name;
    int options; // ber_alloc_t options
    std::function<int(BerElement *)> write;
    int result;           // what the last call returned
    std::string expected; // hex
};

char *text(const char *s)
{
    return const_cast<char *>(s);
}

const std::string long_128(128, 'a');
const std::string long_200(200, 'b');
const std::string long_256(256, 'c');

std::string repeat_hex(const char *byte, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++)
        out += std::string(byte) + " ";
    return out;
}

struct berval bv_a{1, text("a")};
struct berval bv_bc{2, text("bc")};
struct berval *two_values[] = {&bv_a, &bv_bc, nullptr};
struct berval *no_values[] = {nullptr};
char *two_strings[] = {text("a"), text("b"), nullptr};
char *no_strings[] = {nullptr};

const std::vector<EncodeCase> ordinary_cases = {
    {"SequenceWithoutDerTakesFiveLengthBytes", 0, [](BerElement *b) { return ber_printf(b, "{i}", 5); }, 9,
     "30 84 00 00 00 03 02 01 05"},
    {"SequenceWithDerTakesMinimalLength", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{i}", 5); }, 5,
     "30 03 02 01 05"},
    {"NestedDerSequences", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{{i}n}", 5); }, 9,
     "30 07 30 03 02 01 05 05 00"},
    {"NestedSequencesWithoutDer", 0, [](BerElement *b) { return ber_printf(b, "{{i}}", 5); }, 15,
     "30 84 00 00 00 09 30 84 00 00 00 03 02 01 05"},
    {"SetOpensWith31", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "[i]", 1); }, 5, "31 03 02 01 01"},
    {"EmptySequence", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{}"); }, 2, "30 00"},
    {"IntegerZero", 0, [](BerElement *b) { return ber_printf(b, "i", 0); }, 3, "02 01 00"},
    {"Integer127OneByte", 0, [](BerElement *b) { return ber_printf(b, "i", 127); }, 3, "02 01 7F"},
    {"Integer128TwoBytes", 0, [](BerElement *b) { return ber_printf(b, "i", 128); }, 4, "02 02 00 80"},
    {"Integer256", 0, [](BerElement *b) { return ber_printf(b, "i", 256); }, 4, "02 02 01 00"},
    {"IntegerMinusOne", 0, [](BerElement *b) { return ber_printf(b, "i", -1); }, 3, "02 01 FF"},
    {"IntegerMinus128", 0, [](BerElement *b) { return ber_printf(b, "i", -128); }, 3, "02 01 80"},
    {"IntegerMinus129", 0, [](BerElement *b) { return ber_printf(b, "i", -129); }, 4, "02 02 FF 7F"},
    {"IntegerIntMax", 0, [](BerElement *b) { return ber_printf(b, "i", INT_MAX); }, 6, "02 04 7F FF FF FF"},
    {"IntegerIntMin", 0, [](BerElement *b) { return ber_printf(b, "i", INT_MIN); }, 6, "02 04 80 00 00 00"},
    {"PutInt64Max", 0, [](BerElement *b) { return ber_put_int(b, INT64_MAX, LBER_DEFAULT); }, 10,
     "02 08 7F FF FF FF FF FF FF FF"},
    {"PutInt64Min", 0, [](BerElement *b) { return ber_put_int(b, INT64_MIN, LBER_DEFAULT); }, 10,
     "02 08 80 00 00 00 00 00 00 00"},
    {"Enumerated", 0, [](BerElement *b) { return ber_printf(b, "e", 3); }, 3, "0A 01 03"},
    {"PutEnumWithTag", 0, [](BerElement *b) { return ber_put_enum(b, 2, 0x81); }, 3, "81 01 02"},
    {"BooleanTrue", 0, [](BerElement *b) { return ber_printf(b, "b", 7); }, 3, "01 01 FF"},
    {"BooleanFalse", 0, [](BerElement *b) { return ber_printf(b, "b", 0); }, 3, "01 01 00"},
    {"Null", 0, [](BerElement *b) { return ber_printf(b, "n"); }, 2, "05 00"},
    {"OctetString", 0, [](BerElement *b) { return ber_printf(b, "o", "abc", 3); }, 5, "04 03 61 62 63"},
    {"EmptyOctetString", 0, [](BerElement *b) { return ber_printf(b, "o", "", 0); }, 2, "04 00"},
    {"OctetStringKeepsNulBytes", 0, [](BerElement *b) { return ber_printf(b, "o", "a\0b", 3); }, 5,
     "04 03 61 00 62"},
    {"OctetString128TakesLength8180", 0, [](BerElement *b) { return ber_printf(b, "o", long_128.data(), 128); },
     131, "04 81 80 " + repeat_hex("61", 128)},
    {"OctetString256TakesLength820100", 0, [](BerElement *b) { return ber_printf(b, "o", long_256.data(), 256); },
     260, "04 82 01 00 " + repeat_hex("63", 256)},
    {"String", 0, [](BerElement *b) { return ber_printf(b, "s", "hello"); }, 7, "04 05 68 65 6C 6C 6F"},
    {"PutStringRaw", 0, [](BerElement *b) { return ber_put_string_raw(b, "hi", LBER_DEFAULT); }, 4, "04 02 68 69"},
    {"PutOstringRawWithTag", 0, [](BerElement *b) { return ber_put_ostring_raw(b, "hi", 2, 0x85); }, 4,
     "85 02 68 69"},
    {"BitStringOfTenBits", 0, [](BerElement *b) { return ber_printf(b, "B", "\xAB\xC0", 10); }, 5,
     "03 03 06 AB C0"},
    {"BitStringOfEightBits", 0, [](BerElement *b) { return ber_printf(b, "B", "\x5A", 8); }, 4, "03 02 00 5A"},
    {"BitStringOfNoBits", 0, [](BerElement *b) { return ber_printf(b, "B", "", 0); }, 3, "03 01 00"},
    {"TagAppliesToTheNextLetterOnly", 0,
     [](BerElement *b) { return ber_printf(b, "toi", static_cast<unsigned long>(0x80), "a", 1, 5); }, 3,
     "80 01 61 02 01 05"},
    {"TagOnSequence", LBER_USE_DER,
     [](BerElement *b) { return ber_printf(b, "t{i}", static_cast<unsigned long>(0xA0), 1); }, 5, "A0 03 02 01 01"},
    {"ThreeByteTag", 0, [](BerElement *b) { return ber_printf(b, "tn", static_cast<unsigned long>(0x1F8105)); }, 4,
     "1F 81 05 00"},
    {"TagZeroWritesOneZeroByte", 0, [](BerElement *b) { return ber_printf(b, "tn", static_cast<unsigned long>(0)); },
     2, "00 00"},
    {"TagSetInOneCallAppliesToTheFirstLetterOfTheNext", 0,
     [](BerElement *b) {
         ber_printf(b, "t", static_cast<unsigned long>(0x87));
         return ber_printf(b, "oo", "x", 1, "y", 1);
     },
     3, "87 01 78 04 01 79"},
    {"StringArray", 0, [](BerElement *b) { return ber_printf(b, "v", two_strings); }, 3, "04 01 61 04 01 62"},
    {"EmptyStringArrayWritesNothing", 0, [](BerElement *b) { return ber_printf(b, "v", no_strings); }, 0, ""},
    {"NullStringArrayWritesNothing", 0, [](BerElement *b) { return ber_printf(b, "v", static_cast<char **>(nullptr)); },
     0, ""},
    {"BervalArray", 0, [](BerElement *b) { return ber_printf(b, "V", two_values); }, 4, "04 01 61 04 02 62 63"},
    {"EmptyBervalArrayWritesNothing", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{V}", no_values); }, 2,
     "30 00"},
    {"EmptyFormat", 0, [](BerElement *b) { return ber_printf(b, ""); }, 0, ""},
    {"UnknownLetterFailsAfterEarlierLetters", 0, [](BerElement *b) { return ber_printf(b, "iqi", 5, 6); }, -1,
     "02 01 05"},
    {"CloseWithoutOpenFails", 0, [](BerElement *b) { return ber_printf(b, "i}", 5); }, -1, "02 01 05"},
    {"NullStringFails", 0, [](BerElement *b) { return ber_printf(b, "s", static_cast<char *>(nullptr)); }, -1, ""},
    {"NegativeLengthFails", 0, [](BerElement *b) { return ber_printf(b, "o", "abc", -1); }, -1, ""},
    {"DerSequenceOfLongContents", LBER_USE_DER, [](BerElement *b) { return ber_printf(b, "{o}", long_200.data(), 200); },
     206, "30 81 CB 04 81 C8 " + repeat_hex("62", 200)},
    {"SearchRequestShape", LBER_USE_DER,
     [](BerElement *b) {
         return ber_printf(b, "{it{seeiib}}", 1, static_cast<unsigned long>(0x63), "o=x", 2, 0, 0, 0, 0);
     },
     27, "30 19 02 01 01 63 14 04 03 6F 3D 78 0A 01 02 0A 01 00 02 01 00 02 01 00 01 01 00"},
};

const std::vector<EncodeCase> fixed_cases = {
    {"SequenceTakesFiveLengthBytes", 0, [](BerElement *b) { return ber_printf_w(b, "{i}", 5); }, 8,
     "30 84 00 00 00 03 02 01 05"},
    {"NestedSequences", 0, [](BerElement *b) { return ber_printf_w(b, "{t{n}}", static_cast<unsigned long>(0xA1)); },
     13, "30 84 00 00 00 08 A1 84 00 00 00 02 05 00"},
    {"SmallIntegerOneByte", 0, [](BerElement *b) { return ber_printf_w(b, "i", 127); }, 3, "02 01 7F"},
    {"IntegerZero", 0, [](BerElement *b) { return ber_printf_w(b, "i", 0); }, 3, "02 01 00"},
    {"Integer128FourBytes", 0, [](BerElement *b) { return ber_printf_w(b, "i", 128); }, 6, "02 04 00 00 00 80"},
    {"NegativeIntegerFourBytes", 0, [](BerElement *b) { return ber_printf_w(b, "i", -1); }, 6, "02 04 FF FF FF FF"},
    {"Enumerated", 0, [](BerElement *b) { return ber_printf_w(b, "e", 300); }, 6, "0A 04 00 00 01 2C"},
    {"Boolean", 0, [](BerElement *b) { return ber_printf_w(b, "bb", 1, 0); }, 3, "01 01 FF 01 01 00"},
    {"Null", 0, [](BerElement *b) { return ber_printf_w(b, "n"); }, 2, "05 00"},
    {"ShortOctetString", 0, [](BerElement *b) { return ber_printf_w(b, "o", "abc", 3); }, 5, "04 03 61 62 63"},
    {"LongOctetStringTakesFiveLengthBytes", 0,
     [](BerElement *b) { return ber_printf_w(b, "o", long_200.data(), 200); }, 206,
     "04 84 00 00 00 C8 " + repeat_hex("62", 200)},
    {"String", 0, [](BerElement *b) { return ber_printf_w(b, "s", "hi"); }, 4, "04 02 68 69"},
    {"BitString", 0, [](BerElement *b) { return ber_printf_w(b, "B", "\xAB\xC0", 10); }, 5, "03 03 06 AB C0"},
    {"TaggedString", 0, [](BerElement *b) { return ber_printf_w(b, "ts", static_cast<unsigned long>(0x80), "x"); }, 3,
     "80 01 78"},
    {"StringArray", 0, [](BerElement *b) { return ber_printf_w(b, "v", two_strings); }, 3, "04 01 61 04 01 62"},
    {"BervalArray", 0, [](BerElement *b) { return ber_printf_w(b, "[V]", two_values); }, 12,
     "31 84 00 00 00 07 04 01 61 04 02 62 63"},
    {"UnknownLetterFails", 0, [](BerElement *b) { return ber_printf_w(b, "nq"); }, -1, "05 00"},
    {"CloseWithoutOpenFails", 0, [](BerElement *b) { return ber_printf_w(b, "}"); }, -1, ""},
};

class OrdinaryEncode : public testing::TestWithParam<EncodeCase> {};
class FixedEncode : public testing::TestWithParam<EncodeCase> {};

std::string case_name(const testing::TestParamInfo<EncodeCase> &info)
{
    return info.param.name;
}

} // namespace

TEST_P(OrdinaryEncode, WritesExpectedBytes)
{
    const EncodeCase &c = GetParam();
    BerPtr ber(ber_alloc_t(c.options));
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(c.write(ber.get()), c.result);
    EXPECT_EQ(to_hex(written(ber.get())), to_hex(hex(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(Ber, OrdinaryEncode, testing::ValuesIn(ordinary_cases), case_name);

TEST_P(FixedEncode, WritesExpectedBytes)
{
    const EncodeCase &c = GetParam();
    BerElement *ber = ber_alloc_fixed();
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(c.write(ber), c.result);
    EXPECT_EQ(to_hex(written(ber)), to_hex(hex(c.expected)));
    ber_free_fixed(ber);
}

INSTANTIATE_TEST_SUITE_P(Ber, FixedEncode, testing::ValuesIn(fixed_cases), case_name);

TEST(BerEncode, PrintfWOnOrdinaryElementWritesLikePrintf)
{
    BerPtr a(der_alloc()), b(der_alloc());
    ASSERT_EQ(ber_printf(a.get(), "{isn}", 3, "cn"), ber_printf_w(b.get(), "{isn}", 3, "cn"));
    EXPECT_EQ(written(a.get()), written(b.get()));
}

TEST(BerEncode, PrintfRefusesFixedBufferElement)
{
    BerElement *ber = ber_alloc_fixed();
    EXPECT_EQ(ber_printf(ber, "i", 1), -1);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    ber_free_fixed(ber);
}

TEST(BerEncode, FixedElementHoldsAHundredOpenSequencesNotMore)
{
    BerElement *ber = ber_alloc_fixed();
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(ber_printf_w(ber, "{"), 0) << i;
    EXPECT_EQ(ber_printf_w(ber, "{"), -1);
    for (int i = 0; i < 100; i++)
        ASSERT_NE(ber_printf_w(ber, "}"), -1) << i;
    EXPECT_EQ(ber_printf_w(ber, "}"), -1);
    // The outermost length counts the 99 nested headers.
    EXPECT_EQ(to_hex(written(ber).substr(0, 6)), "30 84 00 00 02 52");
    ber_free_fixed(ber);
}

TEST(BerEncode, FixedElementGrowsPastItsInlineBuffer)
{
    BerElement *ber = ber_alloc_fixed();
    char *inline_buffer = ber->ber_buf;
    std::string value(10000, 'z');
    ASSERT_EQ(ber_printf_w(ber, "{o}", value.data(), static_cast<int>(value.size())), 10006 + 5);
    EXPECT_NE(ber->ber_buf, inline_buffer);
    std::string bytes = written(ber);
    ASSERT_EQ(bytes.size(), 6u + 6u + 10000u);
    EXPECT_EQ(to_hex(bytes.substr(0, 12)), "30 84 00 00 27 16 04 84 00 00 27 10");
    EXPECT_EQ(bytes.substr(12), value);
    ber_free_fixed(ber);
}

TEST(BerEncode, FixedElementIsReleasedByBerFreeToo)
{
    BerElement *ber = ber_alloc_fixed();
    std::string value(7000, 'y');
    ASSERT_GT(ber_printf_w(ber, "o", value.data(), static_cast<int>(value.size())), 0);
    ber_free(ber, 1); // leak or double free would show under ASan
}

TEST(BerEncode, PrimitiveWritersOnAFixedBufferElementWriteItsForms)
{
    BerElement *ber = ber_alloc_fixed();
    EXPECT_EQ(ber_start_seq(ber, LBER_DEFAULT), 0);
    EXPECT_EQ(ber_put_int(ber, 300, LBER_DEFAULT), 6);
    EXPECT_EQ(ber_put_string(ber, "a", 0x80), 3);
    EXPECT_EQ(ber_put_boolean(ber, 1, LBER_DEFAULT), 3);
    EXPECT_EQ(ber_put_null(ber, LBER_DEFAULT), 2);
    EXPECT_EQ(ber_put_seq(ber), 19);
    EXPECT_EQ(to_hex(written(ber)), "30 84 00 00 00 0E 02 04 00 00 01 2C 80 01 61 01 01 FF 05 00");
    ber_free_fixed(ber);
}

TEST(BerEncode, SessionWithoutUtf8AndVersion2SendsStringsUnchanged)
{
    int utf8 = 0, version = 2;
    BerPtr ber(der_alloc());
    ber->ber_utf8 = &utf8;
    ber->ber_version = &version;
    ASSERT_GT(ber_printf(ber.get(), "{s}", "caf\xC3\xA9"), 0);
    EXPECT_EQ(to_hex(written(ber.get())), "30 07 04 05 63 61 66 C3 A9");
}

TEST(BerEncode, PrimitiveWritersReturnByteCounts)
{
    BerPtr ber(ber_alloc());
    EXPECT_EQ(ber_put_int(ber.get(), 5, LBER_DEFAULT), 3);
    EXPECT_EQ(ber_put_boolean(ber.get(), 1, LBER_DEFAULT), 3);
    EXPECT_EQ(ber_put_null(ber.get(), LBER_DEFAULT), 2);
    EXPECT_EQ(ber_put_ostring(ber.get(), "ab", 2, LBER_DEFAULT), 4);
    EXPECT_EQ(ber_put_string(ber.get(), "ab", LBER_DEFAULT), 4);
    EXPECT_EQ(ber_put_bitstring(ber.get(), "\xFF", 8, LBER_DEFAULT), 4);
    EXPECT_EQ(ber_start_seq(ber.get(), LBER_DEFAULT), 0);
    EXPECT_EQ(ber_start_set(ber.get(), LBER_DEFAULT), 0);
    EXPECT_EQ(ber_put_set(ber.get()), 6);
    EXPECT_EQ(ber_put_seq(ber.get()), 12);
    EXPECT_EQ(ber_put_seq(ber.get()), -1);
    EXPECT_EQ(ber_put_int(nullptr, 1, LBER_DEFAULT), -1);
}

TEST(BerEncode, ContentsSurviveBufferMovesWhileSequencesAreOpen)
{
    // Growth while three values are open moves the buffer several times; the
    // open records follow it.
    BerPtr ber(der_alloc());
    ASSERT_EQ(ber_printf(ber.get(), "{{{"), 0);
    std::string expected;
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(ber_printf(ber.get(), "i", i), i < 128 ? 3 : (i < 32768 ? 4 : 5));
    }
    ASSERT_GT(ber_printf(ber.get(), "}}}"), 0);
    BerPtr in(reader(written(ber.get())));
    ber_len_t len;
    char *last;
    ASSERT_EQ(ber_scanf(in.get(), "{{"), 0x30u);
    int n = 0;
    for (ber_tag_t tag = ber_first_element(in.get(), &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(in.get(), &len, last), n++) {
        int value = -1;
        ASSERT_EQ(ber_scanf(in.get(), "i", &value), 0x02u);
        ASSERT_EQ(value, n);
    }
    EXPECT_EQ(n, 3000);
}
