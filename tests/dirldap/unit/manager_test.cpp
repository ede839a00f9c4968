// LDAPDIRManager and the registration on the scripted stub driver: what
// each getter asks for, how values are decoded, the error modes and the
// retry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ldapclient.h"
#include "ldapdirmanager.h"
#include "ldapglobal.h"
#include "pki.h"
#include "stub.h"
#include "tavdir.h"
#include "tavlib.h"
#include "trace_capture.h"

namespace {

using tavtest::Bytes;
using tavtest::Stub;

// Built from the full byte range rather than from a C string, so zero bytes inside a DER encoding
// survive when it is used as an attribute value.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Copies the encoding out of the object, so the result does not depend on its lifetime. The tests
// identify certificates and revocation lists by comparing these bytes with those in the hierarchy.
Bytes der(const TAVASNObject& object) {
    const TAVBuffer& b = object.getDEREncoding();
    return Bytes(b.getValue(), b.getValue() + b.getLength());
}

// The certificate hierarchy is built once and shared by all tests of the suite, which only read
// it. The scripted driver is shared state as well, but tests change it, so SetUp() clears it
// before each one.
class ManagerOnStub : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new tavtest::Hierarchy(tavtest::makeHierarchy({"O", "example"}, "Root CA", "Sub CA", "Alice"));
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    // Entries, forced results and call counts would otherwise carry over, and tests that expect an
    // exact number of calls or values would depend on the order in which they run.
    void SetUp() override { stub.reset(); }

    // The defaults give error mode 0 and an anonymous bind. The driver path is fixed to the stub,
    // so a test that needs another driver builds its own connect info.
    static TAVDIRConnectInfo::LDAP info(int errorMode = 0, const char* userDN = "") {
        return TAVDIRConnectInfo::LDAP(TAVConstString("ldap.example"), 389, TAVConstString(userDN),
                                       TAVBuffer(2, "pw"), 1, errorMode, TAVConstString(TAVTEST_STUB_DRIVER));
    }
    // Goes through the plug-in's factory, as a host program would, and takes ownership of the
    // result. The connect info is a local that dies on return, so the manager can later use only
    // what it copied. Because the object is const, the factory must not write through the pointer
    // despite the const_cast.
    static std::unique_ptr<TAVDIRManager> manager(int errorMode = 0, const char* userDN = "") {
        const TAVDIRConnectInfo::LDAP connect = info(errorMode, userDN);
        return std::unique_ptr<TAVDIRManager>(static_cast<TAVDIRManager*>(libraryFunction(
            static_cast<TAVDIRConnectInfo*>(const_cast<TAVDIRConnectInfo::LDAP*>(&connect)))));
    }
    static TAVASNx500Name name(const char* dn) { return TAVASNx500Name::fromRFC2253(dn); }

    template <typename Call>
    static TAVException expectFailure(Call call) {
        try {
            call();
        } catch (const TAVException& e) {
            // Returning by value cuts a derived exception down to TAVException. Code, message and
            // file remain, but a test that cares about the derived type has to use EXPECT_THROW
            // itself.
            return e;
        }
        // The failure is recorded here, and the placeholder returned below lets the caller's
        // checks run on without a crash.
        ADD_FAILURE() << "no TAVException";
        return TAVException("", 0, -1, "");
    }

    static tavtest::Hierarchy* pki;
    const Stub& stub = Stub::load(TAVTEST_STUB_DRIVER);
};
tavtest::Hierarchy* ManagerOnStub::pki = nullptr;

// A connect info of another directory kind.
class OtherConnectInfo : public TAVDIRConnectInfo {
public:
    OtherConnectInfo* clone() const override { return new OtherConnectInfo(*this); }
};

TEST_F(ManagerOnStub, FactoryRefusesMissingAndForeignConnectInfos) {
    // A null argument and a foreign connect info share code 571002, so the message is what
    // distinguishes them.
    TAVException e = expectFailure([] { libraryFunction(nullptr); });
    EXPECT_EQ(e.getError(), 571002);
    EXPECT_STREQ(e.getMessage().c_str(), "args cannot be NULL");
    EXPECT_STREQ(e.getFile().c_str(), "dirldap/src/ldapglobal.cpp");
    OtherConnectInfo other;
    e = expectFailure([&] { libraryFunction(static_cast<TAVDIRConnectInfo*>(&other)); });
    EXPECT_EQ(e.getError(), 571002);
    EXPECT_STREQ(e.getMessage().c_str(), "args is invalid");
    // The call is repeated because expectFailure() returns a plain TAVException and so cannot show
    // that a TAVDIRException was thrown.
    EXPECT_THROW(libraryFunction(static_cast<TAVDIRConnectInfo*>(&other)), TAVDIRException);
}

