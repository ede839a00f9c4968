// Controls: paged results, server-side sorting and proxied authorisation
// against slapd, the password-policy response control from slapd's ppolicy
// overlay, and the controls slapd does not have, checked byte for byte
// (builders) and against hand-built controls (parsers).
#include "ops_servers.h"
#include "ops_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace ops_test;

namespace {

// Deleter for values the library hands out: they must go back through ber_bvfree, not delete, and
// unique_ptr skips the call when the pointer is null.
struct BervalFreer {
    void operator()(struct berval *bv) const { ber_bvfree(bv); }
};
using Berval = std::unique_ptr<struct berval, BervalFreer>;

// The unique_ptr below holds an LDAPsortkey **, so a single call frees the null-terminated array
// together with the keys it points to.
struct KeysFreer {
    void operator()(LDAPsortkey **keys) const { ldap_free_sort_keylist(keys); }
};
using Keys = std::unique_ptr<LDAPsortkey *, KeysFreer>;

// Turns spaced hex such as "02 01 07" into the three raw bytes 02 01 07. Spaces are dropped first,
// then the digits are read in pairs. The result may hold zero bytes, so use its size and do not
// treat it as a C string. A pair that does not start with a hex digit makes std::stoi throw.
std::string bytes(const std::string &hex_text)
{
    std::string out;
    std::string digits;
    for (char c : hex_text)
        if (c != ' ')
            digits += c;
    // The bound i + 1 keeps substr on whole pairs; an odd last digit would be left out silently.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Builds a non-critical control for the parser tests. With with_value false the library gets
// length 0 and a null pointer, which means no value at all; an empty string with with_value true
// still passes a non-null pointer, so the two cases stay distinct.
Control make_control(const char *oid, const std::string &value, bool with_value = true)
{
    LDAPControl *ctrl = nullptr;
    ldap_build_control(&ctrl, oid, with_value ? value.size() : 0, with_value ? value.data() : nullptr, 0);
    return Control(ctrl);
}

// The response controls of a result chain.
Controls response_controls(LDAP *ld, LDAPMessage *res)
{
    // The last argument of ldap_parse_result is 0, so the message is not freed here and stays with
    // the caller's Result. The returned Controls owns the list. The check is an EXPECT because a
    // gtest ASSERT cannot be used in a function that returns a value.
    LDAPControl **ctrls = nullptr;
    int code = -1;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &ctrls, 0), LDAP_SUCCESS);
    return Controls(ctrls);
}

// ---- Paged results against slapd -------------------------------------------------

TEST(PagedResults, ThousandEntriesInPagesOfHundred)
{
    Session ld = open_v3(server().host_port());
    std::set<std::string> seen;
    struct berval *cookie = nullptr;
    int pages = 0;
    // Ten pages are expected; the cap of 20 only stops the loop if the server keeps sending a
    // non-empty cookie.
    for (; pages < 20; pages++) {
        LDAPControl *page = nullptr;
        // The first round passes a null cookie to start the paged search; later rounds pass back
        // the cookie from the previous response so that slapd continues where it stopped.
        ASSERT_EQ(ldap_create_page_control(ld.get(), 100, cookie, 'T', &page), LDAP_SUCCESS);
        Control page_owner(page);
        EXPECT_EQ(page->ldctl_iscritical, 1);
        // The cookie is already encoded in the new control, so it can go. Setting it to null keeps
        // the ber_bvfree after the loop from freeing the same cookie twice.
        ber_bvfree(cookie);
        cookie = nullptr;
        LDAPControl *sctrls[] = {page, nullptr};
        LDAPMessage *raw = nullptr;
        ASSERT_EQ(ldap_search_ext_s(ld.get(), kManyBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, sctrls,
                                    nullptr, nullptr, 0, &raw),
                  LDAP_SUCCESS);
        Result res(raw);
        EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 100);
        // DNs go into a set, so an entry delivered on two pages counts once and the final size
        // check would come out short.
        for (const std::string &dn : entry_dns(ld.get(), res.get()))
            seen.insert(dn);
        Controls ctrls = response_controls(ld.get(), res.get());
        unsigned long estimate = 99;
        ASSERT_EQ(ldap_parse_page_control(ld.get(), ctrls.get(), &estimate, &cookie), LDAP_SUCCESS);
        // An empty cookie marks the last page. The break skips the increment in the loop header,
        // so the page is counted by hand: on the tenth page the counter is 9 and becomes 10 here.
        if (cookie == nullptr || cookie->bv_len == 0) {
            pages++;
            break;
        }
    }
    // After a normal end this is the empty cookie of the last page, which still has to be freed;
    // null is allowed too.
    ber_bvfree(cookie);
    EXPECT_EQ(pages, 10);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kManyCount));
    EXPECT_EQ(seen.count("uid=user0000,ou=many,o=example"), 1u);
    EXPECT_EQ(seen.count("uid=user0999,ou=many,o=example"), 1u);
}

