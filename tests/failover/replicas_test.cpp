// Failover against real replicas: a provider and three slapd consumers fed
// by syncrepl, each in a network namespace of its own on a bridge, the client
// in the test's own private namespace, dnsmasq serving their names and SRV
// records there, and nftables rules that make a replica drop SYNs, refuse
// connections or stop sending in the middle of a result. Needs root; skips
// with the reason otherwise.
#include "dns_fixture.h"
#include "files.h"
#include "netns_fixture.h"
#include "process.h"
#include "slapd_fixture.h"

#include "ldapglobal.h"
#include "pki.h"
#include "tavdir.h"

#include <gtest/gtest.h>

#include <ldap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using quv::test::DnsOptions;
using quv::test::DnsServer;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;
using quv::test::TestHost;
using quv::test::TestNetwork;

namespace {

constexpr int kBulk = 400;  // entries under ou=bulk, about 1 KB each
constexpr const char *kSuffix = "o=example";
constexpr const char *kBulkBase = "ou=bulk,o=example";
constexpr const char *kRootDn = "cn=admin,o=example";
constexpr const char *kRootPassword = "failover-secret";

std::string bulk_ldif()
{
    std::string ldif = "dn: ou=bulk,o=example\nobjectClass: organizationalUnit\nou: bulk\n\n";
    const std::string filler(1000, 'x');
    for (int i = 0; i < kBulk; i++)
        ldif += "dn: cn=bulk" + std::to_string(i) + ",ou=bulk,o=example\nobjectClass: organizationalRole\ncn: bulk" +
                std::to_string(i) + "\ndescription: " + filler + "\n\n";
    return ldif;
}

long elapsed_ms(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int count_lines_starting(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; at++)
        n++;
    return n + (text.rfind(prefix, 0) == 0 ? 1 : 0);
}

class World : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string reason;
        if (geteuid() != 0) {
            skip_ = "not root: the replicas need network namespaces and nftables";
            return;
        }
        if (!quv::test::enter_private_namespaces(&reason)) {
            skip_ = "no private namespaces: " + reason;
            return;
        }
        resolv_conf_ = dir_.file("resolv.conf");
        quv::test::write_private_file(resolv_conf_, "search fo.test\nnameserver 127.0.0.1\n");
        chmod(resolv_conf_.c_str(), 0644);
        quv::test::bind_mount_file(resolv_conf_, "/etc/resolv.conf");
        // IPv6 addresses before IPv4 ones, whatever the machine prefers.
        const std::string gai_conf = dir_.file("gai.conf");
        quv::test::write_private_file(gai_conf, "precedence ::1/128 50\nprecedence ::/0 40\n"
                                                "precedence ::ffff:0:0/96 10\n");
        chmod(gai_conf.c_str(), 0644);
        quv::test::bind_mount_file(gai_conf, "/etc/gai.conf");

        net_ = std::make_unique<TestNetwork>();
        provider_host_ = net_->add_host("provider", 10);
        const TestHost &provider_host = provider_host_;
        for (int i = 0; i < 3; i++) {
            replica_hosts_.push_back(net_->add_host("r" + std::to_string(i + 1), 11 + i));
            // Small send buffers: a replica whose answers are held back
            // cannot hand a whole result of ou=bulk to its kernel, so a
            // result cut short is really short.
            net_->run_in(replica_hosts_.back(),
                         {quv::test::find_program("sysctl"), "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536"});
        }

        SlapdOptions provider;
        provider.suffix = kSuffix;
        provider.root_dn = kRootDn;
        provider.root_password = kRootPassword;
        provider.listen_addresses = {provider_host.address};
        provider.fixed_port = 389;
        provider.command_prefix = provider_host.command_prefix();
        provider.modules = {"syncprov"};
        provider.database_config = {"index entryCSN,entryUUID eq", "overlay syncprov"};
        // A CA entry with its revocation list, for the directory plug-in.
        pki_ = tavtest::makeHierarchy({"O", "example"}, "Root CA", "Sub CA", "Alice Cert");
        const std::string ca_entry = "dn: cn=Sub CA,o=example\nobjectClass: organizationalRole\nobjectClass: pkiCA\n"
                                     "cn: Sub CA\ncertificateRevocationList;binary:: " +
                                     tavtest::base64(pki_.intermediateCRL) + "\n";
        // ou=away refers to replica 3's copy of ou=bulk.
        provider.seed_ldif = {bulk_ldif(), "dn: ou=away,o=example\nobjectClass: referral\nobjectClass: extensibleObject\n"
                                           "ou: away\nref: ldap://10.213.0.13:389/ou=bulk,o=example\n",
                              ca_entry};
        provider_ = std::make_unique<SlapdServer>(provider);
        provider_->start();
        expected_entries_ = count_lines_starting(provider_->search(kSuffix, "(objectClass=*)", "sub", {"1.1"}), "dn:");

