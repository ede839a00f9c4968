// ldapsearch.h -- search results as plain in-memory entries.
//
// LDAPSearchResults copies the entries of a search result (or of a text
// stream of "name: value" lines) into LDAPAttrMaps, so that attribute
// values can be picked by name after the driver's result has been walked.
#ifndef DIRLDAP_LDAPSEARCH_H
#define DIRLDAP_LDAPSEARCH_H

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldapdriver.h"
#include "tavbuffer.h"

class LDAPClient;

// Orders attribute names by a comparison of ASCII letters without regard
// to case, so that names differing only in case are one key.
struct LDAPNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// True when every byte of the range is printable (0x20 to 0x7E).
bool ldapIsPrintable(const unsigned char* bytes, std::size_t length);

// A stored value: its bytes, and whether the zero byte at their end was
// added to a text (and is not sent) or belongs to the value.
struct LDAPValue : TAVBuffer {
    LDAPValue(std::size_t length, const void* bytes, bool terminatedText)
        : TAVBuffer(length, bytes), textTerminated(terminatedText) {}
    bool textTerminated;
};

// One entry: attribute names mapped to values, the DN under "dn". Values of
// one name keep the order in which they were added. A value whose bytes are
// all printable is stored with a zero byte behind it (its length counts the
// zero); any other value is stored with its exact length.
class LDAPAttrMap {
public:
    using Values = std::multimap<std::string, LDAPValue, LDAPNameLess>;
    using const_iterator = Values::const_iterator;

    // Stores a copy of `name` and of the value. A `length` of 0 means that
    // `bytes` is a zero-terminated text, stored with its terminating zero;
    // null bytes are the empty text.
    void addValue(const char* name, const void* bytes, std::size_t length);
    std::size_t count(const char* name) const;
    // The first value of `name`, its further values following it; end()
    // when there is none.
    const_iterator find(const char* name) const;
    const_iterator begin() const { return m_values.begin(); }
    const_iterator end() const { return m_values.end(); }
    // With a text: removes the first value of `name` equal to it without
    // regard to case and returns 1, or returns 0. With null: removes every
    // value of `name` and returns 1 if there was any.
    int removeValues(const char* name, const char* text);
    // The bytes of the first value of `name`, or null.
    const char* firstValue(const char* name) const;

    // A null-terminated array of modifications, one per distinct name but
    // "dn", with operation `operation` | kModBinaryValues and counted values
    // pointing into this map. Release it with freeMods before the map
    // changes or goes.
    ldapapi::LDAPMod** toMods(int operation) const;
    static void freeMods(ldapapi::LDAPMod** mods);

private:
    Values m_values;
};

class LDAPSearchResults {
public:
    // Copies every entry of the client's last search result. Throws
    // TAVException with code 0 when the result holds no entries, or when
    // the count of entries is negative.
    explicit LDAPSearchResults(LDAPClient& client);
    // Reads entries of "name: value" lines separated by empty lines. Throws
    // TAVException with code 0 on a line without ":" or a line of 4000
    // characters or more.
    explicit LDAPSearchResults(std::istream& stream);
    ~LDAPSearchResults();
    LDAPSearchResults(const LDAPSearchResults&) = delete;
    LDAPSearchResults& operator=(const LDAPSearchResults&) = delete;

    // The entry at the cursor, moving the cursor on; null after the last.
    LDAPAttrMap* next();
    std::size_t size() const { return m_entries.size(); }

private:
    std::vector<std::unique_ptr<LDAPAttrMap>> m_entries;
    std::size_t m_cursor = 0;
};

#endif
