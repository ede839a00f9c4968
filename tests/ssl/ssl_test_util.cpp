/*
 * Builds what the SSL tests share: a throwaway PKI, slapd servers that use it, and helpers for
 * sessions, traces and child processes. The first call of pki() makes the directory or, in a child
 * process, adopts the parent's; servers, key databases and test directories all take their paths
 * from it. Each server starts when first asked for and stays in one static set until the global
 * test environment's TearDown stops it. The static holder removes the directory after that, at
 * process exit, and only in the process that made it.
 */
#include "ssl_test_util.h"

#include "janitor.h"
#include "process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace ssl_test {

namespace {

// run_child sets both variables for the new process; in_child and pki_holder read them back there.
constexpr const char *kChildVariable = "QUV_SSL_TEST_CHILD";
constexpr const char *kPkiVariable = "QUV_SSL_TEST_PKI";

// A relative TMPDIR is ignored, so the paths built on the result hold in any working directory:
// "work" gives /tmp, "/var/tmp" is taken as it is.
std::string temp_root()
{
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // This catches a failed open too, since writing to a stream that did not open leaves it
    // failed.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void run(const std::vector<std::string> &argv)
{
    quv::test::CommandResult result = quv::test::run_command(argv);
    if (!result.ok())
        throw std::runtime_error(result.describe(argv));
}

// Issues a certificate for a new P-256 key with the openssl command: the
// key and certificate files of base (base.key, base.pem) in directory.
void issue(const std::string &directory, const std::string &base, const std::string &subject,
           const std::string &extensions, const std::string &serial)
{
    std::string ext = directory + "/" + base + ".ext";
    write_file(ext, extensions);
    std::string request_config = directory + "/request.cnf";
    // The subject comes from -subj, so the configuration only has to name an empty dn section;
    // giving one keeps the system's own openssl configuration out of the request.
    write_file(request_config, "[req]\ndistinguished_name = dn\n[dn]\n");
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-config",
         request_config, "-subj", subject, "-keyout", directory + "/" + base + ".key", "-out",
         directory + "/" + base + ".csr"});
    // The extensions are added at signing, from the file written above, not carried in the
    // request. The CA's files must already be in the directory, so make_ca for "ca" has to run
    // first.
    run({"openssl", "x509", "-req", "-in", directory + "/" + base + ".csr", "-CA", directory + "/ca.pem", "-CAkey",
         directory + "/ca.key", "-set_serial", serial, "-days", "2", "-extfile", ext, "-out",
         directory + "/" + base + ".pem"});
}

void make_ca(const std::string &directory, const std::string &base, const std::string &name)
{
    std::string config = directory + "/" + base + ".cnf";
    // Here no -subj is given: with prompt = no, openssl takes the subject straight from the dn
    // section and asks nothing.
    write_file(config, "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n"
                       "[dn]\nO = quv test\nCN = " +
                           name +
                           "\n[v3_ca]\nbasicConstraints = critical, CA:TRUE\n"
                           "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n");
    run({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-config", config, "-days", "2", "-keyout", directory + "/" + base + ".key", "-out",
         directory + "/" + base + ".pem"});
}

std::string leaf_extensions(const std::string &usage, const std::string &names)
{
    std::string text = "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                       "extendedKeyUsage = " +
                       usage + "\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    // The client certificate passes no names and gets no subjectAltName line at all.
    if (!names.empty())
        text += "subjectAltName = " + names + "\n";
    return text;
}

// Takes the PKI as a parameter instead of calling pki(), because make_pki uses it while
// pki_holder's call_once is still running, and a call of pki() from there would wait on itself.
std::vector<std::string> key_database_command(const Pki &p, const std::string &path, bool with_client, bool stash)
{
    std::vector<std::string> argv = {TAVKDB_PROGRAM, "create", "--db", path, "--password-file", p.password_file};
    if (stash)
        argv.push_back("--stash");
    argv.insert(argv.end(), {"--ca", p.ca_certificate});
    if (with_client)
        argv.insert(argv.end(), {"--cert", p.client_certificate, "--key", p.client_key, "--label", kClientLabel});
    return argv;
}

