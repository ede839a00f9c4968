// The plug-in registry and the SASL bind through a plug-in, with the test
// plug-in (test_plugin.h) named in a configuration file of the test's own,
// and a private slapd for the binds that reach a server.
#include "plugin_test_util.h"
#include "slapd_fixture.h"
#include "test_plugin.h"

#include <gtest/gtest.h>

#include <libldap/dl.h>
#include <libldap/internal.h>
#include <libldap/plugin_internal.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using plugin_test::init_v3;
using plugin_test::Session;
using plugin_test::TempDir;
using plugin_test::write_file;
using quv::test::SlapdEnvironment;
using quv::test::SlapdOptions;

namespace {

// The DN that the server gives to a client on its local socket. A SASL EXTERNAL bind over ldapi
// therefore ends up as this user, without a password.
constexpr const char *kExternalDn = "uid=alice,ou=people,o=example";
// An entry that just kExternalDn may read, so finding it in a search proves under which identity
// the session is bound.
constexpr const char *kSecretDn = "cn=secret,o=example";

SlapdOptions server_options()
{
    SlapdOptions options;
    options.ldapi_identity_dn = kExternalDn;
    options.seed_ldif.push_back(std::string("dn: ") + kSecretDn +
                                "\nobjectClass: organizationalRole\ncn: secret\n");
    // slapd uses the first "access to" clause that matches an entry, so the rule for the secret
    // entry has to stand before the general "access to *". In the reverse order everybody could
    // read it. The lines that begin with blanks continue the clause above them.
    options.access_rules = {
        std::string("access to dn.base=\"") + kSecretDn + "\"",
        std::string("  by dn.exact=\"") + kExternalDn + "\" read",
        "  by * none",
        "access to attrs=userPassword by anonymous auth by * none",
        "access to * by * read",
    };
    return options;
}

::testing::Environment *const slapd_environment =
    ::testing::AddGlobalTestEnvironment(new SlapdEnvironment(server_options()));

// Usable while tests run, not during static initialisation: Google Test starts the registered
// environment before the first test. It also owns that environment and deletes it.
quv::test::SlapdServer &server()
{
    return SlapdEnvironment::server();
}

// The test plug-in's state. The test opens the library first, so the
// library's own loading finds it already there.
TestPluginState &plugin()
{
    // A function-local static, so threads that arrive together still open the library once. If the
    // opening throws, the static stays uninitialised and the next call tries again. The handle is
    // not closed, which keeps the returned state valid.
    static TestPluginState *state = [] {
        void *handle = dlopen(QUV_TEST_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr)
            throw std::runtime_error(dlerror());
        auto function = reinterpret_cast<TestPluginStateFunction>(dlsym(handle, "quvtest_plugin_state"));
        return function();
    }();
    return *state;
}

// Sets the plug-in back to succeeding and drops its records, under its own mutex. The counters
// init_calls and close_calls are left alone and keep growing over the whole run, so tests compare
// them with a value taken beforehand.
void forget_records()
{
    TestPluginState &state = plugin();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.init_result = 0;
    state.bind_result = LDAP_SUCCESS;
    state.set_close = true;
    state.open_connection = false;
    state.plugin_result = 0;
    state.binds.clear();
    state.init_blocks.clear();
    state.init_types.clear();
    state.closed_blocks.clear();
}

// The plug-in's path with ".a" for ".so": the library loads the ".so".
std::string static_library_path()
{
    std::string path = QUV_TEST_PLUGIN;
    // Cuts the last three characters, so the path must end in ".so": "/x/plugin.so" becomes
    // "/x/plugin.a".
    return path.substr(0, path.size() - 3) + ".a";
}

// Null can mean two things here: the key was absent, or it was present with a null value. Tests
// that need to tell them apart ask bind.values.count instead.
void *value_of(const TestPluginBind &bind, int key)
{
    auto it = bind.values.find(key);
    return it != bind.values.end() ? it->second : nullptr;
}

// A session over ldapi whose default connection is open (an anonymous
// bind opened it), so that a plug-in's block goes to the connection.
Session connected()
{
    // The result is empty if either the session or the bind fails. In the second case the reset
    // unbinds the session first.
    Session ld = init_v3(server().ldapi_path());
    if (ld != nullptr && ldap_simple_bind_s(ld.get(), nullptr, nullptr) != LDAP_SUCCESS)
        ld.reset();
    return ld;
}

bool registered(const char *type, const char *subtype)
{
    // Type and subtype identify a plug-in, so the other fields stay null. The casts are there
    // because the descriptor holds non-const pointers.
    LDAPPluginDesc key = {const_cast<char *>(type), const_cast<char *>(subtype), nullptr, nullptr, nullptr};
    return ldap_plugin_registered(&key) == 1;
}

// The configuration of the whole program, in a directory of its own, with
// an installation directory that holds no file.
class PluginRegistry : public ::testing::Test {
protected:
    // Runs once for the suite, since the registry lives as long as the process and a plug-in
    // registered by one test stays registered for the next. Tests that depend on a first
    // registration therefore use a mechanism of their own, such as X-CONCURRENT.
    static void SetUpTestSuite()
    {
        directory_ = new TempDir;
        mkdir(directory_->file("install").c_str(), 0700);
        install_ = directory_->file("install");
        // The library holds this pointer beyond single tests, which is why install_ is static and
        // is left unchanged after this line.
        ldap_conf_install_directory = install_.c_str();
        write_file(directory_->file("garbage.so"), "not a library\n");
        const std::string so = QUV_TEST_PLUGIN;
        // The two blanks before "three" are deliberate input: the argument text keeps them, while
        // the plug-in still gets three separate arguments. The X-NO and X-INIT lines use the real
        // library and fail later, at the function or in it. The last line has too few words to
        // become an entry.
        write_file(directory_->file("quvldap.conf"),
                   "# The registry test's plug-ins.\n"
                   "plugin sasl X-TEST " + static_library_path() + " ldap_plugin_init one two  three\n"
                   "plugin sasl X-DEFAULT-INIT " + static_library_path() + "\n"
                   "plugin sasl GSSAPI " + so + "\n"
                   "plugin sasl CRAM-MD5 " + so + "\n"
                   "plugin sasl X-CONCURRENT " + so + "\n"
                   "plugin sasl X-MISSING-LIBRARY /nonexistent/libquvnothing.a\n"
                   "plugin sasl X-NOT-A-LIBRARY " + directory_->file("garbage.so") + "\n"
                   "plugin sasl X-NO-FUNCTION " + so + " no_such_function\n"
                   "plugin sasl X-NO-ENTRY " + so + " quvtest_init_without_entry\n"
                   "plugin sasl X-INIT-FAILS " + so + " quvtest_init_failing\n"
                   "plugin sasl X-THREE-WORDS\n");
        setenv("QUVLDAP_CONF", directory_->path().c_str(), 1);
        // Has to follow the setenv, so that the next bind looks for the file in the new directory.
        // The plug-in is opened right after, before a bind can make the library load it.
        ldap_conf_reset();
        plugin();
    }
    static void TearDownTestSuite()
    {
        unsetenv("QUVLDAP_CONF");
        ldap_conf_reset();
        delete directory_;
        directory_ = nullptr;
    }
    // The records belong to the loaded library and not to the fixture, so without this a test
    // would count the binds of the one before.
    void SetUp() override { forget_records(); }

