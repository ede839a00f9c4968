// The engine against a scriptable fake server, for what a real server never
// does: silence, a close in the middle of a message, malformed responses,
// unsolicited messages; and what the client must send: the AbandonRequest of
// a timed-out search, an UnbindRequest on every connection, no secret in the
// trace.
#include "core_test_util.h"
#include "fake_server.h"
#include "ldap_pdu.h"

#include <gtest/gtest.h>

#include <libldap/internal.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

namespace {

using core_test::Session;
using quv::test::FakeLdapServer;
using Step = FakeLdapServer::Step;
namespace pdu = quv::test::pdu;
using namespace std::chrono_literals;

// Passes host and port as one string, leaving the separate port argument at 0. No connection is
// opened yet; that happens with the first request, as the idle session in the unbind test shows.
Session connect(const FakeLdapServer &server)
{
    return core_test::init_v3(server.host_port());
}

// Uses the steady clock, so a change of the system time during a test cannot spoil the limits
// checked against it.
long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The server takes the search and then only reads, so the client's own time limit must end the
// wait. The reading step also records what the client sends afterwards: first the AbandonRequest,
// then the UnbindRequest.
TEST(FakeServer, TimedOutSearchSendsAnAbandonRequestAndGives85)
{
    FakeLdapServer server({Step::receive_pdu(), Step::read_for(5000ms)});
    Session ld = connect(server);
    struct timeval timeout = {1, 0};
    LDAPMessage *res = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_search_st(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &timeout,
                             &res),
              LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_TIMEOUT);
    // The lower bound shows that the client really waited for its one second, with 50 ms of slack
    // for timer rounding; the upper one, that it did not wait for the server's 5 seconds.
    EXPECT_GE(elapsed_ms(start), 950);
    EXPECT_LT(elapsed_ms(start), 3000);
    // The request may still be on its way when the search call returns, so wait for both PDUs
    // before indexing the list.
    ASSERT_TRUE(server.wait_for_pdus(0, 2, 5000ms));
    auto pdus = server.received_pdus(0);
    EXPECT_EQ(pdu::operation_tag(pdus[0]), pdu::kSearchRequest);
    EXPECT_EQ(pdu::operation_tag(pdus[1]), pdu::kAbandonRequest);
    int searched = pdu::message_id(pdus[0]).value_or(-1);
    // The AbandonRequest names the search: 30 len 02 01 id 50 01 searched.
    EXPECT_EQ(pdus[1].back(), static_cast<std::uint8_t>(searched));
    // release() takes the handle away from the owning pointer, which would otherwise unbind the
    // same session a second time at the end of the test.
    EXPECT_EQ(ldap_unbind(ld.release()), 0);
    ASSERT_TRUE(server.wait_for_pdus(0, 3, 5000ms));
    EXPECT_EQ(pdu::operation_tag(server.received_pdus(0)[2]), pdu::kUnbindRequest);
}

