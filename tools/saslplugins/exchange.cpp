// Parameter block, arguments and bind rounds shared by the SASL plug-ins.
#include "exchange.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quv::sasl {

namespace {

// Collects what a plug-in needs for a SASL bind and carries out single rounds of it.
// read_parameters copies pointers and integers out of the library's block, where an integer
// arrives in a pointer-sized slot and is converted back here. The argc and argv it yields have the
// form parse_arguments takes, and bind_round combines both structs to send one request and read
// one response. Nothing is kept between rounds, so the caller must hold the mechanism's state and
// decide whether another round follows.
int as_int(void *value)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

// Null means either that the read failed or that the stored value is null. T must match what the
// key holds, since the cast from void* checks nothing.
template <typename T>
T *get_pointer(LDAPPBlock *pb, int key)
{
    void *value = nullptr;
    if (ldap_pblock_get(pb, key, &value) != 0)
        return nullptr;
    return static_cast<T *>(value);
}

} // namespace

// Words are applied in order, so a repeated name takes its last value. On false, the words before
// the bad one have already been stored.
bool parse_arguments(int argc, char **argv, Arguments *arguments, std::string *bad)
{
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) {
        std::string_view word = argv[i];
        // Splits at the first '=', so a value may itself contain that character.
        size_t equals = word.find('=');
        if (equals == std::string_view::npos) {
            *bad = word;
            return false;
        }
        std::string_view name = word.substr(0, equals);
        std::string value(word.substr(equals + 1));
        // An empty service or host matches no branch and is reported as a bad word, while authzid
        // and realm may be empty.
        if (name == "service" && !value.empty()) {
            arguments->service = value;
        } else if (name == "host" && !value.empty()) {
            arguments->host = value;
        } else if (name == "authzid") {
            arguments->authzid = value;
        } else if (name == "realm") {
            arguments->realm = value;
        } else if (name == "timeout") {
            char *end = nullptr;
            errno = 0;
            long seconds = std::strtol(value.c_str(), &end, 10);
            // The whole value must be a positive number that fits an int: "30" is taken, while
            // "0", "-5", "30s" and an empty value are refused. errno catches numbers too large for
            // long.
            if (value.empty() || *end != '\0' || errno != 0 || seconds <= 0 || seconds > INT_MAX) {
                *bad = word;
                return false;
            }
            struct timeval limit = {};
            limit.tv_sec = seconds;
            arguments->timeout = limit;
        } else {
            *bad = word;
            return false;
        }
    }
    return true;
}

