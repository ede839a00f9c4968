// BER decoding (X.690): the primitive readers, iteration over the elements of
// a sequence or set, the ber_scanf format language, and the direct readers
// that work on the element's bytes in place.
//
// Every reader works on a quv::ber::Cursor over ber_ptr..ber_end and moves
// ber_ptr only when it succeeds. A length read from the input is compared
// with the bytes really present before anything is allocated for it, so no
// allocation is ever sized by a length the data cannot back.
#include "internal.h"

#include <libdebug/trace.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

using quv::ber::Cursor;

namespace {

// ber_get_stringa refuses this length outright.
constexpr ber_len_t refused_string_length = 0xFFFFFFFF;

inline void commit(BerElement *ber, const Cursor &cursor)
{
    ber->ber_ptr = const_cast<char *>(cursor.position());
}

// A big-endian two's complement number (X.690 8.3), sign-extended from its
// first byte; at most eight bytes.
inline ber_int64_t decode_integer(const unsigned char *bytes, size_t length)
{
    if (length == 0)
        return 0;
    uint64_t value = (bytes[0] & 0x80) ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < length; i++)
        value = (value << 8) | bytes[i];
    return static_cast<ber_int64_t>(value);
}

bool read_integer(Cursor &cursor, ber_tag_t *tag, ber_int64_t *value)
{
    const unsigned char *contents;
    size_t length;
    if (!cursor.get_element(tag, &contents, &length) || length > sizeof(ber_int64_t))
        return false;
    *value = decode_integer(contents, length);
    return true;
}

// Reads a string into a new NUL-terminated buffer, translated from UTF-8 to
// the local code page when asked and the session speaks version 3 or above.
bool read_string_copy(Cursor &cursor, const BerElement *ber, bool translate, ber_tag_t *tag, char **out,
                      ber_len_t *out_length)
{
    const unsigned char *contents;
    size_t length;
    if (!cursor.get_element(tag, &contents, &length) || length == refused_string_length)
        return false;
    // length <= the bytes present, so length + 1 cannot wrap.
    char *buffer = static_cast<char *>(std::malloc(length + 1));
    if (buffer == nullptr)
        return false;
    if (length != 0)
        std::memcpy(buffer, contents, length);
    buffer[length] = '\0';
    ber_len_t delivered = length;
    if (translate && length != 0 && ber_translates(ber) && xlate_utf8_to_local(&buffer, &delivered, 1) != 0) {
        std::free(buffer);
        return false;
    }
    *out = buffer;
    *out_length = delivered;
    return true;
}

// Reads a string into the caller's buffer of capacity *length (the value
// and its NUL must fit), translating as read_string_copy does; *length
// becomes the length delivered.
bool read_string_into(Cursor &cursor, const BerElement *ber, bool translate, ber_tag_t *tag, char *buffer,
                      ber_len_t *length)
{
    const unsigned char *contents;
    size_t value_length;
    ber_len_t capacity = *length;
    if (buffer == nullptr || capacity == 0 || !cursor.get_element(tag, &contents, &value_length) ||
        value_length > capacity - 1)
        return false;
    if (value_length != 0)
        std::memcpy(buffer, contents, value_length);
    buffer[value_length] = '\0';
    ber_len_t delivered = value_length;
    if (translate && value_length != 0 && ber_translates(ber)) {
        char *translated = buffer;
        if (xlate_utf8_to_local(&translated, &delivered, 0) != 0)
            return false;
        bool fits = delivered < capacity;
        if (fits)
            std::memcpy(buffer, translated, delivered + 1);
        std::free(translated);
        if (!fits)
            return false;
    }
    *length = delivered;
    return true;
}

