// Secure connections: starting SSL on a session's connected socket or
// creating a session whose connections all use SSL, opening the toolkit's
// secure connection on a socket, closing it, and the session's cipher list.
//
// Verification. The toolkit verifies the server's certificate chain against
// the trusted certificates of the environment's key database, and checks
// that the certificate names the host the socket was connected to. That host
// is handed to the toolkit before the handshake; a connection for which no
// host name is known is refused by the toolkit rather than left unchecked.
//
// A secure connection whose set-up fails is closed again and its holder
// freed, so a Sockbuf carries a holder only after a handshake that
// succeeded. A connection that breaks keeps its holder until the Sockbuf
// gets a new socket and a new secure connection, or until the session ends:
// every holder of a session is linked from the session, and those still
// open at teardown are released then.
//
// Closing a toolkit connection sends a close_notify alert on its socket. A
// connection whose socket was closed before it (one that broke) must not be
// closed that way: the descriptor may name another file of the program by
// then. Such a holder is freed without the toolkit's close, and the
// toolkit's connection object stays with the toolkit.
#include "ssl_internal.h"

#include "libdebug/trace.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// Longest host name handed to the toolkit, with its NUL.
constexpr size_t host_name_capacity = 256;

// The list of valid cipher codes against which cipher lists are checked;
// none in this system, so every list is accepted here and the toolkit
// judges it when a connection uses it.
const char *ssl_valid_ciphers()
{
    return nullptr;
}

// Copies the host of the only entry of a host list ("host", "host:port",
// "[address]:port" or a bare IPv6 address) into out; false for a list of
// several entries, an empty one, or a host that does not fit.
bool single_host_of(const char *list, char *out, size_t capacity)
{
    if (list == nullptr)
        return false;
    while (*list == ' ')
        list++;
    size_t length = std::strcspn(list, " ");
    for (const char *rest = list + length; *rest != '\0'; rest++)
        if (*rest != ' ')
            return false;
    const char *begin = list;
    size_t colons = 0;
    for (size_t i = 0; i < length; i++)
        colons += list[i] == ':';
    if (length > 0 && list[0] == '[') {
        const char *close = static_cast<const char *>(std::memchr(list, ']', length));
        if (close == nullptr)
            return false;
        begin = list + 1;
        length = static_cast<size_t>(close - begin);
    } else if (colons == 1) {
        length = std::strcspn(list, ":");
    }
    if (length == 0 || length >= capacity)
        return false;
    std::memcpy(out, begin, length);
    out[length] = '\0';
    return true;
}

bool copy_name(const char *name, char *out, size_t capacity)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= capacity)
        return false;
    std::memcpy(out, name, std::strlen(name) + 1);
    return true;
}

// The numeric address of the socket's peer ("127.0.0.1", "::1"); false for
// a socket without one (a local stream socket).
bool peer_address_of(int sd, char *out, size_t capacity)
{
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    if (getpeername(sd, reinterpret_cast<struct sockaddr *>(&peer), &length) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return false;
    return getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), length, out, static_cast<socklen_t>(capacity),
                       nullptr, 0, NI_NUMERICHOST) == 0;
}

// The host to check the server's certificate against, the one that the
// socket of sb was connected to:
// - the one given;
// - without SSL in use for every connection, SSL starts on a connection
//   that is open already, so the host the connection opener connected to
//   last (ld_host) is that connection's;
// - the session's own connection, before it is opened with SSL, goes to the
//   session's host when that names a single host;
// - otherwise the connection opener has not said which host it connected
//   to, and the server is checked against the address it was reached at,
//   which the certificate must then name.
// Empty when none is known: the toolkit then refuses the handshake.
void peer_host_name(const LDAP *ld, const Sockbuf *sb, const char *host, char *out, size_t capacity)
{
    out[0] = '\0';
    if (copy_name(host, out, capacity))
        return;
    if (!ld->sslInUse && copy_name(ld->ld_host, out, capacity))
        return;
    if (sb == ld->ld_sb && single_host_of(ld->ld_defhost, out, capacity))
        return;
    if (!peer_address_of(sb->sb_sd, out, capacity))
        out[0] = '\0';
}