    static TempDir *directory_;
    static std::string install_;
};

TempDir *PluginRegistry::directory_ = nullptr;
std::string PluginRegistry::install_;

// Follows one block through its life: it is filled for the bind, parked in the session, handed to
// the connection and closed at unbind. The session starts without a connection, since init_v3 sets
// options but contacts no server.
TEST_F(PluginRegistry, ConfiguredPluginBindsAndItsBlockWaitsForTheConnection)
{
    Session ld = init_v3(server().ldapi_path());
    ASSERT_NE(ld, nullptr);
    char secret[] = "secret";
    struct berval cred = {6, secret};
    // A pointer that is plainly not null. Finding null afterwards proves that the call wrote to
    // it, and it must not be dereferenced before that.
    struct berval *servercred = reinterpret_cast<struct berval *>(1);
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "uid=someone", "X-TEST", &cred, nullptr, nullptr, &servercred), 0);
    EXPECT_EQ(servercred, nullptr);
    EXPECT_TRUE(registered("sasl", "X-TEST")) << "the .a path loaded the .so";

    TestPluginState &state = plugin();
    ASSERT_EQ(state.binds.size(), 1u);
    // Refers into the vector of records, so it stays valid as long as no further bind is recorded.
    // The simple bind below doesn't go through the plug-in.
    const TestPluginBind &bind = state.binds[0];
    EXPECT_EQ(value_of(bind, LDAP_PB_LD), ld.get());
    EXPECT_STREQ(static_cast<const char *>(value_of(bind, LDAP_PB_PLUGIN_TYPE)), "sasl");
    EXPECT_EQ(reinterpret_cast<intptr_t>(value_of(bind, LDAP_PB_PLUGIN_ARGC)), 3);
    EXPECT_EQ(bind.arguments, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(bind.bind_dn, "uid=someone");
    EXPECT_EQ(bind.credentials, "secret");
    EXPECT_EQ(bind.mechanism, "X-TEST");
    EXPECT_EQ(bind.host, server().ldapi_path()) << "the session's default host";
    // Both controls were passed as null, so value_of could not tell whether the keys were set at
    // all. The count can.
    EXPECT_EQ(bind.values.count(LDAP_PB_SERVER_CONTROLS), 1u);
    EXPECT_EQ(bind.values.count(LDAP_PB_CLIENT_CONTROLS), 1u);
    EXPECT_EQ(bind.values.count(LDAP_PB_OPT54_VALUE), 0u) << "for GSSAPI only";
    EXPECT_EQ(bind.values.count(LDAP_PB_OPT55_ADDR), 0u) << "for GSSAPI only";
    EXPECT_EQ(ld->ld_sasl_mechanism, nullptr) << "only CRAM-MD5, GSSAPI and EXTERNAL are remembered";

    // No connection yet: the block waits in the session, without the
    // arguments of the finished call.
    EXPECT_EQ(ld->ld_defconn, nullptr);
    EXPECT_EQ(ld->ld_pending_pblock, bind.block);
    for (int key : {LDAP_PB_BIND_DN, LDAP_PB_BIND_CRED, LDAP_PB_SERVER_CONTROLS, LDAP_PB_CLIENT_CONTROLS}) {
        // Starts as non-null so that a get that leaves the value untouched fails the check below.
        void *value = reinterpret_cast<void *>(1);
        EXPECT_EQ(ldap_pblock_get(bind.block, key, &value), 0);
        EXPECT_EQ(value, nullptr) << key;
    }

    // The next connection takes it over.
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
    ASSERT_NE(ld->ld_defconn, nullptr);
    EXPECT_EQ(ld->ld_defconn->lconn_pblock, bind.block);
    EXPECT_EQ(ld->ld_pending_pblock, nullptr);

    // The close function runs once, at unbind.
    EXPECT_EQ(state.closed_blocks.size(), 0u);
    ld.reset();
    // The block has been released by now, so its address is compared but not followed.
    ASSERT_EQ(state.closed_blocks.size(), 1u);
    EXPECT_EQ(state.closed_blocks[0], bind.block);
}

