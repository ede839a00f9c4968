// libquvsasl_cyrus.so against Debian's slapd: binds with the password
// mechanisms of Cyrus SASL, slapd checking them against the user's
// userPassword, stored in clear text (slapd's own auxprop reads it), and
// mapping the SASL identity to the user's entry with authz-regexp.
//
// The plug-in is named in a configuration file of the test's own.
#include "files.h"
#include "plugin_test_util.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using plugin_test::init_v3;
using plugin_test::Session;
using plugin_test::TempDir;
using plugin_test::write_file;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;

namespace {

constexpr const char *kUser = "sasluser";
constexpr const char *kUserDn = "uid=sasluser,ou=people,o=example";
constexpr const char *kSecretDn = "cn=secret,o=example";
constexpr const char *kElsewhereDn = "ou=elsewhere,o=example";

const std::string &user_password()
{
    static const std::string password = quv::test::random_password(20);
    return password;
}

// Both servers know the user; the first refers searches under kElsewhereDn
// to the second, which shows kElsewhereDn only to the user.
SlapdOptions server_options(const std::string &extra_ldif)
{
    SlapdOptions options;
    options.global_config = {
        "sasl-host localhost",
        "authz-regexp \"^uid=([^,]+)(,cn=[^,]+)?,cn=(cram-md5|digest-md5|scram-sha-1|scram-sha-256),cn=auth$\" "
        "\"uid=$1,ou=people,o=example\"",
    };
    options.seed_ldif = {
        std::string("dn: ") + kUserDn + "\nobjectClass: inetOrgPerson\nuid: sasluser\ncn: SASL User\nsn: User\n"
            "userPassword: " + user_password() + "\n",
        std::string("dn: ") + kSecretDn + "\nobjectClass: organizationalRole\ncn: secret\n",
        extra_ldif,
    };
    options.access_rules = {
        std::string("access to dn.subtree=\"") + kElsewhereDn + "\"",
        std::string("  by dn.exact=\"") + kUserDn + "\" read",
        "  by * none",
        std::string("access to dn.base=\"") + kSecretDn + "\"",
        std::string("  by dn.exact=\"") + kUserDn + "\" read",
        "  by * none",
        "access to attrs=userPassword",
        "  by anonymous auth",
        "  by * none",
        "access to * by * read",
    };
    return options;
}

class ServersEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        other_ = std::make_unique<SlapdServer>(server_options(
            std::string("dn: ") + kElsewhereDn + "\nobjectClass: organizationalUnit\nou: elsewhere\n"));
        other_->start();
        home_ = std::make_unique<SlapdServer>(server_options(
            std::string("dn: ") + kElsewhereDn + "\nobjectClass: referral\nobjectClass: extensibleObject\n"
            "ou: elsewhere\nref: ldap://127.0.0.1:" + std::to_string(other_->port()) + "/" + kElsewhereDn + "\n"));
        home_->start();
    }
    void TearDown() override
    {
        home_.reset();
        other_.reset();
    }
    static ServersEnvironment *instance;
    std::unique_ptr<SlapdServer> home_;
    std::unique_ptr<SlapdServer> other_;
};

ServersEnvironment *ServersEnvironment::instance = [] {
    auto *environment = new ServersEnvironment;
    ::testing::AddGlobalTestEnvironment(environment);
    return environment;
}();

SlapdServer &server()
{
    return *ServersEnvironment::instance->home_;
}

const char *const kMechanisms[] = {"CRAM-MD5", "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"};

class CyrusPlugin : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory_ = new TempDir;
        std::string text = "# The Cyrus SASL plug-in for each mechanism under test.\n";
        for (const char *mechanism : kMechanisms)
            text += std::string("plugin sasl ") + mechanism + " " + QUV_SASL_CYRUS_PLUGIN + "\n";
        text += std::string("plugin sasl PLAIN ") + QUV_SASL_CYRUS_PLUGIN + " ldap_plugin_init nonsense\n";
        write_file(directory_->file("quvldap.conf"), text);
        setenv("QUVLDAP_CONF", directory_->path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("QUVLDAP_CONF");
        delete directory_;
    }

    // A session to slapd by the host name its SASL service is known by.
    static Session connect()
    {
        return init_v3("localhost", server().port());
    }

    static int bind(LDAP *ld, const char *user, const char *mechanism, const std::string &password)
    {
        struct berval cred = {password.size(), const_cast<char *>(password.data())};
        return ldap_sasl_bind_s(ld, user, mechanism, &cred, nullptr, nullptr, nullptr);
    }

    // Whether the session may read the entry only the user's DN may read.
    static bool reads_secret(LDAP *ld)
    {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_s(ld, kSecretDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
        bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
        ldap_msgfree(res);
        return found;
    }

    static TempDir *directory_;
};