TEST_F(ManagerOnStub, RegistrationHappensOnceWhateverTheNumberOfObjects) {
    // The program holds the plug-in's static LDAPGlobal: one registration.
    EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 1u);
    EXPECT_EQ(TAVLibraryManager::getLibEntry("tav7kemo"), &libraryFunction);
    {
        // The count is checked while the second object lives and again after it is gone: its
        // constructor must not add an entry, and its destructor must not remove the one that the
        // first object still needs.
        LDAPGlobal second;
        EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 1u);
    }
    EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 1u);
}

TEST_F(ManagerOnStub, KindAndClassName) {
    auto m = manager();
    // A nonzero answer means yes. The base class name is accepted as well, and the comparison is
    // case-sensitive.
    EXPECT_NE(m->isKindOf("LDAPDIRManager"), 0);
    EXPECT_NE(m->isKindOf("TAVDIRManager"), 0);
    EXPECT_EQ(m->isKindOf("ldapdirmanager"), 0);
    EXPECT_STREQ(m->getClassName().c_str(), "LDAPDIRManager");
}

TEST_F(ManagerOnStub, CACertificatesAreSearchedAtTheBaseWithBothSpellings) {
    tavtest::TraceCapture trace;
    stub.addEntry("cn=Root CA,o=example");
    stub.addValue("cACertificate", text(pki->root.der));
    stub.addValue("cACertificate;binary", text(pki->intermediate.der));
    stub.addValue("cACertificate;BINARY", text(pki->user.der));
    // This value is valid DER but not a certificate, under an attribute that was not asked for.
    // The expected count of three shows that it is passed over.
    stub.addValue("description", text(pki->rootCRL));
    auto m = manager(0, "cn=reader,o=example");
    // Drops the records written while the manager was built, so that the first one left belongs to
    // the getter.
    trace.clear();
    std::unique_ptr<TAVASNCertificateContainer> certificates(m->getCACertificates(name("cn=Root CA,o=example")));

    // The search base is printed from the parsed name, which turns cn into CN and o into O. The
    // bind DN checked below is plain text and reaches the driver as it was given.
    EXPECT_EQ(stub.lastText("base"), "CN=Root CA,O=example");
    // LDAP scope 0 looks at the base entry alone, while scope 2, used for user certificates, takes
    // in the whole subtree.
    EXPECT_EQ(stub.lastScope(), 0);
    EXPECT_EQ(stub.lastText("filter"), "(cACertificate=*)");
    EXPECT_STREQ(stub.lastAttributes(), "cACertificate");
    EXPECT_EQ(stub.lastText("bind_dn"), "cn=reader,o=example");
    EXPECT_STREQ(stub.lastPasswordText(), "pw");
    ASSERT_EQ(certificates->size(), 3u);
    EXPECT_EQ(der(*(*certificates)[0]), pki->root.der) << "the plain name first";
    EXPECT_EQ(der(*(*certificates)[1]), pki->intermediate.der);
    EXPECT_EQ(der(*(*certificates)[2]), pki->user.der);
    EXPECT_EQ(trace.texts(0x80000000u).front(), "getCACertificates");
    EXPECT_EQ(trace.texts(0x80000000u)[1], "getCertificates");
}

// Each entry below the base contributes its values, and the results follow the order of the
// entries: Alice's value, then Bob's.
TEST_F(ManagerOnStub, UserCertificatesAreSearchedInTheSubtree) {
    stub.addEntry("cn=Alice,ou=people,o=example");
    stub.addValue("userCertificate;binary", text(pki->user.der));
    stub.addEntry("cn=Bob,ou=people,o=example");
    stub.addValue("userCertificate;binary", text(pki->root.der));
    auto m = manager();
    std::unique_ptr<TAVASNCertificateContainer> certificates(m->getUserCertificates(name("ou=people,o=example")));
    EXPECT_EQ(stub.lastScope(), 2);
    EXPECT_EQ(stub.lastText("filter"), "(userCertificate=*)");
    EXPECT_EQ(stub.last("bind_dn"), nullptr) << "an empty user DN binds anonymously";
    ASSERT_EQ(certificates->size(), 2u);
    EXPECT_EQ(der(*(*certificates)[0]), pki->user.der);
    EXPECT_EQ(der(*(*certificates)[1]), pki->root.der);
}

