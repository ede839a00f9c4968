/*
 * ldap.h -- the C interface of the quvldap client library (RFC 1823 and its
 * version-3 extensions).
 *
 * Usable from C99 and C++. LDAP, LDAPMessage, LDAPPBlock and BerElement are
 * opaque to applications. Every string, array, value list or record that a
 * function hands to its caller is a new allocation that the caller releases
 * with the matching free function of this library (ldap_memfree,
 * ldap_value_free, ldap_value_free_len, ldap_msgfree, ldap_controls_free,
 * ldap_free_urldesc, ldap_dn_free, ldap_server_free_list, ber_free, ...);
 * inputs are never kept.
 */
#ifndef QUV_LDAP_H
#define QUV_LDAP_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/time.h>
#include <lber.h>

#define LDAP_EXPORT LBER_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Protocol constants ------------------------------------------------ */

#define LDAP_PORT 389
#define LDAPS_PORT 636

#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3

/* Request tags (application tags of the protocol operations). */
#define LDAP_REQ_BIND     0x60
#define LDAP_REQ_UNBIND   0x42
#define LDAP_REQ_SEARCH   0x63
#define LDAP_REQ_MODIFY   0x66
#define LDAP_REQ_ADD      0x68
#define LDAP_REQ_DELETE   0x4A
#define LDAP_REQ_MODRDN   0x6C
#define LDAP_REQ_MODDN    LDAP_REQ_MODRDN
#define LDAP_REQ_RENAME   LDAP_REQ_MODRDN
#define LDAP_REQ_COMPARE  0x6E
#define LDAP_REQ_ABANDON  0x50
#define LDAP_REQ_EXTENDED 0x77

/* Message types: what ldap_result and ldap_msgtype return. */
#define LDAP_RES_BIND             0x61
#define LDAP_RES_SEARCH_ENTRY     0x64
#define LDAP_RES_SEARCH_RESULT    0x65
#define LDAP_RES_MODIFY           0x67
#define LDAP_RES_ADD              0x69
#define LDAP_RES_DELETE           0x6B
#define LDAP_RES_MODRDN           0x6D
#define LDAP_RES_MODDN            LDAP_RES_MODRDN
#define LDAP_RES_RENAME           LDAP_RES_MODRDN
#define LDAP_RES_COMPARE          0x6F
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED         0x78
#define LDAP_RES_ANY              (-1)
/* The message id of an unsolicited notification (the server's notice of
 * disconnection carries it). */
#define LDAP_RES_UNSOLICITED      0
#define LDAP_NOTICE_OF_DISCONNECTION "1.3.6.1.4.1.1466.20036"

/* The msgid argument of ldap_result that accepts any message, and its all flag. */
#define LDAP_MSG_ANY (-1)
#define LDAP_MSG_ONE 0
#define LDAP_MSG_ALL 1
/* Accepted for compatibility; this library treats it as LDAP_MSG_ALL. */
#define LDAP_MSG_RECEIVED 2

/* Size and time limits: no limit, and (ldap_search_ext) the session's own. */
#define LDAP_NO_LIMIT 0
#define LDAP_DEFAULT_SIZELIMIT (-1)

/* Attribute lists of a search: no attributes, all user attributes, all
 * operational attributes. */
#define LDAP_NO_ATTRS "1.1"
#define LDAP_ALL_USER_ATTRS "*"
#define LDAP_ALL_OPERATIONAL_ATTRS "+"

/* Search scopes. */
#define LDAP_SCOPE_BASE     0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE  2

/* Alias dereferencing (session option LDAP_OPT_DEREF). */
#define LDAP_DEREF_NEVER     0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING   2
#define LDAP_DEREF_ALWAYS    3

/* Authentication methods: the context tags of the bind credentials choice. */
#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL   0xA3

/* SASL mechanisms the library remembers for automatic rebinds. */
#define LDAP_SASL_EXTERNAL "EXTERNAL"
#define LDAP_SASL_CRAM_MD5 "CRAM-MD5"
#define LDAP_SASL_GSSAPI   "GSSAPI"
/* The mechanism argument of ldap_sasl_bind that asks for a simple bind. */
#define LDAP_SASL_SIMPLE ((char *)0)

/* Modification operations (LDAPMod.mod_op), optionally or-ed with LDAP_MOD_BVALUES. */
#define LDAP_MOD_ADD     0x00
#define LDAP_MOD_DELETE  0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

/* ---- Result codes ------------------------------------------------------ */

/* Protocol result codes. */
#define LDAP_SUCCESS                        0x00
#define LDAP_OPERATIONS_ERROR               0x01
#define LDAP_PROTOCOL_ERROR                 0x02
#define LDAP_TIMELIMIT_EXCEEDED             0x03
#define LDAP_SIZELIMIT_EXCEEDED             0x04
#define LDAP_COMPARE_FALSE                  0x05
#define LDAP_COMPARE_TRUE                   0x06
#define LDAP_STRONG_AUTH_NOT_SUPPORTED      0x07
#define LDAP_STRONG_AUTH_REQUIRED           0x08
#define LDAP_PARTIAL_RESULTS                0x09
#define LDAP_REFERRAL                       0x0A
#define LDAP_ADMIN_LIMIT_EXCEEDED           0x0B
#define LDAP_ADMINLIMIT_EXCEEDED            LDAP_ADMIN_LIMIT_EXCEEDED
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0C
#define LDAP_CONFIDENTIALITY_REQUIRED       0x0D
#define LDAP_SASL_BIND_IN_PROGRESS          0x0E
#define LDAP_NO_SUCH_ATTRIBUTE              0x10
#define LDAP_UNDEFINED_TYPE                 0x11
#define LDAP_INAPPROPRIATE_MATCHING         0x12
#define LDAP_CONSTRAINT_VIOLATION           0x13
#define LDAP_TYPE_OR_VALUE_EXISTS           0x14
#define LDAP_INVALID_SYNTAX                 0x15
#define LDAP_NO_SUCH_OBJECT                 0x20
#define LDAP_ALIAS_PROBLEM                  0x21
#define LDAP_INVALID_DN_SYNTAX              0x22
#define LDAP_IS_LEAF                        0x23
#define LDAP_ALIAS_DEREF_PROBLEM            0x24
#define LDAP_INAPPROPRIATE_AUTH             0x30
#define LDAP_INVALID_CREDENTIALS            0x31
#define LDAP_INSUFFICIENT_ACCESS            0x32
#define LDAP_BUSY                           0x33
#define LDAP_UNAVAILABLE                    0x34
#define LDAP_UNWILLING_TO_PERFORM           0x35
#define LDAP_LOOP_DETECT                    0x36
#define LDAP_NAMING_VIOLATION               0x40
#define LDAP_OBJECT_CLASS_VIOLATION         0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF         0x42
#define LDAP_NOT_ALLOWED_ON_RDN             0x43
#define LDAP_ALREADY_EXISTS                 0x44
#define LDAP_NO_OBJECT_CLASS_MODS           0x45
#define LDAP_RESULTS_TOO_LARGE              0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS          0x47