// Checks the page control on its own: the builder against expected bytes, then the parser against
// both built and handmade values. The session only supplies a handle here; no search is made with
// these controls.
TEST(PagedResults, BuilderAndParserEdges)
{
    Session ld = open_v3(server().host_port());
    // The value is a sequence of page size and cookie. 200 is c8 in hex, whose top bit would read
    // as a minus sign, so it needs a leading zero byte: 02 02 00 c8. 65536 takes three bytes, 01
    // 00 00; with the two-byte cookie the content is 5 + 4 = 9 bytes.
    struct Case {
        unsigned long size;
        std::string cookie;
        const char *hex;
    } cases[] = {
        {100, "", "30 05 02 01 64 04 00"},
        {200, "", "30 06 02 02 00 c8 04 00"},
        {0, "", "30 05 02 01 00 04 00"},
        {65536, "ab", "30 09 02 03 01 00 00 04 02 61 62"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // bv_val is a non-const pointer, hence the cast. The length is stored separately, so the
        // cookie needs no terminator.
        struct berval cookie = {c.cookie.size(), const_cast<char *>(c.cookie.data())};
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_page_control(ld.get(), c.size, &cookie, 'F', &ctrl), LDAP_SUCCESS);
        Control owner(ctrl);
        EXPECT_STREQ(ctrl->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS);
        EXPECT_EQ(ctrl->ldctl_iscritical, 0);
        EXPECT_EQ(hex(ctrl->ldctl_value), c.hex);
    }
    // A cookie of 200 bytes takes the two-byte length form.
    std::string big(200, 'c');
    struct berval cookie = {big.size(), big.data()};
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_page_control(ld.get(), 5, &cookie, 'T', &ctrl), LDAP_SUCCESS);
    Control owner(ctrl);
    // The content is 3 bytes for the size, 4 for the cookie header and 200 for the cookie, 207 or
    // cf in total. The outer header adds 4, giving 211. The first 11 bytes are the two headers and
    // the size.
    EXPECT_EQ(hex(ctrl->ldctl_value.bv_val, 11), "30 82 00 cf 02 01 05 04 82 00 c8");
    EXPECT_EQ(ctrl->ldctl_value.bv_len, 211u);
    LDAPControl *list[] = {ctrl, nullptr};
    unsigned long count = 0;
    struct berval *back = nullptr;
    ASSERT_EQ(ldap_parse_page_control(ld.get(), list, &count, &back), LDAP_SUCCESS);
    EXPECT_EQ(count, 5u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->bv_val, back->bv_len), big);
    // The parser puts a zero byte behind the cookie that bv_len does not count.
    EXPECT_EQ(back->bv_val[back->bv_len], '\0');
    ber_bvfree(back);

    // owner keeps its own copy of the pointer, so reusing ctrl for the refused calls does not
    // affect the control freed at the end.
    EXPECT_EQ(ldap_create_page_control(nullptr, 5, nullptr, 'T', &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_page_control(ld.get(), 5, nullptr, 'T', nullptr), LDAP_PARAM_ERROR);

    // In this table 84 is the code expected for a value that cannot be decoded. A null cookie
    // means the value had none, while "" means one was there with length zero. In "truncated" the
    // cookie claims five bytes and has one; in "length past the value" the sequence claims 127 and
    // three follow.
    struct ParseCase {
        const char *name;
        std::string value;
        int rc;
        unsigned long count;
        const char *cookie;
    } parse_cases[] = {
        {"count only", bytes("30 03 02 01 07"), 0, 7, nullptr},
        {"count and cookie", bytes("30 07 02 01 07 04 02 78 79"), 0, 7, "xy"},
        {"empty cookie", bytes("30 05 02 01 07 04 00"), 0, 7, ""},
        {"long form lengths", bytes("30 81 08 02 81 01 07 04 81 01 7a"), 0, 7, "z"},
        {"not a sequence", bytes("31 03 02 01 07"), 84, 0, nullptr},
        {"empty sequence", bytes("30 00"), 84, 0, nullptr},
        {"count not an integer", bytes("30 03 04 01 07"), 84, 0, nullptr},
        {"empty count", bytes("30 02 02 00"), 84, 0, nullptr},
        {"cookie not an octet string", bytes("30 06 02 01 07 02 01 01"), 84, 0, nullptr},
        {"truncated", bytes("30 07 02 01 07 04 05 78"), 84, 0, nullptr},
        {"length past the value", bytes("30 7f 02 01 07"), 84, 0, nullptr},
    };
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.name);
        Control response = make_control(LDAP_CONTROL_PAGEDRESULTS, c.value);
        LDAPControl *responses[] = {response.get(), nullptr};
        // Both outputs are reset for each case: 99 shows up if the parser never writes the count,
        // and a null back makes the ber_bvfree at the end of the loop harmless when parsing fails.
        count = 99;
        back = nullptr;
        EXPECT_EQ(ldap_parse_page_control(ld.get(), responses, &count, &back), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(count, c.count);
            // "(none)" stands for a null cookie on both sides, so a missing cookie and an empty
            // one do not compare equal.
            EXPECT_EQ(back != nullptr ? std::string(back->bv_val, back->bv_len) : "(none)",
                      c.cookie != nullptr ? c.cookie : "(none)");
        }
        ber_bvfree(back);
    }
    // A list without the paged-results control and a missing list are different errors: not found
    // for the first, a parameter error for the second.
    Control other = make_control("1.2.3", "");
    LDAPControl *others[] = {other.get(), nullptr};
    EXPECT_EQ(ldap_parse_page_control(ld.get(), others, &count, &back), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_page_control(ld.get(), nullptr, &count, &back), LDAP_PARAM_ERROR);
}