// A bit string (X.690 8.6.2): the count of unused bits in the last byte (at
// most seven, and zero when there is no byte), then the bytes.
bool read_bit_string(Cursor &cursor, ber_tag_t *tag, char **out, ber_len_t *bits)
{
    const unsigned char *contents;
    size_t length;
    if (!cursor.get_element(tag, &contents, &length) || length == 0)
        return false;
    unsigned unused = contents[0];
    size_t bytes = length - 1;
    if (unused > 7 || (bytes == 0 && unused != 0))
        return false;
    char *buffer = static_cast<char *>(std::malloc(bytes != 0 ? bytes : 1));
    if (buffer == nullptr)
        return false;
    if (bytes != 0)
        std::memcpy(buffer, contents + 1, bytes);
    *out = buffer;
    *bits = static_cast<ber_len_t>(bytes) * 8 - unused;
    return true;
}

// Reads a string into a new berval, or returns none.
struct berval *read_berval(Cursor &cursor, const BerElement *ber, bool translate, ber_tag_t *tag)
{
    char *value;
    ber_len_t length;
    if (!read_string_copy(cursor, ber, translate, tag, &value, &length))
        return nullptr;
    auto *bv = static_cast<struct berval *>(std::malloc(sizeof(struct berval)));
    if (bv == nullptr) {
        std::free(value);
        return nullptr;
    }
    bv->bv_len = length;
    bv->bv_val = value;
    return bv;
}

// A berval and its value in one allocation, the value NUL-terminated right
// after the berval (ber_bvfree knows this layout). Never translated.
bool read_compact_berval(Cursor &cursor, ber_tag_t *tag, struct berval **item)
{
    const unsigned char *contents;
    size_t length;
    if (!cursor.get_element(tag, &contents, &length) || length == refused_string_length ||
        length > SIZE_MAX - sizeof(struct berval) - 1)
        return false;
    auto *bv = static_cast<struct berval *>(std::malloc(sizeof(struct berval) + length + 1));
    if (bv == nullptr)
        return false;
    char *value = reinterpret_cast<char *>(bv + 1);
    if (length != 0)
        std::memcpy(value, contents, length);
    value[length] = '\0';
    bv->bv_len = length;
    bv->bv_val = value;
    *item = bv;
    return true;
}

void free_item(char *item)
{
    std::free(item);
}

void free_item(struct berval *item)
{
    ber_bvfree(item);
}

bool read_item(Cursor &cursor, const BerElement *ber, bool translate, ber_tag_t *tag, char **item)
{
    ber_len_t length;
    return read_string_copy(cursor, ber, translate, tag, item, &length);
}

bool read_item(Cursor &cursor, const BerElement *ber, bool translate, ber_tag_t *tag, struct berval **item)
{
    *item = read_berval(cursor, ber, translate, tag);
    return *item != nullptr;
}

bool read_null(Cursor &cursor, ber_tag_t *tag)
{
    ber_len_t length;
    return cursor.get_header(tag, &length) && length == 0;
}

// The start of a sequence or set of strings for the letters v and V.
enum class SequenceStart { entered, missing, malformed };

// Reads the header of the sequence at the cursor and narrows *contents to
// its contents. A header that cannot be read at all counts as a missing
// sequence; one whose length runs past the data is malformed.
SequenceStart enter_sequence(Cursor &cursor, Cursor *contents)
{
    ber_tag_t tag;
    ber_len_t length;
    if (!cursor.get_header(&tag, &length))
        return SequenceStart::missing;
    if (length > cursor.remaining())
        return SequenceStart::malformed;
    *contents = Cursor(cursor.position(), cursor.position() + length);
    return SequenceStart::entered;
}

// The room of a v or V array: 2 pointers at first, doubled while at most
// 1023, then grown by 1024.
inline size_t next_room(size_t room)
{
    return room <= 1023 ? room * 2 : room + 1024;
}

// The number of whole elements at the cursor (up to the first that is cut
// or malformed), without moving it.
size_t count_elements(Cursor cursor)
{
    size_t n = 0;
    while (cursor.remaining() != 0) {
        ber_tag_t tag;
        ber_len_t length;
        if (!cursor.get_header(&tag, &length) || length > cursor.remaining())
            break;
        cursor.skip(static_cast<size_t>(length));
        n++;
    }
    return n;
}

