// quvldap search: entries as LDIF on standard output, with a progress line
// on a terminal, paged results and server-side sorting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "ldif.h"
#include "tool.h"

namespace quvldap {

namespace {

constexpr unsigned long kAutomaticPageSize = 500;

// The page size of the search: the one -E pr chose (0: no paging), else
// 500 entries when paging can matter. The control goes out not critical:
// a server that offers paged results (its root DSE lists
// 1.2.840.113556.1.4.319) pages, and its size limit for plain searches
// then does not cut the result; a server that does not know the control
// ignores it and sends the whole result at once. Asking the root DSE
// first would cost a round trip, and on a server that does not answer a
// wait before the search. A search of one entry (scope base) cannot be
// cut; one with its own size limit (-z) or a sort (-S) keeps the plain
// form, whose result and order the user asked for.
unsigned long chosenPageSize(const Options& options) {
    if (options.pageSize) {
        return *options.pageSize;
    }
    if (options.scope == LDAP_SCOPE_BASE || options.sizeLimit > 0 || !options.sortKeys.empty()) {
        return 0;
    }
    return kAutomaticPageSize;
}

// The count and rate of entries on standard error, redrawn at most four
// times a second, when standard error is a terminal.
class Progress {
public:
    explicit Progress(bool enabled) : m_enabled(enabled) {}
    ~Progress() { clear(); }

    void add() {
        ++m_count;
        if (!m_enabled) {
            return;
        }
        const auto now = Clock::now();
        if (m_drawn != Clock::time_point::min() && now - m_drawn < std::chrono::milliseconds(250)) {
            return;
        }
        m_drawn = now;
        const double seconds = std::chrono::duration<double>(now - m_start).count();
        char line[128];
        std::snprintf(line, sizeof line, "\r\033[K%llu %s, %.0f/s", m_count, m_count == 1 ? "entry" : "entries",
                      seconds > 0 ? static_cast<double>(m_count) / seconds : 0.0);
        std::fflush(stdout);
        (void)!::write(STDERR_FILENO, line, std::strlen(line));
        m_shown = true;
    }

    // Takes the line away before other text goes to the terminal.
    void clear() {
        if (m_shown) {
            std::fflush(stdout);
            (void)!::write(STDERR_FILENO, "\r\033[K", 4);
            m_shown = false;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    bool m_enabled;
    bool m_shown = false;
    unsigned long long m_count = 0;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_drawn = Clock::time_point::min();  // the first entry is shown at once
};

struct ControlsDeleter {
    void operator()(LDAPControl** controls) const { ldap_controls_free(controls); }
};
using Controls = std::unique_ptr<LDAPControl*, ControlsDeleter>;

// Writes one entry as an LDIF record.
void writeEntry(LDAP* ld, LDAPMessage* entry, const Options& options, std::string& out) {
    char* dn = ldap_get_dn(ld, entry);
    ldif::appendLine(out, "dn", dn != nullptr ? dn : "", options.wrap);
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
         name = ldap_next_attribute(ld, entry, ber)) {
        berval** values = ldap_get_values_len(ld, entry, name);
        if (options.attributesOnly || values == nullptr) {
            out += name;
            out += ":\n";
        } else {
            for (berval** value = values; *value != nullptr; ++value) {
                ldif::appendLine(out, name, std::string_view((*value)->bv_val, (*value)->bv_len), options.wrap);
            }
        }
        ldap_value_free_len(values);
        ldap_memfree(name);
    }
    ldap_ber_free(ber, 0);
    out += '\n';
}

}  // namespace

int runSearch(const Options& options) {
    std::string filter = "(objectClass=*)";
    std::vector<std::string> attributeNames;
    if (!options.arguments.empty()) {
        filter = options.arguments[0];
        attributeNames.assign(options.arguments.begin() + 1, options.arguments.end());
    }
    static const char* const scopes[] = {"base", "one", "sub"};
    if (options.dryRun || options.verbose) {
        std::cerr << "quvldap: search base \"" << options.base << "\" scope " << scopes[options.scope] << " filter "
                  << filter;
        for (const std::string& name : attributeNames) {
            std::cerr << " " << name;
        }
        std::cerr << "\n";
        if (options.dryRun) {
            return 0;
        }
    }
    std::vector<char*> attributes;
    for (const std::string& name : attributeNames) {
        attributes.push_back(const_cast<char*>(name.c_str()));
    }
    attributes.push_back(nullptr);

    Session session(options);
    LDAP* ld = session.handle();
    LDAPControl* sort = nullptr;
    if (!options.sortKeys.empty()) {
        LDAPsortkey** keys = nullptr;
        int rc = ldap_create_sort_keylist(&keys, options.sortKeys.c_str());
        if (rc == LDAP_SUCCESS) {
            rc = ldap_create_sort_control(ld, keys, 'T', &sort);
            ldap_free_sort_keylist(keys);
        }
        if (rc != LDAP_SUCCESS) {
            throw Failure{rc, describe("sort keys \"" + options.sortKeys + "\"", rc)};
        }
    }
    std::unique_ptr<LDAPControl, void (*)(LDAPControl*)> sortHolder(sort, ldap_control_free);

    Progress progress(!options.quiet && ::isatty(STDERR_FILENO));
    std::string out;
    bool writeFailed = false;
    auto onMessage = [&](LDAPMessage* message) {
        if (ldap_msgtype(message) != LDAP_RES_SEARCH_ENTRY) {
            return;  // references are not followed by hand; the library chases them
        }
        out.clear();
        writeEntry(ld, message, options, out);
        progress.clear();
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
            writeFailed = true;
        }
        progress.add();
    };

