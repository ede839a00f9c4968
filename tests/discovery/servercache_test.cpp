// The server cache file: what the reader accepts and refuses, the file that
// ldap_server_cache_save writes and reading it back, expiry, and searches
// that consult only the file (lookup mode 1).
#include "discovery_test_util.h"
#include "files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

using namespace discovery_test;

namespace {

// Checks the server cache file from three sides: the in-memory reader, the writer together with
// the file reader, and locate calls that answer from the file alone. The reader tests feed strings
// through this helper with a fixed clock of 1000000, so expiry results don't depend on when they
// run. The file tests save a hand-built linked list, compare the bytes or read them back, and use
// the real clock. The locate tests share a fixture whose query points at one temporary file, which
// a test writes before it calls ldap_server_locate.
int parse(const std::string &text, quv::discovery::ServerVector *records, std::time_t now = 1000000)
{
    return quv::discovery::parse_server_cache(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(text.data()), text.size()), now,
        records);
}

TEST(ServerCacheReader, ReadsRecords)
{
    // Comment and blank lines are skipped even ahead of the expiration line, which is the first
    // line with content and may be indented. The records then vary on purpose: blanks or tabs
    // between words, a CR before the line end, trailing fields left out, and a last line with no
    // line end.
    const std::string file = "# comment\n"
                             "\n"
                             "   \t\n"
                             "  0\n"
                             "   # indented comment\n"
                             "ldap example.com host1\n"
                             "_ldap\tEXAMPLE.com  host2 10 20 1389 2 1 \"o=a \\\"q\\\" \\\\ \\d\" \"\" \"info text\"\n"
                             "ldap example.com host3 1 2\r\n"
                             "ldap example.com host4 1 2 3 4 5 \"o=x\"";
    quv::discovery::ServerVector records;
    ASSERT_EQ(parse(file, &records), 0);
    ASSERT_EQ(records.size(), 4u);

    const LDAPServerInfo &first = *records[0];
    EXPECT_EQ(text_or_null(first.service), "ldap");
    EXPECT_EQ(text_or_null(first.domain), "example.com");
    EXPECT_EQ(text_or_null(first.host), "host1");
    // A record with only service, domain and host gets port 389, zero for priority and weight, and
    // null for the three texts.
    EXPECT_EQ(first.port, 389);
    EXPECT_EQ(first.priority, 0);
    EXPECT_EQ(first.weight, 0);
    EXPECT_EQ(first.suffix, nullptr);
    EXPECT_EQ(first.vendor, nullptr);
    EXPECT_EQ(first.info, nullptr);

    const LDAPServerInfo &second = *records[1];
    EXPECT_EQ(text_or_null(second.service), "_ldap");
    EXPECT_EQ(text_or_null(second.domain), "EXAMPLE.com");
    // The numbers on the line stand in the order priority, weight, port, replica, sec_flag, so "10
    // 20 1389 2 1" puts the port third although the struct checks elsewhere often name it first.
    EXPECT_EQ(second.priority, 10);
    EXPECT_EQ(second.weight, 20);
    EXPECT_EQ(second.port, 1389);
    EXPECT_EQ(second.replica, 2);
    EXPECT_EQ(second.sec_flag, 1);
    EXPECT_EQ(text_or_null(second.suffix), "o=a \"q\" \\ \\d");
    // An empty quoted text reads as null, not as an empty string, while the text after it still
    // lands in its own field.
    EXPECT_EQ(second.vendor, nullptr);
    EXPECT_EQ(text_or_null(second.info), "info text");

    EXPECT_EQ(text_or_null(records[2]->host), "host3");
    // The weight is the last word before "\r\n", so the value 2 shows that the CR is not taken as
    // part of the number, which would make the line invalid.
    EXPECT_EQ(records[2]->weight, 2);
    EXPECT_EQ(records[2]->port, 389);
    EXPECT_EQ(text_or_null(records[3]->suffix), "o=x");
    EXPECT_EQ(records[3]->sec_flag, 5);
}

