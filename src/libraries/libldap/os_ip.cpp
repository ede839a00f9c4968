// Socket connections: connecting a Sockbuf over TCP (IPv4 or IPv6) or a local
// stream socket, closing it, the per-session descriptor sets, and the wait
// on them, which gives the session lock up while it waits.
//
// Connected sockets are put in non-blocking mode: the session's reader never
// blocks on a peer that has sent only part of a PDU, and the stalled-write
// retry of ber_flush covers the writers. The wait itself uses poll(), which
// has no limit on descriptor numbers; descriptors beyond the capacity of the
// sets are refused when they are connected, so no set is ever written past
// its end.
#include "internal.h"

#include "libdebug/trace.h"
#include "liblber/io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void numeric_address(const struct sockaddr *sa, socklen_t len, char *out, size_t size)
{
    if (getnameinfo(sa, len, out, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        std::snprintf(out, size, "<unknown>");
}

// Refuses descriptors the sets cannot hold, and makes the socket
// non-blocking. false closes the socket.
bool adopt_socket(Sockbuf *sb, int sd)
{
    if (sd >= SELECT_CAPACITY) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - connect_to_host: descriptor %d beyond the %d the session can wait on\n",
                   sd, SELECT_CAPACITY);
        close(sd);
        return false;
    }
    int flags = fcntl(sd, F_GETFL, 0);
    if (flags < 0 || fcntl(sd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(sd);
        return false;
    }
    sb->sb_sd = sd;
    return true;
}

void trace_connected(int sd, int port)
{
    if (!quv::trace_class_enabled(LDAP_TRC_GENERAL))
        return;
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    char text[NI_MAXHOST];
    if (getpeername(sd, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0) {
        numeric_address(reinterpret_cast<struct sockaddr *>(&peer), len, text, sizeof(text));
        LDAP_TRACE(LDAP_TRC_GENERAL, "sd %d connected to: %s\n", sd, text);
    } else {
        LDAP_TRACE(LDAP_TRC_GENERAL, "getpeername() failed\n");
    }
    struct sockaddr_storage local;
    len = sizeof(local);
    if (getsockname(sd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0)
        numeric_address(reinterpret_cast<struct sockaddr *>(&local), len, text, sizeof(text));
    else
        std::snprintf(text, sizeof(text), "<unknown>");
    LDAP_TRACE(LDAP_TRC_GENERAL, "Using local address %s, port, %d\n", text, port);
}

using Clock = std::chrono::steady_clock;

// Milliseconds from now until deadline for poll(), rounded up so that a wait
// never ends before the deadline; 0 once it has passed.
int milliseconds_until(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Connects the non-blocking socket sd to address and waits for the outcome:
// at most limit when one is set, else until the kernel gives the attempt up
// (its SYN retries), as a blocking connect would. A signal that interrupts
// the wait does not end it: it goes on with the time left. Returns 0 or the
// errno of the failure, ETIMEDOUT when the limit ran out.
int connect_within(int sd, const struct sockaddr *address, socklen_t length, const LDAPTimeLimit *limit)
{
    if (connect(sd, address, length) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    bool bounded = limit != nullptr && limit->tl_set;
    Clock::time_point deadline{};
    if (bounded)
        deadline = Clock::now() + std::chrono::seconds(limit->tl_value.tv_sec) +
                   std::chrono::microseconds(limit->tl_value.tv_usec);
    for (;;) {
        struct pollfd p = {sd, POLLOUT, 0};
        int n;
        int wait_error;
        {
            // A connection being opened is the opener's alone: the session
            // is not held while its connect is awaited.
            UnlockedWait unlocked(OpeningConnection::current());
            n = poll(&p, 1, bounded ? milliseconds_until(deadline) : -1);
            wait_error = errno;
            if (!unlocked.retake())
                return ECONNABORTED;
        }
        if (n < 0) {
            if (wait_error == EINTR)
                continue;
            return wait_error;
        }
        if (n == 0) {
            if (Clock::now() >= deadline)
                return ETIMEDOUT;
            continue;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return errno;
        return error;
    }
}

// Remembers a failed attempt for the session's error text and traces it;
// reason, when given, says more than error's own text.
void note_failure(LDAPConnectFailure *failure, const struct sockaddr *address, socklen_t length, int port,
                  int error, const char *reason = nullptr)
{
    char text[NI_MAXHOST];
    numeric_address(address, length, text, sizeof(text));
    LDAP_TRACE(LDAP_TRC_GENERAL, "%s: <%d>\n", text, error);
    char buffer[128];
    LDAP_TRACE(LDAP_TRC_CONN, "connect_to_host: connect to %s port %d failed: %s\n", text, port,
               reason != nullptr ? reason : ldap_errno_text(error, buffer, sizeof(buffer)));
    if (failure != nullptr) {
        std::snprintf(failure->lcf_address, sizeof(failure->lcf_address), "%s", text);
        failure->lcf_port = port;
        failure->lcf_error = error;
        failure->lcf_reason = reason;
    }
}

int connect_by_address(Sockbuf *sb, unsigned long address, int port, const LDAPTimeLimit *limit,
                       LDAPConnectFailure *failure)
{
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0)
        return LDAP_SERVER_DOWN;
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    int error = connect_within(sd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), limit);
    if (error != 0) {
        note_failure(failure, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), port, error);
        close(sd);
        errno = error;
        return LDAP_SERVER_DOWN;
    }
    if (!adopt_socket(sb, sd))
        return LDAP_SERVER_DOWN;
    trace_connected(sd, port);
    return LDAP_SUCCESS;
}

int connect_local(Sockbuf *sb, const char *path, LDAPConnectFailure *failure)
{
    struct sockaddr_un sun;
    size_t length = std::strlen(path);
    if (length >= sizeof(sun.sun_path)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - connect_to_host: local socket path too long: %s\n", path);
        errno = ENAMETOOLONG;
        return LDAP_CONNECT_ERROR;
    }
    int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return LDAP_SERVER_DOWN;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path, length + 1);
    if (connect(sd, reinterpret_cast<struct sockaddr *>(&sun), static_cast<socklen_t>(length + 2)) != 0) {
        int error = errno;
        if (failure != nullptr) {
            std::snprintf(failure->lcf_address, sizeof(failure->lcf_address), "%s", path);
            failure->lcf_port = 0;
            failure->lcf_error = error;
            failure->lcf_reason = nullptr;
        }
        close(sd);
        errno = error;
        return LDAP_CONNECT_ERROR;
    }
    if (!adopt_socket(sb, sd))
        return LDAP_SERVER_DOWN;
    LDAP_TRACE(LDAP_TRC_GENERAL, "sd %d connected to: %s\n", sd, path);
    return LDAP_SUCCESS;
}

bool test_bit(const uint64_t *set, int sd)
{
    return sd >= 0 && sd < SELECT_CAPACITY && (set[sd / 64] >> (sd % 64)) & 1U;
}

void set_bit(uint64_t *set, int sd)
{
    if (sd >= 0 && sd < SELECT_CAPACITY)
        set[sd / 64] |= uint64_t{1} << (sd % 64);
}

void clear_bit(uint64_t *set, int sd)
{
    if (sd >= 0 && sd < SELECT_CAPACITY)
        set[sd / 64] &= ~(uint64_t{1} << (sd % 64));
}

bool has_interest(const LDAPSelectInfo *si, int sd)
{
    return test_bit(si->si_read, sd) || test_bit(si->si_write, sd) || test_bit(si->si_exception, sd);
}

// Sets the descriptor's bit in one interest set and lists the descriptor
// among those in use when it had no interest before (under si_lock).
void mark_interest(LDAPSelectInfo *si, uint64_t *set, int sd)
{
    if (sd < 0 || sd >= SELECT_CAPACITY || test_bit(set, sd))
        return;
    if (!has_interest(si, sd)) {
        if (si->si_in_use_count == si->si_in_use_capacity) {
            size_t wanted = si->si_in_use_capacity == 0 ? 8 : si->si_in_use_capacity * 2;
            auto *grown = static_cast<int *>(std::realloc(si->si_in_use, wanted * sizeof(int)));
            if (grown == nullptr)
                si->si_in_use_incomplete = true;
            else {
                si->si_in_use = grown;
                si->si_in_use_capacity = wanted;
            }
        }
        if (si->si_in_use_count < si->si_in_use_capacity)
            si->si_in_use[si->si_in_use_count++] = sd;
    }
    set_bit(set, sd);
    si->si_generation++;
}

// Calls visit for every descriptor with an interest bit set: those listed
// in use, or every bit of the bitmaps when the list is incomplete.
template <typename Visit> void for_each_in_use(const LDAPSelectInfo *si, Visit visit)
{
    if (!si->si_in_use_incomplete) {
        for (size_t i = 0; i < si->si_in_use_count; i++)
            visit(si->si_in_use[i]);
        return;
    }
    for (int word = 0; word < SELECT_WORDS; word++) {
        uint64_t bits = si->si_read[word] | si->si_write[word] | si->si_exception[word];
        while (bits != 0) {
            int bit = __builtin_ctzll(bits);
            bits &= bits - 1;
            visit(word * 64 + bit);
        }
    }
}

int poll_timeout_ms(const struct timeval *timeout)
{
    if (timeout == nullptr)
        return -1;
    if (timeout->tv_sec < 0 || (timeout->tv_sec == 0 && timeout->tv_usec <= 0))
        return 0;
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The descriptors of one wait: a few inline, more on the heap.
class PollSet {
public:
    PollSet() = default;
    PollSet(const PollSet &) = delete;
    PollSet &operator=(const PollSet &) = delete;
    ~PollSet() { std::free(heap_); }

    bool push(int fd, short events)
    {
        if (count_ == capacity_) {
            size_t wanted = capacity_ * 2;
            auto *grown = static_cast<struct pollfd *>(std::malloc(wanted * sizeof(struct pollfd)));
            if (grown == nullptr)
                return false;
            std::memcpy(grown, data(), count_ * sizeof(struct pollfd));
            std::free(heap_);
            heap_ = grown;
            capacity_ = wanted;
        }
        data()[count_++] = {fd, events, 0};
        return true;
    }
    struct pollfd *data() { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() { count_ = 0; }
    struct pollfd *begin() { return data(); }
    struct pollfd *end() { return data() + count_; }

private:
    struct pollfd inline_[8];
    struct pollfd *heap_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 8;
};

} // namespace

const char *ldap_errno_text(int error, char *buffer, size_t size)
{
    // The GNU form returns the text, in buffer or in static storage.
    return strerror_r(error, buffer, size);
}

int connect_to_host(Sockbuf *sb, const char *host, unsigned long address, int port, int async, int *pending,
                    char **canonical, const LDAPTimeLimit *limit, LDAPConnectFailure *failure,
                    const LDAPConnectStep *step)
{
    (void)async;
    (void)canonical;
    if (pending != nullptr)
        *pending = 0;
    port &= 0xFFFF;
    LDAP_TRACE(LDAP_TRC_GENERAL, "connect_to_host: %s:%d\n", host != nullptr ? host : "(by address)", port);
    if (sb == nullptr)
        return LDAP_PARAM_ERROR;
    if (host == nullptr || host[0] == '/') {
        // One address only: a step that fails it ends the attempt.
        int rc = host == nullptr ? connect_by_address(sb, address, port, limit, failure)
                                 : connect_local(sb, host, failure);
        if (rc != LDAP_SUCCESS || step == nullptr)
            return rc;
        bool move_on = false;
        int error = 0;
        const char *reason = nullptr;
        rc = step->run(step->context, sb, &move_on, &error, &reason);
        if (rc != LDAP_SUCCESS)
            ldap_close_socket(sb);
        return rc;
    }

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (std::strchr(host, '%') != nullptr)
        hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    char service[16];
    std::snprintf(service, sizeof(service), "%d", port);
    struct addrinfo *answer = nullptr;
    int resolved;
    {
        // A lookup can take the resolver's whole time-out; like the connect
        // after it, it holds up only the thread that opens the connection.
        UnlockedWait unlocked(OpeningConnection::current());
        resolved = getaddrinfo(host, service, &hints, &answer);
        if (!unlocked.retake()) {
            if (answer != nullptr)
                freeaddrinfo(answer);
            errno = ECONNABORTED;
            return LDAP_SERVER_DOWN;
        }
    }
    if (resolved != 0 || answer == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "getaddrinfo failed. \n");
        if (answer != nullptr)
            freeaddrinfo(answer);
        if (failure != nullptr) {
            std::snprintf(failure->lcf_address, sizeof(failure->lcf_address), "%s", host);
            failure->lcf_port = port;
            failure->lcf_error = EHOSTUNREACH;
            failure->lcf_reason = resolved != 0 ? gai_strerror(resolved) : "no address";
        }
        errno = EHOSTUNREACH;
        return LDAP_SERVER_DOWN;
    }
    // Every address of the answer is tried in the resolver's order (IPv6 and
    // IPv4 as the system prefers them), each within the network time-out,
    // until one connects (and passes the step).
    int sd = -1;
    int error = EHOSTUNREACH;
    int step_rc = LDAP_SUCCESS;
    for (struct addrinfo *ai = answer; ai != nullptr && sd < 0; ai = ai->ai_next) {
        step_rc = LDAP_SUCCESS;
        sd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (sd < 0) {
            error = errno;
            note_failure(failure, ai->ai_addr, ai->ai_addrlen, port, error);
            continue;
        }
        int on = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "connect_to_host: setsockopt failed.  errno = %d\n", errno);
            errno = 0;
        }
        error = connect_within(sd, ai->ai_addr, ai->ai_addrlen, limit);
        if (error != 0) {
            note_failure(failure, ai->ai_addr, ai->ai_addrlen, port, error);
            close(sd);
            sd = -1;
            continue;
        }
        if (step == nullptr)
            break;
        if (!adopt_socket(sb, sd)) {
            sd = -1;
            error = EMFILE;
            continue;
        }
        trace_connected(sd, port);
        bool move_on = false;
        const char *reason = nullptr;
        step_rc = step->run(step->context, sb, &move_on, &error, &reason);
        if (step_rc == LDAP_SUCCESS) {
            freeaddrinfo(answer);
            return LDAP_SUCCESS;
        }
        ldap_close_socket(sb);
        sd = -1;
        if (!move_on) {
            freeaddrinfo(answer);
            return step_rc;
        }
        note_failure(failure, ai->ai_addr, ai->ai_addrlen, port, error, reason);
    }
    freeaddrinfo(answer);
    if (sd < 0) {
        errno = error;
        return step_rc != LDAP_SUCCESS ? step_rc : LDAP_SERVER_DOWN;
    }
    if (!adopt_socket(sb, sd))
        return LDAP_SERVER_DOWN;
    trace_connected(sd, port);
    return LDAP_SUCCESS;
}