// A plug-in that opens the session's connection during its call (as every
// real one does) finds its block still there afterwards, also when the
// connection cannot be opened, and the block goes with the connection.
TEST_F(PluginRegistry, TheBlockOutlivesConnectionsOpenedDuringTheCall)
{
    plugin().open_connection = true;
    Session ld = init_v3(server().ldapi_path());
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "u", "X-TEST", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(plugin().binds.size(), 1u);
    EXPECT_EQ(plugin().binds[0].connect_result, 0);
    ASSERT_NE(ld->ld_defconn, nullptr);
    EXPECT_EQ(ld->ld_defconn->lconn_pblock, plugin().binds[0].block);
    EXPECT_EQ(ld->ld_pending_pblock, nullptr);

    // A server that is not there: the connection fails inside the call.
    TempDir directory;
    // Nothing creates "no-socket" in the new directory, so the attempt to connect inside the
    // plug-in must fail. The bind still returns 0, because the plug-in answers with bind_result
    // whatever became of the connection.
    Session unreachable = init_v3(directory.file("no-socket"));
    EXPECT_EQ(ldap_sasl_bind_s(unreachable.get(), "u", "X-TEST", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(plugin().binds.size(), 2u);
    EXPECT_NE(plugin().binds[1].connect_result, 0);
    EXPECT_EQ(unreachable->ld_defconn, nullptr);
    EXPECT_EQ(unreachable->ld_pending_pblock, plugin().binds[1].block);
    // Unbinding the session releases the block still waiting for a
    // connection, calling its close function.
    LDAPPBlock *waiting = plugin().binds[1].block;
    // Taken before the unbind because the counter includes closes from earlier tests.
    int closes_before = plugin().close_calls;
    // The handle is released from its owner, so that the result can be checked and the session is
    // not unbound a second time.
    EXPECT_EQ(ldap_unbind(unreachable.release()), 0);
    EXPECT_EQ(plugin().close_calls, closes_before + 1);
    ASSERT_FALSE(plugin().closed_blocks.empty());
    EXPECT_EQ(plugin().closed_blocks.back(), waiting);
}

// The session is already connected, so each block goes straight to the connection, which can hold
// one. The second bind closes the first block, and the unbind closes the second: one close after
// two binds, two at the end.
TEST_F(PluginRegistry, ALaterBindReplacesTheBlockOfTheConnection)
{
    Session ld = connected();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "u", "X-TEST", nullptr, nullptr, nullptr, nullptr), 0);
    TestPluginState &state = plugin();
    ASSERT_EQ(state.binds.size(), 2u);
    EXPECT_EQ(ld->ld_defconn->lconn_pblock, state.binds[1].block);
    EXPECT_EQ(state.binds[1].host, server().ldapi_path());
    // The first block went with its close function when the second came.
    ASSERT_EQ(state.closed_blocks.size(), 1u);
    EXPECT_EQ(state.closed_blocks[0], state.binds[0].block);
    ld.reset();
    ASSERT_EQ(state.closed_blocks.size(), 2u);
    EXPECT_EQ(state.closed_blocks[1], state.binds[1].block);
}

