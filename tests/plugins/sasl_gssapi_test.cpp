// libquvsasl_gssapi.so against Debian's slapd in a private Kerberos realm:
// a KDC of the test's own (KdcServer) with the service principal
// ldap/localhost, whose key slapd reads from its keytab (KRB5_KTNAME), and a
// client principal whose ticket the test gets with kinit from a keytab. The
// GSSAPI identity is mapped to the user's entry with authz-regexp.
//
// The plug-in is named in a configuration file of the test's own.
#include "kdc_fixture.h"
#include "plugin_test_util.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using plugin_test::init_v3;
using plugin_test::Session;
using plugin_test::TempDir;
using plugin_test::write_file;
using quv::test::KdcServer;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;

namespace {

constexpr const char *kClient = "saslgss";
constexpr const char *kUserDn = "uid=saslgss,ou=people,o=example";
constexpr const char *kSecretDn = "cn=secret,o=example";
constexpr const char *kElsewhereDn = "ou=elsewhere,o=example";

// Both servers are the Kerberos service ldap/localhost; the first refers
// searches under kElsewhereDn to the second, which shows kElsewhereDn only to
// the user.
SlapdOptions server_options(const std::string &extra_ldif)
{
    SlapdOptions options;
    options.global_config = {
        "sasl-host localhost",
        "authz-regexp \"^uid=([^,]+)(,cn=[^,]+)?,cn=gssapi,cn=auth$\" \"uid=$1,ou=people,o=example\"",
    };
    options.seed_ldif = {
        std::string("dn: ") + kUserDn + "\nobjectClass: inetOrgPerson\nuid: saslgss\ncn: GSS User\nsn: User\n",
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
        "access to * by * read",
    };
    return options;
}

// The realm, its KDC, the two slapds as a Kerberos service, and the
// client's ticket.
class KerberosEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        kdc_ = std::make_unique<KdcServer>();
        kdc_->start();
        const std::string service_keytab = kdc_->directory() + "/slapd.keytab";
        const std::string client_keytab = kdc_->directory() + "/client.keytab";
        ccache_ = "FILE:" + kdc_->directory() + "/ccache";
        kdc_->add_principal("ldap/localhost", service_keytab);
        kdc_->add_principal(kClient, client_keytab);
        kdc_->kinit(kClient, client_keytab, ccache_);
        // slapd inherits these; the client's GSS-API reads KRB5_CONFIG and
        // KRB5CCNAME.
        setenv("KRB5_CONFIG", kdc_->krb5_config_path().c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + service_keytab).c_str(), 1);
        setenv("KRB5CCNAME", ccache_.c_str(), 1);

        slapd_other_ = std::make_unique<SlapdServer>(
            server_options(std::string("dn: ") + kElsewhereDn + "\nobjectClass: organizationalUnit\nou: elsewhere\n"));
        slapd_other_->start();
        slapd_ = std::make_unique<SlapdServer>(server_options(
            std::string("dn: ") + kElsewhereDn + "\nobjectClass: referral\nobjectClass: extensibleObject\n"
            "ou: elsewhere\nref: ldap://localhost:" + std::to_string(slapd_other_->port()) + "/" + kElsewhereDn +
            "\n"));
        slapd_->start();

        directory_ = std::make_unique<TempDir>();
        write_file(directory_->file("quvldap.conf"), std::string("plugin sasl GSSAPI ") + QUV_SASL_GSSAPI_PLUGIN + "\n");
        setenv("QUVLDAP_CONF", directory_->path().c_str(), 1);
    }

    void TearDown() override
    {
        slapd_.reset();
        slapd_other_.reset();
        kdc_.reset();
        directory_.reset();
        unsetenv("QUVLDAP_CONF");
    }

    static SlapdServer &slapd() { return *instance->slapd_; }
    static KdcServer &kdc() { return *instance->kdc_; }
    static const std::string &ccache() { return instance->ccache_; }

    static KerberosEnvironment *instance;

private:
    std::unique_ptr<KdcServer> kdc_;
    std::unique_ptr<SlapdServer> slapd_;
    std::unique_ptr<SlapdServer> slapd_other_;
    std::unique_ptr<TempDir> directory_;
    std::string ccache_;
};

KerberosEnvironment *KerberosEnvironment::instance = [] {
    auto *environment = new KerberosEnvironment;
    ::testing::AddGlobalTestEnvironment(environment);
    return environment;
}();

Session connect()
{
    return init_v3("localhost", KerberosEnvironment::slapd().port());
}

int gssapi_bind(LDAP *ld)
{
    return ldap_sasl_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr);
}

bool reads_secret(LDAP *ld)
{
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, kSecretDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
    bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
    ldap_msgfree(res);
    return found;
}

int plugin_result(LDAP *ld)
{
    int result = -1;
    ldap_get_option(ld, LDAP_OPT_SASL_PLUGIN_RESULT, &result);
    return result;
}

TEST(GssapiPlugin, BindsAsTheMappedEntry)
{
    Session ld = connect();
    ASSERT_NE(ld, nullptr);
    EXPECT_FALSE(reads_secret(ld.get()));
    ASSERT_EQ(gssapi_bind(ld.get()), LDAP_SUCCESS) << KerberosEnvironment::kdc().log();
    EXPECT_TRUE(reads_secret(ld.get())) << "bound as " << kUserDn;
    EXPECT_EQ(plugin_result(ld.get()), 0);
}

