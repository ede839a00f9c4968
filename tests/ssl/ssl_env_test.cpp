// The TLS environment and the set-up of secure connections: key database
// and stash file names, time-outs, the names of toolkit codes, the entry
// point table, every failure of the environment and connection set-up (made
// by the toolkit's fault injection, TAV_SSL_FAIL), and the cases that need a
// process of their own (first initialisation, FIPS, PKCS#11, a toolkit that
// lacks an entry point) in child runs of this program.
#include "ssl_test_util.h"

#include <gtest/gtest.h>

#include <libldap/ssl_internal.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using ssl_test::in_child;
using ssl_test::pki;
using ssl_test::ScopedEnvironment;
using ssl_test::Session;
using ssl_test::TraceCapture;

namespace {

// Used when no key database is named. The prefix macro must expand to a string literal, since it
// is joined to the rest at compile time.
constexpr const char *kDefaultKeyDatabase = QUV_INSTALL_PREFIX "/etc/ldapkey.kdb";
// The name that ldap_stash_file_name() must derive from the default key database.
constexpr const char *kDefaultStash = QUV_INSTALL_PREFIX "/etc/ldapkey.sth";

// Forwards its arguments unchanged. A null kdb selects the default key database, a null password
// the stash file beside it, and a timeout of 0 the default time-out.
int environment_init(const char *kdb, const char *password, int timeout, int *reason)
{
    return ldap_ssl_environment_init(kdb, password, timeout, reason);
}

// Reads the toolkit code that the last failure left in the session. The -7 is no code used in
// these tests, so an option that was not written cannot pass for a real value such as 0.
int ext_error(LDAP *ld)
{
    int value = -7;
    ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &value);
    return value;
}

// ---- Names and small rules ----------------------------------------------------------

TEST(SslNames, ToolkitCodeNames)
{
    // Takes codes from each of the numbered groups, and also numbers without a name: 13 and 429
    // come directly after the named 12 and 428. The text for an unknown code does not contain the
    // number.
    const std::pair<int, const char *> cases[] = {
        {1, "TAV_INVALID_HANDLE: RC=1"},
        {12, "TAV_ERROR_UNKNOWN_ERROR: RC=12"},
        {106, "TAV_BAD_FORMAT_OR_INVALID_PASSWORD: RC=106"},
        {203, "TAV_RSA_TEMP_KEY_PAIR: RC=203"},
        {301, "TAV_CLOSE_FAILED: RC=301"},
        {407, "TAV_ERROR_BAD_KEYFILE_LABEL: RC=407"},
        {428, "TAV_ERROR_NO_PRIVATE_KEY: RC=428"},
        {502, "TAV_WOULD_BLOCK: RC=502"},
        {602, "TAV_MISC_INVALID_ID: RC=602"},
        {705, "TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705"},
        {0, "Unknown TAVit Error: "},
        {13, "Unknown TAVit Error: "},
        {429, "Unknown TAVit Error: "},
        {-1, "Unknown TAVit Error: "},
    };
    for (const auto &[code, name] : cases)
        EXPECT_STREQ(name, ldap_tav_error_name(code)) << code;
}

TEST(SslNames, StashFileBelongsToItsKeyDatabase)
{
    // A last '.' in the file name and what follows it are replaced by ".sth"; without one, ".sth"
    // is appended. So "a.b.kdb" gives "a.b.sth", and "keys." gives "keys.sth".
    const std::pair<const char *, const char *> cases[] = {
        {"/keys/my.db", "/keys/my.sth"},
        {kDefaultKeyDatabase, kDefaultStash},
        {"/keys/ldapkey", "/keys/ldapkey.sth"},
        // Only a '.' of the last path component counts.
        {"/etc/keys.d/ldapkey", "/etc/keys.d/ldapkey.sth"},
        {"relative.d/a.b.kdb", "relative.d/a.b.sth"},
        {"ldapkey", "ldapkey.sth"},
        {"keys.", "keys.sth"},
    };
    for (const auto &[kdb, stash] : cases) {
        // The caller owns the returned string and releases it with free().
        char *name = ldap_stash_file_name(kdb);
        ASSERT_NE(nullptr, name) << kdb;
        EXPECT_STREQ(stash, name) << kdb;
        std::free(name);
    }
}

TEST(SslNames, EtcPath)
{
    // The function hands back an allocated string through this pointer, so it is freed before the
    // next call overwrites it.
    char *path = nullptr;
    ASSERT_EQ(LDAP_SUCCESS, ldap_build_etc_path("ldapkey.kdb", '/', &path));
    EXPECT_STREQ(kDefaultKeyDatabase, path);
    std::free(path);
    // The separator is used for the parts that are added; the install prefix keeps its own
    // slashes.
    ASSERT_EQ(LDAP_SUCCESS, ldap_build_etc_path("x", '\\', &path));
    EXPECT_STREQ(QUV_INSTALL_PREFIX "\\etc\\x", path);
    std::free(path);
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_build_etc_path(nullptr, '/', &path));
}

