// Abandon: tells the server to stop working on an outstanding request (and on
// every request sent on its behalf) and makes sure nothing more of it reaches
// the caller.
#include "internal.h"

#include "libdebug/trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool append_abandoned(LDAP *ld, int msgid)
{
    int *begin = ld->ld_abandoned;
    int *end = begin + ld->ld_abandoned_count;
    // Ids mostly grow, so the new one usually goes at the end.
    int *at = ld->ld_abandoned_count == 0 || end[-1] < msgid ? end : std::lower_bound(begin, end, msgid);
    if (at != end && *at == msgid)
        return true;
    auto offset = static_cast<size_t>(at - begin);
    if (ld->ld_abandoned_count == ld->ld_abandoned_room) {
        size_t room = ld->ld_abandoned_room == 0 ? 8 : ld->ld_abandoned_room * 2;
        auto *grown = static_cast<int *>(std::realloc(ld->ld_abandoned, room * sizeof(int)));
        if (grown == nullptr)
            return false;
        ld->ld_abandoned = grown;
        ld->ld_abandoned_room = room;
    }
    int *ids = ld->ld_abandoned;
    std::memmove(ids + offset + 1, ids + offset, (ld->ld_abandoned_count - offset) * sizeof(int));
    ids[offset] = msgid;
    ld->ld_abandoned_count++;
    // A thread waiting for this request learns at once that nothing comes.
    ldap_wake_waits(ld);
    return true;
}

// Writes an AbandonRequest for msgid on sb, waiting at most a second for the
// socket. Follows the lock hand-over of flush_request. 0 or -1.
int send_abandon(LDAP *ld, Sockbuf *sb, int msgid, LDAPControl **serverctrls)
{
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return -1;
    int id = ++ld->ld_msgid;
    if (ber_printf(ber, "{iti", id, static_cast<ber_tag_t>(LDAP_REQ_ABANDON), msgid) == -1 ||
        (serverctrls != nullptr && put_ctrls_into_ber(ber, serverctrls) != 0) || ber_printf(ber, "}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    int result = 0;
    int depth = session_release(ld);
    if (ldap_mutex_lock(ld->ld_requestmutex) != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld_requestmutex\n");
        if (!session_retake(ld, depth))
            LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
        ld->ld_errno = LDAP_LOCAL_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    struct timeval wait = {1, 1};
    int rc = sb != nullptr && sb->sb_sd >= 0 ? do_ldap_select(ld, &wait, sb, 1, depth) : 0;
    if (sb == nullptr || sb->sb_sd < 0) {
        if (!session_retake(ld, depth))
            rc = -99;
    }
    if (rc == -99) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
        ldap_mutex_unlock(ld->ld_requestmutex);
        ber_free(ber, 1);
        return -1;
    }
    if (rc > 0 && ldap_is_write_ready(ld, sb) && ber_flush(sb, ber, 0) != 0) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        result = -1;
    }
    if (ldap_mutex_unlock(ld->ld_requestmutex) != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not unlock ld_requestmutex\n");
        ld->ld_errno = LDAP_LOCAL_ERROR;
        result = -1;
    }
    ber_free(ber, 1);
    return result;
}

} // namespace

namespace {

// One AbandonRequest to send: the request's id and its connection (null: the
// default connection), which is held by a reference of its own until sent.
struct AbandonTarget {
    int id;
    LDAPConn *conn;
};

// Collects the requests of lr's subtree that are still waiting for their
// result, children before their parents. False when out of memory.
bool collect_targets(const LDAPRequest *lr, AbandonTarget **targets, size_t *count, size_t *capacity)
{
    for (const LDAPRequest *child = lr->lr_child; child != nullptr; child = child->lr_next)
        if (!collect_targets(child, targets, count, capacity))
            return false;
    if (!(lr->lr_status & LDAP_REQST_INPROGRESS) || (lr->lr_status & LDAP_REQST_RESULTRECEIVED))
        return true;
    if (*count == *capacity) {
        size_t wanted = *capacity == 0 ? 4 : *capacity * 2;
        auto *grown = static_cast<AbandonTarget *>(std::realloc(*targets, wanted * sizeof(AbandonTarget)));
        if (grown == nullptr)
            return false;
        *targets = grown;
        *capacity = wanted;
    }
    (*targets)[(*count)++] = {lr->lr_msgid, lr->lr_conn};
    return true;
}

} // namespace

