// The lifetime object of the certificate library.
#include <openssl/crypto.h>

#include "tavcms.h"

TAVCMSGlobal::TAVCMSGlobal() {
    // Loads OpenSSL's error strings and algorithms once; repeated calls
    // are cheap and safe from several modules.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

TAVCMSGlobal::~TAVCMSGlobal() = default;
