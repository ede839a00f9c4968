// What the stored user information shares inside the library: the SHA-1
// context the scrambling uses, the record list of the user information file
// with its reader and writer on memory buffers, and the test hook for the
// default file's directory. Nothing here is exported from the shared library.
#ifndef QUV_LIBLDAP_USERINFO_H
#define QUV_LIBLDAP_USERINFO_H

#include <ldap.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quv::userinfo {

// SHA-1 (FIPS 180-1), fed in pieces.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    void update(const void *data, size_t length);
    // The digest; the context must not be used afterwards.
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> finish();

private:
    void compress(const unsigned char *block);

    uint32_t state_[5];
    uint64_t length_ = 0;
    unsigned char buffer_[64];
    size_t buffered_ = 0;
};

// A byte buffer that is overwritten with zeros before its memory is freed.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size, 0) {}
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes() { wipe(); }

    void wipe();
    void assign(const unsigned char *data, size_t size);
    unsigned char *data() { return bytes_.data(); }
    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    std::span<const unsigned char> span() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// One user's record: the three items, each present or absent, stored in the
// file in the order 3, 1, 2.
struct UserRecord {
    std::string user;
    std::optional<SecretBytes> items[3]; // items 1, 2 and 3 at indexes 0, 1 and 2
};

// Parses the bytes of a user information file. 0, LDAP_INVALID_SYNTAX (a
// record is cut) or LDAP_NO_MEMORY; the list is empty on failure.
int parse_user_file(std::span<const unsigned char> bytes, std::vector<UserRecord> *records);

// The file contents for records; records with no item are left out.
std::vector<unsigned char> render_user_file(const std::vector<UserRecord> &records);

// The scrambled form of value under key, and back. unscramble gives the
// decoy text when the key is wrong or the value damaged.
int scramble(const std::string &key, std::span<const unsigned char> value, SecretBytes *out);
void unscramble(const std::string &key, std::span<const unsigned char> stored, SecretBytes *out);
// The decoy text for a stored value and a key.
std::string decoy(const std::string &key, std::span<const unsigned char> stored);

// Makes the default file "ldap_user_info" in directory instead of the
// calling user's home directory (null: the home directory again), for tests.
void set_home_directory_for_testing(const char *directory);

} // namespace quv::userinfo

#endif
