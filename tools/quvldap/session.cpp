// The session of a quvldap run: the servers of the -H URIs, the secure
// layer, the bind, and the wait for results that Ctrl-C and the time limit
// can end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "ldif.h"
#include "tool.h"

namespace quvldap {

namespace {

// Opens and authenticates the connection of a run and waits for the answers to its operations. The
// Session constructor turns the URIs into a host list, creates the library handle, sets version
// and timeout, starts TLS if asked and binds last, so that the password is sent after the TLS
// step. Results come through Session::wait, which polls in short steps so that it can notice
// Ctrl-C and the deadline. The signal handler and the waiting code share one flag. Password input
// from terminal or file and the error texts are here too.
volatile std::sig_atomic_t s_interrupted = 0;

// The handler does no more than store to a sig_atomic_t, which is permitted in a signal handler;
// abandoning the operation is left to Session::wait. Nothing resets the flag, so after one Ctrl-C
// each later wait cancels at once.
extern "C" void onInterrupt(int) { s_interrupted = 1; }

// Overwrites a secret in a way the compiler may not drop.
void wipe(std::string& secret) {
    // Writes through a volatile pointer count as visible effects and have to be carried out. The
    // loop must run before clear(), which sets the size to 0.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        p[i] = 0;
    }
    secret.clear();
}

// The kind decides how hostList reads the server part, which default port it adds, and which
// library call creates the handle.
enum class Transport { plain, ssl, local };

// The host list of the library ("host:port /path ...") for the -H URIs,
// which must all use one scheme.
std::string hostList(const std::vector<std::string>& uris, Transport& transport) {
    std::string hosts;
    for (std::size_t i = 0; i < uris.size(); ++i) {
        const std::string& uri = uris[i];
        const std::size_t schemeEnd = uri.find("://");
        if (schemeEnd == std::string::npos) {
            throw UsageError{"\"" + uri + "\" is not an ldap://, ldaps:// or ldapi:// URI"};
        }
        std::string scheme = uri.substr(0, schemeEnd);
        for (char& c : scheme) {
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which a plain char above 127 can have.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        Transport kind;
        if (scheme == "ldap") {
            kind = Transport::plain;
        } else if (scheme == "ldaps") {
            kind = Transport::ssl;
        } else if (scheme == "ldapi") {
            kind = Transport::local;
        } else {
            throw UsageError{"\"" + uri + "\" is not an ldap://, ldaps:// or ldapi:// URI"};
        }
        // The first URI fixes the transport and the others are compared with it, since one handle
        // is created for the whole list, either with or without TLS.
        if (i == 0) {
            transport = kind;
        } else if (kind != transport) {
            throw UsageError{"all -H URIs must use the same scheme"};
        }
        const std::string rest = uri.substr(schemeEnd + 3);
        // A DN or query after the server is dropped. A socket path survives this cut because its
        // slashes are percent-encoded: "%2Frun%2Fldapi" decodes to "/run/ldapi". Written with
        // plain slashes, the server part would be empty and is refused below.
        const std::string server = rest.substr(0, rest.find_first_of("/?"));
        std::string entry;
        if (kind == Transport::local) {
            // The decoded path must be absolute. A blank in it is refused because blanks separate
            // the entries of the host list.
            if (!ldif::percentDecode(server, entry) || entry.empty() || entry.front() != '/' ||
                entry.find_first_of(" \t") != std::string::npos) {
                throw UsageError{"\"" + uri + "\" does not name a socket path (ldapi://%2Fpath%2Fto%2Fsocket)"};
            }
        } else {
            entry = server.empty() ? "localhost" : server;
            // An IPv6 address in brackets contains colons of its own, so there only "]:" marks a
            // port: "[::1]" becomes "[::1]:389", while "[::1]:1389" stays as it is. front() is
            // valid because an empty server was replaced by "localhost".
            const bool hasPort = entry.front() == '['
                                     ? entry.find("]:") != std::string::npos
                                     : entry.find(':') != std::string::npos;
            if (!hasPort) {
                entry += kind == Transport::ssl ? ":636" : ":389";
            }
        }
        if (!hosts.empty()) {
            hosts += ' ';
        }
        hosts += entry;
    }
    return hosts;
}

}  // namespace

bool interrupted() { return s_interrupted != 0; }

// Until this has run, nothing sets the flag, and neither the prompt nor the wait can react to
// Ctrl-C in an orderly way.
void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and the wait looks at the flag
    sigaction(SIGINT, &action, nullptr);
}

