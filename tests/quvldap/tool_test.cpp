// The quvldap tool against a private slapd: search output byte for byte
// beside ldapsearch, LDIF round trips, change records, exit statuses, the
// password prompt, the progress display and Ctrl-C.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "fake_server.h"
#include "ldap_pdu.h"
#include "ldif.h"
#include "net.h"
#include "process.h"
#include "slapd_fixture.h"

namespace {

using quv::test::CommandOptions;
using quv::test::CommandResult;
using quv::test::SlapdEnvironment;
using quvldap::ldif::base64Encode;

// Root of the entries seeded by toolEntries(). The tests that add, rename or delete entries work
// under ou=scratch or ou=people instead, so searches with this base see the same entries whatever
// ran before.
constexpr char kBase[] = "ou=tool,o=example";

// The string holds its own length, so the NUL byte at index 0 does not end it. The cast maps 128
// to 255 onto the same bit patterns whether char is signed or not.
std::string bytes0to255() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

// Entries whose values need every kind of LDIF care.
std::string toolEntries() {
    // The number makes the 300 values distinct; an attribute is a set of values, and a server
    // refuses the same value twice.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "description: value number " + std::to_string(i) + "\n";
    std::string longValue;
    // The 5000 letters go into the seed as one unfolded line, so a search that returns them has to
    // do the folding itself.
    for (int i = 0; i < 5000; ++i) longValue += static_cast<char>('a' + i % 26);
    // A parent comes before its children, because entries are added in order. Values that LDIF
    // cannot carry as plain text (a leading space, colon or <, non-ASCII bytes), or that are
    // easily lost, such as a trailing space, are given in base64. One literal is split between
    // \x9f and "e" because a hex escape takes in every hex digit after it, and e is one.
    return std::string("dn: ") + kBase + "\nobjectClass: organizationalUnit\nou: tool\n\n" +
           "dn: cn=values," + kBase + "\nobjectClass: inetOrgPerson\ncn: values\nsn: Values\n" +
           "description: plain text\n"
           "description:: " + base64Encode(" leading space") + "\n"
           "description:: " + base64Encode(":leading colon") + "\n"
           "description:: " + base64Encode("<leading lt") + "\n"
           "description:: " + base64Encode("trailing space ") + "\n"
           "description: middle: colon and < lt\n"
           "description:: " + base64Encode("tab\tinside") + "\n"
           "jpegPhoto:: " + base64Encode(bytes0to255()) + "\n\n" +
           "dn:: " + base64Encode(std::string("cn=J\xc3\xbcrgen M\xc3\xbcller,") + kBase) + "\n"
           "objectClass: inetOrgPerson\ncn:: " + base64Encode("J\xc3\xbcrgen M\xc3\xbcller") + "\n" +
           "sn:: " + base64Encode("M\xc3\xbcller") + "\n" +
           "description:: " + base64Encode("Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac") + "\n\n" +
           "dn: cn=long," + kBase + "\nobjectClass: inetOrgPerson\ncn: long\nsn: Long\ndescription: " + longValue +
           "\n\n" + "dn: cn=many," + kBase + "\nobjectClass: inetOrgPerson\ncn: many\nsn: Many\n" + many + "\n" +
           "dn: ou=scratch,o=example\nobjectClass: organizationalUnit\nou: scratch\n";
}

// The initialiser runs before main(), so the environment is registered by the time googletest
// starts the tests. toolEntries() therefore runs during static initialisation too.
SlapdEnvironment* const environment = [] {
    quv::test::SlapdOptions options;
    // The sssvlv module supplies server-side sorting, which the -S searches need. It has to be
    // loaded here and also put on the database as an overlay in the next line.
    options.modules = {"sssvlv"};
    options.database_config = {"overlay sssvlv"};
    // Appended, so that whatever seed the options already hold stays in place.
    options.seed_ldif.push_back(toolEntries());
    // googletest takes ownership of a registered environment and deletes it, so it is made with
    // new and not deleted here.
    auto* created = new SlapdEnvironment(options);
    ::testing::AddGlobalTestEnvironment(created);
    // The pointer mainly gives the variable a value to be initialised with; the tests reach the
    // server through server().
    return created;
}();

// Called from test bodies, by which time googletest has set up the environment registered above.
// toolEntries(), which runs earlier, does not use it.
quv::test::SlapdServer& server() { return SlapdEnvironment::server(); }

// Writes into the server's directory and returns the full path. A second call with the same name
// replaces the file. Mode 0600 matters for password files: quvldap warns on standard error about
// one that others may read, and the search test expects standard error to be empty.
std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = server().directory() + "/" + name;
    // Binary mode keeps the bytes as given, and truncation removes the rest of a longer text left
    // by an earlier call.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ::chmod(path.c_str(), 0600);
    return path;
}

