// The session cache of an environment: the TLS sessions its connections
// established (TLS 1.2 sessions and TLS 1.3 tickets), kept by peer host
// name and port, so that the next connection to the same server resumes one
// instead of making a full handshake.
//
// A session is only offered to a connection whose key is the same: the host
// name the caller gave, the port the socket reached, the name check, the
// client certificate label and the cipher codes. So a session never stands
// in for the verification of another host name or of other settings, and a
// server whose certificate changed cannot resume a session (it lacks its
// secret) and is verified in a full handshake. handshake() also checks the
// verification result and the host name again after every resumption.

#include "internal.h"

#include <sys/socket.h>

#include <netdb.h>

#include <ctime>

namespace tavssl {

namespace {

// Sessions kept per environment; beyond that the oldest keys go first.
constexpr std::size_t kMaxSessions = 256;

int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int sslIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by OpenSSL with every new session of a connection: at the end of
// a TLS 1.2 handshake, and for each ticket a TLS 1.3 server sends after its
// handshake. Returns 1 when the cache took the session over.
int newSession(SSL *ssl, SSL_SESSION *session) {
  auto *context = static_cast<EnvironmentContext *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  auto *connection = static_cast<Connection *>(SSL_get_ex_data(ssl, sslIndex()));
  if (context == nullptr || connection == nullptr || connection->sessionKey.empty()) return 0;
  // Only sessions of verified servers are kept.
  if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_SESSION_is_resumable(session) != 1) return 0;
  try {
    std::lock_guard<std::mutex> lock(context->sessionMutex);
    auto found = context->sessions.find(connection->sessionKey);
    if (found != context->sessions.end()) {
      SSL_SESSION_free(found->second);
      found->second = session;
      return 1;
    }
    if (context->sessions.size() >= kMaxSessions) {
      SSL_SESSION_free(context->sessions.begin()->second);
      context->sessions.erase(context->sessions.begin());
    }
    context->sessions.emplace(connection->sessionKey, session);
    return 1;
  } catch (...) {
    return 0;
  }
}

bool expired(const SSL_SESSION *session) {
  long long start = static_cast<long long>(SSL_SESSION_get_time(session));
  long long lifetime = static_cast<long long>(SSL_SESSION_get_timeout(session));
  return static_cast<long long>(std::time(nullptr)) >= start + lifetime;
}

}  // namespace

void configureSessionCache(EnvironmentContext &context) {
  if (!context.resumption) {
    SSL_CTX_set_session_cache_mode(context.ctx, SSL_SESS_CACHE_OFF);
    // Nor does the server need to send tickets that would not be used.
    SSL_CTX_set_options(context.ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context.ctx, 0);
    return;
  }
  SSL_CTX_set_ex_data(context.ctx, ctxIndex(), &context);
  SSL_CTX_set_session_cache_mode(context.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context.ctx, newSession);
}

std::string sessionKey(const Connection &connection) {
  if (!connection.context->resumption || !connection.peerHost) return std::string();
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(connection.fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) return std::string();
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr *>(&address), size, nullptr, 0, port, sizeof port,
                    NI_NUMERICSERV) != 0) {
    return std::string();
  }
  std::string key = *connection.peerHost;
  key += '\n';
  key += port;
  key += '\n';
  key += std::to_string(connection.nameCheck);
  key += '\n';
  key += connection.label ? "L" + *connection.label : std::string("-");
  key += '\n';
  key += connection.cipherText ? "C" + *connection.cipherText : std::string("-");
  return key;
}

void offerCachedSession(Connection &connection) {
  SSL_set_ex_data(connection.ssl, sslIndex(), &connection);
  if (connection.sessionKey.empty()) return;
  EnvironmentContext &context = *connection.context;
  std::lock_guard<std::mutex> lock(context.sessionMutex);
  auto found = context.sessions.find(connection.sessionKey);
  if (found == context.sessions.end()) return;
  if (expired(found->second) || SSL_SESSION_is_resumable(found->second) != 1) {
    SSL_SESSION_free(found->second);
    context.sessions.erase(found);
    return;
  }
  // SSL_set_session takes its own reference.
  SSL_set_session(connection.ssl, found->second);
}

void forgetSession(EnvironmentContext &context, const std::string &key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(context.sessionMutex);
  auto found = context.sessions.find(key);
  if (found == context.sessions.end()) return;
  SSL_SESSION_free(found->second);
  context.sessions.erase(found);
}

void clearSessionCache(EnvironmentContext &context) {
  std::lock_guard<std::mutex> lock(context.sessionMutex);
  for (auto &entry : context.sessions) SSL_SESSION_free(entry.second);
  context.sessions.clear();
}

}  // namespace tavssl
