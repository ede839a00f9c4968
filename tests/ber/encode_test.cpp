// Encoding: the primitive writers, constructed values, every ber_printf
// letter, on ordinary elements (with and without LBER_USE_DER) and on
// fixed-buffer elements.
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace ber_test;

namespace {

// One row of a table-driven test. The callable gets a fresh element; afterwards both its return
// value and all bytes in the element are compared, so a failing row also fixes which bytes stay
// behind.
struct EncodeCase {
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char *name;
    // Read by the ordinary suite only; fixed elements are allocated without options, so their rows
    // put 0 here.
    int options; // ber_alloc_t options
    std::function<int(BerElement *)> write;
    int result;           // what the last call returned
    std::string expected; // hex
};

// The C interface takes non-const char pointers. The results point at string literals, so nothing
// may write through them.
char *text(const char *s)
{
    return const_cast<char *>(s);
}

// The lengths pick the length form: 128 is the first that needs 81 80, 200 gives 81 C8, and 256 is
// the first that needs two length bytes, 82 01 00.
const std::string long_128(128, 'a');
const std::string long_200(200, 'b');
const std::string long_256(256, 'c');

// Leaves a space after each byte, the last one included. That is harmless because the tests
// normalise the expected text by decoding and re-encoding it.
std::string repeat_hex(const char *byte, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++)
        out += std::string(byte) + " ";
    return out;
}

// The arrays below end with a null pointer, which is how the "v" and "V" letters find the end; an
// array holding only that null writes nothing.
struct berval bv_a{1, text("a")};
struct berval bv_bc{2, text("bc")};
struct berval *two_values[] = {&bv_a, &bv_bc, nullptr};
struct berval *no_values[] = {nullptr};
char *two_strings[] = {text("a"), text("b"), nullptr};
char *no_strings[] = {nullptr};

// The result is the count of the last letter, not of the whole call: "toi" writes six bytes but
// returns 3 for the integer. A close counts its entire value, header included. Integers take the
// fewest bytes that keep the sign, so 128 becomes 00 80 and -129 becomes FF 7F. Ten bits fill two
// bytes and leave six unused, hence the leading 06. When a letter fails the call returns -1, and
// the bytes of the letters before it stay written.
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
         // The element remembers this tag after the call returns. The first "o" of the next call
         // uses it up, and the second falls back to 04.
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
         // The tag 0x63 lands on the inner sequence. Its contents are 5 bytes of string and five
         // 3-byte values, 20 or 0x14; with its header and the first integer the outer length is 3
         // + 22 = 25, or 0x19, and the close returns 27.
         return ber_printf(b, "{it{seeiib}}", 1, static_cast<unsigned long>(0x63), "o=x", 2, 0, 0, 0, 0);
     },
     27, "30 19 02 01 01 63 14 04 03 6F 3D 78 0A 01 02 0A 01 00 02 01 00 02 01 00 01 01 00"},
};

// Fixed elements use other forms. A constructed value always has 84 and four length bytes,
// integers outside one byte take four (128 gives 00 00 00 80), and a 200-byte string takes the
// long length too. A close returns the contents plus 5, leaving out the tag byte: "{i}" writes
// nine bytes and returns 3 + 5 = 8.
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

// The two classes are empty; they exist so that each table is bound to its own test body and its
// own way of allocating the element.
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
    // EXPECT rather than ASSERT, so that a wrong return value does not hide what was written.
    EXPECT_EQ(c.write(ber.get()), c.result);
    EXPECT_EQ(to_hex(written(ber.get())), to_hex(hex(c.expected)));
}

// Every row becomes a test of its own, so a new case needs only a new row.
INSTANTIATE_TEST_SUITE_P(Ber, OrdinaryEncode, testing::ValuesIn(ordinary_cases), case_name);

TEST_P(FixedEncode, WritesExpectedBytes)
{
    const EncodeCase &c = GetParam();
    BerElement *ber = ber_alloc_fixed();
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(c.write(ber), c.result);
    EXPECT_EQ(to_hex(written(ber)), to_hex(hex(c.expected)));
    // Reached even when a comparison above fails, because those checks do not leave the function;
    // no BerPtr guards this element.
    ber_free_fixed(ber);
}

INSTANTIATE_TEST_SUITE_P(Ber, FixedEncode, testing::ValuesIn(fixed_cases), case_name);

// The element decides the form, not the function called: on an ordinary DER element both functions
// give the same 11 bytes and the same return value.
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
    // The refusal comes before any output, so the write position has not moved.
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    ber_free_fixed(ber);
}

