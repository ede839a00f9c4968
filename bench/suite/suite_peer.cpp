// The works of bench/run with Debian's OpenLDAP libldap/liblber 2.5 (built
// against the peer's own headers and libraries only), and a bare OpenSSL
// client doing the ldaps cycle with raw LDAP messages, and a raw socket
// client doing the small searches with precomputed bytes (the floor of what
// any client pays for them).
//   suite_peer walk N | small N URL | threads T M URL | encode N | cycle N PORT CA | openssl-cycle N PORT CA
//              | raw-small N URL | raw-small-peek N URL
#include <lber.h>
#include <ldap.h>

#include "suite_body.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>

namespace {

// Runs the shared works over libldap and adds two clients that do the same exchanges without it:
// openssl_cycle sends ready-made LDAP messages over TLS, RawClient over a plain socket. main
// chooses by work name and exact argument count and passes a client type or lambda to a suite
// template, so the variants share warm-up, timing and output. Both bare clients cut the byte
// stream into messages with the pdu helpers and read until the message they wait for. Bytes beyond
// it are kept in the caller's buffer by read_until, but make a RawClient search fail.
constexpr const char *kBase = "o=example";

class Client {
public:
    explicit Client(const std::string &url)
    {
        // Takes the whole URL, scheme included. libldap connects only at the first operation, so
        // ok() says that a handle exists, not that the server answered; in the walk, connecting
        // falls inside the measured span.
        if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS)
            ld_ = nullptr;
        int version = LDAP_VERSION3;
        if (ld_ != nullptr)
            ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Client()
    {
        if (ld_ != nullptr)
            ldap_unbind_ext_s(ld_, nullptr, nullptr);
    }
    bool ok() const { return ld_ != nullptr; }

    LDAPMessage *search_all(const char *base)
    {
        LDAPMessage *res = nullptr;
        // The null attribute list asks for all user attributes, the null timeout waits without
        // limit, and the last 0 requests no size limit. The caller releases the chain through
        // free.
        if (ldap_search_ext_s(ld_, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr,
                              0, &res) != LDAP_SUCCESS)
            suite::fail("search_all");
        return res;
    }

    size_t walk(LDAPMessage *res)
    {
        size_t bytes = 0;
        for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
            // libldap allocates this cursor in ldap_first_attribute and moves it in
            // ldap_next_attribute, so it is released only after the loop.
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
                struct berval **values = ldap_get_values_len(ld_, e, a);
                // An attribute without values adds nothing, whether the array is null or empty.
                for (int i = 0; values != nullptr && values[i] != nullptr; i++)
                    bytes += values[i]->bv_len;
                ldap_value_free_len(values);
                ldap_memfree(a);
            }
            // The 0 frees the cursor but not the buffer it points into, which belongs to the
            // message and goes with the result.
            ber_free(ber, 0);
        }
        return bytes;
    }

    void free(LDAPMessage *res) { ldap_msgfree(res); }

    bool base_search(const char *base)
    {
        LDAPMessage *res = nullptr;
        int rc = ldap_search_ext_s(ld_, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr,
                                   0, &res);
        bool good = rc == LDAP_SUCCESS && ldap_count_entries(ld_, res) == 1;
        ldap_msgfree(res);
        return good;
    }

    int search_async(const char *base)
    {
        int msgid = -1;
        // The id is valid only on success; suite::threads counts a negative one as a failed search
        // and does not wait for it.
        if (ldap_search_ext(ld_, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0,
                            &msgid) != LDAP_SUCCESS)
            return -1;
        return msgid;
    }

    bool wait(int msgid)
    {
        LDAPMessage *res = nullptr;
        // Matching on msgid leaves other threads' results for their own calls. The null timeout
        // blocks until the result is complete, and an error return of -1 matches neither type
        // below.
        int type = ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res);
        // The type of the chain's first message: its entry, or the result.
        bool good = (type == LDAP_RES_SEARCH_RESULT || type == LDAP_RES_SEARCH_ENTRY) &&
                    ldap_count_entries(ld_, res) == 1;
        ldap_msgfree(res);
        return good;
    }

