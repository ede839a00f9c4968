// ldap_explode_dn, ldap_explode_rdn, ldap_dn2ufn and ldap_split_dns_name.
#include <ldap.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Parts = std::optional<std::vector<std::string>>;

// Takes over a NULL-terminated array from the library and releases it.
Parts take(char **array)
{
    // A null array becomes nullopt and an array without entries becomes an empty vector, so the
    // tables can tell a failure from a result with no parts.
    if (array == nullptr)
        return std::nullopt;
    std::vector<std::string> parts;
    for (char **p = array; *p != nullptr; p++)
        parts.emplace_back(*p);
    // The strings were copied above, so the array and its entries can go before the caller looks
    // at the parts.
    ldap_value_free(array);
    return parts;
}

// The overload for functions that return one string. The pointer type selects it, and with it the
// matching release function.
std::optional<std::string> take(char *text)
{
    if (text == nullptr)
        return std::nullopt;
    std::string copy(text);
    ldap_memfree(text);
    return copy;
}

// Each input runs twice, with the second argument 0 to keep the types and 1 to drop them. A value
// of nullopt means that the call must return null.
struct ExplodeCase {
    const char *name;
    const char *input;
    Parts with_types;
    Parts without_types;
};

TEST(ExplodeDn, Cases)
{
    // The values here are canonical, so a decoded comma comes back as "\,". In #04024869, 04 is
    // the BER tag of an octet string, 02 its length, and 48 69 the bytes of "Hi". An empty value
    // ends the list but keeps the RDNs before it, while a bad escape or type makes the whole call
    // fail.
    const ExplodeCase cases[] = {
        {"blank after comma skipped", "cn=John Smith, o=Example",
         Parts({"cn=John Smith", "o=Example"}), Parts({"John Smith", "Example"})},
        {"multi-valued RDN", "CN=a+sn=b,o=x", Parts({"CN=a+sn=b", "o=x"}), Parts({"a+b", "x"})},
        {"values escaped as in the canonical string", "cn=\\2C,o=#04024869",
         Parts({"cn=\\,", "o=Hi"}), Parts({"\\,", "Hi"})},
        {"quoted value", "cn=\"a+b\",o=x", Parts({"cn=a\\+b", "o=x"}), Parts({"a\\+b", "x"})},
        {"DNS-style name", "joe@host.example", Parts({"joe", "host", "example"}),
         Parts({"joe", "host", "example"})},
        {"empty DN", "", Parts(std::vector<std::string>{}), Parts(std::vector<std::string>{})},
        {"missing DN", nullptr, Parts(std::vector<std::string>{}), Parts(std::vector<std::string>{})},
        {"empty value keeps earlier RDNs", "o=x,cn=", Parts({"o=x"}), Parts({"x"})},
        {"bad escape", "cn=a\\q,o=x", std::nullopt, std::nullopt},
        {"bad type", "cn=a,o", std::nullopt, std::nullopt},
        {"kerberos name", "quv-kerberosname=a", Parts({"quv-kn=a"}), Parts({"a"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(take(ldap_explode_dn(c.input, 0)), c.with_types);
        EXPECT_EQ(take(ldap_explode_dn(c.input, 1)), c.without_types);
    }
}

TEST(ExplodeRdn, Cases)
{
    // Unlike ldap_explode_dn, this call returns decoded values: "a\2Cb" gives "a,b" without a
    // backslash. Only the first RDN is returned, yet an error in a later one still fails the call,
    // so the rest of the text must be valid too.
    const ExplodeCase cases[] = {
        {"first RDN only", "cn=a+sn=b,o=x", Parts({"cn=a", "sn=b"}), Parts({"a", "b"})},
        {"decoded values without escapes", "cn=a\\2Cb+sn=#04024869", Parts({"cn=a,b", "sn=Hi"}),
         Parts({"a,b", "Hi"})},
        {"single element", "ou=People", Parts({"ou=People"}), Parts({"People"})},
        {"empty text", "", Parts(std::vector<std::string>{}), Parts(std::vector<std::string>{})},
        {"error", "cn=a\\4x", std::nullopt, std::nullopt},
        {"error in a later RDN", "cn=a,o=\\q", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(take(ldap_explode_rdn(c.input, 0)), c.with_types);
        EXPECT_EQ(take(ldap_explode_rdn(c.input, 1)), c.without_types);
    }
}

TEST(Dn2Ufn, Cases)
{
    // Escapes stay in the result, as in "a\,b". Empty text gives null here, whereas
    // ldap_explode_dn returns an empty array for it.
    struct Case {
        const char *name;
        const char *input;
        std::optional<std::string> expected;
    } cases[] = {
        {"values only", "cn=John Smith, o=Example", "John Smith,Example"},
        {"multi-valued RDN", "CN=a+sn=b,o=x", "a+b,x"},
        {"escaped values", "cn=a\\2Cb,o=\\ x", "a\\,b,\\ x"},
        {"DNS-style name copied", "joe@host.example", "joe@host.example"},
        {"no values", "", std::nullopt},
        {"missing DN", nullptr, std::nullopt},
        {"only an empty value", "cn=", std::nullopt},
        {"error", "cn=\"a\" y", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A null result covers both a parse error and a DN without any value to show; the return
        // value does not tell them apart.
        EXPECT_EQ(take(ldap_dn2ufn(c.input)), c.expected);
    }
}

TEST(SplitDnsName, Cases)
{
    // Both "@" and "." separate, and a run of them yields no empty parts. Text made only of
    // separators gives an empty array, while null gives null. The last case has 18 labels, and all
    // of them must come back in order.
    struct Case {
        const char *name;
        const char *input;
        Parts expected;
    } cases[] = {
        {"word, at sign and two labels", "joe@example.com", Parts({"joe", "example", "com"})},
        {"runs of separators", "..joe@@.example..com.", Parts({"joe", "example", "com"})},
        {"no separators", "host", Parts({"host"})},
        {"empty", "", Parts(std::vector<std::string>{})},
        {"only separators", "@.@", Parts(std::vector<std::string>{})},
        {"missing", nullptr, std::nullopt},
        {"more parts than the first room",
         "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r",
         Parts({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r"})},
    };
    for (const auto &c : cases) {
        // Adds the name of the case to each failure message, since all cases fail at the same
        // source line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(take(ldap_split_dns_name(c.input)), c.expected);
    }
}

} // namespace
