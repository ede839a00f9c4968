// Result collection: reading messages from the session's connections,
// matching them to outstanding requests, collecting the result of a request
// tree, queueing what nobody has asked for yet, and handing messages to the
// caller through ldap_result.
//
// The response queue holds one element per message id; the messages of one
// response hang off its first message in arrival order, with the last one
// remembered there, so a search result of any size is assembled in linear
// time.
#include "internal.h"

#include "libdebug/trace.h"
#include "liblber/io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

// The translation settings a received message is read with: constants
// rather than the session's own fields, so that a message may outlive its
// session.
int utf8_settings[2] = {0, 1};
int version_settings[4] = {0, 1, 2, 3};

// From this length on a message is moved within its buffer rather than
// copied out of it.
constexpr size_t large_message_length = 64 * 1024;

void attach_reading_settings(LDAP *ld, BerElement *ber)
{
    ber->ber_utf8 = &utf8_settings[ld->ld_utf8 ? 1 : 0];
    int version = ld->ld_version < 0 ? 0 : ld->ld_version > 3 ? 3 : ld->ld_version;
    ber->ber_version = &version_settings[version];
}

bool is_search_message(int type)
{
    return type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_RESULT || type == LDAP_RES_SEARCH_REFERENCE;
}

LDAPMessage *chain_last(LDAPMessage *head)
{
    return head->lm_chain_tail != nullptr ? head->lm_chain_tail : head;
}

void append_to_chain(LDAPMessage *head, LDAPMessage *lm)
{
    chain_last(head)->lm_chain = lm;
    head->lm_chain_tail = lm;
}

// Searches the queue as ldap_result does. Returns the type taken, or 0.
int take_from_queue(LDAP *ld, int msgid, int all, LDAPMessage **result)
{
    *result = nullptr;
    LDAPMessage *prev = nullptr;
    LDAPMessage *lm = ld->ld_responses;
    while (lm != nullptr) {
        LDAPMessage *next = lm->lm_next;
        if (ldap_abandoned(ld, lm->lm_msgid)) {
            if (prev != nullptr)
                prev->lm_next = next;
            else
                ld->ld_responses = next;
            ldap_mark_abandoned(ld, lm->lm_msgid);
            lm->lm_next = nullptr;
            ldap_msgfree(lm);
            lm = next;
            continue;
        }
        if (msgid == LDAP_RES_ANY || lm->lm_msgid == msgid) {
            bool take = all == 0 || !is_search_message(lm->lm_msgtype) ||
                        chain_last(lm)->lm_msgtype == LDAP_RES_SEARCH_RESULT;
            if (!take)
                return 0;
            if (all == 0 && lm->lm_chain != nullptr) {
                // The rest of the chain stays queued in its place.
                LDAPMessage *rest = lm->lm_chain;
                rest->lm_next = next;
                rest->lm_chain_tail = lm->lm_chain_tail == rest ? nullptr : lm->lm_chain_tail;
                if (prev != nullptr)
                    prev->lm_next = rest;
                else
                    ld->ld_responses = rest;
                lm->lm_chain = nullptr;
                lm->lm_chain_tail = nullptr;
            } else if (prev != nullptr) {
                prev->lm_next = next;
            } else {
                ld->ld_responses = next;
            }
            lm->lm_next = nullptr;
            *result = lm;
            ld->ld_errno = LDAP_SUCCESS;
            // A whole search chain reports its result, as when it is handed
            // over on arrival.
            return all != 0 ? chain_last(lm)->lm_msgtype : lm->lm_msgtype;
        }
        prev = lm;
        lm = next;
    }
    return 0;
}

const char *text_or(const char *text, const char *none)
{
    return text != nullptr ? text : none;
}

// The result code rules for a request given the decoded code and whether
// the referral carried a valid URL.
void set_result_code(LDAP *ld, LDAPRequest *lr, int lderr, int hadref)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "Setting res_errno: hadref: %d, res_error: <%s>, lderr: %d, ld_errno: %d\n", hadref,
               text_or(lr->lr_res_error, "NULL"), lderr, ld->ld_errno);
    if (lr->lr_res_errno != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "res_errno was already set\n");
    } else if (!hadref || lr->lr_res_error == nullptr || std::strstr(lr->lr_res_error, "Referral:\n") == nullptr) {
        // Nothing was left unfollowed: whatever text the referral answer
        // itself carried, the chased results decide.
        lr->lr_res_errno = lderr == LDAP_PARTIAL_RESULTS || lderr == LDAP_REFERRAL ? LDAP_SUCCESS : lderr;
        LDAP_TRACE(LDAP_TRC_GENERAL, "Setting res_errno from clause 1\n");
    } else if (ld->ld_errno != LDAP_SUCCESS) {
        lr->lr_res_errno = ld->ld_errno;
        LDAP_TRACE(LDAP_TRC_GENERAL, "Setting res_errno from clause 2\n");
    } else if (lderr == LDAP_REFERRAL) {
        lr->lr_res_errno = LDAP_REFERRAL;
        LDAP_TRACE(LDAP_TRC_GENERAL, "Setting res_errno from clause 3\n");
    } else {
        lr->lr_res_errno = LDAP_PARTIAL_RESULTS;
        LDAP_TRACE(LDAP_TRC_GENERAL, "Setting res_errno from clause 4\n");
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "new result:  res_errno: %d, res_error: <%s>, res_matched: <%s>\n",
               lr->lr_res_errno, text_or(lr->lr_res_error, ""), text_or(lr->lr_res_matched, ""));
}

