// Referral chasing: a referral entry on one slapd points to a second one
// (and, for the faults a real server never produces, to the fake server).
// Chasing on and off, the hop limit, unreachable URLs and the next URL of a
// referral, the rebind procedure, controls of re-encoded requests, LDAPv2
// referrals inside an error text, abandon of a request tree, and unbind.
#include "fake_server.h"
#include "ldap_pdu.h"
#include "ops_test_util.h"
#include "slapd_fixture.h"
#include "small_stack.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ops_test;
using quv::test::FakeLdapServer;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;
namespace pdu = quv::test::pdu;
using Step = FakeLdapServer::Step;

namespace {

constexpr const char *kManageDsaIt = "2.16.840.1.113730.3.4.2";
constexpr const char *kRemote = "ou=remote,o=example";

// The second server holds ou=remote,o=example; its groups are readable by
// bound users only, and it sorts (sssvlv).
SlapdServer &second()
{
    static std::unique_ptr<SlapdServer> instance = [] {
        SlapdOptions options;
        options.suffix = kRemote;
        options.modules = {"sssvlv"};
        options.database_config = {"overlay sssvlv"};
        options.access_rules = {
            "access to attrs=userPassword", "\tby self write", "\tby anonymous auth", "\tby * none",
            "access to dn.subtree=\"ou=groups,ou=remote,o=example\"", "\tby users read", "\tby * none",
            "access to *", "\tby self write", "\tby * read",
        };
        auto server = std::make_unique<SlapdServer>(options);
        server->start();
        return server;
    }();
    return *instance;
}

SlapdServer &first()
{
    static std::unique_ptr<SlapdServer> instance = [] {
        auto server = std::make_unique<SlapdServer>(SlapdOptions{});
        server->start();
        return server;
    }();
    return *instance;
}

// A port on which nothing listens.
int dead_port()
{
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    socklen_t length = sizeof(sin);
    getsockname(sd, reinterpret_cast<struct sockaddr *>(&sin), &length);
    close(sd);
    return ntohs(sin.sin_port);
}

std::string second_url(const std::string &dn = kRemote)
{
    return second().url() + "/" + dn;
}

// A referral entry on the first server, removed again when the object goes.
class ReferralEntry {
public:
    ReferralEntry(const std::string &name, const std::vector<std::string> &urls)
        : dn_("ou=" + name + ",o=example"),
          root_(bound(first().host_port(), first().root_dn(), first().root_password()))
    {
        Mods mods;
        mods.add(LDAP_MOD_ADD, "objectClass", {"referral", "extensibleObject"})
            .add(LDAP_MOD_ADD, "ou", {name})
            .add(LDAP_MOD_ADD, "ref", urls);
        EXPECT_EQ(ldap_add_ext_s(root_.get(), dn_.c_str(), mods.get(), controls_, nullptr), LDAP_SUCCESS);
    }
    ~ReferralEntry()
    {
        int id = -1;
        EXPECT_EQ(ldap_delete_ext(root_.get(), dn_.c_str(), controls_, nullptr, &id), LDAP_SUCCESS);
        LDAPMessage *res = nullptr;
        ldap_result(root_.get(), id, 1, nullptr, &res);
        EXPECT_EQ(ldap_result2error(root_.get(), res, 1), LDAP_SUCCESS);
    }
    const std::string &dn() const { return dn_; }

private:
    LDAPControl manage_ = {const_cast<char *>(kManageDsaIt), {0, nullptr}, 1};
    LDAPControl *controls_[2] = {&manage_, nullptr};
    std::string dn_;
    Session root_;
};

// The referral every test starts from: ou=remote,o=example on the first
// server names the second.
const ReferralEntry &remote_referral()
{
    static ReferralEntry *entry = new ReferralEntry("remote", {second_url()});
    return *entry;
}

class Referrals : public ::testing::Test {
protected:
    void SetUp() override
    {
        remote_referral();
        ld_ = open_v3(first().host_port());
        ASSERT_NE(ld_, nullptr);
    }

    // A synchronous search; the result code, the chain in *res.
    int search(const std::string &base, int scope, Result *res, LDAPControl **sctrls = nullptr,
               const char *filter = "(objectClass=*)")
    {
        LDAPMessage *raw = nullptr;
        int rc = ldap_search_ext_s(ld_.get(), base.c_str(), scope, filter, nullptr, 0, sctrls, nullptr, nullptr, 0,
                                   &raw);
        res->reset(raw);
        return rc;
    }

    std::string error_text()
    {
        char *text = nullptr;
        ldap_get_error_info(ld_.get(), nullptr, &text);
        std::string copy = text != nullptr ? text : "";
        ldap_memfree(text);
        return copy;
    }

