// The DNs both benchmark programs parse: 100 000 DNs of five RDNs in the
// shape of a directory's user entries, with escaped commas, hexadecimal
// escapes and multi-valued RDNs mixed in. Both programs build the same list,
// so their rates compare like for like. Standard library only: this header is
// shared by the program built against the peer's headers.
#ifndef QUV_BENCH_DN_CORPUS_H
#define QUV_BENCH_DN_CORPUS_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace dn_bench {

inline constexpr int dn_count = 100000;
inline constexpr int rounds = 7;

inline std::vector<std::string> make_dns()
{
    std::vector<std::string> dns;
    dns.reserve(dn_count);
    for (int i = 0; i < dn_count; i++) {
        std::string first;
        if (i % 10 == 3)
            first = "cn=Smith\\, John " + std::to_string(i); // escaped comma
        else if (i % 13 == 5)
            first = "cn=J\\C3\\BCrgen M\\C3\\BCller " + std::to_string(i); // hexadecimal escapes
        else if (i % 7 == 1)
            first = "cn=User " + std::to_string(i) + "+uid=u" + std::to_string(i); // multi-valued
        else
            first = "cn=User " + std::to_string(i);
        dns.push_back(first + ",ou=People,ou=Dept " + std::to_string(i % 50) + ",o=Example Corp,c=US");
    }
    return dns;
}

// Runs parse_and_free over every DN, rounds times, and prints the best
// round's rate in the line the driver reads: "<name> <DNs per second>".
template <typename Parse>
int run(const char *name, Parse parse_and_free)
{
    std::vector<std::string> dns = make_dns();
    int failures = 0;
    double best = 1e30;
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        for (const std::string &dn : dns)
            failures += !parse_and_free(dn.c_str());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best)
            best = seconds;
    }
    if (failures != 0) {
        std::fprintf(stderr, "%s: %d DNs failed to parse\n", name, failures);
        return 1;
    }
    std::printf("%s %.0f\n", name, dn_count / best);
    return 0;
}

} // namespace dn_bench

#endif
