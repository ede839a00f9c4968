// BER stream I/O: whole PDUs between a BerElement and a connected socket.
//
// Writers never raise SIGPIPE: plain sockets are written with MSG_NOSIGNAL, so
// a peer that has gone away turns into a failed write. Readers never allocate
// on a length they have only been told about: a PDU's buffer starts small and
// grows as its bytes actually arrive, and no announced length above
// BER_MAX_PDU_LENGTH is accepted, so that length + 1 can never wrap.
//
// The session engine runs its sockets non-blocking; the PDU reader is
// resumable, keeping a PDU in progress in the element (ber_rwptr) and never
// consuming a partial header, so a connection that delivers part of a PDU
// does not hold up its reader.
#include "io.h"

#include "libdebug/trace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quv {

std::atomic<SecureSocketIo> tav_secure_soc_read_fn{nullptr};
std::atomic<SecureSocketIo> tav_secure_soc_write_fn{nullptr};
std::atomic<SecureErrorName> tav_error_name_fn{nullptr};

void sockbuf_free_buffers(Sockbuf *sb)
{
    if (sb == nullptr)
        return;
    std::free(sb->sb_buf);
    sb->sb_buf = sb->sb_ptr = sb->sb_end = nullptr;
    if (sb->sb_addrs != nullptr) {
        for (int i = 0; i < sb->sb_naddr; i++)
            std::free(sb->sb_addrs[i]);
        std::free(sb->sb_addrs);
        sb->sb_addrs = nullptr;
    }
    std::free(sb->sb_fromaddr);
    sb->sb_fromaddr = nullptr;
    sb->sb_naddr = 0;
}

} // namespace quv

