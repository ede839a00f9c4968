// Programs written for the classic C API, built twice from the same source
// (against this library and against OpenLDAP's libldap) and run against the
// same slapd: their outputs and exit codes must agree, and show what each
// program is for. And one process holding both libraries, through libcurl.
#include "ssl_test_util.h"

#include "process.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using quv::test::CommandOptions;
using quv::test::CommandResult;
using quv::test::run_command;
using quv::test::SlapdServer;

constexpr const char *kBase = "o=example";
constexpr const char *kAlice = "uid=alice,ou=people,o=example";

// The main TLS server of the SSL tests, with a referral below ou=people.
SlapdServer &server()
{
    static bool seeded = [] {
        ssl_test::main_server().add_ldif("dn: ou=elsewhere,ou=people,o=example\n"
                                         "objectClass: referral\n"
                                         "objectClass: extensibleObject\n"
                                         "ou: elsewhere\n"
                                         "ref: ldap://elsewhere.invalid/ou=elsewhere,o=example\n");
        return true;
    }();
    (void)seeded;
    return ssl_test::main_server();
}

SlapdServer &clear_server()
{
    static SlapdServer *s = [] {
        auto *created = new SlapdServer();
        created->start();
        return created;
    }();
    return *s;
}

// The trust settings of each library for a run: OpenLDAP's from its
// environment variables, ours from the key database of an installation
// directory named by OXR_LDAP_HOME.
struct Trust {
    std::vector<std::string> quv;
    std::vector<std::string> peer;
};

// An installation directory whose default key database (stashed) trusts
// the CA of ca_certificate.
std::string installation_trusting(const std::string &name, const std::string &ca_certificate)
{
    std::string home = ssl_test::make_directory(name);
    std::filesystem::create_directories(home + "/etc");
    std::vector<std::string> argv = {TAVKDB_PROGRAM, "create", "--db", home + "/etc/ldapkey.kdb", "--password-file",
                                     ssl_test::pki().password_file, "--stash", "--ca", ca_certificate};
    CommandResult made = run_command(argv);
    EXPECT_TRUE(made.ok()) << made.describe(argv);
    return home;
}

Trust trust(const std::string &ca_certificate, const std::string &name)
{
    std::string empty_home = ssl_test::make_directory(name + "-home");
    std::string install = installation_trusting(name + "-install", ca_certificate);
    return Trust{{"OXR_LDAP_HOME=" + install, "HOME=" + empty_home},
                 {"LDAPTLS_CACERT=" + ca_certificate, "LDAPTLS_REQCERT=demand",
                  "HOME=" + empty_home}};
}

struct Runs {
    CommandResult quv;
    CommandResult peer;
};

// Runs both builds of a program with the same arguments.
Runs run_both(const std::string &program, const std::vector<std::string> &args, const Trust *t = nullptr)
{
    std::vector<std::string> quv_argv = {std::string(QUV_COMPAT_DIR "/compat_") + program + "_quv"};
    std::vector<std::string> peer_argv = {std::string(QUV_COMPAT_DIR "/compat_") + program + "_peer"};
    quv_argv.insert(quv_argv.end(), args.begin(), args.end());
    peer_argv.insert(peer_argv.end(), args.begin(), args.end());
    CommandOptions quv_options;
    CommandOptions peer_options;
    quv_options.timeout = peer_options.timeout = std::chrono::milliseconds(60000);
    if (t != nullptr) {
        quv_options.environment = t->quv;
        peer_options.environment = t->peer;
    }
    return Runs{run_command(quv_argv, quv_options), run_command(peer_argv, peer_options)};
}

void expect_same(const Runs &runs)
{
    EXPECT_EQ(runs.peer.out, runs.quv.out) << "stderr of ours: " << runs.quv.err;
    EXPECT_EQ(runs.peer.exit_code, runs.quv.exit_code);
    EXPECT_FALSE(runs.quv.timed_out);
}

std::vector<std::string> login(SlapdServer &s)
{
    return {"127.0.0.1", std::to_string(s.port()), s.root_dn(), s.root_password()};
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
    return args;
}

bool contains(const CommandResult &r, const std::string &piece)
{
    return r.out.find(piece) != std::string::npos;
}