TEST(SslNames, EveryCipherListIsAccepted)
{
    // Makes sure no injected fault is set while the test runs.
    ScopedEnvironment quiet("TAV_SSL_FAIL", std::nullopt);
    TraceCapture trace;
    // The function refuses nothing, not even a null pointer. A bad list comes to light later, when
    // the toolkit is given it during connection set-up, as the "T1" case of ConnectionFailures
    // shows.
    EXPECT_EQ(LDAP_SUCCESS, checkCiphers("T1T2"));
    EXPECT_EQ(LDAP_SUCCESS, checkCiphers("odd"));
    EXPECT_EQ(LDAP_SUCCESS, checkCiphers(nullptr));
    // Null pointers are written as <null>, so tracing them does not crash.
    EXPECT_TRUE(trace.contains("In checkCiphers: validCipherString == <null>, userString == <odd>.\n"));
    EXPECT_TRUE(trace.contains("In checkCiphers: validCipherString == <null>, userString == <null>.\n"));
}

// ---- The environment --------------------------------------------------------------------

class SslEnvironment : public ::testing::Test {
protected:
    // The wrapper turns a fatal failure inside ensure_ssl() into one of the fixture, and
    // googletest then skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ssl_test::ensure_ssl()); }
    // The current environment belongs to the whole process, and many of these tests leave a
    // different or failed one behind. Restoring it keeps them independent of their order.
    void TearDown() override { ssl_test::restore_environment(); }
};

// ensure_ssl() has already initialised SSL in this process, so one more call must be refused
// without any effect.
TEST_F(SslEnvironment, SecondClientInitIsRefused)
{
    TraceCapture trace;
    // Starts at a value that is not expected, so the check for 0 proves that the call wrote it.
    int reason = -5;
    EXPECT_EQ(LDAP_SSL_ALREADY_INITIALIZED, ldap_ssl_client_init(pki().key_database.c_str(), nullptr, 0, &reason));
    EXPECT_EQ(0, reason);
    std::string text = trace.text();
    // The number of the attempt is left out, because it depends on how many refused calls came
    // before in this process.
    EXPECT_NE(std::string::npos, text.find("ldap_ssl_client_init: Multiple calls have been made.  Attempt "));
    EXPECT_EQ(std::string::npos, text.find("Loading TAVit")) << text;
}

TEST_F(SslEnvironment, TimeOutRange)
{
    // 86400 seconds, one day, is the largest value allowed, and 86401 the first that is refused.
    const std::pair<int, int> cases[] = {{86400, LDAP_SUCCESS}, {86401, LDAP_PARAM_ERROR}, {1, LDAP_SUCCESS}};
    for (const auto &[timeout, expected] : cases) {
        int reason = -5;
        EXPECT_EQ(expected, environment_init(pki().key_database.c_str(), pki().password.c_str(), timeout, &reason))
            << timeout;
        // The reason is 0 even when the time-out is refused, since that verdict comes from the
        // library and not from a toolkit call.
        EXPECT_EQ(0, reason) << timeout;
    }
    // 0 means the default, which the toolkit accepts (it refuses 0 itself).
    int reason = 0;
    EXPECT_EQ(LDAP_SUCCESS, environment_init(pki().key_database.c_str(), pki().password.c_str(), 0, &reason));
    // The session option has the same range.
    Session ld(ldap_init("127.0.0.1", 1));
    // The option takes a pointer to the value, hence a variable that is changed between the two
    // calls. ldap_init() does not connect, so the port does not matter.
    int value = 86400;
    EXPECT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_SSL_TIMEOUT, &value));
    value = 86401;
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_SSL_TIMEOUT, &value));
}

// With neither a key database nor a password, both names come from the defaults. The set-up then
// fails in the toolkit, and the trace shows which names were tried.
TEST_F(SslEnvironment, DefaultKeyDatabaseAndStashFile)
{
    TraceCapture trace;
    int reason = 0;
    EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, environment_init(nullptr, nullptr, 0, &reason));
    // The default stash file does not exist on a test machine.
    EXPECT_EQ(TAV_NO_KEYFILE_PASSWORD, reason);
    std::string text = trace.text();
    EXPECT_NE(std::string::npos,
              text.find(std::string("prepare_tav_init_data: set key database filename to default=[") +
                        kDefaultKeyDatabase + "]\n"));
    // The stash file name is derived from the default key database, though nobody named either.
    EXPECT_NE(std::string::npos,
              text.find(std::string("prepare_tav_init_data: set stash file name=[") + kDefaultStash + "]\n"));
    EXPECT_NE(std::string::npos, text.find("prepare_tav_init_data: setting TAV_FIPS_MODE_PROCESSING_OFF\n"));
    EXPECT_NE(std::string::npos,
              text.find("Error - ldap_ssl_environment_init(): tav_environment_init() returns rc=201 "
                        "TAV_NO_KEYFILE_PASSWORD: RC=201\n"));
}

