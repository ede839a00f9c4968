// The only translation unit of the slapd tests that sees our client
// library's header.
#include "direct_search.h"

#include <ldap.h>

namespace tavtest {

// Prints the size of each value instead of its bytes, as certificates would be unreadable in a
// failure message. A single value of 800 bytes shows as "cACertificate: 1 value(s) [800]".
std::ostream& operator<<(std::ostream& out, const SearchOutcome& outcome) {
    out << "rc=" << outcome.rc;
    for (const FoundEntry& entry : outcome.entries) {
        out << "\n  dn: " << entry.dn;
        for (const auto& attribute : entry.attributes) {
            out << "\n    " << attribute.first << ": " << attribute.second.size() << " value(s)";
            for (const std::string& value : attribute.second) {
                out << " [" << value.size() << "]";
            }
        }
    }
    return out;
}

SearchOutcome directSearch(const char* host, int port, const char* base, int scope, const char* filter,
                           const std::vector<std::string>& attributes, int attrsonly) {
    // Starts with rc -1, which is returned unchanged when the session cannot be opened or the bind
    // fails, so such a failure matches none of the result codes expected by the tests.
    SearchOutcome outcome;
    LDAP* ld = ldap_init(host, port);
    if (ld == nullptr) {
        return outcome;
    }
    int version = LDAP_VERSION3;
    // Has to come before the bind, which is the first request sent with the chosen version.
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (ldap_simple_bind_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return outcome;
    }

    std::vector<char*> names;
    for (const std::string& attribute : attributes) {
        names.push_back(const_cast<char*>(attribute.c_str()));
    }
    names.push_back(nullptr);
    LDAPMessage* result = nullptr;
    outcome.rc = ldap_search_st(ld, base, scope, filter, attributes.empty() ? nullptr : names.data(), attrsonly,
                                nullptr, &result);
    // The entries are part of the result chain and are not freed one by one, so the chain must
    // last until the walk is over.
    for (LDAPMessage* entry = ldap_first_entry(ld, result); entry != nullptr; entry = ldap_next_entry(ld, entry)) {
        FoundEntry found;
        char* dn = ldap_get_dn(ld, entry);
        found.dn = dn != nullptr ? dn : "";
        ldap_memfree(dn);
        BerElement* ber = nullptr;
        for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
             name = ldap_next_attribute(ld, entry, ber)) {
            std::vector<std::string> values;
            berval** counted = ldap_get_values_len(ld, entry, name);
            for (berval** value = counted; value != nullptr && *value != nullptr; ++value) {
                values.emplace_back((*value)->bv_val, (*value)->bv_len);
            }
            ldap_value_free_len(counted);
            found.attributes.emplace_back(name, std::move(values));
            ldap_memfree(name);
        }
        // The flag 0 frees only the element; its buffer belongs to the result, which ldap_msgfree
        // releases below.
        ldap_ber_free(ber, 0);
        outcome.entries.push_back(std::move(found));
    }
    if (result != nullptr) {
        ldap_msgfree(result);
    }
    ldap_unbind(ld);
    return outcome;
}

}  // namespace tavtest
