// Certificates and revocation lists made at test time with OpenSSL.
#include "pki.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavtest {
namespace {

// Makes keys, certificates and revocation lists with OpenSSL, and gives them as DER, base64 or
// hex. makeHierarchy() is the main path: it issues root, intermediate and user in that order,
// since each is signed with the key of the one before, and then has both CAs sign their lists.
// OpenSSL failures that are checked become exceptions through check(). Raw OpenSSL objects are
// mostly handed to smart pointers at once, so an exception on the way releases them.
void check(int ok, const char* what) {
    // Zero and negative both count as failure: the i2d encoders return a length, negative on
    // error, and pointer tests arrive here as 1 or 0.
    if (ok <= 0) {
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
    }
}

std::shared_ptr<EVP_PKEY> makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // Checked before the pointer gets its owner, so an Issued does not carry a null key.
    check(key != nullptr, "EVP_EC_gen");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Each component is appended as an RDN of its own, so the encoding keeps the order of the list:
// {O=example, CN=Root CA} is the name that LDAP writes in reverse, as "CN=Root CA,O=example".
std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> makeName(const Name& name) {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> result(X509_NAME_new(), X509_NAME_free);
    for (const NameComponent& c : name) {
        check(X509_NAME_add_entry_by_txt(result.get(), c.type.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(c.value.data()),
                                         static_cast<int>(c.value.size()), -1, 0),
              "X509_NAME_add_entry_by_txt");
    }
    return result;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // The certificate takes a copy, appended at the end, so the extension made here still has to
    // be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Bytes encodeCertificate(X509* certificate) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself; it is copied and must be
    // released with OPENSSL_free.
    const int length = i2d_X509(certificate, &der);
    check(length, "i2d_X509");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

Issued makeCertificate(const Name& subject, const Issued* issuer, bool ca, long serial) {
    Issued result;
    result.key = makeKey();
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    check(X509_set_version(certificate.get(), 2), "X509_set_version");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Starting an hour in the past keeps the certificate valid for a reader whose clock is
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    auto name = makeName(subject);
    check(X509_set_subject_name(certificate.get(), name.get()), "X509_set_subject_name");
    // A self-signed certificate takes its issuer name from its own subject, which is why the
    // subject is set first.
    X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)), "X509_set_issuer_name");
    check(X509_set_pubkey(certificate.get(), result.key.get()), "X509_set_pubkey");
    addExtension(certificate.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // cRLSign lets a verifier accept the revocation lists that this CA signs.
    if (ca) {
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : result.key.get();
    // The signature covers the fields and extensions above, so it comes after them, and the DER is
    // taken after the signature.
    check(X509_sign(certificate.get(), signingKey, EVP_sha256()), "X509_sign");
    result.der = encodeCertificate(certificate.get());
    result.certificate = certificate;
    return result;
}

Bytes makeRevocationList(const Issued& issuer, const std::vector<long>& revokedSerials, long number) {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> list(X509_CRL_new(), X509_CRL_free);
    // Counted from zero as well: 1 means version 2, needed for the CRL number extension below.
    check(X509_CRL_set_version(list.get(), 1), "X509_CRL_set_version");
    check(X509_CRL_set_issuer_name(list.get(), X509_get_subject_name(issuer.certificate.get())), "issuer");
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, 0), ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 3600L * 24 * 30),
                                                                ASN1_TIME_free);
    check(X509_CRL_set1_lastUpdate(list.get(), now.get()), "lastUpdate");
    check(X509_CRL_set1_nextUpdate(list.get(), next.get()), "nextUpdate");
    for (long serial : revokedSerials) {
        X509_REVOKED* revoked = X509_REVOKED_new();
        std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> value(ASN1_INTEGER_new(), ASN1_INTEGER_free);
        ASN1_INTEGER_set(value.get(), serial);
        X509_REVOKED_set_serialNumber(revoked, value.get());
        X509_REVOKED_set_revocationDate(revoked, now.get());
        // The list takes ownership of the entry here, so it is not freed; serial and date were
        // copied into it and keep their own owners.
        check(X509_CRL_add0_revoked(list.get(), revoked), "X509_CRL_add0_revoked");
    }
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> crlNumber(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    ASN1_INTEGER_set(crlNumber.get(), number);
    check(X509_CRL_add1_ext_i2d(list.get(), NID_crl_number, crlNumber.get(), 0, 0), "crlNumber");
    // Sorting reorders the entries by serial, which changes the signed content, so it has to come
    // before signing.
    X509_CRL_sort(list.get());
    check(X509_CRL_sign(list.get(), issuer.key.get(), EVP_sha256()), "X509_CRL_sign");
    unsigned char* der = nullptr;
    const int length = i2d_X509_CRL(list.get(), &der);
    check(length, "i2d_X509_CRL");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string base64(const Bytes& bytes) {
    // Four characters for each started group of three bytes, plus the zero that EVP_EncodeBlock
    // writes. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize drops the zero.
    // No line breaks are added, so the result fits on one LDIF line.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0x3f becomes "3f".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::string sha256Hex(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), "EVP_Digest");
    return hex(Bytes(digest, digest + length));
}

Hierarchy makeHierarchy(const NameComponent& suffix, const std::string& rootName, const std::string& intermediateName,
                        const std::string& userName) {
    Hierarchy h;
    h.root = makeCertificate({suffix, {"CN", rootName}}, nullptr, true, 1);
    h.intermediate = makeCertificate({suffix, {"CN", intermediateName}}, &h.root, true, 2);
    h.user = makeCertificate({suffix, {"CN", userName}}, &h.intermediate, false, 100);
    // Serial 7 here and 99 below belong to no certificate of this hierarchy, whose serials are 1,
    // 2 and 100, so the lists have an entry without revoking anything in use.
    h.rootARL = makeRevocationList(h.root, {7}, 1);
    h.rootCRL = makeRevocationList(h.root, {}, 2);
    h.intermediateCRL = makeRevocationList(h.intermediate, {99}, 1);
    return h;
}

}  // namespace tavtest
