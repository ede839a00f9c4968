// BER encoding (X.690): the primitive writers of ordinary elements, the
// writers of fixed-buffer elements, constructed values, and the ber_printf
// format language.
//
// An ordinary element without LBER_USE_DER reserves the longest length form
// (five bytes) for each open sequence or set and patches it in place when
// the value closes. With LBER_USE_DER it reserves one length byte, which
// holds the length of any value up to 127 bytes; the few longer values get
// their longer lengths when the outermost value closes, in one pass that
// moves each byte at most once. A fixed-buffer element always writes the
// five-byte form and never moves anything.
#include "internal.h"

#include <libdebug/trace.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr ber_tag_t tag_boolean = 0x01;
constexpr ber_tag_t tag_integer = 0x02;
constexpr ber_tag_t tag_bit_string = 0x03;
constexpr ber_tag_t tag_octet_string = 0x04;
constexpr ber_tag_t tag_null = 0x05;
constexpr ber_tag_t tag_enumerated = 0x0A;
constexpr ber_tag_t tag_sequence = 0x30;
constexpr ber_tag_t tag_set = 0x31;

// The longest length form: 0x84 and four bytes. Lengths of five or more
// bytes are never written, so no length exceeds 0xFFFFFFFF.
constexpr size_t longest_length_size = 5;
constexpr ber_len_t largest_length = 0xFFFFFFFF;

inline ber_tag_t tag_or(ber_tag_t tag, ber_tag_t default_tag)
{
    return tag == LBER_DEFAULT ? default_tag : tag;
}

// The number of big-endian bytes of a tag: the minimal number, one for 0.
inline size_t tag_size(ber_tag_t tag)
{
    if (tag <= 0xFF)
        return 1;
    return static_cast<size_t>(71 - __builtin_clzll(tag)) / 8;
}

inline unsigned char *put_tag(unsigned char *out, ber_tag_t tag, size_t size)
{
    if (size == 1) {
        *out = static_cast<unsigned char>(tag);
        return out + 1;
    }
    for (size_t i = size; i-- > 0; tag >>= 8)
        out[i] = static_cast<unsigned char>(tag);
    return out + size;
}

// The size of the minimal length form (X.690 8.1.3.4, 8.1.3.5): one byte up
// to 127, else 0x80 + n followed by the n significant bytes; 0 when the
// length needs five or more bytes and cannot be written.
inline size_t length_size(ber_len_t length)
{
    if (length <= 127)
        return 1;
    size_t significant = static_cast<size_t>(71 - __builtin_clzll(length)) / 8;
    return significant >= 5 ? 0 : 1 + significant;
}

inline unsigned char *put_length(unsigned char *out, ber_len_t length, size_t size)
{
    if (size == 1) {
        *out = static_cast<unsigned char>(length);
        return out + 1;
    }
    *out = static_cast<unsigned char>(0x80 + size - 1);
    for (size_t i = size - 1; i > 0; i--, length >>= 8)
        out[i] = static_cast<unsigned char>(length);
    return out + size;
}

// Minimal two's complement contents of an integer (X.690 8.3.2): leading
// bytes that only repeat the sign are left out, but the first byte kept must
// still carry the sign in its top bit. 0 and 127 take one byte, 128 two
// (00 80), -1 one (FF), -129 two (FF 7F).
inline size_t put_integer_contents(unsigned char out[8], ber_int64_t value)
{
    uint64_t magnitude = static_cast<uint64_t>(value < 0 ? ~value : value);
    size_t size = magnitude == 0 ? 1 : static_cast<size_t>(72 - __builtin_clzll(magnitude)) / 8;
    uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = size; i-- > 0; bits >>= 8)
        out[i] = static_cast<unsigned char>(bits);
    return size;
}

// The writers return an int byte count; a value whose count does not fit in
// one is refused rather than reported as a negative number.
inline bool fits_result(size_t total)
{
    return total <= static_cast<size_t>(INT_MAX);
}

// ---- Ordinary elements ------------------------------------------------------

