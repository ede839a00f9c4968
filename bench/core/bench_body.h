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

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bench_body {

using quv::test::FakeLdapServer;
using Step = FakeLdapServer::Step;

inline double thread_cpu_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

inline size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

struct Figures {
    double wall_ms = 0;
    double cpu_ms = 0;
    size_t heap_bytes = 0;
    size_t value_bytes = 0;
};

template <typename Client>
Figures receive(const bench_stream::Bytes &stream)
{
    FakeLdapServer server({Step::replay(stream, true)});
    Client client(server.host_port());
    Figures f;
    size_t heap_before = heap_in_use();
    double w0 = bench_stream::now_ms();
    double c0 = thread_cpu_ms();
    auto result = client.search_all("o=bench");
    f.heap_bytes = heap_in_use() - heap_before;
    f.value_bytes = client.walk(result);
    f.cpu_ms = thread_cpu_ms() - c0;
    f.wall_ms = bench_stream::now_ms() - w0;
    client.free(result);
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
        for (;;) {
            auto frame = quv::test::pdu::frame(std::span<const std::uint8_t>(buffer.data() + at, have - at));
            if (frame.status != quv::test::pdu::Frame::Status::complete)
                break;
            // The operation tag follows the message id (02 01 01).
            if (buffer[at + (buffer[at + 1] & 0x80 ? 2 + (buffer[at + 1] & 0x7f) : 2) + 3] == 0x65)
                done = true;
            f.value_bytes += frame.size;
            at += frame.size;
        }
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
        if (have == buffer.size())
            buffer.resize(buffer.size() * 2);
    }
    f.cpu_ms = thread_cpu_ms() - c0;
    f.wall_ms = bench_stream::now_ms() - w0;
    close(sd);
    return f;
}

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
    return count / ((bench_stream::now_ms() - start) / 1000.0);
}

template <typename Client>
int run(const char *name)
{
    bench_stream::Bytes small = bench_stream::stream(10000);
    bench_stream::Bytes large = bench_stream::stream(100000);
    // One warm-up round, then the measured ones.
    receive<Client>(small);
    Figures f10 = receive<Client>(small);
    Figures f100 = receive<Client>(large);
    Figures raw = raw_reader(large);
    std::printf("%s: receive+walk 10000 entries: wall %.1f ms, cpu %.1f ms\n", name, f10.wall_ms, f10.cpu_ms);
    std::printf("%s: receive+walk 100000 entries: wall %.1f ms, cpu %.1f ms, heap held %.1f MB, value bytes %zu\n", name,
                f100.wall_ms, f100.cpu_ms, f100.heap_bytes / 1e6, f100.value_bytes);
    std::printf("%s: ratio 100000/10000: cpu %.2f, wall %.2f\n", name, f100.cpu_ms / f10.cpu_ms,
                f100.wall_ms / f10.wall_ms);
    std::printf("%s: raw reader 100000 entries: wall %.1f ms, cpu %.1f ms (ours/limit wall %.2f, cpu %.2f)\n", name,
                raw.wall_ms, raw.cpu_ms, f100.wall_ms / raw.wall_ms, f100.cpu_ms / raw.cpu_ms);
    std::printf("%s: small synchronous searches: %.0f per second\n", name, small_searches_per_second<Client>(2.0));
    return 0;
}

} // namespace bench_body

#endif
