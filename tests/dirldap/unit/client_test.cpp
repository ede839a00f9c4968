// LDAPClient on the scripted stub driver: sessions, binds, searches, the
// entry walk into LDAPSearchResults, updates and their trace.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ldapclient.h"
#include "ldapsearch.h"
#include "stub.h"
#include "tavdir.h"
#include "trace_capture.h"

namespace {

using tavtest::Stub;

// Drives LDAPClient against a stub driver that answers as scripted and records its calls, so no
// server is needed. A test sets the stub's results, runs the client, then compares return values,
// exceptions, call counts and, in some tests, the trace. The stub's state is one copy for the
// program, so SetUp clears it before each test. Failures show in two ways: login and search throw,
// while updates return 0, and getErrno() gives the code. The last test needs no stub and checks
// the time limit read from the environment.
class ClientOnStub : public ::testing::Test {
protected:
    void SetUp() override { stub.reset(); }

    std::unique_ptr<LDAPClient> makeClient(const char* host = "ldap.example", int port = 389, int version = 3) {
        return std::make_unique<LDAPClient>(TAVConstString(host), TAVConstString(TAVTEST_STUB_DRIVER), port,
                                            version);
    }

    // Runs `call`, expecting a TAVDIRException; returns it.
    template <typename Call>
    static TAVDIRException expectFailure(Call call) {
        // Other exception types pass through and fail the test by themselves. When nothing is
        // thrown, the failure is recorded and an exception with an empty message is returned, so
        // the caller's own checks still run.
        try {
            call();
        } catch (const TAVDIRException& e) {
            return e;
        }
        ADD_FAILURE() << "no TAVDIRException";
        return TAVDIRException("", 0, -1, "");
    }

    // Loaded from the same path that makeClient() gives the client, which is what makes both use
    // one copy of the stub's state.
    const Stub& stub = Stub::load(TAVTEST_STUB_DRIVER);
};

TEST_F(ClientOnStub, ConstructionBindsTheDriverAndTracesItsScopes) {
    // Has to exist before the client, whose constructor already writes trace records.
    tavtest::TraceCapture trace;
    auto client = makeClient("ldap.example", 1389, 2);
    EXPECT_NE(client->driverHandle(), nullptr);
    EXPECT_NE(client->driverTable().ldap_get_errno, nullptr);
    EXPECT_NE(client->driverTable().ldap_ber_free, nullptr);
    EXPECT_FALSE(client->hasSession());
    EXPECT_EQ(stub.calls("ldap_init"), 0) << "construction does not contact the server";

    const std::string path = TAVTEST_STUB_DRIVER;
    // Level 0x80000000 holds the records for entering a scope and 0x40000000 those for leaving it.
    // The constructor calls connectDynamic(), so the inner scope comes second here and first in
    // the list below.
    EXPECT_EQ(trace.texts(0x80000000u),
              (std::vector<std::string>{"LDAPClient(ldap.example , 1389 , 2 )",
                                        "LDAPClient::connectDynamic(  Driver Path: " + path + " )"}));
    EXPECT_EQ(trace.texts(0x40000000u),
              (std::vector<std::string>{"LDAPClient::connectDynamic(  Driver Path: " + path + " )",
                                        "LDAPClient(ldap.example , 1389 , 2 )"}));
    const auto records = trace.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().file, "dirldap/src/ldapclient.cpp");
    EXPECT_GT(records.front().line, 0);
    // The last record is the constructor's exit; exit records carry no source position.
    EXPECT_EQ(records.back().file, "-");
    EXPECT_EQ(records.back().line, 0);
}

#if !QUV_PLUGIN_BUILTIN_DRIVER
TEST_F(ClientOnStub, EmptyDriverPathFailsWithoutTheBuiltInDriver) {
    tavtest::TraceCapture trace;
    const TAVDIRException e = expectFailure(
        [] { LDAPClient client(TAVConstString("h"), TAVConstString(""), 389, 3); });
    // The exception has a code but no text; the reason can be read in the trace alone.
    EXPECT_EQ(e.getError(), 576001);
    EXPECT_STREQ(e.getMessage().c_str(), "");
    EXPECT_EQ(trace.texts(1), (std::vector<std::string>{"Failed to open LDAP shared library client"}));
}
#endif