// Writes one primitive value: tag, minimal length, contents, reserving the
// room for all of it at once.
int put_primitive_general(BerElement *ber, ber_tag_t tag, const void *contents, size_t length)
{
    size_t tag_bytes = tag_size(tag);
    size_t length_bytes = length_size(length);
    if (length_bytes == 0 || !fits_result(tag_bytes + length_bytes + length))
        return -1;
    size_t total = tag_bytes + length_bytes + length;
    auto *out = reinterpret_cast<unsigned char *>(ber_reserve(ber, total));
    if (out == nullptr)
        return -1;
    out = put_length(put_tag(out, tag, tag_bytes), length, length_bytes);
    if (length != 0)
        std::memcpy(out, contents, length);
    ber_advance(ber, total);
    return static_cast<int>(total);
}

// The common case inline: a one-byte tag and a one-byte length.
inline int put_primitive(BerElement *ber, ber_tag_t tag, const void *contents, size_t length)
{
    if (tag > 0xFF || length > 127)
        return put_primitive_general(ber, tag, contents, length);
    size_t total = 2 + length;
    auto *out = reinterpret_cast<unsigned char *>(ber_reserve(ber, total));
    if (out == nullptr)
        return -1;
    out[0] = static_cast<unsigned char>(tag);
    out[1] = static_cast<unsigned char>(length);
    if (length != 0)
        std::memcpy(out + 2, contents, length);
    ber_advance(ber, total);
    return static_cast<int>(total);
}

int put_integer(BerElement *ber, ber_int64_t value, ber_tag_t tag)
{
    unsigned char contents[8];
    size_t length = put_integer_contents(contents, value);
    return put_primitive(ber, tag, contents, length);
}

// An octet string translated from the local code page to UTF-8.
int put_translated_octet_string(BerElement *ber, const char *str, ber_len_t length, ber_tag_t tag)
{
    if (length > largest_length)
        return -1;
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        return -1;
    std::memcpy(copy, str, length);
    copy[length] = '\0';
    if (xlate_local_to_utf8(&copy, &length, 1) != 0) {
        std::free(copy);
        return -1;
    }
    int written = put_primitive(ber, tag, copy, static_cast<size_t>(length));
    std::free(copy);
    return written;
}

// An octet string, translated from the local code page to UTF-8 when
// translate is set. Inline in the format loop, where most values are short
// strings.
[[gnu::always_inline]] inline int put_octet_string_as(BerElement *ber, const char *str, ber_len_t length, ber_tag_t tag,
                                                      bool translate)
{
    if (str == nullptr && length != 0)
        return -1;
    if (length == 0 || !translate)
        return put_primitive(ber, tag, str, static_cast<size_t>(length));
    return put_translated_octet_string(ber, str, length, tag);
}

// An octet string, translated when asked and the element's session speaks
// version 3 or above.
inline int put_octet_string(BerElement *ber, const char *str, ber_len_t length, ber_tag_t tag, bool translate)
{
    return put_octet_string_as(ber, str, length, tag, translate && ber_translates(ber));
}

// A bit string (X.690 8.6): the number of unused bits of the last byte, then
// ceil(bits / 8) bytes.
int put_bit_string(BerElement *ber, const char *str, ber_len_t bits, ber_tag_t tag)
{
    ber_len_t bytes = bits / 8 + (bits % 8 != 0);
    if ((str == nullptr && bytes != 0) || bytes >= largest_length)
        return -1;
    size_t tag_bytes = tag_size(tag);
    size_t length_bytes = length_size(bytes + 1);
    size_t total = tag_bytes + length_bytes + 1 + static_cast<size_t>(bytes);
    if (length_bytes == 0 || !fits_result(total))
        return -1;
    auto *out = reinterpret_cast<unsigned char *>(ber_reserve(ber, total));
    if (out == nullptr)
        return -1;
    out = put_length(put_tag(out, tag, tag_bytes), bytes + 1, length_bytes);
    *out++ = static_cast<unsigned char>(bytes * 8 - bits);
    if (bytes != 0)
        std::memcpy(out, str, bytes);
    ber_advance(ber, total);
    return static_cast<int>(total);
}

int put_boolean(BerElement *ber, int value, ber_tag_t tag)
{
    unsigned char contents = value ? 0xFF : 0x00;
    return put_primitive(ber, tag, &contents, 1);
}

// The record for a newly opened value: the slot after the innermost open
// one in its block when the block has room and belongs to this element,
// else the first slot of a new block. So a whole PDU is written with one
// allocation for its records (more only beyond SOS_BLOCK_RECORDS levels).
Seqorset *new_record_block();

