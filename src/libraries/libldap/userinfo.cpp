// Stored user information: up to three values per operating-system user in
// a small binary file, by default "ldap_user_info" in the user's home
// directory. Items 1 and 3 are plain texts (item 3 is the default enetwork
// domain of server discovery); item 2 is a protected value, stored scrambled
// under a key that the caller supplies.
//
// The file is a sequence of records, one per user:
//
//   name length (1 byte), name,
//   then for items 3, 1 and 2: a present flag (1 byte, 0 = absent) and,
//   when present, a length (8 bytes, big-endian) and the value.
//
// The scrambled form of a value V of n bytes under a key K, T >= n + 44 bytes
// in all:
//
//   salt (20 random bytes) | n + 4 (4 bytes) | V | random filler | check (20)
//
// The check value is SHA-1 of K widened to two bytes per character (KW)
// followed by everything before it; the length and V are XORed with a key
// stream whose first block is SHA-1(KW | salt) and each further block
// SHA-1(KW | previous block). A wrong key or a damaged value does not fail:
// it yields a made-up word that depends only on the stored value and the key.
//
// The salt and the filler come from the system's random source. (A generator
// seeded with the clock would give two values stored in the same second the
// same salt, and so the same key stream under the same key.)
#include "userinfo.h"

#include "discovery.h"
#include "libdebug/files.h"
#include "libdebug/trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace quv::userinfo {

// ---- Secret buffers ----------------------------------------------------------