TEST_F(PluginRegistry, ThePluginsResultIsTheBindsResult)
{
    Session ld = connected();
    // The plug-in's own result has to come back twice, as the return value and as the session's
    // error number. An error must not make the library try another bind.
    plugin().bind_result = LDAP_INVALID_CREDENTIALS;
    plugin().set_close = false;
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), "u", "X-TEST", nullptr, nullptr, nullptr, nullptr),
              LDAP_INVALID_CREDENTIALS);
    int error = ldap_get_errno(ld.get());
    EXPECT_EQ(error, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(plugin().binds.size(), 1u) << "no second attempt by the library itself";
}

// The configured line stops after the path, so the library has to choose the initialisation
// function. With no argument text the plug-in sees a count of 0 and an empty list.
TEST_F(PluginRegistry, DefaultInitialisationFunction)
{
    Session ld = connected();
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), "u", "X-DEFAULT-INIT", nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(plugin().binds.size(), 1u);
    EXPECT_TRUE(plugin().binds[0].arguments.empty());
    EXPECT_EQ(reinterpret_cast<intptr_t>(value_of(plugin().binds[0], LDAP_PB_PLUGIN_ARGC)), 0);
}

TEST_F(PluginRegistry, RegistrationFailures)
{
    struct Case {
        const char *mechanism;
        int expected;
    };
    const Case cases[] = {
        {"X-MISSING-LIBRARY", LDAP_PLUGIN_NOT_LOADED},
        {"X-NOT-A-LIBRARY", LDAP_PLUGIN_NOT_LOADED},
        {"X-NO-FUNCTION", LDAP_PLUGIN_FUNCTION_NOT_RESOLVED},
        {"X-NO-ENTRY", LDAP_OPERATIONS_ERROR},
        {"X-INIT-FAILS", LDAP_PLUGIN_NOT_INITIALIZED},
    };
    // A session without a connection is enough, because these binds fail while the plug-in is
    // being registered and the plug-in's bind function is not reached. The empty record list at
    // the end confirms that.
    Session ld = init_v3(server().ldapi_path());
    for (const Case &c : cases) {
        // Nothing is kept of a failure: the next bind tries again.
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_EQ(ldap_sasl_bind_s(ld.get(), "u", c.mechanism, nullptr, nullptr, nullptr, nullptr), c.expected)
                << c.mechanism;
            int error = ldap_get_errno(ld.get());
            EXPECT_EQ(error, c.expected) << c.mechanism;
        }
        // After two failed attempts the mechanism must still be unknown to the registry. A
        // half-made entry would let a later bind find a plug-in that was not initialised.
        EXPECT_FALSE(registered("sasl", c.mechanism)) << c.mechanism;
    }
    EXPECT_TRUE(plugin().binds.empty());
    EXPECT_EQ(ldap_register_plugin(nullptr, 1), LDAP_PARAM_ERROR);
}

