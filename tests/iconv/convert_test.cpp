// Conversions through the shipped tables: every family in both directions,
// substitution, stops at a full target or a cut source, shift states, UCS-2,
// UTF-8 edge cases and the allocating forms.
#include "support.h"

#include <cstdlib>

namespace {

using ucv_test::Bytes;
using ucv_test::bytes_of;
using ucv_test::text_of;

// Owns what a test opens: open() records each object and TearDown closes it, so test bodies never
// close anything themselves. The helpers convert either stepwise or as a whole buffer and return
// plain byte containers that can be compared directly.
class Convert : public ::testing::Test {
protected:
    // Runs before the test body, so the table directory is set before the first ucv_open.
    void SetUp() override { environment_.set("TISDIR", ucv_test::shipped_tisdir()); }

    // A failed open is reported here but does not end the test. The caller gets the null pointer
    // and decides: table loops skip the row, single tests assert. Each successful open is
    // recorded, even for a name opened before, so that opens and closes stay paired.
    UcvCodeset *open(const char *name)
    {
        UcvCodeset *codeset = ucv_open(name);
        EXPECT_NE(codeset, nullptr) << name;
        if (codeset)
            opened_.push_back(codeset);
        return codeset;
    }
    // Runs even when a fatal assertion has left the test body early, so the objects are closed
    // then too.
    void TearDown() override
    {
        for (UcvCodeset *codeset : opened_)
            ucv_close(codeset);
    }

    // Converts with the stepwise interface into a target of the given room.
    static int step(UcvCodeset *codeset, int direction, const Bytes &source, size_t room, Bytes &out,
                    size_t &consumed)
    {
        // The spare byte keeps data() a real pointer when room is 0. It is never offered to the
        // converter, whose limit below is room.
        std::vector<unsigned char> target(room + 1);
        const unsigned char *s = source.data();
        unsigned char *d = target.data();
        // Clears any shift state an earlier conversion left in the object. There is no matching
        // ucv_finish, so a double-byte run still open at the end would stay unclosed in the
        // output.
        ucv_reset(codeset);
        int result = ucv_convert(codeset, direction, &s, source.data() + source.size(), &d, target.data() + room);
        // ucv_convert advances s and d, so their distance from the start gives the bytes consumed
        // and the bytes written.
        consumed = static_cast<size_t>(s - source.data());
        out.assign(target.data(), d);
        return result;
    }

    static Bytes from_utf8(UcvCodeset *codeset, const std::string &text)
    {
        // Generous room, so that a result is never shortened by the target; the constant covers
        // empty text and shift bytes. The length is passed explicitly, so no terminator is
        // involved and the return value is the number of bytes to keep.
        std::vector<char> target(4 * text.size() + 8);
        int written = ucv_from_utf8(codeset, text.data(), static_cast<int>(text.size()), target.data(),
                                    static_cast<int>(target.size()));
        return Bytes(target.begin(), target.begin() + written);
    }

    static std::string to_utf8(UcvCodeset *codeset, const Bytes &bytes)
    {
        // One source byte yields at most one character of up to three UTF-8 bytes, so three times
        // the length is enough.
        std::vector<char> target(3 * bytes.size() + 8);
        int written = ucv_to_utf8(codeset, reinterpret_cast<const char *>(bytes.data()),
                                  static_cast<int>(bytes.size()), target.data(), static_cast<int>(target.size()));
        return std::string(target.data(), static_cast<size_t>(written));
    }

