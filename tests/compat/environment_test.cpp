// What a program that links the library finds in its environment and its
// installation: the converter tables and the default key database of an
// installation at another prefix than the usual one, with OXR_LDAP_HOME
// still overriding it. The installation is this build tree's table
// directory, which this program stands in as the configured one.
#include <ldap.h>

#include <libdebug/install.h>
#include <libldap/ssl_internal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

// An installation at another prefix: the table directory of the build tree.
const char *quv::configured_install_directory()
{
    return QUV_TEST_INSTALL_DIR;
}

namespace {

// Translates "\xE9" (e acute in ISO 8859-2 too) to UTF-8: the result code.
int translate_e_acute()
{
    char out[8] = {};
    size_t inlen = 1;
    size_t outlen = sizeof(out);
    int rc = ldap_xlate_local_to_utf8("\xE9", &inlen, out, &outlen);
    if (rc == LDAP_SUCCESS) {
        EXPECT_STREQ("\xC3\xA9", out);
    }
    return rc;
}

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

// Runs first in the process: the converter engine has not started yet, so
// it looks for its tables where ldap_init left TISDIR.
TEST(Installation, ConverterTablesOfTheConfiguredDirectoryAfterInit)
{
    unsetenv("TISDIR");
    unsetenv("OXR_LDAP_HOME");
    LDAP *ld = ldap_init("127.0.0.1", 389);
    ASSERT_NE(nullptr, ld);
    EXPECT_EQ(QUV_TEST_INSTALL_DIR, variable("TISDIR"));
    ASSERT_EQ(LDAP_SUCCESS, ldap_set_iconv_codepage("ISO8859-2"));
    EXPECT_EQ(LDAP_SUCCESS, translate_e_acute());
    ldap_unbind(ld);
}

// The default key database lies in the etc directory of the installation.
TEST(Installation, DefaultKeyDatabase)
{
    struct Case {
        const char *home;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, std::string(QUV_TEST_INSTALL_DIR) + "/etc/ldapkey.kdb"},
        {"/srv/ldap-home", "/srv/ldap-home/etc/ldapkey.kdb"},
    };
    for (const Case &c : cases) {
        c.home != nullptr ? setenv("OXR_LDAP_HOME", c.home, 1) : unsetenv("OXR_LDAP_HOME");
        char *path = nullptr;
        ASSERT_EQ(LDAP_SUCCESS, ldap_build_etc_path("ldapkey.kdb", '/', &path));
        EXPECT_EQ(c.expected, path);
        std::free(path);
    }
    unsetenv("OXR_LDAP_HOME");
}

} // namespace
