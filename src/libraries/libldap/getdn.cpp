// Distinguished names: the public DN functions. ldap_dn_parse parses the LDAP
// string form into RDNs and their type=value elements with a canonical
// string (the parser is in dn_parse.cpp); ldap_dn_parent and ldap_dn_concat
// make new DNs from the RDNs of others; ldap_dn_dump and ldap_dn_free show and
// release a parsed DN; ldap_explode_dn, ldap_explode_rdn, ldap_dn2ufn and
// ldap_split_dns_name split a DN, an RDN or a DNS-style name into strings for
// applications.
#include "libldap/dn_internal.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

using namespace quv::dn;

namespace {

// A NULL-terminated array of strings under construction; released with
// everything in it unless release() hands it over.
class StringArray {
public:
    StringArray() = default;
    StringArray(const StringArray &) = delete;
    StringArray &operator=(const StringArray &) = delete;
    // Frees just the first count_ entries, then the array. After release() items_ is null, so
    // strings that were handed over are left alone.
    ~StringArray()
    {
        if (items_ != nullptr) {
            for (size_t i = 0; i < count_; i++)
                std::free(items_[i]);
            std::free(items_);
        }
    }

    // Makes room for capacity strings and the terminator.
    bool reserve(size_t capacity)
    {
        // The null test matters for reserve(0) on a new object: 0 <= 0 holds, yet the one slot for
        // the terminator still has to be allocated.
        if (capacity <= capacity_ && items_ != nullptr)
            return true;
        // Keeps (capacity + 1) * sizeof(char *) from wrapping round to a small allocation.
        if (capacity >= SIZE_MAX / sizeof(char *) - 1)
            return false;
        // The result goes into a separate variable because a failed realloc leaves the old block
        // valid; items_ must still point to it so that the destructor can free it.
        auto grown = static_cast<char **>(std::realloc(items_, (capacity + 1) * sizeof(char *)));
        if (grown == nullptr)
            return false;
        items_ = grown;
        capacity_ = capacity;
        // realloc does not initialise the new room, so the terminator is written here. The array
        // is thus well formed even before the first append.
        items_[count_] = nullptr;
        return true;
    }

    // Takes ownership of item; a null item (a failed allocation) fails.
    bool append(char *item)
    {
        if (item == nullptr)
            return false;
        // Capacity doubles from 8, or from whatever was reserved: a fourth string after reserve(3)
        // makes room for 6. Ownership of item passed on entry, so a failed growth must free it
        // here; callers never free it themselves.
        if (count_ == capacity_ && !reserve(capacity_ == 0 ? 8 : capacity_ * 2)) {
            std::free(item);
            return false;
        }
        items_[count_++] = item;
        items_[count_] = nullptr;
        return true;
    }

    // Hands the array and its strings to the caller and leaves this object empty. With nothing
    // appended the result is an array holding just the NULL terminator, so a null return means
    // that memory ran out and not that there were no strings.
    char **release()
    {
        if (items_ == nullptr && !reserve(0))
            return nullptr;
        char **items = items_;
        items_ = nullptr;
        count_ = capacity_ = 0;
        return items;
    }

private:
    char **items_ = nullptr;
    size_t count_ = 0;
    // Counts strings only; the allocation has one slot more for the terminator, so items_[count_]
    // is in range even when count_ equals capacity_.
    size_t capacity_ = 0;
};

// ---- Formatting -----------------------------------------------------------

// The ways ldap_explode_dn and ldap_dn2ufn write the elements of an RDN.
enum class Format {
    TypeAndEscapedValue, // as in the canonical string
    EscapedValue,        // values only, escaped as in the canonical string
};

// Measures, then writes, the elements of RDNs in one of the formats. The
// total of the lengths of strings held in memory, each at most doubled, cannot
// overflow a size_t.
class RdnWriter {
public:
    explicit RdnWriter(Format format) : format_(format) {}

    // Gives the exact number of characters write_rdn will produce, without a NUL. The two must
    // change together, since the buffers are sized from this result. For type "cn" and value "a,b"
    // with one position needing an escape, that is 2 + 1 for "cn=", 3 for the value and 1 for the
    // backslash: 7.
    size_t measure_rdn(const LDAPRdn *rdn) const
    {
        size_t total = 0;
        for (const LDAPRdnElem *elem = rdn->rdn_elems; elem != nullptr; elem = elem->elem_next) {
            if (elem != rdn->rdn_elems)
                total++; // '+'
            if (format_ == Format::TypeAndEscapedValue)
                total += std::strlen(or_empty(elem->elem_ava.ava_type)) + 1;
            const char *value = or_empty(elem->elem_ava.ava_value);
            size_t length = std::strlen(value);
            total += length;
            for (size_t i = 0; i < length; i++)
                total += needs_escape(value, i, length);
        }
        return total;
    }