    Session ld_;
};

size_t count_with_suffix(const std::vector<std::string> &dns, const std::string &suffix)
{
    return static_cast<size_t>(std::count_if(dns.begin(), dns.end(), [&](const std::string &dn) {
        return dn.size() >= suffix.size() && dn.compare(dn.size() - suffix.size(), suffix.size(), suffix) == 0;
    }));
}

TEST_F(Referrals, ChasedSearchReturnsTheEntriesOfBothServers)
{
    // A search over the referral entry: the search reference is followed.
    int id = -1;
    ASSERT_EQ(ldap_search_ext(ld_.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &id),
              LDAP_SUCCESS);
    std::vector<std::string> dns;
    int code = -1;
    for (int messages = 0; messages < 100; messages++) {
        LDAPMessage *raw = nullptr;
        struct timeval limit = {10, 0};
        int type = ldap_result(ld_.get(), id, 0, &limit, &raw);
        ASSERT_GT(type, 0);
        Result msg(raw);
        EXPECT_EQ(ldap_msgid(raw), id);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            dns.push_back(dn_of(ld_.get(), raw));
            continue;
        }
        ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
        code = ldap_result2error(ld_.get(), raw, 0);
        break;
    }
    EXPECT_EQ(code, LDAP_SUCCESS);
    // The first server's 11 entries and the second's 11 less its groups,
    // which an anonymous session does not see.
    EXPECT_EQ(count_with_suffix(dns, std::string(",") + kRemote) + std::count(dns.begin(), dns.end(), kRemote), 8u);
    EXPECT_EQ(dns.size(), 19u);
    EXPECT_EQ(std::count(dns.begin(), dns.end(), "uid=alice,ou=people,o=example"), 1);
    EXPECT_EQ(std::count(dns.begin(), dns.end(), "uid=alice,ou=people,ou=remote,o=example"), 1);
    EXPECT_EQ(ld_->ld_requests, nullptr);

    // A search below the referral entry: the referral result is followed.
    Result res;
    ASSERT_EQ(search("ou=people,ou=remote,o=example", LDAP_SCOPE_ONELEVEL, &res), LDAP_SUCCESS);
    dns = entry_dns(ld_.get(), res.get());
    EXPECT_EQ(dns.size(), 6u);
    EXPECT_EQ(count_with_suffix(dns, ",ou=people,ou=remote,o=example"), 6u);
    int parsed = -1;
    EXPECT_EQ(ldap_parse_result(ld_.get(), res.get(), &parsed, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(parsed, LDAP_SUCCESS);
}

TEST_F(Referrals, ChasingOffHandsTheReferralToTheCaller)
{
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
    Result res;
    ASSERT_EQ(search("o=example", LDAP_SCOPE_SUBTREE, &res), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 11);
    ASSERT_EQ(ldap_count_references(ld_.get(), res.get()), 1);
    char **urls = nullptr;
    ASSERT_EQ(ldap_parse_reference_np(ld_.get(), ldap_first_reference(ld_.get(), res.get()), &urls, nullptr, 0), 0);
    ASSERT_NE(urls, nullptr);
    EXPECT_EQ(std::string(urls[0]).rfind(second_url(), 0), 0u) << urls[0];
    ldap_value_free(urls);

    EXPECT_EQ(search("ou=people,ou=remote,o=example", LDAP_SCOPE_ONELEVEL, &res), LDAP_REFERRAL);
    char **referrals = nullptr;
    int code = -1;
    ASSERT_EQ(ldap_parse_result(ld_.get(), res.get(), &code, nullptr, nullptr, &referrals, nullptr, 0), 0);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(referrals, nullptr);
    // slapd adds the scope of the search to the URL.
    EXPECT_EQ(std::string(referrals[0]), second_url("ou=people,ou=remote,o=example") + "??one");
    ldap_value_free(referrals);
}

TEST_F(Referrals, HopLimitZeroFollowsNothing)
{
    int zero = 0;
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REFHOPLIMIT, &zero), 0);
    Result res;
    EXPECT_EQ(search("ou=people,ou=remote,o=example", LDAP_SCOPE_ONELEVEL, &res), LDAP_REFERRAL_LIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 0);
    std::string text = error_text();
    EXPECT_NE(text.find("Referral:\n" + second_url("ou=people,ou=remote,o=example")), std::string::npos) << text;
}

TEST_F(Referrals, UnreachableUrlAndTheNextUrlOfTheReferral)
{
    const std::string dead = "ldap://127.0.0.1:" + std::to_string(dead_port()) + "/" + kRemote;
    ReferralEntry dead_end("deadend", {dead});
    Result res;
    int rc = search("ou=people,ou=deadend,o=example", LDAP_SCOPE_ONELEVEL, &res);
    EXPECT_NE(rc, LDAP_SUCCESS);
    EXPECT_NE(rc, LDAP_REFERRAL);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 0);
    const std::string referred = "ldap://127.0.0.1:" + dead.substr(17, dead.find('/', 17) - 17) +
                                 "/ou=people,ou=remote,o=example";
    std::string text = error_text();
    EXPECT_NE(text.find("Referral:\n" + referred), std::string::npos) << text;

    // The same unreachable URL first, then the second server.
    ReferralEntry two_ways("twoways", {dead, second_url()});
    ASSERT_EQ(search("ou=people,ou=twoways,o=example", LDAP_SCOPE_ONELEVEL, &res), LDAP_SUCCESS);
    EXPECT_EQ(count_with_suffix(entry_dns(ld_.get(), res.get()), ",ou=people,ou=remote,o=example"), 6u);
    EXPECT_EQ(error_text(), "");
}