namespace {

// The content buffer of a PDU starts at this size (or the PDU's length when
// that is smaller) and doubles as its bytes arrive.
constexpr size_t initial_pdu_capacity = 64 * 1024;

size_t first_pdu_capacity(ber_len_t length)
{
    return length < initial_pdu_capacity ? static_cast<size_t>(length) : initial_pdu_capacity;
}

// The capacity after a full one: twice as much, but no more than the PDU.
size_t next_pdu_capacity(size_t capacity, ber_len_t length)
{
    return capacity * 2 < length ? capacity * 2 : static_cast<size_t>(length);
}

// Marks the end of a stream in errno, so that callers of ber_socket_read can
// tell it from a socket that has nothing ready.
constexpr int end_of_stream_errno = ECONNRESET;

const char *toolkit_error_name(int code)
{
    quv::SecureErrorName name = quv::tav_error_name_fn.load(std::memory_order_acquire);
    const char *text = name != nullptr ? name(code) : nullptr;
    return text != nullptr ? text : "";
}

void *secure_handle(const Sockbuf *sb)
{
    return *static_cast<void *const *>(sb->sb_ssl);
}

bool would_block_errno(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Waits until the socket has input (POLLIN) or room (POLLOUT), at most
// timeout_ms milliseconds (-1: no limit). Used by the blocking readers and the
// stalled-write retry; poll has no limit on descriptor numbers.
void wait_for_socket(int sd, short events, int timeout_ms)
{
    struct pollfd pfd;
    pfd.fd = sd;
    pfd.events = events;
    pfd.revents = 0;
    while (poll(&pfd, 1, timeout_ms) < 0 && errno == EINTR) {
    }
}

bool allocate_read_ahead(Sockbuf *sb)
{
    if (sb->sb_buf != nullptr)
        return true;
    sb->sb_buf = static_cast<char *>(std::malloc(SB_READ_AHEAD_SIZE + 1));
    if (sb->sb_buf == nullptr)
        return false;
    sb->sb_ptr = sb->sb_end = sb->sb_buf;
    return true;
}

// Result of looking for a complete PDU header in the read-ahead bytes.
enum class Header { complete, incomplete, malformed };

// Parses the tag (at most 8 bytes) and the length (short form, or at most 8
// length bytes) at the start of [begin, end).
Header parse_header(const char *begin, const char *end, ber_tag_t *tag, ber_len_t *length,
                    size_t *used)
{
    const auto *p = reinterpret_cast<const unsigned char *>(begin);
    const auto *e = reinterpret_cast<const unsigned char *>(end);
    if (p == nullptr || p >= e)
        return Header::incomplete;
    ber_tag_t t = *p++;
    if ((t & 0x1F) == 0x1F) {
        for (int count = 1;; count++) {
            if (count == 8)
                return Header::malformed;
            if (p >= e)
                return Header::incomplete;
            unsigned char byte = *p++;
            t = (t << 8) | byte;
            if ((byte & 0x80) == 0)
                break;
        }
    }
    if (p >= e)
        return Header::incomplete;
    unsigned char first = *p++;
    ber_len_t len = first;
    if (first & 0x80) {
        size_t count = first & 0x7F;
        if (count == 0 || count > sizeof(ber_len_t))
            return Header::malformed;
        if (static_cast<size_t>(e - p) < count)
            return Header::incomplete;
        len = 0;
        for (size_t i = 0; i < count; i++)
            len = (len << 8) | *p++;
    }
    *tag = t;
    *length = len;
    *used = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(begin));
    return Header::complete;
}

quv::ReadEnd read_failure_kind(int error)
{
    return would_block_errno(error) ? quv::ReadEnd::would_block : quv::ReadEnd::failed;
}

// Appends more bytes to the unread part of the read-ahead buffer, moving the
// unread bytes to its start first. Used while a header is incomplete, so a
// header split between reads is never lost.
bool read_more_header(Sockbuf *sb, quv::ReadEnd *end)
{
    if (!allocate_read_ahead(sb)) {
        *end = quv::ReadEnd::failed;
        return false;
    }
    size_t unread = static_cast<size_t>(sb->sb_end - sb->sb_ptr);
    if (sb->sb_ptr != sb->sb_buf) {
        std::memmove(sb->sb_buf, sb->sb_ptr, unread);
        sb->sb_ptr = sb->sb_buf;
        sb->sb_end = sb->sb_buf + unread;
    }
    long want = static_cast<long>(SB_READ_AHEAD_SIZE - unread);
    if (sb->sb_options & SB_OPT_NO_READ_AHEAD)
        want = 1;
    long got = ber_socket_read(sb, sb->sb_end, want);
    if (got <= 0) {
        *end = read_failure_kind(errno);
        return false;
    }
    sb->sb_end += got;
    return true;
}

// Releases the content buffer of a PDU in progress and makes the element idle.
void drop_pdu_in_progress(BerElement *ber)
{
    std::free(ber->ber_buf);
    ber->ber_buf = ber->ber_ptr = ber->ber_end = ber->ber_rwptr = nullptr;
}

// Doubles the content buffer of a PDU being read (up to its length),
// keeping the fill position. The capacity is ber_end - ber_buf while reading.
bool grow_pdu_buffer(BerElement *ber, ber_len_t length)
{
    size_t capacity = static_cast<size_t>(ber->ber_end - ber->ber_buf);
    size_t filled = static_cast<size_t>(ber->ber_rwptr - ber->ber_buf);
    size_t wanted = next_pdu_capacity(capacity, length);
    char *buffer = static_cast<char *>(std::realloc(ber->ber_buf, wanted + 1));
    if (buffer == nullptr)
        return false;
    ber->ber_buf = buffer;
    ber->ber_ptr = buffer;
    ber->ber_rwptr = buffer + filled;
    ber->ber_end = buffer + wanted;
    return true;
}

bool start_pdu(Sockbuf *sb, BerElement *ber, ber_tag_t tag, ber_len_t length)
{
    if ((sb->sb_options & SB_OPT_MAX_INCOMING) && length > sb->sb_max_incoming) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_get_next: PDU length %lu above the accepted maximum %lu\n",
                   static_cast<unsigned long>(length), static_cast<unsigned long>(sb->sb_max_incoming));
        return false;
    }
    if (length > quv::BER_MAX_PDU_LENGTH) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_get_next: PDU length %lu refused\n",
                   static_cast<unsigned long>(length));
        return false;
    }
    size_t capacity = first_pdu_capacity(length);
    char *buffer = static_cast<char *>(std::malloc(capacity + 1));
    if (buffer == nullptr)
        return false;
    ber->ber_buf = ber->ber_ptr = ber->ber_rwptr = buffer;
    ber->ber_end = buffer + capacity;
    ber->ber_tag = tag;
    ber->ber_len = length;
    return true;
}

