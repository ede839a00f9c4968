// Every getter of the directory manager against a private slapd seeded
// with a certificate hierarchy, on each driver that reaches a server (the
// built-in one and the one on Debian's OpenLDAP): what each finds, the
// error modes, refused binds and the retry after the server went away.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "directory.h"
#include "drivers.h"
#include "net.h"
#include "ldapglobal.h"
#include "tavdir.h"
#include "trace_capture.h"

namespace {

using tavtest::Bytes;
using tavtest::DirectoryEnvironment;
using tavtest::Driver;

// The server and its hierarchy are shared by the whole program.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DirectoryEnvironment);

// A server that closes a connection must not end the program with SIGPIPE.
const bool g_ignoreSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    // Returning a value lets the lambda initialise a namespace constant, so the signal is ignored
    // from static initialisation on, before a test opens a connection.
    return true;
}();

// Goes through the library's own entry point, as a host would, and hands the caller sole ownership
// of the manager. The defaults give error mode 0, no bind DN or password, and the OpenLDAP driver;
// the parameterised tests override only the driver path, or the error mode with it.
std::unique_ptr<TAVDIRManager> manager(int errorMode = 0, const std::string& bindDN = "",
                                       const std::string& password = "",
                                       const char* driver = TAVTEST_OPENLDAP_DRIVER) {
    TAVDIRConnectInfo::LDAP info = tavtest::connectInfo(driver, errorMode, bindDN, password);
    // The address is converted to the base class before the call, so the entry point receives a
    // TAVDIRConnectInfo pointer and not one to the nested LDAP type.
    return std::unique_ptr<TAVDIRManager>(
        static_cast<TAVDIRManager*>(libraryFunction(static_cast<TAVDIRConnectInfo*>(&info))));
}

TAVASNx500Name name(const char* dn) {
    return TAVASNx500Name::fromRFC2253(dn);
}

// Copies the DER bytes of each element in container order. Comparing the result with a vector
// literal therefore checks count, order and content in one step, and the copies stay valid after
// the container is deleted.
std::vector<Bytes> encodings(const TAVASNObjectContainer& container) {
    std::vector<Bytes> result;
    for (std::size_t i = 0; i < container.size(); ++i) {
        const TAVBuffer& der = container[i]->getDEREncoding();
        result.emplace_back(der.getValue(), der.getValue() + der.getLength());
    }
    return result;
}

// Hands the caught exception back so that a test can check its code, message and file. Only
// TAVException is caught; another type leaves the helper and fails the test through the framework.
template <typename Call>
TAVException expectFailure(Call call) {
    try {
        // Callers wrap a getter in delete, so a container returned against expectation is freed
        // rather than leaked.
        call();
    } catch (const TAVException& e) {
        return e;
    }
    ADD_FAILURE() << "no TAVException";
    // ADD_FAILURE records the failure without leaving the function, so a placeholder is needed to
    // let the caller's remaining checks run.
    return TAVException("", 0, -1, "");
}

class Getters : public ::testing::TestWithParam<Driver> {
protected:
    // Bound when the fixture object is built, which happens for each test and after the global
    // environment was set up, so the hierarchy exists by then.
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
};

TEST_P(Getters, CACertificatesOnlyAtTheBase) {
    auto m = manager(0, "", "", GetParam().path);
    std::unique_ptr<TAVASNCertificateContainer> root(m->getCACertificates(name("cn=Root CA,o=example")));
    EXPECT_EQ(encodings(*root), (std::vector<Bytes>{pki.root.der}));
    // The attribute types are in upper case here and in lower case above; both spellings must
    // reach their entry.
    std::unique_ptr<TAVASNCertificateContainer> sub(m->getCACertificates(name("CN=Sub CA,O=example")));
    EXPECT_EQ(encodings(*sub), (std::vector<Bytes>{pki.intermediate.der}));
    std::unique_ptr<TAVASNCertificateContainer> suffix(m->getCACertificates(name("o=example")));
    EXPECT_EQ(suffix->size(), 0u) << "the CA entries below the base are not searched";
}