// Reads "{iaa" (code, matched DN, error text) from a copy of ber.
bool decode_result(BerElement *ber, int *code, char **matched, char **error)
{
    std::unique_ptr<BerElement, void (*)(BerElement *)> copy(ber_dup(ber), [](BerElement *b) { ber_free(b, 0); });
    if (copy == nullptr)
        return false;
    int value = 0;
    char *m = nullptr;
    char *e = nullptr;
    if (ber_scanf(copy.get(), "{iaa", &value, &m, &e) == LBER_DEFAULT) {
        std::free(m);
        std::free(e);
        return false;
    }
    *code = static_cast<int>(value);
    std::free(*matched);
    std::free(*error);
    *matched = m;
    *error = e;
    return true;
}

// Keeps, on the top-level request lr, the controls element that follows the
// protocol operation of its result message ber (positioned after the
// message id): false only when memory ran out.
bool keep_result_controls(BerElement *ber, LDAPRequest *lr)
{
    constexpr unsigned char controls_tag = 0xa0;
    std::unique_ptr<BerElement, void (*)(BerElement *)> copy(ber_dup(ber), [](BerElement *b) { ber_free(b, 0); });
    if (copy == nullptr)
        return false;
    if (ber_skip_element(copy.get()) != 0 || copy->ber_ptr >= copy->ber_end ||
        static_cast<unsigned char>(*copy->ber_ptr) != controls_tag)
        return true;
    size_t length = static_cast<size_t>(copy->ber_end - copy->ber_ptr);
    auto *bytes = static_cast<char *>(std::malloc(length));
    if (bytes == nullptr)
        return false;
    std::memcpy(bytes, copy->ber_ptr, length);
    std::free(lr->lr_res_ctrls);
    lr->lr_res_ctrls = bytes;
    lr->lr_res_ctrls_length = length;
    return true;
}

// Reads the referral URLs of a result ("{iaa" then [3] {v}) or of a search
// reference ("{v}") from a copy of ber.
char **decode_referrals(BerElement *ber, bool in_result)
{
    BerElement *copy = ber_dup(ber);
    if (copy == nullptr)
        return nullptr;
    char **refs = nullptr;
    bool ok = true;
    if (in_result) {
        int code = 0;
        char *m = nullptr;
        char *e = nullptr;
        ok = ber_scanf(copy, "{iaa", &code, &m, &e) != LBER_DEFAULT;
        std::free(m);
        std::free(e);
        ber_len_t len;
        ok = ok && ber_peek_tag(copy, &len) == 0xA3;
    }
    if (ok && ber_scanf(copy, "{v}", &refs) == LBER_DEFAULT) {
        // A list that fails part-way keeps what was read before.
        ldap_value_free(refs);
        refs = nullptr;
    }
    ber_free(copy, 0);
    return refs;
}

// Breaks a connection whose stream can no longer be read.
void mark_broken(LDAP *ld, LDAPConn *lc)
{
    if (lc->lconn_ber != nullptr) {
        ber_free(lc->lconn_ber, 1);
        lc->lconn_ber = nullptr;
    }
    ldap_mark_select_clear(ld, lc->lconn_sb);
    // The secure layer goes while its socket is still this connection's.
    ssl_close_direct(ld, lc->lconn_sb);
    ldap_close_socket(lc->lconn_sb);
    std::free(lc->lconn_sb->sb_buf);
    lc->lconn_sb->sb_buf = lc->lconn_sb->sb_ptr = lc->lconn_sb->sb_end = nullptr;
    lc->lconn_status = LDAP_CONNST_BROKEN;
}

// Builds the final result of a request tree: "{it{ess}}" positioned after
// the message id.
BerElement *build_result(LDAP *ld, LDAPRequest *lr)
{
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return nullptr;
    // The server's controls on its result go with the rebuilt one.
    if (ber_printf(ber, "{it{ess}", lr->lr_msgid, static_cast<ber_tag_t>(lr->lr_res_msgtype), lr->lr_res_errno,
                   text_or(lr->lr_res_matched, ""), text_or(lr->lr_res_error, "")) == -1 ||
        (lr->lr_res_ctrls_length > 0 &&
         ber_write(ber, lr->lr_res_ctrls, static_cast<ber_len_t>(lr->lr_res_ctrls_length), 0) == -1) ||
        ber_printf(ber, "}") == -1) {
        ber_free(ber, 1);
        return nullptr;
    }
    ber->ber_end = ber->ber_ptr;
    ber->ber_ptr = ber->ber_buf;
    int id = 0;
    if (ber_scanf(ber, "{i", &id) == LBER_DEFAULT) {
        ber_free(ber, 1);
        return nullptr;
    }
    attach_reading_settings(ld, ber);
    return ber;
}

