// Arbitrary text as an LDAP URL: the public and the internal parser and the
// recogniser. Every description that comes back is walked and freed.
#include <ldap.h>

#include <libldap/internal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

size_t walk(const LDAPURLDesc *desc)
{
    size_t total = 0;
    for (const char *s : {desc->lud_scheme, desc->lud_host, desc->lud_dn, desc->lud_filter})
        total += s != nullptr ? std::strlen(s) : 0;
    for (char **a = desc->lud_attrs; a != nullptr && *a != nullptr; a++)
        total += std::strlen(*a);
    return total + static_cast<size_t>(desc->lud_port) + static_cast<size_t>(desc->lud_scope);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string url(reinterpret_cast<const char *>(data), size);
    ldap_is_ldap_url(url.c_str());
    LDAPURLDesc *desc = nullptr;
    if (ldap_url_parse(url.c_str(), &desc) == 0) {
        walk(desc);
        ldap_free_urldesc(desc);
    } else if (desc != nullptr) {
        __builtin_trap(); // a failed parse leaves no description
    }
    desc = nullptr;
    if (ldap_url_parse_internal(url.c_str(), &desc) == 0) {
        walk(desc);
        ldap_free_urldesc(desc);
    }
    return 0;
}
