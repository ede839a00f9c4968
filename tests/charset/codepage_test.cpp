// Which code page is local: LDAP_CODEPAGE, a code page or charset set by the
// application, the code set of a locale set by the application, or the
// engine's default; the charset names; the locale setter; LOCPATH.
#include "charset_test_util.h"

#include <libiconv/ucv.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using charset_test::CodePageTest;
using charset_test::local_codepage;
using charset_test::ScopedVariable;
using charset_test::TraceCapture;

// Returns the output only and drops the return code. Tests that care about the code call run
// themselves.
std::string to_utf8(const std::string &local)
{
    return charset_test::run(ldap_xlate_local_to_utf8, local).out;
}

using Settings = CodePageTest;

// The fixture has just reset the state. Asking for the code page must not settle one, so the
// helper gets a null name and reports "(none)".
TEST_F(Settings, NoCodePageIsKnownBeforeTheFirstTranslation)
{
    EXPECT_EQ(local_codepage(), "(none)");
}

TEST_F(Settings, TheFirstTranslationTakesTheEngineDefault)
{
    // Started before the translation, because the defaults are chosen and traced during that first
    // call.
    TraceCapture trace;
    EXPECT_EQ(to_utf8("abc"), "abc");
    // The expected name is asked of the engine and not written out, so the test does not depend on
    // which default the engine has. The result is allocated and must be freed.
    char *expected = ldap_get_iconv_compliant_codepage(ucv_name(ucv_default()));
    EXPECT_EQ(local_codepage(), expected);
    std::free(expected);
    EXPECT_TRUE(trace.contains("Setting xlate defaults - locale ")) << trace.text();
    EXPECT_TRUE(trace.contains("\tcodeset: " + local_codepage() + "\n"));
    EXPECT_TRUE(trace.contains("local code page is " + local_codepage() + "\n"));
}

// 0xA1 tells the two code pages apart: as A-ogonek, U+0104, it gives C4 84, while ISO-8859-1 would
// give C2 A1. The name is reported as it stands in the variable, hyphens included.
TEST_F(Settings, TheOverrideDecidesAtTheFirstTranslation)
{
    ScopedVariable codepage("LDAP_CODEPAGE", "ISO-8859-2");
    // ISO-8859-2 has A-ogonek at 0xA1, ISO-8859-1 the inverted exclamation mark.
    EXPECT_EQ(to_utf8("\xA1"), "\xC4\x84");
    EXPECT_EQ(local_codepage(), "ISO-8859-2");
}

// The setter still reports success when the variable overrules its argument, and the trace shows
// both names. The last check proves that the converter follows too: 0x80 is the euro sign in 1252,
// U+20AC, which is E2 82 AC in UTF-8.
TEST_F(Settings, TheOverrideBeatsAGivenCodePage)
{
    ScopedVariable codepage("LDAP_CODEPAGE", "1252");
    TraceCapture trace;
    EXPECT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    EXPECT_EQ(local_codepage(), "1252");
    EXPECT_TRUE(trace.contains("ldap_set_iconv_codepage: codepage=EUCJP\n"));
    EXPECT_TRUE(trace.contains("ldap_set_iconv_local_codepage: using codepage=1252\n"));
    EXPECT_EQ(to_utf8("\x80"), "\xE2\x82\xAC");
}

// 0xA4 is the euro sign in ISO-8859-15 but the currency sign in ISO-8859-1, so the translated
// bytes show that the given code page is really in use.
TEST_F(Settings, AnEmptyOverrideCountsAsNone)
{
    ScopedVariable codepage("LDAP_CODEPAGE", "");
    EXPECT_EQ(ldap_set_iconv_codepage("ISO885915"), LDAP_SUCCESS);
    EXPECT_EQ(local_codepage(), "ISO885915");
    EXPECT_EQ(to_utf8("\xA4"), "\xE2\x82\xAC");
}

// The first translation leaves a converter in use, so the second setter call has to replace that
// as well as the name. Otherwise 0xA4 would keep giving C2 A4.
TEST_F(Settings, AGivenCodePageReplacesTheOneInUse)
{
    EXPECT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    EXPECT_EQ(to_utf8("\xA4"), "\xC2\xA4");
    EXPECT_EQ(ldap_set_iconv_codepage("ISO885915"), LDAP_SUCCESS);
    EXPECT_EQ(to_utf8("\xA4"), "\xE2\x82\xAC");
    // None keeps the code page already known.
    TraceCapture trace;
    EXPECT_EQ(ldap_set_iconv_codepage(nullptr), LDAP_SUCCESS);
    EXPECT_TRUE(trace.contains("ldap_set_iconv_codepage: codepage=NULL\n"));
    EXPECT_EQ(local_codepage(), "ISO885915");
}