int read1msg(LDAP *ld, int msgid, int all, Sockbuf *sb, LDAPConn *lc, LDAPMessage **result)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "read1msg\n");
    BerElement *ber = lc->lconn_ber;
    if (ber == nullptr) {
        ber = ber_alloc_t(ld->ld_ber_options);
        if (ber == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        attach_reading_settings(ld, ber);
        lc->lconn_ber = ber;
    }
    quv::ReadEnd end;
    // The rest of a message given up half-read goes first, unkept.
    if (lc->lconn_skip != 0 && !quv::ber_skip_ex(sb, &lc->lconn_skip, &end)) {
        if (end == quv::ReadEnd::would_block) {
            lc->lconn_starved = true;
            return -2;
        }
        ld->ld_errno = LDAP_SERVER_DOWN;
        mark_broken(ld, lc);
        return -1;
    }
    sb->sb_options |= SB_OPT_MAX_INCOMING;
    sb->sb_max_incoming = ldap_max_message_size(ld);
    ber_len_t len;
    ber_tag_t tag = quv::ber_get_next_ex(sb, &len, ber, &end);
    if (end == quv::ReadEnd::would_block) {
        lc->lconn_starved = true;
        return -2;
    }
    lc->lconn_starved = false;
    if (tag != 0x30) {
        ld->ld_errno = tag == LBER_DEFAULT ? LDAP_SERVER_DOWN : LDAP_LOCAL_ERROR;
        mark_broken(ld, lc);
        return -1;
    }
    lc->lconn_ber = nullptr;

    ber_int64_t id;
    if (ber_get_int(ber, &id) == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        ber_free(ber, 1);
        return -1;
    }
    if (ldap_abandoned(ld, static_cast<int>(id))) {
        ber_free(ber, 1);
        return -2;
    }

    // The record used for an unsolicited message (id 0) is not linked
    // anywhere and is released when its processing ends.
    std::unique_ptr<LDAPRequest, void (*)(LDAPRequest *)> unsolicited(nullptr, [](LDAPRequest *r) {
        std::free(r->lr_res_error);
        std::free(r->lr_res_matched);
        std::free(r->lr_unfollowed);
        std::free(r);
    });
    LDAPRequest *lr;
    if (id != 0) {
        lr = find_request_by_msgid(ld, static_cast<int>(id));
        if (lr == nullptr) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "no request for response with msgid %ld (tossing)\n", static_cast<long>(id));
            ber_free(ber, 1);
            return -2;
        }
    } else {
        lr = static_cast<LDAPRequest *>(std::calloc(1, sizeof(LDAPRequest)));
        if (lr == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            LDAP_TRACE(LDAP_TRC_GENERAL, "failed to allocate lr\n");
            ber_free(ber, 1);
            return -1;
        }
        unsolicited.reset(lr);
    }

    ber_len_t oplen;
    tag = ber_peek_tag(ber, &oplen);
    if (tag == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        if (id != 0) {
            while (lr->lr_parent != nullptr)
                lr = lr->lr_parent;
            free_request(ld, lr);
            free_connection(ld, lc, 0, 1);
        }
        ber_free(ber, 1);
        return -1;
    }
    int type = static_cast<int>(tag);
    LDAP_TRACE(LDAP_TRC_GENERAL, "got %s msgid %ld, original id %d\n",
               type == LDAP_RES_SEARCH_REFERENCE ? "searchReference"
               : type == LDAP_RES_SEARCH_ENTRY   ? "searchEntry"
                                                 : "result",
               static_cast<long>(id), lr->lr_origid);
    int reported_id = lr->lr_origid;
    lr->lr_res_msgtype = type;
    int rc = -2;
    bool dropped = false;
    // An unsolicited message answers no request: there is nothing to send
    // again, so a referral it carries goes to the caller unchased.
    bool chasing = id != 0 && (ld->ld_options & LDAP_BITOPT_REFERRALS) != 0;

    if (lr->lr_status & LDAP_REQST_AUTOBIND) {
        // The response to a bind the library sent by itself before the
        // request waiting below it (its parent).
        LDAPRequest *waiting = lr->lr_parent;
        int code = LDAP_SUCCESS;
        if (!decode_result(ber, &code, &lr->lr_res_matched, &lr->lr_res_error)) {
            code = LDAP_DECODING_ERROR;
            ld->ld_errno = LDAP_DECODING_ERROR;
        }
        if (code == LDAP_SUCCESS && waiting != nullptr) {
            if (flush_request(ld, waiting) != 0) {
                // The waiting request and its bind were freed by the failed write.
                ber_free(ber, 1);
                ld->ld_errno = LDAP_SERVER_DOWN;
                return -1;
            }
        } else if (waiting != nullptr) {
            LDAPRequest *top = waiting;
            while (top->lr_parent != nullptr)
                top = top->lr_parent;
            LDAPChased *chased = find_chased_referral(top, waiting->lr_msgid);
            if (chased != nullptr && waiting->lr_parent != nullptr) {
                pin_request_tree(top);
                int sent = chase_next_v3_referral(ld, waiting->lr_parent, top, chased);
                if (unpin_request_tree(ld, top)) {
                    // Abandoned meanwhile: the tree, this bind with it, is gone.
                    ber_free(ber, 1);
                    return -2;
                }
                if (sent > 0) {
                    code = LDAP_SUCCESS;
                    free_request(ld, waiting);
                    lr = nullptr;
                }
            }
        }
        if (code == LDAP_SUCCESS) {
            if (lr != nullptr)
                free_request(ld, lr);
            ber_free(ber, 1);
            free_connection(ld, lc, 0, 1);
            return -2;
        }
    }

    // The completion walk: lr's information goes up its tree; when the
    // whole tree is done its result is reported (rebuilt from the request
    // unless simple) and the tree freed.
    auto complete = [&](bool simple) {
        LDAPRequest *cur = lr;
        if (!(cur->lr_status & LDAP_REQST_CHASINGREFS)) {
            while (cur->lr_parent != nullptr) {
                merge_error_info(ld, cur->lr_parent, cur);
                cur = cur->lr_parent;
                if (--cur->lr_outrefcnt > 0)
                    break;
                cur->lr_status &= ~LDAP_REQST_CHASINGREFS;
            }
        }
        if (cur->lr_outrefcnt <= 0 && (cur->lr_status & LDAP_REQST_RESULTRECEIVED) && cur->lr_parent == nullptr) {
            reported_id = cur->lr_msgid;
            type = cur->lr_res_msgtype;
            if (cur->lr_unfollowed != nullptr && cur->lr_unfollowed[0] != '\0')
                append_referral(ld, &cur->lr_res_error, cur->lr_unfollowed);
            LDAP_TRACE(LDAP_TRC_GENERAL, "request %ld done\n", static_cast<long>(reported_id));
            LDAP_TRACE(LDAP_TRC_GENERAL, "res_errno: %d, res_error: <%s>, res_matched: <%s>\n", cur->lr_res_errno,
                       text_or(cur->lr_res_error, ""), text_or(cur->lr_res_matched, ""));
            if (!simple) {
                if (ber != nullptr)
                    ber_free(ber, 1);
                ber = build_result(ld, cur);
                dropped = false;
                if (ber == nullptr) {
                    ld->ld_errno = LDAP_NO_MEMORY;
                    rc = -1;
                    dropped = true;
                }
            }
            if (id != 0)
                free_request(ld, cur);
        }
    };
    bool finish_late = false;

    int hadref = 0;
    if (type == LDAP_RES_SEARCH_REFERENCE) {
        if (ld->ld_version > 1 && chasing) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "read1msg: V3 searchResultReference has been detected.\n");
            char **refs = decode_referrals(ber, false);
            // Chasing gives the session lock up: the tree is kept from an
            // abandon by another thread meanwhile, which is carried out after.
            LDAPRequest *top = pin_request_tree(lr);
            int sent = chase_v3_referrals(ld, lr, &lr->lr_unfollowed, &hadref, refs, &lr->lr_unfollowed_length);
            ldap_value_free(refs);
            if (unpin_request_tree(ld, top)) {
                ber_free(ber, 1);
                return -2;
            }
            set_result_code(ld, lr, LDAP_SUCCESS, hadref);
            ber_free(ber, 1);
            ber = nullptr;
            if (sent < 0)
                return -1;
            // The chase waited with the locks given up: another thread may
            // have read the request's own result meanwhile and left it for
            // the outstanding chase. When nothing was sent after all, the
            // request is complete now and this thread delivers it.
            if (sent != 0 || !(lr->lr_status & LDAP_REQST_RESULTRECEIVED) || lr->lr_outrefcnt > 0)
                return -2;
            type = lr->lr_res_msgtype = LDAP_RES_SEARCH_RESULT;
            finish_late = true;
        }
    }
    if (finish_late) {
        dropped = true;
        complete(false);
    } else if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE) {
        lr->lr_status |= LDAP_REQST_RESULTRECEIVED;
        // Without memory for them the controls are lost only if the result
        // has to be rebuilt.
        if (lr->lr_parent == nullptr && id != 0 && !keep_result_controls(ber, lr))
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - read1msg: no memory to keep the controls of msgid %d\n",
                       lr->lr_msgid);
        int sent = 0;
        if (ld->ld_version > 1 && (lr->lr_parent != nullptr || chasing)) {
            int lderr = LDAP_SUCCESS;
            if (decode_result(ber, &lderr, &lr->lr_res_matched, &lr->lr_res_error)) {
                LDAPRequest *top = pin_request_tree(lr);
                if (lderr == LDAP_REFERRAL) {
                    LDAP_TRACE(LDAP_TRC_GENERAL, "read1msg: V3 Referral has been detected.\n");
                    char **refs = decode_referrals(ber, true);
                    sent = chase_v3_referrals(ld, lr, &lr->lr_res_error, &hadref, refs);
                    ldap_value_free(refs);
                } else if (lderr != LDAP_SUCCESS && ld->ld_version == LDAP_VERSION2) {
                    sent = chase_referrals(ld, lr, &lr->lr_res_error, &hadref);
                }
                if (unpin_request_tree(ld, top)) {
                    // Abandoned while the referral was chased: the tree is
                    // gone; this result's hold on its connection goes too.
                    ber_free(ber, 1);
                    if (id != 0)
                        free_connection(ld, lc, 0, 1);
                    return -2;
                }
                set_result_code(ld, lr, lderr, hadref);
            }
            LDAP_TRACE(LDAP_TRC_GENERAL, "read1msg:  %d new referrals\n", sent);
        }
        if (sent != 0 || lr->lr_outrefcnt > 0) {
            ber_free(ber, 1);
            if (id != 0)
                free_connection(ld, lc, 0, 1);
            return sent < 0 ? -1 : -2;
        }
        // A result that carries no referral is delivered as received, unless
        // search references could not be followed: their URLs go into the
        // error text of a result built from the request, so that the caller
        // sees the answer is incomplete.
        bool simple = lr->lr_parent == nullptr && !hadref &&
                      (lr->lr_unfollowed == nullptr || lr->lr_unfollowed[0] == '\0');
        if (lr->lr_parent != nullptr) {
            // A child's own result never reaches the caller: its information
            // is merged into its parent below.
            ber_free(ber, 1);
            ber = nullptr;
            dropped = true;
        }
        complete(simple);
        if (id != 0)
            free_connection(ld, lc, 0, 1);
    }
    if (dropped)
        return rc;
    LDAPMessage *msg = ldap_new_message(reported_id, type, ber);
    if (msg == nullptr) {
        ber_free(ber, 1);
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    bool found = false;
    if (msgid == LDAP_RES_ANY || msgid == reported_id) {
        if (all == 0 || !is_search_message(type)) {
            *result = msg;
            ld->ld_errno = LDAP_SUCCESS;
            return type;
        }
        found = type == LDAP_RES_SEARCH_RESULT;
    }
    if (reported_id != msgid) {
        // Kept for another request. Its thread may be the one that holds the
        // reading now and waits on the sockets for it, while this one reads
        // without it (buffered input, or after giving it up to chase): it is
        // woken to look at what has been kept.
        ResultReading *reading = ResultReading::current(ld);
        if (reading == nullptr || reading->given_up())
            ldap_wake_waits(ld);
    }
    LDAPMessage *prev = nullptr;
    LDAPMessage *element = ld->ld_responses;
    while (element != nullptr && element->lm_msgid != reported_id) {
        prev = element;
        element = element->lm_next;
    }
    if (element == nullptr) {
        if (found) {
            *result = msg;
            ld->ld_errno = LDAP_SUCCESS;
            return type;
        }
        msg->lm_next = ld->ld_responses;
        ld->ld_responses = msg;
        return -2;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "adding response id %d type %d:\n", reported_id, type);
    append_to_chain(element, msg);
    if (!found)
        return -2;
    if (prev != nullptr)
        prev->lm_next = element->lm_next;
    else
        ld->ld_responses = element->lm_next;
    element->lm_next = nullptr;
    *result = element;
    ld->ld_errno = LDAP_SUCCESS;
    return LDAP_RES_SEARCH_RESULT;
}

