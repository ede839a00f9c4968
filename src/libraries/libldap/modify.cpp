// Modify: sends a ModifyRequest with a list of changes to one entry's
// attributes (add, delete or replace values), and frees modification lists.
// The plain forms send no controls; the "_ext" forms send the given server
// controls, or the session's defaults.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>

namespace {

// Encodes the changes of a ModifyRequest: per modification a SEQUENCE of
// the operation and of the type with the SET of its values. The values are
// strings written through the session's translation, or, with
// LDAP_MOD_BVALUES, bervals written as they are.
bool put_changes(BerElement *ber, LDAPMod **mods)
{
    for (LDAPMod **mod = mods; *mod != nullptr; mod++) {
        const char *type = (*mod)->mod_type != nullptr ? (*mod)->mod_type : "";
        int op = (*mod)->mod_op & ~LDAP_MOD_BVALUES;
        if (((*mod)->mod_op & LDAP_MOD_BVALUES) != 0) {
            if (ber_printf(ber, "{e{s", op, type) == -1 || ber_printf_w(ber, "[V]}}", (*mod)->mod_bvalues) == -1)
                return false;
        } else if (ber_printf(ber, "{e{s[v]}}", op, type, (*mod)->mod_values) == -1) {
            return false;
        }
    }
    return true;
}

// Encodes and sends a ModifyRequest; with_controls adds serverctrls after
// the operation. The message id, or -1 with ld_errno set.
int send_modify(LDAP *ld, const char *dn, LDAPMod **mods, bool with_controls, LDAPControl **serverctrls)
{
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return -1;
    int msgid = ++ld->ld_msgid;
    bool ok = ber_printf(ber, "{it{s{", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODIFY), dn) != -1 &&
              put_changes(ber, mods);
    if (ok && with_controls)
        ok = ber_printf(ber, "}}") != -1 && put_ctrls_into_ber(ber, serverctrls) == 0 && ber_printf(ber, "}") != -1;
    else if (ok)
        ok = ber_printf(ber, "}}}") != -1;
    if (!ok) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    if (send_initial_request(ld, LDAP_REQ_MODIFY, dn, ber) == -1)
        return -1;
    return msgid;
}

int ldap_modify_direct(LDAP *ld, const char *dn, LDAPMod **mods)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_modify dn(%s)\n", dn != nullptr ? dn : "(null)");
    if (dn == nullptr || mods == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    return send_modify(ld, dn, mods, false, nullptr);
}

int ldap_modify_ext_direct(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                           LDAPControl **clientctrls, int *msgidp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_modify_ext dn(%s)\n", dn != nullptr ? dn : "(null)");
    if (dn == nullptr || mods == nullptr || msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    if (serverctrls == nullptr)
        serverctrls = ld->ld_sctrls;
    int msgid = send_modify(ld, dn, mods, true, serverctrls);
    if (msgid == -1)
        return ld->ld_errno;
    *msgidp = msgid;
    return LDAP_SUCCESS;
}

} // namespace

int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_modify_direct(ld, dn, mods);
}

int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods)
{
    if (dn == nullptr || mods == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = ldap_modify_direct(ld, dn, mods);
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_result(ld, msgid);
}

int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls, LDAPControl **clientctrls,
                    int *msgidp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return LDAP_OPERATIONS_ERROR;
    return ldap_modify_ext_direct(ld, dn, mods, serverctrls, clientctrls, msgidp);
}

int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                      LDAPControl **clientctrls)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = -1;
    int rc = ldap_modify_ext_direct(ld, dn, mods, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS)
        return rc;
    return wait_for_result(ld, msgid);
}

void ldap_mods_free(LDAPMod **mods, int freemods)
{
    if (mods == nullptr)
        return;
    for (LDAPMod **mod = mods; *mod != nullptr; mod++) {
        std::free((*mod)->mod_type);
        if (((*mod)->mod_op & LDAP_MOD_BVALUES) != 0) {
            if ((*mod)->mod_bvalues != nullptr) {
                for (struct berval **value = (*mod)->mod_bvalues; *value != nullptr; value++) {
                    std::free((*value)->bv_val);
                    std::free(*value);
                }
                std::free((*mod)->mod_bvalues);
            }
        } else if ((*mod)->mod_values != nullptr) {
            for (char **value = (*mod)->mod_values; *value != nullptr; value++)
                std::free(*value);
            std::free((*mod)->mod_values);
        }
        std::free(*mod);
    }
    if (freemods)
        std::free(mods);
}