        for (int i = 0; i < 3; i++) {
            const TestHost &host = replica_hosts_[i];
            SlapdOptions consumer;
            consumer.suffix = kSuffix;
            consumer.root_dn = kRootDn;
            consumer.root_password = kRootPassword;
            consumer.default_seed = false;
            consumer.listen_addresses = {host.address};
            if (i == 2)
                consumer.listen_addresses.push_back(host.address6);
            consumer.fixed_port = 389;
            consumer.command_prefix = host.command_prefix();
            consumer.database_config = {
                "index entryCSN,entryUUID eq",
                "syncrepl rid=00" + std::to_string(i + 1) + " provider=ldap://" + provider_host.address +
                    ":389 type=refreshAndPersist retry=\"1 +\" searchbase=\"" + kSuffix +
                    "\" bindmethod=simple binddn=\"" + kRootDn + "\" credentials=" + kRootPassword};
            replicas_.push_back(std::make_unique<SlapdServer>(consumer));
            replicas_.back()->start();
        }
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(wait_until_synchronised(i)) << "replica " << i + 1 << " did not catch up";

        // Replica 2 answers 200 ms later than the others (100 ms each way).
        net_->delay_host(replica_hosts_[1], 100);

        DnsOptions dns;
        dns.address = "127.0.0.1";
        dns.port = 53;
        // r1 and r2 share the first priority (in weighted order), r3 comes last.
        dns.srv = {{"_ldap._tcp.fo.test", "r1.fo.test", 389, 10, 60},
                   {"_ldap._tcp.fo.test", "r2.fo.test", 389, 10, 40},
                   {"_ldap._tcp.fo.test", "r3.fo.test", 389, 20, 0}};
        for (int i = 0; i < 3; i++) {
            std::string name = "r" + std::to_string(i + 1) + ".fo.test";
            dns.txt.push_back({name, {"service:ldap://" + name + "/o=example"}});
            dns.hosts.push_back({name, replica_hosts_[i].address});
        }
        // Names with an IPv6 address that fails and an IPv4 one that answers
        // (the resolver gives the IPv6 address first).
        dns.extra_config = {"host-record=dual-refusing.fo.test," + replica_hosts_[2].address + "," +
                                replica_hosts_[1].address6,
                            "host-record=dual-blackholed.fo.test," + replica_hosts_[2].address + "," +
                                replica_hosts_[0].address6,
                            // Forwarded to an address of the bridge that no host has: a
                            // name whose lookup takes the resolver's whole time-out.
                            "server=/slow.fo.test/10.213.0.250"};
        dns_ = std::make_unique<DnsServer>(dns);
        dns_->start();
    }

    void TearDown() override
    {
        dns_.reset();
        replicas_.clear();
        provider_.reset();
        net_.reset();
    }

    // Counts the provider's entries again, after a change.
    void recount_provider()
    {
        expected_entries_ = count_lines_starting(provider_->search(kSuffix, "(objectClass=*)", "sub", {"1.1"}), "dn:");
    }

    // True once replica i holds every entry of the provider.
    bool wait_until_synchronised(int i)
    {
        for (int attempt = 0; attempt < 300; attempt++) {
            std::string found = replicas_[i]->search(kSuffix, "(objectClass=*)", "sub", {"1.1"});
            if (count_lines_starting(found, "dn:") == expected_entries_)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    const std::string &skip() const { return skip_; }
    TestNetwork &net() { return *net_; }
    SlapdServer &provider() { return *provider_; }
    SlapdServer &replica(int i) { return *replicas_[i]; }
    const TestHost &host(int i) const { return replica_hosts_[i]; }
    const TestHost &provider_host() const { return provider_host_; }
    DnsServer &dns() { return *dns_; }
    const tavtest::Hierarchy &pki() const { return pki_; }

private:
    std::string skip_;
    quv::test::TemporaryDirectory dir_;
    std::string resolv_conf_;
    std::unique_ptr<TestNetwork> net_;
    TestHost provider_host_;
    std::vector<TestHost> replica_hosts_;
    std::unique_ptr<SlapdServer> provider_;
    std::vector<std::unique_ptr<SlapdServer>> replicas_;
    std::unique_ptr<DnsServer> dns_;
    int expected_entries_ = 0;
    tavtest::Hierarchy pki_;
};

World *const world = static_cast<World *>(::testing::AddGlobalTestEnvironment(new World));

#define SKIP_WITHOUT_WORLD()                                                                                         \
    do {                                                                                                             \
        if (!world->skip().empty())                                                                                  \
            GTEST_SKIP() << world->skip();                                                                           \
    } while (0)

// Removes the test's firewall rules when it ends, also on failure.
struct Rules {
    ~Rules() { world->net().clear_rules(); }
    void drop_syns_to(const TestHost &host)
    {
        world->net().add_output_rule("ip daddr " + host.address + " tcp flags syn drop");
        world->net().add_output_rule("ip6 daddr " + host.address6 + " tcp flags syn drop");
    }
    void refuse(const TestHost &host)
    {
        world->net().add_output_rule("ip daddr " + host.address + " tcp dport 389 reject with tcp reset");
        world->net().add_output_rule("ip6 daddr " + host.address6 + " tcp dport 389 reject with tcp reset");
    }
    // Lets the first bytes of every answer from host through, then nothing.
    void stall_after(const TestHost &host, int kbytes)
    {
        world->net().add_input_rule("ip saddr " + host.address + " tcp sport 389 quota over " +
                                    std::to_string(kbytes) + " kbytes drop");
    }
};

std::string error_string(LDAP *ld)
{
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text);
    std::string copy = text != nullptr ? text : "";
    ldap_memfree(text);
    return copy;
}

