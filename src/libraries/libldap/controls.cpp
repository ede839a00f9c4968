// Controls: the control record, its copies and release, the writing of a
// request's controls and the reading of a response's, and the check applied
// to the controls given to an operation.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A null list counts as empty, so callers can pass an unset session default or a list that was
// never built. The terminator is not counted, which is why the allocations below add one.
size_t count_controls(LDAPControl **ctrls)
{
    size_t n = 0;
    if (ctrls != nullptr)
        while (ctrls[n] != nullptr)
            n++;
    return n;
}

// Makes a deep copy that shares no memory with the source and is released with ldap_control_free.
// Null means that memory ran out. A null OID stays null in the copy.
LDAPControl *copy_control(const LDAPControl *from)
{
    auto *ctrl = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
    if (ctrl == nullptr)
        return nullptr;
    ctrl->ldctl_iscritical = from->ldctl_iscritical;
    if (from->ldctl_oid != nullptr && (ctrl->ldctl_oid = strdup(from->ldctl_oid)) == nullptr) {
        std::free(ctrl);
        return nullptr;
    }
    // A null bv_val means "no value" and stays null, with length 0 in the copy. A non-null bv_val
    // of length 0 becomes an allocated one-byte buffer, so an empty value remains distinct from an
    // absent one; put_ctrls_into_ber encodes the two differently.
    if (from->ldctl_value.bv_val != nullptr) {
        size_t length = static_cast<size_t>(from->ldctl_value.bv_len);
        // The extra byte holds a NUL after the value, so a 5-byte value takes 6 bytes while bv_len
        // stays 5. The length must be below SIZE_MAX or the addition would wrap to 0;
        // ldap_build_control checks this for its callers.
        ctrl->ldctl_value.bv_val = static_cast<char *>(std::malloc(length + 1));
        if (ctrl->ldctl_value.bv_val == nullptr) {
            // The OID is already allocated here, so the full release is needed; calloc left bv_val
            // null, which free accepts.
            ldap_control_free(ctrl);
            return nullptr;
        }
        std::memcpy(ctrl->ldctl_value.bv_val, from->ldctl_value.bv_val, length);
        ctrl->ldctl_value.bv_val[length] = '\0';
        ctrl->ldctl_value.bv_len = length;
    }
    return ctrl;
}

} // namespace

bool ldap_any_critical(LDAPControl **ctrls)
{
    if (ctrls == nullptr)
        return false;
    for (LDAPControl **c = ctrls; *c != nullptr; c++)
        if ((*c)->ldctl_iscritical)
            return true;
    return false;
}

// Tests the list that would apply to the operation: the caller's if non-null, otherwise the
// session's ld_cctrls. An empty but non-null list therefore overrides critical session defaults.
// True means that the operation must stop, with ld_errno already set.
bool refuse_critical_client_controls(LDAP *ld, LDAPControl **clientctrls)
{
    if (!ldap_any_critical(clientctrls != nullptr ? clientctrls : ld->ld_cctrls))
        return false;
    ld->ld_errno = LDAP_PARAM_ERROR;
    return true;
}

// On success the caller owns the new list and releases it with ldap_controls_free. An empty source
// list gives an allocated list holding just the terminator, whereas a null source gives null.
int ldap_copy_controls(LDAPControl ***to, LDAPControl **from)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_copy_controls: from=%p\n", static_cast<void *>(from));
    if (to == nullptr)
        return LDAP_PARAM_ERROR;
    *to = nullptr;
    if (from == nullptr)
        return LDAP_SUCCESS;
    size_t n = count_controls(from);
    // Zeroed memory keeps the list terminated after every step of the loop. If the copy at index 2
    // fails, entry 2 is null and ldap_controls_free releases exactly entries 0 and 1.
    auto **list = static_cast<LDAPControl **>(std::calloc(n + 1, sizeof(LDAPControl *)));
    if (list == nullptr)
        return LDAP_NO_MEMORY;
    for (size_t i = 0; i < n; i++) {
        list[i] = copy_control(from[i]);
        if (list[i] == nullptr) {
            ldap_controls_free(list);
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n",
                       LDAP_NO_MEMORY, 0, static_cast<void *>(nullptr));
            return LDAP_NO_MEMORY;
        }
    }
    *to = list;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n", LDAP_SUCCESS,
               static_cast<int>(n), static_cast<void *>(list));
    return LDAP_SUCCESS;
}