// Narrows the text step by step: first word, scheme, path, then brackets or port. From "alpha:389
// beta" it returns "alpha". Null, blank and socket texts end as "localhost".
std::string host_name(const char *host_text)
{
    if (host_text == nullptr)
        return "localhost";
    std::string_view text = host_text;
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return "localhost";
    text = text.substr(start);
    text = text.substr(0, text.find_first_of(" \t"));
    for (std::string_view scheme : {"ldap://", "ldaps://", "ldapi://"}) {
        if (text.substr(0, scheme.size()) == scheme) {
            text = text.substr(scheme.size());
            text = text.substr(0, text.find('/'));
            break;
        }
    }
    // Empty covers a scheme followed directly by a slash; a leading '/' or '%' is a socket path,
    // plain or percent-encoded.
    if (text.empty() || text[0] == '/' || text[0] == '%')
        return "localhost";
    // Handled before the colon test because the address contains colons itself: "[::1]:636" gives
    // "::1". Without a closing bracket the rest of the text is taken.
    if (text[0] == '[') {
        size_t close = text.find(']');
        return std::string(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    // One colon separates a port; more than one make an IPv6 address.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos)
        text = text.substr(0, colon);
    // A text such as ":389" has nothing left once the port is removed.
    return text.empty() ? "localhost" : std::string(text);
}

bool read_parameters(LDAPPBlock *pb, BindParameters *parameters)
{
    parameters->ld = get_pointer<LDAP>(pb, LDAP_PB_LD);
    parameters->mechanism = get_pointer<const char>(pb, LDAP_PB_SASL_MECHANISM);
    parameters->bind_dn = get_pointer<const char>(pb, LDAP_PB_BIND_DN);
    parameters->credentials = get_pointer<const struct berval>(pb, LDAP_PB_BIND_CRED);
    parameters->server_controls = get_pointer<LDAPControl *>(pb, LDAP_PB_SERVER_CONTROLS);
    parameters->client_controls = get_pointer<LDAPControl *>(pb, LDAP_PB_CLIENT_CONTROLS);
    parameters->host = get_pointer<const char>(pb, LDAP_PB_HOST);
    parameters->argv = get_pointer<char *>(pb, LDAP_PB_PLUGIN_ARGV);
    void *value = nullptr;
    parameters->argc = ldap_pblock_get(pb, LDAP_PB_PLUGIN_ARGC, &value) == 0 ? as_int(value) : 0;
    // Whether this read succeeds is what sets has_sasl_option, so an option value of 0 can be told
    // from an absent one.
    if (ldap_pblock_get(pb, LDAP_PB_OPT54_VALUE, &value) == 0) {
        parameters->has_sasl_option = true;
        parameters->sasl_option = as_int(value);
    }
    parameters->plugin_result = get_pointer<int>(pb, LDAP_PB_OPT55_ADDR);
    // Keeps argc and argv consistent: without a vector there are no words to count.
    if (parameters->argc < 0 || parameters->argv == nullptr)
        parameters->argc = 0;
    // Any other pointer may be null, so callers must test it before use.
    return parameters->ld != nullptr && parameters->mechanism != nullptr;
}

int bind_round(const BindParameters &parameters, const Arguments &arguments, const struct berval *credentials,
               std::vector<unsigned char> *server_credentials, bool *has_server_credentials)
{
    // Cleared before anything can fail, so an early return does not leave the previous round's
    // credentials behind.
    server_credentials->clear();
    *has_server_credentials = false;
    LDAP *ld = parameters.ld;
    int msgid = 0;
    // The name of a SASL BindRequest stays empty: the identity travels in
    // the mechanism's own messages.
    int rc = ldap_sasl_bind(ld, "", parameters.mechanism, credentials, parameters.server_controls,
                            parameters.client_controls, &msgid);
    if (rc != LDAP_SUCCESS)
        return rc;
    struct timeval limit = {};
    if (arguments.timeout)
        limit = *arguments.timeout;
    LDAPMessage *res = nullptr;
    // Without a timeout setting a null pointer is passed, which waits without limit; passing the
    // zeroed limit would only poll.
    int type = ldap_result(ld, msgid, LDAP_MSG_ALL, arguments.timeout ? &limit : nullptr, &res);
    if (type == 0) {
        // Gives up the request, so a late answer is not left waiting in the session.
        ldap_abandon(ld, msgid);
        return LDAP_TIMEOUT;
    }
    if (type == -1 || res == nullptr) {
        int error = ldap_get_errno(ld);
        // A failed wait must not return success, which the caller would take for a completed bind;
        // a session without an error code gives LDAP_SERVER_DOWN.
        return error != LDAP_SUCCESS ? error : LDAP_SERVER_DOWN;
    }
    struct berval *received = nullptr;
    // The final 1 makes the call free res, so it must not be used or freed afterwards.
    rc = ldap_parse_sasl_bind_result(ld, res, &received, 1);
    // Credentials are taken whatever rc is, since they may come with a challenge or with the final
    // result. Present but empty ones set the flag and leave the vector empty.
    if (received != nullptr) {
        *has_server_credentials = true;
        if (received->bv_val != nullptr)
            server_credentials->assign(received->bv_val, received->bv_val + received->bv_len);
        ber_bvfree(received);
    }
    return rc;
}

void trace(const char *format, ...)
{
    // Returns before any formatting work when the debug level is zero.
    if (ldap_get_debug_level() == 0)
        return;
    va_list args;
    va_start(args, format);
    ldap_debug_vprint(LDAP_TRC_GENERAL, format, args);
    va_end(args);
}

} // namespace quv::sasl