// Without a password the stash file beside the key database opens it, also
// when the key database name has no '.' and a directory name has one.
TEST_F(SslEnvironment, StashFileOpensKeyDatabase)
{
    // The '.' in the directory name is the point: for the file "ldapkey", a search for the last
    // '.' of the whole path would cut the name inside "keys.d".
    std::string directory = ssl_test::make_directory("keys.d");
    const std::string names[] = {directory + "/ldapkey", directory + "/my.db"};
    for (const std::string &kdb : names) {
        SCOPED_TRACE(kdb);
        ASSERT_NO_FATAL_FAILURE(ssl_test::make_key_database(kdb, false, true));
        char *stash = ldap_stash_file_name(kdb.c_str());
        // Checks the derived name against the disk first, so that a later failure is not one of
        // naming.
        ASSERT_EQ(0, access(stash, R_OK)) << stash;
        TraceCapture trace;
        int reason = 0;
        // The null password is what makes the set-up turn to the stash file.
        EXPECT_EQ(LDAP_SUCCESS, environment_init(kdb.c_str(), nullptr, 0, &reason)) << reason;
        EXPECT_TRUE(trace.contains(std::string("prepare_tav_init_data: set stash file name=[") + stash + "]\n"));
        std::free(stash);
    }
}

TEST_F(SslEnvironment, PasswordNeverReachesTheTrace)
{
    // One capture covers both calls, so the messages of the failing set-up are searched as well as
    // those of the good one.
    TraceCapture trace;
    int reason = 0;
    ASSERT_EQ(LDAP_SUCCESS,
              environment_init(pki().key_database.c_str(), pki().password.c_str(), 0, &reason));
    // A wrong password fails the environment; it is not shown either.
    EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, environment_init(pki().key_database.c_str(), "Wrong-Pw-93x", 0, &reason));
    EXPECT_EQ(TAV_BAD_FORMAT_OR_INVALID_PASSWORD, reason);
    std::string text = trace.text();
    // The trace has to record that a password was set, which also shows that the capture works and
    // that the two checks below are not passing on an empty text.
    EXPECT_NE(std::string::npos, text.find("prepare_tav_init_data: set key database password\n"));
    EXPECT_EQ(std::string::npos, text.find(pki().password));
    EXPECT_EQ(std::string::npos, text.find("Wrong-Pw-93x"));
}

// Sessions keep the environment they were started with.
TEST_F(SslEnvironment, SessionsKeepTheirEnvironment)
{
    // The session takes hold of its environment here, not at its first operation: both binds below
    // happen after the environment has been replaced.
    Session first(ldap_ssl_session_init("127.0.0.1", ssl_test::main_server().ldaps_port(), nullptr));
    ASSERT_NE(nullptr, first);
    int reason = 0;
    // The replacement uses a key database with a different CA, so the two environments give
    // different results with the same server.
    ASSERT_EQ(LDAP_SUCCESS, environment_init(pki().other_ca_key_database.c_str(), pki().password.c_str(), 0, &reason));
    Session second(ldap_ssl_session_init("127.0.0.1", ssl_test::main_server().ldaps_port(), nullptr));
    ASSERT_NE(nullptr, second);
    quv::test::SlapdServer &server = ssl_test::main_server();
    EXPECT_EQ(LDAP_SUCCESS, ldap_simple_bind_s(first.get(), server.root_dn().c_str(), server.root_password().c_str()));
    // The server's certificate cannot be verified with the second key database, so the handshake
    // fails.
    EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED,
              ldap_simple_bind_s(second.get(), server.root_dn().c_str(), server.root_password().c_str()));
    EXPECT_EQ(ssl_test::pki().key_database, ssl_test::text_option(first.get(), LDAP_OPT_SSL_KEY_DATABASE));
    EXPECT_EQ(ssl_test::pki().other_ca_key_database, ssl_test::text_option(second.get(), LDAP_OPT_SSL_KEY_DATABASE));
    // A third environment replaces the second while the first session
    // still holds the first; releasing the sessions frees both in turn.
    ASSERT_EQ(LDAP_SUCCESS, environment_init(pki().key_database.c_str(), pki().password.c_str(), 0, &reason));
    // Starts after the third set-up, so only what the two releases do is captured.
    TraceCapture trace;
    second.reset();
    first.reset();
    std::string text = trace.text();
    // Each reset drops the last reference to one environment, which makes two closes. The loop
    // continues at at + 1, so no match is counted twice.
    EXPECT_EQ(2u, [&] {
        size_t count = 0;
        for (size_t at = text.find("freeTavEnvRef: tav_environment_close("); at != std::string::npos;
             at = text.find("freeTavEnvRef: tav_environment_close(", at + 1))
            count++;
        return count;
    }()) << text;
}

