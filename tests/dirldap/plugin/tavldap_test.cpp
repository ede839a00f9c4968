// The tavldap host program against the private slapd: its output lines,
// the files it writes, its exit status and its refusal of passwords on the
// command line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "directory.h"
#include "pki.h"
#include "process.h"

namespace {

using tavtest::DirectoryEnvironment;

quv::test::CommandResult tavldap(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    auto& server = DirectoryEnvironment::server();
    std::vector<std::string> argv = {TAVTEST_TAVLDAP, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                                     "--driver", TAVTEST_OPENLDAP_DRIVER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    quv::test::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    options.environment = std::move(environment);
    options.environment.push_back("TAVLDAP_PLUGIN=" TAVTEST_PLUGIN);
    return quv::test::run_command(argv, options);
}

std::string line(const char* kind, const tavtest::Bytes& der, const std::string& name) {
    return std::string(kind) + " sha256=" + tavtest::sha256Hex(der) + " " + name + "\n";
}

TEST(Tavldap, PrintsOneLinePerObject) {
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"ca-certs", "cn=Root CA,o=example"}, line("certificate", pki.root.der, "CN=Root CA,O=example")},
        {{"user-certs", "o=example"}, line("certificate", pki.user.der, "CN=Alice Cert,O=example")},
        {{"crls", "cn=Sub CA,o=example"}, line("crl", pki.intermediateCRL, "CN=Sub CA,O=example")},
        {{"arls", "cn=Root CA,o=example"},
         line("crl", pki.rootARL, "CN=Root CA,O=example") + line("crl", pki.rootCRL, "CN=Root CA,O=example")},
        {{"uri", DirectoryEnvironment::server().url() + "/cn=Sub%20CA,o=example?certificateRevocationList;binary"},
         line("crl", pki.intermediateCRL, "CN=Sub CA,O=example")},
        {{"ca-certs", "uid=alice,ou=people,o=example"}, ""},
        {{"validate"}, "connection: ok\n"},
        {{"--error-mode", "1", "crls", "cn=Missing,o=example"}, ""},
    };
    for (const Case& c : cases) {
        const auto result = tavldap(c.arguments);
        EXPECT_EQ(result.exit_code, 0) << result.describe(c.arguments);
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
    }
}

TEST(Tavldap, WritesObjectsAsDERFiles) {
    const std::string directory = DirectoryEnvironment::server().directory() + "/tavldap-out";
    const auto result = tavldap({"--out", directory, "arls", "cn=Root CA,o=example"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    const std::pair<const char*, const tavtest::Bytes*> files[] = {{"/crl-1.der", &pki.rootARL},
                                                                   {"/crl-2.der", &pki.rootCRL}};
    for (const auto& [file, expected] : files) {
        std::ifstream in(directory + file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(tavtest::Bytes(bytes.begin(), bytes.end()), *expected) << file;
    }
}

TEST(Tavldap, FailuresExitWithTwoAndTheCode) {
    auto& server = DirectoryEnvironment::server();
    const std::string passwordFile = server.directory() + "/tavldap-password";
    {
        std::ofstream out(passwordFile);
        out << server.root_password() << "\n";
    }
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exit;
        std::string err;
    } cases[] = {
        {{"crls", "cn=Missing,o=example"}, {}, 2, "576004: Error searching LDAP server. ldap_search_st() rc=32."},
        {{"--bind-dn", server.root_dn(), "validate"}, {"TAVLDAP_PASSWORD=wrong"}, 2, "576009: Cannot bind"},
        {{"--bind-dn", server.root_dn(), "--password-file", passwordFile, "validate"}, {}, 0, ""},
        {{"--bind-dn", server.root_dn(), "validate"}, {"TAVLDAP_PASSWORD=" + server.root_password()}, 0, ""},
        {{"--driver", "/nonexistent/driver.so", "validate"}, {}, 2, "576001"},
        {{"ca-certs", "not a DN"}, {}, 2, "TAVException 510004"},
        {{"--password", "secret", "validate"}, {}, 1, "never taken from the command line"},
        {{"frobnicate"}, {}, 1, "unknown command"},
        {{"--port", "0", "validate"}, {}, 1, "--port"},
    };
    for (const Case& c : cases) {
        const auto result = tavldap(c.arguments, c.environment);
        EXPECT_EQ(result.exit_code, c.exit) << result.describe(c.arguments);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(server.root_password()), std::string::npos) << "the password is never shown";
    }
}

TEST(Tavldap, HelpExplainsEveryOption) {
    quv::test::CommandOptions options;
    const auto result = quv::test::run_command({TAVTEST_TAVLDAP, "--help"}, options);
    EXPECT_EQ(result.exit_code, 0);
    for (const char* word : {"--host", "--port", "--bind-dn", "--password-file", "--ldap-version", "--error-mode",
                             "--driver", "--out", "ca-certs", "user-certs", "crls", "arls", "uri", "validate",
                             "TAVLDAP_PASSWORD"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