TEST_F(ClientOnStub, LoginBindsWithTheVersionSet) {
    auto client = makeClient("ldap.example", 1389, 2);
    // login() returns 0 for success, while the updates further down return 1.
    EXPECT_EQ(client->login("cn=admin,o=example", "secret"), 0);
    EXPECT_TRUE(client->hasSession());
    EXPECT_EQ(stub.lastText("host"), "ldap.example");
    EXPECT_EQ(stub.lastPort(), 1389);
    EXPECT_EQ(stub.lastVersion(), 2);
    EXPECT_EQ(stub.lastText("bind_dn"), "cn=admin,o=example");
    EXPECT_STREQ(stub.lastPasswordText(), "secret");

    EXPECT_EQ(client->logout(1), 0);
    EXPECT_FALSE(client->hasSession());
    EXPECT_EQ(stub.calls("ldap_unbind"), 1);
}

TEST_F(ClientOnStub, LoginWithCountedPasswordAndAnonymous) {
    auto client = makeClient();
    // There is no terminating zero: the client has to use the count and still give the driver a
    // proper C string.
    const unsigned char password[] = {'p', 'w'};
    EXPECT_EQ(client->login(TAVConstString("cn=x"), TAVASNCBuffer{password, 2}), 0);
    EXPECT_STREQ(stub.lastPasswordText(), "pw");
    client->logout(1);
    EXPECT_EQ(client->login(nullptr, nullptr), 0);
    // Null has to reach the driver as null, not as an empty string, for both DN and password.
    EXPECT_EQ(stub.last("bind_dn"), nullptr);
    EXPECT_EQ(stub.lastPasswordPointer(), nullptr);
}

TEST_F(ClientOnStub, LoginToAnotherServerDropsTheSession) {
    auto client = makeClient("first", 389);
    client->login(nullptr, nullptr);
    // An empty password with a valid pointer: the count of 0 decides, not the byte.
    const unsigned char none[] = {0};
    client->login(TAVConstString("second"), 1636, TAVConstString("cn=y"), TAVASNCBuffer{none, 0});
    // The old session is unbound once before the new one opens, so it is not left behind.
    EXPECT_EQ(stub.calls("ldap_unbind"), 1);
    EXPECT_EQ(stub.lastText("host"), "second");
    EXPECT_EQ(stub.lastPort(), 1636);
}

TEST_F(ClientOnStub, HostURISkipsTheBindInExactlyTwoSpellings) {
    struct Case {
        const char* host;
        int binds;
    } cases[] = {{"URI", 0}, {"uri", 0}, {"Uri", 1}, {"URI ", 1}};
    for (const Case& c : cases) {
        // Call counts add up across the loop, so each case starts from a cleared stub.
        stub.reset();
        auto client = makeClient(c.host);
        EXPECT_EQ(client->login("cn=x", "y"), 0);
        // Skipping the bind still leaves an open session with its protocol version set. "Uri" and
        // "URI " bind as ordinary host names, which shows that the comparison neither ignores case
        // nor trims.
        EXPECT_TRUE(client->hasSession()) << c.host;
        EXPECT_EQ(stub.lastVersion(), 3) << c.host;
        EXPECT_EQ(stub.calls("ldap_simple_bind_s"), c.binds) << c.host;
    }
}

TEST_F(ClientOnStub, OpenFailureMessage) {
    stub.setInitFails(1);
    auto client = makeClient("h", 389);
    const TAVDIRException e = expectFailure([&] { client->login(nullptr, nullptr); });
    EXPECT_EQ(e.getError(), 576002);
    // ldap_init() signals failure with a null handle and gives no result code, so the message ends
    // with the text for code 0.
    EXPECT_STREQ(e.getMessage().c_str(), "Cannot open connection to LDAP server:  h:389.  ldap_init() returned Success");
    EXPECT_STREQ(e.getFile().c_str(), "dirldap/src/ldapclient.cpp");
}

