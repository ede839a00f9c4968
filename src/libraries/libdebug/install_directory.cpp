// The directory the library was configured and installed for. This file
// holds nothing else, so that a test program linking the static library can
// stand in a directory of its own for an installation at another prefix.
//
// An installed tree works wherever it was installed or moved to: the build
// records the layout relative to the install prefix (the directory of
// libraries, of plug-ins, of programs, and the installation directory
// itself), and an object holding the library's code (the shared library, a
// plug-in or a program linked with the static archive) that was loaded from
// <P>/<one of those directories> names the prefix P. The installation
// directory is then <P>/<its relative path>, provided it really holds an
// installation (a configuration file or converter tables). Anything else
// (the build tree, a copy of the library on its own) keeps the configured
// directory.
#include "install.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QUV_DEFAULT_HOME
#define QUV_DEFAULT_HOME "/opt/quv/ldap/V6.0"
#endif
#ifndef QUV_INSTALL_PREFIX
#define QUV_INSTALL_PREFIX QUV_DEFAULT_HOME
#endif
#ifndef QUV_INSTALL_HOME_RELATIVE
#define QUV_INSTALL_HOME_RELATIVE ""
#endif
#ifndef QUV_INSTALL_LIBDIR
#define QUV_INSTALL_LIBDIR "lib"
#endif
#ifndef QUV_INSTALL_PKGLIBDIR
#define QUV_INSTALL_PKGLIBDIR "lib/quvldap"
#endif
#ifndef QUV_INSTALL_BINDIR
#define QUV_INSTALL_BINDIR "bin"
#endif

// Plain C data and calls only: a test program that stands in its own
// definition must not find anything else here that pulls this file in.
namespace {

pthread_once_t home_once = PTHREAD_ONCE_INIT;
char home[PATH_MAX] = QUV_DEFAULT_HOME;

// True when path ends with "/" + relative; *prefix_length gets the length of
// what comes before.
bool ends_with_directory(const char *path, const char *relative, size_t *prefix_length)
{
    size_t path_length = std::strlen(path);
    size_t relative_length = std::strlen(relative);
    if (relative_length == 0 || path_length <= relative_length + 1)
        return false;
    size_t before = path_length - relative_length - 1;
    if (path[before] != '/' || std::strcmp(path + before + 1, relative) != 0)
        return false;
    *prefix_length = before;
    return true;
}

bool exists_under(const char *directory, const char *name)
{
    char path[PATH_MAX];
    int length = std::snprintf(path, sizeof path, "%s/%s", directory, name);
    return length > 0 && static_cast<size_t>(length) < sizeof path && access(path, F_OK) == 0;
}

bool holds_installation(const char *directory)
{
    return exists_under(directory, "etc/quvldap.conf") || exists_under(directory, "codeset/aliases");
}

void find_home()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&quv::configured_install_directory), &info) == 0 ||
        info.dli_fname == nullptr)
        return;
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr)
        return;
    char *slash = std::strrchr(resolved, '/');
    if (slash == nullptr)
        return;
    *slash = '\0'; // the directory the object was loaded from
    size_t prefix_length = 0;
    bool found = false;
    static const char *const relatives[] = {QUV_INSTALL_PKGLIBDIR, QUV_INSTALL_LIBDIR, QUV_INSTALL_BINDIR};
    for (const char *relative : relatives)
        if (!found && ends_with_directory(resolved, relative, &prefix_length))
            found = true;
    if (!found || prefix_length == 0)
        return;
    resolved[prefix_length] = '\0'; // the prefix of the installed tree
    if (std::strcmp(resolved, QUV_INSTALL_PREFIX) == 0)
        return;
    char relocated[PATH_MAX];
    const char *relative_home = QUV_INSTALL_HOME_RELATIVE;
    int length = relative_home[0] != '\0'
                     ? std::snprintf(relocated, sizeof relocated, "%s/%s", resolved, relative_home)
                     : std::snprintf(relocated, sizeof relocated, "%s", resolved);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof home || !holds_installation(relocated))
        return;
    std::memcpy(home, relocated, static_cast<size_t>(length) + 1);
}

} // namespace

const char *quv::configured_install_directory()
{
    pthread_once(&home_once, find_home);
    return home;
}
