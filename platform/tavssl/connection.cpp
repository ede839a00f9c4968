// The secure connection entry points: TLS over a socket that the caller
// connected.
//
// OpenSSL talks to the socket through a BIO of our own that sends with
// MSG_NOSIGNAL, so that writing to a peer that has gone away gives an error
// code and never a SIGPIPE, and that never blocks: it uses MSG_DONTWAIT and
// reports "retry" instead. Waiting for the socket is done here, in poll(),
// with the connection's lock released. That lets one thread read while
// another writes on the same connection, which OpenSSL alone does not allow,
// and it gives the handshake its time limit. A socket the caller made
// non-blocking keeps that behaviour: a read or write that would wait
// returns TAV_WOULD_BLOCK instead.

#include "internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace tavssl {

Connection::~Connection() { SSL_free(ssl); }

namespace {

using Clock = std::chrono::steady_clock;

// Limits on what is taken from the server's certificate.
constexpr int kMaxNames = 1024;
constexpr int kMaxNameBytes = 1024;

// ---- The socket BIO ----

int socketWrite(BIO *bio, const char *data, int length) {
  auto *state = static_cast<SocketState *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  ssize_t n = ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    state->lastErrno = errno;
  }
  return -1;
}

int socketRead(BIO *bio, char *data, int length) {
  auto *state = static_cast<SocketState *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  ssize_t n = ::recv(state->fd, data, static_cast<std::size_t>(length), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    state->endOfStream = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    state->lastErrno = errno;
  }
  return -1;
}

long socketControl(BIO *, int command, long, void *) {
  // Writes go straight to the socket, so there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method is made once and kept for the life of the process.
const BIO_METHOD *socketMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tav socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, socketWrite);
      BIO_meth_set_read(m, socketRead);
      BIO_meth_set_ctrl(m, socketControl);
      BIO_meth_set_create(m, socketCreate);
    }
    return m;
  }();
  return method;
}

// ---- Waiting ----

// Milliseconds left until deadline (rounded up), -1 for no deadline.
int remainingMilliseconds(const std::optional<Clock::time_point> &deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits up to timeout milliseconds (-1: no limit) until fd can be read or
// written. Returns 1 when it is ready or the wait was interrupted, 0 when
// the time ran out, -errno on failure.
int waitForSocket(int fd, bool forWriting, int timeout) {
  struct pollfd p = {fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  int rc = ::poll(&p, 1, timeout);
  if (rc > 0) return (p.revents & POLLNVAL) ? -EBADF : 1;
  if (rc == 0) return 0;
  return errno == EINTR ? 1 : -errno;
}

struct WaitRule {
  bool mayWait = true;
  std::optional<Clock::time_point> deadline;
};

enum class Outcome { done, wouldBlock, timedOut, failed, closed };

bool wantsToWait(int sslError) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

// Runs step, an OpenSSL call on the connection made with the lock held,
// until it succeeds, fails, or would have to wait longer than rule allows.
// On entry sslError is SSL_get_error() of an attempt the caller has made
// already, or SSL_ERROR_NONE: an attempt that asked to wait is repeated only
// once the socket is ready. On return it is that of the last attempt.
template <class Step>
Outcome drive(Connection &connection, std::unique_lock<std::mutex> &lock, const WaitRule &rule,
              Step step, int &sslError) {
  for (;;) {
    if (wantsToWait(sslError)) {
      if (!rule.mayWait) return Outcome::wouldBlock;
      int timeout = remainingMilliseconds(rule.deadline);
      if (timeout == 0) return Outcome::timedOut;
      int fd = connection.socket.fd;
      bool forWriting = sslError == SSL_ERROR_WANT_WRITE;
      lock.unlock();
      int ready = waitForSocket(fd, forWriting, timeout);
      lock.lock();
      if (ready < 0) {
        connection.socket.lastErrno = -ready;
        sslError = SSL_ERROR_SYSCALL;
        return Outcome::failed;
      }
    }
    if (connection.ssl == nullptr) return Outcome::closed;
    ERR_clear_error();
    int ret = step();
    sslError = SSL_get_error(connection.ssl, ret);
    if (sslError == SSL_ERROR_NONE) return Outcome::done;
    if (!wantsToWait(sslError)) return Outcome::failed;
  }
}

// How a read or write on the connection's socket may wait: not at all on a
// non-blocking socket, else up to the socket's own SO_RCVTIMEO or
// SO_SNDTIMEO, when one is set.
WaitRule dataWaitRule(int fd, bool forWriting) {
  WaitRule rule;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    rule.mayWait = false;
    return rule;
  }
  struct timeval limit = {0, 0};
  socklen_t size = sizeof limit;
  if (::getsockopt(fd, SOL_SOCKET, forWriting ? SO_SNDTIMEO : SO_RCVTIMEO, &limit, &size) == 0 &&
      (limit.tv_sec > 0 || limit.tv_usec > 0)) {
    rule.deadline = Clock::now() + std::chrono::seconds(limit.tv_sec) +
                    std::chrono::microseconds(limit.tv_usec);
  }
  return rule;
}

// ---- Error mapping ----

int codeForVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TAV_ERROR_BAD_PEER;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TAV_ERROR_SELF_SIGNED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return TAV_ERROR_BAD_DATE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return TAV_ERROR_BAD_CERT_SIG;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return TAV_ERROR_CERT_VALIDATION;
    default:
      return TAV_ERROR_BAD_CERT;
  }
}

