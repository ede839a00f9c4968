// peer.h -- what the exported functions of the OpenLDAP driver call: thin
// wrappers around Debian's OpenLDAP client library that speak the driver
// types of the plug-in and the classic result codes.
//
// The OpenLDAP header and the plug-in's driver types declare functions of
// the same names with different types, so they live in separate
// translation units: peer.cpp sees OpenLDAP's header, driver.cpp does not.
#ifndef TAVTEST_DRIVER_PEER_H
#define TAVTEST_DRIVER_PEER_H

#include <sys/time.h>

#include "ldapdriver.h"

namespace peer {

ldapapi::LDAP* init(const char* host, int port);
int simpleBind(ldapapi::LDAP* ld, const char* dn, const char* password);
int unbind(ldapapi::LDAP* ld);
// Frees a session without an unbind request.
int destroy(ldapapi::LDAP* ld);
int search(ldapapi::LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           struct timeval* timeout, ldapapi::LDAPMessage** result);
int urlSearch(ldapapi::LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
              ldapapi::LDAPMessage** result);
int urlParse(const char* url, ldapapi::LDAPURLDesc** description);
void freeURLDesc(ldapapi::LDAPURLDesc* description);
int add(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods);
int remove(ldapapi::LDAP* ld, const char* dn);
int modify(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods);
int modifyRDN(ldapapi::LDAP* ld, const char* dn, const char* newRDN);
char* errorText(int code);
int lastError(ldapapi::LDAP* ld);
void freeElement(ldapapi::BerElement* ber, int freeBuffer);
// The attribute walk, for the variant of the driver that has no
// ldap_ber_free: it releases the walk's element itself when the walk ends.
char* firstAttributeReleasingAtEnd(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement** ber);
char* nextAttributeReleasingAtEnd(ldapapi::LDAP* ld, ldapapi::LDAPMessage* entry, ldapapi::BerElement* ber);

}  // namespace peer

#endif