// Reads a sequence of strings (v: char *, V: struct berval *; Compact: each
// berval with its value in one allocation) into a new
// NULL-terminated array. Returns the tag of the last string read, `ran` false
// when the sequence is empty or missing (the array stays none), or
// LBER_DEFAULT: a failed growth frees the array and leaves it none, a failed
// string keeps the strings before it.
template <typename Item, bool Compact = false>
ber_tag_t read_string_sequence(BerElement *ber, bool translate, Item ***out, bool *ran)
{
    *out = nullptr;
    *ran = false;
    Cursor cursor(ber);
    Cursor contents(nullptr, nullptr);
    switch (enter_sequence(cursor, &contents)) {
    case SequenceStart::missing:
        return 0;
    case SequenceStart::malformed:
        *ran = true;
        return LBER_DEFAULT;
    case SequenceStart::entered:
        break;
    }
    commit(ber, cursor);

    // The array is allocated once, for the elements the sequence holds (the
    // loop below grows it only should it read more than were counted).
    Item **items = nullptr;
    size_t room = 0, count = 0;
    size_t counted = count_elements(contents);
    if (counted != 0) {
        items = static_cast<Item **>(std::malloc((counted + 1) * sizeof(Item *)));
        if (items == nullptr) {
            *ran = true;
            return LBER_DEFAULT;
        }
        room = counted + 1;
    }
    ber_tag_t rc = 0;
    while (contents.remaining() != 0) {
        *ran = true;
        Item *item;
        ber_tag_t tag;
        bool read;
        if constexpr (Compact)
            read = read_compact_berval(contents, &tag, &item);
        else
            read = read_item(contents, ber, translate, &tag, &item);
        if (!read) {
            rc = LBER_DEFAULT;
            break;
        }
        if (count + 2 > room) {
            size_t new_room = room == 0 ? 2 : next_room(room);
            auto *grown = static_cast<Item **>(std::realloc(items, new_room * sizeof(Item *)));
            if (grown == nullptr) {
                free_item(item);
                for (size_t i = 0; i < count; i++)
                    free_item(items[i]);
                std::free(items);
                return LBER_DEFAULT;
            }
            items = grown;
            room = new_room;
        }
        items[count++] = item;
        commit(ber, contents);
        rc = tag;
    }
    if (items != nullptr && count == 0) {
        std::free(items);
        items = nullptr;
    }
    if (items != nullptr) {
        items[count] = nullptr;
        *out = items;
    }
    return rc;
}

// The scanf trace: the whole element when nothing has been read yet, else
// the position reached.
void trace_scanf(const BerElement *ber, const char *name, const char *fmt)
{
    if (!quv::trace_enabled() || !quv::trace_class_enabled(LDAP_TRC_BER))
        return;
    if (ber->ber_ptr == ber->ber_buf) {
        ldap_debug_print(LDAP_TRC_BER, "%s fmt (%s) ber:\n", name, fmt);
        ber_dump(const_cast<BerElement *>(ber), 1);
    } else {
        ldap_debug_print(LDAP_TRC_BER, "%s fmt (%s) offset=%ld length=%ld\n", name, fmt,
                         static_cast<long>(ber->ber_ptr - ber->ber_buf), static_cast<long>(ber->ber_end - ber->ber_buf));
    }
}

// Runs a reader on a cursor over the element's unread bytes and moves
// ber_ptr past what it read only when it succeeds. Returns the tag read or
// LBER_DEFAULT.
template <typename Read>
ber_tag_t read_and_commit(BerElement *ber, Read read)
{
    if (ber == nullptr)
        return LBER_DEFAULT;
    Cursor cursor(ber);
    ber_tag_t tag;
    if (!read(cursor, &tag))
        return LBER_DEFAULT;
    commit(ber, cursor);
    return tag;
}

bool read_header(Cursor &cursor, ber_tag_t *tag)
{
    ber_len_t length;
    return cursor.get_header(tag, &length);
}

// Skips a whole element; a length past the data stops at its end (where
// the following readers fail).
bool read_past_element(Cursor &cursor, ber_tag_t *tag)
{
    ber_len_t length;
    if (!cursor.get_header(tag, &length))
        return false;
    cursor.skip_clamped(length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length));
    return true;
}

