// The environment entry points: open, init, close, and the certificate
// lookup by label. An environment gathers its settings through the
// attribute calls; tav_environment_init then opens the key database once and
// builds the OpenSSL context that every connection of the environment uses.

#include "internal.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

namespace tavssl {

EnvironmentContext::~EnvironmentContext() {
  clearSessionCache(*this);
  SSL_CTX_free(ctx);
}

namespace {

// Obtains the key database password: the password attribute when it was
// set, else the stash file.
int obtainPassword(const Environment &environment, SecretText &password) {
  if (!environment.password.empty()) {
    password.assign(environment.password.view());
    return TAV_OK;
  }
  if (environment.stashFile) return readStashFile(*environment.stashFile, password);
  return TAV_NO_KEYFILE_PASSWORD;
}

// Builds the OpenSSL context: TLS 1.2 or 1.3, the key database's CA
// certificates as the only trust anchors, and peer verification on.
int buildContext(const Environment &environment, bool fips, EnvironmentContext &context) {
  context.ctx = SSL_CTX_new_ex(nullptr, fips ? "fips=yes" : nullptr, TLS_client_method());
  if (context.ctx == nullptr) return TAV_ERROR_INITIALIZATION_FAILED;
  if (SSL_CTX_set_min_proto_version(context.ctx, TLS1_2_VERSION) != 1) {
    return TAV_ERROR_INITIALIZATION_FAILED;
  }
  // Parsing the suite names once here spares every connection the work; a
  // list that OpenSSL refuses is left to fail each handshake, as a list set
  // on a connection does.
  context.ctxHasCiphers = applyCipherList(context.ctx, context.ciphers) == TAV_OK;
  if (!context.ctxHasCiphers) ERR_clear_error();
  SSL_CTX_set_verify(context.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_timeout(context.ctx, environment.sessionTimeout);
  context.resumption = environment.resumption == TAV_SESSION_RESUMPTION_ON;
  configureSessionCache(context);
  X509_STORE *store = SSL_CTX_get_cert_store(context.ctx);
  for (const X509Ptr &certificate : context.database.trusted) {
    // OpenSSL caches a certificate's decoded extensions on first use, without
    // a lock; filling the cache here keeps concurrent first handshakes of
    // this environment from racing on it.
    X509_check_purpose(certificate.get(), -1, 0);
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      // The same certificate twice is harmless; anything else is not.
      unsigned long error = ERR_peek_last_error();
      if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return TAV_ERROR_INITIALIZATION_FAILED;
      }
      ERR_clear_error();
    }
  }
  return TAV_OK;
}

int initialise(Environment &environment) {
  std::lock_guard<std::mutex> lock(environment.mutex);
  if (environment.context) return TAV_INVALID_STATE;
  // Keys on a PKCS#11 device are not supported by this toolkit: saying so is
  // better than quietly using the key database instead.
  if (environment.pkcs11Driver || environment.pkcs11TokenLabel ||
      !environment.pkcs11Password.empty()) {
    return TAV_ERROR_UNSUPPORTED;
  }
  // FIPS processing needs OpenSSL's FIPS provider in the process's
  // configuration; the toolkit does not load one itself, since that would
  // change the library context of the program that loaded it.
  bool fips = environment.fipsMode == TAV_FIPS_MODE_PROCESSING_ON;
  if (fips && OSSL_PROVIDER_available(nullptr, "fips") != 1) {
    ERR_clear_error();
    return TAV_ERROR_UNSUPPORTED;
  }
  if (!environment.keyDatabase) return TAV_KEYRING_OPEN_ERROR;

  auto context = std::make_shared<EnvironmentContext>();
  {
    SecretText password;
    int rc = obtainPassword(environment, password);
    if (rc != TAV_OK) return rc;
    rc = readKeyDatabase(*environment.keyDatabase, password, context->database);
    if (rc != TAV_OK) return rc;
  }
  if (environment.label) {
    context->defaultEntry = context->database.find(*environment.label);
    if (context->defaultEntry == nullptr) return TAV_ERROR_BAD_KEYFILE_LABEL;
  }
  context->ciphers = environment.cipherText ? environment.ciphers : defaultCipherList();
  for (const KeyEntry &entry : context->database.entries) {
    int length = i2d_X509(entry.certificate.get(), nullptr);
    if (length <= 0) return TAV_ERROR_ASN;
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char *cursor = der.data();
    if (i2d_X509(entry.certificate.get(), &cursor) != length) return TAV_ERROR_ASN;
    context->certificateDer.push_back(std::move(der));
  }
  int rc = buildContext(environment, fips, *context);
  ERR_clear_error();
  if (rc != TAV_OK) return rc;
  // The password has served its purpose; no copy of it is kept.
  environment.password.clear();
  environment.context = std::move(context);
  return TAV_OK;
}

}  // namespace

}  // namespace tavssl

using namespace tavssl;

extern "C" {

TAV_SSL_API int tav_environment_open(tav_handle *environment) {
  if (int fault = injectedFault("tav_environment_open")) return fault;
  return guarded([&] {
    if (environment == nullptr) return TAV_INVALID_HANDLE;
    *environment = nullptr;
    *environment = registerHandle(std::make_shared<Environment>());
    return TAV_OK;
  });
}

TAV_SSL_API int tav_environment_init(tav_handle environment) {
  if (int fault = injectedFault("tav_environment_init")) return fault;
  return guarded([&] {
    std::shared_ptr<Environment> found = findEnvironment(environment);
    if (!found) return TAV_INVALID_HANDLE;
    return initialise(*found);
  });
}

TAV_SSL_API int tav_environment_close(tav_handle *environment) {
  if (int fault = injectedFault("tav_environment_close")) return fault;
  return guarded([&] {
    if (environment == nullptr) return TAV_INVALID_HANDLE;
    // Connections opened on the environment keep its context alive.
    if (!unregisterHandle(*environment, HandleKind::environment)) return TAV_INVALID_HANDLE;
    *environment = nullptr;
    return TAV_OK;
  });
}

TAV_SSL_API int tav_get_cert_by_label(tav_handle environment, const char *label,
                                      const unsigned char **der, int *length) {
  if (int fault = injectedFault("tav_get_cert_by_label")) return fault;
  return guarded([&] {
    std::shared_ptr<Environment> found = findEnvironment(environment);
    if (!found) return TAV_INVALID_HANDLE;
    if (der == nullptr || length == nullptr) return TAV_INVALID_BUFFER_SIZE;
    std::shared_ptr<EnvironmentContext> context;
    {
      std::lock_guard<std::mutex> lock(found->mutex);
      context = found->context;
    }
    if (!context) return TAV_INVALID_STATE;
    if (label == nullptr || *label == '\0') return TAV_KEY_LABEL_NOT_FOUND;
    const std::vector<KeyEntry> &entries = context->database.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].label == label) {
        // The encoding lives in the context, which the environment keeps
        // until it is closed.
        *der = context->certificateDer[i].data();
        *length = static_cast<int>(context->certificateDer[i].size());
        return TAV_OK;
      }
    }
    return TAV_KEY_LABEL_NOT_FOUND;
  });
}

}  // extern "C"
