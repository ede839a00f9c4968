// Referral chasing. When a server answers with a referral (an LDAPv3 result
// with code 10 and URLs, a search reference, or an LDAPv2 error text with
// "Referral:" lines), the request that was referred is re-encoded for the
// server each URL names and sent there as a child request. Each referral is
// remembered on the top-level request with its URLs, so that when the
// server of one URL cannot be reached or refuses the automatic bind, the
// next URL of the same referral is tried. URLs that cannot be followed are
// collected as text ("Referral:" and the URLs, one a line), which ends up in
// the final result's error text.
//
// Message controls of a re-encoded request follow its operation element,
// where LDAPv3 puts them; a referred search keeps its controls except the
// paged-results control, whose cookie means nothing to another server.
#include "internal.h"

#include "libdebug/trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <malloc.h>
#include <strings.h>

struct LDAPChasedEntry {
    LDAPChasedEntry *next;
    LDAPURLDesc *ludp;
    int state;
};

struct LDAPChased {
    LDAPChased *next;
    LDAPChasedEntry *entries;
    int msgid;
    char *text;
};

namespace {

constexpr const char referral_header[] = "Referral:\n";
constexpr size_t referral_header_length = sizeof(referral_header) - 1;

} // namespace

namespace {

const char *scope_name(int scope)
{
    switch (scope) {
    case -1:
        return "NONE";
    case LDAP_SCOPE_BASE:
        return "BASE";
    case LDAP_SCOPE_ONELEVEL:
        return "ONE";
    case LDAP_SCOPE_SUBTREE:
        return "SUB";
    default:
        return "invalid scope";
    }
}

using BerOwner = std::unique_ptr<BerElement, void (*)(BerElement *)>;

void free_with_buffer(BerElement *ber)
{
    ber_free(ber, 1);
}

void free_copy(BerElement *ber)
{
    ber_free(ber, 0);
}

// Enters the constructed or primitive element at the position of ber: on
// success *contents is the start of its contents and *end their end, both
// inside the data.
bool enter_element(BerElement *ber, ber_tag_t *tag, char **end)
{
    ber_len_t len;
    *tag = ber_skip_tag(ber, &len);
    if (*tag == LBER_DEFAULT || len > static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr))
        return false;
    *end = ber->ber_ptr + len;
    return true;
}

// The span of the next whole element.
bool element_span(BerElement *ber, char **start, char **end)
{
    *start = ber->ber_ptr;
    if (ber_scanf(ber, "x") == LBER_DEFAULT || ber->ber_ptr > ber->ber_end)
        return false;
    *end = ber->ber_ptr;
    return true;
}

bool copy_bytes(BerElement *ber, const char *from, const char *to)
{
    if (to <= from)
        return true;
    return ber_write(ber, from, static_cast<ber_len_t>(to - from), 0) == to - from;
}

// Writes the controls of a referred search without the paged-results
// control. controls points at the message's controls element (or its end).
bool put_search_controls(BerElement *out, BerElement *in, char *controls, char *message_end)
{
    if (controls >= message_end)
        return true;
    BerOwner reader(ber_dup(in), free_copy);
    if (reader == nullptr)
        return false;
    reader->ber_ptr = controls;
    reader->ber_end = message_end;
    LDAPControl **list = nullptr;
    if (get_ctrls_from_ber(reader.get(), &list) != LDAP_SUCCESS)
        return false;
    if (list == nullptr)
        return true;
    size_t kept = 0;
    for (size_t i = 0; list[i] != nullptr; i++) {
        if (list[i]->ldctl_oid != nullptr && std::strcmp(list[i]->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS) == 0)
            ldap_control_free(list[i]);
        else
            list[kept++] = list[i];
    }
    list[kept] = nullptr;
    bool ok = put_ctrls_into_ber(out, list) == LDAP_SUCCESS;
    ldap_controls_free(list);
    return ok;
}