struct Rebind {
    static inline std::string dn;
    static inline std::string password;
    static inline int asked = 0;
    static inline int released = 0;

    static int procedure(LDAP *, char **dnp, char **passwdp, int *method, int freeit)
    {
        if (freeit) {
            released++;
            std::free(*dnp);
            std::free(*passwdp);
            return 0;
        }
        asked++;
        *dnp = strdup(dn.c_str());
        *passwdp = strdup(password.c_str());
        *method = LDAP_AUTH_SIMPLE;
        return 0;
    }
};

TEST_F(Referrals, RebindProcedureCredentialsAreCheckedByTheSecondServer)
{
    const std::string groups = "ou=groups,ou=remote,o=example";
    Result res;
    // Without a rebind procedure the new connection stays anonymous: the
    // groups are not visible.
    search(groups, LDAP_SCOPE_SUBTREE, &res);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 0);

    ldap_set_rebind_proc(ld_.get(), &Rebind::procedure);
    Rebind::dn = "uid=alice,ou=people,ou=remote,o=example";
    Rebind::password = second().user_password();
    Rebind::asked = Rebind::released = 0;
    ASSERT_EQ(search(groups, LDAP_SCOPE_SUBTREE, &res), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 3);
    EXPECT_EQ(Rebind::asked, 1);
    EXPECT_EQ(Rebind::released, 1);

    // Wrong credentials: the second server refuses the bind, the referral
    // cannot be followed.
    Rebind::password = "not-the-password";
    int rc = search(groups, LDAP_SCOPE_SUBTREE, &res);
    EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 0);
    EXPECT_EQ(Rebind::asked, 2);
    EXPECT_EQ(Rebind::released, 2);
    EXPECT_NE(error_text().find("Referral:\n" + second_url(groups)), std::string::npos) << error_text();
}

TEST_F(Referrals, ReferredUpdatesReachTheSecondServer)
{
    // Adds, modifies and deletes below the referral entry go to the
    // second server, bound as its root DN by the rebind procedure. (The
    // first server refers only bound sessions: anonymous updates are refused.)
    ASSERT_EQ(ldap_simple_bind_s(ld_.get(), "uid=alice,ou=people,o=example", first().user_password().c_str()),
              LDAP_SUCCESS);
    ldap_set_rebind_proc(ld_.get(), &Rebind::procedure);
    Rebind::dn = second().root_dn();
    Rebind::password = second().root_password();
    const std::string dn = "cn=referred,ou=people,ou=remote,o=example";
    Mods attrs;
    attrs.add(LDAP_MOD_ADD, "objectClass", {"person"}).add(LDAP_MOD_ADD, "cn", {"referred"}).add(LDAP_MOD_ADD, "sn",
                                                                                                   {"One"});
    ASSERT_EQ(ldap_add_s(ld_.get(), dn.c_str(), attrs.get()), LDAP_SUCCESS);
    Session direct = open_v3(second().host_port());
    EXPECT_EQ(read_values(direct.get(), dn, "sn"), std::vector<std::string>{"One"});

    Mods change;
    change.add(LDAP_MOD_REPLACE, "sn", {"Two"}, true);
    ASSERT_EQ(ldap_modify_ext_s(ld_.get(), dn.c_str(), change.get(), nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(read_values(direct.get(), dn, "sn"), std::vector<std::string>{"Two"});

    // (slapd answers a modify-DN below a referral entry with 32 instead of
    // a referral, so none is sent through it here.)
    ASSERT_EQ(ldap_delete_s(ld_.get(), dn.c_str()), LDAP_SUCCESS);
    EXPECT_FALSE(entry_exists(direct.get(), dn));
    // Nothing of it landed on the first server.
    EXPECT_EQ(first().search("o=example", "(cn=referred*)").find("dn:"), std::string::npos);
}

TEST_F(Referrals, ReferredPagedSearchIsSentWithoutThePagedControl)
{
    const std::string people = "ou=people,ou=remote,o=example";
    LDAPControl *page = nullptr;
    ASSERT_EQ(ldap_create_page_control(ld_.get(), 2, nullptr, 'T', &page), LDAP_SUCCESS);
    Control owner(page);
    LDAPControl *sctrls[] = {page, nullptr};
    // Sent to the second server directly, the control gives a page of two.
    Session direct = open_v3(second().host_port());
    LDAPMessage *raw = nullptr;
    ASSERT_EQ(ldap_search_ext_s(direct.get(), people.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0,
                                sctrls, nullptr, nullptr, 0, &raw),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(direct.get(), raw), 2);
    ldap_msgfree(raw);
    // Referred there, the search comes back whole.
    Result res;
    ASSERT_EQ(search(people, LDAP_SCOPE_ONELEVEL, &res, sctrls), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res.get()), 6);
}

TEST_F(Referrals, ReEncodedSearchKeepsItsOtherControls)
{
    // The sort control follows the operation element of the re-encoded
    // request: the second server accepts it and sorts.
    LDAPsortkey **keys = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "-sn:2.5.13.3"), 0);
    LDAPControl *sort = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld_.get(), keys, 'F', &sort), LDAP_SUCCESS);
    ldap_free_sort_keylist(keys);
    Control owner(sort);
    LDAPControl *sctrls[] = {sort, nullptr};
    Result res;
    ASSERT_EQ(search("ou=people,ou=remote,o=example", LDAP_SCOPE_ONELEVEL, &res, sctrls), LDAP_SUCCESS);
    std::vector<std::string> surnames;
    for (LDAPMessage *e = ldap_first_entry(ld_.get(), res.get()); e != nullptr; e = ldap_next_entry(ld_.get(), e))
        surnames.push_back(values_of(ld_.get(), e, "sn").at(0));
    ASSERT_EQ(surnames.size(), 6u);
    std::vector<std::string> expected = surnames;
    std::sort(expected.begin(), expected.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) > 0; });
    EXPECT_EQ(surnames, expected);
    EXPECT_EQ(surnames.front(), "Special");
}