// The code for the first TLS library reason on the error queue that says
// more than "something failed", else fallback. Empties the queue.
int codeForErrorQueue(int fallback, int endOfStreamCode) {
  int code = 0;
  unsigned long error;
  while ((error = ERR_get_error()) != 0) {
    if (code != 0 || ERR_GET_LIB(error) != ERR_LIB_SSL) continue;
    switch (ERR_GET_REASON(error)) {
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      case SSL_R_PROTOCOL_IS_SHUTDOWN:
        code = endOfStreamCode;
        break;
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
        code = TAV_ERROR_NO_CIPHERS;
        break;
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_WRONG_VERSION_NUMBER:
        code = TAV_ERROR_NOT_SSLV3;
        break;
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        code = TAV_ERROR_BAD_CERTIFICATE;
        break;
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        code = TAV_ERROR_BAD_MAC;
        break;
      default:
        break;
    }
  }
  return code != 0 ? code : fallback;
}

int codeForHandshakeFailure(Connection &connection, Outcome outcome, int sslError) {
  if (outcome == Outcome::timedOut) {
    ERR_clear_error();
    return TAV_ERROR_IO;
  }
  long verify = SSL_get_verify_result(connection.ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return codeForVerifyResult(verify);
  }
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return connection.socket.endOfStream ? TAV_ERROR_SOCKET_CLOSED : TAV_ERROR_IO;
  }
  return codeForErrorQueue(TAV_ERROR_BAD_MESSAGE, TAV_ERROR_SOCKET_CLOSED);
}

// A failed read or write: a closed or broken connection is TAV_ERROR_IO,
// which callers treat as the end of the connection.
int codeForDataFailure(Outcome outcome, int sslError) {
  switch (outcome) {
    case Outcome::wouldBlock:
    case Outcome::timedOut:
      ERR_clear_error();
      return TAV_WOULD_BLOCK;
    case Outcome::closed:
      return TAV_INVALID_STATE;
    default:
      break;
  }
  if (sslError == SSL_ERROR_SSL) return codeForErrorQueue(TAV_ERROR_BAD_MESSAGE, TAV_ERROR_IO);
  ERR_clear_error();
  return TAV_ERROR_IO;
}

// ---- Handshake ----

// The text form of an IP address given as a host name (brackets around an
// IPv6 address allowed), or none for a DNS name.
std::optional<std::string> ipAddressText(const std::string &host) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, bare.c_str(), address) == 1 ||
      inet_pton(AF_INET6, bare.c_str(), address) == 1) {
    return bare;
  }
  return std::nullopt;
}

