// Session creation: ldap_init builds a handle without touching the network,
// ldap_open also opens its default connection. The host argument may be a
// host name, "host:port", a blank-separated list of them (IPv6 addresses in
// brackets, local stream socket paths beginning with '/'), or an LDAP URL.
#include "internal.h"

#include "libdebug/install.h"
#include "libdebug/trace.h"
#include "liblber/io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <strings.h>
#include <unistd.h>

namespace {

// The discovery request used when ldap_init is given an LDAP URL naming no
// host; it keeps the DN of the last such URL.
LDAPServerQuery discovery_query = [] {
    LDAPServerQuery query{};
    query.timeout = 10;
    return query;
}();
// Guards both discovery_query and discovery_dn. They must change together, because the query's dn
// is a bare pointer into the string's buffer.
std::mutex discovery_lock;
std::string discovery_dn;

bool contains_ignoring_case(const char *text, const char *word)
{
    size_t n = std::strlen(word);
    for (const char *p = text; *p != '\0'; p++)
        if (strncasecmp(p, word, n) == 0)
            return true;
    return false;
}

// Points TISDIR, when unset, at the installation directory (OXR_LDAP_HOME, or
// the directory the library was configured for), where the converter engine
// finds its tables. The environment keeps its own copy of the value.
void set_tisdir_default()
{
    if (ldap_chkenv("TISDIR"))
        return;
    char *home = quv::install_directory();
    if (home != nullptr)
        quv::set_environment_default("TISDIR", home);
    // The string from install_directory is owned here; free accepts the null left by a failed
    // lookup.
    std::free(home);
}

// Resolves an LDAP URL given as the host argument into a host (list) and a
// port. Returns false when the URL does not parse or names no reachable
// server.
bool host_from_url(const char *argument, std::string *host, int *port)
{
    LDAPURLDesc *url = nullptr;
    if (ldap_url_parse(argument, &url) != 0 || url == nullptr)
        return false;
    bool ok = true;
    if (url->lud_host != nullptr && url->lud_host[0] != '\0') {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: Found host (%s) in URL\n", url->lud_host);
        *host = url->lud_host;
        // A port in the URL wins over the caller's; without one, *port keeps the value passed to
        // ldap_init.
        if (url->lud_port > 0)
            *port = url->lud_port;
    } else {
        char *found;
        {
            // Held across the lookup as well as the update, since auto_server_locate reads the
            // shared query and another thread's assignment could free the DN buffer under it.
            std::lock_guard<std::mutex> guard(discovery_lock);
            if (url->lud_dn != nullptr) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: Found DN (%s) in URL\n", url->lud_dn);
                discovery_dn = url->lud_dn;
                // The pointer is stored again after each assignment because assigning to the
                // string may move its buffer.
                discovery_query.dn = discovery_dn.data();
            }
            found = auto_server_locate(&discovery_query, contains_ignoring_case(argument, "ldaps://"));
        }
        if (found != nullptr)
            *host = found;
        else
            ok = false;
        std::free(found);
    }
    // Reached on discovery failure too, so the parsed URL is released on both outcomes.
    ldap_free_urldesc(url);
    return ok;
}

} // namespace

namespace {

// Settles the host and port first, then allocates, so that the early returns have nothing to
// release. Once ld exists, each failure goes through ldap_free_session.
LDAP *init_session(const char *host, int port)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: defhost=%s, defport=%d\n", host != nullptr ? host : "(null)", port);
    set_tisdir_default();

