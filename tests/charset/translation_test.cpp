// Translations: every family of code sets against glibc's iconv as a peer,
// the UCS-2 side, the counts left behind, the pieces of 2000 bytes and the
// character cut by a piece boundary, the mapping of converter failures,
// Unicode mode, LDAP_BACKSLASH, the converter layer and concurrent use.
#include "charset_test_util.h"

#include <libiconv/ucv.h>

#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using charset_test::CodePageTest;
using charset_test::hex;
using charset_test::run;
using charset_test::ScopedVariable;
using charset_test::TraceCapture;

// The peer: glibc's iconv, whole text at once; nullopt when it refuses.
std::optional<std::string> peer(const char *to, const char *from, const std::string &text)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Sized for the worst growth, so that one call is enough and running out of room needs no
    // handling. The constant part leaves space for closing bytes when the text is very short.
    std::string out(8 * text.size() + 16, '\0');
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size();
    size_t rc = iconv(cd, &in, &inleft, &o, &outleft);
    // A call without input writes whatever returns the output to its initial shift state. Code
    // sets with shift states, such as 930 and 939, would otherwise lack their closing byte and
    // differ from the library's result.
    if (rc != static_cast<size_t>(-1))
        rc = iconv(cd, nullptr, nullptr, &o, &outleft);
    iconv_close(cd);
    // The descriptor is closed before this check, so a refusal does not leak it. Input left over
    // counts as a refusal too.
    if (rc == static_cast<size_t>(-1) || inleft != 0)
        return std::nullopt;
    out.resize(out.size() - outleft);
    return out;
}

// The iconv name a shipped table was built from (header bytes 64 to 79).
std::string iconv_name_of(const char *codepage)
{
    // UTF-8 is answered here without looking for a table.
    if (std::strcmp(codepage, "UTF-8") == 0)
        return "UTF-8";
    UcvCodeset *codeset = ucv_open(codepage);
    if (codeset == nullptr)
        return "";
    uint32_t size = 0;
    const unsigned char *table = ucv_get_table(codeset, &size);
    std::string name;
    // The field ends at byte 79, so a shorter table is not read. The name may fill its 16 bytes
    // without a NUL, which is why its length is limited.
    if (table != nullptr && size >= 80) {
        const char *field = reinterpret_cast<const char *>(table + 64);
        name.assign(field, strnlen(field, 16));
    }
    // The table is reached through the code set, so the name is copied out before the code set is
    // closed.
    ucv_close(codeset);
    return name;
}

// For a single-byte code set: every byte from `first` that the peer maps to
// a character and back to the same byte.
std::string round_trip_bytes(const std::string &iconv_name, unsigned first)
{
    // Leaves out the bytes that stand for nothing and those that come back as another byte. What
    // remains can be compared in both directions without ambiguity.
    std::string bytes;
    // The counter is wider than a byte; an eight-bit one would wrap after 0xFF and the loop would
    // not end.
    for (unsigned b = first; b <= 0xFF; b++) {
        std::string one(1, static_cast<char>(b));
        auto utf8 = peer("UTF-8", iconv_name.c_str(), one);
        if (!utf8)
            continue;
        auto back = peer(iconv_name.c_str(), "UTF-8", *utf8);
        if (back && *back == one)
            bytes += one;
    }
    return bytes;
}

struct FamilyCase {
    const char *codepage;
    // UTF-8 sample text, or empty for a sweep of single bytes from `first`.
    const char *sample;
    // The lowest byte of the sweep, chosen to pass over the control characters: 0x20 in sets built
    // on ASCII, 0x40 in EBCDIC, where the space stands. It is not used when there is a sample.
    unsigned first;
};

