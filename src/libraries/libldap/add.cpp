// Add: sends an AddRequest holding the entry's DN and its attributes. Each
// attribute comes from one LDAPMod; its operation is not looked at, only the
// LDAP_MOD_BVALUES bit, which says whether the values are strings (written
// through the session's code-page translation) or bervals (written as they
// are).
#include "internal.h"

#include "libdebug/trace.h"

namespace {

// Encodes the attribute list of an AddRequest: per modification a
// SEQUENCE of the type and the SET of its values.
bool put_attributes(BerElement *ber, LDAPMod **attrs)
{
    // The list ends at its first null pointer. When that is the first entry, nothing is written
    // and the result is still true, so the request goes out with an empty attribute list.
    for (LDAPMod **mod = attrs; *mod != nullptr; mod++) {
        // A null type is encoded as an empty string, so ber_printf never receives a null pointer
        // for its "s".
        const char *type = (*mod)->mod_type != nullptr ? (*mod)->mod_type : "";
        // mod_bvalues and mod_values are members of one union, so this bit alone decides how the
        // pointer is read. A caller that fills in bervals without setting it would have them read
        // as strings.
        if (((*mod)->mod_op & LDAP_MOD_BVALUES) != 0) {
            // One SEQUENCE is written by two calls: the first opens it with the type, the second
            // adds the values and closes it. If either fails the element is left half built, and
            // the caller discards it.
            if (ber_printf(ber, "{s", type) == -1 || ber_printf_w(ber, "[V]}", (*mod)->mod_bvalues) == -1)
                return false;
        } else if (ber_printf(ber, "{s[v]}", type, (*mod)->mod_values) == -1) {
            return false;
        }
    }
    return true;
}

// Encodes the request and sends it without waiting for the answer. The session lock must already
// be held, as ld_msgid and ld_errno are changed here; the public functions below take it first.
int ldap_add_ext_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                        LDAPControl **clientctrls, int *msgidp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext_direct: dn=<%s>, attrs=%p, serverctrls %p, clientctrls %p\n",
               dn != nullptr ? dn : "(null)", static_cast<void *>(attrs), static_cast<void *>(serverctrls),
               static_cast<void *>(clientctrls));
    // Cleared before any check, so that every failure return leaves -1 behind. The real id is
    // stored only after the send has succeeded.
    if (msgidp != nullptr)
        *msgidp = -1;
    if (dn == nullptr || attrs == nullptr || msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    // The addresses of both lists are passed, so the controls encoded below are whatever this call
    // leaves in serverctrls. Running it before the element is allocated means a refusal has
    // nothing to free.
    int rc = verify_and_set_request_controls(ld, &serverctrls, &clientctrls);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext_direct: return(-1), unacceptable controls specified\n");
        return rc;
    }
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return ld->ld_errno;
    // The id is used up even if encoding then fails: with ld_msgid at 7 this request takes 8, and
    // the next one takes 9 whatever happens here.
    int msgid = ++ld->ld_msgid;
    // The first format opens three levels: the message, the request under its tag, and the
    // attribute list. "}}" closes the inner two, so the controls land beside the request inside
    // the message, and the last "}" closes the message. The order of these calls is therefore the
    // wire order, and the first failure stops the rest.
    if (ber_printf(ber, "{it{s{", msgid, static_cast<ber_tag_t>(LDAP_REQ_ADD), dn) == -1 ||
        !put_attributes(ber, attrs) || ber_printf(ber, "}}") == -1 || put_ctrls_into_ber(ber, serverctrls) != 0 ||
        ber_printf(ber, "}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return LDAP_ENCODING_ERROR;
    }
    // After this call ber is not touched here again, on success or on failure.
    if (send_initial_request(ld, LDAP_REQ_ADD, dn, ber) == -1)
        return ld->ld_errno;
    *msgidp = msgid;
    return LDAP_SUCCESS;
}

} // namespace

int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls, LDAPControl **clientctrls,
                 int *msgidp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext: dn=<%s>, attrs=%p, serverctrls %p, clientctrls %p\n",
               dn != nullptr ? dn : "(null)", static_cast<void *>(attrs), static_cast<void *>(serverctrls),
               static_cast<void *>(clientctrls));
    // Needed here as well, because a failed lock returns before ldap_add_ext_direct could set it.
    if (msgidp != nullptr)
        *msgidp = -1;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int rc = ldap_add_ext_direct(ld, dn, attrs, serverctrls, clientctrls, msgidp);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext: dn=<%s>, returning rc = %d, msgid = %d\n",
               dn != nullptr ? dn : "(null)", rc, msgidp != nullptr ? *msgidp : -1);
    return rc;
}

int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add: dn=<%s>, attrs=%p\n", dn != nullptr ? dn : "(null)",
               static_cast<void *>(attrs));
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    int msgid = -1;
    // The return code can be ignored: msgid keeps its -1 unless the request was sent, so it alone
    // tells the caller which happened.
    ldap_add_ext_direct(ld, dn, attrs, nullptr, nullptr, &msgid);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext: dn=<%s>, returning msgid = %d\n", dn != nullptr ? dn : "(null)",
               msgid);
    return msgid;
}

namespace {

// Sends the request, then waits for its result, with the caller holding the session lock. The
// return value is either a local failure or the outcome taken from the server's response.
int ldap_add_ext_s_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                          LDAPControl **clientctrls)
{
    const char *shown = dn != nullptr ? dn : "(null)";
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext_s_direct: dn=<%s>, attrs=%p, serverctrls %p, clientctrls %p\n", shown,
               static_cast<void *>(attrs), static_cast<void *>(serverctrls), static_cast<void *>(clientctrls));
    if (dn == nullptr || attrs == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    int msgid = -1;
    int rc = ldap_add_ext_direct(ld, dn, attrs, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL,
                   "ldap_add_ext_s_direct: dn=<%s>, initiation of add request failed, returning rc = %d\n", shown, rc);
        return rc;
    }
    LDAPMessage *res = nullptr;
    // A null message counts as a failure too, so res is valid for the call that follows.
    if (wait_for_response(ld, msgid, nullptr, &res) == -1 || res == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL,
                   "ldap_add_ext_s_direct: dn=<%s>, retrieval of result failed, returning rc = %d\n", shown,
                   ld->ld_errno);
        return ld->ld_errno;
    }
    // The final 1 asks for the message to be freed once its code is read, so res must not be used
    // after this.
    rc = ldap_result2error_direct(ld, res, 1);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext_s_direct: dn=<%s>, returning rc = %d\n", shown, rc);
    return rc;
}

} // namespace

int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    const char *shown = dn != nullptr ? dn : "(null)";
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext_s: dn=<%s>, attrs=%p, serverctrls %p, clientctrls %p\n", shown,
               static_cast<void *>(attrs), static_cast<void *>(serverctrls), static_cast<void *>(clientctrls));
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int rc = ldap_add_ext_s_direct(ld, dn, attrs, serverctrls, clientctrls);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_ext_s: dn=<%s>, returning rc = %d\n", shown, rc);
    return rc;
}

// Returns a result code, also when the lock fails, whereas ldap_add returns a message id or -1.
int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs)
{
    const char *shown = dn != nullptr ? dn : "(null)";
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_s: dn=<%s>, attrs=%p\n", shown, static_cast<void *>(attrs));
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int rc = ldap_add_ext_s_direct(ld, dn, attrs, nullptr, nullptr);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_add_s: dn=<%s>, returning rc = %d\n", shown, rc);
    return rc;
}
