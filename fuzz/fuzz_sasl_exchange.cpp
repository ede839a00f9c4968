// Fuzzes the SASL exchange of the Cyrus SASL client plug-in: its argument
// words, the host text it takes the server's name from, and the server's
// answers to its BindRequests (message ids 1, 2, ...: results, challenges in
// the server's credentials, further rounds). Input: the first byte chooses the
// mechanism, the second how many argument words follow (each ends with a zero
// byte; the last one is also the host text); the rest is the response stream.
//
// The plug-in's code is built into the target and its work entry is called
// as the library calls it, over a session whose connection is a socket pair
// (see session_pair.h), in a network namespace of its own.
#include "exchange.h"
#include "session_pair.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int ldap_plugin_init(LDAPPBlock *pb);

namespace {

bool isolated = false;
using WorkEntry = int (*)(LDAPPBlock *);
WorkEntry work_entry = nullptr;

const char *const kMechanisms[] = {"CRAM-MD5", "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256",
                                   "PLAIN",    "LOGIN",      "NTLM",        "EXTERNAL"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    isolated = isolate_network();
    LDAPPBlock *pb = ldap_pblock_new();
    if (pb != nullptr && ldap_plugin_init(pb) == 0) {
        void *entry = nullptr;
        if (ldap_pblock_get(pb, LDAP_PB_PLUGIN_ENTRY, &entry) == 0)
            work_entry = reinterpret_cast<WorkEntry>(entry);
    }
    ldap_pblock_free(pb);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!isolated || work_entry == nullptr || size < 2)
        return 0;
    const char *mechanism = kMechanisms[data[0] % (sizeof kMechanisms / sizeof kMechanisms[0])];
    size_t count = data[1] % 5;
    size_t at = 2;
    std::vector<std::string> words;
    while (words.size() < count && at < size) {
        const void *zero = std::memchr(data + at, 0, size - at);
        size_t end = zero != nullptr ? static_cast<const uint8_t *>(zero) - data : size;
        words.emplace_back(reinterpret_cast<const char *>(data + at), end - at);
        at = end < size ? end + 1 : size;
    }
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string host = words.empty() ? std::string("ldap://fuzz.invalid:389") : words.back();
    // The helpers on their own, as the plug-in uses them.
    quv::sasl::Arguments arguments;
    std::string bad;
    quv::sasl::parse_arguments(static_cast<int>(words.size()), argv.data(), &arguments, &bad);
    quv::sasl::host_name(host.c_str());

    int peer = -1;
    LDAP *ld = session_on_socket_pair(&peer);
    if (ld == nullptr)
        return 0;
    feed_and_close(peer, data + at, size - at);

    LDAPPBlock *pb = ldap_pblock_new();
    if (pb != nullptr) {
        static char bind_dn[] = "fuzzuser";
        static char password[] = "fuzzpass";
        struct berval credentials = {sizeof password - 1, password};
        int plugin_result = 0;
        ldap_pblock_set(pb, LDAP_PB_LD, ld);
        ldap_pblock_set(pb, LDAP_PB_SASL_MECHANISM, const_cast<char *>(mechanism));
        ldap_pblock_set(pb, LDAP_PB_BIND_DN, bind_dn);
        ldap_pblock_set(pb, LDAP_PB_BIND_CRED, &credentials);
        ldap_pblock_set(pb, LDAP_PB_HOST, host.data());
        ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARGC, reinterpret_cast<void *>(static_cast<intptr_t>(words.size())));
        ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARGV, argv.data());
        ldap_pblock_set(pb, LDAP_PB_OPT55_ADDR, &plugin_result);
        SessionGuard guard(ld); // the library calls the work entry with the session lock held
        work_entry(pb);
        ldap_pblock_free(pb);
    }
    ldap_unbind(ld);
    return 0;
}
