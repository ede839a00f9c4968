// Delete: sends a DelRequest, whose whole protocol element is the DN of the
// entry to remove. The plain forms send no controls; ldap_delete_ext sends
// the given server controls, or the session's defaults.
#include "internal.h"

#include "libdebug/trace.h"

namespace {

// Encodes and sends a DelRequest; with_controls adds serverctrls after the
// operation. The message id, or -1 with ld_errno set.
int send_delete(LDAP *ld, const char *dn, bool with_controls, LDAPControl **serverctrls)
{
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return -1;
    // The id is taken from a counter in the session, so callers must hold the SessionGuard. It is
    // used up even when encoding fails, leaving a gap in the sequence.
    int msgid = ++ld->ld_msgid;
    bool ok;
    // The format "{its" leaves the message sequence open so that the controls land inside it, and
    // the final "}" closes it. With no controls to write, the result has the same form as the
    // plain "{its}".
    if (with_controls)
        ok = ber_printf(ber, "{its", msgid, static_cast<ber_tag_t>(LDAP_REQ_DELETE), dn) != -1 &&
             put_ctrls_into_ber(ber, serverctrls) == 0 && ber_printf(ber, "}") != -1;
    else
        ok = ber_printf(ber, "{its}", msgid, static_cast<ber_tag_t>(LDAP_REQ_DELETE), dn) != -1;
    // The buffer has not been handed to send_initial_request yet, so it is released here.
    if (!ok) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    if (send_initial_request(ld, LDAP_REQ_DELETE, dn, ber) == -1)
        return -1;
    return msgid;
}

// Takes no lock itself; ldap_delete and ldap_delete_s call it with the session already held.
int ldap_delete_direct(LDAP *ld, const char *dn)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_delete\n");
    if (dn == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    return send_delete(ld, dn, false, nullptr);
}

} // namespace

int ldap_delete(LDAP *ld, const char *dn)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_delete_direct(ld, dn);
}

// Returns a result code, not a message id. The guard stays held from sending through the wait, so
// ld_errno is read before another thread holding the guard could overwrite it.
int ldap_delete_s(LDAP *ld, const char *dn)
{
    if (dn == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = ldap_delete_direct(ld, dn);
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_result(ld, msgid);
}

int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return LDAP_OPERATIONS_ERROR;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_delete_ext\n");
    if (dn == nullptr || msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    // Null selects the session's server controls; an empty non-null list sends none.
    int msgid = send_delete(ld, dn, true, serverctrls != nullptr ? serverctrls : ld->ld_sctrls);
    if (msgid == -1)
        return ld->ld_errno;
    *msgidp = msgid;
    return LDAP_SUCCESS;
}

// Sends as ldap_delete_ext does, then waits for the result. A null dn is refused before the
// session is locked, and so without touching ld_errno.
int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    if (dn == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_delete_ext_s\n");
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    int msgid = send_delete(ld, dn, true, serverctrls != nullptr ? serverctrls : ld->ld_sctrls);
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_result(ld, msgid);
}
