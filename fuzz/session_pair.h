// A session whose default connection is one end of a socket pair, for
// targets that feed arbitrary bytes to the library as a server's response
// stream, and the network isolation such targets need: referrals in the
// input name arbitrary hosts, so the target runs in a network namespace of
// its own where no interface is up, and a chase fails at once without
// anything leaving the machine.
#ifndef QUV_FUZZ_SESSION_PAIR_H
#define QUV_FUZZ_SESSION_PAIR_H

#include <ldap.h>

#include <libldap/internal.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Moves the process into a network namespace of its own. False when none can
// be made; the caller must then keep the library from connecting anywhere.
inline bool isolate_network()
{
    return unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

// A new session connected to *peer, the other end of the pair (both ends
// non-blocking), or null.
inline LDAP *session_on_socket_pair(int *peer)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return nullptr;
    LDAP *ld = ldap_init("fuzz.invalid", 0);
    if (ld == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    {
        SessionGuard guard(ld);
        ld->ld_sb->sb_sd = fds[0];
        LDAPConn *lc = new_connection(ld, nullptr, 1, 0);
        if (lc != nullptr) {
            ld->ld_defconn = lc;
            lc->lconn_refcnt++;
            ld->ld_connected = 1;
        }
    }
    *peer = fds[1];
    return ld;
}

// Writes the input to the peer end as far as the socket takes it and closes
// that end, so that the session reads the bytes and then the end of the stream.
inline void feed_and_close(int peer, const uint8_t *data, size_t size)
{
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(peer, data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    close(peer);
}

#endif
