// The built-in driver: the driver table bound to the plug-in's own LDAP
// client library, which is linked into the plug-in with its symbols hidden.
//
// Each slot is bound to a small adapter that converts the plug-in's driver
// types (ldapapi::) to the client library's own and calls the function of
// the same name. The two sets of types describe the same records; the
// assertions below hold them to one layout.
#include <ldap.h>

#include <cstddef>
#include <cstdlib>

#include "ldapdriver.h"

static_assert(sizeof(ldapapi::berval) == sizeof(::berval));
static_assert(offsetof(ldapapi::berval, bv_len) == offsetof(::berval, bv_len));
static_assert(offsetof(ldapapi::berval, bv_val) == offsetof(::berval, bv_val));
static_assert(sizeof(ldapapi::LDAPMod) == sizeof(::LDAPMod));
static_assert(offsetof(ldapapi::LDAPMod, mod_op) == offsetof(::LDAPMod, mod_op));
static_assert(offsetof(ldapapi::LDAPMod, mod_type) == offsetof(::LDAPMod, mod_type));
static_assert(offsetof(ldapapi::LDAPMod, mod_vals) == offsetof(::LDAPMod, mod_bvalues));
static_assert(offsetof(ldapapi::LDAPURLDesc, lud_host) == offsetof(::LDAPURLDesc, lud_host));

namespace {

::LDAP* session(ldapapi::LDAP* ld) {
    return reinterpret_cast<::LDAP*>(ld);
}

::LDAPMessage* message(ldapapi::LDAPMessage* m) {
    return reinterpret_cast<::LDAPMessage*>(m);
}

ldapapi::LDAPMessage* driverMessage(::LDAPMessage* m) {
    return reinterpret_cast<ldapapi::LDAPMessage*>(m);
}

::LDAPMod** modifications(ldapapi::LDAPMod** mods) {
    return reinterpret_cast<::LDAPMod**>(mods);
}

ldapapi::LDAP* builtinInit(const char* host, int port) {
    return reinterpret_cast<ldapapi::LDAP*>(::ldap_init(host, port));
}

int builtinMsgfree(ldapapi::LDAPMessage* result) {
    return ::ldap_msgfree(message(result));
}

char* builtinErr2string(int code) {
    // The driver table has the classic signature; the text is never written.
    return const_cast<char*>(::ldap_err2string(code));
}

int builtinSetOption(ldapapi::LDAP* ld, int option, const void* value) {
    return ::ldap_set_option(session(ld), option, value);
}

int builtinSimpleBind(ldapapi::LDAP* ld, const char* dn, const char* password) {
    return ::ldap_simple_bind_s(session(ld), dn, password);
}

int builtinUnbind(ldapapi::LDAP* ld) {
    return ::ldap_unbind(session(ld));
}

int builtinSearch(ldapapi::LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                  struct timeval* timeout, ldapapi::LDAPMessage** result) {
    return ::ldap_search_st(session(ld), base, scope, filter, attrs, attrsonly, timeout,
                            reinterpret_cast<::LDAPMessage**>(result));
}

int builtinURLSearch(ldapapi::LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                     ldapapi::LDAPMessage** result) {
    return ::ldap_url_search_st(session(ld), url, attrsonly, timeout, reinterpret_cast<::LDAPMessage**>(result));
}

int builtinURLParse(const char* url, ldapapi::LDAPURLDesc** description) {
    return ::ldap_url_parse(url, reinterpret_cast<::LDAPURLDesc**>(description));
}

void builtinFreeURLDesc(ldapapi::LDAPURLDesc* description) {
    ::ldap_free_urldesc(reinterpret_cast<::LDAPURLDesc*>(description));
}

int builtinCountEntries(ldapapi::LDAP* ld, ldapapi::LDAPMessage* result) {
    return ::ldap_count_entries(session(ld), message(result));
}

int builtinAdd(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    return ::ldap_add_s(session(ld), dn, modifications(mods));
}

int builtinDelete(ldapapi::LDAP* ld, const char* dn) {
    return ::ldap_delete_s(session(ld), dn);
}

int builtinModify(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    return ::ldap_modify_s(session(ld), dn, modifications(mods));
}

// The driver table's modify-RDN takes no delete-old-RDN flag; the old RDN
// value is removed, as the three-argument form of the C API has always done.
int builtinModifyRDN(ldapapi::LDAP* ld, const char* dn, const char* newRDN) {
    return ::ldap_modrdn_s(session(ld), dn, newRDN, 1);
}

ldapapi::LDAPMessage* builtinFirstEntry(ldapapi::LDAP* ld, ldapapi::LDAPMessage* result) {
    return driverMessage(::ldap_first_entry(session(ld), message(result)));
}

ldapapi::LDAPMessage* builtinNextEntry(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry) {
    return driverMessage(::ldap_next_entry(session(ld), message(entry)));
}

char* builtinGetDN(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry) {
    return ::ldap_get_dn(session(ld), message(entry));
}

void builtinMemfree(void* pointer) {
    ::ldap_memfree(static_cast<char*>(pointer));
}

char* builtinFirstAttribute(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement** ber) {
    return ::ldap_first_attribute(session(ld), message(entry), reinterpret_cast<::BerElement**>(ber));
}

char* builtinNextAttribute(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement* ber) {
    return ::ldap_next_attribute(session(ld), message(entry), reinterpret_cast<::BerElement*>(ber));
}

ldapapi::berval** builtinGetValuesLen(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, const char* attribute) {
    return reinterpret_cast<ldapapi::berval**>(::ldap_get_values_len(session(ld), message(entry), attribute));
}

void builtinValueFreeLen(ldapapi::berval** values) {
    ::ldap_value_free_len(reinterpret_cast<::berval**>(values));
}

int builtinGetErrno(ldapapi::LDAP* ld) {
    return ::ldap_get_errno(session(ld));
}

// The attribute-walk element holds a copy of the entry's decoding state and
// shares the entry's buffer, which the result chain releases; only the
// record itself is freed here, whatever the free-buffer flag says.
void builtinBerFree(ldapapi::BerElement* ber, int /*freeBuffer*/) {
    std::free(ber);
}

int builtinDestroy(ldapapi::LDAP* ld) {
    return ::ldap_destroy(session(ld));
}

}  // namespace

