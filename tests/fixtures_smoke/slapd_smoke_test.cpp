// The private slapd fixture against Debian's ldap-utils and a raw socket:
// the seed is there over TCP and ldapi, the options reach slapd, restarts
// keep the port and the data, servers run side by side, and nothing is left
// behind however the test process ends. Also scripts/test-slapd.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap_pdu.h"
#include "net.h"
#include "process.h"
#include "raw_client.h"
#include "slapd_fixture.h"

namespace {

using quv::test::CommandResult;
using quv::test::RawLdapClient;
using quv::test::SlapdEnvironment;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;
namespace pdu = quv::test::pdu;
using namespace std::chrono_literals;

// The variable exists for its initializer: registration has to happen before the tests run, and
// static initialization does that without a main() here. GoogleTest takes ownership of the
// environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SlapdEnvironment());

// Kept in alphabetical order, because search_people() returns sorted names and the vectors are
// compared element by element.
const std::vector<std::string> kSeededPeople = {"alice", "bob", "carol", "dave", "jose", "special"};

// One server serves several tests, so each has to leave it as found: running, not paused, and
// holding just the seed. Tests that kill a server or need other options create their own.
SlapdServer& shared() { return SlapdEnvironment::server(); }

// Runs an ldap-utils program untouched by the machine's or the user's ldap.conf.
CommandResult ldap_tool(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
  quv::test::CommandOptions options;
  // Bounds a tool that waits on a server that does not answer.
  options.timeout = 30s;
  options.environment = {"LDAPCONF=/dev/null", "LDAPRC=quv-test-no-ldaprc"};
  // Lets a caller add settings for one run, as the TLS test does with its LDAPTLS_ variables.
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  return quv::test::run_command(argv, options);
}

// The values of "attribute: value" lines of unwrapped LDIF, in order.
std::vector<std::string> values(const std::string& ldif, const std::string& attribute) {
  std::vector<std::string> found;
  std::istringstream lines(ldif);
  // The blank after the colon is part of the prefix, so base64 values, written "cn:: ...", are not
  // returned. With "uid", the line "uid: alice" loses five characters and yields "alice". A folded
  // value would be cut at its first line, hence ldif-wrap=no in the searches.
  const std::string prefix = attribute + ": ";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link still counts as something left
  // behind.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// False once pid has ended, also when it is a zombie that nobody reaps.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain blanks or ')', so the state
  // letter is looked up after the last one: in "123 (slapd) Z" it is two characters further. A
  // line that cannot be parsed counts as alive.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once even
// with a zero timeout, and it must be harmless to call repeatedly.
template <typename Condition>
bool eventually(std::chrono::milliseconds timeout, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// connection holds the ldapsearch arguments for address and identity, and suffix picks the tree. A
// failed search is reported here without ending the test; the caller then compares whatever names
// were printed.
std::vector<std::string> search_people(const std::vector<std::string>& connection, const std::string& suffix) {
  std::vector<std::string> argv = {"ldapsearch", "-LLL", "-o", "ldif-wrap=no"};
  argv.insert(argv.end(), connection.begin(), connection.end());
  argv.insert(argv.end(), {"-b", "ou=people," + suffix, "(objectClass=inetOrgPerson)", "uid"});
  const CommandResult result = ldap_tool(argv);
  EXPECT_TRUE(result.ok()) << result.describe(argv);
  // Search results carry no promised order, so the names are sorted before comparison.
  return sorted(values(result.out, "uid"));
}

// An LDAP bind over a raw socket; the result code of the response, or -1.
int raw_bind(std::uint16_t port, const std::string& dn, const std::string& password,
             std::chrono::milliseconds timeout = 5000ms) {
  RawLdapClient client(port);
  client.send(pdu::bind_request(1, dn, password));
  const auto response = client.receive_pdu(timeout);
  // Silence until the timeout, another kind of message and an undecodable result all give -1,
  // which no LDAP result code uses.
  if (!response || pdu::operation_tag(*response) != pdu::kBindResponse) return -1;
  return pdu::result_code(*response).value_or(-1);
}

TEST(SlapdSmokeTest, FindsTheSeedOverEveryTransport) {
  SlapdServer& server = shared();
  const struct Case {
    const char* name;
    std::vector<std::string> connection;
  } cases[] = {
      {"TCP, simple bind as the root DN", {"-x", "-H", server.url(), "-D", server.root_dn(), "-w", server.root_password()}},
      {"TCP, simple bind as a seeded person",
       {"-x", "-H", server.url(), "-D", "uid=alice,ou=people," + server.suffix(), "-w", server.user_password()}},
      {"TCP, anonymous", {"-x", "-H", server.url()}},
      {"ldapi, SASL EXTERNAL", {"-Y", "EXTERNAL", "-Q", "-H", server.ldapi_url()}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(search_people(test.connection, server.suffix()), kSeededPeople);
  }
  // Over ldapi, EXTERNAL takes the identity from the peer's process credentials, so no password is
  // passed. The output is compared whole, with its "dn:" prefix and final newline.
  const std::vector<std::string> whoami = {"ldapwhoami", "-Y", "EXTERNAL", "-Q", "-H", server.ldapi_url()};
  const CommandResult identity = ldap_tool(whoami);
  ASSERT_TRUE(identity.ok()) << identity.describe(whoami);
  EXPECT_EQ(identity.out, "dn:" + SlapdServer::peercred_dn() + "\n");
}

TEST(SlapdSmokeTest, AnswersHandEncodedRequests) {
  SlapdServer& server = shared();
  const struct Case {
    const char* name;
    std::string dn;
    std::string password;
    // LDAP result code: 0 is success, 49 is invalidCredentials.
    int code;
  } cases[] = {
      {"anonymous", "", "", 0},
      {"root DN, right password", server.root_dn(), server.root_password(), 0},
      {"root DN, wrong password", server.root_dn(), server.root_password() + "x", 49},
      {"seeded person, right password", "uid=bob,ou=people," + server.suffix(), server.user_password(), 0},
      {"seeded person, wrong password", "uid=bob,ou=people," + server.suffix(), "wrong", 49},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(raw_bind(server.port(), test.dn, test.password), test.code);
  }

  // The whole seed, anonymously: 11 entries, then a successful done.
  RawLdapClient client(server.port());
  client.send(pdu::search_request(2, server.suffix()));
  int entries = 0;
  // The bound keeps the test finite if the done never comes. Normally the loop leaves at the first
  // message that is not an entry, the twelfth here.
  for (int i = 0; i < 100; ++i) {
    const auto message = client.receive_pdu(5000ms);
    ASSERT_TRUE(message);
    EXPECT_EQ(pdu::message_id(*message), 2);
    if (pdu::operation_tag(*message) == pdu::kSearchResultEntry) {
      ++entries;
      continue;
    }
    EXPECT_EQ(pdu::operation_tag(*message), pdu::kSearchResultDone);
    EXPECT_EQ(pdu::result_code(*message), 0);
    break;
  }
  // This also relies on the other tests: an entry left on the shared server would make it 12.
  EXPECT_EQ(entries, 11);
}

TEST(SlapdSmokeTest, AddsModifiesAndDeletesEntries) {
  SlapdServer& server = shared();
  const std::string dn = "uid=added,ou=people," + server.suffix();
  server.add_ldif("dn: " + dn + "\nobjectClass: inetOrgPerson\nuid: added\ncn: Added Person\nsn: Person\n");
  // Reads the value back through a search, so the check covers what the server stored and not just
  // that the add returned.
  EXPECT_EQ(values(server.search(dn, "(objectClass=*)", "base", {"cn"}), "cn"), std::vector<std::string>{"Added Person"});
  server.modify_ldif("dn: " + dn + "\nchangetype: modify\nreplace: cn\ncn: Renamed Person\n");
  EXPECT_EQ(values(server.search(dn, "(objectClass=*)", "base", {"cn"}), "cn"),
            std::vector<std::string>{"Renamed Person"});
  // Part of the test and also its cleanup, since the shared server must go back to the bare seed.
  server.modify_ldif("dn: " + dn + "\nchangetype: delete\n");
  // A missing entry gives empty text rather than an exception.
  EXPECT_EQ(server.search(dn, "(objectClass=*)", "base"), "");
  // o=elsewhere lies outside the served suffix, so the add has to be refused, and the refusal must
  // surface as an exception.
  EXPECT_THROW(server.add_ldif("dn: cn=nowhere,o=elsewhere\nobjectClass: organizationalRole\ncn: nowhere\n"),
               std::runtime_error);
}

TEST(SlapdSmokeTest, PausedServerAnswersAfterResume) {
  SlapdServer& server = shared();
  server.pause();
  RawLdapClient client(server.port());  // The kernel still completes connections.
  client.send(pdu::bind_request(1));
  // EXPECT rather than ASSERT: a fatal failure would return here and leave the shared server
  // paused for the tests after it.
  EXPECT_FALSE(client.receive_pdu(300ms));
  server.resume();
  // The request is not sent again. It waited in the socket while slapd was stopped and is answered
  // now.
  const auto response = client.receive_pdu(5000ms);
  ASSERT_TRUE(response);
  EXPECT_EQ(pdu::result_code(*response), 0);
}

TEST(SlapdSmokeTest, RestartsOnTheSamePortWithItsData) {
  SlapdServer server;
  // Added before the first start, so add_ldif has to work without a running slapd; the entry added
  // after kill() checks the same for a stopped one.
  server.add_ldif("dn: cn=before-start,o=example\nobjectClass: organizationalRole\ncn: before-start\n");
  server.start();
  const std::uint16_t port = server.port();
  const pid_t first_pid = server.pid();
  server.add_ldif("dn: cn=while-running,o=example\nobjectClass: organizationalRole\ncn: while-running\n");

  server.restart();
  EXPECT_EQ(server.port(), port);
  // The new pid shows that a new process took over the port.
  EXPECT_NE(server.pid(), first_pid);

  server.kill();
  EXPECT_FALSE(server.running());
  // A refused connection shows the listener itself is gone, beyond what running() reports.
  EXPECT_FALSE(quv::test::can_connect_tcp("127.0.0.1", port));
  server.add_ldif("dn: cn=while-stopped,o=example\nobjectClass: organizationalRole\ncn: while-stopped\n");
  server.start();
  EXPECT_EQ(server.port(), port);

  // The URL is built from the port saved before the restarts, so a server that had moved would not
  // be found. Scope "one" reads the direct children of o=example, and the filter leaves the three
  // entries added here.
  const std::vector<std::string> argv = {"ldapsearch", "-LLL", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port),
                                         "-b", "o=example", "-s", "one", "(objectClass=organizationalRole)", "cn"};
  const CommandResult result = ldap_tool(argv);
  ASSERT_TRUE(result.ok()) << result.describe(argv);
  EXPECT_EQ(sorted(values(result.out, "cn")),
            (std::vector<std::string>{"before-start", "while-running", "while-stopped"}));
}

TEST(SlapdSmokeTest, TwoServersRunSideBySide) {
  SlapdOptions options;
  // The seed has to follow the suffix: the same six people are expected below
  // ou=people,dc=second,dc=test.
  options.suffix = "dc=second,dc=test";
  SlapdServer second(options);
  second.start();
  SlapdServer& first = shared();
  EXPECT_NE(first.port(), second.port());
  EXPECT_NE(first.directory(), second.directory());
  EXPECT_EQ(second.root_dn(), "cn=admin,dc=second,dc=test");
  EXPECT_EQ(search_people({"-x", "-H", second.url()}, second.suffix()), kSeededPeople);
  EXPECT_EQ(search_people({"-x", "-H", first.url()}, first.suffix()), kSeededPeople);
  const std::vector<std::string> elsewhere = {"ldapsearch", "-x", "-H", second.url(), "-b", first.suffix()};
  EXPECT_EQ(ldap_tool(elsewhere).exit_code, 32);  // No such object: each serves its own suffix only.
}

TEST(SlapdSmokeTest, OptionsReachTheConfiguration) {
  SlapdOptions options;
  options.modules = {"sssvlv"};
  options.database_config = {"overlay sssvlv"};
  options.schema_files = {"nis"};
  // Six people match the anonymous search, so it stops after three with code 4. The root DN is
  // exempt from limits, which is why the sorting case binds as root to see all six.
  options.global_config = {"sizelimit 3"};
  options.ldapi_identity_dn = "uid=alice,ou=people,o=example";
  // slapd applies the first "access to" clause that matches, so the rule for cn=secret must
  // precede the one for everything. Lines starting with a tab continue the clause above them.
  options.access_rules = {
      "access to dn.base=\"cn=secret,o=example\"",
      "\tby dn.exact=\"uid=alice,ou=people,o=example\" read",
      "\tby * none",
      "access to * by * read",
  };
  // cn=staff is a posixGroup, a class from the nis schema, so loading this seed already depends on
  // schema_files.
  options.seed_ldif = {
      "dn: cn=secret,o=example\nobjectClass: organizationalRole\ncn: secret\n",
      "dn: cn=staff,ou=groups,o=example\nobjectClass: posixGroup\ncn: staff\ngidNumber: 500\n",
  };
  // Port 0 lets the system choose, so the call serves as a test of whether ::1 can be bound at
  // all. Without IPv6 that part is skipped.
  const bool ipv6 = quv::test::port_is_free("::1", 0);
  options.listen_ipv6 = ipv6;
  SlapdServer server(options);
  server.start();

  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    // Expected names in the order printed. Empty means they are not compared, not that none may
    // appear.
    std::vector<std::string> uids;
  } cases[] = {
      {"module and overlay: server-side sort, descending by sn (case-ignoring order)",
       {"-x", "-H", server.url(), "-D", server.root_dn(), "-w", server.root_password(), "-E", "!sss=-sn:2.5.13.3", "-b",
        "ou=people,o=example", "(objectClass=inetOrgPerson)", "uid"},
       0,
       {"special", "jose", "dave", "carol", "bob", "alice"}},
      {"global line: the size limit of an anonymous search",
       {"-x", "-H", server.url(), "-b", "ou=people,o=example", "(objectClass=inetOrgPerson)", "uid"},
       4,
       {}},
      {"schema file: an entry of a nis class",
       {"-x", "-H", server.url(), "-b", "ou=groups,o=example", "(objectClass=posixGroup)", "gidNumber"},
       0,
       {}},
      {"access rules: hidden from anonymous", {"-x", "-H", server.url(), "-b", "cn=secret,o=example"}, 32, {}},
      {"ldapi identity: mapped, and allowed to read",
       {"-Y", "EXTERNAL", "-Q", "-H", server.ldapi_url(), "-b", "cn=secret,o=example", "cn"},
       0,
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> argv = {"ldapsearch", "-LLL", "-o", "ldif-wrap=no"};
    argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
    const CommandResult result = ldap_tool(argv);
    // ldapsearch exits with the LDAP result code. The hidden entry gives 32, no such object,
    // rather than an access error, because "none" withholds even its existence.
    EXPECT_EQ(result.exit_code, test.exit_code) << result.describe(argv);
    if (!test.uids.empty()) {
      // Compared unsorted on purpose: the order is what the server-side sort has to prove.
      EXPECT_EQ(values(result.out, "uid"), test.uids);
    }
    if (test.exit_code == 4) {
      EXPECT_EQ(values(result.out, "uid").size(), 3u);
    }
  }
  // The table checks exit codes alone for these entries, and a search that matches nothing also
  // exits with 0. These two searches confirm the values are really there.
  EXPECT_EQ(values(server.search("ou=groups,o=example", "(cn=staff)"), "gidNumber"), std::vector<std::string>{"500"});
  EXPECT_EQ(values(server.search("cn=secret,o=example", "(objectClass=*)", "base"), "cn"),
            std::vector<std::string>{"secret"});
  const std::vector<std::string> whoami = {"ldapwhoami", "-Y", "EXTERNAL", "-Q", "-H", server.ldapi_url()};
  // ldapi_identity_dn replaces the peer credential name that the shared server reports for the
  // same command.
  EXPECT_EQ(ldap_tool(whoami).out, "dn:uid=alice,ou=people,o=example\n");
  if (ipv6) {
    // Same port number on ::1. Binding as the root DN avoids the size limit of 3, which would cut
    // the six names short.
    EXPECT_EQ(search_people({"-x", "-H", "ldap://[::1]:" + std::to_string(server.port()), "-D", server.root_dn(), "-w",
                             server.root_password()},
                            server.suffix()),
              kSeededPeople);
  }
}

TEST(SlapdSmokeTest, ServesLdapsAndStartTls) {
  std::string scratch = std::filesystem::temp_directory_path().string() + "/quv-tls-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer, and
  // the paths below must be built after it.
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  const std::string certificate = scratch + "/server.pem";
  const std::string key = scratch + "/server.key";
  // Self-signed, so the certificate also acts as its own authority. The client checks the address
  // it connects to, hence the IP entry in subjectAltName. -nodes leaves the key unencrypted, so
  // nobody is asked for a passphrase.
  const std::vector<std::string> make_certificate = {
      "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out",
      certificate};
  const CommandResult made = quv::test::run_command(make_certificate);
  ASSERT_TRUE(made.ok()) << made.describe(make_certificate);

  SlapdOptions options;
  options.tls = quv::test::SlapdTls{certificate, key, certificate, "never"};
  {
    // The inner scope destroys the server before the scratch directory with its certificate and
    // key is removed.
    SlapdServer server(options);
    server.start();
    EXPECT_NE(server.ldaps_port(), 0);
    EXPECT_NE(server.ldaps_port(), server.port());
    EXPECT_EQ(server.ldaps_url(), "ldaps://127.0.0.1:" + std::to_string(server.ldaps_port()));
    // "demand" makes the client refuse a certificate it cannot verify. The failing case keeps that
    // setting but omits the CA file, so trust is all that differs from the first case.
    const std::vector<std::string> trusted = {"LDAPTLS_CACERT=" + certificate, "LDAPTLS_REQCERT=demand"};
    const struct Case {
      const char* name;
      std::vector<std::string> connection;
      std::vector<std::string> environment;
      bool succeeds;
    } cases[] = {
        {"ldaps, trusted certificate", {"-H", server.ldaps_url()}, trusted, true},
        {"StartTLS on the plain port, trusted certificate", {"-ZZ", "-H", server.url()}, trusted, true},
        {"ldaps, certificate not trusted", {"-H", server.ldaps_url()}, {"LDAPTLS_REQCERT=demand"}, false},
    };
    // The StartTLS case uses -ZZ, which fails if TLS cannot be set up; a single -Z would carry on
    // in plain text and prove nothing.
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      std::vector<std::string> argv = {"ldapsearch", "-LLL", "-x"};
      argv.insert(argv.end(), test.connection.begin(), test.connection.end());
      argv.insert(argv.end(), {"-b", "o=example", "-s", "base", "o"});
      const CommandResult result = ldap_tool(argv, test.environment);
      EXPECT_EQ(result.ok(), test.succeeds) << result.describe(argv);
      if (test.succeeds) {
        EXPECT_EQ(values(result.out, "o"), std::vector<std::string>{"example"});
      }
    }
  }
  std::filesystem::remove_all(scratch);
}

TEST(SlapdSmokeTest, RootPasswordComesFromTheSetting) {
  const char* saved = std::getenv("QUV_TEST_ROOT_PASSWORD");
  // Copied, because the pointer from getenv may no longer be valid once the variable is changed.
  const std::string saved_value = saved ? saved : "";
  ::setenv("QUV_TEST_ROOT_PASSWORD", "from the environment", 1);
  // These servers are never started: the password is settled without a running slapd.
  EXPECT_EQ(SlapdServer().root_password(), "from the environment");
  SlapdOptions options;
  options.root_password = "from the options";
  // The variable is still set at this point, so this shows that the option takes precedence over
  // it.
  EXPECT_EQ(SlapdServer(options).root_password(), "from the options");
  ::unsetenv("QUV_TEST_ROOT_PASSWORD");
  // With neither option nor variable the password is generated: 24 characters, and different for
  // another server.
  const std::string one = SlapdServer().root_password();
  EXPECT_EQ(one.size(), 24u);
  EXPECT_NE(one, SlapdServer().root_password());
  // Put back only if it was set before; otherwise the variable stays unset, as it was.
  if (saved) ::setenv("QUV_TEST_ROOT_PASSWORD", saved_value.c_str(), 1);
}

TEST(SlapdSmokeTest, LeavesNothingBehind) {
  // Directory and pid live outside the inner scope because they are checked after the server's
  // destruction.
  std::string directory;
  pid_t pid = -1;
  {
    SlapdServer server;
    server.start();
    directory = server.directory();
    pid = server.pid();
    // Makes the later check meaningful: the directory was there, with the ldapi socket in it,
    // while the server ran.
    ASSERT_TRUE(exists(directory + "/ldapi"));
  }
  // Checked at once, without polling: the destructor must have finished the cleanup when it
  // returns.
  EXPECT_FALSE(exists(directory));
  EXPECT_FALSE(process_alive(pid));

  // A test process that ends without destroying its server: by exit(), the
  // atexit handler cleans up before the process is gone; by SIGKILL, the
  // death signal ends slapd and the janitor removes the directory.
  const struct Case {
    const char* mode;
    // A process ended by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
    // 137.
    int exit_code;
  } cases[] = {{"exit", 0}, {"kill", 128 + SIGKILL}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.mode);
    const std::vector<std::string> argv = {QUV_ORPHAN_PROGRAM, test.mode};
    const CommandResult result = quv::test::run_command(argv);
    ASSERT_EQ(result.exit_code, test.exit_code) << result.describe(argv);
    std::istringstream printed(result.out);
    std::string orphan_directory;
    pid_t orphan_pid = -1;
    // Reads the helper's "DIRECTORY PID" line. Extraction stops at blanks, so the directory name
    // must not contain any.
    ASSERT_TRUE(printed >> orphan_directory >> orphan_pid) << result.describe(argv);
    // Polled, since after SIGKILL the cleanup runs in other processes and may end later than the
    // helper. This process is not slapd's parent and cannot wait for it by pid.
    EXPECT_TRUE(eventually(10s, [&] { return !process_alive(orphan_pid); }));
    EXPECT_TRUE(eventually(10s, [&] { return !exists(orphan_directory); })) << orphan_directory;
  }
}

TEST(SlapdScriptTest, StartsAndStopsAServer) {
  const std::string script = std::string(QUV_SOURCE_DIR) + "/scripts/test-slapd";
  const std::vector<std::string> start = {script};
  const CommandResult started = quv::test::run_command(start);
  ASSERT_TRUE(started.ok()) << started.describe(start);
  std::vector<std::string> lines;
  std::istringstream output(started.out);
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  // Six lines in a fixed order: URL, ldapi URL, directory, pid, root DN and password file. The
  // fatal check protects the indexing below.
  ASSERT_EQ(lines.size(), 6u) << started.out;
  const std::string& url = lines[0];
  const std::string& ldapi_url = lines[1];
  const std::string& directory = lines[2];
  const pid_t pid = std::stoi(lines[3]);
  EXPECT_EQ(url.rfind("ldap://127.0.0.1:", 0), 0u) << url;
  // %2F is the encoded slash that opens the socket's path; a plain one would end the host part of
  // the URL.
  EXPECT_EQ(ldapi_url.rfind("ldapi://%2F", 0), 0u) << ldapi_url;
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(lines[4], "cn=admin,o=example");
  // -y reads the password from the file named in the last line, so it does not appear among the
  // arguments.
  EXPECT_EQ(search_people({"-x", "-H", url, "-D", lines[4], "-y", lines[5]}, "o=example"), kSeededPeople);
  EXPECT_EQ(search_people({"-Y", "EXTERNAL", "-Q", "-H", ldapi_url}, "o=example"), kSeededPeople);

  // The directory alone identifies the server to stop. Once --stop returns, directory and process
  // must both be gone, so neither check polls.
  const std::vector<std::string> stop = {script, "--stop", directory};
  const CommandResult stopped = quv::test::run_command(stop);
  EXPECT_TRUE(stopped.ok()) << stopped.describe(stop);
  EXPECT_FALSE(exists(directory));
  EXPECT_FALSE(process_alive(pid));

  // --env prints assignments for a shell; started and stopped from one.
  const std::vector<std::string> shell = {
      "bash", "-c",
      "set -e; eval \"$(\"$0\" --env --suffix dc=shell,dc=test)\"; "
      "printf '%s\\n' \"$QUV_SLAPD_URL\" \"$QUV_SLAPD_SUFFIX\" \"$QUV_SLAPD_ROOT_DN\" \"$QUV_SLAPD_DIR\"; "
      "ldapsearch -LLL -x -H \"$QUV_SLAPD_URL\" -D \"$QUV_SLAPD_ROOT_DN\" -y \"$QUV_SLAPD_ROOT_PASSWORD_FILE\" "
      "-b \"$QUV_SLAPD_SUFFIX\" -s base dc; "
      "\"$0\" --stop \"$QUV_SLAPD_DIR\"",
      script};
  // With bash -c the first argument after the command text becomes $0, here the script's path.
  // Running through ldap_tool shields the ldapsearch inside from local configuration.
  const CommandResult session = ldap_tool(shell);
  ASSERT_TRUE(session.ok()) << session.describe(shell);
  std::istringstream printed(session.out);
  std::string shell_url, shell_suffix, shell_root, shell_directory;
  // printf writes the first four lines, ahead of the LDIF from ldapsearch.
  ASSERT_TRUE(std::getline(printed, shell_url) && std::getline(printed, shell_suffix) &&
              std::getline(printed, shell_root) && std::getline(printed, shell_directory));
  EXPECT_EQ(shell_url.rfind("ldap://127.0.0.1:", 0), 0u);
  EXPECT_EQ(shell_suffix, "dc=shell,dc=test");
  EXPECT_EQ(shell_root, "cn=admin,dc=shell,dc=test");
  // Searching the whole output is fine: the printed suffix starts with "dc=", not "dc: ", so only
  // the LDIF line matches.
  EXPECT_EQ(values(session.out, "dc"), std::vector<std::string>{"shell"});
  EXPECT_FALSE(exists(shell_directory));
}

}  // namespace
