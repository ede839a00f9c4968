// Small text helpers shared by the parsers of the library (DNs, filters,
// URLs, controls, server lists).
#ifndef QUV_LIBLDAP_TEXT_H
#define QUV_LIBLDAP_TEXT_H

#include <cstdlib>
#include <cstring>
#include <string_view>

// A new NUL-terminated copy of text (released with free), or none when
// memory runs out.
inline char *copy_string(std::string_view text)
{
    auto copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        if (!text.empty())
            std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
inline int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
