// Bind: simple binds with a DN and a password, and SASL binds, either through
// a client plug-in for the mechanism or encoded by the library itself. The
// first SASL bind with a mechanism the library knows is remembered, so that
// connections opened later can be bound the same way.
//
// Traces never show a password or SASL credentials: the request dumps go
// through the masking dump, and no trace of this module prints a credential.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

namespace {

// Shared exit for a failed ber_printf: it records the error and releases the half-built element,
// so callers must not touch ber afterwards.
int encode_failure(LDAP *ld, BerElement *ber)
{
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return LDAP_ENCODING_ERROR;
}

} // namespace

// Returns the message id of the request sent, or -1 with the reason left in the session. It takes
// no lock itself; ldap_simple_bind wraps it in a SessionGuard.
int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *passwd)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_simple_bind\n");
    // The "s" items of the format below need real strings, so null becomes empty. Null for both
    // arguments therefore encodes an anonymous bind.
    if (dn == nullptr)
        dn = "";
    if (passwd == nullptr)
        passwd = "";
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return -1;
    int msgid = ++ld->ld_msgid;
    // Each "t" sets the tag of the item after it: the second "{" becomes the bind request, and the
    // last "s" becomes the simple password instead of a plain octet string.
    if (ber_printf(ber, "{it{ists}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), ld->ld_version, dn,
                   static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE), passwd) == -1) {
        // The code that encode_failure returns is dropped, because this function's result is a
        // message id and a positive error code would pass for one.
        encode_failure(ld, ber);
        return -1;
    }
    // Neither outcome is followed by a free here: ber is not touched again once it has been passed
    // on.
    return send_initial_request(ld, LDAP_REQ_BIND, dn, ber);
}

int ldap_simple_bind_s_direct(LDAP *ld, const char *dn, const char *passwd)
{
    int msgid = ldap_simple_bind_direct(ld, dn, passwd);
    // Only -1 marks a failed send; the error code has to be fetched from the session, since the
    // callers of this variant expect a result code and not an id.
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_result(ld, msgid);
}

// Only the simple method is accepted here; SASL has its own entry points because it needs a
// mechanism and credentials. Failure is -1, whereas ldap_bind_s_direct returns the error code
// itself.
int ldap_bind_direct(LDAP *ld, const char *dn, const char *passwd, int method)
{
    if (method != LDAP_AUTH_SIMPLE) {
        ld->ld_errno = LDAP_AUTH_UNKNOWN;
        return -1;
    }
    return ldap_simple_bind_direct(ld, dn, passwd);
}

int ldap_bind_s_direct(LDAP *ld, const char *dn, const char *passwd, int method)
{
    if (method != LDAP_AUTH_SIMPLE) {
        ld->ld_errno = LDAP_AUTH_UNKNOWN;
        return LDAP_AUTH_UNKNOWN;
    }
    return ldap_simple_bind_s_direct(ld, dn, passwd);
}

int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd)
{
    SessionGuard guard(ld);
    // A refused session gives -1 and not guard.rc(), since the result is read as a message id.
    if (!guard.locked())
        return -1;
    return ldap_simple_bind_direct(ld, dn, passwd);
}

int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd)
{
    // The guard stays in scope until the result has been waited for, not just until the request is
    // sent.
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_simple_bind_s_direct(ld, dn, passwd);
}

int ldap_bind(LDAP *ld, const char *dn, const char *passwd, int method)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_bind_direct(ld, dn, passwd, method);
}

int ldap_bind_s(LDAP *ld, const char *dn, const char *passwd, int method)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_bind_s_direct(ld, dn, passwd, method);
}