std::string promptPassword(const std::string& prompt) {
    // The terminal is opened directly, not through standard input, so that LDIF can be piped in
    // while the password is typed.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw Failure{LDAP_PARAM_ERROR, "quvldap: no terminal to ask for a password on (use -y FILE)"};
    }
    termios saved {};
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        // Echo is switched off, and line mode is forced on so that the terminal still handles the
        // erase key. The saved settings are put back after the loop.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!::write(fd, prompt.data(), prompt.size());
    std::string password;
    bool tooLong = false;
    char c;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        // Other signals just repeat the read. After Ctrl-C the loop ends instead of retrying,
        // which lets the code below restore the echo.
        if (got < 0 && errno == EINTR && !interrupted()) {
            continue;
        }
        if (got <= 0 || c == '\n' || c == '\r') {
            break;
        }
        // After 1024 bytes the rest of the line is still read but not stored, so the prompt ends
        // at the line end as usual and the error comes after the terminal is restored.
        if (password.size() >= 1024) {
            tooLong = true;
        } else {
            password += c;
        }
    }
    if (isTerminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    }
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    if (tooLong) {
        wipe(password);
        throw Failure{LDAP_PARAM_ERROR, "quvldap: a password is at most 1024 bytes"};
    }
    return password;
}

std::string readPasswordFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw Failure{LDAP_PARAM_ERROR, "quvldap: cannot read the password file " + path + ": " + std::strerror(errno)};
    }
    // Zero-filled so that the mode is 0 if fstat fails; the file then counts as neither a
    // directory nor a regular file.
    struct stat status {};
    // Opening a directory for reading succeeds and just the read fails, so without this check the
    // user would be told that the file is empty.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        throw Failure{LDAP_PARAM_ERROR, "quvldap: the password file " + path + " is a directory"};
    }
    // This warns and goes on. Mode 0640 triggers it and 0600 does not. Pipes and devices are left
    // out, as the check is for regular files.
    if (S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::cerr << "quvldap: warning: the password file " << path << " may be read by other users\n";
    }
    std::string password;
    // One byte more than the longest password, to hold a final newline or to show that the content
    // is too long.
    char buffer[1025];
    std::size_t have = 0;
    // A pipe may deliver the content in pieces, so reading goes on until the end or a full buffer.
    while (have < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + have, sizeof buffer - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    password.assign(buffer, have);
    std::memset(buffer, 0, sizeof buffer);
    // 1024 bytes plus a newline fill the buffer exactly and pass. A full buffer that ends in
    // anything else means a longer password.
    if (have > 1024 && !(have == 1025 && password.back() == '\n')) {
        wipe(password);
        throw Failure{LDAP_PARAM_ERROR, "quvldap: the password file " + path + " holds more than 1024 bytes"};
    }
    // One line end is removed, "\n" or "\r\n": "abc\r\n" gives "abc", but "abc\n\n" keeps one
    // newline. A "\r" without a newline after it is part of the password.
    if (!password.empty() && password.back() == '\n') {
        password.pop_back();
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    }
    // Tested after the line end is gone, so a file with a blank line alone is refused as well.
    if (password.empty()) {
        throw Failure{LDAP_PARAM_ERROR, "quvldap: the password file " + path + " is empty"};
    }
    return password;
}

std::string describe(const std::string& operation, int code, const std::string& matched,
                     const std::string& message) {
    // The library's text for the code comes first, then the number in parentheses, such as (49).
    // Matched DN and server message follow on indented lines when they are not empty. There is no
    // final newline; whoever prints the text adds it.
    std::string text = "quvldap: " + operation + ": " + ldap_err2string(code) + " (" + std::to_string(code) + ")";
    if (!matched.empty()) {
        text += "\n\tmatched DN: " + matched;
    }
    if (!message.empty()) {
        text += "\n\tadditional info: " + message;
    }
    return text;
}

// The controls belong to the Result, which frees them in its destructor. The source pointer is set
// to null so that the same list is not freed twice.
Result::Result(Result&& other) noexcept
    : code(other.code), matched(std::move(other.matched)), message(std::move(other.message)),
      referrals(std::move(other.referrals)), controls(other.controls) {
    other.controls = nullptr;
}

