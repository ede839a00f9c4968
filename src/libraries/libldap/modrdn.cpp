// Modify RDN and rename: send a ModifyDNRequest that gives an entry a new
// RDN and, with ldap_rename, optionally a new parent. ldap_modrdn sends no
// controls; ldap_rename sends the given server controls, or the session's
// defaults.
#include "internal.h"

#include "libdebug/trace.h"

namespace {

// Encodes and sends requests that change an entry's RDN, in asynchronous and waiting forms. The
// public functions take the session lock through a SessionGuard, and the two direct helpers, which
// rely on that lock, number, encode and send the message. One helper returns the message id or -1
// with the reason in ld_errno; the other returns a result code and passes the id through a
// pointer. The waiting forms keep the guard and hand the id to wait_for_result.
int ldap_modrdn_direct(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_modrdn dn(%s) newrdn(%s) deleteoldrdn(%d)\n", dn != nullptr ? dn : "(null)",
               newrdn != nullptr ? newrdn : "(null)", deleteoldrdn);
    if (dn == nullptr || newrdn == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return -1;
    // The id is taken under the session lock, so two threads cannot get the same one; a failed
    // encoding still uses it up.
    int msgid = ++ld->ld_msgid;
    // The tag given by "t" replaces the inner sequence's own tag, marking it as the ModifyDN
    // request inside the outer message.
    if (ber_printf(ber, "{it{ssb}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODRDN), dn, newrdn, deleteoldrdn) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    if (send_initial_request(ld, LDAP_REQ_MODRDN, dn, ber) == -1)
        return -1;
    return msgid;
}

// The rename request with the session locked: 0 with *msgidp set, or a
// result code.
int ldap_rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newparent, int deleteoldrdn,
                       LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    // dn and newrdn go to %s unchecked, so callers must have rejected null already.
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_rename dn(%s) newrdn(%s) deleteoldrdn(%d)\n", dn, newrdn, deleteoldrdn);
    if (msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    // A list from the caller replaces the session's defaults; the two are not merged.
    if (serverctrls == nullptr)
        serverctrls = ld->ld_sctrls;
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return ld->ld_errno;
    int msgid = ++ld->ld_msgid;
    // Both sequences stay open here, because the optional parent belongs inside the request and
    // the controls after it.
    bool ok =
        ber_printf(ber, "{it{ssb", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODRDN), dn, newrdn, deleteoldrdn) != -1;
    // The context tag 0x80 marks the optional new parent; with a null newparent the element is
    // left out altogether.
    if (ok && newparent != nullptr)
        ok = ber_printf(ber, "ts", static_cast<ber_tag_t>(0x80), newparent) != -1;
    // The first brace closes the request, the second the whole message. The && chain stops at the
    // first failure, so one cleanup path serves every step.
    ok = ok && ber_printf(ber, "}") != -1 && put_ctrls_into_ber(ber, serverctrls) == 0 && ber_printf(ber, "}") != -1;
    if (!ok) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return LDAP_ENCODING_ERROR;
    }
    if (send_initial_request(ld, LDAP_REQ_MODRDN, dn, ber) == -1)
        return ld->ld_errno;
    *msgidp = msgid;
    return LDAP_SUCCESS;
}

} // namespace

int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_modrdn_direct(ld, dn, newrdn, deleteoldrdn);
}

int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    // Checked before locking, so this error is only returned and ld_errno keeps its value.
    if (dn == nullptr || newrdn == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_modrdn_s dn(%s) newrdn(%s) deleteoldrdn(%d)\n", dn, newrdn, deleteoldrdn);
    int msgid = ldap_modrdn_direct(ld, dn, newrdn, deleteoldrdn);
    // The guard is still held, so ld_errno is read under the lock.
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_result(ld, msgid);
}

int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    return ldap_modrdn(ld, dn, newrdn, deleteoldrdn);
}

int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    return ldap_modrdn_s(ld, dn, newrdn, deleteoldrdn);
}

int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newparent, int deleteoldrdn,
                LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    if (dn == nullptr || newrdn == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return LDAP_OPERATIONS_ERROR;
    return ldap_rename_direct(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, msgidp);
}

int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newparent, int deleteoldrdn,
                  LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    if (dn == nullptr || newrdn == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = -1;
    int rc = ldap_rename_direct(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, &msgid);
    // On failure no id was handed out, so there is nothing to wait for.
    if (rc != LDAP_SUCCESS)
        return rc;
    return wait_for_result(ld, msgid);
}
