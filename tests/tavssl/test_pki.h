// Test certificates made at test time with the OpenSSL API: EC P-256 keys,
// a CA and the server and client certificates it issues.
#ifndef TAVSSL_TEST_PKI_H
#define TAVSSL_TEST_PKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tavssl_test {

struct X509Deleter {
  void operator()(X509 *p) const noexcept { X509_free(p); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

enum class Usage { ca, server, client };

struct CertificateRequest {
  std::string commonName;
  Usage usage = Usage::server;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  long validFrom = -3600;  // seconds from now
  long validTo = 86400;    // seconds from now
};

// A key and the certificate issued for it.
struct Credential {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

EvpPkeyPtr makeKey();

// Issues a certificate for request, signed by issuer (self-signed without one).
Credential issue(const CertificateRequest &request, const Credential *issuer);

void writeCertificatePem(const std::string &path, X509 *certificate);
void writeKeyPem(const std::string &path, EVP_PKEY *key);

// The DER encoding of a certificate.
std::vector<unsigned char> derOf(X509 *certificate);

}  // namespace tavssl_test

#endif  // TAVSSL_TEST_PKI_H
