// The integer types of programs written to the C API of other libraries:
// variables declared ber_int_t receive "i", "e" and "b" from ber_scanf whole
// and are never written past, while the 64-bit readers and writers keep the
// full range under their own type.
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

using namespace ber_test;

namespace {

TEST(BerIntTypes, IntIsTheWidthScanfStores)
{
    EXPECT_EQ(sizeof(ber_int_t), sizeof(int));
    EXPECT_EQ(sizeof(ber_int64_t), 8u);
}

// Each variable sits between two guards filled with a pattern; after the
// read the variable holds the value and the guards are untouched.
TEST(BerIntTypes, ScanfIntoBerIntVariables)
{
    struct Guarded {
        unsigned char before[8];
        ber_int_t value;
        unsigned char after[8];
    };
    struct Case {
        const char *what;
        const char *format;
        const char *input; // hex
        ber_int_t expected;
    };
    const Case cases[] = {
        {"small integer", "i", "02 01 02", 2},
        {"minus one", "i", "02 01 FF", -1},
        {"largest int", "i", "02 04 7F FF FF FF", INT_MAX},
        {"smallest int", "i", "02 04 80 00 00 00", INT_MIN},
        {"enumeration", "e", "0A 01 03", 3},
        {"boolean true", "b", "01 01 FF", -1},
        {"boolean false", "b", "01 01 00", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Guarded g;
        std::memset(&g, 0x5A, sizeof(g));
        BerPtr ber(reader(hex(c.input)));
        ASSERT_NE(LBER_DEFAULT, ber_scanf(ber.get(), c.format, &g.value));
        EXPECT_EQ(c.expected, g.value);
        for (unsigned char byte : g.before)
            EXPECT_EQ(0x5A, byte);
        for (unsigned char byte : g.after)
            EXPECT_EQ(0x5A, byte);
    }
}

// The 64-bit reader and writer under their own type.
TEST(BerIntTypes, SixtyFourBitValuesRoundTrip)
{
    for (ber_int64_t value : {INT64_MIN, static_cast<ber_int64_t>(INT_MIN) - 1, static_cast<ber_int64_t>(-1),
                              static_cast<ber_int64_t>(INT_MAX) + 1, INT64_MAX}) {
        SCOPED_TRACE(value);
        BerPtr writer(ber_alloc_t(LBER_USE_DER));
        ASSERT_GT(ber_put_int(writer.get(), value, LBER_DEFAULT), 0);
        struct berval *flat = nullptr;
        ASSERT_EQ(0, ber_flatten(writer.get(), &flat));
        BerPtr back(ber_init(flat));
        ber_bvfree(flat);
        ber_int64_t read = 0;
        EXPECT_EQ(0x02u, ber_get_int(back.get(), &read));
        EXPECT_EQ(value, read);
    }
}

} // namespace
