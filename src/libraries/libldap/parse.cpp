// Result parsing and entry navigation: entries and references of a chain,
// the attributes of an entry, the values of an attribute, the controls of an
// entry or a reference, and the fields of a result. Nothing here changes a
// chain: every reader works on a copy of the message's decoding state.
#include "internal.h"

#include "libdebug/trace.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace {

constexpr size_t attribute_buffer_size = 401;

// A reader of a message from just past its message id, or none (get()
// gives null) without a message.
class StateCopy {
public:
    explicit StateCopy(const LDAPMessage *lm) : present_(lm != nullptr)
    {
        if (present_)
            ldap_message_reader(lm, &ber_);
    }
    StateCopy(const StateCopy &) = delete;
    StateCopy &operator=(const StateCopy &) = delete;
    BerElement *get() { return present_ ? &ber_ : nullptr; }

private:
    BerElement ber_;
    bool present_;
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

// ---- Attributes of an entry -------------------------------------------------
//
// The walk and the lookups read an attribute as its header (any tag), its
// type (a string of at most attribute_name_limit characters as the caller
// sees it: longer types are cut, and a NUL ends it) and its values, which
// are skipped or read. They compare types in place, by length and then
// case-insensitively, and copy or translate a type only when the session
// asks for code-page translation.

constexpr size_t attribute_name_limit = attribute_buffer_size - 1;
constexpr ber_tag_t attribute_tag = 0x30;

struct AttributeRead {
    ber_tag_t tag;            // of the attribute's header
    const char *after_header; // where the type begins
    const char *type;         // the type's bytes as sent
    size_t type_length;
    const char *values;       // the values element, just after the type
};

enum class AttributeStep { no_header, no_type, read };

AttributeStep read_attribute(const char *position, const char *end, AttributeRead *out)
{
    quv::ber::Cursor cursor(position, end);
    ber_len_t length;
    if (!cursor.get_header(&out->tag, &length))
        return AttributeStep::no_header;
    out->after_header = cursor.position();
    ber_tag_t tag;
    const unsigned char *contents;
    size_t type_length;
    if (!cursor.get_element(&tag, &contents, &type_length))
        return AttributeStep::no_type;
    out->type = reinterpret_cast<const char *>(contents);
    out->type_length = type_length;
    out->values = cursor.position();
    return AttributeStep::read;
}

// Past the values element at position; null when it has no header.
const char *skip_values(const char *position, const char *end)
{
    quv::ber::Cursor cursor(position, end);
    ber_tag_t tag;
    ber_len_t length;
    if (!cursor.get_header(&tag, &length))
        return nullptr;
    cursor.skip_clamped(length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length));
    return cursor.position();
}

bool next_is_attribute(const char *position, const char *end)
{
    quv::ber::Cursor cursor(position, end);
    ber_tag_t tag;
    ber_len_t length;
    return cursor.remaining() != 0 && cursor.get_header(&tag, &length) && tag == attribute_tag;
}

// The untranslated type as the caller sees it.
size_t visible_length(const AttributeRead &a)
{
    size_t n = a.type_length < attribute_name_limit ? a.type_length : attribute_name_limit;
    return strnlen(a.type, n);
}

bool translates(const BerElement *ber)
{
    return ber_session_wants_translation(ber) && ber_translates(ber);
}

// The type as the caller sees it, into name (attribute_buffer_size bytes):
// translated to the local code page when ber asks for it, then cut. false
// when the translation fails.
bool attribute_name(const BerElement *ber, const AttributeRead &a, char *name, size_t *name_length)
{
    if (!translates(ber) || a.type_length == 0) {
        size_t n = visible_length(a);
        std::memcpy(name, a.type, n);
        name[n] = '\0';
        *name_length = n;
        return true;
    }
    char *buffer = static_cast<char *>(std::malloc(a.type_length + 1));
    if (buffer == nullptr)
        return false;
    std::memcpy(buffer, a.type, a.type_length);
    buffer[a.type_length] = '\0';
    ber_len_t delivered = a.type_length;
    if (xlate_utf8_to_local(&buffer, &delivered, 1) != 0) {
        std::free(buffer);
        return false;
    }
    size_t n = strnlen(buffer, delivered < attribute_name_limit ? static_cast<size_t>(delivered)
                                                                : attribute_name_limit);
    std::memcpy(name, buffer, n);
    name[n] = '\0';
    *name_length = n;
    std::free(buffer);
    return true;
}

