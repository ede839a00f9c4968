// The works of bench/run, written once against a small client interface
// that each program implements with its own library (suite_ours.cpp with
// this library, suite_peer.cpp with Debian's OpenLDAP libldap/liblber):
//
//   Client(url)                    a session (version 3); url "ldap://..." or "ldaps://..."
//   Client::ok()                   the session exists (and, for ldaps, is bound)
//   Client::search_all(base)       a subtree search of everything -> result
//   Client::walk(result)           every attribute and value -> value bytes
//   Client::free(result)
//   Client::base_search(base)      a base search returning one entry -> bool
//   Client::search_async(base)     a base search sent -> message id (-1)
//   Client::wait(msgid)            its whole result -> bool
//   Client::cycle(url)             connect, bind, base search, unbind -> bool
//   encode_entry(digest)           a 12-attribute entry -> bytes written
//
// Each work runs in a process of its own and prints one line of
// name=value figures. CPU times come from getrusage (the whole process,
// user and system), peak memory from ru_maxrss; the work's setup is
// outside the measured span.
#ifndef QUV_BENCH_SUITE_BODY_H
#define QUV_BENCH_SUITE_BODY_H

#include "ldap_pdu.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace suite {

struct Usage {
    double user_ms = 0;
    double system_ms = 0;
    double wall_ms = 0;
    long peak_kb = 0;
    double cpu_ms() const { return user_ms + system_ms; }
};

inline double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

inline Usage usage_now()
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    Usage u;
    u.user_ms = r.ru_utime.tv_sec * 1000.0 + r.ru_utime.tv_usec / 1000.0;
    u.system_ms = r.ru_stime.tv_sec * 1000.0 + r.ru_stime.tv_usec / 1000.0;
    u.wall_ms = now_ms();
    u.peak_kb = r.ru_maxrss;
    return u;
}

inline Usage since(const Usage &start)
{
    Usage now = usage_now();
    Usage d;
    d.user_ms = now.user_ms - start.user_ms;
    d.system_ms = now.system_ms - start.system_ms;
    d.wall_ms = now.wall_ms - start.wall_ms;
    d.peak_kb = now.peak_kb;
    return d;
}

inline void pin(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
}

// ---- The entry stream of the walks ------------------------------------------

// Entry i of the walk: an inetOrgPerson of 12 attributes and 17 values
// (about 520 bytes), encoded with the test fixtures' own encoder.
inline quv::test::pdu::Bytes walk_entry(int i)
{
    char uid[32];
    std::snprintf(uid, sizeof uid, "user%07d", i);
    std::string u(uid);
    return quv::test::pdu::search_entry(
        1, "uid=" + u + ",ou=people,o=bench",
        {
            {"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
            {"uid", {u}},
            {"cn", {"Benchmark User " + u}},
            {"sn", {"User"}},
            {"givenName", {"Benchmark"}},
            {"mail", {u + "@example.org", u + ".alt@example.org"}},
            {"telephoneNumber", {"+1 555 0100", "+1 555 0199"}},
            {"title", {"Engineer"}},
            {"ou", {"people"}},
            {"l", {"Springfield"}},
            {"employeeNumber", {std::to_string(i)}},
            {"description", {"A generated entry of the client benchmark, about sixty bytes long."}},
        });
}

// A server in a child process, pinned to server_cpu, that answers the first
// request on its connection with n entries and a result, one message per
// write as slapd writes them, generating them as it goes (so that neither
// process holds the stream). Returns the port; *child is the process.
inline int start_walk_server(int n, int server_cpu, pid_t *child)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), size) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        fail("listen");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        pin(server_cpu);
        alarm(600);
        int fd = accept(listener, nullptr, nullptr);
        unsigned char request[4096];
        if (fd < 0 || read(fd, request, sizeof request) <= 0)
            _exit(1);
        auto put = [&](const quv::test::pdu::Bytes &pdu) {
            size_t off = 0;
            while (off < pdu.size()) {
                ssize_t w = write(fd, pdu.data() + off, pdu.size() - off);
                if (w <= 0)
                    _exit(1);
                off += static_cast<size_t>(w);
            }
        };
        for (int i = 0; i < n; i++)
            put(walk_entry(i));
        put(quv::test::pdu::search_done(1));
        // Until the client closes (its unbind).
        while (read(fd, request, sizeof request) > 0) {
        }
        _exit(0);
    }
    close(listener);
    *child = pid;
    return ntohs(a.sin_port);
}

