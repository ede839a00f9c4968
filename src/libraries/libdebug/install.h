// The installation directory of the library: where its converter tables,
// configuration and default key database live.
#ifndef QUV_LIBDEBUG_INSTALL_H
#define QUV_LIBDEBUG_INSTALL_H

namespace quv {

// The directory the library was configured and installed for (the install
// prefix of the build), or the same directory under the prefix of the
// installed tree the library's code was loaded from, when that tree was
// installed or moved elsewhere. Never null. Defined alone in
// install_directory.cpp.
const char *configured_install_directory();

// The installation directory in effect: the value of OXR_LDAP_HOME when it
// is set, else configured_install_directory(). A new string (released with
// free), or null when memory runs out.
char *install_directory();

// Sets the environment variable name to value unless it is set already, under
// the environment lock. The environment keeps a copy of its own, so nothing
// is handed over for good (and nothing is lost when the variable changes
// later). 0, or LDAP_PARAM_ERROR, LDAP_LOCK_ERROR, LDAP_NO_MEMORY.
int set_environment_default(const char *name, const char *value);

} // namespace quv

#endif
