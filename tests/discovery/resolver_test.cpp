// The resolver configuration: the resolver file's lines, LOCALDOMAIN, the
// local host name, and the fixed path "/etc/resolv.conf". The last two run in
// forked children with a private UTS or mount namespace (root only), so that
// the host name and the file can be replaced without touching the machine.
// Nothing here sends a query.
#include "discovery_test_util.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace discovery_test;
using quv::discovery::DNSQueryContext;
using quv::discovery::ResolverFileContents;

namespace {

ResolverFileContents parse(const std::string &text, bool name_servers = true, bool domains = true)
{
    ResolverFileContents contents;
    quv::discovery::parse_resolv_conf(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(text.data()), text.size()),
        name_servers, domains, &contents);
    return contents;
}

using Words = std::vector<std::string>;

TEST(ResolverFile, ReadsNameServersAndDomains)
{
    const std::string long_comment = "#" + std::string(254, 'x') + "nameserver 10.9.9.9\n";
    struct Case {
        const char *what;
        std::string text;
        Words name_servers;
        Words domains;
    } cases[] = {
        {"name servers in order", "nameserver 127.0.0.1\nnameserver\t ::1  \r\n", {"127.0.0.1", "::1"}, {}},
        {"domain line", "domain example.com\n", {}, {"example.com"}},
        {"search line", "search a.example  b.example\tc.example\n", {}, {"a.example", "b.example", "c.example"}},
        {"two search lines: the second wins", "search one.example\nsearch two.example three.example\n", {},
         {"two.example", "three.example"}},
        {"search then domain: the last wins", "search s1 s2\ndomain d1\n", {}, {"d1"}},
        {"keywords are case-sensitive", "NameServer 10.0.0.1\nSearch x\nDOMAIN y\n", {}, {}},
        {"comments and options", "# nameserver 10.0.0.1\noptions ndots:2\n; search z\n", {}, {}},
        {"an empty nameserver line", "nameserver\nnameserver   \n", {}, {}},
        {"no final line end", "nameserver 127.0.0.2", {"127.0.0.2"}, {}},
        // The file is read in pieces of at most 255 bytes, as a 256-byte
        // line buffer reads it, so the end of a long line is seen as a line
        // of its own.
        {"a long line is read in pieces", long_comment, {"10.9.9.9"}, {}},
    };
    for (const Case &c : cases) {
        ResolverFileContents contents = parse(c.text);
        EXPECT_EQ(contents.name_servers, c.name_servers) << c.what;
        EXPECT_EQ(contents.domains, c.domains) << c.what;
    }

    ResolverFileContents only_servers = parse("nameserver 1.2.3.4\nsearch ignored\n", true, false);
    EXPECT_EQ(only_servers.name_servers, Words{"1.2.3.4"});
    EXPECT_TRUE(only_servers.domains.empty());
    ResolverFileContents only_domains = parse("nameserver 1.2.3.4\nsearch wanted\n", false, true);
    EXPECT_TRUE(only_domains.name_servers.empty());
    EXPECT_EQ(only_domains.domains, Words{"wanted"});
}

// Points the resolver at a test file for the duration of a test, and keeps
// LOCALDOMAIN unset unless the test sets it.
class ResolverConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("resolv.conf");
        quv::discovery::set_resolver_file_for_testing(path_.c_str());
        const char *saved = std::getenv("LOCALDOMAIN");
        if (saved != nullptr)
            saved_local_domain_ = saved;
        unsetenv("LOCALDOMAIN");
    }
    void TearDown() override
    {
        quv::discovery::set_resolver_file_for_testing(nullptr);
        if (saved_local_domain_.has_value())
            setenv("LOCALDOMAIN", saved_local_domain_->c_str(), 1);
        else
            unsetenv("LOCALDOMAIN");
    }

    TempDir dir_;
    std::string path_;
    std::optional<std::string> saved_local_domain_;
};

TEST_F(ResolverConfig, FillsWhatTheRequestLacks)
{
    write_file(path_, "search from.file\nnameserver 127.0.0.9\n");
    DNSQueryContext context;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(context), 0);
    EXPECT_EQ(context.name_servers, Words{"127.0.0.9"});
    EXPECT_EQ(context.domains, Words{"from.file"});

    DNSQueryContext given;
    given.domains = {"given.example"};
    given.have_domains = true;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(given), 0);
    EXPECT_EQ(given.domains, Words{"given.example"});
    EXPECT_EQ(given.name_servers, Words{"127.0.0.9"});
}

