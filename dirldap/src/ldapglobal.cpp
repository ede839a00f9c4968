// Registration of the plug-in with the toolkit.
#include "ldapglobal.h"

#include <cstdint>
#include <iostream>  // its stream initialiser is the first static object of this unit

#include "ldapdirmanager.h"
#include "ldaptrace.h"
#include "tavcms.h"
#include "tavdir.h"
#include "tavlib.h"

#define DIRLDAP_VISIBLE __attribute__((visibility("default"), used))

extern "C" DIRLDAP_VISIBLE const char tav7kemo_legal_notice[] =
    "Licensed Materials - Property of the quvldap project. libtav7kemo_64.so, the LDAP directory plug-in "
    "of the TAV toolkit, version 6.0. Use, duplication or disclosure is subject to the terms of its "
    "licence.";

extern "C" DIRLDAP_VISIBLE const char tav7kemo_source_ids[] =
    "@(#) dirldap/src/ldapglobal.cpp 6.0\n"
    "@(#) dirldap/src/ldapdirmanager.cpp 6.0\n"
    "@(#) dirldap/src/ldapclient.cpp 6.0\n"
    "@(#) dirldap/src/ldapsearch.cpp 6.0\n";

namespace {

constexpr int kBadArgumentsCode = 571002;

std::int64_t g_instanceCount = 0;

}  // namespace

LDAPGlobal::LDAPGlobal() {
    LDAP_TRACE_SCOPE("LDAPGlobal::ctor");
    if (++g_instanceCount == 1) {
        init();
    }
}

LDAPGlobal::~LDAPGlobal() {
    LDAP_TRACE_SCOPE("LDAPGlobal::dtor");
    if (--g_instanceCount == 0) {
        fini();
    }
}

void LDAPGlobal::init() {
    LDAP_TRACE_SCOPE("init");
    TAVLibraryManager::addLibEntry(TAVString("tav7kemo"), libraryFunction);
}

void LDAPGlobal::fini() {
    LDAP_TRACE_SCOPE("fini");
    TAVLibraryManager::removeLibEntries(libraryFunction);
}

void* libraryFunction(void* args) {
    LDAP_TRACE_SCOPE("libraryFunction");
    if (args == nullptr) {
        throw TAVDIRException(__FILE__, __LINE__, kBadArgumentsCode, "args cannot be NULL");
    }
    auto* info = static_cast<TAVDIRConnectInfo*>(args);
    if (info->isKindOf(TAVDIRConnectInfo::LDAP::getClassName()) == 0) {
        throw TAVDIRException(__FILE__, __LINE__, kBadArgumentsCode, "args is invalid");
    }
    TAVDIRManager* manager = new LDAPDIRManager(*static_cast<TAVDIRConnectInfo::LDAP*>(info));
    return manager;
}

// The static objects of the library, built in this order when it is loaded
// and destroyed in the reverse order when it is unloaded: the stream
// initialiser (from <iostream> above), the certificate library's lifetime
// object, and the registration.
static TAVCMSGlobal s_cmsGlobal;
static LDAPGlobal s_ldapGlobal;
