// Result parsing and entry navigation: entries and references of a chain,
// the attributes of an entry, the values of an attribute, the controls of an
// entry or a reference, and the fields of a result. Nothing here changes a
// chain: every reader works on a copy of the message's decoding state.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace {

constexpr size_t attribute_buffer_size = 401;

// A copy of a message's decoding state, released without the buffer.
class StateCopy {
public:
    explicit StateCopy(const LDAPMessage *lm) : ber_(lm != nullptr ? ber_dup(lm->lm_ber) : nullptr) {}
    ~StateCopy() { ber_free(ber_, 0); }
    StateCopy(const StateCopy &) = delete;
    StateCopy &operator=(const StateCopy &) = delete;
    BerElement *get() const { return ber_; }

private:
    BerElement *ber_;
};

// The navigation functions: the first message of the given type from lm on
// along the chain, and the number of such messages. Both validate and lock
// the session first, which clears ld_errno; without a session they find
// nothing.
LDAPMessage *find_of_type(LDAP *ld, LDAPMessage *lm, int type)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    while (lm != nullptr && lm->lm_msgtype != type)
        lm = lm->lm_chain;
    return lm;
}

int count_of_type(LDAP *ld, LDAPMessage *lm, int type)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return 0;
    int n = 0;
    for (; lm != nullptr; lm = lm->lm_chain)
        n += lm->lm_msgtype == type;
    return n;
}

bool at_end_or_controls(BerElement *ber)
{
    ber_len_t len;
    return ber->ber_ptr >= ber->ber_end || ber_peek_tag(ber, &len) == 0xA0;
}

// Enters the protocol operation of a message copy: on success ber_ptr is at
// its contents and *end at its end.
bool enter_operation(BerElement *ber, char **end)
{
    ber_len_t len;
    if (ber_skip_tag(ber, &len) == LBER_DEFAULT || len > static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr))
        return false;
    *end = ber->ber_ptr + len;
    return true;
}

// Positions a copy of an entry's state at the values of attr. false sets
// ld_errno (84 also when the entry has no such attribute).
bool find_values(LDAP *ld, const char *attr, BerElement *ber)
{
    char type[attribute_buffer_size];
    ber_len_t cap = sizeof(type);
    if (ber_scanf(ber, "{x{{s", type, &cap) == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return false;
    }
    while (strcasecmp(type, attr) != 0) {
        ber_len_t len;
        if (ber_scanf(ber, "x") == LBER_DEFAULT || ber->ber_ptr >= ber->ber_end || ber_peek_tag(ber, &len) != 0x30) {
            ld->ld_errno = LDAP_DECODING_ERROR;
            return false;
        }
        cap = sizeof(type);
        if (ber_scanf(ber, "{s", type, &cap) == LBER_DEFAULT) {
            ld->ld_errno = LDAP_DECODING_ERROR;
            return false;
        }
    }
    return true;
}

} // namespace

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain)
{
    return find_of_type(ld, chain, LDAP_RES_SEARCH_ENTRY);
}

LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry)
{
    return find_of_type(ld, entry != nullptr ? entry->lm_chain : nullptr, LDAP_RES_SEARCH_ENTRY);
}

int ldap_count_entries(LDAP *ld, LDAPMessage *chain)
{
    return count_of_type(ld, chain, LDAP_RES_SEARCH_ENTRY);
}

LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain)
{
    return find_of_type(ld, chain, LDAP_RES_SEARCH_REFERENCE);
}

LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref)
{
    return find_of_type(ld, ref != nullptr ? ref->lm_chain : nullptr, LDAP_RES_SEARCH_REFERENCE);
}

