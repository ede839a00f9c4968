// The time limit options against the loopback interface: a listener whose
// accept queue is full drops every further SYN (the kernel's own behaviour,
// which a blackholed server shows too), and a stopped slapd accepts
// connections but never answers.
#include "net.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <ldap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using quv::test::SlapdEnvironment;

namespace {

::testing::Environment *const slapd_environment = ::testing::AddGlobalTestEnvironment(new SlapdEnvironment());

// A listener on 127.0.0.1 with a backlog of 0 and one connection that is
// never accepted: its queue is full, so the kernel drops the SYNs of every
// other connect, which then waits until its time limit or the SYN retries end.
class FullListener {
public:
    // A constructor cannot report failure by a return value, so every failed step leaves port() at
    // 0, and a test must check that before using the port.
    FullListener()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        // The port is left at zero, so the kernel picks a free one when binding; getsockname then
        // writes the choice into the same structure.
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        // The order matters and the || keeps it: each call needs the one before it to have
        // succeeded, and the first failure ends the setup.
        if (bind(listener_, reinterpret_cast<sockaddr *>(&sin), len) != 0 || listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            return;
        port_ = ntohs(sin.sin_port);
        // The filler connects to the address just read back. The kernel completes the connection
        // without an accept, and that takes the one place in the queue.
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        // Without the filler the queue would still have room and a later connect would succeed at
        // once, so this failure counts as a failed setup.
        if (connect(filler_, reinterpret_cast<sockaddr *>(&sin), len) != 0)
            port_ = 0;
    }
    // After an early failure filler_ is still -1, and close then merely returns an error.
    ~FullListener()
    {
        close(filler_);
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens.
int closed_port()
{
    return quv::test::pick_free_port();
}

// Splits so that tv_usec stays below one million, as the options demand: 1500 becomes {1, 500000}
// and 800 becomes {0, 800000}.
struct timeval milliseconds(long ms) { return {ms / 1000, (ms % 1000) * 1000}; }

// Measured with the steady clock, so a change of the system time does not distort it. The cast
// drops fractions, one reason why the lower bounds in the tests lie 10 ms under the limits.
long elapsed_ms(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The library hands over a string that the caller must release, so it is copied before
// ldap_memfree. With no text set, the result is empty.
std::string error_string(LDAP *ld)
{
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text);
    std::string copy = text != nullptr ? text : "";
    ldap_memfree(text);
    return copy;
}

// Takes a list of hosts separated by blanks, each with its port in the text, or a socket path;
// hence the port argument of 0. The result may be null, which callers check, and they end it with
// ldap_unbind. Options can still be set before the first bind connects.
LDAP *session(const std::string &hosts)
{
    LDAP *ld = ldap_init(hosts.c_str(), 0);
    int version = LDAP_VERSION3;
    if (ld != nullptr)
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    return ld;
}

// ---- Setting and reading the options ----------------------------------------

TEST(TimeLimitOptions, SetAndGetEachForm)
{
    // null_value keeps a null pointer apart from a zero time, since the two mean different things.
    // expected is read only when expect_limit is set.
    struct Case {
        const char *name;
        int option;
        bool null_value;
        struct timeval value;
        int expected_rc;
        bool expect_limit;
        struct timeval expected;
    };
    // Zero is a limit of its own and is read back as {0, 0}, while null and -1 seconds mean no
    // limit. Microseconds outside 0 to 999999 are refused, and the {7, 0} in those rows is the
    // limit set earlier, which has to survive.
    const Case cases[] = {
        {"network 2.5 s", LDAP_OPT_NETWORK_TIMEOUT, false, {2, 500000}, LDAP_SUCCESS, true, {2, 500000}},
        {"network zero", LDAP_OPT_NETWORK_TIMEOUT, false, {0, 0}, LDAP_SUCCESS, true, {0, 0}},
        {"network null removes", LDAP_OPT_NETWORK_TIMEOUT, true, {}, LDAP_SUCCESS, false, {}},
        {"network -1 removes", LDAP_OPT_NETWORK_TIMEOUT, false, {-1, 0}, LDAP_SUCCESS, false, {}},
        {"network bad usec", LDAP_OPT_NETWORK_TIMEOUT, false, {1, 1000000}, LDAP_PARAM_ERROR, true, {7, 0}},
        {"network negative usec", LDAP_OPT_NETWORK_TIMEOUT, false, {1, -1}, LDAP_PARAM_ERROR, true, {7, 0}},
        {"operation 30 s", LDAP_OPT_TIMEOUT, false, {30, 0}, LDAP_SUCCESS, true, {30, 0}},
        {"operation null removes", LDAP_OPT_TIMEOUT, true, {}, LDAP_SUCCESS, false, {}},
        {"operation bad usec", LDAP_OPT_TIMEOUT, false, {0, 2000000}, LDAP_PARAM_ERROR, true, {7, 0}},
    };
    // Nine cases for two protocol versions make 18 runs, each with a new session, so no setting
    // passes from one case to the next.
    for (int version : {LDAP_VERSION2, LDAP_VERSION3}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
            LDAP *ld = ldap_init("127.0.0.1", 389);
            ASSERT_NE(ld, nullptr);
            ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);
            // Starts as a pointer that is not null, so finding null afterwards proves that the
            // library wrote it.
            struct timeval *out = reinterpret_cast<struct timeval *>(1);
            ASSERT_EQ(ldap_get_option(ld, c.option, &out), LDAP_SUCCESS);
            EXPECT_EQ(out, nullptr) << "no limit by default";
            // Setting a limit first gives the case something to remove or to keep; otherwise
            // "removed" would look the same as "was not set".
            struct timeval earlier = {7, 0};
            ASSERT_EQ(ldap_set_option(ld, c.option, &earlier), LDAP_SUCCESS);
            EXPECT_EQ(ldap_set_option(ld, c.option, c.null_value ? nullptr : &c.value), c.expected_rc);
            ASSERT_EQ(ldap_get_option(ld, c.option, &out), LDAP_SUCCESS);
            if (c.expect_limit) {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(out->tv_sec, c.expected.tv_sec);
                EXPECT_EQ(out->tv_usec, c.expected.tv_usec);
            } else {
                EXPECT_EQ(out, nullptr);
            }
            // The time read back is the caller's own copy and is released like other memory of the
            // library.
            ldap_memfree(out);
            ldap_unbind(ld);
        }
    }
}

// One session is made before the defaults are set and one after, to show that they are taken over
// when a session is made and do not reach back to existing ones.
TEST(TimeLimitOptions, NullSessionSetsDefaultsOfLaterSessions)
{
    LDAP *before = ldap_init("127.0.0.1", 389);
    ASSERT_NE(before, nullptr);
    // The two limits differ, so an option that stored or read the other's value would be noticed.
    struct timeval network = {3, 0}, operation = {20, 250000};
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &network), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &operation), LDAP_SUCCESS);
    LDAP *after = ldap_init("127.0.0.1", 389);
    ASSERT_NE(after, nullptr);
    struct timeval *out = nullptr;
    ASSERT_EQ(ldap_get_option(after, LDAP_OPT_NETWORK_TIMEOUT, &out), LDAP_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->tv_sec, 3);
    ldap_memfree(out);
    ASSERT_EQ(ldap_get_option(after, LDAP_OPT_TIMEOUT, &out), LDAP_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->tv_sec, 20);
    EXPECT_EQ(out->tv_usec, 250000);
    ldap_memfree(out);
    // A null session also reads the defaults, not only sets them.
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_TIMEOUT, &out), LDAP_SUCCESS);
    ASSERT_NE(out, nullptr);
    ldap_memfree(out);
    ASSERT_EQ(ldap_get_option(before, LDAP_OPT_NETWORK_TIMEOUT, &out), LDAP_SUCCESS);
    EXPECT_EQ(out, nullptr) << "a session made earlier keeps its own setting";
    ldap_unbind(before);
    ldap_unbind(after);
    // The defaults hold for the whole process. Left in place, they would give later tests limits
    // they did not ask for and break the check that a new session has none.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, nullptr), LDAP_SUCCESS);
}

