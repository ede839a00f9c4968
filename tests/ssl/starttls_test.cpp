// StartTLS against private slapd servers: TLS started on the plain port of a
// server that offers it (the session then works over TLS), refused
// handshakes (a certificate from a CA the key database does not trust, one
// for another host name) that leave no connection behind, a server without
// TLS whose refusal leaves the session usable in the clear, and the local
// refusals.
#include "ssl_test_util.h"

#include <gtest/gtest.h>

#include <libldap/internal.h>
#include <libldap/ssl_internal.h>

#include <algorithm>
#include <string>
#include <vector>

using ssl_test::count_entries;
using ssl_test::pki;
using ssl_test::Session;

namespace {

constexpr const char *kBase = "o=example";

int int_option(LDAP *ld, int option, int initial = -7)
{
    int value = initial;
    ldap_get_option(ld, option, &value);
    return value;
}

// A version-3 session to the plain port of server.
Session plain_session(quv::test::SlapdServer &server, const char *host = "127.0.0.1")
{
    Session ld(ldap_init(host, server.port()));
    if (ld != nullptr) {
        int version = LDAP_VERSION3;
        ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    return ld;
}

int root_bind(LDAP *ld, quv::test::SlapdServer &server)
{
    return ldap_simple_bind_s(ld, server.root_dn().c_str(), server.root_password().c_str());
}

// A slapd without TLS.
quv::test::SlapdServer &clear_server()
{
    static quv::test::SlapdServer *server = [] {
        auto *s = new quv::test::SlapdServer();
        s->start();
        return s;
    }();
    return *server;
}

class StartTls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ssl_test::ensure_ssl()); }
};

// TLS started before and after a bind, on a session that is not connected
// yet and on one that is: the operations after it run over TLS.
TEST_F(StartTls, SecuresThePlainConnection)
{
    for (bool bind_first : {false, true}) {
        SCOPED_TRACE(bind_first ? "bound first" : "not connected yet");
        quv::test::SlapdServer &server = ssl_test::main_server();
        Session ld = plain_session(server);
        ASSERT_NE(nullptr, ld);
        if (bind_first) {
            ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), server));
        }
        EXPECT_EQ(-7, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
        ASSERT_EQ(LDAP_SUCCESS, ldap_start_tls_s(ld.get(), nullptr, nullptr));
        EXPECT_EQ(1, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
        ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), server));
        EXPECT_GT(count_entries(ld.get(), kBase), 0);
        // A second start on the secure stream is refused and changes nothing.
        EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_start_tls_s(ld.get(), nullptr, nullptr));
        EXPECT_GT(count_entries(ld.get(), kBase), 0);
    }
}

// A server certificate the key database cannot verify, or one that names
// another host: the handshake fails with a clear code, the toolkit's reason
// is kept, and no connection is left open, secure or clear.
TEST_F(StartTls, UnverifiableServersAreRefused)
{
    struct Case {
        const char *what;
        bool other_ca;
        bool wrong_name;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"certificate from an unknown CA", true, false, {TAV_ERROR_CERT_VALIDATION, TAV_ERROR_SELF_SIGNED}},
        {"certificate for another host name", false, true, {TAV_ERROR_BAD_PEER}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_ca) {
            int reason = 0;
            ASSERT_EQ(LDAP_SUCCESS, ldap_ssl_environment_init(pki().other_ca_key_database.c_str(),
                                                              pki().password.c_str(), 0, &reason));
        }
        quv::test::SlapdServer &server = c.wrong_name ? ssl_test::wrong_name_server() : ssl_test::main_server();
        Session ld = plain_session(server);
        ASSERT_NE(nullptr, ld);
        EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_start_tls_s(ld.get(), nullptr, nullptr));
        EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, int_option(ld.get(), LDAP_OPT_ERROR_NUMBER));
        int code = int_option(ld.get(), LDAP_OPT_EXT_ERROR);
        EXPECT_NE(c.codes.end(), std::find(c.codes.begin(), c.codes.end(), code)) << code;
        EXPECT_EQ(-7, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
        EXPECT_EQ(nullptr, ld->ld_defconn);
        EXPECT_EQ(nullptr, ld->ld_conns);
        EXPECT_EQ(-1, ld->ld_sb->sb_sd);
        ld.reset();
        if (c.other_ca) {
            ASSERT_NO_FATAL_FAILURE(ssl_test::restore_environment());
        }
    }
}

// A server without TLS refuses the operation: the code is the server's, and
// the session goes on in the clear for a caller that wants nothing secure.
TEST_F(StartTls, ServerWithoutTlsRefusesAndTheSessionStaysClear)
{
    quv::test::SlapdServer &server = clear_server();
    Session ld = plain_session(server);
    ASSERT_NE(nullptr, ld);
    int rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    EXPECT_NE(LDAP_SUCCESS, rc);
    EXPECT_LT(rc, LDAP_OTHER) << "a protocol result code from the server, got " << rc;
    EXPECT_EQ(rc, int_option(ld.get(), LDAP_OPT_ERROR_NUMBER));
    EXPECT_EQ(-7, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
    EXPECT_EQ(nullptr, ld->ld_ssl_env);
    ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), server));
    EXPECT_GT(count_entries(ld.get(), kBase), 0);
}

// Refusals made before anything is sent: an ldaps session, and requests
// still outstanding on the connection. The session is as it was.
TEST_F(StartTls, LocalRefusals)
{
    quv::test::SlapdServer &server = ssl_test::main_server();
    Session secure(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), nullptr));
    ASSERT_NE(nullptr, secure);
    EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_start_tls_s(secure.get(), nullptr, nullptr));
    EXPECT_EQ(LDAP_SUCCESS, root_bind(secure.get(), server));

    Session ld = plain_session(server);
    ASSERT_NE(nullptr, ld);
    ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), server));
    int msgid = ldap_search(ld.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    EXPECT_EQ(LDAP_OPERATIONS_ERROR, ldap_start_tls_s(ld.get(), nullptr, nullptr));
    LDAPMessage *res = nullptr;
    EXPECT_EQ(LDAP_RES_SEARCH_RESULT, ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res));
    EXPECT_GT(ldap_count_entries(ld.get(), res), 0);
    ldap_msgfree(res);
    EXPECT_EQ(LDAP_SUCCESS, ldap_start_tls_s(ld.get(), nullptr, nullptr));
    EXPECT_EQ(1, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
}

} // namespace
