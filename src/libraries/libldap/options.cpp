// Session options: ldap_set_option and ldap_get_option with their option
// table, and the process-wide default handle that a null session selects.
//
// Argument form: option 17 always takes a pointer to an int. On a version-3
// session the numeric options also take a pointer to an int; every other
// option, and every option of a version-2 session, takes its value directly
// in the pointer argument (on/off options: null is off, non-null on).
#include "internal.h"
#include "ssl_internal.h"

#include "libdebug/trace.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// The process-wide largest message size (LDAP_OPT_MAX_MESSAGE_SIZE on the
// null handle); 0 means LDAP_MAX_MESSAGE_SIZE_DEFAULT.
std::atomic<ber_len_t> process_max_message_size{0};

// The default handle once it has been built (by the first option call on a
// null session); until then no session has anything to take from it.
std::atomic<LDAP *> built_default_handle{nullptr};

// The handle a null session selects: all zero but chasing on, version 3,
// minimal BER lengths and a hop limit of 10. Sessions copy nothing from it
// but its time limits. It and its lock live in static storage, never freed
// and never destroyed: the handle stays usable during exit, and a library
// loaded and unloaded again by a program (as a driver by path) leaves no
// allocation behind.
LDAP *default_handle()
{
    static LDAP *handle = nullptr;
    static std::once_flag once;
    alignas(LDAP) static unsigned char handle_storage[sizeof(LDAP)];
    alignas(LDAPLockBlock) static unsigned char lock_storage[sizeof(LDAPLockBlock)];
    std::call_once(once, [] {
        auto *ld = static_cast<LDAP *>(std::memset(handle_storage, 0, sizeof(handle_storage)));
        ld->ld_lock = new (lock_storage) LDAPLockBlock();
        ld->ld_options = LDAP_BITOPT_REFERRALS;
        ld->ld_version = LDAP_VERSION3;
        ld->ld_ber_options = 1;
        ld->ld_refhoplimit = 10;
        std::memcpy(ld->ld_eyecatcher, LDAP_EYECATCHER, sizeof(LDAP_EYECATCHER));
        handle = ld;
        built_default_handle.store(ld);
    });
    return handle;
}

bool takes_int_pointer(const LDAP *ld, int option)
{
    if (option == LDAP_OPT_PROTOCOL_VERSION)
        return true;
    if (ld->ld_version != LDAP_VERSION3)
        return false;
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_DEREF:
    case LDAP_OPT_RESTART:
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_DEBUG:
    case LDAP_OPT_SSL_TIMEOUT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_SASL_OPTION:
    case LDAP_OPT_SSL_CIPHER_USED:
    case LDAP_OPT_SSL_KEY_DATABASE:
    case LDAP_OPT_SSL_CERT_LABEL:
        return true;
    default:
        return false;
    }
}

bool has_secure_connection(const LDAP *ld)
{
    return ld->ld_sb != nullptr && ld->ld_sb->sb_ssl != nullptr;
}

int set_controls(LDAPControl ***field, const void *invalue)
{
    ldap_controls_free(*field);
    *field = nullptr;
    if (invalue == nullptr)
        return LDAP_SUCCESS;
    return ldap_copy_controls(field, static_cast<LDAPControl **>(const_cast<void *>(invalue)));
}

// A time limit option takes a struct timeval * on every protocol version:
// none or a negative tv_sec removes the limit.
int set_time_limit(LDAPTimeLimit *limit, const void *invalue)
{
    const auto *value = static_cast<const struct timeval *>(invalue);
    if (value == nullptr || value->tv_sec < 0) {
        *limit = LDAPTimeLimit{};
        return LDAP_SUCCESS;
    }
    if (value->tv_usec < 0 || value->tv_usec >= 1000000)
        return LDAP_PARAM_ERROR;
    limit->tl_set = true;
    limit->tl_value = *value;
    return LDAP_SUCCESS;
}

// The caller gets a copy of its own, or none when there is no limit.
int get_time_limit(const LDAPTimeLimit &limit, void *outvalue)
{
    auto *out = static_cast<struct timeval **>(outvalue);
    *out = nullptr;
    if (!limit.tl_set)
        return LDAP_SUCCESS;
    *out = static_cast<struct timeval *>(std::malloc(sizeof(struct timeval)));
    if (*out == nullptr)
        return LDAP_NO_MEMORY;
    **out = limit.tl_value;
    return LDAP_SUCCESS;
}

