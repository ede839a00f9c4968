// Helpers of the SSL tests: the test PKI and key databases, the private
// slapd servers with TLS, trace capture, environment settings for the
// toolkit's fault injection, and child runs of this program for the cases
// that need a process whose SSL state is still untouched.
//
// The PKI is made once per test process at test time: a CA and the
// certificates it issues, made with the openssl command, and key databases
// made with tavkdb. A child run reads the parent's PKI directory instead of
// making its own.
#ifndef QUV_TESTS_SSL_TEST_UTIL_H
#define QUV_TESTS_SSL_TEST_UTIL_H

#include <ldap.h>

#include "slapd_fixture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ssl_test {

// The label of the client certificate in the key databases, and the subject
// of that certificate as slapd names it.
inline constexpr const char *kClientLabel = "ldapclient";
inline constexpr const char *kClientSubject = "cn=ssl client,o=quv test";

struct Pki {
    std::string directory;
    std::string password;      // of every key database
    std::string password_file; // its first line is the password
    std::string ca_certificate;
    std::string other_ca_certificate; // a CA the servers do not use
    std::string server_certificate;   // names localhost, 127.0.0.1 and ::1
    std::string server_key;
    std::string wrong_name_certificate; // names wrong-host.invalid only
    std::string wrong_name_key;
    std::string client_certificate; // subject kClientSubject
    std::string client_key;
    // Key databases: the CA and the client certificate under kClientLabel;
    // the other CA only.
    std::string key_database;
    std::string other_ca_key_database;
};

// The PKI of this process (made on first use; in a child, the parent's).
const Pki &pki();

// Makes a key database at path trusting the test CA, with the client
// certificate under kClientLabel when with_client is set, and its stash file
// when stash is set. Fails the test (fatally) when tavkdb fails.
void make_key_database(const std::string &path, bool with_client, bool stash);

// A new empty directory below the PKI directory.
std::string make_directory(const std::string &name);

// The servers, started on first use: the main one (client certificates not
// asked for), one demanding a client certificate that maps the test
// certificate's subject to kMappedDn, and one whose certificate names
// another host.
inline constexpr const char *kMappedDn = "cn=tls-user,o=example";
inline constexpr const char *kSecretDn = "cn=secret,o=example";
quv::test::SlapdServer &main_server();
quv::test::SlapdServer &demand_server();
quv::test::SlapdServer &wrong_name_server();

// SSL initialised with the main key database (ldap_ssl_client_init once);
// restore_environment makes a fresh environment of the main key database
// current again after a test changed it.
void ensure_ssl();
void restore_environment();

struct SessionCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

// Number of entries a subtree search from base finds (-1 when it fails,
// the result code in *rc when given).
int count_entries(LDAP *ld, const char *base, const char *filter = "(objectClass=*)", int *rc = nullptr);

// The text of a string option (null becomes "(null)"), and its result code.
std::string text_option(LDAP *ld, int option, int *rc = nullptr);

// Collects the trace of a scope at every level into a file.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    std::string text() const;
    bool contains(const std::string &piece) const { return text().find(piece) != std::string::npos; }

private:
    std::string path_;
};

// Sets (or, with no value, removes) an environment variable for a scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// True in a child run of this program. Child cases skip themselves in the
// parent, which runs them through run_child.
bool in_child();

struct ChildResult {
    int exit_code = -1;
    std::string output;
};

// Runs the test case "SslChild.<name>" in a new process of this program,
// with the given "NAME=VALUE" settings added to the environment.
ChildResult run_child(const std::string &name, const std::vector<std::string> &environment = {});

} // namespace ssl_test

#endif
