// Walking a result chain message by message, whatever the type: entries,
// references and the final result alike, in the order they arrived. Like
// the entry and reference navigation, each call validates and locks the
// session (clearing ld_errno) and finds nothing without a valid session.
//
// Also the standard names of two parsers that the library first offered as
// non-portable "_np" forms: they behave exactly as those.
#include "internal.h"

#include "libdebug/trace.h"

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    return chain;
}

LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg)
{
    SessionGuard guard(ld);
    if (!guard.locked() || msg == nullptr)
        return nullptr;
    return msg->lm_chain;
}

int ldap_count_messages(LDAP *ld, LDAPMessage *chain)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return 0;
    int n = 0;
    for (; chain != nullptr; chain = chain->lm_chain)
        n++;
    return n;
}

int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp, int freeit)
{
    return ldap_parse_reference_np(ld, ref, referralsp, serverctrlsp, freeit);
}

int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp)
{
    return ldap_get_entry_controls_np(ld, entry, serverctrlsp);
}
