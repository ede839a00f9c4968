// LDAPClient's updates and LDAPSearchResults read from a client, on the
// built-in driver and on the driver on Debian's OpenLDAP, against the
// private slapd.
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <string>

#include "directory.h"
#include "drivers.h"
#include "ldapclient.h"
#include "ldapsearch.h"

namespace {

using tavtest::DirectoryEnvironment;

// Runs LDAPClient's updates and searches against a live slapd, with the tests repeated for each
// driver given to the suite at the end. Each test starts with a new client already bound as the
// root DN. Updates go through the client, while their effect is mostly read back with the server
// fixture's own search, so a fault in the client's reading cannot hide one in its writing. The
// server outlives the single test, so a test that adds an entry also deletes it.
class ClientOnSlapd : public ::testing::TestWithParam<tavtest::Driver> {
protected:
    void SetUp() override {
        auto& server = DirectoryEnvironment::server();
        client = std::make_unique<LDAPClient>(TAVConstString("127.0.0.1"), TAVConstString(GetParam().path),
                                              server.port(), 3);
        // A refused bind throws rather than returning a code, so the ignored result cannot let a
        // test go on with an unbound client.
        client->login(server.root_dn().c_str(), server.root_password().c_str());
    }

    // Reads one entry as LDIF text. The tests take an empty string to mean that the entry is
    // absent.
    static std::string entry(const std::string& dn, const std::string& attribute = "") {
        return DirectoryEnvironment::server().search(dn, "(objectClass=*)", "base",
                                                     attribute.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{attribute});
    }