TEST(ServerCacheReader, RefusesBadFiles)
{
    // "ldap example.com " is 17 characters long, so the host fills the line up to exactly 1023
    // characters here and 1022 below, not counting the line end. That is the boundary: 1022 is
    // accepted and 1023 is refused.
    const std::string long_line = "ldap example.com " + std::string(1023 - 17, 'h');
    const std::string longest_line = "ldap example.com " + std::string(1022 - 17, 'h');
    // A null trace means that the message is not checked. Expiry is judged against the helper's
    // clock of 1000000: 999999 has expired, while 1000000 is still valid, so a file lives through
    // the very second it names. A file without content, or with only an expiration, is valid and
    // not an error.
    struct Case {
        const char *what;
        std::string file;
        int rc;
        const char *trace;
    } cases[] = {
        {"missing host", "0\nldap example.com\n", LDAP_DNS_CONF_FILE_ERROR,
         "ldapdns: invalid line in configuration file: ldap example.com\n"},
        {"number with a letter", "0\nldap d h 1 2x\n", LDAP_DNS_CONF_FILE_ERROR,
         "ldapdns: invalid line in configuration file: ldap d h 1 2x\n"},
        {"port beyond 16 bits", "0\nldap d h 1 2 65536\n", LDAP_DNS_CONF_FILE_ERROR, nullptr},
        {"text without quote", "0\nldap d h 1 2 3 4 5 o=x\n", LDAP_DNS_CONF_FILE_ERROR, nullptr},
        {"text where a number belongs", "0\nldap d h 1 \"o=x\"\n", LDAP_DNS_CONF_FILE_ERROR, nullptr},
        {"missing closing quote", "0\nldap d h 1 2 3 4 5 \"o=x\n", LDAP_DNS_CONF_FILE_ERROR, nullptr},
        {"escaped closing quote", "0\nldap d h 1 2 3 4 5 \"o=x\\\"\n", LDAP_DNS_CONF_FILE_ERROR, nullptr},
        {"expired", "999999\nldap d h\n", LDAP_DNS_CONF_FILE_ERROR, "ldapdns: configuration file has expired\n"},
        {"expiration not a number", "soon\nldap d h\n", LDAP_DNS_CONF_FILE_ERROR, nullptr},
        {"line too long", "0\n" + long_line + "\n", LDAP_DNS_CONF_FILE_ERROR,
         "ldapdns: Invalid configuration file: line is too long\n"},
        {"longest line", "0\n" + longest_line + "\n", 0, nullptr},
        {"not yet expired", "1000000\nldap d h\n", 0, nullptr},
        {"empty file", "", 0, nullptr},
        {"expiration only", "0\n", 0, nullptr},
    };
    for (const Case &c : cases) {
        // A new capture and a new vector for each case keep a message or record from an earlier
        // case from satisfying this one.
        TraceCapture trace;
        quv::discovery::ServerVector records;
        EXPECT_EQ(parse(c.file, &records), c.rc) << c.what;
        // A refused file must hand back no records, so a caller can't mistake part of a bad file
        // for a usable list.
        if (c.rc != 0) {
            EXPECT_TRUE(records.empty()) << c.what;
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace)) << c.what << "\n" << trace.text();
        }
    }
}

TEST(ServerCacheFile, ANamedPipeIsRefusedAtOnce)
{
    TempDir dir;
    std::string path = dir.file("fifo.conf");
    // A plain open of a pipe for reading waits until some process opens the other end, and here
    // nobody does. The reader has to return its error without that wait, or a pipe at the cache
    // path would hang the caller.
    EXPECT_TRUE(quv::test::returns_without_blocking_on_fifo(path, [&] {
        quv::discovery::ServerVector records;
        EXPECT_EQ(quv::discovery::read_server_cache(path.c_str(), &records), LDAP_DNS_CONF_FILE_ERROR);
    }));
}

TEST(ServerCacheFile, MissingFileIsAnError)
{
    TraceCapture trace;
    TempDir dir;
    quv::discovery::ServerVector records;
    std::string path = dir.file("none.conf");
    EXPECT_EQ(quv::discovery::read_server_cache(path.c_str(), &records), LDAP_DNS_CONF_FILE_ERROR);
    // The 2 is the errno value ENOENT, so the message must carry the reason the open failed and
    // not only the path.
    EXPECT_TRUE(trace.contains("ldapdns: Error opening configuration file " + path + ": rc = 2\n")) << trace.text();
}