/* Client-side codes of the programming interface. */
#define LDAP_OTHER                   0x50
#define LDAP_SERVER_DOWN             0x51
#define LDAP_LOCAL_ERROR             0x52
#define LDAP_ENCODING_ERROR          0x53
#define LDAP_DECODING_ERROR          0x54
#define LDAP_TIMEOUT                 0x55
#define LDAP_AUTH_UNKNOWN            0x56
#define LDAP_FILTER_ERROR            0x57
#define LDAP_USER_CANCELLED          0x58
#define LDAP_PARAM_ERROR             0x59
#define LDAP_NO_MEMORY               0x5A
#define LDAP_CONNECT_ERROR           0x5B
#define LDAP_NOT_SUPPORTED           0x5C
#define LDAP_CONTROL_NOT_FOUND       0x5D
#define LDAP_NO_RESULTS_RETURNED     0x5E
#define LDAP_MORE_RESULTS_TO_RETURN  0x5F
#define LDAP_URL_ERR_NOTLDAP         0x60
#define LDAP_URL_ERR_NODN            0x61
#define LDAP_URL_ERR_BADSCOPE        0x62
#define LDAP_URL_ERR_MEM             0x63
#define LDAP_CLIENT_LOOP             0x64
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x65

/* SSL. */
#define LDAP_SSL_ALREADY_INITIALIZED    0x70
#define LDAP_SSL_INITIALIZE_FAILED      0x71
#define LDAP_SSL_CLIENT_INIT_NOT_CALLED 0x72
#define LDAP_SSL_PARAM_ERROR            0x73
#define LDAP_SSL_HANDSHAKE_FAILED       0x74
#define LDAP_SSL_GET_CIPHER_FAILED      0x75
#define LDAP_SSL_NOT_AVAILABLE          0x76
#define LDAP_SSL_KEYRING_NOT_FOUND      0x77
#define LDAP_SSL_PASSWORD_NOT_SPECIFIED 0x78

/* Ownership and locking. */
#define LDAP_NO_EXPLICIT_OWNER 0x80
#define LDAP_LOCK_ERROR        0x81

/* Server discovery. */
#define LDAP_DNS_NO_SERVERS        0x85
#define LDAP_DNS_TRUNCATED         0x86
#define LDAP_DNS_INVALID_DATA      0x87
#define LDAP_DNS_RESOLVE_ERROR     0x88
#define LDAP_DNS_CONF_FILE_ERROR   0x89

/* Code page translation. */
#define LDAP_XLATE_E2BIG        0xA0
#define LDAP_XLATE_EINVAL       0xA1
#define LDAP_XLATE_EILSEQ       0xA2
#define LDAP_XLATE_NO_ENTRY     0xA3

/* Registry (kept for compatibility; not produced on this platform). */
#define LDAP_REGISTRY_NOT_FOUND       0xB0
#define LDAP_REGISTRY_OPEN_ERROR      0xB1
#define LDAP_REGISTRY_ENTRY_NOT_FOUND 0xB2

/* Client plug-ins. */
#define LDAP_PLUGIN_CONF_NOT_OPENED       0xC0
#define LDAP_PLUGIN_NOT_LOADED            0xC1
#define LDAP_PLUGIN_FUNCTION_NOT_RESOLVED 0xC2
#define LDAP_PLUGIN_NOT_INITIALIZED       0xC3
#define LDAP_PLUGIN_COULD_NOT_BIND        0xC4

/* GSS. */
#define LDAP_GSS_INIT_SEC_CONTEXT_FAILED 0xD0

/* Password-policy codes: what ldap_parse_pwdpolicy_control yields and
 * ldap_pwdpolicy_err2string names. The two warnings carry a number. */
#define LDAP_PWDPOLICY_SUCCESS                  0
#define LDAP_PWDPOLICY_WARN_TIME_BEFORE_EXPIRE  1
#define LDAP_PWDPOLICY_WARN_GRACE_LOGINS        2
#define LDAP_PWDPOLICY_PASSWORD_EXPIRED         3
#define LDAP_PWDPOLICY_ACCOUNT_LOCKED           4
#define LDAP_PWDPOLICY_CHANGE_AFTER_RESET       5
#define LDAP_PWDPOLICY_MODIFY_NOT_ALLOWED       6
#define LDAP_PWDPOLICY_MUST_SUPPLY_OLD_PASSWORD 7
#define LDAP_PWDPOLICY_INVALID_SYNTAX           8
#define LDAP_PWDPOLICY_TOO_SHORT                9
#define LDAP_PWDPOLICY_TOO_YOUNG                10
#define LDAP_PWDPOLICY_IN_HISTORY               11

/* ---- Types ------------------------------------------------------------- */

/* The session handle and a received message; their layout is private. */
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

/* A control: type OID, optional value (bv_val NULL for none), criticality.
 * Control lists are NULL-terminated arrays of LDAPControl pointers. */
typedef struct ldapcontrol {
    char *ldctl_oid;
    struct berval ldctl_value;
    int ldctl_iscritical;
} LDAPControl;

/* One modification for ldap_add and ldap_modify. With LDAP_MOD_BVALUES in
 * mod_op the values are mod_bvalues, otherwise mod_values; both lists are
 * NULL-terminated. The arrays of modifications are NULL-terminated too. */
