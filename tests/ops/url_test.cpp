// LDAP URLs: the parser (public and internal) as a table of cases, URL
// recognition, searches described by URLs against slapd with and without a
// host, and sessions created from a URL.
#include "ops_servers.h"
#include "ops_test_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ops_test;

namespace {

// Lets a unique_ptr own a parsed URL, so the description is released even when a fatal assertion
// returns from the test early. unique_ptr does not call its deleter for a null pointer, so the
// result of a failed parse can be wrapped too.
struct UrlDescFreer {
    void operator()(LDAPURLDesc *ludp) const { ldap_free_urldesc(ludp); }
};
using UrlDesc = std::unique_ptr<LDAPURLDesc, UrlDescFreer>;

// Building a std::string from a null pointer is undefined, so null becomes the marker "(null)",
// which the table also uses for members expected to be null.
std::string text(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// Copies a null-terminated array. A null array and an array without elements both give an empty
// vector, so a caller that cares about the difference has to test the pointer itself.
std::vector<std::string> list(char **l)
{
    std::vector<std::string> out;
    for (int i = 0; l != nullptr && l[i] != nullptr; i++)
        out.push_back(l[i]);
    return out;
}

// Strings are compared through text(), so "(null)" here means a null pointer, not an empty string.
// Empty attrs means that lud_attrs itself must be null.
struct Expected {
    std::string scheme;
    std::string host;
    int port;
    std::string dn;
    std::vector<std::string> attrs;
    int scope;
    std::string filter;
};

struct ParseCase {
    const char *name;
    const char *url;
    int rc;            // of ldap_url_parse
    Expected parsed;   // after ldap_url_parse (when rc is 0)
    int internal_port; // of ldap_url_parse_internal
    // Stays -1 when the scope is missing or empty, which keeps that apart from an explicit base,
    // which is 0.
    int internal_scope;
    const char *internal_filter;
};

const ParseCase parse_cases[] = {
    {"everything", "ldap://host:389/o=x?cn,mail?sub?(cn=a)", 0,
     {"ldap", "host", 389, "o=x", {"cn", "mail"}, 2, "(cn=a)"}, 389, 2, "(cn=a)"},
    {"nothing but the scheme", "ldap:///", 0, {"ldap", "(null)", 389, "(null)", {}, 0, "(objectClass=*)"}, -1, -1,
     nullptr},
    {"no slash", "ldap://h", 0, {"ldap", "h", 389, "(null)", {}, 0, "(objectClass=*)"}, -1, -1, nullptr},
    {"ldaps default port", "ldaps://h", 0, {"ldaps", "h", 636, "(null)", {}, 0, "(objectClass=*)"}, -2, -1, nullptr},
    {"scheme in any case", "LDAP://H1:1389", 0, {"LDAP", "H1", 1389, "(null)", {}, 0, "(objectClass=*)"}, 1389, -1,
     nullptr},
    {"ldaps in any case", "LdApS://h:1636/o=x", 0, {"LdApS", "h", 1636, "o=x", {}, 0, "(objectClass=*)"}, 1636, -1,
     nullptr},
    {"enclosed", "<URL:ldap://h/o=x>", 0, {"ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"}, -1, -1, nullptr},
    {"enclosed, url: in lower case", "<url:ldap://h/o=x>", 0, {"ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"}, -1,
     -1, nullptr},
    {"URL: without brackets", "URL:ldap://h/o=x", 0, {"ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"}, -1, -1,
     nullptr},
    {"a '>' kept without '<'", "ldap://h/o=x>", 0, {"ldap", "h", 389, "o=x>", {}, 0, "(objectClass=*)"}, -1, -1,
     nullptr},
    {"IPv6 literal with port", "ldap://[::1]:1389/o=x", 0, {"ldap", "::1", 1389, "o=x", {}, 0, "(objectClass=*)"},
     1389, -1, nullptr},
    {"IPv6 literal without port", "ldaps://[fe80::1]/o=x", 0,
     {"ldaps", "fe80::1", 636, "o=x", {}, 0, "(objectClass=*)"}, -2, -1, nullptr},
    {"empty port", "ldap://h:/o=x", 0, {"ldap", "h", 0, "o=x", {}, 0, "(objectClass=*)"}, 0, -1, nullptr},
    {"port only", "ldap://:1389/", 0, {"ldap", "(null)", 1389, "(null)", {}, 0, "(objectClass=*)"}, 1389, -1, nullptr},
    {"scope one", "ldap://h/o=x??one", 0, {"ldap", "h", 389, "o=x", {}, 1, "(objectClass=*)"}, -1, 1, nullptr},
    {"scope base in capitals", "ldap://h/o=x??BASE", 0, {"ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"}, -1, 0,
     nullptr},
    {"empty scope", "ldap://h/o=x??" "?(a=b)", 0, {"ldap", "h", 389, "o=x", {}, 0, "(a=b)"}, -1, -1, "(a=b)"},
    {"a further '?' belongs to the filter", "ldap://h/o=x??sub?(a=b)?ext", 0,
     {"ldap", "h", 389, "o=x", {}, 2, "(a=b)?ext"}, -1, 2, "(a=b)?ext"},
    {"empty attribute pieces", "ldap://h/o=x?cn,,sn", 0, {"ldap", "h", 389, "o=x", {"cn", "", "sn"}, 0,
                                                          "(objectClass=*)"}, -1, -1, nullptr},
    {"percent-decoding", "ldap://h%2dx/o=a%20b,c=%4a%4A?c%6e?sub?(cn=a%2ab)", 0,
     {"ldap", "h-x", 389, "o=a b,c=JJ", {"cn"}, 2, "(cn=a*b)"}, -1, 2, "(cn=a*b)"},
    {"a cut-off escape ends the text", "ldap://h/o=x%2", 0, {"ldap", "h", 389, "o=x", {}, 0, "(objectClass=*)"}, -1,
     -1, nullptr},
    {"not ldap", "http://h/o=x", LDAP_URL_ERR_NOTLDAP, {}, 0, 0, nullptr},
    {"no slashes", "ldap:h", LDAP_URL_ERR_NOTLDAP, {}, 0, 0, nullptr},
    {"empty text", "", LDAP_URL_ERR_NOTLDAP, {}, 0, 0, nullptr},
    {"prefix only", "<URL:", LDAP_URL_ERR_NOTLDAP, {}, 0, 0, nullptr},
    {"bad scope", "ldap://h/?cn?bogus", LDAP_URL_ERR_BADSCOPE, {}, 0, 0, nullptr},
    {"port not numeric", "ldap://h:abc", LDAP_INVALID_SYNTAX, {}, 0, 0, nullptr},
    {"IPv6 port not numeric", "ldap://[::1]:x1/", LDAP_INVALID_SYNTAX, {}, 0, 0, nullptr},
    {"port too large", "ldap://h:99999999999999999999/", LDAP_INVALID_SYNTAX, {}, 0, 0, nullptr},
};

// Runs each URL through both parsers, which must agree on the return code. On failure both must
// also leave a null output pointer.
TEST(Url, ParseCases)
{
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null dummy, so a null pointer after a failed parse shows that the parser
        // wrote it.
        LDAPURLDesc *raw = reinterpret_cast<LDAPURLDesc *>(1);
        int rc = ldap_url_parse(c.url, &raw);
        // Takes ownership before the assertion on rc, so a description returned along with an
        // unexpected code is still freed.
        UrlDesc desc(raw);
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(raw, nullptr);
            LDAPURLDesc *internal = nullptr;
            EXPECT_EQ(ldap_url_parse_internal(c.url, &internal), c.rc);
            EXPECT_EQ(internal, nullptr);
            continue;
        }
        EXPECT_EQ(text(desc->lud_scheme), c.parsed.scheme);
        EXPECT_EQ(text(desc->lud_host), c.parsed.host);
        EXPECT_EQ(desc->lud_port, c.parsed.port);
        EXPECT_EQ(text(desc->lud_dn), c.parsed.dn);
        EXPECT_EQ(list(desc->lud_attrs), c.parsed.attrs);
        // list() hides the difference between a null array and an empty one; this line requires
        // null when the URL names no attributes.
        EXPECT_EQ(desc->lud_attrs == nullptr, c.parsed.attrs.empty());
        EXPECT_EQ(desc->lud_scope, c.parsed.scope);
        EXPECT_EQ(text(desc->lud_filter), c.parsed.filter);
        EXPECT_EQ(desc->lud_string, nullptr);

        LDAPURLDesc *internal = nullptr;
        ASSERT_EQ(ldap_url_parse_internal(c.url, &internal), 0);
        UrlDesc owner(internal);
        EXPECT_EQ(internal->lud_port, c.internal_port);
        EXPECT_EQ(internal->lud_scope, c.internal_scope);
        EXPECT_EQ(text(internal->lud_filter), text(c.internal_filter));
    }
    // A null URL is refused with a parameter error even though the output pointer is null too, and
    // freeing a null description must be allowed.
    EXPECT_EQ(ldap_url_parse(nullptr, nullptr), LDAP_PARAM_ERROR);
    ldap_free_urldesc(nullptr);
}

