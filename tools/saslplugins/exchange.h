// What the SASL client plug-ins share: reading their parameter block and
// their arguments, and one round of a SASL bind over the session.
//
// A plug-in runs the whole SASL exchange of a bind inside its work entry,
// with the library's public calls: each round sends a SASL BindRequest with
// ldap_sasl_bind, waits for its response with ldap_result and reads it with
// ldap_parse_sasl_bind_result; the server asks for another round with
// result 14 (SASL bind in progress) and its challenge, and ends the exchange
// with its final result. The work entry is called with the session lock
// held; the lock is recursive, so these calls take it again. A plug-in must
// never call ldap_sasl_bind_s for its own mechanism: that would come back
// to the plug-in.
#ifndef QUV_SASLPLUGINS_EXCHANGE_H
#define QUV_SASLPLUGINS_EXCHANGE_H

#include <ldap.h>

#include <sys/time.h>

#include <optional>
#include <string>
#include <vector>

// Entry points of a plug-in are the only symbols it exports.
#define QUV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace quv::sasl {

// The most rounds one bind may take; a server that asks for more is not
// followed.
inline constexpr int max_rounds = 16;

// The settings a plug-in takes from its argument vector: words of the form
// name=value after the library path in the configuration file.
struct Arguments {
    std::string service = "ldap"; // service=: the service name of the server
    std::string host;             // host=: the server's host name, instead of the one the library gives
    std::string authzid;          // authzid=: the identity to act as, when not the authenticated one
    std::string realm;            // realm=: the realm to authenticate in (mechanisms that have realms)
    std::optional<struct timeval> timeout; // timeout=: seconds to wait for each response
};

// Reads argv (argc entries). An unknown name, a word without '=' or a bad
// number gives false and the offending word in *bad.
bool parse_arguments(int argc, char **argv, Arguments *arguments, std::string *bad);

// The host name in a host text of the library: the first of a blank
// separated list, without an "ldap://" or "ldaps://" prefix, a port or
// brackets. A local socket path gives "localhost".
std::string host_name(const char *host_text);

// The values the library puts in the block for a SASL bind.
struct BindParameters {
    LDAP *ld = nullptr;
    const char *mechanism = nullptr;
    const char *bind_dn = nullptr;
    const struct berval *credentials = nullptr;
    LDAPControl **server_controls = nullptr;
    LDAPControl **client_controls = nullptr;
    const char *host = nullptr;
    int argc = 0;
    char **argv = nullptr;
    // Only in the block of a GSSAPI bind.
    bool has_sasl_option = false;
    int sasl_option = 0;
    int *plugin_result = nullptr;
};

// Reads the block: false when the session handle or the mechanism is
// missing.
bool read_parameters(LDAPPBlock *pb, BindParameters *parameters);

// One round: sends credentials (none when null) for the mechanism, waits for
// the response and reads it. Returns the server's result code (14 when it
// asks for another round) or the library's code for a failure; the server's
// credentials, when it sent any, are in *server_credentials.
int bind_round(const BindParameters &parameters, const Arguments &arguments, const struct berval *credentials,
               std::vector<unsigned char> *server_credentials, bool *has_server_credentials);

// Writes a trace record of the general class (nothing when tracing is off).
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace quv::sasl

#endif
