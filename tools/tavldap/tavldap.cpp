// tavldap -- fetches certificates and revocation lists through the LDAP
// directory plug-in of the TAV toolkit, as the toolkit would: the plug-in is
// loaded through the library manager, its factory "tav7kemo" is called with
// a connect info built from the arguments, and the directory manager it
// returns is asked for the objects.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavasn.h"
#include "tavbuffer.h"
#include "tavcms.h"
#include "tavdir.h"
#include "tavexception.h"
#include "tavlib.h"

namespace {

// Turns one command line into one directory request and prints what comes back. main fills
// Options, hands the time limit to the plug-in through the environment and starts the Watchdog;
// run then loads the plug-in, reads the password and makes the request, and Printer writes each
// object to standard output and, if asked, to a file. Failures travel as exceptions: main turns
// each into a message and an exit status, using statusOf for those of the directory. Order matters
// twice: the environment is set before the plug-in is loaded, and the plug-in is unloaded after
// everything else in run is gone.
constexpr char kUsageText[] =
    "usage: tavldap [OPTIONS] COMMAND [ARG]\n"
    "\n"
    "Fetches certificates and revocation lists from an LDAP directory through the\n"
    "TAV toolkit's LDAP directory plug-in (libtav7kemo_64.so).\n"
    "\n"
    "Commands:\n"
    "  ca-certs DN     CA certificates of the entry DN (cACertificate, the entry only)\n"
    "  user-certs DN   user certificates of DN and every entry below it (userCertificate)\n"
    "  crls DN         certificate revocation lists of the entry DN\n"
    "  arls DN         authority revocation lists of DN, then its CRLs\n"
    "  uri URL         the revocation lists an LDAP URL names\n"
    "  validate        logs in and out again\n"
    "DN is RFC 2253 text, for example \"cn=Root CA,o=Example,c=DE\".\n"
    "\n"
    "Options:\n"
    "  --host H            LDAP server host (default localhost)\n"
    "  --port P            LDAP server port (default 389)\n"
    "  --bind-dn DN        bind as DN (default: anonymous)\n"
    "  --password-file F   the bind password is the first line of F (at most 1024 bytes);\n"
    "                      without it the password comes from the environment variable\n"
    "                      TAVLDAP_PASSWORD, or is asked for when standard input is a\n"
    "                      terminal. It is never taken from the command line, and a bind\n"
    "                      DN with an empty password is refused (it would not authenticate).\n"
    "  --ldap-version V    2 or 3 (default 3)\n"
    "  --error-mode M      0 report every failure (default), 1 every failure but a\n"
    "                      missing entry, 2 none (failures give no objects)\n"
    "  --driver PATH       LDAP driver library to load (default: the plug-in's built-in\n"
    "                      client library)\n"
    "  --out DIR           also write every object to DIR as certificate-N.der or crl-N.der\n"
    "                      (.pem with --pem)\n"
    "  --pem               write the objects themselves as PEM to standard output instead\n"
    "                      of one line each (with --out: PEM files)\n"
    "  --timeout SECONDS   the time limit of each connect, bind and search (1 to 86400;\n"
    "                      default: the plug-in's, 30 s or QUV_LDAP_PLUGIN_TIMEOUT); the\n"
    "                      whole run ends after at most 6 times SECONDS + 1\n"
    "  --version           the version of tavldap\n"
    "  --help              this text\n"
    "\n"
    "Output: one line per object, its kind (certificate or crl), sha256= and the SHA-256\n"
    "of its DER encoding in hex, and its subject (certificates) or issuer (CRLs).\n"
    "\n"
    "Exit status (the plug-in's or toolkit's code and message are printed on failure):\n"
    "  0  the call succeeded (also with no objects)\n"
    "  1  the operation failed for another reason\n"
    "  2  a wrong command line or a refused password file\n"
    "  3  the entry does not exist (result code 32)\n"
    "  4  the bind was refused: bad DN or password (576009)\n"
    "  5  the server cannot be reached (result code 81 or 91)\n"
    "  6  the server did not answer in time\n"
    "  7  size limit: the server's size limit cut the search; the objects that\n"
    "     arrived are printed (result code 4)\n"
    "\n"
    "Environment: TAVLDAP_PASSWORD (see above); TAVLDAP_PLUGIN, the plug-in to load\n"
    "instead of libtav7kemo_64.so beside the toolkit libraries; TAV_TRACE=1 with\n"
    "TAV_TRACE_FILE, TAV_TRACE_COMPONENTS and TAV_TRACE_LEVELS shows the toolkit trace.\n";

// Exit statuses; tavkdb shares 0, 1 and 2.
enum ExitStatus {
    // These numbers are also written out in kUsageText, so a change here needs the same change
    // there.
    kSuccess = 0,
    kFailed = 1,
    kUsage = 2,
    kNoSuchEntry = 3,
    kBadCredentials = 4,
    kUnreachable = 5,
    kTimedOut = 6,
    kSizeLimit = 7,
};

// True when the plug-in failed a search because the server's size limit cut
// it (result code 4).
bool isSizeLimit(const TAVDIRException& e) {
    // The full stop ends the number in the message: "rc=4." is not found in "rc=49.", so a longer
    // code that starts with 4 is not taken for a size limit. Both the error number and the text
    // have to match.
    return e.getError() == 576004 && std::string(e.getMessage().c_str()).find("rc=4.") != std::string::npos;
}

// Not derived from std::exception, so main needs its own handler for it; without that handler it
// would end in the catch-all, with status 1 and no message text. It leads to exit status 2.
struct UsageError {
    std::string message;
};

// A failure of the program itself (a file it cannot write): exit status 1.
struct ToolError {
    std::string message;
};

// The limit also stands as the literal 1024 in kUsageText and in two error messages, which have to
// follow a change here.
constexpr std::size_t kMaxPasswordBytes = 1024;

// The result of parseArguments, read-only afterwards. An empty string means the option was not
// given, so an explicitly empty value such as --out "" has the same effect as leaving the option
// out.
struct Options {
    std::string host = "localhost";
    int port = 389;
    std::string bindDN;
    std::string passwordFile;
    int ldapVersion = 3;
    int errorMode = 0;
    std::string driverPath;
    std::string outDirectory;
    bool pem = false;
    int timeout = 0;  // seconds; 0: the plug-in's default
    std::string command;
    std::string argument;
};

// Accepts a decimal number only if strtol consumed the whole text, so "389x" is refused because
// end stops at the x. The empty text needs its own test: strtol gives 0 for it with end at the
// terminator, and --error-mode, whose low bound is 0, would accept it. errno is cleared first
// because strtol sets it on overflow but does not reset it on success.
int parseNumber(const std::string& option, const std::string& text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) {
        throw UsageError{option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return static_cast<int>(value);
}

// Options and positional words may be mixed in any order; the first positional is the command and
// the second its argument. When an option is repeated, the last one wins.
Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps the loop's own index, so the value is not looked at again as an option. It is
        // taken as it stands, even if it starts with dashes: "--host --pem" sets the host to
        // "--pem" and leaves PEM output off.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            return argv[++i];
        };
        // Takes effect as soon as the loop reaches it, so a mistake later on the line goes
        // unnoticed, while one before it is reported instead.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsageText;
            std::cout.flush();
            std::exit(kSuccess);
        } else if (arg == "--version") {
            std::cout << "tavldap " TAVLDAP_VERSION "\n";
            std::cout.flush();
            std::exit(kSuccess);
        } else if (arg == "--pem") {
            options.pem = true;
        } else if (arg == "--timeout") {
            options.timeout = parseNumber(arg, value(), 1, 86400);
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            options.port = parseNumber(arg, value(), 1, 65535);
        } else if (arg == "--bind-dn") {
            options.bindDN = value();
        } else if (arg == "--password-file") {
            // Matches the bare word and the form with "=", but not --password-file. The message
            // leaves the argument out, so a password typed there is not repeated on standard
            // error.
            options.passwordFile = value();
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            throw UsageError{"the password is never taken from the command line; use --password-file or "
                             "TAVLDAP_PASSWORD"};
        } else if (arg == "--ldap-version") {
            options.ldapVersion = parseNumber(arg, value(), 2, 3);
        } else if (arg == "--error-mode") {
            options.errorMode = parseNumber(arg, value(), 0, 2);
        } else if (arg == "--driver") {
            options.driverPath = value();
        } else if (arg == "--out") {
            // Only words with two dashes count as unknown options. A word with a single dash,
            // other than -h, falls through to the positional words.
            options.outDirectory = value();
        } else if (arg.rfind("--", 0) == 0) {
            throw UsageError{"unknown option " + arg};
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        throw UsageError{"no command"};
    }
    options.command = positional[0];
    // True for a misspelt command as well, so the name is checked before the number of arguments
    // and the message names the real mistake.
    const bool takesArgument = options.command != "validate";
    if (options.command != "ca-certs" && options.command != "user-certs" && options.command != "crls" &&
        options.command != "arls" && options.command != "uri" && options.command != "validate") {
        throw UsageError{"unknown command " + options.command};
    }
    if (takesArgument && positional.size() != 2) {
        throw UsageError{options.command + " takes one argument"};
    }
    if (!takesArgument && positional.size() != 1) {
        throw UsageError{"validate takes no argument"};
    }
    if (takesArgument) {
        options.argument = positional[1];
    }
    return options;
}