struct timeval milliseconds(long ms) { return {ms / 1000, (ms % 1000) * 1000}; }

// A version-3 session with a network time-out of 1 s.
LDAP *session(const std::string &hosts, long network_ms = 1000)
{
    LDAP *ld = ldap_init(hosts.c_str(), 389);
    if (ld == nullptr)
        return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval limit = milliseconds(network_ms);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    return ld;
}

// Binds anonymously and counts the bulk entries; -1 when either fails.
int bind_and_count(LDAP *ld, int *rc_out = nullptr)
{
    int rc = ldap_simple_bind_s(ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        LDAPMessage *res = nullptr;
        rc = ldap_search_s(ld, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res);
        int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
        ldap_msgfree(res);
        if (rc_out != nullptr)
            *rc_out = rc;
        return n;
    }
    if (rc_out != nullptr)
        *rc_out = rc;
    return -1;
}

// ---- Connect failover -------------------------------------------------------

TEST(Failover, HostListPassesBlackholedAndRefusingReplicas)
{
    SKIP_WITHOUT_WORLD();
    Rules rules;
    rules.drop_syns_to(world->host(0));
    rules.refuse(world->host(1));
    struct Case {
        const char *name;
        std::string hosts;
    };
    const Case cases[] = {
        {"addresses", world->host(0).address + " " + world->host(1).address + " " + world->host(2).address},
        {"names and ports", "r1.fo.test:389 r2.fo.test r3.fo.test:389"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAP *ld = session(c.hosts);
        ASSERT_NE(ld, nullptr);
        auto start = Clock::now();
        int rc = 0;
        EXPECT_EQ(bind_and_count(ld, &rc), kBulk) << rc << " " << error_string(ld);
        long took = elapsed_ms(start);
        EXPECT_GE(took, 950) << "the blackholed replica is tried first";
        EXPECT_LT(took, 2000) << "network time-out + 1 s";
        char *host = nullptr;
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host), LDAP_SUCCESS);
        EXPECT_NE(std::string(host != nullptr ? host : "").find(c.name[0] == 'a' ? world->host(2).address : "r3"),
                  std::string::npos);
        ldap_memfree(host);
        ldap_unbind(ld);
    }
}

