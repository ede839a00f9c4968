// Search filter encoding: the parenthesised string form into the LDAPv3
// Filter structure, with substrings, extensible matches and \XX escapes.
// The filter text is translated once at the start; its pieces are written
// with the non-translating writer.
#include "internal.h"

#include "libdebug/trace.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ber_tag_t FILTER_AND = 0xA0;
constexpr ber_tag_t FILTER_OR = 0xA1;
constexpr ber_tag_t FILTER_NOT = 0xA2;
constexpr ber_tag_t FILTER_EQUALITY = 0xA3;
constexpr ber_tag_t FILTER_SUBSTRINGS = 0xA4;
constexpr ber_tag_t FILTER_GE = 0xA5;
constexpr ber_tag_t FILTER_LE = 0xA6;
constexpr ber_tag_t FILTER_PRESENT = 0x87;
constexpr ber_tag_t FILTER_APPROX = 0xA8;
constexpr ber_tag_t FILTER_EXTENSIBLE = 0xA9;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Rewrites \XX escapes in place; "\00" stays as it is (a value is a string).
int compress_hex(char *value)
{
    if (std::strchr(value, '\\') == nullptr)
        return 0;
    LDAP_TRACE(LDAP_TRC_GENERAL, "into compress_hex \"%s\"\n", value);
    char *out = value;
    for (char *in = value; *in != '\0';) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        int high = hex_digit_value(in[1]);
        int low = high < 0 ? -1 : hex_digit_value(in[2]);
        if (high < 0 || low < 0)
            return -1;
        if (high == 0 && low == 0) {
            *out++ = in[0];
            *out++ = in[1];
            *out++ = in[2];
        } else {
            *out++ = static_cast<char>(high * 16 + low);
        }
        in += 3;
    }
    *out = '\0';
    LDAP_TRACE(LDAP_TRC_GENERAL, "Compressed put_filter \"%s\"\n", value);
    return 0;
}

// The partner of every '(' of a filter text, found in one pass: for the
// '(' at position p, closing[p] is the position of the ')' that closes it,
// or npos when none does. Characters escaped by an unescaped '\' do not
// count. The deepest nesting seen is returned too, so that a text nested
// beyond LDAP_MAX_FILTER_DEPTH is refused before anything is encoded.
struct ParenMatches {
    std::vector<size_t> closing;
    size_t deepest = 0;
};

constexpr size_t npos = static_cast<size_t>(-1);

bool match_parens(const char *text, size_t length, ParenMatches *matches)
{
    matches->closing.assign(length, npos);
    std::vector<size_t> open;
    bool escaped = false;
    for (size_t p = 0; p < length; p++) {
        if (escaped) {
            escaped = false;
        } else if (text[p] == '\\') {
            escaped = true;
        } else if (text[p] == '(') {
            open.push_back(p);
            if (open.size() > LDAP_MAX_FILTER_DEPTH)
                return false;
            matches->deepest = std::max(matches->deepest, open.size());
        } else if (text[p] == ')' && !open.empty()) {
            matches->closing[open.back()] = p;
            open.pop_back();
        }
    }
    return true;
}

int put_substring_filter(BerElement *ber, char *attr, char *value)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "put_substring_filter \"%s=%s\"\n", attr, value);
    if (ber_printf_w(ber, "t{s{", FILTER_SUBSTRINGS, attr) == -1)
        return -1;
    bool first = true;
    char *piece = value;
    for (;;) {
        char *star = std::strchr(piece, '*');
        if (star != nullptr)
            *star = '\0';
        if (*piece != '\0') {
            ber_tag_t tag = first ? 0x80 : star != nullptr ? 0x81 : 0x82;
            if (compress_hex(piece) != 0 || ber_printf_w(ber, "ts", tag, piece) == -1)
                return -1;
        }
        if (star == nullptr)
            break;
        *star = '*';
        piece = star + 1;
        first = false;
    }
    return ber_printf_w(ber, "}}") == -1 ? -1 : 0;
}

int put_extensible_filter(BerElement *ber, char *attr, char *value)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "put_extensible_filter \"%s=%s\"\n", attr, value);
    char *colon = std::strchr(attr, ':');
    if (colon == nullptr)
        return -1;
    std::string type(attr, static_cast<size_t>(colon - attr));
    char *rest = colon + 1;
    if (*rest == '\0' || *rest == ':')
        return -1;
    bool dn_attributes = false;
    if (std::strncmp(rest, "dn", 2) == 0 && (rest[2] == ':' || rest[2] == '\0')) {
        dn_attributes = true;
        rest += 2;
        if (*rest == ':') {
            rest++;
            if (*rest == '\0' || *rest == ':')
                return -1;
        }
    }
    std::string rule(rest);
    if (ber_printf_w(ber, "t{", FILTER_EXTENSIBLE) == -1)
        return -1;
    if (!rule.empty() && ber_printf_w(ber, "ts", static_cast<ber_tag_t>(0x81), rule.c_str()) == -1)
        return -1;
    if (!type.empty() && ber_printf_w(ber, "ts", static_cast<ber_tag_t>(0x82), type.c_str()) == -1)
        return -1;
    if (ber_printf_w(ber, "to", static_cast<ber_tag_t>(0x83), value, static_cast<int>(std::strlen(value))) == -1)
        return -1;
    if (ber_printf_w(ber, "tb}", static_cast<ber_tag_t>(0x84), dn_attributes ? 1 : 0) == -1)
        return -1;
    return 0;
}

