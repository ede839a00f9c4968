// Server discovery against a real DNS server (dnsmasq) and real LDAP
// servers (two slapd instances): SRV, TXT server lines and CNAME records,
// host information, the suffix and SSL filters, truncated answers over UDP
// and the fall-back to TCP, name servers that do not answer, the cache file
// in front of DNS, the stored default enetwork domain, and ldap_init with an
// LDAP URL that names no host.
//
// Run as root, the whole program moves into private mount and network
// namespaces before anything starts: dnsmasq then listens on 127.0.0.1:53 of
// the program's own loopback interface, and /etc/resolv.conf is a bind mount
// of a test file that only this program sees. The library reads that file
// and sends to port 53, as it always does. Without root, the program falls
// back to the resolver's test hooks (another file, another port), and the
// tests that need the system's own host name lookup to reach dnsmasq skip.
#include "discovery_test_util.h"

#include "dns_fixture.h"
#include "net.h"
#include "slapd_fixture.h"

#include <libldap/internal.h>
#include <libldap/userinfo.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace discovery_test;
using quv::test::DnsOptions;
using quv::test::DnsServer;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;

namespace {

// ---- The world the tests share ---------------------------------------------

class DiscoveryWorld : public ::testing::Environment {
public:
    // The order matters here. The resolver file has to exist before it is mounted or named to the
    // library, port_ is needed before dnsmasq starts, and records() reads the ports of both slapd
    // servers, so these have to be running first.
    void SetUp() override
    {
        std::string reason;
        namespaced_ = quv::test::enter_private_namespaces(&reason);
        if (!namespaced_)
            std::fprintf(stderr, "discovery_dns: no private namespaces (%s); using the resolver's test hooks\n",
                         reason.c_str());
        resolv_conf_ = dir_.file("resolv.conf");
        set_resolv_conf("search srv.test\nnameserver 127.0.0.1\n");
        // Both branches leave the library and the test servers agreeing on port_. With namespaces
        // the library keeps its usual file and port 53; otherwise the two hooks point it to
        // resolv_conf_ and to a free port, which the name servers of the tests then use as well.
        if (namespaced_) {
            quv::test::bind_mount_file(resolv_conf_, "/etc/resolv.conf");
            port_ = 53;
        } else {
            quv::discovery::set_resolver_file_for_testing(resolv_conf_.c_str());
            port_ = quv::test::pick_free_port();
            quv::discovery::set_name_server_port_for_testing(port_);
        }
        home_ = dir_.file("home");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        quv::userinfo::set_home_directory_for_testing(home_.c_str());

        SlapdOptions example;
        example.suffix = "o=example";
        example_ = std::make_unique<SlapdServer>(example);
        example_->start();
        SlapdOptions other;
        other.suffix = "o=other";
        other_ = std::make_unique<SlapdServer>(other);
        other_->start();
        // Nothing here listens on this port. It is picked while both slapd servers hold theirs, so
        // it differs from them, and it gives dead.srv.test a port that refuses connections.
        dead_port_ = quv::test::pick_free_port();

        dns_ = std::make_unique<DnsServer>(records());
        dns_->start();
    }

    void TearDown() override
    {
        // dnsmasq stops first and the slapd servers after it, while the files in dir_ still exist;
        // dir_ goes later, with this object. Null and 0 then take the hooks back to the library's
        // own settings.
        dns_.reset();
        other_.reset();
        example_.reset();
        quv::userinfo::set_home_directory_for_testing(nullptr);
        quv::discovery::set_resolver_file_for_testing(nullptr);
        quv::discovery::set_name_server_port_for_testing(0);
    }

    // Rewrites the resolver file in place (the bind mount follows the file).
    void set_resolv_conf(const std::string &content) const
    {
        // "r+" fails while the file does not exist, so the first call goes on to "w". A later call
        // writes from the start of the existing file and needs ftruncate, or the tail of a longer
        // old text would stay behind the new one.
        FILE *f = std::fopen(resolv_conf_.c_str(), "r+");
        if (f == nullptr)
            f = std::fopen(resolv_conf_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 0), 0);
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }

    bool namespaced() const { return namespaced_; }
    uint16_t port() const { return port_; }
    uint16_t example_port() const { return example_->port(); }
    uint16_t other_port() const { return other_->port(); }
    uint16_t dead_port() const { return dead_port_; }
    const std::string &home() const { return home_; }
    DnsServer &dns() { return *dns_; }

private:
    // An SRV entry is given as owner, target, port, priority and weight. dead.srv.test has
    // priority 5 and so comes before ldap-a with 10 and ldap-b with 20, which puts an unreachable
    // server at the head of the list. The corp server sits under _ldap.corp and stays out of
    // searches for the bare key.
    DnsOptions records() const
    {
        DnsOptions options;
        options.address = "127.0.0.1";
        options.port = port_;
        const uint16_t a = example_port(), b = other_port(), dead = dead_port_;
        // srv.test: SRV records, host information, one server that is down.
        options.srv = {
            {"_ldap._tcp.srv.test", "dead.srv.test", dead, 5, 0},
            {"_ldap._tcp.srv.test", "ldap-a.srv.test", a, 10, 5},
            {"_ldap._tcp.srv.test", "ldap-b.srv.test", b, 20, 0},
            {"_ldap.corp._tcp.srv.test", "corp.srv.test", a, 1, 0},
        };
        // The txt.test server lines cover several forms. Priority, weight, port and host can stand
        // in one string or in four. "ldap-t1" has no final dot and gets the domain added;
        // "ldap-t2.txt.test." is complete as it stands. The third line has port 0 and a host whose
        // own TXT record names h2.txt.test over ldaps, so it ends as h2.txt.test on port 636.
        options.txt = {
            {"dead.srv.test", {"service:ldap://dead.srv.test/o=example"}},
            {"ldap-a.srv.test",
             {"service:ldap://ldap-a.srv.test/o=example", "ldaptype:master", "ldapvendor:OpenLDAP",
              "ldapinfo:serves o=example"}},
            {"ldap-b.srv.test", {"service:ldap://ldap-b.srv.test/o=other", "ldaptype:replica"}},
            {"corp.srv.test", {"service:ldap://corp.srv.test/o=example"}},
            // txt.test: server lines instead of SRV records.
            {"_ldap._tcp.txt.test", {"10 5 " + std::to_string(a) + " ldap-t1"}},
            {"_ldap._tcp.txt.test", {"20", "0", std::to_string(b), "ldap-t2.txt.test."}},
            {"_ldap._tcp.txt.test", {"30 0 0 ldap-t4"}},
            {"ldap-t1.txt.test", {"service:ldaps://ldap-t1.txt.test"}},
            {"ldap-t2.txt.test", {"service:ldap://ldap-t2.txt.test/o=other", "ldaptype:master"}},
            {"ldap-t4.txt.test", {"service: ldaps://h2.txt.test"}},
            // cname.test: the target's TXT record has two strings, so it is
            // not read as a server line, and the CNAME gives the server.
            {"ldap-c.cname.test", {"ldapvendor:via CNAME", "ldaptype:replica"}},
        };
        options.cname = {{"_ldap._tcp.cname.test", "ldap-c.cname.test"}};
        for (const char *host : {"dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test", "corp.srv.test",
                                 "ldap-t1.txt.test", "ldap-t2.txt.test", "ldap-c.cname.test"})
            options.hosts.push_back({host, "127.0.0.1"});
        // big.test: more SRV records than a 512-byte UDP answer holds.
        for (int i = 0; i < 40; i++) {
            char target[32];
            std::snprintf(target, sizeof(target), "big-%02d.big.test", i);
            // i / 10 gives four priorities with ten servers each: 0 for big-00 to big-09, up to 3
            // for big-30 to big-39.
            options.srv.push_back({"_ldap._tcp.big.test", target, a, static_cast<uint16_t>(i / 10), 1});
        }
        return options;
    }

    TempDir dir_;
    std::string resolv_conf_;
    std::string home_;
    bool namespaced_ = false;
    uint16_t port_ = 53;
    std::unique_ptr<SlapdServer> example_;
    std::unique_ptr<SlapdServer> other_;
    uint16_t dead_port_ = 0;
    std::unique_ptr<DnsServer> dns_;
};

// googletest takes ownership of the environment and runs SetUp before the first test. The pointer
// is set during static initialisation, when the servers do not exist yet, so the ports can be read
// inside tests but not in other static initialisers.
DiscoveryWorld *const world =
    static_cast<DiscoveryWorld *>(::testing::AddGlobalTestEnvironment(new DiscoveryWorld));

// A request with its texts owned by the test.
class Request {
public:
    // A new request asks DNS alone, at the dnsmasq of the shared world, with a timeout of 5
    // seconds. Tests change the mode, the timeout and the transport directly in query, and get()
    // leaves those fields as they are.
    Request()
    {
        query.lookup_mode = LDAP_LOCATE_DNS_ONLY;
        query.timeout = 5;
        name_server("127.0.0.1");
    }
    Request &domain(const std::string &name)
    {
        domains_.push_back(name);
        return *this;
    }
    Request &name_server(const std::string &name)
    {
        name_servers_ = {name};
        return *this;
    }
    Request &no_name_servers()
    {
        name_servers_.clear();
        use_name_servers_ = false;
        return *this;
    }
    Request &dn(const std::string &text)
    {
        dn_ = text;
        return *this;
    }
    Request &cache_file(const std::string &path)
    {
        cache_file_ = path;
        return *this;
    }
    // Builds the null-terminated pointer arrays afresh on each call, because adding a string can
    // move the earlier ones and leave old pointers dangling. The result points into this object,
    // so it holds good until the next setter call or the end of the Request. domains,
    // name_servers, dn and cache_file are overwritten here, so they have to be set through the
    // setters.
    LDAPServerQuery *get()
    {
        pointers_domains_.clear();
        for (std::string &d : domains_)
            pointers_domains_.push_back(d.data());
        pointers_domains_.push_back(nullptr);
        pointers_servers_.clear();
        for (std::string &s : name_servers_)
            pointers_servers_.push_back(s.data());
        pointers_servers_.push_back(nullptr);
        // No domain means a null pointer and not an empty list, so that the library falls back to
        // its default domains.
        query.domains = domains_.empty() ? nullptr : pointers_domains_.data();
        query.name_servers = use_name_servers_ ? pointers_servers_.data() : nullptr;
        query.dn = dn_.has_value() ? dn_->data() : nullptr;
        query.cache_file = cache_file_.has_value() ? cache_file_->data() : nullptr;
        return &query;
    }