TEST(Failover, ErrorNamesTheLastServerTriedAndWhy)
{
    SKIP_WITHOUT_WORLD();
    Rules rules;
    rules.drop_syns_to(world->host(0));
    rules.refuse(world->host(1));
    rules.drop_syns_to(world->host(2));
    LDAP *ld = session("r1.fo.test r2.fo.test r3.fo.test", 400);
    ASSERT_NE(ld, nullptr);
    quv::test::TemporaryDirectory trace_dir;
    const std::string trace_file = trace_dir.file("trace.log");
    ASSERT_EQ(ldap_set_debug_file(trace_file.c_str()), 0);
    ldap_set_debug_level(0xFFFF);
    auto start = Clock::now();
    EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
    long took = elapsed_ms(start);
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");
    const std::string trace = quv::test::read_file(trace_file).value_or("");
    const struct {
        int replica;
        const char *reason;
    } attempts[] = {{0, "timed out"}, {1, "refused"}, {2, "timed out"}};
    for (const auto &attempt : attempts) {
        std::string line = "connect to " + world->host(attempt.replica).address + " port 389 failed: ";
        size_t at = trace.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << trace;
        EXPECT_NE(trace.substr(at, trace.find('\n', at) - at).find(attempt.reason), std::string::npos);
    }
    EXPECT_GE(took, 790);
    EXPECT_LT(took, 2000);
    std::string why = error_string(ld);
    EXPECT_NE(why.find("r3.fo.test"), std::string::npos) << why;
    EXPECT_NE(why.find(world->host(2).address), std::string::npos) << why;
    EXPECT_NE(why.find("timed out"), std::string::npos) << why;
    EXPECT_NE(why.find("3 servers"), std::string::npos) << why;
    ldap_unbind(ld);
}

TEST(Failover, EveryAddressOfANameIsTried)
{
    SKIP_WITHOUT_WORLD();
    Rules rules;
    rules.drop_syns_to(world->host(0));
    rules.refuse(world->host(1));
    struct Case {
        const char *name;
        long least_ms;
    };
    for (const Case &c : {Case{"dual-refusing.fo.test", 0}, Case{"dual-blackholed.fo.test", 950}}) {
        SCOPED_TRACE(c.name);
        LDAP *ld = session(c.name);
        ASSERT_NE(ld, nullptr);
        auto start = Clock::now();
        int rc = 0;
        EXPECT_EQ(bind_and_count(ld, &rc), kBulk) << rc << " " << error_string(ld);
        long took = elapsed_ms(start);
        EXPECT_GE(took, c.least_ms) << "the IPv6 address comes first";
        EXPECT_LT(took, 2000);
        ldap_unbind(ld);
    }
}

TEST(Failover, DnsSrvRecordsInPriorityAndWeightOrder)
{
    SKIP_WITHOUT_WORLD();
    Rules rules;
    rules.drop_syns_to(world->host(0));
    rules.refuse(world->host(1));
    struct timeval limit = milliseconds(1000);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &limit), LDAP_SUCCESS);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto start = Clock::now();
        LDAP *ld = ldap_init("ldap:///o=example", 0);
        ASSERT_NE(ld, nullptr);
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        int rc = 0;
        EXPECT_EQ(bind_and_count(ld, &rc), kBulk) << rc << " " << error_string(ld);
        long took = elapsed_ms(start);
        EXPECT_GE(took, 950) << "r1 and r2 come before r3";
        EXPECT_LT(took, 2000);
        ldap_unbind(ld);
    }
    ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, nullptr);
}

// ---- Replicas that stop answering or die in the middle of a result ---------

// Reads the bulk search msgid entry by entry until its end, a failure or a
// silence of wait_ms; returns what ldap_result gave last (0 on the silence)
// and the count of entries in *entries.
int read_search(LDAP *ld, int msgid, long wait_ms, int *entries, int *code)
{
    *entries = 0;
    *code = -1;
    for (int i = 0; i < kBulk + 10; i++) {
        struct timeval limit = milliseconds(wait_ms);
        LDAPMessage *res = nullptr;
        int type = ldap_result(ld, msgid, 0, &limit, &res);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            (*entries)++;
            ldap_msgfree(res);
            continue;
        }
        if (type == LDAP_RES_SEARCH_RESULT)
            *code = ldap_result2error(ld, res, 0);
        else
            ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, code);
        ldap_msgfree(res);
        return type;
    }
    return -2;
}

