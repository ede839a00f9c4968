// Arbitrary bytes as a server's response stream: a session whose default
// connection is one end of a socket pair sends three searches, the input is
// written to the other end, which is then closed, and every message that
// ldap_result hands over is walked with the parsing and navigation functions.
//
// Referrals in the input name arbitrary hosts. The target runs in a network
// namespace of its own, where no interface is up, so a chase fails at once
// and nothing leaves the machine; where no namespace can be made, chasing is
// turned off instead.
#include "session_pair.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool isolated = false;

void walk(LDAP *ld, LDAPMessage *res)
{
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
            ldap_value_free(ldap_get_values(ld, e, a));
            ldap_value_free_len(ldap_get_values_len(ld, e, a));
            ldap_memfree(a);
        }
        ldap_ber_free(ber, 0);
        ldap_count_attributes(ld, e);
        LDAPControl **controls = nullptr;
        ldap_get_entry_controls_np(ld, e, &controls);
        ldap_controls_free(controls);
    }
    for (LDAPMessage *r = ldap_first_reference(ld, res); r != nullptr; r = ldap_next_reference(ld, r)) {
        char **urls = nullptr;
        LDAPControl **controls = nullptr;
        if (ldap_parse_reference_np(ld, r, &urls, &controls, 0) == 0) {
            ldap_value_free(urls);
            ldap_controls_free(controls);
        }
    }
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char **referrals = nullptr;
    LDAPControl **controls = nullptr;
    if (ldap_parse_result(ld, res, &code, &matched, &text, &referrals, &controls, 0) == 0) {
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_value_free(referrals);
        ldap_controls_free(controls);
    }
    struct berval *cred = nullptr;
    if (ldap_msgtype(res) == LDAP_RES_BIND) {
        ldap_parse_sasl_bind_result(ld, res, &cred, 0);
        ber_bvfree(cred);
    }
    ldap_count_entries(ld, res);
    ldap_count_references(ld, res);
    ldap_result2error(ld, res, 0);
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
    for (int i = 0; i < 3; i++)
        ldap_search(ld, "o=fuzz", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    feed_and_close(peer, data, size);

    // One message at a time, then whole chains, until the stream ends.
    for (int round = 0; round < 2; round++) {
        for (int guard = 0; guard < 4096; guard++) {
            struct timeval zero = {0, 0};
            LDAPMessage *res = nullptr;
            int type = ldap_result(ld, round == 0 ? LDAP_RES_ANY : 2, round, &zero, &res);
            if (res != nullptr) {
                walk(ld, res);
                ldap_msgfree(res);
            }
            if (type <= 0)
                break;
        }
    }
    ldap_unbind(ld);
    return 0;
}
