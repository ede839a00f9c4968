// Tables as outside input: files that are not tables, truncated tables and
// tables whose offsets point outside the file are refused or substitute; none
// is read out of bounds (the sanitizer build checks that).
#include "support.h"

namespace {

using namespace quv::ucv_layout;
using ucv_test::Bytes;

// Opens damaged or altered copies of shipped tables from memory and checks that the engine either
// returns null or gives a codeset that writes '?' for what it cannot map. The tests load a table's
// bytes, overwrite chosen fields through put16 and put32 or cut the end off, then convert through
// the opened codeset while the byte buffer is still alive. exercise() compares no results; it only
// drives many lookups, so a stray read shows up through the sanitizer. The put and get helpers
// work low byte first and do not check the offset, so the table's size has to be known beforehand.
void put16(Bytes &bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Stores the lowest byte first, so 0x00000408 becomes 08 04 00 00. The four bytes from offset on
// must already exist.
void put32(Bytes &bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads back what put16 stores: the bytes 34 12 give 0x34 | 0x1200 = 0x1234.
uint16_t get16(const Bytes &bytes, size_t offset)
{
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Converts a sample of every kind of character both ways; whatever the table
// holds, this must stay inside it.
void exercise(UcvCodeset *codeset)
{
    // The last character lies above the BMP, so it takes four UTF-8 bytes and has no single UCS-2
    // unit.
    static const char utf8[] = "Az\u00e9\u0100\u03b1\u0430\u05d0\u0627\u0e01\u20ac\u3000\u3042\u4e00\u4e2d"
                               "\u65e5\uac00\uff71\U0001F600";
    char out[256];
    int written = ucv_from_utf8(codeset, utf8, -1, out, sizeof out);
    char back[1024];
    // The length from the first call is passed on, so a zero byte produced by a damaged table does
    // not end the input early.
    ucv_to_utf8(codeset, out, written, back, sizeof back);
    Bytes all;
    // Builds 256 * 7 groups of four bytes, 7168 in all. A table that reads one, two or three bytes
    // per character falls out of step with the groups and so meets further combinations.
    for (unsigned lead = 0; lead < 256; lead++)
        for (unsigned trail : {0x00u, 0x30u, 0x40u, 0x81u, 0xA1u, 0xFEu, 0xFFu}) {
            all.push_back(static_cast<uint8_t>(lead));
            all.push_back(static_cast<uint8_t>(trail));
            all.push_back(static_cast<uint8_t>(trail));
            all.push_back('0');
        }
    // Three bytes is the longest UTF-8 form of a BMP character, so this allows three for each
    // input byte and one for the terminator: 3 * 7168 + 1 = 21505.
    std::vector<char> wide(3 * all.size() + 1);
    ucv_to_utf8(codeset, reinterpret_cast<const char *>(all.data()), static_cast<int>(all.size()), wide.data(),
                static_cast<int>(wide.size()));
    UcvChar units[64];
    // At one byte per character, 200 bytes would need more than the 64 units offered, so this call
    // also runs into the output limit.
    ucv_to_ucs2(codeset, reinterpret_cast<const char *>(all.data()), 200, units, 64);
}

TEST(Table, FilesThatAreNotTablesAreRefused)
{
    Bytes table = ucv_test::shipped_table("ISO88591");
    // shipped_table gives an empty vector when the file cannot be read; stopping here keeps the
    // patches below inside the buffer.
    ASSERT_GE(table.size(), kHeaderSize);
    EXPECT_EQ(ucv_open_buffer(table.data(), kHeaderSize - 1), nullptr);
    Bytes no_magic = table;
    no_magic[kMagic] = 'x';
    EXPECT_EQ(ucv_open_buffer(no_magic.data(), no_magic.size()), nullptr);
    Bytes beyond = table;
    // One byte past the end is refused, while an offset equal to the size, as in the bare header
    // below, is accepted as an empty main area.
    put32(beyond, kMainOffset, static_cast<uint32_t>(table.size() + 1));
    EXPECT_EQ(ucv_open_buffer(beyond.data(), beyond.size()), nullptr);
    // A header alone with nothing mapped is a table; it substitutes.
    Bytes header(kHeaderSize, 0xFF);
    std::memcpy(&header[kMagic], "ucv", 3);
    put32(header, kMainOffset, kHeaderSize);
    put16(header, kFamily, kFamilyAsciiDouble);
    UcvCodeset *empty = ucv_open_buffer(header.data(), header.size());
    ASSERT_NE(empty, nullptr);
    char out[8];
    // Three UTF-8 bytes hold two characters, so two substitutes come out; the count leaves out the
    // terminator.
    EXPECT_EQ(ucv_from_utf8(empty, "\u00e9a", -1, out, sizeof out), 2);
    EXPECT_STREQ(out, "??");
    exercise(empty);
    ucv_close(empty);
}

TEST(Table, TruncatedTablesNeverReadBeyondTheirEnd)
{
    for (const char *name : {"ISO88591", "864", "SJIS", "EUCJP", "EUCTW", "GB18030", "037", "930"}) {
        SCOPED_TRACE(name);
        Bytes table = ucv_test::shipped_table(name);
        ASSERT_GT(table.size(), kHeaderSize);
        // The fixed sizes may exceed a small table, and are then clamped to its full length; half
        // of a small table may be shorter than the header.
        for (size_t size : {kHeaderSize, kHeaderSize + 1, kHeaderSize + 700, table.size() / 2, table.size() - 1}) {
            // A separate allocation of exactly this size lets the sanitizer
            // see a read past it.
            size = std::min(size, table.size());
            Bytes truncated(table.begin(), table.begin() + static_cast<long>(size));
            UcvCodeset *codeset = ucv_open_buffer(truncated.data(), truncated.size());
            // Both outcomes are allowed for a cut table: refusal, or a codeset that has to survive
            // every lookup.
            if (codeset) {
                exercise(codeset);
                ucv_close(codeset);
            }
        }
    }
}

TEST(Table, RowsOutsideTheFileCountAsNoRow)
{
    Bytes table = ucv_test::shipped_table("SJIS");
    ASSERT_GT(table.size(), kHeaderSize);
    Bytes hostile = table;
    for (unsigned i = 0; i < 256; i++) {
        // 0xFFFE is used because 0xFFFF, as in the all-0xFF header above, stands for nothing
        // mapped. These entries look present and have to be checked against the file's size.
        put16(hostile, kFromUcs2Rows + 2 * i, 0xFFFE);
        put16(hostile, kFirstByteEntries + 2 * i, 0xFFFE);
    }
    UcvCodeset *codeset = ucv_open_buffer(hostile.data(), hostile.size());
    ASSERT_NE(codeset, nullptr);
    char out[16];
    // Even 'A' is substituted, because the row for high byte 0 is out of range too.
    EXPECT_EQ(ucv_from_utf8(codeset, "A\u65e5", -1, out, sizeof out), 2);
    EXPECT_STREQ(out, "??");
    // The two bytes are one SJIS character, U+65E5, so one '?' is expected, not two.
    EXPECT_EQ(ucv_to_utf8(codeset, "\x93\xfa", -1, out, sizeof out), 1);
    EXPECT_STREQ(out, "?");
    exercise(codeset);
    ucv_close(codeset);
}

TEST(Table, HostileNodesAndRangesSubstitute)
{
    // Family 3: every lead byte's node, and every node below, points past the
    // end or claims more entries than the file holds.
    Bytes euc = ucv_test::shipped_table("EUCTW");
    ASSERT_GT(euc.size(), kHeaderSize);
    uint32_t main = static_cast<uint32_t>(euc[0] | euc[1] << 8 | euc[2] << 16 | euc[3] << 24);
    // Nodes are numbered in units of four bytes from the main area's start, so this count is also
    // the first number past the end.
    size_t main_units = (euc.size() - main) / 4;
    Bytes far = euc;
    // Only high lead bytes that start a longer character are changed. The cap keeps the value
    // within 16 bits and off 0xFFFF.
    for (unsigned i = 0x80; i < 256; i++)
        if (far[kByteClasses + i] >= 2)
            put16(far, kFirstByteEntries + 2 * i, static_cast<uint16_t>(std::min<size_t>(main_units, 0xFFFE)));
    UcvCodeset *codeset = ucv_open_buffer(far.data(), far.size());
    ASSERT_NE(codeset, nullptr);
    char out[16];
    EXPECT_EQ(ucv_to_utf8(codeset, "\xc4\xa1", -1, out, sizeof out), 1);
    EXPECT_STREQ(out, "?");
    exercise(codeset);
    ucv_close(codeset);
    Bytes counts = euc;
    uint16_t node = get16(euc, kFirstByteEntries + 2 * 0x8E);
    // Overwrites the 16-bit field two bytes into the node for lead byte 0x8E, so that it claims
    // 65535 entries.
    put16(counts, main + node * 4 + 2, 0xFFFF);
    codeset = ucv_open_buffer(counts.data(), counts.size());
    ASSERT_NE(codeset, nullptr);
    exercise(codeset);
    ucv_close(codeset);

    // Family 10: a range area beyond the end, and ranges claiming codes above
    // the BMP.
    Bytes gb = ucv_test::shipped_table("GB18030");
    Bytes no_ranges = gb;
    put16(no_ranges, kRangeAreaOffset, 0xFFF0);
    codeset = ucv_open_buffer(no_ranges.data(), no_ranges.size());
    ASSERT_NE(codeset, nullptr);
    // These bytes are position 3 * 1260 + 59 * 10 + 4 = 4374 in GB18030's four-byte order, which
    // is U+1234. Without ranges neither direction can find it.
    EXPECT_EQ(ucv_to_utf8(codeset, "\x81\x33\xbc\x34", -1, out, sizeof out), 1);
    EXPECT_STREQ(out, "?");
    EXPECT_EQ(ucv_from_utf8(codeset, "\u1234", -1, out, sizeof out), 1);
    EXPECT_STREQ(out, "?");
    ucv_close(codeset);
    Bytes wide_ranges = gb;
    size_t area = get16(gb, kRangeAreaOffset);
    // The area's first 16 bits give the number of decoding ranges, which come right after the area
    // header. Only those ranges are changed.
    uint16_t decoding = get16(gb, area);
    for (size_t i = 0; i < decoding; i++)
        put16(wide_ranges, area + kRangeAreaHeaderSize + i * kRangeSize + 4, 0xFFFF);
    codeset = ucv_open_buffer(wide_ranges.data(), wide_ranges.size());
    ASSERT_NE(codeset, nullptr);
    exercise(codeset);
    ucv_close(codeset);
}

TEST(Table, FamilyOverrideMakesEbcdicSingleByte)
{
    Bytes table = ucv_test::shipped_table("037");
    // With the family set to 0, the override field alone has to bring about the EBCDIC handling.
    put16(table, kFamily, 0);
    put16(table, kFamilyOverride, kEbcdicOverride);
    UcvCodeset *codeset = ucv_open_buffer(table.data(), table.size());
    ASSERT_NE(codeset, nullptr);
    char out[4];
    EXPECT_EQ(ucv_from_utf8(codeset, "A", -1, out, sizeof out), 1);
    // 'A' is 0xC1 in EBCDIC and 0x41 in ASCII. The cast is needed where char is signed.
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xC1);
    ucv_close(codeset);
}

TEST(Table, UnknownFamilyIsOneBytePerCharacter)
{
    Bytes table = ucv_test::shipped_table("ISO88591");
    put16(table, kFamily, 77);
    UcvCodeset *codeset = ucv_open_buffer(table.data(), table.size());
    ASSERT_NE(codeset, nullptr);
    char out[8];
    // One input byte gives one character, but the count is in UTF-8 bytes, hence 2.
    EXPECT_EQ(ucv_to_utf8(codeset, "\xe9", -1, out, sizeof out), 2);
    EXPECT_STREQ(out, "\u00e9");
    EXPECT_EQ(ucv_from_utf8(codeset, "\u0100", -1, out, sizeof out), 1);
    EXPECT_STREQ(out, "?");
    ucv_close(codeset);
}

} // namespace