// Runs a scanf format. The result is that of the last reader that ran, 0
// when none did, LBER_DEFAULT as soon as one fails (outputs already stored
// stay with the caller).
ber_tag_t scan(BerElement *ber, bool translate, const char *fmt, va_list ap)
{
    ber_tag_t rc = 0;
    for (const char *letter = fmt; *letter != '\0'; letter++) {
        ber_tag_t tag;
        switch (*letter) {
        case 'a': {
            char **out = va_arg(ap, char **);
            *out = nullptr;
            ber_len_t length;
            tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
                return read_string_copy(c, ber, translate, t, out, &length);
            });
            break;
        }
        case 's': {
            char *buffer = va_arg(ap, char *);
            auto *length = va_arg(ap, unsigned long *);
            ber_len_t delivered = *length;
            tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
                return read_string_into(c, ber, translate, t, buffer, &delivered);
            });
            if (tag != LBER_DEFAULT)
                *length = delivered;
            break;
        }
        case 'o': {
            auto *bv = va_arg(ap, struct berval *);
            bv->bv_val = nullptr;
            bv->bv_len = 0;
            tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
                return read_string_copy(c, ber, translate, t, &bv->bv_val, &bv->bv_len);
            });
            break;
        }
        case 'O': {
            auto **out = va_arg(ap, struct berval **);
            *out = nullptr;
            tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
                *out = read_berval(c, ber, translate, t);
                return *out != nullptr;
            });
            break;
        }
        case 'B': {
            char **out = va_arg(ap, char **);
            auto *bits = va_arg(ap, unsigned long *);
            *out = nullptr;
            ber_len_t bit_length;
            tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) { return read_bit_string(c, t, out, &bit_length); });
            if (tag != LBER_DEFAULT)
                *bits = bit_length;
            break;
        }
        case 'b':
        case 'e':
        case 'i': {
            int *out = va_arg(ap, int *);
            ber_int64_t value;
            tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) { return read_integer(c, t, &value); });
            if (tag != LBER_DEFAULT)
                *out = static_cast<int>(value);
            break;
        }
        case 'l': {
            auto *out = va_arg(ap, unsigned long *);
            ber_len_t length;
            tag = ber_peek_tag(ber, &length);
            if (tag != LBER_DEFAULT)
                *out = length;
            break;
        }
        case 't':
        case 'T': {
            auto *out = va_arg(ap, int32_t *);
            tag = *letter == 't' ? ber_peek_tag(ber, nullptr) : read_and_commit(ber, read_header);
            if (tag != LBER_DEFAULT)
                *out = static_cast<int32_t>(static_cast<uint32_t>(tag));
            break;
        }
        case 'n':
            tag = read_and_commit(ber, read_null);
            break;
        case 'x':
            tag = read_and_commit(ber, read_past_element);
            break;
        case 'v':
        case 'V': {
            bool ran;
            if (*letter == 'v')
                tag = read_string_sequence(ber, translate, va_arg(ap, char ***), &ran);
            else
                tag = read_string_sequence(ber, translate, va_arg(ap, struct berval ***), &ran);
            if (!ran)
                continue;
            break;
        }
        case '{':
        case '[':
            // v and V read the sequence themselves.
            if (letter[1] == 'v' || letter[1] == 'V')
                continue;
            tag = read_and_commit(ber, read_header);
            break;
        case '}':
        case ']':
            continue;
        default:
            LDAP_TRACE(LDAP_TRC_BER, "unknown fmt %c\n", *letter);
            return LBER_DEFAULT;
        }
        if (tag == LBER_DEFAULT)
            return LBER_DEFAULT;
        rc = tag;
    }
    return rc;
}

} // namespace

// ---- Primitive readers ------------------------------------------------------

long ber_read(BerElement *ber, char *buf, ber_len_t len)
{
    if (ber == nullptr || (buf == nullptr && len != 0))
        return -1;
    Cursor cursor(ber);
    size_t count = len < cursor.remaining() ? static_cast<size_t>(len) : cursor.remaining();
    if (count > LONG_MAX)
        count = LONG_MAX;
    const unsigned char *bytes = nullptr;
    cursor.get_bytes(count, &bytes);
    if (count != 0)
        std::memcpy(buf, bytes, count);
    commit(ber, cursor);
    return static_cast<long>(count);
}