// A bound session to replica 3 and a firewall that lets only the first
// answers of the search through.
class StalledReplica : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_WORLD();
        ld_ = session(world->host(2).address);
        ASSERT_NE(ld_, nullptr);
        ASSERT_EQ(ldap_simple_bind_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
        rules_.stall_after(world->host(2), 40);
    }
    void TearDown() override
    {
        if (ld_ != nullptr)
            ldap_unbind(ld_);
    }
    int search()
    {
        int msgid = ldap_search(ld_, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0);
        EXPECT_GT(msgid, 0);
        return msgid;
    }
    LDAP *ld_ = nullptr;
    Rules rules_;
};

TEST_F(StalledReplica, AsynchronousSearchKeepsEntriesSoFarAndTimesOut)
{
    int entries = 0, code = 0;
    int type = read_search(ld_, search(), 1000, &entries, &code);
    EXPECT_EQ(type, 0) << "a silence, not an end";
    EXPECT_EQ(code, LDAP_TIMEOUT);
    EXPECT_GT(entries, 0);
    EXPECT_LT(entries, kBulk);
}

TEST_F(StalledReplica, SynchronousSearchTimesOutAndFreesWhatItGot)
{
    struct timeval limit = milliseconds(1000);
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(1);
    auto start = Clock::now();
    EXPECT_EQ(ldap_search_s(ld_, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res),
              LDAP_TIMEOUT);
    long took = elapsed_ms(start);
    EXPECT_EQ(res, nullptr);
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 3000);
}

// The replica dies while the firewall holds its answers back: what its kernel
// had queued arrives when the firewall opens, then the connection ends.
class DyingReplica : public StalledReplica {
protected:
    void TearDown() override
    {
        StalledReplica::TearDown();
        if (world->skip().empty() && !world->replica(2).running()) {
            world->replica(2).start();
            EXPECT_TRUE(world->wait_until_synchronised(2));
        }
    }
    // Kills slapd after delay_ms, then removes the firewall rules.
    std::thread kill_after(long delay_ms)
    {
        return std::thread([delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            world->replica(2).kill();
            world->net().clear_rules();
        });
    }
};

TEST_F(DyingReplica, AsynchronousSearchGivesEntriesSoFarThenServerDown)
{
    int msgid = search();
    std::thread killer = kill_after(500);
    int entries = 0, code = 0;
    int type = read_search(ld_, msgid, 15000, &entries, &code);
    killer.join();
    EXPECT_NE(type, 0) << "the end of the connection is seen";
    EXPECT_EQ(code, LDAP_SERVER_DOWN) << "never success for a result cut short";
    EXPECT_GT(entries, 0);
    EXPECT_LT(entries, kBulk);
}

