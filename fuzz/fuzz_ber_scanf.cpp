// Arbitrary bytes as a received PDU: every ber_scanf format the library's
// result parsing uses, a walk with every primitive reader, the walk an LDAP
// client makes over an entry, and the direct (in-place) readers. Outputs are
// freed as the library's callers free them; after every step the position
// must still lie inside the data.
#include <liblber/internal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// A position equal to ber_end is allowed, as it means that all data was read.
void check_position(const BerElement *ber)
{
    if (ber->ber_ptr < ber->ber_buf || ber->ber_ptr > ber->ber_end)
        __builtin_trap();
}

// Accepts a null array, which is what a failed scan may leave; otherwise the array must end with a
// null pointer.
void free_strings(char **strings)
{
    for (char **s = strings; s != nullptr && *s != nullptr; s++)
        std::free(*s);
    std::free(strings);
}

// The caller frees the element. It keeps pointers into the session array, so that array must live
// longer; with a null session these fields stay as ber_init left them.
BerElement *element(const uint8_t *data, size_t size, int *session)
{
    struct berval bv;
    bv.bv_len = size;
    bv.bv_val = const_cast<char *>(reinterpret_cast<const char *>(data));
    BerElement *ber = ber_init(&bv);
    if (ber == nullptr)
        __builtin_trap();
    if (session != nullptr) {
        // ld_utf8 = 0 and ld_version = 3: ber_scanf translates.
        ber->ber_utf8 = &session[0];
        ber->ber_version = &session[1];
    }
    return ber;
}

// Runs one format on a fresh element; `scan` calls ber_scanf with its
// outputs and frees them.
template <typename Scan>
void run(const uint8_t *data, size_t size, int *session, Scan scan)
{
    // A new element for each format means that every scan starts at the first byte, wherever the
    // one before it stopped. The position is checked after failed scans too.
    BerElement *ber = element(data, size, session);
    scan(ber);
    check_position(ber);
    ber_free(ber, 1);
}

void scan_formats(const uint8_t *data, size_t size, int *session)
{
    // The results of most scans are ignored, since arbitrary bytes may well fail. Outputs start as
    // null and are freed in either case, because a scan can fail after it has filled some of them.
    run(data, size, session, [](BerElement *ber) {
        int code = 0;
        char *matched = nullptr, *text = nullptr;
        ber_scanf(ber, "{iaa}", &code, &matched, &text);
        std::free(matched);
        std::free(text);
    });
    run(data, size, session, [](BerElement *ber) {
        char *type = nullptr;
        struct berval **values = nullptr;
        ber_scanf(ber, "{a{V}}", &type, &values);
        std::free(type);
        ber_bvecfree(values);
    });
    run(data, size, session, [](BerElement *ber) { ber_scanf(ber, "{x}"); });
    // ber_scanf is variadic and writes through the pointers as the format dictates, so the widths
    // must match: the tag goes into 32 bits, the length into an unsigned long.
    run(data, size, session, [](BerElement *ber) {
        int32_t tag = 0;
        unsigned long length = 0;
        ber_scanf(ber, "tl", &tag, &length);
    });
    // The letter O allocates the berval together with its bytes, so ber_bvfree releases both.
    run(data, size, session, [](BerElement *ber) {
        int code = 0;
        char *matched = nullptr, *text = nullptr;
        struct berval *credentials = nullptr;
        ber_scanf(ber, "{iaaO}", &code, &matched, &text, &credentials);
        std::free(matched);
        std::free(text);
        ber_bvfree(credentials);
    });
    run(data, size, session, [](BerElement *ber) {
        char *oid = nullptr;
        struct berval *value = nullptr;
        ber_scanf(ber, "{aO}", &oid, &value);
        std::free(oid);
        ber_bvfree(value);
    });
    run(data, size, session, [](BerElement *ber) {
        char **strings = nullptr;
        ber_scanf(ber, "{v}", &strings);
        free_strings(strings);
    });
    run(data, size, session, [](BerElement *ber) {
        struct berval **values = nullptr;
        ber_scanf(ber, "{V}", &values);
        ber_bvecfree(values);
    });
    // The letter o fills a berval of the caller, so just its bytes are freed.
    run(data, size, session, [](BerElement *ber) {
        struct berval value = {0, nullptr};
        ber_scanf(ber, "o", &value);
        std::free(value.bv_val);
    });
    run(data, size, session, [](BerElement *ber) {
        char *bits = nullptr;
        unsigned long bit_length = 0;
        ber_scanf(ber, "B", &bits, &bit_length);
        std::free(bits);
    });
    run(data, size, session, [](BerElement *ber) {
        int a = 0, b = 0;
        ber_scanf(ber, "be", &a, &b);
    });
    run(data, size, session, [](BerElement *ber) { ber_scanf(ber, "n"); });
    run(data, size, session, [](BerElement *ber) {
        int32_t tag = 0;
        ber_scanf(ber, "{T}", &tag);
    });
    run(data, size, session, [](BerElement *ber) {
        char buffer[16];
        unsigned long length = sizeof buffer;
        // On success the length must leave room for the terminator: at most 15 for this buffer of
        // 16.
        if (ber_scanf(ber, "s", buffer, &length) != LBER_DEFAULT && length >= sizeof buffer)
            __builtin_trap();
    });
    // The nested form: the inner sequence must be closed before the set of strings is read, and a
    // failure at any level can leave the earlier outputs allocated.
    run(data, size, session, [](BerElement *ber) {
        int msgid = 0, code = 0;
        int32_t tag = 0;
        char *matched = nullptr, *text = nullptr;
        char **referrals = nullptr;
        ber_scanf(ber, "{it{eaa}[v]}", &msgid, &tag, &code, &matched, &text, &referrals);
        std::free(matched);
        std::free(text);
        free_strings(referrals);
    });
    run(data, size, session, [](BerElement *ber) {
        int msgid = 0;
        ber_scanf(ber, "{ix{xxx}}", &msgid);
    });
    run(data, size, session, [](BerElement *ber) {
        int32_t tag = 0;
        unsigned long length = 0;
        int value = 0;
        ber_scanf_w(ber, "[Tli]", &tag, &length, &value);
    });
}

