// The code-page translation hooks of the string writers and readers. Until
// the code-page layer supplies real converters, both directions hand back an
// unchanged copy, keeping the contract of internal.h (a new NUL-terminated
// buffer; the old one freed when freeit is set).
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace {

int copy_unchanged(char **buf, ber_len_t *len, int freeit)
{
    if (buf == nullptr || len == nullptr || (*buf == nullptr && *len != 0) || *len >= SIZE_MAX)
        return -1;
    char *copy = static_cast<char *>(std::malloc(*len + 1));
    if (copy == nullptr)
        return -1;
    if (*len != 0)
        std::memcpy(copy, *buf, *len);
    copy[*len] = '\0';
    if (freeit)
        std::free(*buf);
    *buf = copy;
    return 0;
}

} // namespace

int xlate_local_to_utf8(char **buf, ber_len_t *len, int freeit)
{
    return copy_unchanged(buf, len, freeit);
}

int xlate_utf8_to_local(char **buf, ber_len_t *len, int freeit)
{
    return copy_unchanged(buf, len, freeit);
}
