// Element management: allocation, ber_init, ber_flatten, ber_dup, ber_reset,
// ber_init_w_nullc, ber_write and buffer growth; the berval helpers.
#include "ber_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace ber_test;

namespace {

// Measures usable bytes only: the buffer keeps one spare byte past ber_end, and that byte is not
// counted. An element without a buffer has both pointers null and gives 0.
size_t capacity(const BerElement *ber)
{
    return static_cast<size_t>(ber->ber_end - ber->ber_buf);
}

TEST(BerElement, AllocStartsEmpty)
{
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(ber->ber_buf, nullptr);
    EXPECT_EQ(ber->ber_ptr, nullptr);
    EXPECT_EQ(ber->ber_sos, nullptr);
    EXPECT_EQ(ber->ber_tag, LBER_DEFAULT);
    EXPECT_EQ(ber->ber_options, LBER_USE_DER);
    // Each temporary BerPtr frees its element at the end of the statement, so these one-line
    // checks leak nothing.
    EXPECT_EQ(BerPtr(ber_alloc())->ber_options, 0);
    EXPECT_EQ(BerPtr(der_alloc())->ber_options, LBER_USE_DER);
}

// A fixed element keeps its first buffer and its stack of open records inside one larger struct.
// The cast works only while the BerElement sits at the very start of BerFixedElement.
TEST(BerElement, FixedElementLayout)
{
    BerElement *ber = ber_alloc_fixed();
    ASSERT_NE(ber, nullptr);
    auto *fixed = reinterpret_cast<BerFixedElement *>(ber);
    EXPECT_EQ(ber->ber_buf, fixed->buffer);
    EXPECT_EQ(ber->ber_ptr, fixed->buffer);
    EXPECT_EQ(capacity(ber), 6144u);
    EXPECT_EQ(ber->ber_sos, &fixed->stack);
    EXPECT_EQ(fixed->stack.count, 0u);
    EXPECT_EQ(ber->ber_tag, LBER_DEFAULT);
    EXPECT_EQ(ber->ber_options, 0x80);
    ber_free_fixed(ber);
}

TEST(BerElement, InitCopiesTheValueAndKeepsASpareNul)
{
    std::string bytes = hex("02 01 05");
    struct berval bv = {bytes.size(), bytes.data()};
    BerPtr ber(ber_init(&bv));
    ASSERT_NE(ber, nullptr);
    EXPECT_NE(ber->ber_buf, bytes.data());
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    // The capacity is exactly the value's length; the NUL checked below lies at ber_end, outside
    // the readable range, so a read never counts it as data.
    EXPECT_EQ(ber->ber_end, ber->ber_buf + 3);
    EXPECT_EQ(*ber->ber_end, '\0');
    int value = 0;
    EXPECT_EQ(ber_scanf(ber.get(), "i", &value), 0x02u);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(ber_init(nullptr), nullptr);
    // A length with no data behind it is refused with a null result, just like a null berval.
    struct berval missing = {3, nullptr};
    EXPECT_EQ(ber_init(&missing), nullptr);
}

TEST(BerElement, FlattenCopiesWhatWasWritten)
{
    BerPtr ber(der_alloc());
    ASSERT_GT(ber_printf(ber.get(), "{i}", 5), 0);
    struct berval *bv = nullptr;
    ASSERT_EQ(ber_flatten(ber.get(), &bv), 0);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(to_hex(std::string(bv->bv_val, bv->bv_len)), "30 03 02 01 05");
    EXPECT_EQ(bv->bv_val[bv->bv_len], '\0');
    EXPECT_NE(bv->bv_val, ber->ber_buf);
    // Flatten hands over a separate allocation that the caller must free; it is released here
    // because bv is about to be reused.
    ber_bvfree(bv);

    // A null element counts as success and still allocates an empty berval, which has to be freed.
    // Only a null output pointer is an error.
    ASSERT_EQ(ber_flatten(nullptr, &bv), 0);
    EXPECT_EQ(bv->bv_len, 0u);
    EXPECT_EQ(bv->bv_val, nullptr);
    ber_bvfree(bv);
    EXPECT_EQ(ber_flatten(ber.get(), nullptr), -1);
}

TEST(BerElement, FlattenThenInitRoundTrips)
{
    BerPtr out(der_alloc());
    ASSERT_GT(ber_printf(out.get(), "{is}", 3, "x"), 0);
    struct berval *bv = nullptr;
    ASSERT_EQ(ber_flatten(out.get(), &bv), 0);
    BerPtr in(ber_init(bv));
    // Freed before the read, so the scan below succeeds only if ber_init took its own copy of the
    // bytes.
    ber_bvfree(bv);
    int number = 0;
    char *text = nullptr;
    EXPECT_EQ(ber_scanf(in.get(), "{ia}", &number, &text), 0x04u);
    EXPECT_EQ(number, 3);
    EXPECT_STREQ(text, "x");
    // The "a" letter allocates the string it returns, and the caller releases it.
    std::free(text);
}

// A duplicate has its own read position over the same bytes. Reading 5 through the copy leaves the
// original at the start, so the original reads 5 as well and not the 6 that follows.
TEST(BerElement, DupSharesTheBuffer)
{
    BerPtr ber(reader(hex("02 01 05 02 01 06")));
    BerElement *copy = ber_dup(ber.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ber_buf, ber->ber_buf);
    int a = 0, b = 0;
    EXPECT_EQ(ber_scanf(copy, "i", &a), 0x02u);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf) << "the original keeps its position";
    EXPECT_EQ(ber_scanf(ber.get(), "i", &b), 0x02u);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 5);
    // The 0 releases the copy but not the shared buffer, which still belongs to the BerPtr above.
    ber_free(copy, 0);
    EXPECT_EQ(ber_dup(nullptr), nullptr);
}