void trace_received(const char *who, BerElement *ber, int sd, bool with_fd)
{
    if (!quv::trace_class_enabled(LDAP_TRC_BER))
        return;
    LDAP_TRACE(LDAP_TRC_BER, "%s: tag 0x%lx len=%ld contents:\n", who, static_cast<unsigned long>(ber->ber_tag),
               static_cast<long>(ber->ber_len));
    if (with_fd)
        ber_dump_with_fd(ber, 1, sd);
    else
        ber_dump(ber, 1);
}

// Reads exactly length bytes into a new buffer that grows as they arrive,
// using the direct (unbuffered) blocking reader. Stores buffer and capacity.
bool read_direct_content(Sockbuf *sb, BerElement *ber, ber_len_t length)
{
    size_t capacity = first_pdu_capacity(length);
    char *buffer = static_cast<char *>(std::malloc(capacity + 1));
    if (buffer == nullptr)
        return false;
    size_t filled = 0;
    while (filled < length) {
        if (filled == capacity) {
            size_t wanted = next_pdu_capacity(capacity, length);
            char *grown = static_cast<char *>(std::realloc(buffer, wanted + 1));
            if (grown == nullptr) {
                std::free(buffer);
                return false;
            }
            buffer = grown;
            capacity = wanted;
        }
        size_t chunk = std::min<size_t>(capacity - filled, LONG_MAX);
        if (BerReadDirect(sb, buffer + filled, static_cast<long>(chunk)) != 0) {
            std::free(buffer);
            return false;
        }
        filled += chunk;
    }
    buffer[length] = '\0';
    ber->ber_buf = ber->ber_ptr = buffer;
    ber->ber_end = buffer + length;
    return true;
}

// Starts or resumes sending an element: the bytes from ber_rwptr (ber_buf on
// a first flush) to ber_ptr, whose count it returns. With the BER class on it
// traces that count with trace_format (count, descriptor, re-flush mark) and
// dumps the bytes. A first flush starts at the PDU's beginning, where a bind
// request can be recognised; a re-flush shows only the frame of the dump.
long start_flush(const Sockbuf *sb, BerElement *ber, const char *trace_format)
{
    bool reflush = ber->ber_rwptr != nullptr && ber->ber_rwptr > ber->ber_buf;
    if (ber->ber_rwptr == nullptr)
        ber->ber_rwptr = ber->ber_buf;
    long towrite = static_cast<long>(ber->ber_ptr - ber->ber_rwptr);
    if (quv::trace_class_enabled(LDAP_TRC_BER)) {
        ldap_debug_print(LDAP_TRC_BER, trace_format, towrite, sb->sb_sd, reflush ? " (re-flush)" : "");
        if (reflush)
            ber_dump_masked(nullptr, 0);
        else
            ber_dump_masked(ber->ber_rwptr, static_cast<ber_len_t>(towrite));
    }
    return towrite;
}

} // namespace

// ---- Low level ----------------------------------------------------------------

// The toolkit's secure write of at most INT_MAX bytes: 0 or the toolkit's
// code, with *count the bytes written; -1 when no toolkit is loaded.
static int secure_write(Sockbuf *sb, const char *buf, long len, int *count)
{
    quv::SecureSocketIo write_fn = quv::tav_secure_soc_write_fn.load(std::memory_order_acquire);
    *count = 0;
    if (write_fn == nullptr)
        return -1;
    return write_fn(secure_handle(sb), const_cast<char *>(buf), static_cast<int>(std::min<long>(len, INT_MAX)),
                    count);
}

// One write of at most 65535 bytes (plain), or the secure write. Returns the
// bytes written, 0 when the socket cannot take any now (the caller retries
// until its limit), -1 on a failure. A secure write is worth retrying only
// when the toolkit reports that it would block: any other toolkit code means
// the connection is broken, so it fails at once instead of being retried for
// minutes.
int BerWrite(Sockbuf *sb, const char *buf, long len)
{
    if (sb == nullptr || buf == nullptr || len < 0)
        return -1;
    if (sb->sb_ssl != nullptr) {
        int count = 0;
        int rc = secure_write(sb, buf, len, &count);
        if (rc == -1)
            return -1;
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "BerWrite() tav_secure_soc_write() rc=%d %s\n", rc, toolkit_error_name(rc));
            if (rc != quv::TAV_WOULD_BLOCK)
                return -1;
        }
        return count;
    }
    size_t chunk = static_cast<size_t>(std::min<long>(len, 65535));
    for (;;) {
        ssize_t n = send(sb->sb_sd, buf, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(sb->sb_sd, buf, chunk);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (would_block_errno(errno))
            return 0;
        return -1;
    }
}

