// SSL sessions against private slapd servers with TLS: binds and searches
// over sessions made for SSL and over SSL started on a connected session,
// the SSL session options, server certificate verification (chain and host
// name), client certificate authentication with SASL EXTERNAL, the cipher
// list, and referrals followed over SSL.
#include "ssl_test_util.h"

#include <gtest/gtest.h>

#include <libldap/internal.h>
#include <libldap/ssl_internal.h>

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <regex>
#include <string>

using ssl_test::count_entries;
using ssl_test::pki;
using ssl_test::Session;
using ssl_test::text_option;

namespace {

constexpr const char *kBase = "o=example";

int int_option(LDAP *ld, int option, int initial = -7)
{
    int value = initial;
    ldap_get_option(ld, option, &value);
    return value;
}

int ext_error(LDAP *ld)
{
    return int_option(ld, LDAP_OPT_EXT_ERROR);
}

Session ssl_session(const char *label = nullptr)
{
    return Session(ldap_ssl_session_init("127.0.0.1", ssl_test::main_server().ldaps_port(), label));
}

int root_bind(LDAP *ld, quv::test::SlapdServer &server)
{
    return ldap_simple_bind_s(ld, server.root_dn().c_str(), server.root_password().c_str());
}

class SslSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ssl_test::ensure_ssl()); }
};

TEST_F(SslSession, BindAndSearchOverSessionMadeForSsl)
{
    Session ld = ssl_session();
    ASSERT_NE(nullptr, ld);
    ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), ssl_test::main_server()));
    EXPECT_EQ(11, count_entries(ld.get(), kBase));
    EXPECT_EQ(6, count_entries(ld.get(), kBase, "(objectClass=inetOrgPerson)"));
    EXPECT_EQ(1, count_entries(ld.get(), kBase, "(uid=carol)"));

    // The session's connection runs SSL because the session was made for it.
    EXPECT_EQ(1, int_option(ld.get(), LDAP_OPT_SSL));
    EXPECT_EQ(0, int_option(ld.get(), LDAP_OPT_SSL_NOT_IN_USE));
    EXPECT_EQ(1, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
    // The server certificate's first DNS name and first IP address.
    EXPECT_EQ("localhost", text_option(ld.get(), LDAP_OPT_SSL_CERT_ALTNAME_A));
    EXPECT_EQ("127.0.0.1", text_option(ld.get(), LDAP_OPT_SSL_CERT_ALTNAME_B));
    // The environment's negotiated cipher (its code first), key database
    // and, with no label anywhere, no certificate label.
    std::string cipher = text_option(ld.get(), LDAP_OPT_SSL_CIPHER_USED);
    EXPECT_TRUE(std::regex_match(cipher, std::regex("[A-Z0-9]{2} TLS_[A-Z0-9_]+"))) << cipher;
    EXPECT_EQ(pki().key_database, text_option(ld.get(), LDAP_OPT_SSL_KEY_DATABASE));
    int rc = -1;
    EXPECT_EQ("(null)", text_option(ld.get(), LDAP_OPT_SSL_CERT_LABEL, &rc));
    EXPECT_EQ(LDAP_SUCCESS, rc);
}

TEST_F(SslSession, StartOnSessionOpenedToLdapsPort)
{
    Session ld(ldap_open("127.0.0.1", ssl_test::main_server().ldaps_port()));
    ASSERT_NE(nullptr, ld);
    int version = LDAP_VERSION3;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    // Not yet secure: the state options leave their value alone.
    EXPECT_EQ(-7, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));

    // SSL is initialised already: the start counts that as success.
    ASSERT_EQ(LDAP_SUCCESS, ldap_ssl_start(ld.get(), pki().key_database.c_str(), pki().password.c_str(), nullptr));
    ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), ssl_test::main_server()));
    EXPECT_EQ(11, count_entries(ld.get(), kBase));
    EXPECT_EQ(0, int_option(ld.get(), LDAP_OPT_SSL));
    EXPECT_EQ(1, int_option(ld.get(), LDAP_OPT_SSL_NOT_IN_USE));
    EXPECT_EQ(1, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
    EXPECT_EQ("localhost", text_option(ld.get(), LDAP_OPT_SSL_CERT_ALTNAME_A));
    // A second start cannot put another secure layer on the stream.
    EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(6, count_entries(ld.get(), kBase, "(objectClass=inetOrgPerson)"));
}

