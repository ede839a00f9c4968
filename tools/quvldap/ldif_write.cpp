// Writing LDIF: safe strings, base64 and folded lines.
#include <strings.h>

#include "ldif.h"

namespace quvldap::ldif {

bool isSafeString(std::string_view value) {
    if (value.empty()) {
        return true;
    }
    // A value that begins with a space, colon or '<' would read back as
    // something else; one that ends with a space loses it in many readers.
    const char first = value.front();
    if (first == ' ' || first == ':' || first == '<' || value.back() == ' ') {
        return false;
    }
    // Printable ASCII only: control characters and every byte of non-ASCII
    // text go to base64, so the output is plain ASCII whatever the locale.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            return false;
        }
    }
    return true;
}

bool alwaysBase64(std::string_view attribute) {
    const std::string_view type = attribute.substr(0, attribute.find(';'));
    return type.size() == 12 && strncasecmp(type.data(), "userPassword", 12) == 0;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeDigit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 63];
        text += left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

bool base64Decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int digits[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                digits[k] = 0;
                ++padding;
                continue;
            }
            // Padding is only at the very end: "A=B=" is not base64.
            if (padding > 0 || (digits[k] = decodeDigit(c)) < 0) {
                return false;
            }
        }
        const unsigned group = static_cast<unsigned>(digits[0]) << 18 | static_cast<unsigned>(digits[1]) << 12 |
                               static_cast<unsigned>(digits[2]) << 6 | static_cast<unsigned>(digits[3]);
        bytes += static_cast<char>(group >> 16);
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 255);
        if (padding < 1) bytes += static_cast<char>(group & 255);
    }
    return true;
}

void appendLine(std::string& out, std::string_view name, std::string_view value, std::size_t width) {
    std::string line(name);
    if (alwaysBase64(name) || !isSafeString(value)) {
        line += ":: ";
        line += base64Encode(value);
    } else {
        line += ": ";
        line += value;
    }
    if (width < 2 || line.size() <= width) {
        out += line;
        out += '\n';
        return;
    }
    // The first line holds width characters, each continuation line a space
    // and width - 1 more.
    out.append(line, 0, width);
    out += '\n';
    for (std::size_t at = width; at < line.size(); at += width - 1) {
        out += ' ';
        out.append(line, at, width - 1);
        out += '\n';
    }
}

}  // namespace quvldap::ldif