    std::string chosen;
    if (host != nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: parsing the passing hostname\n");
        if (contains_ignoring_case(host, "ldap://") || contains_ignoring_case(host, "ldaps://")) {
            if (!host_from_url(host, &chosen, &port)) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: failed to get hostname\n");
                return nullptr;
            }
        } else {
            chosen = host;
        }
    } else {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: using local host name\n");
        char name[65] = {};
        // The last byte of the zeroed array is withheld from gethostname, so the name stays
        // terminated even if it is cut to 64 characters.
        if (gethostname(name, sizeof(name) - 1) != 0) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: can't get hostname\n");
            return nullptr;
        }
        chosen = name;
    }
    // Catches an empty or all-blank host from whichever source, before it becomes a default host
    // with no entry to connect to.
    if (chosen.empty() || chosen.find_first_not_of(" \t\r\n") == std::string::npos) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_init: invalid hostname (blank) is used\n");
        return nullptr;
    }

    auto *ld = static_cast<LDAP *>(std::calloc(1, sizeof(LDAP)));
    if (ld == nullptr)
        return nullptr;
    ld->ld_sb = static_cast<Sockbuf *>(std::calloc(1, sizeof(Sockbuf)));
    ld->ld_selectinfo = ldap_new_select_info();
    ld->ld_defhost = strdup(chosen.c_str());
    // The non-throwing form yields null on exhaustion, so the combined check below can free the
    // half-built session. A throw would go straight to the handler in ldap_init, which has no
    // pointer to ld.
    ld->ld_lock = new (std::nothrow) LDAPLockBlock();
    ld->ld_resultmutex = new (std::nothrow) quv::FairMutex();
    ld->ld_requestmutex = new (std::nothrow) quv::FairMutex();
    if (ld->ld_sb == nullptr || ld->ld_selectinfo == nullptr || ld->ld_defhost == nullptr ||
        ld->ld_lock == nullptr || ld->ld_resultmutex == nullptr || ld->ld_requestmutex == nullptr) {
        ldap_free_session(ld, 0, 3);
        return nullptr;
    }
    // Descriptor 0 is a valid one, so the zero left by calloc cannot stand for "no socket yet".
    ld->ld_sb->sb_sd = -1;
    ld->ld_errno = LDAP_SUCCESS;
    ld->ld_sasl_option = 1;
    ld->ld_options = LDAP_BITOPT_REFERRALS;
    ld->ld_utf8 = 1;
    ld->ld_defport = port != 0 ? port : LDAP_PORT;
    char *version = ldap_getenv("LDAP_VERSION");
    // Version 3 unless LDAP_VERSION is exactly "2". ldap_open applies a different default
    // afterwards.
    ld->ld_version = version != nullptr && std::strcmp(version, "2") == 0 ? LDAP_VERSION2 : LDAP_VERSION3;
    std::free(version);
    ld->ld_ber_options = 1;
    ld->ld_refhoplimit = 10;
    // Comes after the built-in values above, so whatever it sets takes precedence over them.
    ldap_inherit_default_options(ld);

    int rc = session_thread_key(&ld->ld_lock->lb_key);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_init: pthread_key_create, rc=%d\n", rc);
        ldap_free_session(ld, 0, 3);
        return nullptr;
    }
    // Written only after the last step that can fail, so a session abandoned above has not been
    // given its marker here.
    std::memcpy(ld->ld_eyecatcher, LDAP_EYECATCHER, sizeof(LDAP_EYECATCHER));
    ld->sslInUse = 0;
    return ld;
}

} // namespace

// Reports each failure as null, with no error code, since there is no session to hold one.
// Exceptions, such as a string running out of memory, end here too and do not reach the caller. A
// URL without a host runs server discovery during this call.
LDAP *ldap_init(const char *host, int port)
{
    ldap_debug_time_init();
    try {
        return init_session(host, port);
    } catch (...) {
        return nullptr;
    }
}

LDAP *ldap_open(const char *host, int port)
{
    ldap_debug_time_init();
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_open: host=%s, port=%d\n", host != nullptr ? host : "(null)", port);
    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr)
        return nullptr;
    char *version = ldap_getenv("LDAP_VERSION");
    // Replaces the version chosen by ldap_init, before the connection is opened. With LDAP_VERSION
    // unset, ldap_init picks 3 and this line makes it 2; with "2" or "3" both functions agree.
    ld->ld_version = version != nullptr && std::strcmp(version, "3") == 0 ? LDAP_VERSION3 : LDAP_VERSION2;
    std::free(version);
    int rc;
    {
        // The inner block ends the guard before the session can be freed below; the guard must not
        // outlive the session it was built on.
        SessionGuard guard(ld);
        rc = open_default_connection(ld);
    }
    if (rc != 0) {
        ldap_free_session(ld, 0, 3);
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_open: successful, ld_host is %s\n",
               ld->ld_host != nullptr ? ld->ld_host : "(null)");
    return ld;
}

// Wraps the session's default host and port in a temporary one-element server list for
// new_connection. The host string may itself be a blank-separated list, and is passed on whole.
// Returns 0, or -1 on failure.
int open_default_connection(LDAP *ld)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "open_default_connection\n");
    auto *server = static_cast<LDAPServer *>(std::calloc(1, sizeof(LDAPServer)));
    // If only the strdup fails, server is non-null and is freed below; if the calloc failed, that
    // free gets null.
    if (server == nullptr || (server->lsrv_host = strdup(ld->ld_defhost)) == nullptr) {
        std::free(server);
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    server->lsrv_port = ld->ld_defport;
    LDAPServer *list = server;
    LDAPConn *lc = new_connection(ld, &list, 1, 1);
    // new_connection receives the address of list and may change it, so list is freed here rather
    // than server, whatever the outcome.
    free_servers(list);
    if (lc == nullptr)
        return -1;
    ld->ld_defconn = lc;
    // Counts the reference that ld_defconn now holds, so that the connection is not dropped while
    // it is still the default.
    lc->lconn_refcnt++;
    ld->ld_connected = 1;
    return 0;
}