TEST(GssapiPlugin, DelegationOptionsStillBind)
{
    for (int option : {2, 3}) {
        Session ld = connect();
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SASL_OPTION, &option), LDAP_SUCCESS);
        EXPECT_EQ(gssapi_bind(ld.get()), LDAP_SUCCESS) << option;
        EXPECT_TRUE(reads_secret(ld.get())) << option;
    }
}

TEST(GssapiPlugin, WithoutATicketTheContextCannotBeMade)
{
    TempDir empty;
    setenv("KRB5CCNAME", ("FILE:" + empty.file("none")).c_str(), 1);
    Session ld = connect();
    EXPECT_EQ(gssapi_bind(ld.get()), LDAP_GSS_INIT_SEC_CONTEXT_FAILED);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_GSS_INIT_SEC_CONTEXT_FAILED);
    EXPECT_NE(plugin_result(ld.get()), 0) << "the GSS-API major status";
    EXPECT_FALSE(reads_secret(ld.get()));
    setenv("KRB5CCNAME", KerberosEnvironment::ccache().c_str(), 1);
    EXPECT_EQ(gssapi_bind(ld.get()), LDAP_SUCCESS) << "with the ticket back";
    EXPECT_EQ(plugin_result(ld.get()), 0);
}

int rebind_procedure(LDAP *, char **dnp, char **passwdp, int *authmethodp, int freeit)
{
    // A GSSAPI rebind takes its identity from the ticket; the procedure only
    // has to ask for a bind.
    static char dn[] = "ignored";
    if (freeit == 0) {
        *dnp = dn;
        *passwdp = nullptr;
        *authmethodp = LDAP_AUTH_SIMPLE;
    }
    return 0;
}

// The first GSSAPI bind is remembered: the connection the library opens to
// follow a referral is bound with GSSAPI too, for the server of that
// connection (ldap/localhost of the second slapd).
TEST(GssapiPlugin, AReferralConnectionIsBoundWithTheRememberedMechanism)
{
    Session ld = connect();
    ASSERT_EQ(gssapi_bind(ld.get()), LDAP_SUCCESS);
    ldap_set_rebind_proc(ld.get(), rebind_procedure);
    plugin_test::expect_referral_followed_as_the_user(ld.get(), kElsewhereDn, connect);
}

TEST(GssapiPlugin, WhoAmIReturnsTheMappedIdentity)
{
    Session ld = connect();
    ASSERT_EQ(gssapi_bind(ld.get()), LDAP_SUCCESS);
    plugin_test::expect_who_am_i(ld.get(), kUserDn);
}

// The plug-in's entry points called directly, the way the library calls
// them, with blocks that lack what a bind needs.
TEST(GssapiPlugin, InitialisationAndParameterHandling)
{
    void *library = dlopen(QUV_SASL_GSSAPI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<LDAPPluginFunction *>(dlsym(library, "ldap_plugin_init"));
    ASSERT_NE(init, nullptr);

    LDAPPBlock *pb = ldap_pblock_new();
    ASSERT_EQ(init(pb), 0);
    void *entry = nullptr;
    ASSERT_EQ(ldap_pblock_get(pb, LDAP_PB_PLUGIN_ENTRY, &entry), 0);
    ASSERT_NE(entry, nullptr);
    auto work = reinterpret_cast<LDAPPluginFunction *>(entry);
    void *close = nullptr;
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_PLUGIN_CLOSE, &close), 1) << "no close function";
    ASSERT_EQ(init(pb), 0) << "initialised again for each bind";

    EXPECT_EQ(work(pb), LDAP_PARAM_ERROR) << "no session handle";
    Session ld = connect();
    ldap_pblock_set(pb, LDAP_PB_LD, ld.get());
    EXPECT_EQ(work(pb), LDAP_PARAM_ERROR) << "no mechanism";
    char mechanism[] = "GSSAPI";
    ldap_pblock_set(pb, LDAP_PB_SASL_MECHANISM, mechanism);
    char bogus[] = "bogus";
    char *bad_arguments[] = {bogus, nullptr};
    ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARGV, bad_arguments);
    ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARGC, reinterpret_cast<void *>(intptr_t{1}));
    EXPECT_EQ(work(pb), LDAP_PARAM_ERROR) << "an argument it does not know";

    // A service the realm does not know: no context, and the major status
    // goes where key 310 points.
    char service[] = "service=nosuch";
    char *arguments[] = {service, nullptr};
    ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARGV, arguments);
    char host[] = "ldap://localhost:389/";
    ldap_pblock_set(pb, LDAP_PB_HOST, host);
    int result = 0;
    ldap_pblock_set(pb, LDAP_PB_OPT55_ADDR, &result);
    ldap_pblock_set(pb, LDAP_PB_OPT54_VALUE, reinterpret_cast<void *>(intptr_t{1}));
    EXPECT_EQ(work(pb), LDAP_GSS_INIT_SEC_CONTEXT_FAILED);
    EXPECT_NE(result, 0);
    ldap_pblock_free(pb);
    dlclose(library);
}

} // namespace