private:
    LDAP *ld_ = nullptr;
};

size_t encode_entry(uint64_t *digest)
{
    // Kept across calls, so the measured encodings do not pay for filling the entry again.
    static const suite::EncodeEntry e;
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr || ber_printf(ber, "{it{s{", 7, 0x68UL, e.dn) == -1)
        suite::fail("encode");
    // Each pass writes one complete sequence of a name and a set of values. 'v' reads the value
    // array up to its null pointer, so each array in EncodeEntry must end with one.
    for (int i = 0; i < 12; i++)
        if (ber_printf(ber, "{s[v]}", e.names[i], e.values(i)) == -1)
            suite::fail("encode");
    if (ber_printf(ber, "}}}") == -1)
        suite::fail("encode");
    // Without a digest the function returns 1 in place of a length, so flattening stays out of the
    // measured loop. With one, the digest is overwritten on each call and so covers a single
    // encoding.
    size_t size = 1;
    if (digest != nullptr) {
        struct berval *flat = nullptr;
        if (ber_flatten(ber, &flat) != 0)
            suite::fail("flatten");
        *digest = suite::fnv1a(flat->bv_val, flat->bv_len);
        size = flat->bv_len;
        // ber_flatten made a separate copy, so it is freed apart from the element.
        ber_bvfree(flat);
    }
    ber_free(ber, 1);
    return size;
}

// ---- The bare OpenSSL client ----------------------------------------------------

// Reads whole messages until one whose operation is tag; false on failure.
bool read_until(SSL *ssl, std::vector<uint8_t> &buffer, uint8_t tag)
{
    // Bounds the wait to 1000 reads of at most 16384 bytes, should the wanted message not come.
    for (int reads = 0; reads < 1000; reads++) {
        for (;;) {
            auto frame = quv::test::pdu::frame(buffer);
            // Messages already buffered are used up before the next read, which could otherwise
            // block for bytes that are already here. Messages with another tag, such as the entry
            // ahead of the search's final result, are dropped.
            if (frame.status != quv::test::pdu::Frame::Status::complete)
                break;
            std::vector<uint8_t> message(buffer.begin(), buffer.begin() + static_cast<long>(frame.size));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(frame.size));
            if (quv::test::pdu::operation_tag(message) == tag)
                return true;
        }
        uint8_t chunk[16384];
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
    return false;
}

bool send_all(SSL *ssl, const std::vector<uint8_t> &pdu)
{
    // In its default mode SSL_write on a blocking socket reports success only once everything is
    // written, so a different count means failure.
    return SSL_write(ssl, pdu.data(), static_cast<int>(pdu.size())) == static_cast<int>(pdu.size());
}

// Connect, TLS handshake verifying 127.0.0.1 against the CA, anonymous
// bind, base search, unbind, close: the cycle the libraries do.
bool openssl_cycle(SSL_CTX *ctx, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    // As the libraries do for their TLS connections.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A new SSL object with no earlier session set on it, so each cycle pays for a full handshake.
    SSL *ssl = SSL_new(ctx);
    // Makes verification also require that the certificate names this address; it has to be set
    // before SSL_connect.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    std::vector<uint8_t> buffer;
    // The chain stops at the first failure. Each request waits for the reply to the one before,
    // and the ids 1, 2 and 3 follow that order; the unbind has no reply to read.
    bool good = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK &&
                send_all(ssl, quv::test::pdu::bind_request(1)) &&
                read_until(ssl, buffer, quv::test::pdu::kBindResponse) &&
                send_all(ssl, quv::test::pdu::search_request(2, kBase, 0)) &&
                read_until(ssl, buffer, quv::test::pdu::kSearchResultDone) &&
                send_all(ssl, quv::test::pdu::unbind_request(3));
    SSL_shutdown(ssl);
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed separately.
    SSL_free(ssl);
    close(fd);
    // OpenSSL's error queue belongs to the thread, so entries left by this cycle could mislead the
    // error checks of the next.
    ERR_clear_error();
    return good;
}

