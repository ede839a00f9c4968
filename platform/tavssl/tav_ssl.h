/*
** The TLS toolkit interface: the 17 entry points of "libtav7ssl_64.so", the
** attribute identifiers and values they take, and the toolkit codes they
** return.
**
** Every entry point returns an int: TAV_OK (0) on success, otherwise one of
** the toolkit codes below. Handles are opaque. An environment handle carries
** the key database and the settings shared by its connections; a connection
** handle carries one TLS connection over a socket that the caller connected
** and that the caller closes. Texts handed out by the toolkit stay owned by
** the toolkit (see docs/tls-toolkit.md for how long each stays valid).
**
** The library is meant to be loaded at run time and its entry points
** resolved by name; the function pointer types at the end of this file are
** for that. The header is C99 and C++ compatible.
*/
#ifndef TAV_SSL_H
#define TAV_SSL_H

#ifdef __cplusplus
extern "C" {
#endif

/* File name under which the toolkit is loaded. */
#define TAV_SSL_LIBRARY_NAME "libtav7ssl_64.so"

/* Only the toolkit's own build marks the entry points as exported. */
#if defined(TAV_SSL_BUILDING) && defined(__GNUC__)
#define TAV_SSL_API __attribute__((visibility("default")))
#else
#define TAV_SSL_API
#endif

typedef void *tav_handle;

/* A callback handed to tav_attribute_set_callback. */
typedef void (*tav_callback)(void);

/*
** One element of the certificate information returned by
** tav_attribute_get_cert_info: a kind (TAV_CERT_DATA_*) and a NUL-terminated
** value text of cert_data_l bytes.
*/
typedef struct tav_cert_data_elem {
  int cert_data_id;
  const char *cert_data_p;
  int cert_data_l;
} tav_cert_data_elem;

/* ---- Buffer attributes ---- */
#define TAV_KEY_DATABASE_FILE       201 /* environment: key database file name (readable) */
#define TAV_KEY_DATABASE_PASSWORD   202 /* environment: key database password (write only) */
#define TAV_CERTIFICATE_LABEL       203 /* environment or connection: label of the client certificate */
#define TAV_STASH_FILE              204 /* environment: stash file holding the password (readable) */
#define TAV_CIPHER_SPECS            206 /* environment or connection: list of two-character cipher codes */
#define TAV_CONNECT_CIPHER_SPEC     207 /* read only: negotiated cipher, its code first */
#define TAV_PKCS11_DRIVER_PATH      213 /* environment: PKCS#11 driver library (not supported) */
#define TAV_PKCS11_TOKEN_LABEL      214 /* environment: PKCS#11 token label (not supported) */
#define TAV_PKCS11_TOKEN_PASSWORD   215 /* environment: PKCS#11 token password (write only) */
#define TAV_PEER_HOST_NAME          950 /* connection: host name or IP address the socket connects to */

/* ---- Numeric attributes ---- */
#define TAV_SOCKET_DESCRIPTOR       300 /* connection: the connected stream socket */
#define TAV_SESSION_TIMEOUT         302 /* environment: TLS session lifetime in seconds, 1..86400 */
#define TAV_HANDSHAKE_TIMEOUT       952 /* connection: handshake time limit in seconds, 1..3600 (default 60) */
#define TAV_SESSION_RESUMED         303 /* connection, read only: 1 when the handshake resumed a session, else 0 */

/* ---- Enumerated attributes and their values ---- */
#define TAV_PROTOCOL_SSLV2          403 /* environment or connection */
#define TAV_PROTOCOL_SSLV2_ON       510 /*   refused: SSL version 2 is never spoken */
#define TAV_PROTOCOL_SSLV2_OFF      511 /*   the default */
#define TAV_PROTOCOL_TLS            407 /* environment */
#define TAV_PROTOCOL_TLS_ON         518 /*   TLS 1.2 and 1.3; the default and only value */
#define TAV_FIPS_MODE_PROCESSING    415 /* environment */
#define TAV_FIPS_MODE_PROCESSING_ON  544
#define TAV_FIPS_MODE_PROCESSING_OFF 545 /*   the default */
#define TAV_BASE_CRYPTO_LIBRARY     416 /* environment */
#define TAV_BASE_CRYPTO_DEFAULT     546 /*   OpenSSL's default provider; the default */
#define TAV_BASE_CRYPTO_OMW         547 /*   OpenSSL's FIPS provider */
#define TAV_SESSION_RESUMPTION      417 /* environment */
#define TAV_SESSION_RESUMPTION_ON   548 /*   the default: sessions are kept and resumed per host and port */
#define TAV_SESSION_RESUMPTION_OFF  549 /*   every connection makes a full handshake */
#define TAV_PEER_NAME_CHECK         951 /* connection */
#define TAV_PEER_NAME_CHECK_ON      960 /*   the default: the certificate must name the peer host */
#define TAV_PEER_NAME_CHECK_OFF     961 /*   the chain is still verified, the name is not */

/* ---- Certificate information ---- */
#define TAV_SERVER_CERT_INFO        700 /* connection: subject alternative names of the server */
#define TAV_CERT_DATA_DNS_NAME      610 /*   element kind: a DNS name */
#define TAV_CERT_DATA_IP_ADDRESS    673 /*   element kind: an IP address in text form */

/* ---- Toolkit codes ---- */
#define TAV_OK                                  0
#define TAV_INVALID_HANDLE                      1
#define TAV_API_NOT_AVAILABLE                   2
#define TAV_INTERNAL_ERROR                      3
#define TAV_INSUFFICIENT_STORAGE                4
#define TAV_INVALID_STATE                       5
#define TAV_KEY_LABEL_NOT_FOUND                 6
#define TAV_CERTIFICATE_NOT_AVAILABLE           7
#define TAV_ERROR_CERT_VALIDATION               8
#define TAV_ERROR_CRYPTO                        9
#define TAV_ERROR_ASN                           10
#define TAV_ERROR_LDAP                          11
#define TAV_ERROR_UNKNOWN_ERROR                 12
#define TAV_OPEN_CIPHER_ERROR                   101
#define TAV_KEYFILE_IO_ERROR                    102
#define TAV_KEYFILE_INVALID_FORMAT              103
#define TAV_KEYFILE_DUPLICATE_KEY               104
#define TAV_KEYFILE_DUPLICATE_LABEL             105
#define TAV_BAD_FORMAT_OR_INVALID_PASSWORD      106
#define TAV_KEYFILE_CERT_EXPIRED                107
#define TAV_ERROR_LOAD_TAVLIB                   108
#define TAV_NO_KEYFILE_PASSWORD                 201
#define TAV_KEYRING_OPEN_ERROR                  202
#define TAV_RSA_TEMP_KEY_PAIR                   203
#define TAV_CLOSE_FAILED                        301
#define TAV_ERROR_BAD_DATE                      401
#define TAV_ERROR_NO_CIPHERS                    402
#define TAV_ERROR_NO_CERTIFICATE                403
#define TAV_ERROR_BAD_CERTIFICATE               404
#define TAV_ERROR_UNSUPPORTED_CERTIFICATE_TYPE  405
#define TAV_ERROR_IO                            406
#define TAV_ERROR_BAD_KEYFILE_LABEL             407
#define TAV_ERROR_BAD_KEYFILE_PASSWORD          408
#define TAV_ERROR_BAD_KEY_LEN_FOR_EXPORT        409
#define TAV_ERROR_BAD_MESSAGE                   410
#define TAV_ERROR_BAD_MAC                       411
#define TAV_ERROR_UNSUPPORTED                   412
#define TAV_ERROR_BAD_CERT_SIG                  413
#define TAV_ERROR_BAD_CERT                      414
#define TAV_ERROR_BAD_PEER                      415
#define TAV_ERROR_PERMISSION_DENIED             416
#define TAV_ERROR_SELF_SIGNED                   417
#define TAV_ERROR_NO_READ_FUNCTION              418
#define TAV_ERROR_NO_WRITE_FUNCTION             419
#define TAV_ERROR_SOCKET_CLOSED                 420
#define TAV_ERROR_BAD_V2_CIPHER                 421
#define TAV_ERROR_BAD_V3_CIPHER                 422
#define TAV_ERROR_BAD_SEC_TYPE                  423
#define TAV_ERROR_BAD_SEC_TYPE_COMBINATION      424
#define TAV_ERROR_HANDLE_CREATION_FAILED        425
#define TAV_ERROR_INITIALIZATION_FAILED         426
#define TAV_ERROR_LDAP_NOT_AVAILABLE            427
#define TAV_ERROR_NO_PRIVATE_KEY                428
#define TAV_INVALID_BUFFER_SIZE                 501
#define TAV_WOULD_BLOCK                         502
#define TAV_ERROR_NOT_SSLV3                     601
#define TAV_MISC_INVALID_ID                     602
#define TAV_ATTRIBUTE_INVALID_ID                701
#define TAV_ATTRIBUTE_INVALID_LENGTH            702
#define TAV_ATTRIBUTE_INVALID_ENUMERATION       703
#define TAV_ATTRIBUTE_INVALID_SID_CACHE         704
#define TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE     705

/* ---- Entry points ---- */

/* Environment: open, set attributes, init; close when no longer needed. */
TAV_SSL_API int tav_environment_open(tav_handle *environment);
TAV_SSL_API int tav_environment_init(tav_handle environment);
TAV_SSL_API int tav_environment_close(tav_handle *environment);

/* Connection on an initialised environment: open, set attributes, init
** (the handshake), read and write, close. */
TAV_SSL_API int tav_secure_soc_open(tav_handle environment, tav_handle *connection);
TAV_SSL_API int tav_secure_soc_init(tav_handle connection);
TAV_SSL_API int tav_secure_soc_close(tav_handle *connection);
TAV_SSL_API int tav_secure_soc_read(tav_handle connection, char *buffer, int length, int *count);
TAV_SSL_API int tav_secure_soc_write(tav_handle connection, const char *buffer, int length,
                                     int *count);

/* Attributes. A buffer value is a text of length bytes, or a NUL-terminated
** text when length is 0. */
TAV_SSL_API int tav_attribute_set_buffer(tav_handle handle, int identifier, const char *text,
                                         int length);
TAV_SSL_API int tav_attribute_get_buffer(tav_handle handle, int identifier, const char **text,
                                         int *length);
TAV_SSL_API int tav_attribute_set_numeric_value(tav_handle handle, int identifier, int value);
TAV_SSL_API int tav_attribute_get_numeric_value(tav_handle handle, int identifier, int *value);
TAV_SSL_API int tav_attribute_set_enum(tav_handle handle, int identifier, int value);
TAV_SSL_API int tav_attribute_get_enum(tav_handle handle, int identifier, int *value);
TAV_SSL_API int tav_attribute_set_callback(tav_handle handle, int identifier,
                                           tav_callback callback);
TAV_SSL_API int tav_attribute_get_cert_info(tav_handle connection, int identifier,
                                            const tav_cert_data_elem **elements, int *count);

/* The DER encoding of the certificate stored under label in the key
** database of an initialised environment. */
TAV_SSL_API int tav_get_cert_by_label(tav_handle environment, const char *label,
                                      const unsigned char **der, int *length);

/* ---- Function pointer types for resolving the entry points by name ---- */
typedef int (*tav_environment_open_fn)(tav_handle *);
typedef int (*tav_environment_init_fn)(tav_handle);
typedef int (*tav_environment_close_fn)(tav_handle *);
typedef int (*tav_secure_soc_open_fn)(tav_handle, tav_handle *);
typedef int (*tav_secure_soc_init_fn)(tav_handle);
typedef int (*tav_secure_soc_close_fn)(tav_handle *);
typedef int (*tav_secure_soc_read_fn)(tav_handle, char *, int, int *);
typedef int (*tav_secure_soc_write_fn)(tav_handle, const char *, int, int *);
typedef int (*tav_attribute_set_buffer_fn)(tav_handle, int, const char *, int);
typedef int (*tav_attribute_get_buffer_fn)(tav_handle, int, const char **, int *);
typedef int (*tav_attribute_set_numeric_value_fn)(tav_handle, int, int);
typedef int (*tav_attribute_get_numeric_value_fn)(tav_handle, int, int *);
typedef int (*tav_attribute_set_enum_fn)(tav_handle, int, int);
typedef int (*tav_attribute_get_enum_fn)(tav_handle, int, int *);
typedef int (*tav_attribute_set_callback_fn)(tav_handle, int, tav_callback);
typedef int (*tav_attribute_get_cert_info_fn)(tav_handle, int, const tav_cert_data_elem **, int *);
typedef int (*tav_get_cert_by_label_fn)(tav_handle, const char *, const unsigned char **, int *);

#ifdef __cplusplus
}
#endif

#endif /* TAV_SSL_H */
