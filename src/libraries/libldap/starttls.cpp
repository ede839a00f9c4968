// StartTLS: the extended operation 1.3.6.1.4.1.1466.20037 asks the server
// to start TLS on the connection it arrived on; once the server agrees, the
// TLS toolkit runs the handshake on that same connection, with the chain and
// host-name checks of an ldaps session (the environment of the current key
// database, the host the connection was opened to).
//
// What the caller can rely on afterwards:
// - 0: the session's connection is secure; every later request goes over it.
// - the server's refusal (for example LDAP_PROTOCOL_ERROR or
//   LDAP_UNAVAILABLE from a server without TLS): nothing was started, the
//   connection carries on in the clear, and it is the caller's choice to
//   go on with it or not;
// - a local refusal before anything is sent (SSL not available, TLS already
//   running, requests still outstanding on the connection): the session is
//   as it was;
// - a failed handshake (untrusted certificate, wrong host name, ...): the
//   connection is closed, since the server has left the clear protocol and
//   the stream is neither clear nor secure; the code is the toolkit's
//   failure (LDAP_SSL_HANDSHAKE_FAILED, the toolkit's reason in
//   LDAP_OPT_EXT_ERROR). A later operation opens a new connection in the
//   clear, as after any broken connection.
#include "internal.h"
#include "ssl_internal.h"

#include "libdebug/trace.h"

#include <cstdlib>

namespace {

// Makes sure the session has an SSL environment to start TLS with: the
// current one, after initialising SSL with the installation's default key
// database when the program has not initialised it. *acquired tells whether
// the reference was taken here (the caller keeps or drops it). 0 or a code.
int take_environment(LDAP *ld, TavEnvRef **acquired)
{
    *acquired = nullptr;
    if (ld->ld_ssl_env != nullptr)
        return LDAP_SUCCESS;
    if (!ssl_initialised()) {
        int reason = 0;
        int rc = ldap_ssl_client_init(nullptr, nullptr, ld->ld_ssl_timeout, &reason);
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_start_tls_s: ldap_ssl_client_init() rc=%d reason=%d\n", rc, reason);
        if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED)
            return rc;
    }
    int lock_rc = 0;
    TavEnvRef *env = ssl_acquire_current_environment(&lock_rc);
    if (env == nullptr)
        return lock_rc != 0 ? lock_rc : LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    *acquired = env;
    ld->ld_ssl_env = env;
    return LDAP_SUCCESS;
}

// Gives back an environment reference taken by take_environment.
void drop_environment(LDAP *ld, TavEnvRef *acquired)
{
    if (acquired == nullptr)
        return;
    ld->ld_ssl_env = nullptr;
    deleteTavEnvRef(acquired);
}

int fail(LDAP *ld, int code)
{
    ld->ld_errno = code;
    return code;
}

int ldap_start_tls_s_direct(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_start_tls_s\n");
    // An ldaps session, or one whose connection runs TLS already: a second
    // secure layer cannot run on the same stream.
    if (ld->sslInUse || ld->ld_sb->sb_ssl != nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_start_tls_s: the connection already runs ssl\n");
        return fail(ld, LDAP_SSL_PARAM_ERROR);
    }
    // Responses to earlier requests would arrive in the clear in the middle
    // of the handshake.
    if (ld->ld_requests != nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_start_tls_s: requests are outstanding on the connection\n");
        return fail(ld, LDAP_OPERATIONS_ERROR);
    }
    TavEnvRef *acquired = nullptr;
    int rc = take_environment(ld, &acquired);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_start_tls_s: no ssl environment, rc=%d\n", rc);
        return fail(ld, rc);
    }

    char *oid = nullptr;
    struct berval *data = nullptr;
    rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, nullptr, serverctrls, clientctrls, &oid, &data);
    std::free(oid);
    ber_bvfree(data);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_start_tls_s: refused, rc=%d\n", rc);
        drop_environment(ld, acquired);
        return fail(ld, rc);
    }
    if (ld->ld_defconn == nullptr || ld->ld_defconn->lconn_sb != ld->ld_sb) {
        drop_environment(ld, acquired);
        return fail(ld, LDAP_SERVER_DOWN);
    }

    rc = open_ssl_connection_to_host(ld, ld->ld_sb, nullptr);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_start_tls_s: handshake failed, rc=%d, closing the connection\n", rc);
        int ext_error = ld->extError;
        free_connection(ld, ld->ld_defconn, 1, 0);
        drop_environment(ld, acquired);
        ld->extError = ext_error;
        return fail(ld, rc);
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_start_tls_s: the connection is secure\n");
    return LDAP_SUCCESS;
}

} // namespace

int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_start_tls_s_direct(ld, serverctrls, clientctrls);
}