// ---- Works ------------------------------------------------------------------

// walk N: receive and walk an N-entry search. cpu/user per entry in
// microseconds, and the peak memory of the process.
template <typename Client>
int walk(int n, int client_cpu, int server_cpu)
{
    pin(client_cpu);
    pid_t child;
    int port = start_walk_server(n, server_cpu, &child);
    size_t bytes = 0;
    long held_kb = 0;
    Usage u;
    {
        Client client("ldap://127.0.0.1:" + std::to_string(port));
        if (!client.ok())
            fail("session");
        Usage start = usage_now();
        size_t heap_before = mallinfo2().uordblks;
        auto result = client.search_all("o=bench");
        bytes = client.walk(result);
        u = since(start);
        held_kb = static_cast<long>((mallinfo2().uordblks - heap_before) / 1024);
        client.free(result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (bytes == 0)
        fail("walk");
    // held_kb: the heap the result holds once walked (both libraries use the
    // C library's allocator).
    std::printf("cpu_us=%.4f user_us=%.4f peak_kb=%ld held_kb=%ld wall_ms=%.1f bytes=%zu\n", u.cpu_ms() * 1000 / n,
                u.user_ms * 1000 / n, u.peak_kb, held_kb, u.wall_ms, bytes);
    return 0;
}

// small N URL: N synchronous base searches of one entry.
template <typename Client>
int small(int n, const std::string &url, const char *base, int client_cpu)
{
    pin(client_cpu);
    Client client(url);
    if (!client.ok())
        fail("session");
    for (int i = 0; i < 200; i++)
        if (!client.base_search(base))
            fail("warm-up search");
    Usage start = usage_now();
    for (int i = 0; i < n; i++)
        if (!client.base_search(base))
            fail("search");
    Usage u = since(start);
    std::printf("cpu_us=%.3f user_us=%.3f rate=%.0f\n", u.cpu_ms() * 1000 / n, u.user_ms * 1000 / n,
                n / (u.wall_ms / 1000));
    return 0;
}

// threads T M URL: T threads share one session, each sends M base searches
// one after the other and waits for each result.
template <typename Client>
int threads(int t, int m, const std::string &url, const char *base, const char *cpus)
{
    if (cpus != nullptr && *cpus != '\0') {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const char *p = cpus; *p != '\0';) {
            int c = std::atoi(p);
            CPU_SET(c, &set);
            while (*p != '\0' && *p != ',')
                p++;
            if (*p == ',')
                p++;
        }
        sched_setaffinity(0, sizeof set, &set);
    }
    Client client(url);
    if (!client.ok())
        fail("session");
    for (int i = 0; i < 50; i++)
        if (!client.base_search(base))
            fail("warm-up search");
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int k = 0; k < t; k++)
        workers.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < m; i++) {
                int id = client.search_async(base);
                if (id < 0 || !client.wait(id))
                    failures++;
            }
        });
    Usage start = usage_now();
    go = true;
    for (auto &w : workers)
        w.join();
    Usage u = since(start);
    if (failures != 0)
        fail("threaded searches");
    double searches = static_cast<double>(t) * m;
    std::printf("cpu_us=%.3f user_us=%.3f rate=%.0f\n", u.cpu_ms() * 1000 / searches, u.user_ms * 1000 / searches,
                searches / (u.wall_ms / 1000));
    return 0;
}