// Configures the check of the server's name and the SNI extension.
int configurePeerName(Connection &connection) {
  // Without a name the server's identity cannot be checked; handshake()
  // lets that pass only when the check was explicitly switched off.
  if (!connection.peerHost) return TAV_OK;
  const std::string &host = *connection.peerHost;
  std::optional<std::string> ip = ipAddressText(host);
  if (!ip && SSL_set_tlsext_host_name(connection.ssl, host.c_str()) != 1) {
    return TAV_ERROR_BAD_PEER;
  }
  if (connection.nameCheck == TAV_PEER_NAME_CHECK_OFF) return TAV_OK;
  X509_VERIFY_PARAM *param = SSL_get0_param(connection.ssl);
  // Only the subject alternative names count, never the subject's common
  // name, and a wildcard must be a whole label.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip->c_str())
              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  return ok == 1 ? TAV_OK : TAV_ERROR_BAD_PEER;
}

// The key entry whose certificate the connection presents, or none.
const KeyEntry *selectEntry(const Connection &connection) {
  if (connection.label) return connection.context->database.find(*connection.label);
  return connection.context->defaultEntry;
}

int prepareHandshake(Connection &connection) {
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(connection.fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return TAV_ERROR_IO;
  }
  const BIO_METHOD *method = socketMethod();
  if (method == nullptr) return TAV_INSUFFICIENT_STORAGE;
  connection.ssl = SSL_new(connection.context->ctx);
  if (connection.ssl == nullptr) return TAV_ERROR_HANDLE_CREATION_FAILED;
  SSL_set_mode(connection.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Servers send a record per message: reading whatever has arrived at once,
  // rather than each record's header and body apart, saves most receive calls.
  SSL_set_read_ahead(connection.ssl, 1);
  int rc = TAV_OK;
  if (connection.cipherText) {
    rc = applyCipherList(connection.ssl, connection.ciphers);
  } else if (!connection.context->ctxHasCiphers) {
    rc = applyCipherList(connection.ssl, connection.context->ciphers);
  }
  if (rc != TAV_OK) return rc;
  if (const KeyEntry *entry = selectEntry(connection)) {
    if (SSL_use_certificate(connection.ssl, entry->certificate.get()) != 1 ||
        SSL_use_PrivateKey(connection.ssl, entry->key.get()) != 1) {
      return TAV_ERROR_NO_PRIVATE_KEY;
    }
  } else if (connection.label) {
    return TAV_ERROR_BAD_KEYFILE_LABEL;
  }
  rc = configurePeerName(connection);
  if (rc != TAV_OK) return rc;
  connection.sessionKey = sessionKey(connection);
  offerCachedSession(connection);
  BIO *bio = BIO_new(method);
  if (bio == nullptr) return TAV_INSUFFICIENT_STORAGE;
  connection.socket = SocketState{connection.fd, 0, false};
  BIO_set_data(bio, &connection.socket);
  SSL_set_bio(connection.ssl, bio, bio);
  SSL_set_connect_state(connection.ssl);
  return TAV_OK;
}

// Collects the server certificate's DNS names and IP addresses, in the
// certificate's order, for TAV_SERVER_CERT_INFO.
void collectServerNames(Connection &connection) {
  X509 *peer = SSL_get0_peer_certificate(connection.ssl);
  if (peer == nullptr) return;
  auto *names = static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  std::vector<int> kinds;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && i < kMaxNames; ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING *text = name->d.dNSName;
      int length = ASN1_STRING_length(text);
      const char *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(text));
      if (length <= 0 || length > kMaxNameBytes ||
          std::memchr(bytes, '\0', static_cast<std::size_t>(length)) != nullptr) {
        continue;
      }
      connection.nameValues.emplace_back(bytes, static_cast<std::size_t>(length));
      kinds.push_back(TAV_CERT_DATA_DNS_NAME);
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING *address = name->d.iPAddress;
      int length = ASN1_STRING_length(address);
      char text[INET6_ADDRSTRLEN];
      int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
      if (family == AF_UNSPEC ||
          inet_ntop(family, ASN1_STRING_get0_data(address), text, sizeof text) == nullptr) {
        continue;
      }
      connection.nameValues.emplace_back(text);
      kinds.push_back(TAV_CERT_DATA_IP_ADDRESS);
    }
  }
  GENERAL_NAMES_free(names);
  // The elements point into nameValues, which no longer changes.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string &value = connection.nameValues[i];
    connection.nameElements.push_back(
        {kinds[i], value.c_str(), static_cast<int>(value.size())});
  }
}