// True when lr or a request sent on its behalf (a referral being chased)
// waits on a connection that broke: the tree can never complete.
bool tree_has_broken_connection(const LDAPRequest *lr)
{
    // A request that has its result gave its connection reference back: its
    // connection may be gone.
    if (!(lr->lr_status & LDAP_REQST_RESULTRECEIVED) && lr->lr_conn != nullptr &&
        lr->lr_conn->lconn_status != LDAP_CONNST_CONNECTED)
        return true;
    for (const LDAPRequest *child = lr->lr_child; child != nullptr; child = child->lr_next)
        if (tree_has_broken_connection(child))
            return true;
    return false;
}

// True when the request named by msgid can no longer receive anything: it
// exists and it, or one of the requests sent for it, waits on a broken
// connection.
bool request_unanswerable(LDAP *ld, int msgid)
{
    if (msgid == LDAP_RES_ANY) {
        for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
            if (lc->lconn_status == LDAP_CONNST_CONNECTED)
                return false;
        return ld->ld_conns != nullptr;
    }
    LDAPRequest *lr = find_request_by_msgid(ld, msgid);
    return lr != nullptr && tree_has_broken_connection(lr);
}

// True when the wait is for a request that was abandoned (by another
// thread, or before the wait began): nothing of it can come any more, and
// the wait ends with LDAP_USER_CANCELLED.
bool wait_cancelled(LDAP *ld, int msgid)
{
    if (msgid == LDAP_RES_ANY || !ldap_abandoned(ld, msgid) || find_request_by_msgid(ld, msgid) != nullptr)
        return false;
    LDAP_TRACE(LDAP_TRC_GENERAL, "wait4msg: msgid %d was abandoned\n", msgid);
    ld->ld_errno = LDAP_USER_CANCELLED;
    return true;
}