    LDAPServerQuery query{};

private:
    std::vector<std::string> domains_;
    std::vector<std::string> name_servers_;
    bool use_name_servers_ = true;
    std::optional<std::string> dn_;
    std::optional<std::string> cache_file_;
    std::vector<char *> pointers_domains_;
    std::vector<char *> pointers_servers_;
};

std::string host_port(const std::string &host, uint16_t port)
{
    return host + ":" + std::to_string(port);
}

// ---- SRV, TXT and CNAME ------------------------------------------------------

TEST(DnsDiscovery, FindsServersBySrvWithTheirHostInformation)
{
    TraceCapture trace;
    Request request;
    request.domain("srv.test");
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
    // The servers come in the order of their priorities: 5, 10, 20. dead.srv.test is listed though
    // nothing answers on its port, so being found does not mean that a server can be reached.
    // corp.srv.test is missing because its record has a different owner name.
    ASSERT_EQ(list.hosts(), (std::vector<std::string>{"dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test"}));
    const LDAPServerInfo &a = *list.records()[1];
    EXPECT_EQ(a.port, world->example_port());
    EXPECT_EQ(a.priority, 10);
    EXPECT_EQ(a.weight, 5);
    EXPECT_EQ(a.replica, LDAP_SERVER_MASTER);
    EXPECT_EQ(a.sec_flag, LDAP_SERVER_SEC_PLAIN);
    EXPECT_EQ(text_or_null(a.suffix), "o=example");
    EXPECT_EQ(text_or_null(a.vendor), "OpenLDAP");
    EXPECT_EQ(text_or_null(a.info), "serves o=example");
    EXPECT_EQ(text_or_null(a.domain), "srv.test");
    EXPECT_EQ(text_or_null(a.service), "_ldap");
    const LDAPServerInfo &b = *list.records()[2];
    EXPECT_EQ(b.replica, LDAP_SERVER_REPLICA);
    EXPECT_EQ(text_or_null(b.suffix), "o=other");
    EXPECT_EQ(b.vendor, nullptr);

    // The request names no service key or protocol, so the name is tried in two spellings.
    // ldap.tcp.srv.test is refused with response code 5, and the search goes on with
    // _ldap._tcp.srv.test. The loop looks for each line somewhere in the trace and does not check
    // their order.
    for (const std::string &text : std::vector<std::string>{"ldapdns: Querying for ldap.tcp.srv.test\n", "ldapdns: connecting to 127.0.0.1 using UDP\n",
          "ldapdns: DNS response code = 5\n", "ldapdns: Querying for _ldap._tcp.srv.test\n",
          "ldapdns: SRV record found: 10 5 " + std::to_string(world->example_port()) + " ldap-a.srv.test\n",
          "ldapdns: requesting host information for ldap-a.srv.test\n"})
        EXPECT_TRUE(trace.contains(text)) << text << "\n" << trace.text();
}

TEST(DnsDiscovery, KeepsOnlyServersForTheWantedDn)
{
    struct Case {
        const char *dn;
        std::vector<std::string> hosts;
    } cases[] = {
        {"o=example", {"dead.srv.test", "ldap-a.srv.test"}},
        {"O=Other", {"ldap-b.srv.test"}},
        {"ou=people,o=example", {}},
    };
    // The suffix is compared as a whole and without regard to case. O=Other finds ldap-b, but
    // ou=people,o=example finds nothing even though it lies below the suffix of two servers. An
    // empty list comes back as LDAP_DNS_NO_SERVERS and not as success.
    for (const Case &c : cases) {
        TraceCapture trace;
        Request request;
        request.domain("srv.test").dn(c.dn);
        ServerList list;
        int rc = ldap_server_locate(request.get(), &list.head);
        EXPECT_EQ(rc, c.hosts.empty() ? LDAP_DNS_NO_SERVERS : 0) << c.dn;
        EXPECT_EQ(list.hosts(), c.hosts) << c.dn;
        if (std::string(c.dn) == "o=example") {
            EXPECT_TRUE(trace.contains("ldapdns: non-matching suffix, removing ldap-b.srv.test from list\n"))
                << trace.text();
        }
    }
}

TEST(DnsDiscovery, FindsServersByTxtLines)
{
    TraceCapture trace;
    Request request;
    request.domain("txt.test");
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
    ASSERT_EQ(list.hosts(), (std::vector<std::string>{"ldap-t1.txt.test", "ldap-t2.txt.test", "h2.txt.test"}));
    auto records = list.records();
    EXPECT_EQ(records[0]->port, world->example_port());
    EXPECT_EQ(records[0]->sec_flag, LDAP_SERVER_SEC_SSL);
    EXPECT_EQ(records[0]->suffix, nullptr);
    EXPECT_EQ(records[1]->port, world->other_port());
    EXPECT_EQ(records[1]->sec_flag, LDAP_SERVER_SEC_PLAIN);
    EXPECT_EQ(records[1]->replica, LDAP_SERVER_MASTER);
    EXPECT_EQ(text_or_null(records[1]->suffix), "o=other");
    EXPECT_EQ(records[2]->port, LDAPS_PORT) << "port 0 takes the ldaps default";
    EXPECT_EQ(records[2]->sec_flag, LDAP_SERVER_SEC_SSL);
    EXPECT_TRUE(trace.contains("ldapdns: TXT record found: 10 5 " + std::to_string(world->example_port()) +
                               " ldap-t1.txt.test\n"))
        << trace.text();
}

