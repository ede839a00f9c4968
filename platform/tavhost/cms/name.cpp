// Distinguished names: RFC 2253 text to DER and back, through OpenSSL's
// X509_NAME.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "tavexception.h"

namespace {

// The longest name text accepted; names in certificates are far shorter.
constexpr std::size_t kMaximumNameText = 64 * 1024;

// Reports bad name text as TAV_ERR_NAME, while bad DER is thrown as TAV_ERR_DER where it is found.
// The file and line recorded are those of this function, so `why` is what tells the failures
// apart.
[[noreturn]] void throwBadName(const char* why) {
    throw TAVException(__FILE__, __LINE__, TAV_ERR_NAME, std::string("TAVASNx500Name: ") + why);
}

// Returns -1 for a character that is not a hex digit, so callers also use it as the test for one.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One "type=value" pair. RDNs are not stored as groups but marked by joinsPrevious:
// "CN=A+OU=B,C=DE" gives CN (false), OU (true), C (false).
struct AttributeValue {
    std::string type;
    std::string value;  // UTF-8 text, or the DER of the value when isEncoded
    bool isEncoded = false;
    bool joinsPrevious = false;  // the value follows a "+" in the same RDN
};

// Reads RFC 4514 text from a bounded cursor. Spaces around types, "=",
// "," and "+" are tolerated, as RFC 2253 text written by hand often has them.
class NameParser {
public:
    explicit NameParser(std::string_view text) : m_text(text) {}

    // Reads a pair, then a separator, until the text ends after a pair. Blank text gives an empty
    // list, but a separator must be followed by another pair: "CN=A," throws for a missing type.
    std::vector<AttributeValue> parse() {
        std::vector<AttributeValue> values;
        skipSpaces();
        if (atEnd()) {
            return values;
        }
        // The separator is read before the value it applies to, so its meaning is carried into the
        // next round.
        bool joins = false;
        for (;;) {
            AttributeValue value = parseAttributeValue();
            value.joinsPrevious = joins;
            values.push_back(std::move(value));
            skipSpaces();
            if (atEnd()) {
                return values;
            }
            const char separator = m_text[m_position++];
            if (separator == ',' || separator == ';') {
                joins = false;
            } else if (separator == '+') {
                joins = true;
            } else {
                // Reached only after a "#" value, which stops at the first character that is not a
                // hex digit. A string value ends only at a separator or at the end of the text.
                throwBadName("expected \",\" or \"+\" between attribute values");
            }
            skipSpaces();
        }
    }

private:
    bool atEnd() const { return m_position >= m_text.size(); }
    void skipSpaces() {
        while (!atEnd() && m_text[m_position] == ' ') {
            ++m_position;
        }
    }

    AttributeValue parseAttributeValue() {
        AttributeValue result;
        const std::size_t start = m_position;
        // A space ends the type, so "CN =A" is accepted, while "C N=A" yields the type "C" and
        // then fails because "N" is not "=".
        while (!atEnd() && m_text[m_position] != '=' && m_text[m_position] != ' ') {
            const char c = m_text[m_position];
            const bool typeCharacter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                       (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!typeCharacter) {
                throwBadName("bad character in an attribute type");
            }
            ++m_position;
        }
        result.type.assign(m_text.substr(start, m_position - start));
        if (result.type.empty()) {
            throwBadName("missing attribute type");
        }
        skipSpaces();
        if (atEnd() || m_text[m_position] != '=') {
            throwBadName("missing \"=\" after an attribute type");
        }
        ++m_position;
        skipSpaces();
        // Only a "#" directly at the start of the value selects the hex form. "\#" starts an
        // ordinary string, and a "#" further on is kept as it is.
        if (!atEnd() && m_text[m_position] == '#') {
            ++m_position;
            result.value = parseHexValue();
            result.isEncoded = true;
        } else {
            result.value = parseStringValue();
        }
        return result;
    }

    // Turns digit pairs into bytes: "#0C0141" becomes 0C 01 41, the DER of the UTF8String "A".
    // Whether the bytes are a valid encoding is checked later, in addValue.
    std::string parseHexValue() {
        std::string bytes;
        while (!atEnd() && hexValue(m_text[m_position]) >= 0) {
            if (m_position + 1 >= m_text.size() || hexValue(m_text[m_position + 1]) < 0) {
                throwBadName("odd number of hex digits in a \"#\" value");
            }
            bytes.push_back(static_cast<char>(hexValue(m_text[m_position]) * 16 + hexValue(m_text[m_position + 1])));
            m_position += 2;
        }
        if (bytes.empty()) {
            throwBadName("empty \"#\" value");
        }
        return bytes;
    }