int put_simple_filter(BerElement *ber, char *str)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "put_simple_filter \"%s\"\n", str);
    char *equals = std::strchr(str, '=');
    if (equals == nullptr || equals == str)
        return -1;
    *equals = '\0';
    char *value = equals + 1;
    while (is_space(*value))
        value++;
    size_t length = std::strlen(value);
    while (length > 0 && is_space(value[length - 1]) && !(length > 1 && value[length - 2] == '\\'))
        value[--length] = '\0';

    char *last = equals - 1;
    ber_tag_t tag;
    switch (*last) {
    case '<':
        tag = FILTER_LE;
        *last = '\0';
        break;
    case '>':
        tag = FILTER_GE;
        *last = '\0';
        break;
    case '~':
        tag = FILTER_APPROX;
        *last = '\0';
        break;
    case ':':
        *last = '\0';
        return put_extensible_filter(ber, str, value);
    default:
        if (std::strchr(value, '*') == nullptr) {
            tag = FILTER_EQUALITY;
        } else if (std::strcmp(value, "*") == 0) {
            return ber_printf_w(ber, "ts", FILTER_PRESENT, str) == -1 ? -1 : 0;
        } else {
            return put_substring_filter(ber, str, value);
        }
        break;
    }
    if (str[0] == '\0' || compress_hex(value) != 0)
        return -1;
    return ber_printf_w(ber, "t{ss}", tag, str, value) == -1 ? -1 : 0;
}

// Encodes one parenthesised simple filter, "(" at open and its ")" at close.
int put_parenthesised_simple(BerElement *ber, char *text, size_t item, size_t close)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter: simple\n");
    text[close] = '\0';
    int rc = put_simple_filter(ber, text + item);
    text[close] = ')';
    return rc;
}

// Encodes the filters of text one after the other, without recursion: each
// complex filter (and, or, not) opens a constructed element that is closed
// when its ')' is reached, and the open ones wait on a stack whose height
// match_parens has bounded. Every character is looked at a fixed number of
// times, so the time is linear in the length of the text.
//
// At the outermost level a ')' has no partner (an error), blanks are
// skipped, text that does not start with '(' is one filter without
// parentheses that runs to the end, and after one complete filter only
// blanks may follow. Inside a complex filter, only
// parenthesised filters and blanks may stand.
int put_filter_text(BerElement *ber, char *text, size_t length)
{
    ParenMatches matches;
    if (!match_parens(text, length, &matches))
        return -1;
    std::vector<size_t> open_ends; // the ')' of each open complex filter
    open_ends.reserve(matches.deepest);
    bool encoded = false;
    size_t p = 0;
    while (p < length) {
        if (!open_ends.empty()) {
            if (p == open_ends.back()) {
                if (ber_printf_w(ber, "}") == -1)
                    return -1;
                open_ends.pop_back();
                p++;
                continue;
            }
            if (is_space(text[p])) {
                p++;
                continue;
            }
            if (text[p] != '(')
                return -1;
        } else if (text[p] == ')') {
            LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter: end\n");
            return -1;
        } else if (text[p] == ' ' || (encoded && is_space(text[p]))) {
            p++;
            continue;
        } else if (encoded) {
            // One filter only: a second one would make the request that
            // carries it malformed.
            return -1;
        } else if (text[p] != '(') {
            LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter: default\n");
            char *s = text + p;
            while (is_space(*s))
                s++;
            char *end = text + length;
            while (end > s && is_space(end[-1]))
                end--;
            *end = '\0';
            return put_simple_filter(ber, s) != 0 ? -1 : 0;
        }
        // A parenthesised filter: "(" at p.
        size_t close = matches.closing[p];
        if (close == npos)
            return -1;
        size_t item = p + 1;
        while (is_space(text[item]))
            item++;
        ber_tag_t tag = 0;
        if (text[item] == '&') {
            LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter: AND\n");
            tag = FILTER_AND;
        } else if (text[item] == '|') {
            LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter: OR\n");
            tag = FILTER_OR;
        } else if (text[item] == '!') {
            LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter: NOT\n");
            tag = FILTER_NOT;
        }
        if (tag == 0) {
            if (put_parenthesised_simple(ber, text, item, close) != 0)
                return -1;
            p = close + 1;
        } else {
            if (quv::trace_enabled()) {
                text[close] = '\0';
                LDAP_TRACE(LDAP_TRC_GENERAL, "put_filter_list \"%s\"\n", text + item + 1);
                text[close] = ')';
            }
            if (ber_printf_w(ber, "t{", tag) == -1)
                return -1;
            open_ends.push_back(close);
            p = item + 1;
        }
        encoded = true;
    }
    return encoded && open_ends.empty() ? 0 : -1;
}

// Replaces the overline sequences E2 80 BE that some code pages produce for
// '~' by '~', up to the first operator character.
void repair_operators(std::string *text)
{
    std::string &t = *text;
    size_t out = 0;
    size_t in = 0;
    while (in < t.size() && t[in] != '<' && t[in] != '=' && t[in] != '>') {
        if (t.compare(in, 3, "\xE2\x80\xBE") == 0) {
            t[out++] = '~';
            in += 3;
        } else {
            t[out++] = t[in++];
        }
    }
    if (out != in)
        t.erase(out, in - out);
}

} // namespace

int put_filter(BerElement *ber, const char *str, int nested)
{
    if (ber == nullptr || str == nullptr)
        return -1;
    try {
        std::string copy(str);
        if (!nested && ber->ber_utf8 != nullptr && *ber->ber_utf8 == 0) {
            char *buffer = copy.data();
            ber_len_t length = copy.size();
            if (xlate_local_to_utf8(&buffer, &length, 0) != 0)
                return -1;
            std::unique_ptr<char, decltype(&std::free)> translated(buffer, &std::free);
            copy.assign(buffer, static_cast<size_t>(length));
            repair_operators(&copy);
        }
        return put_filter_text(ber, copy.data(), copy.size());
    } catch (...) {
        return -1;
    }
}