// The whole result at once, or any message: the caller never sees a
// complete result, now or when it asks again.
TEST_F(DyingReplica, WholeResultOrAnyMessageNeverLooksComplete)
{
    for (int all : {1, 0}) {
        SCOPED_TRACE(all ? "all at once" : "any message");
        if (all == 0) {
            world->replica(2).start();
            ASSERT_TRUE(world->wait_until_synchronised(2));
            ldap_unbind(ld_);
            ld_ = session(world->host(2).address);
            ASSERT_EQ(ldap_simple_bind_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
            rules_.stall_after(world->host(2), 40);
        }
        int msgid = search();
        std::thread killer = kill_after(500);
        int entries = 0;
        int last = 0;
        bool complete = false;
        for (int i = 0; i < kBulk + 10; i++) {
            struct timeval limit = milliseconds(15000);
            LDAPMessage *res = nullptr;
            int type = ldap_result(ld_, all ? msgid : LDAP_RES_ANY, all, &limit, &res);
            last = type;
            if (type == LDAP_RES_SEARCH_ENTRY) {
                entries++;
            } else if (type == LDAP_RES_SEARCH_RESULT) {
                entries += ldap_count_entries(ld_, res);
                complete = ldap_result2error(ld_, res, 0) == LDAP_SUCCESS;
            }
            ldap_msgfree(res);
            if (type != LDAP_RES_SEARCH_ENTRY)
                break;
        }
        killer.join();
        EXPECT_FALSE(complete) << entries << " entries";
        EXPECT_EQ(last, -1);
        int code = 0;
        ldap_get_option(ld_, LDAP_OPT_ERROR_NUMBER, &code);
        EXPECT_EQ(code, LDAP_SERVER_DOWN);
        // Asking again gives no result either.
        struct timeval limit = milliseconds(200);
        LDAPMessage *res = nullptr;
        int again = ldap_result(ld_, msgid, 1, &limit, &res);
        EXPECT_TRUE(again == -1 || again == 0) << again;
        if (again == LDAP_RES_SEARCH_RESULT) {
            EXPECT_NE(ldap_result2error(ld_, res, 0), LDAP_SUCCESS);
        }
        ldap_msgfree(res);
    }
}

// The search is referred from replica 1 to replica 3, which dies: the
// referred part cut short ends the search with server down.
TEST_F(DyingReplica, ReferredSearchCutShortEndsWithServerDown)
{
    LDAP *ld = session(world->host(0).address);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    int msgid = ldap_search(ld, "ou=away,o=example", LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    std::thread killer = kill_after(500);
    int entries = 0, code = 0;
    int type = read_search(ld, msgid, 15000, &entries, &code);
    killer.join();
    EXPECT_NE(type, 0) << "the end of the referred connection ends the search";
    EXPECT_EQ(code, LDAP_SERVER_DOWN);
    EXPECT_LT(entries, kBulk);
    ldap_unbind(ld);
}

TEST_F(DyingReplica, SynchronousSearchGivesServerDownAndFreesWhatItGot)
{
    std::thread killer = kill_after(500);
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(1);
    int rc = ldap_search_s(ld_, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res);
    killer.join();
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
}

// ---- A slow replica ------------------------------------------------------------

std::vector<std::string> bulk_names(LDAP *ld, int *rc)
{
    std::vector<std::string> names;
    LDAPMessage *res = nullptr;
    *rc = ldap_search_s(ld, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res);
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        names.push_back(dn != nullptr ? dn : "");
        ldap_memfree(dn);
    }
    ldap_msgfree(res);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SlowReplica, ResultsRightAndTimeOutsHonoured)
{
    SKIP_WITHOUT_WORLD();
    LDAP *fast = session(world->host(2).address);
    ASSERT_NE(fast, nullptr);
    int rc = 0;
    const std::vector<std::string> expected = bulk_names(fast, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kBulk));
    ldap_unbind(fast);

    struct Case {
        const char *name;
        long network_ms;
        long operation_ms;  // 0: none
        int expected_rc;
        long least_ms;
        long most_ms;
    };
    const Case cases[] = {
        {"generous limits", 1000, 5000, LDAP_SUCCESS, 400, 5000},
        {"connect limit below the round trip", 100, 0, LDAP_SERVER_DOWN, 100, 1000},
        {"operation limit below the round trip", 1000, 100, LDAP_TIMEOUT, 100, 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAP *ld = session(world->host(1).address, c.network_ms);
        ASSERT_NE(ld, nullptr);
        if (c.operation_ms != 0) {
            // The bind is timed by the operation limit too: it is made
            // first, without one, so the search meets the limit.
            ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
            struct timeval limit = milliseconds(c.operation_ms);
            ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);
        }
        auto start = Clock::now();
        std::vector<std::string> names = bulk_names(ld, &rc);
        long took = elapsed_ms(start);
        EXPECT_EQ(rc, c.expected_rc) << error_string(ld);
        if (c.expected_rc == LDAP_SUCCESS)
            EXPECT_EQ(names, expected);
        else
            EXPECT_TRUE(names.empty());
        EXPECT_GE(took, c.least_ms);
        EXPECT_LT(took, c.most_ms);
        ldap_unbind(ld);
    }
}

// ---- A slow name lookup ----------------------------------------------------------

// The queries for slow.fo.test that dnsmasq has logged so far.
size_t slow_lookups()
{
    const std::string log = world->dns().log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(" slow.fo.test from ", at)) != std::string::npos; at++)
        n++;
    return n;
}