// One read: the bytes read, or -1 on end of stream (errno ECONNRESET), on
// nothing ready (errno EAGAIN) or on an error.
long ber_socket_read(Sockbuf *sb, char *buf, long len)
{
    if (sb == nullptr || buf == nullptr || len <= 0 || sb->sb_naddr > 0)
        return -1;
    if (sb->sb_ssl != nullptr) {
        quv::SecureSocketIo read_fn = quv::tav_secure_soc_read_fn.load(std::memory_order_acquire);
        if (read_fn == nullptr) {
            errno = EIO;
            return -1;
        }
        int count = 0;
        int asked = static_cast<int>(std::min<long>(len, INT_MAX));
        int rc = read_fn(secure_handle(sb), buf, asked, &count);
        sb->sb_ssl_drained = rc != 0 || count < asked;
        if (rc != 0) {
            if (rc != quv::TAV_IO_ERROR && rc != quv::TAV_WOULD_BLOCK)
                LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_socket_read: tav_secure_soc_read() rc=%d %s\n", rc,
                           toolkit_error_name(rc));
            errno = rc == quv::TAV_WOULD_BLOCK ? EAGAIN : end_of_stream_errno;
            return -1;
        }
        if (count <= 0) {
            errno = EAGAIN;
            return -1;
        }
        return count;
    }
    for (;;) {
        ssize_t n = read(sb->sb_sd, buf, static_cast<size_t>(len));
        if (n > 0)
            return static_cast<long>(n);
        if (n == 0) {
            errno = end_of_stream_errno;
            return -1;
        }
        if (errno != EINTR)
            return -1;
    }
}

int ber_filbuf(Sockbuf *sb, long len)
{
    if (sb == nullptr || !allocate_read_ahead(sb))
        return -1;
    long want = static_cast<long>(SB_READ_AHEAD_SIZE);
    if ((sb->sb_options & SB_OPT_NO_READ_AHEAD) && len > 0 && len < want)
        want = len;
    long got = ber_socket_read(sb, sb->sb_buf, want);
    if (got <= 0)
        return -1;
    sb->sb_ptr = sb->sb_buf + 1;
    sb->sb_end = sb->sb_buf + got;
    return static_cast<unsigned char>(sb->sb_buf[0]);
}

long BerRead(Sockbuf *sb, char *buf, long len)
{
    if (sb == nullptr || buf == nullptr || len < 0)
        return -1;
    long delivered = 0;
    while (delivered < len) {
        if (quv::sockbuf_has_buffered(sb)) {
            long n = std::min<long>(len - delivered, sb->sb_end - sb->sb_ptr);
            std::memcpy(buf + delivered, sb->sb_ptr, static_cast<size_t>(n));
            sb->sb_ptr += n;
            delivered += n;
            continue;
        }
        int c = ber_filbuf(sb, len - delivered);
        if (c < 0)
            break;
        buf[delivered++] = static_cast<char>(c);
    }
    return delivered > 0 || len == 0 ? delivered : -1;
}

// Reads exactly len bytes past the read-ahead buffer, waiting for input when
// the socket has none ready. 0 or -1.
int BerReadDirect(Sockbuf *sb, char *buf, long len)
{
    if (sb == nullptr || (buf == nullptr && len > 0))
        return -1;
    long done = 0;
    while (done < len) {
        long n = ber_socket_read(sb, buf + done, len - done);
        if (n > 0) {
            done += n;
            continue;
        }
        if (!would_block_errno(errno))
            return -1;
        wait_for_socket(sb->sb_sd, POLLIN, -1);
    }
    return 0;
}

// ---- Non-blocking low level -------------------------------------------------------

int BerWrite_nb(Sockbuf *sb, const char *buf, long len)
{
    if (sb == nullptr || buf == nullptr || len < 0)
        return -1;
    if (sb->sb_ssl != nullptr) {
        int count = 0;
        int rc = secure_write(sb, buf, len, &count);
        if (rc == -1)
            return -1;
        if (rc == quv::TAV_WOULD_BLOCK)
            return count > 0 ? count : -11;
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR, "BerWrite() tav_secure_soc_write() rc=%d %s\n", rc, toolkit_error_name(rc));
            return -1;
        }
        return count;
    }
    size_t chunk = static_cast<size_t>(std::min<long>(len, 65535));
    for (;;) {
        ssize_t n = send(sb->sb_sd, buf, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            n = write(sb->sb_sd, buf, chunk);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return would_block_errno(errno) ? -11 : -1;
    }
}