inline Seqorset *new_record(BerElement *ber)
{
    auto *top = static_cast<Seqorset *>(ber->ber_sos);
    if (top != nullptr && top->sos_ber == ber && (top->sos_slot & SOS_BLOCK_LAST) == 0)
        return top + 1;
    return new_record_block();
}

Seqorset *new_record_block()
{
    auto *block = static_cast<SosBlock *>(std::malloc(sizeof(SosBlock)));
    if (block == nullptr)
        return nullptr;
    for (Seqorset &record : block->records)
        record.sos_slot = 0;
    block->records[0].sos_slot |= SOS_BLOCK_FIRST;
    block->records[SOS_BLOCK_RECORDS - 1].sos_slot |= SOS_BLOCK_LAST;
    block->longs.count = 0;
    block->longs.room = SOS_INLINE_LONGS;
    block->longs.extra = 0;
    block->longs.entries = block->longs.inline_entries;
    return block->records;
}

// Gives back the record of a closed value (only the first record of a block
// frees it; a record that another element owns stays with that element).
inline void release_record(BerElement *ber, Seqorset *sos)
{
    if (sos->sos_ber == ber && (sos->sos_slot & SOS_BLOCK_FIRST) != 0)
        sos_free_block(sos);
}

// Doubles the room of the list of long values; false when it cannot grow.
bool grow_longs(SosLongs *longs)
{
    if (longs->room > UINT32_MAX / 4)
        return false;
    uint32_t room = longs->room * 2;
    SosLong *grown;
    if (longs->entries == longs->inline_entries) {
        grown = static_cast<SosLong *>(std::malloc(room * sizeof(SosLong)));
        if (grown != nullptr)
            std::memcpy(grown, longs->entries, longs->count * sizeof(SosLong));
    } else {
        grown = static_cast<SosLong *>(std::realloc(longs->entries, room * sizeof(SosLong)));
    }
    if (grown == nullptr)
        return false;
    longs->entries = grown;
    longs->room = room;
    return true;
}

// Gives the listed long values of the outermost value, whose bytes end at
// end, their minimal lengths: working from the end of the buffer towards its
// start, the bytes after each reserved length byte move up by the extra
// length bytes of that value and of every listed value before it, and the
// length goes right before them. The buffer holds longs->extra bytes after
// end. Returns the new end.
char *widen_long_values(BerElement *ber, SosLongs *longs, char *end)
{
    SosLong *entries = longs->entries;
    // Listed as they closed, inner values before the values around them;
    // the pass needs them from the last in the buffer to the first.
    auto later = [](const SosLong &a, const SosLong &b) { return a.offset > b.offset; };
    if (!std::is_sorted(entries, entries + longs->count, later))
        std::sort(entries, entries + longs->count, later);
    size_t shift = longs->extra;
    char *moved_end = end;
    for (uint32_t i = 0; i < longs->count; i++) {
        char *reserved = ber->ber_buf + entries[i].offset;
        std::memmove(reserved + 1 + shift, reserved + 1, static_cast<size_t>(moved_end - reserved - 1));
        size_t size = length_size(entries[i].length);
        shift -= size - 1;
        put_length(reinterpret_cast<unsigned char *>(reserved + shift), entries[i].length, size);
        moved_end = reserved;
    }
    char *new_end = end + longs->extra;
    longs->count = 0;
    longs->extra = 0;
    return new_end;
}

// Opens a constructed value: reserves its tag and one length byte (with
// LBER_USE_DER) or the longest length form at the write position and pushes
// a record whose contents start after them.
[[gnu::always_inline]] inline int start_constructed(BerElement *ber, ber_tag_t tag)
{
    const bool minimal = (ber->ber_options & LBER_USE_DER) != 0;
    size_t tag_bytes = tag_size(tag);
    size_t reserved = tag_bytes + (minimal ? 1 : longest_length_size);
    char *first = ber_reserve(ber, reserved);
    if (first == nullptr)
        return -1;
    auto *top = static_cast<Seqorset *>(ber->ber_sos);
    SosLongs *longs = nullptr;
    if (minimal && top != nullptr) {
        longs = top->sos_longs;
        if (longs == nullptr)
            return -1;
    }
    Seqorset *sos = new_record(ber);
    if (sos == nullptr)
        return -1;
    if (minimal && top == nullptr)
        longs = &reinterpret_cast<SosBlock *>(sos)->longs;
    sos->sos_ber = ber;
    sos->sos_clen = 0;
    sos->sos_tag = tag;
    sos->sos_first = first;
    sos->sos_ptr = first + reserved;
    sos->sos_next = top;
    sos->sos_longs = longs;
    ber->ber_sos = sos;
    return 0;
}