TEST_F(ResolverConfig, LocalDomainIsTheOnlyDomain)
{
    write_file(path_, "search from.file\nnameserver 127.0.0.9\n");
    setenv("LOCALDOMAIN", "env.example other.example", 1);
    DNSQueryContext context;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(context), 0);
    EXPECT_EQ(context.domains, Words{"env.example other.example"});
    EXPECT_EQ(context.name_servers, Words{"127.0.0.9"});

    // With the name servers given too, the file is not needed at all.
    std::remove(path_.c_str());
    DNSQueryContext servers_given;
    servers_given.name_servers = {"127.0.0.10"};
    servers_given.have_name_servers = true;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(servers_given), 0);
    EXPECT_EQ(servers_given.domains, Words{"env.example other.example"});
    EXPECT_EQ(servers_given.name_servers, Words{"127.0.0.10"});
}

TEST_F(ResolverConfig, FailsWithoutNameServers)
{
    TraceCapture trace;
    DNSQueryContext missing;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(missing), LDAP_DNS_RESOLVE_ERROR);
    EXPECT_TRUE(trace.contains("ldapdns: Can't open " + path_ + ": rc = 2\n")) << trace.text();

    write_file(path_, "search only.domains\n");
    DNSQueryContext no_lines;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(no_lines), LDAP_DNS_RESOLVE_ERROR);

    // Lookup mode 1 needs no name server, and skips a missing file.
    std::remove(path_.c_str());
    setenv("LOCALDOMAIN", "env.example", 1);
    DNSQueryContext cache_only;
    cache_only.lookup_mode = LDAP_LOCATE_CACHE_ONLY;
    EXPECT_EQ(quv::discovery::ldapdns_resolver_config(cache_only), 0);
    EXPECT_EQ(cache_only.domains, Words{"env.example"});
    EXPECT_TRUE(cache_only.name_servers.empty());
}

// Runs body in a forked child and returns what it wrote to its pipe, or
// "skip: reason" when the child could not set itself up.
template <typename Body>
std::string run_in_child(Body body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "skip: pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        ssize_t written = write(fds[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string result;
    char buffer[512];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        result.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

std::string join(const Words &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : ",") + w;
    return out;
}

TEST_F(ResolverConfig, TakesTheDomainFromTheHostName)
{
    write_file(path_, "nameserver 127.0.0.9\n");
    struct Case {
        const char *host;
        const char *expected;
    } cases[] = {
        {"box.corp.example", "0 corp.example"},
        {"box", "136 "},
        {"box.", "136 "},
    };
    for (const Case &c : cases) {
        std::string result = run_in_child([&]() -> std::string {
            if (unshare(CLONE_NEWUTS) != 0)
                return "skip: no UTS namespace (not root?)";
            if (sethostname(c.host, std::strlen(c.host)) != 0)
                return "skip: sethostname failed";
            DNSQueryContext context;
            int rc = quv::discovery::ldapdns_resolver_config(context);
            return std::to_string(rc) + " " + join(context.domains);
        });
        if (result.rfind("skip:", 0) == 0)
            GTEST_SKIP() << result;
        EXPECT_EQ(result, c.expected) << c.host;
    }
}

// The library reads "/etc/resolv.conf" itself when no test file is set. The
// child replaces that file by a bind mount in a mount namespace of its own,
// so the machine's file is neither read nor changed, and nothing is sent.
TEST_F(ResolverConfig, ReadsTheSystemFileByDefault)
{
    write_file(path_, "search fixed.path.example\nnameserver 127.0.0.77\n");
    quv::discovery::set_resolver_file_for_testing(nullptr);
    std::string source = path_;
    std::string result = run_in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0)
            return "skip: no mount namespace (not root?)";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip: cannot make the mounts private";
        if (mount(source.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return "skip: cannot bind-mount over /etc/resolv.conf";
        DNSQueryContext context;
        int rc = quv::discovery::ldapdns_resolver_config(context);
        return std::to_string(rc) + " " + join(context.domains) + " " + join(context.name_servers);
    });
    if (result.rfind("skip:", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "0 fixed.path.example 127.0.0.77");
}

} // namespace
