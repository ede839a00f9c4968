// The DN parser: three character-level state machines, one finding the end
// of an attribute type, one the end of an attribute value, one decoding a
// value (escapes, quotes, the "#04" hexadecimal BER form), and the loop that
// builds the records of RDNs and elements from them together with the
// canonical strings.
//
// The machines follow the string form of RFC 2253 with the leniencies of
// LDAP version 2 (RFC 1779): blanks around types and values, ';' as a
// separator, quoted values and the "OID." prefix of numeric types. They work
// on the caller's text in place: every position is an index into a
// std::string_view that is NUL-terminated at its size, so a machine may hand
// text.data() + position to a "%s" trace, and none reads at or past
// text.size().
#include "libldap/dn_internal.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace quv::dn {

namespace {

// The attribute type of an RDN element: text[begin, end) is the type and
// text[equals] is the '=' that follows it. stop is where the machine stopped:
// the '=', the character it refused, or text.size().
struct TypeSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t equals = 0;
    size_t stop = 0;
};

// The value of an RDN element: text[begin, end) is the value text without
// leading and trailing unescaped white space, and text[stop] is where the
// value machine stopped: the separator (',', ';' or '+') that ends the value,
// or text.size() at the end of the text. plain is set when the value text
// holds neither a backslash nor a quote nor a '#' form, so that it is its own
// decoded value.
struct ValueSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t stop = 0;
    bool plain = false;
};

// The rest of the text from a position, as the machines trace it when they
// start: at most a kilobyte of it, so that the trace of a DN of many RDNs
// stays linear in the DN's length. Built only when tracing.
struct TraceExcerpt {
    static constexpr size_t limit = 1024;
    char text[limit + 1];

    TraceExcerpt(std::string_view whole, size_t position)
    {
        size_t length = whole.size() - position < limit ? whole.size() - position : limit;
        std::memcpy(text, whole.data() + position, length);
        text[length] = '\0';
    }
};

// Character classes, looked up in one table so that the machines test a
// character with one load.
enum : unsigned char {
    BLANK = 0x01,      // blank, tab, line feed
    DIGIT = 0x02,
    LETTER = 0x04,
    HEX = 0x08,        // hexadecimal digit
    SEPARATOR = 0x10,  // ',', ';', '+'
    ESCAPABLE = 0x20,  // may follow a backslash as itself
    FORBIDDEN = 0x40,  // may not appear unescaped in a plain value
    SPECIAL = 0x80,    // ends a run of ordinary characters in a plain value
};

constexpr std::array<unsigned char, 256> make_classes()
{
    std::array<unsigned char, 256> classes{};
    for (int c = '0'; c <= '9'; c++)
        classes[c] |= DIGIT | HEX;
    for (int c = 'a'; c <= 'z'; c++)
        classes[c] |= LETTER;
    for (int c = 'A'; c <= 'Z'; c++)
        classes[c] |= LETTER;
    for (int c = 'a'; c <= 'f'; c++)
        classes[c] |= HEX;
    for (int c = 'A'; c <= 'F'; c++)
        classes[c] |= HEX;
    for (unsigned char c : {' ', '\t', '\n'})
        classes[c] |= BLANK | SPECIAL;
    for (unsigned char c : {',', ';', '+'})
        classes[c] |= SEPARATOR;
    for (unsigned char c : {'\\', '"', '>', '<', '=', ',', ';', '+', ' ', '#'})
        classes[c] |= ESCAPABLE;
    for (unsigned char c : {'\\', '"', '>', '<', '=', ',', ';', '+'})
        classes[c] |= FORBIDDEN | SPECIAL;
    return classes;
}

constexpr std::array<unsigned char, 256> character_classes = make_classes();

bool has_class(char c, unsigned char cls)
{
    return (character_classes[static_cast<unsigned char>(c)] & cls) != 0;
}

bool is_blank(char c)
{
    return has_class(c, BLANK);
}

bool is_digit(char c)
{
    return has_class(c, DIGIT);
}

bool is_letter(char c)
{
    return has_class(c, LETTER);
}

bool is_hex_digit(char c)
{
    return has_class(c, HEX);
}

// The characters of a type name after its first letter.
bool is_identifier(char c)
{
    return has_class(c, LETTER | DIGIT) || c == '-';
}

// The separators between RDNs (',' and ';') and between the elements of a
// multi-valued RDN ('+').
bool is_separator(char c)
{
    return has_class(c, SEPARATOR);
}

// The characters that a backslash may put into a value as themselves.
bool is_escapable(char c)
{
    return has_class(c, ESCAPABLE);
}