TEST(Url, Recognition)
{
    struct Case {
        const char *url;
        int expected;
    } cases[] = {
        {"ldap://h", 1},   {"ldaps://h", 1},      {"LDAP:///", 1}, {"<ldap://h>", 1},      {"URL:ldaps://h", 1},
        {"<URL:ldap://", 1}, {"ldap:/h", 0},       {"ldapx://h", 0}, {" ldap://h", 0},      {"http://h", 0},
        {"", 0},           {"<", 0},              {"URL:", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ldap_is_ldap_url(c.url), c.expected) << c.url;
    EXPECT_EQ(ldap_is_ldap_url(nullptr), 0);
}

TEST(Url, SearchesWithAndWithoutHost)
{
    // The session is bound to the test server, which gives the URL without a host a server to go
    // to. Both URLs must then find the same entries.
    Session ld = open_v3(server().host_port());
    const std::string with_host = server().url() + "/ou=people,o=example?uid,mail?one?(title=Engineer)";
    const std::string without_host = "ldap:///ou=people,o=example?uid?one?(title=Engineer)";
    for (const std::string &url : {with_host, without_host}) {
        SCOPED_TRACE(url);
        LDAPMessage *raw = nullptr;
        ASSERT_EQ(ldap_url_search_s(ld.get(), url.c_str(), 0, &raw), LDAP_SUCCESS);
        Result res(raw);
        std::vector<std::string> dns = entry_dns(ld.get(), res.get());
        // A server may return entries in any order, so the names are sorted before the comparison;
        // the expected list must be kept in sorted order as well.
        std::sort(dns.begin(), dns.end());
        EXPECT_EQ(dns, (std::vector<std::string>{kAlice, "uid=carol,ou=people,o=example",
                                                 "uid=jose,ou=people,o=example"}));
        LDAPMessage *e = ldap_first_entry(ld.get(), res.get());
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(values_of(ld.get(), e, "cn").empty()); // only the URL's attributes
        EXPECT_FALSE(values_of(ld.get(), e, "uid").empty());
    }

    // The asynchronous form, the time-out form, and attributes only.
    int id = ldap_url_search(ld.get(), (server().url() + "/" + kAlice).c_str(), 1);
    // A message id on success, -1 on failure. The URL has no scope, so the base default applies
    // and just the one entry is matched.
    ASSERT_GT(id, 0);
    LDAPMessage *raw = nullptr;
    // Asking for all messages returns the entry and the final result as one chain, and the type
    // reported is that of the final result. The null time-out waits without limit.
    ASSERT_EQ(ldap_result(ld.get(), id, 1, nullptr, &raw), LDAP_RES_SEARCH_RESULT);
    Result one(raw);
    ASSERT_EQ(ldap_count_entries(ld.get(), one.get()), 1);
    struct berval **values = ldap_get_values_len(ld.get(), ldap_first_entry(ld.get(), one.get()), "uid");
    EXPECT_EQ(ldap_count_values_len(values), 0);
    ldap_value_free_len(values);
    struct timeval limit = {10, 0};
    raw = nullptr;
    // The empty part between the two question marks is the attribute list, so "base" is read as
    // the scope.
    EXPECT_EQ(ldap_url_search_st(ld.get(), (server().url() + "/o=example??base").c_str(), 0, &limit, &raw),
              LDAP_SUCCESS);
    Result two(raw);
    EXPECT_EQ(ldap_count_entries(ld.get(), two.get()), 1);

    // Failures.
    EXPECT_EQ(ldap_url_search(ld.get(), "http://x", 0), -1);
    // The call itself returns only -1; the reason has to be read from the session. With a null
    // session, below, there is nowhere to read it from, so only -1 is checked.
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_search(ld.get(), nullptr, 0), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_search(nullptr, with_host.c_str(), 0), -1);
    EXPECT_EQ(ldap_url_search_s(ld.get(), nullptr, 0, &raw), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_search_s(ld.get(), with_host.c_str(), 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_search_st(nullptr, with_host.c_str(), 0, &limit, &raw), LDAP_PARAM_ERROR);
    // Until here raw may still point to the chain owned by two. Clearing it means the free at the
    // end can only release what the next call returns.
    raw = nullptr;
    EXPECT_EQ(ldap_url_search_s(ld.get(), (server().url() + "/ou=nowhere,o=example").c_str(), 0, &raw),
              LDAP_NO_SUCH_OBJECT);
    // A search that fails on the server can still hand back a result message, which the caller has
    // to free.
    ldap_msgfree(raw);
}

// ldap_init accepts a URL in place of a host name. A port in the URL overrides the port argument:
// the last case passes 1 and must still end up with the server's port.
TEST(Url, SessionFromUrl)
{
    const std::string port = std::to_string(server().port());
    struct Case {
        std::string host;
        int port;
    } cases[] = {
        {"ldap://127.0.0.1:" + port, 0},
        {"LDAP://127.0.0.1:" + port + "/o=example", 0},
        {"<URL:ldap://127.0.0.1:" + port + "/>", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // ldap_init does not connect yet, so the protocol version can be set before the first
        // operation. The lookup of o=example then shows that the address taken from the URL works.
        Session ld(ldap_init(c.host.c_str(), c.port));
        ASSERT_NE(ld, nullptr);
        int version = LDAP_VERSION3;
        ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
        EXPECT_EQ(ld->ld_defport, server().port());
        EXPECT_TRUE(entry_exists(ld.get(), "o=example"));
    }
    // The port that makes ldap_url_parse return LDAP_INVALID_SYNTAX yields no session at all here.
    EXPECT_EQ(ldap_init("ldap://h:abc", 0), nullptr);
}

} // namespace