TEST_F(ClientOnStub, RefusedBindsCloseTheSession) {
    struct Case {
        int rc;
        int code;
        const char* text;
    } cases[] = {
        {49, 576009, "Invalid credentials"},
        {32, 576009, "No such object"},
        {81, 576002, "Can't contact LDAP server"},
        {50, 576002, "Unknown error"},
    };
    for (const Case& c : cases) {
        stub.reset();
        stub.setBindResult(c.rc);
        auto client = makeClient("h");
        const TAVDIRException e = expectFailure([&] { client->login("cn=admin", "wrong"); });
        EXPECT_EQ(e.getError(), c.code) << c.rc;
        EXPECT_EQ(std::string(e.getMessage().c_str()), "Cannot bind to LDAP server, h userDN=cn=admin ldap_simple_bind() rc=" +
                                                          std::to_string(c.rc) + ". " + c.text);
        EXPECT_FALSE(client->hasSession());
        EXPECT_EQ(stub.calls("ldap_unbind"), 1);
        // The client keeps the bind's code itself, and closing the session does not overwrite it.
        EXPECT_EQ(client->getErrno(), c.rc) << "without a session the stored code answers";
    }
}

TEST_F(ClientOnStub, SearchNeedsASession) {
    auto client = makeClient("h");
    const TAVDIRException e = expectFailure([&] { client->search("o=x", 0, "(cn=*)", nullptr, 0); });
    EXPECT_EQ(e.getError(), 576002);
    EXPECT_STREQ(e.getMessage().c_str(), "LDAP server h did not bind");
    // The check comes before the driver is called, so no request goes out on a missing handle.
    EXPECT_EQ(stub.calls("ldap_search_st"), 0);
}

TEST_F(ClientOnStub, SearchPassesItsArgumentsAndCountsEntries) {
    stub.addEntry("cn=a,o=x");
    stub.addEntry("cn=b,o=x");
    auto client = makeClient();
    client->login(nullptr, nullptr);
    // The driver interface takes non-const char pointers, hence the array; the null ends the list.
    char cn[] = "cn";
    char* attributes[] = {cn, nullptr};
    EXPECT_EQ(client->search("o=x", 2, "(cn=*)", attributes, 0), 2);
    EXPECT_EQ(stub.lastText("base"), "o=x");
    EXPECT_EQ(stub.lastText("filter"), "(cn=*)");
    EXPECT_EQ(stub.lastScope(), 2);
    EXPECT_STREQ(stub.lastAttributes(), "cn");
    // A second search releases the first result.
    client->search("o=x", 0, "(cn=*)", attributes, 0);
    // The client owns the result of its last search, so pointers into it do not outlive the next
    // one.
    EXPECT_EQ(stub.calls("ldap_msgfree"), 1);
    client.reset();
    EXPECT_EQ(stub.calls("ldap_msgfree"), 2) << "the destructor releases the last result";
    EXPECT_EQ(stub.calls("ldap_unbind"), 1);
}

TEST_F(ClientOnStub, FailedSearchKeepsTheSessionAndTracesItsScope) {
    tavtest::TraceCapture trace;
    stub.setSearchResult(32);
    auto client = makeClient();
    client->login(nullptr, nullptr);
    // Drops the records of construction and login, so the lists below can be compared exactly.
    trace.clear();
    const TAVDIRException e = expectFailure([&] { client->search("cn=missing", 0, "(cn=*)", nullptr, 0); });
    EXPECT_EQ(e.getError(), 576004);
    EXPECT_STREQ(e.getMessage().c_str(), "Error searching LDAP server. ldap_search_st() rc=32. No such object");
    // Unlike a refused bind, a failed search leaves the client usable for another request.
    EXPECT_TRUE(client->hasSession());
    EXPECT_EQ(client->getErrno(), 32);
    const std::vector<std::string> scope = {"LDAPClient::search( -b cn=missing  (cn=*) )"};
    EXPECT_EQ(trace.texts(0x80000000u), scope);
    // The same text appears at both levels, so a scope left by an exception still has a matching
    // pair in the trace.
    EXPECT_EQ(trace.texts(0x40000000u), scope) << "the exit record is written when an exception leaves";
}

