// The work both BER benchmark programs do, free of any BER library so that
// each program can be built against its own: the values of a typical search
// request, the bytes of a typical search result entry (built here by a small
// encoder of its own), and the timing loop. The program linked against our
// library and the one linked against the peer's do exactly the same calls.
#ifndef QUV_BENCH_BER_WORKLOAD_H
#define QUV_BENCH_BER_WORKLOAD_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ber_bench {

// ---- The search request -------------------------------------------------
//
// LDAPMessage { messageID 7, [APPLICATION 3] { baseObject, scope subtree,
// derefAliases always, sizeLimit 500, timeLimit 30, typesOnly FALSE,
// filter (&(objectClass=person)(cn=Jo*)(mail=*)), attributes (5) } },
// written as an LDAP client writes it: the header, the filter item by item
// with context tags, then the attribute list.

inline constexpr int message_id = 7;
inline constexpr unsigned long tag_search_request = 0x63;
inline const char *const base_dn = "ou=People,dc=example,dc=com";
inline constexpr int scope_subtree = 2;
inline constexpr int deref_always = 3;
inline constexpr int size_limit = 500;
inline constexpr int time_limit = 30;
inline constexpr unsigned long tag_filter_and = 0xA0;
inline constexpr unsigned long tag_filter_equality = 0xA3;
inline constexpr unsigned long tag_filter_substrings = 0xA4;
inline constexpr unsigned long tag_substring_initial = 0x80;
inline constexpr unsigned long tag_filter_present = 0x87;
inline char *attributes[] = {const_cast<char *>("cn"), const_cast<char *>("mail"), const_cast<char *>("sn"),
                             const_cast<char *>("givenName"), const_cast<char *>("telephoneNumber"), nullptr};

// ---- The search result entry ------------------------------------------------
//
// LDAPMessage { messageID 7, [APPLICATION 4] { objectName, attributes
// SEQUENCE OF { type, vals SET OF value } } } with 20 attributes of 1 to 3
// values, in minimal (DER) lengths.

inline void put_header(std::string &out, unsigned char tag, size_t length)
{
    out.push_back(static_cast<char>(tag));
    if (length < 128) {
        out.push_back(static_cast<char>(length));
    } else if (length < 256) {
        out.push_back(static_cast<char>(0x81));
        out.push_back(static_cast<char>(length));
    } else {
        out.push_back(static_cast<char>(0x82));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length));
    }
}

inline std::string element(unsigned char tag, const std::string &contents)
{
    std::string out;
    put_header(out, tag, contents.size());
    return out + contents;
}

inline std::string search_result_entry()
{
    static const char *const names[20] = {
        "objectClass", "cn", "sn", "givenName", "mail", "telephoneNumber", "uid", "title", "ou", "l",
        "postalAddress", "postalCode", "st", "street", "employeeNumber", "departmentNumber", "manager",
        "mobile", "description", "displayName"};
    std::string attributes_contents;
    for (int i = 0; i < 20; i++) {
        std::string values;
        int count = 1 + i % 3;
        for (int v = 0; v < count; v++)
            values += element(0x04, std::string(names[i]) + "-value-" + std::to_string(v) + "-of-entry-Jo Smith");
        attributes_contents += element(0x30, element(0x04, names[i]) + element(0x31, values));
    }
    std::string entry = element(0x04, "uid=jsmith,ou=People,dc=example,dc=com") + element(0x30, attributes_contents);
    return element(0x30, element(0x02, std::string(1, static_cast<char>(message_id))) + element(0x64, entry));
}

// The decode checks what it read against this.
inline constexpr int entry_attributes = 20;
inline constexpr int entry_values = 20 / 3 * 6 + 1 + 2; // 1+2+3 per three attributes, then 1+2

// ---- Timing -------------------------------------------------------------

inline uint64_t fnv1a(const void *data, size_t length, uint64_t hash = 1469598103934665603ull)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Runs op repeatedly for about `seconds`, in rounds, and returns the best
// round's operations per second (the least disturbed by other work on the
// machine).
template <typename Op>
double operations_per_second(Op op, double seconds)
{
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 2000; i++) // warm-up
        op();
    double best = 0;
    auto end = clock::now() + std::chrono::duration<double>(seconds);
    while (clock::now() < end) {
        constexpr int batch = 20000;
        auto start = clock::now();
        for (int i = 0; i < batch; i++)
            op();
        double elapsed = std::chrono::duration<double>(clock::now() - start).count();
        if (batch / elapsed > best)
            best = batch / elapsed;
    }
    return best;
}

// The programs take [seconds] [encode|decode]: the time per measurement
// (default 2 s) and, optionally, the one measurement to make.
inline double seconds_from_arguments(int argc, char **argv)
{
    return argc > 1 ? std::atof(argv[1]) : 2.0;
}

inline bool wanted(int argc, char **argv, const char *what)
{
    return argc <= 2 || std::strcmp(argv[2], what) == 0;
}

// One line per measurement, read by the driver (bench/ber/run).
inline void report(const char *library, const char *what, double rate, uint64_t check)
{
    std::printf("%s %s %.0f ops/s check=%016llx\n", library, what, rate, static_cast<unsigned long long>(check));
}

} // namespace ber_bench

#endif
