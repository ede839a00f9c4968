// Extended operations: sends an ExtendedRequest (a request name and an
// optional value), waits for its response, and reads the response's name
// and value. The request value may be a secret (a new password, say): it is
// written unchanged and never traced.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>

namespace {

// Sends the request; 0 with *msgidp set, or a result code. A request that
// could not be sent returns -1 and sets ld_errno to -1 (the reason is in
// the trace).
int ldap_extended_operation_direct(LDAP *ld, const char *requestoid, const struct berval *requestdata,
                                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_extended_operation_direct \n");
    if (requestoid == nullptr || msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    // A null list means the defaults of the session. A list that is not null replaces them, even
    // if it is empty.
    if (serverctrls == nullptr)
        serverctrls = ld->ld_sctrls;
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return ld->ld_errno;
    // The number is taken before encoding, so a request that fails later still uses one up and the
    // next request gets a different one.
    int msgid = ++ld->ld_msgid;
    // Opens the message, writes its id, then opens the request under its own tag. The tag 0x80
    // (context tag 0) marks the string that follows as the request name. Both braces are still
    // open afterwards.
    bool ok = ber_printf(ber, "{it{ts", msgid, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED), static_cast<ber_tag_t>(0x80),
                         requestoid) != -1;
    // Null data leaves the value out, whereas data of length 0 writes an empty value under tag
    // 0x81; a server can tell the two apart.
    if (ok && requestdata != nullptr) {
        // The length is passed on as an int, so anything above INT32_MAX is refused before the
        // cast. A null pointer is accepted only with length 0.
        if (requestdata->bv_len > static_cast<ber_len_t>(INT32_MAX) ||
            (requestdata->bv_val == nullptr && requestdata->bv_len != 0))
            ok = false;
        else
            ok = ber_printf_w(ber, "to}", static_cast<ber_tag_t>(0x81),
                              requestdata->bv_val != nullptr ? requestdata->bv_val : "",
                              static_cast<int>(requestdata->bv_len)) != -1;
    } else if (ok) {
        ok = ber_printf(ber, "}") != -1;
    }
    if (!ok) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return LDAP_ENCODING_ERROR;
    }
    // The request is closed by now but the message is not: controls belong after the request and
    // inside the message, which the "}" below closes.
    int rc = put_ctrls_into_ber(ber, serverctrls);
    if (rc != LDAP_SUCCESS || ber_printf(ber, "}") == -1) {
        ld->ld_errno = rc != LDAP_SUCCESS ? rc : LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return ld->ld_errno;
    }
    // A request that could not be sent is reported as -1 in both the result
    // and ld_errno, as callers of this operation have always seen it.
    if (send_initial_request(ld, LDAP_REQ_EXTENDED, nullptr, ber) == -1) {
        ld->ld_errno = -1;
        return -1;
    }
    *msgidp = msgid;
    return LDAP_SUCCESS;
}

} // namespace

// Returns the result code sent by the server, LDAP_PARAM_ERROR for a missing message or one of
// another type, or -1 if the response cannot be decoded. Outputs are cleared first, so they are
// null unless a value was read. With freeit set, res is freed on every path.
int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap, int freeit)
{
    (void)ld;
    if (retoidp != nullptr)
        *retoidp = nullptr;
    if (retdatap != nullptr)
        *retdatap = nullptr;
    if (res == nullptr || res->lm_msgtype != LDAP_RES_EXTENDED) {
        if (res != nullptr && freeit)
            ldap_msgfree(res);
        return LDAP_PARAM_ERROR;
    }
    int rc = -1;
    {
        // The inner block ends the reader before res is freed below.
        BerElement reader;
        ldap_message_reader(res, &reader);
        int code = 0;
        char *matched = nullptr;
        char *error = nullptr;
        // Each "a" allocates a string, hence the two frees below. They start as null, so freeing
        // them is harmless if the scan stops early.
        if (ber_scanf(&reader, "{iaa", &code, &matched, &error) != LBER_DEFAULT) {
            rc = code;
            if (code == LDAP_SUCCESS) {
                BerElement *ber = &reader;
                ber_len_t len;
                // The optional elements come in a fixed order: referral (0xA3), name (0x8A,
                // context tag 10), value (0x8B, context tag 11). Each must be read or skipped
                // before the next can be seen.
                if (ber_peek_tag(ber, &len) == 0xA3)
                    ber_scanf(ber, "x");
                if (retoidp != nullptr) {
                    if (ber_peek_tag(ber, &len) != 0x8A || ber_scanf(ber, "a", retoidp) == LBER_DEFAULT) {
                        *retoidp = nullptr;
                        LDAP_TRACE(LDAP_TRC_GENERAL, "No optional oid returned\n");
                    }
                } else if (ber_peek_tag(ber, &len) == 0x8A) {
                    // The caller does not want the name, but leaving it unread would hide the
                    // value behind it.
                    ber_scanf(ber, "x");
                }
                // A missing value is not an error: the output stays null and the result code is
                // kept.
                if (retdatap != nullptr &&
                    (ber_peek_tag(ber, &len) != 0x8B || ber_scanf_w(ber, "O", retdatap) == LBER_DEFAULT)) {
                    *retdatap = nullptr;
                    LDAP_TRACE(LDAP_TRC_GENERAL, "No optional data returned\n");
                }
            }
        }
        std::free(matched);
        std::free(error);
    }
    if (freeit)
        ldap_msgfree(res);
    return rc;
}

int ldap_extended_operation(LDAP *ld, const char *requestoid, const struct berval *requestdata,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return LDAP_LOCAL_ERROR;
    return ldap_extended_operation_direct(ld, requestoid, requestdata, serverctrls, clientctrls, msgidp);
}

// Sends, waits and parses under one guard, which is held until return. Unlike
// ldap_parse_extended_result, it requires both outputs. On success the caller owns whatever they
// point to.
int ldap_extended_operation_s(LDAP *ld, const char *requestoid, const struct berval *requestdata,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                              struct berval **retdatap)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    if (requestoid == nullptr || retoidp == nullptr || retdatap == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    *retoidp = nullptr;
    *retdatap = nullptr;
    int msgid = -1;
    int rc = ldap_extended_operation_direct(ld, requestoid, requestdata, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL,
                   "ldap_extended_operation_s_direct: exoid=<%s>, initiation of extended request failed, returning "
                   "rc = %d\n",
                   requestoid, rc);
        return rc;
    }
    LDAPMessage *res = nullptr;
    if (wait_for_response(ld, msgid, nullptr, &res) == -1 || res == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL,
                   "ldap_extended_operation_s_direct: exoid=<%s>, retrieval of result failed, returning rc = %d\n",
                   requestoid, ld->ld_errno);
        return ld->ld_errno;
    }
    // The 0 keeps res alive for the parse below, which frees it through its last argument. This rc
    // is only traced; the caller gets the one from the parse.
    rc = ldap_result2error_direct(ld, res, 0);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_extended_operation_s_direct: exoid=<%s>, returning rc = %d\n", requestoid, rc);
    return ldap_parse_extended_result(ld, res, retoidp, retdatap, 1);
}