TEST_F(ClientOnStub, SearchByURIAddsTheHostOfHostlessURLs) {
    // A URL without a host gets one built from the dc parts of its DN: dc=example,dc=com gives
    // example.com. A URL that names a host stays as it is, and so does one whose DN has no dc
    // parts, since there is nothing to build from.
    struct Case {
        const char* url;
        const char* searched;
    } cases[] = {
        {"ldap:///cn=CA1,dc=example,dc=com?certificateRevocationList",
         "ldap://example.com/cn=CA1,dc=example,dc=com?certificateRevocationList"},
        {"ldap://127.0.0.1:1389/cn=CA1,dc=example,dc=com?x", "ldap://127.0.0.1:1389/cn=CA1,dc=example,dc=com?x"},
        {"ldap:///cn=CA1,o=example?x", "ldap:///cn=CA1,o=example?x"},
    };
    auto client = makeClient("URI");
    // This takes the place of login() for URL searches and reports success as 1.
    EXPECT_EQ(client->openForURI(), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(client->searchByURI(c.url, 0), 0);
        EXPECT_EQ(stub.lastText("url"), c.searched);
    }
    // One parsed URL is released for each of the three searches.
    EXPECT_EQ(stub.calls("ldap_free_urldesc"), 3);

    stub.setSearchResult(32);
    const TAVDIRException e = expectFailure([&] { client->searchByURI("ldap://h/o=x", 0); });
    EXPECT_EQ(e.getError(), 576004);
    EXPECT_STREQ(e.getMessage().c_str(),
                 "Error searching LDAP server by URI. ldap_url_search_st() rc=32. No such object");
}

TEST_F(ClientOnStub, ResultsCopyEveryEntryAttributeAndValue) {
    stub.addEntry("cn=Alice,o=x");
    // "CN" and "cn" are two attributes to the stub but one key in the result map, which is why
    // count("cn") is 2 below.
    stub.addValue("CN", "Alice");
    stub.addValue("cn", "Al");
    stub.addValue("userCertificate;binary", std::string("\x30\x03\x02\x01\x05", 5));
    stub.addValue("description", "");
    stub.addEntry("cn=Bob,o=x");
    stub.addValue("sn", "Baker");
    auto client = makeClient();
    client->login(nullptr, nullptr);
    ASSERT_EQ(client->search("o=x", 2, "(objectClass=*)", nullptr, 0), 2);

    LDAPSearchResults results(*client);
    ASSERT_EQ(results.size(), 2u);
    LDAPAttrMap* alice = results.next();
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(alice->firstValue("dn"), "cn=Alice,o=x");
    ASSERT_EQ(alice->count("cn"), 2u);
    auto cn = alice->find("cn");
    EXPECT_STREQ(reinterpret_cast<const char*>(cn->second.getValue()), "Alice");
    // Printable text is stored with its terminating zero: 5 letters give 6. The binary value keeps
    // its exact 5 bytes, and an empty value is stored as the single zero, with length 1.
    EXPECT_EQ(cn->second.getLength(), 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>((++cn)->second.getValue()), "Al");
    EXPECT_EQ(alice->find("userCertificate;binary")->second.getLength(), 5u);
    EXPECT_EQ(alice->find("description")->second.getLength(), 1u);
    LDAPAttrMap* bob = results.next();
    ASSERT_NE(bob, nullptr);
    EXPECT_STREQ(bob->firstValue("sn"), "Baker");
    // A null marks the end, so callers can loop until they get it.
    EXPECT_EQ(results.next(), nullptr);

    EXPECT_EQ(stub.releasedElements(), 2) << "each entry's attribute walk is released";
    EXPECT_EQ(stub.lastFreeFlag(), 0);
    // Four attributes for Alice, with "CN" and "cn" counted apart, and one for Bob.
    EXPECT_EQ(stub.calls("ldap_value_free_len"), 5) << "one list per attribute";
}

