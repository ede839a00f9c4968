// ldapclient.h -- one LDAP session, reached through a driver table.
//
// LDAPClient opens and binds the session, searches by base DN or by LDAP
// URL, keeps the result of the last search for the entry walk of
// LDAPSearchResults, performs updates, and turns every failure of the
// directory into a TAVDIRException with a readable message. It is not safe
// for concurrent use; its owner serialises all calls.
#ifndef DIRLDAP_LDAPCLIENT_H
#define DIRLDAP_LDAPCLIENT_H

#include <ostream>

#include "ldapdriver.h"
#include "tavbuffer.h"
#include "tavstring.h"

class LDAPAttrMap;

class LDAPClient {
public:
    // Binds the driver table (an empty `driverPath` selects the built-in
    // driver); does not contact the server. Throws TAVDIRException 576001
    // when the driver cannot be bound.
    LDAPClient(const TAVConstString& host, const TAVConstString& driverPath, int port, int version);
    // Releases the last result, unbinds and unloads the driver.
    ~LDAPClient();
    LDAPClient(const LDAPClient&) = delete;
    LDAPClient& operator=(const LDAPClient&) = delete;

    // Opens and binds a session; either text may be null (anonymous bind).
    // Returns 0; throws TAVDIRException 576002 or 576009.
    int login(const char* userDN, const char* password);
    // The same with a password of counted bytes; the zero-terminated copy
    // made for the driver is wiped before it is released, also when the
    // login throws.
    int login(const TAVConstString& userDN, const TAVASNCBuffer& password);
    // Logs in to another server.
    int login(const TAVConstString& host, int port, const TAVConstString& userDN, const TAVASNCBuffer& password);
    // Closes the session with an unbind request when `unbind` is nonzero,
    // otherwise drops it. Returns 0.
    int logout(int unbind);
    // Opens an unbound session to the default host when there is none.
    // Returns 1 when a session exists afterwards, else 0.
    int openForURI();
    bool hasSession() const { return ld != nullptr; }

    // The session's last result code, or the last stored one.
    int getErrno() const;
    // The text of `code`, or of getErrno() when `code` is 0.
    const char* errorString(int code) const;

    // Search by base DN; returns the number of entries. Throws 576002
    // without a session and 576004 when the search fails.
    int search(const char* base, int scope, const char* filter, char** attrs, int attrsonly);
    // Search by LDAP URL; returns the number of entries. Throws 576004.
    int searchByURI(const TAVString& uri, int attrsonly);
    // Puts the host named by the DN's domain components into a host-less
    // URL: ldap:///cn=CA1,dc=example,dc=com?... becomes
    // ldap://example.com/cn=CA1,dc=example,dc=com?...
    static TAVString hostFromDomainComponents(const TAVString& url);

    // The entry walk over the last search result.
    int countEntries();
    ldapapi::LDAPMessage* firstEntry();
    ldapapi::LDAPMessage* nextEntry();
    char* getDN();
    void memFree(void* pointer);
    char* firstAttribute(ldapapi::BerElement** ber);
    char* nextAttribute(ldapapi::BerElement* ber);
    ldapapi::berval** getValuesLen(const char* attribute);
    void valueFreeLen(ldapapi::berval** values);
    void berFree(ldapapi::BerElement* ber);

    // Updates: 1 when the server answered 0, else 0, the result code kept
    // in the stored result code. Without a session nothing is sent and 0 is
    // returned. A null `dn` of addEntry and modifyEntry is taken from the
    // entry's "dn" attribute.
    int addEntry(LDAPAttrMap& entry, const char* dn);
    int modifyEntry(LDAPAttrMap& entry, const char* dn);
    int deleteEntry(const char* dn);
    int modifyRDN(const char* dn, const char* newRDN);

    // The driver's handle and table, for tests of the binding.
    void* driverHandle() const { return driverLibrary; }
    const LDAPDriverTable& driverTable() const { return driver; }

private:
    void connectDynamic(const TAVConstString& driverPath);
    void releaseResult();
    int applyModifications(LDAPAttrMap& entry, const char* dn, int operation);

    ldapapi::LDAP* ld = nullptr;
    ldapapi::LDAPMessage* result = nullptr;
    ldapapi::LDAPMessage* currentEntry = nullptr;
    int rc = 0;
    TAVConstString host;
    int port;
    int version;
    void* driverLibrary = nullptr;
    LDAPDriverTable driver{};
};

// Writes one modification for tracing.
std::ostream& operator<<(std::ostream& out, const ldapapi::LDAPMod& mod);

#endif
