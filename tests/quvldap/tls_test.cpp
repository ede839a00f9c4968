// quvldap over TLS: an ldaps:// server and StartTLS (-ZZ) on an ldap://
// one, with a key database made by tavkdb and the TLS toolkit stand-in,
// against the TLS slapd of the SSL tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "ssl_test_util.h"

namespace {

TEST(QuvldapTls, SearchesOverLdapsAndAfterStartTls) {
    quv::test::SlapdServer& server = ssl_test::main_server();
    const std::string keyDatabase = ssl_test::make_directory("quvldap") + "/tool.kdb";
    ssl_test::make_key_database(keyDatabase, false, true);
    quv::test::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    options.environment = {"LD_LIBRARY_PATH=" QUV_BINARY_DIR "/platform/lib"};
    const std::vector<std::string> query = {"-b", "o=example", "-s", "base", "(objectClass=*)", "dn"};
    struct Case {
        std::vector<std::string> connection;
        int exit;
        std::string out;
    } cases[] = {
        {{"-H", server.ldaps_url(), "-o", "keydb=" + keyDatabase}, 0, "dn: o=example\n\n"},
        {{"-H", server.url(), "-ZZ", "-o", "keydb=" + keyDatabase}, 0, "dn: o=example\n\n"},
        // A key database that does not exist: no session in the clear.
        {{"-H", server.url(), "-ZZ", "-o", "keydb=" + keyDatabase + ".missing"}, -1, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QUVLDAP_PROGRAM, "search"};
        argv.insert(argv.end(), c.connection.begin(), c.connection.end());
        argv.insert(argv.end(), query.begin(), query.end());
        const quv::test::CommandResult result = quv::test::run_command(argv, options);
        if (c.exit >= 0) {
            EXPECT_EQ(result.exit_code, c.exit) << result.describe(argv);
        } else {
            EXPECT_NE(result.exit_code, 0) << result.describe(argv);
            EXPECT_NE(result.err.find("StartTLS"), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.out, c.out);
    }
}

}  // namespace
