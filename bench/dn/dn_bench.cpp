// Parses the benchmark DNs with ldap_dn_parse (canonical strings included)
// and frees each with ldap_dn_free.
#include <ldap.h>

#include "dn_corpus.h"

int main()
{
    return dn_bench::run("quvldap", [](const char *text) {
        int err;
        LDAPDn *dn = ldap_dn_parse(text, LDAP_DN_MODE_ORDERED, &err);
        bool ok = dn != nullptr && err == 0 && dn->dn_count == 5;
        ldap_dn_free(dn);
        return ok;
    });
}