SecretBytes::SecretBytes(SecretBytes &&other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_.clear();
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe()
{
    if (!bytes_.empty())
        explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void SecretBytes::assign(const unsigned char *data, size_t size)
{
    wipe();
    bytes_.assign(data, data + size);
}

// ---- The file format ---------------------------------------------------------

namespace {

// The file order of the items, as indexes into UserRecord::items.
constexpr int file_order[3] = {2, 0, 1};

} // namespace

int parse_user_file(std::span<const unsigned char> bytes, std::vector<UserRecord> *records)
{
    records->clear();
    discovery::ByteReader reader(bytes);
    while (!reader.at_end()) {
        UserRecord record;
        uint8_t name_length;
        const unsigned char *name;
        if (!reader.get_u8(&name_length) || !reader.get_bytes(name_length, &name)) {
            records->clear();
            return LDAP_INVALID_SYNTAX;
        }
        record.user.assign(reinterpret_cast<const char *>(name), name_length);
        for (int index : file_order) {
            uint8_t present;
            if (!reader.get_u8(&present)) {
                records->clear();
                return LDAP_INVALID_SYNTAX;
            }
            if (present == 0)
                continue;
            uint64_t length;
            const unsigned char *value;
            if (!reader.get_u64(&length) || length > reader.remaining() ||
                !reader.get_bytes(static_cast<size_t>(length), &value)) {
                records->clear();
                return LDAP_INVALID_SYNTAX;
            }
            record.items[index].emplace();
            record.items[index]->assign(value, static_cast<size_t>(length));
        }
        records->push_back(std::move(record));
    }
    return LDAP_SUCCESS;
}

std::vector<unsigned char> render_user_file(const std::vector<UserRecord> &records)
{
    std::vector<unsigned char> out;
    for (const UserRecord &record : records) {
        if (!record.items[0] && !record.items[1] && !record.items[2])
            continue;
        out.push_back(static_cast<unsigned char>(record.user.size()));
        out.insert(out.end(), record.user.begin(), record.user.end());
        for (int index : file_order) {
            const std::optional<SecretBytes> &item = record.items[index];
            out.push_back(item ? 1 : 0);
            if (!item)
                continue;
            uint64_t length = item->size();
            for (int shift = 56; shift >= 0; shift -= 8)
                out.push_back(static_cast<unsigned char>(length >> shift));
            out.insert(out.end(), item->data(), item->data() + item->size());
        }
    }
    return out;
}

// ---- Scrambling ----------------------------------------------------------------

namespace {

constexpr size_t salt_size = 20;
constexpr size_t check_size = LDAP_SHA1_DIGEST_LENGTH;
constexpr size_t overhead = salt_size + 4 + check_size; // 44

bool fill_random(unsigned char *out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

SecretBytes widen_key(const std::string &key)
{
    SecretBytes widened(key.size() * 2);
    for (size_t i = 0; i < key.size(); i++) {
        widened.data()[2 * i] = 0;
        widened.data()[2 * i + 1] = static_cast<unsigned char>(key[i]);
    }
    return widened;
}

std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> keyed_digest(const SecretBytes &widened_key,
                                                               const unsigned char *data, size_t length)
{
    Sha1 context;
    context.update(widened_key.data(), widened_key.size());
    context.update(data, length);
    return context.finish();
}

// XORs length bytes at data with the key stream that the salt starts.
void apply_key_stream(const SecretBytes &widened_key, const unsigned char *salt, unsigned char *data, size_t length)
{
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> block = keyed_digest(widened_key, salt, salt_size);
    size_t done = 0;
    while (done < length) {
        size_t take = std::min(length - done, block.size());
        for (size_t i = 0; i < take; i++)
            data[done + i] ^= block[i];
        done += take;
        if (done < length)
            block = keyed_digest(widened_key, block.data(), block.size());
    }
    explicit_bzero(block.data(), block.size());
}

uint32_t read_u32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The XOR of the 8-byte big-endian words of bytes; a last partial word is
// padded with zero bytes at its end.
uint64_t fold_words(const unsigned char *bytes, size_t length)
{
    uint64_t folded = 0;
    for (size_t start = 0; start < length; start += 8) {
        uint64_t word = 0;
        for (size_t i = 0; i < 8; i++)
            word = (word << 8) | (start + i < length ? bytes[start + i] : 0);
        folded ^= word;
    }
    return folded;
}

// The words of the decoy. Short, common and harmless, like the values
// people keep under a key.
constexpr const char *decoy_words[100] = {
    "apple",  "amber",  "anchor", "arrow",  "aspen",  "badge",  "basil",  "beacon", "birch",  "blaze",
    "bloom",  "brook",  "cabin",  "candle", "canyon", "cedar",  "cherry", "cider",  "clover", "cobalt",
    "comet",  "coral",  "cotton", "crane",  "daisy",  "delta",  "denim",  "dune",   "eagle",  "ember",
    "fable",  "falcon", "fern",   "fjord",  "flint",  "forest", "frost",  "garden", "garnet", "ginger",
    "glacier", "granite", "harbor", "hazel", "heron",  "honey",  "indigo", "island", "ivory",  "jasper",
    "juniper", "kettle", "lagoon", "lantern", "lemon", "lilac",  "linen",  "lotus",  "maple",  "marble",
    "meadow", "mint",   "nectar", "nutmeg", "oasis",  "olive",  "onyx",   "orchid", "otter",  "pebble",
    "pepper", "pine",   "plum",   "poppy",  "prism",  "quartz", "quill",  "raven",  "reef",   "ripple",
    "river",  "robin",  "saffron", "sage",  "sierra", "silver", "spruce", "summit", "tango",  "thistle",
    "thunder", "timber", "topaz", "tulip",  "velvet", "violet", "walnut", "willow", "winter", "zephyr",
};
constexpr const char consonants[] = "bcdfghjklmnpqrstvwxyz";
constexpr const char vowels[] = "aeiou";
static_assert(sizeof(consonants) - 1 == 21 && sizeof(vowels) - 1 == 5);

} // namespace

std::string decoy(const std::string &key, std::span<const unsigned char> stored)
{
    uint64_t x = fold_words(stored.data(), stored.size()) ^
                 fold_words(reinterpret_cast<const unsigned char *>(key.data()), key.size());
    uint64_t y = ((x & 0xFFFFFFFFu) >> 16) ^ x;
    uint64_t w = y & 0xFFFF;
    std::string text;
    if ((y & 1) != 0) {
        text = decoy_words[w % 100];
    } else {
        text += consonants[((w >> 10) & 31) % 21];
        text += consonants[((w >> 5) & 31) % 21];
        text += vowels[(y & 7) % 5];
        text += consonants[(y & 31) % 21];
        text += vowels[((w >> 3) & 7) % 5];
    }
    if ((y & 2) == 0)
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if ((y & 4) == 0)
        text += static_cast<char>('0' + w % 10);
    return text;
}

int scramble(const std::string &key, std::span<const unsigned char> value, SecretBytes *out)
{
    size_t n = value.size();
    if (n > 0xFFFFFFFFu - 4)
        return LDAP_PARAM_ERROR;
    uint32_t r;
    if (!fill_random(reinterpret_cast<unsigned char *>(&r), sizeof(r)))
        return LDAP_LOCAL_ERROR;
    r &= 0x7FFFFFFFu;
    size_t total = r % 1024;
    if (total < n + overhead)
        total = n + overhead + r % 1024;

    SecretBytes buffer(total);
    unsigned char *bytes = buffer.data();
    if (!fill_random(bytes, total))
        return LDAP_LOCAL_ERROR;
    uint32_t stored_length = static_cast<uint32_t>(n + 4);
    for (int i = 0; i < 4; i++)
        bytes[salt_size + i] = static_cast<unsigned char>(stored_length >> (24 - 8 * i));
    if (n > 0)
        std::memcpy(bytes + salt_size + 4, value.data(), n);

    SecretBytes widened = widen_key(key);
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> check = keyed_digest(widened, bytes, total - check_size);
    std::memcpy(bytes + total - check_size, check.data(), check.size());
    explicit_bzero(check.data(), check.size());
    apply_key_stream(widened, bytes, bytes + salt_size, n + 4);
    *out = std::move(buffer);
    return LDAP_SUCCESS;
}

void unscramble(const std::string &key, std::span<const unsigned char> stored, SecretBytes *out)
{
    size_t length = stored.size();
    auto give_decoy = [&] {
        std::string text = decoy(key, stored);
        out->assign(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    };
    if (length <= overhead - 1) {
        give_decoy();
        return;
    }
    SecretBytes widened = widen_key(key);
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> first = keyed_digest(widened, stored.data(), salt_size);
    unsigned char length_bytes[4];
    for (int i = 0; i < 4; i++)
        length_bytes[i] = stored[salt_size + i] ^ first[i];
    explicit_bzero(first.data(), first.size());
    uint32_t m = read_u32(length_bytes);
    if (m <= 3 || m > length - 40) {
        give_decoy();
        return;
    }
    SecretBytes plain;
    plain.assign(stored.data(), length);
    apply_key_stream(widened, plain.data(), plain.data() + salt_size, m);
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> check = keyed_digest(widened, plain.data(), length - check_size);
    bool intact = std::memcmp(check.data(), stored.data() + length - check_size, check.size()) == 0;
    explicit_bzero(check.data(), check.size());
    if (!intact) {
        give_decoy();
        return;
    }
    out->assign(plain.data() + salt_size + 4, m - 4);
}

// ---- Files and users -------------------------------------------------------------

namespace {

void wipe_bytes(std::vector<unsigned char> &bytes)
{
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

struct HomeOverride {
    std::mutex lock;
    std::optional<std::string> directory;
};

HomeOverride &home_override()
{
    static HomeOverride override_setting;
    return override_setting;
}

// The calling user's login name and home directory from the password
// database. False when the database has no entry or fails.
bool calling_user(std::string *name, std::string *home)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    for (int attempt = 0; attempt < 8; attempt++, size *= 4) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd *found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE)
            continue;
        if (rc != 0 || found == nullptr || entry.pw_name == nullptr)
            return false;
        *name = entry.pw_name;
        *home = entry.pw_dir != nullptr ? entry.pw_dir : "";
        return true;
    }
    return false;
}

// The user and the file a call works on. 0 or LDAP_LOCAL_ERROR.
int resolve_target(const char *path, std::string *user, std::string *file)
{
    std::string home;
    if (!calling_user(user, &home))
        return LDAP_LOCAL_ERROR;
    if (path != nullptr) {
        *file = path;
        return LDAP_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(home_override().lock);
        if (home_override().directory.has_value())
            home = *home_override().directory;
    }
    *file = home + "/ldap_user_info";
    return LDAP_SUCCESS;
}

// A missing file holds no records. One that exists but cannot be opened or
// is not a regular file is an error (82), so that a set never replaces a
// file it could not read; one that cannot be read to its end is damaged.
int load_records(const std::string &file, std::vector<UserRecord> *records)
{
    records->clear();
    int fd = quv::open_regular_file(file.c_str());
    if (fd < 0) {
        if (errno == ENOENT)
            return LDAP_SUCCESS;
        LDAP_TRACE(LDAP_TRC_ERROR, "readUserInfoFile: Can't open %s: rc = %d\n", file.c_str(), errno);
        return LDAP_LOCAL_ERROR;
    }
    std::vector<unsigned char> bytes;
    int error = discovery::read_open_file(fd, &bytes);
    close(fd);
    if (error != 0) {
        wipe_bytes(bytes);
        return LDAP_INVALID_SYNTAX;
    }
    int rc = parse_user_file(bytes, records);
    wipe_bytes(bytes);
    return rc;
}

// Writes the records to a new file beside the old one, readable by its
// owner only, and renames it into place, so that a failed write leaves the
// old file as it was.
int store_records(const std::string &file, const std::vector<UserRecord> &records)
{
    std::vector<unsigned char> bytes = render_user_file(records);
    std::string temporary = file + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "writeUserInfoFile: Can't create %s: rc = %d\n", file.c_str(), errno);
        wipe_bytes(bytes);
        return LDAP_UNWILLING_TO_PERFORM;
    }
    size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    wipe_bytes(bytes);
    if (close(fd) != 0)
        failed = true;
    if (failed || rename(temporary.c_str(), file.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        LDAP_TRACE(LDAP_TRC_ERROR, "writeUserInfoFile: Can't create %s: rc = %d\n", file.c_str(), error);
        return LDAP_UNWILLING_TO_PERFORM;
    }
    return LDAP_SUCCESS;
}

bool valid_item(int item)
{
    return item == LDAP_USERINFO_TEXT || item == LDAP_USERINFO_PROTECTED || item == LDAP_USERINFO_ENETWORK;
}

int set_item(const char *path, int item, const void *data, size_t length)
{
    if (!valid_item(item))
        return LDAP_PARAM_ERROR;
    std::string user, file;
    int rc = resolve_target(path, &user, &file);
    if (rc != 0)
        return rc;
    if (user.size() > 255)
        return LDAP_LOCAL_ERROR;
    std::vector<UserRecord> records;
    rc = load_records(file, &records);
    if (rc != 0)
        return rc;
    // The first record of the user, the one a get reads.
    UserRecord *record = nullptr;
    for (UserRecord &candidate : records) {
        if (candidate.user == user) {
            record = &candidate;
            break;
        }
    }
    if (record == nullptr && data != nullptr) {
        records.emplace_back();
        record = &records.back();
        record->user = user;
    }
    if (record != nullptr) {
        std::optional<SecretBytes> &slot = record->items[item - 1];
        if (data != nullptr) {
            slot.emplace();
            slot->assign(static_cast<const unsigned char *>(data), length);
        } else {
            slot.reset();
        }
    }
    return store_records(file, records);
}

// A malloc'd copy of bytes with one zero byte more.
void *copy_out(const unsigned char *bytes, size_t length)
{
    auto *copy = static_cast<unsigned char *>(std::malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    if (length > 0)
        std::memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

// Finds the stored value of item for the calling user into *value.
int find_item(const char *path, int item, SecretBytes *value)
{
    if (!valid_item(item))
        return LDAP_PARAM_ERROR;
    std::string user, file;
    int rc = resolve_target(path, &user, &file);
    if (rc != 0)
        return rc;
    std::vector<UserRecord> records;
    rc = load_records(file, &records);
    if (rc != 0)
        return rc;
    for (UserRecord &record : records) {
        if (record.user != user)
            continue;
        std::optional<SecretBytes> &slot = record.items[item - 1];
        if (!slot)
            return LDAP_NO_SUCH_OBJECT;
        *value = std::move(*slot);
        return LDAP_SUCCESS;
    }
    return LDAP_NO_SUCH_OBJECT;
}

int get_item(const char *path, int item, void **data, size_t *length)
{
    if (data == nullptr)
        return LDAP_PARAM_ERROR;
    *data = nullptr;
    if (length != nullptr)
        *length = 0;
    SecretBytes value;
    int rc = find_item(path, item, &value);
    if (rc != 0)
        return rc;
    *data = copy_out(value.data(), value.size());
    if (*data == nullptr)
        return LDAP_NO_MEMORY;
    if (length != nullptr)
        *length = value.size();
    return LDAP_SUCCESS;
}

int set_text_item(int item, const char *text, const char *path)
{
    return set_item(path, item, text, text != nullptr ? std::strlen(text) : 0);
}

int get_text_item(int item, char **text, const char *path)
{
    if (text == nullptr)
        return LDAP_PARAM_ERROR;
    void *data = nullptr;
    int rc = get_item(path, item, &data, nullptr);
    *text = static_cast<char *>(data);
    return rc;
}

int set_protected(const char *key, const void *data, size_t length, const char *path)
{
    if (data == nullptr)
        return set_item(path, LDAP_USERINFO_PROTECTED, nullptr, 0);
    if (key == nullptr)
        return LDAP_PARAM_ERROR;
    SecretBytes scrambled;
    int rc = scramble(key, std::span<const unsigned char>(static_cast<const unsigned char *>(data), length),
                      &scrambled);
    if (rc != 0)
        return rc;
    return set_item(path, LDAP_USERINFO_PROTECTED, scrambled.data(), scrambled.size());
}

int get_protected(const char *key, void **data, size_t *length, const char *path)
{
    if (key == nullptr || data == nullptr)
        return LDAP_PARAM_ERROR;
    *data = nullptr;
    if (length != nullptr)
        *length = 0;
    SecretBytes stored;
    int rc = find_item(path, LDAP_USERINFO_PROTECTED, &stored);
    if (rc != 0)
        return rc;
    SecretBytes value;
    unscramble(key, stored.span(), &value);
    *data = copy_out(value.data(), value.size());
    if (*data == nullptr)
        return LDAP_NO_MEMORY;
    if (length != nullptr)
        *length = value.size();
    return LDAP_SUCCESS;
}

// Runs body, turning an allocation failure into LDAP_NO_MEMORY: no
// exception leaves the C interface.
template <typename Body>
int guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return LDAP_NO_MEMORY;
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

} // namespace

void set_home_directory_for_testing(const char *directory)
{
    std::lock_guard<std::mutex> guard(home_override().lock);
    if (directory != nullptr)
        home_override().directory = directory;
    else
        home_override().directory.reset();
}

} // namespace quv::userinfo

using namespace quv::userinfo;

extern "C" {

int ldap_userinfo_set(const char *path, int item, const void *data, size_t length)
{
    return guarded([&] { return set_item(path, item, data, length); });
}

int ldap_userinfo_get(const char *path, int item, void **data, size_t *length)
{
    return guarded([&] { return get_item(path, item, data, length); });
}

int ldap_userinfo_set_text(const char *text, const char *path)
{
    return guarded([&] { return set_text_item(LDAP_USERINFO_TEXT, text, path); });
}

int ldap_userinfo_get_text(char **text, const char *path)
{
    return guarded([&] { return get_text_item(LDAP_USERINFO_TEXT, text, path); });
}

int ldap_userinfo_set_enetwork(const char *text, const char *path)
{
    return guarded([&] { return set_text_item(LDAP_USERINFO_ENETWORK, text, path); });
}

int ldap_userinfo_get_enetwork(char **text, const char *path)
{
    return guarded([&] { return get_text_item(LDAP_USERINFO_ENETWORK, text, path); });
}

int ldap_userinfo_set_protected(const char *key, const void *data, size_t length, const char *path)
{
    return guarded([&] { return set_protected(key, data, length, path); });
}

int ldap_userinfo_get_protected(const char *key, void **data, size_t *length, const char *path)
{
    return guarded([&] { return get_protected(key, data, length, path); });
}

} // extern "C"