void link_holder(LDAP *ld, LDAPSecureHolder *holder)
{
    holder->sh_next = static_cast<LDAPSecureHolder *>(ld->ld_ssl_holders);
    ld->ld_ssl_holders = holder;
}

void unlink_holder(LDAP *ld, LDAPSecureHolder *holder)
{
    LDAPSecureHolder *previous = nullptr;
    for (auto *h = static_cast<LDAPSecureHolder *>(ld->ld_ssl_holders); h != nullptr; previous = h, h = h->sh_next) {
        if (h != holder)
            continue;
        if (previous != nullptr)
            previous->sh_next = h->sh_next;
        else
            ld->ld_ssl_holders = h->sh_next;
        h->sh_next = nullptr;
        return;
    }
}

// True while the descriptor of holder still names the socket it was opened
// on.
bool socket_still_open(const LDAPSecureHolder *holder)
{
    struct stat now;
    return holder->sh_sd >= 0 && fstat(holder->sh_sd, &now) == 0 && now.st_dev == holder->sh_dev &&
           now.st_ino == holder->sh_ino;
}

// Closes the toolkit connection of holder and frees it; false (holder kept)
// when the toolkit refuses to close it. A holder whose socket is gone is
// freed without a close (see above).
bool close_holder(LDAP *ld, LDAPSecureHolder *holder)
{
    if (holder->sh_connection != nullptr && socket_still_open(holder)) {
        int rc = tav_functions().secure_soc_close(&holder->sh_connection);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "In ssl_close_direct(): tav_secure_soc_close() rc=%d %s\n", rc,
                       ldap_tav_error_name(rc));
            return false;
        }
    }
    unlink_holder(ld, holder);
    std::free(holder);
    return true;
}

// Undoes a secure connection whose set-up failed and reports code.
int fail_secure_connection(LDAP *ld, Sockbuf *sb, int code)
{
    auto *holder = static_cast<LDAPSecureHolder *>(sb->sb_ssl);
    sb->sb_ssl = nullptr;
    if (holder != nullptr)
        close_holder(ld, holder);
    ld->ld_errno = code;
    return code;
}