TEST_F(PluginRegistry, RegistrationThroughTheInterface)
{
    char type[] = "client";
    char subtype[] = "X-API";
    std::string path = QUV_TEST_PLUGIN;
    char arguments[] = "alpha beta";
    LDAPPluginDesc desc = {type, subtype, path.data(), nullptr, arguments};
    // The counter carries over from earlier tests, so the checks are for one more call and then
    // two more.
    int before = plugin().init_calls;
    ASSERT_EQ(ldap_register_plugin_always(&desc), 0);
    EXPECT_TRUE(registered("client", "X-API"));
    EXPECT_EQ(plugin().init_calls, before + 1);
    ASSERT_FALSE(plugin().init_types.empty());
    EXPECT_EQ(plugin().init_types.back(), "client") << "the initialisation block carries the type";
    EXPECT_EQ(plugin().binds.size(), 0u);

    // Registering again without loading initialises the registered plug-in
    // once more and adds nothing.
    LDAPPluginDesc **list = nullptr;
    ASSERT_EQ(ldap_get_plugin_list(&list), 0);
    int count = 0;
    for (LDAPPluginDesc **d = list; d != nullptr && *d != nullptr; d++)
        count++;
    // The list has to be freed before the same variable receives the second one, or the first
    // would leak.
    ASSERT_EQ(ldap_free_plugin_list(&list), 0);
    // The second argument 0 means no loading. The library is already open, so the call can go on
    // to the initialisation function.
    EXPECT_EQ(ldap_register_plugin(&desc, 0), 0);
    EXPECT_EQ(plugin().init_calls, before + 2);
    ASSERT_EQ(ldap_get_plugin_list(&list), 0);
    int again = 0;
    for (LDAPPluginDesc **d = list; d != nullptr && *d != nullptr; d++)
        again++;
    EXPECT_EQ(again, count);
    ASSERT_EQ(ldap_free_plugin_list(&list), 0);

    // A library that cannot be loaded and a missing function.
    char missing[] = "/nonexistent/libquvnothing.so";
    char other[] = "X-API-2";
    LDAPPluginDesc bad_path = {type, other, missing, nullptr, nullptr};
    EXPECT_EQ(ldap_register_plugin_always(&bad_path), LDAP_PLUGIN_NOT_LOADED);
    char no_function[] = "quvtest_no_such_function";
    LDAPPluginDesc bad_function = {type, other, path.data(), no_function, nullptr};
    EXPECT_EQ(ldap_register_plugin(&bad_function, 0), LDAP_PLUGIN_FUNCTION_NOT_RESOLVED);
    // Both bad descriptors use the same subtype, so this one check covers the failed load and the
    // missing function.
    EXPECT_FALSE(registered("client", "X-API-2"));
}

