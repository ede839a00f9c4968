// quvldap -- searches and changes an LDAP directory through the quvldap
// client library's public interface; one subcommand per operation.
#include <signal.h>

#include <exception>
#include <iostream>
#include <new>

#include "tool.h"

namespace {

using quvldap::Options;

// Maps the first command line argument to an operation and every outcome to an exit status. Help
// and version are answered at once; otherwise the options are parsed, the interrupt handler is
// installed and the matching function runs, its return value becoming the exit status. Operations
// report trouble by throwing, and main alone turns those exceptions into messages and codes.
int dispatch(const Options& options) {
    static const std::pair<const char*, int (*)(const Options&)> commands[] = {
        {"search", quvldap::runSearch}, {"compare", quvldap::runCompare}, {"add", quvldap::runAdd},
        {"modify", quvldap::runModify}, {"delete", quvldap::runDelete},   {"rename", quvldap::runRename},
        {"passwd", quvldap::runPasswd}, {"whoami", quvldap::runWhoami},
    };
    for (const auto& [name, run] : commands) {
        if (options.command == name) {
            return run(options);
        }
    }
    throw quvldap::UsageError{"unknown subcommand \"" + options.command + "\""};
}

}  // namespace

int main(int argc, char** argv) {
    // A server that closes its end must not end the program with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    try {
        if (argc < 2) {
            throw quvldap::UsageError{"no subcommand"};
        }
        // The argc test above makes this index valid.
        const std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << quvldap::usageText({});
            return std::cout.flush() ? 0 : 1;
        }
        if (command == "--version") {
            std::cout << "quvldap " QUVLDAP_VERSION "\n";
            return std::cout.flush() ? 0 : 1;
        }
        // The shift by one puts the subcommand where a program name usually stands, so for
        // "quvldap search -x" the parser gets two arguments, "search" and "-x".
        const Options options = quvldap::parseOptions(command, argc - 1, argv + 1);
        quvldap::installInterruptHandler();
        return dispatch(options);
    } catch (const quvldap::UsageError& e) {
        std::cerr << "quvldap: " << e.message << "\n(quvldap --help or quvldap SUBCOMMAND --help explains the options)\n";
        return quvldap::kExitUsage;
    } catch (const quvldap::Failure& e) {
        std::cerr << e.message << "\n";
        return e.code;
    } catch (const std::bad_alloc&) {
        // This handler must precede the one for std::exception, which is a base of bad_alloc and
        // would otherwise catch it.
        std::cerr << "quvldap: out of memory\n";
        return LDAP_NO_MEMORY;
    } catch (const std::exception& e) {
        std::cerr << "quvldap: " << e.what() << "\n";
        return LDAP_LOCAL_ERROR;
    }
}
