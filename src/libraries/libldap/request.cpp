// Requests and server connections: every operation ends here. A request is
// recorded as outstanding (a tree: top-level requests on ld_requests, the
// requests sent on their behalf below them) and written on a reference-
// counted server connection.
#include "internal.h"

#include "libdebug/trace.h"
#include "liblber/io.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

namespace {

// Supplies text for the trace line in send_server_request; a value that is neither of the two bind
// kinds reads as "NONE".
const char *bind_name(int bind)
{
    switch (bind) {
    case LDAP_BIND_SYNCHRONOUS:
        return "SYNCHRONOUS";
    case LDAP_BIND_ASYNCHRONOUS:
        return "ASYNCHRONOUS";
    default:
        return "NONE";
    }
}

// Unlinks lr from its list (the session's top-level list or its parent's
// child list).
void unlink_request(LDAP *ld, LDAPRequest *lr)
{
    // With no predecessor, lr is the head of a list, and lr_parent decides which head to move. A
    // request that is neither first under a parent nor first on ld_requests leaves both heads
    // alone.
    if (lr->lr_prev != nullptr)
        lr->lr_prev->lr_next = lr->lr_next;
    else if (lr->lr_parent != nullptr)
        lr->lr_parent->lr_child = lr->lr_next;
    else if (ld->ld_requests == lr)
        ld->ld_requests = lr->lr_next;
    if (lr->lr_next != nullptr)
        lr->lr_next->lr_prev = lr->lr_prev;
    // Cleared so that the request can be linked elsewhere, as send_server_request does when it
    // moves a bind request below the request waiting for it.
    lr->lr_prev = lr->lr_next = nullptr;
}

// Inserts at the front, so both the top-level list and each child list run from newest to oldest.
// The old head gets its back link before *head changes.
void link_first(LDAPRequest **head, LDAPRequest *lr)
{
    lr->lr_prev = nullptr;
    lr->lr_next = *head;
    if (*head != nullptr)
        (*head)->lr_prev = lr;
    *head = lr;
}

// Frees one entry and does not follow lsrv_next; free_servers walks the list and must read the
// link beforehand.
void free_server(LDAPServer *server)
{
    std::free(server->lsrv_host);
    std::free(server->lsrv_dn);
    std::free(server);
}

} // namespace

namespace {

// Innermost binding of this thread. Bindings form a stack through outer_, so they have to end in
// the reverse order of their creation, which scoped objects give for free.
thread_local ConnectionBinding *current_binding = nullptr;

} // namespace

ConnectionBinding::ConnectionBinding(LDAP *ld, LDAPConn *lc, bool hide)
    : ld_(ld), lc_(lc), hide_(hide), outer_(current_binding)
{
    // While the flag is set, find_connection passes the connection over and flush_request leaves
    // its socket unmarked for reading.
    if (hide_)
        lc_->lconn_binding = true;
    current_binding = this;
}

ConnectionBinding::~ConnectionBinding()
{
    current_binding = outer_;
    // The connection may have been freed while the binding was in force, so it is looked up among
    // the session's connections before its fields are touched.
    if (hide_ && connection_alive(ld_, lc_)) {
        lc_->lconn_binding = false;
        if (lc_->lconn_status == LDAP_CONNST_CONNECTED) {
            // Makes up for the marks flush_request left out while lconn_binding was set; without
            // them, replies to later requests on this connection would not be waited for.
            ldap_mark_select_read(ld_, lc_->lconn_sb);
            ldap_mark_select_exception(ld_, lc_->lconn_sb);
        }
    }
}

// Searches from the innermost binding outwards and skips those of other sessions. With session A
// bound first and B inside it, asking for A still finds A's connection. Null means this thread has
// no binding for the session.
LDAPConn *ConnectionBinding::current(const LDAP *ld)
{
    for (ConnectionBinding *b = current_binding; b != nullptr; b = b->outer_)
        if (b->ld_ == ld)
            return b->lc_;
    return nullptr;
}

// A binding of the calling thread wins over the default connection, so requests made during a bind
// go to the connection being bound. The result is null when there is neither.
LDAPConn *session_connection(LDAP *ld)
{
    LDAPConn *bound = ConnectionBinding::current(ld);
    return bound != nullptr ? bound : ld->ld_defconn;
}

// Compares addresses and does not read through lc, so the caller may pass a pointer whose
// connection might already be gone.
bool connection_alive(LDAP *ld, const LDAPConn *lc)
{
    for (LDAPConn *c = ld->ld_conns; c != nullptr; c = c->lconn_next)
        if (c == lc)
            return true;
    return false;
}