// Owns the directory only when this process made it. A child leaves owned false, so its exit does
// not delete files the parent still uses.
struct PkiHolder {
    Pki pki;
    bool owned = false;
    ~PkiHolder()
    {
        if (owned && !pki.directory.empty()) {
            quv::test::detail::remove_tree(pki.directory.c_str());
            quv::test::detail::janitor_forget(pki.directory);
        }
    }
};

// Only names the files and creates none, which lets a child rebuild the same paths from the
// directory alone. The names must match what make_ca and issue write: base "wrong" becomes
// wrong.pem and wrong.key.
Pki paths_in(const std::string &directory)
{
    Pki p;
    p.directory = directory;
    p.password = "kdb-Secret-7f3a";
    p.password_file = directory + "/password";
    p.ca_certificate = directory + "/ca.pem";
    p.other_ca_certificate = directory + "/other-ca.pem";
    p.server_certificate = directory + "/server.pem";
    p.server_key = directory + "/server.key";
    p.wrong_name_certificate = directory + "/wrong.pem";
    p.wrong_name_key = directory + "/wrong.key";
    p.client_certificate = directory + "/client.pem";
    p.client_key = directory + "/client.key";
    p.key_database = directory + "/client.kdb";
    p.other_ca_key_database = directory + "/other-ca.kdb";
    return p;
}