// Sets of single bytes are swept, the others get a sample of their own script mixed with ASCII.
// The samples for 930 and 939 go back and forth between single-byte and double-byte text, so that
// shift bytes appear in the middle. Samples have to stay within UCS-2, because the same text is
// also sent through it.
const FamilyCase family_cases[] = {
    {"ISO88591", "", 0x20},
    {"ISO88592", "", 0x20},
    {"ISO88595", "", 0x20},
    {"ISO885915", "", 0x20},
    {"437", "", 0x20},
    {"850", "", 0x20},
    {"866", "", 0x20},
    {"1250", "", 0x20},
    {"1251", "", 0x20},
    {"1252", "", 0x20},
    {"1255", "", 0x20},
    {"TIS620", "", 0x20},
    {"864", "", 0x20},
    {"037", "", 0x40},
    {"500", "", 0x40},
    {"1047", "", 0x40},
    {"EUCJP",
     "Jos\xC3\xA9? \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"
     " \xEF\xBD\xB1",
     0},
    {"SJIS", "ABC \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xEF\xBD\xB1\xEF\xBD\xB2 xyz", 0},
    {"EUCKR", "Seoul \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 ok", 0},
    {"949", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEA\xB0\x82", 0},
    {"EUCCN", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93 abc", 0},
    {"GBK", "\xE4\xB8\xAD\xE6\x96\x87 \xE7\xB9\x81\xE9\xAB\x94 abc", 0},
    {"GB18030", "\xE4\xB8\xAD\xE6\x96\x87 \xC2\x80 \xC3\xA9 \xE2\x82\xAC abc", 0},
    {"BIG5", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94 abc", 0},
    {"EUCTW", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94 abc", 0},
    {"930", "ABC \xE6\x97\xA5\xE6\x9C\xAC A \xE8\xAA\x9E", 0},
    {"939", "abc \xE6\x97\xA5\xE6\x9C\xAC a \xE8\xAA\x9E", 0},
    // The local code page may be UTF-8 itself.
    {"UTF-8", "Jos\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xED\x95\x9C", 0},
};

class Family : public CodePageTest, public testing::WithParamInterface<FamilyCase> {};

TEST_P(Family, BothWaysAsThePeerTranslates)
{
    const FamilyCase &c = GetParam();
    // The peer is asked under the name the table was built from, so that both sides are held to
    // the same mapping.
    std::string iconv_name = iconv_name_of(c.codepage);
    ASSERT_FALSE(iconv_name.empty()) << "no table for " << c.codepage;
    std::string local;
    std::string utf8;
    if (c.sample[0] == '\0') {
        local = round_trip_bytes(iconv_name, c.first);
        // Guards against a peer that knows hardly any of the bytes, which would leave the test
        // passing on next to nothing.
        ASSERT_GT(local.size(), 64u);
        auto converted = peer("UTF-8", iconv_name.c_str(), local);
        ASSERT_TRUE(converted);
        utf8 = *converted;
    } else {
        utf8 = c.sample;
        auto converted = peer(iconv_name.c_str(), "UTF-8", utf8);
        ASSERT_TRUE(converted) << iconv_name;
        local = *converted;
    }
    ASSERT_EQ(ldap_set_iconv_codepage(c.codepage), LDAP_SUCCESS);

    // The peer supplies both forms beforehand, so each direction is checked on its own. An error
    // in one direction cannot be hidden by the opposite error in the other, as it could in a round
    // trip.
    auto to_utf8 = run(ldap_xlate_local_to_utf8, local);
    EXPECT_EQ(to_utf8.rc, LDAP_SUCCESS);
    EXPECT_EQ(to_utf8.inleft, 0u);
    EXPECT_EQ(hex(to_utf8.out), hex(utf8));

    auto to_local = run(ldap_xlate_utf8_to_local, utf8);
    EXPECT_EQ(to_local.rc, LDAP_SUCCESS);
    EXPECT_EQ(to_local.inleft, 0u);
    EXPECT_EQ(hex(to_local.out), hex(local));

    // The library's UCS-2 has the high byte first and no byte order mark. The peer has to be told
    // so by name, as plain UCS-2 in glibc follows the byte order of the machine.
    auto ucs2 = peer("UCS-2BE", "UTF-8", utf8);
    ASSERT_TRUE(ucs2);
    auto to_unicode = run(ldap_xlate_local_to_unicode, local);
    EXPECT_EQ(to_unicode.rc, LDAP_SUCCESS);
    EXPECT_EQ(hex(to_unicode.out), hex(*ucs2));
    auto from_unicode = run(ldap_xlate_unicode_to_local, *ucs2);
    EXPECT_EQ(from_unicode.rc, LDAP_SUCCESS);
    EXPECT_EQ(hex(from_unicode.out), hex(local));

    // Unicode mode takes the way through UCS-2 and arrives at the same text.
    ScopedVariable unicode("LDAP_USE_UNICODE", "yes");
    // The calls above ran before the variable was set, so both ways are measured against the same
    // expected text in one test.
    EXPECT_EQ(hex(run(ldap_xlate_local_to_utf8, local).out), hex(utf8));
    EXPECT_EQ(hex(run(ldap_xlate_utf8_to_local, utf8).out), hex(local));
}

INSTANTIATE_TEST_SUITE_P(Codesets, Family, testing::ValuesIn(family_cases),
                         [](const testing::TestParamInfo<FamilyCase> &info) {
                             // GoogleTest allows no hyphen in a test name, so UTF-8 becomes
                             // CPUTF8.
                             std::string name = std::string("CP") + info.param.codepage;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

using Counts = CodePageTest;

TEST_F(Counts, ArgumentsAreChecked)
{
    char out[8];
    size_t inlen = 1;
    size_t outlen = sizeof out;
    size_t zero = 0;
    // The largest size_t, which is what a caller passing a negative count would hand over.
    size_t negative = static_cast<size_t>(-1);
    for (auto function : {ldap_xlate_local_to_utf8, ldap_xlate_utf8_to_local, ldap_xlate_local_to_unicode,
                          ldap_xlate_unicode_to_local}) {
        // Each call spoils one argument and keeps the others good. The counts are shared by all
        // calls, so a refused call must not change them.
        EXPECT_EQ(function(nullptr, &inlen, out, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(function("a", nullptr, out, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(function("a", &inlen, nullptr, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(function("a", &inlen, out, nullptr), LDAP_PARAM_ERROR);
        EXPECT_EQ(function("a", &zero, out, &outlen), LDAP_PARAM_ERROR);
        EXPECT_EQ(function("a", &inlen, out, &zero), LDAP_PARAM_ERROR);
        EXPECT_EQ(function("a", &negative, out, &outlen), LDAP_PARAM_ERROR);
    }
}

TEST_F(Counts, NoRoomLeftGives160WithTheCountsOfWhatWasDone)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    // The third argument is the room for output. The first character takes two of the three bytes,
    // and the second does not fit in the one that remains: one character written, two bytes of
    // input and one of output left.
    auto result = run(ldap_xlate_local_to_utf8, "\xE9\xE9\xE9", 3);
    EXPECT_EQ(result.rc, LDAP_XLATE_E2BIG);
    EXPECT_EQ(result.out, "\xC3\xA9");
    EXPECT_EQ(result.inleft, 2u);
    EXPECT_EQ(result.outleft, 1u);

    ScopedVariable unicode("LDAP_USE_UNICODE", "Y");
    // By way of UCS-2 there is a step in between that may get further than the output does. The
    // counts must still refer to the caller's own input, so the numbers are the same as on the
    // direct way.
    result = run(ldap_xlate_local_to_utf8, "\xE9\xE9\xE9", 3);
    EXPECT_EQ(result.rc, LDAP_XLATE_E2BIG);
    EXPECT_EQ(result.out, "\xC3\xA9");
    EXPECT_EQ(result.inleft, 2u);
    EXPECT_EQ(result.outleft, 1u);
    // Two characters fill the room of two bytes; the third is left whole, as two bytes of input.
    result = run(ldap_xlate_utf8_to_local, "\xC3\xA9\xC3\xA9\xC3\xA9", 2);
    EXPECT_EQ(result.rc, LDAP_XLATE_E2BIG);
    EXPECT_EQ(result.out, "\xE9\xE9");
    EXPECT_EQ(result.inleft, 2u);
    EXPECT_EQ(result.outleft, 0u);
}

TEST_F(Counts, TextEndingInsideACharacterGives161)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    // The part before the cut character is delivered and the cut bytes are counted as left, so a
    // caller can go on from there once the rest has arrived.
    auto result = run(ldap_xlate_utf8_to_local, "ab\xE6\x97");
    EXPECT_EQ(result.rc, LDAP_XLATE_EINVAL);
    EXPECT_EQ(result.out, "ab");
    EXPECT_EQ(result.inleft, 2u);
    result = run(ldap_xlate_local_to_utf8, "ab\xC6");
    EXPECT_EQ(result.rc, LDAP_XLATE_EINVAL);
    EXPECT_EQ(result.inleft, 1u);
    // UCS-2 comes in pairs of bytes.
    result = run(ldap_xlate_unicode_to_local, std::string("\x00" "a\x00", 3));
    // 00 61 gives the letter a, and the single 00 stays behind. The length is given explicitly
    // because the text begins with a zero byte.
    EXPECT_EQ(result.rc, LDAP_XLATE_EINVAL);
    EXPECT_EQ(result.out, "a");
    EXPECT_EQ(result.inleft, 1u);
}

TEST_F(Counts, InUnicodeModeAnInvalidLeadByteGives84)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    ScopedVariable unicode("LDAP_USE_UNICODE", "yes");
    // 80 can continue a character but not begin one. The literal is split since b is a hexadecimal
    // digit and would join the escape.
    EXPECT_EQ(run(ldap_xlate_utf8_to_local, "a\x80" "b").rc, LDAP_DECODING_ERROR);
    // A character beyond UCS-2 becomes '?'.
    auto result = run(ldap_xlate_utf8_to_local, "a\xF0\x9F\x98\x80" "b");
    // The four bytes of the character give one question mark, not one for each byte.
    EXPECT_EQ(result.rc, LDAP_SUCCESS);
    EXPECT_EQ(result.out, "a?b");
}

TEST_F(Counts, UnmappableCharactersBecomeQuestionMarks)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    auto result = run(ldap_xlate_utf8_to_local, "\xE6\x97\xA5 \xC3\xA9");
    // The loss of a character is not reported: the result code is success, and the text alone
    // shows it.
    EXPECT_EQ(result.rc, LDAP_SUCCESS);
    EXPECT_EQ(result.out, "? \xE9");
}

// ---- Pieces ------------------------------------------------------------------------

// A converter that records the pieces it is given and hands them on to a
// real converter.
struct Recorder {
    // Borrowed, not owned: the test that opened the converter closes it after the last call.
    LDAPConverter *converter;
    std::vector<size_t> pieces;
    std::vector<size_t> consumed;
    std::vector<int> errors;

    // A static function with a context pointer, the form in which convert_in_pieces takes its
    // converter.
    static int convert(void *context, const char **in, size_t *inlen, char **out, size_t *outlen)
    {
        auto *self = static_cast<Recorder *>(context);
        // The converter lowers the count as it goes, so the size of the piece has to be noted
        // before the call. The difference afterwards is what was consumed.
        size_t before = *inlen;
        int error = ldap_converter_convert(self->converter, in, inlen, out, outlen);
        self->pieces.push_back(before);
        self->consumed.push_back(before - *inlen);
        self->errors.push_back(error);
        return error;
    }
};

TEST(Pieces, FiveThousandBytesGoInThreePieces)
{
    LDAPConverter *converter = ldap_converter_open("UTF-8", "ISO88591");
    ASSERT_NE(converter, nullptr);
    Recorder recorder{converter, {}, {}, {}};
    std::string text(5000, '\xE9');
    // Exactly the room needed, two bytes for each of the 5000 characters. The translation must
    // succeed without any to spare.
    std::string out(10000, '\0');
    const char *in = text.data();
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size();
    EXPECT_EQ(quv::charset::convert_in_pieces(Recorder::convert, &recorder, &in, &inleft, &o, &outleft),
              LDAP_SUCCESS);
    EXPECT_EQ(recorder.pieces, (std::vector<size_t>{2000, 2000, 1000}));
    EXPECT_EQ(inleft, 0u);
    EXPECT_EQ(outleft, 0u);
    std::string expected;
    for (int i = 0; i < 5000; i++)
        expected += "\xC3\xA9";
    EXPECT_EQ(out, expected);
    ldap_converter_close(converter);
}

TEST(Pieces, ACharacterCutByTheBoundaryIsConvertedWithTheNextPiece)
{
    LDAPConverter *converter = ldap_converter_open("EUCJP", "UTF-8");
    ASSERT_NE(converter, nullptr);
    Recorder recorder{converter, {}, {}, {}};
    // Bytes 1998 to 2000 (counting from 0) hold one three-byte character.
    std::string text = std::string(1998, 'a') + "\xE6\x97\xA5" + std::string(100, 'b');
    std::string out(4000, '\0');
    const char *in = text.data();
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size();
    EXPECT_EQ(quv::charset::convert_in_pieces(Recorder::convert, &recorder, &in, &inleft, &o, &outleft),
              LDAP_SUCCESS);
    // The first piece is 1998 letters and two bytes of the character. The converter stops before
    // those two with EINVAL, but as it has made progress the error is not final. The next piece
    // starts at byte 1998, not at 2000, and holds the remaining 3 + 100 bytes.
    ASSERT_EQ(recorder.pieces.size(), 2u);
    EXPECT_EQ(recorder.pieces[0], 2000u);
    EXPECT_EQ(recorder.consumed[0], 1998u);
    EXPECT_EQ(recorder.errors[0], EINVAL);
    EXPECT_EQ(recorder.pieces[1], 103u);
    EXPECT_EQ(recorder.errors[1], 0);
    out.resize(out.size() - outleft);
    EXPECT_EQ(out, std::string(1998, 'a') + "\xC6\xFC" + std::string(100, 'b'));
    ldap_converter_close(converter);
}

TEST_F(Counts, LongTranslationsAreWholeAcrossPieces)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    std::string utf8;
    std::string local;
    // A single byte after every six wide characters keeps the widths mixed. The text is 8142 bytes
    // in UTF-8 and 5571 in EUC-JP, so it takes several pieces in both directions, and a character
    // lost or doubled at a boundary would show in the comparison.
    for (int i = 0; i < 3000; i++) {
        utf8 += i % 7 == 0 ? "x" : "\xE6\x97\xA5";
        local += i % 7 == 0 ? "x" : "\xC6\xFC";
    }
    auto result = run(ldap_xlate_utf8_to_local, utf8);
    EXPECT_EQ(result.rc, LDAP_SUCCESS);
    EXPECT_EQ(result.out, local);
    result = run(ldap_xlate_local_to_utf8, local);
    EXPECT_EQ(result.rc, LDAP_SUCCESS);
    EXPECT_EQ(result.out, utf8);
}

// A converter that answers from a script: for each call, the bytes to
// consume and the error number to return.
struct Scripted {
    struct Answer {
        size_t consume;
        int error;
    };
    std::vector<Answer> answers;
    size_t calls = 0;

    static int convert(void *context, const char **in, size_t *inlen, char **out, size_t *outlen)
    {
        auto *self = static_cast<Scripted *>(context);
        // Past the end of the script a call consumes its whole piece without error. A case
        // therefore lists just the unusual answers, and the number of calls tells how the rest was
        // divided.
        Answer answer = self->calls < self->answers.size() ? self->answers[self->calls] : Answer{*inlen, 0};
        self->calls++;
        // The script may ask for more than the piece holds; the count is cut to what is there, and
        // the copy to the room there is.
        size_t n = answer.consume < *inlen ? answer.consume : *inlen;
        size_t m = n < *outlen ? n : *outlen;
        std::memcpy(*out, *in, m);
        *in += n;
        *inlen -= n;
        *out += m;
        *outlen -= m;
        // The error is returned after the pointers have moved, so a call can report progress and
        // failure together, as iconv does.
        return answer.error;
    }
};

// The number of calls matters as much as the result, because it shows whether an error ended the
// work or was passed over.
struct FailureCase {
    const char *name;
    std::vector<Scripted::Answer> answers;
    int expected;
    size_t calls;
};

// The text has 5000 bytes. After 1998 bytes with EINVAL the pieces are 2000 and 1002, three calls
// in all. After 10 bytes with EBADF they are 2000, 2000 and 990, four calls. An error without
// progress ends the work, and so does EILSEQ or ENOENT even with progress. An unlisted error with
// progress is forgiven once, not twice. Success without progress must end as an error, since
// repeating such a call could go on forever.
const FailureCase failure_cases[] = {
    {"EilseqEndsAtOnce", {{1000, EILSEQ}}, LDAP_XLATE_EILSEQ, 1},
    {"EnoentEndsAtOnce", {{5, ENOENT}}, LDAP_XLATE_NO_ENTRY, 1},
    {"E2bigWithoutProgressEnds", {{0, E2BIG}}, LDAP_XLATE_E2BIG, 1},
    {"E2bigWithProgressGoesOn", {{1999, E2BIG}, {0, E2BIG}}, LDAP_XLATE_E2BIG, 2},
    {"EinvalWithoutProgressEnds", {{0, EINVAL}}, LDAP_XLATE_EINVAL, 1},
    {"EinvalWithProgressGoesOnAndTheLastPieceDecides", {{1998, EINVAL}}, LDAP_SUCCESS, 3},
    {"OtherErrorWithoutProgressEnds", {{0, EBADF}}, LDAP_LOCAL_ERROR, 1},
    {"OtherErrorWithProgressGoesOn", {{10, EBADF}}, LDAP_SUCCESS, 4},
    {"SecondOtherErrorEnds", {{10, EBADF}, {10, EIO}}, LDAP_LOCAL_ERROR, 2},
    {"SuccessWithoutProgressEnds", {{0, 0}}, LDAP_LOCAL_ERROR, 1},
};

class Failures : public testing::TestWithParam<FailureCase> {};

TEST_P(Failures, MapToResultCodes)
{
    const FailureCase &c = GetParam();
    Scripted scripted{c.answers};
    std::string text(5000, 'q');
    // As large as the text, because the scripted converter copies byte for byte; a lack of room
    // then comes from the script alone.
    std::string out(5000, '\0');
    const char *in = text.data();
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size();
    EXPECT_EQ(quv::charset::convert_in_pieces(Scripted::convert, &scripted, &in, &inleft, &o, &outleft),
              c.expected);
    EXPECT_EQ(scripted.calls, c.calls);
    // The pointer and the count have to tell the same story, after a failure as well as after
    // success.
    EXPECT_EQ(static_cast<size_t>(in - text.data()), text.size() - inleft);
}

INSTANTIATE_TEST_SUITE_P(Cases, Failures, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// ---- Unicode mode and the backslash modifier ----------------------------------------

using Modes = CodePageTest;

TEST_F(Modes, UnicodeModeTracesItsWayThroughUcs2)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    ScopedVariable unicode("LDAP_USE_UNICODE", "y");
    TraceCapture trace;
    EXPECT_EQ(run(ldap_xlate_local_to_utf8, "\xC6\xFC").out, "\xE6\x97\xA5");
    EXPECT_EQ(run(ldap_xlate_utf8_to_local, "\xE6\x97\xA5").out, "\xC6\xFC");
    std::string text = trace.text();
    EXPECT_NE(text.find("ldap_xlate_codepage(): ( unicode ):"), std::string::npos) << text;
    EXPECT_NE(text.find("calling convert_UniCodetoUTF8():\n"), std::string::npos);
    // Of four bytes of room two are left, so the one character took two bytes in UCS-2. That
    // figure is the input length of the second step, from UCS-2 to UTF-8.
    EXPECT_NE(text.find("\toutlen1 - outbytesleft1 = inlen1 : 4 - 2 = 2\n"), std::string::npos);
    EXPECT_NE(text.find("utf8_transform_then_translate()\n"), std::string::npos);
    EXPECT_NE(text.find("( Unicode ):"), std::string::npos);
    // The target is named first: this one reads EUC-JP into UCS-2, and the next is for the way
    // back.
    EXPECT_NE(text.find("iconv_open(UCS-2,EUCJP) successful; handle = "), std::string::npos);
    EXPECT_NE(text.find("iconv_open(EUCJP,UCS-2) successful; handle = "), std::string::npos);
}

TEST_F(Modes, UnicodeModeNeedsAValueBeginningWithY)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    // Other tests switch the mode on with "yes", "y" and "Y". These values begin differently, and
    // the empty one has no first letter at all.
    for (const char *value : {"no", "1", "", "true"}) {
        ScopedVariable unicode("LDAP_USE_UNICODE", std::string(value));
        TraceCapture trace;
        EXPECT_EQ(run(ldap_xlate_utf8_to_local, "\xC3\xA9").out, "\xE9");
        // The text is the same on both ways, so only the trace can tell which one was taken.
        EXPECT_FALSE(trace.contains("utf8_transform_then_translate()")) << value;
    }
}

TEST_F(Modes, BackslashOpensTheTargetWithThePathModifier)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    // Set before the first translation: the name of the target is fixed when a converter is
    // opened, and an open converter is used again.
    ScopedVariable backslash("LDAP_BACKSLASH", std::string("yes"));
    TraceCapture trace;
    EXPECT_EQ(run(ldap_xlate_local_to_utf8, "\xE9").out, "\xC3\xA9");
    EXPECT_EQ(run(ldap_xlate_utf8_to_local, "\xC3\xA9").out, "\xE9");
    // The modifier goes to the target in both directions, once on UTF-8 and once on the local code
    // page; the source keeps its plain name.
    EXPECT_TRUE(trace.contains("iconv_open(UTF-8@path=yes,ISO88591) successful; handle = ")) << trace.text();
    EXPECT_TRUE(trace.contains("iconv_open(ISO88591@path=yes,UTF-8) successful; handle = "));
}

TEST_F(Modes, BackslashNeedsYesInOneCase)
{
    for (const char *value : {"YES", "yes", "Yes", "yES", "y", "YES "}) {
        SCOPED_TRACE(value);
        // Every round has to open its converter afresh. One kept from the round before would write
        // no iconv_open line, and the check below would see nothing.
        quv::charset::reset_for_tests();
        ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
        ScopedVariable backslash("LDAP_BACKSLASH", std::string(value));
        TraceCapture trace;
        EXPECT_EQ(run(ldap_xlate_local_to_utf8, "x").out, "x");
        // The whole value is compared, so mixed case, a lone y and a trailing space leave the
        // modifier off. LDAP_USE_UNICODE, by contrast, looks at the first letter.
        bool on = std::strcmp(value, "YES") == 0 || std::strcmp(value, "yes") == 0;
        EXPECT_EQ(trace.contains("iconv_open(UTF-8@path=yes,"), on);
    }
}

TEST_F(Modes, ConvertersAreReopenedAfterANewCodePageOnly)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    {
        // The block ends this capture before the second one begins, so the trace checked at the
        // end holds nothing from the first two calls.
        TraceCapture trace;
        run(ldap_xlate_local_to_utf8, "a");
        run(ldap_xlate_local_to_utf8, "b");
        std::string text = trace.text();
        size_t first = text.find("iconv_open(");
        ASSERT_NE(first, std::string::npos);
        // Two translations but one iconv_open: the second call found the converter already open.
        EXPECT_EQ(text.find("iconv_open(", first + 1), std::string::npos) << text;
        EXPECT_NE(text.find("ldap_xlate_local_to_utf8() locale: "), std::string::npos);
        EXPECT_NE(text.find("\tcodeset: ISO88591\n"), std::string::npos);
        EXPECT_NE(text.find("ldap_xlate_local_to_utf8 input data ( before ):"), std::string::npos);
        EXPECT_NE(text.find("ldap_xlate_local_to_utf8 input data ( after ):"), std::string::npos);
    }
    // The name is the same as before, yet setting it again is enough to have the converter opened
    // anew.
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    TraceCapture trace;
    run(ldap_xlate_local_to_utf8, "c");
    EXPECT_TRUE(trace.contains("iconv_open(UTF-8,ISO88591) successful"));
}

// ---- The converter layer --------------------------------------------------------------

TEST(Converter, OneSideMustBeUtf8OrUcs2)
{
    // The target comes first, then the source. Both sets exist, but neither side is UTF-8 or
    // UCS-2, so there is no common form to go through.
    EXPECT_EQ(ldap_converter_open("EUCJP", "ISO88591"), nullptr);
    EXPECT_EQ(ldap_converter_open("UTF-8", "NOSUCH"), nullptr);
    EXPECT_EQ(ldap_converter_open(nullptr, "UTF-8"), nullptr);
    for (auto names : {std::pair{"UTF-8", "EUCJP"}, std::pair{"EUCJP", "UTF-8"}, std::pair{"UCS-2", "EUCJP"},
                       std::pair{"EUCJP", "UCS-2"}, std::pair{"UTF-8@path=yes", "EUCJP"},
                       std::pair{"EUCJP@path=yes", "UTF-8"}, std::pair{"UTF-8", "UTF-8"}}) {
        SCOPED_TRACE(names.first);
        LDAPConverter *conv = ldap_converter_open(names.first, names.second);
        ASSERT_NE(conv, nullptr);
        // The names are kept as given, including the path modifier, which is accepted on either
        // kind of target.
        EXPECT_STREQ(conv->lc_to, names.first);
        EXPECT_STREQ(conv->lc_from, names.second);
        ldap_converter_close(conv);
    }
    // Closing a null converter is allowed and does nothing.
    ldap_converter_close(nullptr);
}

TEST(Converter, ShiftStateIsClosedAtTheEnd)
{
    LDAPConverter *conv = ldap_converter_open("930", "UTF-8");
    ASSERT_NE(conv, nullptr);
    std::string text = "\xE6\x97\xA5";
    std::string out(16, '\0');
    const char *in = text.data();
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size();
    EXPECT_EQ(ldap_converter_convert(conv, &in, &inleft, &o, &outleft), 0);
    EXPECT_EQ(inleft, 0u);
    // 0E switches the output to double bytes. The converter is still in that state after the call,
    // because it cannot know whether more text will follow.
    EXPECT_EQ(out[0], '\x0E');
    // Without room the closing byte waits for a call with room.
    size_t none = 0;
    char *nowhere = o;
    // A call without input asks for the closing byte. It is given a copy of the output pointer and
    // a count of zero, so the real ones are untouched, and the failure must not lose the pending
    // state.
    EXPECT_EQ(ldap_converter_convert(conv, nullptr, nullptr, &nowhere, &none), E2BIG);
    size_t before = outleft;
    EXPECT_EQ(ldap_converter_convert(conv, nullptr, nullptr, &o, &outleft), 0);
    EXPECT_EQ(before - outleft, 1u);
    // 0F switches back to single bytes. This one byte is all that the closing call adds.
    EXPECT_EQ(o[-1], '\x0F');
    // Once closed, nothing more is written.
    EXPECT_EQ(ldap_converter_convert(conv, nullptr, nullptr, &o, &outleft), 0);
    EXPECT_EQ(before - outleft, 1u);
    EXPECT_EQ(ldap_converter_convert(nullptr, &in, &inleft, &o, &outleft), EBADF);
    ldap_converter_close(conv);
}

// ---- Threads ------------------------------------------------------------------------------

TEST_F(Counts, ThreadsTranslateWhileTheCodePageIsSetAgain)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    // The threads only count their failures, and the main thread does the checking after they have
    // ended. The counter is atomic because all four may raise it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The thread's number is captured by value, since the loop changes it while the threads
        // run. The rest is captured by reference, which holds because the threads are joined
        // before the test returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // The first thread sets the code page ten times in its 200 rounds, each time while
                // others may be translating. The name stays the same, so there is one right answer
                // for every call, whichever converter serves it.
                if (t == 0 && i % 20 == 0)
                    ldap_set_iconv_codepage("EUCJP");
                auto a = run(ldap_xlate_utf8_to_local, "x\xE6\x97\xA5y");
                auto b = run(ldap_xlate_local_to_utf8, "x\xC6\xFCy");
                if (a.rc != 0 || a.out != "x\xC6\xFCy" || b.rc != 0 || b.out != "x\xE6\x97\xA5y")
                    wrong++;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
