// direct_search.h -- a search issued straight through our client library's
// ldap_search_st, its result copied into plain records, so that it can be
// held against what the plug-in's client reports for the same search.
#ifndef TAVTEST_DIRECT_SEARCH_H
#define TAVTEST_DIRECT_SEARCH_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tavtest {

struct FoundEntry {
    std::string dn;
    // Attribute names in the order of the entry, each with its values.
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

    bool operator==(const FoundEntry& other) const { return dn == other.dn && attributes == other.attributes; }
};

struct SearchOutcome {
    int rc = -1;
    std::vector<FoundEntry> entries;

    bool operator==(const SearchOutcome& other) const { return rc == other.rc && entries == other.entries; }
};

std::ostream& operator<<(std::ostream& out, const SearchOutcome& outcome);

// Binds anonymously (version 3) to host:port and searches; rc is the
// result code of ldap_search_st, the entries those of the result it left.
SearchOutcome directSearch(const char* host, int port, const char* base, int scope, const char* filter,
                           const std::vector<std::string>& attributes, int attrsonly);

}  // namespace tavtest

#endif