// A searchResultDone with code 10 and one referral URL.
pdu::Bytes referral_done(int id, const std::string &url)
{
    pdu::Bytes operation = pdu::join({pdu::integer(LDAP_REFERRAL, 0x0a), pdu::element(0x04, std::string_view()),
                                      pdu::element(0x04, std::string_view()),
                                      pdu::element(0xa3, pdu::element(0x04, url))});
    return pdu::message(id, pdu::element(0x65, operation));
}

TEST(FakeReferrals, Version2ReferralInsideTheErrorText)
{
    FakeLdapServer target({Step::answer(
        {{pdu::kBindRequest, {pdu::bind_response(1)}},
         {pdu::kSearchRequest, {pdu::search_entry(1, "cn=there,o=b", {{"cn", {"there"}}}), pdu::search_done(1)}}})});
    const std::string text = "the entry is elsewhere\nReferral:\n" + target.url() + "/o=b";
    FakeLdapServer origin(
        {Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                       {pdu::kSearchRequest, {pdu::search_done(1, LDAP_PARTIAL_RESULTS, text)}}})});
    Session ld(ldap_init(origin.host_port().c_str(), 0));
    int version = LDAP_VERSION2;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    LDAPMessage *raw = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &raw), LDAP_SUCCESS);
    Result res(raw);
    EXPECT_EQ(entry_dns(ld.get(), res.get()), std::vector<std::string>{"cn=there,o=b"});
    char *error = nullptr;
    ldap_get_error_info(ld.get(), nullptr, &error);
    EXPECT_EQ(error, nullptr); // the message line is not kept
    ldap_memfree(error);
    // The target got the automatic anonymous bind of version 2, then the
    // search with the URL's base.
    ASSERT_TRUE(target.wait_for_pdus(0, 2, std::chrono::seconds(5)));
    auto pdus = target.received_pdus(0);
    EXPECT_EQ(pdu::operation_tag(pdus[0]), pdu::kBindRequest);
    EXPECT_EQ(pdu::operation_tag(pdus[1]), pdu::kSearchRequest);
    EXPECT_NE(pdu::to_hex(pdus[1]).find(pdu::to_hex(pdu::element(0x04, "o=b"))), std::string::npos);
}

TEST(FakeReferrals, Version2ReferralLinesThatCannotBeFollowed)
{
    // URLs naming no host cannot be followed: each line is kept in the
    // result's text, in order, and the failure of the chase is the result.
    const std::string text = "elsewhere\nReferral:\nldap:///o=b1\nldap:///o=b2\nldap:///o=b3";
    FakeLdapServer origin(
        {Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                       {pdu::kSearchRequest, {pdu::search_done(1, LDAP_PARTIAL_RESULTS, text)}}})});
    Session ld(ldap_init(origin.host_port().c_str(), 0));
    int version = LDAP_VERSION2;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    LDAPMessage *raw = nullptr;
    EXPECT_EQ(ldap_search_s(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &raw), LDAP_OTHER);
    Result res(raw);
    char *error = nullptr;
    ldap_get_error_info(ld.get(), nullptr, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Referral:\nldap:///o=b1\nldap:///o=b2\nldap:///o=b3");
    ldap_memfree(error);
}