// The old controls are freed before the new ones are taken over. A paged search depends on this,
// as it assigns a new Result to the same variable for each page. Without the self check an
// assignment to itself would keep a freed pointer.
Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        ldap_controls_free(controls);
        code = other.code;
        matched = std::move(other.matched);
        message = std::move(other.message);
        referrals = std::move(other.referrals);
        controls = other.controls;
        other.controls = nullptr;
    }
    return *this;
}

Result::~Result() { ldap_controls_free(controls); }

Session::Session(const Options& options) : m_options(options) {
    Transport transport = Transport::plain;
    // This comes before the handle exists, so a UsageError about a URI leaves nothing to release.
    const std::string hosts = hostList(options.uris, transport);
    if (options.verbose) {
        std::cerr << "quvldap: servers " << hosts << "\n";
    }
    if (transport == Transport::ssl) {
        int reason = 0;
        const char* keyDatabase = options.keyDatabase.empty() ? nullptr : options.keyDatabase.c_str();
        const int rc = ldap_ssl_client_init(keyDatabase, nullptr, 0, &reason);
        if (rc != LDAP_SUCCESS) {
            throw Failure{rc, describe("TLS set-up", rc, {}, "toolkit reason " + std::to_string(reason))};
        }
        m_ld = ldap_ssl_session_init(hosts.c_str(), LDAPS_PORT, nullptr);
    } else {
        m_ld = ldap_init(hosts.c_str(), 0);
    }
    if (m_ld == nullptr) {
        throw Failure{LDAP_PARAM_ERROR, "quvldap: cannot make a session for " + hosts};
    }
    const int version = LDAP_VERSION3;
    ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (options.networkTimeout) {
        timeval limit {};
        // The seconds are split into whole and fractional parts: 2.5 gives tv_sec 2 and tv_usec
        // 500000.
        limit.tv_sec = static_cast<time_t>(*options.networkTimeout);
        limit.tv_usec = static_cast<suseconds_t>((*options.networkTimeout - static_cast<double>(limit.tv_sec)) * 1e6);
        ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    }
    if (options.startTls > 0) {
        int reason = 0;
        const char* keyDatabase = options.keyDatabase.empty() ? nullptr : options.keyDatabase.c_str();
        int rc = ldap_ssl_client_init(keyDatabase, nullptr, 0, &reason);
        // A failed TLS set-up and a refused StartTLS are treated alike. With -ZZ either ends the
        // run; with a single -Z the message is printed and the same handle is used without TLS.
        if (rc == LDAP_SUCCESS) {
            rc = ldap_start_tls_s(m_ld, nullptr, nullptr);
        }
        if (rc != LDAP_SUCCESS) {
            if (options.startTls > 1) {
                // The destructor does not run for an object whose constructor throws, so the
                // handle has to be released here by hand. The catch block around bind() does so
                // for the same reason.
                ldap_unbind_ext(m_ld, nullptr, nullptr);
                throw Failure{rc, describe("StartTLS", rc)};
            }
            std::cerr << describe("StartTLS", rc) << "\nquvldap: going on without TLS\n";
        }
    }
    try {
        bind();
    } catch (...) {
        ldap_unbind_ext(m_ld, nullptr, nullptr);
        throw;
    }
}

Session::~Session() { ldap_unbind_ext(m_ld, nullptr, nullptr); }

// Does not return: it always throws a Failure. It reads the details of the last error from the
// handle, so it must be called before another library call replaces them. The texts are copied
// into the Failure before the library's strings are freed.
void Session::fail(const std::string& operation, int code) const {
    char* matched = nullptr;
    char* message = nullptr;
    ldap_get_error_info(m_ld, &matched, &message);
    Failure failure{code, describe(operation, code, matched ? matched : "", message ? message : "")};
    ldap_memfree(matched);
    ldap_memfree(message);
    throw failure;
}