// A resumed session carries the certificate its full handshake verified:
// it must have been verified, and name the host this connection asks for.
int checkResumedPeer(Connection &connection) {
  long verify = SSL_get_verify_result(connection.ssl);
  if (verify != X509_V_OK) return codeForVerifyResult(verify);
  X509 *peer = SSL_get0_peer_certificate(connection.ssl);
  if (peer == nullptr) return TAV_ERROR_BAD_CERT;
  if (connection.nameCheck == TAV_PEER_NAME_CHECK_OFF || !connection.peerHost) return TAV_OK;
  const std::string &host = *connection.peerHost;
  std::optional<std::string> ip = ipAddressText(host);
  unsigned int flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  int ok = ip ? X509_check_ip_asc(peer, ip->c_str(), flags)
              : X509_check_host(peer, host.c_str(), host.size(), flags, nullptr);
  return ok == 1 ? TAV_OK : TAV_ERROR_BAD_PEER;
}

int handshake(Connection &connection) {
  std::unique_lock<std::mutex> lock(connection.mutex);
  if (connection.state != Connection::State::configuring) return TAV_INVALID_STATE;
  // A connection that lacks its socket, or a peer name while the name check
  // is on, is refused before anything is sent, and stays configurable.
  if (connection.fd < 0) return TAV_INVALID_STATE;
  if (!connection.peerHost && connection.nameCheck != TAV_PEER_NAME_CHECK_OFF) {
    return TAV_INVALID_STATE;
  }
  ERR_clear_error();
  int rc = prepareHandshake(connection);
  if (rc != TAV_OK) {
    ERR_clear_error();
    connection.state = Connection::State::failed;
    return rc;
  }
  WaitRule rule;
  rule.deadline = Clock::now() + std::chrono::seconds(connection.handshakeTimeout);
  // The lock is released while the handshake waits for the socket; the state
  // keeps other calls from changing the connection meanwhile.
  connection.state = Connection::State::handshaking;
  int sslError = SSL_ERROR_NONE;
  Outcome outcome =
      drive(connection, lock, rule, [&] { return SSL_do_handshake(connection.ssl); }, sslError);
  if (outcome == Outcome::closed) return TAV_INVALID_STATE;
  if (outcome != Outcome::done) {
    connection.state = Connection::State::failed;
    // Whatever was cached for this server did not serve.
    forgetSession(*connection.context, connection.sessionKey);
    return codeForHandshakeFailure(connection, outcome, sslError);
  }
  connection.resumed = SSL_session_reused(connection.ssl) == 1 ? 1 : 0;
  if (connection.resumed) {
    rc = checkResumedPeer(connection);
    if (rc != TAV_OK) {
      forgetSession(*connection.context, connection.sessionKey);
      connection.state = Connection::State::failed;
      ERR_clear_error();
      return rc;
    }
  }
  const SSL_CIPHER *cipher = SSL_get_current_cipher(connection.ssl);
  connection.negotiated = cipher ? findCipherSuite(SSL_CIPHER_get_protocol_id(cipher)) : nullptr;
  collectServerNames(connection);
  connection.state = Connection::State::established;
  EnvironmentContext &context = *connection.context;
  if (connection.negotiated != nullptr) context.lastCipher.store(connection.negotiated);
  if (const KeyEntry *entry = selectEntry(connection)) context.lastEntry.store(entry);
  ERR_clear_error();
  return TAV_OK;
}

