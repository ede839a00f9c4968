// The works of bench/run with this library; suite_peer.cpp does the same
// with Debian's OpenLDAP.
//   suite_ours walk N | small N URL | threads T M URL | encode N | cycle N PORT KDB PASSWORD
#include <lber.h>
#include <ldap.h>

#include "suite_body.h"

namespace {

// Fits one LDAP library to the shared works and starts the one named on the command line. main
// matches the work's name and exact argument count, then hands Client, encode_entry or a cycle
// lambda to a suite template, which does the warm-up, timing and printing. A Client owns one
// session handle; results from search_all go back through free, while base_search and wait release
// their own. A failed check ends the process with status 1, an unmatched command line with 2.
constexpr const char *kBase = "o=example";

class Client {
public:
    explicit Client(const std::string &url)
    {
        // "ldap://127.0.0.1:PORT": ldap_init takes "host:port".
        std::string hostport = url.substr(url.find("//") + 2);
        ld_ = ldap_init(hostport.c_str(), 0);
        int version = LDAP_VERSION3;
        if (ld_ != nullptr)
            ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Client()
    {
        // suite::walk scopes its client so that this runs before waitpid: the server child exits
        // only once the connection closes.
        if (ld_ != nullptr)
            ldap_unbind(ld_);
    }
    bool ok() const { return ld_ != nullptr; }

    LDAPMessage *search_all(const char *base)
    {
        LDAPMessage *res = nullptr;
        if (ldap_search_s(ld_, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res) != LDAP_SUCCESS)
            suite::fail("search_all");
        return res;
    }

    size_t walk(LDAPMessage *res)
    {
        // Counts value bytes only, not names: the two mail values of user0000042 add 23 + 27 = 50.
        // suite::walk takes a total of 0 as a failure.
        size_t bytes = 0;
        for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
                struct berval **values = ldap_get_values_len(ld_, e, a);
                for (int i = 0; values != nullptr && values[i] != nullptr; i++)
                    bytes += values[i]->bv_len;
                ldap_value_free_len(values);
                ldap_memfree(a);
            }
            // The cursor must outlive the attribute loop, which advances through it.
            ldap_ber_free(ber, 0);
        }
        return bytes;
    }

    void free(LDAPMessage *res) { ldap_msgfree(res); }

    bool base_search(const char *base)
    {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld_, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
        // The count is reached only after a successful search; the result is released on both
        // outcomes.
        bool good = rc == LDAP_SUCCESS && ldap_count_entries(ld_, res) == 1;
        ldap_msgfree(res);
        return good;
    }

    int search_async(const char *base)
    {
        return ldap_search(ld_, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
    }

    bool wait(int msgid)
    {
        LDAPMessage *res = nullptr;
        // Waits without a time limit for the whole result of this id, so threads sharing the
        // session each collect their own.
        int type = ldap_result(ld_, msgid, 1, nullptr, &res);
        // The type of the chain's first message: its entry, or the result.
        bool good = (type == LDAP_RES_SEARCH_RESULT || type == LDAP_RES_SEARCH_ENTRY) &&
                    ldap_count_entries(ld_, res) == 1;
        ldap_msgfree(res);
        return good;
    }

private:
    LDAP *ld_ = nullptr;
};

size_t encode_entry(uint64_t *digest)
{
    static const suite::EncodeEntry e;
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    // 't' gives the next '{' the tag 0x68. Three braces stay open here, for the "}}}" after the
    // loop to close.
    if (ber == nullptr || ber_printf(ber, "{it{s{", 7, 0x68UL, e.dn) == -1)
        suite::fail("encode");
    for (int i = 0; i < 12; i++)
        if (ber_printf(ber, "{s[v]}", e.names[i], e.values(i)) == -1)
            suite::fail("encode");
    if (ber_printf(ber, "}}}") == -1)
        suite::fail("encode");
    // The measured calls pass no digest, so they skip flattening and count 1 each, and the printed
    // bytes figure is 1.
    size_t size = 1;
    if (digest != nullptr) {
        struct berval *flat = nullptr;
        if (ber_flatten(ber, &flat) != 0)
            suite::fail("flatten");
        *digest = suite::fnv1a(flat->bv_val, flat->bv_len);
        size = flat->bv_len;
        ber_bvfree(flat);
    }
    ber_free(ber, 1);
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    std::string work = argc > 1 ? argv[1] : "";
    int cpu = suite::env_cpu("BENCH_CLIENT_CPU");
    if (work == "walk" && argc == 3)
        return suite::walk<Client>(std::atoi(argv[2]), cpu, suite::env_cpu("BENCH_SERVER_CPU"));
    if (work == "small" && argc == 4)
        return suite::small<Client>(std::atoi(argv[2]), argv[3], kBase, cpu);
    if (work == "threads" && argc == 5)
        return suite::threads<Client>(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], kBase,
                                      std::getenv("BENCH_THREAD_CPUS"));
    if (work == "encode" && argc == 3)
        return suite::encode(std::atoi(argv[2]), cpu, encode_entry);
    if (work == "cycle" && argc == 6) {
        int port = std::atoi(argv[3]);
        int reason = 0;
        // Done once, before suite::cycles, so this setup stays outside the measured cycles.
        if (ldap_ssl_client_init(argv[4], argv[5], 0, &reason) != LDAP_SUCCESS)
            suite::fail("ldap_ssl_client_init");
        return suite::cycles(std::atoi(argv[2]), cpu, [port] {
            LDAP *ld = ldap_ssl_session_init("127.0.0.1", port, nullptr);
            if (ld == nullptr)
                return false;
            LDAPMessage *res = nullptr;
            bool good = ldap_simple_bind_s(ld, nullptr, nullptr) == LDAP_SUCCESS &&
                        ldap_search_s(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res) ==
                            LDAP_SUCCESS &&
                        ldap_count_entries(ld, res) == 1;
            // Reached on failure too, so each cycle closes the session it opened.
            ldap_msgfree(res);
            ldap_unbind(ld);
            return good;
        });
    }
    std::fprintf(stderr, "usage: %s walk N | small N URL | threads T M URL | encode N | cycle N PORT KDB PASSWORD\n",
                 argv[0]);
    return 2;
}