TEST(CompatPrograms, SynchronousSearchAndPrint)
{
    struct Case {
        const char *what;
        std::vector<std::string> search;
        const char *shows;
    };
    const Case cases[] = {
        {"every person", {"ou=people,o=example", "(objectClass=inetOrgPerson)"}, "dn: uid=jose,ou=people,o=example"},
        {"selected attributes", {kBase, "(uid=carol)", "mail", "cn"}, "mail: "},
        {"missing base", {"ou=nowhere,ou=people,o=example", "(objectClass=*)"},
         "search failed: 32, result code: 32, matched: ou=people,o=example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = login(server());
        args.insert(args.end(), c.search.begin(), c.search.end());
        Runs runs = run_both("search_print", args);
        expect_same(runs);
        EXPECT_TRUE(contains(runs.quv, c.shows)) << runs.quv.out;
    }
}

TEST(CompatPrograms, AsynchronousWithMessageFunctions)
{
    Runs runs = run_both("async_messages", with(login(server()), {"ou=people,o=example", "(objectClass=*)"}));
    expect_same(runs);
    EXPECT_TRUE(contains(runs.quv, "reference: 0 ldap://elsewhere.invalid/ou=elsewhere,o=example")) << runs.quv.out;
    EXPECT_TRUE(contains(runs.quv, "result: 0, code 0")) << runs.quv.out;
    EXPECT_TRUE(contains(runs.quv, "1 references")) << runs.quv.out;
}

TEST(CompatPrograms, BerCodecWithDraftTypes)
{
    Runs runs = run_both("ber_codec", {});
    expect_same(runs);
    EXPECT_TRUE(contains(runs.quv, "message id 7, base o=example, scope 2, deref 3, size limit 2147483647, time "
                                   "limit -129, types only true"))
        << runs.quv.out;
    EXPECT_EQ(0, runs.quv.exit_code);
}

TEST(CompatPrograms, Compare)
{
    Runs runs = run_both("compare", with(login(server()), {kAlice}));
    expect_same(runs);
    EXPECT_TRUE(contains(runs.quv, "compare_s cn=alice archer: 6 true")) << runs.quv.out;
    EXPECT_TRUE(contains(runs.quv, "compare_ext_s cn=Bob Baker: 5 false")) << runs.quv.out;
    EXPECT_TRUE(contains(runs.quv, "compare_s on a missing entry: 32 error")) << runs.quv.out;
    EXPECT_TRUE(contains(runs.quv, "compare_ext (asynchronous): 6 true")) << runs.quv.out;
}

// StartTLS: a trusted server; a certificate from a CA neither library
// trusts; one for another host name; a server without TLS, where only a
// caller that asked for nothing secure goes on in the clear.
TEST(CompatPrograms, StartTls)
{
    static const Trust trusted = trust(ssl_test::pki().ca_certificate, "trusted");
    static const Trust untrusted = trust(ssl_test::pki().other_ca_certificate, "untrusted");
    struct Case {
        const char *what;
        SlapdServer &(*server)();
        const Trust *trust;
        const char *mode;
        const char *shows;
        int exit_code;
    };
    const Case cases[] = {
        {"trusted server", server, &trusted, "required", "starttls: secure\nbind: 0\nsearch: 0, 1 entries\n", 0},
        {"untrusted certificate", server, &untrusted, "required", "starttls: failed\n", 3},
        {"wrong host name", ssl_test::wrong_name_server, &trusted, "required", "starttls: failed\n", 3},
        {"server without TLS, TLS required", clear_server, &trusted, "required", "starttls: refused by the server\n",
         3},
        {"server without TLS, TLS optional", clear_server, &trusted, "optional",
         "starttls: refused by the server\nbind: 0\nsearch: 0, 1 entries\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Runs runs = run_both("starttls", with(login(c.server()), {kBase, c.mode}), c.trust);
        expect_same(runs);
        EXPECT_EQ(c.shows, runs.quv.out);
        EXPECT_EQ(c.exit_code, runs.quv.exit_code);
    }
}

// libcurl loads OpenLDAP's libldap into a process that holds this library:
// curl's ldap:// fetches and this library's searches both work, in turn.
TEST(CompatPrograms, LibcurlAndThisLibraryInOneProcess)
{
    std::vector<std::string> argv = {QUV_COMPAT_DIR "/compat_curl_beside_libldap", "127.0.0.1",
                                     std::to_string(server().port()), kBase};
    CommandResult r = run_command(argv);
    if (r.exit_code == 77)
        GTEST_SKIP() << r.out;
    EXPECT_EQ(0, r.exit_code) << r.describe(argv);
    for (int round = 1; round <= 3; round++) {
        std::string n = std::to_string(round);
        EXPECT_TRUE(contains(r, "round " + n + ": curl 0, entry fetched\n")) << r.out;
        EXPECT_TRUE(contains(r, "round " + n + ": search 0, 1 entries\n")) << r.out;
    }
}

} // namespace
