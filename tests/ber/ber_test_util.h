// Helpers shared by the BER tests: hex notation for expected bytes, the bytes
// an element has written, and elements made from bytes.
#ifndef QUV_TESTS_BER_TEST_UTIL_H
#define QUV_TESTS_BER_TEST_UTIL_H

#include <liblber/internal.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

namespace ber_test {

// "30 03 02 01 05" -> those bytes; blanks are ignored.
inline std::string hex(const std::string &text)
{
    std::string out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

// Bytes -> "30 03 02 01 05", for readable failure messages.
inline std::string to_hex(const std::string &bytes)
{
    std::string out;
    char byte[4];
    for (unsigned char c : bytes) {
        std::snprintf(byte, sizeof byte, out.empty() ? "%02X" : " %02X", c);
        out += byte;
    }
    return out;
}

// What an element has written: ber_buf up to ber_ptr.
inline std::string written(const BerElement *ber)
{
    if (ber->ber_buf == nullptr)
        return {};
    return std::string(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
}

struct BerDeleter {
    void operator()(BerElement *ber) const { ber_free(ber, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

// A reading element holding a copy of the bytes.
inline BerPtr reader(const std::string &bytes)
{
    struct berval bv;
    bv.bv_len = bytes.size();
    bv.bv_val = const_cast<char *>(bytes.data());
    return BerPtr(ber_init(&bv));
}

inline size_t remaining(const BerElement *ber)
{
    return static_cast<size_t>(ber->ber_end - ber->ber_ptr);
}

} // namespace ber_test

#endif