TEST_F(SslSession, StartOnSessionWithoutConnectionFails)
{
    Session ld(ldap_init("127.0.0.1", ssl_test::main_server().ldaps_port()));
    ASSERT_NE(nullptr, ld);
    EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(-7, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_ssl_start(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SslSession, PlainSessionHasNoSslTexts)
{
    Session ld(ldap_init("127.0.0.1", ssl_test::main_server().port()));
    ASSERT_NE(nullptr, ld);
    ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), ssl_test::main_server()));
    for (int option : {LDAP_OPT_SSL, LDAP_OPT_SSL_NOT_IN_USE, LDAP_OPT_SSL_SECURE_CONNECTION}) {
        int value = -7;
        EXPECT_EQ(LDAP_SUCCESS, ldap_get_option(ld.get(), option, &value)) << option;
        EXPECT_EQ(-7, value) << option;
    }
    for (int option : {LDAP_OPT_SSL_CERT_ALTNAME_A, LDAP_OPT_SSL_CERT_ALTNAME_B, LDAP_OPT_SSL_CIPHER_USED,
                       LDAP_OPT_SSL_KEY_DATABASE, LDAP_OPT_SSL_CERT_LABEL}) {
        int rc = -1;
        EXPECT_EQ("(null)", text_option(ld.get(), option, &rc)) << option;
        EXPECT_EQ(LDAP_PARAM_ERROR, rc) << option;
    }
}

// A server the client cannot verify fails the handshake: 116, with the
// toolkit's code in the extended error.
TEST_F(SslSession, UnverifiableServersFailTheHandshake)
{
    struct Case {
        const char *what;
        bool other_ca;
        bool wrong_name;
        // The toolkit's codes for the failure: a chain that ends in a CA
        // the key database does not hold is 8, or 417 when the server
        // sends that CA's self-signed certificate along.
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
        Session ld(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), nullptr));
        ASSERT_NE(nullptr, ld);
        EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, root_bind(ld.get(), server));
        EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, int_option(ld.get(), LDAP_OPT_ERROR_NUMBER));
        int code = ext_error(ld.get());
        EXPECT_NE(c.codes.end(), std::find(c.codes.begin(), c.codes.end(), code)) << code;
        EXPECT_EQ(-7, int_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
        // The next operation tries again, and fails the same way.
        EXPECT_EQ(-1, count_entries(ld.get(), kBase));
        ld.reset();
        if (c.other_ca) {
            ASSERT_NO_FATAL_FAILURE(ssl_test::restore_environment());
        }
    }
}

// The host name checked is the one the session was made for: the same
// server is accepted as localhost, which its certificate names too.
TEST_F(SslSession, HostNameIsTheOneConnectedTo)
{
    ssl_test::TraceCapture trace;
    Session ld(ldap_ssl_session_init("localhost", ssl_test::main_server().ldaps_port(), nullptr));
    ASSERT_NE(nullptr, ld);
    int rc = root_bind(ld.get(), ssl_test::main_server());
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
        GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
    }
    EXPECT_EQ(LDAP_SUCCESS, rc);
    EXPECT_TRUE(trace.contains("open_ssl_connection(): set peer host name to [localhost]\n"));
}

TEST_F(SslSession, ClientCertificateAndSaslExternal)
{
    quv::test::SlapdServer &server = ssl_test::demand_server();
    // Without a certificate the server refuses the client: during the
    // handshake, or (TLS 1.3) at the first exchange after it.
    {
        Session ld(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), nullptr));
        ASSERT_NE(nullptr, ld);
        int rc = ldap_sasl_bind_s(ld.get(), nullptr, LDAP_SASL_EXTERNAL, nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(rc == LDAP_SSL_HANDSHAKE_FAILED || rc == LDAP_SERVER_DOWN) << rc;
    }
    // The label chooses the client certificate; SASL EXTERNAL binds as its
    // subject, which the server maps to a directory identity.
    Session ld(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), ssl_test::kClientLabel));
    ASSERT_NE(nullptr, ld);
    int rc = 0;
    EXPECT_EQ(-1, count_entries(ld.get(), ssl_test::kSecretDn, "(objectClass=*)", &rc));
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, rc) << "visible before the bind";
    ASSERT_EQ(LDAP_SUCCESS,
              ldap_sasl_bind_s(ld.get(), nullptr, LDAP_SASL_EXTERNAL, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, count_entries(ld.get(), ssl_test::kSecretDn));
    EXPECT_EQ(ssl_test::kClientLabel, text_option(ld.get(), LDAP_OPT_SSL_CERT_LABEL));
}

