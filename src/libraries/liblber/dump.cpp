// Dumps of elements and of open sequences through the trace (class
// LDAP_TRC_BER). The bytes go through the password-masking dump, which hides
// the value of a userpassword attribute before the hex dump shows it.
#include "internal.h"

#include <libdebug/trace.h>

#include <climits>
#include <cstdlib>
#include <cstring>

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

// The value of "userpassword" starts four bytes after the attribute name: in
// the encoding of a modification or an added attribute, the name is
// followed by the header of its value set and the header of the first
// value. The whole buffer is searched, not only the part before its first
// NUL byte. The hex dump shows at most 32767 bytes (its length is a short).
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

    static constexpr char word[] = "userpassword";
    constexpr size_t word_length = sizeof(word) - 1;
    if (const void *found = memmem(copy, shown, word, word_length)) {
        size_t i = static_cast<size_t>(static_cast<const char *>(found) - copy) + word_length + 4;
        for (; i < shown && is_alphanumeric(static_cast<unsigned char>(copy[i])); i++)
            copy[i] = 'x';
    }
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
