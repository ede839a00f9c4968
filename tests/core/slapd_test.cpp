// The client library against a real slapd: session creation in every host
// form, binds, searches with every filter kind, limits, controls, result
// collection, navigation and parsing of real results, the error functions,
// and a server that goes away.
#include "core_test_util.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <libldap/internal.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using core_test::Result;
using core_test::Session;
using quv::test::SlapdEnvironment;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;

namespace {

// No seed entry is created for this DN. It exists as the identity given to the LDAPI peer and as
// the one name the access rules let read kSecretDn, so both uses have to spell it the same way.
constexpr const char *kExternalDn = "cn=external-user,o=example";
constexpr const char *kSecretDn = "cn=secret,o=example";
constexpr const char *kReferralDn = "ou=elsewhere,o=example";
// The .invalid top-level domain is reserved and never resolves, so this URL can be handed out as a
// referral without any client reaching a host through it.
constexpr const char *kReferralUrl = "ldap://other.invalid/ou=elsewhere,o=example";

// Tries to bind a TCP socket to ::1 instead of reading configuration. socket() fails where the
// kernel has no IPv6, and bind() fails where the loopback address is not set up. The port stays 0,
// so the kernel picks a free one and the probe cannot collide with a running service.
bool ipv6_loopback_available()
{
    int sd = socket(AF_INET6, SOCK_STREAM, 0);
    if (sd < 0)
        return false;
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    bool ok = bind(sd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) == 0;
    close(sd);
    return ok;
}

// Builds the server setup that the counts in the tests rest on. It seeds one entry hidden from
// everyone but the external identity and one referral object. Adding another seed entry under the
// suffix changes the expected totals, such as the 11 entries of a subtree search.
SlapdOptions server_options()
{
    SlapdOptions options;
    // The IPv6 literal test reads this same option back and skips itself when it is false, so the
    // probe runs once here.
    options.listen_ipv6 = ipv6_loopback_available();
    options.ldapi_identity_dn = kExternalDn;
    options.seed_ldif.push_back(std::string("dn: ") + kSecretDn +
                                "\nobjectClass: organizationalRole\ncn: secret\n"
                                "description: readable by the external identity only\n");
    options.seed_ldif.push_back(std::string("dn: ") + kReferralDn +
                                "\nobjectClass: referral\nobjectClass: extensibleObject\nou: elsewhere\n"
                                "ref: " + kReferralUrl + "\n");
    // slapd uses the first "access to" clause that matches the target, and within it the first
    // matching "by". The clause for the secret entry therefore has to come before "access to *",
    // whose "by * read" would otherwise show it to anonymous sessions. Lines starting with a tab
    // continue the clause above them. "by anonymous auth" lets a simple bind check a password that
    // nobody but its owner can read.
    options.access_rules = {
        std::string("access to dn.base=\"") + kSecretDn + "\"",
        std::string("\tby dn.exact=\"") + kExternalDn + "\" read",
        "\tby * none",
        "access to attrs=userPassword",
        "\tby self write",
        "\tby anonymous auth",
        "\tby * none",
        "access to *",
        "\tby self write",
        "\tby * read",
    };
    return options;
}

// The call runs during static initialization, before the tests start, which is when googletest has
// to learn of an environment. googletest takes ownership of the pointer, so it must not be deleted
// here. The variable exists to give the call a place to run.
[[maybe_unused]] auto *const environment =
    ::testing::AddGlobalTestEnvironment(new SlapdEnvironment(server_options()));

// Reached from test bodies and from helpers they call, not from static initializers, because the
// environment starts the server after those have run.
SlapdServer &server()
{
    return SlapdEnvironment::server();
}

std::string people()
{
    return "ou=people," + server().suffix();
}

// One shared anonymous session for the read-only tests.
LDAP *shared()
{
    // Initialized on the first call, when the server is already running, and never unbound. Tests
    // that set options such as a size limit, default controls or referral handling open their own
    // session, because a changed option here would carry over into later tests. The error state
    // and any uncollected responses are shared in the same way, so a test has to collect what it
    // starts.
    static LDAP *ld = [] {
        LDAP *s = ldap_init(server().host_port().c_str(), 0);
        int version = LDAP_VERSION3;
        ldap_set_option(s, LDAP_OPT_PROTOCOL_VERSION, &version);
        return s;
    }();
    return ld;
}

// ---- Session creation ------------------------------------------------------------

TEST(SlapdSession, EveryHostFormReachesTheServer)
{
    std::string port = std::to_string(server().port());
    // The port in the host string wins over the port argument: "localhost:" plus the real port is
    // paired with 389 and must still reach the test server. Where the string has no port, the
    // argument is used. Lists are separated by blanks, and extra blanks before, between and after
    // the entries are accepted.
    struct Case {
        std::string host;
        int port;
    } cases[] = {
        {"127.0.0.1", server().port()},
        {"localhost", server().port()},
        {"127.0.0.1:" + port, 0},
        {"localhost:" + port, 389},
        {"127.0.0.1:1 127.0.0.1:" + port, 0}, // the first entry is unreachable
        {"  127.0.0.1:1   localhost:" + port + " ", 0},
        {server().ldapi_path(), 0}, // a local stream socket
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // With false the handle comes from ldap_init, which connects at the first request. With
        // true it comes from ldap_open, which connects before it returns. The search below proves
        // the connection in both cases.
        for (bool open : {false, true}) {
            LDAP *raw = open ? ldap_open(c.host.c_str(), c.port) : ldap_init(c.host.c_str(), c.port);
            ASSERT_NE(raw, nullptr);
            // From here on the Session owns the handle, so a failing ASSERT that leaves the
            // function early still closes it.
            Session ld(raw);
            // Set explicitly because the two creation functions do not start from the same
            // version: without LDAP_VERSION in the environment, ldap_open gives version 2.
            int version = LDAP_VERSION3;
            ASSERT_EQ(ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
            LDAPMessage *res = nullptr;
            EXPECT_EQ(ldap_search_s(raw, server().suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                    &res),
                      LDAP_SUCCESS);
            EXPECT_EQ(ldap_count_entries(raw, res), 1);
            ldap_msgfree(res);
            char *host = nullptr;
            // The option hands back an allocated string that the caller frees with ldap_memfree.
            // Its exact text depends on the host form, so the check stops at it being present.
            EXPECT_EQ(ldap_get_option(raw, LDAP_OPT_HOST_NAME, &host), 0);
            EXPECT_NE(host, nullptr);
            ldap_memfree(host);
        }
    }
}

TEST(SlapdSession, ProtocolVersionFromTheEnvironment)
{
    // With the variable unset, ldap_init starts at version 3 and ldap_open at version 2. A value
    // of "2" or "3" overrides both defaults. The variable has to be set before the two sessions
    // are created, as that is when they take their version.
    struct Case {
        const char *value; // null: unset
        int init_version;
        int open_version;
    } cases[] = {{nullptr, 3, 2}, {"2", 2, 2}, {"3", 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            setenv("LDAP_VERSION", c.value, 1);
        else
            unsetenv("LDAP_VERSION");
        Session init(ldap_init(server().host_port().c_str(), 0));
        Session open(ldap_open(server().host_port().c_str(), 0));
        ASSERT_NE(open, nullptr);
        int version = 0;
        ldap_get_option(init.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
        EXPECT_EQ(version, c.init_version);
        ldap_get_option(open.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
        EXPECT_EQ(version, c.open_version);
        // A version-2 session searches as well.
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_s(open.get(), server().suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr,
                                0, &res),
                  LDAP_SUCCESS);
        ldap_msgfree(res);
    }
    // Other tests in this process create sessions too, and a leftover "3" would change what
    // ldap_open gives them.
    unsetenv("LDAP_VERSION");
}

TEST(SlapdSession, IPv6LiteralInBrackets)
{
    if (!server().options().listen_ipv6)
        GTEST_SKIP() << "::1 is not available";
    // The brackets keep the colons of the address apart from the colon that introduces the port.
    std::string host = "[::1]:" + std::to_string(server().port());
    Session ld = core_test::init_v3(host);
    ASSERT_NE(ld, nullptr);
    // Creating the session does not yet connect, so it is this first request that shows the
    // address was understood.
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    std::string unbracketed_list = "::1 [::1]:" + std::to_string(server().port());
    // "::1" alone takes the default port (389), where nothing of ours listens
    // (or something refuses), so the second entry is reached.
    Session ld2 = core_test::init_v3(unbracketed_list, 1);
    EXPECT_EQ(ldap_simple_bind_s(ld2.get(), nullptr, nullptr), LDAP_SUCCESS);
}

TEST(SlapdSession, LdapUrlAsHost)
{
    // Parsing the URL separately first tells an unavailable parser, which skips the test, from a
    // session that fails to accept a URL as its host, which fails it.
    LDAPURLDesc *probe = nullptr;
    if (ldap_url_parse(server().url().c_str(), &probe) != 0) {
        GTEST_SKIP() << "the URL parser is not built yet";
    }
    ldap_free_urldesc(probe);
    Session ld = core_test::init_v3(server().url());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
}

TEST(SlapdSession, FailedOpenLeavesNothingBehind)
{
    // Counting the process's open descriptors before and after catches a socket left open on a
    // failure path. ldap_open returns null here, so the caller has no handle through which to
    // close anything. The four calls fail in different places: a refused port, a list with no
    // usable entry, a missing local socket and a name that does not resolve.
    int before = core_test::open_descriptors();
    EXPECT_EQ(ldap_open("127.0.0.1:1", 0), nullptr);
    EXPECT_EQ(ldap_open("127.0.0.1:1 127.0.0.1:2", 0), nullptr);
    EXPECT_EQ(ldap_open("/nonexistent/socket", 0), nullptr);
    EXPECT_EQ(ldap_open("no-such-host.invalid", 0), nullptr);
    EXPECT_EQ(core_test::open_descriptors(), before);
}

TEST(SlapdSession, FirstRequestOnUnreachableServerFails)
{
    // Creation succeeds although nothing answers on port 1, since the connection is not tried
    // until a request needs it. The asynchronous bind reports the failure as -1 with the code left
    // in the session, while the synchronous search returns the code itself and leaves the result
    // pointer null.
    Session ld = core_test::init_v3("127.0.0.1:1");
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind(ld.get(), nullptr, nullptr), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SERVER_DOWN);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res), LDAP_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
}

// ---- Binds ---------------------------------------------------------------------

TEST(SlapdBind, SimpleBindResults)
{
    std::string alice = "uid=alice," + people();
    // An unknown DN gives the same code as a wrong password, because the server does not reveal
    // which DNs exist. Each row goes through the simple, the general, the asynchronous and the
    // SASL entry points, and all four have to agree on the expected code.
    struct Case {
        const char *name;
        std::string dn;
        std::string password;
        int expected;
    } cases[] = {
        {"root with its password", server().root_dn(), server().root_password(), LDAP_SUCCESS},
        {"user with its password", alice, server().user_password(), LDAP_SUCCESS},
        {"wrong password", alice, "not-the-password", LDAP_INVALID_CREDENTIALS},
        {"unknown DN", "uid=nobody," + people(), "whatever", LDAP_INVALID_CREDENTIALS},
        {"anonymous", "", "", LDAP_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session ld = core_test::init_v3(server().host_port());
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), c.dn.c_str(), c.password.c_str()), c.expected);
        EXPECT_EQ(ldap_get_errno(ld.get()), c.expected);
        // Reading the error number as an option neither clears nor replaces it.
        int number = -1;
        EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_ERROR_NUMBER, &number), LDAP_SUCCESS);
        EXPECT_EQ(number, c.expected);
        EXPECT_EQ(ldap_get_errno(ld.get()), c.expected);
        EXPECT_EQ(ldap_bind_s(ld.get(), c.dn.c_str(), c.password.c_str(), LDAP_AUTH_SIMPLE), c.expected);
        // The asynchronous form.
        int msgid = ldap_simple_bind(ld.get(), c.dn.c_str(), c.password.c_str());
        ASSERT_GT(msgid, 0);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(ld.get(), msgid, 1, nullptr, &res), LDAP_RES_BIND);
        // The id has to be read before the next call, whose last argument of 1 frees the message.
        EXPECT_EQ(ldap_msgid(res), msgid);
        EXPECT_EQ(ldap_result2error(ld.get(), res, 1), c.expected);
        // The SASL entry with no mechanism is a simple bind.
        struct berval cred = {c.password.size(), const_cast<char *>(c.password.c_str())};
        // With a null mechanism the credentials carry the password as bytes and a length, without
        // the terminating zero. The anonymous row therefore sends a length of 0.
        EXPECT_EQ(ldap_sasl_bind_s(ld.get(), c.dn.c_str(), nullptr, &cred, nullptr, nullptr, nullptr), c.expected);
    }
    Session ld = core_test::init_v3(server().host_port());
    // A method the library does not support is reported in two ways: the synchronous form returns
    // the code, and the asynchronous form returns -1 and leaves the code to ldap_get_errno.
    EXPECT_EQ(ldap_bind_s(ld.get(), nullptr, nullptr, LDAP_AUTH_SASL), LDAP_AUTH_UNKNOWN);
    EXPECT_EQ(ldap_bind(ld.get(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_AUTH_UNKNOWN);
}

TEST(SlapdBind, SaslExternalOverLdapiReadsWhatOnlyThatIdentityMay)
{
    // Folds the search into one number: the entry count on success, the negated result code
    // otherwise. A hidden entry reported as LDAP_NO_SUCH_OBJECT (32) becomes -32, so an error code
    // cannot be mistaken for a count of 1. The count is taken before the message is freed.
    auto read_secret = [](LDAP *ld) {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld, kSecretDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
        int count = ldap_count_entries(ld, res);
        ldap_msgfree(res);
        return rc == LDAP_SUCCESS ? count : -rc;
    };
    // The local socket matters here: the server can ask the kernel who the peer is, and the server
    // options map that peer to kExternalDn, the one identity the access rule for the secret entry
    // lets read.
    Session ld = core_test::init_v3(server().ldapi_path());
    ASSERT_NE(ld, nullptr);
    // Anonymous: the entry is hidden.
    EXPECT_NE(read_secret(ld.get()), 1);
    struct berval *servercred = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &servercred), LDAP_SUCCESS);
    ber_bvfree(servercred);
    // The same search on the same connection now finds the entry, so it is the bind that changed
    // the outcome.
    EXPECT_EQ(read_secret(ld.get()), 1);

    // Over TCP there are no peer credentials: EXTERNAL is refused.
    Session tcp = core_test::init_v3(server().host_port());
    EXPECT_NE(ldap_sasl_bind_s(tcp.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
    // EXTERNAL with credentials is a parameter error.
    struct berval cred = {1, const_cast<char *>("x")};
    int msgid = 0;
    EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "EXTERNAL", &cred, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
    // The message id is how the caller later collects the response, so a null pointer for it is
    // refused as a parameter error.
    EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
}

// ---- Searches ---------------------------------------------------------------------

std::set<std::string> uids(std::initializer_list<const char *> names)
{
    // A set is used because the order in which the server returns entries is not fixed. The name
    // "alice" becomes "uid=alice,ou=people," followed by the suffix. Rows of the filter table that
    // expect no match use an empty set.
    std::set<std::string> dns;
    for (const char *n : names)
        dns.insert(std::string("uid=") + n + "," + people());
    return dns;
}

TEST(SlapdSearch, EveryScope)
{
    LDAP *ld = shared();
    // The users make up 6 entries, and a subtree search from ou=people adds that entry itself for
    // 7. From the suffix the total is 11: the suffix entry, those 7, and 3 in the groups branch.
    // The secret entry is hidden by the access rules, and the referral object does not arrive as
    // an entry, so neither is counted.
    struct Case {
        std::string base;
        int scope;
        int count;
    } cases[] = {
        {server().suffix(), LDAP_SCOPE_BASE, 1},
        {server().suffix(), LDAP_SCOPE_ONELEVEL, 2}, // people and groups: the secret entry is hidden
        {server().suffix(), LDAP_SCOPE_SUBTREE, 11},
        {people(), LDAP_SCOPE_ONELEVEL, 6},
        {people(), LDAP_SCOPE_SUBTREE, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base + " scope " + std::to_string(c.scope));
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_search_s(ld, c.base.c_str(), c.scope, "(objectClass=*)", nullptr, 0, &res), LDAP_SUCCESS);
        // Frees the whole chain when the loop body ends, also when an assertion fails on the way.
        Result owned(res);
        EXPECT_EQ(ldap_count_entries(ld, res), c.count);
        // The chain starts with the entries and ends with the search result message, so the type
        // of its head is that of an entry.
        EXPECT_EQ(ldap_msgtype(res), LDAP_RES_SEARCH_ENTRY);
    }
    LDAPMessage *res = nullptr;
    // The accepted scopes are 0 to 2, so 3 and -1 test the values just outside the range. A null
    // filter is refused in the same way.
    EXPECT_EQ(ldap_search_s(ld, server().suffix().c_str(), 3, "(objectClass=*)", nullptr, 0, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_search_s(ld, server().suffix().c_str(), -1, "(objectClass=*)", nullptr, 0, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_search_s(ld, server().suffix().c_str(), 0, nullptr, nullptr, 0, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_search(ld, server().suffix().c_str(), 5, "(objectClass=*)", nullptr, 0), -1);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_search_s(ld, ("ou=nowhere," + server().suffix()).c_str(), 0, "(objectClass=*)", nullptr, 0, &res),
              LDAP_NO_SUCH_OBJECT);
    char *matched = nullptr;
    ldap_get_error_info(ld, &matched, nullptr);
    // For a missing entry the server names the deepest ancestor that does exist. ou=nowhere sits
    // directly below the suffix, so the suffix comes back.
    EXPECT_STREQ(matched, server().suffix().c_str());
    ldap_memfree(matched);
    ldap_msgfree(res);
}

TEST(SlapdSearch, EveryFilterKind)
{
    LDAP *ld = shared();
    struct Case {
        const char *filter;
        std::set<std::string> expected;
    } cases[] = {
        {"(uid=alice)", uids({"alice"})},
        {"uid=bob", uids({"bob"})},
        {"  (  uid=bob)  ", uids({"bob"})},
        {"(cn=Alice Archer)", uids({"alice"})},
        {"(cn=Alice*)", uids({"alice"})},
        {"(cn=*Baker)", uids({"bob"})},
        {"(cn=*a*e*)", uids({"alice", "bob", "carol", "dave", "special"})},
        {"(cn=C*r*er)", uids({"carol"})},
        {"(mail=*)", uids({"alice", "bob", "carol", "jose"})},
        {"(&(uid=*)(createTimestamp>=19700101000000Z))", uids({"alice", "bob", "carol", "dave", "jose", "special"})},
        {"(createTimestamp<=19700101000000Z)", {}},
        {"(sn~=Baker)", uids({"bob"})},
        {"(title:caseExactMatch:=Engineer)", uids({"alice", "carol", "jose"})},
        {"(title:2.5.13.5:=engineer)", {}},
        {"(&(uid=*)(:dn:caseIgnoreMatch:=people))", uids({"alice", "bob", "carol", "dave", "jose", "special"})},
        {"(&(uid=*)(ou:dn:=people))", uids({"alice", "bob", "carol", "dave", "jose", "special"})},
        {"(&(title=Engineer)(mail=*))", uids({"alice", "carol", "jose"})},
        {"(|(uid=alice)(uid=bob))", uids({"alice", "bob"})},
        {"(&(objectClass=inetOrgPerson)(!(title=Engineer)))", uids({"bob", "dave", "special"})},
        {"(&(|(uid=alice)(uid=dave))(!(|(mail=*)(uid=bob))))", uids({"dave"})},
        {"(cn=Star \\2a Paren \\28 \\29 Backslash \\5c Done)", uids({"special"})},
        {"(cn=Star \\2A*\\5C Done)", uids({"special"})},
        {"(cn=*\\28*)", uids({"special"})},
        {"(cn=Jos\\c3\\a9 M\\c3\\bcller)", uids({"jose"})},
        {"(cn=José Müller)", uids({"jose"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_search_s(ld, people().c_str(), LDAP_SCOPE_SUBTREE, c.filter, nullptr, 0, &res),
                  LDAP_SUCCESS);
        // The exact set is compared, not just its size, so a filter that finds the right number of
        // wrong entries fails too.
        EXPECT_EQ(core_test::entry_dns(ld, res), c.expected);
        ldap_msgfree(res);
    }
}

TEST(SlapdSearch, BadFiltersGive87)
{
    LDAP *ld = shared();
    // The faults covered are unbalanced or doubled parentheses, escapes with too few or non-hex
    // digits, a missing attribute or operator, and empty filters. (cn:=x) is refused because it
    // gives neither a matching rule nor :dn, whereas (ou:dn:=people) is accepted in the filter
    // test above.
    const char *filters[] = {"(&(a=1)", "(cn=a\\2)", "(cn=a\\zz)", "(cn:=x)", "(cn::=x)", "(cnx)", "(=x)",
                             "((cn=x)",  "(cn=x))",  "",          "()",      "(&(a=1)b=2)", "(cn:dn:=x"};
    for (const char *filter : filters) {
        SCOPED_TRACE(filter);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_s(ld, people().c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &res),
                  LDAP_FILTER_ERROR);
        EXPECT_EQ(res, nullptr);
        // The asynchronous form builds the request with the same parser, so it fails before there
        // is an id to return, and the reason is kept in the session.
        EXPECT_EQ(ldap_search(ld, people().c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0), -1);
        EXPECT_EQ(ldap_get_errno(ld), LDAP_FILTER_ERROR);
    }
}

TEST(SlapdSearch, AttrsOnlyAndAttributeList)
{
    LDAP *ld = shared();
    std::string alice = "uid=alice," + people();
    // The list ends with a null pointer, which is how the library finds its length.
    char *attrs[] = {const_cast<char *>("cn"), const_cast<char *>("mail"), nullptr};
    for (int attrsonly : {0, 1}) {
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_search_s(ld, alice.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, attrsonly, &res),
                  LDAP_SUCCESS);
        LDAPMessage *entry = ldap_first_entry(ld, res);
        ASSERT_NE(entry, nullptr);
        auto attributes = core_test::entry_attributes(ld, entry);
        // This has to hold before the lookups below: operator[] on the map inserts an empty value
        // list for a missing name, so an absent "cn" would otherwise look like one sent without
        // values.
        ASSERT_EQ(attributes.size(), 2u);
        if (attrsonly) {
            EXPECT_TRUE(attributes["cn"].empty());
            // With attrsonly set the server sends the attribute names without values. The name is
            // still counted by ldap_count_attributes, but asking for its values gives null.
            EXPECT_EQ(ldap_get_values(ld, entry, "cn"), nullptr);
        } else {
            EXPECT_EQ(attributes["cn"], std::vector<std::string>{"Alice Archer"});
            EXPECT_EQ(attributes["mail"], std::vector<std::string>{"alice@example.org"});
        }
        EXPECT_EQ(ldap_count_attributes(ld, entry), 2);
        ldap_msgfree(res);
    }
}

TEST(SlapdSearch, SizeLimitGives4WithTheEntries)
{
    Session ld = core_test::init_v3(server().host_port());
    // The limit is an option of the session here, and the server sends three entries before it
    // reports that more exist. The error code comes together with a usable result, which the
    // caller still has to free.
    int limit = 3;
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &limit), 0);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_s(ld.get(), people().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 3);
    ldap_msgfree(res);
    // The extended form's own limit.
    res = nullptr;
    // The limit of 2 passed to this call takes precedence over the 3 still set on the session,
    // which the count of 2 shows.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), people().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                nullptr, nullptr, nullptr, 2, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 2);
    int code = -1;
    // The last argument of 1 frees the result, so the entries have to be counted before this call.
    EXPECT_EQ(ldap_parse_result(ld.get(), res, &code, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, LDAP_SIZELIMIT_EXCEEDED);
}

TEST(SlapdSearch, ServerControlsManageDsaIT)
{
    LDAP *ld = shared();
    // This is the OID of the ManageDsaIT control. It carries no value, and the final 1 marks it
    // critical, so a server that did not support it would have to refuse the search. Success
    // therefore shows that the control was encoded and understood.
    LDAPControl manage = {const_cast<char *>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 1};
    LDAPControl *controls[] = {&manage, nullptr};
    int msgid = 0;
    ASSERT_EQ(ldap_search_ext(ld, people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, controls, nullptr,
                              nullptr, 0, &msgid),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, msgid, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_entries(ld, res), 6);
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);

    // A critical control the server does not know.
    LDAPControl unknown = {const_cast<char *>("1.2.3.4.5.6.7.8"), {0, nullptr}, 1};
    LDAPControl *bad[] = {&unknown, nullptr};
    res = nullptr;
    // A server must refuse an operation with a critical control it does not recognize. Getting
    // that code back proves that both the control and its critical flag arrived.
    EXPECT_EQ(ldap_search_ext_s(ld, people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, bad, nullptr,
                                nullptr, 0, &res),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    ldap_msgfree(res);
    // Critical client controls are refused before anything is sent.
    LDAPControl client = {const_cast<char *>("1.2.3"), {0, nullptr}, 1};
    LDAPControl *clients[] = {&client, nullptr};
    EXPECT_EQ(ldap_search_ext(ld, people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, nullptr, clients,
                              nullptr, 0, &msgid),
              LDAP_PARAM_ERROR);
    // Session default server controls are used when none are given.
    Session own = core_test::init_v3(server().host_port());
    // A session of its own is used, since the default control makes searches on it fail. The null
    // passed for the server controls below is what brings the default into play.
    ASSERT_EQ(ldap_set_option(own.get(), LDAP_OPT_SERVER_CONTROLS, bad), 0);
    EXPECT_EQ(ldap_search_ext_s(own.get(), people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, nullptr,
                                nullptr, nullptr, 0, &res),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    ldap_msgfree(res);
}

// ---- Result collection ---------------------------------------------------------------

TEST(SlapdResult, OneMessageAtATimeOrTheWholeChain)
{
    LDAP *ld = shared();
    int msgid = ldap_search(ld, people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    int entries = 0;
    for (;;) {
        LDAPMessage *res = nullptr;
        int type = ldap_result(ld, msgid, 0, nullptr, &res);
        // Both checks have to end the test instead of just recording a failure: after an error or
        // a timeout no final message would arrive, and the loop would not stop.
        ASSERT_NE(type, -1);
        ASSERT_NE(type, 0);
        EXPECT_EQ(ldap_msgid(res), msgid);
        // With all set to 0 a message is handed over unlinked from the others, so freeing it
        // leaves the rest of the search untouched. The six entries and the closing result make
        // seven rounds.
        EXPECT_EQ(res->lm_chain, nullptr);
        ldap_msgfree(res);
        if (type == LDAP_RES_SEARCH_RESULT)
            break;
        EXPECT_EQ(type, LDAP_RES_SEARCH_ENTRY);
        entries++;
    }
    EXPECT_EQ(entries, 6);

    // Several searches outstanding on one connection, collected in reverse
    // order, the last with msgid -1.
    int ids[3];
    // Responses to three searches share one connection, so while the library waits for the last id
    // it has to keep the messages of the other two. Taking ids[2] and then ids[1] leaves ids[0] as
    // the one search still open, which is what the wait for any id must return. A response left
    // behind on the shared session by another test would break this.
    for (int &id : ids) {
        id = ldap_search(ld, people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0);
        ASSERT_GT(id, 0);
    }
    for (int i = 2; i >= 1; i--) {
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(ld, ids[i], 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        EXPECT_EQ(ldap_msgid(res), ids[i]);
        EXPECT_EQ(ldap_count_entries(ld, res), 6);
        ldap_msgfree(res);
    }
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, LDAP_RES_ANY, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_msgid(res), ids[0]);
    EXPECT_EQ(ldap_count_entries(ld, res), 6);
    ldap_msgfree(res);

    // msgid -1, all 0: whatever comes first, an entry alone.
    msgid = ldap_search(ld, people().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0);
    res = nullptr;
    EXPECT_EQ(ldap_result(ld, LDAP_RES_ANY, 0, nullptr, &res), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(ldap_msgid(res), msgid);
    ldap_msgfree(res);
    res = nullptr;
    EXPECT_EQ(ldap_result(ld, msgid, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    // One of the six entries was already taken by the wait before, so the chain for the same id
    // holds the other five.
    EXPECT_EQ(ldap_count_entries(ld, res), 5);
    ldap_msgfree(res);

    EXPECT_EQ(ldap_result(ld, msgid, 1, nullptr, nullptr), -1);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
}

TEST(SlapdResult, ZeroTimeoutPolls)
{
    Session ld = core_test::init_v3(server().host_port());
    // A zero timeval means look once and return, while a null pointer means wait without limit.
    // The timeout shows as a return of 0 and as LDAP_TIMEOUT in the session, different from the -1
    // of an error.
    struct timeval zero = {0, 0};
    LDAPMessage *res = nullptr;
    // Nothing outstanding: a poll times out at once.
    EXPECT_EQ(ldap_result(ld.get(), 12345, 1, &zero, &res), 0);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_TIMEOUT);

    // Dropping queued responses with ldap_msgdelete is shown against the fake
    // server, which orders responses exactly; slapd may interleave them.
    EXPECT_EQ(ldap_msgdelete(ld.get(), 999999), -1);
}

TEST(SlapdResult, AbandonedSearchDeliversNothing)
{
    Session ld = core_test::init_v3(server().host_port());
    int msgid = ldap_search(ld.get(), server().suffix().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    EXPECT_EQ(ldap_abandon(ld.get(), msgid), 0);
    // A wait for it ends at once: the operation was cancelled.
    struct timeval wait = {0, 300000};
    // A return of 0 would mean that the 300 ms ran out. The expected -1 with LDAP_USER_CANCELLED
    // tells the caller that no response will come for this id.
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld.get(), msgid, 0, &wait, &res), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_USER_CANCELLED);
    EXPECT_EQ(res, nullptr);
    // The session goes on working.
    EXPECT_EQ(ldap_search_s(ld.get(), server().suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    ldap_msgfree(res);
    // Abandoning an id never used still succeeds; with controls too.
    EXPECT_EQ(ldap_abandon(ld.get(), 4242), 0);
    // The extended form returns a result code and the plain form 0 or -1, so success looks the
    // same in both.
    EXPECT_EQ(ldap_abandon_ext(ld.get(), 4243, nullptr, nullptr), LDAP_SUCCESS);
}

// Many searches abandoned out of order, some twice: each abandoned one
// delivers nothing, every other one its whole result.
TEST(SlapdResult, ManyAbandonedSearchesInAnyOrder)
{
    // The list below has 11 positions, with 3 and 17 given twice, so 9 of the 40 searches are
    // abandoned and 31 must still deliver. It includes the first and the last search and runs in
    // no particular order, which exercises the record of abandoned ids at both ends and in the
    // middle.
    Session ld = core_test::init_v3(server().host_port());
    std::vector<int> ids;
    for (int i = 0; i < 40; i++) {
        int msgid = ldap_search(ld.get(), people().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
        ASSERT_GT(msgid, 0);
        ids.push_back(msgid);
    }
    std::set<int> abandoned;
    for (int i : {39, 3, 17, 0, 38, 21, 3, 9, 30, 17, 1})
        abandoned.insert(ids[static_cast<size_t>(i)]);
    for (int i : {39, 3, 17, 0, 38, 21, 3, 9, 30, 17, 1})
        EXPECT_EQ(ldap_abandon(ld.get(), ids[static_cast<size_t>(i)]), 0);
    // A limit on each wait turns a lost response into a failure instead of a hang.
    struct timeval wait = {5, 0};
    for (int msgid : ids) {
        LDAPMessage *res = nullptr;
        int rc = ldap_result(ld.get(), msgid, 1, &wait, &res);
        Result owned(res);
        if (abandoned.count(msgid) != 0) {
            EXPECT_EQ(rc, -1) << msgid;
            EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_USER_CANCELLED) << msgid;
        } else {
            EXPECT_EQ(rc, LDAP_RES_SEARCH_RESULT) << msgid;
            // Seven is ou=people and its six users. Fewer would mean that messages of a kept
            // search were dropped along with those of an abandoned one.
            EXPECT_EQ(ldap_count_entries(ld.get(), res), 7) << msgid;
        }
    }
}

// ---- Navigation and parsing -------------------------------------------------------

TEST(SlapdParse, NavigationAndParsingOfARealResult)
{
    LDAP *ld = shared();
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld, people().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    Result owned(res);
    EXPECT_EQ(ldap_count_entries(ld, res), 7);
    EXPECT_EQ(ldap_count_references(ld, res), 0);
    EXPECT_EQ(ldap_first_reference(ld, res), nullptr);
    int seen = 0;
    // The pointers returned here lead into the chain that "owned" frees, so they must not be freed
    // one by one or used after it is gone.
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        seen++;
        EXPECT_EQ(ldap_msgtype(e), LDAP_RES_SEARCH_ENTRY);
        std::string dn = core_test::entry_dn(e);
        auto attributes = core_test::entry_attributes(ld, e);
        EXPECT_EQ(static_cast<int>(attributes.size()), ldap_count_attributes(ld, e));
        // Read twice: the entry is not consumed.
        EXPECT_EQ(core_test::entry_attributes(ld, e), attributes);
        if (dn == "uid=carol," + people()) {
            // The name is given in upper case on purpose: attribute names are compared without
            // regard to case.
            char **mail = ldap_get_values(ld, e, "MAIL");
            ASSERT_NE(mail, nullptr);
            EXPECT_EQ(ldap_count_values(mail), 2);
            EXPECT_STREQ(mail[0], "carol@example.org");
            ldap_value_free(mail);
            struct berval **cn = ldap_get_values_len(ld, e, "cn");
            EXPECT_EQ(ldap_count_values_len(cn), 1);
            ldap_value_free_len(cn);
            // An attribute the entry lacks gives null just as a failure does, and this library
            // records LDAP_DECODING_ERROR for it.
            EXPECT_EQ(ldap_get_values(ld, e, "no-such-attribute"), nullptr);
            EXPECT_EQ(ldap_get_errno(ld), LDAP_DECODING_ERROR);
        }
        // Starting from a non-null value shows that the call itself stores null when the entry has
        // no controls. A variable that began as null could not tell.
        LDAPControl **controls = reinterpret_cast<LDAPControl **>(1);
        EXPECT_EQ(ldap_get_entry_controls_np(ld, e, &controls), LDAP_SUCCESS);
        EXPECT_EQ(controls, nullptr);
    }
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(ldap_count_values(nullptr), 0);
    EXPECT_EQ(ldap_count_values_len(nullptr), 0);
    ldap_value_free(nullptr);
    ldap_value_free_len(nullptr);

    int code = -1;
    char *matched = nullptr;
    char *error = nullptr;
    char **referrals = nullptr;
    LDAPControl **controls = nullptr;
    // The last argument is 0 because the chain is used again below and is freed by "owned" at the
    // end.
    EXPECT_EQ(ldap_parse_result(ld, res, &code, &matched, &error, &referrals, &controls, 0), 0);
    EXPECT_EQ(code, LDAP_SUCCESS);
    EXPECT_EQ(referrals, nullptr);
    EXPECT_EQ(controls, nullptr);
    ldap_memfree(matched);
    ldap_memfree(error);
    // The head of this chain is an entry, not a search reference, so its type is refused.
    EXPECT_EQ(ldap_parse_reference_np(ld, res, nullptr, nullptr, 0), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_entry_controls_np(ld, nullptr, &controls), LDAP_PARAM_ERROR);

    // A chain of entries alone has no result.
    LDAPMessage *entry = ldap_first_entry(ld, res);
    LDAPMessage *saved = entry->lm_chain;
    LDAPMessage *saved_tail = entry->lm_chain_tail;
    // Both links are cleared so that the entry stands as a chain of its own, without the result
    // message at the end. They are put back below, before anything else walks the chain, because
    // "owned" frees the remaining messages through them. The checks in between are EXPECT, so a
    // failure does not skip that step.
    entry->lm_chain = entry->lm_chain_tail = nullptr;
    EXPECT_EQ(ldap_parse_result(ld, entry, &code, nullptr, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ldap_result2error(ld, entry, 0), LDAP_PARAM_ERROR);
    entry->lm_chain = saved;
    entry->lm_chain_tail = saved_tail;
    // The result message itself holds no entry.
    LDAPMessage *last = res;
    while (last->lm_chain != nullptr)
        last = last->lm_chain;
    EXPECT_EQ(ldap_first_entry(ld, last), nullptr);
    EXPECT_EQ(ldap_count_entries(ld, last), 0);
}

// Entries far larger than the read buffer, met both alone and after small
// ones, read back whole: the DN, every attribute and every value byte.
TEST(SlapdParse, LargeEntriesReadBackWhole)
{
    Session admin(ldap_init(server().host_port().c_str(), 0));
    int version = LDAP_VERSION3;
    ldap_set_option(admin.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_simple_bind_s(admin.get(), server().root_dn().c_str(), server().root_password().c_str()),
              LDAP_SUCCESS);
    const std::string base = "ou=large," + server().suffix();
    // The LDAPMod values are null-terminated arrays, and without the LDAP_MOD_BVALUES flag they
    // are read as C strings. Values added this way therefore cannot hold a zero byte.
    char *unit_classes[] = {const_cast<char *>("organizationalUnit"), nullptr};
    char *unit_names[] = {const_cast<char *>("large"), nullptr};
    LDAPMod unit_class = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {unit_classes}};
    LDAPMod unit_name = {LDAP_MOD_ADD, const_cast<char *>("ou"), {unit_names}};
    LDAPMod *unit_mods[] = {&unit_class, &unit_name, nullptr};
    // The parent has to exist before the entries below it can be added.
    ASSERT_EQ(ldap_add_s(admin.get(), base.c_str(), unit_mods), LDAP_SUCCESS);

    struct Case {
        const char *cn;
        size_t size;
    };
    // The second size is 65336 bytes, which leaves 200 bytes under 64 KiB for the DN, the
    // attribute names and the encoding around the value. The third is 307200 bytes. Small entries
    // stand before and after the big ones, so a mistake in finding where a large message ends
    // would also damage its neighbour.
    const Case cases[] = {{"small", 10}, {"just-below", 64 * 1024 - 200}, {"large", 300 * 1024}, {"tiny", 1}};
    std::map<std::string, std::string> descriptions;
    for (const Case &c : cases) {
        std::string text(c.size, ' ');
        // The letters depend on both position and size: for size 10 the text starts "kr", from 10
        // % 26 and 17 % 26. As 7 and 26 have no common factor, all 26 letters pass before the
        // pattern repeats, so a lost or shifted piece shows up unless its length is a multiple of
        // 26.
        for (size_t i = 0; i < c.size; i++)
            text[i] = static_cast<char>('a' + (i * 7 + c.size) % 26);
        const std::string dn = std::string("cn=") + c.cn + "," + base;
        char *classes[] = {const_cast<char *>("organizationalRole"), nullptr};
        char *names[] = {const_cast<char *>(c.cn), nullptr};
        char *values[] = {text.data(), nullptr};
        LDAPMod oc = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {classes}};
        LDAPMod cn = {LDAP_MOD_ADD, const_cast<char *>("cn"), {names}};
        LDAPMod description = {LDAP_MOD_ADD, const_cast<char *>("description"), {values}};
        LDAPMod *mods[] = {&oc, &cn, &description, nullptr};
        ASSERT_EQ(ldap_add_s(admin.get(), dn.c_str(), mods), LDAP_SUCCESS) << dn;
        descriptions[dn] = text;
    }

    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(shared(), base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    Result owned(res);
    size_t seen = 0;
    for (LDAPMessage *e = ldap_first_entry(shared(), res); e != nullptr; e = ldap_next_entry(shared(), e)) {
        char *dn = ldap_get_dn(shared(), e);
        ASSERT_NE(dn, nullptr);
        // The lookup finds the text by the DN the server returns, since the order of the entries
        // is not fixed. The iterator points into the map and stays valid after dn is freed.
        auto expected = descriptions.find(dn);
        ASSERT_NE(expected, descriptions.end()) << dn;
        ldap_memfree(dn);
        // These are objectClass, cn and description. Operational attributes are sent only on
        // request, so they do not add to the count.
        EXPECT_EQ(core_test::entry_attributes(shared(), e).size(), 3u);
        struct berval **values = ldap_get_values_len(shared(), e, "description");
        ASSERT_EQ(ldap_count_values_len(values), 1);
        EXPECT_EQ(std::string(values[0]->bv_val, values[0]->bv_len), expected->second) << expected->first;
        ldap_value_free_len(values);
        seen++;
    }
    // The lookup in the loop catches an entry that was never added, and this count catches one
    // that is missing.
    EXPECT_EQ(seen, descriptions.size());
    // The entries go before their parent, because the server deletes only entries that have
    // nothing below them. They have to go at all because other tests count the entries under the
    // suffix.
    for (const auto &[dn, text] : descriptions)
        ldap_delete_s(admin.get(), dn.c_str());
    ldap_delete_s(admin.get(), base.c_str());
}

TEST(SlapdParse, ReferencesAndReferrals)
{
    Session ld = core_test::init_v3(server().host_port());
    // With chasing off, the library hands references to the caller instead of dealing with them
    // itself. LDAP_OPT_OFF is passed as the value, not as the address of a variable.
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
    // A subtree search meets the referral object as a search reference.
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), server().suffix().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                            &res),
              LDAP_SUCCESS);
    Result owned(res);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 11);
    ASSERT_EQ(ldap_count_references(ld.get(), res), 1);
    LDAPMessage *ref = ldap_first_reference(ld.get(), res);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ldap_next_reference(ld.get(), ref), nullptr);
    char **urls = nullptr;
    LDAPControl **controls = reinterpret_cast<LDAPControl **>(1);
    ASSERT_EQ(ldap_parse_reference_np(ld.get(), ref, &urls, &controls, 0), LDAP_SUCCESS);
    ASSERT_NE(urls, nullptr);
    EXPECT_EQ(ldap_count_values(urls), 1);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(urls[0]).rfind("ldap://other.invalid/", 0), 0u) << urls[0];
    EXPECT_EQ(controls, nullptr);
    ldap_value_free(urls);

    // A search based at the referral object gets a referral result.
    LDAPMessage *referral = nullptr;
    // As the base of a search, the referral object gives no reference message. The whole operation
    // ends with LDAP_REFERRAL, and the URLs are in the result message, from which
    // ldap_parse_result takes them.
    EXPECT_EQ(ldap_search_s(ld.get(), kReferralDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &referral),
              LDAP_REFERRAL);
    int code = -1;
    char **referrals = nullptr;
    EXPECT_EQ(ldap_parse_result(ld.get(), referral, &code, nullptr, nullptr, &referrals, nullptr, 1), 0);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(referrals, nullptr);
    // The server adds the scope to the URL it was given.
    EXPECT_EQ(std::string(referrals[0]).rfind(kReferralUrl, 0), 0u) << referrals[0];
    ldap_value_free(referrals);

    // With ManageDsaIT the referral object is an ordinary entry.
    LDAPControl manage = {const_cast<char *>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 1};
    LDAPControl *list[] = {&manage, nullptr};
    LDAPMessage *plain = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), kReferralDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, list, nullptr,
                                nullptr, 0, &plain),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld.get(), plain), 1);
    ldap_msgfree(plain);

    // With chasing on (and no chaser to follow it) the reference is dropped.
    Session chasing = core_test::init_v3(server().host_port());
    // The search is the same as the first one here, but on a session whose referral option was
    // left alone. The reference count falls from 1 to 0, while the 11 entries still arrive.
    LDAPMessage *dropped = nullptr;
    ASSERT_EQ(ldap_search_s(chasing.get(), server().suffix().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr,
                            0, &dropped),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_references(chasing.get(), dropped), 0);
    EXPECT_EQ(ldap_count_entries(chasing.get(), dropped), 11);
    ldap_msgfree(dropped);
}