BerElement *alloc_ber_with_options(LDAP *ld)
{
    if (quv::trace_class_enabled(LDAP_TRC_DUMP))
        dump_session(ld);
    BerElement *ber = ber_alloc_t(ld->ld_ber_options);
    if (ber == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    // The element points at the session's own fields rather than holding copies: a later change of
    // ld_version or ld_utf8 shows through it, and the session must outlive it.
    ber->ber_utf8 = &ld->ld_utf8;
    ber->ber_version = &ld->ld_version;
    return ber;
}

// Sends a top-level request under the number in ld_msgid and returns that number, or -1. The BER
// is handed over by the call: it is freed here if the default connection cannot be opened, and
// otherwise passes to send_server_request.
int send_initial_request(LDAP *ld, int msgtype, const char *dn, BerElement *ber)
{
    (void)msgtype;
    (void)dn;
    LDAP_TRACE(LDAP_TRC_GENERAL, "send_initial_request\n");
    int rc = -1;
    // Tested before ld_connected, so that a request sent while another connection is being bound
    // does not open the default connection.
    if (LDAPConn *bound = ConnectionBinding::current(ld))
        rc = send_server_request(ld, ber, ld->ld_msgid, nullptr, nullptr, bound, LDAP_BIND_NONE);
    else if (!ld->ld_connected && open_default_connection(ld) != 0)
        ber_free(ber, 1);
    else
        rc = send_server_request(ld, ber, ld->ld_msgid, nullptr, nullptr, nullptr, LDAP_BIND_NONE);
    // A failure always leaves a reason behind.
    if (rc == -1 && ld->ld_errno == LDAP_SUCCESS)
        ld->ld_errno = LDAP_SERVER_DOWN;
    return rc;
}

// Returns msgid, or -1 on failure. Both ber and srvlist are given up by the caller. A connection
// is chosen in this order: lc, then the session's connection if there is no server list, then an
// existing connection to a listed server, then a new one. A true *linked along with -1 means the
// request had already entered the tree, so free_request may have lowered the parent's
// lr_outrefcnt, which is not raised here for parentreq.
int send_server_request(LDAP *ld, BerElement *ber, int msgid, LDAPRequest *parentreq, LDAPServer *srvlist,
                        LDAPConn *lc, int bind, bool *linked)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "send_server_request: msgid=%d, bind=%s\n", msgid, bind_name(bind));
    // Cleared first so that the failure branch below can tell whether a deeper step left a reason;
    // LDAP_SERVER_DOWN is filled in only if none did.
    ld->ld_errno = LDAP_SUCCESS;
    if (lc == nullptr) {
        if (srvlist == nullptr) {
            lc = session_connection(ld);
        } else {
            lc = find_connection(ld, srvlist, 1);
            if (lc != nullptr) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "send_server_request: connection found, setting bind=NONE\n");
                // A connection already in use for this server is taken as it is; only a newly
                // opened one goes through the requested bind.
                bind = LDAP_BIND_NONE;
            } else {
                lc = new_connection(ld, &srvlist, 0, 1);
            }
        }
    }
    // new_connection has taken the server it connected to off this list, so what is left belongs
    // to nobody else. If an existing connection was found, the whole list goes.
    free_servers(srvlist);

    if (lc == nullptr || lc->lconn_status != LDAP_CONNST_CONNECTED) {
        ber_free(ber, 1);
        if (ld->ld_errno == LDAP_SUCCESS)
            ld->ld_errno = LDAP_SERVER_DOWN;
        // The first error recorded on the parent is kept; a later failed child does not replace
        // it.
        if (parentreq != nullptr && parentreq->lr_res_errno == 0)
            parentreq->lr_res_errno = LDAP_SERVER_DOWN;
        return -1;
    }

    // Takes the request's reference before anything can fail. A new connection starts at 0 and
    // goes to 1, so the matching free_connection on a failure path destroys it, while a shared one
    // going from 2 to 3 merely drops back to 2.
    use_connection(ld, lc);
    auto *lr = static_cast<LDAPRequest *>(std::calloc(1, sizeof(LDAPRequest)));
    if (lr == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        free_connection(ld, lc, 0, 0);
        ber_free(ber, 1);
        return -1;
    }
    lr->lr_msgid = msgid;
    lr->lr_status = LDAP_REQST_INPROGRESS;
    lr->lr_res_errno = LDAP_SUCCESS;
    lr->lr_ber = ber;
    lr->lr_conn = lc;
    if (parentreq != nullptr) {
        lr->lr_origid = parentreq->lr_origid;
        // Depth in the tree: a top-level request keeps the 0 from calloc, a referral below it gets
        // 1, and an automatic bind below that gets 2.
        lr->lr_parentcnt = parentreq->lr_parentcnt + 1;
        lr->lr_parent = parentreq;
        link_first(&parentreq->lr_child, lr);
    } else {
        lr->lr_origid = msgid;
        link_first(&ld->ld_requests, lr);
    }
    // Has to precede the bind and the write, so that find_request_by_msgid knows the request by
    // the time an answer can arrive.
    request_index_add(ld, lr);
    if (linked != nullptr)
        *linked = true;

    // Three outcomes: -1 undoes the request, 0 (bound or bind not needed) goes on to the write
    // below, and a positive value is the message number of a bind still awaiting its answer.
    if (bind != LDAP_BIND_NONE) {
        int rc = bind_connection(ld, lc, bind);
        if (rc == -1) {
            // free_request does not release the connection, so the reference taken by
            // use_connection is dropped separately.
            free_request(ld, lr);
            free_connection(ld, lc, 0, 0);
            return -1;
        }
        if (bind == LDAP_BIND_ASYNCHRONOUS && rc > 0) {
            // The request waits below its bind; the result reader writes it
            // when the bind has succeeded.
            LDAPRequest *bindreq = find_request_by_msgid(ld, rc);
            if (bindreq == nullptr) {
                free_request(ld, lr);
                free_connection(ld, lc, 0, 0);
                return -1;
            }
            // Must come before lr_parent is set, because unlink_request uses the parent to find
            // the list head. With the new parent in place it would change lr's child list and
            // leave the bind request on ld_requests.
            unlink_request(ld, bindreq);
            bindreq->lr_parent = lr;
            bindreq->lr_origid = lr->lr_origid;
            bindreq->lr_parentcnt = lr->lr_parentcnt + 1;
            bindreq->lr_status |= LDAP_REQST_AUTOBIND;
            link_first(&lr->lr_child, bindreq);
            // Counts the bind as an outstanding child; free_request takes the count back when the
            // bind request is freed.
            lr->lr_outrefcnt++;
            ld->ld_errno = LDAP_SUCCESS;
            // Success is reported although the request itself has not been written yet.
            return msgid;
        }
    }

    if (flush_request(ld, lr) != 0)
        return -1;
    ld->ld_errno = LDAP_SUCCESS;
    return msgid;
}