// Closes the innermost constructed value: its tag goes at sos_first, then
// without LBER_USE_DER 0x84 and four length bytes, where they were reserved;
// with it, a length of up to 127 in the reserved byte, and a longer one is
// listed for the outermost value, which widens the buffer when it closes.
// The value counts in the enclosing one (or moves ber_ptr past it when it is
// the outermost).
int put_constructed_general(BerElement *ber, Seqorset *sos)
{
    ber_len_t length = sos->sos_clen;
    if (length > largest_length)
        return -1;
    SosLongs *longs = sos->sos_longs;
    size_t tag_bytes = tag_size(sos->sos_tag);
    size_t length_bytes = longs != nullptr ? length_size(length) : longest_length_size;
    size_t total = tag_bytes + length_bytes + static_cast<size_t>(length);
    if (!fits_result(total))
        return -1;
    Seqorset *enclosing = sos->sos_next;

    auto *out = put_tag(reinterpret_cast<unsigned char *>(sos->sos_first), sos->sos_tag, tag_bytes);
    if (longs == nullptr) {
        *out = 0x84;
        for (size_t i = 4; i > 0; i--, length >>= 8)
            out[i] = static_cast<unsigned char>(length);
    } else if (length_bytes == 1) {
        *out = static_cast<unsigned char>(length);
    } else {
        auto offset = static_cast<size_t>(reinterpret_cast<char *>(out) - ber->ber_buf);
        size_t extra = longs->extra + length_bytes - 1;
        // The outermost value widens the buffer at once: room for it first,
        // so that a failure leaves the value open as it was.
        if (offset >= UINT32_MAX || (longs->count == longs->room && !grow_longs(longs)) ||
            (enclosing == nullptr && static_cast<size_t>(ber->ber_end - sos->sos_ptr) < extra &&
             ber_realloc(ber, extra) != 0))
            return -1;
        longs->entries[longs->count++] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
        longs->extra = extra;
    }

    if (enclosing != nullptr) {
        // The bytes the value takes in the buffer until it is widened.
        enclosing->sos_ptr += sos->sos_ptr - sos->sos_first;
        enclosing->sos_clen += total;
    } else if (longs != nullptr && longs->count != 0) {
        ber->ber_ptr = widen_long_values(ber, longs, sos->sos_ptr);
    } else {
        ber->ber_ptr += total;
    }
    ber->ber_sos = enclosing;
    release_record(ber, sos);
    return static_cast<int>(total);
}

// The common case inline: a one-byte tag and, with LBER_USE_DER, a length
// that fits the reserved byte (then no long value lies inside either).
[[gnu::always_inline]] inline int put_constructed(BerElement *ber)
{
    auto *sos = static_cast<Seqorset *>(ber->ber_sos);
    if (sos == nullptr)
        return -1;
    ber_len_t length = sos->sos_clen;
    if (sos->sos_longs == nullptr || length > 127 || sos->sos_tag > 0xFF)
        return put_constructed_general(ber, sos);
    auto *out = reinterpret_cast<unsigned char *>(sos->sos_first);
    out[0] = static_cast<unsigned char>(sos->sos_tag);
    out[1] = static_cast<unsigned char>(length);
    Seqorset *enclosing = sos->sos_next;
    size_t total = 2 + static_cast<size_t>(length);
    if (enclosing != nullptr) {
        enclosing->sos_ptr += sos->sos_ptr - sos->sos_first;
        enclosing->sos_clen += total;
    } else {
        ber->ber_ptr += total;
    }
    ber->ber_sos = enclosing;
    release_record(ber, sos);
    return static_cast<int>(total);
}

// ---- Fixed-buffer elements --------------------------------------------------
//
// Everything is written at ber_ptr. Lengths take one byte up to 127 and
// otherwise always the five-byte form.

inline size_t fixed_length_size(ber_len_t length)
{
    return length <= 127 ? 1 : longest_length_size;
}

inline unsigned char *put_fixed_length(unsigned char *out, ber_len_t length)
{
    return put_length(out, length, fixed_length_size(length));
}