long ber_socket_read_nb(Sockbuf *sb, char *buf, long len, int *would_block)
{
    if (would_block != nullptr)
        *would_block = 0;
    if (sb == nullptr || buf == nullptr || len <= 0 || sb->sb_naddr > 0)
        return -1;
    if (sb->sb_ssl != nullptr) {
        quv::SecureSocketIo read_fn = quv::tav_secure_soc_read_fn.load(std::memory_order_acquire);
        if (read_fn == nullptr)
            return -1;
        int count = 0;
        int asked = static_cast<int>(std::min<long>(len, INT_MAX));
        int rc = read_fn(secure_handle(sb), buf, asked, &count);
        sb->sb_ssl_drained = rc != 0 || count < asked;
        if (rc == quv::TAV_WOULD_BLOCK) {
            if (would_block != nullptr)
                *would_block = 11;
            return 0;
        }
        if (rc != 0) {
            if (rc != quv::TAV_IO_ERROR)
                LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_socket_read: tav_secure_soc_read() rc=%d %s\n", rc,
                           toolkit_error_name(rc));
            return -1;
        }
        return count;
    }
    for (;;) {
        ssize_t n = recv(sb->sb_sd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            n = read(sb->sb_sd, buf, static_cast<size_t>(len));
        if (n > 0)
            return static_cast<long>(n);
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        int error = errno;
        LDAP_TRACE(LDAP_TRC_BER, "ber_socket_read: sd=%d errno=%d EWOULDBLOCK=%d EAGAIN=%d\n", sb->sb_sd, error,
                   EWOULDBLOCK, EAGAIN);
        if (would_block_errno(error)) {
            if (would_block != nullptr)
                *would_block = 11;
            return 0;
        }
        return -1;
    }
}

int BerReadDirect_nb(Sockbuf *sb, char *buf, long len, long *left)
{
    long done = 0;
    while (done < len) {
        int would_block = 0;
        long n = ber_socket_read_nb(sb, buf + done, len - done, &would_block);
        if (n < 0)
            return -1;
        if (n == 0) {
            if (would_block == 11) {
                if (left != nullptr)
                    *left = len - done;
                return 11;
            }
            return -1;
        }
        done += n;
    }
    if (left != nullptr)
        *left = 0;
    return 0;
}

// ---- Blocking PDU transfer -----------------------------------------------------------

int ber_flush(Sockbuf *sb, BerElement *ber, int freeit)
{
    if (sb == nullptr || ber == nullptr)
        return -1;
    long towrite = start_flush(sb, ber, "ber_flush: %ld bytes to sd=%d%s\n");
    if (sb->sb_options & (SB_OPT_TO_FILE | SB_OPT_TO_FILE_ONLY)) {
        ssize_t written = write(sb->sb_fd, ber->ber_buf, static_cast<size_t>(towrite));
        if (sb->sb_options & SB_OPT_TO_FILE_ONLY) {
            int rc = written == towrite ? 0 : -1;
            if (rc == 0 && freeit)
                ber_free(ber, 1);
            return rc;
        }
    }
    int retries = 0;
    while (towrite > 0) {
        if (sb->sb_naddr > 0)
            return -1;
        int n = BerWrite(sb, ber->ber_rwptr, towrite);
        if (n < 0)
            return -1;
        if (n > 0) {
            ber->ber_rwptr += n;
            towrite -= n;
            retries = 0;
            continue;
        }
        retries++;
        if (retries > 6000) {
            LDAP_TRACE(LDAP_TRC_CONN, "ERROR: write to sd=%d TIMED OUT!\n", sb->sb_sd);
            return -1;
        }
        if (retries % 1200 == 1)
            LDAP_TRACE(LDAP_TRC_CONN, "Warning: write to sd=%d retried %d times...\n", sb->sb_sd, retries);
        // Each stalled attempt waits at most 50 ms; a plain socket is woken
        // as soon as it can take bytes again.
        if (sb->sb_ssl == nullptr)
            wait_for_socket(sb->sb_sd, POLLOUT, 50);
        else
            usleep(50 * 1000);
    }
    if (freeit)
        ber_free(ber, 1);
    return 0;
}

