// The configuration file: its syntax, the bounds of its lines, where it is
// looked for, and its one-time reading.
#include "plugin_test_util.h"

#include <gtest/gtest.h>

#include <libldap/plugin_internal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using plugin_test::TempDir;
using plugin_test::write_file;

namespace {

// The tokens of each entry that are present, in order.
using Entries = std::vector<std::vector<std::string>>;

// Copies the parsed list into plain strings, so the result outlives the list and can be compared
// with a literal. The checks inside are EXPECTs, so a malformed entry is reported and the walk
// goes on.
Entries entries_of(const LDAPLinkList &list)
{
    Entries entries;
    for (LDAPLinkNode *node = list.ll_first; node != nullptr; node = node->ln_next) {
        // The cast holds as long as the list node sits at the very start of LDAPConfEntry. The
        // next check ties the two views together: the node's data pointer has to be the entry's
        // own token array.
        auto *entry = reinterpret_cast<LDAPConfEntry *>(node);
        EXPECT_EQ(node->ln_data, static_cast<void *>(entry->ce_tokens));
        std::vector<std::string> tokens;
        // Two ends are possible: the first null token, or the full array when the line had as many
        // parts as there are slots. Without the count, a full entry would be read past its last
        // slot.
        for (int i = 0; i < LDAP_CONF_TOKENS && entry->ce_tokens[i] != nullptr; i++) {
            // Every token lies inside the entry's own copy of the line.
            EXPECT_GE(entry->ce_tokens[i], entry->ce_line);
            // The address compared is that of the token's terminating zero, so the terminator has
            // to fit in ce_line as well, not just the text.
            EXPECT_LT(entry->ce_tokens[i] + std::strlen(entry->ce_tokens[i]),
                      entry->ce_line + sizeof(entry->ce_line));
            tokens.emplace_back(entry->ce_tokens[i]);
        }
        entries.push_back(tokens);
    }
    return entries;
}

// Reads text as a configuration file.
int parse(const std::string &text, Entries *entries)
{
    // The length is given explicitly, so a zero byte inside the text reaches the parser instead of
    // ending the input. The stream reads straight from the caller's string, and mode "r" leaves it
    // unmodified, which makes the const_cast acceptable.
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (stream == nullptr)
        return -1;
    LDAPLinkList list = {};
    int rc = ldap_process_conf_data(stream, &list);
    fclose(stream);
    *entries = entries_of(list);
    // Freed after entries_of has made its copies, because the tokens point into the entries
    // released here.
    ldap_link_free(&list);
    return rc;
}

// One row of the syntax table. The text is a std::string and not a char pointer so that it can
// hold a zero byte; an empty expected list means that the line yields no entry.
struct SyntaxCase {
    const char *name;
    std::string text;
    Entries expected;
};

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

TEST(ConfigSyntax, Lines)
{
    // A line of exactly 511 characters: the four words and a long path.
    const std::string prefix = "plugin sasl M /";
    // The prefix has 15 characters, so 496 times 'p' are added. The path is then 497 characters
    // long, and with the 14 characters before its slash the line comes to 511. One more character
    // makes the 512 that are refused.
    const std::string longest_path = "/" + repeat('p', 511 - prefix.size());
    const std::string longest = prefix.substr(0, prefix.size() - 1) + longest_path;
    ASSERT_EQ(longest.size(), 511u);
    const std::string too_long = longest + "x";

    // In the zero byte case the length 31 is 19 characters of text, the zero byte and 11 more, so
    // " init args" is really in the input and has to be dropped by the parser. In the tail case
    // the second "plugin sasl B /b.so" would show up if the rest of an overlong line were read as
    // a line of its own.
    const SyntaxCase cases[] = {
        {"a comment", "# plugin sasl GSSAPI /usr/lib/libgss.so\n", {}},
        {"three words are ignored", "plugin sasl GSSAPI\n", {}},
        {"four words", "plugin sasl GSSAPI /usr/lib/libgss.a\n", {{"plugin", "sasl", "GSSAPI", "/usr/lib/libgss.a"}}},
        {"five words", "plugin sasl GSSAPI /l.so my_init\n", {{"plugin", "sasl", "GSSAPI", "/l.so", "my_init"}}},
        {"the argument text keeps its blanks",
         "plugin sasl M /l.so init  one  two three \n",
         {{"plugin", "sasl", "M", "/l.so", "init", "one  two three "}}},
        {"the argument text ends at a tab",
         "plugin sasl M /l.so init one two\tthree\n",
         {{"plugin", "sasl", "M", "/l.so", "init", "one two"}}},
        {"blanks and tabs separate words", "\tplugin \t sasl  M\t/l.so\n", {{"plugin", "sasl", "M", "/l.so"}}},
        {"a carriage return ends the line", "plugin sasl M /l.so init args\r\n",
         {{"plugin", "sasl", "M", "/l.so", "init", "args"}}},
        {"a carriage return after the fifth word", "plugin sasl M /l.so init\r\n",
         {{"plugin", "sasl", "M", "/l.so", "init"}}},
        {"no line feed at the end", "plugin sasl M /l.so", {{"plugin", "sasl", "M", "/l.so"}}},
        {"empty and blank lines", "\n  \n\t\n", {}},
        {"file order", "plugin sasl B /b.so\nplugin sasl A /a.so\n",
         {{"plugin", "sasl", "B", "/b.so"}, {"plugin", "sasl", "A", "/a.so"}}},
        {"a '#' after a blank is a word", " # a b c\n", {{"#", "a", "b", "c"}}},
        {"other keywords are kept", "tracer x y /z\n", {{"tracer", "x", "y", "/z"}}},
        {"a zero byte ends the text", std::string("plugin sasl M /l.so\0 init args\n", 31),
         {{"plugin", "sasl", "M", "/l.so"}}},
        {"odd bytes are text", "plugin sasl M\x01 /\xff\xfe.so\n", {{"plugin", "sasl", "M\x01", "/\xff\xfe.so"}}},
        {"511 characters", longest + "\n", {{"plugin", "sasl", "M", longest_path}}},
        {"512 characters: skipped whole", too_long + "\nplugin sasl N /n.so\n", {{"plugin", "sasl", "N", "/n.so"}}},
        {"the tail of a long line is no line",
         "plugin sasl A /a.so init " + repeat('x', 600) + " plugin sasl B /b.so\n", {}},
        {"a very long line without a line feed", repeat('w', 100000), {}},
    };
    for (const SyntaxCase &c : cases) {
        // A fresh result for each row, so a parse that fails early cannot pass with the entries of
        // the row before. The return value is 0 even where nothing was accepted: ignored lines are
        // not errors.
        Entries entries;
        EXPECT_EQ(parse(c.text, &entries), 0) << c.name;
        EXPECT_EQ(entries, c.expected) << c.name;
    }
}

TEST(ConfigSyntax, ArgumentTextFillsTheLine)
{
    const std::string head = "plugin sasl M /l.so init ";
    // The head has 25 characters, leaving 486 for the argument text. The sixth token must come
    // back uncut, although its last character is the last one the line may have.
    const std::string arguments = repeat('a', 511 - head.size());
    Entries entries;
    ASSERT_EQ(parse(head + arguments + "\n", &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].size(), 6u);
    EXPECT_EQ(entries[0][5], arguments);
}

// Points the configuration at a fresh layout: the QUVLDAP_CONF directory and
// an installation directory with its etc directory, each with or without
// the file. Restores the defaults at the end.
class ConfigLocation : public ::testing::Test {
protected:
    // Creates the directories but no file, so each test decides which places hold one. The reset
    // comes last, once both the variable and the install directory point at the new layout.
    void SetUp() override
    {
        saved_install_ = ldap_conf_install_directory;
        install_ = root_.file("install");
        conf_dir_ = root_.file("conf");
        mkdir(install_.c_str(), 0700);
        mkdir((install_ + "/etc").c_str(), 0700);
        mkdir(conf_dir_.c_str(), 0700);
        // The library keeps this bare pointer, so install_ must not be changed or destroyed while
        // it is set. TearDown puts the saved pointer back before the fixture's strings go.
        ldap_conf_install_directory = install_.c_str();
        setenv("QUVLDAP_CONF", conf_dir_.c_str(), 1);
        ldap_conf_reset();
    }
    void TearDown() override
    {
        unsetenv("QUVLDAP_CONF");
        ldap_conf_install_directory = saved_install_;
        ldap_conf_reset();
    }

