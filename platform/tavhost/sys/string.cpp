// Text types of the toolkit.
#include "tavstring.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace {

// Implements both text types on top of std::string, adding tolerance for null pointers and
// out-of-range positions, which std::string itself does not accept. A null text acts as the empty
// text, and a position past the end selects nothing or means the end. Lengths are carried
// explicitly, so zero bytes inside a counted text survive copying and output. Case folding covers
// ASCII only and does not depend on the locale.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

TAVString::TAVString(const char* text) : m_text(text != nullptr ? text : "") {}

TAVString::TAVString(const char* text, std::size_t length) {
    if (text != nullptr) {
        m_text.assign(text, length);
    }
}

TAVString::TAVString(const std::string& text) : m_text(text) {}

TAVString::TAVString(const TAVString& other, std::size_t position, std::size_t length) {
    // substr throws for a position beyond the end, so such a position leaves the new text empty.
    if (position < other.m_text.length()) {
        m_text = other.m_text.substr(position, length);
    }
}

TAVString& TAVString::erase(std::size_t position, std::size_t length) {
    if (position < m_text.length()) {
        m_text.erase(position, length);
    }
    return *this;
}

TAVString& TAVString::insert(std::size_t position, const TAVString& text) {
    m_text.insert(std::min(position, m_text.length()), text.m_text);
    return *this;
}

TAVString& TAVString::append(const TAVString& text) {
    m_text.append(text.m_text);
    return *this;
}

TAVString& TAVString::append(const char* text, std::size_t length) {
    if (text != nullptr) {
        m_text.append(text, length);
    }
    return *this;
}

TAVString& TAVString::operator+=(const char* text) {
    if (text != nullptr) {
        m_text.append(text);
    }
    return *this;
}

std::size_t TAVString::find_ignorecase(const TAVString& needle, std::size_t position) const {
    const std::size_t n = needle.m_text.length();
    // Testing the position first keeps the unsigned subtraction from wrapping. With 5 characters,
    // position 3 and a needle of 3, 3 > 2 gives npos.
    if (position > m_text.length() || n > m_text.length() - position) {
        return npos;
    }
    for (std::size_t i = position; i + n <= m_text.length(); ++i) {
        std::size_t k = 0;
        while (k < n && lowerAscii(m_text[i + k]) == lowerAscii(needle.m_text[k])) {
            ++k;
        }
        // An empty needle matches at once, so the result is position itself, even at the very end.
        if (k == n) {
            return i;
        }
    }
    return npos;
}

bool operator==(const TAVString& a, const TAVString& b) {
    return a.compare(b) == 0;
}

std::ostream& operator<<(std::ostream& out, const TAVString& text) {
    // write() outputs the full length, including zero bytes, and ignores any field width set on
    // the stream.
    return out.write(text.c_str(), static_cast<std::streamsize>(text.length()));
}

TAVConstString::TAVConstString(const char* text) : m_text(text != nullptr ? text : "") {}

TAVConstString::TAVConstString(const char* text, std::size_t length) {
    if (text != nullptr) {
        m_text.assign(text, length);
    }
}

TAVConstString::TAVConstString(const TAVString& text) : m_text(text.str()) {}

int TAVConstString::compare(const char* other) const {
    return m_text.compare(other != nullptr ? other : "");
}

void TAVConstString::display(std::ostream& out) const {
    out.write(m_text.data(), static_cast<std::streamsize>(m_text.length()));
}

char* TAVConstString::asCString(char* buffer, std::size_t length, std::size_t position) const {
    if (buffer == nullptr || length == 0) {
        return buffer;
    }
    std::size_t count = 0;
    if (position < m_text.length()) {
        // One byte is reserved for the terminator: "abcdef" from position 1 into 4 bytes copies
        // min(3, 5) = 3 characters, giving "bcd".
        count = std::min(length - 1, m_text.length() - position);
        std::memcpy(buffer, m_text.data() + position, count);
    }
    buffer[count] = '\0';
    return buffer;
}

std::ostream& operator<<(std::ostream& out, const TAVConstString& text) {
    text.display(out);
    return out;
}
