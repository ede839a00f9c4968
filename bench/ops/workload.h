// The workload both add benchmarks run, written once without any LDAP
// header: the entries to add, the command line, the clocks and the report
// line. Each program implements the adds with its own library.
#ifndef QUV_BENCH_OPS_WORKLOAD_H
#define QUV_BENCH_OPS_WORKLOAD_H

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench_ops {

struct Options {
    std::string host_port;   // 127.0.0.1:PORT
    std::string bind_dn;
    std::string password;    // read from a file, never from the command line
    std::string parent;      // the entries go below a new ou=<name>,<parent>
    std::string name;
    int count = 10000;
    int window = 1000;       // requests outstanding at most
};

// bench_ops HOST:PORT BIND_DN PASSWORD_FILE PARENT NAME [COUNT [WINDOW]]
inline bool parse_options(int argc, char **argv, Options *options)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST:PORT BIND_DN PASSWORD_FILE PARENT NAME [COUNT [WINDOW]]\n", argv[0]);
        return false;
    }
    options->host_port = argv[1];
    options->bind_dn = argv[2];
    std::ifstream in(argv[3]);
    if (!std::getline(in, options->password)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[3]);
        return false;
    }
    options->parent = argv[4];
    options->name = argv[5];
    if (argc > 6)
        options->count = std::atoi(argv[6]);
    if (argc > 7)
        options->window = std::atoi(argv[7]);
    return options->count > 0 && options->window > 0;
}

// One entry: its DN and its attributes, each a type and its values.
struct Entry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

inline std::string container_dn(const Options &options)
{
    return "ou=" + options.name + "," + options.parent;
}

inline Entry entry(const Options &options, int i)
{
    char uid[32];
    std::snprintf(uid, sizeof(uid), "bench%06d", i);
    Entry e;
    e.dn = std::string("uid=") + uid + "," + container_dn(options);
    e.attributes = {
        {"objectClass", {"inetOrgPerson"}},
        {"uid", {uid}},
        {"cn", {std::string("Bench User ") + uid}},
        {"sn", {"User"}},
        {"givenName", {"Bench"}},
        {"mail", {std::string(uid) + "@bench.example.org"}},
        {"telephoneNumber", {"+1 555 " + std::to_string(1000 + i % 9000)}},
        {"description", {"An entry added by the asynchronous add benchmark", "second value"}},
    };
    return e;
}

inline double cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

inline double wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// "<library> adds <count> window <window>: cpu <ms> ms wall <ms> ms failures <n>"
inline void report(const char *library, const Options &options, double cpu, double wall, int failures)
{
    std::printf("%s adds %d window %d: cpu %.1f ms wall %.1f ms failures %d\n", library, options.count,
                options.window, cpu, wall, failures);
}

} // namespace bench_ops

#endif
