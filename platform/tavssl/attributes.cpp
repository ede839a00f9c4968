// The attribute entry points. Each identifier belongs to environments, to
// connections or to both; docs/tls-toolkit.md lists them. Settings are taken
// only before the handle is initialised (TAV_INVALID_STATE afterwards), and
// are checked when they are set, so that a bad value is reported by the call
// that gave it.

#include "internal.h"

#include <climits>
#include <cstring>
#include <string.h>

namespace tavssl {

namespace {

// Largest accepted buffer values, by kind.
constexpr std::size_t kMaxPathBytes = 4096;
// takeText applies only the path or password limit, so the setters enforce this tighter limit and
// the next one once they know the identifier.
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxCipherBytes = 256;

// The text of a buffer attribute call: length bytes, or up to the NUL when
// length is 0. Fails with TAV_ATTRIBUTE_INVALID_LENGTH for a null text, a
// negative length, an embedded NUL or a text longer than maxBytes.
int takeText(const char *text, int length, std::size_t maxBytes, std::string_view &out) {
  if (text == nullptr || length < 0) return TAV_ATTRIBUTE_INVALID_LENGTH;
  std::size_t size;
  // Length 0 means "measure it", so the only way to pass an empty text is a pointer to a NUL with
  // length 0.
  if (length == 0) {
    // Bounded search: a text longer than maxBytes is refused without reading
    // further than one byte past the limit.
    size = ::strnlen(text, maxBytes + 1);
    // With no NUL in range strnlen returns maxBytes + 1. For a limit of 4096, a text of 4096 bytes
    // passes, while any longer one measures 4097 and is refused.
    if (size > maxBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
  } else {
    size = static_cast<std::size_t>(length);
    // The size test comes first, so memchr never scans more than maxBytes. Counting the terminator
    // is an error: "abc" with length 4 is refused.
    if (size > maxBytes || std::memchr(text, '\0', size) != nullptr) {
      return TAV_ATTRIBUTE_INVALID_LENGTH;
    }
  }
  // The view points into the caller's memory, so a setter must copy what it keeps before the call
  // returns.
  out = std::string_view(text, size);
  return TAV_OK;
}

// Stores a non-empty text setting.
int setRequired(std::optional<std::string> &field, std::string_view value) {
  // A setting stored this way can be replaced later but not removed.
  if (value.empty()) return TAV_ATTRIBUTE_INVALID_LENGTH;
  field = std::string(value);
  return TAV_OK;
}

// Stores a text setting; an empty text removes it.
void setOptional(std::optional<std::string> &field, std::string_view value) {
  if (value.empty()) {
    field.reset();
  } else {
    field = std::string(value);
  }
}

// Keeps the text and its parsed list in step: both are replaced, both are cleared, or neither
// changes.
int setCiphers(std::optional<std::string> &text, CipherList &list, std::string_view value) {
  if (value.empty()) {
    text.reset();
    list.clear();
    return TAV_OK;
  }
  // Parsing goes into a local list, so a refused text leaves the previous setting in force.
  CipherList parsed;
  int rc = parseCipherCodes(value, parsed);
  if (rc != TAV_OK) return rc;
  text = std::string(value);
  list = std::move(parsed);
  return TAV_OK;
}

// Expects the handle's mutex to be held and the environment to be still configurable;
// tav_attribute_set_buffer sees to both.
int setEnvironmentBuffer(Environment &environment, int identifier, std::string_view value) {
  switch (identifier) {
    case TAV_KEY_DATABASE_FILE:
      return setRequired(environment.keyDatabase, value);
    case TAV_KEY_DATABASE_PASSWORD:
      // An empty password is an error and does not remove the stored one, unlike an empty label.
      if (value.empty() || value.size() > kMaxPasswordBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      environment.password.assign(value);
      return TAV_OK;
    case TAV_CERTIFICATE_LABEL:
      if (value.size() > kMaxLabelBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      setOptional(environment.label, value);
      return TAV_OK;
    case TAV_STASH_FILE:
      return setRequired(environment.stashFile, value);
    case TAV_CIPHER_SPECS:
      // Checked before parsing, because takeText let through anything up to the path limit.
      if (value.size() > kMaxCipherBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      return setCiphers(environment.cipherText, environment.ciphers, value);
    case TAV_PKCS11_DRIVER_PATH:
      return setRequired(environment.pkcs11Driver, value);
    case TAV_PKCS11_TOKEN_LABEL:
      return setRequired(environment.pkcs11TokenLabel, value);
    case TAV_PKCS11_TOKEN_PASSWORD:
      if (value.empty() || value.size() > kMaxPasswordBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      environment.pkcs11Password.assign(value);
      return TAV_OK;
    default:
      return TAV_ATTRIBUTE_INVALID_ID;
  }
}

int setConnectionBuffer(Connection &connection, int identifier, std::string_view value) {
  switch (identifier) {
    case TAV_CERTIFICATE_LABEL:
      if (value.size() > kMaxLabelBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      // The key database is known by now, so a label that names no key is
      // refused here rather than at the handshake.
      if (!value.empty() && connection.context->database.find(value) == nullptr) {
        return TAV_ERROR_BAD_KEYFILE_LABEL;
      }
      // An empty label skips the lookup above and removes the connection's own label;
      // getConnectionBuffer then reports the environment's default entry, if there is one.
      setOptional(connection.label, value);
      return TAV_OK;
    case TAV_CIPHER_SPECS:
      if (value.size() > kMaxCipherBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      return setCiphers(connection.cipherText, connection.ciphers, value);
    case TAV_PEER_HOST_NAME:
      if (value.size() > kMaxHostBytes) return TAV_ATTRIBUTE_INVALID_LENGTH;
      setOptional(connection.peerHost, value);
      return TAV_OK;
    default:
      return TAV_ATTRIBUTE_INVALID_ID;
  }
}

// Hands out a text owned by the toolkit; none is TAV_INVALID_STATE.
int giveText(const char *value, const char **text, int *length) {
  if (value == nullptr) return TAV_INVALID_STATE;
  *text = value;
  // Measuring with strlen gives the full length of a text setting, since takeText admits no
  // embedded NUL. Callers that do not need the length may pass null.
  if (length != nullptr) *length = static_cast<int>(std::strlen(value));
  return TAV_OK;
}

// The result points at the string inside the handle, not at a copy, so it must not be used after
// that setting is changed or removed.
int giveText(const std::optional<std::string> &value, const char **text, int *length) {
  return giveText(value ? value->c_str() : nullptr, text, length);
}

int getEnvironmentBuffer(Environment &environment, int identifier, const char **text,
                         int *length) {
  // Null until the environment is initialised. The two cases that report on connections test for
  // that, while the plain settings can be read at any time.
  const EnvironmentContext *context = environment.context.get();
  switch (identifier) {
    case TAV_KEY_DATABASE_FILE:
      return giveText(environment.keyDatabase, text, length);
    case TAV_STASH_FILE:
      return giveText(environment.stashFile, text, length);
    case TAV_PKCS11_DRIVER_PATH:
      return giveText(environment.pkcs11Driver, text, length);
    case TAV_PKCS11_TOKEN_LABEL:
      return giveText(environment.pkcs11TokenLabel, text, length);
    case TAV_CIPHER_SPECS:
      return giveText(environment.cipherText, text, length);
    // Passwords can be set but not read back. The separate code tells the caller that the
    // identifier itself is known.
    case TAV_KEY_DATABASE_PASSWORD:
    case TAV_PKCS11_TOKEN_PASSWORD:
      return TAV_ERROR_PERMISSION_DENIED;
    case TAV_CERTIFICATE_LABEL: {
      // The label most recently presented by a connection of the
      // environment, else the environment's own label.
      const KeyEntry *entry = context ? context->lastEntry.load() : nullptr;
      if (entry != nullptr) return giveText(entry->label.c_str(), text, length);
      return giveText(environment.label, text, length);
    }
    case TAV_CONNECT_CIPHER_SPEC: {
      // The cipher of the environment's most recent handshake.
      const CipherSuite *suite = context ? context->lastCipher.load() : nullptr;
      // With no context or no recorded handshake the null text becomes TAV_INVALID_STATE.
      return giveText(suite ? suite->text : nullptr, text, length);
    }
    default:
      return TAV_ATTRIBUTE_INVALID_ID;
  }
}

int getConnectionBuffer(Connection &connection, int identifier, const char **text, int *length) {
  switch (identifier) {
    case TAV_CERTIFICATE_LABEL:
      // The connection's own label wins over the environment's default entry; with neither, there
      // is no label to report.
      if (connection.label) return giveText(connection.label, text, length);
      if (connection.context->defaultEntry != nullptr) {
        return giveText(connection.context->defaultEntry->label.c_str(), text, length);
      }
      return TAV_INVALID_STATE;
    case TAV_CIPHER_SPECS:
      // Covers only a list set on this connection. Without one the answer is TAV_INVALID_STATE,
      // and the environment's list is not consulted.
      return giveText(connection.cipherText, text, length);
    case TAV_CONNECT_CIPHER_SPEC:
      return giveText(connection.negotiated ? connection.negotiated->text : nullptr, text, length);
    case TAV_PEER_HOST_NAME:
      return giveText(connection.peerHost, text, length);
    default:
      return TAV_ATTRIBUTE_INVALID_ID;
  }
}

// The enumerated settings of a handle: a pointer to the field, or none when
// the identifier does not belong to that kind of handle.
int *environmentEnum(Environment &environment, int identifier) {
  // Setter and getter both go through this lookup. An identifier added here also needs a case in
  // checkEnum, or every attempt to set it ends in TAV_ATTRIBUTE_INVALID_ID.
  switch (identifier) {
    case TAV_PROTOCOL_SSLV2:
      return &environment.sslv2;
    case TAV_PROTOCOL_TLS:
      return &environment.protocolTls;
    case TAV_FIPS_MODE_PROCESSING:
      return &environment.fipsMode;
    case TAV_BASE_CRYPTO_LIBRARY:
      return &environment.baseCrypto;
    case TAV_SESSION_RESUMPTION:
      return &environment.resumption;
    default:
      return nullptr;
  }
}

// TAV_PROTOCOL_SSLV2 is the one enumerated setting that both kinds of handle have, each with its
// own field.
int *connectionEnum(Connection &connection, int identifier) {
  switch (identifier) {
    case TAV_PROTOCOL_SSLV2:
      return &connection.sslv2;
    case TAV_PEER_NAME_CHECK:
      return &connection.nameCheck;
    default:
      return nullptr;
  }
}

// Checks an enumerated value against its identifier.
int checkEnum(int identifier, int value) {
  switch (identifier) {
    case TAV_PROTOCOL_SSLV2:
      // Switching it on is a recognised request that cannot be met, so it gets a different code
      // from a value that means nothing.
      if (value == TAV_PROTOCOL_SSLV2_ON) return TAV_ERROR_UNSUPPORTED;
      return value == TAV_PROTOCOL_SSLV2_OFF ? TAV_OK : TAV_ATTRIBUTE_INVALID_ENUMERATION;
    case TAV_PROTOCOL_TLS:
      // Only "on" is accepted: a caller may state it again but cannot switch it off.
      return value == TAV_PROTOCOL_TLS_ON ? TAV_OK : TAV_ATTRIBUTE_INVALID_ENUMERATION;
    case TAV_FIPS_MODE_PROCESSING:
      return value == TAV_FIPS_MODE_PROCESSING_ON || value == TAV_FIPS_MODE_PROCESSING_OFF
                 ? TAV_OK
                 : TAV_ATTRIBUTE_INVALID_ENUMERATION;
    case TAV_BASE_CRYPTO_LIBRARY:
      return value == TAV_BASE_CRYPTO_DEFAULT || value == TAV_BASE_CRYPTO_OMW
                 ? TAV_OK
                 : TAV_ATTRIBUTE_INVALID_ENUMERATION;
    case TAV_PEER_NAME_CHECK:
      return value == TAV_PEER_NAME_CHECK_ON || value == TAV_PEER_NAME_CHECK_OFF
                 ? TAV_OK
                 : TAV_ATTRIBUTE_INVALID_ENUMERATION;
    case TAV_SESSION_RESUMPTION:
      return value == TAV_SESSION_RESUMPTION_ON || value == TAV_SESSION_RESUMPTION_OFF
                 ? TAV_OK
                 : TAV_ATTRIBUTE_INVALID_ENUMERATION;
    default:
      return TAV_ATTRIBUTE_INVALID_ID;
  }
}

// The numeric settings, with their ranges.
struct NumericSetting {
  // Points into the handle, so it may be used only while the handle is kept alive and its mutex is
  // held.
  int *field;
  int lowest;
  // Both bounds are inclusive.
  int highest;
};

std::optional<NumericSetting> environmentNumber(Environment &environment, int identifier) {
  // The values 1 and 86400 are accepted, 0 and 86401 are refused.
  if (identifier == TAV_SESSION_TIMEOUT) return NumericSetting{&environment.sessionTimeout, 1, 86400};
  return std::nullopt;
}

std::optional<NumericSetting> connectionNumber(Connection &connection, int identifier) {
  switch (identifier) {
    case TAV_SOCKET_DESCRIPTOR:
      // 0 is a valid descriptor, so the range starts there and excludes only negative values.
      return NumericSetting{&connection.fd, 0, INT_MAX};
    case TAV_HANDSHAKE_TIMEOUT:
      return NumericSetting{&connection.handshakeTimeout, 1, 3600};
    case TAV_SESSION_RESUMED:
      // Listed for the getter alone; the setter turns this identifier away before it looks up a
      // range.
      return NumericSetting{&connection.resumed, 0, 1};
    default:
      return std::nullopt;
  }
}

// The context doubles as the "initialised" mark: once it exists, the environment's settings are
// closed.
bool environmentConfigurable(const Environment &environment) { return !environment.context; }

bool connectionConfigurable(const Connection &connection) {
  return connection.state == Connection::State::configuring;
}

}  // namespace

}  // namespace tavssl

using namespace tavssl;

extern "C" {

TAV_SSL_API int tav_attribute_set_buffer(tav_handle handle, int identifier, const char *text,
                                         int length) {
  // A nonzero fault becomes the result before the handle or any argument is looked at. The other
  // entry points begin the same way.
  if (int fault = injectedFault("tav_attribute_set_buffer", identifier)) return fault;
  return guarded([&] {
    // The shared pointer keeps the handle alive for the whole call, even if another thread closes
    // it meanwhile. It is declared before the lock, so the mutex is released before the handle can
    // be destroyed.
    std::shared_ptr<Handle> found = findHandle(handle);
    if (!found) return TAV_INVALID_HANDLE;
    std::string_view value;
    // The limit depends on the identifier alone, since the kind of handle has not been looked at
    // yet.
    std::size_t limit = identifier == TAV_KEY_DATABASE_PASSWORD ||
                                identifier == TAV_PKCS11_TOKEN_PASSWORD
                            ? kMaxPasswordBytes
                            : kMaxPathBytes;
    // The text is checked first, so a bad length is reported even when the identifier is unknown
    // or the handle already initialised.
    int rc = takeText(text, length, limit, value);
    if (rc != TAV_OK) return rc;
    std::lock_guard<std::mutex> lock(found->mutex);
    // The kind field is what makes the static_cast valid; the cast itself checks nothing.
    if (found->kind == HandleKind::environment) {
      auto &environment = static_cast<Environment &>(*found);
      // State is tested before the identifier, so an unknown identifier on an initialised
      // environment gives TAV_INVALID_STATE. The numeric and enum setters test in the opposite
      // order.
      if (!environmentConfigurable(environment)) return TAV_INVALID_STATE;
      return setEnvironmentBuffer(environment, identifier, value);
    }
    auto &connection = static_cast<Connection &>(*found);
    if (!connectionConfigurable(connection)) return TAV_INVALID_STATE;
    return setConnectionBuffer(connection, identifier, value);
  });
}

TAV_SSL_API int tav_attribute_get_buffer(tav_handle handle, int identifier, const char **text,
                                         int *length) {
  if (int fault = injectedFault("tav_attribute_get_buffer", identifier)) return fault;
  return guarded([&] {
    std::shared_ptr<Handle> found = findHandle(handle);
    if (!found) return TAV_INVALID_HANDLE;
    if (text == nullptr) return TAV_INVALID_BUFFER_SIZE;
    *text = nullptr;
    // Both outputs are cleared before the lookup, so a later failure leaves a null text and length
    // 0 instead of old values.
    if (length != nullptr) *length = 0;
    std::lock_guard<std::mutex> lock(found->mutex);
    if (found->kind == HandleKind::environment) {
      return getEnvironmentBuffer(static_cast<Environment &>(*found), identifier, text, length);
    }
    return getConnectionBuffer(static_cast<Connection &>(*found), identifier, text, length);
  });
}

TAV_SSL_API int tav_attribute_set_numeric_value(tav_handle handle, int identifier, int value) {
  if (int fault = injectedFault("tav_attribute_set_numeric_value", identifier)) return fault;
  return guarded([&] {
    std::shared_ptr<Handle> found = findHandle(handle);
    if (!found) return TAV_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(found->mutex);
    std::optional<NumericSetting> setting;
    if (found->kind == HandleKind::environment) {
      auto &environment = static_cast<Environment &>(*found);
      setting = environmentNumber(environment, identifier);
      // An identifier that environments do not have falls through to TAV_ATTRIBUTE_INVALID_ID
      // below, whatever the state.
      if (setting && !environmentConfigurable(environment)) return TAV_INVALID_STATE;
    } else {
      auto &connection = static_cast<Connection &>(*found);
      // What the handshake reports cannot be set.
      if (identifier == TAV_SESSION_RESUMED) return TAV_ATTRIBUTE_INVALID_ID;
      setting = connectionNumber(connection, identifier);
      if (setting && !connectionConfigurable(connection)) return TAV_INVALID_STATE;
    }
    if (!setting) return TAV_ATTRIBUTE_INVALID_ID;
    // The range is the last test, and the field is written only after it, so a refused value
    // leaves the old one in place.
    if (value < setting->lowest || value > setting->highest) {
      return TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE;
    }
    *setting->field = value;
    return TAV_OK;
  });
}

TAV_SSL_API int tav_attribute_get_numeric_value(tav_handle handle, int identifier, int *value) {
  if (int fault = injectedFault("tav_attribute_get_numeric_value", identifier)) return fault;
  return guarded([&] {
    std::shared_ptr<Handle> found = findHandle(handle);
    if (!found) return TAV_INVALID_HANDLE;
    // Unlike the buffer getter, this one writes to the output only on success.
    if (value == nullptr) return TAV_INVALID_BUFFER_SIZE;
    std::lock_guard<std::mutex> lock(found->mutex);
    std::optional<NumericSetting> setting =
        found->kind == HandleKind::environment
            ? environmentNumber(static_cast<Environment &>(*found), identifier)
            : connectionNumber(static_cast<Connection &>(*found), identifier);
    if (!setting) return TAV_ATTRIBUTE_INVALID_ID;
    // The setter refuses negative values, so a negative field means that no descriptor has been
    // given yet.
    if (identifier == TAV_SOCKET_DESCRIPTOR && *setting->field < 0) return TAV_INVALID_STATE;
    *value = *setting->field;
    return TAV_OK;
  });
}

TAV_SSL_API int tav_attribute_set_enum(tav_handle handle, int identifier, int value) {
  if (int fault = injectedFault("tav_attribute_set_enum", identifier)) return fault;
  return guarded([&] {
    std::shared_ptr<Handle> found = findHandle(handle);
    if (!found) return TAV_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(found->mutex);
    int *field;
    bool configurable;
    if (found->kind == HandleKind::environment) {
      auto &environment = static_cast<Environment &>(*found);
      field = environmentEnum(environment, identifier);
      configurable = environmentConfigurable(environment);
    } else {
      auto &connection = static_cast<Connection &>(*found);
      field = connectionEnum(connection, identifier);
      configurable = connectionConfigurable(connection);
    }
    // The order of tests decides the code: identifier, then state, then value. A bad value on an
    // initialised handle therefore reports TAV_INVALID_STATE.
    if (field == nullptr) return TAV_ATTRIBUTE_INVALID_ID;
    if (!configurable) return TAV_INVALID_STATE;
    int rc = checkEnum(identifier, value);
    if (rc != TAV_OK) return rc;
    *field = value;
    return TAV_OK;
  });
}

TAV_SSL_API int tav_attribute_get_enum(tav_handle handle, int identifier, int *value) {
  if (int fault = injectedFault("tav_attribute_get_enum", identifier)) return fault;
  return guarded([&] {
    std::shared_ptr<Handle> found = findHandle(handle);
    if (!found) return TAV_INVALID_HANDLE;
    if (value == nullptr) return TAV_INVALID_BUFFER_SIZE;
    std::lock_guard<std::mutex> lock(found->mutex);
    // Reading needs no state test, so the settings can be queried before and after initialisation.
    int *field = found->kind == HandleKind::environment
                     ? environmentEnum(static_cast<Environment &>(*found), identifier)
                     : connectionEnum(static_cast<Connection &>(*found), identifier);
    if (field == nullptr) return TAV_ATTRIBUTE_INVALID_ID;
    *value = *field;
    return TAV_OK;
  });
}

TAV_SSL_API int tav_attribute_set_callback(tav_handle handle, int identifier,
                                           tav_callback callback) {
  if (int fault = injectedFault("tav_attribute_set_callback", identifier)) return fault;
  (void)callback;
  return guarded([&] {
    // The toolkit takes no callbacks: every identifier is unknown.
    return findHandle(handle) ? TAV_ATTRIBUTE_INVALID_ID : TAV_INVALID_HANDLE;
  });
}

TAV_SSL_API int tav_attribute_get_cert_info(tav_handle connection, int identifier,
                                            const tav_cert_data_elem **elements, int *count) {
  if (int fault = injectedFault("tav_attribute_get_cert_info", identifier)) return fault;
  return guarded([&] {
    std::shared_ptr<Connection> found = findConnection(connection);
    if (!found) return TAV_INVALID_HANDLE;
    // Both outputs are required here, whereas tav_attribute_get_buffer accepts a null length.
    if (elements == nullptr || count == nullptr) return TAV_INVALID_BUFFER_SIZE;
    *elements = nullptr;
    *count = 0;
    if (identifier != TAV_SERVER_CERT_INFO) return TAV_ATTRIBUTE_INVALID_ID;
    std::lock_guard<std::mutex> lock(found->mutex);
    // Any other state is refused, so a connection that is still being configured cannot be asked
    // for its peer's certificate.
    if (found->state != Connection::State::established) return TAV_INVALID_STATE;
    // The elements are built once, at the handshake, and stay until the
    // connection is closed.
    if (!found->nameElements.empty()) {
      *elements = found->nameElements.data();
      *count = static_cast<int>(found->nameElements.size());
    }
    // An established connection without elements also succeeds, leaving a null pointer and a count
    // of 0, so callers must go by the count.
    return TAV_OK;
  });
}

}  // extern "C"