// The longest BER length the stream readers take at all.
constexpr unsigned long kLargestMessageSize = 0x7FFFFFFE;

// LDAP_OPT_MAX_MESSAGE_SIZE: always a pointer to an unsigned long. On the
// default handle it sets the process-wide value.
int set_max_message_size(LDAP *ld, const void *invalue)
{
    if (invalue == nullptr)
        return LDAP_PARAM_ERROR;
    unsigned long value = *static_cast<const unsigned long *>(invalue);
    if (value > kLargestMessageSize)
        return LDAP_PARAM_ERROR;
    if (ld == default_handle())
        process_max_message_size.store(static_cast<ber_len_t>(value), std::memory_order_relaxed);
    else
        ld->ld_max_message_size = static_cast<ber_len_t>(value);
    return LDAP_SUCCESS;
}

int set_option_locked(LDAP *ld, int option, const void *invalue)
{
    if (ld->ld_version == LDAP_VERSION3 &&
        (option == LDAP_OPT_API_INFO || option == LDAP_OPT_API_FEATURE_INFO))
        return LDAP_PARAM_ERROR;

    if (option == LDAP_OPT_MAX_MESSAGE_SIZE)
        return set_max_message_size(ld, invalue);

    int value = 0;
    if (takes_int_pointer(ld, option)) {
        if (invalue == nullptr)
            return LDAP_PARAM_ERROR;
        value = *static_cast<const int *>(invalue);
    } else {
        value = static_cast<int>(reinterpret_cast<intptr_t>(invalue));
    }
    bool on = invalue != nullptr;

    switch (option) {
    case LDAP_OPT_SIZELIMIT:
        if (value < 0)
            return LDAP_PARAM_ERROR;
        ld->ld_sizelimit = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_TIMELIMIT:
        if (value < 0)
            return LDAP_PARAM_ERROR;
        ld->ld_timelimit = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_REFERRALS:
        if (on)
            ld->ld_options |= LDAP_BITOPT_REFERRALS;
        else
            ld->ld_options &= ~LDAP_BITOPT_REFERRALS;
        return LDAP_SUCCESS;
    case LDAP_OPT_DEREF:
        if (value < LDAP_DEREF_NEVER || value > LDAP_DEREF_ALWAYS)
            return LDAP_PARAM_ERROR;
        ld->ld_deref = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_RESTART:
        if (value != 0 && value != 1)
            return LDAP_PARAM_ERROR;
        if (value)
            ld->ld_options |= LDAP_BITOPT_RESTART;
        else
            ld->ld_options &= ~LDAP_BITOPT_RESTART;
        return LDAP_SUCCESS;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
        if (value < 0)
            return LDAP_PARAM_ERROR;
        ld->ld_refhoplimit = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_DEBUG:
        if (value < 0 || value > LDAP_OPT_DEBUG_MAX)
            return LDAP_PARAM_ERROR;
        ldap_set_debug_level(value);
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL_CIPHER:
        return ldap_ssl_set_cipher(ld, static_cast<const char *>(invalue));
    case LDAP_OPT_SSL_TIMEOUT:
        if (value < 0 || value > LDAP_OPT_SSL_TIMEOUT_MAX)
            return LDAP_PARAM_ERROR;
        ld->ld_ssl_timeout = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_REBIND_FN:
        ld->ld_rebindproc = reinterpret_cast<LDAP_REBINDPROC_CALLBACK *>(const_cast<void *>(invalue));
        return LDAP_SUCCESS;
    case LDAP_OPT_PROTOCOL_VERSION:
        if (value != LDAP_VERSION2 && value != LDAP_VERSION3)
            return LDAP_PARAM_ERROR;
        ld->ld_version = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_SERVER_CONTROLS:
        return set_controls(&ld->ld_sctrls, invalue);
    case LDAP_OPT_CLIENT_CONTROLS:
        if (ldap_any_critical(static_cast<LDAPControl **>(const_cast<void *>(invalue))))
            return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        return set_controls(&ld->ld_cctrls, invalue);
    case LDAP_OPT_STORED_FLAG:
        ld->ld_option_52 = on ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_SASL_OPTION:
        if (value != 2 && value != 3)
            return LDAP_PARAM_ERROR;
        ld->ld_sasl_option = value;
        return LDAP_SUCCESS;
    case LDAP_OPT_UTF8_IO:
        ld->ld_utf8 = on ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_NETWORK_TIMEOUT:
        return set_time_limit(&ld->ld_network_timeout, invalue);
    case LDAP_OPT_TIMEOUT:
        return set_time_limit(&ld->ld_operation_timeout, invalue);
    default:
        return LDAP_PARAM_ERROR;
    }
}

