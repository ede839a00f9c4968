// Writing the key database (the format is described in keystore.h). Only
// the tavkdb tool writes key databases; the toolkit library only reads them.

#include "keystore.h"
#include "tav_ssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>


namespace tavssl {

namespace {

// PBKDF2 iterations for the MAC, the certificate safe and each key.
constexpr int kIterations = 10000;

struct Pkcs12Deleter {
  void operator()(PKCS12 *p) const noexcept { PKCS12_free(p); }
};

// The stacks that encode() builds up, freed whichever way it returns.
struct EncodingStacks {
  // Each stack starts null and is created by the first PKCS12_add_ call that receives its address,
  // so a stack that is still null later means nothing of its kind was added.
  STACK_OF(PKCS12_SAFEBAG) *certificateBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG) *keyBags = nullptr;
  STACK_OF(PKCS7) *safes = nullptr;
  ~EncodingStacks() {
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
  }
};

// Adds the label and the key identifier that tie a key to its certificate.
bool tag(PKCS12_SAFEBAG *bag, const std::string &label, unsigned char *id, int idLength) {
  return bag != nullptr &&
         PKCS12_add_friendlyname_utf8(bag, label.c_str(), static_cast<int>(label.size())) == 1 &&
         PKCS12_add_localkeyid(bag, id, idLength) == 1;
}

// Builds the file from the inside out: bags, then safes, then the PKCS12 with its MAC, which comes
// last because it covers the safes. Certificates go into one encrypted safe and keys into another;
// a kind with no bags gets no safe. writeKeyDatabase() has checked the password length and the
// labels beforehand.
int encode(const SecretText &password, const KeyDatabase &database,
           std::vector<unsigned char> &out) {
  EncodingStacks stacks;
  // Trusted certificates do not go through tag(): when the file is read, assemble() takes a
  // certificate without a localKeyID as a trusted one.
  for (const X509Ptr &certificate : database.trusted) {
    if (PKCS12_add_cert(&stacks.certificateBags, certificate.get()) == nullptr) {
      return TAV_ERROR_CRYPTO;
    }
  }
  for (const KeyEntry &entry : database.entries) {
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int idLength = 0;
    // The certificate's 32-byte SHA-256 digest becomes the localKeyID on both bags of the pair,
    // and the reader matches key and certificate by it.
    if (X509_digest(entry.certificate.get(), EVP_sha256(), id, &idLength) != 1) {
      return TAV_ERROR_CRYPTO;
    }
    PKCS12_SAFEBAG *bag = PKCS12_add_cert(&stacks.certificateBags, entry.certificate.get());
    if (!tag(bag, entry.label, id, static_cast<int>(idLength))) return TAV_ERROR_CRYPTO;
    bag = PKCS12_add_key_ex(&stacks.keyBags, entry.key.get(), 0, kIterations, NID_aes_256_cbc,
                            password.data(), nullptr, nullptr);
    if (!tag(bag, entry.label, id, static_cast<int>(idLength))) return TAV_ERROR_CRYPTO;
  }
  if (stacks.certificateBags != nullptr &&
      PKCS12_add_safe_ex(&stacks.safes, stacks.certificateBags, NID_aes_256_cbc, kIterations,
                         password.data(), nullptr, nullptr) != 1) {
    return TAV_ERROR_CRYPTO;
  }
  // The keys are shrouded one by one, so their safe itself is plain data.
  if (stacks.keyBags != nullptr &&
      PKCS12_add_safe_ex(&stacks.safes, stacks.keyBags, -1, 0, nullptr, nullptr, nullptr) != 1) {
    return TAV_ERROR_CRYPTO;
  }
  // A database with neither trusted certificates nor entries arrives here without a safe and is
  // refused.
  if (stacks.safes == nullptr) return TAV_KEYFILE_INVALID_FORMAT;
  std::unique_ptr<PKCS12, Pkcs12Deleter> p12(
      PKCS12_add_safes_ex(stacks.safes, 0, nullptr, nullptr));
  if (!p12) return TAV_ERROR_CRYPTO;
  if (PKCS12_set_mac(p12.get(), password.data(), static_cast<int>(password.size()), nullptr, 0,
                     kIterations, EVP_sha256()) != 1) {
    return TAV_ERROR_CRYPTO;
  }
  // The first call only measures. The second writes through cursor and advances it, which is why a
  // separate pointer is needed beside out.
  int length = i2d_PKCS12(p12.get(), nullptr);
  if (length <= 0) return TAV_ERROR_CRYPTO;
  out.resize(static_cast<std::size_t>(length));
  unsigned char *cursor = out.data();
  if (i2d_PKCS12(p12.get(), &cursor) != length) return TAV_ERROR_CRYPTO;
  return TAV_OK;
}

}  // namespace

int writeKeyDatabase(const std::string &path, const SecretText &password,
                     const KeyDatabase &database) {
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return TAV_ATTRIBUTE_INVALID_LENGTH;
  }
  // All entries are checked before encode() runs, so a refused database leaves the disk untouched.
  // A label of 255 bytes passes and one of 256 is refused, the same bound that friendlyName()
  // applies on reading.
  for (std::size_t i = 0; i < database.entries.size(); ++i) {
    const KeyEntry &entry = database.entries[i];
    if (entry.label.empty() || entry.label.size() > kMaxLabelBytes) {
      return TAV_ERROR_BAD_KEYFILE_LABEL;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (database.entries[j].label == entry.label) return TAV_KEYFILE_DUPLICATE_LABEL;
    }
    if (X509_check_private_key(entry.certificate.get(), entry.key.get()) != 1) {
      ERR_clear_error();
      return TAV_ERROR_NO_PRIVATE_KEY;
    }
  }
  std::vector<unsigned char> bytes;
  int rc = encode(password, database, bytes);
  ERR_clear_error();
  if (rc != TAV_OK) return rc;
  // With replace false, a file already at path makes this fail, and the caller gets the same code
  // as for other write errors.
  if (writeFileSafely(path, bytes.data(), bytes.size(), false) != 0) return TAV_KEYFILE_IO_ERROR;
  return TAV_OK;
}

}  // namespace tavssl
