// The key database and stash file formats, shared by the TLS toolkit and the
// tavkdb tool. Nothing here is exported from the toolkit library.
//
// A key database is a PKCS#12 file protected by a password (MAC and
// encryption with PBKDF2, AES-256-CBC and HMAC-SHA-256). Certificate bags
// without a localKeyID attribute are the trusted CA certificates. Every
// shrouded key bag is paired, through its localKeyID, with exactly one
// certificate bag; the pair is a client certificate, selected by the
// friendlyName of the key (or of its certificate) as its label.
//
// A stash file holds the key database password in an obfuscated form (see
// stash.cpp); it protects the password from casual reading only, its real
// protection is its mode 0600.
#ifndef TAVSSL_KEYSTORE_H
#define TAVSSL_KEYSTORE_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavssl {

// Owners for OpenSSL objects.
struct X509Deleter {
  void operator()(X509 *p) const noexcept { X509_free(p); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// A text that is wiped with OPENSSL_cleanse when it is replaced or destroyed.
// It is always NUL-terminated, so data() can be handed to C interfaces.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { assign(text); }
  SecretText(SecretText &&other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretText &operator=(SecretText &&other) noexcept;
  SecretText(const SecretText &) = delete;
  SecretText &operator=(const SecretText &) = delete;
  ~SecretText() { clear(); }

  void assign(std::string_view text);
  void clear() noexcept;
  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  const char *data() const noexcept { return bytes_.empty() ? "" : bytes_.data(); }
  std::string_view view() const noexcept { return {data(), size()}; }

 private:
  std::vector<char> bytes_;
};

// Limits on what the readers accept from a file.
inline constexpr std::size_t kMaxKeyDatabaseBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxKeyDatabaseBags = 4096;
inline constexpr std::size_t kMaxLabelBytes = 255;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// A client certificate with its key, selected by its label.
struct KeyEntry {
  std::string label;
  X509Ptr certificate;
  EvpPkeyPtr key;
};

struct KeyDatabase {
  std::vector<X509Ptr> trusted;
  std::vector<KeyEntry> entries;

  // The entry whose label is exactly label, or none.
  const KeyEntry *find(std::string_view label) const noexcept;
};

// Reads, authenticates and decrypts the key database at path. Returns
// TAV_OK or a toolkit code: TAV_KEYRING_OPEN_ERROR when the file cannot be
// opened or read, TAV_KEYFILE_INVALID_FORMAT when it is too large or not a
// key database this toolkit understands, TAV_BAD_FORMAT_OR_INVALID_PASSWORD
// when the password does not open it, TAV_KEYFILE_DUPLICATE_LABEL or
// TAV_KEYFILE_DUPLICATE_KEY for ambiguous entries. The calling thread's
// OpenSSL error queue is left empty.
int readKeyDatabase(const std::string &path, const SecretText &password, KeyDatabase &database);

// Encodes database under password and writes it as a new file at path with
// mode 0600; an existing file is never replaced. Returns TAV_OK or a toolkit
// code (TAV_KEYFILE_DUPLICATE_LABEL, TAV_KEYFILE_IO_ERROR,
// TAV_ERROR_CRYPTO).
int writeKeyDatabase(const std::string &path, const SecretText &password,
                     const KeyDatabase &database);

// The stash file name that belongs to a key database name: the text after
// the last '.' of the name's last component is replaced by "sth", and ".sth"
// is appended when that component has no '.'. The client library must
// derive the name the same way.
std::string stashFileName(std::string_view keyDatabase);

// Reads the password from the stash file at path. Returns TAV_OK,
// TAV_NO_KEYFILE_PASSWORD when the file cannot be opened or read,
// TAV_ERROR_PERMISSION_DENIED when its group or others may read or write it
// (it holds the key database password), or
// TAV_BAD_FORMAT_OR_INVALID_PASSWORD when it is not a valid stash file.
int readStashFile(const std::string &path, SecretText &password);

// Writes password in the stash format at path with mode 0600, replacing an
// existing file. Returns TAV_OK, TAV_ATTRIBUTE_INVALID_LENGTH for an empty or
// too long password, or TAV_KEYFILE_IO_ERROR.
int writeStashFile(const std::string &path, const SecretText &password);

// Bounded file reading and careful file writing (files.cpp).
// Only a regular file is read; it is opened without blocking, so that a
// named pipe or a device in its place fails at once. With mode, the file's
// permission bits are stored there.
enum class ReadStatus { ok, openFailed, tooLarge, readFailed };
ReadStatus readBoundedFile(const std::string &path, std::size_t maxBytes,
                           std::vector<unsigned char> &bytes, unsigned *mode = nullptr);

// Writes bytes to a new temporary file beside path (mode 0600), syncs it and
// moves it to path; with replace false an existing path is left alone and
// the call fails with EEXIST. Returns 0 or an errno value.
int writeFileSafely(const std::string &path, const unsigned char *bytes, std::size_t size,
                    bool replace);

}  // namespace tavssl

#endif  // TAVSSL_KEYSTORE_H