// Writes the request's BER on its connection. The session lock is given up
// while the request mutex is awaited and while the socket is waited on for
// room; it is held again on return. The socket is written at once, and
// waited on only when it cannot take the bytes, which saves a wait per request.
// On failure the request is freed and its connection reference released.
int flush_request(LDAP *ld, LDAPRequest *lr)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "flush_request: msgid=%d\n", lr->lr_msgid);
    LDAPConn *lc = lr->lr_conn;
    // Both with the request mutex and the session lock held.
    auto written = [&] {
        if (lr->lr_parent == nullptr) {
            // Kept rewound, so that it can be re-encoded for a referral.
            BerElement *ber = lr->lr_ber;
            // The end is taken from ber_ptr before ber_ptr moves back. With a buffer at 1000 and
            // ber_ptr at 1040, ber_end becomes 1040 and ber_ptr 1000, which leaves the 40 encoded
            // bytes ready to be read.
            ber->ber_end = ber->ber_ptr;
            ber->ber_ptr = ber->ber_buf;
            ber->ber_rwptr = nullptr;
        }
        // A connection being bound is waited on by its binder alone
        // until the bind is over.
        if (!lc->lconn_binding) {
            ldap_mark_select_read(ld, lc->lconn_sb);
            ldap_mark_select_exception(ld, lc->lconn_sb);
        }
        // Only the request mutex is released; the session lock stays held for the caller.
        ldap_mutex_unlock(ld->ld_requestmutex);
        LDAP_TRACE(LDAP_TRC_GENERAL, "flush_request: msgid=%d - return(%d)\n", lr->lr_msgid, 0);
        return 0;
    };
    // Frees lr and may free lc as well, so neither may be used by the caller after a -1 from here.
    auto write_failed = [&] {
        LDAP_TRACE(LDAP_TRC_GENERAL, "flush_request: msgid=%d, ber_flush failed, return(-1)\n", lr->lr_msgid);
        ld->ld_errno = LDAP_SERVER_DOWN;
        free_request(ld, lr);
        free_connection(ld, lc, 0, 0);
        ldap_mutex_unlock(ld->ld_requestmutex);
        return -1;
    };
    // The request mutex is taken before the session lock, so the session lock has to be given up
    // first. The returned depth is what session_retake needs to restore it to the same level.
    int depth = session_release(ld);
    // The first round tries to write at once and then waits; later rounds go straight to the wait.
    // Both locks are given up between rounds, so other threads can write or read meanwhile.
    for (bool first = true;; first = false) {
        if (ldap_mutex_lock(ld->ld_requestmutex) != 0) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld_requestmutex\n");
            if (!session_retake(ld, depth)) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
                return -1;
            }
            ld->ld_errno = LDAP_LOCAL_ERROR;
            return -1;
        }
        if (first) {
            // The socket's settings and the connection's state are read
            // under the session lock.
            if (!session_retake(ld, depth)) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
                ldap_mutex_unlock(ld->ld_requestmutex);
                return -1;
            }
            if (lc->lconn_status == LDAP_CONNST_CONNECTED && quv::can_write_first(lc->lconn_sb)) {
                int rc = quv::ber_flush_now(lc->lconn_sb, lr->lr_ber);
                // Zero means all bytes went out and a negative value means the write failed. A
                // positive value falls through to the wait, after which ber_flush finishes the
                // job.
                if (rc == 0)
                    return written();
                if (rc < 0)
                    return write_failed();
            }
            // The socket is full (or not yet connected): wait for room
            // without the session lock, below.
            depth = session_release(ld);
        }
        int rc = do_ldap_select(ld, nullptr, lc->lconn_sb, 1, depth);
        // This value says the session lock could not be taken back, so nothing in the session may
        // be touched and only the request mutex is released.
        if (rc == -99) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
            ldap_mutex_unlock(ld->ld_requestmutex);
            return -1;
        }
        // Read again after each wait, since another thread may have changed the connection while
        // the session lock was given up.
        bool connected = lc->lconn_status == LDAP_CONNST_CONNECTED;
        // A positive result alone is not enough, as another socket may have ended the wait; this
        // socket itself must be ready for writing.
        if (rc > 0 && connected && ldap_is_write_ready(ld, lc->lconn_sb)) {
            if (ber_flush(lc->lconn_sb, lr->lr_ber, 0) != 0)
                return write_failed();
            return written();
        }
        if (ld->ld_errno == LDAP_SERVER_DOWN || !connected || rc < 0) {
            // The connection is gone: the request can never be written.
            ld->ld_errno = LDAP_SERVER_DOWN;
            free_request(ld, lr);
            free_connection(ld, lc, 0, 0);
            ldap_mutex_unlock(ld->ld_requestmutex);
            return -1;
        }
        // Reached when the wait ended without room on this socket and without an error: the next
        // round waits again.
        depth = session_release(ld);
        if (ldap_mutex_unlock(ld->ld_requestmutex) != 0) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "Could not unlock ld_requestmutex\n");
            session_retake(ld, depth);
            ld->ld_errno = LDAP_LOCAL_ERROR;
            return -1;
        }
    }
}

