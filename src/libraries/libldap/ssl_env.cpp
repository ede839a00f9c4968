// The TLS environment of the process: loading the toolkit and resolving its
// entry points, the reference-counted toolkit environments that sessions
// hold, the two initialisation calls offered to applications, the FIPS
// switch, the readers of toolkit attributes and the names of toolkit codes.
//
// Locking. Everything that changes process-wide SSL state runs under the SSL
// lock of dl.h: both initialisation calls for their whole run, and every
// change of a reference count. The session lock, when held, is always taken
// before the SSL lock. The entry point table is written only under the lock
// and before tav_loaded is set; readers test tav_loaded (acquire) first, so
// the table is complete and never changes again once they see it.
//
// Secrets. The key database password is handed to the toolkit as a copy
// that is wiped before it is freed; neither it nor anything read from a
// stash file is ever traced.
// The stream layer's header comes before the toolkit's, whose macros would
// otherwise replace the names of the stream layer's own constants.
#include "liblber/io.h"

#include "dl.h"
#include "ssl_internal.h"

#include "libdebug/install.h"
#include "libdebug/trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <strings.h>

namespace {

// The name of this source file as trace records give it.
constexpr const char *source_file_name = "ssl_env.cpp";

constexpr const char *tav_library_name = TAV_SSL_LIBRARY_NAME;
constexpr const char *default_key_database = "ldapkey.kdb";
constexpr const char *default_stash_file = "ldapkey.sth";

constexpr int default_ssl_timeout = 43200;
constexpr int largest_ssl_timeout = 86400;

LDAPDlHandle *tav_library_handle = nullptr;
TavFunctions tav{};
std::atomic<bool> tav_loaded{false};

TavEnvRef *tav_env_current = nullptr;
uint32_t ssl_init_count = 0;
// Written without the SSL lock by ldap_ssl_set_fips_mode_np, read under it.
std::atomic<int> ssl_fips_mode{0};
int ssl_use_pkcs11 = 0;
// Values of QUV_LDAP_USE_KEYS_ON_PKCS11 and QUV_LDAP_PKCS11_TOKEN_LABEL, kept
// for the life of the process once the first was found set.
char *cached_use_pkcs11 = nullptr;
char *cached_token_label = nullptr;

struct ToolkitCodeName {
    int code;
    const char *name;
};

constexpr ToolkitCodeName toolkit_code_names[] = {
    {1, "TAV_INVALID_HANDLE: RC=1"},
    {2, "TAV_API_NOT_AVAILABLE: RC=2"},
    {3, "TAV_INTERNAL_ERROR: RC=3"},
    {4, "TAV_INSUFFICIENT_STORAGE: RC=4"},
    {5, "TAV_INVALID_STATE: RC=5"},
    {6, "TAV_KEY_LABEL_NOT_FOUND: RC=6"},
    {7, "TAV_CERTIFICATE_NOT_AVAILABLE: RC=7"},
    {8, "TAV_ERROR_CERT_VALIDATION: RC=8"},
    {9, "TAV_ERROR_CRYPTO: RC=9"},
    {10, "TAV_ERROR_ASN: RC=10"},
    {11, "TAV_ERROR_LDAP: RC=11"},
    {12, "TAV_ERROR_UNKNOWN_ERROR: RC=12"},
    {101, "TAV_OPEN_CIPHER_ERROR: RC=101"},
    {102, "TAV_KEYFILE_IO_ERROR: RC=102"},
    {103, "TAV_KEYFILE_INVALID_FORMAT: RC=103"},
    {104, "TAV_KEYFILE_DUPLICATE_KEY: RC=104"},
    {105, "TAV_KEYFILE_DUPLICATE_LABEL: RC=105"},
    {106, "TAV_BAD_FORMAT_OR_INVALID_PASSWORD: RC=106"},
    {107, "TAV_KEYFILE_CERT_EXPIRED: RC=107"},
    {108, "TAV_ERROR_LOAD_TAVLIB: RC=108"},
    {201, "TAV_NO_KEYFILE_PASSWORD: RC=201"},
    {202, "TAV_KEYRING_OPEN_ERROR: RC=202"},
    {203, "TAV_RSA_TEMP_KEY_PAIR: RC=203"},
    {301, "TAV_CLOSE_FAILED: RC=301"},
    {401, "TAV_ERROR_BAD_DATE: RC=401"},
    {402, "TAV_ERROR_NO_CIPHERS: RC=402"},
    {403, "TAV_ERROR_NO_CERTIFICATE: RC=403"},
    {404, "TAV_ERROR_BAD_CERTIFICATE: RC=404"},
    {405, "TAV_ERROR_UNSUPPORTED_CERTIFICATE_TYPE: RC=405"},
    {406, "TAV_ERROR_IO: RC=406"},
    {407, "TAV_ERROR_BAD_KEYFILE_LABEL: RC=407"},
    {408, "TAV_ERROR_BAD_KEYFILE_PASSWORD: RC=408"},
    {409, "TAV_ERROR_BAD_KEY_LEN_FOR_EXPORT: RC=409"},
    {410, "TAV_ERROR_BAD_MESSAGE: RC=410"},
    {411, "TAV_ERROR_BAD_MAC: RC=411"},
    {412, "TAV_ERROR_UNSUPPORTED: RC=412"},
    {413, "TAV_ERROR_BAD_CERT_SIG: RC=413"},
    {414, "TAV_ERROR_BAD_CERT: RC=414"},
    {415, "TAV_ERROR_BAD_PEER: RC=415"},
    {416, "TAV_ERROR_PERMISSION_DENIED: RC=416"},
    {417, "TAV_ERROR_SELF_SIGNED: RC=417"},
    {418, "TAV_ERROR_NO_READ_FUNCTION: RC=418"},
    {419, "TAV_ERROR_NO_WRITE_FUNCTION: RC=419"},
    {420, "TAV_ERROR_SOCKET_CLOSED: RC=420"},
    {421, "TAV_ERROR_BAD_V2_CIPHER: RC=421"},
    {422, "TAV_ERROR_BAD_V3_CIPHER: RC=422"},
    {423, "TAV_ERROR_BAD_SEC_TYPE: RC=423"},
    {424, "TAV_ERROR_BAD_SEC_TYPE_COMBINATION: RC=424"},
    {425, "TAV_ERROR_HANDLE_CREATION_FAILED: RC=425"},
    {426, "TAV_ERROR_INITIALIZATION_FAILED: RC=426"},
    {427, "TAV_ERROR_LDAP_NOT_AVAILABLE: RC=427"},
    {428, "TAV_ERROR_NO_PRIVATE_KEY: RC=428"},
    {501, "TAV_INVALID_BUFFER_SIZE: RC=501"},
    {502, "TAV_WOULD_BLOCK: RC=502"},
    {601, "TAV_ERROR_NOT_SSLV3: RC=601"},
    {602, "TAV_MISC_INVALID_ID: RC=602"},
    {701, "TAV_ATTRIBUTE_INVALID_ID: RC=701"},
    {702, "TAV_ATTRIBUTE_INVALID_LENGTH: RC=702"},
    {703, "TAV_ATTRIBUTE_INVALID_ENUMERATION: RC=703"},
    {704, "TAV_ATTRIBUTE_INVALID_SID_CACHE: RC=704"},
    {705, "TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705"},
};

// The stream I/O layer calls the toolkit through these, with exactly the
// pointer types it declares; each calls the entry point through its own
// type.
//
// A read delivers what the connection has ready, up to length bytes, as a
// plain socket read does. The toolkit hands over every record it has taken
// in at once, so a read that comes back short leaves nothing in the toolkit
// that a wait on the socket would not show (ber_socket_read notes that in
// the Sockbuf). The sockets of secure connections are non-blocking
// (open_ssl_connection makes sure of it), so a read that finds nothing
// returns at once.
int secure_read(void *connection, char *buffer, int length, int *count)
{
    int got = 0;
    int rc = tav.secure_soc_read(connection, buffer, length, &got);
    *count = rc == 0 && got > 0 ? got : 0;
    return rc;
}

int secure_write(void *connection, char *buffer, int length, int *count)
{
    return tav.secure_soc_write(connection, buffer, length, count);
}

void store_reason(int *reason, int code)
{
    if (reason != nullptr)
        *reason = code;
}

// Puts "/usr/lib" in front of LD_LIBRARY_PATH unless it is already one of
// its elements.
int ldap_set_libpath()
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_set_libpath: %s\n", "LD_LIBRARY_PATH");
    return ldap_change_env_var(0, "LD_LIBRARY_PATH", ':', "/usr/lib");
}

