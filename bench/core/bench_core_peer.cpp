// The engine's benchmarks with Debian's OpenLDAP, the peer of bench_core.cpp;
// built against the peer's own headers and libraries.
#include <ldap.h>

#include "bench_body.h"

namespace {

// Gives OpenLDAP the same client interface, so that bench_body::run measures it with identical
// steps. The constructor prepares the session, the searches use it unbound, and the destructor
// closes it. Results are released through free before that.
class Client {
public:
    explicit Client(const std::string &host_port)
    {
        std::string url = "ldap://" + host_port;
        ldap_initialize(&ld_, url.c_str());
        int version = LDAP_VERSION3;
        ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Client() { ldap_unbind_ext_s(ld_, nullptr, nullptr); }

    LDAPMessage *search_all(const char *base)
    {
        LDAPMessage *res = nullptr;
        // The null attribute list asks for all user attributes, and the 0 after it for values as
        // well as names.
        ldap_search_s(ld_, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res);
        return res;
    }

    size_t walk(LDAPMessage *res)
    {
        size_t bytes = 0;
        for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
                struct berval **values = ldap_get_values_len(ld_, e, a);
                // Only lengths are added, so the walk measures the library's decoding and copying
                // rather than reading the values.
                for (int i = 0; values != nullptr && values[i] != nullptr; i++)
                    bytes += values[i]->bv_len;
                ldap_value_free_len(values);
                ldap_memfree(a);
            }
            ber_free(ber, 0);
        }
        return bytes;
    }

    void free(LDAPMessage *res) { ldap_msgfree(res); }

    bool search_small(const char *base)
    {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld_, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
        bool ok = rc == LDAP_SUCCESS && ldap_count_entries(ld_, res) == 1;
        // Freed whether or not the check passed, since the result is allocated anew for each
        // search.
        ldap_msgfree(res);
        return ok;
    }

private:
    // Owned by this object and released once in the destructor, so a Client must not be copied.
    LDAP *ld_ = nullptr;
};

} // namespace

int main()
{
    return bench_body::run<Client>("openldap");
}