    // A string value up to the next unescaped "," ";" or "+". Unescaped
    // trailing spaces are not part of the value.
    std::string parseStringValue() {
        std::string value;
        // For "A B  ," value grows to five characters while keep stays at 3, so the resize at the
        // end leaves "A B". The space in the middle survives because the "B" after it moves keep
        // on.
        std::size_t keep = 0;  // length without unescaped trailing spaces
        while (!atEnd()) {
            const char c = m_text[m_position];
            if (c == ',' || c == ';' || c == '+') {
                break;
            }
            if (c == '\\') {
                ++m_position;
                if (atEnd()) {
                    throwBadName("\"\\\" at the end of the text");
                }
                const char next = m_text[m_position];
                // Two hex digits stand for one byte, so "\2C" is a comma and "\C3\A9" the two
                // UTF-8 bytes of one letter. Any other character stands for itself, as in "\,".
                if (hexValue(next) >= 0) {
                    if (m_position + 1 >= m_text.size() || hexValue(m_text[m_position + 1]) < 0) {
                        throwBadName("incomplete hex pair after \"\\\"");
                    }
                    value.push_back(static_cast<char>(hexValue(next) * 16 + hexValue(m_text[m_position + 1])));
                    m_position += 2;
                } else {
                    value.push_back(next);
                    ++m_position;
                }
                keep = value.size();
                continue;
            }
            // The quoted form of a value is refused, not parsed. An unescaped "=" inside a value
            // is accepted.
            if (c == '"' || c == '<' || c == '>') {
                throwBadName("unescaped special character in a value");
            }
            value.push_back(c);
            ++m_position;
            if (c != ' ') {
                keep = value.size();
            }
        }
        value.resize(keep);
        return value;
    }

    std::string_view m_text;
    std::size_t m_position = 0;
};

// Returns an object the caller must free, or null when neither spelling is known.
ASN1_OBJECT* attributeType(const std::string& type) {
    // Short names, long names and dotted OIDs as OpenSSL knows them; LDAP
    // writes short names in lower case ("cn", "dc"), OpenSSL in upper.
    if (ASN1_OBJECT* object = OBJ_txt2obj(type.c_str(), 0)) {
        return object;
    }
    // The spelling as given is tried first, because upper-casing would spoil long names such as
    // "commonName".
    std::string upper = type;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return OBJ_txt2obj(upper.c_str(), 0);
}

void addValue(X509_NAME* name, const AttributeValue& value) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> type(attributeType(value.type), ASN1_OBJECT_free);
    if (!type) {
        throwBadName("unknown attribute type");
    }
    // Each entry is appended at the end of the name: 0 opens a new RDN for it, -1 puts it into the
    // RDN of the entry before. Values of one RDN must therefore be added directly after each
    // other.
    const int set = value.joinsPrevious ? -1 : 0;
    if (value.isEncoded) {
        // A "#" value is the BER encoding of the value itself.
        const auto* cursor = reinterpret_cast<const unsigned char*>(value.value.data());
        std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> any(
            d2i_ASN1_TYPE(nullptr, &cursor, static_cast<long>(value.value.size())), ASN1_TYPE_free);
        // The value is a union, and for a boolean, null or object identifier it holds no
        // ASN1_STRING; reading asn1_string below would be wrong for them. Sequences and sets are
        // refused because they are not strings. The cursor test rejects bytes after the value.
        if (!any || cursor != reinterpret_cast<const unsigned char*>(value.value.data()) + value.value.size() ||
            any->type == V_ASN1_SEQUENCE || any->type == V_ASN1_SET || any->type == V_ASN1_OBJECT ||
            any->type == V_ASN1_BOOLEAN || any->type == V_ASN1_NULL) {
            throwBadName("a \"#\" value is not the encoding of a string");
        }
        const ASN1_STRING* string = any->value.asn1_string;
        // The string type from the encoding is kept and its bytes are copied unconverted.
        if (X509_NAME_add_entry_by_OBJ(name, type.get(), any->type, ASN1_STRING_get0_data(string),
                                       ASN1_STRING_length(string), -1, set) != 1) {
            throwBadName("value not accepted");
        }
        return;
    }
    // With MBSTRING_UTF8, OpenSSL checks the UTF-8, picks a string type and applies the limits it
    // knows for the attribute: "C=DEU" fails here because a country has two letters. The length
    // fits an int because fromRFC2253 limits the whole text to 64 KiB.
    if (X509_NAME_add_entry_by_OBJ(name, type.get(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.value.data()),
                                   static_cast<int>(value.value.size()), -1, set) != 1) {
        throwBadName("value not accepted for its attribute type");
    }
}

// No bytes at all stand for a default-constructed name and give an empty X509_NAME. Otherwise the
// bytes must be exactly one name, with nothing after it.
tavhost::X509NamePtr decodeName(const TAVBuffer& der) {
    if (der.getLength() == 0) {
        return tavhost::X509NamePtr(X509_NAME_new());
    }
    const unsigned char* cursor = der.getValue();
    tavhost::X509NamePtr name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.getLength())));
    if (!name || cursor != der.getValue() + der.getLength()) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_DER, "TAVASNx500Name: not the DER encoding of a name");
    }
    return name;
}

}  // namespace