namespace {

// One entry of a host list: its host (address, name or socket path) and port.
bool parse_host_entry(std::string_view entry, int defport, std::string *host, int *port)
{
    *port = defport;
    // The number of colons tells the forms apart: none is a bare host or path, one is "host:port",
    // two or more is an IPv6 address.
    size_t colons = 0;
    for (char c : entry)
        colons += c == ':';
    auto parse_port = [](std::string_view text, int *out) {
        // Five digits at most keeps the sum within 99999, so it cannot overflow an int; the range
        // check then rejects 65536 and above. Empty text fails as well, so "host:" is an invalid
        // entry.
        if (text.empty() || text.size() > 5)
            return false;
        int value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 0xFFFF)
            return false;
        *out = value;
        return true;
    };
    // Without a closing bracket the whole entry is the address, since its last colon could not be
    // told from a port separator. For "[::1]:636", close is 4 and open is 1, giving host "::1";
    // the character at 5 is a colon, so "636" is parsed as the port.
    if (colons >= 2) {
        size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            *host = std::string(entry);
            return true;
        }
        size_t open = entry[0] == '[' ? 1 : 0;
        *host = std::string(entry.substr(open, close - open));
        if (close + 1 < entry.size() && entry[close + 1] == ':')
            return parse_port(entry.substr(close + 2), port);
        return true;
    }
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
        *host = std::string(entry);
        return true;
    }
    *host = std::string(entry.substr(0, colon));
    return parse_port(entry.substr(colon + 1), port);
}

} // namespace

namespace {

// After every server failed: the session's error text names the last one
// tried, the address and why, so that a caller sees more than "server down".
void describe_failure(LDAP *ld, const std::string &host, const LDAPConnectFailure &failure, int tried)
{
    // An empty address means no attempt left details, for instance when each entry was malformed;
    // the error text is then left alone.
    if (failure.lcf_address[0] == '\0')
        return;
    char buffer[128];
    const char *reason = failure.lcf_reason != nullptr
                             ? failure.lcf_reason
                             : ldap_errno_text(failure.lcf_error, buffer, sizeof(buffer));
    std::string text = "connect to " + host;
    // The address is added only when it differs from the name given, so a host entered as an
    // address is not printed twice. A full text reads "connect to ldap1 [address] port 389 failed:
    // reason (last of 2 servers tried)".
    if (host != failure.lcf_address)
        text += " [" + std::string(failure.lcf_address) + "]";
    if (failure.lcf_port != 0)
        text += " port " + std::to_string(failure.lcf_port);
    text += " failed: ";
    text += reason;
    if (failure.lcf_error == ETIMEDOUT && ld->ld_network_timeout.tl_set)
        text += " (network time-out)";
    if (tried > 1)
        text += " (last of " + std::to_string(tried) + " servers tried)";
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ldap_connection: %s\n", text.c_str());
    if (!ldap_replace_string(&ld->ld_error, text.c_str()))
        ld->ld_errno = LDAP_NO_MEMORY;
}

int open_connection(LDAP *ld, Sockbuf *sb, const char *hosts, int defport, char **instance, char **connected_host,
                    int async)
{
    // Zeroed so that describe_failure finds an empty address if connect_to_host is never called.
    LDAPConnectFailure failure{};
    if (hosts == nullptr) {
        // The server's certificate is checked against the host connected to.
        LDAPSecureStep secure{ld, "127.0.0.1", "Error - open_ldap_connection: failed with rc=%d\n", false};
        // The step is handed over only when the session uses SSL. It points at secure, whose
        // hard_failure is read after the call.
        LDAPConnectStep step{ldap_run_secure_step, &secure};
        int rc = connect_to_host(sb, nullptr, 0x7F000001UL, defport, async, nullptr, connected_host,
                                 &ld->ld_network_timeout, &failure, ld->sslInUse ? &step : nullptr);
        if (rc != 0) {
            ld->ld_errno = rc;
            if (!secure.hard_failure)
                describe_failure(ld, "127.0.0.1", failure, 1);
            return -1;
        }
        if (instance != nullptr)
            *instance = nullptr;
        return 0;
    }

    std::string_view list(hosts);
    size_t position = 0;
    bool connected = false;
    std::string host;
    std::string last_host;
    int tried = 0;
    // Tries the entries in order and stops at the first that connects. With "a  b:636" and default
    // port 389, the first pass takes "a" with 389 and leaves position at 1; the second skips both
    // blanks and takes "b" with 636. Success is told by the return value: ld_errno may still hold
    // the code of an earlier entry.
    while (!connected) {
        while (position < list.size() && list[position] == ' ')
            position++;
        if (position >= list.size())
            break;
        size_t end = list.find(' ', position);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view entry = list.substr(position, end - position);
        position = end;
        int port = defport;
        // A malformed entry is passed over and not counted in tried, so a later entry can still
        // succeed.
        if (!parse_host_entry(entry, defport, &host, &port) || host.empty()) {
            ld->ld_errno = LDAP_PARAM_ERROR;
            continue;
        }
        tried++;
        // Built anew for each server, so hard_failure starts false and the host pointer matches
        // the current entry. The string must stay unchanged until connect_to_host returns.
        LDAPSecureStep secure{ld, host.c_str(), "Error - open_ldap_connection failed with rc=%d\n", false};
        LDAPConnectStep step{ldap_run_secure_step, &secure};
        int rc = connect_to_host(sb, host.c_str(), 0, port, async, nullptr, connected_host,
                                 &ld->ld_network_timeout, &failure, ld->sslInUse ? &step : nullptr);
        if (rc == 0) {
            connected = true;
        } else {
            ld->ld_errno = rc;
            // Kept apart from host, which a later malformed entry may overwrite; the error text
            // must name the server that was really tried.
            last_host = host;
            // A server that failed verification is the caller's to hear of,
            // never passed over for the next one.
            if (secure.hard_failure)
                return -1;
        }
    }
    if (!connected) {
        describe_failure(ld, last_host, failure, tried);
        return -1;
    }
    if (!ldap_replace_string(&ld->ld_host, host.c_str()))
        ld->ld_errno = LDAP_NO_MEMORY;
    if (instance != nullptr)
        *instance = nullptr;
    return 0;
}

} // namespace

