// The stash file: the key database password kept in a file so that a
// program can open its key database without asking anybody.
//
// Layout (integers big-endian):
//
//   offset  size  contents
//   0       8     "TAVSTASH"
//   8       1     format version, 1
//   9       2     password length n, 1 to 1024
//   11      16    random salt
//   27      n     password XOR mask
//   27+n    4     check: the first 4 bytes of SHA-256("TAVSTASH check" || salt || password)
//
// The mask is SHA-256("TAVSTASH mask" || salt || counter) for counter = 0, 1,
// ... (4 bytes each), concatenated. This is obfuscation, not encryption:
// anybody who can read the file and knows this layout recovers the
// password. It keeps the password out of sight of a casual look or a grep;
// the file's protection is its mode 0600, which the writer sets.

#include "keystore.h"
#include "tav_ssl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace tavssl {

namespace {

constexpr unsigned char kMagic[8] = {'T', 'A', 'V', 'S', 'T', 'A', 'S', 'H'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kCheckBytes = 4;
constexpr std::size_t kHeaderBytes = sizeof kMagic + 1 + 2 + kSaltBytes;
constexpr std::size_t kMaxStashBytes = kHeaderBytes + kMaxPasswordBytes + kCheckBytes;
constexpr std::string_view kMaskLabel = "TAVSTASH mask";
constexpr std::string_view kCheckLabel = "TAVSTASH check";

using Digest = std::array<unsigned char, 32>;

// SHA-256 over the concatenation of the given pieces.
bool sha256(std::initializer_list<std::pair<const void *, std::size_t>> pieces, Digest &out) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto &piece : pieces) {
    if (ok) ok = EVP_DigestUpdate(ctx, piece.first, piece.second) == 1;
  }
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, out.data(), &length) == 1 && length == out.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

// XORs bytes in place with the mask derived from salt.
bool applyMask(const unsigned char *salt, unsigned char *bytes, std::size_t size) {
  Digest block;
  bool ok = true;
  for (std::size_t offset = 0, counter = 0; ok && offset < size; offset += block.size(), ++counter) {
    const unsigned char count[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    ok = sha256({{kMaskLabel.data(), kMaskLabel.size()}, {salt, kSaltBytes}, {count, sizeof count}},
                block);
    for (std::size_t i = 0; ok && i < block.size() && offset + i < size; ++i) {
      bytes[offset + i] ^= block[i];
    }
  }
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}

bool computeCheck(const unsigned char *salt, const char *password, std::size_t size,
                  unsigned char *check) {
  Digest digest;
  bool ok = sha256({{kCheckLabel.data(), kCheckLabel.size()}, {salt, kSaltBytes}, {password, size}},
                   digest);
  if (ok) std::memcpy(check, digest.data(), kCheckBytes);
  OPENSSL_cleanse(digest.data(), digest.size());
  return ok;
}

// Wipes a byte vector that held masked or plain password bytes.
struct WipeOnExit {
  std::vector<unsigned char> &bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// Only a '.' in the last component of the name counts: a name such as
// "/etc/keys.d/ldapkey" gets "/etc/keys.d/ldapkey.sth", never "/etc/keys.sth"
// in the directory above, where a password file has no business.
std::string stashFileName(std::string_view keyDatabase) {
  std::size_t slash = keyDatabase.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = keyDatabase.rfind('.');
  if (dot == std::string_view::npos || dot < start) return std::string(keyDatabase) + ".sth";
  return std::string(keyDatabase.substr(0, dot + 1)) + "sth";
}

int readStashFile(const std::string &path, SecretText &password) {
  password.clear();
  std::vector<unsigned char> bytes;
  WipeOnExit wipe{bytes};
  unsigned mode = 0;
  switch (readBoundedFile(path, kMaxStashBytes, bytes, &mode)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::tooLarge:
      return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
    case ReadStatus::openFailed:
    case ReadStatus::readFailed:
      return TAV_NO_KEYFILE_PASSWORD;
  }
  if ((mode & 077) != 0) return TAV_ERROR_PERMISSION_DENIED;
  if (bytes.size() < kHeaderBytes + 1 + kCheckBytes) return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || bytes[8] != kVersion) {
    return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
  }
  std::size_t length = (static_cast<std::size_t>(bytes[9]) << 8) | bytes[10];
  if (length == 0 || length > kMaxPasswordBytes ||
      bytes.size() != kHeaderBytes + length + kCheckBytes) {
    return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
  }
  const unsigned char *salt = bytes.data() + 11;
  unsigned char *body = bytes.data() + kHeaderBytes;
  if (!applyMask(salt, body, length)) return TAV_ERROR_CRYPTO;
  unsigned char check[kCheckBytes];
  if (!computeCheck(salt, reinterpret_cast<const char *>(body), length, check)) {
    return TAV_ERROR_CRYPTO;
  }
  if (CRYPTO_memcmp(check, body + length, kCheckBytes) != 0 ||
      std::memchr(body, '\0', length) != nullptr) {
    return TAV_BAD_FORMAT_OR_INVALID_PASSWORD;
  }
  password.assign(std::string_view(reinterpret_cast<const char *>(body), length));
  return TAV_OK;
}

int writeStashFile(const std::string &path, const SecretText &password) {
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return TAV_ATTRIBUTE_INVALID_LENGTH;
  }
  std::vector<unsigned char> bytes(kHeaderBytes + password.size() + kCheckBytes);
  WipeOnExit wipe{bytes};
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  bytes[8] = kVersion;
  bytes[9] = static_cast<unsigned char>(password.size() >> 8);
  bytes[10] = static_cast<unsigned char>(password.size());
  unsigned char *salt = bytes.data() + 11;
  if (RAND_bytes(salt, kSaltBytes) != 1) return TAV_ERROR_CRYPTO;
  unsigned char *body = bytes.data() + kHeaderBytes;
  if (!computeCheck(salt, password.data(), password.size(), body + password.size())) {
    return TAV_ERROR_CRYPTO;
  }
  std::memcpy(body, password.data(), password.size());
  if (!applyMask(salt, body, password.size())) return TAV_ERROR_CRYPTO;
  if (writeFileSafely(path, bytes.data(), bytes.size(), true) != 0) return TAV_KEYFILE_IO_ERROR;
  return TAV_OK;
}

}  // namespace tavssl