void ldap_close_socket(Sockbuf *sb)
{
    if (sb == nullptr || sb->sb_sd < 0)
        return;
    close(sb->sb_sd);
    sb->sb_sd = -1;
}

LDAPSelectInfo *ldap_new_select_info()
{
    return new (std::nothrow) LDAPSelectInfo();
}

void ldap_free_select_info(LDAPSelectInfo *sets)
{
    if (sets != nullptr)
        std::free(sets->si_in_use);
    delete sets;
}

uint64_t ldap_wake_count(LDAP *ld)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    return ld->ld_selectinfo->si_wakeups;
}

void ldap_wake_waits(LDAP *ld)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr)
        return;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    ld->ld_selectinfo->si_wakeups++;
}

void ldap_mark_select_read(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    mark_interest(ld->ld_selectinfo, ld->ld_selectinfo->si_read, sb->sb_sd);
}

void ldap_mark_select_write(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    mark_interest(ld->ld_selectinfo, ld->ld_selectinfo->si_write, sb->sb_sd);
}

void ldap_mark_select_exception(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    mark_interest(ld->ld_selectinfo, ld->ld_selectinfo->si_exception, sb->sb_sd);
}

void ldap_mark_select_clear(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return;
    LDAPSelectInfo *si = ld->ld_selectinfo;
    std::lock_guard<std::mutex> guard(si->si_lock);
    for (uint64_t *set : {si->si_read, si->si_write, si->si_exception, si->si_ready_read, si->si_ready_write,
                          si->si_ready_exception})
        clear_bit(set, sb->sb_sd);
    for (size_t i = 0; i < si->si_in_use_count; i++) {
        if (si->si_in_use[i] == sb->sb_sd) {
            si->si_in_use[i] = si->si_in_use[--si->si_in_use_count];
            break;
        }
    }
}