// A connection whose next bytes may already be in the process: in the read-
// ahead buffer, or, for a secure connection, inside the toolkit where waiting
// on the socket cannot see them (unless its last read came back short, which
// leaves nothing there). Such a connection is read until it would block (it
// is then starved) before the engine waits on sockets.
LDAPConn *connection_with_buffered_input(LDAP *ld)
{
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
        if (lc->lconn_status == LDAP_CONNST_CONNECTED && !lc->lconn_starved && !lc->lconn_binding &&
            (quv::sockbuf_has_buffered(lc->lconn_sb) ||
             (lc->lconn_sb->sb_ssl != nullptr && !lc->lconn_sb->sb_ssl_drained)))
            return lc;
    return nullptr;
}

struct timeval remaining_time(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left < 0)
        left = 0;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
    return tv;
}

// Reads the connection the calling thread binds (ConnectionBinding) without
// the result mutex, which this thread may hold already: the bind runs inside
// the reading of a response when a referral is chased. The wait for its
// bytes looks at that socket alone and gives the session lock up meanwhile.
int read_direct(LDAP *ld, LDAPConn *lc, int msgid, int all, struct timeval *timeout, Clock::time_point deadline,
                LDAPMessage **result)
{
    if (lc->lconn_status != LDAP_CONNST_CONNECTED) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        return -1;
    }
    int rc = read1msg(ld, msgid, all, lc->lconn_sb, lc, result);
    if (rc != -2 || !lc->lconn_starved || lc->lconn_status != LDAP_CONNST_CONNECTED)
        return rc;
    struct pollfd pfd = {lc->lconn_sb->sb_sd, POLLIN, 0};
    int ms = -1;
    if (timeout != nullptr) {
        struct timeval tv = remaining_time(deadline);
        long long left = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
        ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int n;
    int error;
    {
        // A chase binding this connection inside the reading of a response
        // gives the result mutex up too: the other threads' waits go on.
        UnlockedWait unlocked(ld);
        n = poll(&pfd, 1, ms);
        error = errno;
        if (!unlocked.retake()) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
            return -1;
        }
    }
    if (n == 0) {
        ld->ld_errno = LDAP_TIMEOUT;
        return 0;
    }
    if (n < 0 && error != EINTR) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        return -1;
    }
    // The connection is held by the bind request being waited for, so it is
    // still there; it may have broken meanwhile, which the next read reports.
    lc->lconn_starved = false;
    return -2;
}