// Failures of the environment set-up: the toolkit call named fails with
// the code given, and the initialisation reports it.
TEST_F(SslEnvironment, SetUpFailures)
{
    // with_password selects the branch under test: a password set directly, or the stash file.
    // result is the library's code and reason the toolkit's.
    struct Case {
        const char *fault;
        bool with_password;
        int result;
        int reason;
        const char *trace;
    };
    // A fault names a toolkit function, for the attribute functions also an attribute identifier,
    // and the code to return. "tav_attribute_set_numeric_value:302=705" makes the call for
    // attribute 302 return 705, which must come back as the reason. The cases without a password
    // are those for the calls that find and set the stash file.
    const Case cases[] = {
        {"tav_environment_open=3", true, LDAP_SSL_INITIALIZE_FAILED, 3,
         "Error - ldap_ssl_environment_init: tav_environment_open() rc=3 TAV_INTERNAL_ERROR: RC=3\n"},
        {"tav_attribute_set_numeric_value:302=705", true, LDAP_SSL_PARAM_ERROR, 705,
         "Error - prepare_tav_init_data: tav_attribute_set_enum(...timeout...) rc=705 "
         "TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705\n"},
        {"tav_attribute_set_enum:407=703", true, LDAP_SSL_INITIALIZE_FAILED, 703,
         "Error - prepare_tav_init_data: Delete bad TAVit environment reference.\n"},
        {"tav_attribute_set_enum:415=703", true, LDAP_SSL_INITIALIZE_FAILED, 703,
         "Error - ldap_ssl_environment_init: tav_attribute_set_enum(...TAV_FIPS_MODE_PROCESSING...) rc=703 "
         "TAV_ATTRIBUTE_INVALID_ENUMERATION: RC=703\n"},
        {"tav_attribute_set_buffer:201=702", true, LDAP_SSL_PARAM_ERROR, 702,
         "Error - prepare_tav_init_data: tav_attribute_set_buffer(...kdb...) rc=702 "
         "TAV_ATTRIBUTE_INVALID_LENGTH: RC=702\n"},
        {"tav_attribute_set_buffer:202=702", true, LDAP_SSL_PASSWORD_NOT_SPECIFIED, 702,
         "Error - prepare_tav_init_data: tav_attribute_set_buffer(...kdb-pw...) rc=702 "
         "TAV_ATTRIBUTE_INVALID_LENGTH: RC=702\n"},
        {"tav_attribute_get_buffer:201=5", false, LDAP_SSL_KEYRING_NOT_FOUND, 5,
         "prepare_tav_init_data: tav_attribute_get_buffer(...kdb...) rc=5 TAV_INVALID_STATE: RC=5\n"},
        {"tav_attribute_set_buffer:204=702", false, LDAP_SSL_KEYRING_NOT_FOUND, 702,
         "Error - prepare_tav_init_data: tav_attribute_set_buffer(...stashfile...) rc=702 "
         "TAV_ATTRIBUTE_INVALID_LENGTH: RC=702\n"},
        {"tav_environment_init=106", true, LDAP_SSL_INITIALIZE_FAILED, 106,
         "Error - ldap_ssl_environment_init(): tav_environment_init() returns rc=106 "
         "TAV_BAD_FORMAT_OR_INVALID_PASSWORD: RC=106\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        TraceCapture trace;
        int reason = 0;
        // Declared outside the inner block, because the fault has to be lifted before the results
        // are checked and the environment is restored.
        int rc;
        {
            // In force for this one call; otherwise restore_environment() below would run into the
            // same fault.
            ScopedEnvironment fault("TAV_SSL_FAIL", c.fault);
            rc = environment_init(pki().key_database.c_str(), c.with_password ? pki().password.c_str() : nullptr, 0,
                                  &reason);
        }
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.reason, reason);
        EXPECT_TRUE(trace.contains(c.trace)) << trace.text();
        // Whatever environment is current now cannot start a working
        // connection; a new one repairs that.
        ASSERT_NO_FATAL_FAILURE(ssl_test::restore_environment());
    }
}

// With SSL initialised but no environment current (its open failed), new
// SSL sessions and SSL starts fail with 114.
TEST_F(SslEnvironment, NoCurrentEnvironment)
{
    int reason = 0;
    {
        ScopedEnvironment fault("TAV_SSL_FAIL", "tav_environment_open=3");
        // The failed call does not fall back on the environment that was current before, which is
        // the state this test needs.
        ASSERT_EQ(LDAP_SSL_INITIALIZE_FAILED, environment_init(pki().key_database.c_str(), nullptr, 0, &reason));
    }
    EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", ssl_test::main_server().ldaps_port(), nullptr));
    // A plain connection to the TLS port succeeds, because ldap_open() does no handshake. It
    // provides an open session on which starting SSL can be tried.
    Session ld(ldap_open("127.0.0.1", ssl_test::main_server().ldaps_port()));
    ASSERT_NE(nullptr, ld);
    // Code 114 is the same as if SSL had never been initialised.
    EXPECT_EQ(LDAP_SSL_CLIENT_INIT_NOT_CALLED, ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr));
    // The option is not written while the connection is not secure, so the -7 must survive.
    int secure = -7;
    ldap_get_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION, &secure);
    EXPECT_EQ(-7, secure);
}