TEST(FakeServer, MsgdeleteDropsTheQueuedResponsesOfOneRequest)
{
    // Both searches are answered only after both have arrived, the first one
    // completely before the second, so collecting the second leaves the first
    // whole in the queue.
    pdu::Bytes answers;
    // The ids are written into the answers in advance: a new session numbers its requests from 1,
    // which the assertions on first and second confirm before the answers are used.
    for (const pdu::Bytes &part : {pdu::search_entry(1, "cn=a,o=example", {{"cn", {"a"}}}),
                                   pdu::search_entry(1, "cn=b,o=example", {{"cn", {"b"}}}), pdu::search_done(1),
                                   pdu::search_entry(2, "cn=c,o=example", {{"cn", {"c"}}}), pdu::search_done(2)})
        answers.insert(answers.end(), part.begin(), part.end());
    FakeLdapServer server({Step::receive_pdu(), Step::receive_pdu(), Step::send(answers), Step::read_for(5000ms)});
    Session ld = connect(server);
    int first = ldap_search(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    int second = ldap_search(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_EQ(first, 1);
    ASSERT_EQ(second, 2);
    struct timeval wait = {5, 0};
    LDAPMessage *res = nullptr;
    // Asking for all of the second search means reading past the three messages of the first,
    // which come earlier in the stream and have to be queued on the way.
    ASSERT_EQ(ldap_result(ld.get(), second, 1, &wait, &res), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(res);
    // The first call removes the queued messages and gives 0; the second finds none under that id
    // and gives -1.
    EXPECT_EQ(ldap_msgdelete(ld.get(), first), 0);
    EXPECT_EQ(ldap_msgdelete(ld.get(), first), -1);
    // Nothing of the first search is left to collect.
    struct timeval zero = {0, 0};
    res = nullptr;
    // A zero time limit only polls, and 0 is the return value for nothing available, so the test
    // does not hang if the queue is empty.
    EXPECT_EQ(ldap_result(ld.get(), first, 0, &zero, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_unbind(ld.release()), 0);
}

TEST(FakeServer, CloseInTheMiddleOfAMessageGives81)
{
    pdu::Bytes entry = pdu::search_entry(1, "cn=x,o=example", {{"cn", {"x"}}});
    // Half of the entry includes its header, so the client knows how many bytes are due and is
    // waiting for the remainder when the connection closes.
    pdu::Bytes half(entry.begin(), entry.begin() + static_cast<long>(entry.size() / 2));
    FakeLdapServer server({Step::receive_pdu(), Step::send(half), Step::close()});
    Session ld = connect(server);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_s(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SERVER_DOWN);
    ldap_msgfree(res);
    EXPECT_EQ(ldap_unbind(ld.release()), 0);
}

// ---- The largest accepted message ----------------------------------------------------

unsigned long max_message_size(LDAP *ld)
{
    unsigned long size = 0;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_MAX_MESSAGE_SIZE, &size), LDAP_SUCCESS);
    return size;
}

// The option has two levels: a null handle addresses the process-wide value, a session handle that
// session's own. Setting 0 removes a value, so a session falls back to the process and the process
// to the built-in default.
TEST(FakeServer, LargestMessageSizeOption)
{
    EXPECT_EQ(max_message_size(nullptr), LDAP_MAX_MESSAGE_SIZE_DEFAULT);
    EXPECT_EQ(LDAP_MAX_MESSAGE_SIZE_DEFAULT, 512ul * 1024 * 1024);
    Session ld(ldap_init("h", 0));
    Session other(ldap_init("h", 0));
    // A session without a value of its own follows the process-wide one.
    EXPECT_EQ(max_message_size(ld.get()), LDAP_MAX_MESSAGE_SIZE_DEFAULT);
    struct Case {
        const char *name;
        LDAP *target;
        unsigned long value;
        int rc;
        unsigned long session; // what ld then reports
        unsigned long process; // what the null handle then reports
    } cases[] = {
        {"a session's own", ld.get(), 4096, 0, 4096, LDAP_MAX_MESSAGE_SIZE_DEFAULT},
        {"the largest BER length", ld.get(), 0x7FFFFFFEul, 0, 0x7FFFFFFEul, LDAP_MAX_MESSAGE_SIZE_DEFAULT},
        {"beyond the largest", ld.get(), 0x7FFFFFFFul, LDAP_PARAM_ERROR, 0x7FFFFFFEul, LDAP_MAX_MESSAGE_SIZE_DEFAULT},
        {"0 restores the process-wide one", ld.get(), 0, 0, LDAP_MAX_MESSAGE_SIZE_DEFAULT,
         LDAP_MAX_MESSAGE_SIZE_DEFAULT},
        {"the process-wide one", nullptr, 1000, 0, 1000, 1000},
        {"0 restores the built-in default", nullptr, 0, 0, LDAP_MAX_MESSAGE_SIZE_DEFAULT,
         LDAP_MAX_MESSAGE_SIZE_DEFAULT},
    };
    // The rows build on each other and must keep their order. The refused 0x7FFFFFFF leaves
    // 0x7FFFFFFE in place, and the session reports 1000 only because the row before had cleared
    // its own value. The last row restores the default for later tests in this process.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ldap_set_option(c.target, LDAP_OPT_MAX_MESSAGE_SIZE, &c.value), c.rc);
        EXPECT_EQ(max_message_size(ld.get()), c.session);
        EXPECT_EQ(max_message_size(nullptr), c.process);
    }
    // This session never had a value of its own, so nothing set on ld may show here.
    EXPECT_EQ(max_message_size(other.get()), LDAP_MAX_MESSAGE_SIZE_DEFAULT);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_MAX_MESSAGE_SIZE, nullptr), LDAP_PARAM_ERROR);
}