// Returns an LDAP code and passes the message id through msgidp, which is meaningful only with
// LDAP_SUCCESS. Success means that the request was sent; the server's verdict comes later, in the
// response with that id. A null or empty mechanism selects a simple bind.
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                          LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_direct\n");
    if (msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    if (dn == nullptr)
        dn = "";
    if (mechanism == nullptr)
        mechanism = "";
    // The test is on the pointer, so even a zero-length cred is refused with EXTERNAL. The
    // mechanism name is compared without regard to case.
    if (strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0 && cred != nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    *msgidp = 0;
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    int msgid = ++ld->ld_msgid;
    if (mechanism[0] == '\0') {
        // A simple bind: the password is a string, so it ends at its first
        // zero byte.
        size_t length = cred != nullptr && cred->bv_val != nullptr ? static_cast<size_t>(cred->bv_len) : 0;
        // A berval need not end in a zero byte, so the password is copied with room for one: a
        // bv_len of 6 takes 7 bytes, and index 6 gets the terminator. The smart pointer frees the
        // copy on every return below.
        std::unique_ptr<char, decltype(&std::free)> password(static_cast<char *>(std::malloc(length + 1)), &std::free);
        if (password == nullptr) {
            // Released by hand, because encode_failure would report an encoding error where memory
            // ran out.
            ber_free(ber, 1);
            ld->ld_errno = LDAP_NO_MEMORY;
            return LDAP_NO_MEMORY;
        }
        if (length != 0)
            std::memcpy(password.get(), cred->bv_val, length);
        password.get()[length] = '\0';
        // The message and the bind request are left open, and the trailing "t" tags the item
        // written by the next call, the password.
        if (ber_printf(ber, "{it{ist", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), ld->ld_version, dn,
                       static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE)) == -1)
            return encode_failure(ld, ber);
        *msgidp = msgid;
        // This "}" closes the bind request only; the message stays open for the controls.
        if (ber_printf(ber, "s}", password.get()) == -1)
            return encode_failure(ld, ber);
    } else {
        // Three levels are open after this call: the message, the bind request and the SASL
        // credentials, which begin with the mechanism name. The "}}" below closes the inner two,
        // so both branches reach the controls in the same state.
        if (ber_printf(ber, "{it{ist{s", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), ld->ld_version, dn,
                       static_cast<ber_tag_t>(LDAP_AUTH_SASL), mechanism) == -1)
            return encode_failure(ld, ber);
        *msgidp = msgid;
        // EXTERNAL always carries its initial response, empty here (the
        // identity comes from the connection): a server asks for it with
        // result 14 otherwise, and EXTERNAL takes no credentials to give it.
        bool external = strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0;
        // With a null cred, a mechanism other than EXTERNAL gets no credentials item at all, which
        // differs on the wire from the empty one that EXTERNAL sends.
        if ((cred != nullptr || external) &&
            ber_printf(ber, "o", cred != nullptr && cred->bv_val != nullptr ? cred->bv_val : "",
                       cred != nullptr ? static_cast<int>(cred->bv_len) : 0) == -1)
            return encode_failure(ld, ber);
        if (ber_printf(ber, "}}") == -1)
            return encode_failure(ld, ber);
    }
    // The caller's list replaces the session's controls and is not merged with them; even an empty
    // list that is not null keeps the session's out.
    LDAPControl **controls = serverctrls != nullptr ? serverctrls : ld->ld_sctrls;
    // Controls belong to the message and not to the bind request, so they can be written only
    // after the request is closed and before this last "}".
    if (put_ctrls_into_ber(ber, controls) != 0 || ber_printf(ber, "}") == -1)
        return encode_failure(ld, ber);
    if (send_initial_request(ld, LDAP_REQ_BIND, dn, ber) == -1)
        return ld->ld_errno;
    return LDAP_SUCCESS;
}

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_sasl_bind_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp);
}

// Returns the server's result code, or a local code when the message is missing, of the wrong type
// or undecodable. A null ld is allowed; the code is then only returned, not stored.
int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit)
{
    if (res == nullptr) {
        if (ld != nullptr)
            ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_parse_sasl_bind_result_direct \n");
    // Cleared before anything else can fail, so that after the later errors the caller finds null
    // and not an old pointer.
    if (servercredp != nullptr)
        *servercredp = nullptr;
    if (res->lm_msgtype != LDAP_RES_BIND) {
        if (ld != nullptr)
            ld->ld_errno = LDAP_PARAM_ERROR;
        // freeit is honoured on this error too, so a caller that gave the message away must not
        // free it again.
        if (freeit)
            ldap_msgfree(res);
        return LDAP_PARAM_ERROR;
    }
    BerElement reader;
    ldap_message_reader(res, &reader);
    BerElement *ber = &reader;
    // Stays in force unless the scan below succeeds and puts the server's code in its place.
    int rc = LDAP_DECODING_ERROR;
    int code = 0;
    char *matched = nullptr;
    char *error = nullptr;
    // Each "a" allocates a string. Both start as null and are freed below whatever the scan
    // returns, so a scan that stops halfway leaks nothing.
    if (ber_scanf(ber, "{iaa", &code, &matched, &error) != LBER_DEFAULT) {
        rc = static_cast<int>(code);
        ber_len_t len;
        // 0xA3 is the optional referral, context tag 3, constructed. It precedes the credentials,
        // so it must be skipped or the next peek would see it in their place.
        if (ber_peek_tag(ber, &len) == 0xA3)
            ber_scanf(ber, "x");
        if (servercredp != nullptr) {
            // 0x87 is the server's credentials, context tag 7. They are read whatever the result
            // code: a challenge with code 14, bind in progress, returns 14 and also fills
            // servercredp. The caller then owns the berval.
            if (ber_peek_tag(ber, &len) == 0x87) {
                struct berval *cred = nullptr;
                if (ber_scanf(ber, "O", &cred) != LBER_DEFAULT)
                    *servercredp = cred;
                else
                    ber_bvfree(cred);
            } else {
                LDAP_TRACE(LDAP_TRC_GENERAL, "No credentials were returned from the server for the sasl_bind\n");
            }
        }
    }
    std::free(matched);
    std::free(error);
    if (freeit)
        ldap_msgfree(res);
    if (rc != LDAP_SUCCESS && rc != LDAP_DECODING_ERROR)
        LDAP_TRACE(LDAP_TRC_GENERAL, " msgrc in ldap_sasl_bind returned non-zero value of 0x%x \n",
                   static_cast<unsigned int>(rc));
    if (ld != nullptr)
        ld->ld_errno = rc;
    return rc;
}

int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit)
{
    // Without a session there is nothing to lock, and the message can still be parsed.
    if (ld == nullptr)
        return ldap_parse_sasl_bind_result_direct(nullptr, res, servercredp, freeit);
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, freeit);
}

