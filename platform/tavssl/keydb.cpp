// Reading the key database (the format is described in keystore.h).

#include "keystore.h"
#include "tav_ssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <limits>
#include <optional>

namespace tavssl {

namespace {

struct Pkcs12Deleter {
  void operator()(PKCS12 *p) const noexcept { PKCS12_free(p); }
};
struct AuthSafesDeleter {
  void operator()(STACK_OF(PKCS7) * p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct BagsDeleter {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const noexcept {
    sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
  }
};
struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO *p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsDeleter>;

// A bag's localKeyID, or none when it has no such attribute.
std::optional<std::string> localKeyId(const PKCS12_SAFEBAG *bag) {
  const ASN1_TYPE *type = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (type == nullptr || type->type != V_ASN1_OCTET_STRING) return std::nullopt;
  const ASN1_OCTET_STRING *id = type->value.octet_string;
  // The identifier is binary, so it is copied by length to keep zero bytes; encode() stores a raw
  // SHA-256 digest in it.
  return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(id)),
                     static_cast<std::size_t>(ASN1_STRING_length(id)));
}

// A bag's friendlyName as UTF-8: empty when it has none, none when it is
// longer than a label may be.
std::optional<std::string> friendlyName(PKCS12_SAFEBAG *bag) {
  char *name = PKCS12_get_friendlyname(bag);
  if (name == nullptr) return std::string();
  std::string text(name);
  OPENSSL_free(name);
  // The limit counts UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and are
  // refused, while 127 of them pass.
  if (text.size() > kMaxLabelBytes) return std::nullopt;
  return text;
}

// A certificate on its way from collectBags() to assemble(). A keyId marks it as half of a client
// pair; without one it becomes a trusted certificate. assemble() sets paired once a key has
// claimed it, and from then on certificate is empty because it has moved into the database.
struct CertificateBag {
  X509Ptr certificate;
  std::optional<std::string> keyId;
  std::string label;
  bool paired = false;
};

struct KeyBag {
  EvpPkeyPtr key;
  std::string keyId;
  std::string label;
};

// Sorts the bags of one safe into certificates and keys. Bags of other
// types (CRLs, secrets, nested safes) are not part of a key database.
int collectBags(STACK_OF(PKCS12_SAFEBAG) * bags, const SecretText &password,
                std::vector<CertificateBag> &certificates, std::vector<KeyBag> &keys) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    // The vectors carry over from one safe to the next, so the limit covers the whole file: with
    // 4000 certificates and 96 keys collected, one more bag is refused.
    if (certificates.size() + keys.size() >= kMaxKeyDatabaseBags) {
      return TAV_KEYFILE_INVALID_FORMAT;
    }
    PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    std::optional<std::string> label = friendlyName(bag);
    if (!label) return TAV_KEYFILE_INVALID_FORMAT;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
          return TAV_KEYFILE_INVALID_FORMAT;
        }
        X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
        if (!certificate) return TAV_KEYFILE_INVALID_FORMAT;
        certificates.push_back({std::move(certificate), localKeyId(bag), std::move(*label)});
        break;
      }
      case NID_pkcs8ShroudedKeyBag:
      case NID_keyBag: {
        std::optional<std::string> id = localKeyId(bag);
        if (!id) return TAV_KEYFILE_INVALID_FORMAT;
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info;
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
          const PKCS8_PRIV_KEY_INFO *plain = PKCS12_SAFEBAG_get0_p8inf(bag);
          if (plain == nullptr) return TAV_KEYFILE_INVALID_FORMAT;
          EvpPkeyPtr key(EVP_PKCS82PKEY(plain));
          if (!key) return TAV_KEYFILE_INVALID_FORMAT;
          keys.push_back({std::move(key), std::move(*id), std::move(*label)});
          break;
        }
        info.reset(PKCS12_decrypt_skey_ex(bag, password.data(), static_cast<int>(password.size()),
                                          nullptr, nullptr));
        // The MAC has already accepted the password, but a shrouded key has its own encryption and
        // may still fail to open with it, hence the password code rather than the format code.
        if (!info) return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
        EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
        if (!key) return TAV_KEYFILE_INVALID_FORMAT;
        keys.push_back({std::move(key), std::move(*id), std::move(*label)});
        break;
      }
      default:
        return TAV_KEYFILE_INVALID_FORMAT;
    }
  }
  return TAV_OK;
}

