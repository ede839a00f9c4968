// Unbind and teardown: every connected server is told goodbye with an
// UnbindRequest, the connections are closed and everything the handle owns is
// freed, the locks last. The same release routine cleans up a half-built
// handle when session creation fails.
#include "internal.h"

#include "libdebug/trace.h"
#include "liblber/io.h"

#include <cstdlib>
#include <cstring>

namespace {

// The session lock could not be taken back: the request is dropped and the
// request mutex given up. Returns -1.
int lock_lost(LDAP *ld, BerElement *ber)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
    ber_free(ber, 1);
    if (ldap_mutex_unlock(ld->ld_requestmutex) != 0)
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not unlock ld_requestmutex\n");
    return -1;
}

// The request is written or given up: the request mutex goes. 0, or
// LDAP_LOCAL_ERROR when it cannot be unlocked.
int request_done(LDAP *ld)
{
    if (ldap_mutex_unlock(ld->ld_requestmutex) != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not unlock ld_requestmutex\n");
        ld->ld_errno = LDAP_LOCAL_ERROR;
        return LDAP_LOCAL_ERROR;
    }
    return 0;
}

// Writes an UnbindRequest (with the given server controls) on one
// connection: at once when the socket takes it, else waiting at most a
// second for room. Called with the session lock held; returns with it held,
// except on -1.
int send_unbind_request(LDAP *ld, Sockbuf *sb, LDAPControl **serverctrls)
{
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return ld->ld_errno;
    int msgid = ++ld->ld_msgid;
    bool encoded = ber_printf(ber, "{itn", msgid, static_cast<ber_tag_t>(LDAP_REQ_UNBIND)) != -1 &&
                   (serverctrls == nullptr || put_ctrls_into_ber(ber, serverctrls) == 0) &&
                   ber_printf(ber, "}") != -1;
    if (!encoded) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return LDAP_ENCODING_ERROR;
    }
    int depth = session_release(ld);
    if (ldap_mutex_lock(ld->ld_requestmutex) != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld_requestmutex\n");
        if (!session_retake(ld, depth))
            LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
        ber_free(ber, 1);
        ld->ld_errno = LDAP_LOCAL_ERROR;
        return LDAP_LOCAL_ERROR;
    }
    if (quv::can_write_first(sb)) {
        if (!session_retake(ld, depth))
            return lock_lost(ld, ber);
        int written = quv::ber_flush_now(sb, ber);
        if (written != 11) {
            if (written != 0)
                ld->ld_errno = LDAP_SERVER_DOWN;
            ber_free(ber, 1);
            return request_done(ld);
        }
        // The socket is full: wait for room as below, the rest kept in ber.
        depth = session_release(ld);
    }
    struct timeval wait = {1, 1};
    int rc = do_ldap_select(ld, &wait, sb, 1, depth);
    if (rc == -99)
        return lock_lost(ld, ber);
    if (rc > 0 && ldap_is_write_ready(ld, sb)) {
        if (ber_flush(sb, ber, 1) != 0) {
            ld->ld_errno = LDAP_SERVER_DOWN;
            ber_free(ber, 1);
        }
    } else {
        // The server did not take the request within the second: nothing is
        // sent and the release goes on.
        ber_free(ber, 1);
    }
    return request_done(ld);
}

} // namespace

int send_unbind(LDAP *ld, Sockbuf *sb)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "send_unbind\n");
    return send_unbind_request(ld, sb, nullptr);
}

