// libquvsasl_gssapi.so: a client plug-in for SASL binds with the GSSAPI
// mechanism (RFC 4752) over Kerberos 5, through the system's GSS-API:
//
//     plugin sasl GSSAPI /usr/lib/libquvsasl_gssapi.so
//
// The client's Kerberos credentials come from its credential cache (kinit,
// KRB5CCNAME); the bind DN and credentials of ldap_sasl_bind_s are not used.
// The server is "ldap@<host>" with the host the library gives for the
// connection, or the service= and host= arguments; the exchange asks for
// mutual authentication, and negotiates no security layer (the session's
// traffic is not wrapped). authzid= asks the server to act as another
// identity; timeout= bounds each wait.
//
// The session's SASL option (ldap_set_option, LDAP_OPT_SASL_OPTION) asks for
// delegation of the client's credentials: 1 (the default) none, 2 when the
// realm's policy allows it (the ticket is "ok as delegate"), 3 always. The
// plug-in writes the GSS-API major status of a failed GSS-API call, or 0,
// to the session's plug-in result (LDAP_OPT_SASL_PLUGIN_RESULT). A failure
// to establish the security context gives LDAP_GSS_INIT_SEC_CONTEXT_FAILED.
#include "exchange.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace {

using quv::sasl::trace;

// The security layers of RFC 4752 are bits of one octet; 1 is "no security
// layer".
constexpr unsigned char no_security_layer = 0x01;

class Name {
public:
    ~Name()
    {
        OM_uint32 minor;
        if (name_ != GSS_C_NO_NAME)
            gss_release_name(&minor, &name_);
    }
    gss_name_t *address() { return &name_; }
    gss_name_t get() const { return name_; }

private:
    gss_name_t name_ = GSS_C_NO_NAME;
};

class Context {
public:
    ~Context()
    {
        OM_uint32 minor;
        if (context_ != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
    gss_ctx_id_t *address() { return &context_; }
    gss_ctx_id_t get() const { return context_; }

private:
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

class Buffer {
public:
    ~Buffer()
    {
        OM_uint32 minor;
        gss_release_buffer(&minor, &buffer_);
    }
    gss_buffer_t get() { return &buffer_; }
    struct berval as_berval() const { return {static_cast<ber_len_t>(buffer_.length), static_cast<char *>(buffer_.value)}; }
    size_t length() const { return buffer_.length; }
    const unsigned char *bytes() const { return static_cast<const unsigned char *>(buffer_.value); }

private:
    gss_buffer_desc buffer_ = {0, nullptr};
};

// Writes the texts of a GSS-API status to the trace.
void trace_status(const char *call, OM_uint32 major, OM_uint32 minor)
{
    if (ldap_get_debug_level() == 0)
        return;
    for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 code = type == GSS_C_GSS_CODE ? major : minor;
        OM_uint32 more = 0;
        for (int i = 0; i < 8; i++) {
            OM_uint32 ignored;
            Buffer text;
            if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &more, text.get())))
                break;
            trace("sasl_gssapi: %s: %.*s\n", call, static_cast<int>(text.length()),
                  reinterpret_cast<const char *>(text.bytes()));
            if (more == 0)
                break;
        }
    }
}

int gss_failure(const quv::sasl::BindParameters &parameters, const char *call, OM_uint32 major, OM_uint32 minor,
                int code)
{
    trace_status(call, major, minor);
    if (parameters.plugin_result != nullptr)
        *parameters.plugin_result = static_cast<int>(major);
    return code;
}

OM_uint32 request_flags(const quv::sasl::BindParameters &parameters)
{
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG | GSS_C_SEQUENCE_FLAG;
    if (parameters.has_sasl_option && parameters.sasl_option == 2)
        flags |= GSS_C_DELEG_POLICY_FLAG;
    else if (parameters.has_sasl_option && parameters.sasl_option == 3)
        flags |= GSS_C_DELEG_FLAG;
    return flags;
}

// The last step of RFC 4752: the server's wrapped offer of security layers
// and buffer size is answered with "no security layer", a buffer size of 0
// and the authorisation identity, wrapped for integrity.
int negotiate_layer(const quv::sasl::BindParameters &parameters, const quv::sasl::Arguments &arguments,
                    gss_ctx_id_t context, const std::vector<unsigned char> &offer)
{
    OM_uint32 minor = 0;
    gss_buffer_desc wrapped = {offer.size(), const_cast<unsigned char *>(offer.data())};
    Buffer plain;
    int confidential = 0;
    OM_uint32 major = gss_unwrap(&minor, context, &wrapped, plain.get(), &confidential, nullptr);
    if (GSS_ERROR(major))
        return gss_failure(parameters, "gss_unwrap", major, minor, LDAP_PLUGIN_COULD_NOT_BIND);
    if (plain.length() != 4 || (plain.bytes()[0] & no_security_layer) == 0) {
        trace("sasl_gssapi: the server does not offer to work without a security layer\n");
        return LDAP_PLUGIN_COULD_NOT_BIND;
    }
    std::vector<unsigned char> answer = {no_security_layer, 0, 0, 0};
    answer.insert(answer.end(), arguments.authzid.begin(), arguments.authzid.end());
    gss_buffer_desc reply = {answer.size(), answer.data()};
    Buffer sealed;
    major = gss_wrap(&minor, context, 0, GSS_C_QOP_DEFAULT, &reply, nullptr, sealed.get());
    if (GSS_ERROR(major))
        return gss_failure(parameters, "gss_wrap", major, minor, LDAP_PLUGIN_COULD_NOT_BIND);
    struct berval message = sealed.as_berval();
    std::vector<unsigned char> ignored;
    bool has_credentials = false;
    int rc = quv::sasl::bind_round(parameters, arguments, &message, &ignored, &has_credentials);
    return rc == LDAP_SASL_BIND_IN_PROGRESS ? LDAP_PLUGIN_COULD_NOT_BIND : rc;
}

