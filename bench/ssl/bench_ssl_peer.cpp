// The SSL benchmarks with Debian's OpenLDAP, the peer of bench_ssl.cpp; built
// against the peer's own headers and libraries only. It uses the peer's own
// TLS, verifying the server against the same CA.
//
//   bench_ssl_peer PORT CA_FILE BIND_DN PASSWORD CYCLE_BASE LARGE_BASE ENTRIES MILLISECONDS
//
// prints "cycles_per_second=X cycle_cpu_ms=Y cpu_ms=Z" on success.
#include <ldap.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

LDAP *open_session(const std::string &url, const char *dn, const char *password)
{
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct berval cred = {static_cast<ber_len_t>(std::char_traits<char>::length(password)), const_cast<char *>(password)};
    if (ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

int search(LDAP *ld, const char *base, int scope, int *entries)
{
    LDAPMessage *res = nullptr;
    int rc = ldap_search_ext_s(ld, base, scope, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
    *entries = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
    ldap_msgfree(res);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s PORT CA_FILE BIND_DN PASSWORD CYCLE_BASE LARGE_BASE ENTRIES MILLISECONDS\n",
                     argv[0]);
        return 2;
    }
    std::string url = std::string("ldaps://127.0.0.1:") + argv[1];
    const char *dn = argv[3];
    const char *password = argv[4];
    int expected = std::atoi(argv[7]);
    double duration = std::atof(argv[8]);

    // The peer's TLS: the same CA, and the server must be verified.
    int hard = LDAP_OPT_X_TLS_HARD;
    if (ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, argv[2]) != LDAP_OPT_SUCCESS ||
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard) != LDAP_OPT_SUCCESS) {
        std::fprintf(stderr, "cannot set the TLS options\n");
        return 1;
    }

    // Connect, bind, search one entry, unbind: a warm-up, then for the time
    // given.
    int cycles = 0;
    double start = 0;
    double cpu_start = 0;
    for (int i = 0; i < 1000000; i++) {
        if (i == 5) {
            start = now_ms();
            cpu_start = thread_cpu_ms();
        }
        if (i >= 5 && (now_ms() - start > duration || cycles >= 2000))
            break;
        LDAP *ld = open_session(url, dn, password);
        int entries = 0;
        if (ld == nullptr || search(ld, argv[5], LDAP_SCOPE_BASE, &entries) != LDAP_SUCCESS || entries != 1) {
            std::fprintf(stderr, "cycle %d failed\n", i);
            return 1;
        }
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        if (i >= 5)
            cycles++;
    }
    double cycles_per_second = cycles / ((now_ms() - start) / 1000.0);
    double cycle_cpu_ms = (thread_cpu_ms() - cpu_start) / cycles;

    // The client CPU time of the large search, the least of three after a
    // warm-up.
    LDAP *ld = open_session(url, dn, password);
    if (ld == nullptr) {
        std::fprintf(stderr, "cannot bind\n");
        return 1;
    }
    std::vector<double> cpu;
    for (int round = 0; round < 4; round++) {
        int entries = 0;
        double c0 = thread_cpu_ms();
        int rc = search(ld, argv[6], LDAP_SCOPE_ONELEVEL, &entries);
        double used = thread_cpu_ms() - c0;
        if (rc != LDAP_SUCCESS || entries != expected) {
            std::fprintf(stderr, "large search: rc %d, %d entries\n", rc, entries);
            return 1;
        }
        if (round > 0)
            cpu.push_back(used);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    std::printf("cycles_per_second=%.1f cycle_cpu_ms=%.3f cpu_ms=%.2f\n", cycles_per_second, cycle_cpu_ms,
                *std::min_element(cpu.begin(), cpu.end()));
    return 0;
}