// The request tree is freed and its ids recorded before any AbandonRequest
// is written: writing gives the session lock up, and no pointer into the
// tree is held across that. A tree in which another thread works with the
// session lock given up (a referral being chased, see pin_request_tree) is
// left to that thread, which abandons it when it is done.
int do_abandon(LDAP *ld, int origid, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "do_abandon origid %d, msgid %d, serverctrls %p, clientctrls %p\n", origid, msgid,
               static_cast<void *>(serverctrls), static_cast<void *>(clientctrls));
    bool toplevel = origid == msgid;
    if (toplevel && verify_and_set_request_controls(ld, &serverctrls, &clientctrls) != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "do_abandon: return(-1), unacceptable controls specified\n");
        return -1;
    }
    LDAPRequest *lr = find_request_by_msgid(ld, msgid);
    if (lr != nullptr && toplevel && lr->lr_parent != nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        LDAP_TRACE(LDAP_TRC_GENERAL, "do_abandon: return(-1), msgid %d, API caller cannot abandon child requests\n",
                   msgid);
        return -1;
    }
    if (toplevel && lr == nullptr && ldap_msgdelete_direct(ld, msgid) == 0) {
        ld->ld_errno = LDAP_SUCCESS;
        LDAP_TRACE(LDAP_TRC_GENERAL,
                   "do_abandon: return(0), msgid %d, abandon not sent to server, request already completed\n", msgid);
        return 0;
    }
    if (lr != nullptr) {
        LDAPRequest *top = lr;
        while (top->lr_parent != nullptr)
            top = top->lr_parent;
        if (top->lr_pins > 0) {
            top->lr_abandon_pending = true;
            ld->ld_errno = LDAP_SUCCESS;
            LDAP_TRACE(LDAP_TRC_GENERAL, "do_abandon: done, return(0), msgid %d (when its referral is chased)\n",
                       msgid);
            return 0;
        }
    }

    AbandonTarget *targets = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    AbandonTarget missing = {msgid, nullptr};
    int result = 0;
    if (lr == nullptr) {
        targets = &missing;
        count = 1;
    } else if (!collect_targets(lr, &targets, &count, &capacity)) {
        ld->ld_errno = LDAP_NO_MEMORY;
        result = -1;
        count = 0;
    }
    // Each connection to write on outlives the requests that held it.
    for (size_t i = 0; i < count; i++)
        if (targets[i].conn != nullptr)
            use_connection(ld, targets[i].conn);
    if (lr != nullptr)
        free_request(ld, lr);
    for (size_t i = 0; i < count; i++) {
        if (targets[i].conn != nullptr)
            free_connection(ld, targets[i].conn, 0, 1);
        if (targets[i].id != msgid && !append_abandoned(ld, targets[i].id))
            result = -1;
    }
    if (!append_abandoned(ld, msgid))
        result = -1;
    if (result == -1)
        ld->ld_errno = LDAP_NO_MEMORY;
    else
        drop_abandoned_partial_messages(ld);

    for (size_t i = 0; i < count; i++) {
        LDAPConn *conn = targets[i].conn;
        Sockbuf *sb = nullptr;
        if (conn != nullptr)
            sb = conn->lconn_status == LDAP_CONNST_CONNECTED ? conn->lconn_sb : nullptr;
        else if (ld->ld_defconn != nullptr && ld->ld_defconn->lconn_status == LDAP_CONNST_CONNECTED)
            sb = ld->ld_defconn->lconn_sb;
        if (send_abandon(ld, sb, targets[i].id, serverctrls) != 0)
            result = -1;
        if (conn != nullptr)
            free_connection(ld, conn, 0, 1);
    }
    if (targets != &missing)
        std::free(targets);
    if (result == 0)
        ld->ld_errno = LDAP_SUCCESS;
    LDAP_TRACE(LDAP_TRC_GENERAL, "do_abandon: done, return(%d), msgid %d\n", result, msgid);
    return result;
}

int ldap_abandon_direct(LDAP *ld, int msgid)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_abandon_direct %d\n", msgid);
    return do_abandon(ld, msgid, msgid, nullptr, nullptr);
}

int ldap_abandon(LDAP *ld, int msgid)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_abandon %d\n", msgid);
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_abandon_direct(ld, msgid);
}

int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_abandon_ext %d\n", msgid);
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    do_abandon(ld, msgid, msgid, serverctrls, clientctrls);
    return ld->ld_errno;
}