// The unfollowed-referral text: "Referral:" and the URLs one a line, after
// an ordinary error text on a line of its own; with or without a kept length.
TEST(ReferralText, AppendRules)
{
    struct Case {
        const char *name;
        const char *before; // null: no text yet
        const char *piece;
        const char *after;
    };
    const Case cases[] = {
        {"first URL", nullptr, "ldap://a/o=x", "Referral:\nldap://a/o=x"},
        {"its own header is dropped", nullptr, "Referral:\nldap://a/o=x", "Referral:\nldap://a/o=x"},
        {"next URL", "Referral:\nldap://a", "ldap://b", "Referral:\nldap://a\nldap://b"},
        {"after an error text", "no such object", "ldap://b", "no such object\nReferral:\nldap://b"},
        {"empty text", "", "ldap://b", "Referral:\nldap://b"},
        {"a list after an error text", "gone\nReferral:\nldap://a", "Referral:\nldap://b",
         "gone\nReferral:\nldap://a\nldap://b"},
        {"a short piece keeps its text", nullptr, "Referral:", "Referral:\nReferral:"},
    };
    Session ld(ldap_init("h", 0));
    ASSERT_NE(ld, nullptr);
    for (const Case &c : cases) {
        for (bool kept : {false, true}) {
            char *text = c.before != nullptr ? strdup(c.before) : nullptr;
            size_t length = c.before != nullptr ? std::strlen(c.before) : 0;
            ASSERT_EQ(append_referral(ld.get(), &text, c.piece, kept ? &length : nullptr), 0) << c.name;
            ASSERT_NE(text, nullptr) << c.name;
            EXPECT_STREQ(text, c.after) << c.name;
            if (kept) {
                EXPECT_EQ(length, std::strlen(c.after)) << c.name;
            }
            std::free(text);
        }
    }

    // A text built from many URLs, as a search with many references that
    // cannot be followed builds it.
    char *text = nullptr;
    size_t length = 0;
    std::string expected = "Referral:";
    for (int i = 0; i < 20000; i++) {
        const std::string url = "ldap:///ou=n" + std::to_string(i) + ",o=example";
        ASSERT_EQ(append_referral(ld.get(), &text, url.c_str(), &length), 0);
        expected += "\n" + url;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(text), expected);
    std::free(text);
}

TEST(FakeReferrals, SearchReferencesThatCannotBeFollowedReachTheErrorText)
{
    // One reference names no host, one a port where nothing listens: the
    // search returns its own entry, and the final result's error text lists
    // both references, so the caller can tell the answer is incomplete.
    const std::string dead = "ldap://127.0.0.1:" + std::to_string(dead_port()) + "/o=c";
    FakeLdapServer origin({Step::answer(
        {{pdu::kSearchRequest,
          {pdu::search_entry(1, "cn=here,o=a", {{"cn", {"here"}}}), pdu::search_reference(1, {"ldap:///o=b"}),
           pdu::search_reference(1, {dead}), pdu::search_done(1)}}})});
    Session ld = open_v3(origin.host_port());
    LDAPMessage *raw = nullptr;
    int rc = ldap_search_s(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &raw);
    Result res(raw);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(entry_dns(ld.get(), res.get()), std::vector<std::string>{"cn=here,o=a"});
    char *text = nullptr;
    int code = -1;
    ASSERT_EQ(ldap_parse_result(ld.get(), res.get(), &code, nullptr, &text, nullptr, nullptr, 0), LDAP_SUCCESS);
    std::string error = text != nullptr ? text : "";
    ldap_memfree(text);
    EXPECT_EQ(code, LDAP_SUCCESS);
    EXPECT_EQ(error, "Referral:\nldap:///o=b\n" + dead) << error;
}

TEST(FakeReferrals, ABrokenReferralConnectionAnswersEveryLaterWaitAtOnce)
{
    // The referred search reaches the second server, which closes the
    // connection without answering: the first wait reports the server down,
    // and so does every later wait for the same request, without waiting.
    FakeLdapServer broken({Step::receive_pdu(), Step::close()});
    FakeLdapServer origin({Step::answer({{pdu::kSearchRequest, {referral_done(1, broken.url() + "/o=b")}}})});
    Session ld = open_v3(origin.host_port());
    int id = ldap_search(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    for (int wait = 0; wait < 3; wait++) {
        LDAPMessage *raw = nullptr;
        struct timeval limit = {30, 0};
        EXPECT_EQ(ldap_result(ld.get(), id, 1, &limit, &raw), -1) << "wait " << wait;
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SERVER_DOWN) << "wait " << wait;
        ldap_msgfree(raw);
    }
}

