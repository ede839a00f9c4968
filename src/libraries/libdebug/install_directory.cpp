// The directory the library was configured for. This file holds nothing else,
// so that a test program linking the static library can stand in a directory
// of its own for an installation at another prefix.
#include "install.h"

#ifndef QUV_DEFAULT_HOME
#define QUV_DEFAULT_HOME "/opt/quv/ldap/V6.0"
#endif

const char *quv::configured_install_directory()
{
    return QUV_DEFAULT_HOME;
}