// Overwrites a secret in a way the compiler may not drop.
void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        p[i] = 0;
    }
    secret.clear();
}

// The first line of a password file, read with a bound: at most
// kMaxPasswordBytes bytes and its line end.
std::string readPasswordFile(const std::string& path) {
    // O_NOCTTY keeps a terminal given as the path from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of any program started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw UsageError{"cannot read the password file " + path + ": " + std::strerror(errno)};
    }
    struct stat status {};
    // Opening a directory for reading succeeds and only the read fails, which the loop below would
    // treat as an empty file. The test here gives the real reason instead.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        throw UsageError{"the password file " + path + " is a directory"};
    }
    // Two bytes more than the limit leave room for a line end of "\r\n" after a password of
    // exactly 1024 bytes. A longer line still shows up as too long: with 1026 bytes read and no
    // newline, the size test below refuses it.
    char buffer[kMaxPasswordBytes + 2];
    std::size_t have = 0;
    // A read may return less than was asked for, for instance from a pipe, so the pieces are
    // collected until the buffer is full, the input ends or a newline has arrived. Stopping at the
    // newline means a writer that keeps its pipe open does not hold up the program.
    while (have < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + have, sizeof buffer - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
        if (std::memchr(buffer, '\n', have) != nullptr) {
            break;
        }
    }
    ::close(fd);
    std::string password(buffer, have);
    volatile char* p = buffer;
    for (std::size_t i = 0; i < sizeof buffer; ++i) {
        p[i] = 0;
    }
    const std::size_t lineEnd = password.find('\n');
    if (lineEnd != std::string::npos) {
        password.resize(lineEnd);
    }
    // Removes one carriage return, so a file with DOS line ends gives the same password as one
    // without.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    // Runs after the cut at the line end, so later lines may hold anything; only the first line is
    // checked for length and for NUL bytes.
    if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string::npos) {
        wipe(password);
        throw UsageError{"the password file " + path + " must hold a password of at most 1024 bytes on its first line"};
    }
    return password;
}

