// The stream I/O layer of liblber as the rest of the library sees it: the low-
// level readers and writers of a Sockbuf, the resumable PDU reader with an
// explicit would-block report, and the process-wide entry points through which
// secure connections read and write.
#ifndef QUV_LIBLBER_IO_H
#define QUV_LIBLBER_IO_H

#include "internal.h"

#include <atomic>

namespace quv {

// The secure read and write entry points of the TLS toolkit: (connection
// handle, buffer, length, address of the count done) -> 0 or a toolkit code.
// Both are null until the toolkit is loaded; a Sockbuf whose sb_ssl is set
// while they are null fails every read and write.
using SecureSocketIo = int (*)(void *connection, char *buffer, int length, int *count);
extern std::atomic<SecureSocketIo> tav_secure_soc_read_fn;
extern std::atomic<SecureSocketIo> tav_secure_soc_write_fn;

// The name of a toolkit code for traces; null until the toolkit layer sets it.
using SecureErrorName = const char *(*)(int code);
extern std::atomic<SecureErrorName> tav_error_name_fn;

// Toolkit codes the stream layer knows.
inline constexpr int TAV_IO_ERROR = 406;       // the connection is closed
inline constexpr int TAV_WOULD_BLOCK = 502;    // no data ready / send buffer full

// The largest PDU the readers accept, whatever the peer announces. The
// content buffer of a PDU grows as its bytes arrive, so a large announced
// length costs nothing until the bytes are really there.
inline constexpr ber_len_t BER_MAX_PDU_LENGTH = 0x7FFFFFFE;

// How ber_get_next_ex ended when it returned LBER_DEFAULT.
enum class ReadEnd {
    complete,    // a whole PDU was delivered
    would_block, // no more bytes are ready now; call again to resume
    failed,      // end of stream, a read error or a malformed or refused header
};

// ber_get_next with the reason of a failure: the session's result reader
// tells a connection that has simply not delivered the rest of a PDU yet from
// one that is broken.
ber_tag_t ber_get_next_ex(Sockbuf *sb, ber_len_t *len, BerElement *ber, ReadEnd *end);

// Gives up the PDU in progress on ber: frees the bytes read so far, makes
// the element idle and returns how many bytes of the PDU are still to come
// (0 when none was in progress).
ber_len_t ber_drop_pdu_in_progress(BerElement *ber);

// Reads past up to *remaining bytes of the stream, lowering *remaining by
// what it passed; true when *remaining reached 0, else false with the reason
// in *end (would_block: call again once the socket is readable).
bool ber_skip_ex(Sockbuf *sb, ber_len_t *remaining, ReadEnd *end);

// The message id of a PDU being read, once its first bytes are in.
bool ber_pdu_in_progress_message_id(const BerElement *ber, ber_int_t *id);

// True when the read-ahead buffer of sb holds bytes not yet consumed.
inline bool sockbuf_has_buffered(const Sockbuf *sb)
{
    return sb != nullptr && sb->sb_buf != nullptr && sb->sb_ptr < sb->sb_end;
}

// Frees the read-ahead buffer and the datagram addresses of sb (not sb).
void sockbuf_free_buffers(Sockbuf *sb);

// True when a request can be written to sb without a wait first: a stream
// socket, plain or secure, that copies nothing to a file. The writer tries
// the write and waits for room only when the socket cannot take the bytes
// (a secure write on the library's non-blocking socket says so at once).
bool can_write_first(const Sockbuf *sb);

// Writes what is left of ber (from ber_rwptr) without waiting, with the trace
// of ber_flush: 0 when all of it is written, 11 when the socket is full (the
// bytes written so far are kept in ber_rwptr, for ber_flush to finish), -1 on
// a failure. Only for a socket that can_write_first accepts.
int ber_flush_now(Sockbuf *sb, BerElement *ber);

} // namespace quv

// Low level (see io.cpp for the contracts).
int BerWrite(Sockbuf *sb, const char *buf, long len);
long ber_socket_read(Sockbuf *sb, char *buf, long len);
int ber_filbuf(Sockbuf *sb, long len);
long BerRead(Sockbuf *sb, char *buf, long len);
int BerReadDirect(Sockbuf *sb, char *buf, long len);

// Non-blocking family.
int BerWrite_nb(Sockbuf *sb, const char *buf, long len);
long ber_socket_read_nb(Sockbuf *sb, char *buf, long len, int *would_block);
int BerReadDirect_nb(Sockbuf *sb, char *buf, long len, long *left);

#endif