// A one-server list for the URL, or null with ld_errno set.
LDAPServer *server_for_url(LDAP *ld, const LDAPURLDesc *ludp)
{
    auto *server = static_cast<LDAPServer *>(std::calloc(1, sizeof(LDAPServer)));
    if (server == nullptr || (server->lsrv_host = strdup(ludp->lud_host)) == nullptr) {
        std::free(server);
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    if (ludp->lud_port > 0)
        server->lsrv_port = ludp->lud_port;
    else
        server->lsrv_port = ld->sslInUse ? LDAPS_PORT : ld->ld_defport;
    return server;
}

} // namespace

BerElement *re_encode_request(LDAP *ld, BerElement *origber, int msgid, LDAPURLDesc *ludp)
{
    LDAP_TRACE(LDAP_TRC_REFERRAL, "re_encode_request: new msgid %d, new dn <%s>, new scope <%s>, new filter <%s>\n",
               msgid, ludp->lud_dn != nullptr ? ludp->lud_dn : "NONE", scope_name(ludp->lud_scope),
               ludp->lud_filter != nullptr ? ludp->lud_filter : "NONE");
    BerOwner in(ber_dup(origber), free_copy);
    if (in == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    BerElement *ber = in.get();

    // Read: the message, its id, the operation and its DN.
    ber_tag_t tag;
    char *message_end = nullptr;
    char *operation_end = nullptr;
    ber_int64_t old_id = 0;
    char *dn = nullptr;
    int version = 0;
    ber_tag_t operation = LBER_DEFAULT;
    bool ok = enter_element(ber, &tag, &message_end) && tag == 0x30;
    if (ok) {
        ber->ber_end = message_end;
        ok = ber_get_int(ber, &old_id) != LBER_DEFAULT;
    }
    if (ok) {
        ber_len_t len;
        operation = ber_peek_tag(ber, &len);
        if (operation == LDAP_REQ_DELETE) {
            // The DN is the whole operation element.
            ok = ber_get_stringa_raw(ber, &dn) != LBER_DEFAULT;
            operation_end = ber->ber_ptr;
        } else {
            ok = operation != LBER_DEFAULT && enter_element(ber, &tag, &operation_end);
            if (ok) {
                ber->ber_end = operation_end;
                if (operation == LDAP_REQ_BIND)
                    ok = ber_scanf_w(ber, "i", &version) != LBER_DEFAULT;
                ok = ok && ber_get_stringa_raw(ber, &dn) != LBER_DEFAULT;
            }
        }
    }
    std::unique_ptr<char, decltype(&std::free)> dn_owner(dn, &std::free);
    if (!ok) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    }

    // Write the new request.
    BerOwner out(alloc_ber_with_options(ld), free_with_buffer);
    if (out == nullptr)
        return nullptr;
    BerElement *next = out.get();
    auto put_dn = [&](void) {
        if (ludp->lud_dn != nullptr)
            return ber_printf(next, "s", ludp->lud_dn) != -1;
        return ber_printf_w(next, "s", dn) != -1;
    };
    ok = ber_printf_w(next, "{it", msgid, static_cast<ber_tag_t>(operation)) != -1;
    if (operation == LDAP_REQ_DELETE) {
        ok = ok && put_dn();
        // The controls of the message follow the operation unchanged.
        ok = ok && copy_bytes(next, operation_end, message_end) && ber_printf_w(next, "}") != -1;
    } else if (operation == LDAP_REQ_SEARCH) {
        int scope = 0;
        int deref = 0;
        int sizelimit = 0;
        int timelimit = 0;
        int typesonly = 0;
        char *filter_start = nullptr;
        char *filter_end = nullptr;
        if (ber_scanf_w(ber, "eeiib", &scope, &deref, &sizelimit, &timelimit, &typesonly) == LBER_DEFAULT ||
            !element_span(ber, &filter_start, &filter_end)) {
            ld->ld_errno = LDAP_DECODING_ERROR;
            return nullptr;
        }
        if (ludp->lud_scope != -1)
            scope = ludp->lud_scope;
        ok = ok && ber_printf_w(next, "{") != -1 && put_dn() &&
             ber_printf_w(next, "eeiib", scope, deref, sizelimit, timelimit, typesonly) != -1;
        if (ok && ludp->lud_filter != nullptr) {
            // A URL's filter that cannot be encoded (bad, or nested too
            // deep) is a filter error, as in a search of the caller's own.
            if (put_filter(next, ludp->lud_filter, 0) != 0) {
                ld->ld_errno = LDAP_FILTER_ERROR;
                return nullptr;
            }
        } else if (ok)
            ok = copy_bytes(next, filter_start, filter_end);
        // The attribute list, then the message's controls.
        ok = ok && copy_bytes(next, filter_end, operation_end) && ber_printf_w(next, "}") != -1 &&
             put_search_controls(next, ber, operation_end, message_end) && ber_printf_w(next, "}") != -1;
    } else {
        ok = ok && ber_printf_w(next, "{") != -1;
        if (ok && operation == LDAP_REQ_BIND)
            ok = ber_printf_w(next, "i", version) != -1;
        ok = ok && put_dn() && copy_bytes(next, ber->ber_ptr, operation_end) && ber_printf_w(next, "}") != -1 &&
             copy_bytes(next, operation_end, message_end) && ber_printf_w(next, "}") != -1;
    }
    if (!ok) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return nullptr;
    }
    // A bind request carries a password, an extended request may carry one
    // (a password change): they are never dumped.
    if (quv::trace_class_enabled(LDAP_TRC_DUMP) && operation != LDAP_REQ_BIND && operation != LDAP_REQ_EXTENDED) {
        LDAP_TRACE(LDAP_TRC_DUMP, "re_encode_request new request is:\n");
        ber_dump(next, 0);
    }
    return out.release();
}