// The walk of a client over a search result entry: message id, DN, then
// each attribute with its values.
void walk_entry(const uint8_t *data, size_t size, int *session)
{
    run(data, size, session, [](BerElement *ber) {
        int msgid = 0;
        char *dn = nullptr;
        // The format leaves both sequences open on purpose, so the position stays inside the
        // entry, in front of its attributes.
        if (ber_scanf(ber, "{i{a", &msgid, &dn) == LBER_DEFAULT) {
            std::free(dn);
            return;
        }
        std::free(dn);
        ber_len_t len;
        char *last;
        // Bounds the walk at 4096 attributes, so that it ends even if a step should fail to
        // advance.
        int guard = 0;
        for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT && guard < 4096;
             tag = ber_next_element(ber, &len, last), guard++) {
            char *type = nullptr;
            struct berval **values = nullptr;
            ber_tag_t rc = ber_scanf(ber, "{aV}", &type, &values);
            // Both outputs are released before the result is looked at, so leaving the loop on a
            // failed attribute leaks nothing.
            std::free(type);
            ber_bvecfree(values);
            check_position(ber);
            if (rc == LBER_DEFAULT)
                break;
        }
    });
}

// Every primitive reader, chosen by the tag of the element in front.
void walk_primitives(const uint8_t *data, size_t size)
{
    BerElement *ber = element(data, size, nullptr);
    // At most 256 elements are visited, which also ends the walk if a reader does not move the
    // position.
    for (int step = 0; step < 256 && ber->ber_ptr < ber->ber_end; step++) {
        ber_len_t len = 0;
        ber_tag_t tag = ber_peek_tag(ber, &len);
        if (tag == LBER_DEFAULT)
            break;
        ber_tag_t rc = LBER_DEFAULT;
        // The remainder spreads tags over the readers without regard to their ASN.1 type, so
        // readers also meet contents of the wrong kind. The sequence tag 0x30 is 48, and 48 % 14 =
        // 6 selects the 8-byte string buffer.
        switch (tag % 14) {
        case 0: {
            ber_int64_t number;
            rc = ber_get_int(ber, &number);
            break;
        }
        case 1: {
            char *str = nullptr;
            rc = ber_get_stringa(ber, &str);
            std::free(str);
            break;
        }
        case 2: {
            struct berval *bv = nullptr;
            rc = ber_get_stringal_raw(ber, &bv);
            ber_bvfree(bv);
            break;
        }
        case 3: {
            char *bits = nullptr;
            ber_len_t bit_length = 0;
            rc = ber_get_bitstringa(ber, &bits, &bit_length);
            std::free(bits);
            break;
        }
        case 4:
            rc = ber_get_null(ber);
            break;
        case 5: {
            char *last;
            rc = ber_first_element(ber, &len, &last);
            if (rc != LBER_DEFAULT && last > ber->ber_end)
                __builtin_trap();
            // An empty sequence has no first element and also gives LBER_DEFAULT, but with its
            // header read and the position at its end. Setting rc to 0 keeps the fallback below
            // from skipping the element after it.
            if (rc == LBER_DEFAULT && ber->ber_ptr == last)
                rc = 0;
            break;
        }
        case 6: {
            char buffer[8];
            ber_len_t capacity = sizeof buffer;
            rc = ber_get_stringb(ber, buffer, &capacity);
            break;
        }
        case 7: {
            int value;
            rc = ber_get_boolean(ber, &value);
            break;
        }
        case 8:
            rc = ber_skip_tag(ber, &len);
            break;
        // Reads raw bytes without regard to element borders, then a 2-byte integer whose result is
        // ignored; what counts is that the position stays within the data.
        case 9: {
            char buffer[4];
            rc = ber_read(ber, buffer, sizeof buffer) < 0 ? LBER_DEFAULT : 0;
            ber_int64_t number;
            ber_getnint(ber, &number, 2);
            break;
        }
        case 10: {
            char *str = nullptr;
            rc = ber_get_stringa_raw(ber, &str);
            std::free(str);
            break;
        }
        case 11: {
            struct berval *bv = nullptr;
            rc = ber_get_stringal(ber, &bv);
            ber_bvfree(bv);
            break;
        }
        case 12: {
            char buffer[64];
            ber_len_t capacity = sizeof buffer;
            rc = ber_get_stringb_raw(ber, buffer, &capacity);
            // On success the string and its terminator must both fit, so the returned length is at
            // most 63.
            if (rc != LBER_DEFAULT && (capacity >= sizeof buffer || buffer[capacity] != '\0'))
                __builtin_trap();
            break;
        }
        default:
            rc = ber_get_tag(ber);
            break;
        }
        check_position(ber);
        // After a failed reader the element at the current position is skipped to let the walk go
        // on; if that fails as well, there is nothing more to walk.
        if (rc == LBER_DEFAULT && ber_skip_element(ber) != 0)
            break;
        check_position(ber);
    }
    ber_free(ber, 1);
}