// Creates a connection and links it at the front of ld_conns, with a reference count of 0 until
// use_connection is called. With connect set, the servers are tried in order, and the one that
// accepts moves from *srvlistp into the connection. If none does, the list stays whole and remains
// the caller's. With connect at 0 no network work is done and srvlistp is not used.
LDAPConn *new_connection(LDAP *ld, LDAPServer **srvlistp, int use_ldsb, int connect)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "new_connection: connect=%d\n", connect);
    if (connect && (srvlistp == nullptr || *srvlistp == nullptr)) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        LDAP_TRACE(LDAP_TRC_GENERAL, "new_connection: LDAP_PARAM_ERROR - return(NULL)\n");
        return nullptr;
    }
    auto *lc = static_cast<LDAPConn *>(std::calloc(1, sizeof(LDAPConn)));
    Sockbuf *sb = use_ldsb ? ld->ld_sb : static_cast<Sockbuf *>(std::calloc(1, sizeof(Sockbuf)));
    if (lc == nullptr || sb == nullptr) {
        std::free(lc);
        // With use_ldsb the socket buffer is the session's own, so it is not freed on failure here
        // or below.
        if (!use_ldsb)
            std::free(sb);
        ld->ld_errno = LDAP_NO_MEMORY;
        LDAP_TRACE(LDAP_TRC_GENERAL, "new_connection: LDAP_NO_MEMORY - return(NULL)\n");
        return nullptr;
    }
    if (!use_ldsb)
        sb->sb_sd = -1;
    lc->lconn_sb = sb;
    // Moves the pending block to this connection and clears the session's pointer, so that it has
    // one owner. It is released with the connection, or below if no server accepts.
    if (ld->ld_pending_pblock != nullptr) {
        lc->lconn_pblock = ld->ld_pending_pblock;
        ld->ld_pending_pblock = nullptr;
    }

    if (connect) {
        // Nobody else sees lc before it is linked below: its connect and
        // handshake wait without the session's locks.
        OpeningConnection opening(ld);
        LDAPServer *prev = nullptr;
        LDAPServer *server = *srvlistp;
        bool accepted = false;
        for (; server != nullptr; prev = server, server = server->lsrv_next) {
            if (open_ldap_connection(ld, sb, server->lsrv_host, server->lsrv_port, &lc->lconn_instance,
                                     &lc->lconn_host, 0) != 0)
                continue;
            // A separate connection gets TLS when the session's own socket has it.
            if (!use_ldsb && ld->ld_sb->sb_ssl != nullptr && !ld->sslInUse && open_ssl_connection(ld, sb) != 0) {
                // The same socket buffer serves the next server, so the socket of this attempt is
                // closed first.
                ldap_close_socket(sb);
                continue;
            }
            accepted = true;
            break;
        }
        if (!accepted) {
            if (!use_ldsb) {
                quv::sockbuf_free_buffers(sb);
                std::free(sb);
            }
            std::free(lc->lconn_instance);
            std::free(lc->lconn_host);
            ldap_release_connection_pblock(lc->lconn_pblock, false);
            std::free(lc);
            LDAP_TRACE(LDAP_TRC_GENERAL, "new_connection: ld_errno = %d - return(NULL)\n", ld->ld_errno);
            return nullptr;
        }
        // Takes the accepting server out of the list. With A, B, C where A fails and B accepts,
        // prev is A, A then points to C and *srvlistp still starts at A. If A accepts, *srvlistp
        // moves to B.
        if (prev != nullptr)
            prev->lsrv_next = server->lsrv_next;
        else
            *srvlistp = server->lsrv_next;
        // free_connection passes lconn_server to free_servers, which follows lsrv_next; a link
        // left here would free servers still on the caller's list.
        server->lsrv_next = nullptr;
        lc->lconn_server = server;
    }
    lc->lconn_status = LDAP_CONNST_CONNECTED;
    lc->lconn_next = ld->ld_conns;
    ld->ld_conns = lc;
    LDAP_TRACE(LDAP_TRC_GENERAL, "new_connection: successful - return(lc=%p)\n", static_cast<void *>(lc));
    return lc;
}