// The setter accepts an unknown name without trying it. The error only appears when a translation
// opens the converter, and it does not stick: a valid code page set afterwards works.
TEST_F(Settings, ACodePageTheEngineCannotOpenMakesTranslationsFailWith82)
{
    EXPECT_EQ(ldap_set_iconv_codepage("NOSUCHCODEPAGE"), LDAP_SUCCESS);
    TraceCapture trace;
    auto result = charset_test::run(ldap_xlate_local_to_utf8, "abc");
    EXPECT_EQ(result.rc, LDAP_LOCAL_ERROR);
    EXPECT_TRUE(trace.contains("iconv_open(UTF-8,NOSUCHCODEPAGE) failed\n")) << trace.text();
    // The next code page is opened at the next translation.
    EXPECT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    EXPECT_EQ(to_utf8("\xE9"), "\xC3\xA9");
}

// The name an application passes and the code page name it must select. They follow no single
// rule, as KSC and 949 show, so each pair is spelled out.
struct CharsetCase {
    const char *charset;
    const char *codepage;
};

const CharsetCase charset_cases[] = {
    {"ISO-8859-1", "ISO88591"}, {"ISO-8859-2", "ISO88592"}, {"ISO-8859-5", "ISO88595"},
    {"ISO-8859-6", "ISO88596"}, {"ISO-8859-7", "ISO88597"}, {"ISO-8859-8", "ISO88598"},
    {"ISO-8859-9", "ISO88599"}, {"ISO-8859-15", "ISO885915"}, {"QUV437", "437"},
    {"QUV850", "850"},          {"QUV852", "852"},          {"QUV857", "857"},
    {"QUV862", "862"},          {"QUV864", "864"},          {"QUV866", "866"},
    {"QUV869", "869"},          {"TIS-620", "TIS620"},      {"QUV1250", "1250"},
    {"QUV1251", "1251"},        {"QUV1253", "1253"},        {"QUV1254", "1254"},
    {"QUV1255", "1255"},        {"QUV1256", "1256"},        {"EUC-JP", "EUCJP"},
    {"EUC-KR", "EUCKR"},        {"EUC-CN", "EUCCN"},        {"EUC-TW", "EUCTW"},
    {"Shift-JIS", "SJIS"},      {"GBK", "GBK"},             {"Big5", "BIG5"},
    {"KSC", "949"},             {"GB18030", "GB18030"},     {"QUV-1252", "1252"},
};

TEST_F(Settings, EveryCharsetNameSelectsItsCodePageAndTheEngineHasIt)
{
    // Fails when a row is added or lost, so that a change to the table is a deliberate one.
    ASSERT_EQ(sizeof charset_cases / sizeof charset_cases[0], 33u);
    for (const CharsetCase &c : charset_cases) {
        SCOPED_TRACE(c.charset);
        EXPECT_EQ(ldap_set_iconv_local_charset(c.charset), LDAP_SUCCESS);
        EXPECT_EQ(local_codepage(), c.codepage);
        // Translating is what opens the code page, so this shows the engine has it. Letters and
        // digits of ASCII have the same bytes in all of these code pages and need no expected
        // value per row.
        EXPECT_EQ(to_utf8("Az09"), "Az09");
    }
}

TEST_F(Settings, CharsetNamesAreComparedExactly)
{
    TraceCapture trace;
    EXPECT_EQ(ldap_set_iconv_local_charset("KSC"), LDAP_SUCCESS);
    EXPECT_EQ(local_codepage(), "949");
    EXPECT_TRUE(trace.contains("ldap_set_iconv_local_charset: charset=KSC\n"));
    // Near misses: other letter case, a code page name in place of a charset name, a trailing
    // space, an empty name, and a charset the function does not take.
    for (const char *name : {"ksc", "iso-8859-1", "EUCJP", "Big5 ", "", "UTF-8"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ldap_set_iconv_local_charset(name), LDAP_PARAM_ERROR);
    }
    EXPECT_EQ(ldap_set_iconv_local_charset(nullptr), LDAP_PARAM_ERROR);
    // The rejected names, null included, must leave the earlier choice in place.
    EXPECT_EQ(local_codepage(), "949");
}