typedef struct ldapmod {
    int mod_op;
    char *mod_type;
    union mod_vals_u {
        char **modv_strvals;
        struct berval **modv_bvals;
    } mod_vals;
} LDAPMod;
#define mod_values  mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

/* A parsed LDAP URL. Every string belongs to the record. */
typedef struct ldap_url_desc {
    char *lud_scheme;  /* "ldap" or "ldaps" as written */
    char *lud_host;    /* NULL when the URL names no host */
    int lud_port;
    char *lud_dn;      /* NULL when absent */
    char **lud_attrs;  /* NULL-terminated, or NULL */
    int lud_scope;     /* LDAP_SCOPE_* */
    char *lud_filter;
    char *lud_string;  /* working copy while parsing; NULL afterwards */
} LDAPURLDesc;

/* One key of a server-side sort request. */
typedef struct ldapsortkey {
    char *attributeType;
    char *orderingRule; /* may be NULL */
    int reverseOrder;   /* 1 = descending */
} LDAPsortkey;

/* Answer of LDAP_OPT_API_INFO. */
#define LDAP_API_INFO_VERSION    1
#define LDAP_API_VERSION         2004
#define LDAP_VENDOR_NAME         "Quvanta Systems Corp."
#define LDAP_VENDOR_VERSION      510
#define LDAP_FEATURE_INFO_VERSION 1

typedef struct ldapapiinfo {
    int ldapai_info_version;    /* must be LDAP_API_INFO_VERSION */
    int ldapai_api_version;
    int ldapai_protocol_version;
    char **ldapai_extensions;
    char *ldapai_vendor_name;   /* shared, not to be freed */
    int ldapai_vendor_version;
} LDAPAPIInfo;

/* Answer of LDAP_OPT_API_FEATURE_INFO. */
typedef struct ldap_apifeature_info {
    int ldapaif_info_version;   /* must be LDAP_FEATURE_INFO_VERSION */
    char *ldapaif_name;
    int ldapaif_version;
} LDAPAPIFeatureInfo;

/* Rebind procedure for referrals: with freeit 0 it supplies a DN, a
 * password and a method (returning 0 or a result code); with freeit 1 it
 * releases what it supplied. */
typedef int(LDAP_REBINDPROC_CALLBACK)(LDAP *ld, char **dnp, char **passwdp, int *authmethodp,
                                      int freeit);

/* ---- Session options --------------------------------------------------- */

/* Option numbers of ldap_set_option and ldap_get_option. */
#define LDAP_OPT_SIZELIMIT            0
#define LDAP_OPT_TIMELIMIT            1
#define LDAP_OPT_REFERRALS            2
#define LDAP_OPT_DEREF                3
#define LDAP_OPT_RESTART              4
#define LDAP_OPT_REFHOPLIMIT          5
#define LDAP_OPT_DEBUG                6
#define LDAP_OPT_SSL_CIPHER           7
#define LDAP_OPT_SSL_TIMEOUT          8
#define LDAP_OPT_REBIND_FN            9
#define LDAP_OPT_SSL                  10
#define LDAP_OPT_SSL_NOT_IN_USE       11
#define LDAP_OPT_PROTOCOL_VERSION     17
#define LDAP_OPT_SERVER_CONTROLS      18
#define LDAP_OPT_CLIENT_CONTROLS      19
#define LDAP_OPT_API_INFO             20
#define LDAP_OPT_API_FEATURE_INFO     21
#define LDAP_OPT_HOST_NAME            48
#define LDAP_OPT_ERROR_NUMBER         49
#define LDAP_OPT_ERROR_STRING         50
#define LDAP_OPT_EXT_ERROR            51
#define LDAP_OPT_STORED_FLAG          52
#define LDAP_OPT_REFERRAL_HOP_LIMIT   53
#define LDAP_OPT_SASL_OPTION          54
#define LDAP_OPT_SASL_PLUGIN_RESULT   55
#define LDAP_OPT_SSL_CERT_ALTNAME_B   56
#define LDAP_OPT_SSL_CERT_ALTNAME_A   57
#define LDAP_OPT_SSL_CIPHER_USED      64
#define LDAP_OPT_SSL_KEY_DATABASE     65
#define LDAP_OPT_SSL_CERT_LABEL       66
#define LDAP_OPT_SSL_SECURE_CONNECTION 69
#define LDAP_OPT_UTF8_IO              224

/* Time limits, each a struct timeval: set passes a pointer to one (NULL, or a
 * negative tv_sec, removes the limit; tv_usec must lie in 0..999999), get
 * stores in a struct timeval * a new copy that the caller releases with
 * ldap_memfree, or NULL when there is no limit. Given a null session they set
 * the defaults that sessions created afterwards start with. None is set by
 * default.
 *   LDAP_OPT_TIMEOUT: the time limit of synchronous operations that are given
 *     none (ldap_search_s, ldap_simple_bind_s, ...); when it runs out the
 *     request is abandoned and the call returns LDAP_TIMEOUT.
 *   LDAP_OPT_NETWORK_TIMEOUT: the longest wait for one connect attempt, that
 *     is for each address of each server tried. */
#define LDAP_OPT_TIMEOUT              0x5002
#define LDAP_OPT_NETWORK_TIMEOUT      0x5005

/* Names other C LDAP libraries give to options and results. The result code
 * and the diagnostic message of the last operation are options 49 and 50
 * here as there. The matched DN, option 0x33 elsewhere, has its own number
 * here because option 51 is LDAP_OPT_EXT_ERROR in this library. */
#define LDAP_OPT_SUCCESS              0
#define LDAP_OPT_ERROR                (-1)
#define LDAP_OPT_RESULT_CODE          LDAP_OPT_ERROR_NUMBER
#define LDAP_OPT_DIAGNOSTIC_MESSAGE   LDAP_OPT_ERROR_STRING
#define LDAP_OPT_PRIVATE_EXTENSION_BASE 0x4000
#define LDAP_OPT_MATCHED_DN           0x4033

