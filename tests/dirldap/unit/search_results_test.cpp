// LDAPAttrMap, its modification lists, and LDAPSearchResults read from a
// text stream.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapsearch.h"
#include "tavexception.h"

namespace {

// The length is passed on so that zero bytes inside or at the end of a value survive. The tests
// tell "Alice" with its stored zero, 6 bytes, from a bare 5-byte value, and a string built from
// the pointer alone would stop at the zero.
std::string valueText(const TAVBuffer& value) {
    return std::string(reinterpret_cast<const char*>(value.getValue()), value.getLength());
}

// The values of `name` in `entry`, with their stored bytes.
std::vector<std::string> values(const LDAPAttrMap& entry, const char* name) {
    std::vector<std::string> result;
    // Relies on find giving the first of several values under one name and on the others following
    // it in the order added. For an absent name count gives 0, so the end iterator is neither read
    // nor advanced.
    auto it = entry.find(name);
    for (std::size_t i = 0; i < entry.count(name); ++i, ++it) {
        result.push_back(valueText(it->second));
    }
    return result;
}

TEST(LDAPAttrMap, NamesDifferingInCaseAreOneKeyInOrderAdded) {
    LDAPAttrMap entry;
    entry.addValue("CN", "Alice", 5);
    entry.addValue("sn", "Smith", 5);
    entry.addValue("cn", "Al", 2);
    EXPECT_EQ(entry.count("cn"), 2u);
    EXPECT_EQ(entry.count("Cn"), 2u);
    EXPECT_EQ(values(entry, "cn"), (std::vector<std::string>{std::string("Alice\0", 6), std::string("Al\0", 3)}));
    EXPECT_STREQ(entry.firstValue("CN"), "Alice");
    EXPECT_EQ(entry.firstValue("mail"), nullptr);
    EXPECT_EQ(entry.find("mail"), entry.end());
}

// The length decides how the bytes are read: 0 asks for text up to its terminating zero, another
// value gives the exact count. What is stored depends on the bytes. "Alice" with 5 becomes 6
// bytes, while the 5 bytes of the UTF-8 row stay 5, since bytes above 0x7F keep a value from
// counting as printable.
TEST(LDAPAttrMap, StoresPrintableValuesWithAZeroAndOthersExactly) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t length;  // 0: a zero-terminated text
        std::string stored;
    } cases[] = {
        {"printable of length 5", "Alice", 5, std::string("Alice\0", 6)},
        {"binary keeps its length", std::string("\x30\x82\x01", 3), 3, std::string("\x30\x82\x01", 3)},
        {"a zero byte is not printable", std::string("ab\0", 3), 3, std::string("ab\0", 3)},
        {"text without a length", "uid=x", 0, std::string("uid=x\0", 6)},
        {"empty text", "", 0, std::string("\0", 1)},
        {"UTF-8 is not printable", "Jos\xC3\xA9", 5, "Jos\xC3\xA9"},
    };
    for (const Case& c : cases) {
        LDAPAttrMap entry;
        entry.addValue("v", c.bytes.c_str(), c.length);
        EXPECT_EQ(valueText(entry.find("v")->second), c.stored) << c.name;
    }
}

TEST(LDAPAttrMap, RemovesValuesByTextOrAll) {
    LDAPAttrMap entry;
    entry.addValue("mail", "a@example.org", 0);
    entry.addValue("mail", "B@Example.org", 0);
    entry.addValue("mail", "c@example.org", 0);
    EXPECT_EQ(entry.removeValues("MAIL", "b@example.ORG"), 1);
    EXPECT_EQ(values(entry, "mail"),
              (std::vector<std::string>{std::string("a@example.org\0", 14), std::string("c@example.org\0", 14)}));
    EXPECT_EQ(entry.removeValues("mail", "nobody"), 0);
    // Two values are left, yet the result is 1: it tells that something was removed, not how many.
    // With nothing left the same call gives 0.
    EXPECT_EQ(entry.removeValues("mail", nullptr), 1);
    EXPECT_EQ(entry.count("mail"), 0u);
    EXPECT_EQ(entry.removeValues("mail", nullptr), 0);
}

