// Conversions of the toolkit.
#include "tavutility.h"

#include <vector>

#include "tavexception.h"

namespace {

// Turns hex text into bytes in two passes, first checking each digit and then combining pairs, so
// the second pass can use digit values without looking for -1.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TAVBuffer TAVUtility::hexStringToBinary(const TAVString& hex) {
    const std::size_t length = hex.length();
    if (length % 2 != 0) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_HEX, "hexStringToBinary: odd number of hex digits");
    }
    // Every character is checked before the output is sized from the length.
    for (std::size_t i = 0; i < length; ++i) {
        if (hexDigitValue(hex[i]) < 0) {
            throw TAVException(__FILE__, __LINE__, TAV_ERR_HEX, "hexStringToBinary: not a hex digit");
        }
    }
    // An empty text yields no bytes, and TAVBuffer accepts a null pointer when the length is 0.
    std::vector<unsigned char> bytes(length / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first digit is the high half: "2F" gives 2 * 16 + 15 = 47.
        bytes[i] = static_cast<unsigned char>(hexDigitValue(hex[2 * i]) * 16 + hexDigitValue(hex[2 * i + 1]));
    }
    return TAVBuffer(bytes.size(), bytes.data());
}