void ldap_mark_select_clear_ready(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return;
    LDAPSelectInfo *si = ld->ld_selectinfo;
    std::lock_guard<std::mutex> guard(si->si_lock);
    for (uint64_t *set : {si->si_ready_read, si->si_ready_write, si->si_ready_exception})
        clear_bit(set, sb->sb_sd);
}

int ldap_is_read_ready(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    return test_bit(ld->ld_selectinfo->si_ready_read, sb->sb_sd) ? 1 : 0;
}

int ldap_is_write_ready(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    return test_bit(ld->ld_selectinfo->si_ready_write, sb->sb_sd) ? 1 : 0;
}

int ldap_is_exception_ready(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr || sb == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(ld->ld_selectinfo->si_lock);
    return test_bit(ld->ld_selectinfo->si_ready_exception, sb->sb_sd) ? 1 : 0;
}

int do_ldap_select(LDAP *ld, struct timeval *timeout, Sockbuf *sb, int mode, int depth, const uint64_t *woken_since)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "do_ldap_select\n");
    LDAPSelectInfo *si = ld->ld_selectinfo;
    PollSet fds;
    bool complete = true;
    uint64_t generation = 0;
    uint64_t wakeups = 0;
    // Collects the descriptors to wait on (under si_lock).
    auto gather = [&] {
        fds.clear();
        complete = true;
        generation = si->si_generation;
        if (mode == 1) {
            if (sb != nullptr && sb->sb_sd >= 0) {
                mark_interest(si, si->si_write, sb->sb_sd);
                complete = fds.push(sb->sb_sd, POLLOUT);
            }
        } else {
            for_each_in_use(si, [&](int sd) {
                short events = (test_bit(si->si_read, sd) ? POLLIN : 0) | (test_bit(si->si_exception, sd) ? POLLPRI : 0);
                if (events != 0)
                    complete = complete && fds.push(sd, events);
            });
        }
    };
    if (si != nullptr) {
        std::lock_guard<std::mutex> guard(si->si_lock);
        gather();
        wakeups = woken_since != nullptr ? *woken_since : si->si_wakeups;
    }

    int rc;
    int saved_errno = 0;
    if (!complete) {
        rc = -1;
        saved_errno = ENOMEM;
    } else if (fds.empty() && timeout == nullptr) {
        // Nothing could ever become ready: report a failure rather than
        // waiting for ever.
        rc = -1;
        saved_errno = EBADF;
    } else {
        // A wait for input looks again every so often whether another
        // thread has opened a connection meanwhile (a referral it chases)
        // whose answer this wait must see, and then waits on that too. A
        // signal that interrupts the wait does not end it: the wait resumes
        // with the time left.
        constexpr int slice_ms = 100;
        const bool sliced = mode == 0 && si != nullptr;
        const int total = poll_timeout_ms(timeout);
        const auto start = std::chrono::steady_clock::now();
        auto spent_ms = [&start] {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        };
        for (;;) {
            int ms;
            if (total < 0) {
                ms = sliced ? slice_ms : -1;
            } else {
                long long left = total - spent_ms();
                if (left < 0)
                    left = 0;
                ms = static_cast<int>(sliced && left > slice_ms ? slice_ms : left);
            }
            rc = poll(fds.data(), fds.size(), ms);
            saved_errno = errno;
            if (rc < 0 && saved_errno == EINTR)
                continue;
            if (rc != 0 || !sliced)
                break;
            if (total >= 0 && spent_ms() >= total)
                break;
            std::lock_guard<std::mutex> guard(si->si_lock);
            if (si->si_wakeups != wakeups) {
                // Woken (ldap_wake_waits): reported like a signal, so the
                // caller looks again and goes on waiting if it must.
                rc = -1;
                saved_errno = EINTR;
                break;
            }
            if (si->si_generation != generation)
                gather();
            if (!complete) {
                rc = -1;
                saved_errno = ENOMEM;
                break;
            }
        }
    }

    if (!session_retake(ld, depth)) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Could not lock ld global lock\n");
        return -99;
    }
    if (si != nullptr) {
        std::lock_guard<std::mutex> guard(si->si_lock);
        if (mode == 1) {
            for (const struct pollfd &p : fds) {
                clear_bit(si->si_ready_write, p.fd);
                if (rc <= 0)
                    continue;
                if (p.revents & (POLLERR | POLLNVAL)) {
                    LDAP_TRACE(LDAP_TRC_GENERAL, "Error pending during write select\n");
                    rc = -1;
                    saved_errno = EPIPE;
                } else if (p.revents & (POLLOUT | POLLHUP)) {
                    set_bit(si->si_ready_write, p.fd);
                }
            }
        } else {
            // Only descriptors in use can have ready bits from earlier waits.
            for_each_in_use(si, [si](int sd) {
                clear_bit(si->si_ready_read, sd);
                clear_bit(si->si_ready_exception, sd);
            });
            for (const struct pollfd &p : fds) {
                if (rc <= 0)
                    break;
                // As with select(): a socket with an error or a hang-up is
                // readable (the read reports it after any data still
                // queued); the exception condition is out-of-band data, or
                // a descriptor that is no longer open.
                if (p.revents & (POLLIN | POLLHUP | POLLERR))
                    set_bit(si->si_ready_read, p.fd);
                if (p.revents & (POLLPRI | POLLNVAL))
                    set_bit(si->si_ready_exception, p.fd);
            }
        }
    }
    if (rc < 0) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        errno = saved_errno;
    }
    return rc;
}

