// Wrappers around Debian's OpenLDAP client library for the test driver.
//
// OpenLDAP reports client-side failures with negative codes (-1 server
// down, -11 connect error, ...); the driver interface of the plug-in uses
// the classic codes 81 to 97. Every code is translated on the way out, and
// back on the way into ldap_err2string.
//
// Functions whose OpenLDAP name is also exported by the driver (such as
// ldap_err2string) are called through addresses looked up in OpenLDAP's
// library itself, because a call by name would reach the driver's own.
#include <dlfcn.h>
#include <lber.h>
#include <ldap.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "peer.h"

namespace {

// Synchronous calls without a time limit of their own get this one, so that
// a test never waits for ever on a server that stopped answering.
constexpr int kDefaultTimeoutSeconds = 30;
constexpr int kNetworkTimeoutSeconds = 10;

int classicCode(int code) {
    return (code <= -1 && code >= -17) ? 80 - code : code;
}

int openldapCode(int code) {
    return (code >= 81 && code <= 97) ? 80 - code : code;
}

::LDAP* session(ldapapi::LDAP* ld) {
    return reinterpret_cast<::LDAP*>(ld);
}

// The OpenLDAP library the driver is linked with, kept loaded for the rest
// of the process: its global state (allocated on first use) must stay
// reachable after the driver itself is unloaded.
void* openldapLibrary() {
    static void* library = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&ldap_search_ext_s), &info) == 0 || info.dli_fname == nullptr) {
            return static_cast<void*>(nullptr);
        }
        return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }();
    return library;
}

// Pins the library as soon as the driver is loaded, before OpenLDAP has
// allocated anything.
const bool g_openldapPinned = openldapLibrary() != nullptr;

template <typename Function>
Function openldapFunction(const char* name) {
    void* library = openldapLibrary();
    void* address = library != nullptr ? dlsym(library, name) : nullptr;
    Function function = nullptr;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Sessions the plug-in dropped without an unbind or ldap_destroy stay open
// until the driver is unloaded, and are closed then.
struct SessionRegistry {
    std::mutex lock;
    std::set<::LDAP*> open;
    ~SessionRegistry() {
        for (::LDAP* ld : open) {
            ldap_unbind_ext(ld, nullptr, nullptr);
        }
    }
};
SessionRegistry g_sessions;

void setTimeouts(::LDAP* ld) {
    struct timeval network = {kNetworkTimeoutSeconds, 0};
    struct timeval operation = {kDefaultTimeoutSeconds, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
}

// "ldap://host:port" for each blank-separated host of the list; a host that
// names its own port keeps it.
std::string uriList(const char* hosts, int port) {
    std::string list;
    std::string text = hosts != nullptr && *hosts != '\0' ? hosts : "localhost";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        const std::string host = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (host.empty()) {
            continue;
        }
        if (!list.empty()) {
            list += ' ';
        }
        list += "ldap://" + host;
        if (host.find(':') == std::string::npos) {
            list += ":" + std::to_string(port);
        }
    }
    return list;
}

struct timeval* orDefault(struct timeval* timeout, struct timeval& fallback) {
    if (timeout != nullptr) {
        return timeout;
    }
    fallback = {kDefaultTimeoutSeconds, 0};
    return &fallback;
}

char* copyText(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

}  // namespace

namespace peer {

ldapapi::LDAP* init(const char* host, int port) {
    ::LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uriList(host, port).c_str()) != LDAP_SUCCESS || ld == nullptr) {
        return nullptr;
    }
    setTimeouts(ld);
    std::lock_guard<std::mutex> guard(g_sessions.lock);
    g_sessions.open.insert(ld);
    return reinterpret_cast<ldapapi::LDAP*>(ld);
}

int simpleBind(ldapapi::LDAP* ld, const char* dn, const char* password) {
    struct berval credentials = {0, nullptr};
    if (password != nullptr) {
        credentials.bv_len = std::strlen(password);
        credentials.bv_val = const_cast<char*>(password);
    }
    return classicCode(ldap_sasl_bind_s(session(ld), dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr));
}