// Writes tag, length and the contents (in two parts, either may be empty).
int put_fixed_primitive(BerElement *ber, ber_tag_t tag, const void *prefix, size_t prefix_length,
                        const void *contents, size_t length)
{
    if (length > largest_length - prefix_length)
        return -1;
    size_t content_length = prefix_length + length;
    size_t tag_bytes = tag_size(tag);
    size_t total = tag_bytes + fixed_length_size(content_length) + content_length;
    if (!fits_result(total) || ber_fixed_reserve(ber, total) != 0)
        return -1;
    auto *out = reinterpret_cast<unsigned char *>(ber->ber_ptr);
    out = put_fixed_length(put_tag(out, tag, tag_bytes), content_length);
    if (prefix_length != 0)
        std::memcpy(out, prefix, prefix_length);
    if (length != 0)
        std::memcpy(out + prefix_length, contents, length);
    ber->ber_ptr += total;
    return static_cast<int>(total);
}

// An integer from 0 to 127 takes one byte, any other value its four low-
// order bytes.
int put_fixed_integer(BerElement *ber, ber_int64_t value, ber_tag_t tag)
{
    unsigned char contents[4];
    if (value >= 0 && value <= 127) {
        contents[0] = static_cast<unsigned char>(value);
        return put_fixed_primitive(ber, tag, nullptr, 0, contents, 1);
    }
    uint32_t low = static_cast<uint32_t>(value);
    for (size_t i = 4; i-- > 0; low >>= 8)
        contents[i] = static_cast<unsigned char>(low);
    return put_fixed_primitive(ber, tag, nullptr, 0, contents, 4);
}

int put_fixed_octet_string(BerElement *ber, const char *str, ber_len_t length, ber_tag_t tag)
{
    if (str == nullptr && length != 0)
        return -1;
    return put_fixed_primitive(ber, tag, nullptr, 0, str, static_cast<size_t>(length));
}

int put_fixed_bit_string(BerElement *ber, const char *str, ber_len_t bits, ber_tag_t tag)
{
    ber_len_t bytes = bits / 8 + (bits % 8 != 0);
    if ((str == nullptr && bytes != 0) || bytes >= largest_length)
        return -1;
    unsigned char unused = static_cast<unsigned char>(bytes * 8 - bits);
    return put_fixed_primitive(ber, tag, &unused, 1, str, static_cast<size_t>(bytes));
}

int put_fixed_boolean(BerElement *ber, int value, ber_tag_t tag)
{
    unsigned char contents = value ? 0xFF : 0x00;
    return put_fixed_primitive(ber, tag, nullptr, 0, &contents, 1);
}

int start_fixed_constructed(BerElement *ber, ber_tag_t tag)
{
    auto *stack = static_cast<BerFixedStack *>(ber->ber_sos);
    if (stack == nullptr || stack->count >= LBER_FIXED_MAX_OPEN)
        return -1;
    size_t tag_bytes = tag_size(tag);
    if (ber_fixed_reserve(ber, tag_bytes + longest_length_size) != 0)
        return -1;
    auto *out = reinterpret_cast<unsigned char *>(ber->ber_ptr);
    out = put_tag(out, tag, tag_bytes);
    *out = 0x84;
    stack->offsets[stack->count++] = static_cast<uint32_t>(ber->ber_ptr - ber->ber_buf + tag_bytes + 1);
    ber->ber_ptr += tag_bytes + longest_length_size;
    return 0;
}

// Closes the innermost open value: its four length bytes receive the number
// of bytes written after them. Returns the bytes of the value after its tag.
int put_fixed_constructed(BerElement *ber)
{
    auto *stack = static_cast<BerFixedStack *>(ber->ber_sos);
    if (stack == nullptr || stack->count == 0)
        return -1;
    size_t offset = stack->offsets[stack->count - 1];
    size_t length = static_cast<size_t>(ber->ber_ptr - ber->ber_buf) - offset - 4;
    if (length > largest_length || !fits_result(length + longest_length_size))
        return -1;
    stack->count--;
    auto *out = reinterpret_cast<unsigned char *>(ber->ber_buf + offset);
    for (size_t i = 4, value = length; i-- > 0; value >>= 8)
        out[i] = static_cast<unsigned char>(value);
    return static_cast<int>(length + longest_length_size);
}

// ---- The format language ------------------------------------------------