void bindBuiltinDriver(LDAPDriverTable& table, LDAPDriverExtras& extras) {
    extras.ldap_destroy = builtinDestroy;
    table.ldap_init = builtinInit;
    table.ldap_msgfree = builtinMsgfree;
    table.ldap_err2string = builtinErr2string;
    table.ldap_set_option = builtinSetOption;
    table.ldap_simple_bind_s = builtinSimpleBind;
    table.ldap_unbind = builtinUnbind;
    table.ldap_search_st = builtinSearch;
    table.ldap_url_search_st = builtinURLSearch;
    table.ldap_url_parse = builtinURLParse;
    table.ldap_free_urldesc = builtinFreeURLDesc;
    table.ldap_count_entries = builtinCountEntries;
    table.ldap_add_s = builtinAdd;
    table.ldap_delete_s = builtinDelete;
    table.ldap_modify_s = builtinModify;
    table.ldap_modrdn_s = builtinModifyRDN;
    table.ldap_first_entry = builtinFirstEntry;
    table.ldap_next_entry = builtinNextEntry;
    table.ldap_get_dn = builtinGetDN;
    table.ldap_memfree = builtinMemfree;
    table.ldap_first_attribute = builtinFirstAttribute;
    table.ldap_next_attribute = builtinNextAttribute;
    table.ldap_get_values_len = builtinGetValuesLen;
    table.ldap_value_free_len = builtinValueFreeLen;
    table.ldap_get_errno = builtinGetErrno;
    table.ldap_ber_free = builtinBerFree;
}