// Asks for the password on the terminal, without echo.
std::string promptPassword() {
    // Talks to the controlling terminal directly, so the prompt does not mix with objects written
    // to a redirected standard output. Without such a terminal the result is empty, which
    // readPassword then refuses.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    termios saved {};
    // The saved settings are put back after the input. TCSAFLUSH also discards what was typed
    // before the prompt, so stray keys do not become part of the password.
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    static const char prompt[] = "Password: ";
    (void)!::write(fd, prompt, sizeof prompt - 1);
    std::string password;
    char c;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || c == '\n' || c == '\r') {
            break;
        }
        // Stores up to one byte more than the limit and drops the rest, while still reading to the
        // end of the line. The extra byte is how the test below tells 1025 or more from exactly
        // 1024, without letting the string grow further.
        if (password.size() <= kMaxPasswordBytes) {
            password += c;
        }
    }
    if (isTerminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    }
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    if (password.size() > kMaxPasswordBytes) {
        wipe(password);
        throw UsageError{"a password is at most 1024 bytes"};
    }
    return password;
}

// The bind password: the first line of the password file, the environment
// variable TAVLDAP_PASSWORD, or what is typed at the prompt when standard
// input is a terminal. Only a bind DN needs one, and an empty one is
// refused: it would make an unauthenticated bind that proves nothing.
TAVBuffer readPassword(const Options& options) {
    // The sources are tried in order and the first that applies is final: an empty password file
    // does not fall back to the environment. A TAVLDAP_PASSWORD that is set but empty counts as
    // not set. The prompt needs a bind DN, so an anonymous run never asks.
    std::string password;
    if (!options.passwordFile.empty()) {
        password = readPasswordFile(options.passwordFile);
    } else if (const char* fromEnvironment = std::getenv("TAVLDAP_PASSWORD"); fromEnvironment && *fromEnvironment) {
        password = fromEnvironment;
    } else if (!options.bindDN.empty() && ::isatty(STDIN_FILENO)) {
        password = promptPassword();
    }
    if (!options.bindDN.empty() && password.empty()) {
        throw UsageError{"--bind-dn needs a password, and the password is empty (--password-file, "
                         "TAVLDAP_PASSWORD or the prompt on a terminal)"};
    }
    TAVBuffer buffer(password.size(), password.data());
    wipe(password);
    return buffer;
}