int chase_next_v3_referral(LDAP *ld, LDAPRequest *lr, LDAPRequest *origreq, LDAPChased *chased)
{
    LDAP_TRACE(LDAP_TRC_REFERRAL, "chase_next_v3_referral\n");
    int count = 0;
    for (LDAPChasedEntry *entry = chased->entries; entry != nullptr && count == 0; entry = entry->next) {
        if (entry->state != 0)
            continue;
        LDAPURLDesc *ludp = entry->ludp;
        // A URL without a host cannot be followed: it counts as one whose
        // server cannot be reached, and the next URL is tried.
        BerElement *ber = nullptr;
        LDAPServer *server = nullptr;
        int msgid = 0;
        if (ludp->lud_host == nullptr) {
            ld->ld_errno = LDAP_OTHER;
        } else {
            msgid = ++ld->ld_msgid;
            ber = re_encode_request(ld, origreq->lr_ber, msgid, ludp);
            // A URL whose filter cannot be encoded (bad, or nested too deep)
            // cannot be followed either, like one whose server cannot be
            // reached: the next URL is tried, and the answers already
            // received are kept.
            if (ber == nullptr && ld->ld_errno != LDAP_FILTER_ERROR)
                return -1;
            if (ber != nullptr) {
                server = server_for_url(ld, ludp);
                if (server == nullptr) {
                    ber_free(ber, 1);
                    return -1;
                }
            }
        }
        int rc = -1;
        bool linked = false;
        int saved_errno = lr->lr_res_errno;
        if (ber != nullptr) {
            lr->lr_outrefcnt++;
            entry->state = 1;
            int bind = lr->lr_res_msgtype == LDAP_RES_BIND ? LDAP_BIND_NONE : LDAP_BIND_SYNCHRONOUS;
            // The automatic bind of a new connection is read by this thread
            // from that connection alone (see bind_connection): this runs
            // inside the reading of a response, where the result mutex may
            // be held already.
            rc = send_server_request(ld, ber, msgid, lr, server, nullptr, bind, &linked);
        }
        if (rc != -1) {
            chased->msgid = msgid;
            lr->lr_status |= LDAP_REQST_CHASINGREFS;
            count = 1;
        } else {
            // Reported through the trace only: a library inside a host
            // program must not write to its standard error.
            LDAP_TRACE(LDAP_TRC_REFERRAL, "Unable to chase referral URL (%s)\n", ldap_err2string(ld->ld_errno));
            LDAP_TRACE(LDAP_TRC_REFERRAL, "chase_referral: %s\n", ldap_err2string(ld->ld_errno));
            // A failed attempt leaves no child behind; the failure of the
            // whole referral is decided when no URL is left. The count is
            // lowered rather than restored: other threads may have completed
            // children of lr while the attempt gave the session lock up. A
            // child that was linked lowered it when it was freed.
            if (ber != nullptr && !linked)
                lr->lr_outrefcnt--;
            if (saved_errno == LDAP_SUCCESS && lr->lr_res_errno == LDAP_SERVER_DOWN)
                lr->lr_res_errno = saved_errno;
            entry->state = 2;
        }
    }
    if (count == 0)
        LDAP_TRACE(LDAP_TRC_REFERRAL, "Unable to chase any URLs for this referral. First LDAP URL was %s\n",
                   chased->text != nullptr ? chased->text : "(null)");
    return count;
}

