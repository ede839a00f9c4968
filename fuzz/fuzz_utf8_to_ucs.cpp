// Fuzzes the Unicode helpers. The input is decoded as UTF-8 into units,
// which must encode again and decode to the same values; and, read as units
// of the width its first byte chooses, it must encode to UTF-8 that decodes
// to the same values.
#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint32_t> values(const unsigned char *units, size_t length, int width)
{
    std::vector<uint32_t> list;
    for (size_t i = 0; i + static_cast<size_t>(width) <= length; i += static_cast<size_t>(width)) {
        uint32_t value = 0;
        for (int k = 0; k < width; k++)
            value = value << 8 | units[i + static_cast<size_t>(k)];
        list.push_back(value);
    }
    return list;
}

// Decodes utf8 and returns its values; traps when the result is not shaped
// as documented.
bool decode(const char *utf8, size_t length, std::vector<uint32_t> *out)
{
    unsigned char *units = nullptr;
    size_t units_length = 0;
    int width = 0;
    int rc = ldap_utf8_to_ucs(utf8, length, &units, &units_length, &width);
    if (rc != LDAP_SUCCESS) {
        if (rc != LDAP_DECODING_ERROR || units != nullptr)
            __builtin_trap();
        return false;
    }
    if (units == nullptr || (width != 2 && width != 3 && width != 4) ||
        units_length % static_cast<size_t>(width) != 0 || units_length / static_cast<size_t>(width) > length)
        __builtin_trap();
    *out = values(units, units_length, width);
    std::free(units);
    return true;
}

// Encodes values of the given width; the result must decode to them.
void encode_and_check(const unsigned char *units, size_t length, int width)
{
    char *utf8 = nullptr;
    size_t utf8_length = 0;
    int rc = ldap_ucs_to_utf8(units, length, width, &utf8, &utf8_length);
    if (length % static_cast<size_t>(width) != 0) {
        if (rc != LDAP_ENCODING_ERROR || utf8 != nullptr)
            __builtin_trap();
        return;
    }
    if (rc != LDAP_SUCCESS || utf8 == nullptr || utf8[utf8_length] != '\0' || utf8_length > 7 * length)
        __builtin_trap();
    std::vector<uint32_t> back;
    if (!decode(utf8, utf8_length, &back) || back != values(units, length, width))
        __builtin_trap();
    std::free(utf8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<uint32_t> decoded;
    if (decode(text, size, &decoded)) {
        // The values again as 4-byte units: encoded and decoded, they stay.
        std::vector<unsigned char> units;
        for (uint32_t value : decoded)
            for (int k = 3; k >= 0; k--)
                units.push_back(static_cast<unsigned char>(value >> (8 * k)));
        encode_and_check(units.data(), units.size(), 4);
    }
    if (size >= 1) {
        int width = data[0] % 4 + 1;
        encode_and_check(data + 1, size - 1, width);
    }
    return 0;
}
