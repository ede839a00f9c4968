// Helpers shared by the plug-in tests: temporary directories, the
// configuration file's location, and owning session handles.
#ifndef QUV_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H
#define QUV_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H

#include <ldap.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace plugin_test {

// A directory of its own under /tmp, removed with the object.
class TempDir {
public:
    TempDir()
    {
        std::string name = "/tmp/quv-plugins-XXXXXX";
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

struct SessionCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

inline Session init_v3(const std::string &host, int port = 0)
{
    LDAP *ld = ldap_init(host.c_str(), port);
    if (ld != nullptr) {
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    return Session(ld);
}

} // namespace plugin_test

#endif