// Gives up a library that lacks the entry point symbol. Always 118.
int clearLoadSkit(LDAPDlHandle **handle_holder, const char *symbol)
{
    ldap_dlclose(*handle_holder);
    *handle_holder = nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "clearLoadSkit: Failed to find symbol %s\n", symbol);
    return LDAP_SSL_NOT_AVAILABLE;
}

// Loads the toolkit and resolves its 17 entry points (caller holds the SSL
// lock): 0, or 118. The table is published only when every name was found;
// a library that lacks one is closed again, so nothing of it stays in use.
int loadSkitShared()
{
    if (tav_library_name == nullptr || tav_library_name[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_GENERAL, "loadSkitShared: Missing TAVit library name\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    if (tav_library_handle != nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "loadSkitShared: TAVit library has already loaded\n");
        return LDAP_SUCCESS;
    }
    if (ldap_set_libpath() != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - loadSkitShared: setting up the lib path\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "loadSkitShared: Loading TAVit library: %s\n", tav_library_name);
    tav_library_handle = ldap_dlopen(tav_library_name, 0);
    if (tav_library_handle == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - loadSkitShared: Failed to load %s\n", tav_library_name);
        return LDAP_SSL_NOT_AVAILABLE;
    }

    TavFunctions found{};
    const char *missing = nullptr;
    auto resolve = [&missing](const char *name, auto &slot) {
        if (missing != nullptr)
            return;
        void *address = ldap_dlsym(tav_library_handle, name);
        if (address == nullptr) {
            missing = name;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    resolve("tav_environment_open", found.environment_open);
    resolve("tav_environment_close", found.environment_close);
    resolve("tav_environment_init", found.environment_init);
    resolve("tav_secure_soc_open", found.secure_soc_open);
    resolve("tav_secure_soc_init", found.secure_soc_init);
    resolve("tav_secure_soc_close", found.secure_soc_close);
    resolve("tav_secure_soc_read", found.secure_soc_read);
    resolve("tav_secure_soc_write", found.secure_soc_write);
    resolve("tav_attribute_set_buffer", found.attribute_set_buffer);
    resolve("tav_attribute_get_buffer", found.attribute_get_buffer);
    resolve("tav_attribute_set_callback", found.attribute_set_callback);
    resolve("tav_attribute_get_cert_info", found.attribute_get_cert_info);
    resolve("tav_attribute_set_numeric_value", found.attribute_set_numeric_value);
    resolve("tav_attribute_get_numeric_value", found.attribute_get_numeric_value);
    resolve("tav_attribute_set_enum", found.attribute_set_enum);
    resolve("tav_attribute_get_enum", found.attribute_get_enum);
    resolve("tav_get_cert_by_label", found.get_cert_by_label);
    if (missing != nullptr)
        return clearLoadSkit(&tav_library_handle, missing);

    tav = found;
    tav_loaded.store(true, std::memory_order_release);
    quv::tav_error_name_fn.store(&ldap_tav_error_name, std::memory_order_release);
    quv::tav_secure_soc_read_fn.store(&secure_read, std::memory_order_release);
    quv::tav_secure_soc_write_fn.store(&secure_write, std::memory_order_release);
    LDAP_TRACE(LDAP_TRC_GENERAL, "loadSkitShared: Successfully resolved the required TAVit function addresses\n");
    return LDAP_SUCCESS;
}

// Closes the toolkit environment of ref and frees ref.
void freeTavEnvRef(TavEnvRef *ref)
{
    if (ref == nullptr)
        return;
    LDAP_TRACE(LDAP_TRC_GENERAL, "freeTavEnvRef: tav_environment_close(%p) and free %p\n", ref->env_handle,
               static_cast<void *>(ref));
    int rc = tav.environment_close(&ref->env_handle);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - freeTavEnvRef: tav_environment_close() rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
    std::free(ref);
}

// Makes a new, empty reference current (caller holds the SSL lock): 0 or
// 90. A current reference that no session ever took is freed first; one
// that sessions hold stays with them.
int createTavEnvRef()
{
    if (tav_env_current != nullptr && tav_env_current->refcount == 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "createTavEnvRef: Delete unused TAVit environment reference.\n");
        freeTavEnvRef(tav_env_current);
        tav_env_current = nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "createTavEnvRef: Create new TAVit environment reference...\n");
    auto *ref = static_cast<TavEnvRef *>(std::calloc(1, sizeof(TavEnvRef)));
    if (ref == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - createTavEnvRef: File %s:%d - Allocation failed for TAVit environment reference\n",
                   source_file_name, __LINE__);
        return LDAP_NO_MEMORY;
    }
    tav_env_current = ref;
    return LDAP_SUCCESS;
}

// Frees the current reference after a failed step (caller holds the SSL
// lock), tracing message first: in the error class when it begins "Error".
void drop_current_environment(const char *message)
{
    LDAP_TRACE(std::strncmp(message, "Error", 5) == 0 ? LDAP_TRC_ERROR : LDAP_TRC_GENERAL, "%s", message);
    freeTavEnvRef(tav_env_current);
    tav_env_current = nullptr;
}

// Reads the PKCS#11 settings of the environment until the first variable is
// found set; from then on both stay as they were read.
void read_pkcs11_settings()
{
    if (cached_use_pkcs11 != nullptr)
        return;
    cached_use_pkcs11 = ldap_getenv("QUV_LDAP_USE_KEYS_ON_PKCS11");
    if (cached_use_pkcs11 == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: QUV_LDAP_USE_KEYS_ON_PKCS11 not set in the environment\n");
        return;
    }
    ssl_use_pkcs11 = 1;
    LDAP_TRACE(LDAP_TRC_GENERAL,
               "prepare_tav_init_data: QUV_LDAP_USE_KEYS_ON_PKCS11=%s Using keys from PKCS11 device\n",
               cached_use_pkcs11);
    cached_token_label = ldap_getenv("QUV_LDAP_PKCS11_TOKEN_LABEL");
    if (cached_token_label != nullptr)
        LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: QUV_LDAP_PKCS11_TOKEN_LABEL=%s\n", cached_token_label);
    else
        LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: QUV_LDAP_PKCS11_TOKEN_LABEL not set in the environment\n");
}

// Sets the default key database name: 0, 90 or 119.
int set_default_key_database(tav_handle env, int *reason)
{
    char *path = nullptr;
    if (ldap_build_etc_path(default_key_database, '/', &path) != 0)
        return LDAP_SSL_KEYRING_NOT_FOUND;
    LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set key database filename to default=[%s]\n", path);
    int rc = ssl_set_buffer_copy(env, TAV_KEY_DATABASE_FILE, path);
    std::free(path);
    if (rc == ssl_copy_failed)
        return LDAP_NO_MEMORY;
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_get_buffer(...kdb...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        store_reason(reason, rc);
        return LDAP_SSL_KEYRING_NOT_FOUND;
    }
    return LDAP_SUCCESS;
}

// Sets the stash file named after the key database set before: 0, 90 or
// 119. When the toolkit holds no key database name, the stash file of the
// default key database is used.
int set_stash_file(tav_handle env, int *reason)
{
    const char *name = nullptr;
    int length = 0;
    int rc = tav.attribute_get_buffer(env, TAV_KEY_DATABASE_FILE, &name, &length);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: tav_attribute_get_buffer(...kdb...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        store_reason(reason, rc);
        return LDAP_SSL_KEYRING_NOT_FOUND;
    }
    char *stash = nullptr;
    if (name == nullptr || name[0] == '\0') {
        if (ldap_build_etc_path(default_stash_file, '/', &stash) != 0)
            return LDAP_SSL_KEYRING_NOT_FOUND;
    } else {
        stash = ldap_stash_file_name(name);
        if (stash == nullptr)
            return LDAP_SSL_KEYRING_NOT_FOUND;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set stash file name=[%s]\n", stash);
    rc = ssl_set_buffer_copy(env, TAV_STASH_FILE, stash);
    std::free(stash);
    if (rc == ssl_copy_failed)
        return LDAP_NO_MEMORY;
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_set_buffer(...stashfile...) rc=%d %s\n",
                   rc, ldap_tav_error_name(rc));
        store_reason(reason, rc);
        return LDAP_SSL_KEYRING_NOT_FOUND;
    }
    return LDAP_SUCCESS;
}