int open_secure_connection(LDAP *ld, Sockbuf *sb, const char *host)
{
    ld->extError = 0;
    if (!tav_library_loaded()) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - open_ssl_connection(): Could not open ssl connection because TAVit was not loaded\n");
        ld->ld_errno = LDAP_SSL_NOT_AVAILABLE;
        return LDAP_SSL_NOT_AVAILABLE;
    }
    auto *env = static_cast<TavEnvRef *>(ld->ld_ssl_env);
    if (env == nullptr) {
        ld->ld_errno = LDAP_SSL_CLIENT_INIT_NOT_CALLED;
        return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    }
    // A holder still on the Sockbuf belongs to a connection that broke: the
    // socket is a new one now.
    if (sb->sb_ssl != nullptr) {
        auto *stale = static_cast<LDAPSecureHolder *>(sb->sb_ssl);
        sb->sb_ssl = nullptr;
        close_holder(ld, stale);
    }
    const TavFunctions &tav = tav_functions();

    auto *holder = static_cast<LDAPSecureHolder *>(std::calloc(1, sizeof(LDAPSecureHolder)));
    if (holder == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    holder->sh_sd = -1;
    struct stat socket_file;
    if (fstat(sb->sb_sd, &socket_file) == 0) {
        holder->sh_sd = sb->sb_sd;
        holder->sh_dev = socket_file.st_dev;
        holder->sh_ino = socket_file.st_ino;
    }
    link_holder(ld, holder);
    sb->sb_ssl = holder;
    // The handshake may take in more than itself.
    sb->sb_ssl_drained = false;
    int rc = tav.secure_soc_open(env->env_handle, &holder->sh_connection);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_secure_soc_open() rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        return fail_secure_connection(ld, sb, LDAP_SSL_INITIALIZE_FAILED);
    }
    tav_handle connection = holder->sh_connection;

    // The handshake's last flight and the first request leave back to back;
    // with Nagle's algorithm the request would wait for the server's
    // delayed acknowledgement of the flight. A socket that is not TCP keeps
    // its settings.
    int on = 1;
    setsockopt(sb->sb_sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The secure reader relies on a socket that never blocks (see
    // secure_read); the library's sockets are non-blocking already.
    int flags = fcntl(sb->sb_sd, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        fcntl(sb->sb_sd, F_SETFL, flags | O_NONBLOCK);

    LDAP_TRACE(LDAP_TRC_GENERAL, "open_ssl_connection(): set sd=%d\n", sb->sb_sd);
    rc = tav.attribute_set_numeric_value(connection, TAV_SOCKET_DESCRIPTOR, sb->sb_sd);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_attribute_set_numeric() rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        return fail_secure_connection(ld, sb, LDAP_SSL_PARAM_ERROR);
    }

    // The network time-out bounds the handshake as it bounds the connect,
    // so a server that takes connections and never answers them costs no
    // more than one that is not there.
    if (ld->ld_network_timeout.tl_set) {
        int seconds = ssl_handshake_seconds(ld->ld_network_timeout.tl_value);
        rc = tav.attribute_set_numeric_value(connection, TAV_HANDSHAKE_TIMEOUT, seconds);
        if (rc != 0)
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "Error - open_ssl_connection(): tav_attribute_set_numeric( handshake time-out %d ) rc=%d %s\n",
                       seconds, rc, ldap_tav_error_name(rc));
    }

    char peer[host_name_capacity];
    peer_host_name(ld, sb, host, peer, sizeof(peer));
    if (peer[0] != '\0') {
        LDAP_TRACE(LDAP_TRC_GENERAL, "open_ssl_connection(): set peer host name to [%s]\n", peer);
        rc = ssl_set_buffer_copy(connection, TAV_PEER_HOST_NAME, peer);
        if (rc == ssl_copy_failed)
            return fail_secure_connection(ld, sb, LDAP_NO_MEMORY);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_attribute_set_buffer(...hostname...) rc=%d %s\n",
                       rc, ldap_tav_error_name(rc));
            return fail_secure_connection(ld, sb, LDAP_SSL_PARAM_ERROR);
        }
    } else {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - open_ssl_connection(): no host name known for sd=%d, the server cannot be verified\n",
                   sb->sb_sd);
    }

    if (ld->ld_ssl_certlabel != nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "open_ssl_connection(): set certificate label to [%s]\n", ld->ld_ssl_certlabel);
        rc = ssl_set_buffer_copy(connection, TAV_CERTIFICATE_LABEL, ld->ld_ssl_certlabel);
        if (rc == ssl_copy_failed)
            return fail_secure_connection(ld, sb, LDAP_NO_MEMORY);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_attribute_set_buffer(...certlabel...) rc=%d.\n",
                       rc);
            ld->extError = TAV_ERROR_BAD_KEYFILE_LABEL;
            return fail_secure_connection(ld, sb, LDAP_SSL_PARAM_ERROR);
        }
    }

    LDAP_TRACE(LDAP_TRC_GENERAL, "open_ssl_connection(): ld->ssl_cipher == <%s>.\n",
               ld->ssl_cipher != nullptr ? ld->ssl_cipher : "null");
    if (ld->ssl_cipher != nullptr) {
        rc = ssl_set_buffer_copy(connection, TAV_CIPHER_SPECS, ld->ssl_cipher);
        if (rc == ssl_copy_failed)
            return fail_secure_connection(ld, sb, LDAP_NO_MEMORY);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_attribute_set_buffer(...ciphers...) rc=%d %s\n",
                       rc, ldap_tav_error_name(rc));
            return fail_secure_connection(ld, sb, LDAP_SSL_PARAM_ERROR);
        }
    }

    rc = tav.attribute_set_enum(connection, TAV_PROTOCOL_SSLV2, TAV_PROTOCOL_SSLV2_OFF);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_attribute_set_enum( SSLV2 OFF ) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));

    {
        // The handshake of a connection being opened waits with the session
        // given up; the connection is no other thread's yet.
        UnlockedWait unlocked(OpeningConnection::current());
        rc = tav.secure_soc_init(connection);
        if (!unlocked.retake())
            return LDAP_LOCAL_ERROR;
    }
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): tav_secure_soc_init() rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        ld->extError = rc;
        return fail_secure_connection(ld, sb, LDAP_SSL_HANDSHAKE_FAILED);
    }

    const char *cipher = nullptr;
    int length = 0;
    rc = tav.attribute_get_buffer(connection, TAV_CONNECT_CIPHER_SPEC, &cipher, &length);
    if (rc != 0)
        return fail_secure_connection(ld, sb, rc);
    char first = cipher != nullptr && cipher[0] != '\0' ? cipher[0] : ' ';
    char second = cipher != nullptr && cipher[0] != '\0' && cipher[1] != '\0' ? cipher[1] : ' ';
    LDAP_TRACE(LDAP_TRC_GENERAL, "In open_ssl_connection(): cipher used %c%c\n", first, second);
    return LDAP_SUCCESS;
}

} // namespace