namespace quv {

bool can_write_first(const Sockbuf *sb)
{
    return sb != nullptr && sb->sb_sd >= 0 && sb->sb_naddr == 0 &&
           (sb->sb_options & (SB_OPT_TO_FILE | SB_OPT_TO_FILE_ONLY)) == 0;
}

int ber_flush_now(Sockbuf *sb, BerElement *ber)
{
    long towrite = start_flush(sb, ber, "ber_flush: %ld bytes to sd=%d%s\n");
    while (towrite > 0) {
        int n = BerWrite_nb(sb, ber->ber_rwptr, towrite);
        if (n == -11)
            return 11;
        if (n < 1)
            return -1;
        ber->ber_rwptr += n;
        towrite -= n;
    }
    return 0;
}

ber_tag_t ber_get_next_ex(Sockbuf *sb, ber_len_t *len, BerElement *ber, ReadEnd *end)
{
    ReadEnd ignored;
    if (end == nullptr)
        end = &ignored;
    *end = ReadEnd::failed;
    if (sb == nullptr || ber == nullptr)
        return LBER_DEFAULT;
    LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");

    if (ber->ber_rwptr == nullptr) {
        ber_tag_t tag = 0;
        ber_len_t length = 0;
        size_t used = 0;
        for (;;) {
            Header header = parse_header(sb->sb_ptr, sb->sb_end, &tag, &length, &used);
            if (header == Header::complete)
                break;
            if (header == Header::malformed) {
                LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_get_next: malformed PDU header\n");
                return LBER_DEFAULT;
            }
            if (!read_more_header(sb, end))
                return LBER_DEFAULT;
        }
        sb->sb_ptr += used;
        // A PDU without contents is not delivered (it cannot hold a message).
        if (length == 0 || !start_pdu(sb, ber, tag, length))
            return LBER_DEFAULT;
    }

    for (;;) {
        size_t filled = static_cast<size_t>(ber->ber_rwptr - ber->ber_buf);
        size_t left = static_cast<size_t>(ber->ber_len) - filled;
        if (left == 0)
            break;
        size_t capacity = static_cast<size_t>(ber->ber_end - ber->ber_buf);
        if (filled == capacity && !grow_pdu_buffer(ber, ber->ber_len))
            return LBER_DEFAULT;
        capacity = static_cast<size_t>(ber->ber_end - ber->ber_buf);
        size_t room = std::min(left, capacity - filled);
        if (sockbuf_has_buffered(sb)) {
            size_t n = std::min(room, static_cast<size_t>(sb->sb_end - sb->sb_ptr));
            std::memcpy(ber->ber_rwptr, sb->sb_ptr, n);
            sb->sb_ptr += n;
            ber->ber_rwptr += n;
            continue;
        }
        long got;
        if (room >= SB_READ_AHEAD_SIZE || (sb->sb_options & SB_OPT_NO_READ_AHEAD)) {
            // Large remainders go straight into the PDU's buffer.
            got = ber_socket_read(sb, ber->ber_rwptr, static_cast<long>(std::min<size_t>(room, LONG_MAX)));
            if (got > 0) {
                ber->ber_rwptr += got;
                continue;
            }
        } else {
            if (!allocate_read_ahead(sb))
                return LBER_DEFAULT;
            got = ber_socket_read(sb, sb->sb_buf, static_cast<long>(SB_READ_AHEAD_SIZE));
            if (got > 0) {
                sb->sb_ptr = sb->sb_buf;
                sb->sb_end = sb->sb_buf + got;
                continue;
            }
        }
        *end = read_failure_kind(errno);
        return LBER_DEFAULT;
    }

    ber->ber_end = ber->ber_buf + ber->ber_len;
    *ber->ber_end = '\0';
    ber->ber_ptr = ber->ber_buf;
    trace_received("ber_get_next", ber, sb->sb_sd, false);
    if (len != nullptr)
        *len = ber->ber_len;
    ber->ber_rwptr = nullptr;
    *end = ReadEnd::complete;
    return ber->ber_tag;
}

ber_len_t ber_drop_pdu_in_progress(BerElement *ber)
{
    if (ber == nullptr || ber->ber_rwptr == nullptr || ber->ber_buf == nullptr)
        return 0;
    ber_len_t left = ber->ber_len - static_cast<ber_len_t>(ber->ber_rwptr - ber->ber_buf);
    drop_pdu_in_progress(ber);
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_len = 0;
    return left;
}

bool ber_pdu_in_progress_message_id(const BerElement *ber, ber_int_t *id)
{
    if (ber == nullptr || ber->ber_rwptr == nullptr || ber->ber_buf == nullptr)
        return false;
    ber::Cursor cursor(ber->ber_buf, ber->ber_rwptr);
    ber_tag_t tag;
    const unsigned char *bytes;
    size_t length;
    if (!cursor.get_element(&tag, &bytes, &length) || tag != 0x02 || length == 0 || length > 4)
        return false;
    uint32_t value = (bytes[0] & 0x80) ? ~uint32_t(0) : 0;
    for (size_t i = 0; i < length; i++)
        value = (value << 8) | bytes[i];
    *id = static_cast<ber_int_t>(value);
    return true;
}

bool ber_skip_ex(Sockbuf *sb, ber_len_t *remaining, ReadEnd *end)
{
    *end = ReadEnd::failed;
    if (sb == nullptr || remaining == nullptr)
        return false;
    while (*remaining > 0) {
        if (!sockbuf_has_buffered(sb)) {
            if (!allocate_read_ahead(sb))
                return false;
            long want = static_cast<long>(std::min<ber_len_t>(*remaining, SB_READ_AHEAD_SIZE));
            long got = ber_socket_read(sb, sb->sb_buf, want);
            if (got <= 0) {
                *end = read_failure_kind(errno);
                return false;
            }
            sb->sb_ptr = sb->sb_buf;
            sb->sb_end = sb->sb_buf + got;
        }
        size_t n = std::min(static_cast<size_t>(*remaining), static_cast<size_t>(sb->sb_end - sb->sb_ptr));
        sb->sb_ptr += n;
        *remaining -= n;
    }
    *end = ReadEnd::complete;
    return true;
}

} // namespace quv

ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber)
{
    return quv::ber_get_next_ex(sb, len, ber, nullptr);
}