// Looks for a connection to the first server of the list, or to any listed server when any is set.
// It takes no reference, so the caller must call use_connection before the session lock can be
// given up.
LDAPConn *find_connection(LDAP *ld, LDAPServer *srvlist, int any)
{
    if (srvlist == nullptr)
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "find_connection: %s:%d%s, any=%d\n",
               srvlist->lsrv_host != nullptr ? srvlist->lsrv_host : "(null)", srvlist->lsrv_port,
               srvlist->lsrv_next != nullptr ? " (first in chain of servers)" : "", any);
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) {
        // Another thread's connection that is still being bound is not
        // shared: requests sent on it would overtake its bind.
        if (lc->lconn_binding)
            continue;
        // Connections form the outer loop, so the most recently linked match wins, whatever its
        // server's place in the list.
        for (LDAPServer *server = srvlist; server != nullptr; server = any ? server->lsrv_next : nullptr) {
            LDAPServer *have = lc->lconn_server;
            // Host names compare without regard to case and ports exactly: LDAP1:389 matches
            // ldap1:389 but not ldap1:636. An entry without a host matches nothing.
            if (have != nullptr && have->lsrv_host != nullptr && server->lsrv_host != nullptr &&
                strcasecmp(have->lsrv_host, server->lsrv_host) == 0 && have->lsrv_port == server->lsrv_port) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "find_connection: successful - return(lc=%p)\n", static_cast<void *>(lc));
                return lc;
            }
        }
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "find_connection: not found - return(NULL)\n");
    return nullptr;
}

void use_connection(LDAP *ld, LDAPConn *lc)
{
    (void)ld;
    lc->lconn_refcnt++;
    lc->lconn_lastused = std::time(nullptr);
    LDAP_TRACE(LDAP_TRC_GENERAL, "use_connection: lc=%p, new refcount=%d\n", static_cast<void *>(lc),
               lc->lconn_refcnt);
}

// Drops one reference and destroys the connection when none is left; with force it is destroyed
// whatever the count. With unbind set, a connected one sends an UnbindRequest before it closes.
void free_connection(LDAP *ld, LDAPConn *lc, int force, int unbind)
{
    if (lc == nullptr)
        return;
    LDAP_TRACE(LDAP_TRC_GENERAL, "free_connection: lc=%p, force=%d, unbind=%d\n", static_cast<void *>(lc), force,
               unbind);
    if (!force) {
        lc->lconn_refcnt--;
        // With two requests on one connection, the first call goes from 2 to 1 and returns, and
        // the second reaches 0 and goes on. A connection that was not yet used goes from 0 to -1
        // and is destroyed too.
        if (lc->lconn_refcnt > 0) {
            lc->lconn_lastused = std::time(nullptr);
            LDAP_TRACE(LDAP_TRC_GENERAL, "free_connection: lc=%p, not freed, refcnt %d\n", static_cast<void *>(lc),
                       lc->lconn_refcnt);
            return;
        }
    }
    // The connection leaves the session first: sending the UnbindRequest
    // below gives the session lock up, and no other thread may find the
    // connection and send on it meanwhile.
    for (LDAPConn **link = &ld->ld_conns; *link != nullptr; link = &(*link)->lconn_next) {
        if (*link == lc) {
            *link = lc->lconn_next;
            break;
        }
    }
    if (ld->ld_defconn == lc) {
        ld->ld_defconn = nullptr;
        // Makes the next send_initial_request open a default connection again, unless the calling
        // thread is bound to another one.
        ld->ld_connected = 0;
    }
    Sockbuf *sb = lc->lconn_sb;
    bool connected = lc->lconn_status == LDAP_CONNST_CONNECTED;
    // A connection that broke while reading has closed its socket already.
    if (connected || (sb != nullptr && sb->sb_sd >= 0)) {
        // Nobody waits on it from now on (the UnbindRequest's wait for
        // writability marks it for writing once more).
        ldap_mark_select_clear(ld, sb);
        if (connected && unbind)
            send_unbind(ld, sb);
        ldap_mark_select_clear(ld, sb);
        // Runs before ldap_close_socket, while the socket is still open.
        ssl_close_direct(ld, sb);
        ldap_close_socket(sb);
        quv::sockbuf_free_buffers(sb);
    }
    if (lc->lconn_server != nullptr)
        free_servers(lc->lconn_server);
    std::free(lc->lconn_instance);
    std::free(lc->lconn_host);
    if (lc->lconn_ber != nullptr)
        ber_free(lc->lconn_ber, 1);
    // The session's own socket buffer outlives its connection and is left in place; a buffer
    // allocated by new_connection is freed here.
    if (sb != ld->ld_sb) {
        quv::sockbuf_free_buffers(sb);
        std::free(sb);
    }
    ldap_release_connection_pblock(lc->lconn_pblock, false);
    LDAP_TRACE(LDAP_TRC_GENERAL, "free_connection: lc=%p, actually freed\n", static_cast<void *>(lc));
    std::free(lc);
}