TEST_P(Getters, UserCertificatesInTheSubtree) {
    auto m = manager(0, "", "", GetParam().path);
    // The bases are the suffix, the branch and the certificate's own entry. Each must give the
    // same single certificate, which shows that the search includes the base itself and that the
    // CA certificates under the suffix are not mixed in.
    for (const char* base : {"o=example", "ou=people,o=example", "cn=Alice Cert,ou=people,o=example"}) {
        std::unique_ptr<TAVASNCertificateContainer> users(m->getUserCertificates(name(base)));
        EXPECT_EQ(encodings(*users), (std::vector<Bytes>{pki.user.der})) << base;
    }
    // A base that holds no user certificate gives an empty container, not an exception, even in
    // error mode 0.
    std::unique_ptr<TAVASNCertificateContainer> none(m->getUserCertificates(name("ou=groups,o=example")));
    EXPECT_EQ(none->size(), 0u);
}

TEST_P(Getters, RevocationListsAndARLsFirst) {
    auto m = manager(0, "", "", GetParam().path);
    std::unique_ptr<TAVASNCRLContainer> crls(m->getCRLs(name("cn=Sub CA,o=example")));
    EXPECT_EQ(encodings(*crls), (std::vector<Bytes>{pki.intermediateCRL}));
    std::unique_ptr<TAVASNCRLContainer> arls(m->getARLs(name("cn=Root CA,o=example")));
    // The order is part of the check: the ARL comes before the CRL of the same entry.
    EXPECT_EQ(encodings(*arls), (std::vector<Bytes>{pki.rootARL, pki.rootCRL}));
    // Here getARLs gives the CRL alone, so callers cannot take the first element to be an ARL.
    std::unique_ptr<TAVASNCRLContainer> subARLs(m->getARLs(name("cn=Sub CA,o=example")));
    EXPECT_EQ(encodings(*subARLs), (std::vector<Bytes>{pki.intermediateCRL}));
}

TEST_P(Getters, EntryWithoutTheAttributeGivesAnEmptyContainer) {
    auto m = manager(0, "", "", GetParam().path);
    // The entry exists, which matters in error mode 0: a missing entry would raise error 576004,
    // as MissingEntryAndTheErrorModes shows, whereas a missing attribute is no error.
    const auto alice = name("uid=alice,ou=people,o=example");
    std::unique_ptr<TAVASNCertificateContainer> certificates(m->getCACertificates(alice));
    EXPECT_EQ(certificates->size(), 0u);
    std::unique_ptr<TAVASNCRLContainer> crls(m->getCRLs(alice));
    EXPECT_EQ(crls->size(), 0u);
    std::unique_ptr<TAVASNCRLContainer> arls(m->getARLs(alice));
    EXPECT_EQ(arls->size(), 0u);
}

TEST_P(Getters, ViaURIReadsTextAndBinaryValues) {
    auto m = manager(0, "", "", GetParam().path);
    const std::string server = DirectoryEnvironment::server().url();
    // The part after the question mark names the attribute to read, and the path before it is the
    // DN of the entry.
    std::unique_ptr<TAVASNCRLContainer> texts(m->getViaURI(server + "/cn=Texts,o=example?description"));
    EXPECT_EQ(encodings(*texts), (std::vector<Bytes>{pki.rootCRL})) << "the {ASN} value; the plain text is skipped";
    std::unique_ptr<TAVASNCRLContainer> binary(
        m->getViaURI(server + "/cn=Sub%20CA,o=example?certificateRevocationList;binary"));
    EXPECT_EQ(encodings(*binary), (std::vector<Bytes>{pki.intermediateCRL}));
    // A URL without a host and without domain components is searched on
    // the session's server.
    std::unique_ptr<TAVASNCRLContainer> hostless(
        m->getViaURI("ldap:///cn=Sub%20CA,o=example?certificateRevocationList;binary"));
    EXPECT_EQ(encodings(*hostless), (std::vector<Bytes>{pki.intermediateCRL}));
    // The values of cn are plain text, so they are skipped like the plain description above and
    // the result is empty.
    std::unique_ptr<TAVASNCRLContainer> nothing(m->getViaURI(server + "/cn=Sub%20CA,o=example?cn"));
    EXPECT_EQ(nothing->size(), 0u);
}

TEST_P(Getters, UndecodableValuesThrow) {
    // Mode 2 turns a missing entry into an empty result, but it does not hide a value that was
    // found and cannot be decoded.
    auto m = manager(2, "", "", GetParam().path);
    const std::string server = DirectoryEnvironment::server().url();
    EXPECT_EQ(expectFailure([&] { delete m->getViaURI(server + "/cn=Texts,o=example?jpegPhoto"); }).getError(),
              TAV_ERR_DER);
    // This value fails while its hex text is being read, before there is any DER to parse, hence a
    // different code from the jpegPhoto case.
    EXPECT_EQ(expectFailure([&] { delete m->getViaURI(server + "/cn=Bad%20Hex,o=example?description"); }).getError(),
              TAV_ERR_HEX);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Getters, ::testing::ValuesIn(tavtest::serverDrivers(true)), tavtest::driverName);