// A secure connection that broke has lost its socket, whose descriptor may
// name another socket of the program by the time the session ends: the
// session's end must send nothing there.
TEST_F(SslSession, BrokenConnectionLeavesReusedDescriptorAlone)
{
    quv::test::SlapdServer &server = ssl_test::demand_server();
    Session ld(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), nullptr));
    ASSERT_NE(nullptr, ld);
    int rc = ldap_simple_bind_s(ld.get(), nullptr, nullptr);
    // The refusal comes during the handshake or, with TLS 1.3, at the first
    // read after it; only a connection that lost its socket matters here.
    if (rc != LDAP_SERVER_DOWN || ld->ld_sb->sb_sd != -1)
        GTEST_SKIP() << "the connection kept its socket (rc " << rc << ")";
    // The broken connection's descriptor is free now: the next socket gets
    // the lowest free number, quite likely that one.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ld.reset();
    char byte;
    EXPECT_EQ(-1, recv(pair[1], &byte, 1, MSG_DONTWAIT));
    EXPECT_EQ(-1, recv(pair[0], &byte, 1, MSG_DONTWAIT));
    close(pair[0]);
    close(pair[1]);
}

TEST_F(SslSession, CipherList)
{
    // No list is stored at first; clearing it then has nothing to install.
    Session ld = ssl_session();
    ASSERT_NE(nullptr, ld);
    int rc = -1;
    text_option(ld.get(), LDAP_OPT_SSL_CIPHER, &rc);
    EXPECT_EQ(LDAP_PARAM_ERROR, rc);
    EXPECT_EQ(LDAP_NO_MEMORY, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, nullptr));

    // A list is stored as given and used by the next connection.
    ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, "R2T1"));
    EXPECT_EQ("R2T1", text_option(ld.get(), LDAP_OPT_SSL_CIPHER));
    // Clearing a stored list checks it again and keeps it.
    EXPECT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, nullptr));
    EXPECT_EQ("R2T1", text_option(ld.get(), LDAP_OPT_SSL_CIPHER));
    ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, "T1"));
    ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), ssl_test::main_server()));
    EXPECT_EQ("T1 TLS_AES_128_GCM_SHA256", text_option(ld.get(), LDAP_OPT_SSL_CIPHER_USED));

    // A list the toolkit does not know is kept too, and fails the next
    // connection with 115.
    Session other = ssl_session();
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(other.get(), LDAP_OPT_SSL_CIPHER, "ZZ"));
    EXPECT_EQ(LDAP_SSL_PARAM_ERROR, root_bind(other.get(), ssl_test::main_server()));
    EXPECT_EQ(-7, int_option(other.get(), LDAP_OPT_SSL_SECURE_CONNECTION));
}

// A referral entry on the main server naming the server's ldaps port under
// another name of the host (so that a connection of its own is opened),
// removed again at the end of the scope.
class ReferralEntry {
public:
    ReferralEntry()
    {
        quv::test::SlapdServer &server = ssl_test::main_server();
        root_.reset(ldap_init("127.0.0.1", server.port()));
        int version = LDAP_VERSION3;
        ldap_set_option(root_.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
        EXPECT_EQ(LDAP_SUCCESS, root_bind(root_.get(), server));
        std::string url = "ldap://localhost:" + std::to_string(server.ldaps_port()) + "/ou=people,o=example";
        char *classes[] = {const_cast<char *>("referral"), const_cast<char *>("extensibleObject"), nullptr};
        char *names[] = {const_cast<char *>("elsewhere"), nullptr};
        char *refs[] = {url.data(), nullptr};
        LDAPMod class_mod = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {classes}};
        LDAPMod name_mod = {LDAP_MOD_ADD, const_cast<char *>("ou"), {names}};
        LDAPMod ref_mod = {LDAP_MOD_ADD, const_cast<char *>("ref"), {refs}};
        LDAPMod *mods[] = {&class_mod, &name_mod, &ref_mod, nullptr};
        EXPECT_EQ(LDAP_SUCCESS, ldap_add_ext_s(root_.get(), kDn, mods, controls_, nullptr));
    }
    ~ReferralEntry()
    {
        int id = -1;
        EXPECT_EQ(LDAP_SUCCESS, ldap_delete_ext(root_.get(), kDn, controls_, nullptr, &id));
        LDAPMessage *res = nullptr;
        ldap_result(root_.get(), id, 1, nullptr, &res);
        EXPECT_EQ(LDAP_SUCCESS, ldap_result2error(root_.get(), res, 1));
    }
    static constexpr const char *kDn = "ou=elsewhere,o=example";

private:
    LDAPControl manage_ = {const_cast<char *>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 1};
    LDAPControl *controls_[2] = {&manage_, nullptr};
    Session root_;
};

