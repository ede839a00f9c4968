// The directory manager as a long-running host uses it: servers that go
// silent, restart, drop idle connections or stop, retries by the thousand,
// many managers at once, URL fetches beside DN getters, referrals, signals,
// and a host whose standard error must stay untouched.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory.h"
#include "drivers.h"
#include "fake_server.h"
#include "ldapglobal.h"
#include "net.h"
#include "tavdir.h"
#include "trace_capture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVTEST_SANITIZED 1
#endif
#endif

namespace {

namespace pdu = quv::test::pdu;
using Clock = std::chrono::steady_clock;
using Step = quv::test::FakeLdapServer::Step;
using tavtest::DirectoryEnvironment;
using tavtest::Driver;

constexpr char kTimeLimitVariable[] = "QUV_LDAP_PLUGIN_TIMEOUT";

// Sets the plug-in's time limit for the managers made while it lives.
class ScopedTimeLimit {
public:
    explicit ScopedTimeLimit(const char* seconds) { setenv(kTimeLimitVariable, seconds, 1); }
    ~ScopedTimeLimit() { unsetenv(kTimeLimitVariable); }
    ScopedTimeLimit(const ScopedTimeLimit&) = delete;
    ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;
};

std::unique_ptr<TAVDIRManager> manager(const std::string& host, int port, const char* driver,
                                       const std::string& bindDN = "", const std::string& password = "",
                                       int errorMode = 0) {
    TAVDIRConnectInfo::LDAP info(TAVConstString(host.c_str()), port, TAVConstString(bindDN.c_str()),
                                 TAVBuffer(password.size(), password.data()), 1, errorMode,
                                 TAVConstString(driver));
    return std::unique_ptr<TAVDIRManager>(
        static_cast<TAVDIRManager*>(libraryFunction(static_cast<TAVDIRConnectInfo*>(&info))));
}

TAVASNx500Name name(const char* dn) {
    return TAVASNx500Name::fromRFC2253(dn);
}

template <typename Call>
TAVException expectFailure(Call call) {
    try {
        call();
    } catch (const TAVException& e) {
        return e;
    }
    ADD_FAILURE() << "no TAVException";
    return TAVException("", 0, -1, "");
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a process holds: open descriptors, the next thread-specific key
// index and resident memory.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

unsigned long nextKeyIndex() {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        return ~0ul;
    }
    pthread_key_delete(key);
    return static_cast<unsigned long>(key);
}

long residentKilobytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A server that answers one bind and one search on each connection and
// then closes it, so that the next request on the same session finds its
// connection gone. One thread serves the connections one after the other;
// every wait is bounded.
class OneAnswerServer {
public:
    OneAnswerServer() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 512) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no listener");
        }
        port = ntohs(address.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~OneAnswerServer() {
        stopping = true;
        worker.join();
        close(listener);
    }
    OneAnswerServer(const OneAnswerServer&) = delete;
    OneAnswerServer& operator=(const OneAnswerServer&) = delete;

    int port = 0;
    std::atomic<std::size_t> connections{0};

private:
    void serve() {
        while (!stopping) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1) {
                continue;
            }
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++connections;
            answer(fd);
            close(fd);
        }
    }

    void answer(int fd) {
        pdu::Bytes pending;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            for (const pdu::Bytes& message : pdu::split(pending)) {
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(message.size()));
                const int id = pdu::message_id(message).value_or(0);
                const std::uint8_t tag = pdu::operation_tag(message).value_or(0);
                if (tag == pdu::kBindRequest) {
                    const pdu::Bytes response = pdu::bind_response(id);
                    if (write(fd, response.data(), response.size()) < 0) return;
                } else if (tag == pdu::kSearchRequest) {
                    const pdu::Bytes response = pdu::search_done(id);
                    (void)!write(fd, response.data(), response.size());
                    return;
                } else {
                    return;
                }
            }
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1) {
                continue;
            }
            std::uint8_t buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            pending.insert(pending.end(), buffer, buffer + n);
        }
    }

    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// A listener whose backlog is full: the kernel drops further connection
// attempts, as a firewall that drops SYNs would.
class FullBacklog {
public:
    FullBacklog() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no listener");
        }
        port = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FullBacklog() {
        for (int fd : fillers) close(fd);
        close(listener);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    int port = 0;

private:
    int listener = -1;
    std::vector<int> fillers;
};

// Every call returns within the time limit (1 s here) plus a second when
// the server does not answer: not the connection, not the bind, not the
// search. The failure is the one of an unreachable server and says that
// the limit expired.
class Silent : public ::testing::TestWithParam<Driver> {};