TEST(LDAPAttrMap, ToModsMakesOneCountedModificationPerNameButDn) {
    LDAPAttrMap entry;
    entry.addValue("dn", "cn=Alice,o=example", 0);
    entry.addValue("mail", "a@example.org", 0);
    entry.addValue("Mail", "alice@example.org", 0);
    const unsigned char binary[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    entry.addValue("userCertificate;binary", binary, sizeof binary);

    // Four pairs go in and two modifications come out: dn is left out, and mail and Mail share one
    // entry under the spelling added first. The array carries no count, so its end is the null
    // pointer at index 2. The assertions stop the test before it would read through a null
    // pointer.
    ldapapi::LDAPMod** mods = entry.toMods(ldapapi::kModReplace);
    ASSERT_NE(mods, nullptr);
    ASSERT_NE(mods[0], nullptr);
    ASSERT_NE(mods[1], nullptr);
    EXPECT_EQ(mods[2], nullptr);

    // 0x82 is the operation passed in joined with the 0x80 bit, which in the LDAP C API says that
    // the values are counted bervals. The add operation below gives 0x80 alone.
    EXPECT_EQ(mods[0]->mod_op, 0x82);
    EXPECT_STREQ(mods[0]->mod_type, "mail");
    ldapapi::berval** mail = mods[0]->mod_vals.modv_bvals;
    ASSERT_NE(mail[0], nullptr);
    ASSERT_NE(mail[1], nullptr);
    EXPECT_EQ(mail[2], nullptr);
    EXPECT_EQ(std::string(mail[0]->bv_val, mail[0]->bv_len), "a@example.org");
    EXPECT_EQ(std::string(mail[1]->bv_val, mail[1]->bv_len), "alice@example.org");

    EXPECT_STREQ(mods[1]->mod_type, "userCertificate;binary");
    ASSERT_NE(mods[1]->mod_vals.modv_bvals[0], nullptr);
    EXPECT_EQ(mods[1]->mod_vals.modv_bvals[0]->bv_len, sizeof binary);
    EXPECT_EQ(mods[1]->mod_vals.modv_bvals[1], nullptr);
    LDAPAttrMap::freeMods(mods);

    // Only a name spelled exactly "dn" is left out.
    LDAPAttrMap other;
    other.addValue("DN", "x", 0);
    mods = other.toMods(ldapapi::kModAdd);
    ASSERT_NE(mods[0], nullptr);
    EXPECT_EQ(mods[0]->mod_op, 0x80);
    EXPECT_STREQ(mods[0]->mod_type, "DN");
    LDAPAttrMap::freeMods(mods);

    // The temporary map is gone at the end of this statement, so the list has to stand without it.
    // An empty map still gives a list, holding just the terminating null, and it goes to freeMods
    // like the others.
    mods = LDAPAttrMap().toMods(ldapapi::kModAdd);
    EXPECT_EQ(mods[0], nullptr);
    LDAPAttrMap::freeMods(mods);
}

// Values keep their exact length on the way to the server, also when they
// end in a zero byte, which a text stored with its terminating zero does as
// well.
TEST(LDAPAttrMap, ToModsKeepsTrailingZeroBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t length;
        std::string sent;
    } cases[] = {
        {"text", "abc", 3, "abc"},
        {"text without a length", "abc", 0, "abc"},
        {"binary ending in a zero byte", std::string("abc\0", 4), 4, std::string("abc\0", 4)},
        {"a lone zero byte", std::string("\0", 1), 1, std::string("\0", 1)},
        {"two zero bytes", std::string("\0\0", 2), 2, std::string("\0\0", 2)},
    };
    for (const Case& c : cases) {
        LDAPAttrMap entry;
        // "abc" with length 3 and "abc\0" with length 4 both become the same 4 stored bytes, by
        // the rule for printable texts, yet 3 and 4 bytes have to be sent. The stored bytes alone
        // cannot decide this, so the map has to know whether it added the zero itself.
        entry.addValue("description", c.bytes.data(), c.length);
        ldapapi::LDAPMod** mods = entry.toMods(ldapapi::kModAdd);
        ASSERT_NE(mods[0], nullptr) << c.name;
        const ldapapi::berval* value = mods[0]->mod_vals.modv_bvals[0];
        EXPECT_EQ(std::string(value->bv_val, value->bv_len), c.sent) << c.name;
        LDAPAttrMap::freeMods(mods);
    }
}

TEST(LDAPMod, PrintsForTracing) {
    char alice[] = "Alice";
    char name[] = "cn";
    ldapapi::berval value{5, alice};
    ldapapi::berval* list[] = {&value, nullptr};
    ldapapi::LDAPMod mod{};
    mod.mod_op = 0x80;
    mod.mod_type = name;
    mod.mod_vals.modv_bvals = list;
    std::ostringstream out;
    out << mod;
    EXPECT_EQ(out.str(), " Operation: 128\n Attribute: cn\n  (Len)Val: (5) Alice\n");
}

