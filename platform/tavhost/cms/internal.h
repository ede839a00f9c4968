// What the files of the toolkit's certificate library share.
#ifndef TAVHOST_CMS_INTERNAL_H
#define TAVHOST_CMS_INTERNAL_H

#include <openssl/x509.h>

#include <memory>

#include "tavasn.h"

namespace tavhost {

struct X509NameDeleter {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;

// A TAVASNx500Name of the DER encoding of `name`.
TAVASNx500Name nameFromX509(const X509_NAME* name);

// The longest encoding the decoders accept: the length of a TAVASNCBuffer
// is 32 bits, OpenSSL's decoders take a long.
constexpr std::size_t kMaximumEncodingLength = 0x7FFFFFFF;

}  // namespace tavhost

#endif