    ucv_test::Environment environment_;
    std::vector<UcvCodeset *> opened_;
};

// One text in both encodings. Each row must be reversible and free of substitutions, because the
// same pair is checked in both directions. In the IBM-930 row, 0x0E opens the double-byte run 45
// 62 45 66 and 0x0F closes it before the single byte E9 for Z.
struct RoundTrip {
    const char *codeset;
    const char *utf8;
    Bytes bytes;
};

// The expected bytes are those of glibc's iconv for the same text.
const RoundTrip kRoundTrips[] = {
    {"ISO-8859-1", "A\u00e9\u00ff~", {0x41, 0xE9, 0xFF, 0x7E}},
    {"ISO-8859-15", "A\u00e9\u20ac\u00ff~", {0x41, 0xE9, 0xA4, 0xFF, 0x7E}},
    {"ISO-8859-7", "A\u03b1", {0x41, 0xE1}},
    {"CP1252", "A\u00e9\u20ac\u00ff~", {0x41, 0xE9, 0x80, 0xFF, 0x7E}},
    {"CP1256", "A\u0639", {0x41, 0xDA}},
    {"IBM437", "A\u00e9\u256c", {0x41, 0x82, 0xCE}},
    {"TIS-620", "A\u0e01", {0x41, 0xA1}},
    {"IBM864", "A\u066a", {0x41, 0x25}},
    {"Shift-JIS", "A\uff71\u65e5\u672c", {0x41, 0xB1, 0x93, 0xFA, 0x96, 0x7B}},
    {"EUC-KR", "A\uac01", {0x41, 0xB0, 0xA2}},
    {"EUC-CN", "A\u4e2d", {0x41, 0xD6, 0xD0}},
    {"GBK", "A\u4e2d\u4e02", {0x41, 0xD6, 0xD0, 0x81, 0x40}},
    {"Big5", "A\u4e2d", {0x41, 0xA4, 0xA4}},
    {"KSC", "A\u4e2d\uac01", {0x41, 0xF1, 0xE9, 0xB0, 0xA2}},
    {"EUC-JP", "A\uff71\u65e5\u672c\u4e02", {0x41, 0x8E, 0xB1, 0xC6, 0xFC, 0xCB, 0xDC, 0x8F, 0xB0, 0xA1}},
    {"EUC-TW", "A\u4e00\u4e42", {0x41, 0xC4, 0xA1, 0x8E, 0xA2, 0xA1, 0xA1}},
    {"GB18030", "A\u20ac\u4e2d\u1234", {0x41, 0xA2, 0xE3, 0xD6, 0xD0, 0x81, 0x33, 0xBC, 0x34}},
    {"IBM037", "A\u00e9[!", {0xC1, 0x51, 0xBA, 0x5A}},
    {"IBM1047", "A\u00e9[!", {0xC1, 0x51, 0xAD, 0x5A}},
    {"IBM-930", "A\uff71\u65e5\u672cZ", {0xC1, 0x81, 0x0E, 0x45, 0x62, 0x45, 0x66, 0x0F, 0xE9}},
    {"IBM-939", "Aa\u65e5\u672cz", {0xC1, 0x81, 0x0E, 0x45, 0x62, 0x45, 0x66, 0x0F, 0xA9}},
    {"UTF-8", "A\u00e9\U0001F600", {0x41, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}},
};

TEST_F(Convert, EveryFamilyRoundTrips)
{
    for (const RoundTrip &c : kRoundTrips) {
        SCOPED_TRACE(c.codeset);
        UcvCodeset *codeset = open(c.codeset);
        if (!codeset)
            continue;
        EXPECT_EQ(from_utf8(codeset, c.utf8), c.bytes);
        EXPECT_EQ(to_utf8(codeset, c.bytes), c.utf8);
        // A zero count shows that no '?' stood in for a character. It is read without a baseline,
        // so it relies on a freshly opened object starting at zero.
        EXPECT_EQ(ucv_subst_count(codeset), 0u);
    }
}

// A row can test one direction or both; the direction it does not test has empty input and adds
// nothing to count. In the "unmapped double-byte code" row, the character towards EUC-KR and the
// pair A2 F0 towards UTF-8 each give one '?', so count is 2.
struct Substitution {
    const char *name;
    const char *codeset;
    const char *utf8;        // towards the code set
    Bytes expected_bytes;
    Bytes bytes;             // towards UTF-8
    const char *expected_utf8;
    unsigned count;          // substitutions of both conversions
};

// The count is what tells a real '?' from a substituted one. EBCDIC rows expect 0x6F, its own '?',
// since 0x3F is SUB there. The rows also fix how much one substitution swallows: 81 20 in SJIS and
// 81 30 30 30 in GB18030 each become a single '?', but C0 80 in UTF-8 becomes two.
const Substitution kSubstitutions[] = {
    {"no row towards a single-byte code set", "ISO88591", "a\u65e5", {'a', '?'}, {}, "", 1},
    {"'?' itself is no substitution", "ISO88591", "?", {'?'}, {'?'}, "?", 0},
    {"unmapped byte towards UTF-8", "ISO88596", "", {}, {0xA1, 'x'}, "?x", 1},
    {"EBCDIC single byte writes its '?'", "IBM037", "\u65e5\u20ac", {0x6F, 0x6F}, {}, "", 2},
    {"EBCDIC SUB itself is no substitution", "IBM037", "\x1a", {0x3F}, {0x3F}, "\x1a", 0},
    {"EBCDIC mixed writes its '?'", "930", "A\u20ac", {0xC1, 0x6F}, {}, "", 1},
    {"invalid lead byte", "SJIS", "", {}, {0xFF, 'A'}, "?A", 1},
    {"lead byte with a bad trail byte", "SJIS", "", {}, {0x81, 0x20, 'A'}, "?A", 1},
    {"unmapped double-byte code", "EUCKR", "\u00e9", {'?'}, {0xA2, 0xF0}, "?", 2},
    {"GB18030 0x80 and 0xFF are invalid", "GB18030", "", {}, {0x80, 0xFF, 'A'}, "??A", 2},
    {"GB18030 bad third byte of four", "GB18030", "", {}, {0x81, 0x30, 0x30, 0x30}, "?", 1},
    {"GB18030 beyond the BMP", "GB18030", "\U0001F600", {'?'}, {0x95, 0x32, 0x82, 0x36}, "?", 2},
    {"EUC-JP three-byte code not in the table", "EUCJP", "", {}, {0x8F, 0xA1, 0xA1}, "?", 1},
    {"EUC-TW plane without characters", "EUCTW", "", {}, {0x8E, 0xB1, 0xA1, 0xA1}, "?", 1},
    {"UTF-8 code set with bad bytes", "UTF8", "", {}, {0xC0, 0x80}, "??", 2},
};

TEST_F(Convert, SubstitutesAndCounts)
{
    for (const Substitution &c : kSubstitutions) {
        SCOPED_TRACE(c.name);
        UcvCodeset *codeset = open(c.codeset);
        if (!codeset)
            continue;
        // Only the increase is compared, so a row does not depend on where the counter stood.
        unsigned before = ucv_subst_count(codeset);
        EXPECT_EQ(from_utf8(codeset, c.utf8), c.expected_bytes);
        EXPECT_EQ(to_utf8(codeset, c.bytes), c.expected_utf8);
        EXPECT_EQ(ucv_subst_count(codeset) - before, c.count);
    }
}

// The built-in object maps each byte to the code point of the same value: U+00E9 becomes E9, and
// U+0100, the first code past one byte, becomes '?'. It does not come from open(), so TearDown
// leaves it alone.
TEST_F(Convert, OneByteBuiltInTakesCodesUpTo0xFF)
{
    ucv_set_default(nullptr); // the built-in "OS" object
    UcvCodeset *builtin = ucv_default();
    EXPECT_STREQ(ucv_name(builtin), "OS");
    EXPECT_EQ(from_utf8(builtin, "\u00e9\u0100"), (Bytes{0xE9, '?'}));
    EXPECT_EQ(to_utf8(builtin, {0xE9}), "\u00e9");
}

// What a stepwise conversion must leave behind when it stops: consumed and written cover only
// whole characters, so a caller can resume at the first unconverted byte.
struct Stop {
    const char *name;
    const char *codeset;
    int direction;
    Bytes source;
    size_t room;
    int result;
    size_t consumed;
    Bytes written;
};

// In the second row, 'A' takes one of three bytes and the next character needs three, so only 'A'
// is consumed and written although two bytes are free. Rows about a cut source have room for 16,
// so the target cannot be the reason to stop. In the cut EBCDIC row, consumed is 2 because the
// shift byte 0x0E counts as used while the lone 0x45 stays.
const Stop kStops[] = {
    {"UTF-8 target with room for one byte, character of two", "ISO88591", UCV_TO_UTF8, {0xE9}, 1,
     UCV_TARGET_FULL, 0, {}},
    {"UTF-8 character of three bytes, room for two", "SJIS", UCV_TO_UTF8, {'A', 0x93, 0xFA}, 3, UCV_TARGET_FULL, 1,
     {'A'}},
    {"double-byte sequence cut by the end", "SJIS", UCV_TO_UTF8, {'A', 0x93}, 16, UCV_SOURCE_CUT, 1, {'A'}},
    {"three-byte sequence cut", "EUCJP", UCV_TO_UTF8, {'A', 0x8F, 0xB0}, 16, UCV_SOURCE_CUT, 1, {'A'}},
    {"four-byte sequence cut", "GB18030", UCV_TO_UTF8, {'A', 0x81, 0x33, 0xBC}, 16, UCV_SOURCE_CUT, 1, {'A'}},
    {"GB18030 lead byte cut", "GB18030", UCV_TO_UTF8, {'A', 0x81}, 16, UCV_SOURCE_CUT, 1, {'A'}},
    {"EBCDIC double byte cut", "930", UCV_TO_UTF8, {0xC1, 0x0E, 0x45}, 16, UCV_SOURCE_CUT, 2, {'A'}},
    {"UTF-8 source cut", "ISO88591", UCV_FROM_UTF8, {'a', 0xE6, 0x97}, 16, UCV_SOURCE_CUT, 1, {'a'}},
    {"UCS-2 source of an odd length", "ISO88591", UCV_FROM_UCS2, {0x00, 'a', 0x00}, 16, UCV_SOURCE_CUT, 2, {'a'}},
    {"double-byte target, room for one", "SJIS", UCV_FROM_UTF8, {0xE6, 0x97, 0xA5}, 1, UCV_TARGET_FULL, 0, {}},
    {"UCS-2 target is big-endian", "ISO88591", UCV_TO_UCS2, {'a', 0xE9}, 16, UCV_SOURCE_USED_UP, 2,
     {0x00, 'a', 0x00, 0xE9}},
    {"UCS-2 source is big-endian", "SJIS", UCV_FROM_UCS2, {0x65, 0xE5}, 16, UCV_SOURCE_USED_UP, 2, {0x93, 0xFA}},
};

TEST_F(Convert, StopsWhereTheTargetIsFullOrTheSourceCut)
{
    for (const Stop &c : kStops) {
        SCOPED_TRACE(c.name);
        UcvCodeset *codeset = open(c.codeset);
        if (!codeset)
            continue;
        Bytes written;
        size_t consumed = 0;
        EXPECT_EQ(step(codeset, c.direction, c.source, c.room, written, consumed), c.result);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(written, c.written);
    }
}

TEST_F(Convert, EbcdicMixedShiftsAndClosesItsRuns)
{
    UcvCodeset *codeset = open("930");
    ASSERT_NE(codeset, nullptr);
    // A text ending in double-byte mode gets its shift-in.
    EXPECT_EQ(from_utf8(codeset, "\u65e5\u672c"), (Bytes{0x0E, 0x45, 0x62, 0x45, 0x66, 0x0F}));
    // A full target still receives the shift-in: the routine keeps its room.
    char target[4];
    // The 6 is the source length, two characters of three bytes. After 0E 45 62 one byte is left,
    // which is held for the shift-in, so the second pair is dropped and the result is still well
    // formed.
    int written = ucv_from_utf8(codeset, "\u65e5\u672c", 6, target, sizeof target);
    EXPECT_EQ(Bytes(target, target + written), (Bytes{0x0E, 0x45, 0x62, 0x0F}));
    // Stepwise, the state lasts from one call to the next; ucv_finish ends it.
    Bytes source = bytes_of("\u65e5");
    unsigned char out[16];
    const unsigned char *s = source.data();
    unsigned char *d = out;
    // The whole-buffer calls above used the same object, so its state is cleared before stepping.
    ucv_reset(codeset);
    EXPECT_EQ(ucv_convert(codeset, UCV_FROM_UTF8, &s, s + source.size(), &d, out + sizeof out), UCV_SOURCE_USED_UP);
    // Only the source is rewound; d goes on after the first pair. As the run is still open, the
    // second call writes 45 62 without another 0x0E, and ucv_finish adds 0x0F, giving 3 + 2 + 1
    // bytes.
    s = source.data();
    EXPECT_EQ(ucv_convert(codeset, UCV_FROM_UTF8, &s, s + source.size(), &d, out + sizeof out), UCV_SOURCE_USED_UP);
    EXPECT_EQ(ucv_finish(codeset, UCV_FROM_UTF8, &d, out + sizeof out), UCV_SOURCE_USED_UP);
    EXPECT_EQ(Bytes(out, d), (Bytes{0x0E, 0x45, 0x62, 0x45, 0x62, 0x0F}));
    // Decoding: a shift byte right after a lead byte ends the pair.
    EXPECT_EQ(to_utf8(codeset, {0x0E, 0x45, 0x0F, 0xC1}), "?A");
    // Each whole conversion starts in single-byte mode.
    EXPECT_EQ(to_utf8(codeset, {0x0E, 0x45, 0x62}), "\u65e5");
    // The conversion before this one ended without a shift-in. Had its double-byte mode carried
    // over, C1 would be a cut lead byte here instead of 'A'.
    EXPECT_EQ(to_utf8(codeset, {0xC1}), "A");
}

// Covers the two ways to give a length. With -1 the source ends at its NUL and the target gets one
// too; with a count neither applies. The return value leaves the terminator out in both cases.
TEST_F(Convert, WholeBufferTerminatesAndTruncates)
{
    UcvCodeset *codeset = open("ISO88591");
    ASSERT_NE(codeset, nullptr);
    char target[8];
    std::memset(target, 'x', sizeof target);
    // One byte for 'a' and two for U+00E9 make 3; the NUL follows uncounted.
    EXPECT_EQ(ucv_to_utf8(codeset, "a\xe9", -1, target, sizeof target), 3);
    EXPECT_STREQ(target, "a\u00e9");
    // The terminator takes room: three bytes give "a" and NUL, as the
    // two-byte character does not fit.
    EXPECT_EQ(ucv_to_utf8(codeset, "a\xe9", -1, target, 3), 1);
    EXPECT_STREQ(target, "a");
    // With a length, nothing is terminated.
    std::memset(target, 'x', sizeof target);
    EXPECT_EQ(ucv_from_utf8(codeset, "a\u00e9", 3, target, sizeof target), 2);
    // The fill byte right after the two converted bytes must be untouched, which shows that no
    // terminator was written.
    EXPECT_EQ(target[2], 'x');
    // No room and a null source both give 0 rather than an error value.
    EXPECT_EQ(ucv_from_utf8(codeset, "abc", 3, target, 0), 0);
    EXPECT_EQ(ucv_from_utf8(codeset, nullptr, 3, target, 8), 0);
}

// These calls take UcvChar units in the machine's own byte order, unlike the stepwise interface,
// whose UCS-2 is a big-endian byte string. Lengths and room on the UCS-2 side count units, not
// bytes.
TEST_F(Convert, Ucs2InHostOrder)
{
    UcvCodeset *codeset = open("SJIS");
    ASSERT_NE(codeset, nullptr);
    UcvChar units[8];
    EXPECT_EQ(ucv_to_ucs2(codeset, "A\x93\xfa", -1, units, 8), 2);
    EXPECT_EQ(units[0], 0x0041);
    EXPECT_EQ(units[1], 0x65E5);
    EXPECT_EQ(units[2], 0);
    char bytes[8];
    const UcvChar text[] = {0x0041, 0x65E5, 0x672C, 0};
    // One byte for 'A' and two for each kanji make 5. With a length of 2 units, the call below
    // stops after the first kanji and returns 3.
    EXPECT_EQ(ucv_from_ucs2(codeset, text, -1, bytes, sizeof bytes), 5);
    EXPECT_STREQ(bytes, "A\x93\xfa\x96\x7b");
    EXPECT_EQ(ucv_from_ucs2(codeset, text, 2, bytes, sizeof bytes), 3);
    // A unit UTF-8 cannot hold (a lone surrogate) becomes '?'.
    const UcvChar surrogate[] = {0xD800, 0};
    char utf8[8];
    UcvCodeset *utf8_set = open("UTF8");
    EXPECT_EQ(ucv_from_ucs2(utf8_set, surrogate, -1, utf8, sizeof utf8), 1);
    EXPECT_STREQ(utf8, "?");
}

// Malformed or unmappable UTF-8 with its Latin-1 result. The number of substitutions is given
// separately from the number of '?' bytes, and both must agree.
struct Utf8Case {
    const char *name;
    Bytes utf8;
    Bytes latin1;
    unsigned substitutions;
};

// In an ill-formed sequence each bad byte is replaced on its own: E0 80 AF gives three '?'. A lead
// byte followed by an ordinary character costs one '?' and the character survives. F0 9F 98 80 is
// well formed, only absent from Latin-1, so its four bytes share a single '?'.
const Utf8Case kUtf8Cases[] = {
    {"overlong two-byte form", {0xC0, 0xAF, 'a'}, {'?', '?', 'a'}, 2},
    {"overlong three-byte form", {0xE0, 0x80, 0xAF}, {'?', '?', '?'}, 3},
    {"encoded surrogate", {0xED, 0xA0, 0x80}, {'?', '?', '?'}, 3},
    {"broken sequence keeps the next character", {0xE6, 'a'}, {'?', 'a'}, 1},
    {"stray continuation byte", {0x80, 'a'}, {'?', 'a'}, 1},
    {"four-byte character", {0xF0, 0x9F, 0x98, 0x80}, {'?'}, 1},
    {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {'?', '?', '?', '?'}, 4},
};

TEST_F(Convert, Utf8SourceIsDecodedStrictly)
{
    UcvCodeset *codeset = open("ISO88591");
    ASSERT_NE(codeset, nullptr);
    for (const Utf8Case &c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        // One object serves all rows and its counter keeps growing, so each row needs its own
        // baseline.
        unsigned before = ucv_subst_count(codeset);
        EXPECT_EQ(from_utf8(codeset, text_of(c.utf8)), c.latin1);
        EXPECT_EQ(ucv_subst_count(codeset) - before, c.substitutions);
    }
}

// The returned buffers belong to the caller, who releases them with free. written receives the
// length without the terminator.
TEST_F(Convert, AllocatingForms)
{
    UcvCodeset *codeset = open("EUCJP");
    ASSERT_NE(codeset, nullptr);
    int written = -1;
    char *utf8 = ucv_to_utf8_alloc(codeset, "A\xc6\xfc", -1, &written);
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(written, 4);
    EXPECT_STREQ(utf8, "A\u65e5");
    std::free(utf8);
    // The length 4 covers 'A' and the first kanji only, so the second must not appear and written
    // is 1 + 2 = 3. Unlike the form with a caller's buffer, the result is terminated even though a
    // length was given.
    char *local = ucv_from_utf8_alloc(codeset, "A\u65e5\u672c", 4, &written);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(written, 3);
    EXPECT_STREQ(local, "A\xc6\xfc");
    std::free(local);
    // The worst case fits: each byte of a single-byte code set may become
    // three of UTF-8, and each UTF-8 byte at most two of the code set.
    UcvCodeset *cp1252 = open("1252");
    // Holds every byte value from 1 to 255, value i at index i - 1. The length is passed
    // explicitly.
    std::string all(255, ' ');
    for (int i = 1; i < 256; i++)
        all[i - 1] = static_cast<char>(i);
    char *wide = ucv_to_utf8_alloc(cp1252, all.data(), static_cast<int>(all.size()), &written);
    ASSERT_NE(wide, nullptr);
    // Bytes above 0x7F take two or three bytes in UTF-8, so the result must be longer than the
    // source.
    EXPECT_GT(written, 255);
    std::free(wide);
    UcvCodeset *ebcdic = open("930");
    // Only success is checked for this mixed text; its bytes are not fixed here.
    char *mixed = ucv_from_utf8_alloc(ebcdic, "\u00e0a\u00e0a", -1, &written);
    ASSERT_NE(mixed, nullptr);
    std::free(mixed);
}

// A null object stands for the default code set, here chosen through TIS_CODESET. ucv_term runs
// after the variable is set and before the first conversion, so a default left from earlier use
// does not decide the result.
TEST_F(Convert, NullObjectMeansTheDefault)
{
    environment_.set("TIS_CODESET", "SJIS");
    ucv_term();
    char target[8];
    EXPECT_EQ(ucv_from_utf8(nullptr, "\u65e5", -1, target, sizeof target), 2);
    EXPECT_STREQ(target, "\x93\xfa");
    EXPECT_STREQ(ucv_name(nullptr), "SJIS");
}

} // namespace