// The characters that may not appear unescaped in a plain value.
bool is_forbidden_in_plain_value(char c)
{
    return has_class(c, FORBIDDEN);
}

bool starts_with_oid_prefix(std::string_view text, size_t position)
{
    if (text.size() - position < 4)
        return false;
    return (text[position] == 'o' || text[position] == 'O') &&
           (text[position + 1] == 'i' || text[position + 1] == 'I') &&
           (text[position + 2] == 'd' || text[position + 2] == 'D') && text[position + 3] == '.';
}

enum class TypeState { B4TYPE, INOIDDIGIT, INDIGITS, INIDENT, AFTERTYPE, TYPEDONE, INVALID };

enum class ValueState {
    B4VALUE,
    INQUOTEDVALUE,
    INHEXSTRING,
    INHEXCHAR,
    INESCPAIR,
    INSTRING,
    B4SEPARATOR,
    VALUEDONE,
    INVALID
};

// A bounded reader over a value text. Every read goes through next(), which
// refuses to move past the end.
class ValueCursor {
public:
    explicit ValueCursor(std::string_view text) : text_(text) {}

    bool at_end() const { return position_ >= text_.size(); }
    size_t position() const { return position_; }
    size_t remaining() const { return text_.size() - position_; }

    bool next(char &c)
    {
        if (position_ >= text_.size())
            return false;
        c = text_[position_++];
        return true;
    }

    bool peek(char &c) const
    {
        if (position_ >= text_.size())
            return false;
        c = text_[position_];
        return true;
    }