    // Turns the lookup's null answer into "(none)", so that the tests can compare strings in both
    // cases. The path belongs to the caller and is released with free, which accepts null.
    std::string located()
    {
        char *path = ldap_locate_conf_file();
        std::string result = path != nullptr ? path : "(none)";
        std::free(path);
        return result;
    }

    TempDir root_;
    std::string install_;
    std::string conf_dir_;
    const char *saved_install_ = nullptr;
};

TEST_F(ConfigLocation, DefaultConfigPath)
{
    char *path = ldap_get_default_config_path('/');
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), install_ + "/etc");
    std::free(path);
}

// The files appear from the lowest rank to the highest: install directory, its etc, then the
// QUVLDAP_CONF directory. Each new file must therefore displace the previous answer. Empty files
// are enough, as the lookup doesn't depend on their content.
TEST_F(ConfigLocation, FirstFoundWins)
{
    const std::string in_conf = conf_dir_ + "/quvldap.conf";
    const std::string in_etc = install_ + "/etc/quvldap.conf";
    const std::string in_install = install_ + "/quvldap.conf";
    EXPECT_EQ(located(), "(none)");
    write_file(in_install, "");
    EXPECT_EQ(located(), in_install);
    write_file(in_etc, "");
    EXPECT_EQ(located(), in_etc) << "QUVLDAP_CONF names a directory without the file";
    write_file(in_conf, "");
    EXPECT_EQ(located(), in_conf);
    // From here all three files exist and just the variable changes. The answer moves to etc and
    // not to the install directory, which shows that the ranking below the variable still holds.
    unsetenv("QUVLDAP_CONF");
    EXPECT_EQ(located(), in_etc);
    setenv("QUVLDAP_CONF", "", 1);
    EXPECT_EQ(located(), in_etc) << "an empty QUVLDAP_CONF";
    setenv("QUVLDAP_CONF", root_.file("missing").c_str(), 1);
    EXPECT_EQ(located(), in_etc) << "a missing directory";
}