// Configures the current environment before it is initialised (caller holds
// the SSL lock): time-out, protocol, FIPS, PKCS#11 token label, key
// database, password or stash file. 0 or a result code; a failing toolkit
// call leaves its code in reason.
int prepare_tav_init_data(const char *key_database, const char *key_password, int timeout, int *reason)
{
    tav_handle env = tav_env_current->env_handle;
    read_pkcs11_settings();

    if (timeout > largest_ssl_timeout)
        return LDAP_PARAM_ERROR;
    if (timeout == 0)
        timeout = default_ssl_timeout;
    int rc = tav.attribute_set_numeric_value(env, TAV_SESSION_TIMEOUT, timeout);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_set_enum(...timeout...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        store_reason(reason, rc);
        return LDAP_SSL_PARAM_ERROR;
    }

    rc = tav.attribute_set_enum(env, TAV_PROTOCOL_TLS, TAV_PROTOCOL_TLS_ON);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_set_enum() rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        store_reason(reason, rc);
        drop_current_environment("Error - prepare_tav_init_data: Delete bad TAVit environment reference.\n");
        return LDAP_SSL_INITIALIZE_FAILED;
    }

    bool fips = ssl_fips_mode.load(std::memory_order_relaxed) == 1;
    if (fips) {
        LDAP_TRACE(LDAP_TRC_GENERAL,
                   "prepare_tav_init_data: setting base crypto library for FIPS to TAV_BASE_CRYPTO_OMW\n");
        rc = tav.attribute_set_enum(env, TAV_BASE_CRYPTO_LIBRARY, TAV_BASE_CRYPTO_OMW);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "Error - ldap_ssl_environment_init: tav_attribute_set_enum(...TAV_BASE_CRYPTO_LIBRARY...) "
                       "rc=%d %s\n",
                       rc, ldap_tav_error_name(rc));
            store_reason(reason, rc);
            drop_current_environment("ldap_ssl_environment_init: Delete bad TAVit environment reference.\n");
            return LDAP_SSL_INITIALIZE_FAILED;
        }
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: setting %s\n",
               fips ? "TAV_FIPS_MODE_PROCESSING_ON" : "TAV_FIPS_MODE_PROCESSING_OFF");
    rc = tav.attribute_set_enum(env, TAV_FIPS_MODE_PROCESSING,
                                fips ? TAV_FIPS_MODE_PROCESSING_ON : TAV_FIPS_MODE_PROCESSING_OFF);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - ldap_ssl_environment_init: tav_attribute_set_enum(...TAV_FIPS_MODE_PROCESSING...) "
                   "rc=%d %s\n",
                   rc, ldap_tav_error_name(rc));
        store_reason(reason, rc);
        drop_current_environment("ldap_ssl_environment_init: Delete bad TAVit environment reference.\n");
        return LDAP_SSL_INITIALIZE_FAILED;
    }

    bool pkcs11 = ssl_use_pkcs11 != 0;
    if (pkcs11 && cached_token_label != nullptr && cached_token_label[0] != '\0' &&
        strcasecmp(cached_token_label, "none") != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set PKCS11 token label to [%s]\n", cached_token_label);
        rc = ssl_set_buffer_copy(env, TAV_PKCS11_TOKEN_LABEL, cached_token_label);
        if (rc == ssl_copy_failed)
            return LDAP_NO_MEMORY;
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_set_buffer(...label...) rc=%d %s\n",
                       rc, ldap_tav_error_name(rc));
            store_reason(reason, rc);
            return LDAP_SSL_PARAM_ERROR;
        }
    }

    if (key_database == nullptr) {
        if (pkcs11) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: PKCS11 device driver path cannot be NULL\n");
            store_reason(reason, -1);
            return LDAP_SSL_PARAM_ERROR;
        }
        rc = set_default_key_database(env, reason);
        if (rc != 0)
            return rc;
    } else {
        if (pkcs11) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set PKCS11 driver path to [%s]\n", key_database);
            rc = ssl_set_buffer_copy(env, TAV_PKCS11_DRIVER_PATH, key_database);
        } else {
            LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set key database filename to [%s]\n", key_database);
            rc = ssl_set_buffer_copy(env, TAV_KEY_DATABASE_FILE, key_database);
        }
        if (rc == ssl_copy_failed)
            return LDAP_NO_MEMORY;
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_set_buffer(...kdb...) rc=%d %s\n",
                       rc, ldap_tav_error_name(rc));
            store_reason(reason, rc);
            return LDAP_SSL_PARAM_ERROR;
        }
        if (pkcs11) {
            rc = set_default_key_database(env, reason);
            if (rc == 0)
                rc = set_stash_file(env, reason);
            if (rc != 0)
                return rc;
        }
    }

    if (key_password != nullptr && key_password[0] != '\0') {
        if (pkcs11)
            LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set PKCS11 token password\n");
        else
            LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: set key database password\n");
        rc = ssl_set_buffer_copy(env, pkcs11 ? TAV_PKCS11_TOKEN_PASSWORD : TAV_KEY_DATABASE_PASSWORD,
                                 key_password, true);
        if (rc == ssl_copy_failed)
            return LDAP_NO_MEMORY;
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_tav_init_data: tav_attribute_set_buffer(...kdb-pw...) rc=%d %s\n",
                       rc, ldap_tav_error_name(rc));
            store_reason(reason, rc);
            return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
        }
    } else if (pkcs11) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - prepare_tav_init_data: PKCS11 token password cannot be NULL or empty string\n");
        store_reason(reason, -1);
        return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
    } else {
        rc = set_stash_file(env, reason);
        if (rc != 0)
            return rc;
    }

    LDAP_TRACE(LDAP_TRC_GENERAL, "prepare_tav_init_data: rc=%d\n", 0);
    return LDAP_SUCCESS;
}