// The writers behind the letters, for each kind of element.
struct OrdinaryWriters {
    bool translate; // asked for, and the element's session speaks version 3 or above

    int boolean(BerElement *ber, int value, ber_tag_t tag) const { return put_boolean(ber, value, tag); }
    int integer(BerElement *ber, ber_int64_t value, ber_tag_t tag) const { return put_integer(ber, value, tag); }
    int null(BerElement *ber, ber_tag_t tag) const { return put_primitive(ber, tag, nullptr, 0); }
    int octet_string(BerElement *ber, const char *str, ber_len_t length, ber_tag_t tag) const
    {
        return put_octet_string_as(ber, str, length, tag, translate);
    }
    int bit_string(BerElement *ber, const char *str, ber_len_t bits, ber_tag_t tag) const
    {
        return put_bit_string(ber, str, bits, tag);
    }
    int start(BerElement *ber, ber_tag_t tag) const { return start_constructed(ber, tag); }
    int close(BerElement *ber) const { return put_constructed(ber); }
};

struct FixedWriters {
    int boolean(BerElement *ber, int value, ber_tag_t tag) const { return put_fixed_boolean(ber, value, tag); }
    int integer(BerElement *ber, ber_int64_t value, ber_tag_t tag) const { return put_fixed_integer(ber, value, tag); }
    int null(BerElement *ber, ber_tag_t tag) const { return put_fixed_primitive(ber, tag, nullptr, 0, nullptr, 0); }
    int octet_string(BerElement *ber, const char *str, ber_len_t length, ber_tag_t tag) const
    {
        return put_fixed_octet_string(ber, str, length, tag);
    }
    int bit_string(BerElement *ber, const char *str, ber_len_t bits, ber_tag_t tag) const
    {
        return put_fixed_bit_string(ber, str, bits, tag);
    }
    int start(BerElement *ber, ber_tag_t tag) const { return start_fixed_constructed(ber, tag); }
    int close(BerElement *ber) const { return put_fixed_constructed(ber); }
};

// Runs a format: each letter calls one writer with the tag pending from the
// letter t (or its default tag); the result is that of the last writer
// called, 0 when none was, and -1 as soon as one fails. A tag set by the
// last letter of a format stays pending in ber_tag for the first letter of
// the next call.
template <typename Writers>
int format(BerElement *ber, const Writers &writers, const char *fmt, va_list ap)
{
    int rc = 0;
    ber_tag_t tag = ber->ber_tag;
    for (; *fmt != '\0'; fmt++) {
        // A tag applies to the letter after t only.
        ber_tag_t next_tag = LBER_DEFAULT;
        switch (*fmt) {
        case 'b':
            rc = writers.boolean(ber, va_arg(ap, int), tag_or(tag, tag_boolean));
            break;
        case 'i':
            rc = writers.integer(ber, va_arg(ap, int), tag_or(tag, tag_integer));
            break;
        case 'e':
            rc = writers.integer(ber, va_arg(ap, int), tag_or(tag, tag_enumerated));
            break;
        case 'n':
            rc = writers.null(ber, tag_or(tag, tag_null));
            break;
        case 'o': {
            const char *str = va_arg(ap, const char *);
            int length = va_arg(ap, int);
            rc = length < 0 ? -1 : writers.octet_string(ber, str, static_cast<ber_len_t>(length), tag_or(tag, tag_octet_string));
            break;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            rc = str == nullptr ? -1 : writers.octet_string(ber, str, std::strlen(str), tag_or(tag, tag_octet_string));
            break;
        }
        case 'B': {
            const char *str = va_arg(ap, const char *);
            int bits = va_arg(ap, int);
            rc = bits < 0 ? -1 : writers.bit_string(ber, str, static_cast<ber_len_t>(bits), tag_or(tag, tag_bit_string));
            break;
        }
        case 't':
            next_tag = va_arg(ap, unsigned long);
            break;
        case 'v': {
            char **strings = va_arg(ap, char **);
            for (size_t i = 0; strings != nullptr && strings[i] != nullptr && rc != -1; i++)
                rc = writers.octet_string(ber, strings[i], std::strlen(strings[i]), tag_or(tag, tag_octet_string));
            break;
        }
        case 'V': {
            struct berval **values = va_arg(ap, struct berval **);
            for (size_t i = 0; values != nullptr && values[i] != nullptr && rc != -1; i++)
                rc = writers.octet_string(ber, values[i]->bv_val, values[i]->bv_len, tag_or(tag, tag_octet_string));
            break;
        }
        case '{':
            rc = writers.start(ber, tag_or(tag, tag_sequence));
            break;
        case '[':
            rc = writers.start(ber, tag_or(tag, tag_set));
            break;
        case '}':
        case ']':
            rc = writers.close(ber);
            break;
        default:
            LDAP_TRACE(LDAP_TRC_BER, "unknown fmt %c\n", *fmt);
            rc = -1;
            break;
        }
        tag = next_tag;
        if (rc == -1)
            break;
    }
    ber->ber_tag = tag;
    ber->ber_usertag = tag != LBER_DEFAULT;
    return rc;
}

} // namespace