void Session::bind() {
    // SASL is looked at first because it works with or without a DN. An empty DN therefore means
    // anonymous only when no mechanism was named.
    if (!m_options.saslMechanism.empty()) {
        if (m_options.verbose) {
            std::cerr << "quvldap: SASL bind, mechanism " << m_options.saslMechanism << "\n";
        }
        berval* serverCredentials = nullptr;
        const int rc = ldap_sasl_bind_s(m_ld, m_options.bindDN.empty() ? nullptr : m_options.bindDN.c_str(),
                                        m_options.saslMechanism.c_str(), nullptr, nullptr, nullptr,
                                        &serverCredentials);
        ber_bvfree(serverCredentials);
        if (rc != LDAP_SUCCESS) {
            fail("SASL bind", rc);
        }
        return;
    }
    if (m_options.bindDN.empty()) {
        return;  // anonymous: nothing to send
    }
    if (!m_options.password || m_options.password->empty()) {
        // An empty password makes an unauthenticated bind, which servers
        // accept without checking anything: never what -D asks for.
        throw UsageError{"a bind DN needs a password (-w, -W or -y); an empty one would not authenticate"};
    }
    if (m_options.verbose) {
        std::cerr << "quvldap: simple bind as " << m_options.bindDN << "\n";
    }
    // The asynchronous form is used so that the answer is collected by wait, where Ctrl-C and the
    // time limit apply. A negative id means that the request could not be sent.
    const int msgid = ldap_simple_bind(m_ld, m_options.bindDN.c_str(), m_options.password->c_str());
    if (msgid < 0) {
        fail("bind", ldap_get_errno(m_ld));
    }
    Result result = wait(msgid, "bind");
    // wait hands back a refusal by the server as a normal Result, so it has to be turned into a
    // Failure here; a session without its bind must not come into use.
    if (result.code != LDAP_SUCCESS) {
        throw Failure{result.code, describe("bind", result.code, result.matched, result.message)};
    }
}

// Returns the final result of one operation, whatever code the server gave. Exceptions are kept
// for cancelling, timeout and failures of the library or connection. Entries and references go to
// onMessage and are freed right after it returns, so the callback must copy what it needs.
Result Session::wait(int msgid, const std::string& operation, const std::function<void(LDAPMessage*)>& onMessage,
                     LDAPMessage** extendedResult) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (m_options.timeLimit > 0) {
        // The server answers "time limit exceeded" itself; the client waits a
        // second longer before it gives up on a server that does not answer.
        deadline = Clock::now() + std::chrono::seconds(m_options.timeLimit + 1);
    }
    for (;;) {
        if (interrupted()) {
            ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
            throw Failure{LDAP_USER_CANCELLED, "quvldap: " + operation + ": cancelled; the operation was abandoned"};
        }
        if (deadline && Clock::now() >= *deadline) {
            ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
            throw Failure{LDAP_TIMEOUT, describe(operation, LDAP_TIMEOUT, {}, "no answer within the time limit")};
        }
        // Each poll lasts at most 200 ms, which bounds how late a Ctrl-C or the deadline is
        // noticed. A return of 0 means nothing arrived yet.
        timeval poll {0, 200000};
        LDAPMessage* message = nullptr;
        const int type = ldap_result(m_ld, msgid, LDAP_MSG_ONE, &poll, &message);
        if (type == 0) {
            continue;
        }
        if (type < 0 || message == nullptr) {
            // Ctrl-C can make the library call itself fail. Going back to the top reports this as
            // a cancelled operation and abandons it, instead of showing a connection error.
            if (interrupted()) {
                continue;
            }
            fail(operation, ldap_get_errno(m_ld));
        }
        if (type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE) {
            if (onMessage) {
                onMessage(message);
            }
            ldap_msgfree(message);
            continue;
        }
        Result result;
        int code = LDAP_SUCCESS;
        char* matched = nullptr;
        char* text = nullptr;
        char** referrals = nullptr;
        // The last argument 0 keeps the message alive, since the caller may want it. The controls
        // go straight into result, whose destructor frees them; the strings and referrals are
        // copied and freed below.
        const int rc = ldap_parse_result(m_ld, message, &code, &matched, &text, &referrals, &result.controls, 0);
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(message);
            fail(operation, rc);
        }
        result.code = code;
        result.matched = matched ? matched : "";
        result.message = text ? text : "";
        for (char** each = referrals; each != nullptr && *each != nullptr; ++each) {
            result.referrals.emplace_back(*each);
        }
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_value_free(referrals);
        // A caller that passes extendedResult takes over the message and has to free it. It is set
        // only on this path, so after an exception it holds what it held before.
        if (extendedResult != nullptr) {
            *extendedResult = message;
        } else {
            ldap_msgfree(message);
        }
        return result;
    }
}

}  // namespace quvldap