    // Writes no terminator and returns the position just past the last character, so that
    // format_rdns can go on with a ',' and format_rdn can end the string there. The room at out
    // must be at least measure_rdn(rdn).
    char *write_rdn(char *out, const LDAPRdn *rdn) const
    {
        for (const LDAPRdnElem *elem = rdn->rdn_elems; elem != nullptr; elem = elem->elem_next) {
            if (elem != rdn->rdn_elems)
                *out++ = '+';
            if (format_ == Format::TypeAndEscapedValue) {
                const char *type = or_empty(elem->elem_ava.ava_type);
                size_t type_length = std::strlen(type);
                std::memcpy(out, type, type_length);
                out += type_length;
                *out++ = '=';
            }
            const char *value = or_empty(elem->elem_ava.ava_value);
            size_t length = std::strlen(value);
            for (size_t i = 0; i < length; i++) {
                if (needs_escape(value, i, length))
                    *out++ = '\\';
                *out++ = value[i];
            }
        }
        return out;
    }

    // All RDNs from first on, joined by ','.
    char *format_rdns(const LDAPRdn *first) const
    {
        size_t total = 0;
        // The comparison adds 1 for each RDN but the first, which is its ','. RDNs of 4, 5 and 6
        // characters give 5 + 6 + 6 = 17, and 18 bytes are allocated.
        for (const LDAPRdn *rdn = first; rdn != nullptr; rdn = rdn->rdn_next)
            total += measure_rdn(rdn) + (rdn != first);
        auto text = static_cast<char *>(std::malloc(total + 1));
        if (text == nullptr)
            return nullptr;
        char *out = text;
        for (const LDAPRdn *rdn = first; rdn != nullptr; rdn = rdn->rdn_next) {
            if (rdn != first)
                *out++ = ',';
            out = write_rdn(out, rdn);
        }
        *out = '\0';
        return text;
    }

    // Returns null when memory runs out; the callers pass that straight to StringArray::append,
    // which reports it as a failure.
    char *format_rdn(const LDAPRdn *rdn) const
    {
        auto text = static_cast<char *>(std::malloc(measure_rdn(rdn) + 1));
        if (text != nullptr)
            *write_rdn(text, rdn) = '\0';
        return text;
    }

private:
    Format format_;
};

// ---- Copying --------------------------------------------------------------

LDAPRdn *copy_rdn(const LDAPRdn *from)
{
    // Owns the copy while it is being built, so the early returns below need no clean-up of their
    // own.
    RdnPtr rdn(new_rdn());
    if (!rdn)
        return nullptr;
    LDAPRdnElem **tail = &rdn->rdn_elems;
    int count = 0;
    for (const LDAPRdnElem *elem = from->rdn_elems; elem != nullptr; elem = elem->elem_next) {
        // Each copy is linked into the list before its strings are duplicated, so that a failure
        // in between leaves it reachable from the RDN.
        LDAPRdnElem *copy = new_element(rdn.get());
        if (copy == nullptr)
            return nullptr;
        *tail = copy;
        tail = &copy->elem_next;
        // A null type or value stays null in the copy; only a failed duplication of an existing
        // string counts as an error.
        if (elem->elem_ava.ava_type != nullptr &&
            (copy->elem_ava.ava_type = copy_string(elem->elem_ava.ava_type)) == nullptr)
            return nullptr;
        if (elem->elem_ava.ava_value != nullptr &&
            (copy->elem_ava.ava_value = copy_string(elem->elem_ava.ava_value)) == nullptr)
            return nullptr;
        // The count stops at INT_MAX instead of overflowing, while the list itself still receives
        // every element.
        if (count < INT_MAX)
            count++;
    }
    rdn->rdn_count = count;
    return rdn.release();
}

// Appends copies of the RDNs from first on to dn.
bool append_copies(LDAPDn *dn, LDAPRdn **&tail, const LDAPRdn *first)
{
    // tail is a reference to the caller's pointer and is left at the last link, so a second call
    // continues the same list; ldap_dn_concat depends on this. On failure the copies made so far
    // stay linked in dn for its owner to release.
    for (const LDAPRdn *rdn = first; rdn != nullptr; rdn = rdn->rdn_next) {
        // dn_count is a signed int, so a list that would overflow it is refused. The callers
        // report this as ERR_NO_MEMORY, like a failed allocation.
        if (dn->dn_count == INT_MAX)
            return false;
        LDAPRdn *copy = copy_rdn(rdn);
        if (copy == nullptr)
            return false;
        *tail = copy;
        tail = &copy->rdn_next;
        dn->dn_count++;
    }
    return true;
}

// A text with neither '=' nor ',' is a DNS-style name such as user@host.example.
bool is_dns_style(const char *text)
{
    // Null and empty text are not DNS-style, so both go on to the DN parser. A single word such as
    // "host" is.
    return text != nullptr && *text != '\0' && std::strpbrk(text, "=,") == nullptr;
}

// Lets the functions below write their error code without testing err each time. The fallback is
// the caller's local variable because the returned reference must stay valid for as long as that
// caller uses it.
int &error_slot(int *err, int &fallback)
{
    return err != nullptr ? *err : fallback;
}

} // namespace