/* Features reported by name; the StartTLS operation (ldap_start_tls_s). */
#define LDAP_API_FEATURE_TLS 1000

/* The largest message accepted from a server, in bytes. The value is always
   passed as a pointer to an unsigned long, from 1 to 0x7FFFFFFE; 0 gives a
   session the process-wide value again, and, set on the null handle (the
   process-wide value, which every session without a value of its own
   follows), the built-in default. A server that announces a longer message
   has its connection closed at once (LDAP_SERVER_DOWN), before anything is
   read or held for it. The default leaves room for the revocation lists of
   large certificate authorities, which reach hundreds of megabytes, while a
   hostile server cannot make a client hold its 2 GiB maximum. */
#define LDAP_OPT_MAX_MESSAGE_SIZE     0x7F01
#define LDAP_MAX_MESSAGE_SIZE_DEFAULT (512ul * 1024 * 1024)

/* Values of the on/off options, passed directly in the pointer argument. */
#define LDAP_OPT_OFF ((void *)0)
#define LDAP_OPT_ON  ((void *)1)

/* Largest level accepted by LDAP_OPT_DEBUG, and by LDAP_OPT_SSL_TIMEOUT. */
#define LDAP_OPT_DEBUG_MAX       65535
#define LDAP_OPT_SSL_TIMEOUT_MAX 86400

/* ---- Sessions ---------------------------------------------------------- */

/* A session handle, not yet connected; NULL on failure. The host may be a
 * name, "name:port", a blank-separated list of them, or an LDAP URL. Port 0
 * means LDAP_PORT. */
LDAP_EXPORT LDAP *ldap_init(const char *host, int port);
/* As ldap_init, with the default connection opened at once. */
LDAP_EXPORT LDAP *ldap_open(const char *host, int port);

/* A NULL session means the process-wide default handle. */
LDAP_EXPORT int ldap_set_option(LDAP *ld, int option, const void *invalue);
LDAP_EXPORT int ldap_get_option(LDAP *ld, int option, void *outvalue);

LDAP_EXPORT int ldap_unbind(LDAP *ld);
LDAP_EXPORT int ldap_unbind_s(LDAP *ld);
LDAP_EXPORT int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
/* Frees the session and everything it holds without sending an
 * UnbindRequest; the handle is invalid afterwards. */
LDAP_EXPORT int ldap_destroy(LDAP *ld);

/* ---- Results and abandon ----------------------------------------------- */

/* Returns the message type, 0 on time-out, -1 on failure. A NULL timeout
 * waits without limit. */
LDAP_EXPORT int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
                            LDAPMessage **result);
LDAP_EXPORT int ldap_msgfree(LDAPMessage *lm);
LDAP_EXPORT int ldap_msgtype(LDAPMessage *lm);
LDAP_EXPORT int ldap_msgid(LDAPMessage *lm);
LDAP_EXPORT int ldap_msgdelete(LDAP *ld, int msgid);

LDAP_EXPORT int ldap_abandon(LDAP *ld, int msgid);
LDAP_EXPORT int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls);

/* ---- Bind -------------------------------------------------------------- */

LDAP_EXPORT int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd);
LDAP_EXPORT int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd);
LDAP_EXPORT int ldap_bind(LDAP *ld, const char *dn, const char *passwd, int method);
LDAP_EXPORT int ldap_bind_s(LDAP *ld, const char *dn, const char *passwd, int method);
LDAP_EXPORT int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism,
                               const struct berval *cred, LDAPControl **serverctrls,
                               LDAPControl **clientctrls, int *msgidp);
LDAP_EXPORT int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                                 const struct berval *cred, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls, struct berval **servercredp);
LDAP_EXPORT int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res,
                                            struct berval **servercredp, int freeit);
LDAP_EXPORT void ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK *proc);

/* Reads the password-policy response control: *errorp, *warntypep and
 * *warnvaluep receive LDAP_PWDPOLICY_* codes and the warning's number. */
LDAP_EXPORT int ldap_parse_pwdpolicy_control(LDAPControl **ctrls, int *errorp, int *warntypep,
                                             long *warnvaluep);

/* ---- Search ------------------------------------------------------------ */

/* The deepest filter the encoder accepts: a filter whose parenthesised
   filters are nested more than this many levels ("(&(!(a=1)))" is three) is
   refused with LDAP_FILTER_ERROR, also when it comes in a referral URL.
   Real filters are wide, not deep; the bound keeps encoding time linear in
   the length of the text and the memory it takes small. */
#define LDAP_MAX_FILTER_DEPTH 1024

LDAP_EXPORT int ldap_search(LDAP *ld, const char *base, int scope, const char *filter,
                            char **attrs, int attrsonly);
LDAP_EXPORT int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter,
                              char **attrs, int attrsonly, LDAPMessage **res);
LDAP_EXPORT int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter,
                               char **attrs, int attrsonly, struct timeval *timeout,
                               LDAPMessage **res);
LDAP_EXPORT int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter,
                                char **attrs, int attrsonly, LDAPControl **serverctrls,
                                LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                                int *msgidp);
LDAP_EXPORT int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter,
                                  char **attrs, int attrsonly, LDAPControl **serverctrls,
                                  LDAPControl **clientctrls, struct timeval *timeout,
                                  int sizelimit, LDAPMessage **res);

/* ---- Updates and extended operations ----------------------------------- */

LDAP_EXPORT int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs);
LDAP_EXPORT int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);
LDAP_EXPORT int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                             LDAPControl **clientctrls, int *msgidp);
LDAP_EXPORT int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs,
                               LDAPControl **serverctrls, LDAPControl **clientctrls);

LDAP_EXPORT int ldap_delete(LDAP *ld, const char *dn);
LDAP_EXPORT int ldap_delete_s(LDAP *ld, const char *dn);
LDAP_EXPORT int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                                LDAPControl **clientctrls, int *msgidp);
LDAP_EXPORT int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                                  LDAPControl **clientctrls);

LDAP_EXPORT int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods);
LDAP_EXPORT int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);
LDAP_EXPORT int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods,
                                LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_EXPORT int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods,
                                  LDAPControl **serverctrls, LDAPControl **clientctrls);