// Binds lc with the credentials of the rebind procedure, if there is one. Returns -1 on failure, 0
// when no answer is outstanding (bound, or no bind needed), or the message number of an
// asynchronous bind.
int bind_connection(LDAP *ld, LDAPConn *lc, int bind)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "bind_connection: lc=%p, bind=%d\n", static_cast<void *>(lc), bind);
    char *dn = nullptr;
    char *passwd = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    bool from_proc = false;
    if (ld->ld_rebindproc == nullptr) {
        // Version 3 allows operations without a prior bind, so none is sent. Under version 2 the
        // code goes on with a null name and password and the simple method, an anonymous bind.
        if (ld->ld_version >= LDAP_VERSION3) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "bind_connection: return( 0 ), bind suppressed, ld_version >= 3 and "
                                         "ld_rebindproc == NULL\n");
            return 0;
        }
    } else {
        // The last argument gives the phase: 0 asks for the credentials, 1 hands them back to be
        // released. After a failed first call there is no second one.
        int rc = ld->ld_rebindproc(ld, &dn, &passwd, &method, 0);
        LDAP_TRACE(LDAP_TRC_GENERAL, "bind_connection: rebind proc called, rc=%d\n", rc);
        if (rc != 0) {
            ld->ld_errno = rc;
            return -1;
        }
        from_proc = true;
        // An anonymous simple bind adds nothing under version 3, so a null or empty name together
        // with a null or empty password skips it. Another method, or either value being set, leads
        // to a real bind.
        if (ld->ld_version >= LDAP_VERSION3 && method == LDAP_AUTH_SIMPLE && (dn == nullptr || dn[0] == '\0') &&
            (passwd == nullptr || passwd[0] == '\0')) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "bind_connection: bind suppressed, ld_version >= 3 and ld_rebindproc "
                                         "specified anonymous bind\n");
            ld->ld_rebindproc(ld, &dn, &passwd, &method, 1);
            return 0;
        }
    }

    int result = 0;
    {
        // The bind goes to lc and is answered from lc, for this thread only.
        ConnectionBinding binding(ld, lc, bind != LDAP_BIND_ASYNCHRONOUS);
        if (ld->ld_bind_method == LDAP_BIND_METHOD_SASL && ld->ld_sasl_mechanism != nullptr) {
            struct berval *servercred = nullptr;
            int rc;
            // EXTERNAL takes the identity from outside the LDAP exchange, such as a TLS
            // certificate, so neither name nor credential is passed.
            if (strcasecmp(ld->ld_sasl_mechanism, LDAP_SASL_EXTERNAL) == 0) {
                rc = ldap_sasl_bind_s(ld, nullptr, ld->ld_sasl_mechanism, nullptr, nullptr, nullptr, &servercred);
            } else {
                // The procedure's password is the CRAM-MD5 credential of this
                // bind; the session's remembered credential stays as it is.
                struct berval cred = ld->ld_sasl_cred;
                if (strcasecmp(ld->ld_sasl_mechanism, LDAP_SASL_CRAM_MD5) == 0 && passwd != nullptr) {
                    // Borrows the procedure's string without copying it; that holds because the
                    // release call comes after the bind.
                    cred.bv_val = passwd;
                    cred.bv_len = std::strlen(passwd);
                }
                rc = ldap_sasl_bind_s(ld, dn, ld->ld_sasl_mechanism, &cred, ld->ld_sctrls, nullptr, &servercred);
            }
            ber_bvfree(servercred);
            if (rc != 0) {
                ld->ld_errno = rc;
                result = -1;
            }
        } else if (bind == LDAP_BIND_ASYNCHRONOUS) {
            // The message number is passed up, so that send_server_request can find the bind
            // request and put it below the waiting one.
            result = ldap_bind_direct(ld, dn, passwd, method);
        } else if (ldap_bind_s_direct(ld, dn, passwd, method) != 0) {
            result = -1;
        }
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "bind_connection: ldap_bind API called, result=%d\n", result);
    if (from_proc)
        ld->ld_rebindproc(ld, &dn, &passwd, &method, 1);
    LDAP_TRACE(LDAP_TRC_GENERAL, "bind_connection: return( %d )\n", result);
    return result;
}

