// The server list: the suffix test, the order by priority and weighted
// random choice (checked statistically with a fixed seed), printing and
// freeing lists.
#include "discovery_test_util.h"

#include <libldap/userinfo.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

using namespace discovery_test;
using quv::discovery::ServerVector;

namespace {

// Every search of this program reads the stored default enetwork domain of
// the calling user; it must come from an empty directory, not from the home
// directory of whoever runs the tests.
class EmptyHomeEnvironment : public ::testing::Environment {
public:
    // The path comes from a member, so the directory lasts as long as the environment object and
    // outlives every test.
    void SetUp() override { quv::userinfo::set_home_directory_for_testing(home_.path().c_str()); }
    // Runs after the last test, while home_ still exists, so the override is replaced before its
    // directory object is destroyed.
    void TearDown() override { quv::userinfo::set_home_directory_for_testing(nullptr); }

private:
    TempDir home_;
};

// The initializer registers the environment before main starts the tests. Googletest takes
// ownership of the object, so nothing here may delete it.
[[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new EmptyHomeEnvironment);

TEST(SuffixTest, FitsDnsAtOrAboveTheSuffix)
{
    // A DN fits when its RDNs are the last ones of the suffix or all of them, ignoring case and
    // blanks: "o=Example, c=US" fits "ou=Sales,o=example,c=us". A longer DN does not fit. A null,
    // empty or blank DN fits a suffix that is present, but with a null suffix only the null DN
    // fits. Text that is no well-formed DN, such as "a" or "o=a,,c=us", does not even fit itself.
    struct Case {
        const char *dn;
        const char *suffix;
        bool fits;
    } cases[] = {
        {nullptr, nullptr, true},
        {nullptr, "o=x", true},
        {"o=x", nullptr, false},
        {"", "o=x", true},
        {"  \t", "o=x", true},
        {"", nullptr, false},
        {"o=Example, c=US", "ou=Sales,o=example,c=us", true},
        {"o=Example, c=US", "c=us", false},
        {"o=example", "o=example", true},
        {"O=EXAMPLE", " o=example ", true},
        {"ou=people,o=example", "o=example", false},
        {"c=us", "o=example,c=de", false},
        {"o=ex", "o=example", false},
        {"a", "a", false},
        {"x,c=us", "x,c=us", false},
        {"o=a,,c=us", "o=a,,c=us", false},
        {"dc=example,dc=com", "ou=a,dc=example,dc=com", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quv::discovery::suffix_fits(c.dn, c.suffix), c.fits)
            << text_or_null(c.dn) << " / " << text_or_null(c.suffix);
}

quv::discovery::ServerPtr server(const char *host, unsigned short priority, unsigned short weight)
{
    quv::discovery::ServerPtr s = quv::discovery::new_server();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(quv::discovery::set_text(&s->host, host));
    s->priority = priority;
    s->weight = weight;
    return s;
}

// Reduces a list to its host names so that one comparison checks both order and length. Each host
// must be set, since a std::string cannot be built from a null pointer.
std::vector<std::string> hosts(const ServerVector &servers)
{
    std::vector<std::string> out;
    for (const auto &s : servers)
        out.emplace_back(s->host);
    return out;
}

TEST(ServerOrder, SortsByPriorityKeepingArrivalOrder)
{
    ServerVector servers;
    servers.push_back(server("c20", 20, 0));
    servers.push_back(server("a10", 10, 0));
    servers.push_back(server("d20", 20, 0));
    servers.push_back(server("b10", 10, 0));
    servers.push_back(server("e5", 5, 0));
    // Equal priorities must keep their order of insertion: c20 went in before d20 and a10 before
    // b10, so a sort that is not stable would fail here.
    quv::discovery::sort_by_priority(servers);
    EXPECT_EQ(hosts(servers), (std::vector<std::string>{"e5", "a10", "b10", "c20", "d20"}));
    quv::discovery::order_by_weight(servers);
    EXPECT_EQ(hosts(servers), (std::vector<std::string>{"e5", "a10", "b10", "c20", "d20"}))
        << "runs without weight keep their order";
}

TEST(ServerOrder, WeightedRecordsComeBeforeUnweightedOnes)
{
    // One seed could give the right order by luck. Over 200 seeds, a draw that ever let weight 0
    // win against weight 10 would very likely show up.
    for (unsigned int seed = 1; seed <= 200; seed++) {
        quv::discovery::seed_load_balancing(seed);
        ServerVector servers;
        servers.push_back(server("zero", 10, 0));
        servers.push_back(server("ten", 10, 10));
        servers.push_back(server("other-priority", 20, 0));
        // The list is built in priority order already. The server with priority 20 must stay last,
        // as weights are compared only among servers of equal priority.
        quv::discovery::order_by_weight(servers);
        ASSERT_EQ(hosts(servers), (std::vector<std::string>{"ten", "zero", "other-priority"})) << seed;
    }
}

// How often each host comes first over many orderings, with a fixed seed.
std::map<std::string, int> first_places(const std::vector<std::pair<const char *, unsigned short>> &weights,
                                        int draws)
{
    // Seeding on each call makes the counts of a case independent of the cases and tests that ran
    // before it.
    quv::discovery::seed_load_balancing(12345);
    std::map<std::string, int> counts;
    for (int i = 0; i < draws; i++) {
        ServerVector servers;
        for (const auto &[host, weight] : weights)
            servers.push_back(server(host, 1, weight));
        quv::discovery::order_by_weight(servers);
        counts[servers.front()->host]++;
        EXPECT_EQ(servers.size(), weights.size());
    }
    return counts;
}

TEST(ServerOrder, FirstPlacesFollowTheWeights)
{
    const int draws = 20000;
    // In the 16-bit case the weights add up to 100000, which would wrap to 34464 in an unsigned
    // short. The expected shares are 0.4, 0.4 and 0.2.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, unsigned short>> weights;
    } cases[] = {
        {"1:3", {{"light", 1}, {"heavy", 3}}},
        {"1:2:7", {{"one", 1}, {"two", 2}, {"seven", 7}}},
        {"weights whose 16-bit sum would wrap", {{"big1", 40000}, {"big2", 40000}, {"small", 20000}}},
        {"with a weight of 0", {{"none", 0}, {"half", 5}, {"other-half", 5}}},
    };
    for (const Case &c : cases) {
        std::map<std::string, int> counts = first_places(c.weights, draws);
        // A double, so that the division below gives a fraction. For 1:2:7 the total is 10 and the
        // expected shares are 0.1, 0.2 and 0.7.
        double total = 0;
        for (const auto &[host, weight] : c.weights)
            total += weight;
        for (const auto &[host, weight] : c.weights) {
            double expected = weight / total;
            // Indexing the map inserts a count of 0 for a host that never came first, which is
            // what the server of weight 0 needs.
            double seen = static_cast<double>(counts[host]) / draws;
            // The standard deviation is at most 0.0036 at 20000 draws; 0.02
            // is more than five of them.
            EXPECT_NEAR(seen, expected, 0.02) << c.what << ": " << host;
        }
    }
}

TEST(ServerOrder, SecondPlacesFollowTheRemainingWeights)
{
    // Given that "seven" came first, "two" should come second twice as often
    // as "one".
    quv::discovery::seed_load_balancing(777);
    int seven_first = 0;
    int two_second = 0;
    for (int i = 0; i < 20000; i++) {
        ServerVector servers;
        servers.push_back(server("one", 1, 1));
        servers.push_back(server("two", 1, 2));
        servers.push_back(server("seven", 1, 7));
        quv::discovery::order_by_weight(servers);
        if (std::string(servers[0]->host) == "seven") {
            seven_first++;
            if (std::string(servers[1]->host) == "two")
                two_second++;
        }
    }
    // About 14000 of the 20000 draws should start with "seven". The bound ensures a large enough
    // sample for the ratio below and rules out a division by zero.
    ASSERT_GT(seven_first, 10000);
    EXPECT_NEAR(static_cast<double>(two_second) / seven_first, 2.0 / 3.0, 0.03);
}

TEST(ServerOrder, TracesEachChoice)
{
    TraceCapture trace;
    quv::discovery::seed_load_balancing(1);
    ServerVector servers;
    servers.push_back(server("only-weighted", 4, 9));
    servers.push_back(server("unweighted", 4, 0));
    quv::discovery::order_by_weight(servers);
    std::string text = trace.text();
    // Only the fixed parts of the trace line are matched: the priority 4 and, further on, the
    // weight. The digits after "0." are left open. Both numbers of "9/9" are 9 because the other
    // server adds no weight.
    EXPECT_NE(text.find("ldapdns: loadBalance select: 4 0."), std::string::npos) << text;
    EXPECT_NE(text.find(" 9/9 only-weighted\n"), std::string::npos) << text;
}

TEST(ServerOrder, OrdersLongRunsQuickly)
{
    ServerVector servers;
    std::vector<std::string> names(50000);
    for (size_t i = 0; i < names.size(); i++) {
        names[i] = "h" + std::to_string(i);
        // All servers share one priority and have weights from 1 to 100, so the whole list is a
        // single run in which each record takes part in the weighted choice.
        servers.push_back(server(names[i].c_str(), 1, static_cast<unsigned short>(1 + i % 100)));
    }
    quv::discovery::order_by_weight(servers);
    EXPECT_EQ(servers.size(), names.size());
}

// Runs body with the standard output going to a file, and returns what it
// wrote there.
template <typename Body>
std::string capture_stdout(Body body)
{
    TempDir dir;
    std::string path = dir.file("stdout");
    // Text that is already buffered must reach the real output now, or it would end up in the
    // file.
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    body();
    // Flushes while descriptor 1 still refers to the file. After the restore, the buffered text
    // would go to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The file is read before dir goes out of scope at the end of the function.
    return read_file(path);
}

TEST(ServerListFunctions, PrintsTheList)
{
    // Zeroed memory gives null strings and zero numbers. The second record keeps nearly all of
    // them, to show how missing fields are printed.
    auto *a = static_cast<LDAPServerInfo *>(std::calloc(1, sizeof(LDAPServerInfo)));
    auto *b = static_cast<LDAPServerInfo *>(std::calloc(1, sizeof(LDAPServerInfo)));
    a->host = strdup("h1");
    a->port = 389;
    a->priority = 1;
    a->weight = 2;
    a->sec_flag = 2;
    a->replica = 1;
    a->suffix = strdup("o=x");
    a->vendor = strdup("V");
    a->info = strdup("some info");
    a->next = b;
    b->prev = a;
    b->port = 636;
    ServerList list{a};
    std::string printed = capture_stdout([&] { ldap_server_print_list(list.head); });
    // The columns are priority, weight, port, host, sec_flag, replica, suffix, vendor and info.
    // The host stands without quotes, and a null string prints as NULL.
    EXPECT_EQ(printed, "\t1 2 389 h1 2 1 \"o=x\" \"V\" \"some info\"\n"
                       "\t0 0 636 NULL 0 0 \"NULL\" \"NULL\" \"NULL\"\n");
    EXPECT_EQ(capture_stdout([] { ldap_server_print_list(nullptr); }), "");
}

TEST(ServerListFunctions, FreesAndTraces)
{
    TraceCapture trace;
    auto *a = static_cast<LDAPServerInfo *>(std::calloc(1, sizeof(LDAPServerInfo)));
    a->host = strdup("h1");
    char expected[64];
    // Formatted before the list is freed, because the value of a pointer may not be used after its
    // memory is released.
    std::snprintf(expected, sizeof(expected), "ldap_server_free_list(%p)\n", static_cast<void *>(a));
    EXPECT_EQ(ldap_server_free_list(a), 0);
    EXPECT_EQ(ldap_server_free_list(nullptr), 0);
    EXPECT_TRUE(trace.contains(expected)) << trace.text();
}

TEST(ServerListFunctions, LocateNeedsAResultPointer)
{
    EXPECT_EQ(ldap_server_locate(nullptr, nullptr), LDAP_PARAM_ERROR);
}

} // namespace
