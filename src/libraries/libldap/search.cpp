// Search: builds the SearchRequest from a base, a scope, a filter, an
// attribute list and limits, sends it, and for the synchronous forms collects
// the whole result chain.
#include "internal.h"

#include "libdebug/trace.h"

namespace {

// Every entry point funnels into one encoder and then send_initial_request, which gives back the
// message id or -1. The plain searches take both limits from the session and add no controls,
// while the extended ones can override the limits and carry server controls. The functions ending
// in _direct take no lock themselves; the exported ldap_search functions hold a SessionGuard
// around them, which covers the shared ld_msgid and ld_errno. The synchronous forms send first,
// then wait for that id and turn the result chain into an LDAP code.
char *no_attributes[] = {nullptr};

// The cast lets one comparison reject both ends: -1 becomes 4294967295, far above
// LDAP_SCOPE_SUBTREE (2).
bool bad_scope(int scope)
{
    return static_cast<unsigned int>(scope) > LDAP_SCOPE_SUBTREE;
}

// Encodes the request up to and including its attribute list; the caller
// closes the message. nullptr with ld_errno set on failure.
BerElement *encode_search(LDAP *ld, int msgid, const char *base, int scope, const char *filter, char **attrs,
                          int attrsonly, int sizelimit, int timelimit)
{
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return nullptr;
    if (base == nullptr)
        base = "";
    // The first brace opens the message and the second, tagged LDAP_REQ_SEARCH, the request inside
    // it. Both stay open here because the filter and the attribute list must follow in this order.
    if (ber_printf(ber, "{it{seeiib", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), base, scope, ld->ld_deref,
                   sizelimit, timelimit, attrsonly) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "putting filter %s into ber \n", filter);
    if (put_filter(ber, filter, 0) != 0) {
        ld->ld_errno = LDAP_FILTER_ERROR;
        ber_free(ber, 1);
        return nullptr;
    }
    // The first closing brace ends the attribute list, the second the request. The message itself
    // stays open, since controls belong after the request but inside the message. A null attrs is
    // sent as an empty list, which LDAP reads as all user attributes.
    if (ber_printf(ber, "{v}}", attrs != nullptr ? attrs : no_attributes) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return nullptr;
    }
    return ber;
}

// Builds and sends a search with controls; the message id or -1. A negative
// size limit (LDAP_DEFAULT_SIZELIMIT) stands for the session's, since the
// protocol has no negative limits.
int send_v3_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                   LDAPControl **serverctrls, int sizelimit, struct timeval *timeout)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "v3_build_search_request \n");
    // Only negative values are replaced: with a session limit of 500, -1 sends 500, whereas 0 goes
    // out as 0, which means no limit in the protocol.
    if (sizelimit < 0)
        sizelimit = ld->ld_sizelimit;
    // Only whole seconds reach the server: a timeout of 5 s and 900000 µs sends 5.
    int timelimit = timeout != nullptr ? static_cast<int>(timeout->tv_sec) : ld->ld_timelimit;
    // The id is used up even if encoding fails, so ids may have gaps.
    int msgid = ++ld->ld_msgid;
    BerElement *ber = encode_search(ld, msgid, base, scope, filter, attrs, attrsonly, sizelimit, timelimit);
    if (ber == nullptr)
        return -1;
    // Controls have to be written before the closing brace. If they fail, the brace is skipped and
    // the half-built element is freed.
    if ((serverctrls != nullptr && put_ctrls_into_ber(ber, serverctrls) != 0) || ber_printf(ber, "}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    return send_initial_request(ld, LDAP_REQ_SEARCH, base, ber);
}

} // namespace