int readData(Connection &connection, char *buffer, int length, int *count) {
  std::unique_lock<std::mutex> lock(connection.mutex);
  if (connection.state != Connection::State::established) return TAV_INVALID_STATE;
  if (connection.ssl == nullptr) return TAV_INVALID_STATE;
  if (int failure = connection.deferredReadFailure) {
    connection.deferredReadFailure = 0;
    return failure;
  }
  // Most reads are served by what has arrived already: only a read that
  // cannot be served at once needs to know how it may wait, and on a
  // non-blocking socket that one attempt is all there is.
  std::size_t got = 0;
  ERR_clear_error();
  int ret = SSL_read_ex(connection.ssl, buffer, static_cast<std::size_t>(length), &got);
  if (ret == 1) {
    *count = static_cast<int>(got);
    return TAV_OK;
  }
  int sslError = SSL_get_error(connection.ssl, ret);
  if (!wantsToWait(sslError)) return codeForDataFailure(Outcome::failed, sslError);
  WaitRule rule = dataWaitRule(connection.fd, false);
  if (!rule.mayWait) return codeForDataFailure(Outcome::wouldBlock, sslError);
  Outcome outcome = drive(
      connection, lock, rule,
      [&] { return SSL_read_ex(connection.ssl, buffer, static_cast<std::size_t>(length), &got); },
      sslError);
  if (outcome != Outcome::done) return codeForDataFailure(outcome, sslError);
  *count = static_cast<int>(got);
  return TAV_OK;
}

// A read of up to length bytes that hands over every record the connection
// has taken in already: SSL_read gives one record at a time, and the records
// read ahead are invisible to a wait on the socket. So a read that returns
// fewer bytes than asked leaves nothing behind but, at most, the start of a
// record whose rest is still to come through the socket.
int readAvailable(Connection &connection, char *buffer, int length, int *count) {
  int rc = readData(connection, buffer, length, count);
  if (rc != TAV_OK) return rc;
  std::unique_lock<std::mutex> lock(connection.mutex);
  std::size_t done = static_cast<std::size_t>(*count);
  const std::size_t total = static_cast<std::size_t>(length);
  while (done < total && connection.state == Connection::State::established &&
         connection.ssl != nullptr && SSL_has_pending(connection.ssl) == 1) {
    std::size_t got = 0;
    ERR_clear_error();
    int ret = SSL_read_ex(connection.ssl, buffer + done, total - done, &got);
    if (ret != 1) {
      // What is not there yet is for the next read to wait for; a failure
      // is for it to report, after the bytes read so far.
      int sslError = SSL_get_error(connection.ssl, ret);
      if (wantsToWait(sslError)) {
        ERR_clear_error();
      } else {
        connection.deferredReadFailure = codeForDataFailure(Outcome::failed, sslError);
      }
      break;
    }
    done += got;
  }
  *count = static_cast<int>(done);
  return TAV_OK;
}

// Writes all of the buffer on a blocking socket; on a non-blocking one as
// much as goes without waiting, at least one byte, or TAV_WOULD_BLOCK.
int writeData(Connection &connection, const char *buffer, int length, int *count) {
  std::unique_lock<std::mutex> lock(connection.mutex);
  if (connection.state != Connection::State::established) return TAV_INVALID_STATE;
  if (connection.ssl == nullptr) return TAV_INVALID_STATE;
  std::size_t total = static_cast<std::size_t>(length);
  std::size_t written = 0;
  // A request usually goes out whole at the first attempt; only one that
  // does not needs to know how the socket may wait.
  ERR_clear_error();
  int ret = SSL_write_ex(connection.ssl, buffer, total, &written);
  int sslError = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, ret);
  if (ret == 1 && written == total) {
    *count = static_cast<int>(written);
    return TAV_OK;
  }
  if (ret != 1 && !wantsToWait(sslError)) return codeForDataFailure(Outcome::failed, sslError);
  WaitRule rule = dataWaitRule(connection.fd, true);
  if (!rule.mayWait) {
    *count = static_cast<int>(written);
    if (written > 0) return TAV_OK;
    return codeForDataFailure(Outcome::wouldBlock, sslError);
  }
  while (written < total) {
    std::size_t n = 0;
    Outcome outcome = drive(
        connection, lock, rule,
        [&] { return SSL_write_ex(connection.ssl, buffer + written, total - written, &n); },
        sslError);
    if (outcome != Outcome::done) {
      *count = static_cast<int>(written);
      return codeForDataFailure(outcome, sslError);
    }
    written += n;
  }
  *count = static_cast<int>(written);
  return TAV_OK;
}

}  // namespace

}  // namespace tavssl