namespace tavhost {

TAVASNx500Name nameFromX509(const X509_NAME* name) {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the output buffer itself, and it must be released
    // with OPENSSL_free on each path from here on.
    const int length = i2d_X509_NAME(name, &der);
    if (length < 0) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_DER, "TAVASNx500Name: the name cannot be encoded");
    }
    TAVASNx500Name result;
    // fromDER copies the bytes and can throw, so the buffer is freed both here and after success.
    try {
        result = TAVASNx500Name::fromDER(der, static_cast<std::size_t>(length));
    } catch (...) {
        OPENSSL_free(der);
        throw;
    }
    OPENSSL_free(der);
    return result;
}

}  // namespace tavhost

TAVASNx500Name TAVASNx500Name::fromRFC2253(const TAVString& text) {
    if (text.length() > kMaximumNameText) {
        throwBadName("text too long");
    }
    const std::vector<AttributeValue> values = NameParser(std::string_view(text.c_str(), text.length())).parse();
    if (!values.empty() && values.front().joinsPrevious) {
        throwBadName("\"+\" before the first value");
    }
    // The text names the last RDN first; the encoding starts with the first.
    // Walk the RDNs from the end, adding the values of each in text order.
    tavhost::X509NamePtr name(X509_NAME_new());
    if (!name) {
        throw std::bad_alloc();
    }
    // For "CN=A+OU=B,C=DE" the first round has end 3 and begin 2 and adds C. The second has end 2,
    // steps begin back from 1 to 0 because OU joins CN, and adds CN, then OU into the same RDN.
    std::size_t end = values.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        while (begin > 0 && values[begin].joinsPrevious) {
            --begin;
        }
        for (std::size_t i = begin; i < end; ++i) {
            AttributeValue value = values[i];
            value.joinsPrevious = (i != begin);
            addValue(name.get(), value);
        }
        end = begin;
    }
    // Empty text leaves the name without RDNs. Its encoding is still the two bytes 30 00, so
    // fromDER accepts it.
    return tavhost::nameFromX509(name.get());
}

// Unlike decodeName, this refuses zero bytes: an empty buffer means a name that was never set, not
// an encoding.
TAVASNx500Name TAVASNx500Name::fromDER(const unsigned char* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0 || length > tavhost::kMaximumEncodingLength) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_DER, "TAVASNx500Name: no bytes for a name");
    }
    TAVASNx500Name result;
    result.m_der = TAVBuffer(length, bytes);
    decodeName(result.m_der);  // checks the encoding
    return result;
}

TAVString TAVASNUtility::getRFC2253String(const TAVASNx500Name& name, bool reverse, TAVASNStrRepType type) {
    if (type != TAV_STRREP_RFC2253_UTF8) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_ARGUMENT, "getRFC2253String: unsupported representation type");
    }
    tavhost::X509NamePtr decoded = decodeName(name.getDEREncoding());
    // RFC 2253 escaping, but UTF-8 kept as it is rather than escaped byte
    // by byte, so that the text can be used as an LDAP DN directly.
    unsigned long flags = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
    // XN_FLAG_RFC2253 already prints the last RDN first, so `reverse` clears that flag instead of
    // setting one. An encoding of C=DE, O=Example, CN=Alice gives "CN=Alice,O=Example,C=DE" by
    // default and "C=DE,O=Example,CN=Alice" with `reverse`.
    if (reverse) {
        flags &= ~static_cast<unsigned long>(XN_FLAG_DN_REV);
    }
    // OpenSSL writes a type it has no name for as its dotted number, cut at
    // 79 characters: such a text would name another entry, so it is refused.
    for (int i = 0; i < X509_NAME_entry_count(decoded.get()); ++i) {
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(X509_NAME_get_entry(decoded.get(), i));
        // With a null buffer OBJ_obj2txt only returns the length needed, without the terminator:
        // 79 characters pass, 80 are refused.
        if (OBJ_obj2nid(object) == NID_undef && OBJ_obj2txt(nullptr, 0, object, 1) > 79) {
            throw TAVException(__FILE__, __LINE__, TAV_ERR_DER,
                               "getRFC2253String: an attribute type is too long to be rendered");
        }
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) {
        throw std::bad_alloc();
    }
    // Only a negative result is a failure; an empty name prints nothing and may return 0.
    if (X509_NAME_print_ex(bio.get(), decoded.get(), 0, flags) < 0) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_DER, "getRFC2253String: the name cannot be rendered");
    }
    char* data = nullptr;
    // data points into memory the BIO owns and is not null-terminated, so the length has to go
    // with it and the string is built while the BIO still exists.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return TAVString(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}
