// What the two halves of the SSL layer share: the process-wide TLS
// environment (ssl_env.cpp) and the secure connections of sessions
// (ssl_conn.cpp).
//
// The TLS toolkit "libtav7ssl_64.so" is loaded at run time and reached only
// through the 17 entry points that the loader resolves by name. It stays
// loaded for the life of the process once every name was found. All
// process-wide SSL state (the loaded library, the initialisation count, the
// current environment reference and every reference count) changes only
// under the SSL lock of dl.h.
//
// A session that uses SSL holds one count on the environment reference that
// was current when it started; the reference, and the toolkit environment
// in it, stay alive until the last session holding it lets go, even when a
// newer environment became current meanwhile.
#ifndef QUV_LIBLDAP_SSL_INTERNAL_H
#define QUV_LIBLDAP_SSL_INTERNAL_H

#include "internal.h"

#include <tav_ssl.h>

#include <sys/types.h>

#include <cstdint>

// A toolkit environment shared by the sessions that were started with it.
// Allocated zeroed; freed by whoever drops its count to 0 while it is not
// current, or by the next creation when nobody ever held it.
struct TavEnvRef {
    uint32_t refcount;
    tav_handle env_handle;
};

// The secure connection holder of a Sockbuf (sb_ssl): a separate cell whose
// first member is the toolkit's connection handle, which the stream I/O
// layer hands to the secure read and write entry points. The holders of a
// session are also linked from its ld_ssl_holders until they are closed.
struct LDAPSecureHolder {
    tav_handle sh_connection;
    LDAPSecureHolder *sh_next;
    // The socket the connection runs on: its descriptor and the identity of
    // the file it named when the connection was opened.
    int sh_sd;
    dev_t sh_dev;
    ino_t sh_ino;
};

// The 17 entry points of the toolkit, filled by loadSkitShared.
struct TavFunctions {
    tav_environment_open_fn environment_open;
    tav_environment_close_fn environment_close;
    tav_environment_init_fn environment_init;
    tav_secure_soc_open_fn secure_soc_open;
    tav_secure_soc_init_fn secure_soc_init;
    tav_secure_soc_close_fn secure_soc_close;
    tav_secure_soc_read_fn secure_soc_read;
    tav_secure_soc_write_fn secure_soc_write;
    tav_attribute_set_buffer_fn attribute_set_buffer;
    tav_attribute_get_buffer_fn attribute_get_buffer;
    tav_attribute_set_callback_fn attribute_set_callback;
    tav_attribute_get_cert_info_fn attribute_get_cert_info;
    tav_attribute_set_numeric_value_fn attribute_set_numeric_value;
    tav_attribute_get_numeric_value_fn attribute_get_numeric_value;
    tav_attribute_set_enum_fn attribute_set_enum;
    tav_attribute_get_enum_fn attribute_get_enum;
    tav_get_cert_by_label_fn get_cert_by_label;
};

// ---- The TLS environment (ssl_env.cpp) ------------------------------------------

// True once the toolkit is loaded and every entry point resolved; from then
// on tav_functions() may be used by any thread.
bool tav_library_loaded();
const TavFunctions &tav_functions();

// The fixed text naming a toolkit code, for traces ("Unknown TAVit Error: "
// for codes the table does not hold).
const char *ldap_tav_error_name(int code);

// Hands the toolkit a new copy of text (length 0: NUL-terminated) for the
// buffer attribute identifier of handle; a secret copy is wiped before it is
// freed. The toolkit's code, or ssl_copy_failed when memory runs out.
inline constexpr int ssl_copy_failed = -1;
int ssl_set_buffer_copy(tav_handle handle, int identifier, const char *text, bool secret = false);

// Takes a count on the current environment reference for a session and
// returns it; null (and no count taken) when SSL is not initialised or no
// environment is current. Runs under the SSL lock; *lock_rc receives 0, or
// 129 when the lock could not be taken.
TavEnvRef *ssl_acquire_current_environment(int *lock_rc);
// True when SSL counts as initialised (some initialisation completed);
// false also when the SSL lock cannot be taken.
bool ssl_initialised();
// Drops one count of a session's reference, under the SSL lock; the
// reference is freed when its count reaches 0 and it is no longer current.
void deleteTavEnvRef(TavEnvRef *ref);

// Readers of toolkit text attributes. The text belongs to the toolkit and
// stays valid until the handle is closed; null on failure (traced).
const char *getSSLKeydatabase(tav_handle handle);
const char *getSSLClientLabel(tav_handle handle);
const char *getSSLCipher(tav_handle handle);
// A new copy (released with free) of the value of the first element of the
// server certificate information whose kind is kind; null when there is
// none or on failure. A and B are the kinds 610 (DNS name) and 673 (IP
// address).
char *getSSLCertAltName(tav_handle connection, int kind);
char *getSSLCertAltNameA(tav_handle connection);
char *getSSLCertAltNameB(tav_handle connection);

// The installation directory (OXR_LDAP_HOME, or the directory the library
// was configured for), separator, "etc", separator, file in a new string:
// 0, 89 (no file), 82 or 90.
int ldap_build_etc_path(const char *file, char separator, char **result);
// The stash file name of a key database: the text after the last '.' of
// the name's last path component replaced by "sth", or ".sth" appended when
// that component has no '.'. A new string, or null when memory runs out.
char *ldap_stash_file_name(const char *key_database);

// ---- Secure connections (ssl_conn.cpp) ---------------------------------------------

int ldap_ssl_start_direct(LDAP *ld, const char *key_database, const char *key_password, const char *certlabel);
int ssl_open(LDAP *ld, Sockbuf *sb, const char *certlabel);
int ssl_open_direct(LDAP *ld, Sockbuf *sb, const char *certlabel);
void ssl_close(LDAP *ld, Sockbuf *sb);
// Opens the secure connection on the connected socket of sb, checking the
// server's certificate against host, the name or address the socket was
// connected to. With a null host the name is worked out from the session
// (see ssl_conn.cpp), which cannot always tell which host of a list a
// further connection reached: connection openers that know the host should
// pass it. 0 or a failure code, also stored in ld_errno.
int open_ssl_connection_to_host(LDAP *ld, Sockbuf *sb, const char *host);
// The handshake's time limit in whole seconds for a network time-out: the
// time-out rounded up, within the 1 to 3600 seconds the toolkit takes.
int ssl_handshake_seconds(const struct timeval &network_timeout);
// The body of session option 7 (the cipher list).
int ldap_ssl_set_cipher(LDAP *ld, const char *cipher);
// 0 when text is an acceptable cipher list, 115 when it is not.
int checkCiphers(const char *text);
// The session options that read SSL texts: 56 and 57 (server certificate
// names of the session's secure connection) and 64, 65 and 66 (negotiated
// cipher, key database and certificate label of its environment). *out
// receives a new copy or null; 0, 89 (no secure connection or environment,
// *out untouched) or 90.
int ldap_ssl_get_text_option(LDAP *ld, int option, char **out);

#endif
