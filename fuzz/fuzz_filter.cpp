// Fuzzes the filter encoder as referrals feed it: the input is the text of a
// referral URL. Its filter, when it has one, is encoded into a copy of a
// search request aimed at the URL (as a chased referral is), and the whole
// input is also encoded as a filter of its own. Both run with the session
// sending UTF-8 as it is and with the session translating from the local
// code page.
//
// Besides running clean: an encoded filter is one complete element, and a
// re-encoded request is one complete message.
#include <ldap.h>

#include <libldap/internal.h>

#include "build_tables.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The element begins at the start of the flattened bytes and ends at their end.
bool one_element(BerElement *ber)
{
    struct berval *flat = nullptr;
    if (ber_flatten(ber, &flat) != 0)
        return false;
    BerElement *in = ber_init(flat);
    bool ok = in != nullptr;
    if (ok) {
        ber_len_t length = 0;
        ok = ber_skip_tag(in, &length) != LBER_DEFAULT && in->ber_ptr + length == in->ber_end;
        ber_free(in, 1);
    }
    ber_bvfree(flat);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static LDAP *ld = nullptr;
    static BerElement *request = nullptr;
    if (ld == nullptr) {
        use_build_tree_tables();
        unsetenv("LDAP_CODEPAGE");
        ld = ldap_init("fuzz.invalid", 0);
        if (ld == nullptr)
            __builtin_trap();
        static char attribute[] = "cn";
        char *attrs[] = {attribute, nullptr};
        request = ldap_build_search_req(ld, "o=fuzz", LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 0);
        if (request == nullptr)
            __builtin_trap();
        ber_reset(request, 1); // as a sent request is kept: read from its start
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    for (int utf8 : {1, 0}) {
        ld->ld_utf8 = utf8;
        LDAPURLDesc *ludp = nullptr;
        if (ldap_url_parse_internal(text.c_str(), &ludp) == 0) {
            if (ludp->lud_filter != nullptr) {
                if (BerElement *next = re_encode_request(ld, request, 7, ludp)) {
                    if (!one_element(next))
                        __builtin_trap();
                    ber_free(next, 1);
                }
            }
            ldap_free_urldesc(ludp);
        }
        if (BerElement *ber = alloc_ber_with_options(ld)) {
            if (put_filter(ber, text.c_str(), 0) == 0 && !one_element(ber))
                __builtin_trap();
            ber_free(ber, 1);
        }
    }
    return 0;
}