TEST(BerEncode, FixedElementHoldsAHundredOpenSequencesNotMore)
{
    BerElement *ber = ber_alloc_fixed();
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(ber_printf_w(ber, "{"), 0) << i;
    // The refused open must not use up a record: exactly a hundred closes succeed afterwards, and
    // one more fails.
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
    // Remembered so that the test can tell that the data has moved out of the element's own 6144
    // bytes.
    char *inline_buffer = ber->ber_buf;
    std::string value(10000, 'z');
    // The string takes 6 + 10000 bytes and the close adds 5. The move happens while the sequence
    // is open, so its length, 0x2716 = 10006, has to be stored in the new buffer. The cast passes
    // the length as an int, as the other "o" calls do.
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
    // More than the inline 6144 bytes, so the element also holds a separate buffer that ber_free
    // has to release along with it.
    std::string value(7000, 'y');
    ASSERT_GT(ber_printf_w(ber, "o", value.data(), static_cast<int>(value.size())), 0);
    ber_free(ber, 1); // leak or double free would show under ASan
}

// The fixed forms belong to the element and not to ber_printf_w, so direct calls give them too:
// 300 takes four content bytes.
TEST(BerEncode, PrimitiveWritersOnAFixedBufferElementWriteItsForms)
{
    BerElement *ber = ber_alloc_fixed();
    EXPECT_EQ(ber_start_seq(ber, LBER_DEFAULT), 0);
    EXPECT_EQ(ber_put_int(ber, 300, LBER_DEFAULT), 6);
    EXPECT_EQ(ber_put_string(ber, "a", 0x80), 3);
    EXPECT_EQ(ber_put_boolean(ber, 1, LBER_DEFAULT), 3);
    EXPECT_EQ(ber_put_null(ber, LBER_DEFAULT), 2);
    // The contents are 6 + 3 + 3 + 2 = 14 bytes, 0x0E in the header; the close returns 14 + 5,
    // without the tag byte.
    EXPECT_EQ(ber_put_seq(ber), 19);
    EXPECT_EQ(to_hex(written(ber)), "30 84 00 00 00 0E 02 04 00 00 01 2C 80 01 61 01 01 FF 05 00");
    ber_free_fixed(ber);
}

TEST(BerEncode, SessionWithoutUtf8AndVersion2SendsStringsUnchanged)
{
    int utf8 = 0, version = 2;
    BerPtr ber(der_alloc());
    // The element keeps pointers to these settings, not copies, so both variables must outlive the
    // writes. The length counts bytes: the accented letter takes two, giving 5.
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
    // Values close in the reverse order of opening. The empty set is six bytes without DER, and
    // the sequence around it adds six more. Unlike on a fixed element, the tag byte is counted.
    EXPECT_EQ(ber_put_set(ber.get()), 6);
    EXPECT_EQ(ber_put_seq(ber.get()), 12);
    // No value is open any more, so this close fails, as does a write to a null element.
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
        // An integer of 128 or more needs a second content byte to stay positive. The loop writes
        // 128 * 3 + 2872 * 4 = 11872 bytes, far beyond the first kilobyte.
        ASSERT_EQ(ber_printf(ber.get(), "i", i), i < 128 ? 3 : (i < 32768 ? 4 : 5));
    }
    ASSERT_GT(ber_printf(ber.get(), "}}}"), 0);
    BerPtr in(reader(written(ber.get())));
    ber_len_t len;
    char *last;
    // Enters the two outer sequences; ber_first_element then enters the third and sets last to its
    // end.
    ASSERT_EQ(ber_scanf(in.get(), "{{"), 0x30u);
    int n = 0;
    // ber_next_element only looks at the coming tag. The scan in the body has to consume the
    // value, otherwise the loop would meet the same one again.
    for (ber_tag_t tag = ber_first_element(in.get(), &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(in.get(), &len, last), n++) {
        int value = -1;
        ASSERT_EQ(ber_scanf(in.get(), "i", &value), 0x02u);
        ASSERT_EQ(value, n);
    }
    // Catches a list that ends early, which the comparisons inside the loop cannot notice.
    EXPECT_EQ(n, 3000);
}

