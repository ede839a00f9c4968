// A TLS server on 127.0.0.1 for the toolkit tests: one thread, one
// connection at a time, every wait bounded.
#ifndef TAVSSL_TEST_SERVER_H
#define TAVSSL_TEST_SERVER_H

#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>

namespace tavssl_test {

struct ServerOptions {
  X509 *certificate = nullptr;
  EVP_PKEY *key = nullptr;
  // When set, the server asks for a client certificate and verifies it
  // against this CA.
  X509 *clientCa = nullptr;
  // Echo everything back until the client closes, or close the socket
  // (without a close_notify) right after the handshake.
  bool closeAfterHandshake = false;
  // When above 0, each echo goes back in records of at most this many bytes.
  int echoRecordSize = 0;
  // Connections served one after the other, with one TLS context (so that
  // a client may resume the session of an earlier one); the port to listen
  // on (0: any free one).
  int connections = 1;
  int port = 0;
};

// What the server saw, valid once finish() has returned.
struct ServerReport {
  bool handshakeDone = false;
  std::string peerSubject;  // the client certificate's subject, RFC 2253
  std::string serverName;   // the SNI host name
  std::string cipher;       // the IANA name of the negotiated suite
  std::size_t bytesEchoed = 0;
  int handshakes = 0;
  int resumed = 0;  // handshakes that resumed a session
};

class TlsServer {
 public:
  explicit TlsServer(const ServerOptions &options);
  ~TlsServer();
  TlsServer(const TlsServer &) = delete;
  TlsServer &operator=(const TlsServer &) = delete;

  int port() const { return port_; }

  // Waits (bounded) for the server thread to end and returns its report.
  const ServerReport &finish();

 private:
  void serve();
  void serveOne(int fd);

  ServerOptions options_;
  SSL_CTX *ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  ServerReport report_;
  std::thread thread_;
};

// A connected TCP socket to 127.0.0.1:port, blocking.
int connectTo(int port);

}  // namespace tavssl_test

#endif  // TAVSSL_TEST_SERVER_H