// Pairs keys with their certificates and fills database.
int assemble(std::vector<CertificateBag> &certificates, std::vector<KeyBag> &keys,
             KeyDatabase &database) {
  // Each key is compared with the ones before it. As no two keys may share an identifier, no
  // certificate is claimed twice, and one that has been moved out is not matched again.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t other = 0; other < k; ++other) {
      if (keys[other].keyId == keys[k].keyId) return TAV_KEYFILE_DUPLICATE_KEY;
    }
    // The search goes on after a hit so that a second certificate with the same identifier is
    // noticed instead of the first one silently winning. The pointer stays valid because
    // certificates does not grow here.
    CertificateBag *match = nullptr;
    for (CertificateBag &bag : certificates) {
      if (bag.keyId && *bag.keyId == keys[k].keyId) {
        if (match != nullptr) return TAV_KEYFILE_DUPLICATE_KEY;
        match = &bag;
      }
    }
    if (match == nullptr) return TAV_KEYFILE_INVALID_FORMAT;
    if (X509_check_private_key(match->certificate.get(), keys[k].key.get()) != 1) {
      return TAV_KEYFILE_INVALID_FORMAT;
    }
    match->paired = true;
    // The key's own name wins: a key named "a" with a certificate named "b" is stored as "a", and
    // an unnamed key takes "b". When both are empty, the entry skips the duplicate check and is
    // kept without a label.
    std::string label = !keys[k].label.empty() ? keys[k].label : match->label;
    if (!label.empty() && database.find(label) != nullptr) return TAV_KEYFILE_DUPLICATE_LABEL;
    database.entries.push_back({std::move(label), std::move(match->certificate),
                                std::move(keys[k].key)});
  }
  for (CertificateBag &bag : certificates) {
    if (bag.paired) continue;
    // A certificate that names a key which is not there is a damaged entry,
    // not a trust anchor.
    if (bag.keyId) return TAV_KEYFILE_INVALID_FORMAT;
    database.trusted.push_back(std::move(bag.certificate));
  }
  return TAV_OK;
}

// Works from the outside in: parse, check the MAC, then open the safes and collect their bags.
// Pairing waits until the last safe has been read, because a key and its certificate may lie in
// different safes, as they do in files from encode(). On failure database may be partly filled;
// readKeyDatabase() empties it.
int decode(const std::vector<unsigned char> &bytes, const SecretText &password,
           KeyDatabase &database) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return TAV_KEYFILE_INVALID_FORMAT;
  }
  if (password.size() > kMaxPasswordBytes) return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
  const unsigned char *cursor = bytes.data();
  std::unique_ptr<PKCS12, Pkcs12Deleter> p12(
      d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
  // d2i_PKCS12 advances cursor past what it parsed. If the structure ends after byte 990 of a
  // 1000-byte file, the ten bytes left over make the file invalid.
  if (!p12 || cursor != bytes.data() + bytes.size()) return TAV_KEYFILE_INVALID_FORMAT;
  // A key database without a MAC could have been changed by anybody; its
  // trusted certificates would mean nothing.
  if (!PKCS12_mac_present(p12.get())) return TAV_KEYFILE_INVALID_FORMAT;
  if (PKCS12_verify_mac(p12.get(), password.data(), static_cast<int>(password.size())) != 1) {
    return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
  }
  std::unique_ptr<STACK_OF(PKCS7), AuthSafesDeleter> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes || sk_PKCS7_num(safes.get()) > 64) return TAV_KEYFILE_INVALID_FORMAT;

  std::vector<CertificateBag> certificates;
  std::vector<KeyBag> keys;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (type == NID_pkcs7_encrypted) {
      bags.reset(
          PKCS12_unpack_p7encdata(safe, password.data(), static_cast<int>(password.size())));
      // Tested apart from the general check below, because a failure to decrypt is reported as a
      // password problem, while a plain safe that does not unpack is a format error.
      if (!bags) return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
    } else {
      return TAV_KEYFILE_INVALID_FORMAT;
    }
    if (!bags) return TAV_KEYFILE_INVALID_FORMAT;
    int rc = collectBags(bags.get(), password, certificates, keys);
    if (rc != TAV_OK) return rc;
  }
  return assemble(certificates, keys, database);
}

}  // namespace

// The result points into entries, so it is valid only while that vector is left unchanged. An
// empty label matches the first entry stored without one.
const KeyEntry *KeyDatabase::find(std::string_view label) const noexcept {
  for (const KeyEntry &entry : entries) {
    if (entry.label == label) return &entry;
  }
  return nullptr;
}

int readKeyDatabase(const std::string &path, const SecretText &password, KeyDatabase &database) {
  database = KeyDatabase();
  std::vector<unsigned char> bytes;
  switch (readBoundedFile(path, kMaxKeyDatabaseBytes, bytes)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::tooLarge:
      return TAV_KEYFILE_INVALID_FORMAT;
    case ReadStatus::openFailed:
    case ReadStatus::readFailed:
      return TAV_KEYRING_OPEN_ERROR;
  }
  int rc = decode(bytes, password, database);
  // assemble() may have added entries before it failed; dropping them means that a caller sees
  // either a complete database or an empty one.
  if (rc != TAV_OK) database = KeyDatabase();
  ERR_clear_error();
  return rc;
}

}  // namespace tavssl
