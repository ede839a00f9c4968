// libquvsasl_cyrus.so: a client plug-in for SASL binds with the
// password-based mechanisms of Cyrus SASL (CRAM-MD5, DIGEST-MD5,
// SCRAM-SHA-1, SCRAM-SHA-256, PLAIN, ...), one configuration line per
// mechanism:
//
//     plugin sasl CRAM-MD5 /usr/lib/libquvsasl_cyrus.so
//     plugin sasl SCRAM-SHA-256 /usr/lib/libquvsasl_cyrus.so ldap_plugin_init authzid=u:admin
//
// The bind DN of ldap_sasl_bind_s is the SASL user name (the authentication
// identity), the credentials are its password. No security layer is
// negotiated: the session's traffic is not wrapped, so the plug-in accepts
// only mechanisms and settings that leave it plain. A mechanism that proves
// the server (SCRAM, DIGEST-MD5) must do so before the bind counts as
// successful.
//
// Arguments (name=value words after the initialisation function's name):
// service, host, authzid, realm and timeout, as exchange.h describes.
// Cyrus SASL is told where its mechanism libraries are (the directory of
// this system's installation); its environment variables are not used for
// that, so that no library is loaded from a place the environment alone
// names.
#include "exchange.h"

#include <sasl/sasl.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include <strings.h>

#ifndef QUV_SASL_PLUGIN_DIR
#define QUV_SASL_PLUGIN_DIR "/usr/lib/sasl2"
#endif

