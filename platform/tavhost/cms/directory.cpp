// The directory interface: connect infos, directory managers and their
// exception.
#include "tavdir.h"

// Implements run-time type checks by comparing class names as strings, with each derived class
// trying its own name before asking its base.
TAVDIRException::~TAVDIRException() = default;

TAVDIRConnectInfo::~TAVDIRConnectInfo() = default;

int TAVDIRConnectInfo::isKindOf(const TAVString& className) const {
    // getClassName is static here, so this compares with the base name even when the object is an
    // LDAP.
    return className == getClassName() ? 1 : 0;
}

TAVString TAVDIRConnectInfo::getClassName() {
    return "TAVDIRConnectInfo";
}

// 389 is the standard port for LDAP without TLS.
TAVDIRConnectInfo::LDAP::LDAP() : port(389), version(1), errorMode(0) {}

TAVDIRConnectInfo::LDAP::LDAP(const TAVConstString& host_, int port_, const TAVConstString& userDN_,
                              const TAVBuffer& password_, int version_, int errorMode_,
                              const TAVConstString& driverPath_)
    : host(host_),
      port(port_),
      userDN(userDN_),
      password(password_),
      version(version_),
      errorMode(errorMode_),
      driverPath(driverPath_) {}

TAVDIRConnectInfo::LDAP::~LDAP() = default;

TAVDIRConnectInfo::LDAP* TAVDIRConnectInfo::LDAP::clone() const {
    // The copy is allocated with new and handed over as a raw pointer, so the caller has to delete
    // it.
    return new LDAP(*this);
}

int TAVDIRConnectInfo::LDAP::isKindOf(const TAVString& className) const {
    // An LDAP object answers 1 to both "TAVDIRConnectInfo::LDAP" and "TAVDIRConnectInfo".
    return (className == getClassName() || TAVDIRConnectInfo::isKindOf(className)) ? 1 : 0;
}

TAVString TAVDIRConnectInfo::LDAP::getClassName() {
    return "TAVDIRConnectInfo::LDAP";
}

TAVDIRManager::TAVDIRManager() = default;

TAVDIRManager::~TAVDIRManager() = default;

int TAVDIRManager::isKindOf(const TAVString& className) const {
    return className == TAVString("TAVDIRManager") ? 1 : 0;
}

TAVString TAVDIRManager::getClassName() const {
    return "TAVDIRManager";
}