TEST(BerElement, DupOfFixedElementLeavesTheBufferToTheOriginal)
{
    BerElement *ber = ber_alloc_fixed();
    ASSERT_GT(ber_printf_w(ber, "i", 5), 0);
    BerElement *copy = ber_dup(ber);
    // Even with the free-buffer flag set, the bytes must survive: they live inside the fixed
    // element, and the next line reads them back through it.
    ber_free(copy, 1);
    EXPECT_EQ(to_hex(written(ber)), "02 01 05");
    ber_free_fixed(ber);
}

TEST(BerElement, ResetSwitchesBetweenWritingAndReading)
{
    BerPtr ber(der_alloc());
    ASSERT_GT(ber_printf(ber.get(), "i", 7), 0);
    // Set to something other than null so that the check below can tell that the reset cleared it.
    ber->ber_rwptr = ber->ber_buf;
    // Switching to reading turns the write position into the end: three bytes were written, so
    // ber_end becomes ber_buf + 3 and ber_ptr goes back to the start.
    ber_reset(ber.get(), 1);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    EXPECT_EQ(ber->ber_end, ber->ber_buf + 3);
    EXPECT_EQ(ber->ber_rwptr, nullptr);
    int value = 0;
    EXPECT_EQ(ber_scanf(ber.get(), "i", &value), 0x02u);
    EXPECT_EQ(value, 7);
    // After the scan ber_ptr already equals ber_end; moving it back makes the second reset do
    // visible work.
    ber->ber_ptr = ber->ber_buf;
    ber_reset(ber.get(), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_end);
}

TEST(BerElement, InitWithNullcClearsEveryField)
{
    BerElement ber;
    // The pattern makes any field that the initialiser skips show up as garbage rather than as an
    // accidental zero.
    std::memset(&ber, 0xAB, sizeof ber);
    ber_init_w_nullc(&ber, LBER_USE_DER);
    EXPECT_EQ(ber.ber_buf, nullptr);
    EXPECT_EQ(ber.ber_ptr, nullptr);
    EXPECT_EQ(ber.ber_sos, nullptr);
    EXPECT_EQ(ber.ber_nullc, nullptr);
    EXPECT_EQ(ber.ber_utf8, nullptr);
    EXPECT_EQ(ber.ber_tag, LBER_DEFAULT);
    EXPECT_EQ(ber.ber_options, LBER_USE_DER);
    EXPECT_EQ(ber.ber_usertag, 0);
    // An element cleared this way can be written.
    EXPECT_EQ(ber_printf(&ber, "n"), 2);
    // The element is a local variable, so only the buffer that the write allocated is freed, not
    // the element itself.
    std::free(ber.ber_buf);
}

TEST(BerElement, WriteGoesIntoTheInnermostOpenValue)
{
    BerPtr ber(der_alloc());
    ASSERT_EQ(ber_printf(ber.get(), "{"), 0);
    EXPECT_EQ(ber_write(ber.get(), "\x05\x00", 2, 0), 2);
    // Opening returned 0; the close returns the whole value, two header bytes plus the two raw
    // bytes written between.
    ASSERT_EQ(ber_printf(ber.get(), "}"), 4);
    EXPECT_EQ(to_hex(written(ber.get())), "30 02 05 00");
    // nosos writes at ber_ptr.
    EXPECT_EQ(ber_write(ber.get(), "\x01", 1, 1), 1);
    EXPECT_EQ(to_hex(written(ber.get())), "30 02 05 00 01");
    EXPECT_EQ(ber_write(nullptr, "x", 1, 0), -1);
}

