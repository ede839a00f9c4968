// directory.h -- a private slapd seeded with a certificate hierarchy made
// for the test program, shared by all its tests.
//
// Entries below the suffix "o=example" (besides the fixture's default seed
// of people and groups):
//   cn=Root CA        cACertificate (root), authorityRevocationList (the
//                     root's ARL), certificateRevocationList (its CRL)
//   cn=Sub CA         cACertificate (intermediate), certificateRevocationList
//   cn=Alice Cert,ou=people   userCertificate (the user below Sub CA)
//   cn=Texts          description "{ASN}" and the hex of the root's CRL,
//                     description "plain words", jpegPhoto 01 02 03 ff
//   cn=Bad Hex        description "{ASN}zz00"
#ifndef TAVTEST_DIRECTORY_H
#define TAVTEST_DIRECTORY_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pki.h"
#include "slapd_fixture.h"
#include "tavbuffer.h"
#include "tavdir.h"

namespace tavtest {

constexpr char kSuffix[] = "o=example";

class DirectoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static const Hierarchy& pki();
    static quv::test::SlapdServer& server();
};

// A connect info for the test server through `driverPath`, anonymous or
// bound as `bindDN` with `password`.
TAVDIRConnectInfo::LDAP connectInfo(const std::string& driverPath, int errorMode = 0, const std::string& bindDN = "",
                                    const std::string& password = "");

}  // namespace tavtest

#endif
