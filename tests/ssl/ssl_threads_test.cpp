// Eight threads, each with an SSL session of its own, binding and searching
// at the same time through the one process-wide environment.
#include "ssl_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs eight threads that each bind as root and search the main server twenty times, and reports
// what went wrong in them after all are joined. A thread writes its own slot of failures and stops
// at its first error, so the slots need no lock and the main thread reads them after the joins.
TEST(SslThreads, EightSessionsSearchAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(ssl_test::ensure_ssl());
    // The server starts on first use, so it is fetched here, before any thread exists.
    quv::test::SlapdServer &server = ssl_test::main_server();
    constexpr int kThreads = 8;
    constexpr int kSearches = 20;
    std::atomic<int> ready{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            ssl_test::Session ld(ldap_ssl_session_init("127.0.0.1", server.ldaps_port(), nullptr));
            if (!ld) {
                failures[t] = "no session";
                return;
            }
            // All threads start their handshakes together.
            ready.fetch_add(1);
            // The wait is bounded because a thread that got no session never raises ready, and the
            // others would otherwise spin forever.
            for (int spins = 0; ready.load() < kThreads && spins < 100000; spins++)
                std::this_thread::yield();
            int rc = ldap_simple_bind_s(ld.get(), server.root_dn().c_str(), server.root_password().c_str());
            if (rc != LDAP_SUCCESS) {
                failures[t] = "bind " + std::to_string(rc);
                return;
            }
            const char *filters[] = {"(objectClass=*)", "(uid=alice)", "(objectClass=groupOfNames)"};
            // Matches filters by index: i = 4 gives 4 % 3 = 1, the search for alice, which must
            // find one entry.
            const int expected[] = {11, 1, 2};
            for (int i = 0; i < kSearches; i++) {
                int code = 0;
                int n = ssl_test::count_entries(ld.get(), "o=example", filters[i % 3], &code);
                if (n != expected[i % 3]) {
                    failures[t] = "search " + std::to_string(i) + ": " + std::to_string(n) + " entries, rc " +
                                  std::to_string(code);
                    return;
                }
            }
            std::string cipher = ssl_test::text_option(ld.get(), LDAP_OPT_SSL_CIPHER_USED);
            if (cipher.size() < 3)
                failures[t] = "cipher " + cipher;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ("", failures[t]) << "thread " << t;
}

} // namespace
