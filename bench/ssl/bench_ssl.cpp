// SSL benchmarks of this library against Debian's OpenLDAP on the same
// private slapd: full connect-bind-search-unbind cycles per second over TLS
// (each cycle a new TLS handshake with verification of the server), and the
// client CPU time of a search returning 10 000 entries over TLS.
//
// The program makes a test CA and a server certificate with the openssl
// command, a key database with tavkdb, starts slapd with an ldaps listener,
// and measures this library and the peer program (bench_ssl_peer, built only
// against the peer's headers and libraries, with the same server and CA) in
// alternating rounds, five times. slapd runs on a CPU of its own (the last one
// allowed, or QUV_BENCH_SERVER_CPU), the clients on another (the one before,
// or QUV_BENCH_CPU). It prints the figures of each round, then each one's
// medians with their spread and the ratios of the medians. bench/run
// measures the cycle with the other works in one table.
#include <ldap.h>

#include "bench_pki.h"
#include "files.h"
#include "process.h"
#include "slapd_fixture.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 5;
constexpr double kCycleMilliseconds = 1500;
constexpr const char *kCycleBase = "o=example";
constexpr const char *kLargeBase = "ou=bench,o=example";

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

using bench_pki::Pki;
using bench_pki::make_pki;

std::string bench_entries()
{
    std::string ldif = "dn: ou=bench,o=example\nobjectClass: organizationalUnit\nou: bench\n\n";
    char line[512];
    for (int i = 0; i < kEntries; i++) {
        std::snprintf(line, sizeof(line),
                      "dn: uid=user%06d,ou=bench,o=example\nobjectClass: inetOrgPerson\nuid: user%06d\n"
                      "cn: Bench User %06d\nsn: User%06d\ngivenName: Bench\nmail: user%06d@bench.example\n"
                      "telephoneNumber: +1 555 %06d\ndescription: entry %06d of the SSL benchmark, "
                      "a line of text of a typical length\n\n",
                      i, i, i, i, i, i, i);
        ldif += line;
    }
    return ldif;
}

struct Figures {
    double cycles_per_second = 0;
    double cycle_cpu_ms = 0; // client CPU time of one cycle
    double cpu_ms = 0;
};

LDAP *open_session(int port, const quv::test::SlapdServer &server)
{
    LDAP *ld = ldap_ssl_session_init("127.0.0.1", port, nullptr);
    if (ld != nullptr &&
        ldap_simple_bind_s(ld, server.root_dn().c_str(), server.root_password().c_str()) != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

int search(LDAP *ld, const char *base, int scope, int *entries)
{
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, base, scope, "(objectClass=*)", nullptr, 0, &res);
    *entries = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
    ldap_msgfree(res);
    return rc;
}

// The same measurements as bench_ssl_peer.cpp.
Figures measure(const quv::test::SlapdServer &server)
{
    Figures f;
    int port = server.ldaps_port();
    int cycles = 0;
    double start = 0;
    double cpu_start = 0;
    for (int i = 0; i < 1000000; i++) {
        if (i == 5) {
            start = now_ms();
            cpu_start = thread_cpu_ms();
        }
        if (i >= 5 && (now_ms() - start > kCycleMilliseconds || cycles >= 2000))
            break;
        LDAP *ld = open_session(port, server);
        int entries = 0;
        if (ld == nullptr || search(ld, kCycleBase, LDAP_SCOPE_BASE, &entries) != LDAP_SUCCESS || entries != 1)
            throw std::runtime_error("cycle " + std::to_string(i) + " failed");
        ldap_unbind(ld);
        if (i >= 5)
            cycles++;
    }
    f.cycles_per_second = cycles / ((now_ms() - start) / 1000.0);
    f.cycle_cpu_ms = (thread_cpu_ms() - cpu_start) / cycles;

    LDAP *ld = open_session(port, server);
    if (ld == nullptr)
        throw std::runtime_error("cannot bind");
    std::vector<double> cpu;
    for (int round = 0; round < 4; round++) {
        int entries = 0;
        double c0 = thread_cpu_ms();
        int rc = search(ld, kLargeBase, LDAP_SCOPE_ONELEVEL, &entries);
        double used = thread_cpu_ms() - c0;
        if (rc != LDAP_SUCCESS || entries != kEntries)
            throw std::runtime_error("large search: rc " + std::to_string(rc) + ", " + std::to_string(entries) +
                                     " entries");
        if (round > 0)
            cpu.push_back(used);
    }
    ldap_unbind(ld);
    f.cpu_ms = *std::min_element(cpu.begin(), cpu.end());
    return f;
}

// The medians of the rounds' figures and their spread.
struct Summary {
    Figures median, low, high;
};

Summary summarise(const std::vector<Figures> &rounds)
{
    Summary s;
    auto take = [&](double Figures::*field, double *median, double *low, double *high) {
        std::vector<double> v;
        for (const Figures &f : rounds)
            v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        *median = v[v.size() / 2];
        *low = v.front();
        *high = v.back();
    };
    take(&Figures::cycles_per_second, &s.median.cycles_per_second, &s.low.cycles_per_second,
         &s.high.cycles_per_second);
    take(&Figures::cycle_cpu_ms, &s.median.cycle_cpu_ms, &s.low.cycle_cpu_ms, &s.high.cycle_cpu_ms);
    take(&Figures::cpu_ms, &s.median.cpu_ms, &s.low.cpu_ms, &s.high.cpu_ms);
    return s;
}

void print_summary(const char *who, const Summary &s)
{
    std::printf("%s: cycles %.1f/s [%.1f-%.1f], cycle cpu %.3f ms [%.3f-%.3f], %d-entry search cpu %.2f ms "
                "[%.2f-%.2f]\n",
                who, s.median.cycles_per_second, s.low.cycles_per_second, s.high.cycles_per_second,
                s.median.cycle_cpu_ms, s.low.cycle_cpu_ms, s.high.cycle_cpu_ms, kEntries, s.median.cpu_ms,
                s.low.cpu_ms, s.high.cpu_ms);
}

void print(const char *who, const Figures &f)
{
    std::printf("%s: TLS connect-bind-search-unbind cycles: %.1f per second, client cpu %.3f ms each; "
                "%d-entry search over TLS: client cpu %.2f ms\n",
                who, f.cycles_per_second, f.cycle_cpu_ms, kEntries, f.cpu_ms);
}

// The CPUs of the clients and of slapd: the last two allowed, unless the
// environment names them.
int chosen_cpu(const char *name, int from_end)
{
    if (const char *chosen = std::getenv(name); chosen != nullptr && chosen[0] != '\0')
        return std::atoi(chosen);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &allowed))
            cpus.push_back(i);
    if (cpus.empty())
        return -1;
    return cpus[cpus.size() > static_cast<size_t>(from_end) ? cpus.size() - 1 - from_end : 0];
}

