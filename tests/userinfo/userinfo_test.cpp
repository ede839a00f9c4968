// Stored user information: items stored, read and deleted in a file per
// test, the default file in a temporary home directory, the bytes of the
// file, cut files, the scrambled protected value and the decoy that a wrong
// key gets.
#include <ldap.h>

#include <libldap/userinfo.h>

#include "files.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Exercises the stored user information functions against real files, each test in its own
// temporary directory. Tests create a file through the library or with write_bytes(), then compare
// what comes back through the getters or as raw bytes. record() builds the expected bytes
// independently of the library, so a change of the file format shows up even if reading and
// writing still agree. get_text() and protected_value() fold a failure into the text "rc=N", so
// one comparison checks both the result code and the value. The last test calls the decoy
// functions directly, without a file.
std::string login_name()
{
    passwd *entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "";
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
Bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An absent item is the single byte 0. A present one is the byte 1, an eight-byte length with the
// high byte first, and the data: "corp" takes 1 + 8 + 4 = 13 bytes, the length being seven zeros
// and a 4. An empty string is therefore nine bytes and differs from a null one.
void put_item(Bytes &out, const std::string *value)
{
    if (value == nullptr) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(static_cast<uint64_t>(value->size()) >> shift));
    out.insert(out.end(), value->begin(), value->end());
}

// A record in the file's format: items 3, 1 and 2.
Bytes record(const std::string &user, const std::string *item3, const std::string *item1, const std::string *item2)
{
    Bytes out;
    // The name's length has a single byte, so this helper suits names of up to 255 bytes.
    out.push_back(static_cast<unsigned char>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    put_item(out, item3);
    put_item(out, item1);
    put_item(out, item2);
    return out;
}

// Gives each test an empty home directory and a file path in it that does not exist yet. The home
// directory override is state of the library, not of the fixture, so TearDown has to undo it.
class UserInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/quv-userinfo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        path_ = home_ + "/info";
        // The member home_ keeps this string alive until TearDown clears the override.
        quv::userinfo::set_home_directory_for_testing(home_.c_str());
        user_ = login_name();
        // The expected records are built with this name, so a test cannot go on without one.
        ASSERT_FALSE(user_.empty());
    }
    void TearDown() override
    {
        quv::userinfo::set_home_directory_for_testing(nullptr);
        std::string command = "rm -rf '" + home_ + "'";
        (void)std::system(command.c_str());
    }

    // A null path selects the default file in the home directory. The text is built from the
    // returned length, so zero bytes inside a value survive the comparison.
    std::string get_text(int item, const char *path)
    {
        void *data = nullptr;
        size_t length = 0;
        int rc = ldap_userinfo_get(path, item, &data, &length);
        std::string text = rc == 0 ? std::string(static_cast<char *>(data), length) : "rc=" + std::to_string(rc);
        if (rc == 0) {
            // The returned buffer has a terminator just past its length, even for binary items;
            // the length does not count it.
            EXPECT_EQ(static_cast<char *>(data)[length], '\0');
        }
        std::free(data);
        return text;
    }

    // A wrong key is not an error here: the call still returns 0 and delivers the decoy, so only
    // the text tells the cases apart.
    std::string protected_value(const char *key)
    {
        void *data = nullptr;
        size_t length = 0;
        int rc = ldap_userinfo_get_protected(key, &data, &length, path_.c_str());
        std::string value = rc == 0 ? std::string(static_cast<char *>(data), length) : "rc=" + std::to_string(rc);
        std::free(data);
        return value;
    }

    std::string home_;
    std::string path_;
    std::string user_;
};

TEST_F(UserInfo, MissingFileHasNoItems)
{
    for (int item : {LDAP_USERINFO_TEXT, LDAP_USERINFO_PROTECTED, LDAP_USERINFO_ENETWORK})
        EXPECT_EQ(get_text(item, path_.c_str()), "rc=32");
    // Starts as a non-null junk pointer, to show that a failing getter resets it to null.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_userinfo_get_text(&text, path_.c_str()), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(protected_value("key"), "rc=32");
}

