// Certificate attributes holding text, which slapd's certificate syntax
// never lets through, served by the fake LDAP server: "{ASN}" and hex
// digits give a certificate, other texts (also "{asn}" in other letter
// cases) are skipped, and values under the ";binary" spelling of the name
// are collected after the plain ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_server.h"
#include "ldapglobal.h"
#include "pki.h"
#include "tavdir.h"

namespace {

namespace pdu = quv::test::pdu;
using Step = quv::test::FakeLdapServer::Step;

TEST(FakeServer, TextValuesOfCertificateAttributes) {
    const tavtest::Hierarchy pki = tavtest::makeHierarchy({"O", "example"}, "Root CA", "Sub CA", "Alice");
    const std::string der(pki.intermediate.der.begin(), pki.intermediate.der.end());
    const pdu::Bytes entry = pdu::search_entry(
        0, "cn=Fake CA,o=example",
        {{"cACertificate;binary", {der}},
         {"cACertificate", {"{ASN}" + tavtest::hex(pki.root.der), "not a certificate", "{asn}3000"}}});
    quv::test::FakeLdapServer server(
        {Step::answer({{pdu::kBindRequest, {pdu::bind_response(0)}},
                       {pdu::kSearchRequest, {entry, pdu::search_done(0)}}})});

    TAVDIRConnectInfo::LDAP info(TAVConstString("127.0.0.1"), server.port(), TAVConstString(""), TAVBuffer(), 1, 0,
                                 TAVConstString(TAVTEST_OPENLDAP_DRIVER));
    std::unique_ptr<TAVDIRManager> manager(
        static_cast<TAVDIRManager*>(libraryFunction(static_cast<TAVDIRConnectInfo*>(&info))));
    std::unique_ptr<TAVASNCertificateContainer> certificates(
        manager->getCACertificates(TAVASNx500Name::fromRFC2253("cn=Fake CA,o=example")));
    ASSERT_EQ(certificates->size(), 2u);
    const TAVBuffer& first = (*certificates)[0]->getDEREncoding();
    const TAVBuffer& second = (*certificates)[1]->getDEREncoding();
    EXPECT_EQ(tavtest::Bytes(first.getValue(), first.getValue() + first.getLength()), pki.root.der);
    EXPECT_EQ(tavtest::Bytes(second.getValue(), second.getValue() + second.getLength()), pki.intermediate.der);
    manager.reset();
    server.stop();
    EXPECT_GE(server.received_pdus(0).size(), 2u);
    EXPECT_EQ(pdu::operation_tag(server.received_pdus(0)[0]), pdu::kBindRequest);
    EXPECT_EQ(pdu::operation_tag(server.received_pdus(0)[1]), pdu::kSearchRequest);
}

}  // namespace
