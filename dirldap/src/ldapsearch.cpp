// Search results as plain in-memory entries.
#include "ldapsearch.h"

#include <cstring>
#include <memory>
#include <tuple>

#include "ldapclient.h"
#include "tavexception.h"

namespace {

// Folds only A to Z, independent of the locale; bytes outside ASCII stay as they are.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The bytes need no closing zero. Comparing the lengths first keeps the loop inside both
// sequences.
bool equalsIgnoringCase(const unsigned char* bytes, std::size_t length, const char* text) {
    if (std::strlen(text) != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (lowerAscii(static_cast<char>(bytes[i])) != lowerAscii(text[i])) {
            return false;
        }
    }
    return true;
}

// The length of a stored value as it is sent: a text without the zero
// byte added behind it, anything else with its exact stored length (a
// binary value may end in zero bytes of its own).
unsigned long sentLength(const LDAPValue& value) {
    // The text "abc" is stored in 4 bytes and sent as 3; an empty text is stored in 1 and sent as
    // 0.
    const std::size_t length = value.getLength();
    return static_cast<unsigned long>(value.textTerminated && length > 0 ? length - 1 : length);
}

// The line reader of the stream filler works on a buffer of this size: a
// line holds at most one character less.
constexpr std::size_t kLineBuffer = 4000;

enum class LineStatus { Line, EndOfFile };

// Reads one line without its newline into `line`. A line not ended by a
// newline meets the end of the stream and is dropped. A line too long for
// the buffer is a malformed stream.
LineStatus readLine(std::istream& stream, std::string& line) {
    line.clear();
    for (;;) {
        // The int keeps a data byte of 0xFF apart from the end-of-file value, which a char could
        // not.
        const int c = stream.get();
        if (c == std::char_traits<char>::eof()) {
            return LineStatus::EndOfFile;
        }
        if (c == '\n') {
            return LineStatus::Line;
        }
        // The newline is tested before this, so a line of exactly 3999 characters still passes;
        // one more character throws.
        if (line.size() + 1 >= kLineBuffer) {
            throw TAVException(__FILE__, __LINE__, 0, "ldif file is malformed.");
        }
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

bool LDAPNameLess::operator()(const std::string& a, const std::string& b) const {
    // Only the common length is compared. If it is equal, the shorter name sorts first, as
    // "cACertificate" does before "cACertificate;binary".
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char x = lowerAscii(a[i]);
        const char y = lowerAscii(b[i]);
        if (x != y) {
            // Compared unsigned, so that bytes from 0x80 up sort behind ASCII whether or not char
            // is signed.
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
    }
    return a.size() < b.size();
}

bool ldapIsPrintable(const unsigned char* bytes, std::size_t length) {
    // Only 0x20 to 0x7E pass: tabs, newlines and every byte of a non-ASCII UTF-8 character make a
    // value binary. An empty range counts as printable.
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

void LDAPAttrMap::addValue(const char* name, const void* bytes, std::size_t length) {
    if (bytes == nullptr) {
        bytes = "";
        length = 0;
    }
    const auto* data = static_cast<const unsigned char*>(bytes);
    // A length of 0 does not mean an empty value but a text that ends at its zero byte, so `bytes`
    // must then be terminated. The terminator is copied along: "o=x" takes 4 bytes.
    if (length == 0) {
        const std::size_t textLength = std::strlen(static_cast<const char*>(bytes));
        m_values.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(textLength + 1, data, true));
    } else if (ldapIsPrintable(data, length)) {
        // A counted value need not have a zero behind it, so the text is copied and given one;
        // readers can then use it as a C string.
        std::vector<unsigned char> text(data, data + length);
        text.push_back(0);
        m_values.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(text.size(), text.data(), true));
    } else {
        // Binary values keep their exact length, and no zero is added.
        m_values.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(length, data, false));
    }
}

std::size_t LDAPAttrMap::count(const char* name) const {
    return m_values.count(name);
}

LDAPAttrMap::const_iterator LDAPAttrMap::find(const char* name) const {
    return m_values.find(name);
}

int LDAPAttrMap::removeValues(const char* name, const char* text) {
    auto [first, last] = m_values.equal_range(name);
    // Without a text, all values of the name go and the result is 1 however many there were. With
    // a text, at most one value is removed.
    if (text == nullptr) {
        if (first == last) {
            return 0;
        }
        m_values.erase(first, last);
        return 1;
    }
    for (auto it = first; it != last; ++it) {
        const TAVBuffer& value = it->second;
        std::size_t length = value.getLength();
        // The zero stored behind a text is not part of the comparison: a stored "abc" of 4 bytes
        // matches "ABC".
        if (length > 0 && value.getValue()[length - 1] == 0) {
            --length;
        }
        if (equalsIgnoringCase(value.getValue(), length, text)) {
            m_values.erase(it);
            return 1;
        }
    }
    return 0;
}

const char* LDAPAttrMap::firstValue(const char* name) const {
    const auto it = m_values.find(name);
    // The pointer leads into the map and is valid only while that value stays there. A binary
    // value has no added zero, so it must not be read as a C string.
    return it == m_values.end() ? nullptr : reinterpret_cast<const char*>(it->second.getValue());
}

ldapapi::LDAPMod** LDAPAttrMap::toMods(int operation) const {
    // Room for one modification per value is more than enough: there is at
    // most one per distinct name.
    auto** mods = new ldapapi::LDAPMod*[m_values.size() + 1]();
    // The arrays are allocated filled with nulls, so at any point of the build they are properly
    // ended and freeMods can release a half-made list.
    try {
        std::size_t next = 0;
        for (auto it = m_values.begin(); it != m_values.end();) {
            // Each round handles all values of one name: three values under one name become one
            // modification with three counted values.
            const auto last = m_values.upper_bound(it->first);
            // The entry's DN is kept in the map under "dn" but is not an attribute to modify; the
            // driver's functions take it as an argument of its own.
            if (it->first != "dn") {
                const auto values = static_cast<std::size_t>(std::distance(it, last));
                auto* mod = new ldapapi::LDAPMod{};
                // Entered in the list before it is filled, so that freeMods finds it if a later
                // allocation throws.
                mods[next++] = mod;
                // The added bit says that modv_bvals is the union member in use: replace, 0x02,
                // becomes 0x82.
                mod->mod_op = operation | ldapapi::kModBinaryValues;
                // Name and value bytes are not copied. The map must stay alive and unchanged until
                // the modifications have been used.
                mod->mod_type = const_cast<char*>(it->first.c_str());
                mod->mod_vals.modv_bvals = new ldapapi::berval*[values + 1]();
                std::size_t k = 0;
                for (auto value = it; value != last; ++value) {
                    mod->mod_vals.modv_bvals[k++] = new ldapapi::berval{
                        sentLength(value->second),
                        reinterpret_cast<char*>(const_cast<unsigned char*>(value->second.getValue()))};
                }
            }
            it = last;
        }
    } catch (...) {
        freeMods(mods);
        throw;
    }
    return mods;
}

void LDAPAttrMap::freeMods(ldapapi::LDAPMod** mods) {
    if (mods == nullptr) {
        return;
    }
    for (ldapapi::LDAPMod** mod = mods; *mod != nullptr; ++mod) {
        // Null here means that building stopped before the value array was allocated.
        if ((*mod)->mod_vals.modv_bvals != nullptr) {
            for (ldapapi::berval** value = (*mod)->mod_vals.modv_bvals; *value != nullptr; ++value) {
                delete *value;
            }
            delete[] (*mod)->mod_vals.modv_bvals;
        }
        // Only the structures are deleted; the names and bytes they point to belong to the map.
        delete *mod;
    }
    delete[] mods;
}

namespace {

// Releases what the driver handed out for one attribute of the walk.
struct DriverValues {
    // Memory from the driver has to go back through the driver's own functions. The destructor
    // does this on every way out of the loop body, also when addValue throws.
    LDAPClient& client;
    ldapapi::berval** values;
    ~DriverValues() {
        if (values != nullptr) {
            client.valueFreeLen(values);
        }
    }
};

struct DriverText {
    LDAPClient& client;
    char* text;
    ~DriverText() {
        if (text != nullptr) {
            client.memFree(text);
        }
    }
};

// Copies the attributes of the client's current entry into `entry`.
void copyAttributes(LDAPClient& client, LDAPAttrMap& entry) {
    ldapapi::BerElement* ber = nullptr;
    struct WalkEnd {
        LDAPClient& client;
        // A reference, because firstAttribute sets the pointer only after this guard is made; a
        // copy would still be null at the end.
        ldapapi::BerElement*& ber;
        ~WalkEnd() { client.berFree(ber); }
    } walkEnd{client, ber};

    for (char* name = client.firstAttribute(&ber); name != nullptr; name = client.nextAttribute(ber)) {
        DriverText nameGuard{client, name};
        DriverValues values{client, client.getValuesLen(name)};
        // An attribute without values is passed over; its name is still released by the guard.
        if (values.values == nullptr) {
            continue;
        }
        for (ldapapi::berval** value = values.values; *value != nullptr; ++value) {
            // addValue would take a length of 0 as a request to look for a zero byte, which bv_val
            // need not have, so an empty literal is passed instead.
            if ((*value)->bv_len == 0) {
                entry.addValue(name, "", 0);
            } else {
                entry.addValue(name, (*value)->bv_val, (*value)->bv_len);
            }
        }
    }
}

}  // namespace

LDAPSearchResults::LDAPSearchResults(LDAPClient& client) {
    const int n = client.countEntries();
    // No entries is an error here, so callers check the count of their search before they
    // construct this object.
    if (n == 0) {
        throw TAVException(__FILE__, __LINE__, 0, std::string("LDAPSearchResults: ") + "zero entries found.");
    }
    if (n < 0) {
        throw TAVException(__FILE__, __LINE__, 0, std::string("LDAPSearchResults: ") + client.errorString(0));
    }
    // Everything is copied out of the client's current result, so the entries can be read later
    // without it.
    for (ldapapi::LDAPMessage* e = client.firstEntry(); e != nullptr; e = client.nextEntry()) {
        auto entry = std::make_unique<LDAPAttrMap>();
        {
            // The inner block returns the DN to the driver before the attributes are read. An
            // entry whose DN is null simply gets no "dn" value.
            DriverText dn{client, client.getDN()};
            if (dn.text != nullptr) {
                entry->addValue("dn", dn.text, 0);
            }
        }
        copyAttributes(client, *entry);
        m_entries.push_back(std::move(entry));
    }
    m_cursor = 0;
}

LDAPSearchResults::LDAPSearchResults(std::istream& stream) {
    std::string line;
    // A stream in a failed state holds no entries; otherwise the loop ends
    // when a read meets the end of the stream.
    while (stream.good()) {
        auto entry = std::make_unique<LDAPAttrMap>();
        // An empty line or the end of the stream closes an entry.
        while (readLine(stream, line) == LineStatus::Line && !line.empty()) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                throw TAVException(__FILE__, __LINE__, 0, "ldif file is malformed.");
            }
            // The first colon divides the line, so a value may contain more of them: "cn: a:b"
            // gives the name "cn" and the value "a:b".
            std::size_t value = colon + 1;
            while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) {
                ++value;
            }
            entry->addValue(line.substr(0, colon).c_str(), line.c_str() + value, 0);
        }
        m_entries.push_back(std::move(entry));
    }
    m_cursor = 0;
}

LDAPSearchResults::~LDAPSearchResults() = default;

LDAPAttrMap* LDAPSearchResults::next() {
    // Entries are handed out once, in the order received, and there is no way back to the start.
    // They stay owned by this object, so callers must not delete them or use them after it is
    // gone.
    if (m_cursor >= m_entries.size()) {
        return nullptr;
    }
    return m_entries[m_cursor++].get();
}