// ou=slow on the provider refers to slow.fo.test for as long as the object
// lives. The trailing dot keeps the resolver from trying the search domain
// too.
class SlowReferral {
public:
    SlowReferral() : lookups_before_(slow_lookups())
    {
        world->provider().add_ldif("dn: ou=slow,o=example\nobjectClass: referral\nobjectClass: extensibleObject\n"
                                   "ou: slow\nref: ldap://slow.fo.test.:389/ou=bulk,o=example\n");
    }
    ~SlowReferral()
    {
        world->provider().modify_ldif("dn: ou=slow,o=example\ncontrol: 2.16.840.1.113730.3.4.2 true\n"
                                      "changetype: delete\n");
    }
    // True once dnsmasq has been asked for slow.fo.test since the object
    // was made (within 5 s).
    bool wait_for_lookup() const
    {
        for (int i = 0; i < 200; i++) {
            if (slow_lookups() > lookups_before_)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

private:
    size_t lookups_before_;
};

// A session bound anonymously to the provider; null when that fails.
LDAP *bound_to_provider()
{
    LDAP *ld = session(world->provider_host().address);
    if (ld != nullptr && ldap_simple_bind_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind(ld);
        ld = nullptr;
    }
    return ld;
}

// A thread that chases a referral to a host whose name takes the resolver's
// whole time-out to look up holds up no other thread of the session: a search
// on the session's own connection is answered meanwhile.
TEST(SlowLookup, OtherThreadsOfTheSessionGoOnMeanwhile)
{
    SKIP_WITHOUT_WORLD();
    SlowReferral referral;
    LDAP *ld = bound_to_provider();
    ASSERT_NE(ld, nullptr);
    std::atomic<bool> chased{false};
    long chase_ms = 0;
    std::thread chaser([&] {
        auto start = Clock::now();
        LDAPMessage *res = nullptr;
        ldap_search_s(ld, "ou=slow,o=example", LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res);
        ldap_msgfree(res);
        chase_ms = elapsed_ms(start);
        chased = true;
    });
    EXPECT_TRUE(referral.wait_for_lookup()) << "the chase looks the referral's host up";

    auto start = Clock::now();
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res);
    long took = elapsed_ms(start);
    bool lookup_pending = !chased;
    EXPECT_EQ(rc, LDAP_SUCCESS) << error_string(ld);
    EXPECT_EQ(ldap_count_entries(ld, res), kBulk);
    ldap_msgfree(res);
    chaser.join();
    EXPECT_TRUE(lookup_pending) << "the search waited for the other thread's lookup (" << took << " ms)";
    EXPECT_LT(took, 2000);
    EXPECT_GE(chase_ms, 2500) << "the lookup was not slow: the test shows nothing";
    ldap_unbind(ld);
}

// The thread that reads a referral chases it, whoever asked: here one thread
// reads the answers of the session's connection and chases a referral
// another thread waits for, meanwhile that thread takes over the reading.
// When the chase fails, its result reaches the waiting thread; it does not
// wait on the sockets for an answer that will never come while the thread
// that chased waits for it to give the reading back. The reader meets the
// referral as the first message it reads, or behind another answer in input
// it has already taken in.
TEST(SlowLookup, AFailedChaseReachesTheThreadWaitingForIt)
{
    SKIP_WITHOUT_WORLD();
    for (bool behind_other_input : {false, true}) {
        SCOPED_TRACE(behind_other_input ? "referral behind buffered input" : "referral read first");
        SlowReferral referral;
        LDAP *ld = bound_to_provider();
        ASSERT_NE(ld, nullptr);
        auto search = [ld](const char *base, int scope) {
            return ldap_search(ld, base, scope, "(objectClass=*)", nullptr, 0);
        };
        int other = behind_other_input ? search(kBulkBase, LDAP_SCOPE_BASE) : 0;
        int referred = search("ou=slow,o=example", LDAP_SCOPE_ONELEVEL);
        int bulk = search(kBulkBase, LDAP_SCOPE_ONELEVEL);
        ASSERT_GE(other, 0);
        ASSERT_GT(referred, 0);
        ASSERT_GT(bulk, 0);
        // The answers arrive before anyone reads, so that one read takes in
        // the other answer and the referral together.
        if (behind_other_input)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int bulk_type = 0, bulk_entries = -1;
        std::thread reader([&] {
            struct timeval limit = {60, 0};
            LDAPMessage *res = nullptr;
            bulk_type = ldap_result(ld, bulk, LDAP_MSG_ALL, &limit, &res);
            bulk_entries = ldap_count_entries(ld, res);
            ldap_msgfree(res);
        });
        ASSERT_TRUE(referral.wait_for_lookup());
        auto start = Clock::now();
        struct timeval limit = {40, 0};
        LDAPMessage *res = nullptr;
        int type = ldap_result(ld, referred, LDAP_MSG_ALL, &limit, &res);
        long took = elapsed_ms(start);
        ldap_msgfree(res);
        reader.join();
        EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT) << "after " << took << " ms: " << error_string(ld);
        EXPECT_LT(took, 30000);
        EXPECT_EQ(bulk_type, LDAP_RES_SEARCH_RESULT);
        EXPECT_EQ(bulk_entries, kBulk);
        ldap_unbind(ld);
    }
}