// ---- Server-side sorting ------------------------------------------------------------

TEST(Sort, KeyLists)
{
    // Keys are separated by spaces, a leading minus asks for reverse order and a colon introduces
    // the ordering rule. Extra spaces are skipped. Refused are a text with no key, a minus without
    // an attribute, a colon without a rule and a rule without an attribute.
    struct Case {
        const char *text;
        int rc;
        std::vector<std::string> keys; // "[-]attribute[:rule]" as parsed back
    } cases[] = {
        {"-cn sn:caseIgnoreOrderingMatch", 0, {"-cn", "sn:caseIgnoreOrderingMatch"}},
        {"cn", 0, {"cn"}},
        {"  uid   -sn:2.5.13.3  ", 0, {"uid", "-sn:2.5.13.3"}},
        {"", LDAP_PARAM_ERROR, {}},
        {"   ", LDAP_PARAM_ERROR, {}},
        {"-", LDAP_PARAM_ERROR, {}},
        {"cn:", LDAP_PARAM_ERROR, {}},
        {":rule", LDAP_PARAM_ERROR, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LDAPsortkey **raw = nullptr;
        ASSERT_EQ(ldap_create_sort_keylist(&raw, c.text), c.rc);
        Keys keys(raw);
        std::vector<std::string> back;
        // Each key is turned back into its text form for comparison. For a refused text the
        // expected list is empty, so raw must hold no keys after the error.
        for (int i = 0; raw != nullptr && raw[i] != nullptr; i++)
            back.push_back(std::string(raw[i]->reverseOrder ? "-" : "") + raw[i]->attributeType +
                           (raw[i]->orderingRule != nullptr ? std::string(":") + raw[i]->orderingRule : ""));
        EXPECT_EQ(back, c.keys);
    }
    LDAPsortkey **raw = nullptr;
    EXPECT_EQ(ldap_create_sort_keylist(&raw, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_keylist(nullptr, "cn"), LDAP_PARAM_ERROR);
    // Freeing a null list has to be accepted without a crash.
    ldap_free_sort_keylist(nullptr);
}

TEST(Sort, RequestEncoding)
{
    Session ld = open_v3(server().host_port());
    LDAPsortkey **raw = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&raw, "-cn sn:caseIgnoreOrderingMatch"), 0);
    Keys keys(raw);
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld.get(), raw, 'T', &ctrl), LDAP_SUCCESS);
    Control owner(ctrl);
    EXPECT_STREQ(ctrl->ldctl_oid, LDAP_CONTROL_SORTREQUEST);
    EXPECT_EQ(ctrl->ldctl_iscritical, 1);
    // The outer length 28 is 40 bytes: 9 for the first key and 31 for the second. Tag 81 carries
    // the reverse flag and appears only for cn; tag 80 carries the rule, 17 in hex being its 23
    // characters. For sn the flag is left out, not sent as false.
    EXPECT_EQ(hex(ctrl->ldctl_value),
              "30 28 30 07 04 02 63 6e 81 01 ff 30 1d 04 02 73 6e 80 17 " + hex("caseIgnoreOrderingMatch", 23));
    EXPECT_EQ(ldap_create_sort_control(ld.get(), nullptr, 'T', &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_control(nullptr, raw, 'T', &ctrl), LDAP_PARAM_ERROR);
}

TEST(Sort, SlapdSortsAndAnswers)
{
    Session ld = open_v3(server().host_port());
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse);
        LDAPsortkey **raw = nullptr;
        // The key names its ordering rule explicitly. It ignores case, which is why the expected
        // order below is worked out with strcasecmp.
        ASSERT_EQ(ldap_create_sort_keylist(&raw, reverse ? "-sn:2.5.13.3" : "sn:2.5.13.3"), 0);
        Keys keys(raw);
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_sort_control(ld.get(), raw, 'T', &ctrl), LDAP_SUCCESS);
        Control owner(ctrl);
        LDAPControl *sctrls[] = {ctrl, nullptr};
        LDAPMessage *res_raw = nullptr;
        char *attrs[] = {const_cast<char *>("sn"), nullptr};
        ASSERT_EQ(ldap_search_ext_s(ld.get(), "ou=people,o=example", LDAP_SCOPE_ONELEVEL, "(objectClass=*)", attrs, 0,
                                    sctrls, nullptr, nullptr, 0, &res_raw),
                  LDAP_SUCCESS);
        Result res(res_raw);
        std::vector<std::string> surnames;
        for (LDAPMessage *e = ldap_first_entry(ld.get(), res.get()); e != nullptr; e = ldap_next_entry(ld.get(), e))
            surnames.push_back(values_of(ld.get(), e, "sn").at(0));
        ASSERT_EQ(surnames.size(), 6u);
        // The expected order is built from the names that came back, so this comparison checks
        // only the order. The count of six and the check of the first name guard the content.
        std::vector<std::string> expected = surnames;
        std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        });
        if (reverse)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(surnames, expected);
        EXPECT_EQ(surnames.front(), reverse ? "Special" : "Archer");

        Controls response = response_controls(ld.get(), res.get());
        unsigned long result = 99;
        // A dummy non-null pointer, never followed: the later check for null passes only if the
        // parser really overwrites it.
        char *attribute = reinterpret_cast<char *>(1);
        ASSERT_EQ(ldap_parse_sort_control(ld.get(), response.get(), &result, &attribute), LDAP_SUCCESS);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(attribute, nullptr);
    }

    // An attribute without an ordering rule: slapd refuses the search.
    LDAPsortkey **raw = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&raw, "description"), 0);
    Keys keys(raw);
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld.get(), raw, 'T', &ctrl), LDAP_SUCCESS);
    Control owner(ctrl);
    LDAPControl *sctrls[] = {ctrl, nullptr};
    LDAPMessage *res_raw = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld.get(), "ou=people,o=example", LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0,
                                sctrls, nullptr, nullptr, 0, &res_raw),
              LDAP_INAPPROPRIATE_MATCHING);
    // A search that fails can still hand back a result message, and the caller has to free it.
    ldap_msgfree(res_raw);
}