// The body of both initialisation calls; client selects the one-time call
// (and its trace texts), which refuses to run twice.
int initialise_ssl(bool client, const char *key_database, const char *key_password, int timeout, int *reason)
{
    ldap_debug_time_init();
    store_reason(reason, 0);
    LDAPProcessLock lock(ldap_ssl_lock);
    if (!lock.locked())
        return LDAP_LOCK_ERROR;

    if (client && ssl_init_count != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_ssl_client_init: Multiple calls have been made.  Attempt %d.\n",
                   static_cast<int>(ssl_init_count));
        return LDAP_SSL_ALREADY_INITIALIZED;
    }

    LDAP_TRACE(LDAP_TRC_GENERAL, client ? "ldap_ssl_client_init: Loading TAVit functions\n"
                                        : "ldap_ssl_environment_init: Loading TAVit functions... \n");
    if (loadSkitShared() != 0) {
        store_reason(reason, LDAP_SSL_NOT_AVAILABLE);
        return LDAP_SSL_NOT_AVAILABLE;
    }

    LDAP_TRACE(LDAP_TRC_GENERAL, client ? "ldap_ssl_client_init: Opening TAVit environment\n"
                                        : "ldap_ssl_environment_init: Opening TAVit environment... \n");
    if (createTavEnvRef() != 0)
        return LDAP_NO_MEMORY;
    int rc = tav.environment_open(&tav_env_current->env_handle);
    if (rc != 0) {
        if (client) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_ssl_client_init: tav_environment_open() rc=%d %s\n", rc,
                       ldap_tav_error_name(rc));
        } else {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_ssl_environment_init: tav_environment_open() rc=%d %s\n", rc,
                       ldap_tav_error_name(rc));
        }
        store_reason(reason, rc);
        drop_current_environment(client ? "Error - ldap_ssl_client_init: Delete bad TAVit environment reference.\n"
                                        : "ldap_ssl_environment_init: Delete bad TAVit environment reference.\n");
        return LDAP_SSL_INITIALIZE_FAILED;
    }

    rc = prepare_tav_init_data(key_database, key_password, timeout, reason);
    if (rc != 0)
        return rc;

    LDAP_TRACE(LDAP_TRC_GENERAL, client ? "ldap_ssl_client_init: Initialize TAVit environment...\n"
                                        : "ldap_ssl_environment_init: Initialize TAVit environment...\n");
    rc = tav.environment_init(tav_env_current->env_handle);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   client ? "Error - ldap_ssl_client_init: tav_environment_init() returns rc=%d %s\n"
                          : "Error - ldap_ssl_environment_init(): tav_environment_init() returns rc=%d %s\n",
                   rc, ldap_tav_error_name(rc));
        store_reason(reason, rc);
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    ssl_init_count++;
    return LDAP_SUCCESS;
}