TEST_P(Silent, EveryCallEndsWithinTheTimeLimit) {
    const ScopedTimeLimit limit("1");
    FullBacklog backlog;
    quv::test::FakeLdapServer mute({Step::silence(std::chrono::seconds(4))});
    quv::test::FakeLdapServer searchless(
        {Step::answer({{pdu::kBindRequest, {pdu::bind_response(0)}}}, 1), Step::silence(std::chrono::seconds(4))});
    struct Case {
        const char* what;
        int port;
    } cases[] = {{"connect", backlog.port}, {"bind", mute.port()}, {"search", searchless.port()}};
    for (const Case& c : cases) {
        auto m = manager("127.0.0.1", c.port, GetParam().path);
        const auto start = Clock::now();
        const TAVException e = expectFailure([&] { delete m->getCACertificates(name("cn=Root CA,o=example")); });
        EXPECT_LT(secondsSince(start), 2.0) << c.what;
        EXPECT_EQ(e.getError(), 576002) << c.what << ": " << e.getMessage().c_str();
        EXPECT_NE(std::string(e.getMessage().c_str()).find("timed out"), std::string::npos)
            << c.what << ": " << e.getMessage().c_str();
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Silent, ::testing::ValuesIn(tavtest::serverDrivers(false)), tavtest::driverName);

// A host list in the connect info: an unreachable server (refusing, or
// dropping connection attempts) is passed over for the next one.
class HostList : public ::testing::TestWithParam<Driver> {};

TEST_P(HostList, NextServerWhenOneIsUnreachable) {
    const ScopedTimeLimit limit("1");
    auto& server = DirectoryEnvironment::server();
    FullBacklog backlog;
    const std::string refusing = "127.0.0.1:" + std::to_string(quv::test::pick_free_port());
    const std::string dropping = "127.0.0.1:" + std::to_string(backlog.port);
    for (const std::string& first : {refusing, dropping}) {
        auto m = manager(first + " " + server.host_port(), server.port(), GetParam().path);
        const auto start = Clock::now();
        std::unique_ptr<TAVASNCertificateContainer> found(m->getCACertificates(name("cn=Root CA,o=example")));
        EXPECT_EQ(found->size(), 1u) << first;
        EXPECT_LT(secondsSince(start), 2.0) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostList, ::testing::ValuesIn(tavtest::serverDrivers(false)),
                         tavtest::driverName);

// Thousands of requests that each need the retry hold no more descriptors,
// thread-specific keys or memory at the end than after the first few
// hundred.
class ManyRetries : public ::testing::TestWithParam<Driver> {};

TEST_P(ManyRetries, HoldNothingBack) {
    OneAnswerServer server;
    auto m = manager("127.0.0.1", server.port, GetParam().path);
    auto request = [&](int i) {
        std::unique_ptr<TAVASNCertificateContainer> none(m->getCACertificates(name("cn=Root CA,o=example")));
        ASSERT_EQ(none->size(), 0u) << i;
    };
    for (int i = 0; i < 500; ++i) {
        request(i);
    }
    const std::size_t descriptors = openDescriptors();
    const unsigned long key = nextKeyIndex();
    const long resident = residentKilobytes();
    for (int i = 500; i < 5000; ++i) {
        request(i);
    }
    RecordProperty("descriptors", std::to_string(descriptors) + " -> " + std::to_string(openDescriptors()));
    RecordProperty("key_index", std::to_string(key) + " -> " + std::to_string(nextKeyIndex()));
    RecordProperty("resident_kB", std::to_string(resident) + " -> " + std::to_string(residentKilobytes()));
    EXPECT_GE(server.connections.load(), 5000u) << "each request needed a new connection";
    EXPECT_LE(openDescriptors(), descriptors + 1);
    EXPECT_LE(nextKeyIndex(), key + 1);
#ifndef TAVTEST_SANITIZED
    EXPECT_LT(residentKilobytes() - resident, 4096) << "kB more after 4,500 retries";
#else
    (void)resident;  // the sanitizers keep freed memory; the leak checker speaks for it
#endif
}

INSTANTIATE_TEST_SUITE_P(Drivers, ManyRetries, ::testing::ValuesIn(tavtest::serverDrivers(false)),
                         tavtest::driverName);

// Ten thousand managers, each with an open session, alive at once.
TEST(Managers, TenThousandAliveAtOnce) {
    constexpr std::size_t kManagers = 10000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kManagers + 200) {
        files.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(files.rlim_max, kManagers + 200), 16384);
        files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            GTEST_SKIP() << "cannot raise the limit of open files to " << kManagers + 200;
        }
    }
    OneAnswerServer server;
    std::vector<std::unique_ptr<TAVDIRManager>> managers;
    managers.reserve(kManagers);
    for (std::size_t i = 0; i < kManagers; ++i) {
        managers.push_back(manager("127.0.0.1", server.port, ""));
        std::unique_ptr<TAVASNCertificateContainer> none;
        ASSERT_NO_THROW(none.reset(managers.back()->getCACertificates(name("cn=Root CA,o=example")))) << i;
    }
}

