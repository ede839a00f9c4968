// What the BER codec and stream I/O share inside the library: the layouts of
// BerElement, Seqorset and Sockbuf, the bounded cursor every reader uses, the
// direct (in-place) readers that result parsing uses, and the helpers that are
// not public API.
#ifndef QUV_LIBLBER_INTERNAL_H
#define QUV_LIBLBER_INTERNAL_H

#include <lber.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

struct SosLongs;

struct Seqorset {
    BerElement *sos_ber;
    ber_len_t sos_clen;
    ber_tag_t sos_tag;
    char *sos_first;
    char *sos_ptr;
    Seqorset *sos_next;
    // Records are allocated in blocks (SosBlock), and a block is used as a
    // stack: the first record of a block owns the allocation, the last has
    // no room after it. Set when the block is made, never changed.
    unsigned char sos_slot;
    // With minimal lengths: the list of the long values of the outermost
    // value being written; none without them.
    SosLongs *sos_longs;
};

inline constexpr unsigned char SOS_BLOCK_FIRST = 0x01;
inline constexpr unsigned char SOS_BLOCK_LAST = 0x02;
// A block of records with its inline list stays small enough for the
// allocator's per-thread cache.
inline constexpr size_t SOS_BLOCK_RECORDS = 8;
inline constexpr size_t SOS_INLINE_LONGS = 16;

// With minimal lengths a constructed value is written as if its length took
// one byte: that byte is reserved after its tag and the contents follow it,
// so a value of up to 127 bytes, most of any request, is finished in place
// and never moves. A value that closes longer needs more length bytes than
// were reserved: it is listed with the offset of its reserved byte and its
// length, and when the outermost value closes the buffer is widened in one
// pass from the end, writing each listed length in its minimal form: each
// byte moves at most once.
struct SosLong {
    uint32_t offset; // of the reserved length byte, from ber_buf (stable when the buffer moves)
    uint32_t length;
};

struct SosLongs {
    uint32_t count;
    uint32_t room;
    size_t extra; // the length bytes the listed values need beyond the reserved ones
    SosLong *entries; // inline_entries, or an allocation of room entries
    SosLong inline_entries[SOS_INLINE_LONGS];
};

struct SosBlock {
    Seqorset records[SOS_BLOCK_RECORDS];
    SosLongs longs;
};

// Frees the block whose first record is sos.
inline void sos_free_block(Seqorset *sos);

struct BerElement {
    char *ber_buf;
    char *ber_ptr;
    char *ber_end;
    void *ber_sos; // Seqorset* (ordinary) or the offset stack (fixed-buffer)
    ber_tag_t ber_tag;
    ber_len_t ber_len;
    int ber_usertag;
    unsigned char ber_options;
    char *ber_rwptr;
    int *ber_utf8;
    int *ber_version;
    char *ber_nullc;
};

inline void sos_free_block(Seqorset *sos)
{
    auto *block = reinterpret_cast<SosBlock *>(sos);
    if (block->longs.entries != block->longs.inline_entries)
        std::free(block->longs.entries);
    std::free(block);
}

// ber_options bit of the fixed-buffer element.
inline constexpr unsigned char LBER_FIXED_BUFFER = 0x80;

// sb_options bits
inline constexpr int SB_OPT_TO_FILE = 0x01;
inline constexpr int SB_OPT_TO_FILE_ONLY = 0x02;
inline constexpr int SB_OPT_MAX_INCOMING = 0x04;
inline constexpr int SB_OPT_NO_READ_AHEAD = 0x08;

inline constexpr size_t SB_READ_AHEAD_SIZE = 8192;

struct Sockbuf {
    int sb_sd;
    void *sb_ssl; // secure connection holder, or null for a plain socket
    // The secure connection's last read returned less than asked (or
    // nothing): the toolkit holds no input that a wait on the socket would
    // not show. Cleared when a secure connection is set up on the Sockbuf.
    bool sb_ssl_drained;
    char *sb_buf; // read-ahead buffer, SB_READ_AHEAD_SIZE + 1 bytes
    char *sb_ptr;
    char *sb_end;
    int sb_naddr;
    void *sb_fromaddr;
    void **sb_addrs;
    int sb_options;
    int sb_fd;
    ber_len_t sb_max_incoming;
};

// ---- The fixed-buffer element ---------------------------------------------

inline constexpr size_t LBER_FIXED_BUFFER_SIZE = 6144;
inline constexpr uint32_t LBER_FIXED_MAX_OPEN = 100;

// The offset stack of a fixed-buffer element: for every open sequence or
// set, the offset from ber_buf of its four length bytes.
struct BerFixedStack {
    uint32_t count;
    uint32_t offsets[LBER_FIXED_MAX_OPEN];
};

// The single allocation behind ber_alloc_fixed(): the element, its inline
// buffer, its offset stack.
struct BerFixedElement {
    BerElement element;
    char buffer[LBER_FIXED_BUFFER_SIZE];
    BerFixedStack stack;
};

inline bool ber_is_fixed(const BerElement *ber)
{
    return (ber->ber_options & LBER_FIXED_BUFFER) != 0;
}

