// Arbitrary bytes as the server's answers to a search, an extended
// operation and another search (message ids 1, 2 and 3): every message that
// ldap_result hands over, and every message of its chain, is read with
// ldap_get_dn and ldap_parse_extended_result, whatever its type, and a DN
// that comes back is exploded and rendered as a user-friendly name.
//
// The target runs in a network namespace of its own (see session_pair.h);
// where none can be made, chasing is turned off.
#include "session_pair.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool isolated = false;

void read_message(LDAP *ld, LDAPMessage *message)
{
    if (char *dn = ldap_get_dn(ld, message)) {
        ldap_value_free(ldap_explode_dn(dn, 0));
        ldap_value_free(ldap_explode_dn(dn, 1));
        ldap_memfree(ldap_dn2ufn(dn));
        ldap_memfree(dn);
    }
    char *oid = nullptr;
    struct berval *value = nullptr;
    if (ldap_parse_extended_result(ld, message, &oid, &value, 0) == LDAP_SUCCESS) {
        if (oid != nullptr && std::strlen(oid) > 65536)
            __builtin_trap();
        if (value != nullptr && value->bv_len > 0 && value->bv_val == nullptr)
            __builtin_trap();
    }
    ldap_memfree(oid);
    ber_bvfree(value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    isolated = isolate_network();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int peer = -1;
    LDAP *ld = session_on_socket_pair(&peer);
    if (ld == nullptr)
        return 0;
    if (!isolated)
        ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    int msgid = 0;
    ldap_search(ld, "o=fuzz", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    struct berval request = {3, const_cast<char *>("abc")};
    ldap_extended_operation(ld, "1.3.6.1.4.1.4203.1.11.3", &request, nullptr, nullptr, &msgid);
    ldap_search(ld, "o=fuzz", LDAP_SCOPE_BASE, "(cn=x)", nullptr, 0);
    feed_and_close(peer, data, size);

    for (int guard = 0; guard < 4096; guard++) {
        struct timeval zero = {0, 0};
        LDAPMessage *res = nullptr;
        int type = ldap_result(ld, LDAP_RES_ANY, guard % 2, &zero, &res);
        for (LDAPMessage *m = res; m != nullptr; m = ldap_next_message(ld, m))
            read_message(ld, m);
        if (res != nullptr) {
            // The freeing form takes the message over.
            ldap_parse_extended_result(ld, res, nullptr, nullptr, 1);
            res = nullptr;
        }
        if (type <= 0)
            break;
    }
    ldap_unbind(ld);
    return 0;
}