// ---- Shapes -------------------------------------------------------------------
//
// Random trees of constructed and primitive values, written through the
// writers with and without LBER_USE_DER, against a reference encoder of the
// test's own. Value sizes sit on both sides of the length-form boundaries
// (127/128, 255/256, 65535/65536), trees run deeper than sixteen levels and
// hold more than a few dozen constructed values, and one element holds
// several outermost values.
namespace shapes {

// A constructed node uses children and ignores contents; a primitive does the opposite. The set
// flag only selects which start and close functions are called: the tag is always passed
// explicitly, so the flag must not change the bytes.
struct Node {
    ber_tag_t tag;
    bool constructed;
    bool set;
    std::string contents; // primitives
    std::vector<Node> children;
};

// Writes the tag with its highest byte first and without leading zeros: 0x1F8105 becomes 1F 81 05.
// The loop tests at its end, so tag 0 still gives one zero byte.
std::string tag_bytes(ber_tag_t tag)
{
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>(tag & 0xFF));
        tag >>= 8;
    } while (tag != 0);
    return out;
}

// Up to 127 the length is a single byte. Beyond that the first byte is 0x80 plus the number of
// length bytes: 128 gives 81 80 and 256 gives 82 01 00.
std::string minimal_length(size_t length)
{
    if (length <= 127)
        return std::string(1, static_cast<char>(length));
    std::string bytes;
    for (size_t l = length; l != 0; l >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(l & 0xFF));
    return static_cast<char>(0x80 + bytes.size()) + bytes;
}

// Encodes the children first, since the length in front of them depends on their size. This is why
// it can serve as a check: it never reserves or patches space as an encoder writing forward must.
std::string reference(const Node &n, bool der)
{
    if (!n.constructed)
        return tag_bytes(n.tag) + minimal_length(n.contents.size()) + n.contents;
    std::string inner;
    for (const Node &c : n.children)
        inner += reference(c, der);
    // Without DER a constructed value always has 84 and four length bytes, so 14 becomes 84 00 00
    // 00 0E. Primitives take the minimal length in both modes.
    std::string length = der ? minimal_length(inner.size())
                             : std::string("\x84", 1) + static_cast<char>(inner.size() >> 24) +
                                   static_cast<char>(inner.size() >> 16) + static_cast<char>(inner.size() >> 8) +
                                   static_cast<char>(inner.size());
    return tag_bytes(n.tag) + length + inner;
}

// Stops at the first failing call and leaves the enclosing values open; freeing the element then
// has to clean them up.
bool write(BerElement *ber, const Node &n)
{
    if (!n.constructed)
        return ber_put_ostring(ber, n.contents.data(), n.contents.size(), n.tag) != -1;
    // An open reports success as 0, while a close returns a byte count, so the close at the end is
    // compared with -1 instead.
    if ((n.set ? ber_start_set(ber, n.tag) : ber_start_seq(ber, n.tag)) != 0)
        return false;
    for (const Node &c : n.children)
        if (!write(ber, c))
            return false;
    return (n.set ? ber_put_set(ber) : ber_put_seq(ber)) != -1;
}

struct Maker {
    // The seed is fixed, so a failing tree comes back on the next run. All choices draw from this
    // one generator, so adding or reordering a draw changes every later tree.
    std::mt19937 random{20261226};
    size_t bytes = 0; // a budget, so that no tree grows without bound

    // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }

    size_t primitive_size()
    {
        static const size_t sizes[] = {0, 1, 3, 60, 120, 126, 127, 128, 129, 250, 255, 256, 300,
                                       65530, 65535, 65536, 65540};
        size_t s = sizes[pick(std::size(sizes))];
        // Once 400000 bytes have been drawn, a choice above 1000 is replaced by one below 200. The
        // total is never reset, so it covers all trees made by the same Maker.
        return s > 1000 && bytes > 400000 ? pick(200) : s;
    }

    ber_tag_t tag()
    {
        // Drawn independently of whether the node is constructed, so the writers must emit the
        // given tag as it is, including the three-byte one and zero.
        static const ber_tag_t tags[] = {0x04, 0x80, 0xA3, 0x1F8105, 0x30, 0x63, 0x00};
        return tags[pick(std::size(tags))];
    }

    Node make(int depth)
    {
        Node n;
        n.tag = tag();
        // At depth 0 the node is always primitive, which ends the recursion. Above that two in
        // three are constructed.
        n.constructed = depth > 0 && pick(3) != 0;
        if (!n.constructed) {
            n.contents.assign(primitive_size(), static_cast<char>('a' + pick(26)));
            bytes += n.contents.size();
            return n;
        }
        n.set = pick(2) == 0;
        // Zero to five children; zero tests a constructed value with no contents.
        size_t count = pick(6);
        for (size_t i = 0; i < count; i++)
            n.children.push_back(make(depth - 1));
        return n;
    }