int copy_string_out(const char *value, void *outvalue)
{
    auto *out = static_cast<char **>(outvalue);
    *out = nullptr;
    if (value == nullptr)
        return LDAP_SUCCESS;
    *out = strdup(value);
    return *out != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

int get_option_locked(LDAP *ld, int option, void *outvalue)
{
    int *out = static_cast<int *>(outvalue);
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
        *out = ld->ld_sizelimit;
        return LDAP_SUCCESS;
    case LDAP_OPT_TIMELIMIT:
        *out = ld->ld_timelimit;
        return LDAP_SUCCESS;
    case LDAP_OPT_REFERRALS:
        *out = (ld->ld_options & LDAP_BITOPT_REFERRALS) ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_DEREF:
        *out = ld->ld_deref;
        return LDAP_SUCCESS;
    case LDAP_OPT_RESTART:
        *out = (ld->ld_options & LDAP_BITOPT_RESTART) ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
        *out = ld->ld_refhoplimit;
        return LDAP_SUCCESS;
    case LDAP_OPT_DEBUG:
        *out = ldap_get_debug_level();
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL_CIPHER:
        if (ld->ssl_cipher == nullptr)
            return LDAP_PARAM_ERROR;
        return copy_string_out(ld->ssl_cipher, outvalue);
    case LDAP_OPT_SSL_TIMEOUT:
        *out = ld->ld_ssl_timeout;
        return LDAP_SUCCESS;
    case LDAP_OPT_REBIND_FN:
        *static_cast<LDAP_REBINDPROC_CALLBACK **>(outvalue) = ld->ld_rebindproc;
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL:
        if (has_secure_connection(ld))
            *out = ld->sslInUse ? 1 : 0;
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL_NOT_IN_USE:
        if (has_secure_connection(ld))
            *out = ld->sslInUse ? 0 : 1;
        return LDAP_SUCCESS;
    case LDAP_OPT_SSL_SECURE_CONNECTION:
        if (has_secure_connection(ld))
            *out = 1;
        return LDAP_SUCCESS;
    case LDAP_OPT_PROTOCOL_VERSION:
        *out = ld->ld_version;
        return LDAP_SUCCESS;
    case LDAP_OPT_SERVER_CONTROLS:
    case LDAP_OPT_CLIENT_CONTROLS: {
        auto **result = static_cast<LDAPControl ***>(outvalue);
        *result = nullptr;
        LDAPControl **source = option == LDAP_OPT_SERVER_CONTROLS ? ld->ld_sctrls : ld->ld_cctrls;
        if (source == nullptr)
            return LDAP_SUCCESS;
        return ldap_copy_controls(result, source);
    }
    case LDAP_OPT_API_INFO: {
        LDAPAPIInfo *info = *static_cast<LDAPAPIInfo **>(outvalue);
        if (info == nullptr)
            return LDAP_PARAM_ERROR;
        if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
            info->ldapai_info_version = LDAP_API_INFO_VERSION;
            return LDAP_PARAM_ERROR;
        }
        info->ldapai_api_version = LDAP_API_VERSION;
        info->ldapai_protocol_version = LDAP_VERSION3;
        info->ldapai_extensions = nullptr;
        info->ldapai_vendor_name = const_cast<char *>(LDAP_VENDOR_NAME);
        info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_API_FEATURE_INFO: {
        LDAPAPIFeatureInfo *info = *static_cast<LDAPAPIFeatureInfo **>(outvalue);
        if (info == nullptr)
            return LDAP_PARAM_ERROR;
        if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
            info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
            return LDAP_PARAM_ERROR;
        }
        info->ldapaif_name = nullptr;
        info->ldapaif_version = 0;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_HOST_NAME:
        return copy_string_out(ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost, outvalue);
    case LDAP_OPT_ERROR_NUMBER:
        *out = ld->ld_errno;
        return LDAP_SUCCESS;
    case LDAP_OPT_ERROR_STRING:
        return copy_string_out(ld->ld_error, outvalue);
    case LDAP_OPT_MATCHED_DN:
        return copy_string_out(ld->ld_matched, outvalue);
    case LDAP_OPT_EXT_ERROR:
        *out = ld->extError;
        return LDAP_SUCCESS;
    case LDAP_OPT_STORED_FLAG:
        *out = ld->ld_option_52;
        return LDAP_SUCCESS;
    case LDAP_OPT_SASL_OPTION:
        *out = ld->ld_sasl_option;
        return LDAP_SUCCESS;
    case LDAP_OPT_SASL_PLUGIN_RESULT:
        *out = ld->ld_sasl_plugin_result;
        return LDAP_SUCCESS;
    case LDAP_OPT_UTF8_IO:
        *out = ld->ld_utf8;
        return LDAP_SUCCESS;
    case LDAP_OPT_MAX_MESSAGE_SIZE:
        *static_cast<unsigned long *>(outvalue) = static_cast<unsigned long>(ldap_max_message_size(ld));
        return LDAP_SUCCESS;
    // The certificate and environment texts come from the SSL layer; a
    // session without a secure connection or environment has none (89).
    case LDAP_OPT_SSL_CERT_ALTNAME_B:
    case LDAP_OPT_SSL_CERT_ALTNAME_A:
    case LDAP_OPT_SSL_CIPHER_USED:
    case LDAP_OPT_SSL_KEY_DATABASE:
    case LDAP_OPT_SSL_CERT_LABEL:
        return ldap_ssl_get_text_option(ld, option, static_cast<char **>(outvalue));
    case LDAP_OPT_NETWORK_TIMEOUT:
        return get_time_limit(ld->ld_network_timeout, outvalue);
    case LDAP_OPT_TIMEOUT:
        return get_time_limit(ld->ld_operation_timeout, outvalue);
    default:
        return LDAP_PARAM_ERROR;
    }
}

} // namespace

