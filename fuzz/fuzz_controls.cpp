// Arbitrary bytes as controls: read as the controls element of a response
// with get_ctrls_from_ber, and as the value of each control the library
// parses (paged results, sort response, entry change, password policy),
// both directly and for every control the element yielded.
#include <ldap.h>

#include <libldap/internal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

LDAP *session()
{
    static LDAP *ld = ldap_init("127.0.0.1", 9);
    return ld;
}

void run_parsers(LDAPControl **list)
{
    LDAP *ld = session();
    unsigned long count = 0;
    struct berval *cookie = nullptr;
    if (ldap_parse_page_control(ld, list, &count, &cookie) == 0)
        ber_bvfree(cookie);
    unsigned long result = 0;
    char *attribute = nullptr;
    if (ldap_parse_sort_control(ld, list, &result, &attribute) == 0)
        std::free(attribute);
    int type = 0;
    char *prevdn = nullptr;
    int present = 0;
    long number = 0;
    if (ldap_parse_entrychange_control(ld, list, &type, &prevdn, &present, &number) == 0)
        std::free(prevdn);
    int error = 0;
    int warning = 0;
    long value = 0;
    ldap_parse_pwdpolicy_control(list, &error, &warning, &value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct berval input = {size, const_cast<char *>(reinterpret_cast<const char *>(data))};
    if (size == 0)
        input.bv_val = nullptr;

    // The bytes as a controls element.
    if (BerElement *ber = ber_init(&input)) {
        LDAPControl **ctrls = nullptr;
        if (get_ctrls_from_ber(ber, &ctrls) == 0 && ctrls != nullptr) {
            run_parsers(ctrls);
            // Each control again under every known OID.
            for (LDAPControl **c = ctrls; *c != nullptr; c++) {
                for (const char *oid : {LDAP_CONTROL_PAGEDRESULTS, LDAP_CONTROL_SORTRESPONSE, LDAP_CONTROL_ENTRYCHANGE,
                                        LDAP_CONTROL_PWDPOLICY}) {
                    LDAPControl copy = **c;
                    copy.ldctl_oid = const_cast<char *>(oid);
                    LDAPControl *one[] = {&copy, nullptr};
                    run_parsers(one);
                }
            }
        }
        ldap_controls_free(ctrls);
        ber_free(ber, 1);
    }

    // The bytes as the value of each known control.
    for (const char *oid : {LDAP_CONTROL_PAGEDRESULTS, LDAP_CONTROL_SORTRESPONSE, LDAP_CONTROL_ENTRYCHANGE,
                            LDAP_CONTROL_PWDPOLICY}) {
        LDAPControl ctrl = {const_cast<char *>(oid), input, 0};
        LDAPControl *list[] = {&ctrl, nullptr};
        run_parsers(list);
    }
    return 0;
}