// Failures of the secure connection set-up, seen by the first operation of
// a session made for SSL.
TEST_F(SslEnvironment, ConnectionFailures)
{
    // A null fault means that the failure is a real one, brought about by the label. ext_error is
    // what the session keeps, which is not the toolkit's code in most cases.
    struct Case {
        const char *fault;
        const char *label;
        const char *cipher;
        int result;
        int ext_error;
        const char *trace;
    };
    // For the certificate label the session keeps 407 whatever the toolkit returned: the first
    // label case injects 6, which appears in the trace while the session reports 407. Most other
    // set-up steps leave 0 there, but a failed handshake leaves the toolkit's own code.
    const Case cases[] = {
        {"tav_secure_soc_open=425", nullptr, nullptr, LDAP_SSL_INITIALIZE_FAILED, 0,
         "Error - open_ssl_connection(): tav_secure_soc_open() rc=425 TAV_ERROR_HANDLE_CREATION_FAILED: RC=425\n"},
        {"tav_attribute_set_numeric_value:300=705", nullptr, nullptr, LDAP_SSL_PARAM_ERROR, 0,
         "Error - open_ssl_connection(): tav_attribute_set_numeric() rc=705 "
         "TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705\n"},
        {"tav_attribute_set_buffer:950=702", nullptr, nullptr, LDAP_SSL_PARAM_ERROR, 0,
         "Error - open_ssl_connection(): tav_attribute_set_buffer(...hostname...) rc=702 "
         "TAV_ATTRIBUTE_INVALID_LENGTH: RC=702\n"},
        {"tav_attribute_set_buffer:203=6", ssl_test::kClientLabel, nullptr, LDAP_SSL_PARAM_ERROR,
         TAV_ERROR_BAD_KEYFILE_LABEL, "Error - open_ssl_connection(): tav_attribute_set_buffer(...certlabel...) rc=6.\n"},
        {nullptr, "no-such-label", nullptr, LDAP_SSL_PARAM_ERROR, TAV_ERROR_BAD_KEYFILE_LABEL,
         "Error - open_ssl_connection(): tav_attribute_set_buffer(...certlabel...) rc=407.\n"},
        {"tav_attribute_set_buffer:206=422", nullptr, "T1", LDAP_SSL_PARAM_ERROR, 0,
         "Error - open_ssl_connection(): tav_attribute_set_buffer(...ciphers...) rc=422 "
         "TAV_ERROR_BAD_V3_CIPHER: RC=422\n"},
        // Switching SSL version 2 off is only traced.
        {"tav_attribute_set_enum:403=412", nullptr, nullptr, LDAP_SUCCESS, 0,
         "Error - open_ssl_connection(): tav_attribute_set_enum( SSLV2 OFF ) rc=412 TAV_ERROR_UNSUPPORTED: RC=412\n"},
        {"tav_secure_soc_init=410", nullptr, nullptr, LDAP_SSL_HANDSHAKE_FAILED, 410,
         "Error - open_ssl_connection(): tav_secure_soc_init() rc=410 TAV_ERROR_BAD_MESSAGE: RC=410\n"},
        // The negotiated cipher cannot be read: the toolkit's code is the
        // result.
        {"tav_attribute_get_buffer:207=5", nullptr, nullptr, TAV_INVALID_STATE, 0,
         "open_ssl_connection(): set sd="},
    };
    quv::test::SlapdServer &server = ssl_test::main_server();
    for (const Case &c : cases) {
        // A case without a fault has a label, so there is a text to show for it either way.
        SCOPED_TRACE(c.fault != nullptr ? c.fault : c.label);
        // Making the session succeeds even with a bad label, since the secure connection is not
        // set up until the bind below.
        Session ld(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), c.label));
        ASSERT_NE(nullptr, ld);
        // Set before the bind, because the cipher list is handed to the toolkit while the
        // connection is being set up.
        if (c.cipher != nullptr) {
            ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, c.cipher));
        }
        TraceCapture trace;
        int rc;
        {
            // Covers the bind, inside which the connection is opened. nullopt stands for no fault.
            ScopedEnvironment fault("TAV_SSL_FAIL", c.fault != nullptr ? std::optional<std::string>(c.fault)
                                                                       : std::nullopt);
            rc = ldap_simple_bind_s(ld.get(), server.root_dn().c_str(), server.root_password().c_str());
        }
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.ext_error, ext_error(ld.get()));
        EXPECT_TRUE(trace.contains(c.trace)) << trace.text();
        int secure = -7;
        ldap_get_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION, &secure);
        // Success shows as 1, and otherwise the variable keeps its -7. The SSL version 2 case is
        // the one that succeeds, as its failure is only traced.
        EXPECT_EQ(c.result == LDAP_SUCCESS ? 1 : -7, secure);
    }
}