TempDir *CyrusPlugin::directory_ = nullptr;

TEST_F(CyrusPlugin, EachMechanismBindsAsTheMappedEntry)
{
    for (const char *mechanism : kMechanisms) {
        Session ld = connect();
        ASSERT_NE(ld, nullptr);
        EXPECT_FALSE(reads_secret(ld.get())) << "anonymous";
        EXPECT_EQ(bind(ld.get(), kUser, mechanism, user_password()), LDAP_SUCCESS) << mechanism;
        EXPECT_TRUE(reads_secret(ld.get())) << mechanism << ": bound as " << kUserDn;
    }
}

TEST_F(CyrusPlugin, WrongPasswordsAndUnknownUsersAreRefused)
{
    for (const char *mechanism : kMechanisms) {
        Session ld = connect();
        EXPECT_EQ(bind(ld.get(), kUser, mechanism, user_password() + "x"), LDAP_INVALID_CREDENTIALS) << mechanism;
        EXPECT_FALSE(reads_secret(ld.get())) << mechanism;
        Session other = connect();
        // slapd answers a user its SASL library does not find with 80
        // (other), not 49.
        int rc = bind(other.get(), "nobody", mechanism, user_password());
        EXPECT_TRUE(rc == LDAP_OTHER || rc == LDAP_INVALID_CREDENTIALS) << mechanism << ": " << rc;
        // The session is still usable and binds afterwards.
        EXPECT_EQ(bind(ld.get(), kUser, mechanism, user_password()), LDAP_SUCCESS) << mechanism;
        EXPECT_TRUE(reads_secret(ld.get())) << mechanism;
    }
}

TEST_F(CyrusPlugin, ThePluginRefusesWhatItCannotUse)
{
    Session ld = connect();
    // No user name.
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "CRAM-MD5", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    // An argument it does not know, from the configuration.
    EXPECT_EQ(bind(ld.get(), kUser, "PLAIN", user_password()), LDAP_PARAM_ERROR);
    // A user name longer than Cyrus SASL takes (a failure there left memory
    // behind) is refused before the mechanism starts.
    const std::string long_name(1025, 'u');
    for (const char *mechanism : kMechanisms)
        EXPECT_EQ(bind(ld.get(), long_name.c_str(), mechanism, user_password()), LDAP_PARAM_ERROR) << mechanism;
    EXPECT_EQ(bind(ld.get(), kUser, "CRAM-MD5", user_password()), LDAP_SUCCESS);
}

int rebind_as_user(LDAP *, char **dnp, char **passwdp, int *authmethodp, int freeit)
{
    static std::string user = kUser;
    static std::string password;
    if (freeit == 0) {
        password = user_password();
        *dnp = user.data();
        *passwdp = password.data();
        *authmethodp = LDAP_AUTH_SIMPLE;
    }
    return 0;
}

// The first CRAM-MD5 bind is remembered: the connection the library opens
// to follow a referral is bound with CRAM-MD5 too, through the plug-in, with
// the rebind procedure's user and password, so the other server shows what
// only the user may see.
TEST_F(CyrusPlugin, AReferralConnectionIsBoundWithTheRememberedMechanism)
{
    Session ld = connect();
    ASSERT_EQ(bind(ld.get(), kUser, "CRAM-MD5", user_password()), LDAP_SUCCESS);
    ldap_set_rebind_proc(ld.get(), rebind_as_user);
    plugin_test::expect_referral_followed_as_the_user(ld.get(), kElsewhereDn, connect);
}

TEST_F(CyrusPlugin, WhoAmIReturnsTheMappedIdentity)
{
    Session ld = connect();
    ASSERT_EQ(bind(ld.get(), kUser, "SCRAM-SHA-256", user_password()), LDAP_SUCCESS);
    plugin_test::expect_who_am_i(ld.get(), kUserDn);
}

} // namespace