// The password is written without a newline, because ldapsearch -y takes the whole file, newline
// included, as the password.
std::string rootPasswordFile() { return writeFile("tool-root.pw", server().root_password()); }

// Runs the program with the arguments and waits for its result. Input that is not empty becomes a
// file passed with -f at the very end, after the caller's arguments; the callers that give input
// pass options alone, so no positional argument comes before it.
CommandResult run(const std::string& program, std::vector<std::string> arguments, const std::string& input = {},
                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The arguments are a copy, so the program can be put in front as argv[0] without touching the
    // caller's vector.
    arguments.insert(arguments.begin(), program);
    CommandOptions options;
    options.timeout = timeout;
    if (!input.empty()) {
        // Standard input is /dev/null; LDIF goes through a file.
        arguments.push_back("-f");
        // The same file name serves each run. That works because run_command() returns a finished
        // result before the next call overwrites the file.
        arguments.push_back(writeFile("tool-input.ldif", input));
    }
    return quv::test::run_command(arguments, options);
}

// quvldap SUBCOMMAND as the root DN (with root true) or anonymously.
CommandResult quvldap(const std::string& subcommand, std::vector<std::string> arguments, bool root = true,
                      const std::string& input = {}) {
    // The subcommand has to come first, then the connection options, then the caller's arguments,
    // whose last items may be positional such as a filter or a DN.
    std::vector<std::string> all = {subcommand, "-H", server().url()};
    // Without these options the tool binds as nobody, which is how root = false gives an anonymous
    // run.
    if (root) all.insert(all.end(), {"-D", server().root_dn(), "-y", rootPasswordFile()});
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run(QUVLDAP_PROGRAM, all, input);
}

// The reference output. -LLL drops the version line and the comments, and ldif-wrap=76 folds at
// the width quvldap uses, so the two outputs can be compared as whole strings.
CommandResult ldapsearch(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"-LLL", "-o", "ldif-wrap=76", "-x", "-H", server().url(),
                                    "-D", server().root_dn(), "-y", rootPasswordFile()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run(quv::test::find_program("ldapsearch"), all);
}

TEST(QuvldapSearch, WritesWhatLdapsearchWrites) {
    // Between them the cases cover the subtree, one-level and base scopes, a choice of attributes,
    // types without values (-A), and a photo holding each byte value.
    const std::vector<std::vector<std::string>> cases = {
        {"-b", kBase},
        {"-b", kBase, "-s", "one", "(cn=*)", "cn", "description"},
        {"-b", std::string("cn=values,") + kBase, "-s", "base", "-A"},
        {"-b", "o=example", "(objectClass=inetOrgPerson)"},
        {"-b", kBase, "(cn=values)", "jpegPhoto"},
    };
    for (const auto& arguments : cases) {
        // Bound as root, like the ldapsearch run below, so that both see the same entries and
        // attributes.
        const CommandResult ours = quvldap("search", arguments);
        // quvldap pages by itself on this server, which offers paged
        // results, and the sssvlv overlay sends a paged result in an order
        // of its own: ldapsearch is asked to page too, and its notes on the
        // pages ("# pagedresults: ...") are left out.
        std::vector<std::string> paged = {"-E", "pr=500/noprompt"};
        // The paging option goes in front, since a filter and attribute names may end the case's
        // arguments.
        paged.insert(paged.end(), arguments.begin(), arguments.end());
        CommandResult peer = ldapsearch(paged);
        // Cuts each note from its # through its newline. With a note at 40 and its newline at 70,
        // 70 + 1 - 40 = 31 characters go. The next search starts at the same position, because the
        // following text has moved up to it.
        for (std::size_t at = peer.out.find("# pagedresults:"); at != std::string::npos;
             at = peer.out.find("# pagedresults:", at)) {
            peer.out.erase(at, peer.out.find('\n', at) + 1 - at);
        }
        // Checked first and fatally: if the reference run failed, comparing with its output would
        // say nothing about quvldap.
        ASSERT_EQ(peer.exit_code, 0) << peer.describe(arguments);
        EXPECT_EQ(ours.exit_code, 0) << ours.describe(arguments);
        EXPECT_EQ(ours.out, peer.out) << arguments.back();
        // Nothing may be written here: no warning about the password file and no progress display,
        // as standard error is not a terminal.
        EXPECT_EQ(ours.err, "");
    }
}

