// The engine's benchmarks with this library; bench_core_peer.cpp runs the same
// measurements with Debian's OpenLDAP.
#include <ldap.h>

#include "bench_body.h"

namespace {

// Adapts this library's LDAP calls to the client interface that bench_body::run expects. One
// object owns one session for its whole life and sends its searches without binding first. A
// result from search_all goes to walk and then to free, while the object still exists.
class Client {
public:
    explicit Client(const std::string &host_port) : ld_(ldap_init(host_port.c_str(), 0))
    {
        int version = LDAP_VERSION3;
        // Set before the first search, so that requests go out as version 3.
        ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Client() { ldap_unbind(ld_); }

    LDAPMessage *search_all(const char *base)
    {
        LDAPMessage *res = nullptr;
        ldap_search_s(ld_, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res);
        return res;
    }

    size_t walk(LDAPMessage *res)
    {
        size_t bytes = 0;
        for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
            BerElement *ber = nullptr;
            // ber holds the position within the entry's attributes. Each name and value array is a
            // separate allocation, freed before the next step.
            for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
                struct berval **values = ldap_get_values_len(ld_, e, a);
                for (int i = 0; values != nullptr && values[i] != nullptr; i++)
                    bytes += values[i]->bv_len;
                ldap_value_free_len(values);
                ldap_memfree(a);
            }
            // The 0 keeps the underlying buffer, which belongs to the message.
            ldap_ber_free(ber, 0);
        }
        return bytes;
    }

    void free(LDAPMessage *res) { ldap_msgfree(res); }

    bool search_small(const char *base)
    {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld_, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
        // Success alone is not enough: exactly one entry must have arrived.
        bool ok = rc == LDAP_SUCCESS && ldap_count_entries(ld_, res) == 1;
        ldap_msgfree(res);
        return ok;
    }

private:
    LDAP *ld_;
};

} // namespace

int main()
{
    return bench_body::run<Client>("quvldap");
}
