// What the DN code shares inside the library: the error codes of the
// parser, the layout in which it allocates the records of a parsed DN, and
// the parser's entry points used by the other DN functions.
#ifndef QUV_LIBLDAP_DN_INTERNAL_H
#define QUV_LIBLDAP_DN_INTERNAL_H

#include "libdebug/trace.h"
#include "text.h"

#include <ldap.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// A trace site of the parser's hot paths. tracing holds quv::trace_enabled()
// as read once when the caller's work began, so that a disabled trace costs
// one relaxed load per scan or parse rather than one per site.
#define DN_TRACE(tracing, ...)                                                                     \
    do {                                                                                           \
        if (tracing)                                                                               \
            LDAP_TRACE(__VA_ARGS__);                                                               \
    } while (0)

namespace quv::dn {

// Codes left in the parser's error variable. Type errors and the value
// decoding error share the code 1.
inline constexpr int ERR_NONE = 0;
inline constexpr int ERR_EMPTY_VALUE = -1;   // nothing after '='
inline constexpr int ERR_BAD_TYPE = 1;       // malformed or missing type, or no '='
inline constexpr int ERR_BAD_ESCAPE = 2;     // a backslash before a character that may not be escaped
inline constexpr int ERR_BAD_HEX_PAIR = 3;   // a hexadecimal digit not followed by a second one
inline constexpr int ERR_BAD_HEX_STRING = 4; // a non-hexadecimal character in a '#' value
inline constexpr int ERR_BAD_CHARACTER = 6;  // a special character unescaped in a value
inline constexpr int ERR_BAD_OID = 7;        // a non-digit after a '.' of a numeric type
inline constexpr int ERR_BAD_STATE = 8;      // a machine found itself in an undefined state
inline constexpr int ERR_AFTER_VALUE = 9;    // text between a value's end and the separator
inline constexpr int ERR_VALUE_DECODING = 1; // the value decoder refused the value text
inline constexpr int ERR_NO_MEMORY = LDAP_NO_MEMORY;
inline constexpr int ERR_PARAMETER = LDAP_PARAM_ERROR; // a required DN is missing

// An RDN made by this library is one allocation holding the record and its
// first element, so that a DN of single-valued RDNs costs one allocation per
// RDN less; further elements, types and values are allocations of their own.
// Wherever the first element ends up in the list (the sorted mode moves it),
// it is released with its RDN. Any other element is freed on its own, so that
// trees an application built or changed are released too.
struct RdnBlock {
    LDAPRdn rdn;
    LDAPRdnElem first;
};
static_assert(offsetof(RdnBlock, first) == sizeof(LDAPRdn));

// The place of the built-in first element of an RDN made by this library;
// only compared with for other RDNs.
inline const LDAPRdnElem *built_in_element(const LDAPRdn *rdn)
{
    return reinterpret_cast<const LDAPRdnElem *>(rdn + 1);
}

// Makes an empty DN: no RDNs, no canonical strings.
inline LDAPDn *new_dn()
{
    auto dn = static_cast<LDAPDn *>(std::malloc(sizeof(LDAPDn)));
    if (dn != nullptr) {
        dn->dn_rdns = nullptr;
        dn->dn_count = 0;
        dn->dn_norm = nullptr;
        dn->dn_norm_upper = nullptr;
    }
    return dn;
}

// Makes an empty RDN with room for its first element.
inline LDAPRdn *new_rdn()
{
    auto block = static_cast<RdnBlock *>(std::malloc(sizeof(RdnBlock)));
    if (block == nullptr)
        return nullptr;
    block->rdn.rdn_elems = nullptr;
    block->rdn.rdn_count = 0;
    block->rdn.rdn_next = nullptr;
    return &block->rdn;
}

// The record for the next element of rdn, holding no strings and no
// successor: the built-in one for the first element, else a new allocation.
inline LDAPRdnElem *new_element(LDAPRdn *rdn)
{
    LDAPRdnElem *elem = rdn->rdn_elems == nullptr
                            ? &reinterpret_cast<RdnBlock *>(rdn)->first
                            : static_cast<LDAPRdnElem *>(std::malloc(sizeof(LDAPRdnElem)));
    if (elem != nullptr) {
        elem->elem_ava.ava_type = nullptr;
        elem->elem_ava.ava_value = nullptr;
        elem->elem_next = nullptr;
    }
    return elem;
}

// Releases an element record that is not in rdn's list (yet or any more).
inline void discard_element(const LDAPRdn *rdn, LDAPRdnElem *elem)
{
    std::free(elem->elem_ava.ava_type);
    std::free(elem->elem_ava.ava_value);
    if (elem != built_in_element(rdn))
        std::free(elem);
}

inline void free_elements(const LDAPRdn *rdn)
{
    LDAPRdnElem *elem = rdn->rdn_elems;
    while (elem != nullptr) {
        LDAPRdnElem *next = elem->elem_next;
        discard_element(rdn, elem);
        elem = next;
    }
}

inline void free_rdns(LDAPRdn *rdn)
{
    while (rdn != nullptr) {
        LDAPRdn *next = rdn->rdn_next;
        free_elements(rdn);
        std::free(rdn);
        rdn = next;
    }
}

struct DnDeleter {
    void operator()(LDAPDn *dn) const { ldap_dn_free(dn); }
};
using DnPtr = std::unique_ptr<LDAPDn, DnDeleter>;

// Releases an RDN under construction (one not yet linked into a DN).
struct RdnDeleter {
    void operator()(LDAPRdn *rdn) const
    {
        if (rdn != nullptr) {
            rdn->rdn_next = nullptr;
            free_rdns(rdn);
        }
    }
};
using RdnPtr = std::unique_ptr<LDAPRdn, RdnDeleter>;

// A value in the canonical string: a backslash goes before a leading blank or
// '#', before every character with a meaning in the string form, and before a
// trailing blank, so that the string parses back into the same value.
inline bool needs_escape(const char *value, size_t i, size_t length)
{
    switch (value[i]) {
    case '\\':
    case '"':
    case '>':
    case '<':
    case '=':
    case ',':
    case ';':
    case '+':
        return true;
    case '#':
        return i == 0;
    case ' ':
        return i == 0 || i + 1 == length;
    default:
        return false;
    }
}

inline const char *or_empty(const char *s)
{
    return s != nullptr ? s : "";
}

// ldap_dn_parse, without the canonical strings when canonical is false (the
// splitting helpers format the RDNs themselves). err receives the parser's
// code; the result is none only when memory ran out at the start.
LDAPDn *parse_dn(const char *text, int mode, int &err, bool canonical);

// Sets the canonical strings of a DN from its RDNs; false when memory runs
// out, leaving them unset.
bool build_canonical_strings(LDAPDn *dn);

} // namespace quv::dn

#endif
