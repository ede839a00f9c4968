// The peer: parses the benchmark DNs with the system's OpenLDAP library
// (ldap_str2dn in the LDAPv3 format) and frees each with ldap_dnfree. Built
// against /usr/include only.
#include <ldap.h>

#include "dn_corpus.h"

int main()
{
    return dn_bench::run("openldap", [](const char *text) {
        LDAPDN dn = nullptr;
        int rc = ldap_str2dn(text, &dn, LDAP_DN_FORMAT_LDAPV3);
        bool ok = rc == LDAP_SUCCESS && dn != nullptr;
        int count = 0;
        if (ok)
            while (dn[count] != nullptr)
                count++;
        ldap_dnfree(dn);
        return ok && count == 5;
    });
}