// A second server whose entries only a bound client may read, and which
// drops connections idle for a second.
class Guarded : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
        quv::test::SlapdOptions options;
        options.suffix = tavtest::kSuffix;
        options.global_config = {"idletimeout 1"};
        options.access_rules = {"access to * by users read by anonymous auth by * none"};
        options.seed_ldif.push_back("dn: cn=Guarded CA,o=example\n"
                                    "objectClass: organizationalRole\n"
                                    "objectClass: pkiCA\n"
                                    "cn: Guarded CA\n"
                                    "cACertificate;binary:: " + tavtest::base64(pki.root.der) + "\n"
                                    "certificateRevocationList;binary:: " + tavtest::base64(pki.rootCRL) + "\n");
        server = new quv::test::SlapdServer(options);
        server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static std::unique_ptr<TAVDIRManager> bound(const char* driver) {
        return manager("127.0.0.1", server->port(), driver, server->root_dn(), server->root_password());
    }
    static quv::test::SlapdServer* server;
};

quv::test::SlapdServer* Guarded::server = nullptr;

TEST_F(Guarded, URLFetchesLeaveTheGettersOnTheConfiguredServer) {
    const TAVASNx500Name guarded = name("cn=Guarded CA,o=example");
    for (const Driver& d : tavtest::serverDrivers(false)) {
        // A host-less URL is fetched from the configured server, bound.
        auto m = bound(d.path);
        std::unique_ptr<TAVASNCRLContainer> crls(
            m->getViaURI("ldap:///cn=Guarded%20CA,o=example?certificateRevocationList;binary"));
        EXPECT_EQ(crls->size(), 1u) << d.name;
        std::unique_ptr<TAVASNCertificateContainer> cas(m->getCACertificates(guarded));
        EXPECT_EQ(cas->size(), 1u) << d.name << ": the getter after the URL fetch";

        // A URL naming another server is fetched anonymously: that server
        // never sees the configured password, and the getters stay here.
        quv::test::FakeLdapServer other({Step::answer(
            {{pdu::kBindRequest, {pdu::bind_response(0)}}, {pdu::kSearchRequest, {pdu::search_done(0)}}})});
        auto fresh = bound(d.path);
        std::unique_ptr<TAVASNCRLContainer> none(fresh->getViaURI(other.url() + "/cn=x?certificateRevocationList"));
        EXPECT_EQ(none->size(), 0u) << d.name;
        std::unique_ptr<TAVASNCertificateContainer> after(fresh->getCACertificates(guarded));
        EXPECT_EQ(after->size(), 1u) << d.name;
        other.stop();
        const pdu::Bytes received = other.received(0);
        const std::string bytes(received.begin(), received.end());
        EXPECT_EQ(bytes.find(server->root_password()), std::string::npos) << d.name;
        EXPECT_EQ(bytes.find(server->root_dn()), std::string::npos) << d.name;
    }
}

// A connection the server closed for idleness, or a server restarted
// between requests, costs one retry; URL fetches get it as well.
TEST_F(Guarded, IdleConnectionsAndRestartsAreRetried) {
    tavtest::TraceCapture trace;
    const char* const url = "ldap:///cn=Guarded%20CA,o=example?certificateRevocationList;binary";
    for (const Driver& d : tavtest::serverDrivers(false)) {
        auto m = bound(d.path);
        std::unique_ptr<TAVASNCertificateContainer> first(m->getCACertificates(name("cn=Guarded CA,o=example")));
        for (int round = 0; round < 4; ++round) {
            trace.clear();
            if (round < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2200));
            } else {
                server->restart();
            }
            if (round % 2 == 0) {
                std::unique_ptr<TAVASNCertificateContainer> cas;
                ASSERT_NO_THROW(cas.reset(m->getCACertificates(name("cn=Guarded CA,o=example"))))
                    << d.name << " round " << round;
                EXPECT_EQ(cas->size(), 1u) << d.name << " round " << round;
            } else {
                std::unique_ptr<TAVASNCRLContainer> crls;
                ASSERT_NO_THROW(crls.reset(m->getViaURI(url))) << d.name << " round " << round;
                EXPECT_EQ(crls->size(), 1u) << d.name << " round " << round;
            }
            const auto errors = trace.texts(1);
            ASSERT_EQ(errors.size(), 1u) << d.name << " round " << round;
            EXPECT_EQ(errors[0].substr(errors[0].size() - 11), "  Retrying.") << errors[0];
        }
    }
}

