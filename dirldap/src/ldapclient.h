// ldapclient.h -- one LDAP session, reached through a driver table.
//
// LDAPClient opens and binds the session, searches by base DN or by LDAP
// URL, keeps the result of the last search for the entry walk of
// LDAPSearchResults, performs updates, and turns every failure of the
// directory into a TAVDIRException with a readable message. It is not safe
// for concurrent use; its owner serialises all calls.
#ifndef DIRLDAP_LDAPCLIENT_H
#define DIRLDAP_LDAPCLIENT_H

#include <sys/time.h>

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
    // otherwise drops it: everything it holds is released (with a driver
    // that offers ldap_destroy) and nothing is sent. Returns 0.
    int logout(int unbind);
    // Opens an unbound session to the default host when there is none.
    // Returns 1 when a session exists afterwards, else 0.
    int openForURI();
    bool hasSession() const { return ld != nullptr; }

    // The time limit of each connection attempt, bind and search of the
    // sessions opened from now on; a limit that expires fails the call as
    // an unreachable server does, with "timed out" in the message.
    void setTimeLimit(const struct timeval& limit) { timeLimit = limit; }
    const struct timeval& getTimeLimit() const { return timeLimit; }
    // The time limit the host set in the environment variable
    // QUV_LDAP_PLUGIN_TIMEOUT (seconds, fractions allowed), else 30 s.
    static struct timeval configuredTimeLimit();

    // The code of the last operation: the session's last result code, or
    // the one stored when the plug-in refused a request itself.
    int getErrno() const;
    // The text of `code`, or of getErrno() when `code` is 0.
    const char* errorString(int code) const;

    // Search by base DN; returns the number of entries. Throws 576002
    // without a session and 576004 when the search fails.
    int search(const char* base, int scope, const char* filter, char** attrs, int attrsonly);
    // Search by LDAP URL; returns the number of entries. Throws 576004, or
    // 576002 when the time limit expired. A URL naming no server (also
    // after its domain components were tried) is searched through the
    // client's own session; a URL naming a server through a new anonymous
    // session of its own, so that the configured identity never reaches
    // another server and the client's session is left as it was.
    int searchByURI(const TAVString& uri, int attrsonly);
    // True when searchByURI would search `uri` through the client's own
    // session.
    bool searchesOwnSession(const TAVString& uri) const;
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
    // The URL to search for `uri`, and whether it names a server.
    TAVString effectiveURL(const TAVString& uri, bool& namesServer) const;
    // Opens a session to `hostText` (null: the default host) with the
    // protocol version and the time limits set.
    ldapapi::LDAP* openSession(const char* hostText);
    // Releases `session` without an unbind request and forgets it.
    void dropSession(ldapapi::LDAP*& session);
    void closeURLSession();
    // The session the held result came from.
    ldapapi::LDAP* resultSession() const { return urlSession != nullptr ? urlSession : ld; }
    // True when a call that began at `start` and failed with `code` ran
    // into the time limit.
    bool timedOut(int code, const struct timeval& start) const;
    int applyModifications(LDAPAttrMap& entry, const char* dn, int operation);

    ldapapi::LDAP* ld = nullptr;
    // The anonymous session of the last search by a URL naming a server,
    // kept while its result is held.
    ldapapi::LDAP* urlSession = nullptr;
    // The session of the last operation, whose result code getErrno reads.
    ldapapi::LDAP* lastSession = nullptr;
    ldapapi::LDAPMessage* result = nullptr;
    ldapapi::LDAPMessage* currentEntry = nullptr;
    int rc = 0;
    // True when rc was set by the plug-in itself after the last operation
    // of a session.
    bool rcIsOwn = false;
    struct timeval timeLimit = configuredTimeLimit();
    TAVConstString host;
    int port;
    int version;
    void* driverLibrary = nullptr;
    LDAPDriverTable driver{};
    LDAPDriverExtras extras{};
};

// Writes one modification for tracing.
std::ostream& operator<<(std::ostream& out, const ldapapi::LDAPMod& mod);

#endif