// encode N: N encodings of a 12-attribute entry, each in a new element.
template <typename Encode>
int encode(int n, int client_cpu, Encode encode_entry)
{
    pin(client_cpu);
    uint64_t digest = 0;
    for (int i = 0; i < 1000; i++)
        encode_entry(&digest);
    size_t bytes = 0;
    Usage start = usage_now();
    for (int i = 0; i < n; i++)
        bytes += encode_entry(nullptr);
    Usage u = since(start);
    std::printf("cpu_us=%.4f user_us=%.4f bytes=%zu check=%016llx\n", u.cpu_ms() * 1000 / n, u.user_ms * 1000 / n,
                bytes / n, static_cast<unsigned long long>(digest));
    return 0;
}

// cycle N URL: N connect-bind-search-unbind cycles over ldaps.
//
// With BENCH_BATCHES set in the environment the process serves batches
// instead, so that a driver can interleave short batches of two programs
// and both see the same load: after the warm-up it prints "ready", then
// runs N cycles and prints their figures for each line it reads from
// standard input, until the end of its input (at most 10,000 batches).
template <typename Cycle>
int cycles(int n, int client_cpu, Cycle cycle)
{
    pin(client_cpu);
    for (int i = 0; i < 5; i++)
        if (!cycle())
            fail("warm-up cycle");
    // n measured cycles and their figures on one line.
    auto measure = [&] {
        Usage start = usage_now();
        for (int i = 0; i < n; i++)
            if (!cycle())
                fail("cycle");
        Usage u = since(start);
        std::printf("cpu_us=%.1f user_us=%.1f rate=%.1f\n", u.cpu_ms() * 1000 / n, u.user_ms * 1000 / n,
                    n / (u.wall_ms / 1000));
        std::fflush(stdout);
    };
    const char *batches = std::getenv("BENCH_BATCHES");
    if (batches == nullptr || *batches == '\0') {
        measure();
        return 0;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    for (int b = 0; b < 10000 && std::fgets(line, sizeof line, stdin) != nullptr; b++)
        measure();
    return 0;
}

// ---- The 12-attribute entry of the encode work ---------------------------------

struct EncodeEntry {
    const char *dn = "uid=user0000042,ou=people,o=bench";
    const char *names[12] = {"objectClass", "uid", "cn", "sn", "givenName", "mail",
                             "telephoneNumber", "title", "ou", "l", "employeeNumber", "description"};
    const char *objectclass[5] = {"top", "person", "organizationalPerson", "inetOrgPerson", nullptr};
    const char *uid[2] = {"user0000042", nullptr};
    const char *cn[2] = {"Benchmark User user0000042", nullptr};
    const char *sn[2] = {"User", nullptr};
    const char *given[2] = {"Benchmark", nullptr};
    const char *mail[3] = {"user0000042@example.org", "user0000042.alt@example.org", nullptr};
    const char *phone[3] = {"+1 555 0100", "+1 555 0199", nullptr};
    const char *title[2] = {"Engineer", nullptr};
    const char *ou[2] = {"people", nullptr};
    const char *l[2] = {"Springfield", nullptr};
    const char *number[2] = {"42", nullptr};
    const char *description[2] = {"A generated entry of the client benchmark, about sixty bytes long.", nullptr};
    char **values(int i) const
    {
        const char *const *all[12] = {objectclass, uid, cn, sn, given, mail, phone, title, ou, l, number, description};
        return const_cast<char **>(all[i]);
    }
};

inline uint64_t fnv1a(const void *data, size_t length, uint64_t h = 0xcbf29ce484222325u)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; i++)
        h = (h ^ p[i]) * 0x100000001b3u;
    return h;
}

// ---- Dispatch -------------------------------------------------------------------

// argv: WORK ARGS...; the environment gives the CPUs: BENCH_CLIENT_CPU,
// BENCH_SERVER_CPU (walk), BENCH_THREAD_CPUS (threads).
inline int env_cpu(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : -1;
}

} // namespace suite

#endif
