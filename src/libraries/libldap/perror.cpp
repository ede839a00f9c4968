// The session's error state: printing it, setting it from a result message,
// and reading and writing it.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Finds the end of a message chain, using the cached tail when the head has one and walking
// lm_chain otherwise. For entry, entry, result it returns the result; a lone message is its own
// last. res must not be null.
LDAPMessage *last_message(LDAPMessage *res)
{
    if (res->lm_chain_tail != nullptr)
        return res->lm_chain_tail;
    while (res->lm_chain != nullptr)
        res = res->lm_chain;
    return res;
}

} // namespace

void ldap_perror(LDAP *ld, const char *s)
{
    if (ld == nullptr || s == nullptr)
        return;
    SessionGuard guard(ld, false);
    if (!guard.locked())
        return;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_perror\n");
    // Matched and additional texts are printed only when the code has a known text; for an unknown
    // code just its number appears.
    if (const char *text = quv::result_code_text(ld->ld_errno)) {
        std::fprintf(stderr, "%s: %s\n", s, text);
        if (ld->ld_matched != nullptr && ld->ld_matched[0] != '\0')
            std::fprintf(stderr, "%s: matched: %s\n", s, ld->ld_matched);
        if (ld->ld_error != nullptr && ld->ld_error[0] != '\0')
            std::fprintf(stderr, "%s: additional info: %s\n", s, ld->ld_error);
    } else {
        std::fprintf(stderr, "%s: Not an LDAP errno %d\n", s, ld->ld_errno);
    }
    std::fflush(stderr);
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_perror: %s\n", s);
}

// Waits for the complete response to msgid. A null timeout falls back to the session's operation
// timeout if one is set. *res must hold null or a message on entry, since the timeout path frees
// it.
int wait_for_response(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res)
{
    struct timeval session_limit;
    if (timeout == nullptr && ld->ld_operation_timeout.tl_set) {
        session_limit = ld->ld_operation_timeout.tl_value;
        timeout = &session_limit;
    }
    int rc = ldap_result_direct(ld, msgid, 1, timeout, res);
    // Both forms of timeout, a return of 0 and -1 with LDAP_TIMEOUT, become -1 here, so callers
    // test one value. The partial response is dropped and the request abandoned.
    if (rc == 0 || (rc == -1 && ld->ld_errno == LDAP_TIMEOUT)) {
        ldap_msgfree(*res);
        *res = nullptr;
        ldap_abandon_direct(ld, msgid);
        // Set after the abandon, so that the caller reads LDAP_TIMEOUT whatever that call left in
        // ld_errno.
        ld->ld_errno = LDAP_TIMEOUT;
        return -1;
    }
    return rc;
}

int wait_for_result(LDAP *ld, int msgid)
{
    LDAPMessage *res = nullptr;
    if (wait_for_response(ld, msgid, nullptr, &res) == -1 || res == nullptr)
        return ld->ld_errno;
    return ldap_result2error_direct(ld, res, 1);
}

int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_result2error\n");
    LDAPMessage *last = last_message(res);
    std::free(ld->ld_error);
    std::free(ld->ld_matched);
    // The old texts are cleared before decoding, so a failure below leaves null pointers rather
    // than freed ones.
    ld->ld_error = ld->ld_matched = nullptr;
    // A chain ending in an entry or reference carries no result code to decode.
    if (last->lm_msgtype == LDAP_RES_SEARCH_ENTRY || last->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) {
        ld->ld_errno = LDAP_PARAM_ERROR;
    } else {
        BerElement reader;
        ldap_message_reader(last, &reader);
        int code = 0;
        char *matched = nullptr;
        char *error = nullptr;
        // The "a" items are allocated by ber_scanf; on success the session takes them over, on
        // failure any already decoded are freed here.
        if (ber_scanf(&reader, "{iaa}", &code, &matched, &error) != LBER_DEFAULT) {
            ld->ld_errno = static_cast<int>(code);
            ld->ld_matched = matched;
            ld->ld_error = error;
        } else {
            std::free(matched);
            std::free(error);
            ld->ld_errno = LDAP_DECODING_ERROR;
        }
    }
    // Freed last, because the reader works on a message of this chain.
    if (freeit)
        ldap_msgfree(res);
    return ld->ld_errno;
}

int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit)
{
    if (ld == nullptr || res == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld, false);
    if (!guard.locked())
        return guard.rc();
    return ldap_result2error_direct(ld, res, freeit);
}

int ldap_get_errno(LDAP *ld)
{
    return ld != nullptr ? ld->ld_errno : -1;
}

// Returns the session's stored code, so a nonzero value need not mean this call failed. The caller
// owns the copies; an absent or empty text comes back as null.
int ldap_get_error_info(LDAP *ld, char **matchedp, char **errmsgp)
{
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld, false);
    if (!guard.locked())
        return guard.rc();
    if (matchedp != nullptr)
        *matchedp = ld->ld_matched != nullptr && ld->ld_matched[0] != '\0' ? strdup(ld->ld_matched) : nullptr;
    if (errmsgp != nullptr)
        *errmsgp = ld->ld_error != nullptr && ld->ld_error[0] != '\0' ? strdup(ld->ld_error) : nullptr;
    return ld->ld_errno;
}

int ldap_set_error_info(LDAP *ld, int code, const char *matched, const char *errmsg)
{
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld, false);
    if (!guard.locked())
        return guard.rc();
    ld->ld_errno = code;
    if (!ldap_replace_string(&ld->ld_matched, matched)) {
        // The old error text goes too, so it is not left beside the new code, which stays set.
        std::free(ld->ld_error);
        ld->ld_error = nullptr;
        return LDAP_NO_MEMORY;
    }
    if (!ldap_replace_string(&ld->ld_error, errmsg))
        return LDAP_NO_MEMORY;
    return LDAP_SUCCESS;
}

int ldap_get_ext_error(LDAP *ld)
{
    SessionGuard guard(ld, false);
    if (!guard.locked())
        return 0;
    return ld->extError;
}