// The entry points in the table are the toolkit's own, in their order.
TEST_F(SslEnvironment, EntryPointTable)
{
    LDAPTavFunction table[LDAP_TAV_FUNCTION_COUNT];
    ldap_ssl_get_tav_functions(table);
    // RTLD_NOLOAD loads nothing: it gives a handle if this very library is already in the process,
    // and null otherwise. A toolkit picked up from another directory is noticed that way.
    void *library = dlopen(TAVSSL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library) << "the toolkit loaded is not the one built";
    // The order is that of the table, where environment_close comes before environment_init. A
    // table with two entries exchanged would call the wrong function without any error from the
    // linker.
    const char *names[LDAP_TAV_FUNCTION_COUNT] = {
        "tav_environment_open",           "tav_environment_close",       "tav_environment_init",
        "tav_secure_soc_open",            "tav_secure_soc_init",         "tav_secure_soc_close",
        "tav_secure_soc_read",            "tav_secure_soc_write",        "tav_attribute_set_buffer",
        "tav_attribute_get_buffer",       "tav_attribute_set_numeric_value", "tav_attribute_get_numeric_value",
        "tav_attribute_set_enum",         "tav_attribute_get_enum",      "tav_attribute_set_callback",
        "tav_attribute_get_cert_info",    "tav_get_cert_by_label",
    };
    for (int i = 0; i < LDAP_TAV_FUNCTION_COUNT; i++)
        EXPECT_EQ(dlsym(library, names[i]), reinterpret_cast<void *>(table[i])) << names[i];
    // Gives back the reference taken by dlopen(); the library stays loaded for its other user.
    dlclose(library);
}

// ---- Processes of their own ----------------------------------------------------------------

void expect_child_passes(const std::string &name, const std::vector<std::string> &environment = {})
{
    ssl_test::ChildResult child = ssl_test::run_child(name, environment);
    EXPECT_EQ(0, child.exit_code) << child.output;
    // The exit status is not enough: googletest also returns 0 when the filter matches nothing or
    // the test skips itself, and then reports 0 tests passed.
    EXPECT_NE(std::string::npos, child.output.find("[  PASSED  ] 1 test")) << child.output;
}

TEST(SslProcess, FirstInitialisation)
{
    expect_child_passes("FirstInitialisation");
}

TEST(SslProcess, Pkcs11)
{
    // The first run sets the variable to an empty value, which still switches PKCS#11 on, and uses
    // the label NONE. The second gives a real label. The variables are passed to a new process
    // because they are read just once.
    expect_child_passes("Pkcs11", {"QUV_LDAP_USE_KEYS_ON_PKCS11=", "QUV_LDAP_PKCS11_TOKEN_LABEL=NONE"});
    expect_child_passes("Pkcs11Label", {"QUV_LDAP_USE_KEYS_ON_PKCS11=yes", "QUV_LDAP_PKCS11_TOKEN_LABEL=token-1"});
}

TEST(SslProcess, ToolkitThatCannotBeUsed)
{
    // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so the choice of toolkit
    // directory has to be made for a child.
    expect_child_passes("MissingEntryPoint", {std::string("LD_LIBRARY_PATH=") + BROKEN_TOOLKIT_DIR});
    expect_child_passes("MissingLibrary", {"LD_LIBRARY_PATH=/nonexistent"});
}

