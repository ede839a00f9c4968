// A driver library for the plug-in built on Debian's OpenLDAP client
// library, for tests and the demonstration.
//
// OpenLDAP offers most of the driver's functions itself; they are found in
// it, a dependency of this library, and reach the plug-in unchanged. This
// library adds what OpenLDAP lacks (ldap_url_search_st, ldap_get_errno,
// ldap_ber_free) and replaces what must differ: the classic result codes,
// the plug-in's layout of a parsed URL, and synchronous calls that wait at
// most a bounded time. Its version script gives its names a version of
// their own, so that OpenLDAP's internal calls keep reaching OpenLDAP.
//
// Built twice: with the optional functions, and (TAVTEST_WITHOUT_OPTIONAL)
// without ldap_get_errno and ldap_ber_free.
#include "peer.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

DRIVER_EXPORT ldapapi::LDAP* ldap_init(const char* host, int port) {
    return peer::init(host, port);
}

DRIVER_EXPORT char* ldap_err2string(int code) {
    return peer::errorText(code);
}

DRIVER_EXPORT int ldap_simple_bind_s(ldapapi::LDAP* ld, const char* dn, const char* password) {
    return peer::simpleBind(ld, dn, password);
}

DRIVER_EXPORT int ldap_unbind(ldapapi::LDAP* ld) {
    return peer::unbind(ld);
}

// Beyond the driver table: frees a session without an unbind request.
// OpenLDAP has a function of this name, which must not be found in its
// place: the driver keeps a list of its open sessions.
DRIVER_EXPORT int ldap_destroy(ldapapi::LDAP* ld) {
    return peer::destroy(ld);
}

DRIVER_EXPORT int ldap_search_st(ldapapi::LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                 int attrsonly, struct timeval* timeout, ldapapi::LDAPMessage** result) {
    return peer::search(ld, base, scope, filter, attrs, attrsonly, timeout, result);
}

DRIVER_EXPORT int ldap_url_search_st(ldapapi::LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                                     ldapapi::LDAPMessage** result) {
    return peer::urlSearch(ld, url, attrsonly, timeout, result);
}

DRIVER_EXPORT int ldap_url_parse(const char* url, ldapapi::LDAPURLDesc** description) {
    return peer::urlParse(url, description);
}

DRIVER_EXPORT void ldap_free_urldesc(ldapapi::LDAPURLDesc* description) {
    peer::freeURLDesc(description);
}

DRIVER_EXPORT int ldap_add_s(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    return peer::add(ld, dn, mods);
}

DRIVER_EXPORT int ldap_delete_s(ldapapi::LDAP* ld, const char* dn) {
    return peer::remove(ld, dn);
}

DRIVER_EXPORT int ldap_modify_s(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    return peer::modify(ld, dn, mods);
}

DRIVER_EXPORT int ldap_modrdn_s(ldapapi::LDAP* ld, const char* dn, const char* newRDN) {
    return peer::modifyRDN(ld, dn, newRDN);
}

#ifndef TAVTEST_WITHOUT_OPTIONAL

DRIVER_EXPORT int ldap_get_errno(ldapapi::LDAP* ld) {
    return peer::lastError(ld);
}

DRIVER_EXPORT void ldap_ber_free(ldapapi::BerElement* ber, int freeBuffer) {
    peer::freeElement(ber, freeBuffer);
}

#else

// Without ldap_ber_free the plug-in leaves the attribute walk's element to
// the driver, which releases it when the walk ends.
DRIVER_EXPORT char* ldap_first_attribute(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement** ber) {
    return peer::firstAttributeReleasingAtEnd(ld, entry, ber);
}

DRIVER_EXPORT char* ldap_next_attribute(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement* ber) {
    return peer::nextAttributeReleasingAtEnd(ld, entry, ber);
}

#endif
