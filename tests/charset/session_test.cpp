// Sessions whose strings are in a local code page (ld_utf8 = 0): what goes
// on the wire is UTF-8, recorded by a fake server; what a private slapd
// stores is UTF-8, read back with ldapsearch; what the application reads is
// in its code page, ISO-8859-1 or EUC-JP.
#include "charset_test_util.h"
#include "fake_server.h"
#include "ldap_pdu.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using charset_test::CodePageTest;
using charset_test::hex;
using quv::test::FakeLdapServer;
using quv::test::SlapdEnvironment;
using quv::test::SlapdServer;
using Step = FakeLdapServer::Step;
namespace pdu = quv::test::pdu;
using namespace std::chrono_literals;

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest owns the object; the variable exists to have something to initialize.
[[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new SlapdEnvironment());

// The tests share this server, and what one of them adds can be seen by the next. Searches that
// expect a single entry therefore need an sn that no other entry has.
SlapdServer &server()
{
    return SlapdEnvironment::server();
}

// A unique_ptr does not call its deleter for a null pointer, so a session that failed to open
// needs no special case. Tests declare the session before the result, which frees the result
// first.
struct SessionCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

// Tests hand the raw pointer to a Result right after the search, so that an ASSERT which returns
// early still frees the messages. The raw pointer stays usable as long as the Result lives.
struct MessageFreer {
    void operator()(LDAPMessage *lm) const { ldap_msgfree(lm); }
};
using Result = std::unique_ptr<LDAPMessage, MessageFreer>;

// A version 3 session whose strings are local (utf8 false) or UTF-8.
Session open_session(const std::string &host_port, bool utf8)
{
    LDAP *ld = ldap_init(host_port.c_str(), 0);
    if (ld != nullptr) {
        // Strings are translated in version 3 sessions and pass unchanged in version 2, so the
        // version has to be set for the UTF-8 option to have an effect. Both are set before the
        // first request is made.
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        ldap_set_option(ld, LDAP_OPT_UTF8_IO, utf8 ? LDAP_OPT_ON : LDAP_OPT_OFF);
    }
    return Session(ld);
}

std::string dn_of(LDAP *ld, LDAPMessage *entry)
{
    char *dn = ldap_get_dn(ld, entry);
    // A std::string must not be built from a null pointer; the placeholder turns a missing name
    // into an ordinary mismatch in the comparison.
    std::string text = dn != nullptr ? dn : "(null)";
    ldap_memfree(dn);
    return text;
}

// Reads the values as strings, the way that is translated in a local session. An attribute that is
// absent gives an empty list, so a comparison fails without a crash.
std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const char *attribute)
{
    std::vector<std::string> list;
    char **values = ldap_get_values(ld, entry, attribute);
    for (int i = 0; values != nullptr && values[i] != nullptr; i++)
        list.emplace_back(values[i]);
    ldap_value_free(values);
    return list;
}

// Reads the values with their lengths, the way that hands over the bytes as the server sent them.
// Next to values_of it shows both sides of a translation for the same entry.
std::vector<std::string> raw_values_of(LDAP *ld, LDAPMessage *entry, const char *attribute)
{
    std::vector<std::string> list;
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    for (int i = 0; values != nullptr && values[i] != nullptr; i++)
        list.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ldap_value_free_len(values);
    return list;
}

bool contains(const pdu::Bytes &bytes, const std::string &piece)
{
    // A PDU is binary and may hold zero bytes; building the string from a range keeps them. The
    // piece, when given as a literal, ends at its first zero byte, so it must not contain one.
    std::string text(bytes.begin(), bytes.end());
    return text.find(piece) != std::string::npos;
}

// Collects six bits from each character and writes a byte as soon as eight are there. For "Wm8="
// the values are 22, 38 and 60: after two characters 12 bits are held and 1446 >> 4 gives 90, a Z;
// the third brings the count from 4 to 10 and yields 111, an o. Two bits are left over and
// dropped.
std::string base64_decode(const std::string &text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        size_t value = alphabet.find(c);
        // Padding and line ends are not in the alphabet and are skipped.
        if (value == std::string::npos)
            continue;
        // Bits already written are not cleared. They move up and out of the unsigned value, and
        // the mask below keeps them out of the next byte.
        bits = bits << 6 | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The values of one attribute in an LDIF text from ldapsearch, decoded.
std::vector<std::string> ldif_values(const std::string &ldif, const std::string &attribute)
{
    // Works line by line and does not join continuation lines, so a value has to stand on one
    // line. Values come back in the order of the text, over all entries.
    std::vector<std::string> values;
    size_t start = 0;
    while (start < ldif.size()) {
        size_t end = ldif.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string::npos)
            end = ldif.size();
        std::string line = ldif.substr(start, end - start);
        // LDIF marks a base64 value with two colons, which is how text outside ASCII appears.
        // Searching backwards from position 0 tests for a prefix without looking further into the
        // line. For "sn:: Wm8=" the first 2 + 3 characters are cut off and "Wm8=" is decoded to
        // "Zo".
        if (line.rfind(attribute + ":: ", 0) == 0)
            values.push_back(base64_decode(line.substr(attribute.size() + 3)));
        else if (line.rfind(attribute + ": ", 0) == 0)
            values.push_back(line.substr(attribute.size() + 2));
        start = end + 1;
    }
    return values;
}