// validateConnection proves that the server answers, also when the manager
// holds a session already.
TEST_F(Guarded, ValidateConnectionFailsWhenTheServerStopped) {
    for (const Driver& d : tavtest::serverDrivers(false)) {
        auto m = bound(d.path);
        EXPECT_EQ(m->validateConnection(), 1);
        std::unique_ptr<TAVASNCertificateContainer> cas(m->getCACertificates(name("cn=Guarded CA,o=example")));
        ASSERT_EQ(cas->size(), 1u);
        server->stop();
        const TAVException e = expectFailure([&] { m->validateConnection(); });
        EXPECT_EQ(e.getError(), 576002) << d.name << ": " << e.getMessage().c_str();
        server->start();
        EXPECT_EQ(m->validateConnection(), 1) << d.name;
    }
}

// What the standard error stream of the process receives while `call` runs.
template <typename Call>
std::string standardErrorOf(Call call) {
    std::fflush(stderr);
    char path[] = "/tmp/tavtest-stderr-XXXXXX";
    const int capture = mkstemp(path);
    const int saved = dup(2);
    dup2(capture, 2);
    call();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buffer[512];
    lseek(capture, 0, SEEK_SET);
    for (ssize_t n; (n = read(capture, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(capture);
    unlink(path);
    return text;
}

// A referral answer: result code 10, a diagnostic text and one URL.
pdu::Bytes referralDone(const std::string& url, const std::string& diagnostic) {
    const pdu::Bytes urls = pdu::element(0xa3, pdu::element(0x04, url));
    return pdu::message(0, pdu::element(pdu::kSearchResultDone,
                                        pdu::join({pdu::integer(10, 0x0a), pdu::element(0x04, ""),
                                                   pdu::element(0x04, diagnostic), urls})));
}

// A referral chased to a server that answers gives the caller the entries,
// whatever text came with it; one to a server that is not there is
// reported to the caller and never written to standard error.
TEST(Referrals, ChasedWhateverTheirTextAndQuietWhenTheyFail) {
    const tavtest::Hierarchy& pki = DirectoryEnvironment::pki();
    auto& server = DirectoryEnvironment::server();
    const std::string dead = "ldap://127.0.0.1:" + std::to_string(quv::test::pick_free_port());
    for (const std::string& target : {server.url(), dead}) {
        quv::test::FakeLdapServer referring({Step::answer(
            {{pdu::kBindRequest, {pdu::bind_response(0)}},
             {pdu::kSearchRequest, {referralDone(target + "/cn=Root%20CA,o=example", "see the other server")}}})});
        auto m = manager("127.0.0.1", referring.port(), "");
        std::size_t found = 0;
        const std::string written = standardErrorOf([&] {
            try {
                std::unique_ptr<TAVASNCertificateContainer> cas(m->getCACertificates(name("cn=Root CA,o=example")));
                found = cas->size();
                if (found == 1) {
                    const TAVBuffer& der = (*cas)[0]->getDEREncoding();
                    EXPECT_EQ(tavtest::Bytes(der.getValue(), der.getValue() + der.getLength()), pki.root.der);
                }
            } catch (const TAVException& e) {
                EXPECT_NE(target, server.url()) << e.getMessage().c_str();
            }
        });
        EXPECT_EQ(found, target == dead ? 0u : 1u) << target;
        EXPECT_EQ(written, "") << target;
    }
}

// Signals interrupting the library's system calls change no result: 200
// requests on one session and 200 new sessions while a timer signal comes
// every half millisecond.
TEST(Signals, InterruptedCallsAreResumed) {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
    struct sigaction previous{};
    sigaction(SIGALRM, &action, &previous);
    const itimerval every{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &every, nullptr);

    auto& server = DirectoryEnvironment::server();
    int failures = 0;
    auto m = manager("127.0.0.1", server.port(), "");
    for (int i = 0; i < 200; ++i) {
        try {
            std::unique_ptr<TAVASNCertificateContainer> cas(m->getCACertificates(name("cn=Root CA,o=example")));
            failures += cas->size() == 1 ? 0 : 1;
        } catch (const TAVException&) {
            ++failures;
        }
    }
    int sessionFailures = 0;
    std::string firstFailure;
    for (int i = 0; i < 200; ++i) {
        try {
            sessionFailures += manager("127.0.0.1", server.port(), "")->validateConnection() == 1 ? 0 : 1;
        } catch (const TAVException& e) {
            if (sessionFailures++ == 0) {
                firstFailure = e.getMessage().c_str();
            }
        }
    }

    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(failures, 0) << "of 200 requests on one session";
    EXPECT_EQ(sessionFailures, 0) << "of 200 new sessions, the first: " << firstFailure;
}

}  // namespace
