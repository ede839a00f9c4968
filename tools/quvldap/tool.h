// What the subcommands of quvldap share: the parsed command line, the
// session (connect, bind, waiting for results with Ctrl-C and time limits)
// and the error report.
#pragma once

#include <ldap.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quvldap {

// Exit statuses that are not LDAP result codes of the server.
constexpr int kExitUsage = 2;  // a wrong command line

// A wrong command line: its message is printed with a hint to --help and
// the program exits with kExitUsage.
struct UsageError {
    std::string message;
};

// A failure that ends the subcommand with an LDAP result code (the exit
// status) and a message already composed.
struct Failure {
    int code;
    std::string message;
};

struct Options {
    std::string command;
    std::vector<std::string> uris;
    std::string base;
    int scope = LDAP_SCOPE_SUBTREE;
    std::string bindDN;
    std::optional<std::string> password;  // -w, -W or -y
    std::string saslMechanism;            // -Y
    int startTls = 0;                     // -Z once, -ZZ twice
    int sizeLimit = 0;
    int timeLimit = 0;
    // -E pr=N: pages of N entries; 0 switches paging off; unset, search
    // pages by itself when the server offers it (see search.cpp).
    std::optional<unsigned long> pageSize;
    std::string sortKeys;        // -S
    std::optional<double> networkTimeout;
    std::string keyDatabase;     // -o keydb=FILE, for ldaps
    bool dryRun = false;         // -n
    bool verbose = false;        // -v
    bool quiet = false;          // -q
    bool continueOnError = false;  // -c
    bool addWithoutChangetype = false;  // -a
    bool allowFileUrls = false;
    bool attributesOnly = false;  // -A
    std::string file;             // -f
    std::size_t wrap = 76;        // -o ldif-wrap=N|no
    // passwd
    std::optional<std::string> oldPassword, newPassword;
    // rename
    bool deleteOldRdn = false;  // -r
    std::optional<std::string> newSuperior;
    std::vector<std::string> arguments;  // what follows the options
};

// Parses the command line after the subcommand name; prints --help and
// exits 0 when asked.
Options parseOptions(const std::string& command, int argc, char** argv);
// The usage text of a subcommand (or of the program for an empty name).
std::string usageText(const std::string& command);

// Reads a password from the terminal without echo; Failure when there is none.
std::string promptPassword(const std::string& prompt);
// Reads a password file (at most 1 KB; one trailing line end is dropped),
// warning when others may read it.
std::string readPasswordFile(const std::string& path);

// The result of an operation: its code, texts and response controls.
struct Result {
    int code = LDAP_SUCCESS;
    std::string matched;
    std::string message;
    std::vector<std::string> referrals;
    LDAPControl** controls = nullptr;  // owned
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    ~Result();
};

// A connected, bound session; unbinds when destroyed.
class Session {
public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    LDAP* handle() const { return m_ld; }

    // Waits for the result of msgid, handing every search entry and reference
    // to onMessage (which must not free it). Ctrl-C abandons the operation
    // (Failure 88); the -l time limit abandons it when it has passed
    // (Failure 85). A failed wait is a Failure with the session's code.
    Result wait(int msgid, const std::string& operation,
                const std::function<void(LDAPMessage*)>& onMessage = {},
                LDAPMessage** extendedResult = nullptr);

    // Throws the Failure of a call that returned code.
    [[noreturn]] void fail(const std::string& operation, int code) const;

private:
    void bind();

    const Options& m_options;
    LDAP* m_ld = nullptr;
};

// The error report of a result: "quvldap: OPERATION: TEXT (CODE)" and the
// matched DN and additional information on their own lines.
std::string describe(const std::string& operation, int code, const std::string& matched = {},
                     const std::string& message = {});

// Set by the SIGINT handler; the waits look at it.
bool interrupted();
void installInterruptHandler();

// The subcommands; each returns the exit status.
int runSearch(const Options& options);
int runCompare(const Options& options);
int runAdd(const Options& options);
int runModify(const Options& options);
int runDelete(const Options& options);
int runRename(const Options& options);
int runPasswd(const Options& options);
int runWhoami(const Options& options);

}  // namespace quvldap
