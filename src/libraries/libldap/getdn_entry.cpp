// The DN of a search entry. It is read from a copy of the entry's decoding
// state, so the entry can still be read from its start afterwards.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>

char *ldap_get_dn(LDAP *ld, LDAPMessage *entry)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_get_dn\n");
    if (entry == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    BerElement reader;
    ldap_message_reader(entry, &reader);
    char *dn = nullptr;
    if (ber_scanf(&reader, "{a", &dn) == LBER_DEFAULT) {
        std::free(dn);
        dn = nullptr;
        ld->ld_errno = LDAP_DECODING_ERROR;
    }
    return dn;
}
