// The command line of quvldap: common options in the manner of ldap-utils,
// options of each subcommand, and the help texts.
#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tool.h"

namespace quvldap {

namespace {

// Turns a quvldap command line into an Options value and builds the help texts. One table,
// kSubcommands, feeds both: usageText prints its synopsis and help, and parseOptions appends its
// getopt letters to the common ones, so the same letter can mean different things under different
// subcommands. parseOptions runs getopt_long first, then checks combinations of options that a
// single option cannot judge, and prompts for passwords at the end. Bad input leaves as a
// UsageError, while password files and prompts can also throw a Failure.
constexpr char kConnectionHelp[] =
    "Connection and authentication:\n"
    "  -H URI        server: ldap://HOST[:PORT], ldaps://HOST[:PORT] or ldapi://PATH (path\n"
    "                percent-encoded); several -H (or blank-separated URIs) are tried in\n"
    "                order until one answers. Default ldap://localhost\n"
    "  -D DN         bind as DN (default: anonymous)\n"
    "  -w PASSWORD   the bind password (visible to other users; prefer -W or -y)\n"
    "  -W            prompt for the bind password without echo\n"
    "  -y FILE       read the bind password from FILE (one trailing line end is dropped)\n"
    "  -Y MECH       SASL bind with mechanism MECH through the library's plug-ins\n"
    "  -Z            StartTLS; -ZZ: fail when it cannot be started\n"
    "  -x            simple authentication (the default; accepted for ldap-utils habits)\n"
    "  -P 2|3        LDAP version (default 3)\n"
    "  -o nettimeout=S  give up connecting after S seconds\n"
    "  -o keydb=FILE    key database for ldaps:// and -Z (its stash file holds the password)\n"
    "  -n            show what would be done, do nothing\n"
    "  -v            tell what is done on standard error\n"
    "  --help        this text\n";

constexpr char kExitHelp[] =
    "\nExit status: the LDAP result code of the operation (0 success, 4 size limit\n"
    "exceeded, 32 no such object, 49 invalid credentials, 81 server down, 85 timed out,\n"
    "88 cancelled by Ctrl-C, 89 bad input such as an LDIF error, ...); 2 for a wrong\n"
    "command line.\n";

// The help and letters fields describe the same options twice, once for people and once for
// getopt. An option added to one must be added to the other and to the switch in parseOptions.
struct Subcommand {
    const char* name;
    const char* synopsis;
    const char* help;
    // A colon after a letter means that the option takes a value. The letters here must not repeat
    // a common one, since both lists are joined into a single getopt string.
    const char* letters;  // getopt letters of the subcommand beyond the common ones
};

// The general help lists the subcommands in this order. Some letters differ in kind between rows:
// "S:" of search takes a value but "S" of passwd does not, and "a:" of passwd takes one but "a" of
// modify does not. The switch in parseOptions relies on this when it decides whether to read
// optarg.
const Subcommand kSubcommands[] = {
    {"search", "search [OPTIONS] [FILTER [ATTRIBUTE...]]",
     "Searches and writes the entries found as LDIF to standard output, values that are not\n"
     "plain ASCII text in base64, lines folded at 76 columns. FILTER defaults to\n"
     "(objectClass=*); no ATTRIBUTE means all user attributes.\n\n"
     "Search options:\n"
     "  -b BASE       search base (default: empty)\n"
     "  -s SCOPE      base, one or sub (default sub)\n"
     "  -z N          size limit (entries); -l N  time limit (seconds, also a client-side wait)\n"
     "  -E pr=N       fetch the results in pages of N entries (paged results); pr=0\n"
     "                never pages. Without -E pr, -z or -S, a subtree or one-level search\n"
     "                asks for pages of 500 (not critical): a server that supports paged\n"
     "                results pages, so that its size limit for plain searches does not\n"
     "                cut the result\n"
     "  -S ATTR       server-side sort by ATTR ([-]ATTR[:RULE] ...)\n"
     "  -A            attribute names only\n"
     "  -o ldif-wrap=N|no  fold lines at N columns (default 76) or not at all\n"
     "  -q            no progress display\n"
     "  -L            accepted for ldap-utils habits (the output is always plain LDIF)\n"
     "On a terminal, standard error shows the count and rate of entries as they arrive.\n"
     "Ctrl-C abandons the search and unbinds.\n",
     "b:s:z:l:E:S:AqL"},
    {"compare", "compare [OPTIONS] DN ATTRIBUTE:VALUE | DN ATTRIBUTE::BASE64",
     "Asks whether the entry DN holds the value; prints TRUE or FALSE and exits 6 or 5.\n", ""},
    {"add", "add [OPTIONS] [-f FILE]",
     "Adds the entries of an LDIF file (standard input without -f). Change records\n"
     "(changetype: ...) are applied as they say.\n\n"
     "Update options:\n"
     "  -f FILE       read LDIF from FILE\n"
     "  -c            go on after a bad or refused record (default: stop)\n"
     "  --allow-file-urls  read \":< file://PATH\" values from the files they name\n"
     "Every record is checked before anything is sent: without -c, a bad record means\n"
     "nothing is applied. A record the server refuses stops the run (without -c); what was\n"
     "applied before it is reported.\n",
     "f:c"},
    {"modify", "modify [OPTIONS] [-f FILE]",
     "Applies the change records of an LDIF file (changetype: add, delete, modify, modrdn,\n"
     "moddn; add:, delete:, replace:, increment: blocks ended by \"-\").\n\n"
     "Update options:\n"
     "  -f FILE       read LDIF from FILE (default standard input)\n"
     "  -a            records without changetype are entries to add\n"
     "  -c            go on after a bad or refused record (default: stop)\n"
     "  --allow-file-urls  read \":< file://PATH\" values from the files they name\n"
     "Every record is checked before anything is sent: without -c, a bad record means\n"
     "nothing is applied. A record the server refuses stops the run (without -c); what was\n"
     "applied before it is reported.\n",
     "f:ca"},
    {"delete", "delete [OPTIONS] [DN... | -f FILE]",
     "Deletes the entries named on the command line, or one DN per line of FILE.\n\n"
     "  -f FILE       read the DNs from FILE\n"
     "  -c            go on after a refused delete\n",
     "f:c"},
    {"rename", "rename [OPTIONS] DN NEWRDN",
     "Renames (and with -s moves) the entry DN.\n\n"
     "  -r            remove the old RDN value from the entry\n"
     "  -s SUPERIOR   move the entry below SUPERIOR\n",
     "rs:"},
    {"passwd", "passwd [OPTIONS] [USER-DN]",
     "Changes a password with the password modify extended operation\n"
     "(1.3.6.1.4.1.4203.1.11.1), of USER-DN or, without it, of the bound identity. Without\n"
     "a new password the server makes one, which is printed.\n\n"
     "  -a OLD        the old password; -A prompts for it\n"
     "  -s NEW        the new password; -S prompts for it (twice)\n"
     "  -t FILE, -T FILE  read the old or the new password from FILE\n",
     "a:As:St:T:"},
    {"whoami", "whoami [OPTIONS]",
     "Prints the identity the server gives the session (\"Who am I?\" extended operation,\n"
     "1.3.6.1.4.1.4203.1.11.3), or \"anonymous\".\n",
     ""},
};

// The match is exact and case-sensitive. Null means an unknown name: usageText then falls back to
// the general help, and parseOptions throws.
const Subcommand* findSubcommand(const std::string& name) {
    for (const Subcommand& subcommand : kSubcommands) {
        if (name == subcommand.name) {
            return &subcommand;
        }
    }
    return nullptr;
}

// Both bounds are inclusive, and what names the option in the message: "-P" with 2 and 3 gives "-P
// takes a number from 2 to 3". Trailing text is refused, so "12x" fails because end stops at the
// x.
long parseNumber(const std::string& what, const char* text, long low, long high) {
    char* end = nullptr;
    // strtol reports overflow through errno alone and does not reset it on success, so an old
    // value would make a good number look bad.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || errno != 0 || *end != '\0' || value < low || value > high) {
        throw UsageError{what + " takes a number from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return value;
}

// -H takes one URI or a blank-separated list.
void addUris(Options& options, const char* text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        // Only blanks are left, as after a trailing space. A text made of blanks alone adds no
        // URI, and parseOptions then falls back to its default server.
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \t");
        options.uris.emplace_back(rest.substr(0, end));
        // Without a further blank this was the last URI. The view must be emptied here, because
        // substr with npos as its start would throw.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
}

// The optional itself records that a password was given, so even an empty one counts and a second
// source is refused: -w after -y, or -t after -a. The message takes its word from what, which is
// "bind", "old" or "new".
void setPassword(std::optional<std::string>& target, std::string value, const char* what) {
    if (target) {
        throw UsageError{std::string("the ") + what + " password is given twice"};
    }
    target = std::move(value);
}

void parseExtraOption(Options& options, const std::string& text) {
    // The text splits at the first '=', so a value may contain more of them. Without '=' the name
    // is the whole text and the value is empty, and a bare "nettimeout" therefore ends in the
    // unknown-option error below.
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
    if (name == "nettimeout" && equals != std::string::npos) {
        char* end = nullptr;
        errno = 0;
        const double seconds = std::strtod(value.c_str(), &end);
        // The test is written as !(seconds > 0) rather than seconds <= 0 because strtod accepts
        // "nan", for which every ordered comparison is false. "inf" is caught by the upper bound.
        // Fractions are allowed: 2.5 passes.
        if (value.empty() || errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 86400) {
            throw UsageError{"-o nettimeout takes a number of seconds above 0 and at most 86400"};
        }
        options.networkTimeout = seconds;
    } else if (name == "ldif-wrap" && equals != std::string::npos) {
        // Zero stands for no folding and can be reached only through "no". The lower bound is 2
        // because a continuation line in LDIF starts with a space, so a width of 1 would leave no
        // room for data.
        options.wrap = value == "no" ? 0 : static_cast<std::size_t>(parseNumber("-o ldif-wrap", value.c_str(), 2, 1000000));
    } else if (name == "keydb" && !value.empty()) {
        options.keyDatabase = value;
    } else {
        throw UsageError{"unknown -o option \"" + text + "\" (nettimeout=S, ldif-wrap=N|no, keydb=FILE)"};
    }
}

}  // namespace

// An empty or unknown command gives the general text with one synopsis line per table row. A known
// one gives its own synopsis and help, followed by the same connection and exit status sections.
std::string usageText(const std::string& command) {
    const Subcommand* subcommand = findSubcommand(command);
    if (subcommand == nullptr) {
        std::string text =
            "usage: quvldap SUBCOMMAND [OPTIONS] [ARGUMENTS]\n\n"
            "Looks into and changes an LDAP directory with the quvldap client library.\n\n"
            "Subcommands (quvldap SUBCOMMAND --help tells more):\n";
        for (const Subcommand& each : kSubcommands) {
            text += "  quvldap ";
            text += each.synopsis;
            text += "\n";
        }
        text += "\n";
        text += kConnectionHelp;
        text += "  --version     the version of the tool and of the library\n";
        text += kExitHelp;
        return text;
    }
    return std::string("usage: quvldap ") + subcommand->synopsis + "\n\n" + subcommand->help + "\n" +
           kConnectionHelp + kExitHelp;
}

// Parsing has effects beyond the returned value: it moves the global getopt state, overwrites some
// passwords in argv, reads password files, may prompt on the terminal, and ends the process for
// --help.
Options parseOptions(const std::string& command, int argc, char** argv) {
    const Subcommand* subcommand = findSubcommand(command);
    if (subcommand == nullptr) {
        throw UsageError{"unknown subcommand \"" + command + "\""};
    }
    Options options;
    options.command = command;
    // "+": options end at the first argument that is not one, so that a
    // filter or DN beginning with '-' can follow "--".
    const std::string letters = std::string("+H:D:w:Wy:Y:ZxP:o:nvh") + subcommand->letters;
    // Numbering starts at 1000, above the range of a character, so that a long option cannot be
    // mistaken for a short one in the switch.
    enum { kHelp = 1000, kAllowFileUrls };
    const option longOptions[] = {
        {"help", no_argument, nullptr, kHelp},
        {"allow-file-urls", no_argument, nullptr, kAllowFileUrls},
        {nullptr, 0, nullptr, 0},
    };
    const bool isPasswd = command == "passwd";
    const bool isRename = command == "rename";
    bool promptBind = false, promptOld = false, promptNew = false;
    // Scanning starts at argv[1], so argv[0] is not looked at as an option. Setting optind also
    // makes the result independent of an earlier getopt run.
    optind = 1;
    // Keeps getopt from printing its own messages; errors are reported through UsageError instead.
    opterr = 0;
    // This must be an int: the values from 1000 up and the end mark -1 do not fit reliably in a
    // char.
    int c;
    while ((c = getopt_long(argc, argv, letters.c_str(), longOptions, nullptr)) != -1) {
        switch (c) {
        // Help ends the run as soon as it is met, with status 0. Options after it are not
        // examined, but a bad option before it has already thrown.
        case kHelp:
        case 'h':
            std::cout << usageText(command);
            std::cout.flush();
            std::exit(0);
        case kAllowFileUrls:
            if (command != "add" && command != "modify") {
                throw UsageError{"--allow-file-urls is an option of add and modify"};
            }
            options.allowFileUrls = true;
            break;
        case 'H': addUris(options, optarg); break;
        case 'D': options.bindDN = optarg; break;
        case 'w':
            // setPassword takes its own std::string copy of optarg, so this has to come before the
            // characters in argv are overwritten.
            setPassword(options.password, optarg, "bind");
            // Keep the password out of ps where the system lets us.
            std::memset(optarg, '*', std::strlen(optarg));
            break;
        case 'W': promptBind = true; break;
        // The file is read during parsing, so an unreadable or empty one ends the run here, before
        // the options that follow are looked at.
        case 'y': setPassword(options.password, readPasswordFile(optarg), "bind"); break;
        case 'Y': options.saslMechanism = optarg; break;
        // The count carries the meaning: 1 tries StartTLS and goes on without it on failure, 2
        // makes failure fatal. -ZZ and -Z -Z come to the same.
        case 'Z': ++options.startTls; break;
        case 'x': break;
        case 'P':
            // The value 2 passes the range check so that it gets its own message instead of the
            // one about the range.
            if (parseNumber("-P", optarg, 2, 3) != 3) {
                throw UsageError{"quvldap speaks LDAP version 3 only"};
            }
            break;
        case 'o': parseExtraOption(options, optarg); break;
        case 'n': options.dryRun = true; break;
        case 'v': options.verbose = true; break;
        case 'b': options.base = optarg; break;
        case 's':
            // Three subcommands have "s:" in their letters. Rename and passwd are dealt with
            // first, so what remains is the scope of search, compared without regard to case.
            if (isRename) {
                options.newSuperior = optarg;
            } else if (isPasswd) {
                setPassword(options.newPassword, optarg, "new");
            } else if (!strcasecmp(optarg, "base")) {
                options.scope = LDAP_SCOPE_BASE;
            } else if (!strcasecmp(optarg, "one")) {
                options.scope = LDAP_SCOPE_ONELEVEL;
            } else if (!strcasecmp(optarg, "sub")) {
                options.scope = LDAP_SCOPE_SUBTREE;
            } else {
                throw UsageError{"-s takes base, one or sub"};
            }
            break;
        // The upper bound is the largest 32-bit int, so the cast does not change the value. Zero
        // is accepted and means that the client asks for no limit.
        case 'z': options.sizeLimit = static_cast<int>(parseNumber("-z", optarg, 0, 2147483647)); break;
        case 'l': options.timeLimit = static_cast<int>(parseNumber("-l", optarg, 0, 2147483647)); break;
        case 'E': {
            const std::string text = optarg;
            if (text.rfind("pr=", 0) != 0) {
                throw UsageError{"-E takes pr=N (paged results)"};
            }
            // The suffix known from ldapsearch is accepted and dropped: "pr=100/noprompt" leaves
            // "100/noprompt", and cutting the last 9 characters gives "100". The size must exceed
            // 9, so "pr=/noprompt" keeps its text and fails as a number.
            std::string size = text.substr(3);
            if (size.size() > 9 && size.compare(size.size() - 9, 9, "/noprompt") == 0) {
                size.resize(size.size() - 9);
            }
            // pageSize is an optional, and storing 0 differs from leaving it unset: 0 turns paging
            // off, while unset lets search choose a page size itself.
            options.pageSize = static_cast<unsigned long>(parseNumber("-E pr", size.c_str(), 0, 2147483647));
            break;
        }
        case 'S':
            // For passwd this letter takes no value, so optarg must not be read. The flag only
            // notes the request, and the prompt waits until the checks below have passed.
            if (isPasswd) {
                promptNew = true;
            } else {
                options.sortKeys = optarg;
            }
            break;
        case 'A':
            if (isPasswd) {
                promptOld = true;
            } else {
                options.attributesOnly = true;
            }
            break;
        case 'q': options.quiet = true; break;
        case 'L': break;
        case 'f': options.file = optarg; break;
        case 'c': options.continueOnError = true; break;
        case 'a':
            // For passwd the letter carries the old password, copied before it is overwritten. For
            // modify it is a plain switch without a value.
            if (isPasswd) {
                setPassword(options.oldPassword, optarg, "old");
                std::memset(optarg, '*', std::strlen(optarg));
            } else {
                options.addWithoutChangetype = true;
            }
            break;
        case 'r': options.deleteOldRdn = true; break;
        case 't': setPassword(options.oldPassword, readPasswordFile(optarg), "old"); break;
        case 'T': setPassword(options.newPassword, readPasswordFile(optarg), "new"); break;
        case ':':
            throw UsageError{std::string("-") + static_cast<char>(optopt) + " needs a value"};
        default:
            if (optopt != 0) {
                throw UsageError{std::string("unknown option -") + static_cast<char>(optopt) + " for " + command};
            }
            // For an unknown long option getopt_long leaves optopt at 0, so the name is taken from
            // argv. optind has already moved past the option, hence the minus one.
            throw UsageError{std::string("unknown option ") + argv[optind - 1] + " for " + command};
        }
    }
    // Whatever follows the options is kept in order, and getopt has already consumed a "--". Since
    // scanning stops at the first plain argument, in "search (cn=a) -v" the "-v" lands here as an
    // attribute name.
    for (int i = optind; i < argc; ++i) {
        options.arguments.emplace_back(argv[i]);
    }
    if (options.uris.empty()) {
        options.uris.emplace_back("ldap://localhost");
    }
    if (options.startTls > 2) {
        throw UsageError{"-Z is given at most twice"};
    }
    // A bind DN is allowed beside -Y, and Session::bind passes it on to the SASL call.
    if (!options.saslMechanism.empty() && (options.password || promptBind)) {
        // A SASL mechanism brings its own credentials through its plug-in.
        throw UsageError{"-Y takes no password (-w, -W, -y)"};
    }
    // setPassword cannot catch this pair, because -W sets a flag and stores no password until
    // later.
    if (promptBind && options.password) {
        throw UsageError{"the bind password is given twice"};
    }
    // The opposite case, a DN without a password, is not decided here but in Session::bind.
    if ((options.password || promptBind) && options.bindDN.empty()) {
        throw UsageError{"a bind password needs a bind DN (-D)"};
    }
    // Looking at the first URI stands for the whole list, as hostList later refuses a list of
    // mixed schemes.
    if (options.startTls > 0 && options.uris.front().rfind("ldaps://", 0) == 0) {
        throw UsageError{"-Z is for ldap:// servers; ldaps:// is encrypted already"};
    }
    // Prompts come last, after every check of the command line.
    if (promptBind && !options.dryRun) {
        // A direct assignment is enough, since a password from -w or -y together with -W was
        // refused above. In a dry run the password stays unset.
        options.password = promptPassword("Enter LDAP Password: ");
    }
    if (promptOld) {
        // Going through setPassword refuses the typed value if -a or -t has already supplied an
        // old password.
        setPassword(options.oldPassword, promptPassword("Old password: "), "old");
    }
    if (promptNew) {
        // The first entry is kept for comparison and moved into the options only when both agree.
        // A mismatch is a Failure with an LDAP code and not a UsageError, because the command line
        // itself was right.
        std::string first = promptPassword("New password: ");
        if (promptPassword("Re-enter new password: ") != first) {
            throw Failure{LDAP_PARAM_ERROR, "quvldap: the new passwords differ"};
        }
        setPassword(options.newPassword, std::move(first), "new");
    }
    return options;
}

}  // namespace quvldap