int ldap_count_references(LDAP *ld, LDAPMessage *chain)
{
    return count_of_type(ld, chain, LDAP_RES_SEARCH_REFERENCE);
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber)
{
    (void)entry;
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_next_attribute\n");
    if (ber == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    if (at_end_or_controls(ber))
        return nullptr;
    char *name = static_cast<char *>(std::malloc(attribute_buffer_size));
    if (name == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    ber_len_t cap = attribute_buffer_size;
    if (ber_scanf(ber, "{sx}", name, &cap) == LBER_DEFAULT) {
        std::free(name);
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    }
    std::strncpy(ld->ld_attrbuffer, name, sizeof(ld->ld_attrbuffer) - 1);
    ld->ld_attrbuffer[sizeof(ld->ld_attrbuffer) - 1] = '\0';
    return name;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_first_attribute\n");
    if (entry == nullptr || berp == nullptr || entry->lm_ber == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    BerElement *ber = alloc_ber_with_options(ld);
    *berp = ber;
    if (ber == nullptr)
        return nullptr;
    const BerElement *state = entry->lm_ber;
    ber->ber_buf = state->ber_buf;
    ber->ber_ptr = state->ber_ptr;
    ber->ber_end = state->ber_end;
    ber->ber_tag = state->ber_tag;
    ber->ber_len = state->ber_len;
    if (ber_scanf(ber, "{x{") == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        ber_free(ber, 0);
        *berp = nullptr;
        return nullptr;
    }
    char *name = ldap_next_attribute(ld, entry, ber);
    if (name == nullptr && ld->ld_errno != LDAP_SUCCESS) {
        ber_free(ber, 0);
        *berp = nullptr;
    }
    return name;
}

int ldap_count_attributes(LDAP *ld, LDAPMessage *entry)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_count_attributes\n");
    if (entry == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    StateCopy copy(entry);
    BerElement *ber = copy.get();
    if (ber == nullptr || ber_scanf(ber, "{x{") == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return -1;
    }
    int count = 0;
    while (!at_end_or_controls(ber) && ber_scanf(ber, "x") != LBER_DEFAULT)
        count++;
    return count;
}

void ldap_ber_free(BerElement *ber, int freebuf)
{
    ber_free(ber, freebuf);
}

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_get_values\n");
    if (entry == nullptr || attr == nullptr || entry->lm_ber == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    StateCopy copy(entry);
    if (copy.get() == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    if (!find_values(ld, attr, copy.get()))
        return nullptr;
    char **values = nullptr;
    if (ber_scanf(copy.get(), "[v]", &values) == LBER_DEFAULT) {
        ldap_value_free(values);
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    }
    return values;
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_get_values_len\n");
    if (entry == nullptr || attr == nullptr || entry->lm_ber == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    StateCopy copy(entry);
    if (copy.get() == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    if (!find_values(ld, attr, copy.get()))
        return nullptr;
    struct berval **values = nullptr;
    if (ber_scanf_w(copy.get(), "[V]", &values) == LBER_DEFAULT) {
        ber_bvecfree(values);
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    }
    return values;
}

int ldap_count_values(char **vals)
{
    int n = 0;
    if (vals != nullptr)
        while (vals[n] != nullptr)
            n++;
    return n;
}

int ldap_count_values_len(struct berval **vals)
{
    int n = 0;
    if (vals != nullptr)
        while (vals[n] != nullptr)
            n++;
    return n;
}

void ldap_value_free(char **vals)
{
    if (vals == nullptr)
        return;
    for (char **p = vals; *p != nullptr; p++)
        std::free(*p);
    std::free(vals);
}

void ldap_value_free_len(struct berval **vals)
{
    ber_bvecfree(vals);
}

int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp,
                      char ***referralsp, LDAPControl ***serverctrlsp, int freeit)
{
    (void)ld;
    LDAPMessage *lm = res;
    while (lm != nullptr &&
           (lm->lm_msgtype == LDAP_RES_SEARCH_ENTRY || lm->lm_msgtype == LDAP_RES_SEARCH_REFERENCE))
        lm = lm->lm_chain;
    if (lm == nullptr) {
        if (freeit)
            ldap_msgfree(res);
        return 1;
    }
    int rc = LDAP_DECODING_ERROR;
    int code = 0;
    char *matched = nullptr;
    char *error = nullptr;
    char **referrals = nullptr;
    LDAPControl **controls = nullptr;
    {
        StateCopy copy(lm);
        BerElement *ber = copy.get();
        char *end = nullptr;
        if (ber != nullptr && enter_operation(ber, &end)) {
            // The fields are read within the operation; what an operation
            // adds after them (credentials, names, values) is skipped, and
            // the message's controls follow the operation.
            char *saved_end = ber->ber_end;
            ber->ber_end = end;
            bool ok = ber_scanf(ber, "iaa", &code, &matched, &error) != LBER_DEFAULT;
            ber_len_t len;
            if (ok && code == LDAP_REFERRAL && ber->ber_ptr < end && ber_peek_tag(ber, &len) == 0xA3) {
                if (referralsp != nullptr)
                    ok = ber_scanf(ber, "{v}", &referrals) != LBER_DEFAULT;
                else
                    ok = ber_scanf(ber, "x") != LBER_DEFAULT;
            }
            ber->ber_end = saved_end;
            ber->ber_ptr = end;
            if (ok && serverctrlsp != nullptr)
                ok = get_ctrls_from_ber(ber, &controls) == LDAP_SUCCESS;
            if (ok)
                rc = LDAP_SUCCESS;
        }
    }
    if (rc == LDAP_SUCCESS) {
        if (errcodep != nullptr)
            *errcodep = static_cast<int>(code);
        if (matcheddnp != nullptr)
            *matcheddnp = matched;
        else
            std::free(matched);
        if (errmsgp != nullptr)
            *errmsgp = error;
        else
            std::free(error);
        if (referralsp != nullptr)
            *referralsp = referrals;
        if (serverctrlsp != nullptr)
            *serverctrlsp = controls;
    } else {
        std::free(matched);
        std::free(error);
        ldap_value_free(referrals);
        ldap_controls_free(controls);
    }
    if (freeit)
        ldap_msgfree(res);
    return rc;
}

int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp, int freeit)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_parse_reference_np: ref=%p, referralsp=%p, serverctrlsp=%p, freeit=%d\n",
               static_cast<void *>(ref), static_cast<void *>(referralsp), static_cast<void *>(serverctrlsp), freeit);
    if (ld != nullptr) {
        SessionGuard guard(ld);
    }
    int rc = LDAP_PARAM_ERROR;
    char **referrals = nullptr;
    LDAPControl **controls = nullptr;
    if (ref != nullptr && ref->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) {
        rc = LDAP_DECODING_ERROR;
        StateCopy copy(ref);
        BerElement *ber = copy.get();
        char *end = nullptr;
        if (ber != nullptr) {
            char *start = ber->ber_ptr;
            if (enter_operation(ber, &end)) {
                bool ok;
                if (referralsp != nullptr) {
                    ber->ber_ptr = start;
                    ok = ber_scanf(ber, "{v}", &referrals) != LBER_DEFAULT;
                } else {
                    ok = true;
                }
                ber->ber_ptr = end;
                if (ok && serverctrlsp != nullptr)
                    ok = get_ctrls_from_ber(ber, &controls) == LDAP_SUCCESS;
                if (ok)
                    rc = LDAP_SUCCESS;
            }
        }
    }
    if (rc == LDAP_SUCCESS) {
        if (referralsp != nullptr)
            *referralsp = referrals;
        if (serverctrlsp != nullptr)
            *serverctrlsp = controls;
    } else {
        ldap_value_free(referrals);
        ldap_controls_free(controls);
    }
    if (freeit)
        ldap_msgfree(ref);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_parse_reference_np: return( %d )\n", rc);
    return rc;
}

int ldap_get_entry_controls_np(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_get_entry_controls_np: entry=%p, serverctrlsp=%p\n",
               static_cast<void *>(entry), static_cast<void *>(serverctrlsp));
    if (ld != nullptr) {
        SessionGuard guard(ld);
    }
    int rc = LDAP_PARAM_ERROR;
    if (serverctrlsp != nullptr && entry != nullptr && entry->lm_msgtype == LDAP_RES_SEARCH_ENTRY) {
        *serverctrlsp = nullptr;
        rc = LDAP_DECODING_ERROR;
        StateCopy copy(entry);
        BerElement *ber = copy.get();
        char *end = nullptr;
        if (ber != nullptr && enter_operation(ber, &end)) {
            ber->ber_ptr = end;
            rc = get_ctrls_from_ber(ber, serverctrlsp) == LDAP_SUCCESS ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
        }
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_get_entry_controls_np: return( %d )\n", rc);
    return rc;
}