// A text value counts only if it starts with the {ASN} marker followed by hex digits; {Asn} works
// too. Of the six values the first two are decoded, and the other four are dropped without an
// exception. One of them, "x", is shorter than the marker, so the prefix test has to cope with
// short input.
TEST_F(ManagerOnStub, TextValuesAreHexOrSkipped) {
    stub.addEntry("cn=Root CA,o=example");
    stub.addValue("cACertificate", "{ASN}" + tavtest::hex(pki->root.der));
    stub.addValue("cACertificate", "{Asn}" + tavtest::hex(pki->intermediate.der));
    stub.addValue("cACertificate", "plain text");
    stub.addValue("cACertificate", "{asn}00");
    stub.addValue("cACertificate", "x");
    stub.addValue("cACertificate", "");
    auto m = manager();
    std::unique_ptr<TAVASNCertificateContainer> certificates(m->getCACertificates(name("cn=Root CA,o=example")));
    ASSERT_EQ(certificates->size(), 2u);
    EXPECT_EQ(der(*(*certificates)[0]), pki->root.der);
    EXPECT_EQ(der(*(*certificates)[1]), pki->intermediate.der);
}

// The four values fail in different ways: a sequence that announces three bytes but has two,
// characters that are not hex, an odd number of digits (300), and a complete sequence followed by
// the extra byte ff.
TEST_F(ManagerOnStub, UndecodableValuesThrow) {
    struct Case {
        std::string value;
        int code;
    } cases[] = {
        {std::string("\x30\x03\x02\x01", 4), TAV_ERR_DER},
        {"{ASN}zz00", TAV_ERR_HEX},
        {"{ASN}300", TAV_ERR_HEX},
        {"{ASN}3003020105ff", TAV_ERR_DER},
    };
    for (const Case& c : cases) {
        stub.reset();
        stub.addEntry("cn=Root CA,o=example");
        // A good value comes first, so the test also shows that one bad value discards what was
        // already decoded.
        stub.addValue("cACertificate;binary", text(pki->root.der));
        stub.addValue("cACertificate;binary", c.value);
        // Mode 2 turns failed searches into empty containers, yet decoding errors still throw. The
        // error mode does not cover them.
        auto m = manager(2);
        const TAVException e = expectFailure([&] { delete m->getCACertificates(name("cn=Root CA,o=example")); });
        EXPECT_EQ(e.getError(), c.code) << c.value;
    }
}

// The result is grouped by attribute name, not by entry. For getARLs() both authority lists come
// first, one from each entry, then both certificate lists. Going entry by entry would put rootCRL
// at index 1 instead of 2.
TEST_F(ManagerOnStub, RevocationListsComeNameByName) {
    stub.addEntry("cn=Root CA,o=example");
    stub.addValue("certificateRevocationList;binary", text(pki->rootCRL));
    stub.addValue("authorityRevocationList;binary", text(pki->rootARL));
    stub.addEntry("cn=Other,o=example");
    stub.addValue("certificateRevocationList", text(pki->intermediateCRL));
    stub.addValue("authorityRevocationList", "{ASN}" + tavtest::hex(pki->rootARL));
    auto m = manager();

    std::unique_ptr<TAVASNCRLContainer> arls(m->getARLs(name("cn=Root CA,o=example")));
    EXPECT_EQ(stub.lastText("filter"),
              "(|(authorityRevocationList;binary=*)(authorityRevocationList=*)"
              "(certificateRevocationList;binary=*)(certificateRevocationList=*))");
    EXPECT_STREQ(stub.lastAttributes(),
                 "authorityRevocationList;binary,authorityRevocationList,certificateRevocationList;binary,"
                 "certificateRevocationList");
    // The stub returns both scripted entries even for a base search, which is what lets one call
    // show the order across entries.
    EXPECT_EQ(stub.lastScope(), 0);
    ASSERT_EQ(arls->size(), 4u);
    EXPECT_EQ(der(*(*arls)[0]), pki->rootARL);
    EXPECT_EQ(der(*(*arls)[1]), pki->rootARL);
    EXPECT_EQ(der(*(*arls)[2]), pki->rootCRL);
    EXPECT_EQ(der(*(*arls)[3]), pki->intermediateCRL);

    // The script is not reset, so the same entries answer this second search. Only the two
    // certificate lists come back, although the authority lists are still there.
    std::unique_ptr<TAVASNCRLContainer> crls(m->getCRLs(name("cn=Root CA,o=example")));
    EXPECT_EQ(stub.lastText("filter"), "(|(certificateRevocationList;binary=*)(certificateRevocationList=*))");
    ASSERT_EQ(crls->size(), 2u);
    EXPECT_EQ(der(*(*crls)[0]), pki->rootCRL);
    EXPECT_EQ(der(*(*crls)[1]), pki->intermediateCRL);
}