TEST(FakeReferrals, DeeplyNestedFilterInAReferenceIsNotFollowed)
{
    // A hostile server's reference names a filter nested far beyond
    // LDAP_MAX_FILTER_DEPTH: the chase refuses to encode it, quickly and
    // without deep recursion, and the reference counts as one that cannot
    // be followed: the entries already received stay, and the reference
    // reaches the caller in the error text. The server it names is never
    // contacted.
    for (size_t depth : {size_t{40000}, size_t{200000}}) {
        SCOPED_TRACE(depth);
        FakeLdapServer target({Step::answer({{pdu::kSearchRequest, {pdu::search_done(1)}}})});
        std::string filter(depth * 2, '(');
        for (size_t i = 1; i < filter.size(); i += 2)
            filter[i] = '&';
        filter += "(a=1)" + std::string(depth, ')');
        const std::string url = target.url() + "/o=b??sub?" + filter;
        FakeLdapServer origin({Step::answer(
            {{pdu::kSearchRequest,
              {pdu::search_entry(1, "cn=here,o=a", {{"cn", {"here"}}}), pdu::search_reference(1, {url}),
               pdu::search_done(1)}}})});
        Session ld = open_v3(origin.host_port());
        quv::test::run_on_small_stack([&] {
            LDAPMessage *raw = nullptr;
            EXPECT_EQ(ldap_search_s(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &raw),
                      LDAP_SUCCESS);
            Result res(raw);
            EXPECT_EQ(entry_dns(ld.get(), res.get()), std::vector<std::string>{"cn=here,o=a"});
            char *text = nullptr;
            int code = -1;
            ASSERT_EQ(ldap_parse_result(ld.get(), res.get(), &code, nullptr, &text, nullptr, nullptr, 0),
                      LDAP_SUCCESS);
            std::string error = text != nullptr ? text : "";
            ldap_memfree(text);
            EXPECT_TRUE(error == "Referral:\n" + url) << error.substr(0, 80);
        });
        EXPECT_EQ(target.connection_count(), 0u);
    }
}

