// tavldap -- fetches certificates and revocation lists through the LDAP
// directory plug-in of the TAV toolkit, as the toolkit would: the plug-in is
// loaded through the library manager, its factory "tav7kemo" is called with
// a connect info built from the arguments, and the directory manager it
// returns is asked for the objects.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavasn.h"
#include "tavbuffer.h"
#include "tavcms.h"
#include "tavdir.h"
#include "tavexception.h"
#include "tavlib.h"

namespace {

constexpr char kUsage[] =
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
    "  --password-file F   the bind password is the first line of F; without it the\n"
    "                      password comes from the environment variable TAVLDAP_PASSWORD.\n"
    "                      It is never taken from the command line.\n"
    "  --ldap-version V    2 or 3 (default 3)\n"
    "  --error-mode M      0 report every failure (default), 1 every failure but a\n"
    "                      missing entry, 2 none (failures give no objects)\n"
    "  --driver PATH       LDAP driver library to load (default: the plug-in's built-in\n"
    "                      client library)\n"
    "  --out DIR           also write every object to DIR as certificate-N.der or crl-N.der\n"
    "  --help              this text\n"
    "\n"
    "Output: one line per object, its kind (certificate or crl), sha256= and the SHA-256\n"
    "of its DER encoding in hex, and its subject (certificates) or issuer (CRLs).\n"
    "\n"
    "Exit status: 0 when the call succeeds (also with no objects), 2 when the plug-in or\n"
    "the toolkit reports a failure (its code and message are printed), 1 for usage errors.\n"
    "\n"
    "Environment: TAVLDAP_PASSWORD (see above); TAVLDAP_PLUGIN, the plug-in to load\n"
    "instead of libtav7kemo_64.so beside the toolkit libraries; TAV_TRACE=1 with\n"
    "TAV_TRACE_FILE, TAV_TRACE_COMPONENTS and TAV_TRACE_LEVELS shows the toolkit trace.\n";

struct UsageError {
    std::string message;
};

struct Options {
    std::string host = "localhost";
    int port = 389;
    std::string bindDN;
    std::string passwordFile;
    int ldapVersion = 3;
    int errorMode = 0;
    std::string driverPath;
    std::string outDirectory;
    std::string command;
    std::string argument;
};

int parseNumber(const std::string& option, const std::string& text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) {
        throw UsageError{option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return static_cast<int>(value);
}

Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            options.port = parseNumber(arg, value(), 1, 65535);
        } else if (arg == "--bind-dn") {
            options.bindDN = value();
        } else if (arg == "--password-file") {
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

// The bind password: the first line of the password file, or the
// environment variable TAVLDAP_PASSWORD; empty for an anonymous bind.
TAVBuffer readPassword(const Options& options) {
    std::string password;
    if (!options.passwordFile.empty()) {
        std::ifstream in(options.passwordFile, std::ios::binary);
        if (!in) {
            throw UsageError{"cannot read the password file " + options.passwordFile};
        }
        std::getline(in, password);
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    } else if (const char* fromEnvironment = std::getenv("TAVLDAP_PASSWORD")) {
        password = fromEnvironment;
    }
    TAVBuffer buffer(password.size(), password.data());
    wipe(password);
    return buffer;
}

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
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            throw UsageError{"cannot create " + prefix + ": " + std::strerror(errno)};
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

class Printer {
public:
    explicit Printer(std::string outDirectory) : m_outDirectory(std::move(outDirectory)) {
        if (!m_outDirectory.empty()) {
            makeDirectories(m_outDirectory);
        }
    }

    void print(const char* kind, const TAVASNObject& object, const TAVASNx500Name& name) {
        const TAVBuffer& der = object.getDEREncoding();
        std::cout << kind << " sha256=" << sha256Hex(der) << " "
                  << TAVASNUtility::getRFC2253String(name, false, TAV_STRREP_RFC2253_UTF8) << "\n";
        if (!m_outDirectory.empty()) {
            const std::string path = m_outDirectory + "/" + kind + "-" + std::to_string(++m_written) + ".der";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(der.getValue()), static_cast<std::streamsize>(der.getLength()));
            if (!out) {
                throw UsageError{"cannot write " + path};
            }
        }
    }

    void printCertificates(const TAVASNCertificateContainer& container) {
        for (std::size_t i = 0; i < container.size(); ++i) {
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
    int m_written = 0;
};

// Unloads the plug-in when the program is done with it.
struct PluginLibrary {
    void* handle;
    ~PluginLibrary() { TAVLibraryManager::unloadLibrary(handle); }
};

int run(const Options& options) {
    const char* pluginOverride = std::getenv("TAVLDAP_PLUGIN");
    const std::string pluginPath =
        pluginOverride != nullptr && *pluginOverride != '\0' ? pluginOverride : "libtav7kemo_64.so";
    PluginLibrary plugin{TAVLibraryManager::loadLibrary(pluginPath)};
    TAVLibraryManager::Factory factory = TAVLibraryManager::getLibEntry("tav7kemo");
    if (factory == nullptr) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_LIBRARY, pluginPath + " registered no \"tav7kemo\" factory");
    }

    // Objects of the plug-in must be gone before it is unloaded.
    Printer printer(options.outDirectory);
    {
        TAVDIRConnectInfo::LDAP info(TAVConstString(options.host.c_str()), options.port,
                                     TAVConstString(options.bindDN.c_str()), readPassword(options),
                                     options.ldapVersion == 3 ? 1 : 0, options.errorMode,
                                     TAVConstString(options.driverPath.c_str()));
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
            const TAVASNx500Name name = TAVASNx500Name::fromRFC2253(options.argument);
            if (command == "ca-certs" || command == "user-certs") {
                std::unique_ptr<TAVASNCertificateContainer> certificates(
                    command == "ca-certs" ? manager->getCACertificates(name) : manager->getUserCertificates(name));
                printer.printCertificates(*certificates);
            } else {
                std::unique_ptr<TAVASNCRLContainer> lists(command == "crls" ? manager->getCRLs(name)
                                                                            : manager->getARLs(name));
                printer.printLists(*lists);
            }
        }
    }
    std::cout.flush();
    return 0;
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
        return run(options);
    } catch (const UsageError& e) {
        std::cerr << "tavldap: " << e.message << "\n(tavldap --help explains the options)\n";
        return 1;
    } catch (const TAVDIRException& e) {
        std::cerr << "tavldap: TAVDIRException " << e.getError() << ": "
                  << (e.getMessage().empty() ? "(no message; the trace has the reason, see TAV_TRACE in --help)"
                                             : e.getMessage().c_str())
                  << "\n";
        return 2;
    } catch (const TAVException& e) {
        std::cerr << "tavldap: TAVException " << e.getError() << ": " << e.getMessage() << "\n";
        return 2;
    }
}