TEST(Sort, ResponseParser)
{
    Session ld = open_v3(server().host_port());
    // The result code is accepted as an enumerated value (0a) or an integer (02), and the
    // attribute under tag 80 or as an octet string (04). 12 in hex is 18. Other tags, an empty
    // result and lengths beyond the data must give 84.
    struct Case {
        const char *name;
        std::string value;
        int rc;
        unsigned long result;
        const char *attribute;
    } cases[] = {
        {"success", bytes("30 03 0a 01 00"), 0, 0, nullptr},
        {"integer result", bytes("30 03 02 01 12"), 0, 18, nullptr},
        {"attribute as [0]", bytes("30 07 0a 01 12 80 02 73 6e"), 0, 18, "sn"},
        {"attribute as octet string", bytes("30 07 0a 01 12 04 02 63 6e"), 0, 18, "cn"},
        {"not a sequence", bytes("04 03 0a 01 00"), 84, 0, nullptr},
        {"empty", bytes("30 00"), 84, 0, nullptr},
        {"result missing its length", bytes("30 02 0a 00"), 84, 0, nullptr},
        {"result of another type", bytes("30 03 01 01 00"), 84, 0, nullptr},
        {"attribute of another type", bytes("30 07 0a 01 12 30 02 73 6e"), 84, 0, nullptr},
        {"truncated", bytes("30 07 0a 01 12 80 05 73"), 84, 0, nullptr},
        {"no value", std::string(), 84, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the "no value" case has an empty string, and for it the control is built without a
        // value, not with an empty one.
        Control response = make_control(LDAP_CONTROL_SORTRESPONSE, c.value, !c.value.empty());
        LDAPControl *list[] = {response.get(), nullptr};
        unsigned long result = 99;
        char *attribute = nullptr;
        EXPECT_EQ(ldap_parse_sort_control(ld.get(), list, &result, &attribute), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(attribute != nullptr ? std::string(attribute) : "(none)",
                      c.attribute != nullptr ? c.attribute : "(none)");
        }
        // The attribute is a heap string owned by the caller. It starts as null in each round, so
        // this is harmless when the parser set nothing.
        std::free(attribute);
    }
    unsigned long result;
    char *attribute;
    Control other = make_control("1.2.3", "");
    LDAPControl *others[] = {other.get(), nullptr};
    EXPECT_EQ(ldap_parse_sort_control(ld.get(), others, &result, &attribute), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_sort_control(ld.get(), others, nullptr, &attribute), LDAP_PARAM_ERROR);
}

// ---- Proxied authorisation -------------------------------------------------------

TEST(ProxiedAuthorization, OperationRunsAsTheProxiedIdentity)
{
    // Gives bob the right to act for alice. Replace sets this one value whether or not the entry
    // already has some, so the step can be repeated on the same server. It has to come before the
    // proxied operations below.
    server().modify_ldif(std::string("dn: ") + kBob + "\nchangetype: modify\nreplace: authzTo\nauthzTo: dn:" +
                         kAlice + "\n");
    Session bob = bound(server().host_port(), kBob, server().user_password());
    ASSERT_NE(bob, nullptr);
    char *value = nullptr;
    ASSERT_EQ(ldap_proxyauth_dn_value(&value, kAlice), LDAP_SUCCESS);
    // The helper puts "dn:" in front of a plain DN, since the control carries an authorisation
    // identity and not a bare DN.
    EXPECT_EQ(std::string(value), std::string("dn:") + kAlice);
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_proxyauth_control(bob.get(), value, 'T', &ctrl), LDAP_SUCCESS);
    // The control is used after this point, so the builder must have made its own copy of the
    // text.
    std::free(value);
    Control owner(ctrl);
    EXPECT_EQ(ctrl->ldctl_iscritical, 1);
    LDAPControl *sctrls[] = {ctrl, nullptr};

    // Who am I, as bob and as bob acting for alice.
    char *oid = nullptr;
    struct berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(bob.get(), "1.3.6.1.4.1.4203.1.11.3", nullptr, sctrls, nullptr, &oid, &data),
              LDAP_SUCCESS);
    Berval identity(data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bv_val, data->bv_len), std::string("dn:") + kAlice);

    // Only alice may write her own entry: as bob the change is refused,
    // as alice through bob it is made.
    Mods mods;
    mods.add(LDAP_MOD_REPLACE, "description", {"changed through bob"});
    // The same change is sent twice and only the control differs, so the refusal and the success
    // can be put down to the identity alone. The read afterwards shows that the second attempt was
    // really stored.
    EXPECT_EQ(ldap_modify_ext_s(bob.get(), kAlice, mods.get(), nullptr, nullptr), LDAP_INSUFFICIENT_ACCESS);
    EXPECT_EQ(ldap_modify_ext_s(bob.get(), kAlice, mods.get(), sctrls, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(read_values(bob.get(), kAlice, "description"), std::vector<std::string>{"changed through bob"});

    // Not allowed for carol (no authzTo of bob names her).
    ASSERT_EQ(ldap_create_proxyauth_control(bob.get(), "dn:uid=carol,ou=people,o=example", 'T', &ctrl),
              LDAP_SUCCESS);
    Control carol(ctrl);
    LDAPControl *carol_ctrls[] = {ctrl, nullptr};
    EXPECT_EQ(ldap_modify_ext_s(bob.get(), "uid=carol,ou=people,o=example", mods.get(), carol_ctrls, nullptr),
              123); // proxied authorisation denied (RFC 4370)
}

TEST(ProxiedAuthorization, Builders)
{
    Session ld = open_v3(server().host_port());
    LDAPControl *ctrl = nullptr;
    // Criticality is passed as the character 'T' or 'F'; a plain 0 is a parameter error.
    EXPECT_EQ(ldap_create_proxyauth_control(ld.get(), "dn:cn=x", 0, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_proxyauth_control(ld.get(), nullptr, 'T', &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_proxyauth_control(nullptr, "dn:cn=x", 'T', &ctrl), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_create_proxyauth_control(ld.get(), "dn:cn=x", 'F', &ctrl), LDAP_SUCCESS);
    Control owner(ctrl);
    EXPECT_EQ(ctrl->ldctl_iscritical, 1); // always critical
    EXPECT_EQ(std::string(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len), "dn:cn=x");
    EXPECT_EQ(ctrl->ldctl_value.bv_val[ctrl->ldctl_value.bv_len], '\0');

    char *value = nullptr;
    // A text that already begins with the prefix, in upper case too, is returned unchanged and not
    // prefixed a second time.
    EXPECT_EQ(ldap_proxyauth_dn_value(&value, "DN:cn=y"), LDAP_SUCCESS);
    EXPECT_STREQ(value, "DN:cn=y");
    std::free(value);
    EXPECT_EQ(ldap_proxyauth_dn_value(&value, nullptr), LDAP_PARAM_ERROR);

    LDAPControl **list = nullptr;
    value = nullptr;
    EXPECT_EQ(ldap_add_proxyauth_control(&value, "dn:cn=z", &list), LDAP_SUCCESS);
    EXPECT_EQ(list, nullptr); // already an authorisation identity: nothing added
    // A bare DN gives two results: the prefixed text in value and a new null-terminated list with
    // one control. They are freed separately, the text with free and the list through Controls.
    // Unlike the control from the create function above, this one is not critical.
    EXPECT_EQ(ldap_add_proxyauth_control(&value, "cn=z", &list), LDAP_SUCCESS);
    Controls owned(list);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_STREQ(value, "dn:cn=z");
    EXPECT_STREQ(list[0]->ldctl_oid, LDAP_CONTROL_PROXYAUTH);
    EXPECT_EQ(list[0]->ldctl_iscritical, 0);
    EXPECT_EQ(std::string(list[0]->ldctl_value.bv_val, list[0]->ldctl_value.bv_len), "dn:cn=z");
    std::free(value);
    EXPECT_EQ(ldap_add_proxyauth_control(&value, nullptr, &list), LDAP_PARAM_ERROR);
}

// ---- Password policy ---------------------------------------------------------------

struct PolicyOutcome {
    // Result of the bind itself, kept apart from status because a refused bind can still carry a
    // readable policy control.
    int rc;
    // Policy error as the parser reports it; 0 means none.
    int error;
    // Kind of warning, 0 for none; it decides how value is to be read.
    int warning;
    // Seconds until expiration or the number of grace logins left, depending on warning.
    long value;
    // Return code of the policy parser, not of the server.
    int status;
};

// Binds with the password-policy request control and reads the response
// control of the bind.
PolicyOutcome bind_with_policy(const std::string &dn, const std::string &password)
{
    Session ld = open_v3(policy_server().host_port());
    // The request control has no value and is not critical. It lives on the stack with a constant
    // OID, so it must not be passed to ldap_control_free.
    LDAPControl request = {const_cast<char *>(LDAP_CONTROL_PWDPOLICY), {0, nullptr}, 0};
    LDAPControl *sctrls[] = {&request, nullptr};
    struct berval cred = {password.size(), const_cast<char *>(password.data())};
    struct berval *servercred = nullptr;
    PolicyOutcome outcome{};
    outcome.rc = ldap_sasl_bind_s(ld.get(), dn.c_str(), nullptr, &cred, sctrls, nullptr, &servercred);
    ber_bvfree(servercred);
    LDAPControl **ctrls = nullptr;
    // The synchronous bind returns no message to parse, so the response controls are fetched from
    // the session, which has to be open still.
    EXPECT_EQ(ldap_get_response_controls(ld.get(), &ctrls), LDAP_SUCCESS);
    Controls owner(ctrls);
    // A null list also parses as success with zeros, so status alone does not prove that the
    // server sent the control; the tests check error and warning for that.
    outcome.status = ldap_parse_pwdpolicy_control(ctrls, &outcome.error, &outcome.warning, &outcome.value);
    return outcome;
}

// Every bind opens a session of its own, so the failure count that locks an account is carried by
// the server and not by the connection.
TEST(PasswordPolicy, WarningAndErrorsFromSlapd)
{
    // Time before expiration: changed 1000 s before the shared server was
    // seeded, maximum age 3600 s. The seeding may lie minutes back on a
    // loaded machine, so only the upper bound is tight.
    PolicyOutcome warned = bind_with_policy(kWarned, policy_password());
    EXPECT_EQ(warned.rc, LDAP_SUCCESS);
    EXPECT_EQ(warned.status, LDAP_SUCCESS);
    EXPECT_EQ(warned.error, 0);
    EXPECT_EQ(warned.warning, LDAP_PWDPOLICY_WARN_TIME_BEFORE_EXPIRE);
    // 3600 - 1000 leaves at most 2600 seconds. The lower limit of 1800 allows 800 seconds to pass
    // between seeding and this bind.
    EXPECT_GT(warned.value, 1800);
    EXPECT_LE(warned.value, 2600);
    // One function serves warnings and errors. For this warning the text is a format string whose
    // %ld is left for the caller to fill with the value.
    EXPECT_STREQ(ldap_pwdpolicy_err2string(warned.warning), "Warning, time before expiration is %ld");

    // Expired, no grace logins.
    PolicyOutcome expired = bind_with_policy(kExpired, policy_password());
    // Expired, locked and wrong passwords all give the same bind result, so only the policy
    // control tells them apart.
    EXPECT_EQ(expired.rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(expired.status, LDAP_SUCCESS);
    EXPECT_EQ(expired.error, LDAP_PWDPOLICY_PASSWORD_EXPIRED);
    EXPECT_STREQ(ldap_pwdpolicy_err2string(expired.error), "Error, Password has expired");

    // Locked after two failures: even the right password is refused.
    EXPECT_EQ(bind_with_policy(kLocker, "wrong").rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(bind_with_policy(kLocker, "wrong").rc, LDAP_INVALID_CREDENTIALS);
    PolicyOutcome locked = bind_with_policy(kLocker, policy_password());
    EXPECT_EQ(locked.rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(locked.error, LDAP_PWDPOLICY_ACCOUNT_LOCKED);
    EXPECT_STREQ(ldap_pwdpolicy_err2string(locked.error), "Error, Account is locked");
}

TEST(PasswordPolicy, ParserOnHandBuiltControls)
{
    // Errors are reported as the encoded number plus 3, which keeps 0 free for no error: 0 becomes
    // 3 and 8 becomes 11. The largest that fits is 7ffffffc, since 2147483644 + 3 = 2147483647. An
    // error of 2^32 must be refused, because cut to 32 bits it would look like 0, expired.
    // Warnings come as tag 80 for time (1) or 81 for grace logins (2).
    struct Case {
        const char *name;
        std::string value;
        int status;
        int error;
        int warning;
        long number;
    } cases[] = {
        {"time before expiration", bytes("30 05 a0 03 80 01 3c"), 0, 0, 1, 60},
        {"grace logins", bytes("30 05 a0 03 81 01 02"), 0, 0, 2, 2},
        {"expired", bytes("30 03 81 01 00"), 0, 3, 0, 0},
        {"in history", bytes("30 03 81 01 08"), 0, 11, 0, 0},
        {"warning and error", bytes("30 08 a0 03 81 01 01 81 01 02"), 0, 5, 2, 1},
        {"empty sequence: no warning, no error", bytes("30 00"), 0, 0, 0, 0},
        {"unknown element", bytes("30 03 82 01 00"), 84, 0, 0, 0},
        {"not a sequence", bytes("04 03 81 01 00"), 84, 0, 0, 0},
        {"truncated warning", bytes("30 05 a0 03 80 05 3c"), 84, 0, 0, 0},
        {"warning under the primitive tag", bytes("30 05 80 03 80 01 3c"), 0, 0, 1, 60},
        {"largest warning", bytes("30 08 a0 06 81 04 7f ff ff ff"), 0, 0, 2, 2147483647},
        {"warning beyond the largest", bytes("30 09 a0 07 80 05 00 80 00 00 00"), 84, 0, 0, 0},
        {"negative warning", bytes("30 05 a0 03 80 01 ff"), 84, 0, 0, 0},
        {"largest error", bytes("30 06 81 04 7f ff ff fc"), 0, 2147483647, 0, 0},
        {"error that would overflow", bytes("30 06 81 04 7f ff ff ff"), 84, 0, 0, 0},
        {"error of 2^32", bytes("30 07 81 05 01 00 00 00 00"), 84, 0, 0, 0},
        {"negative error", bytes("30 03 81 01 ff"), 84, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Control ctrl = make_control(LDAP_CONTROL_PWDPOLICY, c.value);
        LDAPControl *list[] = {ctrl.get(), nullptr};
        // Starting from -1 shows that the parser writes the zeros itself when the control holds no
        // warning or no error.
        int error = -1;
        int warning = -1;
        long number = -1;
        EXPECT_EQ(ldap_parse_pwdpolicy_control(list, &error, &warning, &number), c.status);
        if (c.status == 0) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(warning, c.warning);
            EXPECT_EQ(number, c.number);
        }
    }
    int error = -1;
    int warning = -1;
    long number = -1;
    // Here a missing list is not an error, unlike in the page and entry-change parsers: the call
    // succeeds and clears the outputs.
    EXPECT_EQ(ldap_parse_pwdpolicy_control(nullptr, &error, &warning, &number), LDAP_SUCCESS);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(warning, 0);
    EXPECT_EQ(number, 0);
}

// ---- Controls slapd does not have: byte for byte -------------------------------------

TEST(OtherControls, PersistentSearchAndEntryChange)
{
    Session ld = open_v3(server().host_port());
    // The three fields are the change types, changesonly and returnecs, and the two flags are
    // encoded as integers, not booleans. 15 asks for all changes and a single type is accepted,
    // but 3, a mix of two, is refused, as are 0 and a flag of 2.
    struct Case {
        int types;
        int changesonly;
        int returnecs;
        int rc;
        const char *hex;
    } cases[] = {
        {LDAP_CHANGETYPE_ANY, 1, 1, 0, "30 09 02 01 0f 02 01 01 02 01 01"},
        {LDAP_CHANGETYPE_ADD, 0, 0, 0, "30 09 02 01 01 02 01 00 02 01 00"},
        {LDAP_CHANGETYPE_MODDN, 1, 0, 0, "30 09 02 01 08 02 01 01 02 01 00"},
        {3, 1, 1, LDAP_PARAM_ERROR, nullptr},
        {0, 1, 1, LDAP_PARAM_ERROR, nullptr},
        {LDAP_CHANGETYPE_ANY, 2, 1, LDAP_PARAM_ERROR, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.types);
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_persistentsearch_control(ld.get(), c.types, c.changesonly, c.returnecs, 'T', &ctrl),
                  c.rc);
        // After a refused call ctrl is still null as set above, so the owner has nothing to free.
        Control owner(ctrl);
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(ctrl->ldctl_oid, LDAP_CONTROL_PERSISTENTSEARCH);
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        EXPECT_EQ(hex(ctrl->ldctl_value), c.hex);
    }
    LDAPControl *ctrl = nullptr;
    EXPECT_EQ(ldap_create_persistentsearch_control(nullptr, 15, 1, 1, 'T', &ctrl), LDAP_PARAM_ERROR);

    // The previous DN and the change number are both optional, and their tags (04 and 02) tell
    // them apart. In "all three" the content is 3 + 5 + 3 = 11 bytes, 0b. The value 2a is change
    // number 42.
    struct ParseCase {
        const char *name;
        std::string value;
        int rc;
        int type;
        const char *prevdn;
        int present;
        long number;
    } parse_cases[] = {
        {"add", bytes("30 03 0a 01 01"), 0, 1, nullptr, 0, 0},
        {"moddn with previous DN", bytes("30 08 0a 01 08 04 03 63 6e 3d"), 0, 8, "cn=", 0, 0},
        {"change number", bytes("30 06 0a 01 04 02 01 2a"), 0, 4, nullptr, 1, 42},
        {"all three", bytes("30 0b 0a 01 08 04 03 6f 3d 78 02 01 07"), 0, 8, "o=x", 1, 7},
        {"not a sequence", bytes("04 03 0a 01 01"), 84, 0, nullptr, 0, 0},
        {"truncated", bytes("30 08 0a 01 08 04 05 63"), 84, 0, nullptr, 0, 0},
        {"wrong element", bytes("30 06 0a 01 04 01 01 ff"), 84, 0, nullptr, 0, 0},
    };
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.name);
        Control change = make_control(LDAP_CONTROL_ENTRYCHANGE, c.value);
        LDAPControl *list[] = {change.get(), nullptr};
        int type = -1;
        char *prevdn = nullptr;
        int present = -1;
        long number = -1;
        EXPECT_EQ(ldap_parse_entrychange_control(ld.get(), list, &type, &prevdn, &present, &number), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(prevdn != nullptr ? std::string(prevdn) : "(none)", c.prevdn != nullptr ? c.prevdn : "(none)");
            EXPECT_EQ(present, c.present);
            // The change number means something only when present is set, so it is not compared
            // otherwise.
            if (c.present) {
                EXPECT_EQ(number, c.number);
            }
        }
        std::free(prevdn);
    }
    // The right OID without a value counts as not found here, whereas the sort response parser
    // reports 84 for the same situation.
    Control empty = make_control(LDAP_CONTROL_ENTRYCHANGE, "", false);
    LDAPControl *list[] = {empty.get(), nullptr};
    int type;
    EXPECT_EQ(ldap_parse_entrychange_control(ld.get(), list, &type, nullptr, nullptr, nullptr), LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_entrychange_control(ld.get(), nullptr, &type, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST(OtherControls, MakersControlsAndRequestValues)
{
    char a[] = "a";
    char b[] = "b";
    // The builders get no count, so the null at the end is what closes the list.
    char *values[] = {a, b, nullptr};

    Control audit(ldap_create_chaining_audit_control(values, "t", 1));
    ASSERT_NE(audit, nullptr);
    EXPECT_STREQ(audit->ldctl_oid, LDAP_CONTROL_CHAINING_AUDIT);
    EXPECT_EQ(audit->ldctl_iscritical, 1);
    // The inner sequence holds the list (a, b) in 6 bytes, and the single string t follows it: 8 +
    // 3 = 11, 0b in hex. The third argument sets only the criticality and does not appear in the
    // value.
    EXPECT_EQ(hex(audit->ldctl_value), "30 0b 30 06 04 01 61 04 01 62 04 01 74");
    Control plain_audit(ldap_create_chaining_audit_control(values, "t", 0));
    EXPECT_EQ(plain_audit->ldctl_iscritical, 0);
    EXPECT_EQ(ldap_create_chaining_audit_control(nullptr, "t", 1), nullptr);
    EXPECT_EQ(ldap_create_chaining_audit_control(values, nullptr, 1), nullptr);

    Control group(ldap_create_group_control_from_list(values, 1));
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->ldctl_oid, LDAP_CONTROL_GROUP);
    EXPECT_EQ(group->ldctl_iscritical, 1);
    // The second argument is part of the value this time, as 0a 01 01 ahead of the list, and 2 is
    // refused.
    EXPECT_EQ(hex(group->ldctl_value), "30 0b 0a 01 01 30 06 04 01 61 04 01 62");
    EXPECT_EQ(ldap_create_group_control_from_list(values, 2), nullptr);

    // The length is given explicitly because the data contains a zero byte. The sequence inside is
    // not well formed, and the builder still has to copy it unchanged, adding its own zero byte
    // behind the copy.
    struct berval encoded = {3, const_cast<char *>("\x30\x01\x00")};
    Control copied(ldap_create_group_control(&encoded));
    ASSERT_NE(copied, nullptr);
    EXPECT_STREQ(copied->ldctl_oid, LDAP_CONTROL_GROUP);
    EXPECT_EQ(copied->ldctl_iscritical, 1);
    EXPECT_EQ(hex(copied->ldctl_value), "30 01 00");
    EXPECT_EQ(copied->ldctl_value.bv_val[3], '\0');

    // Both builders have the same signature, so the checks they share run in one loop; the OIDs,
    // which differ, are compared separately below.
    for (auto build : {ldap_create_server_flag25_control, ldap_create_server_flag26_control}) {
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(build(&ctrl), LDAP_SUCCESS);
        Control owner(ctrl);
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        EXPECT_EQ(ctrl->ldctl_value.bv_len, 0u);
        EXPECT_EQ(build(nullptr), LDAP_PARAM_ERROR);
    }
    LDAPControl *flag = nullptr;
    ldap_create_server_flag25_control(&flag);
    EXPECT_STREQ(flag->ldctl_oid, "1.3.18.0.2.10.25");
    // Freed by hand before flag is reused, since the next builder call overwrites the pointer.
    ldap_control_free(flag);
    ldap_create_server_flag26_control(&flag);
    EXPECT_STREQ(flag->ldctl_oid, "1.3.18.0.2.10.26");
    ldap_control_free(flag);

    Berval eval(ldap_create_group_eval_request("cn=e", values));
    ASSERT_NE(eval, nullptr);
    // The name takes 6 bytes and the list 8, giving 14 or 0e. With a null list, as below, the
    // inner sequence is left out entirely and not sent empty.
    EXPECT_EQ(hex(*eval), "30 0e 04 04 63 6e 3d 65 30 06 04 01 61 04 01 62");
    Berval eval_plain(ldap_create_group_eval_request("cn=e", nullptr));
    EXPECT_EQ(hex(*eval_plain), "30 06 04 04 63 6e 3d 65");
    EXPECT_EQ(ldap_create_group_eval_request(nullptr, values), nullptr);
    Berval status(ldap_create_account_status_request("cn=e"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(hex(*status), "30 06 04 04 63 6e 3d 65");
    EXPECT_EQ(ldap_create_account_status_request(nullptr), nullptr);
    // An empty request is a real berval of length zero, so it can be told from the null that the
    // other request builders return on bad input.
    Berval empty(ldap_create_empty_request());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->bv_len, 0u);
}

} // namespace
