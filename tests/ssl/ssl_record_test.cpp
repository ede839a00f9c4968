// Responses that share TLS records. A server may write several responses
// at once; TLS then cuts the bytes into records without regard to where
// one response ends, so the record that ends a large entry can also carry
// the next response whole. The client must deliver that response although
// the socket has nothing more to read: the bytes are already decrypted.
//
// The server here is a small TLS responder built on OpenSSL, answering a
// bind and then a search with a large entry and the search result written
// in one go.
#include "ssl_test_util.h"

#include "ldap_pdu.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace pdu = quv::test::pdu;

namespace {

class BatchingServer {
public:
    explicit BatchingServer(size_t value_size) : value_size_(value_size)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, ssl_test::pki().server_certificate.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, ssl_test::pki().server_key.c_str(), SSL_FILETYPE_PEM);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<struct sockaddr *>(&address), length) == 0 && listen(listener_, 1) == 0 &&
            getsockname(listener_, reinterpret_cast<struct sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~BatchingServer()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
        SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }

private:
    // Waits up to 10 s in steps, so that the destructor is never held up
    // for long.
    bool wait(int fd, short events)
    {
        for (int step = 0; step < 100 && !stop_; step++) {
            struct pollfd pfd = {fd, events, 0};
            if (poll(&pfd, 1, 100) > 0)
                return true;
        }
        return false;
    }

    void serve()
    {
        if (port_ == 0 || !wait(listener_, POLLIN))
            return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
            answer(ssl, fd);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }

    void answer(SSL *ssl, int fd)
    {
        pdu::Bytes input;
        char buffer[4096];
        for (int reads = 0; reads < 100 && !stop_; reads++) {
            if (SSL_pending(ssl) == 0 && !wait(fd, POLLIN))
                return;
            int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            input.insert(input.end(), buffer, buffer + n);
            std::vector<pdu::Bytes> messages = pdu::split(input);
            size_t used = 0;
            for (const pdu::Bytes &message : messages) {
                used += message.size();
                int id = pdu::message_id(message).value_or(0);
                switch (pdu::operation_tag(message).value_or(0)) {
                case pdu::kBindRequest:
                    write_all(ssl, pdu::bind_response(id));
                    break;
                case pdu::kSearchRequest: {
                    pdu::Bytes entry = pdu::search_entry(
                        id, "cn=large,o=example", {{"description", {std::string(value_size_, 'x')}}});
                    pdu::Bytes done = pdu::search_done(id);
                    write_all(ssl, pdu::join({entry, done}));
                    break;
                }
                default:
                    return;
                }
            }
            input.erase(input.begin(), input.begin() + static_cast<long>(used));
        }
    }

    static void write_all(SSL *ssl, const pdu::Bytes &bytes)
    {
        size_t written = 0;
        SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
    }

    size_t value_size_;
    SSL_CTX *ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SslRecords, ResponseInTheRecordThatEndsAnEntry)
{
    // Bytes the toolkit has already decrypted are not seen by a wait on the
    // socket, so a search result sharing the TLS record that ends an entry
    // would only be delivered by the time-out: the engine reads a secure
    // connection until it would block before it waits on its socket.
    ASSERT_NO_FATAL_FAILURE(ssl_test::ensure_ssl());
    // Sizes around the TLS record size and the client's read sizes: the
    // entry ends inside the second or third record, which also holds the
    // search result.
    for (size_t value_size : {9000u, 20000u, 30000u, 40000u}) {
        SCOPED_TRACE(value_size);
        BatchingServer server(value_size);
        ASSERT_NE(0, server.port());
        ssl_test::Session ld(ldap_ssl_session_init("127.0.0.1", server.port(), nullptr));
        ASSERT_NE(nullptr, ld);
        ASSERT_EQ(LDAP_SUCCESS, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
        struct timeval timeout = {10, 0};
        LDAPMessage *res = nullptr;
        int rc = ldap_search_st(ld.get(), "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &timeout,
                                &res);
        EXPECT_EQ(LDAP_SUCCESS, rc);
        EXPECT_EQ(1, ldap_count_entries(ld.get(), res));
        ldap_msgfree(res);
    }
}

} // namespace