// Reads the text of a buffer attribute; null on failure.
const char *read_buffer(tav_handle handle, int identifier, int *rc)
{
    const char *text = nullptr;
    int length = 0;
    *rc = tav_library_loaded() ? tav.attribute_get_buffer(handle, identifier, &text, &length) : TAV_API_NOT_AVAILABLE;
    return *rc == 0 ? text : nullptr;
}

} // namespace

// ---- Shared with the secure connections --------------------------------------------

bool tav_library_loaded()
{
    return tav_loaded.load(std::memory_order_acquire);
}

const TavFunctions &tav_functions()
{
    return tav;
}

int ssl_set_buffer_copy(tav_handle handle, int identifier, const char *text, bool secret)
{
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        return ssl_copy_failed;
    std::memcpy(copy, text, length + 1);
    int rc = tav.attribute_set_buffer(handle, identifier, copy, 0);
    if (secret)
        explicit_bzero(copy, length);
    std::free(copy);
    return rc;
}

const char *ldap_tav_error_name(int code)
{
    for (const ToolkitCodeName &entry : toolkit_code_names)
        if (entry.code == code)
            return entry.name;
    return "Unknown TAVit Error: ";
}

TavEnvRef *ssl_acquire_current_environment(int *lock_rc)
{
    LDAPProcessLock lock(ldap_ssl_lock);
    if (lock_rc != nullptr)
        *lock_rc = lock.rc();
    if (!lock.locked() || ssl_init_count == 0 || tav_env_current == nullptr)
        return nullptr;
    tav_env_current->refcount++;
    return tav_env_current;
}