int gssapi_bind(LDAPPBlock *pb)
{
    quv::sasl::BindParameters parameters;
    if (!quv::sasl::read_parameters(pb, &parameters))
        return LDAP_PARAM_ERROR;
    if (parameters.plugin_result != nullptr)
        *parameters.plugin_result = 0;
    quv::sasl::Arguments arguments;
    std::string bad;
    if (!quv::sasl::parse_arguments(parameters.argc, parameters.argv, &arguments, &bad)) {
        trace("sasl_gssapi: unknown or bad argument %s\n", bad.c_str());
        return LDAP_PARAM_ERROR;
    }
    std::string host = arguments.host.empty() ? quv::sasl::host_name(parameters.host) : arguments.host;
    std::string target = arguments.service + "@" + host;
    trace("sasl_gssapi: server %s\n", target.c_str());

    OM_uint32 minor = 0;
    Name name;
    gss_buffer_desc target_text = {target.size(), target.data()};
    OM_uint32 major = gss_import_name(&minor, &target_text, GSS_C_NT_HOSTBASED_SERVICE, name.address());
    if (GSS_ERROR(major))
        return gss_failure(parameters, "gss_import_name", major, minor, LDAP_PLUGIN_COULD_NOT_BIND);

    Context context;
    OM_uint32 flags = request_flags(parameters);
    std::vector<unsigned char> challenge;
    bool has_challenge = false;
    bool first = true;
    for (int round = 0; round < quv::sasl::max_rounds; round++) {
        gss_buffer_desc input = {challenge.size(), challenge.data()};
        Buffer output;
        OM_uint32 returned_flags = 0;
        major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, context.address(), name.get(),
                                     gss_mech_krb5, flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                     first ? GSS_C_NO_BUFFER : &input, nullptr, output.get(), &returned_flags,
                                     nullptr);
        first = false;
        if (GSS_ERROR(major))
            return gss_failure(parameters, "gss_init_sec_context", major, minor, LDAP_GSS_INIT_SEC_CONTEXT_FAILED);
        bool complete = major == GSS_S_COMPLETE;
        if (complete && (returned_flags & GSS_C_MUTUAL_FLAG) == 0) {
            trace("sasl_gssapi: the server was not authenticated\n");
            return LDAP_PLUGIN_COULD_NOT_BIND;
        }
        // Once the context is complete an empty message asks the server for
        // its offer of security layers.
        struct berval message = output.as_berval();
        int rc = quv::sasl::bind_round(parameters, arguments, &message, &challenge, &has_challenge);
        if (complete) {
            if (rc != LDAP_SASL_BIND_IN_PROGRESS)
                return rc;
            return negotiate_layer(parameters, arguments, context.get(), challenge);
        }
        if (rc != LDAP_SASL_BIND_IN_PROGRESS)
            return rc == LDAP_SUCCESS ? LDAP_PLUGIN_COULD_NOT_BIND : rc;
    }
    trace("sasl_gssapi: GSSAPI took more than %d rounds\n", quv::sasl::max_rounds);
    return LDAP_PLUGIN_COULD_NOT_BIND;
}

// The work entry. No exception leaves it.
int work_entry(LDAPPBlock *pb)
{
    try {
        return gssapi_bind(pb);
    } catch (const std::bad_alloc &) {
        return LDAP_NO_MEMORY;
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

bool kerberos_available()
{
    OM_uint32 minor = 0;
    gss_OID_set mechanisms = GSS_C_NO_OID_SET;
    if (GSS_ERROR(gss_indicate_mechs(&minor, &mechanisms)))
        return false;
    int present = 0;
    OM_uint32 major = gss_test_oid_set_member(&minor, gss_mech_krb5, mechanisms, &present);
    gss_release_oid_set(&minor, &mechanisms);
    return !GSS_ERROR(major) && present != 0;
}

} // namespace

// The initialisation function, called at registration and again before
// every bind: registers the work entry in the block. It fails when the
// system's GSS-API has no Kerberos 5 mechanism.
QUV_PLUGIN_EXPORT int ldap_plugin_init(LDAPPBlock *pb)
{
    try {
        if (!kerberos_available()) {
            trace("sasl_gssapi: no Kerberos 5 mechanism in the GSS-API\n");
            return 1;
        }
        return ldap_pblock_set(pb, LDAP_PB_PLUGIN_ENTRY, reinterpret_cast<void *>(&work_entry));
    } catch (...) {
        return 1;
    }
}