// Releases the OID, the value and the record as three separate heap blocks, so a control given to
// it must have been built that way and not point at literals or stack memory.
void ldap_control_free(LDAPControl *ctrl)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_control_free: ctrl=%p\n", static_cast<void *>(ctrl));
    if (ctrl == nullptr)
        return;
    std::free(ctrl->ldctl_oid);
    std::free(ctrl->ldctl_value.bv_val);
    std::free(ctrl);
}

void ldap_controls_free(LDAPControl **ctrls)
{
    if (ctrls == nullptr)
        return;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_controls_free: ctrls=%p\n", static_cast<void *>(ctrls));
    for (LDAPControl **c = ctrls; *c != nullptr; c++)
        ldap_control_free(*c);
    std::free(ctrls);
}

// Matches by pointer, not by OID, so a copy of a listed control is not found. Every occurrence of
// the pointer is dropped, and a control that is not in the list is no error. Removing the last
// control leaves an allocated empty list, not null.
int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***list, int freeit)
{
    if (list == nullptr)
        return LDAP_PARAM_ERROR;
    size_t n = count_controls(*list);
    // The new array is allocated before anything is changed, so running out of memory leaves the
    // caller's list and control as they were.
    auto **rebuilt = static_cast<LDAPControl **>(std::calloc(n + 1, sizeof(LDAPControl *)));
    if (rebuilt == nullptr)
        return LDAP_NO_MEMORY;
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if ((*list)[i] != ctrl)
            rebuilt[kept++] = (*list)[i];
    std::free(*list);
    *list = rebuilt;
    if (freeit)
        ldap_control_free(ctrl);
    return LDAP_SUCCESS;
}

// Stores the pointer itself without copying the control, so a later ldap_controls_free on the list
// also frees it. The old array is freed, which means that *list must be null or a heap array, and
// other pointers to that array become stale.
int ldap_add_control(LDAPControl *ctrl, LDAPControl ***list)
{
    if (list == nullptr)
        return LDAP_PARAM_ERROR;
    size_t n = count_controls(*list);
    // Room for the n old entries, the new one and the terminator: a list of 3 needs 5 slots.
    auto **rebuilt = static_cast<LDAPControl **>(std::calloc(n + 2, sizeof(LDAPControl *)));
    if (rebuilt == nullptr)
        return LDAP_NO_MEMORY;
    for (size_t i = 0; i < n; i++)
        rebuilt[i] = (*list)[i];
    rebuilt[n] = ctrl;
    std::free(*list);
    *list = rebuilt;
    return LDAP_SUCCESS;
}

int ldap_alloc_control(LDAPControl **ctrl)
{
    if (ctrl == nullptr)
        return LDAP_PARAM_ERROR;
    *ctrl = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
    return *ctrl != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

int ldap_build_control(LDAPControl **ctrl, const char *oid, ber_len_t len, const char *bytes, int iscritical)
{
    // Null bytes are accepted only with length 0 and give a control without a value. The SIZE_MAX
    // limit keeps the length + 1 in copy_control from wrapping.
    if (ctrl == nullptr || oid == nullptr || (bytes == nullptr && len != 0) || len >= SIZE_MAX)
        return LDAP_PARAM_ERROR;
    // A temporary record that borrows the caller's pointers. Casting away const is harmless
    // because copy_control only reads from it, and the result holds its own copies.
    LDAPControl source{};
    source.ldctl_oid = const_cast<char *>(oid);
    source.ldctl_value.bv_len = len;
    source.ldctl_value.bv_val = const_cast<char *>(bytes);
    source.ldctl_iscritical = iscritical;
    *ctrl = copy_control(&source);
    return *ctrl != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

int ldap_get_response_controls(LDAP *ld, LDAPControl ***ctrls)
{
    if (ctrls == nullptr)
        return LDAP_PARAM_ERROR;
    *ctrls = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    // The copy is made while the guard holds the session, and the caller owns it, so later changes
    // to ld_respctrls do not affect it.
    return ldap_copy_controls(ctrls, ld->ld_respctrls);
}

// Appends the controls to a message whose outer sequence is still open; the caller closes it.
// After an encoding error the buffer holds a partial element and must be discarded, as send_delete
// does.
int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "put_ctrls_into_ber: ctrls=%p\n", static_cast<void *>(ctrls));
    int rc = LDAP_SUCCESS;
    // A null or empty list writes nothing at all, not an empty controls element.
    if (ctrls != nullptr && ctrls[0] != nullptr) {
        auto *print = (ber->ber_options & 0x80) ? ber_printf_w : ber_printf;
        if (print(ber, "t{", static_cast<ber_tag_t>(0xA0)) == -1) {
            rc = LDAP_ENCODING_ERROR;
        } else {
            for (LDAPControl **c = ctrls; *c != nullptr && rc == LDAP_SUCCESS; c++) {
                LDAPControl *ctrl = *c;
                // The value is written only when bv_val is non-null, so an empty value still
                // yields a zero-length octet string. The length is checked before the cast to int,
                // since a larger one would not fit.
                const struct berval &value = ctrl->ldctl_value;
                // The writer takes the value's length as an int.
                if (print(ber, "{sb", ctrl->ldctl_oid != nullptr ? ctrl->ldctl_oid : "",
                          ctrl->ldctl_iscritical ? 1 : 0) == -1 ||
                    (value.bv_val != nullptr &&
                     (value.bv_len > static_cast<ber_len_t>(INT32_MAX) ||
                      ber_printf_w(ber, "o", value.bv_val, static_cast<int>(value.bv_len)) == -1)) ||
                    print(ber, "}") == -1)
                    rc = LDAP_ENCODING_ERROR;
            }
            if (rc == LDAP_SUCCESS && print(ber, "}") == -1)
                rc = LDAP_ENCODING_ERROR;
        }
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "put_ctrls_into_ber: return(rc=%d)\n", rc);
    return rc;
}