// ---- The network time-out ---------------------------------------------------

// Signals that interrupt the connecting thread every 50 ms while they run;
// the handler does nothing and is installed without SA_RESTART.
class Interrupter {
public:
    // The handler is installed before the thread starts, because the default action of SIGUSR1
    // would end the process. The target thread must outlive this object, since signals are sent to
    // it until the destructor has joined the sender.
    explicit Interrupter(pthread_t target) : target_(target)
    {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
        thread_ = std::thread([this] {
            // At most 200 signals 50 ms apart, about 10 s, so the sender also ends by itself if
            // the interrupted call hangs.
            for (int i = 0; i < 200 && !stop_; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pthread_kill(target_, SIGUSR1);
                sent_++;
            }
        });
    }
    // The order is essential: the sender is stopped and joined first, and only then is the old
    // handler restored. A signal sent after that would meet the earlier action, which may end the
    // process.
    ~Interrupter()
    {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    int sent() const { return sent_; }

private:
    pthread_t target_;
    struct sigaction saved_ = {};
    // Written by the thread that destroys the object and read by the sender, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST(NetworkTimeout, BoundsConnectToUnansweringServer)
{
    FullListener blackhole;
    ASSERT_NE(blackhole.port(), 0);
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "with signals during the wait" : "without signals");
        LDAP *ld = session("127.0.0.1:" + std::to_string(blackhole.port()));
        ASSERT_NE(ld, nullptr);
        // Long enough for about 15 signals at 50 ms each, so the wait has to be taken up again
        // many times.
        struct timeval limit = milliseconds(800);
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit), LDAP_SUCCESS);
        auto start = Clock::now();
        int rc;
        {
            // The inner block ends the signals before the time and the error text are read.
            // Joining the sender can add a sleep of 50 ms, which the wide upper bound allows for.
            std::unique_ptr<Interrupter> signals;
            if (interrupted)
                signals = std::make_unique<Interrupter>(pthread_self());
            // The first call that needs the server, so the connect happens in here and the network
            // limit applies to it.
            rc = ldap_simple_bind_s(ld, nullptr, nullptr);
        }
        long took = elapsed_ms(start);
        // A connect that runs out of time is reported as an unreachable server and not as
        // LDAP_TIMEOUT, which is the result for an answer that does not come.
        EXPECT_EQ(rc, LDAP_SERVER_DOWN);
        EXPECT_GE(took, 790) << "an interrupted wait resumes with the time left";
        // Catches a wait that starts again with the full 800 ms after each signal: with one every
        // 50 ms it would last until the signals end, after about 10 s.
        EXPECT_LT(took, 5000);
        std::string why = error_string(ld);
        EXPECT_NE(why.find("127.0.0.1"), std::string::npos) << why;
        EXPECT_NE(why.find("timed out"), std::string::npos) << why;
        ldap_unbind(ld);
    }
}