TEST(FakeReferrals, AbandonATreeButNotAChild)
{
    // The child goes to a server that never answers.
    FakeLdapServer silent({Step::read_for(std::chrono::seconds(20))});
    FakeLdapServer origin(
        {Step::answer({{pdu::kSearchRequest, {referral_done(1, silent.url() + "/o=b")}}})});
    Session ld = open_v3(origin.host_port());
    int id = ldap_search(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    LDAPMessage *raw = nullptr;
    struct timeval brief = {0, 300000};
    EXPECT_EQ(ldap_result(ld.get(), id, 1, &brief, &raw), 0);
    ASSERT_TRUE(silent.wait_for_pdus(0, 1, std::chrono::seconds(5)));
    LDAPRequest *top = find_request_by_msgid(ld.get(), id);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(top->lr_child, nullptr);
    int child = top->lr_child->lr_msgid;
    EXPECT_EQ(top->lr_child->lr_origid, id);

    EXPECT_EQ(ldap_abandon(ld.get(), child), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_abandon(ld.get(), id), 0);
    EXPECT_EQ(ld->ld_requests, nullptr);
    // The child's server is told to stop: an AbandonRequest naming the child.
    ASSERT_TRUE(silent.wait_for_pdus(0, 2, std::chrono::seconds(5)));
    auto pdus = silent.received_pdus(0);
    EXPECT_EQ(pdu::operation_tag(pdus[1]), pdu::kAbandonRequest);
    EXPECT_EQ(pdus[1].back(), static_cast<std::uint8_t>(child));
}

TEST(FakeReferrals, UnbindTellsBothServers)
{
    FakeLdapServer silent({Step::read_for(std::chrono::seconds(20))});
    FakeLdapServer origin({Step::answer({{pdu::kSearchRequest, {referral_done(1, silent.url() + "/o=b")}}})});
    LDAP *ld = open_v3(origin.host_port()).release();
    int id = ldap_search(ld, "o=a", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    LDAPMessage *raw = nullptr;
    struct timeval brief = {0, 300000};
    EXPECT_EQ(ldap_result(ld, id, 1, &brief, &raw), 0);
    ASSERT_TRUE(silent.wait_for_pdus(0, 1, std::chrono::seconds(5)));
    EXPECT_EQ(ldap_unbind(ld), 0);
    ASSERT_TRUE(origin.wait_for_pdus(0, 2, std::chrono::seconds(5)));
    ASSERT_TRUE(silent.wait_for_pdus(0, 2, std::chrono::seconds(5)));
    EXPECT_EQ(pdu::operation_tag(origin.received_pdus(0).back()), pdu::kUnbindRequest);
    EXPECT_EQ(pdu::operation_tag(silent.received_pdus(0).back()), pdu::kUnbindRequest);
}

// ---- One session, many threads, referrals chased meanwhile -----------------------

// Ends the process when a run of threads does not finish in time, so that a
// hang fails the test instead of blocking the suite.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what))
    {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "hang: %s did not finish within %lld s\n", what_.c_str(),
                             static_cast<long long>(limit.count()));
                std::_Exit(3);
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

int simple_rebind(LDAP *, char **dnp, char **passwdp, int *method, int freeit)
{
    if (freeit) {
        std::free(*dnp);
        std::free(*passwdp);
        return 0;
    }
    *dnp = strdup("cn=chaser,o=b");
    *passwdp = strdup("secret");
    *method = LDAP_AUTH_SIMPLE;
    return 0;
}

pdu::Bytes delete_referral(int id, const std::string &url)
{
    pdu::Bytes operation = pdu::join({pdu::integer(LDAP_REFERRAL, 0x0a), pdu::element(0x04, std::string_view()),
                                      pdu::element(0x04, std::string_view()),
                                      pdu::element(0xa3, pdu::element(0x04, url))});
    return pdu::message(id, pdu::element(pdu::kDelResponse, operation));
}

TEST(ThreadedReferrals, ChasingThreadsChangeNothingThePlainThreadsUse)
{
    // Two threads delete entries that the first server refers to the second,
    // which the library binds to (rebind procedure) before it sends each
    // delete there; six threads search on the first server meanwhile. Every
    // search must come back from the first server with its entry; the
    // second server sees binds and deletes only.
    constexpr int kRuns = 10;
    constexpr int kPlain = 6;
    constexpr int kChasing = 2;
    constexpr int kSearches = 60;
    constexpr int kDeletes = 15;
    for (int run = 0; run < kRuns; run++) {
        FakeLdapServer target(
            {Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                           {pdu::kDelRequest, {pdu::message(1, pdu::result_operation(pdu::kDelResponse, 0))}},
                           {pdu::kSearchRequest,
                            {pdu::search_entry(1, "cn=wrong,o=b", {{"cn", {"wrong"}}}), pdu::search_done(1)}}})});
        FakeLdapServer origin(
            {Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                           {pdu::kDelRequest, {delete_referral(1, target.url() + "/cn=gone,o=b")}},
                           {pdu::kSearchRequest,
                            {pdu::search_entry(1, "cn=here,o=a", {{"cn", {"here"}}}), pdu::search_done(1)}}})});
        Session ld = open_v3(origin.host_port());
        ASSERT_NE(ld, nullptr);
        ldap_set_rebind_proc(ld.get(), &simple_rebind);
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);

        std::atomic<int> lost{0}, misrouted{0}, failed_deletes{0};
        {
            Watchdog watchdog(std::chrono::seconds(60), "run " + std::to_string(run) + " of the fake servers");
            std::vector<std::thread> threads;
            for (int t = 0; t < kPlain; t++) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kSearches; i++) {
                        LDAPMessage *raw = nullptr;
                        struct timeval limit = {20, 0};
                        int rc = ldap_search_st(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &limit,
                                                &raw);
                        Result res(raw);
                        std::vector<std::string> dns = rc == LDAP_SUCCESS ? entry_dns(ld.get(), raw)
                                                                          : std::vector<std::string>{};
                        if (rc != LDAP_SUCCESS)
                            lost++;
                        else if (dns != std::vector<std::string>{"cn=here,o=a"})
                            misrouted++;
                    }
                });
            }
            for (int t = 0; t < kChasing; t++) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kDeletes; i++) {
                        int id = -1;
                        if (ldap_delete_ext(ld.get(), "cn=gone,o=a", nullptr, nullptr, &id) != LDAP_SUCCESS) {
                            failed_deletes++;
                            continue;
                        }
                        LDAPMessage *raw = nullptr;
                        struct timeval limit = {20, 0};
                        int type = ldap_result(ld.get(), id, 1, &limit, &raw);
                        if (type != LDAP_RES_DELETE || ldap_result2error(ld.get(), raw, 0) != LDAP_SUCCESS)
                            failed_deletes++;
                        ldap_msgfree(raw);
                    }
                });
            }
            for (auto &thread : threads)
                thread.join();
        }
        EXPECT_EQ(lost.load(), 0) << "run " << run;
        EXPECT_EQ(misrouted.load(), 0) << "run " << run;
        EXPECT_EQ(failed_deletes.load(), 0) << "run " << run;
        size_t searches_at_target = 0;
        for (size_t c = 0; c < target.connection_count(); c++)
            for (const auto &message : target.received_pdus(c))
                searches_at_target += pdu::operation_tag(message) == pdu::kSearchRequest;
        EXPECT_EQ(searches_at_target, 0u) << "run " << run;
        if (HasFailure())
            break;
    }
}

TEST(ThreadedReferrals, ASilentReferralServerKeepsToTheOperationTimeLimit)
{
    // The referral server takes the connection and the automatic bind but
    // never answers: with a time limit for operations the chase gives up
    // within it, and the search ends.
    FakeLdapServer silent({Step::read_for(std::chrono::seconds(30))});
    FakeLdapServer origin({Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                                         {pdu::kSearchRequest, {referral_done(1, silent.url() + "/o=b")}}})});
    Session ld = open_v3(origin.host_port());
    ldap_set_rebind_proc(ld.get(), &simple_rebind);
    struct timeval operation_limit = {1, 0};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &operation_limit), LDAP_SUCCESS);
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    Watchdog watchdog(std::chrono::seconds(20), "a search referred to a silent server");
    LDAPMessage *raw = nullptr;
    struct timeval limit = {10, 0};
    int rc = ldap_search_st(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &limit, &raw);
    ldap_msgfree(raw);
    EXPECT_NE(rc, LDAP_SUCCESS);
    ASSERT_TRUE(silent.wait_for_pdus(0, 1, std::chrono::seconds(5)));
    EXPECT_EQ(pdu::operation_tag(silent.received_pdus(0)[0]), pdu::kBindRequest);
}

