// UTF-8 and fixed-width Unicode units.
//
// The units are big-endian numbers of a fixed width (1 to 4 bytes). The UTF-8
// side is the original, unrestricted form of the encoding: a lead byte says
// how many bytes a character takes, up to six, and the lead byte 0xFE starts
// a seven-byte form that carries 36 bits, so that every 32-bit unit has an
// encoding. Continuation bytes are not checked: the decoder takes the low six
// bits of each byte that follows a lead byte. Both directions make two passes
// over their input, the first to size the result exactly, so the work is
// linear and no allocation can overflow.
#include <ldap.h>

#include "internal.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The bytes of the lead byte that belong to the value, by sequence length.
constexpr unsigned char lead_value_mask[8] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};
// The marker bits of a lead byte, by sequence length.
constexpr unsigned char lead_marker[8] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};

size_t encoded_length(uint32_t value)
{
    if (value < 0x80)
        return 1;
    if (value < 0x800)
        return 2;
    if (value < 0x10000)
        return 3;
    if (value < 0x200000)
        return 4;
    if (value < 0x4000000)
        return 5;
    if (value <= 0x7FFFFFFF)
        return 6;
    return 7;
}

uint32_t read_unit(const unsigned char *p, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; i++)
        value = value << 8 | p[i];
    return value;
}

} // namespace

extern "C" {

LDAP_EXPORT int ldap_ucs_to_utf8(const unsigned char *in, size_t len, int width, char **out, size_t *outlen)
{
    if (out == nullptr || outlen == nullptr || (in == nullptr && len != 0) || width < 1 || width > 4)
        return LDAP_PARAM_ERROR;
    *out = nullptr;
    *outlen = 0;
    size_t unit = static_cast<size_t>(width);
    if (len % unit != 0)
        return LDAP_ENCODING_ERROR;

    // The exact size of the result; a sum that would not fit a size_t is
    // refused before anything is allocated.
    size_t total = 0;
    for (size_t i = 0; i < len; i += unit) {
        size_t n = encoded_length(read_unit(in + i, width));
        if (total > SIZE_MAX - 1 - n)
            return LDAP_NO_MEMORY;
        total += n;
    }
    unsigned char *result = static_cast<unsigned char *>(std::malloc(total + 1));
    if (result == nullptr)
        return LDAP_NO_MEMORY;

    unsigned char *d = result;
    for (size_t i = 0; i < len; i += unit) {
        uint32_t value = read_unit(in + i, width);
        size_t n = encoded_length(value);
        if (n == 1) {
            *d++ = static_cast<unsigned char>(value);
            continue;
        }
        // The value in 64 bits: the seven-byte form has room for 36.
        uint64_t bits = value;
        for (size_t k = n - 1; k > 0; k--) {
            d[k] = static_cast<unsigned char>(0x80 | (bits & 0x3F));
            bits >>= 6;
        }
        d[0] = static_cast<unsigned char>(lead_marker[n] | (bits & lead_value_mask[n]));
        d += n;
    }
    *d = '\0';
    *out = reinterpret_cast<char *>(result);
    *outlen = total;
    return LDAP_SUCCESS;
}

LDAP_EXPORT int ldap_utf8_to_ucs(const char *in, size_t len, unsigned char **out, size_t *outlen, int *width)
{
    if (out == nullptr || outlen == nullptr || width == nullptr || (in == nullptr && len != 0))
        return LDAP_PARAM_ERROR;
    *out = nullptr;
    *outlen = 0;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(in);

    // First pass: the characters, and the longest of them. A character that
    // the end of the input cuts off is as invalid as a bad lead byte.
    size_t characters = 0;
    size_t longest = 1;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_sequence_length(bytes[i]);
        if (n == 0 || n > len - i)
            return LDAP_DECODING_ERROR;
        if (n > longest)
            longest = n;
        characters++;
        i += n;
    }
    int unit = longest <= 3 ? 2 : longest == 4 ? 3 : 4;
    if (characters > (SIZE_MAX - 1) / 4)
        return LDAP_NO_MEMORY;
    size_t size = characters * static_cast<size_t>(unit);
    unsigned char *result = static_cast<unsigned char *>(std::malloc(size + 1));
    if (result == nullptr)
        return LDAP_NO_MEMORY;

    unsigned char *d = result;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_sequence_length(bytes[i]);
        uint64_t value = bytes[i] & lead_value_mask[n];
        for (size_t k = 1; k < n; k++)
            value = value << 6 | (bytes[i + k] & 0x3F);
        i += n;
        // The low-order bytes of the value, big-endian.
        for (int k = unit - 1; k >= 0; k--) {
            d[k] = static_cast<unsigned char>(value & 0xFF);
            value >>= 8;
        }
        d += unit;
    }
    result[size] = 0;
    *out = result;
    *outlen = size;
    *width = unit;
    return LDAP_SUCCESS;
}

} // extern "C"
