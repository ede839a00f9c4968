// The test TLS server.

#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavssl_test {

namespace {

// Runs a TLS server on the loopback address in a background thread and records what each handshake
// showed. The constructor binds and listens before it starts the thread, so port() is valid and
// clients can connect as soon as it returns. serve() accepts connections in turn and serveOne()
// handshakes, echoes and closes each. The thread fills the report without a lock, so it may be
// read only after finish() has joined the thread.
constexpr int kWaitSeconds = 5;

// The limit holds for each blocking receive or send, not for the whole connection. A timed-out
// read makes SSL_read fail, which ends the echo loop.
void setTimeouts(int fd) {
  struct timeval limit = {kWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The text lives in the BIO's own memory, so it is copied into the string before the BIO is freed.
std::string subjectOf(X509 *certificate) {
  BIO *bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length > 0 ? length : 0));
  BIO_free(bio);
  return text;
}

}  // namespace

TlsServer::TlsServer(const ServerOptions &options) : options_(options) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, options.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, options.key) != 1) {
    throw std::runtime_error("test server: context");
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (options.clientCa != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), options.clientCa);
    // SSL_VERIFY_PEER alone still accepts a client that sends no certificate, leaving peerSubject
    // empty; one that does not verify fails the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(options.port));
  socklen_t size = sizeof address;
  int reuse = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  // getsockname reads the port back, which is how port 0 turns into the number the system chose.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    throw std::runtime_error("test server: socket");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread uses the listener and the context, so it has to end before they are released.
TlsServer::~TlsServer() {
  finish();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(ctx_);
}

// A second call skips the join and returns the same report, which lives as long as the server.
const ServerReport &TlsServer::finish() {
  if (thread_.joinable()) thread_.join();
  return report_;
}

void TlsServer::serve() {
  // The server writes through OpenSSL's own socket BIO, which can raise
  // SIGPIPE when a client has gone; the signal stays blocked (and pending)
  // in this thread instead of ending the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (int i = 0; i < options_.connections; ++i) {
    struct pollfd p = {listener_, POLLIN, 0};
    // If no client comes in time, the remaining connections are given up, so finish() cannot wait
    // forever for one.
    if (::poll(&p, 1, kWaitSeconds * 1000) != 1) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    serveOne(fd);
  }
}

void TlsServer::serveOne(int fd) {
  setTimeouts(fd);
  SSL *ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A failed handshake leaves the report unchanged and goes straight to the cleanup; serve() then
  // takes the next connection.
  if (SSL_accept(ssl) == 1) {
    report_.handshakeDone = true;
    report_.handshakes++;
    if (SSL_session_reused(ssl)) report_.resumed++;
    // The get0 call adds no reference, so nothing is freed. With several connections the strings
    // describe the latest, while the counters add up.
    if (X509 *peer = SSL_get0_peer_certificate(ssl)) report_.peerSubject = subjectOf(peer);
    if (const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      report_.serverName = name;
    }
    report_.cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
    if (!options_.closeAfterHandshake) {
      char buffer[16384];
      for (;;) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        // With echoRecordSize 4, a read of 10 bytes goes back as writes of 4, 4 and 2; with 0 it
        // goes back in one.
        int piece = options_.echoRecordSize > 0 ? options_.echoRecordSize : n;
        int sent = 0;
        while (sent < n) {
          int size = n - sent < piece ? n - sent : piece;
          if (SSL_write(ssl, buffer + sent, size) != size) break;
          sent += size;
        }
        if (sent != n) break;
        report_.bytesEchoed += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
  }
  // SSL_set_fd leaves ownership of the descriptor with the caller, so it is closed separately.
  SSL_free(ssl);
  ::close(fd);
  // OpenSSL's error queue belongs to the thread, so entries left here would carry over to the next
  // connection.
  ERR_clear_error();
}

// The caller owns the returned descriptor and must close it.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    throw std::runtime_error("test client: connect");
  }
  return fd;
}

}  // namespace tavssl_test