// A request larger than the socket buffers meets a server that reads
// nothing for a while: the wait for room to write goes on through signals.
TEST(InterruptedWaits, WriteWaitGoesOnThroughSignals)
{
    auto &server = SlapdEnvironment::server();
    LDAP *ld = session(server.host_port());
    ASSERT_NE(ld, nullptr);
    // Bound under the root name so that the add is permitted, and before the pause, because a
    // stopped server could not answer the bind.
    ASSERT_EQ(ldap_simple_bind_s(ld, server.root_dn().c_str(), server.root_password().c_str()), LDAP_SUCCESS);
    const std::string dn = "cn=big-request," + server.suffix();
    // Three megabytes, which must stay unchanged until the add returns, because the modification
    // points straight into this string.
    std::string big(3 * 1024 * 1024, 'y');
    char *object_classes[] = {const_cast<char *>("organizationalRole"), nullptr};
    char *names[] = {const_cast<char *>("big-request"), nullptr};
    char *descriptions[] = {big.data(), nullptr};
    LDAPMod oc = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {object_classes}};
    LDAPMod cn = {LDAP_MOD_ADD, const_cast<char *>("cn"), {names}};
    LDAPMod description = {LDAP_MOD_ADD, const_cast<char *>("description"), {descriptions}};
    LDAPMod *mods[] = {&oc, &cn, &description, nullptr};

    // Stopped before the add, so nothing empties the socket and the write has to wait. The thread
    // resumes the server after 800 ms, when many signals have already arrived.
    server.pause();
    std::thread resumer([&server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        server.resume();
    });
    int rc;
    {
        Interrupter signals(pthread_self());
        rc = ldap_add_s(ld, dn.c_str(), mods);
    }
    // Joined before anything else is asked of the server, so it is certainly running when the
    // entry is deleted.
    resumer.join();
    EXPECT_EQ(rc, LDAP_SUCCESS) << error_string(ld);
    // Removes the large entry again, so the directory is left as it was for other tests.
    ldap_delete_s(ld, dn.c_str());
    ldap_unbind(ld);
}