// ---- Secure connections of a session ------------------------------------------------

// The secure layer of a session made for SSL, opened on each connected
// address. A handshake that the transport ends (no answer within the
// network time-out, the connection closed or broken) passes the address
// over like a failed connect; every other failure, above all a server
// certificate or host name that fails verification, ends the attempt and
// reaches the caller.
int ldap_run_secure_step(void *context, Sockbuf *sb, bool *move_on, int *error, const char **reason)
{
    auto *step = static_cast<LDAPSecureStep *>(context);
    LDAP *ld = step->ld;
    auto started = std::chrono::steady_clock::now();
    int rc = open_ssl_connection_to_host(ld, sb, step->host);
    if (rc == LDAP_SUCCESS)
        return rc;
    LDAP_TRACE(LDAP_TRC_ERROR, step->trace, rc);
    ld->ld_errno = rc;
    *move_on = rc == LDAP_SSL_HANDSHAKE_FAILED &&
               (ld->extError == TAV_ERROR_IO || ld->extError == TAV_ERROR_SOCKET_CLOSED);
    step->hard_failure = !*move_on;
    if (ld->extError == TAV_ERROR_SOCKET_CLOSED) {
        *error = ECONNRESET;
        *reason = "TLS handshake ended by the server";
    } else if (ld->ld_network_timeout.tl_set &&
               std::chrono::steady_clock::now() - started >=
                   std::chrono::seconds(ssl_handshake_seconds(ld->ld_network_timeout.tl_value))) {
        *error = ETIMEDOUT;
        *reason = "TLS handshake timed out";
    } else {
        *error = EIO;
        *reason = "TLS handshake failed (TAV_ERROR_IO)";
    }
    return rc;
}

int ssl_handshake_seconds(const struct timeval &network_timeout)
{
    long long seconds = network_timeout.tv_sec + (network_timeout.tv_usec > 0 ? 1 : 0);
    return seconds < 1 ? 1 : seconds > 3600 ? 3600 : static_cast<int>(seconds);
}