TEST_F(PluginRegistry, RegistrationAndLoadingAreTraced)
{
    TempDir directory;
    const std::string trace_file = directory.file("trace");
    ASSERT_EQ(ldap_set_debug_file(trace_file.c_str()), 0);
    ldap_set_debug_level(0x8001); // general flow and errors
    char type[] = "client";
    char subtype[] = "X-TRACE";
    char path[] = "/nonexistent/libquvnothing.a";
    LDAPPluginDesc desc = {type, subtype, path, nullptr, nullptr};
    EXPECT_EQ(ldap_register_plugin(&desc, 1), LDAP_PLUGIN_NOT_LOADED);
    // Tracing is turned off and sent back to stderr before the file is read and before its
    // directory disappears with the test. Otherwise later tests would still be tracing to that
    // file.
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");

    std::ifstream in(trace_file);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("ldap_register_plugin()\ntype=client  subtype=X-TRACE  path=/nonexistent/libquvnothing.a\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("ldap_load_plugin(): /nonexistent/libquvnothing.a\n"), std::string::npos) << trace;
    // The load is traced with the configured ".a" name, but dlopen with the ".so" name, so the
    // pair shows the substitution. The message is matched in two pieces, leaving out what stands
    // between "failed at" and the file name.
    EXPECT_NE(trace.find("dlopen(/nonexistent/libquvnothing.so,258) failed at "), std::string::npos) << trace;
    EXPECT_NE(trace.find(" in dl.cpp with error: /nonexistent/libquvnothing.so: cannot open shared object file"),
              std::string::npos)
        << trace;
}

TEST_F(PluginRegistry, UnconfiguredMechanismFallsBackToTheLibrarysOwnBind)
{
    // EXTERNAL has no line in the configuration: the library binds itself.
    Session ld = init_v3(server().ldapi_path());
    // Neither DN nor credentials are given: with EXTERNAL the server takes the identity from the
    // local socket. The search for the secret entry then shows that it is kExternalDn.
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(ld->ld_sasl_mechanism, "EXTERNAL");
    EXPECT_EQ(ld->ld_bind_method, LDAP_BIND_METHOD_SASL);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), kSecretDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res), 0);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 1) << "bound as " << kExternalDn;
    ldap_msgfree(res);
    EXPECT_TRUE(plugin().binds.empty());

    // A line of three words is no configuration entry: the server gets the
    // mechanism, and refuses it.
    Session other = init_v3(server().ldapi_path());
    int rc = ldap_sasl_bind_s(other.get(), nullptr, "X-THREE-WORDS", nullptr, nullptr, nullptr, nullptr);
    // The exact refusal is left open. What matters is that the bind fails with a code other than
    // this one and that the plug-in was not called.
    EXPECT_NE(rc, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_NE(rc, LDAP_SUCCESS);
    EXPECT_TRUE(plugin().binds.empty());
}

TEST_F(PluginRegistry, WithoutAConfigurationFileTheLibraryBindsItself)
{
    TempDir empty;
    setenv("QUVLDAP_CONF", empty.path().c_str(), 1);
    ldap_conf_reset();
    Session ld = init_v3(server().ldapi_path());
    // The checks here are EXPECTs, so a failure doesn't return early and the suite's directory is
    // restored below. Without that restoration the following tests would find no configuration.
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), 0);
    // The flag stays 0 because neither the empty directory nor the install directory holds a file.
    EXPECT_EQ(ldap_conf_file_read(), 0);
    setenv("QUVLDAP_CONF", directory_->path().c_str(), 1);
    ldap_conf_reset();
}

TEST_F(PluginRegistry, GssapiIsInitialisedForEachBindAndGetsTheSessionsOptionFields)
{
    Session ld = init_v3("127.0.0.1", server().port());
    // Opens the connection first, so the plug-in is given the connection's server as its host.
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
    int option = 3;
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SASL_OPTION, &option), 0);
    // This number travels a full circle: the plug-in stores it through the address it gets under
    // LDAP_PB_OPT55_ADDR, which is the session's ld_sasl_plugin_result, and ldap_get_option reads
    // it back from there.
    plugin().plugin_result = 4242;
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "ignored", "GSSAPI", nullptr, nullptr, nullptr, nullptr), 0);

    TestPluginState &state = plugin();
    ASSERT_EQ(state.binds.size(), 1u);
    const TestPluginBind &bind = state.binds[0];
    // Registration initialised the plug-in with a block of its own; the
    // bind initialised it again with the bind's block.
    ASSERT_FALSE(state.init_blocks.empty());
    EXPECT_EQ(state.init_blocks.back(), bind.block);
    EXPECT_EQ(reinterpret_cast<intptr_t>(value_of(bind, LDAP_PB_OPT54_VALUE)), 3);
    EXPECT_EQ(value_of(bind, LDAP_PB_OPT55_ADDR), &ld->ld_sasl_plugin_result);
    // A DN was passed to the bind, yet for GSSAPI the block doesn't carry one.
    EXPECT_EQ(bind.values.count(LDAP_PB_BIND_DN), 0u);
    EXPECT_EQ(bind.host, "127.0.0.1") << "the connection's server";
    EXPECT_EQ(bind.mechanism, "GSSAPI");
    int result = 0;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SASL_PLUGIN_RESULT, &result), 0);
    EXPECT_EQ(result, 4242);
    EXPECT_STREQ(ld->ld_sasl_mechanism, "GSSAPI");

    // A failing initialisation at bind time.
    state.init_result = 5;
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr),
              LDAP_PLUGIN_NOT_INITIALIZED);
    EXPECT_EQ(state.binds.size(), 1u);
    int error = ldap_get_errno(ld.get());
    EXPECT_EQ(error, LDAP_PLUGIN_NOT_INITIALIZED);
}

