// Compare: sends a CompareRequest, which asks the server whether an entry
// holds an attribute value. The answer is the result code itself:
// LDAP_COMPARE_TRUE (6) or LDAP_COMPARE_FALSE (5); any other code is an
// error. The synchronous forms return that code as other C LDAP libraries
// do, so callers test for the two answers rather than for LDAP_SUCCESS.
//
// ldap_compare takes the value as a string, translated like every other
// string of the session; ldap_compare_ext takes it as a berval and writes
// its bytes unchanged, so binary values can be compared.
#include "internal.h"

#include "libdebug/trace.h"

#include <climits>

namespace {

// The value of a compare: a string (translated) or bytes (written as they are).
struct AssertionValue {
    const char *text;
    const struct berval *bytes;
};

// Encodes and sends a CompareRequest: message id, entry DN, then the
// attribute value assertion (type and value); with_controls adds
// serverctrls after the operation. The message id, or -1 with ld_errno set.
int send_compare(LDAP *ld, const char *dn, const char *attr, AssertionValue value, bool with_controls,
                 LDAPControl **serverctrls)
{
    if (value.bytes != nullptr &&
        (value.bytes->bv_len > static_cast<ber_len_t>(INT_MAX) ||
         (value.bytes->bv_val == nullptr && value.bytes->bv_len != 0))) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return -1;
    int msgid = ++ld->ld_msgid;
    bool ok = ber_printf(ber, "{it{s{s", msgid, static_cast<ber_tag_t>(LDAP_REQ_COMPARE), dn, attr) != -1;
    if (ok && value.bytes != nullptr)
        ok = ber_printf_w(ber, "o", value.bytes->bv_val != nullptr ? value.bytes->bv_val : "",
                          static_cast<int>(value.bytes->bv_len)) != -1;
    else if (ok)
        ok = ber_printf(ber, "s", value.text) != -1;
    ok = ok && ber_printf(ber, "}}") != -1;
    if (ok && with_controls)
        ok = put_ctrls_into_ber(ber, serverctrls) == 0;
    ok = ok && ber_printf(ber, "}") != -1;
    if (!ok) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    if (send_initial_request(ld, LDAP_REQ_COMPARE, dn, ber) == -1)
        return -1;
    return msgid;
}

int ldap_compare_direct(LDAP *ld, const char *dn, const char *attr, const char *value)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_compare dn(%s) attr(%s)\n", dn != nullptr ? dn : "(null)",
               attr != nullptr ? attr : "(null)");
    if (dn == nullptr || attr == nullptr || value == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    return send_compare(ld, dn, attr, AssertionValue{value, nullptr}, false, nullptr);
}

// The "_ext" request: 0 with *msgidp set, or a result code (also in ld_errno).
int ldap_compare_ext_direct(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_compare_ext dn(%s) attr(%s)\n", dn != nullptr ? dn : "(null)",
               attr != nullptr ? attr : "(null)");
    if (msgidp != nullptr)
        *msgidp = -1;
    if (dn == nullptr || attr == nullptr || bvalue == nullptr || msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    int msgid = send_compare(ld, dn, attr, AssertionValue{nullptr, bvalue}, true,
                             serverctrls != nullptr ? serverctrls : ld->ld_sctrls);
    if (msgid == -1)
        return ld->ld_errno;
    *msgidp = msgid;
    return LDAP_SUCCESS;
}

} // namespace

int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_compare_direct(ld, dn, attr, value);
}

int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = ldap_compare_direct(ld, dn, attr, value);
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_result(ld, msgid);
}

int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                     LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_compare_ext_direct(ld, dn, attr, bvalue, serverctrls, clientctrls, msgidp);
}

int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                       LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = -1;
    int rc = ldap_compare_ext_direct(ld, dn, attr, bvalue, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS)
        return rc;
    return wait_for_result(ld, msgid);
}
