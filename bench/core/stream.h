// The recorded response stream both benchmark programs receive: N search
// entries of an inetOrgPerson shape and a final search result, message id 1.
// Encoded with the test fixtures' own LDAP message builder, so that it owes
// nothing to either library under test.
#ifndef QUV_BENCH_CORE_STREAM_H
#define QUV_BENCH_CORE_STREAM_H

#include "ldap_pdu.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace bench_stream {

using quv::test::pdu::Bytes;

inline Bytes entry(int index)
{
    char uid[32];
    std::snprintf(uid, sizeof(uid), "user%06d", index);
    std::string u(uid);
    return quv::test::pdu::search_entry(
        1, "uid=" + u + ",ou=people,o=bench",
        {
            {"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
            {"uid", {u}},
            {"cn", {"Benchmark User " + u}},
            {"sn", {"User"}},
            {"mail", {u + "@example.org", u + ".alt@example.org"}},
            {"description", {"A generated entry of the client benchmark, about sixty bytes long."}},
        });
}

inline Bytes result()
{
    return quv::test::pdu::search_done(1);
}

inline Bytes stream(int entries)
{
    Bytes out;
    for (int i = 0; i < entries; i++) {
        Bytes one = entry(i);
        out.insert(out.end(), one.begin(), one.end());
    }
    Bytes done = result();
    out.insert(out.end(), done.begin(), done.end());
    return out;
}

inline double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace bench_stream

#endif
