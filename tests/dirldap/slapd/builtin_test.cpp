// The built-in driver against the private slapd: the plug-in's client on
// an empty driver path reports what a search issued directly through our
// client library's ldap_search_st finds, and the driver's own release of
// the attribute-walk element leaves the result chain to ldap_msgfree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "direct_search.h"
#include "directory.h"
#include "ldapclient.h"
#include "trace_capture.h"

namespace {

using tavtest::DirectoryEnvironment;
using tavtest::FoundEntry;
using tavtest::SearchOutcome;

// Opens a client on the empty driver path, with protocol version 3, and logs in with neither name
// nor password. directSearch binds the same way, so both sides read the directory with the same
// rights.
std::unique_ptr<LDAPClient> builtinClient() {
    auto client = std::make_unique<LDAPClient>(TAVConstString("127.0.0.1"), TAVConstString(""),
                                               DirectoryEnvironment::server().port(), 3);
    client->login(nullptr, nullptr);
    return client;
}

// The same search through the plug-in's client and its entry walk. A
// failed search gives the session's result code, which the exception's
// message carries as well.
SearchOutcome viaPlugin(LDAPClient& client, const char* base, int scope, const char* filter,
                        const std::vector<std::string>& attributes, int attrsonly) {
    // The C interface wants a null-terminated array of char pointers. These point into the strings
    // of attributes, which must stay unchanged until the search returns.
    std::vector<char*> names;
    for (const std::string& attribute : attributes) {
        names.push_back(const_cast<char*>(attribute.c_str()));
    }
    names.push_back(nullptr);
    SearchOutcome outcome;
    try {
        client.search(base, scope, filter, attributes.empty() ? nullptr : names.data(), attrsonly);
    } catch (const TAVDIRException& e) {
        // A failed search returns from this handler with no entries. For a missing base the code
        // is 32, and the message then has to contain " rc=32. ".
        outcome.rc = client.getErrno();
        EXPECT_EQ(e.getError(), 576004);
        EXPECT_NE(std::string(e.getMessage().c_str()).find(" rc=" + std::to_string(outcome.rc) + ". "),
                  std::string::npos)
            << e.getMessage().c_str();
        return outcome;
    }
    outcome.rc = client.getErrno();
    // The client keeps the current entry itself: getDN, firstAttribute and getValuesLen take no
    // entry argument. Everything about one entry must therefore be read before nextEntry moves on.
    for (ldapapi::LDAPMessage* entry = client.firstEntry(); entry != nullptr; entry = client.nextEntry()) {
        FoundEntry found;
        char* dn = client.getDN();
        found.dn = dn != nullptr ? dn : "";
        client.memFree(dn);
        // Holds the position of the attribute walk. firstAttribute sets it, nextAttribute
        // continues from it, and it is released once, after the loop.
        ldapapi::BerElement* ber = nullptr;
        for (char* name = client.firstAttribute(&ber); name != nullptr; name = client.nextAttribute(ber)) {
            std::vector<std::string> values;
            ldapapi::berval** counted = client.getValuesLen(name);
            // The array ends with a null pointer, and a null array counts as no values, so the
            // attribute is still recorded with an empty list.
            for (ldapapi::berval** value = counted; value != nullptr && *value != nullptr; ++value) {
                // Copies by length, because DER values can contain zero bytes that would cut a C
                // string short.
                values.emplace_back((*value)->bv_val, (*value)->bv_len);
            }
            if (counted != nullptr) {
                client.valueFreeLen(counted);
            }
            // The name is copied into the record before memFree releases the original.
            found.attributes.emplace_back(name, std::move(values));
            client.memFree(name);
        }
        client.berFree(ber);
        outcome.entries.push_back(std::move(found));
    }
    return outcome;
}

TEST(BuiltInDriver, SearchesGiveWhatOurLdapSearchStGives) {
    struct Case {
        const char* base;
        int scope;
        const char* filter;
        std::vector<std::string> attributes;
        int attrsonly;
        int rc;
        // Zero together with rc 0 does not mean an empty result, but that no exact count is fixed;
        // the loop then asks for at least three entries.
        std::size_t entries;
    } cases[] = {
        {"cn=Root CA,o=example", ldapapi::kScopeBase, "(objectClass=*)",
         {"cACertificate", "authorityRevocationList", "certificateRevocationList"}, 0, 0, 1},
        {"o=example", ldapapi::kScopeSubtree, "(objectClass=pkiCA)", {"cACertificate"}, 0, 0, 2},
        {"ou=people,o=example", ldapapi::kScopeSubtree, "(objectClass=*)", {}, 0, 0, 0},
        {"ou=people,o=example", ldapapi::kScopeSubtree, "(|(uid=carol)(uid=jose))", {"mail", "cn"}, 1, 0, 2},
        {"cn=Missing,o=example", ldapapi::kScopeBase, "(objectClass=*)", {}, 0, 32, 0},
        {"o=example", ldapapi::kScopeSubtree, "(cn=", {}, 0, 87, 0},
    };
    // One session serves all the rows and the root search after them. As the rows giving 32 and 87
    // come last, that search also shows that the session still works after failures. directSearch
    // opens a fresh connection for each row.
    auto client = builtinClient();
    const int port = DirectoryEnvironment::server().port();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.filter);
        const SearchOutcome direct =
            tavtest::directSearch("127.0.0.1", port, c.base, c.scope, c.filter, c.attributes, c.attrsonly);
        const SearchOutcome plugin = viaPlugin(*client, c.base, c.scope, c.filter, c.attributes, c.attrsonly);
        EXPECT_EQ(direct.rc, c.rc);
        if (c.entries != 0) {
            EXPECT_EQ(direct.entries.size(), c.entries);
        } else if (c.rc == 0) {
            EXPECT_GE(direct.entries.size(), 3u) << "the people of the seed";
        }
        // Equality covers the order of entries, attributes and values as well as their bytes. The
        // printed form gives only the sizes of values, so two outcomes that print alike can still
        // differ.
        EXPECT_EQ(plugin, direct) << "plug-in:\n" << plugin << "\ndirect:\n" << direct;
    }

    // The values are the stored encodings.
    const SearchOutcome root = viaPlugin(*client, "cn=Root CA,o=example", ldapapi::kScopeBase, "(objectClass=*)",
                                         {"cACertificate"}, 0);
    // The size checks must stop the test, since the lines below index the first entry and its
    // first attribute.
    ASSERT_EQ(root.entries.size(), 1u);
    ASSERT_EQ(root.entries[0].attributes.size(), 1u);
    const tavtest::Bytes& der = DirectoryEnvironment::pki().root.der;
    EXPECT_EQ(root.entries[0].attributes[0].second,
              (std::vector<std::string>{std::string(der.begin(), der.end())}));
}