int chase_v3_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int *hadrefp, char **refs, size_t *errlenp)
{
    LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals\n");
    ld->ld_errno = LDAP_SUCCESS;
    *hadrefp = 0;
    LDAPRequest *top = lr;
    while (top->lr_parent != nullptr)
        top = top->lr_parent;
    auto *chased = static_cast<LDAPChased *>(std::calloc(1, sizeof(LDAPChased)));
    if (chased == nullptr) {
        LDAP_TRACE(LDAP_TRC_REFERRAL, "memory allocation failed for LDAPChased structure\n");
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    chased->next = top->lr_chased;
    top->lr_chased = chased;

    LDAPChasedEntry **tail = &chased->entries;
    for (size_t i = 0; refs != nullptr && refs[i] != nullptr; i++) {
        LDAP_TRACE(LDAP_TRC_REFERRAL, "parsing referral: %s\n", refs[i]);
        LDAPURLDesc *ludp = nullptr;
        int rc = ldap_url_parse_internal(refs[i], &ludp);
        if (rc != LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_TRC_REFERRAL, "error parsing referral: %d - %s\n", rc, ldap_err2string(rc));
            if (rc == LDAP_URL_ERR_MEM) {
                ld->ld_errno = LDAP_NO_MEMORY;
                return -1;
            }
            continue;
        }
        if (*hadrefp == 0) {
            *hadrefp = 1;
            if (lr->lr_parentcnt >= ld->ld_refhoplimit) {
                LDAP_TRACE(LDAP_TRC_REFERRAL, "more than %d referral hops (dropping)\n", ld->ld_refhoplimit);
                ldap_free_urldesc(ludp);
                ld->ld_errno = LDAP_REFERRAL_LIMIT_EXCEEDED;
                return append_referral(ld, errstrp, refs[i], errlenp);
            }
            if ((chased->text = strdup(refs[i])) == nullptr) {
                ldap_free_urldesc(ludp);
                ld->ld_errno = LDAP_NO_MEMORY;
                return -1;
            }
        }
        auto *entry = static_cast<LDAPChasedEntry *>(std::calloc(1, sizeof(LDAPChasedEntry)));
        if (entry == nullptr) {
            LDAP_TRACE(LDAP_TRC_REFERRAL, "memory allocation failed for LDAPChasedEntry structure\n");
            ldap_free_urldesc(ludp);
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        entry->ludp = ludp;
        *tail = entry;
        tail = &entry->next;
    }
    if (*hadrefp == 0) {
        LDAP_TRACE(LDAP_TRC_REFERRAL, "No valid LDAP URLs in this referral (dropping)\n");
        return 0;
    }
    int sent = chase_next_v3_referral(ld, lr, top, chased);
    if (sent > 0)
        return sent;
    if (append_referral(ld, errstrp, chased->text, errlenp) != 0)
        return -1;
    return sent;
}

int chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int *hadrefp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "chase_referrals: *errstrp: %s\n",
               errstrp != nullptr && *errstrp != nullptr ? *errstrp : "<NULL>");
    ld->ld_errno = LDAP_SUCCESS;
    *hadrefp = 0;
    if (errstrp == nullptr || *errstrp == nullptr)
        return 0;
    char *text = *errstrp;
    size_t length = std::strlen(text);
    char *header = nullptr;
    for (size_t i = 0; i + referral_header_length <= length; i++) {
        if (strncasecmp(text + i, referral_header, referral_header_length) == 0) {
            header = text + i;
            break;
        }
    }
    if (header == nullptr)
        return 0;
    try {
        std::string lines(header + referral_header_length);
        *header = '\0';
        char *unfollowed = nullptr;
        size_t unfollowed_length = 0;
        int total = 0;
        int failure = 0;
        size_t at = 0;
        while (at <= lines.size() && failure == 0) {
            size_t end = lines.find('\n', at);
            if (end == std::string::npos)
                end = lines.size();
            std::string line = lines.substr(at, end - at);
            at = end + 1;
            if (line.empty())
                continue;
            LDAP_TRACE(LDAP_TRC_REFERRAL, "chase_referrals: V2 Referral has been detected. ref=%s\n", line.c_str());
            char *one[2] = {line.data(), nullptr};
            int had = 0;
            int rc = chase_v3_referrals(ld, lr, &unfollowed, &had, one, &unfollowed_length);
            if (had)
                *hadrefp = 1;
            if (rc < 0)
                failure = rc;
            else
                total += rc;
        }
        std::free(*errstrp);
        *errstrp = unfollowed;
        return failure != 0 ? failure : total;
    } catch (const std::bad_alloc &) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
}

