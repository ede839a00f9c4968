// Parses the input as a DN in both modes and checks what the parser promises:
// a canonical string exactly when no error was reported, counts that agree
// with the lists, a canonical string that parses back into itself, and
// parents and concatenations whose canonical strings follow from their parts.
// Every DN is dumped through the trace (to /dev/null) and freed.
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

int count_rdns(const LDAPDn *dn)
{
    int count = 0;
    for (const LDAPRdn *rdn = dn->dn_rdns; rdn != nullptr; rdn = rdn->rdn_next) {
        int elems = 0;
        for (const LDAPRdnElem *e = rdn->rdn_elems; e != nullptr; e = e->elem_next) {
            check(e->elem_ava.ava_type != nullptr && e->elem_ava.ava_value != nullptr);
            elems++;
        }
        check(elems == rdn->rdn_count && elems > 0);
        count++;
    }
    check(count == dn->dn_count);
    return count;
}

// The canonical string parses back into itself unless a value is empty or
// begins or ends with a tab or line feed, which the canonical form does not
// escape.
bool round_trips(const LDAPDn *dn)
{
    for (const LDAPRdn *rdn = dn->dn_rdns; rdn != nullptr; rdn = rdn->rdn_next)
        for (const LDAPRdnElem *e = rdn->rdn_elems; e != nullptr; e = e->elem_next) {
            const char *v = e->elem_ava.ava_value;
            size_t n = std::strlen(v);
            if (n == 0 || v[0] == '\t' || v[0] == '\n' || v[n - 1] == '\t' || v[n - 1] == '\n')
                return false;
        }
    return true;
}

void check_dn(const std::string &text, int mode)
{
    int err = 12345;
    LDAPDn *dn = ldap_dn_parse(text.c_str(), mode, &err);
    check(dn != nullptr);
    count_rdns(dn);
    ldap_dn_dump(dn);
    check((err == 0) == (dn->dn_norm != nullptr));
    if (err == 0) {
        check(dn->dn_norm_upper != nullptr && std::strlen(dn->dn_norm) == std::strlen(dn->dn_norm_upper));
        if (mode == LDAP_DN_MODE_ORDERED && round_trips(dn)) {
            int again_err;
            LDAPDn *again = ldap_dn_parse(dn->dn_norm, mode, &again_err);
            check(again_err == 0 && std::strcmp(again->dn_norm, dn->dn_norm) == 0);
            ldap_dn_free(again);
        }

        int parent_err;
        LDAPDn *parent = ldap_dn_parent(dn, &parent_err);
        check(parent_err == 0);
        if (dn->dn_count < 2) {
            check(parent == nullptr);
        } else {
            check(parent != nullptr && parent->dn_count == dn->dn_count - 1);
            count_rdns(parent);
            std::string norm = dn->dn_norm;
            std::string suffix = std::string(",") + parent->dn_norm;
            check(norm.size() > suffix.size() &&
                  norm.compare(norm.size() - suffix.size(), suffix.size(), suffix) == 0);
        }

        int concat_err;
        LDAPDn *both = ldap_dn_concat(dn, parent, &concat_err);
        check(both != nullptr && concat_err == 0);
        check(both->dn_count == dn->dn_count + (parent != nullptr ? parent->dn_count : 0));
        count_rdns(both);
        std::string expected = dn->dn_norm;
        if (parent != nullptr && parent->dn_count > 0)
            expected += std::string(expected.empty() ? "" : ",") + parent->dn_norm;
        check(expected == both->dn_norm);
        ldap_dn_dump(both);
        ldap_dn_free(both);
        ldap_dn_free(parent);
    }
    ldap_dn_free(dn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool tracing = [] {
        ldap_set_debug_file("/dev/null");
        ldap_set_debug_level(-1);
        return true;
    }();
    (void)tracing;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the parser reads C strings
    check_dn(text, LDAP_DN_MODE_ORDERED);
    check_dn(text, LDAP_DN_MODE_SORTED);
    return 0;
}
