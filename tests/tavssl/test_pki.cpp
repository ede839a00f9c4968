// Making the test certificates.

#include "test_pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace tavssl_test {

namespace {

// Builds P-256 keys and X.509 certificates in memory with OpenSSL and writes certificates out as
// PEM or DER. issue() makes a fresh key, fills in the certificate, adds its extensions through
// addExtension() and signs last, because the signature covers everything set before it. A
// Credential issued for a CA is passed back as the issuer of later ones, which is how a chain
// grows. A failed step reaches check(), which turns it into a std::runtime_error naming the step.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The value is in OpenSSL's configuration syntax, so "critical,CA:TRUE" also sets the critical
// flag. X509_add_ext stores a copy, which is why the extension is freed here.
void addExtension(X509 *certificate, X509V3_CTX *context, int nid, const std::string &value) {
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}

}  // namespace

EvpPkeyPtr makeKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

Credential issue(const CertificateRequest &request, const Credential *issuer) {
  static long serial = 1000;
  Credential result;
  result.key = makeKey();
  result.certificate.reset(X509_new());
  X509 *certificate = result.certificate.get();
  check(certificate != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(certificate, 2) == 1, "version");
  // Incremented before use, so the first certificate of a process gets serial 1001 and the next
  // 1002.
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial) == 1, "serial");
  // Both limits are offsets in seconds from now; a negative validTo gives a certificate that has
  // already expired.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate), request.validFrom) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate), request.validTo) != nullptr, "not after");
  X509_NAME *name = X509_get_subject_name(certificate);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(request.commonName.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  // Without an issuer the certificate is its own issuer, so its subject has to be set before the
  // issuer name is copied from it.
  X509 *issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  EVP_PKEY *issuerKey = issuer ? issuer->key.get() : result.key.get();
  check(X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) == 1,
        "issuer");
  check(X509_set_pubkey(certificate, result.key.get()) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuerCertificate, certificate, nullptr, nullptr, 0);
  // "hash" is computed from the certificate's public key, so the key must already be set.
  addExtension(certificate, &context, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier, which line of extensions above gives to
  // each certificate made here.
  if (issuer) addExtension(certificate, &context, NID_authority_key_identifier, "keyid");
  switch (request.usage) {
    case Usage::ca:
      addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
      addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Usage::server:
      addExtension(certificate, &context, NID_basic_constraints, "CA:FALSE");
      addExtension(certificate, &context, NID_ext_key_usage, "serverAuth");
      break;
    case Usage::client:
      addExtension(certificate, &context, NID_basic_constraints, "CA:FALSE");
      addExtension(certificate, &context, NID_ext_key_usage, "clientAuth");
      break;
  }
  std::string names;
  for (const std::string &dns : request.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string &ip : request.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) addExtension(certificate, &context, NID_subject_alt_name, names);
  check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "sign");
  return result;
}

void writeCertificatePem(const std::string &path, X509 *certificate) {
  FILE *file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open certificate file");
  bool ok = PEM_write_X509(file, certificate) == 1;
  // The file is closed even when the write failed, and fclose also reports data that could not be
  // flushed.
  check(std::fclose(file) == 0 && ok, "write certificate");
}

void writeKeyPem(const std::string &path, EVP_PKEY *key) {
  FILE *file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open key file");
  // With no cipher and no passphrase the key is written unencrypted.
  bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  check(std::fclose(file) == 0 && ok, "write key");
}

std::vector<unsigned char> derOf(X509 *certificate) {
  int length = i2d_X509(certificate, nullptr);
  check(length > 0, "encode");
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of the
  // buffer's address.
  unsigned char *cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

}  // namespace tavssl_test
