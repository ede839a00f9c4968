// Tests of the TLS toolkit "libtav7ssl_64.so" and its key database tool.
//
// The toolkit is loaded with dlopen and its entry points resolved by name,
// as the client library does. The certificates are made at test time, the
// key database is made with tavkdb, and the peer is an OpenSSL server
// thread on 127.0.0.1.

#include "tav_ssl.h"
#include "test_pki.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn by runTavkdb, so tavkdb starts with the environment of the test program,
// including any variable a test has changed with setenv or unsetenv before the call.
extern char **environ;
extern "C" int tav_header_c99_value(void);

namespace {

using namespace tavssl_test;

// ---- The toolkit, resolved by name ----

const char *const kEntryPoints[] = {
    "tav_environment_open",        "tav_environment_close",
    "tav_environment_init",        "tav_secure_soc_open",
    "tav_secure_soc_init",         "tav_secure_soc_close",
    "tav_secure_soc_read",         "tav_secure_soc_write",
    "tav_attribute_set_buffer",    "tav_attribute_get_buffer",
    "tav_attribute_set_callback",  "tav_attribute_get_cert_info",
    "tav_attribute_set_numeric_value", "tav_attribute_get_numeric_value",
    "tav_attribute_set_enum",      "tav_attribute_get_enum",
    "tav_get_cert_by_label",
};

// Holds the dlopen handle and one typed pointer for each of the seventeen names in kEntryPoints. A
// pointer stays null if its name was not found. A further entry point needs a field here, a
// resolve line in toolkit() and a name in kEntryPoints, which the export test compares with what
// the library really exports.
struct Toolkit {
  void *library = nullptr;
  tav_environment_open_fn environment_open = nullptr;
  tav_environment_init_fn environment_init = nullptr;
  tav_environment_close_fn environment_close = nullptr;
  tav_secure_soc_open_fn soc_open = nullptr;
  tav_secure_soc_init_fn soc_init = nullptr;
  tav_secure_soc_close_fn soc_close = nullptr;
  tav_secure_soc_read_fn soc_read = nullptr;
  tav_secure_soc_write_fn soc_write = nullptr;
  tav_attribute_set_buffer_fn set_buffer = nullptr;
  tav_attribute_get_buffer_fn get_buffer = nullptr;
  tav_attribute_set_numeric_value_fn set_numeric = nullptr;
  tav_attribute_get_numeric_value_fn get_numeric = nullptr;
  tav_attribute_set_enum_fn set_enum = nullptr;
  tav_attribute_get_enum_fn get_enum = nullptr;
  tav_attribute_set_callback_fn set_callback = nullptr;
  tav_attribute_get_cert_info_fn get_cert_info = nullptr;
  tav_get_cert_by_label_fn get_cert_by_label = nullptr;
};

// Deduces the function type from the field it fills, so the cast of dlsym's untyped result follows
// that field's typedef. A name the library lacks stores null without any message; the export test
// looks the names up again and reports those that are missing.
template <class Function>
void resolve(void *library, const char *name, Function &target) {
  target = reinterpret_cast<Function>(dlsym(library, name));
}

// Loads the library on the first call; the function-local static makes the initialiser run once
// even if several threads arrive together. The Toolkit is not deleted and the library not
// unloaded, so the pointers stay valid for handle destructors that run late. If dlopen fails, the
// caller gets a Toolkit with null pointers, and SetUp turns the null library into a failed
// assertion.
const Toolkit &toolkit() {
  static const Toolkit *loaded = [] {
    auto *t = new Toolkit;
    // RTLD_NOW makes a library with an unresolved function fail here rather than at the first call
    // in the middle of a test. RTLD_LOCAL keeps its symbols out of the global lookup, so the tests
    // reach them through this handle.
    t->library = dlopen(TAVSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (t->library == nullptr) return t;
    resolve(t->library, "tav_environment_open", t->environment_open);
    resolve(t->library, "tav_environment_init", t->environment_init);
    resolve(t->library, "tav_environment_close", t->environment_close);
    resolve(t->library, "tav_secure_soc_open", t->soc_open);
    resolve(t->library, "tav_secure_soc_init", t->soc_init);
    resolve(t->library, "tav_secure_soc_close", t->soc_close);
    resolve(t->library, "tav_secure_soc_read", t->soc_read);
    resolve(t->library, "tav_secure_soc_write", t->soc_write);
    resolve(t->library, "tav_attribute_set_buffer", t->set_buffer);
    resolve(t->library, "tav_attribute_get_buffer", t->get_buffer);
    resolve(t->library, "tav_attribute_set_numeric_value", t->set_numeric);
    resolve(t->library, "tav_attribute_get_numeric_value", t->get_numeric);
    resolve(t->library, "tav_attribute_set_enum", t->set_enum);
    resolve(t->library, "tav_attribute_get_enum", t->get_enum);
    resolve(t->library, "tav_attribute_set_callback", t->set_callback);
    resolve(t->library, "tav_attribute_get_cert_info", t->get_cert_info);
    resolve(t->library, "tav_get_cert_by_label", t->get_cert_by_label);
    return t;
  }();
  return *loaded;
}

// ---- Handles that close themselves ----

struct EnvironmentHandle {
  // Filled by tav_environment_open through its address; null means that there is nothing to close.
  // Copying is disabled because two objects with one handle would close it twice. Declare it
  // before the connections opened on it: locals are destroyed in reverse order, so the connections
  // go first and the environment last.
  tav_handle handle = nullptr;
  EnvironmentHandle() = default;
  EnvironmentHandle(const EnvironmentHandle &) = delete;
  ~EnvironmentHandle() {
    if (handle != nullptr) toolkit().environment_close(&handle);
  }
};

// Owns both the toolkit's connection handle and the socket beneath it. Declared after a TlsServer
// in the same scope, it is destroyed before the server, so the peer sees the end of the connection
// before the server object is torn down.
struct ConnectionHandle {
  tav_handle handle = nullptr;
  int fd = -1;
  ConnectionHandle() = default;
  ConnectionHandle(const ConnectionHandle &) = delete;
  ~ConnectionHandle() { close(); }
  // Closes the toolkit's connection first, while its descriptor is still open, and then the
  // socket; in the other order the toolkit would be left with a number the system may already have
  // given to another file. tav_secure_soc_close sets the handle to null and fd becomes -1 here, so
  // the destructor finds nothing left to do after an explicit call.
  void close() {
    if (handle != nullptr) toolkit().soc_close(&handle);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// ---- Running tavkdb ----

struct ProgramResult {
  // Exit status of tavkdb, 0 to 255. It stays -1 if the program could not be started, was ended by
  // a signal or did not finish in time, so a comparison with an expected status fails in those
  // cases too.
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the bytes unchanged, NULs included, which the binary stash and key database need. A file
// that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held; the stream's destructor flushes and closes it before the function
// returns, so tavkdb or the toolkit can read it at once. A new file gets its mode from the umask,
// which is why tests that depend on permissions call chmod afterwards.
void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs tavkdb with arguments, its output in files of directory; waits at
// most ten seconds.
ProgramResult runTavkdb(const std::string &directory, std::vector<std::string> arguments) {
  ProgramResult result;
  std::string outPath = directory + "/tavkdb.out";
  std::string errPath = directory + "/tavkdb.err";
  // The program's own name goes in as argv[0] before the pointers are taken below: inserting into
  // the vector later would move the strings and leave argv pointing at old storage.
  arguments.insert(arguments.begin(), TAVKDB_PROGRAM);
  std::vector<char *> argv;
  // argv borrows the characters of the strings in arguments, a by-value copy that lives until the
  // function returns. posix_spawn wants the list to end with a null pointer, hence the extra
  // element.
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while this
  // function merely waits for it. The two names are the same for each run in a directory, and
  // O_TRUNC drops what the previous run wrote.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, TAVKDB_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno. There is no child to wait for,
  // so the result goes back with status -1 and empty texts.
  if (rc != 0) return result;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child is still running, and the loop then sleeps:
  // 1000 rounds of 10 milliseconds give the ten seconds promised above.
  for (int waited = 0; waited < 1000; ++waited) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Read after the wait, when the child no longer writes; earlier the texts could be cut off.
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// ---- Test material, made once for all tests ----

struct Material {
  // Temporary directory shared by the whole suite and removed at its end. Files a test writes here
  // stay for the tests that run later, so a new test should choose names that no other test
  // expects to be absent, such as missing.kdb or missing.sth.
  std::string directory;
  std::string password = "kdb pass 7!x";
  // Holds the password followed by a line end, the form in which tavkdb reads it. Toolkit calls
  // pass the password field itself.
  std::string passwordFile;
  std::string keyDatabase;
  // Not passed to tavkdb, which derives the name from that of the database: keys.kdb gives
  // keys.sth. SetUpTestSuite writes the same name down here, so the two must be changed together.
  std::string stashFile;
  std::string caPem;
  // Issuer of the test certificates that are meant to be accepted and the sole CA in the key
  // database. Certificates of otherCa therefore have a chain the toolkit cannot verify.
  Credential ca;
  Credential otherCa;
  Credential server;         // by ca: localhost, ldap.test, 127.0.0.1, ::1
  Credential serverByOther;  // by otherCa, same names
  Credential selfSigned;     // same names
  Credential expired;        // by ca, same names, no longer valid
  Credential commonNameOnly; // by ca: subject CN=localhost, no alternative names
  Credential client1;
  Credential client2;
};

// Set at the end of SetUpTestSuite and reset in TearDownTestSuite. Between the two the tests use
// it through the reference m of the fixture.
Material *material = nullptr;

// The one set of names shared by the good, foreign, self-signed and expired server certificates.
// As their names are equal, a refusal of one of them comes from its issuer or its dates and not
// from a name that does not match.
CertificateRequest serverRequest() {
  CertificateRequest request;
  request.commonName = "test server";
  request.dnsNames = {"localhost", "ldap.test"};
  request.ipAddresses = {"127.0.0.1", "::1"};
  return request;
}

// A typical test opens an environment with readyEnvironment, starts a TlsServer with the options
// of serverWith, runs the handshake in connectSecure, exchanges data through echo, closes the
// connection and then judges the report from finish(). Tests that need another setting before
// initialisation use openEnvironment and initialise for themselves, because an initialised
// environment refuses changes to its settings.
class TavSsl : public ::testing::Test {
 protected:
  // Makes the certificates and the key database once, as issuing keys and running tavkdb for each
  // test would be slow. The CAs come first because issue() takes the issuer's credential; a null
  // issuer makes a self-signed certificate. The PEM files must be written before tavkdb runs,
  // since it reads them.
  static void SetUpTestSuite() {
    auto *m = new Material;
    // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in
    // place. The '.' in the name matters too: TavkdbCreatesAndListsKeyDatabases asserts that it is
    // there, to show that a dot in a directory name does not affect the stash name.
    char directory[] = "/tmp/tavssl_test.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    m->directory = directory;
    m->ca = issue({"Test CA", Usage::ca, {}, {}}, nullptr);
    m->otherCa = issue({"Other CA", Usage::ca, {}, {}}, nullptr);
    m->server = issue(serverRequest(), &m->ca);
    m->serverByOther = issue(serverRequest(), &m->otherCa);
    m->selfSigned = issue(serverRequest(), nullptr);
    CertificateRequest old = serverRequest();
    // The period runs from -172800 to -86400 seconds, that is from two days ago to one day ago. A
    // full day since its end keeps the certificate expired whatever small differences there are
    // between clocks.
    old.validFrom = -2 * 86400;
    old.validTo = -86400;
    m->expired = issue(old, &m->ca);
    // Carries localhost as its common name and no alternative names, so that
    // VerifiesChainAndPeerName can show that the common name does not stand in for a missing DNS
    // name.
    m->commonNameOnly = issue({"localhost", Usage::server, {}, {}}, &m->ca);
    m->client1 = issue({"client one", Usage::client, {}, {}}, &m->ca);
    m->client2 = issue({"client two", Usage::client, {}, {}}, &m->ca);

    const std::string &d = m->directory;
    m->caPem = d + "/ca.pem";
    writeCertificatePem(m->caPem, m->ca.certificate.get());
    writeCertificatePem(d + "/client1.pem", m->client1.certificate.get());
    writeKeyPem(d + "/client1.key", m->client1.key.get());
    writeCertificatePem(d + "/client2.pem", m->client2.certificate.get());
    writeKeyPem(d + "/client2.key", m->client2.key.get());
    m->passwordFile = d + "/password";
    // The added line end is deliberate: the toolkit later opens the database with the bare
    // password, which works only if tavkdb does not count the line end as part of it.
    writeFile(m->passwordFile, m->password + "\n");
    m->keyDatabase = d + "/keys.kdb";
    m->stashFile = d + "/keys.sth";
    // The arguments after --ca form groups of --cert, --key and --label, one group for each client
    // certificate. --stash also writes keys.sth, which the stash tests read.
    ProgramResult created = runTavkdb(
        d, {"create", "--db", m->keyDatabase, "--password-file", m->passwordFile, "--stash", "--ca",
            m->caPem, "--cert", d + "/client1.pem", "--key", d + "/client1.key", "--label",
            "client1", "--cert", d + "/client2.pem", "--key", d + "/client2.key", "--label",
            "client2"});
    ASSERT_EQ(created.status, 0) << created.err;
    // Published last, so that the pointer refers to complete material: certificates, files and a
    // key database that tavkdb has reported as created.
    material = m;
  }

  static void TearDownTestSuite() {
    // The pointer is null if the set-up stopped early; there is then nothing here to remove. The
    // error_code overload keeps a failed removal from throwing out of the tear-down.
    if (material != nullptr) {
      std::error_code ignored;
      std::filesystem::remove_all(material->directory, ignored);
      delete material;
      material = nullptr;
    }
  }

  // Repeats the checks of the shared state for each test, so that a library that did not load is
  // reported with the loader's message instead of a call through a null pointer.
  void SetUp() override {
    ASSERT_NE(material, nullptr);
    ASSERT_NE(toolkit().library, nullptr) << dlerror();
    // A value inherited from the shell would make toolkit calls fail on purpose in tests that have
    // nothing to do with fault injection.
    unsetenv("TAV_SSL_FAIL");
  }

  // A failed ASSERT leaves a test before its own unsetenv; this call keeps the injected fault from
  // reaching the next test.
  void TearDown() override { unsetenv("TAV_SSL_FAIL"); }

  const Toolkit &tk = toolkit();
  Material &m = *material;

  // Opens an environment on the test key database; the password is left to
  // the caller.
  void openEnvironment(EnvironmentHandle &environment) {
    // ASSERT in a helper returns from the helper and not from the test that called it. The test
    // goes on with whatever state the handle has, and its own next assertion shows the
    // consequence.
    ASSERT_EQ(tk.environment_open(&environment.handle), TAV_OK);
    // Length 0 tells the toolkit to take the text up to its NUL. ChecksHandlesIdentifiersAndValues
    // covers the explicit form, where "abcdef" with length 3 is stored as "abc".
    ASSERT_EQ(tk.set_buffer(environment.handle, TAV_KEY_DATABASE_FILE, m.keyDatabase.c_str(), 0),
              TAV_OK);
  }

  // An initialised environment on the test key database.
  void readyEnvironment(EnvironmentHandle &environment) {
    // The order matters: the database name and password must be set before tav_environment_init,
    // which opens the database with them and after which such settings are refused with
    // TAV_INVALID_STATE.
    openEnvironment(environment);
    ASSERT_EQ(tk.set_buffer(environment.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0),
              TAV_OK);
    ASSERT_EQ(tk.environment_init(environment.handle), TAV_OK);
  }

  // Settings made on a connection before its handshake. An empty optional means that the attribute
  // is not set at all, which differs from setting an empty text. With the default {} the
  // connection asks for localhost, checks the peer name and takes label and ciphers from the
  // environment.
  struct ConnectOptions {
    std::optional<std::string> host = "localhost";
    std::optional<std::string> label;
    std::optional<std::string> ciphers;
    bool nameCheckOff = false;
  };

  // Connects to the server and runs the handshake; returns the result of
  // tav_secure_soc_init.
  int connectSecure(tav_handle environment, int port, const ConnectOptions &options,
                    ConnectionHandle &connection) {
    // Stored in the ConnectionHandle at once, so the socket is closed with it even if one of the
    // later steps fails.
    connection.fd = connectTo(port);
    // Limits a blocking receive to five seconds, so that a peer that stays silent makes the test
    // fail instead of hanging the run.
    struct timeval limit = {5, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // EXPECT and not ASSERT: a fatal assertion returns without a value and so does not compile in
    // a function that returns int.
    EXPECT_EQ(tk.soc_open(environment, &connection.handle), TAV_OK);
    EXPECT_EQ(tk.set_numeric(connection.handle, TAV_SOCKET_DESCRIPTOR, connection.fd), TAV_OK);
    if (options.host) {
      EXPECT_EQ(tk.set_buffer(connection.handle, TAV_PEER_HOST_NAME, options.host->c_str(), 0),
                TAV_OK);
    }
    if (options.label) {
      EXPECT_EQ(tk.set_buffer(connection.handle, TAV_CERTIFICATE_LABEL, options.label->c_str(), 0),
                TAV_OK);
    }
    if (options.ciphers) {
      EXPECT_EQ(tk.set_buffer(connection.handle, TAV_CIPHER_SPECS, options.ciphers->c_str(), 0),
                TAV_OK);
    }
    if (options.nameCheckOff) {
      EXPECT_EQ(tk.set_enum(connection.handle, TAV_PEER_NAME_CHECK, TAV_PEER_NAME_CHECK_OFF),
                TAV_OK);
    }
    // Turning SSL version 2 off must be accepted as a setting, while turning it on is refused, as
    // ChecksHandlesIdentifiersAndValues checks. The result of the handshake itself is returned
    // unjudged, because many callers expect an error.
    EXPECT_EQ(tk.set_enum(connection.handle, TAV_PROTOCOL_SSLV2, TAV_PROTOCOL_SSLV2_OFF), TAV_OK);
    return tk.soc_init(connection.handle);
  }

  // The options hold borrowed pointers from get(), so the credential must outlive the server. The
  // members of Material do, as they stay until the suite ends. Callers add what else they need,
  // such as clientCa or connections.
  ServerOptions serverWith(const Credential &credential) {
    ServerOptions options;
    options.certificate = credential.certificate.get();
    options.key = credential.key.get();
    return options;
  }

  // Sends text and reads its echo back.
  std::string echo(tav_handle connection, const std::string &text) {
    int count = -1;
    EXPECT_EQ(tk.soc_write(connection, text.data(), static_cast<int>(text.size()), &count), TAV_OK);
    EXPECT_EQ(count, static_cast<int>(text.size()));
    std::string received;
    char buffer[4096];
    // One read may return less than was sent, so the parts are joined until the size is reached.
    // 60,000 bytes need at least 15 reads with this 4,096-byte buffer, well below the limit of
    // 100, which stops the loop if reads succeed without bringing enough data.
    for (int reads = 0; reads < 100 && received.size() < text.size(); ++reads) {
      int got = 0;
      int rc = tk.soc_read(connection, buffer, sizeof buffer, &got);
      if (rc != TAV_OK) {
        ADD_FAILURE() << "read failed with " << rc;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
  }

  // Copies the text out of the toolkit's buffer, so the result stays valid after later calls or
  // after the handle is closed. An error and a null text both give an empty string; a caller that
  // has to tell them apart passes rc.
  std::string bufferAttribute(tav_handle handle, int identifier, int *rc = nullptr) {
    const char *text = nullptr;
    int length = -1;
    int result = tk.get_buffer(handle, identifier, &text, &length);
    if (rc != nullptr) *rc = result;
    if (result != TAV_OK || text == nullptr) return std::string();
    // The reported length must not count the terminating NUL.
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    return text;
  }
};

// ---- Tests ----

TEST_F(TavSsl, ExportsExactlyTheSeventeenEntryPoints) {
  // header_c99.c compiled the interface header as C99.
  EXPECT_EQ(tav_header_c99_value(), 9 + TAV_PEER_HOST_NAME);
  // A set, because nm lists names in an order of its own. The comparison at the end then works in
  // both directions: a missing entry point fails it, and so does a helper function that became
  // visible by accident.
  std::set<std::string> expected(std::begin(kEntryPoints), std::end(kEntryPoints));
  for (const std::string &name : expected) {
    EXPECT_NE(dlsym(tk.library, name.c_str()), nullptr) << name;
  }
  // dlsym can show that a name exists but not that there are no others, so nm lists the dynamic
  // symbols the library defines. Its error output is dropped; a failure still shows in the exit
  // status that pclose returns.
  std::string command = std::string("nm -D --defined-only ") + TAVSSL_LIBRARY + " 2>/dev/null";
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // nm prints address, type and name, for example "0000000000001a40 T tav_environment_open".
    // Type A marks absolute symbols, such as the names of symbol versions, which are not entry
    // points. A line with fewer than three fields is passed over.
    if (fields >> address >> type >> name && type != "A") exported.insert(name);
  }
  // Checked before the comparison, because a missing or failing nm gives an empty or partial set
  // that would otherwise look like a fault of the library.
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed";
  EXPECT_EQ(exported, expected);
}

// Follows one connection from both ends: what the client's attributes say after the handshake must
// agree with what the server saw.
TEST_F(TavSsl, HandshakeAndEchoWithVerification) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  TlsServer server(serverWith(m.server));
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  EXPECT_EQ(echo(connection.handle, "hello, directory"), "hello, directory");
  // A TLS record carries at most 16,384 bytes of data, so 60,000 bytes take at least four records.
  // The repeating alphabet makes records that are swapped or lost visible in the comparison.
  std::string big(60000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(echo(connection.handle, big), big);

  std::string cipher = bufferAttribute(connection.handle, TAV_CONNECT_CIPHER_SPEC);
  EXPECT_EQ(cipher.substr(0, 2), "T2") << cipher;
  // The environment reports the cipher of its connection too, and not just the connection itself.
  EXPECT_EQ(bufferAttribute(environment.handle, TAV_CONNECT_CIPHER_SPEC), cipher);
  EXPECT_EQ(bufferAttribute(environment.handle, TAV_KEY_DATABASE_FILE), m.keyDatabase);
  EXPECT_EQ(bufferAttribute(connection.handle, TAV_PEER_HOST_NAME), "localhost");
  int descriptor = -1;
  EXPECT_EQ(tk.get_numeric(connection.handle, TAV_SOCKET_DESCRIPTOR, &descriptor), TAV_OK);
  EXPECT_EQ(descriptor, connection.fd);

  // Closed before finish(), so that the server sees the end of the connection and its report
  // covers the whole exchange.
  connection.close();
  const ServerReport &report = server.finish();
  EXPECT_TRUE(report.handshakeDone);
  EXPECT_EQ(report.serverName, "localhost");
  // The attribute text is a two-character code, a blank and the suite name; substr(3) cuts "T2 "
  // off and leaves the name the server reports.
  EXPECT_EQ(report.cipher, cipher.substr(3));
  EXPECT_EQ(report.peerSubject, "");
  // "hello, directory" has 16 bytes, so together with the large text the server must have echoed
  // 60,016. The empty peerSubject above shows that without a label no client certificate is sent.
  EXPECT_EQ(report.bytesEchoed, 16 + big.size());
}

// One row of the table in VerifiesChainAndPeerName. The pointer to member lets the table name a
// credential of Material without copying it; m.*(c.server) picks the real one for each row.
struct VerificationCase {
  const char *name;
  Credential Material::*server;
  std::optional<std::string> host;
  bool nameCheckOff;
  int expected;
  const char *serverName;  // the SNI the server sees on success
};

// Varies certificate, host name and name check one against the other. An address as host matches
// the certificate's IP entries and sends no SNI. Turning the check off lifts just the name
// comparison: "other.test" is then accepted and still sent as SNI, while a chain of the other CA
// is refused as before.
TEST_F(TavSsl, VerifiesChainAndPeerName) {
  const VerificationCase cases[] = {
      {"trusted chain, DNS name", &Material::server, "localhost", false, TAV_OK, "localhost"},
      {"second DNS name", &Material::server, "ldap.test", false, TAV_OK, "ldap.test"},
      {"IPv4 address, no SNI", &Material::server, "127.0.0.1", false, TAV_OK, ""},
      {"IPv6 address", &Material::server, "::1", false, TAV_OK, ""},
      {"bracketed IPv6 address", &Material::server, "[::1]", false, TAV_OK, ""},
      {"unknown CA", &Material::serverByOther, "localhost", false, TAV_ERROR_CERT_VALIDATION, ""},
      {"self-signed", &Material::selfSigned, "localhost", false, TAV_ERROR_SELF_SIGNED, ""},
      {"expired", &Material::expired, "localhost", false, TAV_ERROR_BAD_DATE, ""},
      {"wrong host name", &Material::server, "other.test", false, TAV_ERROR_BAD_PEER, ""},
      {"wrong IP address", &Material::server, "127.0.0.2", false, TAV_ERROR_BAD_PEER, ""},
      {"common name is not checked", &Material::commonNameOnly, "localhost", false,
       TAV_ERROR_BAD_PEER, ""},
      {"no host name", &Material::server, std::nullopt, false, TAV_INVALID_STATE, ""},
      {"no host name, check off", &Material::server, std::nullopt, true, TAV_OK, ""},
      {"wrong host name, check off", &Material::server, "other.test", true, TAV_OK, "other.test"},
      {"check off still verifies the chain", &Material::serverByOther, "localhost", true,
       TAV_ERROR_CERT_VALIDATION, ""},
  };
  // One environment serves the whole table, so a refused handshake in one row must not disturb the
  // connections of the rows after it.
  EnvironmentHandle environment;
  readyEnvironment(environment);
  for (const VerificationCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, since the certificate changes and its report should describe this
    // one handshake.
    TlsServer server(serverWith(m.*(c.server)));
    ConnectionHandle connection;
    ConnectOptions options;
    options.host = c.host;
    options.nameCheckOff = c.nameCheckOff;
    EXPECT_EQ(connectSecure(environment.handle, server.port(), options, connection), c.expected);
    // After a failed handshake the connection must refuse to carry data, even if the caller
    // overlooks the error.
    if (c.expected != TAV_OK) {
      char byte;
      int count = 0;
      EXPECT_EQ(tk.soc_read(connection.handle, &byte, 1, &count), TAV_INVALID_STATE);
    }
    connection.close();
    const ServerReport &report = server.finish();
    // The server must agree: where the client refuses the certificate or does not start, the
    // server's handshake must not be complete either.
    EXPECT_EQ(report.handshakeDone, c.expected == TAV_OK);
    if (c.expected == TAV_OK) {
      EXPECT_EQ(report.serverName, c.serverName);
    }
  }
}

// The label may come from the connection or the environment; the connection's own wins. With
// "client2" on the environment and "client1" on the connection, the server must see CN=client one.
// Without a label the handshake still succeeds, and the server sees no client certificate.
TEST_F(TavSsl, PresentsTheClientCertificateSelectedByLabel) {
  struct Case {
    const char *name;
    std::optional<std::string> environmentLabel;
    std::optional<std::string> connectionLabel;
    const char *subject;
  };
  const Case cases[] = {
      {"connection label client1", std::nullopt, "client1", "CN=client one"},
      {"connection label client2", std::nullopt, "client2", "CN=client two"},
      {"no label: no certificate", std::nullopt, std::nullopt, ""},
      {"environment label", "client2", std::nullopt, "CN=client two"},
      {"connection label wins", "client2", "client1", "CN=client one"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentHandle environment;
    // Not readyEnvironment, because the environment's label has to be set before initialisation,
    // after which it could no longer be changed.
    openEnvironment(environment);
    tk.set_buffer(environment.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0);
    if (c.environmentLabel) {
      ASSERT_EQ(tk.set_buffer(environment.handle, TAV_CERTIFICATE_LABEL,
                              c.environmentLabel->c_str(), 0),
                TAV_OK);
    }
    ASSERT_EQ(tk.environment_init(environment.handle), TAV_OK);
    ServerOptions serverOptions = serverWith(m.server);
    // With a client CA the server can ask for a certificate and verify it; without one,
    // peerSubject would say nothing about the label.
    serverOptions.clientCa = m.ca.certificate.get();
    TlsServer server(serverOptions);
    ConnectionHandle connection;
    ConnectOptions options;
    options.label = c.connectionLabel;
    ASSERT_EQ(connectSecure(environment.handle, server.port(), options, connection), TAV_OK);
    EXPECT_EQ(echo(connection.handle, "who am I"), "who am I");
    // Works out the label that counts, by the same rule the toolkit has to follow: the
    // connection's, else the environment's, else empty. Both handles must report it after the
    // handshake.
    std::string label = c.connectionLabel ? *c.connectionLabel
                                          : c.environmentLabel.value_or("");
    EXPECT_EQ(bufferAttribute(connection.handle, TAV_CERTIFICATE_LABEL), label);
    EXPECT_EQ(bufferAttribute(environment.handle, TAV_CERTIFICATE_LABEL), label);
    connection.close();
    EXPECT_EQ(server.finish().peerSubject, c.subject);
  }
}

// An unknown label is refused at the earliest moment it can be checked. A connection belongs to an
// initialised environment whose database is open, so setting the label already fails. On an
// environment that is not yet initialised the database has not been read, so the error comes from
// tav_environment_init.
TEST_F(TavSsl, RefusesLabelsThatNameNoKey) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  tav_handle connection = nullptr;
  ASSERT_EQ(tk.soc_open(environment.handle, &connection), TAV_OK);
  EXPECT_EQ(tk.set_buffer(connection, TAV_CERTIFICATE_LABEL, "nobody", 0),
            TAV_ERROR_BAD_KEYFILE_LABEL);
  EXPECT_EQ(tk.soc_close(&connection), TAV_OK);
  EXPECT_EQ(connection, nullptr);

  EnvironmentHandle second;
  openEnvironment(second);
  tk.set_buffer(second.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0);
  tk.set_buffer(second.handle, TAV_CERTIFICATE_LABEL, "nobody", 0);
  EXPECT_EQ(tk.environment_init(second.handle), TAV_ERROR_BAD_KEYFILE_LABEL);

  const unsigned char *der = nullptr;
  int length = 0;
  EXPECT_EQ(tk.get_cert_by_label(environment.handle, "client2", &der, &length), TAV_OK);
  std::vector<unsigned char> expected = derOf(m.client2.certificate.get());
  // Compares the exact DER bytes with those of the certificate file made at set-up, which shows
  // that the label chose the right one of the two client certificates. The pair of pointer and
  // length is copied before the next call reuses the variables.
  EXPECT_EQ(std::vector<unsigned char>(der, der + length), expected);
  EXPECT_EQ(tk.get_cert_by_label(environment.handle, "nobody", &der, &length),
            TAV_KEY_LABEL_NOT_FOUND);
  // second failed to initialise above, so it has no database to search: the answer is the state
  // error and not that the label was not found, although client2 does exist in the file.
  EXPECT_EQ(tk.get_cert_by_label(second.handle, "client2", &der, &length), TAV_INVALID_STATE);
}

// Covers three stages in turn: how tavkdb leaves its files, which source of the password the
// toolkit uses, and which code each kind of unreadable database gives.
TEST_F(TavSsl, OpensTheKeyDatabaseWithPasswordOrStash) {
  std::string stashBytes = readFile(m.stashFile);
  struct stat st;
  ASSERT_EQ(::stat(m.stashFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(stashBytes.empty());
  // Searching for the whole password and then for its beginning also notices a stash that stores
  // the text in pieces.
  EXPECT_EQ(stashBytes.find(m.password), std::string::npos);
  EXPECT_EQ(stashBytes.find("kdb pass"), std::string::npos);
  ASSERT_EQ(::stat(m.keyDatabase.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(m.keyDatabase).find(m.password), std::string::npos);

  std::string damaged = stashBytes;
  // Flips one bit and keeps the length, so the toolkit has to notice damage from the contents and
  // not just from the size. short.sth tests the opposite case, with one byte cut off.
  damaged[30] = static_cast<char>(damaged[30] ^ 0x01);
  writeFile(m.directory + "/damaged.sth", damaged);
  writeFile(m.directory + "/short.sth", stashBytes.substr(0, stashBytes.size() - 1));
  writeFile(m.directory + "/empty.sth", "");
  for (const char *name : {"/damaged.sth", "/short.sth", "/empty.sth"}) {
    // With a usual umask the new files would be readable by others and be refused for that reason.
    // Mode 0600 lets the toolkit get as far as the contents, so that the format error is the one
    // reported.
    ASSERT_EQ(::chmod((m.directory + name).c_str(), 0600), 0);
  }
  // The stash holds the key database password: one that group or others
  // may read is refused, whatever its contents.
  for (const char *name : {"/group.sth", "/others.sth"}) writeFile(m.directory + name, stashBytes);
  // One permission bit at a time: 0640 adds reading by the group, 0604 reading by others. Both
  // files hold an intact stash, so the mode alone explains the refusal.
  ASSERT_EQ(::chmod((m.directory + "/group.sth").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((m.directory + "/others.sth").c_str(), 0604), 0);

  struct Case {
    const char *name;
    std::optional<std::string> password;
    std::optional<std::string> stash;
    int expected;
  };
  // Each row sets a password, a stash, both or neither. In the row with both the password is wrong
  // and the stash is good: the failure shows that the password is used first and that the toolkit
  // does not fall back on the stash.
  const Case cases[] = {
      {"password", m.password, std::nullopt, TAV_OK},
      {"stash file", std::nullopt, m.stashFile, TAV_OK},
      {"wrong password", std::string("wrong"), std::nullopt, TAV_BAD_FORMAT_OR_INVALID_PASSWORD},
      {"the password comes before the stash", std::string("wrong"), m.stashFile,
       TAV_BAD_FORMAT_OR_INVALID_PASSWORD},
      {"neither", std::nullopt, std::nullopt, TAV_NO_KEYFILE_PASSWORD},
      {"missing stash", std::nullopt, m.directory + "/missing.sth", TAV_NO_KEYFILE_PASSWORD},
      {"damaged stash", std::nullopt, m.directory + "/damaged.sth",
       TAV_BAD_FORMAT_OR_INVALID_PASSWORD},
      {"truncated stash", std::nullopt, m.directory + "/short.sth",
       TAV_BAD_FORMAT_OR_INVALID_PASSWORD},
      {"empty stash", std::nullopt, m.directory + "/empty.sth", TAV_BAD_FORMAT_OR_INVALID_PASSWORD},
      {"stash readable by the group", std::nullopt, m.directory + "/group.sth",
       TAV_ERROR_PERMISSION_DENIED},
      {"stash readable by others", std::nullopt, m.directory + "/others.sth",
       TAV_ERROR_PERMISSION_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentHandle environment;
    openEnvironment(environment);
    if (c.password) {
      ASSERT_EQ(tk.set_buffer(environment.handle, TAV_KEY_DATABASE_PASSWORD, c.password->c_str(), 0),
                TAV_OK);
    }
    if (c.stash) {
      ASSERT_EQ(tk.set_buffer(environment.handle, TAV_STASH_FILE, c.stash->c_str(), 0), TAV_OK);
      EXPECT_EQ(bufferAttribute(environment.handle, TAV_STASH_FILE), *c.stash);
    }
    EXPECT_EQ(tk.environment_init(environment.handle), c.expected);
  }

  struct FileCase {
    const char *name;
    std::string path;
    int expected;
  };
  writeFile(m.directory + "/garbage.kdb", "this is not a key database");
  // A path that cannot be read as a file, missing or a directory, gives the open error, while a
  // readable file with other contents gives the format error. An administrator can tell a wrong
  // path from a damaged database by that.
  const FileCase files[] = {
      {"missing key database", m.directory + "/missing.kdb", TAV_KEYRING_OPEN_ERROR},
      {"not a key database", m.directory + "/garbage.kdb", TAV_KEYFILE_INVALID_FORMAT},
      {"a directory", m.directory, TAV_KEYRING_OPEN_ERROR},
  };
  for (const FileCase &c : files) {
    SCOPED_TRACE(c.name);
    EnvironmentHandle environment;
    // openEnvironment would name the good database, so the handle is opened directly and given the
    // path of the row.
    ASSERT_EQ(tk.environment_open(&environment.handle), TAV_OK);
    tk.set_buffer(environment.handle, TAV_KEY_DATABASE_FILE, c.path.c_str(), 0);
    tk.set_buffer(environment.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0);
    EXPECT_EQ(tk.environment_init(environment.handle), c.expected);
  }
}

// Codes are two characters each and are joined without a separator, so "E2T1" allows two suites. T
// codes are TLS 1.3 suites and E codes TLS 1.2 suites; with both allowed the newer protocol is
// negotiated, hence T1 although E2 stands first.
TEST_F(TavSsl, RestrictsCiphersAndReportsTheNegotiatedCode) {
  struct Case {
    const char *codes;
    int expected;
    const char *negotiated;  // the attribute text on success
  };
  const Case cases[] = {
      {"T1", TAV_OK, "T1 TLS_AES_128_GCM_SHA256"},
      {"T3", TAV_OK, "T3 TLS_CHACHA20_POLY1305_SHA256"},
      {"E1", TAV_OK, "E1 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"E2", TAV_OK, "E2 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {"E3", TAV_OK, "E3 TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {"E2T1", TAV_OK, "T1 TLS_AES_128_GCM_SHA256"},
      {"R1", TAV_ERROR_NO_CIPHERS, nullptr},  // the server has an ECDSA key only
  };
  EnvironmentHandle environment;
  readyEnvironment(environment);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.codes);
    TlsServer server(serverWith(m.server));
    ConnectionHandle connection;
    ConnectOptions options;
    options.ciphers = c.codes;
    ASSERT_EQ(connectSecure(environment.handle, server.port(), options, connection), c.expected);
    // The list reads back as it was set, in the refused R1 row too; it is the caller's setting and
    // not the outcome, which TAV_CONNECT_CIPHER_SPEC gives.
    EXPECT_EQ(bufferAttribute(connection.handle, TAV_CIPHER_SPECS), c.codes);
    if (c.expected == TAV_OK) {
      EXPECT_EQ(bufferAttribute(connection.handle, TAV_CONNECT_CIPHER_SPEC), c.negotiated);
      EXPECT_EQ(echo(connection.handle, "cipher"), "cipher");
    }
    connection.close();
    const ServerReport &report = server.finish();
    if (c.expected == TAV_OK) {
      EXPECT_EQ(report.cipher, std::string(c.negotiated).substr(3));
    }
  }

  // Codes are checked when they are set.
  tav_handle connection = nullptr;
  ASSERT_EQ(tk.soc_open(environment.handle, &connection), TAV_OK);
  // An unknown code, half a code, a small letter, a whole code with one character left over, and
  // two codes with a blank between them. One bad part refuses the complete list.
  for (const char *bad : {"ZZ", "T", "t1", "T1X", "T1 T2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tk.set_buffer(connection, TAV_CIPHER_SPECS, bad, 0), TAV_ERROR_BAD_V3_CIPHER);
  }
  int rc = 0;
  // The text is of no interest here, just the result: before a handshake there is no negotiated
  // cipher to report.
  bufferAttribute(connection, TAV_CONNECT_CIPHER_SPEC, &rc);
  EXPECT_EQ(rc, TAV_INVALID_STATE);
  tk.soc_close(&connection);

  // A list set on the environment is the default of its connections.
  EnvironmentHandle restricted;
  openEnvironment(restricted);
  tk.set_buffer(restricted.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0);
  ASSERT_EQ(tk.set_buffer(restricted.handle, TAV_CIPHER_SPECS, "E3", 0), TAV_OK);
  ASSERT_EQ(tk.environment_init(restricted.handle), TAV_OK);
  TlsServer server(serverWith(m.server));
  ConnectionHandle restrictedConnection;
  // The empty options set no cipher list on the connection, so E3 can only come from the
  // environment.
  ASSERT_EQ(connectSecure(restricted.handle, server.port(), {}, restrictedConnection), TAV_OK);
  EXPECT_EQ(bufferAttribute(restrictedConnection.handle, TAV_CONNECT_CIPHER_SPEC).substr(0, 2),
            "E3");
}

// Sessions are kept per environment by host name and port: the next
// connection to the same server resumes (TLS 1.3 tickets and TLS 1.2
// sessions alike), another host name makes a full handshake that verifies
// it, a server that comes back on the same port with another certificate is
// verified again, and resumption can be turned off.
TEST_F(TavSsl, ResumesSessionsOfTheSameHostAndPort) {
  // One connection in the sequence below. The steps depend on those before them: a session kept by
  // an earlier step is what lets a later one resume, so they cannot be reordered freely.
  struct Step {
    const char *host;
    int expected;  // tav_secure_soc_init
    int resumed;   // TAV_SESSION_RESUMED on success
  };
  // The first contact with a name makes a full handshake, the next ones resume. "other.test"
  // reaches the same server, but the session of another name must not be used for it, so its
  // certificate is checked and refused. The last step shows that this refusal did not remove the
  // session of localhost.
  const Step steps[] = {
      {"localhost", TAV_OK, 0},          {"localhost", TAV_OK, 1}, {"localhost", TAV_OK, 1},
      {"ldap.test", TAV_OK, 0},          {"ldap.test", TAV_OK, 1}, {"other.test", TAV_ERROR_BAD_PEER, 0},
      {"localhost", TAV_OK, 1},
  };
  // The versions hand over sessions differently, TLS 1.3 with tickets after the handshake and TLS
  // 1.2 during it, so the sequence runs once for each with an environment of its own that starts
  // without sessions.
  for (const char *ciphers : {"T2", "E2"}) {  // a TLS 1.3 suite, a TLS 1.2 suite
    SCOPED_TRACE(ciphers);
    EnvironmentHandle environment;
    readyEnvironment(environment);
    ServerOptions options = serverWith(m.server);
    options.connections = static_cast<int>(std::size(steps));
    // Held by pointer so that it can be destroyed in the middle of the loop body: the port must be
    // free before the replacement server binds it, while the environment and its sessions live on.
    auto server = std::make_unique<TlsServer>(options);
    int port = server->port();
    int expectedResumed = 0;
    for (const Step &step : steps) {
      SCOPED_TRACE(step.host);
      ConnectionHandle connection;
      ConnectOptions connect;
      connect.host = step.host;
      connect.ciphers = ciphers;
      ASSERT_EQ(connectSecure(environment.handle, port, connect, connection), step.expected);
      // A refused connection has no data to exchange, but it did use up one of the server's seven
      // connections.
      if (step.expected != TAV_OK) continue;
      // The TLS 1.3 tickets come after the handshake, with the first data.
      EXPECT_EQ(echo(connection.handle, "ping"), "ping");
      int resumed = -1;
      EXPECT_EQ(tk.get_numeric(connection.handle, TAV_SESSION_RESUMED, &resumed), TAV_OK);
      EXPECT_EQ(resumed, step.resumed);
      // Adds up to 4 over the seven steps: twice for the early localhost steps, once for ldap.test
      // and once for the final localhost. The server's own count must be the same.
      expectedResumed += step.resumed;
      // The attribute can be read but not set, so a caller cannot claim a resumption.
      EXPECT_EQ(tk.set_numeric(connection.handle, TAV_SESSION_RESUMED, 0), TAV_ATTRIBUTE_INVALID_ID);
    }
    EXPECT_EQ(server->finish().resumed, expectedResumed);
    server.reset();

    // The server comes back on the same port with a certificate of
    // another CA: no session of the old one serves, the new one is
    // verified and refused.
    ServerOptions changed = serverWith(m.serverByOther);
    // The same port number is the point of this part: host and port match the key of the stored
    // sessions, and just the server behind them has changed.
    changed.port = port;
    changed.connections = 2;
    TlsServer replaced(changed);
    // Tried twice, because the second attempt would succeed if the refused first handshake had
    // left a session behind.
    for (int i = 0; i < 2; ++i) {
      ConnectionHandle connection;
      ConnectOptions connect;
      connect.ciphers = ciphers;
      EXPECT_EQ(connectSecure(environment.handle, replaced.port(), connect, connection),
                TAV_ERROR_CERT_VALIDATION);
    }
    EXPECT_EQ(replaced.finish().resumed, 0);
  }

  // Turned off: full handshakes only, and the setting reads back.
  EnvironmentHandle environment;
  openEnvironment(environment);
  ASSERT_EQ(tk.set_enum(environment.handle, TAV_SESSION_RESUMPTION, TAV_SESSION_RESUMPTION_OFF), TAV_OK);
  // The refused value must leave the earlier setting in place, which the read below confirms.
  EXPECT_EQ(tk.set_enum(environment.handle, TAV_SESSION_RESUMPTION, 4711), TAV_ATTRIBUTE_INVALID_ENUMERATION);
  int value = 0;
  EXPECT_EQ(tk.get_enum(environment.handle, TAV_SESSION_RESUMPTION, &value), TAV_OK);
  EXPECT_EQ(value, TAV_SESSION_RESUMPTION_OFF);
  ASSERT_EQ(tk.set_buffer(environment.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0), TAV_OK);
  ASSERT_EQ(tk.environment_init(environment.handle), TAV_OK);
  ServerOptions options = serverWith(m.server);
  options.connections = 3;
  TlsServer server(options);
  // Same host and port three times, the very case that resumed above. The echo gives TLS 1.3
  // tickets the chance to arrive, so the zero comes from the setting and not from a lack of
  // tickets.
  for (int i = 0; i < 3; ++i) {
    ConnectionHandle connection;
    ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
    EXPECT_EQ(echo(connection.handle, "ping"), "ping");
    int resumed = -1;
    EXPECT_EQ(tk.get_numeric(connection.handle, TAV_SESSION_RESUMED, &resumed), TAV_OK);
    EXPECT_EQ(resumed, 0);
  }
  EXPECT_EQ(server.finish().resumed, 0);
}

// Reads the names from the certificate the server sent in the handshake, as pairs of kind and
// text. The order is checked as well: DNS names first, then addresses in their text form.
TEST_F(TavSsl, ListsTheServerCertificateNames) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  TlsServer server(serverWith(m.server));
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  const tav_cert_data_elem *elements = nullptr;
  int count = 0;
  ASSERT_EQ(tk.get_cert_info(connection.handle, TAV_SERVER_CERT_INFO, &elements, &count), TAV_OK);
  std::vector<std::pair<int, std::string>> names;
  for (int i = 0; i < count; ++i) {
    // cert_data_l counts the characters without the terminating NUL, the same convention as in
    // tav_attribute_get_buffer.
    EXPECT_EQ(elements[i].cert_data_l, static_cast<int>(std::strlen(elements[i].cert_data_p)));
    names.emplace_back(elements[i].cert_data_id, elements[i].cert_data_p);
  }
  std::vector<std::pair<int, std::string>> expected = {
      {TAV_CERT_DATA_DNS_NAME, "localhost"},
      {TAV_CERT_DATA_DNS_NAME, "ldap.test"},
      {TAV_CERT_DATA_IP_ADDRESS, "127.0.0.1"},
      {TAV_CERT_DATA_IP_ADDRESS, "::1"},
  };
  EXPECT_EQ(names, expected);
  EXPECT_EQ(tk.get_cert_info(connection.handle, 701, &elements, &count), TAV_ATTRIBUTE_INVALID_ID);
  // The identifier is valid but belongs to connections, so an environment is refused as the wrong
  // kind of handle. A new connection, below, is the right kind but has no certificate until its
  // handshake is done.
  EXPECT_EQ(tk.get_cert_info(environment.handle, TAV_SERVER_CERT_INFO, &elements, &count),
            TAV_INVALID_HANDLE);
  tav_handle fresh = nullptr;
  ASSERT_EQ(tk.soc_open(environment.handle, &fresh), TAV_OK);
  EXPECT_EQ(tk.get_cert_info(fresh, TAV_SERVER_CERT_INFO, &elements, &count), TAV_INVALID_STATE);
  tk.soc_close(&fresh);
}

TEST_F(TavSsl, WriteAfterPeerClosedReturnsCodeWithoutSigpipe) {
  // SIGPIPE stays at its default action; it is blocked in this thread only,
  // so that a SIGPIPE raised by the toolkit would be left pending and seen.
  sigset_t pipe, old;
  // The mask is set before the first toolkit call and put back after the last check, so a signal
  // raised anywhere between them is caught.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);

  EnvironmentHandle environment;
  readyEnvironment(environment);
  ServerOptions options = serverWith(m.server);
  options.closeAfterHandshake = true;
  TlsServer server(options);
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  // Returns when the server is done with its connection, so the writes below go to a peer that has
  // closed.
  server.finish();

  std::string data(1024, 'w');
  int rc = TAV_OK;
  // The first write after the peer has closed can still succeed: the kernel takes the data, and
  // the error shows once the peer's answer to it has come back. The loop allows about a second for
  // that, 100 attempts with 10 milliseconds between them.
  for (int attempt = 0; attempt < 100 && rc == TAV_OK; ++attempt) {
    int count = -1;
    rc = tk.soc_write(connection.handle, data.data(), static_cast<int>(data.size()), &count);
    if (rc == TAV_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, TAV_ERROR_IO);
  char buffer[16];
  int count = -1;
  // Once broken, the connection must say so on reads as well, and the count must be set to 0
  // rather than keep its old -1.
  EXPECT_EQ(tk.soc_read(connection.handle, buffer, sizeof buffer, &count), TAV_ERROR_IO);
  EXPECT_EQ(count, 0);

  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  bool raised = sigismember(&pending, SIGPIPE) == 1;
  // The pending signal is taken away before the old mask returns. Otherwise unblocking it would
  // end the test program, and the failure below would not be reported. The zero time-out makes
  // sigtimedwait return at once.
  if (raised) {
    struct timespec none = {0, 0};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(raised) << "the toolkit raised SIGPIPE";
}

// One thread writes while the other reads on the same connection, which the toolkit has to
// support. The volume, 64 messages of 4,096 bytes or 262,144 in all, makes the two directions
// overlap for a while.
TEST_F(TavSsl, ReadAndWriteFromTwoThreads) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  TlsServer server(serverWith(m.server));
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  constexpr int kMessages = 64;
  constexpr std::size_t kSize = 4096;
  std::thread writer([&] {
    std::string message(kSize, 'm');
    for (int i = 0; i < kMessages; ++i) {
      int count = 0;
      // A failure ends the writer early but is recorded; the reading loop then stops on its own
      // socket time-out instead of waiting without end.
      if (tk.soc_write(connection.handle, message.data(), static_cast<int>(kSize), &count) !=
          TAV_OK) {
        ADD_FAILURE() << "write " << i;
        return;
      }
    }
  });
  std::size_t received = 0;
  char buffer[8192];
  for (int reads = 0; reads < 10000 && received < kMessages * kSize; ++reads) {
    int got = 0;
    int rc = tk.soc_read(connection.handle, buffer, sizeof buffer, &got);
    if (rc != TAV_OK) {
      ADD_FAILURE() << "read failed with " << rc;
      break;
    }
    received += static_cast<std::size_t>(got);
  }
  // Joined even after a read error, because destroying a running std::thread ends the program and
  // the writer still uses the connection and the environment.
  writer.join();
  EXPECT_EQ(received, kMessages * kSize);
}

TEST_F(TavSsl, NonBlockingSocketReportsWouldBlock) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  TlsServer server(serverWith(m.server));
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  // Set after the handshake, so that the handshake itself runs on a blocking socket. Reading the
  // flags first keeps those that are already set.
  ASSERT_EQ(::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK), 0);
  char buffer[64];
  int count = -1;
  // No application data has been sent yet, so the read must return at once with its own code and a
  // count of 0, neither waiting nor reporting an error or the end of the connection.
  EXPECT_EQ(tk.soc_read(connection.handle, buffer, sizeof buffer, &count), TAV_WOULD_BLOCK);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(tk.soc_write(connection.handle, "ping", 4, &count), TAV_OK);
  EXPECT_EQ(count, 4);
  std::string received;
  for (int attempt = 0; attempt < 50 && received.size() < 4; ++attempt) {
    struct pollfd p = {connection.fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    // poll may wake for bytes that hold no complete application data, or time out after 100
    // milliseconds, so TAV_WOULD_BLOCK remains a valid answer here and the loop tries again, up to
    // 50 times.
    int rc = tk.soc_read(connection.handle, buffer, sizeof buffer, &count);
    if (rc == TAV_OK) received.append(buffer, static_cast<std::size_t>(count));
    else EXPECT_EQ(rc, TAV_WOULD_BLOCK);
  }
  EXPECT_EQ(received, "ping");
}

// A read hands over everything the connection holds, several records at
// once, so that a read returning fewer bytes than asked leaves nothing that a
// wait on the socket would not show: the caller may wait at once.
TEST_F(TavSsl, ReadDeliversEveryRecordThatHasArrived) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  ServerOptions options = serverWith(m.server);
  // Makes the server cut its echo into records of at most 3 bytes, so that a short text spans
  // several.
  options.echoRecordSize = 3;
  TlsServer server(options);
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  // TLS 1.3 records: 5 header bytes, the content type and a 16-byte tag.
  ASSERT_EQ(bufferAttribute(connection.handle, TAV_CONNECT_CIPHER_SPEC).substr(0, 1), "T");
  // The server's tickets come with the first answer.
  ASSERT_EQ(echo(connection.handle, "warm"), "warm");
  const std::string text = "onetwothree";
  int count = -1;
  ASSERT_EQ(tk.soc_write(connection.handle, text.data(), static_cast<int>(text.size()), &count),
            TAV_OK);
  // The echo comes back in four records; wait until all are in the socket.
  const int expected = static_cast<int>(text.size()) + 4 * (5 + 1 + 16);
  // The 11 bytes come back as records of 3, 3, 3 and 2. Each adds 5 + 1 + 16 = 22 bytes, so
  // expected is 11 + 4 * 22 = 99.
  int queued = 0;
  for (int attempt = 0; attempt < 500; ++attempt) {
    // FIONREAD tells how many bytes wait in the socket without taking any. Reading early would
    // test just the records that had arrived by chance.
    ASSERT_EQ(::ioctl(connection.fd, FIONREAD, &queued), 0);
    if (queued >= expected) break;
    ::usleep(10000);
  }
  // Equality and not just enough: further bytes would mean a record this test does not reckon
  // with, such as a late ticket, and the checks below would no longer show what they claim.
  ASSERT_EQ(queued, expected);
  char buffer[4096];
  ASSERT_EQ(tk.soc_read(connection.handle, buffer, sizeof buffer, &count), TAV_OK);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), text);
  // Nothing is left behind, and a buffer smaller than what has arrived
  // takes what fits.
  ASSERT_EQ(::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK), 0);
  // The socket is non-blocking from here on, so a read on an emptied connection answers at once.
  // Any byte still held by the toolkit would turn up here as TAV_OK.
  EXPECT_EQ(tk.soc_read(connection.handle, buffer, sizeof buffer, &count), TAV_WOULD_BLOCK);
  ASSERT_EQ(tk.soc_write(connection.handle, "fourfive", 8, &count), TAV_OK);
  std::string received;
  for (int attempt = 0; attempt < 50 && received.size() < 8; ++attempt) {
    struct pollfd p = {connection.fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    // Offers 3 bytes of room for a text of 8, so at least three successful reads are needed. The
    // toolkit must keep to the limit and hand over the rest later, in order.
    int rc = tk.soc_read(connection.handle, buffer, 3, &count);
    if (rc == TAV_OK) {
      EXPECT_LE(count, 3);
      received.append(buffer, static_cast<std::size_t>(count));
    } else {
      EXPECT_EQ(rc, TAV_WOULD_BLOCK);
    }
  }
  EXPECT_EQ(received, "fourfive");
}

// On a non-blocking socket with a small send buffer a large write goes out
// in parts and, when the socket is full, says so; retrying with the rest
// loses and repeats nothing.
TEST_F(TavSsl, NonBlockingWritesGoOutInParts) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  TlsServer server(serverWith(m.server));
  ConnectionHandle connection;
  ASSERT_EQ(connectSecure(environment.handle, server.port(), {}, connection), TAV_OK);
  // Small buffers, and nothing read back until a write has been refused:
  // the echoing server soon stops reading.
  int sendBuffer = 4096;
  int receiveBuffer = 65536;
  ASSERT_EQ(::setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  ASSERT_EQ(
      ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  ASSERT_EQ(::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK), 0);

  // Four mebibytes, 4,194,304 bytes, far more than the shrunken socket buffers take. The letters
  // advance by 7 modulo 26, so neighbouring parts differ and a repeated or misplaced piece shows
  // in the final comparison.
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7) % 26);
  std::string received;
  std::size_t written = 0;
  bool sawPart = false;
  bool sawWouldBlock = false;
  char buffer[65536];
  // Bounds the whole exchange, since neither side blocks any longer and a lost byte would
  // otherwise keep the loop turning without end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    if (written < sent.size()) {
      int count = -1;
      int want = static_cast<int>(sent.size() - written);
      // Continues exactly at the first byte not yet accepted. After a refusal written has not
      // moved, so the next call repeats the same pointer and length.
      int rc = tk.soc_write(connection.handle, sent.data() + written, want, &count);
      if (rc == TAV_OK) {
        ASSERT_GT(count, 0);
        ASSERT_LE(count, want);
        // A successful write may take less than it was offered. The flag records that this really
        // happened, because the test would prove little if each write went through whole.
        sawPart = sawPart || count < want;
        written += static_cast<std::size_t>(count);
      } else {
        ASSERT_EQ(rc, TAV_WOULD_BLOCK);
        // A refused write must report that it took nothing; a caller that adds count to its
        // position would otherwise skip data.
        EXPECT_EQ(count, 0);
        sawWouldBlock = true;
      }
    }
    // Reading starts once a write has been refused. Until then the server's echo piles up, the
    // server stops reading and the client's send buffer fills, which is how the refusal comes
    // about. From then on this loop drains what has arrived and leaves through the break when the
    // connection has nothing more.
    for (; sawWouldBlock || written == sent.size();) {
      int got = 0;
      int rc = tk.soc_read(connection.handle, buffer, sizeof buffer, &got);
      if (rc != TAV_OK) {
        ASSERT_EQ(rc, TAV_WOULD_BLOCK);
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
    // Waits for input, and for room to send just while something is left to send: an idle socket
    // is writable nearly all the time, so asking for POLLOUT after the last write would make poll
    // return at once and the loop spin.
    if (sawWouldBlock || written == sent.size()) {
      struct pollfd p = {connection.fd,
                         static_cast<short>(POLLIN | (written < sent.size() ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 100);
    }
  }
  EXPECT_TRUE(sawPart);
  EXPECT_TRUE(sawWouldBlock);
  EXPECT_EQ(written, sent.size());
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of two texts of
  // four million characters.
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes back";
}

TEST_F(TavSsl, HandshakeGivesUpAfterItsTimeLimit) {
  // A listener that never answers: the connection waits in its backlog.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in address is 0, so the system picks a free one; getsockname then reads back which,
  // for connectTo.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);

  EnvironmentHandle environment;
  readyEnvironment(environment);
  ConnectionHandle connection;
  // Connected by hand and not through connectSecure, which would set a receive time-out on the
  // socket. Here the limit has to come from TAV_HANDSHAKE_TIMEOUT alone.
  connection.fd = connectTo(ntohs(address.sin_port));
  ASSERT_EQ(tk.soc_open(environment.handle, &connection.handle), TAV_OK);
  tk.set_numeric(connection.handle, TAV_SOCKET_DESCRIPTOR, connection.fd);
  tk.set_buffer(connection.handle, TAV_PEER_HOST_NAME, "localhost", 0);
  ASSERT_EQ(tk.set_numeric(connection.handle, TAV_HANDSHAKE_TIMEOUT, 1), TAV_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tk.soc_init(connection.handle), TAV_ERROR_IO);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The limit is one second. The lower bound shows that the toolkit really waited and did not fail
  // for another reason, with 100 milliseconds of tolerance; the upper bound leaves room for a slow
  // machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  ::close(listener);
}

// TAV_SSL_FAIL holds a comma-separated list of name=code, or name:identifier=code for one
// attribute. The toolkit must read it at the time of the call, because it is changed here long
// after the library was loaded.
TEST_F(TavSsl, FaultInjectionFailsTheNamedEntryPoint) {
  EnvironmentHandle environment;
  readyEnvironment(environment);
  ConnectionHandle connection;
  ASSERT_EQ(tk.soc_open(environment.handle, &connection.handle), TAV_OK);
  tav_handle c = connection.handle;
  tav_handle e = environment.handle;

  // A toolkit call under a short name, with the result it gives when no fault is set. The rows of
  // cases refer to it by that name, so a misspelt name there would find no call and check nothing.
  struct Call {
    const char *name;
    std::function<int()> run;
    int withoutFault;
  };
  char buffer[8];
  int count = 0;
  const Call calls[] = {
      {"open", [&] {
         tav_handle h = nullptr;
         int rc = tk.environment_open(&h);
         if (rc == TAV_OK) tk.environment_close(&h);
         return rc;
       }, TAV_OK},
      {"label", [&] { return tk.set_buffer(c, TAV_CERTIFICATE_LABEL, "client1", 0); }, TAV_OK},
      {"ciphers", [&] { return tk.set_buffer(c, TAV_CIPHER_SPECS, "T1", 0); }, TAV_OK},
      {"init", [&] { return tk.soc_init(c); }, TAV_INVALID_STATE},  // no socket set
      {"read", [&] { return tk.soc_read(c, buffer, sizeof buffer, &count); }, TAV_INVALID_STATE},
      {"kdb name", [&] {
         const char *text = nullptr;
         return tk.get_buffer(e, TAV_KEY_DATABASE_FILE, &text, nullptr);
       }, TAV_OK},
  };
  struct Case {
    const char *setting;
    std::vector<std::pair<const char *, int>> expected;  // call name, result
  };
  // With :203 the label call fails and the cipher call does not; without an identifier both do.
  // Two settings in one list work together. A setting without a code, with a code that is no
  // number or with 0 injects nothing, and a malformed identifier does not turn into a fault for
  // all attributes.
  const Case cases[] = {
      {"tav_environment_open=410", {{"open", 410}, {"label", TAV_OK}}},
      {"tav_secure_soc_init=426", {{"init", 426}, {"read", TAV_INVALID_STATE}}},
      {"tav_attribute_set_buffer:203=407", {{"label", 407}, {"ciphers", TAV_OK}}},
      {"tav_attribute_set_buffer=115", {{"label", 115}, {"ciphers", 115}}},
      {"tav_secure_soc_read=406,tav_attribute_get_buffer:201=3",
       {{"read", 406}, {"kdb name", 3}, {"open", TAV_OK}}},
      {"tav_environment_open", {{"open", TAV_OK}}},
      {"tav_environment_open=", {{"open", TAV_OK}}},
      {"tav_environment_open=abc", {{"open", TAV_OK}}},
      {"tav_environment_open=0", {{"open", TAV_OK}}},
      {"tav_attribute_set_buffer:abc=5", {{"label", TAV_OK}}},
      {"other_name=5,,=7", {{"open", TAV_OK}, {"label", TAV_OK}}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.setting);
    setenv("TAV_SSL_FAIL", test.setting, 1);
    for (const auto &[name, expected] : test.expected) {
      for (const Call &call : calls) {
        if (std::strcmp(call.name, name) == 0) {
          EXPECT_EQ(call.run(), expected) << name;
        }
      }
    }
    unsetenv("TAV_SSL_FAIL");
    // Runs the complete list again without the variable: the faults must end with it and must not
    // have changed the handles.
    for (const Call &call : calls) EXPECT_EQ(call.run(), call.withoutFault) << call.name;
  }
}

TEST_F(TavSsl, RefusesFipsAndPkcs11SettingsItCannotHonour) {
  // Where OpenSSL's FIPS provider is configured, FIPS processing works.
  bool fipsAvailable = OSSL_PROVIDER_available(nullptr, "fips") == 1;
  // A setting and the result expected from tav_environment_init. The configure calls themselves
  // must succeed, since the refusal is due at initialisation and not when the value is set.
  struct Case {
    const char *name;
    std::function<int(tav_handle)> configure;
    int expected;
  };
  const Case cases[] = {
      {"FIPS processing on",
       [&](tav_handle h) {
         return tk.set_enum(h, TAV_FIPS_MODE_PROCESSING, TAV_FIPS_MODE_PROCESSING_ON);
       },
       fipsAvailable ? TAV_OK : TAV_ERROR_UNSUPPORTED},
      {"FIPS with the FIPS base library",
       [&](tav_handle h) {
         // Chooses the base library first and then turns FIPS processing on; an error of the first
         // call is passed on so that the assertion in the loop shows it.
         int rc = tk.set_enum(h, TAV_BASE_CRYPTO_LIBRARY, TAV_BASE_CRYPTO_OMW);
         return rc != TAV_OK ? rc
                             : tk.set_enum(h, TAV_FIPS_MODE_PROCESSING, TAV_FIPS_MODE_PROCESSING_ON);
       },
       fipsAvailable ? TAV_OK : TAV_ERROR_UNSUPPORTED},
      {"FIPS processing off",
       [&](tav_handle h) {
         return tk.set_enum(h, TAV_FIPS_MODE_PROCESSING, TAV_FIPS_MODE_PROCESSING_OFF);
       },
       TAV_OK},
      {"FIPS base library alone",
       [&](tav_handle h) { return tk.set_enum(h, TAV_BASE_CRYPTO_LIBRARY, TAV_BASE_CRYPTO_OMW); },
       TAV_OK},
      {"PKCS#11 driver path",
       [&](tav_handle h) { return tk.set_buffer(h, TAV_PKCS11_DRIVER_PATH, "/usr/lib/p11.so", 0); },
       TAV_ERROR_UNSUPPORTED},
      {"PKCS#11 token label",
       [&](tav_handle h) { return tk.set_buffer(h, TAV_PKCS11_TOKEN_LABEL, "token", 0); },
       TAV_ERROR_UNSUPPORTED},
      {"PKCS#11 token password",
       [&](tav_handle h) { return tk.set_buffer(h, TAV_PKCS11_TOKEN_PASSWORD, "1234", 0); },
       TAV_ERROR_UNSUPPORTED},
  };
  // A new environment for each row, as one setting must not affect the next. The password is set
  // in each of them, so a refusal cannot come from a missing password.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentHandle environment;
    openEnvironment(environment);
    tk.set_buffer(environment.handle, TAV_KEY_DATABASE_PASSWORD, m.password.c_str(), 0);
    tk.set_numeric(environment.handle, TAV_SESSION_TIMEOUT, 43200);
    tk.set_enum(environment.handle, TAV_PROTOCOL_TLS, TAV_PROTOCOL_TLS_ON);
    ASSERT_EQ(c.configure(environment.handle), TAV_OK);
    EXPECT_EQ(tk.environment_init(environment.handle), c.expected);
  }
}

// Table of misuse and boundary values on three handles: e is initialised, f is merely opened, and
// c is a connection on e without a handshake. The rows share these handles and run in order, so a
// row that reads a default must stand before one that successfully changes the same attribute, as
// with the session time-out.
TEST_F(TavSsl, ChecksHandlesIdentifiersAndValues) {
  EnvironmentHandle ready;
  readyEnvironment(ready);
  EnvironmentHandle fresh;
  ASSERT_EQ(tk.environment_open(&fresh.handle), TAV_OK);
  ConnectionHandle connection;
  ASSERT_EQ(tk.soc_open(ready.handle, &connection.handle), TAV_OK);
  tav_handle e = ready.handle;
  tav_handle f = fresh.handle;
  tav_handle c = connection.handle;
  tav_handle closed = nullptr;
  tk.environment_open(&closed);
  // Keeps the old pointer value, because closing works on the address of the variable it is given.
  // The row "closed handle" uses this copy to show that a handle is refused after its close.
  tav_handle stale = closed;
  tk.environment_close(&closed);
  int local = 0;
  // Points at valid memory that is no handle, so the toolkit has to recognise a stranger and not
  // merely a null pointer.
  tav_handle foreign = &local;
  std::string longText(5000, 'a');
  int number = 0;
  const char *text = nullptr;
  char buffer[4];

  struct Case {
    const char *name;
    std::function<int()> run;
    int expected;
  };
  // For the session time-out 0 and 86401 are refused and 86400 is accepted, so the upper limit
  // belongs to the range. The default, 43200, is read before that accepted change.
  const Case cases[] = {
      {"null handle", [&] { return tk.set_buffer(nullptr, TAV_KEY_DATABASE_FILE, "x", 0); },
       TAV_INVALID_HANDLE},
      {"foreign pointer", [&] { return tk.set_numeric(foreign, TAV_SESSION_TIMEOUT, 60); },
       TAV_INVALID_HANDLE},
      {"closed handle", [&] { return tk.environment_init(stale); }, TAV_INVALID_HANDLE},
      {"connection as environment", [&] { return tk.environment_init(c); }, TAV_INVALID_HANDLE},
      {"close twice", [&] {
         tav_handle h = nullptr;
         tk.environment_open(&h);
         tav_handle copy = h;
         tk.environment_close(&h);
         return tk.environment_close(&copy);
       }, TAV_INVALID_HANDLE},
      {"environment identifier on a connection",
       [&] { return tk.set_buffer(c, TAV_KEY_DATABASE_FILE, "x", 0); }, TAV_ATTRIBUTE_INVALID_ID},
      {"connection identifier on an environment",
       [&] { return tk.set_buffer(f, TAV_PEER_HOST_NAME, "x", 0); }, TAV_ATTRIBUTE_INVALID_ID},
      {"unknown identifier", [&] { return tk.set_buffer(f, 999, "x", 0); },
       TAV_ATTRIBUTE_INVALID_ID},
      {"read-only identifier", [&] { return tk.set_buffer(f, TAV_CONNECT_CIPHER_SPEC, "T1", 0); },
       TAV_ATTRIBUTE_INVALID_ID},
      {"null text", [&] { return tk.set_buffer(f, TAV_KEY_DATABASE_FILE, nullptr, 0); },
       TAV_ATTRIBUTE_INVALID_LENGTH},
      {"negative length", [&] { return tk.set_buffer(f, TAV_KEY_DATABASE_FILE, "x", -1); },
       TAV_ATTRIBUTE_INVALID_LENGTH},
      {"too long", [&] { return tk.set_buffer(f, TAV_KEY_DATABASE_FILE, longText.c_str(), 0); },
       TAV_ATTRIBUTE_INVALID_LENGTH},
      {"embedded NUL", [&] { return tk.set_buffer(f, TAV_KEY_DATABASE_FILE, "ab\0cd", 5); },
       TAV_ATTRIBUTE_INVALID_LENGTH},
      {"empty name", [&] { return tk.set_buffer(f, TAV_KEY_DATABASE_FILE, "", 0); },
       TAV_ATTRIBUTE_INVALID_LENGTH},
      {"explicit length", [&] {
         int rc = tk.set_buffer(f, TAV_KEY_DATABASE_FILE, "abcdef", 3);
         // -1 stands for a call that succeeded but stored the wrong text, and so differs from the
         // expected TAV_OK.
         return rc != TAV_OK ? rc : std::string(bufferAttribute(f, TAV_KEY_DATABASE_FILE)) == "abc"
                                        ? TAV_OK
                                        : -1;
       }, TAV_OK},
      {"password is write-only", [&] {
         tk.set_buffer(f, TAV_KEY_DATABASE_PASSWORD, "secret", 0);
         return tk.get_buffer(f, TAV_KEY_DATABASE_PASSWORD, &text, nullptr);
       }, TAV_ERROR_PERMISSION_DENIED},
      {"unset value", [&] { return tk.get_buffer(f, TAV_STASH_FILE, &text, nullptr); },
       TAV_INVALID_STATE},
      {"bad enumeration", [&] { return tk.set_enum(f, TAV_FIPS_MODE_PROCESSING, 999); },
       TAV_ATTRIBUTE_INVALID_ENUMERATION},
      {"SSL version 2 on", [&] { return tk.set_enum(c, TAV_PROTOCOL_SSLV2, TAV_PROTOCOL_SSLV2_ON); },
       TAV_ERROR_UNSUPPORTED},
      {"TLS off", [&] { return tk.set_enum(f, TAV_PROTOCOL_TLS, 519); },
       TAV_ATTRIBUTE_INVALID_ENUMERATION},
      {"name check value", [&] { return tk.set_enum(c, TAV_PEER_NAME_CHECK, 1); },
       TAV_ATTRIBUTE_INVALID_ENUMERATION},
      {"default FIPS setting", [&] {
         int rc = tk.get_enum(f, TAV_FIPS_MODE_PROCESSING, &number);
         return rc != TAV_OK ? rc : number;
       }, TAV_FIPS_MODE_PROCESSING_OFF},
      {"default session time-out", [&] {
         int rc = tk.get_numeric(f, TAV_SESSION_TIMEOUT, &number);
         return rc != TAV_OK ? rc : number;
       }, 43200},
      {"time-out 0", [&] { return tk.set_numeric(f, TAV_SESSION_TIMEOUT, 0); },
       TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE},
      {"time-out 86401", [&] { return tk.set_numeric(f, TAV_SESSION_TIMEOUT, 86401); },
       TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE},
      {"time-out 86400", [&] { return tk.set_numeric(f, TAV_SESSION_TIMEOUT, 86400); }, TAV_OK},
      {"negative socket", [&] { return tk.set_numeric(c, TAV_SOCKET_DESCRIPTOR, -1); },
       TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE},
      {"handshake limit 0", [&] { return tk.set_numeric(c, TAV_HANDSHAKE_TIMEOUT, 0); },
       TAV_ATTRIBUTE_INVALID_NUMERIC_VALUE},
      {"setting after init", [&] { return tk.set_buffer(e, TAV_KEY_DATABASE_FILE, "x", 0); },
       TAV_INVALID_STATE},
      {"enumeration after init",
       [&] { return tk.set_enum(e, TAV_FIPS_MODE_PROCESSING, TAV_FIPS_MODE_PROCESSING_OFF); },
       TAV_INVALID_STATE},
      {"init twice", [&] { return tk.environment_init(e); }, TAV_INVALID_STATE},
      {"callback", [&] { return tk.set_callback(e, 1, nullptr); }, TAV_ATTRIBUTE_INVALID_ID},
      {"callback on no handle", [&] { return tk.set_callback(nullptr, 1, nullptr); },
       TAV_INVALID_HANDLE},
      {"connection on an uninitialised environment", [&] {
         tav_handle h = nullptr;
         return tk.soc_open(f, &h);
       }, TAV_INVALID_STATE},
      {"handshake without a socket", [&] {
         tav_handle h = nullptr;
         tk.soc_open(e, &h);
         int rc = tk.soc_init(h);
         tk.soc_close(&h);
         return rc;
       }, TAV_INVALID_STATE},
      {"handshake on a file", [&] {
         tav_handle h = nullptr;
         tk.soc_open(e, &h);
         // Opens a valid descriptor that is no socket. The number is acceptable when it is set, so
         // the mistake can only appear in the handshake, as an input/output error.
         int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
         tk.set_numeric(h, TAV_SOCKET_DESCRIPTOR, fd);
         tk.set_buffer(h, TAV_PEER_HOST_NAME, "localhost", 0);
         int rc = tk.soc_init(h);
         tk.soc_close(&h);
         ::close(fd);
         return rc;
       }, TAV_ERROR_IO},
      {"read before the handshake", [&] { return tk.soc_read(c, buffer, sizeof buffer, &number); },
       TAV_INVALID_STATE},
      {"read without a buffer", [&] { return tk.soc_read(c, nullptr, 4, &number); },
       TAV_INVALID_BUFFER_SIZE},
      {"write of nothing", [&] { return tk.soc_write(c, buffer, 0, &number); },
       TAV_INVALID_BUFFER_SIZE},
      {"get without a pointer", [&] { return tk.get_buffer(e, TAV_KEY_DATABASE_FILE, nullptr, nullptr); },
       TAV_INVALID_BUFFER_SIZE},
  };
  for (const Case &test : cases) EXPECT_EQ(test.run(), test.expected) << test.name;
}

TEST_F(TavSsl, TavkdbCreatesAndListsKeyDatabases) {
  const std::string &d = m.directory;
  // The order is part of the check: the CA first, then the certificates in the order in which
  // SetUpTestSuite passed them to tavkdb.
  std::string expected =
      "ca: CN=Test CA\ncert client1: CN=client one\ncert client2: CN=client two\n";
  ProgramResult listed = runTavkdb(d, {"list", "--db", m.keyDatabase, "--password-file", m.passwordFile});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);
  // --stash takes no file name: tavkdb finds the stash by the name of the database, which the
  // table below examines.
  listed = runTavkdb(d, {"list", "--db", m.keyDatabase, "--stash"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);

  // The stash file name follows the key database name.
  struct NameCase {
    const char *database;
    const char *stash;
  };
  // The test directory's own name has a '.', which must not count.
  ASSERT_NE(d.find('.'), std::string::npos);
  // A suffix after the last '.' of the file name is replaced and a name without one gets .sth
  // added: "two.dots.p12" becomes "two.dots.sth", while "dir.d/inner" has its dot in the directory
  // and becomes "dir.d/inner.sth". A trailing dot counts as an empty suffix.
  const NameCase names[] = {
      {"plain", "plain.sth"}, {"my.db", "my.sth"}, {"two.dots.p12", "two.dots.sth"},
      {"dir.d/inner", "dir.d/inner.sth"}, {"trailing.", "trailing.sth"}};
  std::filesystem::create_directory(d + "/dir.d");
  for (const NameCase &c : names) {
    SCOPED_TRACE(c.database);
    ProgramResult created = runTavkdb(d, {"create", "--db", d + "/" + c.database, "--password-file",
                                          m.passwordFile, "--stash", "--ca", m.caPem});
    ASSERT_EQ(created.status, 0) << created.err;
    struct stat st;
    ASSERT_EQ(::stat((d + "/" + c.stash).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Listing through the stash shows that create and list derive the same name and that the stash
    // really opens its database.
    listed = runTavkdb(d, {"list", "--db", d + "/" + c.database, "--stash"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "ca: CN=Test CA\n");
  }

  // The text is distinctive so that the loop below can search the messages for it: a password the
  // user got wrong must not be printed either.
  writeFile(d + "/wrong", "not the password\n");
  // A file of 1,001 certificates: one more than a file may hold.
  std::string caText = readFile(m.caPem);
  std::string manyText;
  for (int i = 0; i < 1001; ++i) manyText += caText;
  // Keeps the file below one mebibyte, so that the expected refusal is about the number of
  // certificates and not about the size of the file.
  ASSERT_LT(manyText.size(), 1024u * 1024u);
  writeFile(d + "/many.pem", manyText);
  // A key database whose stash others may read.
  writeFile(d + "/open.kdb", readFile(m.keyDatabase));
  // Copies both files of a working database, so that the mode set on the next line is the sole
  // reason for the refusal.
  writeFile(d + "/open.sth", readFile(m.stashFile));
  ASSERT_EQ(::chmod((d + "/open.sth").c_str(), 0644), 0);
  // Status 1 stands for a command that was understood but failed, 2 for a wrong command line,
  // which is answered with the usage text. The message is matched in part, so the wording around
  // it may change.
  struct FailureCase {
    const char *name;
    std::vector<std::string> arguments;
    int status;
    const char *message;
  };
  const FailureCase failures[] = {
      {"wrong password", {"list", "--db", m.keyDatabase, "--password-file", d + "/wrong"}, 1,
       "cannot be opened with this password"},
      {"existing database",
       {"create", "--db", m.keyDatabase, "--password-file", m.passwordFile, "--ca", m.caPem}, 1,
       "exists already"},
      {"key of another certificate",
       {"create", "--db", d + "/mismatch.kdb", "--password-file", m.passwordFile, "--ca", m.caPem,
        "--cert", d + "/client1.pem", "--key", d + "/client2.key", "--label", "x"},
       1, "does not belong"},
      {"duplicate label",
       {"create", "--db", d + "/twice.kdb", "--password-file", m.passwordFile, "--ca", m.caPem,
        "--cert", d + "/client1.pem", "--key", d + "/client1.key", "--label", "same", "--cert",
        d + "/client2.pem", "--key", d + "/client2.key", "--label", "same"},
       1, "holds a label twice"},
      {"a key is not a certificate",
       {"create", "--db", d + "/bad.kdb", "--password-file", m.passwordFile, "--ca",
        d + "/client1.key"},
       1, "does not hold PEM certificates"},
      {"1,001 certificates in one file",
       {"create", "--db", d + "/many.kdb", "--password-file", m.passwordFile, "--ca", d + "/many.pem"},
       1, "holds more than 1000 certificates"},
      {"stash readable by others", {"list", "--db", d + "/open.kdb", "--stash"}, 1,
       "may be read by other users"},
      {"missing label",
       {"create", "--db", d + "/nolabel.kdb", "--password-file", m.passwordFile, "--ca", m.caPem,
        "--cert", d + "/client1.pem", "--key", d + "/client1.key"},
       2, "usage"},
      {"no password source", {"list", "--db", m.keyDatabase}, 2, "usage"},
      {"unknown command", {"remove", "--db", m.keyDatabase}, 2, "usage"},
  };
  for (const FailureCase &c : failures) {
    SCOPED_TRACE(c.name);
    ProgramResult result = runTavkdb(d, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Neither the real password nor the wrong one may appear in an error message, where it could
    // end up in a log.
    EXPECT_EQ(result.err.find(m.password), std::string::npos);
    EXPECT_EQ(result.err.find("not the password"), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
  struct stat st;
  // The refused commands must not leave a database behind: a half-made file would make the next
  // create with that name fail because it exists already.
  EXPECT_NE(::stat((d + "/mismatch.kdb").c_str(), &st), 0);
  EXPECT_NE(::stat((d + "/twice.kdb").c_str(), &st), 0);
  EXPECT_NE(::stat((d + "/many.kdb").c_str(), &st), 0);
}

// --help prints the usage on standard output and succeeds, as tavldap's does;
// a wrong command line prints it on standard error with status 2.
TEST_F(TavSsl, TavkdbHelpGoesToStandardOutput) {
  const std::string &d = m.directory;
  // Help is honoured wherever it stands, even after a command whose other arguments are incomplete
  // or name a database that does not exist.
  const std::vector<std::string> asks[] = {{"--help"}, {"-h"}, {"create", "--help"}, {"list", "--db", "x", "--help"}};
  for (const std::vector<std::string> &arguments : asks) {
    ProgramResult result = runTavkdb(d, arguments);
    EXPECT_EQ(result.status, 0) << arguments.back();
    // rfind with position 0 can match at the start alone, so the usage must be the first thing
    // printed.
    EXPECT_EQ(result.out.rfind("usage: tavkdb", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
  // No arguments at all count as a wrong command line: the same usage text, but on standard error
  // and with status 2, so that a script does not take it for a result.
  ProgramResult wrong = runTavkdb(d, {});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("usage: tavkdb"), std::string::npos);
}

}  // namespace