int unbind(ldapapi::LDAP* ld) {
    {
        std::lock_guard<std::mutex> guard(g_sessions.lock);
        g_sessions.open.erase(session(ld));
    }
    return classicCode(ldap_unbind_ext(session(ld), nullptr, nullptr));
}

int destroy(ldapapi::LDAP* ld) {
    {
        std::lock_guard<std::mutex> guard(g_sessions.lock);
        g_sessions.open.erase(session(ld));
    }
    // The driver exports a function of this name itself.
    auto release = openldapFunction<int (*)(::LDAP*)>("ldap_destroy");
    return release != nullptr ? classicCode(release(session(ld))) : classicCode(LDAP_OTHER);
}

int search(ldapapi::LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           struct timeval* timeout, ldapapi::LDAPMessage** result) {
    struct timeval fallback;
    auto** out = reinterpret_cast<::LDAPMessage**>(result);
    *out = nullptr;
    return classicCode(ldap_search_ext_s(session(ld), base, scope, filter, attrs, attrsonly, nullptr, nullptr,
                                         orDefault(timeout, fallback), 0, out));
}

// Searches the server the URL names, or the session's server when the URL
// names none, as the classic ldap_url_search_st does.
int urlSearch(ldapapi::LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
              ldapapi::LDAPMessage** result) {
    auto** out = reinterpret_cast<::LDAPMessage**>(result);
    *out = nullptr;
    if (ld == nullptr || url == nullptr) {
        return classicCode(LDAP_PARAM_ERROR);
    }
    auto parse = openldapFunction<int (*)(const char*, LDAPURLDesc**)>("ldap_url_parse");
    auto freeDescription = openldapFunction<void (*)(LDAPURLDesc*)>("ldap_free_urldesc");
    if (parse == nullptr || freeDescription == nullptr) {
        return classicCode(LDAP_LOCAL_ERROR);
    }
    LDAPURLDesc* description = nullptr;
    if (parse(url, &description) != LDAP_URL_SUCCESS || description == nullptr) {
        return classicCode(LDAP_PARAM_ERROR);
    }

    ::LDAP* target = session(ld);
    ::LDAP* own = nullptr;
    int rc = LDAP_SUCCESS;
    if (description->lud_host != nullptr && *description->lud_host != '\0') {
        std::string uri = std::string(description->lud_scheme != nullptr ? description->lud_scheme : "ldap") +
                          "://" + description->lud_host;
        if (description->lud_port > 0) {
            uri += ":" + std::to_string(description->lud_port);
        }
        rc = ldap_initialize(&own, uri.c_str());
        if (rc == LDAP_SUCCESS) {
            int version = LDAP_VERSION3;
            ldap_set_option(own, LDAP_OPT_PROTOCOL_VERSION, &version);
            setTimeouts(own);
            target = own;
        }
    }
    if (rc == LDAP_SUCCESS) {
        struct timeval fallback;
        const int scope = description->lud_scope >= 0 ? description->lud_scope : LDAP_SCOPE_BASE;
        rc = ldap_search_ext_s(target, description->lud_dn != nullptr ? description->lud_dn : "", scope,
                               description->lud_filter != nullptr ? description->lud_filter : "(objectClass=*)",
                               description->lud_attrs, attrsonly, nullptr, nullptr, orDefault(timeout, fallback), 0,
                               out);
    }
    if (own != nullptr) {
        ldap_unbind_ext(own, nullptr, nullptr);
    }
    freeDescription(description);
    return classicCode(rc);
}

