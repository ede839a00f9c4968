// The paged-results control (RFC 2696): the request asks for a page of a
// given size and carries the cookie of the previous page; the response of
// each page carries the server's estimate and the cookie for the next one.
// The value is written by hand, with minimal lengths and a minimal integer.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Appends a definite length: one byte below 128, else 0x82, 0x83 or 0x84
// and the big-endian length bytes.
void put_length(std::string &out, uint64_t length)
{
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    // Anything longer than four bytes would lose its high bits here, so callers must keep the
    // length within 32 bits. For example, 300 is written as 0x82 0x01 0x2C.
    int bytes = length <= 0xFFFF ? 2 : length <= 0xFFFFFF ? 3 : 4;
    out += static_cast<char>(0x80 | bytes);
    for (int i = bytes - 1; i >= 0; i--)
        out += static_cast<char>((length >> (8 * i)) & 0xFF);
}

// The page size as an INTEGER in two's complement with the fewest bytes.
std::string integer_contents(unsigned long value)
{
    std::string bytes;
    // The body runs before the test so that zero still yields one byte; an INTEGER with no
    // contents is not valid BER.
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    // A set top bit would make the value read as negative, so a zero byte goes in front: 128
    // becomes 0x00 0x80, while 127 stays 0x7F.
    if ((static_cast<unsigned char>(bytes[0]) & 0x80) != 0)
        bytes.insert(bytes.begin(), '\0');
    return bytes;
}

LDAPControl *find_control(LDAPControl **ctrls, const char *oid)
{
    // The array must be non-null and end with a null pointer. The first match wins if an OID
    // occurs twice.
    for (LDAPControl **c = ctrls; *c != nullptr; c++)
        if ((*c)->ldctl_oid != nullptr && std::strcmp((*c)->ldctl_oid, oid) == 0)
            return *c;
    return nullptr;
}

} // namespace

// Builds the contents first, since the outer length must be known before its header is written. A
// page size of 100 without a cookie gives 30 05 02 01 64 04 00.
int ldap_create_page_control(LDAP *ld, unsigned long pagesize, struct berval *cookie, char iscritical,
                             LDAPControl **ctrl)
{
    if (ld == nullptr || ctrl == nullptr)
        return LDAP_PARAM_ERROR;
    *ctrl = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    // A missing cookie, or one without data, is sent as an empty string, which is how the first
    // page is requested.
    ber_len_t cookie_length = cookie != nullptr && cookie->bv_val != nullptr ? cookie->bv_len : 0;
    // A length needs at most four bytes here.
    if (cookie_length > 0xFFFFFF00u) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    try {
        std::string count = integer_contents(pagesize);
        std::string contents;
        contents += '\x02';
        put_length(contents, count.size());
        contents += count;
        contents += '\x04';
        put_length(contents, cookie_length);
        if (cookie_length != 0)
            contents.append(cookie->bv_val, static_cast<size_t>(cookie_length));
        std::string value;
        value += '\x30';
        put_length(value, contents.size());
        value += contents;
        int rc = ldap_build_control(ctrl, LDAP_CONTROL_PAGEDRESULTS, value.size(), value.data(), iscritical == 'T');
        if (rc != LDAP_SUCCESS)
            ld->ld_errno = rc;
        return rc;
    } catch (const std::bad_alloc &) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
}

// On success with a cookie, the caller owns two separate allocations, the berval and its bytes.
// The outputs are cleared early and set again at the end, so a decoding or memory error leaves
// them zero and null.
int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, unsigned long *count, struct berval **cookie)
{
    if (ld == nullptr || ctrls == nullptr || count == nullptr || cookie == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    *count = 0;
    *cookie = nullptr;
    LDAPControl *ctrl = find_control(ctrls, LDAP_CONTROL_PAGEDRESULTS);
    if (ctrl == nullptr) {
        ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
        return LDAP_CONTROL_NOT_FOUND;
    }
    // A control without a value counts as success, with a zero count and a null cookie.
    if (ctrl->ldctl_value.bv_val == nullptr)
        return LDAP_SUCCESS;

    quv::ber::Cursor value(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_val + ctrl->ldctl_value.bv_len);
    ber_tag_t tag;
    const unsigned char *bytes;
    size_t length;
    if (!value.get_element(&tag, &bytes, &length) || tag != 0x30 || length == 0) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    // The second cursor is bounded by the sequence's contents, so the fields cannot be read from
    // bytes after it.
    quv::ber::Cursor sequence(reinterpret_cast<const char *>(bytes), reinterpret_cast<const char *>(bytes) + length);
    if (!sequence.get_element(&tag, &bytes, &length) || tag != 0x02 || length == 0 || length > sizeof(uint64_t)) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    // Starting from all ones extends the sign of a negative integer: a single 0xFF stays all ones,
    // while 0x00 0x80 gives 128.
    uint64_t number = (bytes[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < length; i++)
        number = (number << 8) | bytes[i];
    struct berval *found = nullptr;
    // An absent cookie leaves the result null, whereas an empty one yields a berval of length 0.
    if (sequence.remaining() != 0) {
        if (!sequence.get_element(&tag, &bytes, &length) || tag != 0x04) {
            ld->ld_errno = LDAP_DECODING_ERROR;
            return LDAP_DECODING_ERROR;
        }
        found = static_cast<struct berval *>(std::malloc(sizeof(struct berval)));
        // The extra byte holds a terminating NUL that bv_len does not count; it also keeps the
        // request above zero for an empty cookie.
        char *copy = static_cast<char *>(std::malloc(length + 1));
        if (found == nullptr || copy == nullptr) {
            std::free(found);
            std::free(copy);
            ld->ld_errno = LDAP_NO_MEMORY;
            return LDAP_NO_MEMORY;
        }
        if (length != 0)
            std::memcpy(copy, bytes, length);
        copy[length] = '\0';
        found->bv_val = copy;
        found->bv_len = length;
    }
    *count = static_cast<unsigned long>(number);
    *cookie = found;
    return LDAP_SUCCESS;
}