// Reads the optional controls element at the reader's current position. When the data has ended or
// another tag follows, the result is success with a null list. On failure *ctrlsp is null as well,
// so the caller has a list to free only after success.
int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrlsp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: ctrls_p=%p\n", static_cast<void *>(ctrlsp));
    if (ctrlsp == nullptr)
        return LDAP_SUCCESS;
    *ctrlsp = nullptr;
    ber_len_t len;
    if (ber->ber_ptr >= ber->ber_end || ber_peek_tag(ber, &len) != 0xA0)
        return LDAP_SUCCESS;

    LDAPControl **list = nullptr;
    size_t count = 0;
    // Room in list, not counting the terminator. It doubles when full, so
    // that a response with many controls costs linear time.
    size_t capacity = 0;
    int rc = LDAP_SUCCESS;
    char *last = nullptr;
    // Walk the controls element: each control is a SEQUENCE.
    ber_tag_t tag = ber_first_element(ber, &len, &last);
    for (; tag != LBER_DEFAULT && rc == LDAP_SUCCESS; tag = ber_next_element(ber, &len, last)) {
        if (count == capacity) {
            // Capacity goes 0, 4, 8, 16; each allocation has one more slot for the terminator, so
            // 5, 9, 17 pointers.
            size_t wanted = capacity == 0 ? 4 : capacity * 2;
            auto **grown = static_cast<LDAPControl **>(std::realloc(list, (wanted + 1) * sizeof(LDAPControl *)));
            if (grown == nullptr) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
                rc = LDAP_NO_MEMORY;
                break;
            }
            // Assigned only after success: when realloc fails the old block is still valid and
            // list must keep pointing at it for the release below.
            list = grown;
            capacity = wanted;
        }
        // Clears the slot about to be filled and the one after it, because realloc does not zero
        // memory. The list is thus terminated at every exit from the loop.
        list[count] = list[count + 1] = nullptr;
        auto *ctrl = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
        if (ctrl == nullptr) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
            rc = LDAP_NO_MEMORY;
            break;
        }
        // The control joins the list before it is decoded, so any later error frees it, with
        // whatever was decoded so far, through ldap_controls_free.
        list[count++] = ctrl;
        ber_len_t seqlen;
        // The length is compared with the bytes left before it is used, so that end_of_control
        // cannot point past the buffer.
        if (ber_skip_tag(ber, &seqlen) == LBER_DEFAULT || seqlen > static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr)) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        char *end_of_control = ber->ber_ptr + seqlen;
        if (ber_scanf(ber, "a", &ctrl->ldctl_oid) == LBER_DEFAULT) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: Error decoding a control OID\n");
            rc = LDAP_DECODING_ERROR;
            break;
        }
        bool seen_value = false;
        bool seen_anything = false;
        while (rc == LDAP_SUCCESS && ber->ber_ptr < end_of_control) {
            ber_tag_t inner = ber_peek_tag(ber, &len);
            // After the OID come an optional boolean and then an optional octet string. The
            // boolean is accepted only as the first item, the value only once; any other tag or
            // order is a decoding error. Without the boolean, iscritical stays 0 from calloc.
            if (inner == 0x01 && !seen_anything) {
                int critical = 0;
                if (ber_get_boolean(ber, &critical) == LBER_DEFAULT)
                    rc = LDAP_DECODING_ERROR;
                ctrl->ldctl_iscritical = critical != 0;
            } else if (inner == 0x04 && !seen_value) {
                // Starts out null so that ctrl receives a releasable value even if the decoder
                // fails without filling it in.
                struct berval value = {0, nullptr};
                if (ber_scanf(ber, "o", &value) == LBER_DEFAULT)
                    rc = LDAP_DECODING_ERROR;
                ctrl->ldctl_value = value;
                seen_value = true;
            } else {
                rc = LDAP_DECODING_ERROR;
            }
            seen_anything = true;
        }
        // Catches an item whose own length runs beyond its control's sequence, which would
        // otherwise take bytes from the next control.
        if (rc == LDAP_SUCCESS && ber->ber_ptr != end_of_control)
            rc = LDAP_DECODING_ERROR;
        if (rc == LDAP_SUCCESS) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: Control OID = %s, critical = %s, value follows\n",
                       ctrl->ldctl_oid, ctrl->ldctl_iscritical ? "Yes" : "No");
            if (ctrl->ldctl_value.bv_val != nullptr) {
                // The dump length is a short, so a value of 40000 bytes is dumped only up to
                // 32767; the stored value keeps its full length.
                if (quv::trace_class_enabled(LDAP_TRC_GENERAL))
                    ldap_debug_dump(ctrl->ldctl_value.bv_val,
                                    static_cast<short>(ctrl->ldctl_value.bv_len > 32767 ? 32767
                                                                                        : ctrl->ldctl_value.bv_len),
                                    "get_ctrls_from_ber: control value:");
            } else {
                LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: control value is NULL. \n");
            }
        }
    }
    if (rc != LDAP_SUCCESS) {
        ldap_controls_free(list);
        list = nullptr;
        count = 0;
    }
    *ctrlsp = list;
    LDAP_TRACE(LDAP_TRC_GENERAL, "get_ctrls_from_ber: return(%d), ctrls=%p, %d controls returned\n", rc,
               static_cast<void *>(list), static_cast<int>(count));
    return rc;
}