int wait4msg(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result)
{
    if (timeout == nullptr)
        LDAP_TRACE(LDAP_TRC_GENERAL, "wait4msg (infinite timeout)\n");
    else
        LDAP_TRACE(LDAP_TRC_GENERAL, "wait4msg (timeout %ld sec, %ld usec)\n", static_cast<long>(timeout->tv_sec),
                   static_cast<long>(timeout->tv_usec));
    Clock::time_point deadline{};
    if (timeout != nullptr)
        deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec < 0 ? 0 : timeout->tv_sec) +
                   std::chrono::microseconds(timeout->tv_usec < 0 ? 0 : timeout->tv_usec);

    for (;;) {
        int rc = -2;
        if (wait_cancelled(ld, msgid))
            return -1;
        if (quv::trace_class_enabled(LDAP_TRC_GENERAL)) {
            dump_connection(ld, ld->ld_conns, 1);
            dump_requests_and_responses(ld);
        }
        if (LDAPConn *bound = ConnectionBinding::current(ld)) {
            rc = read_direct(ld, bound, msgid, all, timeout, deadline, result);
            if (rc == 0)
                return 0;
        } else if (LDAPConn *lc = connection_with_buffered_input(ld)) {
            rc = read1msg(ld, msgid, all, lc->lconn_sb, lc, result);
        } else {
            int depth = session_release(ld);
            if (ldap_mutex_lock(ld->ld_resultmutex) != 0) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld_resultmutex\n");
                if (!session_retake(ld, depth)) {
                    LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
                    return -1;
                }
                ld->ld_errno = LDAP_LOCAL_ERROR;
                return -1;
            }
            if (!session_retake(ld, depth)) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
                ldap_mutex_unlock(ld->ld_resultmutex);
                return -1;
            }
            // A thread that gave the reading up in the middle of a message
            // (to chase a referral) finishes that message without the mutex,
            // and wakes the waits when it has: what it delivers after the
            // looks below ends the wait on the sockets further down.
            const uint64_t woken = ldap_wake_count(ld);
            if (wait_cancelled(ld, msgid)) {
                ldap_mutex_unlock(ld->ld_resultmutex);
                return -1;
            }
            // Another thread may have queued the message meanwhile.
            int type = take_from_queue(ld, msgid, all, result);
            if (type > 0) {
                ld->ld_errno = LDAP_SUCCESS;
                ldap_mutex_unlock(ld->ld_resultmutex);
                return type;
            }
            if (request_unanswerable(ld, msgid)) {
                ldap_mutex_unlock(ld->ld_resultmutex);
                ld->ld_errno = LDAP_SERVER_DOWN;
                return -1;
            }
            if (LDAPConn *lc = connection_with_buffered_input(ld)) {
                // Bytes arrived while this thread waited for the mutex.
                ResultReading reading(ld);
                rc = read1msg(ld, msgid, all, lc->lconn_sb, lc, result);
                if (!reading.given_up())
                    ldap_mutex_unlock(ld->ld_resultmutex);
                else
                    ldap_wake_waits(ld);
            } else {
                struct timeval left;
                if (timeout != nullptr)
                    left = remaining_time(deadline);
                depth = session_release(ld);
                int n = do_ldap_select(ld, timeout != nullptr ? &left : nullptr, nullptr, 0, depth, &woken);
                if (n == -99) {
                    ldap_mutex_unlock(ld->ld_resultmutex);
                    return -1;
                }
                int error = n < 0 ? errno : 0;
                if (n < 0)
                    LDAP_TRACE(LDAP_TRC_GENERAL, "do_ldap_select returned -1: errno %d\n", error);
                for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) {
                    if (lc->lconn_status == LDAP_CONNST_CONNECTED && ldap_is_exception_ready(ld, lc->lconn_sb)) {
                        ldap_mutex_unlock(ld->ld_resultmutex);
                        ld->ld_errno = LDAP_SERVER_DOWN;
                        return -1;
                    }
                }
                if (n == 0) {
                    ld->ld_errno = LDAP_TIMEOUT;
                    ldap_mutex_unlock(ld->ld_resultmutex);
                    return 0;
                }
                if (n < 0 && error != EINTR) {
                    ld->ld_errno = LDAP_SERVER_DOWN;
                    ldap_mutex_unlock(ld->ld_resultmutex);
                    return -1;
                }
                // A read that chased a referral may have given the mutex
                // up while it waited: the scan ends there.
                ResultReading reading(ld);
                if (n > 0) {
                    // Each readable connection is read once; the scan starts
                    // again after every read, since reading may free or add
                    // connections.
                    for (bool again = true; again && rc == -2 && !reading.given_up();) {
                        again = false;
                        for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) {
                            if (lc->lconn_status != LDAP_CONNST_CONNECTED || lc->lconn_binding ||
                                !ldap_is_read_ready(ld, lc->lconn_sb))
                                continue;
                            lc->lconn_starved = false;
                            ldap_mark_select_clear_ready(ld, lc->lconn_sb);
                            rc = read1msg(ld, msgid, all, lc->lconn_sb, lc, result);
                            again = true;
                            break;
                        }
                    }
                }
                if (reading.given_up()) {
                    ldap_wake_waits(ld);
                } else if (ldap_mutex_unlock(ld->ld_resultmutex) != 0) {
                    LDAP_TRACE(LDAP_TRC_GENERAL, "Could not unlock ld_resultmutex\n");
                    ld->ld_errno = LDAP_LOCAL_ERROR;
                    return -1;
                }
            }
        }
        if (rc == -2 && timeout != nullptr) {
            if (Clock::now() >= deadline) {
                ld->ld_errno = LDAP_TIMEOUT;
                return 0;
            }
            LDAP_TRACE(LDAP_TRC_GENERAL, "wait4msg:  %ld secs to go\n",
                       static_cast<long>(remaining_time(deadline).tv_sec));
        }
        if (rc != -2)
            return rc;
    }
}

} // namespace