// The wait for an answer goes on through signals with the time left, and
// a signal is not taken for a lost server.
TEST(InterruptedWaits, ResultWaitKeepsItsTimeLimitThroughSignals)
{
    auto &server = SlapdEnvironment::server();
    LDAP *ld = session(server.host_port());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    struct timeval limit = milliseconds(700);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    // Both passes use one session, so the second also shows that a search that timed out leaves
    // the session usable.
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "server silent" : "server answering after 300 ms");
        server.pause();
        // In the silent pass the thread does nothing and the server stays stopped until the search
        // has returned. In the other it resumes after 300 ms, well inside the limit of 700.
        std::thread resumer([&server, paused] {
            if (!paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                server.resume();
            }
        });
        auto start = Clock::now();
        int rc;
        {
            Interrupter signals(pthread_self());
            rc = ldap_search_s(ld, server.suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
        }
        long took = elapsed_ms(start);
        resumer.join();
        // Ends the pause of the silent pass. It comes after the time is taken, so it has no part
        // in the measured wait.
        server.resume();
        // Starts at a value that is not expected as a result, so the comparison with rc fails if
        // the option is not written.
        int errno_after = -1;
        ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &errno_after);
        if (paused) {
            EXPECT_EQ(rc, LDAP_TIMEOUT);
            // A signal taken for the end of the wait would return after about 50 ms, and a limit
            // begun anew at each signal would pass the upper bound.
            EXPECT_GE(took, 690);
            EXPECT_LT(took, 3000);
        } else {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_EQ(ldap_count_entries(ld, res), 1);
        }
        EXPECT_EQ(errno_after, rc);
        ldap_msgfree(res);
        // Cleared after the release, so the next pass does not start with a pointer to freed
        // memory.
        res = nullptr;
    }
    ldap_unbind(ld);
}

// The error text after a failed connect names what was tried last and why.
TEST(ConnectFailures, ErrorTextNamesTheLastServerAndTheReason)
{
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
    struct Case {
        std::string hosts;
        int rc;
        std::vector<std::string> expected;
    };
    // In the third case both servers fail in different ways, and the code and the text must be
    // those of the second one. The socket path alone gives LDAP_CONNECT_ERROR, so the result shows
    // which failure was kept.
    const Case cases[] = {
        {closed, LDAP_SERVER_DOWN, {"connect to 127.0.0.1 port", "Connection refused"}},
        {"/nonexistent/quv-test/socket", LDAP_CONNECT_ERROR,
         {"connect to /nonexistent/quv-test/socket failed: No such file"}},
        {"/nonexistent/quv-test/socket " + closed, LDAP_SERVER_DOWN,
         {"connect to 127.0.0.1", "refused", "last of 2 servers tried"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hosts);
        LDAP *ld = session(c.hosts);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), c.rc);
        std::string why = error_string(ld);
        // The parts are searched one by one because the port between them changes from run to run.
        for (const std::string &part : c.expected)
            EXPECT_NE(why.find(part), std::string::npos) << why;
        ldap_unbind(ld);
    }
}