// Null and empty both give the default but are traced with different words. The result is an
// allocated string in all three cases, also when the name passes through unchanged, so the caller
// frees it each time.
TEST_F(Settings, CompliantCodePageReplacesAMissingOrEmptyName)
{
    TraceCapture trace;
    char *name = ldap_get_iconv_compliant_codepage(nullptr);
    EXPECT_STREQ(name, "ISO8859-1");
    std::free(name);
    name = ldap_get_iconv_compliant_codepage("");
    EXPECT_STREQ(name, "ISO8859-1");
    std::free(name);
    name = ldap_get_iconv_compliant_codepage("EUCJP");
    EXPECT_STREQ(name, "EUCJP");
    std::free(name);
    std::string text = trace.text();
    EXPECT_NE(text.find("ldap_get_iconv_compliant_codepage() \n"), std::string::npos);
    EXPECT_NE(text.find("ldap_get_iconv_compliant_codepage(): using default: ISO8859-1\n"), std::string::npos);
    EXPECT_NE(text.find("ldap_get_iconv_compliant_codepage(): replacing empty string with default: ISO8859-1\n"),
              std::string::npos);
    EXPECT_NE(text.find("ldap_get_iconv_compliant_codepage(): EUCJP\n"), std::string::npos);
}

// The default code page itself: its name is what ISO8859-1 normalises to.
TEST_F(Settings, TheDefaultCodePageNameOpens)
{
    EXPECT_EQ(ldap_set_iconv_codepage("ISO8859-1"), LDAP_SUCCESS);
    // 0xFF is U+00FF in ISO-8859-1, which takes the two bytes C3 BF in UTF-8.
    EXPECT_EQ(to_utf8("\xFF"), "\xC3\xBF");
}

// ---- The locale ----------------------------------------------------------------

class Locale : public CodePageTest {
protected:
    // setlocale with a null locale only asks. Its answer may be overwritten by a later setlocale
    // call, so it is copied into a string and not kept as a pointer.
    void SetUp() override
    {
        CodePageTest::SetUp();
        const char *current = std::setlocale(LC_ALL, nullptr);
        saved_ = current != nullptr ? current : "C";
    }
    // The locale belongs to the whole process and would carry over into later tests, so it is put
    // back here even when a test ends early.
    void TearDown() override
    {
        std::setlocale(LC_ALL, saved_.c_str());
        CodePageTest::TearDown();
    }

private:
    std::string saved_;
};

TEST_F(Locale, GetLocaleReportsTheProcessLocale)
{
    char *name = ldap_get_locale();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, std::setlocale(LC_ALL, nullptr));
    std::free(name);
}

// The environment names C.UTF-8 while the process runs in "C". If the library adopted the
// environment's locale during a translation, the last check would see the name change.
TEST_F(Locale, TranslationsNeverSetTheProcessLocale)
{
    ScopedVariable lang("LC_ALL", "C.UTF-8");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(to_utf8("abc"), "abc");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

TEST_F(Locale, ANamedLocaleSetsTheProcessLocaleAndItsCodeSet)
{
    // A code page is set first to show that a named locale replaces it with its own code set,
    // unlike the environment locale in the next test.
    EXPECT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    TraceCapture trace;
    EXPECT_EQ(ldap_set_locale("C.UTF-8"), LDAP_SUCCESS);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    EXPECT_EQ(local_codepage(), "UTF-8");
    EXPECT_TRUE(trace.contains("ldap_set_locale: locale=[C.UTF-8]\n"));
    EXPECT_TRUE(trace.contains("ldap_set_locale: calling setlocale(LC_ALL, \"C.UTF-8\")\n"));
    // A UTF-8 local code page passes UTF-8 through, four-byte characters too.
    EXPECT_EQ(to_utf8("Jos\xC3\xA9 \xF0\x9F\x98\x80"), "Jos\xC3\xA9 \xF0\x9F\x98\x80");
    char *name = ldap_get_locale();
    EXPECT_STREQ(name, "C.UTF-8");
    std::free(name);
}

// Null and the empty string both stand for the environment's locale. Neither may displace a code
// page that is already known.
TEST_F(Locale, TheEnvironmentLocaleKeepsACodePageAlreadyKnown)
{
    EXPECT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_set_locale(nullptr), LDAP_SUCCESS);
    EXPECT_EQ(local_codepage(), "EUCJP");
    EXPECT_EQ(ldap_set_locale(""), LDAP_SUCCESS);
    EXPECT_EQ(local_codepage(), "EUCJP");
}