// unbind: 0 sends nothing, 1 an UnbindRequest on every connected connection,
// 2 on every one except the default connection (which already had one).
int ldap_free_session(LDAP *ld, int unbind, int mutexes)
{
    (void)mutexes;
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    if (ld->ld_sb != nullptr && ld->ld_sb->sb_naddr != 0) {
        quv::sockbuf_free_buffers(ld->ld_sb);
    } else {
        while (ld->ld_requests != nullptr)
            free_request(ld, ld->ld_requests);
        if (ld->ld_defconn != nullptr && ld->ld_defconn->lconn_pblock != nullptr) {
            ldap_release_connection_pblock(ld->ld_defconn->lconn_pblock, true);
            ld->ld_defconn->lconn_pblock = nullptr;
        }
        // A plug-in block made before any connection opened was never taken
        // over by one.
        if (ld->ld_pending_pblock != nullptr) {
            ldap_release_connection_pblock(ld->ld_pending_pblock, true);
            ld->ld_pending_pblock = nullptr;
        }
        while (ld->ld_conns != nullptr) {
            LDAPConn *lc = ld->ld_conns;
            int say_goodbye = unbind == 1 || (unbind == 2 && lc != ld->ld_defconn);
            free_connection(ld, lc, 1, say_goodbye);
        }
    }
    ld->ld_eyecatcher[7] = 'U';

    while (ld->ld_responses != nullptr) {
        LDAPMessage *lm = ld->ld_responses;
        ld->ld_responses = lm->lm_next;
        ldap_msgfree(lm);
    }
    std::free(ld->ld_error);
    std::free(ld->ld_matched);
    std::free(ld->ld_host);
    std::free(ld->ld_abandoned);
    ldap_free_select_info(ld->ld_selectinfo);
    std::free(ld->ld_defhost);
    if (ld->ld_sb != nullptr) {
        ldap_close_socket(ld->ld_sb);
        quv::sockbuf_free_buffers(ld->ld_sb);
        std::free(ld->ld_sb);
    }
    std::free(ld->ld_ssl_certlabel);
    std::free(ld->ssl_cipher);
    if (ld->ld_ssl_env != nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "In ssl_close_direct(): Socket closed - drop reference...\n");
        ssl_drop_session_environment(ld);
    }
    ld->sslInUse = 0;

    if (ld->ld_lock != nullptr) {
        session_release(ld);
        delete ld->ld_lock;
    }
    delete ld->ld_resultmutex;
    delete ld->ld_requestmutex;
    ldap_controls_free(ld->ld_respctrls);
    // The default controls and the remembered SASL mechanism belong to the
    // handle as well.
    ldap_controls_free(ld->ld_sctrls);
    ldap_controls_free(ld->ld_cctrls);
    std::free(ld->ld_sasl_mechanism);
    std::memset(static_cast<void *>(ld), 0, sizeof(*ld));
    std::free(ld);
    return LDAP_SUCCESS;
}

int ldap_unbind(LDAP *ld)
{
    if (ld == nullptr)
        return LDAP_SUCCESS;
    int rc = ldap_lock_session(ld);
    if (rc != 0)
        return rc;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_unbind\n");
    return ldap_free_session(ld, 1, 3);
}

// Releases everything the handle holds (connections, secure layers,
// descriptors, outstanding requests and results, its lock) without sending
// an UnbindRequest: for a caller that gives up a session whose connection it
// no longer trusts, or that must not wait for a server to take one.
int ldap_destroy(LDAP *ld)
{
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    int rc = ldap_lock_session(ld);
    if (rc != 0)
        return rc;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_destroy\n");
    return ldap_free_session(ld, 0, 3);
}

int ldap_unbind_s(LDAP *ld)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_unbind_s\n");
    return ldap_unbind(ld);
}

int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_unbind_ext\n");
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    int rc = ldap_lock_session(ld);
    if (rc != 0)
        return rc;
    if (verify_and_set_request_controls(ld, &serverctrls, &clientctrls) != 0) {
        rc = ld->ld_errno;
        ldap_unlock_session(ld);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_unbind_ext: return(%d), unacceptable controls specified\n", rc);
        return rc;
    }
    // The default connection gets the UnbindRequest with the controls; the
    // other connections get a plain one while the session is released.
    int unbind = 1;
    if (ld->ld_defconn != nullptr && ld->ld_defconn->lconn_status == LDAP_CONNST_CONNECTED) {
        rc = send_unbind_request(ld, ld->ld_defconn->lconn_sb, serverctrls);
        if (rc == -1)
            return -1;
        if (rc != 0) {
            ldap_unlock_session(ld);
            return rc;
        }
        unbind = 2;
    }
    return ldap_free_session(ld, unbind, 3);
}
