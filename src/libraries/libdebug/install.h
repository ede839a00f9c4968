// Where the library's installation lives.
#ifndef QUV_LIBDEBUG_INSTALL_H
#define QUV_LIBDEBUG_INSTALL_H

namespace quv {

// The installation directory: the one that holds etc/quvldap.conf and the
// converter tables (codeset/). It is the directory the library was
// configured for, unless the object holding the library's code (the shared
// library, a plug-in or a program linked with the static archive) finds
// itself in an installed tree under another prefix, one that was installed
// with `cmake --install --prefix` or moved as a whole: then it is the same
// directory under that prefix. Worked out once; never null.
const char *install_home();

} // namespace quv

#endif