TEST_F(ClientOnStub, ResultsWithoutEntriesThrowCodeZero) {
    auto client = makeClient();
    client->login(nullptr, nullptr);
    client->search("o=x", 0, "(cn=*)", nullptr, 0);
    try {
        LDAPSearchResults results(*client);
        ADD_FAILURE() << "no exception";
    } catch (const TAVException& e) {
        // The code is 0 although an exception is thrown, so a caller cannot tell success from
        // failure by the code.
        EXPECT_EQ(e.getError(), 0);
        EXPECT_STREQ(e.getMessage().c_str(), "LDAPSearchResults: zero entries found.");
    }
    // Makes counting the entries fail instead of finding none. The client still holds its result,
    // so a second LDAPSearchResults can be built without another search; its message takes the
    // text of code 0, as the search itself succeeded.
    stub.setCountOverride(1, -1);
    try {
        LDAPSearchResults results(*client);
        ADD_FAILURE() << "no exception";
    } catch (const TAVException& e) {
        EXPECT_EQ(e.getError(), 0);
        EXPECT_STREQ(e.getMessage().c_str(), "LDAPSearchResults: Success");
    }
}

TEST_F(ClientOnStub, UpdatesWithoutASessionSendNothing) {
    auto client = makeClient();
    LDAPAttrMap entry;
    entry.addValue("dn", "cn=x,o=y", 0);
    entry.addValue("cn", "x", 0);
    // Updates answer a missing session with 0, where search() throws.
    EXPECT_EQ(client->addEntry(entry, nullptr), 0);
    EXPECT_EQ(client->modifyEntry(entry, "cn=x,o=y"), 0);
    EXPECT_EQ(client->deleteEntry("cn=x,o=y"), 0);
    EXPECT_EQ(client->modifyRDN("cn=x,o=y", "cn=z"), 0);
    // Counts are not negative, so a sum of 0 means that none of the four functions was called.
    EXPECT_EQ(stub.calls("ldap_add_s") + stub.calls("ldap_modify_s") + stub.calls("ldap_delete_s") +
                  stub.calls("ldap_modrdn_s"),
              0);
}

TEST_F(ClientOnStub, UpdatesSendTheEntryAndReportTheServersAnswer) {
    tavtest::TraceCapture trace;
    auto client = makeClient();
    client->login(nullptr, nullptr);
    trace.clear();
    LDAPAttrMap entry;
    entry.addValue("dn", "cn=x,o=y", 0);
    entry.addValue("cn", "x", 0);
    entry.addValue("mail", "x@y", 0);

    EXPECT_EQ(client->addEntry(entry, nullptr), 1);
    EXPECT_EQ(stub.lastText("dn"), "cn=x,o=y");
    // Each line gives the operation, the attribute, the length and the value. The map's "dn" has
    // become the target and is not sent as an attribute.
    EXPECT_STREQ(stub.lastMods(), "128 cn 1:x\n128 mail 3:x@y\n");
    // A DN passed as an argument wins over the "dn" in the map, which still says cn=x,o=y.
    EXPECT_EQ(client->modifyEntry(entry, "cn=other,o=y"), 1);
    EXPECT_EQ(stub.lastText("dn"), "cn=other,o=y");
    EXPECT_STREQ(stub.lastMods(), "130 cn 1:x\n130 mail 3:x@y\n");
    EXPECT_EQ(client->modifyRDN("cn=x,o=y", "cn=z"), 1);
    EXPECT_EQ(stub.lastText("new_rdn"), "cn=z");
    EXPECT_EQ(client->deleteEntry("cn=z,o=y"), 1);

    stub.setUpdateResult(68);
    // The server's refusal comes back as 0 with its code in getErrno(), not as an exception.
    EXPECT_EQ(client->addEntry(entry, nullptr), 0);
    EXPECT_EQ(client->getErrno(), 68);

    EXPECT_EQ(trace.texts(0x80000000u),
              (std::vector<std::string>{"LDAPClient::addEntry( null )", "LDAPClient::modifyEntry( cn=other,o=y )",
                                        "LDAPClient::modifyRDN( cn=x,o=y , cn=z )",
                                        "LDAPClient::deleteEntry( cn=z,o=y )", "LDAPClient::addEntry( null )"}));
}

