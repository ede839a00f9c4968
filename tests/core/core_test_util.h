// Helpers shared by the engine tests: owning handles for sessions and
// results, and the entries of a result as a map.
#ifndef QUV_TESTS_CORE_TEST_UTIL_H
#define QUV_TESTS_CORE_TEST_UTIL_H

#include <ldap.h>

#include <libldap/internal.h>

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace core_test {

struct SessionCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

struct MessageFreer {
    void operator()(LDAPMessage *lm) const { ldap_msgfree(lm); }
};
using Result = std::unique_ptr<LDAPMessage, MessageFreer>;

inline Session init_v3(const std::string &host, int port = 0)
{
    LDAP *ld = ldap_init(host.c_str(), port);
    if (ld != nullptr) {
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    return Session(ld);
}

// The DN of an entry, read from a copy of its decoding state (ldap_get_dn
// belongs to the DN module).
inline std::string entry_dn(LDAPMessage *entry)
{
    BerElement reader;
    ldap_message_reader(entry, &reader);
    char *dn = nullptr;
    std::string text = "(null)";
    if (ber_scanf(&reader, "{a", &dn) != LBER_DEFAULT && dn != nullptr)
        text = dn;
    std::free(dn);
    return text;
}

// The DNs of the entries of a result.
inline std::set<std::string> entry_dns(LDAP *ld, LDAPMessage *res)
{
    std::set<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        dns.insert(entry_dn(e));
    }
    return dns;
}

// Every attribute and its values of one entry, read with the attribute
// iteration and ldap_get_values_len.
inline std::map<std::string, std::vector<std::string>> entry_attributes(LDAP *ld, LDAPMessage *entry)
{
    std::map<std::string, std::vector<std::string>> attributes;
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a != nullptr; a = ldap_next_attribute(ld, entry, ber)) {
        struct berval **values = ldap_get_values_len(ld, entry, a);
        auto &list = attributes[a];
        for (int i = 0; values != nullptr && values[i] != nullptr; i++)
            list.emplace_back(values[i]->bv_val, values[i]->bv_len);
        ldap_value_free_len(values);
        ldap_memfree(a);
    }
    ldap_ber_free(ber, 0);
    return attributes;
}

// Number of open descriptors of this process.
inline int open_descriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            count++;
        closedir(dir);
    }
    return count;
}

} // namespace core_test

#endif
