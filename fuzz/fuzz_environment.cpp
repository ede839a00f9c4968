// Fuzzes the environment variables the library reads each time it needs
// them. The first two bytes say which variables are set (one bit each, the
// rest are unset); their values follow in order, each ending with a zero
// byte. Then the readers run: a new session (LDAP_VERSION), the local code
// page and a translation (LDAP_CODEPAGE, LDAP_BACKSLASH, LDAP_USE_UNICODE),
// the resolver configuration (LOCALDOMAIN), the configuration file
// search (QUVLDAP_CONF), the converter engine's table search for a code set
// named as TIS_CODESET names one (TISDIR, OXR_LDAP_HOME, BINDIR) and the
// trace time stamp switch (LDAP_DEBUG_TIME).
//
// LDAP_DEBUG and LDAP_DEBUG_FILE are read once per process and stay unset
// here (the trace unit tests read them in child processes). LOCPATH stays
// unset too: a value without the library's locale directory is replaced
// through putenv, whose string lives as long as the process, so a target
// that changed it on every input would see one string left per input.
//
// Besides running clean: a session's protocol version is 2 or 3, and a
// LOCALDOMAIN that is set is the one domain of the resolver configuration.
#include <ldap.h>

#include <libiconv/ucv.h>
#include <libldap/discovery.h>
#include <libldap/internal.h>
#include <libldap/plugin_internal.h>

#include "build_tables.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const kVariables[] = {"LDAP_VERSION",  "LDAP_CODEPAGE", "LDAP_BACKSLASH", "LDAP_USE_UNICODE",
                                  "LOCALDOMAIN",   "QUVLDAP_CONF",  "TIS_CODESET",    "LDAP_DEBUG_TIME",
                                  "TISDIR",        "OXR_LDAP_HOME", "BINDIR"};
constexpr size_t kCount = sizeof kVariables / sizeof kVariables[0];
std::string tables; // the build tree's TISDIR

void reset_environment()
{
    for (const char *name : kVariables)
        unsetenv(name);
    setenv("TISDIR", tables.c_str(), 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("LDAP_DEBUG");
    unsetenv("LDAP_DEBUG_FILE");
    use_build_tree_tables();
    tables = std::getenv("TISDIR") != nullptr ? std::getenv("TISDIR") : "";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    reset_environment();
    unsigned mask = data[0] | (data[1] << 8);
    size_t at = 2;
    std::string values[kCount];
    bool set[kCount] = {};
    for (size_t i = 0; i < kCount; i++) {
        if ((mask & (1u << i)) == 0)
            continue;
        const void *zero = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        size_t end = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - data) : size;
        values[i].assign(reinterpret_cast<const char *>(data + at), end - at);
        at = end < size ? end + 1 : size;
        set[i] = true;
        setenv(kVariables[i], values[i].c_str(), 1);
    }

    if (LDAP *ld = ldap_init("fuzz.invalid", 0)) {
        int version = 0;
        if (ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS ||
            (version != LDAP_VERSION2 && version != LDAP_VERSION3))
            __builtin_trap();
        ldap_unbind(ld);
    }

    if (ldap_set_iconv_codepage(nullptr) == LDAP_SUCCESS) {
        char text[] = "caf\xe9 (cn=\xa4)";
        char out[64];
        size_t inleft = sizeof text - 1;
        size_t outleft = sizeof out;
        ldap_xlate_local_to_utf8(text, &inleft, out, &outleft);
        if (inleft > sizeof text - 1 || outleft > sizeof out)
            __builtin_trap();
    }

    {
        quv::discovery::DNSQueryContext context;
        context.lookup_mode = LDAP_LOCATE_CACHE_ONLY;
        quv::discovery::ldapdns_resolver_config(context);
        if (set[4] && (context.domains.size() != 1 || context.domains[0] != values[4]))
            __builtin_trap();
    }

    std::free(ldap_locate_conf_file());

    if (set[6]) {
        if (UcvCodeset *codeset = ucv_open(values[6].c_str()))
            ucv_close(codeset);
    }

    ldap_debug_time_init();

    // The next input starts from the session's own code page again.
    reset_environment();
    ldap_set_iconv_codepage(nullptr);
    return 0;
}