// The primitive writers serve both kinds of element: on a fixed-buffer
// element they write as ber_printf_w does there (never translating).

int ber_put_int(BerElement *ber, ber_int64_t num, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_integer);
    return ber_is_fixed(ber) ? put_fixed_integer(ber, num, tag) : put_integer(ber, num, tag);
}

int ber_put_enum(BerElement *ber, ber_int64_t num, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_enumerated);
    return ber_is_fixed(ber) ? put_fixed_integer(ber, num, tag) : put_integer(ber, num, tag);
}

namespace {

int put_any_octet_string(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag, bool translate)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_octet_string);
    return ber_is_fixed(ber) ? put_fixed_octet_string(ber, str, len, tag) : put_octet_string(ber, str, len, tag, translate);
}

} // namespace

int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag)
{
    return put_any_octet_string(ber, str, len, tag, true);
}

int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag)
{
    return str == nullptr ? -1 : put_any_octet_string(ber, str, std::strlen(str), tag, true);
}

int ber_put_ostring_raw(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag)
{
    return put_any_octet_string(ber, str, len, tag, false);
}

int ber_put_string_raw(BerElement *ber, const char *str, ber_tag_t tag)
{
    return str == nullptr ? -1 : put_any_octet_string(ber, str, std::strlen(str), tag, false);
}

int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t bitlen, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_bit_string);
    return ber_is_fixed(ber) ? put_fixed_bit_string(ber, str, bitlen, tag) : put_bit_string(ber, str, bitlen, tag);
}

int ber_put_boolean(BerElement *ber, int value, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_boolean);
    return ber_is_fixed(ber) ? put_fixed_boolean(ber, value, tag) : put_boolean(ber, value, tag);
}

int ber_put_null(BerElement *ber, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_null);
    return ber_is_fixed(ber) ? put_fixed_primitive(ber, tag, nullptr, 0, nullptr, 0) : put_primitive(ber, tag, nullptr, 0);
}

int ber_start_seq(BerElement *ber, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_sequence);
    return ber_is_fixed(ber) ? start_fixed_constructed(ber, tag) : start_constructed(ber, tag);
}

int ber_start_set(BerElement *ber, ber_tag_t tag)
{
    if (ber == nullptr)
        return -1;
    tag = tag_or(tag, tag_set);
    return ber_is_fixed(ber) ? start_fixed_constructed(ber, tag) : start_constructed(ber, tag);
}

int ber_put_seq(BerElement *ber)
{
    if (ber == nullptr)
        return -1;
    return ber_is_fixed(ber) ? put_fixed_constructed(ber) : put_constructed(ber);
}

int ber_put_set(BerElement *ber)
{
    return ber_put_seq(ber);
}

// Strings are translated unless the element's session already hands over
// UTF-8. A fixed-buffer element is written only through ber_printf_w, whose
// values pass unchanged; ber_printf refuses it.
int ber_printf(BerElement *ber, const char *fmt, ...)
{
    if (ber == nullptr || fmt == nullptr)
        return -1;
    if (ber_is_fixed(ber)) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_printf: fixed-buffer element, use ber_printf_w\n");
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int rc = format(ber, OrdinaryWriters{ber_session_wants_translation(ber) && ber_translates(ber)}, fmt, ap);
    va_end(ap);
    return rc;
}

int ber_printf_w(BerElement *ber, const char *fmt, ...)
{
    if (ber == nullptr || fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = ber_is_fixed(ber) ? format(ber, FixedWriters{}, fmt, ap) : format(ber, OrdinaryWriters{false}, fmt, ap);
    va_end(ap);
    return rc;
}
