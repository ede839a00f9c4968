// The texts of the result codes and of the password-policy codes.
//
// Both tables are constant, so the lookups take no lock and need no session.

#include "libdebug/trace.h"

namespace {

// One row of a lookup table. The text points to a string literal, so it lives as long as the
// program and nobody frees it. The code -1 is reserved for the closing row, whose text is null,
// and cannot be given a text of its own.
struct CodeText {
    int code;
    const char *text;
};

// Protocol result codes (0 to 71), client-side codes of the programming
// interface (80 to 101) and the library's own codes (112 and up). The table
// is searched linearly and ends with the code -1.
constexpr CodeText result_texts[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Strong authentication not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_REFERRAL, "Referral returned"},
    {LDAP_ADMIN_LIMIT_EXCEEDED, "Administration limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Critical extension not supported"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality is required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL Bind in progress"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAS"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Connection error"},
    {LDAP_NOT_SUPPORTED, "Not Supported"},
    {LDAP_CONTROL_NOT_FOUND, "Control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More result to return"},
    {LDAP_URL_ERR_NOTLDAP, "URL doesn't begin with ldap://"},
    {LDAP_URL_ERR_NODN, "URL has no DN (required)"},
    {LDAP_URL_ERR_BADSCOPE, "URL scope string is invalid"},
    {LDAP_URL_ERR_MEM, "can't allocate memory space"},
    {LDAP_CLIENT_LOOP, "Client loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral limit exceeded"},
    {LDAP_SSL_ALREADY_INITIALIZED,
     "ldap_ssl_client_init successfully called previously in this process."},
    {LDAP_SSL_INITIALIZE_FAILED, "SSL initialization call failed"},
    {LDAP_SSL_CLIENT_INIT_NOT_CALLED,
     "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {LDAP_SSL_PARAM_ERROR, "An invalid ssl parameter was previously specified."},
    {LDAP_SSL_HANDSHAKE_FAILED, "Failed to connect to ssl server."},
    {LDAP_SSL_GET_CIPHER_FAILED,
     "Failed to identify the maximum SSL encryption level for this host."},
    {LDAP_SSL_NOT_AVAILABLE, "The SSL library cannot be loaded."},
    {LDAP_SSL_KEYRING_NOT_FOUND, "SSL Keyring file not found"},
    {LDAP_SSL_PASSWORD_NOT_SPECIFIED, "SSL password not specified"},
    {LDAP_NO_EXPLICIT_OWNER, "No explicit owner found"},
    {LDAP_LOCK_ERROR, "Could not obtain lock"},
    {LDAP_DNS_NO_SERVERS, "LDAP servers found"},
    {LDAP_DNS_TRUNCATED, "Truncated DNS results"},
    {LDAP_DNS_INVALID_DATA, "Invalid DNS data"},
    {LDAP_DNS_RESOLVE_ERROR, "Can't resolve system domain or nameserver"},
    {LDAP_DNS_CONF_FILE_ERROR, "DNS Configuration file error"},
    {LDAP_XLATE_E2BIG, "Output buffer overflow"},
    {LDAP_XLATE_EINVAL, "Input buffer truncated"},
    {LDAP_XLATE_EILSEQ, "Unusable input character"},
    {LDAP_XLATE_NO_ENTRY, "No codeset point to map to"},
    {LDAP_REGISTRY_NOT_FOUND, "NT Registry file not found"},
    {LDAP_REGISTRY_OPEN_ERROR, "Cannot open NT Registry"},
    {LDAP_REGISTRY_ENTRY_NOT_FOUND, "Cannot find NT Registry entry"},
    {LDAP_PLUGIN_CONF_NOT_OPENED, "Plugin configuration file not opened"},
    {LDAP_PLUGIN_NOT_LOADED, "Plugin library not loaded"},
    {LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, "Plugin function not resolved"},
    {LDAP_PLUGIN_NOT_INITIALIZED, "Plugin library not initialized"},
    {LDAP_PLUGIN_COULD_NOT_BIND, "Plugin function could not bind"},
    {LDAP_GSS_INIT_SEC_CONTEXT_FAILED, "gss_init_sec_context failed"},
    {-1, nullptr},
};

// Codes produced by ldap_parse_pwdpolicy_control. The two warnings hold a
// "%ld" for the caller to fill with the seconds or logins left.
constexpr CodeText pwdpolicy_texts[] = {
    {LDAP_PWDPOLICY_SUCCESS, "Success"},
    {LDAP_PWDPOLICY_WARN_TIME_BEFORE_EXPIRE, "Warning, time before expiration is %ld"},
    {LDAP_PWDPOLICY_WARN_GRACE_LOGINS, "Warning, %ld grace logins remain"},
    {LDAP_PWDPOLICY_PASSWORD_EXPIRED, "Error, Password has expired"},
    {LDAP_PWDPOLICY_ACCOUNT_LOCKED, "Error, Account is locked"},
    {LDAP_PWDPOLICY_CHANGE_AFTER_RESET, "Error, Password must be changed after reset"},
    {LDAP_PWDPOLICY_MODIFY_NOT_ALLOWED, "Error, Password may not be modified"},
    {LDAP_PWDPOLICY_MUST_SUPPLY_OLD_PASSWORD, "Error, Must supply old password"},
    {LDAP_PWDPOLICY_INVALID_SYNTAX, "Error, Invalid password syntax"},
    {LDAP_PWDPOLICY_TOO_SHORT, "Error, Password too short"},
    {LDAP_PWDPOLICY_TOO_YOUNG, "Error, Password too young"},
    {LDAP_PWDPOLICY_IN_HISTORY, "Error, Password in History"},
    {-1, nullptr},
};

// The text of code in table, or nullptr for a code the table does not hold.
const char *find_text(const CodeText *table, int code)
{
    // The pointer carries no length, so the closing row is the only thing that stops the loop. A
    // new row must go before it, and a table without it would be read past its end. Asking for -1
    // itself stops at that row too and finds nothing, because the loop condition is tested before
    // the comparison.
    for (; table->code != -1; ++table) {
        // The first matching row wins. The order of the rows therefore affects the result only if
        // two of them have the same code, in which case the later one is never reached; otherwise
        // rows may be added in any position before the closing one.
        if (table->code == code)
            return table->text;
    }
    // Null means "not in this table" and is left for the caller to handle: the two C functions
    // below replace it with a fixed text, while result_code_text passes it on.
    return nullptr;
}

// Keeps null from reaching callers of the C interface, who can then hand the result straight to a
// "%s". The fallback is a literal like the table texts, so the same lifetime holds for both.
const char *text_or_unknown(const char *text)
{
    return text != nullptr ? text : "Unknown error";
}

} // namespace

namespace quv {

// The text of a result code, or nullptr for a code the table does not
// hold; ldap_perror tells those apart from LDAP_OTHER ("Unknown error").
const char *result_code_text(int code)
{
    // The null is deliberately not replaced here, so a caller has to test the result before
    // printing it.
    return find_text(result_texts, code);
}

} // namespace quv

extern "C" {

// Accepts any integer and never returns null. The result is a shared constant string, so the
// caller must neither change nor free it, and it stays valid across later calls from any thread.
// No session is involved: the text depends on the code alone, not on the last error of a
// connection.
const char *ldap_err2string(int code)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_err2string\n");
    // An unlisted code and LDAP_OTHER give the same words, so the text alone cannot tell them
    // apart. The -1 that an extended operation returns when its request could not be sent also
    // comes out as "Unknown error", because -1 only marks the end of the table.
    return text_or_unknown(find_text(result_texts, code));
}

// Works like ldap_err2string but searches only the password-policy table, so a result code of an
// operation must not be passed here. The two warning texts are returned with their "%ld" unfilled:
// used as a printf format with the long value 3, the grace-login text becomes "Warning, 3 grace
// logins remain".
const char *ldap_pwdpolicy_err2string(int code)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_pwdpolicy_err2string\n");
    // The other texts of this table hold no conversion, so they can be printed as they are. A code
    // missing from the table gives "Unknown error", which holds no conversion either.
    return text_or_unknown(find_text(pwdpolicy_texts, code));
}

} // extern "C"