LDAP_EXPORT int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAP_EXPORT int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAP_EXPORT int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newparent,
                            int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                            int *msgidp);
LDAP_EXPORT int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newparent,
                              int deleteoldrdn, LDAPControl **serverctrls,
                              LDAPControl **clientctrls);
/* The same as ldap_modrdn and ldap_modrdn_s. */
LDAP_EXPORT int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAP_EXPORT int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);

/* Compare: the synchronous forms return LDAP_COMPARE_TRUE or
 * LDAP_COMPARE_FALSE as the answer, any other code is an error. ldap_compare
 * takes the value as a string, ldap_compare_ext as bytes. */
LDAP_EXPORT int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
LDAP_EXPORT int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);
LDAP_EXPORT int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr,
                                 const struct berval *bvalue, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls, int *msgidp);
LDAP_EXPORT int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr,
                                   const struct berval *bvalue, LDAPControl **serverctrls,
                                   LDAPControl **clientctrls);

LDAP_EXPORT int ldap_extended_operation(LDAP *ld, const char *requestoid,
                                        const struct berval *requestdata,
                                        LDAPControl **serverctrls, LDAPControl **clientctrls,
                                        int *msgidp);
LDAP_EXPORT int ldap_extended_operation_s(LDAP *ld, const char *requestoid,
                                          const struct berval *requestdata,
                                          LDAPControl **serverctrls, LDAPControl **clientctrls,
                                          char **retoidp, struct berval **retdatap);
LDAP_EXPORT int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                                           struct berval **retdatap, int freeit);

/* Frees each modification; the array too when freemods is non-zero. */
LDAP_EXPORT void ldap_mods_free(LDAPMod **mods, int freemods);

/* ---- Controls ---------------------------------------------------------- */

#define LDAP_CONTROL_PAGEDRESULTS     "1.2.840.113556.1.4.319"
#define LDAP_CONTROL_SORTREQUEST      "1.2.840.113556.1.4.473"
#define LDAP_CONTROL_SORTRESPONSE     "1.2.840.113556.1.4.474"
#define LDAP_CONTROL_PERSISTENTSEARCH "2.16.840.1.113730.3.4.3"
#define LDAP_CONTROL_ENTRYCHANGE      "2.16.840.1.113730.3.4.7"
#define LDAP_CONTROL_PROXYAUTH        "2.16.840.1.113730.3.4.18"
#define LDAP_CONTROL_PWDPOLICY        "1.3.6.1.4.1.42.2.27.8.5.1"
#define LDAP_CONTROL_GROUP            "1.3.18.0.2.10.21"
#define LDAP_CONTROL_CHAINING_AUDIT   "1.3.18.0.2.10.22"
#define LDAP_CONTROL_SERVER_FLAG_25   "1.3.18.0.2.10.25"
#define LDAP_CONTROL_SERVER_FLAG_26   "1.3.18.0.2.10.26"
/* The referrals control of the C API: which referrals a server should return. */
#define LDAP_CONTROL_REFERRALS        "1.2.840.113556.1.4.616"
#define LDAP_CHASE_SUBORDINATE_REFERRALS 0x00000020U
#define LDAP_CHASE_EXTERNAL_REFERRALS    0x00000040U

/* Change types of the persistent search control (or-ed; 15 = all). */
#define LDAP_CHANGETYPE_ADD    1
#define LDAP_CHANGETYPE_DELETE 2
#define LDAP_CHANGETYPE_MODIFY 4
#define LDAP_CHANGETYPE_MODDN  8
#define LDAP_CHANGETYPE_ANY    15

/* List handling. */
LDAP_EXPORT int ldap_copy_controls(LDAPControl ***to, LDAPControl **from);
LDAP_EXPORT void ldap_control_free(LDAPControl *ctrl);
LDAP_EXPORT void ldap_controls_free(LDAPControl **ctrls);
LDAP_EXPORT int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***list, int freeit);
LDAP_EXPORT int ldap_add_control(LDAPControl *ctrl, LDAPControl ***list);
LDAP_EXPORT int ldap_build_control(LDAPControl **ctrl, const char *oid, ber_len_t len,
                                   const char *bytes, int iscritical);
LDAP_EXPORT int ldap_alloc_control(LDAPControl **ctrl);
LDAP_EXPORT int ldap_get_response_controls(LDAP *ld, LDAPControl ***ctrls);

/* Paged results. A control built with iscritical 'T' is critical. */
LDAP_EXPORT int ldap_create_page_control(LDAP *ld, unsigned long pagesize, struct berval *cookie,
                                         char iscritical, LDAPControl **ctrl);
LDAP_EXPORT int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, unsigned long *count,
                                        struct berval **cookie);

/* Server-side sort. The key list text is "[-]attr[:rule] ...". */
LDAP_EXPORT int ldap_create_sort_keylist(LDAPsortkey ***keys, const char *text);
LDAP_EXPORT void ldap_free_sort_keylist(LDAPsortkey **keys);
LDAP_EXPORT int ldap_create_sort_control(LDAP *ld, LDAPsortkey **keys, char iscritical,
                                         LDAPControl **ctrl);
LDAP_EXPORT int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, unsigned long *result,
                                        char **attribute);

/* Persistent search and entry change notification. */
LDAP_EXPORT int ldap_create_persistentsearch_control(LDAP *ld, int changetypes, int changesonly,
                                                     int returnechgctls, char iscritical,
                                                     LDAPControl **ctrl);
LDAP_EXPORT int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *changetype,
                                               char **prevdn, int *chgnumpresent, long *chgnum);

/* Proxied authorisation (always critical). */
LDAP_EXPORT int ldap_create_proxyauth_control(LDAP *ld, const char *dn, char iscritical,
                                              LDAPControl **ctrl);
LDAP_EXPORT int ldap_add_proxyauth_control(char **value, const char *dn, LDAPControl ***list);
LDAP_EXPORT int ldap_proxyauth_dn_value(char **value, const char *dn);

/* Controls of the maker's directory server. The first three return the new
 * control or NULL. */