// Two records with every field set, texts with quotes and backslashes.
struct SampleList {
    // calloc leaves unset members zero or null, which also ends the list at b and gives b null
    // texts and zero numbers apart from its port. The strings come from strdup because a test
    // later frees one and puts another in its place. The members a and b point at the same nodes
    // that list.head reaches, so they are no second copy.
    SampleList()
    {
        a = static_cast<LDAPServerInfo *>(std::calloc(1, sizeof(LDAPServerInfo)));
        b = static_cast<LDAPServerInfo *>(std::calloc(1, sizeof(LDAPServerInfo)));
        a->service = strdup("ldap.corp");
        a->domain = strdup("example.com");
        a->host = strdup("h1.example.com");
        a->port = 1389;
        a->priority = 10;
        a->weight = 5;
        a->replica = 1;
        a->sec_flag = 2;
        a->suffix = strdup("o=\"quoted\",c=back\\slash");
        a->vendor = strdup("Vendor");
        a->info = strdup("ends with \\");
        b->service = strdup("ldap");
        b->domain = strdup("example.com");
        b->host = strdup("h2");
        b->port = 389;
        a->next = b;
        b->prev = a;
        list.head = a;
    }
    LDAPServerInfo *a;
    LDAPServerInfo *b;
    ServerList list;
};