// Returns 0 when connected and -1 otherwise, with exceptions from the string handling reported as
// LDAP_NO_MEMORY.
int open_ldap_connection(LDAP *ld, Sockbuf *sb, const char *hosts, int defport, char **instance,
                         char **connected_host, int async)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "open_ldap_connection\n");
    try {
        return open_connection(ld, sb, hosts, defport, instance, connected_host, async);
    } catch (...) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
}

namespace {

// Turns the located servers into the text form that open_connection parses, such as "a:636 b". The
// caller owns the result and must free it; null means that no server qualified or the lookup
// failed.
char *locate_servers(LDAPServerQuery *query, int want_ssl)
{
    LDAPServerInfo *servers = nullptr;
    int rc = ldap_server_locate(query, &servers);
    // A truncated answer still delivers the servers it held.
    if ((rc != LDAP_SUCCESS && rc != LDAP_DNS_TRUNCATED) || servers == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - auto_server_locate: ldap_server_locate rc=%d\n", rc);
        if (servers != nullptr)
            ldap_server_free_list(servers);
        return nullptr;
    }
    std::string hosts;
    for (LDAPServerInfo *server = servers; server != nullptr; server = server->next) {
        if (server->host == nullptr)
            continue;
        // A sec_flag of 1 excludes a server from SSL requests and 2 from plain ones; servers with
        // other values are listed for both.
        if ((want_ssl && server->sec_flag == 1) || (!want_ssl && server->sec_flag == 2))
            continue;
        if (!hosts.empty())
            hosts += ' ';
        hosts += server->host;
        // A port of 0 is left out, so that the entry takes the session's default port on
        // connecting.
        if (server->port != 0)
            hosts += ':' + std::to_string(server->port);
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "auto_server_locate: hosts list=%s\n", hosts.c_str());
    // The names have been copied into hosts by now, so the list can go before the result is made.
    ldap_server_free_list(servers);
    return hosts.empty() ? nullptr : strdup(hosts.c_str());
}

} // namespace

// An exception gives the same null as an empty result, so callers have one failure case to handle.
char *auto_server_locate(LDAPServerQuery *query, int want_ssl)
{
    try {
        return locate_servers(query, want_ssl);
    } catch (...) {
        return nullptr;
    }
}