bool ssl_initialised()
{
    LDAPProcessLock lock(ldap_ssl_lock);
    return lock.locked() && ssl_init_count != 0;
}

void deleteTavEnvRef(TavEnvRef *ref)
{
    if (ref == nullptr)
        return;
    LDAPProcessLock lock(ldap_ssl_lock);
    // Without the lock the count cannot be changed safely; the reference is
    // then kept rather than freed under another thread's feet.
    if (!lock.locked())
        return;
    if (ref->refcount > 0)
        ref->refcount--;
    LDAP_TRACE(LDAP_TRC_GENERAL, "deleteTavEnvRef: Reset TAVit environment reference count for %p to %d.\n",
               static_cast<void *>(ref), static_cast<int>(ref->refcount));
    if (ref->refcount == 0 && ref != tav_env_current)
        freeTavEnvRef(ref);
}

const char *getSSLKeydatabase(tav_handle handle)
{
    int rc = 0;
    const char *text = read_buffer(handle, TAV_KEY_DATABASE_FILE, &rc);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - getSSLKeydatabase: tav_attribute_get_buffer(...kdb...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "getSSLKeydatabase: current kdb=[ %s ]\n", text != nullptr ? text : "");
    return text;
}

const char *getSSLClientLabel(tav_handle handle)
{
    int rc = 0;
    const char *text = read_buffer(handle, TAV_CERTIFICATE_LABEL, &rc);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - getSSLClientLabelr: tav_attribute_get_buffer(...label...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "getSSLClientLabel: current client label=[ %s ]\n", text != nullptr ? text : "");
    return text;
}

