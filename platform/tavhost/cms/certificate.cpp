// X.509 certificates and revocation lists, decoded with OpenSSL.
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal.h"
#include "tavexception.h"

namespace {

// Turns DER bytes into certificates and revocation lists by letting OpenSSL parse them, but keeps
// only the bytes, not the parsed structure. decodeDER parses once to check the input and then
// stores a copy in m_der. The name getters parse m_der again on each call and hand the name they
// find to nameFromX509, which encodes it as an object of its own.
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509CRLDeleter {
    void operator()(X509_CRL* list) const { X509_CRL_free(list); }
};

// Decodes one complete DER encoding with `decode` (an OpenSSL d2i
// function); bytes left over after the encoding are an error.
template <typename Type, typename Deleter, typename Decoder>
std::unique_ptr<Type, Deleter> decodeComplete(const unsigned char* bytes, std::size_t length, Decoder decode,
                                              const char* what) {
    // The upper limit keeps the cast to long below from overflowing where long has 32 bits. A
    // getter called before decodeDER also ends here, because its m_der is still empty.
    if (bytes == nullptr || length == 0 || length > tavhost::kMaximumEncodingLength) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_DER, std::string("setDEREncoding: no bytes for ") + what);
    }
    // The decoder moves cursor past what it consumed, so bytes must stay as the reference. A
    // 100-byte encoding with one stray byte after it leaves cursor at bytes + 100, not bytes +
    // 101, and is refused.
    const unsigned char* cursor = bytes;
    std::unique_ptr<Type, Deleter> object(decode(nullptr, &cursor, static_cast<long>(length)));
    if (!object || cursor != bytes + length) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_DER,
                           std::string("setDEREncoding: the value is not the DER encoding of ") + what);
    }
    return object;
}

std::unique_ptr<X509, X509Deleter> decodeCertificate(const TAVBuffer& der) {
    return decodeComplete<X509, X509Deleter>(der.getValue(), der.getLength(), d2i_X509, "a certificate");
}

std::unique_ptr<X509_CRL, X509CRLDeleter> decodeList(const TAVBuffer& der) {
    return decodeComplete<X509_CRL, X509CRLDeleter>(der.getValue(), der.getLength(), d2i_X509_CRL,
                                                    "a revocation list");
}

}  // namespace

TAVASNx509Certificate::TAVASNx509Certificate(TAVASNSecurityType type) : TAVASNObject(type) {}

TAVASNx509Certificate::~TAVASNx509Certificate() = default;

void TAVASNx509Certificate::decodeDER(const unsigned char* bytes, std::size_t length) {
    // Called for its exception alone; the parsed object is freed at once. It has to run before the
    // assignment, so that bad input leaves m_der as it was.
    decodeComplete<X509, X509Deleter>(bytes, length, d2i_X509, "a certificate");
    m_der = TAVBuffer(length, bytes);
}

TAVASNx500Name TAVASNx509Certificate::getSubject() const {
    auto certificate = decodeCertificate(m_der);
    // The name pointer belongs to the certificate, which must therefore live until nameFromX509
    // has encoded it.
    return tavhost::nameFromX509(X509_get_subject_name(certificate.get()));
}

TAVASNx500Name TAVASNx509Certificate::getIssuer() const {
    auto certificate = decodeCertificate(m_der);
    return tavhost::nameFromX509(X509_get_issuer_name(certificate.get()));
}

TAVASNCertificateList::TAVASNCertificateList(TAVASNSecurityType type) : TAVASNObject(type) {}

TAVASNCertificateList::~TAVASNCertificateList() = default;

void TAVASNCertificateList::decodeDER(const unsigned char* bytes, std::size_t length) {
    decodeComplete<X509_CRL, X509CRLDeleter>(bytes, length, d2i_X509_CRL, "a revocation list");
    m_der = TAVBuffer(length, bytes);
}

TAVASNx500Name TAVASNCertificateList::getIssuer() const {
    // As with certificates, the list owns the issuer name and has to outlive the call that encodes
    // it.
    auto list = decodeList(m_der);
    return tavhost::nameFromX509(X509_CRL_get_issuer(list.get()));
}

void TAVASNUtility::setDEREncoding(const TAVASNCBuffer& der, TAVASNObject& object) {
    object.decodeDER(der.data, der.length);
}
