// A private slapd seeded with a certificate hierarchy.
#include "directory.h"

#include <optional>
#include <stdexcept>

namespace tavtest {
namespace {

// Holds the one slapd and the one certificate hierarchy that the test program shares. SetUp makes
// the hierarchy first, because seed() writes its certificates and revocation lists into the LDIF
// given to the server before it starts. Tests then reach both through pki() and server(), whose
// references last until TearDown.
std::optional<Hierarchy> g_pki;
std::unique_ptr<quv::test::SlapdServer> g_server;

// Builds LDIF in which a blank line separates entries and a double colon marks base64. Alice's
// entry needs its parent ou=people, which is not made here and has to come from the fixture's
// default seed.
std::string seed(const Hierarchy& h) {
    const Bytes garbage = {0x01, 0x02, 0x03, 0xff};
    return "dn: cn=Root CA,o=example\n"
           "objectClass: organizationalRole\n"
           "objectClass: pkiCA\n"
           "cn: Root CA\n"
           "cACertificate;binary:: " + base64(h.root.der) + "\n"
           "authorityRevocationList;binary:: " + base64(h.rootARL) + "\n"
           "certificateRevocationList;binary:: " + base64(h.rootCRL) + "\n"
           "\n"
           "dn: cn=Sub CA,o=example\n"
           "objectClass: organizationalRole\n"
           "objectClass: pkiCA\n"
           "cn: Sub CA\n"
           "cACertificate;binary:: " + base64(h.intermediate.der) + "\n"
           "certificateRevocationList;binary:: " + base64(h.intermediateCRL) + "\n"
           "\n"
           "dn: cn=Alice Cert,ou=people,o=example\n"
           "objectClass: inetOrgPerson\n"
           "cn: Alice Cert\n"
           "sn: Cert\n"
           "userCertificate;binary:: " + base64(h.user.der) + "\n"
           "\n"
           "dn: cn=Texts,o=example\n"
           "objectClass: inetOrgPerson\n"
           "cn: Texts\n"
           "sn: Texts\n"
           "description: {ASN}" + hex(h.rootCRL) + "\n"
           "description: plain words\n"
           "jpegPhoto:: " + base64(garbage) + "\n"
           "\n"
           "dn: cn=Bad Hex,o=example\n"
           "objectClass: inetOrgPerson\n"
           "cn: Bad Hex\n"
           "sn: Hex\n"
           "description: {ASN}zz00\n";
}

}  // namespace

void DirectoryEnvironment::SetUp() {
    // The suffix is written here as a name component and must agree with kSuffix, so that the CA
    // subjects match the DNs of their entries. Alice's subject has no ou=people, unlike the DN of
    // its entry.
    g_pki = makeHierarchy({"O", "example"}, "Root CA", "Sub CA", "Alice Cert");
    quv::test::SlapdOptions options;
    options.suffix = kSuffix;
    options.seed_ldif.push_back(seed(*g_pki));
    g_server = std::make_unique<quv::test::SlapdServer>(options);
    g_server->start();
}

void DirectoryEnvironment::TearDown() {
    g_server.reset();
    g_pki.reset();
}

const Hierarchy& DirectoryEnvironment::pki() {
    if (!g_pki) {
        throw std::logic_error("the directory environment is not set up");
    }
    return *g_pki;
}

quv::test::SlapdServer& DirectoryEnvironment::server() {
    // Before SetUp or after TearDown this gives a clear message instead of dereferencing a null
    // pointer.
    if (!g_server) {
        throw std::logic_error("the directory environment is not set up");
    }
    return *g_server;
}

// The port is read from the running server, so this throws when the environment is not set up.
TAVDIRConnectInfo::LDAP connectInfo(const std::string& driverPath, int errorMode, const std::string& bindDN,
                                    const std::string& password) {
    return TAVDIRConnectInfo::LDAP(TAVConstString("127.0.0.1"), DirectoryEnvironment::server().port(),
                                   TAVConstString(bindDN.c_str()), TAVBuffer(password.size(), password.data()), 1,
                                   errorMode, TAVConstString(driverPath.c_str()));
}

}  // namespace tavtest