LDAP_EXPORT LDAPControl *ldap_create_chaining_audit_control(char **values, const char *text,
                                                            int iscritical);
LDAP_EXPORT LDAPControl *ldap_create_group_control_from_list(char **values, int normalized);
LDAP_EXPORT LDAPControl *ldap_create_group_control(const struct berval *value);
LDAP_EXPORT int ldap_create_server_flag25_control(LDAPControl **ctrl);
LDAP_EXPORT int ldap_create_server_flag26_control(LDAPControl **ctrl);

/* Request values of the maker's extended operations, or NULL. */
LDAP_EXPORT struct berval *ldap_create_group_eval_request(const char *entrydn, char **attrs);
LDAP_EXPORT struct berval *ldap_create_account_status_request(const char *entrydn);
LDAP_EXPORT struct berval *ldap_create_empty_request(void);

/* ---- Entries, attributes, values and result parsing -------------------- */

LDAP_EXPORT LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain);
LDAP_EXPORT LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);
LDAP_EXPORT int ldap_count_entries(LDAP *ld, LDAPMessage *chain);
LDAP_EXPORT LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain);
LDAP_EXPORT LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref);
LDAP_EXPORT int ldap_count_references(LDAP *ld, LDAPMessage *chain);
/* Every message of a chain in order, whatever its type. */
LDAP_EXPORT LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain);
LDAP_EXPORT LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg);
LDAP_EXPORT int ldap_count_messages(LDAP *ld, LDAPMessage *chain);

LDAP_EXPORT char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);

/* The element left in *berp is released with ldap_ber_free(ber, 0). */
LDAP_EXPORT char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berp);
LDAP_EXPORT char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
LDAP_EXPORT int ldap_count_attributes(LDAP *ld, LDAPMessage *entry);
LDAP_EXPORT void ldap_ber_free(BerElement *ber, int freebuf);

LDAP_EXPORT char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr);
LDAP_EXPORT struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);
LDAP_EXPORT int ldap_count_values(char **vals);
LDAP_EXPORT int ldap_count_values_len(struct berval **vals);
LDAP_EXPORT void ldap_value_free(char **vals);
LDAP_EXPORT void ldap_value_free_len(struct berval **vals);
LDAP_EXPORT void ldap_memfree(void *p);

LDAP_EXPORT int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp,
                                  char **errmsgp, char ***referralsp, LDAPControl ***serverctrlsp,
                                  int freeit);
LDAP_EXPORT int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                        LDAPControl ***serverctrlsp, int freeit);
LDAP_EXPORT int ldap_get_entry_controls_np(LDAP *ld, LDAPMessage *entry,
                                           LDAPControl ***serverctrlsp);
/* The same as the two "_np" forms above. */
LDAP_EXPORT int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                     LDAPControl ***serverctrlsp, int freeit);
LDAP_EXPORT int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry,
                                        LDAPControl ***serverctrlsp);

/* ---- Result codes and texts -------------------------------------------- */

/* Static texts; "Unknown error" for codes without one. */
LDAP_EXPORT const char *ldap_err2string(int code);
LDAP_EXPORT const char *ldap_pwdpolicy_err2string(int code);

/* Prints the session's error state on the standard error stream. */
LDAP_EXPORT void ldap_perror(LDAP *ld, const char *s);
LDAP_EXPORT int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit);
LDAP_EXPORT int ldap_get_errno(LDAP *ld);
LDAP_EXPORT int ldap_get_error_info(LDAP *ld, char **matchedp, char **errmsgp);
LDAP_EXPORT int ldap_set_error_info(LDAP *ld, int code, const char *matched, const char *errmsg);
LDAP_EXPORT int ldap_get_ext_error(LDAP *ld);

/* ---- LDAP URLs --------------------------------------------------------- */

LDAP_EXPORT int ldap_is_ldap_url(const char *url);
LDAP_EXPORT int ldap_url_parse(const char *url, LDAPURLDesc **ludpp);
LDAP_EXPORT void ldap_free_urldesc(LDAPURLDesc *ludp);
LDAP_EXPORT int ldap_url_search(LDAP *ld, const char *url, int attrsonly);
LDAP_EXPORT int ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res);
LDAP_EXPORT int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly,
                                   struct timeval *timeout, LDAPMessage **res);

/* ---- Distinguished names ----------------------------------------------- */

/* A parsed DN: RDNs in order, each a list of type=value elements. */
typedef struct ldap_ava {
    char *ava_type;
    char *ava_value; /* decoded */
} LDAPAva;

typedef struct ldap_rdn_elem {
    LDAPAva elem_ava;
    struct ldap_rdn_elem *elem_next;
} LDAPRdnElem;

typedef struct ldap_rdn {
    LDAPRdnElem *rdn_elems;
    int rdn_count;
    struct ldap_rdn *rdn_next;
} LDAPRdn;

typedef struct ldap_dn {
    LDAPRdn *dn_rdns;
    int dn_count;
    char *dn_norm;       /* canonical string */
    char *dn_norm_upper; /* the same in upper case */
} LDAPDn;

/* Modes of ldap_dn_parse: elements of a multi-valued RDN keep their order,
 * or are sorted by type (ignoring case) and value. */
#define LDAP_DN_MODE_ORDERED 98
#define LDAP_DN_MODE_SORTED  99

LDAP_EXPORT char *ldap_dn2ufn(const char *dn);
LDAP_EXPORT char **ldap_explode_dn(const char *dn, int notypes);
LDAP_EXPORT char **ldap_explode_rdn(const char *rdn, int notypes);
LDAP_EXPORT char **ldap_split_dns_name(const char *name);
/* The result is returned also when *err is set; the caller frees it. */
LDAP_EXPORT LDAPDn *ldap_dn_parse(const char *dn, int mode, int *err);
LDAP_EXPORT LDAPDn *ldap_dn_parent(const LDAPDn *dn, int *err);
LDAP_EXPORT LDAPDn *ldap_dn_concat(const LDAPDn *dn1, const LDAPDn *dn2, int *err);
LDAP_EXPORT void ldap_dn_dump(const LDAPDn *dn);
LDAP_EXPORT void ldap_dn_free(LDAPDn *dn);