// ---- Public interface -----------------------------------------------------

LDAPDn *ldap_dn_parse(const char *dn, int mode, int *err)
{
    int fallback;
    return parse_dn(dn, mode, error_slot(err, fallback), true);
}

// Copies every RDN but the first into a new DN and builds its canonical strings afresh. The result
// shares nothing with dn and is released with ldap_dn_free.
LDAPDn *ldap_dn_parent(const LDAPDn *dn, int *err)
{
    int fallback;
    int &error = error_slot(err, fallback);
    error = ERR_NONE;
    if (dn == nullptr) {
        error = ERR_PARAMETER;
        return nullptr;
    }
    // A DN with no RDN or just one has no parent. That returns null with ERR_NONE, so a caller
    // must look at err to tell it from a failure.
    if (dn->dn_rdns == nullptr || dn->dn_rdns->rdn_next == nullptr)
        return nullptr;
    DnPtr parent(new_dn());
    // Nothing may be read through a null parent; tail is null then, and the condition below stops
    // at !parent before using it.
    LDAPRdn **tail = parent ? &parent->dn_rdns : nullptr;
    if (!parent || !append_copies(parent.get(), tail, dn->dn_rdns->rdn_next) ||
        !build_canonical_strings(parent.get())) {
        error = ERR_NO_MEMORY;
        return nullptr;
    }
    return parent.release();
}

// Puts copies of dn1's RDNs before those of dn2: two and three RDNs give a DN of five. One
// argument may be null and adds nothing; both null is a parameter error. Neither input is changed,
// so the same DN may be given twice.
LDAPDn *ldap_dn_concat(const LDAPDn *dn1, const LDAPDn *dn2, int *err)
{
    int fallback;
    int &error = error_slot(err, fallback);
    error = ERR_NONE;
    if (dn1 == nullptr && dn2 == nullptr) {
        error = ERR_PARAMETER;
        return nullptr;
    }
    DnPtr dn(new_dn());
    LDAPRdn **tail = dn ? &dn->dn_rdns : nullptr;
    if (!dn || (dn1 != nullptr && !append_copies(dn.get(), tail, dn1->dn_rdns)) ||
        (dn2 != nullptr && !append_copies(dn.get(), tail, dn2->dn_rdns)) ||
        !build_canonical_strings(dn.get())) {
        error = ERR_NO_MEMORY;
        return nullptr;
    }
    return dn.release();
}

// Writes the structure of a parsed DN to the trace. The element loop follows
// the RDN's own count, so an element list shorter than its count shows as an
// error line.
void ldap_dn_dump(const LDAPDn *dn)
{
    if (dn == nullptr || !quv::trace_class_enabled(LDAP_TRC_ANY))
        return;
    LDAP_TRACE(LDAP_TRC_ANY, "\nNumber of DN elements=%d\n", dn->dn_count);
    for (const LDAPRdn *rdn = dn->dn_rdns; rdn != nullptr; rdn = rdn->rdn_next) {
        LDAP_TRACE(LDAP_TRC_ANY, "\tNumber of RDN elements=%d\n", rdn->rdn_count);
        const LDAPRdnElem *elem = rdn->rdn_elems;
        for (int i = 0; i < rdn->rdn_count; i++) {
            if (elem == nullptr) {
                LDAP_TRACE(LDAP_TRC_ANY, "\t\t%d -> Error - NULL RDN or RDN name!\n", i);
                break;
            }
            // A null type is traced as an error but the loop goes on, whereas a missing element
            // ends it. The tests also keep null pointers from reaching the %s conversions.
            if (elem->elem_ava.ava_type == nullptr)
                LDAP_TRACE(LDAP_TRC_ANY, "\t\t%d -> Error - NULL RDN or RDN name!\n", i);
            else if (elem->elem_ava.ava_value == nullptr)
                LDAP_TRACE(LDAP_TRC_ANY, "\t\t%d -> %s=NULL\n", i, elem->elem_ava.ava_type);
            else
                LDAP_TRACE(LDAP_TRC_ANY, "\t\t%d -> %s=%s\n", i, elem->elem_ava.ava_type,
                           elem->elem_ava.ava_value);
            elem = elem->elem_next;
        }
    }
}