// Hands out static buffers, which stay valid after the return. A call with a non-zero freeit asks
// for their release, and there is nothing to do for it.
int rebind_procedure(LDAP *, char **dnp, char **passwdp, int *authmethodp, int freeit)
{
    static char dn[] = "rebind-user";
    static char password[] = "rebind-secret";
    if (freeit == 0) {
        *dnp = dn;
        *passwdp = password;
        *authmethodp = LDAP_AUTH_SIMPLE;
    }
    return 0;
}

// The rebind procedure answers LDAP_AUTH_SIMPLE, but the new connection has to be bound with
// CRAM-MD5, the mechanism the session remembered. Just the DN and the password come from the
// procedure.
TEST_F(PluginRegistry, ANewConnectionIsBoundWithTheRememberedMechanism)
{
    Session ld = init_v3("127.0.0.1", server().port());
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
    char secret[] = "first-secret";
    // The length counts the 12 characters of "first-secret" without the terminating zero.
    struct berval cred = {12, secret};
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "first-user", "CRAM-MD5", &cred, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(ld->ld_sasl_mechanism, "CRAM-MD5");
    EXPECT_EQ(ld->ld_sasl_cred.bv_len, 12u);
    ldap_set_rebind_proc(ld.get(), rebind_procedure);

    // What the referral chaser does for a new server: a connection of its
    // own, bound by bind_connection. (plugins_sasl_cyrus follows a real
    // referral to a second server.)
    ASSERT_EQ(ldap_lock_session(ld.get()), 0);
    auto *server_entry = static_cast<LDAPServer *>(std::calloc(1, sizeof(LDAPServer)));
    server_entry->lsrv_host = strdup("127.0.0.1");
    server_entry->lsrv_port = server().port();
    // new_connection gets the address of this pointer and may change the list. That is why
    // free_servers is later given servers and not server_entry.
    LDAPServer *servers = server_entry;
    // Kept for comparison: binding the extra connection must leave the session's default
    // connection as it was.
    LDAPConn *defconn = ld->ld_defconn;
    LDAPConn *lc = new_connection(ld.get(), &servers, 0, 1);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(bind_connection(ld.get(), lc, LDAP_BIND_SYNCHRONOUS), 0);
    EXPECT_EQ(ld->ld_defconn, defconn);
    ldap_unlock_session(ld.get());
    free_servers(servers);

    TestPluginState &state = plugin();
    ASSERT_EQ(state.binds.size(), 2u);
    const TestPluginBind &rebind = state.binds[1];
    EXPECT_EQ(rebind.mechanism, "CRAM-MD5");
    EXPECT_EQ(rebind.bind_dn, "rebind-user");
    EXPECT_EQ(rebind.credentials, "rebind-secret") << "the rebind procedure's password";
    EXPECT_EQ(lc->lconn_pblock, rebind.block) << "the block went with the new connection";
    EXPECT_EQ(ld->ld_defconn->lconn_pblock, state.binds[0].block);
}