TEST_F(Locale, TheOverrideBeatsTheLocale)
{
    ScopedVariable codepage("LDAP_CODEPAGE", "ISO885915");
    EXPECT_EQ(ldap_set_locale("C.UTF-8"), LDAP_SUCCESS);
    EXPECT_EQ(local_codepage(), "ISO885915");
    // A lone 0xA4 is not valid UTF-8, so the euro sign can only come from the code page in the
    // variable and not from the code set of the locale.
    EXPECT_EQ(to_utf8("\xA4"), "\xE2\x82\xAC");
}

// Nothing may be changed before setlocale has succeeded: after the failure both the process locale
// and the code page are the earlier ones.
TEST_F(Locale, AnUnknownLocaleGives82AndChangesNothing)
{
    EXPECT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    std::string before = std::setlocale(LC_ALL, nullptr);
    TraceCapture trace;
    EXPECT_EQ(ldap_set_locale("xx_NOWHERE.NOCODESET"), LDAP_LOCAL_ERROR);
    EXPECT_TRUE(trace.contains("Error - ldap_set_locale: setlocale returned NULL, errno=")) << trace.text();
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
    EXPECT_EQ(local_codepage(), "EUCJP");
}

// A locale of a legacy code set, compiled for the test with localedef into a
// directory of its own (skipped where localedef or its sources are missing).
TEST_F(Locale, ALegacyLocaleGivesItsCodeSet)
{
    char directory[] = "/tmp/charset-locale-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string command = std::string("localedef -i de_DE -f ISO-8859-1 ") + directory +
                          "/de_DE.ISO-8859-1 >/dev/null 2>&1";
    int status = std::system(command.c_str());
    struct stat info;
    // Any normal exit will do, because localedef can return nonzero for mere warnings and still
    // write the locale. Whether the result exists decides.
    bool made = status != -1 && WIFEXITED(status) &&
                stat((std::string(directory) + "/de_DE.ISO-8859-1").c_str(), &info) == 0;
    if (!made) {
        // GTEST_SKIP returns from the test, so the directory has to be removed before it.
        std::system((std::string("rm -rf ") + directory).c_str());
        GTEST_SKIP() << "localedef could not make de_DE.ISO-8859-1";
    }
    {
        // Set before ldap_set_locale, since setlocale looks for the compiled locale there. The
        // inner scope restores the variable before the directory is deleted.
        ScopedVariable locpath("LOCPATH", std::string(directory));
        EXPECT_EQ(ldap_set_locale("de_DE.ISO-8859-1"), LDAP_SUCCESS);
        // The locale's own name for its code set, with hyphens, is reported as it is and not
        // turned into the ISO88591 form of the charset table.
        EXPECT_EQ(local_codepage(), "ISO-8859-1");
        EXPECT_EQ(to_utf8("M\xFCller"), "M\xC3\xBCller");
        // The locale directory of the library's home platforms went in front.
        EXPECT_EQ(std::string(std::getenv("LOCPATH")), std::string("/usr/lib/nls/loc:") + directory);
        // Leaves the test locale while its files still exist.
        std::setlocale(LC_ALL, "C");
    }
    std::system((std::string("rm -rf ") + directory).c_str());
}

// Goes through the code page setter, the locale setter and a translation, since none of them may
// create the variable when there is nothing to put the directory in front of.
TEST_F(Locale, LocpathIsLeftUnsetWhenItIsUnset)
{
    ScopedVariable locpath("LOCPATH", std::nullopt);
    EXPECT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_set_locale("C"), LDAP_SUCCESS);
    EXPECT_EQ(to_utf8("x"), "x");
    EXPECT_EQ(std::getenv("LOCPATH"), nullptr);
}

TEST_F(Locale, LocpathGetsTheLocaleDirectoryInFrontOnce)
{
    ScopedVariable locpath("LOCPATH", std::string("/somewhere/locales"));
    EXPECT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    // The repeat is the point of the test: adding the directory on each call would give
    // "/usr/lib/nls/loc:/usr/lib/nls/loc:/somewhere/locales".
    EXPECT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    EXPECT_STREQ(std::getenv("LOCPATH"), "/usr/lib/nls/loc:/somewhere/locales");
}

} // namespace