namespace {

using quv::sasl::trace;

// Cyrus SASL keeps every callback as int (*)(void) and calls it with the
// arguments its identifier implies; the cast goes through the generic
// function pointer type.
template <typename Function>
int (*as_callback(Function *function))(void)
{
    return reinterpret_cast<int (*)(void)>(reinterpret_cast<void (*)(void)>(function));
}

int get_plugin_path(void *, const char **path)
{
    *path = QUV_SASL_PLUGIN_DIR;
    return SASL_OK;
}

int get_config_path(void *, char **path)
{
    *path = strdup(QUV_SASL_PLUGIN_DIR);
    return *path != nullptr ? SASL_OK : SASL_NOMEM;
}

// Cyrus SASL's messages go to the trace, never to the process's streams or
// the system log. Levels above notes are left out: the most verbose one
// carries passwords.
int log_message(void *, int level, const char *message)
{
    if (level <= SASL_LOG_NOTE && message != nullptr)
        trace("sasl_cyrus: %s\n", message);
    return SASL_OK;
}

sasl_callback_t global_callbacks[] = {
    {SASL_CB_GETPATH, as_callback(get_plugin_path), nullptr},
    {SASL_CB_GETCONFPATH, as_callback(get_config_path), nullptr},
    {SASL_CB_LOG, as_callback(log_message), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

std::once_flag client_once;
int client_init_result = SASL_FAIL;

int initialise_client()
{
    std::call_once(client_once, [] { client_init_result = sasl_client_init(global_callbacks); });
    return client_init_result;
}

// What the callbacks of one bind answer. The secret is wiped when the bind
// ends.
struct BindContext {
    std::string authcid;
    std::string authzid;
    std::string realm;
    sasl_secret_t *secret = nullptr;

    ~BindContext()
    {
        if (secret != nullptr) {
            explicit_bzero(secret->data, secret->len);
            std::free(secret);
        }
    }
};

int get_simple(void *context, int id, const char **result, unsigned *len)
{
    auto *bind = static_cast<BindContext *>(context);
    const std::string &value = id == SASL_CB_AUTHNAME ? bind->authcid : bind->authzid;
    *result = value.c_str();
    if (len != nullptr)
        *len = static_cast<unsigned>(value.size());
    return SASL_OK;
}

int get_secret(sasl_conn_t *, void *context, int, sasl_secret_t **secret)
{
    *secret = static_cast<BindContext *>(context)->secret;
    return *secret != nullptr ? SASL_OK : SASL_BADPARAM;
}

int get_realm(void *context, int, const char **available, const char **result)
{
    auto *bind = static_cast<BindContext *>(context);
    if (!bind->realm.empty())
        *result = bind->realm.c_str();
    else
        *result = available != nullptr && available[0] != nullptr ? available[0] : "";
    return SASL_OK;
}

struct ConnectionCloser {
    void operator()(sasl_conn_t *conn) const { sasl_dispose(&conn); }
};

// The result code for a failure of Cyrus SASL.
int sasl_failure(sasl_conn_t *conn, int rc, const char *step)
{
    trace("sasl_cyrus: %s failed: %s\n", step, conn != nullptr ? sasl_errdetail(conn) : sasl_errstring(rc, nullptr, nullptr));
    switch (rc) {
    case SASL_NOMEM:
        return LDAP_NO_MEMORY;
    case SASL_NOMECH:
    case SASL_TOOWEAK:
        return LDAP_AUTH_UNKNOWN;
    case SASL_BADPARAM:
        return LDAP_PARAM_ERROR;
    default:
        return LDAP_PLUGIN_COULD_NOT_BIND;
    }
}

int cyrus_bind(LDAPPBlock *pb)
{
    quv::sasl::BindParameters parameters;
    if (!quv::sasl::read_parameters(pb, &parameters))
        return LDAP_PARAM_ERROR;
    quv::sasl::Arguments arguments;
    std::string bad;
    if (!quv::sasl::parse_arguments(parameters.argc, parameters.argv, &arguments, &bad)) {
        trace("sasl_cyrus: unknown or bad argument %s\n", bad.c_str());
        return LDAP_PARAM_ERROR;
    }
    if (parameters.bind_dn == nullptr || parameters.bind_dn[0] == '\0') {
        trace("sasl_cyrus: no user name for %s\n", parameters.mechanism);
        return LDAP_PARAM_ERROR;
    }
    // Cyrus SASL takes names of at most 1024 bytes; a longer one fails
    // inside the mechanism, and PLAIN then leaves its buffer behind.
    constexpr size_t max_name = 1024;
    if (std::strlen(parameters.bind_dn) > max_name || arguments.authzid.size() > max_name ||
        arguments.realm.size() > max_name) {
        trace("sasl_cyrus: a name for %s is longer than %zu bytes\n", parameters.mechanism, max_name);
        return LDAP_PARAM_ERROR;
    }
    int rc = initialise_client();
    if (rc != SASL_OK)
        return sasl_failure(nullptr, rc, "sasl_client_init");

    BindContext context;
    context.authcid = parameters.bind_dn;
    context.authzid = arguments.authzid;
    context.realm = arguments.realm;
    size_t length = parameters.credentials != nullptr && parameters.credentials->bv_val != nullptr
                        ? static_cast<size_t>(parameters.credentials->bv_len)
                        : 0;
    context.secret = static_cast<sasl_secret_t *>(std::calloc(1, sizeof(sasl_secret_t) + length + 1));
    if (context.secret == nullptr)
        return LDAP_NO_MEMORY;
    context.secret->len = length;
    if (length != 0)
        std::memcpy(context.secret->data, parameters.credentials->bv_val, length);

    sasl_callback_t callbacks[] = {
        {SASL_CB_AUTHNAME, as_callback(get_simple), &context},
        {SASL_CB_USER, as_callback(get_simple), &context},
        {SASL_CB_PASS, as_callback(get_secret), &context},
        {SASL_CB_GETREALM, as_callback(get_realm), &context},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    std::string host = arguments.host.empty() ? quv::sasl::host_name(parameters.host) : arguments.host;
    sasl_conn_t *raw = nullptr;
    rc = sasl_client_new(arguments.service.c_str(), host.c_str(), nullptr, nullptr, callbacks, 0, &raw);
    std::unique_ptr<sasl_conn_t, ConnectionCloser> conn(raw);
    if (rc != SASL_OK)
        return sasl_failure(nullptr, rc, "sasl_client_new");
    sasl_security_properties_t properties = {};
    properties.min_ssf = 0;
    properties.max_ssf = 0; // no security layer
    properties.maxbufsize = 0;
    rc = sasl_setprop(conn.get(), SASL_SEC_PROPS, &properties);
    if (rc != SASL_OK)
        return sasl_failure(conn.get(), rc, "sasl_setprop");

    sasl_interact_t *interact = nullptr;
    const char *out = nullptr;
    unsigned out_length = 0;
    const char *chosen = nullptr;
    rc = sasl_client_start(conn.get(), parameters.mechanism, &interact, &out, &out_length, &chosen);
    if (rc != SASL_OK && rc != SASL_CONTINUE)
        return sasl_failure(conn.get(), rc, "sasl_client_start");
    if (chosen == nullptr || strcasecmp(chosen, parameters.mechanism) != 0)
        return sasl_failure(conn.get(), SASL_NOMECH, "sasl_client_start");
    bool client_done = rc == SASL_OK;
    // Without output the mechanism has no initial response: the first
    // BindRequest then carries no credentials at all.
    struct berval message = {out_length, const_cast<char *>(out)};
    const struct berval *to_send = out != nullptr ? &message : nullptr;

    std::vector<unsigned char> challenge;
    bool has_challenge = false;
    for (int round = 0; round < quv::sasl::max_rounds; round++) {
        int ldap_rc = quv::sasl::bind_round(parameters, arguments, to_send, &challenge, &has_challenge);
        if (ldap_rc == LDAP_SASL_BIND_IN_PROGRESS || (ldap_rc == LDAP_SUCCESS && has_challenge && !client_done)) {
            rc = sasl_client_step(conn.get(), reinterpret_cast<const char *>(challenge.data()),
                                  static_cast<unsigned>(challenge.size()), &interact, &out, &out_length);
            if (rc != SASL_OK && rc != SASL_CONTINUE)
                return sasl_failure(conn.get(), rc, "sasl_client_step");
            client_done = rc == SASL_OK;
            message = {out_length, const_cast<char *>(out)};
            to_send = &message;
            if (ldap_rc == LDAP_SASL_BIND_IN_PROGRESS)
                continue;
        }
        if (ldap_rc != LDAP_SUCCESS)
            return ldap_rc;
        if (!client_done) {
            // The server accepted the bind before the mechanism had checked
            // it: for a mechanism that proves the server, that is a failure.
            trace("sasl_cyrus: %s ended before the server was verified\n", parameters.mechanism);
            return LDAP_PLUGIN_COULD_NOT_BIND;
        }
        return LDAP_SUCCESS;
    }
    trace("sasl_cyrus: %s took more than %d rounds\n", parameters.mechanism, quv::sasl::max_rounds);
    return LDAP_PLUGIN_COULD_NOT_BIND;
}

// The work entry. No exception leaves it.
int work_entry(LDAPPBlock *pb)
{
    try {
        return cyrus_bind(pb);
    } catch (const std::bad_alloc &) {
        return LDAP_NO_MEMORY;
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

} // namespace

// The initialisation function: registers the work entry. It fails when
// Cyrus SASL cannot be initialised.
QUV_PLUGIN_EXPORT int ldap_plugin_init(LDAPPBlock *pb)
{
    try {
        if (initialise_client() != SASL_OK)
            return 1;
        return ldap_pblock_set(pb, LDAP_PB_PLUGIN_ENTRY, reinterpret_cast<void *>(&work_entry));
    } catch (...) {
        return 1;
    }
}