/* ---- Code pages -------------------------------------------------------- */

LDAP_EXPORT int ldap_set_locale(const char *locale);
LDAP_EXPORT int ldap_set_iconv_codepage(const char *codepage);
LDAP_EXPORT int ldap_set_iconv_local_charset(const char *charset);
LDAP_EXPORT char *ldap_get_iconv_compliant_codepage(const char *name);
LDAP_EXPORT char *ldap_get_locale(void);
LDAP_EXPORT char *ldap_get_local_codepage(void);

/* Translations in the manner of iconv: on return *inlen holds the input
 * bytes left unconsumed and *outlen the output room left. */
LDAP_EXPORT int ldap_xlate_local_to_utf8(const char *in, size_t *inlen, char *out,
                                         size_t *outlen);
LDAP_EXPORT int ldap_xlate_utf8_to_local(const char *in, size_t *inlen, char *out,
                                         size_t *outlen);
LDAP_EXPORT int ldap_xlate_local_to_unicode(const char *in, size_t *inlen, char *out,
                                            size_t *outlen);
LDAP_EXPORT int ldap_xlate_unicode_to_local(const char *in, size_t *inlen, char *out,
                                            size_t *outlen);

/* Big-endian fixed-width Unicode units to UTF-8 and back; *out is new. */
LDAP_EXPORT int ldap_ucs_to_utf8(const unsigned char *in, size_t len, int width, char **out,
                                 size_t *outlen);
LDAP_EXPORT int ldap_utf8_to_ucs(const char *in, size_t len, unsigned char **out, size_t *outlen,
                                 int *width);

/* ---- SSL --------------------------------------------------------------- */

/* One-time SSL initialisation; timeout in seconds (0 = the default),
 * *reason receives the toolkit's code of a failure. */
LDAP_EXPORT int ldap_ssl_client_init(const char *key_database, const char *key_password,
                                     int timeout, int *reason);
LDAP_EXPORT int ldap_ssl_environment_init(const char *key_database, const char *key_password,
                                          int timeout, int *reason);
LDAP_EXPORT int ldap_ssl_set_fips_mode_np(int on);
/* Starts SSL on a session's connected socket (deprecated). */
LDAP_EXPORT int ldap_ssl_start(LDAP *ld, const char *key_database, const char *key_password,
                               const char *certlabel);
/* A session whose connections all use SSL; LDAPS_PORT is the usual port. */
LDAP_EXPORT LDAP *ldap_ssl_session_init(const char *host, int port, const char *certlabel);

/* StartTLS: asks the server of the session's open (or first) connection to
 * start TLS and runs the handshake on that connection, checking the
 * server's certificate chain and host name as an ldaps session does. The
 * trust anchors are those of the current SSL environment; without
 * ldap_ssl_client_init, SSL is initialised with the installation's default
 * key database. 0 once the connection is secure; else the server's refusal
 * (a protocol result code) with the connection still usable in the clear,
 * or LDAP_SSL_HANDSHAKE_FAILED (and the like) with the connection closed, so
 * that nothing is ever sent over a half-secure one. */
#define LDAP_EXOP_START_TLS "1.3.6.1.4.1.1466.20037"
LDAP_EXPORT int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* The TLS toolkit's entry points, copied into table in this order:
 * environment open, close, init; secure socket open, init, close, read,
 * write; attribute set buffer, get buffer, set numeric value, get numeric
 * value, set enum, get enum, set callback, get cert info; get cert by label.
 * Entries are NULL while the toolkit is not loaded; callers cast each to
 * its real type. */
#define LDAP_TAV_FUNCTION_COUNT 17
typedef int (*LDAPTavFunction)(void);
LDAP_EXPORT void ldap_ssl_get_tav_functions(LDAPTavFunction table[LDAP_TAV_FUNCTION_COUNT]);

/* ---- Server location --------------------------------------------------- */

#define LDAP_SERVER_CACHE_FILE "/etc/ldap_server_info.conf"

/* LDAPServerQuery.lookup_mode */
#define LDAP_LOCATE_CACHE_THEN_DNS 0
#define LDAP_LOCATE_CACHE_ONLY     1
#define LDAP_LOCATE_DNS_ONLY       2

/* LDAPServerQuery.dns_transport */
#define LDAP_DNS_UDP_THEN_TCP 0
#define LDAP_DNS_UDP          1
#define LDAP_DNS_TCP          2

/* LDAPServerInfo.replica */
#define LDAP_SERVER_UNKNOWN 0
#define LDAP_SERVER_MASTER  1
#define LDAP_SERVER_REPLICA 2

/* LDAPServerInfo.sec_flag */
#define LDAP_SERVER_SEC_UNKNOWN 0
#define LDAP_SERVER_SEC_PLAIN   1
#define LDAP_SERVER_SEC_SSL     2

/* One server; the list owns every text. */
typedef struct ldap_server_info {
    char *host;
    unsigned short port;
    char *suffix;
    char *service;
    char *domain;
    int replica;
    int sec_flag;
    unsigned short priority;
    unsigned short weight;
    char *vendor;
    char *info;
    struct ldap_server_info *prev;
    struct ldap_server_info *next;
} LDAPServerInfo;

/* A discovery request; zero and NULL fields take the defaults. */
typedef struct ldap_server_query {
    int lookup_mode;
    char *cache_file;
    void *reserved1;
    char *service_key;
    char *enetwork_domain;
    char **name_servers;
    char **domains;
    int dns_transport;
    int timeout;
    char *dn;
    char *protocol;
    void *reserved2;
} LDAPServerQuery;

LDAP_EXPORT int ldap_server_locate(LDAPServerQuery *query, LDAPServerInfo **server_info_listpp);
LDAP_EXPORT int ldap_server_free_list(LDAPServerInfo *list);
LDAP_EXPORT int ldap_server_cache_save(const char *file, unsigned long seconds,
                                       LDAPServerInfo *list);
/* Prints the list on the standard output stream. */
LDAP_EXPORT void ldap_server_print_list(LDAPServerInfo *list);

/* ---- Client plug-ins and parameter blocks ------------------------------ */

