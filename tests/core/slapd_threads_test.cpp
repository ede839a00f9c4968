// One session shared by many threads: synchronous and asynchronous searches
// mixed, every result delivered to the thread that asked for it.
#include "core_test_util.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv::test::SlapdEnvironment;

// The product, 16 * 500 = 8000, is the number of finished searches the last check demands.
constexpr int kThreads = 16;
constexpr int kSearchesPerThread = 500;

const char *const kUsers[] = {"alice", "bob", "carol", "dave", "jose", "special"};

// Each search asks for one uid and compares the DN it gets back with the one built for that uid,
// so a result handed to the wrong thread can show as a wrong DN, a wrong entry count or a wrong
// message id.
TEST(SlapdThreads, SixteenThreadsShareOneSession)
{
    auto &server = SlapdEnvironment::server();
    core_test::Session ld = core_test::init_v3(server.host_port());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
    std::string people = "ou=people," + server.suffix();

    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto worker = [&](int t) {
        // The deadline is looked at between searches: it ends a slow run early, but does not break
        // off a call that is already waiting.
        for (int i = 0; i < kSearchesPerThread && std::chrono::steady_clock::now() < deadline; i++) {
            const char *user = kUsers[(t + i) % 6];
            std::string filter = std::string("(uid=") + user + ")";
            std::string expected = std::string("uid=") + user + "," + people;
            LDAPMessage *res = nullptr;
            int rc;
            // User and mode both come from t + i, and 3 divides 6, so a given user keeps the same
            // mode: t = 2 with i = 3 gives index 5 (special) and mode 2.
            int mode = (t + i) % 3;
            if (mode == 0) {
                rc = ldap_search_s(ld.get(), people.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(), nullptr, 0, &res);
            } else {
                int msgid = ldap_search(ld.get(), people.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(), nullptr, 0);
                // A request that was not sent has no positive id. Skipping done as well as
                // counting the failure makes both final checks fail.
                if (msgid <= 0) {
                    failures++;
                    continue;
                }
                if (mode == 1) {
                    rc = ldap_result(ld.get(), msgid, 1, nullptr, &res) == LDAP_RES_SEARCH_RESULT ? 0 : -1;
                    if (ldap_msgid(res) != msgid)
                        rc = -2;
                } else {
                    // One message at a time, as they come.
                    rc = 0;
                    LDAPMessage *last = nullptr;
                    for (;;) {
                        LDAPMessage *one = nullptr;
                        struct timeval wait = {30, 0};
                        int type = ldap_result(ld.get(), msgid, 0, &wait, &one);
                        // A type of 0 means the 30 seconds ran out and -1 an error. A message with
                        // a foreign id counts as a failure too, and is freed here because neither
                        // res nor last takes it over.
                        if (type <= 0 || ldap_msgid(one) != msgid) {
                            rc = -3;
                            ldap_msgfree(one);
                            break;
                        }
                        // res takes ownership of the first entry, so the check and the free below
                        // serve all three modes.
                        if (type == LDAP_RES_SEARCH_ENTRY) {
                            if (res == nullptr)
                                res = one;
                            else
                                ldap_msgfree(one);
                            continue;
                        }
                        last = one;
                        break;
                    }
                    ldap_msgfree(last);
                }
            }
            int count = 0;
            bool right = false;
            for (LDAPMessage *e = ldap_first_entry(ld.get(), res); e != nullptr; e = ldap_next_entry(ld.get(), e)) {
                count++;
                right = core_test::entry_dn(e) == expected;
            }
            if (rc != 0 || count != 1 || !right)
                failures++;
            ldap_msgfree(res);
            done++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(done.load(), kThreads * kSearchesPerThread);
}

} // namespace