// ---- Buffer management ----------------------------------------------------

// Grows the buffer of an ordinary element by at least len bytes, in whole
// kilobytes, moving every pointer into it; on a fixed-buffer element, grows
// it to hold len more bytes. 0 or -1.
int ber_realloc(BerElement *ber, ber_len_t len);

// Makes room for len more bytes after the current write position of a
// fixed-buffer element (ber_ptr). 0 or -1.
int ber_fixed_reserve(BerElement *ber, ber_len_t len);

// The write position of an ordinary element: the innermost open value's
// sos_ptr, or ber_ptr when none is open or nosos is set.
inline char *ber_write_position(const BerElement *ber, bool nosos)
{
    const Seqorset *sos = nosos ? nullptr : static_cast<const Seqorset *>(ber->ber_sos);
    return sos != nullptr ? sos->sos_ptr : ber->ber_ptr;
}

char *ber_reserve_slow(BerElement *ber, ber_len_t len, bool nosos);

// Makes sure len bytes fit after the write position of an ordinary element,
// growing the buffer (ber_realloc) when they do not, and returns that
// position, or null when the buffer cannot grow.
inline char *ber_reserve(BerElement *ber, ber_len_t len, bool nosos = false)
{
    char *position = ber_write_position(ber, nosos);
    if (position != nullptr && static_cast<size_t>(ber->ber_end - position) >= len)
        return position;
    return ber_reserve_slow(ber, len, nosos);
}

// Counts len bytes written at the write position of an ordinary element
// (after ber_reserve): they belong to the innermost open value.
inline void ber_advance(BerElement *ber, ber_len_t len, bool nosos = false)
{
    Seqorset *sos = nosos ? nullptr : static_cast<Seqorset *>(ber->ber_sos);
    if (sos != nullptr) {
        sos->sos_ptr += len;
        sos->sos_clen += len;
    } else {
        ber->ber_ptr += len;
    }
}

// ---- UTF-8 ------------------------------------------------------------------------

// The number of bytes of the UTF-8 character whose lead byte is b, in the
// unrestricted form of up to seven bytes (0xFE leads seven), or 0 for a byte
// that cannot lead (a continuation byte or 0xFF).
inline size_t utf8_sequence_length(unsigned char b)
{
    if (b < 0x80)
        return 1;
    if (b < 0xC0)
        return 0;
    if (b < 0xE0)
        return 2;
    if (b < 0xF0)
        return 3;
    if (b < 0xF8)
        return 4;
    if (b < 0xFC)
        return 5;
    if (b < 0xFE)
        return 6;
    if (b == 0xFE)
        return 7;
    return 0;
}

// ---- Code-page translation hooks ------------------------------------------

// Code-page translation hooks of the string writers and readers (built by
// the code-page layer of libldap). On entry *buf holds *len bytes followed by
// a NUL. On success *buf and *len are replaced by a new buffer (NUL-
// terminated, released with free) holding the translation and its length
// without the NUL, and the old buffer is freed when freeit is set; on failure
// they stay as they were (nothing is freed) and the result is non-zero.
int xlate_local_to_utf8(char **buf, ber_len_t *len, int freeit);
int xlate_utf8_to_local(char **buf, ber_len_t *len, int freeit);

// True when the string writers and readers called without the _raw suffix
// translate for this element: its session speaks version 3 or above.
inline bool ber_translates(const BerElement *ber)
{
    return ber->ber_version != nullptr && *ber->ber_version > 2;
}

// True when ber_printf and ber_scanf use the translating writers and readers
// for this element: it belongs to no session, or its session does not
// already hand over UTF-8.
inline bool ber_session_wants_translation(const BerElement *ber)
{
    return ber->ber_utf8 == nullptr || *ber->ber_utf8 == 0;
}

// ---- Value lists --------------------------------------------------------------

// Reads as ber_scanf_w(ber, "[V]", values) does (same result, same trace),
// but each berval and its NUL-terminated value share one allocation, which
// ber_bvfree and ber_bvecfree release.
ber_tag_t ber_get_bervals_compact(BerElement *ber, struct berval ***values);

// ---- Dumps ----------------------------------------------------------------

// Hex dump through the trace (class LDAP_TRC_BER) of a copy of the bytes in
// which the value following the first "userpassword" is masked with 'x'.
// Does nothing when the class is off; the bytes themselves are never changed.
void ber_dump_masked(const char *data, ber_len_t length);

// ---- The bounded cursor ---------------------------------------------------

namespace quv::ber {

// Every reader of untrusted BER bytes goes through this cursor: a position
// and the number of bytes left before the end of the data, with one primitive
// (get_bytes) that refuses to move past the end. A reader works on a cursor
// over ber_ptr..ber_end and stores the cursor's position back into ber_ptr
// only when it succeeds.
class Cursor {
public:
    Cursor(const char *begin, const char *end)
        : position_(reinterpret_cast<const unsigned char *>(begin)),
          remaining_(begin != nullptr && end > begin ? static_cast<size_t>(end - begin) : 0)
    {
    }

