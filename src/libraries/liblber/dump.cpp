// Dumps of elements and of open sequences through the trace (class
// LDAP_TRC_BER). The bytes go through the password-masking dump, which hides
// the values of userpassword attributes and the credentials of bind requests
// before the hex dump shows them.
#include "internal.h"

#include <libdebug/trace.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace {

inline bool ber_trace_on()
{
    return quv::trace_enabled() && quv::trace_class_enabled(LDAP_TRC_BER);
}

inline bool is_alphanumeric(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

namespace {

using quv::ber::Cursor;

// Overwrites count bytes of the copy starting at from (a pointer into it).
void blank(char *copy, const unsigned char *from, size_t count)
{
    std::memset(copy + (reinterpret_cast<const char *>(from) - copy), 'x', count);
}

// The secrets a request may carry when the copy holds it as a whole
// LDAPMessage: the credentials of a BindRequest (the simple password, or the
// SASL credentials) and the value of an ExtendedRequest (a password-modify
// request carries the old and new passwords there).
void mask_request_secrets(char *copy, size_t length)
{
    Cursor message(copy, copy + length);
    ber_tag_t tag;
    const unsigned char *contents;
    size_t size;
    if (!message.get_element(&tag, &contents, &size) || tag != 0x30)
        return;
    Cursor fields(reinterpret_cast<const char *>(contents), reinterpret_cast<const char *>(contents) + size);
    const unsigned char *operation;
    size_t operation_size;
    if (!fields.get_element(&tag, &contents, &size) || !fields.get_element(&tag, &operation, &operation_size))
        return;
    if (tag == 0x77) {
        Cursor extended(reinterpret_cast<const char *>(operation),
                        reinterpret_cast<const char *>(operation) + operation_size);
        while (extended.get_element(&tag, &contents, &size))
            if (tag == 0x81)
                blank(copy, contents, size);
        return;
    }
    if (tag != 0x60)
        return;
    Cursor bind(reinterpret_cast<const char *>(operation), reinterpret_cast<const char *>(operation) + operation_size);
    // version, name, then the authentication choice
    if (!bind.get_element(&tag, &contents, &size) || !bind.get_element(&tag, &contents, &size) ||
        !bind.get_element(&tag, &contents, &size))
        return;
    if (tag == 0x80) {
        blank(copy, contents, size);
    } else if (tag == 0xA3) {
        Cursor sasl(reinterpret_cast<const char *>(contents), reinterpret_cast<const char *>(contents) + size);
        if (sasl.get_element(&tag, &contents, &size) && sasl.get_element(&tag, &contents, &size))
            blank(copy, contents, size);
    }
}

// The values of every attribute named userpassword, in any letter case. In
// the encoding of an added attribute or a modification the name is followed
// by the SET of its values, whose elements are blanked whole. Where the bytes
// after the name are not such a SET, the alphanumeric characters that begin
// four bytes after the name are blanked.
void mask_password_values(char *copy, size_t length)
{
    static constexpr char word[] = "userpassword";
    constexpr size_t word_length = sizeof(word) - 1;
    for (size_t at = 0; at + word_length <= length; at++) {
        if (strncasecmp(copy + at, word, word_length) != 0)
            continue;
        size_t after = at + word_length;
        Cursor rest(copy + after, copy + length);
        ber_tag_t tag;
        const unsigned char *contents;
        size_t size;
        if (rest.get_element(&tag, &contents, &size) && tag == 0x31) {
            Cursor values(reinterpret_cast<const char *>(contents), reinterpret_cast<const char *>(contents) + size);
            while (values.get_element(&tag, &contents, &size))
                blank(copy, contents, size);
        } else {
            for (size_t i = after + 4; i < length && is_alphanumeric(static_cast<unsigned char>(copy[i])); i++)
                copy[i] = 'x';
        }
        at = after - 1;
    }
}

} // namespace

// The dump used by every BER dump of the library: a copy of the bytes with
// secrets blanked goes to the hex dump; the real buffer is never changed. The
// hex dump shows at most 32767 bytes (its length is a short).
void ber_dump_masked(const char *data, ber_len_t length)
{
    if (!ber_trace_on())
        return;
    if (data == nullptr || length == 0) {
        ldap_debug_dump(data, 0, nullptr);
        return;
    }
    size_t shown = length > SHRT_MAX ? SHRT_MAX : static_cast<size_t>(length);
    char *copy = static_cast<char *>(std::malloc(shown + 1));
    if (copy == nullptr)
        return;
    std::memcpy(copy, data, shown);
    copy[shown] = '\0';
    mask_request_secrets(copy, shown);
    mask_password_values(copy, shown);
    ldap_debug_dump(copy, static_cast<short>(shown), nullptr);
    std::free(copy);
}

void ber_dump(BerElement *ber, int inout)
{
    if (ber == nullptr || !ber_trace_on())
        return;
    const char *from = inout == 1 ? ber->ber_ptr : ber->ber_buf;
    const char *to = inout == 1 ? ber->ber_end : ber->ber_ptr;
    long length = from != nullptr && to > from ? static_cast<long>(to - from) : 0;
    ldap_debug_print(LDAP_TRC_BER, "ber_dump: buf=%p ptr=%p end=%p\n", static_cast<void *>(ber->ber_buf),
                     static_cast<void *>(ber->ber_ptr), static_cast<void *>(ber->ber_end));
    ldap_debug_print(LDAP_TRC_BER, "          current len=%ld, contents:\n", length);
    ber_dump_masked(from, static_cast<ber_len_t>(length));
}

void ber_dump_with_fd(BerElement *ber, int inout, int sd)
{
    if (ber == nullptr || !ber_trace_on())
        return;
    const char *from = inout == 1 ? ber->ber_ptr : ber->ber_buf;
    const char *to = inout == 1 ? ber->ber_end : ber->ber_ptr;
    long length = from != nullptr && to > from ? static_cast<long>(to - from) : 0;
    ldap_debug_print(LDAP_TRC_BER, "ber_dump_with_fd: buf=%p ptr=%p end=%p sd=%d\n",
                     static_cast<void *>(ber->ber_buf), static_cast<void *>(ber->ber_ptr),
                     static_cast<void *>(ber->ber_end), sd);
    ldap_debug_print(LDAP_TRC_BER, "          current len=%ld, contents:\n", length);
    ber_dump_masked(from, static_cast<ber_len_t>(length));
}

void ber_sos_dump(Seqorset *sos)
{
    if (!ber_trace_on())
        return;
    ldap_debug_print(LDAP_TRC_BER, "*** sos dump ***\n");
    for (; sos != nullptr; sos = sos->sos_next) {
        long length = sos->sos_ptr > sos->sos_first ? static_cast<long>(sos->sos_ptr - sos->sos_first) : 0;
        ldap_debug_print(LDAP_TRC_BER, "ber_sos_dump: clen=%ld first=%p ptr=%p\n", static_cast<long>(sos->sos_clen),
                         static_cast<void *>(sos->sos_first), static_cast<void *>(sos->sos_ptr));
        ldap_debug_print(LDAP_TRC_BER, "              current len=%ld contents:\n", length);
        ber_dump_masked(sos->sos_first, static_cast<ber_len_t>(length));
    }
    ldap_debug_print(LDAP_TRC_BER, "*** end dump ***\n");
}