/* Parameter block keys. */
#define LDAP_PB_PLUGIN_TYPE     101
#define LDAP_PB_PLUGIN_ARGV     102
#define LDAP_PB_PLUGIN_ARGC     103
#define LDAP_PB_LD              106
#define LDAP_PB_HOST            107
#define LDAP_PB_BIND_DN         201
#define LDAP_PB_BIND_CRED       202
#define LDAP_PB_SASL_MECHANISM  204
#define LDAP_PB_CLIENT_CONTROLS 205
#define LDAP_PB_SERVER_CONTROLS 206
#define LDAP_PB_OPT54_VALUE     208
#define LDAP_PB_PLUGIN_ENTRY    301
#define LDAP_PB_PLUGIN_CLOSE    302
#define LDAP_PB_OPT55_ADDR      310

/* The default name of a plug-in's initialisation function. */
#define LDAP_PLUGIN_INIT_NAME "ldap_plugin_init"

/* A list of (key, untyped value) pairs exchanged with a plug-in. */
typedef struct ldap_pblock LDAPPBlock;

/* A plug-in's initialisation function, its work entry (left under
 * LDAP_PB_PLUGIN_ENTRY) and its close function (LDAP_PB_PLUGIN_CLOSE). */
typedef int(LDAPPluginFunction)(LDAPPBlock *pb);

typedef struct ldap_plugin_desc {
    char *plugin_type;
    char *plugin_subtype;
    char *plugin_path;
    char *plugin_init_function; /* NULL = LDAP_PLUGIN_INIT_NAME */
    char *plugin_args;
} LDAPPluginDesc;

LDAP_EXPORT int ldap_register_plugin(LDAPPluginDesc *desc, int load);
LDAP_EXPORT int ldap_register_plugin_always(LDAPPluginDesc *desc);
LDAP_EXPORT int ldap_get_plugin_list(LDAPPluginDesc ***list);
LDAP_EXPORT int ldap_free_plugin_list(LDAPPluginDesc ***list);

LDAP_EXPORT LDAPPBlock *ldap_pblock_new(void);
LDAP_EXPORT int ldap_pblock_set(LDAPPBlock *pb, int key, void *value);
/* 0, or 1 when the key is absent. */
LDAP_EXPORT int ldap_pblock_get(LDAPPBlock *pb, int key, void **value);
/* Frees the block, not the values. */
LDAP_EXPORT void ldap_pblock_free(LDAPPBlock *pb);

/* ---- Stored user information ------------------------------------------- */

#define LDAP_USERINFO_TEXT      1
#define LDAP_USERINFO_PROTECTED 2
#define LDAP_USERINFO_ENETWORK  3

#define LDAP_SHA1_DIGEST_LENGTH 20

/* A NULL path means "ldap_user_info" in the user's home directory. */
LDAP_EXPORT int ldap_userinfo_set(const char *path, int item, const void *data, size_t length);
LDAP_EXPORT int ldap_userinfo_get(const char *path, int item, void **data, size_t *length);
LDAP_EXPORT int ldap_userinfo_set_text(const char *text, const char *path);
LDAP_EXPORT int ldap_userinfo_get_text(char **text, const char *path);
LDAP_EXPORT int ldap_userinfo_set_enetwork(const char *text, const char *path);
LDAP_EXPORT int ldap_userinfo_get_enetwork(char **text, const char *path);
LDAP_EXPORT int ldap_userinfo_set_protected(const char *key, const void *data, size_t length,
                                            const char *path);
LDAP_EXPORT int ldap_userinfo_get_protected(const char *key, void **data, size_t *length,
                                            const char *path);
LDAP_EXPORT void ldap_sha1(const void *data, size_t length,
                           unsigned char digest[LDAP_SHA1_DIGEST_LENGTH]);

/* ---- Trace ------------------------------------------------------------- */

/* Trace classes: the first argument of ldap_debug_print. A record of a
 * class is written when the class's mask meets the trace level. */
#define LDAP_TRC_GENERAL  0xC8010000u
#define LDAP_TRC_CONN     0xC8040000u
#define LDAP_TRC_XLATE    0xC8050000u
#define LDAP_TRC_BER      0xC8060000u
#define LDAP_TRC_DN       0xC80D0000u
#define LDAP_TRC_REFERRAL 0xC8100000u
#define LDAP_TRC_ERROR    0xC8110000u
#define LDAP_TRC_DUMP     0xC8120000u
#define LDAP_TRC_ANY      0xC8130000u

LDAP_EXPORT void ldap_debug_print(unsigned int trace_class, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
LDAP_EXPORT void ldap_debug_vprint(unsigned int trace_class, const char *format, va_list args);
/* Hex and character dump of length bytes; the caller tests the level. */
LDAP_EXPORT void ldap_debug_dump(const void *address, short length, const char *title);
LDAP_EXPORT int ldap_get_debug_level(void);
LDAP_EXPORT void ldap_set_debug_level(int level);
LDAP_EXPORT void ldap_set_debug_level_ptr(const int *level);
LDAP_EXPORT int ldap_get_debug_level_from_env(void);
LDAP_EXPORT const char *ldap_get_debug_file(void);
/* 0, or an errno value (EINVAL for a missing path); "stderr" selects the
 * standard error stream. */
LDAP_EXPORT int ldap_set_debug_file(const char *path);
/* Reads LDAP_DEBUG, LDAP_DEBUG_FILE (once per process) and LDAP_DEBUG_TIME. */
LDAP_EXPORT void ldap_debug_time_init(void);

/* Locked access to the process environment. ldap_getenv returns a copy the
 * caller frees; ldap_putenv hands its string to the environment for good. */
LDAP_EXPORT int ldap_chkenv(const char *name);
LDAP_EXPORT char *ldap_getenv(const char *name);
LDAP_EXPORT int ldap_putenv(char *string);
/* Puts value in front of (position other than 1) or behind (position 1) the
 * separator-separated list in the variable name, unless already there. */
LDAP_EXPORT int ldap_change_env_var(int position, const char *name, char separator,
                                    const char *value);

#ifdef __cplusplus
}
#endif

#endif /* QUV_LDAP_H */