ber_tag_t ber_get_tag(BerElement *ber)
{
    return read_and_commit(ber, [](Cursor &c, ber_tag_t *t) { return c.get_tag(t); });
}

ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len)
{
    ber_len_t length;
    ber_tag_t tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) { return c.get_header(t, &length); });
    if (tag != LBER_DEFAULT && len != nullptr)
        *len = length;
    return tag;
}

ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len)
{
    if (ber == nullptr)
        return LBER_DEFAULT;
    Cursor cursor(ber);
    ber_tag_t tag;
    ber_len_t length;
    if (!cursor.get_header(&tag, &length))
        return LBER_DEFAULT;
    if (len != nullptr)
        *len = length;
    return tag;
}

int ber_skip_element(BerElement *ber)
{
    return read_and_commit(ber, read_past_element) == LBER_DEFAULT ? -1 : 0;
}

int ber_getnint(BerElement *ber, ber_int64_t *num, ber_len_t len)
{
    if (ber == nullptr || num == nullptr || len > sizeof(ber_int64_t))
        return -1;
    Cursor cursor(ber);
    const unsigned char *bytes;
    if (!cursor.get_bytes(static_cast<size_t>(len), &bytes))
        return -1;
    *num = decode_integer(bytes, static_cast<size_t>(len));
    commit(ber, cursor);
    return static_cast<int>(len);
}

ber_tag_t ber_get_int(BerElement *ber, ber_int64_t *num)
{
    if (num == nullptr)
        return LBER_DEFAULT;
    return read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) { return read_integer(c, t, num); });
}

ber_tag_t ber_get_boolean(BerElement *ber, int *value)
{
    ber_int64_t number;
    ber_tag_t tag = value == nullptr ? LBER_DEFAULT : ber_get_int(ber, &number);
    if (tag != LBER_DEFAULT)
        *value = static_cast<int>(number);
    return tag;
}

namespace {

ber_tag_t get_stringb(BerElement *ber, char *buf, ber_len_t *len, bool translate)
{
    if (len == nullptr)
        return LBER_DEFAULT;
    return read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) { return read_string_into(c, ber, translate, t, buf, len); });
}

ber_tag_t get_stringa(BerElement *ber, char **str, bool translate)
{
    if (str == nullptr)
        return LBER_DEFAULT;
    *str = nullptr;
    ber_len_t length;
    return read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
        return read_string_copy(c, ber, translate, t, str, &length);
    });
}

ber_tag_t get_stringal(BerElement *ber, struct berval **bvp, bool translate)
{
    if (bvp == nullptr)
        return LBER_DEFAULT;
    *bvp = nullptr;
    return read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
        *bvp = read_berval(c, ber, translate, t);
        return *bvp != nullptr;
    });
}

} // namespace

ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len)
{
    return get_stringb(ber, buf, len, true);
}

ber_tag_t ber_get_stringb_raw(BerElement *ber, char *buf, ber_len_t *len)
{
    return get_stringb(ber, buf, len, false);
}

ber_tag_t ber_get_stringa(BerElement *ber, char **str)
{
    return get_stringa(ber, str, true);
}

ber_tag_t ber_get_stringa_raw(BerElement *ber, char **str)
{
    return get_stringa(ber, str, false);
}

ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv)
{
    return get_stringal(ber, bv, true);
}

ber_tag_t ber_get_stringal_raw(BerElement *ber, struct berval **bv)
{
    return get_stringal(ber, bv, false);
}

ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *bitlen)
{
    if (buf == nullptr || bitlen == nullptr)
        return LBER_DEFAULT;
    *buf = nullptr;
    return read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) { return read_bit_string(c, t, buf, bitlen); });
}

ber_tag_t ber_get_null(BerElement *ber)
{
    return read_and_commit(ber, read_null);
}