void ldap_dn_free(LDAPDn *dn)
{
    if (dn == nullptr)
        return;
    // The lists and strings are reached through dn, so dn itself is freed last.
    free_rdns(dn->dn_rdns);
    std::free(dn->dn_norm);
    std::free(dn->dn_norm_upper);
    std::free(dn);
}

// Splits at '@' and '.', and runs of separators count as one: "user@host..example" gives "user",
// "host" and "example". Text without any other character gives an array with only the terminator;
// null means a null name or no memory.
char **ldap_split_dns_name(const char *name)
{
    if (name == nullptr)
        return nullptr;
    StringArray parts;
    if (!parts.reserve(8))
        return nullptr;
    std::string_view rest(name);
    for (;;) {
        size_t begin = rest.find_first_not_of("@.");
        if (begin == std::string_view::npos)
            break;
        rest.remove_prefix(begin);
        size_t end = rest.find_first_of("@.");
        if (end == std::string_view::npos)
            end = rest.size();
        if (!parts.append(copy_string(rest.substr(0, end))))
            return nullptr;
        // The separator stays at the front of rest, and the search at the top of the next round
        // skips it with any that follow.
        rest.remove_prefix(end);
    }
    return parts.release();
}

// Gives one string per RDN, with multi-valued RDNs kept together: "cn=a+sn=b,o=c" becomes
// "cn=a+sn=b" and "o=c", or "a+b" and "c" with notypes. DNS-style text is split into its parts
// instead, and notypes has no effect there.
char **ldap_explode_dn(const char *dn, int notypes)
{
    if (is_dns_style(dn))
        return ldap_split_dns_name(dn);
    int err;
    DnPtr parsed(parse_dn(dn, LDAP_DN_MODE_ORDERED, err, false));
    // Only a positive code rejects the DN; zero and negative codes let a parsed result through.
    if (!parsed || err > 0)
        return nullptr;
    StringArray parts;
    // The count merely avoids repeated growth; append would enlarge the array if the list were
    // longer.
    if (!parts.reserve(static_cast<size_t>(parsed->dn_count)))
        return nullptr;
    RdnWriter writer(notypes ? Format::EscapedValue : Format::TypeAndEscapedValue);
    for (const LDAPRdn *rdn = parsed->dn_rdns; rdn != nullptr; rdn = rdn->rdn_next)
        if (!parts.append(writer.format_rdn(rdn)))
            return nullptr;
    return parts.release();
}

// Splits the first RDN only, one string per element, and ignores any RDNs after it. Unlike
// ldap_explode_dn it adds no escapes to the values and does not treat DNS-style text specially.
char **ldap_explode_rdn(const char *rdn, int notypes)
{
    int err;
    DnPtr parsed(parse_dn(rdn, LDAP_DN_MODE_ORDERED, err, false));
    if (!parsed || err > 0)
        return nullptr;
    StringArray parts;
    const LDAPRdn *first = parsed->dn_rdns;
    if (!parts.reserve(first != nullptr ? static_cast<size_t>(first->rdn_count) : 0))
        return nullptr;
    if (first != nullptr) {
        for (const LDAPRdnElem *elem = first->rdn_elems; elem != nullptr; elem = elem->elem_next) {
            std::string_view type(elem->elem_ava.ava_type);
            std::string_view value(elem->elem_ava.ava_value);
            // Type "cn" and value "a" need 2 + 1 + 1 = 4 characters, or 1 with notypes; the
            // terminator is added in the allocation.
            size_t length = notypes ? value.size() : type.size() + 1 + value.size();
            auto text = static_cast<char *>(std::malloc(length + 1));
            if (text != nullptr) {
                char *out = text;
                if (!notypes) {
                    std::memcpy(out, type.data(), type.size());
                    out += type.size();
                    *out++ = '=';
                }
                std::memcpy(out, value.data(), value.size());
                // out points at the start of the value, past any "type=" prefix, so the index is
                // the value's size and not length.
                out[value.size()] = '\0';
            }
            if (!parts.append(text))
                return nullptr;
        }
    }
    return parts.release();
}

// Gives the values of all RDNs as one string joined by ',', without types; the caller frees it.
// DNS-style text is returned as a plain copy.
char *ldap_dn2ufn(const char *dn)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_dn2ufn\n");
    if (is_dns_style(dn))
        return copy_string(dn);
    int err;
    DnPtr parsed(parse_dn(dn, LDAP_DN_MODE_ORDERED, err, false));
    // A DN that parses to no RDNs gives null here, whereas ldap_explode_dn returns an empty array
    // for it.
    if (!parsed || err > 0 || parsed->dn_rdns == nullptr)
        return nullptr;
    return RdnWriter(Format::EscapedValue).format_rdns(parsed->dn_rdns);
}