// The first initialisation of a process, FIPS mode, and the refusal of a
// second one.
TEST(SslChild, FirstInitialisation)
{
    // In the main run SSL may be initialised already, so the test skips itself there and runs
    // through SslProcess.
    if (!in_child()) {
        GTEST_SKIP() << "runs in a process of its own (SslProcess)";
    }
    const char *kdb = pki().key_database.c_str();
    const char *password = pki().password.c_str();
    // Before any initialisation no SSL session can be made.
    EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", 1, nullptr));
    int reason = 0;
    {
        TraceCapture trace;
        // Fails the first attempt after the library has been loaded and its functions resolved, so
        // just the environment is missing.
        ScopedEnvironment fault("TAV_SSL_FAIL", "tav_environment_open=3");
        EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, ldap_ssl_client_init(kdb, password, 0, &reason));
        EXPECT_EQ(3, reason);
        EXPECT_TRUE(trace.contains("ldap_ssl_client_init: tav_environment_open() rc=3 TAV_INTERNAL_ERROR: RC=3\n"));
        EXPECT_TRUE(trace.contains("Error - ldap_ssl_client_init: Delete bad TAVit environment reference.\n"));
        EXPECT_TRUE(trace.contains("loadSkitShared: Successfully resolved the required TAVit function addresses\n"));
    }
    // The failed attempt does not count as initialisation: sessions are still refused, and the
    // next client_init is let through.
    EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", 1, nullptr));
    {
        // FIPS processing needs OpenSSL's FIPS provider, which a test
        // machine may lack: then the environment fails with 412.
        TraceCapture trace;
        // Any value other than 0 switches the mode on; the 7 is stored as 1, as the trace shows.
        EXPECT_EQ(LDAP_SUCCESS, ldap_ssl_set_fips_mode_np(7));
        int rc = ldap_ssl_client_init(kdb, password, 0, &reason);
        EXPECT_TRUE(rc == LDAP_SUCCESS || (rc == LDAP_SSL_INITIALIZE_FAILED && reason == TAV_ERROR_UNSUPPORTED))
            << rc << " " << reason;
        std::string text = trace.text();
        EXPECT_NE(std::string::npos, text.find("ldap_ssl_set_fips_mode_np: FIPS mode=1\n"));
        // The toolkit from the failed attempt is kept and not loaded a second time.
        EXPECT_NE(std::string::npos, text.find("loadSkitShared: TAVit library has already loaded\n"));
        EXPECT_NE(std::string::npos,
                  text.find("prepare_tav_init_data: setting base crypto library for FIPS to TAV_BASE_CRYPTO_OMW\n"));
        EXPECT_NE(std::string::npos, text.find("prepare_tav_init_data: setting TAV_FIPS_MODE_PROCESSING_ON\n"));
        // Where FIPS works, SSL is now initialised, and the client_init expected to succeed below
        // would be refused. The rest therefore runs on machines without the provider.
        if (rc == LDAP_SUCCESS)
            return;
    }
    // The mode stays set after a failure, so it has to be switched off for the plain
    // initialisation to succeed.
    ldap_ssl_set_fips_mode_np(0);
    ASSERT_EQ(LDAP_SUCCESS, ldap_ssl_client_init(kdb, password, 0, &reason));
    {
        // Nothing is reconfigured by a second call, not even the FIPS mode.
        TraceCapture trace;
        ldap_ssl_set_fips_mode_np(1);
        EXPECT_EQ(LDAP_SSL_ALREADY_INITIALIZED, ldap_ssl_client_init(nullptr, nullptr, 0, &reason));
        EXPECT_EQ(0, reason);
        std::string text = trace.text();
        // In a fresh process this is the first refused call, so the number can be checked here.
        EXPECT_NE(std::string::npos, text.find("ldap_ssl_client_init: Multiple calls have been made.  Attempt 1.\n"));
        EXPECT_EQ(std::string::npos, text.find("prepare_tav_init_data")) << text;
    }
    // No connection is made at this point, so nothing needs to listen on port 1.
    Session ld(ldap_ssl_session_init("127.0.0.1", 1, nullptr));
    EXPECT_NE(nullptr, ld);
}

// With keys on a PKCS#11 device (the variable set, even empty), the driver
// path and the token password are required; "NONE" is no token label.
TEST(SslChild, Pkcs11)
{
    if (!in_child()) {
        GTEST_SKIP() << "runs in a process of its own (SslProcess)";
    }
    // One capture for the whole test: the checks at the end look at the messages of all four calls
    // together.
    TraceCapture trace;
    int reason = 0;
    // The key database argument holds the driver path in this mode. A null has no default here,
    // unlike the name of a key database file.
    EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_ssl_environment_init(nullptr, "pin-4711", 0, &reason));
    // -1 marks a refusal by the library's own check, before the toolkit was asked.
    EXPECT_EQ(-1, reason);
    EXPECT_EQ(LDAP_SSL_PASSWORD_NOT_SPECIFIED, ldap_ssl_environment_init("/usr/lib/pkcs11-driver.so", "", 0, &reason));
    EXPECT_EQ(-1, reason);
    // Everything given: the toolkit does not support PKCS#11.
    EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED,
              ldap_ssl_environment_init("/usr/lib/pkcs11-driver.so", "pin-4711", 0, &reason));
    EXPECT_EQ(TAV_ERROR_UNSUPPORTED, reason);
    // The variables are not read again once found set.
    unsetenv("QUV_LDAP_USE_KEYS_ON_PKCS11");
    // A null path is still refused although the variable is gone; without PKCS#11 it would have
    // selected the default key database.
    EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_ssl_environment_init(nullptr, "pin-4711", 0, &reason));
    std::string text = trace.text();
    EXPECT_NE(std::string::npos,
              text.find("prepare_tav_init_data: QUV_LDAP_USE_KEYS_ON_PKCS11= Using keys from PKCS11 device\n"));
    EXPECT_NE(std::string::npos, text.find("prepare_tav_init_data: QUV_LDAP_PKCS11_TOKEN_LABEL=NONE\n"));
    EXPECT_NE(std::string::npos,
              text.find("Error - prepare_tav_init_data: PKCS11 device driver path cannot be NULL\n"));
    EXPECT_NE(std::string::npos,
              text.find("Error - prepare_tav_init_data: PKCS11 token password cannot be NULL or empty string\n"));
    EXPECT_NE(std::string::npos,
              text.find("prepare_tav_init_data: set PKCS11 driver path to [/usr/lib/pkcs11-driver.so]\n"));
    EXPECT_NE(std::string::npos, text.find("prepare_tav_init_data: set PKCS11 token password\n"));
    // NONE is traced as the value of the variable but is not set as a label.
    EXPECT_EQ(std::string::npos, text.find("set PKCS11 token label"));
    EXPECT_EQ(std::string::npos, text.find("pin-4711"));
    // Four calls, but one message: the variable was looked at in the first and remembered after
    // that.
    EXPECT_EQ(1u, [&] {
        size_t count = 0;
        for (size_t at = text.find("Using keys from PKCS11 device"); at != std::string::npos;
             at = text.find("Using keys from PKCS11 device", at + 1))
            count++;
        return count;
    }());
}

