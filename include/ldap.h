/*
 * ldap.h -- the C interface of the quvldap client library (RFC 1823 and its
 * version-3 extensions).
 *
 * Usable from C99 and C++. LDAP, LDAPMessage and BerElement are opaque to
 * applications.
 */
#ifndef QUV_LDAP_H
#define QUV_LDAP_H

#include <stdarg.h>
#include <lber.h>

#define LDAP_EXPORT LBER_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Trace ------------------------------------------------------------ */

/* Trace classes: the first argument of ldap_debug_print. */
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
LDAP_EXPORT void ldap_debug_dump(const void *address, short length, const char *title);
LDAP_EXPORT int ldap_get_debug_level(void);
LDAP_EXPORT void ldap_set_debug_level(int level);
LDAP_EXPORT void ldap_set_debug_level_ptr(const int *level);
LDAP_EXPORT int ldap_get_debug_level_from_env(void);
LDAP_EXPORT const char *ldap_get_debug_file(void);
LDAP_EXPORT int ldap_set_debug_file(const char *path);
LDAP_EXPORT void ldap_debug_time_init(void);

/* Locked access to the process environment. */
LDAP_EXPORT int ldap_chkenv(const char *name);
LDAP_EXPORT char *ldap_getenv(const char *name);
LDAP_EXPORT int ldap_putenv(char *string);
LDAP_EXPORT int ldap_change_env_var(int position, const char *name, char separator, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* QUV_LDAP_H */