TEST(FakeServer, MessagesAboveTheLargestSizeAreRefusedAtOnce)
{
    // With its value of 300 characters the encoded entry is longer than 300 but shorter than 400
    // bytes, which puts it between the two limits of 200 and 400 below.
    pdu::Bytes entry = pdu::search_entry(1, "cn=x,o=example", {{"cn", {std::string(300, 'x')}}});
    // Only the header of a message of 600 MiB, which never comes.
    pdu::Bytes huge = pdu::from_hex("30 84 25 80 00 00 02 01 01 64");
    struct Case {
        const char *name;
        pdu::Bytes answer;
        unsigned long limit; // 0: the default
        int rc;
    } cases[] = {
        {"under the session's limit", entry, 400, LDAP_SUCCESS},
        {"over the session's limit", entry, 200, LDAP_SERVER_DOWN},
        {"600 MiB announced, default limit", huge, 0, LDAP_SERVER_DOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLdapServer server({Step::receive_pdu(), Step::send(c.answer), Step::send(pdu::search_done(1)),
                               Step::read_for(5000ms)});
        Session ld = connect(server);
        if (c.limit != 0) {
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_MAX_MESSAGE_SIZE, &c.limit), LDAP_SUCCESS);
        }
        // The time limit tells the two outcomes apart: a client that waited for the announced 600
        // MiB would end with LDAP_TIMEOUT after 3 seconds, while LDAP_SERVER_DOWN means that it
        // refused the message on its header alone.
        struct timeval timeout = {3, 0};
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_st(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                 &timeout, &res),
                  c.rc);
        ldap_msgfree(res);
    }
}

