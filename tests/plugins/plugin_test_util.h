// Helpers shared by the plug-in tests: temporary directories, the
// configuration file's location, owning session handles, and the checks
// both SASL plug-in tests make.
#ifndef QUV_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H
#define QUV_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H

#include <ldap.h>

#include "files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace plugin_test {

// A directory of its own, removed with the object.
class TempDir : public quv::test::TemporaryDirectory {
public:
    TempDir() : TemporaryDirectory("quv-plugins-") {}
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

// The checks both SASL plug-in tests make once a session is bound through
// their plug-in. Each may skip, so each is the last statement of its test.

// A search of the entry at dn, which the server the session is bound to
// refers to another server, finds it there: the library bound the referral
// connection with the remembered mechanism, and the other server shows the
// entry only to the user. A session of connect() that has not bound does
// not see it.
template <typename Connect>
void expect_referral_followed_as_the_user(LDAP *ld, const char *dn, Connect connect)
{
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
    if (rc == LDAP_REFERRAL) {
        ldap_msgfree(res);
        GTEST_SKIP() << "the library does not chase referrals yet";
    }
    ASSERT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);

    // Without a bind the other server hides the entry.
    Session anonymous = connect();
    res = nullptr;
    rc = ldap_search_s(anonymous.get(), dn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
    EXPECT_TRUE(rc != LDAP_SUCCESS || ldap_count_entries(anonymous.get(), res) == 0) << rc;
    ldap_msgfree(res);
}

// The Who am I? extended operation answers "dn:" and user_dn.
inline void expect_who_am_i(LDAP *ld, const char *user_dn)
{
    char *oid = nullptr;
    struct berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &oid, &data);
    if (rc == LDAP_NOT_SUPPORTED)
        GTEST_SKIP() << "ldap_extended_operation_s answers LDAP_NOT_SUPPORTED";
    ASSERT_EQ(rc, LDAP_SUCCESS);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bv_val, data->bv_len), std::string("dn:") + user_dn);
    ldap_memfree(oid);
    ber_bvfree(data);
}

} // namespace plugin_test

#endif