TEST_F(UserInfo, StoresReadsAndDeletesItems)
{
    ASSERT_EQ(ldap_userinfo_set_text("first text", path_.c_str()), 0);
    ASSERT_EQ(ldap_userinfo_set_enetwork("corp", path_.c_str()), 0);
    // Zero bytes at the start and in the middle would cut the value short if it were handled as a
    // C string anywhere on the way.
    const unsigned char binary[] = {0, 1, 2, 0, 255};
    ASSERT_EQ(ldap_userinfo_set(path_.c_str(), LDAP_USERINFO_PROTECTED, binary, sizeof(binary)), 0);

    char *text = nullptr;
    ASSERT_EQ(ldap_userinfo_get_text(&text, path_.c_str()), 0);
    EXPECT_STREQ(text, "first text");
    std::free(text);
    ASSERT_EQ(ldap_userinfo_get_enetwork(&text, path_.c_str()), 0);
    EXPECT_STREQ(text, "corp");
    std::free(text);
    // The explicit count of 5 is needed because the literal starts with a zero byte; \377 is 255.
    EXPECT_EQ(get_text(LDAP_USERINFO_PROTECTED, path_.c_str()), std::string("\0\1\2\0\377", 5));

    const std::string item1 = "first text", item3 = "corp";
    const std::string item2(reinterpret_cast<const char *>(binary), sizeof(binary));
    // The items were set in the order 1, 3, 2, so this also shows that the file's order does not
    // depend on the order of the calls.
    EXPECT_EQ(read_bytes(path_), record(user_, &item3, &item1, &item2)) << "items 3, 1 and 2 in this order";
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(ldap_userinfo_set_text("replaced", path_.c_str()), 0);
    EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, path_.c_str()), "replaced");
    // A null value deletes the item; the text item beside it must stay.
    ASSERT_EQ(ldap_userinfo_set(path_.c_str(), LDAP_USERINFO_PROTECTED, nullptr, 0), 0);
    EXPECT_EQ(get_text(LDAP_USERINFO_PROTECTED, path_.c_str()), "rc=32");
    EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, path_.c_str()), "replaced");
}

TEST_F(UserInfo, DeletingTheLastItemRemovesTheRecord)
{
    const std::string other_item = "theirs";
    Bytes other = record("someone-else", nullptr, &other_item, nullptr);
    write_bytes(path_, other);
    ASSERT_EQ(ldap_userinfo_set_enetwork("corp", path_.c_str()), 0);
    const std::string corp = "corp";
    Bytes both = other;
    Bytes mine = record(user_, &corp, nullptr, nullptr);
    both.insert(both.end(), mine.begin(), mine.end());
    // The new record is appended behind the existing one, whose bytes do not change.
    EXPECT_EQ(read_bytes(path_), both);

    ASSERT_EQ(ldap_userinfo_set_enetwork(nullptr, path_.c_str()), 0);
    EXPECT_EQ(read_bytes(path_), other) << "the user's empty record is gone, the other stays";
    EXPECT_EQ(get_text(LDAP_USERINFO_ENETWORK, path_.c_str()), "rc=32");
}

TEST_F(UserInfo, DefaultFileIsInTheHomeDirectory)
{
    ASSERT_EQ(ldap_userinfo_set_text("in home", nullptr), 0);
    EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, (home_ + "/ldap_user_info").c_str()), "in home");
    EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, nullptr), "in home");
}

TEST_F(UserInfo, TextGettersAddTheTerminator)
{
    // The count of 4 keeps the zero byte in the stored value. Values stored with and without a
    // terminator must both read as "abc".
    const std::string with_nul("abc\0", 4), without = "abc";
    for (const std::string *value : {&with_nul, &without}) {
        ASSERT_EQ(ldap_userinfo_set(path_.c_str(), LDAP_USERINFO_ENETWORK, value->data(), value->size()), 0);
        char *text = nullptr;
        ASSERT_EQ(ldap_userinfo_get_enetwork(&text, path_.c_str()), 0);
        EXPECT_STREQ(text, "abc");
        std::free(text);
    }
}