    std::unique_ptr<LDAPClient> client;
};

TEST_P(ClientOnSlapd, AddModifyRenameDelete) {
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    LDAPAttrMap person;
    person.addValue("dn", "cn=Update Test,o=example", 0);
    person.addValue("objectClass", "inetOrgPerson", 0);
    person.addValue("cn", "Update Test", 0);
    person.addValue("sn", "Test", 0);
    // A length of 0, as above, stands for zero-terminated text; DER can hold zero bytes, so its
    // size is given.
    person.addValue("userCertificate;binary", pki.user.der.data(), pki.user.der.size());
    ASSERT_EQ(client->addEntry(person, nullptr), 1) << client->errorString(0);
    EXPECT_NE(entry("cn=Update Test,o=example", "sn").find("sn: Test"), std::string::npos);
    // The double colon is LDIF's mark for a base64 value.
    EXPECT_NE(entry("cn=Update Test,o=example", "userCertificate").find("userCertificate;binary:: "), std::string::npos);

    EXPECT_EQ(client->addEntry(person, nullptr), 0) << "the entry exists";
    EXPECT_EQ(client->getErrno(), 68);

    LDAPAttrMap change;
    // Two values under one name have to reach the server together: if each were sent as a
    // replacement of its own, just the second would be left.
    change.addValue("description", "first", 0);
    change.addValue("description", "second", 0);
    ASSERT_EQ(client->modifyEntry(change, "cn=Update Test,o=example"), 1) << client->errorString(0);
    const std::string modified = entry("cn=Update Test,o=example", "description");
    EXPECT_NE(modified.find("description: first"), std::string::npos) << modified;
    EXPECT_NE(modified.find("description: second"), std::string::npos) << modified;

    ASSERT_EQ(client->modifyRDN("cn=Update Test,o=example", "cn=Renamed Test"), 1) << client->errorString(0);
    EXPECT_EQ(entry("cn=Update Test,o=example"), "");
    const std::string renamed = entry("cn=Renamed Test,o=example", "cn");
    EXPECT_NE(renamed.find("cn: Renamed Test"), std::string::npos);
    EXPECT_EQ(renamed.find("cn: Update Test"), std::string::npos) << "the old RDN value is removed";

    // This also clears the way for the next driver's run, whose rename to the same DN would
    // otherwise meet an existing entry.
    ASSERT_EQ(client->deleteEntry("cn=Renamed Test,o=example"), 1) << client->errorString(0);
    EXPECT_EQ(entry("cn=Renamed Test,o=example"), "");
    EXPECT_EQ(client->deleteEntry("cn=Renamed Test,o=example"), 0);
    EXPECT_EQ(client->getErrno(), 32);
}

TEST_P(ClientOnSlapd, UpdatesWithoutADNSendNothing) {
    LDAPAttrMap person;
    person.addValue("objectClass", "inetOrgPerson", 0);
    person.addValue("cn", "No DN", 0);
    person.addValue("sn", "x", 0);
    // Deleting a missing entry leaves 32 as the session's code, so the 89 checked next can only
    // come from the refused update.
    EXPECT_EQ(client->deleteEntry("cn=Nobody,o=example"), 0);
    ASSERT_EQ(client->getErrno(), 32);
    EXPECT_EQ(client->addEntry(person, nullptr), 0);
    EXPECT_EQ(client->getErrno(), 89) << "the refusal's code, not the session's previous one";
    EXPECT_EQ(client->modifyEntry(person, nullptr), 0);
    EXPECT_EQ(client->getErrno(), 89);
    client->logout(1);
    EXPECT_EQ(client->getErrno(), 0) << "the unbind's code";
}

// Binary values ending in zero bytes reach the server with their exact
// length and come back the same.
TEST_P(ClientOnSlapd, BinaryValuesWithTrailingZerosRoundTrip) {
    // The driver's name keeps the DN distinct between runs.
    const std::string dn = std::string("cn=Zeros ") + GetParam().name + ",o=example";
    // The lengths are spelled out because a string built from the literal alone would stop at the
    // first zero.
    const std::vector<std::string> values = {std::string("abc\0", 4), std::string("\0", 1),
                                             std::string("x\0\0", 3)};
    LDAPAttrMap person;
    person.addValue("objectClass", "inetOrgPerson", 0);
    person.addValue("sn", "Zeros", 0);
    for (const std::string& v : values) {
        person.addValue("jpegPhoto", v.data(), v.size());
    }
    ASSERT_EQ(client->addEntry(person, dn.c_str()), 1) << client->errorString(0);
    // What the server holds, in its own words: each value's exact bytes
    // in base64.
    const std::string held = entry(dn, "jpegPhoto");
    for (const std::string& v : values) {
        // For the first value, 61 62 63 00 gives "YWJjAA=="; with the zero lost it would be
        // "YWJj". The newline ties the match to the end of the line, so a value with extra bytes
        // does not pass.
        const std::string line = "jpegPhoto:: " + tavtest::base64(tavtest::Bytes(v.begin(), v.end())) + "\n";
        EXPECT_NE(held.find(line), std::string::npos) << line << held;
    }
    EXPECT_EQ(client->deleteEntry(dn.c_str()), 1);
}

TEST_P(ClientOnSlapd, SearchResultsHoldEveryValue) {
    char mail[] = "mail";
    char cn[] = "cn";
    char* attributes[] = {mail, cn, nullptr};
    ASSERT_EQ(client->search("ou=people,o=example", 2, "(|(uid=carol)(uid=jose))", attributes, 0), 2);
    LDAPSearchResults results(*client);
    ASSERT_EQ(results.size(), 2u);
    bool sawCarol = false, sawJose = false;
    // The server's order is not relied on: entries are told apart by DN, and the flags show that
    // both came.
    for (LDAPAttrMap* e = results.next(); e != nullptr; e = results.next()) {
        const std::string dn = e->firstValue("dn");
        if (dn == "uid=carol,ou=people,o=example") {
            sawCarol = true;
            ASSERT_EQ(e->count("mail"), 2u);
            // The key is in capitals to show that lookup ignores case. The two values sit next to
            // each other under it, so stepping the iterator reaches the second.
            auto it = e->find("MAIL");
            EXPECT_STREQ(reinterpret_cast<const char*>(it->second.getValue()), "carol@example.org");
            EXPECT_STREQ(reinterpret_cast<const char*>((++it)->second.getValue()), "carol.carter@example.org");
        } else if (dn == "uid=jose,ou=people,o=example") {
            sawJose = true;
            const TAVBuffer& name = e->find("cn")->second;
            // These 13 bytes are held without the terminating zero that printable text gets, so
            // the string has to be built from pointer and length.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.getValue()), name.getLength()),
                      "Jos\xC3\xA9 M\xC3\xBCller")
                << "UTF-8 is not printable: stored with its exact length";
        }
    }
    EXPECT_TRUE(sawCarol);
    EXPECT_TRUE(sawJose);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ClientOnSlapd, ::testing::ValuesIn(tavtest::serverDrivers(false)),
                         tavtest::driverName);

}  // namespace
