// The installation directory, found from where the library's code was
// loaded from, so that an installed tree works wherever it was put.
//
// The build records the layout relative to the install prefix: the
// directory of libraries, the directory of plug-ins, the directory of
// programs, and the installation directory itself. An object loaded from
// <P>/<one of those directories> names the prefix P; the installation
// directory is then <P>/<its relative path>, provided it really holds an
// installation (a configuration file or converter tables). Anything else
// (the build tree, a copy of the library on its own) keeps the configured
// directory.
#include "libdebug/install.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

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

namespace {

std::once_flag home_once;
std::string home;

bool ends_with_directory(std::string_view path, std::string_view relative)
{
    return !relative.empty() && path.size() > relative.size() + 1 &&
           path.substr(path.size() - relative.size()) == relative &&
           path[path.size() - relative.size() - 1] == '/';
}

bool holds_installation(const std::string &directory)
{
    return access((directory + "/etc/quvldap.conf").c_str(), F_OK) == 0 ||
           access((directory + "/codeset/aliases").c_str(), F_OK) == 0;
}

// The prefix of the installed tree the library's code was loaded from, or
// an empty text when it was not loaded from one.
std::string loaded_prefix()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&quv::install_home), &info) == 0 || info.dli_fname == nullptr)
        return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr)
        return {};
    std::string_view directory(resolved);
    size_t slash = directory.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    directory = directory.substr(0, slash);
    for (std::string_view relative : {QUV_INSTALL_PKGLIBDIR, QUV_INSTALL_LIBDIR, QUV_INSTALL_BINDIR})
        if (ends_with_directory(directory, relative))
            return std::string(directory.substr(0, directory.size() - relative.size() - 1));
    return {};
}

void find_home()
{
    home = QUV_DEFAULT_HOME;
    std::string prefix = loaded_prefix();
    if (prefix.empty() || prefix == QUV_INSTALL_PREFIX)
        return;
    std::string relocated = prefix;
    if (std::string_view(QUV_INSTALL_HOME_RELATIVE).size() > 0)
        relocated += std::string("/") + QUV_INSTALL_HOME_RELATIVE;
    if (holds_installation(relocated))
        home = relocated;
}

} // namespace

namespace quv {

const char *install_home()
{
    std::call_once(home_once, find_home);
    return home.c_str();
}

} // namespace quv