const char *getSSLCipher(tav_handle handle)
{
    int rc = 0;
    const char *text = read_buffer(handle, TAV_CONNECT_CIPHER_SPEC, &rc);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - getSSLCipher: tav_attribute_get_buffer(...cipher...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "getSSLCipher: current connect cipher=[ %s ]\n", text != nullptr ? text : "");
    return text;
}

char *getSSLCertAltName(tav_handle connection, int kind)
{
    const tav_cert_data_elem *elements = nullptr;
    int count = 0;
    int rc = tav_library_loaded() ? tav.attribute_get_cert_info(connection, TAV_SERVER_CERT_INFO, &elements, &count)
                                  : TAV_API_NOT_AVAILABLE;
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - getSSLCertAltName: tav_attribute_get_cert_info(...label...) rc=%d %s\n", rc,
                   ldap_tav_error_name(rc));
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "getSSLCertAltName: server alt data=[ %p ]\n", static_cast<const void *>(elements));
    if (elements == nullptr || count < 1)
        return nullptr;
    for (int i = 0; i < count; i++) {
        if (elements[i].cert_data_id != kind || elements[i].cert_data_p == nullptr)
            continue;
        char *copy = strdup(elements[i].cert_data_p);
        if (copy == nullptr)
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - getSSLCertAltName: Unable to allocate memory\n");
        return copy;
    }
    return nullptr;
}