// Enters the sequence or set at ber_ptr. A sequence whose length runs past
// the data is refused: *last would lie beyond ber_end.
ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last)
{
    if (ber == nullptr || last == nullptr)
        return LBER_DEFAULT;
    *last = ber->ber_ptr;
    ber_len_t length;
    ber_tag_t tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
        return c.get_header(t, &length) && length <= c.remaining();
    });
    if (tag == LBER_DEFAULT)
        return LBER_DEFAULT;
    *last = ber->ber_ptr + length;
    if (length == 0)
        return LBER_DEFAULT;
    return ber_peek_tag(ber, len);
}

ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last)
{
    if (ber == nullptr || ber->ber_ptr >= last)
        return LBER_DEFAULT;
    return ber_peek_tag(ber, len);
}

// ---- The format language ------------------------------------------------

ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...)
{
    if (ber == nullptr || fmt == nullptr)
        return LBER_DEFAULT;
    trace_scanf(ber, "ber_scanf", fmt);
    va_list ap;
    va_start(ap, fmt);
    ber_tag_t rc = scan(ber, ber_session_wants_translation(ber), fmt, ap);
    va_end(ap);
    return rc;
}

ber_tag_t ber_scanf_w(BerElement *ber, const char *fmt, ...)
{
    if (ber == nullptr || fmt == nullptr)
        return LBER_DEFAULT;
    trace_scanf(ber, "ber_scanf_w", fmt);
    va_list ap;
    va_start(ap, fmt);
    ber_tag_t rc = scan(ber, false, fmt, ap);
    va_end(ap);
    return rc;
}

ber_tag_t ber_get_bervals_compact(BerElement *ber, struct berval ***values)
{
    if (ber == nullptr || values == nullptr)
        return LBER_DEFAULT;
    trace_scanf(ber, "ber_scanf_w", "[V]");
    bool ran;
    ber_tag_t tag = read_string_sequence<struct berval, true>(ber, false, values, &ran);
    return ran ? tag : 0;
}

// ---- Direct readers ---------------------------------------------------------

namespace {

// A header with a one-byte tag whose contents lie before the end.
bool get_direct_element(Cursor &cursor, ber_tag_t *tag, const unsigned char **contents, size_t *length)
{
    unsigned char first;
    Cursor probe = cursor;
    if (!probe.get_byte(&first) || (first & 0x1F) == 0x1F)
        return false;
    return cursor.get_element(tag, contents, length);
}

// Writes the pending terminator of the last in-place string, provided it
// lies in bytes already consumed (not after `consumed_to`).
inline void terminate_pending(BerElement *ber, const char *consumed_to)
{
    if (ber->ber_nullc != nullptr && ber->ber_nullc <= consumed_to)
        *ber->ber_nullc = '\0';
    ber->ber_nullc = nullptr;
}

// The room of the in-place string array: 16 pointers at first, doubled below
// 1024, then grown by 1024.
size_t inplace_room(size_t needed)
{
    size_t room = 16;
    while (room < needed)
        room = room < 1024 ? room * 2 : room + 1024;
    return room;
}

} // namespace

ber_tag_t ber_direct_skip_header(BerElement *ber, ber_len_t *len)
{
    if (ber == nullptr)
        return LBER_DEFAULT;
    Cursor cursor(ber);
    ber_tag_t tag;
    const unsigned char *contents;
    size_t length;
    if (!get_direct_element(cursor, &tag, &contents, &length))
        return LBER_DEFAULT;
    ber->ber_ptr = const_cast<char *>(reinterpret_cast<const char *>(contents));
    if (len != nullptr)
        *len = length;
    return tag;
}

ber_tag_t ber_direct_get_int(BerElement *ber, int *value)
{
    if (value == nullptr)
        return LBER_DEFAULT;
    return read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
        const unsigned char *contents;
        size_t length;
        if (!get_direct_element(c, t, &contents, &length) || length > sizeof(ber_int64_t))
            return false;
        *value = static_cast<int>(decode_integer(contents, length));
        return true;
    });
}

