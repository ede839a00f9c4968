// What the files of the TLS toolkit share. Nothing declared here is exported
// from the library: only the 17 entry points of tav_ssl.h are.
#ifndef TAVSSL_INTERNAL_H
#define TAVSSL_INTERNAL_H

#include "keystore.h"
#include "tav_ssl.h"

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavssl {

// ---- Cipher codes (ciphers.cpp) ----

// One row of the table that maps two-character cipher codes to the cipher
// suites OpenSSL offers.
struct CipherSuite {
  char code[3];             // the two-character code
  std::uint16_t id;         // the IANA cipher suite number
  const char *opensslName;  // the name OpenSSL's cipher lists use
  const char *text;         // the text attribute TAV_CONNECT_CIPHER_SPEC returns
  bool tls13;               // a TLS 1.3 suite (configured apart from the others)
};

using CipherList = std::vector<const CipherSuite *>;

// Parses a text of two-character codes into a list in the text's order,
// without duplicates. Returns TAV_OK or TAV_ERROR_BAD_V3_CIPHER for an odd
// length or an unknown code.
int parseCipherCodes(std::string_view text, CipherList &list);

// The list used when no cipher codes were set.
const CipherList &defaultCipherList();

// The table row of a negotiated suite, or none.
const CipherSuite *findCipherSuite(std::uint16_t id) noexcept;

// Restricts ssl, or every connection made from ctx, to the suites of list
// and to the protocol versions that they need. Returns TAV_OK or
// TAV_ERROR_NO_CIPHERS.
int applyCipherList(SSL *ssl, const CipherList &list);
int applyCipherList(SSL_CTX *ctx, const CipherList &list);

// ---- Fault injection (fault.cpp) ----

// The toolkit code that the TAV_SSL_FAIL environment variable asks the
// named entry point to fail with, or 0. identifier is the attribute
// identifier of an attribute call, or -1.
int injectedFault(std::string_view entryPoint, int identifier = -1) noexcept;

// ---- Handles (handles.cpp) ----

enum class HandleKind { environment, connection };

struct Handle {
  explicit Handle(HandleKind k) : kind(k) {}
  virtual ~Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  const HandleKind kind;
  std::mutex mutex;  // guards the fields of the derived handle
};

// What tav_environment_init builds from an environment's settings. It is
// never changed afterwards, apart from the two atomics, and is shared by the
// environment and its connections, so that a connection outlives the
// environment's close.
struct EnvironmentContext {
  EnvironmentContext() = default;
  ~EnvironmentContext();
  EnvironmentContext(const EnvironmentContext &) = delete;
  EnvironmentContext &operator=(const EnvironmentContext &) = delete;

  SSL_CTX *ctx = nullptr;
  KeyDatabase database;
  std::vector<std::vector<unsigned char>> certificateDer;  // parallel to database.entries
  const KeyEntry *defaultEntry = nullptr;  // from the environment's label
  CipherList ciphers;                      // the connections' default list
  bool ctxHasCiphers = false;              // ctx is restricted to ciphers already

  // The most recent handshake of any connection of the environment.
  std::atomic<const CipherSuite *> lastCipher{nullptr};
  std::atomic<const KeyEntry *> lastEntry{nullptr};

  // The session cache (sessions.cpp): on when resumption is on.
  bool resumption = false;
  std::mutex sessionMutex;
  std::map<std::string, SSL_SESSION *> sessions;  // owned; by sessionKey()
};

struct Environment : Handle {
  Environment() : Handle(HandleKind::environment) {}

  std::optional<std::string> keyDatabase;
  SecretText password;
  std::optional<std::string> stashFile;
  std::optional<std::string> label;
  std::optional<std::string> cipherText;
  CipherList ciphers;
  std::optional<std::string> pkcs11Driver;
  std::optional<std::string> pkcs11TokenLabel;
  SecretText pkcs11Password;
  int sessionTimeout = 43200;
  int protocolTls = TAV_PROTOCOL_TLS_ON;
  int fipsMode = TAV_FIPS_MODE_PROCESSING_OFF;
  int baseCrypto = TAV_BASE_CRYPTO_DEFAULT;
  int sslv2 = TAV_PROTOCOL_SSLV2_OFF;
  int resumption = TAV_SESSION_RESUMPTION_ON;

  std::shared_ptr<EnvironmentContext> context;  // set once initialised
};

// The state the socket BIO keeps for the error mapping.
struct SocketState {
  int fd = -1;
  int lastErrno = 0;
  bool endOfStream = false;
};

struct Connection : Handle {
  explicit Connection(std::shared_ptr<EnvironmentContext> c)
      : Handle(HandleKind::connection), context(std::move(c)) {}
  ~Connection() override;

  enum class State { configuring, handshaking, established, failed, closed };

  const std::shared_ptr<EnvironmentContext> context;  // declared first: outlives ssl
  int fd = -1;
  std::optional<std::string> label;
  std::optional<std::string> cipherText;
  CipherList ciphers;
  std::optional<std::string> peerHost;
  int nameCheck = TAV_PEER_NAME_CHECK_ON;
  int handshakeTimeout = 60;
  int sslv2 = TAV_PROTOCOL_SSLV2_OFF;

  State state = State::configuring;
  SSL *ssl = nullptr;
  SocketState socket;
  const CipherSuite *negotiated = nullptr;
  std::string sessionKey;  // empty: the connection's session is not kept
  int resumed = 0;         // TAV_SESSION_RESUMED
  // A failure met while a read gathered records after the first: the next
  // read reports it, with the code it would have had then.
  int deferredReadFailure = 0;
  std::vector<std::string> nameValues;
  std::vector<tav_cert_data_elem> nameElements;
};

// ---- Session cache (sessions.cpp) ----

// Sets ctx up for the session cache of context (or for none when its
// resumption is off).
void configureSessionCache(EnvironmentContext &context);

// The cache key of a connection about to shake hands: its peer host name,
// the port its socket is connected to, and every setting that decides what
// the handshake verifies or presents. Empty when the connection's session
// cannot be kept (no resumption, no peer name, no peer address).
std::string sessionKey(const Connection &connection);

// Offers the cached session of the connection's key to its handshake.
void offerCachedSession(Connection &connection);

// Forgets the session cached under key.
void forgetSession(EnvironmentContext &context, const std::string &key);

// Frees every cached session.
void clearSessionCache(EnvironmentContext &context);

// Makes a handle known and returns the value handed to the caller.
tav_handle registerHandle(std::shared_ptr<Handle> handle);

// The live handle behind value, or none (also for a handle of another kind).
std::shared_ptr<Environment> findEnvironment(tav_handle value);
std::shared_ptr<Connection> findConnection(tav_handle value);
std::shared_ptr<Handle> findHandle(tav_handle value);

// Forgets a handle; returns it, or none when value was not a live handle of
// that kind.
std::shared_ptr<Handle> unregisterHandle(tav_handle value, HandleKind kind);

// Runs the body of an entry point so that no exception leaves it.
template <class Body>
int guarded(Body &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return TAV_INSUFFICIENT_STORAGE;
  } catch (...) {
    return TAV_INTERNAL_ERROR;
  }
}

}  // namespace tavssl

#endif  // TAVSSL_INTERNAL_H