// Our own client library loaded by path serves as a driver as well.
TEST(QuvldapAsDriver, Getters) {
    // A plain TEST has no fixture, so the hierarchy is fetched here.
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    auto m = manager(0, "", "", TAVTEST_QUVLDAP_DRIVER);
    std::unique_ptr<TAVASNCertificateContainer> root(m->getCACertificates(name("cn=Root CA,o=example")));
    EXPECT_EQ(encodings(*root), (std::vector<Bytes>{pki.root.der}));
    std::unique_ptr<TAVASNCertificateContainer> users(m->getUserCertificates(name("o=example")));
    EXPECT_EQ(encodings(*users), (std::vector<Bytes>{pki.user.der}));
    std::unique_ptr<TAVASNCRLContainer> arls(m->getARLs(name("cn=Root CA,o=example")));
    EXPECT_EQ(encodings(*arls), (std::vector<Bytes>{pki.rootARL, pki.rootCRL}));
    std::unique_ptr<TAVASNCRLContainer> binary(m->getViaURI(DirectoryEnvironment::server().url() +
                                                            "/cn=Sub%20CA,o=example?certificateRevocationList;binary"));
    EXPECT_EQ(encodings(*binary), (std::vector<Bytes>{pki.intermediateCRL}));
}

// Failures, on the built-in driver and the complete OpenLDAP one.
class Failures : public ::testing::TestWithParam<Driver> {};

TEST_P(Failures, MissingEntryAndTheErrorModes) {
    struct Case {
        int mode;
        bool throws;
    } cases[] = {{0, true}, {1, false}, {2, false}};
    // Mode 0 reports the missing entry as an exception; modes 1 and 2 return an empty container
    // for the same request.
    for (const Case& c : cases) {
        auto m = manager(c.mode, "", "", GetParam().path);
        if (c.throws) {
            const TAVException e = expectFailure([&] { delete m->getCACertificates(name("cn=Missing,o=example")); });
            // The code tells the stages apart: 576004 is a failed search, 576009 a refused bind
            // and 576002 a server that cannot be reached. The rc in the message is the LDAP
            // result, 32 for a missing entry.
            EXPECT_EQ(e.getError(), 576004);
            EXPECT_STREQ(e.getMessage().c_str(), "Error searching LDAP server. ldap_search_st() rc=32. No such object");
            EXPECT_STREQ(e.getFile().c_str(), "dirldap/src/ldapclient.cpp");
        } else {
            std::unique_ptr<TAVASNCertificateContainer> none(m->getCACertificates(name("cn=Missing,o=example")));
            EXPECT_EQ(none->size(), 0u) << c.mode;
            std::unique_ptr<TAVASNCRLContainer> lists(m->getARLs(name("cn=Missing,o=example")));
            EXPECT_EQ(lists->size(), 0u) << c.mode;
        }
    }
}

TEST_P(Failures, RefusedCredentialsAndUnreachableServers) {
    auto& server = DirectoryEnvironment::server();
    auto good = manager(0, server.root_dn(), server.root_password(), GetParam().path);
    EXPECT_EQ(good->validateConnection(), 1);
    std::unique_ptr<TAVASNCRLContainer> lists(good->getCRLs(name("cn=Sub CA,o=example")));
    EXPECT_EQ(lists->size(), 1u);

    // Creating the manager with a wrong password succeeds; the refusal appears only when
    // validateConnection binds.
    auto wrong = manager(0, server.root_dn(), "not the password", GetParam().path);
    TAVException e = expectFailure([&] { wrong->validateConnection(); });
    EXPECT_EQ(e.getError(), 576009);
    EXPECT_EQ(std::string(e.getMessage().c_str()),
              "Cannot bind to LDAP server, 127.0.0.1 userDN=" + server.root_dn() +
                  " ldap_simple_bind() rc=49. Invalid credentials");

    // Nothing listens on a port that was free a moment ago.
    const std::uint16_t deadPort = quv::test::pick_free_port();
    // Built by hand because the manager helper has no parameter for the port.
    TAVDIRConnectInfo::LDAP info(TAVConstString("127.0.0.1"), deadPort, TAVConstString(""), TAVBuffer(), 1, 0,
                                 TAVConstString(GetParam().path));
    std::unique_ptr<TAVDIRManager> unreachable(
        static_cast<TAVDIRManager*>(libraryFunction(static_cast<TAVDIRConnectInfo*>(&info))));
    e = expectFailure([&] { unreachable->validateConnection(); });
    EXPECT_EQ(e.getError(), 576002);
    // Only the part with result 81, server down, is compared, not the whole message.
    EXPECT_NE(std::string(e.getMessage().c_str()).find("ldap_simple_bind() rc=81."), std::string::npos)
        << e.getMessage().c_str();
}