TEST(SslChild, Pkcs11Label)
{
    if (!in_child()) {
        GTEST_SKIP() << "runs in a process of its own (SslProcess)";
    }
    TraceCapture trace;
    int reason = 0;
    // The set-up fails as in the test above; what counts is that the label was set before it did.
    EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, ldap_ssl_environment_init("/usr/lib/pkcs11-driver.so", "pin", 0, &reason));
    EXPECT_TRUE(trace.contains("prepare_tav_init_data: set PKCS11 token label to [token-1]\n"));
}

// A toolkit library that lacks an entry point is given up again: SSL cannot
// be initialised, and no connection can use it.
TEST(SslChild, MissingEntryPoint)
{
    if (!in_child()) {
        GTEST_SKIP() << "runs in a process of its own (SslProcess)";
    }
    // The second round shows that the first left nothing behind: the library is loaded from the
    // start again, and the same symbol is found missing.
    for (int attempt = 0; attempt < 2; attempt++) {
        TraceCapture trace;
        int reason = 0;
        EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, ldap_ssl_client_init(pki().key_database.c_str(), nullptr, 0, &reason));
        // No toolkit call was made, so the reason repeats the library's own code.
        EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, reason);
        std::string text = trace.text();
        EXPECT_NE(std::string::npos, text.find("loadSkitShared: Loading TAVit library: libtav7ssl_64.so\n")) << text;
        EXPECT_NE(std::string::npos, text.find("clearLoadSkit: Failed to find symbol tav_get_cert_by_label\n"));
        EXPECT_NE(std::string::npos, text.find("ldap_set_libpath: LD_LIBRARY_PATH\n"));
    }
    const char *path = std::getenv("LD_LIBRARY_PATH");
    ASSERT_NE(nullptr, path);
    // The library puts /usr/lib in front of the search path it found. The comparison covers the 9
    // characters of "/usr/lib:", whatever follows.
    EXPECT_EQ(0, std::strncmp(path, "/usr/lib:", 9)) << path;
    LDAPTavFunction table[LDAP_TAV_FUNCTION_COUNT];
    ldap_ssl_get_tav_functions(table);
    // The other 16 functions could be resolved, yet none of them may stay in the table, as they
    // belong to a library that was given up.
    for (LDAPTavFunction entry : table)
        EXPECT_EQ(nullptr, reinterpret_cast<void *>(entry));
    EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", 1, nullptr));
    // The reason pointer may be null, also when the call fails.
    EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr));
    // An ordinary session does not need the toolkit, so this works and gives the next two calls
    // something to act on.
    Session ld(ldap_init("127.0.0.1", 1));
    ASSERT_NE(nullptr, ld);
    EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr));
    // Calls the internal set-up directly, past the check in ldap_ssl_start(), to show that it
    // refuses by itself.
    EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, open_ssl_connection(ld.get(), ld->ld_sb));
}

TEST(SslChild, MissingLibrary)
{
    if (!in_child()) {
        GTEST_SKIP() << "runs in a process of its own (SslProcess)";
    }
    TraceCapture trace;
    int reason = 0;
    // The arguments may be null because the call fails on loading the library, before a key
    // database matters.
    EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, ldap_ssl_client_init(nullptr, nullptr, 0, &reason));
    EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, reason);
    EXPECT_TRUE(trace.contains("Error - loadSkitShared: Failed to load libtav7ssl_64.so\n"));
}

} // namespace