using LocalSession = CodePageTest;

// ---- On the wire ------------------------------------------------------------------

const char kJoseUtf8[] = "Jos\xC3\xA9 M\xC3\xBC" "ller";
// The same eleven characters as kJoseUtf8, in 11 bytes instead of 13: E9 for C3 A9 and FC for C3
// BC. The two must stay the same text, since one is sent and the other expected.
const char kJoseLatin1[] = "Jos\xE9 M\xFCller";

// Answers one search with one entry and the end of the search. The responses carry message ID 1,
// so the search has to be the first request of its session. The description begins with a
// character that ISO-8859-1 does not have.
FakeLdapServer::Script answering_script()
{
    std::vector<pdu::Bytes> responses = {
        pdu::search_entry(1, std::string("cn=") + kJoseUtf8 + ",o=example",
                          {{"cn", {kJoseUtf8}}, {"description", {"\xE6\x97\xA5 day"}}}),
        pdu::search_done(1)};
    return {Step::answer({{pdu::kSearchRequest, responses}})};
}

TEST_F(LocalSession, RequestsGoOutInUtf8AndResultsComeBackLocal)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    FakeLdapServer fake(answering_script());
    Session ld = open_session(fake.host_port(), false);
    ASSERT_TRUE(ld);
    char *attributes[] = {const_cast<char *>("cn"), const_cast<char *>("description"), nullptr};
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "o=M\xFCller", LDAP_SCOPE_SUBTREE, "(cn=Jos\xE9*)", attributes, 0, &res),
              LDAP_SUCCESS);
    // From here on the result is freed however the test ends.
    Result result(res);

    ASSERT_TRUE(fake.wait_for_pdus(0, 1, 5000ms));
    pdu::Bytes request = fake.received_pdus(0)[0];
    EXPECT_EQ(pdu::operation_tag(request), pdu::kSearchRequest);
    // 04 09 is an octet string of nine bytes, the search base: three for "o=M", two for the
    // translated letter and four for "ller". Untranslated it would be eight bytes long.
    EXPECT_TRUE(contains(request, "\x04\x09o=M\xC3\xBCller")) << pdu::to_hex(request);
    // 80 is the tag of the initial part of a substring filter; its five bytes are "Jos" and C3 A9.
    EXPECT_TRUE(contains(request, "\x80\x05Jos\xC3\xA9")) << pdu::to_hex(request);
    // FC does not occur in valid UTF-8, so finding it would mean that the base went out in
    // Latin-1.
    EXPECT_FALSE(contains(request, "\xFC"));

    LDAPMessage *entry = ldap_first_entry(ld.get(), res);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(dn_of(ld.get(), entry), std::string("cn=") + kJoseLatin1 + ",o=example");
    EXPECT_EQ(values_of(ld.get(), entry, "cn"), std::vector<std::string>{kJoseLatin1});
    // A character the local code page lacks becomes '?'.
    EXPECT_EQ(values_of(ld.get(), entry, "description"), std::vector<std::string>{"? day"});
    // The byte values are never translated.
    EXPECT_EQ(raw_values_of(ld.get(), entry, "cn"), std::vector<std::string>{kJoseUtf8});
}

TEST_F(LocalSession, AUtf8SessionTranslatesNothing)
{
    // The code page is set just as in the test before, so the UTF-8 option alone has to keep the
    // library from translating. The description shows it best: its first character survives here
    // and becomes '?' there.
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    FakeLdapServer fake(answering_script());
    Session ld = open_session(fake.host_port(), true);
    ASSERT_TRUE(ld);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "o=M\xC3\xBCller", LDAP_SCOPE_SUBTREE, "(cn=Jos\xC3\xA9*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    Result result(res);
    ASSERT_TRUE(fake.wait_for_pdus(0, 1, 5000ms));
    pdu::Bytes request = fake.received_pdus(0)[0];
    EXPECT_TRUE(contains(request, "\x04\x09o=M\xC3\xBCller")) << pdu::to_hex(request);
    LDAPMessage *entry = ldap_first_entry(ld.get(), res);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(values_of(ld.get(), entry, "cn"), std::vector<std::string>{kJoseUtf8});
    EXPECT_EQ(values_of(ld.get(), entry, "description"), std::vector<std::string>{"\xE6\x97\xA5 day"});
}