    explicit Cursor(const BerElement *ber) : Cursor(ber->ber_ptr, ber->ber_end) {}

    size_t remaining() const { return remaining_; }
    const char *position() const { return reinterpret_cast<const char *>(position_); }

    // Hands out the next n bytes and moves past them, or fails without
    // moving when fewer than n are left.
    bool get_bytes(size_t n, const unsigned char **out)
    {
        if (n > remaining_)
            return false;
        *out = position_;
        position_ += n;
        remaining_ -= n;
        return true;
    }

    bool get_byte(unsigned char *out)
    {
        const unsigned char *p;
        if (!get_bytes(1, &p))
            return false;
        *out = *p;
        return true;
    }

    bool skip(size_t n)
    {
        const unsigned char *ignored;
        return get_bytes(n, &ignored);
    }

    // Moves past at most n bytes, stopping at the end of the data.
    void skip_clamped(size_t n) { skip(n < remaining_ ? n : remaining_); }

    // Reads an identifier (X.690 8.1.2): one byte, or, when its low five bits
    // are all ones (the high-tag-number form), further bytes up to and
    // including the first whose top bit is clear. A tag is at most seven
    // bytes: an eighth byte fails, so that no tag can read as LBER_DEFAULT.
    bool get_tag(ber_tag_t *tag)
    {
        unsigned char byte;
        if (!get_byte(&byte))
            return false;
        ber_tag_t value = byte;
        if ((byte & 0x1F) == 0x1F) {
            for (int count = 1;; count++) {
                if (count == 7 || !get_byte(&byte))
                    return false;
                value = (value << 8) | byte;
                if ((byte & 0x80) == 0)
                    break;
            }
        }
        *tag = value;
        return true;
    }

    // Reads a length (X.690 8.1.3): the short form below 0x80, else the
    // count of big-endian length bytes that follow in the low seven bits. At
    // most eight length bytes are accepted; 0x80 (the indefinite form, not
    // supported) yields 0. The length is not compared with the bytes left:
    // the reader of the contents does that before it uses it.
    bool get_length(ber_len_t *length)
    {
        unsigned char byte;
        if (!get_byte(&byte))
            return false;
        if (byte < 0x80) {
            *length = byte;
            return true;
        }
        size_t count = byte & 0x7F;
        const unsigned char *bytes;
        if (count > sizeof(ber_len_t) || !get_bytes(count, &bytes))
            return false;
        ber_len_t value = 0;
        for (size_t i = 0; i < count; i++)
            value = (value << 8) | bytes[i];
        *length = value;
        return true;
    }

    bool get_header(ber_tag_t *tag, ber_len_t *length) { return get_tag(tag) && get_length(length); }

    // Reads a header and hands out the contents that its length announces,
    // failing when fewer bytes are left than announced.
    bool get_element(ber_tag_t *tag, const unsigned char **contents, size_t *length)
    {
        ber_len_t announced;
        if (!get_header(tag, &announced) || announced > remaining_)
            return false;
        *length = static_cast<size_t>(announced);
        return get_bytes(*length, contents);
    }

private:
    const unsigned char *position_;
    size_t remaining_;
};

} // namespace quv::ber

// ---- Direct readers ---------------------------------------------------------
//
// Readers for result parsing that work on the element's bytes in place. They
// accept one-byte tags only and check that every byte they use, contents
// included, lies before ber_end; they return the tag read or LBER_DEFAULT and
// leave ber_ptr unchanged on failure. The in-place string readers hand out
// pointers into the element's buffer and terminate each string lazily: the
// position after a string is remembered in ber_nullc, and the next in-place
// read (after it has consumed the following header) or ber_direct_terminate
// writes the NUL there. They need the spare byte after ber_end that every
// reading element of the library has (ber_init, ber_get_next), and refuse
// fixed-buffer elements.

// Reads a tag and length header; *len is the contents length.
ber_tag_t ber_direct_skip_header(BerElement *ber, ber_len_t *len);
// Reads an integer (at most eight contents bytes) and stores its low 32 bits.
ber_tag_t ber_direct_get_int(BerElement *ber, int *value);
// Reads a string into a new NUL-terminated copy (released with free).
ber_tag_t ber_direct_get_string(BerElement *ber, char **str, ber_len_t *len);
// Reads a string in place: *str points into the buffer.
ber_tag_t ber_direct_get_string_inplace(BerElement *ber, char **str, ber_len_t *len);
// Reads a sequence or set of strings in place into a new NULL-terminated
// array of pointers into the buffer (the array is released with free; none
// for an empty sequence). Returns the tag of the sequence.
ber_tag_t ber_direct_get_strings_inplace(BerElement *ber, char ***strings);
// Enters the sequence or set at ber_ptr: *last is its end; returns the tag of
// its first element (peeked, with its length in *len), or LBER_DEFAULT when
// it is empty or malformed.
ber_tag_t ber_direct_first_element(BerElement *ber, ber_len_t *len, char **last);
// Writes the pending terminator of the last in-place string, if any.
void ber_direct_terminate(BerElement *ber);

#endif