// Sends the bind, waits for its response, stores the response's controls in the session, and
// returns the bind's result code.
int ldap_sasl_bind_s_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_s_direct \n");
    int msgid = 0;
    int rc = ldap_sasl_bind_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, &msgid);
    if (rc != LDAP_SUCCESS)
        return rc;
    LDAPMessage *res = nullptr;
    if (wait_for_response(ld, msgid, nullptr, &res) == -1 || res == nullptr)
        return ld->ld_errno;
    LDAPControl **controls = nullptr;
    // The final 0 keeps res alive, because it is parsed a second time at the end, where the 1
    // frees it.
    rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &controls, 0);
    // A failure here costs only the controls; the result of the bind is still taken from the
    // second parse.
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_s_direct: couldn't parse result for controls. rc = %d\n", rc);
        controls = nullptr;
    }
    // The old list goes first, so a response without controls leaves null and not those of an
    // earlier operation.
    ldap_controls_free(ld->ld_respctrls);
    ld->ld_respctrls = nullptr;
    if (controls != nullptr && ldap_copy_controls(&ld->ld_respctrls, controls) != LDAP_SUCCESS)
        ld->ld_respctrls = nullptr;
    ldap_controls_free(controls);
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                     LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_s\n");
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    // A simple bind goes neither through the plug-in nor into the remembered mechanism.
    if (mechanism == nullptr || mechanism[0] == '\0')
        return ldap_sasl_bind_s_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp);

    // Recorded before the outcome is known, so a bind that then fails is remembered as well. A
    // mechanism outside the three leaves the field null: after PLAIN, a later GSSAPI bind can
    // still be the one kept.
    if (ld->ld_sasl_mechanism == nullptr) {
        bool cram = strcasecmp(mechanism, LDAP_SASL_CRAM_MD5) == 0;
        bool gssapi = strcasecmp(mechanism, LDAP_SASL_GSSAPI) == 0;
        bool external = strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0;
        if (cram || gssapi || external) {
            char *copy = strdup(mechanism);
            // Running out of memory here only means that nothing is remembered; the bind itself
            // goes on.
            if (copy != nullptr) {
                ld->ld_sasl_mechanism = copy;
                ld->ld_bind_method = LDAP_BIND_METHOD_SASL;
                if (cram)
                    ld->ld_sasl_cred.bv_len = cred != nullptr ? cred->bv_len : 0;
                if ((cram || gssapi) && serverctrls != nullptr) {
                    LDAPControl **kept = nullptr;
                    // Copied before the old list is freed, so a failed copy leaves the session's
                    // controls as they were. The kept list then serves later SASL binds that pass
                    // no controls of their own.
                    if (ldap_copy_controls(&kept, serverctrls) == LDAP_SUCCESS) {
                        ldap_controls_free(ld->ld_sctrls);
                        ld->ld_sctrls = kept;
                    }
                }
            }
        }
    }

    // The plug-in has the first try. Only the two codes tested below lead to the library's own
    // encoding; another failure, such as invalid credentials, is returned as it is and the bind is
    // not sent again.
    int rc = ldap_sasl_bind_s_call_plugin(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_s_call_plugin() returns rc = %d\n", rc);
        LDAP_TRACE(LDAP_TRC_GENERAL, "Attempting to bind with ldap_sasl_bind_s_direct() instead\n");
        if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || rc == LDAP_PLUGIN_CONF_NOT_OPENED)
            rc = ldap_sasl_bind_s_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp);
    }
    return rc;
}