void make_pki(PkiHolder &holder)
{
    std::string directory = temp_root() + "/quv-ssl-XXXXXX";
    // mkdtemp replaces the X characters in place, so from here on the string holds the real name.
    if (mkdtemp(directory.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // Watched and owned before anything is written, so a later step that throws still leaves a
    // directory that gets removed.
    quv::test::detail::janitor_watch(directory, 0);
    holder.owned = true;
    holder.pki = paths_in(directory);
    Pki &p = holder.pki;
    write_file(p.password_file, p.password + "\n");
    chmod(p.password_file.c_str(), 0600);
    make_ca(directory, "ca", "quv test CA");
    make_ca(directory, "other-ca", "quv other CA");
    issue(directory, "server", "/CN=localhost", leaf_extensions("serverAuth", "DNS:localhost, IP:127.0.0.1, IP:::1"), "11");
    // Signed by the same CA as the server's, so that the host name is the only thing wrong with
    // it.
    issue(directory, "wrong", "/CN=wrong-host.invalid", leaf_extensions("serverAuth", "DNS:wrong-host.invalid"), "12");
    issue(directory, "client", "/O=quv test/CN=ssl client", leaf_extensions("clientAuth", ""), "13");
    run(key_database_command(p, p.key_database, true, false));
    // Holds the other CA alone, so a client using this database cannot verify the chain of any
    // server here.
    run({TAVKDB_PROGRAM, "create", "--db", p.other_ca_key_database, "--password-file", p.password_file, "--ca",
         p.other_ca_certificate});
}

PkiHolder &pki_holder()
{
    static PkiHolder holder;
    static std::once_flag once;
    std::call_once(once, [] {
        // The directory is adopted only when both variables are set; otherwise this process makes
        // a PKI of its own.
        if (const char *dir = std::getenv(kPkiVariable); dir != nullptr && in_child())
            holder.pki = paths_in(dir);
        else
            make_pki(holder);
    });
    return holder;
}

quv::test::SlapdOptions tls_options(const std::string &certificate, const std::string &key,
                                    const std::string &verify)
{
    quv::test::SlapdOptions options;
    quv::test::SlapdTls tls;
    tls.certificate_file = certificate;
    tls.key_file = key;
    tls.ca_file = pki().ca_certificate;
    tls.verify_client = verify;
    options.tls = tls;
    return options;
}

struct Servers {
    std::unique_ptr<quv::test::SlapdServer> main, demand, wrong;
};

Servers &servers()
{
    static Servers all;
    return all;
}

// The options count only for the call that fills the slot; later calls get the running server and
// their options are dropped.
quv::test::SlapdServer &start(std::unique_ptr<quv::test::SlapdServer> &slot, quv::test::SlapdOptions options)
{
    if (!slot) {
        slot = std::make_unique<quv::test::SlapdServer>(std::move(options));
        slot->start();
    }
    return *slot;
}

// Stops the servers and removes the PKI of the process when the tests end.
class Cleanup : public ::testing::Environment {
public:
    // Only the servers go here; the directory they read stays until exit. The emptied slots let a
    // repeated run start new servers.
    void TearDown() override
    {
        servers().main.reset();
        servers().demand.reset();
        servers().wrong.reset();
    }
};

// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here may delete it.
[[maybe_unused]] auto *const cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// True when this machine can listen on the IPv6 loopback address.
bool ipv6_loopback_available()
{
    int sd = socket(AF_INET6, SOCK_STREAM, 0);
    if (sd < 0)
        return false;
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // The port is left zero, so the kernel picks a free one and a port in use cannot be mistaken
    // for missing IPv6.
    bool ok = bind(sd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) == 0;
    close(sd);
    return ok;
}

} // namespace

const Pki &pki()
{
    return pki_holder().pki;
}

// A fatal failure returns from this function only; a caller that must stop as well has to wrap the
// call in ASSERT_NO_FATAL_FAILURE.
void make_key_database(const std::string &path, bool with_client, bool stash)
{
    std::vector<std::string> argv = key_database_command(pki(), path, with_client, stash);
    quv::test::CommandResult result = quv::test::run_command(argv);
    ASSERT_TRUE(result.ok()) << result.describe(argv);
}

// A second call with the same name wipes the first one's files, so names must differ between users
// that need their files at the same time.
std::string make_directory(const std::string &name)
{
    std::string path = pki().directory + "/" + name;
    // Empty again when an earlier round of a repeated run left it behind.
    std::filesystem::remove_all(path);
    mkdir(path.c_str(), 0700);
    return path;
}

quv::test::SlapdServer &main_server()
{
    // Also on ::1, so that "localhost" reaches it whichever address it
    // resolves to first.
    quv::test::SlapdOptions options = tls_options(pki().server_certificate, pki().server_key, "never");
    options.listen_ipv6 = ipv6_loopback_available();
    return start(servers().main, options);
}

quv::test::SlapdServer &demand_server()
{
    quv::test::SlapdOptions options = tls_options(pki().server_certificate, pki().server_key, "demand");
    // Maps the client certificate's subject to a directory identity, which is what a SASL EXTERNAL
    // bind ends up as. The anchors keep longer subjects that merely contain this one from
    // matching.
    options.global_config.push_back(std::string("authz-regexp \"^") + kClientSubject + "$\" \"" + kMappedDn + "\"");
    options.seed_ldif.push_back(std::string("dn: ") + kSecretDn +
                                "\nobjectClass: organizationalRole\ncn: secret\n"
                                "description: readable by the certificate's identity only\n");
    // slapd stops at the first access clause that matches the entry, so the secret entry's rule
    // must come before the general one, or everybody could read it. The lines that begin with a
    // tab continue the clause above them.
    options.access_rules = {
        std::string("access to dn.base=\"") + kSecretDn + "\"",
        std::string("\tby dn.exact=\"") + kMappedDn + "\" read",
        "\tby * none",
        "access to *",
        "\tby * read",
    };
    return start(servers().demand, options);
}

quv::test::SlapdServer &wrong_name_server()
{
    return start(servers().wrong, tls_options(pki().wrong_name_certificate, pki().wrong_name_key, "never"));
}

// Initialises once per process and keeps the outcome, so after a failure each later test reports
// the same code and reason. The assertion stands outside the lambda, where it would return from
// the lambda alone and be checked only once.
void ensure_ssl()
{
    static std::once_flag once;
    static int first = -1;
    static int first_reason = 0;
    std::call_once(once, [] {
        first = ldap_ssl_client_init(pki().key_database.c_str(), pki().password.c_str(), 0, &first_reason);
    });
    ASSERT_TRUE(first == LDAP_SUCCESS || first == LDAP_SSL_ALREADY_INITIALIZED)
        << "ldap_ssl_client_init: " << first << " reason " << first_reason;
}

// A test that installs another key database must call this before it ends, or later tests would
// verify the main server against the wrong CA.
void restore_environment()
{
    int reason = 0;
    int rc = ldap_ssl_environment_init(pki().key_database.c_str(), pki().password.c_str(), 0, &reason);
    ASSERT_EQ(LDAP_SUCCESS, rc) << "reason " << reason;
}

// Returns -1 when the search fails, which keeps a failure apart from a search that matches nothing
// and gives 0. The count includes the base entry if the filter matches it.
int count_entries(LDAP *ld, const char *base, const char *filter, int *rc)
{
    LDAPMessage *res = nullptr;
    int code = ldap_search_s(ld, base, LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &res);
    if (rc != nullptr)
        *rc = code;
    int count = code == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
    ldap_msgfree(res);
    return count;
}

// Only for options whose value is a string, since the library writes a char pointer here. A null
// value comes back as the text "(null)"; rc tells whether the call itself succeeded.
std::string text_option(LDAP *ld, int option, int *rc)
{
    char *text = nullptr;
    int code = ldap_get_option(ld, option, &text);
    if (rc != nullptr)
        *rc = code;
    std::string value = text != nullptr ? text : "(null)";
    ldap_memfree(text);
    return value;
}

// Captures do not nest: the destructor sets level 0 and stderr, not whatever was in force before.
TraceCapture::TraceCapture()
{
    ldap_debug_time_init();
    path_ = temp_root() + "/quv-ssl-trace-XXXXXX";
    // mkstemp only reserves the name; the descriptor is closed because the library is given the
    // path.
    int fd = mkstemp(path_.data());
    if (fd >= 0)
        close(fd);
    // The file is set before the level is raised, so no trace goes elsewhere first; the destructor
    // lowers the level before it switches the file back.
    ldap_set_debug_file(path_.c_str());
    ldap_set_debug_level(0xFFFF);
}

TraceCapture::~TraceCapture()
{
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");
    unlink(path_.c_str());
}

std::string TraceCapture::text() const
{
    return read_file(path_);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    // Copied before the change below, because setenv may invalidate the pointer getenv returned.
    // If the variable was unset, saved_ stays empty and the destructor unsets it again.
    if (const char *old = std::getenv(name_.c_str()))
        saved_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

bool in_child()
{
    return std::getenv(kChildVariable) != nullptr;
}

ChildResult run_child(const std::string &name, const std::vector<std::string> &environment)
{
    std::vector<std::string> settings = {std::string(kChildVariable) + "=1",
                                         std::string(kPkiVariable) + "=" + pki().directory};
    settings.insert(settings.end(), environment.begin(), environment.end());
    quv::test::CommandOptions options;
    options.environment = settings;
    options.timeout = std::chrono::milliseconds(60000);
    char self[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        return {};
    // Runs this same test program again, limited to the one SslChild test; without colour codes
    // the output can be searched as plain text.
    std::vector<std::string> argv = {self, "--gtest_filter=SslChild." + name, "--gtest_color=no"};
    quv::test::CommandResult result = quv::test::run_command(argv, options);
    ChildResult child;
    // A child that runs past the 60 seconds is reported as -1.
    child.exit_code = result.timed_out ? -1 : result.exit_code;
    // All of standard output comes before all of standard error, so the order between the two is
    // lost.
    child.output = result.out + result.err;
    return child;
}

} // namespace ssl_test