// A URL search does not select by attribute name: the list under description is decoded like the
// other one, while "plain" is skipped as text without a marker.
TEST_F(ManagerOnStub, ViaURIDecodesEveryValueOfEveryAttribute) {
    stub.addEntry("cn=Root CA,o=example");
    stub.addValue("description", "{ASN}" + tavtest::hex(pki->rootCRL));
    stub.addValue("description", "plain");
    stub.addValue("certificateRevocationList;binary", text(pki->intermediateCRL));
    auto m = manager();
    std::unique_ptr<TAVASNCRLContainer> lists(m->getViaURI("ldap://h:1389/cn=Root CA,o=example?x"));
    // The URL reaches the driver unchanged, with its space and its trailing part.
    EXPECT_EQ(stub.lastText("url"), "ldap://h:1389/cn=Root CA,o=example?x");
    EXPECT_EQ(stub.last("bind_dn"), nullptr) << "URL searches do not bind";
    EXPECT_EQ(stub.lastText("host"), "(null)") << "the session is opened for URLs";
    ASSERT_EQ(lists->size(), 2u);
    // The description values were scripted first but come back second, so do not expect results
    // here in the order of the addValue() calls.
    EXPECT_EQ(der(*(*lists)[0]), pki->intermediateCRL) << "attributes in the entry's order";
    EXPECT_EQ(der(*(*lists)[1]), pki->rootCRL);
}

TEST_F(ManagerOnStub, ViaURIFailuresFollowTheErrorMode) {
    tavtest::TraceCapture trace;
    // Set once for all three cases, since the loop does not reset the stub. Result 32 is LDAP's
    // "no such object".
    stub.setSearchResult(32);
    struct Case {
        int mode;
        bool throws;
    } cases[] = {{0, true}, {1, false}, {2, false}};
    for (const Case& c : cases) {
        trace.clear();
        auto m = manager(c.mode);
        if (c.throws) {
            EXPECT_EQ(expectFailure([&] { delete m->getViaURI("ldap:///o=example"); }).getError(), 576004);
        } else {
            std::unique_ptr<TAVASNCRLContainer> lists(m->getViaURI("ldap:///o=example"));
            EXPECT_EQ(lists->size(), 0u);
        }
        // The failure is traced once in each mode, so a caller that gets an empty container can
        // still find the cause in the trace.
        EXPECT_EQ(trace.texts(1), (std::vector<std::string>{"Error(32) from ldap_url_search_st().  No such object"}));
    }
}

TEST_F(ManagerOnStub, SearchFailuresFollowTheErrorMode) {
    // Mode 0 throws for both results. Mode 1 forgives a missing entry (32) but not a refusal (50).
    // Mode 2 forgives both, and mode 7 acts in the same way.
    struct Case {
        int rc;
        int mode;
        bool throws;
    } cases[] = {
        {32, 0, true}, {32, 1, false}, {32, 2, false}, {50, 0, true}, {50, 1, true}, {50, 2, false}, {50, 7, false},
    };
    for (const Case& c : cases) {
        // Clears the call counts, so the single search expected at the end of each round is that
        // round's own.
        stub.reset();
        stub.setSearchResult(c.rc);
        auto m = manager(c.mode);
        if (c.throws) {
            const TAVException e = expectFailure([&] { delete m->getCRLs(name("cn=Missing,o=example")); });
            EXPECT_EQ(e.getError(), 576004) << c.rc << " mode " << c.mode;
        } else {
            std::unique_ptr<TAVASNCRLContainer> lists(m->getCRLs(name("cn=Missing,o=example")));
            EXPECT_EQ(lists->size(), 0u) << c.rc << " mode " << c.mode;
        }
        EXPECT_EQ(stub.calls("ldap_search_st"), 1) << "no retry for " << c.rc;
    }
}