char *getSSLCertAltNameA(tav_handle connection)
{
    return getSSLCertAltName(connection, TAV_CERT_DATA_DNS_NAME);
}

char *getSSLCertAltNameB(tav_handle connection)
{
    return getSSLCertAltName(connection, TAV_CERT_DATA_IP_ADDRESS);
}

int ldap_build_etc_path(const char *file, char separator, char **result)
{
    if (file == nullptr || result == nullptr)
        return LDAP_PARAM_ERROR;
    *result = nullptr;
    char *directory = quv::install_directory();
    if (directory == nullptr)
        return LDAP_LOCAL_ERROR;
    int length = std::snprintf(nullptr, 0, "%s%cetc%c%s", directory, separator, separator, file);
    auto *path = length < 0 ? nullptr : static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (path == nullptr) {
        std::free(directory);
        return LDAP_NO_MEMORY;
    }
    std::snprintf(path, static_cast<size_t>(length) + 1, "%s%cetc%c%s", directory, separator, separator, file);
    std::free(directory);
    *result = path;
    return LDAP_SUCCESS;
}

// Only a '.' of the last path component counts: a '.' in a directory name
// would otherwise put the stash file into another directory than its key
// database ("/etc/keys.d/ldapkey" would give "/etc/keys.sth").
char *ldap_stash_file_name(const char *key_database)
{
    if (key_database == nullptr)
        return nullptr;
    const char *slash = std::strrchr(key_database, '/');
    const char *last = slash != nullptr ? slash + 1 : key_database;
    const char *dot = std::strrchr(last, '.');
    size_t keep = dot != nullptr ? static_cast<size_t>(dot - key_database) + 1 : std::strlen(key_database);
    const char *suffix = dot != nullptr ? "sth" : ".sth";
    size_t suffix_length = std::strlen(suffix);
    auto *name = static_cast<char *>(std::malloc(keep + suffix_length + 1));
    if (name == nullptr)
        return nullptr;
    std::memcpy(name, key_database, keep);
    std::memcpy(name + keep, suffix, suffix_length + 1);
    return name;
}

// ---- Public calls ----------------------------------------------------------------

int ldap_ssl_client_init(const char *key_database, const char *key_password, int timeout, int *reason)
{
    return initialise_ssl(true, key_database, key_password, timeout, reason);
}

int ldap_ssl_environment_init(const char *key_database, const char *key_password, int timeout, int *reason)
{
    return initialise_ssl(false, key_database, key_password, timeout, reason);
}

int ldap_ssl_set_fips_mode_np(int on)
{
    int mode = on != 0 ? 1 : 0;
    ssl_fips_mode.store(mode, std::memory_order_relaxed);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_ssl_set_fips_mode_np: FIPS mode=%d\n", mode);
    return LDAP_SUCCESS;
}

void ldap_ssl_get_tav_functions(LDAPTavFunction table[LDAP_TAV_FUNCTION_COUNT])
{
    if (table == nullptr)
        return;
    for (int i = 0; i < LDAP_TAV_FUNCTION_COUNT; i++)
        table[i] = nullptr;
    if (!tav_library_loaded())
        return;
    // The table's entry type is a generic function pointer; each caller
    // casts an entry back to its real type. void (*)(void) converts to and
    // from any function pointer type without a warning.
    auto put = [](auto function) {
        return reinterpret_cast<LDAPTavFunction>(reinterpret_cast<void (*)(void)>(function));
    };
    const LDAPTavFunction entries[LDAP_TAV_FUNCTION_COUNT] = {
        put(tav.environment_open),
        put(tav.environment_close),
        put(tav.environment_init),
        put(tav.secure_soc_open),
        put(tav.secure_soc_init),
        put(tav.secure_soc_close),
        put(tav.secure_soc_read),
        put(tav.secure_soc_write),
        put(tav.attribute_set_buffer),
        put(tav.attribute_get_buffer),
        put(tav.attribute_set_numeric_value),
        put(tav.attribute_get_numeric_value),
        put(tav.attribute_set_enum),
        put(tav.attribute_get_enum),
        put(tav.attribute_set_callback),
        put(tav.attribute_get_cert_info),
        put(tav.get_cert_by_label),
    };
    for (int i = 0; i < LDAP_TAV_FUNCTION_COUNT; i++)
        table[i] = entries[i];
}