TEST_F(PluginRegistry, ConcurrentFirstBindsRegisterOnce)
{
    constexpr int threads = 8;
    // Filled with -1, so a slot that no thread wrote would not pass for success. Each thread
    // writes its own element and the vector is not resized, so no lock is needed.
    std::vector<int> results(threads, -1);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        workers.emplace_back([&results, i] {
            Session ld = connected();
            results[i] = ldap_sasl_bind_s(ld.get(), "u", "X-CONCURRENT", nullptr, nullptr, nullptr, nullptr);
        });
    }
    // The joins come before the results and the plug-in's records are read, which makes those
    // reads free of races.
    for (std::thread &worker : workers)
        worker.join();
    for (int rc : results)
        EXPECT_EQ(rc, 0);
    EXPECT_EQ(plugin().binds.size(), static_cast<size_t>(threads));
    LDAPPluginDesc **list = nullptr;
    ASSERT_EQ(ldap_get_plugin_list(&list), 0);
    int count = 0;
    for (LDAPPluginDesc **d = list; d != nullptr && *d != nullptr; d++)
        count += std::strcmp((*d)->plugin_subtype, "X-CONCURRENT") == 0;
    // Eight binds reached the plug-in, but the registry holds one entry for the mechanism. If
    // checking and adding were not one step, several threads could each add their own.
    EXPECT_EQ(count, 1);
    ldap_free_plugin_list(&list);
}

TEST_F(PluginRegistry, PluginListsAreCopies)
{
    Session ld = connected();
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "u", "X-TEST", nullptr, nullptr, nullptr, nullptr), 0);
    LDAPPluginDesc **list = nullptr;
    EXPECT_EQ(ldap_get_plugin_list(nullptr), LDAP_PARAM_ERROR);
    ASSERT_EQ(ldap_get_plugin_list(&list), 0);
    ASSERT_NE(list, nullptr);
    const LDAPPluginDesc *found = nullptr;
    // The list ends with a null pointer. The entry found belongs to the list, so it is examined
    // before the list is freed.
    for (LDAPPluginDesc **d = list; *d != nullptr; d++) {
        if (std::strcmp((*d)->plugin_subtype, "X-TEST") == 0)
            found = *d;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->plugin_type, "sasl");
    EXPECT_EQ(std::string(found->plugin_path), static_library_path()) << "the path as configured";
    EXPECT_STREQ(found->plugin_init_function, "ldap_plugin_init");
    EXPECT_STREQ(found->plugin_args, "one two  three");
    // Freeing also clears the caller's pointer, so a second free of the same variable is the
    // harmless empty case.
    EXPECT_EQ(ldap_free_plugin_list(&list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(PluginRegistry, FreeingAnEmptyListLeavesTheLockFree)
{
    LDAPPluginDesc **list = nullptr;
    EXPECT_EQ(ldap_free_plugin_list(&list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ldap_free_plugin_list(nullptr), 0);
    pthread_mutex_t *lock = ldap_plugin_lock();
    ASSERT_NE(lock, nullptr);
    // A trylock reports a mutex that is still held as a failed check, where a plain lock could
    // hang the test run. On success the lock is given back at once.
    ASSERT_EQ(pthread_mutex_trylock(lock), 0);
    pthread_mutex_unlock(lock);
}

// Last, since it fills the registry.
TEST_F(PluginRegistry, ZZTooManyPluginsForAList)
{
    char type[] = "client";
    std::string path = QUV_TEST_PLUGIN;
    LDAPPluginDesc **list = nullptr;
    // Seventy rounds are enough even from an empty registry: a list holds at most 63 entries, so
    // the 64th registration would already be too many. Plug-ins left by earlier tests bring that
    // point forward.
    for (int i = 0; i < 70; i++) {
        std::string subtype = "X-MANY-" + std::to_string(i);
        LDAPPluginDesc desc = {type, subtype.data(), path.data(), nullptr, nullptr};
        // Registering keeps succeeding when the registry has outgrown a list. Just the call that
        // builds the list reports the limit.
        ASSERT_EQ(ldap_register_plugin_always(&desc), 0);
        int rc = ldap_get_plugin_list(&list);
        if (rc == LDAP_PARAM_ERROR) {
            // The pointer is null from the start or from the free in the round before, and a
            // refused call must leave it that way.
            EXPECT_EQ(list, nullptr);
            break;
        }
        ASSERT_EQ(rc, 0);
        int count = 0;
        for (LDAPPluginDesc **d = list; *d != nullptr; d++)
            count++;
        EXPECT_LE(count, 63);
        ldap_free_plugin_list(&list);
    }
    // Asked again after the loop, this fails the test if the limit was not reached, and shows that
    // the refusal lasts.
    EXPECT_EQ(ldap_get_plugin_list(&list), LDAP_PARAM_ERROR);
}

} // namespace