int urlParse(const char* url, ldapapi::LDAPURLDesc** result) {
    *result = nullptr;
    auto parse = openldapFunction<int (*)(const char*, LDAPURLDesc**)>("ldap_url_parse");
    auto freeDescription = openldapFunction<void (*)(LDAPURLDesc*)>("ldap_free_urldesc");
    if (parse == nullptr || freeDescription == nullptr) {
        return LDAP_URL_ERR_MEM;
    }
    LDAPURLDesc* parsed = nullptr;
    const int rc = parse(url, &parsed);
    if (rc != LDAP_URL_SUCCESS || parsed == nullptr) {
        return rc;
    }
    auto* description = static_cast<ldapapi::LDAPURLDesc*>(std::calloc(1, sizeof(ldapapi::LDAPURLDesc)));
    if (description != nullptr) {
        description->lud_scheme = copyText(parsed->lud_scheme);
        description->lud_host =
            (parsed->lud_host != nullptr && *parsed->lud_host != '\0') ? copyText(parsed->lud_host) : nullptr;
        description->lud_port = parsed->lud_port;
        description->lud_dn = copyText(parsed->lud_dn);
        description->lud_scope = parsed->lud_scope;
        description->lud_filter = copyText(parsed->lud_filter);
        if (parsed->lud_attrs != nullptr) {
            std::size_t n = 0;
            while (parsed->lud_attrs[n] != nullptr) {
                ++n;
            }
            description->lud_attrs = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
            for (std::size_t i = 0; description->lud_attrs != nullptr && i < n; ++i) {
                description->lud_attrs[i] = copyText(parsed->lud_attrs[i]);
            }
        }
    }
    freeDescription(parsed);
    *result = description;
    return description != nullptr ? LDAP_URL_SUCCESS : LDAP_URL_ERR_MEM;
}

void freeURLDesc(ldapapi::LDAPURLDesc* description) {
    if (description == nullptr) {
        return;
    }
    std::free(description->lud_scheme);
    std::free(description->lud_host);
    std::free(description->lud_dn);
    std::free(description->lud_filter);
    if (description->lud_attrs != nullptr) {
        for (char** attribute = description->lud_attrs; *attribute != nullptr; ++attribute) {
            std::free(*attribute);
        }
        std::free(description->lud_attrs);
    }
    std::free(description->lud_string);
    std::free(description);
}

int add(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    return classicCode(ldap_add_ext_s(session(ld), dn, reinterpret_cast<LDAPMod**>(mods), nullptr, nullptr));
}

int remove(ldapapi::LDAP* ld, const char* dn) {
    return classicCode(ldap_delete_ext_s(session(ld), dn, nullptr, nullptr));
}

int modify(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    return classicCode(ldap_modify_ext_s(session(ld), dn, reinterpret_cast<LDAPMod**>(mods), nullptr, nullptr));
}

int modifyRDN(ldapapi::LDAP* ld, const char* dn, const char* newRDN) {
    return classicCode(ldap_rename_s(session(ld), dn, newRDN, nullptr, 1, nullptr, nullptr));
}

char* errorText(int code) {
    auto text = openldapFunction<char* (*)(int)>("ldap_err2string");
    return text != nullptr ? text(openldapCode(code)) : const_cast<char*>("Unknown error");
}

int lastError(ldapapi::LDAP* ld) {
    int code = LDAP_SUCCESS;
    if (ldap_get_option(session(ld), LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS) {
        return classicCode(LDAP_PARAM_ERROR);
    }
    return classicCode(code);
}

void freeElement(ldapapi::BerElement* ber, int freeBuffer) {
    ber_free(reinterpret_cast<::BerElement*>(ber), freeBuffer);
}

char* firstAttributeReleasingAtEnd(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement** ber) {
    auto first = openldapFunction<char* (*)(::LDAP*, ::LDAPMessage*, ::BerElement**)>("ldap_first_attribute");
    auto** element = reinterpret_cast<::BerElement**>(ber);
    char* name = first(session(ld), reinterpret_cast<::LDAPMessage*>(entry), element);
    if (name == nullptr && *element != nullptr) {
        ber_free(*element, 0);
        *element = nullptr;
    }
    return name;
}

char* nextAttributeReleasingAtEnd(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement* ber) {
    auto next = openldapFunction<char* (*)(::LDAP*, ::LDAPMessage*, ::BerElement*)>("ldap_next_attribute");
    char* name = next(session(ld), reinterpret_cast<::LDAPMessage*>(entry), reinterpret_cast<::BerElement*>(ber));
    if (name == nullptr && ber != nullptr) {
        ber_free(reinterpret_cast<::BerElement*>(ber), 0);
    }
    return name;
}

}  // namespace peer