int open_ssl_connection_to_host(LDAP *ld, Sockbuf *sb, const char *host)
{
    if (ld == nullptr || sb == nullptr) {
        if (ld != nullptr)
            ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    return open_secure_connection(ld, sb, host);
}

// The host is found as peer_host_name describes.
int open_ssl_connection(LDAP *ld, Sockbuf *sb)
{
    return open_ssl_connection_to_host(ld, sb, nullptr);
}

int ssl_open_direct(LDAP *ld, Sockbuf *sb, const char *certlabel)
{
    if (certlabel != nullptr && !ldap_replace_string(&ld->ld_ssl_certlabel, certlabel)) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    return open_ssl_connection(ld, sb);
}

int ssl_open(LDAP *ld, Sockbuf *sb, const char *certlabel)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ssl_open_direct(ld, sb, certlabel);
}

void ssl_close_direct(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || sb == nullptr || sb->sb_ssl == nullptr || !tav_library_loaded())
        return;
    if (close_holder(ld, static_cast<LDAPSecureHolder *>(sb->sb_ssl)))
        sb->sb_ssl = nullptr;
}

void ssl_close(LDAP *ld, Sockbuf *sb)
{
    SessionGuard guard(ld);
    if (guard.locked())
        ssl_close_direct(ld, sb);
}

void ssl_drop_session_environment(LDAP *ld)
{
    if (ld == nullptr)
        return;
    // The Sockbufs of these holders are gone already; only the toolkit's
    // connections and the holders themselves are left to release.
    while (ld->ld_ssl_holders != nullptr && tav_library_loaded()) {
        auto *holder = static_cast<LDAPSecureHolder *>(ld->ld_ssl_holders);
        if (!close_holder(ld, holder)) {
            unlink_holder(ld, holder);
            std::free(holder);
        }
    }
    if (ld->ld_ssl_env == nullptr)
        return;
    deleteTavEnvRef(static_cast<TavEnvRef *>(ld->ld_ssl_env));
    ld->ld_ssl_env = nullptr;
}

int ldap_ssl_start_direct(LDAP *ld, const char *key_database, const char *key_password, const char *certlabel)
{
    if (ld == nullptr)
        return -1;
    // SSL runs on the session's connection already: a second secure layer
    // cannot work on the same stream.
    if (ld->ld_sb->sb_ssl != nullptr && ld->ld_defconn != nullptr &&
        ld->ld_defconn->lconn_status == LDAP_CONNST_CONNECTED) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_ssl_start_direct(): the connection already runs ssl\n");
        ld->ld_errno = LDAP_SSL_PARAM_ERROR;
        return LDAP_SSL_PARAM_ERROR;
    }
    int reason = 0;
    int rc = ldap_ssl_client_init(key_database, key_password, ld->ld_ssl_timeout, &reason);
    LDAP_TRACE(LDAP_TRC_GENERAL, "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=%d\n", rc);
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) {
        ld->ld_errno = rc;
        return rc;
    }
    int lock_rc = 0;
    TavEnvRef *env = ssl_acquire_current_environment(&lock_rc);
    if (env == nullptr) {
        rc = lock_rc != 0 ? lock_rc : LDAP_SSL_CLIENT_INIT_NOT_CALLED;
        ld->ld_errno = rc;
        return rc;
    }
    // A session holds one count: the one of an earlier start goes.
    if (ld->ld_ssl_env != nullptr)
        deleteTavEnvRef(static_cast<TavEnvRef *>(ld->ld_ssl_env));
    ld->ld_ssl_env = env;
    return ssl_open_direct(ld, ld->ld_sb, certlabel);
}

int ldap_ssl_start(LDAP *ld, const char *key_database, const char *key_password, const char *certlabel)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "In ldap_ssl_start(): this is a deprecated function.\n");
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    return ldap_ssl_start_direct(ld, key_database, key_password, certlabel);
}

