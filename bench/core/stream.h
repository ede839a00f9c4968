// The recorded response stream both benchmark programs receive: N search
// entries of an inetOrgPerson shape and a final search result, message id 1.
// Written by hand so that it owes nothing to either library under test.
#ifndef QUV_BENCH_CORE_STREAM_H
#define QUV_BENCH_CORE_STREAM_H

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_stream {

using Bytes = std::vector<std::uint8_t>;

inline void put_length(Bytes &out, size_t n)
{
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    int bytes = n < 256 ? 1 : n < 65536 ? 2 : n < (1u << 24) ? 3 : 4;
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

inline Bytes element(std::uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes octets(const std::string &text)
{
    return element(0x04, Bytes(text.begin(), text.end()));
}

inline void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes entry(int index)
{
    char uid[32];
    std::snprintf(uid, sizeof(uid), "user%06d", index);
    std::string u(uid);
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes = {
        {"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
        {"uid", {u}},
        {"cn", {"Benchmark User " + u}},
        {"sn", {"User"}},
        {"mail", {u + "@example.org", u + ".alt@example.org"}},
        {"description", {"A generated entry of the client benchmark, about sixty bytes long."}},
    };
    Bytes list;
    for (const auto &[type, values] : attributes) {
        Bytes set;
        for (const auto &v : values)
            append(set, octets(v));
        Bytes attribute = octets(type);
        append(attribute, element(0x31, set));
        append(list, element(0x30, attribute));
    }
    Bytes op = octets("uid=" + u + ",ou=people,o=bench");
    append(op, element(0x30, list));
    Bytes message = {0x02, 0x01, 0x01};
    append(message, element(0x64, op));
    return element(0x30, message);
}

inline Bytes result()
{
    Bytes op = {0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
    Bytes message = {0x02, 0x01, 0x01};
    append(message, element(0x65, op));
    return element(0x30, message);
}

inline Bytes stream(int entries)
{
    Bytes out;
    for (int i = 0; i < entries; i++)
        append(out, entry(i));
    append(out, result());
    return out;
}

inline double cpu_ms()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

inline long max_rss_kb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace bench_stream

#endif