// Returns a complete, unsent message that the caller owns. Its id is not handed back, so
// ldap_search_direct relies on the send to report it.
BerElement *ldap_build_search_req(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                  int attrsonly)
{
    int msgid = ++ld->ld_msgid;
    BerElement *ber =
        encode_search(ld, msgid, base, scope, filter, attrs, attrsonly, ld->ld_sizelimit, ld->ld_timelimit);
    if (ber != nullptr && ber_printf(ber, "}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return nullptr;
    }
    return ber;
}

// The request has already been sent when this returns. The pointer is merely ld itself as a
// non-null success mark, so it must not be freed as a request, and the message id is dropped.
void *v3_build_search_request(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                              int attrsonly, LDAPControl **serverctrls, int sizelimit, struct timeval *timeout)
{
    int msgid = send_v3_search(ld, base, scope, filter, attrs, attrsonly, serverctrls, sizelimit, timeout);
    return msgid == -1 ? nullptr : static_cast<void *>(ld);
}

int ldap_search_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_search\n");
    if (bad_scope(scope) || filter == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    BerElement *ber = ldap_build_search_req(ld, base, scope, filter, attrs, attrsonly);
    if (ber == nullptr)
        return -1;
    return send_initial_request(ld, LDAP_REQ_SEARCH, base, ber);
}

// The final 0 tells ldap_result2error_direct not to free the chain, so *res stays with the caller
// even when the returned code is an error.
int wait_for_search_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res)
{
    if (wait_for_response(ld, msgid, timeout, res) == -1)
        return ld->ld_errno;
    return ldap_result2error_direct(ld, *res, 0);
}

// res must not be null here; the exported wrappers check it. Clearing it first means a failed send
// leaves a null result.
int ldap_search_st_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                          struct timeval *timeout, LDAPMessage **res)
{
    *res = nullptr;
    int msgid = ldap_search_direct(ld, base, scope, filter, attrs, attrsonly);
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_search_result(ld, msgid, timeout, res);
}

int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_search_direct(ld, base, scope, filter, attrs, attrsonly);
}

int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                  LDAPMessage **res)
{
    // These checks run before the lock is taken, so they return the code without touching ld or
    // its ld_errno.
    if (bad_scope(scope) || filter == nullptr || res == nullptr)
        return LDAP_PARAM_ERROR;
    *res = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_search_st_direct(ld, base, scope, filter, attrs, attrsonly, nullptr, res);
}

// Here timeout bounds just the wait. The time limit sent to the server is still ld_timelimit,
// because ldap_search_direct takes no timeout.
int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                   struct timeval *timeout, LDAPMessage **res)
{
    if (bad_scope(scope) || filter == nullptr || res == nullptr)
        return LDAP_PARAM_ERROR;
    *res = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_search_st_direct(ld, base, scope, filter, attrs, attrsonly, timeout, res);
}

// Returns an LDAP code rather than an id; *msgidp is written only once the send has succeeded.
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout,
                           int sizelimit, int *msgidp)
{
    if (bad_scope(scope) || filter == nullptr || msgidp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    if (refuse_critical_client_controls(ld, clientctrls))
        return LDAP_PARAM_ERROR;
    // Null selects the session's controls. A non-null list holding only its terminator therefore
    // sends none, even if the session has some.
    if (serverctrls == nullptr)
        serverctrls = ld->ld_sctrls;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_search_ext\n");
    // The message id comes back from the send itself: the session lock is
    // given up while the request is written, so ld_msgid may have moved on.
    int msgid = send_v3_search(ld, base, scope, filter, attrs, attrsonly, serverctrls, sizelimit, timeout);
    if (msgid == -1) {
        // Without this, a failed send that left ld_errno at LDAP_SUCCESS would look like success
        // while *msgidp was never set.
        if (ld->ld_errno == LDAP_SUCCESS)
            ld->ld_errno = LDAP_SERVER_DOWN;
        return ld->ld_errno;
    }
    *msgidp = msgid;
    return ld->ld_errno;
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                    LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                    int *msgidp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                  sizelimit, msgidp);
}

// Scope and filter are left to ldap_search_ext_direct, which runs under the lock and so also
// records LDAP_PARAM_ERROR in ld_errno, unlike ldap_search_s.
int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                      LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                      LDAPMessage **res)
{
    if (res == nullptr)
        return LDAP_PARAM_ERROR;
    *res = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int msgid = 0;
    int rc = ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                    sizelimit, &msgid);
    if (rc != LDAP_SUCCESS)
        return rc;
    if (wait_for_response(ld, msgid, nullptr, res) == -1)
        return ld->ld_errno;
    return ldap_result2error_direct(ld, *res, 0);
}