TEST_F(LocalSession, AnUntranslatableFilterFailsTheSearch)
{
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    // The server would answer any search with success, so the error has to come from the client
    // while it builds the request.
    FakeLdapServer fake(answering_script());
    Session ld = open_session(fake.host_port(), false);
    ASSERT_TRUE(ld);
    LDAPMessage *res = nullptr;
    // The lead byte at the end has lost its second byte.
    EXPECT_NE(ldap_search_s(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(cn=\xC6)", nullptr, 0, &res),
              LDAP_SUCCESS);
    ldap_msgfree(res);
}

// ---- Against slapd -------------------------------------------------------------------

TEST_F(LocalSession, TheSeededUtf8EntryReadsInLatin1AndIsFoundByALatin1Filter)
{
    ASSERT_EQ(ldap_set_iconv_codepage("ISO88591"), LDAP_SUCCESS);
    Session ld = open_session(server().host_port(), false);
    ASSERT_TRUE(ld);
    LDAPMessage *res = nullptr;
    // The directory holds UTF-8, so a filter sent with the bare FC byte would not match. Finding
    // the entry proves that the filter was translated on its way out.
    ASSERT_EQ(ldap_search_s(ld.get(), "ou=people,o=example", LDAP_SCOPE_SUBTREE, "(sn=M\xFCller)", nullptr, 0, &res),
              LDAP_SUCCESS);
    Result result(res);
    ASSERT_EQ(ldap_count_entries(ld.get(), res), 1);
    LDAPMessage *entry = ldap_first_entry(ld.get(), res);
    EXPECT_EQ(dn_of(ld.get(), entry), "uid=jose,ou=people,o=example");
    EXPECT_EQ(values_of(ld.get(), entry, "cn"), std::vector<std::string>{kJoseLatin1});
    EXPECT_EQ(values_of(ld.get(), entry, "givenName"), std::vector<std::string>{"Jos\xE9"});
}

TEST_F(LocalSession, AnEntryAddedWithLdapaddReadsInEucJp)
{
    // 日本 太郎: UTF-8 for ldapadd, EUC-JP for the application.
    const std::string utf8 = "\xE6\x97\xA5\xE6\x9C\xAC \xE5\xA4\xAA\xE9\x83\x8E";
    const std::string eucjp = "\xC6\xFC\xCB\xDC \xC2\xC0\xCF\xBA";
    // The entry goes in as LDIF, past the library under test. Its sn is the first two characters
    // of the name: six bytes here, and four in the EUC-JP filter below. Both cuts fall between
    // characters and have to name the same text.
    server().add_ldif("dn: uid=taro,ou=people,o=example\nobjectClass: inetOrgPerson\nuid: taro\ncn: " + utf8 +
                      "\nsn: " + utf8.substr(0, 6) + "\n");
    ASSERT_EQ(ldap_set_iconv_codepage("EUCJP"), LDAP_SUCCESS);
    Session ld = open_session(server().host_port(), false);
    ASSERT_TRUE(ld);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "ou=people,o=example", LDAP_SCOPE_SUBTREE,
                            ("(sn=" + eucjp.substr(0, 4) + ")").c_str(), nullptr, 0, &res),
              LDAP_SUCCESS);
    Result result(res);
    ASSERT_EQ(ldap_count_entries(ld.get(), res), 1);
    LDAPMessage *entry = ldap_first_entry(ld.get(), res);
    EXPECT_EQ(dn_of(ld.get(), entry), "uid=taro,ou=people,o=example");
    // If there is no value, at() throws and the test fails instead of reading past the end.
    // Comparing hex keeps the message of a failure readable.
    EXPECT_EQ(hex(values_of(ld.get(), entry, "cn").at(0)), hex(eucjp));
}

// Each text is given twice: the local form is passed to the library, the UTF-8 form is what the
// server must hold. The name becomes part of the test's name, so it may contain letters, digits
// and underscores.
struct AddCase {
    const char *name;
    const char *codepage;
    std::string rdn_local;
    std::string rdn_utf8;
    std::string cn_local;
    std::string cn_utf8;
};