void pin(pid_t pid, int cpu)
{
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(pid, sizeof one, &one);
}

// The dynamic loader reads LD_LIBRARY_PATH only when a program starts: the
// program starts itself again with the toolkit's directory in it.
void ensure_library_path(char **argv)
{
    const char *path = std::getenv("LD_LIBRARY_PATH");
    if (path != nullptr && std::strstr(path, TAVSSL_LIBRARY_DIR) != nullptr)
        return;
    std::string value = TAVSSL_LIBRARY_DIR;
    if (path != nullptr && path[0] != '\0')
        value += std::string(":") + path;
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    std::exit(1);
}

} // namespace

int main(int, char **argv)
{
    ensure_library_path(argv);
    int client_cpu = chosen_cpu("QUV_BENCH_CPU", 1);
    int server_cpu = chosen_cpu("QUV_BENCH_SERVER_CPU", 0);
    try {
        quv::test::TemporaryDirectory directory("quv-bench-ssl-");
        Pki pki = make_pki(directory.path());
        quv::test::SlapdOptions options;
        quv::test::SlapdTls tls;
        tls.certificate_file = pki.certificate;
        tls.key_file = pki.key;
        tls.ca_file = pki.ca;
        options.tls = tls;
        options.seed_ldif.push_back(bench_entries());
        quv::test::SlapdServer server(options);
        server.start();
        pin(server.pid(), server_cpu);
        pin(0, client_cpu);
        std::printf("slapd on CPU %d, clients on CPU %d\n", server_cpu, client_cpu);

        int reason = 0;
        int rc = ldap_ssl_client_init(pki.key_database.c_str(), pki.password.c_str(), 0, &reason);
        if (rc != LDAP_SUCCESS)
            throw std::runtime_error("ldap_ssl_client_init: " + std::to_string(rc) + " reason " +
                                     std::to_string(reason));
        std::vector<Figures> ours;
#ifdef BENCH_SSL_PEER
        std::vector<Figures> theirs;
#endif
        for (int round = 1; round <= kRounds; round++) {
            Figures f = measure(server);
            std::printf("round %d ", round);
            print("quvldap ", f);
            ours.push_back(f);
#ifdef BENCH_SSL_PEER
            quv::test::CommandOptions peer_options;
            peer_options.timeout = std::chrono::milliseconds(120000);
            peer_options.environment = {"LDAPNOINIT=1"};
            std::vector<std::string> peer_argv = {BENCH_SSL_PEER,
                                                  std::to_string(server.ldaps_port()),
                                                  pki.ca,
                                                  server.root_dn(),
                                                  server.root_password(),
                                                  kCycleBase,
                                                  kLargeBase,
                                                  std::to_string(kEntries),
                                                  std::to_string(static_cast<int>(kCycleMilliseconds))};
            quv::test::CommandResult peer = quv::test::run_command(peer_argv, peer_options);
            Figures g;
            if (!peer.ok() || std::sscanf(peer.out.c_str(), "cycles_per_second=%lf cycle_cpu_ms=%lf cpu_ms=%lf",
                                          &g.cycles_per_second, &g.cycle_cpu_ms, &g.cpu_ms) != 3)
                throw std::runtime_error("the peer program failed: " + peer.out + peer.err);
            std::printf("round %d ", round);
            print("openldap", g);
            theirs.push_back(g);
#endif
            std::fflush(stdout);
        }
        std::printf("medians of %d rounds [spread]:\n", kRounds);
        Summary o = summarise(ours);
        print_summary("quvldap ", o);
#ifdef BENCH_SSL_PEER
        Summary t = summarise(theirs);
        print_summary("openldap", t);
        std::printf("ratio quvldap/openldap of the medians: cycles per second %.2f, cycle cpu %.2f, search cpu %.2f\n",
                    o.median.cycles_per_second / t.median.cycles_per_second,
                    o.median.cycle_cpu_ms / t.median.cycle_cpu_ms, o.median.cpu_ms / t.median.cpu_ms);
#else
        std::printf("openldap: not built (no peer libraries found)\n");
#endif
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_ssl: %s\n", e.what());
        return 1;
    }
    return 0;
}