// Frees the request with everything below it. The connection reference is not touched here:
// callers release it with free_connection.
void free_request(LDAP *ld, LDAPRequest *lr)
{
    if (lr == nullptr)
        return;
    LDAP_TRACE(LDAP_TRC_GENERAL, "free_request (origid %d, msgid %d)%s\n", lr->lr_origid, lr->lr_msgid,
               lr->lr_parent != nullptr ? " - child request" : "");
    // Each call unlinks the child it frees, which moves lr_child to the next one and ends the
    // loop.
    while (lr->lr_child != nullptr)
        free_request(ld, lr->lr_child);
    if (lr->lr_parent != nullptr)
        lr->lr_parent->lr_outrefcnt--;
    else
        free_chased_referrals(lr->lr_chased);
    lr->lr_chased = nullptr;
    // Index and list entries go while lr is still intact, as both are found through its fields.
    request_index_remove(ld, lr);
    unlink_request(ld, lr);
    if (lr->lr_ber != nullptr)
        ber_free(lr->lr_ber, 1);
    std::free(lr->lr_res_error);
    std::free(lr->lr_unfollowed);
    std::free(lr->lr_res_matched);
    std::free(lr->lr_res_ctrls);
    std::free(lr);
}

// Visits a parent before its children and then goes on to the following top-level requests. For 5
// with children 6 and 8, 7 below 6, and then 9, the order is 5, 6, 7, 8, 9. The next request must
// be fetched before the current one is freed.
LDAPRequest *next_request_in_tree(LDAPRequest *lr)
{
    if (lr == nullptr)
        return nullptr;
    if (lr->lr_child != nullptr)
        return lr->lr_child;
    // Climbs until some level has a next sibling: from 7 there is none, so the step goes up to 6
    // and across to 8.
    for (LDAPRequest *r = lr; r != nullptr; r = r->lr_parent)
        if (r->lr_next != nullptr)
            return r->lr_next;
    return nullptr;
}

// Counts the pin on the top-level request, whichever request of the tree is given. The returned
// pointer is the one to pass to unpin_request_tree.
LDAPRequest *pin_request_tree(LDAPRequest *lr)
{
    LDAPRequest *top = lr;
    while (top->lr_parent != nullptr)
        top = top->lr_parent;
    top->lr_pins++;
    return top;
}

// Drops one pin and, if it was the last and an abandon was put off meanwhile, carries the abandon
// out and returns true. With two pins, the first call leaves 1 and returns false.
bool unpin_request_tree(LDAP *ld, LDAPRequest *top)
{
    if (--top->lr_pins > 0 || !top->lr_abandon_pending)
        return false;
    top->lr_abandon_pending = false;
    // The delayed abandon may set ld_errno, which would hide the result the caller is about to
    // report.
    int saved_errno = ld->ld_errno;
    ldap_abandon_direct(ld, top->lr_msgid);
    ld->ld_errno = saved_errno;
    return true;
}

LDAPRequest *find_request_by_msgid(LDAP *ld, int msgid)
{
    bool indexed = false;
    LDAPRequest *found = request_index_find(ld, msgid, &indexed);
    // When the index can answer, its answer is final, and null then means no such request. The
    // tree is walked only when it cannot.
    if (indexed)
        return found;
    for (LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = next_request_in_tree(lr))
        if (lr->lr_msgid == msgid)
            return lr;
    return nullptr;
}

void free_servers(LDAPServer *srvlist)
{
    while (srvlist != nullptr) {
        LDAPServer *next = srvlist->lsrv_next;
        free_server(srvlist);
        srvlist = next;
    }
}

// ---- Dumps (only when the trace is on) ---------------------------------------------

void dump_connection(LDAP *ld, LDAPConn *lconns, int all)
{
    if (!quv::trace_class_enabled(LDAP_TRC_ANY))
        return;
    LDAP_TRACE(LDAP_TRC_ANY, "** Connection%s:\n", all ? "s" : "");
    // With all at 0 the loop ends after the first connection.
    for (LDAPConn *lc = lconns; lc != nullptr; lc = all ? lc->lconn_next : nullptr) {
        if (lc->lconn_server != nullptr)
            LDAP_TRACE(LDAP_TRC_ANY, "* host: %s  port: %d%s\n",
                       lc->lconn_server->lsrv_host != nullptr ? lc->lconn_server->lsrv_host : "(null)",
                       lc->lconn_server->lsrv_port, lc->lconn_sb == ld->ld_sb ? "  (default)" : "");
        // Any status other than the two tested is shown as "Connected".
        const char *status = lc->lconn_status == LDAP_CONNST_NEEDSOCKET   ? "NeedSocket"
                             : lc->lconn_status == LDAP_CONNST_CONNECTING ? "Connecting"
                                                                          : "Connected";
        LDAP_TRACE(LDAP_TRC_ANY, "  refcnt: %d  status: %s\n", lc->lconn_refcnt, status);
        // ctime_r needs at least 26 bytes. Its text ends in a newline, which is why the fallback
        // is a bare newline.
        char when[32];
        time_t last = lc->lconn_lastused;
        if (ctime_r(&last, when) == nullptr)
            std::strcpy(when, "\n");
        LDAP_TRACE(LDAP_TRC_ANY, "  last used: %s\n", when);
    }
}