TEST(DnsDiscovery, FindsServersByCname)
{
    TraceCapture trace;
    Request request;
    request.domain("cname.test");
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
    ASSERT_EQ(list.hosts(), (std::vector<std::string>{"ldap-c.cname.test"}));
    // A CNAME brings a name alone, so priority, weight and port start as 0, as the trace line
    // shows, and the port ends as the plain LDAP default, 389.
    EXPECT_EQ(list.head->port, LDAP_PORT);
    EXPECT_EQ(list.head->replica, LDAP_SERVER_REPLICA);
    EXPECT_EQ(text_or_null(list.head->vendor), "via CNAME");
    EXPECT_TRUE(trace.contains("ldapdns: CNAME record found: 0 0 0 ldap-c.cname.test\n")) << trace.text();
}

TEST(DnsDiscovery, SearchesEveryDomainOfTheRequest)
{
    Request request;
    // nothing.test comes first and finds no servers, which must not end the search. ldap-c has
    // priority 0 from its CNAME and precedes the servers of srv.test with 5, 10 and 20.
    request.domain("nothing.test").domain("cname.test").domain("srv.test");
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0);
    EXPECT_EQ(list.hosts(),
              (std::vector<std::string>{"ldap-c.cname.test", "dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test"}));
}

TEST(DnsDiscovery, FindsNothingForAnUnknownDomain)
{
    Request request;
    request.domain("nothing.test");
    LDAPServerInfo *list = nullptr;
    EXPECT_EQ(ldap_server_locate(request.get(), &list), LDAP_DNS_NO_SERVERS);
    EXPECT_EQ(list, nullptr);
}

TEST(DnsDiscovery, SslUrlsKeepServersNotMarkedPlain)
{
    Request request;
    request.domain("txt.test");
    // The result is one string of host:port items with a blank between them, and the caller frees
    // it with std::free. With 1 the servers marked plain drop out, with 0 those marked SSL, so the
    // three servers of txt.test split into two and one.
    char *ssl = auto_server_locate(request.get(), 1);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(std::string(ssl), host_port("ldap-t1.txt.test", world->example_port()) + " h2.txt.test:636");
    std::free(ssl);
    char *plain = auto_server_locate(request.get(), 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::string(plain), host_port("ldap-t2.txt.test", world->other_port()));
    std::free(plain);

    // Servers without a mark (no host information) are kept either way.
    Request cname;
    cname.domain("cname.test");
    char *unmarked = auto_server_locate(cname.get(), 1);
    ASSERT_NE(unmarked, nullptr);
    EXPECT_EQ(std::string(unmarked), "ldap-c.cname.test:389");
    std::free(unmarked);
}

// ---- Transports ------------------------------------------------------------------

TEST(DnsTransport, TruncatedUdpAnswerIsRetriedOverTcp)
{
    TraceCapture trace;
    Request request;
    request.domain("big.test");
    request.query.dns_transport = LDAP_DNS_UDP_THEN_TCP;
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
    EXPECT_EQ(list.records().size(), 40u);
    EXPECT_TRUE(trace.contains("ldapdns: message has been truncated\n"));
    EXPECT_TRUE(trace.contains("ldapdns: connecting to 127.0.0.1 using TCP\n"));
    // Priorities ascend through the list.
    int last = -1;
    for (LDAPServerInfo *s : list.records()) {
        EXPECT_GE(s->priority, last);
        last = s->priority;
    }
}

TEST(DnsTransport, TruncatedUdpAnswerIsUsedAndCountedUnderUdpOnly)
{
    TraceCapture trace;
    Request request;
    request.domain("big.test");
    request.query.dns_transport = LDAP_DNS_UDP;
    ServerList list;
    // The call reports the cut with an error code and still hands over the records that fitted, so
    // the list has to be freed although the result is not 0. How many fit depends on the layout of
    // the answer, hence the loose bounds.
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), LDAP_DNS_TRUNCATED) << trace.text();
    size_t found = list.records().size();
    EXPECT_GT(found, 0u);
    EXPECT_LT(found, 40u);
    EXPECT_FALSE(trace.contains("using TCP"));
}

TEST(DnsTransport, TcpOnly)
{
    TraceCapture trace;
    Request request;
    request.domain("srv.test");
    request.query.dns_transport = LDAP_DNS_TCP;
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
    EXPECT_EQ(list.records().size(), 3u);
    EXPECT_FALSE(trace.contains("using UDP"));
}

