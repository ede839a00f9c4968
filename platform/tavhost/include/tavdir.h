// tavdir.h -- the toolkit's directory interface: connect infos, directory
// managers and their exception.
//
// A directory plug-in registers a factory with TAVLibraryManager. The
// toolkit calls it with a connect info and receives a TAVDIRManager, which
// fetches certificates and revocation lists from the directory.
#ifndef TAV_DIR_H
#define TAV_DIR_H

#include "tavasn.h"
#include "tavbuffer.h"
#include "tavexception.h"
#include "tavexport.h"
#include "tavstring.h"

class TAV_EXPORT TAVDIRException : public TAVException {
public:
    using TAVException::TAVException;
    TAVDIRException(const TAVDIRException&) = default;
    TAVDIRException& operator=(const TAVDIRException&) = default;
    ~TAVDIRException() override;
};

// The parameters of a directory connection. Virtual operations in this
// order: destructor, clone, kind test.
class TAV_EXPORT TAVDIRConnectInfo {
public:
    virtual ~TAVDIRConnectInfo();
    // A new copy owned by the caller.
    virtual TAVDIRConnectInfo* clone() const = 0;
    // Nonzero when this object is of the kind named `className` (its own
    // class name or that of a base).
    virtual int isKindOf(const TAVString& className) const;
    static TAVString getClassName();

    class LDAP;

protected:
    TAVDIRConnectInfo() = default;
    TAVDIRConnectInfo(const TAVDIRConnectInfo&) = default;
    TAVDIRConnectInfo& operator=(const TAVDIRConnectInfo&) = default;
};

// An LDAP directory. `version` 1 selects LDAP version 3, any other value
// version 2. `errorMode` 0 reports every failure, 1 every failure but a
// missing entry, any other value none. An empty `driverPath` selects the
// plug-in's built-in LDAP client; otherwise it names the LDAP client
// library to load.
class TAV_EXPORT TAVDIRConnectInfo::LDAP : public TAVDIRConnectInfo {
public:
    LDAP();
    LDAP(const TAVConstString& host, int port, const TAVConstString& userDN, const TAVBuffer& password,
         int version, int errorMode, const TAVConstString& driverPath);
    LDAP(const LDAP&) = default;
    LDAP& operator=(const LDAP&) = default;
    ~LDAP() override;
    LDAP* clone() const override;
    int isKindOf(const TAVString& className) const override;
    static TAVString getClassName();

    TAVConstString host;
    int port;
    TAVConstString userDN;
    TAVBuffer password;
    int version;
    int errorMode;
    TAVConstString driverPath;
};

// A directory manager. Objects it returns belong to the caller.
class TAV_EXPORT TAVDIRManager {
public:
    TAVDIRManager();
    TAVDIRManager(const TAVDIRManager&) = default;
    TAVDIRManager& operator=(const TAVDIRManager&) = delete;
    virtual ~TAVDIRManager();

    virtual TAVDIRManager* duplicate() const = 0;
    virtual TAVASNCertificateContainer* getCACertificates(const TAVASNx500Name& name) = 0;
    virtual TAVASNCertificateContainer* getUserCertificates(const TAVASNx500Name& name) = 0;
    virtual TAVASNCRLContainer* getARLs(const TAVASNx500Name& name) = 0;
    virtual TAVASNCRLContainer* getCRLs(const TAVASNx500Name& name) = 0;
    virtual TAVASNCRLContainer* getViaURI(const TAVString& uri) = 0;
    virtual int validateConnection() = 0;
    // True for "TAVDIRManager".
    virtual int isKindOf(const TAVString& className) const;
    virtual TAVString getClassName() const;
};

#endif