// Replaces null arguments with the session's default lists. These are borrowed, so the caller must
// not free them through the pointers it gets back. A non-null empty list stays as given and so
// switches the defaults off.
int verify_and_set_request_controls(LDAP *ld, LDAPControl ***serverctrlsp, LDAPControl ***clientctrlsp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "verify_and_set_request_controls: serverctrls=%p, clientctrls=%p\n",
               static_cast<void *>(*serverctrlsp), static_cast<void *>(*clientctrlsp));
    if (*clientctrlsp != nullptr) {
        if (ldap_any_critical(*clientctrlsp)) {
            ld->ld_errno = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
            LDAP_TRACE(LDAP_TRC_GENERAL, "verify_and_set_request_controls: return(LDAP_UNAVAILABLE_CRITICAL_EXTENSION), "
                                         "unsupported critical client controls\n");
            return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        }
    } else {
        *clientctrlsp = ld->ld_cctrls;
    }
    if (*serverctrlsp == nullptr)
        *serverctrlsp = ld->ld_sctrls;
    // Runs after the defaults are filled in, so on a version 2 session a non-empty default list is
    // refused just like one given by the caller. Empty lists pass.
    if (ld->ld_version < LDAP_VERSION3 && (count_controls(*serverctrlsp) != 0 || count_controls(*clientctrlsp) != 0)) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        LDAP_TRACE(LDAP_TRC_GENERAL, "verify_and_set_request_controls: return(LDAP_PARAM_ERROR), use of controls "
                                     "requires ld_version >= 3\n");
        return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "verify_and_set_request_controls: return(LDAP_SUCCESS)\n");
    return LDAP_SUCCESS;
}