// A UDP socket on a loopback address and the name server port that never
// reads: queries sent to it get no answer.
class SilentUdpServer {
public:
    // The socket is bound and left unread. The kernel queues the queries, so the client meets
    // silence; with no socket there, Linux could report the closed port at once and the test would
    // not measure the timeout.
    explicit SilentUdpServer(const char *address)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // The servers made by hand take other loopback addresses but the port of dnsmasq, since
        // the library sends to one port for whatever name server it is given. On Linux the whole
        // 127 range is local, so these addresses need no setup.
        sin.sin_port = htons(world->port());
        inet_pton(AF_INET, address, &sin.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    }
    ~SilentUdpServer() { close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(DnsTransport, NameServerThatDoesNotAnswerTimesOut)
{
    SilentUdpServer silent("127.0.0.2");
    ASSERT_TRUE(silent.bound());
    // Just UDP is bound on this address. In the second round the client goes on to TCP after the
    // timeout and finds no listener, which shows in the trace as 107, ENOTCONN on Linux.
    for (int transport : {LDAP_DNS_UDP, LDAP_DNS_UDP_THEN_TCP}) {
        TraceCapture trace;
        Request request;
        request.domain("srv.test").name_server("127.0.0.2");
        request.query.timeout = 1;
        request.query.dns_transport = transport;
        // With key and protocol given, one name is asked instead of two spellings, so the search
        // does not wait through a second timeout for the other name.
        char key[] = "_ldap", protocol[] = "_tcp";
        request.query.service_key = key;
        request.query.protocol = protocol;
        auto start = std::chrono::steady_clock::now();
        LDAPServerInfo *list = nullptr;
        EXPECT_EQ(ldap_server_locate(request.get(), &list), LDAP_CONNECT_ERROR) << transport;
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(list, nullptr);
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_LT(elapsed, std::chrono::seconds(4));
        EXPECT_TRUE(trace.contains("ldapdns: connection has timed out\n")) << trace.text();
        if (transport == LDAP_DNS_UDP_THEN_TCP) {
            EXPECT_TRUE(trace.contains("ldapdns: can't get peer name: rc = 107\n")) << trace.text();
        }
    }
}

TEST(DnsTransport, TcpNameServerThatDoesNotAnswerTimesOut)
{
    // The kernel accepts the connection into the listening socket's queue;
    // nobody ever reads the query.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(world->port());
    inet_pton(AF_INET, "127.0.0.5", &sin.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    TraceCapture trace;
    Request request;
    request.domain("srv.test").name_server("127.0.0.5");
    request.query.timeout = 1;
    request.query.dns_transport = LDAP_DNS_TCP;
    char key[] = "_ldap", protocol[] = "_tcp";
    request.query.service_key = key;
    request.query.protocol = protocol;
    LDAPServerInfo *list = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_server_locate(request.get(), &list), LDAP_CONNECT_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(trace.contains("ldapdns: connection has timed out\n")) << trace.text();
    close(listener);
}

// ---- A scripted name server ------------------------------------------------------

// Answers each UDP query with what script returns for it: datagrams sent
// from the server's own socket or from another one. TCP queries get the
// same answers, each written in pieces.
class ScriptedNameServer {
public:
    // from_other_socket picks a sender whose port differs from the one the query went to, as in an
    // answer that does not come from the name server. It matters for UDP; on TCP such entries are
    // left out.
    struct Datagram {
        bool from_other_socket;
        Bytes bytes;
    };
    using Script = std::function<std::vector<Datagram>(const Bytes &query)>;

    ScriptedNameServer(const char *address, Script script) : script_(std::move(script))
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(world->port());
        inet_pton(AF_INET, address, &sin.sin_addr);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        other_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Tests start one server after another on the same address. Connections closed a moment
        // ago can linger there, and without SO_REUSEADDR they could make the next bind fail.
        setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ok_ = bind(udp_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
              bind(tcp_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 && listen(tcp_, 4) == 0;
        // The sockets are ready before the thread starts and before the constructor returns, so a
        // query sent right away waits in the kernel and is not lost.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedNameServer()
    {
        // The thread has to end before its sockets are closed under it. It looks at stop_ again
        // after waits of up to 50 ms in serve() and up to 2 seconds on an idle TCP connection.
        stop_ = true;
        thread_.join();
        close(udp_);
        close(tcp_);
        close(other_);
    }
    bool ok() const { return ok_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                Bytes query(512);
                sockaddr_in from{};
                socklen_t from_length = sizeof(from);
                ssize_t n = recvfrom(udp_, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&from),
                                     &from_length);
                if (n <= 0)
                    continue;
                query.resize(static_cast<size_t>(n));
                // The script runs on this thread, not on the test's. What it captures by reference
                // has to outlive the server and needs a lock where the test uses it too. Answers
                // go out in the order of the vector.
                for (const Datagram &d : script_(query))
                    sendto(d.from_other_socket ? other_ : udp_, d.bytes.data(), d.bytes.size(), 0,
                           reinterpret_cast<sockaddr *>(&from), from_length);
            }
            if (fds[1].revents & POLLIN)
                serve_stream();
        }
    }

    void serve_stream()
    {
        int conn = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return;
        // One connection may carry several queries. The loop ends when the client closes, when it
        // is silent for 2 seconds, after 64 exchanges or on stop_. UDP queries wait meanwhile, as
        // one thread serves both.
        for (int exchanges = 0; exchanges < 64 && !stop_; exchanges++) {
            pollfd pfd{conn, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0)
                break;
            unsigned char prefix[2];
            // DNS over TCP puts a two-byte length, high byte first, before the message: 0x01 0x02
            // announces 258 bytes. MSG_WAITALL waits for the full count, so a shorter result means
            // that the connection ended or failed.
            if (recv(conn, prefix, 2, MSG_WAITALL) != 2)
                break;
            Bytes query(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
            if (recv(conn, query.data(), query.size(), MSG_WAITALL) != static_cast<ssize_t>(query.size()))
                break;
            for (const Datagram &d : script_(query)) {
                if (d.from_other_socket)
                    continue;
                Bytes framed;
                put_u16(framed, static_cast<uint16_t>(d.bytes.size()));
                framed.insert(framed.end(), d.bytes.begin(), d.bytes.end());
                // Three pieces with pauses, so that the client's reads come short.
                size_t piece = framed.size() / 3 + 1;
                // The + 1 in piece keeps the count at three or fewer and the step above zero. The
                // answer naming pieces.test has 73 bytes, 75 with its length, so it goes out as
                // 26, 26 and 23. MSG_NOSIGNAL turns a client that has already gone into an error
                // result instead of a SIGPIPE that would end the program.
                for (size_t at = 0; at < framed.size(); at += piece) {
                    send(conn, framed.data() + at, std::min(piece, framed.size() - at), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
            }
        }
        close(conn);
    }

    Script script_;
    int udp_ = -1, tcp_ = -1, other_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint16_t query_id(const Bytes &query)
{
    return static_cast<uint16_t>(query[0] << 8 | query[1]);
}

uint16_t query_type(const Bytes &query)
{
    // Takes the question to be the last thing in the query: its final four bytes are then type and
    // class, so 00 FF 00 01 gives 255. A record after the question would shift this.
    return static_cast<uint16_t>(query[query.size() - 4] << 8 | query[query.size() - 3]);
}

// The answer to an ANY query: one SRV record for host; TXT queries are
// refused, so servers keep what the SRV record gave them.
Bytes srv_answer(const Bytes &query, uint16_t id, const std::string &host)
{
    if (query_type(query) != 255)
        return Message(id, response_flags(5), "refused", 16).bytes();
    return Message(id, response_flags(), "_ldap._tcp.scripted.test")
        .record(pointer_to(Message::question_offset), 33, srv_data(1, 1, 389, encode_name(host)))
        .bytes();
}

// A forged answer arrives first; the genuine one follows it.
TEST(DnsForgery, ForgedAnswersAreSkipped)
{
    struct Case {
        const char *forgery;
        bool from_other_socket;
        uint16_t id_offset;
        const char *forged_host;
        const char *genuine_host;
    } cases[] = {
        {"another id", false, 1, "wrong-id.test", "right.test"},
        // The right id, but from another port.
        {"another address", true, 0, "forged.test", "genuine.test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.forgery);
        ScriptedNameServer server("127.0.0.3", [&c](const Bytes &q) {
            uint16_t id = query_id(q);
            // The wrong reply goes out first, so a client that takes the first datagram would
            // return forged_host. The cast lets the id wrap, 65535 + 1 giving 0.
            return std::vector<ScriptedNameServer::Datagram>{
                {c.from_other_socket, srv_answer(q, static_cast<uint16_t>(id + c.id_offset), c.forged_host)},
                {false, srv_answer(q, id, c.genuine_host)}};
        });
        ASSERT_TRUE(server.ok());
        TraceCapture trace;
        Request request;
        request.domain("scripted.test").name_server("127.0.0.3");
        request.query.dns_transport = LDAP_DNS_UDP;
        ServerList list;
        ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
        EXPECT_EQ(list.hosts(), (std::vector<std::string>{c.genuine_host}));
        EXPECT_TRUE(trace.contains("ldapdns: Oops, wrong packet\n"));
    }
}

TEST(DnsForgery, QueryIdsDoNotStartAtZero)
{
    // ids and lock stand before the server so that they are destroyed after its thread has been
    // joined.
    std::vector<uint16_t> ids;
    std::mutex lock;
    ScriptedNameServer server("127.0.0.3", [&](const Bytes &q) {
        std::lock_guard<std::mutex> guard(lock);
        ids.push_back(query_id(q));
        return std::vector<ScriptedNameServer::Datagram>{{false, srv_answer(q, query_id(q), "x.test")}};
    });
    ASSERT_TRUE(server.ok());
    std::vector<uint16_t> first_ids;
    for (int i = 0; i < 8; i++) {
        {
            // The lock is let go before the search starts. The script needs it to answer, so
            // holding it across ldap_server_locate would leave the queries unanswered until they
            // time out.
            std::lock_guard<std::mutex> guard(lock);
            ids.clear();
        }
        Request request;
        request.domain("scripted.test").name_server("127.0.0.3");
        request.query.dns_transport = LDAP_DNS_UDP;
        ServerList list;
        ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0);
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids[1], static_cast<uint16_t>(ids[0] + 1)) << "ids go up by one within a search";
        first_ids.push_back(ids[0]);
    }
    // std::unique drops equal neighbours, hence the sort. Ids that started from a fixed value
    // would leave 1 distinct value out of 8; at least 5 are asked for, which leaves room for
    // chance repeats.
    std::sort(first_ids.begin(), first_ids.end());
    EXPECT_GT(std::unique(first_ids.begin(), first_ids.end()) - first_ids.begin(), 4)
        << "eight searches should not share their first ids";
}

TEST(DnsForgery, TcpAnswersArriveInPieces)
{
    ScriptedNameServer server("127.0.0.3", [](const Bytes &q) {
        return std::vector<ScriptedNameServer::Datagram>{{false, srv_answer(q, query_id(q), "pieces.test")}};
    });
    ASSERT_TRUE(server.ok());
    Request request;
    request.domain("scripted.test").name_server("127.0.0.3");
    request.query.dns_transport = LDAP_DNS_TCP;
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0);
    EXPECT_EQ(list.hosts(), (std::vector<std::string>{"pieces.test"}));
}

TEST(DnsForgery, AnswerWithAPointerLoopIsInvalidData)
{
    ScriptedNameServer server("127.0.0.3", [](const Bytes &q) {
        Message m(query_id(q), response_flags(), "_ldap._tcp.scripted.test");
        // The offset is taken before the record is added, so it is the place where the record
        // itself will start: 12 bytes of header and 30 of question give 42. The owner name is then
        // a pointer to itself, and following it without a limit would not end.
        uint16_t loop_at = m.next_offset();
        return std::vector<ScriptedNameServer::Datagram>{
            {false, m.record(pointer_to(loop_at), 33, srv_data(1, 1, 389, encode_name("x"))).bytes()}};
    });
    ASSERT_TRUE(server.ok());
    Request request;
    request.domain("scripted.test").name_server("127.0.0.3");
    request.query.dns_transport = LDAP_DNS_UDP;
    char key[] = "_ldap", protocol[] = "_tcp";
    request.query.service_key = key;
    request.query.protocol = protocol;
    LDAPServerInfo *list = nullptr;
    EXPECT_EQ(ldap_server_locate(request.get(), &list), LDAP_DNS_INVALID_DATA);
    EXPECT_EQ(list, nullptr);
}

// ---- The cache file in front of DNS ------------------------------------------------

TEST(CacheAndDns, LookupModes)
{
    TempDir dir;
    std::string path = dir.file("servers.conf");
    // cached.srv.test stands in this file and not in DNS, so the host names show which source
    // answered. The first line decides whether the file still holds good: 0 is taken as current,
    // and 1, used below, as expired.
    write_file(path, "0\n_ldap srv.test cached.srv.test 1 0 1389\n");
    struct Case {
        int mode;
        std::vector<std::string> hosts;
    } cases[] = {
        {LDAP_LOCATE_CACHE_THEN_DNS, {"cached.srv.test"}},
        {LDAP_LOCATE_CACHE_ONLY, {"cached.srv.test"}},
        {LDAP_LOCATE_DNS_ONLY, {"dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test"}},
    };
    for (const Case &c : cases) {
        Request request;
        request.domain("srv.test").cache_file(path);
        request.query.lookup_mode = c.mode;
        ServerList list;
        ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << c.mode;
        EXPECT_EQ(list.hosts(), c.hosts) << c.mode;
    }

    // An expired file: mode 1 fails, mode 0 goes to DNS.
    write_file(path, "1\n_ldap srv.test cached.srv.test\n");
    Request cache_only;
    cache_only.domain("srv.test").cache_file(path);
    cache_only.query.lookup_mode = LDAP_LOCATE_CACHE_ONLY;
    LDAPServerInfo *none = nullptr;
    EXPECT_EQ(ldap_server_locate(cache_only.get(), &none), LDAP_DNS_CONF_FILE_ERROR);
    Request then_dns;
    then_dns.domain("srv.test").cache_file(path);
    then_dns.query.lookup_mode = LDAP_LOCATE_CACHE_THEN_DNS;
    ServerList list;
    ASSERT_EQ(ldap_server_locate(then_dns.get(), &list.head), 0);
    EXPECT_EQ(list.hosts(), (std::vector<std::string>{"dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test"}));
}

TEST(CacheAndDns, SavedDiscoveryReadsBack)
{
    TempDir dir;
    // The directory "saved" does not exist yet, so the save has to create it.
    std::string path = dir.file("saved/servers.conf");
    Request request;
    request.domain("srv.test");
    ServerList found;
    ASSERT_EQ(ldap_server_locate(request.get(), &found.head), 0);
    ASSERT_EQ(ldap_server_cache_save(path.c_str(), 600, found.head), 0);

    Request cached;
    // The wanted DN is applied to cached servers too. ldap-b falls out, which shows that the
    // suffixes were written to the file along with vendor and port.
    cached.domain("srv.test").cache_file(path).dn("o=example");
    cached.query.lookup_mode = LDAP_LOCATE_CACHE_ONLY;
    ServerList list;
    ASSERT_EQ(ldap_server_locate(cached.get(), &list.head), 0);
    EXPECT_EQ(list.hosts(), (std::vector<std::string>{"dead.srv.test", "ldap-a.srv.test"}));
    EXPECT_EQ(text_or_null(list.records()[1]->vendor), "OpenLDAP");
    EXPECT_EQ(list.records()[1]->port, world->example_port());
}

// ---- Defaults from the system ----------------------------------------------------

TEST(SystemDefaults, DomainsAndNameServersFromTheResolverFile)
{
    TraceCapture trace;
    Request request;
    request.no_name_servers();
    ServerList list;
    ASSERT_EQ(ldap_server_locate(request.get(), &list.head), 0) << trace.text();
    EXPECT_EQ(list.hosts(), (std::vector<std::string>{"dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test"}));

    setenv("LOCALDOMAIN", "txt.test", 1);
    ServerList from_env;
    // A failure here does not leave the test, so unsetenv is still reached and later tests do not
    // see the variable. LOCALDOMAIN takes the place of the search line: the servers of txt.test
    // come and those of srv.test do not.
    EXPECT_EQ(ldap_server_locate(request.get(), &from_env.head), 0);
    unsetenv("LOCALDOMAIN");
    EXPECT_EQ(from_env.hosts(), (std::vector<std::string>{"ldap-t1.txt.test", "ldap-t2.txt.test", "h2.txt.test"}));
}

TEST(SystemDefaults, StoredEnetworkDomain)
{
    // The stored domain goes into the service key: corp turns _ldap into _ldap.corp, and the one
    // record under _ldap.corp._tcp.srv.test is found.
    ASSERT_EQ(ldap_userinfo_set_enetwork("corp", nullptr), 0);
    Request request;
    request.domain("srv.test");
    ServerList decorated;
    EXPECT_EQ(ldap_server_locate(request.get(), &decorated.head), 0);
    EXPECT_EQ(decorated.hosts(), (std::vector<std::string>{"corp.srv.test"}));

    // A stored domain that finds nothing falls back to the bare key.
    ASSERT_EQ(ldap_userinfo_set_enetwork("nowhere", nullptr), 0);
    ServerList bare;
    EXPECT_EQ(ldap_server_locate(request.get(), &bare.head), 0);
    EXPECT_EQ(bare.hosts(), (std::vector<std::string>{"dead.srv.test", "ldap-a.srv.test", "ldap-b.srv.test"}));

    // One given in the request does not.
    char enetwork[] = "nowhere";
    request.query.enetwork_domain = enetwork;
    LDAPServerInfo *none = nullptr;
    EXPECT_EQ(ldap_server_locate(request.get(), &none), LDAP_DNS_NO_SERVERS);
    // The setting outlasts this test, so it has to be cleared, or later searches would start with
    // the stored domain.
    ASSERT_EQ(ldap_userinfo_set_enetwork(nullptr, nullptr), 0);
}

// ---- Sessions -------------------------------------------------------------------

// Searches o=example on a session and returns the result code.
int search_example(LDAP *ld)
{
    LDAPMessage *result = nullptr;
    int rc = ldap_search_s(ld, "o=example", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &result);
    // A base search on an existing entry gives exactly one. A result of 0 with another count
    // becomes -1, so callers can tell success by comparing with 0.
    if (rc == 0 && ldap_count_entries(ld, result) != 1)
        rc = -1;
    ldap_msgfree(result);
    return rc;
}

TEST(Sessions, AutoServerLocateGivesAHostListThatConnects)
{
    if (!world->namespaced())
        GTEST_SKIP() << "the host names of the list resolve only through the private /etc/resolv.conf";
    LDAPServerQuery query{};
    query.timeout = 10;
    char dn[] = "o=example";
    query.dn = dn;
    char *hosts = auto_server_locate(&query, 0);
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(std::string(hosts), host_port("dead.srv.test", world->dead_port()) + " " +
                                      host_port("ldap-a.srv.test", world->example_port()));
    // The port argument is 0 because each item of the list brings its own. By the LDAP C API
    // ldap_init does not connect; the search does, and it has to pass over the first host.
    LDAP *ld = ldap_init(hosts, 0);
    std::free(hosts);
    ASSERT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(search_example(ld), 0) << "the first server is down; the second answers";
    ldap_unbind(ld);
}

TEST(Sessions, InitWithAHostlessUrlFindsItsServerThroughDns)
{
    LDAPURLDesc *url = nullptr;
    int parsed = ldap_url_parse("ldap:///o=example", &url);
    ldap_free_urldesc(url);
    if (parsed != 0)
        GTEST_SKIP() << "ldap_url_parse does not parse URLs yet";
    if (!world->namespaced())
        GTEST_SKIP() << "the host names found resolve only through the private /etc/resolv.conf";
    TraceCapture trace;
    LDAP *ld = ldap_init("ldap:///o=example", 0);
    ASSERT_NE(ld, nullptr) << trace.text();
    // The DN in the URL narrows the search as query.dn does in the test above, so the session
    // starts with the same two hosts in the same order.
    EXPECT_EQ(text_or_null(ld->ld_defhost), host_port("dead.srv.test", world->dead_port()) + " " +
                                                host_port("ldap-a.srv.test", world->example_port()));
    EXPECT_EQ(search_example(ld), 0) << trace.text();
    ldap_unbind(ld);
}

} // namespace
