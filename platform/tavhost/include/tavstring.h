// tavstring.h -- the toolkit's text types.
//
// TAVString is a growable text; TAVConstString is an immutable text that
// objects such as connect infos hold. Both own their characters, and both
// keep a zero byte behind their last character so that c_str() and data()
// can be handed to C interfaces.
#ifndef TAV_STRING_H
#define TAV_STRING_H

#include <cstddef>
#include <iosfwd>
#include <string>

#include "tavexport.h"

class TAV_EXPORT TAVString {
public:
    static constexpr std::size_t npos = std::string::npos;

    TAVString() = default;
    TAVString(const char* text);                      // NOLINT: texts convert implicitly
    TAVString(const char* text, std::size_t length);
    TAVString(const std::string& text);               // NOLINT
    TAVString(const TAVString& other, std::size_t position, std::size_t length = npos);
    TAVString(const TAVString&) = default;
    TAVString(TAVString&&) noexcept = default;
    TAVString& operator=(const TAVString&) = default;
    TAVString& operator=(TAVString&&) noexcept = default;
    ~TAVString() = default;

    const char* c_str() const { return m_text.c_str(); }
    std::size_t length() const { return m_text.length(); }
    bool empty() const { return m_text.empty(); }
    char operator[](std::size_t position) const { return m_text[position]; }
    const std::string& str() const { return m_text; }

    int compare(const TAVString& other) const { return m_text.compare(other.m_text); }
    int compare(const char* other) const { return m_text.compare(other); }

    // Positions beyond the end are clamped to the end, so that erase and
    // insert never throw for a position taken from another text.
    TAVString& erase(std::size_t position = 0, std::size_t length = npos);
    TAVString& insert(std::size_t position, const TAVString& text);
    TAVString& append(const TAVString& text);
    TAVString& append(const char* text, std::size_t length);
    void push_back(char c) { m_text.push_back(c); }
    TAVString& operator+=(const TAVString& text) { return append(text); }
    TAVString& operator+=(const char* text);
    TAVString& operator+=(char c) { m_text.push_back(c); return *this; }

    // Finds `needle` from `position` on, comparing ASCII letters without
    // regard to case; returns npos when it does not occur.
    std::size_t find_ignorecase(const TAVString& needle, std::size_t position = 0) const;

private:
    std::string m_text;
};

TAV_EXPORT bool operator==(const TAVString& a, const TAVString& b);
TAV_EXPORT std::ostream& operator<<(std::ostream& out, const TAVString& text);

class TAV_EXPORT TAVConstString {
public:
    TAVConstString() = default;
    explicit TAVConstString(const char* text);        // null gives the empty text
    TAVConstString(const char* text, std::size_t length);
    explicit TAVConstString(const TAVString& text);

    // The characters, always followed by a zero byte.
    const char* data() const { return m_text.c_str(); }
    std::size_t length() const { return m_text.length(); }
    // strcmp-like: 0 when equal.
    int compare(const char* other) const;
    void display(std::ostream& out) const;
    // Copies at most `length` - 1 characters from `position` on into
    // `buffer` and terminates them with a zero byte; returns `buffer`.
    // A `length` of 0 copies nothing and writes nothing.
    char* asCString(char* buffer, std::size_t length, std::size_t position = 0) const;

private:
    std::string m_text;
};

TAV_EXPORT std::ostream& operator<<(std::ostream& out, const TAVConstString& text);

#endif
