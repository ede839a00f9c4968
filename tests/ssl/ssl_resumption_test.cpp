// The toolkit's session cache against slapd: with resumption on, a host name
// the server's certificate does not hold still fails on an address and port
// the environment has sessions for, and a server that comes back on the same
// port with another certificate is verified again. (This slapd, built on
// GnuTLS, resumes no sessions itself; tests/tavssl shows resumption against
// an OpenSSL server.)
#include "ssl_test_util.h"

#include "ldap_pdu.h"

#include <gtest/gtest.h>

#include <libldap/internal.h>
#include <libldap/ssl_internal.h>

#include <tav_ssl.h>

#include <filesystem>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using ssl_test::pki;
using ssl_test::Session;

namespace {

namespace pdu = quv::test::pdu;

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// The toolkit itself, through the library's table of its entry points.
class SslResumption : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ssl_test::ensure_ssl()); }

    const TavFunctions &tk() const { return tav_functions(); }

    tav_handle environment(bool resumption)
    {
        tav_handle env = nullptr;
        EXPECT_EQ(tk().environment_open(&env), TAV_OK);
        EXPECT_EQ(tk().attribute_set_buffer(env, TAV_KEY_DATABASE_FILE, pki().key_database.c_str(), 0), TAV_OK);
        EXPECT_EQ(tk().attribute_set_buffer(env, TAV_KEY_DATABASE_PASSWORD, pki().password.c_str(), 0), TAV_OK);
        if (!resumption) {
            EXPECT_EQ(tk().attribute_set_enum(env, TAV_SESSION_RESUMPTION, TAV_SESSION_RESUMPTION_OFF), TAV_OK);
        }
        int value = 0;
        EXPECT_EQ(tk().attribute_get_enum(env, TAV_SESSION_RESUMPTION, &value), TAV_OK);
        EXPECT_EQ(value, resumption ? TAV_SESSION_RESUMPTION_ON : TAV_SESSION_RESUMPTION_OFF);
        EXPECT_EQ(tk().environment_init(env), TAV_OK);
        return env;
    }

    struct Cycle {
        int handshake = -1; // the code of tav_secure_soc_init
        int resumed = -1;   // TAV_SESSION_RESUMED after it
    };

    // Connects to port, shakes hands naming host, and on success sends an
    // anonymous bind and reads its answer (a TLS 1.3 server sends its
    // tickets after the handshake), then closes.
    Cycle cycle(tav_handle env, int port, const char *host)
    {
        Cycle result;
        int fd = connect_loopback(port);
        EXPECT_GE(fd, 0);
        tav_handle connection = nullptr;
        EXPECT_EQ(tk().secure_soc_open(env, &connection), TAV_OK);
        EXPECT_EQ(tk().attribute_set_numeric_value(connection, TAV_SOCKET_DESCRIPTOR, fd), TAV_OK);
        EXPECT_EQ(tk().attribute_set_buffer(connection, TAV_PEER_HOST_NAME, host, 0), TAV_OK);
        // Nobody sets what the handshake reports.
        EXPECT_EQ(tk().attribute_set_numeric_value(connection, TAV_SESSION_RESUMED, 1), TAV_ATTRIBUTE_INVALID_ID);
        result.handshake = tk().secure_soc_init(connection);
        if (result.handshake == TAV_OK) {
            EXPECT_EQ(tk().attribute_get_numeric_value(connection, TAV_SESSION_RESUMED, &result.resumed), TAV_OK);
            pdu::Bytes bind = pdu::bind_request(1);
            int count = 0;
            EXPECT_EQ(tk().secure_soc_write(connection, reinterpret_cast<const char *>(bind.data()),
                                            static_cast<int>(bind.size()), &count),
                      TAV_OK);
            char buffer[512];
            EXPECT_EQ(tk().secure_soc_read(connection, buffer, sizeof buffer, &count), TAV_OK);
            EXPECT_GT(count, 0);
        }
        EXPECT_EQ(tk().secure_soc_close(&connection), TAV_OK);
        close(fd);
        return result;
    }
};

TEST_F(SslResumption, ChangedServerCertificateIsVerifiedAgain)
{
    // A server of its own whose certificate files are replaced while it is
    // stopped; it comes back on the same port.
    std::string directory = ssl_test::make_directory("resumption-server");
    std::string certificate = directory + "/server.pem", key = directory + "/server.key";
    auto copy = [](const std::string &from, const std::string &to) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    };
    copy(pki().server_certificate, certificate);
    copy(pki().server_key, key);
    quv::test::SlapdOptions options;
    options.tls = quv::test::SlapdTls{certificate, key, pki().ca_certificate, "never"};
    quv::test::SlapdServer server(options);
    server.start();
    int port = server.ldaps_port();

    tav_handle env = environment(true);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(cycle(env, port, "127.0.0.1").handshake, TAV_OK);
    // A name the certificate does not hold fails on the same address and
    // port, whatever the environment keeps for them.
    EXPECT_EQ(cycle(env, port, "wrong-host.invalid").handshake, TAV_ERROR_BAD_PEER);
    ASSERT_EQ(cycle(env, port, "127.0.0.1").handshake, TAV_OK);

    server.stop();
    copy(pki().wrong_name_certificate, certificate);
    copy(pki().wrong_name_key, key);
    server.start();
    ASSERT_EQ(server.ldaps_port(), port);
    EXPECT_EQ(cycle(env, port, "127.0.0.1").handshake, TAV_ERROR_BAD_PEER);
    // And the failure left nothing to resume.
    EXPECT_EQ(cycle(env, port, "127.0.0.1").handshake, TAV_ERROR_BAD_PEER);
    EXPECT_EQ(tk().environment_close(&env), TAV_OK);
}

} // namespace