    // Reads two hexadecimal digits as one byte.
    bool next_hex_byte(unsigned char &byte)
    {
        if (remaining() < 2)
            return false;
        int high = hex_digit_value(text_[position_]);
        int low = hex_digit_value(text_[position_ + 1]);
        if (high < 0 || low < 0)
            return false;
        position_ += 2;
        byte = static_cast<unsigned char>(high * 16 + low);
        return true;
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

// Resolves the escape whose backslash has just been read. A backslash takes
// two hexadecimal digits (one byte) or one of the escapable characters. An
// escaped blank is accepted only where the canonical form puts one: at the
// start or at the very end of a plain value; inside quotes it is accepted
// anywhere.
bool resolve_escape(ValueCursor &cursor, bool quoted, size_t backslash_position, size_t value_size,
                    char &out)
{
    char c;
    if (!cursor.peek(c))
        return false;
    if (is_hex_digit(c)) {
        unsigned char byte;
        if (!cursor.next_hex_byte(byte) || byte == 0)
            return false;
        out = static_cast<char>(byte);
        return true;
    }
    cursor.next(c);
    if (c == ' ') {
        if (quoted || backslash_position == 0 || backslash_position + 2 == value_size) {
            out = ' ';
            return true;
        }
        return false;
    }
    if (!is_escapable(c))
        return false;
    out = c;
    return true;
}

// A quoted value yields the characters between its quotes with escapes
// resolved; the closing quote must be the last character of the text.
int decode_quoted(ValueCursor &cursor, size_t value_size, char *out, size_t &length)
{
    size_t written = 0;
    char c;
    cursor.next(c); // the opening quote
    for (;;) {
        size_t position = cursor.position();
        if (!cursor.next(c))
            return ERR_VALUE_DECODING; // no closing quote
        if (c == '"') {
            if (!cursor.at_end())
                return ERR_VALUE_DECODING;
            break;
        }
        if (c == '\\') {
            if (!resolve_escape(cursor, true, position, value_size, c))
                return ERR_VALUE_DECODING;
        }
        out[written++] = c;
    }
    out[written] = '\0';
    length = written;
    return ERR_NONE;
}

// A value "#04..." is the hexadecimal form of a BER OCTET STRING (X.690
// 8.7): the identifier 04, the length in the short form (8.1.3.4) or the long
// form with at most 8 length octets (8.1.3.5), then the contents octets. The
// length must equal the number of contents octets that follow.
int decode_ber_octet_string(ValueCursor &cursor, char *out, size_t &length)
{
    char c;
    cursor.next(c); // the '#'
    char tag_high, tag_low;
    if (!cursor.next(tag_high) || !cursor.next(tag_low) || tag_high != '0' || tag_low != '4')
        return ERR_VALUE_DECODING;
    if (cursor.remaining() % 2 != 0)
        return ERR_VALUE_DECODING;

    unsigned char first;
    if (!cursor.next_hex_byte(first))
        return ERR_VALUE_DECODING;
    uint64_t content_length = first;
    if (first & 0x80) {
        unsigned count = first & 0x7f;
        if (count > 8)
            return ERR_VALUE_DECODING;
        content_length = 0;
        for (unsigned i = 0; i < count; i++) {
            unsigned char byte;
            if (!cursor.next_hex_byte(byte))
                return ERR_VALUE_DECODING;
            content_length = (content_length << 8) | byte;
        }
    }
    if (content_length != cursor.remaining() / 2)
        return ERR_VALUE_DECODING;

    size_t written = 0;
    while (!cursor.at_end()) {
        unsigned char byte;
        if (!cursor.next_hex_byte(byte) || byte == 0)
            return ERR_VALUE_DECODING;
        out[written++] = static_cast<char>(byte);
    }
    out[written] = '\0';
    length = written;
    return ERR_NONE;
}

int decode_plain(ValueCursor &cursor, size_t start, size_t value_size, char *out, size_t &length)
{
    size_t written = 0;
    char c;
    for (;;) {
        size_t position = cursor.position();
        if (!cursor.next(c))
            break;
        if (c == '\\') {
            if (!resolve_escape(cursor, false, position - start, value_size - start, c))
                return ERR_VALUE_DECODING;
        } else if (is_forbidden_in_plain_value(c)) {
            return ERR_VALUE_DECODING;
        }
        out[written++] = c;
    }
    out[written] = '\0';
    length = written;
    return ERR_NONE;
}

// Runs the type machine from text[position]. Returns 0 and fills span when a
// type followed by '=' was found, else one of the type error codes (1, 7, 8).
// A character that ends a type without being '=' is examined again in
// AFTERTYPE, so that "cn;=x" is refused rather than read as the type cn; it
// is traced once.
int find_type_end(std::string_view text, size_t position, TypeSpan &span)
{
    // The level is read once: with the trace off, runs of type characters
    // are taken in one inner loop instead of being traced one by one.
    const bool tracing = quv::trace_enabled();
    DN_TRACE(tracing, LDAP_TRC_DN, "Looking for end of attribute type in %s, %p.\n",
             TraceExcerpt(text, position).text, static_cast<const void *>(text.data() + position));
    DN_TRACE(tracing, LDAP_TRC_DN, "Start in state B4TYPE.\n");
    TypeState state = TypeState::B4TYPE;
    int err = ERR_NONE;
    size_t i = position;
    bool examined_already = false;
    while (i < text.size()) {
        char c = text[i];
        if (!examined_already)
            DN_TRACE(tracing, LDAP_TRC_DN, " %p=%c ", static_cast<const void *>(text.data() + i), c);
        examined_already = false;
        switch (state) {
        case TypeState::B4TYPE:
            if (is_blank(c)) {
                i++;
            } else if (is_digit(c)) {
                span.begin = i++;
                DN_TRACE(tracing, LDAP_TRC_DN, "\nState tx B4TYPE -> INDIGITS.\n");
                state = TypeState::INDIGITS;
            } else if (starts_with_oid_prefix(text, i)) {
                span.begin = i;
                i += 4;
                DN_TRACE(tracing, LDAP_TRC_DN, "\nRead in OID prefix.");
                DN_TRACE(tracing, LDAP_TRC_DN, "\nState tx B4TYPE -> INOIDDIGIT.\n");
                state = TypeState::INOIDDIGIT;
            } else if (is_letter(c)) {
                span.begin = i++;
                DN_TRACE(tracing, LDAP_TRC_DN, "\nState tx B4TYPE -> INIDENT.\n");
                state = TypeState::INIDENT;
            } else {
                DN_TRACE(tracing, LDAP_TRC_DN, "\nState tx B4TYPE -> INVALID.\n");
                err = ERR_BAD_TYPE;
                state = TypeState::INVALID;
            }
            break;
        case TypeState::INOIDDIGIT:
            if (is_digit(c)) {
                i++;
                DN_TRACE(tracing, LDAP_TRC_DN, "State tx INOIDDIGIT -> INDIGITS.\n");
                state = TypeState::INDIGITS;
            } else {
                LDAP_TRACE(LDAP_TRC_ANY, "Found bad attribute type, bad oid %c not digit.\n", c);
                LDAP_TRACE(LDAP_TRC_ANY, "State tx INOIDDIGIT -> INVALID.\n");
                err = ERR_BAD_OID;
                state = TypeState::INVALID;
            }
            break;
        case TypeState::INDIGITS:
            if (c == '.') {
                i++;
                DN_TRACE(tracing, LDAP_TRC_DN, "State tx INDIGITS -> INOIDDIGIT.\n");
                state = TypeState::INOIDDIGIT;
            } else if (c == '=') {
                span.end = span.equals = i;
                DN_TRACE(tracing, LDAP_TRC_DN, "State tx INDIGITS -> TYPEDONE.\n");
                state = TypeState::TYPEDONE;
            } else if (is_digit(c)) {
                i++;
                if (!tracing)
                    while (i < text.size() && is_digit(text[i]))
                        i++;
            } else {
                span.end = i;
                DN_TRACE(tracing, LDAP_TRC_DN, "State tx INDIGITS -> AFTERTYPE.\n");
                state = TypeState::AFTERTYPE;
                examined_already = true;
            }
            break;
        case TypeState::INIDENT:
            if (is_identifier(c)) {
                i++;
                if (!tracing)
                    while (i < text.size() && is_identifier(text[i]))
                        i++;
            } else if (c == '=') {
                span.end = span.equals = i;
                DN_TRACE(tracing, LDAP_TRC_DN, "State tx INIDENT -> TYPEDONE.\n");
                state = TypeState::TYPEDONE;
            } else {
                span.end = i;
                state = TypeState::AFTERTYPE;
                examined_already = true;
            }
            break;
        case TypeState::AFTERTYPE:
            if (c == '=') {
                span.equals = i;
                DN_TRACE(tracing, LDAP_TRC_DN, "State tx AFTERTYPE -> TYPEDONE.\n");
                state = TypeState::TYPEDONE;
            } else if (is_blank(c)) {
                i++;
            } else {
                LDAP_TRACE(LDAP_TRC_ANY, "Found bad attribute type, bad char %c after type.\n", c);
                LDAP_TRACE(LDAP_TRC_ANY, "State tx AFTERTYPE -> INVALID.\n");
                err = ERR_BAD_TYPE;
                state = TypeState::INVALID;
            }
            break;
        case TypeState::TYPEDONE:
            LDAP_TRACE(LDAP_TRC_ANY, "In state TYPEDONE, shouldn't be here!\n");
            break;
        case TypeState::INVALID:
            LDAP_TRACE(LDAP_TRC_ANY, "In state INVALID, shouldn't be here!\n");
            break;
        default:
            LDAP_TRACE(LDAP_TRC_ANY, "Undefined state!  Tx -> INVALID\n");
            err = ERR_BAD_STATE;
            state = TypeState::INVALID;
            break;
        }
        if (state == TypeState::TYPEDONE || state == TypeState::INVALID)
            break;
    }
    span.stop = i;
    if (state == TypeState::TYPEDONE)
        return ERR_NONE;
    return err != ERR_NONE ? err : ERR_BAD_TYPE; // the text ended before '='
}

// Runs the value machine from text[position] (the character after '=').
// Returns 0 and fills span when a value was delimited, else one of the value
// error codes (-1, 2, 3, 4, 6, 8, 9). A '#' with no digits after it is
// delimited without an error code; the decoder refuses it. span.end follows
// the last character that belongs to the value: blanks, tabs and line feeds
// extend it only when escaped or quoted, which removes trailing unescaped
// white space whatever state the machine stops in.
int find_value_end(std::string_view text, size_t position, ValueSpan &span)
{
    const bool tracing = quv::trace_enabled();
    DN_TRACE(tracing, LDAP_TRC_DN, "Looking for end of attribute in %s, %p.\n",
             TraceExcerpt(text, position).text, static_cast<const void *>(text.data() + position));
    DN_TRACE(tracing, LDAP_TRC_DN, "Start in state B4Value.\n");

    ValueState state = ValueState::B4VALUE;
    ValueState previous = ValueState::INSTRING;
    int err = ERR_NONE;
    bool started = false;
    size_t i = position;
    span.begin = span.end = position;
    span.plain = false;
    while (i < text.size()) {
        char c = text[i];
        switch (state) {
        case ValueState::B4VALUE:
            if (is_blank(c)) {
                i++;
                break;
            }
            started = true;
            span.begin = i;
            span.end = i + 1;
            if (c == '"') {
                state = ValueState::INQUOTEDVALUE;
            } else if (c == '#') {
                state = ValueState::INHEXSTRING;
            } else if (c == '\\') {
                previous = ValueState::INSTRING;
                state = ValueState::INESCPAIR;
            } else if (c == '>' || c == '<' || c == '=' || is_separator(c)) {
                err = ERR_BAD_CHARACTER;
                state = ValueState::INVALID;
                break;
            } else {
                span.plain = true;
                state = ValueState::INSTRING;
            }
            i++;
            break;
        case ValueState::INQUOTEDVALUE:
            if (c == '\\') {
                span.end = i + 1;
                previous = ValueState::INQUOTEDVALUE;
                state = ValueState::INESCPAIR;
            } else if (c == '"') {
                span.end = i + 1;
                state = ValueState::B4SEPARATOR;
            } else if (!is_blank(c)) {
                span.end = i + 1;
            }
            i++;
            break;
        case ValueState::INHEXSTRING:
            if (is_separator(c)) {
                // A '#' alone is left to the decoder, which refuses it.
                state = span.end - span.begin == 1 ? ValueState::INVALID : ValueState::VALUEDONE;
            } else if (is_blank(c)) {
                if (span.end - span.begin == 1) {
                    state = ValueState::INVALID;
                } else {
                    state = ValueState::B4SEPARATOR;
                    i++;
                }
            } else if (is_hex_digit(c)) {
                span.end = ++i;
                previous = ValueState::INHEXSTRING;
                state = ValueState::INHEXCHAR;
            } else {
                err = ERR_BAD_HEX_STRING;
                state = ValueState::INVALID;
            }
            break;
        case ValueState::INHEXCHAR:
            if (is_hex_digit(c)) {
                span.end = ++i;
                state = previous;
            } else {
                err = ERR_BAD_HEX_PAIR;
                state = ValueState::INVALID;
            }
            break;
        case ValueState::INESCPAIR:
            if (is_hex_digit(c)) {
                i++;
                state = ValueState::INHEXCHAR;
            } else if (is_escapable(c)) {
                span.end = ++i;
                state = previous;
            } else {
                err = ERR_BAD_ESCAPE;
                state = ValueState::INVALID;
            }
            break;
        case ValueState::INSTRING:
            if (!has_class(c, SPECIAL)) {
                // A run of ordinary characters: the common case, taken in one
                // inner loop.
                do
                    i++;
                while (i < text.size() && !has_class(text[i], SPECIAL));
                span.end = i;
            } else if (c == '\\') {
                span.end = ++i;
                span.plain = false;
                previous = ValueState::INSTRING;
                state = ValueState::INESCPAIR;
            } else if (is_separator(c)) {
                state = ValueState::VALUEDONE;
            } else if (c == '"' || c == '>' || c == '<' || c == '=') {
                err = ERR_BAD_CHARACTER;
                state = ValueState::INVALID;
            } else {
                if (!is_blank(c))
                    span.end = i + 1;
                i++;
            }
            break;
        case ValueState::B4SEPARATOR:
            if (is_separator(c)) {
                state = ValueState::VALUEDONE;
            } else if (is_blank(c)) {
                i++;
            } else {
                err = ERR_AFTER_VALUE;
                state = ValueState::INVALID;
            }
            break;
        default:
            err = ERR_BAD_STATE;
            state = ValueState::INVALID;
            break;
        }
        if (state == ValueState::VALUEDONE || state == ValueState::INVALID)
            break;
    }
    span.stop = i;
    if (err == ERR_NONE && !started)
        err = ERR_EMPTY_VALUE;
    return err;
}

// Decodes a delimited value text into out, which has room for at least
// value.size() + 1 bytes, and NUL-terminates it; the decoded value is never
// longer than its text. Returns 0 and sets length, or ERR_VALUE_DECODING.
// Values are handed out as C strings: a NUL byte would cut a value short
// without anyone noticing, so an escape or a BER value that yields one is
// refused.
int decode_value(std::string_view value, char *out, size_t &length)
{
    ValueCursor cursor(value);
    char c;
    while (cursor.peek(c) && is_blank(c))
        cursor.next(c);
    int err;
    if (!cursor.peek(c)) {
        out[0] = '\0';
        length = 0;
        err = ERR_NONE;
    } else if (c == '"') {
        err = decode_quoted(cursor, value.size(), out, length);
    } else if (c == '#') {
        err = decode_ber_octet_string(cursor, out, length);
    } else {
        err = decode_plain(cursor, cursor.position(), value.size(), out, length);
    }
    return err;
}

// ---- Letter case and order ------------------------------------------------

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Copies length bytes, turning ASCII lower-case letters into upper case,
// eight bytes at a time: in each byte of a word, bit 7 of (byte & 0x7F) +
// 0x1F is set from 'a' up and bit 7 of (byte & 0x7F) + 0x05 from '{' up; a
// byte with its own bit 7 set is not ASCII. No sum carries into the next
// byte.
void copy_ascii_upper(char *to, const char *from, size_t length)
{
    constexpr uint64_t low_bits = 0x7F7F7F7F7F7F7F7FULL;
    constexpr uint64_t high_bits = 0x8080808080808080ULL;
    size_t i = 0;
    for (; length - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, from + i, 8);
        uint64_t ascii = word & low_bits;
        uint64_t from_a = ascii + 0x1F1F1F1F1F1F1F1FULL;
        uint64_t after_z = ascii + 0x0505050505050505ULL;
        uint64_t lower = from_a & ~after_z & ~word & high_bits;
        word ^= lower >> 2; // 0x80 >> 2 is the case bit 0x20
        std::memcpy(to + i, &word, 8);
    }
    for (; i < length; i++)
        to[i] = ascii_upper(from[i]);
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

int compare_ignoring_case(const char *a, const char *b)
{
    for (;; a++, b++) {
        auto ca = static_cast<unsigned char>(ascii_lower(*a));
        auto cb = static_cast<unsigned char>(ascii_lower(*b));
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

// The order of the sorted mode: by type without regard to case, then by value.
bool element_less(const LDAPRdnElem *a, const LDAPRdnElem *b)
{
    int order = compare_ignoring_case(or_empty(a->elem_ava.ava_type), or_empty(b->elem_ava.ava_type));
    if (order != 0)
        return order < 0;
    return std::strcmp(or_empty(a->elem_ava.ava_value), or_empty(b->elem_ava.ava_value)) < 0;
}

// Stable merge sort of a linked list, O(n log n) without allocation.
LDAPRdnElem *sort_elements(LDAPRdnElem *head, size_t count)
{
    if (count < 2)
        return head;
    size_t half = count / 2;
    LDAPRdnElem *middle = head;
    for (size_t i = 1; i < half; i++)
        middle = middle->elem_next;
    LDAPRdnElem *second = middle->elem_next;
    middle->elem_next = nullptr;
    LDAPRdnElem *a = sort_elements(head, half);
    LDAPRdnElem *b = sort_elements(second, count - half);
    LDAPRdnElem *merged = nullptr;
    LDAPRdnElem **tail = &merged;
    while (a != nullptr && b != nullptr) {
        if (element_less(b, a)) {
            *tail = b;
            b = b->elem_next;
        } else {
            *tail = a;
            a = a->elem_next;
        }
        tail = &(*tail)->elem_next;
    }
    *tail = a != nullptr ? a : b;
    return merged;
}

// Puts the elements of an RDN into the order of the sorted mode. Each new
// element goes before the first one that is not smaller than it, so equal
// elements end up in the reverse of the order they were read in: that is a
// stable sort of the reversed list, which keeps a long multi-valued RDN from
// costing quadratic time.
LDAPRdnElem *sort_rdn_elements(LDAPRdnElem *head, size_t count)
{
    LDAPRdnElem *reversed = nullptr;
    while (head != nullptr) {
        LDAPRdnElem *next = head->elem_next;
        head->elem_next = reversed;
        reversed = head;
        head = next;
    }
    return sort_elements(reversed, count);
}

// ---- Canonical strings ----------------------------------------------------

size_t count_escapes(std::string_view value)
{
    size_t count = 0;
    for (size_t i = 0; i < value.size(); i++)
        count += needs_escape(value.data(), i, value.size());
    return count;
}

// Builds the canonical strings of a DN in one growing buffer while its RDNs
// are parsed or copied: type, '=' and escaped value for every element,
// elements joined by '+', RDNs by ','.
class CanonicalBuilder {
public:
    explicit CanonicalBuilder(size_t expected_length) : capacity_(expected_length + 1) {}
    CanonicalBuilder(const CanonicalBuilder &) = delete;
    CanonicalBuilder &operator=(const CanonicalBuilder &) = delete;
    ~CanonicalBuilder() { std::free(buffer_); }

    // Adds one element; the first of each RDN after the first starts with
    // ','. may_need_escape is false for a value known to hold no character
    // that the canonical form escapes.
    void add_element(std::string_view type, std::string_view value, bool first_in_rdn,
                     bool may_need_escape)
    {
        size_t escapes = may_need_escape ? count_escapes(value) : 0;
        // A separator, the type, '=', the value, its escapes and the
        // terminator. Strings held in memory cannot overflow this sum.
        if (!reserve(type.size() + value.size() + escapes + 3))
            return;
        if (!first_in_rdn)
            buffer_[length_++] = '+';
        else if (elements_ != 0)
            buffer_[length_++] = ',';
        elements_++;
        std::memcpy(buffer_ + length_, type.data(), type.size());
        length_ += type.size();
        buffer_[length_++] = '=';
        if (escapes == 0) {
            std::memcpy(buffer_ + length_, value.data(), value.size());
            length_ += value.size();
            return;
        }
        for (size_t i = 0; i < value.size(); i++) {
            if (needs_escape(value.data(), i, value.size()))
                buffer_[length_++] = '\\';
            buffer_[length_++] = value[i];
        }
    }

    void add_rdn(const LDAPRdn *rdn)
    {
        for (const LDAPRdnElem *elem = rdn->rdn_elems; elem != nullptr; elem = elem->elem_next)
            add_element(or_empty(elem->elem_ava.ava_type), or_empty(elem->elem_ava.ava_value),
                        elem == rdn->rdn_elems, true);
    }

    // Hands the strings to dn; false when memory ran out, leaving dn as it
    // was. Upper-casing is ASCII only: the strings hold UTF-8, whose other
    // bytes a locale's toupper could corrupt.
    bool finish(LDAPDn *dn)
    {
        if (!reserve(1))
            return false;
        buffer_[length_] = '\0';
        auto upper = static_cast<char *>(std::malloc(length_ + 1));
        if (upper == nullptr)
            return false;
        copy_ascii_upper(upper, buffer_, length_ + 1);
        dn->dn_norm = buffer_;
        dn->dn_norm_upper = upper;
        buffer_ = nullptr;
        return true;
    }

private:
    bool reserve(size_t more)
    {
        if (failed_)
            return false;
        if (buffer_ != nullptr && capacity_ - length_ >= more)
            return true;
        size_t capacity = capacity_;
        while (capacity - length_ < more) {
            if (capacity > SIZE_MAX / 2) {
                failed_ = true;
                return false;
            }
            capacity *= 2;
        }
        auto grown = static_cast<char *>(std::realloc(buffer_, capacity));
        if (grown == nullptr) {
            failed_ = true;
            return false;
        }
        buffer_ = grown;
        capacity_ = capacity;
        return true;
    }

    char *buffer_ = nullptr;
    size_t length_ = 0;
    size_t capacity_;
    size_t elements_ = 0;
    bool failed_ = false;
};

} // namespace

bool build_canonical_strings(LDAPDn *dn)
{
    CanonicalBuilder builder(64);
    for (const LDAPRdn *rdn = dn->dn_rdns; rdn != nullptr; rdn = rdn->rdn_next)
        builder.add_rdn(rdn);
    return builder.finish(dn);
}

namespace {

// ---- Parsing --------------------------------------------------------------

// Parses the RDNs of a text one by one into records, feeding the canonical
// string as it goes when it has a builder.
class DnParser {
public:
    DnParser(std::string_view text, int mode, CanonicalBuilder *canonical)
        : text_(text), mode_(mode), canonical_(canonical), tracing_(quv::trace_enabled())
    {
    }

    bool tracing() const { return tracing_; }

    size_t position() const { return position_; }
    void skip_to(size_t position) { position_ = position; }

    // Parses one RDN from the current position, adding its elements to rdn,
    // and leaves the position where the last value machine stopped: a ',' or
    // ';' that ends the RDN, the end of the text, or where an error was
    // found. Returns the error code.
    int parse_rdn(LDAPRdn *rdn)
    {
        LDAPRdnElem **tail = &rdn->rdn_elems;
        size_t count = 0;
        for (;;) {
            TypeSpan type;
            int code = find_type_end(text_, position_, type);
            if (code != ERR_NONE) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "BAD RDN type, code=%d.\n", code);
                position_ = type.stop;
                return code;
            }
            ValueSpan value;
            code = find_value_end(text_, type.equals + 1, value);
            position_ = value.stop;
            if (code != ERR_NONE) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "BAD RDN value, code=%d.\n", code);
                return code;
            }
            if (count == INT_MAX)
                return ERR_NO_MEMORY;
            LDAPRdnElem *elem = nullptr;
            code = make_element(rdn, type, value, count == 0, elem);
            if (code != ERR_NONE)
                return code;
            *tail = elem;
            tail = &elem->elem_next;
            rdn->rdn_count = static_cast<int>(++count);
            if (position_ >= text_.size() || text_[position_] != '+')
                break;
            position_++;
        }
        if (mode_ == LDAP_DN_MODE_SORTED) {
            rdn->rdn_elems = sort_rdn_elements(rdn->rdn_elems, count);
            if (canonical_ != nullptr)
                canonical_->add_rdn(rdn);
        }
        return ERR_NONE;
    }

private:
    // Copies the type (shortening "quv-kerberosname" to "quv-kn"), decodes
    // the value and makes the element of rdn that holds them.
    int make_element(LDAPRdn *rdn, const TypeSpan &type, const ValueSpan &value, bool first,
                     LDAPRdnElem *&made)
    {
        std::string_view type_text = text_.substr(type.begin, type.end - type.begin);
        if (type_text.size() == 16 && equals_ignoring_case(type_text, "quv-kerberosname"))
            type_text = "quv-kn";
        std::string_view value_text = text_.substr(value.begin, value.end - value.begin);

        LDAPRdnElem *elem = new_element(rdn);
        if (elem == nullptr)
            return ERR_NO_MEMORY;
        elem->elem_ava.ava_type = copy_string(type_text);
        elem->elem_ava.ava_value = static_cast<char *>(std::malloc(value_text.size() + 1));
        if (elem->elem_ava.ava_type == nullptr || elem->elem_ava.ava_value == nullptr) {
            discard_element(rdn, elem);
            return ERR_NO_MEMORY;
        }
        size_t length = value_text.size();
        if (value.plain) {
            std::memcpy(elem->elem_ava.ava_value, value_text.data(), length);
            elem->elem_ava.ava_value[length] = '\0';
        } else if (decode_value(value_text, elem->elem_ava.ava_value, length) != ERR_NONE) {
            discard_element(rdn, elem);
            return ERR_VALUE_DECODING;
        }
        DN_TRACE(tracing_, LDAP_TRC_DN, "Adding RDN element with type=%s, value=%s.\n",
                 elem->elem_ava.ava_type, elem->elem_ava.ava_value);
        if (first)
            DN_TRACE(tracing_, LDAP_TRC_DN, "New RDN element initializes RDN list.\n");
        // In the order-keeping mode the element's place in the canonical
        // string is known now. A plain value needs no escapes there: the
        // value machine has refused its special characters, and its leading
        // and trailing blanks are gone.
        if (canonical_ != nullptr && mode_ != LDAP_DN_MODE_SORTED)
            canonical_->add_element(type_text, std::string_view(elem->elem_ava.ava_value, length), first,
                                    !value.plain);
        made = elem;
        return ERR_NONE;
    }

