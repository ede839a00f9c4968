// ldapdriver.h -- the LDAP client API as the plug-in calls it: the types a
// driver library exchanges with the plug-in and the table of its 25
// functions.
//
// The plug-in never calls an LDAP library by name. It calls through a
// driver table that is bound once per LDAPClient, either to a library
// loaded from the driver path or to the built-in client library. A driver
// library offers the classic LDAP C API (RFC 1823 and its version-3
// extensions) with these types; the result codes are the classic ones
// (81 server down, 91 connect error, ...). The types live in a namespace of
// their own so that they never meet the declarations of a real client
// library's header in one translation unit.
#ifndef DIRLDAP_LDAPDRIVER_H
#define DIRLDAP_LDAPDRIVER_H

#include <sys/time.h>

#include <cstddef>

namespace ldapapi {

// Opaque to the plug-in: a session, a result message, the state of an
// attribute walk.
struct LDAP;
struct LDAPMessage;
struct BerElement;

// A counted value.
struct berval {
    unsigned long bv_len;
    char* bv_val;
};

// One modification of an add or modify request. Bit 0x80 of mod_op says
// that the values are counted ones (mod_vals.modv_bvals). The member names
// are those of the C API, whose headers reach the union's members through
// the macros mod_values and mod_bvalues.
struct LDAPMod {
    int mod_op;
    char* mod_type;
    union mod_vals_u {
        char** modv_strvals;
        berval** modv_bvals;
    } mod_vals;
};

// Constants of the C API under names of their own: C headers define the
// C API's names as macros.
constexpr int kModAdd = 0x00;
constexpr int kModReplace = 0x02;
constexpr int kModBinaryValues = 0x80;

// A parsed LDAP URL; the plug-in reads only lud_host.
struct LDAPURLDesc {
    char* lud_scheme;
    char* lud_host;
    int lud_port;
    char* lud_dn;
    char** lud_attrs;
    int lud_scope;
    char* lud_filter;
    char* lud_string;
};

constexpr int kOptionProtocolVersion = 17;
// Time limits of a session, both a struct timeval: each connection attempt
// (network time-out) and each synchronous operation that passes no limit
// of its own.
constexpr int kOptionNetworkTimeout = 0x5005;
constexpr int kOptionTimeout = 0x5002;
// The result code of an operation whose time limit expired.
constexpr int kResultTimeout = 85;
constexpr int kScopeBase = 0;
constexpr int kScopeSubtree = 2;

}  // namespace ldapapi

// The 25 functions of a driver, in slot order. Slots 23 and 24 are
// optional and may stay null.
struct LDAPDriverTable {
    ldapapi::LDAP* (*ldap_init)(const char* host, int port);
    int (*ldap_msgfree)(ldapapi::LDAPMessage* result);
    char* (*ldap_err2string)(int code);
    int (*ldap_set_option)(ldapapi::LDAP* ld, int option, const void* value);
    int (*ldap_simple_bind_s)(ldapapi::LDAP* ld, const char* dn, const char* password);
    int (*ldap_unbind)(ldapapi::LDAP* ld);
    int (*ldap_search_st)(ldapapi::LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                          int attrsonly, struct timeval* timeout, ldapapi::LDAPMessage** result);
    int (*ldap_url_search_st)(ldapapi::LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                              ldapapi::LDAPMessage** result);
    int (*ldap_url_parse)(const char* url, ldapapi::LDAPURLDesc** description);
    void (*ldap_free_urldesc)(ldapapi::LDAPURLDesc* description);
    int (*ldap_count_entries)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* result);
    int (*ldap_add_s)(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods);
    int (*ldap_delete_s)(ldapapi::LDAP* ld, const char* dn);
    int (*ldap_modify_s)(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods);
    int (*ldap_modrdn_s)(ldapapi::LDAP* ld, const char* dn, const char* newRDN);
    ldapapi::LDAPMessage* (*ldap_first_entry)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* result);
    ldapapi::LDAPMessage* (*ldap_next_entry)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry);
    char* (*ldap_get_dn)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry);
    void (*ldap_memfree)(void* pointer);
    char* (*ldap_first_attribute)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement** ber);
    char* (*ldap_next_attribute)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement* ber);
    ldapapi::berval** (*ldap_get_values_len)(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, const char* attribute);
    void (*ldap_value_free_len)(ldapapi::berval** values);
    int (*ldap_get_errno)(ldapapi::LDAP* ld);
    void (*ldap_ber_free)(ldapapi::BerElement* ber, int freeBuffer);
};

// Functions a driver may offer beyond the table, resolved by name when the
// table is bound; each may stay null.
struct LDAPDriverExtras {
    // Frees a session and everything it holds without sending an
    // UnbindRequest.
    int (*ldap_destroy)(ldapapi::LDAP* ld);
};

constexpr std::size_t kDriverSlotCount = 25;
static_assert(sizeof(LDAPDriverTable) == kDriverSlotCount * sizeof(void (*)()),
              "the driver table is 25 function pointers");

// Binds every slot of `table` and every extra to the plug-in's own LDAP
// client library. Only present when the plug-in is built with its built-in
// driver.
void bindBuiltinDriver(LDAPDriverTable& table, LDAPDriverExtras& extras);

#endif