TEST(FakeServer, AbandonFreesThePartOfAMessageReadSoFar)
{
    // The answer to the first search stops a quarter of the way through a
    // large entry; the search times out and is abandoned, the rest of the
    // entry comes after that and must be passed over unread.
    pdu::Bytes entry = pdu::search_entry(1, "cn=big,o=example", {{"cn", {std::string(256 * 1024, 'x')}}});
    pdu::Bytes head(entry.begin(), entry.begin() + static_cast<long>(entry.size() / 4));
    pdu::Bytes rest(entry.begin() + static_cast<long>(entry.size() / 4), entry.end());
    // The second receive step takes the AbandonRequest, so the rest of the entry is held back
    // until the client has given up the search. The next search then shares the connection with
    // that leftover data.
    FakeLdapServer server(
        {Step::receive_pdu(), Step::send(head), Step::receive_pdu(), Step::send(rest),
         Step::answer({{pdu::kSearchRequest,
                        {pdu::search_entry(1, "cn=second,o=example", {{"cn", {"second"}}}), pdu::search_done(1)}}})});
    Session ld = connect(server);
    struct timeval timeout = {0, 500000};
    LDAPMessage *raw = nullptr;
    EXPECT_EQ(ldap_search_st(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(cn=big)", nullptr, 0, &timeout, &raw),
              LDAP_TIMEOUT);
    ASSERT_NE(ld->ld_defconn, nullptr);
    // lconn_ber holds the message being read on a connection. It must be null after the abandon,
    // while the connection itself stays open for the next search.
    EXPECT_EQ(ld->ld_defconn->lconn_ber, nullptr);
    // Succeeds only if the client finds the start of the next message, which means skipping
    // exactly the remaining three quarters of the abandoned entry. The DN check then shows that
    // nothing of the first search leaked into this result.
    ASSERT_EQ(ldap_search_s(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(cn=second)", nullptr, 0, &raw),
              LDAP_SUCCESS);
    core_test::Result res(raw);
    EXPECT_EQ(core_test::entry_dns(ld.get(), res.get()), std::set<std::string>{"cn=second,o=example"});
}

// The expected codes follow from how far the client can read. A length that is too large or
// malformed breaks the connection (81), a complete message with bad contents is a decoding or
// local error, and a believable length with too few bytes looks like a slow server. For example,
// 30 0c announces 12 bytes but 6 follow, so the search times out.
TEST(FakeServer, MalformedResponsesGiveACodeOrATimeOut)
{
    // Two rows differ only in the size announced: 10 00 00 is 1 MiB, under the default limit, so
    // the client waits for it; 7f 00 00 00 is almost 2 GiB and is refused. In the last row the
    // inner list claims 9 bytes with none left, yet the search succeeds, as the outer lengths are
    // right.
    struct Case {
        const char *name;
        pdu::Bytes response;
        int expected; // the code of ldap_search_st with a 1 second time-out
    } cases[] = {
        {"not a SEQUENCE", pdu::from_hex("31 05 02 01 01 65 00"), LDAP_LOCAL_ERROR},
        {"a message id that is no integer", pdu::from_hex("30 05 04 01 01 65 00"), LDAP_DECODING_ERROR},
        {"an empty message id", pdu::from_hex("30 02 02 00"), LDAP_DECODING_ERROR},
        {"a response for an unknown id", pdu::search_done(77), LDAP_TIMEOUT},
        {"a message without an operation", pdu::from_hex("30 03 02 01 01"), LDAP_DECODING_ERROR},
        {"an empty result", pdu::from_hex("30 05 02 01 01 65 00"), LDAP_DECODING_ERROR},
        {"a PDU cut short", pdu::from_hex("30 0c 02 01 01 65 07 0a"), LDAP_TIMEOUT},
        {"nine length bytes", pdu::from_hex("30 89 00 00 00 00 00 00 00 00 05"), LDAP_SERVER_DOWN},
        {"a length far larger than sent", pdu::from_hex("30 83 10 00 00 02 01 01 65"), LDAP_TIMEOUT},
        {"a length above the largest message size", pdu::from_hex("30 84 7f 00 00 00 02 01 01 65"),
         LDAP_SERVER_DOWN},
        {"a length that wraps", pdu::from_hex("30 88 ff ff ff ff ff ff ff ff 02 01 01"), LDAP_SERVER_DOWN},
        {"a zero length", pdu::from_hex("30 00"), LDAP_SERVER_DOWN},
        {"an entry with a broken attribute list",
         pdu::join({pdu::from_hex("30 0a 02 01 01 64 05 04 01 78 30 09"), pdu::search_done(1)}), LDAP_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server and session, because a broken stream cannot be used for the
        // next case. The server stays connected for 4 seconds, so a code within 2.5 seconds is the
        // client's own decision and not the effect of a close.
        FakeLdapServer server({Step::receive_pdu(), Step::send(c.response), Step::read_for(4000ms)});
        Session ld = connect(server);
        struct timeval timeout = {1, 0};
        LDAPMessage *res = nullptr;
        auto start = std::chrono::steady_clock::now();
        int rc = ldap_search_st(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &timeout,
                                &res);
        EXPECT_EQ(rc, c.expected);
        EXPECT_LT(elapsed_ms(start), 2500);
        // Whatever came back can be walked without harm.
        for (LDAPMessage *e = ldap_first_entry(ld.get(), res); e != nullptr; e = ldap_next_entry(ld.get(), e)) {
            // The values read are thrown away: the point is to run each reader over the entry
            // whose attribute list is broken.
            core_test::entry_attributes(ld.get(), e);
            ldap_count_attributes(ld.get(), e);
            ldap_value_free(ldap_get_values(ld.get(), e, "cn"));
        }
        ldap_msgfree(res);
        EXPECT_EQ(ldap_unbind(ld.release()), 0);
    }
}

TEST(FakeServer, UnsolicitedNoticeIsDeliveredUnderIdZero)
{
    // In the result bytes, 0a 01 34 is the enumerated code 52 (unavailable) and 0a 01 0a is 10
    // (referral); the two 04 00 are an empty matched DN and an empty error text.
    struct Case {
        const char *name;
        const char *result;     // result code, matched DN, error text
        const char *referral;   // a referral URL, or nullptr
        int expected_code;
    };
    const Case cases[] = {
        // A notice of disconnection.
        {"disconnection", "0a 01 34 04 00 04 00", nullptr, LDAP_UNAVAILABLE},
        // A notice carrying a referral: it answers no request, so there is
        // nothing to chase and it reaches the caller as it came.
        {"referral", "0a 01 0a 04 00 04 00", "ldap://127.0.0.1:1/o=elsewhere", LDAP_REFERRAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pdu::Bytes parts = pdu::from_hex(c.result);
        if (c.referral != nullptr)
            parts = pdu::join({parts, pdu::element(0xa3, pdu::element(0x04, c.referral))});
        // Tag 0x78 is an ExtendedResponse and 0x8a its response name, here the OID of the notice
        // of disconnection. The optional referral, tag 0xa3, belongs before the name.
        pdu::Bytes op = pdu::element(0x78, pdu::join({parts, pdu::element(0x8a, "1.3.6.1.4.1.1466.20036")}));
        pdu::Bytes notice = pdu::message(0, op);
        // The notice goes out ahead of the search's answer, so the search has to pass over it,
        // keep it in the queue and still finish with its own result.
        FakeLdapServer server({Step::receive_pdu(), Step::send(pdu::join({notice, pdu::search_done(1)})),
                               Step::read_for(3000ms)});
        Session ld = connect(server);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_s(ld.get(), "o=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
                  LDAP_SUCCESS);
        ldap_msgfree(res);
        res = nullptr;
        struct timeval zero = {0, 0};
        // Id 0 asks for unsolicited messages. With the zero time limit the notice has to be at
        // hand already, put aside during the search.
        ASSERT_EQ(ldap_result(ld.get(), 0, 1, &zero, &res), LDAP_RES_EXTENDED);
        EXPECT_EQ(ldap_msgid(res), 0);
        int code = -1;
        char **referrals = nullptr;
        // The last argument 1 makes the call free res, so there is no ldap_msgfree after it; the
        // referrals are a separate array that the test frees itself.
        ASSERT_EQ(ldap_parse_result(ld.get(), res, &code, nullptr, nullptr, &referrals, nullptr, 1), LDAP_SUCCESS);
        EXPECT_EQ(code, c.expected_code);
        if (c.referral != nullptr) {
            ASSERT_NE(referrals, nullptr);
            EXPECT_STREQ(referrals[0], c.referral);
            EXPECT_EQ(referrals[1], nullptr);
        } else {
            EXPECT_EQ(referrals, nullptr);
        }
        ldap_value_free(referrals);
        // Only the search went out: no chase was sent anywhere.
        EXPECT_EQ(server.received_pdus(0).size(), 1u);
    }
}

TEST(FakeServer, UnbindGoesOutOnEveryOpenConnection)
{
    FakeLdapServer first({Step::read_for(5000ms)});
    FakeLdapServer second({Step::read_for(5000ms)});
    Session ld = connect(first);
    // The asynchronous bind is used only to open the first connection; its answer never comes and
    // is not waited for. A positive return value is the message id.
    ASSERT_GT(ldap_simple_bind(ld.get(), nullptr, nullptr), 0);
    {
        // A second connection, as referral chasing opens them.
        SessionGuard guard(ld.get());
        // Zeroed memory leaves each field not set below null or 0, including the link to a next
        // server, so this is a list of one.
        auto *server = static_cast<LDAPServer *>(calloc(1, sizeof(LDAPServer)));
        server->lsrv_host = strdup("127.0.0.1");
        server->lsrv_port = second.port();
        LDAPServer *list = server;
        // The call gets the address of the list head and can change it. What remains is therefore
        // freed through list, and server must not be used afterwards.
        LDAPConn *lc = new_connection(ld.get(), &list, 0, 1);
        free_servers(list);
        ASSERT_NE(lc, nullptr);
        use_connection(ld.get(), lc);
    }
    ASSERT_TRUE(second.wait_for_connections(1, 5000ms));
    EXPECT_EQ(ldap_unbind(ld.release()), 0);
    for (FakeLdapServer *server : {&first, &second}) {
        // The first server sees the bind and the unbind, the second only the unbind, since nothing
        // else was sent on the extra connection. In both cases the last PDU must be the
        // UnbindRequest.
        ASSERT_TRUE(server->wait_for_pdus(0, server == &first ? 2 : 1, 5000ms));
        auto pdus = server->received_pdus(0);
        EXPECT_EQ(pdu::operation_tag(pdus.back()), pdu::kUnbindRequest);
        EXPECT_TRUE(server->wait_until_finished(0, 5000ms) || server->client_closed(0));
    }

    // A session that never connected sends nothing.
    FakeLdapServer third({Step::read_for(500ms)});
    Session idle = connect(third);
    EXPECT_EQ(ldap_unbind(idle.release()), 0);
    // Unbinding must not open a connection merely to say goodbye on it.
    EXPECT_EQ(third.connection_count(), 0u);

    // ldap_unbind_ext with a control.
    FakeLdapServer fourth({Step::read_for(5000ms)});
    Session ext = connect(fourth);
    ASSERT_GT(ldap_simple_bind(ext.get(), nullptr, nullptr), 0);
    // The control has no value and is not critical. The array handed over ends with a null
    // pointer, which marks its length.
    LDAPControl control = {const_cast<char *>("1.2.3"), {0, nullptr}, 0};
    LDAPControl *controls[] = {&control, nullptr};
    EXPECT_EQ(ldap_unbind_ext(ext.release(), controls, nullptr), 0);
    ASSERT_TRUE(fourth.wait_for_pdus(0, 2, 5000ms));
    auto pdus = fourth.received_pdus(0);
    EXPECT_EQ(pdu::operation_tag(pdus[1]), pdu::kUnbindRequest);
    EXPECT_EQ(pdus.size(), 2u);
}

// ldap_destroy closes every connection of the session and frees it without
// an UnbindRequest: the server sees the bind, then the connection closed.
TEST(FakeServer, DestroyClosesWithoutAnUnbindRequest)
{
    FakeLdapServer server({Step::read_for(5000ms)});
    Session ld = connect(server);
    ASSERT_GT(ldap_simple_bind(ld.get(), nullptr, nullptr), 0);
    // Makes sure that the bind has arrived before the session is destroyed, so the count of one
    // PDU further down cannot fail because of timing.
    ASSERT_TRUE(server.wait_for_pdus(0, 1, 5000ms));
    EXPECT_EQ(ldap_destroy(ld.release()), LDAP_SUCCESS);
    // Only when the server has finished with the connection is its list of PDUs final; counting
    // earlier could miss an UnbindRequest that was still under way.
    EXPECT_TRUE(server.wait_until_finished(0, 5000ms));
    EXPECT_TRUE(server.client_closed(0));
    auto pdus = server.received_pdus(0);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdu::operation_tag(pdus[0]), pdu::kBindRequest);
    EXPECT_EQ(ldap_destroy(nullptr), LDAP_PARAM_ERROR);
}

TEST(FakeServer, SaslBindInProgressReturnsTheServerCredentials)
{
    // Tag 0x61 is a BindResponse, 0a 01 0e the code 14 (SASL bind in progress), and 0x87 the field
    // for the server's credentials.
    pdu::Bytes op = pdu::element(0x61, pdu::join({pdu::from_hex("0a 01 0e 04 00 04 00"), pdu::element(0x87, "challenge")}));
    FakeLdapServer server({Step::answer({{pdu::kBindRequest, {pdu::message(1, op)}}}, 1)});
    Session ld = connect(server);
    struct berval cred = {5, const_cast<char *>("hello")};
    struct berval *servercred = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), "", "CRAM-MD5", &cred, nullptr, nullptr, &servercred),
              LDAP_SASL_BIND_IN_PROGRESS);
    // The credentials must come back although the code is not LDAP_SUCCESS: a mechanism with
    // several steps needs them to compute its next answer. The caller owns them and frees them
    // with ber_bvfree.
    ASSERT_NE(servercred, nullptr);
    EXPECT_EQ(std::string(servercred->bv_val, servercred->bv_len), "challenge");
    ber_bvfree(servercred);
    // The session remembers mechanism and method while the bind is still unfinished.
    EXPECT_STREQ(ld->ld_sasl_mechanism, "CRAM-MD5");
    EXPECT_EQ(ld->ld_bind_method, LDAP_BIND_METHOD_SASL);
}