// Sorts people by uid in descending order, first as one search and then in pages of two, and
// expects the same text from both.
TEST(QuvldapSearch, PagesAndSortsOnTheServer) {
    const CommandResult all = quvldap("search", {"-b", "ou=people,o=example", "-s", "one", "-S", "-uid:caseIgnoreOrderingMatch", "(uid=*)", "uid"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    // The uid line of "special" must follow directly on the first DN line. That DN line is 36
    // characters long with its newline, so with "dn: " at 0 the value must stand at 36. If both
    // searches find nothing, npos + 36 wraps to 35, which is not npos, so an empty output fails as
    // well.
    EXPECT_EQ(all.out.find("uid: special"), all.out.find("dn: ") + std::string("dn: uid=special,ou=people,o=example\n").size())
        << "sorted in descending order:\n" << all.out;
    const CommandResult paged =
        quvldap("search", {"-b", "ou=people,o=example", "-s", "one", "-S", "-uid:caseIgnoreOrderingMatch", "-E", "pr=2", "(uid=*)", "uid"});
    EXPECT_EQ(paged.exit_code, 0) << paged.err;
    // Equal text means that the order holds across page borders and that the borders leave no
    // trace in the output.
    EXPECT_EQ(paged.out, all.out);
}

// A server whose administrative size limit (5 entries for anonymous
// searches, none for paged ones) would cut a large result: quvldap pages by
// itself and writes every entry, exactly as ldapsearch -LLL writes them for
// the root DN, whom no limit holds; -E pr=0 switches that off and gets the
// cut result, as anonymous ldapsearch does.
TEST(QuvldapSearch, PagesByItselfPastAnAdministrativeSizeLimit) {
    // A server of its own, so that the size limit does not touch the searches of the other tests.
    quv::test::SlapdOptions options;
    options.database_config = {"limits anonymous size.soft=5 size.hard=5 size.prtotal=unlimited"};
    std::string ldif = "dn: ou=paged,o=example\nobjectClass: organizationalUnit\nou: paged\n\n";
    // 1203 people and the ou=paged entry above them make the 1204 entries expected in the first
    // case.
    for (int i = 0; i < 1203; ++i) {
        ldif += "dn: cn=p" + std::to_string(i) + ",ou=paged,o=example\nobjectClass: person\ncn: p" +
                std::to_string(i) + "\nsn: Paged\n\n";
    }
    options.seed_ldif.push_back(ldif);
    quv::test::SlapdServer limited(options);
    limited.start();
    // One row per way of running quvldap, with the ldapsearch options that should give the same
    // output, the exit status shared by both tools, and the number of entries.
    struct Case {
        std::vector<std::string> ours;
        std::vector<std::string> peer;  // ldapsearch's options for the same output
        int exit;
        std::size_t entries;
    } cases[] = {
        {{}, {"-D", limited.root_dn(), "-w", limited.root_password()}, 0, 1204},
        {{"-E", "pr=0"}, {}, 4, 5},
    };
    for (const Case& c : cases) {
        // quvldap stays anonymous in both cases, since the limit applies to anonymous searches.
        // The quvldap() helper would not do here: it addresses the shared server.
        std::vector<std::string> ours = {"search", "-H", limited.url(), "-b", "ou=paged,o=example"};
        ours.insert(ours.end(), c.ours.begin(), c.ours.end());
        std::vector<std::string> peer = {"-LLL", "-o", "ldif-wrap=76", "-x", "-H", limited.url(), "-b",
                                         "ou=paged,o=example"};
        peer.insert(peer.end(), c.peer.begin(), c.peer.end());
        const CommandResult result = run(QUVLDAP_PROGRAM, ours);
        const CommandResult expected = run(quv::test::find_program("ldapsearch"), peer);
        // Confirms the premise before quvldap is judged: ldapsearch itself must report 4, size
        // limit exceeded, in the cut case.
        EXPECT_EQ(expected.exit_code, c.exit) << expected.describe(peer);
        EXPECT_EQ(result.exit_code, c.exit) << result.describe(ours);
        std::size_t entries = 0;
        // The first match is the DN line at the start of the output. Later ones must follow a
        // newline, so "dn: " inside a value is not counted, and at + 1 moves past the match just
        // found.
        for (std::size_t at = result.out.find("dn: "); at != std::string::npos; at = result.out.find("\ndn: ", at + 1)) {
            ++entries;
        }
        // The count is checked apart from the text, since two outputs cut at the same place would
        // still be equal.
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(result.out, expected.out);
    }
}

// Adds an entry from untidy LDIF and expects search to give back the tidy form byte for byte, so
// parsing and writing are checked against each other.
TEST(QuvldapAdd, AddedEntriesSearchBackAsTheyWereWritten) {
    // The canonical form, as search writes it, and the same entries folded,
    // commented and with a version line, as people write LDIF.
    std::string canonical =
        "dn: cn=round trip,ou=scratch,o=example\n"
        "objectClass: inetOrgPerson\n"
        "cn: round trip\n"
        "sn: Trip\n"
        "description:: " + base64Encode(" spaced \xc3\xa9t\xc3\xa9 ") + "\n";
    // The tool's own LDIF writer builds the expected photo lines, folded at 76 columns like the
    // search output.
    quvldap::ldif::appendLine(canonical, "jpegPhoto", bytes0to255(), 76);
    canonical += "\n";
    // A folded line loses its newline and exactly one space. "cn: round", newline, two spaces and
    // "trip" thus give "round trip": the first space marks the fold, the second belongs to the
    // value.
    std::string written = "version: 1\n# the first entry\ndn: cn=round trip,ou=scratch,o=example\nobjectClass: inetOrgPerson\n"
                          "cn: round\n  trip\nsn: Trip\ndescription:: " + base64Encode(" spaced \xc3\xa9t\xc3\xa9 ") + "\n";
    const std::string photo = base64Encode(bytes0to255());
    // 256 bytes make 344 base64 characters, here split into 50 on the first line and 294 on its
    // continuation. Reading must not depend on the width that the tool itself folds at.
    written += "jpegPhoto:: " + photo.substr(0, 50) + "\n " + photo.substr(50) + "\n";
    const CommandResult added = quvldap("add", {}, true, written);
    ASSERT_EQ(added.exit_code, 0) << added.describe({"add"});
    EXPECT_EQ(added.out, "adding new entry \"cn=round trip,ou=scratch,o=example\"\n");
    const CommandResult found = quvldap("search", {"-b", "cn=round trip,ou=scratch,o=example", "-s", "base"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, canonical);
    // Leaves ou=scratch without children again, as it was seeded.
    EXPECT_EQ(quvldap("delete", {"cn=round trip,ou=scratch,o=example"}).exit_code, 0);
}

// Places one malformed record between good ones, runs the same text without and with -c, and then
// tries a well-formed record that the server refuses.
TEST(QuvldapModify, AppliesChangeRecordsOfEveryKindAndNothingWhenOneIsBad) {
    const std::string scratch = "ou=scratch,o=example";
    const std::string good1 = "dn: cn=c1," + scratch + "\nchangetype: add\nobjectClass: inetOrgPerson\ncn: c1\nsn: One\n\n"
                              "dn: cn=c2," + scratch + "\nchangetype: add\nobjectClass: inetOrgPerson\ncn: c2\nsn: Two\n"
                              "description: to go\n\n";
    // The block announces mail but holds a value of sn. This can be seen from the text alone,
    // without asking the server.
    const std::string bad = "dn: cn=c1," + scratch + "\nchangetype: modify\nadd: mail\nsn: wrong block\n\n";
    // The records build on each other: c2 becomes c3 and then c4 under ou=people, so the result is
    // right only if they are applied in order. One modify leaves out the closing "-", and the last
    // record ends without a blank line.
    const std::string good2 = "dn: cn=c1," + scratch + "\nchangetype: modify\nadd: mail\nmail: c1@example.org\n-\n"
                              "replace: sn\nsn: Uno\n-\n\n"
                              "dn: cn=c2," + scratch + "\nchangetype: modify\ndelete: description\n\n"
                              "dn: cn=c2," + scratch + "\nchangetype: modrdn\nnewrdn: cn=c3\ndeleteoldrdn: 1\n\n"
                              "dn: cn=c3," + scratch + "\nchangetype: moddn\nnewrdn: cn=c4\ndeleteoldrdn: 0\n"
                              "newsuperior: ou=people,o=example\n\n"
                              "dn: cn=c1," + scratch + "\nchangetype: delete\n";
    const std::string text = good1 + bad + good2;
    const std::size_t badLine = std::count(good1.begin(), good1.end(), '\n') + 1;

    // Without -c, nothing is applied.
    const CommandResult stopped = quvldap("modify", {}, true, text);
    EXPECT_EQ(stopped.exit_code, 89) << stopped.describe({"modify"});
    EXPECT_NE(stopped.err.find("line " + std::to_string(badLine + 3) + ": a value of sn in the block for mail"),
              std::string::npos)
        << stopped.err;
    EXPECT_NE(stopped.err.find("nothing applied"), std::string::npos) << stopped.err;
    // good1 comes before the bad record and yet is not on the server, so the whole input is
    // checked before the first change is sent.
    EXPECT_EQ(server().search(scratch, "(cn=c*)"), "");

    // With -c, every good record is applied, in order.
    const CommandResult continued = quvldap("modify", {"-c"}, true, text);
    // With -c the status still reports the bad record, although the good ones went through.
    EXPECT_EQ(continued.exit_code, 89) << continued.describe({"modify", "-c"});
    // Nothing is left here: c1 was deleted by the last record, and c2 was renamed and moved away.
    EXPECT_EQ(server().search(scratch, "(cn=c*)"), "");
    // deleteoldrdn: 1 removed c2 in the first rename, while 0 in the second kept c3 beside c4. No
    // description line appears, because the modify before the renames deleted it.
    EXPECT_EQ(server().search("ou=people,o=example", "(cn=c4)", "one", {"cn", "description"}),
              "dn: cn=c4,ou=people,o=example\ncn: c3\ncn: c4\n\n");
    EXPECT_NE(continued.out.find("deleting entry \"cn=c1," + scratch + "\""), std::string::npos) << continued.out;

    // A record the server refuses stops the run; the report says what was applied.
    const std::string refused = "dn: cn=r1," + scratch + "\nchangetype: add\nobjectClass: inetOrgPerson\ncn: r1\nsn: R\n\n"
                                "dn: cn=r1," + scratch + "\nchangetype: add\nobjectClass: inetOrgPerson\ncn: r1\nsn: R\n\n"
                                "dn: cn=r1," + scratch + "\nchangetype: delete\n";
    const CommandResult exists = quvldap("modify", {}, true, refused);
    EXPECT_EQ(exists.exit_code, 68) << exists.describe({"modify"});
    EXPECT_NE(exists.err.find("line 7: add \"cn=r1," + scratch + "\": Already exists (68)"), std::string::npos)
        << exists.err;
    EXPECT_NE(exists.err.find("1 of 3 records applied before it, 1 after it not tried"), std::string::npos)
        << exists.err;
    // There is no rollback: the add that succeeded stays, and the delete after the refusal was not
    // sent.
    EXPECT_NE(server().search(scratch, "(cn=r1)"), "");
    EXPECT_EQ(quvldap("delete", {"cn=r1," + scratch, "cn=c4,ou=people,o=example"}).exit_code, 0);
}

TEST(Quvldap, ExitStatusIsTheResultCode) {
    using Step = quv::test::FakeLdapServer::Step;
    // Accepts the connection and reads for 30 seconds without answering, so only the client's own
    // time limit can end the search.
    quv::test::FakeLdapServer silent({Step::read_for(std::chrono::seconds(30))});
    const quv::test::RefusingPort refusing;
    // Used for a connection attempt that gets no reply, unlike the refusing port, where the
    // attempt fails at once.
    const quv::test::FullListener blackhole;
    const std::string closed = refusing.url();
    // A separate file, since the next line makes it readable to others, and rootPasswordFile()
    // must keep handing out one that is not.
    const std::string readable = writeFile("tool-readable.pw", server().root_password());
    ::chmod(readable.c_str(), 0644);
    // The err field is a part to be found in standard error, not its whole text. The run after the
    // loop takes cases[1] again, so the size limit case must stay second.
    struct Case {
        std::vector<std::string> arguments;
        int exit;
        std::string err;
    } cases[] = {
        {{"search", "-H", server().url(), "-b", "o=example", "-s", "base", "(objectClass=*)", "dn"}, 0, ""},
        {{"search", "-H", server().url(), "-b", "ou=people,o=example", "-z", "2"}, 4, "(4)"},
        {{"search", "-H", server().url(), "-b", "o=missing"}, 32, "No such object (32)"},
        {{"search", "-H", server().url(), "-D", server().root_dn(), "-w", "wrong", "-b", "o=example"}, 49, "(49)"},
        {{"search", "-H", closed, "-b", "o=example"}, 81, "(81)"},
        // Several servers: the first that answers; the local socket.
        {{"search", "-H", closed, "-H", server().url(), "-b", "o=example", "-s", "base", "(objectClass=*)", "dn"}, 0, ""},
        {{"search", "-H", closed + " " + server().url(), "-b", "o=example", "-s", "base", "(objectClass=*)", "dn"}, 0, ""},
        {{"whoami", "-H", server().ldapi_url()}, 0, ""},
        {{"search", "-H", silent.url(), "-l", "1", "-b", "o=example"}, 85, "(85)"},
        {{"search", "-H", blackhole.url(), "-o", "nettimeout=1", "-b", "o=example"}, 81, "timed out"},
        {{"whoami", "-H", server().url(), "-D", server().root_dn()}, 2, "needs a password"},
        {{"search", "-s", "everything"}, 2, "-s takes base, one or sub"},
        {{"frobnicate"}, 2, "unknown subcommand"},
        {{"whoami", "-H", server().url(), "-D", server().root_dn(), "-y", readable}, 0, "may be read by other users"},
        {{"search", "-H", server().url(), "-D", server().root_dn(), "-y", server().directory()}, 89, "directory"},
    };
    for (const Case& c : cases) {
        // Calls run() directly, because the cases name their own servers and bind identities,
        // which the quvldap() helper would add.
        const CommandResult result = run(QUVLDAP_PROGRAM, c.arguments, {}, std::chrono::seconds(30));
        EXPECT_EQ(result.exit_code, c.exit) << result.describe(c.arguments);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    // The entries that came before the size limit are written.
    const CommandResult limited = run(QUVLDAP_PROGRAM, cases[1].arguments);
    EXPECT_EQ(std::count(limited.out.begin(), limited.out.end(), '\n') > 2, true);
    // One DN line at the very start and another after a newline: at least two entries were written
    // although the search ended with an error.
    EXPECT_EQ(limited.out.find("dn: ") == 0 && limited.out.find("\ndn: ", 1) != std::string::npos, true)
        << limited.out;
}

TEST(Quvldap, OtherSubcommands) {
    const std::string user = "uid=dave,ou=people,o=example";
    // Changes dave's password as root. The steps below depend on this order, as a later passwd
    // replaces the password once more.
    const CommandResult changed = quvldap("passwd", {"-s", "new secret", user});
    EXPECT_EQ(changed.exit_code, 0) << changed.describe({"passwd"});
    // Here the file ends with a newline that is not part of the password, so the bind succeeds
    // only if quvldap drops it.
    const std::string newPassword = writeFile("tool-dave.pw", "new secret\n");
    const CommandResult who = run(QUVLDAP_PROGRAM, {"whoami", "-H", server().url(), "-D", user, "-y", newPassword});
    EXPECT_EQ(who.exit_code, 0) << who.err;
    EXPECT_EQ(who.out, "dn:" + user + "\n");
    const CommandResult anonymous = run(QUVLDAP_PROGRAM, {"whoami", "-H", server().url()});
    EXPECT_EQ(anonymous.out, "anonymous\n");
    // Over the local socket the server takes the identity from the credentials of the connecting
    // process, so no password is involved.
    const CommandResult external = run(QUVLDAP_PROGRAM, {"whoami", "-H", server().ldapi_url(), "-Y", "EXTERNAL"});
    EXPECT_EQ(external.exit_code, 0) << external.err;
    EXPECT_EQ(external.out, "dn:" + quv::test::SlapdServer::peercred_dn() + "\n");
    const CommandResult generated = quvldap("passwd", {user});
    EXPECT_EQ(generated.exit_code, 0) << generated.err;
    // The password is different each time, so just the beginning of the output is compared. rfind
    // with position 0 can match nowhere but at the start.
    EXPECT_EQ(generated.out.rfind("New password: ", 0), 0u) << generated.out;

    EXPECT_EQ(quvldap("add", {}, true, "dn: cn=moved,ou=scratch,o=example\nobjectClass: organizationalRole\ncn: moved\n")
                  .exit_code,
              0);
    // -r removes the old RDN value and -s names the new parent, so the entry below must have
    // "arrived" as its one cn.
    const CommandResult renamed =
        quvldap("rename", {"-r", "-s", "ou=people,o=example", "cn=moved,ou=scratch,o=example", "cn=arrived"});
    EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
    EXPECT_EQ(server().search("cn=arrived,ou=people,o=example", "(objectClass=*)", "base", {"cn"}),
              "dn: cn=arrived,ou=people,o=example\ncn: arrived\n\n");
    EXPECT_EQ(quvldap("delete", {"cn=arrived,ou=people,o=example"}).exit_code, 0);
    // The same delete again must give 32, no such object, which proves that the first one really
    // removed the entry.
    EXPECT_EQ(quvldap("delete", {"cn=arrived,ou=people,o=example"}).exit_code, 32);

    const CommandResult dry = quvldap("delete", {"-n", "uid=alice,ou=people,o=example"});
    EXPECT_EQ(dry.exit_code, 0);
    EXPECT_EQ(dry.out, "!deleting entry \"uid=alice,ou=people,o=example\"\n");
    // A dry run must leave the entry in place; the comparisons below and the progress test need
    // alice too.
    EXPECT_NE(server().search("uid=alice,ou=people,o=example", "(objectClass=*)", "base"), "");

    // A single colon introduces a plain value and a double colon one in base64, as in LDIF.
    const CommandResult same = quvldap("compare", {"uid=alice,ou=people,o=example", "uid:alice"});
    const CommandResult differs = quvldap("compare", {"uid=alice,ou=people,o=example", "uid::" + base64Encode("bob")});
    // A comparison that works does not exit with 0: the status is the LDAP result, 6 for true and
    // 5 for false.
    EXPECT_EQ(same.exit_code, 6) << same.err;
    EXPECT_EQ(same.out, "TRUE\n");
    EXPECT_EQ(differs.exit_code, 5) << differs.err;
    EXPECT_EQ(differs.out, "FALSE\n");

    const CommandResult overview = run(QUVLDAP_PROGRAM, {"--help"});
    EXPECT_EQ(overview.exit_code, 0);
    EXPECT_EQ(overview.out.rfind("usage: quvldap SUBCOMMAND", 0), 0u) << overview.out;
    const CommandResult version = run(QUVLDAP_PROGRAM, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("quvldap ", 0), 0u) << version.out;
    // The subcommand stands before --help, and each help text must start with the usage of that
    // very subcommand.
    for (const char* subcommand : {"search", "compare", "add", "modify", "delete", "rename", "passwd", "whoami"}) {
        const CommandResult help = run(QUVLDAP_PROGRAM, {subcommand, "--help"});
        EXPECT_EQ(help.exit_code, 0) << subcommand;
        EXPECT_EQ(help.out.rfind(std::string("usage: quvldap ") + subcommand, 0), 0u) << help.out;
    }
}

TEST(QuvldapTerminal, PromptsForThePasswordWithoutEcho) {
    const std::vector<std::string> argv = {QUVLDAP_PROGRAM, "whoami", "-H", server().url(), "-D", server().root_dn(), "-W"};
    CommandOptions options;
    options.timeout = std::chrono::seconds(30);
    // Each pair holds a text to wait for and the reply to type once it has appeared.
    const CommandResult result =
        quv::test::run_in_terminal(argv, {{"Enter LDAP Password: ", server().root_password() + "\n"}}, options);
    EXPECT_EQ(result.exit_code, 0) << result.describe(argv);
    EXPECT_NE(result.out.find("dn:" + server().root_dn()), std::string::npos) << result.out;
    // The terminal's output includes whatever it echoes, so the password would show up here if
    // echo were still on. The DN found above shows that it did arrive.
    EXPECT_EQ(result.out.find(server().root_password()), std::string::npos) << "the password is not echoed";
}

TEST(QuvldapTerminal, ShowsProgressOnlyOnATerminal) {
    const std::vector<std::string> argv = {QUVLDAP_PROGRAM, "search", "-H", server().url(), "-b", "o=example"};
    CommandOptions options;
    options.timeout = std::chrono::seconds(30);
    // Standard error on a terminal, the entries into a pipe.
    const CommandResult shown = quv::test::run_in_terminal(argv, {}, options, true);
    EXPECT_EQ(shown.exit_code, 0) << shown.describe(argv);
    EXPECT_NE(shown.err.find("1 entry, "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("/s"), std::string::npos) << shown.err;
    EXPECT_NE(shown.out.find("dn: uid=alice"), std::string::npos);

    // The same run with -q, so the missing progress display is due to the option and not to the
    // terminal.
    std::vector<std::string> quiet = argv;
    quiet.push_back("-q");
    const CommandResult asked = quv::test::run_in_terminal(quiet, {}, options, true);
    EXPECT_EQ(asked.err.find("1 entry, "), std::string::npos) << asked.err;

    // argv already starts with the program, which run() adds itself, hence the + 1.
    const CommandResult piped = run(QUVLDAP_PROGRAM, {argv.begin() + 1, argv.end()});
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err, "");
    // The entries are the same with and without the display, so progress never mixes into standard
    // output.
    EXPECT_EQ(piped.out, shown.out);
}

TEST(QuvldapTerminal, CtrlCAbandonsTheSearchAndUnbinds) {
    using Step = quv::test::FakeLdapServer::Step;
    // The search is never answered, so it is still pending when Ctrl-C arrives.
    quv::test::FakeLdapServer silent({Step::read_for(std::chrono::seconds(20))});
    const std::vector<std::string> argv = {QUVLDAP_PROGRAM, "search", "-v", "-H", silent.url(), "-b", "o=example"};
    CommandOptions options;
    options.timeout = std::chrono::seconds(20);
    // With -v the tool says when the request is sent; Ctrl-C follows.
    const CommandResult result = quv::test::run_in_terminal(argv, {{"search sent", "\x03"}}, options);
    EXPECT_EQ(result.exit_code, 88) << result.describe(argv);
    EXPECT_NE(result.out.find("cancelled"), std::string::npos) << result.out;
    // Fatal if it fails, because the lines below index three PDUs. The wait is needed as the
    // server may read them after the tool has ended.
    ASSERT_TRUE(silent.wait_for_pdus(0, 3, std::chrono::seconds(10)));
    const auto pdus = silent.received_pdus(0);
    // No bind comes first, since no -D was given. The abandon must precede the unbind, which ends
    // the connection.
    EXPECT_EQ(quv::test::pdu::operation_tag(pdus[0]), quv::test::pdu::kSearchRequest);
    EXPECT_EQ(quv::test::pdu::operation_tag(pdus[1]), quv::test::pdu::kAbandonRequest);
    EXPECT_EQ(quv::test::pdu::operation_tag(pdus[2]), quv::test::pdu::kUnbindRequest);
}

}  // namespace