TEST_F(UserInfo, CutFilesAreDamaged)
{
    const std::string a = "alpha", b = "beta";
    // Item 2 is absent, so the last byte of the record is just its 0 flag. Cutting off that one
    // byte already counts as damage, although the text asked for is complete by then: the whole
    // record must parse, not only the wanted item.
    Bytes good = record(user_, &a, &b, nullptr);
    // Starts at 1 because a cut to nothing leaves an empty file, which is valid and tested at the
    // end.
    for (size_t cut = 1; cut < good.size(); cut++) {
        Bytes damaged(good.begin(), good.begin() + static_cast<long>(cut));
        write_bytes(path_, damaged);
        EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, path_.c_str()), "rc=21") << cut;
        EXPECT_EQ(ldap_userinfo_set_text("x", path_.c_str()), LDAP_INVALID_SYNTAX) << cut;
        EXPECT_EQ(read_bytes(path_), damaged) << "a damaged file is left as it is";
    }
    // A length beyond the end of the file.
    Bytes huge = record(user_, nullptr, nullptr, nullptr);
    // The record ends in the flags of items 3, 1 and 2, all 0. This sets item 1's flag; the next
    // byte, once item 2's flag, becomes the top byte of item 1's length. With seven of the 0xFF
    // bytes the length reads 0x01FFFFFFFFFFFFFF, and just one byte of data follows.
    huge[huge.size() - 2] = 1;
    huge.back() = 1;
    for (int i = 0; i < 8; i++)
        huge.push_back(0xFF);
    write_bytes(path_, huge);
    EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, path_.c_str()), "rc=21");
    write_bytes(path_, Bytes{});
    EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, path_.c_str()), "rc=32") << "an empty file holds no record";
}