TEST(ThreadedReferrals, AbandonWhileAnotherThreadChasesTheReferral)
{
    // One thread waits for a search whose referral it chases; the referral
    // server holds the automatic bind unanswered. Another thread abandons
    // the search meanwhile: the chasing thread comes back to nothing freed
    // under it, and its wait ends.
    FakeLdapServer silent({Step::read_for(std::chrono::seconds(30))});
    FakeLdapServer origin({Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                                         {pdu::kSearchRequest, {referral_done(1, silent.url() + "/o=b")}}})});
    Session ld = open_v3(origin.host_port());
    ldap_set_rebind_proc(ld.get(), &simple_rebind);
    struct timeval operation_limit = {2, 0};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &operation_limit), LDAP_SUCCESS);
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    int id = ldap_search(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    Watchdog watchdog(std::chrono::seconds(20), "a chase whose search was abandoned");
    int type = 1;
    std::thread waiter([&] {
        LDAPMessage *raw = nullptr;
        struct timeval limit = {3, 0};
        type = ldap_result(ld.get(), id, 1, &limit, &raw);
        ldap_msgfree(raw);
    });
    ASSERT_TRUE(silent.wait_for_pdus(0, 1, std::chrono::seconds(5)));
    EXPECT_EQ(ldap_abandon(ld.get(), id), 0);
    waiter.join();
    EXPECT_LE(type, 0);
    EXPECT_EQ(ld->ld_requests, nullptr);
}

TEST(ThreadedReferrals, WaitsWithoutTimeStillChaseReferralsThatNeedABind)
{
    // A caller that only looks whether something has come (a zero time
    // limit) still gets a referral followed that needs an automatic bind:
    // the bind is the chase's own wait, not bounded by the caller's look.
    FakeLdapServer target({Step::answer(
        {{pdu::kBindRequest, {pdu::bind_response(1)}},
         {pdu::kSearchRequest, {pdu::search_entry(1, "cn=there,o=b", {{"cn", {"there"}}}), pdu::search_done(1)}}})});
    FakeLdapServer origin({Step::answer({{pdu::kBindRequest, {pdu::bind_response(1)}},
                                         {pdu::kSearchRequest, {referral_done(1, target.url() + "/o=b")}}})});
    Session ld = open_v3(origin.host_port());
    ldap_set_rebind_proc(ld.get(), &simple_rebind);
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    int id = ldap_search(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    LDAPMessage *raw = nullptr;
    int type = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (type == 0 && std::chrono::steady_clock::now() < deadline) {
        struct timeval none = {0, 0};
        type = ldap_result(ld.get(), id, 1, &none, &raw);
        if (type == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Result res(raw);
    ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_result2error(ld.get(), raw, 0), LDAP_SUCCESS);
    EXPECT_EQ(entry_dns(ld.get(), raw), std::vector<std::string>{"cn=there,o=b"});
}

TEST(ThreadedReferrals, SixteenThreadsOnSlapdWithChasedReferences)
{
    // Sixteen threads share one session on the first slapd; one operation
    // in twelve is a subtree search over the referral entry, whose search
    // reference is chased to the second slapd.
    remote_referral();
    constexpr int kRuns = 10;
    constexpr int kThreads = 16;
    constexpr int kOperations = 48;
    for (int run = 0; run < kRuns; run++) {
        Session ld = open_v3(first().host_port());
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
        std::atomic<int> wrong{0};
        {
            Watchdog watchdog(std::chrono::seconds(60), "run " + std::to_string(run) + " on slapd");
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kOperations; i++) {
                        bool chased = (t * kOperations + i) % 12 == 0;
                        LDAPMessage *raw = nullptr;
                        struct timeval limit = {20, 0};
                        int rc = chased ? ldap_search_st(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(uid=alice)",
                                                         nullptr, 0, &limit, &raw)
                                        : ldap_search_st(ld.get(), "ou=people,o=example", LDAP_SCOPE_ONELEVEL,
                                                         "(uid=bob)", nullptr, 0, &limit, &raw);
                        Result res(raw);
                        std::vector<std::string> dns = rc == LDAP_SUCCESS ? entry_dns(ld.get(), raw)
                                                                          : std::vector<std::string>{};
                        std::sort(dns.begin(), dns.end());
                        std::vector<std::string> expected =
                            chased ? std::vector<std::string>{"uid=alice,ou=people,o=example",
                                                              "uid=alice,ou=people,ou=remote,o=example"}
                                   : std::vector<std::string>{"uid=bob,ou=people,o=example"};
                        if (rc != LDAP_SUCCESS || dns != expected)
                            wrong++;
                    }
                });
            }
            for (auto &thread : threads)
                thread.join();
        }
        EXPECT_EQ(wrong.load(), 0) << "run " << run;
        if (HasFailure())
            break;
    }
}

} // namespace