LDAPMessage *ldap_new_message(int msgid, int msgtype, BerElement *ber)
{
    auto length = static_cast<size_t>(ber->ber_end - ber->ber_buf);
    auto start = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    if (start > length || length > SIZE_MAX - sizeof(LDAPMessage) - 1)
        return nullptr;
    size_t size = sizeof(LDAPMessage) + length + 1;
    LDAPMessage *lm;
    if (length >= large_message_length && !ber_is_fixed(ber)) {
        // A large message moves within its own buffer, grown in place where
        // the allocator can, rather than being held twice for a moment.
        void *block = std::realloc(ber->ber_buf, size);
        if (block == nullptr)
            return nullptr;
        ber->ber_buf = ber->ber_ptr = ber->ber_end = nullptr;
        ber->ber_nullc = nullptr;
        lm = static_cast<LDAPMessage *>(block);
        std::memmove(ldap_message_bytes(lm), block, length);
    } else {
        lm = static_cast<LDAPMessage *>(std::malloc(size));
        if (lm == nullptr)
            return nullptr;
        std::memcpy(ldap_message_bytes(lm), ber->ber_buf, length);
    }
    ldap_message_bytes(lm)[length] = '\0';
    lm->lm_msgid = msgid;
    lm->lm_msgtype = msgtype;
    lm->lm_chain = lm->lm_next = lm->lm_chain_tail = nullptr;
    lm->lm_length = length;
    lm->lm_start = static_cast<uint32_t>(start);
    lm->lm_ber_options = ber->ber_options;
    lm->lm_utf8 = static_cast<signed char>(ber->ber_utf8 == nullptr ? -1 : *ber->ber_utf8 ? 1 : 0);
    int version = ber->ber_version == nullptr ? -1 : *ber->ber_version;
    lm->lm_version = static_cast<signed char>(version < 0 ? -1 : version > 3 ? 3 : version);
    ber_free(ber, 1);
    return lm;
}

void ldap_message_reader(const LDAPMessage *lm, BerElement *reader)
{
    char *bytes = ldap_message_bytes(lm);
    std::memset(reader, 0, sizeof(*reader));
    reader->ber_buf = bytes;
    reader->ber_ptr = bytes + lm->lm_start;
    reader->ber_end = bytes + lm->lm_length;
    reader->ber_tag = 0x30; // the SEQUENCE the bytes were the contents of
    reader->ber_len = lm->lm_length;
    reader->ber_options = lm->lm_ber_options;
    reader->ber_utf8 = lm->lm_utf8 < 0 ? nullptr : &utf8_settings[lm->lm_utf8];
    reader->ber_version = lm->lm_version < 0 ? nullptr : &version_settings[lm->lm_version];
}

void drop_abandoned_partial_messages(LDAP *ld)
{
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) {
        ber_int_t id = 0;
        if (lc->lconn_ber == nullptr || !quv::ber_pdu_in_progress_message_id(lc->lconn_ber, &id) ||
            !ldap_abandoned(ld, static_cast<int>(id)))
            continue;
        lc->lconn_skip += quv::ber_drop_pdu_in_progress(lc->lconn_ber);
        ber_free(lc->lconn_ber, 1);
        lc->lconn_ber = nullptr;
    }
}

