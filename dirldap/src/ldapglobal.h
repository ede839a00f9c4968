// ldapglobal.h -- registration of the plug-in with the toolkit.
//
// The plug-in offers no functions by symbol. While it is loaded, its
// factory libraryFunction is registered with the toolkit's library manager
// under the name "tav7kemo"; the toolkit calls it with a
// TAVDIRConnectInfo::LDAP and receives a new LDAPDIRManager it owns.
#ifndef DIRLDAP_LDAPGLOBAL_H
#define DIRLDAP_LDAPGLOBAL_H

// Drives the registration: the first LDAPGlobal constructed registers the
// factory, the last one destroyed removes it. The instance count is a plain
// integer: objects are made and destroyed while the library is loaded and
// unloaded, on the loading thread.
class LDAPGlobal {
public:
    LDAPGlobal();
    ~LDAPGlobal();
    LDAPGlobal(const LDAPGlobal&) = delete;
    LDAPGlobal& operator=(const LDAPGlobal&) = delete;

    static void init();
    static void fini();
};

// The factory: `args` must point to a TAVDIRConnectInfo::LDAP, which the
// caller keeps. Returns a new LDAPDIRManager as a TAVDIRManager pointer.
// Throws TAVDIRException 571002 for a null or non-LDAP connect info.
void* libraryFunction(void* args);

// The two read-only texts the library makes visible by symbol.
extern "C" const char tav7kemo_legal_notice[];
extern "C" const char tav7kemo_source_ids[];

#endif