// Whether the type as the caller sees it equals attr (attr_length bytes, no
// NUL among them), ignoring case. The visible type is attr_length long when
// the type is exactly that long, or longer and cut there by a NUL or by the
// limit; strncasecmp then finds no NUL in its first attr_length bytes.
bool type_matches(const AttributeRead &a, const char *attr, size_t attr_length)
{
    if (a.type_length < attr_length || attr_length > attribute_name_limit)
        return false;
    if (a.type_length > attr_length && a.type[attr_length] != '\0' && attr_length != attribute_name_limit)
        return false;
    return strncasecmp(a.type, attr, attr_length) == 0;
}

// A hash of a type as compared (case folded as strncasecmp folds, with the
// locale's table), for the set of types that come before the attribute last
// returned.
uint64_t type_hash(const char *type, size_t length)
{
    uint64_t h = 0xcbf29ce484222325u;
    const auto *p = reinterpret_cast<const unsigned char *>(type);
#ifdef __GLIBC__
    const int32_t *lower = *__ctype_tolower_loc();
    for (size_t i = 0; i < length; i++)
        h = (h ^ static_cast<unsigned char>(lower[p[i]])) * 0x100000001b3u;
#else
    for (size_t i = 0; i < length; i++)
        h = (h ^ static_cast<unsigned char>(std::tolower(p[i]))) * 0x100000001b3u;
#endif
    return h;
}

inline uint64_t hash_bit(uint64_t hash, size_t *word)
{
    *word = static_cast<size_t>(hash >> 32) & 3;
    return uint64_t{1} << (hash & 63);
}

// Remembers in the session the attribute just returned by the walk of entry
// (at position, read as a, its values ending at after). The walk always moves
// forward from the first attribute, so the set of types before it grows by
// one type at a time; a walk that jumps (another walk of the same entry in
// between) or another entry's walk makes the hint unknown until a walk of the
// entry starts again.
void remember_attribute(LDAP *ld, const LDAPMessage *entry, const BerElement *ber, const char *position,
                        const AttributeRead &a, const char *name, size_t name_length, const char *after)
{
    LDAPAttributeHint &h = ld->ld_attr_hint;
    if (entry == nullptr || h.ah_entry != entry || h.ah_generation != ldap_message_generation() ||
        ldap_message_bytes(entry) != ber->ber_buf)
        return;
    if (position == h.ah_first) {
        std::memset(h.ah_before, 0, sizeof(h.ah_before));
        h.ah_sequences = true;
    } else if (h.ah_last != nullptr && position == h.ah_after) {
        size_t word;
        uint64_t bit = hash_bit(h.ah_hash, &word);
        h.ah_before[word] |= bit;
        h.ah_sequences = h.ah_sequences && a.tag == attribute_tag;
    } else {
        h.ah_last = nullptr;
        return;
    }
    h.ah_last = position;
    h.ah_after = after;
    // The name returned is the visible type (the hint serves only walks that
    // do not translate).
    h.ah_hash = type_hash(name, name_length);
}

// The hint of the session when it describes entry.
const LDAPAttributeHint *hint_for(const LDAP *ld, const LDAPMessage *entry)
{
    const LDAPAttributeHint &h = ld->ld_attr_hint;
    if (h.ah_entry != entry || h.ah_last == nullptr || h.ah_generation != ldap_message_generation())
        return nullptr;
    return &h;
}