// The least a client can do for one synchronous base search on a plain
// connection: write the request's precomputed bytes, wait for the socket to
// be readable, read. Peek mode instead blocks in the read and leaves the
// answer in the socket (MSG_PEEK with a peek offset, discarded in batches
// after a request has gone out), so that the kernel sends no ACK of its own
// after the two segments of each answer and the next request carries it:
// that is what waiting in a blocking read can save below this floor.
class RawClient {
public:
    RawClient(const std::string &url, bool peek) : peek_(peek)
    {
        int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
        fd_ = socket(AF_INET, SOCK_STREAM | (peek_ ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0)
            return;
        // The non-blocking socket of the poll mode normally reports EINPROGRESS here; the poll
        // below then waits up to five seconds for the connection.
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd_);
            fd_ = -1;
            return;
        }
        struct pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, 5000);
        int zero = 0;
        // With an offset set, each peek starts where the last one ended; without it, every
        // MSG_PEEK would return the same first bytes again.
        if (peek_ && setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) != 0)
            suite::fail("SO_PEEK_OFF on TCP (Linux 6.10 or later)");
        // Built once so that encoding is not measured. The id 2 can be reused because each search
        // is finished before the next is sent.
        request_ = quv::test::pdu::search_request(2, kBase, 0);
        buffer_.resize(8192);
    }
    ~RawClient()
    {
        if (fd_ < 0)
            return;
        // Closing a TCP socket with unread data makes Linux reset the connection, so the peeked
        // answers are removed first.
        discard();
        auto unbind = quv::test::pdu::unbind_request(3);
        send(fd_, unbind.data(), unbind.size(), MSG_NOSIGNAL);
        close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool base_search(const char *)
    {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE. A partly
        // sent request also counts as failure.
        if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(request_.size()))
            return false;
        // Sent after the request, which acknowledged everything received.
        if (peeked_ >= 16384)
            discard();
        size_t filled = 0;
        size_t used = 0;
        int entries = 0;
        for (;;) {
            // The messages completed by the last read.
            for (;;) {
                // Looks only at the bytes in [used, filled). If an entry of 150 bytes comes first,
                // used becomes 150 and the loop reads on; a final message of 14 bytes then brings
                // both to 164 and ends the search.
                auto frame = quv::test::pdu::frame({buffer_.data() + used, filled - used});
                if (frame.status != quv::test::pdu::Frame::Status::complete)
                    break;
                std::span<const uint8_t> message(buffer_.data() + used, frame.size);
                used += frame.size;
                auto tag = quv::test::pdu::operation_tag(message);
                if (tag == quv::test::pdu::kSearchResultEntry) {
                    entries++;
                } else if (tag == quv::test::pdu::kSearchResultDone) {
                    if (peek_)
                        peeked_ += used;
                    // The next call starts with an empty buffer, so surplus bytes would be lost
                    // and are refused here.
                    return used == filled && entries == 1 && quv::test::pdu::result_code(message) == 0;
                } else {
                    return false;
                }
            }
            if (!peek_) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, -1) != 1)
                    return false;
            }
            ssize_t n = recv(fd_, buffer_.data() + filled, buffer_.size() - filled, peek_ ? MSG_PEEK : 0);
            // EAGAIN and EINTR lead to another round; a return of 0 means that the server closed
            // the connection.
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
                return false;
            if (n > 0)
                filled += static_cast<size_t>(n);
            // The buffer is never grown, so a whole answer must stay below 8192 bytes.
            if (filled == buffer_.size())
                return false;
        }
    }