ber_tag_t fber_get_next(Sockbuf *sb, BerElement *ber)
{
    if (sb == nullptr || ber == nullptr)
        return LBER_DEFAULT;
    LDAP_TRACE(LDAP_TRC_BER, "fber_get_next\n");
    unsigned char header[2];
    if (BerReadDirect(sb, reinterpret_cast<char *>(header), 2) != 0)
        return LBER_DEFAULT;
    if ((header[0] & 0x1F) == 0x1F)
        return LBER_DEFAULT;
    ber_len_t length = header[1];
    if (header[1] & 0x80) {
        size_t count = header[1] & 0x7F;
        unsigned char bytes[8];
        if (count == 0 || count > sizeof(bytes) ||
            BerReadDirect(sb, reinterpret_cast<char *>(bytes), static_cast<long>(count)) != 0)
            return LBER_DEFAULT;
        length = 0;
        for (size_t i = 0; i < count; i++)
            length = (length << 8) | bytes[i];
    }
    if (length == ~static_cast<ber_len_t>(0) || length > quv::BER_MAX_PDU_LENGTH ||
        ((sb->sb_options & SB_OPT_MAX_INCOMING) && length > sb->sb_max_incoming))
        return LBER_DEFAULT;
    if (!read_direct_content(sb, ber, length))
        return LBER_DEFAULT;
    ber->ber_tag = header[0];
    ber->ber_len = length;
    ber->ber_rwptr = nullptr;
    trace_received("fber_get_next", ber, sb->sb_sd, false);
    return ber->ber_tag;
}

// ---- Non-blocking PDU transfer ------------------------------------------------------

int ber_flush_nb(Sockbuf *sb, BerElement *ber)
{
    if (sb == nullptr || ber == nullptr)
        return -1;
    long towrite = start_flush(sb, ber, "ber_flush_nb: %ld bytes to sd=%d%s\n");
    if (sb->sb_naddr > 0)
        return -1;
    while (towrite > 0) {
        int n = BerWrite_nb(sb, ber->ber_rwptr, towrite);
        if (n < 1)
            return n == -11 ? -11 : -1;
        ber->ber_rwptr += n;
        towrite -= n;
    }
    return 0;
}