bool ldap_abandoned(LDAP *ld, int msgid)
{
    return ld->ld_abandoned_count != 0 &&
           std::binary_search(ld->ld_abandoned, ld->ld_abandoned + ld->ld_abandoned_count, msgid);
}

int ldap_mark_abandoned(LDAP *ld, int msgid)
{
    int *end = ld->ld_abandoned + ld->ld_abandoned_count;
    int *at = ld->ld_abandoned_count == 0 ? end : std::lower_bound(ld->ld_abandoned, end, msgid);
    if (at == end || *at != msgid)
        return -1;
    std::memmove(at, at + 1, static_cast<size_t>(end - at - 1) * sizeof(int));
    ld->ld_abandoned_count--;
    return 0;
}

void merge_error_info(LDAP *ld, LDAPRequest *parent, LDAPRequest *lr)
{
    bool tracing = quv::trace_class_enabled(LDAP_TRC_GENERAL);
    if (tracing) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "merge_error_info: parent info  - id=%d, errno=%d, error info=%s\n",
                   parent->lr_msgid, parent->lr_res_errno, text_or(parent->lr_res_error, "<NULL>"));
        LDAP_TRACE(LDAP_TRC_GENERAL, "unfollowed V3 search references=%s\n", text_or(parent->lr_unfollowed, "<NULL>"));
        LDAP_TRACE(LDAP_TRC_GENERAL, "merge_error_info: request info - id=%d, errno=%d, error info=%s\n",
                   lr->lr_msgid, lr->lr_res_errno, text_or(lr->lr_res_error, "<NULL>"));
    }
    if (lr->lr_res_errno == LDAP_PARTIAL_RESULTS) {
        parent->lr_res_errno = LDAP_PARTIAL_RESULTS;
    } else if (lr->lr_res_errno != LDAP_SUCCESS &&
               (parent->lr_res_errno == LDAP_REFERRAL || parent->lr_res_errno == LDAP_SUCCESS)) {
        parent->lr_res_errno = lr->lr_res_errno;
        std::free(parent->lr_res_error);
        parent->lr_res_error = lr->lr_res_error;
        lr->lr_res_error = nullptr;
        if ((lr->lr_res_errno & 0xF0) == 0x20) {
            std::free(parent->lr_res_matched);
            parent->lr_res_matched = lr->lr_res_matched;
            lr->lr_res_matched = nullptr;
        }
    }
    if (lr->lr_res_error != nullptr && lr->lr_res_error[0] != '\0')
        append_referral(ld, &parent->lr_res_error, lr->lr_res_error);
    if (lr->lr_unfollowed != nullptr && lr->lr_unfollowed[0] != '\0')
        append_referral(ld, &parent->lr_unfollowed, lr->lr_unfollowed, &parent->lr_unfollowed_length);
    if (tracing) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "merged parent (id %d) error info:  ", parent->lr_msgid);
        LDAP_TRACE(LDAP_TRC_GENERAL, "result errno %d, error <%s>, matched <%s>\n", parent->lr_res_errno,
                   text_or(parent->lr_res_error, "<NULL>"), text_or(parent->lr_res_matched, "<NULL>"));
    }
}

int ldap_result_direct(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_result\n");
    if (result == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    int type = take_from_queue(ld, msgid, all, result);
    if (type > 0)
        return type;
    return wait4msg(ld, msgid, all, timeout, result);
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_result_direct(ld, msgid, all, timeout, result);
}

namespace {
std::atomic<uint64_t> message_generation{0};
} // namespace

uint64_t ldap_message_generation()
{
    return message_generation.load(std::memory_order_acquire);
}

int ldap_msgfree(LDAPMessage *lm)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_msgfree\n");
    int type = 0;
    if (lm != nullptr)
        message_generation.fetch_add(1, std::memory_order_acq_rel);
    while (lm != nullptr) {
        LDAPMessage *next = lm->lm_chain;
        type = lm->lm_msgtype;
        std::free(lm);
        lm = next;
    }
    return type;
}

int ldap_msgtype(LDAPMessage *lm)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_msgtype\n");
    return lm != nullptr ? lm->lm_msgtype : 0;
}

int ldap_msgid(LDAPMessage *lm)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_msgid\n");
    return lm != nullptr ? lm->lm_msgid : 0;
}

int ldap_msgdelete_direct(LDAP *ld, int msgid)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_msgdelete\n");
    LDAPMessage *prev = nullptr;
    LDAPMessage *lm = ld->ld_responses;
    while (lm != nullptr && lm->lm_msgid != msgid) {
        prev = lm;
        lm = lm->lm_next;
    }
    if (lm == nullptr)
        return -1;
    if (prev != nullptr)
        prev->lm_next = lm->lm_next;
    else
        ld->ld_responses = lm->lm_next;
    lm->lm_next = nullptr;
    int last = ldap_msgfree(lm);
    return last == LDAP_RES_SEARCH_ENTRY || last == LDAP_RES_SEARCH_REFERENCE ? -1 : 0;
}

int ldap_msgdelete(LDAP *ld, int msgid)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    return ldap_msgdelete_direct(ld, msgid);
}