ber_len_t ldap_max_message_size(const LDAP *ld)
{
    if (ld != nullptr && ld->ld_max_message_size != 0)
        return ld->ld_max_message_size;
    ber_len_t process = process_max_message_size.load(std::memory_order_relaxed);
    return process != 0 ? process : static_cast<ber_len_t>(LDAP_MAX_MESSAGE_SIZE_DEFAULT);
}

int ldap_set_option(LDAP *ld, int option, const void *invalue)
{
    if (ld == nullptr) {
        ld = default_handle();
        if (ld == nullptr)
            return LDAP_NO_MEMORY;
    }
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int rc = set_option_locked(ld, option, invalue);
    ld->ld_errno = rc;
    return rc;
}

int ldap_get_option(LDAP *ld, int option, void *outvalue)
{
    if (outvalue == nullptr)
        return LDAP_PARAM_ERROR;
    if (ld == nullptr) {
        ld = default_handle();
        if (ld == nullptr)
            return LDAP_NO_MEMORY;
    }
    // Reading the error number must not clear it first, nor overwrite it
    // with the read's own success.
    bool reads_error_number = option == LDAP_OPT_ERROR_NUMBER;
    SessionGuard guard(ld, !reads_error_number);
    if (!guard.locked())
        return guard.rc();
    int rc = get_option_locked(ld, option, outvalue);
    if (!reads_error_number || rc != LDAP_SUCCESS)
        ld->ld_errno = rc;
    return rc;
}

void ldap_inherit_default_options(LDAP *ld)
{
    // Before any option call on a null session there is nothing to take,
    // and the default handle is not built for it.
    LDAP *defaults = built_default_handle.load();
    if (defaults == nullptr || ldap_lock_session(defaults, false) != 0)
        return;
    ld->ld_network_timeout = defaults->ld_network_timeout;
    ld->ld_operation_timeout = defaults->ld_operation_timeout;
    ldap_unlock_session(defaults);
}

void ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK *proc)
{
    SessionGuard guard(ld);
    if (guard.locked())
        ld->ld_rebindproc = proc;
}