// ---- The provider dies while clients search the consumers ----------------------

TEST(ProviderLoss, ConsumersKeepAnsweringCompletely)
{
    SKIP_WITHOUT_WORLD();
    // A change made before the loss reaches every consumer.
    world->provider().add_ldif("dn: cn=before-loss,o=example\nobjectClass: organizationalRole\ncn: before-loss\n");
    world->recount_provider();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(world->wait_until_synchronised(i)) << i;

    constexpr int kThreads = 4, kSearches = 25;
    std::atomic<int> started{0}, complete{0}, failed{0}, short_success{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; t++) {
        clients.emplace_back([&, t] {
            // Replica 3 and replica 1, in turns of which comes first.
            std::string hosts = t % 2 ? world->host(2).address + " " + world->host(0).address
                                      : world->host(0).address + " " + world->host(2).address;
            LDAP *ld = session(hosts);
            if (ld == nullptr || ldap_simple_bind_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
                failed++;
                if (ld != nullptr)
                    ldap_unbind(ld);
                return;
            }
            for (int i = 0; i < kSearches; i++) {
                started++;
                LDAPMessage *res = nullptr;
                int rc = ldap_search_s(ld, kBulkBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &res);
                int n = ldap_count_entries(ld, res);
                ldap_msgfree(res);
                if (rc != LDAP_SUCCESS)
                    failed++;
                else if (n != kBulk)
                    short_success++;
                else
                    complete++;
            }
            ldap_unbind(ld);
        });
    }
    for (int i = 0; i < 500 && started < kThreads * 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    world->provider().kill();
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(short_success, 0) << "a result cut short reported as success";
    EXPECT_EQ(failed, 0) << "the consumers answer without their provider";
    EXPECT_EQ(complete, kThreads * kSearches);

    // The provider comes back and the consumers follow it again.
    world->provider().start();
    world->provider().add_ldif("dn: cn=after-loss,o=example\nobjectClass: organizationalRole\ncn: after-loss\n");
    world->recount_provider();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(world->wait_until_synchronised(i)) << i;
}

// ---- The directory plug-in ----------------------------------------------------

// The plug-in's getCRLs on a host list whose first server is blackholed
// completes from a replica within twice its time-out: the plug-in's own time
// limit (QUV_LDAP_PLUGIN_TIMEOUT), which it gives its sessions as their
// network time-out, and the process-wide default network time-out for a
// plug-in that sets none.
TEST(PluginFailover, GetCRLsFromAReplicaWhenTheFirstIsBlackholed)
{
    SKIP_WITHOUT_WORLD();
    Rules rules;
    rules.drop_syns_to(world->host(0));
    constexpr long kTimeoutMs = 1000;
    struct timeval limit = milliseconds(kTimeoutMs);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &limit), LDAP_SUCCESS);
    ASSERT_EQ(setenv("QUV_LDAP_PLUGIN_TIMEOUT", "1", 1), 0);
    const std::string hosts = world->host(0).address + " " + world->host(2).address;
    TAVDIRConnectInfo::LDAP info(TAVConstString(hosts.c_str()), 389, TAVConstString(""), TAVBuffer(0, ""), 1, 0,
                                 TAVConstString(""));
    auto start = Clock::now();
    std::unique_ptr<TAVDIRManager> manager(
        static_cast<TAVDIRManager *>(libraryFunction(static_cast<TAVDIRConnectInfo *>(&info))));
    ASSERT_NE(manager, nullptr);
    std::unique_ptr<TAVASNCRLContainer> crls(manager->getCRLs(TAVASNx500Name::fromRFC2253("cn=Sub CA,o=example")));
    long took = elapsed_ms(start);
    ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, nullptr);
    unsetenv("QUV_LDAP_PLUGIN_TIMEOUT");
    ASSERT_NE(crls, nullptr);
    ASSERT_EQ(crls->size(), 1u);
    const TAVBuffer &der = (*crls)[0]->getDEREncoding();
    EXPECT_EQ(tavtest::Bytes(der.getValue(), der.getValue() + der.getLength()), world->pki().intermediateCRL);
    EXPECT_GE(took, kTimeoutMs - 10) << "the blackholed server is tried first";
    EXPECT_LT(took, 2 * kTimeoutMs);
}

} // namespace
