// The servers of bench/run, started once for every round: a private slapd
// with an ldap:// and an ldaps:// listener (Debian's slapd, built on GnuTLS,
// resumes no TLS sessions), and a TLS front of our own on a third port that
// terminates TLS with OpenSSL, which issues session tickets, and relays the
// bytes to slapd's ldap:// port, so that session resumption can be measured.
// Run under taskset, slapd and the front share the server's CPU.
//
//   bench_server DIRECTORY
//
// makes the PKI in DIRECTORY, prints one line
//   port=P ldaps=Q front=R ca=FILE kdb=FILE password=TEXT
// and serves until SIGTERM or SIGINT.
#include "bench_pki.h"
#include "slapd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopping{false};

int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), size) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        throw std::runtime_error("front: listen");
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One client at a time (the cycles are sequential): TLS in, plain out.
void relay(SSL_CTX *ctx, int client, int backend_port)
{
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1 && (backend = connect_loopback(backend_port)) >= 0) {
        setsockopt(backend, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buffer[16384];
        for (int turns = 0; turns < 1000000 && !stopping; turns++) {
            pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && poll(p, 2, 10000) <= 0)
                break;
            if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0 || write(backend, buffer, static_cast<size_t>(n)) != n)
                    break;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(backend, buffer, sizeof buffer);
                if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) != n)
                    break;
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (backend >= 0)
        close(backend);
    close(client);
    ERR_clear_error();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        bench_pki::Pki pki = bench_pki::make_pki(argv[1]);
        quv::test::SlapdOptions options;
        quv::test::SlapdTls tls;
        tls.certificate_file = pki.certificate;
        tls.key_file = pki.key;
        tls.ca_file = pki.ca;
        options.tls = tls;
        quv::test::SlapdServer server(options);
        server.start();

        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, pki.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, pki.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("front: TLS context");
        int front_port = 0;
        int listener = listen_loopback(&front_port);
        int backend_port = server.port();
        std::thread front([&] {
            while (!stopping) {
                pollfd p = {listener, POLLIN, 0};
                if (poll(&p, 1, 200) != 1)
                    continue;
                int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    relay(ctx, client, backend_port);
            }
        });

        std::printf("port=%d ldaps=%d front=%d ca=%s kdb=%s password=%s\n", server.port(), server.ldaps_port(),
                    front_port, pki.ca.c_str(), pki.key_database.c_str(), pki.password.c_str());
        std::fflush(stdout);
        int signal = 0;
        do
            sigwait(&signals, &signal);
        while (signal == SIGPIPE);
        stopping = true;
        front.join();
        close(listener);
        SSL_CTX_free(ctx);
        server.stop();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