// ---- Error functions ---------------------------------------------------------------

std::string capture_stderr(const std::function<void()> &action)
{
    // Points descriptor 2 at a temporary file while the action runs, then reads that file back.
    // Anything already buffered is flushed first, so that it goes to the real stderr and not into
    // the captured text. The redirection holds for the whole process, so output of other threads
    // would be caught too.
    std::fflush(stderr);
    char path[] = "/tmp/core-perror-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    action();
    // The action's output has to reach the file before descriptor 2 is switched back, or it would
    // appear on the real stderr.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Descriptor 2 was a duplicate of fd and shared its file offset, which the writes left at the
    // end. Without going back to the start the read would find nothing.
    lseek(fd, 0, SEEK_SET);
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

TEST(SlapdErrors, ErrorStateOfRealResults)
{
    Session ld = core_test::init_v3(server().host_port());
    LDAPMessage *res = nullptr;
    std::string missing = "uid=nobody," + people();
    EXPECT_EQ(ldap_search_s(ld.get(), missing.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_NO_SUCH_OBJECT);
    char *matched = nullptr;
    char *text = nullptr;
    EXPECT_EQ(ldap_get_error_info(ld.get(), &matched, &text), LDAP_NO_SUCH_OBJECT);
    // The missing user would sit directly below ou=people, so that is the deepest existing entry,
    // and ldap_perror prints it on a line of its own.
    EXPECT_STREQ(matched, people().c_str());
    ldap_memfree(matched);
    ldap_memfree(text);
    std::string printed = capture_stderr([&] { ldap_perror(ld.get(), "search"); });
    EXPECT_NE(printed.find("search: No such object\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("search: matched: " + people() + "\n"), std::string::npos) << printed;
    EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_NO_SUCH_OBJECT);

    EXPECT_EQ(ldap_simple_bind_s(ld.get(), ("uid=alice," + people()).c_str(), "wrong"), LDAP_INVALID_CREDENTIALS);
    printed = capture_stderr([&] { ldap_perror(ld.get(), "bind"); });
    EXPECT_EQ(printed.rfind("bind: Invalid credentials\n", 0), 0u) << printed;

    // 300 is not a known result code, so the output names the number. The additional text set with
    // it is not printed, which is why the expected output is a single line.
    EXPECT_EQ(ldap_set_error_info(ld.get(), 300, nullptr, "own text"), 0);
    printed = capture_stderr([&] { ldap_perror(ld.get(), "x"); });
    EXPECT_EQ(printed, "x: Not an LDAP errno 300\n");
    EXPECT_EQ(ldap_set_error_info(ld.get(), LDAP_NO_SUCH_OBJECT, "o=m", "own text"), 0);
    printed = capture_stderr([&] { ldap_perror(ld.get(), "y"); });
    EXPECT_EQ(printed, "y: No such object\ny: matched: o=m\ny: additional info: own text\n");
    // Passing null for the matched DN clears the "o=m" stored just before, and the null read back
    // confirms it.
    EXPECT_EQ(ldap_set_error_info(ld.get(), 32, nullptr, "text"), 0);
    EXPECT_EQ(ldap_get_error_info(ld.get(), &matched, &text), 32);
    EXPECT_EQ(matched, nullptr);
    EXPECT_STREQ(text, "text");
    ldap_memfree(text);
    // Without a session ldap_perror prints nothing, and the other error functions report the null
    // in their return value.
    EXPECT_EQ(capture_stderr([] { ldap_perror(nullptr, "x"); }), "");
    EXPECT_EQ(ldap_get_errno(nullptr), -1);
    EXPECT_EQ(ldap_get_ext_error(ld.get()), 0);
    EXPECT_EQ(ldap_set_error_info(nullptr, 1, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_result2error(ld.get(), nullptr, 0), LDAP_PARAM_ERROR);
}

// ---- A server that goes away ----------------------------------------------------------

TEST(SlapdFaults, ServerStoppedDuringASearchGives81)
{
    // This test kills its server, so it starts one of its own and leaves the shared one to the
    // other tests.
    SlapdServer own;
    own.start();
    Session ld = core_test::init_v3(own.host_port());
    // The bind makes the connection while the server still answers. Without it the search below
    // would have to connect first.
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    // Paused, the server cannot answer before it is killed, so the search is certain to be still
    // waiting when the connection breaks.
    own.pause();
    int msgid = ldap_search(ld.get(), own.suffix().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    own.kill();
    LDAPMessage *res = nullptr;
    struct timeval wait = {10, 0};
    // A return of 0 would mean that the 10 s ran out. The -1 shows that the library noticed the
    // closed connection and ended the wait itself.
    EXPECT_EQ(ldap_result(ld.get(), msgid, 1, &wait, &res), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SERVER_DOWN);
    // Later operations report the broken connection too.
    EXPECT_EQ(ldap_search_s(ld.get(), own.suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SERVER_DOWN);
    // ldap_unbind frees the handle, so release() first takes it from the Session, which would
    // otherwise free it a second time. The call returns 0 even though the connection is already
    // gone.
    EXPECT_EQ(ldap_unbind(ld.release()), 0);
}

} // namespace
