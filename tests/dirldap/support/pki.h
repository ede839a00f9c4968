// pki.h -- certificates and revocation lists made at test time with
// OpenSSL: small EC keys, names given in encoding order.
#ifndef TAVTEST_PKI_H
#define TAVTEST_PKI_H

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tavtest {

using Bytes = std::vector<unsigned char>;

// One attribute of a name; a name lists them from the first RDN of its
// encoding (the most general, "O" or "C") to the last ("CN").
struct NameComponent {
    std::string type;
    std::string value;
};
using Name = std::vector<NameComponent>;

struct Issued {
    Bytes der;
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
};

// A certificate for `subject`, signed by `issuer` or self-signed when it is
// null; a CA certificate when `ca` is true.
Issued makeCertificate(const Name& subject, const Issued* issuer, bool ca, long serial);
// A version-2 revocation list of `issuer` revoking `revokedSerials`.
Bytes makeRevocationList(const Issued& issuer, const std::vector<long>& revokedSerials, long number);

std::string base64(const Bytes& bytes);
std::string hex(const Bytes& bytes);
std::string sha256Hex(const Bytes& bytes);

// The test hierarchy: a root CA, an intermediate CA below it and a user
// below that, with the root's ARL (revoking an old intermediate) and CRL,
// and the intermediate's CRL (revoking an old user certificate). Names are
// "CN=<cn>,<suffix>" for a suffix of one RDN such as "o=example".
struct Hierarchy {
    Issued root;
    Issued intermediate;
    Issued user;
    Bytes rootARL;
    Bytes rootCRL;
    Bytes intermediateCRL;
};
Hierarchy makeHierarchy(const NameComponent& suffix, const std::string& rootName, const std::string& intermediateName,
                        const std::string& userName);

}  // namespace tavtest

#endif
