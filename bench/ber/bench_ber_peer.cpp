// The BER benchmark against the peer: Debian's OpenLDAP liblber, built with
// its own header (/usr/include/lber.h), never ours. The same calls as
// bench_ber.cpp, in the peer's argument types (ber_tag_t tags, ber_len_t
// lengths for o, ber_int_t integers).
#include <lber.h>

#include "workload.h"

#include <cstdlib>

using namespace ber_bench;

namespace {

// Encodes a search request and decodes a search result entry with liblber, and times both. Each
// function has a checking mode and a cheap one: main runs the checking mode once, outside the
// clock, for the hash it reports, then times the cheap mode, so hashing stays out of the rate.
// Each call creates and frees its own BerElement, and a failed library call or a wrong count
// aborts the program.
uint64_t encode_search_request(uint64_t *digest)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr)
        std::abort();
    // The first call leaves two sequences open, the message and the 0x63 request; the final
    // "{v}}}" closes its own attribute list and then those two. Each t sets the tag of the item
    // after it.
    int ok = ber_printf(ber, "{it{seeiib", static_cast<ber_int_t>(message_id), static_cast<ber_tag_t>(tag_search_request),
                        base_dn, static_cast<ber_int_t>(scope_subtree), static_cast<ber_int_t>(deref_always),
                        static_cast<ber_int_t>(size_limit), static_cast<ber_int_t>(time_limit), static_cast<ber_int_t>(0)) != -1 &&
             ber_printf(ber, "t[", static_cast<ber_tag_t>(tag_filter_and)) != -1 &&
             ber_printf(ber, "t{ss}", static_cast<ber_tag_t>(tag_filter_equality), "objectClass", "person") != -1 &&
             ber_printf(ber, "t{s{to}}", static_cast<ber_tag_t>(tag_filter_substrings), "cn",
                        static_cast<ber_tag_t>(tag_substring_initial), "Jo", static_cast<ber_len_t>(2)) != -1 &&
             ber_printf(ber, "ts", static_cast<ber_tag_t>(tag_filter_present), "mail") != -1 &&
             ber_printf(ber, "]") != -1 && ber_printf(ber, "{v}}}", attributes) != -1;
    struct berval *flat = nullptr;
    if (!ok || ber_flatten(ber, &flat) != 0)
        std::abort();
    uint64_t size = flat->bv_len;
    if (digest != nullptr)
        *digest = fnv1a(flat->bv_val, flat->bv_len);
    ber_bvfree(flat);
    ber_free(ber, 1);
    return size;
}

uint64_t decode_search_result_entry(struct berval *pdu, bool verify)
{
    BerElement *ber = ber_init(pdu);
    if (ber == nullptr)
        std::abort();
    ber_int_t msgid = 0;
    char *dn = nullptr;
    if (ber_scanf(ber, "{i{a", &msgid, &dn) == LBER_DEFAULT)
        std::abort();
    uint64_t check = verify ? fnv1a(dn, std::strlen(dn)) : dn[0];
    ber_memfree(dn);
    int attributes_read = 0, values_read = 0;
    ber_len_t len;
    char *last;
    // ber_first_element sets last to the end of the attribute list, where ber_next_element returns
    // LBER_DEFAULT. Both only peek at the tag, so the scan below still reads the whole element.
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        char *type = nullptr;
        struct berval **values = nullptr;
        if (ber_scanf(ber, "{aV}", &type, &values) == LBER_DEFAULT)
            std::abort();
        attributes_read++;
        if (verify)
            check = fnv1a(type, std::strlen(type), check);
        for (struct berval **v = values; v != nullptr && *v != nullptr; v++, values_read++)
            check = verify ? fnv1a((*v)->bv_val, (*v)->bv_len, check) : check + (*v)->bv_len;
        ber_memfree(type);
        ber_bvecfree(values);
    }
    // The attributes carry 1, 2, 3, 1, 2, 3... values: six full groups give 36 and the last two
    // attributes 1 + 2, so 39 in all.
    if (msgid != message_id || attributes_read != entry_attributes || values_read != entry_values)
        std::abort();
    ber_free(ber, 1);
    return check;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = seconds_from_arguments(argc, argv);
    uint64_t digest = 0;
    encode_search_request(&digest);
    if (wanted(argc, argv, "encode"))
        report("openldap", "encode", operations_per_second([] { encode_search_request(nullptr); }, seconds), digest);

    std::string entry = search_result_entry();
    // pdu only points into entry, which must stay alive and unchanged during the timed loop;
    // ber_init copies the bytes, so each decode starts from the same input.
    struct berval pdu;
    pdu.bv_len = entry.size();
    pdu.bv_val = entry.data();
    uint64_t check = decode_search_result_entry(&pdu, true);
    if (wanted(argc, argv, "decode"))
        report("openldap", "decode", operations_per_second([&] { decode_search_result_entry(&pdu, false); }, seconds), check);
    return 0;
}