TEST(FakeServer, NoSecretReachesTheTrace)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/core-trace-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    ASSERT_EQ(ldap_set_debug_file(path), 0);
    ldap_set_debug_level(0xFFFF);
    {
        // Declared before the session, so at the end of the block the session is unbound first,
        // while the server still exists and the trace is still on. That puts the unbind into the
        // trace as well.
        FakeLdapServer server({Step::answer({{pdu::kBindRequest, {pdu::bind_response(1, 0)}}}, 3)});
        Session ld = connect(server);
        EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=admin", "S3cretPassw0rd"), LDAP_SUCCESS);
        struct berval cred = {13, const_cast<char *>("SaslS3cretXyz")};
        // The outcome of this bind does not matter, only what sending it writes to the trace.
        ldap_sasl_bind_s(ld.get(), "", "PLAIN", &cred, nullptr, nullptr, nullptr);
    }
    ldap_set_debug_level(0);
    // Turns the trace away from the temporary file before that is read and deleted.
    ldap_set_debug_file("stderr");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    std::string trace = text.str();
    // Proves that the trace was written at all; with an empty file the searches for secrets below
    // would pass without testing anything.
    EXPECT_NE(trace.find("ber_flush"), std::string::npos);
    EXPECT_EQ(trace.find("S3cret"), std::string::npos);
    EXPECT_EQ(trace.find("Passw0rd"), std::string::npos);
    EXPECT_EQ(trace.find("SaslS3"), std::string::npos);
    // Nor in the hex columns: "S3cr" is 53336372.
    EXPECT_EQ(trace.find("53336372"), std::string::npos);
}

