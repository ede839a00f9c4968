// Feeds the input to the DN splitting helpers: ldap_explode_dn and
// ldap_explode_rdn with and without types, ldap_dn2ufn and
// ldap_split_dns_name. Results must be NULL-terminated arrays of strings
// that the library's free functions release.
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

size_t consume(char **array)
{
    size_t count = 0;
    if (array != nullptr) {
        for (char **p = array; *p != nullptr; p++)
            count += std::strlen(*p) + 1;
        ldap_value_free(array);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *dn = text.c_str();

    char **with_types = ldap_explode_dn(dn, 0);
    char **without_types = ldap_explode_dn(dn, 1);
    check((with_types == nullptr) == (without_types == nullptr));
    consume(with_types);
    consume(without_types);

    char **rdn_with_types = ldap_explode_rdn(dn, 0);
    char **rdn_without_types = ldap_explode_rdn(dn, 1);
    check((rdn_with_types == nullptr) == (rdn_without_types == nullptr));
    consume(rdn_with_types);
    consume(rdn_without_types);

    ldap_memfree(ldap_dn2ufn(dn));

    char **parts = ldap_split_dns_name(dn);
    check(parts != nullptr);
    for (char **p = parts; *p != nullptr; p++)
        check(**p != '\0' && std::strpbrk(*p, "@.") == nullptr);
    consume(parts);
    return 0;
}