TEST_F(ClientOnStub, UpdatesWithoutADNAreRefused) {
    tavtest::TraceCapture trace;
    auto client = makeClient();
    client->login(nullptr, nullptr);
    LDAPAttrMap entry;
    entry.addValue("cn", "x", 0);
    // Neither the argument nor the map gives a DN here.
    EXPECT_EQ(client->addEntry(entry, nullptr), 0);
    EXPECT_EQ(client->modifyEntry(entry, nullptr), 0);
    EXPECT_EQ(client->deleteEntry(nullptr), 0);
    EXPECT_EQ(client->modifyRDN("cn=x", nullptr), 0);
    EXPECT_EQ(stub.calls("ldap_add_s") + stub.calls("ldap_modify_s") + stub.calls("ldap_delete_s") +
                  stub.calls("ldap_modrdn_s"),
              0);
    // Dropping the session without an unbind gives no new code, so getErrno() shows the one kept
    // from the last refusal.
    client->logout(0);
    EXPECT_EQ(client->getErrno(), 89);
    // One error record for each of the four refused updates.
    EXPECT_EQ(trace.texts(1).size(), 4u);
}

TEST_F(ClientOnStub, LogoutWithoutUnbindDropsTheSession) {
    auto client = makeClient();
    client->login(nullptr, nullptr);
    EXPECT_EQ(client->logout(0), 0);
    EXPECT_FALSE(client->hasSession());
    EXPECT_EQ(stub.calls("ldap_unbind"), 0);
    // The destructor has no session left to close, so it does not unbind either.
    client.reset();
    EXPECT_EQ(stub.calls("ldap_unbind"), 0);
}

}  // namespace

namespace {

// The host's time limit: seconds, fractions allowed, above 0 and at most a
// day; anything else (or nothing) gives 30 s.
TEST(TimeLimit, ReadFromTheEnvironment) {
    // "2.5" splits into 2 s and 0.5 * 1000000 = 500000 microseconds. "7s" is refused as a whole
    // rather than read as 7. 86400 is the last value accepted, and 86401 falls back to 30 instead
    // of being cut to the limit. "nan" needs care because its comparisons with either limit are
    // false.
    struct Case {
        const char* value;  // null: unset
        long seconds;
        long microseconds;
    } cases[] = {
        {nullptr, 30, 0}, {"", 30, 0},     {"5", 5, 0},      {"2.5", 2, 500000}, {"0.001", 0, 1000},
        {"0", 30, 0},     {"-1", 30, 0},   {"abc", 30, 0},   {"7s", 30, 0},      {"86401", 30, 0},
        {"nan", 30, 0},   {"86400", 86400, 0},
    };
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("QUV_LDAP_PLUGIN_TIMEOUT", c.value, 1);
        } else {
            unsetenv("QUV_LDAP_PLUGIN_TIMEOUT");
        }
        // The variable is read at the time of the call, so changing it between cases takes effect.
        const struct timeval limit = LDAPClient::configuredTimeLimit();
        EXPECT_EQ(limit.tv_sec, c.seconds) << (c.value != nullptr ? c.value : "unset");
        EXPECT_EQ(limit.tv_usec, c.microseconds) << (c.value != nullptr ? c.value : "unset");
    }
    // The environment is shared by the whole process, so the variable must not be left for later
    // tests.
    unsetenv("QUV_LDAP_PLUGIN_TIMEOUT");
}

}  // namespace