// The attribute walk and the value lookup by name on entries a real server
// would not send: names of 400 characters and more (cut to 400, and nothing
// after them lost), a type sent twice (the first one answers by name), names
// differing only in case.
TEST(FakeServer, AttributeWalkCutsLongNamesAndFindsEveryLaterAttribute)
{
    // Each long name repeats a different letter, so the names stay distinct after the cut to 400.
    // The one of exactly 400 characters checks the boundary, where nothing may be cut.
    const std::string name400(400, 'a');
    const std::string name401 = std::string(400, 'b') + "X";
    const std::string name900 = std::string(400, 'c') + std::string(500, 'Z');
    const std::vector<pdu::Attribute> attributes = {
        {"cn", {"one"}},         {name400, {"v400"}}, {name401, {"v401"}}, {name900, {"v900"}},
        {"Mail", {"m1", "m2"}}, {"cn", {"second cn"}}, {"sn", {}},
    };
    FakeLdapServer server({Step::receive_pdu(),
                           Step::send(pdu::join({pdu::search_entry(1, "o=example", attributes), pdu::search_done(1)})),
                           Step::read_for(3000ms)});
    Session ld = connect(server);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "o=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    LDAPMessage *e = ldap_first_entry(ld.get(), res);
    ASSERT_NE(e, nullptr);
    // The repeated cn and the sn without values each count, which makes 7 and not 6 or 5.
    EXPECT_EQ(ldap_count_attributes(ld.get(), e), 7);

    // The walk: every name, long ones cut to 400 characters, each one's
    // values found by the name returned.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"cn", {"one"}},
        {name400, {"v400"}},
        {name401.substr(0, 400), {"v401"}},
        {name900.substr(0, 400), {"v900"}},
        {"Mail", {"m1", "m2"}},
        {"cn", {"one"}}, // by name, the first cn answers
        {"sn", {}},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> walked;
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld.get(), e, &ber); a != nullptr; a = ldap_next_attribute(ld.get(), e, ber)) {
        std::vector<std::string> values;
        // Values are looked up by the returned name and not by position in the walk, which is why
        // the second cn is expected to show "one" and never "second cn".
        struct berval **bv = ldap_get_values_len(ld.get(), e, a);
        for (int i = 0; bv != nullptr && bv[i] != nullptr; i++)
            values.emplace_back(bv[i]->bv_val, bv[i]->bv_len);
        ldap_value_free_len(bv);
        walked.emplace_back(a, values);
        ldap_memfree(a);
    }
    // The walk returns null both at its end and on an error, so the error number has to tell that
    // it reached the end.
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SUCCESS);
    // The 0 frees only the walk's position and not the data underneath, which still belongs to res
    // and is needed for the lookups below.
    ldap_ber_free(ber, 0);
    EXPECT_EQ(walked, expected);

    // By name without a walk: case ignored, the cut name finds the long
    // attribute, the uncut name is not a name of this entry.
    const struct {
        std::string name;
        const char *first; // first value, or nullptr for none with 84
    } lookups[] = {
        {"MAIL", "m1"}, {"CN", "one"}, {name400, "v400"}, {name401.substr(0, 400), "v401"},
        {name401, nullptr}, {name900, nullptr}, {"uid", nullptr}, {"c", nullptr},
    };
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.name.substr(0, 8) + " of " + std::to_string(l.name.size()));
        char **values = ldap_get_values(ld.get(), e, l.name.c_str());
        if (l.first == nullptr) {
            EXPECT_EQ(values, nullptr);
            EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_DECODING_ERROR);
        } else {
            ASSERT_NE(values, nullptr);
            EXPECT_STREQ(values[0], l.first);
        }
        ldap_value_free(values);
    }
    ldap_msgfree(res);
}