// PEM text of a DER object.
std::string pemText(const char* label, const TAVBuffer& der) {
    // The unique_ptr frees the BIO on the throwing path too. The data pointer fetched below points
    // into the BIO's own memory, so the text is copied into the result before the BIO goes.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio(bio.get(), label, "", der.getValue(), static_cast<long>(der.getLength())) <= 0) {
        throw ToolError{"cannot encode an object as PEM"};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Writes the high half of each byte first: 0xA7 gives digits[10] and digits[7], "a7", and the
// whole digest 64 characters. If the digest fails the result is "?", so the object's line is still
// printed.
std::string sha256Hex(const TAVBuffer& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.getValue(), der.getLength(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "?";
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

// Creates `path` and the directories above it that are missing.
void makeDirectories(const std::string& path) {
    // The search starts at position 1, so the leading slash of an absolute path does not give an
    // empty prefix. "/a/b" makes "/a" and then "/a/b"; the last round has no slash left, and
    // substr with npos yields the whole path.
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // A prefix that exists is accepted without asking whether it is a directory; if it is a
        // plain file, creating the next level or writing into it fails and is reported then.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            throw ToolError{"cannot create " + prefix + ": " + std::strerror(errno)};
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

// Sends objects to standard output and, with an output directory, to numbered files. One counter
// serves all calls, so no two objects of a run share a file name.
class Printer {
public:
    // The directory is made here, and run creates the Printer before it reads the password, so an
    // unusable --out fails before anyone is prompted or a server is contacted.
    Printer(std::string outDirectory, bool pem) : m_outDirectory(std::move(outDirectory)), m_pem(pem) {
        if (!m_outDirectory.empty()) {
            makeDirectories(m_outDirectory);
        }
    }

    void print(const char* kind, const TAVASNObject& object, const TAVASNx500Name& name) {
        const TAVBuffer& der = object.getDEREncoding();
        const char* label = std::strcmp(kind, "crl") == 0 ? "X509 CRL" : "CERTIFICATE";
        // PEM goes to standard output only without --out. With both options the one-line form is
        // printed and the PEM text goes into the file.
        if (m_pem && m_outDirectory.empty()) {
            std::cout << pemText(label, der);
        } else {
            std::cout << kind << " sha256=" << sha256Hex(der) << " "
                      << TAVASNUtility::getRFC2253String(name, false, TAV_STRREP_RFC2253_UTF8) << "\n";
        }
        if (!m_outDirectory.empty()) {
            // The counter is raised before use, so the first file is certificate-1 or crl-1. Files
            // left by an earlier run under the same name are overwritten.
            const std::string path =
                m_outDirectory + "/" + kind + "-" + std::to_string(++m_written) + (m_pem ? ".pem" : ".der");
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (m_pem) {
                out << pemText(label, der);
            } else {
                out.write(reinterpret_cast<const char*>(der.getValue()), static_cast<std::streamsize>(der.getLength()));
            }
            if (!out) {
                throw ToolError{"cannot write " + path};
            }
        }
    }

    void printCertificates(const TAVASNCertificateContainer& container) {
        for (std::size_t i = 0; i < container.size(); ++i) {
            // The container hands out a more general type and the cast is unchecked, so this
            // method must be given only containers that hold certificates; printLists relies on
            // the same for revocation lists.
            const auto& certificate = static_cast<const TAVASNx509Certificate&>(*container[i]);
            print("certificate", certificate, certificate.getSubject());
        }
    }

    void printLists(const TAVASNCRLContainer& container) {
        for (std::size_t i = 0; i < container.size(); ++i) {
            const auto& list = static_cast<const TAVASNCertificateList&>(*container[i]);
            print("crl", list, list.getIssuer());
        }
    }

private:
    std::string m_outDirectory;
    bool m_pem;
    int m_written = 0;
};

// Unloads the plug-in when the program is done with it.
struct PluginLibrary {
    // Destroyed on every way out of run, exceptions included.
    void* handle;
    ~PluginLibrary() { TAVLibraryManager::unloadLibrary(handle); }
};

int run(const Options& options) {
    const char* pluginOverride = std::getenv("TAVLDAP_PLUGIN");
    const std::string pluginPath =
        pluginOverride != nullptr && *pluginOverride != '\0' ? pluginOverride : "libtav7kemo_64.so";
    // Declared first in run, so it is destroyed last: the printer, the password and the managers
    // made by perform are gone by then. Moving it below them would reverse that.
    PluginLibrary plugin{TAVLibraryManager::loadLibrary(pluginPath)};
    TAVLibraryManager::Factory factory = TAVLibraryManager::getLibEntry("tav7kemo");
    if (factory == nullptr) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_LIBRARY, pluginPath + " registered no \"tav7kemo\" factory");
    }

    // Objects of the plug-in must be gone before it is unloaded.
    Printer printer(options.outDirectory, options.pem);
    // Read once, outside perform, so the second attempt after a size limit does not prompt again.
    const auto password = readPassword(options);
    // Each call builds its own connect info and manager and gives the manager up at the end, so a
    // repeated request shares no manager with the first. Only the error mode differs between
    // calls.
    auto perform = [&](int errorMode) {
        TAVDIRConnectInfo::LDAP info(TAVConstString(options.host.c_str()), options.port,
                                     TAVConstString(options.bindDN.c_str()), password,
                                     options.ldapVersion == 3 ? 1 : 0, errorMode,
                                     TAVConstString(options.driverPath.c_str()));
        // The address is converted to the base type before the call, because the factory is handed
        // a TAVDIRConnectInfo and not the LDAP type derived from it.
        std::unique_ptr<TAVDIRManager> manager(
            static_cast<TAVDIRManager*>(factory(static_cast<TAVDIRConnectInfo*>(&info))));

        const std::string& command = options.command;
        if (command == "validate") {
            manager->validateConnection();
            std::cout << "connection: ok\n";
        } else if (command == "uri") {
            std::unique_ptr<TAVASNCRLContainer> lists(manager->getViaURI(options.argument));
            printer.printLists(*lists);
        } else {
            // The DN is parsed only after the manager exists, so a malformed one is reported after
            // the plug-in has been loaded and its factory called.
            const TAVASNx500Name name = TAVASNx500Name::fromRFC2253(options.argument);
            if (command == "ca-certs" || command == "user-certs") {
                std::unique_ptr<TAVASNCertificateContainer> certificates(
                    command == "ca-certs" ? manager->getCACertificates(name) : manager->getUserCertificates(name));
                printer.printCertificates(*certificates);
            } else {
                // parseArguments admits only known commands, so what is not "crls" here is "arls".
                // A new command has to be added in both places.
                std::unique_ptr<TAVASNCRLContainer> lists(command == "crls" ? manager->getCRLs(name)
                                                                            : manager->getARLs(name));
                printer.printLists(*lists);
            }
        }
    };
    int status = kSuccess;
    try {
        perform(options.errorMode);
    } catch (const TAVDIRException& e) {
        // The server cut the search at its size limit. The plug-in reports
        // that as a failure, as the toolkit must hear of it; in the error
        // mode that reports none it delivers the objects that arrived, so
        // the request is made once more that way and they are printed, as
        // ldapsearch prints the entries it got.
        if (!isSizeLimit(e)) {
            throw;
        }
        // Nothing is printed twice, since the first attempt threw before its objects reached the
        // printer. An exception from this second attempt is not caught here and goes on to main.
        perform(2);
        std::cerr << "tavldap: size limit: partial result (" << e.getMessage().c_str() << ")\n";
        status = kSizeLimit;
    }
    // Standard output is buffered, so a full disk or a closed pipe may show only at this flush.
    // Without the test the run would report success for output that was lost.
    if (!std::cout.flush()) {
        throw ToolError{"cannot write to standard output"};
    }
    return status;
}

// Ends the program with kTimedOut when the work has not finished within
// the --timeout, whatever the plug-in is waiting for.
class Watchdog {
public:
    // Starts no thread for 0, and the destructor then has nothing to join.
    explicit Watchdog(int seconds) {
        if (seconds > 0) {
            m_thread = std::thread([this, seconds] {
                std::unique_lock lock(m_mutex);
                // The predicate covers spurious wake-ups and also a run that finished before this
                // thread began to wait. On a timeout the main thread may be stuck inside the
                // plug-in, so the process ends through _exit, which runs no destructors and does
                // not flush std::cout; lines still buffered there are lost.
                if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; })) {
                    const std::string message =
                        "tavldap: timed out: the run did not end within " + std::to_string(seconds) + " s\n";
                    (void)!::write(STDERR_FILENO, message.data(), message.size());
                    ::_exit(kTimedOut);
                }
            });
        }
    }
    ~Watchdog() {
        if (m_thread.joinable()) {
            {
                // The flag is set under the mutex so that the change cannot fall between the
                // waiter's check and its sleep. The inner block releases the mutex before join,
                // since the waiter must take it again to return.
                std::lock_guard lock(m_mutex);
                m_finished = true;
            }
            m_done.notify_all();
            m_thread.join();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// The exit status of a failure the plug-in reports.
int statusOf(const TAVDIRException& e) {
    const std::string message = e.getMessage().c_str();
    auto says = [&](const char* text) { return message.find(text) != std::string::npos; };
    if (says("timed out") || says("rc=85.")) {
        return kTimedOut;
    }
    if (e.getError() == 576009) {
        return kBadCredentials;
    }
    if (says("rc=81.") || says("rc=91.")) {
        return kUnreachable;
    }
    if (says("rc=32.")) {
        return kNoSuchEntry;
    }
    return kFailed;
}

}  // namespace

// The toolkit's certificate library stays prepared while the program runs.
static TAVCMSGlobal s_cmsGlobal;

int main(int argc, char** argv) {
    // A server that closes its end must not end the program with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parseArguments(argc, argv);
        // The plug-in bounds each connect, bind and search by this limit;
        // the whole run (those three and the plug-in's one retry of them)
        // ends here at the latest, whatever the plug-in waits for.
        if (options.timeout > 0) {
            // Set before the watchdog thread exists, as changing the environment is not safe while
            // other threads read it. The last argument makes the option win over a value inherited
            // from the caller.
            setenv("QUV_LDAP_PLUGIN_TIMEOUT", std::to_string(options.timeout).c_str(), 1);
        }
        // With --timeout 10 the limit is 61 seconds; the largest value, 86400, gives 518401, which
        // fits an int. Time spent at the password prompt counts too, because run reads the
        // password. The watchdog is stopped before any handler below runs.
        Watchdog watchdog(options.timeout > 0 ? 6 * options.timeout + 1 : 0);
        return run(options);
    } catch (const UsageError& e) {
        std::cerr << "tavldap: " << e.message << "\n(tavldap --help explains the options)\n";
        return kUsage;
    } catch (const ToolError& e) {
        std::cerr << "tavldap: " << e.message << "\n";
        return kFailed;
    } catch (const TAVDIRException& e) {
        std::cerr << "tavldap: TAVDIRException " << e.getError() << ": "
                  << (e.getMessage().empty() ? "(no message; the trace has the reason, see TAV_TRACE in --help)"
                                             : e.getMessage().c_str())
                  << "\n";
        return statusOf(e);
    } catch (const TAVException& e) {
        std::cerr << "tavldap: TAVException " << e.getError() << ": " << e.getMessage() << "\n";
        return kFailed;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stay above the general one
        // to be reached.
        std::cerr << "tavldap: out of memory\n";
        return kFailed;
    } catch (const std::exception& e) {
        std::cerr << "tavldap: " << e.what() << "\n";
        return kFailed;
    } catch (...) {
        std::cerr << "tavldap: an unexpected failure\n";
        return kFailed;
    }
}