    const unsigned long pageSize = chosenPageSize(options);
    if (options.verbose && !options.pageSize && pageSize > 0) {
        std::cerr << "quvldap: asking for pages of " << pageSize << " entries (not critical; -E pr=0 never pages)\n";
    }
    berval* cookie = nullptr;
    Result result;
    for (int page = 0;; ++page) {
        std::vector<LDAPControl*> controls;
        LDAPControl* pageControl = nullptr;
        if (pageSize > 0) {
            const int rc = ldap_create_page_control(ld, pageSize, cookie, 'F', &pageControl);
            if (rc != LDAP_SUCCESS) {
                ber_bvfree(cookie);
                throw Failure{rc, describe("paged results", rc)};
            }
            controls.push_back(pageControl);
        }
        if (sort != nullptr) {
            controls.push_back(sort);
        }
        controls.push_back(nullptr);
        timeval limit {options.timeLimit, 0};
        int msgid = -1;
        const int rc = ldap_search_ext(ld, options.base.c_str(), options.scope, filter.c_str(), attributes.data(),
                                       options.attributesOnly ? 1 : 0, controls.size() > 1 ? controls.data() : nullptr,
                                       nullptr, options.timeLimit > 0 ? &limit : nullptr, options.sizeLimit, &msgid);
        ldap_control_free(pageControl);
        ber_bvfree(cookie);
        cookie = nullptr;
        if (rc != LDAP_SUCCESS) {
            session.fail("search", rc);
        }
        if (options.verbose) {
            std::cerr << "quvldap: search sent (message " << msgid << ")\n";
        }
        result = session.wait(msgid, "search", onMessage);
        if (pageSize == 0 || result.code != LDAP_SUCCESS) {
            break;
        }
        unsigned long estimate = 0;
        if (ldap_parse_page_control(ld, result.controls, &estimate, &cookie) != LDAP_SUCCESS || cookie == nullptr ||
            cookie->bv_len == 0) {
            ber_bvfree(cookie);
            break;
        }
        if (page > 1000000) {
            ber_bvfree(cookie);
            throw Failure{LDAP_OTHER, "quvldap: search: the server sent more than a million pages"};
        }
    }
    progress.clear();
    if (std::fflush(stdout) != 0 || writeFailed) {
        throw Failure{LDAP_LOCAL_ERROR, "quvldap: search: cannot write the entries to standard output"};
    }
    if (result.code != LDAP_SUCCESS) {
        std::cerr << describe("search", result.code, result.matched, result.message) << "\n";
    }
    return result.code;
}

}  // namespace quvldap
