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
#include "fake_server.h"
#include "net.h"
#include "process.h"

namespace {

using tavtest::DirectoryEnvironment;

// Runs tavldap with the shared server's address and the OpenLDAP driver, then the caller's
// arguments. Because the fixed options come first, a case can pass a second --port or --driver,
// and the cases with port 0 or a nonexistent driver count on the later one taking effect.
quv::test::CommandResult tavldap(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    auto& server = DirectoryEnvironment::server();
    std::vector<std::string> argv = {TAVTEST_TAVLDAP, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                                     "--driver", TAVTEST_OPENLDAP_DRIVER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    quv::test::CommandOptions options;
    options.timeout = std::chrono::seconds(60);
    options.environment = std::move(environment);
    // Goes after the caller's entries, so a case passes only what it varies, such as
    // TAVLDAP_PASSWORD. The two literals are joined at compile time, which requires TAVTEST_PLUGIN
    // to expand to a string literal.
    options.environment.push_back("TAVLDAP_PLUGIN=" TAVTEST_PLUGIN);
    return quv::test::run_command(argv, options);
}

// Builds one expected output line, for example "crl sha256=<hex digest> CN=Root CA,O=example" with
// its newline. The hash is taken over the DER bytes, and the closing newline lets lines for
// several objects simply be added together.
std::string line(const char* kind, const tavtest::Bytes& der, const std::string& name) {
    return std::string(kind) + " sha256=" + tavtest::sha256Hex(der) + " " + name + "\n";
}

// Compares the whole standard output, so an extra line or a changed order fails as well as a
// missing one. The arls case fixes the order as authority list first, then certificate list. An
// entry without CA certificates gives exit status 0 and no output, and so does a missing entry
// under --error-mode 1; without that option the same search ends with status 3 in
// ExitStatusTellsFailuresApart.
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
    // The test does not create this directory before the run.
    const std::string directory = DirectoryEnvironment::server().directory() + "/tavldap-out";
    const auto result = tavldap({"--out", directory, "arls", "cn=Root CA,o=example"});
    // Stops here on failure, since the comparisons below need the files of a successful run.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    // Numbering starts at 1 and follows the order of the printed lines, and the authority list
    // shares the "crl" prefix with the ordinary one. The hierarchy's buffers are only pointed to,
    // not copied.
    const std::pair<const char*, const tavtest::Bytes*> files[] = {{"/crl-1.der", &pki.rootARL},
                                                                   {"/crl-2.der", &pki.rootCRL}};
    for (const auto& [file, expected] : files) {
        // A file that is missing or cannot be opened reads as an empty string, so the comparison
        // below fails and names it.
        std::ifstream in(directory + file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(tavtest::Bytes(bytes.begin(), bytes.end()), *expected) << file;
    }
}

// Runs one command per row and matches exit status and error text. The row reading /dev/zero gives
// a password file that never ends, so it can finish in time only if the program stops reading by
// itself. The rows with a password file show that its trailing newline must not count as part of
// the password.
TEST(Tavldap, ExitStatusTellsFailuresApart) {
    auto& server = DirectoryEnvironment::server();
    const std::string passwordFile = server.directory() + "/tavldap-password";
    const std::string emptyFile = server.directory() + "/tavldap-empty-password";
    {
        // The enclosing block closes both streams before any run, so the password is flushed to
        // disk by the time tavldap reads it.
        std::ofstream out(passwordFile);
        out << server.root_password() << "\n";
        // Opening the stream is enough to create a file of length zero; nothing is written to it.
        std::ofstream empty(emptyFile);
    }
    // 0 success, 1 another failure of the operation, 2 a wrong command line,
    // 3 no such entry, 4 bad credentials, 5 server unreachable, 6 timed out.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exit;
        // A fragment to look for in the error output, not the whole text.
        std::string err;
    } cases[] = {
        {{"crls", "cn=Missing,o=example"}, {}, 3, "576004: Error searching LDAP server. ldap_search_st() rc=32."},
        {{"--bind-dn", server.root_dn(), "validate"}, {"TAVLDAP_PASSWORD=wrong"}, 4, "576009: Cannot bind"},
        {{"--bind-dn", "cn=nobody,o=example", "validate"}, {"TAVLDAP_PASSWORD=wrong"}, 4, "576009: Cannot bind"},
        {{"--bind-dn", server.root_dn(), "--password-file", passwordFile, "validate"}, {}, 0, ""},
        {{"--bind-dn", server.root_dn(), "validate"}, {"TAVLDAP_PASSWORD=" + server.root_password()}, 0, ""},
        {{"--driver", "/nonexistent/driver.so", "validate"}, {}, 1, "576001"},
        {{"ca-certs", "not a DN"}, {}, 1, "TAVException 510004"},
        {{"--password", "secret", "validate"}, {}, 2, "never taken from the command line"},
        {{"frobnicate"}, {}, 2, "unknown command"},
        {{"--port", "0", "validate"}, {}, 2, "--port"},
        {{"--timeout", "0", "validate"}, {}, 2, "--timeout"},
        // A bind DN with an empty password would be an unauthenticated bind.
        {{"--bind-dn", server.root_dn(), "--password-file", emptyFile, "validate"}, {}, 2, "empty"},
        {{"--bind-dn", server.root_dn(), "--password-file", server.directory(), "validate"}, {}, 2, "directory"},
        {{"--bind-dn", server.root_dn(), "--password-file", "/dev/zero", "validate"}, {}, 2, "1024"},
        {{"--bind-dn", server.root_dn(), "validate"}, {"TAVLDAP_PASSWORD="}, 2, "empty"},
    };
    for (const Case& c : cases) {
        const auto result = tavldap(c.arguments, c.environment);
        EXPECT_EQ(result.exit_code, c.exit) << result.describe(c.arguments);
        // An empty fragment is found at position 0, so the two rows that succeed accept whatever
        // the program writes to its error output.
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // Checked on each row, including those that hand over the real password by file or
        // environment.
        EXPECT_EQ(result.err.find(server.root_password()), std::string::npos) << "the password is never shown";
    }
}

TEST(Tavldap, UnreachableAndSilentServersHaveTheirOwnStatus) {
    using Step = quv::test::FakeLdapServer::Step;
    // The server's step lasts 30 seconds, while the client is given --timeout 1 and the run itself
    // 20 seconds. Status 6 therefore has to come from the program's own limit, well before either
    // of the others expires.
    quv::test::FakeLdapServer silent({Step::read_for(std::chrono::seconds(30))});
    // A named object lives until the end of the test, so it is still there while the program tries
    // the port.
    const quv::test::RefusingPort refusing;
    const std::uint16_t closedPort = refusing.port();
    struct Case {
        std::uint16_t port;
        std::vector<std::string> arguments;
        int exit;
        std::string err;
    } cases[] = {
        {closedPort, {"validate"}, 5, "576002"},
        {silent.port(), {"--timeout", "1", "crls", "cn=Root CA,o=example"}, 6, "timed out"},
    };
    for (const Case& c : cases) {
        // The port comes from the row here, whereas the tavldap helper starts from the port of the
        // shared server.
        std::vector<std::string> argv = {TAVTEST_TAVLDAP, "--host", "127.0.0.1", "--port", std::to_string(c.port),
                                         "--driver", TAVTEST_OPENLDAP_DRIVER};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        quv::test::CommandOptions options;
        options.timeout = std::chrono::seconds(20);
        options.environment = {"TAVLDAP_PLUGIN=" TAVTEST_PLUGIN};
        const auto result = quv::test::run_command(argv, options);
        EXPECT_EQ(result.exit_code, c.exit) << result.describe(argv);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

// A search cut by the server's size limit: tavldap prints the objects that
// arrived and says the result is partial with status 7, on either driver.
TEST(Tavldap, SizeLimitPrintsThePartialResult) {
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    quv::test::SlapdOptions options;
    options.suffix = tavtest::kSuffix;
    // With three matching entries and a limit of two, the search is cut after the second, which
    // gives the two expected lines below.
    options.database_config = {"sizelimit 2"};
    std::string ldif;
    // All three entries carry the same certificate, so the expected output does not depend on
    // which two of them the server returns.
    for (int i = 1; i <= 3; ++i) {
        // In LDIF the double colon marks a base64 value, and the empty line ends the record so
        // that the next "dn:" starts a new one.
        ldif += "dn: cn=User " + std::to_string(i) + ",ou=people,o=example\nobjectClass: inetOrgPerson\ncn: User " +
                std::to_string(i) + "\nsn: User\nuserCertificate;binary:: " + tavtest::base64(pki.user.der) + "\n\n";
    }
    options.seed_ldif.push_back(ldif);
    // A server of its own keeps the size limit away from the tests that use the shared one.
    quv::test::SlapdServer limited(options);
    limited.start();
    const std::string expected = line("certificate", pki.user.der, "CN=Alice Cert,O=example");
    // The first element is spelled out as a vector because the list's element type is deduced from
    // it; a bare pair of braces would give nothing to deduce from. Being empty, it leaves --driver
    // off the command line.
    for (const std::vector<std::string>& driver : {std::vector<std::string>{}, {"--driver", TAVTEST_OPENLDAP_DRIVER}}) {
        std::vector<std::string> argv = {TAVTEST_TAVLDAP, "--host", "127.0.0.1", "--port",
                                         std::to_string(limited.port())};
        argv.insert(argv.end(), driver.begin(), driver.end());
        argv.insert(argv.end(), {"user-certs", "o=example"});
        quv::test::CommandOptions run;
        run.timeout = std::chrono::seconds(60);
        run.environment = {"TAVLDAP_PLUGIN=" TAVTEST_PLUGIN};
        const auto result = quv::test::run_command(argv, run);
        EXPECT_EQ(result.exit_code, 7) << result.describe(argv);
        EXPECT_EQ(result.out, expected + expected) << result.describe(argv);
        EXPECT_NE(result.err.find("size limit"), std::string::npos) << result.err;
    }
}

TEST(Tavldap, PromptsForThePasswordOnATerminal) {
    auto& server = DirectoryEnvironment::server();
    const std::vector<std::string> argv = {TAVTEST_TAVLDAP, "--host",    "127.0.0.1", "--port", std::to_string(server.port()),
                                           "--driver",      TAVTEST_OPENLDAP_DRIVER, "--bind-dn", server.root_dn(),
                                           "validate"};
    quv::test::CommandOptions options;
    options.timeout = std::chrono::seconds(30);
    options.environment = {"TAVLDAP_PLUGIN=" TAVTEST_PLUGIN, "TAVLDAP_PASSWORD="};
    // The pair holds the prompt to expect and the reply to type; the newline in the reply stands
    // for the Enter key.
    const auto result = quv::test::run_in_terminal(argv, {{"Password", server.root_password() + "\n"}}, options);
    EXPECT_EQ(result.exit_code, 0) << result.describe(argv);
    // Searched for rather than compared whole, because the terminal's output can hold the prompt
    // as well.
    EXPECT_NE(result.out.find("connection: ok"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(server.root_password()), std::string::npos) << "the password is not echoed";
}

TEST(Tavldap, WritesObjectsAsPEM) {
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    // Produces the expected PEM text in the test itself: the DER bytes in base64, cut into lines,
    // between the BEGIN and END markers for the label.
    auto pem = [](const char* label, const tavtest::Bytes& der) {
        const std::string bytes(der.begin(), der.end());
        std::string text = std::string("-----BEGIN ") + label + "-----\n";
        static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string base64;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            // Packs up to three bytes into 24 bits and reads them back as four 6-bit indices. The
            // bytes 30 82 01 give the indices 12, 8, 8 and 1, hence "MIIB". The cast to unsigned
            // char keeps bytes from 0x80 up from being sign-extended into the higher bits.
            unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
            base64 += digits[group >> 18];
            base64 += digits[(group >> 12) & 63];
            // Padding stands in for absent bytes: one leftover byte ends in "==", two end in a
            // single "=".
            base64 += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
            base64 += i + 2 < bytes.size() ? digits[group & 63] : '=';
        }
        // The last line may be shorter, as substr stops at the end of the string. A length that is
        // an exact multiple of 64 adds no empty line.
        for (std::size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
        return text + "-----END " + label + "-----\n";
    };
    const auto crls = tavldap({"--pem", "arls", "cn=Root CA,o=example"});
    EXPECT_EQ(crls.exit_code, 0) << crls.err;
    // With --pem the output is the blocks alone, one after another, without the sha256 lines.
    EXPECT_EQ(crls.out, pem("X509 CRL", pki.rootARL) + pem("X509 CRL", pki.rootCRL));
    const auto certificates = tavldap({"--pem", "ca-certs", "cn=Root CA,o=example"});
    EXPECT_EQ(certificates.out, pem("CERTIFICATE", pki.root.der));

    const std::string directory = DirectoryEnvironment::server().directory() + "/tavldap-pem";
    const auto files = tavldap({"--pem", "--out", directory, "ca-certs", "cn=Root CA,o=example"});
    ASSERT_EQ(files.exit_code, 0) << files.err;
    // The --pem option changes the file's extension as well as its content; the prefix and the
    // numbering from 1 stay as for DER.
    std::ifstream in(directory + "/certificate-1.pem");
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, pem("CERTIFICATE", pki.root.der));
}

TEST(Tavldap, HelpExplainsEveryOption) {
    // Neither run is given a host, a driver or TAVLDAP_PLUGIN here, so both options have to work
    // without them.
    quv::test::CommandOptions options;
    const auto result = quv::test::run_command({TAVTEST_TAVLDAP, "--help"}, options);
    EXPECT_EQ(result.exit_code, 0);
    for (const char* word : {"--host", "--port", "--bind-dn", "--password-file", "--ldap-version", "--error-mode",
                             "--driver", "--out", "--pem", "--timeout", "--version", "ca-certs", "user-certs", "crls",
                             "arls", "uri", "validate", "TAVLDAP_PASSWORD", "Exit status"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
    const auto version = quv::test::run_command({TAVTEST_TAVLDAP, "--version"}, options);
    EXPECT_EQ(version.exit_code, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the program name further along would give npos.
    EXPECT_EQ(version.out.rfind("tavldap ", 0), 0u) << version.out;
}

}  // namespace