    // A chain deeper than a block of records, with a value at the bottom
    // that takes the chain's lengths across 127 and 255.
    Node deep(int depth, size_t bottom)
    {
        Node n{0x30, true, false, {}, {}};
        if (depth == 0) {
            n.constructed = false;
            n.tag = 0x04;
            n.contents.assign(bottom, 'z');
            return n;
        }
        // With 120 bytes at the bottom and DER, the lengths going outwards are 122, 124 and 126.
        // The fourth is 128 and needs 81 80, so its header is a byte longer and every level
        // outside must count that.
        n.children.push_back(deep(depth - 1, bottom));
        // Each fifth level adds three bytes after the nested value, so data also follows a value
        // that has already been closed and must end up behind it.
        if (depth % 5 == 0)
            n.children.push_back(Node{0x02, false, false, std::string(1, '\x05'), {}});
        return n;
    }

    // Many small constructed siblings (each a hole of its own).
    Node wide(size_t count)
    {
        Node n{0x30, true, false, {}, {}};
        // The running number makes each sibling different, so contents that land in the wrong
        // place show up. The first one under DER is 31 04 04 02 76 30.
        for (size_t i = 0; i < count; i++)
            n.children.push_back(Node{0x31, true, true, {}, {Node{0x04, false, false, "v" + std::to_string(i), {}}}});
        return n;
    }
};

} // namespace shapes

TEST(BerEncodeShapes, EveryShapeMatchesTheReferenceEncoding)
{
    // One Maker serves all elements, which makes the sequence of trees and the byte budget common
    // to the whole test.
    shapes::Maker maker;
    std::vector<std::vector<shapes::Node>> elements;
    for (int i = 0; i < 300; i++) {
        std::vector<shapes::Node> outermost;
        size_t count = 1 + maker.pick(3);
        for (size_t k = 0; k < count; k++) {
            shapes::Node n = maker.make(1 + static_cast<int>(maker.pick(6)));
            n.constructed = true; // outermost values are constructed
            outermost.push_back(n);
        }
        elements.push_back(outermost);
    }
    // The small sizes make the length form change a few levels up the chain, the larger ones at
    // the bottom or just above it.
    for (size_t bottom : {0, 100, 120, 121, 122, 127, 128, 250, 255, 256, 65500, 65535, 65536})
        elements.push_back({maker.deep(40, bottom)});
    // Four outermost values go into one element one after another, so the records of a finished
    // value must not disturb the next.
    elements.push_back({maker.wide(5), maker.wide(40), maker.wide(200), maker.wide(3000)});

    // The same trees run in both modes, so a failure in only one of them points at its way of
    // writing lengths.
    for (int options : {0, LBER_USE_DER}) {
        for (size_t e = 0; e < elements.size(); e++) {
            SCOPED_TRACE("element " + std::to_string(e) + " options " + std::to_string(options));
            BerPtr ber(ber_alloc_t(options));
            std::string expected;
            for (const shapes::Node &n : elements[e]) {
                ASSERT_TRUE(shapes::write(ber.get(), n));
                expected += shapes::reference(n, options == LBER_USE_DER);
            }
            // Every value is closed by now, so the bytes from ber_buf up to ber_ptr are the
            // finished encoding.
            std::string written(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
            // Must come before the comparison: std::mismatch walks expected for as long as written
            // lasts and would run past its end if expected were shorter.
            ASSERT_EQ(written.size(), expected.size());
            // Compares with == so that a failure reports an offset rather than printing what may
            // be hundreds of kilobytes.
            ASSERT_TRUE(written == expected) << "first difference at "
                                             << std::mismatch(written.begin(), written.end(), expected.begin()).first -
                                                    written.begin();
        }
    }
}

// An element freed with values still open releases what it holds.
TEST(BerEncodeShapes, FreeingWithOpenValuesReleasesThem)
{
    for (int options : {0, LBER_USE_DER}) {
        BerPtr ber(ber_alloc_t(options));
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(ber_start_seq(ber.get(), 0x30), 0);
        ASSERT_NE(ber_put_ostring(ber.get(), "x", 1, 0x04), -1);
        // Closes half of the forty sequences, so the element is destroyed with closed and open
        // values together; a leak would show under ASan, not in an assertion here.
        for (int i = 0; i < 20; i++)
            ASSERT_NE(ber_put_seq(ber.get()), -1);
    }
}