// The unfollowed-referral texts grow by one URL at a time, once for every
// search reference that cannot be followed: the text is extended in place,
// its allocation growing geometrically, and with a kept length it is not
// measured again, so that a result with many such references costs time in
// proportion to its length.
int append_referral(LDAP *ld, char **strp, const char *s, size_t *lengthp)
{
    if (s == nullptr)
        return 0;
    size_t piece_length = std::strlen(s);
    if (piece_length > referral_header_length - 1 && std::strncmp(s, referral_header, referral_header_length) == 0) {
        s += referral_header_length;
        piece_length -= referral_header_length;
    }
    size_t old_length = *strp == nullptr ? 0 : lengthp != nullptr ? *lengthp : std::strlen(*strp);
    // What goes between the old text and the URL.
    const char *glue;
    if (old_length == 0)
        glue = referral_header;
    else if (std::strstr(*strp, referral_header) != nullptr)
        glue = "\n";
    else
        glue = "\nReferral:\n";
    size_t glue_length = std::strlen(glue);
    size_t length = old_length + glue_length + piece_length;
    char *text = *strp;
    if (text == nullptr || malloc_usable_size(text) < length + 1) {
        text = static_cast<char *>(std::realloc(text, std::max(length + 1, 2 * old_length)));
        if (text == nullptr) {
            std::free(*strp);
            *strp = nullptr;
            if (lengthp != nullptr)
                *lengthp = 0;
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
    }
    std::memcpy(text + old_length, glue, glue_length);
    std::memcpy(text + old_length + glue_length, s, piece_length);
    text[length] = '\0';
    *strp = text;
    if (lengthp != nullptr)
        *lengthp = length;
    return 0;
}

void free_chased_referrals(LDAPChased *chased)
{
    while (chased != nullptr) {
        LDAPChased *next = chased->next;
        for (LDAPChasedEntry *entry = chased->entries; entry != nullptr;) {
            LDAPChasedEntry *following = entry->next;
            ldap_free_urldesc(entry->ludp);
            std::free(entry);
            entry = following;
        }
        std::free(chased->text);
        std::free(chased);
        chased = next;
    }
}

LDAPChased *find_chased_referral(LDAPRequest *toplevel, int msgid)
{
    for (LDAPChased *chased = toplevel != nullptr ? toplevel->lr_chased : nullptr; chased != nullptr;
         chased = chased->next)
        if (chased->msgid == msgid)
            return chased;
    return nullptr;
}
