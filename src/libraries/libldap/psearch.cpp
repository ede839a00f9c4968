// Persistent search: the request control that keeps a search open and
// returns entries as they change, and the entry change notification
// control that comes with each such entry.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using BerOwner = std::unique_ptr<BerElement, void (*)(BerElement *)>;

// Deleter for BerOwner: the 1 has the element's buffer freed with it, so each early return below
// releases both.
void free_element(BerElement *ber)
{
    ber_free(ber, 1);
}

// Compares for equality, not bit by bit: one single type or LDAP_CHANGETYPE_ANY passes, any other
// number fails.
bool valid_change_types(int changetypes)
{
    return changetypes == LDAP_CHANGETYPE_ADD || changetypes == LDAP_CHANGETYPE_DELETE ||
           changetypes == LDAP_CHANGETYPE_MODIFY || changetypes == LDAP_CHANGETYPE_MODDN ||
           changetypes == LDAP_CHANGETYPE_ANY;
}

} // namespace

int ldap_create_persistentsearch_control(LDAP *ld, int changetypes, int changesonly, int returnechgctls,
                                         char iscritical, LDAPControl **ctrl)
{
    if (ld == nullptr || ctrl == nullptr)
        return LDAP_PARAM_ERROR;
    *ctrl = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    // Checked only after the lock is held, because a refusal is also recorded in the session's
    // ld_errno.
    if (!valid_change_types(changetypes) || (changesonly != 0 && changesonly != 1)) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    BerOwner ber(alloc_ber_with_options(ld), free_element);
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    // One SEQUENCE of three INTEGERs. The values 4, 1, 0 become 30 09 02 01 04 02 01 01 02 01 00.
    if (ber_printf(ber.get(), "{iii}", changetypes, changesonly, returnechgctls) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return LDAP_ENCODING_ERROR;
    }
    struct berval *value = nullptr;
    if (ber_flatten(ber.get(), &value) == -1) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    // Only the character 'T' makes the control critical; any other value of iscritical gives a
    // non-critical one.
    int rc = ldap_build_control(ctrl, LDAP_CONTROL_PERSISTENTSEARCH, value->bv_len, value->bv_val, iscritical == 'T');
    // Freed whether or not the control was built, so the control must hold its own copy of these
    // bytes.
    ber_bvfree(value);
    if (rc != LDAP_SUCCESS)
        ld->ld_errno = rc;
    return rc;
}

// EntryChangeNotification ::= SEQUENCE { changeType ENUMERATED,
// previousDN LDAPDN OPTIONAL, changeNumber INTEGER OPTIONAL }.
int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *changetype, char **prevdn,
                                   int *chgnumpresent, long *chgnum)
{
    if (ld == nullptr || ctrls == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    // Cleared before decoding, so a later failure leaves a null DN and a zero flag; changetype and
    // chgnum keep the caller's values.
    if (prevdn != nullptr)
        *prevdn = nullptr;
    if (chgnumpresent != nullptr)
        *chgnumpresent = 0;
    LDAPControl *ctrl = nullptr;
    // Stops at the first match. A control with the right OID but an empty value is passed over, as
    // if absent.
    for (LDAPControl **c = ctrls; *c != nullptr && ctrl == nullptr; c++)
        if ((*c)->ldctl_oid != nullptr && std::strcmp((*c)->ldctl_oid, LDAP_CONTROL_ENTRYCHANGE) == 0 &&
            (*c)->ldctl_value.bv_val != nullptr && (*c)->ldctl_value.bv_len != 0)
            ctrl = *c;
    if (ctrl == nullptr) {
        ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
        return LDAP_CONTROL_NOT_FOUND;
    }
    BerOwner ber(ber_init(&ctrl->ldctl_value), free_element);
    if (ber == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    ber_len_t length;
    // The claimed length is checked against the bytes left before end is computed from it, which
    // keeps end inside the buffer.
    if (ber_skip_tag(ber.get(), &length) != 0x30 || length > static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr)) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    char *end = ber->ber_ptr + length;
    ber->ber_end = end;
    int type = 0;
    if (ber_scanf(ber.get(), "i", &type) == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    char *dn = nullptr;
    bool number_present = false;
    int number = 0;
    // previousDN is optional and recognised by its tag 0x04. For 30 03 0A 01 04 the position
    // already equals end here, so both optional fields stay absent.
    if (ber->ber_ptr < end && ber_peek_tag(ber.get(), &length) == 0x04 &&
        ber_scanf(ber.get(), "a", &dn) == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    // Frees the DN if the number fails to decode or the caller passed no prevdn.
    std::unique_ptr<char, decltype(&std::free)> dn_owner(dn, &std::free);
    if (ber->ber_ptr < end) {
        // Whatever still follows must be the INTEGER changeNumber; another tag is a decoding
        // error.
        if (ber_peek_tag(ber.get(), &length) != 0x02 || ber_scanf(ber.get(), "i", &number) == LBER_DEFAULT) {
            ld->ld_errno = LDAP_DECODING_ERROR;
            return LDAP_DECODING_ERROR;
        }
        number_present = true;
    }
    if (changetype != nullptr)
        *changetype = type;
    if (prevdn != nullptr)
        *prevdn = dn_owner.release();
    if (number_present) {
        if (chgnumpresent != nullptr)
            *chgnumpresent = 1;
        if (chgnum != nullptr)
            *chgnum = number;
    }
    return LDAP_SUCCESS;
}
