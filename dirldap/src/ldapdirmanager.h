// ldapdirmanager.h -- the LDAP directory manager.
//
// LDAPDIRManager fetches the CA certificates, user certificates, CRLs and
// ARLs stored in a directory entry named by a DN, or the revocation lists
// an LDAP URL names, through its own LDAPClient. Calls on one manager must
// not overlap; duplicate() gives an independent one.
#ifndef DIRLDAP_LDAPDIRMANAGER_H
#define DIRLDAP_LDAPDIRMANAGER_H

#include <memory>

#include "ldapdriver.h"
#include "tavdir.h"

class LDAPClient;
class LDAPSearchResults;

class LDAPDIRManager : public TAVDIRManager {
public:
    // Clones `connectInfo` and creates the client, which binds its driver.
    // Throws TAVDIRException 576001 when the driver cannot be bound.
    explicit LDAPDIRManager(const TAVDIRConnectInfo::LDAP& connectInfo);
    // A manager with a copy of the other's connect info and a client of its
    // own; no session is shared.
    LDAPDIRManager(const LDAPDIRManager& other);
    LDAPDIRManager& operator=(const LDAPDIRManager&) = delete;
    ~LDAPDIRManager() override;

    TAVDIRManager* duplicate() const override;
    TAVASNCertificateContainer* getCACertificates(const TAVASNx500Name& name) override;
    TAVASNCertificateContainer* getUserCertificates(const TAVASNx500Name& name) override;
    TAVASNCRLContainer* getARLs(const TAVASNx500Name& name) override;
    TAVASNCRLContainer* getCRLs(const TAVASNx500Name& name) override;
    TAVASNCRLContainer* getViaURI(const TAVString& uri) override;
    int validateConnection() override;
    int isKindOf(const TAVString& className) const override;
    TAVString getClassName() const override;

    // The client, for tests of its session handling.
    LDAPClient* getClient() const { return client.get(); }

private:
    void createClient();
    void loginClient();
    TAVASNCertificateContainer* getCertificateContainer(const TAVASNx500Name& name, const char* attribute, int scope);
    TAVASNCRLContainer* getRevocationListContainer(const TAVASNx500Name& name, const char* const* names);
    void getCertificates(const char* dn, const char* const* names, TAVASNCertificateContainer& container,
                         int scope);
    void getRevocationLists(const char* dn, const char* const* names, TAVASNCRLContainer& container);
    // Decodes one stored value into `object`; false when the value is a
    // text to be skipped. Throws when the value cannot be decoded.
    static bool decodeValue(const TAVBuffer& value, TAVASNObject& object);
    int searchWithRetry(const char* dn, const char* const* names, int scope);
    int searchViaURI(const TAVString& uri, int attrsonly);
    // Runs `attempt` (a login if needed and a search) and, when it fails
    // because the server is down or cannot be reached, drops the client's
    // session (with `dropSession`) and runs it once more; other failures go
    // by the error mode. `call` names the search in the trace; with
    // `traceFailure` a failure that is not retried is traced as well.
    template <typename Attempt>
    int withOneRetry(const char* call, bool traceFailure, bool dropSession, Attempt attempt);
    bool reportError(const TAVDIRException& exception) const;

    std::unique_ptr<TAVDIRConnectInfo::LDAP> connectInfo;
    std::unique_ptr<LDAPClient> client;
};

#endif