// Positions a copy of an entry's state at the values of attr: the first
// attribute whose type equals attr (ignoring case). The attribute the walk
// returned last is tried first; it answers when no type before it can equal
// attr. false sets ld_errno (84 also when the entry has no such attribute).
bool find_values(LDAP *ld, const LDAPMessage *entry, const char *attr, BerElement *ber)
{
    if (ber_scanf(ber, "{x{") == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return false;
    }
    const char *first = ber->ber_ptr;
    const char *end = ber->ber_end;
    const bool translating = translates(ber);
    const size_t attr_length = std::strlen(attr);
    AttributeRead a;

    const LDAPAttributeHint *hint = translating ? nullptr : hint_for(ld, entry);
    if (hint != nullptr && hint->ah_first == first && hint->ah_sequences && hint->ah_last >= first &&
        hint->ah_last < end) {
        size_t word;
        uint64_t bit = hash_bit(hint->ah_hash, &word);
        if ((hint->ah_before[word] & bit) == 0 && read_attribute(hint->ah_last, end, &a) == AttributeStep::read &&
            type_matches(a, attr, attr_length)) {
            ber->ber_ptr = const_cast<char *>(a.values);
            return true;
        }
    }

    char name[attribute_buffer_size];
    for (const char *position = first;;) {
        if (position != first && !next_is_attribute(position, end))
            break;
        if (read_attribute(position, end, &a) != AttributeStep::read)
            break;
        bool match;
        if (translating) {
            size_t name_length;
            if (!attribute_name(ber, a, name, &name_length))
                break;
            match = strcasecmp(name, attr) == 0;
        } else {
            match = type_matches(a, attr, attr_length);
        }
        if (match) {
            ber->ber_ptr = const_cast<char *>(a.values);
            return true;
        }
        position = skip_values(a.values, end);
        if (position == nullptr)
            break;
    }
    ld->ld_errno = LDAP_DECODING_ERROR;
    return false;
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
    // Each step that fails leaves the walk after the steps that succeeded.
    const char *position = ber->ber_ptr;
    AttributeRead a;
    const char *after = nullptr;
    size_t name_length = 0;
    switch (read_attribute(position, ber->ber_end, &a)) {
    case AttributeStep::no_header:
        break;
    case AttributeStep::no_type:
        ber->ber_ptr = const_cast<char *>(a.after_header);
        break;
    case AttributeStep::read:
        if (!attribute_name(ber, a, name, &name_length)) {
            ber->ber_ptr = const_cast<char *>(a.after_header);
            break;
        }
        after = skip_values(a.values, ber->ber_end);
        ber->ber_ptr = const_cast<char *>(after != nullptr ? after : a.values);
        break;
    }
    if (after == nullptr) {
        std::free(name);
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    }
    remember_attribute(ld, entry, ber, position, a, name, name_length, after);
    std::memcpy(ld->ld_attrbuffer, name, name_length + 1);
    return name;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berp)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_first_attribute\n");
    if (entry == nullptr || berp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    BerElement *ber = alloc_ber_with_options(ld);
    *berp = ber;
    if (ber == nullptr)
        return nullptr;
    BerElement state;
    ldap_message_reader(entry, &state);
    ber->ber_buf = state.ber_buf;
    ber->ber_ptr = state.ber_ptr;
    ber->ber_end = state.ber_end;
    ber->ber_tag = state.ber_tag;
    ber->ber_len = state.ber_len;
    if (ber_scanf(ber, "{x{") == LBER_DEFAULT) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        ber_free(ber, 0);
        *berp = nullptr;
        return nullptr;
    }
    LDAPAttributeHint &hint = ld->ld_attr_hint;
    hint.ah_entry = entry;
    hint.ah_generation = ldap_message_generation();
    hint.ah_first = ber->ber_ptr;
    hint.ah_last = nullptr;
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
    BerElement copy;
    ldap_message_reader(entry, &copy);
    BerElement *ber = &copy;
    if (ber_scanf(ber, "{x{") == LBER_DEFAULT) {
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
    if (entry == nullptr || attr == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    BerElement copy;
    ldap_message_reader(entry, &copy);
    if (!find_values(ld, entry, attr, &copy))
        return nullptr;
    char **values = nullptr;
    if (ber_scanf(&copy, "[v]", &values) == LBER_DEFAULT) {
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
    if (entry == nullptr || attr == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    BerElement copy;
    ldap_message_reader(entry, &copy);
    if (!find_values(ld, entry, attr, &copy))
        return nullptr;
    struct berval **values = nullptr;
    if (ber_get_bervals_compact(&copy, &values) == LBER_DEFAULT) {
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