INSTANTIATE_TEST_SUITE_P(Drivers, Failures, ::testing::ValuesIn(tavtest::serverDrivers(false)), tavtest::driverName);

// Stops and restarts the shared server; the server is up again when it
// ends.
TEST(Retry, ServerRestartedBetweenRequests) {
    auto& server = DirectoryEnvironment::server();
    tavtest::TraceCapture trace;
    for (const Driver& d : tavtest::serverDrivers(true)) {
        const char* driver = d.name;
        auto m = manager(0, "", "", d.path);
        // Opens the session, so that the restart below breaks a connection already in use.
        std::unique_ptr<TAVASNCertificateContainer> before(m->getCACertificates(name("cn=Root CA,o=example")));
        ASSERT_EQ(before->size(), 1u);
        server.restart();
        // Cleared after the restart, so the counts below cover only the request that has to be
        // retried.
        trace.clear();
        std::unique_ptr<TAVASNCertificateContainer> after(m->getCACertificates(name("cn=Root CA,o=example")));
        EXPECT_EQ(after->size(), 1u) << driver;
        const auto errors = trace.texts(1);
        // ASSERT rather than EXPECT, because the next lines index the first element.
        ASSERT_EQ(errors.size(), 1u) << driver;
        // A search from the end limited to position 0 matches only at the start, so this is a
        // prefix test.
        EXPECT_EQ(errors[0].rfind("Error(81) from ldap_search().  ", 0), 0u) << errors[0];
        // The suffix is 11 characters long: two spaces and the nine of "Retrying."
        EXPECT_EQ(errors[0].substr(errors[0].size() - 11), "  Retrying.") << errors[0];
        const auto logins = trace.texts(0x80000000u);
        EXPECT_EQ(std::count(logins.begin(), logins.end(), "LDAPClient::login()"), 1) << "logged in again";
    }

    // A server that stays away fails the retry as well; the error mode
    // decides.
    const std::vector<Driver> drivers = tavtest::serverDrivers(false);
    std::vector<std::unique_ptr<TAVDIRManager>> strict, lenient;
    for (const Driver& d : drivers) {
        strict.push_back(manager(0, "", "", d.path));
        lenient.push_back(manager(2, "", "", d.path));
        // Both managers need an open session before the server stops. Without it the first request
        // would fail at its initial login and there would be no retry to count.
        std::unique_ptr<TAVASNCRLContainer> warmUp(strict.back()->getCRLs(name("cn=Sub CA,o=example")));
        std::unique_ptr<TAVASNCRLContainer> warmUp2(lenient.back()->getCRLs(name("cn=Sub CA,o=example")));
    }
    server.stop();
    trace.clear();
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        const TAVException e = expectFailure([&] { delete strict[i]->getCRLs(name("cn=Sub CA,o=example")); });
        // The code is that of the login and not 576004 of the search, because the retry has to
        // connect again first.
        EXPECT_EQ(e.getError(), 576002) << drivers[i].name << ": the new login fails: " << e.getMessage().c_str();
        std::unique_ptr<TAVASNCRLContainer> none(lenient[i]->getCRLs(name("cn=Sub CA,o=example")));
        EXPECT_EQ(none->size(), 0u) << drivers[i].name;
    }
    // Each driver has a strict and a lenient manager, and both log the retry even though only the
    // strict one throws. Two drivers, for example, give four texts.
    EXPECT_EQ(trace.texts(1).size(), 2 * drivers.size()) << "one retry for each manager";
    // The other tests share this server. The checks in the loop are EXPECTs, which do not leave
    // the test when they fail, so this line is still reached.
    server.start();
}

}  // namespace