LDAP *ldap_ssl_session_init(const char *host, int port, const char *certlabel)
{
    if (!ssl_initialised())
        return nullptr;
    char *label = nullptr;
    if (certlabel != nullptr && (label = strdup(certlabel)) == nullptr)
        return nullptr;
    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr) {
        std::free(label);
        return nullptr;
    }
    TavEnvRef *env = ssl_acquire_current_environment(nullptr);
    if (env == nullptr) {
        std::free(label);
        ldap_free_session(ld, 0, 3);
        return nullptr;
    }
    ld->ld_ssl_certlabel = label;
    ld->sslInUse = 1;
    ld->ld_ssl_env = env;
    return ld;
}

// ---- The cipher list ---------------------------------------------------------------

int checkCiphers(const char *text)
{
    const char *valid = ssl_valid_ciphers();
    LDAP_TRACE(LDAP_TRC_GENERAL, "In checkCiphers: validCipherString == <%s>, userString == <%s>.\n",
               valid != nullptr ? valid : "null", text != nullptr ? text : "null");
    if (valid == nullptr || text == nullptr)
        return LDAP_SUCCESS;
    for (size_t i = 0; text[i] != '\0'; i += 2) {
        if (text[i + 1] == '\0')
            return LDAP_SSL_PARAM_ERROR;
        bool found = false;
        for (size_t j = 0; valid[j] != '\0' && valid[j + 1] != '\0' && !found; j++)
            found = valid[j] == text[i] && valid[j + 1] == text[i + 1];
        if (!found)
            return LDAP_SSL_PARAM_ERROR;
    }
    return LDAP_SUCCESS;
}

int ldap_ssl_set_cipher(LDAP *ld, const char *cipher)
{
    const char *checked = cipher != nullptr ? cipher : ld->ssl_cipher;
    if (checked != nullptr) {
        if (checkCiphers(checked) != LDAP_SUCCESS) {
            ld->ld_errno = LDAP_SSL_PARAM_ERROR;
            ld->extError = TAV_ERROR_BAD_V3_CIPHER;
            return LDAP_SSL_PARAM_ERROR;
        }
        if (cipher == nullptr)
            return LDAP_SUCCESS;
    } else {
        checked = ssl_valid_ciphers();
    }
    char *copy = checked != nullptr ? strdup(checked) : nullptr;
    if (copy == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    std::free(ld->ssl_cipher);
    ld->ssl_cipher = copy;
    return LDAP_SUCCESS;
}

// ---- Session options ----------------------------------------------------------------

// A refused option leaves *out alone.
int ldap_ssl_get_text_option(LDAP *ld, int option, char **out)
{
    switch (option) {
    case LDAP_OPT_SSL_CERT_ALTNAME_B:
    case LDAP_OPT_SSL_CERT_ALTNAME_A: {
        if (ld->ld_sb == nullptr || ld->ld_sb->sb_ssl == nullptr)
            return LDAP_PARAM_ERROR;
        tav_handle connection = static_cast<LDAPSecureHolder *>(ld->ld_sb->sb_ssl)->sh_connection;
        *out = option == LDAP_OPT_SSL_CERT_ALTNAME_B ? getSSLCertAltNameB(connection) : getSSLCertAltNameA(connection);
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_SSL_CIPHER_USED:
    case LDAP_OPT_SSL_KEY_DATABASE:
    case LDAP_OPT_SSL_CERT_LABEL: {
        auto *env = static_cast<TavEnvRef *>(ld->ld_ssl_env);
        if (env == nullptr)
            return LDAP_PARAM_ERROR;
        *out = nullptr;
        const char *text = option == LDAP_OPT_SSL_CIPHER_USED    ? getSSLCipher(env->env_handle)
                           : option == LDAP_OPT_SSL_KEY_DATABASE ? getSSLKeydatabase(env->env_handle)
                                                                 : getSSLClientLabel(env->env_handle);
        if (text == nullptr)
            return LDAP_SUCCESS;
        *out = strdup(text);
        return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }
    default:
        return LDAP_PARAM_ERROR;
    }
}