void dump_requests_and_responses(LDAP *ld)
{
    if (!quv::trace_class_enabled(LDAP_TRC_ANY))
        return;
    LDAP_TRACE(LDAP_TRC_ANY, "** Outstanding Requests:\n");
    if (ld->ld_requests == nullptr)
        LDAP_TRACE(LDAP_TRC_ANY, "   Empty\n");
    // Yields an empty string for a bit that is not set, so one format line can show any
    // combination of flags.
    auto name = [](const LDAPRequest *lr, int bit, const char *text) { return (lr->lr_status & bit) ? text : ""; };
    for (LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = next_request_in_tree(lr)) {
        LDAP_TRACE(LDAP_TRC_ANY, " * msgid %d,  origid %d, status: %s%s%s%s%s%s\n", lr->lr_msgid, lr->lr_origid,
                   name(lr, LDAP_REQST_INPROGRESS, "InProgress    "), name(lr, LDAP_REQST_CHASINGREFS, "ChasingRefs   "),
                   name(lr, LDAP_REQST_NOTCONNECTED, "NotConnected  "), name(lr, LDAP_REQST_WRITING, "Writing       "),
                   name(lr, LDAP_REQST_AUTOBIND, "AutomaticBind "), name(lr, LDAP_REQST_RESULTRECEIVED, "ResultReceived"));
        LDAP_TRACE(LDAP_TRC_ANY, "   outstanding referrals %d, parent count %d\n", lr->lr_outrefcnt, lr->lr_parentcnt);
    }
    LDAP_TRACE(LDAP_TRC_ANY, "** Response Queue:\n");
    if (ld->ld_responses == nullptr)
        LDAP_TRACE(LDAP_TRC_ANY, "   Empty\n");
    // Two links are followed: lm_next leads from one queued response to the next, lm_chain through
    // the messages chained to one response.
    for (LDAPMessage *lm = ld->ld_responses; lm != nullptr; lm = lm->lm_next) {
        LDAP_TRACE(LDAP_TRC_ANY, " * msgid %d,  type %d (0x%x)\n", lm->lm_msgid, lm->lm_msgtype,
                   static_cast<unsigned int>(lm->lm_msgtype));
        if (lm->lm_chain == nullptr)
            continue;
        LDAP_TRACE(LDAP_TRC_ANY, "   chained responses:\n");
        // A long chain is shown by its first messages only, so that the
        // dump of every wait stays cheap while a large result arrives.
        int shown = 0;
        for (LDAPMessage *c = lm->lm_chain; c != nullptr; c = c->lm_chain) {
            // Ten messages are printed; the eleventh is replaced by the dots and ends the loop.
            if (++shown > 10) {
                LDAP_TRACE(LDAP_TRC_ANY, "  * ...\n");
                break;
            }
            LDAP_TRACE(LDAP_TRC_ANY, "  * msgid %d,  type %d (0x%x)\n", c->lm_msgid, c->lm_msgtype,
                       static_cast<unsigned int>(c->lm_msgtype));
        }
    }
}

void dump_session(LDAP *ld)
{
    if (ld == nullptr || !quv::trace_class_enabled(LDAP_TRC_DUMP))
        return;
    // The length is passed as a short, so a larger structure is dumped up to 32767 bytes.
    ldap_debug_dump(ld, static_cast<short>(sizeof(LDAP) > 32767 ? 32767 : sizeof(LDAP)),
                    "ld dump: alloc_ber_with_options");
    // Eight characters are copied and a terminator added, because the field itself need not end in
    // one and %s would read on.
    char eyecatcher[9];
    std::memcpy(eyecatcher, ld->ld_eyecatcher, 8);
    eyecatcher[8] = '\0';
    LDAP_TRACE(LDAP_TRC_DUMP, "ld_eyecatcher:\t\t%s\n", eyecatcher);
    if (ld->ld_host != nullptr)
        LDAP_TRACE(LDAP_TRC_DUMP, "ld_host:\t\t%s\n", ld->ld_host);
    if (ld->ld_connected)
        LDAP_TRACE(LDAP_TRC_DUMP, "ld_connected:\t\t%d\n", ld->ld_connected);
    // Shown when it differs from 1, whereas the numeric fields around it are shown when they are
    // not zero.
    if (ld->ld_utf8 != 1)
        LDAP_TRACE(LDAP_TRC_DUMP, "ld_utf8:\t\t%d\n", ld->ld_utf8);
    if (ld->ld_errno)
        LDAP_TRACE(LDAP_TRC_DUMP, "ld_errno:\t\t%d\n", ld->ld_errno);
    if (ld->ld_msgid)
        LDAP_TRACE(LDAP_TRC_DUMP, "ld_msgid:\t\t%d\n", ld->ld_msgid);
    if (ld->sslInUse)
        LDAP_TRACE(LDAP_TRC_DUMP, "sslInUse:\t\t%d\n", ld->sslInUse);
    if (ld->extError)
        LDAP_TRACE(LDAP_TRC_DUMP, "extError:\t\t%d\n", ld->extError);
}