ber_tag_t ber_direct_get_string(BerElement *ber, char **str, ber_len_t *len)
{
    if (str == nullptr)
        return LBER_DEFAULT;
    *str = nullptr;
    size_t length = 0;
    ber_tag_t tag = read_and_commit(ber, [&](Cursor &c, ber_tag_t *t) {
        const unsigned char *contents;
        if (!get_direct_element(c, t, &contents, &length))
            return false;
        *str = static_cast<char *>(std::malloc(length + 1));
        if (*str == nullptr)
            return false;
        if (length != 0)
            std::memcpy(*str, contents, length);
        (*str)[length] = '\0';
        return true;
    });
    if (tag != LBER_DEFAULT && len != nullptr)
        *len = length;
    return tag;
}

ber_tag_t ber_direct_get_string_inplace(BerElement *ber, char **str, ber_len_t *len)
{
    if (ber == nullptr || str == nullptr || ber_is_fixed(ber))
        return LBER_DEFAULT;
    Cursor cursor(ber);
    ber_tag_t tag;
    const unsigned char *contents;
    size_t length;
    if (!get_direct_element(cursor, &tag, &contents, &length))
        return LBER_DEFAULT;
    terminate_pending(ber, ber->ber_ptr);
    char *value = const_cast<char *>(reinterpret_cast<const char *>(contents));
    ber->ber_nullc = value + length;
    commit(ber, cursor);
    *str = value;
    if (len != nullptr)
        *len = length;
    return tag;
}

// Two passes: the first checks every element and counts them, so that a
// malformed sequence fails before anything is allocated or written.
ber_tag_t ber_direct_get_strings_inplace(BerElement *ber, char ***strings)
{
    if (ber == nullptr || strings == nullptr || ber_is_fixed(ber))
        return LBER_DEFAULT;
    *strings = nullptr;
    Cursor cursor(ber);
    ber_tag_t sequence_tag, tag;
    const unsigned char *contents, *value;
    size_t length, value_length;
    if (!get_direct_element(cursor, &sequence_tag, &contents, &length))
        return LBER_DEFAULT;
    const char *begin = reinterpret_cast<const char *>(contents);
    size_t count = 0;
    for (Cursor check(begin, begin + length); check.remaining() != 0; count++)
        if (!get_direct_element(check, &tag, &value, &value_length))
            return LBER_DEFAULT;

    char **array = nullptr;
    if (count != 0) {
        array = static_cast<char **>(std::malloc(inplace_room(count + 1) * sizeof(char *)));
        if (array == nullptr)
            return LBER_DEFAULT;
    }
    Cursor elements(begin, begin + length);
    for (size_t i = 0; i < count; i++) {
        const char *header = elements.position();
        get_direct_element(elements, &tag, &value, &value_length);
        terminate_pending(ber, header);
        array[i] = const_cast<char *>(reinterpret_cast<const char *>(value));
        ber->ber_nullc = array[i] + value_length;
    }
    if (array != nullptr)
        array[count] = nullptr;
    commit(ber, cursor);
    *strings = array;
    return sequence_tag;
}

ber_tag_t ber_direct_first_element(BerElement *ber, ber_len_t *len, char **last)
{
    if (ber == nullptr || last == nullptr)
        return LBER_DEFAULT;
    *last = ber->ber_ptr;
    Cursor cursor(ber);
    ber_tag_t tag;
    const unsigned char *contents;
    size_t length;
    if (!get_direct_element(cursor, &tag, &contents, &length))
        return LBER_DEFAULT;
    char *first = const_cast<char *>(reinterpret_cast<const char *>(contents));
    ber->ber_ptr = first;
    *last = first + length;
    if (length == 0)
        return LBER_DEFAULT;
    Cursor inside(first, first + length);
    const unsigned char *element;
    size_t element_length;
    if (!get_direct_element(inside, &tag, &element, &element_length))
        return LBER_DEFAULT;
    if (len != nullptr)
        *len = element_length;
    return tag;
}

void ber_direct_terminate(BerElement *ber)
{
    if (ber != nullptr && ber->ber_nullc != nullptr) {
        *ber->ber_nullc = '\0';
        ber->ber_nullc = nullptr;
    }
}