// Types that a NUL cuts short are seen, walked and looked up as the part
// before the NUL; the walk's names find the first attribute of each name, also
// when a later type differs only in case or in what follows its NUL.
TEST(FakeServer, AttributeTypesCutByNulAnswerAsTheirVisibleName)
{
    // The explicit lengths 5 and 3 keep the NUL and what follows it in the type; built from the
    // literal alone, both strings would end at "gn".
    const std::vector<pdu::Attribute> attributes = {
        {std::string("gn\0ab", 5), {"first"}}, {"GN", {"second"}}, {std::string("gn\0", 3), {"third"}},
        {"gnx", {"fourth"}},
    };
    FakeLdapServer server({Step::receive_pdu(),
                           Step::send(pdu::join({pdu::search_entry(1, "o=example", attributes), pdu::search_done(1)})),
                           Step::read_for(3000ms)});
    Session ld = connect(server);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "o=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    LDAPMessage *e = ldap_first_entry(ld.get(), res);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, std::string>> walked;
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld.get(), e, &ber); a != nullptr; a = ldap_next_attribute(ld.get(), e, ber)) {
        char **values = ldap_get_values(ld.get(), e, a);
        walked.emplace_back(a, values != nullptr && values[0] != nullptr ? values[0] : "(none)");
        ldap_value_free(values);
        ldap_memfree(a);
    }
    ldap_ber_free(ber, 0);
    // The first three types all read as "gn" when case is ignored, so each lookup stops at the
    // first attribute. "second" and "third" therefore cannot be reached by name.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"gn", "first"}, {"GN", "first"}, {"gn", "first"}, {"gnx", "fourth"}};
    EXPECT_EQ(walked, expected);
    // The two failing names test both directions: "g" is shorter than any type here and "gnxy"
    // longer, so the match must cover the whole visible name.
    const struct {
        const char *name;
        const char *first;
    } lookups[] = {{"Gn", "first"}, {"GNX", "fourth"}, {"g", nullptr}, {"gnxy", nullptr}};
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.name);
        char **values = ldap_get_values(ld.get(), e, l.name);
        if (l.first == nullptr) {
            EXPECT_EQ(values, nullptr);
        } else {
            ASSERT_NE(values, nullptr);
            EXPECT_STREQ(values[0], l.first);
        }
        ldap_value_free(values);
    }
    ldap_msgfree(res);
}

} // namespace
