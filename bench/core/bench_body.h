// The measurements both benchmark programs make, written once against a small
// client interface that each program implements with its own library:
//   Client::connect(host_port), Client::search_all(base) -> result handle,
//   Client::walk(result) -> bytes of values seen, Client::free(result),
//   Client::search_small(base) -> bool, Client::close().
#ifndef QUV_BENCH_CORE_BODY_H
#define QUV_BENCH_CORE_BODY_H

#include "fake_server.h"
#include "ldap_pdu.h"
#include "stream.h"
#include "../suite/suite_body.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench_body {

using quv::test::FakeLdapServer;
using Step = FakeLdapServer::Step;

// Measures how a client library receives and walks large searches, and how many small ones it
// completes per second. run drives it all: it calls receive in rounds of two sizes, takes medians
// to judge whether cost grows linearly, then prints raw_reader's figures as a floor and the
// small-search rate. The Client template parameter supplies the library calls, while the clocks
// and the servers are common to both programs. CPU time is that of the calling thread alone, so a
// server process's work is not charged to the client.
inline double thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A snapshot that means something only as the difference between two calls, as receive uses it.
inline size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

struct Figures {
    double wall_ms = 0;
    double cpu_ms = 0;
    // Heap growth while the search result is held; raw_reader leaves it at zero.
    size_t heap_bytes = 0;
    size_t value_bytes = 0;
};

// Receives and walks an n-entry search from a server process that writes one
// message per write, as slapd does (bench/run's walk server).
template <typename Client>
Figures receive(int n)
{
    pid_t child;
    int port = suite::start_walk_server(n, -1, &child);
    Figures f;
    {
        // The client lives in this inner scope so that its connection is closed before waitpid
        // blocks on the child; a server waiting for the client to hang up could otherwise never
        // exit.
        Client client("127.0.0.1:" + std::to_string(port));
        size_t heap_before = heap_in_use();
        double w0 = bench_stream::now_ms();
        double c0 = thread_cpu_ms();
        auto result = client.search_all("o=bench");
        // Read before the walk, so that it shows what the result itself holds and not the walk's
        // temporary copies.
        f.heap_bytes = heap_in_use() - heap_before;
        f.value_bytes = client.walk(result);
        // Both clocks stop before the result is freed, so the figures exclude the release. The CPU
        // interval lies inside the wall interval.
        f.cpu_ms = thread_cpu_ms() - c0;
        f.wall_ms = bench_stream::now_ms() - w0;
        client.free(result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return f;
}

// The physical limit: the same stream read with plain reads and framed
// without copying.
inline Figures raw_reader(const bench_stream::Bytes &stream)
{
    FakeLdapServer server({Step::replay(stream, true)});
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(server.port());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Figures f;
    if (connect(sd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0)
        return f;
    auto request = quv::test::pdu::search_request(1, "o=bench");
    double w0 = bench_stream::now_ms();
    double c0 = thread_cpu_ms();
    if (write(sd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return f;
    std::vector<unsigned char> buffer(1 << 16);
    size_t have = 0;
    bool done = false;
    while (!done) {
        ssize_t n = read(sd, buffer.data() + have, buffer.size() - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        size_t at = 0;
        // Takes every complete message out of the buffer. The tag's place depends on the length
        // form: with a one-byte length it is at offset 2 + 3 = 5, with 0x82 and two length bytes
        // at 4 + 3 = 7.
        for (;;) {
            auto frame = quv::test::pdu::frame(std::span<const std::uint8_t>(buffer.data() + at, have - at));
            if (frame.status != quv::test::pdu::Frame::Status::complete)
                break;
            // The operation tag follows the message id (02 01 01).
            if (buffer[at + (buffer[at + 1] & 0x80 ? 2 + (buffer[at + 1] & 0x7f) : 2) + 3] == 0x65)
                done = true;
            // Counts whole messages, headers included, unlike receive, which counts attribute
            // values only.
            f.value_bytes += frame.size;
            at += frame.size;
        }
        // Moves the unfinished message to the front so that the next read appends to it.
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
        // Full at this point means that one message is larger than the buffer. Without growing it,
        // the next read would ask for zero bytes, return 0 and end the loop early.
        if (have == buffer.size())
            buffer.resize(buffer.size() * 2);
    }
    f.cpu_ms = thread_cpu_ms() - c0;
    f.wall_ms = bench_stream::now_ms() - w0;
    close(sd);
    return f;
}

// Returns -1 as soon as one search fails. The loop ends after the given time or 2000000 searches,
// whichever comes first.
template <typename Client>
double small_searches_per_second(double seconds)
{
    FakeLdapServer server({Step::answer(
        {{quv::test::pdu::kSearchRequest, {bench_stream::entry(0), bench_stream::result()}}}, 0,
        std::chrono::milliseconds(20000))});
    Client client(server.host_port());
    int count = 0;
    double start = bench_stream::now_ms();
    while (bench_stream::now_ms() - start < seconds * 1000 && count < 2000000) {
        if (!client.search_small("uid=user000000,ou=people,o=bench"))
            return -1;
        count++;
    }
    // The clock is read again to include the last search: 50000 searches in 2500 ms give 20000 per
    // second.
    return count / ((bench_stream::now_ms() - start) / 1000.0);
}

template <typename Client>
int run(const char *name)
{
    // Linearity is judged on the medians of five rounds of each size, each
    // round a whole search of hundreds of milliseconds.
    receive<Client>(10000);
    std::vector<double> cpu10, cpu100, wall10, wall100;
    Figures f10, f100;
    for (int round = 0; round < 5; round++) {
        // Both sizes run in each round, so a slow spell on the machine tends to affect both sides
        // of the ratio. The heap and value figures printed later are the last round's, not
        // medians.
        f10 = receive<Client>(10000);
        f100 = receive<Client>(100000);
        cpu10.push_back(f10.cpu_ms);
        wall10.push_back(f10.wall_ms);
        cpu100.push_back(f100.cpu_ms);
        wall100.push_back(f100.wall_ms);
    }
    // Sorts its own copy; with five rounds it picks index 2, the middle value.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    bench_stream::Bytes large = bench_stream::stream(100000);
    Figures raw = raw_reader(large);
    std::printf("%s: receive+walk 10000 entries: wall %.1f ms, cpu %.1f ms (medians of 5)\n", name, median(wall10),
                median(cpu10));
    std::printf("%s: receive+walk 100000 entries: wall %.1f ms, cpu %.1f ms, heap held %.1f MB, value bytes %zu\n", name,
                median(wall100), median(cpu100), f100.heap_bytes / 1e6, f100.value_bytes);
    std::printf("%s: ratio 100000/10000: cpu %.2f, wall %.2f (10 means linear)\n", name,
                median(cpu100) / median(cpu10), median(wall100) / median(wall10));
    std::printf("%s: raw reader 100000 entries (another stream shape): wall %.1f ms, cpu %.1f ms\n", name, raw.wall_ms,
                raw.cpu_ms);
    std::printf("%s: small synchronous searches: %.0f per second\n", name, small_searches_per_second<Client>(2.0));
    return 0;
}

} // namespace bench_body

#endif