    std::string_view text_;
    size_t position_ = 0;
    int mode_;
    CanonicalBuilder *canonical_;
    bool tracing_;
};

} // namespace

LDAPDn *parse_dn(const char *text, int mode, int &err, bool canonical)
{
    err = ERR_NONE;
    DnPtr dn(new_dn());
    if (!dn) {
        err = ERR_NO_MEMORY;
        return nullptr;
    }
    if (text == nullptr || *text == '\0') {
        LDAP_TRACE(LDAP_TRC_GENERAL, "NULL DN value.\n");
        if (canonical && !build_canonical_strings(dn.get()))
            err = ERR_NO_MEMORY;
        return dn.release();
    }

    std::string_view input(text);
    CanonicalBuilder builder(input.size());
    DnParser parser(input, mode, canonical ? &builder : nullptr);
    LDAPRdn **tail = &dn->dn_rdns;
    for (;;) {
        RdnPtr rdn(new_rdn());
        if (!rdn) {
            err = ERR_NO_MEMORY;
            LDAP_TRACE(LDAP_TRC_ANY, "Bad DN %s.\n", text);
            break;
        }
        err = parser.parse_rdn(rdn.get());
        size_t position = parser.position();
        if (position < input.size() && (input[position] == ',' || input[position] == ';')) {
            DN_TRACE(parser.tracing(), LDAP_TRC_DN, "End of DN component, found %c.\n", input[position]);
            position++;
        }
        if (err == ERR_NONE && dn->dn_count == INT_MAX)
            err = ERR_NO_MEMORY;
        if (err != ERR_NONE) {
            LDAP_TRACE(LDAP_TRC_ANY, "Bad DN %s.\n", text);
            break;
        }
        DN_TRACE(parser.tracing(), LDAP_TRC_DN, "Parsed DN element %d.\n", dn->dn_count + 1);
        if (dn->dn_count == 0)
            DN_TRACE(parser.tracing(), LDAP_TRC_DN, "New DN element initializes DN list.\n");
        *tail = rdn.release();
        tail = &(*tail)->rdn_next;
        dn->dn_count++;
        if (position >= input.size())
            break;
        parser.skip_to(position);
    }
    if (err == ERR_NONE && canonical && !builder.finish(dn.get()))
        err = ERR_NO_MEMORY;
    return dn.release();
}

} // namespace quv::dn