// The counterpart to the full listener: with a limit set, a connect that succeeds and the search
// after it must work as usual.
TEST(NetworkTimeout, LeavesReachableServerAlone)
{
    const auto &server = SlapdEnvironment::server();
    LDAP *ld = session(server.host_port());
    ASSERT_NE(ld, nullptr);
    struct timeval limit = milliseconds(500);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_s(ld, server.suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

// ---- The operation time-out -------------------------------------------------

TEST(OperationTimeout, EndsSynchronousCallsThatPassNone)
{
    auto &server = SlapdEnvironment::server();
    LDAP *ld = session(server.host_port());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    struct timeval limit = milliseconds(600);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);

    const std::string base = server.suffix();
    // A delete that timed out may still be carried out once the server resumes, so it is aimed at
    // this name and not at the suffix, which the last search reads.
    const std::string nobody = "cn=nobody," + base;
    struct Call {
        const char *name;
        std::function<int()> run;
    };
    // Shared by the searches below and expected to stay null through all calls that time out.
    LDAPMessage *res = nullptr;
    // The functions capture by reference, so the session, the names and res must live as long as
    // this table. None of the calls brings a limit of its own.
    const Call calls[] = {
        {"search_s", [&] { return ldap_search_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res); }},
        {"search_ext_s", [&] {
             // The null just before the size limit is the time limit of this call, so the
             // session's limit has to step in.
             return ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                      nullptr, 0, &res);
         }},
        {"simple_bind_s", [&] { return ldap_simple_bind_s(ld, nullptr, nullptr); }},
        {"delete_s", [&] { return ldap_delete_s(ld, nobody.c_str()); }},
        {"compare_s", [&] { return ldap_compare_s(ld, base.c_str(), "o", "example"); }},
        {"extended_operation_s", [&] {
             // Both start as null, so the releases below do not work on stray values when the call
             // fails and sets nothing.
             char *oid = nullptr;
             struct berval *data = nullptr;
             int rc = ldap_extended_operation_s(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &oid, &data);
             ldap_memfree(oid);
             ber_bvfree(data);
             return rc;
         }},
    };
    // One pause covers all calls, so the server answers none of them. Six calls at 600 ms make
    // this part last at least 3.6 s.
    server.pause();
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        auto start = Clock::now();
        EXPECT_EQ(call.run(), LDAP_TIMEOUT);
        long took = elapsed_ms(start);
        EXPECT_EQ(res, nullptr);
        EXPECT_TRUE(took >= 590 && took < 4000) << took;
    }
    // A limit given to the call itself wins over the session's.
    struct timeval longer = milliseconds(1500);
    auto start = Clock::now();
    LDAPMessage *res2 = nullptr;
    int st_rc = ldap_search_st(ld, server.suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &longer,
                               &res2);
    long st_ms = elapsed_ms(start);
    // Resumed before the checks, so the server is running again whatever they find.
    server.resume();
    EXPECT_EQ(st_rc, LDAP_TIMEOUT);
    EXPECT_TRUE(st_ms >= 1490 && st_ms < 5000) << st_ms;
    ldap_msgfree(res2);

    // The server answers again: so does the session.
    limit = milliseconds(10000);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit), LDAP_SUCCESS);
    EXPECT_EQ(ldap_search_s(ld, server.suffix().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
              LDAP_SUCCESS);
    // One entry for a search of the base alone. A late answer to one of the earlier searches must
    // not be taken for this one.
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

} // namespace