TEST(BuiltInDriver, ReleasingTheWalkElementLeavesTheResultChain) {
    // Supplies the driver's function table; the session under test is opened separately through
    // that table. The client must outlive the calls below, because driver is a reference obtained
    // from it.
    LDAPClient client(TAVConstString("127.0.0.1"), TAVConstString(""), DirectoryEnvironment::server().port(), 3);
    const LDAPDriverTable& driver = client.driverTable();
    ldapapi::LDAP* ld = driver.ldap_init("127.0.0.1", DirectoryEnvironment::server().port());
    ASSERT_NE(ld, nullptr);
    int version = 3;
    EXPECT_EQ(driver.ldap_set_option(ld, ldapapi::kOptionProtocolVersion, &version), 0);
    ASSERT_EQ(driver.ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    // Writable arrays match the char pointers the interface takes, so no cast is needed.
    char attribute[] = "cACertificate";
    char* attributes[] = {attribute, nullptr};
    ldapapi::LDAPMessage* result = nullptr;
    ASSERT_EQ(driver.ldap_search_st(ld, "cn=Root CA,o=example", ldapapi::kScopeBase, "(objectClass=*)", attributes,
                                    0, nullptr, &result),
              0);
    ldapapi::LDAPMessage* entry = driver.ldap_first_entry(ld, result);
    ASSERT_NE(entry, nullptr);
    ldapapi::BerElement* ber = nullptr;
    char* name = driver.ldap_first_attribute(ld, entry, &ber);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(ber, nullptr);
    // Copied because the name is freed on the next line but is needed again to fetch the values.
    const std::string first = name;
    driver.ldap_memfree(name);
    // Releases the element after the first attribute, with the walk unfinished. In the C LDAP
    // interface a nonzero flag asks for the element's buffer to go too, and the checks below
    // require that the entry's data survives it.
    driver.ldap_ber_free(ber, 1);

    // The entry still reads after the element went.
    ldapapi::berval** values = driver.ldap_get_values_len(ld, entry, first.c_str());
    ASSERT_NE(values, nullptr);
    ASSERT_NE(values[0], nullptr);
    const tavtest::Bytes& der = DirectoryEnvironment::pki().root.der;
    EXPECT_EQ(std::string(values[0]->bv_val, values[0]->bv_len), std::string(der.begin(), der.end()));
    driver.ldap_value_free_len(values);
    EXPECT_EQ(driver.ldap_count_entries(ld, result), 1);
    // ldap_msgfree returns the type of the last message freed. 0x65 is the tag of a search's final
    // result: application class 0x40, constructed 0x20, number 5.
    EXPECT_EQ(driver.ldap_msgfree(result), 0x65) << "the chain ends with the search's final result";
    EXPECT_EQ(driver.ldap_get_errno(ld), 0);
    EXPECT_EQ(driver.ldap_unbind(ld), 0);
}

}  // namespace