int count_handshakes(const std::string &trace)
{
    int count = 0;
    for (size_t at = trace.find("In open_ssl_connection(): cipher used"); at != std::string::npos;
         at = trace.find("In open_ssl_connection(): cipher used", at + 1))
        count++;
    return count;
}

// A referral returned over an SSL session is followed over SSL as well:
// on a session made for SSL, and on one that started SSL on its
// connection. The referred server speaks only TLS on that port, so a plain
// connection could not answer.
TEST_F(SslSession, ReferralFollowedOverSsl)
{
    ReferralEntry entry;
    quv::test::SlapdServer &server = ssl_test::main_server();
    for (bool made_for_ssl : {true, false}) {
        SCOPED_TRACE(made_for_ssl ? "session made for SSL" : "SSL started on the session");
        Session ld;
        if (made_for_ssl) {
            ld = ssl_session();
        } else {
            ld.reset(ldap_open("127.0.0.1", server.ldaps_port()));
            ASSERT_NE(nullptr, ld);
            int version = LDAP_VERSION3;
            ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
            ASSERT_EQ(LDAP_SUCCESS, ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr));
        }
        ASSERT_NE(nullptr, ld);
        ASSERT_EQ(LDAP_SUCCESS, root_bind(ld.get(), server));
        ssl_test::TraceCapture trace;
        int rc = -1;
        EXPECT_EQ(7, count_entries(ld.get(), ReferralEntry::kDn, "(objectClass=*)", &rc));
        EXPECT_EQ(LDAP_SUCCESS, rc);
        std::string text = trace.text();
        EXPECT_EQ(1, count_handshakes(text)) << text;
        // The referred server is checked against the host of the URL.
        EXPECT_NE(std::string::npos, text.find("set peer host name to [localhost]")) << text;
    }
}

// A listener on 127.0.0.1 that takes connections into its queue and never
// says a word: a TLS handshake with it stalls.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), len) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
            port_ = ntohs(sin.sin_port);
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// In a host list, a server whose handshake stalls past the network time-out
// is passed over like one that refuses the connect; a server that fails
// verification is an error of its own and ends the attempt.
TEST_F(SslSession, HostListMovesPastFailedTransportOnly)
{
    SilentListener silent;
    ASSERT_NE(0, silent.port());
    const std::string stalled = "127.0.0.1:" + std::to_string(silent.port());
    const std::string good = "127.0.0.1:" + std::to_string(ssl_test::main_server().ldaps_port());
    const std::string wrong_name = "127.0.0.1:" + std::to_string(ssl_test::wrong_name_server().ldaps_port());
    struct Case {
        const char *what;
        std::string hosts;
        int rc;
        int ext_error; // when the bind fails
        const char *error_text; // a part of it, when the bind fails
    };
    const Case cases[] = {
        {"stalled handshake, then a good server", stalled + " " + good, LDAP_SUCCESS, 0, nullptr},
        {"certificate for another name, then a good server", wrong_name + " " + good, LDAP_SSL_HANDSHAKE_FAILED,
         TAV_ERROR_BAD_PEER, nullptr},
        {"only stalled handshakes", stalled + " " + stalled, LDAP_SSL_HANDSHAKE_FAILED, TAV_ERROR_IO,
         "TLS handshake timed out (network time-out) (last of 2 servers tried)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ssl_test::TraceCapture trace;
        Session ld(ldap_ssl_session_init(c.hosts.c_str(), 0, nullptr));
        ASSERT_NE(nullptr, ld);
        struct timeval limit = {1, 0};
        ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &limit));
        EXPECT_EQ(c.rc, root_bind(ld.get(), ssl_test::main_server()));
        if (c.rc == LDAP_SUCCESS) {
            EXPECT_EQ(11, count_entries(ld.get(), kBase));
            EXPECT_TRUE(trace.contains("connect_to_host: connect to 127.0.0.1 port " +
                                       std::to_string(silent.port()) + " failed: TLS handshake timed out"))
                << trace.text();
            continue;
        }
        EXPECT_EQ(c.ext_error, ext_error(ld.get()));
        if (c.error_text != nullptr) {
            std::string text = text_option(ld.get(), LDAP_OPT_ERROR_STRING);
            EXPECT_NE(std::string::npos, text.find(c.error_text)) << text;
            EXPECT_NE(std::string::npos, text.find("connect to 127.0.0.1 port " + std::to_string(silent.port())))
                << text;
        } else {
            // Verification failed on the first server: the second was never tried.
            EXPECT_FALSE(trace.contains("connect_to_host: 127.0.0.1:" +
                                        std::to_string(ssl_test::main_server().ldaps_port())))
                << trace.text();
        }
    }
}

} // namespace
