// Fuzzes the key database reader of the TLS toolkit. The input is read as a
// key database under the password "fuzz"; when it decodes as PKCS#12 at all,
// it is also given a valid MAC under that password (one iteration) and read
// again, so that the bags behind the MAC (certificates, keys, their ids and
// labels) are reached by mutation too.
//
// Besides running clean: a database that reads has only labelled entries
// with a certificate and a key each, no two with one label, and the reader
// leaves the OpenSSL error queue empty.
#include "keystore.h"
#include "tav_ssl.h"

#include "scratch_file.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

void read_and_check(const uint8_t *data, size_t size)
{
    using namespace tavssl;
    std::string path = write_scratch_file("input", data, size);
    KeyDatabase database;
    int rc = readKeyDatabase(path, SecretText("fuzz"), database);
    if (ERR_peek_error() != 0)
        __builtin_trap();
    if (rc != TAV_OK) {
        if (!database.entries.empty() || !database.trusted.empty())
            __builtin_trap();
        return;
    }
    std::set<std::string> labels;
    for (const KeyEntry &entry : database.entries) {
        if (!entry.certificate || !entry.key)
            __builtin_trap();
        if (!entry.label.empty() && !labels.insert(entry.label).second)
            __builtin_trap();
        if (database.find(entry.label) == nullptr)
            __builtin_trap();
    }
    for (const X509Ptr &certificate : database.trusted)
        if (!certificate)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    read_and_check(data, size);

    const unsigned char *cursor = data;
    PKCS12 *p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(size));
    if (p12 != nullptr) {
        if (PKCS12_set_mac(p12, "fuzz", 4, nullptr, 0, 1, EVP_sha256()) == 1) {
            unsigned char *der = nullptr;
            int length = i2d_PKCS12(p12, &der);
            if (length > 0)
                read_and_check(der, static_cast<size_t>(length));
            OPENSSL_free(der);
        }
        PKCS12_free(p12);
    }
    ERR_clear_error();
    return 0;
}