// The entries of a stream, each as "name=value;..." with the stored texts.
std::vector<std::string> readStream(const std::string& text) {
    std::istringstream in(text);
    LDAPSearchResults results(in);
    std::vector<std::string> entries;
    for (LDAPAttrMap* entry = results.next(); entry != nullptr; entry = results.next()) {
        std::string description;
        for (const auto& [name, value] : *entry) {
            // c_str() cuts the value at its first zero byte, so the zero stored after a printable
            // text stays out of the description.
            description += name + "=" + valueText(value).c_str() + ";";
        }
        entries.push_back(description);
    }
    EXPECT_EQ(results.next(), nullptr);
    return entries;
}

// An empty line closes one entry and opens the next, and the end of the stream hands over the open
// entry even when it holds nothing. So "cn: Alice\n\n" gives two entries and an empty stream gives
// one. The longest row has "a:" and 3997 letters, 3999 characters, one below the length refused in
// the next test.
TEST(LDAPSearchResults, ReadsEntriesFromAStream) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"two entries", "cn: Alice\nsn:Smith\n\ncn: Bob\n", {"cn=Alice;sn=Smith;", "cn=Bob;"}},
        {"a final line without newline is dropped", "cn: Alice\nsn: Smith", {"cn=Alice;"}},
        {"an empty line at the end gives an empty entry", "cn: Alice\n\n", {"cn=Alice;", ""}},
        {"leading blanks go, a carriage return stays", "cn: \t Alice\r\n", {"cn=Alice\r;"}},
        {"the name ends at the first colon", "url: ldap://h:389\n", {"url=ldap://h:389;"}},
        {"an empty stream gives one empty entry", "", {""}},
        {"a line of 3999 characters", "a:" + std::string(3997, 'x') + "\n", {"a=" + std::string(3997, 'x') + ";"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readStream(c.text), c.entries) << c.name;
    }
}

TEST(LDAPSearchResults, MalformedStreamsThrowCodeZero) {
    const std::string cases[] = {
        "cn: Alice\nno colon here\n",
        "a:" + std::string(3998, 'x') + "\n",  // 4000 characters
        "a:" + std::string(10000, 'x') + "\n",
    };
    for (const std::string& text : cases) {
        std::istringstream in(text);
        try {
            LDAPSearchResults results(in);
            ADD_FAILURE() << "no exception for a stream of " << text.size() << " characters";
        } catch (const TAVException& e) {
            EXPECT_EQ(e.getError(), 0);
            EXPECT_STREQ(e.getMessage().c_str(), "ldif file is malformed.");
            EXPECT_STREQ(e.getFile().c_str(), "dirldap/src/ldapsearch.cpp");
        }
    }
}

// The dc values are joined with dots and put behind "//" with their case kept, so
// DC=Example,Dc=Org gives Example.Org. A "?" or ">" ends the last value. A URL without a dc part
// comes back unchanged.
TEST(LDAPClient, HostFromDomainComponents) {
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"ldap:///cn=CA1,dc=example,dc=com?certificateRevocationList",
         "ldap://example.com/cn=CA1,dc=example,dc=com?certificateRevocationList"},
        {"ldap:///dc=example,dc=com", "ldap://example.com/dc=example,dc=com"},
        {"ldap:///cn=x,DC=Example,Dc=Org", "ldap://Example.Org/cn=x,DC=Example,Dc=Org"},
        {"ldap:///cn=x,dc=my host,dc=org?a", "ldap://my host.org/cn=x,dc=my host,dc=org?a"},
        {"ldap:///o=example?description", "ldap:///o=example?description"},
        {"dc=x", "dc=xx"},
        // The host goes behind the scheme's "//" in every form a URL may take.
        {"ldaps:///cn=CA1,dc=example,dc=com", "ldaps://example.com/cn=CA1,dc=example,dc=com"},
        {"LDAPS:///dc=example,dc=com", "LDAPS://example.com/dc=example,dc=com"},
        {"<URL:ldap:///dc=example,dc=com>", "<URL:ldap://example.com/dc=example,dc=com>"},
        {"URL:ldaps:///dc=example,dc=com?x", "URL:ldaps://example.com/dc=example,dc=com?x"},
        {"<ldap:///cn=a,dc=example,dc=com>", "<ldap://example.com/cn=a,dc=example,dc=com>"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(LDAPClient::hostFromDomainComponents(c.url).c_str(), c.expected) << c.url;
    }
}

}  // namespace