char *host_connected_to(Sockbuf *sb)
{
    if (sb == nullptr || sb->sb_sd < 0)
        return nullptr;
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    if (getpeername(sb->sb_sd, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0)
        return nullptr;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        return nullptr;
    char name[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), len, name, sizeof(name), nullptr, 0,
                         NI_NAMEREQD);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "host_connected_to: oxr_gethostbyaddr failed, rc=%d.\n", rc);
        return nullptr;
    }
    return strdup(name);
}

int ldap_get_connected_host(LDAP *ld, LDAPConn *conn, char **host)
{
    if (host == nullptr)
        return LDAP_PARAM_ERROR;
    *host = nullptr;
    if (conn == nullptr) {
        if (!ld->ld_connected && open_default_connection(ld) != 0) {
            ld->ld_errno = LDAP_CONNECT_ERROR;
            return LDAP_CONNECT_ERROR;
        }
        conn = ld->ld_defconn;
    }
    if (conn == nullptr) {
        ld->ld_errno = LDAP_CONNECT_ERROR;
        return LDAP_CONNECT_ERROR;
    }
    if (conn->lconn_host == nullptr)
        conn->lconn_host = host_connected_to(conn->lconn_sb);
    int rc = LDAP_LOCAL_ERROR;
    if (conn->lconn_host != nullptr) {
        *host = strdup(conn->lconn_host);
        rc = *host != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }
    ld->ld_errno = rc;
    return rc;
}
