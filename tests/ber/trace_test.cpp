// What the codec writes to the trace: the ber_scanf lines, unknown format
// letters, the element dumps and the masking of passwords in them. The trace
// is captured by pointing it at a file.
#include "ber_test_util.h"

#include <ldap.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

using namespace ber_test;

namespace {

// Sends the trace of the BER class to a file for the fixture's lifetime.
class BerTrace : public testing::Test {
protected:
    // Creates an empty file with a unique name and points the trace at it before turning the level
    // on, so the first record already lands in the file. The trace is opened by path, so the
    // descriptor from mkstemp is closed at once.
    void SetUp() override
    {
        // A writable array and not a literal pointer, because mkstemp puts the generated name into
        // it.
        char name[] = "/tmp/ber_trace_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        ASSERT_EQ(ldap_set_debug_file(path_.c_str()), 0);
        ldap_set_debug_level(0x10);
    }

    // The level drops to zero before the output returns to stderr, so nothing is traced to the
    // terminal between the two calls.
    void TearDown() override
    {
        ldap_set_debug_level(0);
        ldap_set_debug_file("stderr");
        std::remove(path_.c_str());
    }

    // Everything traced so far (the file is flushed after every record).
    std::string trace() const
    {
        // Opened anew on each call and read from the start, so the text is cumulative. Tests that
        // loop also see what earlier rounds wrote.
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string path_;
};

// The input is a sequence header of 2 bytes and an integer of 3, hence "current len=5". The return
// value is the tag of the last element read, here the integer's 0x02.
TEST_F(BerTrace, ScanfOnAFreshElementDumpsIt)
{
    BerPtr ber(reader(hex("30 03 02 01 05")));
    int value = 0;
    ASSERT_EQ(ber_scanf(ber.get(), "{i}", &value), 0x02u);
    std::string text = trace();
    EXPECT_NE(text.find("ber_scanf fmt ({i}) ber:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ber_dump: buf="), std::string::npos) << text;
    EXPECT_NE(text.find("          current len=5, contents:\n"), std::string::npos) << text;
}

// The integer takes 3 of the 6 bytes, so the second call starts at offset 3. Once something has
// been read, the trace line gives the position in place of the "ber:" form and its dump.
TEST_F(BerTrace, ScanfAfterReadingShowsTheOffsets)
{
    BerPtr ber(reader(hex("02 01 05 04 01 61")));
    int value = 0;
    char *str = nullptr;
    ASSERT_EQ(ber_scanf(ber.get(), "i", &value), 0x02u);
    ASSERT_EQ(ber_scanf(ber.get(), "a", &str), 0x04u);
    std::free(str);
    EXPECT_NE(trace().find("ber_scanf fmt (a) offset=3 length=6\n"), std::string::npos) << trace();
}

TEST_F(BerTrace, ScanfWNamesItself)
{
    BerPtr ber(reader(hex("02 01 05 02 01 06")));
    int value = 0;
    ASSERT_EQ(ber_scanf_w(ber.get(), "i", &value), 0x02u);
    ASSERT_EQ(ber_scanf_w(ber.get(), "i", &value), 0x02u);
    std::string text = trace();
    EXPECT_NE(text.find("ber_scanf_w fmt (i) ber:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ber_scanf_w fmt (i) offset=3 length=6\n"), std::string::npos) << text;
}

// In "nz" the n is valid and consumes the null element 05 00, yet the call still returns
// LBER_DEFAULT because of the z after it.
TEST_F(BerTrace, UnknownLettersAreTraced)
{
    BerPtr out(ber_alloc());
    EXPECT_EQ(ber_printf(out.get(), "q"), -1);
    BerPtr in(reader(hex("05 00")));
    EXPECT_EQ(ber_scanf(in.get(), "nz"), LBER_DEFAULT);
    std::string text = trace();
    EXPECT_NE(text.find("unknown fmt q\n"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown fmt z\n"), std::string::npos) << text;
}

// The 27 bytes are the outer header (2), the name (2 + 12), the set header (2) and the password (2
// + 7). The seven characters of "secret1" must appear as seven x's.
TEST_F(BerTrace, DumpsMaskTheUserPassword)
{
    BerPtr ber(der_alloc());
    ASSERT_GT(ber_printf(ber.get(), "{s[s]}", "userpassword", "secret1"), 0);
    // Kept for the comparison at the end: masking must work on what is printed and leave the
    // element's own bytes alone.
    std::string before = written(ber.get());
    ber_dump(ber.get(), 0);
    std::string text = trace();
    EXPECT_NE(text.find("ber_dump: buf="), std::string::npos) << text;
    EXPECT_NE(text.find("current len=27, contents:"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("xxxxxxx"), std::string::npos) << text;
    EXPECT_EQ(written(ber.get()), before) << "the element itself is never changed";
}

// The value header announces 7 bytes but only 3 follow, so masking has to go by the buffer size
// and not by the encoded length. The other two calls cover a name with nothing after it and a null
// pointer with length 0.
TEST_F(BerTrace, MaskingStopsAtTheEndOfTheBuffer)
{
    std::string bytes = "userpassword" + hex("31 09 04 07") + "abc";
    ber_dump_masked(bytes.data(), bytes.size());
    ber_dump_masked("userpassword", 12);
    ber_dump_masked(nullptr, 0);
    std::string text = trace();
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

TEST_F(BerTrace, MaskingBlanksWholeValuesInAnyLetterCase)
{
    struct Case {
        const char *name;
        const char *format;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"punctuation inside the value", "{s[s]}", {"zq-kj!ym"}},
        {"a longer value", "{s[s]}", {"Qz!Jk-Yw.Hv%Tx"}},
        {"several values", "{s[ss]}", {"gh-ij!k1", "mn+zy=q2"}},
    };
    const char *names[] = {"userpassword", "userPassword", "USERPASSWORD"};
    for (const Case &c : cases) {
        for (const char *name : names) {
            BerPtr ber(der_alloc());
            // The number of variadic arguments has to match the s letters: one for "{s[s]}", two
            // for "{s[ss]}".
            if (c.secrets.size() == 1)
                ASSERT_GT(ber_printf(ber.get(), c.format, name, c.secrets[0].c_str()), 0);
            else
                ASSERT_GT(ber_printf(ber.get(), c.format, name, c.secrets[0].c_str(), c.secrets[1].c_str()), 0);
            ber_dump(ber.get(), 0);
            std::string text = trace();
            // Looks for every run of three characters, so a value that is only partly masked fails
            // too. An 8-character secret gives six runs, starting at 0 to 5.
            for (const std::string &secret : c.secrets)
                for (size_t cut = 0; cut + 3 <= secret.size(); cut++)
                    EXPECT_EQ(text.find(secret.substr(cut, 3)), std::string::npos) << c.name << " " << name << "\n"
                                                                                    << text;
        }
    }
}

TEST_F(BerTrace, DumpsMaskBindCredentials)
{
    // A simple bind: {id [APPLICATION 0] {version, name, [0] password}}, and a
    // SASL bind whose credentials follow the mechanism in [3].
    BerPtr simple(der_alloc());
    // Each t sets the tag of the element after it: 0x60 goes to the inner brace and 0x80 to the
    // password. The tags carry UL because variadic arguments are not converted to the type the
    // callee reads.
    ASSERT_GT(ber_printf(simple.get(), "{it{ists}}", 1, 0x60UL, 3, "cn=admin,o=example", 0x80UL, "s3cr3t-pw"), 0);
    BerPtr sasl(der_alloc());
    // The letter o takes a pointer and a length, and "challenge-reply" is 15 bytes long.
    ASSERT_GT(ber_printf(sasl.get(), "{it{ist{so}}}", 2, 0x60UL, 3, "", 0xA3UL, "CRAM-MD5", "challenge-reply", 15),
              0);
    // A password-modify request: {id [APPLICATION 23] {[0] oid, [1] value}}.
    BerPtr extended(der_alloc());
    ASSERT_GT(ber_printf(extended.get(), "{it{tsto}}", 3, 0x77UL, 0x80UL, "1.3.6.1.4.1.4203.1.11.1", 0x81UL,
                         "old-pw:new-pw", 13),
              0);
    ber_dump(simple.get(), 0);
    ber_dump(sasl.get(), 0);
    ber_dump(extended.get(), 0);
    std::string text = trace();
    // The bind name, like the request's OID further down, must stay readable: masking is limited
    // to the credentials.
    EXPECT_NE(text.find("cn=a"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3c"), std::string::npos) << text;
    EXPECT_EQ(text.find("r3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("challenge"), std::string::npos) << text;
    EXPECT_EQ(text.find("reply"), std::string::npos) << text;
    EXPECT_NE(text.find("1.3.6.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("old-"), std::string::npos) << text;
    EXPECT_EQ(text.find("new-"), std::string::npos) << text;
}

// The set header announces 9 bytes but only 7 follow, so it does not describe a complete value
// set. Masking then covers just the run of letters and digits: "ab" becomes "xx" and "-cd" is
// printed as it is.
TEST_F(BerTrace, MaskingWithoutAValueSetStopsAtTheFirstNonAlphanumericByte)
{
    std::string bytes = "userpassword" + hex("31 09 04 07") + "ab-cd";
    ber_dump_masked(bytes.data(), bytes.size());
    std::string text = trace();
    EXPECT_NE(text.find("xx-cd"), std::string::npos) << text;
}

// The current length of an open value counts its tag, the length bytes
// reserved for it (one with LBER_USE_DER, five without) and its contents.
TEST_F(BerTrace, DumpWithFdAndSosDump)
{
    for (auto [options, current] : {std::pair{LBER_USE_DER, "len=5 "}, std::pair{0, "len=9 "}}) {
        BerPtr ber(ber_alloc_t(options));
        // Both sequences stay open, so the result counts only the 3 bytes of the integer.
        ASSERT_EQ(ber_printf(ber.get(), "{{i", 5), 3);
        ber_dump_with_fd(ber.get(), 0, 9);
        ber_sos_dump(static_cast<Seqorset *>(ber->ber_sos));
        std::string text = trace();
        EXPECT_NE(text.find("ber_dump_with_fd: buf="), std::string::npos) << text;
        EXPECT_NE(text.find(" sd=9\n"), std::string::npos) << text;
        EXPECT_NE(text.find("*** sos dump ***\n"), std::string::npos) << text;
        EXPECT_NE(text.find("ber_sos_dump: clen=3 first="), std::string::npos) << text;
        // The file still holds the first round's text in the second round, which is why the two
        // lengths must differ. The space after the number keeps "len=5" from matching a longer
        // number.
        EXPECT_NE(text.find(std::string("              current ") + current + "contents:\n"), std::string::npos)
            << text;
        // This is the outer sequence. It still counts 0 bytes, since the contents of the inner one
        // are added to it only on closing.
        EXPECT_NE(text.find("ber_sos_dump: clen=0 first="), std::string::npos) << text;
        EXPECT_NE(text.find("*** end dump ***\n"), std::string::npos) << text;
    }
}

// Replaces the fixture's level 0x10 with one that lacks that bit. The file stays connected, so an
// empty trace means that neither the scanf line nor the explicit dump was written.
TEST_F(BerTrace, OtherClassesLeaveTheBerTraceOff)
{
    ldap_set_debug_level(0x01);
    BerPtr ber(reader(hex("02 01 05")));
    int value;
    ASSERT_EQ(ber_scanf(ber.get(), "i", &value), 0x02u);
    ber_dump(ber.get(), 1);
    EXPECT_EQ(trace(), "");
}

} // namespace