TEST_F(UserInfo, RefusesMissingArguments)
{
    EXPECT_EQ(ldap_userinfo_get(path_.c_str(), LDAP_USERINFO_TEXT, nullptr, nullptr), LDAP_PARAM_ERROR);
    // Items are numbered 1 to 3, so 4 and 0 are the nearest numbers outside the range.
    EXPECT_EQ(ldap_userinfo_set(path_.c_str(), 4, "x", 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_userinfo_set(path_.c_str(), 0, "x", 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_userinfo_set_protected(nullptr, "x", 1, path_.c_str()), LDAP_PARAM_ERROR);
    void *data = nullptr;
    size_t length = 0;
    EXPECT_EQ(ldap_userinfo_get_protected(nullptr, &data, &length, path_.c_str()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_userinfo_get_protected("key", nullptr, &length, path_.c_str()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_userinfo_get_text(nullptr, path_.c_str()), LDAP_PARAM_ERROR);
}

TEST_F(UserInfo, UnwritableFileIs53)
{
    // The trace has to be on before the call, since the test looks for the message that the failed
    // write leaves there.
    ldap_set_debug_level(0xFFFF);
    std::string trace = home_ + "/trace";
    ASSERT_EQ(ldap_set_debug_file(trace.c_str()), 0);
    // The missing directory makes the file itself missing too, which reads as no records; the
    // failure therefore comes only when the new file is created, with error 2, ENOENT.
    std::string below = home_ + "/missing-directory/info";
    EXPECT_EQ(ldap_userinfo_set_text("x", below.c_str()), LDAP_UNWILLING_TO_PERFORM);
    // Debug settings outlive the test, so they are set back before TearDown removes the trace
    // file.
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("writeUserInfoFile: Can't create " + below + ": rc = 2\n"), std::string::npos)
        << text.str();
}

// Only a missing file holds no records. A file that exists but cannot be
// opened or is not a regular file is an error (82) for get and set alike,
// and set leaves it alone: replacing it would lose every other user's
// records.
TEST_F(UserInfo, OnlyAMissingFileIsEmpty)
{
    const std::string theirs = "theirs";
    const Bytes other = record("someone-else", nullptr, &theirs, nullptr);
    struct Case {
        const char *name;
        // A function rather than a ready path, because the cases share one directory and each must
        // be set up after the previous one has been cleared away.
        std::function<std::string()> make; // returns the path to use
    } cases[] = {
        {"a path through a regular file",
         [&] {
             write_bytes(path_, other);
             // Opening this path fails with ENOTDIR, not ENOENT, so it must not pass for a missing
             // file.
             return path_ + "/info";
         }},
        {"a symbolic link loop",
         [&] {
             std::string loop = home_ + "/loop";
             // The link points at itself, so following it fails with ELOOP.
             EXPECT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
             return loop;
         }},
        {"a directory", [&] {
             std::string directory = home_ + "/directory";
             EXPECT_EQ(mkdir(directory.c_str(), 0700), 0);
             return directory;
         }},
        {"a file its user may not read", [&] {
             write_bytes(path_, other);
             chmod(path_.c_str(), 0);
             return path_;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.make();
        if (std::string(c.name) == "a file its user may not read" && geteuid() == 0)
            continue; // permissions do not hold the superuser back
        EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, path.c_str()), "rc=82");
        EXPECT_EQ(ldap_userinfo_set_text("mine", path.c_str()), LDAP_LOCAL_ERROR);
        // Restores access for the read below. Where the case made no file at path_, this chmod
        // fails without effect and the access check skips the comparison.
        chmod(path_.c_str(), 0600);
        if (access(path_.c_str(), F_OK) == 0) {
            EXPECT_EQ(read_bytes(path_), other) << "the file is left alone";
        }
        // The * stands outside the quotes so that the shell expands it: the contents go and the
        // directory stays for the next case.
        std::string command = "rm -rf '" + home_ + "'/*";
        (void)std::system(command.c_str());
    }
    // A named pipe in its place fails at once instead of blocking.
    std::string fifo = home_ + "/fifo";
    EXPECT_TRUE(quv::test::returns_without_blocking_on_fifo(fifo, [&] {
        EXPECT_EQ(get_text(LDAP_USERINFO_TEXT, fifo.c_str()), "rc=82");
        EXPECT_EQ(ldap_userinfo_set_text("mine", fifo.c_str()), LDAP_LOCAL_ERROR);
    }));
    struct stat info;
    // The path must still be a pipe afterwards, which shows that set did not put a regular file in
    // its place.
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Two records for one user: get and set both use the first.
TEST_F(UserInfo, DuplicateRecordsSetAndGetAgree)
{
    const std::string first = "first", second = "second";
    Bytes both = record(user_, &first, nullptr, nullptr);
    Bytes later = record(user_, &second, nullptr, nullptr);
    both.insert(both.end(), later.begin(), later.end());
    write_bytes(path_, both);
    EXPECT_EQ(get_text(LDAP_USERINFO_ENETWORK, path_.c_str()), "first");
    ASSERT_EQ(ldap_userinfo_set_enetwork("changed", path_.c_str()), 0);
    // Had set changed the second record, get would still return "first" here.
    EXPECT_EQ(get_text(LDAP_USERINFO_ENETWORK, path_.c_str()), "changed");
}

TEST_F(UserInfo, ProtectedValueNeedsItsKey)
{
    // The length 10 counts the characters of "the secret" without the terminator.
    ASSERT_EQ(ldap_userinfo_set_protected("right key", "the secret", 10, path_.c_str()), 0);
    EXPECT_EQ(protected_value("right key"), "the secret");

    Bytes file = read_bytes(path_);
    std::string as_text(file.begin(), file.end());
    EXPECT_EQ(as_text.find("the secret"), std::string::npos) << "the value is not stored in the clear";

    std::string decoy = protected_value("wrong key");
    EXPECT_NE(decoy, "the secret");
    EXPECT_EQ(protected_value("wrong key"), decoy) << "the same decoy every time";
    EXPECT_TRUE(std::regex_match(decoy, std::regex("[A-Za-z]+[0-9]?"))) << decoy;
    // Nine is the longest form: a word of eight letters and one digit.
    EXPECT_LE(decoy.size(), 9u);

    // Many wrong keys: only short words and five-letter pronounceable words.
    std::regex pronounceable("[bcdfghjklmnpqrstvwxyzBCDFGHJKLMNPQRSTVWXYZ][bcdfghjklmnpqrstvwxyz][aeiou]"
                             "[bcdfghjklmnpqrstvwxyz][aeiou][0-9]?");
    // Three to eight letters and an optional digit. A five-letter word can match both patterns;
    // the count below then takes it as pronounceable.
    std::regex word("[A-Za-z][a-z]{2,7}[0-9]?");
    int pronounced = 0;
    for (int i = 0; i < 200; i++) {
        std::string value = protected_value(("key " + std::to_string(i)).c_str());
        EXPECT_TRUE(std::regex_match(value, pronounceable) || std::regex_match(value, word)) << value;
        pronounced += std::regex_match(value, pronounceable) ? 1 : 0;
    }
    // Both kinds must really occur: of 200 decoys, 41 to 159 may be of the pronounceable form. The
    // bounds are wide because the salt differs from run to run, and the decoys with it.
    EXPECT_GT(pronounced, 40);
    EXPECT_LT(pronounced, 160);
}

TEST_F(UserInfo, ScrambledValuesDifferEachTime)
{
    ASSERT_EQ(ldap_userinfo_set_protected("k", "same", 4, path_.c_str()), 0);
    Bytes first = read_bytes(path_);
    ASSERT_EQ(ldap_userinfo_set_protected("k", "same", 4, path_.c_str()), 0);
    Bytes second = read_bytes(path_);
    EXPECT_NE(first, second) << "a new salt every time, even within one second";
    // The fresh salt must not cost readability: the value written last still opens with its key.
    EXPECT_EQ(protected_value("k"), "same");
}

TEST_F(UserInfo, EmptyProtectedValue)
{
    ASSERT_EQ(ldap_userinfo_set_protected("key", "", 0, path_.c_str()), 0);
    void *stored = nullptr;
    size_t stored_length = 0;
    ASSERT_EQ(ldap_userinfo_get(path_.c_str(), LDAP_USERINFO_PROTECTED, &stored, &stored_length), 0);
    std::free(stored);
    // Even an empty value takes at least 44 bytes, with fewer than 1024 further bytes on top, so
    // the stored size does not equal the value's length.
    EXPECT_GE(stored_length, 44u);
    EXPECT_LT(stored_length, 44u + 1024u);
    void *data = nullptr;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    size_t length = 99;
    ASSERT_EQ(ldap_userinfo_get_protected("key", &data, &length, path_.c_str()), 0);
    EXPECT_EQ(length, 0u);
    // An empty value is a success with an allocated, terminated buffer, distinct from both an
    // error and a decoy.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<char *>(data)[0], '\0');
    std::free(data);
}

TEST_F(UserInfo, DamagedProtectedValueGivesTheDecoy)
{
    ASSERT_EQ(ldap_userinfo_set_protected("key", "value", 5, path_.c_str()), 0);
    Bytes file = read_bytes(path_);
    // The protected value is the only item and is stored last, so counting back from the end of
    // the file lands inside it. One flipped bit is enough to make the right key fail.
    file[file.size() - 30] ^= 0x01; // inside the filler or the check value
    write_bytes(path_, file);
    std::string value = protected_value("key");
    EXPECT_NE(value, "value");
    // Damage is not reported as an error, and repeated reads give the same decoy, just as with a
    // wrong key.
    EXPECT_EQ(protected_value("key"), value);
}

TEST(Decoy, FollowsTheSeedRule)
{
    // With a stored value of zeros the seed is the key's own words.
    const Bytes zeros(44, 0);
    // The keys are chosen to reach both decoy forms: the first two give a five-letter form with a
    // digit, the third a plain word from the list.
    struct Case {
        std::string key;
        const char *decoy;
    } cases[] = {
        {"", "Bbaba0"},         // y = 0: five letters, capitalised, digit 0
        {"wrong", "Gfaba8"},    // y even
        {"abcdefgi", "dune"},   // y odd: entry 27 of the word list, bits 1 and 2 set
    };
    for (const Case &c : cases) {
        EXPECT_EQ(quv::userinfo::decoy(c.key, zeros), c.decoy) << c.key;
        quv::userinfo::SecretBytes out;
        // 44 bytes is the shortest value that is examined at all. These do not verify, so
        // unscramble() must deliver exactly what decoy() computes from the same key and bytes.
        quv::userinfo::unscramble(c.key, zeros, &out);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data()), out.size()), c.decoy) << c.key;
    }
    // Values of 43 bytes or less are always decoys.
    quv::userinfo::SecretBytes out;
    quv::userinfo::unscramble("", Bytes(43, 0), &out);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data()), out.size()), "Bbaba0");
}

} // namespace