private:
    void discard()
    {
        // On TCP, MSG_TRUNC drops the bytes without copying them, hence the null buffer. Only the
        // counted bytes go, so an answer that has just arrived stays, and the kernel moves the
        // peek offset back by the amount removed.
        if (peeked_ > 0)
            recv(fd_, nullptr, peeked_, MSG_TRUNC | MSG_DONTWAIT);
        peeked_ = 0;
    }

    int fd_ = -1;
    bool peek_;
    // Bytes of finished answers still in the socket; it stays 0 outside peek mode. With answers of
    // 300 bytes it reaches 16500 after 55 searches, and the 56th discards them.
    size_t peeked_ = 0;
    quv::test::pdu::Bytes request_;
    std::vector<uint8_t> buffer_;
};

// suite::small constructs its client from a URL alone, so the mode has to be part of the type.
template <bool Peek>
struct RawSmall : RawClient {
    explicit RawSmall(const std::string &url) : RawClient(url, Peek) {}
};

} // namespace

int main(int argc, char **argv)
{
    std::string work = argc > 1 ? argv[1] : "";
    int cpu = suite::env_cpu("BENCH_CLIENT_CPU");
    if (work == "walk" && argc == 3)
        return suite::walk<Client>(std::atoi(argv[2]), cpu, suite::env_cpu("BENCH_SERVER_CPU"));
    if (work == "small" && argc == 4)
        return suite::small<Client>(std::atoi(argv[2]), argv[3], kBase, cpu);
    if (work == "threads" && argc == 5)
        return suite::threads<Client>(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], kBase,
                                      std::getenv("BENCH_THREAD_CPUS"));
    if (work == "encode" && argc == 3)
        return suite::encode(std::atoi(argv[2]), cpu, encode_entry);
    if (work == "cycle" && argc == 5) {
        std::string url = std::string("ldaps://127.0.0.1:") + argv[3];
        int hard = LDAP_OPT_X_TLS_HARD;
        // Options set on a null handle become the defaults of handles created later, so this must
        // come before the first cycle.
        if (ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, argv[4]) != LDAP_OPT_SUCCESS ||
            ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard) != LDAP_OPT_SUCCESS)
            suite::fail("TLS options");
        return suite::cycles(std::atoi(argv[2]), cpu, [&url] {
            LDAP *ld = nullptr;
            if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS)
                return false;
            int version = LDAP_VERSION3;
            ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
            // An empty password with a null name makes the simple bind anonymous.
            struct berval cred = {0, nullptr};
            LDAPMessage *res = nullptr;
            bool good = ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) ==
                            LDAP_SUCCESS &&
                        ldap_search_ext_s(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                          nullptr, 0, &res) == LDAP_SUCCESS &&
                        ldap_count_entries(ld, res) == 1;
            ldap_msgfree(res);
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            return good;
        });
    }
    if (work == "openssl-cycle" && argc == 5) {
        // Shared by all cycles, so the CA file is read once, outside the measured span.
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, argv[4], nullptr) != 1)
            suite::fail("TLS context");
        // With this mode a certificate that does not verify fails the handshake itself.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        int port = std::atoi(argv[3]);
        return suite::cycles(std::atoi(argv[2]), cpu, [ctx, port] { return openssl_cycle(ctx, port); });
    }
    if (work == "raw-small" && argc == 4)
        return suite::small<RawSmall<false>>(std::atoi(argv[2]), argv[3], kBase, cpu);
    if (work == "raw-small-peek" && argc == 4)
        return suite::small<RawSmall<true>>(std::atoi(argv[2]), argv[3], kBase, cpu);
    std::fprintf(stderr,
                 "usage: %s walk N | small N URL | threads T M URL | encode N | cycle N PORT CA | "
                 "openssl-cycle N PORT CA | raw-small N URL | raw-small-peek N URL\n",
                 argv[0]);
    return 2;
}