using namespace tavssl;

extern "C" {

TAV_SSL_API int tav_secure_soc_open(tav_handle environment, tav_handle *connection) {
  if (int fault = injectedFault("tav_secure_soc_open")) return fault;
  return guarded([&] {
    if (connection == nullptr) return TAV_INVALID_HANDLE;
    *connection = nullptr;
    std::shared_ptr<Environment> found = findEnvironment(environment);
    if (!found) return TAV_INVALID_HANDLE;
    std::shared_ptr<EnvironmentContext> context;
    {
      std::lock_guard<std::mutex> lock(found->mutex);
      context = found->context;
    }
    if (!context) return TAV_INVALID_STATE;
    *connection = registerHandle(std::make_shared<Connection>(std::move(context)));
    return TAV_OK;
  });
}

TAV_SSL_API int tav_secure_soc_init(tav_handle connection) {
  if (int fault = injectedFault("tav_secure_soc_init")) return fault;
  return guarded([&] {
    std::shared_ptr<Connection> found = findConnection(connection);
    if (!found) return TAV_INVALID_HANDLE;
    return handshake(*found);
  });
}

TAV_SSL_API int tav_secure_soc_close(tav_handle *connection) {
  if (int fault = injectedFault("tav_secure_soc_close")) return fault;
  return guarded([&] {
    if (connection == nullptr) return TAV_INVALID_HANDLE;
    std::shared_ptr<Handle> handle = unregisterHandle(*connection, HandleKind::connection);
    if (!handle) return TAV_INVALID_HANDLE;
    *connection = nullptr;
    auto &found = static_cast<Connection &>(*handle);
    std::lock_guard<std::mutex> lock(found.mutex);
    if (found.state == Connection::State::established) {
      // One attempt at a close_notify alert; the BIO never waits, and the
      // socket itself stays open for the caller to close.
      ERR_clear_error();
      SSL_shutdown(found.ssl);
      ERR_clear_error();
    }
    SSL_free(found.ssl);
    found.ssl = nullptr;
    found.state = Connection::State::closed;
    return TAV_OK;
  });
}

TAV_SSL_API int tav_secure_soc_read(tav_handle connection, char *buffer, int length, int *count) {
  if (int fault = injectedFault("tav_secure_soc_read")) return fault;
  return guarded([&] {
    if (count != nullptr) *count = 0;
    std::shared_ptr<Connection> found = findConnection(connection);
    if (!found) return TAV_INVALID_HANDLE;
    if (buffer == nullptr || length <= 0 || count == nullptr) return TAV_INVALID_BUFFER_SIZE;
    return readAvailable(*found, buffer, length, count);
  });
}

TAV_SSL_API int tav_secure_soc_write(tav_handle connection, const char *buffer, int length,
                                     int *count) {
  if (int fault = injectedFault("tav_secure_soc_write")) return fault;
  return guarded([&] {
    if (count != nullptr) *count = 0;
    std::shared_ptr<Connection> found = findConnection(connection);
    if (!found) return TAV_INVALID_HANDLE;
    if (buffer == nullptr || length <= 0 || count == nullptr) return TAV_INVALID_BUFFER_SIZE;
    return writeData(*found, buffer, length, count);
  });
}

}  // extern "C"
