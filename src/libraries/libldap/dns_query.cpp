// The DNS side of a search: connections to the name servers over UDP or TCP,
// sending queries and receiving their answers, one search for a service name
// with the host queries that follow it, and the loop over name servers and
// domains.
//
// Two rules protect the search against forged answers: the first query id
// of a search comes from the system's random source, not a counter starting
// at 0, and a UDP answer counts only when it comes from the address and port
// of the name server the query was sent to. Answers that fail either test
// are skipped, and the next one is read.
#include "discovery.h"

#include "libdebug/trace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quv::discovery {

namespace {

using Clock = std::chrono::steady_clock;

// The end of a wait of timeout seconds started now; none for 0 (no limit).
std::optional<Clock::time_point> deadline_after(int timeout)
{
    // A negative timeout counts as no limit too.
    if (timeout <= 0)
        return std::nullopt;
    return Clock::now() + std::chrono::seconds(timeout);
}

// Waits until fd is ready for events or the deadline passes. 1 ready, 0
// time-out, -1 error (errno set).
int wait_for(int fd, short events, const std::optional<Clock::time_point> &deadline)
{
    // Each turn works out the time left anew, so a signal that interrupts poll does not lengthen
    // the wait.
    for (;;) {
        int wait_ms = -1;
        if (deadline.has_value()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return 0;
            // The cap keeps the value within an int. With 1500 seconds left, poll waits 1000000
            // ms, returns 0, and the next turn waits for the remaining 500 seconds; the time-out
            // is reported by the check above, not by poll returning 0.
            wait_ms = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        pollfd entry{fd, events, 0};
        int n = poll(&entry, 1, wait_ms);
        // Poll also returns above 0 for an error or hang-up on fd, so 1 means that the next call
        // on fd will not wait, not that it will succeed.
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

// Changes O_NONBLOCK alone and keeps the other status flags. On failure errno is still that of
// fcntl, which connect_stream traces.
bool set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Compares family, port and address field by field, since whole structures may differ in padding
// or in fields that do not matter here. Both sides are in network byte order, so no conversion is
// needed. A family other than IPv4 or IPv6 matches nothing.
bool same_address(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

// Connects a TCP socket, waiting at most timeout seconds when it is above 0.
int connect_stream(DNSQueryContext &context)
{
    const sockaddr *address = reinterpret_cast<const sockaddr *>(&context.server_addr);
    // Without a time-out a plain blocking connect is enough, and the socket's mode is left alone.
    if (context.timeout <= 0) {
        if (connect(context.sock, address, context.server_addr_len) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
        return 0;
    }
    if (!set_blocking(context.sock, false)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", errno);
        return LDAP_CONNECT_ERROR;
    }
    // On a non-blocking socket connect may succeed at once; then the wait is skipped. EINPROGRESS
    // means the attempt goes on in the background, and any other error is final.
    if (connect(context.sock, address, context.server_addr_len) != 0) {
        if (errno != EINPROGRESS) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
        int ready = wait_for(context.sock, POLLOUT, deadline_after(context.timeout));
        if (ready == 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has time out\n");
            return LDAP_CONNECT_ERROR;
        }
        if (ready < 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
        // POLLOUT is reported for a failed attempt as well as for a finished one. A socket has a
        // peer name only once it is connected, so getpeername tells the two apart; the errno
        // traced here is its own, not the reason the connection failed.
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof(peer);
        if (getpeername(context.sock, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't get peer name: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
    }
    // send_query expects a blocking socket: left non-blocking, a full send buffer would make send
    // fail with EAGAIN, which it treats as a lost connection.
    if (!set_blocking(context.sock, true)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", errno);
        return LDAP_CONNECT_ERROR;
    }
    return 0;
}

// Opens the context's socket to a name server: datagram for transport 1,
// stream for transport 2.
int connect_name_server(DNSQueryContext &context, const std::string &name_server, int transport)
{
    bool stream = transport == LDAP_DNS_TCP;
    // send_query and receive_answer choose their message format by socktype, so it must describe
    // the socket that is open.
    context.socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: connecting to %s using %s\n", name_server.c_str(), stream ? "TCP" : "UDP");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = context.socktype;
    addrinfo *found = nullptr;
    std::string port = std::to_string(name_server_port());
    int rc = getaddrinfo(name_server.c_str(), port.c_str(), &hints, &found);
    // Failures up to the creation of the socket give LDAP_LOCAL_ERROR, which ends the whole search
    // in ldapdns_search_names; failures after that give LDAP_CONNECT_ERROR, which lets it go on to
    // TCP or to the next name server.
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't open socket: rc = %d\n", rc == EAI_SYSTEM ? errno : rc);
        return LDAP_LOCAL_ERROR;
    }
    // The first IPv4 or IPv6 entry in the order of getaddrinfo is taken, and later entries are not
    // tried if it fails. The length check keeps the copy below inside server_addr.
    const addrinfo *chosen = nullptr;
    for (const addrinfo *entry = found; entry != nullptr && chosen == nullptr; entry = entry->ai_next)
        if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
            entry->ai_addrlen <= sizeof(context.server_addr))
            chosen = entry;
    if (chosen == nullptr) {
        freeaddrinfo(found);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: no PF_INET or PF_INET6 addr configured\n");
        return LDAP_LOCAL_ERROR;
    }
    // The address is copied because the list is freed below, while sendto and the source check in
    // receive_datagram need it for as long as the socket is in use.
    std::memset(&context.server_addr, 0, sizeof(context.server_addr));
    std::memcpy(&context.server_addr, chosen->ai_addr, chosen->ai_addrlen);
    context.server_addr_len = chosen->ai_addrlen;
    int family = chosen->ai_family;
    freeaddrinfo(found);

    context.sock = socket(family, context.socktype | SOCK_CLOEXEC, 0);
    if (context.sock < 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't open socket: rc = %d\n", errno);
        return LDAP_LOCAL_ERROR;
    }
    if (stream)
        return connect_stream(context);

    // The zeroed address means any local interface and port 0, so the system picks a free port.
    // The socket is not connected to the name server, which is why each datagram's source has to
    // be compared later.
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    socklen_t local_length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(context.sock, reinterpret_cast<sockaddr *>(&local), local_length) != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't bind socket: rc = %d\n", errno);
        return LDAP_CONNECT_ERROR;
    }
    return 0;
}

// Sends context.msg as it stands: over UDP as one datagram, over TCP behind a two-byte length,
// high byte first. MSG_NOSIGNAL turns a connection closed by the peer into an error return instead
// of a SIGPIPE that could end the process.
int send_query(DNSQueryContext &context)
{
    const std::vector<unsigned char> &msg = context.msg;
    if (context.socktype == SOCK_DGRAM) {
        ssize_t sent = sendto(context.sock, msg.data(), msg.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(&context.server_addr), context.server_addr_len);
        if (sent != static_cast<ssize_t>(msg.size())) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: unable to send query: rc = %d\n", sent < 0 ? errno : 0);
            return LDAP_CONNECT_ERROR;
        }
        return 0;
    }
    std::vector<unsigned char> framed;
    framed.reserve(msg.size() + 2);
    // The length fits two bytes: a query has 12 header bytes, at most 255 for the name and 4 for
    // type and class. Those 271 bytes would give the prefix 1, 15.
    framed.push_back(static_cast<unsigned char>(msg.size() >> 8));
    framed.push_back(static_cast<unsigned char>(msg.size() & 0xFF));
    framed.insert(framed.end(), msg.begin(), msg.end());
    size_t done = 0;
    // A stream may accept part of the data, so the loop goes on from the first unsent byte.
    while (done < framed.size()) {
        ssize_t sent = send(context.sock, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: unable to send query: rc = %d\n", sent < 0 ? errno : 0);
            return LDAP_CONNECT_ERROR;
        }
        done += static_cast<size_t>(sent);
    }
    return 0;
}

// Traces the failure and gives the code that makes ldapdns_search_names turn from UDP to TCP where
// that is configured. The error is 0 when the peer closed the stream, as errno says nothing then.
int receive_failed(int error)
{
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: error receiving response: rc = %d\n", error);
    return LDAP_CONNECT_ERROR;
}

int timed_out()
{
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has timed out\n");
    return LDAP_CONNECT_ERROR;
}

// Reads exactly n bytes from the stream into out, until the deadline.
int read_stream(DNSQueryContext &context, unsigned char *out, size_t n,
                const std::optional<Clock::time_point> &deadline)
{
    size_t done = 0;
    while (done < n) {
        int ready = wait_for(context.sock, POLLIN, deadline);
        if (ready == 0)
            return timed_out();
        if (ready < 0)
            return receive_failed(errno);
        // Asking for no more than the missing bytes leaves the start of a following message in the
        // socket for the next call.
        ssize_t got = recv(context.sock, out + done, n - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return receive_failed(errno);
        // The peer closed the connection before n bytes had come, so the message cannot be
        // completed.
        if (got == 0)
            return receive_failed(0);
        done += static_cast<size_t>(got);
    }
    return 0;
}

// Reads one whole TCP message: its two length bytes, then that many bytes,
// however many reads they take.
int receive_stream_message(DNSQueryContext &context, const std::optional<Clock::time_point> &deadline)
{
    unsigned char prefix[2];
    int rc = read_stream(context, prefix, sizeof(prefix), deadline);
    if (rc != 0)
        return rc;
    size_t length = (static_cast<size_t>(prefix[0]) << 8) | prefix[1];
    // The length is at most 65535, which bounds the allocation. A length of 0 reads nothing and
    // returns 0; check_answer then finds no id and reports invalid data.
    context.msg.assign(length, 0);
    return read_stream(context, context.msg.data(), length, deadline);
}

// Reads one datagram of up to 512 bytes from the name server's address.
int receive_datagram(DNSQueryContext &context, const std::optional<Clock::time_point> &deadline)
{
    for (;;) {
        // Without a time-out recvfrom itself blocks until a datagram comes.
        if (context.timeout > 0) {
            int ready = wait_for(context.sock, POLLIN, deadline);
            if (ready == 0)
                return timed_out();
            if (ready < 0)
                return receive_failed(errno);
        }
        // The buffer gets its full size back on each turn, because the resize below cuts it to the
        // length of a skipped datagram. This overwrites the query, which is no longer needed:
        // check_answer takes the expected id from next_id.
        context.msg.assign(DNS_UDP_MESSAGE_SIZE, 0);
        sockaddr_storage source{};
        socklen_t source_length = sizeof(source);
        ssize_t got = recvfrom(context.sock, context.msg.data(), context.msg.size(), 0,
                               reinterpret_cast<sockaddr *>(&source), &source_length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return receive_failed(errno);
        context.msg.resize(static_cast<size_t>(got));
        if (same_address(source, context.server_addr))
            return 0;
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: Oops, wrong packet\n");
    }
}

// Receives the answer to the last query and checks its header: 0, -1 (the
// name has no usable answer), LDAP_DNS_TRUNCATED, LDAP_DNS_INVALID_DATA or
// LDAP_CONNECT_ERROR. Answers with another id are skipped. The time-out
// bounds the whole wait, however many answers are skipped.
int receive_answer(DNSQueryContext &context)
{
    bool stream = context.socktype == SOCK_STREAM;
    std::optional<Clock::time_point> deadline = deadline_after(context.timeout);
    for (;;) {
        int rc = stream ? receive_stream_message(context, deadline) : receive_datagram(context, deadline);
        if (rc != 0)
            return rc;
        rc = check_answer(context, stream);
        if (rc != DNS_WRONG_PACKET)
            return rc;
    }
}

// One query and its answer, both held in context.msg. Since check_answer expects next_id - 1, the
// id build_query used last, no second query may be sent before the first is answered. On 0 the
// message, answer_pos and answer_count are ready for collect_candidates or apply_host_information,
// and the next exchange replaces them.
int exchange(DNSQueryContext &context, std::string_view name, uint16_t type)
{
    int rc = build_query(context, name, type);
    if (rc == 0)
        rc = send_query(context);
    if (rc == 0)
        rc = receive_answer(context);
    return rc;
}

// The pointer belongs to context.dn and holds until that is changed; null stands for no DN.
const char *dn_of(const DNSQueryContext &context)
{
    return context.dn.has_value() ? context.dn->c_str() : nullptr;
}

} // namespace

DNSQueryContext::~DNSQueryContext()
{
    close_name_server(*this);
}

// Must run before the first query of a search, as build_query counts on from the id set here. The
// count may wrap: after id 65535 next_id is 0, and check_answer's cast to 16 bits still yields
// 65535.
void init_query_context(DNSQueryContext &context)
{
    uint16_t id = 0;
    if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
        // The random source is always there on the systems we run on; should
        // it fail, the clock still keeps the ids from starting at 0.
        id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
    }
    context.next_id = id;
}

// May be called repeatedly: -1 marks that no socket is open, and it is also what makes
// ldapdns_query connect again.
void close_name_server(DNSQueryContext &context)
{
    if (context.sock >= 0)
        close(context.sock);
    context.sock = -1;
}

// Searches one service name, context.qname, then asks for the TXT host information of each
// candidate. Servers that pass are appended to context.results; on an error nothing is appended,
// so the caller can repeat the call over TCP without getting duplicates.
int ldapdns_query(DNSQueryContext &context, const std::string &name_server, int transport)
{
    // An open socket is reused, whatever name_server and transport say. A caller that wants
    // another server or transport must close it first.
    if (context.sock < 0) {
        int rc = connect_name_server(context, name_server, transport);
        if (rc != 0) {
            // connect_name_server may fail with the socket already open; closing it keeps a
            // half-made connection from being reused.
            close_name_server(context);
            return rc;
        }
    }
    // Asking for any type lets one answer carry SRV, TXT and CNAME records, which
    // collect_candidates tries in that order.
    int rc = exchange(context, context.qname, DNS_TYPE_ANY);
    if (rc == 0)
        rc = collect_candidates(context);
    if (rc != 0)
        return rc;

    // The candidates had to be collected in full before this loop, because each host query below
    // overwrites the answer they were read from.
    ServerVector found = std::move(context.candidates);
    context.candidates.clear();
    ServerVector kept;
    for (ServerPtr &server : found) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: requesting host information for %s\n", server->host);
        rc = exchange(context, server->host, DNS_TYPE_TXT);
        if (rc == 0)
            rc = apply_host_information(context, *server);
        // A result of -1 means that the name server answered with a response code, for instance
        // that the name does not exist. The server then stays a candidate without host
        // information; other errors end the query.
        if (rc != 0 && rc != -1)
            return rc;
        // A CNAME candidate starts with port 0. A service URL in the host information may have set
        // the port by now; otherwise the LDAP default applies.
        if (server->port == 0)
            server->port = LDAP_PORT;
        if (!suffix_fits(dn_of(context), server->suffix)) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: non-matching suffix, removing %s from list\n", server->host);
            continue;
        }
        kept.push_back(std::move(server));
    }
    // Ordering waits until non-matching servers are gone, so they have no part in it. The list is
    // still in the priority order set by collect_candidates.
    order_by_weight(kept);
    for (ServerPtr &server : kept)
        context.results.push_back(std::move(server));
    return 0;
}

// Tries the name servers in turn, each with all domains, until one gives a usable outcome. Results
// gather over the domains of one name server and are not mixed with those of another. The socket
// is closed on each way out that may have opened it.
int ldapdns_search_names(DNSQueryContext &context, int lookup_mode)
{
    // An empty list returns 0 before even the cache is read, so 0 alone does not prove that
    // servers were found.
    if (context.name_servers.empty())
        return 0;
    // Stays as it is when no DNS query is made, so a cache-only search without a hit returns
    // LDAP_DNS_NO_SERVERS.
    int last = LDAP_DNS_NO_SERVERS;
    for (const std::string &name_server : context.name_servers) {
        context.results.clear();
        context.truncated = 0;
        bool found = false;
        bool used_dns = false;
        bool dns_succeeded = false;
        for (const std::string &domain : context.domains) {
            context.cur_domain = domain;
            context.qname = context.service + "." + context.protocol + "." + domain;
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: Querying for %s\n", context.qname.c_str());

            if (lookup_mode != LDAP_LOCATE_DNS_ONLY) {
                int rc = find_cache_records(context);
                if (rc == 0) {
                    // A cache hit settles this domain without DNS.
                    found = true;
                    continue;
                }
                if (rc == LDAP_NO_MEMORY) {
                    close_name_server(context);
                    return rc;
                }
                if (lookup_mode == LDAP_LOCATE_CACHE_ONLY)
                    continue;
            }

            used_dns = true;
            int rc;
            if (context.dns_transport == LDAP_DNS_UDP || context.dns_transport == LDAP_DNS_TCP) {
                rc = ldapdns_query(context, name_server, context.dns_transport);
            } else {
                // If an earlier domain fell back to TCP, that socket is still open and this call
                // uses it, although it asks for UDP.
                rc = ldapdns_query(context, name_server, LDAP_DNS_UDP);
                if (rc == LDAP_CONNECT_ERROR || rc == LDAP_DNS_TRUNCATED) {
                    // Without closing, the second call would reuse the UDP socket. The count of
                    // truncated answers starts again, so it covers the TCP attempt alone.
                    close_name_server(context);
                    context.truncated = 0;
                    rc = ldapdns_query(context, name_server, LDAP_DNS_TCP);
                }
            }
            last = rc;
            // These errors come from this machine, not from the name server, so trying another one
            // is pointless.
            if (rc == LDAP_NO_MEMORY || rc == LDAP_LOCAL_ERROR) {
                close_name_server(context);
                return rc;
            }
            // The name server cannot be reached, so its remaining domains are skipped. Results
            // from earlier domains still count below.
            if (rc == LDAP_CONNECT_ERROR)
                break;
            if (rc == 0) {
                found = true;
                dns_succeeded = true;
            }
        }
        // The next name server needs a socket of its own; an open one would send its queries to
        // this server.
        close_name_server(context);
        // Cache hits alone suffice when DNS was not needed. Once it was asked, at least one query
        // must have succeeded: with domain A from the cache and a failed query for domain B, the
        // next name server is tried.
        if (found && (!used_dns || dns_succeeded))
            return 0;
    }
    // Not 0 here, since a query that returned 0 would have ended the search above.
    return last;
}

} // namespace quv::discovery