const AddCase add_cases[] = {
    {"Latin1", "ISO88591", "Zo\xEB", "Zo\xC3\xAB", "Zo\xEB \xDCrk", "Zo\xC3\xAB \xC3\x9Crk"},
    {"EucJp", "EUCJP", "\xC2\xC0\xCF\xBA", "\xE5\xA4\xAA\xE9\x83\x8E", "\xC6\xFC\xCB\xDC \xC2\xC0\xCF\xBA",
     "\xE6\x97\xA5\xE6\x9C\xAC \xE5\xA4\xAA\xE9\x83\x8E"},
};

// TestWithParam would bring in the plain test base, so the parameter interface is added to the
// code page fixture instead.
class AddedThroughTheLibrary : public CodePageTest, public testing::WithParamInterface<AddCase> {};

TEST_P(AddedThroughTheLibrary, IsUtf8OnTheServerAndLocalAtTheCaller)
{
    const AddCase &c = GetParam();
    ASSERT_EQ(ldap_set_iconv_codepage(c.codepage), LDAP_SUCCESS);
    Session ld = open_session(server().host_port(), false);
    ASSERT_TRUE(ld);
    // Adding an entry needs write access, hence the bind, which the searches above do without.
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), server().root_dn().c_str(), server().root_password().c_str()),
              LDAP_SUCCESS);

    std::string dn = "cn=" + c.rdn_local + ",ou=people,o=example";
    char *classes[] = {const_cast<char *>("inetOrgPerson"), nullptr};
    // The value used in the DN must also be among the values of cn. The arrays point into the
    // strings of the parameter and end with a null pointer.
    char *cns[] = {const_cast<char *>(c.rdn_local.c_str()), const_cast<char *>(c.cn_local.c_str()), nullptr};
    char *sns[] = {const_cast<char *>(c.cn_local.c_str()), nullptr};
    // The inner braces fill the first member of the union, the list of strings. Without
    // LDAP_MOD_BVALUES the library takes the values as strings, and strings are what it
    // translates.
    LDAPMod object_class = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {classes}};
    LDAPMod cn = {LDAP_MOD_ADD, const_cast<char *>("cn"), {cns}};
    LDAPMod sn = {LDAP_MOD_ADD, const_cast<char *>("sn"), {sns}};
    LDAPMod *mods[] = {&object_class, &cn, &sn, nullptr};
    ASSERT_EQ(ldap_add_s(ld.get(), dn.c_str(), mods), LDAP_SUCCESS);

    // On the server, through ldapsearch: UTF-8.
    std::string ldif = server().search("ou=people,o=example", "(sn=*)", "one", {"cn", "sn"});
    // The search returns the other people as well, so the tests below look for the new entry among
    // them and do not compare whole lists.
    std::vector<std::string> dns = ldif_values(ldif, "dn");
    EXPECT_NE(std::find(dns.begin(), dns.end(), "cn=" + c.rdn_utf8 + ",ou=people,o=example"), dns.end()) << ldif;
    std::vector<std::string> sns_on_server = ldif_values(ldif, "sn");
    EXPECT_NE(std::find(sns_on_server.begin(), sns_on_server.end(), c.cn_utf8), sns_on_server.end()) << ldif;

    // Through the library: local again, found by a local filter.
    LDAPMessage *res = nullptr;
    // Both the base and the filter are local here, so the entry is found only if both are
    // translated.
    ASSERT_EQ(ldap_search_s(ld.get(), dn.c_str(), LDAP_SCOPE_BASE, ("(sn=" + c.cn_local + ")").c_str(), nullptr, 0,
                            &res),
              LDAP_SUCCESS);
    Result result(res);
    ASSERT_EQ(ldap_count_entries(ld.get(), res), 1);
    LDAPMessage *entry = ldap_first_entry(ld.get(), res);
    EXPECT_EQ(hex(dn_of(ld.get(), entry)), hex(dn));
    EXPECT_EQ(values_of(ld.get(), entry, "sn"), std::vector<std::string>{c.cn_local});
    // The same attribute as bytes is still UTF-8, so the local strings above were made while
    // reading and not stored that way.
    std::vector<std::string> raw = raw_values_of(ld.get(), entry, "sn");
    EXPECT_EQ(raw, std::vector<std::string>{c.cn_utf8});
}

// The suffix of each test comes from the case's name instead of its index, so a failure tells
// which code page it belongs to.
INSTANTIATE_TEST_SUITE_P(CodePages, AddedThroughTheLibrary, testing::ValuesIn(add_cases),
                         [](const testing::TestParamInfo<AddCase> &info) { return info.param.name; });

} // namespace