TEST(ServerCacheFile, WritesTheFileAndReadsItBack)
{
    TraceCapture trace;
    TempDir dir;
    SampleList sample;
    // Neither "new" nor "dirs" exists yet, so the save has to create the missing parent
    // directories before it can open the file.
    std::string path = dir.file("new/dirs/servers.conf");
    ASSERT_EQ(ldap_server_cache_save(path.c_str(), 0, sample.list.head), 0);
    EXPECT_TRUE(trace.contains("ldap_server_cache_save(" + path + ", 0, ")) << trace.text();

    struct stat info;
    ASSERT_EQ(stat(dir.file("new/dirs").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permission bits to compare.
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    // The file is compared byte for byte, so a change to the header wording fails here too. Quotes
    // and backslashes are escaped on writing. The info text that ends in a backslash shows why:
    // written undoubled, the backslash would escape the closing quote and the reader would refuse
    // the line. The null texts of the second record are written as "".
    const std::string expected =
        "# LDAP configuration file.\n"
        "# The following line hold the files expiration time, which is\n"
        "# a UNIX time_t value (time in seconds since January 1, 1970\n"
        "# UTC). A value of 0 indicates that the file will not expire.\n"
        "0\n"
        "# Each of the following lines in this file represents a known\n"
        "# LDAP server. The lines have the following format:\n"
        "#\tservice domain host priority weight port replica sec_flag \"suffix\" \"vendor\" \"info\"\n"
        "# where:\n"
        "#\tservice = service_key[.enetwork_domain]\n"
        "# Only service, domain and host are required\n"
        "ldap.corp example.com h1.example.com 10 5 1389 1 2 \"o=\\\"quoted\\\",c=back\\\\slash\" \"Vendor\" "
        "\"ends with \\\\\"\n"
        "ldap example.com h2 0 0 389 0 0 \"\" \"\" \"\"\n";
    EXPECT_EQ(read_file(path), expected);

    quv::discovery::ServerVector records;
    ASSERT_EQ(quv::discovery::read_server_cache(path.c_str(), &records), 0);
    ASSERT_EQ(records.size(), 2u);
    // Fields are compared with the structs that were saved, not with literals. For the second
    // record this also proves that a null text, written as "", comes back as null.
    for (size_t i = 0; i < 2; i++) {
        const LDAPServerInfo &original = i == 0 ? *sample.a : *sample.b;
        const LDAPServerInfo &read = *records[i];
        EXPECT_EQ(text_or_null(read.service), text_or_null(original.service));
        EXPECT_EQ(text_or_null(read.domain), text_or_null(original.domain));
        EXPECT_EQ(text_or_null(read.host), text_or_null(original.host));
        EXPECT_EQ(text_or_null(read.suffix), text_or_null(original.suffix));
        EXPECT_EQ(text_or_null(read.vendor), text_or_null(original.vendor));
        EXPECT_EQ(text_or_null(read.info), text_or_null(original.info));
        EXPECT_EQ(read.port, original.port);
        EXPECT_EQ(read.priority, original.priority);
        EXPECT_EQ(read.weight, original.weight);
        EXPECT_EQ(read.replica, original.replica);
        EXPECT_EQ(read.sec_flag, original.sec_flag);
    }
}

TEST(ServerCacheFile, WritesTheExpirationTime)
{
    TempDir dir;
    SampleList sample;
    std::string path = dir.file("servers.conf");
    // The save reads the clock somewhere between these two samples, so the expiration must lie
    // between before + 3600 and after + 3600. Testing for one exact value would fail whenever the
    // second changes in between.
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(ldap_server_cache_save(path.c_str(), 3600, sample.list.head), 0);
    std::time_t after = std::time(nullptr);
    std::string text = read_file(path);
    // "expire.\n" ends the comment just above the expiration line and is 8 characters long, so
    // adding 8 lands on the first digit. The check that follows must stop the test if the text is
    // missing, because npos plus 8 is no valid offset.
    size_t at = text.find("expire.\n");
    ASSERT_NE(at, std::string::npos);
    long long expiration = std::atoll(text.c_str() + at + 8);
    EXPECT_GE(expiration, before + 3600);
    EXPECT_LE(expiration, after + 3600);
}

TEST(ServerCacheFile, AVeryLongLifetimeSaturates)
{
    TempDir dir;
    SampleList sample;
    std::string path = dir.file("servers.conf");
    // Added without a limit, this lifetime would wrap: in unsigned long arithmetic, 1000000 +
    // ULONG_MAX gives 999999, one second in the past. The file would then be expired as soon as it
    // was written, so reading it back successfully is what shows that the sum was capped.
    ASSERT_EQ(ldap_server_cache_save(path.c_str(), ULONG_MAX, sample.list.head), 0);
    quv::discovery::ServerVector records;
    EXPECT_EQ(quv::discovery::read_server_cache(path.c_str(), &records), 0);
    EXPECT_EQ(records.size(), 2u);
}

// A record the file cannot hold as it is (a word with a blank or a line end,
// a text with a line end, a line beyond the reader's length, a first word
// that reads as a comment) is refused: the save fails and the old file
// stays, so that a saved file always reads back as exactly what was saved.
TEST(ServerCacheFile, RefusesRecordsItCannotWriteBack)
{
    struct Case {
        const char *name;
        // A pointer to member lets one loop spoil a different text field in each case while the
        // rest of the sample record stays valid.
        char *LDAPServerInfo::*field;
        std::string value;
    } cases[] = {
        {"host with a line end", &LDAPServerInfo::host, "h\nldap other.org attacker"},
        {"host with a blank", &LDAPServerInfo::host, "h 1"},
        {"domain with a tab", &LDAPServerInfo::domain, "example\t.com"},
        {"service with a control character", &LDAPServerInfo::service, "ld\x01ap"},
        {"service read as a comment", &LDAPServerInfo::service, "#ldap"},
        {"suffix with a line end", &LDAPServerInfo::suffix, "o=a\nldap evil.org attacker"},
        {"info with a carriage return", &LDAPServerInfo::info, "text\r"},
        {"a line longer than the reader takes", &LDAPServerInfo::vendor, std::string(1100, 'v')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("servers.conf");
        // The old content is a valid file that differs from anything the save would write, so
        // finding it unchanged shows that the records are checked before the target is touched or
        // replaced.
        write_file(path, "0\n");
        SampleList sample;
        // The record's string came from strdup, so it is freed before its replacement is stored.
        // The new value must be heap memory as well, like the one it replaces.
        std::free(sample.a->*c.field);
        sample.a->*c.field = strdup(c.value.c_str());
        EXPECT_EQ(ldap_server_cache_save(path.c_str(), 0, sample.list.head), LDAP_PARAM_ERROR);
        EXPECT_EQ(read_file(path), "0\n");
    }
}

TEST(ServerCacheFile, ReportsPathsThatCannotBeWritten)
{
    TraceCapture trace;
    TempDir dir;
    // A regular file stands where a directory is needed, so creating the path fails before any
    // open. The second half names an existing directory as the file itself, so there it is the
    // open that fails. The list is null in both calls, which leaves the path as the only cause.
    write_file(dir.file("plain"), "not a directory");
    std::string below_file = dir.file("plain/servers.conf");
    EXPECT_EQ(ldap_server_cache_save(below_file.c_str(), 0, nullptr), LDAP_LOCAL_ERROR);
    EXPECT_TRUE(trace.contains("ldapdns: Error creating configuration file path " + below_file + ": rc = ")) <<
        trace.text();
    std::string directory_itself = dir.path();
    EXPECT_EQ(ldap_server_cache_save(directory_itself.c_str(), 0, nullptr), LDAP_LOCAL_ERROR);
    EXPECT_TRUE(trace.contains("ldapdns: Error opening configuration file " + directory_itself + ": rc = ")) <<
        trace.text();
}

// Lookup mode 1: only the file is consulted; no name server is needed.
class CacheOnlyLocate : public ::testing::Test {
protected:
    // The query only borrows its pointers. cache_file points into path_, so a test may rewrite the
    // file but must not assign to path_ afterwards. The domain list ends with a null entry, and
    // members not set here stay zero or null from the braces in the declaration.
    void SetUp() override
    {
        path_ = dir_.file("servers.conf");
        query_.lookup_mode = LDAP_LOCATE_CACHE_ONLY;
        query_.cache_file = path_.data();
        query_.domains = domains_;
        query_.timeout = 1;
    }

    TempDir dir_;
    std::string path_;
    char example_[12] = "example.com";
    char *domains_[2] = {example_, nullptr};
    LDAPServerQuery query_{};
};

TEST_F(CacheOnlyLocate, FindsTheRecordsOfTheNameForm)
{
    // Service and domain match without regard to case, so "LDAP EXAMPLE.COM" counts. The
    // underscore record is left out because the plain form already matched. Results come in
    // ascending priority, not file order: 1, 5, 7 gives wrong-suffix, tried-first, second. Without
    // a DN in the request the suffix plays no part.
    write_file(path_, "0\n"
                      "ldap example.com tried-first 5 0 389 0 0 \"o=example\"\n"
                      "LDAP EXAMPLE.COM second 7\n"
                      "_ldap example.com underscore-form\n"
                      "ldap other.org other-domain\n"
                      "ldap example.com wrong-suffix 1 0 389 0 0 \"o=elsewhere\"\n");
    ServerList list;
    EXPECT_EQ(ldap_server_locate(&query_, &list.head), 0);
    EXPECT_EQ(list.hosts(), (std::vector<std::string>{"wrong-suffix", "tried-first", "second"}));

    char dn[] = "o=example";
    // With a DN set, the suffix has to match: "o=elsewhere" drops out, and so does the record that
    // has no suffix at all.
    query_.dn = dn;
    ServerList with_dn;
    EXPECT_EQ(ldap_server_locate(&query_, &with_dn.head), 0);
    EXPECT_EQ(with_dn.hosts(), (std::vector<std::string>{"tried-first"}));
}

TEST_F(CacheOnlyLocate, TriesTheUnderscoreFormSecond)
{
    // With no record under the plain service name, the search goes on to the name with a leading
    // underscore instead of reporting that there are no servers.
    write_file(path_, "0\n_ldap example.com underscore-form\n");
    ServerList list;
    EXPECT_EQ(ldap_server_locate(&query_, &list.head), 0);
    EXPECT_EQ(list.hosts(), (std::vector<std::string>{"underscore-form"}));
}

TEST_F(CacheOnlyLocate, ReportsWhatWasNotFound)
{
    // A readable file without a match gives LDAP_DNS_NO_SERVERS, while a missing, expired or
    // invalid one gives LDAP_DNS_CONF_FILE_ERROR. The expired case uses 1 because locate goes by
    // the real clock, not the fixed one of the reader tests.
    struct Case {
        const char *what;
        const char *content; // null: no file
        int rc;
    } cases[] = {
        {"no matching record", "0\nldap other.org h\n", LDAP_DNS_NO_SERVERS},
        {"empty file", "# nothing\n", LDAP_DNS_NO_SERVERS},
        {"missing file", nullptr, LDAP_DNS_CONF_FILE_ERROR},
        {"expired file", "1\nldap example.com h\n", LDAP_DNS_CONF_FILE_ERROR},
        {"invalid file", "0\nldap example.com\n", LDAP_DNS_CONF_FILE_ERROR},
    };
    for (const Case &c : cases) {
        // The file of the previous case has to go first, or the case with null content would find
        // it and not test a missing file.
        std::remove(path_.c_str());
        if (c.content != nullptr)
            write_file(path_, c.content);
        TraceCapture trace;
        // The address only serves as a value that is not null and is never followed. If the
        // pointer began as null, the check below would pass even if locate left it alone.
        LDAPServerInfo *list = reinterpret_cast<LDAPServerInfo *>(&trace); // must be reset
        EXPECT_EQ(ldap_server_locate(&query_, &list), c.rc) << c.what;
        EXPECT_EQ(list, nullptr) << c.what;
        EXPECT_TRUE(trace.contains("ldapdns: no LDAP servers found in configuration file\n")) << c.what;
    }
}

// A file that never ends is read only up to a bound and then refused, like
// a file that cannot be read.
TEST_F(CacheOnlyLocate, RefusesAFileWithoutEnd)
{
    char endless[] = "/dev/zero";
    query_.cache_file = endless;
    TraceCapture trace;
    ServerList list;
    // Opening /dev/zero would normally succeed, so the EINVAL expected below stands for the
    // refusal of the file type, not for a failed open.
    EXPECT_EQ(ldap_server_locate(&query_, &list.head), LDAP_DNS_CONF_FILE_ERROR);
    EXPECT_EQ(list.head, nullptr);
    // A device is no regular file: it is refused before anything is read.
    EXPECT_TRUE(trace.contains("ldapdns: Error opening configuration file /dev/zero: rc = " + std::to_string(EINVAL) +
                               "\n"))
        << trace.text();
}

TEST_F(CacheOnlyLocate, UsesTheServiceKeyAndProtocol)
{
    write_file(path_, "0\n"
                      "custom example.com key-only\n"
                      "ldap example.com protocol-only\n"
                      "custom example.com both\n");
    char key[] = "custom";
    // The key takes the place of "ldap" as the service name to match, so the "ldap" record is no
    // longer found. Both matches have priority 0 and keep their file order.
    query_.service_key = key;
    ServerList key_only;
    EXPECT_EQ(ldap_server_locate(&query_, &key_only.head), 0);
    EXPECT_EQ(key_only.hosts(), (std::vector<std::string>{"key-only", "both"}));

    char enetwork[] = "corp";
    query_.enetwork_domain = enetwork;
    ServerList decorated;
    // The domain is joined to the key with a dot, so the search is for "custom.corp". The plain
    // "custom" records are still in the file, yet there is no fallback to them.
    EXPECT_EQ(ldap_server_locate(&query_, &decorated.head), LDAP_DNS_NO_SERVERS)
        << "an enetwork domain from the request is not dropped";
    write_file(path_, "0\ncustom.corp example.com decorated\n");
    EXPECT_EQ(ldap_server_locate(&query_, &decorated.head), 0);
    EXPECT_EQ(decorated.hosts(), (std::vector<std::string>{"decorated"}));
}

TEST_F(CacheOnlyLocate, TracesTheRequest)
{
    write_file(path_, "0\nldap example.com h1 3 4 1389\n");
    TraceCapture trace;
    ServerList list;
    EXPECT_EQ(ldap_server_locate(&query_, &list.head), 0);
    EXPECT_TRUE(trace.contains("ldap_server_locate({1, " + path_ +
                               ", x, NULL, NULL, NULL, NULL, example.com, 0, 1, NULL, x}, x)\n"))
        << trace.text();
    // The request sets no service key or protocol, so "ldap" and "tcp" in the traced name are
    // defaults. The name is traced even though this mode only reads the file.
    EXPECT_TRUE(trace.contains("ldapdns: Querying for ldap.tcp.example.com\n"));
    // The record trace puts the host last, after priority, weight and port, while the file line
    // has it before them.
    EXPECT_TRUE(trace.contains("ldapdns: CONF record found: 3 4 1389 h1\n"));
    // The list address differs from run to run, so only its prefix is checked.
    EXPECT_TRUE(trace.contains("ldap_server_locate: *server_info_listpp = 0x"));
}

} // namespace