// The buffer grows in whole kilobytes: (KB held + max(1, ceil(len / 1 KB)))
// KB, with one spare byte.
TEST(BerElement, BufferGrowsInKilobyteSteps)
{
    BerPtr ber(ber_alloc());
    // Nothing held plus the minimum of one gives 1 KB. The 3000 bytes below need three more, so 1
    // + 3 = 4 KB.
    EXPECT_EQ(ber_write(ber.get(), "x", 1, 0), 1);
    EXPECT_EQ(capacity(ber.get()), 1024u);
    std::string big(3000, 'y');
    EXPECT_EQ(ber_write(ber.get(), big.data(), big.size(), 0), 3000);
    EXPECT_EQ(capacity(ber.get()), 4096u);
    // ber_realloc adds to the capacity even though about a kilobyte is still free: 4 + 1 = 5 KB.
    // The request for 2049 rounds up to three, giving 8 KB.
    EXPECT_EQ(ber_realloc(ber.get(), 1), 0);
    EXPECT_EQ(capacity(ber.get()), 5120u);
    EXPECT_EQ(ber_realloc(ber.get(), 2049), 0);
    EXPECT_EQ(capacity(ber.get()), 8192u);
    EXPECT_EQ(written(ber.get()), "x" + big);
}

// From 64 KB on, a step adds at least half the capacity held, so that large
// PDUs are built in linear time.
TEST(BerElement, LargeBuffersGrowByHalf)
{
    BerPtr ber(ber_alloc());
    std::string chunk(1024, 'k');
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(ber_write(ber.get(), chunk.data(), chunk.size(), 0), 1024);
    EXPECT_EQ(capacity(ber.get()), 63u * 1024);
    ASSERT_EQ(ber_write(ber.get(), chunk.data(), chunk.size(), 0), 1024);
    EXPECT_EQ(capacity(ber.get()), 64u * 1024) << "below 64 KB: one kilobyte";
    // The 64 KB are full, so one more byte adds half of them: 64 + 32 = 96 KB.
    ASSERT_EQ(ber_write(ber.get(), "x", 1, 0), 1);
    EXPECT_EQ(capacity(ber.get()), 96u * 1024);
    // Half of 96 KB is 48, less than the 100 asked for, so the request wins: 96 + 100 = 196 KB.
    EXPECT_EQ(ber_realloc(ber.get(), 100 * 1024), 0);
    EXPECT_EQ(capacity(ber.get()), 196u * 1024) << "a larger request still gets all it asks";
    int steps = 0;
    for (size_t last = capacity(ber.get()); capacity(ber.get()) < (8u << 20); steps++) {
        ASSERT_EQ(ber_realloc(ber.get(), 1), 0);
        // The 1024 allows for the half being rounded to whole kilobytes. Growing by half takes
        // about ten steps from 196 KB to 8 MB; one-kilobyte steps would take thousands.
        ASSERT_GE(capacity(ber.get()), last + last / 2 - 1024);
        last = capacity(ber.get());
    }
    EXPECT_LT(steps, 12);
}

TEST(BerElement, WritingIntoAnInitElementGrowsEnough)
{
    // A buffer of 1500 bytes holds one whole kilobyte by the growth rule; a
    // write of 600 bytes at its end still gets all the room it needs.
    std::string bytes(1500, 'a');
    struct berval bv = {bytes.size(), bytes.data()};
    BerPtr ber(ber_init(&bv));
    // Leaves 10 bytes free. The plain rule would give 2 KB, or 2048 bytes, but 1490 + 600 = 2090
    // are needed, so growth must also check the real end of the write.
    ber->ber_ptr = ber->ber_end - 10;
    std::string more(600, 'b');
    EXPECT_EQ(ber_write(ber.get(), more.data(), more.size(), 0), 600);
    EXPECT_EQ(written(ber.get()), bytes.substr(0, 1490) + more);
}

TEST(BerElement, FreeReleasesOpenSequences)
{
    BerElement *ber = ber_alloc();
    // The result is the 3 bytes of the integer, the last letter; the two sequences and the set
    // stay open.
    ASSERT_EQ(ber_printf(ber, "{{[i", 1), 3);
    ber_free(ber, 1); // the open records are released with it (ASan checks)
    ber_free(nullptr, 1);
    ber_free_fixed(nullptr);
}

TEST(BerElement, BervalHelpers)
{
    struct berval in = {3, const_cast<char *>("a\0b")};
    struct berval *copy = ber_bvdup(&in);
    ASSERT_NE(copy, nullptr);
    // Compared by length, since the value has a NUL in its middle and a C string comparison would
    // stop at "a".
    EXPECT_EQ(std::string(copy->bv_val, copy->bv_len), std::string("a\0b", 3));
    EXPECT_EQ(copy->bv_val[3], '\0');
    EXPECT_EQ(ber_bvdup(nullptr), nullptr);
    auto **array = static_cast<struct berval **>(std::malloc(3 * sizeof(struct berval *)));
    array[0] = copy;
    array[1] = ber_bvdup(&in);
    array[2] = nullptr;
    // Frees each berval up to the null entry and then the array itself, so the array comes from
    // malloc and copy must not be freed again.
    ber_bvecfree(array);
    ber_bvecfree(nullptr);
    ber_bvfree(nullptr);
}

} // namespace