// state: 0 nothing read yet; 2 with no buffer: the header's first two bytes
// are read; otherwise the number of content bytes still to read, with the
// fill position in ber_rwptr.
ber_tag_t fber_get_next_nb(Sockbuf *sb, BerElement *ber, long *state)
{
    if (sb == nullptr || ber == nullptr || state == nullptr)
        return LBER_DEFAULT;
    LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb: length=%d\n", static_cast<int>(*state));
    if (*state == 0) {
        unsigned char header[2];
        long left = 0;
        int rc;
        if (ber->ber_tag != LBER_DEFAULT) {
            header[0] = static_cast<unsigned char>(ber->ber_tag);
            rc = BerReadDirect_nb(sb, reinterpret_cast<char *>(header + 1), 1, &left);
        } else {
            rc = BerReadDirect_nb(sb, reinterpret_cast<char *>(header), 2, &left);
            if (rc == 11 && left == 1)
                ber->ber_tag = header[0];
        }
        if (rc == 11)
            return 11;
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->BerReadDirect_nb:1 rc=%d\n", rc);
            return LBER_DEFAULT;
        }
        if ((header[0] & 0x1F) == 0x1F)
            return LBER_DEFAULT;
        ber->ber_tag = header[0];
        ber->ber_len = header[1];
        ber->ber_buf = ber->ber_ptr = ber->ber_end = ber->ber_rwptr = nullptr;
        *state = 2;
    }
    if (ber->ber_buf == nullptr) {
        ber_len_t length = ber->ber_len;
        if (length & 0x80) {
            size_t count = length & 0x7F;
            unsigned char bytes[8];
            long left = 0;
            int rc = count == 0 || count > sizeof(bytes)
                         ? -1
                         : BerReadDirect_nb(sb, reinterpret_cast<char *>(bytes), static_cast<long>(count), &left);
            if (rc != 0) {
                LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->BerReadDirect_nb:2 rc=%d, %d bytes to read\n", rc,
                           static_cast<int>(count));
                *state = 0;
                return LBER_DEFAULT;
            }
            length = 0;
            for (size_t i = 0; i < count; i++)
                length = (length << 8) | bytes[i];
        }
        if (length > quv::BER_MAX_PDU_LENGTH) {
            *state = 0;
            return LBER_DEFAULT;
        }
        size_t capacity = first_pdu_capacity(length);
        char *buffer = static_cast<char *>(std::calloc(1, capacity + 1));
        if (buffer == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n", static_cast<int>(length));
            *state = 0;
            return LBER_DEFAULT;
        }
        ber->ber_buf = ber->ber_ptr = ber->ber_rwptr = buffer;
        ber->ber_end = buffer + capacity;
        ber->ber_len = length;
        *state = static_cast<long>(length);
    }
    while (static_cast<size_t>(ber->ber_rwptr - ber->ber_buf) < ber->ber_len) {
        size_t filled = static_cast<size_t>(ber->ber_rwptr - ber->ber_buf);
        size_t capacity = static_cast<size_t>(ber->ber_end - ber->ber_buf);
        if (filled == capacity && !grow_pdu_buffer(ber, ber->ber_len)) {
            drop_pdu_in_progress(ber);
            *state = 0;
            return LBER_DEFAULT;
        }
        capacity = static_cast<size_t>(ber->ber_end - ber->ber_buf);
        size_t chunk = std::min<size_t>(capacity - filled, static_cast<size_t>(ber->ber_len) - filled);
        long left = 0;
        int rc = BerReadDirect_nb(sb, ber->ber_rwptr, static_cast<long>(chunk), &left);
        if (rc == 11) {
            ber->ber_rwptr += static_cast<long>(chunk) - left;
            *state = static_cast<long>(ber->ber_len - static_cast<size_t>(ber->ber_rwptr - ber->ber_buf));
            LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->BerReadDirect rc=%d: %d bytes left to read\n", rc,
                       static_cast<int>(*state));
            return 11;
        }
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->BerReadDirect_nb:3 rc=%d\n", rc);
            return LBER_DEFAULT;
        }
        ber->ber_rwptr += chunk;
    }
    ber->ber_end = ber->ber_buf + ber->ber_len;
    *ber->ber_end = '\0';
    ber->ber_ptr = ber->ber_buf;
    ber->ber_rwptr = nullptr;
    *state = 0;
    trace_received("fber_get_next_nb", ber, sb->sb_sd, true);
    return ber->ber_tag;
}