TEST_F(ConfigLocation, OnlyRegularFilesCount)
{
    const std::string in_etc = install_ + "/etc/quvldap.conf";
    write_file(in_etc, "");
    // A directory and a FIFO by the name are passed over; the FIFO must not
    // block the reader.
    ASSERT_EQ(mkdir((conf_dir_ + "/quvldap.conf").c_str(), 0700), 0);
    EXPECT_EQ(located(), in_etc);
    // The name has to be free again, or the mkfifo that follows would fail because it exists.
    rmdir((conf_dir_ + "/quvldap.conf").c_str());
    ASSERT_EQ(mkfifo((conf_dir_ + "/quvldap.conf").c_str(), 0600), 0);
    EXPECT_EQ(located(), in_etc);
    unlink((conf_dir_ + "/quvldap.conf").c_str());
    // An unreadable file does not count either (unless we are root, who
    // reads everything).
    write_file(conf_dir_ + "/quvldap.conf", "");
    // Mode 0 does not hinder the later cleanup: removing a file needs write permission on its
    // directory, not on the file.
    chmod((conf_dir_ + "/quvldap.conf").c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(located(), in_etc);
    }
}

TEST_F(ConfigLocation, ReadOnceRetriedUntilItSucceeds)
{
    LDAPLinkList *list = ldap_conf_list();
    EXPECT_EQ(ldap_read_conf_file(list), LDAP_PLUGIN_CONF_NOT_OPENED);
    // A failed attempt must leave the flag at 0. If it were set, the file written below would not
    // be picked up by the next call.
    EXPECT_EQ(ldap_conf_file_read(), 0);
    EXPECT_EQ(ldap_read_conf_file(list), LDAP_PLUGIN_CONF_NOT_OPENED) << "tried again";

    write_file(conf_dir_ + "/quvldap.conf", "# plug-ins\nplugin sasl ONE /one.so\nplugin sasl TWO /two.a init a b\n");
    EXPECT_EQ(ldap_read_conf_file(list), 0);
    EXPECT_EQ(ldap_conf_file_read(), 1);
    EXPECT_EQ(entries_of(*list),
              (Entries{{"plugin", "sasl", "ONE", "/one.so"}, {"plugin", "sasl", "TWO", "/two.a", "init", "a b"}}));

    // The key is an array of non-const char pointers, hence the writable arrays. Its three words
    // stand for the first three tokens of a line, and the path is then read from the entry found.
    char plugin[] = "plugin";
    char sasl[] = "sasl";
    char two[] = "TWO";
    char lower[] = "two";
    char *key[] = {plugin, sasl, two};
    LDAPConfEntry *entry = ldap_find_conf_entry(list, key);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->ce_tokens[LDAP_CONF_PATH], "/two.a");
    char *lower_key[] = {plugin, sasl, lower};
    EXPECT_EQ(ldap_find_conf_entry(list, lower_key), nullptr) << "names compare exactly";

    // Read once: a changed file is not read again.
    write_file(conf_dir_ + "/quvldap.conf", "plugin sasl THREE /three.so\n");
    EXPECT_EQ(ldap_read_conf_file(list), 0);
    // Still the two entries of the first reading. A second reading would have given 1 if it
    // replaced the list, or 3 if it added to it.
    EXPECT_EQ(ldap_link_count(list), 2);
}

} // namespace