// The direct readers on one element: they write terminators into its bytes,
// which the spare byte after ber_end makes safe at the very end.
void walk_direct(const uint8_t *data, size_t size)
{
    BerElement *ber = element(data, size, nullptr);
    for (int step = 0; step < 256 && ber->ber_ptr < ber->ber_end; step++) {
        // The loop condition guarantees that this byte exists. The choice goes by the raw byte,
        // not by a parsed tag: 0x30 is 48, and 48 % 7 = 6 takes the default case.
        unsigned char first = static_cast<unsigned char>(*ber->ber_ptr);
        ber_tag_t rc = LBER_DEFAULT;
        ber_len_t len = 0;
        switch (first % 7) {
        case 0:
            rc = ber_direct_skip_header(ber, &len);
            // The header's length must not promise more than the bytes that follow it.
            if (rc != LBER_DEFAULT && len > static_cast<size_t>(ber->ber_end - ber->ber_ptr))
                __builtin_trap();
            break;
        case 1: {
            int value;
            rc = ber_direct_get_int(ber, &value);
            break;
        }
        case 2: {
            char *str = nullptr;
            rc = ber_direct_get_string(ber, &str, &len);
            std::free(str);
            break;
        }
        case 3: {
            char *str = nullptr;
            rc = ber_direct_get_string_inplace(ber, &str, &len);
            // The string lies within the element's own bytes, so it is checked against their
            // bounds and must not be freed.
            if (rc != LBER_DEFAULT && (str < ber->ber_buf || str + len > ber->ber_end))
                __builtin_trap();
            break;
        }
        case 4: {
            char **strings = nullptr;
            rc = ber_direct_get_strings_inplace(ber, &strings);
            // The array is allocated but its strings point into the element, so free_strings would
            // be wrong here.
            std::free(strings);
            break;
        }
        case 5: {
            char *last;
            rc = ber_direct_first_element(ber, &len, &last);
            // Checked whatever the result, so the reader has to set last to a place within the
            // data even when it fails.
            if (last < ber->ber_buf || last > ber->ber_end)
                __builtin_trap();
            break;
        }
        default:
            ber_direct_terminate(ber);
            rc = ber_direct_skip_header(ber, &len);
            break;
        }
        check_position(ber);
        if (rc == LBER_DEFAULT && ber_skip_element(ber) != 0)
            break;
    }
    // Called once more after the loop, where the position may equal ber_end, so that the case at
    // the very end of the data is run too.
    ber_direct_terminate(ber);
    ber_free(ber, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lives until all passes are done, as the elements hold pointers to it. The formats run with
    // and without it; the entry walk uses it, and the last two walks do without.
    int session[2] = {0, 3};
    scan_formats(data, size, nullptr);
    scan_formats(data, size, session);
    walk_entry(data, size, session);
    walk_primitives(data, size);
    walk_direct(data, size);
    return 0;
}