// Results 81 and 91 mean that the connection is lost, so the manager opens a new session and
// searches once more. The stub keeps giving the same result, so the second try fails too and error
// mode 0 throws.
TEST_F(ManagerOnStub, ServerDownIsRetriedOnceWithANewSession) {
    tavtest::TraceCapture trace;
    for (int rc : {81, 91}) {
        stub.reset();
        trace.clear();
        stub.setSearchResult(rc);
        auto m = manager(0);
        const TAVException e = expectFailure([&] { delete m->getCACertificates(name("cn=Root CA,o=example")); });
        EXPECT_EQ(e.getError(), 576004);
        EXPECT_EQ(stub.calls("ldap_search_st"), 2) << rc;
        EXPECT_EQ(stub.calls("ldap_init"), 2) << "the session is dropped and opened again";
        // Checked while the manager is still alive, so an unbind made by its destructor could not
        // be counted here.
        EXPECT_EQ(stub.calls("ldap_unbind"), 0) << "the dropped session gets no unbind";
        const std::string expected = "Error(" + std::to_string(rc) + ") from ldap_search().  " +
                                     (rc == 81 ? "Can't contact LDAP server" : "Connect error") + "  Retrying.";
        // There is one level-1 record for two failed searches: the first failure is traced with
        // "Retrying.", and the second is reported through the exception alone.
        EXPECT_EQ(trace.texts(1), (std::vector<std::string>{expected}));
        const auto records = trace.records();
        for (const auto& r : records) {
            if (r.level == 1) {
                EXPECT_EQ(r.component, 0x100u);
                EXPECT_EQ(r.file, "dirldap/src/ldapdirmanager.cpp");
            }
        }
    }
    // With error mode 2 the second failure gives an empty container.
    stub.reset();
    stub.setSearchResult(81);
    auto m = manager(2);
    std::unique_ptr<TAVASNCertificateContainer> certificates(m->getCACertificates(name("cn=Root CA,o=example")));
    EXPECT_EQ(certificates->size(), 0u);
    // The retry happens in mode 2 as well; the mode decides only what becomes of the second
    // failure.
    EXPECT_EQ(stub.calls("ldap_search_st"), 2);
}

TEST_F(ManagerOnStub, ValidateConnectionLogsInAndOut) {
    auto m = manager(2, "cn=reader,o=example");
    EXPECT_EQ(m->validateConnection(), 1);
    EXPECT_EQ(stub.calls("ldap_simple_bind_s"), 1);
    // The manager still exists here, so this unbind comes from validateConnection() itself and the
    // connection is not kept for later calls.
    EXPECT_EQ(stub.calls("ldap_unbind"), 1);

    // Result 49 is LDAP's "invalid credentials". The second call sees it because it binds afresh
    // instead of relying on the earlier success.
    stub.setBindResult(49);
    const TAVException e = expectFailure([&] { m->validateConnection(); });
    EXPECT_EQ(e.getError(), 576009) << "validateConnection reports whatever the error mode";
}

TEST_F(ManagerOnStub, BindFailuresOfGettersFollowTheErrorMode) {
    stub.setBindResult(49);
    // Building the manager succeeds although every bind is set to fail: binding waits until a
    // getter needs it. The failure therefore appears in getCRLs(), as code 576009 in mode 0 and as
    // an empty container in mode 2.
    auto strict = manager(0, "cn=reader,o=example");
    EXPECT_EQ(expectFailure([&] { delete strict->getCRLs(name("cn=x,o=example")); }).getError(), 576009);
    auto lenient = manager(2, "cn=reader,o=example");
    std::unique_ptr<TAVASNCRLContainer> lists(lenient->getCRLs(name("cn=x,o=example")));
    EXPECT_EQ(lists->size(), 0u);
}

TEST_F(ManagerOnStub, DuplicateHasAClientOfItsOwn) {
    auto m = manager();
    std::unique_ptr<TAVDIRManager> copy(m->duplicate());
    auto* original = static_cast<LDAPDIRManager*>(m.get());
    auto* duplicate = static_cast<LDAPDIRManager*>(copy.get());
    // A shared client would tie the sessions of both managers together. Using the duplicate must
    // leave the original without a session.
    EXPECT_NE(original->getClient(), duplicate->getClient());
    duplicate->validateConnection();
    EXPECT_FALSE(original->getClient()->hasSession());
    EXPECT_NE(copy->isKindOf("LDAPDIRManager"), 0);
}

TEST_F(ManagerOnStub, DriverFailuresPassThroughTheConstructor) {
    // Written out because info() names the stub driver. The error mode is 2, yet the factory still
    // throws: the mode governs requests, not the creation of a manager, which cannot exist without
    // a driver.
    const TAVDIRConnectInfo::LDAP connect(TAVConstString("h"), 389, TAVConstString(""), TAVBuffer(), 1, 2,
                                          TAVConstString("/nonexistent/driver.so"));
    const TAVException e = expectFailure([&] {
        delete static_cast<TAVDIRManager*>(
            libraryFunction(static_cast<TAVDIRConnectInfo*>(const_cast<TAVDIRConnectInfo::LDAP*>(&connect))));
    });
    EXPECT_EQ(e.getError(), 576001);
}

}  // namespace
